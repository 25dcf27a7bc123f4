/*
 * Changing attributes of kernel mappings: the request engine that walks a range page by page,
 * keeps large pages where it can and splits them where it must, keeps the direct-map and
 * kernel-image aliases of the frames in step, refuses changes that would make kernel text
 * writable or non-executable, and flushes TLBs and caches; the set_memory_* front end and the
 * kernel page-table lookups.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/memblock.h>
#include <quarn/mm.h>
#include <quarn/spinlock.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/sections.h>
#include <asm/set_memory.h>
#include <asm/pat.h>
#include <asm/setup.h>
#include <asm/tlbflush.h>
#include "mm_internal.h"
#include <quarn/vmalloc.h>
#include <quarn/seq_file.h>

/* One request. vaddr points at the start address, or at an array of addresses. */
struct cpa_data {
	unsigned long *vaddr;
	pgd_t *pgd;
	pgprot_t mask_set;
	pgprot_t mask_clr;
	unsigned long numpages; /* pages to do; after one step, the pages it covered */
	unsigned long curpage;
	unsigned long pfn;
	unsigned int flags;
	unsigned int force_split : 1;
	unsigned int force_static_prot : 1;
	unsigned int force_flush_all : 1;
	struct page **pages;
};

/* Serialises attribute changes; dropped only to allocate a page for a split. */
static DEFINE_SPINLOCK(cpa_lock);

/* Direct-map leaves per page size (index: page level); guarded by pgd_lock. */
unsigned long direct_pages_count[PG_LEVEL_NUM];

void update_page_count(int level, long pages)
{
	spin_guard g(&pgd_lock);
	direct_pages_count[level] += (unsigned long)pages;
}

/* Caller holds pgd_lock. */
static void split_page_count(int level)
{
	lockdep_assert_held(&pgd_lock);
	if (direct_pages_count[level] == 0)
		return;
	direct_pages_count[level]--;
	direct_pages_count[level - 1] += PTRS_PER_PTE;
}

static bool within(unsigned long addr, unsigned long start, unsigned long end)
{
	return addr >= start && addr < end;
}

static bool within_inclusive(unsigned long addr, unsigned long start, unsigned long end)
{
	return addr >= start && addr <= end;
}

/* Frames of the kernel image mapping: _text up to the break area rounded to 2 MiB. */
static unsigned long highmap_start_pfn(void)
{
	return __pa_symbol(_text) >> PAGE_SHIFT;
}

static unsigned long highmap_end_pfn(void)
{
	return __pa_symbol(ALIGN((unsigned long)_brk_end, PMD_SIZE)) >> PAGE_SHIFT;
}

static bool cpa_pfn_in_highmap(unsigned long pfn)
{
	return within_inclusive(pfn, highmap_start_pfn(), highmap_end_pfn());
}

static bool in_direct_map(unsigned long vaddr)
{
	return within(vaddr, page_offset_base, page_offset_base + (max_pfn_mapped << PAGE_SHIFT));
}

/* Callers may pass an address with bit 63 flipped; bit 62 tells what it should be. */
static unsigned long fix_addr(unsigned long addr)
{
	return (unsigned long)((long)(addr << 1) >> 1);
}

static unsigned long cpa_addr(const struct cpa_data *cpa, unsigned long idx)
{
	if (cpa->flags & CPA_FLAG_PAGES_ARRAY)
		return (unsigned long)page_address(cpa->pages[idx]);
	if (cpa->flags & CPA_FLAG_ARRAY)
		return cpa->vaddr[idx];
	return *cpa->vaddr + idx * PAGE_SIZE;
}

/* --- lookups --------------------------------------------------------------------------------- */

pte_t *lookup_address_in_pgd(pgd_t *pgd, unsigned long address, unsigned int *level)
{
	*level = PG_LEVEL_NONE;
	if (pgd_none(*pgd))
		return nullptr;

	p4d_t *p4d = p4d_offset(pgd, address);
	*level = PG_LEVEL_512G;
	if (!p4d_present(*p4d))
		return (pte_t *)p4d;

	pud_t *pud = pud_offset(p4d, address);
	if (pud_none(*pud))
		return nullptr;
	*level = PG_LEVEL_1G;
	if (pud_large(*pud) || !pud_present(*pud))
		return (pte_t *)pud;

	pmd_t *pmd = pmd_offset(pud, address);
	if (pmd_none(*pmd))
		return nullptr;
	*level = PG_LEVEL_2M;
	if (pmd_large(*pmd) || !pmd_present(*pmd))
		return (pte_t *)pmd;

	*level = PG_LEVEL_4K;
	return pte_offset_kernel(pmd, address);
}

pte_t *lookup_address(unsigned long address, unsigned int *level)
{
	return lookup_address_in_pgd(pgd_offset_k(address), address, level);
}

static pte_t *lookup_address_cpa(const struct cpa_data *cpa, unsigned long address, unsigned int *level)
{
	if (cpa->pgd)
		return lookup_address_in_pgd(cpa->pgd + pgd_index(address), address, level);
	return lookup_address(address, level);
}

pmd_t *lookup_pmd_address(unsigned long address)
{
	pgd_t *pgd = pgd_offset_k(address);
	if (pgd_none(*pgd) || !pgd_present(*pgd))
		return nullptr;
	pud_t *pud = pud_offset(p4d_offset(pgd, address), address);
	if (pud_none(*pud) || pud_large(*pud) || !pud_present(*pud))
		return nullptr;
	return pmd_offset(pud, address);
}

phys_addr_t slow_virt_to_phys(void *__virt_addr)
{
	unsigned long virt_addr = (unsigned long)__virt_addr;
	unsigned int level;
	pte_t *pte = lookup_address(virt_addr, &level);
	BUG_ON(!pte);

	switch (level) {
	case PG_LEVEL_1G:
		return ((phys_addr_t)pud_pfn(*(pud_t *)pte) << PAGE_SHIFT) | (virt_addr & ~PUD_PAGE_MASK);
	case PG_LEVEL_2M:
		return ((phys_addr_t)pmd_pfn(*(pmd_t *)pte) << PAGE_SHIFT) | (virt_addr & ~PMD_PAGE_MASK);
	default:
		return ((phys_addr_t)pte_pfn(*pte) << PAGE_SHIFT) | (virt_addr & ~PAGE_MASK);
	}
}

/* --- static protections ---------------------------------------------------------------------- */

enum cpa_warn { CPA_CONFLICT, CPA_PROTECT, CPA_DETECT };
static const char *const cpa_warn_level[] = { "conflict", "protect", "detect" };

static bool overlaps(unsigned long r1_start, unsigned long r1_end, unsigned long r2_start,
		     unsigned long r2_end)
{
	return r1_start <= r2_end && r1_end >= r2_start;
}

static void check_conflict(enum cpa_warn warnlvl, pgprotval_t prot, pgprotval_t val,
			   unsigned long start, unsigned long end, unsigned long pfn, const char *txt)
{
	if (warnlvl > CPA_PROTECT || !(prot & val))
		return;
	pr_warn("CPA %8s %10s: 0x%016lx - 0x%016lx PFN %lx req %016llx prevent %016llx\n",
		cpa_warn_level[warnlvl], txt, start, end, pfn, (unsigned long long)prot,
		(unsigned long long)val);
}

/* Kernel text must stay executable. */
static pgprotval_t protect_kernel_text(unsigned long start, unsigned long end)
{
	if (overlaps(start, end, (unsigned long)_text, (unsigned long)_etext - 1))
		return _PAGE_NX;
	return 0;
}

/*
 * Once the image is read-only, text and read-only data mapped with large pages stay
 * read-only: a writable split of such a page would leave the rest of it writable too.
 */
static pgprotval_t protect_kernel_text_ro(unsigned long start, unsigned long end)
{
	if (!kernel_set_to_readonly)
		return 0;
	if (!overlaps(start, end, (unsigned long)_text, kernel_rodata_end() - 1))
		return 0;
	unsigned int level;
	if (lookup_address(start, &level) && level != PG_LEVEL_4K)
		return _PAGE_RW;
	return 0;
}

/* The frames of read-only data stay read-only through every alias. */
static pgprotval_t protect_rodata(unsigned long spfn, unsigned long epfn)
{
	if (!kernel_set_to_readonly)
		return 0;
	unsigned long spfn_ro = PFN_DOWN(__pa_symbol(__start_rodata));
	unsigned long epfn_ro = PFN_DOWN(__pa_symbol(__end_rodata - 1));
	if (overlaps(spfn, epfn, spfn_ro, epfn_ro))
		return _PAGE_RW;
	return 0;
}

/* prot without the bits that [start, start + npg pages) (frames from pfn) must not have. */
static pgprotval_t static_protections(pgprotval_t prot, unsigned long start, unsigned long pfn,
				      unsigned long npg, unsigned long lpsize, enum cpa_warn warnlvl)
{
	if (!(prot & _PAGE_PRESENT))
		return prot;

	unsigned long end = start + npg * PAGE_SIZE - 1;
	pgprotval_t res = protect_kernel_text(start, end);
	check_conflict(warnlvl, prot, res, start, end, pfn, "Text NX");
	pgprotval_t forbidden = res;

	/* A change of exactly one whole large page keeps it large and needs no split guard. */
	if (lpsize != npg * PAGE_SIZE || (start & (lpsize - 1))) {
		res = protect_kernel_text_ro(start, end);
		check_conflict(warnlvl, prot, res, start, end, pfn, "Text RO");
		forbidden |= res;
	}

	res = protect_rodata(pfn, pfn + npg - 1);
	check_conflict(warnlvl, prot, res, start, end, pfn, "Rodata RO");
	forbidden |= res;

	return prot & ~forbidden;
}

/* A not-present entry with the global bit would read as PROT_NONE. */
static pgprotval_t clear_protnone_bits(pgprotval_t prot)
{
	if (!(prot & _PAGE_PRESENT))
		prot &= ~_PAGE_GLOBAL;
	return prot;
}

/* --- flushing -------------------------------------------------------------------------------- */

static inline void clflushopt_or_clflush(volatile void *p)
{
	if (boot_cpu_has(X86_FEATURE_CLFLUSHOPT))
		__asm__ __volatile__(".byte 0x66; clflush %0" : "+m"(*(volatile char *)p));
	else
		__asm__ __volatile__("clflush %0" : "+m"(*(volatile char *)p));
}

void clflush_cache_range(void *vaddr, unsigned int size)
{
	unsigned long clflush_size = boot_cpu_data.x86_clflush_size ? boot_cpu_data.x86_clflush_size : 64;
	char *p = (char *)((unsigned long)vaddr & ~(clflush_size - 1));
	char *vend = (char *)vaddr + size;
	mb();
	for (; p < vend; p += clflush_size)
		clflushopt_or_clflush(p);
	mb();
}

static void cpa_flush_all(bool cache)
{
	__flush_tlb_all();
	if (cache && boot_cpu_data.x86 >= 4)
		__asm__ __volatile__("wbinvd" ::: "memory");
}

static void cpa_flush(const struct cpa_data *cpa, bool cache)
{
	if (cache && !boot_cpu_has(X86_FEATURE_CLFLUSH)) {
		cpa_flush_all(cache);
		return;
	}

	if (cpa->force_flush_all || cpa->numpages > tlb_single_page_flush_ceiling)
		flush_tlb_all();
	else
		for (unsigned long i = 0; i < cpa->numpages; i++)
			__flush_tlb_one_kernel(fix_addr(cpa_addr(cpa, i)));

	if (!cache)
		return;
	mb();
	for (unsigned long i = 0; i < cpa->numpages; i++) {
		unsigned long addr = cpa_addr(cpa, i);
		unsigned int level;
		pte_t *pte = lookup_address(addr, &level);
		if (pte && (pte_val(*pte) & _PAGE_PRESENT))
			clflush_cache_range((void *)fix_addr(addr), PAGE_SIZE);
	}
	mb();
}

/* --- large pages ----------------------------------------------------------------------------- */

static unsigned long page_level_size(unsigned int level)
{
	return 1UL << (PAGE_SHIFT + 9 * (level - 1));
}

/*
 * Decides under pgd_lock whether the large page at kpte can take the change as a whole:
 * 0 done (kept or rewritten), 1 split it, negative error.
 */
static int should_split_large_page(pte_t *kpte, unsigned long address, struct cpa_data *cpa)
{
	if (cpa->force_split)
		return 1;

	spin_guard g(&pgd_lock);
	unsigned int level;
	if (lookup_address_cpa(cpa, address, &level) != kpte)
		return 1;

	pgprotval_t old_large;
	unsigned long old_pfn;
	switch (level) {
	case PG_LEVEL_2M:
		old_large = pmd_flags(*(pmd_t *)kpte);
		old_pfn = pmd_pfn(*(pmd_t *)kpte);
		break;
	case PG_LEVEL_1G:
		old_large = pud_flags(*(pud_t *)kpte);
		old_pfn = pud_pfn(*(pud_t *)kpte);
		break;
	default:
		return -EINVAL;
	}

	unsigned long psize = page_level_size(level);
	unsigned long pmask = ~(psize - 1);
	unsigned long nextpage_addr = (address + psize) & pmask;
	unsigned long numpages = (nextpage_addr - address) >> PAGE_SHIFT;
	if (numpages < cpa->numpages)
		cpa->numpages = numpages;

	/* The change is computed in 4 KiB format, then converted back. */
	pgprotval_t old_prot = protval_large_2_4k(old_large);
	pgprotval_t req_prot = (old_prot & ~pgprot_val(cpa->mask_clr)) | pgprot_val(cpa->mask_set);
	req_prot = clear_protnone_bits(protval_4k_2_large(req_prot));
	if (req_prot & _PAGE_PRESENT)
		req_prot |= _PAGE_PSE;

	cpa->pfn = old_pfn + ((address & (psize - 1)) >> PAGE_SHIFT);

	unsigned long lpaddr = address & pmask;
	numpages = psize >> PAGE_SHIFT;

	/* A large page that already breaks the static protections is split and repaired. */
	if (static_protections(old_prot, lpaddr, old_pfn, numpages, psize, CPA_CONFLICT) != old_prot) {
		WARN_ONCE(1, "CPA: large page at 0x%lx conflicts with the static protections\n", lpaddr);
		cpa->force_static_prot = 1;
		return 1;
	}

	/* Nothing changes: the large page stays, whatever part of it the request covers. */
	if (req_prot == old_large)
		return 0;

	if (address != lpaddr || cpa->numpages != numpages)
		return 1;

	if (static_protections(req_prot, lpaddr, old_pfn, numpages, psize, CPA_DETECT) != req_prot)
		return 1;

	set_pte(kpte, pfn_pte(old_pfn, __pgprot(req_prot)));
	cpa->flags |= CPA_FLAG_FLUSH_TLB;
	return 0;
}

static void split_set_pte(const struct cpa_data *cpa, pte_t *pte, unsigned long pfn,
			  pgprotval_t ref_prot, unsigned long address, unsigned long size)
{
	if (cpa->force_static_prot) {
		unsigned long npg = size >> PAGE_SHIFT;
		pgprotval_t prot = static_protections(ref_prot, address, pfn, npg, 0, CPA_PROTECT);
		if (prot != ref_prot) {
			if (size == PAGE_SIZE)
				ref_prot = prot;
			else
				pr_warn_once("CPA: Cannot fixup static protections for PUD split\n");
		}
	}
	set_pte(pte, pfn_pte(pfn, __pgprot(ref_prot)));
}

/* Replaces the large page at kpte by the table base; 1 when someone else split it first. */
static int __split_large_page(struct cpa_data *cpa, pte_t *kpte, unsigned long address, pte_t *base)
{
	spin_guard g(&pgd_lock);
	unsigned int level;
	if (lookup_address_cpa(cpa, address, &level) != kpte)
		return 1;

	pgprotval_t ref_prot;
	unsigned long ref_pfn, pfninc, lpaddr, lpinc;
	switch (level) {
	case PG_LEVEL_2M:
		ref_prot = protval_large_2_4k(pmd_flags(*(pmd_t *)kpte));
		ref_pfn = pmd_pfn(*(pmd_t *)kpte);
		lpaddr = address & PMD_MASK;
		lpinc = PAGE_SIZE;
		pfninc = 1;
		break;
	case PG_LEVEL_1G:
		ref_prot = pud_flags(*(pud_t *)kpte);
		ref_pfn = pud_pfn(*(pud_t *)kpte);
		lpaddr = address & PUD_MASK;
		lpinc = PMD_SIZE;
		pfninc = PMD_SIZE >> PAGE_SHIFT;
		/* A non-present middle entry with PSE would still read as present. */
		if (!(ref_prot & _PAGE_PRESENT))
			ref_prot &= ~_PAGE_PSE;
		break;
	default:
		return 1;
	}
	ref_prot = clear_protnone_bits(ref_prot);

	unsigned long pfn = ref_pfn;
	for (unsigned i = 0; i < PTRS_PER_PTE; i++, pfn += pfninc, lpaddr += lpinc)
		split_set_pte(cpa, base + i, pfn, ref_prot, lpaddr, lpinc);

	if (in_direct_map(address)) {
		unsigned long dpfn = PFN_DOWN(__pa(address));
		if (pfn_range_is_mapped(dpfn, dpfn + 1))
			split_page_count((int)level);
	}

	set_pte(kpte, __pte(__pa(base) | _KERNPG_TABLE));
	/* Stale large translations must not survive next to the new table. */
	flush_tlb_all();
	return 0;
}

static pte_t *cpa_alloc_table_page(void)
{
	if (after_bootmem)
		return (pte_t *)get_zeroed_page(GFP_KERNEL);
	return (pte_t *)memblock_alloc(PAGE_SIZE, PAGE_SIZE);
}

static void cpa_free_table_page(pte_t *page)
{
	if (after_bootmem)
		free_page((unsigned long)page);
	else
		memblock_free((void *)page, PAGE_SIZE);
}

/* Caller holds cpa_lock; it is dropped around the allocation. */
static int split_large_page(struct cpa_data *cpa, pte_t *kpte, unsigned long address)
{
	lockdep_assert_held(&cpa_lock);
	spin_unlock(&cpa_lock);
	pte_t *base = cpa_alloc_table_page();
	spin_lock(&cpa_lock);
	if (!base)
		return -ENOMEM;
	if (__split_large_page(cpa, kpte, address, base))
		cpa_free_table_page(base);
	return 0;
}

/* --- one step -------------------------------------------------------------------------------- */

static int cpa_process_fault(struct cpa_data *cpa, unsigned long vaddr, bool primary)
{
	/* Alternate top-level tables are not populated here: they have no users yet. */
	if (cpa->pgd)
		return -EFAULT;

	if (!primary) {
		cpa->numpages = 1;
		return 0;
	}

	/* Holes in the direct map (memory holes) are expected: skip the page. */
	if (in_direct_map(vaddr)) {
		cpa->numpages = 1;
		cpa->pfn = __pa(vaddr) >> PAGE_SHIFT;
		return 0;
	}

	/* Unmapped pages of the image mapping (freed padding) are no surprise either. */
	if (vaddr >= __START_KERNEL_map && cpa_pfn_in_highmap(__pa_symbol(vaddr) >> PAGE_SHIFT))
		return -EFAULT;

	WARN(1, "CPA: called for zero pte. vaddr = %lx cpa->vaddr = %lx\n", vaddr, *cpa->vaddr);
	return -EFAULT;
}

/* Caller holds cpa_lock. */
static int __change_page_attr(struct cpa_data *cpa, bool primary)
{
	lockdep_assert_held(&cpa_lock);
	for (;;) {
		unsigned long address = cpa_addr(cpa, cpa->curpage);
		unsigned int level;
		pte_t *kpte = lookup_address_cpa(cpa, address, &level);
		if (!kpte)
			return cpa_process_fault(cpa, address, primary);

		pte_t old_pte = *kpte;
		if (pte_none(old_pte))
			return cpa_process_fault(cpa, address, primary);

		if (level == PG_LEVEL_4K) {
			unsigned long pfn = pte_pfn(old_pte);
			pgprotval_t new_prot = (pte_flags(old_pte) & ~pgprot_val(cpa->mask_clr)) |
					       pgprot_val(cpa->mask_set);
			new_prot = static_protections(new_prot, address, pfn, 1, 0, CPA_PROTECT);
			new_prot = clear_protnone_bits(new_prot);
			pte_t new_pte = pfn_pte(pfn, __pgprot(new_prot));
			cpa->pfn = pfn;
			if (pte_val(old_pte) != pte_val(new_pte)) {
				set_pte_atomic(kpte, new_pte);
				cpa->flags |= CPA_FLAG_FLUSH_TLB;
			}
			cpa->numpages = 1;
			return 0;
		}

		int do_split = should_split_large_page(kpte, address, cpa);
		if (do_split <= 0)
			return do_split;
		int err = split_large_page(cpa, kpte, address);
		if (err)
			return err;
	}
}

static int __change_page_attr_set_clr(struct cpa_data *cpa, bool checkalias);

/* The same change on the other mappings of the frames the last step changed. */
static int cpa_process_alias(struct cpa_data *cpa)
{
	if (!pfn_range_is_mapped(cpa->pfn, cpa->pfn + 1))
		return 0;

	unsigned long vaddr = cpa_addr(cpa, cpa->curpage);
	if (!in_direct_map(vaddr)) {
		unsigned long temp_cpa_vaddr = (unsigned long)__va(cpa->pfn << PAGE_SHIFT);
		struct cpa_data alias_cpa = *cpa;
		alias_cpa.vaddr = &temp_cpa_vaddr;
		alias_cpa.flags &= ~(CPA_FLAG_PAGES_ARRAY | CPA_FLAG_ARRAY);
		alias_cpa.curpage = 0;
		cpa->force_flush_all = 1;
		int ret = __change_page_attr_set_clr(&alias_cpa, false);
		if (ret)
			return ret;
	}

	if (!within(vaddr, (unsigned long)_text, (unsigned long)_brk_end) && cpa_pfn_in_highmap(cpa->pfn)) {
		unsigned long temp_cpa_vaddr = (cpa->pfn << PAGE_SHIFT) + __START_KERNEL_map - phys_base;
		struct cpa_data alias_cpa = *cpa;
		alias_cpa.vaddr = &temp_cpa_vaddr;
		alias_cpa.flags &= ~(CPA_FLAG_PAGES_ARRAY | CPA_FLAG_ARRAY);
		alias_cpa.curpage = 0;
		cpa->force_flush_all = 1;
		/* The image alias may be partly unmapped (freed padding): its errors do not count. */
		(void)__change_page_attr_set_clr(&alias_cpa, false);
	}
	return 0;
}

static int __change_page_attr_set_clr(struct cpa_data *cpa, bool checkalias)
{
	unsigned long numpages = cpa->numpages;
	unsigned long rempages = numpages;
	int ret = 0;

	while (rempages) {
		cpa->numpages = rempages;
		if (cpa->flags & (CPA_FLAG_ARRAY | CPA_FLAG_PAGES_ARRAY))
			cpa->numpages = 1;

		spin_lock(&cpa_lock);
		ret = __change_page_attr(cpa, checkalias);
		spin_unlock(&cpa_lock);
		if (ret)
			break;

		if (checkalias) {
			ret = cpa_process_alias(cpa);
			if (ret)
				break;
		}

		BUG_ON(cpa->numpages > rempages || !cpa->numpages);
		rempages -= cpa->numpages;
		cpa->curpage += cpa->numpages;
	}

	cpa->numpages = numpages;
	return ret;
}

int change_page_attr_set_clr(unsigned long *addr, int numpages, pgprot_t mask_set, pgprot_t mask_clr,
			     int force_split, int in_flag, struct page **pages)
{
	mask_set = __pgprot(check_pgprot(mask_set));
	if (!pgprot_val(mask_set) && !pgprot_val(mask_clr) && !force_split)
		return 0;
	if (numpages <= 0)
		return 0;

	if (in_flag & CPA_FLAG_ARRAY) {
		for (int i = 0; i < numpages; i++) {
			if (addr[i] & ~PAGE_MASK) {
				addr[i] &= PAGE_MASK;
				WARN_ON_ONCE(1);
			}
		}
	} else if (!(in_flag & CPA_FLAG_PAGES_ARRAY)) {
		if (*addr & ~PAGE_MASK) {
			*addr &= PAGE_MASK;
			WARN_ON_ONCE(1);
		}
	}

	vm_unmap_aliases();

	struct cpa_data cpa = {};
	cpa.vaddr = addr;
	cpa.pages = pages;
	cpa.numpages = (unsigned long)numpages;
	cpa.mask_set = mask_set;
	cpa.mask_clr = mask_clr;
	cpa.force_split = force_split ? 1 : 0;
	cpa.flags = (unsigned int)in_flag & (CPA_FLAG_ARRAY | CPA_FLAG_PAGES_ARRAY);

	/* Changes of NX alone, and callers that ask, leave the aliases alone. */
	bool checkalias = (pgprot_val(mask_set) | pgprot_val(mask_clr)) != _PAGE_NX;
	if (in_flag & CPA_FLAG_NO_ALIAS_CHECK)
		checkalias = false;

	int ret = __change_page_attr_set_clr(&cpa, checkalias);
	if (!(cpa.flags & CPA_FLAG_FLUSH_TLB))
		return ret;

	bool cache = pgprot2cachemode(mask_set) != _PAGE_CACHE_MODE_WB;
	if (ret)
		cpa_flush_all(cache);
	else
		cpa_flush(&cpa, cache);
	return ret;
}

static int change_page_attr_set(unsigned long *addr, int numpages, pgprotval_t mask)
{
	return change_page_attr_set_clr(addr, numpages, __pgprot(mask), __pgprot(0), 0, 0, nullptr);
}

static int change_page_attr_clear(unsigned long *addr, int numpages, pgprotval_t mask)
{
	return change_page_attr_set_clr(addr, numpages, __pgprot(0), __pgprot(mask), 0, 0, nullptr);
}

/* --- front end ------------------------------------------------------------------------------ */

int set_memory_ro(unsigned long addr, int numpages)
{
	return change_page_attr_clear(&addr, numpages, _PAGE_RW);
}

int set_memory_rw(unsigned long addr, int numpages)
{
	return change_page_attr_set(&addr, numpages, _PAGE_RW);
}

int set_memory_nx(unsigned long addr, int numpages)
{
	if (!(__supported_pte_mask & _PAGE_NX))
		return 0;
	return change_page_attr_set(&addr, numpages, _PAGE_NX);
}

int set_memory_x(unsigned long addr, int numpages)
{
	if (!(__supported_pte_mask & _PAGE_NX))
		return 0;
	return change_page_attr_clear(&addr, numpages, _PAGE_NX);
}

int set_memory_np(unsigned long addr, int numpages)
{
	return change_page_attr_clear(&addr, numpages, _PAGE_PRESENT);
}

int set_memory_np_noalias(unsigned long addr, int numpages)
{
	return change_page_attr_set_clr(&addr, numpages, __pgprot(0), __pgprot(_PAGE_PRESENT), 0,
					CPA_FLAG_NO_ALIAS_CHECK, nullptr);
}

int set_memory_4k(unsigned long addr, int numpages)
{
	return change_page_attr_set_clr(&addr, numpages, __pgprot(0), __pgprot(0), 1, 0, nullptr);
}

int set_memory_global(unsigned long addr, int numpages)
{
	return change_page_attr_set(&addr, numpages, _PAGE_GLOBAL);
}

int set_memory_nonglobal(unsigned long addr, int numpages)
{
	return change_page_attr_clear(&addr, numpages, _PAGE_GLOBAL);
}

/* Cache modes without memory-type bookkeeping (the memory-type tracker reserves first). */
int _set_memory_uc(unsigned long addr, int numpages)
{
	return change_page_attr_set(&addr, numpages, cachemode2protval(_PAGE_CACHE_MODE_UC_MINUS));
}

int _set_memory_wc(unsigned long addr, int numpages)
{
	unsigned long addr_copy = addr;
	int ret = change_page_attr_set(&addr, numpages, cachemode2protval(_PAGE_CACHE_MODE_UC_MINUS));
	if (!ret)
		ret = change_page_attr_set_clr(&addr_copy, numpages,
					       cachemode2pgprot(_PAGE_CACHE_MODE_WC),
					       __pgprot(_PAGE_CACHE_MASK), 0, 0, nullptr);
	return ret;
}

int _set_memory_wt(unsigned long addr, int numpages)
{
	return change_page_attr_set(&addr, numpages, cachemode2protval(_PAGE_CACHE_MODE_WT));
}

int _set_memory_wb(unsigned long addr, int numpages)
{
	/* Write-back is no cache bits at all. */
	return change_page_attr_clear(&addr, numpages, _PAGE_CACHE_MASK);
}

/*
 * Cache modes with memory-type bookkeeping: the physical range is reserved in the registry
 * first, so no other mapping of it can take a conflicting type; a failed change gives the
 * reservation back.
 */
static int set_memory_cache_mode(unsigned long addr, int numpages, enum page_cache_mode pcm)
{
	u64 start = __pa(addr);
	u64 end = start + (u64)numpages * PAGE_SIZE;
	int ret = reserve_memtype(start, end, pcm, nullptr);
	if (ret)
		return ret;
	ret = pcm == _PAGE_CACHE_MODE_WC ? _set_memory_wc(addr, numpages) : _set_memory_uc(addr, numpages);
	if (ret)
		free_memtype(start, end);
	return ret;
}

int set_memory_uc(unsigned long addr, int numpages)
{
	return set_memory_cache_mode(addr, numpages, _PAGE_CACHE_MODE_UC_MINUS);
}

int set_memory_wc(unsigned long addr, int numpages)
{
	return set_memory_cache_mode(addr, numpages, _PAGE_CACHE_MODE_WC);
}

int set_memory_wb(unsigned long addr, int numpages)
{
	int ret = _set_memory_wb(addr, numpages);
	if (ret)
		return ret;
	free_memtype(__pa(addr), __pa(addr) + (u64)numpages * PAGE_SIZE);
	return 0;
}

int set_pages_uc(struct page *page, int numpages)
{
	return set_memory_uc((unsigned long)page_address(page), numpages);
}

int set_pages_wb(struct page *page, int numpages)
{
	return set_memory_wb((unsigned long)page_address(page), numpages);
}

/* --- pages by descriptor ------------------------------------------------------------------------ */

int set_pages_ro(struct page *page, int numpages)
{
	return set_memory_ro((unsigned long)page_address(page), numpages);
}

int set_pages_rw(struct page *page, int numpages)
{
	return set_memory_rw((unsigned long)page_address(page), numpages);
}

/* Direct-map pages present (and writable) or not: no alias check, no flush, never a split. */
static int __set_pages_p_np(struct page *page, int numpages, bool present)
{
	unsigned long tempaddr = (unsigned long)page_address(page);
	struct cpa_data cpa = {};
	cpa.vaddr = &tempaddr;
	cpa.numpages = (unsigned long)numpages;
	if (present)
		cpa.mask_set = __pgprot(_PAGE_PRESENT | _PAGE_RW);
	else
		cpa.mask_clr = __pgprot(_PAGE_PRESENT | _PAGE_RW);
	return __change_page_attr_set_clr(&cpa, false);
}

int __set_pages_p(struct page *page, int numpages)
{
	return __set_pages_p_np(page, numpages, true);
}

int __set_pages_np(struct page *page, int numpages)
{
	return __set_pages_p_np(page, numpages, false);
}

int set_direct_map_invalid_noflush(struct page *page)
{
	return __set_pages_np(page, 1);
}

int set_direct_map_default_noflush(struct page *page)
{
	return __set_pages_p(page, 1);
}

/* Maps or unmaps direct-map pages briefly (hibernation copies); this CPU's TLB is flushed. */
void __kernel_map_pages(struct page *page, int numpages, int enable)
{
	if (enable)
		(void)__set_pages_p(page, numpages);
	else
		(void)__set_pages_np(page, numpages);
	__flush_tlb_all();
}

bool kernel_page_present(struct page *page)
{
	unsigned int level;
	pte_t *pte = lookup_address((unsigned long)page_address(page), &level);
	return pte && (pte_val(*pte) & _PAGE_PRESENT);
}

/* The DirectMap lines of /proc/meminfo. */
struct seq_file;

void arch_report_meminfo(struct seq_file *m)
{
	seq_printf(m, "DirectMap4k:    %8lu kB\n", direct_pages_count[PG_LEVEL_4K] << 2);
	seq_printf(m, "DirectMap2M:    %8lu kB\n", direct_pages_count[PG_LEVEL_2M] << 11);
	if (direct_gbpages)
		seq_printf(m, "DirectMap1G:    %8lu kB\n", direct_pages_count[PG_LEVEL_1G] << 20);
}
