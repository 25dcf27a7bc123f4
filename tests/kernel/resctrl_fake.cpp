/*
 * Test image only: "resctrl_fake" on the command line describes a processor with L3 cache
 * allocation (20-bit masks, bits 18-19 shared with hardware, 4 classes), L3 code/data
 * prioritisation, linear memory-bandwidth allocation (10% steps) and L3 occupancy and bandwidth
 * monitoring (32 RMIDs, scale 64, 20 MiB), and registers the resource-control file system for it
 * with the control registers kept in memory.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/string.h>
#include <quarn/printk.h>
#include <quarn/cpumask.h>
#include <quarn/percpu.h>
#include <quarn/smp.h>
#include <asm/resctrl.h>
#include <asm/cpufeature.h>
#include <asm/processor.h>
#include "../../arch/x86/kernel/cpu/resctrl/internal.h"

static bool resctrl_fake;

static int __init resctrl_fake_setup(char *str)
{
	(void)str;
	resctrl_fake = true;
	return 1;
}
__setup("resctrl_fake", resctrl_fake_setup);

static bool fake_has_feature(int feature)
{
	switch (feature) {
	case X86_FEATURE_RDT_A:
	case X86_FEATURE_CAT_L3:
	case X86_FEATURE_CDP_L3:
	case X86_FEATURE_MBA:
	case X86_FEATURE_CQM_OCCUP_LLC:
	case X86_FEATURE_CQM_MBM_TOTAL:
	case X86_FEATURE_CQM_MBM_LOCAL:
		return true;
	default:
		return false;
	}
}

static void fake_cpuid_count(u32 leaf, u32 subleaf, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
	*eax = *ebx = *ecx = *edx = 0;
	if (leaf != 0x10)
		return;
	if (subleaf == 1) {
		*eax = 19;      /* 20-bit masks */
		*ebx = 0xc0000; /* bits 18 and 19 shared with other agents */
		*edx = 3;       /* 4 classes of service */
	} else if (subleaf == 3) {
		*eax = 89;     /* up to 90% throttling: 10% minimum, 10% steps */
		*ecx = 1 << 2; /* linear */
		*edx = 7;
	}
}

/* The registers: masks and throttling values by index, and per CPU the selection and counters. */
static u64 fake_l3_masks[64];
static u64 fake_mba[16];
static u64 fake_qos_cfg;
static DEFINE_PER_CPU(u64, fake_evtsel);
static DEFINE_PER_CPU(u64, fake_pqr);
static u64 fake_mbm[2][32];
static DEFINE_SPINLOCK(fake_lock);

static void fake_msr_write(u32 msr, u64 val)
{
	unsigned long flags;
	spin_lock_irqsave(&fake_lock, flags);
	if (msr >= 0xc90 && msr < 0xc90 + ARRAY_SIZE(fake_l3_masks))
		fake_l3_masks[msr - 0xc90] = val;
	else if (msr >= MSR_IA32_MBA_THRTL_BASE && msr < MSR_IA32_MBA_THRTL_BASE + ARRAY_SIZE(fake_mba))
		fake_mba[msr - MSR_IA32_MBA_THRTL_BASE] = val;
	else if (msr == MSR_IA32_L3_QOS_CFG)
		fake_qos_cfg = val;
	else if (msr == MSR_IA32_QM_EVTSEL)
		this_cpu_write(fake_evtsel, val);
	else if (msr == MSR_IA32_PQR_ASSOC)
		this_cpu_write(fake_pqr, val);
	spin_unlock_irqrestore(&fake_lock, flags);
}

/*
 * Occupancy of RMID n reads 1000 + n units; each bandwidth read of an RMID advances its counter
 * by 100 units (and by 200 for the local count), so repeated reads grow.
 */
static u64 fake_msr_read(u32 msr)
{
	if (msr != MSR_IA32_QM_CTR)
		return 0;
	u64 sel = this_cpu_read(fake_evtsel);
	u32 rmid = (u32)(sel >> 32), evt = (u32)sel & 0xff;
	if (rmid >= 32)
		return 1ULL << 63;
	unsigned long flags;
	u64 v;
	spin_lock_irqsave(&fake_lock, flags);
	if (evt == QOS_EVENT_L3_OCCUP) {
		v = 1000 + rmid;
	} else if (evt == QOS_EVENT_L3_MBM_TOTAL || evt == QOS_EVENT_L3_MBM_LOCAL) {
		int i = (int)evt - QOS_EVENT_L3_MBM_TOTAL;
		fake_mbm[i][rmid] = (fake_mbm[i][rmid] + 100 * (u64)(i + 1)) & 0xffffff;
		v = fake_mbm[i][rmid];
	} else {
		v = 1ULL << 63;
	}
	spin_unlock_irqrestore(&fake_lock, flags);
	return v;
}

static const struct rdt_msr_ops fake_msr_ops = { fake_msr_write, fake_msr_read };

static int __init resctrl_fake_init(void)
{
	if (!resctrl_fake)
		return 0;
	const struct rdt_hw hw = {
		.has_feature = fake_has_feature,
		.cpuid_count = fake_cpuid_count,
		.vendor = X86_VENDOR_INTEL,
		.family = 6,
		.model = 0x6a,
		.stepping = 6,
		.cache_size_kb = 20480,
		.cache_max_rmid = 31,
		.cache_occ_scale = 64,
	};
	rdt_reset_resources();
	rdt_msr = &fake_msr_ops;
	int ret = rdt_discover(&hw);
	if (!ret)
		ret = resctrl_register(cpu_online_mask);
	pr_info("resctrl: fake detection %s (%d)\n", ret ? "failed" : "registered", ret);
	return 0;
}
late_initcall_sync(resctrl_fake_init);
