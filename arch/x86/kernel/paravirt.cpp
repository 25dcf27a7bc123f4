/*
 * The paravirtual operations table with its native defaults, the native site patcher, the
 * lazy update modes and the small helpers around them. On bare hardware every slot holds
 * the native operation and boot patching turns the recorded call sites into the native
 * instructions or direct calls.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bug.h>
#include <quarn/string.h>
#include <quarn/percpu.h>
#include <quarn/preempt.h>
#include <quarn/sched.h>
#include <quarn/ioport.h>
#include <quarn/jump_label.h>
#include <quarn/spinlock.h>
#include <asm/cpufeature.h>
#include <asm/msr.h>
#include <asm/paravirt.h>
#include <asm/processor.h>
#include <asm/text-patching.h>
#include <asm/io.h>
#include <asm/tsc.h>
#include <asm/preempt.h>

/* --- trivial natives and the callee-save thunks ---------------------------------------- */

/* Plain assembly, so that their addresses identify them to the patcher. */
__asm__(".pushsection .text\n"
	".globl _paravirt_nop\n"
	".type _paravirt_nop, @function\n"
	"_paravirt_nop:\n\t"
	"ret\n"
	".size _paravirt_nop, . - _paravirt_nop\n"
	".globl _paravirt_ident_64\n"
	".type _paravirt_ident_64, @function\n"
	"_paravirt_ident_64:\n\t"
	"movq %rdi, %rax\n\t"
	"ret\n"
	".size _paravirt_ident_64, . - _paravirt_ident_64\n"
	".popsection");

/*
 * A thunk that lets a plain C function sit in a callee-save slot: it keeps every register the
 * C convention lets the function change, except RAX (the result).
 */
#define PV_CALLEE_SAVE_REGS_THUNK(func)                                              \
	extern "C" void __raw_callee_save_##func(void);                               \
	__asm__(".pushsection .text\n"                                                \
		".globl __raw_callee_save_" #func "\n"                                \
		".type __raw_callee_save_" #func ", @function\n"                     \
		"__raw_callee_save_" #func ":\n\t"                                    \
		"pushq %rbp; movq %rsp, %rbp\n\t"                                    \
		"pushq %rcx; pushq %rdx; pushq %rsi; pushq %rdi\n\t"                 \
		"pushq %r8; pushq %r9; pushq %r10; pushq %r11\n\t"                   \
		"call " #func "\n\t"                                                  \
		"popq %r11; popq %r10; popq %r9; popq %r8\n\t"                       \
		"popq %rdi; popq %rsi; popq %rdx; popq %rcx\n\t"                     \
		"popq %rbp\n\t"                                                       \
		"ret\n"                                                               \
		".size __raw_callee_save_" #func ", . - __raw_callee_save_" #func "\n" \
		".popsection")

#define PV_CALLEE_SAVE(func) { (void *)__raw_callee_save_##func }

extern "C" {
__visible unsigned long pv_native_save_fl(void) { return native_save_fl(); }
__visible void pv_native_restore_fl(unsigned long f) { native_restore_fl(f); }
__visible void pv_native_irq_disable(void) { native_irq_disable(); }
__visible void pv_native_irq_enable(void) { native_irq_enable(); }
__visible unsigned long pv_native_read_cr2(void) { return native_read_cr2(); }
__visible void __native_queued_spin_unlock(struct qspinlock *lock)
{
	__atomic_store_n(&lock->locked, (u8)0, __ATOMIC_RELEASE);
}
__visible bool __native_vcpu_is_preempted(long cpu) { return false; }
}

PV_CALLEE_SAVE_REGS_THUNK(pv_native_save_fl);
PV_CALLEE_SAVE_REGS_THUNK(pv_native_restore_fl);
PV_CALLEE_SAVE_REGS_THUNK(pv_native_irq_disable);
PV_CALLEE_SAVE_REGS_THUNK(pv_native_irq_enable);
PV_CALLEE_SAVE_REGS_THUNK(pv_native_read_cr2);
PV_CALLEE_SAVE_REGS_THUNK(__native_queued_spin_unlock);
PV_CALLEE_SAVE_REGS_THUNK(__native_vcpu_is_preempted);

/* --- native operations ----------------------------------------------------------------- */

/* Idle halts clear CPU buffers first when that mitigation is on. */
DECLARE_STATIC_KEY_FALSE(mds_idle_clear);

static __always_inline void mds_idle_clear_cpu_buffers(void)
{
	if (static_branch_likely(&mds_idle_clear)) {
		static const u16 ds = 0x18; /* the kernel data selector */
		__asm__ __volatile__("verw %[ds]" : : [ds] "m"(ds) : "cc");
	}
}

static void pv_native_safe_halt(void)
{
	mds_idle_clear_cpu_buffers();
	__asm__ __volatile__("sti; hlt" ::: "memory");
}

static void pv_native_halt(void)
{
	mds_idle_clear_cpu_buffers();
	__asm__ __volatile__("hlt" ::: "memory");
}

static unsigned long pv_native_read_cr0(void) { return native_read_cr0(); }
static void pv_native_write_cr2(unsigned long v) { __asm__ __volatile__("mov %0, %%cr2" ::"r"(v) : "memory"); }
static unsigned long pv_native_read_cr3(void) { return native_read_cr3(); }
static void pv_native_write_cr3(unsigned long v) { native_write_cr3(v); }
static void pv_native_write_cr0(unsigned long v) { native_write_cr0(v); }
static void pv_native_write_cr4(unsigned long v) { native_write_cr4(v); }
static void pv_native_wbinvd(void) { __asm__ __volatile__("wbinvd" ::: "memory"); }
static void pv_native_swapgs(void) { __asm__ __volatile__("swapgs" ::: "memory"); }

static void pv_native_cpuid(unsigned int *eax, unsigned int *ebx, unsigned int *ecx,
			    unsigned int *edx)
{
	native_cpuid(eax, ebx, ecx, edx);
}

static unsigned long pv_native_get_debugreg(int regno)
{
	unsigned long val = 0;
	switch (regno) {
	case 0: __asm__ __volatile__("mov %%db0, %0" : "=r"(val)); break;
	case 1: __asm__ __volatile__("mov %%db1, %0" : "=r"(val)); break;
	case 2: __asm__ __volatile__("mov %%db2, %0" : "=r"(val)); break;
	case 3: __asm__ __volatile__("mov %%db3, %0" : "=r"(val)); break;
	case 6: __asm__ __volatile__("mov %%db6, %0" : "=r"(val)); break;
	case 7: __asm__ __volatile__("mov %%db7, %0" : "=r"(val)); break;
	default: BUG();
	}
	return val;
}

static void pv_native_set_debugreg(int regno, unsigned long value)
{
	switch (regno) {
	case 0: __asm__ __volatile__("mov %0, %%db0" ::"r"(value)); break;
	case 1: __asm__ __volatile__("mov %0, %%db1" ::"r"(value)); break;
	case 2: __asm__ __volatile__("mov %0, %%db2" ::"r"(value)); break;
	case 3: __asm__ __volatile__("mov %0, %%db3" ::"r"(value)); break;
	case 6: __asm__ __volatile__("mov %0, %%db6" ::"r"(value)); break;
	case 7: __asm__ __volatile__("mov %0, %%db7" ::"r"(value)); break;
	default: BUG();
	}
}

struct __packed pv_desc_ptr {
	u16 size;
	unsigned long address;
};

static void pv_native_load_gdt(const struct desc_ptr *d) { __asm__ __volatile__("lgdt %0" ::"m"(*(const pv_desc_ptr *)d)); }
static void pv_native_load_idt(const struct desc_ptr *d) { __asm__ __volatile__("lidt %0" ::"m"(*(const pv_desc_ptr *)d)); }

static unsigned long pv_native_store_tr(void)
{
	unsigned long tr;
	__asm__ __volatile__("str %w0" : "=r"(tr));
	return tr & 0xffff;
}

static constexpr unsigned int GDT_ENTRY_TSS = 8;
static constexpr unsigned int GDT_ENTRY_LDT = 10;

static void pv_native_load_tr_desc(void)
{
	__asm__ __volatile__("ltr %w0" ::"q"(GDT_ENTRY_TSS * 8));
}

static void *current_gdt(void)
{
	pv_desc_ptr d;
	__asm__ __volatile__("sgdt %0" : "=m"(d));
	return (void *)d.address;
}

static void pv_native_write_ldt_entry(void *ldt, int entry, const void *desc)
{
	memcpy((u8 *)ldt + entry * 8, desc, 8);
}

static void pv_native_write_gdt_entry(void *gdt, int entry, const void *desc, int type)
{
	unsigned int size = (type == DESC_TSS || type == DESC_LDT) ? 16 : 8;
	memcpy((u8 *)gdt + entry * 8, desc, size);
}

static void pv_native_write_idt_entry(void *idt, int entry, const void *gate)
{
	memcpy((u8 *)idt + entry * 16, gate, 16);
}

/* A 16-byte LDT system descriptor in GDT entry 10, then LLDT; 0 entries load the null LDT. */
static void pv_native_set_ldt(const void *addr, unsigned int entries)
{
	if (!entries) {
		__asm__ __volatile__("lldt %w0" ::"q"(0));
		return;
	}
	unsigned long base = (unsigned long)addr;
	unsigned long limit = entries * 8 - 1;
	u32 d[4];
	d[0] = (u32)((limit & 0xffff) | ((base & 0xffff) << 16));
	d[1] = (u32)(((base >> 16) & 0xff) | (DESC_LDT << 8) | (1u << 15) | (limit & 0xf0000) |
		     (base & 0xff000000));
	d[2] = (u32)(base >> 32);
	d[3] = 0;
	pv_native_write_gdt_entry(current_gdt(), GDT_ENTRY_LDT, d, DESC_LDT);
	__asm__ __volatile__("lldt %w0" ::"q"(GDT_ENTRY_LDT * 8));
}

static void pv_native_set_iopl_mask(unsigned int mask) {}

static u64 pv_native_read_msr(unsigned int msr)
{
	u64 val = __rdmsr(msr);
	do_trace_read_msr(msr, val, 0);
	return val;
}

static void pv_native_write_msr(unsigned int msr, unsigned int low, unsigned int high)
{
	__wrmsr(msr, low, high);
	do_trace_write_msr(msr, ((u64)high << 32) | low, 0);
}

static u64 pv_native_read_msr_safe(unsigned int msr, int *err)
{
	u64 val = native_read_msr_safe(msr, err);
	do_trace_read_msr(msr, val, *err);
	return val;
}

static int pv_native_write_msr_safe(unsigned int msr, unsigned int low, unsigned int high)
{
	int err = native_write_msr_safe(msr, low, high);
	do_trace_write_msr(msr, ((u64)high << 32) | low, err);
	return err;
}

static u64 pv_native_read_pmc(int counter)
{
	u32 low, high;
	__asm__ __volatile__("rdpmc" : "=a"(low), "=d"(high) : "c"(counter));
	u64 val = ((u64)high << 32) | low;
	do_trace_rdpmc(counter, val, 0);
	return val;
}

unsigned long long native_steal_clock(int cpu)
{
	return 0;
}

/* Without PCID and page-table isolation a CR3 reload flushes the non-global entries. */
static void pv_native_flush_tlb(void)
{
	native_write_cr3(native_read_cr3());
}

static void pv_native_flush_tlb_global(void)
{
	if (boot_cpu_has(X86_FEATURE_INVPCID)) {
		struct {
			u64 d[2];
		} desc = { { 0, 0 } };
		__asm__ __volatile__("invpcid %[desc], %[type]" ::[desc] "m"(desc), [type] "r"(2UL)
				     : "memory");
		return;
	}
	unsigned long flags;
	local_irq_save(flags);
	unsigned long cr4 = cr4_read_shadow();
	native_write_cr4(cr4 ^ X86_CR4_PGE);
	native_write_cr4(cr4);
	local_irq_restore(flags);
}

static void pv_native_flush_tlb_one_user(unsigned long addr)
{
	__asm__ __volatile__("invlpg (%0)" ::"r"(addr) : "memory");
}

static int __paravirt_pgd_alloc(struct mm_struct *mm) { return 0; }

static void pv_native_set_entry(pv_pteval_t *p, pv_pteval_t v) { WRITE_ONCE(*p, v); }
static void pv_native_set_pte_at(struct mm_struct *mm, unsigned long addr, pv_pteval_t *ptep,
				 pv_pteval_t pte)
{
	WRITE_ONCE(*ptep, pte);
}
static pv_pteval_t __ptep_modify_prot_start(struct vm_area_struct *vma, unsigned long addr,
					    pv_pteval_t *ptep)
{
	return __atomic_exchange_n(ptep, (pv_pteval_t)0, __ATOMIC_SEQ_CST);
}
static void __ptep_modify_prot_commit(struct vm_area_struct *vma, unsigned long addr,
				      pv_pteval_t *ptep, pv_pteval_t pte)
{
	WRITE_ONCE(*ptep, pte);
}

#define PV_NOP(type) ((type)(void *)_paravirt_nop)
#define PV_IDENT { (void *)_paravirt_ident_64 }

/*
 * Slots whose native operations this table does not wire (the clock, the entry
 * return stubs, the segment and TSS set-up, cross-CPU flushes, page-table batching and the
 * fixed mappings) stay empty: a recorded site of an empty slot is patched to UD2, and nothing
 * calls them yet.
 */
struct paravirt_patch_template pv_ops = {
	.init = { .patch = native_patch },
	.time = { .sched_clock = nullptr, .steal_clock = native_steal_clock },
	.cpu = {
		.io_delay = native_io_delay,
		.get_debugreg = pv_native_get_debugreg,
		.set_debugreg = pv_native_set_debugreg,
		.read_cr0 = pv_native_read_cr0,
		.write_cr0 = pv_native_write_cr0,
		.write_cr4 = pv_native_write_cr4,
		.load_tr_desc = pv_native_load_tr_desc,
		.load_gdt = pv_native_load_gdt,
		.load_idt = pv_native_load_idt,
		.set_ldt = pv_native_set_ldt,
		.store_tr = pv_native_store_tr,
		.load_tls = nullptr,
		.load_gs_index = nullptr,
		.write_ldt_entry = pv_native_write_ldt_entry,
		.write_gdt_entry = pv_native_write_gdt_entry,
		.write_idt_entry = pv_native_write_idt_entry,
		.alloc_ldt = PV_NOP(void (*)(void *, unsigned int)),
		.free_ldt = PV_NOP(void (*)(void *, unsigned int)),
		.load_sp0 = nullptr,
		.set_iopl_mask = pv_native_set_iopl_mask,
		.wbinvd = pv_native_wbinvd,
		.cpuid = pv_native_cpuid,
		.read_msr = pv_native_read_msr,
		.write_msr = pv_native_write_msr,
		.read_msr_safe = pv_native_read_msr_safe,
		.write_msr_safe = pv_native_write_msr_safe,
		.read_pmc = pv_native_read_pmc,
		.usergs_sysret64 = nullptr,
		.iret = nullptr,
		.swapgs = pv_native_swapgs,
		.start_context_switch = PV_NOP(void (*)(struct task_struct *)),
		.end_context_switch = PV_NOP(void (*)(struct task_struct *)),
	},
	.irq = {
		.save_fl = PV_CALLEE_SAVE(pv_native_save_fl),
		.restore_fl = PV_CALLEE_SAVE(pv_native_restore_fl),
		.irq_disable = PV_CALLEE_SAVE(pv_native_irq_disable),
		.irq_enable = PV_CALLEE_SAVE(pv_native_irq_enable),
		.safe_halt = pv_native_safe_halt,
		.halt = pv_native_halt,
	},
	.mmu = {
		.flush_tlb_user = pv_native_flush_tlb,
		.flush_tlb_kernel = pv_native_flush_tlb_global,
		.flush_tlb_one_user = pv_native_flush_tlb_one_user,
		.flush_tlb_others = nullptr,
		.tlb_remove_table = nullptr,
		.exit_mmap = PV_NOP(void (*)(struct mm_struct *)),
		.read_cr2 = PV_CALLEE_SAVE(pv_native_read_cr2),
		.write_cr2 = pv_native_write_cr2,
		.read_cr3 = pv_native_read_cr3,
		.write_cr3 = pv_native_write_cr3,
		.activate_mm = PV_NOP(void (*)(struct mm_struct *, struct mm_struct *)),
		.dup_mmap = PV_NOP(void (*)(struct mm_struct *, struct mm_struct *)),
		.pgd_alloc = __paravirt_pgd_alloc,
		.pgd_free = PV_NOP(void (*)(struct mm_struct *, void *)),
		.alloc_pte = PV_NOP(void (*)(struct mm_struct *, unsigned long)),
		.alloc_pmd = PV_NOP(void (*)(struct mm_struct *, unsigned long)),
		.alloc_pud = PV_NOP(void (*)(struct mm_struct *, unsigned long)),
		.alloc_p4d = PV_NOP(void (*)(struct mm_struct *, unsigned long)),
		.release_pte = PV_NOP(void (*)(unsigned long)),
		.release_pmd = PV_NOP(void (*)(unsigned long)),
		.release_pud = PV_NOP(void (*)(unsigned long)),
		.release_p4d = PV_NOP(void (*)(unsigned long)),
		.set_pte = pv_native_set_entry,
		.set_pte_at = pv_native_set_pte_at,
		.set_pmd = pv_native_set_entry,
		.ptep_modify_prot_start = __ptep_modify_prot_start,
		.ptep_modify_prot_commit = __ptep_modify_prot_commit,
		.pte_val = PV_IDENT,
		.make_pte = PV_IDENT,
		.pgd_val = PV_IDENT,
		.make_pgd = PV_IDENT,
		.set_pud = pv_native_set_entry,
		.pmd_val = PV_IDENT,
		.make_pmd = PV_IDENT,
		.pud_val = PV_IDENT,
		.make_pud = PV_IDENT,
		.set_p4d = pv_native_set_entry,
		.lazy_mode = {
			.enter = PV_NOP(void (*)(void)),
			.leave = PV_NOP(void (*)(void)),
			.flush = PV_NOP(void (*)(void)),
		},
		.set_fixmap = nullptr,
	},
	.lock = {
		.queued_spin_lock_slowpath = native_queued_spin_lock_slowpath,
		.queued_spin_unlock = PV_CALLEE_SAVE(__native_queued_spin_unlock),
		.wait = PV_NOP(void (*)(u8 *, u8)),
		.kick = PV_NOP(void (*)(int)),
		.vcpu_is_preempted = PV_CALLEE_SAVE(__native_vcpu_is_preempted),
	},
};

/* Switched on by a hypervisor set-up that reports stolen time; the scheduler's accounting reads them. */
DEFINE_STATIC_KEY_FALSE(paravirt_steal_enabled);
DEFINE_STATIC_KEY_FALSE(paravirt_steal_rq_enabled);

struct pv_info pv_info = {
	.kernel_rpl = 0,
	.shared_kernel_pmd = 1,
	.extra_user_64bit_cs = 0x33,
	.name = "bare hardware",
};

void __init default_banner(void)
{
	pr_info("Booting paravirtualized kernel on %s\n", pv_info.name);
}

/* --- patching recorded sites ----------------------------------------------------------- */

unsigned int paravirt_patch_insns(void *insn_buff, unsigned int len, const char *start,
				  const char *end)
{
	unsigned int insn_len = end - start;

	/* A sequence that does not fit leaves a site the kernel cannot run. */
	BUG_ON(insn_len > len || start == nullptr);
	memcpy(insn_buff, start, insn_len);
	return insn_len;
}

unsigned int paravirt_patch_ident_64(void *insn_buff, unsigned int len)
{
	static const char mov64[] = { 0x48, (char)0x89, (char)0xf8 };
	return paravirt_patch_insns(insn_buff, len, mov64, mov64 + sizeof(mov64));
}

static unsigned int paravirt_patch_call(void *insn_buff, const void *target, unsigned long addr,
					unsigned int len)
{
	if (len < CALL_INSN_SIZE) {
		pr_warn("paravirt: Failed to patch indirect CALL at %ps\n", (void *)addr);
		BUG();
	}
	u8 *b = (u8 *)insn_buff;
	s32 delta = (s32)((unsigned long)target - (addr + CALL_INSN_SIZE));
	b[0] = CALL_INSN_OPCODE;
	memcpy(b + 1, &delta, sizeof(delta));
	return CALL_INSN_SIZE;
}

static unsigned int paravirt_patch_jmp(void *insn_buff, const void *target, unsigned long addr,
				       unsigned int len)
{
	if (len < JMP32_INSN_SIZE) {
		WARN_ONCE(1, "Failing to patch indirect JMP in %ps\n", (void *)addr);
		return len; /* the indirect jump stays */
	}
	u8 *b = (u8 *)insn_buff;
	s32 delta = (s32)((unsigned long)target - (addr + JMP32_INSN_SIZE));
	b[0] = JMP32_INSN_OPCODE;
	memcpy(b + 1, &delta, sizeof(delta));
	return JMP32_INSN_SIZE;
}

unsigned int paravirt_patch_default(u8 type, void *insn_buff, unsigned long addr, unsigned int len)
{
	void *opfunc = *((void **)&pv_ops + type);

	if (!opfunc) {
		/* A call to a missing operation traps. */
		static const char ud2a[] = { 0x0f, 0x0b };
		return paravirt_patch_insns(insn_buff, len, ud2a, ud2a + sizeof(ud2a));
	}
	if (opfunc == (void *)_paravirt_nop)
		return 0;
	if (opfunc == (void *)_paravirt_ident_64)
		return paravirt_patch_ident_64(insn_buff, len);
	if (type == PARAVIRT_PATCH(cpu.iret) || type == PARAVIRT_PATCH(cpu.usergs_sysret64))
		return paravirt_patch_jmp(insn_buff, opfunc, addr, len);
	return paravirt_patch_call(insn_buff, opfunc, addr, len);
}

/* Native replacement sequences, each one instruction (pair) long. */
#define DEF_NATIVE(name, ...) static const char native_insn_##name[] = { __VA_ARGS__ }
DEF_NATIVE(irq_disable, (char)0xfa);
DEF_NATIVE(irq_enable, (char)0xfb);
DEF_NATIVE(save_fl, (char)0x9c, 0x58);
DEF_NATIVE(restore_fl, 0x57, (char)0x9d);
DEF_NATIVE(read_cr2, 0x0f, 0x20, (char)0xd0);
DEF_NATIVE(read_cr3, 0x0f, 0x20, (char)0xd8);
DEF_NATIVE(write_cr3, 0x0f, 0x22, (char)0xdf);
DEF_NATIVE(wbinvd, 0x0f, 0x09);
DEF_NATIVE(usergs_sysret64, 0x0f, 0x01, (char)0xf8, 0x48, 0x0f, 0x07);
DEF_NATIVE(swapgs, 0x0f, 0x01, (char)0xf8);
DEF_NATIVE(queued_spin_unlock, (char)0xc6, 0x07, 0x00);
DEF_NATIVE(vcpu_is_preempted, 0x31, (char)0xc0);

#define PATCH_CASE(group, op)                                                            \
	case PARAVIRT_PATCH(group.op):                                                   \
		return paravirt_patch_insns(insn_buff, len, native_insn_##op,             \
					    native_insn_##op + sizeof(native_insn_##op))

unsigned int native_patch(u8 type, void *insn_buff, unsigned long addr, unsigned int len)
{
	switch (type) {
	PATCH_CASE(irq, irq_disable);
	PATCH_CASE(irq, irq_enable);
	PATCH_CASE(irq, save_fl);
	PATCH_CASE(irq, restore_fl);
	PATCH_CASE(mmu, read_cr2);
	PATCH_CASE(mmu, read_cr3);
	PATCH_CASE(mmu, write_cr3);
	PATCH_CASE(cpu, wbinvd);
	PATCH_CASE(cpu, usergs_sysret64);
	PATCH_CASE(cpu, swapgs);
	case PARAVIRT_PATCH(lock.queued_spin_unlock):
		if (pv_is_native_spin_unlock())
			return paravirt_patch_insns(insn_buff, len, native_insn_queued_spin_unlock,
						    native_insn_queued_spin_unlock +
							    sizeof(native_insn_queued_spin_unlock));
		break;
	case PARAVIRT_PATCH(lock.vcpu_is_preempted):
		if (pv_is_native_vcpu_is_preempted())
			return paravirt_patch_insns(insn_buff, len, native_insn_vcpu_is_preempted,
						    native_insn_vcpu_is_preempted +
							    sizeof(native_insn_vcpu_is_preempted));
		break;
	default:
		break;
	}
	return paravirt_patch_default(type, insn_buff, addr, len);
}

bool pv_is_native_spin_unlock(void)
{
	return pv_ops.lock.queued_spin_unlock.func == (void *)__raw_callee_save___native_queued_spin_unlock;
}

bool pv_is_native_vcpu_is_preempted(void)
{
	return pv_ops.lock.vcpu_is_preempted.func == (void *)__raw_callee_save___native_vcpu_is_preempted;
}

/* --- I/O space ------------------------------------------------------------------------- */

static struct resource reserve_ioports = {
	.start = 0,
	.end = 0xffff,
	.name = "paravirt-ioport",
	.flags = RES_TYPE_IO | RES_BUSY,
	.desc = 0,
	.parent = nullptr,
	.sibling = nullptr,
	.child = nullptr,
};

/* Claims every port so that no driver can use port I/O on a platform without it. */
int paravirt_disable_iospace(void)
{
	return request_resource(&ioport_resource, &reserve_ioports);
}

/* --- lazy update modes ----------------------------------------------------------------- */

static DEFINE_PER_CPU(enum paravirt_lazy_mode, paravirt_lazy_mode) = PARAVIRT_LAZY_NONE;

/* Soft and hard interrupt or NMI nesting. */
static inline bool pv_in_interrupt(void)
{
	return in_interrupt();
}

static void enter_lazy(enum paravirt_lazy_mode mode)
{
	BUG_ON(this_cpu_read(paravirt_lazy_mode) != PARAVIRT_LAZY_NONE);
	this_cpu_write(paravirt_lazy_mode, mode);
}

static void leave_lazy(enum paravirt_lazy_mode mode)
{
	BUG_ON(this_cpu_read(paravirt_lazy_mode) != mode);
	this_cpu_write(paravirt_lazy_mode, PARAVIRT_LAZY_NONE);
}

void paravirt_enter_lazy_mmu(void)
{
	enter_lazy(PARAVIRT_LAZY_MMU);
}

void paravirt_leave_lazy_mmu(void)
{
	leave_lazy(PARAVIRT_LAZY_MMU);
}

void paravirt_flush_lazy_mmu(void)
{
	if (pv_in_interrupt())
		return;
	if (this_cpu_read(paravirt_lazy_mode) == PARAVIRT_LAZY_MMU) {
		arch_leave_lazy_mmu_mode();
		arch_enter_lazy_mmu_mode();
	}
}

/* The task's flag word is shared: it changes with locked bit operations. */
static unsigned int *task_flags(struct task_struct *t)
{
	return &t->flags;
}

void paravirt_start_context_switch(struct task_struct *prev)
{
	if (this_cpu_read(paravirt_lazy_mode) == PARAVIRT_LAZY_MMU) {
		arch_leave_lazy_mmu_mode();
		__atomic_fetch_or(task_flags(prev), 1u << TFLAG_LAZY_MMU_UPDATES, __ATOMIC_SEQ_CST);
	}
	enter_lazy(PARAVIRT_LAZY_CPU);
}

void paravirt_end_context_switch(struct task_struct *next)
{
	leave_lazy(PARAVIRT_LAZY_CPU);
	unsigned int bit = 1u << TFLAG_LAZY_MMU_UPDATES;
	if (__atomic_fetch_and(task_flags(next), ~bit, __ATOMIC_SEQ_CST) & bit)
		arch_enter_lazy_mmu_mode();
}

enum paravirt_lazy_mode paravirt_get_lazy_mode(void)
{
	if (pv_in_interrupt())
		return PARAVIRT_LAZY_NONE;
	return this_cpu_read(paravirt_lazy_mode);
}
