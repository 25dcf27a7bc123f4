/*
 * Returning pages to the buddy allocator: checks of freed pages and the bad-page report,
 * order-0 frees through the per-CPU lists, buddy merging, draining, and the sizes of the
 * per-CPU lists.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/string.h>
#include <quarn/mm.h>
#include <quarn/sched.h>
#include <quarn/cpumask.h>
#include <quarn/topology.h>
#include "internal.h"
#include <quarn/pagevec.h>
#include <quarn/workqueue.h>
#include <quarn/mutex.h>
#include <quarn/cpu.h>

/* Every zone uses this set until its own exist: high 0 and batch 1, so each free drains. */
DEFINE_PER_CPU(struct per_cpu_pageset, boot_pageset);
DEFINE_PER_CPU(struct per_cpu_nodestat, boot_nodestats);

/*
 * Page sets of the first nodes' zones, until per-CPU memory can be allocated; zones of other
 * nodes keep the boot set (every free then goes straight to the buddy lists).
 */
constexpr int NR_STATIC_PAGESET_NODES = 4;
DEFINE_PER_CPU(struct per_cpu_pageset[NR_STATIC_PAGESET_NODES][MAX_NR_ZONES], zone_pagesets);
DEFINE_PER_CPU(struct per_cpu_nodestat[NR_STATIC_PAGESET_NODES], node_pagestats);

int percpu_pagelist_fraction;
/* Created by init_mm_internals(); draining other CPUs needs it. */
struct workqueue_struct *mm_percpu_wq;

/* --- bad pages ------------------------------------------------------------------------------- */

void bad_page(struct page *page, const char *reason, unsigned long bad_flags)
{
	static unsigned long resume;
	static unsigned long nr_shown;
	static unsigned long nr_unshown;

	/* At most 60 reports a minute; the rest are counted. */
	if (nr_shown == 60) {
		if ((long)(jiffies - resume) < 0) {
			nr_unshown++;
			goto out;
		}
		if (nr_unshown) {
			pr_alert("BUG: Bad page state: %lu messages suppressed\n", nr_unshown);
			nr_unshown = 0;
		}
		nr_shown = 0;
	}
	if (nr_shown++ == 0)
		resume = jiffies + 60 * 250;

	pr_alert("BUG: Bad page state in process %s  pfn:%05lx\n", current->comm, page_to_pfn(page));
	__dump_page(page, reason);
	bad_flags &= page->flags;
	if (bad_flags)
		pr_alert("bad because of flags: %#lx(%pGp)\n", bad_flags, &bad_flags);
	dump_stack();
out:
	/* A stale buddy type must never be seen again. */
	page_mapcount_reset(page);
	add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
}

void get_page_unheld(struct page *page)
{
	dump_page(page, "get_page() on a page with no references");
	WARN_ON(1);
}

static void free_pages_check_bad(struct page *page)
{
	const char *bad_reason = nullptr;
	unsigned long bad_flags = 0;

	if (unlikely(atomic_read(&page->_mapcount) != -1))
		bad_reason = "nonzero mapcount";
	if (unlikely(page->mapping))
		bad_reason = "non-NULL mapping";
	if (unlikely(page_ref_count(page) != 0))
		bad_reason = "nonzero _refcount";
	if (unlikely(page->flags & PAGE_FLAGS_CHECK_AT_FREE)) {
		bad_reason = "PAGE_FLAGS_CHECK_AT_FREE flag(s) set";
		bad_flags = PAGE_FLAGS_CHECK_AT_FREE;
	}
	if (unlikely(page->mem_cgroup))
		bad_reason = "page still charged to cgroup";
	bad_page(page, bad_reason, bad_flags);
}

/* True when the page may not be freed (it was reported). */
bool free_pages_check(struct page *page)
{
	if (likely(atomic_read(&page->_mapcount) == -1 && !page->mapping &&
		   page_ref_count(page) == 0 && !(page->flags & PAGE_FLAGS_CHECK_AT_FREE) &&
		   !page->mem_cgroup))
		return false;
	free_pages_check_bad(page);
	return true;
}

static void kernel_init_free_pages(struct page *page, int numpages)
{
	for (int i = 0; i < numpages; i++)
		clear_highpage(page + i);
}

bool free_pages_prepare(struct page *page, unsigned int order, bool check_free)
{
	int bad = 0;

	if (unlikely(order)) {
		bool compound = PageCompound(page);
		if (compound)
			ClearPageDoubleMap(&page[1]);
		for (unsigned long i = 1; i < (1UL << order); i++) {
			if (compound) {
				page[i].mapping = nullptr;
				clear_compound_head(&page[i]);
			}
			if (unlikely(free_pages_check(page + i))) {
				bad++;
				continue;
			}
			page[i].flags &= ~PAGE_FLAGS_PREP_CLEAR;
		}
	}
	if ((unsigned long)page->mapping & PAGE_MAPPING_FLAGS)
		page->mapping = nullptr;
	if (check_free)
		bad += free_pages_check(page);
	/* A bad page leaks the whole block: it is never handed out again. */
	if (bad)
		return false;

	page_cpupid_reset_last(page);
	page->flags &= ~PAGE_FLAGS_PREP_CLEAR;
	if (want_init_on_free() && !page_poisoning_enabled())
		kernel_init_free_pages(page, 1 << order);
	if (page_poisoning_enabled())
		kernel_poison_pages(page, 1 << order, 0);
	return true;
}

/* --- buddy merging ----------------------------------------------------------------------------- */

static bool has_isolate_pageblock(struct zone *zone)
{
	return zone->nr_isolate_pageblock != 0;
}

/* The current task's capture record when it runs direct compaction in this zone. */
static struct capture_control *task_capc(struct zone *zone)
{
	struct capture_control *capc = current->capture_control;
	return capc && !(current->flags & PF_KTHREAD) && !capc->page && capc->cc->zone == zone &&
			       capc->cc->direct_compaction
		       ? capc
		       : nullptr;
}

/*
 * Hands a block of the wanted order to the waiting compaction. CMA and isolated blocks stay
 * where they are, and a smaller block does not leave a movable page block.
 */
static bool compaction_capture(struct capture_control *capc, struct page *page,
			       unsigned int order, int migratetype)
{
	if (!capc || (int)order != capc->cc->order)
		return false;
	if (is_migrate_cma(migratetype) || is_migrate_isolate(migratetype))
		return false;
	if (order < pageblock_order && migratetype == MIGRATE_MOVABLE)
		return false;
	capc->page = page;
	return true;
}

void __free_one_page(struct page *page, unsigned long pfn, struct zone *zone,
		     unsigned int order, int migratetype)
{
	unsigned long combined_pfn;
	unsigned long buddy_pfn = 0;
	struct page *buddy;
	unsigned int max_order = pageblock_order + 1;
	struct capture_control *capc = task_capc(zone);

	if (likely(!is_migrate_isolate(migratetype)))
		__mod_zone_freepage_state(zone, 1 << order, migratetype);

continue_merging:
	while (order < max_order - 1) {
		if (compaction_capture(capc, page, order, migratetype)) {
			__mod_zone_freepage_state(zone, -(1 << order), migratetype);
			return;
		}
		buddy_pfn = __find_buddy_pfn(pfn, order);
		buddy = page + (buddy_pfn - pfn);
		if (!page_is_buddy(page, buddy, order))
			goto done_merging;
		del_page_from_free_area(buddy, &zone->free_area[order]);
		combined_pfn = buddy_pfn & pfn;
		page = page + (combined_pfn - pfn);
		pfn = combined_pfn;
		order++;
	}
	if (max_order < MAX_ORDER) {
		/*
		 * At pageblock order: an isolated block must not merge with a block that is not,
		 * or freed pages would leak into (or out of) the isolated range.
		 */
		if (unlikely(has_isolate_pageblock(zone))) {
			buddy_pfn = __find_buddy_pfn(pfn, order);
			buddy = page + (buddy_pfn - pfn);
			int buddy_mt = get_pageblock_migratetype(buddy);
			if (migratetype != buddy_mt &&
			    (is_migrate_isolate(migratetype) || is_migrate_isolate(buddy_mt)))
				goto done_merging;
		}
		max_order++;
		goto continue_merging;
	}

done_merging:
	set_buddy_order(page, order);

	/* A block whose buddy one order up is free will likely merge soon: keep it at the tail. */
	if (order < MAX_ORDER - 2) {
		combined_pfn = buddy_pfn & pfn;
		struct page *higher_page = page + (combined_pfn - pfn);
		unsigned long higher_buddy_pfn = __find_buddy_pfn(combined_pfn, order + 1);
		struct page *higher_buddy = higher_page + (higher_buddy_pfn - combined_pfn);
		if (page_is_buddy(higher_page, higher_buddy, order + 1)) {
			add_to_free_area_tail(page, &zone->free_area[order], migratetype);
			return;
		}
	}
	if (shuffle_enabled() && order >= MAX_ORDER - 1)
		add_to_free_area_random(page, &zone->free_area[order], migratetype);
	else
		add_to_free_area(page, &zone->free_area[order], migratetype);
}

void free_one_page(struct zone *zone, struct page *page, unsigned long pfn, unsigned int order,
		   int migratetype)
{
	zone_lock_guard guard(zone);
	if (unlikely(has_isolate_pageblock(zone) || is_migrate_isolate(migratetype)))
		migratetype = get_pageblock_migratetype(page);
	__free_one_page(page, pfn, zone, order, migratetype);
}

void __free_pages_ok(struct page *page, unsigned int order)
{
	unsigned long flags;
	unsigned long pfn = page_to_pfn(page);

	if (!free_pages_prepare(page, order, true))
		return;
	int migratetype = get_pageblock_migratetype(page);
	local_irq_save(flags);
	__count_vm_events(PGFREE, 1L << order);
	free_one_page(page_zone(page), page, pfn, order, migratetype);
	local_irq_restore(flags);
}

void free_pcppages_bulk(struct zone *zone, int count, struct per_cpu_pages *pcp)
{
	int migratetype = 0;
	int batch_free = 0;
	int prefetch_nr = 0;
	LIST_HEAD(head);

	count = min(pcp->count, count);
	while (count > 0) {
		struct list_head *list;

		/* Visit the lists in turn; an empty list makes the next one give up more. */
		do {
			batch_free++;
			if (++migratetype == MIGRATE_PCPTYPES)
				migratetype = 0;
			list = &pcp->lists[migratetype];
		} while (list_empty(list));

		/* Only one list has pages: take everything from it. */
		if (batch_free == MIGRATE_PCPTYPES)
			batch_free = count;

		do {
			struct page *page = list_last_entry(list, struct page, lru);
			list_del(&page->lru);
			pcp->count--;
			if (unlikely(free_pages_check(page)))
				continue;
			list_add_tail(&page->lru, &head);
			/* Warm the buddy's descriptor before the zone lock is taken. */
			if (prefetch_nr++ < pcp->batch)
				__builtin_prefetch(page + (__find_buddy_pfn(page_to_pfn(page), 0) -
							   page_to_pfn(page)));
		} while (--count && --batch_free && !list_empty(list));
	}

	zone_lock_guard guard(zone);
	bool isolated_pageblocks = has_isolate_pageblock(zone);
	struct page *page, *tmp;
	list_for_each_entry_safe(page, tmp, &head, lru) {
		int mt = get_pcppage_migratetype(page);
		if (unlikely(isolated_pageblocks))
			mt = get_pageblock_migratetype(page);
		__free_one_page(page, page_to_pfn(page), zone, 0, mt);
	}
}

/* --- order-0 frees --------------------------------------------------------------------------- */

/*
 * An order-0 page is checked when its per-CPU list drains into the buddy lists; the debug
 * configuration checks it as it is freed too, so a bad state is reported by the caller that
 * caused it.
 */
#ifdef CONFIG_DEBUG_VM
static constexpr bool check_pcp_free = true;
#else
static constexpr bool check_pcp_free = false;
#endif

static bool free_unref_page_prepare(struct page *page)
{
	if (!free_pages_prepare(page, 0, check_pcp_free))
		return false;
	set_pcppage_migratetype(page, get_pageblock_migratetype(page));
	return true;
}

static void free_unref_page_commit(struct page *page, unsigned long pfn)
{
	struct zone *zone = page_zone(page);
	int migratetype = get_pcppage_migratetype(page);

	__count_vm_event(PGFREE);
	/* Only the first three types have per-CPU lists. */
	if (migratetype >= MIGRATE_PCPTYPES) {
		if (unlikely(is_migrate_isolate(migratetype))) {
			free_one_page(zone, page, pfn, 0, migratetype);
			return;
		}
		migratetype = MIGRATE_MOVABLE;
	}
	struct per_cpu_pages *pcp = &this_cpu_ptr(zone->pageset)->pcp;
	list_add(&page->lru, &pcp->lists[migratetype]);
	pcp->count++;
	if (pcp->count >= pcp->high)
		free_pcppages_bulk(zone, READ_ONCE(pcp->batch), pcp);
}

void free_unref_page(struct page *page)
{
	unsigned long flags;
	unsigned long pfn = page_to_pfn(page);

	if (!free_unref_page_prepare(page))
		return;
	local_irq_save(flags);
	free_unref_page_commit(page, pfn);
	local_irq_restore(flags);
}

void free_unref_page_list(struct list_head *list)
{
	struct page *page, *next;
	unsigned long flags;
	int batch_count = 0;

	list_for_each_entry_safe(page, next, list, lru) {
		if (!free_unref_page_prepare(page)) {
			list_del(&page->lru);
			continue;
		}
		set_page_private(page, page_to_pfn(page));
	}

	local_irq_save(flags);
	list_for_each_entry_safe(page, next, list, lru) {
		unsigned long pfn = page_private(page);
		set_page_private(page, 0);
		free_unref_page_commit(page, pfn);
		/* Interrupts get a window every 32 pages. */
		if (++batch_count == 32) {
			local_irq_restore(flags);
			batch_count = 0;
			local_irq_save(flags);
		}
	}
	local_irq_restore(flags);
}

static void free_the_page(struct page *page, unsigned int order)
{
	if (order == 0)
		free_unref_page(page);
	else
		__free_pages_ok(page, order);
}

void __free_pages(struct page *page, unsigned int order)
{
	if (put_page_testzero(page))
		free_the_page(page, order);
}

void free_pages(unsigned long addr, unsigned int order)
{
	if (addr != 0)
		__free_pages(virt_to_page((void *)addr), order);
}

void free_compound_page(struct page *page)
{
	__free_pages_ok(page, compound_order(page));
}

/* --- draining ----------------------------------------------------------------------------------- */

void drain_zone_pages(struct zone *zone, struct per_cpu_pages *pcp)
{
	unsigned long flags;

	local_irq_save(flags);
	int to_drain = min(pcp->count, READ_ONCE(pcp->batch));
	if (to_drain > 0)
		free_pcppages_bulk(zone, to_drain, pcp);
	local_irq_restore(flags);
}

void drain_pages_zone(unsigned int cpu, struct zone *zone)
{
	unsigned long flags;

	local_irq_save(flags);
	struct per_cpu_pages *pcp = &per_cpu_ptr(zone->pageset, cpu)->pcp;
	if (pcp->count)
		free_pcppages_bulk(zone, pcp->count, pcp);
	local_irq_restore(flags);
}

void drain_pages(unsigned int cpu)
{
	struct zone *zone;

	for_each_populated_zone(zone)
		drain_pages_zone(cpu, zone);
}

void drain_local_pages(struct zone *zone)
{
	unsigned int cpu = (unsigned int)smp_processor_id();

	if (zone)
		drain_pages_zone(cpu, zone);
	else
		drain_pages(cpu);
}

static DEFINE_PER_CPU(struct work_struct, pcp_drain_work);

static void drain_local_pages_wq(struct work_struct *work)
{
	(void)work;
	/* A per-CPU worker, but a CPU going down could move it: stay on one CPU while draining. */
	preempt_disable();
	drain_local_pages(nullptr);
	preempt_enable();
}

/*
 * Drains the per-CPU lists of every online CPU (every zone's; zone only names the caller's
 * need) and returns once they are drained. Other CPUs' lists are reached only by work queued on
 * them. Sleeps.
 */
void drain_all_pages(struct zone *zone)
{
	static DEFINE_MUTEX(pcp_drain_mutex); /* one drain at a time: the work items are shared */
	unsigned int cpu;

	(void)zone;
	if (WARN_ON_ONCE(!mm_percpu_wq))
		return;
	mutex_lock(&pcp_drain_mutex);
	cpus_read_lock();
	for_each_online_cpu(cpu) {
		struct work_struct *work = per_cpu_ptr(&pcp_drain_work, cpu);
		INIT_WORK(work, drain_local_pages_wq);
		queue_work_on((int)cpu, mm_percpu_wq, work);
	}
	for_each_online_cpu(cpu)
		flush_work(per_cpu_ptr(&pcp_drain_work, cpu));
	cpus_read_unlock();
	mutex_unlock(&pcp_drain_mutex);
}

int page_alloc_cpu_dead(unsigned int cpu)
{
	lru_add_drain_cpu((int)cpu);
	drain_pages(cpu);
	vm_events_fold_cpu((int)cpu);
	cpu_vm_stats_fold((int)cpu);
	return 0;
}

/* --- per-CPU list sizes --------------------------------------------------------------------- */

int zone_batchsize(struct zone *zone)
{
	unsigned long batch = zone_managed_pages(zone) / 1024;

	/* No more than 1 MiB of pages per batch. */
	if (batch * PAGE_SIZE > 1024 * 1024)
		batch = (1024 * 1024) / PAGE_SIZE;
	batch /= 4;
	if (batch < 1)
		batch = 1;
	/* One less than a power of two, so that batches do not line up with cache colours. */
	batch = (1UL << __fls(batch + batch / 2)) - 1;
	return (int)batch;
}

/* Readers never see a batch larger than a valid high. */
static void pageset_update(struct per_cpu_pages *pcp, unsigned long high, unsigned long batch)
{
	WRITE_ONCE(pcp->batch, 1);
	smp_wmb();
	WRITE_ONCE(pcp->high, (int)high);
	smp_wmb();
	WRITE_ONCE(pcp->batch, (int)batch);
}

void pageset_init(struct per_cpu_pageset *p)
{
	memset(p, 0, sizeof(*p));
	for (int migratetype = 0; migratetype < MIGRATE_PCPTYPES; migratetype++)
		INIT_LIST_HEAD(&p->pcp.lists[migratetype]);
}

void pageset_set_high_and_batch(struct zone *zone, struct per_cpu_pageset *p)
{
	if (percpu_pagelist_fraction) {
		unsigned long high = zone_managed_pages(zone) / (unsigned long)percpu_pagelist_fraction;
		unsigned long batch = max(1UL, high / 4);
		if ((high / 4) > (PAGE_SHIFT * 8))
			batch = PAGE_SHIFT * 8;
		pageset_update(&p->pcp, high, batch);
	} else {
		unsigned long batch = (unsigned long)zone_batchsize(zone);
		pageset_update(&p->pcp, 6 * batch, max(1UL, batch));
	}
}

void zone_pcp_init(struct zone *zone)
{
	zone->pageset = &boot_pageset;
	if (populated_zone(zone))
		pr_debug("  %s zone: %lu pages, LIFO batch:%u\n", zone->name, zone->present_pages,
			 (unsigned int)zone_batchsize(zone));
}

static struct per_cpu_pageset *static_zone_pageset(struct zone *zone)
{
	int nid = zone_to_nid(zone);

	if (nid >= NR_STATIC_PAGESET_NODES)
		return nullptr;
	return &zone_pagesets[nid][zone_idx(zone)];
}

void setup_zone_pageset(struct zone *zone)
{
	struct per_cpu_pageset *sets = static_zone_pageset(zone);
	unsigned int cpu;

	if (!sets) {
		pr_warn("%s: no per-CPU lists for zone %s of node %d yet\n", "setup_zone_pageset",
			zone->name, zone_to_nid(zone));
		return;
	}
	for_each_pageset_cpu(cpu) {
		struct per_cpu_pageset *p = per_cpu_ptr(sets, cpu);
		pageset_init(p);
		pageset_set_high_and_batch(zone, p);
	}
	zone->pageset = sets;
}

void __init setup_per_cpu_pageset(void)
{
	struct pglist_data *pgdat;
	struct zone *zone;

	for_each_populated_zone(zone)
		setup_zone_pageset(zone);
	for_each_online_pgdat(pgdat) {
		if (pgdat->node_id < NR_STATIC_PAGESET_NODES) {
			unsigned int cpu;
			struct per_cpu_nodestat *stats = &node_pagestats[pgdat->node_id];
			for_each_pageset_cpu(cpu)
				memset(per_cpu_ptr(stats, cpu), 0, sizeof(*stats));
			pgdat->per_cpu_nodestats = stats;
		}
	}
	refresh_zone_stat_thresholds();
}

static DEFINE_SPINLOCK(pcp_batch_high_lock);

void zone_pcp_update(struct zone *zone)
{
	unsigned int cpu;
	spin_guard guard(&pcp_batch_high_lock);

	if (zone->pageset == &boot_pageset)
		return;
	for_each_pageset_cpu(cpu)
		pageset_set_high_and_batch(zone, per_cpu_ptr(zone->pageset, cpu));
}

void zone_pcp_reset(struct zone *zone)
{
	unsigned long flags;
	unsigned int cpu;

	local_irq_save(flags);
	if (zone->pageset != &boot_pageset) {
		for_each_online_cpu(cpu)
			drain_zonestat(zone, per_cpu_ptr(zone->pageset, cpu));
		zone->pageset = &boot_pageset;
	}
	local_irq_restore(flags);
}

/* Values 1 to 7 would make the lists absurdly large and are refused. */
int percpu_pagelist_fraction_set(int value)
{
	struct zone *zone;
	unsigned int cpu;

	if (value < 0 || (value > 0 && value < 8))
		return -EINVAL;
	spin_guard guard(&pcp_batch_high_lock);
	if (value == percpu_pagelist_fraction)
		return 0;
	percpu_pagelist_fraction = value;
	for_each_populated_zone(zone) {
		if (zone->pageset == &boot_pageset)
			continue;
		for_each_pageset_cpu(cpu)
			pageset_set_high_and_batch(zone, per_cpu_ptr(zone->pageset, cpu));
	}
	return 0;
}
