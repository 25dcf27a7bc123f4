/*
 * Migration to and from device memory: a driver moves a range of a process's anonymous
 * memory between system pages and its own device-private pages in three steps. Setup
 * collects the range's pages, locks them and replaces their mappings by migration entries;
 * the driver allocates destinations and copies; migrate_vma_pages moves each page's state;
 * finalize turns the migration entries into mappings of the new pages (device-private
 * entries for device pages) or back into the old ones, and lets go of everything.
 */
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/mm_inline.h>
#include <quarn/migrate.h>
#include <quarn/migrate_device.h>
#include <quarn/memremap.h>
#include <quarn/huge_mm.h>
#include <quarn/hugetlb.h>
#include <quarn/pagewalk.h>
#include <quarn/pagevec.h>
#include <quarn/pagemap.h>
#include <quarn/rmap.h>
#include <quarn/swap.h>
#include <quarn/mmu_notifier.h>
#include <quarn/userfaultfd_k.h>
#include "vm_internal.h"

/* --- device-private entries ------------------------------------------------------------------ */

/*
 * Not present, neither a migration (bit 10) nor a poison (bit 11) entry: bit 9 marks the
 * device page, the present entry's write bit says whether the mapping was writable.
 */
static constexpr u64 DEVICE_PRIVATE_ENTRY = 1ULL << 9;
static constexpr u64 DEVICE_PRIVATE_WRITE = 1ULL << 1;
static constexpr u64 DEVICE_PRIVATE_MARKERS = (1ULL << 10) | (1ULL << 11) | _PAGE_PROTNONE;

bool is_device_private_page(const struct page *page)
{
	return is_zone_device_page(page) && page->pgmap->type == MEMORY_DEVICE_PRIVATE;
}

bool is_device_private_pte(pte_t pte)
{
	return !(pte_val(pte) & _PAGE_PRESENT) && !(pte_val(pte) & DEVICE_PRIVATE_MARKERS) &&
	       (pte_val(pte) & DEVICE_PRIVATE_ENTRY);
}

pte_t make_device_private_pte(struct page *page, bool write)
{
	return __pte((page_to_pfn(page) << PAGE_SHIFT) | DEVICE_PRIVATE_ENTRY |
		     (write ? DEVICE_PRIVATE_WRITE : 0));
}

struct page *device_private_pte_page(pte_t pte)
{
	return pfn_to_page((pte_val(pte) & PTE_PFN_MASK) >> PAGE_SHIFT);
}

bool device_private_pte_write(pte_t pte)
{
	return pte_val(pte) & DEVICE_PRIVATE_WRITE;
}

vm_fault_t do_device_private_fault(struct vm_fault *vmf)
{
	pte_unmap(vmf->pte);
	vmf->page = device_private_pte_page(vmf->orig_pte);
	return vmf->page->pgmap->ops->migrate_to_ram(vmf);
}

void copy_device_private_pte(struct mm_struct *src_mm, pte_t *src_pte, unsigned long addr,
			     struct vm_area_struct *vma, pte_t *entry, long *rss)
{
	struct page *page = device_private_pte_page(*entry);
	get_page(page);
	rss[MM_ANONPAGES]++;
	page_dup_rmap(page, false);
	/* Both sides fault on a write, which brings the page back and breaks the sharing. */
	if (device_private_pte_write(*entry) && is_cow_mapping(vma->vm_flags)) {
		*entry = __pte(pte_val(*entry) & ~DEVICE_PRIVATE_WRITE);
		set_pte_at(src_mm, addr, src_pte, *entry);
	}
}

void zap_device_private_pte(pte_t entry, long *rss)
{
	struct page *page = device_private_pte_page(entry);
	rss[MM_ANONPAGES]--;
	page_remove_rmap(page, false);
	put_page(page);
}

struct page *migrate_pfn_to_page(unsigned long mpfn)
{
	if (!(mpfn & MIGRATE_PFN_VALID))
		return nullptr;
	return pfn_to_page(mpfn >> MIGRATE_PFN_SHIFT);
}

/* --- collecting ------------------------------------------------------------------------------- */

static int migrate_vma_collect_hole(unsigned long start, unsigned long end, struct mm_walk *walk)
{
	struct migrate_vma *migrate = (struct migrate_vma *)walk->private_;
	for (unsigned long addr = start & PAGE_MASK; addr < end; addr += PAGE_SIZE) {
		migrate->src[migrate->npages] = MIGRATE_PFN_MIGRATE;
		migrate->dst[migrate->npages] = 0;
		migrate->npages++;
		migrate->cpages++;
	}
	return 0;
}

static int migrate_vma_collect_skip(unsigned long start, unsigned long end, struct mm_walk *walk)
{
	struct migrate_vma *migrate = (struct migrate_vma *)walk->private_;
	for (unsigned long addr = start & PAGE_MASK; addr < end; addr += PAGE_SIZE) {
		migrate->dst[migrate->npages] = 0;
		migrate->src[migrate->npages++] = 0;
	}
	return 0;
}

static int migrate_vma_collect_pmd(pmd_t *pmdp, unsigned long start, unsigned long end,
				   struct mm_walk *walk)
{
	struct migrate_vma *migrate = (struct migrate_vma *)walk->private_;
	struct vm_area_struct *vma = walk->vma;
	struct mm_struct *mm = vma->vm_mm;
	unsigned long addr = start, unmapped = 0;
again:
	if (pmd_none(*pmdp))
		return migrate_vma_collect_hole(start, end, walk);
	if (pmd_large(*pmdp)) {
		spin_lock(&mm->page_table_lock);
		if (!pmd_large(*pmdp)) {
			spin_unlock(&mm->page_table_lock);
			goto again;
		}
		struct page *page = pfn_to_page(pmd_pfn(*pmdp));
		if (is_huge_zero_pmd(*pmdp)) {
			spin_unlock(&mm->page_table_lock);
			split_huge_pmd(vma, pmdp, addr);
			if (pmd_none(*pmdp) || pmd_large(*pmdp))
				return migrate_vma_collect_skip(start, end, walk);
		} else {
			get_page(page);
			spin_unlock(&mm->page_table_lock);
			if (!trylock_page(page)) {
				put_page(page);
				return migrate_vma_collect_skip(start, end, walk);
			}
			int ret = split_huge_page(page);
			unlock_page(page);
			put_page(page);
			if (ret)
				return migrate_vma_collect_skip(start, end, walk);
			if (pmd_none(*pmdp))
				return migrate_vma_collect_hole(start, end, walk);
		}
	}
	if (!(pmd_val(*pmdp) & _PAGE_PRESENT) || pmd_large(*pmdp) || pmd_bad(*pmdp))
		return migrate_vma_collect_skip(start, end, walk);

	spinlock_t *ptl;
	pte_t *ptep = pte_offset_map_lock(mm, pmdp, addr, &ptl);
	for (; addr < end; addr += PAGE_SIZE, ptep++) {
		unsigned long mpfn = 0;
		struct page *page = nullptr;
		pte_t pte = *ptep;
		if (pte_none(pte)) {
			mpfn = MIGRATE_PFN_MIGRATE;
			migrate->cpages++;
			goto next;
		}
		if (!pte_present(pte)) {
			/* Only device-private entries can move: the page comes back from the device. */
			if (!is_device_private_pte(pte))
				goto next;
			page = device_private_pte_page(pte);
			mpfn = migrate_pfn(page_to_pfn(page)) | MIGRATE_PFN_MIGRATE;
			if (device_private_pte_write(pte))
				mpfn |= MIGRATE_PFN_WRITE;
		} else {
			if (is_zero_pfn(pte_pfn(pte))) {
				mpfn = MIGRATE_PFN_MIGRATE;
				migrate->cpages++;
				goto next;
			}
			page = vm_normal_page(vma, addr, pte);
			mpfn = migrate_pfn(pte_pfn(pte)) | MIGRATE_PFN_MIGRATE;
			if (pte_write(pte))
				mpfn |= MIGRATE_PFN_WRITE;
		}
		/* Anonymous small pages only: no page cache to move, nothing compound. */
		if (!page || !page->mapping || PageTransCompound(page)) {
			mpfn = 0;
			goto next;
		}
		get_page(page);
		migrate->cpages++;
		/* Locked now, the page is unmapped here at once; otherwise the rmap does it later. */
		if (trylock_page(page)) {
			mpfn |= MIGRATE_PFN_LOCKED;
			pte_t old = ptep_get_and_clear(ptep);
			bool write = pte_present(old) ? pte_write(old) : device_private_pte_write(old);
			if (pte_present(old) && pte_dirty(old))
				set_page_dirty(page);
			set_pte_at(mm, addr, ptep, make_migration_pte(page, write));
			page_remove_rmap(page, false);
			put_page(page);
			if (pte_present(old))
				unmapped++;
		}
next:
		migrate->dst[migrate->npages] = 0;
		migrate->src[migrate->npages++] = mpfn;
	}
	pte_unmap_unlock(ptep - 1, ptl);
	if (unmapped)
		flush_tlb_range(vma, start, end);
	return 0;
}

static const struct mm_walk_ops migrate_vma_walk_ops = {
	.pmd_entry = migrate_vma_collect_pmd,
	.pte_hole = migrate_vma_collect_hole,
};

static void migrate_vma_collect(struct migrate_vma *migrate)
{
	struct mmu_notifier_range range;
	mmu_notifier_range_init(&range, MMU_NOTIFY_CLEAR, 0, nullptr, migrate->vma->vm_mm,
				migrate->start, migrate->end);
	mmu_notifier_invalidate_range_start(&range);
	walk_page_range(migrate->vma->vm_mm, migrate->start, migrate->end, &migrate_vma_walk_ops,
			migrate);
	mmu_notifier_invalidate_range_end(&range);
	migrate->end = migrate->start + (migrate->npages << PAGE_SHIFT);
}

/* --- preparing and unmapping ---------------------------------------------------------------- */

/* Whether nobody but the mappings and the migration holds page. */
static bool migrate_vma_check_page(struct page *page)
{
	if (PageCompound(page))
		return false;
	if (is_zone_device_page(page))
		return is_device_private_page(page);
	int extra = 1; /* the caller's */
	if (page_mapping(page))
		extra += 1 + ((PagePrivate(page) || PagePrivate2(page)) ? 1 : 0);
	return page_count(page) - extra <= page_mapcount(page);
}

/* Gives up on entry i: its mapping points at the page again and the page is released. */
static void migrate_vma_restore(struct migrate_vma *migrate, unsigned long i, bool isolated)
{
	struct page *page = migrate_pfn_to_page(migrate->src[i]);
	remove_migration_ptes(page, page, false);
	migrate->src[i] = 0;
	unlock_page(page);
	if (is_zone_device_page(page) || !isolated)
		put_page(page);
	else
		putback_lru_page(page);
}

static void migrate_vma_prepare(struct migrate_vma *migrate)
{
	const unsigned long npages = migrate->npages;
	bool allow_drain = true;
	bool restore[npages ? npages : 1];
	lru_add_drain();
	for (unsigned long i = 0; i < npages; i++) {
		restore[i] = false;
		struct page *page = migrate_pfn_to_page(migrate->src[i]);
		if (!page)
			continue;
		bool remap = true;
		if (!(migrate->src[i] & MIGRATE_PFN_LOCKED)) {
			/* Still mapped: locked now, unmapped through the rmap afterwards. */
			if (!trylock_page(page)) {
				migrate->src[i] = 0;
				migrate->cpages--;
				put_page(page);
				continue;
			}
			remap = false;
			migrate->src[i] |= MIGRATE_PFN_LOCKED;
		}
		if (!is_zone_device_page(page)) {
			if (!PageLRU(page) && allow_drain) {
				lru_add_drain_all();
				allow_drain = false;
			}
			if (isolate_lru_page(page)) {
				if (remap) {
					migrate->src[i] &= ~MIGRATE_PFN_MIGRATE;
					migrate->cpages--;
					restore[i] = true;
				} else {
					migrate->src[i] = 0;
					unlock_page(page);
					migrate->cpages--;
					put_page(page);
				}
				continue;
			}
			/* The isolation reference takes the place of the collect reference. */
			put_page(page);
		}
		if (!migrate_vma_check_page(page)) {
			if (remap) {
				migrate->src[i] &= ~MIGRATE_PFN_MIGRATE;
				migrate->cpages--;
				restore[i] = true;
				if (!is_zone_device_page(page)) {
					get_page(page);
					putback_lru_page(page);
				}
			} else {
				migrate->src[i] = 0;
				unlock_page(page);
				migrate->cpages--;
				if (!is_zone_device_page(page))
					putback_lru_page(page);
				else
					put_page(page);
			}
		}
	}
	for (unsigned long i = 0; i < npages; i++) {
		struct page *page = migrate_pfn_to_page(migrate->src[i]);
		if (!page || !restore[i])
			continue;
		remove_migration_ptes(page, page, false);
		migrate->src[i] = 0;
		unlock_page(page);
		put_page(page);
	}
}

static void migrate_vma_unmap(struct migrate_vma *migrate)
{
	for (unsigned long i = 0; i < migrate->npages; i++) {
		struct page *page = migrate_pfn_to_page(migrate->src[i]);
		if (!page || !(migrate->src[i] & MIGRATE_PFN_MIGRATE))
			continue;
		if (page_mapped(page)) {
			try_to_unmap(page, (enum ttu_flags)(TTU_MIGRATION | TTU_IGNORE_MLOCK |
							   TTU_IGNORE_ACCESS));
			if (!page_mapped(page) && migrate_vma_check_page(page))
				continue;
		} else if (migrate_vma_check_page(page)) {
			continue;
		}
		migrate->src[i] &= ~MIGRATE_PFN_MIGRATE;
		migrate->cpages--;
		migrate_vma_restore(migrate, i, true);
	}
}

int migrate_vma_setup(struct migrate_vma *args)
{
	long nr_pages = (long)(args->end - args->start) >> PAGE_SHIFT;
	args->start &= PAGE_MASK;
	args->end &= PAGE_MASK;
	struct vm_area_struct *vma = args->vma;
	if (!vma || (vma->vm_flags & (VM_HUGETLB | VM_IO | VM_DONTEXPAND | VM_PFNMAP | VM_MIXEDMAP)))
		return -EINVAL;
	if (nr_pages <= 0)
		return -EINVAL;
	if (args->start < vma->vm_start || args->start >= vma->vm_end)
		return -EINVAL;
	if (args->end <= vma->vm_start || args->end > vma->vm_end)
		return -EINVAL;
	if (!args->src || !args->dst)
		return -EINVAL;
	memset(args->src, 0, sizeof(*args->src) * (unsigned long)nr_pages);
	args->cpages = 0;
	args->npages = 0;
	migrate_vma_collect(args);
	if (args->cpages)
		migrate_vma_prepare(args);
	if (args->cpages)
		migrate_vma_unmap(args);
	return 0;
}

/* --- switching to the new pages --------------------------------------------------------------- */

/* An empty (or zero-page) address of an anonymous area gets page; *src keeps MIGRATE on success. */
static void migrate_vma_insert_page(struct migrate_vma *migrate, unsigned long addr,
				    struct page *page, unsigned long *src)
{
	struct vm_area_struct *vma = migrate->vma;
	struct mm_struct *mm = vma->vm_mm;
	if (!vma_is_anonymous(vma))
		goto abort;
	{
		pgd_t *pgdp = pgd_offset(mm, addr);
		p4d_t *p4dp = p4d_offset(pgdp, addr);
		pud_t *pudp = pud_alloc(mm, p4dp, addr);
		if (!pudp)
			goto abort;
		pmd_t *pmdp = pmd_alloc(mm, pudp, addr);
		if (!pmdp || pmd_large(*pmdp))
			goto abort;
		if (pte_alloc(mm, pmdp))
			goto abort;
		if (!(pmd_val(*pmdp) & _PAGE_PRESENT) || pmd_large(*pmdp))
			goto abort;
		if (anon_vma_prepare(vma))
			goto abort;
		__SetPageUptodate(page);
		pte_t entry;
		if (is_zone_device_page(page)) {
			if (!is_device_private_page(page)) {
				pr_warn_once("Unsupported ZONE_DEVICE page type.\n");
				goto abort;
			}
			entry = make_device_private_pte(page, vma->vm_flags & VM_WRITE);
		} else {
			entry = mk_pte(page, vma->vm_page_prot);
			if (vma->vm_flags & VM_WRITE)
				entry = pte_mkwrite(pte_mkdirty(entry));
		}
		spinlock_t *ptl;
		pte_t *ptep = pte_offset_map_lock(mm, pmdp, addr, &ptl);
		bool flush = false;
		if (pte_present(*ptep)) {
			if (!is_zero_pfn(pte_pfn(*ptep))) {
				pte_unmap_unlock(ptep, ptl);
				goto abort;
			}
			flush = true;
		} else if (!pte_none(*ptep) || userfaultfd_missing(vma)) {
			pte_unmap_unlock(ptep, ptl);
			goto abort;
		}
		add_mm_counter(mm, MM_ANONPAGES, 1);
		page_add_new_anon_rmap(page, vma, addr, false);
		if (!is_zone_device_page(page))
			lru_cache_add_active_or_unevictable(page, vma);
		get_page(page);
		if (flush) {
			ptep_clear_flush(vma, addr, ptep);
			set_pte_at(mm, addr, ptep, entry);
		} else {
			set_pte_at(mm, addr, ptep, entry);
		}
		pte_unmap_unlock(ptep, ptl);
		*src = MIGRATE_PFN_MIGRATE;
		return;
	}
abort:
	*src &= ~MIGRATE_PFN_MIGRATE;
}

void migrate_vma_pages(struct migrate_vma *migrate)
{
	const unsigned long npages = migrate->npages;
	unsigned long addr = migrate->start;
	struct mmu_notifier_range range;
	bool notified = false;
	for (unsigned long i = 0; i < npages; i++, addr += PAGE_SIZE) {
		struct page *newpage = migrate_pfn_to_page(migrate->dst[i]);
		struct page *page = migrate_pfn_to_page(migrate->src[i]);
		if (!newpage) {
			migrate->src[i] &= ~MIGRATE_PFN_MIGRATE;
			continue;
		}
		if (!page) {
			if (!(migrate->src[i] & MIGRATE_PFN_MIGRATE))
				continue;
			if (!notified) {
				notified = true;
				mmu_notifier_range_init(&range, MMU_NOTIFY_CLEAR, 0, nullptr,
							migrate->vma->vm_mm, addr, migrate->end);
				mmu_notifier_invalidate_range_start(&range);
			}
			migrate_vma_insert_page(migrate, addr, newpage, &migrate->src[i]);
			continue;
		}
		struct address_space *mapping = page_mapping(page);
		if (is_zone_device_page(newpage)) {
			/* Only anonymous memory moves to device-private pages. */
			if (!is_device_private_page(newpage) || mapping) {
				migrate->src[i] &= ~MIGRATE_PFN_MIGRATE;
				continue;
			}
		}
		if (migrate_page(mapping, newpage, page, MIGRATE_SYNC_NO_COPY) != MIGRATEPAGE_SUCCESS)
			migrate->src[i] &= ~MIGRATE_PFN_MIGRATE;
	}
	if (notified)
		mmu_notifier_invalidate_range_only_end(&range);
}

void migrate_vma_finalize(struct migrate_vma *migrate)
{
	for (unsigned long i = 0; i < migrate->npages; i++) {
		struct page *newpage = migrate_pfn_to_page(migrate->dst[i]);
		struct page *page = migrate_pfn_to_page(migrate->src[i]);
		if (!page) {
			if (newpage) {
				unlock_page(newpage);
				put_page(newpage);
			}
			continue;
		}
		if (!(migrate->src[i] & MIGRATE_PFN_MIGRATE) || !newpage) {
			if (newpage) {
				unlock_page(newpage);
				put_page(newpage);
			}
			newpage = page;
		}
		remove_migration_ptes(page, newpage, false);
		unlock_page(page);
		migrate->cpages--;
		if (is_zone_device_page(page))
			put_page(page);
		else
			putback_lru_page(page);
		if (newpage != page) {
			unlock_page(newpage);
			if (is_zone_device_page(newpage))
				put_page(newpage);
			else
				putback_lru_page(newpage);
		}
	}
}
