/*
 * Waiting for children: wait4, waitid and waitpid. A parent sleeps on its group's
 * wait_chldexit queue and looks at each child (and each tracee) for a zombie, a stop or a
 * continue it may report; reaping a zombie folds its usage into the parent's group.
 */
#include <quarn/kernel.h>
#include <quarn/errno.h>
#include <quarn/sched.h>
#include <quarn/sched/task.h>
#include <quarn/sched/signal.h>
#include <quarn/pid.h>
#include <quarn/cred.h>
#include <quarn/resource.h>
#include <quarn/syscalls.h>
#include <quarn/uaccess.h>
#include <quarn/signal.h>
#include <quarn/time.h>
#include <quarn/ptrace.h>
#include <asm/uaccess.h>
#include <uapi/quarn/wait.h>
#include <quarn/compat_resource.h>
#include <asm/syscall_x32.h>

struct waitid_info {
	pid_t pid;
	uid_t uid;
	int status;
	int cause;
};

struct wait_opts {
	enum pid_type wo_type;
	int wo_flags;
	struct pid *wo_pid;
	struct waitid_info *wo_info;
	int wo_stat;
	struct rusage *wo_rusage;
	wait_queue_entry_t child_wait;
	int notask_error;
};


static int eligible_pid(struct wait_opts *wo, struct task_struct *p)
{
	return wo->wo_type == PIDTYPE_MAX || task_pid_type(p, wo->wo_type) == wo->wo_pid;
}

static int eligible_child(struct wait_opts *wo, bool ptrace, struct task_struct *p)
{
	if (!eligible_pid(wo, p))
		return 0;
	/* __WALL: every child. Otherwise __WCLONE picks the children that do not signal SIGCHLD. */
	if (ptrace || (wo->wo_flags & __WALL))
		return 1;
	if ((p->exit_signal != SIGCHLD) ^ !!(wo->wo_flags & __WCLONE))
		return 0;
	return 1;
}

/* Hands an exit status to the waiter: the wait status and, for waitid, the record. */
static void report_exit_status(struct wait_opts *wo, int status, pid_t pid, uid_t uid)
{
	struct waitid_info *infop = wo->wo_info;

	wo->wo_stat = status;
	if (!infop)
		return;
	if ((status & 0x7f) == 0) {
		infop->cause = CLD_EXITED;
		infop->status = status >> 8;
	} else {
		infop->cause = (status & 0x80) ? CLD_DUMPED : CLD_KILLED;
		infop->status = status & 0x7f;
	}
	infop->pid = pid;
	infop->uid = uid;
}

/* Reports and (unless WNOWAIT) reaps a zombie. Called with tasklist_lock read-held; drops it. */
static int wait_task_zombie(struct wait_opts *wo, struct task_struct *p)
{
	pid_t pid = task_pid_vnr(p);
	uid_t uid = from_kuid_munged(current_user_ns(), task_uid(p));

	if (!(wo->wo_flags & WEXITED))
		return 0;
	if (unlikely(wo->wo_flags & WNOWAIT)) {
		get_task_struct(p);
		read_unlock(&tasklist_lock);
		if (wo->wo_rusage)
			getrusage(p, RUSAGE_BOTH, wo->wo_rusage);
		put_task_struct(p);
		goto out_info_status;
	}
	/*
	 * Claim the zombie: only one waiter moves it on. A tracer that is not the real parent
	 * only sees the exit (EXIT_TRACE) and hands the zombie back to the real parent.
	 */
	int state;
	state = (ptrace_reparented(p) && thread_group_leader(p)) ? EXIT_TRACE : EXIT_DEAD;
	{
		int expected = EXIT_ZOMBIE;
		if (!__atomic_compare_exchange_n(&p->exit_state, &expected, state, false, __ATOMIC_SEQ_CST,
						 __ATOMIC_SEQ_CST))
			return 0;
	}
	{
		int status;
		if (state == EXIT_DEAD && thread_group_leader(p)) {
			/* Fold the child's and its reaped children's usage into the parent's group. */
			struct signal_struct *psig = current->signal;
			struct signal_struct *sig = p->signal;
			struct task_cputime tc;
			thread_group_cputime(p, &tc);
			spin_lock_irq(&current->sighand->siglock);
			write_seqlock(&psig->stats_lock);
			psig->cutime += tc.utime + sig->utime + sig->cutime;
			psig->cstime += tc.stime + sig->stime + sig->cstime;
			psig->cgtime += p->gtime + sig->gtime + sig->cgtime;
			psig->cmin_flt += p->min_flt + sig->min_flt + sig->cmin_flt;
			psig->cmaj_flt += p->maj_flt + sig->maj_flt + sig->cmaj_flt;
			psig->cnvcsw += p->nvcsw + sig->nvcsw + sig->cnvcsw;
			psig->cnivcsw += p->nivcsw + sig->nivcsw + sig->cnivcsw;
			psig->cinblock += sig->inblock + sig->cinblock;
			psig->coublock += sig->oublock + sig->coublock;
			unsigned long maxrss = sig->maxrss > sig->cmaxrss ? sig->maxrss : sig->cmaxrss;
			if (psig->cmaxrss < maxrss)
				psig->cmaxrss = maxrss;
			write_sequnlock(&psig->stats_lock);
			spin_unlock_irq(&current->sighand->siglock);
		}
		read_unlock(&tasklist_lock);
		if (wo->wo_rusage)
			getrusage(p, RUSAGE_BOTH, wo->wo_rusage);
		status = (p->signal->flags & SIGNAL_GROUP_EXIT) ? p->signal->group_exit_code : p->exit_code;
		if (state == EXIT_TRACE) {
			write_lock_irq(&tasklist_lock);
			__ptrace_unlink(p);
			/* The real parent may be waiting too, or may not want it at all. */
			state = EXIT_ZOMBIE;
			if (do_notify_parent(p, p->exit_signal))
				state = EXIT_DEAD;
			p->exit_state = state;
			write_unlock_irq(&tasklist_lock);
		}
		if (state == EXIT_DEAD)
			release_task(p);
		report_exit_status(wo, status, pid, uid);
		return pid;
	}
out_info_status:
	report_exit_status(wo, (p->signal->flags & SIGNAL_GROUP_EXIT) ? p->signal->group_exit_code
								       : p->exit_code,
			   pid, uid);
	return pid;
}

/* The stop code a waiter may consume: the group-stop signal in the child's exit_code. */
static int *task_stopped_code(struct task_struct *p, bool ptrace)
{
	if (ptrace) {
		if (task_is_running(p) || !(READ_ONCE(p->state) & __TASK_TRACED))
			return nullptr;
		return &p->exit_code;
	}
	if (p->signal->flags & SIGNAL_STOP_STOPPED)
		return &p->signal->group_exit_code;
	return nullptr;
}

/* Called with tasklist_lock read-held; drops it when it reports. */
static int wait_task_stopped(struct wait_opts *wo, int ptrace, struct task_struct *p)
{
	int exit_code, *p_code;
	uid_t uid;
	pid_t pid;
	if (!ptrace && !(wo->wo_flags & WUNTRACED))
		return 0;
	if (!task_stopped_code(p, ptrace))
		return 0;
	exit_code = 0;
	spin_lock_irq(&p->sighand->siglock);
	p_code = task_stopped_code(p, ptrace);
	if (unlikely(!p_code))
		goto unlock_sig;
	exit_code = *p_code;
	if (!exit_code)
		goto unlock_sig;
	if (!(wo->wo_flags & WNOWAIT))
		*p_code = 0;
	uid = from_kuid_munged(current_user_ns(), task_uid(p));
unlock_sig:
	spin_unlock_irq(&p->sighand->siglock);
	if (!exit_code)
		return 0;
	get_task_struct(p);
	pid = task_pid_vnr(p);
	read_unlock(&tasklist_lock);
	if (wo->wo_rusage)
		getrusage(p, RUSAGE_BOTH, wo->wo_rusage);
	put_task_struct(p);
	wo->wo_stat = (exit_code << 8) | 0x7f;
	if (wo->wo_info) {
		wo->wo_info->cause = ptrace ? CLD_TRAPPED : CLD_STOPPED;
		wo->wo_info->status = exit_code;
		wo->wo_info->pid = pid;
		wo->wo_info->uid = uid;
	}
	return pid;
}

/* Called with tasklist_lock read-held; drops it when it reports. */
static int wait_task_continued(struct wait_opts *wo, struct task_struct *p)
{
	if (!(wo->wo_flags & WCONTINUED))
		return 0;
	if (!(p->signal->flags & SIGNAL_STOP_CONTINUED))
		return 0;
	spin_lock_irq(&p->sighand->siglock);
	if (!(p->signal->flags & SIGNAL_STOP_CONTINUED)) {
		spin_unlock_irq(&p->sighand->siglock);
		return 0;
	}
	if (!(wo->wo_flags & WNOWAIT))
		p->signal->flags &= ~SIGNAL_STOP_CONTINUED;
	uid_t uid = from_kuid_munged(current_user_ns(), task_uid(p));
	spin_unlock_irq(&p->sighand->siglock);
	pid_t pid = task_pid_vnr(p);
	get_task_struct(p);
	read_unlock(&tasklist_lock);
	if (wo->wo_rusage)
		getrusage(p, RUSAGE_BOTH, wo->wo_rusage);
	put_task_struct(p);
	if (!wo->wo_info) {
		wo->wo_stat = 0xffff;
	} else {
		wo->wo_info->cause = CLD_CONTINUED;
		wo->wo_info->pid = pid;
		wo->wo_info->uid = uid;
		wo->wo_info->status = SIGCONT;
	}
	return pid;
}

/* 0: nothing to report from p; otherwise the reported pid (tasklist_lock released) or an error. */
static int wait_consider_task(struct wait_opts *wo, int ptrace, struct task_struct *p)
{
	int exit_state = READ_ONCE(p->exit_state);
	if (unlikely(exit_state == EXIT_DEAD))
		return 0;
	int ret = eligible_child(wo, ptrace, p);
	if (!ret)
		return ret;
	if (exit_state == EXIT_TRACE) {
		/* Being handed back by its tracer: the real parent sees it once that is done. */
		if (!ptrace)
			wo->notask_error = 0;
		return 0;
	}
	/* A child traced by its own parent's group is reaped through the child list too. */
	if (likely(!ptrace) && unlikely(p->ptrace) && !ptrace_reparented(p))
		ptrace = 1;
	/* There is an eligible child: no -ECHILD from here on. */
	wo->notask_error = 0;
	if (exit_state == EXIT_ZOMBIE) {
		/* A zombie tracee is only visible to its tracer until the tracer lets go. */
		if (!delay_group_leader(p) && (ptrace || !p->ptrace))
			return wait_task_zombie(wo, p);
		/* A zombie leader with live threads: reported when the last thread goes. */
		return 0;
	}
	ret = wait_task_stopped(wo, ptrace, p);
	if (ret)
		return ret;
	return wait_task_continued(wo, p);
}

static int do_wait_thread(struct wait_opts *wo, struct task_struct *tsk)
{
	struct task_struct *p;
	list_for_each_entry(p, &tsk->children, sibling) {
		int ret = wait_consider_task(wo, 0, p);
		if (ret)
			return ret;
	}
	return 0;
}

static int ptrace_do_wait(struct wait_opts *wo, struct task_struct *tsk)
{
	struct task_struct *p;
	list_for_each_entry(p, &tsk->ptraced, ptrace_entry) {
		int ret = wait_consider_task(wo, 1, p);
		if (ret)
			return ret;
	}
	return 0;
}

static int child_wait_callback(struct wait_queue_entry *wait, unsigned mode, int sync, void *key)
{
	struct wait_opts *wo = container_of(wait, struct wait_opts, child_wait);
	struct task_struct *p = (struct task_struct *)key;
	if (!eligible_pid(wo, p))
		return 0;
	if ((wo->wo_flags & __WNOTHREAD) && wait->private_ != p->parent)
		return 0;
	return default_wake_function(wait, mode, sync, key);
}

static long do_wait(struct wait_opts *wo)
{
	struct task_struct *tsk;
	int retval;

	init_waitqueue_func_entry(&wo->child_wait, child_wait_callback);
	wo->child_wait.private_ = current;
	add_wait_queue(&current->signal->wait_chldexit, &wo->child_wait);
repeat:
	/* With no eligible child at all the answer is -ECHILD (none may even exist). */
	wo->notask_error = -ECHILD;
	if (wo->wo_type < PIDTYPE_MAX && (!wo->wo_pid || !pid_task(wo->wo_pid, wo->wo_type)))
		goto notask;
	set_current_state(TASK_INTERRUPTIBLE);
	read_lock(&tasklist_lock);
	tsk = current;
	do {
		retval = do_wait_thread(wo, tsk);
		if (retval)
			goto end;
		retval = ptrace_do_wait(wo, tsk);
		if (retval)
			goto end;
		if (wo->wo_flags & __WNOTHREAD)
			break;
		tsk = list_entry(tsk->thread_group.next, struct task_struct, thread_group);
	} while (tsk != current);
	read_unlock(&tasklist_lock);
notask:
	retval = wo->notask_error;
	if (!retval && !(wo->wo_flags & WNOHANG)) {
		retval = -ERESTARTSYS;
		if (!signal_pending(current)) {
			schedule();
			goto repeat;
		}
	}
end:
	__set_current_state(TASK_RUNNING);
	remove_wait_queue(&current->signal->wait_chldexit, &wo->child_wait);
	return retval;
}

static long kernel_waitid(int which, pid_t upid, struct waitid_info *infop, int options, struct rusage *ru)
{
	struct wait_opts wo = {};
	struct pid *pid = nullptr;
	enum pid_type type;

	if (options & ~(WNOHANG | WNOWAIT | WEXITED | WSTOPPED | WCONTINUED | __WNOTHREAD | __WCLONE | __WALL))
		return -EINVAL;
	if (!(options & (WEXITED | WSTOPPED | WCONTINUED)))
		return -EINVAL;
	switch (which) {
	case P_ALL:
		type = PIDTYPE_MAX;
		break;
	case P_PID:
		type = PIDTYPE_PID;
		if (upid <= 0)
			return -EINVAL;
		pid = find_get_pid(upid);
		break;
	case P_PGID:
		type = PIDTYPE_PGID;
		if (upid < 0)
			return -EINVAL;
		pid = upid ? find_get_pid(upid) : get_task_pid(current, PIDTYPE_PGID);
		break;
	default:
		return -EINVAL;
	}
	wo.wo_type = type;
	wo.wo_pid = pid;
	wo.wo_flags = options;
	wo.wo_info = infop;
	wo.wo_rusage = ru;
	long ret = do_wait(&wo);
	put_pid(pid);
	return ret;
}

/* wait4 with the usage left in **kr (a null *kr: none asked); the 32-bit call converts it. */
static long kernel_wait4_rusage(pid_t upid, user_ptr<int> stat_addr, int options, struct rusage **kr)
{
	struct wait_opts wo = {};
	struct pid *pid = nullptr;
	enum pid_type type;

	if (options & ~(WNOHANG | WUNTRACED | WCONTINUED | __WNOTHREAD | __WCLONE | __WALL))
		return -EINVAL;
	/* -INT_MIN has no positive value: it cannot name a process group. */
	if (upid == INT_MIN)
		return -ESRCH;
	if (upid == -1) {
		type = PIDTYPE_MAX;
	} else if (upid < 0) {
		type = PIDTYPE_PGID;
		pid = find_get_pid(-upid);
	} else if (upid == 0) {
		type = PIDTYPE_PGID;
		pid = get_task_pid(current, PIDTYPE_PGID);
	} else {
		type = PIDTYPE_PID;
		pid = find_get_pid(upid);
	}
	wo.wo_type = type;
	wo.wo_pid = pid;
	wo.wo_flags = options | WEXITED;
	wo.wo_info = nullptr;
	wo.wo_stat = 0;
	wo.wo_rusage = *kr;
	long ret = do_wait(&wo);
	put_pid(pid);
	if (ret > 0 && stat_addr && put_user(wo.wo_stat, stat_addr))
		ret = -EFAULT;
	return ret;
}

long kernel_wait4(pid_t upid, user_ptr<int> stat_addr, int options, user_ptr<struct rusage> ru)
{
	struct rusage r;
	struct rusage *kr = ru ? &r : nullptr;
	long ret = kernel_wait4_rusage(upid, stat_addr, options, &kr);
	if (ret > 0 && ru && copy_to_user(ru, &r, sizeof(r)))
		ret = -EFAULT;
	return ret;
}

static long do_sys_wait4(pid_t upid, user_ptr<int> stat_addr, int options, user_ptr<struct rusage> ru)
{
	return kernel_wait4(upid, stat_addr, options, ru);
}

/* waitpid: the 32-bit table's call, wait4 without usage. */
static long do_sys_waitpid(pid_t pid, user_ptr<int> stat_addr, int options)
{
	return kernel_wait4(pid, stat_addr, options, nullptr);
}

static long do_sys_waitid(int which, pid_t upid, user_ptr<siginfo_t> infop, int options,
			  user_ptr<struct rusage> ru)
{
	struct rusage r;
	struct waitid_info info = {};
	long err = kernel_waitid(which, upid, &info, options, ru ? &r : nullptr);
	int signo = 0;
	if (err > 0) {
		signo = SIGCHLD;
		err = 0;
		if (ru && copy_to_user(ru, &r, sizeof(r)))
			return -EFAULT;
	}
	if (!infop)
		return err;
	/* si_signo, si_errno, si_code, then the child's pid, uid and status. */
	user_ptr<int> w(infop.addr());
	if (put_user(signo, w) || put_user(0, w + 1) || put_user(info.cause, w + 2) || put_user(info.pid, w + 4) ||
	    put_user((int)info.uid, w + 5) || put_user(info.status, w + 6))
		return -EFAULT;
	return err;
}

/* The 32-bit calls: the usage record and the siginfo in their 32-bit layouts. */
static long compat_sys_wait4(pid_t upid, user_ptr<int> stat_addr, int options,
			     user_ptr<struct compat_rusage> ru)
{
	if (!ru)
		return kernel_wait4(upid, stat_addr, options, nullptr);
	struct rusage r;
	struct rusage *kr = &r;
	long ret = kernel_wait4_rusage(upid, stat_addr, options, &kr);
	if (ret > 0 && put_compat_rusage(&r, ru))
		ret = -EFAULT;
	return ret;
}

static long compat_sys_waitid(int which, pid_t upid, user_ptr<compat_siginfo_t> infop, int options,
			      user_ptr<struct compat_rusage> ru)
{
	struct rusage r;
	struct waitid_info info = {};
	long err = kernel_waitid(which, upid, &info, options, ru ? &r : nullptr);
	int signo = 0;
	if (err > 0) {
		signo = SIGCHLD;
		err = 0;
		if (ru && put_compat_rusage(&r, ru))
			return -EFAULT;
	}
	if (!infop)
		return err;
	/* si_signo, si_errno, si_code, then the child's pid, uid and status (no padding in 32 bits). */
	user_ptr<int> w(infop.addr());
	if (put_user(signo, w) || put_user(0, w + 1) || put_user(info.cause, w + 2) || put_user(info.pid, w + 3) ||
	    put_user((int)info.uid, w + 4) || put_user(info.status, w + 5))
		return -EFAULT;
	return err;
}

SYSCALL_ENTRY32(__ia32_compat_sys_wait4, compat_sys_wait4)
SYSCALL_ENTRY32(__ia32_compat_sys_waitid, compat_sys_waitid)
SYSCALL_ENTRY_X32(__x32_compat_sys_waitid, compat_sys_waitid)
SYSCALL_ENTRY64(__x64_sys_wait4, do_sys_wait4)
SYSCALL_ENTRY64(__x64_sys_waitid, do_sys_waitid)
SYSCALL_ENTRY32(__ia32_sys_waitpid, do_sys_waitpid)
