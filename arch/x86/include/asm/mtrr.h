/* Memory type range registers: the types, the saved register image and the type lookup. */
#pragma once
#include <quarn/types.h>

constexpr u8 MTRR_TYPE_UNCACHABLE = 0;
constexpr u8 MTRR_TYPE_WRCOMB = 1;
constexpr u8 MTRR_TYPE_WRTHROUGH = 4;
constexpr u8 MTRR_TYPE_WRPROT = 5;
constexpr u8 MTRR_TYPE_WRBACK = 6;
constexpr u8 MTRR_NUM_TYPES = 7;
/* What the lookups answer while MTRRs are off. */
constexpr u8 MTRR_TYPE_INVALID = 0xff;

constexpr unsigned int MTRR_MAX_VAR_RANGES = 256;
constexpr unsigned int MTRR_NUM_FIXED_RANGES = 88;

typedef u8 mtrr_type;

struct mtrr_var_range {
	u32 base_lo;
	u32 base_hi;
	u32 mask_lo;
	u32 mask_hi;
};

struct mtrr_state_type {
	struct mtrr_var_range var_ranges[MTRR_MAX_VAR_RANGES];
	mtrr_type fixed_ranges[MTRR_NUM_FIXED_RANGES];
	u8 enabled;     /* bit 0 fixed ranges on, bit 1 MTRRs on */
	u8 have_fixed;
	mtrr_type def_type;
};

/* Register interface; bases and sizes in 4 KiB pages. */
struct mtrr_ops {
	u32 vendor;
	u32 use_intel_if;
	void (*set)(unsigned int reg, unsigned long base, unsigned long size, mtrr_type type);
	void (*set_all)(void);
	void (*get)(unsigned int reg, unsigned long *base, unsigned long *size, mtrr_type *type);
	int (*get_free_region)(unsigned long base, unsigned long size, int replace_reg);
	int (*validate_add_page)(unsigned long base, unsigned long size, unsigned int type);
	int (*have_wrcomb)(void);
};

extern struct mtrr_state_type mtrr_state;
extern int mtrr_state_set;
extern unsigned int num_var_ranges;
extern u64 mtrr_tom2;
extern unsigned long size_or_mask, size_and_mask;
extern const struct mtrr_ops *mtrr_if;
extern const struct mtrr_ops generic_mtrr_ops;

void mtrr_bp_init(void);
void mtrr_ap_init(void);
int mtrr_trim_uncached_memory(unsigned long end_pfn);
bool mtrr_enabled(void);
const char *mtrr_attrib_to_str(int x);

/*
 * The effective type of the physical range [start, end) (end exclusive), or MTRR_TYPE_INVALID
 * while MTRRs are off (then *uniform is left alone). *uniform is 1 when one source gives the
 * whole range its type.
 */
u8 mtrr_type_lookup(u64 start, u64 end, u8 *uniform);
/* 1 when the overlap of two types forces uncachable; both are updated to the merged type. */
int check_type_overlap(u8 *prev, u8 *curr);

bool get_mtrr_state(void);
void generic_get_mtrr(unsigned int reg, unsigned long *base, unsigned long *size, mtrr_type *type);
int generic_validate_add_page(unsigned long base, unsigned long size, unsigned int type);
