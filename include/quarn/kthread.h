/*
 * Kernel threads. Every kernel thread is forked by "kthreadd" so that it starts from a clean
 * context; its creator gets it back sleeping and decides when it runs (wake_up_process or
 * kthread_run). Threads can be stopped (the creator collects the function's result) and
 * parked/unparked (per-CPU threads around CPU hot-plug). Kernel-thread workers run queued
 * work items one at a time, in order, on their own thread.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/compiler.h>
#include <quarn/err.h>
#include <quarn/kernel.h>
#include <quarn/list.h>
#include <quarn/spinlock.h>
#include <quarn/cpumask.h>
#include <quarn/numa.h>
#include <quarn/timer.h>

struct task_struct;

__printf(4, 5) struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
							    const char namefmt[], ...);
struct task_struct *kthread_create_on_node_va(int (*threadfn)(void *data), void *data, int node,
					      const char namefmt[], va_list args);

/* A new thread, sleeping until woken; an ERR_PTR on failure. Names are cut to 15 characters. */
#define kthread_create(threadfn, data, namefmt, arg...) \
	kthread_create_on_node(threadfn, data, NUMA_NO_NODE, namefmt, ##arg)

/* Bound to `cpu`; the name format receives the CPU number as its only argument. */
struct task_struct *kthread_create_on_cpu(int (*threadfn)(void *data), void *data, unsigned int cpu,
					  const char *namefmt);

void set_kthread_struct(struct task_struct *p);
void kthread_set_per_cpu(struct task_struct *k, int cpu);
bool kthread_is_per_cpu(struct task_struct *k);

/* Create and wake in one step. */
#define kthread_run(threadfn, data, namefmt, ...)                                                  \
	({                                                                                         \
		struct task_struct *__k = kthread_create(threadfn, data, namefmt, ##__VA_ARGS__);  \
		if (!IS_ERR(__k))                                                                  \
			wake_up_process(__k);                                                      \
		__k;                                                                               \
	})

void free_kthread_struct(struct task_struct *k);
void kthread_bind(struct task_struct *k, unsigned int cpu);
void kthread_bind_mask(struct task_struct *k, const struct cpumask *mask);
/* Asks the thread to stop, waits for it, and returns its function's result (-EINTR if it never ran). */
int kthread_stop(struct task_struct *k);
bool kthread_should_stop(void);
bool kthread_should_park(void);
bool __kthread_should_park(struct task_struct *k);
bool kthread_freezable_should_stop(bool *was_frozen);
void *kthread_func(struct task_struct *k);
void *kthread_data(struct task_struct *k);
void *kthread_probe_data(struct task_struct *k);
/* 0, -ENOSYS (the thread is exiting) or -EBUSY (already asked to park). */
int kthread_park(struct task_struct *k);
void kthread_unpark(struct task_struct *k);
void kthread_parkme(void);

int kthreadd(void *unused);
extern struct task_struct *kthreadd_task;
extern int tsk_fork_get_node(struct task_struct *tsk);

/* --- kernel-thread workers ----------------------------------------------------------------- */

struct kthread_work;
typedef void (*kthread_work_func_t)(struct kthread_work *work);
void kthread_delayed_work_timer_fn(struct timer_list *t);

enum {
	KTW_FREEZABLE = 1 << 0, /* the worker thread is freezable */
};

struct kthread_worker {
	unsigned int flags;
	raw_spinlock_t lock;
	struct list_head work_list;
	struct list_head delayed_work_list;
	struct task_struct *task;
	struct kthread_work *current_work;
};

struct kthread_work {
	struct list_head node;
	kthread_work_func_t func;
	struct kthread_worker *worker;
	int canceling; /* cancels in progress; no queueing meanwhile */
};

struct kthread_delayed_work {
	struct kthread_work work;
	struct timer_list timer;
};

#define KTHREAD_WORKER_INIT(worker)                                                                \
	{                                                                                          \
		.flags = 0, .lock = __RAW_SPIN_LOCK_UNLOCKED((worker).lock),                       \
		.work_list = LIST_HEAD_INIT((worker).work_list),                                   \
		.delayed_work_list = LIST_HEAD_INIT((worker).delayed_work_list), .task = nullptr,  \
		.current_work = nullptr,                                                           \
	}

#define KTHREAD_WORK_INIT(work, fn)                                                                \
	{ .node = LIST_HEAD_INIT((work).node), .func = (fn), .worker = nullptr, .canceling = 0 }

#define DEFINE_KTHREAD_WORKER(worker) struct kthread_worker worker = KTHREAD_WORKER_INIT(worker)
#define DEFINE_KTHREAD_WORK(work, fn) struct kthread_work work = KTHREAD_WORK_INIT(work, fn)

void __kthread_init_worker(struct kthread_worker *worker, const char *name, void *key);
#define kthread_init_worker(worker) __kthread_init_worker((worker), "(" #worker ")->lock", nullptr)

static inline void kthread_init_work(struct kthread_work *work, kthread_work_func_t fn)
{
	INIT_LIST_HEAD(&work->node);
	work->func = fn;
	work->worker = nullptr;
	work->canceling = 0;
}

static inline void kthread_init_delayed_work(struct kthread_delayed_work *dwork, kthread_work_func_t fn)
{
	kthread_init_work(&dwork->work, fn);
	timer_setup(&dwork->timer, kthread_delayed_work_timer_fn, TIMER_IRQSAFE);
}

int kthread_worker_fn(void *worker_ptr);

__printf(2, 3) struct kthread_worker *kthread_create_worker(unsigned int flags, const char namefmt[], ...);
__printf(3, 4) struct kthread_worker *kthread_create_worker_on_cpu(int cpu, unsigned int flags,
								   const char namefmt[], ...);

bool kthread_queue_work(struct kthread_worker *worker, struct kthread_work *work);
bool kthread_queue_delayed_work(struct kthread_worker *worker, struct kthread_delayed_work *dwork,
				unsigned long delay);
bool kthread_mod_delayed_work(struct kthread_worker *worker, struct kthread_delayed_work *dwork,
			      unsigned long delay);
void kthread_flush_work(struct kthread_work *work);
void kthread_flush_worker(struct kthread_worker *worker);
bool kthread_cancel_work_sync(struct kthread_work *work);
bool kthread_cancel_delayed_work_sync(struct kthread_delayed_work *dwork);
void kthread_destroy_worker(struct kthread_worker *worker);
