/*
 * Idle routines: the chosen routine and everything that sleeps lies in the idle text, and an
 * idle CPU interrupted by a cross-call is found idling there (what the NMI backtrace relies on
 * to skip idle CPUs); user-return notifiers fire on the way to user mode and may unregister
 * themselves.
 */
#include <quarn/kernel.h>
#include <quarn/ktest.h>
#include <quarn/delay.h>
#include <quarn/cpu.h>
#include <quarn/cpumask.h>
#include <quarn/smp.h>
#include <quarn/sched.h>
#include <quarn/preempt.h>
#include <quarn/user-return-notifier.h>
#include <asm/processor.h>
#include <asm/irq_regs.h>
#include <asm/ptrace.h>

static void idle_text_bounds(struct ktest *t)
{
	KEXPECT_LT(t, (unsigned long)__cpuidle_text_start, (unsigned long)__cpuidle_text_end);
	KEXPECT_TRUE(t, cpu_in_idle((unsigned long)default_idle));
	KEXPECT_TRUE(t, cpu_in_idle((unsigned long)arch_cpu_idle));
	KEXPECT_TRUE(t, cpu_in_idle((unsigned long)amd_e400_idle));
	KEXPECT_FALSE(t, cpu_in_idle((unsigned long)idle_text_bounds));
	KEXPECT_FALSE(t, cpu_in_idle((unsigned long)__cpuidle_text_end));
}

static void sample_ip(void *info)
{
	struct pt_regs *regs = get_irq_regs();
	*(unsigned long *)info = regs ? regs->ip : 0;
}

/* Another CPU with nothing to do sleeps in the idle text; a cross-call finds it there. */
static void idle_cpu_sleeps_in_idle_text(struct ktest *t)
{
	int self = get_cpu();
	int other = -1;
	int cpu;
	for_each_online_cpu(cpu) {
		if (cpu != self) {
			other = cpu;
			break;
		}
	}
	put_cpu();
	if (other < 0) {
		pr_info("idle: one CPU, nothing to sample\n");
		return;
	}
	/*
	 * Each cross-call wakes the CPU, which then runs the idle loop's bookkeeping before it
	 * halts again: samples taken back to back would mostly land there. Sleep between them so
	 * the CPU is back in its halt, and stop at the first sample found in the idle text; a CPU
	 * that never halts there fails after many tries whatever the load.
	 */
	int in_idle = 0;
	for (int i = 0; i < 500 && !in_idle; i++) {
		unsigned long ip = 0;
		KEXPECT_EQ(t, smp_call_function_single(other, sample_ip, &ip, 1), 0);
		if (cpu_in_idle(ip))
			in_idle++;
		else
			msleep(2);
	}
	KEXPECT_GT(t, in_idle, 0);
}

namespace {

struct urn_probe {
	struct user_return_notifier urn;
	int fired;
	bool unregister_self;
};

void urn_fire(struct user_return_notifier *urn)
{
	struct urn_probe *p = container_of(urn, struct urn_probe, urn);
	p->fired++;
	if (p->unregister_self)
		user_return_notifier_unregister(urn);
}

} // namespace

/* Firing runs every notifier of this CPU; one may unregister itself; the flag goes with the last. */
static void user_return_notifiers(struct ktest *t)
{
	static struct urn_probe a, b;
	a = {};
	b = {};
	a.urn.on_user_return = urn_fire;
	b.urn.on_user_return = urn_fire;
	a.unregister_self = true;

	preempt_disable();
	user_return_notifier_register(&a.urn);
	user_return_notifier_register(&b.urn);
	KEXPECT_TRUE(t, test_tsk_thread_flag(current, TIF_USER_RETURN_NOTIFY));
	fire_user_return_notifiers();
	KEXPECT_EQ(t, a.fired, 1);
	KEXPECT_EQ(t, b.fired, 1);
	/* b is still registered: the flag stays. */
	KEXPECT_TRUE(t, test_tsk_thread_flag(current, TIF_USER_RETURN_NOTIFY));
	fire_user_return_notifiers();
	KEXPECT_EQ(t, a.fired, 1);
	KEXPECT_EQ(t, b.fired, 2);
	user_return_notifier_unregister(&b.urn);
	KEXPECT_FALSE(t, test_tsk_thread_flag(current, TIF_USER_RETURN_NOTIFY));
	fire_user_return_notifiers();
	KEXPECT_EQ(t, b.fired, 2);
	preempt_enable();
}

KTEST_SUITE(idle, KTEST_CASE(idle_text_bounds), KTEST_CASE(idle_cpu_sleeps_in_idle_text),
	    KTEST_CASE(user_return_notifiers));
