/* Page-table entry bits, declared once. */
#pragma once
#include <quarn/types.h>

typedef u64 pgdval_t;
typedef u64 pudval_t;
typedef u64 pmdval_t;
typedef u64 pteval_t;

enum : u64 {
	_PAGE_PRESENT  = 1ULL << 0,
	_PAGE_RW       = 1ULL << 1,
	_PAGE_USER     = 1ULL << 2,
	_PAGE_PWT      = 1ULL << 3,
	_PAGE_PCD      = 1ULL << 4,
	_PAGE_ACCESSED = 1ULL << 5,
	_PAGE_DIRTY    = 1ULL << 6,
	_PAGE_PSE      = 1ULL << 7,
	_PAGE_GLOBAL   = 1ULL << 8,
	_PAGE_NX       = 1ULL << 63,
};
constexpr u64 _KERNPG_TABLE_NOENC = _PAGE_PRESENT | _PAGE_RW | _PAGE_ACCESSED | _PAGE_DIRTY; /* 0x63 */
constexpr u64 _PAGE_TABLE_NOENC = _KERNPG_TABLE_NOENC | _PAGE_USER;                          /* 0x67 */
constexpr u64 __PAGE_KERNEL_LARGE_EXEC = 0xe3;
constexpr u64 PTE_PFN_MASK = 0x00003ffffffff000ULL;
constexpr unsigned PTRS_PER_TABLE = 512;

static constexpr unsigned pgd_index(unsigned long a) { return (a >> 39) & 511; }
static constexpr unsigned pud_index(unsigned long a) { return (a >> 30) & 511; }
static constexpr unsigned pmd_index(unsigned long a) { return (a >> 21) & 511; }
static constexpr unsigned pte_index(unsigned long a) { return (a >> 12) & 511; }

extern "C" {
extern pgdval_t early_top_pgt[512];
extern pgdval_t init_top_pgt[512];
extern pudval_t level3_kernel_pgt[512];
extern pmdval_t level2_kernel_pgt[512];
extern pmdval_t level2_fixmap_pgt[512];
extern pteval_t level1_fixmap_pgt[1024];
extern pmdval_t early_dynamic_pgts[64][512];
extern unsigned int next_early_pgt;
extern pmdval_t early_pmd_flags;
extern u64 __supported_pte_mask;
extern u64 sme_me_mask;
}
