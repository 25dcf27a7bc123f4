/*
 * Work queues, internal records: worker pools, workers, pool workqueues and workqueues, shared by
 * the workqueue core (workqueue.cpp), attributes and creation (workqueue_attrs.cpp), state dump,
 * hot-plug and start-up (workqueue_hotplug.cpp), the scheduler hooks and the in-kernel tests. The
 * lock order is written in workqueue.cpp.
 */
#pragma once
#include <quarn/workqueue.h>
#include <quarn/spinlock.h>
#include <quarn/mutex.h>
#include <quarn/completion.h>
#include <quarn/idr.h>
#include <quarn/sched.h>
#include <quarn/wait.h>
#include <quarn/percpu.h>

struct worker_pool;
struct pool_workqueue;

/* Worker flags. */
enum {
	WORKER_DIE = 1 << 1,
	WORKER_IDLE = 1 << 2,
	WORKER_PREP = 1 << 3,
	WORKER_CPU_INTENSIVE = 1 << 6,
	WORKER_UNBOUND = 1 << 7,
	WORKER_REBOUND = 1 << 8,
	/* Any of these keeps a worker out of its pool's running count. */
	WORKER_NOT_RUNNING = WORKER_PREP | WORKER_CPU_INTENSIVE | WORKER_UNBOUND | WORKER_REBOUND,
};

/* Pool flags. */
enum {
	POOL_MANAGER_ACTIVE = 1 << 0, /* a manager creates workers, or the pool is being destroyed */
	POOL_DISASSOCIATED = 1 << 2,  /* not bound to its CPU */
};

enum {
	NR_STD_WORKER_POOLS = 2,
	BUSY_WORKER_HASH_ORDER = 6,
	UNBOUND_POOL_HASH_ORDER = 6,
	MAX_IDLE_WORKERS_RATIO = 4,
	IDLE_WORKER_TIMEOUT = 300 * HZ,
	MAYDAY_INITIAL_TIMEOUT = HZ / 100 >= 2 ? HZ / 100 : 2,
	MAYDAY_INTERVAL = HZ / 10,
	CREATE_COOLDOWN = HZ,
	RESCUER_NICE_LEVEL = MIN_NICE,
	HIGHPRI_NICE_LEVEL = MIN_NICE,
	WQ_NAME_BUF = WQ_NAME_LEN,
};

struct worker {
	/* on idle_list while idle, in busy_hash while busy: never both */
	union {
		struct list_head entry;
		struct hlist_node hentry;
	};
	struct work_struct *current_work; /* guarded by pool->lock */
	work_func_t current_func;          /* guarded by pool->lock */
	struct pool_workqueue *current_pwq; /* guarded by pool->lock */
	struct list_head scheduled;        /* items to run next; guarded by pool->lock */
	struct task_struct *task;
	struct worker_pool *pool;          /* changed under wq_pool_attach_mutex */
	struct list_head node;             /* on pool->workers; wq_pool_attach_mutex */
	unsigned long last_active;
	unsigned int flags;
	int id;
	int sleeping; /* between the scheduler's sleep and wake hooks */
	char desc[WORKER_DESC_LEN];
	struct workqueue_struct *rescue_wq; /* rescuers only */
	work_func_t last_func;
};

struct worker_pool {
	raw_spinlock_t lock; /* guards everything below unless noted */
	int cpu;
	int node;
	int id;
	unsigned int flags;
	unsigned long watchdog_ts;
	struct list_head worklist;
	int nr_workers;
	int nr_idle;
	struct list_head idle_list;
	struct timer_list idle_timer;
	struct timer_list mayday_timer;
	struct hlist_head busy_hash[1 << BUSY_WORKER_HASH_ORDER];
	struct worker *manager;
	struct list_head workers; /* wq_pool_attach_mutex */
	struct completion *detach_completion;
	struct ida worker_ida;
	struct workqueue_attrs *attrs;
	struct hlist_node hash_node; /* unbound_pool_hash; wq_pool_mutex */
	int refcnt;                  /* wq_pool_mutex */
	atomic_t nr_running __aligned(64);
	struct rcu_head rcu;
};

struct pool_workqueue {
	struct worker_pool *pool;
	struct workqueue_struct *wq;
	int work_color;
	int flush_color;
	int refcnt;
	int nr_in_flight[WORK_NR_COLORS];
	int nr_active;
	int max_active;
	struct list_head delayed_works;
	struct list_head pwqs_node;   /* wq->pwqs; wq->mutex */
	struct list_head mayday_node; /* wq->maydays; wq_mayday_lock */
	struct work_struct unbound_release_work;
	struct rcu_head rcu;
} __aligned(1 << WORK_STRUCT_FLAG_BITS);

struct wq_flusher {
	struct list_head list;
	int flush_color;
	struct completion done;
};

struct workqueue_struct {
	struct list_head pwqs; /* wq->mutex */
	struct list_head list; /* workqueues; wq_pool_mutex */
	struct mutex mutex;
	int work_color;
	int flush_color;
	atomic_t nr_pwqs_to_flush;
	struct wq_flusher *first_flusher;
	struct list_head flusher_queue;
	struct list_head flusher_overflow;
	struct list_head maydays; /* wq_mayday_lock */
	struct worker *rescuer;   /* wq_mayday_lock */
	int nr_drainers;
	int saved_max_active;
	struct workqueue_attrs *unbound_attrs;
	struct pool_workqueue *dfl_pwq;
	void *wq_dev; /* sysfs device: always none (there is no sysfs) */
	char name[WQ_NAME_LEN];
	struct rcu_head rcu;
	unsigned int flags;
	struct pool_workqueue **cpu_pwqs; /* per-CPU workqueues: one per possible CPU */
	struct pool_workqueue *numa_pwq_tbl[]; /* unbound: one per node id */
};

/* A flush barrier: queued behind the target item, it completes `done` when it runs. */
struct wq_barrier {
	struct work_struct work;
	struct completion done;
	struct task_struct *task;
};

/* --- state shared by the workqueue files (defined in workqueue.cpp unless noted) --- */

extern struct mutex wq_pool_mutex;        /* workqueues, freezing, pools, unbound attributes */
extern struct mutex wq_pool_attach_mutex; /* workers lists, attachment, worker task flag */
extern raw_spinlock_t wq_mayday_lock;     /* every wq->maydays and wq->rescuer */
extern struct wait_queue_head wq_manager_wait; /* woken when a pool's manager steps down */

extern struct list_head workqueues; /* every workqueue; wq_pool_mutex, RCU for the state dump */
extern bool workqueue_freezing;     /* wq_pool_mutex */
extern bool wq_online;              /* workers can be created; set once at start-up */
extern bool wq_numa_enabled;        /* set once at start-up */
extern struct cpumask *wq_unbound_cpumask; /* CPUs unbound workqueues may use; written under wq_pool_mutex */

DECLARE_PER_CPU(struct worker_pool[NR_STD_WORKER_POOLS], cpu_worker_pools);
extern struct idr worker_pool_idr; /* pool ids; written under wq_pool_mutex, read under RCU */

/* Defined in workqueue_attrs.cpp. */
extern struct hlist_head unbound_pool_hash[1 << UNBOUND_POOL_HASH_ORDER]; /* wq_pool_mutex */
extern struct kmem_cache *pwq_cache; /* created at start-up */
extern struct workqueue_attrs *unbound_std_wq_attrs[NR_STD_WORKER_POOLS]; /* set once at start-up */
extern struct workqueue_attrs *ordered_wq_attrs[NR_STD_WORKER_POOLS];     /* set once at start-up */

#define for_each_cpu_worker_pool(pool, cpu)                                                        \
	for ((pool) = &per_cpu(cpu_worker_pools, cpu)[0];                                          \
	     (pool) < &per_cpu(cpu_worker_pools, cpu)[NR_STD_WORKER_POOLS]; (pool)++)

#define for_each_pwq(pwq, wq) list_for_each_entry(pwq, &(wq)->pwqs, pwqs_node)

static inline unsigned long work_word(struct work_struct *work)
{
	return (unsigned long)atomic_long_read(&work->data);
}

/* --- helpers shared by the workqueue files --- */

/* workqueue.cpp: the data word, pools and workers. */
struct pool_workqueue *get_work_pwq(struct work_struct *work);
struct worker *first_idle_worker(struct worker_pool *pool); /* pool->lock held */
void wake_up_worker(struct worker_pool *pool);               /* pool->lock held */
struct worker *alloc_worker(int node);
struct worker *create_worker(struct worker_pool *pool);
void destroy_worker(struct worker *worker); /* pool->lock held */
void idle_worker_timeout(struct timer_list *t);
void pool_mayday_timeout(struct timer_list *t);
int rescuer_thread(void *arg);
void wq_barrier_func(struct work_struct *work);

/* workqueue.cpp: pool workqueue references and activation. */
void get_pwq(struct pool_workqueue *pwq);           /* pool->lock held */
void put_pwq_unlocked(struct pool_workqueue *pwq);
void pwq_adjust_max_active(struct pool_workqueue *pwq); /* wq->mutex held */
struct pool_workqueue *unbound_pwq_by_node(struct workqueue_struct *wq, int node);

/* workqueue_attrs.cpp: pools, NUMA and rescuers. */
int init_worker_pool(struct worker_pool *pool);
int worker_pool_assign_id(struct worker_pool *pool); /* wq_pool_mutex held */
void wq_numa_init(void);
void wq_update_unbound_numa(struct workqueue_struct *wq, int cpu, bool online); /* wq_pool_mutex held */
int init_rescuer(struct workqueue_struct *wq);

/* workqueue_hotplug.cpp: print one pool workqueue's state; pool->lock held. */
void show_pwq(struct pool_workqueue *pwq);

/* The worker record of the calling task, or none when it is not a workqueue worker. */
struct worker *current_wq_worker(void);

/* Scheduler hooks. */
void wq_worker_sleeping(struct task_struct *task);
void wq_worker_running(struct task_struct *task);
work_func_t wq_worker_last_func(struct task_struct *task);

/* Test support: make the next `count` worker creations fail as if memory ran out. */
void wq_inject_create_worker_failures(int count);
/* The pool of a CPU: 0 normal, 1 high priority. */
struct worker_pool *wq_cpu_pool(int cpu, int highpri);
int wq_pool_nr_workers(struct worker_pool *pool);
