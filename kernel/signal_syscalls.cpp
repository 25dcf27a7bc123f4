/*
 * Signals: actions, the blocked mask, waiting, the pending set and the alternate stack, with
 * their system calls, and the system calls that send signals (kill, tkill, tgkill and the
 * sigqueueinfo pair) in their 64-bit, 32-bit and x32 forms.
 */
#include <quarn/kernel.h>
#include <quarn/errno.h>
#include <quarn/uaccess.h>
#include <quarn/syscalls.h>
#include <quarn/hrtimer.h>
#include <quarn/time.h>
#include <quarn/time32.h>
#include <quarn/freezer.h>
#include <quarn/sched.h>
#include <quarn/sched/signal.h>
#include <quarn/signal.h>
#include <asm/syscall.h>
#include <quarn/file.h>
#include <quarn/err.h>
#include <quarn/pid.h>
#include <quarn/pid_namespace.h>
#include <quarn/cred.h>
#include <asm/stacktrace.h>
#include <quarn/compat_signal.h>

/* --- actions ------------------------------------------------------------------------------- */

/* The kernel's ABI bits are never reported nor accepted; the caller's flavour is recorded. */
static void sigaction_compat_abi(struct k_sigaction *act, struct k_sigaction *oact)
{
	if (oact)
		oact->sa.sa_flags = (u32)oact->sa.sa_flags & ~(SA_X32_ABI | SA_IA32_ABI);
	if (!act)
		return;
	act->sa.sa_flags = (u32)act->sa.sa_flags & ~(SA_X32_ABI | SA_IA32_ABI);
	if (in_ia32_syscall())
		act->sa.sa_flags |= SA_IA32_ABI;
	if (in_x32_syscall())
		act->sa.sa_flags |= SA_X32_ABI;
}

int do_sigaction(int sig, struct k_sigaction *act, struct k_sigaction *oact)
{
	struct task_struct *p = current, *t;
	struct k_sigaction *k;
	sigset_t mask;

	if (!valid_signal((unsigned long)(long)sig) || sig < 1 || (act && sig_kernel_only(sig)))
		return -EINVAL;

	k = &p->sighand->action[sig - 1];
	spin_lock_irq(&p->sighand->siglock);
	if (oact)
		*oact = *k;
	sigaction_compat_abi(act, oact);
	if (act) {
		sigdelsetmask(&act->sa.sa_mask, sigmask(SIGKILL) | sigmask(SIGSTOP));
		*k = *act;
		/* An ignored signal pending now is discarded, blocked or not. */
		if (sig_handler_ignored(k->sa.sa_handler, sig)) {
			sigemptyset(&mask);
			sigaddset(&mask, sig);
			flush_sigqueue_mask(&mask, &p->signal->shared_pending);
			t = p;
			do {
				flush_sigqueue_mask(&mask, &t->pending);
			} while ((t = next_thread(t)) != p);
		}
	}
	spin_unlock_irq(&p->sighand->siglock);
	return 0;
}

void kernel_sigaction(int sig, unsigned long handler)
{
	spin_lock_irq(&current->sighand->siglock);
	current->sighand->action[sig - 1].sa.sa_handler = handler;
	if (handler == SIG_IGN) {
		sigset_t mask;

		sigemptyset(&mask);
		sigaddset(&mask, sig);
		flush_sigqueue_mask(&mask, &current->signal->shared_pending);
		flush_sigqueue_mask(&mask, &current->pending);
		recalc_sigpending();
	}
	spin_unlock_irq(&current->sighand->siglock);
}

static long do_rt_sigaction(int sig, user_ptr<const struct sigaction> act, user_ptr<struct sigaction> oact,
			    size_t sigsetsize)
{
	struct k_sigaction new_sa, old_sa;
	int ret;

	if (sigsetsize != sizeof(sigset_t))
		return -EINVAL;
	if (act && copy_from_user(&new_sa.sa, act, sizeof(new_sa.sa)))
		return -EFAULT;
	ret = do_sigaction(sig, act ? &new_sa : nullptr, oact ? &old_sa : nullptr);
	if (ret)
		return ret;
	if (oact && copy_to_user(oact, &old_sa.sa, sizeof(old_sa.sa)))
		return -EFAULT;
	return 0;
}
SYSCALL_ENTRY64(__x64_sys_rt_sigaction, do_rt_sigaction)

static long do_compat_rt_sigaction(int sig, user_ptr<const struct compat_sigaction> act,
				   user_ptr<struct compat_sigaction> oact, u32 sigsetsize)
{
	struct k_sigaction new_ka, old_ka;
	struct compat_sigaction c;
	int ret;

	if (sigsetsize != sizeof(sigset_t))
		return -EINVAL;
	if (act) {
		if (copy_from_user(&c, act, sizeof(c)))
			return -EFAULT;
		new_ka.sa.sa_handler = c.sa_handler;
		new_ka.sa.sa_flags = c.sa_flags;
		new_ka.sa.sa_restorer = c.sa_restorer;
		new_ka.sa.sa_mask.sig[0] = c.sa_mask.sig[0] | ((unsigned long)c.sa_mask.sig[1] << 32);
	}
	ret = do_sigaction(sig, act ? &new_ka : nullptr, oact ? &old_ka : nullptr);
	if (!ret && oact) {
		c.sa_handler = (compat_uptr_t)old_ka.sa.sa_handler;
		c.sa_flags = (u32)old_ka.sa.sa_flags;
		c.sa_restorer = (compat_uptr_t)old_ka.sa.sa_restorer;
		c.sa_mask.sig[0] = (u32)old_ka.sa.sa_mask.sig[0];
		c.sa_mask.sig[1] = (u32)(old_ka.sa.sa_mask.sig[0] >> 32);
		if (copy_to_user(oact, &c, sizeof(c)))
			return -EFAULT;
	}
	return ret;
}
SYSCALL_ENTRY32(__ia32_compat_sys_rt_sigaction, do_compat_rt_sigaction)
SYSCALL_ENTRY64(__x32_compat_sys_rt_sigaction, do_compat_rt_sigaction)

/* --- the blocked mask ---------------------------------------------------------------------- */

static void __set_task_blocked(struct task_struct *tsk, const sigset_t *newset)
{
	if (signal_pending(tsk) && !thread_group_empty(tsk)) {
		sigset_t newblocked;

		/* Hand the newly blocked shared signals to threads that can take them. */
		sigandnsets(&newblocked, newset, &current->blocked);
		retarget_shared_pending(tsk, &newblocked);
	}
	tsk->blocked = *newset;
	recalc_sigpending();
}

void __set_current_blocked(const sigset_t *newset)
{
	struct task_struct *tsk = current;

	if (sigequalsets(&tsk->blocked, newset))
		return;
	spin_lock_irq(&tsk->sighand->siglock);
	__set_task_blocked(tsk, newset);
	spin_unlock_irq(&tsk->sighand->siglock);
}

void set_current_blocked(sigset_t *newset)
{
	sigdelsetmask(newset, sigmask(SIGKILL) | sigmask(SIGSTOP));
	__set_current_blocked(newset);
}

int sigprocmask(int how, sigset_t *set, sigset_t *oldset)
{
	struct task_struct *tsk = current;
	sigset_t newset;

	if (oldset)
		*oldset = tsk->blocked;
	switch (how) {
	case SIG_BLOCK:
		sigorsets(&newset, &tsk->blocked, set);
		break;
	case SIG_UNBLOCK:
		sigandnsets(&newset, &tsk->blocked, set);
		break;
	case SIG_SETMASK:
		newset = *set;
		break;
	default:
		return -EINVAL;
	}
	__set_current_blocked(&newset);
	return 0;
}

void restore_saved_sigmask(void)
{
	if (current->restore_sigmask) {
		current->restore_sigmask = 0;
		__set_current_blocked(&current->saved_sigmask);
	}
}

int set_user_sigmask(user_ptr<const sigset_t> umask, size_t sigsetsize)
{
	sigset_t kmask;

	if (!umask)
		return 0;
	if (sigsetsize != sizeof(sigset_t))
		return -EINVAL;
	if (copy_from_user(&kmask, umask, sizeof(kmask)))
		return -EFAULT;
	current->restore_sigmask = 1;
	current->saved_sigmask = current->blocked;
	set_current_blocked(&kmask);
	return 0;
}

static long do_rt_sigprocmask(int how, user_ptr<const sigset_t> nset, user_ptr<sigset_t> oset,
			      size_t sigsetsize)
{
	sigset_t old_set, new_set;
	int error;

	if (sigsetsize != sizeof(sigset_t))
		return -EINVAL;
	old_set = current->blocked;
	if (nset) {
		if (copy_from_user(&new_set, nset, sizeof(new_set)))
			return -EFAULT;
		sigdelsetmask(&new_set, sigmask(SIGKILL) | sigmask(SIGSTOP));
		error = sigprocmask(how, &new_set, nullptr);
		if (error)
			return error;
	}
	if (oset && copy_to_user(oset, &old_set, sizeof(old_set)))
		return -EFAULT;
	return 0;
}
SYSCALL_ENTRY64(__x64_sys_rt_sigprocmask, do_rt_sigprocmask)

static long do_compat_rt_sigprocmask(int how, user_ptr<const compat_sigset_t> nset,
				     user_ptr<compat_sigset_t> oset, u32 sigsetsize)
{
	sigset_t old_set = current->blocked, new_set;
	int error;

	if (sigsetsize != sizeof(sigset_t))
		return -EINVAL;
	if (nset) {
		if (get_compat_sigset(&new_set, nset))
			return -EFAULT;
		sigdelsetmask(&new_set, sigmask(SIGKILL) | sigmask(SIGSTOP));
		error = sigprocmask(how, &new_set, nullptr);
		if (error)
			return error;
	}
	return oset ? put_compat_sigset(oset, &old_set, sizeof(compat_sigset_t)) : 0;
}
SYSCALL_ENTRY32(__ia32_compat_sys_rt_sigprocmask, do_compat_rt_sigprocmask)

/* --- the pending set ----------------------------------------------------------------------- */

void do_sigpending(sigset_t *set)
{
	spin_lock_irq(&current->sighand->siglock);
	sigorsets(set, &current->pending.signal, &current->signal->shared_pending.signal);
	spin_unlock_irq(&current->sighand->siglock);
	/* Only blocked pending signals are reported. */
	sigandsets(set, &current->blocked, set);
}

static long do_rt_sigpending(user_ptr<sigset_t> uset, size_t sigsetsize)
{
	sigset_t set;

	if (sigsetsize > sizeof(set))
		return -EINVAL;
	do_sigpending(&set);
	return copy_to_user(uset, &set, sigsetsize) ? -EFAULT : 0;
}
SYSCALL_ENTRY64(__x64_sys_rt_sigpending, do_rt_sigpending)

static long do_compat_rt_sigpending(user_ptr<compat_sigset_t> uset, u32 sigsetsize)
{
	sigset_t set;

	if (sigsetsize > sizeof(set))
		return -EINVAL;
	do_sigpending(&set);
	return put_compat_sigset(uset, &set, sigsetsize);
}
SYSCALL_ENTRY32(__ia32_compat_sys_rt_sigpending, do_compat_rt_sigpending)
SYSCALL_ENTRY64(__x32_compat_sys_rt_sigpending, do_compat_rt_sigpending)

/* --- waiting ------------------------------------------------------------------------------- */

int sigsuspend(sigset_t *set)
{
	current->saved_sigmask = current->blocked;
	set_current_blocked(set);
	while (!signal_pending(current)) {
		__set_current_state(TASK_INTERRUPTIBLE);
		schedule();
	}
	current->restore_sigmask = 1;
	return -ERESTARTNOHAND;
}

static long do_rt_sigsuspend(user_ptr<const sigset_t> unewset, size_t sigsetsize)
{
	sigset_t newset;

	if (sigsetsize != sizeof(sigset_t))
		return -EINVAL;
	if (copy_from_user(&newset, unewset, sizeof(newset)))
		return -EFAULT;
	return sigsuspend(&newset);
}
SYSCALL_ENTRY64(__x64_sys_rt_sigsuspend, do_rt_sigsuspend)

static long do_compat_rt_sigsuspend(user_ptr<const compat_sigset_t> unewset, u32 sigsetsize)
{
	sigset_t newset;

	if (sigsetsize != sizeof(sigset_t))
		return -EINVAL;
	if (get_compat_sigset(&newset, unewset))
		return -EFAULT;
	return sigsuspend(&newset);
}
SYSCALL_ENTRY32(__ia32_compat_sys_rt_sigsuspend, do_compat_rt_sigsuspend)

static long do_pause(void)
{
	while (!signal_pending(current)) {
		__set_current_state(TASK_INTERRUPTIBLE);
		schedule();
	}
	return -ERESTARTNOHAND;
}
TIME_SYSCALL(__x64_sys_pause, do_pause())
TIME_SYSCALL(__ia32_sys_pause, do_pause())

/* Waits for a signal of `which`; the signal, or -EAGAIN on time-out, -EINTR when woken. */
static int do_sigtimedwait(const sigset_t *which, kernel_siginfo_t *info, const struct timespec64 *ts)
{
	ktime_t *to = nullptr, timeout = KTIME_MAX;
	struct task_struct *tsk = current;
	sigset_t mask = *which;
	int sig, ret = 0;

	if (ts) {
		if (!timespec64_valid(ts))
			return -EINVAL;
		timeout = timespec64_to_ktime(*ts);
		to = &timeout;
	}

	/* Invert the set of allowed signals to get those we want to block. */
	sigdelsetmask(&mask, sigmask(SIGKILL) | sigmask(SIGSTOP));
	signotset(&mask);

	spin_lock_irq(&tsk->sighand->siglock);
	sig = dequeue_signal(tsk, &mask, info);
	if (!sig && timeout) {
		/* Unblock what we wait for while asleep; the old mask comes back afterwards. */
		tsk->real_blocked = tsk->blocked;
		sigandsets(&tsk->blocked, &tsk->blocked, &mask);
		recalc_sigpending();
		spin_unlock_irq(&tsk->sighand->siglock);

		__set_current_state(TASK_INTERRUPTIBLE);
		ret = schedule_hrtimeout_range(to, 0, HRTIMER_MODE_REL);
		spin_lock_irq(&tsk->sighand->siglock);
		__set_task_blocked(tsk, &tsk->real_blocked);
		sigemptyset(&tsk->real_blocked);
		sig = dequeue_signal(tsk, &mask, info);
	}
	spin_unlock_irq(&tsk->sighand->siglock);
	if (sig)
		return sig;
	return ret ? -EINTR : -EAGAIN;
}

static long do_rt_sigtimedwait(user_ptr<const sigset_t> uthese, user_ptr<siginfo_t> uinfo,
			       user_ptr<const struct __kernel_timespec> uts, size_t sigsetsize)
{
	sigset_t these;
	struct timespec64 ts;
	kernel_siginfo_t info;
	int ret;

	if (sigsetsize != sizeof(sigset_t))
		return -EINVAL;
	if (copy_from_user(&these, uthese, sizeof(these)))
		return -EFAULT;
	if (uts && get_timespec64(&ts, uts))
		return -EFAULT;
	ret = do_sigtimedwait(&these, &info, uts ? &ts : nullptr);
	if (ret > 0 && uinfo && copy_siginfo_to_user(uinfo, &info))
		ret = -EFAULT;
	return ret;
}
SYSCALL_ENTRY64(__x64_sys_rt_sigtimedwait, do_rt_sigtimedwait)

static long do_compat_rt_sigtimedwait_time64(user_ptr<const compat_sigset_t> uthese,
					     user_ptr<compat_siginfo_t> uinfo,
					     user_ptr<const struct __kernel_timespec> uts, u32 sigsetsize)
{
	sigset_t these;
	struct timespec64 ts;
	kernel_siginfo_t info;
	int ret;

	if (sigsetsize != sizeof(sigset_t))
		return -EINVAL;
	if (get_compat_sigset(&these, uthese))
		return -EFAULT;
	if (uts && get_timespec64(&ts, uts))
		return -EFAULT;
	ret = do_sigtimedwait(&these, &info, uts ? &ts : nullptr);
	if (ret > 0 && uinfo && copy_siginfo_to_user32(uinfo, &info))
		ret = -EFAULT;
	return ret;
}
SYSCALL_ENTRY32(__ia32_compat_sys_rt_sigtimedwait_time64, do_compat_rt_sigtimedwait_time64)
SYSCALL_ENTRY64(__x32_compat_sys_rt_sigtimedwait_time64, do_compat_rt_sigtimedwait_time64)

static long do_compat_rt_sigtimedwait_time32(user_ptr<const compat_sigset_t> uthese,
					     user_ptr<compat_siginfo_t> uinfo,
					     user_ptr<const struct old_timespec32> uts, u32 sigsetsize)
{
	sigset_t these;
	struct timespec64 ts;
	kernel_siginfo_t info;
	int ret;

	if (sigsetsize != sizeof(sigset_t))
		return -EINVAL;
	if (get_compat_sigset(&these, uthese))
		return -EFAULT;
	if (uts && get_old_timespec32(&ts, uts))
		return -EFAULT;
	ret = do_sigtimedwait(&these, &info, uts ? &ts : nullptr);
	if (ret > 0 && uinfo && copy_siginfo_to_user32(uinfo, &info))
		ret = -EFAULT;
	return ret;
}
SYSCALL_ENTRY32(__ia32_compat_sys_rt_sigtimedwait_time32, do_compat_rt_sigtimedwait_time32)

long do_no_restart_syscall(struct restart_block *param)
{
	return -EINTR;
}

static long do_restart_syscall(void)
{
	struct restart_block *restart = &current->restart_block;

	return restart->fn(restart);
}
TIME_SYSCALL(__x64_sys_restart_syscall, do_restart_syscall())
TIME_SYSCALL(__ia32_sys_restart_syscall, do_restart_syscall())

/* --- the alternate stack ------------------------------------------------------------------- */

int on_sig_stack(unsigned long sp)
{
	/* An auto-disarming stack never counts: the handler may switch stacks again. */
	if (current->sas_ss_flags & SS_AUTODISARM)
		return 0;
	return sp > current->sas_ss_sp && sp - current->sas_ss_sp <= current->sas_ss_size;
}

int sas_ss_flags(unsigned long sp)
{
	if (!current->sas_ss_size)
		return SS_DISABLE;
	return on_sig_stack(sp) ? SS_ONSTACK : 0;
}

static int do_sigaltstack(const stack_t *ss, stack_t *oss, unsigned long sp)
{
	struct task_struct *t = current;

	if (oss) {
		memset(oss, 0, sizeof(*oss));
		oss->ss_sp = t->sas_ss_sp;
		oss->ss_size = t->sas_ss_size;
		oss->ss_flags = sas_ss_flags(sp) | (int)(t->sas_ss_flags & SS_FLAG_BITS);
	}
	if (ss) {
		unsigned long ss_sp = ss->ss_sp;
		size_t ss_size = ss->ss_size;
		unsigned int ss_flags = (unsigned int)ss->ss_flags;
		unsigned int ss_mode;

		if (unlikely(on_sig_stack(sp)))
			return -EPERM;
		ss_mode = ss_flags & ~SS_FLAG_BITS;
		if (unlikely(ss_mode != SS_DISABLE && ss_mode != SS_ONSTACK && ss_mode != 0))
			return -EINVAL;
		if (ss_mode == SS_DISABLE) {
			ss_size = 0;
			ss_sp = 0;
		} else if (unlikely(ss_size < MINSIGSTKSZ)) {
			return -ENOMEM;
		}
		t->sas_ss_sp = ss_sp;
		t->sas_ss_size = ss_size;
		t->sas_ss_flags = ss_flags;
	}
	return 0;
}

static unsigned long current_user_sp(void)
{
	return task_pt_regs(current)->sp;
}

static long do_sys_sigaltstack(user_ptr<const stack_t> uss, user_ptr<stack_t> uoss)
{
	stack_t new_ss, old_ss;
	int err;

	if (uss && copy_from_user(&new_ss, uss, sizeof(new_ss)))
		return -EFAULT;
	err = do_sigaltstack(uss ? &new_ss : nullptr, uoss ? &old_ss : nullptr, current_user_sp());
	if (!err && uoss && copy_to_user(uoss, &old_ss, sizeof(old_ss)))
		err = -EFAULT;
	return err;
}
SYSCALL_ENTRY64(__x64_sys_sigaltstack, do_sys_sigaltstack)

static long do_compat_sigaltstack(user_ptr<const compat_stack_t> uss_ptr, user_ptr<compat_stack_t> uoss_ptr)
{
	stack_t uss, uoss;
	int ret;

	if (uss_ptr) {
		compat_stack_t uss32;

		if (copy_from_user(&uss32, uss_ptr, sizeof(uss32)))
			return -EFAULT;
		uss.ss_sp = uss32.ss_sp;
		uss.ss_flags = uss32.ss_flags;
		uss.ss_size = uss32.ss_size;
	}
	ret = do_sigaltstack(uss_ptr ? &uss : nullptr, &uoss, current_user_sp());
	if (ret >= 0 && uoss_ptr) {
		compat_stack_t old;

		memset(&old, 0, sizeof(old));
		old.ss_sp = (compat_uptr_t)uoss.ss_sp;
		old.ss_flags = uoss.ss_flags;
		old.ss_size = (u32)uoss.ss_size;
		if (copy_to_user(uoss_ptr, &old, sizeof(old)))
			ret = -EFAULT;
	}
	return ret;
}
SYSCALL_ENTRY32(__ia32_compat_sys_sigaltstack, do_compat_sigaltstack)
SYSCALL_ENTRY64(__x32_compat_sys_sigaltstack, do_compat_sigaltstack)

int restore_altstack(user_ptr<const stack_t> uss)
{
	stack_t new_ss;

	if (copy_from_user(&new_ss, uss, sizeof(new_ss)))
		return -EFAULT;
	(void)do_sigaltstack(&new_ss, nullptr, current_user_sp());
	/* Other errors are ignored: sigreturn restores what it can. */
	return 0;
}

int __save_altstack(user_ptr<stack_t> uss, unsigned long sp)
{
	struct task_struct *t = current;
	stack_t st;

	memset(&st, 0, sizeof(st));
	st.ss_sp = t->sas_ss_sp;
	st.ss_flags = (int)t->sas_ss_flags;
	st.ss_size = t->sas_ss_size;
	if (copy_to_user(uss, &st, sizeof(st)))
		return -EFAULT;
	if (t->sas_ss_flags & SS_AUTODISARM) {
		t->sas_ss_sp = 0;
		t->sas_ss_size = 0;
		t->sas_ss_flags = SS_DISABLE;
	}
	return 0;
}

int compat_restore_altstack(user_ptr<const compat_stack_t> uss)
{
	compat_stack_t ss32;
	stack_t new_ss;

	if (copy_from_user(&ss32, uss, sizeof(ss32)))
		return -EFAULT;
	memset(&new_ss, 0, sizeof(new_ss));
	new_ss.ss_sp = ss32.ss_sp;
	new_ss.ss_flags = ss32.ss_flags;
	new_ss.ss_size = ss32.ss_size;
	(void)do_sigaltstack(&new_ss, nullptr, current_user_sp());
	return 0;
}

int __compat_save_altstack(user_ptr<compat_stack_t> uss, unsigned long sp)
{
	struct task_struct *t = current;
	compat_stack_t st;

	memset(&st, 0, sizeof(st));
	st.ss_sp = (compat_uptr_t)t->sas_ss_sp;
	st.ss_flags = (int)t->sas_ss_flags;
	st.ss_size = (u32)t->sas_ss_size;
	if (copy_to_user(uss, &st, sizeof(st)))
		return -EFAULT;
	if (t->sas_ss_flags & SS_AUTODISARM) {
		t->sas_ss_sp = 0;
		t->sas_ss_size = 0;
		t->sas_ss_flags = SS_DISABLE;
	}
	return 0;
}

/* --- sending ------------------------------------------------------------------------------- */

static void prepare_kill_siginfo(int sig, kernel_siginfo_t *info)
{
	clear_siginfo(info);
	info->si_signo = sig;
	info->si_code = SI_USER;
	info->si_pid = task_tgid_vnr(current);
	info->si_uid = from_kuid_munged(current_user_ns(), current_uid());
}

static long do_kill(pid_t pid, int sig)
{
	kernel_siginfo_t info;

	prepare_kill_siginfo(sig, &info);
	return kill_something_info(sig, &info, pid);
}
SYSCALL_ENTRY64(__x64_sys_kill, do_kill)
SYSCALL_ENTRY32(__ia32_sys_kill, do_kill)

static long do_sys_tkill(pid_t pid, int sig)
{
	if (pid <= 0)
		return -EINVAL;
	return do_tkill(0, pid, sig);
}
SYSCALL_ENTRY64(__x64_sys_tkill, do_sys_tkill)
SYSCALL_ENTRY32(__ia32_sys_tkill, do_sys_tkill)

static long do_sys_tgkill(pid_t tgid, pid_t pid, int sig)
{
	if (pid <= 0 || tgid <= 0)
		return -EINVAL;
	return do_tkill(tgid, pid, sig);
}
SYSCALL_ENTRY64(__x64_sys_tgkill, do_sys_tgkill)
SYSCALL_ENTRY32(__ia32_sys_tgkill, do_sys_tgkill)

static long do_sys_rt_sigqueueinfo(pid_t pid, int sig, user_ptr<const siginfo_t> uinfo)
{
	kernel_siginfo_t info;
	int ret = __copy_siginfo_from_user(sig, &info, uinfo);

	if (unlikely(ret))
		return ret;
	return do_rt_sigqueueinfo(pid, sig, &info);
}
SYSCALL_ENTRY64(__x64_sys_rt_sigqueueinfo, do_sys_rt_sigqueueinfo)

static long do_compat_rt_sigqueueinfo(pid_t pid, int sig, user_ptr<const compat_siginfo_t> uinfo)
{
	kernel_siginfo_t info;
	int ret = __copy_siginfo_from_user32(sig, &info, uinfo);

	if (unlikely(ret))
		return ret;
	return do_rt_sigqueueinfo(pid, sig, &info);
}
SYSCALL_ENTRY32(__ia32_compat_sys_rt_sigqueueinfo, do_compat_rt_sigqueueinfo)
SYSCALL_ENTRY64(__x32_compat_sys_rt_sigqueueinfo, do_compat_rt_sigqueueinfo)

static long do_sys_rt_tgsigqueueinfo(pid_t tgid, pid_t pid, int sig, user_ptr<const siginfo_t> uinfo)
{
	kernel_siginfo_t info;
	int ret = __copy_siginfo_from_user(sig, &info, uinfo);

	if (unlikely(ret))
		return ret;
	return do_rt_tgsigqueueinfo(tgid, pid, sig, &info);
}
SYSCALL_ENTRY64(__x64_sys_rt_tgsigqueueinfo, do_sys_rt_tgsigqueueinfo)

static long do_compat_rt_tgsigqueueinfo(pid_t tgid, pid_t pid, int sig,
					user_ptr<const compat_siginfo_t> uinfo)
{
	kernel_siginfo_t info;
	int ret = __copy_siginfo_from_user32(sig, &info, uinfo);

	if (unlikely(ret))
		return ret;
	return do_rt_tgsigqueueinfo(tgid, pid, sig, &info);
}
SYSCALL_ENTRY32(__ia32_compat_sys_rt_tgsigqueueinfo, do_compat_rt_tgsigqueueinfo)
SYSCALL_ENTRY64(__x32_compat_sys_rt_tgsigqueueinfo, do_compat_rt_tgsigqueueinfo)

/* --- the legacy 32-bit calls ------------------------------------------------------------------ */

static long do_compat_sigaction(int sig, user_ptr<const struct compat_old_sigaction> act,
				user_ptr<struct compat_old_sigaction> oact)
{
	struct k_sigaction new_ka, old_ka;
	struct compat_old_sigaction c;
	int ret;

	if (act) {
		if (copy_from_user(&c, act, sizeof(c)))
			return -EFAULT;
		new_ka.sa.sa_handler = c.sa_handler;
		new_ka.sa.sa_restorer = c.sa_restorer;
		new_ka.sa.sa_flags = c.sa_flags;
		siginitset(&new_ka.sa.sa_mask, c.sa_mask);
	}
	ret = do_sigaction(sig, act ? &new_ka : nullptr, oact ? &old_ka : nullptr);
	if (!ret && oact) {
		c.sa_handler = (compat_uptr_t)old_ka.sa.sa_handler;
		c.sa_restorer = (compat_uptr_t)old_ka.sa.sa_restorer;
		c.sa_flags = (u32)old_ka.sa.sa_flags;
		c.sa_mask = (u32)old_ka.sa.sa_mask.sig[0];
		if (copy_to_user(oact, &c, sizeof(c)))
			return -EFAULT;
	}
	return ret;
}
SYSCALL_ENTRY32(__ia32_compat_sys_sigaction, do_compat_sigaction)

/* signal(): a one-shot handler that does not block its own signal. */
static long do_signal_call(int sig, u32 handler)
{
	struct k_sigaction new_sa, old_sa;
	int ret;

	new_sa.sa.sa_handler = handler;
	new_sa.sa.sa_flags = SA_ONESHOT | SA_NOMASK;
	new_sa.sa.sa_restorer = 0;
	sigemptyset(&new_sa.sa.sa_mask);
	ret = do_sigaction(sig, &new_sa, &old_sa);
	return ret ? ret : (long)(u32)old_sa.sa.sa_handler;
}
SYSCALL_ENTRY32(__ia32_sys_signal, do_signal_call)

static long do_compat_sigprocmask(int how, user_ptr<const u32> nset, user_ptr<u32> oset)
{
	u32 old = (u32)current->blocked.sig[0];
	sigset_t new_blocked = current->blocked;

	if (nset) {
		u32 set;

		if (copy_from_user(&set, nset, sizeof(set)))
			return -EFAULT;
		switch (how) {
		case SIG_BLOCK:
			sigaddsetmask(&new_blocked, set);
			break;
		case SIG_UNBLOCK:
			sigdelsetmask(&new_blocked, set);
			break;
		case SIG_SETMASK:
			new_blocked.sig[0] = (new_blocked.sig[0] & ~0xffffffffUL) | set;
			break;
		default:
			return -EINVAL;
		}
		set_current_blocked(&new_blocked);
	}
	if (oset && copy_to_user(oset, &old, sizeof(old)))
		return -EFAULT;
	return 0;
}
SYSCALL_ENTRY32(__ia32_compat_sys_sigprocmask, do_compat_sigprocmask)

static long do_compat_sigpending(user_ptr<u32> uset)
{
	sigset_t set;
	u32 low;

	do_sigpending(&set);
	low = (u32)set.sig[0];
	return copy_to_user(uset, &low, sizeof(low)) ? -EFAULT : 0;
}
SYSCALL_ENTRY32(__ia32_compat_sys_sigpending, do_compat_sigpending)

/* The old sigsuspend takes its mask in the third argument. */
static long do_old_sigsuspend(int unused1, int unused2, u32 mask)
{
	sigset_t blocked;

	siginitset(&blocked, mask);
	return sigsuspend(&blocked);
}
SYSCALL_ENTRY32(__ia32_sys_sigsuspend, do_old_sigsuspend)

static long do_sgetmask(void)
{
	return (long)(u32)current->blocked.sig[0];
}
TIME_SYSCALL(__ia32_sys_sgetmask, do_sgetmask())

static long do_ssetmask(int newmask)
{
	long old = (int)(u32)current->blocked.sig[0];
	sigset_t newset;

	siginitset(&newset, (unsigned long)(long)newmask);
	set_current_blocked(&newset);
	return old;
}
SYSCALL_ENTRY32(__ia32_sys_ssetmask, do_ssetmask)

/* --- pidfd_send_signal ------------------------------------------------------------------------ */

/* Is `ns` the caller's active PID namespace or one of its descendants? */
static bool access_pidfd_pidns(struct pid *pid)
{
	struct pid_namespace *active = task_active_pid_ns(current);
	struct pid_namespace *p = ns_of_pid(pid);

	for (;;) {
		if (!p)
			return false;
		if (p == active)
			return true;
		p = p->parent;
	}
}

static long do_pidfd_send_signal(int pidfd, int sig, user_ptr<const siginfo_t> uinfo, unsigned int flags)
{
	kernel_siginfo_t kinfo;
	struct pid *pid;
	struct fd f;
	long ret;

	if (flags)
		return -EINVAL;
	f = fdget((unsigned int)pidfd);
	if (!f.file)
		return -EBADF;
	pid = pidfd_pid(f.file);
	if (IS_ERR(pid)) {
		ret = PTR_ERR(pid);
		goto out;
	}
	ret = -EINVAL;
	if (!access_pidfd_pidns(pid))
		goto out;
	if (uinfo) {
		ret = copy_siginfo_from_user_any(&kinfo, uinfo);
		if (unlikely(ret))
			goto out;
		ret = -EINVAL;
		if (unlikely(sig != kinfo.si_signo))
			goto out;
		/* Only the process itself may forge kernel, kill() or tkill() records. */
		ret = -EPERM;
		if (task_pid(current) != pid && (kinfo.si_code >= 0 || kinfo.si_code == SI_TKILL))
			goto out;
	} else {
		prepare_kill_siginfo(sig, &kinfo);
	}
	ret = kill_pid_info(sig, &kinfo, pid);
out:
	fdput(f);
	return ret;
}
SYSCALL_ENTRY64(__x64_sys_pidfd_send_signal, do_pidfd_send_signal)
SYSCALL_ENTRY32(__ia32_sys_pidfd_send_signal, do_pidfd_send_signal)
