/*
 * Who holds the FPU registers: kernel FPU sections, saving and loading task state, fork, exec
 * and ptrace preparation, the context-switch hooks and the load on the way back to user mode.
 *
 * Task state is saved eagerly when a task stops running and loaded lazily on its way back to
 * user mode: TFLAG_NEED_FPU_LOAD says the registers do not hold the task's state, and the pair
 * (fpu_fpregs_owner_ctx, fpu->last_cpu) says whether a load can be skipped.
 */
#include <quarn/kernel.h>
#include <quarn/bug.h>
#include <quarn/sched.h>
#include <quarn/string.h>
#include <quarn/preempt.h>
#include <asm/ptrace.h>
#include <asm/fpu/internal.h>
#include <asm/irq_regs.h>
#include <asm/preempt.h>

DEFINE_PER_CPU(struct fpu *, fpu_fpregs_owner_ctx);
DEFINE_PER_CPU(bool, in_kernel_fpu);

/* The initial register image; completed at boot with values read back from the hardware. */
union fpregs_state init_fpstate;
/* MXCSR bits the CPU accepts; user-supplied MXCSR values are masked with it. */
unsigned int mxcsr_feature_mask = 0xffffffffu;

extern volatile unsigned long jiffies;

bool fpu_task_is_kthread(struct task_struct *tsk)
{
	return tsk->flags & FPU_PFLAG_KERNEL_THREAD;
}

struct fpu *current_fpu(void)
{
	return task_fpu(current);
}

/* --- kernel FPU sections ------------------------------------------------------------------- */

/*
 * In task context the registers can always be borrowed; an interrupt that came from user mode
 * finds no kernel section under way. Otherwise an interrupt may not borrow them from a running
 * kernel section, nor from code holding the FPU-register lock (soft interrupts disabled): such
 * code may be between loading a task's registers and marking them live, and a borrower there
 * would leave its own values behind as the task's state.
 */
bool __irq_fpu_usable(int preempt_cnt, const struct pt_regs *irq_regs, bool in_kernel_section)
{
	if (!(preempt_cnt & (SOFTIRQ_MASK | HARDIRQ_MASK | NMI_MASK)))
		return true;
	if (irq_regs && user_mode(irq_regs))
		return true;
	if (in_kernel_section)
		return false;
	if ((preempt_cnt & (HARDIRQ_MASK | NMI_MASK)) && (preempt_cnt & SOFTIRQ_MASK))
		return false;
	return true;
}

bool irq_fpu_usable(void)
{
	return __irq_fpu_usable(preempt_count(), get_irq_regs(), this_cpu_read(in_kernel_fpu));
}

void kernel_fpu_begin_mask(unsigned int kfpu_mask)
{
	WARN_ON_ONCE(!irq_fpu_usable());
	WARN_ON_ONCE(this_cpu_read(in_kernel_fpu));
	this_cpu_write(in_kernel_fpu, true);

	struct task_struct *tsk = current;
	if (!fpu_task_is_kthread(tsk) && !fpu_needs_load(tsk)) {
		fpu_set_needs_load(tsk);
		copy_fpregs_to_fpstate(task_fpu(tsk));
	}
	/* Nobody's state is live any more. */
	this_cpu_write(fpu_fpregs_owner_ctx, nullptr);

	if ((kfpu_mask & FPU_BEGIN_MXCSR) && boot_cpu_has(X86_FEATURE_XMM))
		fpu_ldmxcsr(MXCSR_DEFAULT);
	if (kfpu_mask & FPU_BEGIN_X87)
		fpu_fninit();
}

void kernel_fpu_end(void)
{
	WARN_ON_ONCE(!this_cpu_read(in_kernel_fpu));
	this_cpu_write(in_kernel_fpu, false);
}

/* --- save and load ------------------------------------------------------------------------- */

void copy_fpregs_to_fpstate(struct fpu *fpu)
{
	if (likely(use_xsave())) {
		/* The instruction is chosen during FPU set-up; a save before it is a set-up bug. */
		WARN_ON_ONCE(fpu_kernel_save_insn == fpu_save_insn::unset);
		WARN_ON_ONCE(fpu_save_to_kernel(&fpu->state.xsave));
		if (fpu->state.xsave.header.xfeatures & XFEATURE_MASK_AVX512)
			fpu->avx512_timestamp = jiffies;
		return;
	}
	copy_fxregs_to_kernel(fpu);
}

static int __copy_kernel_to_fpregs(union fpregs_state *fpstate)
{
	if (use_xsave())
		return copy_kernel_to_xregs_err(&fpstate->xsave, ~0ULL);
	return copy_kernel_to_fxregs_err(&fpstate->fxsave);
}

void copy_kernel_to_fpregs(union fpregs_state *fpstate)
{
	if (likely(!__copy_kernel_to_fpregs(fpstate)))
		return;
	WARN_ONCE(1, "x86/fpu: Bad FPU state detected, reinitializing FPU registers.\n");
	WARN_ON_ONCE(__copy_kernel_to_fpregs(&init_fpstate));
}

/*
 * CPUs with the FXSAVE leak erratum keep stale x87 instruction and operand pointers across
 * FXRSTOR when no exception is pending: clear pending exceptions and tags, then load a value so
 * that the pointers are overwritten before the next task's state goes in (the load replaces
 * the whole stack anyway).
 */
static void fxsave_leak_fixup(void)
{
	static const int zero = 0;
	__asm__ __volatile__("fnclex\n\t"
			     "emms\n\t"
			     "fildl %[z]" ::[z] "m"(zero));
}

void fpregs_restore_userregs(void)
{
	struct task_struct *tsk = current;
	if (WARN_ON_ONCE(fpu_task_is_kthread(tsk)))
		return;

	struct fpu *fpu = task_fpu(tsk);
	unsigned int cpu = smp_processor_id();
	if (!fpregs_state_valid(fpu, cpu)) {
		if (boot_cpu_has_bug(X86_BUG_FXSAVE_LEAK))
			fxsave_leak_fixup();
		copy_kernel_to_fpregs(&fpu->state);
		fpregs_activate(fpu);
		fpu->last_cpu = cpu;
	}
	fpu_clear_needs_load(tsk);
}

void switch_fpu_return(void)
{
	if (!boot_cpu_has(X86_FEATURE_FPU))
		return;
	fpregs_lock();
	fpregs_restore_userregs();
	fpregs_unlock();
}

void fpregs_assert_state_consistent(void)
{
	struct task_struct *tsk = current;
	if (fpu_needs_load(tsk))
		return;
	WARN_ON_ONCE(!fpregs_state_valid(task_fpu(tsk), smp_processor_id()));
}

void fpregs_mark_activate(void)
{
	struct fpu *fpu = current_fpu();
	fpregs_activate(fpu);
	fpu->last_cpu = smp_processor_id();
	fpu_clear_needs_load(current);
}

/* --- task state ---------------------------------------------------------------------------- */

void fpstate_init(union fpregs_state *state)
{
	memset(state, 0, fpu_kernel_xstate_size);
	if (using_compacted_format())
		state->xsave.header.xcomp_bv = XCOMP_BV_COMPACTED_FORMAT | xfeatures_mask;
	state->fxsave.cwd = FCW_DEFAULT;
	state->fxsave.mxcsr = MXCSR_DEFAULT;
}

/* Only the current task's registers can be saved; another task's image is left alone. */
void fpu__save(struct fpu *fpu)
{
	if (WARN_ON_ONCE(fpu != current_fpu()))
		return;
	fpregs_lock();
	trace_x86_fpu_before_save(fpu);
	if (!fpu_needs_load(current))
		copy_fpregs_to_fpstate(fpu);
	trace_x86_fpu_after_save(fpu);
	fpregs_unlock();
}

void fpu__prepare_read(struct fpu *fpu)
{
	if (fpu == current_fpu())
		fpu__save(fpu);
}

void fpu__prepare_write(struct fpu *fpu)
{
	/* Only a stopped task's image may be written: its registers are reloaded from memory. */
	WARN_ON_ONCE(fpu == current_fpu());
	__fpu_invalidate_fpregs_state(fpu);
}

/*
 * Fork: the child gets the parent's state as of now. Its image is cleared first so that
 * components an optimised save leaves out read as their initial (zero) values. Only the
 * current task's live registers may be taken; for any other source its memory image is used.
 */
int fpu__copy(struct task_struct *dst, struct task_struct *src)
{
	struct fpu *dst_fpu = task_fpu(dst);
	struct fpu *src_fpu = task_fpu(src);

	dst_fpu->last_cpu = FPU_NO_CPU;
	if (!boot_cpu_has(X86_FEATURE_FPU))
		return 0;
	bool src_is_current = src == current;
	WARN_ON_ONCE(!src_is_current);

	memset(&dst_fpu->state, 0, fpu_kernel_xstate_size);
	fpregs_lock();
	if (!src_is_current || fpu_needs_load(src))
		memcpy(&dst_fpu->state, &src_fpu->state, fpu_kernel_xstate_size);
	else
		copy_fpregs_to_fpstate(dst_fpu);
	fpregs_unlock();

	fpu_set_needs_load(dst);
	trace_x86_fpu_copy_src(src_fpu);
	trace_x86_fpu_copy_dst(dst_fpu);
	return 0;
}

void fpu__drop(struct fpu *fpu)
{
	if (fpu == current_fpu()) {
		/* Pending x87 exceptions of user code are dropped with the state. */
		__asm__ __volatile__("1:	fwait\n"
				     "2:\n" _ASM_EXTABLE(1b, 2b));
		fpregs_deactivate(fpu);
	}
	trace_x86_fpu_dropped(fpu);
}

/* Load the initial state into the registers; caller holds the FPU-register lock. */
static void copy_init_fpstate_to_fpregs(void)
{
	if (use_xsave())
		WARN_ON_ONCE(copy_kernel_to_xregs_err(&init_fpstate.xsave, ~0ULL));
	else
		WARN_ON_ONCE(copy_kernel_to_fxregs_err(&init_fpstate.fxsave));
	if (boot_cpu_has(X86_FEATURE_OSPKE))
		copy_init_pkru_to_fpregs();
}

/*
 * Reset the current task to the initial state (exec, a bad signal frame, every new signal
 * handler). Resetting another task from here would reset the caller's registers instead.
 */
void fpu__clear(struct fpu *fpu)
{
	if (WARN_ON_ONCE(fpu != current_fpu()))
		return;
	fpu__drop(fpu);
	fpu_set_needs_load(current);
	fpstate_init(&fpu->state);
	trace_x86_fpu_init_state(fpu);
	if (!boot_cpu_has(X86_FEATURE_FPU))
		return;
	fpregs_lock();
	copy_init_fpstate_to_fpregs();
	fpregs_mark_activate();
	fpregs_unlock();
}

/* --- context switch ------------------------------------------------------------------------ */

/*
 * Called with the outgoing task still current. Its registers are saved only when they hold
 * its state; the owner pointer stays, so switching back with nobody else using the registers
 * in between needs no load.
 */
void switch_fpu_prepare(struct fpu *old_fpu, int cpu)
{
	struct task_struct *prev = current;
	if (!boot_cpu_has(X86_FEATURE_FPU) || fpu_task_is_kthread(prev) || fpu_needs_load(prev))
		return;
	copy_fpregs_to_fpstate(old_fpu);
	old_fpu->last_cpu = (unsigned int)cpu;
	trace_x86_fpu_regs_deactivated(old_fpu);
}

/*
 * Called with the incoming task current. Its registers are loaded on its way to user mode;
 * only the protection-key rights are switched now, because user-memory accesses made by the
 * kernel on its behalf obey them.
 */
void switch_fpu_finish(struct fpu *new_fpu)
{
	if (!boot_cpu_has(X86_FEATURE_FPU))
		return;
	fpu_set_needs_load(current);
	if (!boot_cpu_has(X86_FEATURE_OSPKE))
		return;

	u32 pkru_val = init_pkru_value;
	if (!fpu_task_is_kthread(current)) {
		auto *pk = (struct pkru_state *)get_xsave_addr(&new_fpu->state.xsave, XFEATURE_PKRU);
		pkru_val = pk ? pk->pkru : 0;
	}
	if (rdpkru() != pkru_val)
		wrpkru(pkru_val);
}

/* --- exceptions ---------------------------------------------------------------------------- */

/* Floating-point signal codes. */

int fpu__exception_code(struct fpu *fpu, int trap_nr)
{
	unsigned int pending;
	if (trap_nr == 16) {
		u16 cwd = fpu->state.fxsave.cwd, swd = fpu->state.fxsave.swd;
		pending = (u16)(swd & ~cwd);
	} else {
		/* SIMD: flags in bits 0-5, their masks in bits 7-12. */
		u32 mxcsr = fpu->state.fxsave.mxcsr;
		pending = mxcsr & ~(mxcsr >> 7);
	}
	if (pending & 0x001)
		return FPE_FLTINV;
	if (pending & 0x004)
		return FPE_FLTDIV;
	if (pending & 0x008)
		return FPE_FLTOVF;
	if (pending & 0x012)
		return FPE_FLTUND;
	if (pending & 0x020)
		return FPE_FLTRES;
	return 0;
}
