/*
 * The page-VMA walk: which entries of an area it returns for a page. Most cases build their
 * own page tables under a private address space (nothing but the walk reads them), so every
 * kind of entry can be placed exactly where the case needs it, up to the top of the address
 * space. The last cases run a real address space with a transparent huge page and check that
 * the referenced test sees accesses through the huge entry and through small entries in two
 * areas.
 */
#include <quarn/ktest.h>
#include <quarn/mm.h>
#include <quarn/mman.h>
#include <quarn/rmap.h>
#include <quarn/huge_mm.h>
#include <quarn/migrate.h>
#include <quarn/migrate_device.h>
#include <quarn/page_idle.h>
#include <quarn/slab.h>
#include <quarn/gfp.h>
#include <quarn/uaccess.h>
#include <asm/uaccess.h>
#include <asm/ptrace.h>
#include <asm/syscall_entries.h>
#include "test_mm.h"

/* --- private page tables ------------------------------------------------------------------- */

struct pvmw_fixture {
	struct mm_struct *mm;
	struct vm_area_struct *vma;
	unsigned long tables[16];
	int nr_tables;
};

static void *fx_table(struct pvmw_fixture *f)
{
	if (f->nr_tables == (int)ARRAY_SIZE(f->tables))
		return nullptr;
	unsigned long t = get_zeroed_page(GFP_KERNEL);
	if (t)
		f->tables[f->nr_tables++] = t;
	return (void *)t;
}

/* An empty space and one area [start, end) at page offset pgoff. */
static bool fx_init(struct pvmw_fixture *f, unsigned long start, unsigned long end, unsigned long pgoff)
{
	*f = {};
	f->mm = (struct mm_struct *)kzalloc(sizeof(*f->mm), GFP_KERNEL);
	f->vma = (struct vm_area_struct *)kzalloc(sizeof(*f->vma), GFP_KERNEL);
	if (!f->mm || !f->vma)
		return false;
	spin_lock_init(&f->mm->page_table_lock);
	f->mm->pgd = (pgd_t *)fx_table(f);
	f->vma->vm_mm = f->mm;
	f->vma->vm_start = start;
	f->vma->vm_end = end;
	f->vma->vm_pgoff = pgoff;
	f->vma->vm_flags = VM_READ | VM_WRITE;
	return f->mm->pgd != nullptr;
}

static void fx_destroy(struct pvmw_fixture *f)
{
	for (int i = 0; i < f->nr_tables; i++)
		free_page(f->tables[i]);
	kfree(f->vma);
	kfree(f->mm);
}

/* The second-level slot of addr, with the levels above made present. */
static pmd_t *fx_pmd(struct pvmw_fixture *f, unsigned long addr)
{
	pgd_t *pgd = pgd_offset(f->mm, addr);
	if (!pgd_present(*pgd)) {
		pud_t *t = (pud_t *)fx_table(f);
		if (!t)
			return nullptr;
		pgd_populate(pgd, t);
	}
	pud_t *pud = pud_offset(p4d_offset(pgd, addr), addr);
	if (!pud_present(*pud)) {
		pmd_t *t = (pmd_t *)fx_table(f);
		if (!t)
			return nullptr;
		pud_populate(pud, t);
	}
	return pmd_offset(pud, addr);
}

static pte_t *fx_pte(struct pvmw_fixture *f, unsigned long addr)
{
	pmd_t *pmd = fx_pmd(f, addr);
	if (!pmd)
		return nullptr;
	if (pmd_none(*pmd)) {
		void *t = fx_table(f);
		if (!t)
			return nullptr;
		pmd_populate_pfn(pmd, __pa(t) >> PAGE_SHIFT);
	}
	return pte_offset_kernel(pmd, addr);
}

static struct page *alloc_huge(void)
{
	return alloc_pages(GFP_KERNEL | __GFP_COMP, HPAGE_PMD_ORDER);
}

static pte_t present(struct page *page)
{
	return pfn_pte(page_to_pfn(page), PAGE_SHARED);
}

static void walk_init(struct page_vma_mapped_walk *pvmw, struct pvmw_fixture *f, struct page *page,
		      unsigned long address, unsigned int flags)
{
	*pvmw = {};
	pvmw->page = page;
	pvmw->vma = f->vma;
	pvmw->address = address;
	pvmw->flags = flags;
}

/* --- cases ----------------------------------------------------------------------------------- */

/*
 * A huge entry mapping the page is one match without a small entry, and the walk ends with
 * the next call; a huge entry of another page, or any huge entry in migration mode, is none.
 */
static void pvmw_huge_entry(struct ktest *t)
{
	static const unsigned long HADDR = 0x40000000UL;
	struct pvmw_fixture f;
	struct page *page = alloc_huge(), *other = alloc_huge();
	KASSERT_TRUE(t, page && other);
	KASSERT_TRUE(t, fx_init(&f, HADDR, HADDR + 2 * HPAGE_PMD_SIZE, 0));
	pmd_t *pmd = fx_pmd(&f, HADDR);
	KASSERT_TRUE(t, pmd);
	set_pmd(pmd, __pmd(pmd_val(pfn_pmd(page_to_pfn(page), PAGE_SHARED)) | _PAGE_PSE));
	set_pmd(pmd + 1, __pmd(pmd_val(pfn_pmd(page_to_pfn(other), PAGE_SHARED)) | _PAGE_PSE));

	struct page_vma_mapped_walk pvmw;
	walk_init(&pvmw, &f, page, HADDR, 0);
	KEXPECT_TRUE(t, page_vma_mapped_walk(&pvmw));
	KEXPECT_EQ(t, pvmw.pte, (pte_t *)nullptr);
	KEXPECT_EQ(t, pvmw.pmd, pmd);
	KEXPECT_EQ(t, pvmw.address, HADDR);
	KEXPECT_EQ(t, pvmw.ptl, &f.mm->page_table_lock);
	KEXPECT_TRUE(t, spin_is_locked(&f.mm->page_table_lock));
	KEXPECT_FALSE(t, page_vma_mapped_walk(&pvmw));
	KEXPECT_FALSE(t, spin_is_locked(&f.mm->page_table_lock));

	/* The page as if it were mapped in the second 2 MiB: that entry maps another page. */
	page->index = HPAGE_PMD_NR;
	walk_init(&pvmw, &f, page, HADDR + HPAGE_PMD_SIZE, 0);
	KEXPECT_FALSE(t, page_vma_mapped_walk(&pvmw));
	page->index = 0;
	walk_init(&pvmw, &f, page, HADDR, PVMW_MIGRATION);
	KEXPECT_FALSE(t, page_vma_mapped_walk(&pvmw));
	KEXPECT_FALSE(t, spin_is_locked(&f.mm->page_table_lock));

	fx_destroy(&f);
	__free_pages(page, HPAGE_PMD_ORDER);
	__free_pages(other, HPAGE_PMD_ORDER);
}

/*
 * A huge page mapped by small entries from the middle of a table, so that its range crosses
 * into the next table, and by an area that ends before the page does. Every sub-page mapped
 * inside the area is one match, in address order; sub-pages past the area's end, another
 * page's entry, an entry holding only the accessed and dirty bits, and a migration entry are
 * not. In migration mode only the migration entries naming a sub-page match.
 */
static void pvmw_small_entries_of_huge_page(struct ktest *t)
{
	/* 1 MiB into a 2 MiB block: sub-page 256 starts the next table. */
	static const unsigned long START = 0x40100000UL;
	static const unsigned long NR_IN_AREA = 384;
	struct pvmw_fixture f;
	struct page *page = alloc_huge(), *other = alloc_page(GFP_KERNEL);
	KASSERT_TRUE(t, page && other);
	KASSERT_TRUE(t, fx_init(&f, START, START + NR_IN_AREA * PAGE_SIZE, 0));
	page->index = 0;

	static const unsigned long mapped[] = { 0, 5, 255, 256, 300, 383, 400, 511 };
	for (unsigned long i : mapped) {
		pte_t *pte = fx_pte(&f, START + i * PAGE_SIZE);
		KASSERT_TRUE(t, pte);
		set_pte(pte, present(page + i));
	}
	struct {
		unsigned long index;
		pte_t entry;
	} others[] = {
		{ 7, present(other) },
		{ 9, __pte(_PAGE_ACCESSED | _PAGE_DIRTY) },
		{ 10, make_migration_pte(page + 10, true) },
		{ 11, make_migration_pte(other, false) },
		{ 20, make_device_private_pte(page + 20, false) },
		{ 257, make_migration_pte(page + 257, false) },
	};
	for (auto &o : others) {
		pte_t *pte = fx_pte(&f, START + o.index * PAGE_SIZE);
		KASSERT_TRUE(t, pte);
		set_pte(pte, o.entry);
	}

	static const struct {
		unsigned int flags;
		unsigned long expect[8];
		int nr;
	} walks[] = {
		/* The device-private entry counts as a mapping of device memory. */
		{ 0, { 0, 5, 20, 255, 256, 300, 383 }, 7 },
		{ PVMW_SYNC, { 0, 5, 20, 255, 256, 300, 383 }, 7 },
		{ PVMW_MIGRATION, { 10, 257 }, 2 },
		{ PVMW_MIGRATION | PVMW_SYNC, { 10, 257 }, 2 },
	};
	for (auto &w : walks) {
		struct page_vma_mapped_walk pvmw;
		walk_init(&pvmw, &f, page, START, w.flags);
		int n = 0;
		while (page_vma_mapped_walk(&pvmw)) {
			KEXPECT_TRUE(t, spin_is_locked(&f.mm->page_table_lock));
			KEXPECT_NE(t, pvmw.pte, (pte_t *)nullptr);
			if (n < w.nr) {
				KEXPECT_EQ(t, pvmw.address, START + w.expect[n] * PAGE_SIZE);
				KEXPECT_EQ(t, pvmw.pte, fx_pte(&f, pvmw.address));
			}
			n++;
		}
		KEXPECT_EQ(t, n, w.nr);
		KEXPECT_FALSE(t, spin_is_locked(&f.mm->page_table_lock));
	}

	/* Ended early after the first match: the lock goes with page_vma_mapped_walk_done. */
	struct page_vma_mapped_walk pvmw;
	walk_init(&pvmw, &f, page, START, 0);
	KEXPECT_TRUE(t, page_vma_mapped_walk(&pvmw));
	page_vma_mapped_walk_done(&pvmw);
	KEXPECT_FALSE(t, spin_is_locked(&f.mm->page_table_lock));

	fx_destroy(&f);
	__free_pages(page, HPAGE_PMD_ORDER);
	__free_page(other);
}

/*
 * A page that is not part of a huge page is looked for at the given address only: a KSM
 * page's index is no offset in the area, and the entry right after is not looked at.
 */
static void pvmw_single_page_one_address(struct ktest *t)
{
	static const unsigned long A = 0x50000000UL;
	struct pvmw_fixture f;
	struct page *page = alloc_page(GFP_KERNEL);
	KASSERT_TRUE(t, page);
	KASSERT_TRUE(t, fx_init(&f, A, A + 4 * PAGE_SIZE, 0));
	/* A KSM page without a stable node: both tag bits, an index that means nothing here. */
	page->mapping = (struct address_space *)PAGE_MAPPING_FLAGS;
	page->index = 12345;
	for (int i = 0; i < 2; i++) {
		pte_t *pte = fx_pte(&f, A + i * PAGE_SIZE);
		KASSERT_TRUE(t, pte);
		set_pte(pte, present(page));
	}
	for (int i = 0; i < 3; i++) {
		struct page_vma_mapped_walk pvmw;
		walk_init(&pvmw, &f, page, A + i * PAGE_SIZE, 0);
		bool found = page_vma_mapped_walk(&pvmw);
		KEXPECT_EQ(t, found, i < 2);
		if (found) {
			KEXPECT_EQ(t, pvmw.address, A + i * PAGE_SIZE);
			KEXPECT_FALSE(t, page_vma_mapped_walk(&pvmw));
		}
	}
	page->mapping = nullptr;
	page->index = 0;
	fx_destroy(&f);
	__free_page(page);
}

/*
 * Areas at the very top of the address space: stepping over an absent top-level entry, or
 * an empty second-level one, past the last address must end the walk, not wrap to 0 and
 * start over. A match in the last table still comes back.
 */
static void pvmw_top_of_address_space(struct ktest *t)
{
	static const unsigned long TOP_2M = 0xffffffffffe00000UL;
	static const unsigned long LAST = 0xfffffffffffff000UL; /* the highest area end */
	struct page *page = alloc_huge();
	KASSERT_TRUE(t, page);
	page->index = 0;

	/* Nothing at the top level: a single page 2 MiB below the top. */
	struct page *small = alloc_page(GFP_KERNEL);
	KASSERT_TRUE(t, small);
	struct pvmw_fixture f;
	KASSERT_TRUE(t, fx_init(&f, TOP_2M, LAST, 0));
	small->index = 0;
	struct page_vma_mapped_walk pvmw;
	walk_init(&pvmw, &f, small, TOP_2M, PVMW_SYNC);
	KEXPECT_FALSE(t, page_vma_mapped_walk(&pvmw));
	/* The same for the huge page, whose range is clipped to the area's end. */
	walk_init(&pvmw, &f, page, TOP_2M, PVMW_SYNC);
	KEXPECT_FALSE(t, page_vma_mapped_walk(&pvmw));
	KEXPECT_EQ(t, vma_address_end(page, f.vma), LAST);

	/* Upper levels present, the last second-level entry empty. */
	KASSERT_TRUE(t, fx_pmd(&f, TOP_2M));
	walk_init(&pvmw, &f, page, TOP_2M, 0);
	KEXPECT_FALSE(t, page_vma_mapped_walk(&pvmw));
	walk_init(&pvmw, &f, page, TOP_2M, PVMW_SYNC);
	KEXPECT_FALSE(t, page_vma_mapped_walk(&pvmw));

	/* A table there, with sub-page 510 mapped in the area's last page. */
	pte_t *pte = fx_pte(&f, TOP_2M + 510 * PAGE_SIZE);
	KASSERT_TRUE(t, pte);
	set_pte(pte, present(page + 510));
	walk_init(&pvmw, &f, page, TOP_2M, 0);
	KEXPECT_TRUE(t, page_vma_mapped_walk(&pvmw));
	KEXPECT_EQ(t, pvmw.address, TOP_2M + 510 * PAGE_SIZE);
	KEXPECT_FALSE(t, page_vma_mapped_walk(&pvmw));
	KEXPECT_FALSE(t, spin_is_locked(&f.mm->page_table_lock));

	fx_destroy(&f);
	__free_page(small);
	__free_pages(page, HPAGE_PMD_ORDER);
}

/* --- a real address space -------------------------------------------------------------------- */

static const unsigned long BASE = 0x40000000UL; /* 2 MiB aligned */

static long sys3(long (*fn)(const struct pt_regs *), unsigned long a, unsigned long b, unsigned long c)
{
	struct pt_regs regs = {};
	regs.di = a;
	regs.si = b;
	regs.dx = c;
	return fn(&regs);
}

static bool touch(unsigned long addr, bool write)
{
	u8 v = 0x5a;
	if (write)
		return copy_to_user(user_ptr<void>(addr), &v, 1) == 0;
	return copy_from_user(&v, user_ptr<const void>(addr), 1) == 0;
}

/* The second-level entry of addr in mm (the tables exist after a fault there). */
static pmd_t *user_pmd(struct mm_struct *mm, unsigned long addr)
{
	pgd_t *pgd = pgd_offset(mm, addr);
	if (!pgd_present(*pgd))
		return nullptr;
	pud_t *pud = pud_offset(p4d_offset(pgd, addr), addr);
	if (!pud_present(*pud))
		return nullptr;
	return pmd_offset(pud, addr);
}

static unsigned long saved_thp_flags;

static void drop_space(struct mm_struct *mm)
{
	leave_mm_space(mm);
	mmput(mm);
	transparent_hugepage_flags = saved_thp_flags;
}

/*
 * A private space with a 4 MiB anonymous region that may get huge pages; its first 2 MiB
 * touched and mapped by a huge page (*head). Small machines boot with huge pages off:
 * regions that ask for them get them here. Null (nothing left behind) when that fails.
 */
static struct mm_struct *thp_space(struct ktest *t, struct page **head)
{
	saved_thp_flags = transparent_hugepage_flags;
	set_bit(TRANSPARENT_HUGEPAGE_REQ_MADV_FLAG, &transparent_hugepage_flags);
	struct mm_struct *mm = new_mm();
	if (!mm) {
		transparent_hugepage_flags = saved_thp_flags;
		return nullptr;
	}
	enter_mm(mm);
	*head = nullptr;
	KEXPECT_EQ(t, vm_mmap(nullptr, BASE, 2 * HPAGE_PMD_SIZE, PROT_READ | PROT_WRITE,
			      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0), BASE);
	KEXPECT_EQ(t, sys3(__x64_sys_madvise, BASE, 2 * HPAGE_PMD_SIZE, MADV_HUGEPAGE), 0L);
	KEXPECT_TRUE(t, touch(BASE, true));
	pmd_t *pmd = user_pmd(mm, BASE);
	if (pmd && pmd_trans_huge(*pmd))
		*head = pfn_to_page(pmd_pfn(*pmd));
	/* The fault was to map a huge page: without one the case cannot run. */
	if (!*head) {
		drop_space(mm);
		return nullptr;
	}
	return mm;
}

/*
 * A transparent huge page mapped by one huge entry: the walk finds it there (and
 * page_mapped_in_vma agrees); the referenced test consumes the huge entry's accessed bit as
 * one reference, sees a new access after that, and counts an access consumed by idle
 * tracking.
 */
static void pvmw_referenced_huge_entry(struct ktest *t)
{
	struct page *head;
	struct mm_struct *mm = thp_space(t, &head);
	KASSERT_TRUE(t, mm);
	struct vm_area_struct *vma = find_vma(mm, BASE);
	pmd_t *pmd = user_pmd(mm, BASE);

	struct page_vma_mapped_walk pvmw = {};
	pvmw.page = head;
	pvmw.vma = vma;
	pvmw.address = BASE;
	KEXPECT_TRUE(t, page_vma_mapped_walk(&pvmw));
	KEXPECT_EQ(t, pvmw.pte, (pte_t *)nullptr);
	KEXPECT_EQ(t, pvmw.pmd, pmd);
	KEXPECT_FALSE(t, page_vma_mapped_walk(&pvmw));
	KEXPECT_EQ(t, page_mapped_in_vma(head, vma), 1);

	unsigned long vm_flags = 0;
	KEXPECT_EQ(t, page_referenced(head, 0, nullptr, &vm_flags), 1);
	KEXPECT_EQ(t, vm_flags, vma->vm_flags);
	KEXPECT_FALSE(t, pmd_val(*pmd) & _PAGE_ACCESSED);
	KEXPECT_EQ(t, page_referenced(head, 0, nullptr, &vm_flags), 0);
	KEXPECT_EQ(t, vm_flags, 0UL);

	/* The bit was cleared with a flush: the next access sets it again. */
	KEXPECT_TRUE(t, touch(BASE + 12345, false));
	KEXPECT_TRUE(t, pmd_val(*pmd) & _PAGE_ACCESSED);
	set_page_idle(head);
	KEXPECT_EQ(t, page_referenced(head, 0, nullptr, &vm_flags), 1);
	KEXPECT_FALSE(t, page_is_idle(head));

	/* An access that idle tracking took from the entry still counts, once. */
	set_page_young(head);
	KEXPECT_EQ(t, page_referenced(head, 0, nullptr, &vm_flags), 1);
	KEXPECT_EQ(t, page_referenced(head, 0, nullptr, &vm_flags), 0);
	drop_space(mm);
}

/*
 * Idle tracking of a transparent huge page mapped by its huge entry: an access through the
 * entry takes the page out of idle (and leaves PG_young for reclaim); without one it stays
 * idle.
 */
static void pvmw_idle_huge_entry(struct ktest *t)
{
	struct page *head;
	struct mm_struct *mm = thp_space(t, &head);
	KASSERT_TRUE(t, mm);
	pmd_t *pmd = user_pmd(mm, BASE);
	/* The fault left the entry accessed. */
	set_page_idle(head);
	test_and_clear_page_young(head);
	page_idle_clear_pte_refs(head);
	KEXPECT_FALSE(t, page_is_idle(head));
	KEXPECT_TRUE(t, page_is_young(head));
	KEXPECT_FALSE(t, pmd_val(*pmd) & _PAGE_ACCESSED);

	set_page_idle(head);
	page_idle_clear_pte_refs(head);
	KEXPECT_TRUE(t, page_is_idle(head));

	KEXPECT_TRUE(t, touch(BASE + HPAGE_PMD_SIZE - 1, false));
	page_idle_clear_pte_refs(head);
	KEXPECT_FALSE(t, page_is_idle(head));
	drop_space(mm);
}

/*
 * A protection change over the second half of a huge page splits its entry and its area:
 * the page is then mapped by small entries in two areas, and the second area begins inside
 * the page. The referenced test visits both areas.
 */
static void pvmw_referenced_across_two_areas(struct ktest *t)
{
	struct page *head;
	struct mm_struct *mm = thp_space(t, &head);
	KASSERT_TRUE(t, mm);
	const unsigned long half = HPAGE_PMD_SIZE / 2;
	KEXPECT_EQ(t, sys3(__x64_sys_mprotect, BASE + half, half, PROT_READ), 0L);
	pmd_t *pmd = user_pmd(mm, BASE);
	KEXPECT_FALSE(t, pmd_large(*pmd));
	struct vm_area_struct *second = find_vma(mm, BASE + half);
	KASSERT_TRUE(t, second && second->vm_start == BASE + half);
	KEXPECT_EQ(t, page_address_in_vma(head, second), BASE + half);

	unsigned long vm_flags = 0;
	(void)page_referenced(head, 0, nullptr, &vm_flags);
	KEXPECT_TRUE(t, touch(BASE, false));
	KEXPECT_TRUE(t, touch(BASE + half + PAGE_SIZE, false));
	KEXPECT_EQ(t, page_referenced(head, 0, nullptr, &vm_flags), 2);
	drop_space(mm);
}

KTEST_SUITE(page_vma_mapped,
	    KTEST_CASE(pvmw_huge_entry),
	    KTEST_CASE(pvmw_small_entries_of_huge_page),
	    KTEST_CASE(pvmw_single_page_one_address),
	    KTEST_CASE(pvmw_top_of_address_space),
	    KTEST_CASE(pvmw_referenced_huge_entry),
	    KTEST_CASE(pvmw_idle_huge_entry),
	    KTEST_CASE(pvmw_referenced_across_two_areas));
