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

static bool fake_done;
static int fake_ret;

/* Registers once: from the late initcall, or earlier from the in-kernel cases. */
static int resctrl_fake_register(void)
{
	if (fake_done)
		return fake_ret;
	fake_done = true;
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
	fake_ret = ret;
	return ret;
}

static int __init resctrl_fake_init(void)
{
	if (resctrl_fake)
		(void)resctrl_fake_register();
	return 0;
}
late_initcall_sync(resctrl_fake_init);

/* ---- in-kernel cases on the fake: what reaches the registers --------------------------------- */

#include <quarn/ktest.h>
#include <quarn/fs.h>
#include <quarn/namei.h>
#include <quarn/mount.h>
#include <quarn/err.h>
#include <quarn/preempt.h>
#include "ktest_uaccess.h"

#define RC_DIR "/ktest-rc"

static ssize_t rc_write(const char *rel, const char *text)
{
	char path[96];
	snprintf(path, sizeof(path), RC_DIR "/%s", rel);
	struct file *f = filp_open(path, O_WRONLY, 0);
	if (IS_ERR(f))
		return PTR_ERR(f);
	loff_t pos = 0;
	ssize_t n;
	{
		ktest_kernel_ds ds;
		n = vfs_write(f, ktest_uptr(text), strlen(text), &pos);
	}
	__fput_sync(f); /* the unmount below must find no open file */
	return n;
}

static u64 fake_reg(const u64 *regs, unsigned int i)
{
	unsigned long flags;
	spin_lock_irqsave(&fake_lock, flags);
	u64 v = regs[i];
	spin_unlock_irqrestore(&fake_lock, flags);
	return v;
}

/* Masks and throttling values land in the registers of the group's class; unmount resets them. */
static void resctrl_fs_controls_reach_registers(struct ktest *t)
{
	KASSERT_TRUE(t, resctrl_fake);
	KASSERT_EQ(t, resctrl_fake_register(), 0);
	(void)ksys_mkdir(RC_DIR, 0755);
	KASSERT_EQ(t, ksys_mount("resctrl", RC_DIR, "resctrl", 0, nullptr), 0L);
	KASSERT_EQ(t, ksys_mkdir(RC_DIR "/g1", 0755), 0L);
	KEXPECT_EQ(t, rc_write("g1/schemata", "L3:0=ff\nMB:0=30\n"), (ssize_t)16);
	/* g1 holds class 1: mask register 1, and a 70% throttle for 30% bandwidth. */
	KEXPECT_EQ(t, fake_reg(fake_l3_masks, 1), 0xffULL);
	KEXPECT_EQ(t, fake_reg(fake_mba, 1), 70ULL);

	/* Moving the writer loads its class and monitoring id into PQR_ASSOC at once. */
	KEXPECT_EQ(t, rc_write("g1/tasks", "0"), (ssize_t)1);
	preempt_disable();
	u64 pqr = this_cpu_read(fake_pqr);
	preempt_enable();
	KEXPECT_EQ(t, pqr >> 32, 1ULL);
	KEXPECT_EQ(t, pqr & 0xffffffffULL, (u64)current->rmid);
	KEXPECT_NE(t, current->rmid, 0U);

	KEXPECT_EQ(t, ksys_umount(RC_DIR, 0), 0L);
	KEXPECT_EQ(t, current->closid, 0U);
	KEXPECT_EQ(t, fake_reg(fake_l3_masks, 1), 0xfffffULL);
	KEXPECT_EQ(t, fake_reg(fake_mba, 1), 0ULL);
}

/* With code/data prioritisation a class owns two mask registers, and the switch is on meanwhile. */
static void resctrl_fs_cdp_registers(struct ktest *t)
{
	KASSERT_TRUE(t, resctrl_fake);
	KASSERT_EQ(t, resctrl_fake_register(), 0);
	(void)ksys_mkdir(RC_DIR, 0755);
	KASSERT_EQ(t, ksys_mount("resctrl", RC_DIR, "resctrl", 0, (void *)"cdp"), 0L);
	KEXPECT_EQ(t, fake_reg(&fake_qos_cfg, 0), 1ULL);
	KASSERT_EQ(t, ksys_mkdir(RC_DIR "/g1", 0755), 0L);
	KEXPECT_EQ(t, rc_write("g1/schemata", "L3DATA:0=f\nL3CODE:0=f0\n"), (ssize_t)23);
	KEXPECT_EQ(t, fake_reg(fake_l3_masks, 2), 0xfULL);
	KEXPECT_EQ(t, fake_reg(fake_l3_masks, 3), 0xf0ULL);
	/* An unchanged value writes nothing: clobber the register and write the same text again. */
	{
		unsigned long flags;
		spin_lock_irqsave(&fake_lock, flags);
		fake_l3_masks[2] = 0x1;
		spin_unlock_irqrestore(&fake_lock, flags);
	}
	KEXPECT_EQ(t, rc_write("g1/schemata", "L3DATA:0=f\n"), (ssize_t)11);
	KEXPECT_EQ(t, fake_reg(fake_l3_masks, 2), 0x1ULL);
	KEXPECT_EQ(t, ksys_umount(RC_DIR, 0), 0L);
	KEXPECT_EQ(t, fake_reg(&fake_qos_cfg, 0), 0ULL);
}

KTEST_SUITE(resctrl_fs, KTEST_CASE(resctrl_fs_controls_reach_registers), KTEST_CASE(resctrl_fs_cdp_registers));
