/*
 * The local APIC timer as each CPU's clock-event device: the counting timer (calibrated at
 * boot against the tick, the TSC and the PM timer) or the TSC-deadline timer, its interrupt,
 * the decision whether the PIT is still needed, and the timer boot options.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/printk.h>
#include <quarn/percpu.h>
#include <quarn/cpumask.h>
#include <quarn/jiffies.h>
#include <quarn/delay.h>
#include <quarn/hardirq.h>
#include <quarn/clockchips.h>
#include <quarn/acpi_pmtmr.h>
#include <asm/apic.h>
#include <asm/apicdef.h>
#include <asm/irq_vectors.h>
#include <asm/irq_regs.h>
#include <asm/hardirq.h>
#include <asm/tsc.h>
#include <asm/timer.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include <asm/cpu.h>
#include <asm/msr.h>
#include <asm/irqflags.h>
#include <quarn/smp.h>

#define LAPIC_CAL_LOOPS (HZ / 10)
#define MSR_IA32_TSC_DEADLINE 0x6E0
#define APIC_TDR_DIV_16 0x3
#define APIC_DIVISOR 16

u32 lapic_timer_period;
static int disable_apic_timer;
int local_apic_timer_c2_ok;
static int apic_calibrate_pmtmr;

static int lapic_next_event(unsigned long delta, struct clock_event_device *evt);
static int lapic_next_deadline(unsigned long delta, struct clock_event_device *evt);
static int lapic_timer_shutdown(struct clock_event_device *evt);
static int lapic_timer_set_periodic(struct clock_event_device *evt);
static int lapic_timer_set_oneshot(struct clock_event_device *evt);
static void lapic_timer_broadcast(const struct cpumask *mask);

static struct clock_event_device lapic_clockevent = {
	.set_next_event = lapic_next_event,
	.shift = 32,
	.features = CED_CAN_PERIODIC | CED_CAN_ONESHOT | CED_STOPS_IN_DEEP_IDLE | CED_DUMMY,
	.set_state_periodic = lapic_timer_set_periodic,
	.set_state_oneshot = lapic_timer_set_oneshot,
	.set_state_oneshot_stopped = lapic_timer_shutdown,
	.set_state_shutdown = lapic_timer_shutdown,
	.broadcast = lapic_timer_broadcast,
	.name = "lapic",
	.rating = 100,
	.irq = -1,
};
static DEFINE_PER_CPU(struct clock_event_device, lapic_events);

/* ---- options ---- */

static int __init parse_disable_apic_timer(char *arg)
{
	disable_apic_timer = 1;
	return 1;
}
__setup("noapictimer", parse_disable_apic_timer);

static int __init parse_nolapic_timer(char *arg)
{
	disable_apic_timer = 1;
	return 1;
}
__setup("nolapic_timer", parse_nolapic_timer);

static int __init parse_lapic_timer_c2_ok(char *arg)
{
	local_apic_timer_c2_ok = 1;
	return 1;
}
__setup("lapic_timer_c2_ok", parse_lapic_timer_c2_ok);

static int __init apic_set_calibrate_pmtmr(char *arg)
{
	apic_calibrate_pmtmr = 1;
	return 1;
}
__setup("apicpmtimer", apic_set_calibrate_pmtmr);

/* ---- programming ---- */

static void __setup_APIC_LVTT(unsigned int clocks, int oneshot, int irqen)
{
	unsigned int lvtt_value, tmp_value;

	lvtt_value = LOCAL_TIMER_VECTOR;
	if (!oneshot)
		lvtt_value |= APIC_LVT_TIMER_PERIODIC;
	else if (boot_cpu_has(X86_FEATURE_TSC_DEADLINE_TIMER))
		lvtt_value |= APIC_LVT_TIMER_TSCDEADLINE;
	if (!irqen)
		lvtt_value |= APIC_LVT_MASKED;
	apic_write(APIC_LVTT, lvtt_value);

	if (lvtt_value & APIC_LVT_TIMER_TSCDEADLINE) {
		/* The mode switch must be complete before a deadline is written. */
		__asm__ __volatile__("mfence" ::: "memory");
		return;
	}

	tmp_value = apic_read(APIC_TDCR);
	apic_write(APIC_TDCR, (tmp_value & ~0xfu) | APIC_TDR_DIV_16);
	if (!oneshot)
		apic_write(APIC_TMICT, clocks / APIC_DIVISOR);
}

static int lapic_next_event(unsigned long delta, struct clock_event_device *evt)
{
	apic_write(APIC_TMICT, (u32)delta);
	return 0;
}

static int lapic_next_deadline(unsigned long delta, struct clock_event_device *evt)
{
	/* Order the non-serialising MSR write after earlier stores. */
	__asm__ __volatile__("mfence; lfence" ::: "memory");
	u64 tsc = rdtsc();
	u64 deadline = tsc + ((u64)delta * 8);
	wrmsr(MSR_IA32_TSC_DEADLINE, (u32)deadline, (u32)(deadline >> 32));
	return 0;
}

static int lapic_timer_shutdown(struct clock_event_device *evt)
{
	if (evt->features & CED_DUMMY)
		return 0;
	unsigned int v = apic_read(APIC_LVTT);
	v |= (APIC_LVT_MASKED | LOCAL_TIMER_VECTOR);
	apic_write(APIC_LVTT, v);
	apic_write(APIC_TMICT, 0);
	return 0;
}

static int lapic_timer_set_periodic_oneshot(struct clock_event_device *evt, bool oneshot)
{
	if (evt->features & CED_DUMMY)
		return 0;
	__setup_APIC_LVTT(lapic_timer_period, oneshot, 1);
	return 0;
}

static int lapic_timer_set_periodic(struct clock_event_device *evt)
{
	return lapic_timer_set_periodic_oneshot(evt, false);
}

static int lapic_timer_set_oneshot(struct clock_event_device *evt)
{
	return lapic_timer_set_periodic_oneshot(evt, true);
}

static void lapic_timer_broadcast(const struct cpumask *mask)
{
	apic->send_IPI_mask(mask, LOCAL_TIMER_VECTOR);
}

/* ---- registration ---- */

static void setup_APIC_timer(void)
{
	struct clock_event_device *levt = this_cpu_ptr(&lapic_events);

	if (this_cpu_has(X86_FEATURE_ARAT)) {
		lapic_clockevent.features &= ~CED_STOPS_IN_DEEP_IDLE;
		lapic_clockevent.rating = 150;
	}

	*levt = lapic_clockevent;
	levt->cpumask = cpumask_of(smp_processor_id());

	if (this_cpu_has(X86_FEATURE_TSC_DEADLINE_TIMER)) {
		levt->name = "lapic-deadline";
		levt->features &= ~(CED_CAN_PERIODIC | CED_DUMMY);
		levt->set_next_event = lapic_next_deadline;
		clockevents_config_and_register(levt, tsc_khz * (1000 / 8), 0xF, ~0UL);
	} else {
		clockevents_register_device(levt);
	}
}

static int lapic_init_clockevent(void)
{
	if (!lapic_timer_period)
		return -1;

	/* Counter ticks per ns, at 250 Hz with the divide-by-16 prescaler. */
	lapic_clockevent.mult = (u32)((((u64)(lapic_timer_period / APIC_DIVISOR)) << lapic_clockevent.shift) /
				      (1000000000ULL / HZ));
	lapic_clockevent.max_delta_ns = clockevent_delta2ns(0x7FFFFFFF, &lapic_clockevent);
	lapic_clockevent.max_delta_ticks = 0x7FFFFFFF;
	lapic_clockevent.min_delta_ns = clockevent_delta2ns(0xF, &lapic_clockevent);
	lapic_clockevent.min_delta_ticks = 0xF;
	return 0;
}

/* ---- calibration ---- */

static __initdata int lapic_cal_loops = -1;
static __initdata long lapic_cal_t1, lapic_cal_t2;
static __initdata u64 lapic_cal_tsc1, lapic_cal_tsc2;
static __initdata long lapic_cal_pm1, lapic_cal_pm2;
static __initdata unsigned long lapic_cal_j1, lapic_cal_j2;

static void lapic_cal_handler(struct clock_event_device *dev)
{
	u64 tsc = 0;
	long tapic = (long)apic_read(APIC_TMCCT);
	u32 pm = pmtmr_ioport ? (acpi_pm_read_verified() & ACPI_PM_MASK) : 0;

	if (boot_cpu_has(X86_FEATURE_TSC))
		tsc = rdtsc();

	switch (lapic_cal_loops++) {
	case 0:
		lapic_cal_t1 = tapic;
		lapic_cal_tsc1 = tsc;
		lapic_cal_pm1 = (long)pm;
		lapic_cal_j1 = (unsigned long)jiffies_64;
		break;
	case LAPIC_CAL_LOOPS:
		lapic_cal_t2 = tapic;
		lapic_cal_tsc2 = tsc;
		if (pm < (u32)lapic_cal_pm1)
			pm += ACPI_PM_MASK + 1;
		lapic_cal_pm2 = (long)pm;
		lapic_cal_j2 = (unsigned long)jiffies_64;
		break;
	}
}

/* Cross-check against the PM timer; returns true when it was used (and corrects delta). */
static bool calibrate_by_pmtimer(long deltapm, long *delta, long *deltatsc)
{
	const long pm_100ms = PMTMR_TICKS_PER_SEC / 10;
	const long pm_thresh = pm_100ms / 100;
	unsigned long mult;
	u64 res;

	if (!deltapm)
		return false;

	mult = 0x45D75E0B; /* ns per PM-timer count, shifted by 22 */
	apic_printk(APIC_VERBOSE, "... PM-Timer delta = %ld\n", deltapm);

	if (deltapm > (pm_100ms - pm_thresh) && deltapm < (pm_100ms + pm_thresh)) {
		apic_printk(APIC_VERBOSE, "... PM-Timer result ok\n");
		return true;
	}

	res = (((u64)deltapm) * mult) >> 22;
	res /= 1000000;
	pr_warn("APIC calibration not consistent with PM-Timer: %ldms instead of 100ms\n", (long)res);

	res = (((u64)(*delta)) * pm_100ms);
	res /= (u64)deltapm;
	pr_info("APIC delta adjusted to PM-Timer: %lu (%ld)\n", (unsigned long)res, *delta);
	*delta = (long)res;

	if (boot_cpu_has(X86_FEATURE_TSC)) {
		res = (((u64)(*deltatsc)) * pm_100ms);
		res /= (u64)deltapm;
		apic_printk(APIC_VERBOSE, "TSC delta adjusted to PM-Timer: %lu (%ld)\n", (unsigned long)res, *deltatsc);
		*deltatsc = (long)res;
	}
	return true;
}

/*
 * One calibration tick has passed: by the TSC when its rate is known, else by jiffies. A tick
 * that never comes (no timer interrupt) ends the wait after about a second: returns false.
 */
static bool lapic_cal_wait_tick(u64 *tsc_start, u64 tsc_perj, u64 *jif_start)
{
	for (unsigned long spins = 0;; spins++) {
		if (tsc_khz) {
			u64 tsc_now = rdtsc();
			if ((tsc_now - *tsc_start) >= tsc_perj) {
				*tsc_start += tsc_perj;
				return true;
			}
		} else {
			u64 j = jiffies_64;
			if (time_after64(j, *jif_start)) {
				*jif_start = j;
				return true;
			}
		}
		if (spins >= 1000000)
			return false;
		udelay(1);
	}
}

static struct clock_event_device *global_clock_event_dev(void)
{
	return global_clock_event;
}

static int __init calibrate_APIC_clock(void)
{
	struct clock_event_device *levt = this_cpu_ptr(&lapic_events);
	u64 tsc_perj = 0, tsc_start = 0;
	unsigned long jif_start;
	unsigned long deltaj;
	long delta, deltatsc;
	bool pm_referenced = false;

	if (boot_cpu_has(X86_FEATURE_TSC_DEADLINE_TIMER))
		return 0;

	/* Preset by CPUID, MSRs or a hypervisor: an always-running timer, no broadcast needed. */
	if (!lapic_init_clockevent()) {
		apic_printk(APIC_VERBOSE, "lapic timer already calibrated %d\n", lapic_timer_period);
		lapic_clockevent.features &= ~CED_DUMMY;
		return 0;
	}

	apic_printk(APIC_VERBOSE, "Using local APIC timer interrupts.\ncalibrating APIC timer ...\n");

	local_irq_disable();
	/* Periodic, masked, the largest count: it cannot run out within 100 ms. */
	__setup_APIC_LVTT(0xffffffff, 0, 0);

	jif_start = (unsigned long)jiffies_64;
	if (tsc_khz) {
		tsc_start = rdtsc();
		tsc_perj = (u64)tsc_khz * 1000 / HZ;
	}
	local_irq_enable();

	u64 jstart64 = jif_start;
	while (lapic_cal_loops <= LAPIC_CAL_LOOPS) {
		if (!lapic_cal_wait_tick(&tsc_start, tsc_perj, &jstart64)) {
			pr_warn("APIC timer calibration: no timer tick, disabling apic timer\n");
			lapic_cal_loops = -1;
			return -1;
		}
		local_irq_disable();
		lapic_cal_handler(nullptr);
		local_irq_enable();
	}

	local_irq_disable();
	delta = lapic_cal_t1 - lapic_cal_t2;
	apic_printk(APIC_VERBOSE, "... lapic delta = %ld\n", delta);
	deltatsc = (long)(lapic_cal_tsc2 - lapic_cal_tsc1);

	pm_referenced = calibrate_by_pmtimer(lapic_cal_pm2 - lapic_cal_pm1, &delta, &deltatsc);

	lapic_timer_period = (u32)((delta * APIC_DIVISOR) / LAPIC_CAL_LOOPS);
	lapic_init_clockevent();

	apic_printk(APIC_VERBOSE, "..... delta %ld\n", delta);
	apic_printk(APIC_VERBOSE, "..... mult: %u\n", lapic_clockevent.mult);
	apic_printk(APIC_VERBOSE, "..... calibration result: %u\n", lapic_timer_period);
	if (boot_cpu_has(X86_FEATURE_TSC))
		apic_printk(APIC_VERBOSE, "..... CPU clock speed is %ld.%04ld MHz.\n", (deltatsc / LAPIC_CAL_LOOPS) / (1000000 / HZ),
			    (deltatsc / LAPIC_CAL_LOOPS) % (1000000 / HZ));
	apic_printk(APIC_VERBOSE, "..... host bus clock speed is %u.%04u MHz.\n", lapic_timer_period / (1000000 / HZ),
		    lapic_timer_period % (1000000 / HZ));

	/* Below 1 MHz the timer is useless. */
	if (lapic_timer_period < (1000000 / HZ)) {
		local_irq_enable();
		pr_warn("APIC frequency too slow, disabling apic timer\n");
		return -1;
	}

	levt->features &= ~CED_DUMMY;

	/* Without the PM timer, check the result against jiffies with the timer itself. */
	if (!pm_referenced && global_clock_event_dev()) {
		apic_printk(APIC_VERBOSE, "... verify APIC timer\n");
		levt->event_handler = lapic_cal_handler;
		lapic_timer_set_periodic(levt);
		lapic_cal_loops = -1;

		local_irq_enable();
		for (unsigned long spins = 0; lapic_cal_loops <= LAPIC_CAL_LOOPS; spins++) {
			if (spins >= 2000000)
				break;
			udelay(1);
		}
		local_irq_disable();
		lapic_timer_shutdown(levt);

		deltaj = lapic_cal_j2 - lapic_cal_j1;
		apic_printk(APIC_VERBOSE, "... jiffies delta = %lu\n", deltaj);
		if (deltaj >= LAPIC_CAL_LOOPS - 2 && deltaj <= LAPIC_CAL_LOOPS + 2)
			apic_printk(APIC_VERBOSE, "... jiffies result ok\n");
		else
			levt->features |= CED_DUMMY;
	}
	local_irq_enable();

	if (levt->features & CED_DUMMY) {
		pr_warn("APIC timer disabled due to verification failure\n");
		return -1;
	}
	return 0;
}

void __init setup_boot_APIC_clock(void)
{
	if (disable_apic_timer) {
		pr_info("Disabling APIC timer\n");
		/* Register the dummy device so that the tick core can use the broadcast device. */
		if (num_possible_cpus() > 1) {
			lapic_clockevent.mult = 1;
			setup_APIC_timer();
		}
		return;
	}

	if (calibrate_APIC_clock()) {
		if (num_possible_cpus() > 1)
			setup_APIC_timer();
		return;
	}

	lapic_clockevent.features &= ~CED_DUMMY;
	setup_APIC_timer();
	amd_e400_c1e_apic_setup();
}

void setup_secondary_APIC_clock(void)
{
	setup_APIC_timer();
	amd_e400_c1e_apic_setup();
}

/* ---- interrupt ---- */

static void local_apic_timer_interrupt(void)
{
	struct clock_event_device *evt = this_cpu_ptr(&lapic_events);

	if (!evt->event_handler) {
		pr_warn("Spurious LAPIC timer interrupt on cpu %d\n", smp_processor_id());
		lapic_timer_shutdown(evt);
		return;
	}
	inc_irq_stat(apic_timer_irqs);
	evt->event_handler(evt);
}

extern "C" void smp_apic_timer_interrupt(struct pt_regs *regs)
{
	struct pt_regs *old_regs = set_irq_regs(regs);

	irq_enter();
	kvm_set_cpu_l1tf_flush_l1d();
	ack_APIC_irq();
	local_apic_timer_interrupt();
	irq_exit();
	set_irq_regs(old_regs);
}

/* ---- TSC-deadline errata ---- */

/*
 * Minimum microcode revision for the TSC-deadline timer, by stepping where it depends on it;
 * 0xFFFFFFFF can never be met.
 */
static u32 hsx_deadline_rev(u8 stepping)
{
	switch (stepping) {
	case 0x02: return 0x3a;
	case 0x04: return 0x0f;
	}
	return ~0U;
}

static u32 bdx_deadline_rev(u8 stepping)
{
	switch (stepping) {
	case 0x02: return 0x00000011;
	case 0x03: return 0x0700000e;
	case 0x04: return 0x0f00000c;
	case 0x05: return 0x0e000003;
	}
	return ~0U;
}

static u32 skx_deadline_rev(u8 stepping)
{
	switch (stepping) {
	case 0x03: return 0x01000136;
	case 0x04: return 0x02000014;
	}
	if (stepping > 4)
		return 0;
	return ~0U;
}

struct deadline_row {
	u8 model;
	u32 rev;                  /* used when by_stepping is null */
	u32 (*by_stepping)(u8 stepping);
};

static const struct deadline_row deadline_match[] = {
	{ 0x3F, 0, hsx_deadline_rev }, { 0x4F, 0x0b000020, nullptr }, { 0x56, 0, bdx_deadline_rev },
	{ 0x55, 0, skx_deadline_rev }, { 0x3C, 0x22, nullptr }, { 0x45, 0x20, nullptr },
	{ 0x46, 0x17, nullptr }, { 0x3D, 0x25, nullptr }, { 0x47, 0x17, nullptr },
	{ 0x4E, 0xb2, nullptr }, { 0x5E, 0xb2, nullptr }, { 0x8E, 0x52, nullptr },
	{ 0x9E, 0x52, nullptr },
};

/* The revision an Intel family-6 CPU needs for a usable TSC-deadline timer; 0 = any. */
u32 tsc_deadline_min_microcode(u8 vendor, u8 family, u8 model, u8 stepping)
{
	if (vendor != X86_VENDOR_INTEL || family != 6)
		return 0;
	for (const auto &row : deadline_match)
		if (row.model == model)
			return row.by_stepping ? row.by_stepping(stepping) : row.rev;
	return 0;
}

/* Run by the local APIC mapping set-up on the boot CPU. */
void apic_check_deadline_errata(void)
{
	const struct cpuinfo_x86 *c = &boot_cpu_data;

	if (!boot_cpu_has(X86_FEATURE_TSC_DEADLINE_TIMER))
		return;
	u32 rev = tsc_deadline_min_microcode(c->x86_vendor, c->x86, c->x86_model, c->x86_stepping);
	/* Under a hypervisor the deadline timer is emulated: no microcode bug applies. */
	if (boot_cpu_has(X86_FEATURE_HYPERVISOR) || c->microcode >= rev) {
		pr_info("TSC deadline timer available\n");
		return;
	}
	setup_clear_cpu_cap(X86_FEATURE_TSC_DEADLINE_TIMER);
	pr_err("[Firmware Bug]: TSC_DEADLINE disabled due to Errata; please update microcode to version: 0x%x (or later)\n",
	       rev);
}

/* ---- TSC rate changes, PIT need, clustered boxes ---- */

static void __lapic_update_tsc_freq(void *info)
{
	struct clock_event_device *levt = this_cpu_ptr(&lapic_events);

	if (!this_cpu_has(X86_FEATURE_TSC_DEADLINE_TIMER))
		return;
	clockevents_update_freq(levt, tsc_khz * (1000 / 8));
}

void lapic_update_tsc_freq(void)
{
	/* Each CPU updates its own device. */
	int cpu;
	for_each_online_cpu(cpu) {
		if (cpu == smp_processor_id())
			__lapic_update_tsc_freq(nullptr);
		else
			(void)smp_call_function_single(cpu, __lapic_update_tsc_freq, nullptr, 0);
	}
}

bool apic_needs_pit(void)
{
	if (!tsc_khz || !cpu_khz)
		return true;
	if (!boot_cpu_has(X86_FEATURE_APIC) || disable_apic)
		return true;
	if (apic_intr_mode == APIC_PIC || apic_intr_mode == APIC_VIRTUAL_WIRE_NO_CONFIG)
		return true;
	if (!boot_cpu_has(X86_FEATURE_ARAT))
		return true;
	if (boot_cpu_has(X86_FEATURE_TSC_DEADLINE_TIMER))
		return false;
	if (disable_apic_timer)
		return true;
	return lapic_timer_period == 0;
}

int apic_is_clustered_box(void)
{
	/* The only listed multi-chassis machine is found through DMI, which is not read yet. */
	return 0;
}

int setup_profiling_timer(unsigned int multiplier)
{
	return -EINVAL;
}
