/*
 * MTRRs: adding and removing variable ranges on the real registers (above all RAM and devices,
 * and put back as found), the drivers' write-combining calls, the type lookup over a made-up
 * layout, and the boot-time sanitizer and trimmer on made-up firmware layouts.
 */
#include <quarn/ktest.h>
#include <quarn/string.h>
#include <quarn/errno.h>
#include <quarn/printk.h>
#include <asm/irqflags.h>
#include <asm/msr.h>
#include <quarn/cpumask.h>
#include <asm/pat.h>
#include <asm/processor.h>
#include <asm/mtrr.h>
#include "../../arch/x86/kernel/cpu/mtrr/cleanup.h"
#include "text_log.h"

namespace {

constexpr unsigned long MiB_PAGES = 256; /* 1 MiB in 4 KiB pages */

/* What a test must give back: the image, the counts and the registers themselves. */
struct mtrr_snapshot {
	struct mtrr_var_range image[MTRR_MAX_VAR_RANGES];
	unsigned int usage[MTRR_MAX_VAR_RANGES];
	u64 base_msr[MTRR_MAX_VAR_RANGES], mask_msr[MTRR_MAX_VAR_RANGES];
};
mtrr_snapshot before, after;

void take_snapshot(mtrr_snapshot *s)
{
	memset(s, 0, sizeof(*s));
	for (unsigned int i = 0; i < num_var_ranges; i++) {
		s->image[i] = mtrr_state.var_ranges[i];
		s->usage[i] = mtrr_usage_table[i];
		s->base_msr[i] = rdmsrl(0x200 + 2 * i);
		s->mask_msr[i] = rdmsrl(0x201 + 2 * i);
	}
}

/*
 * The registers and counts are as they were. A cleared register keeps its old base MSR and its
 * count of 0 (free registers start at 1), so those are compared only for registers in use.
 */
bool same_as_before(struct ktest *t)
{
	take_snapshot(&after);
	bool same = true;
	for (unsigned int i = 0; i < num_var_ranges; i++) {
		bool used = before.mask_msr[i] & 0x800;
		if (after.mask_msr[i] != before.mask_msr[i] || (after.image[i].mask_lo & 0x800) != (used ? 0x800u : 0u) ||
		    (used && (after.base_msr[i] != before.base_msr[i] || after.usage[i] != before.usage[i] ||
			      memcmp(&after.image[i], &before.image[i], sizeof(after.image[i]))))) {
			pr_err("mtrr test: register %u: mask %#llx -> %#llx, base %#llx -> %#llx, count %u -> %u\n",
			       i, (unsigned long long)before.mask_msr[i], (unsigned long long)after.mask_msr[i],
			       (unsigned long long)before.base_msr[i], (unsigned long long)after.base_msr[i],
			       before.usage[i], after.usage[i]);
			same = false;
		}
	}
	return same;
}

struct reg_view {
	unsigned long base, size;
	mtrr_type type;
};

reg_view read_reg(int reg)
{
	reg_view v;
	mtrr_if->get((unsigned int)reg, &v.base, &v.size, &v.type);
	return v;
}

/* A 1 MiB-aligned spot far above RAM and every device, inside the physical address width. */
bool find_test_base(struct ktest *t, unsigned long *base_pages)
{
	if (!mtrr_enabled() || !mtrr_if || !mtrr_if->have_wrcomb || !mtrr_if->have_wrcomb()) {
		pr_info("mtrr test: no usable MTRRs with write-combining\n");
		return false;
	}
	if (boot_cpu_data.x86_phys_bits < 39) {
		pr_info("mtrr test: physical width %u too small\n", boot_cpu_data.x86_phys_bits);
		return false;
	}
	*base_pages = (1UL << 38) >> PAGE_SHIFT;
	return true;
}

int free_registers(void)
{
	int n = 0;
	for (unsigned int i = 0; i < num_var_ranges; i++)
		n += read_reg((int)i).size == 0;
	return n;
}

/* Adds, reuses, counts and removes ranges; every step is checked on the register itself. */
void mtrr_add_del_registers(struct ktest *t)
{
	unsigned long b;
	if (!find_test_base(t, &b))
		return;
	KASSERT_GE(t, free_registers(), 3);
	take_snapshot(&before);

	int r = mtrr_add(b << PAGE_SHIFT, 1UL << 20, MTRR_TYPE_WRCOMB, true);
	KASSERT_GE(t, r, 0);
	reg_view v = read_reg(r);
	KEXPECT_EQ(t, v.base, b);
	KEXPECT_EQ(t, v.size, MiB_PAGES);
	KEXPECT_EQ(t, v.type, MTRR_TYPE_WRCOMB);
	KEXPECT_EQ(t, mtrr_usage_table[r], 1u);
	/* The image follows the register. */
	KEXPECT_EQ(t, mtrr_state.var_ranges[r].base_lo, (u32)rdmsrl(0x200 + 2 * r));
	KEXPECT_EQ(t, mtrr_state.var_ranges[r].mask_lo, (u32)rdmsrl(0x201 + 2 * r));

	/* The same range again: the same register, one more use only with increment. */
	KEXPECT_EQ(t, mtrr_add_page(b, MiB_PAGES, MTRR_TYPE_WRCOMB, true), r);
	KEXPECT_EQ(t, mtrr_usage_table[r], 2u);
	KEXPECT_EQ(t, mtrr_add_page(b, MiB_PAGES, MTRR_TYPE_WRCOMB, false), r);
	KEXPECT_EQ(t, mtrr_usage_table[r], 2u);
	/* A same-type range inside it is served by it too. */
	KEXPECT_EQ(t, mtrr_add_page(b + 128, 128, MTRR_TYPE_WRCOMB, false), r);

	/* Inside it with an incompatible type: refused. Uncachable inside: a register of its own. */
	KEXPECT_EQ(t, mtrr_add_page(b, 128, MTRR_TYPE_WRBACK, true), -EINVAL);
	int uc = mtrr_add_page(b, 128, MTRR_TYPE_UNCACHABLE, true);
	KEXPECT_GE(t, uc, 0);
	KEXPECT_NE(t, uc, r);
	KEXPECT_EQ(t, mtrr_del_page(uc, 0, 0), uc);
	KEXPECT_EQ(t, read_reg(uc).size, 0UL);

	/* Enclosing it with an incompatible type overlaps; with its own type it grows in place. */
	KEXPECT_EQ(t, mtrr_add_page(b, 2 * MiB_PAGES, MTRR_TYPE_WRBACK, true), -EINVAL);
	KEXPECT_EQ(t, mtrr_add_page(b, 2 * MiB_PAGES, MTRR_TYPE_WRCOMB, true), r);
	KEXPECT_EQ(t, read_reg(r).size, 2 * MiB_PAGES);
	KEXPECT_EQ(t, mtrr_usage_table[r], 3u);

	/* Deleting by base and size needs the exact size. */
	KEXPECT_EQ(t, mtrr_del_page(-1, b, 2 * MiB_PAGES - 1), -EINVAL);
	KEXPECT_EQ(t, mtrr_del(-1, b << PAGE_SHIFT, 2UL << 20), r);
	KEXPECT_EQ(t, mtrr_usage_table[r], 2u);
	KEXPECT_EQ(t, mtrr_del_page(r, 0, 0), r);
	KEXPECT_EQ(t, read_reg(r).size, 2 * MiB_PAGES);
	KEXPECT_EQ(t, mtrr_del_page(r, 0, 0), r);
	/* The last use clears the register; it cannot be dropped again. */
	KEXPECT_EQ(t, read_reg(r).size, 0UL);
	KEXPECT_EQ(t, mtrr_usage_table[r], 0u);
	int lines = text_log_count("not used");
	KEXPECT_EQ(t, mtrr_del_page(r, 0, 0), -EINVAL);
	KEXPECT_EQ(t, text_log_count("not used"), lines + 1);

	KEXPECT_TRUE(t, same_as_before(t));
}

/* Every online CPU's registers hold what the register image says. */
bool all_cpus_match(struct ktest *t, int reg)
{
	unsigned int cpu;
	bool same = true;
	const struct mtrr_var_range *v = &mtrr_state.var_ranges[reg];
	for_each_online_cpu(cpu) {
		u32 blo, bhi, mlo, mhi;
		if (rdmsr_safe_on_cpu(cpu, 0x200 + 2 * reg, &blo, &bhi) ||
		    rdmsr_safe_on_cpu(cpu, 0x201 + 2 * reg, &mlo, &mhi)) {
			pr_err("mtrr test: cannot read CPU %u\n", cpu);
			same = false;
			continue;
		}
		bool valid = v->mask_lo & 0x800;
		if ((mlo & 0x800) != (valid ? 0x800u : 0u) ||
		    (valid && (blo != v->base_lo || bhi != v->base_hi || mlo != v->mask_lo || mhi != v->mask_hi))) {
			pr_err("mtrr test: CPU %u register %d is %x:%x/%x:%x\n", cpu, reg, bhi, blo, mhi, mlo);
			same = false;
		}
	}
	return same;
}

/* A change reaches every online CPU, and so does its removal. */
void mtrr_change_on_all_cpus(struct ktest *t)
{
	unsigned long b;
	if (!find_test_base(t, &b))
		return;
	pr_info("mtrr test: %u CPUs online\n", num_online_cpus());
	int r = mtrr_add_page(b, MiB_PAGES, MTRR_TYPE_WRCOMB, true);
	KASSERT_GE(t, r, 0);
	KEXPECT_TRUE(t, all_cpus_match(t, r));
	KEXPECT_EQ(t, mtrr_add_page(b, 4 * MiB_PAGES, MTRR_TYPE_WRCOMB, true), r);
	KEXPECT_TRUE(t, all_cpus_match(t, r));
	KEXPECT_EQ(t, mtrr_del_page(r, 0, 0), r);
	KEXPECT_EQ(t, mtrr_del_page(r, 0, 0), r);
	KEXPECT_EQ(t, read_reg(r).size, 0UL);
	KEXPECT_TRUE(t, all_cpus_match(t, r));
}

/* Enclosing two ranges of its own type takes a fresh register and clears neither. */
void mtrr_add_enclosing_two(struct ktest *t)
{
	unsigned long b;
	if (!find_test_base(t, &b))
		return;
	KASSERT_GE(t, free_registers(), 3);
	take_snapshot(&before);

	int r1 = mtrr_add_page(b, MiB_PAGES, MTRR_TYPE_WRCOMB, true);
	int r2 = mtrr_add_page(b + MiB_PAGES, MiB_PAGES, MTRR_TYPE_WRCOMB, true);
	KASSERT_GE(t, r1, 0);
	KASSERT_GE(t, r2, 0);
	int big = mtrr_add_page(b, 4 * MiB_PAGES, MTRR_TYPE_WRCOMB, true);
	KASSERT_GE(t, big, 0);
	KEXPECT_NE(t, big, r1);
	KEXPECT_NE(t, big, r2);
	KEXPECT_EQ(t, mtrr_usage_table[big], 1u);
	KEXPECT_EQ(t, read_reg(r1).size, MiB_PAGES);
	KEXPECT_EQ(t, read_reg(r2).size, MiB_PAGES);
	KEXPECT_EQ(t, read_reg(big).size, 4 * MiB_PAGES);

	KEXPECT_EQ(t, mtrr_del_page(big, 0, 0), big);
	KEXPECT_EQ(t, mtrr_del_page(r2, 0, 0), r2);
	KEXPECT_EQ(t, mtrr_del_page(r1, 0, 0), r1);
	KEXPECT_TRUE(t, same_as_before(t));
}

/* Refused requests leave registers and counts exactly as they were. */
void mtrr_add_del_refusals(struct ktest *t)
{
	ktest_expect_reports(t, "Call Trace", "Call Trace:", 3);
	unsigned long b;
	if (!find_test_base(t, &b))
		return;
	take_snapshot(&before);
	unsigned long width_pages = 1UL << (boot_cpu_data.x86_phys_bits - PAGE_SHIFT);

	static struct {
		unsigned long base, size; /* pages */
		unsigned int type;
		int want;
	} adds[] = {
		{ 0, MiB_PAGES, 7, -EINVAL },                /* no such type */
		{ 0, 3 * MiB_PAGES, MTRR_TYPE_WRCOMB, -EINVAL }, /* not a power of two */
		{ 128, MiB_PAGES, MTRR_TYPE_WRCOMB, -EINVAL },   /* not aligned on its size */
		{ 0, 0, MTRR_TYPE_WRCOMB, -EINVAL },         /* nothing */
		{ 0, MiB_PAGES, MTRR_TYPE_WRCOMB, -EINVAL }, /* beyond the width (base set below) */
	};
	for (auto &a : adds)
		a.base += b;
	adds[4].base = width_pages;
	for (const auto &a : adds)
		KEXPECT_EQ(t, mtrr_add_page(a.base, a.size, a.type, true), a.want);

	/* Byte forms want whole pages. */
	KEXPECT_EQ(t, mtrr_add((b << PAGE_SHIFT) + 1, 1UL << 20, MTRR_TYPE_WRCOMB, true), -EINVAL);
	KEXPECT_EQ(t, mtrr_add(b << PAGE_SHIFT, (1UL << 20) + 16, MTRR_TYPE_WRCOMB, true), -EINVAL);
	KEXPECT_EQ(t, mtrr_del(-1, b << PAGE_SHIFT, 100), -EINVAL);

	KEXPECT_EQ(t, mtrr_del_page((int)num_var_ranges, 0, 0), -EINVAL);
	KEXPECT_EQ(t, mtrr_del_page(-1, b, MiB_PAGES), -EINVAL);

	take_snapshot(&after);
	KEXPECT_MEMEQ(t, &after, &before, sizeof(before));
}

/* When every register is taken the add says so; nothing of the earlier adds is lost. */
void mtrr_add_until_full(struct ktest *t)
{
	unsigned long b;
	if (!find_test_base(t, &b))
		return;
	take_snapshot(&before);
	int regs[MTRR_MAX_VAR_RANGES];
	int n = 0, last = 0;
	for (unsigned int k = 0; k <= num_var_ranges; k++) {
		last = mtrr_add_page(b + k * MiB_PAGES, MiB_PAGES, MTRR_TYPE_WRCOMB, true);
		if (last < 0)
			break;
		regs[n++] = last;
	}
	KEXPECT_EQ(t, last, -ENOSPC);
	KEXPECT_EQ(t, free_registers(), 0);
	for (int i = 0; i < n; i++)
		KEXPECT_EQ(t, read_reg(regs[i]).base, b + (unsigned long)i * MiB_PAGES);
	for (int i = 0; i < n; i++)
		KEXPECT_EQ(t, mtrr_del_page(regs[i], 0, 0), regs[i]);
	KEXPECT_TRUE(t, same_as_before(t));
}

void mtrr_phys_wc_calls(struct ktest *t)
{
	/* With PAT write-combining needs no register. */
	if (pat_enabled())
		KEXPECT_EQ(t, arch_phys_wc_add(1UL << 38, 1UL << 20), 0);
	arch_phys_wc_del(0);
	arch_phys_wc_del(-5);
	static const struct {
		int handle, index;
	} idx[] = { { 0, -1 }, { 999, -1 }, { 1000, 0 }, { 1007, 7 } };
	for (const auto &i : idx)
		KEXPECT_EQ(t, arch_phys_wc_index(i.handle), i.index);
}

/* --- type lookup over a made-up layout --------------------------------------------------- */

struct mtrr_state_type saved_state;

u64 phys_mask(u64 size)
{
	unsigned int width = (unsigned int)__builtin_ctzl(size_or_mask) + PAGE_SHIFT;
	return ~(size - 1) & ((1ULL << width) - 1);
}

void set_var(unsigned int i, u64 base, u64 size, mtrr_type type)
{
	u64 b = base | type, m = phys_mask(size) | 0x800;
	mtrr_state.var_ranges[i] = { (u32)b, (u32)(b >> 32), (u32)m, (u32)(m >> 32) };
}

void mtrr_lookup_table(struct ktest *t)
{
	KASSERT_TRUE(t, mtrr_state_set);
	KASSERT_GE(t, num_var_ranges, 4u);
	static const struct {
		u64 start, end, tom2;
		u8 type, uniform;
	} cases[] = {
		{ 0x10000000, 0x10100000, 0, MTRR_TYPE_WRBACK, 1 },     /* one write-back range */
		{ 0x40000000, 0x40100000, 0, MTRR_TYPE_WRTHROUGH, 0 },  /* write-back and write-through */
		{ 0x70000000, 0x70100000, 0, MTRR_TYPE_UNCACHABLE, 0 }, /* write-back and uncachable */
		{ 0x60000000, 0x60100000, 0, MTRR_TYPE_UNCACHABLE, 0 }, /* write-back and write-protect */
		{ 0x80000000, 0x80100000, 0, MTRR_TYPE_UNCACHABLE, 1 }, /* the default */
		{ 0x3ff00000, 0x40100000, 0, MTRR_TYPE_WRTHROUGH, 0 },  /* into the write-through range */
		{ 0x7ff00000, 0x80100000, 0, MTRR_TYPE_UNCACHABLE, 0 }, /* out of the write-back range */
		{ 0x0ff00000, 0x10100000, 0, MTRR_TYPE_WRBACK, 1 },     /* wholly in one range */
		{ 0x100000000ULL, 0x100100000ULL, 0, MTRR_TYPE_UNCACHABLE, 1 },
		/* Between 4 GiB and the second top of memory write-back is the default. */
		{ 0x100000000ULL, 0x100100000ULL, 0x200000000ULL, MTRR_TYPE_WRBACK, 1 },
		{ 0x200000000ULL, 0x200100000ULL, 0x200000000ULL, MTRR_TYPE_UNCACHABLE, 1 },
	};
	unsigned long flags;
	static u8 got_type[ARRAY_SIZE(cases)], got_uniform[ARRAY_SIZE(cases)];

	local_irq_save(flags);
	saved_state = mtrr_state;
	u64 saved_tom2 = mtrr_tom2;
	memset(mtrr_state.var_ranges, 0, sizeof(mtrr_state.var_ranges));
	mtrr_state.def_type = MTRR_TYPE_UNCACHABLE;
	mtrr_state.enabled = 3;
	set_var(0, 0, 0x80000000, MTRR_TYPE_WRBACK);
	set_var(1, 0x40000000, 0x10000000, MTRR_TYPE_WRTHROUGH);
	set_var(2, 0x70000000, 0x10000000, MTRR_TYPE_UNCACHABLE);
	set_var(3, 0x60000000, 0x1000000, MTRR_TYPE_WRPROT);
	for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
		mtrr_tom2 = cases[i].tom2;
		got_uniform[i] = 0xee;
		got_type[i] = mtrr_type_lookup(cases[i].start, cases[i].end, &got_uniform[i]);
	}
	mtrr_tom2 = saved_tom2;
	mtrr_state = saved_state;
	local_irq_restore(flags);

	for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
		KEXPECT_EQ(t, got_type[i], cases[i].type);
		KEXPECT_EQ(t, got_uniform[i], cases[i].uniform);
	}
}

/* --- the sanitizer and the trimmer on made-up firmware layouts --------------------------- */

constexpr unsigned long G_PAGES = 1UL << 18; /* 1 GiB in pages */

struct var_mtrr_range_state layout[MTRR_RANGE_NUM];

template <size_t N> void set_layout(const var_mtrr_range_state (&regs)[N])
{
	memset(layout, 0, sizeof(layout));
	for (size_t i = 0; i < N; i++)
		layout[i] = regs[i];
}

void mtrr_sanitizer_layouts(struct ktest *t)
{
	KASSERT_GE(t, num_var_ranges, 5u);
	unsigned int width = (unsigned int)__builtin_ctzl(size_or_mask) + PAGE_SHIFT;
	unsigned long flags;
	/* Reading the log waits for an RCU grace period: never with interrupts off. */
	int asks = text_log_count("mtrr_cleanup: can not find optimal value");

	local_irq_save(flags);
	saved_state = mtrr_state;
	u64 saved_tom2 = mtrr_tom2;
	mtrr_tom2 = 0;

	/* 3.25 GiB of RAM written as four registers with a hole: three do without one. */
	set_layout({ { 0, 2 * G_PAGES, MTRR_TYPE_WRBACK },
		     { 2 * G_PAGES, G_PAGES, MTRR_TYPE_WRBACK },
		     { 3 * G_PAGES, G_PAGES / 2, MTRR_TYPE_WRBACK },
		     { 3 * G_PAGES + G_PAGES / 4, G_PAGES / 4, MTRR_TYPE_UNCACHABLE } });
	int changed = mtrr_cleanup_range_state(layout, width);
	struct mtrr_var_range got[5];
	memcpy(got, mtrr_state.var_ranges, sizeof(got));

	/* Nothing to do: no uncachable register, or a type the layout passes don't handle. */
	mtrr_state = saved_state;
	set_layout({ { 0, 2 * G_PAGES, MTRR_TYPE_WRBACK }, { 2 * G_PAGES, G_PAGES, MTRR_TYPE_WRBACK } });
	int no_uc = mtrr_cleanup_range_state(layout, width);
	set_layout({ { 0, 2 * G_PAGES, MTRR_TYPE_WRBACK }, { G_PAGES, G_PAGES / 4, MTRR_TYPE_UNCACHABLE },
		     { 2 * G_PAGES, G_PAGES, MTRR_TYPE_WRTHROUGH } });
	int wt = mtrr_cleanup_range_state(layout, width);
	bool untouched = !memcmp(mtrr_state.var_ranges, saved_state.var_ranges, sizeof(saved_state.var_ranges));

	/*
	 * 64 KiB holes every 256 MiB: no layout within the registers keeps exactly the cached
	 * memory, so the firmware layout stays and the options are asked for.
	 */
	constexpr unsigned long K64 = 16;
	set_layout({ { 0, 4 * G_PAGES, MTRR_TYPE_WRBACK },
		     { G_PAGES / 4, K64, MTRR_TYPE_UNCACHABLE },
		     { G_PAGES / 2, K64, MTRR_TYPE_UNCACHABLE },
		     { 3 * G_PAGES / 4, K64, MTRR_TYPE_UNCACHABLE },
		     { G_PAGES + G_PAGES / 4, K64, MTRR_TYPE_UNCACHABLE } });
	int no_fit = mtrr_cleanup_range_state(layout, width);
	bool no_fit_untouched =
		!memcmp(mtrr_state.var_ranges, saved_state.var_ranges, sizeof(saved_state.var_ranges));

	mtrr_state = saved_state;
	mtrr_tom2 = saved_tom2;
	local_irq_restore(flags);
	asks = text_log_count("mtrr_cleanup: can not find optimal value") - asks;

	KEXPECT_EQ(t, changed, 1);
	u64 wmask = (1ULL << width) - 1;
	const struct {
		u64 base, size;
	} want[] = { { 0, 2ULL << 30 }, { 2ULL << 30, 1ULL << 30 }, { 3ULL << 30, 1ULL << 28 } };
	for (unsigned int i = 0; i < 3; i++) {
		u64 base = want[i].base | MTRR_TYPE_WRBACK;
		u64 mask = (wmask & ~(want[i].size - 1)) | 0x800;
		KEXPECT_EQ(t, (u64)got[i].base_hi << 32 | got[i].base_lo, base);
		KEXPECT_EQ(t, (u64)got[i].mask_hi << 32 | got[i].mask_lo, mask);
	}
	KEXPECT_EQ(t, got[3].mask_lo, 0u);
	KEXPECT_EQ(t, got[4].mask_lo, 0u);
	KEXPECT_EQ(t, no_uc, 0);
	KEXPECT_EQ(t, wt, 0);
	KEXPECT_TRUE(t, untouched);
	KEXPECT_EQ(t, no_fit, 0);
	KEXPECT_EQ(t, asks, 1);
	KEXPECT_TRUE(t, no_fit_untouched);
}

struct trim_call {
	unsigned long start, limit;
};
trim_call trims[16];
int nr_trims;

u64 record_trim(unsigned long start_pfn, unsigned long limit_pfn)
{
	if (nr_trims < (int)ARRAY_SIZE(trims))
		trims[nr_trims] = { start_pfn, limit_pfn };
	nr_trims++;
	return (u64)(limit_pfn - start_pfn) << PAGE_SHIFT;
}

void mtrr_trimmer_layouts(struct ktest *t)
{
	KASSERT_GE(t, num_var_ranges, 3u);
	constexpr unsigned long M = MiB_PAGES;

	/* A head below the first range, a gap, an uncachable hole and the top are reserved. */
	set_layout({ { 16 * M, 16 * M, MTRR_TYPE_WRBACK },
		     { 64 * M, 64 * M, MTRR_TYPE_WRBACK },
		     { 96 * M, 16 * M, MTRR_TYPE_UNCACHABLE } });
	nr_trims = 0;
	u64 total = mtrr_trim_range_state(layout, 256 * M, record_trim);
	const trim_call want[] = { { 0, 16 * M }, { 32 * M, 64 * M }, { 96 * M, 112 * M }, { 128 * M, 256 * M } };
	KASSERT_EQ(t, nr_trims, 4);
	for (int i = 0; i < 4; i++) {
		KEXPECT_EQ(t, trims[i].start, want[i].start);
		KEXPECT_EQ(t, trims[i].limit, want[i].limit);
	}
	KEXPECT_EQ(t, total, (u64)(16 + 32 + 16 + 128) << 20);

	/* Layouts the trimmer leaves alone. */
	static const struct {
		var_mtrr_range_state a, b;
		const char *why;
	} alone[] = {
		{ { 0, 0, 0 }, { 0, 0, 0 }, "blank" },
		{ { 0, 64 * M, MTRR_TYPE_WRBACK }, { 64 * M, 64 * M, MTRR_TYPE_WRTHROUGH }, "write-through" },
		{ { 0, 64 * M, MTRR_TYPE_WRBACK }, { 64 * M, 64 * M, MTRR_TYPE_WRCOMB }, "write-combining" },
		/* Nothing left cached: reserving everything would leave no memory to run in. */
		{ { 16 * M, 16 * M, MTRR_TYPE_WRBACK }, { 16 * M, 16 * M, MTRR_TYPE_UNCACHABLE }, "all uncached" },
	};
	for (const auto &a : alone) {
		set_layout({ a.a, a.b });
		nr_trims = 0;
		KEXPECT_EQ(t, mtrr_trim_range_state(layout, 256 * M, record_trim), 0ULL);
		if (nr_trims)
			pr_err("mtrr test: %s layout trimmed\n", a.why);
		KEXPECT_EQ(t, nr_trims, 0);
	}

	/* With a second top of memory the area from 4 GiB up to it counts as covered. */
	unsigned long flags;
	local_irq_save(flags);
	u64 saved_tom2 = mtrr_tom2;
	mtrr_tom2 = 8ULL << 30;
	set_layout({ { 0, 2 * G_PAGES, MTRR_TYPE_WRBACK } });
	nr_trims = 0;
	total = mtrr_trim_range_state(layout, 8 * G_PAGES, record_trim);
	mtrr_tom2 = saved_tom2;
	local_irq_restore(flags);
	KASSERT_EQ(t, nr_trims, 1);
	KEXPECT_EQ(t, trims[0].start, 2 * G_PAGES);
	KEXPECT_EQ(t, trims[0].limit, 4 * G_PAGES);
	KEXPECT_EQ(t, total, 2ULL << 30);
}

} // namespace

KTEST_SUITE(mtrr, KTEST_CASE(mtrr_add_del_registers), KTEST_CASE(mtrr_add_enclosing_two),
	    KTEST_CASE(mtrr_change_on_all_cpus),
	    KTEST_CASE(mtrr_add_del_refusals), KTEST_CASE(mtrr_add_until_full), KTEST_CASE(mtrr_phys_wc_calls),
	    KTEST_CASE(mtrr_lookup_table), KTEST_CASE(mtrr_sanitizer_layouts), KTEST_CASE(mtrr_trimmer_layouts));
