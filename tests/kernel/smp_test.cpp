/*
 * Several CPUs at work: cross-CPU calls reach exactly the CPUs asked for, a thread bound to a
 * CPU runs there, kernel TLB flushes reach every CPU, the hot-plug entry points answer the
 * simple cases, and every CPU that came up is linked into the topology maps.
 */
#include <quarn/ktest.h>
#include <quarn/smp.h>
#include <quarn/cpu.h>
#include <quarn/cpumask.h>
#include <quarn/percpu.h>
#include <quarn/kthread.h>
#include <quarn/completion.h>
#include <quarn/sched.h>
#include <quarn/atomic.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <asm/irqflags.h>
#include <asm/hardirq.h>
#include <asm/smp.h>
#include <asm/topology.h>
#include <asm/tlbflush.h>

static constexpr unsigned int MAX_TESTED = 64;

static atomic_t hits[MAX_TESTED];
static int ran_on[MAX_TESTED];
static bool irqs_were_off[MAX_TESTED];

static void reset_hits(void)
{
	for (auto &h : hits)
		atomic_set(&h, 0);
	for (unsigned int i = 0; i < MAX_TESTED; i++) {
		ran_on[i] = -1;
		irqs_were_off[i] = false;
	}
}

static void count_hit(void *info)
{
	unsigned int cpu = smp_processor_id();
	if (cpu < MAX_TESTED) {
		atomic_inc(&hits[cpu]);
		irqs_were_off[cpu] = irqs_disabled();
	}
}

static void record_cpu(void *info)
{
	int *slot = (int *)info;
	*slot = (int)smp_processor_id();
}

/* Every other online CPU runs the function once, the caller never; on_each_cpu adds the caller. */
static void smp_call_many_reaches_others(struct ktest *t)
{
	KASSERT_GE(t, num_online_cpus(), 2U);
	reset_hits();

	preempt_disable();
	unsigned int self = smp_processor_id();
	smp_call_function_many(cpu_online_mask, count_hit, nullptr, true);
	preempt_enable();

	int cpu;
	for_each_online_cpu(cpu) {
		if ((unsigned int)cpu >= MAX_TESTED)
			continue;
		KEXPECT_EQ(t, atomic_read(&hits[cpu]), (unsigned int)cpu == self ? 0 : 1);
		if ((unsigned int)cpu != self)
			KEXPECT_TRUE(t, irqs_were_off[cpu]);
	}

	reset_hits();
	on_each_cpu(count_hit, nullptr, 1);
	for_each_online_cpu(cpu)
		if ((unsigned int)cpu < MAX_TESTED)
			KEXPECT_EQ(t, atomic_read(&hits[cpu]), 1);

	/* A mask of the caller and offline CPUs only: nothing runs. */
	reset_hits();
	struct cpumask only_self;
	preempt_disable();
	self = smp_processor_id();
	cpumask_clear(&only_self);
	cpumask_set_cpu(self, &only_self);
	if (nr_cpu_ids < NR_CPUS)
		cpumask_set_cpu(nr_cpu_ids, &only_self);
	smp_call_function_many(&only_self, count_hit, nullptr, true);
	preempt_enable();
	for_each_online_cpu(cpu)
		if ((unsigned int)cpu < MAX_TESTED)
			KEXPECT_EQ(t, atomic_read(&hits[cpu]), 0);

	/* A mask with one other CPU and a subset mask. */
	struct cpumask some;
	reset_hits();
	preempt_disable();
	self = smp_processor_id();
	cpumask_clear(&some);
	unsigned int other = cpumask_any_but(cpu_online_mask, self);
	cpumask_set_cpu(other, &some);
	on_each_cpu_mask(&some, count_hit, nullptr, true);
	preempt_enable();
	for_each_online_cpu(cpu)
		if ((unsigned int)cpu < MAX_TESTED)
			KEXPECT_EQ(t, atomic_read(&hits[cpu]), (unsigned int)cpu == other ? 1 : 0);
}

/* Single calls: each target runs it itself; the caller's own CPU runs it at once; bad CPUs fail. */
static void smp_call_single_targets(struct ktest *t)
{
	int cpu;

	reset_hits();
	for_each_online_cpu(cpu) {
		if ((unsigned int)cpu >= MAX_TESTED)
			continue;
		KEXPECT_EQ(t, smp_call_function_single(cpu, record_cpu, &ran_on[cpu], 1), 0);
		KEXPECT_EQ(t, ran_on[cpu], cpu);
	}

	preempt_disable();
	unsigned int self = smp_processor_id();
	KEXPECT_EQ(t, smp_call_function_single((int)self, count_hit, nullptr, 1), 0);
	preempt_enable();
	if (self < MAX_TESTED) {
		KEXPECT_EQ(t, atomic_read(&hits[self]), 1);
		KEXPECT_TRUE(t, irqs_were_off[self]);
	}

	KEXPECT_EQ(t, smp_call_function_single((int)nr_cpu_ids, count_hit, nullptr, 1), -ENXIO);
	KEXPECT_EQ(t, smp_call_function_single((int)nr_cpu_ids, count_hit, nullptr, 0), -ENXIO);

	/* An asynchronous record is free again after each use, even a refused one. */
	static call_single_data_t csd;
	static int async_cpu = -1;
	csd.func = record_cpu;
	csd.info = &async_cpu;
	unsigned int target = cpumask_last(cpu_online_mask);
	KEXPECT_EQ(t, smp_call_function_single_async((int)target, &csd), 0);
	while (READ_ONCE(csd.flags) & CSD_FLAG_LOCK)
		cpu_relax();
	KEXPECT_EQ(t, async_cpu, (int)target);
	KEXPECT_EQ(t, smp_call_function_single_async((int)nr_cpu_ids, &csd), -ENXIO);
	KEXPECT_EQ(t, csd.flags, 0U);

	/* smp_call_function_any prefers the caller's CPU when it is in the mask. */
	int any_ran = -1;
	preempt_disable();
	self = smp_processor_id();
	KEXPECT_EQ(t, smp_call_function_any(cpu_online_mask, record_cpu, &any_ran, 1), 0);
	preempt_enable();
	KEXPECT_EQ(t, any_ran, (int)self);
}

/* Waiting for another CPU with interrupts off could deadlock against that CPU: refused. */
static void smp_sync_call_irqs_off_refused(struct ktest *t)
{
	ktest_expect_warnings(t, "kernel/smp.cpp", 2);
	KASSERT_GE(t, num_online_cpus(), 2U);
	reset_hits();

	unsigned long flags;
	local_irq_save(flags);
	unsigned int self = smp_processor_id();
	unsigned int other = cpumask_any_but(cpu_online_mask, self);
	int ret = smp_call_function_single((int)other, count_hit, nullptr, 1);
	smp_call_function_many(cpu_online_mask, count_hit, nullptr, true);
	/* Its own CPU is still fine: nothing to wait for. */
	int self_ret = smp_call_function_single((int)self, count_hit, nullptr, 1);
	local_irq_restore(flags);

	KEXPECT_EQ(t, ret, -EDEADLK);
	KEXPECT_EQ(t, self_ret, 0);
	int cpu;
	for_each_online_cpu(cpu)
		if ((unsigned int)cpu < MAX_TESTED)
			KEXPECT_EQ(t, atomic_read(&hits[cpu]), (unsigned int)cpu == self ? 1 : 0);
}

struct bound_run {
	struct completion done;
	int cpu;
};

static int bound_thread(void *data)
{
	struct bound_run *r = (struct bound_run *)data;
	r->cpu = (int)smp_processor_id();
	complete(&r->done);
	return 0;
}

/* A thread bound to a CPU runs on that CPU, for every online CPU. */
static void smp_bound_thread_runs_there(struct ktest *t)
{
	static struct bound_run runs[MAX_TESTED];
	int cpu;

	for_each_online_cpu(cpu) {
		if ((unsigned int)cpu >= MAX_TESTED)
			continue;
		struct bound_run *r = &runs[cpu];
		init_completion(&r->done);
		r->cpu = -1;
		struct task_struct *tsk = kthread_create_on_cpu(bound_thread, r, (unsigned int)cpu, "smptest/%u");
		KASSERT_FALSE(t, IS_ERR(tsk));
		wake_up_process(tsk);
		wait_for_completion(&r->done);
		KEXPECT_EQ(t, r->cpu, cpu);
	}
}

/* A kernel-range flush interrupts every other online CPU, however short or long the range. */
static void smp_tlb_flush_reaches_all(struct ktest *t)
{
	static unsigned int before[MAX_TESTED];
	static const unsigned long lengths[] = { 1UL << 12, 40UL << 12 };
	int cpu;

	KASSERT_GE(t, num_online_cpus(), 2U);
	for (unsigned long len : lengths) {
		for_each_online_cpu(cpu)
			if ((unsigned int)cpu < MAX_TESTED)
				before[cpu] = READ_ONCE(per_cpu(irq_stat, cpu).irq_tlb_count);

		preempt_disable();
		unsigned int self = smp_processor_id();
		unsigned long start = (unsigned long)&before[0] & ~0xfffUL;
		flush_tlb_kernel_range(start, start + len);
		preempt_enable();

		for_each_online_cpu(cpu) {
			if ((unsigned int)cpu >= MAX_TESTED)
				continue;
			unsigned int now = READ_ONCE(per_cpu(irq_stat, cpu).irq_tlb_count);
			/* Other flushes may run meanwhile: at least this one arrived. */
			if ((unsigned int)cpu != self)
				KEXPECT_GE(t, now, before[cpu] + 1);
		}
	}
}

struct late_setter {
	struct cpumask *mask;
	unsigned int bit;
};

static int set_bit_later(void *data)
{
	struct late_setter *ls = (struct late_setter *)data;
	schedule_timeout_uninterruptible(HZ / 10);
	cpumask_set_cpu(ls->bit, ls->mask);
	return 0;
}

/* A CPU that is late to call in keeps the wait going, with a warning at each interval. */
static void smp_boot_wait_warns(struct ktest *t)
{
	static struct cpumask mask;
	static struct late_setter ls;

	cpumask_clear(&mask);
	cpumask_set_cpu(0, &mask);
	KEXPECT_EQ(t, smpboot_wait_for_cpu(0, &mask, "call in", 1, true), 0U);

	ls.mask = &mask;
	ls.bit = 1;
	struct task_struct *tsk = kthread_run(set_bit_later, &ls, "smptest-late");
	KASSERT_FALSE(t, IS_ERR(tsk));
	unsigned int warnings = smpboot_wait_for_cpu(1, &mask, "call in", 2, true);
	KEXPECT_GE(t, warnings, 1U);
	KEXPECT_TRUE(t, cpumask_test_cpu(1, &mask));
}

/* The hot-plug entry points on the cases that move nothing. */
static void smp_hotplug_entry_points(struct ktest *t)
{
	unsigned int online = num_online_cpus();
	int cpu;

	/* Already online: success, nothing runs. */
	for_each_online_cpu(cpu)
		KEXPECT_EQ(t, cpu_up((unsigned int)cpu), 0);
	KEXPECT_EQ(t, num_online_cpus(), online);

	/* Not possible. */
	KEXPECT_EQ(t, cpu_up(nr_cpu_ids), -EINVAL);

	/* Disabled: both directions refuse; the count nests. */
	cpu_hotplug_disable();
	cpu_hotplug_disable();
	KEXPECT_EQ(t, do_cpu_up(0, CPUHP_ONLINE), -EBUSY);
	KEXPECT_EQ(t, do_cpu_down(cpumask_last(cpu_online_mask), CPUHP_OFFLINE), -EBUSY);
	cpu_hotplug_enable();
	KEXPECT_EQ(t, do_cpu_down(cpumask_last(cpu_online_mask), CPUHP_OFFLINE), -EBUSY);
	cpu_hotplug_enable();
	KEXPECT_EQ(t, num_online_cpus(), online);
}

static int unplug_starts, unplug_stops;
static int unplug_up(unsigned int cpu) { unplug_starts++; return 0; }
static int unplug_down(unsigned int cpu) { unplug_stops++; return 0; }

/*
 * A CPU taken down through the engine leaves the online mask and the thread's section; brought
 * back, it gets its per-CPU hot-plug thread again and runs bound work once more.
 */
static void smp_cpu_down_and_up(struct ktest *t)
{
	KASSERT_GE(t, num_online_cpus(), 2U);
	unsigned int cpu = cpumask_last(cpu_online_mask);
	unsigned int online = num_online_cpus();

	int state = cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "smptest:online", unplug_up, unplug_down);
	KASSERT_GE(t, state, (int)CPUHP_AP_ONLINE_DYN);
	KEXPECT_EQ(t, unplug_starts, (int)online);

	KASSERT_EQ(t, remove_cpu(cpu), 0);
	KEXPECT_FALSE(t, cpu_online(cpu));
	KEXPECT_EQ(t, num_online_cpus(), online - 1);
	KEXPECT_EQ(t, (int)cpuhp_cpu_state_of(cpu)->state, (int)CPUHP_OFFLINE);
	KEXPECT_EQ(t, unplug_stops, 1);
	KEXPECT_FALSE(t, cpumask_test_cpu(cpu, cpu_callin_mask));

	/* Calls to it are refused while it is away. */
	int where = -1;
	KEXPECT_EQ(t, smp_call_function_single((int)cpu, record_cpu, &where, 1), -ENXIO);

	KASSERT_EQ(t, add_cpu(cpu), 0);
	KEXPECT_TRUE(t, cpu_online(cpu));
	KEXPECT_EQ(t, num_online_cpus(), online);
	KEXPECT_EQ(t, (int)cpuhp_cpu_state_of(cpu)->state, (int)CPUHP_ONLINE);
	KEXPECT_EQ(t, unplug_starts, (int)online + 1);
	KEXPECT_EQ(t, smp_call_function_single((int)cpu, record_cpu, &where, 1), 0);
	KEXPECT_EQ(t, where, (int)cpu);

	/* Its per-CPU hot-plug thread is back at work: the registration above reached it. */
	struct task_struct *thr = cpuhp_cpu_state_of(cpu)->thread;
	KEXPECT_TRUE(t, thr != nullptr);
	if (thr)
		KEXPECT_EQ(t, (unsigned int)task_cpu(thr), cpu);

	cpuhp_remove_state((enum cpuhp_state)state);
	KEXPECT_EQ(t, unplug_stops, (int)online + 1);
}

/* Every CPU that came up called in, booted once, reached the top of the ladder and is linked. */
static void smp_cpus_linked(struct ktest *t)
{
	int cpu;

	KEXPECT_TRUE(t, cpumask_equal(cpu_online_mask, cpu_callin_mask));
	for_each_online_cpu(cpu) {
		KEXPECT_TRUE(t, cpumask_test_cpu((unsigned int)cpu, &cpus_booted_once_mask));
		KEXPECT_EQ(t, (int)cpuhp_cpu_state_of((unsigned int)cpu)->state, (int)CPUHP_ONLINE);
		KEXPECT_TRUE(t, cpuhp_cpu_state_of((unsigned int)cpu)->thread != nullptr);
		KEXPECT_TRUE(t, cpumask_test_cpu((unsigned int)cpu, topology_sibling_cpumask((unsigned int)cpu)));
		KEXPECT_TRUE(t, cpumask_test_cpu((unsigned int)cpu, topology_core_cpumask((unsigned int)cpu)));
		KEXPECT_EQ(t, (int)cpu_data(cpu).cpu_index, cpu);
		/* One package: every online CPU shares it. */
		KEXPECT_TRUE(t, cpumask_subset(cpu_online_mask, topology_core_cpumask((unsigned int)cpu)));
	}
	KEXPECT_EQ(t, topology_phys_to_logical_pkg(cpu_data(0).phys_proc_id), (int)cpu_data(0).logical_proc_id);
	KEXPECT_EQ(t, topology_phys_to_logical_pkg(0xfffe), -1);
}

KTEST_SUITE(smp, KTEST_CASE(smp_call_many_reaches_others), KTEST_CASE(smp_call_single_targets),
	    KTEST_CASE(smp_sync_call_irqs_off_refused), KTEST_CASE(smp_bound_thread_runs_there),
	    KTEST_CASE(smp_tlb_flush_reaches_all), KTEST_CASE(smp_boot_wait_warns),
	    KTEST_CASE(smp_hotplug_entry_points), KTEST_CASE(smp_cpu_down_and_up),
	    KTEST_CASE(smp_cpus_linked));
