/*
 * Process tracing, the tracer's side: the ptrace system call, attaching and detaching, the
 * access check that /proc and other subsystems share, freezing a stopped tracee for the length
 * of one request, the generic requests (memory, siginfo, options, resuming, register sets) and
 * the release of every tracee when a tracer exits.
 *
 * Lock order: the target's cred_guard_mutex, its alloc_lock (access check only), tasklist_lock,
 * then the target's siglock.
 */
#include <quarn/kernel.h>
#include <quarn/errno.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/sched/task.h>
#include <quarn/sched/signal.h>
#include <quarn/sched/mm.h>
#include <quarn/signal.h>
#include <quarn/cred.h>
#include <quarn/capability.h>
#include <quarn/security.h>
#include <quarn/seccomp.h>
#include <quarn/binfmts.h>
#include <quarn/mm.h>
#include <quarn/pid.h>
#include <quarn/uaccess.h>
#include <quarn/syscalls.h>
#include <quarn/wait_bit.h>
#include <quarn/ptrace.h>
#include <quarn/rseq.h>
#include <quarn/task_work.h>
#include <asm/ptrace.h>
#include <asm/syscall.h>
#include <asm/uaccess.h>
#include <asm/stacktrace.h>
#include <quarn/compat_ptrace.h>
#include <asm/syscall_x32.h>

/* --- access checks ----------------------------------------------------------------------- */

static bool ptrace_has_cap(struct user_namespace *ns, unsigned int mode)
{
	if (mode & PTRACE_MODE_NOAUDIT)
		return ns_capable_noaudit(ns, CAP_SYS_PTRACE);
	return ns_capable(ns, CAP_SYS_PTRACE);
}

int __ptrace_may_access(struct task_struct *task, unsigned int mode)
{
	const struct cred *cred = current_cred(), *tcred;
	struct mm_struct *mm;
	kuid_t caller_uid;
	kgid_t caller_gid;

	if (!(mode & PTRACE_MODE_FSCREDS) == !(mode & PTRACE_MODE_REALCREDS)) {
		WARN(1, "denying ptrace access check without PTRACE_MODE_*CREDS\n");
		return -EPERM;
	}
	if (same_thread_group(task, current))
		return 0;
	rcu_read_lock();
	if (mode & PTRACE_MODE_FSCREDS) {
		caller_uid = cred->fsuid;
		caller_gid = cred->fsgid;
	} else {
		caller_uid = cred->uid;
		caller_gid = cred->gid;
	}
	tcred = __task_cred(task);
	if (uid_eq(caller_uid, tcred->euid) && uid_eq(caller_uid, tcred->suid) &&
	    uid_eq(caller_uid, tcred->uid) && gid_eq(caller_gid, tcred->egid) &&
	    gid_eq(caller_gid, tcred->sgid) && gid_eq(caller_gid, tcred->gid))
		goto ok;
	if (ptrace_has_cap(tcred->user_ns, mode))
		goto ok;
	rcu_read_unlock();
	return -EPERM;
ok:
	rcu_read_unlock();
	mm = task->mm;
	if (mm && get_dumpable(mm) != SUID_DUMP_USER && !ptrace_has_cap(mm->user_ns, mode))
		return -EPERM;
	return security_ptrace_access_check(task, mode);
}

bool ptrace_may_access(struct task_struct *task, unsigned int mode)
{
	int err;

	task_lock(task);
	err = __ptrace_may_access(task, mode);
	task_unlock(task);
	return !err;
}

/* --- the tracer-tracee link -------------------------------------------------------------- */

bool ptrace_reparented(struct task_struct *child)
{
	return !same_thread_group(child->real_parent, child->parent);
}

void __ptrace_link(struct task_struct *child, struct task_struct *new_parent,
		   const struct cred *ptracer_cred)
{
	BUG_ON(!list_empty(&child->ptrace_entry));
	list_add(&child->ptrace_entry, &new_parent->ptraced);
	child->parent = new_parent;
	child->ptracer_cred = get_cred(ptracer_cred);
}

static void ptrace_link(struct task_struct *child, struct task_struct *new_parent)
{
	__ptrace_link(child, new_parent, current_cred());
}

void __ptrace_unlink(struct task_struct *child)
{
	const struct cred *old_cred;

	BUG_ON(!child->ptrace);
	clear_tsk_thread_flag(child, TIF_SYSCALL_TRACE);
	clear_tsk_thread_flag(child, TIF_SYSCALL_EMU);

	child->parent = child->real_parent;
	list_del_init(&child->ptrace_entry);
	old_cred = child->ptracer_cred;
	child->ptracer_cred = nullptr;
	put_cred(old_cred);

	spin_lock(&child->sighand->siglock);
	child->ptrace = 0;
	task_clear_jobctl_pending(child, JOBCTL_TRAP_MASK);
	task_clear_jobctl_trapping(child);

	/* A stop the group is in (or going into) is taken up again as a plain group stop. */
	if (!(child->flags & PF_EXITING) &&
	    (child->signal->flags & SIGNAL_STOP_STOPPED || child->signal->group_stop_count)) {
		child->jobctl |= JOBCTL_STOP_PENDING;
		if (!(child->jobctl & JOBCTL_STOP_SIGMASK))
			child->jobctl |= SIGSTOP;
	}
	if (child->jobctl & JOBCTL_STOP_PENDING || (READ_ONCE(child->state) & __TASK_TRACED))
		signal_wake_up_state(child, __TASK_TRACED);
	spin_unlock(&child->sighand->siglock);
}

/* --- freezing a tracee for one request ---------------------------------------------------- */

static bool looks_like_a_spurious_pid(struct task_struct *task)
{
	if (task->exit_code != ((PTRACE_EVENT_EXEC << 8) | SIGTRAP))
		return false;
	if (task_pid_vnr(task) == (pid_t)task->ptrace_message)
		return false;
	/* The tracee changed its pid but the old exec report was not consumed yet. */
	return true;
}

static bool ptrace_freeze_traced(struct task_struct *task)
{
	bool ret = false;

	if (task->jobctl & JOBCTL_LISTENING)
		return ret;
	spin_lock_irq(&task->sighand->siglock);
	if ((READ_ONCE(task->state) & __TASK_TRACED) && !looks_like_a_spurious_pid(task) &&
	    !fatal_signal_pending(task)) {
		WRITE_ONCE(task->state, __TASK_TRACED);
		ret = true;
	}
	spin_unlock_irq(&task->sighand->siglock);
	return ret;
}

static void ptrace_unfreeze_traced(struct task_struct *task)
{
	if (READ_ONCE(task->state) != __TASK_TRACED)
		return;
	WARN_ON(!task->ptrace || task->parent != current);
	spin_lock_irq(&task->sighand->siglock);
	if (READ_ONCE(task->state) == __TASK_TRACED) {
		if (fatal_signal_pending(task))
			wake_up_state(task, __TASK_TRACED);
		else
			WRITE_ONCE(task->state, TASK_TRACED);
	}
	spin_unlock_irq(&task->sighand->siglock);
}

static int ptrace_check_attach(struct task_struct *child, bool ignore_state)
{
	int ret = -ESRCH;

	read_lock(&tasklist_lock);
	if (child->ptrace && child->parent == current) {
		WARN_ON(READ_ONCE(child->state) == __TASK_TRACED);
		if (ignore_state || ptrace_freeze_traced(child))
			ret = 0;
	}
	read_unlock(&tasklist_lock);

	if (!ret && !ignore_state) {
		if (!wait_task_inactive(child, __TASK_TRACED)) {
			WARN_ON(READ_ONCE(child->state) == __TASK_TRACED);
			ret = -ESRCH;
		}
	}
	return ret;
}

/* --- attaching ---------------------------------------------------------------------------- */

static int ptrace_traceme(void)
{
	int ret = -EPERM;

	write_lock_irq(&tasklist_lock);
	if (!current->ptrace) {
		ret = security_ptrace_traceme(current->parent);
		if (!ret && !(current->real_parent->flags & PF_EXITING)) {
			current->ptrace = PT_PTRACED;
			ptrace_link(current, current->real_parent);
		}
	}
	write_unlock_irq(&tasklist_lock);
	return ret;
}

static int ptrace_attach(struct task_struct *task, long request, unsigned long addr,
			 unsigned long flags)
{
	bool seize = request == PTRACE_SEIZE;
	unsigned int pflags;
	int retval;

	if (seize) {
		if (addr != 0 || (flags & ~(unsigned long)PTRACE_O_MASK))
			return -EIO;
		pflags = PT_PTRACED | PT_SEIZED | (unsigned int)(flags << PT_OPT_FLAG_SHIFT);
	} else {
		pflags = PT_PTRACED;
	}

	if (task->flags & PF_KTHREAD)
		return -EPERM;
	if (same_thread_group(task, current))
		return -EPERM;

	if (mutex_lock_interruptible(&task->signal->cred_guard_mutex))
		return -ERESTARTNOINTR;

	task_lock(task);
	retval = __ptrace_may_access(task, PTRACE_MODE_ATTACH_REALCREDS);
	task_unlock(task);
	if (retval)
		goto unlock_creds;

	write_lock_irq(&tasklist_lock);
	retval = -EPERM;
	if (unlikely(task->exit_state) || task->ptrace)
		goto unlock_tasklist;

	task->ptrace = pflags;
	ptrace_link(task, current);
	if (!seize)
		send_sig_info(SIGSTOP, SEND_SIG_PRIV, task);

	spin_lock(&task->sighand->siglock);
	/* A task already in a group stop re-enters it as a trap the tracer can see. */
	if ((READ_ONCE(task->state) & __TASK_STOPPED) &&
	    task_set_jobctl_pending(task, JOBCTL_TRAP_STOP | JOBCTL_TRAPPING))
		signal_wake_up_state(task, __TASK_STOPPED);
	spin_unlock(&task->sighand->siglock);
	retval = 0;
unlock_tasklist:
	write_unlock_irq(&tasklist_lock);
unlock_creds:
	mutex_unlock(&task->signal->cred_guard_mutex);
	if (!retval)
		wait_on_bit(&task->jobctl, JOBCTL_TRAPPING_BIT, TASK_KILLABLE);
	return retval;
}

/* --- detaching and the tracer's exit ------------------------------------------------------- */

static bool ignoring_children(struct sighand_struct *sigh)
{
	bool ret;

	spin_lock(&sigh->siglock);
	ret = (sigh->action[SIGCHLD - 1].sa.sa_handler == SIG_IGN) ||
	      (sigh->action[SIGCHLD - 1].sa.sa_flags & SA_NOCLDWAIT);
	spin_unlock(&sigh->siglock);
	return ret;
}

/* tasklist_lock held for writing; whether p is now dead and must be released. */
static bool __ptrace_detach(struct task_struct *tracer, struct task_struct *p)
{
	bool dead;

	__ptrace_unlink(p);
	if (p->exit_state != EXIT_ZOMBIE)
		return false;
	dead = !thread_group_leader(p);
	if (!dead && thread_group_empty(p)) {
		if (!same_thread_group(p->real_parent, tracer))
			dead = do_notify_parent(p, p->exit_signal);
		else if (ignoring_children(tracer->sighand)) {
			__wake_up_parent(p, tracer);
			dead = true;
		}
	}
	if (dead)
		p->exit_state = EXIT_DEAD;
	return dead;
}

static int ptrace_detach(struct task_struct *child, unsigned long data)
{
	if (!valid_signal((unsigned long)(unsigned int)data))
		return -EIO;

	ptrace_disable(child);

	write_lock_irq(&tasklist_lock);
	WARN_ON(!child->ptrace || child->exit_state);
	child->exit_code = (int)data;
	bool dead = __ptrace_detach(current, child);
	write_unlock_irq(&tasklist_lock);
	/* A tracee that was a running zombie is only released by a waiter; never here. */
	WARN_ON(dead);
	return 0;
}

void exit_ptrace(struct task_struct *tracer, struct list_head *dead)
{
	struct task_struct *p, *n;

	list_for_each_entry_safe(p, n, &tracer->ptraced, ptrace_entry) {
		if (unlikely(p->ptrace & PT_EXITKILL))
			send_sig_info(SIGKILL, SEND_SIG_PRIV, p);
		if (__ptrace_detach(tracer, p))
			list_add(&p->ptrace_entry, dead);
	}
}

/* --- fork and the tracee's events ------------------------------------------------------------ */

void ptrace_init_task(struct task_struct *child, bool ptrace)
{
	INIT_LIST_HEAD(&child->ptrace_entry);
	INIT_LIST_HEAD(&child->ptraced);
	child->jobctl = 0;
	child->ptrace = 0;
	child->parent = child->real_parent;

	if (unlikely(ptrace) && current->ptrace) {
		child->ptrace = current->ptrace;
		__ptrace_link(child, current->parent, current->ptracer_cred);
		if (child->ptrace & PT_SEIZED)
			task_set_jobctl_pending(child, JOBCTL_TRAP_STOP);
		else
			sigaddset(&child->pending.signal, SIGSTOP);
		set_tsk_thread_flag(child, TIF_SIGPENDING);
	} else {
		child->ptracer_cred = nullptr;
	}
}

bool ptrace_event_enabled(struct task_struct *task, int event)
{
	return task->ptrace & (1U << (event + PT_OPT_FLAG_SHIFT));
}

void ptrace_event(int event, unsigned long message)
{
	if (unlikely(ptrace_event_enabled(current, event))) {
		current->ptrace_message = message;
		ptrace_notify((event << 8) | SIGTRAP);
	} else if (event == PTRACE_EVENT_EXEC) {
		/* A tracee attached the old way gets a plain SIGTRAP after exec. */
		if ((current->ptrace & (PT_PTRACED | PT_SEIZED)) == PT_PTRACED)
			send_sig(SIGTRAP, current, 0);
	}
}

void ptrace_event_pid(int event, struct pid *pid)
{
	unsigned long message = 0;
	struct pid_namespace *ns;

	rcu_read_lock();
	ns = task_active_pid_ns(rcu_dereference(current->parent));
	if (ns)
		message = (unsigned long)pid_nr_ns(pid, ns);
	rcu_read_unlock();
	ptrace_event(event, message);
}

/* --- syscall stops ------------------------------------------------------------------------------- */

static int ptrace_report_syscall(unsigned long message)
{
	int ptrace = current->ptrace;

	if (!(ptrace & PT_PTRACED))
		return 0;
	current->ptrace_message = message;
	ptrace_notify(SIGTRAP | ((ptrace & PT_TRACESYSGOOD) ? 0x80 : 0));
	/* The tracer may have asked for a signal on resuming. */
	if (current->exit_code) {
		send_sig(current->exit_code, current, 1);
		current->exit_code = 0;
	}
	current->ptrace_message = 0;
	return fatal_signal_pending(current);
}

int tracehook_report_syscall_entry(struct pt_regs *regs)
{
	(void)regs;
	return ptrace_report_syscall(PTRACE_SYSCALL_INFO_ENTRY);
}

void tracehook_report_syscall_exit(struct pt_regs *regs, int step)
{
	(void)regs;
	(void)step;
	ptrace_report_syscall(PTRACE_SYSCALL_INFO_EXIT);
}

/* The resume work: queued task work (the last fput of a file), then restartable sequences. */
void tracehook_notify_resume(struct pt_regs *regs)
{
	if (unlikely(current->task_works))
		task_work_run();
	__rseq_handle_notify_resume(nullptr, regs);
}

/* --- memory requests ------------------------------------------------------------------------------- */

static int ptrace_access_vm(struct task_struct *tsk, unsigned long addr, void *buf, int len,
			    unsigned int gup_flags)
{
	struct mm_struct *mm = get_task_mm(tsk);
	int ret;

	if (!mm)
		return 0;
	if (!tsk->ptrace || current != tsk->parent ||
	    (get_dumpable(mm) != SUID_DUMP_USER && !ptracer_capable(tsk, mm->user_ns))) {
		mmput(mm);
		return 0;
	}
	ret = access_remote_vm(mm, addr, buf, len, gup_flags);
	mmput(mm);
	return ret;
}

static int generic_ptrace_peekdata(struct task_struct *tsk, unsigned long addr, unsigned long data)
{
	unsigned long tmp;

	if (ptrace_access_vm(tsk, addr, &tmp, sizeof(tmp), FOLL_FORCE) != sizeof(tmp))
		return -EIO;
	return put_user(tmp, user_ptr<unsigned long>(data));
}

static int generic_ptrace_pokedata(struct task_struct *tsk, unsigned long addr, unsigned long data)
{
	if (ptrace_access_vm(tsk, addr, &data, sizeof(data), FOLL_FORCE | FOLL_WRITE) != sizeof(data))
		return -EIO;
	return 0;
}

/* --- options, siginfo and masks -------------------------------------------------------------------- */

static int ptrace_setoptions(struct task_struct *child, unsigned long data)
{
	if (data & ~(unsigned long)PTRACE_O_MASK)
		return -EINVAL;
	if (unlikely(data & PTRACE_O_SUSPEND_SECCOMP)) {
		if (!capable(CAP_SYS_ADMIN) || current->seccomp.mode != SECCOMP_MODE_DISABLED ||
		    (current->ptrace & PT_SUSPEND_SECCOMP))
			return -EPERM;
	}
	unsigned int flags = child->ptrace & ~PT_TRACE_MASK;
	child->ptrace = flags | (unsigned int)(data << PT_OPT_FLAG_SHIFT);
	return 0;
}

static int ptrace_getsiginfo(struct task_struct *child, kernel_siginfo_t *info)
{
	unsigned long flags;
	int error = -ESRCH;

	if (lock_task_sighand(child, &flags)) {
		error = -EINVAL;
		if (likely(child->last_siginfo)) {
			copy_siginfo(info, child->last_siginfo);
			error = 0;
		}
		unlock_task_sighand(child, &flags);
	}
	return error;
}

static int ptrace_setsiginfo(struct task_struct *child, const kernel_siginfo_t *info)
{
	unsigned long flags;
	int error = -ESRCH;

	if (lock_task_sighand(child, &flags)) {
		error = -EINVAL;
		if (likely(child->last_siginfo)) {
			copy_siginfo(child->last_siginfo, info);
			error = 0;
		}
		unlock_task_sighand(child, &flags);
	}
	return error;
}

static int ptrace_peek_siginfo(struct task_struct *child, unsigned long addr, unsigned long data)
{
	struct ptrace_peeksiginfo_args arg;
	struct sigpending *pending;
	struct sigqueue *q;
	int ret = 0;
	int i;

	if (copy_from_user(&arg, user_ptr<const void>(addr), sizeof(arg)))
		return -EFAULT;
	if (arg.flags & ~PTRACE_PEEKSIGINFO_SHARED)
		return -EINVAL;
	if (arg.nr < 0)
		return -EINVAL;
	if (arg.nr == 0)
		return 0;

	pending = (arg.flags & PTRACE_PEEKSIGINFO_SHARED) ? &child->signal->shared_pending
							   : &child->pending;
	for (i = 0; i < arg.nr;) {
		kernel_siginfo_t info;
		unsigned long off = arg.off + (unsigned long)i;
		bool found = false;

		spin_lock_irq(&child->sighand->siglock);
		list_for_each_entry(q, &pending->list, list) {
			if (!off--) {
				copy_siginfo(&info, &q->info);
				found = true;
				break;
			}
		}
		spin_unlock_irq(&child->sighand->siglock);
		if (!found)
			break;

		if (copy_siginfo_to_user(user_ptr<siginfo_t>(data), &info)) {
			ret = -EFAULT;
			break;
		}
		data += sizeof(siginfo_t);
		i++;
		if (signal_pending(current))
			break;
		cond_resched();
	}
	if (i > 0)
		return i;
	return ret;
}

static int ptrace_get_syscall_info(struct task_struct *child, unsigned long user_size,
				   user_ptr<void> datavp)
{
	struct pt_regs *regs = task_pt_regs(child);
	struct ptrace_syscall_info info;
	unsigned long actual_size = offsetof(struct ptrace_syscall_info, entry);
	bool compat = task_thread_words(child)->status & TSTATUS_COMPAT;

	memset(&info, 0, sizeof(info));
	info.op = PTRACE_SYSCALL_INFO_NONE;
	info.arch = compat ? AUDIT_ARCH_I386 : AUDIT_ARCH_X86_64;
	info.instruction_pointer = regs->ip;
	info.stack_pointer = regs->sp;

	auto fill_entry = [&](uint64_t *nr, uint64_t *args) {
		*nr = (u64)(long)(int)regs->orig_ax;
		if (compat) {
			args[0] = (u32)regs->bx;
			args[1] = (u32)regs->cx;
			args[2] = (u32)regs->dx;
			args[3] = (u32)regs->si;
			args[4] = (u32)regs->di;
			args[5] = (u32)regs->bp;
		} else {
			args[0] = regs->di;
			args[1] = regs->si;
			args[2] = regs->dx;
			args[3] = regs->r10;
			args[4] = regs->r8;
			args[5] = regs->r9;
		}
	};

	if (child->last_siginfo) {
		int code = child->last_siginfo->si_code;
		if (code == (SIGTRAP | 0x80)) {
			if (child->ptrace_message == PTRACE_SYSCALL_INFO_ENTRY) {
				info.op = PTRACE_SYSCALL_INFO_ENTRY;
				fill_entry(&info.entry.nr, info.entry.args);
				actual_size = offsetof(struct ptrace_syscall_info, entry.args) +
					      sizeof(info.entry.args);
			} else if (child->ptrace_message == PTRACE_SYSCALL_INFO_EXIT) {
				long err = (long)regs->ax;
				if (compat || (task_thread_words(child)->status & TSTATUS_REGS_POKED))
					err = (long)(int)err;
				info.op = PTRACE_SYSCALL_INFO_EXIT;
				if (err >= -4095 && err < 0) {
					info.exit.rval = err;
					info.exit.is_error = 1;
				} else {
					info.exit.rval = (long)regs->ax;
					info.exit.is_error = 0;
				}
				actual_size = offsetof(struct ptrace_syscall_info, exit.is_error) +
					      sizeof(info.exit.is_error);
			}
		} else if (code == (SIGTRAP | (PTRACE_EVENT_SECCOMP << 8))) {
			fill_entry(&info.seccomp.nr, info.seccomp.args);
			info.op = PTRACE_SYSCALL_INFO_SECCOMP;
			info.seccomp.ret_data = (u32)child->ptrace_message;
			actual_size = offsetof(struct ptrace_syscall_info, seccomp.ret_data) +
				      sizeof(info.seccomp.ret_data);
		}
	}

	unsigned long write_size = user_size < actual_size ? user_size : actual_size;
	if (write_size && copy_to_user(datavp, &info, write_size))
		return -EFAULT;
	return (int)actual_size;
}

/* --- resuming ---------------------------------------------------------------------------------------- */

static int ptrace_resume(struct task_struct *child, long request, unsigned long data)
{
	bool need_siglock;

	if (!valid_signal(data))
		return -EIO;

	if (request == PTRACE_SYSCALL)
		set_tsk_thread_flag(child, TIF_SYSCALL_TRACE);
	else
		clear_tsk_thread_flag(child, TIF_SYSCALL_TRACE);
	if (request == PTRACE_SYSEMU || request == PTRACE_SYSEMU_SINGLESTEP)
		set_tsk_thread_flag(child, TIF_SYSCALL_EMU);
	else
		clear_tsk_thread_flag(child, TIF_SYSCALL_EMU);

	if (request == PTRACE_SINGLEBLOCK)
		user_enable_block_step(child);
	else if (request == PTRACE_SINGLESTEP || request == PTRACE_SYSEMU_SINGLESTEP)
		user_enable_single_step(child);
	else
		user_disable_single_step(child);

	/* Another thread of ours may be sending the tracee a signal through its exit code. */
	need_siglock = data && !thread_group_empty(current);
	if (need_siglock)
		spin_lock_irq(&child->sighand->siglock);
	child->exit_code = (int)data;
	wake_up_state(child, __TASK_TRACED);
	if (need_siglock)
		spin_unlock_irq(&child->sighand->siglock);
	return 0;
}

static int ptrace_regset_request(struct task_struct *child, long request, unsigned long addr,
				 unsigned long data)
{
	struct {
		unsigned long base;
		unsigned long len;
	} kiov;
	user_ptr<unsigned long> uiov(data);

	if (copy_from_user(&kiov, user_ptr<const void>(data), sizeof(kiov)))
		return -EFAULT;
	int ret = ptrace_regset(child, (int)request, (unsigned int)addr, user_ptr<void>(kiov.base),
				&kiov.len);
	if (!ret && put_user(kiov.len, uiov + 1))
		ret = -EFAULT;
	return ret;
}

long ptrace_request(struct task_struct *child, long request, unsigned long addr, unsigned long data)
{
	bool seized = child->ptrace & PT_SEIZED;
	kernel_siginfo_t siginfo;
	unsigned long flags;
	int ret = -EIO;

	switch (request) {
	case PTRACE_PEEKTEXT:
	case PTRACE_PEEKDATA:
		return generic_ptrace_peekdata(child, addr, data);
	case PTRACE_POKETEXT:
	case PTRACE_POKEDATA:
		return generic_ptrace_pokedata(child, addr, data);
	case PTRACE_OLDSETOPTIONS:
	case PTRACE_SETOPTIONS:
		return ptrace_setoptions(child, data);
	case PTRACE_GETEVENTMSG:
		return put_user(child->ptrace_message, user_ptr<unsigned long>(data));
	case PTRACE_PEEKSIGINFO:
		return ptrace_peek_siginfo(child, addr, data);
	case PTRACE_GETSIGINFO:
		ret = ptrace_getsiginfo(child, &siginfo);
		if (!ret)
			ret = copy_siginfo_to_user(user_ptr<siginfo_t>(data), &siginfo);
		return ret;
	case PTRACE_SETSIGINFO:
		ret = copy_siginfo_from_user(&siginfo, user_ptr<const siginfo_t>(data));
		if (!ret)
			ret = ptrace_setsiginfo(child, &siginfo);
		return ret;
	case PTRACE_GETSIGMASK: {
		sigset_t *mask;
		if (addr != sizeof(sigset_t))
			return -EINVAL;
		mask = child->restore_sigmask ? &child->saved_sigmask : &child->blocked;
		if (copy_to_user(user_ptr<void>(data), mask, sizeof(sigset_t)))
			return -EFAULT;
		return 0;
	}
	case PTRACE_SETSIGMASK: {
		sigset_t new_set;
		if (addr != sizeof(sigset_t))
			return -EINVAL;
		if (copy_from_user(&new_set, user_ptr<const void>(data), sizeof(sigset_t)))
			return -EFAULT;
		sigdelsetmask(&new_set, sigmask(SIGKILL) | sigmask(SIGSTOP));
		spin_lock_irq(&child->sighand->siglock);
		child->blocked = new_set;
		spin_unlock_irq(&child->sighand->siglock);
		child->restore_sigmask = 0;
		return 0;
	}
	case PTRACE_INTERRUPT:
		if (unlikely(!seized || !lock_task_sighand(child, &flags)))
			return -EIO;
		if (likely(task_set_jobctl_pending(child, JOBCTL_TRAP_STOP)))
			signal_wake_up_state(child, (child->jobctl & JOBCTL_LISTENING) ? __TASK_TRACED : 0);
		unlock_task_sighand(child, &flags);
		return 0;
	case PTRACE_LISTEN:
		if (unlikely(!seized || !lock_task_sighand(child, &flags)))
			return -EIO;
		ret = -EIO;
		if (likely(child->last_siginfo && (child->last_siginfo->si_code >> 8) == PTRACE_EVENT_STOP)) {
			child->jobctl |= JOBCTL_LISTENING;
			if (child->jobctl & JOBCTL_TRAP_NOTIFY)
				signal_wake_up_state(child, __TASK_TRACED);
			ret = 0;
		}
		unlock_task_sighand(child, &flags);
		return ret;
	case PTRACE_DETACH:
		return ptrace_detach(child, data);
	case PTRACE_SINGLEBLOCK:
	case PTRACE_SINGLESTEP:
	case PTRACE_SYSEMU:
	case PTRACE_SYSEMU_SINGLESTEP:
	case PTRACE_SYSCALL:
	case PTRACE_CONT:
		return ptrace_resume(child, request, data);
	case PTRACE_KILL:
		if (child->exit_state)
			return 0;
		return ptrace_resume(child, request, SIGKILL);
	case PTRACE_GETREGSET:
	case PTRACE_SETREGSET:
		return ptrace_regset_request(child, request, addr, data);
	case PTRACE_SECCOMP_GET_FILTER:
		return seccomp_get_filter(child, addr, user_ptr<void>(data));
	case PTRACE_SECCOMP_GET_METADATA:
		return seccomp_get_metadata(child, addr, user_ptr<void>(data));
	case PTRACE_GET_SYSCALL_INFO:
		return ptrace_get_syscall_info(child, addr, user_ptr<void>(data));
	default:
		break;
	}
	return ret;
}

/* --- the system call ------------------------------------------------------------------------------------ */

static long do_sys_ptrace(long request, long pid, unsigned long addr, unsigned long data)
{
	struct task_struct *child;
	long ret;

	if (request == PTRACE_TRACEME)
		return ptrace_traceme();

	child = find_get_task_by_vpid((pid_t)pid);
	if (!child)
		return -ESRCH;

	if (request == PTRACE_ATTACH || request == PTRACE_SEIZE) {
		ret = ptrace_attach(child, request, addr, data);
		goto out_put;
	}

	ret = ptrace_check_attach(child, request == PTRACE_KILL || request == PTRACE_INTERRUPT);
	if (ret < 0)
		goto out_put;

	ret = arch_ptrace(child, request, addr, data);
	if (ret || request != PTRACE_DETACH)
		ptrace_unfreeze_traced(child);
out_put:
	put_task_struct(child);
	return ret;
}

SYSCALL_ENTRY64(__x64_sys_ptrace, do_sys_ptrace)

/* --- 32-bit tracers ------------------------------------------------------------------------------------ */

long compat_ptrace_request(struct task_struct *child, long request, u32 addr, u32 data)
{
	kernel_siginfo_t siginfo;
	u32 word;
	int ret;

	switch (request) {
	case PTRACE_PEEKTEXT:
	case PTRACE_PEEKDATA:
		if (ptrace_access_vm(child, addr, &word, sizeof(word), FOLL_FORCE) != sizeof(word))
			return -EIO;
		return put_user(word, user_ptr<u32>((unsigned long)data)) ? -EFAULT : 0;
	case PTRACE_POKETEXT:
	case PTRACE_POKEDATA:
		word = data;
		if (ptrace_access_vm(child, addr, &word, sizeof(word), FOLL_FORCE | FOLL_WRITE) != sizeof(word))
			return -EIO;
		return 0;
	case PTRACE_GETEVENTMSG:
		return put_user((u32)child->ptrace_message, user_ptr<u32>((unsigned long)data)) ? -EFAULT : 0;
	case PTRACE_GETSIGINFO:
		ret = ptrace_getsiginfo(child, &siginfo);
		if (!ret)
			ret = copy_siginfo_to_user32(user_ptr<compat_siginfo_t>((unsigned long)data), &siginfo);
		return ret;
	case PTRACE_SETSIGINFO:
		ret = copy_siginfo_from_user32(&siginfo, user_ptr<const compat_siginfo_t>((unsigned long)data));
		if (!ret)
			ret = ptrace_setsiginfo(child, &siginfo);
		return ret;
	case PTRACE_GETREGSET:
	case PTRACE_SETREGSET: {
		u32 kiov[2]; /* base, len */
		if (copy_from_user(kiov, user_ptr<const void>((unsigned long)data), sizeof(kiov)))
			return -EFAULT;
		unsigned long len = kiov[1];
		/* An x32 tracer (not in a 32-bit call) sees the 64-bit sets. */
		if (current->thread_info.status & TS_COMPAT)
			ret = ptrace_regset32(child, (int)request, addr, user_ptr<void>((unsigned long)kiov[0]), &len);
		else
			ret = ptrace_regset(child, (int)request, addr, user_ptr<void>((unsigned long)kiov[0]), &len);
		if (!ret && put_user((u32)len, user_ptr<u32>((unsigned long)data + 4)))
			ret = -EFAULT;
		return ret;
	}
	default:
		return ptrace_request(child, request, addr, data);
	}
}

static long compat_sys_ptrace(s32 request, s32 pid, u32 addr, u32 data)
{
	struct task_struct *child;
	long ret;

	if (request == PTRACE_TRACEME)
		return ptrace_traceme();

	child = find_get_task_by_vpid(pid);
	if (!child)
		return -ESRCH;

	if (request == PTRACE_ATTACH || request == PTRACE_SEIZE) {
		ret = ptrace_attach(child, request, addr, data);
		goto out_put;
	}

	ret = ptrace_check_attach(child, request == PTRACE_KILL || request == PTRACE_INTERRUPT);
	if (ret < 0)
		goto out_put;

	ret = compat_arch_ptrace(child, request, addr, data);
	if (ret || request != PTRACE_DETACH)
		ptrace_unfreeze_traced(child);
out_put:
	put_task_struct(child);
	return ret;
}

SYSCALL_ENTRY32(__ia32_compat_sys_ptrace, compat_sys_ptrace)
SYSCALL_ENTRY_X32(__x32_compat_sys_ptrace, compat_sys_ptrace)
