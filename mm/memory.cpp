/*
 * User page tables: allocating levels, copying them at fork, unmapping ranges, freeing the
 * tables, and resolving faults (anonymous, file-backed, copy-on-write).
 *
 * Locks: the caller of every entry point holds mmap_sem (read for faults, write for unmaps
 * that free tables). Entries of a space's tables change only under its page_table_lock;
 * decisions taken on an entry read without the lock are checked again under it.
 */
#include <quarn/userfaultfd_k.h>
#include <quarn/mempolicy.h>
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/i_mmap.h>
#include <quarn/huge_mm.h>
#include <quarn/hugetlb.h>
#include <quarn/swap.h>
#include <quarn/pagevec.h>
#include <quarn/migrate.h>
#include <quarn/memory-failure.h>
#include <quarn/sched/mm.h>
#include <quarn/sched.h>
#include <quarn/rmap.h>
#include <quarn/mmu_notifier.h>
#include <quarn/pagemap.h>
#include <quarn/fs.h>
#include <quarn/string.h>
#include <asm/string_64.h>
#include <quarn/memblock.h>
#include <quarn/dcache.h>
#include <asm/pgtable.h>
#include <asm/tlb.h>
#include <asm/tlbflush.h>
#include <asm/pat.h>
#include <quarn/jiffies.h>
#include <quarn/migrate_device.h>
#include "vm_internal.h"
#include "numa_hint.h"

unsigned long zero_pfn;

/* --- counters ----------------------------------------------------------------------- */

void add_mm_counter(struct mm_struct *mm, int member, long value)
{
	atomic_long_add(value, &mm->rss_stat.count[member]);
}

long get_mm_counter(struct mm_struct *mm, int member)
{
	return atomic_long_read(&mm->rss_stat.count[member]);
}

static int mm_counter_file(struct page *page)
{
	return PageSwapBacked(page) ? MM_SHMEMPAGES : MM_FILEPAGES;
}

static int mm_counter(struct page *page)
{
	return PageAnon(page) ? MM_ANONPAGES : mm_counter_file(page);
}

/* --- allocating levels ---------------------------------------------------------------- */

int __pud_alloc(struct mm_struct *mm, p4d_t *p4d, unsigned long address)
{
	(void)address;
	pud_t *new_ = (pud_t *)get_zeroed_page(GFP_KERNEL_ACCOUNT);
	if (!new_)
		return -ENOMEM;
	/* The zeroed table must be visible before the entry that points to it. */
	smp_wmb();
	spin_lock(&mm->page_table_lock);
	if (p4d_none(*p4d)) {
		mm_inc_nr_ptes(mm);
		p4d_populate(p4d, new_);
		new_ = nullptr;
	}
	spin_unlock(&mm->page_table_lock);
	if (new_)
		free_page((unsigned long)new_);
	return 0;
}

int __pmd_alloc(struct mm_struct *mm, pud_t *pud, unsigned long address)
{
	(void)address;
	pmd_t *new_ = (pmd_t *)get_zeroed_page(GFP_KERNEL_ACCOUNT);
	if (!new_)
		return -ENOMEM;
	/* No spare tables kept under huge entries yet. */
	virt_to_page(new_)->pmd_huge_pte = nullptr;
	smp_wmb();
	spin_lock(&mm->page_table_lock);
	if (pud_none(*pud)) {
		mm_inc_nr_ptes(mm);
		pud_populate(pud, new_);
		new_ = nullptr;
	}
	spin_unlock(&mm->page_table_lock);
	if (new_)
		free_page((unsigned long)new_);
	return 0;
}

int __pte_alloc(struct mm_struct *mm, pmd_t *pmd)
{
	pgtable_t new_ = pte_alloc_one(mm);
	if (!new_)
		return -ENOMEM;
	smp_wmb();
	spin_lock(&mm->page_table_lock);
	if (pmd_none(*pmd)) {
		mm_inc_nr_ptes(mm);
		pmd_populate_pfn(pmd, page_to_pfn(new_));
		new_ = nullptr;
	}
	spin_unlock(&mm->page_table_lock);
	if (new_)
		pte_free(mm, new_);
	return 0;
}

/* The PMD entry of address, allocating the upper levels; null when out of memory. */
static pmd_t *walk_alloc_pmd(struct mm_struct *mm, unsigned long address)
{
	pgd_t *pgd = pgd_offset(mm, address);
	p4d_t *p4d = p4d_offset(pgd, address);
	pud_t *pud = pud_alloc(mm, p4d, address);
	if (!pud)
		return nullptr;
	return pmd_alloc(mm, pud, address);
}

/* The PMD entry of address when the upper levels exist, else null. */
static pmd_t *walk_pmd(struct mm_struct *mm, unsigned long address)
{
	pgd_t *pgd = pgd_offset(mm, address);
	if (pgd_none(*pgd) || pgd_bad(*pgd))
		return nullptr;
	pud_t *pud = pud_offset(p4d_offset(pgd, address), address);
	if (pud_none(*pud) || pud_bad(*pud))
		return nullptr;
	return pmd_offset(pud, address);
}

/* The PTE of address (mapped, unlocked) when every level exists, else null. */
pte_t *walk_pte(struct mm_struct *mm, unsigned long address)
{
	pmd_t *pmd = walk_pmd(mm, address);
	if (!pmd || pmd_none(*pmd) || pmd_bad(*pmd))
		return nullptr;
	return pte_offset_map(pmd, address);
}

static inline unsigned long level_end(unsigned long addr, unsigned long end, unsigned long size)
{
	unsigned long boundary = (addr + size) & ~(size - 1);
	return (boundary - 1 < end - 1) ? boundary : end;
}

/* --- the page behind an entry ---------------------------------------------------------- */

/*
 * Reports an entry that points at something it must not (at most 60 reports a minute; the
 * count of those held back is told when the next minute starts).
 */
static void print_bad_pte(struct vm_area_struct *vma, unsigned long addr, pte_t pte, struct page *page)
{
	static unsigned long resume, nr_shown, nr_unshown;

	if (nr_shown == 60) {
		if (time_before(jiffies, resume)) {
			nr_unshown++;
			return;
		}
		if (nr_unshown) {
			pr_alert("BUG: Bad page map: %lu messages suppressed\n", nr_unshown);
			nr_unshown = 0;
		}
		nr_shown = 0;
	}
	if (nr_shown++ == 0)
		resume = jiffies + 60 * HZ;

	pmd_t *pmd = mm_find_pmd(vma->vm_mm, addr);
	struct address_space *mapping = vma->vm_file ? vma->vm_file->f_mapping : nullptr;
	unsigned long index = linear_page_index(vma, addr);
	pr_alert("BUG: Bad page map in process %s  pte:%08llx pmd:%08llx\n", current->comm,
		 (unsigned long long)pte_val(pte), pmd ? (unsigned long long)pmd_val(*pmd) : 0ULL);
	if (page)
		dump_page(page, "bad pte");
	pr_alert("addr:%px vm_flags:%08lx anon_vma:%px mapping:%px index:%lx\n", (void *)addr,
		 vma->vm_flags, (void *)vma->anon_vma, (void *)mapping, index);
	pr_alert("file:%pD fault:%ps mmap:%ps readpage:%ps\n", vma->vm_file,
		 vma->vm_ops ? (void *)vma->vm_ops->fault : nullptr,
		 vma->vm_file && vma->vm_file->f_op ? (void *)vma->vm_file->f_op->mmap : nullptr,
		 mapping && mapping->a_ops ? (void *)mapping->a_ops->readpage : nullptr);
	dump_stack();
	add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
}

/*
 * The page descriptor behind an entry, or null when the entry has none to use: raw frames of
 * pfnmap and mixedmap areas, the zero page and device-map entries are marked special.
 */
struct page *vm_normal_page(struct vm_area_struct *vma, unsigned long addr, pte_t pte)
{
	unsigned long pfn = pte_pfn(pte);
	if (likely(!pte_special(pte))) {
		if (unlikely(pfn > highest_memmap_pfn || !pfn_valid(pfn))) {
			print_bad_pte(vma, addr, pte, nullptr);
			return nullptr;
		}
		return pfn_to_page(pfn);
	}
	if (vma->vm_ops && vma->vm_ops->find_special_page)
		return vma->vm_ops->find_special_page(vma, addr);
	if (vma->vm_flags & (VM_PFNMAP | VM_MIXEDMAP))
		return nullptr;
	if (is_zero_pfn(pfn))
		return nullptr;
	if (pte_val(pte) & _PAGE_DEVMAP)
		return nullptr;
	print_bad_pte(vma, addr, pte, nullptr);
	return nullptr;
}

/* --- fork: copying page tables -------------------------------------------------------- */

/*
 * Copies the entries of one PTE table. A CoW area's writable entries become read-only in
 * both spaces (the parent's TLB is flushed by the caller after the whole copy). Caller holds
 * the source's page_table_lock; the destination is not visible to anyone else yet.
 */
static void copy_pte_range_locked(struct mm_struct *dst_mm, struct mm_struct *src_mm,
				  pte_t *dst_pte, pte_t *src_pte, struct vm_area_struct *vma,
				  unsigned long addr, unsigned long end, long *rss)
{
	(void)src_mm;
	for (; addr != end; addr += PAGE_SIZE, src_pte++, dst_pte++) {
		pte_t pte = *src_pte;
		if (pte_none(pte))
			continue;
		if (!pte_present(pte)) {
			/* A page under migration: the child waits for it like the parent. */
			if (is_migration_pte(pte)) {
				if (migration_pte_write(pte) && is_cow_mapping(vma->vm_flags)) {
					pte = migration_pte_wrprotect(pte);
					set_pte_at(src_mm, addr, src_pte, pte);
				}
				rss[migration_pte_counter(pte)]++;
				set_pte_at(dst_mm, addr, dst_pte, pte);
			} else if (is_hwpoison_pte(pte)) {
				/* The child meets the poisoned page too. */
				set_pte_at(dst_mm, addr, dst_pte, pte);
			} else if (is_device_private_pte(pte)) {
				copy_device_private_pte(src_mm, src_pte, addr, vma, &pte, rss);
				set_pte_at(dst_mm, addr, dst_pte, pte);
			}
			/* No swap: any other non-present entry is not ours to copy. */
			continue;
		}
		if (is_cow_mapping(vma->vm_flags) && pte_write(pte)) {
			ptep_set_wrprotect(src_pte);
			pte = pte_wrprotect(*src_pte);
		}
		if (vma->vm_flags & VM_SHARED)
			pte = pte_mkclean(pte);
		pte = pte_mkold(pte);
		struct page *page = vm_normal_page(vma, addr, pte);
		if (page) {
			get_page(page);
			page_dup_rmap(page, false);
			rss[mm_counter(page)]++;
		}
		set_pte_at(dst_mm, addr, dst_pte, pte);
	}
}

int copy_page_range(struct mm_struct *dst_mm, struct mm_struct *src_mm, struct vm_area_struct *vma)
{
	unsigned long addr = vma->vm_start, end = vma->vm_end;
	/* File pages of an area without private copies come back through faults. */
	if (!(vma->vm_flags & (VM_HUGETLB | VM_PFNMAP | VM_MIXEDMAP)) && !vma->anon_vma)
		return 0;
	if (is_vm_hugetlb_page(vma))
		return copy_hugetlb_page_range(dst_mm, src_mm, vma);
	/* The child's raw-frame area needs its own memory-type reservation. */
	if (unlikely(vma->vm_flags & VM_PFNMAP)) {
		int err = track_pfn_copy(vma);
		if (err)
			return err;
	}

	long rss[NR_MM_COUNTERS] = {};
	int ret = 0;
	for (unsigned long next; addr != end; addr = next) {
		next = level_end(addr, end, PMD_SIZE);
		pmd_t *src_pmd = walk_pmd(src_mm, addr);
		if (src_pmd && pmd_trans_huge(*src_pmd) && next - addr == HPAGE_PMD_SIZE) {
			/* The child shares the huge entry, copied on write. */
			pmd_t *dst_pmd = walk_alloc_pmd(dst_mm, addr);
			int r = dst_pmd ? copy_huge_pmd(dst_mm, src_mm, dst_pmd, src_pmd, addr, vma) : -ENOMEM;
			if (r == -ENOMEM) {
				ret = r;
				break;
			}
			if (r == 0)
				continue;
		}
		if (src_pmd && pmd_trans_huge(*src_pmd))
			split_huge_pmd(vma, src_pmd, addr);
		if (!src_pmd || pmd_none(*src_pmd) || pmd_bad(*src_pmd))
			continue;
		pmd_t *dst_pmd = walk_alloc_pmd(dst_mm, addr);
		if (!dst_pmd || pte_alloc(dst_mm, dst_pmd)) {
			ret = -ENOMEM;
			break;
		}
		pte_t *dst_pte = pte_offset_map(dst_pmd, addr);
		spin_lock(&src_mm->page_table_lock);
		pte_t *src_pte = pte_offset_map(src_pmd, addr);
		copy_pte_range_locked(dst_mm, src_mm, dst_pte, src_pte, vma, addr, next, rss);
		spin_unlock(&src_mm->page_table_lock);
		cond_resched();
	}
	for (int i = 0; i < NR_MM_COUNTERS; i++)
		if (rss[i])
			add_mm_counter(dst_mm, i, rss[i]);
	return ret;
}

/* --- unmapping --------------------------------------------------------------------------- */

/*
 * Clears the entries of [addr, end) of one PTE table into the gather. Returns where it
 * stopped: before end when the gather is full and must be flushed first.
 */
static unsigned long zap_pte_range(struct mmu_gather *tlb, struct vm_area_struct *vma, pmd_t *pmd,
				   unsigned long addr, unsigned long end, struct zap_details *details)
{
	struct mm_struct *mm = tlb->mm;
	long rss[NR_MM_COUNTERS] = {};
	spinlock_t *ptl;
	pte_t *start_pte = pte_offset_map_lock(mm, pmd, addr, &ptl);
	pte_t *pte = start_pte;
	bool full = false;
	for (; addr != end; pte++, addr += PAGE_SIZE) {
		pte_t ptent = *pte;
		if (pte_none(ptent))
			continue;
		if (details && details->check_mapping) {
			/* Only the file's own pages go: private copies and swap entries stay. */
			if (!pte_present(ptent))
				continue;
			struct page *p = vm_normal_page(vma, addr, ptent);
			if (p && compound_head(p)->mapping != details->check_mapping)
				continue;
		}
		ptent = ptep_get_and_clear(pte);
		tlb_remove_tlb_entry(tlb, addr);
		if (!pte_present(ptent)) {
			/* The page under migration was counted when it was mapped. */
			if (is_migration_pte(ptent))
				rss[migration_pte_counter(ptent)]--;
			else if (is_device_private_pte(ptent))
				zap_device_private_pte(ptent, rss);
			continue;
		}
		struct page *page = vm_normal_page(vma, addr, ptent);
		if (!page)
			continue;
		if (!PageAnon(page)) {
			if (pte_dirty(ptent))
				SetPageDirty(page);
			if (pte_young(ptent))
				SetPageReferenced(page);
		}
		rss[mm_counter(page)]--;
		page_remove_rmap(page, false);
		if (__tlb_remove_page(tlb, page)) {
			addr += PAGE_SIZE;
			full = true;
			break;
		}
	}
	for (int i = 0; i < NR_MM_COUNTERS; i++)
		if (rss[i])
			add_mm_counter(mm, i, rss[i]);
	pte_unmap_unlock(start_pte, ptl);
	/* The entries are gone from the table; the pages go only after the TLB flush. */
	if (full)
		tlb_flush_mmu(tlb);
	return addr;
}

static void unmap_page_range(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long addr,
			     unsigned long end, struct zap_details *details)
{
	tlb_start_vma(tlb, vma);
	for (unsigned long next; addr != end; addr = next) {
		next = level_end(addr, end, PMD_SIZE);
		pmd_t *pmd = walk_pmd(vma->vm_mm, addr);
		if (!pmd || pmd_none(*pmd))
			continue;
		if (pmd_trans_huge(*pmd)) {
			/* A whole huge entry goes at once; part of one is split first. */
			if (next - addr == HPAGE_PMD_SIZE && zap_huge_pmd(tlb, vma, pmd, addr))
				continue;
			split_huge_pmd(vma, pmd, addr);
		}
		if (pmd_bad(*pmd))
			continue;
		while (addr != next)
			addr = zap_pte_range(tlb, vma, pmd, addr, next, details);
		cond_resched();
	}
	tlb_end_vma(tlb, vma);
}

static void unmap_single_vma(struct mmu_gather *tlb, struct vm_area_struct *vma,
			     unsigned long start_addr, unsigned long end_addr,
			     struct zap_details *details)
{
	unsigned long start = max(vma->vm_start, start_addr);
	if (start >= vma->vm_end)
		return;
	unsigned long end = min(vma->vm_end, end_addr);
	if (end <= vma->vm_start)
		return;
	if (start == end)
		return;
	if (unlikely(vma->vm_flags & VM_PFNMAP))
		untrack_pfn(vma, 0, 0);
	if (unlikely(is_vm_hugetlb_page(vma))) {
		/* A file being set up has no tables yet. */
		if (vma->vm_file)
			__unmap_hugepage_range(vma, start, end, details ? details->single_page : nullptr);
		return;
	}
	unmap_page_range(tlb, vma, start, end, details);
}

void unmap_vmas(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long start_addr,
		unsigned long end_addr)
{
	struct mmu_notifier_range range;
	mmu_notifier_range_init(&range, MMU_NOTIFY_UNMAP, 0, vma, vma->vm_mm, start_addr, end_addr);
	mmu_notifier_invalidate_range_start(&range);
	for (; vma && vma->vm_start < end_addr; vma = vma->vm_next)
		unmap_single_vma(tlb, vma, start_addr, end_addr, nullptr);
	mmu_notifier_invalidate_range_end(&range);
}

void zap_page_range(struct vm_area_struct *vma, unsigned long start, unsigned long size)
{
	struct mmu_gather tlb;
	unsigned long end = start + size;
	/* Mirrors of the address space (devices, HMM) drop their copies of the range too. */
	struct mmu_notifier_range range;
	mmu_notifier_range_init(&range, MMU_NOTIFY_CLEAR, 0, vma, vma->vm_mm, start, end);
	tlb_gather_mmu(&tlb, vma->vm_mm, start, end);
	mmu_notifier_invalidate_range_start(&range);
	for (; vma && vma->vm_start < end; vma = vma->vm_next)
		unmap_single_vma(&tlb, vma, start, end, nullptr);
	mmu_notifier_invalidate_range_end(&range);
	tlb_finish_mmu(&tlb, start, end);
}

void zap_page_range_single(struct vm_area_struct *vma, unsigned long address, unsigned long size,
			   struct zap_details *details)
{
	struct mmu_gather tlb;
	unsigned long end = address + size;
	struct mmu_notifier_range range;
	mmu_notifier_range_init(&range, MMU_NOTIFY_CLEAR, 0, vma, vma->vm_mm, address, end);
	tlb_gather_mmu(&tlb, vma->vm_mm, address, end);
	mmu_notifier_invalidate_range_start(&range);
	unmap_single_vma(&tlb, vma, address, end, details);
	mmu_notifier_invalidate_range_end(&range);
	tlb_finish_mmu(&tlb, address, end);
}

/* Zaps the file pages [first_index, last_index] from every area of the tree that maps them. */
static void unmap_mapping_range_tree(struct rb_root_cached *root, pgoff_t first_index,
				     pgoff_t last_index, struct zap_details *details)
{
	struct vm_area_struct *vma;
	vma_interval_tree_foreach(vma, root, first_index, last_index) {
		pgoff_t vba = vma->vm_pgoff;
		pgoff_t vea = vba + vma_pages(vma) - 1;
		pgoff_t zba = max(first_index, vba);
		pgoff_t zea = min(last_index, vea);
		zap_page_range_single(vma, ((zba - vba) << PAGE_SHIFT) + vma->vm_start,
				      (zea - zba + 1) << PAGE_SHIFT, details);
	}
}

void unmap_mapping_pages(struct address_space *mapping, pgoff_t start, pgoff_t nr, bool even_cows)
{
	struct zap_details details = {};
	details.check_mapping = even_cows ? nullptr : mapping;
	pgoff_t first_index = start;
	pgoff_t last_index = start + nr - 1;
	if (last_index < first_index || nr == 0)
		last_index = ULONG_MAX;
	i_mmap_lock_write(mapping);
	if (unlikely(!RB_EMPTY_ROOT(&mapping->i_mmap.rb_root)))
		unmap_mapping_range_tree(&mapping->i_mmap, first_index, last_index, &details);
	i_mmap_unlock_write(mapping);
}

void unmap_mapping_range(struct address_space *mapping, loff_t const holebegin, loff_t const holelen,
			 int even_cows)
{
	pgoff_t hba = (pgoff_t)holebegin >> PAGE_SHIFT;
	/* Unsigned: a length near the top of loff_t cannot wrap while rounding up. */
	pgoff_t hlen = ((pgoff_t)holelen + PAGE_SIZE - 1) >> PAGE_SHIFT;
	unmap_mapping_pages(mapping, hba, hlen, even_cows);
}

void unmap_mapping_page(struct page *page)
{
	struct address_space *mapping = page->mapping;
	struct zap_details details = {};
	details.check_mapping = mapping;
	details.single_page = page;
	pgoff_t first_index = page->index;
	pgoff_t last_index = page->index + (PageHead(page) ? HPAGE_PMD_NR : 1) - 1;
	i_mmap_lock_write(mapping);
	if (unlikely(!RB_EMPTY_ROOT(&mapping->i_mmap.rb_root)))
		unmap_mapping_range_tree(&mapping->i_mmap, first_index, last_index, &details);
	i_mmap_unlock_write(mapping);
}

/* --- freeing page tables ------------------------------------------------------------------- */

static void free_pte_range(struct mmu_gather *tlb, pmd_t *pmd)
{
	struct page *table = pfn_to_page(pmd_pfn(*pmd));
	pmd_clear(pmd);
	mm_dec_nr_ptes(tlb->mm);
	tlb_remove_table_page(tlb, table);
}

static void free_pmd_range(struct mmu_gather *tlb, pud_t *pud, unsigned long addr, unsigned long end,
			   unsigned long floor, unsigned long ceiling)
{
	unsigned long start = addr;
	pmd_t *pmd = pmd_offset(pud, addr);
	for (unsigned long next; addr != end; pmd++, addr = next) {
		next = level_end(addr, end, PMD_SIZE);
		if (pmd_none(*pmd))
			continue;
		if (pmd_bad(*pmd)) {
			pmd_clear(pmd);
			continue;
		}
		free_pte_range(tlb, pmd);
	}
	start &= PUD_MASK;
	if (start < floor)
		return;
	if (ceiling) {
		ceiling &= PUD_MASK;
		if (!ceiling)
			return;
	}
	if (end - 1 > ceiling - 1)
		return;
	struct page *table = virt_to_page(pmd_offset(pud, start));
	pud_clear(pud);
	mm_dec_nr_ptes(tlb->mm);
	tlb_remove_table_page(tlb, table);
}

static void free_pud_range(struct mmu_gather *tlb, pgd_t *pgd, unsigned long addr, unsigned long end,
			   unsigned long floor, unsigned long ceiling)
{
	unsigned long start = addr;
	pud_t *pud = pud_offset(p4d_offset(pgd, addr), addr);
	for (unsigned long next; addr != end; pud++, addr = next) {
		next = level_end(addr, end, PUD_SIZE);
		if (pud_none(*pud))
			continue;
		if (pud_bad(*pud)) {
			pud_clear(pud);
			continue;
		}
		free_pmd_range(tlb, pud, addr, next, floor, ceiling);
	}
	start &= PGDIR_MASK;
	if (start < floor)
		return;
	if (ceiling) {
		ceiling &= PGDIR_MASK;
		if (!ceiling)
			return;
	}
	if (end - 1 > ceiling - 1)
		return;
	struct page *table = virt_to_page(pud_offset(p4d_offset(pgd, start), start));
	pgd_clear(pgd);
	mm_dec_nr_ptes(tlb->mm);
	tlb_remove_table_page(tlb, table);
}

/*
 * Frees the tables that map only [addr, end); floor and ceiling bound what neighbouring areas
 * may still use (0 ceiling: the top of the address space).
 */
void free_pgd_range(struct mmu_gather *tlb, unsigned long addr, unsigned long end,
		    unsigned long floor, unsigned long ceiling)
{
	addr &= PMD_MASK;
	if (addr < floor) {
		addr += PMD_SIZE;
		if (!addr)
			return;
	}
	if (ceiling) {
		ceiling &= PMD_MASK;
		if (!ceiling)
			return;
	}
	if (end - 1 > ceiling - 1)
		end -= PMD_SIZE;
	if (addr > end - 1)
		return;
	/* Only the user half: the kernel half is shared by every space. */
	if (end > TASK_SIZE_MAX + PAGE_SIZE)
		end = TASK_SIZE_MAX + PAGE_SIZE;
	tlb->freed_tables = true;
	tlb_adjust_range(tlb, addr, end - addr);
	pgd_t *pgd = pgd_offset(tlb->mm, addr);
	for (unsigned long next; addr < end; pgd++, addr = next) {
		next = level_end(addr, end, PGDIR_SIZE);
		if (pgd_none(*pgd))
			continue;
		if (pgd_bad(*pgd)) {
			pgd_clear(pgd);
			continue;
		}
		free_pud_range(tlb, pgd, addr, next, floor, ceiling);
	}
}

void free_pgtables(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long floor,
		   unsigned long ceiling)
{
	while (vma) {
		struct vm_area_struct *next = vma->vm_next;
		unsigned long addr = vma->vm_start;
		unlink_anon_vmas(vma);
		/* Neighbouring areas being freed too share their tables' release. */
		while (next && next->vm_start <= vma->vm_end + PMD_SIZE) {
			vma = next;
			next = vma->vm_next;
			unlink_anon_vmas(vma);
		}
		free_pgd_range(tlb, addr, vma->vm_end, floor, next ? next->vm_start : ceiling);
		vma = next;
	}
}

/* --- faults ---------------------------------------------------------------------------------- */

/*
 * Write access for an entry of vma: only when the area allows writing. A forced write (ptrace,
 * exec's FOLL_FORCE) into a read-only private area gets a dirty private copy that stays
 * read-only, so the process itself still cannot write there.
 */
static pte_t maybe_mkwrite(pte_t pte, struct vm_area_struct *vma)
{
	if (likely(vma->vm_flags & VM_WRITE))
		pte = pte_mkwrite(pte);
	return pte;
}

static void copy_user_highpage(struct page *to, struct page *from)
{
	copy_page(page_address(to), page_address(from));
}

static struct page *alloc_zeroed_user_page(struct vm_area_struct *vma, unsigned long addr)
{
	return alloc_page_vma(GFP_HIGHUSER_MOVABLE | __GFP_ZERO, vma, addr);
}

static vm_fault_t do_anonymous_page(struct vm_fault *vmf)
{
	struct vm_area_struct *vma = vmf->vma;
	struct mm_struct *mm = vma->vm_mm;

	if (vma->vm_flags & VM_SHARED)
		return VM_FAULT_SIGBUS;
	if (pte_alloc(mm, vmf->pmd))
		return VM_FAULT_OOM;
	if (pmd_bad(*vmf->pmd))
		return 0;
	if (unlikely(userfaultfd_missing(vma))) {
		vmf->pte = pte_offset_map_lock(mm, vmf->pmd, vmf->address, &vmf->ptl);
		bool none = pte_none(*vmf->pte);
		pte_unmap_unlock(vmf->pte, vmf->ptl);
		return none ? handle_userfault(vmf, VM_UFFD_MISSING) : 0;
	}

	if (!(vmf->flags & FAULT_FL_WRITE)) {
		pte_t entry = pte_mkspecial(pfn_pte(my_zero_pfn(vmf->address), vma->vm_page_prot));
		vmf->pte = pte_offset_map_lock(mm, vmf->pmd, vmf->address, &vmf->ptl);
		vm_fault_t ret = 0;
		if (!pte_none(*vmf->pte))
			goto unlock;
		if (test_bit(MMF_UNSTABLE, &mm->flags)) {
			ret = VM_FAULT_SIGBUS;
			goto unlock;
		}
		set_pte_at(mm, vmf->address, vmf->pte, entry);
	unlock:
		pte_unmap_unlock(vmf->pte, vmf->ptl);
		return ret;
	}

	if (anon_vma_prepare(vma))
		return VM_FAULT_OOM;
	struct page *page = alloc_zeroed_user_page(vma, vmf->address);
	if (!page)
		return VM_FAULT_OOM;
	/* The zeroing is ordered before the entry store by the lock release below. */
	SetPageUptodate(page);
	pte_t entry = mk_pte(page, vma->vm_page_prot);
	if (vma->vm_flags & VM_WRITE)
		entry = pte_mkwrite(pte_mkdirty(entry));

	vmf->pte = pte_offset_map_lock(mm, vmf->pmd, vmf->address, &vmf->ptl);
	vm_fault_t ret = 0;
	if (!pte_none(*vmf->pte)) {
		pte_unmap_unlock(vmf->pte, vmf->ptl);
		put_page(page);
		return 0;
	}
	if (test_bit(MMF_UNSTABLE, &mm->flags)) {
		pte_unmap_unlock(vmf->pte, vmf->ptl);
		put_page(page);
		return VM_FAULT_SIGBUS;
	}
	add_mm_counter(mm, MM_ANONPAGES, 1);
	page_add_new_anon_rmap(page, vma, vmf->address, false);
	lru_cache_add_active_or_unevictable(page, vma);
	set_pte_at(mm, vmf->address, vmf->pte, entry);
	pte_unmap_unlock(vmf->pte, vmf->ptl);
	return ret;
}

/* Calls the file's fault operation; the page comes back locked and referenced. */
static vm_fault_t __do_fault(struct vm_fault *vmf)
{
	struct vm_area_struct *vma = vmf->vma;
	if (pmd_none(*vmf->pmd) && !vmf->prealloc_pte) {
		vmf->prealloc_pte = pte_alloc_one(vma->vm_mm);
		if (!vmf->prealloc_pte)
			return VM_FAULT_OOM;
	}
	vm_fault_t ret = vma->vm_ops->fault(vmf);
	if (unlikely(ret & (VM_FAULT_ERROR | VM_FAULT_NOPAGE | VM_FAULT_RETRY | VM_FAULT_DONE_COW)))
		return ret;
	if (!(ret & VM_FAULT_LOCKED))
		lock_page(vmf->page);
	return ret;
}

/* Links the preallocated PTE table (or a new one) under vmf->pmd when it is still empty. */
static vm_fault_t pte_alloc_for_fault(struct vm_fault *vmf)
{
	struct mm_struct *mm = vmf->vma->vm_mm;
	if (!pmd_none(*vmf->pmd))
		return 0;
	if (vmf->prealloc_pte) {
		spin_lock(&mm->page_table_lock);
		if (pmd_none(*vmf->pmd)) {
			mm_inc_nr_ptes(mm);
			pmd_populate_pfn(vmf->pmd, page_to_pfn(vmf->prealloc_pte));
			vmf->prealloc_pte = nullptr;
		}
		spin_unlock(&mm->page_table_lock);
		return 0;
	}
	return pte_alloc(mm, vmf->pmd) ? VM_FAULT_OOM : 0;
}

vm_fault_t alloc_set_pte(struct vm_fault *vmf, struct mem_cgroup *memcg, struct page *page)
{
	(void)memcg;
	struct vm_area_struct *vma = vmf->vma;
	bool write = vmf->flags & FAULT_FL_WRITE;
	if (!vmf->pte && pmd_none(*vmf->pmd) && PageTransCompound(page)) {
		vm_fault_t ret = do_set_pmd(vmf, page);
		if (ret != VM_FAULT_FALLBACK)
			return ret;
	}
	if (!vmf->pte) {
		vm_fault_t ret = pte_alloc_for_fault(vmf);
		if (ret)
			return ret;
		vmf->pte = pte_offset_map_lock(vma->vm_mm, vmf->pmd, vmf->address, &vmf->ptl);
	}
	/* Another fault got here first. */
	if (unlikely(!pte_none(*vmf->pte)))
		return VM_FAULT_NOPAGE;

	pte_t entry = mk_pte(page, vma->vm_page_prot);
	if (write)
		entry = maybe_mkwrite(pte_mkdirty(entry), vma);
	if (write && !(vma->vm_flags & VM_SHARED)) {
		add_mm_counter(vma->vm_mm, MM_ANONPAGES, 1);
		page_add_new_anon_rmap(page, vma, vmf->address, false);
		lru_cache_add_active_or_unevictable(page, vma);
	} else {
		add_mm_counter(vma->vm_mm, mm_counter_file(page), 1);
		page_add_file_rmap(page, false);
	}
	set_pte_at(vma->vm_mm, vmf->address, vmf->pte, entry);
	return 0;
}

vm_fault_t finish_fault(struct vm_fault *vmf)
{
	struct page *page;
	if ((vmf->flags & FAULT_FL_WRITE) && !(vmf->vma->vm_flags & VM_SHARED))
		page = vmf->cow_page;
	else
		page = vmf->page;
	vm_fault_t ret = alloc_set_pte(vmf, vmf->memcg, page);
	if (vmf->pte)
		pte_unmap_unlock(vmf->pte, vmf->ptl);
	vmf->pte = nullptr;
	return ret;
}

/* Bytes mapped around a read fault of a file page; 64 KiB. */
unsigned long fault_around_bytes = 65536;

/*
 * Maps the pages already cached around the faulting one, within the area, the PTE table and
 * the fault-around window, through the file's map_pages.
 */
static vm_fault_t do_fault_around(struct vm_fault *vmf)
{
	unsigned long address = vmf->address, nr_pages, mask;
	pgoff_t start_pgoff = vmf->pgoff, end_pgoff;
	nr_pages = READ_ONCE(fault_around_bytes) >> PAGE_SHIFT;
	mask = ~(nr_pages * PAGE_SIZE - 1) & PAGE_MASK;
	vmf->address = max(address & mask, vmf->vma->vm_start);
	long off = (long)((address - vmf->address) >> PAGE_SHIFT);
	start_pgoff -= (unsigned long)off;
	end_pgoff = start_pgoff - ((vmf->address >> PAGE_SHIFT) & (PTRS_PER_PTE - 1)) + PTRS_PER_PTE - 1;
	end_pgoff = min(min(end_pgoff, vma_pages(vmf->vma) + vmf->vma->vm_pgoff - 1),
			start_pgoff + nr_pages - 1);

	vm_fault_t ret = pte_alloc_for_fault(vmf);
	if (ret)
		return ret;
	vmf->vma->vm_ops->map_pages(vmf, start_pgoff, end_pgoff);

	/* Did the faulting address itself get mapped? */
	if (vmf->pte) {
		vmf->pte -= (vmf->address >> PAGE_SHIFT) - (address >> PAGE_SHIFT);
		if (!pte_none(*vmf->pte))
			ret = VM_FAULT_NOPAGE;
		pte_unmap_unlock(vmf->pte, vmf->ptl);
	}
	vmf->address = address;
	vmf->pte = nullptr;
	return ret;
}

static vm_fault_t do_read_fault(struct vm_fault *vmf)
{
	struct vm_area_struct *vma = vmf->vma;
	if (vma->vm_ops->map_pages && fault_around_bytes >> PAGE_SHIFT > 1 && !file_fault_wants_pmd(vmf)) {
		vm_fault_t ret = do_fault_around(vmf);
		if (ret)
			return ret;
	}
	vm_fault_t ret = __do_fault(vmf);
	if (unlikely(ret & (VM_FAULT_ERROR | VM_FAULT_NOPAGE | VM_FAULT_RETRY)))
		return ret;
	ret |= finish_fault(vmf);
	unlock_page(vmf->page);
	if (unlikely(ret & (VM_FAULT_ERROR | VM_FAULT_NOPAGE | VM_FAULT_RETRY)))
		put_page(vmf->page);
	return ret;
}

static vm_fault_t do_cow_fault(struct vm_fault *vmf)
{
	struct vm_area_struct *vma = vmf->vma;
	if (anon_vma_prepare(vma))
		return VM_FAULT_OOM;
	vmf->cow_page = alloc_page_vma(GFP_HIGHUSER_MOVABLE, vma, vmf->address);
	if (!vmf->cow_page)
		return VM_FAULT_OOM;
	vm_fault_t ret = __do_fault(vmf);
	if (unlikely(ret & (VM_FAULT_ERROR | VM_FAULT_NOPAGE | VM_FAULT_RETRY)))
		goto uncharge_out;
	if (ret & VM_FAULT_DONE_COW)
		return ret;
	copy_user_highpage(vmf->cow_page, vmf->page);
	SetPageUptodate(vmf->cow_page);
	ret |= finish_fault(vmf);
	unlock_page(vmf->page);
	put_page(vmf->page);
	if (unlikely(ret & (VM_FAULT_ERROR | VM_FAULT_NOPAGE | VM_FAULT_RETRY)))
		goto uncharge_out;
	return ret;
uncharge_out:
	put_page(vmf->cow_page);
	return ret;
}

/* Asks the file whether its page may become writable; the page comes back locked. */
static vm_fault_t do_page_mkwrite(struct vm_fault *vmf)
{
	struct page *page = vmf->page;
	unsigned int old_flags = vmf->flags;
	vmf->flags = FAULT_FL_WRITE | FAULT_FL_MKWRITE;
	vm_fault_t ret = vmf->vma->vm_ops->page_mkwrite(vmf);
	vmf->flags = old_flags;
	if (unlikely(ret & (VM_FAULT_ERROR | VM_FAULT_NOPAGE)))
		return ret;
	if (unlikely(!(ret & VM_FAULT_LOCKED))) {
		lock_page(page);
		if (!page->mapping) {
			unlock_page(page);
			return 0; /* truncated meanwhile: retry the fault */
		}
		ret |= VM_FAULT_LOCKED;
	}
	return ret;
}

static vm_fault_t do_shared_fault(struct vm_fault *vmf)
{
	struct vm_area_struct *vma = vmf->vma;
	vm_fault_t ret = __do_fault(vmf);
	if (unlikely(ret & (VM_FAULT_ERROR | VM_FAULT_NOPAGE | VM_FAULT_RETRY)))
		return ret;
	if (vma->vm_ops->page_mkwrite) {
		unlock_page(vmf->page);
		vm_fault_t tmp = do_page_mkwrite(vmf);
		if (unlikely(!tmp || (tmp & (VM_FAULT_ERROR | VM_FAULT_NOPAGE)))) {
			put_page(vmf->page);
			return tmp;
		}
	}
	ret |= finish_fault(vmf);
	if (unlikely(ret & (VM_FAULT_ERROR | VM_FAULT_NOPAGE | VM_FAULT_RETRY))) {
		unlock_page(vmf->page);
		put_page(vmf->page);
		return ret;
	}
	set_page_dirty(vmf->page);
	unlock_page(vmf->page);
	return ret;
}

static vm_fault_t do_fault(struct vm_fault *vmf)
{
	struct vm_area_struct *vma = vmf->vma;
	vm_fault_t ret;
	if (!vma->vm_ops->fault)
		ret = VM_FAULT_SIGBUS;
	else if (!(vmf->flags & FAULT_FL_WRITE))
		ret = do_read_fault(vmf);
	else if (!(vma->vm_flags & VM_SHARED))
		ret = do_cow_fault(vmf);
	else
		ret = do_shared_fault(vmf);
	if (vmf->prealloc_pte) {
		pte_free(vma->vm_mm, vmf->prealloc_pte);
		vmf->prealloc_pte = nullptr;
	}
	return ret;
}

/*
 * A private copy of the page behind a write-protected entry (or of the zero page). Called
 * with the PTE lock held; releases it. vmf->page holds a reference or is null.
 */
static vm_fault_t wp_page_copy(struct vm_fault *vmf)
{
	struct vm_area_struct *vma = vmf->vma;
	struct mm_struct *mm = vma->vm_mm;
	struct page *old_page = vmf->page;
	pte_unmap_unlock(vmf->pte, vmf->ptl);

	struct page *new_page = nullptr;
	if (anon_vma_prepare(vma))
		goto oom;
	if (is_zero_pfn(pte_pfn(vmf->orig_pte))) {
		new_page = alloc_zeroed_user_page(vma, vmf->address);
	} else {
		new_page = alloc_page_vma(GFP_HIGHUSER_MOVABLE, vma, vmf->address);
		if (new_page) {
			if (old_page)
				copy_user_highpage(new_page, old_page);
			else
				copy_raw_frame(page_address(new_page), vmf->orig_pte);
		}
	}
	if (!new_page)
		goto oom;
	SetPageUptodate(new_page);

	{
		struct mmu_notifier_range range;
		mmu_notifier_range_init(&range, MMU_NOTIFY_CLEAR, 0, vma, mm, vmf->address,
					vmf->address + PAGE_SIZE);
		mmu_notifier_invalidate_range_start(&range);
		vmf->pte = pte_offset_map_lock(mm, vmf->pmd, vmf->address, &vmf->ptl);
		vm_fault_t ret = 0;
		if (likely(pte_same(*vmf->pte, vmf->orig_pte))) {
			if (old_page) {
				if (!PageAnon(old_page)) {
					add_mm_counter(mm, mm_counter_file(old_page), -1);
					add_mm_counter(mm, MM_ANONPAGES, 1);
				}
			} else {
				add_mm_counter(mm, MM_ANONPAGES, 1);
			}
			pte_t entry = mk_pte(new_page, vma->vm_page_prot);
			entry = maybe_mkwrite(pte_mkdirty(entry), vma);
			/* The old entry must be gone from every TLB before the new one is seen. */
			ptep_clear_flush(vma, vmf->address, vmf->pte);
			page_add_new_anon_rmap(new_page, vma, vmf->address, false);
			lru_cache_add_active_or_unevictable(new_page, vma);
			set_pte_at(mm, vmf->address, vmf->pte, entry);
			if (old_page)
				page_remove_rmap(old_page, false);
			new_page = old_page; /* drop the old page's mapping reference below */
			ret = VM_FAULT_WRITE;
		}
		if (new_page)
			put_page(new_page);
		pte_unmap_unlock(vmf->pte, vmf->ptl);
		mmu_notifier_invalidate_range_end(&range);
		if (old_page)
			put_page(old_page);
		return ret;
	}
oom:
	if (old_page)
		put_page(old_page);
	return VM_FAULT_OOM;
}

/* Makes the present entry writable in place; PTE lock held, released here. */
static vm_fault_t wp_page_reuse(struct vm_fault *vmf)
{
	pte_t entry = pte_mkyoung(vmf->orig_pte);
	entry = maybe_mkwrite(pte_mkdirty(entry), vmf->vma);
	ptep_set_access_flags(vmf->vma, vmf->address, vmf->pte, entry, 1);
	pte_unmap_unlock(vmf->pte, vmf->ptl);
	return VM_FAULT_WRITE;
}

/* A shared writable file page: let the file know, then make it writable. */
static vm_fault_t wp_page_shared(struct vm_fault *vmf)
{
	struct vm_area_struct *vma = vmf->vma;
	get_page(vmf->page);
	if (vma->vm_ops && vma->vm_ops->page_mkwrite) {
		pte_unmap_unlock(vmf->pte, vmf->ptl);
		vm_fault_t tmp = do_page_mkwrite(vmf);
		if (unlikely(!tmp || (tmp & (VM_FAULT_ERROR | VM_FAULT_NOPAGE)))) {
			put_page(vmf->page);
			return tmp;
		}
		vmf->pte = pte_offset_map_lock(vma->vm_mm, vmf->pmd, vmf->address, &vmf->ptl);
		if (!pte_same(*vmf->pte, vmf->orig_pte)) {
			pte_unmap_unlock(vmf->pte, vmf->ptl);
			unlock_page(vmf->page);
			put_page(vmf->page);
			return 0;
		}
		vm_fault_t ret = wp_page_reuse(vmf);
		set_page_dirty(vmf->page);
		unlock_page(vmf->page);
		put_page(vmf->page);
		return ret;
	}
	vm_fault_t ret = wp_page_reuse(vmf);
	set_page_dirty(vmf->page);
	put_page(vmf->page);
	return ret;
}

/* A write to a present, write-protected entry. Called with the PTE lock held. */
static vm_fault_t do_wp_page(struct vm_fault *vmf)
{
	struct vm_area_struct *vma = vmf->vma;
	vmf->page = vm_normal_page(vma, vmf->address, vmf->orig_pte);
	if (!vmf->page) {
		/* Raw frames of a shared writable area are reused; everything else is copied. */
		if ((vma->vm_flags & (VM_WRITE | VM_SHARED)) == (VM_WRITE | VM_SHARED))
			return wp_page_reuse(vmf);
		return wp_page_copy(vmf);
	}
	if (PageAnon(vmf->page)) {
		/*
		 * The only mapping and the only reference (no pin, no other process after fork):
		 * the page is ours to write. Anything else is copied.
		 */
		struct page *page = vmf->page;
		if (trylock_page(page)) {
			/* A reference held by this CPU's LRU vector is no user: drain it first. */
			if (page_count(page) > 1 && !PageLRU(page))
				lru_add_drain();
			bool reuse = page_mapcount(page) == 1 && page_count(page) == 1;
			unlock_page(page);
			if (reuse)
				return wp_page_reuse(vmf);
		}
	} else if ((vma->vm_flags & (VM_WRITE | VM_SHARED)) == (VM_WRITE | VM_SHARED)) {
		return wp_page_shared(vmf);
	}
	get_page(vmf->page);
	return wp_page_copy(vmf);
}

static vm_fault_t handle_pte_fault(struct vm_fault *vmf)
{
	struct vm_area_struct *vma = vmf->vma;
	if (unlikely(pmd_none(*vmf->pmd))) {
		vmf->pte = nullptr;
	} else {
		if (pmd_bad(*vmf->pmd) || pmd_large(*vmf->pmd))
			return 0;
		vmf->pte = pte_offset_map(vmf->pmd, vmf->address);
		vmf->orig_pte = __pte(READ_ONCE(vmf->pte->pte));
		if (pte_none(vmf->orig_pte)) {
			pte_unmap(vmf->pte);
			vmf->pte = nullptr;
		}
	}

	if (!vmf->pte)
		return vma_is_anonymous(vma) ? do_anonymous_page(vmf) : do_fault(vmf);

	if (!pte_present(vmf->orig_pte)) {
		/* A page under migration: wait for it to be unlocked and fault again. */
		if (is_migration_pte(vmf->orig_pte)) {
			migration_entry_wait(vma->vm_mm, (unsigned long *)vmf->pte, vmf->address);
			pte_unmap(vmf->pte);
			return 0;
		}
		if (is_hwpoison_pte(vmf->orig_pte)) {
			pte_unmap(vmf->pte);
			return VM_FAULT_HWPOISON;
		}
		if (is_device_private_pte(vmf->orig_pte))
			return do_device_private_fault(vmf);
		/* No swap: any other non-present, non-empty entry cannot be resolved. */
		return VM_FAULT_SIGBUS;
	}

	if (pte_protnone(vmf->orig_pte) && vma_is_accessible(vma))
		return do_numa_page(vmf);

	vmf->ptl = pte_lockptr(vma->vm_mm, vmf->pmd);
	spin_lock(vmf->ptl);
	pte_t entry = vmf->orig_pte;
	if (unlikely(!pte_same(*vmf->pte, entry))) {
		pte_unmap_unlock(vmf->pte, vmf->ptl);
		return 0;
	}
	if (pte_protnone(entry)) {
		/* An inaccessible entry in an accessible area: restore the area's protection. */
		if (vma_is_accessible(vma))
			set_pte_at(vma->vm_mm, vmf->address, vmf->pte,
				   pte_modify(entry, vma->vm_page_prot));
		pte_unmap_unlock(vmf->pte, vmf->ptl);
		return vma_is_accessible(vma) ? 0 : VM_FAULT_SIGSEGV;
	}
	if (vmf->flags & FAULT_FL_WRITE) {
		if (!pte_write(entry))
			return do_wp_page(vmf);
		entry = pte_mkdirty(entry);
	}
	entry = pte_mkyoung(entry);
	ptep_set_access_flags(vma, vmf->address, vmf->pte, entry, vmf->flags & FAULT_FL_WRITE);
	pte_unmap_unlock(vmf->pte, vmf->ptl);
	return 0;
}

vm_fault_t __handle_mm_fault(struct vm_area_struct *vma, unsigned long address, unsigned int flags)
{
	struct vm_fault vmf = {};
	vmf.vma = vma;
	vmf.address = address & PAGE_MASK;
	vmf.flags = flags;
	vmf.pgoff = vma->vm_pgoff + ((address - vma->vm_start) >> PAGE_SHIFT);
	vmf.gfp_mask = (vma->vm_file && vma->vm_file->f_mapping)
			       ? (vma->vm_file->f_mapping->gfp_mask | __GFP_FS | __GFP_IO)
			       : GFP_KERNEL;
	struct mm_struct *mm = vma->vm_mm;
	pgd_t *pgd = pgd_offset(mm, address);
	p4d_t *p4d = p4d_offset(pgd, address);
	vmf.pud = pud_alloc(mm, p4d, address);
	if (!vmf.pud)
		return VM_FAULT_OOM;
	vmf.pmd = pmd_alloc(mm, vmf.pud, address);
	if (!vmf.pmd)
		return VM_FAULT_OOM;
	if (pmd_none(*vmf.pmd) && transparent_hugepage_enabled(vma)) {
		vm_fault_t ret = do_huge_pmd_anonymous_page(&vmf);
		if (!(ret & VM_FAULT_FALLBACK))
			return ret;
	} else {
		pmd_t orig_pmd = __pmd(READ_ONCE(vmf.pmd->pmd));
		if (pmd_trans_huge(orig_pmd)) {
			vm_fault_t ret = do_huge_pmd_fault(&vmf, orig_pmd);
			if (!(ret & VM_FAULT_FALLBACK))
				return ret;
		}
	}
	return handle_pte_fault(&vmf);
}

vm_fault_t handle_mm_fault(struct vm_area_struct *vma, unsigned long address, unsigned int flags)
{
	count_vm_event(PGFAULT);
	if (vma->vm_flags & VM_HUGETLB)
		return hugetlb_fault(vma->vm_mm, vma, address, flags);
	return __handle_mm_fault(vma, address, flags);
}

/* --- reports -------------------------------------------------------------------------------- */

/*
 * Names the mapping that holds ip for a fault report: the prefix, the mapped file's name and
 * "[start+size]"; nothing when the space's lock is not free right now.
 */
void print_vma_addr(const char *prefix, unsigned long ip)
{
	struct mm_struct *mm = current->mm;
	if (!mm || !down_read_trylock(&mm->mmap_sem))
		return;
	struct vm_area_struct *vma = find_vma(mm, ip);
	if (vma && vma->vm_start <= ip && vma->vm_file) {
		const struct dentry *d = vma->vm_file->f_path.dentry;
		const char *name = d ? (const char *)d->d_name.name : "?";
		printk("%s%s[%lx+%lx]", prefix, name, vma->vm_start, vma->vm_end - vma->vm_start);
	}
	up_read(&mm->mmap_sem);
}
