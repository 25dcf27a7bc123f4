/* CR4 protection features: each bit is on exactly when the CPU offers it and no option removed it. */
#include <quarn/ktest.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include "../../arch/x86/kernel/cpu/cpu.h"


static void cr4_bits_follow_capabilities(struct ktest *t)
{
	unsigned long cr4 = native_read_cr4();
	static const struct {
		unsigned long bit;
		unsigned int feature;
	} rows[] = {
		{ X86_CR4_SMEP, X86_FEATURE_SMEP },
		{ X86_CR4_SMAP, X86_FEATURE_SMAP },
		{ X86_CR4_UMIP, X86_FEATURE_UMIP },
	};
	for (const auto &r : rows)
		KEXPECT_EQ(t, !!(cr4 & r.bit), boot_cpu_has(r.feature));

	bool pke = boot_cpu_has(X86_FEATURE_PKU) && !pku_disabled;
	KEXPECT_EQ(t, !!(cr4 & X86_CR4_PKE), pke);
	KEXPECT_EQ(t, boot_cpu_has(X86_FEATURE_OSPKE), pke);
}

static void cr4_shadow_and_pinning(struct ktest *t)
{
	unsigned long cr4 = native_read_cr4();
	KEXPECT_EQ(t, this_cpu_read(cpu_tlbstate_cr4), cr4);
	/* The pinned value records the protection bits as they were switched on. */
	KEXPECT_EQ(t, cr4_pinned_bits & (X86_CR4_SMEP | X86_CR4_SMAP | X86_CR4_UMIP),
		   cr4 & (X86_CR4_SMEP | X86_CR4_SMAP | X86_CR4_UMIP));
	KEXPECT_FALSE(t, native_save_fl() & X86_EFLAGS_AC);
}

KTEST_SUITE(cr4, KTEST_CASE(cr4_bits_follow_capabilities), KTEST_CASE(cr4_shadow_and_pinning));
