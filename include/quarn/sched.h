/*
 * The task record, task states and flags, the running task (`current`) and the scheduler's
 * public entry points: blocking, waking, voluntary preemption points and task references.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/user_ptr.h>
#include <quarn/compiler.h>
#include <quarn/list.h>
#include <quarn/llist.h>
#include <quarn/rbtree.h>
#include <quarn/plist.h>
#include <quarn/refcount.h>
#include <quarn/cpumask.h>
#include <quarn/spinlock.h>
#include <quarn/percpu.h>
#include <quarn/bitops.h>
#include <quarn/hrtimer.h>
#include <quarn/restart_block.h>
#include <quarn/signal_types.h>
#include <quarn/sched/uclamp.h>
#include <quarn/sched/cputime.h>
#include <quarn/mutex.h>
#include <quarn/uidgid.h>
#include <quarn/seccomp.h>
#include <quarn/sem.h>
#include <quarn/shm.h>
#include <asm/thread_struct.h>

#define TASK_COMM_LEN 16
#define STACK_END_MAGIC 0x57AC6E9DUL

/* --- task states (values of task_struct::state) -------------------------------------------- */
#define TASK_RUNNING         0x0000
#define TASK_INTERRUPTIBLE   0x0001
#define TASK_UNINTERRUPTIBLE 0x0002
#define __TASK_STOPPED       0x0004
#define __TASK_TRACED        0x0008
#define EXIT_DEAD            0x0010
#define EXIT_ZOMBIE          0x0020
#define EXIT_TRACE           (EXIT_ZOMBIE | EXIT_DEAD)
#define TASK_PARKED          0x0040
#define TASK_DEAD            0x0080
#define TASK_WAKEKILL        0x0100
#define TASK_WAKING          0x0200
#define TASK_NOLOAD          0x0400
#define TASK_NEW             0x0800
#define TASK_KILLABLE        (TASK_WAKEKILL | TASK_UNINTERRUPTIBLE)
#define TASK_STOPPED         (TASK_WAKEKILL | __TASK_STOPPED)
#define TASK_TRACED          (TASK_WAKEKILL | __TASK_TRACED)
#define TASK_IDLE            (TASK_UNINTERRUPTIBLE | TASK_NOLOAD)
#define TASK_NORMAL          (TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE)

/* --- task flags (task_struct::flags) --------------------------------------------------------- */
#define PF_IDLE            0x00000002
#define PF_EXITING         0x00000004
#define PF_GUEST_VCPU      0x00000010 /* the task is running a virtual CPU */
#define PF_WQ_WORKER       0x00000020
#define PF_FORKNOEXEC      0x00000040
#define PF_SUPERPRIV       0x00000100
#define PF_DUMPCORE        0x00000200
#define PF_SIGNALED        0x00000400
#define PF_MEMALLOC        0x00000800
#define PF_NPROC_EXCEEDED  0x00001000
#define PF_USED_ASYNC      0x00004000
#define PF_NOFREEZE        0x00008000
#define PF_FROZEN          0x00010000
#define PF_KTHREAD         0x00200000
#define PF_RANDOMIZE       0x00400000
#define PF_MEMSTALL        0x01000000
#define PF_UMH             0x02000000
#define PF_NO_SETAFFINITY  0x04000000
#define PF_FREEZER_SKIP    0x40000000 /* sleeps where it counts as frozen: not waited for */
#define PF_SUSPEND_TASK    0x80000000

/* --- policies and priorities ----------------------------------------------------------------- */
#define SCHED_NORMAL   0
#define SCHED_FIFO     1
#define SCHED_RR       2
#define SCHED_BATCH    3
#define SCHED_IDLE     5
#define SCHED_DEADLINE 6

#define MAX_NICE       19
#define MIN_NICE       -20
#define NICE_WIDTH     (MAX_NICE - MIN_NICE + 1)
#define MAX_USER_RT_PRIO 100
#define MAX_RT_PRIO    MAX_USER_RT_PRIO
#define MAX_PRIO       (MAX_RT_PRIO + NICE_WIDTH)
#define DEFAULT_PRIO   (MAX_RT_PRIO + NICE_WIDTH / 2)
#define NICE_TO_PRIO(nice) ((nice) + DEFAULT_PRIO)
#define PRIO_TO_NICE(prio) ((prio) - DEFAULT_PRIO)

/* Policy-argument values of the scheduling calls. */
#define SCHED_OTHER          SCHED_NORMAL
#define SCHED_POLICY_BATCH   SCHED_BATCH
#define SCHED_POLICY_IDLE    SCHED_IDLE
#define POLICY_UNCHANGED     (-1)
#define POLICY_RESET_ON_FORK 0x40000000

/* sched_attr::sched_flags */
#define ATTR_FLAG_RESET_ON_FORK   0x01
#define ATTR_FLAG_RECLAIM         0x02
#define ATTR_FLAG_DL_OVERRUN      0x04
#define ATTR_FLAG_KEEP_POLICY     0x08
#define ATTR_FLAG_KEEP_PARAMS     0x10
#define ATTR_FLAG_CLAMP_MIN       0x20
#define ATTR_FLAG_CLAMP_MAX       0x40
#define ATTR_FLAG_GOVERNOR_THREAD 0x10000000
#define ATTR_FLAG_KEEP_ALL        (ATTR_FLAG_KEEP_POLICY | ATTR_FLAG_KEEP_PARAMS)
#define ATTR_FLAG_CLAMP           (ATTR_FLAG_CLAMP_MIN | ATTR_FLAG_CLAMP_MAX)
#define ATTR_FLAGS_ALL            0x7f
#define ATTR_FLAGS_DL             (ATTR_FLAG_RECLAIM | ATTR_FLAG_DL_OVERRUN | ATTR_FLAG_GOVERNOR_THREAD)

#define ATTR_SIZE_BASE        48
#define ATTR_SIZE_WITH_CLAMPS 56

/* The scheduling parameter records of the user ABI. */
struct sched_param {
	int sched_priority;
};

struct sched_attr {
	u32 size;
	u32 sched_policy;
	u64 sched_flags;
	s32 sched_nice;
	u32 sched_priority;
	u64 sched_runtime;
	u64 sched_deadline;
	u64 sched_period;
	u32 sched_util_min;
	u32 sched_util_max;
};
static_assert(sizeof(struct sched_attr) == ATTR_SIZE_WITH_CLAMPS, "sched_attr is part of the ABI");

/* The longest sleep: schedule_timeout treats it as no limit. */
#define MAX_SCHEDULE_TIMEOUT LONG_MAX
#define SCHED_TIMEOUT_FOREVER LONG_MAX

/* --- thread information: the first member of every task --------------------------------------- */
#define TIF_SYSCALL_TRACE 0
#define TIF_NOTIFY_RESUME 1
#define TIF_SIGPENDING    2
#define TIF_NEED_RESCHED  3
#define TIF_SSBD          5 /* speculative store bypass disabled for this task */
#define TIF_SYSCALL_EMU   6
#define TIF_SECCOMP       8
#define TIF_SPEC_IB       9 /* indirect-branch speculation restricted (STIBP) for this task */
#define TIF_SPEC_FORCE_UPDATE 10 /* refresh the two above from the atomic flags at the next switch */
#define TIF_USER_RETURN_NOTIFY 11
#define TIF_PATCH_PENDING 13
#define TIF_NEED_FPU_LOAD 14
#define TIF_MEMDIE        20 /* chosen by the out-of-memory killer: must be allowed to exit */
#define TIF_POLLING_NRFLAG 21
#define TIF_IA32          17
#define TIF_SYSCALL_TRACEPOINT 28
#define TIF_ADDR32        29
#define TIF_X32           30

/* thread_info::status */
#define TS_COMPAT 0x0002 /* executing a 32-bit system call */

/* task_struct::atomic_flags bits */
#define PFA_NO_NEW_PRIVS 0
#define PFA_SPEC_SSB_DISABLE 3
#define PFA_SPEC_SSB_FORCE_DISABLE 4
#define PFA_SPEC_IB_DISABLE 5
#define PFA_SPEC_IB_FORCE_DISABLE 6
#define PFA_SPEC_SSB_NOEXEC 7 /* store bypass disabled only until the next exec */

struct thread_info {
	unsigned long flags; /* atomic bits, set by other CPUs too */
	u32 status;
};

/* --- scheduling records -------------------------------------------------------------------------- */
struct load_weight {
	unsigned long weight;
	u32 inv_weight;
};

struct sched_statistics {
	u64 wait_start, wait_max, wait_count, wait_sum, iowait_count, iowait_sum;
	u64 sleep_start, sleep_max;
	s64 sum_sleep_runtime;
	u64 block_start, block_max, exec_max, slice_max;
	u64 nr_migrations_cold, nr_failed_migrations_affine, nr_failed_migrations_running;
	u64 nr_failed_migrations_hot, nr_forced_migrations;
	u64 nr_wakeups, nr_wakeups_sync, nr_wakeups_migrate, nr_wakeups_local, nr_wakeups_remote;
	u64 nr_wakeups_affine, nr_wakeups_affine_attempts, nr_wakeups_passive, nr_wakeups_idle;
};

/* Estimated utilisation of a task (and, for a queue, the sum over its queued tasks). */
struct util_est {
	unsigned int enqueued;
	unsigned int ewma;
};

struct sched_avg {
	u64 last_update_time;
	u64 load_sum;
	u64 runnable_load_sum;
	u32 util_sum;
	u32 period_contrib;
	unsigned long load_avg;
	unsigned long runnable_load_avg;
	unsigned long util_avg;
	struct util_est util_est;
};

struct cfs_rq;

struct sched_entity {
	struct load_weight load;
	unsigned long runnable_weight;
	struct rb_node run_node;
	struct list_head group_node;
	unsigned int on_rq;
	u64 exec_start;
	u64 sum_exec_runtime;
	u64 vruntime;
	u64 prev_sum_exec_runtime;
	u64 nr_migrations;
	struct sched_statistics statistics;
	int depth;
	struct sched_entity *parent;
	struct cfs_rq *cfs_rq; /* the queue this entity is (to be) queued on */
	struct cfs_rq *my_q;   /* the queue a group entity owns; null for a task */
	struct sched_avg avg;
};

struct sched_rt_entity {
	struct list_head run_list;
	unsigned long timeout;
	unsigned long watchdog_stamp;
	unsigned int time_slice;
	unsigned short on_rq;
	unsigned short on_list;
	struct sched_rt_entity *back;
	struct sched_rt_entity *parent;
};

/*
 * A deadline task's constant-bandwidth server: its declared parameters, the budget and
 * absolute deadline of its current instance, and its replenishment and zero-lag timers.
 * Guarded by the run-queue lock of the task.
 */
struct sched_dl_entity {
	struct rb_node rb_node;
	u64 dl_runtime, dl_deadline, dl_period, dl_bw, dl_density;
	s64 runtime;
	u64 deadline; /* in run-queue clock time */
	unsigned int flags;
	unsigned int dl_throttled : 1;
	unsigned int dl_boosted : 1;
	unsigned int dl_yielded : 1;
	unsigned int dl_non_contending : 1;
	unsigned int dl_overrun : 1;
	struct hrtimer dl_timer;
	struct hrtimer inactive_timer;
};

struct sched_info {
	unsigned long pcount;
	unsigned long long run_delay;
	unsigned long long last_arrival;
	unsigned long long last_queued;
};

struct wake_q_node {
	struct wake_q_node *next;
};

struct sched_class;
struct task_group;
struct mm_struct;
struct completion;
struct rt_mutex_waiter;
struct vm_struct;
struct kthread;
struct cred;
struct pid;
struct audit_context;
struct io_context;
struct kernel_siginfo;
struct robust_list_head;
struct compat_robust_list_head;
struct futex_pi_state;
struct rseq;
struct task_delay_info;

/* One pid_links entry per ID type (thread, group, process group, session). */
#define PIDTYPE_MAX_NR 4

struct fs_struct;
struct files_struct;
struct nsproxy;
struct signal_struct;
struct sighand_struct;

struct numa_group;
struct capture_control;
struct task_struct {
	struct thread_info thread_info; /* first: the entry code reaches it at offset 0 */
	volatile long state;
	void *stack; /* lowest address of the 16 KiB kernel stack */
	refcount_t usage;
	unsigned int flags;
	unsigned int ptrace;

	struct llist_node wake_entry;
	int on_cpu; /* 1 while current on a CPU or being switched away from */
	unsigned int cpu;
	unsigned int wakee_flips;
	unsigned long wakee_flip_decay_ts;
	struct task_struct *last_wakee;
	int recent_used_cpu;
	int wake_cpu;
	int on_rq; /* 0 not queued, 1 queued, 2 moving between run queues */

	int prio;
	int static_prio;
	int normal_prio;
	unsigned int rt_priority;
	const struct sched_class *sched_class;
	struct sched_entity se;
	struct sched_rt_entity rt;
	struct task_group *sched_task_group;
	struct sched_dl_entity dl;
	struct hlist_head preempt_notifiers;
	unsigned int btrace_seq;
	unsigned int policy;
	int nr_cpus_allowed;
	const cpumask_t *cpus_ptr;
	cpumask_t cpus_mask;
	struct sched_info sched_info;
	struct list_head tasks;
	struct plist_node pushable_tasks;
	struct rb_node pushable_dl_tasks;

	struct mm_struct *mm;
	struct mm_struct *active_mm;
	/* The areas of mm this task found last, valid while mm->vmacache_seqnum is seqnum. */
	struct vmacache {
		u64 seqnum;
		struct vm_area_struct *vmas[4];
	} vmacache;
	struct mempolicy *mempolicy; /* own NUMA policy (null: the node's default); under alloc_lock */
	short il_prev;               /* last node an interleave policy allocated on */
	/* Automatic NUMA balancing (sched/numa_balancing.h). */
	int numa_scan_seq;
	unsigned int numa_scan_period;
	unsigned int numa_scan_period_max;
	int numa_preferred_nid;
	unsigned long numa_migrate_retry;
	u64 node_stamp;
	u64 last_task_numa_placement;
	u64 last_sum_exec_runtime;
	struct callback_head numa_work;
	struct numa_group *numa_group;
	unsigned long *numa_faults;
	unsigned long total_numa_faults;
	unsigned long numa_faults_locality[3];
	unsigned long numa_pages_migrated;

	/* Per-process state owned by other areas; each is reached through its owner's header. */
	const struct cred *real_cred;    /* objective credentials: how others see this task */
	const struct cred *cred;         /* subjective credentials: what this task may do */
	struct fs_struct *fs;            /* root, working directory, umask */
	struct files_struct *files;      /* open descriptors */
	struct nsproxy *nsproxy;         /* namespaces */
	struct sysv_sem sysvsem;         /* semaphore undo list, shared with CLONE_SYSVSEM */
	struct sysv_shm sysvshm;         /* segments this task created */
	struct signal_struct *signal;    /* shared by the thread group */
	struct sighand_struct *sighand;  /* handler table, shared with CLONE_SIGHAND */
	/* Signal state of this thread; guarded by sighand->siglock unless noted. */
	sigset_t blocked;
	sigset_t real_blocked;  /* the mask saved while rt_sigtimedwait unblocks what it waits for */
	sigset_t saved_sigmask; /* restored after a sigsuspend-style call (restore_sigmask) */
	struct sigpending pending; /* signals sent to this thread only */
	unsigned long sas_ss_sp;
	size_t sas_ss_size;
	unsigned int sas_ss_flags;
	unsigned long jobctl; /* JOBCTL_* */
	unsigned int restore_sigmask : 1; /* only the task itself touches it */
	kernel_siginfo_t *last_siginfo;

	int exit_state;
	int exit_code;
	int exit_signal;
	int pdeath_signal;
	unsigned int personality;

	unsigned sched_reset_on_fork : 1;
	unsigned sched_contributes_to_load : 1;
	unsigned sched_migrated : 1;
	unsigned sched_remote_wakeup : 1;
	unsigned sched_psi_wake_requeue : 1;
	unsigned in_execve : 1;
	unsigned in_iowait : 1;
	unsigned in_user_fault : 1;
	unsigned no_cgroup_migration : 1;
	unsigned frozen : 1;
	unsigned use_memdelay : 1;

	unsigned long atomic_flags;
	pid_t pid;
	pid_t tgid;
	u64 stack_canary;
	struct task_struct *real_parent;
	struct task_struct *parent;
	struct list_head children;
	struct list_head sibling;
	struct task_struct *group_leader;
	struct list_head ptraced;      /* tasks this one traces */
	struct list_head ptrace_entry; /* link in the tracer's ptraced list */
	struct pid *thread_pid;        /* counted */
	struct hlist_node pid_links[PIDTYPE_MAX_NR]; /* in the pid records' task lists, per type */
	struct list_head thread_group; /* RCU-safe */
	struct list_head thread_node;  /* in signal->thread_head, RCU-safe */
	struct completion *vfork_done; /* under alloc_lock */
	user_ptr<int> set_child_tid;
	user_ptr<int> clear_child_tid;
	u64 utime;
	u64 stime;
	u64 gtime;
	struct prev_cputime prev_cputime;
	unsigned long min_flt;
	unsigned long maj_flt;
	const struct cred *ptracer_cred;
	void *security;              /* the security modules' blob */
	struct seccomp seccomp;      /* mode and filters, under sighand->siglock */

	/* Utilisation clamps: as requested, and as in effect. */
	struct uclamp_se uclamp_req[UCLAMP_CNT];
	struct uclamp_se uclamp[UCLAMP_CNT];
	unsigned long nvcsw;
	unsigned long nivcsw;
	u64 start_time;
	u64 real_start_time;
	char comm[TASK_COMM_LEN]; /* changed under alloc_lock */
	struct nameidata *nameidata; /* the path walk in progress, for links that jump */

	struct audit_context *audit_context;
	kuid_t loginuid;
	unsigned int sessionid;
	u64 parent_exec_id;
	u64 self_exec_id;
	struct io_context *io_context;
	unsigned long ptrace_message;

	/* Futexes: the user's robust lists, owned PI states and the exit state. */
	user_ptr<struct robust_list_head> robust_list;
	user_ptr<struct compat_robust_list_head> compat_robust_list;
	struct list_head pi_state_list;
	struct futex_pi_state *pi_state_cache;
	struct mutex futex_exit_mutex;
	unsigned int futex_state;

	/* Restartable sequences. */
	user_ptr<struct rseq> rseq;
	u32 rseq_sig;
	unsigned long rseq_event_mask;

	struct task_delay_info *delays;
	int nr_dirtied;
	int nr_dirtied_pause;
	unsigned long dirty_paused_when;
	u64 timer_slack_ns;
	u64 default_timer_slack_ns;

	struct callback_head *task_works;
	spinlock_t alloc_lock;
	raw_spinlock_t pi_lock; /* serialises wake-ups and affinity changes; before any rq lock */
	struct wake_q_node wake_q;
	/* The top waiters of all rt-mutexes this task owns; leftmost: its top priority donor. */
	struct rb_root_cached pi_waiters;
	struct rt_mutex_waiter *pi_blocked_on;
	struct task_struct *pi_top_task; /* the donor of a priority boost; under pi_lock and the rq lock */
	void *plug;
	unsigned int psi_flags;
	int pagefault_disabled;
	struct kthread *kthread_data; /* the kthread API's per-thread record */

	/* Tasks RCU: the grace-period thread's view of this task (it alone sets them). */
	unsigned long rcu_tasks_nvcsw; /* nvcsw when the current grace period started */
	u8 rcu_tasks_holdout;          /* the current grace period waits for this task */
	u8 rcu_tasks_idx;              /* exit-SRCU slot held while exiting */
	int rcu_tasks_idle_cpu;
	struct list_head rcu_tasks_holdout_list;

	/* The hung-task detector: context switches when last seen and when that count last moved. */
	unsigned long last_switch_count;
	unsigned long last_switch_time;

	union {
		refcount_t rcu_users; /* the task's visible life and the scheduler's last switch */
		struct callback_head rcu;
	};
	struct vm_struct *stack_vm_area;
	refcount_t stack_refcount;

	/* How an interrupted sleeping system call resumes. */
	struct restart_block restart_block;

	u32 closid; /* resource-control class of service; 0: the CPU's default group */
	u32 rmid;   /* resource-control monitoring id; 0: the CPU's default group */

	/* A direct compaction of this task that may take a freed block of its order. */
	struct capture_control *capture_control;

	/* Last: variable size (the FPU register image). */
	struct thread_struct thread;
};

extern struct task_struct init_task;
DECLARE_PER_CPU(struct task_struct *, current_task);

static __always_inline struct task_struct *get_current(void)
{
	struct task_struct *t;
	__asm__("movq %%gs:%1, %0" : "=r"(t) : "m"(current_task));
	return t;
}
#define current get_current()

static inline struct thread_info *task_thread_info(struct task_struct *t) { return &t->thread_info; }
static inline unsigned long *end_of_stack(struct task_struct *p) { return (unsigned long *)p->stack; }
static inline int task_stack_end_corrupted(struct task_struct *p)
{
	return *end_of_stack(p) != STACK_END_MAGIC;
}
static inline void *task_stack_page(const struct task_struct *t) { return t->stack; }
static inline int task_pid_nr(struct task_struct *t) { return t->pid; }
static inline bool is_idle_task(const struct task_struct *p) { return !!(p->flags & PF_IDLE); }
static inline int task_nice(const struct task_struct *p) { return PRIO_TO_NICE(p->static_prio); }
static inline unsigned int task_cpu(const struct task_struct *p) { return READ_ONCE(p->cpu); }
/* Thread groups: a leader signals its parent at exit (exit_signal >= 0); other threads do not. */
static inline bool thread_group_leader(const struct task_struct *p) { return p->exit_signal >= 0; }
static inline bool thread_group_empty(const struct task_struct *p) { return list_empty(&p->thread_group); }
static inline bool delay_group_leader(const struct task_struct *p)
{
	return thread_group_leader(p) && !thread_group_empty(p);
}

/* --- thread flags ---------------------------------------------------------------------------- */
static inline void set_tsk_thread_flag(struct task_struct *t, int f) { set_bit(f, &t->thread_info.flags); }
static inline void clear_tsk_thread_flag(struct task_struct *t, int f) { clear_bit(f, &t->thread_info.flags); }
static inline bool test_tsk_thread_flag(struct task_struct *t, int f) { return test_bit(f, &t->thread_info.flags); }
static inline bool test_and_clear_tsk_thread_flag(struct task_struct *t, int f)
{
	return test_and_clear_bit(f, &t->thread_info.flags);
}
static inline void set_tsk_need_resched(struct task_struct *t) { set_tsk_thread_flag(t, TIF_NEED_RESCHED); }
static inline void clear_tsk_need_resched(struct task_struct *t) { clear_tsk_thread_flag(t, TIF_NEED_RESCHED); }
static inline bool test_tsk_need_resched(struct task_struct *t) { return test_tsk_thread_flag(t, TIF_NEED_RESCHED); }
static inline bool need_resched(void) { return test_tsk_need_resched(current); }
static inline bool signal_pending(struct task_struct *p) { return test_tsk_thread_flag(p, TIF_SIGPENDING); }
bool fatal_signal_pending(struct task_struct *p);
/* Would a pending signal end a sleep in `state`? */
static inline bool signal_pending_state(long state, struct task_struct *p)
{
	if (!(state & (TASK_INTERRUPTIBLE | TASK_WAKEKILL)))
		return false;
	if (!signal_pending(p))
		return false;
	return (state & TASK_INTERRUPTIBLE) || fatal_signal_pending(p);
}

/* --- task state ------------------------------------------------------------------------------ */
/* Store the state, then a full barrier: the condition test that follows sees the waker's data. */
#define set_current_state(state_value) \
	do { __atomic_exchange_n(&current->state, (long)(state_value), __ATOMIC_SEQ_CST); } while (0)
#define __set_current_state(state_value) do { WRITE_ONCE(current->state, (long)(state_value)); } while (0)
#define task_is_running(t) (READ_ONCE((t)->state) == TASK_RUNNING)

/* --- blocking and preemption points ---------------------------------------------------------- */
void schedule(void);
void schedule_idle(void);
void schedule_preempt_disabled(void);
void preempt_schedule_irq(void);
long schedule_timeout(long timeout);
long schedule_timeout_interruptible(long timeout);
long schedule_timeout_uninterruptible(long timeout);
long schedule_timeout_killable(long timeout);
long schedule_timeout_idle(long timeout);
void io_schedule(void);
long io_schedule_timeout(long timeout);
int io_schedule_prepare(void);
void io_schedule_finish(int token);
int _cond_resched(void);
#define cond_resched() _cond_resched()
int __cond_resched_lock(spinlock_t *lock);
#define cond_resched_lock(lock) __cond_resched_lock(lock)
[[noreturn]] void do_task_dead(void);
void scheduler_tick(void);
void scheduler_ipi(void);
void sched_ttwu_pending(void);
void resched_cpu(int cpu);
void yield(void);

/* --- waking ---------------------------------------------------------------------------------- */
int try_to_wake_up(struct task_struct *p, unsigned int state, int wake_flags);
int wake_up_process(struct task_struct *p);
int wake_up_state(struct task_struct *p, unsigned int state);
void wake_up_new_task(struct task_struct *p);
void kick_process(struct task_struct *p);
void wake_up_if_idle(int cpu);
void wake_up_nohz_cpu(int cpu);
unsigned long wait_task_inactive(struct task_struct *p, long match_state);

struct wake_q_head {
	struct wake_q_node *first;
	struct wake_q_node **lastp;
};
#define WAKE_Q_TAIL ((struct wake_q_node *)0x01)
#define DEFINE_WAKE_Q(name) struct wake_q_head name = { WAKE_Q_TAIL, &name.first }
static inline void wake_q_init(struct wake_q_head *head)
{
	head->first = WAKE_Q_TAIL;
	head->lastp = &head->first;
}
void wake_q_add(struct wake_q_head *head, struct task_struct *task);
void wake_q_add_safe(struct wake_q_head *head, struct task_struct *task);
void wake_up_q(struct wake_q_head *head);

/* --- task birth and priorities --------------------------------------------------------------- */
int sched_fork(unsigned long clone_flags, struct task_struct *p);
void sched_exec(void);
void init_idle(struct task_struct *idle, int cpu);
void idle_task_exit(void);
void set_user_nice(struct task_struct *p, long nice);
int task_prio(const struct task_struct *p);
int idle_cpu(int cpu);
int available_idle_cpu(int cpu);
int task_curr(const struct task_struct *p);
struct task_struct *idle_task(int cpu);
struct task_struct *curr_task(int cpu);
unsigned long nr_running(void);
bool single_task_running(void);
unsigned long long nr_context_switches(void);
unsigned long nr_iowait(void);
unsigned long nr_iowait_cpu(int cpu);
unsigned long long task_sched_runtime(struct task_struct *p);
/* The CPU that should take a timer armed on this one (this CPU unless it idles). */
int get_nohz_timer_target(void);
int set_cpus_allowed_ptr(struct task_struct *p, const struct cpumask *new_mask);

/*
 * Scheduling policy and priority changes (0 or a negative errno). The _nocheck forms skip the
 * permission checks and are for kernel threads; sched_set_fifo makes a thread FIFO at the
 * middle priority, sched_set_fifo_low at the lowest, sched_set_normal fair at `nice`.
 */
int sched_setscheduler(struct task_struct *p, int policy, const struct sched_param *param);
int sched_setscheduler_nocheck(struct task_struct *p, int policy, const struct sched_param *param);
int sched_setattr(struct task_struct *p, const struct sched_attr *attr);
int sched_setattr_nocheck(struct task_struct *p, const struct sched_attr *attr);
void sched_set_fifo(struct task_struct *p);
void sched_set_fifo_low(struct task_struct *p);
void sched_set_normal(struct task_struct *p, int nice);
bool can_nice(const struct task_struct *p, const int nice);
void set_task_cpu(struct task_struct *p, unsigned int cpu);
bool in_sched_functions(unsigned long addr);

/* Marks the functions that only block or switch (stack walkers skip them when reporting). */
#define __sched

/* --- task creation and release ----------------------------------------------------------------- */
pid_t kernel_thread(int (*fn)(void *), void *arg, unsigned long flags);
struct task_struct *fork_idle(int cpu);
extern "C" [[noreturn]] void do_exit(long code);
void set_task_stack_end_magic(struct task_struct *tsk);
void put_task_stack(struct task_struct *tsk);
void free_task(struct task_struct *tsk);
void __put_task_struct(struct task_struct *tsk);
void put_task_struct_rcu_user(struct task_struct *tsk);
extern unsigned long total_forks;
extern int nr_threads;
extern int max_threads;

static inline struct task_struct *get_task_struct(struct task_struct *t)
{
	refcount_inc(&t->usage);
	return t;
}
static inline void put_task_struct(struct task_struct *t)
{
	if (refcount_dec_and_test(&t->usage))
		__put_task_struct(t);
}
/* A stack reference: the stack may be freed before the record. Null when it is gone. */
void *try_get_task_stack(struct task_struct *tsk);

/* task_lock: guards mm, comm and the other fields the owner documents. */
static inline void task_lock(struct task_struct *p) { spin_lock(&p->alloc_lock); }
static inline void task_unlock(struct task_struct *p) { spin_unlock(&p->alloc_lock); }

/* Every task in the system: init_task heads the list. */
#define for_each_process(p) list_for_each_entry(p, &init_task.tasks, tasks)

void show_state_filter(unsigned long state_filter);
int sched_cpu_starting(unsigned int cpu);
int sched_cpu_dying(unsigned int cpu);
int sched_cpu_activate(unsigned int cpu);
int sched_cpu_deactivate(unsigned int cpu);
void sched_set_stop_task(int cpu, struct task_struct *stop);
void sched_show_task(struct task_struct *p);
void nohz_balance_enter_idle(int cpu);
bool cpu_in_idle(unsigned long pc);
