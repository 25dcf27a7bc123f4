/*
 * Huge page pools: one hstate per size with persistent and surplus pages, the destructor that
 * files freed pages back on their node's list, resizing, and the reservations that promise
 * pages to mappings so that faults do not fail later.
 */
#include <quarn/hugetlb.h>
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/mm.h>
#include <quarn/gfp.h>
#include <quarn/slab.h>
#include <quarn/sched.h>
#include <quarn/sched/signal.h>
#include <quarn/vmstat.h>
#include <quarn/nodemask.h>
#include <quarn/workqueue.h>
#include <quarn/llist.h>
#include <quarn/printk.h>
#include <quarn/string.h>
#include <quarn/string_helpers.h>
#include <quarn/pagemap.h>
#include <quarn/rmap.h>
#include <quarn/mmu_notifier.h>
#include <quarn/i_mmap.h>
#include <quarn/huge_mm.h>
#include <quarn/hardirq.h>
#include <quarn/kobject.h>
#include <quarn/sysfs.h>
#include <quarn/sysctl.h>
#include <quarn/kstrtox.h>
#include <quarn/seq_file.h>
#include <quarn/cpumask.h>
#include <quarn/log2.h>
#include <asm/tlbflush.h>
#include <quarn/memblock.h>
#include <quarn/mempolicy.h>

struct hstate hstates[HUGE_MAX_HSTATE];
int hugetlb_max_hstate;
unsigned int default_hstate_idx;
DEFINE_SPINLOCK(hugetlb_lock);
int sysctl_hugetlb_shm_group;
static unsigned int minimum_order = 0xFFFFFFFFu;

/* Boot-time state of the command-line options. */
static bool parsed_valid_hugepagesz = true;
static struct hstate *parsed_hstate;
static unsigned long default_hstate_size;
static unsigned long default_hstate_max_huge_pages;
static unsigned long *last_mhp;

/* --- page markers ------------------------------------------------------------------------- */

static constexpr unsigned long HPAGE_FREED = ~0UL;
#define HPAGE_TEMPORARY ((struct address_space *)0xFFFFFFFFUL)

static inline void set_hpage_freed(struct page *p) { p[4].private_ = HPAGE_FREED; }
static inline void clear_hpage_freed(struct page *p) { p[4].private_ = 0; }
static inline bool page_temporary(struct page *p) { return p[2].mapping == HPAGE_TEMPORARY; }
static inline void set_page_temporary(struct page *p) { p[2].mapping = HPAGE_TEMPORARY; }
static inline void clear_page_temporary(struct page *p) { p[2].mapping = nullptr; }
static inline struct hugepage_subpool *page_spool(struct page *p)
{
	return (struct hugepage_subpool *)p->private_;
}

bool PageHuge(struct page *page)
{
	if (!PageCompound(page))
		return false;
	page = compound_head(page);
	return page[1].compound_dtor == HUGETLB_PAGE_DTOR;
}

bool PageHeadHuge(struct page *page)
{
	return PageHead(page) && page[1].compound_dtor == HUGETLB_PAGE_DTOR;
}

bool page_huge_active(struct page *page)
{
	return PageHeadHuge(page) && PagePrivate(&page[1]);
}

void set_page_huge_active(struct page *page)
{
	SetPagePrivate(&page[1]);
}

static void clear_page_huge_active(struct page *page)
{
	ClearPagePrivate(&page[1]);
}

struct hstate *size_to_hstate(unsigned long size)
{
	for (int i = 0; i < hugetlb_max_hstate; i++)
		if (huge_page_size(&hstates[i]) == size)
			return &hstates[i];
	return nullptr;
}

static struct hstate *page_hstate(struct page *page)
{
	return size_to_hstate(PAGE_SIZE << compound_order(page));
}

/* --- node round-robin ----------------------------------------------------------------------- */

static int get_valid_node_allowed(int nid, const nodemask_t *allowed)
{
	if (!node_isset(nid, *allowed))
		nid = next_node_in(nid, *allowed);
	return nid;
}

static int hstate_next_node_to_alloc(struct hstate *h, const nodemask_t *allowed)
{
	int nid = get_valid_node_allowed(h->next_nid_to_alloc, allowed);
	h->next_nid_to_alloc = next_node_in(nid, *allowed);
	return nid;
}

static int hstate_next_node_to_free(struct hstate *h, const nodemask_t *allowed)
{
	int nid = get_valid_node_allowed(h->next_nid_to_free, allowed);
	h->next_nid_to_free = next_node_in(nid, *allowed);
	return nid;
}

/* --- fresh pages and the destructor --------------------------------------------------------- */

static gfp_t htlb_alloc_mask(struct hstate *h)
{
	return h->order == 9 ? GFP_HIGHUSER_MOVABLE : GFP_HIGHUSER;
}

static void prep_new_huge_page(struct hstate *h, struct page *page, int nid)
{
	INIT_LIST_HEAD(&page->lru);
	set_compound_page_dtor(page, HUGETLB_PAGE_DTOR);
	spin_lock(&hugetlb_lock);
	h->nr_huge_pages++;
	h->nr_huge_pages_node[nid]++;
	clear_hpage_freed(page);
	spin_unlock(&hugetlb_lock);
}

static struct page *alloc_buddy_huge_page(struct hstate *h, gfp_t gfp_mask, int nid,
					  nodemask_t *nmask, nodemask_t *node_alloc_noretry)
{
	bool alloc_try_hard = true;
	gfp_mask |= __GFP_COMP | __GFP_NOWARN;
	if (node_alloc_noretry && node_isset(nid, *node_alloc_noretry))
		alloc_try_hard = false;
	if (alloc_try_hard)
		gfp_mask |= __GFP_RETRY_MAYFAIL;
	if (nid == NUMA_NO_NODE)
		nid = numa_mem_id();
	struct page *page = __alloc_pages_nodemask(gfp_mask, h->order, nid, nmask);
	if (page)
		__count_vm_event(HTLB_BUDDY_PGALLOC);
	else
		__count_vm_event(HTLB_BUDDY_PGALLOC_FAIL);
	if (node_alloc_noretry && page && !alloc_try_hard)
		node_clear(nid, *node_alloc_noretry);
	if (node_alloc_noretry && !page && alloc_try_hard)
		node_set(nid, *node_alloc_noretry);
	return page;
}

static struct page *alloc_fresh_huge_page(struct hstate *h, gfp_t gfp_mask, int nid,
					  nodemask_t *nmask, nodemask_t *node_alloc_noretry)
{
	/* Sizes beyond the buddy allocator's largest block come only from boot memory. */
	if (hstate_is_gigantic(h))
		return nullptr;
	struct page *page = alloc_buddy_huge_page(h, gfp_mask, nid, nmask, node_alloc_noretry);
	if (!page)
		return nullptr;
	prep_new_huge_page(h, page, page_to_nid(page));
	return page;
}

static int alloc_pool_huge_page(struct hstate *h, nodemask_t *nodes_allowed,
				nodemask_t *node_alloc_noretry)
{
	gfp_t gfp_mask = htlb_alloc_mask(h) | __GFP_THISNODE;
	int nr_nodes = (int)nodes_weight(*nodes_allowed);
	for (int i = 0; i < nr_nodes; i++) {
		int node = hstate_next_node_to_alloc(h, nodes_allowed);
		struct page *page = alloc_fresh_huge_page(h, gfp_mask, node, nodes_allowed, node_alloc_noretry);
		if (page) {
			put_page(page); /* the destructor files it on the free list */
			return 1;
		}
	}
	return 0;
}

/* --- gigantic pages -------------------------------------------------------------------------- */

/* A boot-memory block of one gigantic page, recorded in its own first bytes until the pool takes it. */
struct huge_bootmem_page {
	struct list_head list;
	struct hstate *hstate;
};
static LIST_HEAD(huge_boot_pages);

static void prep_compound_gigantic_page(struct page *page, unsigned int order)
{
	unsigned long nr_pages = 1UL << order;
	set_compound_order(page, order);
	__ClearPageReserved(page);
	__SetPageHead(page);
	for (unsigned long i = 1; i < nr_pages; i++) {
		struct page *p = page + i;
		__ClearPageReserved(p);
		set_page_count(p, 0);
		p->mapping = TAIL_MAPPING;
		set_compound_head(p, page);
	}
	atomic_set(&page[1].compound_mapcount, -1);
}

static void destroy_compound_gigantic_page(struct page *page, unsigned int order)
{
	unsigned long nr_pages = 1UL << order;
	atomic_set(&page[1].compound_mapcount, 0);
	for (unsigned long i = 1; i < nr_pages; i++) {
		struct page *p = page + i;
		clear_compound_head(p);
		p->mapping = nullptr;
		set_page_count(p, 1);
	}
	set_compound_order(page, 0);
	__ClearPageHead(page);
	set_page_count(page, 1);
}

/* One gigantic page from boot memory, the nodes with memory taken in turn; 1 or 0. */
static int __init alloc_bootmem_huge_page(struct hstate *h)
{
	int nr_nodes = (int)nodes_weight(node_states[N_MEMORY]);
	for (int i = 0; i < (nr_nodes ? nr_nodes : 1); i++) {
		int nid = nr_nodes ? hstate_next_node_to_alloc(h, &node_states[N_MEMORY]) : NUMA_NO_NODE;
		void *addr = memblock_alloc_try_nid_raw(huge_page_size(h), huge_page_size(h), 0,
							MEMBLOCK_ALLOC_ACCESSIBLE, nid);
		if (addr) {
			BUG_ON(!IS_ALIGNED(__pa(addr), huge_page_size(h)));
			struct huge_bootmem_page *m = (struct huge_bootmem_page *)addr;
			list_add(&m->list, &huge_boot_pages);
			m->hstate = h;
			return 1;
		}
	}
	return 0;
}

static void __init hugetlb_alloc_gigantic_pages(struct hstate *h)
{
	unsigned long i;
	for (i = 0; i < h->max_huge_pages; ++i)
		if (!alloc_bootmem_huge_page(h))
			break;
	if (i < h->max_huge_pages) {
		char buf[32];
		string_get_size(huge_page_size(h), 1, STRING_UNITS_2, buf, 32);
		pr_warn("HugeTLB: allocating %lu of page size %s failed.  Only allocated %lu hugepages.\n",
			h->max_huge_pages, buf, i);
		h->max_huge_pages = i;
	}
}

/* The boot-memory blocks become pool pages. */
static void __init gather_bootmem_prealloc(void)
{
	struct huge_bootmem_page *m, *next;
	list_for_each_entry_safe(m, next, &huge_boot_pages, list) {
		struct page *page = virt_to_page(m);
		struct hstate *h = m->hstate;
		WARN_ON(page_count(page) != 1);
		list_del(&m->list);
		prep_compound_gigantic_page(page, h->order);
		WARN_ON(PageReserved(page));
		prep_new_huge_page(h, page, page_to_nid(page));
		put_page(page); /* the destructor files it on the free list */
		adjust_managed_page_count(page, 1L << h->order);
		cond_resched();
	}
}

/* Caller holds hugetlb_lock; the page is on no list. */
static void update_and_free_page(struct hstate *h, struct page *page)
{
	int nid = page_to_nid(page);
	h->nr_huge_pages--;
	h->nr_huge_pages_node[nid]--;
	for (unsigned long i = 0; i < pages_per_huge_page(h); i++)
		page[i].flags &= ~(1UL << PG_locked | 1UL << PG_error | 1UL << PG_referenced |
				   1UL << PG_dirty | 1UL << PG_active | 1UL << PG_private |
				   1UL << PG_writeback);
	clear_hpage_freed(page);
	if (hstate_is_gigantic(h)) {
		/* Larger than any buddy block: taken apart and given back page by page. */
		destroy_compound_gigantic_page(page, h->order);
		free_contig_range(page_to_pfn(page), 1U << h->order);
		return;
	}
	set_compound_page_dtor(page, COMPOUND_PAGE_DTOR);
	init_page_count(page);
	/* Freed outside the lock would be nicer; the buddy free does not sleep. */
	__free_pages(page, h->order);
}

static void enqueue_huge_page(struct hstate *h, struct page *page)
{
	int nid = page_to_nid(page);
	list_move(&page->lru, &h->hugepage_freelists[nid]);
	h->free_huge_pages++;
	h->free_huge_pages_node[nid]++;
	set_hpage_freed(page);
}

static struct page *dequeue_huge_page_node_exact(struct hstate *h, int nid)
{
	struct page *page;
	list_for_each_entry(page, &h->hugepage_freelists[nid], lru) {
		/* Nor is a page of a range being taken offline handed out again. */
		if (PageHWPoison(page) || is_migrate_isolate(get_pageblock_migratetype(page)))
			continue;
		list_move(&page->lru, &h->hugepage_activelist);
		init_page_count(page);
		clear_hpage_freed(page);
		h->free_huge_pages--;
		h->free_huge_pages_node[nid]--;
		return page;
	}
	return nullptr;
}

static struct page *dequeue_huge_page_nodemask(struct hstate *h, int nid, nodemask_t *nmask)
{
	if (nid != NUMA_NO_NODE) {
		struct page *page = dequeue_huge_page_node_exact(h, nid);
		if (page)
			return page;
	}
	int node;
	for_each_node_state(node, N_MEMORY) {
		if (nmask && !node_isset(node, *nmask))
			continue;
		if (node == nid)
			continue;
		struct page *page = dequeue_huge_page_node_exact(h, node);
		if (page)
			return page;
	}
	return nullptr;
}

static long hugepage_subpool_put_pages(struct hugepage_subpool *spool, long delta);
static int hugetlb_acct_memory(struct hstate *h, long delta);

static void __free_huge_page(struct page *page)
{
	struct hstate *h = page_hstate(page);
	int nid = page_to_nid(page);
	struct hugepage_subpool *spool = page_spool(page);
	bool restore_reserve = PagePrivate(page);
	page->private_ = 0;
	page->mapping = nullptr;
	ClearPagePrivate(page);
	if (!restore_reserve && spool) {
		/* Under the subpool's minimum the page stays promised to the mount. */
		if (hugepage_subpool_put_pages(spool, 1) == 0)
			restore_reserve = true;
	}
	spin_lock(&hugetlb_lock);
	clear_page_huge_active(page);
	if (restore_reserve)
		h->resv_huge_pages++;
	if (page_temporary(page)) {
		list_del(&page->lru);
		clear_page_temporary(page);
		update_and_free_page(h, page);
	} else if (h->surplus_huge_pages_node[nid]) {
		list_del(&page->lru);
		update_and_free_page(h, page);
		h->surplus_huge_pages--;
		h->surplus_huge_pages_node[nid]--;
	} else {
		enqueue_huge_page(h, page);
	}
	spin_unlock(&hugetlb_lock);
}

/* Frees from interrupt context wait for a work item: hugetlb_lock is not interrupt-safe. */
static LLIST_HEAD(hpage_freelist);

static void free_hpage_workfn(struct work_struct *work)
{
	(void)work;
	struct llist_node *node = llist_del_all(&hpage_freelist);
	while (node) {
		struct page *page = container_of((struct address_space **)node, struct page, mapping);
		node = node->next;
		__free_huge_page(page);
	}
}
static DECLARE_WORK(free_hpage_work, free_hpage_workfn);

void free_huge_page(struct page *page)
{
	if (!in_task()) {
		if (llist_add((struct llist_node *)&page->mapping, &hpage_freelist))
			schedule_work(&free_hpage_work);
		return;
	}
	__free_huge_page(page);
}

/* --- surplus pages -------------------------------------------------------------------------- */

static struct page *alloc_surplus_huge_page(struct hstate *h, gfp_t gfp_mask, int nid,
					    nodemask_t *nmask)
{
	if (hstate_is_gigantic(h))
		return nullptr;
	spin_lock(&hugetlb_lock);
	if (h->surplus_huge_pages >= h->nr_overcommit_huge_pages) {
		spin_unlock(&hugetlb_lock);
		return nullptr;
	}
	spin_unlock(&hugetlb_lock);
	struct page *page = alloc_fresh_huge_page(h, gfp_mask, nid, nmask, nullptr);
	if (!page)
		return nullptr;
	spin_lock(&hugetlb_lock);
	if (h->surplus_huge_pages >= h->nr_overcommit_huge_pages) {
		set_page_temporary(page);
		spin_unlock(&hugetlb_lock);
		put_page(page);
		return nullptr;
	}
	h->surplus_huge_pages++;
	h->surplus_huge_pages_node[page_to_nid(page)]++;
	spin_unlock(&hugetlb_lock);
	return page;
}

static int free_pool_huge_page(struct hstate *h, nodemask_t *nodes_allowed, bool acct_surplus)
{
	int nr_nodes = (int)nodes_weight(*nodes_allowed);
	for (int i = 0; i < nr_nodes; i++) {
		int node = hstate_next_node_to_free(h, nodes_allowed);
		if ((!acct_surplus || h->surplus_huge_pages_node[node]) &&
		    !list_empty(&h->hugepage_freelists[node])) {
			struct page *page = list_first_entry(&h->hugepage_freelists[node], struct page, lru);
			list_del(&page->lru);
			h->free_huge_pages--;
			h->free_huge_pages_node[node]--;
			if (acct_surplus) {
				h->surplus_huge_pages--;
				h->surplus_huge_pages_node[node]--;
			}
			update_and_free_page(h, page);
			return 1;
		}
	}
	return 0;
}

/* Caller holds hugetlb_lock. */
static void return_unused_surplus_pages(struct hstate *h, unsigned long unused_resv_pages)
{
	if (!hstate_is_gigantic(h)) {
		unsigned long nr_pages = min(unused_resv_pages, h->surplus_huge_pages);
		while (nr_pages--) {
			h->resv_huge_pages--;
			unused_resv_pages--;
			if (!free_pool_huge_page(h, &node_states[N_MEMORY], true))
				break;
			cond_resched_lock(&hugetlb_lock);
		}
	}
	h->resv_huge_pages -= unused_resv_pages;
}

/* Caller holds hugetlb_lock: makes sure delta more pages can be reserved. */
static int gather_surplus_pages(struct hstate *h, int delta)
{
	LIST_HEAD(surplus_list);
	int needed = (int)(h->resv_huge_pages + delta) - (int)h->free_huge_pages;
	if (needed <= 0) {
		h->resv_huge_pages += delta;
		return 0;
	}
	int allocated = 0, ret;
	bool alloc_ok = true;
	for (;;) {
		spin_unlock(&hugetlb_lock);
		for (int i = 0; i < needed; i++) {
			struct page *page = alloc_surplus_huge_page(h, htlb_alloc_mask(h), NUMA_NO_NODE, nullptr);
			if (!page) {
				alloc_ok = false;
				break;
			}
			list_add(&page->lru, &surplus_list);
			cond_resched();
		}
		allocated += needed;
		if (!alloc_ok) {
			/* Count only what arrived. */
			allocated = 0;
			struct page *p;
			list_for_each_entry(p, &surplus_list, lru)
				allocated++;
		}
		spin_lock(&hugetlb_lock);
		needed = (int)(h->resv_huge_pages + delta) - (int)(h->free_huge_pages + allocated);
		if (needed > 0) {
			if (alloc_ok)
				continue;
			ret = -ENOMEM;
			goto free;
		}
		break;
	}
	needed += allocated;
	h->resv_huge_pages += delta;
	ret = 0;
	{
		struct page *page, *tmp;
		list_for_each_entry_safe(page, tmp, &surplus_list, lru) {
			if ((--needed) < 0)
				break;
			/* The allocation's reference goes: the page joins the free list. */
			atomic_dec(&page->_refcount);
			list_del_init(&page->lru);
			enqueue_huge_page(h, page);
		}
	}
free:
	spin_unlock(&hugetlb_lock);
	{
		struct page *page, *tmp;
		list_for_each_entry_safe(page, tmp, &surplus_list, lru) {
			list_del_init(&page->lru);
			put_page(page);
		}
	}
	spin_lock(&hugetlb_lock);
	return ret;
}

static unsigned int cpuset_mems_nr(unsigned int *array)
{
	unsigned int nr = 0;
	int node;
	for_each_node_state(node, N_MEMORY)
		nr += array[node];
	return nr;
}

static int hugetlb_acct_memory(struct hstate *h, long delta)
{
	int ret = -ENOMEM;
	spin_lock(&hugetlb_lock);
	if (delta > 0) {
		if (gather_surplus_pages(h, (int)delta) < 0)
			goto out;
		if ((unsigned long)delta > cpuset_mems_nr(h->free_huge_pages_node)) {
			return_unused_surplus_pages(h, (unsigned long)delta);
			goto out;
		}
	}
	ret = 0;
	if (delta < 0)
		return_unused_surplus_pages(h, (unsigned long)-delta);
out:
	spin_unlock(&hugetlb_lock);
	return ret;
}

/* --- resizing ------------------------------------------------------------------------------- */

static int adjust_pool_surplus(struct hstate *h, nodemask_t *nodes_allowed, int delta)
{
	int nr_nodes = (int)nodes_weight(*nodes_allowed);
	for (int i = 0; i < nr_nodes; i++) {
		if (delta < 0) {
			int node = hstate_next_node_to_alloc(h, nodes_allowed);
			if (h->surplus_huge_pages_node[node]) {
				h->surplus_huge_pages += delta;
				h->surplus_huge_pages_node[node] += delta;
				return 1;
			}
		} else {
			int node = hstate_next_node_to_free(h, nodes_allowed);
			if (h->surplus_huge_pages_node[node] < h->nr_huge_pages_node[node]) {
				h->surplus_huge_pages += delta;
				h->surplus_huge_pages_node[node] += delta;
				return 1;
			}
		}
	}
	return 0;
}

#define persistent_huge_pages(h) ((h)->nr_huge_pages - (h)->surplus_huge_pages)

static int set_max_huge_pages(struct hstate *h, unsigned long count, int nid, nodemask_t *nodes_allowed)
{
	nodemask_t *node_alloc_noretry = (nodemask_t *)kzalloc(sizeof(nodemask_t), GFP_KERNEL);
	if (!node_alloc_noretry)
		return -ENOMEM;
	spin_lock(&hugetlb_lock);
	if (nid != NUMA_NO_NODE) {
		unsigned long old_count = count;
		count += h->nr_huge_pages - h->nr_huge_pages_node[nid];
		if (count < old_count)
			count = ULONG_MAX;
	}
	while (h->surplus_huge_pages && count > persistent_huge_pages(h)) {
		if (!adjust_pool_surplus(h, nodes_allowed, -1))
			break;
	}
	while (count > persistent_huge_pages(h)) {
		spin_unlock(&hugetlb_lock);
		cond_resched();
		int ret = alloc_pool_huge_page(h, nodes_allowed, node_alloc_noretry);
		spin_lock(&hugetlb_lock);
		if (!ret)
			break;
		if (signal_pending(current))
			break;
	}
	/* Pages in use or promised are never released. */
	unsigned long min_count = h->resv_huge_pages + h->nr_huge_pages - h->free_huge_pages;
	min_count = max(count, min_count);
	while (min_count < persistent_huge_pages(h)) {
		if (!free_pool_huge_page(h, nodes_allowed, false))
			break;
		cond_resched_lock(&hugetlb_lock);
	}
	while (count < persistent_huge_pages(h)) {
		if (!adjust_pool_surplus(h, nodes_allowed, 1))
			break;
	}
	h->max_huge_pages = persistent_huge_pages(h);
	spin_unlock(&hugetlb_lock);
	kfree(node_alloc_noretry);
	return 0;
}

int __nr_hugepages_store_common(bool obey_mempolicy, struct hstate *h, int nid, unsigned long count,
				size_t len)
{
	(void)obey_mempolicy;
	nodemask_t nodes_allowed;
	if (nid == NUMA_NO_NODE) {
		nodes_allowed = node_states[N_MEMORY];
	} else {
		nodes_clear(nodes_allowed);
		node_set(nid, nodes_allowed);
	}
	int err = set_max_huge_pages(h, count, nid, &nodes_allowed);
	return err ? err : (int)len;
}

unsigned long hugetlb_total_pages(void)
{
	unsigned long nr_total_pages = 0;
	for (int i = 0; i < hugetlb_max_hstate; i++)
		nr_total_pages += hstates[i].nr_huge_pages * pages_per_huge_page(&hstates[i]);
	return nr_total_pages;
}

/* --- isolation and dissolving ------------------------------------------------------------------ */

int dissolve_free_huge_page(struct page *page)
{
	int rc = -EBUSY;
	spin_lock(&hugetlb_lock);
	if (!PageHuge(page)) {
		rc = 0;
		goto out;
	}
	{
		struct page *head = compound_head(page);
		struct hstate *h = page_hstate(head);
		int nid = page_to_nid(head);
		if (h->free_huge_pages - h->resv_huge_pages == 0)
			goto out;
		if (page_count(head))
			goto out;
		list_del(&head->lru);
		h->free_huge_pages--;
		h->free_huge_pages_node[nid]--;
		h->max_huge_pages--;
		update_and_free_page(h, head);
		rc = 0;
	}
out:
	spin_unlock(&hugetlb_lock);
	return rc;
}

int dissolve_free_huge_pages(unsigned long start_pfn, unsigned long end_pfn)
{
	if (!hugepages_supported())
		return 0;
	for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn += 1UL << minimum_order) {
		int rc = dissolve_free_huge_page(pfn_to_page(pfn));
		if (rc)
			return rc;
	}
	return 0;
}

/*
 * A fresh page for a migration target, outside the pool's counts of surplus pages: it is
 * marked temporary and goes back to the page allocator when freed, unless it takes the place
 * of a pool page (move_hugetlb_state).
 */
struct page *alloc_migrate_huge_page(struct hstate *h, gfp_t gfp_mask, int nid, nodemask_t *nmask)
{
	if (hstate_is_gigantic(h))
		return nullptr;
	struct page *page = alloc_fresh_huge_page(h, gfp_mask, nid, nmask, nullptr);
	if (!page)
		return nullptr;
	spin_lock(&hugetlb_lock);
	set_page_temporary(page);
	spin_unlock(&hugetlb_lock);
	return page;
}

struct page *alloc_huge_page_node(struct hstate *h, int nid)
{
	nodemask_t only, *nmask = nullptr;
	if (nid != NUMA_NO_NODE) {
		nodes_clear(only);
		node_set(nid, only);
		nmask = &only;
	}
	return alloc_huge_page_nodemask(h, nid, nmask);
}

struct page *alloc_huge_page_nodemask(struct hstate *h, int preferred_nid, nodemask_t *nmask)
{
	struct page *page = nullptr;
	gfp_t gfp_mask = htlb_alloc_mask(h);
	if (nmask && preferred_nid != NUMA_NO_NODE && nodes_weight(*nmask) == 1 &&
	    node_isset(preferred_nid, *nmask))
		gfp_mask |= __GFP_THISNODE;
	spin_lock(&hugetlb_lock);
	if (h->free_huge_pages - h->resv_huge_pages > 0)
		page = dequeue_huge_page_nodemask(h, preferred_nid, nmask);
	spin_unlock(&hugetlb_lock);
	if (!page)
		page = alloc_migrate_huge_page(h, gfp_mask, preferred_nid, nmask);
	return page;
}

struct page *alloc_huge_page_vma(struct hstate *h, struct vm_area_struct *vma, unsigned long address)
{
	struct mempolicy *mpol = nullptr;
	nodemask_t *nodemask = nullptr;
	int node = huge_node(vma, address, htlb_alloc_mask(h), &mpol, &nodemask);
	struct page *page = alloc_huge_page_nodemask(h, node, nodemask);
	mpol_cond_put(mpol);
	return page;
}

bool isolate_huge_page(struct page *page, struct list_head *list)
{
	bool ret = true;
	spin_lock(&hugetlb_lock);
	if (!page_huge_active(page) || !get_page_unless_zero(page)) {
		ret = false;
		goto unlock;
	}
	clear_page_huge_active(page);
	list_move_tail(&page->lru, list);
unlock:
	spin_unlock(&hugetlb_lock);
	return ret;
}

void putback_active_hugepage(struct page *page)
{
	struct hstate *h = page_hstate(page);
	spin_lock(&hugetlb_lock);
	set_page_huge_active(page);
	list_move_tail(&page->lru, &h->hugepage_activelist);
	spin_unlock(&hugetlb_lock);
	put_page(page);
}

void move_hugetlb_state(struct page *oldpage, struct page *newpage, int reason)
{
	(void)reason;
	struct hstate *h = page_hstate(oldpage);
	spin_lock(&hugetlb_lock);
	/* The subpool the page was charged to is charged through the new page now. */
	newpage->private_ = oldpage->private_;
	oldpage->private_ = 0;
	if (page_temporary(newpage)) {
		int old_nid = page_to_nid(oldpage);
		int new_nid = page_to_nid(newpage);
		/* The new page stays in the pool; the old one leaves it once freed. */
		set_page_temporary(oldpage);
		clear_page_temporary(newpage);
		if (h->surplus_huge_pages_node[old_nid]) {
			h->surplus_huge_pages_node[old_nid]--;
			h->surplus_huge_pages_node[new_nid]++;
		}
	}
	spin_unlock(&hugetlb_lock);
}

/* --- reservation maps ------------------------------------------------------------------------ */

struct file_region {
	struct list_head link;
	long from;
	long to;
};

struct resv_map *resv_map_alloc(void)
{
	struct resv_map *resv_map = (struct resv_map *)kmalloc(sizeof(*resv_map), GFP_KERNEL);
	struct file_region *rg = (struct file_region *)kmalloc(sizeof(*rg), GFP_KERNEL);
	if (!resv_map || !rg) {
		kfree(resv_map);
		kfree(rg);
		return nullptr;
	}
	kref_init(&resv_map->refs);
	spin_lock_init(&resv_map->lock);
	INIT_LIST_HEAD(&resv_map->regions);
	resv_map->adds_in_progress = 0;
	INIT_LIST_HEAD(&resv_map->region_cache);
	list_add(&rg->link, &resv_map->region_cache);
	resv_map->region_cache_count = 1;
	return resv_map;
}

void resv_map_release(struct kref *ref)
{
	struct resv_map *resv_map = container_of(ref, struct resv_map, refs);
	region_del(resv_map, 0, LONG_MAX);
	struct file_region *rg, *trg;
	list_for_each_entry_safe(rg, trg, &resv_map->region_cache, link) {
		list_del(&rg->link);
		kfree(rg);
	}
	kfree(resv_map);
}

long region_chg(struct resv_map *resv, long f, long t)
{
	struct list_head *head = &resv->regions;
	struct file_region *rg = nullptr, *trg = nullptr, *nrg = nullptr;
	long chg = 0;
retry:
	spin_lock(&resv->lock);
retry_locked:
	resv->adds_in_progress++;
	if (resv->adds_in_progress > resv->region_cache_count) {
		resv->adds_in_progress--;
		spin_unlock(&resv->lock);
		trg = (struct file_region *)kmalloc(sizeof(*trg), GFP_KERNEL);
		if (!trg) {
			kfree(nrg);
			return -ENOMEM;
		}
		spin_lock(&resv->lock);
		list_add(&trg->link, &resv->region_cache);
		resv->region_cache_count++;
		goto retry_locked;
	}
	list_for_each_entry(rg, head, link)
		if (f <= rg->to)
			break;
	if (&rg->link == head || t < rg->from) {
		if (!nrg) {
			resv->adds_in_progress--;
			spin_unlock(&resv->lock);
			nrg = (struct file_region *)kmalloc(sizeof(*nrg), GFP_KERNEL);
			if (!nrg)
				return -ENOMEM;
			nrg->from = f;
			nrg->to = f;
			INIT_LIST_HEAD(&nrg->link);
			goto retry;
		}
		list_add(&nrg->link, rg->link.prev);
		chg = t - f;
		goto out_nrg;
	}
	if (f > rg->from)
		f = rg->from;
	chg = t - f;
	list_for_each_entry(rg, rg->link.prev, link) {
		if (&rg->link == head)
			break;
		if (rg->from > t)
			goto out;
		if (rg->to > t) {
			chg += rg->to - t;
			t = rg->to;
		}
		chg -= rg->to - rg->from;
	}
out:
	spin_unlock(&resv->lock);
	kfree(nrg);
	return chg;
out_nrg:
	spin_unlock(&resv->lock);
	return chg;
}

long region_add(struct resv_map *resv, long f, long t)
{
	struct list_head *head = &resv->regions;
	struct file_region *rg, *nrg, *trg;
	long add = 0;
	spin_lock(&resv->lock);
	list_for_each_entry(rg, head, link)
		if (f <= rg->to)
			break;
	if (&rg->link == head || t < rg->from) {
		nrg = list_first_entry(&resv->region_cache, struct file_region, link);
		list_del(&nrg->link);
		resv->region_cache_count--;
		nrg->from = f;
		nrg->to = t;
		list_add(&nrg->link, rg->link.prev);
		add += t - f;
		goto out_locked;
	}
	if (f > rg->from)
		f = rg->from;
	nrg = rg;
	list_for_each_entry_safe(rg, trg, rg->link.prev, link) {
		if (&rg->link == head)
			break;
		if (rg->from > t)
			break;
		if (rg->to > t)
			t = rg->to;
		if (rg != nrg) {
			add -= rg->to - rg->from;
			list_del(&rg->link);
			kfree(rg);
		}
	}
	add += (nrg->from - f);
	nrg->from = f;
	add += t - nrg->to;
	nrg->to = t;
out_locked:
	resv->adds_in_progress--;
	spin_unlock(&resv->lock);
	return add;
}

void region_abort(struct resv_map *resv, long f, long t)
{
	(void)f;
	(void)t;
	spin_lock(&resv->lock);
	resv->adds_in_progress--;
	spin_unlock(&resv->lock);
}

long region_del(struct resv_map *resv, long f, long t)
{
	struct list_head *head = &resv->regions;
	struct file_region *rg, *trg, *nrg = nullptr;
	long del = 0;
retry:
	spin_lock(&resv->lock);
	list_for_each_entry_safe(rg, trg, head, link) {
		/* A placeholder exactly at f goes too. */
		if (rg->to <= f && (rg->to != rg->from || rg->to != f))
			continue;
		if (rg->from >= t)
			break;
		if (f > rg->from && t < rg->to) {
			if (!nrg && resv->region_cache_count > resv->adds_in_progress) {
				nrg = list_first_entry(&resv->region_cache, struct file_region, link);
				list_del(&nrg->link);
				resv->region_cache_count--;
			}
			if (!nrg) {
				spin_unlock(&resv->lock);
				nrg = (struct file_region *)kmalloc(sizeof(*nrg), GFP_KERNEL);
				if (!nrg)
					return -ENOMEM;
				goto retry;
			}
			del += t - f;
			nrg->from = t;
			nrg->to = rg->to;
			INIT_LIST_HEAD(&nrg->link);
			rg->to = f;
			list_add(&nrg->link, &rg->link);
			nrg = nullptr;
			break;
		}
		if (f <= rg->from && t >= rg->to) {
			del += rg->to - rg->from;
			list_del(&rg->link);
			kfree(rg);
			continue;
		}
		if (f <= rg->from) {
			del += t - rg->from;
			rg->from = t;
		} else {
			del += rg->to - f;
			rg->to = f;
		}
	}
	spin_unlock(&resv->lock);
	kfree(nrg);
	return del;
}

static long region_count(struct resv_map *resv, long f, long t)
{
	long chg = 0;
	struct file_region *rg;
	spin_lock(&resv->lock);
	list_for_each_entry(rg, &resv->regions, link) {
		if (rg->to <= f)
			continue;
		if (rg->from >= t)
			break;
		long seg_from = max(rg->from, f), seg_to = min(rg->to, t);
		chg += seg_to - seg_from;
	}
	spin_unlock(&resv->lock);
	return chg;
}

/* --- subpools ------------------------------------------------------------------------------------ */

static void unlock_or_release_subpool(struct hugepage_subpool *spool)
{
	bool free = spool->count == 0 && spool->used_hpages == 0;
	spin_unlock(&spool->lock);
	if (free) {
		if (spool->min_hpages != -1)
			hugetlb_acct_memory(spool->hstate, -spool->min_hpages);
		kfree(spool);
	}
}

struct hugepage_subpool *hugepage_new_subpool(struct hstate *h, long max_hpages, long min_hpages)
{
	struct hugepage_subpool *spool = (struct hugepage_subpool *)kzalloc(sizeof(*spool), GFP_KERNEL);
	if (!spool)
		return nullptr;
	spin_lock_init(&spool->lock);
	spool->count = 1;
	spool->max_hpages = max_hpages;
	spool->hstate = h;
	spool->min_hpages = min_hpages;
	if (min_hpages != -1 && hugetlb_acct_memory(h, min_hpages)) {
		kfree(spool);
		return nullptr;
	}
	spool->rsv_hpages = min_hpages;
	return spool;
}

void hugepage_put_subpool(struct hugepage_subpool *spool)
{
	spin_lock(&spool->lock);
	BUG_ON(!spool->count);
	spool->count--;
	unlock_or_release_subpool(spool);
}

static long hugepage_subpool_get_pages(struct hugepage_subpool *spool, long delta)
{
	long ret = delta;
	if (!spool)
		return ret;
	spin_lock(&spool->lock);
	if (spool->max_hpages != -1) {
		if ((spool->used_hpages + delta) <= spool->max_hpages) {
			spool->used_hpages += delta;
		} else {
			ret = -ENOMEM;
			goto unlock;
		}
	}
	if (spool->min_hpages != -1 && spool->rsv_hpages) {
		if (delta > spool->rsv_hpages) {
			ret = delta - spool->rsv_hpages;
			spool->rsv_hpages = 0;
		} else {
			ret = 0;
			spool->rsv_hpages -= delta;
		}
	}
unlock:
	spin_unlock(&spool->lock);
	return ret;
}

static long hugepage_subpool_put_pages(struct hugepage_subpool *spool, long delta)
{
	long ret = delta;
	if (!spool)
		return delta;
	spin_lock(&spool->lock);
	if (spool->max_hpages != -1)
		spool->used_hpages -= delta;
	if (spool->min_hpages != -1 && spool->used_hpages < spool->min_hpages) {
		if (spool->rsv_hpages + delta <= spool->min_hpages)
			ret = 0;
		else
			ret = spool->rsv_hpages + delta - spool->min_hpages;
		spool->rsv_hpages += delta;
		if (spool->rsv_hpages > spool->min_hpages)
			spool->rsv_hpages = spool->min_hpages;
	}
	unlock_or_release_subpool(spool);
	return ret;
}

static struct hugepage_subpool *subpool_vma(struct vm_area_struct *vma)
{
	return subpool_inode(file_inode(vma->vm_file));
}

/* --- per-mapping reservations ----------------------------------------------------------------- */

#define HPAGE_RESV_OWNER   (1UL << 0)
#define HPAGE_RESV_UNMAPPED (1UL << 1)
#define HPAGE_RESV_MASK    (HPAGE_RESV_OWNER | HPAGE_RESV_UNMAPPED)

pgoff_t vma_hugecache_offset(struct hstate *h, struct vm_area_struct *vma, unsigned long address)
{
	return ((address - vma->vm_start) >> huge_page_shift(h)) + (vma->vm_pgoff >> huge_page_order(h));
}

static unsigned long get_vma_private_data(struct vm_area_struct *vma)
{
	return (unsigned long)vma->vm_private_data;
}

static void set_vma_private_data(struct vm_area_struct *vma, unsigned long value)
{
	vma->vm_private_data = (void *)value;
}

static struct resv_map *vma_resv_map(struct vm_area_struct *vma)
{
	if (vma->vm_flags & VM_MAYSHARE)
		return inode_resv_map(file_inode(vma->vm_file));
	return (struct resv_map *)(get_vma_private_data(vma) & ~HPAGE_RESV_MASK);
}

static void set_vma_resv_map(struct vm_area_struct *vma, struct resv_map *map)
{
	set_vma_private_data(vma, (get_vma_private_data(vma) & HPAGE_RESV_MASK) | (unsigned long)map);
}

static void set_vma_resv_flags(struct vm_area_struct *vma, unsigned long flags)
{
	set_vma_private_data(vma, get_vma_private_data(vma) | flags);
}

static bool is_vma_resv_set(struct vm_area_struct *vma, unsigned long flag)
{
	return get_vma_private_data(vma) & flag;
}

bool hugetlb_vma_owner(struct vm_area_struct *vma)
{
	return !(vma->vm_flags & VM_MAYSHARE) && is_vma_resv_set(vma, HPAGE_RESV_OWNER);
}

bool hugetlb_vma_unmapped(struct vm_area_struct *vma)
{
	return !(vma->vm_flags & VM_MAYSHARE) && is_vma_resv_set(vma, HPAGE_RESV_UNMAPPED);
}

/*
 * The owner of a private mapping could not get a page to break copy-on-write: the page is
 * taken from every other private mapping of the file at the same index (children after
 * fork, which own no reservation), so the owner keeps its data. Those mappings are marked:
 * their later faults of unmapped pages raise SIGBUS.
 */
void unmap_ref_private(struct mm_struct *mm, struct vm_area_struct *vma, struct page *page,
		       unsigned long address)
{
	(void)mm;
	struct hstate *h = hstate_vma(vma);
	address &= huge_page_mask(h);
	pgoff_t pgoff = ((address - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
	struct address_space *mapping = vma->vm_file->f_mapping;
	i_mmap_lock_write(mapping);
	struct vm_area_struct *iter;
	vma_interval_tree_foreach(iter, &mapping->i_mmap, pgoff, pgoff) {
		if (iter == vma || (iter->vm_flags & VM_MAYSHARE))
			continue;
		if (is_vma_resv_set(iter, HPAGE_RESV_OWNER))
			continue;
		unsigned long a = iter->vm_start + ((pgoff - iter->vm_pgoff) << PAGE_SHIFT);
		if (a < iter->vm_start || a + huge_page_size(h) > iter->vm_end)
			continue;
		unmap_hugepage_range(iter, a, a + huge_page_size(h), page);
		set_vma_resv_flags(iter, HPAGE_RESV_UNMAPPED);
	}
	i_mmap_unlock_write(mapping);
}

void reset_vma_resv_huge_pages(struct vm_area_struct *vma)
{
	if (!(vma->vm_flags & VM_MAYSHARE))
		vma->vm_private_data = nullptr;
}

static bool vma_has_reserves(struct vm_area_struct *vma, long chg)
{
	if (vma->vm_flags & VM_NORESERVE)
		return (vma->vm_flags & VM_MAYSHARE) && chg == 0;
	if (vma->vm_flags & VM_MAYSHARE)
		return chg == 0;
	return is_vma_resv_set(vma, HPAGE_RESV_OWNER) && chg == 0;
}

enum vma_resv_mode { VMA_NEEDS_RESV, VMA_COMMIT_RESV, VMA_END_RESV, VMA_ADD_RESV };

static long __vma_reservation_common(struct hstate *h, struct vm_area_struct *vma, unsigned long addr,
				     enum vma_resv_mode mode)
{
	struct resv_map *resv = vma_resv_map(vma);
	if (!resv)
		return 1;
	long idx = (long)vma_hugecache_offset(h, vma, addr);
	long ret;
	switch (mode) {
	case VMA_NEEDS_RESV:
		ret = region_chg(resv, idx, idx + 1);
		break;
	case VMA_COMMIT_RESV:
		ret = region_add(resv, idx, idx + 1);
		break;
	case VMA_END_RESV:
		region_abort(resv, idx, idx + 1);
		ret = 0;
		break;
	default:
		if (vma->vm_flags & VM_MAYSHARE) {
			ret = region_add(resv, idx, idx + 1);
		} else {
			region_abort(resv, idx, idx + 1);
			ret = region_del(resv, idx, idx + 1);
		}
		break;
	}
	if (vma->vm_flags & VM_MAYSHARE)
		return ret;
	if (is_vma_resv_set(vma, HPAGE_RESV_OWNER) && ret >= 0)
		return ret == 0 ? 1 : 0;
	return ret < 0 ? ret : 0;
}

static long vma_needs_reservation(struct hstate *h, struct vm_area_struct *vma, unsigned long a)
{
	return __vma_reservation_common(h, vma, a, VMA_NEEDS_RESV);
}
static long vma_commit_reservation(struct hstate *h, struct vm_area_struct *vma, unsigned long a)
{
	return __vma_reservation_common(h, vma, a, VMA_COMMIT_RESV);
}
static void vma_end_reservation(struct hstate *h, struct vm_area_struct *vma, unsigned long a)
{
	(void)__vma_reservation_common(h, vma, a, VMA_END_RESV);
}
static long vma_add_reservation(struct hstate *h, struct vm_area_struct *vma, unsigned long a)
{
	return __vma_reservation_common(h, vma, a, VMA_ADD_RESV);
}

/* A new page dropped before it was mapped gives its reservation back. */
void restore_reserve_on_error(struct hstate *h, struct vm_area_struct *vma, unsigned long address,
				     struct page *page)
{
	if (!PagePrivate(page))
		return;
	long rc = vma_needs_reservation(h, vma, address);
	if (rc < 0) {
		ClearPagePrivate(page);
	} else if (rc) {
		rc = vma_add_reservation(h, vma, address);
		if (rc < 0)
			ClearPagePrivate(page);
	} else {
		vma_end_reservation(h, vma, address);
	}
}

int hugetlb_reserve_pages(struct inode *inode, long from, long to, struct vm_area_struct *vma,
			  vm_flags_t vm_flags)
{
	struct hstate *h = hstate_inode(inode);
	struct hugepage_subpool *spool = subpool_inode(inode);
	struct resv_map *resv_map;
	long gbl_reserve, chg;
	int ret;
	if (from > to)
		return -EINVAL;
	if (vm_flags & VM_NORESERVE)
		return 0;
	if (!vma || (vma->vm_flags & VM_MAYSHARE)) {
		resv_map = inode_resv_map(inode);
		chg = region_chg(resv_map, from, to);
	} else {
		resv_map = resv_map_alloc();
		if (!resv_map)
			return -ENOMEM;
		chg = to - from;
		set_vma_resv_map(vma, resv_map);
		set_vma_resv_flags(vma, HPAGE_RESV_OWNER);
	}
	if (chg < 0) {
		ret = (int)chg;
		goto out_err;
	}
	gbl_reserve = hugepage_subpool_get_pages(spool, chg);
	if (gbl_reserve < 0) {
		ret = -ENOSPC;
		goto out_abort;
	}
	ret = hugetlb_acct_memory(h, gbl_reserve);
	if (ret < 0) {
		(void)hugepage_subpool_put_pages(spool, chg);
		goto out_abort;
	}
	if (!vma || (vma->vm_flags & VM_MAYSHARE)) {
		long add = region_add(resv_map, from, to);
		if (unlikely(chg > add)) {
			long rsv_adjust = hugepage_subpool_put_pages(spool, chg - add);
			hugetlb_acct_memory(h, -rsv_adjust);
		}
	}
	return 0;
out_abort:
	if (!vma || (vma->vm_flags & VM_MAYSHARE))
		region_abort(resv_map, from, to);
out_err:
	if (vma && is_vma_resv_set(vma, HPAGE_RESV_OWNER)) {
		kref_put(&resv_map->refs, resv_map_release);
		set_vma_private_data(vma, 0);
	}
	return ret;
}

long hugetlb_unreserve_pages(struct inode *inode, long start, long end, long freed)
{
	struct hstate *h = hstate_inode(inode);
	struct resv_map *resv_map = inode_resv_map(inode);
	long chg = 0;
	struct hugepage_subpool *spool = subpool_inode(inode);
	if (resv_map) {
		chg = region_del(resv_map, start, end);
		if (chg < 0)
			return chg;
	}
	spin_lock(&inode->i_lock);
	inode->i_blocks -= (u64)((huge_page_size(h) / 512) * (unsigned long)freed);
	spin_unlock(&inode->i_lock);
	long gbl_reserve = hugepage_subpool_put_pages(spool, chg - freed);
	hugetlb_acct_memory(h, -gbl_reserve);
	return 0;
}

void hugetlb_fix_reserve_counts(struct inode *inode)
{
	struct hugepage_subpool *spool = subpool_inode(inode);
	bool reserved = false;
	long rsv = hugepage_subpool_get_pages(spool, 1);
	if (rsv > 0) {
		if (!hugetlb_acct_memory(hstate_inode(inode), 1))
			reserved = true;
	} else if (!rsv) {
		reserved = true;
	}
	if (!reserved)
		pr_warn("hugetlb: Huge Page Reserved count may go negative.\n");
}

struct page *alloc_huge_page(struct vm_area_struct *vma, unsigned long addr, int avoid_reserve)
{
	struct hugepage_subpool *spool = subpool_vma(vma);
	struct hstate *h = hstate_vma(vma);
	struct page *page = nullptr;
	long map_chg, map_commit, gbl_chg;
	map_chg = gbl_chg = vma_needs_reservation(h, vma, addr);
	if (map_chg < 0)
		return (struct page *)ERR_PTR(-ENOMEM);
	if (map_chg || avoid_reserve) {
		gbl_chg = hugepage_subpool_get_pages(spool, 1);
		if (gbl_chg < 0) {
			vma_end_reservation(h, vma, addr);
			return (struct page *)ERR_PTR(-ENOSPC);
		}
		if (avoid_reserve)
			gbl_chg = 1;
	}
	/* The page comes from where the mapping's memory policy says. */
	struct mempolicy *mpol;
	nodemask_t *pol_nodes;
	int pol_nid = huge_node(vma, addr, htlb_alloc_mask(h), &mpol, &pol_nodes);
	spin_lock(&hugetlb_lock);
	if (!(!vma_has_reserves(vma, gbl_chg) && h->free_huge_pages - h->resv_huge_pages == 0) &&
	    !(avoid_reserve && h->free_huge_pages - h->resv_huge_pages == 0))
		page = dequeue_huge_page_nodemask(h, pol_nid, pol_nodes ? pol_nodes : &node_states[N_MEMORY]);
	if (page && !avoid_reserve && vma_has_reserves(vma, gbl_chg)) {
		SetPagePrivate(page);
		h->resv_huge_pages--;
	}
	if (!page) {
		spin_unlock(&hugetlb_lock);
		page = alloc_surplus_huge_page(h, htlb_alloc_mask(h), pol_nid, pol_nodes);
		if (!page) {
			mpol_cond_put(mpol);
			goto out_subpool_put;
		}
		spin_lock(&hugetlb_lock);
		if (!avoid_reserve && vma_has_reserves(vma, gbl_chg)) {
			SetPagePrivate(page);
			h->resv_huge_pages--;
		}
		list_move(&page->lru, &h->hugepage_activelist);
	}
	spin_unlock(&hugetlb_lock);
	mpol_cond_put(mpol);
	page->private_ = (unsigned long)spool;
	map_commit = vma_commit_reservation(h, vma, addr);
	if (unlikely(map_chg > map_commit)) {
		long rsv_adjust = hugepage_subpool_put_pages(spool, 1);
		hugetlb_acct_memory(h, -rsv_adjust);
	}
	return page;
out_subpool_put:
	if (map_chg || avoid_reserve)
		hugepage_subpool_put_pages(spool, 1);
	vma_end_reservation(h, vma, addr);
	return (struct page *)ERR_PTR(-ENOSPC);
}

/* --- mapping operations ------------------------------------------------------------------------ */

static void hugetlb_vm_op_open(struct vm_area_struct *vma)
{
	struct resv_map *resv = vma_resv_map(vma);
	if (resv && is_vma_resv_set(vma, HPAGE_RESV_OWNER))
		kref_get(&resv->refs);
}

static void hugetlb_vm_op_close(struct vm_area_struct *vma)
{
	struct hstate *h = hstate_vma(vma);
	struct resv_map *resv = vma_resv_map(vma);
	if (!resv || !is_vma_resv_set(vma, HPAGE_RESV_OWNER))
		return;
	struct hugepage_subpool *spool = subpool_vma(vma);
	long start = (long)vma_hugecache_offset(h, vma, vma->vm_start);
	long end = (long)vma_hugecache_offset(h, vma, vma->vm_end);
	long reserve = (end - start) - region_count(resv, start, end);
	kref_put(&resv->refs, resv_map_release);
	if (reserve > 0) {
		long gbl_reserve = hugepage_subpool_put_pages(spool, reserve);
		hugetlb_acct_memory(h, -gbl_reserve);
	}
}

static int hugetlb_vm_op_split(struct vm_area_struct *vma, unsigned long addr)
{
	if (addr & ~huge_page_mask(hstate_vma(vma)))
		return -EINVAL;
	return 0;
}

static vm_fault_t hugetlb_vm_op_fault(struct vm_fault *vmf)
{
	(void)vmf;
	BUG();
	return 0;
}

static unsigned long hugetlb_vm_op_pagesize(struct vm_area_struct *vma)
{
	return huge_page_size(hstate_vma(vma));
}

const struct vm_operations_struct hugetlb_vm_ops = {
	.open = hugetlb_vm_op_open,
	.close = hugetlb_vm_op_close,
	.split = hugetlb_vm_op_split,
	.fault = hugetlb_vm_op_fault,
	.pagesize = hugetlb_vm_op_pagesize,
};

unsigned long vma_kernel_pagesize(struct vm_area_struct *vma)
{
	if (vma->vm_ops && vma->vm_ops->pagesize)
		return vma->vm_ops->pagesize(vma);
	return PAGE_SIZE;
}

unsigned long vma_mmu_pagesize(struct vm_area_struct *vma)
{
	return vma_kernel_pagesize(vma);
}

struct hstate *hstate_vma(struct vm_area_struct *vma)
{
	return hstate_file(vma->vm_file);
}

/* --- boot options ---------------------------------------------------------------------------- */

void hugetlb_add_hstate(unsigned int order)
{
	if (size_to_hstate(PAGE_SIZE << order)) {
		pr_warn("hugepagesz= specified twice, ignoring\n");
		return;
	}
	BUG_ON(hugetlb_max_hstate >= HUGE_MAX_HSTATE);
	BUG_ON(order == 0);
	struct hstate *h = &hstates[hugetlb_max_hstate++];
	h->order = order;
	h->mask = ~((1UL << (order + PAGE_SHIFT)) - 1);
	h->nr_huge_pages = 0;
	h->free_huge_pages = 0;
	for (int i = 0; i < HUGETLB_MAX_NODES; i++)
		INIT_LIST_HEAD(&h->hugepage_freelists[i]);
	INIT_LIST_HEAD(&h->hugepage_activelist);
	h->next_nid_to_alloc = first_memory_node;
	h->next_nid_to_free = first_memory_node;
	snprintf(h->name, HSTATE_NAME_LEN, "hugepages-%lukB", huge_page_size(h) / 1024);
	parsed_hstate = h;
}

static void hugetlb_bad_size(void)
{
	parsed_valid_hugepagesz = false;
}

static int __init setup_hugepagesz(char *opt)
{
	unsigned long ps = memparse(opt, &opt);
	if (ps == PMD_SIZE) {
		hugetlb_add_hstate(PMD_SHIFT - PAGE_SHIFT);
	} else if (ps == PUD_SIZE && boot_cpu_has(X86_FEATURE_GBPAGES)) {
		hugetlb_add_hstate(PUD_SHIFT - PAGE_SHIFT);
	} else {
		hugetlb_bad_size();
		pr_err("hugepagesz: Unsupported page size %lu M\n", ps >> 20);
		return 0;
	}
	return 1;
}
__setup("hugepagesz=", setup_hugepagesz);

static int __init hugetlb_nrpages_setup(char *s)
{
	if (!parsed_valid_hugepagesz) {
		pr_warn("hugepages = %s preceded by an unsupported hugepagesz, ignoring\n", s);
		parsed_valid_hugepagesz = true;
		return 1;
	}
	unsigned long *mhp = !hugetlb_max_hstate ? &default_hstate_max_huge_pages
						 : &parsed_hstate->max_huge_pages;
	if (mhp == last_mhp) {
		pr_warn("hugepages= specified twice without interleaving hugepagesz=, ignoring\n");
		return 1;
	}
	unsigned long v = 0;
	while (*s >= '0' && *s <= '9')
		v = v * 10 + (unsigned long)(*s++ - '0');
	*mhp = v;
	if (hugetlb_max_hstate && hstate_is_gigantic(parsed_hstate))
		hugetlb_alloc_gigantic_pages(parsed_hstate);
	last_mhp = mhp;
	return 1;
}
__setup("hugepages=", hugetlb_nrpages_setup);

static int __init hugetlb_default_setup(char *s)
{
	default_hstate_size = memparse(s, &s);
	return 1;
}
__setup("default_hugepagesz=", hugetlb_default_setup);

/* --- control files ------------------------------------------------------------------------------- */

static struct kobject *hugepages_kobj;
static struct kobject *hstate_kobjs[HUGE_MAX_HSTATE];

static struct hstate *kobj_to_hstate(struct kobject *kobj)
{
	for (int i = 0; i < HUGE_MAX_HSTATE; i++)
		if (hstate_kobjs[i] == kobj)
			return &hstates[i];
	BUG();
	return nullptr;
}

static ssize_t nr_hugepages_show_common(struct kobject *kobj, struct kobj_attribute *, char *buf)
{
	return sysfs_emit(buf, "%lu\n", kobj_to_hstate(kobj)->nr_huge_pages);
}

static ssize_t nr_hugepages_store_common(bool obey_mempolicy, struct kobject *kobj, const char *buf,
					 size_t len)
{
	unsigned long count;
	int err = kstrtoul(buf, 10, &count);
	if (err)
		return err;
	return __nr_hugepages_store_common(obey_mempolicy, kobj_to_hstate(kobj), NUMA_NO_NODE, count, len);
}

static ssize_t nr_hugepages_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	return nr_hugepages_show_common(kobj, attr, buf);
}
static ssize_t nr_hugepages_store(struct kobject *kobj, struct kobj_attribute *, const char *buf, size_t len)
{
	return nr_hugepages_store_common(false, kobj, buf, len);
}
static struct kobj_attribute nr_hugepages_attr = __ATTR_RW(nr_hugepages);

static ssize_t nr_hugepages_mempolicy_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	return nr_hugepages_show_common(kobj, attr, buf);
}
static ssize_t nr_hugepages_mempolicy_store(struct kobject *kobj, struct kobj_attribute *, const char *buf,
					    size_t len)
{
	return nr_hugepages_store_common(true, kobj, buf, len);
}
static struct kobj_attribute nr_hugepages_mempolicy_attr = __ATTR_RW(nr_hugepages_mempolicy);

static ssize_t nr_overcommit_hugepages_show(struct kobject *kobj, struct kobj_attribute *, char *buf)
{
	return sysfs_emit(buf, "%lu\n", kobj_to_hstate(kobj)->nr_overcommit_huge_pages);
}
static ssize_t nr_overcommit_hugepages_store(struct kobject *kobj, struct kobj_attribute *, const char *buf,
					     size_t count)
{
	struct hstate *h = kobj_to_hstate(kobj);
	if (hstate_is_gigantic(h))
		return -EINVAL;
	unsigned long input;
	int err = kstrtoul(buf, 10, &input);
	if (err)
		return err;
	spin_lock(&hugetlb_lock);
	h->nr_overcommit_huge_pages = input;
	spin_unlock(&hugetlb_lock);
	return (ssize_t)count;
}
static struct kobj_attribute nr_overcommit_hugepages_attr = __ATTR_RW(nr_overcommit_hugepages);

static ssize_t free_hugepages_show(struct kobject *kobj, struct kobj_attribute *, char *buf)
{
	return sysfs_emit(buf, "%lu\n", kobj_to_hstate(kobj)->free_huge_pages);
}
static struct kobj_attribute free_hugepages_attr = __ATTR_RO(free_hugepages);

static ssize_t resv_hugepages_show(struct kobject *kobj, struct kobj_attribute *, char *buf)
{
	return sysfs_emit(buf, "%lu\n", kobj_to_hstate(kobj)->resv_huge_pages);
}
static struct kobj_attribute resv_hugepages_attr = __ATTR_RO(resv_hugepages);

static ssize_t surplus_hugepages_show(struct kobject *kobj, struct kobj_attribute *, char *buf)
{
	return sysfs_emit(buf, "%lu\n", kobj_to_hstate(kobj)->surplus_huge_pages);
}
static struct kobj_attribute surplus_hugepages_attr = __ATTR_RO(surplus_hugepages);

static struct attribute *hstate_attrs[] = {
	&nr_hugepages_attr.attr,
	&nr_overcommit_hugepages_attr.attr,
	&free_hugepages_attr.attr,
	&resv_hugepages_attr.attr,
	&surplus_hugepages_attr.attr,
	&nr_hugepages_mempolicy_attr.attr,
	nullptr,
};

static const struct attribute_group hstate_attr_group = {
	.attrs = hstate_attrs,
};

static void __init hugetlb_sysfs_init(void)
{
	hugepages_kobj = kobject_create_and_add("hugepages", mm_kobj);
	if (!hugepages_kobj)
		return;
	for (int i = 0; i < hugetlb_max_hstate; i++) {
		struct hstate *h = &hstates[i];
		hstate_kobjs[i] = kobject_create_and_add(h->name, hugepages_kobj);
		if (!hstate_kobjs[i] || sysfs_create_group(hstate_kobjs[i], &hstate_attr_group)) {
			if (hstate_kobjs[i])
				kobject_put(hstate_kobjs[i]);
			hstate_kobjs[i] = nullptr;
			pr_err("Hugetlb: Unable to add hstate %s", h->name);
		}
	}
}

static int hugetlb_sysctl_handler_common(bool obey_mempolicy, struct ctl_table *table, int write,
					 void *buffer, size_t *length, loff_t *ppos)
{
	if (!hugepages_supported())
		return -EOPNOTSUPP;
	struct hstate *h = &default_hstate;
	unsigned long tmp = h->max_huge_pages;
	struct ctl_table t = *table;
	t.data = &tmp;
	t.maxlen = sizeof(unsigned long);
	int ret = proc_doulongvec_minmax(&t, write, buffer, length, ppos);
	if (ret)
		return ret;
	if (write)
		ret = __nr_hugepages_store_common(obey_mempolicy, h, NUMA_NO_NODE, tmp, *length);
	return ret < 0 ? ret : 0;
}

static int hugetlb_sysctl_handler(struct ctl_table *table, int write, void *buffer, size_t *length,
				  loff_t *ppos)
{
	return hugetlb_sysctl_handler_common(false, table, write, buffer, length, ppos);
}

static int hugetlb_mempolicy_sysctl_handler(struct ctl_table *table, int write, void *buffer,
					    size_t *length, loff_t *ppos)
{
	return hugetlb_sysctl_handler_common(true, table, write, buffer, length, ppos);
}

static int hugetlb_overcommit_handler(struct ctl_table *table, int write, void *buffer, size_t *length,
				      loff_t *ppos)
{
	if (!hugepages_supported())
		return -EOPNOTSUPP;
	struct hstate *h = &default_hstate;
	unsigned long tmp = h->nr_overcommit_huge_pages;
	if (write && hstate_is_gigantic(h))
		return -EINVAL;
	struct ctl_table t = *table;
	t.data = &tmp;
	t.maxlen = sizeof(unsigned long);
	int ret = proc_doulongvec_minmax(&t, write, buffer, length, ppos);
	if (ret)
		return ret;
	if (write) {
		spin_lock(&hugetlb_lock);
		h->nr_overcommit_huge_pages = tmp;
		spin_unlock(&hugetlb_lock);
	}
	return 0;
}

static struct ctl_table hugetlb_table[] = {
	{ .procname = "nr_hugepages", .data = nullptr, .maxlen = sizeof(unsigned long), .mode = 0644,
	  .proc_handler = hugetlb_sysctl_handler },
	{ .procname = "nr_hugepages_mempolicy", .data = nullptr, .maxlen = sizeof(unsigned long),
	  .mode = 0644, .proc_handler = hugetlb_mempolicy_sysctl_handler },
	{ .procname = "hugetlb_shm_group", .data = &sysctl_hugetlb_shm_group, .maxlen = sizeof(int),
	  .mode = 0644, .proc_handler = proc_dointvec },
	{ .procname = "nr_overcommit_hugepages", .data = nullptr, .maxlen = sizeof(unsigned long),
	  .mode = 0644, .proc_handler = hugetlb_overcommit_handler },
	{},
};

/* --- reports ------------------------------------------------------------------------------------ */

void hugetlb_report_meminfo(struct seq_file *m)
{
	if (!hugepages_supported())
		return;
	unsigned long total = 0;
	for (int i = 0; i < hugetlb_max_hstate; i++) {
		struct hstate *h = &hstates[i];
		unsigned long count = h->nr_huge_pages;
		total += (PAGE_SIZE << huge_page_order(h)) * count;
		if (h == &default_hstate)
			seq_printf(m,
				   "HugePages_Total:   %5lu\n"
				   "HugePages_Free:    %5lu\n"
				   "HugePages_Rsvd:    %5lu\n"
				   "HugePages_Surp:    %5lu\n"
				   "Hugepagesize:   %8lu kB\n",
				   count, h->free_huge_pages, h->resv_huge_pages, h->surplus_huge_pages,
				   huge_page_size(h) / 1024);
	}
	seq_printf(m, "Hugetlb:        %8lu kB\n", total / 1024);
}

int hugetlb_report_node_meminfo(int nid, char *buf)
{
	if (!hugepages_supported())
		return 0;
	struct hstate *h = &default_hstate;
	return sprintf(buf,
		       "Node %d HugePages_Total: %5u\n"
		       "Node %d HugePages_Free:  %5u\n"
		       "Node %d HugePages_Surp:  %5u\n",
		       nid, h->nr_huge_pages_node[nid], nid, h->free_huge_pages_node[nid], nid,
		       h->surplus_huge_pages_node[nid]);
}

void hugetlb_show_meminfo(void)
{
	if (!hugepages_supported())
		return;
	int nid;
	for_each_node_state(nid, N_MEMORY)
		for (int i = 0; i < hugetlb_max_hstate; i++) {
			struct hstate *h = &hstates[i];
			pr_info("Node %d hugepages_total=%u hugepages_free=%u hugepages_surp=%u hugepages_size=%lukB\n",
				nid, h->nr_huge_pages_node[nid], h->free_huge_pages_node[nid],
				h->surplus_huge_pages_node[nid], huge_page_size(h) / 1024);
		}
}

void hugetlb_report_usage(struct seq_file *m, struct mm_struct *mm)
{
	seq_printf(m, "HugetlbPages:\t%8lu kB\n", (unsigned long)atomic_long_read(&mm->hugetlb_usage) << (PAGE_SHIFT - 10));
}

/* --- start-up ------------------------------------------------------------------------------------ */

struct mutex *hugetlb_fault_mutex_table;
static u32 num_fault_mutexes;

u32 hugetlb_fault_mutex_hash(struct address_space *mapping, pgoff_t idx)
{
	unsigned long key = (unsigned long)mapping ^ (idx * 0x9E3779B97F4A7C15UL);
	key ^= key >> 29;
	return (u32)(key & (num_fault_mutexes - 1));
}

static void __init hugetlb_hstate_alloc_pages(struct hstate *h)
{
	nodemask_t *node_alloc_noretry = nullptr;
	if (!hstate_is_gigantic(h))
		node_alloc_noretry = (nodemask_t *)kzalloc(sizeof(nodemask_t), GFP_KERNEL);
	unsigned long i;
	/* Gigantic pages were taken from boot memory when their "hugepages=" was read. */
	if (hstate_is_gigantic(h))
		return;
	for (i = 0; i < h->max_huge_pages; ++i) {
		if (!alloc_pool_huge_page(h, &node_states[N_MEMORY], node_alloc_noretry))
			break;
		cond_resched();
	}
	if (i < h->max_huge_pages) {
		char buf[32];
		string_get_size(huge_page_size(h), 1, STRING_UNITS_2, buf, 32);
		pr_warn("HugeTLB: allocating %lu of page size %s failed.  Only allocated %lu hugepages.\n",
			h->max_huge_pages, buf, i);
		h->max_huge_pages = i;
	}
	kfree(node_alloc_noretry);
}

static int __init hugetlb_init(void)
{
	if (!boot_cpu_has(X86_FEATURE_PSE))
		return 0;
	if (!size_to_hstate(default_hstate_size)) {
		if (default_hstate_size != 0)
			pr_err("HugeTLB: unsupported default_hugepagesz %lu. Reverting to %lu\n",
			       default_hstate_size, HPAGE_PMD_SIZE);
		default_hstate_size = HPAGE_PMD_SIZE;
		if (!size_to_hstate(default_hstate_size))
			hugetlb_add_hstate(HPAGE_PMD_ORDER);
	}
	default_hstate_idx = (unsigned int)hstate_index(size_to_hstate(default_hstate_size));
	if (default_hstate_max_huge_pages && !default_hstate.max_huge_pages)
		default_hstate.max_huge_pages = default_hstate_max_huge_pages;
	for (int i = 0; i < hugetlb_max_hstate; i++) {
		struct hstate *h = &hstates[i];
		if (minimum_order > h->order)
			minimum_order = h->order;
		hugetlb_hstate_alloc_pages(h);
	}
	gather_bootmem_prealloc();
	for (int i = 0; i < hugetlb_max_hstate; i++) {
		struct hstate *h = &hstates[i];
		char buf[32];
		string_get_size(huge_page_size(h), 1, STRING_UNITS_2, buf, 32);
		pr_info("HugeTLB registered %s page size, pre-allocated %ld pages\n", buf,
			(long)h->free_huge_pages);
	}
	hugetlb_sysfs_init();
	register_sysctl("vm", hugetlb_table);
	num_fault_mutexes = (u32)roundup_pow_of_two(8 * num_possible_cpus());
	hugetlb_fault_mutex_table =
		(struct mutex *)kmalloc_array(num_fault_mutexes, sizeof(struct mutex), GFP_KERNEL);
	BUG_ON(!hugetlb_fault_mutex_table);
	for (u32 i = 0; i < num_fault_mutexes; i++)
		mutex_init(&hugetlb_fault_mutex_table[i]);
	return 0;
}
subsys_initcall(hugetlb_init);
