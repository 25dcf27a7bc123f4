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
/* Outstanding users of each variable register. */
extern unsigned int mtrr_usage_table[MTRR_MAX_VAR_RANGES];
/* 1 when the boot-time sanitizer rewrote the variable ranges. */
extern int changed_by_mtrr_cleanup;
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
void set_mtrr_aps_delayed_init(void);
void mtrr_aps_init(void);
void mtrr_save_state(void);
void mtrr_bp_restore(void);
void set_mtrr_ops(const struct mtrr_ops *ops);

/*
 * Adding and removing variable ranges; every online CPU changes its registers at once.
 * mtrr_add/mtrr_del take byte addresses (multiples of 4 KiB), the _page forms page numbers.
 * An add returns the register used (>= 0): an existing same-type register that holds the range
 * is reused, with one more use when increment is set. A delete drops one use of reg, or, with
 * reg < 0, of the register whose base and size match exactly, and returns the register.
 */
[[nodiscard]] int mtrr_add(unsigned long base, unsigned long size, unsigned int type, bool increment);
[[nodiscard]] int mtrr_add_page(unsigned long base, unsigned long size, unsigned int type, bool increment);
int mtrr_del(int reg, unsigned long base, unsigned long size);
int mtrr_del_page(int reg, unsigned long base, unsigned long size);

/* Write-combining for drivers: a handle > 0, 0 when nothing was needed, or a negative error. */
int arch_phys_wc_add(unsigned long base, unsigned long size);
void arch_phys_wc_del(int handle);
/* The register behind a handle, -1 for none. */
int arch_phys_wc_index(int handle);

/* Boot-time re-layout of the variable ranges; 1 when a new layout was written into mtrr_state. */
int mtrr_cleanup(unsigned int address_bits);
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
/* Stores one variable register pair into mtrr_state (the registers are written later). */
void fill_mtrr_var_range(unsigned int index, u32 base_lo, u32 base_hi, u32 mask_lo, u32 mask_hi);
