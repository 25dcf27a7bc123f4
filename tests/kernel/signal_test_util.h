/*
 * A private signal state for the test thread: its own handler table and signal record, an
 * empty mask, and the thread treated as a process (kernel threads get no siginfo records and
 * share the boot task's records). Everything is put back, with nothing pending, at scope end.
 */
#pragma once
#include <quarn/kernel.h>
#include <quarn/bug.h>
#include <quarn/sched.h>
#include <quarn/sched/signal.h>
#include <quarn/sched/task.h>
#include <quarn/signal.h>

class signal_fixture {
public:
	signal_fixture()
	{
		struct task_struct *me = current;

		old_sighand_ = me->sighand;
		old_signal_ = me->signal;
		old_blocked_ = me->blocked;
		old_kthread_ = me->flags & PF_KTHREAD;
		old_sas_sp_ = me->sas_ss_sp;
		old_sas_size_ = me->sas_ss_size;
		old_sas_flags_ = me->sas_ss_flags;
		BUG_ON(copy_sighand(0, me));
		BUG_ON(copy_signal(0, me));
		me->flags &= ~PF_KTHREAD;
		sigemptyset(&me->blocked);
		me->sas_ss_sp = 0;
		me->sas_ss_size = 0;
		me->sas_ss_flags = SS_DISABLE;
	}
	~signal_fixture()
	{
		struct task_struct *me = current;
		struct sighand_struct *sh = me->sighand;
		struct signal_struct *sig = me->signal;

		flush_signals(me);
		spin_lock_irq(&old_sighand_->siglock);
		me->sighand = old_sighand_;
		me->signal = old_signal_;
		me->blocked = old_blocked_;
		me->flags |= old_kthread_;
		me->sas_ss_sp = old_sas_sp_;
		me->sas_ss_size = old_sas_size_;
		me->sas_ss_flags = old_sas_flags_;
		me->restore_sigmask = 0;
		me->jobctl = 0;
		recalc_sigpending();
		spin_unlock_irq(&old_sighand_->siglock);
		__cleanup_sighand(sh);
		put_signal_struct(sig);
	}
	signal_fixture(const signal_fixture &) = delete;
	signal_fixture &operator=(const signal_fixture &) = delete;

private:
	struct sighand_struct *old_sighand_;
	struct signal_struct *old_signal_;
	sigset_t old_blocked_;
	unsigned int old_kthread_;
	unsigned long old_sas_sp_;
	size_t old_sas_size_;
	unsigned int old_sas_flags_;
};

/* Sends to the current thread under its lock; the sender's result. */
static inline int ktest_send(int sig, struct kernel_siginfo *info, enum pid_type type = PIDTYPE_PID)
{
	unsigned long flags;
	int ret;

	spin_lock_irqsave(&current->sighand->siglock, flags);
	ret = send_signal(sig, info, current, type);
	spin_unlock_irqrestore(&current->sighand->siglock, flags);
	return ret;
}

/* Takes the next signal not in `mask` (0 if none). */
static inline int ktest_dequeue(unsigned long mask, kernel_siginfo_t *info)
{
	sigset_t m;
	int sig;

	siginitset(&m, mask);
	spin_lock_irq(&current->sighand->siglock);
	sig = dequeue_signal(current, &m, info);
	spin_unlock_irq(&current->sighand->siglock);
	return sig;
}

/* A queued record with a user-supplied code and an integer value. */
static inline kernel_siginfo_t ktest_queue_info(int sig, int code, int value)
{
	kernel_siginfo_t info;

	clear_siginfo(&info);
	info.si_signo = sig;
	info.si_code = code;
	info.si_pid = 4242;
	info.si_int = value;
	return info;
}
