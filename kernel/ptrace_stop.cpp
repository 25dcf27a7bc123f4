/*
 * Process tracing, the tracee's side: stopping for the tracer (ptrace_stop), the event and
 * syscall reports (ptrace_notify), the tracer's say on each dequeued signal and the
 * job-control trap of a traced task. Called from the signal delivery loop with the task's
 * siglock held, except ptrace_notify, which takes it.
 */
#include <quarn/kernel.h>
#include <quarn/bug.h>
#include <quarn/sched.h>
#include <quarn/sched/task.h>
#include <quarn/sched/signal.h>
#include <quarn/signal.h>
#include <quarn/cred.h>
#include <quarn/pid.h>
#include <quarn/freezer.h>
#include <quarn/task_work.h>
#include <quarn/ptrace.h>

static void set_traced_state(void)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&current->pi_lock, flags);
	WRITE_ONCE(current->state, TASK_TRACED);
	raw_spin_unlock_irqrestore(&current->pi_lock, flags);
}

/* Entered and left with the current task's siglock held (interrupts off). */
static void ptrace_stop(int exit_code, int why, bool clear_code, kernel_siginfo_t *info)
{
	bool gstop_done = false;

	set_tsk_thread_flag(current, TIF_NOTIFY_RESUME);
	set_traced_state();
	current->last_siginfo = info;
	current->exit_code = exit_code;

	if (why == CLD_STOPPED && (current->jobctl & JOBCTL_STOP_PENDING))
		gstop_done = task_participate_group_stop(current);

	task_clear_jobctl_pending(current, JOBCTL_TRAP_STOP);
	if (info && (info->si_code >> 8) == PTRACE_EVENT_STOP)
		task_clear_jobctl_pending(current, JOBCTL_TRAP_NOTIFY);
	task_clear_jobctl_trapping(current);

	spin_unlock_irq(&current->sighand->siglock);
	read_lock(&tasklist_lock);
	if (likely(current->ptrace)) {
		do_notify_parent_cldstop(current, true, why);
		if (gstop_done && ptrace_reparented(current))
			do_notify_parent_cldstop(current, false, why);
		preempt_disable();
		read_unlock(&tasklist_lock);
		preempt_enable_no_resched();
		schedule();
		try_to_freeze();
	} else {
		/* The tracer went away meanwhile: do not stop. */
		if (gstop_done)
			do_notify_parent_cldstop(current, false, why);
		__set_current_state(TASK_RUNNING);
		if (clear_code)
			current->exit_code = 0;
		read_unlock(&tasklist_lock);
	}

	spin_lock_irq(&current->sighand->siglock);
	current->last_siginfo = nullptr;
	current->jobctl &= ~JOBCTL_LISTENING;
	recalc_sigpending_tsk(current);
}

static void ptrace_do_notify(int signr, int exit_code, int why)
{
	kernel_siginfo_t info;

	clear_siginfo(&info);
	info.si_signo = signr;
	info.si_code = exit_code;
	info.si_pid = task_pid_vnr(current);
	info.si_uid = from_kuid_munged(current_user_ns(), current_uid());
	ptrace_stop(exit_code, why, true, &info);
}

void ptrace_notify(int exit_code)
{
	BUG_ON((exit_code & (0x7f | ~0xffff)) != SIGTRAP);
	if (unlikely(current->task_works))
		task_work_run();
	spin_lock_irq(&current->sighand->siglock);
	ptrace_do_notify(SIGTRAP, exit_code, CLD_TRAPPED);
	spin_unlock_irq(&current->sighand->siglock);
}

void do_jobctl_trap(void)
{
	struct signal_struct *signal = current->signal;
	int signr = (int)(current->jobctl & JOBCTL_STOP_SIGMASK);

	if (current->ptrace & PT_SEIZED) {
		if (!signal->group_stop_count && !(signal->flags & SIGNAL_STOP_STOPPED))
			signr = SIGTRAP;
		WARN_ON_ONCE(!signr);
		ptrace_do_notify(signr, signr | (PTRACE_EVENT_STOP << 8), CLD_STOPPED);
	} else {
		WARN_ON_ONCE(!signr);
		ptrace_stop(signr, CLD_STOPPED, false, nullptr);
		current->exit_code = 0;
	}
}

int ptrace_signal(int signr, kernel_siginfo_t *info)
{
	current->jobctl |= JOBCTL_STOP_DEQUEUED;
	ptrace_stop(signr, CLD_TRAPPED, false, info);

	/* The tracer's choice: 0 cancels the signal. */
	signr = current->exit_code;
	if (signr == 0)
		return signr;
	current->exit_code = 0;

	if (signr != info->si_signo) {
		clear_siginfo(info);
		info->si_signo = signr;
		info->si_errno = 0;
		info->si_code = SI_USER;
		rcu_read_lock();
		info->si_pid = task_pid_vnr(current->parent);
		info->si_uid = from_kuid_munged(current_user_ns(), task_uid(current->parent));
		rcu_read_unlock();
	}
	if (sigismember(&current->blocked, signr)) {
		send_signal(signr, info, current, PIDTYPE_PID);
		signr = 0;
	}
	return signr;
}
