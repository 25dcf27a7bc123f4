/*
 * Work queues: queueing and cancelling work items, the per-CPU and unbound worker pools and
 * their kworker threads, flushing and draining, the rescuers of memory-reclaim workqueues,
 * workqueue creation, the system workqueues, freezing and CPU hot-plug.
 *
 * Lock order: wq_pool_mutex -> wq->mutex -> wq_pool_attach_mutex -> pool->lock -> wq_mayday_lock.
 */
#define MODULE_PARAM_PREFIX "workqueue."
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bootsteps.h>
#include <quarn/moduleparam.h>
#include <quarn/printk.h>
#include <quarn/bug.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/kthread.h>
#include <quarn/jhash.h>
#include <quarn/topology.h>
#include <quarn/nodemask.h>
#include <quarn/cpuhotplug.h>
#include <quarn/preempt.h>
#include <quarn/wait.h>
#include <quarn/rculist.h>
#include <asm/extable.h>
#include "workqueue_internal.h"
#include <quarn/nmi.h>

/* --- global state -------------------------------------------------------------------------------- */

static DEFINE_MUTEX(wq_pool_mutex);        /* workqueues, freezing, pools, unbound attributes */
static DEFINE_MUTEX(wq_pool_attach_mutex); /* workers lists, attachment, worker task flag */
static DEFINE_RAW_SPINLOCK(wq_mayday_lock); /* every wq->maydays and wq->rescuer */
static DECLARE_WAIT_QUEUE_HEAD(wq_manager_wait);
static DECLARE_WAIT_QUEUE_HEAD(cancel_waitq);

static LIST_HEAD(workqueues);
static bool workqueue_freezing;
static bool wq_online;
static bool wq_numa_enabled;

static struct cpumask wq_unbound_cpumask_store;
static struct cpumask *wq_unbound_cpumask = &wq_unbound_cpumask_store;
static DEFINE_PER_CPU(int, wq_rr_cpu_last);

static bool wq_debug_force_rr_cpu;
module_param_named(debug_force_rr_cpu, wq_debug_force_rr_cpu, bool, 0644);
static bool wq_power_efficient = true;
module_param_named(power_efficient, wq_power_efficient, bool, 0444);
static bool wq_disable_numa;
module_param_named(disable_numa, wq_disable_numa, bool, 0444);

static DEFINE_PER_CPU(struct worker_pool[NR_STD_WORKER_POOLS], cpu_worker_pools);
static DEFINE_IDR(worker_pool_idr);
static struct hlist_head unbound_pool_hash[1 << UNBOUND_POOL_HASH_ORDER];
static struct kmem_cache *pwq_cache;
static struct workqueue_attrs *unbound_std_wq_attrs[NR_STD_WORKER_POOLS];
static struct workqueue_attrs *ordered_wq_attrs[NR_STD_WORKER_POOLS];
static struct cpumask **wq_numa_possible_cpumask;
static struct workqueue_attrs *wq_update_unbound_numa_attrs_buf;

struct workqueue_struct *system_wq;
struct workqueue_struct *system_highpri_wq;
struct workqueue_struct *system_long_wq;
struct workqueue_struct *system_unbound_wq;
struct workqueue_struct *system_freezable_wq;
struct workqueue_struct *system_power_efficient_wq;
struct workqueue_struct *system_freezable_power_efficient_wq;

static atomic_t wq_create_failures_to_inject;

void wq_inject_create_worker_failures(int count)
{
	atomic_set(&wq_create_failures_to_inject, count);
}

struct worker_pool *wq_cpu_pool(int cpu, int highpri)
{
	return &per_cpu(cpu_worker_pools, cpu)[highpri ? 1 : 0];
}

int wq_pool_nr_workers(struct worker_pool *pool)
{
	raw_spin_lock_irq(&pool->lock);
	int n = pool->nr_workers;
	raw_spin_unlock_irq(&pool->lock);
	return n;
}

static void rcu_free_pwq(struct rcu_head *rcu);
static void rcu_free_wq(struct rcu_head *rcu);
static void put_unbound_pool(struct worker_pool *pool);
static struct worker *create_worker(struct worker_pool *pool);
static void wake_up_worker(struct worker_pool *pool);
static void show_pwq(struct pool_workqueue *pwq);

#define for_each_cpu_worker_pool(pool, cpu)                                                        \
	for ((pool) = &per_cpu(cpu_worker_pools, cpu)[0];                                          \
	     (pool) < &per_cpu(cpu_worker_pools, cpu)[NR_STD_WORKER_POOLS]; (pool)++)

#define for_each_pwq(pwq, wq) list_for_each_entry(pwq, &(wq)->pwqs, pwqs_node)

static inline int work_color_to_flags(int color)
{
	return color << WORK_STRUCT_COLOR_SHIFT;
}

static inline int get_work_color(struct work_struct *work)
{
	return (int)((atomic_long_read(&work->data) >> WORK_STRUCT_COLOR_SHIFT) & ((1 << WORK_STRUCT_COLOR_BITS) - 1));
}

static inline int work_next_color(int color)
{
	return (color + 1) % WORK_NR_COLORS;
}

static inline unsigned long work_word(struct work_struct *work)
{
	return (unsigned long)atomic_long_read(&work->data);
}

/* --- the data word --------------------------------------------------------------------------------- */

/* Every writer owns the pending bit at the time of the write. */
static inline void set_work_data(struct work_struct *work, unsigned long data, unsigned long flags)
{
	WARN_ON_ONCE(!work_pending(work));
	atomic_long_set(&work->data, (s64)(data | flags));
}

static void set_work_pwq(struct work_struct *work, struct pool_workqueue *pwq, unsigned long extra_flags)
{
	set_work_data(work, (unsigned long)pwq, WORK_STRUCT_PENDING | WORK_STRUCT_PWQ | extra_flags);
}

static void set_work_pool_and_keep_pending(struct work_struct *work, int pool_id)
{
	set_work_data(work, (unsigned long)pool_id << WORK_OFFQ_POOL_SHIFT, WORK_STRUCT_PENDING);
}

static void set_work_pool_and_clear_pending(struct work_struct *work, int pool_id)
{
	smp_wmb();
	set_work_data(work, (unsigned long)pool_id << WORK_OFFQ_POOL_SHIFT, 0);
	smp_mb();
}

static void clear_work_data(struct work_struct *work)
{
	smp_wmb();
	set_work_data(work, WORK_STRUCT_NO_POOL, 0);
}

static struct pool_workqueue *get_work_pwq(struct work_struct *work)
{
	unsigned long data = work_word(work);

	if (data & WORK_STRUCT_PWQ)
		return (struct pool_workqueue *)(data & WORK_STRUCT_WQ_DATA_MASK);
	return nullptr;
}

/* The pool the item last ran or sat on; callers hold off RCU (interrupts disabled). */
static struct worker_pool *get_work_pool(struct work_struct *work)
{
	unsigned long data = work_word(work);

	if (data & WORK_STRUCT_PWQ)
		return ((struct pool_workqueue *)(data & WORK_STRUCT_WQ_DATA_MASK))->pool;
	int pool_id = (int)(data >> WORK_OFFQ_POOL_SHIFT);
	if (pool_id == WORK_OFFQ_POOL_NONE)
		return nullptr;
	return (struct worker_pool *)idr_find(&worker_pool_idr, (unsigned long)pool_id);
}

static int get_work_pool_id(struct work_struct *work)
{
	unsigned long data = work_word(work);

	if (data & WORK_STRUCT_PWQ)
		return ((struct pool_workqueue *)(data & WORK_STRUCT_WQ_DATA_MASK))->pool->id;
	return (int)(data >> WORK_OFFQ_POOL_SHIFT);
}

static void mark_work_canceling(struct work_struct *work)
{
	unsigned long pool_id = (unsigned long)get_work_pool_id(work);

	set_work_data(work, pool_id << WORK_OFFQ_POOL_SHIFT, WORK_OFFQ_CANCELING | WORK_STRUCT_PENDING);
}

static bool work_is_canceling(struct work_struct *work)
{
	unsigned long data = work_word(work);

	return !(data & WORK_STRUCT_PWQ) && (data & WORK_OFFQ_CANCELING);
}

/* --- pool conditions (pool->lock held) --------------------------------------------------------------- */

static bool __need_more_worker(struct worker_pool *pool)
{
	return !atomic_read(&pool->nr_running);
}

static bool need_more_worker(struct worker_pool *pool)
{
	return !list_empty(&pool->worklist) && __need_more_worker(pool);
}

static bool may_start_working(struct worker_pool *pool)
{
	return pool->nr_idle;
}

static bool keep_working(struct worker_pool *pool)
{
	return !list_empty(&pool->worklist) && atomic_read(&pool->nr_running) <= 1;
}

static bool need_to_create_worker(struct worker_pool *pool)
{
	return need_more_worker(pool) && !may_start_working(pool);
}

static bool too_many_workers(struct worker_pool *pool)
{
	bool managing = pool->flags & POOL_MANAGER_ACTIVE;
	int nr_idle = pool->nr_idle + (managing ? 1 : 0);
	int nr_busy = pool->nr_workers - nr_idle;

	return nr_idle > 2 && (nr_idle - 2) * MAX_IDLE_WORKERS_RATIO >= nr_busy;
}

static struct worker *first_idle_worker(struct worker_pool *pool)
{
	if (unlikely(list_empty(&pool->idle_list)))
		return nullptr;
	return list_first_entry(&pool->idle_list, struct worker, entry);
}

static void wake_up_worker(struct worker_pool *pool)
{
	struct worker *worker = first_idle_worker(pool);

	if (likely(worker))
		wake_up_process(worker->task);
}

/* --- busy hash ---------------------------------------------------------------------------------------- */

static inline unsigned int busy_hash_bucket(struct work_struct *work)
{
	return (unsigned int)(((unsigned long)work * 0x61C8864680B583EBUL) >> (64 - BUSY_WORKER_HASH_ORDER));
}

static struct worker *find_worker_executing_work(struct worker_pool *pool, struct work_struct *work)
{
	struct worker *worker;

	hlist_for_each_entry(worker, &pool->busy_hash[busy_hash_bucket(work)], hentry)
		if (worker->current_work == work && worker->current_func == work->func)
			return worker;
	return nullptr;
}

/* --- the calling worker ----------------------------------------------------------------------------- */

struct worker *current_wq_worker(void)
{
	if (in_task() && (current->flags & PF_WQ_WORKER))
		return (struct worker *)kthread_data(current);
	return nullptr;
}

static bool is_chained_work(struct workqueue_struct *wq)
{
	struct worker *worker = current_wq_worker();

	return worker && worker->current_pwq && worker->current_pwq->wq == wq;
}

struct work_struct *current_work(void)
{
	struct worker *worker = current_wq_worker();

	return worker ? worker->current_work : nullptr;
}

bool current_is_workqueue_rescuer(void)
{
	struct worker *worker = current_wq_worker();

	return worker && worker->rescue_wq;
}

/* --- pool workqueue references and activation (pool->lock held) ---------------------------------- */

static void get_pwq(struct pool_workqueue *pwq)
{
	WARN_ON_ONCE(pwq->refcnt <= 0);
	pwq->refcnt++;
}

static void put_pwq(struct pool_workqueue *pwq)
{
	if (likely(--pwq->refcnt))
		return;
	if (WARN_ON_ONCE(!(pwq->wq->flags & WQ_UNBOUND)))
		return;
	/* The release takes wq_pool_mutex and the workqueue mutex: leave it to a worker. */
	schedule_work(&pwq->unbound_release_work);
}

static void put_pwq_unlocked(struct pool_workqueue *pwq)
{
	if (pwq) {
		raw_spin_lock_irq(&pwq->pool->lock);
		put_pwq(pwq);
		raw_spin_unlock_irq(&pwq->pool->lock);
	}
}

/* Move `work` and the items linked behind it to the tail of `head`. */
static void move_linked_works(struct work_struct *work, struct list_head *head, struct work_struct **nextp)
{
	struct work_struct *n;

	/* The last item of a chain never carries LINKED, so the walk stops before the list head. */
	while (true) {
		n = list_next_entry(work, entry);
		list_move_tail(&work->entry, head);
		if (!(work_word(work) & WORK_STRUCT_LINKED))
			break;
		work = n;
	}
	if (nextp)
		*nextp = n;
}

static void pwq_activate_delayed_work(struct work_struct *work)
{
	struct pool_workqueue *pwq = get_work_pwq(work);

	if (list_empty(&pwq->pool->worklist))
		pwq->pool->watchdog_ts = jiffies;
	move_linked_works(work, &pwq->pool->worklist, nullptr);
	__clear_bit(WORK_STRUCT_DELAYED_BIT, work_data_bits(work));
	pwq->nr_active++;
}

static void pwq_activate_first_delayed(struct pool_workqueue *pwq)
{
	struct work_struct *work = list_first_entry(&pwq->delayed_works, struct work_struct, entry);

	pwq_activate_delayed_work(work);
}

static void pwq_dec_nr_in_flight(struct pool_workqueue *pwq, int color)
{
	if (color == WORK_NO_COLOR)
		goto out_put;

	pwq->nr_in_flight[color]--;
	pwq->nr_active--;
	if (!list_empty(&pwq->delayed_works) && pwq->nr_active < pwq->max_active)
		pwq_activate_first_delayed(pwq);

	if (likely(pwq->flush_color != color))
		goto out_put;
	if (pwq->nr_in_flight[color])
		goto out_put;
	pwq->flush_color = -1;
	if (atomic_dec_and_test(&pwq->wq->nr_pwqs_to_flush))
		complete(&pwq->wq->first_flusher->done);
out_put:
	put_pwq(pwq);
}

/* wq->mutex held. */
static void pwq_adjust_max_active(struct pool_workqueue *pwq)
{
	struct workqueue_struct *wq = pwq->wq;
	bool freezable = wq->flags & WQ_FREEZABLE;
	unsigned long flags;

	if (!freezable && pwq->max_active == wq->saved_max_active)
		return;

	raw_spin_lock_irqsave(&pwq->pool->lock, flags);
	if (!freezable || !workqueue_freezing) {
		bool kick = false;

		pwq->max_active = wq->saved_max_active;
		while (!list_empty(&pwq->delayed_works) && pwq->nr_active < pwq->max_active) {
			pwq_activate_first_delayed(pwq);
			kick = true;
		}
		if (kick)
			wake_up_worker(pwq->pool);
	} else {
		pwq->max_active = 0;
	}
	raw_spin_unlock_irqrestore(&pwq->pool->lock, flags);
}

/* --- queueing ----------------------------------------------------------------------------------------- */

static void insert_work(struct pool_workqueue *pwq, struct work_struct *work, struct list_head *head,
			unsigned int extra_flags)
{
	struct worker_pool *pool = pwq->pool;

	set_work_pwq(work, pwq, extra_flags);
	list_add_tail(&work->entry, head);
	get_pwq(pwq);
	/* Pairs with the decrement in wq_worker_sleeping: one side sees the other. */
	smp_mb();
	if (__need_more_worker(pool))
		wake_up_worker(pool);
}

static int wq_select_unbound_cpu(int cpu)
{
	static bool printed_dbg_warning;
	int new_cpu;

	if (likely(!wq_debug_force_rr_cpu)) {
		if (cpumask_test_cpu(cpu, wq_unbound_cpumask))
			return cpu;
	} else if (!printed_dbg_warning) {
		pr_warn("workqueue: round-robin CPU selection forced, expect performance impact\n");
		printed_dbg_warning = true;
	}

	if (cpumask_empty(wq_unbound_cpumask))
		return cpu;

	new_cpu = __this_cpu_read(wq_rr_cpu_last);
	new_cpu = (int)cpumask_next_and(new_cpu, wq_unbound_cpumask, cpu_online_mask);
	if (unlikely(new_cpu >= (int)nr_cpu_ids)) {
		new_cpu = (int)cpumask_first_and(wq_unbound_cpumask, cpu_online_mask);
		if (unlikely(new_cpu >= (int)nr_cpu_ids))
			return cpu;
	}
	__this_cpu_write(wq_rr_cpu_last, new_cpu);
	return new_cpu;
}

static struct pool_workqueue *unbound_pwq_by_node(struct workqueue_struct *wq, int node)
{
	if (unlikely(node == NUMA_NO_NODE))
		return READ_ONCE(wq->dfl_pwq);
	return READ_ONCE(wq->numa_pwq_tbl[node]);
}

/*
 * Put an owned item on a queue. Interrupts are disabled and the caller owns the pending bit.
 * An item that cannot be queued is given back (pending cleared) and false is returned, so that it
 * neither looks queued to the caller nor stays pending for ever.
 */
static bool __queue_work(int cpu, struct workqueue_struct *wq, struct work_struct *work)
{
	struct pool_workqueue *pwq;
	struct worker_pool *last_pool;
	struct list_head *worklist;
	unsigned int work_flags;
	unsigned int req_cpu = (unsigned int)cpu;

	WARN_ON_ONCE(!irqs_disabled());

	if (unlikely(wq->flags & __WQ_DRAINING) && WARN_ON_ONCE(!is_chained_work(wq)))
		goto refuse;
	rcu_read_lock();
retry:
	if (req_cpu == WORK_CPU_UNBOUND) {
		if (wq->flags & WQ_UNBOUND)
			cpu = wq_select_unbound_cpu(raw_smp_processor_id());
		else
			cpu = raw_smp_processor_id();
	}

	if (!(wq->flags & WQ_UNBOUND))
		pwq = wq->cpu_pwqs[cpu];
	else
		pwq = unbound_pwq_by_node(wq, cpu_to_node(cpu));

	/* An item still running somewhere is queued where it runs: never two instances at once. */
	last_pool = get_work_pool(work);
	if (last_pool && last_pool != pwq->pool) {
		struct worker *worker;

		raw_spin_lock(&last_pool->lock);
		worker = find_worker_executing_work(last_pool, work);
		if (worker && worker->current_pwq->wq == wq) {
			pwq = worker->current_pwq;
		} else {
			raw_spin_unlock(&last_pool->lock);
			raw_spin_lock(&pwq->pool->lock);
		}
	} else {
		raw_spin_lock(&pwq->pool->lock);
	}

	if (unlikely(!pwq->refcnt)) {
		if (wq->flags & WQ_UNBOUND) {
			/* Being replaced after an attribute change: look again. */
			raw_spin_unlock(&pwq->pool->lock);
			cpu_relax();
			goto retry;
		}
		WARN_ONCE(true, "workqueue: per-cpu pwq for %s on cpu%d has 0 refcnt", wq->name, cpu);
	}

	if (WARN_ON(!list_empty(&work->entry))) {
		raw_spin_unlock(&pwq->pool->lock);
		rcu_read_unlock();
		goto refuse;
	}

	pwq->nr_in_flight[pwq->work_color]++;
	work_flags = (unsigned int)work_color_to_flags(pwq->work_color);

	if (likely(pwq->nr_active < pwq->max_active)) {
		pwq->nr_active++;
		worklist = &pwq->pool->worklist;
		if (list_empty(worklist))
			pwq->pool->watchdog_ts = jiffies;
	} else {
		work_flags |= WORK_STRUCT_DELAYED;
		worklist = &pwq->delayed_works;
	}

	insert_work(pwq, work, worklist, work_flags);
	raw_spin_unlock(&pwq->pool->lock);
	rcu_read_unlock();
	return true;

refuse:
	/* Give the item back: it is not on any list, and nobody else owns it. */
	smp_mb();
	clear_bit(WORK_STRUCT_PENDING_BIT, work_data_bits(work));
	smp_mb();
	return false;
}

bool queue_work_on(int cpu, struct workqueue_struct *wq, struct work_struct *work)
{
	bool ret = false;
	unsigned long flags;

	local_irq_save(flags);
	if (!test_and_set_bit(WORK_STRUCT_PENDING_BIT, work_data_bits(work)))
		ret = __queue_work(cpu, wq, work);
	local_irq_restore(flags);
	return ret;
}

static int workqueue_select_cpu_near(int node)
{
	int cpu;

	if (!wq_numa_enabled)
		return WORK_CPU_UNBOUND;
	if (node < 0 || node >= MAX_NUMNODES || !node_online(node))
		return WORK_CPU_UNBOUND;
	cpu = raw_smp_processor_id();
	if (node == cpu_to_node(cpu))
		return cpu;
	cpu = (int)cpumask_any_and(cpumask_of_node(node), cpu_online_mask);
	return cpu < (int)nr_cpu_ids ? cpu : WORK_CPU_UNBOUND;
}

bool queue_work_node(int node, struct workqueue_struct *wq, struct work_struct *work)
{
	unsigned long flags;
	bool ret = false;

	WARN_ON_ONCE(!(wq->flags & WQ_UNBOUND));
	local_irq_save(flags);
	if (!test_and_set_bit(WORK_STRUCT_PENDING_BIT, work_data_bits(work)))
		ret = __queue_work(workqueue_select_cpu_near(node), wq, work);
	local_irq_restore(flags);
	return ret;
}

void delayed_work_timer_fn(struct timer_list *t)
{
	struct delayed_work *dwork = from_timer(dwork, t, timer);

	/* The timer owned the pending bit; it runs with interrupts disabled. */
	(void)__queue_work(dwork->cpu, dwork->wq, &dwork->work);
}

static bool __queue_delayed_work(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork,
				 unsigned long delay)
{
	struct timer_list *timer = &dwork->timer;
	struct work_struct *work = &dwork->work;

	WARN_ON_ONCE(!wq);
	WARN_ON_ONCE(timer->function != delayed_work_timer_fn);
	WARN_ON_ONCE(timer_pending(timer));
	WARN_ON_ONCE(!list_empty(&work->entry));

	if (!delay)
		return __queue_work(cpu, wq, &dwork->work);

	dwork->wq = wq;
	dwork->cpu = cpu;
	timer->expires = jiffies + delay;
	if (unlikely(cpu != WORK_CPU_UNBOUND))
		add_timer_on(timer, cpu);
	else
		add_timer_on(timer, raw_smp_processor_id());
	return true;
}

bool queue_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay)
{
	struct work_struct *work = &dwork->work;
	bool ret = false;
	unsigned long flags;

	local_irq_save(flags);
	if (!test_and_set_bit(WORK_STRUCT_PENDING_BIT, work_data_bits(work)))
		ret = __queue_delayed_work(cpu, wq, dwork, delay);
	local_irq_restore(flags);
	return ret;
}

/*
 * Take an item's pending bit away from wherever it is. 1: it was queued or armed and is now
 * the caller's; 0: it was idle and is now the caller's; -EAGAIN: in flight between owners, try
 * again; -ENOENT: somebody is cancelling it. Interrupts stay disabled for 0 and 1.
 */
static int try_to_grab_pending(struct work_struct *work, bool is_dwork, unsigned long *flags)
{
	struct worker_pool *pool;
	struct pool_workqueue *pwq;

	local_irq_save(*flags);

	if (is_dwork) {
		struct delayed_work *dwork = to_delayed_work(work);

		if (likely(del_timer(&dwork->timer)))
			return 1;
	}

	if (!test_and_set_bit(WORK_STRUCT_PENDING_BIT, work_data_bits(work)))
		return 0;

	rcu_read_lock();
	pool = get_work_pool(work);
	if (!pool)
		goto fail;

	raw_spin_lock(&pool->lock);
	pwq = get_work_pwq(work);
	if (pwq && pwq->pool == pool) {
		if (work_word(work) & WORK_STRUCT_DELAYED)
			pwq_activate_delayed_work(work);
		list_del_init(&work->entry);
		pwq_dec_nr_in_flight(pwq, get_work_color(work));
		set_work_pool_and_keep_pending(work, pool->id);
		raw_spin_unlock(&pool->lock);
		rcu_read_unlock();
		return 1;
	}
	raw_spin_unlock(&pool->lock);
fail:
	rcu_read_unlock();
	local_irq_restore(*flags);
	if (work_is_canceling(work))
		return -ENOENT;
	cpu_relax();
	return -EAGAIN;
}

bool mod_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay)
{
	unsigned long flags;
	int ret;

	do {
		ret = try_to_grab_pending(&dwork->work, true, &flags);
	} while (unlikely(ret == -EAGAIN));

	if (likely(ret >= 0)) {
		(void)__queue_delayed_work(cpu, wq, dwork, delay);
		local_irq_restore(flags);
	}
	return ret != 0;
}

static void rcu_work_rcufn(struct rcu_head *rcu)
{
	struct rcu_work *rwork = container_of(rcu, struct rcu_work, rcu);

	local_irq_disable();
	(void)__queue_work(WORK_CPU_UNBOUND, rwork->wq, &rwork->work);
	local_irq_enable();
}

bool queue_rcu_work(struct workqueue_struct *wq, struct rcu_work *rwork)
{
	struct work_struct *work = &rwork->work;

	if (!test_and_set_bit(WORK_STRUCT_PENDING_BIT, work_data_bits(work))) {
		rwork->wq = wq;
		call_rcu(&rwork->rcu, rcu_work_rcufn);
		return true;
	}
	return false;
}

/* --- worker pools and workers -------------------------------------------------------------------- */

static void worker_set_flags(struct worker *worker, unsigned int flags)
{
	struct worker_pool *pool = worker->pool;

	WARN_ON_ONCE(worker->task != current);
	if ((flags & WORKER_NOT_RUNNING) && !(worker->flags & WORKER_NOT_RUNNING))
		atomic_dec(&pool->nr_running);
	worker->flags |= flags;
}

static void worker_clr_flags(struct worker *worker, unsigned int flags)
{
	struct worker_pool *pool = worker->pool;
	unsigned int oflags = worker->flags;

	WARN_ON_ONCE(worker->task != current);
	worker->flags &= ~flags;
	if ((flags & WORKER_NOT_RUNNING) && (oflags & WORKER_NOT_RUNNING))
		if (!(worker->flags & WORKER_NOT_RUNNING))
			atomic_inc(&pool->nr_running);
}

static void worker_enter_idle(struct worker *worker)
{
	struct worker_pool *pool = worker->pool;

	if (WARN_ON_ONCE(worker->flags & WORKER_IDLE) ||
	    WARN_ON_ONCE(!list_empty(&worker->entry) && (worker->hentry.next || worker->hentry.pprev)))
		return;

	worker->flags |= WORKER_IDLE;
	pool->nr_idle++;
	worker->last_active = jiffies;
	list_add(&worker->entry, &pool->idle_list);

	if (too_many_workers(pool) && !timer_pending(&pool->idle_timer))
		mod_timer(&pool->idle_timer, jiffies + IDLE_WORKER_TIMEOUT);

	WARN_ON_ONCE(!(pool->flags & POOL_DISASSOCIATED) && pool->nr_workers == pool->nr_idle &&
		     atomic_read(&pool->nr_running));
}

static void worker_leave_idle(struct worker *worker)
{
	struct worker_pool *pool = worker->pool;

	if (WARN_ON_ONCE(!(worker->flags & WORKER_IDLE)))
		return;
	worker->flags &= ~WORKER_IDLE;
	pool->nr_idle--;
	list_del_init(&worker->entry);
}

static struct worker *alloc_worker(int node)
{
	struct worker *worker = (struct worker *)kzalloc_node(sizeof(*worker), GFP_KERNEL, node);

	if (worker) {
		INIT_LIST_HEAD(&worker->entry);
		INIT_LIST_HEAD(&worker->scheduled);
		INIT_LIST_HEAD(&worker->node);
		worker->flags = WORKER_PREP;
	}
	return worker;
}

static void worker_attach_to_pool(struct worker *worker, struct worker_pool *pool)
{
	mutex_lock(&wq_pool_attach_mutex);
	if (pool->flags & POOL_DISASSOCIATED)
		worker->flags |= WORKER_UNBOUND;
	if (worker->rescue_wq)
		(void)set_cpus_allowed_ptr(worker->task, pool->attrs->cpumask);
	list_add_tail(&worker->node, &pool->workers);
	worker->pool = pool;
	mutex_unlock(&wq_pool_attach_mutex);
}

static void worker_detach_from_pool(struct worker *worker)
{
	struct worker_pool *pool = worker->pool;
	struct completion *detach_completion = nullptr;

	mutex_lock(&wq_pool_attach_mutex);
	list_del(&worker->node);
	worker->pool = nullptr;
	if (list_empty(&pool->workers))
		detach_completion = pool->detach_completion;
	mutex_unlock(&wq_pool_attach_mutex);

	worker->flags &= ~(WORKER_UNBOUND | WORKER_REBOUND);
	if (detach_completion)
		complete(detach_completion);
}

static int worker_thread(void *arg);

static struct worker *create_worker(struct worker_pool *pool)
{
	struct worker *worker = nullptr;
	char id_buf[16];
	int id;

	if (atomic_read(&wq_create_failures_to_inject) > 0 &&
	    atomic_dec_return(&wq_create_failures_to_inject) >= 0)
		return nullptr;

	id = ida_alloc(&pool->worker_ida, GFP_KERNEL);
	if (id < 0)
		return nullptr;

	worker = alloc_worker(pool->node);
	if (!worker)
		goto fail;
	worker->id = id;

	if (pool->cpu >= 0)
		snprintf(id_buf, sizeof(id_buf), "%d:%d%s", pool->cpu, id, pool->attrs->nice < 0 ? "H" : "");
	else
		snprintf(id_buf, sizeof(id_buf), "u%d:%d", pool->id, id);

	worker->task = kthread_create_on_node(worker_thread, worker, pool->node, "kworker/%s", id_buf);
	if (IS_ERR(worker->task))
		goto fail;

	set_user_nice(worker->task, pool->attrs->nice);
	kthread_bind_mask(worker->task, pool->attrs->cpumask);

	worker_attach_to_pool(worker, pool);

	raw_spin_lock_irq(&pool->lock);
	worker->pool->nr_workers++;
	worker_enter_idle(worker);
	wake_up_process(worker->task);
	raw_spin_unlock_irq(&pool->lock);
	return worker;

fail:
	ida_free(&pool->worker_ida, (unsigned int)id);
	kfree(worker);
	return nullptr;
}

/* pool->lock held. */
static void destroy_worker(struct worker *worker)
{
	struct worker_pool *pool = worker->pool;

	if (WARN_ON(worker->current_work) || WARN_ON(!list_empty(&worker->scheduled)) ||
	    WARN_ON(!(worker->flags & WORKER_IDLE)))
		return;

	pool->nr_workers--;
	pool->nr_idle--;
	list_del_init(&worker->entry);
	worker->flags |= WORKER_DIE;
	wake_up_process(worker->task);
}

static void idle_worker_timeout(struct timer_list *t)
{
	struct worker_pool *pool = from_timer(pool, t, idle_timer);

	raw_spin_lock_irq(&pool->lock);
	while (too_many_workers(pool)) {
		struct worker *worker = list_entry(pool->idle_list.prev, struct worker, entry);
		unsigned long expires = worker->last_active + IDLE_WORKER_TIMEOUT;

		if (time_before(jiffies, expires)) {
			mod_timer(&pool->idle_timer, expires);
			break;
		}
		destroy_worker(worker);
	}
	raw_spin_unlock_irq(&pool->lock);
}

static void send_mayday(struct work_struct *work)
{
	struct pool_workqueue *pwq = get_work_pwq(work);
	struct workqueue_struct *wq = pwq->wq;

	if (!wq->rescuer)
		return;
	if (list_empty(&pwq->mayday_node)) {
		get_pwq(pwq);
		list_add_tail(&pwq->mayday_node, &wq->maydays);
		wake_up_process(wq->rescuer->task);
	}
}

static void pool_mayday_timeout(struct timer_list *t)
{
	struct worker_pool *pool = from_timer(pool, t, mayday_timer);
	struct work_struct *work;

	raw_spin_lock_irq(&pool->lock);
	raw_spin_lock(&wq_mayday_lock);
	if (need_to_create_worker(pool)) {
		list_for_each_entry(work, &pool->worklist, entry)
			send_mayday(work);
	}
	raw_spin_unlock(&wq_mayday_lock);
	raw_spin_unlock_irq(&pool->lock);

	mod_timer(&pool->mayday_timer, jiffies + MAYDAY_INTERVAL);
}

/* Entered and left with pool->lock held; drops it meanwhile. */
static void maybe_create_worker(struct worker_pool *pool)
{
restart:
	raw_spin_unlock_irq(&pool->lock);
	mod_timer(&pool->mayday_timer, jiffies + MAYDAY_INITIAL_TIMEOUT);

	while (true) {
		if (create_worker(pool) || !need_to_create_worker(pool))
			break;
		schedule_timeout_interruptible(CREATE_COOLDOWN);
		if (!need_to_create_worker(pool))
			break;
	}

	del_timer_sync(&pool->mayday_timer);
	raw_spin_lock_irq(&pool->lock);
	if (need_to_create_worker(pool))
		goto restart;
}

static bool manage_workers(struct worker *worker)
{
	struct worker_pool *pool = worker->pool;

	if (pool->flags & POOL_MANAGER_ACTIVE)
		return false;
	pool->flags |= POOL_MANAGER_ACTIVE;
	pool->manager = worker;

	maybe_create_worker(pool);

	pool->manager = nullptr;
	pool->flags &= ~POOL_MANAGER_ACTIVE;
	wake_up(&wq_manager_wait);
	return true;
}

/* Run one item; pool->lock held on entry and exit, dropped while the item runs. */
static void process_one_work(struct worker *worker, struct work_struct *work)
{
	struct pool_workqueue *pwq = get_work_pwq(work);
	struct worker_pool *pool = worker->pool;
	bool cpu_intensive = pwq->wq->flags & WQ_CPU_INTENSIVE;
	struct worker *collision;
	int work_color;

	WARN_ON_ONCE(!(pool->flags & POOL_DISASSOCIATED) && raw_smp_processor_id() != pool->cpu);

	/* Another worker runs this very item: it goes after that instance, never beside it. */
	collision = find_worker_executing_work(pool, work);
	if (unlikely(collision)) {
		move_linked_works(work, &collision->scheduled, nullptr);
		return;
	}

	hlist_add_head(&worker->hentry, &pool->busy_hash[busy_hash_bucket(work)]);
	worker->current_work = work;
	worker->current_func = work->func;
	worker->current_pwq = pwq;
	work_color = get_work_color(work);
	strscpy(worker->desc, pwq->wq->name, WORKER_DESC_LEN);

	list_del_init(&work->entry);

	if (unlikely(cpu_intensive))
		worker_set_flags(worker, WORKER_CPU_INTENSIVE);
	if (need_more_worker(pool))
		wake_up_worker(pool);

	set_work_pool_and_clear_pending(work, pool->id);

	raw_spin_unlock_irq(&pool->lock);

	worker->current_func(work);

	if (unlikely(in_atomic())) {
		pr_err("BUG: workqueue leaked lock or atomic: %s/0x%08x/%d\n     last function: %ps\n",
		       current->comm, preempt_count(), task_pid_nr(current), (void *)worker->current_func);
		dump_stack();
	}

	cond_resched();

	raw_spin_lock_irq(&pool->lock);
	if (unlikely(cpu_intensive))
		worker_clr_flags(worker, WORKER_CPU_INTENSIVE);
	worker->last_func = worker->current_func;
	hlist_del_init(&worker->hentry);
	worker->current_work = nullptr;
	worker->current_func = nullptr;
	worker->current_pwq = nullptr;
	pwq_dec_nr_in_flight(pwq, work_color);
}

static void process_scheduled_works(struct worker *worker)
{
	while (!list_empty(&worker->scheduled)) {
		struct work_struct *work = list_first_entry(&worker->scheduled, struct work_struct, entry);

		process_one_work(worker, work);
	}
}

static void set_pf_worker(bool val)
{
	mutex_lock(&wq_pool_attach_mutex);
	if (val)
		current->flags |= PF_WQ_WORKER;
	else
		current->flags &= ~PF_WQ_WORKER;
	mutex_unlock(&wq_pool_attach_mutex);
}

static void set_task_comm_locked(struct task_struct *tsk, const char *name)
{
	task_lock(tsk);
	strscpy(tsk->comm, name, sizeof(tsk->comm));
	task_unlock(tsk);
}

static int worker_thread(void *arg)
{
	struct worker *worker = (struct worker *)arg;
	struct worker_pool *pool = worker->pool;

	set_pf_worker(true);
woke_up:
	raw_spin_lock_irq(&pool->lock);

	if (unlikely(worker->flags & WORKER_DIE)) {
		raw_spin_unlock_irq(&pool->lock);
		WARN_ON_ONCE(!list_empty(&worker->entry));
		set_pf_worker(false);
		set_task_comm_locked(worker->task, "kworker/dying");
		ida_free(&pool->worker_ida, (unsigned int)worker->id);
		worker_detach_from_pool(worker);
		kfree(worker);
		return 0;
	}

	worker_leave_idle(worker);
recheck:
	if (!need_more_worker(pool))
		goto sleep;

	if (unlikely(!may_start_working(pool)) && manage_workers(worker))
		goto recheck;

	WARN_ON_ONCE(!list_empty(&worker->scheduled));
	worker_clr_flags(worker, WORKER_PREP | WORKER_REBOUND);

	do {
		struct work_struct *work = list_first_entry(&pool->worklist, struct work_struct, entry);

		pool->watchdog_ts = jiffies;
		if (likely(!(work_word(work) & WORK_STRUCT_LINKED))) {
			process_one_work(worker, work);
			if (unlikely(!list_empty(&worker->scheduled)))
				process_scheduled_works(worker);
		} else {
			move_linked_works(work, &worker->scheduled, nullptr);
			process_scheduled_works(worker);
		}
	} while (keep_working(pool));

	worker_set_flags(worker, WORKER_PREP);
sleep:
	worker_enter_idle(worker);
	__set_current_state(TASK_IDLE);
	raw_spin_unlock_irq(&pool->lock);
	schedule();
	goto woke_up;
}

/* --- scheduler hooks ---------------------------------------------------------------------------- */

void wq_worker_sleeping(struct task_struct *task)
{
	struct worker *worker = (struct worker *)kthread_data(task);
	struct worker_pool *pool;

	/* Rescuers and uncounted workers stop here, before any other field is read. */
	if (worker->flags & WORKER_NOT_RUNNING)
		return;
	pool = worker->pool;
	if (worker->sleeping)
		return;
	worker->sleeping = 1;

	unsigned long flags;
	raw_spin_lock_irqsave(&pool->lock, flags);
	if (atomic_dec_and_test(&pool->nr_running) && !list_empty(&pool->worklist))
		wake_up_worker(pool);
	raw_spin_unlock_irqrestore(&pool->lock, flags);
}

void wq_worker_running(struct task_struct *task)
{
	struct worker *worker = (struct worker *)kthread_data(task);

	if (!worker->sleeping)
		return;
	if (!(worker->flags & WORKER_NOT_RUNNING))
		atomic_inc(&worker->pool->nr_running);
	worker->sleeping = 0;
}

work_func_t wq_worker_last_func(struct task_struct *task)
{
	struct worker *worker = (struct worker *)kthread_data(task);

	return worker->last_func;
}

/* --- rescuer -------------------------------------------------------------------------------------- */

static int rescuer_thread(void *arg)
{
	struct worker *rescuer = (struct worker *)arg;
	struct workqueue_struct *wq = rescuer->rescue_wq;
	bool should_stop;

	set_user_nice(current, RESCUER_NICE_LEVEL);
	rescuer->task->flags |= PF_WQ_WORKER;
repeat:
	set_current_state(TASK_IDLE);
	should_stop = kthread_should_stop();

	raw_spin_lock_irq(&wq_mayday_lock);
	while (!list_empty(&wq->maydays)) {
		struct pool_workqueue *pwq = list_first_entry(&wq->maydays, struct pool_workqueue, mayday_node);
		struct worker_pool *pool = pwq->pool;
		struct work_struct *work, *n;
		bool first = true;

		__set_current_state(TASK_RUNNING);
		list_del_init(&pwq->mayday_node);
		raw_spin_unlock_irq(&wq_mayday_lock);

		worker_attach_to_pool(rescuer, pool);

		raw_spin_lock_irq(&pool->lock);
		WARN_ON_ONCE(!list_empty(&rescuer->scheduled));
		list_for_each_entry_safe(work, n, &pool->worklist, entry) {
			if (get_work_pwq(work) == pwq) {
				if (first)
					pool->watchdog_ts = jiffies;
				move_linked_works(work, &rescuer->scheduled, &n);
			}
			first = false;
		}

		if (!list_empty(&rescuer->scheduled)) {
			process_scheduled_works(rescuer);
			/* Still stuck: serve it again without waiting for the mayday timer. */
			if (need_to_create_worker(pool)) {
				raw_spin_lock(&wq_mayday_lock);
				if (wq->rescuer && list_empty(&pwq->mayday_node)) {
					get_pwq(pwq);
					list_add_tail(&pwq->mayday_node, &wq->maydays);
				}
				raw_spin_unlock(&wq_mayday_lock);
			}
		}

		put_pwq(pwq);
		if (need_more_worker(pool))
			wake_up_worker(pool);
		raw_spin_unlock_irq(&pool->lock);

		worker_detach_from_pool(rescuer);
		raw_spin_lock_irq(&wq_mayday_lock);
	}
	raw_spin_unlock_irq(&wq_mayday_lock);

	if (should_stop) {
		__set_current_state(TASK_RUNNING);
		set_pf_worker(false);
		return 0;
	}

	WARN_ON_ONCE(!(rescuer->flags & WORKER_NOT_RUNNING));
	schedule();
	goto repeat;
}

/* --- flushing ------------------------------------------------------------------------------------- */

struct wq_barrier {
	struct work_struct work;
	struct completion done;
	struct task_struct *task;
};

static void wq_barrier_func(struct work_struct *work)
{
	struct wq_barrier *barr = container_of(work, struct wq_barrier, work);

	complete(&barr->done);
}

static void check_flush_dependency(struct workqueue_struct *target_wq, struct work_struct *target_work)
{
	work_func_t target_func = target_work ? target_work->func : nullptr;
	struct worker *worker;

	if (target_wq->flags & WQ_MEM_RECLAIM)
		return;

	worker = current_wq_worker();

	WARN_ONCE(current->flags & PF_MEMALLOC,
		  "workqueue: PF_MEMALLOC task %d(%s) is flushing !WQ_MEM_RECLAIM %s:%ps", current->pid,
		  current->comm, target_wq->name, (void *)target_func);
	WARN_ONCE(worker && worker->current_pwq &&
			  ((worker->current_pwq->wq->flags & (WQ_MEM_RECLAIM | __WQ_LEGACY)) == WQ_MEM_RECLAIM),
		  "workqueue: WQ_MEM_RECLAIM %s:%ps is flushing !WQ_MEM_RECLAIM %s:%ps",
		  worker && worker->current_pwq ? worker->current_pwq->wq->name : "",
		  worker ? (void *)worker->current_func : nullptr, target_wq->name, (void *)target_func);
}

/* pool->lock held. */
static void insert_wq_barrier(struct pool_workqueue *pwq, struct wq_barrier *barr, struct work_struct *target,
			      struct worker *worker)
{
	struct list_head *head;
	unsigned int linked = 0;

	INIT_WORK_ONSTACK(&barr->work, wq_barrier_func);
	__set_bit(WORK_STRUCT_PENDING_BIT, work_data_bits(&barr->work));
	init_completion(&barr->done);
	barr->task = current;

	if (worker) {
		head = worker->scheduled.next;
	} else {
		unsigned long *bits = work_data_bits(target);

		head = target->entry.next;
		linked = *bits & WORK_STRUCT_LINKED;
		__set_bit(WORK_STRUCT_LINKED_BIT, bits);
	}

	insert_work(pwq, &barr->work, head, work_color_to_flags(WORK_NO_COLOR) | linked);
}

/* wq->mutex held. */
static bool flush_workqueue_prep_pwqs(struct workqueue_struct *wq, int flush_color, int work_color)
{
	bool wait = false;
	struct pool_workqueue *pwq;

	if (flush_color >= 0) {
		WARN_ON_ONCE(atomic_read(&wq->nr_pwqs_to_flush));
		atomic_set(&wq->nr_pwqs_to_flush, 1);
	}

	for_each_pwq(pwq, wq) {
		struct worker_pool *pool = pwq->pool;

		raw_spin_lock_irq(&pool->lock);
		if (flush_color >= 0) {
			WARN_ON_ONCE(pwq->flush_color != -1);
			if (pwq->nr_in_flight[flush_color]) {
				pwq->flush_color = flush_color;
				atomic_inc(&wq->nr_pwqs_to_flush);
				wait = true;
			}
		}
		if (work_color >= 0) {
			WARN_ON_ONCE(work_color != work_next_color(pwq->work_color));
			pwq->work_color = work_color;
		}
		raw_spin_unlock_irq(&pool->lock);
	}

	if (flush_color >= 0 && atomic_dec_and_test(&wq->nr_pwqs_to_flush))
		complete(&wq->first_flusher->done);
	return wait;
}

void flush_workqueue(struct workqueue_struct *wq)
{
	struct wq_flusher this_flusher = {
		.list = LIST_HEAD_INIT(this_flusher.list),
		.flush_color = -1,
		.done = COMPLETION_INITIALIZER_ONSTACK(this_flusher.done),
	};
	int next_color;

	if (WARN_ON(!wq_online))
		return;

	mutex_lock(&wq->mutex);
	next_color = work_next_color(wq->work_color);

	if (next_color != wq->flush_color) {
		WARN_ON_ONCE(!list_empty(&wq->flusher_overflow));
		this_flusher.flush_color = wq->work_color;
		wq->work_color = next_color;

		if (!wq->first_flusher) {
			WARN_ON_ONCE(wq->flush_color != this_flusher.flush_color);
			wq->first_flusher = &this_flusher;
			if (!flush_workqueue_prep_pwqs(wq, wq->flush_color, wq->work_color)) {
				wq->flush_color = next_color;
				wq->first_flusher = nullptr;
				goto out_unlock;
			}
		} else {
			WARN_ON_ONCE(wq->flush_color == this_flusher.flush_color);
			list_add_tail(&this_flusher.list, &wq->flusher_queue);
			flush_workqueue_prep_pwqs(wq, -1, wq->work_color);
		}
	} else {
		list_add_tail(&this_flusher.list, &wq->flusher_overflow);
	}

	check_flush_dependency(wq, nullptr);
	mutex_unlock(&wq->mutex);

	wait_for_completion(&this_flusher.done);

	if (READ_ONCE(wq->first_flusher) != &this_flusher)
		return;

	mutex_lock(&wq->mutex);
	if (wq->first_flusher != &this_flusher)
		goto out_unlock;
	WRITE_ONCE(wq->first_flusher, nullptr);

	WARN_ON_ONCE(!list_empty(&this_flusher.list));
	WARN_ON_ONCE(wq->flush_color != this_flusher.flush_color);

	while (true) {
		struct wq_flusher *next, *tmp;

		list_for_each_entry_safe(next, tmp, &wq->flusher_queue, list) {
			if (next->flush_color != wq->flush_color)
				break;
			list_del_init(&next->list);
			complete(&next->done);
		}

		WARN_ON_ONCE(!list_empty(&wq->flusher_overflow) && wq->flush_color != work_next_color(wq->work_color));
		wq->flush_color = work_next_color(wq->flush_color);

		if (!list_empty(&wq->flusher_overflow)) {
			list_for_each_entry(tmp, &wq->flusher_overflow, list)
				tmp->flush_color = wq->work_color;
			wq->work_color = work_next_color(wq->work_color);
			list_splice_tail_init(&wq->flusher_overflow, &wq->flusher_queue);
			flush_workqueue_prep_pwqs(wq, -1, wq->work_color);
		}

		if (list_empty(&wq->flusher_queue)) {
			WARN_ON_ONCE(wq->flush_color != wq->work_color);
			break;
		}

		WARN_ON_ONCE(wq->flush_color == wq->work_color);
		WARN_ON_ONCE(wq->flush_color != next->flush_color);

		list_del_init(&next->list);
		wq->first_flusher = next;
		if (flush_workqueue_prep_pwqs(wq, wq->flush_color, -1))
			break;
		wq->first_flusher = nullptr;
	}
out_unlock:
	mutex_unlock(&wq->mutex);
}

void drain_workqueue(struct workqueue_struct *wq)
{
	unsigned int flush_cnt = 0;
	struct pool_workqueue *pwq;

	mutex_lock(&wq->mutex);
	if (!wq->nr_drainers++)
		wq->flags |= __WQ_DRAINING;
	mutex_unlock(&wq->mutex);
reflush:
	flush_workqueue(wq);

	mutex_lock(&wq->mutex);
	for_each_pwq(pwq, wq) {
		bool drained;

		raw_spin_lock_irq(&pwq->pool->lock);
		drained = !pwq->nr_active && list_empty(&pwq->delayed_works);
		raw_spin_unlock_irq(&pwq->pool->lock);
		if (drained)
			continue;

		if (++flush_cnt == 10 || (flush_cnt % 100 == 0 && flush_cnt <= 1000))
			pr_warn("workqueue %s: drain_workqueue() isn't complete after %u tries\n", wq->name, flush_cnt);
		mutex_unlock(&wq->mutex);
		goto reflush;
	}

	if (!--wq->nr_drainers)
		wq->flags &= ~__WQ_DRAINING;
	mutex_unlock(&wq->mutex);
}

static bool start_flush_work(struct work_struct *work, struct wq_barrier *barr, bool from_cancel)
{
	struct worker *worker = nullptr;
	struct worker_pool *pool;
	struct pool_workqueue *pwq;

	rcu_read_lock();
	local_irq_disable();
	pool = get_work_pool(work);
	if (!pool) {
		local_irq_enable();
		rcu_read_unlock();
		return false;
	}

	raw_spin_lock(&pool->lock);
	pwq = get_work_pwq(work);
	if (pwq) {
		if (unlikely(pwq->pool != pool))
			goto already_gone;
	} else {
		worker = find_worker_executing_work(pool, work);
		if (!worker)
			goto already_gone;
		pwq = worker->current_pwq;
	}

	check_flush_dependency(pwq->wq, work);
	insert_wq_barrier(pwq, barr, work, worker);
	raw_spin_unlock_irq(&pool->lock);
	rcu_read_unlock();
	return true;
already_gone:
	raw_spin_unlock_irq(&pool->lock);
	rcu_read_unlock();
	return false;
}

static bool __flush_work(struct work_struct *work, bool from_cancel)
{
	struct wq_barrier barr;

	if (WARN_ON(!wq_online))
		return false;
	if (WARN_ON(!work->func))
		return false;

	cond_resched();
	if (start_flush_work(work, &barr, from_cancel)) {
		wait_for_completion(&barr.done);
		destroy_work_on_stack(&barr.work);
		return true;
	}
	return false;
}

bool flush_work(struct work_struct *work)
{
	return __flush_work(work, false);
}

struct cwt_wait {
	wait_queue_entry_t wait;
	struct work_struct *work;
};

static int cwt_wakefn(wait_queue_entry_t *wait, unsigned mode, int sync, void *key)
{
	struct cwt_wait *cwait = container_of(wait, struct cwt_wait, wait);

	if (cwait->work != key)
		return 0;
	return autoremove_wake_function(wait, mode, sync, key);
}

static bool __cancel_work_timer(struct work_struct *work, bool is_dwork)
{
	unsigned long flags;
	int ret;

	do {
		ret = try_to_grab_pending(work, is_dwork, &flags);
		/* Another task cancels it: sleep until it has cleared the word, then look again. */
		if (unlikely(ret == -ENOENT)) {
			struct cwt_wait cwait;

			init_wait_entry(&cwait.wait, 0);
			cwait.wait.func = cwt_wakefn;
			cwait.work = work;

			prepare_to_wait_exclusive(&cancel_waitq, &cwait.wait, TASK_UNINTERRUPTIBLE);
			if (work_is_canceling(work))
				schedule();
			finish_wait(&cancel_waitq, &cwait.wait);
		}
	} while (unlikely(ret < 0));

	mark_work_canceling(work);
	local_irq_restore(flags);

	if (wq_online)
		__flush_work(work, true);

	clear_work_data(work);
	smp_mb();
	if (waitqueue_active(&cancel_waitq))
		__wake_up(&cancel_waitq, TASK_NORMAL, 1, work);

	return ret;
}

bool cancel_work_sync(struct work_struct *work)
{
	return __cancel_work_timer(work, false);
}

bool cancel_delayed_work_sync(struct delayed_work *dwork)
{
	return __cancel_work_timer(&dwork->work, true);
}

bool cancel_delayed_work(struct delayed_work *dwork)
{
	unsigned long flags;
	int ret;

	do {
		ret = try_to_grab_pending(&dwork->work, true, &flags);
	} while (unlikely(ret == -EAGAIN));

	if (unlikely(ret < 0))
		return false;

	set_work_pool_and_clear_pending(&dwork->work, get_work_pool_id(&dwork->work));
	local_irq_restore(flags);
	return ret;
}

bool flush_delayed_work(struct delayed_work *dwork)
{
	local_irq_disable();
	if (del_timer_sync(&dwork->timer))
		(void)__queue_work(dwork->cpu, dwork->wq, &dwork->work);
	local_irq_enable();
	return flush_work(&dwork->work);
}

bool flush_rcu_work(struct rcu_work *rwork)
{
	if (test_bit(WORK_STRUCT_PENDING_BIT, work_data_bits(&rwork->work))) {
		rcu_barrier();
		flush_work(&rwork->work);
		return true;
	}
	return flush_work(&rwork->work);
}

int schedule_on_each_cpu(work_func_t func)
{
	struct work_struct *works;
	int cpu;

	works = (struct work_struct *)kcalloc(nr_cpu_ids, sizeof(*works), GFP_KERNEL);
	if (!works)
		return -ENOMEM;

	cpus_read_lock();
	for_each_online_cpu(cpu) {
		struct work_struct *work = &works[cpu];

		INIT_WORK(work, func);
		schedule_work_on(cpu, work);
	}
	for_each_online_cpu(cpu)
		flush_work(&works[cpu]);
	cpus_read_unlock();
	kfree(works);
	return 0;
}

int execute_in_process_context(work_func_t fn, struct execute_work *ew)
{
	if (!in_interrupt()) {
		fn(&ew->work);
		return 0;
	}
	INIT_WORK(&ew->work, fn);
	schedule_work(&ew->work);
	return 1;
}

struct work_for_cpu {
	struct work_struct work;
	long (*fn)(void *);
	void *arg;
	long ret;
};

static void work_for_cpu_fn(struct work_struct *work)
{
	struct work_for_cpu *wfc = container_of(work, struct work_for_cpu, work);

	wfc->ret = wfc->fn(wfc->arg);
}

long work_on_cpu(int cpu, long (*fn)(void *), void *arg)
{
	struct work_for_cpu wfc = { .work = {}, .fn = fn, .arg = arg, .ret = 0 };

	INIT_WORK_ONSTACK(&wfc.work, work_for_cpu_fn);
	schedule_work_on(cpu, &wfc.work);
	flush_work(&wfc.work);
	destroy_work_on_stack(&wfc.work);
	return wfc.ret;
}

long work_on_cpu_safe(int cpu, long (*fn)(void *), void *arg)
{
	long ret = -ENODEV;

	cpus_read_lock();
	if (cpu_online(cpu))
		ret = work_on_cpu(cpu, fn, arg);
	cpus_read_unlock();
	return ret;
}

/* --- queries ---------------------------------------------------------------------------------------- */

bool workqueue_congested(int cpu, struct workqueue_struct *wq)
{
	struct pool_workqueue *pwq;
	bool ret;

	rcu_read_lock();
	preempt_disable();
	if (cpu == WORK_CPU_UNBOUND)
		cpu = smp_processor_id();
	if (!(wq->flags & WQ_UNBOUND))
		pwq = wq->cpu_pwqs[cpu];
	else
		pwq = unbound_pwq_by_node(wq, cpu_to_node(cpu));
	ret = !list_empty(&pwq->delayed_works);
	preempt_enable();
	rcu_read_unlock();
	return ret;
}

unsigned int work_busy(struct work_struct *work)
{
	struct worker_pool *pool;
	unsigned long flags;
	unsigned int ret = 0;

	if (work_pending(work))
		ret |= WORK_BUSY_PENDING;

	rcu_read_lock();
	local_irq_save(flags);
	pool = get_work_pool(work);
	if (pool) {
		raw_spin_lock(&pool->lock);
		if (find_worker_executing_work(pool, work))
			ret |= WORK_BUSY_RUNNING;
		raw_spin_unlock(&pool->lock);
	}
	local_irq_restore(flags);
	rcu_read_unlock();
	return ret;
}

void set_worker_desc(const char *fmt, ...)
{
	struct worker *worker = current_wq_worker();
	va_list args;

	if (worker) {
		va_start(args, fmt);
		vsnprintf(worker->desc, sizeof(worker->desc), fmt, args);
		va_end(args);
	}
}

/* Copy `len` bytes that may not be mapped; false on a fault. */
static bool copy_nofault(void *dst, const void *src, size_t len)
{
	u8 *d = (u8 *)dst;

	for (size_t i = 0; i < len; i++)
		if (!get_kernel_nofault_u8((unsigned long)src + i, &d[i]))
			return false;
	return true;
}

void print_worker_info(const char *log_lvl, struct task_struct *task)
{
	work_func_t fn = nullptr;
	char name[WQ_NAME_LEN] = {};
	char desc[WORKER_DESC_LEN] = {};
	struct pool_workqueue *pwq = nullptr;
	struct workqueue_struct *wq = nullptr;
	struct worker *worker;

	if (!(task->flags & PF_WQ_WORKER))
		return;

	worker = (struct worker *)kthread_probe_data(task);
	if (!worker)
		return;

	(void)copy_nofault(&fn, &worker->current_func, sizeof(fn));
	(void)copy_nofault(&pwq, &worker->current_pwq, sizeof(pwq));
	if (pwq)
		(void)copy_nofault(&wq, &pwq->wq, sizeof(wq));
	if (wq)
		(void)copy_nofault(name, wq->name, sizeof(name) - 1);
	(void)copy_nofault(desc, worker->desc, sizeof(desc) - 1);
	name[sizeof(name) - 1] = 0;
	desc[sizeof(desc) - 1] = 0;

	if (fn || name[0] || desc[0]) {
		printk("%sWorkqueue: %s %ps", log_lvl, name, (void *)fn);
		if (strcmp(name, desc))
			pr_cont(" (%s)", desc);
		pr_cont("\n");
	}
}

void wq_worker_comm(char *buf, size_t size, struct task_struct *task)
{
	ssize_t off;

	off = strscpy(buf, task->comm, size);
	if (off < 0)
		return;

	mutex_lock(&wq_pool_attach_mutex);
	if (task->flags & PF_WQ_WORKER) {
		struct worker *worker = (struct worker *)kthread_data(task);
		struct worker_pool *pool = worker->pool;

		if (pool) {
			raw_spin_lock_irq(&pool->lock);
			if (worker->desc[0] != '\0') {
				if (worker->current_work)
					scnprintf(buf + off, size - (size_t)off, "+%s", worker->desc);
				else
					scnprintf(buf + off, size - (size_t)off, "-%s", worker->desc);
			}
			raw_spin_unlock_irq(&pool->lock);
		}
	}
	mutex_unlock(&wq_pool_attach_mutex);
}

/* --- attributes and unbound pools --------------------------------------------------------------- */

void free_workqueue_attrs(struct workqueue_attrs *attrs)
{
	if (attrs) {
		free_cpumask_var(attrs->cpumask);
		kfree(attrs);
	}
}

struct workqueue_attrs *alloc_workqueue_attrs(void)
{
	struct workqueue_attrs *attrs = (struct workqueue_attrs *)kzalloc(sizeof(*attrs), GFP_KERNEL);

	if (!attrs)
		return nullptr;
	if (!alloc_cpumask_var(&attrs->cpumask, GFP_KERNEL)) {
		kfree(attrs);
		return nullptr;
	}
	cpumask_copy(attrs->cpumask, cpu_possible_mask);
	return attrs;
}

static void copy_workqueue_attrs(struct workqueue_attrs *to, const struct workqueue_attrs *from)
{
	to->nice = from->nice;
	cpumask_copy(to->cpumask, from->cpumask);
	to->no_numa = from->no_numa;
}

static u32 wqattrs_hash(const struct workqueue_attrs *attrs)
{
	u32 hash = 0;

	hash = jhash_1word((u32)attrs->nice, hash);
	hash = jhash(cpumask_bits(attrs->cpumask), (u32)(BITS_TO_LONGS(nr_cpumask_bits) * sizeof(long)), hash);
	return hash;
}

static bool wqattrs_equal(const struct workqueue_attrs *a, const struct workqueue_attrs *b)
{
	return a->nice == b->nice && cpumask_equal(a->cpumask, b->cpumask);
}

static int init_worker_pool(struct worker_pool *pool)
{
	raw_spin_lock_init(&pool->lock);
	pool->id = -1;
	pool->cpu = -1;
	pool->node = NUMA_NO_NODE;
	pool->flags |= POOL_DISASSOCIATED;
	pool->watchdog_ts = jiffies;
	INIT_LIST_HEAD(&pool->worklist);
	INIT_LIST_HEAD(&pool->idle_list);
	for (auto &b : pool->busy_hash)
		INIT_HLIST_HEAD(&b);
	timer_setup(&pool->idle_timer, idle_worker_timeout, TIMER_DEFERRABLE);
	timer_setup(&pool->mayday_timer, pool_mayday_timeout, 0);
	INIT_LIST_HEAD(&pool->workers);
	ida_init(&pool->worker_ida);
	INIT_HLIST_NODE(&pool->hash_node);
	pool->refcnt = 1;
	atomic_set(&pool->nr_running, 0);

	pool->attrs = alloc_workqueue_attrs();
	if (!pool->attrs)
		return -ENOMEM;
	return 0;
}

static int worker_pool_assign_id(struct worker_pool *pool)
{
	int ret = idr_alloc(&worker_pool_idr, pool, 0, WORK_OFFQ_POOL_NONE, GFP_KERNEL);

	if (ret >= 0) {
		pool->id = ret;
		return 0;
	}
	return ret;
}

static void rcu_free_pool(struct rcu_head *rcu)
{
	struct worker_pool *pool = container_of(rcu, struct worker_pool, rcu);

	ida_destroy(&pool->worker_ida);
	free_workqueue_attrs(pool->attrs);
	kfree(pool);
}

static bool wq_manager_inactive(struct worker_pool *pool)
{
	raw_spin_lock_irq(&pool->lock);
	if (pool->flags & POOL_MANAGER_ACTIVE) {
		raw_spin_unlock_irq(&pool->lock);
		return false;
	}
	return true; /* with pool->lock held */
}

/* wq_pool_mutex held. */
static void put_unbound_pool(struct worker_pool *pool)
{
	DECLARE_COMPLETION_ONSTACK(detach_completion);
	struct worker *worker;

	if (--pool->refcnt)
		return;
	if (WARN_ON(pool->cpu >= 0) || WARN_ON(!list_empty(&pool->worklist)))
		return;

	if (pool->id >= 0)
		idr_remove(&worker_pool_idr, (unsigned long)pool->id);
	hlist_del_init(&pool->hash_node);

	/* Become the manager for good: no worker is created any more. */
	wait_event(wq_manager_wait, wq_manager_inactive(pool));
	pool->flags |= POOL_MANAGER_ACTIVE;

	while ((worker = first_idle_worker(pool)))
		destroy_worker(worker);
	WARN_ON(pool->nr_workers || pool->nr_idle);
	raw_spin_unlock_irq(&pool->lock);

	mutex_lock(&wq_pool_attach_mutex);
	bool wait = !list_empty(&pool->workers);
	if (wait)
		pool->detach_completion = &detach_completion;
	mutex_unlock(&wq_pool_attach_mutex);
	if (wait)
		wait_for_completion(pool->detach_completion);

	del_timer_sync(&pool->idle_timer);
	del_timer_sync(&pool->mayday_timer);
	call_rcu(&pool->rcu, rcu_free_pool);
}

/* wq_pool_mutex held. */
static struct worker_pool *get_unbound_pool(const struct workqueue_attrs *attrs)
{
	u32 hash = wqattrs_hash(attrs);
	struct hlist_head *bucket = &unbound_pool_hash[(hash * 0x61C88647U) >> (32 - UNBOUND_POOL_HASH_ORDER)];
	struct worker_pool *pool;
	int node;
	int target_node = NUMA_NO_NODE;

	hlist_for_each_entry(pool, bucket, hash_node) {
		if (wqattrs_equal(pool->attrs, attrs)) {
			pool->refcnt++;
			return pool;
		}
	}

	if (wq_numa_enabled) {
		for (node = 0; node < (int)nr_node_ids; node++) {
			if (wq_numa_possible_cpumask[node] &&
			    cpumask_subset(attrs->cpumask, wq_numa_possible_cpumask[node])) {
				target_node = node;
				break;
			}
		}
	}

	pool = (struct worker_pool *)kzalloc_node(sizeof(*pool), GFP_KERNEL, target_node);
	if (!pool || init_worker_pool(pool) < 0)
		goto fail;

	copy_workqueue_attrs(pool->attrs, attrs);
	pool->node = target_node;
	pool->attrs->no_numa = false;

	if (worker_pool_assign_id(pool) < 0)
		goto fail;
	if (wq_online && !create_worker(pool))
		goto fail;

	hlist_add_head(&pool->hash_node, bucket);
	return pool;
fail:
	if (pool) {
		if (!pool->attrs) {
			kfree(pool);
		} else {
			INIT_LIST_HEAD(&pool->worklist);
			put_unbound_pool(pool);
		}
	}
	return nullptr;
}

static void rcu_free_pwq(struct rcu_head *rcu)
{
	kmem_cache_free(pwq_cache, container_of(rcu, struct pool_workqueue, rcu));
}

static void pwq_unbound_release_workfn(struct work_struct *work)
{
	struct pool_workqueue *pwq = container_of(work, struct pool_workqueue, unbound_release_work);
	struct workqueue_struct *wq = pwq->wq;
	struct worker_pool *pool = pwq->pool;
	bool is_last = false;

	/* A pool workqueue that never got linked has nothing to unlink. */
	if (!list_empty(&pwq->pwqs_node)) {
		if (WARN_ON_ONCE(!(wq->flags & WQ_UNBOUND)))
			return;
		mutex_lock(&wq->mutex);
		list_del_rcu(&pwq->pwqs_node);
		is_last = list_empty(&wq->pwqs);
		mutex_unlock(&wq->mutex);
	}

	mutex_lock(&wq_pool_mutex);
	put_unbound_pool(pool);
	mutex_unlock(&wq_pool_mutex);

	call_rcu(&pwq->rcu, rcu_free_pwq);
	if (is_last)
		call_rcu(&wq->rcu, rcu_free_wq);
}

static void init_pwq(struct pool_workqueue *pwq, struct workqueue_struct *wq, struct worker_pool *pool)
{
	BUG_ON((unsigned long)pwq & WORK_STRUCT_FLAG_MASK);

	memset(pwq, 0, sizeof(*pwq));
	pwq->pool = pool;
	pwq->wq = wq;
	pwq->flush_color = -1;
	pwq->refcnt = 1;
	INIT_LIST_HEAD(&pwq->delayed_works);
	INIT_LIST_HEAD(&pwq->pwqs_node);
	INIT_LIST_HEAD(&pwq->mayday_node);
	INIT_WORK(&pwq->unbound_release_work, pwq_unbound_release_workfn);
}

/* wq->mutex held. */
static void link_pwq(struct pool_workqueue *pwq)
{
	struct workqueue_struct *wq = pwq->wq;

	if (!list_empty(&pwq->pwqs_node))
		return;
	pwq->work_color = wq->work_color;
	pwq_adjust_max_active(pwq);
	list_add_rcu(&pwq->pwqs_node, &wq->pwqs);
}

/* wq_pool_mutex held. */
static struct pool_workqueue *alloc_unbound_pwq(struct workqueue_struct *wq, const struct workqueue_attrs *attrs)
{
	struct worker_pool *pool = get_unbound_pool(attrs);
	struct pool_workqueue *pwq;

	if (!pool)
		return nullptr;
	pwq = (struct pool_workqueue *)kmem_cache_alloc_node(pwq_cache, GFP_KERNEL, pool->node);
	if (!pwq) {
		put_unbound_pool(pool);
		return nullptr;
	}
	init_pwq(pwq, wq, pool);
	return pwq;
}

/* Does `node` need its own pool workqueue for `attrs`? The mask to use lands in `cpumask`. */
static bool wq_calc_node_cpumask(const struct workqueue_attrs *attrs, int node, int cpu_going_down,
				 struct cpumask *cpumask)
{
	if (!wq_numa_enabled || attrs->no_numa)
		goto use_dfl;

	cpumask_and(cpumask, cpumask_of_node(node), attrs->cpumask);
	if (cpu_going_down >= 0)
		cpumask_clear_cpu((unsigned int)cpu_going_down, cpumask);
	if (cpumask_empty(cpumask))
		goto use_dfl;

	cpumask_and(cpumask, attrs->cpumask, wq_numa_possible_cpumask[node]);
	if (cpumask_empty(cpumask)) {
		pr_warn_once("WARNING: workqueue cpumask: online intersect > possible intersect\n");
		return false;
	}
	return !cpumask_equal(cpumask, attrs->cpumask);
use_dfl:
	cpumask_copy(cpumask, attrs->cpumask);
	return false;
}

/* wq->mutex held. Installs `pwq` for `node` and returns the old one. */
static struct pool_workqueue *numa_pwq_tbl_install(struct workqueue_struct *wq, int node, struct pool_workqueue *pwq)
{
	struct pool_workqueue *old_pwq;

	link_pwq(pwq);
	old_pwq = wq->numa_pwq_tbl[node];
	rcu_assign_pointer(wq->numa_pwq_tbl[node], pwq);
	return old_pwq;
}

struct apply_wqattrs_ctx {
	struct workqueue_struct *wq;
	struct workqueue_attrs *attrs;
	struct list_head list;
	struct pool_workqueue *dfl_pwq;
	struct pool_workqueue *pwq_tbl[];
};

static void apply_wqattrs_cleanup(struct apply_wqattrs_ctx *ctx)
{
	if (!ctx)
		return;
	for (unsigned int node = 0; node < nr_node_ids; node++)
		put_pwq_unlocked(ctx->pwq_tbl[node]);
	put_pwq_unlocked(ctx->dfl_pwq);
	free_workqueue_attrs(ctx->attrs);
	kfree(ctx);
}

/* wq_pool_mutex held. */
static struct apply_wqattrs_ctx *apply_wqattrs_prepare(struct workqueue_struct *wq,
						       const struct workqueue_attrs *attrs)
{
	struct apply_wqattrs_ctx *ctx;
	struct workqueue_attrs *new_attrs, *tmp_attrs;

	ctx = (struct apply_wqattrs_ctx *)kzalloc(sizeof(*ctx) + nr_node_ids * sizeof(ctx->pwq_tbl[0]), GFP_KERNEL);
	new_attrs = alloc_workqueue_attrs();
	tmp_attrs = alloc_workqueue_attrs();
	if (!ctx || !new_attrs || !tmp_attrs)
		goto out_free;

	copy_workqueue_attrs(new_attrs, attrs);
	cpumask_and(new_attrs->cpumask, new_attrs->cpumask, wq_unbound_cpumask);
	if (unlikely(cpumask_empty(new_attrs->cpumask)))
		cpumask_copy(new_attrs->cpumask, wq_unbound_cpumask);
	copy_workqueue_attrs(tmp_attrs, new_attrs);

	ctx->dfl_pwq = alloc_unbound_pwq(wq, new_attrs);
	if (!ctx->dfl_pwq)
		goto out_free;

	for (unsigned int node = 0; node < nr_node_ids; node++) {
		if (wq_calc_node_cpumask(new_attrs, (int)node, -1, tmp_attrs->cpumask)) {
			ctx->pwq_tbl[node] = alloc_unbound_pwq(wq, tmp_attrs);
			if (!ctx->pwq_tbl[node])
				goto out_free;
		} else {
			ctx->dfl_pwq->refcnt++;
			ctx->pwq_tbl[node] = ctx->dfl_pwq;
		}
	}

	/* Keep what the user asked for (limited to possible CPUs) for later recomputation. */
	copy_workqueue_attrs(new_attrs, attrs);
	cpumask_and(new_attrs->cpumask, new_attrs->cpumask, cpu_possible_mask);
	ctx->attrs = new_attrs;
	ctx->wq = wq;
	free_workqueue_attrs(tmp_attrs);
	return ctx;

out_free:
	free_workqueue_attrs(tmp_attrs);
	free_workqueue_attrs(new_attrs);
	apply_wqattrs_cleanup(ctx);
	return nullptr;
}

static void apply_wqattrs_commit(struct apply_wqattrs_ctx *ctx)
{
	mutex_lock(&ctx->wq->mutex);
	copy_workqueue_attrs(ctx->wq->unbound_attrs, ctx->attrs);
	for (unsigned int node = 0; node < nr_node_ids; node++)
		ctx->pwq_tbl[node] = numa_pwq_tbl_install(ctx->wq, (int)node, ctx->pwq_tbl[node]);
	link_pwq(ctx->dfl_pwq);
	struct pool_workqueue *old = ctx->wq->dfl_pwq;
	rcu_assign_pointer(ctx->wq->dfl_pwq, ctx->dfl_pwq);
	ctx->dfl_pwq = old;
	mutex_unlock(&ctx->wq->mutex);
}

static int apply_workqueue_attrs_locked(struct workqueue_struct *wq, const struct workqueue_attrs *attrs)
{
	lockdep_assert_held(&wq_pool_mutex);
	struct apply_wqattrs_ctx *ctx;

	if (WARN_ON(!(wq->flags & WQ_UNBOUND)))
		return -EINVAL;
	if (!list_empty(&wq->pwqs)) {
		if (WARN_ON(wq->flags & __WQ_ORDERED_EXPLICIT))
			return -EINVAL;
		wq->flags &= ~__WQ_ORDERED;
	}

	ctx = apply_wqattrs_prepare(wq, attrs);
	if (!ctx)
		return -ENOMEM;
	apply_wqattrs_commit(ctx);
	apply_wqattrs_cleanup(ctx);
	return 0;
}

int apply_workqueue_attrs(struct workqueue_struct *wq, const struct workqueue_attrs *attrs)
{
	mutex_lock(&wq_pool_mutex);
	int ret = apply_workqueue_attrs_locked(wq, attrs);
	mutex_unlock(&wq_pool_mutex);
	return ret;
}

/* wq_pool_mutex held, hot-plug excluded. */
static void wq_update_unbound_numa(struct workqueue_struct *wq, int cpu, bool online)
{
	int node = cpu_to_node(cpu);
	int cpu_off = online ? -1 : cpu;
	struct pool_workqueue *old_pwq = nullptr, *pwq;
	struct workqueue_attrs *target_attrs;
	struct cpumask *cpumask;

	if (!wq_numa_enabled || !(wq->flags & WQ_UNBOUND) || wq->unbound_attrs->no_numa)
		return;
	if (node == NUMA_NO_NODE)
		return;

	target_attrs = wq_update_unbound_numa_attrs_buf;
	cpumask = target_attrs->cpumask;
	copy_workqueue_attrs(target_attrs, wq->unbound_attrs);
	pwq = unbound_pwq_by_node(wq, node);

	if (wq_calc_node_cpumask(wq->dfl_pwq->pool->attrs, node, cpu_off, cpumask)) {
		if (cpumask_equal(cpumask, pwq->pool->attrs->cpumask))
			return;
	} else {
		goto use_dfl_pwq;
	}

	pwq = alloc_unbound_pwq(wq, target_attrs);
	if (!pwq) {
		pr_warn("workqueue: allocation failed while updating NUMA affinity of \"%s\"\n", wq->name);
		goto use_dfl_pwq;
	}
	mutex_lock(&wq->mutex);
	old_pwq = numa_pwq_tbl_install(wq, node, pwq);
	goto out_unlock;

use_dfl_pwq:
	mutex_lock(&wq->mutex);
	raw_spin_lock_irq(&wq->dfl_pwq->pool->lock);
	get_pwq(wq->dfl_pwq);
	raw_spin_unlock_irq(&wq->dfl_pwq->pool->lock);
	old_pwq = numa_pwq_tbl_install(wq, node, wq->dfl_pwq);
out_unlock:
	mutex_unlock(&wq->mutex);
	put_pwq_unlocked(old_pwq);
}

int workqueue_set_unbound_cpumask(cpumask_var_t cpumask)
{
	LIST_HEAD(ctxs);
	int ret = 0;
	struct workqueue_struct *wq;
	struct apply_wqattrs_ctx *ctx, *n;
	cpumask_var_t saved_cpumask;

	cpumask_and(cpumask, cpumask, cpu_possible_mask);
	if (cpumask_empty(cpumask))
		return -EINVAL;

	cpus_read_lock();
	mutex_lock(&wq_pool_mutex);
	if (cpumask_equal(cpumask, wq_unbound_cpumask))
		goto out_unlock;
	if (!zalloc_cpumask_var(&saved_cpumask, GFP_KERNEL)) {
		ret = -ENOMEM;
		goto out_unlock;
	}
	cpumask_copy(saved_cpumask, wq_unbound_cpumask);
	cpumask_copy(wq_unbound_cpumask, cpumask);

	list_for_each_entry(wq, &workqueues, list) {
		if (!(wq->flags & WQ_UNBOUND) || (wq->flags & __WQ_ORDERED))
			continue;
		ctx = apply_wqattrs_prepare(wq, wq->unbound_attrs);
		if (!ctx) {
			ret = -ENOMEM;
			break;
		}
		list_add_tail(&ctx->list, &ctxs);
	}
	list_for_each_entry_safe(ctx, n, &ctxs, list) {
		if (!ret)
			apply_wqattrs_commit(ctx);
		apply_wqattrs_cleanup(ctx);
	}
	if (ret < 0)
		cpumask_copy(wq_unbound_cpumask, saved_cpumask);
	free_cpumask_var(saved_cpumask);
out_unlock:
	mutex_unlock(&wq_pool_mutex);
	cpus_read_unlock();
	return ret;
}

static void wq_numa_init(void)
{
	int cpu;

	if (num_possible_nodes() <= 1)
		return;
	if (wq_disable_numa) {
		pr_info("workqueue: NUMA affinity support disabled\n");
		return;
	}
	for_each_possible_cpu(cpu) {
		if (WARN_ON(cpu_to_node(cpu) == NUMA_NO_NODE)) {
			pr_warn("workqueue: NUMA node mapping not available for cpu%d, disabling NUMA support\n", cpu);
			return;
		}
	}

	wq_update_unbound_numa_attrs_buf = alloc_workqueue_attrs();
	BUG_ON(!wq_update_unbound_numa_attrs_buf);

	struct cpumask **tbl = (struct cpumask **)kcalloc(nr_node_ids, sizeof(tbl[0]), GFP_KERNEL);
	BUG_ON(!tbl);
	for (unsigned int node = 0; node < nr_node_ids; node++) {
		BUG_ON(!zalloc_cpumask_var_node(&tbl[node], GFP_KERNEL,
						node_online((int)node) ? (int)node : NUMA_NO_NODE));
	}
	for_each_possible_cpu(cpu)
		cpumask_set_cpu((unsigned int)cpu, tbl[cpu_to_node(cpu)]);

	wq_numa_possible_cpumask = tbl;
	wq_numa_enabled = true;
}

/* --- creation and destruction -------------------------------------------------------------------- */

static int alloc_and_link_pwqs(struct workqueue_struct *wq)
{
	bool highpri = wq->flags & WQ_HIGHPRI;
	int cpu, ret;

	if (!(wq->flags & WQ_UNBOUND)) {
		wq->cpu_pwqs = (struct pool_workqueue **)kcalloc(nr_cpu_ids, sizeof(wq->cpu_pwqs[0]), GFP_KERNEL);
		if (!wq->cpu_pwqs)
			return -ENOMEM;
		for_each_possible_cpu(cpu) {
			struct pool_workqueue *pwq = (struct pool_workqueue *)kmem_cache_alloc_node(
				pwq_cache, GFP_KERNEL, cpu_to_node(cpu));

			if (!pwq)
				goto enomem;
			init_pwq(pwq, wq, &per_cpu(cpu_worker_pools, cpu)[highpri]);
			wq->cpu_pwqs[cpu] = pwq;
		}
		mutex_lock(&wq->mutex);
		for_each_possible_cpu(cpu)
			link_pwq(wq->cpu_pwqs[cpu]);
		mutex_unlock(&wq->mutex);
		return 0;
	}

	cpus_read_lock();
	if (wq->flags & __WQ_ORDERED) {
		ret = apply_workqueue_attrs(wq, ordered_wq_attrs[highpri]);
		WARN(!ret && (wq->pwqs.next != &wq->dfl_pwq->pwqs_node || wq->pwqs.prev != &wq->dfl_pwq->pwqs_node),
		     "ordering guarantee broken for workqueue %s\n", wq->name);
	} else {
		ret = apply_workqueue_attrs(wq, unbound_std_wq_attrs[highpri]);
	}
	cpus_read_unlock();
	return ret;

enomem:
	for_each_possible_cpu(cpu)
		if (wq->cpu_pwqs[cpu])
			kmem_cache_free(pwq_cache, wq->cpu_pwqs[cpu]);
	kfree(wq->cpu_pwqs);
	wq->cpu_pwqs = nullptr;
	return -ENOMEM;
}

static int wq_clamp_max_active(int max_active, unsigned int flags, const char *name)
{
	int lim = (flags & WQ_UNBOUND) ? max(WQ_MAX_ACTIVE, (int)(WQ_MAX_UNBOUND_PER_CPU * num_possible_cpus()))
				       : WQ_MAX_ACTIVE;

	if (max_active < 1 || max_active > lim)
		pr_warn("workqueue: max_active %d requested for %s is out of range, clamping between %d and %d\n",
			max_active, name, 1, lim);
	return clamp(max_active, 1, lim);
}

static int init_rescuer(struct workqueue_struct *wq)
{
	struct worker *rescuer;
	int ret;

	if (!(wq->flags & WQ_MEM_RECLAIM))
		return 0;

	rescuer = alloc_worker(NUMA_NO_NODE);
	if (!rescuer)
		return -ENOMEM;
	rescuer->rescue_wq = wq;
	rescuer->task = kthread_create(rescuer_thread, rescuer, "%s", wq->name);
	if (IS_ERR(rescuer->task)) {
		ret = (int)PTR_ERR(rescuer->task);
		kfree(rescuer);
		return ret;
	}
	wq->rescuer = rescuer;
	kthread_bind_mask(rescuer->task, cpu_possible_mask);
	wake_up_process(rescuer->task);
	return 0;
}

static void rcu_free_wq(struct rcu_head *rcu)
{
	struct workqueue_struct *wq = container_of(rcu, struct workqueue_struct, rcu);

	if (!(wq->flags & WQ_UNBOUND)) {
		if (wq->cpu_pwqs) {
			int cpu;

			for_each_possible_cpu(cpu)
				if (wq->cpu_pwqs[cpu])
					kmem_cache_free(pwq_cache, wq->cpu_pwqs[cpu]);
			kfree(wq->cpu_pwqs);
		}
	} else {
		free_workqueue_attrs(wq->unbound_attrs);
	}
	kfree(wq->rescuer);
	kfree(wq);
}

struct workqueue_struct *alloc_workqueue(const char *fmt, unsigned int flags, int max_active, ...)
{
	size_t tbl_size = 0;
	va_list args;
	struct workqueue_struct *wq;
	struct pool_workqueue *pwq;

	if ((flags & WQ_UNBOUND) && max_active == 1)
		flags |= __WQ_ORDERED;
	if ((flags & WQ_POWER_EFFICIENT) && wq_power_efficient)
		flags |= WQ_UNBOUND;

	if (flags & WQ_UNBOUND)
		tbl_size = nr_node_ids * sizeof(wq->numa_pwq_tbl[0]);

	wq = (struct workqueue_struct *)kzalloc(sizeof(*wq) + tbl_size, GFP_KERNEL);
	if (!wq)
		return nullptr;
	if (flags & WQ_UNBOUND) {
		wq->unbound_attrs = alloc_workqueue_attrs();
		if (!wq->unbound_attrs)
			goto err_free_wq;
	}

	va_start(args, max_active);
	vsnprintf(wq->name, sizeof(wq->name), fmt, args);
	va_end(args);

	max_active = max_active ?: WQ_DFL_ACTIVE;
	max_active = wq_clamp_max_active(max_active, flags, wq->name);

	wq->flags = flags;
	wq->saved_max_active = max_active;
	mutex_init(&wq->mutex);
	atomic_set(&wq->nr_pwqs_to_flush, 0);
	INIT_LIST_HEAD(&wq->pwqs);
	INIT_LIST_HEAD(&wq->flusher_queue);
	INIT_LIST_HEAD(&wq->flusher_overflow);
	INIT_LIST_HEAD(&wq->maydays);
	INIT_LIST_HEAD(&wq->list);

	if (alloc_and_link_pwqs(wq) < 0)
		goto err_free_wq;

	if (wq_online && init_rescuer(wq) < 0)
		goto err_destroy;

	/* No sysfs yet: WQ_SYSFS asks for nothing more, except that an ordered queue may not have it. */
	if ((wq->flags & WQ_SYSFS) && WARN_ON(wq->flags & __WQ_ORDERED_EXPLICIT))
		goto err_destroy;

	mutex_lock(&wq_pool_mutex);
	mutex_lock(&wq->mutex);
	for_each_pwq(pwq, wq)
		pwq_adjust_max_active(pwq);
	mutex_unlock(&wq->mutex);
	list_add_tail_rcu(&wq->list, &workqueues);
	mutex_unlock(&wq_pool_mutex);
	return wq;

err_free_wq:
	free_workqueue_attrs(wq->unbound_attrs);
	kfree(wq);
	return nullptr;
err_destroy:
	destroy_workqueue(wq);
	return nullptr;
}

static bool pwq_busy(struct pool_workqueue *pwq)
{
	for (int i = 0; i < WORK_NR_COLORS; i++)
		if (pwq->nr_in_flight[i])
			return true;
	if (pwq != pwq->wq->dfl_pwq && pwq->refcnt > 1)
		return true;
	if (pwq->nr_active || !list_empty(&pwq->delayed_works))
		return true;
	return false;
}

/* pool->lock held. Whether a worker is still executing an item of pwq. */
static bool pwq_worker_in_flight(struct pool_workqueue *pwq)
{
	struct worker *worker;

	for (auto &b : pwq->pool->busy_hash)
		hlist_for_each_entry(worker, &b, hentry)
			if (worker->current_pwq == pwq)
				return true;
	return false;
}

void destroy_workqueue(struct workqueue_struct *wq)
{
	struct pool_workqueue *pwq;

	drain_workqueue(wq);

	if (wq->rescuer) {
		struct worker *rescuer = wq->rescuer;

		raw_spin_lock_irq(&wq_mayday_lock);
		wq->rescuer = nullptr;
		raw_spin_unlock_irq(&wq_mayday_lock);
		kthread_stop(rescuer->task);
		kfree(rescuer);
	}

	mutex_lock(&wq->mutex);
	for_each_pwq(pwq, wq) {
		raw_spin_lock_irq(&pwq->pool->lock);
		/*
		 * A flush barrier wakes its flusher before the worker drops the barrier's reference
		 * on the pwq: a destroy right after flush_work() waits for those workers to let go.
		 */
		while (pwq_worker_in_flight(pwq)) {
			raw_spin_unlock_irq(&pwq->pool->lock);
			schedule_timeout_uninterruptible(1);
			raw_spin_lock_irq(&pwq->pool->lock);
		}
		if (WARN_ON(pwq_busy(pwq))) {
			pr_warn("%s: %s has the following busy pwq\n", __func__, wq->name);
			show_pwq(pwq);
			raw_spin_unlock_irq(&pwq->pool->lock);
			mutex_unlock(&wq->mutex);
			show_workqueue_state();
			return;
		}
		raw_spin_unlock_irq(&pwq->pool->lock);
	}
	mutex_unlock(&wq->mutex);

	mutex_lock(&wq_pool_mutex);
	list_del_rcu(&wq->list);
	mutex_unlock(&wq_pool_mutex);

	if (!(wq->flags & WQ_UNBOUND)) {
		call_rcu(&wq->rcu, rcu_free_wq);
	} else {
		/* The workqueue goes with its last pool workqueue. */
		for (unsigned int node = 0; node < nr_node_ids; node++) {
			pwq = wq->numa_pwq_tbl[node];
			RCU_INIT_POINTER(wq->numa_pwq_tbl[node], nullptr);
			put_pwq_unlocked(pwq);
		}
		pwq = wq->dfl_pwq;
		wq->dfl_pwq = nullptr;
		put_pwq_unlocked(pwq);
	}
}

void workqueue_set_max_active(struct workqueue_struct *wq, int max_active)
{
	struct pool_workqueue *pwq;

	if (WARN_ON(wq->flags & __WQ_ORDERED_EXPLICIT))
		return;
	max_active = wq_clamp_max_active(max_active, wq->flags, wq->name);

	mutex_lock(&wq->mutex);
	wq->flags &= ~__WQ_ORDERED;
	wq->saved_max_active = max_active;
	for_each_pwq(pwq, wq)
		pwq_adjust_max_active(pwq);
	mutex_unlock(&wq->mutex);
}

/* --- state dump ----------------------------------------------------------------------------------- */

static void pr_cont_pool_info(struct worker_pool *pool)
{
	pr_cont(" cpus=%*pbl", cpumask_pr_args(pool->attrs->cpumask));
	if (pool->node != NUMA_NO_NODE)
		pr_cont(" node=%d", pool->node);
	pr_cont(" flags=0x%x nice=%d", pool->flags, pool->attrs->nice);
}

static void pr_cont_work(bool comma, struct work_struct *work)
{
	if (work->func == wq_barrier_func) {
		struct wq_barrier *barr = container_of(work, struct wq_barrier, work);

		pr_cont("%s BAR(%d)", comma ? "," : "", task_pid_nr(barr->task));
	} else {
		pr_cont("%s %ps", comma ? "," : "", (void *)work->func);
	}
}

/* pool->lock held. */
static void show_pwq(struct pool_workqueue *pwq)
{
	struct worker_pool *pool = pwq->pool;
	struct work_struct *work;
	struct worker *worker;
	bool has_in_flight = false, has_pending = false;

	pr_info("  pwq %d:", pool->id);
	pr_cont_pool_info(pool);
	pr_cont(" active=%d/%d refcnt=%d%s\n", pwq->nr_active, pwq->max_active, pwq->refcnt,
		!list_empty(&pwq->mayday_node) ? " MAYDAY" : "");

	for (auto &b : pool->busy_hash)
		hlist_for_each_entry(worker, &b, hentry)
			if (worker->current_pwq == pwq)
				has_in_flight = true;
	if (has_in_flight) {
		bool comma = false;

		pr_info("    in-flight:");
		for (auto &b : pool->busy_hash) {
			hlist_for_each_entry(worker, &b, hentry) {
				if (worker->current_pwq != pwq)
					continue;
				pr_cont("%s %d%s:%ps", comma ? "," : "", task_pid_nr(worker->task),
					worker->rescue_wq ? "(RESCUER)" : "", (void *)worker->current_func);
				list_for_each_entry(work, &worker->scheduled, entry)
					pr_cont_work(false, work);
				comma = true;
			}
		}
		pr_cont("\n");
	}

	list_for_each_entry(work, &pool->worklist, entry) {
		if (get_work_pwq(work) == pwq) {
			has_pending = true;
			break;
		}
	}
	if (has_pending) {
		bool comma = false;

		pr_info("    pending:");
		list_for_each_entry(work, &pool->worklist, entry) {
			if (get_work_pwq(work) != pwq)
				continue;
			pr_cont_work(comma, work);
			comma = !(work_word(work) & WORK_STRUCT_LINKED);
		}
		pr_cont("\n");
	}

	if (!list_empty(&pwq->delayed_works)) {
		bool comma = false;

		pr_info("    delayed:");
		list_for_each_entry(work, &pwq->delayed_works, entry) {
			pr_cont_work(comma, work);
			comma = !(work_word(work) & WORK_STRUCT_LINKED);
		}
		pr_cont("\n");
	}
}

void show_workqueue_state(void)
{
	struct workqueue_struct *wq;
	struct worker_pool *pool;
	unsigned long flags;
	int pi;

	rcu_read_lock();
	pr_info("Showing busy workqueues and worker pools:\n");

	list_for_each_entry(wq, &workqueues, list) {
		struct pool_workqueue *pwq;
		bool idle = true;

		for_each_pwq(pwq, wq) {
			if (pwq->nr_active || !list_empty(&pwq->delayed_works)) {
				idle = false;
				break;
			}
		}
		if (idle)
			continue;

		pr_info("workqueue %s: flags=0x%x\n", wq->name, wq->flags);
		for_each_pwq(pwq, wq) {
			raw_spin_lock_irqsave(&pwq->pool->lock, flags);
			if (pwq->nr_active || !list_empty(&pwq->delayed_works))
				show_pwq(pwq);
			raw_spin_unlock_irqrestore(&pwq->pool->lock, flags);
			touch_nmi_watchdog();
			touch_softlockup_watchdog();
		}
	}

	for (pi = 0; (pool = (struct worker_pool *)idr_get_next(&worker_pool_idr, &pi)); pi++) {
		struct worker *worker;
		bool first = true;

		raw_spin_lock_irqsave(&pool->lock, flags);
		if (pool->nr_workers == pool->nr_idle)
			goto next_pool;

		pr_info("pool %d:", pool->id);
		pr_cont_pool_info(pool);
		pr_cont(" hung=%us workers=%d", jiffies_to_msecs(jiffies - pool->watchdog_ts) / 1000, pool->nr_workers);
		if (pool->manager)
			pr_cont(" manager: %d", task_pid_nr(pool->manager->task));
		list_for_each_entry(worker, &pool->idle_list, entry) {
			pr_cont(" %s%d", first ? "idle: " : "", task_pid_nr(worker->task));
			first = false;
		}
		pr_cont("\n");
next_pool:
		raw_spin_unlock_irqrestore(&pool->lock, flags);
		touch_nmi_watchdog();
		touch_softlockup_watchdog();
	}
	rcu_read_unlock();
}

/* --- CPU hot-plug ------------------------------------------------------------------------------- */

static void unbind_workers(int cpu)
{
	struct worker_pool *pool;
	struct worker *worker;

	for_each_cpu_worker_pool(pool, cpu) {
		mutex_lock(&wq_pool_attach_mutex);
		raw_spin_lock_irq(&pool->lock);
		list_for_each_entry(worker, &pool->workers, node)
			worker->flags |= WORKER_UNBOUND;
		pool->flags |= POOL_DISASSOCIATED;
		raw_spin_unlock_irq(&pool->lock);
		mutex_unlock(&wq_pool_attach_mutex);

		/* The scheduler hooks read the flags without the lock: let them see the new ones. */
		schedule();

		atomic_set(&pool->nr_running, 0);

		raw_spin_lock_irq(&pool->lock);
		wake_up_worker(pool);
		raw_spin_unlock_irq(&pool->lock);
	}
}

/* wq_pool_attach_mutex held. */
static void rebind_workers(struct worker_pool *pool)
{
	struct worker *worker;

	list_for_each_entry(worker, &pool->workers, node)
		WARN_ON_ONCE(set_cpus_allowed_ptr(worker->task, pool->attrs->cpumask) < 0);

	raw_spin_lock_irq(&pool->lock);
	pool->flags &= ~POOL_DISASSOCIATED;
	list_for_each_entry(worker, &pool->workers, node) {
		unsigned int worker_flags = worker->flags;

		if (worker_flags & WORKER_IDLE)
			wake_up_process(worker->task);
		WARN_ON_ONCE(!(worker_flags & WORKER_UNBOUND));
		worker_flags |= WORKER_REBOUND;
		worker_flags &= ~WORKER_UNBOUND;
		WRITE_ONCE(worker->flags, worker_flags);
	}
	raw_spin_unlock_irq(&pool->lock);
}

/* wq_pool_attach_mutex held; the scratch mask is guarded by wq_pool_mutex. */
static void restore_unbound_workers_cpumask(struct worker_pool *pool, int cpu)
{
	static struct cpumask cpumask;
	struct worker *worker;

	if (!cpumask_test_cpu((unsigned int)cpu, pool->attrs->cpumask))
		return;
	cpumask_and(&cpumask, pool->attrs->cpumask, cpu_online_mask);
	list_for_each_entry(worker, &pool->workers, node)
		WARN_ON_ONCE(set_cpus_allowed_ptr(worker->task, &cpumask) < 0);
}

int workqueue_prepare_cpu(unsigned int cpu)
{
	struct worker_pool *pool;

	for_each_cpu_worker_pool(pool, cpu) {
		if (pool->nr_workers)
			continue;
		if (!create_worker(pool))
			return -ENOMEM;
	}
	return 0;
}

int workqueue_online_cpu(unsigned int cpu)
{
	struct worker_pool *pool;
	struct workqueue_struct *wq;
	int pi;

	mutex_lock(&wq_pool_mutex);
	for (pi = 0; (pool = (struct worker_pool *)idr_get_next(&worker_pool_idr, &pi)); pi++) {
		mutex_lock(&wq_pool_attach_mutex);
		if (pool->cpu == (int)cpu)
			rebind_workers(pool);
		else if (pool->cpu < 0)
			restore_unbound_workers_cpumask(pool, (int)cpu);
		mutex_unlock(&wq_pool_attach_mutex);
	}
	list_for_each_entry(wq, &workqueues, list)
		wq_update_unbound_numa(wq, (int)cpu, true);
	mutex_unlock(&wq_pool_mutex);
	return 0;
}

int workqueue_offline_cpu(unsigned int cpu)
{
	struct workqueue_struct *wq;

	if (WARN_ON((int)cpu != smp_processor_id()))
		return -1;

	unbind_workers((int)cpu);

	mutex_lock(&wq_pool_mutex);
	list_for_each_entry(wq, &workqueues, list)
		wq_update_unbound_numa(wq, (int)cpu, false);
	mutex_unlock(&wq_pool_mutex);
	return 0;
}

/* --- freezing ------------------------------------------------------------------------------------- */

void freeze_workqueues_begin(void)
{
	struct workqueue_struct *wq;
	struct pool_workqueue *pwq;

	mutex_lock(&wq_pool_mutex);
	WARN_ON_ONCE(workqueue_freezing);
	workqueue_freezing = true;
	list_for_each_entry(wq, &workqueues, list) {
		mutex_lock(&wq->mutex);
		for_each_pwq(pwq, wq)
			pwq_adjust_max_active(pwq);
		mutex_unlock(&wq->mutex);
	}
	mutex_unlock(&wq_pool_mutex);
}

bool freeze_workqueues_busy(void)
{
	bool busy = false;
	struct workqueue_struct *wq;
	struct pool_workqueue *pwq;

	mutex_lock(&wq_pool_mutex);
	WARN_ON_ONCE(!workqueue_freezing);
	list_for_each_entry(wq, &workqueues, list) {
		if (!(wq->flags & WQ_FREEZABLE))
			continue;
		for_each_pwq(pwq, wq) {
			int nr_active = READ_ONCE(pwq->nr_active);

			WARN_ON_ONCE(nr_active < 0);
			if (nr_active) {
				busy = true;
				goto out_unlock;
			}
		}
	}
out_unlock:
	mutex_unlock(&wq_pool_mutex);
	return busy;
}

void thaw_workqueues(void)
{
	struct workqueue_struct *wq;
	struct pool_workqueue *pwq;

	mutex_lock(&wq_pool_mutex);
	if (!workqueue_freezing)
		goto out_unlock;
	workqueue_freezing = false;
	list_for_each_entry(wq, &workqueues, list) {
		mutex_lock(&wq->mutex);
		for_each_pwq(pwq, wq)
			pwq_adjust_max_active(pwq);
		mutex_unlock(&wq->mutex);
	}
out_unlock:
	mutex_unlock(&wq_pool_mutex);
}

/* --- start-up ------------------------------------------------------------------------------------- */

void __init workqueue_init_early(void)
{
	int std_nice[NR_STD_WORKER_POOLS] = { 0, HIGHPRI_NICE_LEVEL };
	int cpu;

	cpumask_copy(wq_unbound_cpumask, cpu_possible_mask);

	pwq_cache = kmem_cache_create("pool_workqueue", sizeof(struct pool_workqueue),
				      1 << WORK_STRUCT_FLAG_BITS, SLAB_PANIC, nullptr);
	BUG_ON(!pwq_cache);

	for (auto &b : unbound_pool_hash)
		INIT_HLIST_HEAD(&b);

	for_each_possible_cpu(cpu) {
		struct worker_pool *pool;
		int i = 0;

		for_each_cpu_worker_pool(pool, cpu) {
			BUG_ON(init_worker_pool(pool));
			pool->cpu = cpu;
			cpumask_copy(pool->attrs->cpumask, cpumask_of((unsigned int)cpu));
			pool->attrs->nice = std_nice[i++];
			pool->node = cpu_to_node(cpu);

			mutex_lock(&wq_pool_mutex);
			BUG_ON(worker_pool_assign_id(pool));
			mutex_unlock(&wq_pool_mutex);
		}
	}

	for (int i = 0; i < NR_STD_WORKER_POOLS; i++) {
		struct workqueue_attrs *attrs;

		BUG_ON(!(attrs = alloc_workqueue_attrs()));
		attrs->nice = std_nice[i];
		unbound_std_wq_attrs[i] = attrs;

		BUG_ON(!(attrs = alloc_workqueue_attrs()));
		attrs->nice = std_nice[i];
		attrs->no_numa = true;
		ordered_wq_attrs[i] = attrs;
	}

	system_wq = alloc_workqueue("events", 0, 0);
	system_highpri_wq = alloc_workqueue("events_highpri", WQ_HIGHPRI, 0);
	system_long_wq = alloc_workqueue("events_long", 0, 0);
	system_unbound_wq = alloc_workqueue("events_unbound", WQ_UNBOUND, WQ_UNBOUND_MAX_ACTIVE);
	system_freezable_wq = alloc_workqueue("events_freezable", WQ_FREEZABLE, 0);
	system_power_efficient_wq = alloc_workqueue("events_power_efficient", WQ_POWER_EFFICIENT, 0);
	system_freezable_power_efficient_wq =
		alloc_workqueue("events_freezable_power_efficient", WQ_FREEZABLE | WQ_POWER_EFFICIENT, 0);
	BUG_ON(!system_wq || !system_highpri_wq || !system_long_wq || !system_unbound_wq || !system_freezable_wq ||
	       !system_power_efficient_wq || !system_freezable_power_efficient_wq);
}

void __init workqueue_init(void)
{
	struct workqueue_struct *wq;
	struct worker_pool *pool;
	int cpu, bkt;

	wq_numa_init();

	mutex_lock(&wq_pool_mutex);
	for_each_possible_cpu(cpu) {
		for_each_cpu_worker_pool(pool, cpu)
			pool->node = cpu_to_node(cpu);
	}
	list_for_each_entry(wq, &workqueues, list) {
		wq_update_unbound_numa(wq, smp_processor_id(), true);
		WARN(init_rescuer(wq), "workqueue: failed to create early rescuer for %s", wq->name);
	}
	mutex_unlock(&wq_pool_mutex);

	for_each_online_cpu(cpu) {
		for_each_cpu_worker_pool(pool, cpu) {
			pool->flags &= ~POOL_DISASSOCIATED;
			BUG_ON(!create_worker(pool));
		}
	}
	for (bkt = 0; bkt < (1 << UNBOUND_POOL_HASH_ORDER); bkt++)
		hlist_for_each_entry(pool, &unbound_pool_hash[bkt], hash_node)
			BUG_ON(!create_worker(pool));

	wq_online = true;
}
