/* TSX control: option values, and a CPU without the control MSR ignoring the option. */
#include <quarn/ktest.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include "../../arch/x86/kernel/cpu/cpu.h"

enum { TSX_ENABLE = 0, TSX_DISABLE = 1, TSX_NOT_SUPPORTED = 2 };
extern int tsx_ctrl_state;

static void tsx_option_values(struct ktest *t)
{
	static const struct {
		const char *arg;
		int mode;
	} rows[] = {
		{ nullptr, TSX_DISABLE }, { "on", TSX_ENABLE }, { "off", TSX_DISABLE }, { "bogus", TSX_DISABLE },
	};
	for (const auto &r : rows)
		KEXPECT_EQ(t, tsx_mode_from_option(r.arg), r.mode);
	KEXPECT_EQ(t, tsx_mode_from_option("auto"), boot_cpu_has_bug(X86_BUG_TAA) ? TSX_DISABLE : TSX_ENABLE);
}

/* Booted with "tsx=on": QEMU offers no TSX control MSR, so nothing changes. */
static void tsx_without_control_msr(struct ktest *t)
{
	KEXPECT_EQ(t, tsx_ctrl_state, TSX_NOT_SUPPORTED);
	KEXPECT_FALSE(t, boot_cpu_has(X86_FEATURE_RTM));
	KEXPECT_FALSE(t, boot_cpu_has(X86_FEATURE_HLE));
}

KTEST_SUITE(tsx, KTEST_CASE(tsx_option_values), KTEST_CASE(tsx_without_control_msr));
