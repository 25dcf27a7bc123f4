/*
 * MTRR core: the register interface and the address-width masks of the boot CPU, adding and
 * removing variable ranges with a use count per register, the rendezvous that makes every
 * online CPU change its registers at once, and the secondary-CPU and resume synchronisation.
 */
#define pr_fmt(fmt) "mtrr: " fmt
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/printk.h>
#include <quarn/errno.h>
#include <quarn/bug.h>
#include <quarn/mutex.h>
#include <quarn/cpumask.h>
#include <quarn/cpuhotplug.h>
#include <quarn/rcupdate.h>
#include <quarn/smp.h>
#include <asm/smp.h>
#include <asm/cpu.h>
#include <asm/cpufeature.h>
#include <asm/processor.h>
#include <asm/mtrr.h>
#include <asm/pat.h>
#include "mtrr.h"
#include <quarn/stop_machine.h>
const struct mtrr_ops *mtrr_if;
unsigned int num_var_ranges;
unsigned int mtrr_usage_table[MTRR_MAX_VAR_RANGES];
unsigned long size_or_mask, size_and_mask;
static bool __mtrr_enabled;
static bool mtrr_aps_delayed_init;
int changed_by_mtrr_cleanup;

/* Serialises adds and deletes; taken inside the CPU hot-plug read lock. */
static DEFINE_MUTEX(mtrr_mutex);

/* Interfaces by vendor number; nothing registers one, only the generic interface is used. */
static const struct mtrr_ops *mtrr_ops[X86_VENDOR_NUM];

void set_mtrr_ops(const struct mtrr_ops *ops)
{
	if (ops->vendor && ops->vendor < X86_VENDOR_NUM)
		mtrr_ops[ops->vendor] = ops;
}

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

/* --- the rendezvous ---------------------------------------------------------------------- */

struct set_mtrr_data {
	unsigned long smp_base;
	unsigned long smp_size;
	unsigned int smp_reg; /* all ones: program the whole saved state */
	mtrr_type smp_type;
};

static constexpr unsigned int MTRR_REG_ALL = ~0u;

/* Every participating CPU runs this with interrupts off. */
static int mtrr_rendezvous_handler(void *info)
{
	const struct set_mtrr_data *data = (const struct set_mtrr_data *)info;

	if (data->smp_reg != MTRR_REG_ALL) {
		mtrr_if->set(data->smp_reg, data->smp_base, data->smp_size, data->smp_type);
	} else if (mtrr_aps_delayed_init || !cpu_online(smp_processor_id())) {
		/* CPUs already online hold the state; only the ones starting take it. */
		mtrr_if->set_all();
	}
	return 0;
}

/* Caller holds the CPU hot-plug read lock. */
static void set_mtrr_cpuslocked(unsigned int reg, unsigned long base, unsigned long size, mtrr_type type)
{
	struct set_mtrr_data data = { base, size, reg, type };
	(void)stop_machine_cpuslocked(mtrr_rendezvous_handler, &data, cpu_online_mask);
}

static void set_mtrr(unsigned int reg, unsigned long base, unsigned long size, mtrr_type type)
{
	struct set_mtrr_data data = { base, size, reg, type };
	(void)stop_machine(mtrr_rendezvous_handler, &data, cpu_online_mask);
}

static void set_mtrr_from_inactive_cpu(unsigned int reg, unsigned long base, unsigned long size,
				       mtrr_type type)
{
	struct set_mtrr_data data = { base, size, reg, type };
	(void)stop_machine_from_inactive_cpu(mtrr_rendezvous_handler, &data, cpu_callout_mask);
}

/* --- adding and removing ranges ---------------------------------------------------------- */

static bool types_compatible(mtrr_type type1, mtrr_type type2)
{
	return type1 == MTRR_TYPE_UNCACHABLE || type2 == MTRR_TYPE_UNCACHABLE ||
	       (type1 == MTRR_TYPE_WRTHROUGH && type2 == MTRR_TYPE_WRBACK) ||
	       (type1 == MTRR_TYPE_WRBACK && type2 == MTRR_TYPE_WRTHROUGH);
}

/*
 * Chipsets known to corrupt write-combined cycles are recognised by their host bridge; no PCI
 * device list exists here, so no host bridge is ever found and only the CPU decides.
 */
static bool have_wrcomb(void)
{
	return mtrr_if->have_wrcomb ? mtrr_if->have_wrcomb() != 0 : false;
}

int mtrr_add_page(unsigned long base, unsigned long size, unsigned int type, bool increment)
{
	unsigned long lbase, lsize;
	mtrr_type ltype;
	int replace, error;

	if (!mtrr_enabled())
		return -ENXIO;

	error = mtrr_if->validate_add_page(base, size, type);
	if (error)
		return error;

	if (type >= MTRR_NUM_TYPES) {
		pr_warn("type: %u invalid\n", type);
		return -EINVAL;
	}

	if (type == MTRR_TYPE_WRCOMB && !have_wrcomb()) {
		pr_warn("your processor doesn't support write-combining\n");
		return -ENOSYS;
	}

	if (!size) {
		pr_warn("zero sized request\n");
		return -EINVAL;
	}

	unsigned int width = boot_cpu_data.x86_phys_bits;
	if ((base | (base + size - 1)) >> (width - PAGE_SHIFT)) {
		pr_warn("base or size exceeds the MTRR width\n");
		return -EINVAL;
	}

	error = -EINVAL;
	replace = -1;

	cpus_read_lock();
	mutex_lock(&mtrr_mutex);
	for (unsigned int i = 0; i < num_var_ranges; ++i) {
		mtrr_if->get(i, &lbase, &lsize, &ltype);
		if (!lsize || base > lbase + lsize - 1 || base + size - 1 < lbase)
			continue;
		if (base < lbase || base + size - 1 > lbase + lsize - 1) {
			/* The new range reaches outside this one: only enclosing it may be allowed. */
			if (base <= lbase && base + size - 1 >= lbase + lsize - 1) {
				if (type == ltype) {
					replace = replace == -1 ? (int)i : -2;
					continue;
				}
				if (types_compatible(type, ltype))
					continue;
			}
			pr_warn("0x%lx000,0x%lx000 overlaps existing 0x%lx000,0x%lx000\n", base, size, lbase,
				lsize);
			goto out;
		}
		if (ltype != type) {
			if (types_compatible(type, ltype))
				continue;
			pr_warn("type mismatch for %lx000,%lx000 old: %s new: %s\n", base, size,
				mtrr_attrib_to_str(ltype), mtrr_attrib_to_str((int)type));
			goto out;
		}
		if (increment)
			++mtrr_usage_table[i];
		error = (int)i;
		goto out;
	}

	{
		int i = mtrr_if->get_free_region(base, size, replace);
		if (i < 0) {
			pr_info("no more MTRRs available\n");
			error = i;
			goto out;
		}
		set_mtrr_cpuslocked((unsigned int)i, base, size, (mtrr_type)type);
		if (likely(replace < 0)) {
			mtrr_usage_table[i] = 1;
		} else {
			mtrr_usage_table[i] = mtrr_usage_table[replace];
			if (increment)
				mtrr_usage_table[i]++;
			if (unlikely(replace != i)) {
				set_mtrr_cpuslocked((unsigned int)replace, 0, 0, 0);
				mtrr_usage_table[replace] = 0;
			}
		}
		error = i;
	}
out:
	mutex_unlock(&mtrr_mutex);
	cpus_read_unlock();
	return error;
}

static int mtrr_check(unsigned long base, unsigned long size)
{
	if ((base & (PAGE_SIZE - 1)) || (size & (PAGE_SIZE - 1))) {
		pr_warn("size and base must be multiples of 4 kiB\n");
		pr_debug("size: 0x%lx  base: 0x%lx\n", size, base);
		dump_stack();
		return -1;
	}
	return 0;
}

int mtrr_add(unsigned long base, unsigned long size, unsigned int type, bool increment)
{
	if (!mtrr_enabled())
		return -ENODEV;
	if (mtrr_check(base, size))
		return -EINVAL;
	return mtrr_add_page(base >> PAGE_SHIFT, size >> PAGE_SHIFT, type, increment);
}

int mtrr_del_page(int reg, unsigned long base, unsigned long size)
{
	unsigned long lbase, lsize;
	mtrr_type ltype;
	int error = -EINVAL;

	if (!mtrr_enabled())
		return -ENODEV;

	int max = (int)num_var_ranges;
	cpus_read_lock();
	mutex_lock(&mtrr_mutex);
	if (reg < 0) {
		for (int i = 0; i < max; ++i) {
			mtrr_if->get((unsigned int)i, &lbase, &lsize, &ltype);
			if (lbase == base && lsize == size) {
				reg = i;
				break;
			}
		}
		if (reg < 0) {
			pr_debug("no MTRR for %lx000,%lx000 found\n", base, size);
			goto out;
		}
	}
	if (reg >= max) {
		pr_warn("register: %d too big\n", reg);
		goto out;
	}
	mtrr_if->get((unsigned int)reg, &lbase, &lsize, &ltype);
	if (lsize < 1) {
		pr_warn("MTRR %d not used\n", reg);
		goto out;
	}
	if (mtrr_usage_table[reg] < 1) {
		pr_warn("reg: %d has count=0\n", reg);
		goto out;
	}
	if (--mtrr_usage_table[reg] < 1)
		set_mtrr_cpuslocked((unsigned int)reg, 0, 0, 0);
	error = reg;
out:
	mutex_unlock(&mtrr_mutex);
	cpus_read_unlock();
	return error;
}

int mtrr_del(int reg, unsigned long base, unsigned long size)
{
	if (!mtrr_enabled())
		return -ENODEV;
	if (mtrr_check(base, size))
		return -EINVAL;
	return mtrr_del_page(reg, base >> PAGE_SHIFT, size >> PAGE_SHIFT);
}

/* --- write-combining for drivers --------------------------------------------------------- */

static constexpr int MTRR_TO_PHYS_WC_OFFSET = 1000;

int arch_phys_wc_add(unsigned long base, unsigned long size)
{
	if (pat_enabled() || !mtrr_enabled())
		return 0; /* PAT gives write-combining without a register. */

	int ret = mtrr_add(base, size, MTRR_TYPE_WRCOMB, true);
	if (ret < 0) {
		pr_warn("Failed to add WC MTRR for [%p-%p]; performance may suffer.", (void *)base,
			(void *)(base + size - 1));
		return ret;
	}
	return ret + MTRR_TO_PHYS_WC_OFFSET;
}

void arch_phys_wc_del(int handle)
{
	if (handle >= 1) {
		WARN_ON(handle < MTRR_TO_PHYS_WC_OFFSET);
		if (handle >= MTRR_TO_PHYS_WC_OFFSET)
			(void)mtrr_del(handle - MTRR_TO_PHYS_WC_OFFSET, 0, 0);
	}
}

int arch_phys_wc_index(int handle)
{
	return handle < MTRR_TO_PHYS_WC_OFFSET ? -1 : handle - MTRR_TO_PHYS_WC_OFFSET;
}

/* --- suspend image (interfaces other than the generic one) ------------------------------- */

struct mtrr_value {
	mtrr_type ltype;
	unsigned long lbase;
	unsigned long lsize;
};
static struct mtrr_value mtrr_value[MTRR_MAX_VAR_RANGES];

int mtrr_save(void)
{
	for (unsigned int i = 0; i < num_var_ranges; i++)
		mtrr_if->get(i, &mtrr_value[i].lbase, &mtrr_value[i].lsize, &mtrr_value[i].ltype);
	return 0;
}

void mtrr_restore(void)
{
	for (unsigned int i = 0; i < num_var_ranges; i++)
		if (mtrr_value[i].lsize)
			set_mtrr(i, mtrr_value[i].lbase, mtrr_value[i].lsize, mtrr_value[i].ltype);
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
			if (mtrr_cleanup(phys_addr)) {
				changed_by_mtrr_cleanup = 1;
				mtrr_if->set_all();
			}
		}
	}

	if (!mtrr_enabled()) {
		pr_info("Disabled\n");
		pat_disable("MTRRs disabled, skipping PAT initialization too.");
	}
}

/*
 * On the CPU coming up: all called-out CPUs join the rendezvous and only this one, not yet
 * online, programs the saved state. Nothing while a batch start-up will do it.
 */
void mtrr_ap_init(void)
{
	if (!use_intel() || !mtrr_enabled() || mtrr_aps_delayed_init)
		return;
	rcu_cpu_starting(smp_processor_id());
	set_mtrr_from_inactive_cpu(MTRR_REG_ALL, 0, 0, 0);
}

/* Refreshes the saved fixed ranges from the first online CPU before another one starts. */
void mtrr_save_state(void)
{
	if (!mtrr_enabled())
		return;
	int first_cpu = (int)cpumask_first(cpu_online_mask);
	if (first_cpu == smp_processor_id()) {
		unsigned long flags;
		local_irq_save(flags);
		mtrr_save_fixed_ranges(nullptr);
		local_irq_restore(flags);
		return;
	}
	(void)smp_call_function_single(first_cpu, mtrr_save_fixed_ranges, nullptr, 1);
}

void set_mtrr_aps_delayed_init(void)
{
	if (!mtrr_enabled() || !use_intel())
		return;
	mtrr_aps_delayed_init = true;
}

/* After a batch of CPUs came up: program them all in one rendezvous. */
void mtrr_aps_init(void)
{
	if (!use_intel() || !mtrr_enabled())
		return;
	if (mtrr_aps_delayed_init)
		set_mtrr(MTRR_REG_ALL, 0, 0, 0);
	mtrr_aps_delayed_init = false;
}

void mtrr_bp_restore(void)
{
	if (!use_intel() || !mtrr_enabled())
		return;
	mtrr_if->set_all();
}

static int __init mtrr_init_finialize(void)
{
	if (!mtrr_enabled())
		return 0;
	if (use_intel()) {
		if (!changed_by_mtrr_cleanup)
			mtrr_state_warn();
		return 0;
	}
	/* The suspend hooks (mtrr_save/mtrr_restore) wait for the system-core layer. */
	return 0;
}
subsys_initcall(mtrr_init_finialize);
