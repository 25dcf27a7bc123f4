/*
 * Work queues: function calls handed from any context to be run later in task context by
 * kernel worker threads ("kworker/..."). A work item is owned by whoever set its pending bit;
 * its data word carries that bit, a few flags and either its pool workqueue or the id of the
 * pool that last ran it.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/compiler.h>
#include <quarn/kernel.h>
#include <quarn/atomic.h>
#include <quarn/bitops.h>
#include <quarn/list.h>
#include <quarn/timer.h>
#include <quarn/cpumask.h>
#include <quarn/rcupdate.h>

struct work_struct;
struct workqueue_struct;
typedef void (*work_func_t)(struct work_struct *work);

/* --- the data word ----------------------------------------------------------------------------- */
enum {
	WORK_STRUCT_PENDING_BIT = 0, /* owned by a queue, a timer, an RCU callback or a grabber */
	WORK_STRUCT_DELAYED_BIT = 1, /* on its pool workqueue's inactive list */
	WORK_STRUCT_PWQ_BIT = 2,     /* the word holds a pool workqueue */
	WORK_STRUCT_LINKED_BIT = 3,  /* the next item must run together with this one */
	WORK_STRUCT_COLOR_SHIFT = 4,
	WORK_STRUCT_COLOR_BITS = 4,

	WORK_STRUCT_PENDING = 1 << WORK_STRUCT_PENDING_BIT,
	WORK_STRUCT_DELAYED = 1 << WORK_STRUCT_DELAYED_BIT,
	WORK_STRUCT_PWQ = 1 << WORK_STRUCT_PWQ_BIT,
	WORK_STRUCT_LINKED = 1 << WORK_STRUCT_LINKED_BIT,

	WORK_NR_COLORS = 15,
	WORK_NO_COLOR = 15,

	WORK_CPU_UNBOUND = 8192,

	WORK_STRUCT_FLAG_BITS = 8,
	WORK_STRUCT_FLAG_MASK = 0xFF,

	__WORK_OFFQ_CANCELING = 4,
	WORK_OFFQ_CANCELING = 1 << __WORK_OFFQ_CANCELING,
	WORK_OFFQ_POOL_SHIFT = 5,
	WORK_OFFQ_POOL_BITS = 31,
	WORK_OFFQ_POOL_NONE = 0x7FFFFFFF,

	WORK_BUSY_PENDING = 1,
	WORK_BUSY_RUNNING = 2,

	WORKER_DESC_LEN = 24,
};

constexpr unsigned long WORK_STRUCT_WQ_DATA_MASK = ~0xFFUL;
constexpr unsigned long WORK_STRUCT_NO_POOL = (unsigned long)WORK_OFFQ_POOL_NONE << WORK_OFFQ_POOL_SHIFT;
static_assert(WORK_STRUCT_NO_POOL == 0xFFFFFFFE0UL);

struct work_struct {
	atomic_long_t data;
	struct list_head entry;
	work_func_t func;
};

struct delayed_work {
	struct work_struct work;
	struct timer_list timer; /* function delayed_work_timer_fn, interrupt-safe */
	struct workqueue_struct *wq; /* target, stored when the timer is armed */
	int cpu;
};

struct rcu_work {
	struct work_struct work;
	struct rcu_head rcu;
	struct workqueue_struct *wq;
};

struct execute_work {
	struct work_struct work;
};

static inline unsigned long *work_data_bits(struct work_struct *work)
{
	return (unsigned long *)&work->data.counter;
}

#define WORK_DATA_INIT() { (s64)WORK_STRUCT_NO_POOL }
#define __WORK_INITIALIZER(n, f) { .data = WORK_DATA_INIT(), .entry = LIST_HEAD_INIT((n).entry), .func = (f) }
#define DECLARE_WORK(n, f) struct work_struct n = __WORK_INITIALIZER(n, f)

void delayed_work_timer_fn(struct timer_list *t);

#define __DELAYED_WORK_INITIALIZER(n, f, tflags)                                                   \
	{                                                                                          \
		.work = __WORK_INITIALIZER((n).work, (f)),                                         \
		.timer = __TIMER_INITIALIZER(delayed_work_timer_fn, (tflags) | TIMER_IRQSAFE),     \
		.wq = nullptr, .cpu = 0,                                                           \
	}
#define DECLARE_DELAYED_WORK(n, f) struct delayed_work n = __DELAYED_WORK_INITIALIZER(n, f, 0)
#define DECLARE_DEFERRABLE_WORK(n, f) struct delayed_work n = __DELAYED_WORK_INITIALIZER(n, f, TIMER_DEFERRABLE)

static inline void __init_work_fields(struct work_struct *work, work_func_t func)
{
	work->data.counter = (s64)WORK_STRUCT_NO_POOL;
	INIT_LIST_HEAD(&work->entry);
	work->func = func;
}
#define INIT_WORK(w, f) __init_work_fields((w), (f))
#define INIT_WORK_ONSTACK(w, f) __init_work_fields((w), (f))
static inline void destroy_work_on_stack(struct work_struct *) {}
static inline void destroy_delayed_work_on_stack(struct delayed_work *) {}

static inline void __init_delayed_work(struct delayed_work *dwork, work_func_t func, unsigned int tflags)
{
	__init_work_fields(&dwork->work, func);
	timer_setup(&dwork->timer, delayed_work_timer_fn, tflags | TIMER_IRQSAFE);
	dwork->wq = nullptr;
	dwork->cpu = 0;
}
#define INIT_DELAYED_WORK(w, f) __init_delayed_work((w), (f), 0)
#define INIT_DELAYED_WORK_ONSTACK(w, f) __init_delayed_work((w), (f), 0)
#define INIT_DEFERRABLE_WORK(w, f) __init_delayed_work((w), (f), TIMER_DEFERRABLE)
#define INIT_RCU_WORK(w, f) __init_work_fields(&(w)->work, (f))

static inline struct delayed_work *to_delayed_work(struct work_struct *work)
{
	return container_of(work, struct delayed_work, work);
}
static inline struct rcu_work *to_rcu_work(struct work_struct *work)
{
	return container_of(work, struct rcu_work, work);
}

#define work_pending(work) test_bit(WORK_STRUCT_PENDING_BIT, work_data_bits(work))
#define delayed_work_pending(w) work_pending(&(w)->work)

/* --- workqueue flags and limits ------------------------------------------------------------------ */
enum {
	WQ_UNBOUND = 1 << 1,
	WQ_FREEZABLE = 1 << 2,
	WQ_MEM_RECLAIM = 1 << 3,
	WQ_HIGHPRI = 1 << 4,
	WQ_CPU_INTENSIVE = 1 << 5,
	WQ_SYSFS = 1 << 6,
	WQ_POWER_EFFICIENT = 1 << 7,

	__WQ_DRAINING = 1 << 16,
	__WQ_ORDERED = 1 << 17,
	__WQ_LEGACY = 1 << 18,
	__WQ_ORDERED_EXPLICIT = 1 << 19,

	WQ_MAX_ACTIVE = 512,
	WQ_MAX_UNBOUND_PER_CPU = 4,
	WQ_DFL_ACTIVE = WQ_MAX_ACTIVE / 2,
	WQ_NAME_LEN = 24,
};

/* The limit of an unbound workqueue: the larger of 512 and 4 per possible CPU. */
#define WQ_UNBOUND_MAX_ACTIVE max_t(int, WQ_MAX_ACTIVE, (int)(num_possible_cpus() * WQ_MAX_UNBOUND_PER_CPU))

/* Nice level and CPUs of an unbound pool's workers. */
struct workqueue_attrs {
	int nice;
	cpumask_var_t cpumask;
	bool no_numa; /* workqueue level only: one pool workqueue for every node */
};

/* --- creation ------------------------------------------------------------------------------------ */
__printf(1, 4) struct workqueue_struct *alloc_workqueue(const char *fmt, unsigned int flags, int max_active, ...);

#define alloc_ordered_workqueue(fmt, flags, args...) \
	alloc_workqueue(fmt, WQ_UNBOUND | __WQ_ORDERED | __WQ_ORDERED_EXPLICIT | (flags), 1, ##args)
#define create_workqueue(name) alloc_workqueue("%s", __WQ_LEGACY | WQ_MEM_RECLAIM, 1, (name))
#define create_freezable_workqueue(name) \
	alloc_workqueue("%s", __WQ_LEGACY | WQ_FREEZABLE | WQ_UNBOUND | WQ_MEM_RECLAIM, 1, (name))
#define create_singlethread_workqueue(name) alloc_ordered_workqueue("%s", __WQ_LEGACY | WQ_MEM_RECLAIM, name)

void destroy_workqueue(struct workqueue_struct *wq);
void workqueue_set_max_active(struct workqueue_struct *wq, int max_active);

struct workqueue_attrs *alloc_workqueue_attrs(void);
void free_workqueue_attrs(struct workqueue_attrs *attrs);
/* Caller holds CPU hot-plug off. 0, -EINVAL or -ENOMEM. */
int apply_workqueue_attrs(struct workqueue_struct *wq, const struct workqueue_attrs *attrs);
int workqueue_set_unbound_cpumask(cpumask_var_t cpumask);

/* --- queueing and cancelling --------------------------------------------------------------------- */
bool queue_work_on(int cpu, struct workqueue_struct *wq, struct work_struct *work);
bool queue_work_node(int node, struct workqueue_struct *wq, struct work_struct *work);
bool queue_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *work, unsigned long delay);
bool mod_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay);
bool queue_rcu_work(struct workqueue_struct *wq, struct rcu_work *rwork);

void flush_workqueue(struct workqueue_struct *wq);
void drain_workqueue(struct workqueue_struct *wq);
bool flush_work(struct work_struct *work);
bool flush_delayed_work(struct delayed_work *dwork);
bool flush_rcu_work(struct rcu_work *rwork);
bool cancel_work_sync(struct work_struct *work);
bool cancel_delayed_work(struct delayed_work *dwork);
bool cancel_delayed_work_sync(struct delayed_work *dwork);

int schedule_on_each_cpu(work_func_t func);
int execute_in_process_context(work_func_t fn, struct execute_work *ew);

long work_on_cpu(int cpu, long (*fn)(void *), void *arg);
long work_on_cpu_safe(int cpu, long (*fn)(void *), void *arg);

/* --- queries -------------------------------------------------------------------------------------- */
bool workqueue_congested(int cpu, struct workqueue_struct *wq);
unsigned int work_busy(struct work_struct *work);
struct work_struct *current_work(void);
bool current_is_workqueue_rescuer(void);
__printf(1, 2) void set_worker_desc(const char *fmt, ...);
void print_worker_info(const char *log_lvl, struct task_struct *task);
void show_workqueue_state(void);
void wq_worker_comm(char *buf, size_t size, struct task_struct *task);

/* --- the system workqueues ------------------------------------------------------------------------ */
extern struct workqueue_struct *system_wq;
extern struct workqueue_struct *system_highpri_wq;
extern struct workqueue_struct *system_long_wq;
extern struct workqueue_struct *system_unbound_wq;
extern struct workqueue_struct *system_freezable_wq;
extern struct workqueue_struct *system_power_efficient_wq;
extern struct workqueue_struct *system_freezable_power_efficient_wq;

static inline bool queue_work(struct workqueue_struct *wq, struct work_struct *work)
{
	return queue_work_on(WORK_CPU_UNBOUND, wq, work);
}
static inline bool queue_delayed_work(struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay)
{
	return queue_delayed_work_on(WORK_CPU_UNBOUND, wq, dwork, delay);
}
static inline bool mod_delayed_work(struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay)
{
	return mod_delayed_work_on(WORK_CPU_UNBOUND, wq, dwork, delay);
}
static inline bool schedule_work_on(int cpu, struct work_struct *work)
{
	return queue_work_on(cpu, system_wq, work);
}
static inline bool schedule_work(struct work_struct *work)
{
	return queue_work(system_wq, work);
}
static inline bool schedule_delayed_work_on(int cpu, struct delayed_work *dwork, unsigned long delay)
{
	return queue_delayed_work_on(cpu, system_wq, dwork, delay);
}
static inline bool schedule_delayed_work(struct delayed_work *dwork, unsigned long delay)
{
	return queue_delayed_work(system_wq, dwork, delay);
}
static inline void flush_scheduled_work(void)
{
	flush_workqueue(system_wq);
}

/* --- start-up, freezing and CPU hot-plug ---------------------------------------------------------- */
void workqueue_init_early(void);
void workqueue_init(void);
int workqueue_prepare_cpu(unsigned int cpu);
int workqueue_online_cpu(unsigned int cpu);
int workqueue_offline_cpu(unsigned int cpu);
void freeze_workqueues_begin(void);
bool freeze_workqueues_busy(void);
void thaw_workqueues(void);
