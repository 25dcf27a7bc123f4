/*
 * Work queues, state dump and CPU life cycle: printing the state of every busy workqueue and pool,
 * unbinding and rebinding workers as CPUs go down and come up, freezing and thawing freezable
 * workqueues, and the two start-up steps. The lock order is written in workqueue.cpp; what is
 * shared with it is declared in workqueue_internal.h.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/printk.h>
#include <quarn/bug.h>
#include <quarn/slab.h>
#include <quarn/topology.h>
#include <quarn/cpuhotplug.h>
#include <quarn/nmi.h>
#include "workqueue_internal.h"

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
void show_pwq(struct pool_workqueue *pwq)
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
