/*
 * MTRR start-up: the register interface and the address-width masks of the boot CPU, the
 * saved register image with its PAT set-up, and the secondary-CPU synchronisation.
 */
#define pr_fmt(fmt) "mtrr: " fmt
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/printk.h>
#include <asm/cpu.h>
#include <asm/cpufeature.h>
#include <asm/processor.h>
#include <asm/mtrr.h>
#include <asm/pat.h>
#include "mtrr.h"

const struct mtrr_ops *mtrr_if;
unsigned int num_var_ranges;
unsigned int mtrr_usage_table[MTRR_MAX_VAR_RANGES];
unsigned long size_or_mask, size_and_mask;
static bool __mtrr_enabled;
static bool mtrr_aps_delayed_init;

bool mtrr_enabled(void)
{
	return __mtrr_enabled;
}

const char *mtrr_attrib_to_str(int x)
{
	static const char *const strings[MTRR_NUM_TYPES] = {
		"uncachable", "write-combining", "?", "?", "write-through", "write-protect", "write-back",
	};
	return (x >= 0 && x < MTRR_NUM_TYPES) ? strings[x] : "?";
}

static bool use_intel(void)
{
	return mtrr_if && mtrr_if->use_intel_if == 1;
}

static void __init set_num_var_ranges(void)
{
	unsigned long config = 0;
	if (use_intel())
		config = (unsigned long)(rdmsrl(0xfe) & 0xff);
	else if (boot_cpu_data.x86_vendor == X86_VENDOR_AMD || boot_cpu_data.x86_vendor == X86_VENDOR_HYGON)
		config = 2;
	else if (boot_cpu_data.x86_vendor == X86_VENDOR_CYRIX ||
		 boot_cpu_data.x86_vendor == X86_VENDOR_CENTAUR)
		config = 8;
	num_var_ranges = (unsigned int)config;
}

void __init mtrr_bp_init(void)
{
	u32 phys_addr = 32;

	if (boot_cpu_has(X86_FEATURE_MTRR)) {
		mtrr_if = &generic_mtrr_ops;
		size_or_mask = 0xffffffffff000000UL;
		size_and_mask = 0x00f00000UL;
		phys_addr = 36;

		if (cpuid_eax(0x80000000) >= 0x80000008) {
			phys_addr = cpuid_eax(0x80000008) & 0xff;
			/* Some Pentium 4s report a width their MTRRs do not have. */
			if (boot_cpu_data.x86_vendor == X86_VENDOR_INTEL && boot_cpu_data.x86 == 0xF &&
			    boot_cpu_data.x86_model == 0x3 &&
			    (boot_cpu_data.x86_stepping == 0x3 || boot_cpu_data.x86_stepping == 0x4))
				phys_addr = 36;
			size_or_mask = ~((1UL << (phys_addr - PAGE_SHIFT)) - 1);
			size_and_mask = ~size_or_mask & 0xfffff00000UL;
		} else if (boot_cpu_data.x86_vendor == X86_VENDOR_CENTAUR && boot_cpu_data.x86 == 6) {
			size_or_mask = 0xfffffffffff00000UL;
			size_and_mask = 0;
			phys_addr = 32;
		}
	}

	if (mtrr_if) {
		__mtrr_enabled = true;
		set_num_var_ranges();
		for (unsigned int i = 0; i < num_var_ranges; i++)
			mtrr_usage_table[i] = 1;
		if (use_intel()) {
			__mtrr_enabled = get_mtrr_state();
			if (mtrr_enabled())
				mtrr_bp_pat_init();
			/* The firmware layout is kept as it is: no register re-layout is made. */
		}
	}

	if (!mtrr_enabled()) {
		pr_info("Disabled\n");
		pat_disable("MTRRs disabled, skipping PAT initialization too.");
	}
}

/*
 * A CPU coming up takes the saved state. All CPUs take part in that rendezvous, but only the
 * one not yet online programs itself, which is what running it here amounts to.
 */
void mtrr_ap_init(void)
{
	if (!use_intel() || !mtrr_enabled() || mtrr_aps_delayed_init)
		return;
	mtrr_if->set_all();
}

static int __init mtrr_init_finialize(void)
{
	if (!mtrr_enabled())
		return 0;
	if (use_intel())
		mtrr_state_warn();
	return 0;
}
subsys_initcall(mtrr_init_finialize);
