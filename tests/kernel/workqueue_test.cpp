/*
 * Work queues: kworker names, per-CPU placement, flushing and cancelling running items, delayed
 * items, draining, ordered queues, concurrency management, the rescuer under worker-creation
 * failure, and refused queueing that must give the item back.
 */
#include <quarn/kernel.h>
#include <quarn/ktest.h>
#include <quarn/errno.h>
#include <quarn/jiffies.h>
#include <quarn/string.h>
#include <quarn/sched.h>
#include <quarn/completion.h>
#include <quarn/cpumask.h>
#include <quarn/workqueue.h>
#include "../../kernel/workqueue_internal.h"

/* Sleep a tick at a time until cond holds or about four seconds passed. */
#define WAIT_FOR(cond)                                                                             \
	({                                                                                         \
		for (int __i = 0; __i < 1000 && !(cond); __i++)                                    \
			schedule_timeout_uninterruptible(1);                                       \
		(cond);                                                                            \
	})

/* An item that records where and how it ran, and can be held until released. */
struct probe {
	struct work_struct work;
	struct completion started;
	struct completion release;
	bool hold;
	int sleep_ticks; /* sleep this long while running */
	int runs;
	int cpu;
	unsigned long ran_at;
	char comm[TASK_COMM_LEN];
	char display[64];
	bool rescuer;
	struct work_struct *cur;
	int active; /* instances running at once */
	int max_active;
};

static void probe_fn(struct work_struct *work)
{
	struct probe *p = container_of(work, struct probe, work);

	p->active++;
	if (p->active > p->max_active)
		p->max_active = p->active;
	p->cpu = smp_processor_id();
	p->ran_at = jiffies;
	p->cur = current_work();
	p->rescuer = current_is_workqueue_rescuer();
	strscpy(p->comm, current->comm, sizeof(p->comm));
	wq_worker_comm(p->display, sizeof(p->display), current);
	complete(&p->started);
	if (p->hold)
		wait_for_completion(&p->release);
	if (p->sleep_ticks)
		schedule_timeout_uninterruptible(p->sleep_ticks);
	p->runs++;
	p->active--;
}

static void probe_init(struct probe *p, bool hold)
{
	memset(p, 0, sizeof(*p));
	INIT_WORK(&p->work, probe_fn);
	init_completion(&p->started);
	init_completion(&p->release);
	p->hold = hold;
}

/* --- names and placement ------------------------------------------------------------------------ */

static void kworker_names(struct ktest *t)
{
	struct probe p;
	char want[64];

	probe_init(&p, false);
	KEXPECT_TRUE(t, queue_work_on(0, system_wq, &p.work));
	flush_work(&p.work);
	KEXPECT_EQ(t, p.runs, 1);
	KEXPECT_EQ(t, strncmp(p.comm, "kworker/0:", 10), 0);
	KEXPECT_NE(t, p.comm[strlen(p.comm) - 1], 'H');
	/* While running an item of "events" the display name ends in "+events". */
	snprintf(want, sizeof(want), "%s+events", p.comm);
	KEXPECT_STREQ(t, p.display, want);

	probe_init(&p, false);
	KEXPECT_TRUE(t, queue_work_on(0, system_highpri_wq, &p.work));
	flush_work(&p.work);
	KEXPECT_EQ(t, strncmp(p.comm, "kworker/0:", 10), 0);
	KEXPECT_EQ(t, p.comm[strlen(p.comm) - 1], 'H');

	probe_init(&p, false);
	KEXPECT_TRUE(t, queue_work(system_unbound_wq, &p.work));
	flush_work(&p.work);
	KEXPECT_EQ(t, strncmp(p.comm, "kworker/u", 9), 0);
	KEXPECT_TRUE(t, strchr(p.comm, ':') != nullptr);
}

static void desc_fn(struct work_struct *work)
{
	struct probe *p = container_of(work, struct probe, work);

	set_worker_desc("%s", "0123456789abcdefghijklmnopqrstuvwxyzABCD");
	wq_worker_comm(p->display, sizeof(p->display), current);
	strscpy(p->comm, current->comm, sizeof(p->comm));
}

static void worker_description(struct ktest *t)
{
	struct probe p;
	char want[64];

	probe_init(&p, false);
	INIT_WORK(&p.work, desc_fn);
	queue_work_on(0, system_wq, &p.work);
	flush_work(&p.work);
	/* The description keeps its first 23 characters. */
	snprintf(want, sizeof(want), "%s+0123456789abcdefghijklm", p.comm);
	KEXPECT_STREQ(t, p.display, want);
	/* Outside a worker it changes nothing and the name is the bare command name. */
	set_worker_desc("ignored");
	wq_worker_comm(want, sizeof(want), current);
	KEXPECT_STREQ(t, want, current->comm);
}

static void work_runs_on_each_cpu(struct ktest *t)
{
	static struct probe probes[8];
	int cpu, n = 0;

	for_each_online_cpu(cpu) {
		if (cpu >= 8)
			break;
		probe_init(&probes[cpu], false);
		probes[cpu].cpu = -1;
		KEXPECT_TRUE(t, queue_work_on(cpu, system_wq, &probes[cpu].work));
		n++;
	}
	for_each_online_cpu(cpu) {
		if (cpu >= 8)
			break;
		flush_work(&probes[cpu].work);
		KEXPECT_EQ(t, probes[cpu].runs, 1);
		KEXPECT_EQ(t, probes[cpu].cpu, cpu);
		KEXPECT_EQ(t, probes[cpu].cur, &probes[cpu].work);
	}
	KEXPECT_GE(t, n, 1);
}

/* --- queueing rules ----------------------------------------------------------------------------- */

static void queue_pending_and_busy(struct ktest *t)
{
	struct workqueue_struct *wq = alloc_workqueue("wqt_busy", 0, 1);
	struct probe a, b;

	KASSERT_NE(t, wq, nullptr);
	probe_init(&a, true);
	probe_init(&b, false);
	KEXPECT_EQ(t, work_busy(&b.work), 0U);
	KEXPECT_EQ(t, (unsigned long)atomic_long_read(&b.work.data), WORK_STRUCT_NO_POOL);

	KEXPECT_TRUE(t, queue_work_on(0, wq, &a.work));
	wait_for_completion(&a.started);
	KEXPECT_EQ(t, work_busy(&a.work), (unsigned)WORK_BUSY_RUNNING);

	/* max_active 1: the second item waits inactive until the first finishes. */
	KEXPECT_TRUE(t, queue_work_on(0, wq, &b.work));
	KEXPECT_FALSE(t, queue_work_on(0, wq, &b.work));
	KEXPECT_TRUE(t, atomic_long_read(&b.work.data) & WORK_STRUCT_DELAYED);
	KEXPECT_EQ(t, work_busy(&b.work), (unsigned)WORK_BUSY_PENDING);
	KEXPECT_TRUE(t, workqueue_congested(0, wq));

	complete(&a.release);
	flush_workqueue(wq);
	KEXPECT_EQ(t, a.runs, 1);
	KEXPECT_EQ(t, b.runs, 1);
	KEXPECT_FALSE(t, work_pending(&b.work));
	KEXPECT_FALSE(t, workqueue_congested(0, wq));
	destroy_workqueue(wq);
}

/* A running item queued again runs once more, after the first instance, never beside it. */
static void requeue_while_running(struct ktest *t)
{
	struct workqueue_struct *wq = alloc_workqueue("wqt_requeue", WQ_UNBOUND, 8);
	struct probe p;

	KASSERT_NE(t, wq, nullptr);
	probe_init(&p, true);
	KEXPECT_TRUE(t, queue_work(wq, &p.work));
	wait_for_completion(&p.started);
	KEXPECT_TRUE(t, queue_work(wq, &p.work));
	/* Give a second worker the chance to run it concurrently (it must not). */
	schedule_timeout_uninterruptible(5);
	p.hold = false;
	complete(&p.release);
	KEXPECT_TRUE(t, WAIT_FOR(p.runs == 2));
	flush_workqueue(wq);
	KEXPECT_EQ(t, p.runs, 2);
	KEXPECT_EQ(t, p.max_active, 1);
	destroy_workqueue(wq);
}

/*
 * Queueing that is refused must give the item back: it is reported as not queued and it can be
 * queued again later, instead of staying pending for ever.
 */
static void refused_queueing_releases_item(struct ktest *t)
{
	ktest_expect_warnings(t, "kernel/workqueue.cpp", 2);
	struct workqueue_struct *wq = alloc_workqueue("wqt_refuse", 0, 0);
	struct probe p;
	LIST_HEAD(stray);

	KASSERT_NE(t, wq, nullptr);
	probe_init(&p, false);

	/* A draining workqueue refuses items from outside. */
	mutex_lock(&wq->mutex);
	wq->flags |= __WQ_DRAINING;
	mutex_unlock(&wq->mutex);
	KEXPECT_FALSE(t, queue_work(wq, &p.work));
	KEXPECT_FALSE(t, work_pending(&p.work));
	mutex_lock(&wq->mutex);
	wq->flags &= ~__WQ_DRAINING;
	mutex_unlock(&wq->mutex);
	KEXPECT_TRUE(t, queue_work(wq, &p.work));
	flush_work(&p.work);
	KEXPECT_EQ(t, p.runs, 1);

	/* An item whose link is in use elsewhere is refused as well. */
	list_add(&p.work.entry, &stray);
	KEXPECT_FALSE(t, queue_work(wq, &p.work));
	KEXPECT_FALSE(t, work_pending(&p.work));
	list_del_init(&p.work.entry);
	KEXPECT_TRUE(t, queue_work(wq, &p.work));
	flush_work(&p.work);
	KEXPECT_EQ(t, p.runs, 2);
	/* A cancel after a refusal finds the item idle and returns at once. */
	KEXPECT_FALSE(t, cancel_work_sync(&p.work));
	destroy_workqueue(wq);
}

/* --- flushing and cancelling ------------------------------------------------------------------- */

static void flush_work_waits_for_running_item(struct ktest *t)
{
	struct probe p;

	probe_init(&p, false);
	p.sleep_ticks = 20;
	KEXPECT_FALSE(t, flush_work(&p.work)); /* never queued */
	queue_work_on(0, system_wq, &p.work);
	wait_for_completion(&p.started);
	KEXPECT_EQ(t, p.runs, 0);
	KEXPECT_TRUE(t, flush_work(&p.work));
	KEXPECT_EQ(t, p.runs, 1);
	KEXPECT_FALSE(t, flush_work(&p.work)); /* idle again */

	/* A queued item that has not started: the flush waits for it too. */
	probe_init(&p, false);
	p.sleep_ticks = 5;
	queue_work_on(0, system_wq, &p.work);
	flush_work(&p.work);
	KEXPECT_EQ(t, p.runs, 1);
}

static void cancel_work_sync_cases(struct ktest *t)
{
	struct workqueue_struct *wq = alloc_workqueue("wqt_cancel", 0, 1);
	struct probe running, queued;

	KASSERT_NE(t, wq, nullptr);
	probe_init(&running, true);
	probe_init(&queued, false);
	queue_work_on(0, wq, &running.work);
	wait_for_completion(&running.started);
	queue_work_on(0, wq, &queued.work);

	/* A queued item is taken back: true, and it never runs. */
	KEXPECT_TRUE(t, cancel_work_sync(&queued.work));
	KEXPECT_FALSE(t, work_pending(&queued.work));

	/* A running item: not pending (false), but on return it has finished. */
	complete(&running.release);
	KEXPECT_FALSE(t, cancel_work_sync(&running.work));
	KEXPECT_EQ(t, running.runs, 1);
	KEXPECT_EQ(t, work_busy(&running.work), 0U);

	flush_workqueue(wq);
	KEXPECT_EQ(t, queued.runs, 0);
	/* A cancelled item can be queued again. */
	KEXPECT_TRUE(t, queue_work_on(0, wq, &queued.work));
	flush_work(&queued.work);
	KEXPECT_EQ(t, queued.runs, 1);
	destroy_workqueue(wq);
}

struct dprobe {
	struct delayed_work dwork;
	unsigned long ran_at;
	int runs;
};

static void dprobe_fn(struct work_struct *work)
{
	struct dprobe *d = container_of(to_delayed_work(work), struct dprobe, dwork);

	d->ran_at = jiffies;
	d->runs++;
}

static void delayed_work_cases(struct ktest *t)
{
	struct dprobe d;
	unsigned long start;

	memset(&d, 0, sizeof(d));
	INIT_DELAYED_WORK(&d.dwork, dprobe_fn);

	/* Fires, and not before its delay. */
	start = jiffies;
	KEXPECT_TRUE(t, queue_delayed_work(system_wq, &d.dwork, 10));
	KEXPECT_FALSE(t, queue_delayed_work(system_wq, &d.dwork, 10));
	KEXPECT_TRUE(t, WAIT_FOR(d.runs == 1));
	KEXPECT_TRUE(t, time_after_eq(d.ran_at, start + 10));

	/* Cancelling an armed item returns true and the timer never fires. */
	KEXPECT_TRUE(t, queue_delayed_work(system_wq, &d.dwork, 5));
	KEXPECT_TRUE(t, cancel_delayed_work(&d.dwork));
	schedule_timeout_uninterruptible(10);
	KEXPECT_EQ(t, d.runs, 1);
	KEXPECT_FALSE(t, cancel_delayed_work(&d.dwork));

	/* mod_delayed_work: false on an idle item, true on an armed one, which is re-armed. */
	start = jiffies;
	KEXPECT_FALSE(t, mod_delayed_work(system_wq, &d.dwork, 1000));
	KEXPECT_TRUE(t, mod_delayed_work(system_wq, &d.dwork, 3));
	KEXPECT_TRUE(t, WAIT_FOR(d.runs == 2));
	KEXPECT_TRUE(t, time_after_eq(d.ran_at, start + 3));
	KEXPECT_TRUE(t, time_before(d.ran_at, start + 1000));

	/* A zero delay queues at once: no timer is armed. */
	KEXPECT_TRUE(t, queue_delayed_work_on(0, system_wq, &d.dwork, 0));
	KEXPECT_FALSE(t, timer_pending(&d.dwork.timer));
	flush_delayed_work(&d.dwork);
	KEXPECT_EQ(t, d.runs, 3);

	/* cancel_delayed_work_sync on an armed item. */
	KEXPECT_TRUE(t, queue_delayed_work(system_wq, &d.dwork, 50));
	KEXPECT_TRUE(t, cancel_delayed_work_sync(&d.dwork));
	KEXPECT_FALSE(t, timer_pending(&d.dwork.timer));
	KEXPECT_EQ(t, d.runs, 3);

	/* flush_delayed_work runs an armed item now. */
	KEXPECT_TRUE(t, queue_delayed_work(system_wq, &d.dwork, 1000));
	flush_delayed_work(&d.dwork);
	KEXPECT_EQ(t, d.runs, 4);
	KEXPECT_FALSE(t, timer_pending(&d.dwork.timer));
}

/* --- whole workqueues --------------------------------------------------------------------------- */

struct chain {
	struct work_struct work;
	struct workqueue_struct *wq;
	int left;
	int runs;
};

static void chain_fn(struct work_struct *work)
{
	struct chain *c = container_of(work, struct chain, work);

	c->runs++;
	schedule_timeout_uninterruptible(1);
	if (--c->left > 0)
		queue_work(c->wq, &c->work); /* chained: allowed while draining */
}

static void drain_waits_for_chained_items(struct ktest *t)
{
	struct workqueue_struct *wq = alloc_workqueue("wqt_drain", 0, 0);
	struct chain c;

	KASSERT_NE(t, wq, nullptr);
	INIT_WORK(&c.work, chain_fn);
	c.wq = wq;
	c.left = 20;
	c.runs = 0;
	queue_work(wq, &c.work);
	drain_workqueue(wq);
	KEXPECT_EQ(t, c.runs, 20);
	KEXPECT_FALSE(t, wq->flags & __WQ_DRAINING);

	/* Flushing an empty workqueue returns at once with the colours level. */
	flush_workqueue(wq);
	KEXPECT_EQ(t, wq->flush_color, wq->work_color);
	destroy_workqueue(wq);
}

static int order_log[32];
static int order_len;

struct oitem {
	struct work_struct work;
	int idx;
};

static void order_fn(struct work_struct *work)
{
	struct oitem *o = container_of(work, struct oitem, work);

	if (o->idx % 3 == 0)
		schedule_timeout_uninterruptible(1);
	order_log[order_len++] = o->idx;
}

static void ordered_workqueue_keeps_order(struct ktest *t)
{
	ktest_expect_warnings(t, "kernel/workqueue_attrs.cpp", 1);
	struct workqueue_struct *wq = alloc_ordered_workqueue("wqt_ordered", 0);
	static struct oitem items[16];

	KASSERT_NE(t, wq, nullptr);
	KEXPECT_TRUE(t, wq->flags & __WQ_ORDERED);
	order_len = 0;
	for (int i = 0; i < 16; i++) {
		INIT_WORK(&items[i].work, order_fn);
		items[i].idx = i;
		queue_work(wq, &items[i].work);
	}
	flush_workqueue(wq);
	KEXPECT_EQ(t, order_len, 16);
	for (int i = 0; i < order_len; i++)
		KEXPECT_EQ(t, order_log[i], i);

	/* An explicitly ordered workqueue keeps its limit. */
	workqueue_set_max_active(wq, 4);
	KEXPECT_EQ(t, wq->saved_max_active, 1);
	destroy_workqueue(wq);

	/* One made ordered only by its limit of 1 loses the ordering when the limit changes. */
	wq = alloc_workqueue("wqt_implied", WQ_UNBOUND, 1);
	KASSERT_NE(t, wq, nullptr);
	KEXPECT_TRUE(t, wq->flags & __WQ_ORDERED);
	workqueue_set_max_active(wq, 4);
	KEXPECT_FALSE(t, wq->flags & __WQ_ORDERED);
	KEXPECT_EQ(t, wq->saved_max_active, 4);
	destroy_workqueue(wq);
}

static void max_active_limits(struct ktest *t)
{
	static const struct {
		unsigned int flags;
		int asked;
		int want;
	} cases[] = {
		{ 0, 0, WQ_DFL_ACTIVE },
		{ 0, 600, WQ_MAX_ACTIVE },
		{ 0, -3, 1 },
		{ 0, 7, 7 },
		{ WQ_UNBOUND, 100000, 0 /* the unbound limit */ },
	};

	for (const auto &c : cases) {
		struct workqueue_struct *wq = alloc_workqueue("wqt_limit", c.flags, c.asked);

		KASSERT_NE(t, wq, nullptr);
		KEXPECT_EQ(t, wq->saved_max_active, c.want ? c.want : WQ_UNBOUND_MAX_ACTIVE);
		destroy_workqueue(wq);
	}
	/* The power-efficient system workqueue is unbound by default. */
	KEXPECT_TRUE(t, system_power_efficient_wq->flags & WQ_UNBOUND);
	KEXPECT_FALSE(t, system_wq->flags & WQ_UNBOUND);
}

/* A per-CPU item that blocks lets another item of the same CPU run meanwhile. */
static void blocking_item_lets_next_run(struct ktest *t)
{
	struct workqueue_struct *wq = alloc_workqueue("wqt_cmwq", 0, 0);
	struct probe a, b;

	KASSERT_NE(t, wq, nullptr);
	probe_init(&a, true);
	probe_init(&b, false);
	queue_work_on(0, wq, &a.work);
	queue_work_on(0, wq, &b.work);
	KEXPECT_TRUE(t, WAIT_FOR(b.runs == 1));
	KEXPECT_EQ(t, a.runs, 0);
	KEXPECT_EQ(t, b.cpu, 0);
	complete(&a.release);
	flush_workqueue(wq);
	KEXPECT_EQ(t, a.runs, 1);
	destroy_workqueue(wq);
}

/*
 * The only worker of a fresh unbound pool takes an item and must create a helper before
 * running it; with worker creation failing, the mayday timer calls the rescuer, which runs it.
 */
static void rescuer_runs_items_when_workers_cannot_be_created(struct ktest *t)
{
	struct workqueue_struct *wq = alloc_workqueue("wqt_rescue", WQ_UNBOUND | WQ_MEM_RECLAIM, 0);
	struct workqueue_attrs *attrs = alloc_workqueue_attrs();
	struct probe p;

	KASSERT_NE(t, wq, nullptr);
	KASSERT_NE(t, attrs, nullptr);
	KEXPECT_NE(t, wq->rescuer, nullptr);
	attrs->nice = 7; /* a pool of its own */
	KEXPECT_EQ(t, apply_workqueue_attrs(wq, attrs), 0);
	free_workqueue_attrs(attrs);
	KEXPECT_EQ(t, wq_pool_nr_workers(wq->dfl_pwq->pool), 1);

	probe_init(&p, false);
	wq_inject_create_worker_failures(1000000);
	KEXPECT_TRUE(t, queue_work(wq, &p.work));
	KEXPECT_TRUE(t, WAIT_FOR(p.runs == 1));
	wq_inject_create_worker_failures(0);
	KEXPECT_TRUE(t, p.rescuer);
	KEXPECT_STREQ(t, p.comm, "wqt_rescue");

	/* Once creation works again the pool recovers and serves normally. */
	probe_init(&p, false);
	KEXPECT_TRUE(t, queue_work(wq, &p.work));
	KEXPECT_TRUE(t, WAIT_FOR(p.runs == 1));
	flush_workqueue(wq);
	destroy_workqueue(wq);
}

static void shared_unbound_pools(struct ktest *t)
{
	struct workqueue_struct *a = alloc_workqueue("wqt_ua", WQ_UNBOUND, 0);
	struct workqueue_struct *b = alloc_workqueue("wqt_ub", WQ_UNBOUND, 0);
	struct workqueue_attrs *attrs = alloc_workqueue_attrs();

	KASSERT_NE(t, a, nullptr);
	KASSERT_NE(t, b, nullptr);
	KASSERT_NE(t, attrs, nullptr);
	/* Equal attributes share one pool; a new nice level gives a new one, the other keeps its. */
	KEXPECT_EQ(t, a->dfl_pwq->pool, b->dfl_pwq->pool);
	struct worker_pool *shared = b->dfl_pwq->pool;
	attrs->nice = 5;
	KEXPECT_EQ(t, apply_workqueue_attrs(a, attrs), 0);
	KEXPECT_NE(t, a->dfl_pwq->pool, shared);
	KEXPECT_EQ(t, b->dfl_pwq->pool, shared);
	KEXPECT_EQ(t, a->unbound_attrs->nice, 5);

	/* The moved workqueue runs items on its new pool. */
	struct probe p;
	probe_init(&p, false);
	KEXPECT_TRUE(t, queue_work(a, &p.work));
	flush_work(&p.work);
	KEXPECT_EQ(t, p.runs, 1);

	free_workqueue_attrs(attrs);
	destroy_workqueue(a);
	destroy_workqueue(b);
}

static void freezing_holds_freezable_items(struct ktest *t)
{
	struct workqueue_struct *wq = alloc_workqueue("wqt_freeze", WQ_FREEZABLE, 0);
	struct probe p;

	KASSERT_NE(t, wq, nullptr);
	probe_init(&p, false);
	freeze_workqueues_begin();
	KEXPECT_TRUE(t, queue_work_on(0, wq, &p.work));
	schedule_timeout_uninterruptible(5);
	KEXPECT_EQ(t, p.runs, 0);
	KEXPECT_FALSE(t, freeze_workqueues_busy());
	/* A freezable workqueue created meanwhile starts frozen. */
	struct workqueue_struct *late = alloc_workqueue("wqt_freeze2", WQ_FREEZABLE, 0);
	KASSERT_NE(t, late, nullptr);
	KEXPECT_EQ(t, late->cpu_pwqs[0]->max_active, 0);
	thaw_workqueues();
	KEXPECT_EQ(t, late->cpu_pwqs[0]->max_active, WQ_DFL_ACTIVE);
	flush_work(&p.work);
	KEXPECT_EQ(t, p.runs, 1);
	destroy_workqueue(late);
	destroy_workqueue(wq);
}

static long on_cpu_fn(void *arg)
{
	return smp_processor_id() + (long)arg;
}

static int each_cpu_hits;
static void each_cpu_fn(struct work_struct *work)
{
	__atomic_fetch_add(&each_cpu_hits, 1, __ATOMIC_RELAXED);
}

static void run_and_wait_helpers(struct ktest *t)
{
	KEXPECT_EQ(t, work_on_cpu(0, on_cpu_fn, (void *)100), 100);
	KEXPECT_EQ(t, work_on_cpu_safe(0, on_cpu_fn, (void *)5), 5);
	if (nr_cpu_ids < NR_CPUS)
		KEXPECT_EQ(t, work_on_cpu_safe((int)nr_cpu_ids, on_cpu_fn, nullptr), -ENODEV);
	each_cpu_hits = 0;
	KEXPECT_EQ(t, schedule_on_each_cpu(each_cpu_fn), 0);
	KEXPECT_EQ(t, each_cpu_hits, (int)num_online_cpus());
}

KTEST_SUITE(workqueue, KTEST_CASE(kworker_names), KTEST_CASE(worker_description), KTEST_CASE(work_runs_on_each_cpu),
	    KTEST_CASE(queue_pending_and_busy), KTEST_CASE(requeue_while_running),
	    KTEST_CASE(refused_queueing_releases_item), KTEST_CASE(flush_work_waits_for_running_item),
	    KTEST_CASE(cancel_work_sync_cases), KTEST_CASE(delayed_work_cases),
	    KTEST_CASE(drain_waits_for_chained_items), KTEST_CASE(ordered_workqueue_keeps_order),
	    KTEST_CASE(max_active_limits), KTEST_CASE(blocking_item_lets_next_run),
	    KTEST_CASE(rescuer_runs_items_when_workers_cannot_be_created), KTEST_CASE(shared_unbound_pools),
	    KTEST_CASE(freezing_holds_freezable_items), KTEST_CASE(run_and_wait_helpers));

/* --- CPU hot-plug (needs a second CPU) ------------------------------------------------------------ */

#include <quarn/cpu.h>

/* Items of a CPU that goes down still run, elsewhere; the same workers serve it when it returns. */
static void cpu_offline_online_loses_no_work(struct ktest *t)
{
	static struct probe held, waiting[4];
	int cpu = (int)num_online_cpus() - 1;

	if (cpu < 1) {
		KEXPECT_GE(t, cpu, 1); /* this suite is meant for machines with several CPUs */
		return;
	}
	/* One active item at a time: the others wait inactive behind the held one. */
	struct workqueue_struct *wq = alloc_workqueue("wqt_hotplug", 0, 1);
	KASSERT_NE(t, wq, nullptr);
	probe_init(&held, true);
	KEXPECT_TRUE(t, queue_work_on(cpu, wq, &held.work));
	wait_for_completion(&held.started);
	for (auto &w : waiting) {
		probe_init(&w, false);
		KEXPECT_TRUE(t, queue_work_on(cpu, wq, &w.work));
	}
	KEXPECT_EQ(t, remove_cpu((unsigned int)cpu), 0);
	KEXPECT_FALSE(t, cpu_online(cpu));
	KEXPECT_TRUE(t, wq_cpu_pool(cpu, 0)->flags & POOL_DISASSOCIATED);
	complete(&held.release);
	for (auto &w : waiting) {
		flush_work(&w.work);
		KEXPECT_EQ(t, w.runs, 1);
		KEXPECT_NE(t, w.cpu, cpu);
	}
	flush_work(&held.work);
	KEXPECT_EQ(t, held.runs, 1);

	KEXPECT_EQ(t, add_cpu((unsigned int)cpu), 0);
	KEXPECT_TRUE(t, cpu_online(cpu));
	KEXPECT_FALSE(t, wq_cpu_pool(cpu, 0)->flags & POOL_DISASSOCIATED);
	struct probe again;
	probe_init(&again, false);
	KEXPECT_TRUE(t, queue_work_on(cpu, system_wq, &again.work));
	flush_work(&again.work);
	KEXPECT_EQ(t, again.runs, 1);
	KEXPECT_EQ(t, again.cpu, cpu);
	destroy_workqueue(wq);
}

KTEST_SUITE(workqueue_hotplug, KTEST_CASE(cpu_offline_online_loses_no_work));
