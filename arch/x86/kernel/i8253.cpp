/*
 * The i8253/8254 PIT channel 0 as a clock-event device (periodic at 250 Hz or one-shot), and
 * the x86 decision whether to start it as the boot tick device.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/spinlock.h>
#include <quarn/clockchips.h>
#include <quarn/i8253.h>
#include <asm/i8253.h>
#include <asm/io.h>
#include <asm/time.h>
#include <asm/timer.h>
#include <asm/cpufeature.h>

DEFINE_RAW_SPINLOCK(i8253_lock);
bool i8253_clear_counter_on_shutdown = true;

/* Every PIT port write is followed by the platform's I/O delay. */
static inline void pit_out(u8 v, u16 port)
{
	outb_p(v, port);
}

int pit_set_periodic(struct clock_event_device *evt)
{
	raw_spin_irqsave_guard guard(&i8253_lock);
	/* Channel 0, low then high byte, rate generator, binary. */
	pit_out(0x34, PIT_MODE);
	pit_out(PIT_LATCH & 0xff, PIT_CH0);
	pit_out(PIT_LATCH >> 8, PIT_CH0);
	return 0;
}

int pit_set_oneshot(struct clock_event_device *evt)
{
	raw_spin_irqsave_guard guard(&i8253_lock);
	/* Channel 0, low then high byte, software-triggered strobe. */
	pit_out(0x38, PIT_MODE);
	return 0;
}

int pit_next_event(unsigned long delta, struct clock_event_device *evt)
{
	raw_spin_irqsave_guard guard(&i8253_lock);
	pit_out(delta & 0xff, PIT_CH0);
	pit_out((delta >> 8) & 0xff, PIT_CH0);
	return 0;
}

int pit_shutdown(struct clock_event_device *evt)
{
	/* Only a running counter needs stopping. */
	if (!clockevent_state_oneshot(evt) && !clockevent_state_periodic(evt))
		return 0;

	raw_spin_irqsave_guard guard(&i8253_lock);
	/* Interrupt on terminal count: the output stays low until a count is written. */
	pit_out(0x30, PIT_MODE);
	if (i8253_clear_counter_on_shutdown) {
		pit_out(0, PIT_CH0);
		pit_out(0, PIT_CH0);
	}
	return 0;
}

struct clock_event_device i8253_clockevent = {
	.set_next_event = pit_next_event,
	.features = CED_CAN_PERIODIC,
	.set_state_periodic = pit_set_periodic,
	.set_state_shutdown = pit_shutdown,
	.name = "pit",
	.rating = 0,
};

void clockevent_i8253_init(bool oneshot)
{
	if (oneshot) {
		i8253_clockevent.features |= CED_CAN_ONESHOT;
		i8253_clockevent.set_state_oneshot = pit_set_oneshot;
	}
	i8253_clockevent.cpumask = cpumask_of(smp_processor_id());
	clockevents_config_and_register(&i8253_clockevent, PIT_TICK_RATE, 0xF, 0x7FFF);
}

bool pit_timer_init(void)
{
	if (boot_cpu_has(X86_FEATURE_TSC) && !apic_needs_pit())
		return false;
	clockevent_i8253_init(true);
	global_clock_event = &i8253_clockevent;
	return true;
}
