/*
 * Hyper-V guest timers under software emulation: detection finds nothing; the clock source and
 * the synthetic timer run on made-up CPUID answers and a register file whose reference time
 * follows the TSC as the hypervisor's would, so the live timekeeping may switch to it safely.
 */
#include <quarn/ktest.h>
#include <quarn/kernel.h>
#include <quarn/string.h>
#include <quarn/errno.h>
#include <quarn/clocksource.h>
#include <quarn/clockchips.h>
#include <quarn/tick.h>
#include <quarn/vdso_datapage.h>
#include <asm/cpufeature.h>
#include <asm/hypervisor.h>
#include <asm/irqflags.h>
#include <asm/irq_vectors.h>
#include <asm/mshyperv.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/tsc.h>

namespace {

struct written {
	u32 msr;
	u64 val;
};

struct {
	char sig[12];
	u32 max_leaf, features, misc;
	u64 reference_tsc; /* the register's value */
	u64 fixed_tsc;     /* non-zero: the TSC reads this */
	written writes[32];
	unsigned int nr_writes;
	unsigned long long (*sched_clock)(void);
} fake;

u64 fake_tsc(void)
{
	return fake.fixed_tsc ? fake.fixed_tsc : rdtsc_ordered();
}

/* Reference time in 100 ns units, from the TSC and its known rate. */
u64 ref_from_tsc(u64 tsc)
{
	return (u64)((unsigned __int128)tsc * 10000 / tsc_khz);
}

void fake_cpuid(u32 leaf, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
	*eax = *ebx = *ecx = *edx = 0;
	if (leaf == HYPERV_CPUID_VENDOR_AND_MAX_FUNCTIONS) {
		*eax = fake.max_leaf;
		memcpy(ebx, &fake.sig[0], 4);
		memcpy(ecx, &fake.sig[4], 4);
		memcpy(edx, &fake.sig[8], 4);
	} else if (leaf == HYPERV_CPUID_FEATURES) {
		*eax = fake.features;
		*edx = fake.misc;
	}
}

u64 fake_read_msr(u32 msr)
{
	if (msr == HV_X64_MSR_TIME_REF_COUNT)
		return ref_from_tsc(fake_tsc());
	if (msr == HV_X64_MSR_REFERENCE_TSC)
		return fake.reference_tsc;
	return 0;
}

/* Enabling the reference page makes the "hypervisor" fill it: scale = 10^4 / tsc_khz in 0.64. */
void fake_write_msr(u32 msr, u64 val)
{
	if (fake.nr_writes < ARRAY_SIZE(fake.writes))
		fake.writes[fake.nr_writes] = { msr, val };
	fake.nr_writes++;
	if (msr == HV_X64_MSR_REFERENCE_TSC) {
		fake.reference_tsc = val;
		struct ms_hyperv_tsc_page *pg = hv_get_tsc_page();
		if (val & HV_X64_MSR_TSC_REFERENCE_ENABLE) {
			pg->tsc_scale = (u64)(((unsigned __int128)10000 << 64) / tsc_khz);
			pg->tsc_offset = 0;
			pg->tsc_sequence = 1;
		} else {
			pg->tsc_sequence = 0;
		}
	}
}

void fake_set_sched_clock(unsigned long long (*fn)(void))
{
	fake.sched_clock = fn;
}

const struct hv_guest_hw fake_hw = { fake_cpuid, fake_read_msr, fake_write_msr, fake_tsc,
				     fake_set_sched_clock };

/* The register file with the given feature words; everything the cases change is put back. */
class fake_hyperv {
public:
	fake_hyperv(u32 features, u32 misc) : saved_hw_(hv_hw), saved_info_(ms_hyperv)
	{
		memset(&fake, 0, sizeof(fake));
		memcpy(fake.sig, HYPERV_SIGNATURE, sizeof(fake.sig));
		fake.max_leaf = 0x40000005;
		fake.features = features;
		fake.misc = misc;
		fake.reference_tsc = 0xfedcb000 | 0x5a0; /* some address, reserved low bits */
		hv_hw = &fake_hw;
	}
	~fake_hyperv()
	{
		if (hyperv_cs)
			(void)clocksource_unregister(hyperv_cs);
		hyperv_cs = nullptr;
		hyperv_cs_tsc.archdata.vclock_mode = VDSO_CLOCKMODE_NONE;
		hv_hw->write_msr(HV_X64_MSR_REFERENCE_TSC, 0);
		hv_sched_clock_offset = 0;
		hv_hw = saved_hw_;
		ms_hyperv = saved_info_;
	}
	fake_hyperv(const fake_hyperv &) = delete;
	fake_hyperv &operator=(const fake_hyperv &) = delete;

private:
	const struct hv_guest_hw *saved_hw_;
	struct ms_hyperv_info saved_info_;
};

const written *find_write(u32 msr, unsigned int nth = 0)
{
	for (unsigned int i = 0; i < fake.nr_writes && i < ARRAY_SIZE(fake.writes); i++)
		if (fake.writes[i].msr == msr && nth-- == 0)
			return &fake.writes[i];
	return nullptr;
}

/* Software emulation announces no Hyper-V: nothing was set up at boot. */
void nothing_detected_under_emulation(struct ktest *t)
{
	KEXPECT_FALSE(t, hypervisor_is_type(X86_HYPER_MS_HYPERV));
	KEXPECT_EQ(t, ms_hyperv_detect(), 0u);
	KEXPECT_EQ(t, ms_hyperv.features, 0u);
	KEXPECT_TRUE(t, hyperv_cs == nullptr);
	KEXPECT_TRUE(t, hv_stimer_device(0) == nullptr);
	KEXPECT_TRUE(t, x86_hyper_ms_hyperv.detect == ms_hyperv_detect);
	KEXPECT_TRUE(t, x86_hyper_ms_hyperv.init.init_platform == ms_hyperv_init_platform);
}

void detection_table(struct ktest *t)
{
	static const struct {
		const char *sig;
		u32 max_leaf;
		bool hypervisor_bit;
		u32 want;
	} cases[] = {
		{ "Microsoft Hv", 0x40000005, true, 1 },
		{ "Microsoft Hv", 0x40000003, true, 1 },
		{ "Microsoft Hv", 0x40000002, true, 0 }, /* no features leaf */
		{ "KVMKVMKVM\0\0\0", 0x40000005, true, 0 },
		{ "Microsoft Hv", 0x40000005, false, 0 }, /* CPUID says: no hypervisor */
	};
	struct cpuinfo_x86 *c = &boot_cpu_data;
	const unsigned int bit = X86_FEATURE_HYPERVISOR;
	bool had_bit = boot_cpu_has(X86_FEATURE_HYPERVISOR);

	for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
		fake_hyperv hv(0, 0);
		memcpy(fake.sig, cases[i].sig, sizeof(fake.sig));
		fake.max_leaf = cases[i].max_leaf;
		if (cases[i].hypervisor_bit)
			c->x86_capability[bit / 32] |= 1u << (bit % 32);
		else
			c->x86_capability[bit / 32] &= ~(1u << (bit % 32));
		if (!KEXPECT_EQ(t, ms_hyperv_detect(), cases[i].want))
			pr_info("ktest:     case %u\n", i);
	}
	if (had_bit)
		c->x86_capability[bit / 32] |= 1u << (bit % 32);
	else
		c->x86_capability[bit / 32] &= ~(1u << (bit % 32));
}

/*
 * With the reference TSC page the page clock is chosen: the register gets the page's address
 * with enable set and its reserved bits kept, the vDSO may read the page, and the scheduler
 * clock reads the page from the offset taken at the switch.
 */
void reference_page_clock(struct ktest *t)
{
	fake_hyperv hv(HV_MSR_REFERENCE_TSC_AVAILABLE | HV_MSR_TIME_REF_COUNT_AVAILABLE, 0);

	ms_hyperv_init_platform();
	KEXPECT_EQ(t, ms_hyperv.features, HV_MSR_REFERENCE_TSC_AVAILABLE | HV_MSR_TIME_REF_COUNT_AVAILABLE);
	KASSERT_TRUE(t, hyperv_cs == &hyperv_cs_tsc);
	const written *w = find_write(HV_X64_MSR_REFERENCE_TSC);
	KASSERT_TRUE(t, w != nullptr);
	KEXPECT_EQ(t, w->val, 0x5a0ul | 1 | (u64)slow_virt_to_phys(hv_get_tsc_page()));
	KEXPECT_EQ(t, (u64)slow_virt_to_phys(hv_get_tsc_page()) & 0xfff, 0ul);
	KEXPECT_EQ(t, hyperv_cs_tsc.archdata.vclock_mode, VDSO_CLOCKMODE_HVCLOCK);
	KEXPECT_STREQ(t, hyperv_cs_tsc.name, "hyperv_clocksource_tsc_page");
	KEXPECT_EQ(t, hyperv_cs_tsc.rating, 400);
	KEXPECT_TRUE(t, fake.sched_clock == read_hv_sched_clock_tsc);

	/* The page and the register tell the same time. */
	u64 before = read_hv_clock_msr(nullptr);
	u64 page = read_hv_clock_tsc(&hyperv_cs_tsc);
	u64 after = read_hv_clock_msr(nullptr);
	KEXPECT_LE(t, before, page + 1);
	KEXPECT_LE(t, page, after);
	KEXPECT_GE(t, page, hv_sched_clock_offset);
	unsigned long long ns = read_hv_sched_clock_tsc();
	KEXPECT_EQ(t, ns % 100, 0ull);
	KEXPECT_LE(t, ns, (read_hv_clock_msr(nullptr) - hv_sched_clock_offset) * 100);

	/*
	 * The arithmetic on fixed values, and an invalid page falling back to the register. The
	 * clock may be the system's: nothing else reads it while interrupts are off here.
	 */
	struct ms_hyperv_tsc_page *pg = hv_get_tsc_page();
	unsigned long flags;
	local_irq_save(flags);
	u64 scale = pg->tsc_scale;
	fake.fixed_tsc = 3000000;
	pg->tsc_scale = 0x8000000000000000ull; /* one half */
	pg->tsc_offset = 1000;
	u64 fixed = read_hv_clock_tsc(&hyperv_cs_tsc);
	pg->tsc_offset = -1000;
	u64 negative = read_hv_clock_tsc(&hyperv_cs_tsc);
	pg->tsc_sequence = 0;
	u64 fallback = read_hv_clock_tsc(&hyperv_cs_tsc);
	pg->tsc_sequence = 1;
	pg->tsc_scale = scale;
	pg->tsc_offset = 0;
	fake.fixed_tsc = 0;
	local_irq_restore(flags);
	KEXPECT_EQ(t, fixed, 1501000ul);
	KEXPECT_EQ(t, negative, 1499000ul);
	KEXPECT_EQ(t, fallback, ref_from_tsc(3000000));
}

/* Only the reference-count register: the register clock, no vDSO mode, no page. */
void register_clock_and_none(struct ktest *t)
{
	{
		fake_hyperv hv(HV_MSR_TIME_REF_COUNT_AVAILABLE, 0);
		ms_hyperv_init_platform();
		KASSERT_TRUE(t, hyperv_cs == &hyperv_cs_msr);
		KEXPECT_STREQ(t, hyperv_cs_msr.name, "hyperv_clocksource_msr");
		KEXPECT_EQ(t, hyperv_cs_msr.archdata.vclock_mode, VDSO_CLOCKMODE_NONE);
		KEXPECT_TRUE(t, find_write(HV_X64_MSR_REFERENCE_TSC) == nullptr);
		KEXPECT_TRUE(t, fake.sched_clock == read_hv_sched_clock_msr);
		u64 now = read_hv_clock_msr(&hyperv_cs_msr);
		KEXPECT_GE(t, now, hv_sched_clock_offset);
		KEXPECT_LE(t, read_hv_sched_clock_msr(), (read_hv_clock_msr(nullptr) - hv_sched_clock_offset) * 100);
	}
	{
		/* Neither: the emulated timers serve, nothing is installed. */
		fake_hyperv hv(HV_MSR_SYNTIMER_AVAILABLE, 0);
		ms_hyperv_init_platform();
		KEXPECT_TRUE(t, hyperv_cs == nullptr);
		KEXPECT_EQ(t, fake.nr_writes, 0u);
		KEXPECT_TRUE(t, fake.sched_clock == nullptr);
	}
}

/* The configuration word in both delivery modes, the expiry, and the shutdown order. */
void stimer_register_values(struct ktest *t)
{
	fake_hyperv hv(HV_MSR_TIME_REF_COUNT_AVAILABLE, 0);
	struct clock_event_device dev = {};
	bool saved_direct = direct_mode_enabled;
	int saved_sint = stimer0_message_sint, saved_vector = stimer0_vector;

	direct_mode_enabled = false;
	stimer0_message_sint = 2;
	KEXPECT_EQ(t, hv_ce_set_oneshot(&dev), 0);
	direct_mode_enabled = true;
	stimer0_vector = 0xed;
	KEXPECT_EQ(t, hv_ce_set_oneshot(&dev), 0);
	KASSERT_EQ(t, fake.nr_writes, 2u);
	KEXPECT_EQ(t, fake.writes[0].msr, HV_X64_MSR_STIMER0_CONFIG);
	KEXPECT_EQ(t, fake.writes[0].val, 0x20009ul);
	KEXPECT_EQ(t, fake.writes[1].val, 0x1ed9ul);

	/* The expiry is absolute: now in reference time plus the delta. */
	hyperv_cs = &hyperv_cs_msr;
	u64 before = read_hv_clock_msr(nullptr);
	KEXPECT_EQ(t, hv_ce_set_next_event(12345, &dev), 0);
	u64 after = read_hv_clock_msr(nullptr);
	hyperv_cs = nullptr;
	const written *w = find_write(HV_X64_MSR_STIMER0_COUNT);
	KASSERT_TRUE(t, w != nullptr);
	KEXPECT_GE(t, w->val, before + 12345);
	KEXPECT_LE(t, w->val, after + 12345);

	fake.nr_writes = 0;
	KEXPECT_EQ(t, hv_ce_shutdown(&dev), 0);
	KASSERT_EQ(t, fake.nr_writes, 2u);
	KEXPECT_EQ(t, fake.writes[0].msr, HV_X64_MSR_STIMER0_COUNT);
	KEXPECT_EQ(t, fake.writes[0].val, 0ul);
	KEXPECT_EQ(t, fake.writes[1].msr, HV_X64_MSR_STIMER0_CONFIG);
	KEXPECT_EQ(t, fake.writes[1].val, 0ul);

	direct_mode_enabled = saved_direct;
	stimer0_message_sint = saved_sint;
	stimer0_vector = saved_vector;
}

/*
 * Direct mode from allocation to clean-up: the vector is claimed, the device registered for
 * this CPU takes over its tick and programs the timer, an interrupt on the vector runs the
 * device's handler (which programs the next expiry), and clean-up gives the tick back and
 * releases the vector.
 */
void stimer_direct_mode_lifecycle(struct ktest *t)
{
	fake_hyperv hv(HV_MSR_SYNTIMER_AVAILABLE | HV_MSR_TIME_REF_COUNT_AVAILABLE, HV_STIMER_DIRECT_MODE_AVAILABLE);
	const unsigned int cpu = smp_processor_id();
	struct clock_event_device *old = tick_get_device((int)cpu)->evtdev;
	unsigned long flags;

	ms_hyperv_init_platform();
	KASSERT_EQ(t, hv_stimer_alloc(3), 0);
	KEXPECT_TRUE(t, direct_mode_enabled);
	KEXPECT_EQ(t, stimer0_vector, HYPERV_STIMER0_VECTOR);
	KEXPECT_NE(t, stimer0_irq, 0);
	KEXPECT_EQ(t, stimer0_message_sint, 3);

	struct clock_event_device *ce = hv_stimer_device(cpu);
	KASSERT_TRUE(t, ce != nullptr);
	KEXPECT_EQ(t, (unsigned long)ce & 63, 0ul);

	local_irq_save(flags);
	fake.nr_writes = 0;
	hv_stimer_init(cpu);
	bool took_tick = tick_get_device((int)cpu)->evtdev == ce;
	/* Registration shuts the timer down (0) before switching it to one-shot. */
	const written *cfg = find_write(HV_X64_MSR_STIMER0_CONFIG);
	for (unsigned int n = 1; cfg && !cfg->val; n++)
		cfg = find_write(HV_X64_MSR_STIMER0_CONFIG, n);
	bool armed = find_write(HV_X64_MSR_STIMER0_COUNT) != nullptr;
	unsigned int writes = fake.nr_writes;
	__asm__ __volatile__("int %0" ::"i"(HYPERV_STIMER0_VECTOR) : "memory");
	bool rearmed = fake.nr_writes > writes;
	local_irq_restore(flags);

	hv_stimer_global_cleanup();
	KEXPECT_TRUE(t, tick_get_device((int)cpu)->evtdev == old);
	KEXPECT_STREQ(t, ce->name, "Hyper-V clockevent");
	KEXPECT_EQ(t, ce->rating, 1000);
	KEXPECT_EQ(t, ce->features, CED_CAN_ONESHOT);
	KEXPECT_TRUE(t, took_tick);
	KASSERT_TRUE(t, cfg != nullptr);
	KEXPECT_EQ(t, cfg->val, 0x1ed9ul);
	KEXPECT_TRUE(t, armed);
	KEXPECT_TRUE(t, rearmed);
	KEXPECT_TRUE(t, hv_stimer_device(cpu) == nullptr);
	KEXPECT_EQ(t, stimer0_irq, 0);

	/* The released vector reaches no handler any more. */
	writes = fake.nr_writes;
	local_irq_save(flags);
	__asm__ __volatile__("int %0" ::"i"(HYPERV_STIMER0_VECTOR) : "memory");
	local_irq_restore(flags);
	KEXPECT_EQ(t, fake.nr_writes, writes);
	direct_mode_enabled = false;
}

/* Without synthetic timers nothing is registered; message mode claims no vector. */
void stimer_message_mode_and_absent(struct ktest *t)
{
	fake_hyperv hv(HV_MSR_TIME_REF_COUNT_AVAILABLE, 0);
	const unsigned int cpu = smp_processor_id();
	struct clock_event_device *old = tick_get_device((int)cpu)->evtdev;

	KASSERT_EQ(t, hv_stimer_alloc(2), 0);
	KEXPECT_FALSE(t, direct_mode_enabled);
	KEXPECT_EQ(t, stimer0_irq, 0);
	hv_stimer_init(cpu);
	KEXPECT_TRUE(t, tick_get_device((int)cpu)->evtdev == old);
	KEXPECT_TRUE(t, hv_stimer_device(cpu)->name == nullptr);
	hv_stimer_cleanup(cpu); /* no synthetic timers: nothing written */
	KEXPECT_EQ(t, fake.nr_writes, 0u);
	hv_stimer_free();
	KEXPECT_TRUE(t, hv_stimer_device(cpu) == nullptr);
}

} // namespace

KTEST_SUITE(hyperv, KTEST_CASE(nothing_detected_under_emulation), KTEST_CASE(detection_table),
	    KTEST_CASE(reference_page_clock), KTEST_CASE(register_clock_and_none),
	    KTEST_CASE(stimer_register_values), KTEST_CASE(stimer_direct_mode_lifecycle),
	    KTEST_CASE(stimer_message_mode_and_absent));
