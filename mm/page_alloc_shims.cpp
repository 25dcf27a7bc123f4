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

/* No huge-page reserve adjustment yet. */
__weak void khugepaged_min_free_kbytes_update(void)
{
}
