/*
 * Preemption-counter nesting and the context predicates, soft interrupts run at interrupt exit
 * and at bottom-half enable, the restart limit, tasklets, interrupt work and task work.
 */
#include <quarn/kernel.h>
#include <quarn/ktest.h>
#include <quarn/errno.h>
#include <quarn/delay.h>
#include <quarn/jiffies.h>
#include <quarn/sched.h>
#include <quarn/softirq.h>
#include <quarn/hardirq.h>
#include <quarn/irq_work.h>
#include <quarn/task_work.h>
#include <quarn/kthread.h>
#include <quarn/completion.h>
#include <quarn/err.h>
#include <asm/irqflags.h>
#include "../../kernel/softirq_internal.h"

/* A vector nothing in this kernel uses: the tests install their own handler on it. */
#define TEST_VEC IRQ_POLL_SOFTIRQ

/* --- preemption counter -------------------------------------------------------------------- */

struct ctx_snapshot {
	int count;
	bool in_interrupt, in_irq, in_softirq, in_serving, in_nmi, in_task, in_atomic;
};

static ctx_snapshot snap(void)
{
	return { preempt_count(), in_interrupt(), in_irq(), in_softirq(), in_serving_softirq(),
		 in_nmi(),        in_task(),      in_atomic() };
}

static void expect_ctx(struct ktest *t, const ctx_snapshot &s, int count, bool intr, bool irq, bool softirq,
		       bool serving, bool nmi, bool task)
{
	KEXPECT_EQ(t, s.count, count);
	KEXPECT_EQ(t, s.in_interrupt, intr);
	KEXPECT_EQ(t, s.in_irq, irq);
	KEXPECT_EQ(t, s.in_softirq, softirq);
	KEXPECT_EQ(t, s.in_serving, serving);
	KEXPECT_EQ(t, s.in_nmi, nmi);
	KEXPECT_EQ(t, s.in_task, task);
	KEXPECT_EQ(t, s.in_atomic, count != 0);
}

static void preempt_count_nesting(struct ktest *t)
{
	KASSERT_EQ(t, preempt_count(), 0);
	expect_ctx(t, snap(), 0, false, false, false, false, false, true);

	preempt_disable();
	preempt_disable();
	ctx_snapshot pd = snap();
	preempt_enable();
	preempt_enable();
	expect_ctx(t, pd, 2, false, false, false, false, false, true);

	local_bh_disable();
	ctx_snapshot bh = snap();
	local_bh_enable();
	expect_ctx(t, bh, SOFTIRQ_DISABLE_OFFSET, true, false, true, false, false, true);

	/* Interrupt inside a bottom-half-disabled section, with an interrupt nested in it. */
	unsigned long flags;
	local_bh_disable();
	local_irq_save(flags);
	irq_enter();
	ctx_snapshot hi1 = snap();
	irq_enter();
	ctx_snapshot hi2 = snap();
	irq_exit();
	ctx_snapshot back1 = snap();
	irq_exit();
	local_irq_restore(flags);
	ctx_snapshot back0 = snap();
	local_bh_enable();
	expect_ctx(t, hi1, SOFTIRQ_DISABLE_OFFSET + HARDIRQ_OFFSET, true, true, true, false, false, false);
	expect_ctx(t, hi2, SOFTIRQ_DISABLE_OFFSET + 2 * HARDIRQ_OFFSET, true, true, true, false, false, false);
	expect_ctx(t, back1, SOFTIRQ_DISABLE_OFFSET + HARDIRQ_OFFSET, true, true, true, false, false, false);
	expect_ctx(t, back0, SOFTIRQ_DISABLE_OFFSET, true, false, true, false, false, true);

	local_irq_save(flags);
	nmi_enter();
	ctx_snapshot nmi = snap();
	nmi_exit();
	local_irq_restore(flags);
	expect_ctx(t, nmi, NMI_OFFSET + HARDIRQ_OFFSET, true, true, false, false, true, false);

	KEXPECT_EQ(t, preempt_count(), 0);
	/* The need-resched bit is kept apart from the count. */
	local_irq_save(flags);
	bool was_set = test_preempt_need_resched();
	set_preempt_need_resched();
	KEXPECT_TRUE(t, test_preempt_need_resched());
	KEXPECT_EQ(t, preempt_count(), 0);
	if (!was_set)
		clear_preempt_need_resched();
	local_irq_restore(flags);
}

/* --- soft interrupts ------------------------------------------------------------------------ */

struct vec_probe {
	int runs;
	int limit;          /* re-raise the vector from the handler while runs < limit */
	bool leak_preempt;  /* return with one preemption level too many */
	ctx_snapshot seen;
	bool irqs_were_disabled;
};
static vec_probe probe;

static void test_vec_action(struct softirq_action *)
{
	probe.runs++;
	probe.seen = snap();
	probe.irqs_were_disabled = irqs_disabled();
	if (probe.runs < probe.limit)
		raise_softirq(TEST_VEC);
	if (probe.leak_preempt)
		preempt_disable();
}

/* Installs the probe handler on the test vector for the life of the fixture. */
struct vec_fixture {
	void (*saved)(struct softirq_action *);
	vec_fixture()
	{
		saved = softirq_handler(TEST_VEC);
		probe = {};
		open_softirq(TEST_VEC, test_vec_action);
	}
	~vec_fixture()
	{
		unsigned long flags;
		local_irq_save(flags);
		set_softirq_pending(local_softirq_pending() & ~(1U << TEST_VEC));
		local_irq_restore(flags);
		open_softirq(TEST_VEC, saved);
	}
};

static bool test_vec_pending(void)
{
	return local_softirq_pending() & (1U << TEST_VEC);
}

/*
 * Disables interrupts once this CPU's ksoftirqd is asleep. While it is runnable, interrupt
 * exit and bottom-half enabling leave soft interrupts to it, and any tick whose pass runs
 * out of time (on a loaded host, any tick) wakes it; with interrupts off nothing can.
 */
static void irq_save_ksoftirqd_asleep(unsigned long *flags)
{
	for (;;) {
		local_irq_save(*flags);
		struct task_struct *k = this_cpu_ksoftirqd();
		if (!k || READ_ONCE(k->state) != TASK_RUNNING)
			return;
		local_irq_restore(*flags);
		schedule_timeout_uninterruptible(1);
	}
}

/*
 * Disables bottom halves once ksoftirqd is asleep. Until they are enabled again nothing
 * wakes it: interrupt exit runs no soft interrupt and raising one from an interrupt does
 * not wake the thread.
 */
static void bh_disable_ksoftirqd_asleep(void)
{
	unsigned long flags;

	irq_save_ksoftirqd_asleep(&flags);
	local_bh_disable();
	local_irq_restore(flags);
}

static void softirq_runs_at_irq_exit(struct ktest *t)
{
	vec_fixture f;
	unsigned long flags;

	irq_save_ksoftirqd_asleep(&flags);
	irq_enter();
	raise_softirq_irqoff(TEST_VEC);
	bool pending_in_irq = test_vec_pending();
	int runs_in_irq = probe.runs;
	irq_exit();
	local_irq_restore(flags);

	KEXPECT_TRUE(t, pending_in_irq);
	KEXPECT_EQ(t, runs_in_irq, 0);
	KEXPECT_EQ(t, probe.runs, 1);
	KEXPECT_FALSE(t, test_vec_pending());
	/* Handlers run serving, out of hard-interrupt context, with interrupts enabled. */
	expect_ctx(t, probe.seen, SOFTIRQ_OFFSET, true, false, true, true, false, false);
	KEXPECT_FALSE(t, probe.irqs_were_disabled);
	KEXPECT_EQ(t, preempt_count(), 0);
}

static void softirq_runs_at_bh_enable(struct ktest *t)
{
	vec_fixture f;

	bh_disable_ksoftirqd_asleep();
	local_bh_disable();
	raise_softirq(TEST_VEC);
	int runs_disabled = probe.runs;
	local_bh_enable();
	int runs_nested = probe.runs;
	local_bh_enable();

	KEXPECT_EQ(t, runs_disabled, 0);
	KEXPECT_EQ(t, runs_nested, 0);
	KEXPECT_EQ(t, probe.runs, 1);
	KEXPECT_FALSE(t, test_vec_pending());
	/* Serving bit plus the one preemption level kept while pending work runs. */
	KEXPECT_EQ(t, probe.seen.count, SOFTIRQ_OFFSET + PREEMPT_OFFSET);
	KEXPECT_EQ(t, preempt_count(), 0);
}

static void softirq_restart_limit(struct ktest *t)
{
	vec_fixture f;

	for (;;) {
		probe.runs = 0;
		probe.limit = 1000;
		/* A pending reschedule ends the run after one pass: let it happen first. */
		if (need_resched())
			schedule();
		unsigned long j0 = jiffies;
		unsigned long flags;

		local_irq_save(flags);
		__raise_softirq_irqoff(TEST_VEC);
		__do_softirq();
		bool still_pending = test_vec_pending();
		bool resched = need_resched();
		local_irq_restore(flags);

		/*
		 * A tick boundary or a wake-up inside the run legitimately ends it early (on a
		 * loaded host, often): let the rest drain without re-raising and try again.
		 */
		if ((jiffies != j0 || resched) && probe.runs < 10) {
			probe.limit = 0;
			while (test_vec_pending())
				schedule_timeout_uninterruptible(1);
			continue;
		}
		KEXPECT_EQ(t, probe.runs, 10);
		KEXPECT_TRUE(t, still_pending);
		break;
	}

	/* The rest belongs to ksoftirqd when it exists; otherwise the next enable runs it. */
	probe.limit = 0;
	struct task_struct *k = this_cpu_ksoftirqd();
	if (k) {
		while (test_vec_pending())
			schedule_timeout_uninterruptible(1);
		KEXPECT_EQ(t, probe.runs, 11);
	} else {
		local_bh_disable();
		local_bh_enable();
		KEXPECT_EQ(t, probe.runs, 11);
	}
	KEXPECT_EQ(t, preempt_count(), 0);
}

static void softirq_repairs_leaked_count(struct ktest *t)
{
	vec_fixture f;

	probe.leak_preempt = true;
	bh_disable_ksoftirqd_asleep();
	raise_softirq(TEST_VEC);
	local_bh_enable();
	KEXPECT_EQ(t, probe.runs, 1);
	KEXPECT_EQ(t, probe.seen.count, SOFTIRQ_OFFSET + PREEMPT_OFFSET);
	KEXPECT_EQ(t, preempt_count(), 0);
}

/* --- tasklets ------------------------------------------------------------------------------- */

static char tl_log[16];
static int tl_len;

static void tl_record(unsigned long data)
{
	if (tl_len < (int)sizeof(tl_log) - 1)
		tl_log[tl_len++] = (char)data;
	tl_log[tl_len] = 0;
}

static void tl_reset(void)
{
	tl_len = 0;
	tl_log[0] = 0;
}

/* Run what is pending now, as a bottom-half-enable would. */
static void flush_softirqs(void)
{
	local_bh_disable();
	local_bh_enable();
}

static void tasklet_runs_once_in_order(struct ktest *t)
{
	DECLARE_TASKLET(a, tl_record, 'a');
	DECLARE_TASKLET(b, tl_record, 'b');
	DECLARE_TASKLET(h, tl_record, 'h');

	tl_reset();
	local_bh_disable();
	tasklet_schedule(&a);
	tasklet_schedule(&b);
	tasklet_schedule(&a); /* already queued: no second run */
	tasklet_hi_schedule(&h);
	KEXPECT_TRUE(t, test_bit(TASKLET_STATE_SCHED, &a.state));
	local_bh_enable();

	/* High priority first, then the normal queue in order. */
	KEXPECT_STREQ(t, tl_log, "hab");
	KEXPECT_EQ(t, a.state, 0UL);
	KEXPECT_EQ(t, b.state, 0UL);
	KEXPECT_EQ(t, h.state, 0UL);

	/* Idle again: it can be scheduled anew. */
	tasklet_schedule(&a);
	flush_softirqs();
	KEXPECT_STREQ(t, tl_log, "haba");
}

static void tasklet_disabled_is_deferred(struct ktest *t)
{
	DECLARE_TASKLET(a, tl_record, 'a');
	DECLARE_TASKLET_DISABLED(d, tl_record, 'd');

	tl_reset();
	local_bh_disable();
	tasklet_schedule(&d);
	tasklet_schedule(&a);
	local_bh_enable();

	KEXPECT_STREQ(t, tl_log, "a");
	KEXPECT_TRUE(t, test_bit(TASKLET_STATE_SCHED, &d.state));
	KEXPECT_FALSE(t, test_bit(TASKLET_STATE_RUN, &d.state));

	tasklet_enable(&d);
	flush_softirqs();
	KEXPECT_STREQ(t, tl_log, "ad");
	KEXPECT_EQ(t, d.state, 0UL);

	/* Disabling an idle tasklet and scheduling it keeps the request until enabled. */
	tasklet_disable(&a);
	tasklet_schedule(&a);
	flush_softirqs();
	KEXPECT_STREQ(t, tl_log, "ad");
	tasklet_enable(&a);
	flush_softirqs();
	KEXPECT_STREQ(t, tl_log, "ada");
}

static void tasklet_kill_waits(struct ktest *t)
{
	struct tasklet_struct k;

	tl_reset();
	tasklet_init(&k, tl_record, 'k');
	/* Idle: returns at once and leaves it schedulable. */
	tasklet_kill(&k);
	KEXPECT_EQ(t, k.state, 0UL);

	/* Queued (not yet run): kill lets the queued run happen, then leaves it unqueued. */
	tasklet_schedule(&k);
	tasklet_kill(&k);
	KEXPECT_STREQ(t, tl_log, "k");
	KEXPECT_EQ(t, k.state, 0UL);

	tasklet_schedule(&k);
	flush_softirqs();
	KEXPECT_STREQ(t, tl_log, "kk");
}

/* --- interrupt work ------------------------------------------------------------------------- */

static int iw_runs;
static int iw_requeue;
static void iw_func(struct irq_work *w)
{
	iw_runs++;
	if (iw_requeue > 0) {
		iw_requeue--;
		/* Pending is already clear: queueing from the callback succeeds. */
		irq_work_queue(w);
	}
}

static void irq_work_queue_twice_runs_once(struct ktest *t)
{
	DEFINE_IRQ_WORK(w, iw_func);
	unsigned long flags;

	iw_runs = 0;
	iw_requeue = 0;
	local_irq_save(flags);
	bool q1 = irq_work_queue(&w);
	bool q2 = irq_work_queue(&w);
	unsigned long f_queued = w.flags;
	irq_work_run();
	int runs = iw_runs;
	unsigned long f_done = w.flags;
	irq_work_run();
	local_irq_restore(flags);

	KEXPECT_TRUE(t, q1);
	KEXPECT_FALSE(t, q2);
	KEXPECT_EQ(t, f_queued, IRQ_WORK_CLAIMED);
	KEXPECT_EQ(t, runs, 1);
	KEXPECT_EQ(t, f_done, 0UL);
	KEXPECT_EQ(t, iw_runs, 1);
}

static void irq_work_requeue_from_callback(struct ktest *t)
{
	DEFINE_IRQ_WORK(w, iw_func);
	unsigned long flags;

	iw_runs = 0;
	iw_requeue = 1;
	local_irq_save(flags);
	KEXPECT_TRUE(t, irq_work_queue(&w));
	irq_work_run();
	int after_first = iw_runs;
	irq_work_run();
	local_irq_restore(flags);

	KEXPECT_EQ(t, after_first, 1);
	KEXPECT_EQ(t, iw_runs, 2);
	KEXPECT_FALSE(t, irq_work_is_busy(&w));
}

static void irq_work_lazy_waits_for_tick(struct ktest *t)
{
	struct irq_work w = IRQ_WORK_INIT_LAZY(iw_func);
	unsigned long flags;

	iw_runs = 0;
	iw_requeue = 0;
	local_irq_save(flags);
	bool needs_before = irq_work_needs_cpu();
	KEXPECT_TRUE(t, irq_work_queue(&w));
	bool needs_after = irq_work_needs_cpu();
	irq_work_tick();
	bool needs_done = irq_work_needs_cpu();
	local_irq_restore(flags);

	KEXPECT_FALSE(t, needs_before);
	KEXPECT_TRUE(t, needs_after);
	KEXPECT_FALSE(t, needs_done);
	KEXPECT_EQ(t, iw_runs, 1);
}

/* Queued with interrupts on, the item runs by itself: self-interrupt or tick. */
static void irq_work_runs_by_itself(struct ktest *t)
{
	DEFINE_IRQ_WORK(w, iw_func);

	iw_runs = 0;
	iw_requeue = 0;
	unsigned int ipis = this_cpu_read(irq_stat.apic_irq_work_irqs);
	KEXPECT_TRUE(t, irq_work_queue(&w));
	for (int i = 0; i < 200 && irq_work_is_busy(&w); i++)
		mdelay(1);
	irq_work_sync(&w);
	KEXPECT_EQ(t, iw_runs, 1);
	/* With a local APIC it came through the self-interrupt, not the tick. */
	if (arch_irq_work_has_interrupt())
		KEXPECT_EQ(t, this_cpu_read(irq_stat.apic_irq_work_irqs), ipis + 1);
	else
		KEXPECT_EQ(t, this_cpu_read(irq_stat.apic_irq_work_irqs), ipis);
}

/* --- task work ------------------------------------------------------------------------------ */

static char tw_log[16];
static int tw_len;
static void tw_a(struct callback_head *) { tw_log[tw_len++] = 'a'; tw_log[tw_len] = 0; }
static void tw_b(struct callback_head *) { tw_log[tw_len++] = 'b'; tw_log[tw_len] = 0; }

static void task_work_order_and_cancel(struct ktest *t)
{
	struct callback_head w1, w2, w3;

	tw_len = 0;
	tw_log[0] = 0;
	init_task_work(&w1, tw_a);
	init_task_work(&w2, tw_b);
	init_task_work(&w3, tw_a);
	KEXPECT_EQ(t, task_work_add(current, &w1, false), 0);
	KEXPECT_EQ(t, task_work_add(current, &w2, false), 0);
	KEXPECT_EQ(t, task_work_add(current, &w3, false), 0);

	/* Of two entries with the same function, the most recently added goes. */
	KEXPECT_EQ(t, task_work_cancel(current, tw_a), &w3);
	KEXPECT_EQ(t, task_work_cancel(current, tw_b), &w2);
	KEXPECT_EQ(t, task_work_add(current, &w2, false), 0);
	task_work_run();
	/* Most recently added first. */
	KEXPECT_STREQ(t, tw_log, "ba");
	KEXPECT_EQ(t, current->task_works, nullptr);
	KEXPECT_EQ(t, task_work_cancel(current, tw_a), nullptr);
}

static void task_work_refused_after_exit(struct ktest *t)
{
	struct task_struct *me = current;
	struct callback_head w;
	unsigned int saved = me->flags;

	tw_len = 0;
	tw_log[0] = 0;
	init_task_work(&w, tw_a);
	KEXPECT_EQ(t, task_work_add(me, &w, false), 0);

	/* The exit path's last run installs the sentinel: later work is refused. */
	me->flags |= PF_EXITING;
	task_work_run();
	int refused = task_work_add(me, &w, false);
	/* Running again must not mistake the sentinel for work. */
	task_work_run();
	me->flags = saved;
	me->task_works = nullptr;

	KEXPECT_STREQ(t, tw_log, "a");
	KEXPECT_EQ(t, refused, -ESRCH);
}

/*
 * Work a thread queues on itself runs when it exits. The exit path once called an empty
 * stand-in instead of the task-work runner, so such work was lost and never refused.
 */
static struct completion tw_exit_ran;
static struct callback_head tw_exit_work;
static void tw_exit_fn(struct callback_head *) { complete(&tw_exit_ran); }

static int tw_exit_thread(void *unused)
{
	init_task_work(&tw_exit_work, tw_exit_fn);
	return task_work_add(current, &tw_exit_work, false);
}

static void task_work_runs_at_exit(struct ktest *t)
{
	init_completion(&tw_exit_ran);
	struct task_struct *p = kthread_run(tw_exit_thread, nullptr, "tw-exit");
	KASSERT_FALSE(t, IS_ERR(p));
	/* Lost work leaves this wait unfinished: the run then fails on its time-out. */
	wait_for_completion(&tw_exit_ran);
	KEXPECT_EQ(t, tw_exit_work.func, (task_work_func_t)tw_exit_fn);
}

KTEST_SUITE(softirq,
	    KTEST_CASE(preempt_count_nesting),
	    KTEST_CASE(task_work_runs_at_exit),
	    KTEST_CASE(softirq_runs_at_irq_exit),
	    KTEST_CASE(softirq_runs_at_bh_enable),
	    KTEST_CASE(softirq_restart_limit),
	    KTEST_CASE(softirq_repairs_leaked_count),
	    KTEST_CASE(tasklet_runs_once_in_order),
	    KTEST_CASE(tasklet_disabled_is_deferred),
	    KTEST_CASE(tasklet_kill_waits),
	    KTEST_CASE(irq_work_queue_twice_runs_once),
	    KTEST_CASE(irq_work_requeue_from_callback),
	    KTEST_CASE(irq_work_lazy_waits_for_tick),
	    KTEST_CASE(task_work_order_and_cancel),
	    KTEST_CASE(task_work_refused_after_exit));

KTEST_SUITE(irq_work_live, KTEST_CASE(irq_work_runs_by_itself));
