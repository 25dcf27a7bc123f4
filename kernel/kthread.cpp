/*
 * Kernel threads: creation through kthreadd, stop and park requests, CPU binding, and
 * kernel-thread workers that run queued work items one at a time on their own thread.
 */
#include <quarn/kernel.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/err.h>
#include <quarn/string.h>
#include <quarn/slab.h>
#include <quarn/list.h>
#include <quarn/spinlock.h>
#include <quarn/cpumask.h>
#include <quarn/topology.h>
#include <quarn/jiffies.h>
#include <quarn/timer.h>
#include <quarn/sched.h>
#include <quarn/sched/task.h>
#include <quarn/completion.h>
#include <quarn/kthread.h>
#include <quarn/sched/signal.h>
#include <quarn/freezer.h>
#include "softirq_internal.h"

/* Every kernel thread shares kthreadd's fs and files and sends SIGCHLD (17) at exit. */
#define KTHREAD_CLONE_FLAGS (CLONE_FS | CLONE_FILES | 17UL)

static DEFINE_SPINLOCK(kthread_create_lock);
static LIST_HEAD(kthread_create_list);
struct task_struct *kthreadd_task;

struct kthread_create_info {
	int (*threadfn)(void *data);
	void *data;
	int node;
	struct task_struct *result;
	struct completion *done; /* null once the requester gave up */
	struct list_head list;
};

struct kthread {
	unsigned long flags;
	unsigned int cpu;
	int (*threadfn)(void *);
	void *data;
	struct completion parked;
	struct completion exited;
	void *blkcg_css;
};

enum KTHREAD_BITS {
	KTHREAD_IS_PER_CPU = 0,
	KTHREAD_SHOULD_STOP,
	KTHREAD_SHOULD_PARK,
};

static inline struct kthread *__to_kthread(struct task_struct *p)
{
	return (p->flags & PF_KTHREAD) ? p->kthread_data : nullptr;
}

/* The record of a task the caller claims is a kernel thread; misuse warns every time. */
static inline struct kthread *to_kthread(struct task_struct *k)
{
	WARN_ON(!(k->flags & PF_KTHREAD));
	return k->kthread_data;
}

void set_kthread_struct(struct task_struct *p)
{
	struct kthread *kthread = (struct kthread *)kzalloc(sizeof(*kthread), GFP_KERNEL);

	WARN_ON_ONCE(p->kthread_data);
	p->kthread_data = kthread;
}

void free_kthread_struct(struct task_struct *k)
{
	struct kthread *kthread = __to_kthread(k);

	if (!kthread)
		return;
	WARN_ON_ONCE(kthread->blkcg_css);
	k->kthread_data = nullptr;
	kfree(kthread);
}

static void set_task_comm_str(struct task_struct *tsk, const char *name)
{
	task_lock(tsk);
	strscpy(tsk->comm, name, sizeof(tsk->comm));
	task_unlock(tsk);
}

bool kthread_should_stop(void)
{
	return test_bit(KTHREAD_SHOULD_STOP, &to_kthread(current)->flags);
}

bool __kthread_should_park(struct task_struct *k)
{
	struct kthread *kthread = to_kthread(k);

	return kthread && test_bit(KTHREAD_SHOULD_PARK, &kthread->flags);
}

bool kthread_should_park(void)
{
	return __kthread_should_park(current);
}

/* The stop test of freezable threads: freeze first if a freeze is in progress for the caller. */
bool kthread_freezable_should_stop(bool *was_frozen)
{
	bool frozen = false;

	cond_resched();
	if (unlikely(freezing(current)))
		frozen = __refrigerator(true);
	if (was_frozen)
		*was_frozen = frozen;
	return kthread_should_stop();
}

void *kthread_func(struct task_struct *k)
{
	struct kthread *kthread = __to_kthread(k);

	return kthread ? (void *)kthread->threadfn : nullptr;
}

void *kthread_data(struct task_struct *k)
{
	return to_kthread(k)->data;
}

void *kthread_probe_data(struct task_struct *k)
{
	struct kthread *kthread = __to_kthread(k);

	/* Diagnostics may ask about any task: no warning, and none for a missing record. */
	if (!kthread)
		return nullptr;
	return READ_ONCE(kthread->data);
}

/* The parked state is special: only kthread_unpark's wake-up may end it. */
static void set_special_state_parked(void)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&current->pi_lock, flags);
	WRITE_ONCE(current->state, (long)TASK_PARKED);
	raw_spin_unlock_irqrestore(&current->pi_lock, flags);
}

static void __kthread_parkme(struct kthread *self)
{
	for (;;) {
		set_special_state_parked();
		smp_mb();
		if (!test_bit(KTHREAD_SHOULD_PARK, &self->flags))
			break;
		complete(&self->parked);
		schedule();
	}
	__set_current_state(TASK_RUNNING);
}

void kthread_parkme(void)
{
	__kthread_parkme(to_kthread(current));
}

/*
 * The thread function returned: publish its result and tell kthread_stop, then exit. A thread
 * that calls do_exit itself is reported by the exit path through vfork_done instead.
 */
[[noreturn]] static void kthread_exit(struct kthread *self, int ret)
{
	current->exit_code = ret;
	current->vfork_done = nullptr;
	complete(&self->exited);
	do_exit(ret);
}

/* The first code of every kernel thread. */
static int kthread(void *_create)
{
	struct kthread_create_info *create = (struct kthread_create_info *)_create;
	int (*threadfn)(void *data) = create->threadfn;
	void *data = create->data;
	struct completion *done;
	struct kthread *self;
	int ret;

	current->flags |= PF_KTHREAD;
	set_kthread_struct(current);
	self = current->kthread_data;

	/* If the requester gave up, the request is ours to free. */
	done = xchg(&create->done, nullptr);
	if (!done) {
		kfree(create);
		do_exit(-EINTR);
	}
	if (!self) {
		create->result = ERR_PTR<struct task_struct>(-ENOMEM);
		complete(done);
		do_exit(-ENOMEM);
	}

	self->threadfn = threadfn;
	self->data = data;
	init_completion(&self->exited);
	init_completion(&self->parked);
	current->vfork_done = &self->exited;

	/* Sleep until the creator wakes us; the request belongs to the creator from here. */
	__set_current_state(TASK_UNINTERRUPTIBLE);
	create->result = current;
	complete(done);
	schedule();

	ret = -EINTR;
	if (!test_bit(KTHREAD_SHOULD_STOP, &self->flags)) {
		__kthread_parkme(self);
		ret = threadfn(data);
	}
	kthread_exit(self, ret);
}

int tsk_fork_get_node(struct task_struct *tsk)
{
	(void)tsk;
	/* Every node is the same here: memory comes from the node the allocator chooses. */
	return NUMA_NO_NODE;
}

static void create_kthread(struct kthread_create_info *create)
{
	int pid = kernel_thread(kthread, create, KTHREAD_CLONE_FLAGS);

	if (pid < 0) {
		/* If the requester gave up, the request is ours to free. */
		struct completion *done = xchg(&create->done, nullptr);

		if (!done) {
			kfree(create);
			return;
		}
		create->result = ERR_PTR<struct task_struct>(pid);
		complete(done);
	}
}

struct task_struct *kthread_create_on_node_va(int (*threadfn)(void *data), void *data, int node,
					      const char namefmt[], va_list args)
{
	DECLARE_COMPLETION_ONSTACK(done);
	struct task_struct *task;

	/* The idle task (the boot task before process 1 runs) may not sleep waiting for kthreadd. */
	if (is_idle_task(current))
		return ERR_PTR<struct task_struct>(-EAGAIN);

	struct kthread_create_info *create =
		(struct kthread_create_info *)kmalloc(sizeof(*create), GFP_KERNEL);
	if (!create)
		return ERR_PTR<struct task_struct>(-ENOMEM);
	create->threadfn = threadfn;
	create->data = data;
	create->node = node;
	create->result = nullptr;
	create->done = &done;

	spin_lock(&kthread_create_lock);
	list_add_tail(&create->list, &kthread_create_list);
	spin_unlock(&kthread_create_lock);

	/*
	 * kthreadd looks at the list before its first sleep, so a request made before it has
	 * published itself is not lost.
	 */
	smp_mb();
	struct task_struct *kt = READ_ONCE(kthreadd_task);
	if (kt)
		wake_up_process(kt);

	if (unlikely(wait_for_completion_killable(&done))) {
		/*
		 * Killed while kthreadd is slow: give it a grace period unless this task is the
		 * out-of-memory victim, which must exit quickly.
		 */
		for (int i = 0; i < 10 && !test_tsk_thread_flag(current, TIF_MEMDIE); i++) {
			if (wait_for_completion_timeout(&done, 250))
				goto got_it;
		}
		/* If the request is still unclaimed, whoever picks it up frees it. */
		if (xchg(&create->done, nullptr))
			return ERR_PTR<struct task_struct>(-EINTR);
		/* kthreadd (or the new thread) is about to complete: wait for it. */
		wait_for_completion(&done);
	}
got_it:
	task = create->result;
	if (!IS_ERR(task)) {
		char name[TASK_COMM_LEN];

		/* Nothing of kthreadd's settings is inherited. */
		vsnprintf(name, sizeof(name), namefmt, args);
		set_task_comm_str(task, name);
		set_cpus_allowed_ptr(task, cpu_possible_mask);
	}
	kfree(create);
	return task;
}

struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
					   const char namefmt[], ...)
{
	struct task_struct *task;
	va_list args;

	va_start(args, namefmt);
	task = kthread_create_on_node_va(threadfn, data, node, namefmt, args);
	va_end(args);
	return task;
}

static void __kthread_bind_mask(struct task_struct *p, const struct cpumask *mask, long state)
{
	unsigned long flags;

	if (!wait_task_inactive(p, state)) {
		WARN_ON(1);
		return;
	}
	raw_spin_lock_irqsave(&p->pi_lock, flags);
	do_set_cpus_allowed(p, mask);
	p->flags |= PF_NO_SETAFFINITY;
	raw_spin_unlock_irqrestore(&p->pi_lock, flags);
}

static void __kthread_bind(struct task_struct *p, unsigned int cpu, long state)
{
	cpumask_t mask;

	cpumask_clear(&mask);
	cpumask_set_cpu(cpu, &mask);
	__kthread_bind_mask(p, &mask, state);
}

void kthread_bind_mask(struct task_struct *p, const struct cpumask *mask)
{
	__kthread_bind_mask(p, mask, TASK_UNINTERRUPTIBLE);
}

void kthread_bind(struct task_struct *p, unsigned int cpu)
{
	__kthread_bind(p, cpu, TASK_UNINTERRUPTIBLE);
}

struct task_struct *kthread_create_on_cpu(int (*threadfn)(void *data), void *data, unsigned int cpu,
					  const char *namefmt)
{
	struct task_struct *p = kthread_create_on_node(threadfn, data, cpu_to_node(cpu), namefmt, cpu);

	if (IS_ERR(p))
		return p;
	kthread_bind(p, cpu);
	/* Rebound to this CPU when unparked. */
	to_kthread(p)->cpu = cpu;
	return p;
}

void kthread_set_per_cpu(struct task_struct *k, int cpu)
{
	struct kthread *kthread = to_kthread(k);

	if (!kthread)
		return;
	WARN_ON_ONCE(!(k->flags & PF_NO_SETAFFINITY));
	if (cpu < 0) {
		clear_bit(KTHREAD_IS_PER_CPU, &kthread->flags);
		return;
	}
	kthread->cpu = (unsigned int)cpu;
	set_bit(KTHREAD_IS_PER_CPU, &kthread->flags);
}

bool kthread_is_per_cpu(struct task_struct *k)
{
	struct kthread *kthread = __to_kthread(k);

	return kthread && test_bit(KTHREAD_IS_PER_CPU, &kthread->flags);
}

void kthread_unpark(struct task_struct *k)
{
	struct kthread *kthread = to_kthread(k);

	/*
	 * Only a thread asked to park has anything to undo: kthread_stop() unparks every thread
	 * it stops, and a running per-CPU thread is not in the parked state a rebinding expects.
	 */
	if (!test_bit(KTHREAD_SHOULD_PARK, &kthread->flags))
		return;
	/* The binding is lost when the CPU went down: restore it while the thread is parked. */
	if (test_bit(KTHREAD_IS_PER_CPU, &kthread->flags))
		__kthread_bind(k, kthread->cpu, TASK_PARKED);
	clear_bit(KTHREAD_SHOULD_PARK, &kthread->flags);
	wake_up_state(k, TASK_PARKED);
}

int kthread_park(struct task_struct *k)
{
	struct kthread *kthread = to_kthread(k);

	if (WARN_ON(k->flags & PF_EXITING))
		return -ENOSYS;
	if (WARN_ON_ONCE(test_bit(KTHREAD_SHOULD_PARK, &kthread->flags)))
		return -EBUSY;

	set_bit(KTHREAD_SHOULD_PARK, &kthread->flags);
	if (k != current) {
		wake_up_process(k);
		/* Woken by the thread's complete(), then wait until it is really off the CPU. */
		wait_for_completion(&kthread->parked);
		WARN_ON_ONCE(!wait_task_inactive(k, TASK_PARKED));
	}
	return 0;
}

int kthread_stop(struct task_struct *k)
{
	struct kthread *kthread;
	int ret;

	get_task_struct(k);
	kthread = to_kthread(k);
	set_bit(KTHREAD_SHOULD_STOP, &kthread->flags);
	kthread_unpark(k);
	wake_up_process(k);
	wait_for_completion(&kthread->exited);
	ret = k->exit_code;
	put_task_struct(k);
	return ret;
}

int kthreadd(void *unused)
{
	struct task_struct *tsk = current;

	(void)unused;
	set_task_comm_str(tsk, "kthreadd");
	/* Kernel threads ignore every signal; the threads made from here inherit the table. */
	ignore_signals(tsk);
	set_cpus_allowed_ptr(tsk, cpu_possible_mask);
	current->flags |= PF_NOFREEZE | PF_KTHREAD;
	/* rest_init recorded us in kthreadd_task; requests queued before we ran are seen below. */
	smp_mb();

	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (list_empty(&kthread_create_list))
			schedule();
		__set_current_state(TASK_RUNNING);

		spin_lock(&kthread_create_lock);
		while (!list_empty(&kthread_create_list)) {
			struct kthread_create_info *create =
				list_entry(kthread_create_list.next, struct kthread_create_info, list);

			list_del_init(&create->list);
			spin_unlock(&kthread_create_lock);
			create_kthread(create);
			spin_lock(&kthread_create_lock);
		}
		spin_unlock(&kthread_create_lock);
	}
	return 0;
}

/* --- kernel-thread workers ----------------------------------------------------------------- */

void __kthread_init_worker(struct kthread_worker *worker, const char *name, void *key)
{
	(void)name;
	(void)key;
	memset(worker, 0, sizeof(*worker));
	raw_spin_lock_init(&worker->lock);
	INIT_LIST_HEAD(&worker->work_list);
	INIT_LIST_HEAD(&worker->delayed_work_list);
}

int kthread_worker_fn(void *worker_ptr)
{
	struct kthread_worker *worker = (struct kthread_worker *)worker_ptr;
	struct kthread_work *work;

	WARN_ON(worker->task && worker->task != current);
	worker->task = current;
	if (worker->flags & KTW_FREEZABLE)
		set_freezable();

repeat:
	set_current_state(TASK_INTERRUPTIBLE);
	if (kthread_should_stop()) {
		__set_current_state(TASK_RUNNING);
		raw_spin_lock_irq(&worker->lock);
		worker->task = nullptr;
		raw_spin_unlock_irq(&worker->lock);
		return 0;
	}

	work = nullptr;
	raw_spin_lock_irq(&worker->lock);
	if (!list_empty(&worker->work_list)) {
		work = list_first_entry(&worker->work_list, struct kthread_work, node);
		list_del_init(&work->node);
	}
	worker->current_work = work;
	raw_spin_unlock_irq(&worker->lock);

	if (work) {
		__set_current_state(TASK_RUNNING);
		work->func(work);
	} else if (!freezing(current)) {
		schedule();
	}
	try_to_freeze();
	cond_resched();
	goto repeat;
}

static __printf(3, 0) struct kthread_worker *__kthread_create_worker(int cpu, unsigned int flags,
								     const char namefmt[], va_list args)
{
	struct kthread_worker *worker = (struct kthread_worker *)kzalloc(sizeof(*worker), GFP_KERNEL);
	struct task_struct *task;
	int node = NUMA_NO_NODE;

	if (!worker)
		return ERR_PTR<struct kthread_worker>(-ENOMEM);
	kthread_init_worker(worker);

	if (cpu >= 0)
		node = cpu_to_node(cpu);
	task = kthread_create_on_node_va(kthread_worker_fn, worker, node, namefmt, args);
	if (IS_ERR(task)) {
		kfree(worker);
		return ERR_CAST<struct kthread_worker>(task);
	}
	if (cpu >= 0)
		kthread_bind(task, (unsigned int)cpu);

	worker->flags = flags;
	worker->task = task;
	wake_up_process(task);
	return worker;
}

struct kthread_worker *kthread_create_worker(unsigned int flags, const char namefmt[], ...)
{
	struct kthread_worker *worker;
	va_list args;

	va_start(args, namefmt);
	worker = __kthread_create_worker(-1, flags, namefmt, args);
	va_end(args);
	return worker;
}

struct kthread_worker *kthread_create_worker_on_cpu(int cpu, unsigned int flags, const char namefmt[], ...)
{
	struct kthread_worker *worker;
	va_list args;

	va_start(args, namefmt);
	worker = __kthread_create_worker(cpu, flags, namefmt, args);
	va_end(args);
	return worker;
}

/* Linked (queued or armed) or being cancelled: no queueing. Worker lock held. */
static inline bool queuing_blocked(struct kthread_worker *worker, struct kthread_work *work)
{
	(void)worker;
	return !list_empty(&work->node) || work->canceling;
}

static void kthread_insert_work_sanity_check(struct kthread_worker *worker, struct kthread_work *work)
{
	WARN_ON_ONCE(!list_empty(&work->node));
	/* An item must only ever be used with one worker. */
	WARN_ON_ONCE(work->worker && work->worker != worker);
}

/* Insert work before pos. Worker lock held. */
static void kthread_insert_work(struct kthread_worker *worker, struct kthread_work *work,
				struct list_head *pos)
{
	kthread_insert_work_sanity_check(worker, work);
	list_add_tail(&work->node, pos);
	work->worker = worker;
	/* While an item runs the thread looks at the list again anyway. */
	if (!worker->current_work && likely(worker->task))
		wake_up_process(worker->task);
}

bool kthread_queue_work(struct kthread_worker *worker, struct kthread_work *work)
{
	bool ret = false;
	unsigned long flags;

	raw_spin_lock_irqsave(&worker->lock, flags);
	if (!queuing_blocked(worker, work)) {
		kthread_insert_work(worker, work, &worker->work_list);
		ret = true;
	}
	raw_spin_unlock_irqrestore(&worker->lock, flags);
	return ret;
}

void kthread_delayed_work_timer_fn(struct timer_list *t)
{
	struct kthread_delayed_work *dwork = from_timer(dwork, t, timer);
	struct kthread_work *work = &dwork->work;
	struct kthread_worker *worker = work->worker;
	unsigned long flags;

	if (WARN_ON_ONCE(!worker))
		return;

	raw_spin_lock_irqsave(&worker->lock, flags);
	WARN_ON_ONCE(work->worker != worker);
	WARN_ON_ONCE(list_empty(&work->node));
	list_del_init(&work->node);
	/* A canceller holds `canceling` up while it waits for this callback: drop the item. */
	if (!work->canceling)
		kthread_insert_work(worker, work, &worker->work_list);
	raw_spin_unlock_irqrestore(&worker->lock, flags);
}

/* Worker lock held. */
static void __kthread_queue_delayed_work(struct kthread_worker *worker, struct kthread_delayed_work *dwork,
					 unsigned long delay)
{
	struct timer_list *timer = &dwork->timer;
	struct kthread_work *work = &dwork->work;

	WARN_ON_ONCE(timer->function != kthread_delayed_work_timer_fn);

	if (!delay) {
		kthread_insert_work(worker, work, &worker->work_list);
		return;
	}

	kthread_insert_work_sanity_check(worker, work);
	list_add(&work->node, &worker->delayed_work_list);
	work->worker = worker;
	timer->expires = jiffies + delay;
	add_timer(timer);
}

bool kthread_queue_delayed_work(struct kthread_worker *worker, struct kthread_delayed_work *dwork,
				unsigned long delay)
{
	struct kthread_work *work = &dwork->work;
	unsigned long flags;
	bool ret = false;

	raw_spin_lock_irqsave(&worker->lock, flags);
	if (!queuing_blocked(worker, work)) {
		__kthread_queue_delayed_work(worker, dwork, delay);
		ret = true;
	}
	raw_spin_unlock_irqrestore(&worker->lock, flags);
	return ret;
}

struct kthread_flush_work {
	struct kthread_work work;
	struct completion done;
};

static void kthread_flush_work_fn(struct kthread_work *work)
{
	struct kthread_flush_work *fwork = container_of(work, struct kthread_flush_work, work);

	complete(&fwork->done);
}

static bool on_work_list(struct kthread_worker *worker, struct kthread_work *work)
{
	struct kthread_work *pos;

	list_for_each_entry(pos, &worker->work_list, node) {
		if (pos == work)
			return true;
	}
	return false;
}

void kthread_flush_work(struct kthread_work *work)
{
	struct kthread_flush_work fwork;
	struct kthread_worker *worker;
	bool noop = false;

	kthread_init_work(&fwork.work, kthread_flush_work_fn);
	init_completion(&fwork.done);

	worker = work->worker;
	if (!worker)
		return;

	raw_spin_lock_irq(&worker->lock);
	WARN_ON_ONCE(work->worker != worker);

	/*
	 * An armed delayed item sits on delayed_work_list, from which nothing would ever move a
	 * flush item: it counts as not queued yet.
	 */
	if (!list_empty(&work->node) && on_work_list(worker, work))
		kthread_insert_work(worker, &fwork.work, work->node.next);
	else if (worker->current_work == work)
		kthread_insert_work(worker, &fwork.work, worker->work_list.next);
	else
		noop = true;
	raw_spin_unlock_irq(&worker->lock);

	if (!noop)
		wait_for_completion(&fwork.done);
}

/*
 * Stop the timer of a delayed item and wait for its running callback. Raising `canceling`
 * first makes the callback drop the item and blocks queueing meanwhile. Worker lock held on
 * entry and exit (it is dropped in between).
 */
static void kthread_cancel_delayed_work_timer(struct kthread_work *work, unsigned long *flags)
{
	struct kthread_delayed_work *dwork = container_of(work, struct kthread_delayed_work, work);
	struct kthread_worker *worker = work->worker;

	work->canceling++;
	raw_spin_unlock_irqrestore(&worker->lock, *flags);
	del_timer_sync(&dwork->timer);
	raw_spin_lock_irqsave(&worker->lock, *flags);
	work->canceling--;
}

bool kthread_mod_delayed_work(struct kthread_worker *worker, struct kthread_delayed_work *dwork,
			      unsigned long delay)
{
	struct kthread_work *work = &dwork->work;
	unsigned long flags;
	bool ret = false;

	raw_spin_lock_irqsave(&worker->lock, flags);

	/* Never queued before: queue it. */
	if (!work->worker)
		goto fast_queue;

	WARN_ON_ONCE(work->worker != worker);
	kthread_cancel_delayed_work_timer(work, &flags);
	/* Another task is cancelling the item: leave it to it. */
	if (work->canceling) {
		ret = true;
		goto out;
	}
	if (!list_empty(&work->node)) {
		list_del_init(&work->node);
		ret = true;
	}

fast_queue:
	__kthread_queue_delayed_work(worker, dwork, delay);
out:
	raw_spin_unlock_irqrestore(&worker->lock, flags);
	return ret;
}

static bool __kthread_cancel_work_sync(struct kthread_work *work, bool is_dwork)
{
	struct kthread_worker *worker = work->worker;
	unsigned long flags;
	bool ret = false;

	if (!worker)
		return false;

	raw_spin_lock_irqsave(&worker->lock, flags);
	WARN_ON_ONCE(work->worker != worker);

	if (is_dwork)
		kthread_cancel_delayed_work_timer(work, &flags);
	if (!list_empty(&work->node)) {
		list_del_init(&work->node);
		ret = true;
	}

	if (worker->current_work == work) {
		/* Wait for the running instance; queueing it again meanwhile fails. */
		work->canceling++;
		raw_spin_unlock_irqrestore(&worker->lock, flags);
		kthread_flush_work(work);
		raw_spin_lock_irqsave(&worker->lock, flags);
		work->canceling--;
	}
	raw_spin_unlock_irqrestore(&worker->lock, flags);
	return ret;
}

bool kthread_cancel_work_sync(struct kthread_work *work)
{
	return __kthread_cancel_work_sync(work, false);
}

bool kthread_cancel_delayed_work_sync(struct kthread_delayed_work *dwork)
{
	return __kthread_cancel_work_sync(&dwork->work, true);
}

void kthread_flush_worker(struct kthread_worker *worker)
{
	struct kthread_flush_work fwork;

	kthread_init_work(&fwork.work, kthread_flush_work_fn);
	init_completion(&fwork.done);
	kthread_queue_work(worker, &fwork.work);
	wait_for_completion(&fwork.done);
}

void kthread_destroy_worker(struct kthread_worker *worker)
{
	struct task_struct *task = worker->task;

	if (WARN_ON(!task))
		return;
	kthread_flush_worker(worker);
	kthread_stop(task);
	WARN_ON(!list_empty(&worker->work_list));
	kfree(worker);
}
