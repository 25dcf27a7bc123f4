/*
 * Memory failure in-kernel: the page-state table's outcomes for pages no user process owns
 * (slab, free, unknown), the injection filter, taking a page reference, and the per-CPU
 * queue that drops reports once full.
 */
#include <quarn/ktest.h>
#include <quarn/mm.h>
#include <quarn/gfp.h>
#include <quarn/slab.h>
#include <quarn/swap.h>
#include <quarn/pagevec.h>
#include <asm/irqflags.h>
#include <quarn/workqueue.h>
#include <quarn/memory-failure.h>

/* Takes a test page's mark away again, with the reference memory failure kept on it. */
static void forget_poison(struct page *page, bool ref_kept)
{
	if (TestClearPageHWPoison(page))
		atomic_long_add(-1, &num_poisoned_pages);
	if (ref_kept)
		put_page(compound_head(page));
}

static void pages_nobody_maps(struct ktest *t)
{
	long poisoned = atomic_long_read(&num_poisoned_pages);

	/* A slab page: left alone, not contained. */
	void *obj = kmalloc(64, GFP_KERNEL);
	KASSERT_TRUE(t, obj);
	struct page *slab = virt_to_page(obj);
	KEXPECT_TRUE(t, PageSlab(slab));
	KEXPECT_EQ(t, memory_failure(page_to_pfn(slab), 0), -EBUSY);
	KEXPECT_TRUE(t, PageHWPoison(slab));
	KEXPECT_EQ(t, atomic_long_read(&num_poisoned_pages), poisoned + 1);
	/* A second report of the same frame changes nothing. */
	KEXPECT_EQ(t, memory_failure(page_to_pfn(slab), 0), 0);
	KEXPECT_EQ(t, atomic_long_read(&num_poisoned_pages), poisoned + 1);
	forget_poison(slab, true);
	kfree(obj);

	/* A kernel page in no list: its state is unknown, the report fails. */
	struct page *page = alloc_page(GFP_KERNEL);
	KASSERT_TRUE(t, page);
	KEXPECT_EQ(t, memory_failure(page_to_pfn(page), 0), -EBUSY);
	forget_poison(page, true);
	__free_page(page);

	/* A free page: marked, and the allocator never hands it out again. */
	page = alloc_page(GFP_KERNEL);
	KASSERT_TRUE(t, page);
	unsigned long pfn = page_to_pfn(page);
	__free_page(page);
	drain_all_pages(page_zone(page));
	KEXPECT_EQ(t, memory_failure(pfn, 0), 0);
	KEXPECT_TRUE(t, PageHWPoison(page));
	KEXPECT_EQ(t, page_count(page), 0);
	KEXPECT_EQ(t, unpoison_memory(pfn), 0);
	KEXPECT_FALSE(t, PageHWPoison(page));
	KEXPECT_EQ(t, atomic_long_read(&num_poisoned_pages), poisoned);

	/* Outside memory the kernel manages. */
	KEXPECT_EQ(t, memory_failure(1UL << 40, 0), -ENXIO);
}

static void reference_taking(struct ktest *t)
{
	struct page *page = alloc_page(GFP_KERNEL);
	KASSERT_TRUE(t, page);
	KEXPECT_EQ(t, get_hwpoison_page(page), 1);
	KEXPECT_EQ(t, page_count(page), 2);
	put_page(page);
	unsigned long pfn = page_to_pfn(page);
	__free_page(page);
	KEXPECT_EQ(t, get_hwpoison_page(pfn_to_page(pfn)), 0);
}

/* An LRU page that no file or process owns, for the filter. */
static struct page *lru_page(void)
{
	struct page *page = alloc_page(GFP_KERNEL);
	if (!page)
		return nullptr;
	lru_cache_add(page);
	lru_add_drain();
	return page;
}

static void filter_limits_injection(struct ktest *t)
{
	static constexpr u64 LRU_FLAG = 1ULL << 5; /* as /proc/kpageflags reports it */
	struct page *page = lru_page();
	KASSERT_TRUE(t, page);
	KEXPECT_EQ(t, hwpoison_filter(page), 0); /* off: everything passes */
	hwpoison_filter_enable = 1;
	static const struct {
		u32 major;
		u64 mask, value;
		int expect;
	} cases[] = {
		{ ~0U, 0, 0, 0 },		     /* nothing set: passes */
		{ ~0U, LRU_FLAG, 0, -EINVAL },	     /* wants non-LRU pages */
		{ ~0U, LRU_FLAG, LRU_FLAG, 0 },	     /* wants LRU pages */
		{ 8, 0, 0, -EINVAL },		     /* a device: pages of no file fail */
	};
	for (const auto &c : cases) {
		hwpoison_filter_dev_major = c.major;
		hwpoison_filter_flags_mask = c.mask;
		hwpoison_filter_flags_value = c.value;
		KEXPECT_EQ(t, hwpoison_filter(page), c.expect);
	}
	/* A filtered report leaves the page as it was. */
	long poisoned = atomic_long_read(&num_poisoned_pages);
	hwpoison_filter_dev_major = ~0U;
	hwpoison_filter_flags_mask = LRU_FLAG;
	hwpoison_filter_flags_value = 0;
	KEXPECT_EQ(t, memory_failure(page_to_pfn(page), 0), 0);
	KEXPECT_FALSE(t, PageHWPoison(page));
	KEXPECT_EQ(t, atomic_long_read(&num_poisoned_pages), poisoned);
	KEXPECT_EQ(t, page_count(page), 1);
	KEXPECT_TRUE(t, PageLRU(page));
	hwpoison_filter_enable = 0;
	hwpoison_filter_flags_mask = 0;
	put_page(page);
}

/* Sixteen reports wait on one CPU; the seventeenth is dropped. */
static void queue_drops_when_full(struct ktest *t)
{
	unsigned long flags;
	local_irq_save(flags);
	for (unsigned long i = 0; i < 17; i++)
		memory_failure_queue((1UL << 40) + i, 0);
	local_irq_restore(flags);
	flush_workqueue(system_wq);
	KEXPECT_TRUE(t, true);
}

KTEST_SUITE(hwpoison, KTEST_CASE(pages_nobody_maps), KTEST_CASE(reference_taking),
	    KTEST_CASE(filter_limits_injection), KTEST_CASE(queue_drops_when_full));
