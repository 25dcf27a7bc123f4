/*
 * Memory hot-plug: onlining a range of frames into a zone (handing them to the page
 * allocator) and offlining it again (isolating its page blocks, migrating every movable page
 * away, taking the then-free range off the free lists). The hot-plug lock keeps the memory
 * layout stable for its readers.
 */
#include <quarn/hugetlb.h>
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/memory_hotplug.h>
#include <quarn/memory.h>
#include <quarn/notifier.h>
#include <quarn/memblock.h>
#include <quarn/page-isolation.h>
#include <quarn/compaction.h>
#include <quarn/migrate.h>
#include <quarn/swap.h>
#include <quarn/pagevec.h>
#include <quarn/rwsem.h>
#include <quarn/sched.h>
#include <quarn/sched/signal.h>
#include <quarn/gfp.h>
#include <quarn/pageblock-flags.h>
#include <quarn/init.h>
#include <quarn/string.h>
#include <quarn/ioport.h>
#include <quarn/slab.h>
#include <quarn/device.h>
#include <quarn/node.h>
#include <quarn/mutex.h>
#include <quarn/percpu.h>
#include <quarn/cpumask.h>
#include <quarn/topology.h>
#include <asm/pgtable.h>
#include <asm/setup.h>
#include "internal.h"
#include "sparse.h"
#include <quarn/percpu-rwsem.h>
#include <quarn/cpuhotplug.h>
#include <quarn/firmware-map.h>
#include <quarn/memremap.h>
#include <asm/memmap.h>

bool memhp_auto_online = true;
bool movable_node_enabled;

static int __init cmdline_parse_movable_node(char *)
{
	movable_node_enabled = true;
	return 0;
}
early_param("movable_node", cmdline_parse_movable_node);

static int __init setup_memhp_default_state(char *str)
{
	if (str && !strcmp(str, "online"))
		memhp_auto_online = true;
	else if (str && !strcmp(str, "offline"))
		memhp_auto_online = false;
	return 1;
}
__setup("memhp_default_state=", setup_memhp_default_state);

/* Changes of the online memory take the CPU hot-plug read lock first, then this for writing. */
DEFINE_STATIC_PERCPU_RWSEM(mem_hotplug_lock);

void get_online_mems(void)
{
	might_sleep();
	percpu_down_read(&mem_hotplug_lock);
}

void put_online_mems(void)
{
	percpu_up_read(&mem_hotplug_lock);
}

void mem_hotplug_begin(void)
{
	cpus_read_lock();
	percpu_down_write(&mem_hotplug_lock);
}

void mem_hotplug_done(void)
{
	percpu_up_write(&mem_hotplug_lock);
	cpus_read_unlock();
}

/* --- boot-memory pages ------------------------------------------------------------------------- */

void get_page_bootmem(unsigned long info, struct page *page, unsigned long type)
{
	page->freelist = (void *)type;
	SetPagePrivate(page);
	set_page_private(page, info);
	page_ref_inc(page);
}

void put_page_bootmem(struct page *page)
{
	unsigned long type = (unsigned long)page->freelist;
	if (WARN_ON_ONCE(type < SECTION_INFO || type > NODE_INFO))
		return;
	if (page_ref_sub_return(page, 1) == 1) {
		page->freelist = nullptr;
		ClearPagePrivate(page);
		set_page_private(page, 0);
		INIT_LIST_HEAD(&page->lru);
		free_reserved_page(page);
	}
}

/* Registers n bytes at addr page by page. */
static void register_bootmem_range(const void *addr, unsigned long size, unsigned long info,
				   unsigned long type)
{
	struct page *page = virt_to_page(addr);
	unsigned long nr = PAGE_ALIGN(size) >> PAGE_SHIFT;
	for (unsigned long i = 0; i < nr; i++, page++)
		get_page_bootmem(info, page, type);
}

/*
 * The boot pages a node's memory needs as long as it exists: its node data, and for each of
 * its boot sections the memory map and the usage record. Removal frees them through
 * put_page_bootmem.
 */
void register_page_bootmem_info_node(struct pglist_data *pgdat)
{
	int node = pgdat->node_id;
	register_bootmem_range(pgdat, sizeof(*pgdat), (unsigned long)node, NODE_INFO);

	unsigned long pfn = pgdat->node_start_pfn;
	unsigned long end_pfn = pgdat_end_pfn(pgdat);
	for (; pfn < end_pfn; pfn += PAGES_PER_SECTION) {
		if (!pfn_valid(pfn))
			continue;
		if (early_pfn_to_nid(pfn) != node)
			continue;
		unsigned long section_nr = pfn_to_section_nr(pfn);
		struct mem_section *ms = __nr_to_section(section_nr);
		register_page_bootmem_memmap(section_nr, pfn_to_page(section_nr_to_pfn(section_nr)),
					     PAGES_PER_SECTION);
		if (ms->usage && PageReserved(virt_to_page(ms->usage)))
			register_bootmem_range(ms->usage, mem_section_usage_size(), section_nr,
					       MIX_SECTION_INFO);
	}
}

/* --- zones of a range --------------------------------------------------------------------- */

/* 1 when every present frame of the range lies in one zone; its bounds then in valid_*. */
static int test_pages_in_a_zone(unsigned long start_pfn, unsigned long end_pfn,
				unsigned long *valid_start, unsigned long *valid_end)
{
	struct zone *zone = nullptr;
	unsigned long start = 0, end = 0;
	for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn += MAX_ORDER_NR_PAGES) {
		if (!pfn_valid(pfn))
			continue;
		struct page *page = pfn_to_page(pfn);
		if (zone && page_zone(page) != zone)
			return 0;
		if (!zone) {
			zone = page_zone(page);
			start = pfn;
		}
		if (!zone_spans_pfn(zone, pfn))
			return 0;
		end = min(pfn + MAX_ORDER_NR_PAGES, end_pfn);
	}
	if (!zone)
		return 0;
	*valid_start = start;
	*valid_end = end;
	return 1;
}

bool is_mem_section_removable(unsigned long start_pfn, unsigned long nr_pages)
{
	if (!pfn_valid(start_pfn))
		return false;
	struct zone *zone = page_zone(pfn_to_page(start_pfn));
	unsigned long end_pfn = min(start_pfn + nr_pages, zone_end_pfn(zone));
	for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn += pageblock_nr_pages) {
		if (!pfn_valid(pfn))
			continue;
		struct page *page = pfn_to_page(pfn);
		if (!zone_spans_pfn(page_zone(page), pfn))
			return false;
		if (has_unmovable_pages(page_zone(page), page, 0, MIGRATE_MOVABLE, 0))
			return false;
		cond_resched();
	}
	return true;
}

/* --- onlining ------------------------------------------------------------------------------- */

/* The change record of onlining or offlining [pfn, pfn + nr_pages) in zone. */
static void fill_memory_notify(struct memory_notify *arg, struct zone *zone, unsigned long pfn,
			       unsigned long nr_pages, bool online)
{
	struct pglist_data *pgdat = zone->zone_pgdat;
	int nid = pgdat->node_id;
	unsigned long normal = 0;
	for (int zid = 0; zid <= ZONE_NORMAL; zid++)
		normal += pgdat->node_zones[zid].present_pages;
	unsigned long all = normal + pgdat->node_zones[ZONE_MOVABLE].present_pages;
	arg->start_pfn = pfn;
	arg->nr_pages = nr_pages;
	arg->status_change_nid_high = -1;
	if (online) {
		arg->status_change_nid_normal = zone_idx(zone) <= ZONE_NORMAL && !normal ? nid : -1;
		arg->status_change_nid = !pgdat->node_present_pages ? nid : -1;
	} else {
		arg->status_change_nid_normal = zone_idx(zone) <= ZONE_NORMAL && nr_pages >= normal ? nid : -1;
		arg->status_change_nid = nr_pages >= all ? nid : -1;
	}
}

/* Offlining took the pages out of the RAM total too: onlining puts them back in. */
void generic_online_page(struct page *page, unsigned int order)
{
	__free_pages_core(page, order);
	totalram_pages_add(1L << order);
}

static online_page_callback_t online_page_callback = generic_online_page;
static DEFINE_MUTEX(online_page_callback_lock);

int set_online_page_callback(online_page_callback_t callback)
{
	int rc = -EINVAL;
	get_online_mems();
	mutex_lock(&online_page_callback_lock);
	if (online_page_callback == generic_online_page) {
		online_page_callback = callback;
		rc = 0;
	}
	mutex_unlock(&online_page_callback_lock);
	put_online_mems();
	return rc;
}

int restore_online_page_callback(online_page_callback_t callback)
{
	int rc = -EINVAL;
	get_online_mems();
	mutex_lock(&online_page_callback_lock);
	if (online_page_callback == callback) {
		online_page_callback = generic_online_page;
		rc = 0;
	}
	mutex_unlock(&online_page_callback_lock);
	put_online_mems();
	return rc;
}

void __online_page_set_limits(struct page *page)
{
	(void)page;
}

void __online_page_increment_counters(struct page *page)
{
	adjust_managed_page_count(page, 1);
}

void __online_page_free(struct page *page)
{
	free_reserved_page(page);
}

int online_pages(unsigned long pfn, unsigned long nr_pages, int online_type)
{
	if (!nr_pages || !pfn_valid(pfn))
		return -EINVAL;
	mem_hotplug_begin();
	int ret = 0;
	struct zone *zone;
	if (!early_section(__pfn_to_section(pfn))) {
		/*
		 * Memory added since boot joins the zone its online type asks for, its descriptors
		 * initialised afresh each time it comes online.
		 */
		/* The node the range was added for, as the memory map records it. */
		unsigned long s_pfn, e_pfn;
		int nid = memblock_search_pfn_nid(pfn, &s_pfn, &e_pfn);
		if (nid < 0)
			nid = memory_add_physaddr_to_nid((unsigned long long)pfn << PAGE_SHIFT);
		zone = zone_for_pfn_range(online_type, nid, pfn, nr_pages);
		if (!zone) {
			ret = -EINVAL;
			goto failed;
		}
		move_pfn_range_to_zone(zone, pfn, nr_pages, nullptr);
	}
	zone = page_zone(pfn_to_page(pfn));
	/* A boot range comes back where it was: onlining moves nothing between zones. */
	if ((online_type == MMOP_ONLINE_MOVABLE && zone_idx(zone) != ZONE_MOVABLE) ||
	    (online_type == MMOP_ONLINE_KERNEL && zone_idx(zone) == ZONE_MOVABLE) ||
	    !zone_spans_pfn(zone, pfn + nr_pages - 1)) {
		ret = -EINVAL;
		goto failed;
	}
	{
		/* A zone's first memory: it gets per-CPU lists, and zone lists must learn of it. */
		bool need_zonelists_rebuild = !populated_zone(zone);
		if (need_zonelists_rebuild && zone->pageset == &boot_pageset)
			setup_zone_pageset(zone);
		struct memory_notify arg;
		fill_memory_notify(&arg, zone, pfn, nr_pages, true);
		ret = notifier_to_errno(memory_notify(MEM_GOING_ONLINE, &arg));
		if (ret) {
			memory_notify(MEM_CANCEL_ONLINE, &arg);
			goto failed;
		}
		/* Offlining left the blocks isolated: they come back as movable blocks. */
		{
			unsigned long flags;
			spin_lock_irqsave(&zone->lock, flags);
			for (unsigned long p = pfn; p < pfn + nr_pages; p += pageblock_nr_pages)
				if (PageReserved(pfn_to_page(p)))
					set_pageblock_migratetype(pfn_to_page(p), MIGRATE_MOVABLE);
			spin_unlock_irqrestore(&zone->lock, flags);
		}
		unsigned long onlined = 0;
		for (unsigned long p = pfn; p < pfn + nr_pages;) {
			struct page *page = pfn_to_page(p);
			/* Only frames that an earlier offline took away come back. */
			if (!PageReserved(page)) {
				p++;
				continue;
			}
			unsigned int order = 0;
			while (order < MAX_ORDER - 1 && !(p & ((2UL << order) - 1)) &&
			       p + (2UL << order) <= pfn + nr_pages) {
				bool all_reserved = true;
				for (unsigned long i = 1UL << order; i < (2UL << order); i++)
					if (!PageReserved(page + i) || PageHWPoison(page + i)) {
						all_reserved = false;
						break;
					}
				if (!all_reserved)
					break;
				order++;
			}
			if (PageHWPoison(page)) {
				p++;
				continue; /* a poisoned frame stays away */
			}
			online_page_callback(page, order);
			onlined += 1UL << order;
			p += 1UL << order;
		}
		online_mem_sections(pfn, pfn + nr_pages);
		zone->present_pages += onlined;
		spin_lock(&zone->zone_pgdat->node_size_lock);
		zone->zone_pgdat->node_present_pages += onlined;
		spin_unlock(&zone->zone_pgdat->node_size_lock);
		zone_pcp_update(zone);
		if (onlined) {
			node_set_state(zone_to_nid(zone), N_MEMORY);
			if (zone_idx(zone) <= ZONE_NORMAL)
				node_set_state(zone_to_nid(zone), N_NORMAL_MEMORY);
		}
		if (need_zonelists_rebuild && onlined)
			build_all_zonelists(nullptr);
		init_per_zone_wmark_min();
		raroze_run(zone_to_nid(zone));
		kcompactd_run(zone_to_nid(zone));
		memory_notify(MEM_ONLINE, &arg);
	}
	mem_hotplug_done();
	return 0;
failed:
	pr_debug("online_pages [mem %#010llx-%#010llx] failed\n", (unsigned long long)pfn << PAGE_SHIFT,
		 (((unsigned long long)pfn + nr_pages) << PAGE_SHIFT) - 1);
	mem_hotplug_done();
	return ret;
}

/* --- offlining ------------------------------------------------------------------------------ */

static int __offline_pages(unsigned long start_pfn, unsigned long end_pfn)
{
	unsigned long valid_start, valid_end;
	const char *reason;
	int ret;
	struct memory_notify arg = {};

	mem_hotplug_begin();
	if (!test_pages_in_a_zone(start_pfn, end_pfn, &valid_start, &valid_end)) {
		ret = -EINVAL;
		reason = "multizone range";
		goto failed_removal;
	}
	{
		struct zone *zone = page_zone(pfn_to_page(valid_start));
		ret = start_isolate_page_range(start_pfn, end_pfn, MIGRATE_MOVABLE, REPORT_FAILURE);
		if (ret < 0) {
			reason = "failure to isolate range";
			goto failed_removal;
		}
		unsigned long nr_isolate_pageblock = 0;
		for (unsigned long p = start_pfn; p < end_pfn; p += pageblock_nr_pages)
			nr_isolate_pageblock++;

		fill_memory_notify(&arg, zone, start_pfn, end_pfn - start_pfn, false);
		ret = notifier_to_errno(memory_notify(MEM_GOING_OFFLINE, &arg));
		if (ret) {
			reason = "notifier failure";
			goto failed_removal_isolated;
		}

		/* No retry limit and no time-out: success, a signal or a failure ends it. */
		do {
			if (signal_pending(current)) {
				ret = -EINTR;
				reason = "signal backoff";
				goto failed_removal_isolated;
			}
			cond_resched();
			lru_add_drain_all();
			ret = migrate_range_out(start_pfn, end_pfn, true);
			if (ret == -EINTR) {
				reason = "signal backoff";
				goto failed_removal_isolated;
			}
			/* Free huge-pool pages of the range go back to the page allocator. */
			ret = dissolve_free_huge_pages(start_pfn, end_pfn);
			if (ret) {
				reason = "failure to dissolve huge pages";
				goto failed_removal_isolated;
			}
			if (test_pages_isolated(start_pfn, end_pfn, true) == 0)
				break;
			drain_all_pages(zone);
		} while (true);

		unsigned long offlined = __offline_isolated_pages(start_pfn, end_pfn);
		pr_info("Offlined Pages %ld\n", (long)offlined);
		{
			unsigned long flags;
			spin_lock_irqsave(&zone->lock, flags);
			zone->nr_isolate_pageblock -= nr_isolate_pageblock;
			spin_unlock_irqrestore(&zone->lock, flags);
		}
		adjust_managed_page_count(pfn_to_page(start_pfn), -(long)offlined);
		zone->present_pages -= offlined;
		spin_lock(&zone->zone_pgdat->node_size_lock);
		zone->zone_pgdat->node_present_pages -= offlined;
		spin_unlock(&zone->zone_pgdat->node_size_lock);
		init_per_zone_wmark_min();
		zone_pcp_update(zone);
		memory_notify(MEM_OFFLINE, &arg);
	}
	mem_hotplug_done();
	return 0;

failed_removal_isolated:
	undo_isolate_page_range(start_pfn, end_pfn, MIGRATE_MOVABLE);
	memory_notify(MEM_CANCEL_OFFLINE, &arg);
failed_removal:
	pr_debug("memory offlining [mem %#010llx-%#010llx] failed due to %s\n",
		 (unsigned long long)start_pfn << PAGE_SHIFT,
		 ((unsigned long long)end_pfn << PAGE_SHIFT) - 1, reason);
	mem_hotplug_done();
	return ret;
}

int offline_pages(unsigned long start_pfn, unsigned long nr_pages)
{
	return __offline_pages(start_pfn, start_pfn + nr_pages);
}

/* --- adding and removing ranges --------------------------------------------------------------- */

/* Page descriptors for a range, section by section; pfn and nr_pages are 2 MiB multiples. */
int __add_pages(int nid, unsigned long pfn, unsigned long nr_pages, struct vmem_altmap *altmap)
{
	const unsigned long align = PAGES_PER_SUBSECTION;
	if ((pfn & (align - 1)) || (nr_pages & (align - 1))) {
		WARN(1, "Misaligned __%s_pages start: %#lx end: #%lx\n", "add", pfn,
		     pfn + nr_pages - 1);
		return -EINVAL;
	}
	int err = 0;
	unsigned long end_pfn = pfn + nr_pages;
	for (unsigned long cur = pfn; cur < end_pfn;) {
		unsigned long section_end = (pfn_to_section_nr(cur) + 1) * PAGES_PER_SECTION;
		unsigned long cur_nr = min(end_pfn, section_end) - cur;
		err = sparse_add_section(nid, cur, cur_nr, altmap);
		if (err)
			break;
		cur += cur_nr;
		cond_resched();
	}
	return err;
}

/*
 * Takes the descriptors of a range added with __add_pages away, section by section: its
 * frames stop being valid and the memory map behind them is freed.
 */
void __remove_pages(unsigned long pfn, unsigned long nr_pages, struct vmem_altmap *altmap)
{
	const unsigned long align = PAGES_PER_SUBSECTION;
	if ((pfn & (align - 1)) || (nr_pages & (align - 1))) {
		WARN(1, "Misaligned __%s_pages start: %#lx end: #%lx\n", "remove", pfn,
		     pfn + nr_pages - 1);
		return;
	}
	unsigned long map_offset = vmem_altmap_offset(altmap);
	unsigned long end_pfn = pfn + nr_pages;
	for (unsigned long cur = pfn; cur < end_pfn;) {
		unsigned long section_end = (pfn_to_section_nr(cur) + 1) * PAGES_PER_SECTION;
		unsigned long cur_nr = min(end_pfn, section_end) - cur;
		struct mem_section *ms = __pfn_to_section(cur);
		if (WARN_ON_ONCE(!valid_section(ms))) {
			cur += cur_nr;
			continue;
		}
		sparse_remove_section(ms, cur, cur_nr, map_offset, altmap);
		map_offset = 0;
		cur += cur_nr;
		cond_resched();
	}
}

/* Whether pfn is an online frame of zone. */
static bool pfn_in_zone(struct zone *zone, unsigned long pfn)
{
	if (!pfn_valid(pfn) || !online_section_nr(pfn_to_section_nr(pfn)))
		return false;
	struct page *page = pfn_to_page(pfn);
	return page_zone(page) == zone;
}

/* The node spans what its zones span. */
static void update_pgdat_span(struct pglist_data *pgdat)
{
	unsigned long node_start = 0, node_end = 0;
	for (int z = 0; z < MAX_NR_ZONES; z++) {
		struct zone *zone = &pgdat->node_zones[z];
		if (!zone->spanned_pages)
			continue;
		unsigned long zstart = zone->zone_start_pfn, zend = zone_end_pfn(zone);
		if (!node_end) {
			node_start = zstart;
			node_end = zend;
			continue;
		}
		node_start = min(node_start, zstart);
		node_end = max(node_end, zend);
	}
	pgdat->node_start_pfn = node_start;
	pgdat->node_spanned_pages = node_end - node_start;
}

/* Shrinks the spans of zone and its node after [start_pfn, start_pfn + nr_pages) went away. */
void remove_pfn_range_from_zone(struct zone *zone, unsigned long start_pfn, unsigned long nr_pages)
{
	if (zone_idx(zone) == ZONE_DEVICE)
		return;
	struct pglist_data *pgdat = zone->zone_pgdat;
	unsigned long end_pfn = start_pfn + nr_pages;
	clear_zone_contiguous(zone);
	unsigned long flags;
	spin_lock_irqsave(&pgdat->node_size_lock, flags);
	unsigned long zs = zone->zone_start_pfn, ze = zone_end_pfn(zone);
	if (start_pfn == zs) {
		for (unsigned long pfn = end_pfn; pfn < ze; pfn += PAGES_PER_SUBSECTION)
			if (pfn_in_zone(zone, pfn)) {
				zone->zone_start_pfn = pfn;
				zone->spanned_pages = ze - pfn;
				break;
			}
	} else if (end_pfn == ze) {
		for (unsigned long pfn = start_pfn; pfn-- > zs;) {
			pfn &= ~(PAGES_PER_SUBSECTION - 1);
			if (pfn_in_zone(zone, pfn)) {
				zone->spanned_pages = pfn + PAGES_PER_SUBSECTION - zs;
				break;
			}
		}
	}
	bool any = false;
	for (unsigned long pfn = zone->zone_start_pfn; pfn < zone_end_pfn(zone);
	     pfn += PAGES_PER_SUBSECTION) {
		if (pfn >= start_pfn && pfn < end_pfn)
			continue;
		if (pfn_in_zone(zone, pfn)) {
			any = true;
			break;
		}
	}
	if (!any) {
		zone->zone_start_pfn = 0;
		zone->spanned_pages = 0;
	}
	update_pgdat_span(pgdat);
	spin_unlock_irqrestore(&pgdat->node_size_lock, flags);
	set_zone_contiguous(zone);
}

/* Grows the zone's and its node's spans over the range and initialises its descriptors. */
void move_pfn_range_to_zone(struct zone *zone, unsigned long start_pfn, unsigned long nr_pages,
			    struct vmem_altmap *altmap)
{
	struct pglist_data *pgdat = zone->zone_pgdat;
	int nid = pgdat->node_id;
	unsigned long end_pfn = start_pfn + nr_pages;

	clear_zone_contiguous(zone);
	unsigned long flags;
	spin_lock_irqsave(&pgdat->node_size_lock, flags);
	if (zone_is_empty(zone))
		init_currently_empty_zone(zone, start_pfn, nr_pages);
	unsigned long old_end = zone_end_pfn(zone);
	if (zone_is_empty(zone) || start_pfn < zone->zone_start_pfn)
		zone->zone_start_pfn = start_pfn;
	zone->spanned_pages = max(end_pfn, old_end) - zone->zone_start_pfn;
	unsigned long node_end = pgdat_end_pfn(pgdat);
	if (!pgdat->node_spanned_pages || start_pfn < pgdat->node_start_pfn)
		pgdat->node_start_pfn = start_pfn;
	pgdat->node_spanned_pages = max(end_pfn, node_end) - pgdat->node_start_pfn;
	spin_unlock_irqrestore(&pgdat->node_size_lock, flags);

	memmap_init_zone(nr_pages, nid, zone_idx(zone), start_pfn, true, altmap);
	set_zone_contiguous(zone);
}

/* --- nodes ------------------------------------------------------------------------------------- */

static int memory_block_on_node(struct device *dev, void *data)
{
	struct memory_block *mem = container_of(dev, struct memory_block, dev);
	return mem->nid == *(int *)data;
}

static bool node_has_memory_blocks(int nid)
{
	return bus_for_each_dev(&memory_subsys, nullptr, &nid, memory_block_on_node) != 0;
}

/* Node data for a node that receives its first memory or CPU; reused after an offline. */
static pg_data_t *hotadd_new_pgdat(int nid, u64 start)
{
	pg_data_t *pgdat = NODE_DATA(nid);
	unsigned int cpu;

	if (!pgdat) {
		pgdat = (pg_data_t *)kzalloc(sizeof(*pgdat), GFP_KERNEL);
		if (!pgdat)
			return nullptr;
		pgdat->per_cpu_nodestats = (struct per_cpu_nodestat *)__alloc_percpu(
			sizeof(struct per_cpu_nodestat), alignof(struct per_cpu_nodestat));
		if (!pgdat->per_cpu_nodestats) {
			kfree(pgdat);
			return nullptr;
		}
		node_data[nid] = pgdat;
	} else {
		/* Its counters start again from zero. */
		pgdat->nr_zones = 0;
		pgdat->raroze_order = 0;
		pgdat->raroze_classzone_idx = (enum zone_type)0;
		for_each_online_cpu(cpu)
			memset(per_cpu_ptr(pgdat->per_cpu_nodestats, cpu), 0,
			       sizeof(struct per_cpu_nodestat));
	}
	pgdat->node_id = nid;
	pgdat->node_start_pfn = (unsigned long)(start >> PAGE_SHIFT);
	free_area_init_core_hotplug(nid);
	build_all_zonelists(pgdat);
	for (int z = 0; z < MAX_NR_ZONES; z++) {
		atomic_long_set(&pgdat->node_zones[z].managed_pages, 0);
		pgdat->node_zones[z].present_pages = 0;
	}
	pgdat->node_present_pages = 0;
	return pgdat;
}

int __try_online_node(int nid, u64 start, bool set_node_online)
{
	if (node_online(nid))
		return 0;
	pg_data_t *pgdat = hotadd_new_pgdat(nid, start);
	if (!pgdat) {
		pr_err("Cannot online node %d due to NULL pgdat\n", nid);
		return -ENOMEM;
	}
	if (set_node_online) {
		node_set_online(nid);
		nr_online_nodes = num_online_nodes();
		int ret = register_one_node(nid);
		if (ret)
			return ret;
		return 0;
	}
	return 1;
}

int try_online_node(int nid)
{
	if (nid < 0 || nid >= MAX_NUMNODES)
		return -EINVAL;
	mem_hotplug_begin();
	int ret = __try_online_node(nid, 0, true);
	mem_hotplug_done();
	return ret;
}

void try_offline_node(int nid)
{
	pg_data_t *pgdat = NODE_DATA(nid);
	if (!pgdat || pgdat->node_spanned_pages)
		return;
	/* A memory block or a present CPU still on the node keeps it. */
	if (node_has_memory_blocks(nid))
		return;
	unsigned int cpu;
	for_each_present_cpu(cpu)
		if (cpu_to_node((int)cpu) == nid)
			return;
	node_set_offline(nid);
	nr_online_nodes = num_online_nodes();
	unregister_one_node(nid);
}

static int check_hotplug_memory_range(u64 start, u64 size)
{
	u64 block_size = 1ULL << SECTION_SIZE_BITS;
	if (!size || (start & (block_size - 1)) || (size & (block_size - 1))) {
		pr_err("Block size [%#lx] unaligned hotplug range: start %#llx, size %#llx",
		       (unsigned long)block_size, (unsigned long long)start, (unsigned long long)size);
		return -EINVAL;
	}
	return 0;
}

static int online_memory_block(struct memory_block *mem, void *)
{
	mem->online_type = MMOP_ONLINE_KEEP;
	int ret = device_online(&mem->dev);
	return ret < 0 ? ret : 0;
}

/*
 * Adds [start, start + size) as memory of node nid: the range must be free in the physical
 * address map (memory already there answers -EEXIST), gets mapped and described, and its
 * blocks appear offline under /sys/devices/system/memory; they go online at once when
 * automatic onlining is on.
 */
int __add_memory(int nid, u64 start, u64 size)
{
	int ret = check_hotplug_memory_range(start, size);
	if (ret)
		return ret;
	if (nid < 0 || nid >= MAX_NUMNODES)
		return -EINVAL;
	struct resource *res = (struct resource *)kzalloc(sizeof(*res), GFP_KERNEL);
	if (!res)
		return -ENOMEM;
	res->name = "System RAM";
	res->start = start;
	res->end = start + size - 1;
	res->flags = RES_SYSTEM_RAM | RES_BUSY;
	if (request_resource(&iomem_resource, res) < 0) {
		pr_debug("System RAM resource %pR cannot be added\n", res);
		kfree(res);
		return -EEXIST;
	}
	mem_hotplug_begin();
	/* A node without memory gets its data now and comes online once the range is in. */
	int new_node = __try_online_node(nid, start, false);
	if (new_node < 0) {
		mem_hotplug_done();
		(void)release_resource(res);
		kfree(res);
		return new_node;
	}
	ret = memblock_add_node((phys_addr_t)start, (phys_addr_t)size, nid);
	if (!ret) {
		ret = arch_add_memory(nid, start, size, true);
		if (ret)
			(void)memblock_remove((phys_addr_t)start, (phys_addr_t)size);
	}
	if (!ret)
		ret = create_memory_block_devices((unsigned long)start, (unsigned long)size);
	if (!ret && new_node) {
		node_set_online(nid);
		nr_online_nodes = num_online_nodes();
		ret = register_one_node(nid);
		/* The node is online with its memory; only its sysfs device is missing. */
		WARN_ON(ret);
		ret = 0;
	}
	mem_hotplug_done();
	if (ret) {
		(void)release_resource(res);
		kfree(res);
		return ret;
	}
	if (memhp_auto_online)
		walk_memory_blocks((unsigned long)start, (unsigned long)size, nullptr, online_memory_block);
	return 0;
}

int add_memory(int nid, u64 start, u64 size)
{
	return __add_memory(nid, start, size);
}

/* Releases the "System RAM" node that adding the range made. */
static int release_memory_resource(u64 start, u64 size)
{
	struct resource *res = lookup_resource(&iomem_resource, (resource_size_t)start);
	if (!res || res->end != start + size - 1 || res->child)
		return -EINVAL;
	int ret = release_resource(res);
	if (ret)
		return ret;
	/* Nodes of boot memory stay where they are; the ones adding made are freed. */
	if (!PageReserved(virt_to_page(res)))
		kfree(res);
	return 0;
}

static int check_memblock_offlined_cb(struct memory_block *mem, void *)
{
	if (mem->state != MEM_OFFLINE) {
		phys_addr_t beginpa = (phys_addr_t)section_nr_to_pfn(mem->start_section_nr) << PAGE_SHIFT;
		phys_addr_t endpa = beginpa + memory_block_size_bytes() - 1;
		pr_warn("removing memory fails, because memory [%pa-%pa] is onlined\n", &beginpa,
			&endpa);
		return -EBUSY;
	}
	return 0;
}

/*
 * Takes an offline range out of the system: its memory-block devices, the boot allocator's
 * record, the zone spans, the memory map and the direct mapping, and its resource.
 */
static int try_remove_memory(int nid, u64 start, u64 size)
{
	int ret = check_hotplug_memory_range(start, size);
	if (ret)
		return ret;
	ret = walk_memory_blocks((unsigned long)start, (unsigned long)size, nullptr,
				 check_memblock_offlined_cb);
	if (ret)
		return ret;

	unsigned long start_pfn = (unsigned long)(start >> PAGE_SHIFT);
	unsigned long nr_pages = (unsigned long)(size >> PAGE_SHIFT);
	(void)firmware_map_remove(start, start + size, "System RAM");
	(void)memblock_free((phys_addr_t)start, (phys_addr_t)size);
	(void)memblock_remove((phys_addr_t)start, (phys_addr_t)size);
	remove_memory_block_devices((unsigned long)start, (unsigned long)size);

	mem_hotplug_begin();
	/* The offline frames' descriptors still say which zone they left. */
	for (unsigned long pfn = start_pfn; pfn < start_pfn + nr_pages; pfn += PAGES_PER_SECTION) {
		if (!pfn_valid(pfn))
			continue;
		remove_pfn_range_from_zone(page_zone(pfn_to_page(pfn)), pfn, PAGES_PER_SECTION);
	}
	arch_remove_memory(nid, start, size, nullptr);
	ret = release_memory_resource(start, size);
	if (ret) {
		resource_size_t endres = (resource_size_t)(start + size - 1);
		pr_warn("Unable to release resource <%pa-%pa> (%d)\n", &start, &endres, ret);
	}
	try_offline_node(nid);
	mem_hotplug_done();
	return 0;
}

void __remove_memory(int nid, u64 start, u64 size)
{
	/* Callers offline the range first; an online block is refused with a warning. */
	(void)try_remove_memory(nid, start, size);
}

int remove_memory(int nid, u64 start, u64 size)
{
	lock_device_hotplug();
	int ret = try_remove_memory(nid, start, size);
	unlock_device_hotplug();
	return ret;
}

/* --- block size and zone choice --------------------------------------------------------------- */

static bool zone_intersects(struct zone *zone, unsigned long start_pfn, unsigned long nr_pages)
{
	if (!zone->spanned_pages)
		return false;
	return start_pfn < zone->zone_start_pfn + zone->spanned_pages &&
	       start_pfn + nr_pages > zone->zone_start_pfn;
}

static struct zone *default_kernel_zone_for_pfn(int nid, unsigned long start_pfn,
						unsigned long nr_pages)
{
	struct pglist_data *pgdat = NODE_DATA(nid);
	for (int zid = 0; zid <= ZONE_NORMAL; zid++) {
		struct zone *zone = &pgdat->node_zones[zid];
		if (zone_intersects(zone, start_pfn, nr_pages))
			return zone;
	}
	return &pgdat->node_zones[ZONE_NORMAL];
}

struct zone *zone_for_pfn_range(int online_type, int nid, unsigned long start_pfn,
				unsigned long nr_pages)
{
	if (nid < 0 || nid >= MAX_NUMNODES || !NODE_DATA(nid))
		return nullptr;
	struct zone *kernel_zone = default_kernel_zone_for_pfn(nid, start_pfn, nr_pages);
	struct zone *movable = &NODE_DATA(nid)->node_zones[ZONE_MOVABLE];
	if (online_type == MMOP_ONLINE_KERNEL)
		return kernel_zone;
	if (online_type == MMOP_ONLINE_MOVABLE)
		return movable;
	bool in_kernel = zone_intersects(kernel_zone, start_pfn, nr_pages);
	bool in_movable = zone_intersects(movable, start_pfn, nr_pages);
	if (in_kernel ^ in_movable)
		return in_kernel ? kernel_zone : movable;
	return movable_node_enabled ? movable : kernel_zone;
}
