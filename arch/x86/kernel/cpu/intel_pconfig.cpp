/* PCONFIG: the targets the platform-configuration instruction supports (CPUID leaf 0x1B). */
#include "cpu.h"
#include <quarn/init.h>

enum { PCONFIG_CPUID_SUBLEAF_INVALID = 0, PCONFIG_CPUID_SUBLEAF_TARGETID = 1 };

/* Bit n set: target n is supported. Written once at boot. */
static u64 targets_supported;

int pconfig_target_supported(int target)
{
	if (WARN_ON_ONCE(target < 0 || target >= 64))
		return 0;
	return (targets_supported & (1ULL << target)) != 0;
}

static int __init intel_pconfig_init(void)
{
	if (!boot_cpu_has(X86_FEATURE_PCONFIG))
		return 0;
	for (int i = 0; i < INT_MAX; i++) {
		struct cpuid_regs r = cpuid_leaf(0x1b, (u32)i);
		unsigned int type = r.eax & 0xfff;
		if (type == PCONFIG_CPUID_SUBLEAF_INVALID)
			break;
		if (type != PCONFIG_CPUID_SUBLEAF_TARGETID)
			continue;
		const u32 targets[] = { r.ebx, r.ecx, r.edx };
		for (u32 t : targets)
			if (t < 64)
				targets_supported |= 1ULL << t;
	}
	return 0;
}
arch_initcall(intel_pconfig_init);
