/*
 * Reading, building and writing page-table entries of every level, and walking the kernel's
 * tables. Four levels; the fourth (p4d) is folded into the top level.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/compiler.h>
#include <quarn/spinlock.h>
#include <asm/page_types.h>
#include <asm/pgtable_types.h>
#include <asm/pgtable_64_types.h>

/* --- state of an entry ------------------------------------------------------------------ */

static inline bool pgd_none(pgd_t e) { return (pgd_val(e) & ~_PAGE_KNL_ERRATUM_MASK) == 0; }
static inline bool p4d_none(p4d_t e) { return (p4d_val(e) & ~_PAGE_KNL_ERRATUM_MASK) == 0; }
static inline bool pud_none(pud_t e) { return (pud_val(e) & ~_PAGE_KNL_ERRATUM_MASK) == 0; }
static inline bool pmd_none(pmd_t e) { return (pmd_val(e) & ~_PAGE_KNL_ERRATUM_MASK) == 0; }
static inline bool pte_none(pte_t e) { return (pte_val(e) & ~_PAGE_KNL_ERRATUM_MASK) == 0; }

static inline bool pgd_present(pgd_t e) { return pgd_val(e) & _PAGE_PRESENT; }
static inline bool p4d_present(p4d_t e) { return p4d_val(e) & _PAGE_PRESENT; }
static inline bool pud_present(pud_t e) { return pud_val(e) & _PAGE_PRESENT; }
/* A split in progress clears present but keeps PSE; PROT_NONE keeps the global bit. */
static inline bool pmd_present(pmd_t e) { return pmd_val(e) & (_PAGE_PRESENT | _PAGE_PROTNONE | _PAGE_PSE); }
static inline bool pte_present(pte_t e) { return pte_val(e) & (_PAGE_PRESENT | _PAGE_PROTNONE); }

static inline bool pud_large(pud_t e) { return (pud_val(e) & (_PAGE_PSE | _PAGE_PRESENT)) == (_PAGE_PSE | _PAGE_PRESENT); }
static inline bool pmd_large(pmd_t e) { return pmd_val(e) & _PAGE_PSE; }
static inline bool pud_huge(pud_t e) { return pud_large(e); }

static inline bool pte_write(pte_t e) { return pte_val(e) & _PAGE_RW; }
static inline bool pte_exec(pte_t e) { return !(pte_val(e) & _PAGE_NX); }
static inline bool pte_global(pte_t e) { return pte_val(e) & _PAGE_GLOBAL; }
static inline bool pte_same(pte_t a, pte_t b) { return pte_val(a) == pte_val(b); }
static inline bool pte_young(pte_t e) { return pte_val(e) & _PAGE_ACCESSED; }
static inline bool pte_dirty(pte_t e) { return pte_val(e) & _PAGE_DIRTY; }

/*
 * A non-present, non-empty entry keeps its frame field inverted, so that a stale entry can
 * never point at real memory. This mask undoes (or applies) the inversion.
 */
static inline u64 protnone_mask(u64 val)
{
	return (val && !(val & _PAGE_PRESENT)) ? ~0ULL : 0;
}
static inline u64 flip_protnone_guard(u64 oldval, u64 val, u64 mask)
{
	if (!!(oldval & _PAGE_PRESENT) != !!(val & _PAGE_PRESENT))
		val = (val & ~mask) | (~val & mask);
	return val;
}

/* Frame numbers held by an entry (large entries: the first frame of the large page). */
static inline unsigned long pte_pfn(pte_t e)
{
	u64 v = pte_val(e) ^ protnone_mask(pte_val(e));
	return (unsigned long)((v & PTE_PFN_MASK & physical_mask) >> PAGE_SHIFT);
}
static inline unsigned long pmd_pfn(pmd_t e)
{
	u64 v = pmd_val(e) ^ protnone_mask(pmd_val(e));
	u64 m = pmd_large(e) ? (PTE_PFN_MASK & PMD_PAGE_MASK) : PTE_PFN_MASK;
	return (unsigned long)((v & m & physical_mask) >> PAGE_SHIFT);
}
static inline unsigned long pud_pfn(pud_t e)
{
	u64 v = pud_val(e) ^ protnone_mask(pud_val(e));
	u64 m = (pud_val(e) & _PAGE_PSE) ? (PTE_PFN_MASK & PUD_PAGE_MASK) : PTE_PFN_MASK;
	return (unsigned long)((v & m & physical_mask) >> PAGE_SHIFT);
}
static inline unsigned long pgd_pfn(pgd_t e) { return (unsigned long)((pgd_val(e) & PTE_PFN_MASK & physical_mask) >> PAGE_SHIFT); }

static inline pgprot_t pte_pgprot(pte_t e) { return __pgprot(pte_flags(e)); }
static inline pgprot_t pmd_pgprot(pmd_t e) { return __pgprot(pmd_flags(e)); }
static inline pgprot_t pud_pgprot(pud_t e) { return __pgprot(pud_flags(e)); }

/* --- building entries ------------------------------------------------------------------- */

/* A present protection loses the bits the processor does not support. */
static inline pgprotval_t check_pgprot(pgprot_t prot)
{
	pgprotval_t v = pgprot_val(prot);
	return (v & _PAGE_PRESENT) ? (v & __supported_pte_mask) : v;
}

static inline pte_t pfn_pte(unsigned long pfn, pgprot_t prot)
{
	u64 pfnval = (u64)pfn << PAGE_SHIFT;
	pfnval ^= protnone_mask(pgprot_val(prot));
	pfnval &= physical_mask & PAGE_MASK & PTE_PFN_MASK;
	return __pte(pfnval | check_pgprot(prot));
}
static inline pmd_t pfn_pmd(unsigned long pfn, pgprot_t prot)
{
	u64 pfnval = (u64)pfn << PAGE_SHIFT;
	pfnval ^= protnone_mask(pgprot_val(prot));
	pfnval &= physical_mask & PMD_PAGE_MASK & PTE_PFN_MASK;
	return __pmd(pfnval | check_pgprot(prot));
}
static inline pud_t pfn_pud(unsigned long pfn, pgprot_t prot)
{
	u64 pfnval = (u64)pfn << PAGE_SHIFT;
	pfnval ^= protnone_mask(pgprot_val(prot));
	pfnval &= physical_mask & PUD_PAGE_MASK & PTE_PFN_MASK;
	return __pud(pfnval | check_pgprot(prot));
}
static inline pte_t pte_modify_flags(pte_t e, pgprotval_t set, pgprotval_t clear)
{
	return __pte((pte_val(e) & ~clear) | set);
}
static inline pte_t pte_clrhuge(pte_t e) { return __pte(pte_val(e) & ~_PAGE_PSE); }
static inline pte_t pte_mkhuge(pte_t e) { return __pte(pte_val(e) | _PAGE_PSE); }

/* --- table addresses ---------------------------------------------------------------------- */

/* Kernel address of the table an entry points to. */
static inline unsigned long pgd_page_vaddr(pgd_t e) { return (unsigned long)__va(pgd_val(e) & PTE_PFN_MASK & physical_mask); }
static inline unsigned long p4d_page_vaddr(p4d_t e) { return (unsigned long)__va(p4d_val(e) & PTE_PFN_MASK & physical_mask); }
static inline unsigned long pud_page_vaddr(pud_t e) { return (unsigned long)__va(pud_val(e) & PTE_PFN_MASK & physical_mask); }
static inline unsigned long pmd_page_vaddr(pmd_t e) { return (unsigned long)__va(pmd_val(e) & PTE_PFN_MASK & physical_mask); }

static inline pgd_t *pgd_offset_pgd(pgd_t *pgd, unsigned long addr) { return pgd + pgd_index(addr); }
static inline pgd_t *pgd_offset_k(unsigned long addr) { return pgd_offset_pgd(kernel_pgd(), addr); }
static inline p4d_t *p4d_offset(pgd_t *pgd, unsigned long addr) { (void)addr; return (p4d_t *)pgd; }
static inline pud_t *pud_offset(p4d_t *p4d, unsigned long addr) { return (pud_t *)p4d_page_vaddr(*p4d) + pud_index(addr); }
static inline pmd_t *pmd_offset(pud_t *pud, unsigned long addr) { return (pmd_t *)pud_page_vaddr(*pud) + pmd_index(addr); }
static inline pte_t *pte_offset_kernel(pmd_t *pmd, unsigned long addr) { return (pte_t *)pmd_page_vaddr(*pmd) + pte_index(addr); }

/* --- writing entries (native: plain stores of the whole word) ----------------------------- */

static inline void set_pgd(pgd_t *p, pgd_t v) { WRITE_ONCE(p->pgd, pgd_val(v)); }
static inline void set_p4d(p4d_t *p, p4d_t v) { WRITE_ONCE(p->pgd.pgd, p4d_val(v)); }
static inline void set_pud(pud_t *p, pud_t v) { WRITE_ONCE(p->pud, pud_val(v)); }
static inline void set_pmd(pmd_t *p, pmd_t v) { WRITE_ONCE(p->pmd, pmd_val(v)); }
static inline void set_pte(pte_t *p, pte_t v) { WRITE_ONCE(p->pte, pte_val(v)); }
#define set_pte_atomic set_pte
static inline void pte_clear(pte_t *p) { set_pte(p, __pte(0)); }
static inline void pmd_clear(pmd_t *p) { set_pmd(p, __pmd(0)); }
static inline void pud_clear(pud_t *p) { set_pud(p, __pud(0)); }
static inline void pgd_clear(pgd_t *p) { set_pgd(p, __pgd(0)); }

/* Link a lower table (given by its kernel address) under an entry. */
static inline void pgd_populate_kernel(pgd_t *pgd, pud_t *pud) { set_pgd(pgd, __pgd(_PAGE_TABLE | __pa(pud))); }
static inline void p4d_populate_kernel(p4d_t *p4d, pud_t *pud) { set_p4d(p4d, __p4d(_PAGE_TABLE | __pa(pud))); }
static inline void pud_populate_kernel(pud_t *pud, pmd_t *pmd) { set_pud(pud, __pud(_PAGE_TABLE | __pa(pmd))); }
static inline void pmd_populate_kernel(pmd_t *pmd, pte_t *pte) { set_pmd(pmd, __pmd(_PAGE_TABLE | __pa(pte))); }

/* --- kernel page tables ------------------------------------------------------------------- */

/*
 * The page-table lock of the kernel's address space: leaf and table writes of the direct map
 * and of single kernel mappings are made under it.
 */
extern spinlock_t init_mm_page_table_lock;
/* Guards the list of process top-level tables; outside any address space's page-table lock. */
extern spinlock_t pgd_lock;
/* Process top-level tables (and the text-patching one) kept in step with the kernel half. */
extern struct list_head pgd_list;

extern int after_bootmem;
extern unsigned long max_pfn_mapped;
extern unsigned long max_low_pfn_mapped;
extern int kernel_set_to_readonly;
extern unsigned long direct_pages_count[PG_LEVEL_NUM];

/* Deepest entry mapping an address, and its level; NULL when a level is empty. */
pte_t *lookup_address_in_pgd(pgd_t *pgd, unsigned long address, unsigned int *level);
pte_t *lookup_address(unsigned long address, unsigned int *level);
pmd_t *lookup_pmd_address(unsigned long address);
phys_addr_t slow_virt_to_phys(void *address);
int kern_addr_valid(unsigned long addr);
bool __virt_addr_valid(unsigned long x);
#define virt_addr_valid(kaddr) __virt_addr_valid((unsigned long)(kaddr))
void cea_set_pte(void *cea_vaddr, phys_addr_t pa, pgprot_t flags);

void set_pte_vaddr(unsigned long vaddr, pte_t pte);
void set_pte_vaddr_p4d(p4d_t *p4d_page, unsigned long vaddr, pte_t new_pte);
void set_pte_vaddr_pud(pud_t *pud_page, unsigned long vaddr, pte_t new_pte);
pmd_t *populate_extra_pmd(unsigned long vaddr);
pte_t *populate_extra_pte(unsigned long vaddr);
void init_extra_mapping_wb(unsigned long phys, unsigned long size);
void init_extra_mapping_uc(unsigned long phys, unsigned long size);
void sync_global_pgds(unsigned long start, unsigned long end);

unsigned long kernel_physical_mapping_init(unsigned long paddr_start, unsigned long paddr_end,
					   unsigned long page_size_mask);
unsigned long kernel_physical_mapping_change(unsigned long paddr_start, unsigned long paddr_end,
					     unsigned long page_size_mask);
unsigned long init_memory_mapping(unsigned long start, unsigned long end);
void *alloc_low_pages(unsigned int num);
static inline void *alloc_low_page(void) { return alloc_low_pages(1); }
void update_page_count(int level, long pages);

int pud_set_huge(pud_t *pud, phys_addr_t addr, pgprot_t prot);
int pmd_set_huge(pmd_t *pmd, phys_addr_t addr, pgprot_t prot);
int pud_clear_huge(pud_t *pud);
int pmd_clear_huge(pmd_t *pmd);
int pud_free_pmd_page(pud_t *pud, unsigned long addr);
int pmd_free_pte_page(pmd_t *pmd, unsigned long addr);

void set_kernel_text_rw(void);
void set_kernel_text_ro(void);
void free_init_pages(const char *what, unsigned long begin, unsigned long end);
void free_kernel_image_pages(void *begin, void *end);
void free_initrd_mem(unsigned long start, unsigned long end);
void cleanup_highmap(void);
void zone_sizes_init(void);
int devmem_is_allowed(unsigned long pagenr);
void init_trampoline(void);
extern pgd_t trampoline_pgd_entry;

/* Page-table dump and the check for writable and executable kernel mappings. */
struct seq_file;
void ptdump_walk_pgd_level(struct seq_file *m, pgd_t *pgd);
void ptdump_walk_pgd_level_debugfs(struct seq_file *m, pgd_t *pgd, bool user);
void ptdump_walk_pgd_level_checkwx(void);
void ptdump_walk_user_pgd_level_checkwx(void);
/* The W+X pages the check finds in pgd (no output lines); for the check itself and its tests. */
unsigned long ptdump_count_wx_pages(pgd_t *pgd);

/* --- user entries ---------------------------------------------------------------------- */

static inline bool pte_special(pte_t e) { return pte_val(e) & _PAGE_SPECIAL; }
static inline bool pte_protnone(pte_t e)
{
	return (pte_val(e) & (_PAGE_PROTNONE | _PAGE_PRESENT)) == _PAGE_PROTNONE;
}
static inline pte_t pte_mkwrite(pte_t e) { return __pte(pte_val(e) | _PAGE_RW); }
static inline pte_t pte_wrprotect(pte_t e) { return __pte(pte_val(e) & ~_PAGE_RW); }
static inline pte_t pte_mkyoung(pte_t e) { return __pte(pte_val(e) | _PAGE_ACCESSED); }
static inline pte_t pte_mkold(pte_t e) { return __pte(pte_val(e) & ~_PAGE_ACCESSED); }
static inline pte_t pte_mkdirty(pte_t e) { return __pte(pte_val(e) | _PAGE_DIRTY | _PAGE_SOFT_DIRTY); }
static inline pte_t pte_mkclean(pte_t e) { return __pte(pte_val(e) & ~_PAGE_DIRTY); }
static inline pte_t pte_mkspecial(pte_t e) { return __pte(pte_val(e) | _PAGE_SPECIAL); }
static inline pte_t pte_mksoft_dirty(pte_t e) { return __pte(pte_val(e) | _PAGE_SOFT_DIRTY); }

/* Bits an entry keeps when its protection changes: frame, accessed, dirty, special, soft-dirty. */
/* What a rights change keeps: the frame, its whole memory type (PAT bit too) and the state bits. */
constexpr u64 _PAGE_CHG_MASK = PTE_PFN_MASK | _PAGE_PCD | _PAGE_PWT | _PAGE_PAT | _PAGE_SPECIAL |
			       _PAGE_ACCESSED | _PAGE_DIRTY | _PAGE_SOFT_DIRTY | _PAGE_DEVMAP;
static inline pte_t pte_modify(pte_t e, pgprot_t newprot)
{
	u64 val = pte_val(e), oldval = val;
	val &= _PAGE_CHG_MASK;
	val |= check_pgprot(newprot) & ~_PAGE_CHG_MASK;
	val = flip_protnone_guard(oldval, val, PTE_PFN_MASK);
	return __pte(val);
}

/* Reads and clears an entry in one step, so a concurrent hardware A/D update is not lost. */
static inline pte_t ptep_get_and_clear(pte_t *ptep)
{
	return __pte(__atomic_exchange_n(&ptep->pte, 0ULL, __ATOMIC_SEQ_CST));
}
static inline void ptep_set_wrprotect(pte_t *ptep)
{
	__atomic_fetch_and(&ptep->pte, ~(u64)_PAGE_RW, __ATOMIC_SEQ_CST);
}

/* A table entry that is not the 0x67-style link of a lower table. */
static inline bool pmd_bad(pmd_t e)
{
	return (pmd_flags(e) & ~(u64)_PAGE_USER & ~_PAGE_NX) != _KERNPG_TABLE_NOENC;
}
static inline bool pud_bad(pud_t e)
{
	return (pud_flags(e) & ~(u64)_PAGE_USER & ~_PAGE_NX) != _KERNPG_TABLE_NOENC;
}
static inline bool pgd_bad(pgd_t e)
{
	return (pgd_flags(e) & ~(u64)_PAGE_USER & ~_PAGE_NX) != _KERNPG_TABLE_NOENC;
}
static inline bool p4d_bad(p4d_t e) { return pgd_bad(e.pgd); }
static inline bool pmd_trans_huge(pmd_t e) { return (pmd_val(e) & (_PAGE_PSE | _PAGE_DEVMAP)) == _PAGE_PSE; }

/*
 * Huge user entries. A PROT_NONE huge entry (a PROT_NONE area, or a NUMA hinting entry in an
 * accessible one) keeps the huge bit and the global bit, clears present and keeps its frame
 * inverted: it still maps its page for every walker, but not for the processor.
 */
static inline bool pmd_protnone(pmd_t e)
{
	return (pmd_val(e) & (_PAGE_PROTNONE | _PAGE_PRESENT)) == _PAGE_PROTNONE;
}
static inline bool pmd_write(pmd_t e) { return pmd_val(e) & _PAGE_RW; }
static inline bool pmd_young(pmd_t e) { return pmd_val(e) & _PAGE_ACCESSED; }
static inline bool pmd_dirty(pmd_t e) { return pmd_val(e) & _PAGE_DIRTY; }
static inline bool pmd_same(pmd_t a, pmd_t b) { return pmd_val(a) == pmd_val(b); }
static inline pmd_t pmd_mkwrite(pmd_t e) { return __pmd(pmd_val(e) | _PAGE_RW); }
static inline pmd_t pmd_wrprotect(pmd_t e) { return __pmd(pmd_val(e) & ~(u64)_PAGE_RW); }
static inline pmd_t pmd_mkyoung(pmd_t e) { return __pmd(pmd_val(e) | _PAGE_ACCESSED); }
static inline pmd_t pmd_mkhuge(pmd_t e) { return __pmd(pmd_val(e) | _PAGE_PSE); }
static inline pmd_t pmd_mkold(pmd_t e) { return __pmd(pmd_val(e) & ~(u64)_PAGE_ACCESSED); }
static inline pmd_t pmd_mkdirty(pmd_t e) { return __pmd(pmd_val(e) | _PAGE_DIRTY | _PAGE_SOFT_DIRTY); }
/* What a rights change of a huge entry keeps: the PTE set plus the huge bit. */
constexpr u64 _HPAGE_CHG_MASK = _PAGE_CHG_MASK | _PAGE_PSE;
static inline pmd_t pmd_modify(pmd_t e, pgprot_t newprot)
{
	u64 val = pmd_val(e), oldval = val;
	val &= _HPAGE_CHG_MASK;
	val |= check_pgprot(newprot) & ~_HPAGE_CHG_MASK;
	val = flip_protnone_guard(oldval, val, PTE_PFN_MASK & PMD_PAGE_MASK);
	return __pmd(val);
}

/* User protections, before unsupported bits (NX) are dropped. */
constexpr u64 __PAGE_NONE = _PAGE_PROTNONE | _PAGE_ACCESSED;
constexpr u64 __PAGE_SHARED = _PAGE_PRESENT | _PAGE_RW | _PAGE_USER | _PAGE_ACCESSED | _PAGE_NX;
constexpr u64 __PAGE_SHARED_EXEC = _PAGE_PRESENT | _PAGE_RW | _PAGE_USER | _PAGE_ACCESSED;
constexpr u64 __PAGE_COPY = _PAGE_PRESENT | _PAGE_USER | _PAGE_ACCESSED | _PAGE_NX;
constexpr u64 __PAGE_COPY_EXEC = _PAGE_PRESENT | _PAGE_USER | _PAGE_ACCESSED;
constexpr u64 __PAGE_READONLY = __PAGE_COPY;
constexpr u64 __PAGE_READONLY_EXEC = __PAGE_COPY_EXEC;
#define PAGE_NONE __pgprot(__PAGE_NONE)
#define PAGE_SHARED __pgprot(__PAGE_SHARED)
#define PAGE_SHARED_EXEC __pgprot(__PAGE_SHARED_EXEC)
#define PAGE_COPY __pgprot(__PAGE_COPY)
#define PAGE_COPY_EXEC __pgprot(__PAGE_COPY_EXEC)
#define PAGE_READONLY __pgprot(__PAGE_READONLY)
#define PAGE_READONLY_EXEC __pgprot(__PAGE_READONLY_EXEC)

/* Link a lower user table under an entry. */
static inline void pgd_populate(pgd_t *pgd, pud_t *pud) { set_pgd(pgd, __pgd(_PAGE_TABLE | __pa(pud))); }
static inline void p4d_populate(p4d_t *p4d, pud_t *pud) { set_p4d(p4d, __p4d(_PAGE_TABLE | __pa(pud))); }
static inline void pud_populate(pud_t *pud, pmd_t *pmd) { set_pud(pud, __pud(_PAGE_TABLE | __pa(pmd))); }
static inline void pmd_populate_pfn(pmd_t *pmd, unsigned long pfn)
{
	set_pmd(pmd, __pmd(_PAGE_TABLE | ((u64)pfn << PAGE_SHIFT)));
}
