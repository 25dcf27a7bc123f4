/*
 * Memory locking and the unevictable list: a page mapped by a locked area carries PG_mlocked
 * and sits on the unevictable list; when its last mapping goes, it goes back to an evictable
 * list.
 */
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/mm_inline.h>
#include <quarn/swap.h>
#include <quarn/vmstat.h>

void clear_page_mlock(struct page *page)
{
	if (!TestClearPageMlocked(page))
		return;
	mod_zone_page_state(page_zone(page), NR_MLOCK, -hpage_nr_pages_lru(page));
	count_vm_event(UNEVICTABLE_PGCLEARED);
	/* Off the unevictable list, on to the one its kind belongs to. */
	if (!isolate_lru_page(page))
		putback_lru_page(page);
	else if (PageUnevictable(page))
		count_vm_event(UNEVICTABLE_PGSTRANDED);
}
