/*
 * Signals: generating and sending to threads, processes, process groups and everyone; the
 * stop and continue side effects; the choice of the thread to wake and the group kill; the
 * kernel's forced signals; POSIX-timer entries; the parent's SIGCHLD at exit, stop and continue.
 *
 * Locking: every queue change is made under the target's sighand->siglock with interrupts
 * off; tasklist_lock (read) is taken around group sends and before a parent's siglock.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bootsteps.h>
#include <quarn/errno.h>
#include <quarn/slab.h>
#include <quarn/printk.h>
#include <quarn/ratelimit.h>
#include <quarn/rcupdate.h>
#include <quarn/sched.h>
#include <quarn/sched/task.h>
#include <quarn/sched/signal.h>
#include <quarn/signal.h>
#include <quarn/pid.h>
#include <quarn/posix-timers.h>
#include <quarn/jiffies.h>
#include <quarn/moduleparam.h>
#include <quarn/freezer.h>
#include <quarn/wait_bit.h>
#include <quarn/cred.h>
#include <quarn/sched/user.h>
#include <quarn/capability.h>
#include <quarn/pending_proc.h>
#include <quarn/pid_namespace.h>
#include <quarn/uidgid.h>

/* May the caller signal t whatever their credentials (CAP_KILL in t's user namespace)? */
static bool capable_kill(struct task_struct *t)
{
	const struct cred *cred;
	struct user_namespace *ns = nullptr;

	rcu_read_lock();
	cred = __task_cred(t);
	if (cred)
		ns = cred->user_ns;
	rcu_read_unlock();
	return ns ? ns_capable(ns, CAP_KILL) : capable(CAP_KILL);
}

/* --- generating -------------------------------------------------------------------------- */

static unsigned long sig_handler(struct task_struct *t, int sig)
{
	return t->sighand->action[sig - 1].sa.sa_handler;
}

/* Would `t` ignore `sig` by its action (blocking and tracing aside)? */
static bool sig_task_ignored(struct task_struct *t, int sig, bool force)
{
	unsigned long handler = sig_handler(t, sig);

	if (t->tgid == 1 && sig_kernel_only(sig))
		return true;
	if (unlikely(t->signal->flags & SIGNAL_UNKILLABLE) && handler == SIG_DFL &&
	    !(force && sig_kernel_only(sig)))
		return true;
	if (unlikely((t->flags & PF_KTHREAD) && handler == SIG_KTHREAD_KERNEL && !force))
		return true;
	return sig_handler_ignored(handler, sig);
}

static bool sig_ignored(struct task_struct *t, int sig, bool force)
{
	if (sigismember(&t->blocked, sig) || sigismember(&t->real_blocked, sig))
		return false;
	if (t->ptrace && sig != SIGKILL)
		return false;
	return sig_task_ignored(t, sig, force);
}

/* Fatal by default for `t`: SIG_DFL and neither a stop nor an ignored signal. */
static bool sig_fatal(struct task_struct *t, int sig)
{
	return !siginmask(sig, SIG_KERNEL_IGNORE_MASK | SIG_KERNEL_STOP_MASK) &&
	       sig_handler(t, sig) == SIG_DFL;
}

bool task_set_jobctl_pending(struct task_struct *task, unsigned long mask)
{
	BUG_ON(mask & ~(JOBCTL_PENDING_MASK | JOBCTL_STOP_CONSUME | JOBCTL_STOP_SIGMASK | JOBCTL_TRAPPING));
	BUG_ON((mask & JOBCTL_TRAPPING) && !(mask & JOBCTL_PENDING_MASK));
	if (unlikely(fatal_signal_pending(task) || (task->flags & PF_EXITING)))
		return false;
	if (mask & JOBCTL_STOP_SIGMASK)
		task->jobctl &= ~JOBCTL_STOP_SIGMASK;
	task->jobctl |= mask;
	return true;
}

void task_clear_jobctl_trapping(struct task_struct *task)
{
	if (unlikely(task->jobctl & JOBCTL_TRAPPING)) {
		task->jobctl &= ~JOBCTL_TRAPPING;
		smp_mb();
		wake_up_bit(&task->jobctl, JOBCTL_TRAPPING_BIT);
	}
}

void task_clear_jobctl_pending(struct task_struct *task, unsigned long mask)
{
	BUG_ON(mask & ~JOBCTL_PENDING_MASK);
	if (mask & JOBCTL_STOP_PENDING)
		mask |= JOBCTL_STOP_CONSUME | JOBCTL_STOP_DEQUEUED;
	task->jobctl &= ~mask;
	if (!(task->jobctl & JOBCTL_PENDING_MASK))
		task_clear_jobctl_trapping(task);
}

void ptrace_trap_notify(struct task_struct *t)
{
	WARN_ON_ONCE(!(t->ptrace & PT_SEIZED));
	task_set_jobctl_pending(t, JOBCTL_TRAP_NOTIFY);
	signal_wake_up_state(t, (t->jobctl & JOBCTL_LISTENING) ? __TASK_TRACED : 0);
}

bool prepare_signal(int sig, struct task_struct *p, bool force)
{
	struct signal_struct *signal = p->signal;
	struct task_struct *t;
	sigset_t flush;

	if (signal->flags & (SIGNAL_GROUP_EXIT | SIGNAL_GROUP_COREDUMP)) {
		if (!(signal->flags & SIGNAL_GROUP_EXIT))
			return sig == SIGKILL;
		/* The group is exiting: only the ignore test is left. */
	} else if (sig_kernel_stop(sig)) {
		siginitset(&flush, sigmask(SIGCONT));
		flush_sigqueue_mask(&flush, &signal->shared_pending);
		t = p;
		do {
			flush_sigqueue_mask(&flush, &t->pending);
		} while ((t = next_thread(t)) != p);
	} else if (sig == SIGCONT) {
		unsigned int why;

		siginitset(&flush, SIG_KERNEL_STOP_MASK);
		flush_sigqueue_mask(&flush, &signal->shared_pending);
		t = p;
		do {
			flush_sigqueue_mask(&flush, &t->pending);
			task_clear_jobctl_pending(t, JOBCTL_STOP_PENDING);
			if (likely(!(t->ptrace & PT_SEIZED)))
				wake_up_state(t, __TASK_STOPPED);
			else
				ptrace_trap_notify(t);
		} while ((t = next_thread(t)) != p);

		why = 0;
		if (signal->flags & SIGNAL_STOP_STOPPED)
			why |= SIGNAL_CLD_CONTINUED;
		else if (signal->group_stop_count)
			why |= SIGNAL_CLD_STOPPED;
		if (why) {
			/* The continued task tells the parent on its way back (get_signal). */
			signal_set_stop_flags(signal, why | SIGNAL_STOP_CONTINUED);
			signal->group_stop_count = 0;
			signal->group_exit_code = 0;
		}
	}
	return !sig_ignored(p, sig, force);
}

/* Does thread `p` want `sig` now (so it is the one to wake)? */
static bool wants_signal(int sig, struct task_struct *p)
{
	if (sigismember(&p->blocked, sig))
		return false;
	if (p->flags & PF_EXITING)
		return false;
	if (sig == SIGKILL)
		return true;
	if (READ_ONCE(p->state) & (__TASK_STOPPED | __TASK_TRACED))
		return false;
	return task_curr(p) || !signal_pending(p);
}

void complete_signal(int sig, struct task_struct *p, enum pid_type type)
{
	struct signal_struct *signal = p->signal;
	struct task_struct *t;

	if (wants_signal(sig, p)) {
		t = p;
	} else if (type == PIDTYPE_PID || thread_group_empty(p)) {
		return;
	} else {
		t = signal->curr_target ? signal->curr_target : p;
		while (!wants_signal(sig, t)) {
			t = next_thread(t);
			if (t == signal->curr_target || (!signal->curr_target && t == p))
				return;
		}
		signal->curr_target = t;
	}

	if (sig_fatal(p, sig) && !(signal->flags & SIGNAL_GROUP_EXIT) &&
	    !sigismember(&t->real_blocked, sig) && (sig == SIGKILL || !p->ptrace) &&
	    !sig_kernel_coredump(sig)) {
		/* The whole group dies at once: every thread gets SIGKILL. */
		signal->flags = SIGNAL_GROUP_EXIT;
		signal->group_exit_code = sig;
		signal->group_stop_count = 0;
		t = p;
		do {
			task_clear_jobctl_pending(t, JOBCTL_PENDING_MASK);
			sigaddset(&t->pending.signal, SIGKILL);
			signal_wake_up_state(t, TASK_WAKEKILL);
		} while ((t = next_thread(t)) != p);
		return;
	}
	signal_wake_up_state(t, sig == SIGKILL ? TASK_WAKEKILL : 0);
}

static bool legacy_queue(struct sigpending *signals, int sig)
{
	return sig < SIGRTMIN && sigismember(&signals->signal, sig);
}

static inline bool is_si_special(const struct kernel_siginfo *info)
{
	return info <= SEND_SIG_PRIV;
}

static inline bool si_fromuser(const struct kernel_siginfo *info)
{
	return info == SEND_SIG_NOINFO || (!is_si_special(info) && info->si_code <= 0);
}

/* The sender's view of uids, as the target's user namespace sees them. */
static unsigned int uid_for_target(struct task_struct *t, kuid_t uid)
{
	const struct cred *tcred;
	unsigned int ret = uid.val;

	rcu_read_lock();
	tcred = __task_cred(t);
	if (tcred && tcred->user_ns)
		ret = from_kuid_munged(tcred->user_ns, uid);
	rcu_read_unlock();
	return ret;
}

/* Does the current task have a PID in t's namespace (it is not in an ancestor namespace)? */
static bool sender_visible_to(struct task_struct *t)
{
	struct pid_namespace *ns = task_active_pid_ns(t);

	return !ns || task_pid_nr_ns(current, ns) != 0;
}

int __send_signal(int sig, struct kernel_siginfo *info, struct task_struct *t, enum pid_type type,
		  bool force)
{
	struct sigpending *pending;
	struct sigqueue *q;
	int override_rlimit;

	lockdep_assert_held(&t->sighand->siglock);
	if (!prepare_signal(sig, t, force))
		return 0;

	pending = type != PIDTYPE_PID ? &t->signal->shared_pending : &t->pending;
	if (legacy_queue(pending, sig))
		return 0;

	if (sig == SIGKILL || (t->flags & PF_KTHREAD))
		goto out_set;

	override_rlimit = sig < SIGRTMIN && (is_si_special(info) || info->si_code >= 0);
	q = __sigqueue_alloc(sig, t, GFP_ATOMIC, override_rlimit);
	if (q) {
		list_add_tail(&q->list, &pending->list);
		if (info == SEND_SIG_NOINFO) {
			clear_siginfo(&q->info);
			q->info.si_signo = sig;
			q->info.si_code = SI_USER;
			q->info.si_pid = task_tgid_nr_ns(current, task_active_pid_ns(t));
			q->info.si_uid = current->cred ? uid_for_target(t, current_uid()) : 0;
		} else if (info == SEND_SIG_PRIV) {
			clear_siginfo(&q->info);
			q->info.si_signo = sig;
			q->info.si_code = SI_KERNEL;
		} else {
			copy_siginfo(&q->info, info);
		}
	} else if (sig >= SIGRTMIN && !is_si_special(info) && info->si_code != SI_USER) {
		/* A queued real-time signal with a user-supplied record must not lose it. */
		return -EAGAIN;
	}

out_set:
	if (waitqueue_active(&t->sighand->signalfd_wqh))
		__wake_up(&t->sighand->signalfd_wqh, TASK_NORMAL, 1, nullptr);
	sigaddset(&pending->signal, sig);

	if (type > PIDTYPE_TGID) {
		struct multiprocess_signals *delayed;

		hlist_for_each_entry(delayed, &t->signal->multiprocess, node) {
			sigset_t *signal = &delayed->signal;

			if (sig == SIGCONT)
				sigdelsetmask(signal, SIG_KERNEL_STOP_MASK);
			else if (sig_kernel_stop(sig))
				sigdelset(signal, SIGCONT);
			sigaddset(signal, sig);
		}
	}
	complete_signal(sig, t, type);
	return 0;
}

int send_signal(int sig, struct kernel_siginfo *info, struct task_struct *t, enum pid_type type)
{
	bool force = false;

	if (info == SEND_SIG_NOINFO) {
		/* A sender from an ancestor namespace may signal a namespace init. */
		force = !sender_visible_to(t);
	} else if (info == SEND_SIG_PRIV) {
		force = true;
	} else {
		switch (siginfo_layout(sig, info->si_code)) {
		case SIL_KILL:
		case SIL_CHLD:
		case SIL_RT:
			/* The record is rewritten in the target's terms. */
			if (current->cred && current_user_ns() != nullptr) {
				const struct cred *tcred;

				rcu_read_lock();
				tcred = __task_cred(t);
				if (tcred && tcred->user_ns != current_user_ns())
					info->si_uid = from_kuid_munged(tcred->user_ns,
									make_kuid(current_user_ns(), info->si_uid));
				rcu_read_unlock();
			}
			force = info->si_code == SI_KERNEL;
			if (!sender_visible_to(t)) {
				info->si_pid = 0;
				force = true;
			}
			break;
		default:
			break;
		}
	}
	return __send_signal(sig, info, t, type, force);
}

int __group_send_sig_info(int sig, struct kernel_siginfo *info, struct task_struct *p)
{
	return send_signal(sig, info, p, PIDTYPE_TGID);
}

int do_send_sig_info(int sig, struct kernel_siginfo *info, struct task_struct *p, enum pid_type type)
{
	unsigned long flags;
	int ret = -ESRCH;

	if (lock_task_sighand(p, &flags)) {
		ret = send_signal(sig, info, p, type);
		unlock_task_sighand(p, &flags);
	}
	return ret;
}

static bool kill_ok_by_cred(struct task_struct *t)
{
	unsigned int euid = current_euid_val(), uid = task_real_uid(current);
	unsigned int tsuid = task_saved_uid(t), tuid = task_real_uid(t);

	return euid == tsuid || euid == tuid || uid == tsuid || uid == tuid || capable_kill(t);
}

int check_kill_permission(int sig, struct kernel_siginfo *info, struct task_struct *t)
{
	if (!valid_signal((unsigned long)(long)sig))
		return -EINVAL;
	if (!si_fromuser(info))
		return 0;
	if (current->signal != t->signal && !kill_ok_by_cred(t)) {
		if (sig != SIGCONT || task_session_vnr(current) != task_session_vnr(t))
			return -EPERM;
	}
	return 0;
}

int group_send_sig_info(int sig, struct kernel_siginfo *info, struct task_struct *p, enum pid_type type)
{
	int ret;

	rcu_read_lock();
	ret = check_kill_permission(sig, info, p);
	rcu_read_unlock();
	if (!ret && sig)
		ret = do_send_sig_info(sig, info, p, type);
	return ret;
}

int zap_other_threads(struct task_struct *p)
{
	struct task_struct *t = p;
	int count = 0;

	p->signal->group_stop_count = 0;
	while ((t = next_thread(t)) != p) {
		task_clear_jobctl_pending(t, JOBCTL_PENDING_MASK);
		count++;
		if (t->exit_state)
			continue;
		sigaddset(&t->pending.signal, SIGKILL);
		signal_wake_up_state(t, TASK_WAKEKILL);
	}
	return count;
}

/* --- senders by process identifier --------------------------------------------------------- */

int kill_pid_info(int sig, struct kernel_siginfo *info, struct pid *pid)
{
	struct task_struct *p;
	int error;

	for (;;) {
		rcu_read_lock();
		p = pid_task(pid, PIDTYPE_PID);
		error = p ? group_send_sig_info(sig, info, p, PIDTYPE_TGID) : -ESRCH;
		rcu_read_unlock();
		/* -ESRCH from a task that lost its handler table (exec, exit): look again. */
		if (likely(!p || error != -ESRCH))
			return error;
	}
}

int kill_pid(struct pid *pid, int sig, int priv)
{
	return kill_pid_info(sig, priv ? SEND_SIG_PRIV : SEND_SIG_NOINFO, pid);
}

int __kill_pgrp_info(int sig, struct kernel_siginfo *info, struct pid *pgrp)
{
	struct task_struct *p = nullptr;
	int retval = -ESRCH, err;
	bool success = false;

	do_each_pid_task(pgrp, PIDTYPE_PGID, p) {
		err = group_send_sig_info(sig, info, p, PIDTYPE_PGID);
		success |= !err;
		retval = err;
	} while_each_pid_task(pgrp, PIDTYPE_PGID, p);
	return success ? 0 : retval;
}

int kill_pgrp(struct pid *pid, int sig, int priv)
{
	int ret;

	read_lock(&tasklist_lock);
	ret = __kill_pgrp_info(sig, priv ? SEND_SIG_PRIV : SEND_SIG_NOINFO, pid);
	read_unlock(&tasklist_lock);
	return ret;
}

int kill_something_info(int sig, struct kernel_siginfo *info, pid_t pid)
{
	int ret;

	if (pid > 0) {
		struct pid *p;

		rcu_read_lock();
		p = find_vpid(pid);
		ret = p ? kill_pid_info(sig, info, p) : -ESRCH;
		rcu_read_unlock();
		return ret;
	}
	/* -INT_MIN cannot be negated into a process group. */
	if (pid == INT_MIN)
		return -ESRCH;

	read_lock(&tasklist_lock);
	if (pid != -1) {
		ret = __kill_pgrp_info(sig, info, pid ? find_vpid(-pid) : task_pgrp(current));
	} else {
		struct task_struct *p;
		int retval = 0, count = 0;

		for_each_process(p) {
			if (task_pid_vnr(p) > 1 && p == p->group_leader && !same_thread_group(p, current)) {
				int err = group_send_sig_info(sig, info, p, PIDTYPE_MAX);
				++count;
				if (err != -EPERM)
					retval = err;
			}
		}
		ret = count ? retval : -ESRCH;
	}
	read_unlock(&tasklist_lock);
	return ret;
}

int do_send_specific(pid_t tgid, pid_t pid, int sig, struct kernel_siginfo *info)
{
	struct task_struct *p;
	int error = -ESRCH;

	rcu_read_lock();
	p = find_task_by_vpid(pid);
	if (p && (tgid <= 0 || task_tgid_vnr(p) == tgid)) {
		error = check_kill_permission(sig, info, p);
		if (!error && sig) {
			error = do_send_sig_info(sig, info, p, PIDTYPE_PID);
			if (unlikely(error == -ESRCH))
				error = 0; /* the thread is being released */
		}
	}
	rcu_read_unlock();
	return error;
}

int do_tkill(pid_t tgid, pid_t pid, int sig)
{
	struct kernel_siginfo info;

	clear_siginfo(&info);
	info.si_signo = sig;
	info.si_code = SI_TKILL;
	info.si_pid = task_tgid_vnr(current);
	info.si_uid = current->cred ? from_kuid_munged(current_user_ns(), current_uid()) : 0;
	return do_send_specific(tgid, pid, sig, &info);
}

/* A process may not forge kernel, kill() or tkill() records for another process. */
static bool forged_record(pid_t pid, const struct kernel_siginfo *info)
{
	return (info->si_code >= 0 || info->si_code == SI_TKILL) && pid != task_pid_vnr(current);
}

int do_rt_sigqueueinfo(pid_t pid, int sig, struct kernel_siginfo *info)
{
	struct pid *p;
	int ret;

	if (forged_record(pid, info))
		return -EPERM;
	rcu_read_lock();
	p = find_vpid(pid);
	ret = p ? kill_pid_info(sig, info, p) : -ESRCH;
	rcu_read_unlock();
	return ret;
}

int do_rt_tgsigqueueinfo(pid_t tgid, pid_t pid, int sig, struct kernel_siginfo *info)
{
	if (pid <= 0 || tgid <= 0)
		return -EINVAL;
	if (forged_record(pid, info))
		return -EPERM;
	return do_send_specific(tgid, pid, sig, info);
}

/* --- kernel senders --------------------------------------------------------------------- */

int send_sig_info(int sig, struct kernel_siginfo *info, struct task_struct *p)
{
	if (!valid_signal((unsigned long)(long)sig))
		return -EINVAL;
	return do_send_sig_info(sig, info, p, PIDTYPE_PID);
}

int send_sig(int sig, struct task_struct *p, int priv)
{
	return send_sig_info(sig, priv ? SEND_SIG_PRIV : SEND_SIG_NOINFO, p);
}

int send_sig_fault(int sig, int code, void *addr, struct task_struct *t)
{
	struct kernel_siginfo info;

	clear_siginfo(&info);
	info.si_signo = sig;
	info.si_code = code;
	info.si_addr = (unsigned long)addr;
	return send_sig_info(sig, &info, t);
}

int send_sig_mceerr(int code, void *addr, short lsb, struct task_struct *t)
{
	struct kernel_siginfo info;

	WARN_ON(code != BUS_MCEERR_AO && code != BUS_MCEERR_AR);
	clear_siginfo(&info);
	info.si_signo = SIGBUS;
	info.si_code = code;
	info.si_addr = (unsigned long)addr;
	info.si_addr_lsb = lsb;
	return send_sig_info(info.si_signo, &info, t);
}

int force_sig_info_to_task(struct kernel_siginfo *info, struct task_struct *t)
{
	unsigned long flags;
	int ret, blocked, ignored;
	struct k_sigaction *action;
	int sig = info->si_signo;

	spin_lock_irqsave(&t->sighand->siglock, flags);
	action = &t->sighand->action[sig - 1];
	ignored = action->sa.sa_handler == SIG_IGN;
	blocked = sigismember(&t->blocked, sig);
	if (blocked || ignored) {
		action->sa.sa_handler = SIG_DFL;
		if (blocked) {
			sigdelset(&t->blocked, sig);
			recalc_sigpending_and_wake(t);
		}
	}
	/* A forced fault kills even a namespace init. */
	if (action->sa.sa_handler == SIG_DFL && !t->ptrace)
		t->signal->flags &= ~SIGNAL_UNKILLABLE;
	ret = send_signal(sig, info, t, PIDTYPE_PID);
	spin_unlock_irqrestore(&t->sighand->siglock, flags);
	return ret;
}

int force_sig_info(struct kernel_siginfo *info)
{
	return force_sig_info_to_task(info, current);
}

void force_sig(int sig)
{
	struct kernel_siginfo info;

	clear_siginfo(&info);
	info.si_signo = sig;
	info.si_code = SI_KERNEL;
	force_sig_info(&info);
}

/* An uncorrected memory error in a user access (machine check): the task gets SIGBUS. */
void force_sig_bus(void)
{
	force_sig(SIGBUS);
}

void force_sigsegv(int sig)
{
	struct task_struct *p = current;

	if (sig == SIGSEGV) {
		unsigned long flags;

		spin_lock_irqsave(&p->sighand->siglock, flags);
		p->sighand->action[sig - 1].sa.sa_handler = SIG_DFL;
		spin_unlock_irqrestore(&p->sighand->siglock, flags);
	}
	force_sig(SIGSEGV);
}

int force_sig_fault_to_task(int sig, int code, void *addr, struct task_struct *t)
{
	struct kernel_siginfo info;

	clear_siginfo(&info);
	info.si_signo = sig;
	info.si_code = code;
	info.si_addr = (unsigned long)addr;
	return force_sig_info_to_task(&info, t);
}

int force_sig_fault(int sig, int code, void *addr)
{
	return force_sig_fault_to_task(sig, code, addr, current);
}

int force_sig_mceerr(int code, void *addr, short lsb)
{
	struct kernel_siginfo info;

	WARN_ON(code != BUS_MCEERR_AO && code != BUS_MCEERR_AR);
	clear_siginfo(&info);
	info.si_signo = SIGBUS;
	info.si_code = code;
	info.si_addr = (unsigned long)addr;
	info.si_addr_lsb = lsb;
	return force_sig_info(&info);
}

int force_sig_bnderr(void *addr, void *lower, void *upper)
{
	struct kernel_siginfo info;

	clear_siginfo(&info);
	info.si_signo = SIGSEGV;
	info.si_code = SEGV_BNDERR;
	info.si_addr = (unsigned long)addr;
	info.si_lower = (unsigned long)lower;
	info.si_upper = (unsigned long)upper;
	return force_sig_info(&info);
}

int force_sig_pkuerr(void *addr, u32 pkey)
{
	struct kernel_siginfo info;

	clear_siginfo(&info);
	info.si_signo = SIGSEGV;
	info.si_code = SEGV_PKUERR;
	info.si_addr = (unsigned long)addr;
	info.si_pkey = pkey;
	return force_sig_info(&info);
}

int force_sig_ptrace_errno_trap(int errno, void *addr)
{
	struct kernel_siginfo info;

	clear_siginfo(&info);
	info.si_signo = SIGTRAP;
	info.si_errno = errno;
	info.si_code = TRAP_HWBKPT;
	info.si_addr = (unsigned long)addr;
	return force_sig_info(&info);
}

/* --- POSIX-timer entries ----------------------------------------------------------------- */

struct sigqueue *sigqueue_alloc(void)
{
	struct sigqueue *q = __sigqueue_alloc(-1, current, GFP_KERNEL, 0);

	if (q)
		q->flags |= SIGQUEUE_PREALLOC;
	return q;
}

void sigqueue_free(struct sigqueue *q)
{
	struct sighand_struct *sighand = current->sighand;
	unsigned long flags;

	BUG_ON(!(q->flags & SIGQUEUE_PREALLOC));
	spin_lock_irqsave(&sighand->siglock, flags);
	q->flags &= ~SIGQUEUE_PREALLOC;
	/* Still queued: the dequeue path frees it as an ordinary entry. */
	if (!list_empty(&q->list))
		q = nullptr;
	spin_unlock_irqrestore(&sighand->siglock, flags);
	if (q)
		__sigqueue_free(q);
}

int send_sigqueue(struct sigqueue *q, struct task_struct *t, enum pid_type type)
{
	int sig = q->info.si_signo;
	struct sigpending *pending;
	unsigned long flags;
	int ret = -1;

	BUG_ON(!(q->flags & SIGQUEUE_PREALLOC));
	rcu_read_lock();
	if (!t || !lock_task_sighand(t, &flags))
		goto out;
	ret = 1; /* the signal is ignored */
	if (!prepare_signal(sig, t, false))
		goto out_unlock;
	ret = 0;
	if (unlikely(!list_empty(&q->list))) {
		/* Still waiting for delivery: count the expiry as an overrun. */
		BUG_ON(q->info.si_code != SI_TIMER);
		q->info.si_overrun++;
		goto out_unlock;
	}
	q->info.si_overrun = 0;
	if (waitqueue_active(&t->sighand->signalfd_wqh))
		__wake_up(&t->sighand->signalfd_wqh, TASK_NORMAL, 1, nullptr);
	pending = type != PIDTYPE_PID ? &t->signal->shared_pending : &t->pending;
	list_add_tail(&q->list, &pending->list);
	sigaddset(&pending->signal, sig);
	complete_signal(sig, t, type);
out_unlock:
	unlock_task_sighand(t, &flags);
out:
	rcu_read_unlock();
	return ret;
}

/* The CPU-time and interval timers' plain signals (no record of their own). */
int send_timer_signal(int sig, struct task_struct *target, enum pid_type type)
{
	return do_send_sig_info(sig, SEND_SIG_PRIV, target, type);
}

/* --- parents ------------------------------------------------------------------------------ */

/* A SIGCHLD record naming `tsk` in the terms of `parent`'s namespaces. */
static void fill_child_record(struct kernel_siginfo *info, int sig, struct task_struct *tsk,
			      struct task_struct *parent)
{
	const struct cred *cred;

	clear_siginfo(info);
	info->si_signo = sig;
	info->si_pid = task_pid_nr_ns(tsk, task_active_pid_ns(parent));
	rcu_read_lock();
	cred = __task_cred(tsk);
	info->si_uid = cred ? uid_for_target(parent, cred->uid) : 0;
	rcu_read_unlock();
}

bool do_notify_parent(struct task_struct *tsk, int sig)
{
	struct kernel_siginfo info;
	unsigned long flags;
	struct sighand_struct *psig;
	bool autoreap = false;
	u64 utime, stime;

	BUG_ON(sig == -1);
	WARN_ON_ONCE(!tsk->exit_state);

	fill_child_record(&info, sig, tsk, tsk->parent);
	utime = tsk->utime + tsk->signal->utime;
	stime = tsk->stime + tsk->signal->stime;
	info.si_utime = (long)nsec_to_clock_t(utime);
	info.si_stime = (long)nsec_to_clock_t(stime);
	info.si_status = tsk->exit_code & 0x7f;
	if (tsk->exit_code & 0x80)
		info.si_code = CLD_DUMPED;
	else if (tsk->exit_code & 0x7f)
		info.si_code = CLD_KILLED;
	else {
		info.si_code = CLD_EXITED;
		info.si_status = tsk->exit_code >> 8;
	}

	psig = tsk->parent->sighand;
	spin_lock_irqsave(&psig->siglock, flags);
	if (!tsk->ptrace && sig == SIGCHLD &&
	    (psig->action[SIGCHLD - 1].sa.sa_handler == SIG_IGN ||
	     (psig->action[SIGCHLD - 1].sa.sa_flags & SA_NOCLDWAIT))) {
		/* The parent does not wait for its children: reap at once. */
		autoreap = true;
		if (psig->action[SIGCHLD - 1].sa.sa_handler == SIG_IGN)
			sig = 0;
	}
	if (valid_signal((unsigned long)sig) && sig)
		(void)__send_signal(sig, &info, tsk->parent, PIDTYPE_TGID, false);
	__wake_up_parent(tsk, tsk->parent);
	spin_unlock_irqrestore(&psig->siglock, flags);
	return autoreap;
}

void do_notify_parent_cldstop(struct task_struct *tsk, bool for_ptracer, int why)
{
	struct kernel_siginfo info;
	struct task_struct *parent;
	struct sighand_struct *sighand;
	unsigned long flags;

	if (for_ptracer) {
		parent = tsk->parent;
	} else {
		tsk = tsk->group_leader;
		parent = tsk->real_parent;
	}
	fill_child_record(&info, SIGCHLD, tsk, parent);
	info.si_utime = (long)nsec_to_clock_t(tsk->utime);
	info.si_stime = (long)nsec_to_clock_t(tsk->stime);
	info.si_code = why;
	switch (why) {
	case CLD_CONTINUED:
		info.si_status = SIGCONT;
		break;
	case CLD_STOPPED:
		info.si_status = tsk->signal->group_exit_code & 0x7f;
		break;
	case CLD_TRAPPED:
		info.si_status = tsk->exit_code & 0x7f;
		break;
	default:
		BUG();
	}

	sighand = parent->sighand;
	spin_lock_irqsave(&sighand->siglock, flags);
	if (sighand->action[SIGCHLD - 1].sa.sa_handler != SIG_IGN &&
	    !(sighand->action[SIGCHLD - 1].sa.sa_flags & SA_NOCLDSTOP))
		(void)send_signal(SIGCHLD, &info, parent, PIDTYPE_TGID);
	__wake_up_parent(tsk, parent);
	spin_unlock_irqrestore(&sighand->siglock, flags);
}
