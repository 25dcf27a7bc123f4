/* The free-page count for leak checks, taken once every deferred free has run. */
#pragma once
#include <quarn/mm.h>
#include <quarn/mmzone.h>
#include <quarn/gfp.h>
#include <quarn/vmstat.h>
#include <quarn/vmalloc.h>
#include <quarn/rcupdate.h>
#include <quarn/workqueue.h>

/*
 * Free pages once the frees already started have completed: RCU callbacks (slab pages of caches
 * freed by RCU, task structures and the stacks they drop), work queued on the system queue
 * (spaces dropped asynchronously), lazily unmapped vmalloc ranges, and every CPU's per-CPU
 * page lists. The per-CPU deltas of the statistic are summed in, so the figure does not depend
 * on when a CPU last folded its count. Sleeps.
 */
static inline long free_pages_settled(void)
{
	rcu_barrier();
	flush_scheduled_work();
	vm_unmap_aliases();
	drain_all_pages(nullptr);
	long n = 0;
	struct zone *zone;
	for_each_populated_zone(zone)
		n += (long)zone_page_state_snapshot(zone, NR_FREE_PAGES);
	return n;
}
