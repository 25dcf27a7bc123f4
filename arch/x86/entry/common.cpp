/*
 * System-call dispatch and the way back to user mode: the 64-bit, x32 and 32-bit
 * dispatchers, the entry work (tracing, seccomp, audit), the exit work and the exit loop
 * that every return to user mode passes.
 */
#include <quarn/kernel.h>
#include <quarn/sched.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/uaccess.h>
#include <asm/uaccess.h>
#include <quarn/bitops.h>
#include <asm/irqflags.h>
#include <asm/ptrace.h>
#include <asm/segment.h>
#include <asm/syscall.h>
#include <asm/stacktrace.h>
#include <asm/traps.h>
#include <asm/desc.h>
#include "entry_hooks.h"

/* The entry code addresses the frame and the TSS by fixed offsets. */
static_assert(offsetof(struct pt_regs, bx) == 5 * 8 && offsetof(struct pt_regs, ax) == 10 * 8 &&
	      offsetof(struct pt_regs, orig_ax) == 15 * 8 && offsetof(struct pt_regs, ss) == 20 * 8);
static_assert(offsetof(struct tss_struct, x86_tss.sp0) == 4 &&
	      offsetof(struct tss_struct, x86_tss.sp1) == 12 &&
	      offsetof(struct tss_struct, x86_tss.sp2) == 20 &&
	      offsetof(struct tss_struct, x86_tss.ist) == 36 &&
	      offsetof(struct tss_struct, io_bitmap) == IO_BITMAP_OFFSET);

/* What the 64-bit common path in entry_64.S tests and clears by number. */
static_assert(TFLAG_WORK_SYSCALL_ENTRY == 0x100801c1UL &&
	      (TFLAG_WORK_SYSCALL_EXIT | TFLAG_EXIT_TO_USERMODE_LOOP | _TFLAG(TFLAG_NEED_FPU_LOAD) |
	       _TFLAG(TFLAG_ADDR_LIMIT_CHECK)) == 0x9000789fUL &&
	      NR_syscalls == 436 && TSTATUS_COMPAT == 0x2 && TSTATUS_REGS_POKED == 0x4 &&
	      offsetof(struct thread_info_words, flags) == 0 &&
	      offsetof(struct thread_info_words, status) == 8,
	      "entry_64.S's masks");

/* Depth of interrupt-stack use on this CPU: -1 off it, 0 or more on it. */
DEFINE_PER_CPU(int, irq_count) = -1;

/* The thread words are the task's first member: reached inline on the hot path. */
static_assert(offsetof(struct task_struct, thread_info) == 0 &&
	      offsetof(struct thread_info, flags) == offsetof(struct thread_info_words, flags) &&
	      offsetof(struct thread_info, status) == offsetof(struct thread_info_words, status));
static __always_inline struct thread_info_words *current_words(void)
{
	return reinterpret_cast<struct thread_info_words *>(&current->thread_info);
}

static inline unsigned long read_thread_flags(void)
{
	return READ_ONCE(current_words()->flags);
}

/* --- entry work ------------------------------------------------------------------------ */

bool in_ia32_syscall(void)
{
	return current_words()->status & TSTATUS_COMPAT;
}

bool in_x32_syscall(void)
{
	/* The x32 marker stays in the call number saved at entry. */
	if (!current->stack)
		return false;
	return task_pt_regs(current)->orig_ax & __X32_SYSCALL_BIT;
}

static bool is_compat_call(void)
{
	return in_ia32_syscall();
}

long syscall_trace_enter(struct pt_regs *regs)
{
	unsigned long work = read_thread_flags();
	bool compat = is_compat_call();
	u32 arch = compat ? AUDIT_ARCH_I386 : AUDIT_ARCH_X86_64;
	long ret = 0;

	if (work & (_TFLAG(TFLAG_SYSCALL_TRACE) | _TFLAG(TFLAG_SYSCALL_EMULATION))) {
		if (tracehook_report_syscall_entry(regs) ||
		    (work & _TFLAG(TFLAG_SYSCALL_EMULATION)))
			return -1L;
	}

	if (work & _TFLAG(TFLAG_SECCOMP)) {
		struct seccomp_data sd;
		sd.nr = (int)regs->orig_ax;
		sd.arch = arch;
		sd.instruction_pointer = regs->ip;
		if (compat) {
			sd.args[0] = (u32)regs->bx;
			sd.args[1] = (u32)regs->cx;
			sd.args[2] = (u32)regs->dx;
			sd.args[3] = (u32)regs->si;
			sd.args[4] = (u32)regs->di;
			sd.args[5] = (u32)regs->bp;
		} else {
			sd.args[0] = regs->di;
			sd.args[1] = regs->si;
			sd.args[2] = regs->dx;
			sd.args[3] = regs->r10;
			sd.args[4] = regs->r8;
			sd.args[5] = regs->r9;
		}
		ret = __secure_computing(&sd);
		if (ret == -1)
			return ret;
	}

	if (read_thread_flags() & _TFLAG(TFLAG_SYSCALL_TRACEPOINT))
		trace_sys_enter(regs, (long)regs->orig_ax);

	if (!audit_dummy_context()) {
		if (compat)
			__audit_syscall_entry((int)regs->orig_ax, (u32)regs->bx, (u32)regs->cx,
					      (u32)regs->dx, (u32)regs->si);
		else
			__audit_syscall_entry((int)regs->orig_ax, regs->di, regs->si, regs->dx,
					      regs->r10);
	}

	return ret ? ret : (long)regs->orig_ax;
}

/* --- exit work ------------------------------------------------------------------------- */

void syscall_slow_exit_work(struct pt_regs *regs, u32 cached_flags)
{
	if (!audit_dummy_context()) {
		/* Any value from -4095 to -1 is an error. */
		int success = (unsigned long)regs->ax <= (unsigned long)-4096L ? 1 : 0;
		__audit_syscall_exit(success, (long)regs->ax);
	}

	if (cached_flags & _TFLAG(TFLAG_SYSCALL_TRACEPOINT))
		trace_sys_exit(regs, (long)regs->ax);

	bool step = (cached_flags & _TFLAG(TFLAG_SINGLE_STEP)) &&
		    !(cached_flags & _TFLAG(TFLAG_SYSCALL_EMULATION));
	if (step) {
		user_single_step_report(regs);
		return;
	}
	if (cached_flags & _TFLAG(TFLAG_SYSCALL_TRACE))
		tracehook_report_syscall_exit(regs, 0);
}

void exit_to_usermode_loop(struct pt_regs *regs, u32 cached_flags)
{
	unsigned long flags = cached_flags;
	for (;;) {
		local_irq_enable();

		if (flags & _TFLAG(TFLAG_NEED_RESCHED))
			schedule();
		if (flags & _TFLAG(TFLAG_UPROBE))
			uprobe_notify_resume(regs);
		if (flags & _TFLAG(TFLAG_PATCH_PENDING))
			klp_update_patch_state(current);
		if (flags & _TFLAG(TFLAG_SIGNAL_PENDING))
			do_signal(regs);
		if (flags & _TFLAG(TFLAG_NOTIFY_RESUME)) {
			clear_bit(TFLAG_NOTIFY_RESUME, &current_words()->flags);
			tracehook_notify_resume(regs);
		}
		if (flags & _TFLAG(TFLAG_USER_RETURN_NOTIFY))
			fire_user_return_notifiers();

		/* Re-read with interrupts off: a flag set meanwhile is seen before leaving. */
		local_irq_disable();
		flags = read_thread_flags();
		if (!(flags & TFLAG_EXIT_TO_USERMODE_LOOP))
			break;
	}
}

/*
 * The common return to user mode: no work, no address-limit check, FPU registers in place.
 * Does the little that is left and answers true; false sends the caller the long way.
 */
static __always_inline bool exit_to_user_fast(struct thread_info_words *ti)
{
	unsigned long cached = READ_ONCE(ti->flags);
	if (unlikely(cached & (_TFLAG(TFLAG_ADDR_LIMIT_CHECK) | TFLAG_EXIT_TO_USERMODE_LOOP |
			       _TFLAG(TFLAG_NEED_FPU_LOAD))))
		return false;
#ifdef CONFIG_DEBUG_KERNEL
	fpregs_assert_state_consistent();
#endif
	ti->status &= ~(TSTATUS_COMPAT | TSTATUS_REGS_POKED);
	mds_user_clear_cpu_buffers();
	return true;
}

/* The calling task's user address limit, checked on the way out when it was changed. */
unsigned long current_addr_limit(void)
{
	return user_addr_max();
}

extern "C" void prepare_exit_to_usermode(struct pt_regs *regs)
{
	struct thread_info_words *ti = current_words();
	unsigned long cached;

	if (exit_to_user_fast(ti))
		return;

	if (unlikely(READ_ONCE(ti->flags) & _TFLAG(TFLAG_ADDR_LIMIT_CHECK))) {
		if (WARN(current_addr_limit() != TASK_SIZE_MAX,
			 "Invalid address limit on user-mode return"))
			force_sig(SIGKILL_NR);
		clear_bit(TFLAG_ADDR_LIMIT_CHECK, &ti->flags);
	}

	cached = READ_ONCE(ti->flags);
	if (unlikely(cached & TFLAG_EXIT_TO_USERMODE_LOOP))
		exit_to_usermode_loop(regs, (u32)cached);

	cached = READ_ONCE(ti->flags);
#ifdef CONFIG_DEBUG_KERNEL
	/* A consistency check only: the debug image pays for it. */
	fpregs_assert_state_consistent();
#endif
	if (unlikely(cached & _TFLAG(TFLAG_NEED_FPU_LOAD)))
		switch_fpu_return();

	/* After signal delivery: restarting an interrupted 32-bit call reads the compat bit. */
	ti->status &= ~(TSTATUS_COMPAT | TSTATUS_REGS_POKED);

	mds_user_clear_cpu_buffers();
}

/* Called with interrupts on after every system call; returns with them off. */
extern "C" void syscall_return_slowpath(struct pt_regs *regs)
{
	unsigned long cached = read_thread_flags();
	if (unlikely(cached & TFLAG_WORK_SYSCALL_EXIT))
		syscall_slow_exit_work(regs, (u32)cached);
	local_irq_disable();
	prepare_exit_to_usermode(regs);
}

/* --- dispatchers ----------------------------------------------------------------------- */

extern "C" void do_syscall_64(unsigned long nr, struct pt_regs *regs)
{
	local_irq_enable();
	if (READ_ONCE(current_words()->flags) & TFLAG_WORK_SYSCALL_ENTRY)
		nr = (unsigned long)syscall_trace_enter(regs);

	if (likely(nr < NR_syscalls)) {
		nr = array_index_nospec(nr, NR_syscalls);
		regs->ax = (unsigned long)sys_call_table[nr](regs);
	} else if (nr & __X32_SYSCALL_BIT) {
		unsigned long x32 = nr & ~__X32_SYSCALL_BIT;
		if (x32 < X32_NR_syscalls) {
			x32 = array_index_nospec(x32, X32_NR_syscalls);
			regs->ax = (unsigned long)x32_sys_call_table[x32](regs);
		}
	}
	/* Otherwise nothing runs and ax keeps -ENOSYS (or what a tracer stored). */
	struct thread_info_words *ti = current_words();
	if (unlikely(READ_ONCE(ti->flags) & TFLAG_WORK_SYSCALL_EXIT)) {
		syscall_return_slowpath(regs);
		return;
	}
	local_irq_disable();
	if (likely(exit_to_user_fast(ti)))
		return;
	prepare_exit_to_usermode(regs);
}

/* The 32-bit dispatch shared by int 0x80 and the fast doors; interrupts are on. */
static void do_syscall_32_irqs_on(struct pt_regs *regs)
{
	struct thread_info_words *ti = current_words();
	ti->status |= TSTATUS_COMPAT;
	/* The upper half of RAX is not part of the 32-bit ABI. */
	u32 nr = (u32)regs->orig_ax;

	if (READ_ONCE(ti->flags) & TFLAG_WORK_SYSCALL_ENTRY)
		nr = (u32)syscall_trace_enter(regs);

	if (likely(nr < IA32_NR_syscalls)) {
		unsigned long i = array_index_nospec(nr, IA32_NR_syscalls);
		regs->ax = (unsigned long)ia32_sys_call_table[i](regs);
	}
	syscall_return_slowpath(regs);
}

extern "C" void do_int80_syscall_32(struct pt_regs *regs)
{
	local_irq_enable();
	do_syscall_32_irqs_on(regs);
}

extern "C" bool do_fast_syscall_32(struct pt_regs *regs)
{
	/* The fast doors give no return address: the call always returns to the vDSO's pad. */
	unsigned long landing_pad = vdso32_int80_landing_pad();
	regs->ip = landing_pad;

	local_irq_enable();

	/* The sixth argument: the word the vDSO pushed at the user stack pointer. */
	u32 arg6;
	if (copy_from_user(&arg6, user_ptr<const void>((unsigned long)(u32)regs->sp), sizeof(arg6))) {
		local_irq_disable();
		regs->ax = (unsigned long)-EFAULT;
		prepare_exit_to_usermode(regs);
		return false;
	}
	regs->bp = arg6;

	do_syscall_32_irqs_on(regs);

	return regs->cs == __USER32_CS && regs->ss == __USER_DS && regs->ip == landing_pad &&
	       !(regs->flags & (X86_EFLAGS_RF | X86_EFLAGS_TF));
}
