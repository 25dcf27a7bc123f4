/*
 * The x86 page-fault handler: kernel-address faults (the direct map built on demand, kernel
 * top-level entries copied into a process table, exception fixups, oopses) and user-address
 * faults (the area lookup, access checks, the generic fault path, signals).
 */
#include <quarn/oom.h>
#include <quarn/sched/signal.h>
#include <quarn/kernel.h>
#include <quarn/sched.h>
#include <uapi/quarn/signal-defs.h>
#include <quarn/mm.h>
#include <quarn/extable.h>
#include <quarn/ratelimit.h>
#include <quarn/printk.h>
#include <asm/ptrace.h>
#include <asm/vsyscall.h>
#include <asm/setup.h>
#include <asm/page_types.h>
#include <asm/extable.h>
#include <asm/traps.h>
#include <asm/stacktrace.h>
#include <asm/processor.h>
#include <asm/irqflags.h>
#include <asm/pgtable.h>
#include <asm/pkeys.h>
#include "../kernel/traps_hooks.h"
#include <asm/fault.h>
#include <asm/desc.h>
#include <asm/sections.h>
#include <asm/segment.h>
#include <quarn/usercopy.h>
#include <quarn/vmalloc.h>
#include <quarn/cred.h>
#include <quarn/user_namespace.h>
#include <quarn/uidgid.h>
#include <quarn/panic.h>
#include <quarn/preempt.h>
#include <quarn/ptrace.h>

/* Hardware error-code bits. */
enum : unsigned long {
	X86_PF_PROT = 0x1,
	X86_PF_WRITE = 0x2,
	X86_PF_USER = 0x4,
	X86_PF_RSVD = 0x8,
	X86_PF_INSTR = 0x10,
	X86_PF_PK = 0x20,
};

/* SEGV_MAPERR, SEGV_ACCERR and BUS_ADRERR: the signal code's <uapi/quarn/signal-defs.h>. */

/* The legacy vsyscall page counts as user space. */
static constexpr unsigned long VSYSCALL_ADDR = 0xffffffffff600000UL;

static bool fault_in_kernel_space(unsigned long address)
{
	if ((address & PAGE_MASK) == VSYSCALL_ADDR)
		return false;
	return address >= TASK_SIZE_MAX;
}

void pagefault_disable(void)
{
	current->pagefault_disabled++;
	barrier();
}

void pagefault_enable(void)
{
	barrier();
	current->pagefault_disabled--;
}

/* Kernel half: copy a missing top-level entry from the kernel's own table. */
static int vmalloc_fault(unsigned long address)
{
	if (address < VMALLOC_START || address >= VMALLOC_END)
		return -1;
	pgd_t *pgd = (pgd_t *)__va(native_read_cr3() & PTE_PFN_MASK) + pgd_index(address);
	pgd_t *pgd_k = pgd_offset_k(address);
	if (pgd_none(*pgd_k))
		return -1;
	if (pgd_none(*pgd))
		set_pgd(pgd, *pgd_k);
	unsigned int level;
	pte_t *pte = lookup_address(address, &level);
	if (!pte || !pte_present(*pte))
		return -1;
	return 0;
}

/* One paging entry read without faulting: false when it cannot be read. */
template <typename E> static bool bad_address(const E *p)
{
	E v;
	return __probe_kernel_read(&v, p, sizeof(v)) != 0;
}

void dump_pagetable(unsigned long address)
{
	pgd_t *base = (pgd_t *)__va(native_read_cr3() & PTE_PFN_MASK);
	pgd_t *pgd = base + pgd_index(address);
	if (bad_address(pgd))
		goto bad;
	printk(KERN_INFO "PGD %llx ", (unsigned long long)pgd_val(*pgd));
	if (!pgd_present(*pgd))
		goto out;
	printk(KERN_CONT "P4D %llx ", (unsigned long long)pgd_val(*pgd));
	{
		pud_t *pud = pud_offset(p4d_offset(pgd, address), address);
		if (bad_address(pud))
			goto bad;
		printk(KERN_CONT "PUD %llx ", (unsigned long long)pud_val(*pud));
		if (!pud_present(*pud) || pud_large(*pud))
			goto out;
		pmd_t *pmd = pmd_offset(pud, address);
		if (bad_address(pmd))
			goto bad;
		printk(KERN_CONT "PMD %llx ", (unsigned long long)pmd_val(*pmd));
		if (!pmd_present(*pmd) || pmd_large(*pmd))
			goto out;
		pte_t *pte = pte_offset_kernel(pmd, address);
		if (bad_address(pte))
			goto bad;
		printk(KERN_CONT "PTE %llx", (unsigned long long)pte_val(*pte));
	}
out:
	printk(KERN_CONT "\n");
	return;
bad:
	printk(KERN_INFO "BAD\n");
}

/*
 * A prefetch instruction that faulted (some processors report those): the fault is ignored.
 * Only prefixes may come before the two-byte prefetch opcodes.
 */
int is_prefetch(struct pt_regs *regs, unsigned long error_code, unsigned long addr)
{
	(void)addr;
	if (error_code & X86_PF_INSTR)
		return 0;
	unsigned long ip = convert_ip_to_linear(current, regs);
	if (user_mode(regs) && ip >= TASK_SIZE_MAX)
		return 0;
	for (unsigned long i = 0; i < 15; i++) {
		u8 b;
		if (__probe_kernel_read(&b, (const void *)(ip + i), 1))
			return 0;
		switch (b & 0xf0) {
		case 0x20:
		case 0x30:
			if ((b & 7) != 6)
				return 0;
			break;
		case 0x40:
			/* REX prefixes exist in 64-bit code only. */
			if (user_mode(regs) && regs->cs != __USER_CS)
				return 0;
			break;
		case 0x60:
			if (b < 0x64 || b > 0x67)
				return 0;
			break;
		case 0xf0:
			if (b != 0xf0 && b != 0xf2 && b != 0xf3)
				return 0;
			break;
		case 0x00: {
			if (b != 0x0f)
				return 0;
			u8 op;
			if (__probe_kernel_read(&op, (const void *)(ip + i + 1), 1))
				return 0;
			return op == 0x0d || op == 0x18;
		}
		default:
			return 0;
		}
	}
	return 0;
}

/* A kernel entry that already allows the access: the fault came from a stale TLB entry. */
static int spurious_kernel_fault_check(unsigned long error_code, pte_t *pte)
{
	if ((error_code & X86_PF_WRITE) && !pte_write(*pte))
		return 0;
	if ((error_code & X86_PF_INSTR) && !pte_exec(*pte))
		return 0;
	return 1;
}

int spurious_kernel_fault(unsigned long error_code, unsigned long address)
{
	if (error_code != (X86_PF_WRITE | X86_PF_PROT) && error_code != (X86_PF_INSTR | X86_PF_PROT))
		return 0;
	pgd_t *pgd = pgd_offset_k(address);
	if (!pgd_present(*pgd))
		return 0;
	pud_t *pud = pud_offset(p4d_offset(pgd, address), address);
	if (!pud_present(*pud))
		return 0;
	if (pud_large(*pud))
		return spurious_kernel_fault_check(error_code, (pte_t *)pud);
	pmd_t *pmd = pmd_offset(pud, address);
	if (!pmd_present(*pmd))
		return 0;
	if (pmd_large(*pmd))
		return spurious_kernel_fault_check(error_code, (pte_t *)pmd);
	pte_t *pte = pte_offset_kernel(pmd, address);
	if (!pte_present(*pte))
		return 0;
	if (!spurious_kernel_fault_check(error_code, pte))
		return 0;
	/* The last level allows it; the level above must too. */
	int ret = spurious_kernel_fault_check(error_code, (pte_t *)pmd);
	WARN_ONCE(!ret, "PMD has incorrect permission bits\n");
	return ret;
}

/*
 * K8 erratum 93: the upper half of RIP can be lost after a return into kernel text or modules.
 * The sign-extended address is where the code really was.
 */
static int is_errata93(struct pt_regs *regs, unsigned long address)
{
	static bool once;
	if (boot_cpu_data.x86_vendor != X86_VENDOR_AMD || boot_cpu_data.x86 != 0xf)
		return 0;
	if (address != regs->ip || (address >> 32) != 0)
		return 0;
	address |= 0xffffffffUL << 32;
	if ((address >= (unsigned long)_stext && address < (unsigned long)_etext) ||
	    (address >= MODULES_VADDR && address <= MODULES_END)) {
		if (!once) {
			once = true;
			printk(KERN_ERR "******* Your BIOS seems to not contain a fix for K8 errata #93\n"
					"******* Working around it, but it may cause SEGVs or burn power.\n"
					"******* Please consider a BIOS update.\n"
					"******* Disabling USB legacy in the BIOS may also help.\n");
		}
		regs->ip = address;
		return 1;
	}
	return 0;
}

/* A 32-bit program faulting above 4 GiB hit a processor quirk, not its own mapping. */
static int is_errata100(struct pt_regs *regs, unsigned long address)
{
	return (regs->cs == __USER32_CS || (regs->cs & (1 << 2))) && (address >> 32);
}

/* One line of the fault report: the system descriptor an LDT or TSS selector names. */
void show_ldttss(const struct desc_ptr *gdt, const char *name, u16 index)
{
	if (index == 0) {
		printk(KERN_ALERT "%s: NULL\n", name);
		return;
	}
	u32 offset = (index >> 3) * 8;
	if (offset + 16 >= gdt->size) {
		printk(KERN_ALERT "%s: 0x%hx -- out of bounds\n", name, index);
		return;
	}
	u8 d[16];
	if (__probe_kernel_read(d, (const void *)(gdt->address + offset), sizeof(d))) {
		printk(KERN_ALERT "%s: 0x%hx -- GDT entry is not readable\n", name, index);
		return;
	}
	unsigned long base = (unsigned long)d[2] | (unsigned long)d[3] << 8 | (unsigned long)d[4] << 16 |
			     (unsigned long)d[7] << 24 | (unsigned long)d[8] << 32 |
			     (unsigned long)d[9] << 40 | (unsigned long)d[10] << 48 |
			     (unsigned long)d[11] << 56;
	unsigned int limit = (unsigned int)d[0] | (unsigned int)d[1] << 8 | (unsigned int)(d[6] & 0xf) << 16;
	printk(KERN_ALERT "%s: 0x%hx -- base=0x%lx limit=0x%x\n", name, index, base, limit);
}

/* A reserved bit set in a paging entry: the page table itself is corrupt. */
[[noreturn]] static void pgtable_bad(struct pt_regs *regs, unsigned long error_code,
				     unsigned long address)
{
	unsigned long flags = oops_begin();
	printk(KERN_ALERT "%s: Corrupted page table at address %lx\n", current->comm, address);
	dump_pagetable(address);
	int sig = SIGKILL_NR;
	if (__die("Bad pagetable", regs, (long)error_code))
		sig = 0;
	oops_end(flags, regs, sig);
	__builtin_unreachable();
}

/* The vmalloc area's top-level entries, copied into every page table after a mapping change. */
void vmalloc_sync_mappings(void)
{
	sync_global_pgds(VMALLOC_START & PGDIR_MASK, VMALLOC_END);
}

/* Removing mappings never frees upper-level tables: nothing to copy. */
void vmalloc_sync_unmappings(void) {}

static const char *pf_access(unsigned long error_code)
{
	if (error_code & X86_PF_INSTR)
		return "instruction fetch";
	return (error_code & X86_PF_WRITE) ? "write access" : "read access";
}

/* The lines of an oops that say what the fault was. */
static void show_fault_oops(struct pt_regs *regs, unsigned long error_code, unsigned long address)
{
	if (error_code & X86_PF_INSTR) {
		pgd_t *pgd = (pgd_t *)__va(native_read_cr3() & PTE_PFN_MASK) + pgd_index(address);
		unsigned int level;
		pte_t *pte = lookup_address_in_pgd(pgd, address, &level);
		if (pte && pte_present(*pte) && !pte_exec(*pte))
			printk(KERN_CRIT "kernel tried to execute NX-protected page - exploit attempt? (uid: %d)\n",
			       from_kuid(&init_user_ns, current_uid()));
		if (pte && pte_present(*pte) && pte_exec(*pte) && (pgd_val(*pgd) & _PAGE_USER) &&
		    (native_read_cr4() & X86_CR4_SMEP))
			printk(KERN_CRIT "unable to execute userspace code (SMEP?) (uid: %d)\n",
			       from_kuid(&init_user_ns, current_uid()));
	}
	if (address < PAGE_SIZE && !user_mode(regs))
		printk(KERN_ALERT "BUG: kernel NULL pointer dereference, address: %px\n", (void *)address);
	else
		printk(KERN_ALERT "BUG: unable to handle page fault for address: %px\n", (void *)address);
	printk(KERN_ALERT "#PF: %s %s in %s mode\n", (error_code & X86_PF_USER) ? "user" : "supervisor",
	       pf_access(error_code), user_mode(regs) ? "user" : "kernel");
	printk(KERN_ALERT "#PF: error_code(0x%04lx) - %s\n", error_code,
	       !(error_code & X86_PF_PROT) ? "not-present page"
	       : (error_code & X86_PF_RSVD) ? "reserved bit violation"
	       : (error_code & X86_PF_PK)   ? "protection keys violation"
					     : "permissions violation");
	/* An implicit supervisor access from user mode: a descriptor table was read. */
	if (!(error_code & X86_PF_USER) && user_mode(regs)) {
		struct desc_ptr idt, gdt;
		u16 ldtr, tr;
		store_idt(&idt);
		native_store_gdt(&gdt);
		__asm__ __volatile__("sldt %0" : "=rm"(ldtr));
		__asm__ __volatile__("str %0" : "=rm"(tr));
		printk(KERN_ALERT "IDT: 0x%lx (limit=0x%hx) GDT: 0x%lx (limit=0x%hx)\n", idt.address,
		       idt.size, gdt.address, gdt.size);
		show_ldttss(&gdt, "LDTR", ldtr);
		show_ldttss(&gdt, "TR", tr);
	}
	dump_pagetable(address);
}

/* A kernel-mode fault nothing resolves: the exception fixup, or an oops. */
static void no_context(struct pt_regs *regs, unsigned long error_code, unsigned long address,
		       int signal, int si_code)
{
	struct task_struct *tsk = current;
	if (user_mode(regs))
		goto oops;
	if (fixup_exception(regs, X86_TRAP_PF, error_code, address)) {
		if (in_interrupt())
			return;
		/* The vsyscall emulation touched user memory for the task: the task is told. */
		if (tsk->thread.sig_on_uaccess_err && signal) {
			tsk->thread.trap_nr = X86_TRAP_PF;
			tsk->thread.error_code = error_code | X86_PF_USER;
			tsk->thread.cr2 = address;
			force_sig_fault(signal, si_code, (void *)address);
		}
		return;
	}
	if (is_prefetch(regs, error_code, address))
		return;
	if (is_errata93(regs, address))
		return;

oops:
	{
		unsigned long flags = oops_begin();
		if (oops_may_print())
			show_fault_oops(regs, error_code, address);
		if (task_stack_end_corrupted(tsk))
			printk(KERN_EMERG "Thread overran stack, or stack corrupted\n");
		tsk->thread.trap_nr = X86_TRAP_PF;
		tsk->thread.cr2 = address;
		tsk->thread.error_code = error_code;
		int sig = SIGKILL_NR;
		if (__die("Oops", regs, (long)error_code))
			sig = 0;
		printk("CR2: %016lx\n", address);
		oops_end(flags, regs, sig);
	}
}

static void show_signal_msg(struct pt_regs *regs, unsigned long error_code, unsigned long address,
			    struct task_struct *tsk)
{
	if (!unhandled_signal(tsk, SIGSEGV_NR))
		return;
	if (!__printk_ratelimit("show_signal_msg"))
		return;
	printk("%s%s[%d]: segfault at %lx ip %px sp %px error %lx",
	       task_pid_nr(tsk) > 1 ? KERN_INFO : KERN_EMERG, tsk->comm, task_pid_nr(tsk), address,
	       (void *)regs->ip, (void *)regs->sp, error_code);
	print_vma_addr(KERN_CONT " in ", regs->ip);
	printk(KERN_CONT "\n");
}

static void __bad_area_nosemaphore(struct pt_regs *regs, unsigned long error_code,
				   unsigned long address, int si_code, u32 pkey = 0)
{
	struct task_struct *tsk = current;
	if (!user_mode(regs) || !(error_code & X86_PF_USER)) {
		no_context(regs, error_code, address, SIGSEGV_NR, si_code);
		return;
	}
	local_irq_enable();
	if (is_prefetch(regs, error_code, address))
		return;
	if (is_errata100(regs, address))
		return;
	if (address >= TASK_SIZE_MAX)
		error_code |= X86_PF_PROT;
	if (show_unhandled_signals)
		show_signal_msg(regs, error_code, address, tsk);
	tsk->thread.cr2 = address;
	tsk->thread.error_code = error_code | X86_PF_USER;
	tsk->thread.trap_nr = X86_TRAP_PF;
	if (si_code == SEGV_PKUERR) {
		force_sig_pkuerr((void *)address, pkey);
		return;
	}
	force_sig_fault(SIGSEGV_NR, si_code, (void *)address);
}

static void bad_area_nosemaphore(struct pt_regs *regs, unsigned long error_code, unsigned long address)
{
	__bad_area_nosemaphore(regs, error_code, address, SEGV_MAPERR);
}

static void bad_area(struct pt_regs *regs, unsigned long error_code, unsigned long address,
		     int si_code)
{
	up_read(&current->mm->mmap_sem);
	__bad_area_nosemaphore(regs, error_code, address, si_code);
}

static void do_sigbus(struct pt_regs *regs, unsigned long error_code, unsigned long address,
		      vm_fault_t fault)
{
	if (!user_mode(regs)) {
		no_context(regs, error_code, address, SIGBUS_NR, BUS_ADRERR);
		return;
	}
	if (is_prefetch(regs, error_code, address))
		return;
	current->thread.cr2 = address;
	current->thread.error_code = error_code;
	current->thread.trap_nr = X86_TRAP_PF;
	/* A poisoned page: the memory error is reported with its code and the page size. */
	if (fault & (VM_FAULT_HWPOISON | VM_FAULT_HWPOISON_LARGE)) {
		pr_err("MCE: Killing %s:%d due to hardware memory corruption fault at %lx\n",
		       current->comm, task_pid_nr(current), address);
		force_sig_mceerr(BUS_MCEERR_AR, (void *)address, PAGE_SHIFT);
		return;
	}
	force_sig_fault(SIGBUS_NR, BUS_ADRERR, (void *)address);
}

static void mm_fault_error(struct pt_regs *regs, unsigned long error_code, unsigned long address,
			   vm_fault_t fault)
{
	if (fatal_signal_pending(current) && !(error_code & X86_PF_USER)) {
		no_context(regs, error_code, address, 0, 0);
		return;
	}
	if (fault & VM_FAULT_OOM) {
		if (!(error_code & X86_PF_USER)) {
			no_context(regs, error_code, address, SIGSEGV_NR, SEGV_MAPERR);
			return;
		}
		pagefault_out_of_memory();
	} else if (fault & (VM_FAULT_SIGBUS | VM_FAULT_HWPOISON | VM_FAULT_HWPOISON_LARGE)) {
		do_sigbus(regs, error_code, address, fault);
	} else if (fault & VM_FAULT_SIGSEGV) {
		bad_area_nosemaphore(regs, error_code, address);
	} else {
		BUG();
	}
}

/* A fault the area's protection key caused (the hardware said so, or the rights forbid it). */
static bool bad_area_access_from_pkeys(unsigned long error_code, struct vm_area_struct *vma)
{
	if (!arch_pkeys_enabled())
		return false;
	if (error_code & X86_PF_PK)
		return true;
	return !arch_vma_access_permitted(vma, error_code & X86_PF_WRITE, error_code & X86_PF_INSTR,
					  false);
}

static void bad_area_access_error(struct pt_regs *regs, unsigned long error_code,
				  unsigned long address, struct vm_area_struct *vma)
{
	if (bad_area_access_from_pkeys(error_code, vma)) {
		u32 pkey = (u32)vma_pkey(vma);
		up_read(&current->mm->mmap_sem);
		__bad_area_nosemaphore(regs, error_code, address, SEGV_PKUERR, pkey);
		return;
	}
	up_read(&current->mm->mmap_sem);
	__bad_area_nosemaphore(regs, error_code, address, SEGV_ACCERR);
}

/* Whether the area forbids the access the error code describes. */
static bool access_error(unsigned long error_code, struct vm_area_struct *vma)
{
	if (error_code & X86_PF_PK)
		return true;
	if (!arch_vma_access_permitted(vma, error_code & X86_PF_WRITE, error_code & X86_PF_INSTR, false))
		return true;
	if (error_code & X86_PF_WRITE)
		return !(vma->vm_flags & VM_WRITE);
	if (error_code & X86_PF_PROT)
		return true;
	return !vma_is_accessible(vma);
}

static void do_kern_addr_fault(struct pt_regs *regs, unsigned long error_code, unsigned long address)
{
	if (!(error_code & (X86_PF_RSVD | X86_PF_USER | X86_PF_PROT))) {
		/* The direct map is built on demand while boot still uses its early tables. */
		if (!user_mode(regs) && address >= __PAGE_OFFSET_BASE && !early_make_pgtable(address))
			return;
		if (vmalloc_fault(address) >= 0)
			return;
	}
	if (spurious_kernel_fault(error_code, address))
		return;
	bad_area_nosemaphore(regs, error_code, address);
}

static void do_user_addr_fault(struct pt_regs *regs, unsigned long hw_error_code, unsigned long address)
{
	struct task_struct *tsk = current;
	struct mm_struct *mm = tsk->mm;
	unsigned int flags = FAULT_FL_ALLOW_RETRY | FAULT_FL_KILLABLE;

	if (unlikely(hw_error_code & X86_PF_RSVD))
		pgtable_bad(regs, hw_error_code, address);
	/* Supervisor access to user memory outside a user-copy window (SMAP). */
	if (!(hw_error_code & X86_PF_USER) && (native_read_cr4() & X86_CR4_SMAP) &&
	    !(regs->flags & X86_EFLAGS_AC)) {
		bad_area_nosemaphore(regs, hw_error_code, address);
		return;
	}
	if (unlikely(tsk->pagefault_disabled || in_atomic() || !mm)) {
		bad_area_nosemaphore(regs, hw_error_code, address);
		return;
	}
	if (user_mode(regs)) {
		local_irq_enable();
		flags |= FAULT_FL_USER;
	} else if (regs->flags & X86_EFLAGS_IF) {
		local_irq_enable();
	}
	if (hw_error_code & X86_PF_WRITE)
		flags |= FAULT_FL_WRITE;
	if (hw_error_code & X86_PF_INSTR)
		flags |= FAULT_FL_INSTRUCTION;

	/* A legacy call into the vsyscall page is made for the program. */
	if (unlikely((address & PAGE_MASK) == VSYSCALL_ADDR) &&
	    emulate_vsyscall(hw_error_code, regs, address))
		return;

	if (unlikely(!down_read_trylock(&mm->mmap_sem))) {
		if (!user_mode(regs) && !search_exception_tables(regs->ip)) {
			bad_area_nosemaphore(regs, hw_error_code, address);
			return;
		}
		down_read(&mm->mmap_sem);
	} else {
		might_sleep();
	}

	vm_fault_t fault, major = 0;
retry:
	{
		struct vm_area_struct *vma = find_vma(mm, address);
		if (unlikely(!vma)) {
			bad_area(regs, hw_error_code, address, SEGV_MAPERR);
			return;
		}
		if (unlikely(vma->vm_start > address)) {
			if (!(vma->vm_flags & VM_GROWSDOWN) || expand_stack(vma, address)) {
				bad_area(regs, hw_error_code, address, SEGV_MAPERR);
				return;
			}
		}
		if (unlikely(access_error(hw_error_code, vma))) {
			bad_area_access_error(regs, hw_error_code, address, vma);
			return;
		}
		fault = handle_mm_fault(vma, address, flags);
		major |= fault & VM_FAULT_MAJOR;
	}
	if (unlikely(fault & VM_FAULT_RETRY)) {
		if (flags & FAULT_FL_ALLOW_RETRY) {
			flags &= ~FAULT_FL_ALLOW_RETRY;
			flags |= FAULT_FL_TRIED;
			if (!fatal_signal_pending(tsk)) {
				down_read(&mm->mmap_sem);
				goto retry;
			}
		}
		if (flags & FAULT_FL_USER)
			return;
		no_context(regs, hw_error_code, address, SIGBUS_NR, BUS_ADRERR);
		return;
	}
	up_read(&mm->mmap_sem);
	if (unlikely(fault & VM_FAULT_ERROR)) {
		mm_fault_error(regs, hw_error_code, address, fault);
		return;
	}
	if (major)
		tsk->maj_flt++;
	else
		tsk->min_flt++;
}

extern "C" void do_page_fault(struct pt_regs *regs, unsigned long error_code, unsigned long address)
{
	if (unlikely(fault_in_kernel_space(address)))
		do_kern_addr_fault(regs, error_code, address);
	else
		do_user_addr_fault(regs, error_code, address);
}
