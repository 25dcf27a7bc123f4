/*
 * Stand-ins for the reclaim, compaction, OOM, writeback and scheduling services the page
 * allocator calls; their owners' definitions replace them. Every definition is weak. Reclaim and
 * compaction report no progress and the OOM killer kills nothing, so an allocation that the
 * free lists cannot serve fails (with its report) instead of looping.
 */
#include <quarn/kernel.h>
#include <quarn/spinlock.h>
#include <quarn/mm.h>
#include "internal.h"
#include "reclaim_hooks.h"

__weak unsigned long try_to_free_pages(struct zonelist *zonelist, int order, gfp_t gfp_mask,
				       nodemask_t *mask)
{
	return 0;
}

__weak enum compact_result try_to_compact_pages(gfp_t gfp_mask, unsigned int order,
						unsigned int alloc_flags,
						const struct alloc_context *ac,
						enum compact_priority prio, struct page **page)
{
	return COMPACT_SKIPPED;
}

__weak bool compaction_zonelist_suitable(const struct alloc_context *ac, int order,
					 int alloc_flags)
{
	return false;
}

__weak void compaction_defer_reset(struct zone *zone, int order, bool alloc_success)
{
}

__weak bool out_of_memory(struct oom_control *oc)
{
	return false;
}

static DEFINE_SPINLOCK(oom_lock_standin);
__weak bool oom_lock_trylock(void)
{
	return spin_trylock(&oom_lock_standin);
}
__weak void oom_lock_unlock(void)
{
	spin_unlock(&oom_lock_standin);
}

__weak bool task_is_oom_victim(struct task_struct *tsk)
{
	return false;
}

__weak bool current_dumping_core(void)
{
	return false;
}

__weak unsigned long zone_reclaimable_pages(struct zone *zone)
{
	return 0;
}

__weak long congestion_wait(int sync, long timeout)
{
	return 0;
}

__weak void wakeup_raroze(struct zone *zone, gfp_t gfp_mask, int order,
			  enum zone_type classzone_idx)
{
}

/* Node reclaim is off: there is no reclaim. */
__weak int node_reclaim_mode;
__weak int node_reclaim(struct pglist_data *pgdat, gfp_t mask, unsigned int order)
{
	return -2; /* no scan */
}

/* The essentials of a page dump; the flag-name tables' owner prints the full one. */
__weak void __dump_page(struct page *page, const char *reason)
{
	pr_warn("page:%px refcount:%d mapcount:%d mapping:%px index:%#lx\n", page,
		page_ref_count(page), atomic_read(&page->_mapcount), page->mapping, page->index);
	pr_warn("flags: %#lx\n", page->flags);
	if (reason)
		pr_warn("page dumped because: %s\n", reason);
}

__weak void dump_page(struct page *page, const char *reason)
{
	__dump_page(page, reason);
}

/* No huge-page collapser yet. */
__weak void khugepaged_min_free_kbytes_update(void)
{
}
