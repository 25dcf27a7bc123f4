/*
 * Architectural MTRR access: reading the boot CPU's registers into the saved image, the
 * cache-disable sequence around a change, reading and writing one variable range, and the
 * memory-type lookup of a physical range that the page-attribute code asks.
 */
#define pr_fmt(fmt) fmt
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/printk.h>
#include <quarn/bug.h>
#include <quarn/bitops.h>
#include <quarn/spinlock.h>
#include <quarn/panic.h>
#include <quarn/string.h>
#include <asm/cpu.h>
#include <asm/msr.h>
#include <asm/cpufeature.h>
#include <asm/processor.h>
#include <asm/tlbflush.h>
#include <asm/irqflags.h>
#include <asm/mtrr.h>
#include <asm/pat.h>
#include "mtrr.h"

struct mtrr_state_type mtrr_state;
int mtrr_state_set;
u64 mtrr_tom2;

static constexpr u32 MSR_MTRRcap = 0xfe;
static constexpr u32 MSR_MTRRfix64K_00000 = 0x250;
static constexpr u32 MSR_MTRRfix16K_80000 = 0x258;
static constexpr u32 MSR_MTRRfix16K_A0000 = 0x259;
static constexpr u32 MSR_MTRRfix4K_C0000 = 0x268;
static constexpr u32 MSR_K8_TOP_MEM2 = 0xc001001d;
static constexpr u32 K8_MTRRFIXRANGE_DRAM_MODIFY = 1u << 19;
static constexpr u32 K8_MTRR_RDMEM_WRMEM_MASK = 0x18181818u;

static constexpr u32 mtrr_phys_base(unsigned int reg) { return 0x200 + 2 * reg; }
static constexpr u32 mtrr_phys_mask(unsigned int reg) { return 0x201 + 2 * reg; }

static const struct fixed_range_block {
	u32 base_msr;
	int ranges; /* MSRs in the block */
} fixed_range_blocks[] = {
	{ MSR_MTRRfix64K_00000, 1 },
	{ MSR_MTRRfix16K_80000, 2 },
	{ MSR_MTRRfix4K_C0000, 8 },
	{ 0, 0 },
};

static unsigned long smp_changes_mask;

int check_type_overlap(u8 *prev, u8 *curr)
{
	if (*prev == MTRR_TYPE_UNCACHABLE || *curr == MTRR_TYPE_UNCACHABLE) {
		*prev = MTRR_TYPE_UNCACHABLE;
		*curr = MTRR_TYPE_UNCACHABLE;
		return 1;
	}
	if ((*prev == MTRR_TYPE_WRBACK && *curr == MTRR_TYPE_WRTHROUGH) ||
	    (*prev == MTRR_TYPE_WRTHROUGH && *curr == MTRR_TYPE_WRBACK)) {
		*prev = MTRR_TYPE_WRTHROUGH;
		*curr = MTRR_TYPE_WRTHROUGH;
	}
	if (*prev != *curr) {
		*prev = MTRR_TYPE_UNCACHABLE;
		*curr = MTRR_TYPE_UNCACHABLE;
		return 1;
	}
	return 0;
}

/* --- type lookup ------------------------------------------------------------------------- */

static u8 mtrr_type_lookup_fixed(u64 start, u64 end)
{
	int idx;
	(void)end;
	if (start < 0x80000) {
		idx = (int)(start >> 16);
	} else if (start < 0xC0000) {
		idx = 8 + (int)((start - 0x80000) >> 14);
	} else {
		idx = 24 + (int)((start - 0xC0000) >> 12);
	}
	return mtrr_state.fixed_ranges[idx];
}

static u64 get_mtrr_size(u64 mask)
{
	u64 size = mask >> PAGE_SHIFT;
	size |= size_or_mask;
	size = ~size + 1;
	return size << PAGE_SHIFT;
}

/* end is inclusive. */
static u8 mtrr_type_lookup_variable(u64 start, u64 end, u64 *partial_end, int *repeat, u8 *uniform)
{
	u8 prev_match = MTRR_TYPE_INVALID, curr_match;

	*repeat = 0;
	*uniform = 1;
	for (unsigned int i = 0; i < num_var_ranges; i++) {
		if (!(mtrr_state.var_ranges[i].mask_lo & (1 << 11)))
			continue;

		u64 base = ((u64)mtrr_state.var_ranges[i].base_hi << 32) +
			   (mtrr_state.var_ranges[i].base_lo & PAGE_MASK);
		u64 mask = ((u64)mtrr_state.var_ranges[i].mask_hi << 32) +
			   (mtrr_state.var_ranges[i].mask_lo & PAGE_MASK);

		bool start_state = ((start & mask) == (base & mask));
		bool end_state = ((end & mask) == (base & mask));
		bool inclusive = ((start < base) && (end > base));

		if (start_state != end_state || inclusive) {
			if (start_state)
				*partial_end = base + get_mtrr_size(mask);
			else
				*partial_end = base;
			if (unlikely(*partial_end <= start)) {
				WARN_ON(1);
				*partial_end = start + PAGE_SIZE;
			}
			end = *partial_end - 1;
			*repeat = 1;
			*uniform = 0;
		}

		if ((start & mask) != (base & mask))
			continue;

		curr_match = (u8)(mtrr_state.var_ranges[i].base_lo & 0xff);
		if (prev_match == MTRR_TYPE_INVALID) {
			prev_match = curr_match;
			continue;
		}
		*uniform = 0;
		if (check_type_overlap(&prev_match, &curr_match))
			return curr_match;
	}
	if (prev_match != MTRR_TYPE_INVALID)
		return prev_match;
	return mtrr_state.def_type;
}

u8 mtrr_type_lookup(u64 start, u64 end, u8 *uniform)
{
	u8 type, prev_type, is_uniform = 1, dummy;
	int repeat;
	u64 partial_end;

	if (!mtrr_state_set)
		return MTRR_TYPE_INVALID;
	if (!(mtrr_state.enabled & 2))
		return MTRR_TYPE_INVALID;

	/* Only the start decides below 1 MiB: the fixed ranges are finer than any caller's range. */
	if (start < 0x100000 && mtrr_state.have_fixed && (mtrr_state.enabled & 1)) {
		*uniform = 0;
		return mtrr_type_lookup_fixed(start, end);
	}

	end--;
	type = mtrr_type_lookup_variable(start, end, &partial_end, &repeat, &is_uniform);
	while (repeat) {
		prev_type = type;
		start = partial_end;
		is_uniform = 0;
		type = mtrr_type_lookup_variable(start, end, &partial_end, &repeat, &dummy);
		if (check_type_overlap(&prev_type, &type))
			goto out;
	}
	if (mtrr_tom2 && start >= (1ULL << 32) && end < mtrr_tom2)
		type = MTRR_TYPE_WRBACK;
out:
	*uniform = is_uniform;
	return type;
}

/* --- reading the state ------------------------------------------------------------------- */

static int amd_special_default_mtrr(void)
{
	u32 l, h;
	if (boot_cpu_data.x86_vendor != X86_VENDOR_AMD && boot_cpu_data.x86_vendor != X86_VENDOR_HYGON)
		return 0;
	if (boot_cpu_data.x86 < 0xf)
		return 0;
	if (rdmsr_safe(MSR_K8_SYSCFG, &l, &h) < 0)
		return 0;
	/* TOM2 enabled and forcing write-back above 4 GiB. */
	return (l & (3u << 21)) == (3u << 21);
}

static void k8_check_syscfg_dram_mod_en(void)
{
	u32 lo, hi;
	if (!(boot_cpu_data.x86_vendor == X86_VENDOR_AMD && boot_cpu_data.x86 >= 0x0f))
		return;
	if (rdmsr_safe(MSR_K8_SYSCFG, &lo, &hi) < 0)
		return;
	if (lo & K8_MTRRFIXRANGE_DRAM_MODIFY) {
		pr_err("[Firmware Warn]: MTRR: CPU %u: SYSCFG[MtrrFixDramModEn] not cleared by BIOS, clearing this bit\n",
		       smp_processor_id());
		lo &= ~K8_MTRRFIXRANGE_DRAM_MODIFY;
		mtrr_wrmsr(MSR_K8_SYSCFG, lo, hi);
	}
}

static void get_fixed_ranges(mtrr_type *frs)
{
	u32 *p = (u32 *)frs;
	k8_check_syscfg_dram_mod_en();
	rdmsr(MSR_MTRRfix64K_00000, p[0], p[1]);
	for (int i = 0; i < 2; i++)
		rdmsr(MSR_MTRRfix16K_80000 + i, p[2 + i * 2], p[3 + i * 2]);
	for (int i = 0; i < 8; i++)
		rdmsr(MSR_MTRRfix4K_C0000 + i, p[6 + i * 2], p[7 + i * 2]);
}

void mtrr_save_fixed_ranges(void *info)
{
	(void)info;
	if (boot_cpu_has(X86_FEATURE_MTRR))
		get_fixed_ranges(mtrr_state.fixed_ranges);
}

static unsigned int last_fixed_start;
static unsigned int last_fixed_end;
static mtrr_type last_fixed_type;

static void print_fixed_last(void)
{
	if (!last_fixed_end)
		return;
	pr_debug("  %05X-%05X %s\n", last_fixed_start, last_fixed_end - 1,
		 mtrr_attrib_to_str(last_fixed_type));
	last_fixed_end = 0;
}

static void update_fixed_last(unsigned int base, unsigned int end, mtrr_type type)
{
	last_fixed_start = base;
	last_fixed_end = end;
	last_fixed_type = type;
}

static void print_fixed(unsigned int base, unsigned int step, const mtrr_type *types)
{
	for (unsigned int i = 0; i < 8; ++i, ++types, base += step) {
		if (last_fixed_end == 0) {
			update_fixed_last(base, base + step, *types);
			continue;
		}
		if (last_fixed_end == base && last_fixed_type == *types) {
			last_fixed_end = base + step;
			continue;
		}
		print_fixed_last();
		update_fixed_last(base, base + step, *types);
	}
}

static void print_mtrr_state(void)
{
	int high_width = (__builtin_ctzl(size_or_mask) - (32 - PAGE_SHIFT) + 3) / 4;

	pr_debug("MTRR default type: %s\n", mtrr_attrib_to_str(mtrr_state.def_type));
	if (mtrr_state.have_fixed) {
		pr_debug("MTRR fixed ranges %sabled:\n",
			 ((mtrr_state.enabled & 1) && (mtrr_state.enabled & 2)) ? "en" : "dis");
		print_fixed(0x00000, 0x10000, mtrr_state.fixed_ranges + 0);
		for (unsigned int i = 0; i < 2; ++i)
			print_fixed(0x80000 + i * 0x20000, 0x04000, mtrr_state.fixed_ranges + (i + 1) * 8);
		for (unsigned int i = 0; i < 8; ++i)
			print_fixed(0xC0000 + i * 0x08000, 0x01000, mtrr_state.fixed_ranges + (i + 3) * 8);
		print_fixed_last();
	}
	pr_debug("MTRR variable ranges %sabled:\n", (mtrr_state.enabled & 2) ? "en" : "dis");
	for (unsigned int i = 0; i < num_var_ranges; ++i) {
		const struct mtrr_var_range *v = &mtrr_state.var_ranges[i];
		if (v->mask_lo & (1 << 11))
			pr_debug("  %u base %0*X%05X000 mask %0*X%05X000 %s\n", i, high_width, v->base_hi,
				 v->base_lo >> 12, high_width, v->mask_hi, v->mask_lo >> 12,
				 mtrr_attrib_to_str(v->base_lo & 0xff));
		else
			pr_debug("  %u disabled\n", i);
	}
	if (mtrr_tom2)
		pr_debug("TOM2: %016llx aka %lldM\n", (unsigned long long)mtrr_tom2,
			 (long long)(mtrr_tom2 >> 20));
}

bool get_mtrr_state(void)
{
	struct mtrr_var_range *vrs = mtrr_state.var_ranges;
	mtrr_state.have_fixed = (u8)((rdmsrl(MSR_MTRRcap) >> 8) & 1);
	for (unsigned int i = 0; i < num_var_ranges; i++) {
		rdmsr(mtrr_phys_base(i), vrs[i].base_lo, vrs[i].base_hi);
		rdmsr(mtrr_phys_mask(i), vrs[i].mask_lo, vrs[i].mask_hi);
	}
	if (mtrr_state.have_fixed)
		get_fixed_ranges(mtrr_state.fixed_ranges);

	u32 lo = (u32)rdmsrl(MSR_MTRRdefType);
	mtrr_state.def_type = (mtrr_type)(lo & 0xff);
	mtrr_state.enabled = (u8)((lo & 0xc00) >> 10);

	if (amd_special_default_mtrr())
		mtrr_tom2 = rdmsrl(MSR_K8_TOP_MEM2) & 0xffffff800000ULL;

	print_mtrr_state();
	mtrr_state_set = 1;
	return mtrr_state.enabled & 2;
}

void fill_mtrr_var_range(unsigned int index, u32 base_lo, u32 base_hi, u32 mask_lo, u32 mask_hi)
{
	struct mtrr_var_range *vr = &mtrr_state.var_ranges[index];
	vr->base_lo = base_lo;
	vr->base_hi = base_hi;
	vr->mask_lo = mask_lo;
	vr->mask_hi = mask_hi;
}

/* --- changing the registers -------------------------------------------------------------- */

void mtrr_wrmsr(unsigned int msr, unsigned int a, unsigned int b)
{
	if (wrmsr_safe(msr, a, b) < 0)
		pr_err("MTRR: CPU %u: Writing MSR %x to %x:%x failed\n", smp_processor_id(), msr, a, b);
}

static DEFINE_RAW_SPINLOCK(set_atomicity_lock);
static constexpr unsigned long CR0_CD = 1UL << 30;

static inline void mtrr_wbinvd(void)
{
	__asm__ __volatile__("wbinvd" ::: "memory");
}
static unsigned long saved_cr4;
static u32 deftype_lo, deftype_hi;

/* Caller keeps interrupts off. Caches off and flushed, MTRRs off, until post_set. */
void prepare_set(void)
{
	raw_spin_lock(&set_atomicity_lock);
	native_write_cr0(native_read_cr0() | CR0_CD);
	if (!static_cpu_has(X86_FEATURE_SELFSNOOP))
		mtrr_wbinvd();
	if (boot_cpu_has(X86_FEATURE_PGE)) {
		saved_cr4 = native_read_cr4();
		native_write_cr4(saved_cr4 & ~X86_CR4_PGE);
	}
	__flush_tlb_all();
	rdmsr(MSR_MTRRdefType, deftype_lo, deftype_hi);
	mtrr_wrmsr(MSR_MTRRdefType, deftype_lo & ~0xcffu, deftype_hi);
	if (!static_cpu_has(X86_FEATURE_SELFSNOOP))
		mtrr_wbinvd();
}

void post_set(void)
{
	__flush_tlb_all();
	mtrr_wrmsr(MSR_MTRRdefType, deftype_lo, deftype_hi);
	native_write_cr0(native_read_cr0() & ~CR0_CD);
	if (boot_cpu_has(X86_FEATURE_PGE))
		native_write_cr4(saved_cr4);
	raw_spin_unlock(&set_atomicity_lock);
}

void mtrr_bp_pat_init(void)
{
	unsigned long flags;
	local_irq_save(flags);
	prepare_set();
	pat_init();
	post_set();
	local_irq_restore(flags);
}

void generic_get_mtrr(unsigned int reg, unsigned long *base, unsigned long *size, mtrr_type *type)
{
	u32 mask_lo, mask_hi, base_lo, base_hi;

	rdmsr(mtrr_phys_mask(reg), mask_lo, mask_hi);
	if (!(mask_lo & (1 << 11))) {
		*base = 0;
		*size = 0;
		*type = 0;
		return;
	}
	rdmsr(mtrr_phys_base(reg), base_lo, base_hi);

	unsigned long tmp = (unsigned long)mask_hi << (32 - PAGE_SHIFT) | (mask_lo >> PAGE_SHIFT);
	unsigned long mask = size_or_mask | tmp;
	if (tmp != 0) {
		/* Ones above the highest set bit: a contiguous mask as firmware should have written. */
		unsigned long hi = 1UL << __fls(tmp);
		tmp |= ~((hi << 1) - 1);
		if (tmp != mask) {
			pr_warn("mtrr: your BIOS has configured an incorrect mask, fixing it.\n");
			add_taint(TAINT_FIRMWARE_WORKAROUND, LOCKDEP_STILL_OK);
			mask = tmp;
		}
	}
	*size = -mask;
	*base = (unsigned long)base_hi << (32 - PAGE_SHIFT) | (base_lo >> PAGE_SHIFT);
	*type = (mtrr_type)(base_lo & 0xff);
}

static void generic_set_mtrr(unsigned int reg, unsigned long base, unsigned long size, mtrr_type type)
{
	unsigned long flags;
	struct mtrr_var_range *vr = &mtrr_state.var_ranges[reg];

	local_irq_save(flags);
	prepare_set();
	if (size == 0) {
		mtrr_wrmsr(mtrr_phys_mask(reg), 0, 0);
		memset(vr, 0, sizeof(*vr));
	} else {
		vr->base_lo = (u32)(base << PAGE_SHIFT | type);
		vr->base_hi = (u32)((base & size_and_mask) >> (32 - PAGE_SHIFT));
		vr->mask_lo = (u32)(-size << PAGE_SHIFT | 0x800);
		vr->mask_hi = (u32)((-size & size_and_mask) >> (32 - PAGE_SHIFT));
		mtrr_wrmsr(mtrr_phys_base(reg), vr->base_lo, vr->base_hi);
		mtrr_wrmsr(mtrr_phys_mask(reg), vr->mask_lo, vr->mask_hi);
	}
	post_set();
	local_irq_restore(flags);
}

static void set_fixed_range(u32 msr, bool *changed, const u32 *msrwords)
{
	u32 lo, hi;
	rdmsr(msr, lo, hi);
	if (lo != msrwords[0] || hi != msrwords[1]) {
		mtrr_wrmsr(msr, msrwords[0], msrwords[1]);
		*changed = true;
	}
}

static bool set_fixed_ranges(mtrr_type *frs)
{
	const u32 *saved = (const u32 *)frs;
	bool changed = false;

	k8_check_syscfg_dram_mod_en();
	for (int block = 0; fixed_range_blocks[block].ranges; block++)
		for (int range = 0; range < fixed_range_blocks[block].ranges; range++, saved += 2)
			set_fixed_range(fixed_range_blocks[block].base_msr + (u32)range, &changed, saved);
	return changed;
}

static bool set_mtrr_var_ranges(unsigned int index, struct mtrr_var_range *vr)
{
	u32 lo, hi;
	bool changed = false;

	rdmsr(mtrr_phys_base(index), lo, hi);
	if ((vr->base_lo & 0xfffff0ffu) != (lo & 0xfffff0ffu) ||
	    (vr->base_hi & (u32)(size_and_mask >> (32 - PAGE_SHIFT))) !=
		    (hi & (u32)(size_and_mask >> (32 - PAGE_SHIFT)))) {
		mtrr_wrmsr(mtrr_phys_base(index), vr->base_lo, vr->base_hi);
		changed = true;
	}
	rdmsr(mtrr_phys_mask(index), lo, hi);
	if ((vr->mask_lo & 0xfffff800u) != (lo & 0xfffff800u) ||
	    (vr->mask_hi & (u32)(size_and_mask >> (32 - PAGE_SHIFT))) !=
		    (hi & (u32)(size_and_mask >> (32 - PAGE_SHIFT)))) {
		mtrr_wrmsr(mtrr_phys_mask(index), vr->mask_lo, vr->mask_hi);
		changed = true;
	}
	return changed;
}

static unsigned long set_mtrr_state(void)
{
	unsigned long change_mask = 0;

	for (unsigned int i = 0; i < num_var_ranges; i++)
		if (set_mtrr_var_ranges(i, &mtrr_state.var_ranges[i]))
			change_mask |= 2;
	if (mtrr_state.have_fixed && set_fixed_ranges(mtrr_state.fixed_ranges))
		change_mask |= 1;
	if ((deftype_lo & 0xff) != mtrr_state.def_type ||
	    ((deftype_lo & 0xc00) >> 10) != mtrr_state.enabled) {
		deftype_lo = (deftype_lo & ~0xcffu) | mtrr_state.def_type | ((u32)mtrr_state.enabled << 10);
		change_mask |= 4;
	}
	return change_mask;
}

static void generic_set_all(void)
{
	unsigned long flags;
	local_irq_save(flags);
	prepare_set();
	unsigned long mask = set_mtrr_state();
	pat_init();
	post_set();
	local_irq_restore(flags);
	for (unsigned int count = 0; count < sizeof(mask) * 8; ++count)
		if (mask & (1UL << count))
			set_bit(count, &smp_changes_mask);
}

void mtrr_state_warn(void)
{
	unsigned long mask = smp_changes_mask;
	if (!mask)
		return;
	if (mask & 1)
		pr_warn("mtrr: your CPUs had inconsistent fixed MTRR settings\n");
	if (mask & 2)
		pr_warn("mtrr: your CPUs had inconsistent variable MTRR settings\n");
	if (mask & 4)
		pr_warn("mtrr: your CPUs had inconsistent MTRRdefType settings\n");
	pr_info("mtrr: probably your BIOS does not setup all CPUs.\n");
	pr_info("mtrr: corrected configuration.\n");
}

static int generic_get_free_region(unsigned long base, unsigned long size, int replace_reg)
{
	unsigned long lbase, lsize;
	mtrr_type ltype;
	(void)base;
	(void)size;
	if (replace_reg >= 0 && (unsigned int)replace_reg < num_var_ranges)
		return replace_reg;
	for (unsigned int i = 0; i < num_var_ranges; ++i) {
		mtrr_if->get(i, &lbase, &lsize, &ltype);
		if (lsize == 0)
			return (int)i;
	}
	return -ENOSPC;
}

int generic_validate_add_page(unsigned long base, unsigned long size, unsigned int type)
{
	if (mtrr_if && mtrr_if->vendor == X86_VENDOR_INTEL && boot_cpu_data.x86 == 6 &&
	    boot_cpu_data.x86_model == 1 && boot_cpu_data.x86_stepping <= 7) {
		if (base & ((1 << (22 - PAGE_SHIFT)) - 1)) {
			pr_warn("mtrr: base(0x%lx000) is not 4 MiB aligned\n", base);
			return -EINVAL;
		}
		if (!(base + size < 0x70000 || base > 0x7003F) &&
		    (type == MTRR_TYPE_WRCOMB || type == MTRR_TYPE_WRBACK)) {
			pr_warn("mtrr: writable mtrr between 0x70000000 and 0x7003FFFF may hang the CPU.\n");
			return -EINVAL;
		}
	}
	/* Exactly a power-of-two size on a multiple of the size. */
	unsigned long b = base, last = base + size - 1;
	while (!(b & 1) && (last & 1)) {
		b >>= 1;
		last >>= 1;
	}
	if (b != last) {
		pr_warn("mtrr: base(0x%lx000) is not aligned on a size(0x%lx000) boundary\n", base, size);
		return -EINVAL;
	}
	return 0;
}

static int generic_have_wrcomb(void)
{
	return (int)((rdmsrl(MSR_MTRRcap) >> 10) & 1);
}

const struct mtrr_ops generic_mtrr_ops = {
	.vendor = 0,
	.use_intel_if = 1,
	.set = generic_set_mtrr,
	.set_all = generic_set_all,
	.get = generic_get_mtrr,
	.get_free_region = generic_get_free_region,
	.validate_add_page = generic_validate_add_page,
	.have_wrcomb = generic_have_wrcomb,
};
