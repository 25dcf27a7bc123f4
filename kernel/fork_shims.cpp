/*
 * Stand-ins for what fork and exit need from the signal, memory and file-system code before
 * those land: each is weak and its owner's definition replaces it. Until then every task
 * shares the boot task's file-system context and descriptor table, kernel threads have no
 * address space to copy, and each process gets a plain signal state of its own.
 */
#include <quarn/kernel.h>
#include <quarn/compiler.h>
#include <quarn/errno.h>
#include <quarn/err.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/sched.h>
#include <quarn/sched/task.h>
#include <quarn/sched/signal.h>
#include <quarn/sched/mm.h>
#include <quarn/file.h>
#include <quarn/fs.h>
#include <quarn/fdtable.h>
#include <quarn/fs_struct.h>
#include <quarn/resource.h>
#include <quarn/sched/autogroup.h>

__weak struct signal_struct init_signals;
__weak struct sighand_struct init_sighand;

/* The boot task's records, set up on first use (the signal code's start-up does it once it exists). */
static void init_boot_signal_state(void)
{
	if (init_signals.thread_head.next)
		return;
	spin_lock_init(&init_sighand.siglock);
	refcount_set(&init_sighand.count, 1);
	init_waitqueue_head(&init_sighand.signalfd_wqh);
	refcount_set(&init_signals.sigcnt, 1);
	atomic_set(&init_signals.live, 1);
	init_signals.nr_threads = 1;
	INIT_LIST_HEAD(&init_signals.thread_head);
	init_waitqueue_head(&init_signals.wait_chldexit);
	init_sigpending(&init_signals.shared_pending);
	INIT_HLIST_HEAD(&init_signals.multiprocess);
	seqlock_init(&init_signals.stats_lock);
	mutex_init(&init_signals.cred_guard_mutex);
	init_rwsem(&init_signals.exec_update_lock);
	for (auto &r : init_signals.rlim)
		r.rlim_cur = r.rlim_max = RLIM_INFINITY;
}

__weak int copy_sighand(unsigned long clone_flags, struct task_struct *tsk)
{
	init_boot_signal_state();
	init_sigpending(&tsk->pending);
	if (clone_flags & CLONE_SIGHAND) {
		refcount_inc(&current->sighand->count);
		return 0;
	}
	struct sighand_struct *sig = (struct sighand_struct *)kzalloc(sizeof(*sig), GFP_KERNEL);
	if (!sig)
		return -ENOMEM;
	spin_lock_init(&sig->siglock);
	refcount_set(&sig->count, 1);
	init_waitqueue_head(&sig->signalfd_wqh);
	spin_lock_irq(&current->sighand->siglock);
	memcpy(sig->action, current->sighand->action, sizeof(sig->action));
	spin_unlock_irq(&current->sighand->siglock);
	tsk->sighand = sig;
	return 0;
}

__weak void __cleanup_sighand(struct sighand_struct *sighand)
{
	if (sighand != &init_sighand && refcount_dec_and_test(&sighand->count))
		kfree(sighand);
}

__weak int copy_signal(unsigned long clone_flags, struct task_struct *tsk)
{
	init_boot_signal_state();
	if (clone_flags & CLONE_THREAD)
		return 0;
	struct signal_struct *sig = (struct signal_struct *)kzalloc(sizeof(*sig), GFP_KERNEL);
	if (!sig)
		return -ENOMEM;
	refcount_set(&sig->sigcnt, 1);
	atomic_set(&sig->live, 1);
	sig->nr_threads = 1;
	INIT_LIST_HEAD(&sig->thread_head);
	list_add_tail(&tsk->thread_node, &sig->thread_head);
	init_waitqueue_head(&sig->wait_chldexit);
	init_sigpending(&sig->shared_pending);
	INIT_HLIST_HEAD(&sig->multiprocess);
	seqlock_init(&sig->stats_lock);
	mutex_init(&sig->cred_guard_mutex);
	init_rwsem(&sig->exec_update_lock);
	sig->curr_target = tsk;
	task_lock(current->group_leader);
	memcpy(sig->rlim, current->signal->rlim, sizeof(sig->rlim));
	task_unlock(current->group_leader);
	sig->oom_score_adj = current->signal->oom_score_adj;
	sig->oom_score_adj_min = current->signal->oom_score_adj_min;
	tsk->signal = sig;
	return 0;
}

__weak void free_signal_struct(struct signal_struct *sig)
{
	if (sig != &init_signals)
		kfree(sig);
}

__weak void put_signal_struct(struct signal_struct *sig)
{
	if (sig != &init_signals && refcount_dec_and_test(&sig->sigcnt))
		free_signal_struct(sig);
}

__weak void __exit_signal(struct task_struct *tsk)
{
	struct signal_struct *sig = tsk->signal;
	struct sighand_struct *sighand = tsk->sighand;
	if (!sighand)
		return;
	spin_lock(&sighand->siglock);
	sig->utime += tsk->utime;
	sig->stime += tsk->stime;
	sig->nvcsw += tsk->nvcsw;
	sig->nivcsw += tsk->nivcsw;
	sig->nr_threads--;
	tsk->sighand = nullptr;
	spin_unlock(&sighand->siglock);
	__cleanup_sighand(sighand);
}

__weak void exit_signals(struct task_struct *tsk)
{
	tsk->flags |= PF_EXITING;
}

__weak bool do_notify_parent(struct task_struct *tsk, int sig)
{
	__wake_up_parent(tsk, tsk->parent);
	return false;
}

__weak void do_notify_parent_cldstop(struct task_struct *tsk, bool for_ptracer, int why) {}
__weak void recalc_sigpending(void) {}
__weak void task_join_group_stop(struct task_struct *task) {}
__weak int zap_other_threads(struct task_struct *p) { return 0; }
__weak int send_sig(int sig, struct task_struct *p, int priv) { return 0; }
__weak int group_send_sig_info(int sig, struct kernel_siginfo *info, struct task_struct *p, enum pid_type type)
{
	return 0;
}
__weak int kill_pgrp(struct pid *pid, int sig, int priv) { return 0; }
__weak void flush_sigqueue(struct sigpending *queue) {}

/* Memory: kernel threads have no address space, so nothing reaches these yet. */
__weak struct mm_struct *dup_mm(struct task_struct *tsk, struct mm_struct *oldmm) { return nullptr; }
__weak void mmput(struct mm_struct *mm) {}

/* Files: shared with the boot task until descriptor tables exist. */
__weak struct files_struct *dup_fd(struct files_struct *oldf, int *errorp)
{
	*errorp = -ENOMEM;
	return nullptr;
}
__weak void exit_files(struct task_struct *tsk) { tsk->files = nullptr; }
__weak struct fs_struct *copy_fs_struct(struct fs_struct *old) { return nullptr; }
__weak void exit_fs(struct task_struct *tsk) { tsk->fs = nullptr; }
__weak int get_unused_fd_flags(unsigned int flags) { return -EMFILE; }
__weak void put_unused_fd(unsigned int fd) {}
__weak void fd_install(unsigned int fd, struct file *file) {}
__weak void fput(struct file *file) {}
__weak struct file *anon_inode_getfile(const char *name, const struct file_operations *fops, void *priv, int flags)
{
	return (struct file *)ERR_PTR(-ENOMEM);
}

/* Scheduler task groups per session: every task stays in the root group until they exist. */
__weak void sched_autogroup_create_attach(struct task_struct *p) {}
__weak void sched_autogroup_exit_task(struct task_struct *p) {}
__weak struct sighand_struct *__lock_task_sighand(struct task_struct *tsk, unsigned long *flags)
{
	rcu_read_lock();
	for (;;) {
		struct sighand_struct *sighand = READ_ONCE(tsk->sighand);
		if (!sighand)
			break;
		spin_lock_irqsave(&sighand->siglock, *flags);
		if (likely(sighand == tsk->sighand)) {
			rcu_read_unlock();
			return sighand;
		}
		spin_unlock_irqrestore(&sighand->siglock, *flags);
	}
	rcu_read_unlock();
	return nullptr;
}
