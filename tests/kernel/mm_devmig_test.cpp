/*
 * Device memory seen by a process: a fake device owns a range of device-private memory (the
 * CPU cannot address it; the device keeps each page's data in a shadow buffer). Anonymous
 * pages migrate to it and appear as device-private entries; a CPU access brings a page back
 * through the page map's migrate_to_ram; unmapping returns the device pages to the driver.
 * HMM mirrors report these entries, fault what the driver asks for and hear of invalidations.
 */
#include <quarn/ktest.h>
#include <quarn/mm.h>
#include <quarn/mman.h>
#include <quarn/sched.h>
#include <quarn/sched/mm.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>
#include <quarn/gfp.h>
#include <quarn/err.h>
#include <quarn/slab.h>
#include <quarn/memremap.h>
#include <quarn/migrate_device.h>
#include <quarn/hmm.h>
#include <quarn/pagemap.h>
#include <quarn/vmalloc.h>
#include <quarn/rmap.h>
#include <asm/uaccess.h>
#include <asm/mmu_context.h>
#include <asm/irqflags.h>
#include "test_mm.h"

static const unsigned long BASE = 0x30000000UL;
/* Far above the test machine's RAM, away from the other fake ranges. */
static constexpr resource_size_t DMIRROR_BASE = 0x500000000ULL; /* 20 GiB */
static constexpr unsigned long DMIRROR_PAGES = 1024; /* 4 MiB: whole hot-plug sub-sections */

/* --- the fake device ---------------------------------------------------------------------------- */

static struct {
	struct dev_pagemap pgmap;
	bool ready;
	spinlock_t lock;
	struct page *free_pages; /* linked through zone_device_data */
	unsigned long nr_free;
	unsigned long to_ram;    /* pages brought back by CPU faults */
} dmirror;

static void dmirror_page_free(struct page *page)
{
	/* The data goes with the page; the page waits for the next migration. */
	spin_lock(&dmirror.lock);
	page->zone_device_data = dmirror.free_pages;
	dmirror.free_pages = page;
	dmirror.nr_free++;
	spin_unlock(&dmirror.lock);
}

static void *dmirror_shadow(struct page *page)
{
	unsigned long idx = page_to_pfn(page) - (DMIRROR_BASE >> PAGE_SHIFT);
	static u8 *shadow;
	if (!shadow)
		shadow = (u8 *)vmalloc(DMIRROR_PAGES * PAGE_SIZE);
	return shadow + idx * PAGE_SIZE;
}

static struct page *dmirror_alloc_page(void)
{
	spin_lock(&dmirror.lock);
	struct page *page = dmirror.free_pages;
	if (page) {
		dmirror.free_pages = (struct page *)page->zone_device_data;
		dmirror.nr_free--;
	}
	spin_unlock(&dmirror.lock);
	if (!page)
		return nullptr;
	page->zone_device_data = nullptr;
	get_page(page);
	lock_page(page);
	return page;
}

/* Moves [start, end) of vma to device pages; the number of pages moved. */
static long dmirror_migrate_to_device(struct vm_area_struct *vma, unsigned long start,
				      unsigned long end, unsigned long *src, unsigned long *dst)
{
	struct migrate_vma args = {};
	args.vma = vma;
	args.src = src;
	args.dst = dst;
	args.start = start;
	args.end = end;
	int ret = migrate_vma_setup(&args);
	if (ret)
		return ret;
	for (unsigned long i = 0; i < args.npages; i++) {
		dst[i] = 0;
		if (!(src[i] & MIGRATE_PFN_MIGRATE))
			continue;
		struct page *spage = migrate_pfn_to_page(src[i]);
		struct page *dpage = dmirror_alloc_page();
		if (!dpage)
			continue;
		if (spage)
			memcpy(dmirror_shadow(dpage), page_address(spage), PAGE_SIZE);
		else
			memset(dmirror_shadow(dpage), 0, PAGE_SIZE);
		dst[i] = migrate_pfn(page_to_pfn(dpage)) | MIGRATE_PFN_LOCKED;
	}
	migrate_vma_pages(&args);
	long moved = 0;
	for (unsigned long i = 0; i < args.npages; i++)
		if ((src[i] & MIGRATE_PFN_MIGRATE) && dst[i])
			moved++;
	migrate_vma_finalize(&args);
	return moved;
}

/* The CPU touched a device page: it comes back to system memory with its data. */
static vm_fault_t dmirror_migrate_to_ram(struct vm_fault *vmf)
{
	unsigned long src = 0, dst = 0;
	struct migrate_vma args = {};
	args.vma = vmf->vma;
	args.src = &src;
	args.dst = &dst;
	args.start = vmf->address;
	args.end = vmf->address + PAGE_SIZE;
	if (migrate_vma_setup(&args))
		return VM_FAULT_SIGBUS;
	struct page *spage = migrate_pfn_to_page(src);
	if ((src & MIGRATE_PFN_MIGRATE) && spage && is_device_private_page(spage)) {
		struct page *dpage = alloc_page(GFP_HIGHUSER_MOVABLE);
		if (dpage) {
			lock_page(dpage);
			memcpy(page_address(dpage), dmirror_shadow(spage), PAGE_SIZE);
			dst = migrate_pfn(page_to_pfn(dpage)) | MIGRATE_PFN_LOCKED;
			dmirror.to_ram++;
		}
	}
	migrate_vma_pages(&args);
	migrate_vma_finalize(&args);
	return dst ? 0 : VM_FAULT_OOM;
}

static const struct dev_pagemap_ops dmirror_ops = {
	.page_free = dmirror_page_free,
	.migrate_to_ram = dmirror_migrate_to_ram,
};

static bool dmirror_init(void)
{
	if (dmirror.ready)
		return true;
	spin_lock_init(&dmirror.lock);
	dmirror.pgmap.type = MEMORY_DEVICE_PRIVATE;
	dmirror.pgmap.res.start = DMIRROR_BASE;
	dmirror.pgmap.res.end = DMIRROR_BASE + DMIRROR_PAGES * PAGE_SIZE - 1;
	dmirror.pgmap.res.name = "dmirror device memory";
	dmirror.pgmap.ops = &dmirror_ops;
	if (IS_ERR(memremap_pages(&dmirror.pgmap, 0)))
		return false;
	for (unsigned long i = 0; i < DMIRROR_PAGES; i++)
		dmirror_page_free(pfn_to_page((DMIRROR_BASE >> PAGE_SHIFT) + i));
	dmirror.ready = dmirror_shadow(pfn_to_page(DMIRROR_BASE >> PAGE_SHIFT)) != nullptr;
	return dmirror.ready;
}

/* --- a process to work on ----------------------------------------------------------------------- */

static struct mm_struct *enter_new_mm(void)
{
	struct mm_struct *mm = new_mm();
	if (mm)
		enter_mm(mm);
	return mm;
}

static void leave_and_put_mm(struct mm_struct *mm)
{
	leave_mm_space(mm);
	mmput(mm);
}

static bool fill_page(unsigned long addr, u8 v)
{
	static u8 buf[PAGE_SIZE];
	memset(buf, v, sizeof(buf));
	return copy_to_user(user_ptr<void>(addr), buf, PAGE_SIZE) == 0;
}

static bool page_holds(unsigned long addr, u8 v)
{
	static u8 buf[PAGE_SIZE];
	if (copy_from_user(buf, user_ptr<const void>(addr), PAGE_SIZE))
		return false;
	for (unsigned long i = 0; i < PAGE_SIZE; i++)
		if (buf[i] != v)
			return false;
	return true;
}

static pte_t pte_at(struct mm_struct *mm, unsigned long addr)
{
	pgd_t *pgd = pgd_offset(mm, addr);
	pud_t *pud = pud_offset(p4d_offset(pgd, addr), addr);
	if (pgd_none(*pgd) || pud_none(*pud))
		return __pte(0);
	pmd_t *pmd = pmd_offset(pud, addr);
	if (pmd_none(*pmd) || pmd_large(*pmd))
		return __pte(0);
	return *pte_offset_map(pmd, addr);
}

/* --- migration ------------------------------------------------------------------------------- */

/* Written pages and a hole go to the device; a CPU read brings one back; unmapping frees them. */
static void mm_devmig_round_trip(struct ktest *t)
{
	KASSERT_TRUE(t, dmirror_init());
	unsigned long free0 = dmirror.nr_free;
	struct mm_struct *mm = enter_new_mm();
	KASSERT_TRUE(t, mm);
	const unsigned long n = 8;
	KEXPECT_EQ(t, vm_mmap(nullptr, BASE, n * PAGE_SIZE, PROT_READ | PROT_WRITE,
			      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0), BASE);
	for (unsigned long i = 0; i < 5; i++)
		KEXPECT_TRUE(t, fill_page(BASE + i * PAGE_SIZE, (u8)(0xa0 + i)));
	long rss0 = get_mm_counter(mm, MM_ANONPAGES);
	KEXPECT_EQ(t, rss0, 5);

	/* Pages 0-4 (written) and 5 (never touched) move; 6 and 7 stay out of the range. */
	unsigned long src[6], dst[6];
	down_read(&mm->mmap_sem);
	struct vm_area_struct *vma = find_vma(mm, BASE);
	long moved = dmirror_migrate_to_device(vma, BASE, BASE + 6 * PAGE_SIZE, src, dst);
	up_read(&mm->mmap_sem);
	KEXPECT_EQ(t, moved, 6);
	KEXPECT_EQ(t, dmirror.nr_free, free0 - 6);
	for (unsigned long i = 0; i < 6; i++) {
		pte_t pte = pte_at(mm, BASE + i * PAGE_SIZE);
		KEXPECT_TRUE(t, is_device_private_pte(pte));
		KEXPECT_TRUE(t, device_private_pte_write(pte));
	}
	/* The inserted page counts as anonymous memory like the moved ones. */
	KEXPECT_EQ(t, get_mm_counter(mm, MM_ANONPAGES), 6);
	KEXPECT_EQ(t, ((u8 *)dmirror_shadow(device_private_pte_page(pte_at(mm, BASE + 3 * PAGE_SIZE))))[7],
		   0xa3);

	/* A CPU read of page 3 faults it back with its data; the others stay on the device. */
	unsigned long back0 = dmirror.to_ram;
	KEXPECT_TRUE(t, page_holds(BASE + 3 * PAGE_SIZE, 0xa3));
	KEXPECT_EQ(t, dmirror.to_ram, back0 + 1);
	KEXPECT_TRUE(t, pte_present(pte_at(mm, BASE + 3 * PAGE_SIZE)));
	KEXPECT_TRUE(t, is_device_private_pte(pte_at(mm, BASE + 2 * PAGE_SIZE)));
	KEXPECT_EQ(t, dmirror.nr_free, free0 - 5);
	/* A write to the hole page brings back zeroes first. */
	KEXPECT_TRUE(t, page_holds(BASE + 5 * PAGE_SIZE, 0));
	KEXPECT_TRUE(t, fill_page(BASE + 5 * PAGE_SIZE, 0x55));
	KEXPECT_TRUE(t, page_holds(BASE + 5 * PAGE_SIZE, 0x55));
	KEXPECT_EQ(t, dmirror.nr_free, free0 - 4);

	/* Unmapping the rest hands the device pages back to the driver. */
	KEXPECT_EQ(t, vm_munmap(BASE, n * PAGE_SIZE), 0);
	KEXPECT_EQ(t, dmirror.nr_free, free0);
	KEXPECT_EQ(t, get_mm_counter(mm, MM_ANONPAGES), 0);
	leave_and_put_mm(mm);
}

/* Fork shares a device page read-only; the child's read brings its copy back. */
static void mm_devmig_fork_and_exit(struct ktest *t)
{
	KASSERT_TRUE(t, dmirror_init());
	unsigned long free0 = dmirror.nr_free;
	struct mm_struct *mm = enter_new_mm();
	KASSERT_TRUE(t, mm);
	KEXPECT_EQ(t, vm_mmap(nullptr, BASE, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE,
			      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0), BASE);
	KEXPECT_TRUE(t, fill_page(BASE, 0x11));
	KEXPECT_TRUE(t, fill_page(BASE + PAGE_SIZE, 0x22));
	unsigned long src[2], dst[2];
	down_read(&mm->mmap_sem);
	KEXPECT_EQ(t, dmirror_migrate_to_device(find_vma(mm, BASE), BASE, BASE + 2 * PAGE_SIZE, src,
						dst), 2L);
	up_read(&mm->mmap_sem);
	struct page *dpage = device_private_pte_page(pte_at(mm, BASE));
	/* The copy of the address space holds the device pages too. */
	struct mm_struct *child = dup_mm(nullptr, mm);
	KASSERT_TRUE(t, child);
	KEXPECT_FALSE(t, device_private_pte_write(pte_at(mm, BASE)));
	KEXPECT_TRUE(t, is_device_private_pte(pte_at(child, BASE)));
	KEXPECT_EQ(t, page_mapcount(dpage), 2);
	/* The parent's read brings the page back for both: they share the new page read-only. */
	KEXPECT_TRUE(t, page_holds(BASE, 0x11));
	KEXPECT_TRUE(t, pte_present(pte_at(child, BASE)));
	KEXPECT_EQ(t, pte_pfn(pte_at(child, BASE)), pte_pfn(pte_at(mm, BASE)));
	KEXPECT_FALSE(t, pte_write(pte_at(child, BASE)));
	KEXPECT_EQ(t, dmirror.nr_free, free0 - 1);
	/* The child going away leaves the parent's device page. */
	mmput(child);
	KEXPECT_EQ(t, dmirror.nr_free, free0 - 1);
	KEXPECT_TRUE(t, page_holds(BASE + PAGE_SIZE, 0x22));
	KEXPECT_EQ(t, dmirror.nr_free, free0);
	leave_and_put_mm(mm);
	KEXPECT_EQ(t, dmirror.nr_free, free0);
}

/* Refusals leave the arrays alone; a pinned page stays where it is. */
static void mm_devmig_refusals_and_pins(struct ktest *t)
{
	KASSERT_TRUE(t, dmirror_init());
	struct mm_struct *mm = enter_new_mm();
	KASSERT_TRUE(t, mm);
	KEXPECT_EQ(t, vm_mmap(nullptr, BASE, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE,
			      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0), BASE);
	KEXPECT_TRUE(t, fill_page(BASE, 0x31));
	KEXPECT_TRUE(t, fill_page(BASE + PAGE_SIZE, 0x32));
	unsigned long src[4] = { 7, 7, 7, 7 }, dst[4] = {};
	down_read(&mm->mmap_sem);
	struct vm_area_struct *vma = find_vma(mm, BASE);
	struct migrate_vma args = {};
	args.vma = vma;
	args.src = src;
	args.dst = dst;
	struct {
		unsigned long start, end;
	} bad[] = {
		{ BASE, BASE + 4 * PAGE_SIZE },          /* past the area's end */
		{ BASE + PAGE_SIZE, BASE + PAGE_SIZE },  /* empty */
		{ BASE - PAGE_SIZE, BASE + PAGE_SIZE },  /* starts below it */
	};
	for (auto &b : bad) {
		args.start = b.start;
		args.end = b.end;
		KEXPECT_EQ(t, migrate_vma_setup(&args), -EINVAL);
	}
	KEXPECT_EQ(t, src[0], 7UL);
	/* Pinned by get_user_pages, page 0 is not moved; page 1 is. */
	struct page *pinned;
	KEXPECT_EQ(t, get_user_pages(BASE, 1, FOLL_WRITE, &pinned, nullptr), 1L);
	KEXPECT_EQ(t, dmirror_migrate_to_device(vma, BASE, BASE + 2 * PAGE_SIZE, src, dst), 1L);
	up_read(&mm->mmap_sem);
	KEXPECT_TRUE(t, pte_present(pte_at(mm, BASE)));
	KEXPECT_TRUE(t, is_device_private_pte(pte_at(mm, BASE + PAGE_SIZE)));
	put_page(pinned);
	KEXPECT_TRUE(t, page_holds(BASE, 0x31));
	KEXPECT_TRUE(t, page_holds(BASE + PAGE_SIZE, 0x32));
	leave_and_put_mm(mm);
}

KTEST_SUITE(mm_devmig, KTEST_CASE(mm_devmig_round_trip), KTEST_CASE(mm_devmig_fork_and_exit),
	    KTEST_CASE(mm_devmig_refusals_and_pins));

/* --- HMM ----------------------------------------------------------------------------------------- */

static const u64 hmm_flags[HMM_PFN_FLAG_MAX] = { 1ULL << 0, 1ULL << 1, 1ULL << 2 };
static const u64 hmm_values[HMM_PFN_VALUE_MAX] = { 0xfffffffffffffffeULL, 0, 0xfffffffffffffffcULL };
static const unsigned HMM_SHIFT = 12;

static struct {
	int syncs;
	bool range_valid_seen;
	struct hmm_range *range;
} mirror_log;

static int dmirror_sync(struct hmm_mirror *, const struct mmu_notifier_range *)
{
	mirror_log.syncs++;
	if (mirror_log.range)
		mirror_log.range_valid_seen = mirror_log.range->valid;
	return 0;
}

static const struct hmm_mirror_ops dmirror_mirror_ops = {
	.release = nullptr,
	.sync_cpu_device_pagetables = dmirror_sync,
};

static void init_range(struct hmm_range *range, unsigned long start, unsigned long end, u64 *pfns,
		       u64 want)
{
	memset(range, 0, sizeof(*range));
	range->start = start;
	range->end = end;
	range->pfns = pfns;
	range->flags = hmm_flags;
	range->values = hmm_values;
	range->pfn_shift = HMM_SHIFT;
	range->default_flags = want;
	range->pfn_flags_mask = 0;
}

/* Snapshots report without faulting; a request for valid pages faults them in. */
static void hmm_snapshot_and_fault(struct ktest *t)
{
	KASSERT_TRUE(t, dmirror_init());
	struct mm_struct *mm = enter_new_mm();
	KASSERT_TRUE(t, mm);
	const unsigned long n = 4;
	KEXPECT_EQ(t, vm_mmap(nullptr, BASE, n * PAGE_SIZE, PROT_READ | PROT_WRITE,
			      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0), BASE);
	KEXPECT_TRUE(t, fill_page(BASE + PAGE_SIZE, 0x41));
	KEXPECT_TRUE(t, fill_page(BASE + 2 * PAGE_SIZE, 0x42));
	struct hmm_mirror mirror = {};
	mirror.ops = &dmirror_mirror_ops;
	down_write(&mm->mmap_sem);
	KEXPECT_EQ(t, hmm_mirror_register(&mirror, mm), 0);
	up_write(&mm->mmap_sem);

	u64 pfns[4];
	struct hmm_range range;
	init_range(&range, BASE + 1, BASE + n * PAGE_SIZE, pfns, 0);
	KEXPECT_EQ(t, hmm_range_register(&range, &mirror), -EINVAL);

	/* Page 2 lives on the device. */
	unsigned long src[1], dst[1];
	down_read(&mm->mmap_sem);
	KEXPECT_EQ(t, dmirror_migrate_to_device(find_vma(mm, BASE), BASE + 2 * PAGE_SIZE,
						BASE + 3 * PAGE_SIZE, src, dst), 1L);
	up_read(&mm->mmap_sem);

	init_range(&range, BASE, BASE + n * PAGE_SIZE, pfns, 0);
	KASSERT_EQ(t, hmm_range_register(&range, &mirror), 0);
	down_read(&mm->mmap_sem);
	KEXPECT_EQ(t, hmm_range_fault(&range, HMM_FAULT_SNAPSHOT), (long)n);
	up_read(&mm->mmap_sem);
	KEXPECT_EQ(t, pfns[0], hmm_values[HMM_PFN_NONE]);
	KEXPECT_EQ(t, pfns[3], hmm_values[HMM_PFN_NONE]);
	KEXPECT_EQ(t, pfns[1] & 3, 3ULL); /* valid, writable */
	KEXPECT_EQ(t, pfns[1] >> HMM_SHIFT, pte_pfn(pte_at(mm, BASE + PAGE_SIZE)));
	KEXPECT_EQ(t, pfns[2] & 7, 7ULL); /* valid, writable, device-private */
	KEXPECT_EQ(t, pfns[2] >> HMM_SHIFT,
		   page_to_pfn(device_private_pte_page(pte_at(mm, BASE + 2 * PAGE_SIZE))));
	KEXPECT_TRUE(t, pte_none(pte_at(mm, BASE)));

	/* Asking for valid pages faults in the empty ones and what follows them in the table. */
	range.default_flags = hmm_flags[HMM_PFN_VALID] | hmm_flags[HMM_PFN_WRITE];
	down_read(&mm->mmap_sem);
	KEXPECT_EQ(t, hmm_range_fault(&range, 0), (long)n);
	up_read(&mm->mmap_sem);
	for (unsigned long i = 0; i < n; i++) {
		KEXPECT_EQ(t, pfns[i] & 7, 3ULL);
		KEXPECT_TRUE(t, pte_present(pte_at(mm, BASE + i * PAGE_SIZE)));
	}
	/* Back on the device, page 2 stays there for a request of valid pages alone... */
	down_read(&mm->mmap_sem);
	KEXPECT_EQ(t, dmirror_migrate_to_device(find_vma(mm, BASE), BASE + 2 * PAGE_SIZE,
						BASE + 3 * PAGE_SIZE, src, dst), 1L);
	up_read(&mm->mmap_sem);
	range.default_flags = hmm_flags[HMM_PFN_VALID];
	down_read(&mm->mmap_sem);
	KEXPECT_EQ(t, hmm_range_fault(&range, 0), (long)n);
	up_read(&mm->mmap_sem);
	KEXPECT_EQ(t, pfns[2] & 7, 7ULL);
	/* ...while asking for device-private pages too brings it back to system memory. */
	range.default_flags |= hmm_flags[HMM_PFN_DEVICE_PRIVATE];
	down_read(&mm->mmap_sem);
	KEXPECT_EQ(t, hmm_range_fault(&range, 0), (long)n);
	up_read(&mm->mmap_sem);
	KEXPECT_EQ(t, pfns[2] & 7, 3ULL);
	KEXPECT_TRUE(t, page_holds(BASE + 2 * PAGE_SIZE, 0x42));

	/* An invalidation over the range tells the mirror while the range is invalid. */
	mirror_log.syncs = 0;
	mirror_log.range = &range;
	mirror_log.range_valid_seen = true;
	down_read(&mm->mmap_sem);
	zap_page_range(find_vma(mm, BASE), BASE, PAGE_SIZE);
	up_read(&mm->mmap_sem);
	KEXPECT_TRUE(t, mirror_log.syncs >= 1);
	KEXPECT_FALSE(t, mirror_log.range_valid_seen);
	KEXPECT_TRUE(t, range.valid); /* valid again once no invalidation runs */
	mirror_log.range = nullptr;
	hmm_range_unregister(&range);
	down_write(&mm->mmap_sem);
	hmm_mirror_unregister(&mirror);
	up_write(&mm->mmap_sem);
	leave_and_put_mm(mm);
}

/* Unreadable areas give -EPERM and no entries; the zero page is special to a device. */
static void hmm_refusals(struct ktest *t)
{
	struct mm_struct *mm = enter_new_mm();
	KASSERT_TRUE(t, mm);
	KEXPECT_EQ(t, vm_mmap(nullptr, BASE, 2 * PAGE_SIZE, PROT_NONE,
			      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0), BASE);
	KEXPECT_EQ(t, vm_mmap(nullptr, BASE + 2 * PAGE_SIZE, PAGE_SIZE, PROT_READ,
			      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0), BASE + 2 * PAGE_SIZE);
	struct hmm_mirror mirror = {};
	mirror.ops = &dmirror_mirror_ops;
	down_write(&mm->mmap_sem);
	KEXPECT_EQ(t, hmm_mirror_register(&mirror, mm), 0);
	up_write(&mm->mmap_sem);
	u64 pfns[2] = { 5, 5 };
	struct hmm_range range;
	init_range(&range, BASE, BASE + 2 * PAGE_SIZE, pfns, hmm_flags[HMM_PFN_VALID]);
	KASSERT_EQ(t, hmm_range_register(&range, &mirror), 0);
	down_read(&mm->mmap_sem);
	KEXPECT_EQ(t, hmm_range_fault(&range, 0), (long)-EPERM);
	up_read(&mm->mmap_sem);
	KEXPECT_EQ(t, pfns[0], hmm_values[HMM_PFN_NONE]);
	KEXPECT_EQ(t, pfns[1], hmm_values[HMM_PFN_NONE]);
	hmm_range_unregister(&range);

	/* A read maps the zero page: a device cannot use it. */
	KEXPECT_TRUE(t, page_holds(BASE + 2 * PAGE_SIZE, 0));
	u64 zp[1];
	init_range(&range, BASE + 2 * PAGE_SIZE, BASE + 3 * PAGE_SIZE, zp, hmm_flags[HMM_PFN_VALID]);
	KASSERT_EQ(t, hmm_range_register(&range, &mirror), 0);
	down_read(&mm->mmap_sem);
	KEXPECT_EQ(t, hmm_range_fault(&range, 0), (long)-EFAULT);
	up_read(&mm->mmap_sem);
	KEXPECT_EQ(t, zp[0], hmm_values[HMM_PFN_SPECIAL]);
	hmm_range_unregister(&range);
	/* Write access to a read-only area is refused. */
	init_range(&range, BASE + 2 * PAGE_SIZE, BASE + 3 * PAGE_SIZE, zp,
		   hmm_flags[HMM_PFN_VALID] | hmm_flags[HMM_PFN_WRITE]);
	KASSERT_EQ(t, hmm_range_register(&range, &mirror), 0);
	down_read(&mm->mmap_sem);
	KEXPECT_EQ(t, hmm_range_fault(&range, 0), (long)-EPERM);
	up_read(&mm->mmap_sem);
	hmm_range_unregister(&range);
	down_write(&mm->mmap_sem);
	hmm_mirror_unregister(&mirror);
	up_write(&mm->mmap_sem);
	leave_and_put_mm(mm);
}

KTEST_SUITE(hmm, KTEST_CASE(hmm_snapshot_and_fault), KTEST_CASE(hmm_refusals));
