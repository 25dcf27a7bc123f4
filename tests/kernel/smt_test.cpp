/*
 * SMT control on two cores of two threads each: the control file's words and refusals, the
 * run-time switch taking secondary siblings down and bringing them back through the hot-plug
 * engine, the one-time start of a never-booted sibling, and the forced setting from the boot.
 */
#include <quarn/ktest.h>
#include <quarn/cpu.h>
#include <quarn/cpumask.h>
#include <quarn/string.h>
#include <quarn/errno.h>
#include <quarn/cpu_smt.h>
#include <asm/topology.h>

static char smt_buf[4096];

static const char *control_text(void)
{
	(void)show_smt_control(smt_buf);
	return smt_buf;
}

/* The "active" file: whether some core runs more than one thread. */
static const char *active_text(void)
{
	(void)show_smt_active(smt_buf);
	return smt_buf;
}

/* CPUs 0 and 2 are the primary threads of the two cores. */
static void smt_primary_threads(struct ktest *t)
{
	KASSERT_EQ(t, num_possible_cpus(), 4U);
	KEXPECT_TRUE(t, topology_is_primary_thread(0));
	KEXPECT_FALSE(t, topology_is_primary_thread(1));
	KEXPECT_TRUE(t, topology_is_primary_thread(2));
	KEXPECT_FALSE(t, topology_is_primary_thread(3));
	KEXPECT_TRUE(t, cpu_smt_possible());
}

/* "off" takes the secondary siblings down and refuses them; "on" brings them back. */
static void smt_switch_off_and_on(struct ktest *t)
{
	KASSERT_EQ(t, cpu_smt_control, (int)CPU_SMT_ENABLED);
	KASSERT_EQ(t, num_online_cpus(), 4U);
	KEXPECT_STREQ(t, control_text(), "on\n");
	KEXPECT_STREQ(t, active_text(), "1\n");
	/* The scheduler counts the cores whose sibling is active (the mitigations read it). */
	KEXPECT_TRUE(t, sched_smt_active());

	static const char *const bad[] = { "", "of", "offf", "on\n\n", "ON", "force off" };
	for (const char *w : bad)
		KEXPECT_EQ(t, __store_smt_control(w, strlen(w)), (ssize_t)-EINVAL);

	KASSERT_EQ(t, __store_smt_control("off\n", 4), (ssize_t)4);
	KEXPECT_STREQ(t, control_text(), "off\n");
	KEXPECT_EQ(t, num_online_cpus(), 2U);
	KEXPECT_TRUE(t, cpu_online(0) && cpu_online(2));
	KEXPECT_FALSE(t, cpu_online(1) || cpu_online(3));
	/* One thread left on each core. */
	KEXPECT_STREQ(t, active_text(), "0\n");
	KEXPECT_FALSE(t, cpu_smt_allowed(1));
	KEXPECT_TRUE(t, cpu_smt_allowed(2));
	KEXPECT_EQ(t, cpu_up(3), -EPERM);
	KEXPECT_FALSE(t, sched_smt_active());
	/* Same value again: nothing to do. */
	KEXPECT_EQ(t, __store_smt_control("off", 3), (ssize_t)3);

	KASSERT_EQ(t, __store_smt_control("on", 2), (ssize_t)2);
	KEXPECT_STREQ(t, control_text(), "on\n");
	KEXPECT_EQ(t, num_online_cpus(), 4U);
	KEXPECT_STREQ(t, active_text(), "1\n");
	KEXPECT_TRUE(t, cpu_smt_allowed(1));
	KEXPECT_TRUE(t, sched_smt_active());
}

/* A sibling that never ran starts once under "off", is taken down again, then is refused. */
static void smt_first_start_cancelled(struct ktest *t)
{
	KASSERT_EQ(t, __store_smt_control("off", 3), (ssize_t)3);
	KASSERT_FALSE(t, cpu_online(3));
	cpumask_clear_cpu(3, &cpus_booted_once_mask);
	KEXPECT_TRUE(t, cpu_smt_allowed(3));
	KEXPECT_EQ(t, cpu_up(3), -ECANCELED);
	KEXPECT_FALSE(t, cpu_online(3));
	KEXPECT_TRUE(t, cpumask_test_cpu(3, &cpus_booted_once_mask));
	KEXPECT_EQ(t, (int)cpuhp_cpu_state_of(3)->state, (int)CPUHP_OFFLINE);
	KEXPECT_EQ(t, cpu_up(3), -EPERM);
	KEXPECT_EQ(t, __store_smt_control("on", 2), (ssize_t)2);
	KEXPECT_EQ(t, num_online_cpus(), 4U);
}

/* A switch that can't take a sibling down leaves the setting and the CPUs as they were. */
static void smt_switch_refused_while_hotplug_disabled(struct ktest *t)
{
	cpu_hotplug_disable();
	KEXPECT_EQ(t, __store_smt_control("off", 3), (ssize_t)-EBUSY);
	cpu_hotplug_enable();
	KEXPECT_STREQ(t, control_text(), "on\n");
	KEXPECT_EQ(t, num_online_cpus(), 4U);
	KEXPECT_EQ(t, cpuhp_smt_disable(CPU_SMT_ENABLED), -EINVAL);
}

/* "forceoff" is final; "notsupported" refuses every write; start-up disabling respects both. */
static void smt_final_states(struct ktest *t)
{
	KASSERT_EQ(t, __store_smt_control("forceoff", 8), (ssize_t)8);
	KEXPECT_STREQ(t, control_text(), "forceoff\n");
	KEXPECT_EQ(t, num_online_cpus(), 2U);
	KEXPECT_STREQ(t, active_text(), "0\n");
	KEXPECT_FALSE(t, cpu_smt_possible());
	KEXPECT_EQ(t, __store_smt_control("on", 2), (ssize_t)-EPERM);
	KEXPECT_EQ(t, __store_smt_control("off", 3), (ssize_t)-EPERM);
	KEXPECT_EQ(t, __store_smt_control("bogus", 5), (ssize_t)-EINVAL);
	cpu_smt_disable(false);
	KEXPECT_EQ(t, cpu_smt_control, (int)CPU_SMT_FORCE_DISABLED);

	cpu_smt_control = CPU_SMT_NOT_SUPPORTED;
	KEXPECT_STREQ(t, control_text(), "notsupported\n");
	KEXPECT_EQ(t, __store_smt_control("on", 2), (ssize_t)-ENODEV);
	cpu_smt_disable(true);
	KEXPECT_EQ(t, cpu_smt_control, (int)CPU_SMT_NOT_SUPPORTED);

	/* Start-up disabling from "on". */
	cpu_smt_control = CPU_SMT_ENABLED;
	cpu_smt_disable(false);
	KEXPECT_EQ(t, cpu_smt_control, (int)CPU_SMT_DISABLED);
	cpu_smt_disable(true);
	KEXPECT_EQ(t, cpu_smt_control, (int)CPU_SMT_FORCE_DISABLED);

	/* Back to where the suite began. */
	cpu_smt_control = CPU_SMT_DISABLED;
	KEXPECT_EQ(t, cpuhp_smt_enable(), 0);
	KEXPECT_EQ(t, num_online_cpus(), 4U);
	/* Both cores run both their threads again. */
	KEXPECT_STREQ(t, active_text(), "1\n");
}

KTEST_SUITE(smt, KTEST_CASE(smt_primary_threads), KTEST_CASE(smt_switch_off_and_on),
	    KTEST_CASE(smt_first_start_cancelled), KTEST_CASE(smt_switch_refused_while_hotplug_disabled),
	    KTEST_CASE(smt_final_states));

/* Booted with "nosmt=force": the siblings never stayed up and nothing brings them back. */
static void smt_forced_at_boot(struct ktest *t)
{
	KEXPECT_STREQ(t, control_text(), "forceoff\n");
	KEXPECT_EQ(t, num_online_cpus(), 2U);
	KEXPECT_TRUE(t, cpumask_test_cpu(1, &cpus_booted_once_mask));
	KEXPECT_EQ(t, __store_smt_control("on", 2), (ssize_t)-EPERM);
	KEXPECT_EQ(t, cpu_up(1), -EPERM);
	KEXPECT_EQ(t, cpu_up(2), 0);
	KEXPECT_EQ(t, num_online_cpus(), 2U);
}

KTEST_SUITE(smt_forced, KTEST_CASE(smt_forced_at_boot));
