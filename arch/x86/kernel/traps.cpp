/*
 * Exceptions and traps: one C handler per vector decides whether a trap is a kernel bug, a
 * fixable kernel access (exception table), a warning site, a debugger event or a fault of the
 * user process. Also the trap set-up at boot and the frame moves of the entry code.
 */
#include <asm/mpx.h>
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/sched.h>
#include <quarn/bug.h>
#include <quarn/panic.h>
#include <quarn/notifier.h>
#include <quarn/printk.h>
#include <quarn/string.h>
#include <quarn/bitops.h>
#include <asm/processor.h>
#include <asm/irqflags.h>
#include <asm/desc.h>
#include <asm/traps.h>
#include <asm/idtentry.h>
#include <asm/extable.h>
#include <asm/stacktrace.h>
#include <asm/syscall.h>
#include <asm/x86_init.h>
#include <asm/cpufeature.h>
#include "traps_hooks.h"

DEFINE_PER_CPU(int, debug_stack_usage);

/* --- RCU-visible exception context ------------------------------------------------------ */

void ist_enter(struct pt_regs *regs)
{
	if (!user_mode(regs))
		rcu_nmi_enter();
}

void ist_exit(struct pt_regs *regs)
{
	if (!user_mode(regs))
		rcu_nmi_exit();
}

/* Only a user-mode exception running on the thread stack may sleep. */
void ist_begin_non_atomic(struct pt_regs *regs)
{
	unsigned long top = this_cpu_read(cpu_tss_rw.x86_tss.sp1);
	unsigned long sp = (unsigned long)current_stack_pointer_addr();
	BUG_ON(!user_mode(regs) || top - sp >= THREAD_SIZE);
}

void ist_end_non_atomic(void)
{
}

/* --- the common trap path ---------------------------------------------------------------- */

static void record_trap(long error_code, int trapnr)
{
	current->thread.error_code = (unsigned long)error_code;
	current->thread.trap_nr = (unsigned long)trapnr;
}

/* The log line for a signal the task does not handle. */
static void show_signal(struct task_struct *tsk, int signr, const char *type, const char *desc,
			struct pt_regs *regs, long error_code)
{
	if (show_unhandled_signals && unhandled_signal(tsk, signr) &&
	    __printk_ratelimit("show_signal")) {
		pr_info("traps: %s[%d] %s%s ip:%lx sp:%lx error:%lx", tsk->comm, task_pid_nr(tsk), type,
			desc, regs->ip, regs->sp, error_code);
		print_vma_addr(KERN_CONT " in ", regs->ip);
		pr_cont("\n");
	}
}

/* Kernel mode: fix up or die; returns 0 when the trap was handled in the kernel. */
static int do_trap_no_signal(struct task_struct *tsk, int trapnr, const char *str,
			     struct pt_regs *regs, long error_code)
{
	if (!user_mode(regs)) {
		if (fixup_exception(regs, trapnr, (unsigned long)error_code, 0))
			return 0;
		record_trap(error_code, trapnr);
		die(str, regs, error_code);
	}
	return -1;
}

void do_trap(int trapnr, int signr, const char *str, struct pt_regs *regs, long error_code,
	     int sicode, void *addr)
{
	struct task_struct *tsk = current;

	if (!do_trap_no_signal(tsk, trapnr, str, regs, error_code))
		return;

	record_trap(error_code, trapnr);
	show_signal(tsk, signr, "trap ", str, regs, error_code);
	if (!sicode)
		force_sig(signr);
	else
		force_sig_fault(signr, sicode, addr);
}

static void do_error_trap(struct pt_regs *regs, long error_code, const char *str,
			  unsigned long trapnr, int signr, int sicode, void *addr)
{
	/* A warning site reports and steps over its trap instruction. */
	if (!user_mode(regs) && fixup_bug(regs, (int)trapnr))
		return;

	if (notify_die(DIE_TRAP, str, regs, error_code, (int)trapnr, signr) == NOTIFY_STOP)
		return;
	cond_local_irq_enable(regs);
	do_trap((int)trapnr, signr, str, regs, error_code, sicode, addr);
	cond_local_irq_disable(regs);
}

/* The instruction pointer to report: the probed address while a user probe's copy runs. */
static void *error_get_trap_addr(struct pt_regs *regs)
{
	return (void *)uprobe_get_trap_addr(regs);
}

#define DO_ERROR(trapnr, signr, sicode, addr, str, name)                            \
	extern "C" void do_##name(struct pt_regs *regs, long error_code)            \
	{                                                                           \
		do_error_trap(regs, error_code, str, trapnr, signr, sicode, addr);  \
	}

DO_ERROR(X86_TRAP_DE, SIGFPE_NR, FPE_INTDIV, error_get_trap_addr(regs), "divide error", divide_error)
DO_ERROR(X86_TRAP_OF, SIGSEGV_NR, 0, nullptr, "overflow", overflow)
DO_ERROR(X86_TRAP_UD, SIGILL_NR, ILL_ILLOPN, error_get_trap_addr(regs), "invalid opcode", invalid_op)
DO_ERROR(X86_TRAP_OLD_MF, SIGFPE_NR, 0, nullptr, "coprocessor segment overrun", coprocessor_segment_overrun)
DO_ERROR(X86_TRAP_TS, SIGSEGV_NR, 0, nullptr, "invalid TSS", invalid_TSS)
DO_ERROR(X86_TRAP_NP, SIGBUS_NR, 0, nullptr, "segment not present", segment_not_present)
DO_ERROR(X86_TRAP_SS, SIGBUS_NR, 0, nullptr, "stack segment", stack_segment)
DO_ERROR(X86_TRAP_AC, SIGBUS_NR, BUS_ADRALN, nullptr, "alignment check", alignment_check)

/* --- double fault and stack overflow ----------------------------------------------------- */

void handle_stack_overflow(const char *message, struct pt_regs *regs, unsigned long fault_address)
{
	printk(KERN_EMERG "BUG: stack guard page was hit at %p (stack is %p..%p)\n",
	       (void *)fault_address, current->stack, (char *)current->stack + THREAD_SIZE - 1);
	die(message, regs, 0);
	panic("%s", message);
}

static void df_debug(struct pt_regs *regs, long error_code)
{
	printk(KERN_EMERG "PANIC: double fault, error_code: 0x%lx\n", error_code);
	show_regs(regs);
	panic("Machine halted.");
}

/* Is sp in the espfix region (the top-level slot -2)? */
static bool in_espfix_region(unsigned long sp)
{
	return ((long)sp >> 39) == -2;
}

extern "C" void do_double_fault(struct pt_regs *regs, long error_code, unsigned long cr2)
{
	static const char str[] = "double fault";

	/*
	 * An IRET to a 16-bit stack segment faulted on the espfix stack. Rebuild the frame at
	 * the top of the entry stack and resume as the #GP (error code 0) the IRET raised.
	 */
	if (in_espfix_region(regs->sp) && regs->cs == __KERNEL_CS &&
	    regs->ip == (unsigned long)native_irq_return_iret) {
		struct pt_regs *gpregs = (struct pt_regs *)this_cpu_read(cpu_tss_rw.x86_tss.sp0) - 1;
		memmove(&gpregs->ip, (void *)regs->sp, 5 * 8);
		gpregs->orig_ax = 0;
		regs->ip = (unsigned long)general_protection;
		regs->sp = (unsigned long)&gpregs->orig_ax;
		return;
	}

	ist_enter(regs);
	(void)notify_die(DIE_TRAP, str, regs, error_code, X86_TRAP_DF, SIGSEGV_NR);
	record_trap(error_code, X86_TRAP_DF);

	/* The guard page just below the task stack: a kernel stack overflow. */
	unsigned long stack_base = (unsigned long)current->stack;
	if (stack_base - 1 - cr2 < PAGE_SIZE)
		handle_stack_overflow("kernel stack overflow (double-fault)", regs, cr2);

	df_debug(regs, error_code);
	for (;;)
		die(str, regs, error_code);
}

/* --- bounds ------------------------------------------------------------------------------ */

extern "C" void do_bounds(struct pt_regs *regs, long error_code)
{
	if (notify_die(DIE_TRAP, "bounds", regs, error_code, X86_TRAP_BR, SIGSEGV_NR) == NOTIFY_STOP)
		return;
	cond_local_irq_enable(regs);
	if (!user_mode(regs))
		die("bounds", regs, error_code);
	if (mpx_handle_bounds_exception(regs, error_code)) {
		cond_local_irq_disable(regs);
		return;
	}
	do_trap(X86_TRAP_BR, SIGSEGV_NR, "bounds", regs, error_code, 0, nullptr);
	cond_local_irq_disable(regs);
}

/* --- general protection ------------------------------------------------------------------ */

extern "C" void do_general_protection(struct pt_regs *regs, long error_code)
{
	static const char desc[] = "general protection fault";
	struct task_struct *tsk = current;

	cond_local_irq_enable(regs);

	if (boot_cpu_has(X86_FEATURE_UMIP) && user_mode(regs) && fixup_umip_exception(regs))
		goto exit;

	if (!user_mode(regs)) {
		if (fixup_exception(regs, X86_TRAP_GP, (unsigned long)error_code, 0))
			goto exit;
		record_trap(error_code, X86_TRAP_GP);
		if (kprobe_running() && kprobe_fault_handler(regs, X86_TRAP_GP))
			goto exit;
		if (notify_die(DIE_GPF, desc, regs, error_code, X86_TRAP_GP, SIGSEGV_NR) != NOTIFY_STOP)
			die(desc, regs, error_code);
		goto exit;
	}

	record_trap(error_code, X86_TRAP_GP);
	show_signal(tsk, SIGSEGV_NR, "", desc, regs, error_code);
	force_sig(SIGSEGV_NR);
exit:
	cond_local_irq_disable(regs);
}

/* --- breakpoint and debug ---------------------------------------------------------------- */

extern "C" void do_int3(struct pt_regs *regs, long error_code)
{
	if (modifying_ftrace_code && ftrace_int3_handler(regs))
		return;
	if (poke_int3_handler(regs))
		return;

	bool kernel = !user_mode(regs);
	if (kernel)
		rcu_nmi_enter();

	if (kgdb_ll_trap(DIE_INT3, "int3", regs, error_code, X86_TRAP_BP, SIGTRAP_NR) == NOTIFY_STOP)
		goto exit;
	if (kprobe_int3_handler(regs))
		goto exit;
	if (notify_die(DIE_INT3, "int3", regs, error_code, X86_TRAP_BP, SIGTRAP_NR) == NOTIFY_STOP)
		goto exit;

	cond_local_irq_enable(regs);
	do_trap(X86_TRAP_BP, SIGTRAP_NR, "int3", regs, error_code, 0, nullptr);
	cond_local_irq_disable(regs);
exit:
	if (kernel)
		rcu_nmi_exit();
}

static unsigned long read_dr6(void)
{
	unsigned long v;
	__asm__ __volatile__("mov %%db6, %0" : "=r"(v));
	return v;
}

static void write_dr6(unsigned long v)
{
	__asm__ __volatile__("mov %0, %%db6" ::"r"(v));
}

static bool is_sysenter_singlestep(struct pt_regs *regs)
{
	unsigned long start = (unsigned long)&entry_SYSENTER_compat;
	unsigned long end = (unsigned long)__end_entry_SYSENTER_compat;
	return regs->ip - start < end - start;
}

extern "C" void do_debug(struct pt_regs *regs, long error_code)
{
	struct task_struct *tsk = current;
	struct thread_struct *tr = &tsk->thread;
	struct thread_info_words *ti = task_thread_words(tsk);
	int user_icebp = 0;
	int si_code;

	ist_enter(regs);

	unsigned long dr6 = read_dr6();
	/* Clear it at once, so the next trap does not see stale bits. */
	write_dr6(0);
	dr6 &= DR6_RESERVED_KEEP;

	clear_bit(TFLAG_BLOCK_STEP, &ti->flags);

	/* INT1 (ICEBP) sets no status bit. */
	if (!dr6 && user_mode(regs))
		user_icebp = 1;

	/* A user task entered SYSENTER with TF set: nothing to report for this step. */
	if ((dr6 & DR_STEP) && !user_mode(regs) && is_sysenter_singlestep(regs)) {
		dr6 &= ~DR_STEP;
		if (!dr6)
			goto exit;
	}

	tr->debugreg6 = dr6;

	if (kprobe_debug_handler(regs))
		goto exit;
	if (notify_die(DIE_DEBUG, "debug", regs, (long)&dr6, error_code, SIGTRAP_NR) == NOTIFY_STOP)
		goto exit;

	this_cpu_inc(debug_stack_usage);
	cond_local_irq_enable(regs);

	/* A kernel-mode single step is a bug: report it once and stop stepping. */
	if (WARN_ON_ONCE((dr6 & DR_STEP) && !user_mode(regs))) {
		tr->debugreg6 &= ~DR_STEP;
		set_bit(TFLAG_SINGLE_STEP, &ti->flags);
		regs->flags &= ~X86_EFLAGS_TF;
	}

	si_code = (tr->debugreg6 & DR_STEP) ? TRAP_TRACE
		  : (tr->debugreg6 & DR_TRAP_BITS) ? TRAP_HWBKPT
						   : TRAP_BRKPT;
	if ((tr->debugreg6 & (DR_STEP | DR_TRAP_BITS)) || user_icebp)
		send_sigtrap(regs, error_code, si_code);

	cond_local_irq_disable(regs);
	this_cpu_dec(debug_stack_usage);
exit:
	ist_exit(regs);
}

/* --- FPU and SIMD ------------------------------------------------------------------------ */

static void math_error(struct pt_regs *regs, long error_code, int trapnr)
{
	const char *str = trapnr == X86_TRAP_MF ? "fpu exception" : "simd exception";

	cond_local_irq_enable(regs);

	if (!user_mode(regs)) {
		if (fixup_exception(regs, trapnr, (unsigned long)error_code, 0))
			goto exit;
		record_trap(error_code, trapnr);
		if (notify_die(DIE_TRAP, str, regs, error_code, trapnr, SIGFPE_NR) != NOTIFY_STOP)
			die(str, regs, error_code);
		goto exit;
	}

	{
		struct fpu *fpu = current_fpu();
		fpu__save(fpu);
		record_trap(error_code, trapnr);
		int si_code = fpu__exception_code(fpu, trapnr);
		/* A spurious exception sends nothing. */
		if (si_code)
			force_sig_fault(SIGFPE_NR, si_code, error_get_trap_addr(regs));
	}
exit:
	cond_local_irq_disable(regs);
}

extern "C" void do_coprocessor_error(struct pt_regs *regs, long error_code)
{
	math_error(regs, error_code, X86_TRAP_MF);
}

extern "C" void do_simd_coprocessor_error(struct pt_regs *regs, long error_code)
{
	math_error(regs, error_code, X86_TRAP_XF);
}

extern "C" void do_spurious_interrupt_bug(struct pt_regs *regs, long error_code)
{
	cond_local_irq_enable(regs);
}

/* FPU state is switched eagerly: #NM means CR0.TS was left set, or a bug. */
extern "C" void do_device_not_available(struct pt_regs *regs, long error_code)
{
	unsigned long cr0 = native_read_cr0();
	if (cr0 & X86_CR0_TS) {
		WARN(1, "CR0.TS was set");
		native_write_cr0(cr0 & ~X86_CR0_TS);
		return;
	}
	die("unexpected #NM exception", regs, error_code);
}

/* --- frame moves of the entry code ------------------------------------------------------- */

/* Move a frame saved on the entry stack (or an IST stack) to the task stack's frame slot. */
extern "C" struct pt_regs *sync_regs(struct pt_regs *eregs)
{
	struct pt_regs *regs = (struct pt_regs *)this_cpu_read(cpu_tss_rw.x86_tss.sp1) - 1;
	if (regs != eregs)
		*regs = *eregs;
	return regs;
}

/*
 * The IRET to user mode faulted: build, at the top of the entry stack, the frame of a fault
 * taken at the IRET's target, so that it is handled as a fault of the user context.
 */
extern "C" struct bad_iret_stack *fixup_bad_iret(struct bad_iret_stack *s)
{
	struct bad_iret_stack tmp;
	struct bad_iret_stack *new_stack =
		(struct bad_iret_stack *)this_cpu_read(cpu_tss_rw.x86_tss.sp0) - 1;

	/* The five words the IRET was returning with. */
	memmove(&tmp.regs.ip, (void *)s->regs.sp, 5 * 8);
	/* The return address and the registers up to, not including, ip. */
	memmove(&tmp, s, offsetof(struct bad_iret_stack, regs.ip));
	memmove(new_stack, &tmp, sizeof(tmp));

	BUG_ON(!user_mode(&new_stack->regs));
	return new_stack;
}

/* --- set-up ------------------------------------------------------------------------------ */

void __init trap_init(void)
{
	setup_cpu_entry_areas();
	idt_setup_traps();
	cpu_init();
	idt_setup_ist_traps();
	x86_init.irqs.trap_init();
	idt_setup_debugidt_traps();
}
