/*
 * Working-set detection: an eviction clock per node (inactive_age) ticks with every
 * activation and eviction; a page's eviction stamp tells, when it comes back, how much of the
 * inactive list passed since. A refault distance smaller than the active list means the page
 * would have stayed had the inactive list been larger: it comes back active.
 */
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/mm_inline.h>
#include <quarn/swap.h>
#include <quarn/xarray.h>

static constexpr unsigned EVICTION_SHIFT = 1 + NODES_SHIFT; /* workingset bit, node id */

static void *pack_shadow(int nid, unsigned long eviction, bool workingset)
{
	eviction = (eviction << NODES_SHIFT) | (unsigned long)nid;
	eviction = (eviction << 1) | (workingset ? 1 : 0);
	return xa_mk_value(eviction);
}

static void unpack_shadow(void *shadow, int *nidp, unsigned long *evictionp, bool *workingsetp)
{
	unsigned long entry = xa_to_value(shadow);
	*workingsetp = entry & 1;
	entry >>= 1;
	*nidp = (int)(entry & ((1UL << NODES_SHIFT) - 1));
	entry >>= NODES_SHIFT;
	*evictionp = entry;
}

void *workingset_eviction(struct page *page)
{
	struct pglist_data *pgdat = page_pgdat(page);
	unsigned long eviction = (unsigned long)atomic64_add_return(1, &pgdat->lruvec.inactive_age);
	eviction &= ~0UL >> (EVICTION_SHIFT + 1);
	return pack_shadow(pgdat->node_id, eviction, PageWorkingset(page));
}

void workingset_refault(struct page *page, void *shadow)
{
	int nid;
	unsigned long eviction;
	bool workingset;

	unpack_shadow(shadow, &nid, &eviction, &workingset);
	struct pglist_data *pgdat = NODE_DATA(nid);
	if (!pgdat)
		return;
	struct lruvec *lruvec = &pgdat->lruvec;
	unsigned long refault = (unsigned long)atomic_long_read(&lruvec->inactive_age);
	unsigned long active_file = lruvec_lru_size(lruvec, LRU_ACTIVE_FILE, MAX_NR_ZONES - 1);
	unsigned long mask = ~0UL >> (EVICTION_SHIFT + 1);
	unsigned long refault_distance = (refault - eviction) & mask;

	inc_node_state(pgdat, WORKINGSET_REFAULT);
	if (refault_distance > active_file)
		return;
	SetPageActive(page);
	atomic_long_inc(&lruvec->inactive_age);
	inc_node_state(pgdat, WORKINGSET_ACTIVATE);
	if (workingset) {
		SetPageWorkingset(page);
		inc_node_state(pgdat, WORKINGSET_RESTORE);
	}
}

void workingset_activation(struct page *page)
{
	atomic_long_inc(&page_pgdat(page)->lruvec.inactive_age);
}
