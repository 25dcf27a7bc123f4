/*
 * Boot-time passes over the firmware's variable MTRR layout: the sanitizer that rewrites a
 * layout of write-back ranges with uncachable holes into an equivalent one using fewer
 * registers, and the trimmer that reserves RAM no write-back range covers.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/printk.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/string.h>
#include <quarn/sort.h>
#include <quarn/bitops.h>
#include <asm/msr.h>
#include <asm/e820.h>
#include <asm/page_types.h>
#include <asm/mtrr.h>
#include "mtrr.h"
#include "cleanup.h"

static constexpr u32 MSR_MTRRdefType_NR = 0x2ff;
static constexpr int NUM_RESULT = 136;
static constexpr unsigned long long ONE_MIB_PFN = 1ULL << (20 - PAGE_SHIFT);
static constexpr unsigned long long FOUR_GIB_PFN = 1ULL << (32 - PAGE_SHIFT);

static struct var_mtrr_range_state range_state[MTRR_RANGE_NUM];
static struct range range[MTRR_RANGE_NUM];
static struct range range_new[MTRR_RANGE_NUM];
static int nr_range;
static unsigned long range_sums;
static struct mtrr_cleanup_result result[NUM_RESULT];
/* Indexed by the number of registers a candidate uses (0 .. num_var_ranges). */
static unsigned long min_loss_pfn[MTRR_RANGE_NUM + 1];

static int debug_print;
int enable_mtrr_cleanup = 1;
int disable_mtrr_trim;
static u64 mtrr_chunk_size;
static u64 mtrr_gran_size;
static unsigned long nr_mtrr_spare_reg = 1;

#define Dprintk(fmt, ...)                                   \
	do {                                                \
		if (debug_print)                            \
			pr_debug(fmt, ##__VA_ARGS__);       \
	} while (0)

/* --- boot options ------------------------------------------------------------------------ */

static int __init disable_mtrr_cleanup_setup(char *str)
{
	enable_mtrr_cleanup = 0;
	return 0;
}
early_param("disable_mtrr_cleanup", disable_mtrr_cleanup_setup);

static int __init enable_mtrr_cleanup_setup(char *str)
{
	enable_mtrr_cleanup = 1;
	return 0;
}
early_param("enable_mtrr_cleanup", enable_mtrr_cleanup_setup);

static int __init mtrr_cleanup_debug_setup(char *str)
{
	debug_print = 1;
	return 0;
}
early_param("mtrr_cleanup_debug", mtrr_cleanup_debug_setup);

static int __init parse_mtrr_chunk_size_opt(char *p)
{
	if (!p)
		return -EINVAL;
	mtrr_chunk_size = memparse(p, &p);
	return 0;
}
early_param("mtrr_chunk_size", parse_mtrr_chunk_size_opt);

static int __init parse_mtrr_gran_size_opt(char *p)
{
	if (!p)
		return -EINVAL;
	mtrr_gran_size = memparse(p, &p);
	return 0;
}
early_param("mtrr_gran_size", parse_mtrr_gran_size_opt);

static int __init parse_mtrr_spare_reg(char *arg)
{
	if (arg)
		nr_mtrr_spare_reg = simple_strtoul(arg, nullptr, 0);
	return 0;
}
early_param("mtrr_spare_reg_nr", parse_mtrr_spare_reg);

static int __init disable_mtrr_trim_setup(char *str)
{
	disable_mtrr_trim = 1;
	return 0;
}
early_param("disable_mtrr_trim", disable_mtrr_trim_setup);

/* --- page-number interval lists ---------------------------------------------------------- */

static int add_range(struct range *r, int az, int nr, u64 start, u64 end)
{
	if (start >= end || nr >= az)
		return nr;
	r[nr].start = start;
	r[nr].end = end;
	return nr + 1;
}

/* Adds [start, end), merged with every entry it overlaps or touches. */
static int add_range_with_merge(struct range *r, int az, int nr, u64 start, u64 end)
{
	if (start >= end)
		return nr;
	for (int i = 0; i < nr; i++) {
		if (!r[i].end)
			continue;
		u64 common_start = max(r[i].start, start);
		u64 common_end = min(r[i].end, end);
		if (common_start > common_end)
			continue;
		start = min(r[i].start, start);
		end = max(r[i].end, end);
		memmove(&r[i], &r[i + 1], (size_t)(nr - i - 1) * sizeof(r[i]));
		r[nr - 1].start = 0;
		r[nr - 1].end = 0;
		nr--;
		i--;
	}
	return add_range(r, az, nr, start, end);
}

/* Cuts [start, end) out of every entry; a split takes a free slot. */
static void subtract_range(struct range *r, int az, u64 start, u64 end)
{
	if (start >= end)
		return;
	for (int j = 0; j < az; j++) {
		if (!r[j].end)
			continue;
		if (start <= r[j].start && end >= r[j].end) {
			r[j].start = 0;
			r[j].end = 0;
			continue;
		}
		if (start <= r[j].start && end < r[j].end && r[j].start < end) {
			r[j].start = end;
			continue;
		}
		if (start > r[j].start && end >= r[j].end && r[j].end > start) {
			r[j].end = start;
			continue;
		}
		if (start > r[j].start && end < r[j].end) {
			int i;
			for (i = 0; i < az; i++)
				if (r[i].end == 0)
					break;
			if (i < az) {
				r[i].end = r[j].end;
				r[i].start = end;
			} else {
				pr_err("%s: run out of slot in ranges\n", __func__);
			}
			r[j].end = start;
		}
	}
}

static int cmp_range(const void *x1, const void *x2)
{
	const struct range *r1 = (const struct range *)x1;
	const struct range *r2 = (const struct range *)x2;
	if (r1->start < r2->start)
		return -1;
	if (r1->start > r2->start)
		return 1;
	return 0;
}

/* Moves the non-empty entries to the front, sorted by start; returns their number. */
static int clean_sort_range(struct range *r, int az)
{
	int nr = 0;
	for (int i = 0; i < az; i++)
		if (r[i].end)
			r[nr++] = r[i];
	for (int i = nr; i < az; i++)
		r[i].start = r[i].end = 0;
	sort(r, (size_t)nr, sizeof(struct range), cmp_range, nullptr);
	return nr;
}

static unsigned long sum_ranges(const struct range *r, int nr)
{
	unsigned long sum = 0;
	for (int i = 0; i < nr; i++)
		sum += (unsigned long)(r[i].end - r[i].start);
	return sum;
}

/* --- the memory a layout caches ---------------------------------------------------------- */

static int x86_get_mtrr_mem_range(struct range *r, int nr, unsigned long extra_remove_base,
				  unsigned long extra_remove_size)
{
	for (unsigned int i = 0; i < num_var_ranges; i++) {
		if (range_state[i].type != MTRR_TYPE_WRBACK)
			continue;
		unsigned long base = range_state[i].base_pfn;
		nr = add_range_with_merge(r, MTRR_RANGE_NUM, nr, base, base + range_state[i].size_pfn);
	}
	if (debug_print) {
		pr_debug("After WB checking\n");
		for (int i = 0; i < nr; i++)
			pr_debug("MTRR MAP PFN: %016llx - %016llx\n", (unsigned long long)r[i].start,
				 (unsigned long long)r[i].end);
	}

	for (unsigned int i = 0; i < num_var_ranges; i++) {
		mtrr_type type = range_state[i].type;
		if (type != MTRR_TYPE_UNCACHABLE && type != MTRR_TYPE_WRPROT)
			continue;
		unsigned long size = range_state[i].size_pfn;
		if (!size)
			continue;
		unsigned long base = range_state[i].base_pfn;
		if (base < ONE_MIB_PFN && mtrr_state.have_fixed && (mtrr_state.enabled & 1) &&
		    (mtrr_state.enabled & 2)) {
			/* The fixed ranges decide below 1 MiB. */
			pr_warn("WARNING: BIOS bug: VAR MTRR %d contains strange UC entry under 1M, check with your system vendor!\n",
				i);
			if (base + size <= ONE_MIB_PFN)
				continue;
			size -= ONE_MIB_PFN - base;
			base = ONE_MIB_PFN;
		}
		subtract_range(r, MTRR_RANGE_NUM, base, base + size);
	}
	if (extra_remove_size)
		subtract_range(r, MTRR_RANGE_NUM, extra_remove_base, extra_remove_base + extra_remove_size);

	if (debug_print) {
		pr_debug("After UC checking\n");
		for (int i = 0; i < MTRR_RANGE_NUM; i++) {
			if (!r[i].end)
				continue;
			pr_debug("MTRR MAP PFN: %016llx - %016llx\n", (unsigned long long)r[i].start,
				 (unsigned long long)r[i].end);
		}
	}

	nr = clean_sort_range(r, MTRR_RANGE_NUM);
	if (debug_print) {
		pr_debug("After sorting\n");
		for (int i = 0; i < nr; i++)
			pr_debug("MTRR MAP PFN: %016llx - %016llx\n", (unsigned long long)r[i].start,
				 (unsigned long long)r[i].end);
	}
	return nr;
}

/* --- building a layout ------------------------------------------------------------------- */

struct var_mtrr_state {
	unsigned long range_startk;
	unsigned long range_sizek;
	unsigned long chunk_sizek;
	unsigned long gran_sizek;
	unsigned int reg;
};

static unsigned long to_size_factor(unsigned long sizek, char *factorp)
{
	char factor;
	unsigned long base = sizek;
	if (base & ((1 << 10) - 1)) {
		factor = 'K';
	} else if (base & ((1 << 20) - 1)) {
		factor = 'M';
		base >>= 10;
	} else {
		factor = 'G';
		base >>= 20;
	}
	*factorp = factor;
	return base;
}

static void save_var_mtrr(unsigned int reg, unsigned long basek, unsigned long sizek, mtrr_type type)
{
	range_state[reg].base_pfn = basek >> (PAGE_SHIFT - 10);
	range_state[reg].size_pfn = sizek >> (PAGE_SHIFT - 10);
	range_state[reg].type = type;
}

static const char *short_type_name(mtrr_type type)
{
	return type == MTRR_TYPE_UNCACHABLE ? "UC" : (type == MTRR_TYPE_WRBACK ? "WB" : "Other");
}

/* Splits [startk, startk + sizek) into naturally aligned power-of-two registers. */
static unsigned int range_to_mtrr(unsigned int reg, unsigned long range_startk, unsigned long range_sizek,
				  mtrr_type type)
{
	if (!range_sizek || reg >= num_var_ranges)
		return reg;

	while (range_sizek) {
		unsigned long max_align = range_startk ? __ffs(range_startk) : BITS_PER_LONG - 1;
		unsigned long align = __fls(range_sizek);
		if (align > max_align)
			align = max_align;
		unsigned long sizek = 1UL << align;
		if (debug_print) {
			char start_factor, size_factor;
			unsigned long start_base = to_size_factor(range_startk, &start_factor);
			unsigned long size_base = to_size_factor(sizek, &size_factor);
			pr_debug("Setting variable MTRR %d, base: %ld%cB, range: %ld%cB, type %s\n", reg,
				 start_base, start_factor, size_base, size_factor, short_type_name(type));
		}
		save_var_mtrr(reg++, range_startk, sizek, type);
		range_startk += sizek;
		range_sizek -= sizek;
		if (reg >= num_var_ranges)
			break;
	}
	return reg;
}

/*
 * Writes the cursor's range, rounded to the chunk size with an uncachable hole where that
 * saves registers. basek/sizek is the next range (0/0 for the last); returns the KiB at its
 * start that this flush already covered.
 */
static unsigned long range_to_mtrr_with_hole(struct var_mtrr_state *state, unsigned long basek,
					     unsigned long sizek)
{
	unsigned long hole_basek, hole_sizek = 0, second_sizek = 0;
	unsigned long range0_basek, range0_sizek;
	unsigned long range_basek, range_sizek;
	unsigned long chunk_sizek = state->chunk_sizek;
	unsigned long gran_sizek = state->gran_sizek;

	/* Small blocks below the granularity would use up registers. */
	range_basek = ALIGN(state->range_startk, gran_sizek);
	if (range_basek > basek && basek)
		return second_sizek;

	state->range_sizek -= (range_basek - state->range_startk);
	range_sizek = ALIGN(state->range_sizek, gran_sizek);
	while (range_sizek > state->range_sizek) {
		range_sizek -= gran_sizek;
		if (!range_sizek)
			return 0;
	}
	state->range_sizek = range_sizek;

	range0_basek = state->range_startk;
	range0_sizek = ALIGN(state->range_sizek, chunk_sizek);

	if (range0_sizek == state->range_sizek) {
		Dprintk("rangeX: %016lx - %016lx\n", range0_basek << 10,
			(range0_basek + state->range_sizek) << 10);
		state->reg = range_to_mtrr(state->reg, range0_basek, state->range_sizek, MTRR_TYPE_WRBACK);
		return 0;
	}

	/* Cut back only when a range follows. */
	if (sizek) {
		while (range0_basek + range0_sizek > (basek + sizek)) {
			if (range0_sizek >= chunk_sizek)
				range0_sizek -= chunk_sizek;
			else
				range0_sizek = 0;
			if (!range0_sizek)
				break;
		}
	}

	for (;;) {
		second_sizek = 0;
		hole_sizek = 0;
		range_basek = range0_basek + range0_sizek;
		if (range_basek > basek && range_basek <= (basek + sizek))
			second_sizek = range_basek - basek;
		if (range0_sizek > state->range_sizek) {
			hole_sizek = range0_sizek - state->range_sizek - second_sizek;
			/* A hole of half the block or more costs more than it saves. */
			if (hole_sizek >= (range0_sizek >> 1) && range0_sizek >= chunk_sizek) {
				range0_sizek -= chunk_sizek;
				continue;
			}
		}
		break;
	}

	if (range0_sizek) {
		Dprintk("range0: %016lx - %016lx\n", range0_basek << 10, (range0_basek + range0_sizek) << 10);
		state->reg = range_to_mtrr(state->reg, range0_basek, range0_sizek, MTRR_TYPE_WRBACK);
	}

	if (range0_sizek < state->range_sizek) {
		range_sizek = state->range_sizek - range0_sizek;
		Dprintk("range: %016lx - %016lx\n", range_basek << 10, (range_basek + range_sizek) << 10);
		state->reg = range_to_mtrr(state->reg, range_basek, range_sizek, MTRR_TYPE_WRBACK);
	}

	if (hole_sizek) {
		hole_basek = range_basek - hole_sizek - second_sizek;
		Dprintk("hole: %016lx - %016lx\n", hole_basek << 10, (hole_basek + hole_sizek) << 10);
		state->reg = range_to_mtrr(state->reg, hole_basek, hole_sizek, MTRR_TYPE_UNCACHABLE);
	}
	return second_sizek;
}

static void set_var_mtrr_range(struct var_mtrr_state *state, unsigned long base_pfn, unsigned long size_pfn)
{
	unsigned long second_sizek = 0;

	if (state->reg >= num_var_ranges)
		return;

	unsigned long basek = base_pfn << (PAGE_SHIFT - 10);
	unsigned long sizek = size_pfn << (PAGE_SHIFT - 10);

	/* Ranges starting in the first MiB or continuing the cursor's range merge into it. */
	if (basek <= 1024 || state->range_startk + state->range_sizek == basek) {
		state->range_sizek = basek + sizek - state->range_startk;
		return;
	}

	if (state->range_sizek != 0)
		second_sizek = range_to_mtrr_with_hole(state, basek, sizek);

	state->range_startk = basek + second_sizek;
	state->range_sizek = sizek - second_sizek;
}

static unsigned int x86_setup_var_mtrrs(const struct range *r, int nr, u64 chunk_size, u64 gran_size)
{
	struct var_mtrr_state var_state = {};

	var_state.chunk_sizek = (unsigned long)(chunk_size >> 10);
	var_state.gran_sizek = (unsigned long)(gran_size >> 10);
	memset(range_state, 0, sizeof(range_state));

	for (int i = 0; i < nr; i++)
		set_var_mtrr_range(&var_state, (unsigned long)r[i].start,
				   (unsigned long)(r[i].end - r[i].start));

	if (var_state.range_sizek != 0)
		range_to_mtrr_with_hole(&var_state, 0, 0);

	unsigned int num_reg = var_state.reg;
	while (var_state.reg < num_var_ranges) {
		save_var_mtrr(var_state.reg, 0, 0, 0);
		var_state.reg++;
	}
	return num_reg;
}

/* --- scoring and choosing ---------------------------------------------------------------- */

static void print_out_mtrr_range_state(void)
{
	for (unsigned int i = 0; i < num_var_ranges; i++) {
		if (!range_state[i].size_pfn)
			continue;
		char start_factor, size_factor;
		unsigned long size_base = to_size_factor(range_state[i].size_pfn << (PAGE_SHIFT - 10), &size_factor);
		unsigned long start_base =
			to_size_factor(range_state[i].base_pfn << (PAGE_SHIFT - 10), &start_factor);
		mtrr_type type = range_state[i].type;
		pr_debug("reg %d, base: %ld%cB, range: %ld%cB, type %s\n", i, start_base, start_factor,
			 size_base, size_factor,
			 type == MTRR_TYPE_UNCACHABLE ? "UC" :
			 (type == MTRR_TYPE_WRPROT ? "WP" : (type == MTRR_TYPE_WRBACK ? "WB" : "Other")));
	}
}

static void mtrr_calc_range_state(u64 chunk_size, u64 gran_size, unsigned long x_remove_base,
				  unsigned long x_remove_size, int i)
{
	unsigned int num_reg = x86_setup_var_mtrrs(range, nr_range, chunk_size, gran_size);

	memset(range_new, 0, sizeof(range_new));
	int nr_range_new = x86_get_mtrr_mem_range(range_new, 0, x_remove_base, x_remove_size);
	unsigned long range_sums_new = sum_ranges(range_new, nr_range_new);

	result[i].chunk_sizek = (unsigned long)(chunk_size >> 10);
	result[i].gran_sizek = (unsigned long)(gran_size >> 10);
	result[i].num_reg = num_reg;
	result[i].bad = 0;

	if (range_sums < range_sums_new) {
		/* Caching memory the firmware left uncached is never acceptable. */
		result[i].lose_cover_sizek = (range_sums_new - range_sums) << (PAGE_SHIFT - 10);
		result[i].bad = 1;
	} else {
		result[i].lose_cover_sizek = (range_sums - range_sums_new) << (PAGE_SHIFT - 10);
	}

	if (!result[i].bad && !result[i].lose_cover_sizek) {
		if (nr_range_new != nr_range || memcmp(range, range_new, sizeof(range)))
			result[i].bad = 1;
	}

	if (!result[i].bad && (range_sums - range_sums_new < min_loss_pfn[num_reg]))
		min_loss_pfn[num_reg] = range_sums - range_sums_new;
}

static void mtrr_print_out_one_result(int i)
{
	char gran_factor, chunk_factor, lose_factor;
	unsigned long gran_base = to_size_factor(result[i].gran_sizek, &gran_factor);
	unsigned long chunk_base = to_size_factor(result[i].chunk_sizek, &chunk_factor);
	unsigned long lose_base = to_size_factor(result[i].lose_cover_sizek, &lose_factor);

	pr_info("%sgran_size: %ld%c \tchunk_size: %ld%c \t", result[i].bad ? "*BAD*" : " ", gran_base,
		gran_factor, chunk_base, chunk_factor);
	pr_cont("num_reg: %d  \tlose cover RAM: %s%ld%c\n", result[i].num_reg, result[i].bad ? "-" : "",
		lose_base, lose_factor);
}

static int mtrr_search_optimal_index(void)
{
	if (nr_mtrr_spare_reg >= num_var_ranges)
		nr_mtrr_spare_reg = num_var_ranges - 1;

	int num_reg_good = -1;
	for (int i = (int)(num_var_ranges - nr_mtrr_spare_reg); i > 0; i--)
		if (!min_loss_pfn[i])
			num_reg_good = i;

	if (num_reg_good == -1)
		return -1;
	for (int i = 0; i < NUM_RESULT; i++)
		if (!result[i].bad && result[i].num_reg == (unsigned int)num_reg_good &&
		    !result[i].lose_cover_sizek)
			return i;
	return -1;
}

/* Registers by type; index MTRR_NUM_TYPES counts the empty ones. */
static void count_types(unsigned int num[MTRR_NUM_TYPES + 1])
{
	memset(num, 0, sizeof(unsigned int) * (MTRR_NUM_TYPES + 1));
	for (unsigned int i = 0; i < num_var_ranges; i++) {
		mtrr_type type = range_state[i].type;
		if (type >= MTRR_NUM_TYPES)
			continue;
		if (!range_state[i].size_pfn)
			type = MTRR_NUM_TYPES;
		num[type]++;
	}
}

static bool mtrr_need_cleanup(void)
{
	unsigned int num[MTRR_NUM_TYPES + 1];
	count_types(num);
	if (!num[MTRR_TYPE_UNCACHABLE])
		return false;
	return num[MTRR_TYPE_UNCACHABLE] + num[MTRR_TYPE_WRBACK] == num_var_ranges - num[MTRR_NUM_TYPES];
}

static void set_var_mtrr(unsigned int reg, unsigned long basek, unsigned long sizek, mtrr_type type,
			 unsigned int address_bits)
{
	if (!sizek) {
		fill_mtrr_var_range(reg, 0, 0, 0, 0);
		return;
	}
	u64 mask = (1ULL << address_bits) - 1;
	mask &= ~(((u64)sizek << 10) - 1);
	u64 base = (u64)basek << 10;
	base |= type;
	mask |= 0x800;
	fill_mtrr_var_range(reg, (u32)base, (u32)(base >> 32), (u32)mask, (u32)(mask >> 32));
}

static void set_var_mtrr_all(unsigned int address_bits)
{
	for (unsigned int reg = 0; reg < num_var_ranges; reg++)
		set_var_mtrr(reg, range_state[reg].base_pfn << (PAGE_SHIFT - 10),
			     range_state[reg].size_pfn << (PAGE_SHIFT - 10), range_state[reg].type,
			     address_bits);
	pr_debug("New variable MTRRs\n");
	print_out_mtrr_range_state();
}

int mtrr_cleanup_range_state(const struct var_mtrr_range_state *regs, unsigned int address_bits)
{
	memcpy(range_state, regs, sizeof(range_state[0]) * num_var_ranges);
	if (!mtrr_need_cleanup())
		return 0;

	pr_debug("original variable MTRRs\n");
	print_out_mtrr_range_state();

	memset(range, 0, sizeof(range));
	unsigned long x_remove_size = 0;
	unsigned long x_remove_base = FOUR_GIB_PFN;
	if (mtrr_tom2)
		x_remove_size = (unsigned long)(mtrr_tom2 >> PAGE_SHIFT) - x_remove_base;

	/* The first MiB is always taken as cached: the fixed ranges rule there. */
	nr_range = add_range_with_merge(range, MTRR_RANGE_NUM, 0, 0, ONE_MIB_PFN);
	nr_range = x86_get_mtrr_mem_range(range, nr_range, x_remove_base, x_remove_size);

	range_sums = sum_ranges(range, nr_range);
	pr_info("total RAM covered: %ldM\n", range_sums >> (20 - PAGE_SHIFT));

	if (mtrr_chunk_size && mtrr_gran_size) {
		memset(min_loss_pfn, 0xff, sizeof(min_loss_pfn));
		mtrr_calc_range_state(mtrr_chunk_size, mtrr_gran_size, x_remove_base, x_remove_size, 0);
		mtrr_print_out_one_result(0);
		if (!result[0].bad) {
			set_var_mtrr_all(address_bits);
			return 1;
		}
		pr_info("invalid mtrr_gran_size or mtrr_chunk_size, will find optimal one\n");
	}

	int i = 0;
	memset(min_loss_pfn, 0xff, sizeof(min_loss_pfn));
	memset(result, 0, sizeof(result));
	for (u64 gran_size = 1ULL << 16; gran_size < (1ULL << 32); gran_size <<= 1) {
		for (u64 chunk_size = gran_size; chunk_size < (1ULL << 32); chunk_size <<= 1) {
			if (i >= NUM_RESULT)
				continue;
			mtrr_calc_range_state(chunk_size, gran_size, x_remove_base, x_remove_size, i);
			if (debug_print) {
				mtrr_print_out_one_result(i);
				pr_info("\n");
			}
			i++;
		}
	}

	int index_good = mtrr_search_optimal_index();
	if (index_good != -1) {
		pr_info("Found optimal setting for mtrr clean up\n");
		i = index_good;
		mtrr_print_out_one_result(i);
		x86_setup_var_mtrrs(range, nr_range, (u64)result[i].chunk_sizek << 10,
				    (u64)result[i].gran_sizek << 10);
		set_var_mtrr_all(address_bits);
		return 1;
	}

	for (i = 0; i < NUM_RESULT; i++)
		mtrr_print_out_one_result(i);
	pr_info("mtrr_cleanup: can not find optimal value\n");
	pr_info("please specify mtrr_gran_size/mtrr_chunk_size\n");
	return 0;
}

/* Reads the interface's variable registers; false unless the default type is uncachable. */
static bool read_uc_default_layout(struct var_mtrr_range_state *regs)
{
	if ((rdmsrl(MSR_MTRRdefType_NR) & 0xff) != MTRR_TYPE_UNCACHABLE)
		return false;
	for (unsigned int i = 0; i < num_var_ranges; i++) {
		unsigned long base, size;
		mtrr_type type;
		mtrr_if->get(i, &base, &size, &type);
		regs[i] = { base, size, type };
	}
	return true;
}

static struct var_mtrr_range_state firmware_regs[MTRR_RANGE_NUM];

int __init mtrr_cleanup(unsigned int address_bits)
{
	if (!mtrr_if || mtrr_if->vendor != 0 || enable_mtrr_cleanup < 1)
		return 0;
	memset(firmware_regs, 0, sizeof(firmware_regs));
	if (!read_uc_default_layout(firmware_regs))
		return 0;
	return mtrr_cleanup_range_state(firmware_regs, address_bits);
}

/* --- trimming ---------------------------------------------------------------------------- */

static u64 real_trim_memory(unsigned long start_pfn, unsigned long limit_pfn)
{
	u64 trim_start = (u64)start_pfn << PAGE_SHIFT;
	u64 trim_size = ((u64)limit_pfn << PAGE_SHIFT) - trim_start;
	return e820__range_update(trim_start, trim_size, E820_TYPE_RAM, E820_TYPE_RESERVED);
}

u64 mtrr_trim_range_state(const struct var_mtrr_range_state *regs, unsigned long end_pfn,
			  u64 (*trim)(unsigned long start_pfn, unsigned long limit_pfn))
{
	memcpy(range_state, regs, sizeof(range_state[0]) * num_var_ranges);

	unsigned long long highest_pfn = 0;
	for (unsigned int i = 0; i < num_var_ranges; i++) {
		if (range_state[i].type != MTRR_TYPE_WRBACK)
			continue;
		unsigned long long top = (unsigned long long)range_state[i].base_pfn + range_state[i].size_pfn;
		if (highest_pfn < top)
			highest_pfn = top;
	}
	if (!highest_pfn) {
		pr_info("CPU MTRRs all blank - virtualized system.\n");
		return 0;
	}

	unsigned int num[MTRR_NUM_TYPES + 1];
	count_types(num);
	if (!num[MTRR_TYPE_WRBACK])
		return 0;
	if (num[MTRR_TYPE_UNCACHABLE] + num[MTRR_TYPE_WRBACK] != num_var_ranges - num[MTRR_NUM_TYPES])
		return 0;

	memset(range, 0, sizeof(range));
	nr_range = 0;
	if (mtrr_tom2) {
		range[0].start = FOUR_GIB_PFN;
		range[0].end = mtrr_tom2 >> PAGE_SHIFT;
		nr_range = 1;
	}
	nr_range = x86_get_mtrr_mem_range(range, nr_range, 0, 0);
	/* Nothing cached at all: reserving every page would leave nothing to run in. */
	if (!nr_range)
		return 0;

	u64 total_trim_size = 0;
	if (range[0].start)
		total_trim_size += trim(0, (unsigned long)range[0].start);
	for (int i = 0; i < nr_range - 1; i++)
		if (range[i].end < range[i + 1].start)
			total_trim_size += trim((unsigned long)range[i].end, (unsigned long)range[i + 1].start);
	if (range[nr_range - 1].end < end_pfn)
		total_trim_size += trim((unsigned long)range[nr_range - 1].end, end_pfn);
	return total_trim_size;
}

int __init mtrr_trim_uncached_memory(unsigned long end_pfn)
{
	if (!mtrr_if || mtrr_if->vendor != 0 || disable_mtrr_trim)
		return 0;
	memset(firmware_regs, 0, sizeof(firmware_regs));
	if (!read_uc_default_layout(firmware_regs))
		return 0;

	u64 total_trim_size = mtrr_trim_range_state(firmware_regs, end_pfn, real_trim_memory);
	if (!total_trim_size)
		return 0;
	pr_warn("WARNING: BIOS bug: CPU MTRRs don't cover all of memory, losing %lluMB of RAM.\n",
		(unsigned long long)(total_trim_size >> 20));
	if (!changed_by_mtrr_cleanup)
		WARN_ON(1);
	pr_info("update e820 for mtrr\n");
	e820__update_table_print();
	return 1;
}
