/*
 * Memory compaction: the background compaction thread kcompactd (one per node) and the entry
 * points the allocator and reclaim call.
 */
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/compaction.h>
#include <quarn/swap.h>
#include <quarn/kthread.h>
#include <quarn/wait.h>
#include <quarn/init.h>
#include "internal.h"

int sysctl_compact_memory;
int sysctl_extfrag_threshold = 500;
int sysctl_compact_unevictable_allowed = 1;

static inline wait_queue_head_t *pgdat_wq(struct pgdat_wait_queue *q)
{
	return reinterpret_cast<wait_queue_head_t *>(q);
}

void wakeup_kcompactd(pg_data_t *pgdat, int order, int classzone_idx)
{
	if (!order)
		return;
	if (pgdat->kcompactd_max_order < order)
		pgdat->kcompactd_max_order = order;
	if (pgdat->kcompactd_classzone_idx > classzone_idx)
		pgdat->kcompactd_classzone_idx = (enum zone_type)classzone_idx;
	if (!waitqueue_active(pgdat_wq(&pgdat->kcompactd_wait)))
		return;
	wake_up_interruptible(pgdat_wq(&pgdat->kcompactd_wait));
}
