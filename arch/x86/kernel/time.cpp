/*
 * x86 time start-up: the order of the late time initialisation, the IRQ 0 handler that drives
 * the global tick device, the default legacy timer choice and the vDSO check of clock sources.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/printk.h>
#include <quarn/interrupt.h>
#include <quarn/clockchips.h>
#include <quarn/clocksource.h>
#include <asm/time.h>
#include <asm/hpet.h>
#include <asm/i8253.h>
#include <asm/tsc.h>
#include <asm/x86_init.h>
#include <asm/ptrace.h>

/* The system-wide tick device (HPET channel 0 in legacy mode, or the PIT). */
struct clock_event_device *global_clock_event;

extern void (*late_time_init)(void);

irqreturn_t timer_interrupt(int irq, void *dev_id)
{
	struct clock_event_device *evt = global_clock_event;
	if (evt && evt->event_handler)
		evt->event_handler(evt);
	return IRQ_HANDLED;
}

static struct irqaction irq0 = {
	.handler = timer_interrupt,
	.flags = IRQF_NOBALANCING | IRQF_IRQPOLL | IRQF_TIMER,
	.name = "timer",
};

void setup_default_timer_irq(void)
{
	/* Installed even without a PIC or PIT: HPET channel 0 in legacy mode raises IRQ 0. */
	if (setup_irq(0, &irq0))
		pr_info("Failed to register legacy timer interrupt\n");
}

void hpet_time_init(void)
{
	if (!hpet_enable()) {
		if (!pit_timer_init())
			return;
	}
	setup_default_timer_irq();
}

void x86_late_time_init(void)
{
	/* The interrupt mode decides whether the PIT is needed, so it comes first. */
	x86_init.irqs.intr_mode_select();
	x86_init.timers.timer_init();
	x86_init.irqs.intr_mode_init();
	tsc_init();
}

void __init time_init(void)
{
	late_time_init = x86_late_time_init;
}

unsigned long profile_pc(struct pt_regs *regs)
{
	return regs->ip;
}

void clocksource_arch_init(struct clocksource *cs)
{
	if (cs->archdata.vclock_mode == VCLOCK_NONE)
		return;
	if (cs->archdata.vclock_mode > VCLOCK_MAX) {
		pr_warn("clocksource %s registered with invalid vclock_mode %d. Disabling vclock.\n", cs->name,
			cs->archdata.vclock_mode);
		cs->archdata.vclock_mode = VCLOCK_NONE;
	}
	if (cs->mask != CLOCKSOURCE_MASK(64)) {
		pr_warn("clocksource %s registered with invalid mask %016llx. Disabling vclock.\n", cs->name,
			(unsigned long long)cs->mask);
		cs->archdata.vclock_mode = VCLOCK_NONE;
	}
}

u64 trace_clock_x86_tsc(void)
{
	return rdtsc_ordered();
}
