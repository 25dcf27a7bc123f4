/*
 * Intel machine-check extensions and thermal monitoring on made-up hardware: software emulation
 * has neither the corrected-error interrupt nor the thermal sensor, so the register table
 * answers from a small register file and records what was written.
 */
#include <quarn/ktest.h>
#include <quarn/kernel.h>
#include <quarn/string.h>
#include <quarn/errno.h>
#include <quarn/jiffies.h>
#include <asm/apicdef.h>
#include <asm/cpufeature.h>
#include <asm/hardirq.h>
#include <asm/irq_vectors.h>
#include <asm/irqflags.h>
#include <asm/mce.h>
#include <asm/msr-index.h>
#include <asm/processor.h>
#include <asm/thermal.h>
#include "../../arch/x86/kernel/cpu/mce/internal.h"
#include "text_log.h"

namespace {

/* --- the register file ------------------------------------------------------------------ */

constexpr unsigned int NREGS = 48;

struct fake_hw {
	u32 msr[NREGS];
	u64 val[NREGS];
	unsigned int n;
	unsigned long no_cmci_banks; /* CTL2 of these banks does not keep the enable bit */
	u32 faulting_msr;            /* accesses to this one fail (0: none) */
	unsigned int writes;
	u32 apic_lvr, apic_lvtcmci, apic_lvtthmr;
	unsigned int lvtthmr_writes;
} fake;

u64 *fake_slot(u32 msr, bool create)
{
	for (unsigned int i = 0; i < fake.n; i++)
		if (fake.msr[i] == msr)
			return &fake.val[i];
	if (!create || fake.n == NREGS)
		return nullptr;
	fake.msr[fake.n] = msr;
	fake.val[fake.n] = 0;
	return &fake.val[fake.n++];
}

u64 fake_get(u32 msr)
{
	u64 *p = fake_slot(msr, false);
	return p ? *p : 0;
}

void fake_set(u32 msr, u64 v)
{
	*fake_slot(msr, true) = v;
}

bool fake_has(u32 msr)
{
	return fake_slot(msr, false) != nullptr;
}

u64 fake_rdmsr(u32 msr)
{
	return fake_get(msr);
}

void fake_wrmsr(u32 msr, u64 v)
{
	fake.writes++;
	if (msr >= MSR_IA32_MCx_CTL2(0) && msr < MSR_IA32_MCx_CTL2(MAX_NR_BANKS) &&
	    (fake.no_cmci_banks & BIT(msr - MSR_IA32_MCx_CTL2(0))))
		v &= ~MCI_CTL2_CMCI_EN;
	fake_set(msr, v);
}

int fake_rdmsr_safe(u32 msr, u64 *v)
{
	if (msr == fake.faulting_msr)
		return -EIO;
	*v = fake_get(msr);
	return 0;
}

int fake_wrmsr_safe(u32 msr, u64 v)
{
	if (msr == fake.faulting_msr)
		return -EIO;
	fake_wrmsr(msr, v);
	return 0;
}

u32 fake_apic_read(u32 reg)
{
	switch (reg) {
	case APIC_LVR:
		return fake.apic_lvr;
	case APIC_LVTCMCI:
		return fake.apic_lvtcmci;
	case APIC_LVTTHMR:
		return fake.apic_lvtthmr;
	default:
		return 0;
	}
}

void fake_apic_write(u32 reg, u32 v)
{
	if (reg == APIC_LVTCMCI)
		fake.apic_lvtcmci = v;
	if (reg == APIC_LVTTHMR) {
		fake.apic_lvtthmr = v;
		fake.lvtthmr_writes++;
	}
}

const struct mce_intel_hw fake_table = {
	.read_msr = fake_rdmsr,
	.write_msr = fake_wrmsr,
	.read_msr_safe = fake_rdmsr_safe,
	.write_msr_safe = fake_wrmsr_safe,
	.apic_read = fake_apic_read,
	.apic_write = fake_apic_write,
};

constexpr u32 LVR_MAXLVT6 = 6u << 16;

/*
 * Installs the register file as an Intel CPU with `banks` CMCI-capable banks and saves what the
 * cases change. Interrupts stay off: the CMCI state is this CPU's and its timer must not run a
 * storm round in between.
 */
struct intel_fixture {
	const struct mce_intel_hw *hw = mce_intel_hw;
	struct mca_config cfg = mca_cfg;
	u8 vendor = boot_cpu_data.x86_vendor;
	unsigned long owned = (*this_cpu_ptr(&mce_banks_owned))[0];
	unsigned long poll = (*this_cpu_ptr(&mce_poll_banks))[0];
	unsigned long ce_disabled = mce_banks_ce_disabled;
	unsigned long next_interval = this_cpu_read(mce_next_interval);
	void (*threshold_vector)(void) = mce_threshold_vector;
	void (*thermal_vector)(void) = smp_thermal_vector;
	int throt_en = therm_throt_en;
	u32 lvt_init = lvtthmr_init;
	unsigned long flags;

	explicit intel_fixture(int banks)
	{
		local_irq_save(flags);
		memset(&fake, 0, sizeof(fake));
		fake.apic_lvr = LVR_MAXLVT6;
		fake_set(MSR_IA32_MCG_CAP, (u64)banks | MCG_CMCI_P);
		mce_intel_hw = &fake_table;
		boot_cpu_data.x86_vendor = X86_VENDOR_INTEL;
		(*this_cpu_ptr(&mce_banks_owned))[0] = 0;
		(*this_cpu_ptr(&mce_poll_banks))[0] = ~0UL;
		mce_banks_ce_disabled = 0;
		this_cpu_write(cmci_storm_state, CMCI_STORM_NONE);
		this_cpu_write(cmci_storm_cnt, 0);
		this_cpu_write(cmci_time_stamp, jiffies);
		atomic_set(&cmci_storm_on_cpus, 0);
	}

	~intel_fixture()
	{
		mce_intel_hw = hw;
		mca_cfg = cfg;
		boot_cpu_data.x86_vendor = vendor;
		(*this_cpu_ptr(&mce_banks_owned))[0] = owned;
		(*this_cpu_ptr(&mce_poll_banks))[0] = poll;
		mce_banks_ce_disabled = ce_disabled;
		this_cpu_write(cmci_storm_state, CMCI_STORM_NONE);
		this_cpu_write(cmci_backoff_cnt, 0);
		atomic_set(&cmci_storm_on_cpus, 0);
		mce_threshold_vector = threshold_vector;
		smp_thermal_vector = thermal_vector;
		therm_throt_en = throt_en;
		lvtthmr_init = lvt_init;
		/* A storm re-armed this CPU's polling timer: put it back to the configured pace. */
		(void)del_timer(this_cpu_ptr(&mce_timer));
		this_cpu_write(mce_next_interval, next_interval);
		mce_start_timer(this_cpu_ptr(&mce_timer));
		local_irq_restore(flags);
	}
};

unsigned long owned_banks(void)
{
	return (*this_cpu_ptr(&mce_banks_owned))[0];
}

unsigned long polled_banks(void)
{
	return (*this_cpu_ptr(&mce_poll_banks))[0];
}

/* --- corrected-error interrupt ---------------------------------------------------------- */

/*
 * A bank another CPU enabled is neither owned nor polled here; a bank without CMCI stays
 * polled; a firmware-first bank is left alone; owned banks get threshold 1 and leave polling.
 */
void cmci_discover_takes_free_banks(struct ktest *t)
{
	intel_fixture fx(8);

	fake_set(MSR_IA32_MCx_CTL2(2), MCI_CTL2_CMCI_EN | 1); /* owned by another CPU */
	fake_set(MSR_IA32_MCx_CTL2(3), 0x20);                /* firmware threshold 32 */
	fake.no_cmci_banks = BIT(5);
	mce_banks_ce_disabled = BIT(6);

	cmci_reenable();
	KEXPECT_EQ(t, owned_banks(), BIT(0) | BIT(1) | BIT(3) | BIT(4) | BIT(7));
	KEXPECT_EQ(t, polled_banks() & 0xff, BIT(5) | BIT(6));
	KEXPECT_EQ(t, fake_get(MSR_IA32_MCx_CTL2(3)), MCI_CTL2_CMCI_EN | 1);
	KEXPECT_EQ(t, fake_get(MSR_IA32_MCx_CTL2(2)), MCI_CTL2_CMCI_EN | 1);
	KEXPECT_FALSE(t, fake_has(MSR_IA32_MCx_CTL2(6)));

	/* Giving the banks up clears their enable bit and ownership; polling is not resumed here. */
	cmci_disable_bank(4);
	KEXPECT_EQ(t, owned_banks(), BIT(0) | BIT(1) | BIT(3) | BIT(7));
	KEXPECT_EQ(t, fake_get(MSR_IA32_MCx_CTL2(4)), 1ul);
	cmci_clear();
	KEXPECT_EQ(t, owned_banks(), 0ul);
	static const int given_up[] = { 0, 1, 3, 7 };
	for (int b : given_up)
		KEXPECT_EQ(t, fake_get(MSR_IA32_MCx_CTL2(b)) & MCI_CTL2_CMCI_EN, 0ul);
	/* The other CPU's bank is not ours to clear. */
	KEXPECT_EQ(t, fake_get(MSR_IA32_MCx_CTL2(2)), MCI_CTL2_CMCI_EN | 1);
}

/* No bank is owned (and nothing is written) when CMCI is off or cannot work. */
void cmci_not_supported_cases(struct ktest *t)
{
	static const struct {
		const char *what;
		bool no_cmci, ignore_ce, amd, no_cap_bit;
		u32 lvr;
	} cases[] = {
		{ "mce=no_cmci", true, false, false, false, LVR_MAXLVT6 },
		{ "mce=ignore_ce", false, true, false, false, LVR_MAXLVT6 },
		{ "not Intel", false, false, true, false, LVR_MAXLVT6 },
		{ "no CMCI LVT entry", false, false, false, false, 5u << 16 },
		{ "MCG_CAP without CMCI", false, false, false, true, LVR_MAXLVT6 },
	};
	for (const auto &c : cases) {
		intel_fixture fx(6);
		mca_cfg.cmci_disabled = c.no_cmci;
		mca_cfg.ignore_ce = c.ignore_ce;
		if (c.amd)
			boot_cpu_data.x86_vendor = X86_VENDOR_AMD;
		if (c.no_cap_bit)
			fake_set(MSR_IA32_MCG_CAP, 6);
		fake.apic_lvr = c.lvr;
		unsigned int writes = fake.writes;
		int banks = -1;
		KEXPECT_FALSE(t, cmci_supported(&banks));
		cmci_reenable();
		if (!KEXPECT_EQ(t, owned_banks(), 0ul) || !KEXPECT_EQ(t, fake.writes, writes) ||
		    !KEXPECT_EQ(t, polled_banks(), ~0ul))
			pr_info("ktest:     case %s\n", c.what);
	}
	/* More than 32 banks: 32 are looked at. */
	intel_fixture fx(40);
	int banks = 0;
	KEXPECT_TRUE(t, cmci_supported(&banks));
	KEXPECT_EQ(t, banks, 32);
}

/* With "bios_cmci_threshold", thresholds are kept; a zero one becomes 1 with two warnings once. */
void cmci_bios_threshold(struct ktest *t)
{
	const char *w1 = "mce: bios_cmci_threshold: Some banks do not have valid thresholds set";
	const char *w2 = "mce: bios_cmci_threshold: Make sure your BIOS supports this boot option";
	int before1 = text_log_count(w1), before2 = text_log_count(w2);

	for (int round = 0; round < 2; round++) {
		intel_fixture fx(3);
		mca_cfg.bios_cmci_threshold = 1;
		fake_set(MSR_IA32_MCx_CTL2(0), 0);
		fake_set(MSR_IA32_MCx_CTL2(1), 7);
		fake_set(MSR_IA32_MCx_CTL2(2), 0x7fff);
		cmci_reenable();
		KEXPECT_EQ(t, owned_banks(), 7ul);
		KEXPECT_EQ(t, fake_get(MSR_IA32_MCx_CTL2(0)), MCI_CTL2_CMCI_EN | 1);
		KEXPECT_EQ(t, fake_get(MSR_IA32_MCx_CTL2(1)), MCI_CTL2_CMCI_EN | 7);
		KEXPECT_EQ(t, fake_get(MSR_IA32_MCx_CTL2(2)), MCI_CTL2_CMCI_EN | 0x7fff);
		cmci_clear();
	}
	KEXPECT_EQ(t, text_log_count(w1), before1 + 1);
	KEXPECT_EQ(t, text_log_count(w2), before2 + 1);
}

/*
 * Sixteen interrupts within a second start a storm: interrupts off on the owned banks, the
 * timer polls every second; 300 quiet rounds later the CPU calms down, and once no CPU is in a
 * storm the interrupts come back. One message each way for the whole system.
 */
void cmci_storm_cycle(struct ktest *t)
{
	const char *detected = "mce: CMCI storm detected: switching to poll mode";
	const char *subsided = "mce: CMCI storm subsided: switching to interrupt mode";
	int n_detected = text_log_count(detected), n_subsided = text_log_count(subsided);
	intel_fixture fx(4);

	cmci_reenable();
	KASSERT_EQ(t, owned_banks(), 0xful);
	unsigned int polls = this_cpu_read(mce_poll_count);

	/* Another CPU is already in a storm: this CPU's entry prints nothing. */
	atomic_set(&cmci_storm_on_cpus, 1);
	for (unsigned int i = 0; i < CMCI_STORM_THRESHOLD; i++)
		intel_threshold_interrupt();
	KEXPECT_EQ(t, this_cpu_read(cmci_storm_state), (unsigned int)CMCI_STORM_NONE);
	KEXPECT_EQ(t, this_cpu_read(mce_poll_count) - polls, CMCI_STORM_THRESHOLD);

	intel_threshold_interrupt();
	KEXPECT_EQ(t, this_cpu_read(cmci_storm_state), (unsigned int)CMCI_STORM_ACTIVE);
	KEXPECT_EQ(t, atomic_read(&cmci_storm_on_cpus), 2);
	KEXPECT_EQ(t, this_cpu_read(mce_poll_count) - polls, CMCI_STORM_THRESHOLD);
	KEXPECT_EQ(t, this_cpu_read(mce_next_interval), CMCI_STORM_INTERVAL);
	KEXPECT_TRUE(t, timer_pending(this_cpu_ptr(&mce_timer)));
	for (int b = 0; b < 4; b++)
		KEXPECT_EQ(t, fake_get(MSR_IA32_MCx_CTL2(b)), 1ul);
	KEXPECT_EQ(t, text_log_count(detected), n_detected);

	/* In the storm the interrupt leaves everything to polling. */
	intel_threshold_interrupt();
	KEXPECT_EQ(t, this_cpu_read(mce_poll_count) - polls, CMCI_STORM_THRESHOLD);

	/* Storm rounds poll every second until the back-off is used up. */
	KEXPECT_EQ(t, cmci_intel_adjust_timer(75000), CMCI_STORM_INTERVAL);
	for (unsigned int i = 0; i < CMCI_STORM_BACKOFF; i++)
		KEXPECT_TRUE(t, mce_intel_cmci_poll());
	KEXPECT_EQ(t, this_cpu_read(cmci_backoff_cnt), 0u);

	/* Calm here, but the other CPU still storms: slow polling, interrupts stay off. */
	KEXPECT_EQ(t, cmci_intel_adjust_timer(75000), CMCI_STORM_SUBSIDED_INTERVAL);
	KEXPECT_EQ(t, this_cpu_read(cmci_storm_state), (unsigned int)CMCI_STORM_SUBSIDED);
	KEXPECT_EQ(t, fake_get(MSR_IA32_MCx_CTL2(0)), 1ul);
	KEXPECT_EQ(t, text_log_count(subsided), n_subsided);

	/* The other CPU goes away: it leaves the count, and the next round ends the storm. */
	atomic_dec(&cmci_storm_on_cpus);
	KEXPECT_EQ(t, cmci_intel_adjust_timer(75000), CMCI_STORM_SUBSIDED_INTERVAL);
	KEXPECT_EQ(t, this_cpu_read(cmci_storm_state), (unsigned int)CMCI_STORM_NONE);
	for (int b = 0; b < 4; b++)
		KEXPECT_EQ(t, fake_get(MSR_IA32_MCx_CTL2(b)), MCI_CTL2_CMCI_EN | 1);
	KEXPECT_FALSE(t, mce_intel_cmci_poll());
	KEXPECT_EQ(t, cmci_intel_adjust_timer(1234), 1234ul);

	/* Alone in a storm: one message each way. */
	this_cpu_write(cmci_storm_cnt, 0);
	for (unsigned int i = 0; i <= CMCI_STORM_THRESHOLD; i++)
		intel_threshold_interrupt();
	KEXPECT_EQ(t, atomic_read(&cmci_storm_on_cpus), 1);
	KEXPECT_EQ(t, text_log_count(detected), n_detected + 1);
	this_cpu_write(cmci_backoff_cnt, 0);
	KEXPECT_EQ(t, cmci_intel_adjust_timer(75000), CMCI_STORM_SUBSIDED_INTERVAL);
	KEXPECT_EQ(t, this_cpu_read(cmci_storm_state), (unsigned int)CMCI_STORM_NONE);
	KEXPECT_EQ(t, text_log_count(subsided), n_subsided + 1);

	/* A CPU that dies in a storm leaves the count. */
	this_cpu_write(cmci_storm_state, CMCI_STORM_ACTIVE);
	atomic_set(&cmci_storm_on_cpus, 1);
	mce_intel_hcpu_update(smp_processor_id());
	KEXPECT_EQ(t, atomic_read(&cmci_storm_on_cpus), 0);
	KEXPECT_EQ(t, this_cpu_read(cmci_storm_state), (unsigned int)CMCI_STORM_NONE);
	cmci_clear();
}

/* Interrupts spread over more than a second never make a storm. */
void cmci_slow_interrupts_no_storm(struct ktest *t)
{
	intel_fixture fx(2);

	cmci_reenable();
	for (unsigned int i = 0; i < 3 * CMCI_STORM_THRESHOLD; i++) {
		/* Each interrupt opens a new window, as if a second had passed. */
		this_cpu_write(cmci_time_stamp, jiffies - CMCI_STORM_INTERVAL - 1);
		intel_threshold_interrupt();
		KEXPECT_EQ(t, this_cpu_read(cmci_storm_cnt), 1u);
	}
	KEXPECT_EQ(t, this_cpu_read(cmci_storm_state), (unsigned int)CMCI_STORM_NONE);
	cmci_clear();
}

/* --- local machine checks and the inventory number --------------------------------------- */

void lmce_support_table(struct ktest *t)
{
	static const struct {
		u64 cap, feat_ctl;
		bool disabled, want;
	} cases[] = {
		{ MCG_SER_P | MCG_LMCE_P, FEAT_CTL_LOCKED | FEAT_CTL_LMCE_ENABLED, false, true },
		{ MCG_SER_P | MCG_LMCE_P, FEAT_CTL_LOCKED | FEAT_CTL_LMCE_ENABLED, true, false },
		{ MCG_LMCE_P, FEAT_CTL_LOCKED | FEAT_CTL_LMCE_ENABLED, false, false },
		{ MCG_SER_P, FEAT_CTL_LOCKED | FEAT_CTL_LMCE_ENABLED, false, false },
		{ MCG_SER_P | MCG_LMCE_P, FEAT_CTL_LMCE_ENABLED, false, false },
		{ MCG_SER_P | MCG_LMCE_P, FEAT_CTL_LOCKED, false, false },
	};
	struct cpuinfo_x86 c = {};

	c.x86_vendor = X86_VENDOR_INTEL;
	c.x86 = 6;
	c.x86_model = 0x9e; /* no inventory number */
	for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
		intel_fixture fx(0);
		mca_cfg.cmci_disabled = true;
		fake_set(MSR_IA32_MCG_CAP, cases[i].cap);
		fake_set(MSR_IA32_FEAT_CTL, cases[i].feat_ctl);
		fake_set(MSR_IA32_MCG_EXT_CTL, 0x100);
		mca_cfg.lmce_disabled = cases[i].disabled;
		if (!KEXPECT_EQ(t, lmce_supported(), cases[i].want))
			pr_info("ktest:     case %u\n", i);
		mce_intel_feature_init(&c);
		KEXPECT_EQ(t, fake_get(MSR_IA32_MCG_EXT_CTL), cases[i].want ? 0x101ul : 0x100ul);
		mce_intel_feature_clear(&c);
		KEXPECT_EQ(t, fake_get(MSR_IA32_MCG_EXT_CTL), 0x100ul);
	}
}

void ppin_setup_table(struct ktest *t)
{
	static const struct {
		u8 model;
		u64 ctl;
		bool faults;
		u64 ctl_after;
		bool flag;
	} cases[] = {
		{ 0x55, 0, false, PPIN_CTL_ENABLE, true },            /* enabled by us */
		{ 0x3e, PPIN_CTL_ENABLE, false, PPIN_CTL_ENABLE, true },
		{ 0x85, PPIN_CTL_LOCKED, false, PPIN_CTL_LOCKED, false }, /* locked off */
		{ 0x4f, PPIN_CTL_LOCKED | PPIN_CTL_ENABLE, false, PPIN_CTL_LOCKED | PPIN_CTL_ENABLE, true },
		{ 0x57, 0, true, 0, false },                          /* the register faults */
		{ 0x9e, 0, false, 0, false },                         /* model without one */
	};
	for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
		intel_fixture fx(0);
		struct cpuinfo_x86 c = {};
		c.x86_vendor = X86_VENDOR_INTEL;
		c.x86 = 0x13; /* the model alone is compared */
		c.x86_model = cases[i].model;
		mca_cfg.cmci_disabled = true;
		mca_cfg.lmce_disabled = 1;
		fake_set(MSR_PPIN_CTL, cases[i].ctl);
		if (cases[i].faults)
			fake.faulting_msr = MSR_PPIN_CTL;
		mce_intel_feature_init(&c);
		bool ok = KEXPECT_EQ(t, fake_get(MSR_PPIN_CTL), cases[i].ctl_after);
		ok &= KEXPECT_EQ(t, cpu_has(&c, X86_FEATURE_INTEL_PPIN), cases[i].flag);
		if (!ok)
			pr_info("ktest:     case %u (model %#x)\n", i, cases[i].model);
	}
}

KTEST_SUITE(mce_intel, KTEST_CASE(cmci_discover_takes_free_banks), KTEST_CASE(cmci_not_supported_cases),
	    KTEST_CASE(cmci_bios_threshold), KTEST_CASE(cmci_storm_cycle),
	    KTEST_CASE(cmci_slow_interrupts_no_storm), KTEST_CASE(lmce_support_table),
	    KTEST_CASE(ppin_setup_table));

/* --- thermal monitoring ------------------------------------------------------------------ */

void set_cap(struct cpuinfo_x86 *c, unsigned int bit, bool on)
{
	if (on)
		c->x86_capability[bit / 32] |= 1u << (bit % 32);
	else
		c->x86_capability[bit / 32] &= ~(1u << (bit % 32));
}

/* What the thermal set-up programs for each combination of firmware state and features. */
void thermal_setup_table(struct ktest *t)
{
	constexpr u32 HI_LO = THERM_INT_HIGH_ENABLE | THERM_INT_LOW_ENABLE;
	static const struct {
		const char *what;
		u32 lvt_init;
		u64 misc;
		bool tm, tm2, pln, pts, pln_option;
		u8 model;
		u64 therm2_ctl;
		bool enabled; /* handler installed, LVT unmasked with vector 0xfa */
		u64 core_int, pkg_int;
	} cases[] = {
		{ "plain TM1", 0x10000, 0, true, false, false, false, false, 0x3c, 0, true, HI_LO, 0 },
		{ "no TM feature", 0, 0, false, false, false, false, false, 0x3c, 0, false, 0, 0 },
		{ "SMI delivery, TM1 on", APIC_DM_SMI, MISC_ENABLE_TM1, true, false, false, false, false, 0x3c,
		  0, false, 0, 0 },
		{ "SMI delivery, TM1 off", APIC_DM_SMI, 0, true, false, false, false, false, 0x3c, 0, true,
		  HI_LO, 0 },
		{ "power limit, option off", 0, 0, true, false, true, true, false, 0x3c, 0, true, HI_LO, HI_LO },
		{ "power limit, option on", 0, 0, true, false, true, true, true, 0x3c, 0, true,
		  HI_LO | THERM_INT_PLN_ENABLE, HI_LO | THERM_INT_PLN_ENABLE },
	};
	for (const auto &k : cases) {
		intel_fixture fx(0);
		bool saved_option = int_pln_enable;
		struct cpuinfo_x86 c = {};
		c.x86_vendor = X86_VENDOR_INTEL;
		c.x86 = 6;
		c.x86_model = k.model;
		set_cap(&c, X86_FEATURE_ACPI, true);
		set_cap(&c, X86_FEATURE_ACC, k.tm);
		set_cap(&c, X86_FEATURE_TM2, k.tm2);
		set_cap(&c, X86_FEATURE_PLN, k.pln);
		set_cap(&c, X86_FEATURE_PTS, k.pts);
		int_pln_enable = k.pln_option;
		lvtthmr_init = k.lvt_init;
		fake_set(MSR_IA32_MISC_ENABLE, k.misc);
		/* Firmware left the power-limit enable on: the option decides. */
		fake_set(MSR_IA32_THERM_INTERRUPT, k.pln ? THERM_INT_PLN_ENABLE : 0);
		fake_set(MSR_IA32_PACKAGE_THERM_INTERRUPT, k.pln ? THERM_INT_PLN_ENABLE : 0);
		smp_thermal_vector = unexpected_thermal_interrupt;
		therm_throt_en = 0;

		intel_init_thermal(&c);
		int_pln_enable = saved_option;

		bool ok = KEXPECT_EQ(t, smp_thermal_vector == intel_thermal_interrupt, k.enabled);
		ok &= KEXPECT_EQ(t, therm_throt_en, k.enabled ? 1 : 0);
		if (k.enabled) {
			ok &= KEXPECT_EQ(t, fake.apic_lvtthmr, (u32)(THERMAL_APIC_VECTOR | APIC_DM_FIXED));
			ok &= KEXPECT_EQ(t, fake_get(MSR_IA32_MISC_ENABLE) & MISC_ENABLE_TM1, MISC_ENABLE_TM1);
			ok &= KEXPECT_EQ(t, fake_get(MSR_IA32_THERM_INTERRUPT), k.core_int);
			if (k.pts)
				ok &= KEXPECT_EQ(t, fake_get(MSR_IA32_PACKAGE_THERM_INTERRUPT), k.pkg_int);
		} else if (k.tm) {
			/* Firmware keeps the interrupt: only its own LVT value went back. */
			ok &= KEXPECT_EQ(t, fake.apic_lvtthmr, k.lvt_init);
			ok &= KEXPECT_EQ(t, fake.lvtthmr_writes, 1u);
			ok &= KEXPECT_EQ(t, fake_get(MSR_IA32_MISC_ENABLE), k.misc);
		} else {
			ok &= KEXPECT_EQ(t, fake.writes, 0u);
			ok &= KEXPECT_EQ(t, fake.lvtthmr_writes, 0u);
		}
		if (!ok)
			pr_info("ktest:     case %s\n", k.what);
	}
}

int core_notified, pkg_notified;
u64 last_notified;
bool rate_control_answer;

int count_core_notify(u64 v)
{
	core_notified++;
	last_notified = v;
	return 0;
}

int count_pkg_notify(u64 v)
{
	pkg_notified++;
	return 0;
}

bool rate_control(void)
{
	return rate_control_answer;
}

/*
 * Threshold notifications pass at most once per 300 s per slot; throttling reaches the event
 * records; a driver that rate-limits package notifications itself gets every one.
 */
void thermal_interrupt_notifications(struct ktest *t)
{
	intel_fixture fx(0);
	struct cpuinfo_x86 *c = &cpu_data(smp_processor_id());
	struct thermal_state *ts = this_cpu_ptr(&thermal_state);
	static struct thermal_state saved_state;
	bool had_pts = cpu_has(c, X86_FEATURE_PTS), had_hwp = cpu_has(c, X86_FEATURE_HWP);

	memcpy(&saved_state, ts, sizeof(saved_state));
	memset(ts, 0, sizeof(*ts));
	set_cap(c, X86_FEATURE_PTS, true);
	set_cap(c, X86_FEATURE_HWP, true);
	platform_thermal_notify = count_core_notify;
	platform_thermal_package_notify = count_pkg_notify;
	platform_thermal_package_rate_control = rate_control;
	core_notified = pkg_notified = 0;
	rate_control_answer = false;

	fake_set(MSR_HWP_STATUS, 0x5);
	fake_set(MSR_IA32_THERM_STATUS, THERM_STATUS_PROCHOT | THERM_LOG_THRESHOLD0);
	fake_set(MSR_IA32_PACKAGE_THERM_STATUS, THERM_LOG_THRESHOLD1);
	intel_thermal_interrupt();
	KEXPECT_EQ(t, fake_get(MSR_HWP_STATUS), 0ul);
	KEXPECT_EQ(t, core_notified, 1);
	KEXPECT_EQ(t, last_notified, THERM_STATUS_PROCHOT | THERM_LOG_THRESHOLD0);
	KEXPECT_EQ(t, pkg_notified, 1);
	KEXPECT_EQ(t, ts->core_throttle.count, 1ul);
	KEXPECT_EQ(t, ts->package_throttle.count, 0ul);

	/* Soon after: the same slots stay quiet; threshold 1 has its own slot. */
	fake_set(MSR_IA32_THERM_STATUS, THERM_LOG_THRESHOLD0 | THERM_LOG_THRESHOLD1);
	intel_thermal_interrupt();
	KEXPECT_EQ(t, core_notified, 2);
	KEXPECT_EQ(t, pkg_notified, 1);
	KEXPECT_FALSE(t, ts->core_throttle.new_event);

	/* 300 s later the slot passes again. */
	ts->core_thresh0.next_check = get_jiffies_64();
	intel_thermal_interrupt();
	KEXPECT_EQ(t, core_notified, 3);

	/* A driver that limits the rate itself sees every package notification. */
	rate_control_answer = true;
	intel_thermal_interrupt();
	intel_thermal_interrupt();
	KEXPECT_EQ(t, pkg_notified, 3);

	platform_thermal_notify = nullptr;
	platform_thermal_package_notify = nullptr;
	platform_thermal_package_rate_control = nullptr;
	set_cap(c, X86_FEATURE_PTS, had_pts);
	set_cap(c, X86_FEATURE_HWP, had_hwp);
	memcpy(ts, &saved_state, sizeof(saved_state));
}

/* The threshold vector calls through its hook; the default complains with the vector. */
void threshold_vector_entry(struct ktest *t)
{
	const char *unexpected = "mce: Unexpected threshold interrupt at vector f9";
	unsigned int cpu = smp_processor_id();
	int lines = text_log_count(unexpected);
	unsigned long flags;

	local_irq_save(flags);
	void (*saved)(void) = mce_threshold_vector;
	unsigned int before = per_cpu(irq_stat, cpu).irq_threshold_count;
	mce_threshold_vector = default_threshold_interrupt;
	__asm__ __volatile__("int $0xf9" ::: "memory");
	mce_threshold_vector = saved;
	unsigned int after = per_cpu(irq_stat, cpu).irq_threshold_count;
	local_irq_restore(flags);

	KEXPECT_EQ(t, after - before, 1u);
	KEXPECT_EQ(t, text_log_count(unexpected), lines + 1);
}

} // namespace

KTEST_SUITE(mce_thermal, KTEST_CASE(thermal_setup_table), KTEST_CASE(thermal_interrupt_notifications),
	    KTEST_CASE(threshold_vector_entry));
