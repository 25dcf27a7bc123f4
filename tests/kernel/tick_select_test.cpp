/* Choosing a CPU's tick device: the per-CPU test and the preference between two devices. */
#include <quarn/ktest.h>
#include <quarn/tick.h>
#include <quarn/clockchips.h>
#include <quarn/cpumask.h>

static void preference_between_cpu_local_devices(struct ktest *t)
{
	int cpu = smp_processor_id();
	const struct cpumask *mine = cpumask_of(cpu);
	static struct cpumask none;
	cpumask_clear(&none);

	struct clock_event_device cur = {}, cand = {};
	cur.cpumask = mine;
	cur.irq = -1;
	cand.cpumask = mine;
	cand.irq = -1;

	cand.features = CED_CAN_ONESHOT;
	KEXPECT_TRUE(t, tick_check_replacement(nullptr, &cand));
	/* Once the CPU runs one-shot, a device without one-shot is refused even with none in place. */
	cand.features = CED_CAN_PERIODIC;
	KEXPECT_EQ(t, tick_check_replacement(nullptr, &cand), !tick_oneshot_mode_active());

	static const struct {
		unsigned int cur_feat;
		int cur_rating;
		unsigned int new_feat;
		int new_rating;
		bool replaces;
	} cases[] = {
		{ CED_CAN_ONESHOT, 100, CED_CAN_ONESHOT, 200, true },
		{ CED_CAN_ONESHOT, 100, CED_CAN_ONESHOT, 100, false }, /* strictly higher only */
		{ CED_CAN_ONESHOT, 100, CED_CAN_ONESHOT, 50, false },
		{ CED_CAN_PERIODIC, 100, CED_CAN_PERIODIC, 200, !tick_oneshot_mode_active() },
		/* Without one-shot it never replaces a device that has it, whatever its rating. */
		{ CED_CAN_ONESHOT, 100, CED_CAN_PERIODIC, 500, false },
		{ CED_CAN_PERIODIC, 100, CED_CAN_ONESHOT | CED_CAN_PERIODIC, 150, true },
	};
	for (const auto &c : cases) {
		cur.features = c.cur_feat;
		cur.rating = c.cur_rating;
		cand.features = c.new_feat;
		cand.rating = c.new_rating;
		KEXPECT_EQ(t, tick_check_replacement(&cur, &cand), c.replaces);
	}

	/* A device that cannot serve this CPU is never taken. */
	cand.cpumask = &none;
	cand.features = CED_CAN_ONESHOT;
	cand.rating = 1000;
	KEXPECT_FALSE(t, tick_check_replacement(&cur, &cand));
}

static void duty_and_device_in_place(struct ktest *t)
{
	/* After start-up this CPU has a tick device and someone holds the jiffies duty. */
	struct tick_device *td = tick_get_device(smp_processor_id());
	KEXPECT_TRUE(t, td->evtdev != nullptr);
	KEXPECT_NE(t, tick_do_timer_cpu, TICK_DO_TIMER_BOOT);
	KEXPECT_EQ(t, tick_period, (ktime_t)4000000);
	/* No tickless state without NO_HZ: the idle counters report "unknown". */
	if (!tick_nohz_active)
		KEXPECT_EQ(t, get_cpu_idle_time_us(smp_processor_id(), nullptr), ~0ULL);
}

KTEST_SUITE(tick_select, KTEST_CASE(preference_between_cpu_local_devices), KTEST_CASE(duty_and_device_in_place));
