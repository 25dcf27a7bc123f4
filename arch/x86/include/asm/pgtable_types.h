/* Page-table entry bits, entry types, protections and cache-mode encodings, declared once. */
#pragma once
#include <quarn/types.h>
#include <asm/page_types.h>

typedef u64 pgdval_t;
typedef u64 p4dval_t;
typedef u64 pudval_t;
typedef u64 pmdval_t;
typedef u64 pteval_t;
typedef u64 pgprotval_t;

enum : u64 {
	_PAGE_PRESENT  = 1ULL << 0,
	_PAGE_RW       = 1ULL << 1,
	_PAGE_USER     = 1ULL << 2,
	_PAGE_PWT      = 1ULL << 3,
	_PAGE_PCD      = 1ULL << 4,
	_PAGE_ACCESSED = 1ULL << 5,
	_PAGE_DIRTY    = 1ULL << 6,
	_PAGE_PSE      = 1ULL << 7, /* in a middle or upper entry: a large page */
	_PAGE_PAT      = 1ULL << 7, /* in a 4 KiB entry: the PAT index bit */
	_PAGE_GLOBAL   = 1ULL << 8,
	_PAGE_SPECIAL  = 1ULL << 9,
	_PAGE_SOFT_DIRTY = 1ULL << 11,
	_PAGE_PAT_LARGE = 1ULL << 12, /* in a large entry: the PAT index bit */
	_PAGE_DEVMAP   = 1ULL << 58,
	_PAGE_NX       = 1ULL << 63,
};
/* A not-present entry with this bit is a PROT_NONE mapping, not an empty one. */
constexpr u64 _PAGE_PROTNONE = _PAGE_GLOBAL;
constexpr u64 _PAGE_CACHE_MASK = _PAGE_PWT | _PAGE_PCD | _PAGE_PAT; /* 0x98 */
constexpr u64 _PAGE_LARGE_CACHE_MASK = _PAGE_PWT | _PAGE_PCD | _PAGE_PAT_LARGE;
/* Accessed and dirty may be set by the processor in entries it treats as empty. */
constexpr u64 _PAGE_KNL_ERRATUM_MASK = _PAGE_DIRTY | _PAGE_ACCESSED;

constexpr u64 _KERNPG_TABLE_NOENC = _PAGE_PRESENT | _PAGE_RW | _PAGE_ACCESSED | _PAGE_DIRTY; /* 0x63 */
constexpr u64 _PAGE_TABLE_NOENC = _KERNPG_TABLE_NOENC | _PAGE_USER;                          /* 0x67 */
/* The boot identity map's 2 MiB pages: present, writable, accessed, dirty, large. */
constexpr u64 __PAGE_KERNEL_LARGE_EXEC = 0xe3;

/* Kernel protections before the encryption bit and __default_kernel_pte_mask are applied. */
constexpr u64 __PAGE_KERNEL_EXEC = _PAGE_PRESENT | _PAGE_RW | _PAGE_DIRTY | _PAGE_ACCESSED | _PAGE_GLOBAL; /* 0x163 */
constexpr u64 __PAGE_KERNEL = __PAGE_KERNEL_EXEC | _PAGE_NX;
constexpr u64 __PAGE_KERNEL_RO = __PAGE_KERNEL & ~_PAGE_RW;
constexpr u64 __PAGE_KERNEL_RX = __PAGE_KERNEL_EXEC & ~_PAGE_RW;
constexpr u64 __PAGE_KERNEL_LARGE = __PAGE_KERNEL | _PAGE_PSE; /* NX | 0x1e3 */
constexpr u64 __PAGE_KERNEL_IO = __PAGE_KERNEL;
static_assert(__PAGE_KERNEL == 0x8000000000000163ULL && __PAGE_KERNEL_RO == 0x8000000000000161ULL);
static_assert(__PAGE_KERNEL_LARGE == 0x80000000000001e3ULL);

/* Frame field of an entry: bits 12..51. */
constexpr u64 PTE_PFN_MASK = 0x000ffffffffff000ULL;
constexpr u64 PTE_FLAGS_MASK = ~PTE_PFN_MASK;
constexpr unsigned PTRS_PER_TABLE = 512;
constexpr unsigned PTRS_PER_P4D = 1; /* the fourth level is folded into the top level */
constexpr unsigned PTRS_PER_PUD = 512;
constexpr unsigned PTRS_PER_PMD = 512;
constexpr unsigned PTRS_PER_PTE = 512;

constexpr unsigned long PGDIR_SIZE = 1UL << PGDIR_SHIFT;
constexpr unsigned long PGDIR_MASK = ~(PGDIR_SIZE - 1);
constexpr unsigned long PUD_SIZE = 1UL << PUD_SHIFT;
constexpr unsigned long PUD_MASK = ~(PUD_SIZE - 1);
constexpr unsigned long PMD_MASK = ~(PMD_SIZE - 1);
constexpr unsigned long P4D_SIZE = PGDIR_SIZE;
constexpr unsigned long P4D_MASK = PGDIR_MASK;
constexpr unsigned long PMD_PAGE_SIZE = PMD_SIZE;
constexpr unsigned long PMD_PAGE_MASK = PMD_MASK;
constexpr unsigned long PUD_PAGE_SIZE = PUD_SIZE;
constexpr unsigned long PUD_PAGE_MASK = PUD_MASK;

static constexpr unsigned pgd_index(unsigned long a) { return (a >> 39) & 511; }
static constexpr unsigned pud_index(unsigned long a) { return (a >> 30) & 511; }
static constexpr unsigned pmd_index(unsigned long a) { return (a >> 21) & 511; }
static constexpr unsigned pte_index(unsigned long a) { return (a >> 12) & 511; }

/* Page sizes, by level of the entry that maps them. */
enum pg_level {
	PG_LEVEL_NONE,
	PG_LEVEL_4K,
	PG_LEVEL_2M,
	PG_LEVEL_1G,
	PG_LEVEL_512G,
	PG_LEVEL_NUM
};

/* Entry types: a wrapper per level so that levels cannot be mixed up silently. */
typedef struct { pgdval_t pgd; } pgd_t;
typedef struct { pgd_t pgd; } p4d_t;
typedef struct { pudval_t pud; } pud_t;
typedef struct { pmdval_t pmd; } pmd_t;
typedef struct { pteval_t pte; } pte_t;
typedef struct { pgprotval_t pgprot; } pgprot_t;

static constexpr pgd_t __pgd(pgdval_t v) { return pgd_t{ v }; }
static constexpr p4d_t __p4d(p4dval_t v) { return p4d_t{ pgd_t{ v } }; }
static constexpr pud_t __pud(pudval_t v) { return pud_t{ v }; }
static constexpr pmd_t __pmd(pmdval_t v) { return pmd_t{ v }; }
static constexpr pte_t __pte(pteval_t v) { return pte_t{ v }; }
static constexpr pgprot_t __pgprot(pgprotval_t v) { return pgprot_t{ v }; }
static constexpr pgdval_t pgd_val(pgd_t e) { return e.pgd; }
static constexpr p4dval_t p4d_val(p4d_t e) { return e.pgd.pgd; }
static constexpr pudval_t pud_val(pud_t e) { return e.pud; }
static constexpr pmdval_t pmd_val(pmd_t e) { return e.pmd; }
static constexpr pteval_t pte_val(pte_t e) { return e.pte; }
static constexpr pgprotval_t pgprot_val(pgprot_t p) { return p.pgprot; }
#define native_pgd_val pgd_val
#define native_pud_val pud_val
#define native_pmd_val pmd_val
#define native_pte_val pte_val

/* Flags of an entry: everything outside the frame field (of the entry's own page size). */
static constexpr pteval_t pte_flags(pte_t e) { return pte_val(e) & PTE_FLAGS_MASK; }
static constexpr pmdval_t pmd_flags(pmd_t e)
{
	return pmd_val(e) & ((pmd_val(e) & _PAGE_PSE) ? ~(PTE_PFN_MASK & PMD_PAGE_MASK) : PTE_FLAGS_MASK);
}
static constexpr pudval_t pud_flags(pud_t e)
{
	return pud_val(e) & ((pud_val(e) & _PAGE_PSE) ? ~(PTE_PFN_MASK & PUD_PAGE_MASK) : PTE_FLAGS_MASK);
}
static constexpr pgdval_t pgd_flags(pgd_t e) { return pgd_val(e) & PTE_FLAGS_MASK; }

/* The PAT bit sits at bit 7 in a 4 KiB entry and at bit 12 in a large one. */
static constexpr pgprotval_t protval_4k_2_large(pgprotval_t val)
{
	return (val & ~(_PAGE_PAT | _PAGE_PAT_LARGE)) | ((val & _PAGE_PAT) << 5);
}
static constexpr pgprotval_t protval_large_2_4k(pgprotval_t val)
{
	return (val & ~(_PAGE_PAT | _PAGE_PAT_LARGE)) | ((val & _PAGE_PAT_LARGE) >> 5);
}
static constexpr pgprot_t pgprot_4k_2_large(pgprot_t p) { return __pgprot(protval_4k_2_large(pgprot_val(p))); }
static constexpr pgprot_t pgprot_large_2_4k(pgprot_t p) { return __pgprot(protval_large_2_4k(pgprot_val(p))); }
static_assert(protval_4k_2_large(_PAGE_PAT | _PAGE_PWT) == (_PAGE_PAT_LARGE | _PAGE_PWT));
static_assert(protval_large_2_4k(_PAGE_PAT_LARGE | _PAGE_PSE) == _PAGE_PAT);

/* Memory types of a mapping; the entry bits of each come from the tables below. */
enum page_cache_mode {
	_PAGE_CACHE_MODE_WB = 0,
	_PAGE_CACHE_MODE_WC = 1,
	_PAGE_CACHE_MODE_UC_MINUS = 2,
	_PAGE_CACHE_MODE_UC = 3,
	_PAGE_CACHE_MODE_WT = 4,
	_PAGE_CACHE_MODE_WP = 5,
	_PAGE_CACHE_MODE_NUM = 8
};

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
/* Bits kernel mappings may carry (no global bit with page-table isolation). */
extern u64 __default_kernel_pte_mask;
/* Physical address bits an entry may hold. */
extern u64 physical_mask;
extern u16 __cachemode2pte_tbl[_PAGE_CACHE_MODE_NUM];
extern u8 __pte2cachemode_tbl[8];

#define _PAGE_ENC      (sme_me_mask)
#define _KERNPG_TABLE  (_KERNPG_TABLE_NOENC | _PAGE_ENC)
#define _PAGE_TABLE    (_PAGE_TABLE_NOENC | _PAGE_ENC)

/* A kernel protection: the encryption bit added, then limited to what kernel mappings may use. */
static inline pgprot_t kernel_pgprot(pgprotval_t bits)
{
	return __pgprot((bits | _PAGE_ENC) & __default_kernel_pte_mask);
}
#define PAGE_KERNEL          kernel_pgprot(__PAGE_KERNEL)
#define PAGE_KERNEL_NOENC    __pgprot(__PAGE_KERNEL & __default_kernel_pte_mask)
#define PAGE_KERNEL_RO       kernel_pgprot(__PAGE_KERNEL_RO)
#define PAGE_KERNEL_RX       kernel_pgprot(__PAGE_KERNEL_RX)
#define PAGE_KERNEL_EXEC     kernel_pgprot(__PAGE_KERNEL_EXEC)
#define PAGE_KERNEL_LARGE    kernel_pgprot(__PAGE_KERNEL_LARGE)
#define PAGE_KERNEL_IO       __pgprot(__PAGE_KERNEL_IO & __default_kernel_pte_mask)

/* Entry bits of a cache mode (4 KiB format), and the mode of an entry's bits. */
static inline pgprotval_t cachemode2protval(enum page_cache_mode pcm)
{
	return pcm == _PAGE_CACHE_MODE_WB ? 0 : __cachemode2pte_tbl[pcm];
}
static inline pgprot_t cachemode2pgprot(enum page_cache_mode pcm)
{
	return __pgprot(cachemode2protval(pcm));
}
static inline enum page_cache_mode pgprot2cachemode(pgprot_t pgprot)
{
	pgprotval_t masked = pgprot_val(pgprot) & _PAGE_CACHE_MASK;
	if (masked == 0)
		return _PAGE_CACHE_MODE_WB;
	unsigned idx = (unsigned)(((masked >> 7) & 1) << 2 | ((masked >> 4) & 1) << 1 | ((masked >> 3) & 1));
	return (enum page_cache_mode)__pte2cachemode_tbl[idx];
}
void update_cache_mode_entry(unsigned entry, enum page_cache_mode cache);

/* The kernel's top-level table. */
static inline pgd_t *kernel_pgd(void)
{
	return (pgd_t *)init_top_pgt;
}
#define swapper_pg_dir kernel_pgd()
