/*
 * The per-thread-group signal state (signal_struct), the shared handler table
 * (sighand_struct), the job-control bits of a task and the signal services other areas call:
 * fork and exit, exec, the senders, delivery on the way to user mode.
 *
 * Lock order: tasklist_lock -> sighand->siglock (always with interrupts off) -> task pi_lock.
 * A parent's siglock is taken while the child's own is not held.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/list.h>
#include <quarn/atomic.h>
#include <quarn/refcount.h>
#include <quarn/spinlock.h>
#include <quarn/wait.h>
#include <quarn/mutex.h>
#include <quarn/rwsem.h>
#include <quarn/seqlock.h>
#include <quarn/signal_types.h>
#include <quarn/pending_sig.h>
#include <quarn/sched.h>
#include <quarn/sched/task.h>
#include <quarn/ptrace.h>

struct task_struct;
struct pid;
struct tty_struct;
struct pt_regs;
struct mm_struct;

/* The handler table, shared by tasks cloned with CLONE_SIGHAND. */
struct sighand_struct {
	spinlock_t siglock; /* guards everything below, the pending queues and blocked masks of every
			     * task using the table, the group's shared queue and its job-control state */
	refcount_t count;
	wait_queue_head_t signalfd_wqh;
	struct k_sigaction action[_NSIG];
};

/* A fork in progress collects the signals sent meanwhile to its process group or session. */
struct multiprocess_signals {
	sigset_t signal;
	struct hlist_node node;
};

/* signal_struct.flags */
#define SIGNAL_STOP_STOPPED   0x00000001 /* the group is stopped */
#define SIGNAL_STOP_CONTINUED 0x00000002 /* SIGCONT arrived; a waiter may report it */
#define SIGNAL_GROUP_EXIT     0x00000004 /* the group is exiting */
#define SIGNAL_GROUP_COREDUMP 0x00000008 /* a core dump is under way */
#define SIGNAL_CLD_STOPPED    0x00000010 /* the parent is still to be told CLD_STOPPED */
#define SIGNAL_CLD_CONTINUED  0x00000020 /* ... or CLD_CONTINUED */
#define SIGNAL_CLD_MASK       (SIGNAL_CLD_STOPPED | SIGNAL_CLD_CONTINUED)
#define SIGNAL_UNKILLABLE     0x00000040 /* the init of a PID namespace */
#define SIGNAL_STOP_MASK      (SIGNAL_CLD_MASK | SIGNAL_STOP_STOPPED | SIGNAL_STOP_CONTINUED)

/* One per thread group. Fields marked "siglock" are guarded by sighand->siglock. */
struct tty_audit_buf;
struct autogroup;

/* What BSD process accounting adds up over a thread group's threads. */
struct pacct_struct {
	int ac_flag;
	long ac_exitcode;
	unsigned long ac_mem; /* KiB */
	u64 ac_utime, ac_stime;
	unsigned long ac_minflt, ac_majflt;
};

struct signal_struct {
	refcount_t sigcnt;
	atomic_t live; /* threads not yet exited */
	int nr_threads;
	struct list_head thread_head;

	wait_queue_head_t wait_chldexit; /* wait4/waitid sleep here */

	struct task_struct *curr_target; /* siglock: where the thread search starts */
	struct sigpending shared_pending; /* siglock */
	struct hlist_head multiprocess;   /* siglock */

	int group_exit_code; /* siglock: exit status of a group exit, or the group-stop signal */
	int notify_count;
	struct task_struct *group_exit_task;
	int group_stop_count; /* siglock: threads that still have to stop */
	unsigned int flags;   /* siglock: SIGNAL_* */

	unsigned int is_child_subreaper : 1;
	unsigned int has_child_subreaper : 1;

	/*
	 * The POSIX and interval timers of the group live with the time code (its per-process
	 * timer record, found from the group leader); this record holds no copy of them.
	 */

	struct pid *pids[PIDTYPE_MAX]; /* the group's PID, TGID, process group and session */

	struct pid *tty_old_pgrp;
	int leader; /* session leader */
	struct tty_struct *tty;
	unsigned int audit_tty;               /* AUDIT_TTY_* switches, inherited at fork */
	struct tty_audit_buf *tty_audit_buf;  /* terminal input not yet audited */

	/* Accounting: dead threads' and reaped children's times (ns) and counters. */
	seqlock_t stats_lock;
	u64 utime, stime, cutime, cstime, gtime, cgtime;
	unsigned long nvcsw, nivcsw, cnvcsw, cnivcsw;
	unsigned long min_flt, maj_flt, cmin_flt, cmaj_flt;
	unsigned long inblock, oublock, cinblock, coublock;
	unsigned long maxrss, cmaxrss;
	u64 sum_sched_runtime;

	struct rlimit rlim[RLIM_NLIMITS];

	struct pacct_struct pacct; /* BSD process accounting totals; guarded by siglock */

	struct autogroup *autogroup; /* the session's scheduling group; changed under siglock */

	bool oom_flag_origin;
	short oom_score_adj;
	short oom_score_adj_min;
	struct mm_struct *oom_mm;

	struct mutex cred_guard_mutex; /* held by exec and ptrace attach */
	struct rw_semaphore exec_update_lock;
};

/* task_struct.jobctl bits (siglock) */
#define JOBCTL_STOP_SIGMASK  0xffffUL
#define JOBCTL_STOP_DEQUEUED (1UL << 16)
#define JOBCTL_STOP_PENDING  (1UL << 17)
#define JOBCTL_STOP_CONSUME  (1UL << 18)
#define JOBCTL_TRAP_STOP     (1UL << 19)
#define JOBCTL_TRAP_NOTIFY   (1UL << 20)
#define JOBCTL_TRAPPING      (1UL << 21)
#define JOBCTL_LISTENING     (1UL << 22)
#define JOBCTL_TRAP_FREEZE   (1UL << 23)
#define JOBCTL_TRAPPING_BIT  21
#define JOBCTL_TRAP_MASK     (JOBCTL_TRAP_STOP | JOBCTL_TRAP_NOTIFY)
#define JOBCTL_PENDING_MASK  (JOBCTL_STOP_PENDING | JOBCTL_TRAP_MASK)

void ptrace_trap_notify(struct task_struct *t);

/* Results of the signal_generate trace point. */
enum {
	TRACE_SIGNAL_DELIVERED,
	TRACE_SIGNAL_IGNORED,
	TRACE_SIGNAL_ALREADY_PENDING,
	TRACE_SIGNAL_OVERFLOW_FAIL,
	TRACE_SIGNAL_LOSE_INFO,
};

extern struct signal_struct init_signals;
extern struct sighand_struct init_sighand;
extern int print_fatal_signals;
extern int show_unhandled_signals;

/* --- state, fork, exec and exit ---------------------------------------------------------- */
void signals_init(void);
int copy_sighand(unsigned long clone_flags, struct task_struct *tsk);
int copy_signal(unsigned long clone_flags, struct task_struct *tsk);
void __cleanup_sighand(struct sighand_struct *sighand);
void free_signal_struct(struct signal_struct *sig);
void put_signal_struct(struct signal_struct *sig);
/* Unhooks an exiting task from its group's signal state (release path, tasklist_lock held). */
void __exit_signal(struct task_struct *tsk);
void exit_signals(struct task_struct *tsk);
void calculate_sigpending(void);
void flush_signals(struct task_struct *t);
void flush_itimer_signals(void);
void ignore_signals(struct task_struct *t);
void flush_signal_handlers(struct task_struct *t, int force_default);
void flush_sigqueue(struct sigpending *queue);
void flush_sigqueue_mask(sigset_t *mask, struct sigpending *s);
bool unhandled_signal(struct task_struct *tsk, int sig);

struct sigqueue *__sigqueue_alloc(int sig, struct task_struct *t, gfp_t flags, int override_rlimit);
void __sigqueue_free(struct sigqueue *q);

bool recalc_sigpending_tsk(struct task_struct *t);
void recalc_sigpending(void);
void recalc_sigpending_and_wake(struct task_struct *t);

struct sighand_struct *__lock_task_sighand(struct task_struct *tsk, unsigned long *flags);
static inline struct sighand_struct *lock_task_sighand(struct task_struct *tsk, unsigned long *flags)
{
	return __lock_task_sighand(tsk, flags);
}
static inline void unlock_task_sighand(struct task_struct *tsk, unsigned long *flags);

/* --- sending ------------------------------------------------------------------------------- */
bool prepare_signal(int sig, struct task_struct *p, bool force);
[[nodiscard]] int __send_signal(int sig, struct kernel_siginfo *info, struct task_struct *t,
				enum pid_type type, bool force);
int send_signal(int sig, struct kernel_siginfo *info, struct task_struct *t, enum pid_type type);
void complete_signal(int sig, struct task_struct *p, enum pid_type type);
int __group_send_sig_info(int sig, struct kernel_siginfo *info, struct task_struct *p);
int do_send_sig_info(int sig, struct kernel_siginfo *info, struct task_struct *p, enum pid_type type);
int check_kill_permission(int sig, struct kernel_siginfo *info, struct task_struct *t);
int group_send_sig_info(int sig, struct kernel_siginfo *info, struct task_struct *p, enum pid_type type);
int zap_other_threads(struct task_struct *p);

int kill_pid_info(int sig, struct kernel_siginfo *info, struct pid *pid);
int kill_pid(struct pid *pid, int sig, int priv);
int kill_pgrp(struct pid *pid, int sig, int priv);
int __kill_pgrp_info(int sig, struct kernel_siginfo *info, struct pid *pgrp);
int kill_something_info(int sig, struct kernel_siginfo *info, pid_t pid);
int do_send_specific(pid_t tgid, pid_t pid, int sig, struct kernel_siginfo *info);
int do_tkill(pid_t tgid, pid_t pid, int sig);
int do_rt_sigqueueinfo(pid_t pid, int sig, struct kernel_siginfo *info);
int do_rt_tgsigqueueinfo(pid_t tgid, pid_t pid, int sig, struct kernel_siginfo *info);

int send_sig_info(int sig, struct kernel_siginfo *info, struct task_struct *p);
int send_sig(int sig, struct task_struct *p, int priv);
int send_sig_fault(int sig, int code, void *addr, struct task_struct *t);
int send_sig_mceerr(int code, void *addr, short lsb, struct task_struct *t);

int force_sig_info_to_task(struct kernel_siginfo *info, struct task_struct *t);
int force_sig_info(struct kernel_siginfo *info);
void force_sig(int sig);
void force_sig_bus(void);
/* Exec: give the task a private copy of a handler table it shares with another process. */
[[nodiscard]] int unshare_sighand_for_exec(struct task_struct *tsk);
void force_sigsegv(int sig);
int force_sig_fault(int sig, int code, void *addr);
int force_sig_fault_to_task(int sig, int code, void *addr, struct task_struct *t);
int force_sig_mceerr(int code, void *addr, short lsb);
int force_sig_bnderr(void *addr, void *lower, void *upper);
int force_sig_pkuerr(void *addr, u32 pkey);
int force_sig_ptrace_errno_trap(int errno, void *addr);

/* Returns whether the child is to be reaped at once (caller holds tasklist_lock). */
bool do_notify_parent(struct task_struct *tsk, int sig);
void do_notify_parent_cldstop(struct task_struct *tsk, bool for_ptracer, int why);

/* --- dequeuing, delivery and job control ----------------------------------------------------- */
int dequeue_signal(struct task_struct *tsk, sigset_t *mask, kernel_siginfo_t *info);
int next_signal(struct sigpending *pending, sigset_t *mask);
bool get_signal(struct ksignal *ksig);
void signal_setup_done(int failed, struct ksignal *ksig, int stepping);
void signal_wake_up_state(struct task_struct *t, unsigned int state);
void signal_wake_up(struct task_struct *t, bool resume);
bool task_set_jobctl_pending(struct task_struct *task, unsigned long mask);
void task_clear_jobctl_pending(struct task_struct *task, unsigned long mask);
void task_clear_jobctl_trapping(struct task_struct *task);
bool task_participate_group_stop(struct task_struct *task);
void task_join_group_stop(struct task_struct *task);
bool do_signal_stop(int signr);
void retarget_shared_pending(struct task_struct *tsk, sigset_t *which);
/* Sets the stop state bits of a group (SIGNAL_STOP_MASK replaced by `flags`). Caller holds siglock. */
void signal_set_stop_flags(struct signal_struct *sig, unsigned int flags);

/* --- masks, actions, waiting -------------------------------------------------------------- */
int do_sigaction(int sig, struct k_sigaction *act, struct k_sigaction *oact);
void kernel_sigaction(int sig, unsigned long handler);
int sigprocmask(int how, sigset_t *set, sigset_t *oldset);
void __set_current_blocked(const sigset_t *newset);
void set_current_blocked(sigset_t *newset);
void restore_saved_sigmask(void);
int set_user_sigmask(user_ptr<const sigset_t> umask, size_t sigsetsize);
int sigsuspend(sigset_t *set);
void do_sigpending(sigset_t *set);
long do_no_restart_syscall(struct restart_block *param);

/* The task's alternate stack. */
int on_sig_stack(unsigned long sp);
int sas_ss_flags(unsigned long sp);
int __save_altstack(user_ptr<stack_t> uss, unsigned long sp);
int restore_altstack(user_ptr<const stack_t> uss);

/* Called on the way to user mode with TIF_SIGPENDING set (architecture code). */
void do_signal(struct pt_regs *regs);
void arch_do_signal(struct pt_regs *regs);


static inline void unlock_task_sighand(struct task_struct *tsk, unsigned long *flags)
{
	spin_unlock_irqrestore(&tsk->sighand->siglock, *flags);
}

/* The thread-group walk: every thread of p's group, starting with p. */
static inline struct task_struct *next_thread(const struct task_struct *p)
{
	return list_entry(READ_ONCE(p->thread_group.next), struct task_struct, thread_group);
}
static inline bool same_thread_group(struct task_struct *p, struct task_struct *c)
{
	return p->group_leader == c->group_leader;
}
static inline bool thread_group_empty(struct task_struct *p) { return list_empty(&p->thread_group); }
static inline bool sigkill_pending(struct task_struct *tsk)
{
	return sigismember(&tsk->pending.signal, SIGKILL) ||
	       sigismember(&tsk->signal->shared_pending.signal, SIGKILL);
}
static inline bool signal_group_exit(const struct signal_struct *sig)
{
	return (sig->flags & SIGNAL_GROUP_EXIT) || sig->group_exit_task != nullptr;
}
static inline unsigned long task_rlimit(const struct task_struct *t, unsigned int limit)
{
	return READ_ONCE(t->signal->rlim[limit].rlim_cur);
}

/* Does this handler ignore `sig` (SIG_IGN, or SIG_DFL for a signal ignored by default)? */
static inline bool sig_handler_ignored(unsigned long handler, int sig)
{
	return handler == SIG_IGN || (handler == SIG_DFL && sig_kernel_ignore(sig));
}
