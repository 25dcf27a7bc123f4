/*
 * Speculation control of a task under per-task store-bypass mode (which QEMU's CPUs never
 * select themselves, so the case switches the mode for its duration): each request moves the
 * task's atomic flags as it should, the thread flag the switch code reads follows them at once
 * for the caller, and a disable asked for until exec ends at exec.
 */
#include <quarn/kernel.h>
#include <quarn/ktest.h>
#include <quarn/sched.h>
#include <quarn/sched/task.h>
#include <quarn/bitops.h>
#include <uapi/quarn/prctl.h>
#include <asm/nospec-branch.h>
#include <asm/spec-ctrl.h>

static void spec_ssb_per_task(struct ktest *t)
{
	static const struct {
		unsigned long ctrl;
		int ret;
		unsigned long state;
		bool tif_ssbd;
	} steps[] = {
		{ PR_SPEC_DISABLE, 0, PR_SPEC_PRCTL | PR_SPEC_DISABLE, true },
		{ PR_SPEC_ENABLE, 0, PR_SPEC_PRCTL | PR_SPEC_ENABLE, false },
		{ 3, -ERANGE, PR_SPEC_PRCTL | PR_SPEC_ENABLE, false },
		{ PR_SPEC_FORCE_DISABLE, 0, PR_SPEC_PRCTL | PR_SPEC_FORCE_DISABLE, true },
		{ PR_SPEC_ENABLE, -EPERM, PR_SPEC_PRCTL | PR_SPEC_FORCE_DISABLE, true },
		{ PR_SPEC_DISABLE_NOEXEC, -EPERM, PR_SPEC_PRCTL | PR_SPEC_FORCE_DISABLE, true },
	};
	enum ssb_mitigation old_mode = ssb_mode;
	unsigned long old_af = current->atomic_flags;

	ssb_mode = SPEC_STORE_BYPASS_PRCTL;
	for (unsigned i = 0; i < ARRAY_SIZE(steps); i++) {
		KEXPECT_EQ(t, arch_prctl_spec_ctrl_set(current, PR_SPEC_STORE_BYPASS, steps[i].ctrl), steps[i].ret);
		KEXPECT_EQ(t, arch_prctl_spec_ctrl_get(current, PR_SPEC_STORE_BYPASS), (int)steps[i].state);
		KEXPECT_EQ(t, test_tsk_thread_flag(current, TIF_SSBD), steps[i].tif_ssbd);
		KEXPECT_FALSE(t, test_tsk_thread_flag(current, TIF_SPEC_FORCE_UPDATE));
	}

	/* Disabled until exec: exec puts the task back to enabled. */
	clear_bit(PFA_SPEC_SSB_FORCE_DISABLE, &current->atomic_flags);
	KEXPECT_EQ(t, arch_prctl_spec_ctrl_set(current, PR_SPEC_STORE_BYPASS, PR_SPEC_DISABLE_NOEXEC), 0);
	KEXPECT_EQ(t, arch_prctl_spec_ctrl_get(current, PR_SPEC_STORE_BYPASS), (int)(PR_SPEC_PRCTL | PR_SPEC_DISABLE_NOEXEC));
	KEXPECT_TRUE(t, test_tsk_thread_flag(current, TIF_SSBD));
	arch_setup_new_exec();
	KEXPECT_FALSE(t, test_tsk_thread_flag(current, TIF_SSBD));
	KEXPECT_EQ(t, arch_prctl_spec_ctrl_get(current, PR_SPEC_STORE_BYPASS), (int)(PR_SPEC_PRCTL | PR_SPEC_ENABLE));

	/* Outside the per-task modes nothing changes. */
	ssb_mode = SPEC_STORE_BYPASS_DISABLE;
	KEXPECT_EQ(t, arch_prctl_spec_ctrl_set(current, PR_SPEC_STORE_BYPASS, PR_SPEC_ENABLE), -ENXIO);
	KEXPECT_EQ(t, arch_prctl_spec_ctrl_get(current, PR_SPEC_STORE_BYPASS), (int)PR_SPEC_DISABLE);
	KEXPECT_EQ(t, arch_prctl_spec_ctrl_get(current, 2), -ENODEV);

	ssb_mode = old_mode;
	current->atomic_flags = old_af;
	set_tsk_thread_flag(current, TIF_SPEC_FORCE_UPDATE);
	speculation_ctrl_update_current();
	KEXPECT_FALSE(t, test_tsk_thread_flag(current, TIF_SSBD));
}

KTEST_SUITE(spec_ctrl, KTEST_CASE(spec_ssb_per_task));
