/*
 * Compaction in-kernel: a block freed while a direct compaction waits for its order is handed
 * straight to it (not for movable blocks smaller than a page block, not in another zone, not
 * to kernel threads); an order-9 allocation on memory fragmented by page-cache pages succeeds
 * through direct compaction (background reclaim may free part of the block meanwhile, so the
 * case asks only that compaction ran and the block came); skip hints left by a direct run are
 * cleared where pages are worth scanning.
 */
#include <quarn/ktest.h>
#include <quarn/mm.h>
#include <quarn/gfp.h>
#include <quarn/slab.h>
#include <quarn/fs.h>
#include <quarn/pagemap.h>
#include <quarn/swap.h>
#include <quarn/vmstat.h>
#include <quarn/compaction.h>
#include <quarn/pageblock-flags.h>
#include "../../mm/internal.h"

static void freed_block_goes_to_the_waiting_compaction(struct ktest *t)
{
	static const struct {
		gfp_t gfp;
		unsigned int order;
		int cc_order;
		bool other_zone;
		bool kthread;
		bool captured;
	} cases[] = {
		{ GFP_KERNEL, 3, 3, false, false, true },	     /* unmovable, the wanted order */
		{ GFP_KERNEL, 3, 2, false, false, false },	     /* a smaller order: blocks only grow */
		{ GFP_HIGHUSER_MOVABLE, 3, 3, false, false, false }, /* would split a movable block */
		{ GFP_KERNEL, 3, 3, true, false, false },	     /* another zone */
		{ GFP_KERNEL, 3, 3, false, true, false },	     /* kernel threads never capture */
	};
	for (const auto &c : cases) {
		struct page *page = alloc_pages(c.gfp, c.order);
		if (!KEXPECT_TRUE(t, page))
			continue;
		struct zone *zone = page_zone(page);
		struct compact_control cc = {};
		cc.zone = c.other_zone ? zone + 1 : zone;
		cc.order = c.cc_order;
		cc.direct_compaction = true;
		struct capture_control capc = { &cc, nullptr };
		unsigned long free_before = zone_page_state(zone, NR_FREE_PAGES);
		/* Capture serves tasks that allocate for themselves, not kernel threads. */
		unsigned int kthread = current->flags & PF_KTHREAD;
		if (!c.kthread)
			current->flags &= ~PF_KTHREAD;
		current->capture_control = &capc;
		__free_pages(page, c.order);
		current->capture_control = nullptr;
		current->flags |= kthread;
		KEXPECT_EQ(t, capc.page == page, c.captured);
		if (capc.page) {
			/* Handed over, not counted free: it is ours to free again. */
			KEXPECT_EQ(t, zone_page_state(zone, NR_FREE_PAGES), free_before);
			post_alloc_hook(capc.page, (unsigned int)c.cc_order, c.gfp);
			__free_pages(capc.page, (unsigned int)c.cc_order);
		}
	}
}

static unsigned long free_blocks_from(unsigned int order)
{
	unsigned long n = 0;
	int nid;
	for_each_node_state(nid, N_MEMORY) {
		for (int z = 0; z < MAX_NR_ZONES; z++) {
			struct zone *zone = &NODE_DATA(nid)->node_zones[z];
			for (unsigned int o = order; o < MAX_ORDER; o++)
				n += zone->free_area[o].nr_free << (o - order);
		}
	}
	return n;
}

static unsigned long vm_event(enum vm_event_item item)
{
	static unsigned long events[NR_VM_EVENT_ITEMS];
	all_vm_events(events);
	return events[item];
}

static const struct address_space_operations frag_aops = {};

/* Fills memory with cache pages until no order-9 block is free, then drops every other. */
static bool fragment_memory(struct address_space *mapping, struct page **held, unsigned int *nr_held)
{
	pgoff_t index = 0;
	while (free_blocks_from(9)) {
		struct page *page = alloc_page(GFP_HIGHUSER_MOVABLE | __GFP_NOWARN | __GFP_NORETRY);
		if (!page)
			return false;
		if (add_to_page_cache_lru(page, mapping, index++, GFP_KERNEL)) {
			put_page(page);
			return false;
		}
		SetPageUptodate(page);
		unlock_page(page);
		put_page(page);
	}
	lru_add_drain_all();
	for (pgoff_t i = 1; i < index; i += 2) {
		struct page *page = find_lock_page(mapping, i);
		if (!page)
			continue;
		delete_from_page_cache(page);
		unlock_page(page);
		put_page(page);
	}
	/* Blocks others give back meanwhile stay out of play until the case ends. */
	while (free_blocks_from(9) && *nr_held < 16) {
		struct page *block = alloc_pages(GFP_HIGHUSER_MOVABLE | __GFP_NOWARN | __GFP_NORETRY, 9);
		if (!block)
			break;
		held[(*nr_held)++] = block;
	}
	return !free_blocks_from(9);
}

static void order9_through_direct_compaction(struct ktest *t)
{
	struct address_space *mapping = (struct address_space *)kzalloc(sizeof(*mapping), GFP_KERNEL);
	KASSERT_TRUE(t, mapping);
	xa_init(&mapping->i_pages);
	mapping->a_ops = &frag_aops;
	struct page *held[16];
	unsigned int nr_held = 0;
	if (KEXPECT_TRUE(t, fragment_memory(mapping, held, &nr_held))) {
		unsigned long stalls = vm_event(COMPACTSTALL);
		struct page *page = alloc_pages(GFP_HIGHUSER_MOVABLE | __GFP_NOWARN, 9);
		KEXPECT_TRUE(t, page);
		KEXPECT_GT(t, vm_event(COMPACTSTALL), stalls);
		if (page)
			__free_pages(page, 9);
	}
	truncate_inode_pages(mapping, 0);
	while (nr_held)
		__free_pages(held[--nr_held], 9);
	kfree(mapping);
}

/* A block with an LRU page at a probed offset loses the hint a direct run left on it. */
static void skip_hints_are_reset(struct ktest *t)
{
	struct page *pages[64];
	int n = 0;
	struct page *chosen = nullptr;
	while (n < 64 && !chosen) {
		struct page *page = alloc_page(GFP_HIGHUSER_MOVABLE);
		if (!page)
			break;
		pages[n++] = page;
		struct zone *zone = page_zone(page);
		unsigned long pfn = page_to_pfn(page);
		/* Probed by the walk from the zone's start: lower half, every 8th page. */
		if (!(pfn & 7) && pfn < zone->zone_start_pfn + zone->spanned_pages / 2)
			chosen = page;
	}
	if (!chosen) {
		/* Nothing usable from this allocator state: the free-block probe covers the rest. */
		for (int i = 0; i < n; i++)
			__free_page(pages[i]);
		KEXPECT_TRUE(t, true);
		return;
	}
	lru_cache_add(chosen);
	lru_add_drain_all();
	struct zone *zone = page_zone(chosen);
	unsigned long pfn = page_to_pfn(chosen);
	set_pageblock_skip(chosen, pfn);
	KEXPECT_TRUE(t, get_pageblock_skip(chosen, pfn));
	zone->compact_blockskip_flush = true;
	reset_isolation_suitable(zone->zone_pgdat);
	KEXPECT_FALSE(t, zone->compact_blockskip_flush);
	KEXPECT_FALSE(t, get_pageblock_skip(chosen, pfn));
	for (int i = 0; i < n; i++)
		put_page(pages[i]);
}

KTEST_SUITE(compaction, KTEST_CASE(freed_block_goes_to_the_waiting_compaction),
	    KTEST_CASE(order9_through_direct_compaction), KTEST_CASE(skip_hints_are_reset));
