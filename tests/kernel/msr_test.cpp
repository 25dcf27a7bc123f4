/*
 * MSR helpers: protected reads and writes, single-bit changes, the local forms of the
 * chosen-CPU requests, and the fault path of the protected accessors (forced: the emulator
 * does not fault on MSR accesses, so the same recovery is run around a trapping instruction).
 */
#include <quarn/ktest.h>
#include <quarn/cpumask.h>
#include <asm/msr.h>

static constexpr u32 EFER_LME = 1u << 8;

static void msr_safe_reads(struct ktest *t)
{
	u64 efer = 0;
	KEXPECT_EQ(t, rdmsrl_safe(MSR_EFER, &efer), 0);
	KEXPECT_TRUE(t, efer & EFER_LME);
	u32 lo = 0, hi = 1;
	KEXPECT_EQ(t, rdmsr_safe(MSR_EFER, &lo, &hi), 0);
	KEXPECT_EQ(t, ((u64)hi << 32) | lo, efer);

	struct msr m;
	KEXPECT_EQ(t, msr_read(MSR_EFER, &m), 0);
	KEXPECT_EQ(t, m.q, efer);
	u64 q = 0;
	KEXPECT_EQ(t, rdmsrl_on_cpu(0, MSR_EFER, &q), 0);
	KEXPECT_EQ(t, q, efer);
	KEXPECT_EQ(t, rdmsrl_safe_on_cpu(0, MSR_EFER, &q), 0);
	KEXPECT_EQ(t, q, efer);

	/* The caller's own CPU in the mask: run there, into its own element. */
	static struct msr per_cpu_vals[64];
	static struct cpumask only0;
	cpumask_clear(&only0);
	cpumask_set_cpu(0, &only0);
	per_cpu_vals[0].q = 0;
	rdmsr_on_cpus(&only0, MSR_EFER, per_cpu_vals);
	KEXPECT_EQ(t, per_cpu_vals[0].q, efer);

	u32 regs[8] = { 0, MSR_EFER, 0, 0, 0, 0, 0, 0 };
	KEXPECT_EQ(t, rdmsr_safe_regs(regs), 0);
	KEXPECT_EQ(t, ((u64)regs[2] << 32) | regs[0], efer);
	KEXPECT_EQ(t, regs[1], (u32)MSR_EFER);
}

static void msr_bit_flips(struct ktest *t)
{
	u64 saved;
	KASSERT_EQ(t, rdmsrl_safe(MSR_KERNEL_GS_BASE, &saved), 0);

	KEXPECT_EQ(t, msr_set_bit(MSR_EFER, 64), -EINVAL);
	KEXPECT_EQ(t, msr_clear_bit(MSR_EFER, 200), -EINVAL);
	/* Long mode is on: setting its bit changes nothing. */
	KEXPECT_EQ(t, msr_set_bit(MSR_EFER, 8), 0);

	KEXPECT_EQ(t, wrmsrl_safe(MSR_KERNEL_GS_BASE, 0), 0);
	KEXPECT_EQ(t, msr_set_bit(MSR_KERNEL_GS_BASE, 12), 1);
	KEXPECT_EQ(t, msr_set_bit(MSR_KERNEL_GS_BASE, 12), 0);
	u64 v = 0;
	KEXPECT_EQ(t, rdmsrl_safe(MSR_KERNEL_GS_BASE, &v), 0);
	KEXPECT_EQ(t, v, 1ULL << 12);
	KEXPECT_EQ(t, msr_clear_bit(MSR_KERNEL_GS_BASE, 12), 1);
	KEXPECT_EQ(t, msr_clear_bit(MSR_KERNEL_GS_BASE, 12), 0);
	KEXPECT_EQ(t, wrmsrl_safe_on_cpu(0, MSR_KERNEL_GS_BASE, 0x1000), 0);
	KEXPECT_EQ(t, rdmsrl_safe(MSR_KERNEL_GS_BASE, &v), 0);
	KEXPECT_EQ(t, v, 0x1000ULL);

	KEXPECT_EQ(t, wrmsrl_safe(MSR_KERNEL_GS_BASE, saved), 0);
}

/* The protected accessors' recovery around an instruction that does trap. */
static void msr_safe_fault_path(struct ktest *t)
{
	int err = 1;
	u32 low = 0x1234, high = 0x5678;
	__MSR_SAFE_READ("ud2", MSR_EFER, err, low, high);
	KEXPECT_EQ(t, err, -EIO);
	KEXPECT_EQ(t, low, 0u);
	KEXPECT_EQ(t, high, 0u);

	err = 1;
	__MSR_SAFE_WRITE("ud2", MSR_EFER, err, 0u, 0u);
	KEXPECT_EQ(t, err, -EIO);

}

KTEST_SUITE(msr, KTEST_CASE(msr_safe_reads), KTEST_CASE(msr_bit_flips),
	    KTEST_CASE(msr_safe_fault_path));
