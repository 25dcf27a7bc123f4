/*
 * Users of the work queues: running a sleeping function on a chosen CPU, and expedited RCU
 * grace periods driven by a work item.
 */
#include <quarn/ktest.h>
#include <quarn/kernel.h>
#include <quarn/smp.h>
#include <quarn/cpumask.h>
#include <quarn/sched.h>
#include <quarn/delay.h>
#include <quarn/timer.h>
#include <quarn/hardirq.h>
#include <quarn/errno.h>
#include <quarn/timekeeping.h>
#include <quarn/string.h>
#include <quarn/workqueue.h>
#include <quarn/completion.h>
#include <quarn/rcupdate.h>
#include <asm/irqflags.h>
#include <asm/x86_init.h>

/* ---- smp_call_on_cpu ---- */

struct on_cpu_probe {
	int ran_on;
	bool task_context;
};

static int on_cpu_fn(void *arg)
{
	auto *p = (struct on_cpu_probe *)arg;

	/* It may sleep: the whole point over a cross-CPU call. */
	msleep(1);
	p->ran_on = (int)smp_processor_id();
	p->task_context = !in_interrupt() && !irqs_disabled();
	return 1000 + p->ran_on;
}

/* Each online CPU runs the function itself, in task context, and its result comes back. */
static void call_on_cpu_runs_there(struct ktest *t)
{
	unsigned int cpu;

	for_each_online_cpu(cpu) {
		struct on_cpu_probe p = { -1, false };
		int ret = smp_call_on_cpu(cpu, on_cpu_fn, &p, false);
		KEXPECT_EQ(t, ret, 1000 + (int)cpu);
		KEXPECT_EQ(t, p.ran_on, (int)cpu);
		KEXPECT_TRUE(t, p.task_context);
	}
}

static int never_called(void *arg)
{
	*(bool *)arg = true;
	return 0;
}

/* A CPU out of range or not online is refused without running anything. */
static void call_on_cpu_rejects_bad_cpu(struct ktest *t)
{
	bool called = false;
	unsigned int cpu;

	KEXPECT_EQ(t, smp_call_on_cpu(nr_cpu_ids, never_called, &called, false), -ENXIO);
	KEXPECT_EQ(t, smp_call_on_cpu(~0U, never_called, &called, false), -ENXIO);
	for_each_possible_cpu(cpu) {
		if (!cpu_online(cpu))
			KEXPECT_EQ(t, smp_call_on_cpu(cpu, never_called, &called, false), -ENXIO);
	}
	KEXPECT_FALSE(t, called);
}

static int pin_log[4];
static int pin_calls;

static void record_pin(int cpu)
{
	if (pin_calls < (int)ARRAY_SIZE(pin_log))
		pin_log[pin_calls] = cpu;
	pin_calls++;
}

static int pin_seen_fn(void *arg)
{
	*(int *)arg = pin_calls;
	return 0;
}

/* With phys the virtual CPU is pinned around the call and unpinned after; without, untouched. */
static void call_on_cpu_pins_vcpu(struct ktest *t)
{
	unsigned int cpu = cpumask_last(cpu_online_mask);
	void (*saved)(int) = x86_platform.hyper.pin_vcpu;
	int calls_inside = -1;

	/* Only smp_call_on_cpu uses the hook; it is restored before anything else could. */
	pin_calls = 0;
	x86_platform.hyper.pin_vcpu = record_pin;
	KEXPECT_EQ(t, smp_call_on_cpu(cpu, pin_seen_fn, &calls_inside, false), 0);
	KEXPECT_EQ(t, pin_calls, 0);
	KEXPECT_EQ(t, smp_call_on_cpu(cpu, pin_seen_fn, &calls_inside, true), 0);
	x86_platform.hyper.pin_vcpu = saved;

	KEXPECT_EQ(t, calls_inside, 1);
	KASSERT_EQ(t, pin_calls, 2);
	KEXPECT_EQ(t, pin_log[0], (int)cpu);
	KEXPECT_EQ(t, pin_log[1], -1);
}

/* ---- expedited grace periods from workers ---- */

struct exp_from_work {
	struct work_struct work;
	struct completion done;
};

static void exp_from_work_fn(struct work_struct *work)
{
	auto *e = container_of(work, struct exp_from_work, work);

	synchronize_rcu_expedited();
	complete(&e->done);
}

/*
 * The grace period runs on its own work queue, so a caller that is itself a worker of the
 * system work queue (on every CPU, and several at once) still gets it.
 */
static void expedited_from_work_items(struct ktest *t)
{
	static struct exp_from_work items[8];
	unsigned int cpu = 0;

	for (auto &e : items) {
		INIT_WORK(&e.work, exp_from_work_fn);
		init_completion(&e.done);
	}
	for (auto &e : items) {
		cpu = cpumask_next(cpu, cpu_online_mask);
		if (cpu >= nr_cpu_ids)
			cpu = cpumask_first(cpu_online_mask);
		KEXPECT_TRUE(t, queue_work_on((int)cpu, system_wq, &e.work));
	}
	for (auto &e : items)
		KEXPECT_NE(t, wait_for_completion_timeout(&e.done, 10 * HZ), 0UL);
	for (auto &e : items)
		flush_work(&e.work);
	/* And from an ordinary thread right after. */
	synchronize_rcu_expedited();
}

KTEST_SUITE(wqusers_rcu, KTEST_CASE(expedited_from_work_items));
KTEST_SUITE(wqusers_smp, KTEST_CASE(call_on_cpu_runs_there), KTEST_CASE(call_on_cpu_rejects_bad_cpu),
	    KTEST_CASE(call_on_cpu_pins_vcpu));
