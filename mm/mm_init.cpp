/*
 * Boot-time zone and memory-map set-up: zone boundaries and the movable zone, node and zone
 * descriptors, page descriptors of every frame, and the node states.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/string.h>
#include <quarn/memblock.h>
#include <quarn/mm.h>
#include <quarn/topology.h>
#include <quarn/spinlock.h>
#include "internal.h"

/* Node states: at first node 0 is online, has memory and CPUs, and every node is possible. */
nodemask_t node_states[NR_NODE_STATES] = {
	NODE_MASK_ALL,             /* N_POSSIBLE */
	nodemask_t{ { 1UL } },     /* N_ONLINE */
	nodemask_t{ { 1UL } },     /* N_NORMAL_MEMORY */
	nodemask_t{ { 1UL } },     /* N_MEMORY */
	nodemask_t{ { 1UL } },     /* N_CPU */
};
unsigned int nr_node_ids = MAX_NUMNODES;
unsigned int nr_online_nodes = 1;

void node_set_state(int node, enum node_states state)
{
	__node_set(node, &node_states[state]);
	if (state == N_ONLINE)
		nr_online_nodes = (unsigned int)num_node_state(N_ONLINE);
}

void node_clear_state(int node, enum node_states state)
{
	__node_clear(node, &node_states[state]);
	if (state == N_ONLINE)
		nr_online_nodes = (unsigned int)num_node_state(N_ONLINE);
}

bool node_online(int node)
{
	return node >= 0 && node < MAX_NUMNODES && node_state(node, N_ONLINE);
}

const char *const zone_names[MAX_NR_ZONES] = { "DMA", "DMA32", "Normal", "Movable", "Device" };
const char *const migratetype_names[MIGRATE_TYPES] = { "Unmovable", "Movable", "Reclaimable",
						       "HighAtomic", "CMA", "Isolate" };

unsigned long arch_zone_lowest_possible_pfn[MAX_NR_ZONES];
unsigned long arch_zone_highest_possible_pfn[MAX_NR_ZONES];
unsigned long zone_movable_pfn[MAX_NUMNODES];
static unsigned long required_kernelcore, required_kernelcore_percent;
static unsigned long required_movablecore, required_movablecore_percent;
static bool mirrored_kernelcore;
static int movable_zone;
unsigned long dma_reserve;
unsigned long nr_kernel_pages, nr_all_pages;
unsigned long highest_memmap_pfn;

/* Owned by memory hot-plug ("movable_node"): hot-pluggable memory goes to the movable zone. */
extern bool movable_node_enabled;

/* --- boot options ---------------------------------------------------------------------------- */

static int __init cmdline_parse_core(char *p, unsigned long *core, unsigned long *percent)
{
	char *endptr;

	if (!p)
		return -EINVAL;
	unsigned long long coremem = simple_strtoull(p, &endptr, 0);
	if (*endptr == '%') {
		/* Stored even when out of range, with a warning. */
		WARN_ON(coremem > 100);
		*percent = (unsigned long)coremem;
	} else {
		coremem = memparse(p, &p);
		*core = (unsigned long)(coremem >> PAGE_SHIFT);
		*percent = 0;
	}
	return 0;
}

static int __init cmdline_parse_kernelcore(char *p)
{
	if (p && !strcmp(p, "mirror")) {
		mirrored_kernelcore = true;
		return 0;
	}
	return cmdline_parse_core(p, &required_kernelcore, &required_kernelcore_percent);
}
early_param("kernelcore", cmdline_parse_kernelcore);

static int __init cmdline_parse_movablecore(char *p)
{
	return cmdline_parse_core(p, &required_movablecore, &required_movablecore_percent);
}
early_param("movablecore", cmdline_parse_movablecore);

/* --- node ranges ------------------------------------------------------------------------------ */

void __init get_pfn_range_for_nid(unsigned int nid, unsigned long *start_pfn,
				  unsigned long *end_pfn)
{
	unsigned long this_start_pfn, this_end_pfn;
	int i;

	*start_pfn = ULONG_MAX;
	*end_pfn = 0;
	for_each_mem_pfn_range(i, (int)nid, &this_start_pfn, &this_end_pfn, nullptr) {
		*start_pfn = min(*start_pfn, this_start_pfn);
		*end_pfn = max(*end_pfn, this_end_pfn);
	}
	if (*start_pfn == ULONG_MAX)
		*start_pfn = 0;
}

static unsigned long __init find_min_pfn_for_node(int nid)
{
	unsigned long min_pfn = ULONG_MAX, start_pfn;
	int i;

	for_each_mem_pfn_range(i, nid, &start_pfn, nullptr, nullptr)
		min_pfn = min(min_pfn, start_pfn);
	if (min_pfn == ULONG_MAX) {
		pr_warn("Could not find start_pfn for node %d\n", nid);
		return 0;
	}
	return min_pfn;
}

unsigned long __init find_min_pfn_with_active_regions(void)
{
	return find_min_pfn_for_node(MAX_NUMNODES);
}

unsigned long __absent_pages_in_range(int nid, unsigned long range_start_pfn,
				      unsigned long range_end_pfn)
{
	unsigned long nr_absent = range_end_pfn - range_start_pfn;
	unsigned long start_pfn, end_pfn;
	int i;

	for_each_mem_pfn_range(i, nid, &start_pfn, &end_pfn, nullptr) {
		start_pfn = clamp(start_pfn, range_start_pfn, range_end_pfn);
		end_pfn = clamp(end_pfn, range_start_pfn, range_end_pfn);
		nr_absent -= end_pfn - start_pfn;
	}
	return nr_absent;
}

unsigned long absent_pages_in_range(unsigned long start_pfn, unsigned long end_pfn)
{
	return __absent_pages_in_range(MAX_NUMNODES, start_pfn, end_pfn);
}

unsigned long __init node_map_pfn_alignment(void)
{
	unsigned long accl_mask = 0, last_end = 0;
	unsigned long start, end, mask;
	int last_nid = NUMA_NO_NODE;
	int i, nid;

	for_each_mem_pfn_range(i, MAX_NUMNODES, &start, &end, &nid) {
		if (!start || last_nid < 0 || last_nid == nid) {
			last_nid = nid;
			last_end = end;
			continue;
		}
		/* Start with a mask granular enough to pin-point to the start pfn. */
		mask = ~((1UL << __ffs(start)) - 1);
		while (mask && last_end <= (start & (mask << 1)))
			mask <<= 1;
		accl_mask |= mask;
	}
	return ~accl_mask + 1;
}

int __early_pfn_to_nid(unsigned long pfn, struct mminit_pfnnid_cache *state)
{
	unsigned long start_pfn, end_pfn;

	if (state->last_start <= pfn && pfn < state->last_end)
		return state->last_nid;
	int nid = memblock_search_pfn_nid(pfn, &start_pfn, &end_pfn);
	if (nid != -1) {
		state->last_start = start_pfn;
		state->last_end = end_pfn;
		state->last_nid = nid;
	}
	return nid;
}

static DEFINE_SPINLOCK(early_pfn_lock);
static struct mminit_pfnnid_cache early_pfnnid_cache;

int early_pfn_to_nid(unsigned long pfn)
{
	spin_irqsave_guard guard(&early_pfn_lock);
	int nid = __early_pfn_to_nid(pfn, &early_pfnnid_cache);
	if (nid < 0)
		nid = first_online_node;
	return nid;
}

void __init setup_nr_node_ids(void)
{
	unsigned int highest = (unsigned int)find_last_bit(node_possible_map.bits, MAX_NUMNODES);
	nr_node_ids = highest + 1;
}

void __init set_dma_reserve(unsigned long new_dma_reserve)
{
	dma_reserve = new_dma_reserve;
}

void __init sparse_memory_present_with_active_regions(int nid)
{
	unsigned long start_pfn, end_pfn;
	int i, this_nid;

	for_each_mem_pfn_range(i, nid, &start_pfn, &end_pfn, &this_nid)
		memory_present(this_nid, start_pfn, end_pfn);
}

void __init free_bootmem_with_active_regions(int nid, unsigned long max_low_pfn)
{
	unsigned long start_pfn, end_pfn;
	int i, this_nid;

	for_each_mem_pfn_range(i, nid, &start_pfn, &end_pfn, &this_nid) {
		start_pfn = min(start_pfn, max_low_pfn);
		end_pfn = min(end_pfn, max_low_pfn);
		if (start_pfn < end_pfn)
			(void)memblock_free(PFN_PHYS(start_pfn), PFN_PHYS(end_pfn) - PFN_PHYS(start_pfn));
	}
}

/* --- descriptors of unavailable frames ------------------------------------------------------ */

static u64 __init zero_pfn_range(unsigned long spfn, unsigned long epfn)
{
	u64 pgcnt = 0;

	for (unsigned long pfn = spfn; pfn < epfn; pfn++) {
		if (!pfn_valid(ALIGN_DOWN(pfn, pageblock_nr_pages))) {
			pfn = ALIGN_DOWN(pfn, pageblock_nr_pages) + pageblock_nr_pages - 1;
			continue;
		}
		memset(pfn_to_page(pfn), 0, sizeof(struct page));
		pgcnt++;
	}
	return pgcnt;
}

void __init zero_resv_unavail(void)
{
	phys_addr_t start, end;
	u64 i, pgcnt = 0;
	phys_addr_t next = 0;

	for_each_mem_range(i, &memblock.memory, nullptr, NUMA_NO_NODE, MEMBLOCK_NONE, &start, &end,
			   nullptr) {
		if (next < start)
			pgcnt += zero_pfn_range(PFN_DOWN(next), PFN_UP(start));
		next = end;
	}
	pgcnt += zero_pfn_range(PFN_DOWN(next), round_up(max_pfn, PAGES_PER_SECTION));
	if (pgcnt)
		pr_info("Zeroed struct page in unavailable ranges: %lld pages", (long long)pgcnt);
}

/* --- the movable zone ----------------------------------------------------------------------- */

static void __init find_usable_zone_for_movable(void)
{
	int zone_index;

	for (zone_index = MAX_NR_ZONES - 1; zone_index >= 0; zone_index--) {
		if (zone_index == ZONE_MOVABLE)
			continue;
		if (arch_zone_highest_possible_pfn[zone_index] > arch_zone_lowest_possible_pfn[zone_index])
			break;
	}
	VM_BUG_ON(zone_index == -1);
	movable_zone = zone_index < 0 ? 0 : zone_index;
}

static void __init find_zone_movable_pfns_for_nodes(void)
{
	unsigned long start_pfn, end_pfn;
	unsigned long totalpages = 0;
	unsigned long kernelcore_node, kernelcore_remaining;
	nodemask_t saved_node_state = node_states[N_MEMORY];
	unsigned long usable_startpfn;
	int i, nid, usable_nodes;

	for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, &nid) {
		unsigned long pages = end_pfn - start_pfn;
		totalpages += pages;
		if (pages)
			node_set_state(nid, N_MEMORY);
	}
	usable_nodes = num_node_state(N_MEMORY);

	find_usable_zone_for_movable();

	if (movable_node_enabled) {
		struct memblock_region *r;
		bool any = false;
		for_each_memblock(memory, r) {
			if (!memblock_is_hotpluggable(r))
				continue;
			nid = r->nid;
			usable_startpfn = PFN_DOWN(r->base);
			zone_movable_pfn[nid] = zone_movable_pfn[nid] ?
						min(usable_startpfn, zone_movable_pfn[nid]) :
						usable_startpfn;
			any = true;
		}
		if (any)
			goto out2;
	}

	if (mirrored_kernelcore) {
		bool mem_below_4gb_not_mirrored = false;
		struct memblock_region *r;
		for_each_memblock(memory, r) {
			if (memblock_is_mirror(r))
				continue;
			nid = r->nid;
			usable_startpfn = memblock_region_memory_base_pfn(r);
			if (usable_startpfn < 0x100000) {
				mem_below_4gb_not_mirrored = true;
				continue;
			}
			zone_movable_pfn[nid] = zone_movable_pfn[nid] ?
						min(usable_startpfn, zone_movable_pfn[nid]) :
						usable_startpfn;
		}
		if (mem_below_4gb_not_mirrored)
			pr_warn("This configuration results in unmirrored kernel memory.\n");
		goto out2;
	}

	if (required_kernelcore_percent)
		required_kernelcore = (totalpages * 100 * required_kernelcore_percent) / 10000UL;
	if (required_movablecore_percent)
		required_movablecore = (totalpages * 100 * required_movablecore_percent) / 10000UL;

	if (required_movablecore) {
		unsigned long corepages;
		required_movablecore = roundup(required_movablecore, MAX_ORDER_NR_PAGES);
		required_movablecore = min(totalpages, required_movablecore);
		corepages = totalpages - required_movablecore;
		required_kernelcore = max(required_kernelcore, corepages);
	}

	/* No movable zone when it would take nothing, or everything. */
	if (!required_kernelcore || required_kernelcore >= totalpages)
		goto out;

	usable_startpfn = arch_zone_lowest_possible_pfn[movable_zone];

restart:
	kernelcore_node = required_kernelcore / (unsigned long)usable_nodes;
	for_each_node_state(nid, N_MEMORY) {
		unsigned long start_pfn_r, end_pfn_r;
		if (required_kernelcore < kernelcore_node)
			kernelcore_node = required_kernelcore / (unsigned long)usable_nodes;
		kernelcore_remaining = kernelcore_node;

		for_each_mem_pfn_range(i, nid, &start_pfn_r, &end_pfn_r, nullptr) {
			unsigned long size_pages;

			start_pfn_r = max(start_pfn_r, zone_movable_pfn[nid]);
			if (start_pfn_r >= end_pfn_r)
				continue;
			/* Kernel memory below the usable start counts against this node's share. */
			if (start_pfn_r < usable_startpfn) {
				unsigned long kernel_pages = min(end_pfn_r, usable_startpfn) - start_pfn_r;
				kernelcore_remaining -= min(kernel_pages, kernelcore_remaining);
				required_kernelcore -= min(kernel_pages, required_kernelcore);
				if (end_pfn_r <= usable_startpfn) {
					zone_movable_pfn[nid] = end_pfn_r;
					continue;
				}
				start_pfn_r = usable_startpfn;
			}
			size_pages = end_pfn_r - start_pfn_r;
			if (size_pages > kernelcore_remaining)
				size_pages = kernelcore_remaining;
			zone_movable_pfn[nid] = start_pfn_r + size_pages;
			required_kernelcore -= min(required_kernelcore, size_pages);
			kernelcore_remaining -= size_pages;
			if (!kernelcore_remaining)
				break;
		}
	}

	/* Spread what is left over the nodes that still had room. */
	usable_nodes--;
	if (usable_nodes && required_kernelcore > (unsigned long)usable_nodes)
		goto restart;

out2:
	for (nid = 0; nid < MAX_NUMNODES; nid++)
		zone_movable_pfn[nid] = roundup(zone_movable_pfn[nid], MAX_ORDER_NR_PAGES);
out:
	node_states[N_MEMORY] = saved_node_state;
}

static void adjust_zone_range_for_zone_movable(int nid, unsigned long zone_type,
					       unsigned long node_start_pfn,
					       unsigned long node_end_pfn,
					       unsigned long *zone_start_pfn,
					       unsigned long *zone_end_pfn)
{
	if (!zone_movable_pfn[nid])
		return;
	if (zone_type == ZONE_MOVABLE) {
		*zone_start_pfn = zone_movable_pfn[nid];
		*zone_end_pfn = min(node_end_pfn, arch_zone_highest_possible_pfn[movable_zone]);
	} else if (!mirrored_kernelcore && *zone_start_pfn < zone_movable_pfn[nid] &&
		   *zone_end_pfn > zone_movable_pfn[nid]) {
		*zone_end_pfn = zone_movable_pfn[nid];
	} else if (*zone_start_pfn >= zone_movable_pfn[nid]) {
		*zone_start_pfn = *zone_end_pfn;
	}
}

static unsigned long zone_spanned_pages_in_node(int nid, unsigned long zone_type,
						unsigned long node_start_pfn,
						unsigned long node_end_pfn,
						unsigned long *zone_start_pfn,
						unsigned long *zone_end_pfn)
{
	unsigned long zone_low = arch_zone_lowest_possible_pfn[zone_type];
	unsigned long zone_high = arch_zone_highest_possible_pfn[zone_type];

	if (!node_start_pfn && !node_end_pfn)
		return 0;
	*zone_start_pfn = clamp(node_start_pfn, zone_low, zone_high);
	*zone_end_pfn = clamp(node_end_pfn, zone_low, zone_high);
	adjust_zone_range_for_zone_movable(nid, zone_type, node_start_pfn, node_end_pfn,
					   zone_start_pfn, zone_end_pfn);
	if (*zone_end_pfn < node_start_pfn || *zone_start_pfn > node_end_pfn)
		return 0;
	*zone_end_pfn = min(*zone_end_pfn, node_end_pfn);
	*zone_start_pfn = max(*zone_start_pfn, node_start_pfn);
	return *zone_end_pfn - *zone_start_pfn;
}

static unsigned long zone_absent_pages_in_node(int nid, unsigned long zone_type,
					       unsigned long node_start_pfn,
					       unsigned long node_end_pfn)
{
	unsigned long zone_low = arch_zone_lowest_possible_pfn[zone_type];
	unsigned long zone_high = arch_zone_highest_possible_pfn[zone_type];

	if (!node_start_pfn && !node_end_pfn)
		return 0;
	unsigned long zone_start_pfn = clamp(node_start_pfn, zone_low, zone_high);
	unsigned long zone_end_pfn = clamp(node_end_pfn, zone_low, zone_high);
	adjust_zone_range_for_zone_movable(nid, zone_type, node_start_pfn, node_end_pfn,
					   &zone_start_pfn, &zone_end_pfn);
	unsigned long nr_absent = __absent_pages_in_range(nid, zone_start_pfn, zone_end_pfn);

	/* Mirror mode: mirrored memory is not movable, unmirrored memory is not normal. */
	if (mirrored_kernelcore && zone_movable_pfn[nid] &&
	    (zone_type == ZONE_MOVABLE || zone_type == ZONE_NORMAL)) {
		struct memblock_region *r;
		for_each_memblock(memory, r) {
			unsigned long start_pfn = clamp(memblock_region_memory_base_pfn(r),
							zone_start_pfn, zone_end_pfn);
			unsigned long end_pfn = clamp(memblock_region_memory_end_pfn(r),
						      zone_start_pfn, zone_end_pfn);
			if (zone_type == ZONE_MOVABLE && memblock_is_mirror(r))
				nr_absent += end_pfn - start_pfn;
			if (zone_type == ZONE_NORMAL && !memblock_is_mirror(r))
				nr_absent += end_pfn - start_pfn;
		}
	}
	return nr_absent;
}

static void __init calculate_node_totalpages(struct pglist_data *pgdat, unsigned long node_start_pfn,
					     unsigned long node_end_pfn)
{
	unsigned long realtotalpages = 0, totalpages = 0;

	for (int i = 0; i < MAX_NR_ZONES; i++) {
		struct zone *zone = pgdat->node_zones + i;
		unsigned long zone_start_pfn = 0, zone_end_pfn = 0;
		unsigned long spanned = zone_spanned_pages_in_node(pgdat->node_id, (unsigned long)i,
								   node_start_pfn, node_end_pfn,
								   &zone_start_pfn, &zone_end_pfn);
		unsigned long absent = zone_absent_pages_in_node(pgdat->node_id, (unsigned long)i,
								 node_start_pfn, node_end_pfn);
		if (!spanned)
			absent = 0;
		zone->zone_start_pfn = spanned ? zone_start_pfn : 0;
		zone->spanned_pages = spanned;
		zone->present_pages = spanned - absent;
		totalpages += spanned;
		realtotalpages += spanned - absent;
	}
	pgdat->node_spanned_pages = totalpages;
	pgdat->node_present_pages = realtotalpages;
	pr_debug("On node %d totalpages: %lu\n", pgdat->node_id, realtotalpages);
}

/* --- node and zone descriptors ---------------------------------------------------------------- */

static void pgdat_wait_init(struct pgdat_wait_queue *wq)
{
	spin_lock_init(&wq->lock);
	INIT_LIST_HEAD(&wq->head);
}

void pgdat_init_internals(struct pglist_data *pgdat)
{
	spin_lock_init(&pgdat->node_size_lock);
	spin_lock_init(&pgdat->lru_lock);
	spin_lock_init(&pgdat->deferred_split_queue.split_queue_lock);
	INIT_LIST_HEAD(&pgdat->deferred_split_queue.split_queue);
	pgdat->deferred_split_queue.split_queue_len = 0;
	pgdat_wait_init(&pgdat->kcompactd_wait);
	pgdat_wait_init(&pgdat->raroze_wait);
	pgdat_wait_init(&pgdat->pfmemalloc_wait);
	lruvec_init(&pgdat->lruvec);
	pgdat->lruvec.pgdat = pgdat;
}

static void zone_init_internals(struct zone *zone, enum zone_type idx, int nid,
				unsigned long remaining_pages)
{
	atomic_long_set(&zone->managed_pages, (long)remaining_pages);
	zone->node = nid;
	zone->name = zone_names[idx];
	zone->zone_pgdat = NODE_DATA(nid);
	spin_lock_init(&zone->lock);
	spin_lock_init(&zone->span_seqlock.lock);
	zone->span_seqlock.sequence = 0;
	zone_pcp_init(zone);
}

void init_currently_empty_zone(struct zone *zone, unsigned long zone_start_pfn,
			       unsigned long size)
{
	struct pglist_data *pgdat = zone->zone_pgdat;
	int nr_zones = (int)zone_idx(zone) + 1;

	if (nr_zones > pgdat->nr_zones)
		pgdat->nr_zones = nr_zones;
	zone->zone_start_pfn = zone_start_pfn;
	for (unsigned int order = 0; order < MAX_ORDER; order++) {
		for (int t = 0; t < MIGRATE_TYPES; t++)
			INIT_LIST_HEAD(&zone->free_area[order].free_list[t]);
		zone->free_area[order].nr_free = 0;
	}
	zone->initialized = 1;
	(void)size;
}

void __init_single_page(struct page *page, unsigned long pfn, unsigned long zone, int nid)
{
	memset(page, 0, sizeof(*page));
	set_page_links(page, (enum zone_type)zone, (unsigned long)nid, pfn);
	init_page_count(page);
	page_mapcount_reset(page);
	page_cpupid_reset_last(page);
	INIT_LIST_HEAD(&page->lru);
}

/* Mirror mode: the movable zone skips mirrored memory; returns true when pfn moved. */
static bool overlap_memmap_init(unsigned long zone, unsigned long *pfn)
{
	static struct memblock_region *r;

	if (mirrored_kernelcore && zone == ZONE_MOVABLE) {
		if (!r || *pfn >= memblock_region_memory_end_pfn(r)) {
			for_each_memblock(memory, r) {
				if (*pfn < memblock_region_memory_end_pfn(r))
					break;
			}
		}
		if (*pfn >= memblock_region_memory_base_pfn(r) && memblock_is_mirror(r)) {
			*pfn = memblock_region_memory_end_pfn(r);
			return true;
		}
	}
	return false;
}

void memmap_init_zone(unsigned long size, int nid, unsigned long zone, unsigned long start_pfn,
		      bool hotplug, struct vmem_altmap *altmap)
{
	unsigned long end_pfn = start_pfn + size;
	static struct mminit_pfnnid_cache nid_cache;

	(void)altmap;
	if (highest_memmap_pfn < end_pfn - 1)
		highest_memmap_pfn = end_pfn - 1;
	/* Device memory's descriptors are initialised when the device maps it. */
	if (zone == ZONE_DEVICE)
		return;

	for (unsigned long pfn = start_pfn; pfn < end_pfn;) {
		if (!hotplug) {
			if (!pfn_valid(pfn)) {
				/* A section without descriptors is skipped whole. */
				if (!valid_section_nr(pfn_to_section_nr(pfn)))
					pfn = ALIGN(pfn + 1, PAGES_PER_SECTION);
				else
					pfn++;
				continue;
			}
			int pnid = __early_pfn_to_nid(pfn, &nid_cache);
			if (pnid >= 0 && pnid != nid) {
				pfn++;
				continue;
			}
			if (overlap_memmap_init(zone, &pfn))
				continue;
		}
		struct page *page = pfn_to_page(pfn);
		__init_single_page(page, pfn, zone, nid);
		if (hotplug)
			__SetPageReserved(page);
		if (!(pfn & (pageblock_nr_pages - 1)))
			set_pageblock_migratetype(page, MIGRATE_MOVABLE);
		pfn++;
	}
}

static unsigned long __init calc_memmap_size(unsigned long spanned_pages,
					     unsigned long present_pages)
{
	unsigned long pages = spanned_pages;

	if (spanned_pages > present_pages + (present_pages >> 4))
		pages = present_pages;
	return PAGE_ALIGN(pages * sizeof(struct page)) >> PAGE_SHIFT;
}

static void __init free_area_init_core(struct pglist_data *pgdat)
{
	int nid = pgdat->node_id;

	pgdat_init_internals(pgdat);
	pgdat->per_cpu_nodestats = &boot_nodestats;

	for (int j = 0; j < MAX_NR_ZONES; j++) {
		struct zone *zone = pgdat->node_zones + j;
		unsigned long size = zone->spanned_pages;
		unsigned long freesize = zone->present_pages;
		unsigned long zone_start_pfn = zone->zone_start_pfn;

		unsigned long memmap_pages = calc_memmap_size(size, freesize);
		if (freesize >= memmap_pages) {
			freesize -= memmap_pages;
			if (memmap_pages)
				pr_debug("  %s zone: %lu pages used for memmap\n", zone_names[j],
					 memmap_pages);
		} else {
			pr_warn("  %s zone: %lu pages exceeds freesize %lu\n", zone_names[j],
				memmap_pages, freesize);
		}
		if (j == ZONE_DMA && freesize > dma_reserve) {
			freesize -= dma_reserve;
			pr_debug("  %s zone: %lu pages reserved\n", zone_names[0], dma_reserve);
		}
		nr_kernel_pages += freesize;
		nr_all_pages += freesize;

		/* Provisional: the boot allocator recounts managed pages when it lets go. */
		zone_init_internals(zone, (enum zone_type)j, nid, freesize);
		if (!size)
			continue;
		init_currently_empty_zone(zone, zone_start_pfn, size);
		memmap_init_zone(size, nid, (unsigned long)j, zone_start_pfn, false, nullptr);
	}
}

void __init free_area_init_node(int nid, unsigned long *zones_size, unsigned long node_start_pfn,
				unsigned long *zholes_size)
{
	pg_data_t *pgdat = NODE_DATA(nid);
	unsigned long start_pfn = 0, end_pfn = 0;

	(void)zones_size;
	(void)zholes_size;
	/* The descriptor must start zeroed. */
	WARN_ON_ONCE(pgdat->nr_zones || pgdat->raroze_classzone_idx);

	pgdat->node_id = nid;
	pgdat->node_start_pfn = node_start_pfn;
	pgdat->per_cpu_nodestats = nullptr;
	get_pfn_range_for_nid((unsigned int)nid, &start_pfn, &end_pfn);
	pr_info("Initmem setup node %d [mem %#018Lx-%#018Lx]\n", nid,
		(unsigned long long)start_pfn << PAGE_SHIFT,
		end_pfn ? ((unsigned long long)end_pfn << PAGE_SHIFT) - 1 : 0ULL);
	calculate_node_totalpages(pgdat, start_pfn, end_pfn);
	free_area_init_core(pgdat);
}

void __init free_area_init_nodes(unsigned long *max_zone_pfn)
{
	unsigned long start_pfn, end_pfn;
	int i, nid;

	memset(arch_zone_lowest_possible_pfn, 0, sizeof(arch_zone_lowest_possible_pfn));
	memset(arch_zone_highest_possible_pfn, 0, sizeof(arch_zone_highest_possible_pfn));

	start_pfn = find_min_pfn_with_active_regions();
	for (i = 0; i < MAX_NR_ZONES; i++) {
		if (i == ZONE_MOVABLE)
			continue;
		end_pfn = max(max_zone_pfn[i], start_pfn);
		arch_zone_lowest_possible_pfn[i] = start_pfn;
		arch_zone_highest_possible_pfn[i] = end_pfn;
		start_pfn = end_pfn;
	}

	memset(zone_movable_pfn, 0, sizeof(zone_movable_pfn));
	find_zone_movable_pfns_for_nodes();

	pr_info("Zone ranges:\n");
	for (i = 0; i < MAX_NR_ZONES; i++) {
		if (i == ZONE_MOVABLE)
			continue;
		pr_info("  %-8s ", zone_names[i]);
		if (arch_zone_lowest_possible_pfn[i] == arch_zone_highest_possible_pfn[i])
			pr_cont("empty\n");
		else
			pr_cont("[mem %#018Lx-%#018Lx]\n",
				(unsigned long long)arch_zone_lowest_possible_pfn[i] << PAGE_SHIFT,
				((unsigned long long)arch_zone_highest_possible_pfn[i] << PAGE_SHIFT) - 1);
	}

	pr_info("Movable zone start for each node\n");
	for (i = 0; i < MAX_NUMNODES; i++) {
		if (zone_movable_pfn[i])
			pr_info("  Node %d: %#018Lx\n", i,
				(unsigned long long)zone_movable_pfn[i] << PAGE_SHIFT);
	}

	pr_info("Early memory node ranges\n");
	for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, &nid) {
		pr_info("  node %3d: [mem %#018Lx-%#018Lx]\n", nid,
			(unsigned long long)start_pfn << PAGE_SHIFT,
			((unsigned long long)end_pfn << PAGE_SHIFT) - 1);
		subsection_map_init(start_pfn, end_pfn - start_pfn);
	}

	setup_nr_node_ids();
	zero_resv_unavail();
	for_each_online_node(nid) {
		pg_data_t *pgdat = NODE_DATA(nid);
		free_area_init_node(nid, nullptr, find_min_pfn_for_node(nid), nullptr);
		if (pgdat->node_present_pages)
			node_set_state(nid, N_MEMORY);
		for (int z = ZONE_DMA; z <= ZONE_NORMAL; z++)
			if (pgdat->node_zones[z].present_pages) {
				node_set_state(nid, N_NORMAL_MEMORY);
				break;
			}
	}
}

/* The single-node entry: node 0 from the start of memory. */
void __init free_area_init(unsigned long *zones_size)
{
	zero_resv_unavail();
	free_area_init_node(0, zones_size, 0 /* the direct map starts at frame 0 */, nullptr);
}

/* A hot-added node: its internals and empty zones, no pages. */
void free_area_init_core_hotplug(int nid)
{
	pg_data_t *pgdat = NODE_DATA(nid);

	pgdat_init_internals(pgdat);
	for (int z = 0; z < MAX_NR_ZONES; z++)
		zone_init_internals(&pgdat->node_zones[z], (enum zone_type)z, nid, 0);
}
