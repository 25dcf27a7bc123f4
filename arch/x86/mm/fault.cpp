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

void dump_pagetable(unsigned long address)
{
	pgd_t *base = (pgd_t *)__va(native_read_cr3() & PTE_PFN_MASK);
	pgd_t *pgd = base + pgd_index(address);
	printk(KERN_INFO "PGD %llx ", (unsigned long long)pgd_val(*pgd));
	if (!pgd_present(*pgd))
		goto out;
	printk(KERN_CONT "P4D %llx ", (unsigned long long)pgd_val(*pgd));
	{
		pud_t *pud = pud_offset(p4d_offset(pgd, address), address);
		printk(KERN_CONT "PUD %llx ", (unsigned long long)pud_val(*pud));
		if (!pud_present(*pud) || pud_large(*pud))
			goto out;
		pmd_t *pmd = pmd_offset(pud, address);
		printk(KERN_CONT "PMD %llx ", (unsigned long long)pmd_val(*pmd));
		if (!pmd_present(*pmd) || pmd_large(*pmd))
			goto out;
		pte_t *pte = pte_offset_kernel(pmd, address);
		printk(KERN_CONT "PTE %llx", (unsigned long long)pte_val(*pte));
	}
out:
	printk(KERN_CONT "\n");
}

static const char *pf_access(unsigned long error_code)
{
	if (error_code & X86_PF_INSTR)
		return "instruction fetch";
	return (error_code & X86_PF_WRITE) ? "write access" : "read access";
}

/* A kernel-mode fault nothing resolves: the exception fixup, or an oops. */
static void no_context(struct pt_regs *regs, unsigned long error_code, unsigned long address,
		       int signal, int si_code)
{
	(void)signal;
	(void)si_code;
	if (fixup_exception(regs, X86_TRAP_PF, error_code, address))
		return;

	if (address < PAGE_SIZE)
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
	dump_pagetable(address);
	current->thread.trap_nr = X86_TRAP_PF;
	current->thread.cr2 = address;
	current->thread.error_code = error_code;
	unsigned long flags = oops_begin();
	int sig = SIGKILL_NR;
	if (__die("Oops", regs, (long)error_code))
		sig = 0;
	oops_end(flags, regs, sig);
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
	bad_area_nosemaphore(regs, error_code, address);
}

static void do_user_addr_fault(struct pt_regs *regs, unsigned long hw_error_code, unsigned long address)
{
	struct task_struct *tsk = current;
	struct mm_struct *mm = tsk->mm;
	unsigned int flags = FAULT_FL_ALLOW_RETRY | FAULT_FL_KILLABLE;

	if (unlikely(hw_error_code & X86_PF_RSVD)) {
		printk(KERN_ALERT "%s: Corrupted page table at address %lx\n", tsk->comm, address);
		dump_pagetable(address);
		no_context(regs, hw_error_code, address, SIGKILL_NR, 0);
		return;
	}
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
	(void)major;
}

extern "C" void do_page_fault(struct pt_regs *regs, unsigned long error_code, unsigned long address)
{
	if (unlikely(fault_in_kernel_space(address)))
		do_kern_addr_fault(regs, error_code, address);
	else
		do_user_addr_fault(regs, error_code, address);
}
