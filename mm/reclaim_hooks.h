/*
 * What the page allocator asks of reclaim, compaction, the OOM killer and writeback. Those
 * subsystems are not built: their stand-ins (page_alloc_shims.cpp) report no progress and change
 * nothing.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/mmzone.h>
#include <quarn/mm.h>

struct alloc_context;
struct task_struct;

enum compact_priority {
	COMPACT_PRIO_SYNC_FULL,
	COMPACT_PRIO_SYNC_LIGHT,
	COMPACT_PRIO_ASYNC,
	INIT_COMPACT_PRIORITY = COMPACT_PRIO_ASYNC
};

enum compact_result {
	COMPACT_NOT_SUITABLE_ZONE,
	COMPACT_SKIPPED,
	COMPACT_DEFERRED,
	COMPACT_NO_SUITABLE_PAGE,
	COMPACT_CONTINUE,
	COMPACT_COMPLETE,
	COMPACT_PARTIAL_SKIPPED,
	COMPACT_CONTENDED,
	COMPACT_SUCCESS,
};

/* One OOM decision's request. */
struct oom_control {
	struct zonelist *zonelist;
	nodemask_t *nodemask;
	struct mem_cgroup *memcg;
	gfp_t gfp_mask;
	int order;
};

#define BLK_RW_ASYNC 0

unsigned long try_to_free_pages(struct zonelist *zonelist, int order, gfp_t gfp_mask,
				nodemask_t *mask);
enum compact_result try_to_compact_pages(gfp_t gfp_mask, unsigned int order,
					 unsigned int alloc_flags, const struct alloc_context *ac,
					 enum compact_priority prio, struct page **page);
bool compaction_zonelist_suitable(const struct alloc_context *ac, int order, int alloc_flags);
void compaction_defer_reset(struct zone *zone, int order, bool alloc_success);
bool out_of_memory(struct oom_control *oc);
bool oom_lock_trylock(void);
void oom_lock_unlock(void);
bool task_is_oom_victim(struct task_struct *tsk);
bool current_dumping_core(void);
unsigned long zone_reclaimable_pages(struct zone *zone);
long congestion_wait(int sync, long timeout);
long schedule_timeout_uninterruptible(long timeout);
void wakeup_raroze(struct zone *zone, gfp_t gfp_mask, int order, enum zone_type classzone_idx);
