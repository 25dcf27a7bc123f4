/*
 * Stand-ins for services shmem calls whose owners have not landed yet; every definition is weak
 * and is replaced at link time by the owner's.
 */
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/page-flags.h>
#include <quarn/swap.h>
#include <quarn/pagevec.h>
#include <quarn/shmem_fs.h>

/* No LRU lists for shmem pages yet: they are not reclaimed without swap anyway. */
__weak void lru_cache_add_anon(struct page *page)
{
	(void)page;
}

__weak void mark_page_accessed(struct page *page)
{
	SetPageReferenced(page);
}

__weak void lru_add_drain_all(void)
{
	lru_add_drain();
}
