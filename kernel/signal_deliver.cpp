/*
 * Signals: dequeuing, the delivery loop run on the way to user mode (job control, default
 * actions, the handler to run), group stop and SIGCONT, the exit hook that hands shared
 * signals to other threads, and the bookkeeping after a handler frame was written.
 *
 * Everything here holds the current task's siglock with interrupts off except where it sleeps,
 * notifies the parent (tasklist_lock first), or exits.
 */
#include <quarn/kernel.h>
#include <quarn/errno.h>
#include <quarn/printk.h>
#include <quarn/freezer.h>
#include <quarn/task_work.h>
#include <quarn/sched.h>
#include <quarn/sched/task.h>
#include <quarn/sched/signal.h>
#include <quarn/signal.h>
#include <quarn/ptrace.h>
#include <quarn/posix-timers.h>
#include <asm/ptrace.h>
#include <asm/stacktrace.h>

/* --- dequeuing ------------------------------------------------------------------------------- */

int next_signal(struct sigpending *pending, sigset_t *mask)
{
	unsigned long x = pending->signal.sig[0] & ~mask->sig[0];

	if (!x)
		return 0;
	/* Synchronous (fault) signals first, so the frame shows the faulting instruction. */
	if (x & SYNCHRONOUS_MASK)
		x &= SYNCHRONOUS_MASK;
	return __builtin_ctzl(x) + 1;
}

static void collect_signal(int sig, struct sigpending *list, kernel_siginfo_t *info, bool *resched_timer)
{
	struct sigqueue *q, *first = nullptr;

	/* Is the signal queued once more after this entry? Then it stays pending. */
	list_for_each_entry(q, &list->list, list) {
		if (q->info.si_signo == sig) {
			if (first)
				goto still_pending;
			first = q;
		}
	}
	sigdelset(&list->signal, sig);
	if (first) {
still_pending:
		list_del_init(&first->list);
		copy_siginfo(info, &first->info);
		*resched_timer = (first->flags & SIGQUEUE_PREALLOC) && info->si_code == SI_TIMER &&
				 info->si_sys_private;
		__sigqueue_free(first);
	} else {
		/* Pending without a record (none could be allocated): rebuild a plain one. */
		clear_siginfo(info);
		info->si_signo = sig;
		info->si_code = SI_USER;
	}
}

static int __dequeue_signal(struct sigpending *pending, sigset_t *mask, kernel_siginfo_t *info,
			    bool *resched_timer)
{
	int sig = next_signal(pending, mask);

	if (sig)
		collect_signal(sig, pending, info, resched_timer);
	return sig;
}

int dequeue_signal(struct task_struct *tsk, sigset_t *mask, kernel_siginfo_t *info)
{
	bool resched_timer = false;
	int signr;

	signr = __dequeue_signal(&tsk->pending, mask, info, &resched_timer);
	if (!signr)
		signr = __dequeue_signal(&tsk->signal->shared_pending, mask, info, &resched_timer);
	recalc_sigpending();
	if (!signr)
		return 0;
	if (unlikely(sig_kernel_stop(signr)))
		current->jobctl |= JOBCTL_STOP_DEQUEUED;
	if (resched_timer) {
		spin_unlock(&tsk->sighand->siglock);
		posixtimer_rearm(info);
		spin_lock(&tsk->sighand->siglock);
		info->si_sys_private = 0;
	}
	return signr;
}

/* --- group stop --------------------------------------------------------------------------- */

bool task_participate_group_stop(struct task_struct *task)
{
	struct signal_struct *sig = task->signal;
	bool consume = task->jobctl & JOBCTL_STOP_CONSUME;

	WARN_ON_ONCE(!(task->jobctl & JOBCTL_STOP_PENDING));
	task_clear_jobctl_pending(task, JOBCTL_STOP_PENDING);
	if (!consume)
		return false;
	if (!WARN_ON_ONCE(sig->group_stop_count == 0))
		sig->group_stop_count--;
	if (!sig->group_stop_count && !(sig->flags & SIGNAL_STOP_STOPPED)) {
		signal_set_stop_flags(sig, SIGNAL_STOP_STOPPED);
		return true;
	}
	return false;
}

void task_join_group_stop(struct task_struct *task)
{
	unsigned long mask = current->jobctl & JOBCTL_STOP_SIGMASK;
	struct signal_struct *sig = current->signal;

	if (sig->group_stop_count) {
		sig->group_stop_count++;
		mask |= JOBCTL_STOP_CONSUME;
	} else if (!(sig->flags & SIGNAL_STOP_STOPPED)) {
		return;
	}
	task_set_jobctl_pending(task, mask | JOBCTL_STOP_PENDING);
}

/* Sets a special sleeping state (stopped or traced) that an ordinary wake-up does not undo. */
static void set_special_state(long state)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&current->pi_lock, flags);
	WRITE_ONCE(current->state, state);
	raw_spin_unlock_irqrestore(&current->pi_lock, flags);
}

bool do_signal_stop(int signr)
{
	struct signal_struct *sig = current->signal;

	if (!(current->jobctl & JOBCTL_STOP_PENDING)) {
		unsigned long gstop = JOBCTL_STOP_PENDING | JOBCTL_STOP_CONSUME;
		struct task_struct *t;

		WARN_ON_ONCE((unsigned long)signr & ~JOBCTL_STOP_SIGMASK);
		if (!likely(current->jobctl & JOBCTL_STOP_DEQUEUED) || unlikely(signal_group_exit(sig)))
			return false;
		if (!(sig->flags & SIGNAL_STOP_STOPPED))
			sig->group_exit_code = signr;
		sig->group_stop_count = 0;
		if (task_set_jobctl_pending(current, (unsigned long)signr | gstop))
			sig->group_stop_count++;
		t = current;
		while ((t = next_thread(t)) != current) {
			if (!(READ_ONCE(t->state) & __TASK_STOPPED) &&
			    task_set_jobctl_pending(t, (unsigned long)signr | gstop)) {
				sig->group_stop_count++;
				if (likely(!(t->ptrace & PT_SEIZED)))
					signal_wake_up(t, false);
				else
					ptrace_trap_notify(t);
			}
		}
	}

	if (likely(!current->ptrace)) {
		int notify = 0;

		if (task_participate_group_stop(current))
			notify = CLD_STOPPED;
		set_special_state(TASK_STOPPED);
		spin_unlock_irq(&current->sighand->siglock);
		if (notify) {
			read_lock(&tasklist_lock);
			do_notify_parent_cldstop(current, false, notify);
			read_unlock(&tasklist_lock);
		}
		schedule();
		try_to_freeze();
		return true;
	}
	/* A traced task takes the stop as a job-control trap for its tracer (the caller's loop). */
	task_set_jobctl_pending(current, JOBCTL_TRAP_STOP);
	return false;
}

/* --- the delivery loop ------------------------------------------------------------------------ */

/* The first kernel-raised synchronous signal of the private queue. */
static int dequeue_synchronous_signal(kernel_siginfo_t *info)
{
	struct task_struct *tsk = current;
	struct sigpending *pending = &tsk->pending;
	struct sigqueue *q, *sync = nullptr;

	if (!((pending->signal.sig[0] & ~tsk->blocked.sig[0]) & SYNCHRONOUS_MASK))
		return 0;
	list_for_each_entry(q, &pending->list, list) {
		if ((q->info.si_code > SI_USER) && (sigmask(q->info.si_signo) & SYNCHRONOUS_MASK)) {
			sync = q;
			goto next;
		}
	}
	return 0;
next:
	for (struct list_head *pos = sync->list.next; pos != &pending->list; pos = pos->next) {
		if (list_entry(pos, struct sigqueue, list)->info.si_signo == sync->info.si_signo)
			goto still_pending;
	}
	sigdelset(&pending->signal, sync->info.si_signo);
	recalc_sigpending();
still_pending:
	list_del_init(&sync->list);
	copy_siginfo(info, &sync->info);
	__sigqueue_free(sync);
	return info->si_signo;
}

bool get_signal(struct ksignal *ksig)
{
	struct sighand_struct *sighand = current->sighand;
	struct signal_struct *signal = current->signal;
	int signr;

	if (unlikely(current->task_works))
		task_work_run();
	try_to_freeze();

relock:
	spin_lock_irq(&sighand->siglock);
	if (unlikely(signal->flags & SIGNAL_CLD_MASK)) {
		int why = (signal->flags & SIGNAL_CLD_CONTINUED) ? CLD_CONTINUED : CLD_STOPPED;

		signal->flags &= ~SIGNAL_CLD_MASK;
		spin_unlock_irq(&sighand->siglock);
		read_lock(&tasklist_lock);
		do_notify_parent_cldstop(current, false, why);
		read_unlock(&tasklist_lock);
		goto relock;
	}

	if (signal_group_exit(signal)) {
		ksig->info.si_signo = signr = SIGKILL;
		sigdelset(&current->pending.signal, SIGKILL);
		recalc_sigpending();
		goto fatal;
	}

	for (;;) {
		struct k_sigaction *ka;

		if (unlikely(current->jobctl & JOBCTL_STOP_PENDING) && do_signal_stop(0))
			goto relock;
		if (unlikely(current->jobctl & JOBCTL_TRAP_MASK)) {
			if (current->ptrace) {
				do_jobctl_trap();
				spin_unlock_irq(&sighand->siglock);
				goto relock;
			}
			task_clear_jobctl_pending(current, JOBCTL_TRAP_MASK);
			continue;
		}

		signr = dequeue_synchronous_signal(&ksig->info);
		if (!signr)
			signr = dequeue_signal(current, &current->blocked, &ksig->info);
		if (!signr)
			break;

		/* A tracer sees each signal first and may cancel or replace it. */
		if (unlikely(current->ptrace) && signr != SIGKILL) {
			signr = ptrace_signal(signr, &ksig->info);
			if (!signr)
				continue;
		}

		ka = &sighand->action[signr - 1];
		if (ka->sa.sa_handler == SIG_IGN)
			continue;
		if (ka->sa.sa_handler != SIG_DFL) {
			ksig->ka = *ka;
			if (ka->sa.sa_flags & SA_RESETHAND)
				ka->sa.sa_handler = SIG_DFL;
			break;
		}

		/* The default action. */
		if (sig_kernel_ignore(signr))
			continue;
		if (unlikely(signal->flags & SIGNAL_UNKILLABLE) && !sig_kernel_only(signr))
			continue;
		if (sig_kernel_stop(signr)) {
			/* Terminal stops are discarded in an orphaned process group. */
			if (signr != SIGSTOP) {
				spin_unlock_irq(&sighand->siglock);
				if (is_current_pgrp_orphaned())
					goto relock;
				spin_lock_irq(&sighand->siglock);
			}
			if (likely(do_signal_stop(ksig->info.si_signo)))
				goto relock;
			continue;
		}
		goto fatal;
	}
	spin_unlock_irq(&sighand->siglock);
	ksig->sig = signr;
	return signr > 0;

fatal:
	spin_unlock_irq(&sighand->siglock);
	current->flags |= PF_SIGNALED;
	if (sig_kernel_coredump(signr)) {
		if (print_fatal_signals) {
			struct pt_regs *regs = task_pt_regs(current);

			pr_info("potentially unexpected fatal signal %d.\n", ksig->info.si_signo);
			pr_info("RIP: %04lx:%016lx RSP: %016lx EFLAGS: %08lx\n", regs->cs, regs->ip,
				regs->sp, regs->flags);
		}
		do_coredump(&ksig->info);
	}
	do_group_exit(ksig->info.si_signo);
}

void signal_setup_done(int failed, struct ksignal *ksig, int stepping)
{
	sigset_t blocked;

	if (failed) {
		force_sigsegv(ksig->sig);
		return;
	}
	current->restore_sigmask = 0;
	sigorsets(&blocked, &current->blocked, &ksig->ka.sa.sa_mask);
	if (!(ksig->ka.sa.sa_flags & SA_NODEFER))
		sigaddset(&blocked, ksig->sig);
	sigdelsetmask(&blocked, sigmask(SIGKILL) | sigmask(SIGSTOP));
	__set_current_blocked(&blocked);
}

/* --- exit ------------------------------------------------------------------------------------ */

void retarget_shared_pending(struct task_struct *tsk, sigset_t *which)
{
	sigset_t retarget;
	struct task_struct *t;

	sigandsets(&retarget, &tsk->signal->shared_pending.signal, which);
	if (sigisemptyset(&retarget))
		return;
	t = tsk;
	while ((t = next_thread(t)) != tsk) {
		if (t->flags & PF_EXITING)
			continue;
		if (!(retarget.sig[0] & ~t->blocked.sig[0]))
			continue;
		/* Leave in `retarget` only what t blocks. */
		sigandsets(&retarget, &retarget, &t->blocked);
		if (!signal_pending(t))
			signal_wake_up(t, false);
		if (sigisemptyset(&retarget))
			break;
	}
}

void exit_signals(struct task_struct *tsk)
{
	int group_stop = 0;
	sigset_t unblocked;

	if (thread_group_empty(tsk) || signal_group_exit(tsk->signal)) {
		tsk->flags |= PF_EXITING;
		return;
	}
	spin_lock_irq(&tsk->sighand->siglock);
	tsk->flags |= PF_EXITING;
	if (signal_pending(tsk)) {
		siginitsetinv(&unblocked, tsk->blocked.sig[0]);
		retarget_shared_pending(tsk, &unblocked);
		if (unlikely(tsk->jobctl & JOBCTL_STOP_PENDING) && task_participate_group_stop(tsk))
			group_stop = CLD_STOPPED;
	}
	spin_unlock_irq(&tsk->sighand->siglock);
	if (unlikely(group_stop)) {
		read_lock(&tasklist_lock);
		do_notify_parent_cldstop(tsk, false, group_stop);
		read_unlock(&tasklist_lock);
	}
}
