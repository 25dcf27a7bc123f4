/*
 * Hyper-V guest timers: the hypervisor's reference time (100 ns units) as a clock source, read
 * through the shared reference TSC page or the reference-count register, and synthetic timer 0
 * as each CPU's clock-event device. The timer functions serve a Hyper-V bus driver; nothing in
 * the image calls them.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/errno.h>
#include <quarn/percpu.h>
#include <quarn/cpumask.h>
#include <quarn/clocksource.h>
#include <quarn/clockchips.h>
#include <quarn/vdso_datapage.h>
#include <quarn/atomic.h>
#include <asm/mshyperv.h>
#include <asm/pgtable.h>

/* --- reference time ---------------------------------------------------------------------- */

static struct ms_hyperv_tsc_page tsc_pg __aligned(4096);

struct clocksource *hyperv_cs;
u64 hv_sched_clock_offset; /* set once, when the scheduler clock switches to it */

struct ms_hyperv_tsc_page *hv_get_tsc_page(void)
{
	return &tsc_pg;
}

/* U64_MAX while the page is not valid (sequence 0, or the hypervisor says so). */
static u64 hv_read_tsc_page(const struct ms_hyperv_tsc_page *pg)
{
	u64 scale, tsc;
	s64 offset;
	u32 seq;

	do {
		seq = READ_ONCE(pg->tsc_sequence);
		if (!seq)
			return U64_MAX;
		smp_rmb();
		scale = READ_ONCE(pg->tsc_scale);
		offset = READ_ONCE(pg->tsc_offset);
		tsc = hv_hw->read_tsc();
		smp_rmb();
	} while (READ_ONCE(pg->tsc_sequence) != seq);

	return (u64)(((unsigned __int128)tsc * scale) >> 64) + (u64)offset;
}

u64 read_hv_clock_msr(struct clocksource *cs)
{
	return hv_hw->read_msr(HV_X64_MSR_TIME_REF_COUNT);
}

u64 read_hv_clock_tsc(struct clocksource *cs)
{
	u64 now = hv_read_tsc_page(&tsc_pg);

	if (now == U64_MAX)
		now = hv_hw->read_msr(HV_X64_MSR_TIME_REF_COUNT);
	return now;
}

unsigned long long read_hv_sched_clock_msr(void)
{
	return (read_hv_clock_msr(nullptr) - hv_sched_clock_offset) * (NSEC_PER_SEC / HV_CLOCK_HZ);
}

unsigned long long read_hv_sched_clock_tsc(void)
{
	return (read_hv_clock_tsc(nullptr) - hv_sched_clock_offset) * (NSEC_PER_SEC / HV_CLOCK_HZ);
}

struct clocksource hyperv_cs_tsc = {
	.read = read_hv_clock_tsc,
	.mask = ~0ULL,
	.archdata = { .vclock_mode = VDSO_CLOCKMODE_NONE },
	.name = "hyperv_clocksource_tsc_page",
	.list = LIST_HEAD_INIT(hyperv_cs_tsc.list),
	.rating = 400,
	.flags = CS_CONTINUOUS,
	.wd_list = LIST_HEAD_INIT(hyperv_cs_tsc.wd_list),
};

struct clocksource hyperv_cs_msr = {
	.read = read_hv_clock_msr,
	.mask = ~0ULL,
	.archdata = { .vclock_mode = VDSO_CLOCKMODE_NONE },
	.name = "hyperv_clocksource_msr",
	.list = LIST_HEAD_INIT(hyperv_cs_msr.list),
	.rating = 400,
	.flags = CS_CONTINUOUS,
	.wd_list = LIST_HEAD_INIT(hyperv_cs_msr.wd_list),
};

void hv_init_clocksource(void)
{
	if (ms_hyperv.features & HV_MSR_REFERENCE_TSC_AVAILABLE) {
		hyperv_cs = &hyperv_cs_tsc;
		/* The low bits are reserved: keep them; the page's address goes above. */
		u64 tsc_msr = hv_hw->read_msr(HV_X64_MSR_REFERENCE_TSC);
		tsc_msr &= GENMASK_ULL(HV_X64_MSR_TSC_REFERENCE_ADDRESS_SHIFT - 1, 0);
		tsc_msr |= HV_X64_MSR_TSC_REFERENCE_ENABLE | (u64)slow_virt_to_phys(&tsc_pg);
		hv_hw->write_msr(HV_X64_MSR_REFERENCE_TSC, tsc_msr);

		hyperv_cs_tsc.archdata.vclock_mode = VDSO_CLOCKMODE_HVCLOCK;
		(void)clocksource_register_hz(&hyperv_cs_tsc, HV_CLOCK_HZ);
		hv_sched_clock_offset = hyperv_cs->read(hyperv_cs);
		hv_setup_sched_clock((void *)read_hv_sched_clock_tsc);
		return;
	}

	/* Without either, the emulated PIT or local APIC timer serves. */
	if (!(ms_hyperv.features & HV_MSR_TIME_REF_COUNT_AVAILABLE))
		return;

	hyperv_cs = &hyperv_cs_msr;
	(void)clocksource_register_hz(&hyperv_cs_msr, HV_CLOCK_HZ);
	hv_sched_clock_offset = hyperv_cs->read(hyperv_cs);
	hv_setup_sched_clock((void *)read_hv_sched_clock_msr);
}

/* --- synthetic timer 0 -------------------------------------------------------------------- */

/* One device per CPU; each CPU programs only its own timer registers. */
static struct clock_event_device *hv_clock_event;

bool direct_mode_enabled;
int stimer0_irq;
int stimer0_vector;
int stimer0_message_sint;

struct clock_event_device *hv_stimer_device(unsigned int cpu)
{
	return hv_clock_event ? per_cpu_ptr(hv_clock_event, cpu) : nullptr;
}

void hv_stimer0_isr(void)
{
	struct clock_event_device *ce = this_cpu_ptr(hv_clock_event);

	ce->event_handler(ce);
}

int hv_ce_set_next_event(unsigned long delta, struct clock_event_device *evt)
{
	/* The count is an absolute expiry in reference time. */
	u64 current = hyperv_cs->read(hyperv_cs) + delta;

	hv_hw->write_msr(HV_X64_MSR_STIMER0_COUNT, current);
	return 0;
}

int hv_ce_shutdown(struct clock_event_device *evt)
{
	hv_hw->write_msr(HV_X64_MSR_STIMER0_COUNT, 0);
	hv_hw->write_msr(HV_X64_MSR_STIMER0_CONFIG, 0);
	return 0;
}

int hv_ce_set_oneshot(struct clock_event_device *evt)
{
	union hv_stimer_config timer_cfg;

	timer_cfg.as_uint64 = 0;
	timer_cfg.enable = 1;
	timer_cfg.auto_enable = 1;
	if (direct_mode_enabled) {
		/* Expiry interrupts straight on the vector. */
		timer_cfg.direct_mode = 1;
		timer_cfg.apic_vector = (u64)stimer0_vector;
	} else {
		/* Expiry arrives as a message on the synthetic interrupt source. */
		timer_cfg.direct_mode = 0;
		timer_cfg.sintx = (u64)stimer0_message_sint;
	}
	hv_hw->write_msr(HV_X64_MSR_STIMER0_CONFIG, timer_cfg.as_uint64);
	return 0;
}

void hv_stimer_init(unsigned int cpu)
{
	if (!(ms_hyperv.features & HV_MSR_SYNTIMER_AVAILABLE))
		return;

	struct clock_event_device *ce = per_cpu_ptr(hv_clock_event, cpu);
	ce->name = "Hyper-V clockevent";
	ce->features = CED_CAN_ONESHOT;
	ce->cpumask = cpumask_of(cpu);
	ce->rating = 1000;
	ce->set_state_shutdown = hv_ce_shutdown;
	ce->set_state_oneshot = hv_ce_set_oneshot;
	ce->set_next_event = hv_ce_set_next_event;
	clockevents_config_and_register(ce, HV_CLOCK_HZ, 1, 0xFFFFFFFF);
}

void hv_stimer_cleanup(unsigned int cpu)
{
	if (ms_hyperv.features & HV_MSR_SYNTIMER_AVAILABLE)
		(void)hv_ce_shutdown(per_cpu_ptr(hv_clock_event, cpu));
}

void hv_stimer_free(void)
{
	if (direct_mode_enabled && stimer0_irq) {
		hv_remove_stimer0_irq(stimer0_irq);
		stimer0_irq = 0;
	}
	free_percpu(hv_clock_event);
	hv_clock_event = nullptr;
}

int hv_stimer_alloc(int sint)
{
	hv_clock_event = (struct clock_event_device *)__alloc_percpu(sizeof(struct clock_event_device), 64);
	if (!hv_clock_event)
		return -ENOMEM;

	/* Devices of CPUs never set up can be unbound like the others. */
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		INIT_LIST_HEAD(&per_cpu_ptr(hv_clock_event, cpu)->list);

	direct_mode_enabled = ms_hyperv.misc_features & HV_STIMER_DIRECT_MODE_AVAILABLE;
	if (direct_mode_enabled) {
		int ret = hv_setup_stimer0_irq(&stimer0_irq, &stimer0_vector, hv_stimer0_isr);
		if (ret) {
			free_percpu(hv_clock_event);
			hv_clock_event = nullptr;
			return ret;
		}
	}
	stimer0_message_sint = sint;
	return 0;
}

void hv_stimer_global_cleanup(void)
{
	unsigned int cpu;

	if (!(ms_hyperv.features & HV_MSR_SYNTIMER_AVAILABLE))
		return;
	for_each_present_cpu(cpu)
		(void)clockevents_unbind_device(per_cpu_ptr(hv_clock_event, cpu), (int)cpu);
	hv_stimer_free();
}
