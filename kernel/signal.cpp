/*
 * Signals: the signal state of tasks (queue entries charged to users, flushes, the pending
 * flag, locking another task's handler table, the records fork creates and exit releases).
 * Sending is in signal_send.cpp, delivery in signal_deliver.cpp, the system calls in
 * signal_syscalls.cpp.
 *
 * Locking: every queue change is made under the owner's sighand->siglock with interrupts off.
 */
#include <quarn/sched/mm.h>
#include <quarn/kernel.h>
#include <quarn/tty.h>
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
#include <quarn/sched/autogroup.h>
#include <quarn/signal.h>
#include <quarn/pid.h>
#include <quarn/posix-timers.h>
#include <quarn/jiffies.h>
#include <quarn/moduleparam.h>
#include <quarn/freezer.h>
#include <quarn/wait_bit.h>
#include <quarn/resource.h>
#include <quarn/cred.h>
#include <quarn/sched/user.h>
#include <quarn/capability.h>
#include <quarn/pending_proc.h>
#include <quarn/pid_namespace.h>
#include <quarn/uidgid.h>

struct signal_struct init_signals;
struct sighand_struct init_sighand;
int print_fatal_signals;
int show_unhandled_signals = 1;

static struct kmem_cache *sigqueue_cachep;
static struct kmem_cache *sighand_cachep;
static struct kmem_cache *signal_cachep;

static void init_sighand_struct(struct sighand_struct *sh)
{
	spin_lock_init(&sh->siglock);
	refcount_set(&sh->count, 1);
	init_waitqueue_head(&sh->signalfd_wqh);
}

static void init_signal_struct(struct signal_struct *sig)
{
	refcount_set(&sig->sigcnt, 1);
	atomic_set(&sig->live, 1);
	sig->nr_threads = 1;
	INIT_LIST_HEAD(&sig->thread_head);
	init_waitqueue_head(&sig->wait_chldexit);
	init_sigpending(&sig->shared_pending);
	INIT_HLIST_HEAD(&sig->multiprocess);
	seqlock_init(&sig->stats_lock);
	mutex_init(&sig->cred_guard_mutex);
	init_rwsem(&sig->exec_update_lock);
	/* The first process's limits (copies take their parent's at fork). */
	init_boot_rlimits(sig->rlim);
}

void signals_init(void)
{
	sigqueue_cachep = kmem_cache_create("sigqueue", sizeof(struct sigqueue), 8, SLAB_PANIC, nullptr);
	sighand_cachep = kmem_cache_create("sighand_cache", sizeof(struct sighand_struct), 8,
					   SLAB_PANIC | SLAB_TYPESAFE_BY_RCU, nullptr);
	signal_cachep = kmem_cache_create("signal_cache", sizeof(struct signal_struct), 8, SLAB_PANIC,
					  nullptr);

	/*
	 * The boot task's signal state. Tasks copied from it share these records until fork gives
	 * each process its own; the kernel's threads are not killed by default actions.
	 */
	init_sighand_struct(&init_sighand);
	init_signal_struct(&init_signals);
	/* The first process's limits that are not unlimited; every later one inherits them. */
	static const struct {
		unsigned int resource;
		unsigned long cur, max;
	} boot_limits[] = {
		{ RLIMIT_STACK, 8UL << 20, RLIM_INFINITY },
		{ RLIMIT_CORE, 0, RLIM_INFINITY },
		{ RLIMIT_NOFILE, 1024, 4096 },
		{ RLIMIT_MEMLOCK, 64UL << 10, 64UL << 10 },
		{ RLIMIT_MSGQUEUE, 819200, 819200 },
		{ RLIMIT_NICE, 0, 0 },
		{ RLIMIT_RTPRIO, 0, 0 },
	};
	for (auto &l : boot_limits) {
		init_signals.rlim[l.resource].rlim_cur = l.cur;
		init_signals.rlim[l.resource].rlim_max = l.max;
	}
	init_signals.flags = SIGNAL_UNKILLABLE;
	init_task.sighand = &init_sighand;
	init_task.signal = &init_signals;
	init_sigpending(&init_task.pending);
	sigemptyset(&init_task.blocked);
	sigemptyset(&init_task.real_blocked);
	sigemptyset(&init_task.saved_sigmask);
	init_task.sas_ss_flags = SS_DISABLE;
}

static int __init setup_print_fatal_signals(char *str)
{
	int v;

	if (get_option(&str, &v))
		print_fatal_signals = v;
	return 1;
}
__setup("print-fatal-signals=", setup_print_fatal_signals);

/* --- the users behind signals ------------------------------------------------------------ */

struct user_struct *task_real_user(struct task_struct *t)
{
	struct user_struct *user = nullptr;
	const struct cred *cred;

	rcu_read_lock();
	cred = __task_cred(t);
	if (cred && cred->user)
		user = get_uid(cred->user);
	rcu_read_unlock();
	return user;
}

atomic_t *user_sigpending(struct user_struct *up)
{
	return up ? &up->sigpending : &root_user.sigpending;
}

unsigned int task_real_uid(struct task_struct *t)
{
	const struct cred *cred;
	unsigned int uid = 0;

	rcu_read_lock();
	cred = __task_cred(t);
	if (cred)
		uid = cred->uid.val;
	rcu_read_unlock();
	return uid;
}

unsigned int task_saved_uid(struct task_struct *t)
{
	const struct cred *cred;
	unsigned int uid = 0;

	rcu_read_lock();
	cred = __task_cred(t);
	if (cred)
		uid = cred->suid.val;
	rcu_read_unlock();
	return uid;
}

unsigned int current_euid_val(void)
{
	return current->cred ? current->cred->euid.val : 0;
}

/* --- queue entries --------------------------------------------------------------------------- */

struct sigqueue *__sigqueue_alloc(int sig, struct task_struct *t, gfp_t flags, int override_rlimit)
{
	static DEFINE_RATELIMIT_STATE(print_dropped_signal, 1250, 10);
	struct sigqueue *q = nullptr;
	struct user_struct *user = task_real_user(t);
	atomic_t *count = user_sigpending(user);
	int n = atomic_inc_return(count);

	if (override_rlimit || (unsigned long)n <= task_rlimit(t, RLIMIT_SIGPENDING)) {
		q = (struct sigqueue *)kmem_cache_alloc(sigqueue_cachep, flags);
	} else if (print_fatal_signals && __ratelimit(&print_dropped_signal)) {
		pr_info("%s/%d: reached RLIMIT_SIGPENDING, dropped signal %d\n", current->comm,
			task_pid_nr(current), sig);
	}
	if (!q) {
		atomic_dec(count);
		free_uid(user);
		return nullptr;
	}
	INIT_LIST_HEAD(&q->list);
	q->flags = 0;
	q->user = user; /* the reference taken by task_real_user moves here */
	return q;
}

void __sigqueue_free(struct sigqueue *q)
{
	if (q->flags & SIGQUEUE_PREALLOC)
		return;
	atomic_dec(user_sigpending(q->user));
	free_uid(q->user);
	kmem_cache_free(sigqueue_cachep, q);
}

void flush_sigqueue(struct sigpending *queue)
{
	struct sigqueue *q, *n;

	sigemptyset(&queue->signal);
	list_for_each_entry_safe(q, n, &queue->list, list) {
		list_del_init(&q->list);
		__sigqueue_free(q);
	}
}

void flush_sigqueue_mask(sigset_t *mask, struct sigpending *s)
{
	struct sigqueue *q, *n;
	sigset_t m;

	sigandsets(&m, mask, &s->signal);
	if (sigisemptyset(&m))
		return;
	sigandnsets(&s->signal, &s->signal, mask);
	list_for_each_entry_safe(q, n, &s->list, list) {
		if (sigismember(mask, q->info.si_signo)) {
			list_del_init(&q->list);
			__sigqueue_free(q);
		}
	}
}

void flush_signals(struct task_struct *t)
{
	unsigned long flags;

	spin_lock_irqsave(&t->sighand->siglock, flags);
	clear_tsk_thread_flag(t, TIF_SIGPENDING);
	flush_sigqueue(&t->pending);
	flush_sigqueue(&t->signal->shared_pending);
	spin_unlock_irqrestore(&t->sighand->siglock, flags);
}

static void __flush_itimer_signals(struct sigpending *pending)
{
	sigset_t signal, retain;
	struct sigqueue *q, *n;

	signal = pending->signal;
	sigemptyset(&retain);
	list_for_each_entry_safe(q, n, &pending->list, list) {
		int sig = q->info.si_signo;

		if (likely(q->info.si_code != SI_TIMER)) {
			sigaddset(&retain, sig);
		} else {
			sigdelset(&signal, sig);
			list_del_init(&q->list);
			__sigqueue_free(q);
		}
	}
	sigorsets(&pending->signal, &signal, &retain);
}

void flush_itimer_signals(void)
{
	struct task_struct *tsk = current;
	unsigned long flags;

	spin_lock_irqsave(&tsk->sighand->siglock, flags);
	__flush_itimer_signals(&tsk->pending);
	__flush_itimer_signals(&tsk->signal->shared_pending);
	spin_unlock_irqrestore(&tsk->sighand->siglock, flags);
}

void ignore_signals(struct task_struct *t)
{
	for (int i = 0; i < _NSIG; ++i)
		t->sighand->action[i].sa.sa_handler = SIG_IGN;
	flush_signals(t);
}

void flush_signal_handlers(struct task_struct *t, int force_default)
{
	struct k_sigaction *ka = &t->sighand->action[0];

	for (int i = _NSIG; i != 0; --i, ++ka) {
		if (force_default || ka->sa.sa_handler != SIG_IGN)
			ka->sa.sa_handler = SIG_DFL;
		ka->sa.sa_flags = 0;
		ka->sa.sa_restorer = 0;
		sigemptyset(&ka->sa.sa_mask);
	}
}

bool unhandled_signal(struct task_struct *tsk, int sig)
{
	unsigned long handler = tsk->sighand->action[sig - 1].sa.sa_handler;

	if (tsk->tgid == 1)
		return true;
	if (handler != SIG_IGN && handler != SIG_DFL)
		return false;
	return !tsk->ptrace;
}

/* --- the pending flag ---------------------------------------------------------------------- */

static bool has_pending_signals(const sigset_t *signal, const sigset_t *blocked)
{
	return (signal->sig[0] & ~blocked->sig[0]) != 0;
}

#define PENDING_JOBCTL_MASK (JOBCTL_STOP_PENDING | JOBCTL_TRAP_STOP | JOBCTL_TRAP_NOTIFY | JOBCTL_TRAP_FREEZE)

bool recalc_sigpending_tsk(struct task_struct *t)
{
	if ((t->jobctl & PENDING_JOBCTL_MASK) || has_pending_signals(&t->pending.signal, &t->blocked) ||
	    has_pending_signals(&t->signal->shared_pending.signal, &t->blocked)) {
		set_tsk_thread_flag(t, TIF_SIGPENDING);
		return true;
	}
	return false;
}

void recalc_sigpending(void)
{
	if (!recalc_sigpending_tsk(current) && !freezing(current) &&
	    !test_tsk_thread_flag(current, TIF_PATCH_PENDING))
		clear_tsk_thread_flag(current, TIF_SIGPENDING);
}

void recalc_sigpending_and_wake(struct task_struct *t)
{
	if (recalc_sigpending_tsk(t))
		signal_wake_up_state(t, 0);
}

void calculate_sigpending(void)
{
	spin_lock_irq(&current->sighand->siglock);
	set_tsk_thread_flag(current, TIF_SIGPENDING);
	recalc_sigpending();
	spin_unlock_irq(&current->sighand->siglock);
}

bool fatal_signal_pending(struct task_struct *p)
{
	return signal_pending(p) && sigismember(&p->pending.signal, SIGKILL);
}

struct sighand_struct *__lock_task_sighand(struct task_struct *tsk, unsigned long *flags)
{
	struct sighand_struct *sighand;

	rcu_read_lock();
	for (;;) {
		sighand = READ_ONCE(tsk->sighand);
		if (unlikely(sighand == nullptr))
			break;
		spin_lock_irqsave(&sighand->siglock, *flags);
		if (likely(sighand == READ_ONCE(tsk->sighand)))
			break;
		spin_unlock_irqrestore(&sighand->siglock, *flags);
	}
	rcu_read_unlock();
	return sighand;
}

void signal_wake_up_state(struct task_struct *t, unsigned int state)
{
	set_tsk_thread_flag(t, TIF_SIGPENDING);
	if (!wake_up_state(t, state | TASK_INTERRUPTIBLE))
		kick_process(t);
}

void signal_wake_up(struct task_struct *t, bool resume)
{
	signal_wake_up_state(t, resume ? TASK_WAKEKILL : 0);
}

void signal_set_stop_flags(struct signal_struct *sig, unsigned int flags)
{
	WARN_ON(sig->flags & (SIGNAL_GROUP_EXIT | SIGNAL_GROUP_COREDUMP));
	sig->flags = (sig->flags & ~SIGNAL_STOP_MASK) | flags;
}

/* --- fork and exit ------------------------------------------------------------------------- */

int copy_sighand(unsigned long clone_flags, struct task_struct *tsk)
{
	struct sighand_struct *sig;

	/* The child's own signal state starts empty (its mask and alternate stack are inherited). */
	init_sigpending(&tsk->pending);
	sigemptyset(&tsk->real_blocked);
	tsk->jobctl = 0;
	tsk->restore_sigmask = 0;
	tsk->last_siginfo = nullptr;
	if (clone_flags & CLONE_VM && !(clone_flags & CLONE_VFORK))
		tsk->sas_ss_sp = tsk->sas_ss_size = 0, tsk->sas_ss_flags = SS_DISABLE;

	if (clone_flags & CLONE_SIGHAND) {
		refcount_inc(&current->sighand->count);
		return 0;
	}
	sig = (struct sighand_struct *)kmem_cache_alloc(sighand_cachep, GFP_KERNEL);
	if (!sig)
		return -ENOMEM;
	init_sighand_struct(sig);
	spin_lock_irq(&current->sighand->siglock);
	memcpy(sig->action, current->sighand->action, sizeof(sig->action));
	spin_unlock_irq(&current->sighand->siglock);
	RCU_INIT_POINTER(tsk->sighand, sig);
	return 0;
}

/*
 * Exec of a process that shares its handler table with another process (clone with
 * CLONE_SIGHAND but not CLONE_THREAD): it gets a private copy, switched in under the task-list
 * lock and the old table's lock, and drops its use of the old one.
 */
int unshare_sighand_for_exec(struct task_struct *tsk)
{
	struct sighand_struct *oldsighand = tsk->sighand;
	struct sighand_struct *newsighand =
		(struct sighand_struct *)kmem_cache_alloc(sighand_cachep, GFP_KERNEL);
	if (!newsighand)
		return -ENOMEM;
	init_sighand_struct(newsighand);

	write_lock_irq(&tasklist_lock);
	spin_lock(&oldsighand->siglock);
	memcpy(newsighand->action, oldsighand->action, sizeof(newsighand->action));
	rcu_assign_pointer(tsk->sighand, newsighand);
	spin_unlock(&oldsighand->siglock);
	write_unlock_irq(&tasklist_lock);

	__cleanup_sighand(oldsighand);
	return 0;
}

void __cleanup_sighand(struct sighand_struct *sighand)
{
	if (sighand != &init_sighand && refcount_dec_and_test(&sighand->count))
		kmem_cache_free(sighand_cachep, sighand);
}

int copy_signal(unsigned long clone_flags, struct task_struct *tsk)
{
	struct signal_struct *sig;

	if (clone_flags & CLONE_THREAD)
		return 0;
	sig = (struct signal_struct *)kmem_cache_zalloc(signal_cachep, GFP_KERNEL);
	if (!sig)
		return -ENOMEM;
	init_signal_struct(sig);
	sig->curr_target = tsk;
	list_add_tail(&tsk->thread_node, &sig->thread_head);
	/* The limits are inherited; the group's other state starts afresh. */
	task_lock(current->group_leader);
	memcpy(sig->rlim, current->signal->rlim, sizeof(sig->rlim));
	task_unlock(current->group_leader);
	sig->oom_score_adj = current->signal->oom_score_adj;
	sig->oom_score_adj_min = current->signal->oom_score_adj_min;
	sig->has_child_subreaper = current->signal->has_child_subreaper ||
				   current->signal->is_child_subreaper;
	tty_audit_fork(sig);
	sched_autogroup_fork(sig);
	tsk->signal = sig;
	return 0;
}

void free_signal_struct(struct signal_struct *sig)
{
	sched_autogroup_exit(sig);
	/* An OOM victim's address space stays pinned for as long as its signal record. */
	if (sig->oom_mm)
		mmdrop(sig->oom_mm);
	if (sig != &init_signals)
		kmem_cache_free(signal_cachep, sig);
}

void put_signal_struct(struct signal_struct *sig)
{
	if (sig != &init_signals && refcount_dec_and_test(&sig->sigcnt))
		free_signal_struct(sig);
}

void __exit_signal(struct task_struct *tsk)
{
	struct signal_struct *sig = tsk->signal;
	struct sighand_struct *sighand = tsk->sighand;

	if (!sighand)
		return;
	spin_lock(&sighand->siglock);
	if (!thread_group_empty(tsk) && sig->curr_target == tsk)
		sig->curr_target = next_thread(tsk);
	/* A dead thread's times stay with the group. */
	sig->utime += tsk->utime;
	sig->stime += tsk->stime;
	sig->gtime += tsk->gtime;
	sig->nvcsw += tsk->nvcsw;
	sig->nivcsw += tsk->nivcsw;
	sig->nr_threads--;
	flush_sigqueue(&tsk->pending);
	tsk->sighand = nullptr;
	spin_unlock(&sighand->siglock);
	__cleanup_sighand(sighand);
	clear_tsk_thread_flag(tsk, TIF_SIGPENDING);
	if (sig != &init_signals && sig->nr_threads <= 0)
		flush_sigqueue(&sig->shared_pending);
}
