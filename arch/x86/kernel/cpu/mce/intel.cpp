/*
 * Intel machine-check extensions: the corrected-error interrupt (CMCI) with per-bank ownership
 * and storm handling, local machine checks and the protected processor inventory number.
 *
 * Lock order: cmci_discover_lock is innermost; it is taken with interrupts off because
 * discovery also runs from cross-CPU calls and the polling timer.
 */
#include "internal.h"
#include <asm/thermal.h>
#include <asm/apic.h>
#include <asm/apicdef.h>
#include <asm/cpu.h>
#include <asm/cpufeature.h>
#include <asm/mce.h>
#include <asm/msr.h>
#include <asm/processor.h>
#include <quarn/atomic.h>
#include <quarn/bitops.h>
#include <quarn/bug.h>
#include <quarn/cpumask.h>
#include <quarn/jiffies.h>
#include <quarn/percpu.h>
#include <quarn/printk.h>
#include <quarn/smp.h>
#include <quarn/spinlock.h>

#undef pr_fmt
#define pr_fmt(fmt) "mce: " fmt

/* --- register access -------------------------------------------------------------------- */

static u64 native_hw_rdmsr(u32 msr)
{
	return rdmsrl(msr);
}

static void native_hw_wrmsr(u32 msr, u64 val)
{
	wrmsrl(msr, val);
}

static u32 native_hw_apic_read(u32 reg)
{
	return apic_read(reg);
}

static void native_hw_apic_write(u32 reg, u32 val)
{
	apic_write(reg, val);
}

const struct mce_intel_hw mce_intel_native_hw = {
	.read_msr = native_hw_rdmsr,
	.write_msr = native_hw_wrmsr,
	.read_msr_safe = rdmsrl_safe,
	.write_msr_safe = wrmsrl_safe,
	.apic_read = native_hw_apic_read,
	.apic_write = native_hw_apic_write,
};
const struct mce_intel_hw *mce_intel_hw = &mce_intel_native_hw;

/* --- state ------------------------------------------------------------------------------ */

/* Banks whose CMCI this CPU owns; changed only under cmci_discover_lock. */
DEFINE_PER_CPU(unsigned long[1], mce_banks_owned);

/* Storm accounting; each CPU touches only its own copy (interrupt and timer run there). */
DEFINE_PER_CPU(unsigned long, cmci_time_stamp);
DEFINE_PER_CPU(unsigned int, cmci_storm_cnt);
DEFINE_PER_CPU(unsigned int, cmci_storm_state);
DEFINE_PER_CPU(unsigned int, cmci_backoff_cnt);

/* CPUs in state CMCI_STORM_ACTIVE. */
atomic_t cmci_storm_on_cpus;

/* Serialises bank ownership changes between CPUs. */
static DEFINE_RAW_SPINLOCK(cmci_discover_lock);

/* --- support checks --------------------------------------------------------------------- */

bool cmci_supported(int *banks)
{
	u64 cap;

	if (mca_cfg.cmci_disabled || mca_cfg.ignore_ce)
		return false;
	/* Other vendors have their own threshold mechanisms; CMCI needs the sixth LVT entry. */
	if (boot_cpu_data.x86_vendor != X86_VENDOR_INTEL || !boot_cpu_has(X86_FEATURE_APIC) ||
	    GET_APIC_MAXLVT(mce_intel_hw->apic_read(APIC_LVR)) < 6)
		return false;
	cap = mce_intel_hw->read_msr(MSR_IA32_MCG_CAP);
	*banks = (int)(cap & MCG_BANKCNT_MASK) < MAX_NR_BANKS ? (int)(cap & MCG_BANKCNT_MASK) : MAX_NR_BANKS;
	return !!(cap & MCG_CMCI_P);
}

bool lmce_supported(void)
{
	u64 tmp;

	if (mca_cfg.lmce_disabled)
		return false;
	tmp = mce_intel_hw->read_msr(MSR_IA32_MCG_CAP);
	/* Local machine checks need recovery support and firmware consent, given and locked. */
	if ((tmp & (MCG_SER_P | MCG_LMCE_P)) != (MCG_SER_P | MCG_LMCE_P))
		return false;
	tmp = mce_intel_hw->read_msr(MSR_IA32_FEAT_CTL);
	return (tmp & (FEAT_CTL_LOCKED | FEAT_CTL_LMCE_ENABLED)) ==
	       (FEAT_CTL_LOCKED | FEAT_CTL_LMCE_ENABLED);
}

/* --- storms ----------------------------------------------------------------------------- */

bool mce_intel_cmci_poll(void)
{
	if (__this_cpu_read(cmci_storm_state) == CMCI_STORM_NONE)
		return false;
	/* Any error seen keeps the storm going for another full back-off. */
	if (machine_check_poll(0, *this_cpu_ptr(&mce_banks_owned)))
		this_cpu_write(cmci_backoff_cnt, CMCI_STORM_BACKOFF);
	else
		this_cpu_dec(cmci_backoff_cnt);
	return true;
}

void mce_intel_hcpu_update(unsigned long cpu)
{
	if (per_cpu(cmci_storm_state, cpu) == CMCI_STORM_ACTIVE)
		atomic_dec(&cmci_storm_on_cpus);
	per_cpu(cmci_storm_state, cpu) = CMCI_STORM_NONE;
}

static void cmci_toggle_interrupt_mode(bool on)
{
	unsigned long *owned = *this_cpu_ptr(&mce_banks_owned);
	unsigned long flags;

	raw_spin_lock_irqsave(&cmci_discover_lock, flags);
	for (unsigned int bank = 0; bank < MAX_NR_BANKS; bank++) {
		if (!(owned[0] & BIT(bank)))
			continue;
		u64 val = mce_intel_hw->read_msr(MSR_IA32_MCx_CTL2(bank));
		if (on)
			val |= MCI_CTL2_CMCI_EN;
		else
			val &= ~MCI_CTL2_CMCI_EN;
		mce_intel_hw->write_msr(MSR_IA32_MCx_CTL2(bank), val);
	}
	raw_spin_unlock_irqrestore(&cmci_discover_lock, flags);
}

unsigned long cmci_intel_adjust_timer(unsigned long interval)
{
	if (this_cpu_read(cmci_backoff_cnt) > 0 &&
	    __this_cpu_read(cmci_storm_state) == CMCI_STORM_ACTIVE) {
		mce_notify_irq();
		return CMCI_STORM_INTERVAL;
	}

	switch (__this_cpu_read(cmci_storm_state)) {
	case CMCI_STORM_ACTIVE:
		/* The back-off ran out: this CPU is calm; the interrupt returns once all are. */
		__this_cpu_write(cmci_storm_state, CMCI_STORM_SUBSIDED);
		if (!atomic_sub_return(1, &cmci_storm_on_cpus))
			pr_notice("CMCI storm subsided: switching to interrupt mode\n");
		[[fallthrough]];
	case CMCI_STORM_SUBSIDED:
		if (!atomic_read(&cmci_storm_on_cpus)) {
			__this_cpu_write(cmci_storm_state, CMCI_STORM_NONE);
			cmci_toggle_interrupt_mode(true);
			cmci_recheck();
		}
		return CMCI_STORM_SUBSIDED_INTERVAL;
	default:
		return interval;
	}
}

/* Counts this interrupt; true when the CPU is (now) in a storm and polling is in charge. */
static bool cmci_storm_detect(void)
{
	unsigned int cnt = __this_cpu_read(cmci_storm_cnt);
	unsigned long ts = __this_cpu_read(cmci_time_stamp);
	unsigned long now = jiffies;

	if (__this_cpu_read(cmci_storm_state) != CMCI_STORM_NONE)
		return true;

	if (time_before_eq(now, ts + CMCI_STORM_INTERVAL)) {
		cnt++;
	} else {
		cnt = 1;
		__this_cpu_write(cmci_time_stamp, now);
	}
	__this_cpu_write(cmci_storm_cnt, cnt);

	if (cnt <= CMCI_STORM_THRESHOLD)
		return false;

	cmci_toggle_interrupt_mode(false);
	__this_cpu_write(cmci_storm_state, CMCI_STORM_ACTIVE);
	int r = atomic_add_return(1, &cmci_storm_on_cpus);
	mce_timer_kick(CMCI_STORM_INTERVAL);
	this_cpu_write(cmci_backoff_cnt, CMCI_STORM_BACKOFF);

	if (r == 1)
		pr_notice("CMCI storm detected: switching to poll mode\n");
	return true;
}

void intel_threshold_interrupt(void)
{
	if (cmci_storm_detect())
		return;
	(void)machine_check_poll(MCP_TIMESTAMP, *this_cpu_ptr(&mce_banks_owned));
}

/* --- bank ownership --------------------------------------------------------------------- */

/* Takes the CMCI of every bank below `banks` that no other CPU owns yet. */
static void cmci_discover(int banks)
{
	unsigned long *owned = *this_cpu_ptr(&mce_banks_owned);
	unsigned long *poll = *this_cpu_ptr(&mce_poll_banks);
	bool bios_wrong_thresh = false;
	unsigned long flags;

	raw_spin_lock_irqsave(&cmci_discover_lock, flags);
	for (int i = 0; i < banks; i++) {
		bool bios_zero_thresh = false;
		u64 val;

		if (owned[0] & BIT(i))
			continue;
		/* Firmware-first banks are not ours to take. */
		if (__atomic_load_n(&mce_banks_ce_disabled, __ATOMIC_RELAXED) & BIT(i))
			continue;

		val = mce_intel_hw->read_msr(MSR_IA32_MCx_CTL2(i));
		/* Already enabled by another CPU: that CPU polls it too. */
		if (val & MCI_CTL2_CMCI_EN) {
			owned[0] &= ~BIT(i);
			poll[0] &= ~BIT(i);
			continue;
		}

		if (!mca_cfg.bios_cmci_threshold) {
			val &= ~MCI_CTL2_CMCI_THRESHOLD_MASK;
			val |= CMCI_THRESHOLD;
		} else if (!(val & MCI_CTL2_CMCI_THRESHOLD_MASK)) {
			/* A zero threshold would never interrupt: use the smallest one. */
			val |= CMCI_THRESHOLD;
			bios_zero_thresh = true;
		}

		val |= MCI_CTL2_CMCI_EN;
		mce_intel_hw->write_msr(MSR_IA32_MCx_CTL2(i), val);
		val = mce_intel_hw->read_msr(MSR_IA32_MCx_CTL2(i));

		/* The enable bit sticks only on banks that support CMCI. */
		if (val & MCI_CTL2_CMCI_EN) {
			owned[0] |= BIT(i);
			poll[0] &= ~BIT(i);
			if (mca_cfg.bios_cmci_threshold && bios_zero_thresh &&
			    (val & MCI_CTL2_CMCI_THRESHOLD_MASK))
				bios_wrong_thresh = true;
		} else {
			WARN_ON(!(poll[0] & BIT(i)));
		}
	}
	raw_spin_unlock_irqrestore(&cmci_discover_lock, flags);

	if (mca_cfg.bios_cmci_threshold && bios_wrong_thresh) {
		pr_info_once("bios_cmci_threshold: Some banks do not have valid thresholds set\n");
		pr_info_once("bios_cmci_threshold: Make sure your BIOS supports this boot option\n");
	}
}

void cmci_recheck(void)
{
	unsigned long flags;
	int banks;

	if (!mce_available(&cpu_data(smp_processor_id())) || !cmci_supported(&banks))
		return;
	local_irq_save(flags);
	(void)machine_check_poll(0, *this_cpu_ptr(&mce_banks_owned));
	local_irq_restore(flags);
}

/* Caller holds cmci_discover_lock. */
static void __cmci_disable_bank(int bank)
{
	lockdep_assert_held(&cmci_discover_lock);
	unsigned long *owned = *this_cpu_ptr(&mce_banks_owned);

	if (!(owned[0] & BIT(bank)))
		return;
	u64 val = mce_intel_hw->read_msr(MSR_IA32_MCx_CTL2(bank));
	mce_intel_hw->write_msr(MSR_IA32_MCx_CTL2(bank), val & ~MCI_CTL2_CMCI_EN);
	owned[0] &= ~BIT(bank);
}

void cmci_clear(void)
{
	unsigned long flags;
	int banks;

	if (!cmci_supported(&banks))
		return;
	raw_spin_lock_irqsave(&cmci_discover_lock, flags);
	for (int i = 0; i < banks; i++)
		__cmci_disable_bank(i);
	raw_spin_unlock_irqrestore(&cmci_discover_lock, flags);
}

void cmci_disable_bank(int bank)
{
	unsigned long flags;
	int banks;

	if (!cmci_supported(&banks))
		return;
	raw_spin_lock_irqsave(&cmci_discover_lock, flags);
	__cmci_disable_bank(bank);
	raw_spin_unlock_irqrestore(&cmci_discover_lock, flags);
}

void cmci_reenable(void)
{
	int banks;

	if (cmci_supported(&banks))
		cmci_discover(banks);
}

static void cmci_rediscover_work_func(void *arg)
{
	int banks;

	/* Recheck the banks in case CPUs don't all have the same. */
	if (cmci_supported(&banks))
		cmci_discover(banks);
}

/* After a CPU went away, the others take over the banks it owned. */
void cmci_rediscover(void)
{
	int banks;

	if (!cmci_supported(&banks))
		return;
	on_each_cpu(cmci_rediscover_work_func, nullptr, 1);
}

/* --- set-up ----------------------------------------------------------------------------- */

static void intel_init_cmci(void)
{
	int banks;

	if (!cmci_supported(&banks))
		return;

	mce_threshold_vector = intel_threshold_interrupt;
	cmci_discover(banks);
	/*
	 * The interrupt is programmed only now, after ownership is settled; events logged before
	 * it was on are picked up by the recheck.
	 */
	mce_intel_hw->apic_write(APIC_LVTCMCI, THRESHOLD_APIC_VECTOR | APIC_DM_FIXED);
	cmci_recheck();
}

static void intel_init_lmce(void)
{
	if (!lmce_supported())
		return;
	u64 val = mce_intel_hw->read_msr(MSR_IA32_MCG_EXT_CTL);
	if (!(val & MCG_EXT_CTL_LMCE_EN))
		mce_intel_hw->write_msr(MSR_IA32_MCG_EXT_CTL, val | MCG_EXT_CTL_LMCE_EN);
}

static void intel_clear_lmce(void)
{
	if (!lmce_supported())
		return;
	u64 val = mce_intel_hw->read_msr(MSR_IA32_MCG_EXT_CTL);
	mce_intel_hw->write_msr(MSR_IA32_MCG_EXT_CTL, val & ~MCG_EXT_CTL_LMCE_EN);
}

static void intel_ppin_init(struct cpuinfo_x86 *c)
{
	u64 val;

	/* Only these models have the inventory number; the model alone decides. */
	switch (c->x86_model) {
	case 0x3e: case 0x3f: case 0x4f: case 0x55: case 0x56: case 0x57: case 0x85:
		break;
	default:
		return;
	}

	if (mce_intel_hw->read_msr_safe(MSR_PPIN_CTL, &val))
		return;
	/* Locked and disabled: firmware said no. */
	if ((val & 3UL) == PPIN_CTL_LOCKED)
		return;
	if (!(val & PPIN_CTL_ENABLE)) {
		(void)mce_intel_hw->write_msr_safe(MSR_PPIN_CTL, val | PPIN_CTL_ENABLE);
		if (mce_intel_hw->read_msr_safe(MSR_PPIN_CTL, &val))
			return;
	}
	if (val & PPIN_CTL_ENABLE)
		set_cpu_cap(c, X86_FEATURE_INTEL_PPIN);
}

void mce_intel_feature_init(struct cpuinfo_x86 *c)
{
	intel_init_thermal(c);
	intel_init_cmci();
	intel_init_lmce();
	intel_ppin_init(c);
}

void mce_intel_feature_clear(struct cpuinfo_x86 *c)
{
	intel_clear_lmce();
}
