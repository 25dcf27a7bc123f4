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

__weak bool current_dumping_core(void)
{
	return false;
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

