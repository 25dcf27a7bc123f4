/*
 * The LRU lists and page release: per-CPU page vectors batch the moves of pages onto, between
 * and off the lists under one lru_lock hold; the accessed state machine of file pages; the
 * last reference of a page frees it, compound pages through their destructor.
 */
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/memremap.h>
#include <quarn/mm_inline.h>
#include <quarn/pagevec.h>
#include <quarn/swap.h>
#include <quarn/percpu.h>
#include <quarn/workqueue.h>
#include <quarn/mutex.h>
#include <quarn/cpumask.h>
#include <quarn/pagemap.h>
#include <quarn/rmap.h>
#include <quarn/hugetlb.h>
#include <quarn/huge_mm.h>
#include "internal.h"

int page_cluster;

compound_page_dtor *const compound_page_dtors[NR_COMPOUND_DTORS] = {
	nullptr,            /* NULL_COMPOUND_DTOR */
	free_compound_page, /* COMPOUND_PAGE_DTOR */
	free_huge_page,     /* HUGETLB_PAGE_DTOR */
	free_transhuge_page, /* TRANSHUGE_PAGE_DTOR */
};

/* The LRU list a page sits on, clearing the flags that chose it. */
static void page_off_lru(struct page *page)
{
	__ClearPageLRU(page);
	if (PageUnevictable(page))
		__ClearPageUnevictable(page);
	else
		__ClearPageActive(page);
	list_del(&page->lru);
}

/* Takes a page off its LRU list before it is freed. */
static void __page_cache_release(struct page *page)
{
	if (PageLRU(page)) {
		pg_data_t *pgdat = page_pgdat(page);
		spin_irqsave_guard guard(&pgdat->lru_lock);
		page_off_lru(page);
	}
	__ClearPageWaiters(page);
}

static void __put_single_page(struct page *page)
{
	__page_cache_release(page);
	free_unref_page(page);
}

static void __put_compound_page(struct page *page)
{
	__page_cache_release(page);
	compound_page_dtor *dtor = get_compound_page_dtor(page);
	if (dtor)
		(*dtor)(page);
}

void __put_page(struct page *page)
{
	if (unlikely(page_zonenum(page) == ZONE_DEVICE)) {
		/* Device pages never reach the allocator: the last reference is the mapping's. */
		put_dev_pagemap(page->pgmap);
		return;
	}
	if (unlikely(PageCompound(page)))
		__put_compound_page(page);
	else
		__put_single_page(page);
}

void put_pages_list(struct list_head *pages)
{
	while (!list_empty(pages)) {
		struct page *victim = list_last_entry(pages, struct page, lru);
		list_del(&victim->lru);
		put_page(victim);
	}
}

void release_pages(struct page **pages, int nr)
{
	LIST_HEAD(pages_to_free);
	struct pglist_data *locked_pgdat = nullptr;
	unsigned long flags = 0;
	unsigned int lock_batch = 0;

	for (int i = 0; i < nr; i++) {
		struct page *page = pages[i];

		/* Do not hold one node's LRU lock for too long. */
		if (locked_pgdat && ++lock_batch == 32) {
			spin_unlock_irqrestore(&locked_pgdat->lru_lock, flags);
			locked_pgdat = nullptr;
		}
		page = compound_head(page);
		if (!put_page_testzero(page))
			continue;
		if (PageCompound(page)) {
			if (locked_pgdat) {
				spin_unlock_irqrestore(&locked_pgdat->lru_lock, flags);
				locked_pgdat = nullptr;
			}
			__put_compound_page(page);
			continue;
		}
		if (PageLRU(page)) {
			struct pglist_data *pgdat = page_pgdat(page);
			if (pgdat != locked_pgdat) {
				if (locked_pgdat)
					spin_unlock_irqrestore(&locked_pgdat->lru_lock, flags);
				lock_batch = 0;
				locked_pgdat = pgdat;
				spin_lock_irqsave(&locked_pgdat->lru_lock, flags);
			}
			page_off_lru(page);
		}
		/* A racing accessed-mark may have set it. */
		__ClearPageActive(page);
		__ClearPageWaiters(page);
		list_add(&page->lru, &pages_to_free);
	}
	if (locked_pgdat)
		spin_unlock_irqrestore(&locked_pgdat->lru_lock, flags);
	free_unref_page_list(&pages_to_free);
}


void __pagevec_release(struct pagevec *pvec)
{
	if (!pvec->percpu_pvec_drained) {
		lru_add_drain();
		pvec->percpu_pvec_drained = true;
	}
	release_pages(pvec->pages, pagevec_count(pvec));
	pagevec_reinit(pvec);
}

/* --- per-CPU page vectors ------------------------------------------------------------------ */

static DEFINE_PER_CPU(struct pagevec, lru_add_pvec);
static DEFINE_PER_CPU(struct pagevec, lru_rotate_pvecs);
static DEFINE_PER_CPU(struct pagevec, lru_deactivate_file_pvecs);
static DEFINE_PER_CPU(struct pagevec, lru_deactivate_pvecs);
static DEFINE_PER_CPU(struct pagevec, lru_lazyfree_pvecs);
static DEFINE_PER_CPU(struct pagevec, activate_page_pvecs);

static inline int nr_subpages(struct page *page)
{
	return hpage_nr_pages_lru(page);
}

static void update_page_reclaim_stat(struct lruvec *lruvec, int file, int rotated)
{
	struct zone_reclaim_stat *reclaim_stat = &lruvec->reclaim_stat;
	reclaim_stat->recent_scanned[file]++;
	if (rotated)
		reclaim_stat->recent_rotated[file]++;
}

typedef void (*lru_move_fn)(struct page *page, struct lruvec *lruvec, void *arg);

static void pagevec_lru_move_fn(struct pagevec *pvec, lru_move_fn move, void *arg)
{
	struct pglist_data *pgdat = nullptr;
	unsigned long flags = 0;

	for (unsigned i = 0; i < pagevec_count(pvec); i++) {
		struct page *page = pvec->pages[i];
		struct pglist_data *pagepgdat = page_pgdat(page);
		if (pagepgdat != pgdat) {
			if (pgdat)
				spin_unlock_irqrestore(&pgdat->lru_lock, flags);
			pgdat = pagepgdat;
			spin_lock_irqsave(&pgdat->lru_lock, flags);
		}
		move(page, mem_cgroup_page_lruvec(page, pgdat), arg);
	}
	if (pgdat)
		spin_unlock_irqrestore(&pgdat->lru_lock, flags);
	release_pages(pvec->pages, (int)pagevec_count(pvec));
	pagevec_reinit(pvec);
}

static void __pagevec_lru_add_fn(struct page *page, struct lruvec *lruvec, void *)
{
	bool was_unevictable = TestClearPageUnevictable(page);
	enum lru_list lru;

	SetPageLRU(page);
	/* Orders the set PG_lru before the PG_mlocked test of page_evictable. */
	smp_mb();
	if (page_evictable(page)) {
		lru = page_lru(page);
		update_page_reclaim_stat(lruvec, page_is_file_cache(page), is_active_lru(lru));
		if (was_unevictable)
			count_vm_event(UNEVICTABLE_PGRESCUED);
	} else {
		lru = LRU_UNEVICTABLE;
		ClearPageActive(page);
		SetPageUnevictable(page);
		if (!was_unevictable)
			count_vm_event(UNEVICTABLE_PGCULLED);
	}
	add_page_to_lru_list(page, lruvec, lru);
}

void __pagevec_lru_add(struct pagevec *pvec)
{
	pagevec_lru_move_fn(pvec, __pagevec_lru_add_fn, nullptr);
}

/* Runs f on this CPU's vector v with preemption off; drains it when full or compound. */
template <typename F>
static void with_this_cpu(F f)
{
	preempt_disable();
	f();
	preempt_enable();
}

void __lru_cache_add(struct page *page)
{
	get_page(page);
	with_this_cpu([&] {
		struct pagevec *pvec = this_cpu_ptr(&lru_add_pvec);
		if (!pagevec_add(pvec, page) || PageCompound(page))
			__pagevec_lru_add(pvec);
	});
}

void lru_cache_add(struct page *page)
{
	VM_BUG_ON_PAGE(PageActive(page) && PageUnevictable(page), page);
	VM_BUG_ON_PAGE(PageLRU(page), page);
	__lru_cache_add(page);
}

void lru_cache_add_anon(struct page *page)
{
	if (PageActive(page))
		ClearPageActive(page);
	__lru_cache_add(page);
}

void lru_cache_add_file(struct page *page)
{
	if (PageActive(page))
		ClearPageActive(page);
	__lru_cache_add(page);
}

void lru_cache_add_active_or_unevictable(struct page *page, struct vm_area_struct *vma)
{
	if (likely((vma->vm_flags & (VM_LOCKED | VM_SPECIAL)) != VM_LOCKED)) {
		SetPageActive(page);
	} else if (!TestSetPageMlocked(page)) {
		__mod_zone_page_state(page_zone(page), NR_MLOCK, nr_subpages(page));
		count_vm_event(UNEVICTABLE_PGMLOCKED);
	}
	lru_cache_add(page);
}

/* --- activation and the accessed state machine ------------------------------------------------ */

static void __activate_page(struct page *page, struct lruvec *lruvec, void *)
{
	if (PageLRU(page) && !PageActive(page) && !PageUnevictable(page)) {
		int file = page_is_file_cache(page);
		enum lru_list lru = page_lru_base_type(page);
		del_page_from_lru_list(page, lruvec, lru);
		SetPageActive(page);
		add_page_to_lru_list(page, lruvec, (enum lru_list)(lru + LRU_ACTIVE));
		__count_vm_event(PGACTIVATE);
		update_page_reclaim_stat(lruvec, file, 1);
	}
}

void activate_page(struct page *page)
{
	page = compound_head(page);
	if (PageLRU(page) && !PageActive(page) && !PageUnevictable(page)) {
		get_page(page);
		with_this_cpu([&] {
			struct pagevec *pvec = this_cpu_ptr(&activate_page_pvecs);
			if (!pagevec_add(pvec, page) || PageCompound(page))
				pagevec_lru_move_fn(pvec, __activate_page, nullptr);
		});
	}
}

/* A page still waiting in this CPU's addition vector becomes active there. */
static void __lru_cache_activate_page(struct page *page)
{
	with_this_cpu([&] {
		struct pagevec *pvec = this_cpu_ptr(&lru_add_pvec);
		for (int i = (int)pagevec_count(pvec) - 1; i >= 0; i--) {
			if (pvec->pages[i] == page) {
				SetPageActive(page);
				break;
			}
		}
	});
}

void mark_page_accessed(struct page *page)
{
	page = compound_head(page);
	if (!PageActive(page) && !PageUnevictable(page) && PageReferenced(page)) {
		if (PageLRU(page))
			activate_page(page);
		else
			__lru_cache_activate_page(page);
		ClearPageReferenced(page);
		if (page_is_file_cache(page))
			workingset_activation(page);
	} else if (!PageReferenced(page)) {
		SetPageReferenced(page);
	}
	if (PageIdle(page))
		ClearPageIdle(page);
}

/* --- deactivation, lazy free and rotation -------------------------------------------------- */

static void lru_deactivate_file_fn(struct page *page, struct lruvec *lruvec, void *)
{
	if (!PageLRU(page) || PageUnevictable(page) || page_mapped(page))
		return;
	int active = PageActive(page);
	int file = page_is_file_cache(page);
	enum lru_list lru = page_lru_base_type(page);

	del_page_from_lru_list(page, lruvec, (enum lru_list)(lru + active));
	ClearPageActive(page);
	ClearPageReferenced(page);
	if (PageWriteback(page) || PageDirty(page)) {
		/* Writeback completion rotates it to the tail. */
		add_page_to_lru_list(page, lruvec, lru);
		SetPageReclaim(page);
	} else {
		add_page_to_lru_list_tail(page, lruvec, lru);
		__count_vm_event(PGROTATED);
	}
	if (active)
		__count_vm_event(PGDEACTIVATE);
	update_page_reclaim_stat(lruvec, file, 0);
}

static void lru_deactivate_fn(struct page *page, struct lruvec *lruvec, void *)
{
	if (PageLRU(page) && PageActive(page) && !PageUnevictable(page)) {
		int file = page_is_file_cache(page);
		enum lru_list lru = page_lru_base_type(page);
		del_page_from_lru_list(page, lruvec, (enum lru_list)(lru + LRU_ACTIVE));
		ClearPageActive(page);
		ClearPageReferenced(page);
		add_page_to_lru_list(page, lruvec, lru);
		__count_vm_events(PGDEACTIVATE, nr_subpages(page));
		update_page_reclaim_stat(lruvec, file, 0);
	}
}

static void lru_lazyfree_fn(struct page *page, struct lruvec *lruvec, void *)
{
	if (PageLRU(page) && PageAnon(page) && PageSwapBacked(page) && !PageSwapCache(page) &&
	    !PageUnevictable(page)) {
		bool active = PageActive(page);
		del_page_from_lru_list(page, lruvec,
				       (enum lru_list)(LRU_INACTIVE_ANON + (active ? LRU_ACTIVE : 0)));
		ClearPageActive(page);
		ClearPageReferenced(page);
		ClearPageSwapBacked(page);
		add_page_to_lru_list(page, lruvec, LRU_INACTIVE_FILE);
		__count_vm_events(PGLAZYFREE, nr_subpages(page));
		update_page_reclaim_stat(lruvec, 1, 0);
	}
}

static void pagevec_move_tail_fn(struct page *page, struct lruvec *lruvec, void *arg)
{
	int *pgmoved = (int *)arg;
	if (PageLRU(page) && !PageUnevictable(page)) {
		del_page_from_lru_list(page, lruvec, page_lru(page));
		ClearPageActive(page);
		add_page_to_lru_list_tail(page, lruvec, page_lru(page));
		(*pgmoved)++;
	}
}

static void pagevec_move_tail(struct pagevec *pvec)
{
	int pgmoved = 0;
	pagevec_lru_move_fn(pvec, pagevec_move_tail_fn, &pgmoved);
	__count_vm_events(PGROTATED, pgmoved);
}

void rotate_reclaimable_page(struct page *page)
{
	if (!PageLocked(page) && !PageDirty(page) && !PageUnevictable(page) && PageLRU(page)) {
		get_page(page);
		unsigned long flags;
		local_irq_save(flags);
		struct pagevec *pvec = this_cpu_ptr(&lru_rotate_pvecs);
		if (!pagevec_add(pvec, page) || PageCompound(page))
			pagevec_move_tail(pvec);
		local_irq_restore(flags);
	}
}

void deactivate_file_page(struct page *page)
{
	if (PageUnevictable(page))
		return;
	if (likely(get_page_unless_zero(page))) {
		with_this_cpu([&] {
			struct pagevec *pvec = this_cpu_ptr(&lru_deactivate_file_pvecs);
			if (!pagevec_add(pvec, page) || PageCompound(page))
				pagevec_lru_move_fn(pvec, lru_deactivate_file_fn, nullptr);
		});
	}
}

void deactivate_page(struct page *page)
{
	if (PageLRU(page) && PageActive(page) && !PageUnevictable(page)) {
		get_page(page);
		with_this_cpu([&] {
			struct pagevec *pvec = this_cpu_ptr(&lru_deactivate_pvecs);
			if (!pagevec_add(pvec, page) || PageCompound(page))
				pagevec_lru_move_fn(pvec, lru_deactivate_fn, nullptr);
		});
	}
}

void mark_page_lazyfree(struct page *page)
{
	if (PageLRU(page) && PageAnon(page) && PageSwapBacked(page) && !PageSwapCache(page) &&
	    !PageUnevictable(page)) {
		get_page(page);
		with_this_cpu([&] {
			struct pagevec *pvec = this_cpu_ptr(&lru_lazyfree_pvecs);
			if (!pagevec_add(pvec, page) || PageCompound(page))
				pagevec_lru_move_fn(pvec, lru_lazyfree_fn, nullptr);
		});
	}
}

/* --- draining --------------------------------------------------------------------------------- */

void lru_add_drain_cpu(int cpu)
{
	struct pagevec *pvec = per_cpu_ptr(&lru_add_pvec, cpu);
	if (pagevec_count(pvec))
		__pagevec_lru_add(pvec);

	pvec = per_cpu_ptr(&lru_rotate_pvecs, cpu);
	if (pagevec_count(pvec)) {
		unsigned long flags;
		local_irq_save(flags);
		pagevec_move_tail(pvec);
		local_irq_restore(flags);
	}
	pvec = per_cpu_ptr(&lru_deactivate_file_pvecs, cpu);
	if (pagevec_count(pvec))
		pagevec_lru_move_fn(pvec, lru_deactivate_file_fn, nullptr);
	pvec = per_cpu_ptr(&lru_deactivate_pvecs, cpu);
	if (pagevec_count(pvec))
		pagevec_lru_move_fn(pvec, lru_deactivate_fn, nullptr);
	pvec = per_cpu_ptr(&lru_lazyfree_pvecs, cpu);
	if (pagevec_count(pvec))
		pagevec_lru_move_fn(pvec, lru_lazyfree_fn, nullptr);
	pvec = per_cpu_ptr(&activate_page_pvecs, cpu);
	if (pagevec_count(pvec))
		pagevec_lru_move_fn(pvec, __activate_page, nullptr);
}

void lru_add_drain(void)
{
	preempt_disable();
	lru_add_drain_cpu(smp_processor_id());
	preempt_enable();
}

static DEFINE_PER_CPU(struct work_struct, lru_add_drain_work);

static void lru_add_drain_per_cpu(struct work_struct *)
{
	lru_add_drain();
}

static bool cpu_has_pending_pvecs(int cpu)
{
	return pagevec_count(per_cpu_ptr(&lru_add_pvec, cpu)) ||
	       pagevec_count(per_cpu_ptr(&lru_rotate_pvecs, cpu)) ||
	       pagevec_count(per_cpu_ptr(&lru_deactivate_file_pvecs, cpu)) ||
	       pagevec_count(per_cpu_ptr(&lru_deactivate_pvecs, cpu)) ||
	       pagevec_count(per_cpu_ptr(&lru_lazyfree_pvecs, cpu)) ||
	       pagevec_count(per_cpu_ptr(&activate_page_pvecs, cpu));
}

void lru_add_drain_all(void)
{
	static DEFINE_MUTEX(lock);
	static struct cpumask has_work;

	if (WARN_ON(!mm_percpu_wq))
		return;
	mutex_lock(&lock);
	cpumask_clear(&has_work);
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		if (cpu_has_pending_pvecs((int)cpu)) {
			struct work_struct *work = per_cpu_ptr(&lru_add_drain_work, cpu);
			INIT_WORK(work, lru_add_drain_per_cpu);
			queue_work_on((int)cpu, mm_percpu_wq, work);
			cpumask_set_cpu(cpu, &has_work);
		}
	}
	for_each_cpu(cpu, &has_work)
		flush_work(per_cpu_ptr(&lru_add_drain_work, cpu));
	mutex_unlock(&lock);
}

void swap_setup(void)
{
	unsigned long megs = totalram_pages() >> (20 - PAGE_SHIFT);
	page_cluster = megs < 16 ? 2 : 3;
}

/* --- single-page isolation and putback ------------------------------------------------------ */

bool page_evictable(struct page *page)
{
	struct address_space *mapping = page_mapping(page);
	return !(mapping && mapping_unevictable(mapping)) && !PageMlocked(page);
}

int isolate_lru_page(struct page *page)
{
	int ret = -EBUSY;

	VM_BUG_ON_PAGE(!page_count(page), page);
	if (PageLRU(page)) {
		pg_data_t *pgdat = page_pgdat(page);
		spin_lock_irq(&pgdat->lru_lock);
		if (PageLRU(page)) {
			struct lruvec *lruvec = mem_cgroup_page_lruvec(page, pgdat);
			get_page(page);
			ClearPageLRU(page);
			del_page_from_lru_list(page, lruvec, page_lru(page));
			ret = 0;
		}
		spin_unlock_irq(&pgdat->lru_lock);
	}
	return ret;
}

void putback_lru_page(struct page *page)
{
	/* The addition vector decides between the evictable and unevictable lists. */
	lru_cache_add(page);
	put_page(page); /* the isolation reference */
}

/* Pages whose evictability may have changed (mapping made evictable again) move lists. */
void check_move_unevictable_pages(struct page **pages, int nr)
{
	struct pglist_data *pgdat = nullptr;
	int pgscanned = 0, pgrescued = 0;

	for (int i = 0; i < nr; i++) {
		struct page *page = pages[i];
		struct pglist_data *pagepgdat = page_pgdat(page);
		pgscanned++;
		if (pagepgdat != pgdat) {
			if (pgdat)
				spin_unlock_irq(&pgdat->lru_lock);
			pgdat = pagepgdat;
			spin_lock_irq(&pgdat->lru_lock);
		}
		struct lruvec *lruvec = mem_cgroup_page_lruvec(page, pgdat);
		if (!PageLRU(page) || !PageUnevictable(page))
			continue;
		if (page_evictable(page)) {
			ClearPageUnevictable(page);
			del_page_from_lru_list(page, lruvec, LRU_UNEVICTABLE);
			add_page_to_lru_list(page, lruvec, page_lru_base_type(page));
			pgrescued++;
		}
	}
	if (pgdat) {
		__count_vm_events(UNEVICTABLE_PGRESCUED, pgrescued);
		__count_vm_events(UNEVICTABLE_PGSCANNED, pgscanned);
		spin_unlock_irq(&pgdat->lru_lock);
	}
}
