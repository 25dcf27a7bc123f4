/*
 * Work queues, attributes and creation: workqueue attributes, the unbound pools shared by
 * workqueues of equal attributes, the pool workqueues that link a workqueue to its pools and their
 * NUMA-aware replacement, and creating, destroying and tuning workqueues. The lock order is written
 * in workqueue.cpp; what is shared with it is declared in workqueue_internal.h.
 */
#define MODULE_PARAM_PREFIX "workqueue."
#include <quarn/kernel.h>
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
#include <quarn/rculist.h>
#include "workqueue_internal.h"

/* --- global state -------------------------------------------------------------------------------- */

static bool wq_power_efficient = true;
module_param_named(power_efficient, wq_power_efficient, bool, 0444);
static bool wq_disable_numa;
module_param_named(disable_numa, wq_disable_numa, bool, 0444);

struct hlist_head unbound_pool_hash[1 << UNBOUND_POOL_HASH_ORDER];
struct kmem_cache *pwq_cache;
struct workqueue_attrs *unbound_std_wq_attrs[NR_STD_WORKER_POOLS];
struct workqueue_attrs *ordered_wq_attrs[NR_STD_WORKER_POOLS];
static struct cpumask **wq_numa_possible_cpumask;
static struct workqueue_attrs *wq_update_unbound_numa_attrs_buf;

static void rcu_free_wq(struct rcu_head *rcu);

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

int init_worker_pool(struct worker_pool *pool)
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

int worker_pool_assign_id(struct worker_pool *pool)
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
void wq_update_unbound_numa(struct workqueue_struct *wq, int cpu, bool online)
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

void wq_numa_init(void)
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

int init_rescuer(struct workqueue_struct *wq)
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
