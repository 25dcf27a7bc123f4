/*
 * Page reclaim: scanning a node's LRU lists at falling priorities, putting referenced pages back,
 * dropping clean unmapped page-cache pages, asking the shrinkers for slab objects; the reclaim
 * daemon raroze (one per node) and direct reclaim from the allocator's slow path.
 *
 * Without swap, anonymous pages cannot leave memory: only the file lists are scanned and the
 * anonymous lists are only aged.
 */
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/mm_inline.h>
#include <quarn/swap.h>
#include <quarn/writeback.h>
#include <quarn/shrinker.h>
#include <quarn/pagevec.h>
#include <quarn/pagemap.h>
#include <quarn/rmap.h>
#include <quarn/gfp.h>
#include <quarn/kthread.h>
#include <quarn/wait.h>
#include <quarn/sched.h>
#include <quarn/sched/signal.h>
#include <quarn/rwsem.h>
#include <quarn/idr.h>
#include <quarn/slab.h>
#include <quarn/math64.h>
#include <quarn/compaction.h>
#include <quarn/fs.h>
#include <quarn/init.h>
#include "internal.h"

int vm_swappiness = 60;
unsigned long total_swap_pages;
atomic_long_t nr_swap_pages;
int node_reclaim_mode;

static constexpr unsigned long SWAP_CLUSTER_MAX = 32;
static constexpr int DEF_PRIORITY = 12;
static constexpr int MAX_RECLAIM_RETRIES = 16;

struct scan_control {
	unsigned long nr_to_reclaim;
	nodemask_t *nodemask;
	unsigned int may_writepage : 1;
	unsigned int may_unmap : 1;
	unsigned int may_swap : 1;
	unsigned int compaction_ready : 1;
	/* The caller chose the pages (madvise pageout): their recent use does not keep them. */
	unsigned int ignore_references : 1;
	s8 order;
	s8 priority;
	s8 reclaim_idx;
	gfp_t gfp_mask;
	unsigned long nr_scanned;
	unsigned long nr_reclaimed;
};

static inline wait_queue_head_t *pgdat_wq(struct pgdat_wait_queue *q)
{
	static_assert(sizeof(struct pgdat_wait_queue) == sizeof(wait_queue_head_t));
	return reinterpret_cast<wait_queue_head_t *>(q);
}

static bool current_is_raroze(void)
{
	int nid;
	for_each_node_state(nid, N_MEMORY)
		if (NODE_DATA(nid)->raroze == current)
			return true;
	return false;
}

/* --- shrinkers ----------------------------------------------------------------------------- */

static LIST_HEAD(shrinker_list);
static DECLARE_RWSEM(shrinker_rwsem);

int prealloc_shrinker(struct shrinker *shrinker)
{
	unsigned int size = sizeof(*shrinker->nr_deferred);
	if (shrinker->flags & SHRINKER_NUMA_AWARE)
		size *= nr_node_ids;
	shrinker->nr_deferred = (atomic_long_t *)kzalloc(size, GFP_KERNEL);
	if (!shrinker->nr_deferred)
		return -ENOMEM;
	shrinker->id = -1;
	return 0;
}

void free_prealloced_shrinker(struct shrinker *shrinker)
{
	if (!shrinker->nr_deferred)
		return;
	kfree(shrinker->nr_deferred);
	shrinker->nr_deferred = nullptr;
}

void register_shrinker_prepared(struct shrinker *shrinker)
{
	down_write(&shrinker_rwsem);
	list_add_tail(&shrinker->list, &shrinker_list);
	shrinker->flags |= SHRINKER_REGISTERED;
	up_write(&shrinker_rwsem);
}

int register_shrinker(struct shrinker *shrinker)
{
	int err = prealloc_shrinker(shrinker);
	if (err)
		return err;
	register_shrinker_prepared(shrinker);
	return 0;
}

void unregister_shrinker(struct shrinker *shrinker)
{
	if (!shrinker->nr_deferred)
		return;
	/* One that was only prepared (its owner failed before registering) is just freed. */
	if (shrinker->flags & SHRINKER_REGISTERED) {
		down_write(&shrinker_rwsem);
		list_del(&shrinker->list);
		shrinker->flags &= ~SHRINKER_REGISTERED;
		up_write(&shrinker_rwsem);
	}
	kfree(shrinker->nr_deferred);
	shrinker->nr_deferred = nullptr;
}

static unsigned long do_shrink_slab(struct shrink_control *shrinkctl, struct shrinker *shrinker,
				    int priority)
{
	unsigned long freed = 0;
	long batch_size = shrinker->batch ? shrinker->batch : 128;
	int nid = (shrinker->flags & SHRINKER_NUMA_AWARE) ? shrinkctl->nid : 0;

	unsigned long freeable = shrinker->count_objects(shrinker, shrinkctl);
	if (freeable == 0 || freeable == SHRINK_EMPTY)
		return freeable;

	/* Take over the work deferred by earlier callers that could not do it. */
	long nr = atomic_long_xchg(&shrinker->nr_deferred[nid], 0);
	long total_scan = nr;
	unsigned long long delta;
	if (shrinker->seeks) {
		delta = freeable >> priority;
		delta *= 4;
		delta /= (unsigned)shrinker->seeks;
	} else {
		/* Objects that cost nothing to recreate: trim half at a time. */
		delta = freeable / 2;
	}
	total_scan += (long)delta;
	if (total_scan < 0)
		total_scan = (long)freeable;
	long next_deferred = total_scan;
	/* Avoid draining the deferred work into an over-eager scan. */
	if (delta < freeable / 4)
		total_scan = min(total_scan, (long)(freeable / 2));
	if (total_scan > (long)freeable * 2)
		total_scan = (long)freeable * 2;

	while (total_scan >= batch_size || total_scan >= (long)freeable) {
		unsigned long nr_to_scan = min((unsigned long)batch_size, (unsigned long)total_scan);
		shrinkctl->nr_to_scan = nr_to_scan;
		shrinkctl->nr_scanned = nr_to_scan;
		unsigned long ret = shrinker->scan_objects(shrinker, shrinkctl);
		if (ret == SHRINK_STOP)
			break;
		freed += ret;
		count_vm_events(SLABS_SCANNED, (long)shrinkctl->nr_scanned);
		total_scan -= (long)shrinkctl->nr_scanned;
		next_deferred -= (long)shrinkctl->nr_scanned;
		cond_resched();
		if (!shrinkctl->nr_scanned)
			break;
	}
	if (next_deferred < 0)
		next_deferred = 0;
	if (next_deferred > 0)
		atomic_long_add(next_deferred, &shrinker->nr_deferred[nid]);
	return freed;
}

unsigned long shrink_slab(gfp_t gfp_mask, int nid, struct mem_cgroup *memcg, int priority)
{
	unsigned long freed = 0;
	struct shrinker *shrinker;

	if (!down_read_trylock(&shrinker_rwsem))
		return 1; /* someone registers: pretend progress so that the caller retries */
	list_for_each_entry(shrinker, &shrinker_list, list) {
		struct shrink_control sc = {};
		sc.gfp_mask = gfp_mask;
		sc.nid = nid;
		sc.memcg = memcg;
		unsigned long ret = do_shrink_slab(&sc, shrinker, priority);
		if (ret == SHRINK_EMPTY)
			ret = 0;
		freed += ret;
	}
	up_read(&shrinker_rwsem);
	cond_resched();
	return freed;
}

void drop_slab_node(int nid)
{
	unsigned long freed;
	int rounds = 0;
	do {
		freed = shrink_slab(GFP_KERNEL, nid, nullptr, 0);
	} while (freed > 10 && ++rounds < 64);
}

void drop_slab(void)
{
	int nid;
	for_each_node_state(nid, N_MEMORY)
		drop_slab_node(nid);
}

/* --- list sizes ------------------------------------------------------------------------------ */

unsigned long lruvec_lru_size(struct lruvec *lruvec, enum lru_list lru, int zone_idx)
{
	unsigned long lru_size =
		node_page_state(lruvec->pgdat, (enum node_stat_item)((int)NR_LRU_BASE + (int)lru));
	for (int zid = zone_idx + 1; zid < MAX_NR_ZONES; zid++) {
		struct zone *zone = &lruvec->pgdat->node_zones[zid];
		if (!zone_managed_pages(zone))
			continue;
		unsigned long size = zone_page_state(
			zone, (enum zone_stat_item)((int)NR_ZONE_LRU_BASE + (int)lru));
		lru_size -= min(size, lru_size);
	}
	return lru_size;
}

unsigned long zone_reclaimable_pages(struct zone *zone)
{
	unsigned long nr = zone_page_state_snapshot(zone, NR_ZONE_INACTIVE_FILE) +
			   zone_page_state_snapshot(zone, NR_ZONE_ACTIVE_FILE);
	if (get_nr_swap_pages() > 0)
		nr += zone_page_state_snapshot(zone, NR_ZONE_INACTIVE_ANON) +
		      zone_page_state_snapshot(zone, NR_ZONE_ACTIVE_ANON);
	return nr;
}

static bool inactive_list_is_low(struct lruvec *lruvec, bool file, struct scan_control *sc)
{
	if (!file && !total_swap_pages)
		return false;
	enum lru_list inactive_lru = file ? LRU_INACTIVE_FILE : LRU_INACTIVE_ANON;
	unsigned long inactive = lruvec_lru_size(lruvec, inactive_lru, sc->reclaim_idx);
	unsigned long active =
		lruvec_lru_size(lruvec, (enum lru_list)(inactive_lru + LRU_ACTIVE), sc->reclaim_idx);
	unsigned long refaults = node_page_state(lruvec->pgdat, WORKINGSET_ACTIVATE);
	unsigned long inactive_ratio;
	if (file && lruvec->refaults != refaults) {
		inactive_ratio = 0;
	} else {
		unsigned long gb = (inactive + active) >> (30 - PAGE_SHIFT);
		inactive_ratio = gb ? int_sqrt(10 * gb) : 1;
	}
	return inactive * inactive_ratio < active;
}

/* --- isolation ------------------------------------------------------------------------------- */

int __isolate_lru_page(struct page *page, isolate_mode_t mode)
{
	if (!PageLRU(page))
		return -EINVAL;
	if (PageUnevictable(page) && !(mode & ISOLATE_MODE_UNEVICTABLE))
		return -EINVAL;
	if (mode & ISOLATE_MODE_ASYNC) {
		if (PageWriteback(page))
			return -EBUSY;
		if (PageDirty(page)) {
			if (!trylock_page(page))
				return -EBUSY;
			struct address_space *mapping = page_mapping(page);
			bool migrate_dirty = !mapping; /* page-cache pages move only clean here */
			unlock_page(page);
			if (!migrate_dirty)
				return -EBUSY;
		}
	}
	if ((mode & ISOLATE_MODE_UNMAPPED) && page_mapped(page))
		return -EBUSY;
	if (likely(get_page_unless_zero(page))) {
		/* PG_lru goes only once the reference is held. */
		ClearPageLRU(page);
		return 0;
	}
	return -EBUSY;
}

static unsigned long isolate_lru_pages(unsigned long nr_to_scan, struct lruvec *lruvec,
				       struct list_head *dst, unsigned long *nr_scanned,
				       struct scan_control *sc, enum lru_list lru)
{
	struct list_head *src = &lruvec->lists[lru];
	unsigned long nr_taken = 0;
	unsigned long nr_zone_taken[MAX_NR_ZONES] = {};
	unsigned long scan = 0;
	LIST_HEAD(pages_skipped);
	isolate_mode_t mode = sc->may_unmap ? 0 : ISOLATE_MODE_UNMAPPED;

	while (scan < nr_to_scan && !list_empty(src)) {
		struct page *page = list_last_entry(src, struct page, lru);
		int nr_pages = hpage_nr_pages_lru(page);
		if (page_zonenum(page) > sc->reclaim_idx) {
			list_move(&page->lru, &pages_skipped);
			continue;
		}
		scan += nr_pages;
		switch (__isolate_lru_page(page, mode)) {
		case 0:
			nr_taken += nr_pages;
			nr_zone_taken[page_zonenum(page)] += nr_pages;
			list_move(&page->lru, dst);
			break;
		case -EBUSY:
			list_move(&page->lru, src);
			break;
		default:
			BUG();
		}
	}
	/* Skipped pages go back at the head so they are not met again at once. */
	list_splice(&pages_skipped, src);
	*nr_scanned = scan;
	for (int zid = 0; zid < MAX_NR_ZONES; zid++) {
		if (!nr_zone_taken[zid])
			continue;
		__mod_zone_page_state(&lruvec->pgdat->node_zones[zid],
				      (enum zone_stat_item)((int)NR_ZONE_LRU_BASE + (int)lru),
				      -(long)nr_zone_taken[zid]);
	}
	__mod_node_page_state(lruvec->pgdat, (enum node_stat_item)((int)NR_LRU_BASE + (int)lru),
			      -(long)nr_taken);
	return nr_taken;
}

/* Puts isolated pages back; those whose last reference went meanwhile go on pages_to_free. */
static unsigned move_pages_to_lru(struct lruvec *lruvec, struct list_head *list,
				  struct list_head *pages_to_free)
{
	struct pglist_data *pgdat = lruvec->pgdat;
	unsigned nr_moved = 0;

	while (!list_empty(list)) {
		struct page *page = list_last_entry(list, struct page, lru);
		list_del(&page->lru);
		if (unlikely(!page_evictable(page))) {
			spin_unlock_irq(&pgdat->lru_lock);
			putback_lru_page(page);
			spin_lock_irq(&pgdat->lru_lock);
			continue;
		}
		SetPageLRU(page);
		enum lru_list lru = page_lru(page);
		add_page_to_lru_list(page, lruvec, lru);
		if (put_page_testzero(page)) {
			del_page_from_lru_list(page, lruvec, lru);
			__ClearPageLRU(page);
			__ClearPageActive(page);
			if (unlikely(PageCompound(page))) {
				spin_unlock_irq(&pgdat->lru_lock);
				(*get_compound_page_dtor(page))(page);
				spin_lock_irq(&pgdat->lru_lock);
			} else {
				list_add(&page->lru, pages_to_free);
			}
		} else {
			nr_moved += hpage_nr_pages_lru(page);
		}
	}
	return nr_moved;
}

/* --- reclaiming an isolated list --------------------------------------------------------------- */

/*
 * Removes a locked page from its mapping when nobody but the caller (the isolation reference)
 * and the page cache holds it. The cache's reference is frozen to 0 before the entry goes, so
 * a racing lookup cannot take the page.
 */
static int __remove_mapping(struct address_space *mapping, struct page *page, bool reclaimed)
{
	spin_lock_irq(&mapping->i_pages.xa_lock);
	/* Our reference and the page cache's: freeze both or give up. */
	if (atomic_cmpxchg(&page->_refcount, 2, 0) != 2)
		goto cannot_free;
	if (unlikely(PageDirty(page))) {
		atomic_set(&page->_refcount, 2);
		goto cannot_free;
	}
	{
		void (*freepage)(struct page *) = mapping->a_ops ? mapping->a_ops->freepage : nullptr;
		/* An evicted file page leaves its eviction stamp for refault detection. */
		void *shadow = nullptr;
		if (reclaimed && page_is_file_cache(page) && !mapping_exiting(mapping))
			shadow = workingset_eviction(page);
		__delete_from_page_cache(page, shadow);
		spin_unlock_irq(&mapping->i_pages.xa_lock);
		if (freepage)
			freepage(page);
	}
	return 1;
cannot_free:
	spin_unlock_irq(&mapping->i_pages.xa_lock);
	return 0;
}

int remove_mapping(struct address_space *mapping, struct page *page)
{
	if (__remove_mapping(mapping, page, false)) {
		/* Leave the caller its reference, which it drops as usual. */
		atomic_set(&page->_refcount, 1);
		return 1;
	}
	return 0;
}

enum pageout_t {
	PAGE_KEEP,     /* could not write it now */
	PAGE_ACTIVATE, /* the file system wants it kept active */
	PAGE_SUCCESS,  /* write started (the page is unlocked) */
	PAGE_CLEAN,    /* nothing to write */
};

/* Writes a dirty, locked, unmapped page-cache page through its mapping's writepage. */
static enum pageout_t pageout(struct page *page, struct address_space *mapping)
{
	if (!clear_page_dirty_for_io(page))
		return PAGE_CLEAN;
	struct writeback_control wbc = {};
	wbc.sync_mode = WB_SYNC_NONE;
	wbc.nr_to_write = 32;
	wbc.range_start = 0;
	wbc.range_end = (loff_t)(~0ULL >> 1);
	wbc.for_reclaim = 1;
	int res = mapping->a_ops->writepage(page, &wbc);
	if (res == AOP_WRITEPAGE_ACTIVATE) {
		/* The page stayed locked and was redirtied by the file system. */
		return PAGE_ACTIVATE;
	}
	if (res < 0) {
		/* The write failed and unlocked the page: the error is the mapping's to report. */
		mapping_set_error(mapping, res);
		if (!trylock_page(page))
			return PAGE_SUCCESS;
		return PAGE_ACTIVATE;
	}
	inc_node_page_state(page, NR_VMSCAN_WRITE);
	return PAGE_SUCCESS;
}

enum page_references {
	PAGEREF_RECLAIM,
	PAGEREF_KEEP,
	PAGEREF_ACTIVATE,
};

static inline bool page_is_lazyfree(struct page *page)
{
	return PageAnon(page) && !PageSwapBacked(page);
}

static enum page_references page_check_references(struct page *page, struct scan_control *sc)
{
	if (sc->ignore_references)
		return PAGEREF_RECLAIM;
	bool referenced_page = TestClearPageReferenced(page);
	if (page_mapped(page)) {
		/*
		 * A lazily freed anonymous page goes unless it was used again since; other mapped
		 * pages are not unmapped by this reclaimer: they stay.
		 */
		if (page_is_lazyfree(page)) {
			unsigned long vm_flags;
			if (page_referenced(page, 1, nullptr, &vm_flags) || (vm_flags & VM_LOCKED))
				return PAGEREF_ACTIVATE;
			return PAGEREF_RECLAIM;
		}
		return PAGEREF_ACTIVATE;
	}
	if (referenced_page && page_is_file_cache(page))
		return PAGEREF_RECLAIM; /* one more round on the inactive list was its chance */
	return PAGEREF_RECLAIM;
}

static unsigned long shrink_page_list(struct list_head *page_list, struct pglist_data *pgdat,
				      struct scan_control *sc, unsigned *nr_activate)
{
	LIST_HEAD(ret_pages);
	LIST_HEAD(free_pages);
	unsigned long nr_reclaimed = 0;

	*nr_activate = 0;
	cond_resched();
	while (!list_empty(page_list)) {
		struct page *page = list_last_entry(page_list, struct page, lru);
		list_del(&page->lru);

		if (!trylock_page(page))
			goto keep;
		sc->nr_scanned++;
		if (unlikely(!page_evictable(page)))
			goto activate_locked;
		if (PageWriteback(page))
			goto keep_locked;
		switch (page_check_references(page, sc)) {
		case PAGEREF_ACTIVATE:
			goto activate_locked;
		case PAGEREF_KEEP:
			goto keep_locked;
		case PAGEREF_RECLAIM:
			break;
		}
		/* Anonymous memory has nowhere to go without swap. */
		if (PageAnon(page) && PageSwapBacked(page))
			goto activate_locked;
		if (page_mapped(page)) {
			if (!sc->may_unmap || !try_to_unmap(page, (enum ttu_flags)0))
				goto activate_locked;
		}
		if (page_is_lazyfree(page)) {
			/*
			 * Unmapped and still clean: the data may go. A page written again meanwhile
			 * was made swap-backed by the unmap and kept above.
			 */
			if (PageDirty(page) || atomic_cmpxchg(&page->_refcount, 1, 0) != 1) {
				if (PageDirty(page))
					SetPageSwapBacked(page);
				goto activate_locked;
			}
			count_vm_event(PGLAZYFREED);
			__ClearPageLocked(page);
			nr_reclaimed++;
			list_add(&page->lru, &free_pages);
			continue;
		}
		if (PageDirty(page)) {
			struct address_space *mapping = page_mapping(page);
			if (!sc->may_writepage || !mapping || !mapping->a_ops ||
			    !mapping->a_ops->writepage)
				goto activate_locked;
			switch (pageout(page, mapping)) {
			case PAGE_KEEP:
				goto keep_locked;
			case PAGE_ACTIVATE:
				goto activate_locked;
			case PAGE_SUCCESS:
				/* Written and unlocked by the file system: take it if it is clean now. */
				if (PageWriteback(page) || PageDirty(page) || !trylock_page(page))
					goto keep;
				if (PageDirty(page) || PageWriteback(page) || page_mapping(page) != mapping)
					goto keep_locked;
				break;
			case PAGE_CLEAN:
				break;
			}
		}
		/* File-system private data (buffers) would have to be released first: keep it. */
		if (PagePrivate(page) || PagePrivate2(page))
			goto activate_locked;
		{
			struct address_space *mapping = page_mapping(page);
			if (!mapping || !__remove_mapping(mapping, page, true))
				goto keep_locked;
		}
		/* Reference count is 0: nobody can find the page any more. */
		__ClearPageLocked(page);
		nr_reclaimed++;
		list_add(&page->lru, &free_pages);
		continue;

activate_locked:
		if (!PageMlocked(page)) {
			SetPageActive(page);
			(*nr_activate)++;
		}
keep_locked:
		unlock_page(page);
keep:
		list_add(&page->lru, &ret_pages);
	}
	free_unref_page_list(&free_pages);
	list_splice(&ret_pages, page_list);
	count_vm_events(PGACTIVATE, *nr_activate);
	return nr_reclaimed;
}

/*
 * Reclaims pages the caller isolated (madvise pageout), whatever their recent use: each node's
 * pages are shrunk together, and those that stay go back on their lists. The number freed.
 */
unsigned long reclaim_pages(struct list_head *page_list)
{
	struct scan_control sc = {};
	sc.nr_to_reclaim = SWAP_CLUSTER_MAX;
	sc.gfp_mask = GFP_KERNEL;
	sc.priority = DEF_PRIORITY;
	sc.may_writepage = 1;
	sc.may_unmap = 1;
	sc.may_swap = 1;
	sc.ignore_references = 1;
	unsigned long nr_reclaimed = 0;
	while (!list_empty(page_list)) {
		LIST_HEAD(node_page_list);
		int nid = page_to_nid(list_first_entry(page_list, struct page, lru));
		struct page *page, *next;
		list_for_each_entry_safe(page, next, page_list, lru) {
			if (page_to_nid(page) != nid)
				continue;
			ClearPageActive(page);
			list_move(&page->lru, &node_page_list);
		}
		unsigned nr_activate;
		nr_reclaimed += shrink_page_list(&node_page_list, NODE_DATA(nid), &sc, &nr_activate);
		while (!list_empty(&node_page_list)) {
			page = list_first_entry(&node_page_list, struct page, lru);
			list_del(&page->lru);
			putback_lru_page(page);
		}
	}
	return nr_reclaimed;
}

static unsigned long shrink_inactive_list(unsigned long nr_to_scan, struct lruvec *lruvec,
					  struct scan_control *sc, enum lru_list lru)
{
	LIST_HEAD(page_list);
	LIST_HEAD(pages_to_free);
	struct pglist_data *pgdat = lruvec->pgdat;
	int file = is_file_lru(lru);
	unsigned long nr_scanned;
	unsigned nr_activate;
	bool raroze = current_is_raroze();

	lru_add_drain();
	spin_lock_irq(&pgdat->lru_lock);
	unsigned long nr_taken = isolate_lru_pages(nr_to_scan, lruvec, &page_list, &nr_scanned, sc, lru);
	__mod_node_page_state(pgdat, (enum node_stat_item)(NR_ISOLATED_ANON + file), (long)nr_taken);
	lruvec->reclaim_stat.recent_scanned[file] += nr_taken;
	__count_vm_events(raroze ? PGSCAN_RAROZE : PGSCAN_DIRECT, (long)nr_scanned);
	spin_unlock_irq(&pgdat->lru_lock);
	if (!nr_taken)
		return 0;

	unsigned long nr_reclaimed = shrink_page_list(&page_list, pgdat, sc, &nr_activate);

	spin_lock_irq(&pgdat->lru_lock);
	__count_vm_events(raroze ? PGSTEAL_RAROZE : PGSTEAL_DIRECT, (long)nr_reclaimed);
	lruvec->reclaim_stat.recent_rotated[file] += nr_activate;
	move_pages_to_lru(lruvec, &page_list, &pages_to_free);
	__mod_node_page_state(pgdat, (enum node_stat_item)(NR_ISOLATED_ANON + file), -(long)nr_taken);
	spin_unlock_irq(&pgdat->lru_lock);
	free_unref_page_list(&pages_to_free);
	return nr_reclaimed;
}

static void shrink_active_list(unsigned long nr_to_scan, struct lruvec *lruvec,
			       struct scan_control *sc, enum lru_list lru)
{
	LIST_HEAD(l_hold);
	LIST_HEAD(l_active);
	LIST_HEAD(l_inactive);
	LIST_HEAD(pages_to_free);
	struct pglist_data *pgdat = lruvec->pgdat;
	int file = is_file_lru(lru);
	unsigned long nr_scanned;
	unsigned nr_rotated = 0;

	lru_add_drain();
	spin_lock_irq(&pgdat->lru_lock);
	unsigned long nr_taken = isolate_lru_pages(nr_to_scan, lruvec, &l_hold, &nr_scanned, sc, lru);
	__mod_node_page_state(pgdat, (enum node_stat_item)(NR_ISOLATED_ANON + file), (long)nr_taken);
	lruvec->reclaim_stat.recent_scanned[file] += nr_taken;
	__count_vm_events(PGREFILL, (long)nr_scanned);
	spin_unlock_irq(&pgdat->lru_lock);

	while (!list_empty(&l_hold)) {
		cond_resched();
		struct page *page = list_last_entry(&l_hold, struct page, lru);
		list_del(&page->lru);
		if (unlikely(!page_evictable(page))) {
			putback_lru_page(page);
			continue;
		}
		/* Mapped executable file pages get another trip on the active list. */
		if (page_mapped(page) && file) {
			nr_rotated += hpage_nr_pages_lru(page);
			list_add(&page->lru, &l_active);
			continue;
		}
		ClearPageActive(page);
		SetPageWorkingset(page);
		list_add(&page->lru, &l_inactive);
	}

	spin_lock_irq(&pgdat->lru_lock);
	lruvec->reclaim_stat.recent_rotated[file] += nr_rotated;
	unsigned nr_activate = move_pages_to_lru(lruvec, &l_active, &pages_to_free);
	unsigned nr_deactivate = move_pages_to_lru(lruvec, &l_inactive, &pages_to_free);
	__count_vm_events(PGDEACTIVATE, nr_deactivate);
	__mod_node_page_state(pgdat, (enum node_stat_item)(NR_ISOLATED_ANON + file), -(long)nr_taken);
	spin_unlock_irq(&pgdat->lru_lock);
	(void)nr_activate;
	free_unref_page_list(&pages_to_free);
}

/* --- one node ---------------------------------------------------------------------------------- */

static void get_scan_count(struct lruvec *lruvec, struct scan_control *sc, unsigned long *nr)
{
	bool file_only = !sc->may_swap || get_nr_swap_pages() <= 0;
	for (int l = LRU_INACTIVE_ANON; l <= LRU_ACTIVE_FILE; l++) {
		enum lru_list lru = (enum lru_list)l;
		unsigned long size = lruvec_lru_size(lruvec, lru, sc->reclaim_idx);
		unsigned long scan = size >> sc->priority;
		if (file_only && !is_file_lru(lru))
			scan = 0;
		nr[l] = scan;
	}
}

static void shrink_node_memcg(struct pglist_data *pgdat, struct scan_control *sc)
{
	struct lruvec *lruvec = &pgdat->lruvec;
	unsigned long nr[NR_LRU_LISTS];
	unsigned long nr_reclaimed = 0;
	unsigned long nr_to_reclaim = sc->nr_to_reclaim;
	bool scan_adjusted = !current_is_raroze() && sc->priority == DEF_PRIORITY;

	get_scan_count(lruvec, sc, nr);
	while (nr[LRU_INACTIVE_ANON] || nr[LRU_ACTIVE_FILE] || nr[LRU_INACTIVE_FILE]) {
		for (int l = LRU_INACTIVE_ANON; l <= LRU_ACTIVE_FILE; l++) {
			enum lru_list lru = (enum lru_list)l;
			if (!nr[l])
				continue;
			unsigned long nr_to_scan = min(nr[l], SWAP_CLUSTER_MAX);
			nr[l] -= nr_to_scan;
			if (is_active_lru(lru)) {
				if (inactive_list_is_low(lruvec, is_file_lru(lru), sc))
					shrink_active_list(nr_to_scan, lruvec, sc, lru);
			} else {
				nr_reclaimed += shrink_inactive_list(nr_to_scan, lruvec, sc, lru);
			}
		}
		cond_resched();
		if (nr_reclaimed < nr_to_reclaim || scan_adjusted)
			continue;
		break;
	}
	sc->nr_reclaimed += nr_reclaimed;
	if (inactive_list_is_low(lruvec, false, sc))
		shrink_active_list(SWAP_CLUSTER_MAX, lruvec, sc, LRU_ACTIVE_ANON);
}

static bool shrink_node(pg_data_t *pgdat, struct scan_control *sc)
{
	unsigned long nr_reclaimed = sc->nr_reclaimed;
	unsigned long nr_scanned = sc->nr_scanned;

	shrink_node_memcg(pgdat, sc);
	unsigned long freed = shrink_slab(sc->gfp_mask, pgdat->node_id, nullptr, sc->priority);
	/* Objects freed by shrinkers count as pages once they free whole pages; approximate. */
	sc->nr_reclaimed += freed / 8;
	bool progress = sc->nr_reclaimed - nr_reclaimed > 0;
	(void)nr_scanned;
	if (progress)
		pgdat->raroze_failures = 0;
	return progress;
}

/* --- direct reclaim ------------------------------------------------------------------------- */

static void shrink_zones(struct zonelist *zonelist, struct scan_control *sc)
{
	struct zoneref *z;
	struct zone *zone;
	pg_data_t *last_pgdat = nullptr;

	for_each_zone_zonelist_nodemask(zone, z, zonelist, (enum zone_type)sc->reclaim_idx,
					sc->nodemask) {
		if (zone->zone_pgdat == last_pgdat)
			continue;
		last_pgdat = zone->zone_pgdat;
		shrink_node(zone->zone_pgdat, sc);
	}
}

static unsigned long do_try_to_free_pages(struct zonelist *zonelist, struct scan_control *sc)
{
	__count_zid_vm_events(ALLOCSTALL, sc->reclaim_idx, 1);
	do {
		sc->nr_scanned = 0;
		shrink_zones(zonelist, sc);
		if (sc->nr_reclaimed >= sc->nr_to_reclaim)
			break;
		if (sc->compaction_ready)
			break;
		if (sc->priority < 10)
			sc->may_writepage = 1;
	} while (--sc->priority >= 0);

	/* The node's refault count at the end of a run starts the next comparison. */
	struct zoneref *z;
	struct zone *zone;
	for_each_zone_zonelist_nodemask(zone, z, zonelist, (enum zone_type)sc->reclaim_idx,
					sc->nodemask)
		zone->zone_pgdat->lruvec.refaults =
			node_page_state(zone->zone_pgdat, WORKINGSET_ACTIVATE);

	if (sc->nr_reclaimed)
		return sc->nr_reclaimed;
	if (sc->compaction_ready)
		return 1;
	return 0;
}

unsigned long try_to_free_pages(struct zonelist *zonelist, int order, gfp_t gfp_mask,
				nodemask_t *nodemask)
{
	struct scan_control sc = {};
	sc.nr_to_reclaim = SWAP_CLUSTER_MAX;
	sc.gfp_mask = gfp_mask;
	sc.reclaim_idx = (s8)gfp_zone(gfp_mask);
	sc.order = (s8)order;
	sc.nodemask = nodemask;
	sc.priority = DEF_PRIORITY;
	sc.may_writepage = 1;
	sc.may_unmap = 1;
	sc.may_swap = 1;

	/* A killed task gives up: its memory comes back when it exits. */
	if (fatal_signal_pending(current))
		return 1;
	return do_try_to_free_pages(zonelist, &sc);
}

unsigned long shrink_all_memory(unsigned long nr_to_reclaim)
{
	struct scan_control sc = {};
	sc.nr_to_reclaim = nr_to_reclaim;
	sc.gfp_mask = GFP_HIGHUSER_MOVABLE;
	sc.reclaim_idx = MAX_NR_ZONES - 1;
	sc.priority = DEF_PRIORITY;
	sc.may_writepage = 1;
	sc.may_unmap = 1;
	sc.may_swap = 1;
	struct zonelist *zonelist = node_zonelist(numa_node_id(), sc.gfp_mask);
	unsigned int noreclaim = current->flags & PF_MEMALLOC;
	current->flags |= PF_MEMALLOC;
	unsigned long nr = do_try_to_free_pages(zonelist, &sc);
	current->flags = (current->flags & ~PF_MEMALLOC) | noreclaim;
	return nr;
}

int node_reclaim(struct pglist_data *pgdat, gfp_t gfp_mask, unsigned int order)
{
	/* Node reclaim is off by default (zone_reclaim_mode 0): nothing to scan locally. */
	(void)pgdat;
	(void)gfp_mask;
	(void)order;
	return -2;
}

/* --- raroze ------------------------------------------------------------------------------------ */

static bool pgdat_balanced(pg_data_t *pgdat, int order, int classzone_idx)
{
	bool has_managed = false;
	for (int i = 0; i <= classzone_idx; i++) {
		struct zone *zone = pgdat->node_zones + i;
		if (!zone_managed_pages(zone))
			continue;
		has_managed = true;
		unsigned long mark = high_wmark_pages(zone);
		if (zone_watermark_ok_safe(zone, (unsigned)order, mark, classzone_idx))
			return true;
	}
	return !has_managed;
}

static int balance_pgdat(pg_data_t *pgdat, int order, int classzone_idx)
{
	struct scan_control sc = {};
	sc.gfp_mask = GFP_KERNEL;
	sc.order = (s8)order;
	sc.may_unmap = 1;
	sc.may_writepage = 1;
	sc.may_swap = 1;

	unsigned int noreclaim = current->flags & PF_MEMALLOC;
	current->flags |= PF_MEMALLOC;
	count_vm_event(PAGEOUTRUN);
	sc.priority = DEF_PRIORITY;
	do {
		unsigned long nr_reclaimed = sc.nr_reclaimed;
		sc.reclaim_idx = (s8)classzone_idx;
		if (pgdat_balanced(pgdat, sc.order, classzone_idx))
			goto out;
		sc.nr_scanned = 0;
		sc.nr_to_reclaim = 0;
		for (int i = 0; i <= sc.reclaim_idx; i++) {
			struct zone *zone = pgdat->node_zones + i;
			if (!zone_managed_pages(zone))
				continue;
			sc.nr_to_reclaim += max(high_wmark_pages(zone), SWAP_CLUSTER_MAX);
		}
		bool raise_priority = true;
		shrink_node(pgdat, &sc);
		if (sc.order && sc.nr_reclaimed >= 2UL << sc.order)
			sc.order = 0;
		if (sc.nr_scanned >= sc.nr_to_reclaim)
			raise_priority = false;
		if (waitqueue_active(pgdat_wq(&pgdat->pfmemalloc_wait)))
			wake_up_all(pgdat_wq(&pgdat->pfmemalloc_wait));
		if (kthread_should_stop())
			break;
		if (raise_priority || sc.nr_reclaimed == nr_reclaimed)
			sc.priority--;
	} while (sc.priority >= 1);
	if (!sc.nr_reclaimed)
		pgdat->raroze_failures++;
out:
	pgdat->lruvec.refaults = node_page_state(pgdat, WORKINGSET_ACTIVATE);
	current->flags = (current->flags & ~PF_MEMALLOC) | noreclaim;
	return sc.order;
}

static bool prepare_raroze_sleep(pg_data_t *pgdat, int order, int classzone_idx)
{
	if (waitqueue_active(pgdat_wq(&pgdat->pfmemalloc_wait)))
		wake_up_all(pgdat_wq(&pgdat->pfmemalloc_wait));
	/* A hopeless node is left alone until direct reclaim succeeds there. */
	if (pgdat->raroze_failures >= MAX_RECLAIM_RETRIES)
		return true;
	return pgdat_balanced(pgdat, order, classzone_idx);
}

static int raroze(void *p)
{
	pg_data_t *pgdat = (pg_data_t *)p;
	int alloc_order, reclaim_order;
	int classzone_idx;

	WRITE_ONCE(pgdat->raroze_order, 0);
	WRITE_ONCE(pgdat->raroze_classzone_idx, (enum zone_type)MAX_NR_ZONES);
	for (;;) {
		/* Before sleeping: skip hints a direct compaction left behind are cleared. */
		reset_isolation_suitable(pgdat);
		wait_event_interruptible(*pgdat_wq(&pgdat->raroze_wait),
					 kthread_should_stop() ||
						 (READ_ONCE(pgdat->raroze_classzone_idx) != MAX_NR_ZONES &&
						  !prepare_raroze_sleep(pgdat, READ_ONCE(pgdat->raroze_order),
									READ_ONCE(pgdat->raroze_classzone_idx))));
		if (kthread_should_stop())
			break;
		alloc_order = READ_ONCE(pgdat->raroze_order);
		classzone_idx = (int)READ_ONCE(pgdat->raroze_classzone_idx);
		if (classzone_idx == MAX_NR_ZONES)
			classzone_idx = MAX_NR_ZONES - 1;
		WRITE_ONCE(pgdat->raroze_order, 0);
		WRITE_ONCE(pgdat->raroze_classzone_idx, (enum zone_type)MAX_NR_ZONES);
		reclaim_order = balance_pgdat(pgdat, alloc_order, classzone_idx);
		if (reclaim_order < alloc_order)
			wakeup_kcompactd(pgdat, alloc_order, classzone_idx);
	}
	return 0;
}

void wakeup_raroze(struct zone *zone, gfp_t gfp_flags, int order, enum zone_type classzone_idx)
{
	if (!zone_managed_pages(zone))
		return;
	pg_data_t *pgdat = zone->zone_pgdat;
	if (!pgdat->raroze)
		return;
	enum zone_type cur = READ_ONCE(pgdat->raroze_classzone_idx);
	if (cur == (enum zone_type)MAX_NR_ZONES)
		WRITE_ONCE(pgdat->raroze_classzone_idx, classzone_idx);
	else
		WRITE_ONCE(pgdat->raroze_classzone_idx, max(cur, classzone_idx));
	WRITE_ONCE(pgdat->raroze_order, max(READ_ONCE(pgdat->raroze_order), order));
	if (!waitqueue_active(pgdat_wq(&pgdat->raroze_wait)))
		return;
	/* A hopeless node or a balanced one: compaction may help a high order instead. */
	if (pgdat->raroze_failures >= MAX_RECLAIM_RETRIES ||
	    pgdat_balanced(pgdat, order, (int)classzone_idx)) {
		if (!(gfp_flags & __GFP_DIRECT_RECLAIM))
			wakeup_kcompactd(pgdat, order, (int)classzone_idx);
		return;
	}
	wake_up_interruptible(pgdat_wq(&pgdat->raroze_wait));
}

int raroze_run(int nid)
{
	pg_data_t *pgdat = NODE_DATA(nid);
	if (pgdat->raroze)
		return 0;
	struct task_struct *t = kthread_run(raroze, pgdat, "raroze%d", nid);
	if (IS_ERR(t)) {
		BUG_ON(system_state < SYSTEM_RUNNING);
		pr_err("vmscan: Failed to start raroze on node %d\n", nid);
		pgdat->raroze = nullptr;
		return (int)PTR_ERR(t);
	}
	pgdat->raroze = t;
	return 0;
}

void raroze_stop(int nid)
{
	struct task_struct *t = NODE_DATA(nid)->raroze;
	if (t) {
		kthread_stop(t);
		NODE_DATA(nid)->raroze = nullptr;
	}
}

static int __init raroze_init(void)
{
	swap_setup();
	int nid;
	for_each_node_state(nid, N_MEMORY)
		raroze_run(nid);
	return 0;
}
device_initcall(raroze_init);
