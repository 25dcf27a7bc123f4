/*
 * Reclaim inside the kernel: the accessed state machine and single-page isolation on the LRU
 * lists, dropping clean page-cache pages while dirty and pinned ones stay, the shrinker
 * protocol, and the walk of object lists with its budget and status answers.
 */
#include <quarn/ktest.h>
#include <quarn/mm.h>
#include <quarn/mm_inline.h>
#include <quarn/swap.h>
#include <quarn/shrinker.h>
#include <quarn/list_lru.h>
#include <quarn/oom.h>
#include <quarn/pagemap.h>
#include <quarn/pagevec.h>
#include <quarn/fs.h>
#include <quarn/slab.h>
#include <quarn/gfp.h>
#include <quarn/string.h>

/* Whether page sits on list lru of its node (lru_lock taken here). */
static bool page_on_list(struct page *page, enum lru_list lru)
{
	pg_data_t *pgdat = page_pgdat(page);
	bool found = false;
	spin_lock_irq(&pgdat->lru_lock);
	struct page *p;
	list_for_each_entry(p, &pgdat->lruvec.lists[lru], lru) {
		if (p == page) {
			found = true;
			break;
		}
	}
	spin_unlock_irq(&pgdat->lru_lock);
	return found;
}

/* inactive → inactive referenced → active; isolation takes it off once, putback returns it. */
static void accessed_state_machine_and_isolation(struct ktest *t)
{
	struct page *page = alloc_page(GFP_KERNEL);
	if (!KEXPECT_TRUE(t, page))
		return;
	lru_cache_add(page);
	lru_add_drain();
	KEXPECT_TRUE(t, PageLRU(page));
	KEXPECT_TRUE(t, page_on_list(page, LRU_INACTIVE_FILE));

	mark_page_accessed(page);
	KEXPECT_TRUE(t, PageReferenced(page));
	KEXPECT_FALSE(t, PageActive(page));
	mark_page_accessed(page);
	lru_add_drain();
	KEXPECT_TRUE(t, PageActive(page));
	KEXPECT_FALSE(t, PageReferenced(page));
	KEXPECT_TRUE(t, page_on_list(page, LRU_ACTIVE_FILE));

	KEXPECT_EQ(t, isolate_lru_page(page), 0);
	KEXPECT_FALSE(t, PageLRU(page));
	KEXPECT_EQ(t, isolate_lru_page(page), -EBUSY);
	KEXPECT_FALSE(t, page_on_list(page, LRU_ACTIVE_FILE));
	putback_lru_page(page);
	lru_add_drain();
	KEXPECT_TRUE(t, PageLRU(page));
	KEXPECT_TRUE(t, page_on_list(page, LRU_ACTIVE_FILE));

	/* The last reference takes it off the list. */
	put_page(page);
}

/* A page added while its memory is locked goes to the unevictable list and counts as mlocked. */
static void mlocked_page_is_unevictable(struct ktest *t)
{
	struct page *page = alloc_page(GFP_KERNEL);
	if (!KEXPECT_TRUE(t, page))
		return;
	SetPageMlocked(page);
	lru_cache_add(page);
	lru_add_drain();
	KEXPECT_TRUE(t, PageUnevictable(page));
	KEXPECT_TRUE(t, page_on_list(page, LRU_UNEVICTABLE));
	/* Unevictable pages are not taken by reclaim's isolation. */
	spin_lock_irq(&page_pgdat(page)->lru_lock);
	KEXPECT_EQ(t, __isolate_lru_page(page, 0), -EINVAL);
	spin_unlock_irq(&page_pgdat(page)->lru_lock);
	ClearPageMlocked(page);
	check_move_unevictable_pages(&page, 1);
	KEXPECT_FALSE(t, PageUnevictable(page));
	KEXPECT_TRUE(t, page_on_list(page, LRU_INACTIVE_FILE));
	put_page(page);
}

static const struct address_space_operations test_aops = {};

/* Clean, unpinned page-cache pages are dropped; a dirty page and a pinned page stay. */
static void clean_page_cache_is_reclaimed(struct ktest *t)
{
	static constexpr int N = 64;
	struct address_space *mapping = (struct address_space *)kzalloc(sizeof(*mapping), GFP_KERNEL);
	if (!KEXPECT_TRUE(t, mapping))
		return;
	xa_init(&mapping->i_pages);
	mapping->a_ops = &test_aops;
	struct page *dirty = nullptr, *pinned = nullptr;
	for (int i = 0; i < N; i++) {
		struct page *page = alloc_page(GFP_KERNEL);
		if (!KEXPECT_TRUE(t, page))
			break;
		memset(page_address(page), i, PAGE_SIZE);
		if (!KEXPECT_EQ(t, add_to_page_cache_lru(page, mapping, (pgoff_t)i, GFP_KERNEL), 0)) {
			put_page(page);
			break;
		}
		SetPageUptodate(page);
		if (i == 3) {
			SetPageDirty(page);
			dirty = page;
		}
		if (i == 5) {
			get_page(page);
			pinned = page;
		}
		unlock_page(page);
		put_page(page);
	}
	KEXPECT_EQ(t, mapping->nrpages, (unsigned long)N);
	lru_add_drain_all();

	shrink_all_memory(4096);
	KEXPECT_EQ(t, mapping->nrpages, 2UL);
	KEXPECT_EQ(t, dirty ? dirty->mapping : nullptr, mapping);
	KEXPECT_EQ(t, pinned ? pinned->mapping : nullptr, mapping);

	/* Tear down what is left. */
	struct page *left[] = { dirty, pinned };
	for (struct page *page : left) {
		if (!page || page->mapping != mapping)
			continue;
		get_page(page);
		lock_page(page);
		ClearPageDirty(page);
		delete_from_page_cache(page);
		unlock_page(page);
		put_page(page);
	}
	if (pinned)
		put_page(pinned);
	/* The evicted pages left shadow entries behind. */
	truncate_inode_pages(mapping, 0);
	kfree(mapping);
}

KTEST_SUITE(reclaim_lru, KTEST_CASE(accessed_state_machine_and_isolation),
	    KTEST_CASE(mlocked_page_is_unevictable), KTEST_CASE(clean_page_cache_is_reclaimed));

/* --- shrinkers ----------------------------------------------------------------------------- */

static unsigned long test_objects;
static unsigned long test_scans;
static bool test_stop;

static unsigned long test_count(struct shrinker *, struct shrink_control *)
{
	return test_objects;
}

static unsigned long test_scan(struct shrinker *, struct shrink_control *sc)
{
	test_scans++;
	if (test_stop)
		return SHRINK_STOP;
	unsigned long n = min(sc->nr_to_scan, test_objects);
	test_objects -= n;
	return n;
}

static void shrinker_frees_in_batches(struct ktest *t)
{
	struct shrinker s = {};
	s.count_objects = test_count;
	s.scan_objects = test_scan;
	s.seeks = DEFAULT_SEEKS;
	s.batch = 100;
	KEXPECT_EQ(t, register_shrinker(&s), 0);

	/* Priority 0 scans everything, batch by batch. */
	test_objects = 1000;
	test_scans = 0;
	test_stop = false;
	shrink_slab(GFP_KERNEL, 0, nullptr, 0);
	KEXPECT_EQ(t, test_objects, 0UL);
	KEXPECT_GE(t, test_scans, 10UL);

	/* SHRINK_STOP ends the scan at once. */
	test_objects = 1000;
	test_scans = 0;
	test_stop = true;
	shrink_slab(GFP_KERNEL, 0, nullptr, 0);
	KEXPECT_EQ(t, test_scans, 1UL);
	KEXPECT_EQ(t, test_objects, 1000UL);

	unregister_shrinker(&s);
	/* Gone from the list: nothing calls it any more. */
	test_scans = 0;
	test_stop = false;
	shrink_slab(GFP_KERNEL, 0, nullptr, 0);
	KEXPECT_EQ(t, test_scans, 0UL);
}

/* --- object lists -------------------------------------------------------------------------- */

struct lru_item {
	struct list_head link;
	int id;
	int visits;
};

struct walk_plan {
	enum lru_status answer;
	int calls;
};

static enum lru_status plan_cb(struct list_head *item, struct list_lru_one *list, spinlock_t *,
			       void *arg)
{
	struct walk_plan *plan = (struct walk_plan *)arg;
	struct lru_item *it = list_entry(item, struct lru_item, link);
	plan->calls++;
	it->visits++;
	if (plan->answer == LRU_REMOVED)
		list_lru_isolate(list, item);
	return plan->answer;
}

static void list_lru_walk_budget_and_answers(struct ktest *t)
{
	static constexpr int N = 5;
	struct list_lru lru;
	struct lru_item *items = (struct lru_item *)kcalloc(N, sizeof(*items), GFP_KERNEL);
	if (!KEXPECT_TRUE(t, items))
		return;
	KEXPECT_EQ(t, list_lru_init(&lru), 0);
	int nid = page_to_nid(virt_to_page(items));
	for (int i = 0; i < N; i++) {
		INIT_LIST_HEAD(&items[i].link);
		items[i].id = i;
		KEXPECT_TRUE(t, list_lru_add(&lru, &items[i].link));
	}
	KEXPECT_FALSE(t, list_lru_add(&lru, &items[0].link)); /* already on it */
	KEXPECT_EQ(t, list_lru_count_node(&lru, nid), (unsigned long)N);

	const struct {
		enum lru_status answer;
		unsigned long budget;
		int calls;
		unsigned long removed;
	} cases[] = {
		{ LRU_SKIP, 0, 0, 0 },              /* no budget: no callback */
		{ LRU_RETRY, 3, 3, 0 },             /* retries cannot exceed the budget */
		{ LRU_ROTATE, N, N, 0 },            /* a full rotation keeps the order */
		{ LRU_REMOVED, 2, 2, 2 },
	};
	for (const auto &c : cases) {
		struct walk_plan plan = { c.answer, 0 };
		unsigned long budget = c.budget;
		unsigned long removed = list_lru_walk_node(&lru, nid, plan_cb, &plan, &budget);
		KEXPECT_EQ(t, plan.calls, c.calls);
		KEXPECT_EQ(t, removed, c.removed);
	}
	/* After the rotation the first two in order were removed: 2, 3, 4 remain in order. */
	KEXPECT_EQ(t, list_lru_count_node(&lru, nid), (unsigned long)(N - 2));
	int expect = 2;
	struct list_lru_node *nlru = &lru.node[nid];
	struct lru_item *it;
	list_for_each_entry(it, &nlru->lru.list, link)
		KEXPECT_EQ(t, it->id, expect++);
	for (int i = 0; i < N; i++)
		list_lru_del(&lru, &items[i].link);
	KEXPECT_EQ(t, list_lru_count_node(&lru, nid), 0UL);
	list_lru_destroy(&lru);
	KEXPECT_TRUE(t, lru.node == nullptr);
	list_lru_destroy(&lru); /* a second destroy does nothing */
	kfree(items);
}

static void oom_score_adj_bounds(struct ktest *t)
{
	const struct {
		long value;
		int ret;
	} cases[] = {
		{ -1001, -EINVAL }, { -1000, 0 }, { 0, 0 }, { 1000, 0 }, { 1001, -EINVAL },
		{ 1L << 40, -EINVAL },
	};
	for (const auto &c : cases)
		KEXPECT_EQ(t, oom_score_adj_valid(c.value), c.ret);
}

KTEST_SUITE(reclaim_shrink, KTEST_CASE(shrinker_frees_in_batches),
	    KTEST_CASE(list_lru_walk_budget_and_answers), KTEST_CASE(oom_score_adj_bounds));

/* --- OOM decisions that end the system (each suite has its own boot entry) ----------------- */

static void oom_with_panic_on_oom(struct ktest *t)
{
	struct oom_control oc = {};
	oc.gfp_mask = GFP_KERNEL;
	sysctl_panic_on_oom = 1;
	out_of_memory(&oc);
	ktest_fail(t, __FILE__, __LINE__, "panic_on_oom=1 did not panic");
}
KTEST_SUITE(reclaim_panic_on_oom, KTEST_CASE(oom_with_panic_on_oom));

/* Before user space starts, nothing is killable: the system cannot go on. */
static void oom_without_killable_task(struct ktest *t)
{
	struct oom_control oc = {};
	oc.gfp_mask = GFP_KERNEL;
	sysctl_panic_on_oom = 0;
	out_of_memory(&oc);
	ktest_fail(t, __FILE__, __LINE__, "no victim yet no panic");
}
KTEST_SUITE(reclaim_oom_deadlock, KTEST_CASE(oom_without_killable_task));

/* --- migration, compaction and memory failure ------------------------------------------------ */

#include <quarn/migrate.h>
#include <quarn/compaction.h>
#include <quarn/memory-failure.h>
#include <quarn/vmstat.h>

/* A small page-cache mapping whose page i is filled with byte i. */
struct test_cache {
	struct address_space *mapping;
	int nr;
};

static bool test_cache_fill(struct ktest *t, struct test_cache *tc, int nr)
{
	tc->nr = nr;
	tc->mapping = (struct address_space *)kzalloc(sizeof(*tc->mapping), GFP_KERNEL);
	if (!KEXPECT_TRUE(t, tc->mapping))
		return false;
	xa_init(&tc->mapping->i_pages);
	tc->mapping->a_ops = &test_aops;
	for (int i = 0; i < nr; i++) {
		struct page *page = alloc_page(GFP_HIGHUSER_MOVABLE);
		if (!KEXPECT_TRUE(t, page))
			return false;
		memset(page_address(page), i & 0xff, PAGE_SIZE);
		if (!KEXPECT_EQ(t, add_to_page_cache_lru(page, tc->mapping, (pgoff_t)i, GFP_KERNEL), 0)) {
			put_page(page);
			return false;
		}
		SetPageUptodate(page);
		unlock_page(page);
		put_page(page);
	}
	lru_add_drain_all();
	return true;
}

static struct page *test_cache_page(struct test_cache *tc, int i)
{
	return (struct page *)xa_load(&tc->mapping->i_pages, (unsigned long)i);
}

static bool test_cache_page_ok(struct page *page, int i)
{
	const unsigned char *p = (const unsigned char *)page_address(page);
	for (unsigned long off = 0; off < PAGE_SIZE; off += 512)
		if (p[off] != (unsigned char)(i & 0xff))
			return false;
	return page->index == (pgoff_t)i;
}

static void test_cache_drop(struct test_cache *tc, int i)
{
	struct page *page = test_cache_page(tc, i);
	if (!page)
		return;
	get_page(page);
	lock_page(page);
	delete_from_page_cache(page);
	unlock_page(page);
	put_page(page);
}

static void test_cache_free(struct test_cache *tc)
{
	if (!tc->mapping)
		return;
	for (int i = 0; i < tc->nr; i++)
		test_cache_drop(tc, i);
	truncate_inode_pages(tc->mapping, 0); /* shadows of pages reclaim took meanwhile */
	kfree(tc->mapping);
	tc->mapping = nullptr;
}

static unsigned long pgmigrate_success(void)
{
	static unsigned long events[NR_VM_EVENT_ITEMS];
	all_vm_events(events);
	return events[PGMIGRATE_SUCCESS];
}

/* Isolated page-cache pages move to new frames: same data, same slot, the old frames freed. */
static void migrate_page_cache_pages(struct ktest *t)
{
	static constexpr int N = 8;
	struct test_cache tc = {};
	if (!test_cache_fill(t, &tc, N))
		goto out;
	{
		struct page *old[N];
		LIST_HEAD(pages);
		for (int i = 0; i < N; i++) {
			old[i] = test_cache_page(&tc, i);
			KEXPECT_EQ(t, isolate_lru_page(old[i]), 0);
			list_add_tail(&old[i]->lru, &pages);
		}
		unsigned long before = pgmigrate_success();
		KEXPECT_EQ(t, migrate_pages(&pages, alloc_migration_target, nullptr, 0, MIGRATE_SYNC,
					    MR_SYSCALL), 0);
		KEXPECT_TRUE(t, list_empty(&pages));
		KEXPECT_EQ(t, pgmigrate_success() - before, (unsigned long)N);
		KEXPECT_EQ(t, tc.mapping->nrpages, (unsigned long)N);
		lru_add_drain_all(); /* the new pages' LRU vector references */
		for (int i = 0; i < N; i++) {
			struct page *page = test_cache_page(&tc, i);
			KEXPECT_NE(t, page, old[i]);
			KEXPECT_TRUE(t, page && test_cache_page_ok(page, i));
			KEXPECT_EQ(t, page ? page->mapping : nullptr, tc.mapping);
			KEXPECT_EQ(t, page ? page_count(page) : 0, 1);
		}
	}
out:
	test_cache_free(&tc);
}

static unsigned long free_blocks_from(unsigned int order)
{
	unsigned long n = 0;
	struct zone *zone;
	int nid;
	for_each_node_state(nid, N_MEMORY) {
		for (int z = 0; z < MAX_NR_ZONES; z++) {
			zone = &NODE_DATA(nid)->node_zones[z];
			for (unsigned int o = order; o < MAX_ORDER; o++)
				n += zone->free_area[o].nr_free << (o - order);
		}
	}
	return n;
}

/* Every other page of a cache freed: full compaction moves pages and keeps their data. */
static void compaction_moves_fragmented_cache(struct ktest *t)
{
	static constexpr int N = 4096;
	struct test_cache tc = {};
	if (!test_cache_fill(t, &tc, N))
		goto out;
	for (int i = 1; i < N; i += 2)
		test_cache_drop(&tc, i);
	{
		unsigned long blocks_before = free_blocks_from(pageblock_order);
		unsigned long moved_before = pgmigrate_success();
		compact_nodes();
		KEXPECT_GT(t, pgmigrate_success(), moved_before);
		KEXPECT_GE(t, free_blocks_from(pageblock_order), blocks_before);
		KEXPECT_EQ(t, tc.mapping->nrpages, (unsigned long)N / 2);
		int bad = 0;
		for (int i = 0; i < N; i += 2) {
			struct page *page = test_cache_page(&tc, i);
			if (!page || !test_cache_page_ok(page, i))
				bad++;
		}
		KEXPECT_EQ(t, bad, 0);
	}
out:
	test_cache_free(&tc);
}

/* A poisoned clean cache page leaves the cache and stays retired until unpoisoned. */
static void poison_and_unpoison(struct ktest *t)
{
	struct test_cache tc = {};
	if (!test_cache_fill(t, &tc, 2))
		goto out;
	{
		struct page *page = test_cache_page(&tc, 0);
		unsigned long pfn = page_to_pfn(page);
		long poisoned = atomic_long_read(&num_poisoned_pages);
		KEXPECT_EQ(t, memory_failure(pfn, 0), 0);
		KEXPECT_TRUE(t, PageHWPoison(page));
		KEXPECT_EQ(t, tc.mapping->nrpages, 1UL);
		KEXPECT_EQ(t, atomic_long_read(&num_poisoned_pages), poisoned + 1);
		KEXPECT_EQ(t, page_count(page), 1); /* the reference that keeps it from the allocator */
		/* A second report changes nothing. */
		KEXPECT_EQ(t, memory_failure(pfn, 0), 0);
		KEXPECT_EQ(t, atomic_long_read(&num_poisoned_pages), poisoned + 1);
		/* Someone else holding it keeps it poisoned. */
		get_page(page);
		KEXPECT_EQ(t, unpoison_memory(pfn), 0);
		KEXPECT_TRUE(t, PageHWPoison(page));
		put_page(page);
		KEXPECT_EQ(t, unpoison_memory(pfn), 0);
		KEXPECT_FALSE(t, PageHWPoison(page));
		KEXPECT_EQ(t, atomic_long_read(&num_poisoned_pages), poisoned);
		KEXPECT_EQ(t, unpoison_memory(pfn), 0); /* already unpoisoned */
	}
out:
	test_cache_free(&tc);
}

KTEST_SUITE(reclaim_compact, KTEST_CASE(migrate_page_cache_pages),
	    KTEST_CASE(compaction_moves_fragmented_cache), KTEST_CASE(poison_and_unpoison));

/* --- the contiguous allocator ----------------------------------------------------------------- */

#include <quarn/cma.h>
#include <quarn/init.h>
#include <asm/cmdline.h>

/*
 * The test image declares one 16 MiB area at boot when "reclaim_cma" is on the command line,
 * in the place and through the calls the DMA layer uses.
 */
static struct cma *test_cma;

void __init dma_contiguous_reserve(phys_addr_t limit)
{
	if (!cmdline_find_option_bool(boot_command_line, "reclaim_cma"))
		return;
	cma_declare_contiguous(0, 16UL << 20, limit, 0, 0, false, "reclaim_test", &test_cma);
}

static void cma_ranges_with_movable_pages_inside(struct ktest *t)
{
	if (!KEXPECT_TRUE(t, test_cma))
		return;
	unsigned long base = PFN_DOWN(cma_get_base(test_cma));
	unsigned long count = cma_get_size(test_cma) >> PAGE_SHIFT;
	KEXPECT_EQ(t, count, 4096UL);

	/* Fill memory with movable page-cache pages until a good number lands inside the area. */
	static constexpr int N = 60000;
	struct test_cache tc = {};
	int inside = 0;
	tc.nr = 0;
	tc.mapping = (struct address_space *)kzalloc(sizeof(*tc.mapping), GFP_KERNEL);
	if (!KEXPECT_TRUE(t, tc.mapping))
		return;
	xa_init(&tc.mapping->i_pages);
	tc.mapping->a_ops = &test_aops;
	while (tc.nr < N && inside < 512) {
		int i = tc.nr;
		struct page *page = alloc_page(GFP_HIGHUSER_MOVABLE | __GFP_NORETRY | __GFP_NOWARN);
		if (!page)
			break;
		memset(page_address(page), i & 0xff, PAGE_SIZE);
		if (add_to_page_cache_lru(page, tc.mapping, (pgoff_t)i, GFP_KERNEL)) {
			put_page(page);
			break;
		}
		SetPageUptodate(page);
		unlock_page(page);
		put_page(page);
		tc.nr++;
		unsigned long pfn = page_to_pfn(page);
		inside += pfn >= base && pfn < base + count;
	}
	lru_add_drain_all();
	KEXPECT_GT(t, inside, 0);
	{
		/* Two allocations, one aligned to 1 MiB, while the cache pages sit there. */
		struct page *a = cma_alloc(test_cma, 1024, 8, false);
		struct page *b = cma_alloc(test_cma, 2048, 0, false);
		KEXPECT_TRUE(t, a && b);
		if (a) {
			KEXPECT_EQ(t, page_to_pfn(a) & 255, 0UL);
			memset(page_address(a), 0xab, 1024 * PAGE_SIZE);
		}
		/* More than is left fails without harm. */
		KEXPECT_TRUE(t, cma_alloc(test_cma, 2048, 0, true) == nullptr);
		KEXPECT_TRUE(t, !a || cma_release(test_cma, a, 1024));
		KEXPECT_TRUE(t, !b || cma_release(test_cma, b, 2048));
		/* A page outside the area is refused. */
		struct page *outside = alloc_page(GFP_KERNEL);
		KEXPECT_FALSE(t, cma_release(test_cma, outside, 1));
		__free_page(outside);
		/* The whole area comes back once released. */
		struct page *all = cma_alloc(test_cma, count, 0, false);
		KEXPECT_TRUE(t, all != nullptr);
		if (all)
			cma_release(test_cma, all, (unsigned)count);
	}
	{
		int bad = 0;
		for (int i = 0; i < tc.nr; i++) {
			struct page *page = test_cache_page(&tc, i);
			unsigned long pfn = page ? page_to_pfn(page) : 0;
			if (!page || !test_cache_page_ok(page, i))
				bad++;
			(void)pfn;
		}
		KEXPECT_EQ(t, bad, 0);
	}
	test_cache_free(&tc);
}

KTEST_SUITE(reclaim_cma, KTEST_CASE(cma_ranges_with_movable_pages_inside));

/* --- memory hot-plug: offline and online of boot memory ------------------------------------- */

#include <quarn/memory_hotplug.h>
#include <quarn/page-isolation.h>
#include <quarn/memblock.h>

static constexpr unsigned long BLOCK_PAGES = 1UL << (27 - PAGE_SHIFT); /* one 128 MiB block */

/* A block holding the kernel's own memory is refused; a movable one goes and comes back. */
static void offline_and_online_blocks(struct ktest *t)
{
	/* A kernel-zone block that holds unmovable pages is refused. */
	unsigned long busy = 0;
	for (unsigned long b = BLOCK_PAGES; b + BLOCK_PAGES <= max_pfn; b += BLOCK_PAGES) {
		struct zone *z = page_zone(pfn_to_page(b));
		if (zone_idx(z) != ZONE_MOVABLE && zone_spans_pfn(z, b + BLOCK_PAGES - 1) &&
		    page_zone(pfn_to_page(b + BLOCK_PAGES - 1)) == z &&
		    !is_mem_section_removable(b, BLOCK_PAGES)) {
			busy = b;
			break;
		}
	}
	if (KEXPECT_NE(t, busy, 0UL))
		KEXPECT_EQ(t, offline_pages(busy, BLOCK_PAGES), -EBUSY);
	/* A range across two zones is refused too. */
	KEXPECT_EQ(t, offline_pages(0, BLOCK_PAGES), -EINVAL);

	/* Movable page-cache pages spread over memory, then a block that can go. */
	static constexpr int N = 40000;
	struct test_cache tc = {};
	if (!test_cache_fill(t, &tc, N))
		goto out;
	{
		/* The movable block holding most of the cache pages. */
		unsigned long block = 0;
		int inside = 0;
		for (unsigned long b = BLOCK_PAGES; b + BLOCK_PAGES <= max_pfn; b += BLOCK_PAGES) {
			if (zone_idx(page_zone(pfn_to_page(b))) != ZONE_MOVABLE ||
			    !is_mem_section_removable(b, BLOCK_PAGES))
				continue;
			int in_b = 0;
			for (int i = 0; i < N; i++) {
				unsigned long pfn = page_to_pfn(test_cache_page(&tc, i));
				in_b += pfn >= b && pfn < b + BLOCK_PAGES;
			}
			if (!block || in_b > inside) {
				block = b;
				inside = in_b;
			}
		}
		if (!KEXPECT_NE(t, block, 0UL))
			goto out;
		KEXPECT_GT(t, inside, 0);
		struct zone *zone = page_zone(pfn_to_page(block));
		unsigned long managed = zone_managed_pages(zone);
		KEXPECT_EQ(t, offline_pages(block, BLOCK_PAGES), 0);
		KEXPECT_LT(t, zone_managed_pages(zone), managed);
		int still_inside = 0, bad = 0;
		for (int i = 0; i < N; i++) {
			struct page *page = test_cache_page(&tc, i);
			unsigned long pfn = page_to_pfn(page);
			still_inside += pfn >= block && pfn < block + BLOCK_PAGES;
			bad += !test_cache_page_ok(page, i);
		}
		KEXPECT_EQ(t, still_inside, 0);
		KEXPECT_EQ(t, bad, 0);
		pr_info("reclaim test: block %#lx: %d cache pages moved out\n", block, inside);
		KEXPECT_EQ(t, online_pages(block, BLOCK_PAGES, MMOP_ONLINE_KEEP), 0);
		KEXPECT_EQ(t, zone_managed_pages(zone), managed);
		/* The pages are usable again: take them all through a contiguous allocation. */
		if (KEXPECT_EQ(t, alloc_contig_range(block, block + 1024, MIGRATE_MOVABLE, GFP_KERNEL), 0))
			free_contig_range(block, 1024);
	}
out:
	test_cache_free(&tc);
}

KTEST_SUITE(reclaim_hotplug, KTEST_CASE(offline_and_online_blocks));

/* --- memory notifiers ---------------------------------------------------------------------------- */

#include <quarn/memory.h>
#include <quarn/notifier.h>

static struct {
	unsigned long events[8];
	int nr;
	unsigned long veto;         /* event answered with -EBUSY */
	struct memory_notify last;
} mem_nb_log;

static int record_memory_event(struct notifier_block *, unsigned long action, void *data)
{
	if (mem_nb_log.nr < (int)ARRAY_SIZE(mem_nb_log.events))
		mem_nb_log.events[mem_nb_log.nr++] = action;
	mem_nb_log.last = *(struct memory_notify *)data;
	return action == mem_nb_log.veto ? notifier_from_errno(-EBUSY) : NOTIFY_OK;
}

static struct notifier_block record_memory_nb = { .notifier_call = record_memory_event };

/*
 * Offline and online tell the chain before and after, with the range in the record; a veto
 * before the change fails it with the notifier's error and sends the matching cancel.
 */
static void notifiers_see_and_veto_changes(struct ktest *t)
{
	unsigned long block = 0;
	for (unsigned long b = BLOCK_PAGES; b + BLOCK_PAGES <= max_pfn; b += BLOCK_PAGES) {
		if (zone_idx(page_zone(pfn_to_page(b))) == ZONE_MOVABLE &&
		    is_mem_section_removable(b, BLOCK_PAGES)) {
			block = b;
			break;
		}
	}
	if (!KEXPECT_NE(t, block, 0UL))
		return;
	KASSERT_EQ(t, register_memory_notifier(&record_memory_nb), 0);
	struct {
		bool offline;
		unsigned long veto;
		int ret;
		unsigned long first, second;
	} steps[] = {
		{ true, MEM_GOING_OFFLINE, -EBUSY, MEM_GOING_OFFLINE, MEM_CANCEL_OFFLINE },
		{ true, 0, 0, MEM_GOING_OFFLINE, MEM_OFFLINE },
		{ false, MEM_GOING_ONLINE, -EBUSY, MEM_GOING_ONLINE, MEM_CANCEL_ONLINE },
		{ false, 0, 0, MEM_GOING_ONLINE, MEM_ONLINE },
	};
	for (auto &st : steps) {
		mem_nb_log.nr = 0;
		mem_nb_log.veto = st.veto;
		int ret = st.offline ? offline_pages(block, BLOCK_PAGES)
				     : online_pages(block, BLOCK_PAGES, MMOP_ONLINE_KEEP);
		KEXPECT_EQ(t, ret, st.ret);
		KEXPECT_EQ(t, mem_nb_log.nr, 2);
		KEXPECT_EQ(t, mem_nb_log.events[0], st.first);
		KEXPECT_EQ(t, mem_nb_log.events[1], st.second);
		KEXPECT_EQ(t, mem_nb_log.last.start_pfn, block);
		KEXPECT_EQ(t, mem_nb_log.last.nr_pages, BLOCK_PAGES);
		KEXPECT_EQ(t, mem_nb_log.last.status_change_nid, -1);
	}
	unregister_memory_notifier(&record_memory_nb);
}

KTEST_SUITE(reclaim_memory_notify, KTEST_CASE(notifiers_see_and_veto_changes));

/* --- adding memory ---------------------------------------------------------------------------------- */

/* Where the test machine's one DIMM sits: QEMU's device memory starts at 4 GiB. */
static constexpr u64 DIMM_BASE = 1ULL << 32;
static constexpr u64 DIMM_SIZE = 128ULL << 20;

/*
 * Memory already present, misaligned ranges and offline nodes are refused; the DIMM's range
 * comes in, goes online (automatic onlining is on), serves allocations with its own frames,
 * and goes offline and online again through the hot-plug core.
 */
static void add_memory_brings_in_the_dimm(struct ktest *t)
{
	KEXPECT_EQ(t, add_memory(0, 0, DIMM_SIZE), -EEXIST);
	KEXPECT_EQ(t, add_memory(0, DIMM_BASE + 4096, DIMM_SIZE), -EINVAL);
	KEXPECT_EQ(t, add_memory(0, DIMM_BASE, 0), -EINVAL);
	KEXPECT_EQ(t, add_memory(MAX_NUMNODES, DIMM_BASE, DIMM_SIZE), -EINVAL);

	unsigned long total = totalram_pages();
	KASSERT_EQ(t, add_memory(0, DIMM_BASE, DIMM_SIZE), 0);
	unsigned long pfn = (unsigned long)(DIMM_BASE >> PAGE_SHIFT);
	unsigned long nr = (unsigned long)(DIMM_SIZE >> PAGE_SHIFT);
	KEXPECT_TRUE(t, pfn_valid(pfn) && pfn_valid(pfn + nr - 1));
	KEXPECT_TRUE(t, online_section_nr(pfn_to_section_nr(pfn)));
	KEXPECT_EQ(t, totalram_pages(), total + nr);
	KEXPECT_GE(t, max_pfn, pfn + nr);
	/* A second add of the same range is refused. */
	KEXPECT_EQ(t, add_memory(0, DIMM_BASE, DIMM_SIZE), -EEXIST);

	/* Its frames are handed out and hold data. */
	if (KEXPECT_EQ(t, alloc_contig_range(pfn, pfn + 1024, MIGRATE_MOVABLE, GFP_KERNEL), 0)) {
		struct page *page = pfn_to_page(pfn + 512);
		memset(page_address(page), 0x5a, PAGE_SIZE);
		KEXPECT_EQ(t, ((unsigned char *)page_address(page))[PAGE_SIZE - 1], 0x5a);
		KEXPECT_EQ(t, page_zone(page), page_zone(pfn_to_page(pfn + nr - 1)));
		free_contig_range(pfn, 1024);
	}
	KEXPECT_EQ(t, offline_pages(pfn, nr), 0);
	KEXPECT_EQ(t, totalram_pages(), total);
	KEXPECT_EQ(t, online_pages(pfn, nr, MMOP_ONLINE_KEEP), 0);
	KEXPECT_EQ(t, totalram_pages(), total + nr);
}

KTEST_SUITE(reclaim_add_memory, KTEST_CASE(add_memory_brings_in_the_dimm));
