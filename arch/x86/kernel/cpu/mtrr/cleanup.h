/* The boot-time MTRR layout passes on an explicit register layout (pages and types). */
#pragma once
#include <quarn/types.h>
#include <asm/mtrr.h>

constexpr int MTRR_RANGE_NUM = 256;

struct var_mtrr_range_state {
	unsigned long base_pfn;
	unsigned long size_pfn;
	mtrr_type type;
};

/* A half-open interval of page numbers. */
struct range {
	u64 start;
	u64 end;
};

struct mtrr_cleanup_result {
	unsigned long gran_sizek;
	unsigned long chunk_sizek;
	unsigned long lose_cover_sizek;
	unsigned int num_reg;
	int bad;
};

extern int enable_mtrr_cleanup;
extern int disable_mtrr_trim;

/*
 * The sanitizer on the num_var_ranges registers of regs (a layout over an uncachable default
 * type): 1 when a new layout was stored into mtrr_state, else 0.
 */
int mtrr_cleanup_range_state(const struct var_mtrr_range_state *regs, unsigned int address_bits);
/*
 * The trimmer's search on regs: calls trim for every page interval below end_pfn that no
 * write-back range covers and returns the sum of its results (bytes).
 */
u64 mtrr_trim_range_state(const struct var_mtrr_range_state *regs, unsigned long end_pfn,
			  u64 (*trim)(unsigned long start_pfn, unsigned long limit_pfn));
