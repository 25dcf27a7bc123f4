/*
 * The system's own threads on every online CPU, found by walking the task list, and soft
 * interrupts raised from an interrupt on each CPU: run at interrupt exit or by that CPU's
 * ksoftirqd.
 */
#include <quarn/kernel.h>
#include <quarn/ktest.h>
#include <quarn/kthread.h>
#include <quarn/sched.h>
#include <quarn/sched/task.h>
#include <quarn/rwlock.h>
#include <quarn/cpumask.h>
#include <quarn/softirq.h>
#include <quarn/hardirq.h>
#include <quarn/string.h>
#include <asm/irqflags.h>
#include "../../kernel/softirq_internal.h"
#include "sched_test_util.h"

#define MAX_TEST_CPUS 64

/* --- the task list --------------------------------------------------------------------------- */

struct thread_census {
	bool kthreadd, rcu_sched, kworker_unbound;
	bool ksoftirqd[MAX_TEST_CPUS], migration[MAX_TEST_CPUS], cpuhp[MAX_TEST_CPUS];
	bool kworker[MAX_TEST_CPUS];
	int misplaced; /* a per-CPU thread whose CPU is not the one in its name */
};

/* "prefix/N" (N decimal, nothing after) or "prefix/N:..." when colon_ok: returns N or -1. */
static int name_cpu(const char *comm, const char *prefix, bool colon_ok)
{
	size_t n = strlen(prefix);
	if (strncmp(comm, prefix, n) != 0 || comm[n] < '0' || comm[n] > '9')
		return -1;
	int cpu = 0;
	const char *p = comm + n;
	for (; *p >= '0' && *p <= '9'; p++)
		cpu = cpu * 10 + (*p - '0');
	if (*p != '\0' && !(colon_ok && *p == ':'))
		return -1;
	return cpu < MAX_TEST_CPUS ? cpu : -1;
}

static void take_census(struct thread_census *c)
{
	struct task_struct *p;

	*c = {};
	read_lock(&tasklist_lock);
	for_each_process(p) {
		const char *comm = p->comm;
		int cpu;
		if (!(p->flags & PF_KTHREAD) || p->exit_state)
			continue;
		if (!strcmp(comm, "kthreadd"))
			c->kthreadd = true;
		else if (!strcmp(comm, "rcu_sched"))
			c->rcu_sched = true;
		else if (!strncmp(comm, "kworker/u", 9))
			c->kworker_unbound = true;
		else if ((cpu = name_cpu(comm, "kworker/", true)) >= 0)
			c->kworker[cpu] = true;
		else if ((cpu = name_cpu(comm, "ksoftirqd/", false)) >= 0) {
			c->ksoftirqd[cpu] = true;
			c->misplaced += task_cpu(p) != (unsigned int)cpu;
		} else if ((cpu = name_cpu(comm, "migration/", false)) >= 0) {
			c->migration[cpu] = true;
			c->misplaced += task_cpu(p) != (unsigned int)cpu;
		} else if ((cpu = name_cpu(comm, "cpuhp/", false)) >= 0) {
			c->cpuhp[cpu] = true;
			c->misplaced += task_cpu(p) != (unsigned int)cpu;
		}
	}
	read_unlock(&tasklist_lock);
}

static void system_threads_exist_per_cpu(struct ktest *t)
{
	static struct thread_census c;
	int cpu;

	take_census(&c);
	KEXPECT_TRUE(t, c.kthreadd);
	KEXPECT_TRUE(t, c.rcu_sched);
	KEXPECT_TRUE(t, c.kworker_unbound);
	KEXPECT_EQ(t, c.misplaced, 0);
	KEXPECT_GE(t, (int)num_online_cpus(), 1);
	for_each_online_cpu(cpu) {
		KASSERT_LT(t, cpu, MAX_TEST_CPUS);
		if (!c.ksoftirqd[cpu] || !c.migration[cpu] || !c.cpuhp[cpu] || !c.kworker[cpu])
			pr_info("threads_test: CPU %d: ksoftirqd %d migration %d cpuhp %d kworker %d\n", cpu, c.ksoftirqd[cpu],
				  c.migration[cpu], c.cpuhp[cpu], c.kworker[cpu]);
		KEXPECT_TRUE(t, c.ksoftirqd[cpu]);
		KEXPECT_TRUE(t, c.migration[cpu]);
		KEXPECT_TRUE(t, c.cpuhp[cpu]);
		KEXPECT_TRUE(t, c.kworker[cpu]);
	}
}

/* --- soft interrupts raised from an interrupt, on every CPU --------------------------------- */

#define TEST_VEC IRQ_POLL_SOFTIRQ

struct cpu_softirq_probe {
	int runs;
	int limit;          /* keep re-raising until this many runs, or until ksoftirqd ran it */
	int outside_softirq;
	bool by_ksoftirqd;
	bool ran_in_irq;    /* ran before irq_exit() */
	bool done;
};
static struct cpu_softirq_probe cprobe[MAX_TEST_CPUS];
static int probe_cpu_of[MAX_TEST_CPUS]; /* the thread's CPU, indexed by CPU (sanity) */

static void cpu_vec_action(struct softirq_action *)
{
	unsigned int cpu = smp_processor_id();
	if (cpu >= MAX_TEST_CPUS)
		return;
	struct cpu_softirq_probe *pr = &cprobe[cpu];
	pr->runs++;
	if (!in_serving_softirq())
		pr->outside_softirq++;
	if (current == this_cpu_ksoftirqd())
		pr->by_ksoftirqd = true;
	if (pr->runs < pr->limit && !pr->by_ksoftirqd)
		raise_softirq(TEST_VEC);
	else
		WRITE_ONCE(pr->done, true);
}

static int cpu_raiser(void *arg)
{
	unsigned int cpu = smp_processor_id();
	struct cpu_softirq_probe *pr = &cprobe[cpu];
	unsigned long flags;

	probe_cpu_of[cpu] = (int)(long)arg;
	/* 1: runs at interrupt exit. */
	pr->limit = 1;
	local_irq_save(flags);
	irq_enter();
	raise_softirq_irqoff(TEST_VEC);
	pr->ran_in_irq = pr->runs != 0;
	irq_exit();
	local_irq_restore(flags);
	if (pr->runs != 1 || !READ_ONCE(pr->done))
		return -1;
	/* 2: a vector that keeps coming back is handed to this CPU's ksoftirqd. */
	WRITE_ONCE(pr->done, false);
	pr->runs = 0;
	pr->limit = 200000;
	local_irq_save(flags);
	irq_enter();
	raise_softirq_irqoff(TEST_VEC);
	irq_exit();
	local_irq_restore(flags);
	sched_test_wait_for(READ_ONCE(pr->done), 10000);
	return 0;
}

static void softirq_from_irq_runs_on_every_cpu(struct ktest *t)
{
	struct task_struct *threads[MAX_TEST_CPUS] = {};
	int cpu;

	/* Let any woken ksoftirqd drain first. */
	schedule_timeout_uninterruptible(1);
	void (*saved)(struct softirq_action *) = softirq_handler(TEST_VEC);
	memset(cprobe, 0, sizeof(cprobe));
	memset(probe_cpu_of, 0xff, sizeof(probe_cpu_of));
	open_softirq(TEST_VEC, cpu_vec_action);
	for_each_online_cpu(cpu) {
		if (cpu >= MAX_TEST_CPUS)
			break;
		struct task_struct *p = kthread_create(cpu_raiser, (void *)(long)cpu, "sirq-raise/%d", cpu);
		KEXPECT_FALSE(t, IS_ERR(p));
		if (IS_ERR(p))
			continue;
		get_task_struct(p);
		kthread_bind(p, (unsigned int)cpu);
		threads[cpu] = p;
		wake_up_process(p);
	}
	for_each_online_cpu(cpu) {
		if (cpu >= MAX_TEST_CPUS || !threads[cpu])
			continue;
		struct task_struct *p = threads[cpu];
		KEXPECT_TRUE(t, sched_test_wait_for(READ_ONCE(p->exit_state) != 0, 20000));
		KEXPECT_TRUE(t, READ_ONCE(cprobe[cpu].done));
		put_task_struct(p);
		KEXPECT_EQ(t, probe_cpu_of[cpu], cpu);
		KEXPECT_FALSE(t, cprobe[cpu].ran_in_irq);
		KEXPECT_EQ(t, cprobe[cpu].outside_softirq, 0);
		if (!cprobe[cpu].by_ksoftirqd)
			pr_info("threads_test: CPU %d: %d runs, none in ksoftirqd\n", cpu, cprobe[cpu].runs);
		KEXPECT_TRUE(t, cprobe[cpu].by_ksoftirqd);
	}
	open_softirq(TEST_VEC, saved);
}

KTEST_SUITE(smp_threads, KTEST_CASE(system_threads_exist_per_cpu), KTEST_CASE(softirq_from_irq_runs_on_every_cpu));
