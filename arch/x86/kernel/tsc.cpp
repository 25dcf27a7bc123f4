/*
 * The time-stamp counter: frequency calibration (CPUID, MSRs, the PIT, the HPET or PM timer),
 * the per-CPU scheduler-clock scale, the early and final TSC clock sources with the delayed
 * refinement, and the bookkeeping of an unstable TSC.
 */
#define pr_fmt(fmt) "tsc: " fmt

#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/errno.h>
#include <quarn/printk.h>
#include <quarn/string.h>
#include <quarn/percpu.h>
#include <quarn/cpumask.h>
#include <quarn/delay.h>
#include <quarn/jiffies.h>
#include <quarn/timer.h>
#include <quarn/workqueue.h>
#include <quarn/clocksource.h>
#include <quarn/sched_clock.h>
#include <quarn/acpi_pmtmr.h>
#include <quarn/nodemask.h>
#include <asm/tsc.h>
#include <asm/timer.h>
#include <asm/hpet.h>
#include <asm/io.h>
#include <asm/cpu.h>
#include <asm/msr.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include <asm/cpu_device_id.h>
#include <asm/delay.h>
#include <asm/irqflags.h>
#include <asm/i8259.h>
#include <asm/x86_init.h>
#include <asm/paravirt_types.h>

unsigned int cpu_khz;
unsigned int tsc_khz;
static int tsc_unstable;
int tsc_clocksource_reliable;
int no_tsc_watchdog;
static int no_sched_irq_time;
static u32 art_to_tsc_numerator;
static u32 art_to_tsc_denominator;
static u64 art_to_tsc_offset;
static struct clocksource *art_related_clocksource;
/* On: native_sched_clock reads the TSC. */
static bool __use_tsc;
static u64 cyc2ns_suspend;

extern unsigned long lpj_fine;
extern unsigned long loops_per_jiffy;
extern struct paravirt_patch_template pv_ops;

#define TSC_HZ 250

/* ---- per-CPU scheduler-clock scale ---- */

struct cyc2ns {
	struct cyc2ns_data data[2];
	u32 seq;
} __aligned(64);

static DEFINE_PER_CPU(struct cyc2ns, cyc2ns);

static inline void cyc2ns_read(struct cyc2ns *c2n, struct cyc2ns_data *data)
{
	u32 seq;
	do {
		seq = __atomic_load_n(&c2n->seq, __ATOMIC_ACQUIRE);
		const struct cyc2ns_data *d = &c2n->data[seq & 1];
		data->cyc2ns_offset = READ_ONCE(d->cyc2ns_offset);
		data->cyc2ns_mul = READ_ONCE(d->cyc2ns_mul);
		data->cyc2ns_shift = READ_ONCE(d->cyc2ns_shift);
		__atomic_thread_fence(__ATOMIC_ACQUIRE);
	} while (unlikely(seq != __atomic_load_n(&c2n->seq, __ATOMIC_RELAXED)));
}

void cyc2ns_read_begin(struct cyc2ns_data *data)
{
	cyc2ns_read(this_cpu_ptr(&cyc2ns), data);
}

void cyc2ns_read_end(void)
{
}

static inline u64 cycles_2_ns(u64 cyc)
{
	struct cyc2ns_data data;
	cyc2ns_read(this_cpu_ptr(&cyc2ns), &data);
	return data.cyc2ns_offset +
	       (u64)(((unsigned __int128)cyc * data.cyc2ns_mul) >> data.cyc2ns_shift);
}

static void __set_cyc2ns_scale(unsigned long khz, int cpu, u64 tsc_now)
{
	unsigned long long ns_now;
	struct cyc2ns_data data;
	struct cyc2ns *c2n;

	ns_now = cycles_2_ns(tsc_now);

	/* Cycles per millisecond to nanoseconds per millisecond, with no range limit. */
	clocks_calc_mult_shift(&data.cyc2ns_mul, &data.cyc2ns_shift, (u32)khz, 1000000, 0);
	/* The performance-event user page expects a shift of at most 31. */
	if (data.cyc2ns_shift == 32) {
		data.cyc2ns_shift = 31;
		data.cyc2ns_mul >>= 1;
	}
	/* Keep the clock continuous across the change. */
	data.cyc2ns_offset = ns_now - (u64)(((unsigned __int128)tsc_now * data.cyc2ns_mul) >> data.cyc2ns_shift);

	c2n = per_cpu_ptr(&cyc2ns, cpu);
	__atomic_fetch_add(&c2n->seq, 1, __ATOMIC_RELEASE);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	c2n->data[0] = data;
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	__atomic_fetch_add(&c2n->seq, 1, __ATOMIC_RELEASE);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	c2n->data[1] = data;
}

void set_cyc2ns_scale(unsigned long khz, int cpu, u64 tsc_now)
{
	unsigned long flags;

	if (!khz)
		return;
	local_irq_save(flags);
	sched_clock_idle_sleep_event();
	__set_cyc2ns_scale(khz, cpu, tsc_now);
	sched_clock_idle_wakeup_event();
	local_irq_restore(flags);
}

unsigned long long native_sched_clock(void)
{
	if (likely(__use_tsc))
		return cycles_2_ns(rdtsc());
	/* No TSC: the tick, counted from its start value. */
	return (jiffies_64 - (u64)INITIAL_JIFFIES) * (1000000000ULL / TSC_HZ);
}

u64 native_sched_clock_from_tsc(u64 tsc)
{
	return cycles_2_ns(tsc);
}

bool using_native_sched_clock(void)
{
	return !pv_ops.time.sched_clock || pv_ops.time.sched_clock == native_sched_clock;
}

u64 sched_clock(void)
{
	unsigned long long (*fn)(void) = pv_ops.time.sched_clock;
	return fn ? fn() : native_sched_clock();
}

static void tsc_enable_sched_clock(void)
{
	tsc_store_and_check_tsc_adjust(true);
	this_cpu_ptr(&cyc2ns)->seq = 0;
	__set_cyc2ns_scale(tsc_khz, smp_processor_id(), rdtsc());
	__use_tsc = true;
}

/* ---- options ---- */

static int __init tsc_setup(char *str)
{
	if (!str)
		return 1;
	if (!strcmp(str, "reliable"))
		tsc_clocksource_reliable = 1;
	if (!strncmp(str, "noirqtime", 9))
		no_sched_irq_time = 1;
	if (!strcmp(str, "unstable"))
		mark_tsc_unstable("boot parameter");
	if (!strcmp(str, "nowatchdog"))
		no_tsc_watchdog = 1;
	return 1;
}
__setup("tsc=", tsc_setup);

static int __init notsc_setup(char *str)
{
	mark_tsc_unstable("boot parameter notsc");
	return 1;
}
__setup("notsc", notsc_setup);

/* ---- CPUID and MSR calibration ---- */

unsigned long native_calibrate_tsc(void)
{
	unsigned int eax_denominator, ebx_numerator, ecx_hz, edx;
	unsigned int crystal_khz;

	if (boot_cpu_data.x86_vendor != X86_VENDOR_INTEL || boot_cpu_data.cpuid_level < 0x15)
		return 0;

	cpuid(0x15, &eax_denominator, &ebx_numerator, &ecx_hz, &edx);
	if (ebx_numerator == 0 || eax_denominator == 0)
		return 0;

	crystal_khz = ecx_hz / 1000;
	if (crystal_khz == 0 && boot_cpu_data.x86_model == 0x5F)
		crystal_khz = 25000;
	if (crystal_khz != 0)
		setup_force_cpu_cap(X86_FEATURE_TSC_KNOWN_FREQ);

	if (crystal_khz == 0 && boot_cpu_data.cpuid_level >= 0x16) {
		unsigned int eax_base_mhz, ebx, ecx;
		cpuid(0x16, &eax_base_mhz, &ebx, &ecx, &edx);
		crystal_khz = eax_base_mhz * 1000 * eax_denominator / ebx_numerator;
	}
	if (crystal_khz == 0)
		return 0;

	if (boot_cpu_data.x86_model == 0x5C)
		setup_force_cpu_cap(X86_FEATURE_TSC_RELIABLE);

	lapic_timer_period = crystal_khz * 1000 / TSC_HZ;
	return (unsigned long)crystal_khz * ebx_numerator / eax_denominator;
}

struct muldiv {
	u32 multiplier;
	u32 divider;
};

struct freq_desc {
	bool use_msr_plat;
	struct muldiv muldiv[16];
	u32 freqs[16];
	u32 mask;
};

static const struct freq_desc freq_desc_pnw = { false, {}, { 0, 0, 0, 0, 0, 99840, 0, 83200 }, 0x07 };
static const struct freq_desc freq_desc_clv = { false, {}, { 0, 133200, 0, 0, 0, 99840, 0, 83200 }, 0x07 };
static const struct freq_desc freq_desc_byt = {
	true, { { 5, 6 }, { 1, 1 }, { 4, 3 }, { 7, 6 }, { 4, 5 } }, {}, 0x07 };
static const struct freq_desc freq_desc_tng = { true, { { 0, 0 }, { 1, 1 }, { 4, 3 } }, {}, 0x07 };
static const struct freq_desc freq_desc_cht = {
	true, { { 5, 6 }, { 1, 1 }, { 4, 3 }, { 7, 6 }, { 4, 5 }, { 14, 15 }, { 9, 10 }, { 8, 9 }, { 7, 8 } }, {}, 0x0F };
static const struct freq_desc freq_desc_ann = { true, { { 5, 6 }, { 1, 1 }, { 4, 3 }, { 1, 1 } }, {}, 0x0F };
static const struct freq_desc freq_desc_lgm = {
	true, {}, { 78000, 78000, 78000, 78000, 78000, 78000, 78000, 78000,
		    78000, 78000, 78000, 78000, 78000, 78000, 78000, 78000 }, 0x0F };

static const struct x86_cpu_id tsc_msr_cpu_ids[] = {
	X86_MATCH_INTEL_FAM6_MODEL(0x27, &freq_desc_pnw),
	X86_MATCH_INTEL_FAM6_MODEL(0x35, &freq_desc_clv),
	X86_MATCH_INTEL_FAM6_MODEL(0x37, &freq_desc_byt),
	X86_MATCH_INTEL_FAM6_MODEL(0x4A, &freq_desc_tng),
	X86_MATCH_INTEL_FAM6_MODEL(0x4C, &freq_desc_cht),
	X86_MATCH_INTEL_FAM6_MODEL(0x5A, &freq_desc_ann),
	X86_MATCH_INTEL_FAM6_MODEL(0x75, &freq_desc_lgm),
	{},
};

unsigned long cpu_khz_from_msr(void)
{
	u32 lo, hi, ratio, freq, tscref;
	const struct freq_desc *freq_desc;
	const struct x86_cpu_id *id;
	unsigned long res;
	int index;

	id = x86_match_cpu(tsc_msr_cpu_ids);
	if (!id)
		return 0;
	freq_desc = (const struct freq_desc *)id->driver_data;

	if (freq_desc->use_msr_plat) {
		u64 v = rdmsrl(0xCE);
		ratio = (u32)(v >> 8) & 0xff;
	} else {
		u64 v = rdmsrl(0x198);
		hi = (u32)(v >> 32);
		ratio = (hi >> 8) & 0x1f;
	}

	lo = (u32)rdmsrl(0xCD);
	index = (int)(lo & freq_desc->mask);
	const struct muldiv *md = &freq_desc->muldiv[index];

	if (md->divider) {
		tscref = 100000 * md->multiplier;
		freq = (tscref + md->divider / 2) / md->divider;
		res = ((unsigned long)tscref * ratio + md->divider / 2) / md->divider;
	} else {
		freq = freq_desc->freqs[index];
		res = (unsigned long)freq * ratio;
	}
	if (freq == 0)
		pr_err("Error MSR_FSB_FREQ index %d is unknown\n", index);

	lapic_timer_period = freq * 1000 / TSC_HZ;
	setup_force_cpu_cap(X86_FEATURE_TSC_KNOWN_FREQ);
	setup_force_cpu_cap(X86_FEATURE_TSC_RELIABLE);
	return res;
}

/* ---- PIT calibration ---- */

static bool has_legacy_pic(void)
{
	return nr_legacy_irqs() != 0;
}

static inline int pit_verify_msb(unsigned char val)
{
	/* Low byte, then the high byte that is compared. */
	inb(0x42);
	return inb(0x42) == val;
}

static inline int pit_expect_msb(unsigned char val, u64 *tscp, unsigned long *deltap)
{
	int count;
	u64 tsc = 0, prev_tsc = 0;

	for (count = 0; count < 50000; count++) {
		if (!pit_verify_msb(val))
			break;
		prev_tsc = tsc;
		tsc = get_cycles();
	}
	*deltap = (unsigned long)(get_cycles() - prev_tsc);
	*tscp = tsc;
	/* Enough reads on the same value that the PIT and the TSC both work. */
	return count > 5;
}

#define MAX_QUICK_PIT_MS 50
#define MAX_QUICK_PIT_ITERATIONS (MAX_QUICK_PIT_MS * PIT_TICK_RATE_HZ / 1000 / 256)
#define PIT_TICK_RATE_HZ 1193182UL

static unsigned long quick_pit_calibrate(void)
{
	int i;
	u64 tsc, delta;
	unsigned long d1, d2;

	if (!has_legacy_pic())
		return 0;

	/* Gate of channel 2 high, speaker off; channel 2 mode 0, count 0xFFFF. */
	outb((inb(0x61) & ~0x02) | 0x01, 0x61);
	outb(0xb0, 0x43);
	outb(0xff, 0x42);
	outb(0xff, 0x42);
	pit_verify_msb(0);

	if (pit_expect_msb(0xff, &tsc, &d1)) {
		for (i = 1; i <= (int)MAX_QUICK_PIT_ITERATIONS; i++) {
			if (!pit_expect_msb((unsigned char)(0xff - i), &delta, &d2))
				break;
			delta -= tsc;
			/* The error bound can never fall below 500 ppm in the time left. */
			if (i == 1 && d1 + d2 >= (delta * MAX_QUICK_PIT_ITERATIONS) >> 11)
				return 0;
			if (d1 + d2 >= delta >> 11)
				continue;
			/* The PIT must still be on the next value, or it was read too late. */
			if (!pit_verify_msb((unsigned char)(0xfe - i)))
				break;
			delta *= PIT_TICK_RATE_HZ;
			delta /= (u64)i * 256 * 1000;
			pr_info("Fast TSC calibration using PIT\n");
			return (unsigned long)delta;
		}
	}
	pr_info("Fast TSC calibration failed\n");
	return 0;
}

/* Bound on the terminal-count poll: a PIT that never counts must not hang the boot. */
#define PIT_POLL_LIMIT 50000000UL

static unsigned long pit_calibrate_tsc(u32 latch, unsigned long ms, int loopmin)
{
	u64 tsc, t1, t2, delta;
	unsigned long tscmin, tscmax;
	unsigned long pitcnt;

	if (!has_legacy_pic()) {
		/* Keep the pass as long as a real one so that the references still get apart. */
		for (int i = 0; i < 5; i++)
			udelay(10000);
		return ~0UL;
	}

	outb((inb(0x61) & ~0x02) | 0x01, 0x61);
	outb(0xb0, 0x43);
	outb(latch & 0xff, 0x42);
	outb((latch >> 8) & 0xff, 0x42);

	tsc = t1 = t2 = get_cycles();
	pitcnt = 0;
	tscmax = 0;
	tscmin = ~0UL;
	while ((inb(0x61) & 0x20) == 0) {
		t2 = get_cycles();
		delta = t2 - tsc;
		tsc = t2;
		if ((unsigned long)(u32)delta < tscmin)
			tscmin = (u32)delta;
		if ((unsigned long)(u32)delta > tscmax)
			tscmax = (u32)delta;
		pitcnt++;
		if (pitcnt > PIT_POLL_LIMIT)
			return ~0UL;
	}

	/* Too few reads, or an SMI or a virtual-CPU stall in between: not usable. */
	if (pitcnt < (unsigned long)loopmin || tscmax > 10 * tscmin)
		return ~0UL;
	delta = t2 - t1;
	return (unsigned long)(delta / ms);
}

/* ---- reference calibration (HPET or PM timer) ---- */

u64 tsc_read_refs(u64 *p, int hpet)
{
	u64 t1, t2;
	u64 thresh = tsc_khz ? tsc_khz >> 5 : 0x20000;

	for (int i = 0; i < 5; i++) {
		t1 = get_cycles();
		if (hpet)
			*p = hpet_readl(HPET_COUNTER) & 0xFFFFFFFF;
		else
			*p = pmtmr_ioport ? (acpi_pm_read_verified() & ACPI_PM_MASK) : 0;
		t2 = get_cycles();
		if ((t2 - t1) < thresh)
			return t2;
	}
	return ~0ULL;
}

static unsigned long calc_hpet_ref(u64 deltatsc, u64 hpet1, u64 hpet2)
{
	u64 tmp;

	if (hpet2 < hpet1)
		hpet2 += 0x100000000ULL;
	hpet2 -= hpet1;
	tmp = hpet2 * hpet_readl(HPET_PERIOD);
	tmp /= 1000000;
	if (!tmp)
		return ~0UL;
	return (unsigned long)(deltatsc / tmp);
}

unsigned long calc_pmtimer_ref(u64 deltatsc, u64 pm1, u64 pm2)
{
	u64 tmp;

	if (!pm1 && !pm2)
		return ~0UL;
	if (pm2 < pm1)
		pm2 += (u64)ACPI_PM_MASK + 1;
	pm2 -= pm1;
	tmp = pm2 * 1000000000ULL;
	tmp /= PMTMR_TICKS_PER_SEC;
	/*
	 * The whole interval divides: intervals beyond 4.29 s (the PM timer wraps after 4.69 s)
	 * would lose their top bits in a 32-bit divisor and give a wildly wrong rate.
	 */
	if (!tmp)
		return ~0UL;
	return (unsigned long)(deltatsc / tmp);
}

#define CAL_MS 10
#define CAL_LATCH (PIT_TICK_RATE_HZ / (1000 / CAL_MS))
#define CAL_PIT_LOOPS 1000
#define CAL2_MS 50
#define CAL2_LATCH (PIT_TICK_RATE_HZ / (1000 / CAL2_MS))
#define CAL2_PIT_LOOPS 5000

unsigned long pit_hpet_ptimer_calibrate_cpu(void)
{
	u64 tsc1, tsc2, delta, ref1 = 0, ref2 = 0;
	unsigned long tsc_pit_min = ~0UL, tsc_ref_min = ~0UL;
	unsigned long flags, latch, ms;
	int hpet = is_hpet_enabled(), i, loopmin;

	latch = CAL_LATCH;
	ms = CAL_MS;
	loopmin = CAL_PIT_LOOPS;

	for (i = 0; i < 3; i++) {
		unsigned long tsc_pit_khz;

		/* Interrupts off only inside a pass: the references must bracket the PIT read. */
		local_irq_save(flags);
		tsc1 = tsc_read_refs(&ref1, hpet);
		tsc_pit_khz = pit_calibrate_tsc((u32)latch, ms, loopmin);
		tsc2 = tsc_read_refs(&ref2, hpet);
		local_irq_restore(flags);

		tsc_pit_min = min(tsc_pit_min, tsc_pit_khz);

		if (ref1 != ref2 && tsc1 != ~0ULL && tsc2 != ~0ULL) {
			tsc2 = (tsc2 - tsc1) * 1000000ULL;
			if (hpet)
				tsc2 = calc_hpet_ref(tsc2, ref1, ref2);
			else
				tsc2 = calc_pmtimer_ref(tsc2, ref1, ref2);
			tsc_ref_min = min(tsc_ref_min, (unsigned long)tsc2);

			/* Both agree within 10 %: take the reference. */
			delta = (u64)tsc_pit_min * 100;
			if ((u32)tsc_ref_min) {
				delta /= (u32)tsc_ref_min;
				if (delta >= 90 && delta <= 110) {
					pr_info("PIT calibration matches %s. %d loops\n", hpet ? "HPET" : "PMTIMER", i + 1);
					return tsc_ref_min;
				}
			}
		}

		/* The PIT failed twice (as under a hypervisor): one long pass instead. */
		if (i == 1 && tsc_pit_min == ~0UL) {
			latch = CAL2_LATCH;
			ms = CAL2_MS;
			loopmin = CAL2_PIT_LOOPS;
		}
	}

	if (tsc_pit_min == ~0UL) {
		pr_warn("Unable to calibrate against PIT\n");
		if (!hpet && !ref1 && !ref2) {
			pr_notice("No reference (HPET/PMTIMER) available\n");
			return 0;
		}
		if (tsc_ref_min == ~0UL) {
			pr_warn("HPET/PMTIMER calibration failed\n");
			return 0;
		}
		pr_info("using %s reference calibration\n", hpet ? "HPET" : "PMTIMER");
		return tsc_ref_min;
	}

	if (!hpet && !ref1 && !ref2) {
		pr_info("Using PIT calibration value\n");
		return tsc_pit_min;
	}
	if (tsc_ref_min == ~0UL) {
		pr_warn("HPET/PMTIMER calibration failed. Using PIT calibration.\n");
		return tsc_pit_min;
	}
	pr_warn("PIT calibration deviates from %s: %lu %lu\n", hpet ? "HPET" : "PMTIMER", tsc_pit_min, tsc_ref_min);
	pr_info("Using PIT calibration value\n");
	return tsc_pit_min;
}

unsigned long native_calibrate_cpu_early(void)
{
	unsigned long flags, fast_calibrate = 0;

	if (boot_cpu_data.x86_vendor == X86_VENDOR_INTEL && boot_cpu_data.cpuid_level >= 0x16) {
		unsigned int eax, ebx, ecx, edx;
		cpuid(0x16, &eax, &ebx, &ecx, &edx);
		fast_calibrate = (unsigned long)eax * 1000;
	}
	if (!fast_calibrate)
		fast_calibrate = cpu_khz_from_msr();
	if (!fast_calibrate) {
		local_irq_save(flags);
		fast_calibrate = quick_pit_calibrate();
		local_irq_restore(flags);
	}
	return fast_calibrate;
}

unsigned long native_calibrate_cpu(void)
{
	unsigned long tsc_freq = native_calibrate_cpu_early();
	if (!tsc_freq)
		tsc_freq = pit_hpet_ptimer_calibrate_cpu();
	return tsc_freq;
}

void recalibrate_cpu_khz(void)
{
}

bool determine_cpu_tsc_frequencies(bool early)
{
	/* Only one calibration per boot. */
	WARN_ON(cpu_khz || tsc_khz);

	if (early) {
		cpu_khz = (unsigned int)x86_platform.calibrate_cpu();
		tsc_khz = (unsigned int)x86_platform.calibrate_tsc();
	} else {
		/* The late pass is the slow calibration, which needs the HPET or PM timer. */
		WARN_ON(x86_platform.calibrate_cpu != native_calibrate_cpu);
		cpu_khz = (unsigned int)pit_hpet_ptimer_calibrate_cpu();
	}

	if (tsc_khz == 0)
		tsc_khz = cpu_khz;
	else if (10 * (unsigned long)abs((long)cpu_khz - (long)tsc_khz) > tsc_khz)
		cpu_khz = tsc_khz;

	if (tsc_khz == 0)
		return false;

	pr_info("Detected %lu.%03lu MHz processor\n", (unsigned long)cpu_khz / 1000, (unsigned long)cpu_khz % 1000);
	if (cpu_khz != tsc_khz)
		pr_info("Detected %lu.%03lu MHz TSC", (unsigned long)tsc_khz / 1000, (unsigned long)tsc_khz % 1000);
	return true;
}

/* ---- clock sources ---- */

static u64 read_tsc(struct clocksource *cs)
{
	return rdtsc_ordered();
}

static void tsc_resume(struct clocksource *cs)
{
	tsc_verify_tsc_adjust(true);
}

static void tsc_cs_mark_unstable(struct clocksource *cs)
{
	if (tsc_unstable)
		return;
	tsc_unstable = 1;
	if (using_native_sched_clock())
		clear_sched_clock_stable();
	pr_info("Marking TSC unstable due to clocksource watchdog\n");
}

static void tsc_cs_tick_stable(struct clocksource *cs)
{
	if (tsc_unstable)
		return;
	if (using_native_sched_clock())
		sched_clock_tick_stable();
}

static struct clocksource clocksource_tsc_early = {
	.read = read_tsc,
	.mask = CLOCKSOURCE_MASK(64),
	.archdata = { VCLOCK_TSC },
	.name = "tsc-early",
	.rating = 299,
	.flags = CS_CONTINUOUS | CS_MUST_VERIFY,
	.resume = tsc_resume,
	.mark_unstable = tsc_cs_mark_unstable,
	.tick_stable = tsc_cs_tick_stable,
};

static struct clocksource clocksource_tsc = {
	.read = read_tsc,
	.mask = CLOCKSOURCE_MASK(64),
	.archdata = { VCLOCK_TSC },
	.name = "tsc",
	.rating = 300,
	.flags = CS_CONTINUOUS | CS_VALID_FOR_HRES | CS_MUST_VERIFY,
	.resume = tsc_resume,
	.mark_unstable = tsc_cs_mark_unstable,
	.tick_stable = tsc_cs_tick_stable,
};

void mark_tsc_unstable(const char *reason)
{
	if (tsc_unstable)
		return;
	tsc_unstable = 1;
	if (using_native_sched_clock())
		clear_sched_clock_stable();
	pr_info("Marking TSC unstable due to %s\n", reason);
	clocksource_mark_unstable(&clocksource_tsc_early);
	clocksource_mark_unstable(&clocksource_tsc);
}

int check_tsc_unstable(void)
{
	return tsc_unstable;
}

void tsc_disable_clocksource_watchdog(void)
{
	clocksource_tsc_early.flags &= ~CS_MUST_VERIFY;
	clocksource_tsc.flags &= ~CS_MUST_VERIFY;
}

int unsynchronized_tsc(void)
{
	if (!boot_cpu_has(X86_FEATURE_TSC) || tsc_unstable)
		return 1;
	if (apic_is_clustered_box())
		return 1;
	if (boot_cpu_has(X86_FEATURE_CONSTANT_TSC))
		return 0;
	if (tsc_clocksource_reliable)
		return 0;
	/* Other vendors' TSCs are not known to run in step across packages. */
	if (boot_cpu_data.x86_vendor != X86_VENDOR_INTEL && num_possible_cpus() > 1)
		return 1;
	return 0;
}

/* ---- ART ---- */

struct system_counterval_t convert_art_to_tsc(u64 art)
{
	u64 tmp, res, rem;
	struct system_counterval_t r = { 0, art_related_clocksource };

	if (!art_to_tsc_denominator)
		return r;
	rem = art % art_to_tsc_denominator;
	res = (art / art_to_tsc_denominator) * art_to_tsc_numerator;
	tmp = rem * art_to_tsc_numerator;
	res += tmp / art_to_tsc_denominator;
	r.cycles = res + art_to_tsc_offset;
	return r;
}

struct system_counterval_t convert_art_ns_to_tsc(u64 art_ns)
{
	u64 tmp, res, rem;

	rem = art_ns % 1000000;
	res = (art_ns / 1000000) * tsc_khz;
	tmp = rem * tsc_khz;
	res += tmp / 1000000;
	return { res, art_related_clocksource };
}

static void detect_art(void)
{
	if (boot_cpu_data.cpuid_level < 0x15)
		return;
	if (boot_cpu_has(X86_FEATURE_HYPERVISOR) || !boot_cpu_has(X86_FEATURE_NONSTOP_TSC) ||
	    !boot_cpu_has(X86_FEATURE_TSC_ADJUST) || tsc_async_resets_declared())
		return;

	unsigned int unused;
	cpuid(0x15, &art_to_tsc_denominator, &art_to_tsc_numerator, &unused, &unused);
	if (art_to_tsc_denominator == 0)
		return;
	art_to_tsc_offset = rdmsrl(0x3B);
	setup_force_cpu_cap(X86_FEATURE_ART);
}

/* ---- start-up ---- */

void tsc_early_init(void)
{
	if (!boot_cpu_has(X86_FEATURE_TSC))
		return;
	/* An SGI UV system synchronises its TSCs itself; not supported here. */
	if (!determine_cpu_tsc_frequencies(true))
		return;
	loops_per_jiffy = (unsigned long)tsc_khz * 1000 / TSC_HZ;
	tsc_enable_sched_clock();
}

void tsc_init(void)
{
	if (x86_platform.calibrate_cpu == native_calibrate_cpu_early)
		x86_platform.calibrate_cpu = native_calibrate_cpu;

	if (!boot_cpu_has(X86_FEATURE_TSC)) {
		setup_clear_cpu_cap(X86_FEATURE_TSC_DEADLINE_TIMER);
		return;
	}

	if (!tsc_khz) {
		/* The early pass failed or was skipped: the slow one, now that HPET and PM timer exist. */
		if (!determine_cpu_tsc_frequencies(false)) {
			mark_tsc_unstable("could not calculate TSC khz");
			setup_clear_cpu_cap(X86_FEATURE_TSC_DEADLINE_TIMER);
			return;
		}
		tsc_enable_sched_clock();
	}

	/* Every other CPU starts with the boot CPU's scale. */
	struct cyc2ns *boot = this_cpu_ptr(&cyc2ns);
	int this_cpu = smp_processor_id();
	int cpu;
	for_each_possible_cpu(cpu) {
		if (cpu == this_cpu)
			continue;
		struct cyc2ns *c2n = per_cpu_ptr(&cyc2ns, cpu);
		c2n->data[0] = boot->data[0];
		c2n->data[1] = boot->data[1];
		c2n->seq = 0;
	}

	lpj_fine = (unsigned long)tsc_khz * 1000 / TSC_HZ;
	use_tsc_delay();

	if (boot_cpu_has(X86_FEATURE_TSC_RELIABLE))
		tsc_clocksource_reliable = 1;
	if (boot_cpu_has(X86_FEATURE_CONSTANT_TSC) && boot_cpu_has(X86_FEATURE_NONSTOP_TSC) &&
	    boot_cpu_has(X86_FEATURE_TSC_ADJUST) && nr_online_nodes <= 2)
		tsc_disable_clocksource_watchdog();

	if (unsynchronized_tsc()) {
		mark_tsc_unstable("TSCs unsynchronized");
		return;
	}

	if (tsc_clocksource_reliable || no_tsc_watchdog)
		tsc_disable_clocksource_watchdog();

	clocksource_register_khz(&clocksource_tsc_early, tsc_khz);
	detect_art();
}

/* ---- refined calibration ---- */

/*
 * A delayed work item: it tells every CPU's local APIC timer the new rate and may switch the
 * clock source, and both want a task context.
 */
static void tsc_refine_calibration_work(struct work_struct *work);
static DECLARE_DELAYED_WORK(tsc_irqwork, tsc_refine_calibration_work);

static void tsc_refine_calibration_work(struct work_struct *work)
{
	static u64 tsc_start = ~0ULL, ref_start;
	static int hpet;
	u64 tsc_stop, ref_stop, delta;
	unsigned long freq;
	int cpu;

	if (tsc_unstable)
		goto unreg;

	/* First run, or a disturbed sample: take the start readings and come back in a second. */
	if (tsc_start == ~0ULL) {
restart:
		hpet = is_hpet_enabled();
		tsc_start = tsc_read_refs(&ref_start, hpet);
		schedule_delayed_work(&tsc_irqwork, HZ);
		return;
	}

	tsc_stop = tsc_read_refs(&ref_stop, hpet);
	if (ref_start == ref_stop)
		goto out;
	if (tsc_stop == ~0ULL)
		goto restart;

	delta = tsc_stop - tsc_start;
	delta *= 1000000ULL;
	if (hpet)
		freq = calc_hpet_ref(delta, ref_start, ref_stop);
	else
		freq = calc_pmtimer_ref(delta, ref_start, ref_stop);

	/* More than 1 % away from the boot value: something disturbed the measurement. */
	if ((unsigned long)abs((long)tsc_khz - (long)freq) > tsc_khz / 100)
		goto out;

	tsc_khz = (unsigned int)freq;
	pr_info("Refined TSC clocksource calibration: %lu.%03lu MHz\n", (unsigned long)tsc_khz / 1000,
		(unsigned long)tsc_khz % 1000);

	lapic_update_tsc_freq();
	for_each_possible_cpu(cpu)
		set_cyc2ns_scale(tsc_khz, cpu, tsc_stop);

out:
	if (tsc_unstable)
		goto unreg;
	if (boot_cpu_has(X86_FEATURE_ART))
		art_related_clocksource = &clocksource_tsc;
	clocksource_register_khz(&clocksource_tsc, tsc_khz);
unreg:
	clocksource_unregister(&clocksource_tsc_early);
}

static int __init init_tsc_clocksource(void)
{
	if (!boot_cpu_has(X86_FEATURE_TSC) || !tsc_khz)
		return 0;

	if (tsc_unstable) {
		clocksource_unregister(&clocksource_tsc_early);
		return 0;
	}
	if (boot_cpu_has(X86_FEATURE_NONSTOP_TSC_S3))
		clocksource_tsc.flags |= CS_SUSPEND_NONSTOP;

	/* Known from the hardware: no refinement. */
	if (boot_cpu_has(X86_FEATURE_TSC_KNOWN_FREQ)) {
		if (boot_cpu_has(X86_FEATURE_ART))
			art_related_clocksource = &clocksource_tsc;
		clocksource_register_khz(&clocksource_tsc, tsc_khz);
		clocksource_unregister(&clocksource_tsc_early);
		return 0;
	}

	schedule_delayed_work(&tsc_irqwork, 0);
	return 0;
}
device_initcall(init_tsc_clocksource);

/* ---- loops per jiffy, suspend ---- */

unsigned long calibrate_delay_is_known(void)
{
	/* Package siblings share a constant TSC: no topology maps yet, so nothing is known. */
	return 0;
}

void tsc_save_sched_clock_state(void)
{
	if (!sched_clock_stable())
		return;
	cyc2ns_suspend = sched_clock();
}

void tsc_restore_sched_clock_state(void)
{
	unsigned long long offset;
	unsigned long flags;
	int cpu;

	if (!sched_clock_stable())
		return;

	local_irq_save(flags);
	/* Continue from the value saved at suspend, on every CPU. */
	this_cpu_ptr(&cyc2ns)->data[0].cyc2ns_offset = 0;
	this_cpu_ptr(&cyc2ns)->data[1].cyc2ns_offset = 0;
	offset = cyc2ns_suspend - sched_clock();
	for_each_possible_cpu(cpu) {
		per_cpu_ptr(&cyc2ns, cpu)->data[0].cyc2ns_offset = offset;
		per_cpu_ptr(&cyc2ns, cpu)->data[1].cyc2ns_offset = offset;
	}
	local_irq_restore(flags);
}
