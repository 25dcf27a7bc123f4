/*
 * The buddy allocator on the live zones: exhausting the DMA zone at every order and checking
 * the free lists afterwards, migrate-type fallback, the per-CPU path staying off the zone lock,
 * atomic failures, the once-only mask warning, exact-size allocations and page fragments.
 */
#include <quarn/ktest.h>
#include <asm/irqflags.h>
#include <quarn/mm.h>
#include <quarn/gfp.h>
#include <quarn/kmsg_dump.h>
#include <quarn/sched.h>
#include <quarn/irq_work.h>
#include <quarn/preempt.h>
#include <quarn/bottom_half.h>
#include "../../mm/internal.h"
#include "text_log.h"

/* --- helpers ---------------------------------------------------------------------------- */

static struct zone *dma_zone(void)
{
	return &NODE_DATA(first_online_node)->node_zones[ZONE_DMA];
}

/* Pages held while a zone is exhausted: the DMA zone has fewer than 4096 frames. */
struct held_block {
	struct page *page;
	unsigned int order;
};
static struct held_block held[4200];
static unsigned int nr_held;

/* Takes every free block of the DMA zone, largest orders first, ignoring watermarks. */
static void exhaust_dma(struct ktest *t, gfp_t extra = 0)
{
	const gfp_t gfp = __GFP_DMA | __GFP_NORETRY | __GFP_NOWARN | __GFP_MEMALLOC | extra;

	nr_held = 0;
	drain_local_pages(nullptr);
	for (int order = MAX_ORDER - 1; order >= 0; order--) {
		struct page *page;
		while (nr_held < ARRAY_SIZE(held) && (page = alloc_pages(gfp, (unsigned int)order))) {
			KEXPECT_EQ(t, page_zone(page), dma_zone());
			KEXPECT_EQ(t, page_to_pfn(page) & ((1UL << order) - 1), 0UL);
			KEXPECT_EQ(t, page_ref_count(page), 1);
			held[nr_held].page = page;
			held[nr_held].order = (unsigned int)order;
			nr_held++;
		}
	}
	KEXPECT_LT(t, nr_held, (unsigned int)ARRAY_SIZE(held));
}

/* Frees every other block first, then the rest, so that merging has work to do. */
static void release_held(void)
{
	for (unsigned int i = 0; i < nr_held; i += 2)
		__free_pages(held[i].page, held[i].order);
	for (unsigned int i = 1; i < nr_held; i += 2)
		__free_pages(held[i].page, held[i].order);
	nr_held = 0;
	drain_local_pages(nullptr);
}

/*
 * The buddy invariants of a zone: every listed block heads a free block of its list's order,
 * is aligned to it and lies in the zone; no two free buddies are left unmerged; the list
 * lengths match nr_free; and the blocks add up to the free-page counter.
 */
static void check_buddy_invariants(struct ktest *t, struct zone *zone)
{
	zone_lock_irqsave_guard guard(zone);
	unsigned long total = 0;

	for (unsigned int order = 0; order < MAX_ORDER; order++) {
		struct free_area *area = &zone->free_area[order];
		unsigned long listed = 0;
		for (int mt = 0; mt < MIGRATE_TYPES; mt++) {
			struct page *page;
			list_for_each_entry(page, &area->free_list[mt], lru) {
				unsigned long pfn = page_to_pfn(page);
				listed++;
				if (!PageBuddy(page) || buddy_order(page) != order ||
				    (pfn & ((1UL << order) - 1)) || page_zone(page) != zone) {
					ktest_fail(t, __FILE__, __LINE__,
						   "bad free block pfn %#lx on order-%u list", pfn, order);
					return;
				}
				if (order < MAX_ORDER - 1) {
					unsigned long buddy_pfn = __find_buddy_pfn(pfn, order);
					struct page *buddy = page + (buddy_pfn - pfn);
					if (page_is_buddy(page, buddy, order))
						ktest_fail(t, __FILE__, __LINE__,
							   "free buddies %#lx and %#lx not merged (order %u)",
							   pfn, buddy_pfn, order);
				}
			}
		}
		KEXPECT_EQ(t, listed, area->nr_free);
		total += area->nr_free << order;
	}
	guard.unlock();
	KEXPECT_EQ(t, total, zone_page_state_snapshot(zone, NR_FREE_PAGES));
}

/* --- cases ----------------------------------------------------------------------------------- */

static void exhaust_dma_and_refill(struct ktest *t)
{
	struct zone *zone = dma_zone();
	KASSERT_TRUE(t, managed_zone(zone));
	drain_local_pages(nullptr);
	unsigned long free_before = zone_page_state_snapshot(zone, NR_FREE_PAGES);
	KASSERT_TRUE(t, free_before > 0);

	exhaust_dma(t);
	KEXPECT_GT(t, nr_held, 0u);
	KEXPECT_EQ(t, zone_page_state_snapshot(zone, NR_FREE_PAGES), 0UL);
	for (unsigned int order = 0; order < MAX_ORDER; order++)
		KEXPECT_EQ(t, zone->free_area[order].nr_free, 0UL);

	/* Nothing left: an atomic DMA request fails at once, without reclaim. */
	KEXPECT_EQ(t, alloc_pages(GFP_ATOMIC | __GFP_DMA | __GFP_NOWARN, 0), (struct page *)nullptr);
	KEXPECT_EQ(t, alloc_pages(GFP_ATOMIC | __GFP_DMA | __GFP_NOWARN, 3), (struct page *)nullptr);

	unsigned long pages_held = 0;
	for (unsigned int i = 0; i < nr_held; i++)
		pages_held += 1UL << held[i].order;
	KEXPECT_EQ(t, pages_held, free_before);

	release_held();
	KEXPECT_EQ(t, zone_page_state_snapshot(zone, NR_FREE_PAGES), free_before);
	check_buddy_invariants(t, zone);
}

static void buddy_invariants_every_zone(struct ktest *t)
{
	struct zone *zone;

	drain_local_pages(nullptr);
	for_each_populated_zone(zone)
		check_buddy_invariants(t, zone);
}

/* A request whose own lists are empty claims a mostly free block of another type. */
static void unmovable_request_steals_movable_block(struct ktest *t)
{
	struct zone *zone = dma_zone();

	/* Movable requests claim whole pageblocks back for their type. */
	exhaust_dma(t, __GFP_MOVABLE);
	/* Give back one order-3 block of a movable pageblock; keep everything else. */
	unsigned int idx = nr_held;
	for (unsigned int i = 0; i < nr_held; i++)
		if (held[i].order >= 3 && get_pageblock_migratetype(held[i].page) == MIGRATE_MOVABLE &&
		    (idx == nr_held || held[i].order < held[idx].order))
			idx = i;
	if (idx == nr_held) {
		release_held();
		ktest_fail(t, __FILE__, __LINE__, "no block of order 3 or more in a movable pageblock");
		return;
	}
	struct page *block = held[idx].page;
	unsigned int order = held[idx].order;
	split_page(block, order);
	held[idx] = held[--nr_held];
	for (unsigned long i = 8; i < (1UL << order); i++) {
		held[nr_held].page = block + i;
		held[nr_held].order = 0;
		nr_held++;
	}
	for (unsigned long i = 0; i < 8; i++)
		__free_pages(block + i, 0);
	drain_local_pages(nullptr);
	KEXPECT_EQ(t, zone->free_area[3].nr_free, 1UL);

	struct page *page = alloc_pages(__GFP_DMA | __GFP_NOWARN | __GFP_NORETRY | __GFP_MEMALLOC, 0);
	KEXPECT_NE(t, page, (struct page *)nullptr);
	if (page) {
		KEXPECT_TRUE(t, page >= block && page < block + 8);
		/* 8 free and 504 unmovable-alike pages: the whole pageblock changes type. */
		KEXPECT_EQ(t, get_pageblock_migratetype(block), (int)MIGRATE_UNMOVABLE);
		__free_pages(page, 0);
	}
	/* Put the pageblock back to movable, as boot left it. */
	release_held();
	{
		zone_lock_irqsave_guard guard(zone);
		set_pageblock_migratetype(block, MIGRATE_MOVABLE);
		move_freepages_block(zone, block, MIGRATE_MOVABLE, nullptr);
	}
	check_buddy_invariants(t, zone);
}

/* The fallback choice on a hand-made free area. */
static void fallback_choice_table(struct ktest *t)
{
	static struct page dummy;
	static struct free_area area;
	struct {
		int listed_type;
		unsigned int order;
		int request;
		bool only_stealable;
		int want;
		bool want_steal;
	} cases[] = {
		{ MIGRATE_MOVABLE, 2, MIGRATE_UNMOVABLE, false, MIGRATE_MOVABLE, true },
		{ MIGRATE_MOVABLE, 2, MIGRATE_RECLAIMABLE, true, MIGRATE_MOVABLE, true },
		{ MIGRATE_UNMOVABLE, 2, MIGRATE_MOVABLE, false, MIGRATE_UNMOVABLE, false },
		{ MIGRATE_UNMOVABLE, 2, MIGRATE_MOVABLE, true, -1, false },
		{ MIGRATE_UNMOVABLE, 4, MIGRATE_MOVABLE, true, MIGRATE_UNMOVABLE, true },
		{ MIGRATE_MOVABLE, 2, MIGRATE_MOVABLE, false, -1, false },
		{ MIGRATE_CMA, 5, MIGRATE_MOVABLE, false, -1, false },
		{ MIGRATE_RECLAIMABLE, 0, MIGRATE_UNMOVABLE, false, MIGRATE_RECLAIMABLE, true },
	};

	for (auto &c : cases) {
		for (int mt = 0; mt < MIGRATE_TYPES; mt++)
			INIT_LIST_HEAD(&area.free_list[mt]);
		list_add(&dummy.lru, &area.free_list[c.listed_type]);
		area.nr_free = 1;
		bool can_steal = false;
		int got = find_suitable_fallback(&area, c.order, c.request, c.only_stealable, &can_steal);
		KEXPECT_EQ(t, got, c.want);
		if (got >= 0)
			KEXPECT_EQ(t, can_steal, c.want_steal);
	}
	area.nr_free = 0;
	bool can_steal;
	KEXPECT_EQ(t, find_suitable_fallback(&area, 0, MIGRATE_UNMOVABLE, false, &can_steal), -1);
}

/* Order-0 pages served from this CPU's list never touch the zone lock. */
static void pcp_burst_takes_no_zone_lock(struct ktest *t)
{
	struct page *pages[64];

	/* Nothing else may use this CPU's list meanwhile: interrupts (and so other tasks) wait. */
	struct irq_off_scope {
		unsigned long flags;
		irq_off_scope() { local_irq_save(flags); }
		~irq_off_scope() { local_irq_restore(flags); }
	} irqs_off;
	drain_local_pages(nullptr);
	struct page *first = alloc_pages(GFP_ATOMIC, 0);
	KASSERT_NE(t, first, (struct page *)nullptr);
	struct zone *zone = page_zone(first);
	struct per_cpu_pages *pcp = &this_cpu_ptr(zone->pageset)->pcp;
	KASSERT_TRUE(t, pcp->batch > 1);

	/* The first allocation refilled the list; the rest of the batch comes from it. */
	int burst = min(pcp->count, (int)ARRAY_SIZE(pages));
	KASSERT_TRUE(t, burst > 0);
	unsigned long locks = READ_ONCE(zone->lock_acquisitions);
	for (int i = 0; i < burst; i++) {
		pages[i] = alloc_pages(GFP_ATOMIC, 0);
		KEXPECT_NE(t, pages[i], (struct page *)nullptr);
		KEXPECT_EQ(t, page_zone(pages[i]), zone);
	}
	KEXPECT_EQ(t, READ_ONCE(zone->lock_acquisitions), locks);
	/*
	 * Every page of the burst is a different page. (Address order holds only while the buddy
	 * lists are unfragmented; pages freed by exiting tasks can sit on the order-0 list.)
	 */
	for (int i = 1; i < burst; i++)
		for (int j = 0; j < i; j++)
			KEXPECT_NE(t, pages[i], pages[j]);

	/* Frees below the high mark stay on the list too. */
	KASSERT_TRUE(t, burst + 1 < pcp->high);
	for (int i = 0; i < burst; i++)
		__free_pages(pages[i], 0);
	__free_pages(first, 0);
	KEXPECT_EQ(t, READ_ONCE(zone->lock_acquisitions), locks);
	KEXPECT_EQ(t, pcp->count, burst + 1);

	drain_local_pages(zone);
	KEXPECT_EQ(t, pcp->count, 0);
	KEXPECT_GT(t, READ_ONCE(zone->lock_acquisitions), locks);
}

/* --- the mask warning -------------------------------------------------------------------- */

static int count_found;
static void count_dump(struct kmsg_dumper *dumper, enum kmsg_dump_reason reason)
{
	static char line[512];
	size_t len;
	while (kmsg_dump_get_line(dumper, false, line, sizeof(line) - 1, &len)) {
		line[len] = '\0';
		if (strstr(line, "WARNING:") && strstr(line, "page_alloc_slow.cpp:"))
			count_found++;
	}
}

static int slowpath_warnings(void)
{
	static struct kmsg_dumper dumper;
	dumper = {};
	dumper.dump = count_dump;
	count_found = 0;
	if (kmsg_dump_register(&dumper))
		return -1;
	kmsg_dump(KMSG_DUMP_OOPS);
	kmsg_dump_unregister(&dumper);
	return count_found;
}

static void atomic_and_reclaim_mask_warns_once(struct ktest *t)
{
	const gfp_t gfp = __GFP_ATOMIC | __GFP_DIRECT_RECLAIM | __GFP_DMA | __GFP_NOWARN |
			  __GFP_NORETRY;
	gfp_t saved_mask = gfp_allowed_mask;

	exhaust_dma(t);
	int before = slowpath_warnings();
	KASSERT_TRUE(t, before >= 0);
	ktest_expect_warnings(t, "mm/page_alloc_slow.cpp", 1);
	gfp_allowed_mask = __GFP_BITS_MASK;
	KEXPECT_EQ(t, alloc_pages(gfp, 0), (struct page *)nullptr);
	KEXPECT_EQ(t, alloc_pages(gfp, 0), (struct page *)nullptr);
	gfp_allowed_mask = saved_mask;
	release_held();
	KEXPECT_EQ(t, slowpath_warnings() - before, 1);
}

/*
 * A reference taken on a page nobody holds (here the tail of a block allocated without
 * __GFP_COMP) is reported where it is taken, with the page: otherwise the matching put_page()
 * frees the page out of its block and the fault shows only when the block is freed.
 */
static void get_page_on_unheld_page_reports(struct ktest *t)
{
	struct page *pg = alloc_pages(GFP_KERNEL, 1);
	KASSERT_TRUE(t, pg != nullptr);
	KEXPECT_EQ(t, page_ref_count(pg + 1), 0);
	int dumps = text_log_count("page dumped because: get_page() on a page with no references");
	KASSERT_TRUE(t, dumps >= 0);

	ktest_expect_warnings(t, "mm/page_free.cpp", 1);
	get_page(pg + 1);
	KEXPECT_EQ(t, text_log_count("page dumped because: get_page() on a page with no references"),
		   dumps + 1);
	/* Held pages take references quietly. */
	get_page(pg);
	KEXPECT_EQ(t, page_ref_count(pg), 2);
	put_page(pg);

	set_page_count(pg + 1, 0);
	__free_pages(pg, 1);
}

static void order_above_max_fails(struct ktest *t)
{
	KEXPECT_EQ(t, alloc_pages(GFP_KERNEL | __GFP_NOWARN, MAX_ORDER), (struct page *)nullptr);
}

/* --- exact sizes and fragments ---------------------------------------------------------------- */

static void exact_allocations_keep_only_what_was_asked(struct ktest *t)
{
	struct {
		size_t size;
		unsigned int order;
		unsigned int kept;
	} cases[] = { { 5000, 1, 2 }, { 20000, 3, 5 }, { 4096, 0, 1 }, { 1, 0, 1 } };

	for (auto &c : cases) {
		KEXPECT_EQ(t, get_order(c.size), (int)c.order);
		char *p = (char *)alloc_pages_exact(c.size, GFP_KERNEL);
		KEXPECT_NE(t, p, (char *)nullptr);
		if (!p)
			continue;
		struct page *page = virt_to_page(p);
		for (unsigned int i = 0; i < (1U << c.order); i++)
			KEXPECT_EQ(t, page_ref_count(page + i), i < c.kept ? 1 : 0);
		memset(p, 0x5a, c.size);
		free_pages_exact(p, c.size);
		for (unsigned int i = 0; i < c.kept; i++)
			KEXPECT_EQ(t, page_ref_count(page + i), 0);
	}
	free_pages(0, 3); /* does nothing */
}

static void fragments_carve_downwards_and_reuse(struct ktest *t)
{
	static struct page_frag_cache nc;
	nc = {};

	char *a = (char *)page_frag_alloc(&nc, 2048, GFP_KERNEL);
	char *b = (char *)page_frag_alloc(&nc, 2048, GFP_KERNEL);
	KASSERT_NE(t, a, (char *)nullptr);
	KASSERT_NE(t, b, (char *)nullptr);
	KASSERT_EQ(t, (unsigned int)nc.size, 32768u);
	KEXPECT_EQ(t, a - (char *)nc.va, 30720L);
	KEXPECT_EQ(t, b - (char *)nc.va, 28672L);
	struct page *page = virt_to_page(nc.va);
	KEXPECT_TRUE(t, PageHead(page));

	/* Use up the page, give every fragment back, and the next request reuses it. */
	char *frags[16];
	frags[0] = a;
	frags[1] = b;
	for (int i = 2; i < 16; i++)
		frags[i] = (char *)page_frag_alloc(&nc, 2048, GFP_KERNEL);
	for (int i = 0; i < 16; i++) {
		KEXPECT_NE(t, frags[i], (char *)nullptr);
		page_frag_free(frags[i]);
	}
	void *va = nc.va;
	char *c = (char *)page_frag_alloc(&nc, 2048, GFP_KERNEL);
	KEXPECT_EQ(t, nc.va, va);
	KEXPECT_EQ(t, c - (char *)va, 30720L);
	page_frag_free(c);
	__page_frag_cache_drain(virt_to_page(nc.va), nc.pagecnt_bias);
	KEXPECT_EQ(t, page_ref_count(page), 0);
}

/* --- reserves and the context of the request ------------------------------------------- */

static int pfmemalloc_in_hardirq; /* -1 until the interrupt work has run */
static int pfmemalloc_was_hardirq;

static void pfmemalloc_probe(struct irq_work *w)
{
	(void)w;
	WRITE_ONCE(pfmemalloc_was_hardirq, in_irq() ? 1 : 0);
	WRITE_ONCE(pfmemalloc_in_hardirq, gfp_pfmemalloc_allowed(GFP_ATOMIC) ? 1 : 0);
}

/*
 * Reserve access belongs to the task that reclaims, not to an interrupt that happens to land
 * on it: an allocation from a hard interrupt arriving while a PF_MEMALLOC task runs must not
 * inherit the right to empty the reserves. In the task itself the flag grants it; an explicit
 * __GFP_NOMEMALLOC refuses it and __GFP_MEMALLOC grants it in any context.
 */
static void pfmemalloc_follows_the_context(struct ktest *t)
{
	DEFINE_IRQ_WORK(w, pfmemalloc_probe);
	unsigned int saved = current->flags & PF_MEMALLOC;

	KEXPECT_FALSE(t, gfp_pfmemalloc_allowed(GFP_KERNEL));
	current->flags |= PF_MEMALLOC;
	KEXPECT_TRUE(t, gfp_pfmemalloc_allowed(GFP_KERNEL));
	KEXPECT_FALSE(t, gfp_pfmemalloc_allowed(GFP_KERNEL | __GFP_NOMEMALLOC));

	/* The work raises a self-interrupt and runs in it, with this task as the interrupted one. */
	WRITE_ONCE(pfmemalloc_in_hardirq, -1);
	bool queued = irq_work_queue(&w);
	while (queued && READ_ONCE(pfmemalloc_in_hardirq) < 0)
		cpu_relax();
	irq_work_sync(&w);
	current->flags = (current->flags & ~PF_MEMALLOC) | saved;
	KASSERT_TRUE(t, queued);

	KEXPECT_EQ(t, READ_ONCE(pfmemalloc_was_hardirq), 1);
	KEXPECT_EQ(t, READ_ONCE(pfmemalloc_in_hardirq), 0);

	/* With bottom halves off the request counts as interrupt context too. */
	current->flags |= PF_MEMALLOC;
	local_bh_disable();
	bool in_bh = gfp_pfmemalloc_allowed(GFP_ATOMIC);
	bool in_bh_memalloc = gfp_pfmemalloc_allowed(GFP_ATOMIC | __GFP_MEMALLOC);
	local_bh_enable();
	current->flags = (current->flags & ~PF_MEMALLOC) | saved;
	KEXPECT_FALSE(t, in_bh);
	KEXPECT_TRUE(t, in_bh_memalloc);
}

KTEST_SUITE(page_alloc, KTEST_CASE(exhaust_dma_and_refill),
	    KTEST_CASE(buddy_invariants_every_zone),
	    KTEST_CASE(unmovable_request_steals_movable_block),
	    KTEST_CASE(fallback_choice_table), KTEST_CASE(pcp_burst_takes_no_zone_lock),
	    KTEST_CASE(atomic_and_reclaim_mask_warns_once),
	    KTEST_CASE(get_page_on_unheld_page_reports), KTEST_CASE(order_above_max_fails),
	    KTEST_CASE(exact_allocations_keep_only_what_was_asked),
	    KTEST_CASE(fragments_carve_downwards_and_reuse),
	    KTEST_CASE(pfmemalloc_follows_the_context));
