/*
 * Speculation control per task through prctl: the argument checks, unknown kinds, and for each
 * kind the transitions the reported mode allows (per-task control, forced disable that cannot
 * be undone, disable until exec that exec ends) or the refusals when the mode is not per task.
 */
#include "../rt/rt.h"
#include <quarn/prctl.h>

namespace {

long spec_get(long which, long a3 = 0)
{
	return rt_syscall(__NR_prctl, PR_GET_SPECULATION_CTRL, which, a3, 0, 0);
}

long spec_set(long which, long ctrl, long a4 = 0)
{
	return rt_syscall(__NR_prctl, PR_SET_SPECULATION_CTRL, which, ctrl, a4, 0);
}

const long PRCTL = PR_SPEC_PRCTL, EN = PR_SPEC_ENABLE, DIS = PR_SPEC_DISABLE,
	   FORCE = PR_SPEC_FORCE_DISABLE, NOEXEC = PR_SPEC_DISABLE_NOEXEC;

/* Store bypass under per-task control: run in a child, since a forced disable is for life. */
int ssb_per_task(void *)
{
	static const struct {
		long ctrl, ret, state;
	} steps[] = {
		{ DIS, 0, PRCTL | DIS },
		{ EN, 0, PRCTL | EN },
		{ NOEXEC, 0, PRCTL | NOEXEC },
		{ 32, -ERANGE, PRCTL | NOEXEC },
		{ FORCE, 0, PRCTL | FORCE },
		{ EN, -EPERM, PRCTL | FORCE },
		{ NOEXEC, -EPERM, PRCTL | FORCE },
		{ DIS, 0, PRCTL | DIS },
	};
	for (const auto &s : steps) {
		UCHECK_EQ(spec_set(PR_SPEC_STORE_BYPASS, s.ctrl), s.ret);
		UCHECK_EQ(spec_get(PR_SPEC_STORE_BYPASS), s.state);
	}
	return 0;
}

/* Disable-until-exec ends at exec: the new program reports store bypass enabled again. */
int ssb_noexec_exec(void *)
{
	UCHECK_EQ(spec_set(PR_SPEC_STORE_BYPASS, NOEXEC), 0);
	const char *argv[] = { "/init", nullptr };
	const char *envp[] = { "utest_probe=spec_ssb", nullptr };
	rt_execve("/init", argv, envp);
	return 90;
}

} // namespace

UPROBE(spec_ssb)
{
	return spec_get(PR_SPEC_STORE_BYPASS) == (PRCTL | EN) ? 0 : 1;
}

UCASE(spec_ctrl, prctl)
{
	/* Unused arguments must be zero; unknown kinds are no device. */
	UCHECK_EQ(spec_get(PR_SPEC_STORE_BYPASS, 1), -EINVAL);
	UCHECK_EQ(spec_set(PR_SPEC_STORE_BYPASS, EN, 1), -EINVAL);
	UCHECK_EQ(spec_get(7), -ENODEV);
	UCHECK_EQ(spec_set(7, EN), -ENODEV);

	long ssb = spec_get(PR_SPEC_STORE_BYPASS);
	rt_printf("  store bypass %ld, indirect branch %ld\n", ssb, spec_get(PR_SPEC_INDIRECT_BRANCH));
	if (ssb & PRCTL) {
		UCHECK_EQ(rt_run_child(ssb_per_task, nullptr), 0);
		UCHECK_EQ(rt_run_child(ssb_noexec_exec, nullptr), 0);
	} else {
		/* Not per task: a fixed answer, and every change is refused. */
		UCHECK(ssb == 0 || ssb == EN || ssb == DIS);
		UCHECK_EQ(spec_set(PR_SPEC_STORE_BYPASS, DIS), -ENXIO);
		UCHECK_EQ(spec_get(PR_SPEC_STORE_BYPASS), ssb);
	}

	long ib = spec_get(PR_SPEC_INDIRECT_BRANCH);
	if (ib == EN) {
		/* No user mitigation at all: enabling is a no-op, disabling is not permitted. */
		UCHECK_EQ(spec_set(PR_SPEC_INDIRECT_BRANCH, EN), 0);
		UCHECK_EQ(spec_set(PR_SPEC_INDIRECT_BRANCH, DIS), -EPERM);
	} else if (ib & PRCTL) {
		UCHECK_EQ(spec_set(PR_SPEC_INDIRECT_BRANCH, 32), -ERANGE);
	} else {
		UCHECK(ib == 0 || ib == DIS);
	}
	UCHECK_EQ(spec_get(PR_SPEC_INDIRECT_BRANCH), ib);
}
