/*
 * TSX control: the "tsx" option switches Intel's transactional extensions on or off through the
 * TSX control MSR, on CPUs that have it (arch-capabilities bit 7). The state is read again by
 * every CPU that starts and by the TSX-async-abort mitigation.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/string.h>
#include <asm/cpufeature.h>
#include <asm/cmdline.h>
#include <asm/msr-index.h>
#include <asm/cpu.h>
#include "cpu.h"

#undef pr_fmt
#define pr_fmt(fmt) "tsx: " fmt

enum tsx_ctrl_states { TSX_CTRL_ENABLE, TSX_CTRL_DISABLE, TSX_CTRL_NOT_SUPPORTED };

int tsx_ctrl_state = TSX_CTRL_NOT_SUPPORTED;

static constexpr u64 TSX_CTRL_RTM_DISABLE = 1ULL << 0;
static constexpr u64 TSX_CTRL_CPUID_CLEAR = 1ULL << 1;
static constexpr u64 ARCH_CAP_TSX_CTRL_MSR = 1ULL << 7;

void tsx_disable(void)
{
	u64 tsx = rdmsrl(MSR_IA32_TSX_CTRL);
	/* Force all transactions to abort, and hide RTM and HLE from CPUID. */
	tsx |= TSX_CTRL_RTM_DISABLE | TSX_CTRL_CPUID_CLEAR;
	wrmsr(MSR_IA32_TSX_CTRL, (u32)tsx, (u32)(tsx >> 32));
}

void tsx_enable(void)
{
	u64 tsx = rdmsrl(MSR_IA32_TSX_CTRL);
	tsx &= ~(TSX_CTRL_RTM_DISABLE | TSX_CTRL_CPUID_CLEAR);
	wrmsr(MSR_IA32_TSX_CTRL, (u32)tsx, (u32)(tsx >> 32));
}

static bool tsx_ctrl_is_supported(void)
{
	return x86_read_arch_cap_msr() & ARCH_CAP_TSX_CTRL_MSR;
}

static enum tsx_ctrl_states x86_get_tsx_auto_mode(void)
{
	return boot_cpu_has_bug(X86_BUG_TAA) ? TSX_CTRL_DISABLE : TSX_CTRL_ENABLE;
}

/* The state "tsx=@arg" selects; @arg null when the option is absent. */
int tsx_mode_from_option(const char *arg)
{
	if (!arg)
		return TSX_CTRL_DISABLE;
	if (!strcmp(arg, "on"))
		return TSX_CTRL_ENABLE;
	if (!strcmp(arg, "off"))
		return TSX_CTRL_DISABLE;
	if (!strcmp(arg, "auto"))
		return x86_get_tsx_auto_mode();
	pr_err("invalid option, defaulting to off\n");
	return TSX_CTRL_DISABLE;
}

void __init tsx_init(void)
{
	char arg[5] = {};

	if (!tsx_ctrl_is_supported())
		return;

	int ret = cmdline_find_option(boot_command_line, "tsx", arg, sizeof(arg));
	tsx_ctrl_state = tsx_mode_from_option(ret >= 0 ? arg : nullptr);

	if (tsx_ctrl_state == TSX_CTRL_DISABLE) {
		tsx_disable();
		/* Keep every CPU's capability words in step with what CPUID now hides. */
		setup_clear_cpu_cap(X86_FEATURE_RTM);
		setup_clear_cpu_cap(X86_FEATURE_HLE);
	} else if (tsx_ctrl_state == TSX_CTRL_ENABLE) {
		tsx_enable();
		setup_force_cpu_cap(X86_FEATURE_RTM);
		setup_force_cpu_cap(X86_FEATURE_HLE);
	}
}
