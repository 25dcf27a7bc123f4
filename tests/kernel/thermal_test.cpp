/*
 * Thermal throttling: the rate-limited event records driven with made-up events and times,
 * the thermal vector's entry raised by a software interrupt, and the per-CPU counter files.
 */
#include <quarn/ktest.h>
#include <quarn/string.h>
#include <quarn/printk.h>
#include <quarn/errno.h>
#include <quarn/smp.h>
#include <asm/irqflags.h>
#include <asm/hardirq.h>
#include <asm/cpufeature.h>
#include <asm/processor.h>
#include <asm/thermal.h>
#include "text_log.h"

namespace {

/* A CPU number no real CPU prints, so that the log lines counted are this test's own. */
constexpr unsigned int FAKE_CPU = 977;

int hot_lines(const char *where)
{
	char text[96];
	snprintf(text, sizeof(text), "mce: CPU%u: %s temperature above threshold", FAKE_CPU, where);
	return text_log_count(text);
}

int normal_lines(const char *where)
{
	char text[96];
	snprintf(text, sizeof(text), "mce: CPU%u: %s temperature/speed normal", FAKE_CPU, where);
	return text_log_count(text);
}

/*
 * One core throttling record through a sequence of reports: what each one adds to the count
 * and whether it is logged.
 */
void thermal_rate_limit_sequence(struct ktest *t)
{
	static struct thermal_state ts;
	memset(&ts, 0, sizeof(ts));
	const u64 t0 = 1000;
	static const struct {
		u64 now;
		bool hot;
		unsigned long count;
		int hot_logged;    /* new "above threshold" lines */
		int normal_logged; /* new "normal" lines */
	} steps[] = {
		/* The first event after boot is logged at once with a total of 1. */
		{ t0, true, 1, 1, 0 },
		/* Its end is logged at once, however soon. */
		{ t0 + 10, false, 1, 0, 1 },
		/* A new event in the window the end opened: counted, neither edge logged. */
		{ t0 + 20, true, 2, 0, 0 },
		{ t0 + 30, false, 2, 0, 0 },
		/* Still the same window. */
		{ t0 + 10 + THERM_THROT_CHECK_INTERVAL - 1, true, 3, 0, 0 },
		/* The window has ended: logged with the running total. */
		{ t0 + 10 + THERM_THROT_CHECK_INTERVAL, true, 4, 1, 0 },
		{ t0 + 10 + THERM_THROT_CHECK_INTERVAL + 1, false, 4, 0, 1 },
		/* An end without a start in between is not an end. */
		{ t0 + 10 + THERM_THROT_CHECK_INTERVAL + 2, false, 4, 0, 0 },
	};
	for (const auto &s : steps) {
		int hot_before = hot_lines("Core"), normal_before = normal_lines("Core");
		therm_throt_process_state(&ts, FAKE_CPU, s.now, s.hot, THERMAL_THROTTLING_EVENT, CORE_LEVEL);
		KEXPECT_EQ(t, ts.core_throttle.count, s.count);
		KEXPECT_EQ(t, ts.core_throttle.new_event, s.hot);
		KEXPECT_EQ(t, hot_lines("Core") - hot_before, s.hot_logged);
		KEXPECT_EQ(t, normal_lines("Core") - normal_before, s.normal_logged);
	}
	KEXPECT_EQ(t, hot_lines("Core"), 2);
	char total[96];
	snprintf(total, sizeof(total), "CPU%u: Core temperature above threshold, cpu clock throttled (total events = 4)",
		 FAKE_CPU);
	KEXPECT_EQ(t, text_log_count(total), 1);
}

/* Each (event, level) pair has its own record; power limits are counted but never logged. */
void thermal_records_and_kinds(struct ktest *t)
{
	static struct thermal_state ts, before;
	memset(&ts, 0, sizeof(ts));

	int pkg_hot = hot_lines("Package");
	therm_throt_process_state(&ts, FAKE_CPU, 5000, true, THERMAL_THROTTLING_EVENT, PACKAGE_LEVEL);
	KEXPECT_EQ(t, ts.package_throttle.count, 1UL);
	KEXPECT_EQ(t, ts.core_throttle.count, 0UL);
	KEXPECT_EQ(t, hot_lines("Package") - pkg_hot, 1);

	int all_hot = hot_lines("Core") + hot_lines("Package");
	int all_normal = normal_lines("Core") + normal_lines("Package");
	therm_throt_process_state(&ts, FAKE_CPU, 5000, true, POWER_LIMIT_EVENT, CORE_LEVEL);
	therm_throt_process_state(&ts, FAKE_CPU, 5001, false, POWER_LIMIT_EVENT, CORE_LEVEL);
	therm_throt_process_state(&ts, FAKE_CPU, 5002, true, POWER_LIMIT_EVENT, PACKAGE_LEVEL);
	KEXPECT_EQ(t, ts.core_power_limit.count, 1UL);
	KEXPECT_FALSE(t, ts.core_power_limit.new_event);
	KEXPECT_EQ(t, ts.package_power_limit.count, 1UL);
	KEXPECT_EQ(t, hot_lines("Core") + hot_lines("Package"), all_hot);
	KEXPECT_EQ(t, normal_lines("Core") + normal_lines("Package"), all_normal);

	/* Unknown kinds and levels change nothing. */
	memcpy(&before, &ts, sizeof(ts));
	therm_throt_process_state(&ts, FAKE_CPU, 6000, true, 2, CORE_LEVEL);
	therm_throt_process_state(&ts, FAKE_CPU, 6000, true, THERMAL_THROTTLING_EVENT, 2);
	therm_throt_process_state(&ts, FAKE_CPU, 6000, true, -1, -1);
	KEXPECT_MEMEQ(t, &ts, &before, sizeof(ts));
}

int thermal_calls;
void count_thermal_call(void)
{
	thermal_calls++;
}

/* The vector's entry counts the interrupt and calls through the hook; the default complains. */
void thermal_vector_entry(struct ktest *t)
{
	unsigned int cpu = smp_processor_id();
	unsigned long flags;

	local_irq_save(flags);
	void (*saved)(void) = smp_thermal_vector;
	smp_thermal_vector = count_thermal_call;
	unsigned int before = per_cpu(irq_stat, cpu).irq_thermal_count;
	thermal_calls = 0;
	__asm__ __volatile__("int $0xfa" ::: "memory");
	__asm__ __volatile__("int $0xfa" ::: "memory");
	smp_thermal_vector = saved;
	unsigned int after = per_cpu(irq_stat, cpu).irq_thermal_count;
	local_irq_restore(flags);

	KEXPECT_EQ(t, thermal_calls, 2);
	KEXPECT_EQ(t, after - before, 2u);

	char text[64];
	snprintf(text, sizeof(text), "mce: CPU%u: Unexpected LVT thermal interrupt!", cpu);
	int lines = text_log_count(text);
	KASSERT_TRUE(t, smp_thermal_vector == unexpected_thermal_interrupt);
	local_irq_save(flags);
	__asm__ __volatile__("int $0xfa" ::: "memory");
	local_irq_restore(flags);
	KEXPECT_EQ(t, text_log_count(text), lines + 1);
}

void set_cap(struct cpuinfo_x86 *c, unsigned int bit, bool on)
{
	if (on)
		c->x86_capability[bit / 32] |= 1u << (bit % 32);
	else
		c->x86_capability[bit / 32] &= ~(1u << (bit % 32));
}

/* The counter files follow the CPU's features and exist only between online and offline. */
void thermal_counter_files(struct ktest *t)
{
	unsigned int cpu = smp_processor_id();
	struct cpuinfo_x86 *c = &cpu_data(cpu);
	char buf[32];

	/* Thermal processing is never enabled under QEMU, so no CPU got the group at boot. */
	KEXPECT_EQ(t, therm_throt_en, 0);
	KEXPECT_FALSE(t, thermal_throttle_has_file(cpu, "core_throttle_count"));
	KEXPECT_EQ(t, thermal_throttle_show(cpu, "core_throttle_count", buf, sizeof(buf)), (long)-ENOENT);

	static const struct {
		bool pln, pts, pln_option;
		bool core_power, pkg, pkg_power;
	} cases[] = {
		{ false, false, false, false, false, false },
		{ true, false, false, false, false, false },
		{ true, false, true, true, false, false },
		{ false, true, true, false, true, false },
		{ true, true, true, true, true, true },
		{ true, true, false, false, true, false },
	};
	bool had_pln = cpu_has(c, X86_FEATURE_PLN), had_pts = cpu_has(c, X86_FEATURE_PTS);
	bool had_option = int_pln_enable;
	for (const auto &k : cases) {
		set_cap(c, X86_FEATURE_PLN, k.pln);
		set_cap(c, X86_FEATURE_PTS, k.pts);
		int_pln_enable = k.pln_option;
		KEXPECT_EQ(t, thermal_throttle_online(cpu), 0);
		KEXPECT_TRUE(t, thermal_throttle_has_file(cpu, "core_throttle_count"));
		KEXPECT_EQ(t, thermal_throttle_has_file(cpu, "core_power_limit_count"), k.core_power);
		KEXPECT_EQ(t, thermal_throttle_has_file(cpu, "package_throttle_count"), k.pkg);
		KEXPECT_EQ(t, thermal_throttle_has_file(cpu, "package_power_limit_count"), k.pkg_power);
		KEXPECT_FALSE(t, thermal_throttle_has_file(cpu, "no_such_count"));
		KEXPECT_EQ(t, thermal_throttle_offline(cpu), 0);
		KEXPECT_FALSE(t, thermal_throttle_has_file(cpu, "core_throttle_count"));
	}
	set_cap(c, X86_FEATURE_PLN, had_pln);
	set_cap(c, X86_FEATURE_PTS, had_pts);
	int_pln_enable = had_option;

	/* A counter reads as its decimal count and a newline. */
	KASSERT_EQ(t, thermal_throttle_online(cpu), 0);
	struct thermal_state *ts = &per_cpu(thermal_state, cpu);
	unsigned long saved = ts->core_throttle.count;
	ts->core_throttle.count = 12345;
	long n = thermal_throttle_show(cpu, "core_throttle_count", buf, sizeof(buf));
	ts->core_throttle.count = saved;
	KEXPECT_EQ(t, n, 6L);
	buf[n > 0 ? n : 0] = '\0';
	KEXPECT_STREQ(t, buf, "12345\n");
	thermal_throttle_offline(cpu);
}

} // namespace

KTEST_SUITE(thermal, KTEST_CASE(thermal_rate_limit_sequence), KTEST_CASE(thermal_records_and_kinds),
	    KTEST_CASE(thermal_vector_entry), KTEST_CASE(thermal_counter_files));
