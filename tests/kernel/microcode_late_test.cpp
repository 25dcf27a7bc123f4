/*
 * Late microcode loading with a stand-in vendor: what is refused before any CPU is stopped,
 * and a load that reaches every online CPU.
 */
#include <quarn/ktest.h>
#include <quarn/cpu.h>
#include <quarn/cpuhotplug.h>
#include <quarn/cpumask.h>
#include <quarn/atomic.h>
#include <asm/microcode.h>

static enum ucode_state fake_request_result;
static atomic_t fake_applies;

static enum ucode_state fake_request_fw(int cpu, struct device *dev, bool refresh_fw)
{
	return fake_request_result;
}

static enum ucode_state fake_apply(int cpu)
{
	atomic_inc(&fake_applies);
	return UCODE_UPDATED;
}

static const struct microcode_ops fake_ops = {
	.request_microcode_fw = fake_request_fw,
	.apply_microcode = fake_apply,
};

static int reload(void)
{
	cpus_read_lock();
	int ret = microcode_reload_late(&fake_ops);
	cpus_read_unlock();
	return ret;
}

static void microcode_late_refusals_and_load(struct ktest *t)
{
	/* No newer patch, or a file that fails: nothing is loaded and nothing fails. */
	static const enum ucode_state nothing[] = { UCODE_NFOUND, UCODE_ERROR, UCODE_OK };
	for (enum ucode_state st : nothing) {
		fake_request_result = st;
		atomic_set(&fake_applies, 0);
		KEXPECT_EQ(t, reload(), 0);
		KEXPECT_EQ(t, atomic_read(&fake_applies), 0);
	}

	/* A newer patch reaches every online CPU, one at a time. */
	fake_request_result = UCODE_NEW;
	atomic_set(&fake_applies, 0);
	KEXPECT_EQ(t, reload(), 0);
	KEXPECT_EQ(t, atomic_read(&fake_applies), (int)num_online_cpus());

	/* An offline primary thread refuses the whole load before anything runs. */
	KASSERT_GT(t, num_online_cpus(), 1u);
	KASSERT_EQ(t, remove_cpu(1), 0);
	atomic_set(&fake_applies, 0);
	KEXPECT_EQ(t, reload(), -EINVAL);
	KEXPECT_EQ(t, atomic_read(&fake_applies), 0);
	KASSERT_EQ(t, add_cpu(1), 0);
}

KTEST_SUITE(microcode_late, KTEST_CASE(microcode_late_refusals_and_load));
