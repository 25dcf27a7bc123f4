/*
 * The allocation slow path: allocation flags from the request's mask, background-reclaim
 * wake-ups, direct compaction and reclaim, the retry rules, the OOM step and the failure report.
 */
#include <quarn/kernel.h>
#include <quarn/psi.h>
#include <quarn/init.h>
#include <quarn/string.h>
#include <quarn/mm.h>
#include <quarn/sched.h>
#include <quarn/preempt.h>
#include <quarn/ratelimit.h>
#include <quarn/topology.h>
#include "internal.h"
#include "reclaim_hooks.h"

/* An allocation from an interrupt handler (or with bottom halves off) belongs to no task. */
static bool alloc_in_interrupt(void)
{
	return in_interrupt();
}

static bool task_is_rt(const struct task_struct *tsk)
{
	return tsk->prio < 100;
}

static unsigned int gfp_to_alloc_flags(gfp_t gfp_mask)
{
	unsigned int alloc_flags = PA_WMARK_MIN | PA_CPUSET;

	alloc_flags |= (gfp_mask & __GFP_HIGH); /* the same bit as PA_RESERVE_HIGH */
	if (gfp_mask & __GFP_ATOMIC) {
		if (!(gfp_mask & __GFP_NOMEMALLOC))
			alloc_flags |= PA_RESERVE_ATOMIC;
		alloc_flags &= ~PA_CPUSET;
	} else if (unlikely(task_is_rt(current)) && !alloc_in_interrupt()) {
		alloc_flags |= PA_RESERVE_ATOMIC;
	}
	if (gfp_mask & __GFP_RAROZE_RECLAIM)
		alloc_flags |= PA_WAKE_RAROZE;
	if (!page_group_by_mobility_disabled && gfpflags_to_migratetype(gfp_mask) == MIGRATE_MOVABLE)
		alloc_flags |= PA_USE_CMA;
	return alloc_flags;
}

static unsigned int __gfp_pfmemalloc_flags(gfp_t gfp_mask)
{
	if (unlikely(gfp_mask & __GFP_NOMEMALLOC))
		return 0;
	if (gfp_mask & __GFP_MEMALLOC)
		return PA_IGNORE_WMARK;
	/* A soft interrupt served on the way out of a reclaiming task's section inherits it. */
	if (in_serving_softirq() && (current->flags & PF_MEMALLOC))
		return PA_IGNORE_WMARK;
	if (alloc_in_interrupt())
		return 0;
	if (current->flags & PF_MEMALLOC)
		return PA_IGNORE_WMARK;
	if (task_is_oom_victim(current))
		return PA_RESERVE_OOM;
	return 0;
}

bool gfp_pfmemalloc_allowed(gfp_t gfp_mask)
{
	return !!__gfp_pfmemalloc_flags(gfp_mask);
}

bool pm_suspended_storage(void)
{
	return (gfp_allowed_mask & (__GFP_IO | __GFP_FS)) != (__GFP_IO | __GFP_FS);
}

bool has_managed_dma(void)
{
	struct pglist_data *pgdat;

	for_each_online_pgdat(pgdat) {
		if (managed_zone(&pgdat->node_zones[ZONE_DMA]))
			return true;
	}
	return false;
}

static void wake_all_rarozes(unsigned int order, gfp_t gfp_mask, const struct alloc_context *ac)
{
	struct zoneref *z;
	struct zone *zone;
	pg_data_t *last_pgdat = nullptr;

	for_each_zone_zonelist_nodemask(zone, z, ac->zonelist, ac->high_zoneidx, ac->nodemask) {
		if (last_pgdat != zone->zone_pgdat)
			wakeup_raroze(zone, gfp_mask, (int)order, ac->high_zoneidx);
		last_pgdat = zone->zone_pgdat;
	}
}

/* --- the failure report --------------------------------------------------------------------- */

static DEFINE_RATELIMIT_STATE(nopage_rs, 2500, 1);

static void warn_alloc_show_mem(gfp_t gfp_mask, nodemask_t *nodemask)
{
	unsigned int filter = 1; /* only the allowed nodes */

	if (!(gfp_mask & __GFP_NOMEMALLOC))
		if (task_is_oom_victim(current) || (current->flags & PF_MEMALLOC))
			filter &= ~1u;
	if (alloc_in_interrupt() || !(gfp_mask & __GFP_DIRECT_RECLAIM))
		filter &= ~1u;
	show_mem(filter, nodemask);
}

void warn_alloc(gfp_t gfp_mask, nodemask_t *nodemask, const char *fmt, ...)
{
	struct va_format vaf;
	va_list args;

	if ((gfp_mask & __GFP_NOWARN) || !__ratelimit(&nopage_rs) ||
	    ((gfp_mask & __GFP_DMA) && !has_managed_dma()))
		return;

	va_start(args, fmt);
	vaf.fmt = fmt;
	vaf.va = &args;
	pr_warn("%s: %pV, mode:%#x(%pGg), nodemask=%*pbl", current->comm, &vaf, gfp_mask,
		&gfp_mask, nodemask ? MAX_NUMNODES : 0,
		nodemask ? nodemask->bits : (unsigned long *)nullptr);
	va_end(args);
	pr_cont("\n");
	dump_stack();
	warn_alloc_show_mem(gfp_mask, nodemask);
}

/* --- compaction, reclaim and OOM steps --------------------------------------------------------- */

static struct page *__alloc_pages_direct_compact(gfp_t gfp_mask, unsigned int order,
						 unsigned int alloc_flags,
						 const struct alloc_context *ac,
						 enum compact_priority prio,
						 enum compact_result *compact_result)
{
	struct page *page = nullptr;

	if (!order)
		return nullptr;
	unsigned long pflags;
	psi_memstall_enter(&pflags);
	unsigned int noreclaim_flag = current->flags & PF_MEMALLOC;
	current->flags |= PF_MEMALLOC;
	*compact_result = try_to_compact_pages(gfp_mask, order, alloc_flags, ac, prio, &page);
	current->flags = (current->flags & ~PF_MEMALLOC) | noreclaim_flag;
	psi_memstall_leave(&pflags);
	count_vm_event(COMPACTSTALL);

	if (page)
		prep_new_page(page, order, gfp_mask, alloc_flags);
	if (!page)
		page = get_page_from_freelist(gfp_mask, order, alloc_flags, ac);
	if (page) {
		struct zone *zone = page_zone(page);
		zone->compact_blockskip_flush = false;
		compaction_defer_reset(zone, (int)order, true);
		count_vm_event(COMPACTSUCCESS);
		return page;
	}
	count_vm_event(COMPACTFAIL);
	return nullptr;
}

static bool should_compact_retry(const struct alloc_context *ac, unsigned int order,
				 unsigned int alloc_flags, enum compact_result compact_result,
				 enum compact_priority *compact_priority, int *compaction_retries)
{
	int max_retries = 16;
	enum compact_priority min_priority;

	if (!order)
		return false;
	if (compact_result == COMPACT_SUCCESS)
		(*compaction_retries)++;
	switch (compact_result) {
	case COMPACT_COMPLETE:
	case COMPACT_DEFERRED:
	case COMPACT_PARTIAL_SKIPPED:
	case COMPACT_CONTENDED:
		goto check_priority;
	case COMPACT_SKIPPED:
		return compaction_zonelist_suitable(ac, (int)order, alloc_flags);
	default:
		break;
	}
	if (order > PAGE_ALLOC_COSTLY_ORDER)
		max_retries = 4;
	if (*compaction_retries <= max_retries)
		return true;

check_priority:
	min_priority = (order > PAGE_ALLOC_COSTLY_ORDER) ? COMPACT_PRIO_SYNC_LIGHT :
							   COMPACT_PRIO_SYNC_FULL;
	if (*compact_priority > min_priority) {
		*compact_priority = (enum compact_priority)(*compact_priority - 1);
		*compaction_retries = 0;
		return true;
	}
	return false;
}

static struct page *__alloc_pages_direct_reclaim(gfp_t gfp_mask, unsigned int order,
						 unsigned int alloc_flags,
						 const struct alloc_context *ac,
						 unsigned long *did_some_progress)
{
	bool drained = false;

	/* Time spent reclaiming here is a memory stall of this task. */
	unsigned long pflags;
	psi_memstall_enter(&pflags);
	unsigned int noreclaim_flag = current->flags & PF_MEMALLOC;
	current->flags |= PF_MEMALLOC;
	*did_some_progress = (unsigned long)(int)try_to_free_pages(ac->zonelist, (int)order, gfp_mask,
								   ac->nodemask);
	current->flags = (current->flags & ~PF_MEMALLOC) | noreclaim_flag;
	psi_memstall_leave(&pflags);
	if (unlikely(!*did_some_progress))
		return nullptr;

retry:
	struct page *page = get_page_from_freelist(gfp_mask, order, alloc_flags, ac);
	/* Pages may sit in reserves or on per-CPU lists: free those once and try again. */
	if (!page && !drained) {
		unreserve_highatomic_pageblock(ac, false);
		drain_all_pages(nullptr);
		drained = true;
		goto retry;
	}
	return page;
}

static bool should_reclaim_retry(gfp_t gfp_mask, unsigned int order, struct alloc_context *ac,
				 unsigned int alloc_flags, bool did_some_progress,
				 int *no_progress_loops)
{
	struct zone *zone;
	struct zoneref *z;
	bool ret = false;

	/* Progress on costly orders says little about their success: it does not reset. */
	if (did_some_progress && order <= PAGE_ALLOC_COSTLY_ORDER)
		*no_progress_loops = 0;
	else
		(*no_progress_loops)++;
	if (*no_progress_loops > 16)
		return unreserve_highatomic_pageblock(ac, true);

	for_each_zone_zonelist_nodemask(zone, z, ac->zonelist, ac->high_zoneidx, ac->nodemask) {
		unsigned long min_wmark = min_wmark_pages(zone);
		unsigned long reclaimable = zone_reclaimable_pages(zone);
		unsigned long available = reclaimable + zone_page_state_snapshot(zone, NR_FREE_PAGES);
		bool wmark = __zone_watermark_ok(zone, order, min_wmark, zonelist_zone_idx(ac->preferred_zoneref),
						 alloc_flags, (long)available);
		if (wmark) {
			if (!did_some_progress) {
				unsigned long write_pending =
					zone_page_state_snapshot(zone, NR_ZONE_WRITE_PENDING);
				if (2 * write_pending > reclaimable) {
					congestion_wait(BLK_RW_ASYNC, 25);
					return true;
				}
			}
			ret = true;
			break;
		}
	}
	/* Workers sleep a tick so that others on their pool get to run. */
	if (current->flags & PF_WQ_WORKER)
		schedule_timeout_uninterruptible(1);
	return ret;
}

static struct page *__alloc_pages_cpuset_fallback(gfp_t gfp_mask, unsigned int order,
						  unsigned int alloc_flags,
						  const struct alloc_context *ac)
{
	struct page *page = get_page_from_freelist(gfp_mask, order, alloc_flags | PA_CPUSET, ac);
	if (!page)
		page = get_page_from_freelist(gfp_mask, order, alloc_flags, ac);
	return page;
}

static struct page *__alloc_pages_may_oom(gfp_t gfp_mask, unsigned int order,
					  const struct alloc_context *ac,
					  unsigned long *did_some_progress)
{
	struct oom_control oc = {};
	struct page *page;

	oc.zonelist = ac->zonelist;
	oc.nodemask = ac->nodemask;
	oc.gfp_mask = gfp_mask;
	oc.order = (int)order;
	*did_some_progress = 0;

	/* Someone else is deciding: back off a tick and count it as progress. */
	if (!oom_lock_trylock()) {
		*did_some_progress = 1;
		schedule_timeout_uninterruptible(1);
		return nullptr;
	}

	/* A parallel kill may have freed memory: try once more at the high watermark. */
	page = get_page_from_freelist((gfp_mask | __GFP_HARDWALL) & ~__GFP_DIRECT_RECLAIM, order,
				      PA_WMARK_HIGH | PA_CPUSET, ac);
	if (page)
		goto out;

	if (current_dumping_core())
		goto out;
	if (order > PAGE_ALLOC_COSTLY_ORDER)
		goto out;
	if (gfp_mask & __GFP_RETRY_MAYFAIL)
		goto out;
	if (ac->high_zoneidx < ZONE_NORMAL)
		goto out;
	if (pm_suspended_storage())
		goto out;
	if (gfp_mask & __GFP_THISNODE)
		goto out;

	if (out_of_memory(&oc) || WARN_ON_ONCE(gfp_mask & __GFP_NOFAIL)) {
		*did_some_progress = 1;
		if (gfp_mask & __GFP_NOFAIL)
			page = __alloc_pages_cpuset_fallback(gfp_mask, order, PA_IGNORE_WMARK, ac);
	}
out:
	oom_lock_unlock();
	return page;
}

/* --- the slow path -------------------------------------------------------------------------------- */

struct page *__alloc_pages_slowpath(gfp_t gfp_mask, unsigned int order, struct alloc_context *ac)
{
	bool can_direct_reclaim = gfp_mask & __GFP_DIRECT_RECLAIM;
	const bool costly_order = order > PAGE_ALLOC_COSTLY_ORDER;
	struct page *page = nullptr;
	unsigned int alloc_flags;
	unsigned long did_some_progress;
	enum compact_priority compact_priority;
	enum compact_result compact_result;
	int compaction_retries;
	int no_progress_loops;
	unsigned int reserve_flags;

	/* Atomic and direct reclaim exclude each other; the caller meant to sleep. */
	if (WARN_ON_ONCE((gfp_mask & (__GFP_ATOMIC | __GFP_DIRECT_RECLAIM)) ==
			 (__GFP_ATOMIC | __GFP_DIRECT_RECLAIM)))
		gfp_mask &= ~__GFP_ATOMIC;

	compaction_retries = 0;
	no_progress_loops = 0;
	compact_priority = COMPACT_PRIO_SYNC_LIGHT;
	compact_result = COMPACT_SKIPPED;

	alloc_flags = gfp_to_alloc_flags(gfp_mask);
	ac->preferred_zoneref = first_zones_zonelist(ac->zonelist, ac->high_zoneidx, ac->nodemask);
	if (!ac->preferred_zoneref->zone)
		goto nopage;

	if (alloc_flags & PA_WAKE_RAROZE)
		wake_all_rarozes(order, gfp_mask, ac);

	page = get_page_from_freelist(gfp_mask, order, alloc_flags, ac);
	if (page)
		return page;

	/* Costly and unmovable high orders try compaction before reclaim. */
	if (can_direct_reclaim && (costly_order || (order > 0 && ac->migratetype != MIGRATE_MOVABLE)) &&
	    !gfp_pfmemalloc_allowed(gfp_mask)) {
		page = __alloc_pages_direct_compact(gfp_mask, order, alloc_flags, ac,
						    COMPACT_PRIO_ASYNC, &compact_result);
		if (page)
			return page;
		if (order >= pageblock_order && (gfp_mask & __GFP_IO) &&
		    !(gfp_mask & __GFP_RETRY_MAYFAIL)) {
			if (compact_result == COMPACT_SKIPPED || compact_result == COMPACT_DEFERRED)
				goto nopage;
		}
		if (costly_order && (gfp_mask & __GFP_NORETRY)) {
			if (compact_result == COMPACT_DEFERRED)
				goto nopage;
			compact_priority = COMPACT_PRIO_ASYNC;
		}
	}

retry:
	if (alloc_flags & PA_WAKE_RAROZE)
		wake_all_rarozes(order, gfp_mask, ac);

	reserve_flags = __gfp_pfmemalloc_flags(gfp_mask);
	if (reserve_flags)
		alloc_flags = reserve_flags;
	if (!(alloc_flags & PA_CPUSET) || reserve_flags) {
		ac->nodemask = nullptr;
		ac->preferred_zoneref = first_zones_zonelist(ac->zonelist, ac->high_zoneidx,
							     ac->nodemask);
	}

	page = get_page_from_freelist(gfp_mask, order, alloc_flags, ac);
	if (page)
		return page;

	if (!can_direct_reclaim)
		goto nopage;
	/* Already reclaiming: do not recurse into reclaim. */
	if (current->flags & PF_MEMALLOC)
		goto nopage;

	page = __alloc_pages_direct_reclaim(gfp_mask, order, alloc_flags, ac, &did_some_progress);
	if (page)
		return page;

	page = __alloc_pages_direct_compact(gfp_mask, order, alloc_flags, ac, compact_priority,
					    &compact_result);
	if (page)
		return page;

	if (gfp_mask & __GFP_NORETRY)
		goto nopage;
	if (costly_order && !(gfp_mask & __GFP_RETRY_MAYFAIL))
		goto nopage;

	if (should_reclaim_retry(gfp_mask, order, ac, alloc_flags, did_some_progress > 0,
				 &no_progress_loops))
		goto retry;
	if (did_some_progress > 0 &&
	    should_compact_retry(ac, order, alloc_flags, compact_result, &compact_priority,
				 &compaction_retries))
		goto retry;

	page = __alloc_pages_may_oom(gfp_mask, order, ac, &did_some_progress);
	if (page)
		return page;

	if (task_is_oom_victim(current) &&
	    (alloc_flags == PA_RESERVE_OOM || (gfp_mask & __GFP_NOMEMALLOC)))
		goto nopage;
	if (did_some_progress) {
		no_progress_loops = 0;
		goto retry;
	}

nopage:
	if (gfp_mask & __GFP_NOFAIL) {
		/* A no-fail request that may not sleep cannot be helped. */
		if (WARN_ON_ONCE(!can_direct_reclaim))
			goto fail;
		WARN_ON_ONCE(current->flags & PF_MEMALLOC);
		WARN_ON_ONCE(order > PAGE_ALLOC_COSTLY_ORDER);
		page = __alloc_pages_cpuset_fallback(gfp_mask, order, PA_RESERVE_ATOMIC, ac);
		if (page)
			return page;
		goto retry;
	}
fail:
	warn_alloc(gfp_mask, ac->nodemask, "page allocation failure: order:%u", order);
	return nullptr;
}
