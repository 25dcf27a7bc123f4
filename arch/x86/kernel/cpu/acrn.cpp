/* ACRN guest support: detection by its CPUID signature. */
#include "cpu.h"
#include <asm/hypervisor.h>
#include <quarn/string.h>

/* A service driver's notification; nothing in this system installs one. */
void (*acrn_intr_handler)(void);

u32 acrn_detect(void)
{
	for (u32 base = 0x40000000; base < 0x40010000; base += 0x100) {
		struct cpuid_regs r = cpuid_leaf(base);
		char sig[12];
		memcpy(&sig[0], &r.ebx, 4);
		memcpy(&sig[4], &r.ecx, 4);
		memcpy(&sig[8], &r.edx, 4);
		if (!memcmp(sig, "ACRNACRNACRN", 12))
			return base;
	}
	return 0;
}

/*
 * The hypervisor callback vector (0xF3) needs its interrupt entry stub, which is not built: an
 * ACRN guest runs without notifications.
 */
void acrn_init_platform(void)
{
}

bool acrn_x2apic_available(void)
{
	return false;
}

const struct hypervisor_x86 x86_hyper_acrn = {
	.name = "ACRN",
	.detect = acrn_detect,
	.type = X86_HYPER_ACRN,
	.init = {
		.init_platform = acrn_init_platform,
		.guest_late_init = nullptr,
		.x2apic_available = acrn_x2apic_available,
		.init_mem_mapping = nullptr,
		.init_after_bootmem = nullptr,
	},
	.runtime = { .pin_vcpu = nullptr },
	.ignore_nopv = false,
};
