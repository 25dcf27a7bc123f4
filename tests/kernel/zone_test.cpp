/*
 * Nodes, zones and their set-up: the node's pages against the boot memory ranges, zone
 * boundaries and lists, the memory map and pageblock flags, the zone of an allocation mask,
 * per-CPU list sizes, watermark tests and statistics thresholds on hand-made zones.
 */
#include <quarn/ktest.h>
#include <quarn/mm.h>
#include <quarn/gfp.h>
#include <quarn/memblock.h>
#include "../../mm/internal.h"

/* The node's present pages are exactly the pages of its memory ranges. */
static void present_pages_match_node_ranges(struct ktest *t)
{
	unsigned long start, end, ranges = 0, zones = 0;
	int i, nid;

	for_each_mem_pfn_range(i, MAX_NUMNODES, &start, &end, &nid)
		ranges += end - start;
	for_each_online_node(nid) {
		pg_data_t *pgdat = NODE_DATA(nid);
		unsigned long node_zones = 0;
		for (int z = 0; z < MAX_NR_ZONES; z++)
			node_zones += pgdat->node_zones[z].present_pages;
		KEXPECT_EQ(t, node_zones, pgdat->node_present_pages);
		zones += node_zones;
	}
	KEXPECT_EQ(t, zones, ranges);
	/* Every managed page is counted once in the system total. */
	unsigned long managed = 0;
	struct zone *zone;
	for_each_zone(zone)
		managed += zone_managed_pages(zone);
	KEXPECT_EQ(t, managed, totalram_pages());
	KEXPECT_LE(t, managed, ranges);
}

static void zones_lie_within_their_limits(struct ktest *t)
{
	pg_data_t *pgdat = NODE_DATA(first_online_node);
	static const unsigned long limit[MAX_NR_ZONES] = { 0x1000, 0x100000, ~0UL, ~0UL, ~0UL };

	for (int z = 0; z < MAX_NR_ZONES; z++) {
		struct zone *zone = &pgdat->node_zones[z];
		if (!zone->spanned_pages)
			continue;
		KEXPECT_LE(t, zone_end_pfn(zone), limit[z]);
		KEXPECT_LE(t, zone->present_pages, zone->spanned_pages);
		KEXPECT_STREQ(t, zone->name, zone_names[z]);
		if (z > 0 && pgdat->node_zones[z - 1].spanned_pages)
			KEXPECT_GE(t, zone->zone_start_pfn, zone_end_pfn(&pgdat->node_zones[z - 1]));
	}
	KEXPECT_TRUE(t, populated_zone(&pgdat->node_zones[ZONE_DMA]));
	KEXPECT_FALSE(t, populated_zone(&pgdat->node_zones[ZONE_DEVICE]));
}

/* Both lists of a node hold its managed zones, highest type first, then end. */
static void zonelists_order_zones_from_highest(struct ktest *t)
{
	pg_data_t *pgdat = NODE_DATA(first_online_node);

	for (int l = 0; l < MAX_ZONELISTS; l++) {
		struct zoneref *z = pgdat->node_zonelists[l]._zonerefs;
		int expect = MAX_NR_ZONES;
		for (int type = MAX_NR_ZONES - 1; type >= 0; type--) {
			if (!managed_zone(&pgdat->node_zones[type]))
				continue;
			KEXPECT_EQ(t, z->zone, &pgdat->node_zones[type]);
			KEXPECT_EQ(t, z->zone_idx, type);
			KEXPECT_LT(t, type, expect);
			expect = type;
			z++;
		}
		KEXPECT_EQ(t, z->zone, (struct zone *)nullptr);
	}
	/* A node mask without any node leaves only the terminator. */
	nodemask_t none = NODE_MASK_NONE;
	struct zoneref *z = first_zones_zonelist(&pgdat->node_zonelists[0], ZONE_NORMAL, &none);
	KEXPECT_EQ(t, z->zone, (struct zone *)nullptr);
	/* Limiting the highest zone skips the higher entries. */
	z = first_zones_zonelist(&pgdat->node_zonelists[0], ZONE_DMA, nullptr);
	KEXPECT_EQ(t, z->zone, &pgdat->node_zones[ZONE_DMA]);
}

static void gfp_selects_zone_and_type(struct ktest *t)
{
	struct {
		gfp_t gfp;
		enum zone_type zone;
		int mt;
	} cases[] = {
		{ GFP_KERNEL, ZONE_NORMAL, MIGRATE_UNMOVABLE },
		{ GFP_KERNEL | __GFP_DMA, ZONE_DMA, MIGRATE_UNMOVABLE },
		{ GFP_DMA32 | __GFP_MOVABLE, ZONE_DMA32, MIGRATE_MOVABLE },
		{ __GFP_HIGHMEM | __GFP_MOVABLE, ZONE_MOVABLE, MIGRATE_MOVABLE },
		{ GFP_DMA | GFP_DMA32, ZONE_DMA, MIGRATE_UNMOVABLE },
		{ __GFP_HIGHMEM, ZONE_NORMAL, MIGRATE_UNMOVABLE },
		{ __GFP_RECLAIMABLE, ZONE_NORMAL, MIGRATE_RECLAIMABLE },
		{ GFP_HIGHUSER_MOVABLE, ZONE_MOVABLE, MIGRATE_MOVABLE },
	};
	int saved = page_group_by_mobility_disabled;

	page_group_by_mobility_disabled = 0;
	for (auto &c : cases) {
		KEXPECT_EQ(t, gfp_zone(c.gfp), c.zone);
		KEXPECT_EQ(t, gfpflags_to_migratetype(c.gfp), c.mt);
	}
	page_group_by_mobility_disabled = 1;
	KEXPECT_EQ(t, gfpflags_to_migratetype(__GFP_MOVABLE), (int)MIGRATE_UNMOVABLE);
	page_group_by_mobility_disabled = saved;
}

static void memory_map_covers_ram(struct ktest *t)
{
	unsigned long start, end;
	int i, nid;

	for_each_mem_pfn_range(i, MAX_NUMNODES, &start, &end, &nid) {
		KEXPECT_TRUE(t, pfn_valid(start));
		KEXPECT_TRUE(t, pfn_valid(end - 1));
		struct page *page = pfn_to_page(end - 1);
		KEXPECT_EQ(t, page_to_pfn(page), end - 1);
		KEXPECT_EQ(t, page_to_nid(page), nid);
		KEXPECT_TRUE(t, zone_spans_pfn(page_zone(page), end - 1));
	}
	KEXPECT_FALSE(t, pfn_valid(1UL << 34));
	KEXPECT_FALSE(t, pfn_valid(((unsigned long)__highest_present_section_nr + 1) << PFN_SECTION_SHIFT));
	/* A kernel address and its descriptor lead back to each other. */
	static char probe[64];
	struct page *page = virt_to_page(probe);
	KEXPECT_EQ(t, page_to_phys(page), __pa(probe) & PAGE_MASK);
	KEXPECT_TRUE(t, PageReserved(page));
}

/* Two pageblocks whose flags share a word keep their own values. */
static void pageblock_flags_are_independent(struct ktest *t)
{
	struct zone *zone = &NODE_DATA(first_online_node)->node_zones[ZONE_DMA];
	unsigned long pfn = ALIGN(zone->zone_start_pfn, pageblock_nr_pages);
	struct page *a = pfn_to_page(pfn), *b = pfn_to_page(pfn + pageblock_nr_pages);
	int old_a = get_pageblock_migratetype(a), old_b = get_pageblock_migratetype(b);
	int saved = page_group_by_mobility_disabled;

	zone_lock_irqsave_guard guard(zone);
	set_pageblock_migratetype(a, MIGRATE_RECLAIMABLE);
	set_pageblock_migratetype(b, MIGRATE_ISOLATE);
	set_pageblock_skip(a, pfn);
	KEXPECT_EQ(t, get_pageblock_migratetype(a), (int)MIGRATE_RECLAIMABLE);
	KEXPECT_EQ(t, get_pageblock_migratetype(b), (int)MIGRATE_ISOLATE);
	KEXPECT_TRUE(t, get_pageblock_skip(a, pfn));
	KEXPECT_FALSE(t, get_pageblock_skip(b, pfn + pageblock_nr_pages));
	clear_pageblock_skip(a, pfn);
	KEXPECT_EQ(t, get_pageblock_migratetype(a), (int)MIGRATE_RECLAIMABLE);

	/* Without mobility grouping the per-CPU types collapse; the others are kept. */
	page_group_by_mobility_disabled = 1;
	set_pageblock_migratetype(a, MIGRATE_MOVABLE);
	set_pageblock_migratetype(b, MIGRATE_CMA);
	KEXPECT_EQ(t, get_pageblock_migratetype(a), (int)MIGRATE_UNMOVABLE);
	KEXPECT_EQ(t, get_pageblock_migratetype(b), (int)MIGRATE_CMA);
	page_group_by_mobility_disabled = saved;

	set_pageblock_migratetype(a, old_a);
	set_pageblock_migratetype(b, old_b);
}

static void batch_sizes_follow_zone_size(struct ktest *t)
{
	static struct zone z;
	struct {
		long managed;
		int batch;
	} cases[] = { { 262144, 63 }, { 1048576, 63 }, { 16384, 3 }, { 4095, 0 }, { 0, 0 } };

	for (auto &c : cases) {
		atomic_long_set(&z.managed_pages, c.managed);
		KEXPECT_EQ(t, zone_batchsize(&z), c.batch);
	}
}

/* The order-0 watermark test on a zone without free lists. */
static void watermark_reserves(struct ktest *t)
{
	static struct zone z;
	z = {};
	z.lowmem_reserve[ZONE_NORMAL] = 100;
	struct {
		long free_pages;
		unsigned long mark;
		int classzone;
		unsigned int flags;
		bool ok;
	} cases[] = {
		{ 1001, 1000, ZONE_DMA, 0, true },
		{ 1000, 1000, ZONE_DMA, 0, false },
		{ 1000, 1000, ZONE_NORMAL, 0, false },
		{ 1101, 1000, ZONE_NORMAL, 0, true },
		{ 501, 1000, ZONE_DMA, PA_RESERVE_HIGH, true },
		{ 500, 1000, ZONE_DMA, PA_RESERVE_HIGH, false },
		{ 751, 1000, ZONE_DMA, PA_RESERVE_ATOMIC, true },
		{ 501, 1000, ZONE_DMA, PA_RESERVE_OOM, true },
		{ 376, 1000, ZONE_DMA, PA_RESERVE_HIGH | PA_RESERVE_ATOMIC, true },
	};
	for (auto &c : cases)
		KEXPECT_EQ(t, __zone_watermark_ok(&z, 0, c.mark, c.classzone, c.flags, c.free_pages), c.ok);

	/* The high-atomic reserve counts against everyone else. */
	z.nr_reserved_highatomic = 512;
	KEXPECT_FALSE(t, __zone_watermark_ok(&z, 0, 1000, ZONE_DMA, 0, 1501));
	KEXPECT_TRUE(t, __zone_watermark_ok(&z, 0, 1000, ZONE_DMA, PA_RESERVE_ATOMIC, 1001));
}

static void stat_thresholds(struct ktest *t)
{
	static struct zone z;
	z = {};
	atomic_long_set(&z.managed_pages, 4194304); /* 16 GiB */
	int cpus = (int)max(1u, num_online_cpus());
	KEXPECT_EQ(t, calculate_normal_threshold(&z), min(125, 2 * fls((unsigned)cpus) * 9));
	z._watermark[WMARK_MIN] = 1000;
	z._watermark[WMARK_LOW] = 1000;
	KEXPECT_EQ(t, calculate_pressure_threshold(&z), 1);
	z._watermark[WMARK_LOW] = 1000 + 300 * (unsigned long)cpus;
	KEXPECT_EQ(t, calculate_pressure_threshold(&z), 125);
}

static void node_state_and_distance(struct ktest *t)
{
	int nid = first_online_node;

	KEXPECT_TRUE(t, node_online(nid));
	KEXPECT_TRUE(t, node_state(nid, N_MEMORY));
	KEXPECT_TRUE(t, node_state(nid, N_NORMAL_MEMORY));
	KEXPECT_FALSE(t, node_online(-1));
	KEXPECT_EQ(t, nr_online_nodes, (unsigned int)num_online_nodes());
	KEXPECT_EQ(t, (int)nr_node_ids, nid + 1);
	KEXPECT_EQ(t, node_distance(3, 3), 10);
	KEXPECT_EQ(t, node_distance(3, 4), 20);
	KEXPECT_EQ(t, NODE_DATA(nid)->node_id, nid);
	/* The policy zone is the highest managed zone below the movable one. */
	int highest = ZONE_DMA;
	for (int z = ZONE_DMA; z <= ZONE_NORMAL; z++)
		if (managed_zone(&NODE_DATA(nid)->node_zones[z]))
			highest = z;
	KEXPECT_EQ(t, (int)policy_zone, highest);
}

KTEST_SUITE(zone, KTEST_CASE(present_pages_match_node_ranges),
	    KTEST_CASE(zones_lie_within_their_limits), KTEST_CASE(zonelists_order_zones_from_highest),
	    KTEST_CASE(gfp_selects_zone_and_type), KTEST_CASE(memory_map_covers_ram),
	    KTEST_CASE(pageblock_flags_are_independent), KTEST_CASE(batch_sizes_follow_zone_size),
	    KTEST_CASE(watermark_reserves), KTEST_CASE(stat_thresholds),
	    KTEST_CASE(node_state_and_distance));
