/*
 * Kernel same-page merging. Address spaces that advise MADV_MERGEABLE are scanned by ksmd;
 * identical anonymous pages are merged into one write-protected page, which a write then
 * copies again (the merged page keeps an extra reference, so a write fault never reuses it).
 *
 * Two trees, both ordered by page contents: the stable tree holds the merged pages (each node
 * holds a reference on its page); the unstable tree holds this pass's candidates and is emptied
 * when the scan wraps. A candidate that matches a stable page is mapped to it; one that matches
 * another candidate makes the pair a new stable page.
 *
 * A merged page keeps the anonymous mapping of the area it came from: reverse-map walks find
 * only that area's mapping, so migration of a merged page fails cleanly (its references do not
 * add up) and the page stays where it is.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/mm.h>
#include <quarn/mman.h>
#include <quarn/sched.h>
#include <quarn/sched/mm.h>
#include <quarn/sched/signal.h>
#include <quarn/kthread.h>
#include <quarn/freezer.h>
#include <quarn/mutex.h>
#include <quarn/slab.h>
#include <quarn/rbtree.h>
#include <quarn/rmap.h>
#include <quarn/swap.h>
#include <quarn/string.h>
#include <quarn/kobject.h>
#include <quarn/sysfs.h>
#include <quarn/kstrtox.h>
#include <quarn/jiffies.h>
#include <quarn/pagemap.h>
#include <quarn/ksm.h>
#include <quarn/mmu_notifier.h>
#include <quarn/kobject.h>
#include <quarn/xxhash.h>

#define KSM_RUN_STOP    0
#define KSM_RUN_MERGE   1
#define KSM_RUN_UNMERGE 2

/*
 * What the scanner remembers of one page address of a registered space: the checksum of the
 * contents at the previous visit. A page becomes a candidate only once its checksum held for
 * a whole pass (pages that change all the time are "volatile" and never compared).
 */
struct scan_item {
	struct scan_item *next; /* ascending addresses */
	unsigned long address;
	u32 oldchecksum;
};

/* One registered address space. */
struct mm_slot {
	struct list_head mm_list;
	struct mm_struct *mm; /* held by mmgrab */
	struct scan_item *items;
};

/*
 * A merged page, or a chain of merged pages with the same contents. A merged page takes at
 * most max_page_sharing mappings; further identical pages form another merged page, a
 * duplicate, and the tree node becomes a chain holding the duplicates.
 */
struct stable_node {
	struct rb_node node;        /* in the stable tree (a plain node or a chain) */
	struct page *page;          /* one reference; null for a chain */
	struct list_head dups;      /* a chain's duplicates */
	struct list_head dup_link;  /* a duplicate's link in its chain */
	bool chain;
};

/* A candidate of this pass. */
struct rmap_item {
	struct rb_node node;
	struct page *page; /* one reference */
	struct mm_struct *mm;
	unsigned long address;
};

/*
 * Lock order: ksm_thread_mutex (a whole scan batch, the control files), then an address
 * space's mmap_sem, then ksm_tree_lock (the stable tree; memcmp only, nothing sleeps).
 */
static DEFINE_MUTEX(ksm_thread_mutex);
static DEFINE_SPINLOCK(ksm_tree_lock);
static DECLARE_WAIT_QUEUE_HEAD(ksm_thread_wait);
static LIST_HEAD(ksm_mm_head);
static DEFINE_SPINLOCK(ksm_mmlist_lock);

static struct rb_root root_stable_tree = RB_ROOT;
static struct rb_root root_unstable_tree = RB_ROOT;

static unsigned long ksm_run = KSM_RUN_STOP;
static unsigned int ksm_thread_pages_to_scan = 100;
static unsigned int ksm_thread_sleep_millisecs = 20;
static unsigned int ksm_merge_across_nodes = 1;
static int ksm_max_page_sharing = 256;
static unsigned int ksm_stable_node_chains_prune_millisecs = 2000;
static bool ksm_use_zero_pages;

static unsigned long ksm_pages_unshared;
static unsigned long ksm_full_scans;
static unsigned long ksm_rmap_items;
static unsigned long ksm_stable_node_chains;
static unsigned long ksm_stable_node_dups;

/* The scan cursor: the slot being scanned and the next address in it. */
static struct mm_slot *scan_slot;
static unsigned long scan_address;
static struct scan_item **scan_link; /* where the next item of scan_slot goes */

/* --- trees --------------------------------------------------------------------------------- */

static int memcmp_pages(struct page *a, struct page *b)
{
	return memcmp(page_address(a), page_address(b), PAGE_SIZE);
}

/* The page a tree node is compared by: its own, or a chain's first duplicate's. */
static struct page *stable_node_page(struct stable_node *s)
{
	if (!s->chain)
		return s->page;
	return list_first_entry(&s->dups, struct stable_node, dup_link)->page;
}

static bool stable_node_has_room(struct stable_node *s)
{
	return page_mapcount(s->page) < ksm_max_page_sharing;
}

/* The tree node with page's contents, or null. */
static struct stable_node *stable_tree_lookup(struct page *page)
{
	struct rb_node *n = root_stable_tree.rb_node;
	while (n) {
		struct stable_node *s = rb_entry(n, struct stable_node, node);
		int ret = memcmp_pages(page, stable_node_page(s));
		if (ret < 0)
			n = n->rb_left;
		else if (ret > 0)
			n = n->rb_right;
		else
			return s;
	}
	return nullptr;
}

/*
 * The merged page with page's contents that can take another mapping, or null: with every
 * duplicate full, the page waits for a partner to start a new duplicate.
 */
static struct stable_node *stable_tree_search(struct page *page)
{
	struct stable_node *s = stable_tree_lookup(page);
	if (!s)
		return nullptr;
	if (!s->chain)
		return stable_node_has_room(s) ? s : nullptr;
	struct stable_node *dup;
	list_for_each_entry(dup, &s->dups, dup_link)
		if (stable_node_has_room(dup))
			return dup;
	return nullptr;
}

/* Calls fn for every merged page (plain nodes and duplicates); stops when it returns true. */
template <typename F> static struct stable_node *for_each_merged(F fn)
{
	for (struct rb_node *n = rb_first(&root_stable_tree); n; n = rb_next(n)) {
		struct stable_node *s = rb_entry(n, struct stable_node, node);
		if (!s->chain) {
			if (fn(s))
				return s;
			continue;
		}
		struct stable_node *dup;
		list_for_each_entry(dup, &s->dups, dup_link)
			if (fn(dup))
				return dup;
	}
	return nullptr;
}

static struct stable_node *stable_tree_find_page(struct page *page)
{
	return for_each_merged([page](struct stable_node *s) { return s->page == page; });
}

/* A plain node full of mappings becomes a chain with itself as the first duplicate. */
static struct stable_node *make_chain(struct stable_node *plain, struct stable_node *chain)
{
	chain->chain = true;
	chain->page = nullptr;
	INIT_LIST_HEAD(&chain->dups);
	rb_replace_node(&plain->node, &chain->node, &root_stable_tree);
	list_add_tail(&plain->dup_link, &chain->dups);
	ksm_stable_node_chains++;
	ksm_stable_node_dups++;
	return chain;
}

static bool stable_tree_insert(struct page *kpage)
{
	struct stable_node *s = (struct stable_node *)kzalloc(sizeof(*s), GFP_KERNEL);
	struct stable_node *chain = (struct stable_node *)kzalloc(sizeof(*chain), GFP_KERNEL);
	if (!s || !chain) {
		kfree(s);
		kfree(chain);
		return false;
	}
	spin_lock(&ksm_tree_lock);
	struct rb_node **p = &root_stable_tree.rb_node, *parent = nullptr;
	while (*p) {
		parent = *p;
		struct stable_node *t = rb_entry(parent, struct stable_node, node);
		int ret = memcmp_pages(kpage, stable_node_page(t));
		if (ret < 0) {
			p = &parent->rb_left;
		} else if (ret > 0) {
			p = &parent->rb_right;
		} else {
			/* The same contents as full merged pages: a new duplicate. */
			if (!t->chain) {
				t = make_chain(t, chain);
				chain = nullptr;
			}
			get_page(kpage);
			s->page = kpage;
			list_add_tail(&s->dup_link, &t->dups);
			ksm_stable_node_dups++;
			spin_unlock(&ksm_tree_lock);
			kfree(chain);
			return true;
		}
	}
	get_page(kpage);
	s->page = kpage;
	rb_link_node(&s->node, parent, p);
	rb_insert_color(&s->node, &root_stable_tree);
	spin_unlock(&ksm_tree_lock);
	kfree(chain);
	return true;
}

/* Takes the first unmapped merged page out of the tree; null when there is none. */
static struct stable_node *unlink_one_unmapped(void)
{
	for (struct rb_node *n = rb_first(&root_stable_tree); n; n = rb_next(n)) {
		struct stable_node *s = rb_entry(n, struct stable_node, node);
		if (!s->chain) {
			if (page_mapped(s->page))
				continue;
			rb_erase(&s->node, &root_stable_tree);
			return s;
		}
		struct stable_node *dup;
		list_for_each_entry(dup, &s->dups, dup_link) {
			if (page_mapped(dup->page))
				continue;
			list_del(&dup->dup_link);
			ksm_stable_node_dups--;
			if (list_is_singular(&s->dups)) {
				/* One duplicate left: the chain collapses back into a plain node. */
				struct stable_node *last = list_first_entry(&s->dups, struct stable_node, dup_link);
				list_del(&last->dup_link);
				rb_replace_node(&s->node, &last->node, &root_stable_tree);
				ksm_stable_node_chains--;
				ksm_stable_node_dups--;
				kfree(s);
			}
			return dup;
		}
	}
	return nullptr;
}

/* Merged pages that nobody maps any more are let go. */
static void prune_stable_tree(void)
{
	for (;;) {
		spin_lock(&ksm_tree_lock);
		struct stable_node *gone = unlink_one_unmapped();
		spin_unlock(&ksm_tree_lock);
		if (!gone)
			return;
		put_page(gone->page);
		kfree(gone);
	}
}

/* Whether page is a merged page. */
static bool page_is_merged(struct page *page)
{
	spin_lock(&ksm_tree_lock);
	bool found = stable_tree_find_page(page) != nullptr;
	spin_unlock(&ksm_tree_lock);
	return found;
}

/* The candidate with page's contents, or the place to insert page. */
static struct rmap_item *unstable_tree_search_insert(struct rmap_item *item, bool *inserted)
{
	*inserted = false;
	struct rb_node **p = &root_unstable_tree.rb_node, *parent = nullptr;
	while (*p) {
		parent = *p;
		struct rmap_item *t = rb_entry(parent, struct rmap_item, node);
		if (t->page == item->page)
			return nullptr; /* the same page seen twice (shared after fork) */
		int ret = memcmp_pages(item->page, t->page);
		if (ret < 0)
			p = &parent->rb_left;
		else if (ret > 0)
			p = &parent->rb_right;
		else
			return t;
	}
	rb_link_node(&item->node, parent, p);
	rb_insert_color(&item->node, &root_unstable_tree);
	ksm_pages_unshared++;
	*inserted = true;
	return nullptr;
}

static void free_rmap_item(struct rmap_item *item)
{
	put_page(item->page);
	mmdrop(item->mm);
	kfree(item);
}

static void reset_unstable_tree(void)
{
	struct rb_node *n = rb_first(&root_unstable_tree);
	while (n) {
		struct rmap_item *item = rb_entry(n, struct rmap_item, node);
		n = rb_next(n);
		rb_erase(&item->node, &root_unstable_tree);
		free_rmap_item(item);
	}
	ksm_pages_unshared = 0;
}

/* --- merging one page ---------------------------------------------------------------------- */

static pte_t *page_pte_lock(struct mm_struct *mm, unsigned long address, spinlock_t **ptl)
{
	pgd_t *pgd = pgd_offset(mm, address);
	if (!pgd_present(*pgd))
		return nullptr;
	p4d_t *p4d = p4d_offset(pgd, address);
	if (!p4d_present(*p4d))
		return nullptr;
	pud_t *pud = pud_offset(p4d, address);
	if (!pud_present(*pud))
		return nullptr;
	pmd_t *pmd = pmd_offset(pud, address);
	pmd_t pmdval = __pmd(READ_ONCE(pmd->pmd));
	if (!pmd_present(pmdval) || pmd_large(pmdval))
		return nullptr;
	return pte_offset_map_lock(mm, pmd, address, ptl);
}

/*
 * Makes page's entry at address read-only and clean, provided nobody but its mappings and the
 * caller's extra references holds it (a pinned page could still be written through the pin).
 * The entry as left is stored in *orig.
 */
static bool write_protect_page(struct vm_area_struct *vma, unsigned long address,
			       struct page *page, int extra, pte_t *orig)
{
	spinlock_t *ptl;
	pte_t *ptep = page_pte_lock(vma->vm_mm, address, &ptl);
	if (!ptep)
		return false;
	bool ok = false;
	pte_t pte = *ptep;
	if (!pte_present(pte) || pte_pfn(pte) != page_to_pfn(page))
		goto out;
	if (pte_write(pte) || pte_dirty(pte)) {
		pte_t entry = ptep_clear_flush(vma, address, ptep);
		mmu_notifier_invalidate_range(vma->vm_mm, address, address + PAGE_SIZE);
		if (page_mapcount(page) + extra != page_count(page)) {
			set_pte_at(vma->vm_mm, address, ptep, entry);
			goto out;
		}
		if (pte_dirty(entry))
			set_page_dirty(page);
		entry = pte_mkclean(pte_wrprotect(entry));
		set_pte_at(vma->vm_mm, address, ptep, entry);
		pte = entry;
	} else if (page_mapcount(page) + extra != page_count(page)) {
		goto out;
	}
	*orig = pte;
	ok = true;
out:
	pte_unmap_unlock(ptep, ptl);
	return ok;
}

/* Points the entry at address (still orig) to kpage, read-only, and lets page go. */
static bool replace_page(struct vm_area_struct *vma, unsigned long address, struct page *page,
			 struct page *kpage, pte_t orig)
{
	struct mm_struct *mm = vma->vm_mm;
	spinlock_t *ptl;
	pte_t *ptep = page_pte_lock(mm, address, &ptl);
	if (!ptep)
		return false;
	if (!pte_same(*ptep, orig)) {
		pte_unmap_unlock(ptep, ptl);
		return false;
	}
	get_page(kpage);
	page_dup_rmap(kpage, false);
	pte_t newpte = pte_wrprotect(mk_pte(kpage, vma->vm_page_prot));
	ptep_clear_flush(vma, address, ptep);
	mmu_notifier_invalidate_range(mm, address, address + PAGE_SIZE);
	set_pte_at(mm, address, ptep, newpte);
	page_remove_rmap(page, false);
	put_page(page);
	pte_unmap_unlock(ptep, ptl);
	return true;
}

/* Merges page (mapped at address of vma, one reference held by the caller) into kpage. */
static bool try_to_merge_with_ksm_page(struct vm_area_struct *vma, unsigned long address,
				       struct page *page, struct page *kpage)
{
	if (page == kpage)
		return false;
	if (!trylock_page(page))
		return false;
	bool merged = false;
	pte_t orig;
	if (write_protect_page(vma, address, page, 1, &orig) && !memcmp_pages(page, kpage))
		merged = replace_page(vma, address, page, kpage, orig);
	unlock_page(page);
	return merged;
}

static struct vm_area_struct *find_mergeable_vma(struct mm_struct *mm, unsigned long addr)
{
	struct vm_area_struct *vma = find_vma(mm, addr);
	if (!vma || vma->vm_start > addr || !(vma->vm_flags & VM_MERGEABLE) || !vma->anon_vma)
		return nullptr;
	return vma;
}

/*
 * Two candidates with the same contents: the earlier one's page becomes the merged page.
 * Runs with the current page's address space locked; the earlier one's is tried without
 * waiting (ksmd never waits for a second address space while holding one).
 */
static bool try_to_merge_two_pages(struct vm_area_struct *vma, unsigned long address,
				   struct page *page, struct rmap_item *tree_item)
{
	struct mm_struct *other = tree_item->mm;
	bool locked = other != vma->vm_mm;
	bool merged = false;
	if (locked) {
		if (!mmget_not_zero(other))
			return false;
		if (!down_read_trylock(&other->mmap_sem)) {
			mmput(other);
			return false;
		}
	}
	struct vm_area_struct *tvma = find_mergeable_vma(other, tree_item->address);
	struct page *kpage = tree_item->page;
	if (tvma && trylock_page(kpage)) {
		pte_t orig;
		/* The tree's reference and the caller's lookup reference of the current page. */
		bool wp = write_protect_page(tvma, tree_item->address, kpage, 1, &orig);
		unlock_page(kpage);
		if (wp && try_to_merge_with_ksm_page(vma, address, page, kpage))
			merged = stable_tree_insert(kpage);
	}
	if (locked) {
		up_read(&other->mmap_sem);
		mmput(other);
	}
	return merged;
}

static u32 calc_checksum(struct page *page)
{
	return (u32)xxh64(page_address(page), PAGE_SIZE, 0);
}

static void cmp_and_merge_page(struct vm_area_struct *vma, unsigned long address,
			       struct page *page, struct scan_item *scan)
{
	spin_lock(&ksm_tree_lock);
	struct stable_node *s = stable_tree_search(page);
	struct page *kpage = s ? s->page : nullptr;
	if (kpage)
		get_page(kpage);
	spin_unlock(&ksm_tree_lock);
	if (kpage) {
		if (kpage != page)
			try_to_merge_with_ksm_page(vma, address, page, kpage);
		put_page(kpage);
		return;
	}
	if (page_is_merged(page))
		return; /* a merged page seen from one of its mappings */

	/* Only contents that held since the last visit are worth comparing. */
	u32 checksum = calc_checksum(page);
	if (scan->oldchecksum != checksum) {
		scan->oldchecksum = checksum;
		return;
	}

	struct rmap_item *item = (struct rmap_item *)kzalloc(sizeof(*item), GFP_KERNEL);
	if (!item)
		return;
	get_page(page);
	item->page = page;
	item->mm = vma->vm_mm;
	mmgrab(item->mm); /* the candidate may outlive its address space's slot */
	item->address = address;
	bool inserted;
	struct rmap_item *tree_item = unstable_tree_search_insert(item, &inserted);
	if (!tree_item) {
		if (!inserted)
			free_rmap_item(item); /* the same page seen twice */
		return;
	}
	free_rmap_item(item);
	if (try_to_merge_two_pages(vma, address, page, tree_item)) {
		/* The candidate is now the merged page: it leaves the unstable tree. */
		rb_erase(&tree_item->node, &root_unstable_tree);
		ksm_pages_unshared--;
		free_rmap_item(tree_item);
	}
}

/* --- the scanner --------------------------------------------------------------------------- */

static struct mm_slot *next_slot(struct mm_slot *slot)
{
	spin_lock(&ksm_mmlist_lock);
	struct mm_slot *n = nullptr;
	if (!slot) {
		if (!list_empty(&ksm_mm_head))
			n = list_first_entry(&ksm_mm_head, struct mm_slot, mm_list);
	} else if (!list_is_last(&slot->mm_list, &ksm_mm_head)) {
		n = list_next_entry(slot, mm_list);
	}
	spin_unlock(&ksm_mmlist_lock);
	return n;
}

static void free_scan_items(struct scan_item **link)
{
	struct scan_item *item = *link;
	*link = nullptr;
	while (item) {
		struct scan_item *next = item->next;
		kfree(item);
		ksm_rmap_items--;
		item = next;
	}
}

/*
 * The item of addr in the current slot, from the insertion point on: items of addresses
 * passed over (their page went away) are freed, a missing item is created.
 */
static struct scan_item *get_next_scan_item(unsigned long addr)
{
	while (*scan_link) {
		struct scan_item *item = *scan_link;
		if (item->address == addr)
			return item;
		if (item->address > addr)
			break;
		*scan_link = item->next;
		kfree(item);
		ksm_rmap_items--;
	}
	struct scan_item *item = (struct scan_item *)kzalloc(sizeof(*item), GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN);
	if (!item)
		return nullptr;
	item->address = addr;
	item->next = *scan_link;
	*scan_link = item;
	ksm_rmap_items++;
	return item;
}

static void remove_slot(struct mm_slot *slot)
{
	free_scan_items(&slot->items);
	spin_lock(&ksm_mmlist_lock);
	list_del(&slot->mm_list);
	spin_unlock(&ksm_mmlist_lock);
	clear_bit(MMF_VM_MERGEABLE, &slot->mm->flags);
	mmdrop(slot->mm);
	kfree(slot);
}

/* Scans up to budget pages from the cursor; wraps to a new pass at the end of the list. */
static void ksm_do_scan(unsigned int budget)
{
	lru_add_drain_all();
	while (budget) {
		if (!scan_slot) {
			scan_slot = next_slot(nullptr);
			scan_address = 0;
			if (!scan_slot)
				return;
		}
		struct mm_slot *slot = scan_slot;
		if (!scan_address)
			scan_link = &slot->items;
		struct mm_struct *mm = slot->mm;
		bool done_with_mm = true;
		if (mmget_not_zero(mm)) {
			down_read(&mm->mmap_sem);
			for (struct vm_area_struct *vma = find_vma(mm, scan_address); vma && budget;
			     vma = vma->vm_next) {
				if (!(vma->vm_flags & VM_MERGEABLE) || !vma->anon_vma)
					continue;
				unsigned long addr = max(scan_address, vma->vm_start);
				for (; addr < vma->vm_end && budget; addr += PAGE_SIZE) {
					struct page *page = follow_page(vma, addr, FOLL_GET);
					scan_address = addr + PAGE_SIZE;
					if (IS_ERR_OR_NULL(page))
						continue;
					budget--;
					if (PageAnon(page) && !PageCompound(page)) {
						struct scan_item *item = get_next_scan_item(addr);
						if (item) {
							scan_link = &item->next;
							cmp_and_merge_page(vma, addr, page, item);
						}
					}
					put_page(page);
					cond_resched();
				}
			}
			done_with_mm = budget != 0;
			up_read(&mm->mmap_sem);
			mmput(mm);
		}
		if (!done_with_mm)
			return;
		/* This address space is done: on to the next, or a new pass. */
		free_scan_items(scan_link);
		scan_link = nullptr;
		scan_slot = next_slot(slot);
		scan_address = 0;
		if (atomic_read(&mm->mm_users) == 0)
			remove_slot(slot);
		if (!scan_slot) {
			reset_unstable_tree();
			prune_stable_tree();
			ksm_full_scans++;
			return;
		}
	}
}

static bool ksmd_should_run(void)
{
	return (ksm_run & KSM_RUN_MERGE) && !list_empty(&ksm_mm_head);
}

static int ksm_scan_thread(void *)
{
	set_freezable();
	while (!kthread_should_stop()) {
		mutex_lock(&ksm_thread_mutex);
		if (ksmd_should_run())
			ksm_do_scan(ksm_thread_pages_to_scan);
		mutex_unlock(&ksm_thread_mutex);
		try_to_freeze();
		/* A freeze request ends either wait; the loop then parks at try_to_freeze. */
		if (ksmd_should_run()) {
			unsigned long t = msecs_to_jiffies(ksm_thread_sleep_millisecs);
			wait_event_interruptible_timeout(ksm_thread_wait,
							 kthread_should_stop() || !ksmd_should_run() ||
								 freezing(current),
							 (long)t);
		} else {
			wait_event_interruptible(ksm_thread_wait, ksmd_should_run() ||
								  kthread_should_stop() ||
								  freezing(current));
		}
	}
	return 0;
}

/* --- advice and unmerging ------------------------------------------------------------------ */

int __ksm_enter(struct mm_struct *mm)
{
	struct mm_slot *slot = (struct mm_slot *)kzalloc(sizeof(*slot), GFP_KERNEL);
	if (!slot)
		return -ENOMEM;
	slot->mm = mm;
	mmgrab(mm);
	spin_lock(&ksm_mmlist_lock);
	list_add_tail(&slot->mm_list, &ksm_mm_head);
	spin_unlock(&ksm_mmlist_lock);
	set_bit(MMF_VM_MERGEABLE, &mm->flags);
	wake_up_interruptible(&ksm_thread_wait);
	return 0;
}

/* An address space going away leaves the scan; the cursor moves past it. */
void ksm_exit(struct mm_struct *mm)
{
	if (!test_bit(MMF_VM_MERGEABLE, &mm->flags))
		return;
	mutex_lock(&ksm_thread_mutex);
	struct mm_slot *slot = nullptr, *s;
	spin_lock(&ksm_mmlist_lock);
	list_for_each_entry(s, &ksm_mm_head, mm_list) {
		if (s->mm == mm) {
			slot = s;
			break;
		}
	}
	spin_unlock(&ksm_mmlist_lock);
	if (slot) {
		if (scan_slot == slot) {
			scan_slot = next_slot(slot);
			scan_address = 0;
			scan_link = nullptr;
		}
		remove_slot(slot);
	}
	mutex_unlock(&ksm_thread_mutex);
}

/* Gives every merged page mapped in [start, end) of vma a private copy again. */
static int unmerge_ksm_pages(struct vm_area_struct *vma, unsigned long start, unsigned long end)
{
	for (unsigned long addr = start; addr < end; addr += PAGE_SIZE) {
		if (signal_pending(current))
			return -ERESTARTSYS;
		for (;;) {
			struct page *page = follow_page(vma, addr, FOLL_GET);
			if (IS_ERR_OR_NULL(page))
				break;
			bool merged = page_is_merged(page);
			put_page(page);
			if (!merged)
				break;
			vm_fault_t ret = handle_mm_fault(vma, addr, FAULT_FL_WRITE | FAULT_FL_REMOTE);
			if (ret & VM_FAULT_OOM)
				return -ENOMEM;
			if (ret & VM_FAULT_ERROR)
				return -EFAULT;
			cond_resched();
		}
	}
	return 0;
}

int ksm_madvise(struct vm_area_struct *vma, unsigned long start, unsigned long end, int advice,
		unsigned long *vm_flags)
{
	struct mm_struct *mm = vma->vm_mm;
	switch (advice) {
	case MADV_MERGEABLE:
		if (*vm_flags & (VM_MERGEABLE | VM_SHARED | VM_MAYSHARE | VM_PFNMAP | VM_IO |
				 VM_DONTEXPAND | VM_HUGETLB | VM_MIXEDMAP))
			return 0;
		if (!test_bit(MMF_VM_MERGEABLE, &mm->flags)) {
			int err = __ksm_enter(mm);
			if (err)
				return err;
		}
		*vm_flags |= VM_MERGEABLE;
		break;
	case MADV_UNMERGEABLE:
		if (!(*vm_flags & VM_MERGEABLE))
			return 0;
		if (vma->anon_vma) {
			int err = unmerge_ksm_pages(vma, start, end);
			if (err)
				return err;
		}
		*vm_flags &= ~VM_MERGEABLE;
		break;
	}
	return 0;
}

/* run=2: every merged page of every registered address space gets private copies again. */
static int unmerge_and_remove_all(void)
{
	int err = 0;
	for (struct mm_slot *slot = next_slot(nullptr); slot;) {
		struct mm_struct *mm = slot->mm;
		if (mmget_not_zero(mm)) {
			down_read(&mm->mmap_sem);
			for (struct vm_area_struct *vma = mm->mmap; vma && !err; vma = vma->vm_next)
				if ((vma->vm_flags & VM_MERGEABLE) && vma->anon_vma)
					err = unmerge_ksm_pages(vma, vma->vm_start, vma->vm_end);
			up_read(&mm->mmap_sem);
			mmput(mm);
		}
		if (err)
			return err;
		slot = next_slot(slot);
	}
	return 0;
}

/* --- sysfs --------------------------------------------------------------------------------- */

#define KSM_ATTR_RO(_name) static struct kobj_attribute _name##_attr = __ATTR_RO(_name)
#define KSM_ATTR(_name) static struct kobj_attribute _name##_attr = __ATTR_RW(_name)

static ssize_t store_uint(const char *buf, size_t count, unsigned int *val)
{
	unsigned int v;
	if (kstrtouint(buf, 10, &v))
		return -EINVAL;
	*val = v;
	return (ssize_t)count;
}

static ssize_t sleep_millisecs_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%u\n", ksm_thread_sleep_millisecs);
}
static ssize_t sleep_millisecs_store(struct kobject *, struct kobj_attribute *, const char *buf,
				     size_t count)
{
	ssize_t ret = store_uint(buf, count, &ksm_thread_sleep_millisecs);
	wake_up_interruptible(&ksm_thread_wait);
	return ret;
}
KSM_ATTR(sleep_millisecs);

static ssize_t pages_to_scan_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%u\n", ksm_thread_pages_to_scan);
}
static ssize_t pages_to_scan_store(struct kobject *, struct kobj_attribute *, const char *buf,
				   size_t count)
{
	return store_uint(buf, count, &ksm_thread_pages_to_scan);
}
KSM_ATTR(pages_to_scan);

static ssize_t run_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%lu\n", ksm_run);
}
static ssize_t run_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t count)
{
	unsigned long flags;
	if (kstrtoul(buf, 10, &flags) || flags > KSM_RUN_UNMERGE)
		return -EINVAL;
	ssize_t ret = (ssize_t)count;
	mutex_lock(&ksm_thread_mutex);
	if (ksm_run != flags) {
		ksm_run = flags;
		if (flags & KSM_RUN_UNMERGE) {
			int err = unmerge_and_remove_all();
			if (err) {
				ksm_run = KSM_RUN_STOP;
				ret = err;
			}
			reset_unstable_tree();
			prune_stable_tree();
			scan_slot = nullptr;
			scan_address = 0;
			scan_link = nullptr;
		}
	}
	mutex_unlock(&ksm_thread_mutex);
	if (flags & KSM_RUN_MERGE)
		wake_up_interruptible(&ksm_thread_wait);
	return ret;
}
KSM_ATTR(run);

/* Merged pages and the mappings beyond the first of each. */
static void count_shared(unsigned long *shared, unsigned long *sharing)
{
	*shared = *sharing = 0;
	spin_lock(&ksm_tree_lock);
	for_each_merged([shared, sharing](struct stable_node *s) {
		int m = page_mapcount(s->page);
		if (m > 0) {
			(*shared)++;
			*sharing += (unsigned long)(m - 1);
		}
		return false;
	});
	spin_unlock(&ksm_tree_lock);
}

static ssize_t pages_shared_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	unsigned long shared, sharing;
	count_shared(&shared, &sharing);
	return sprintf(buf, "%lu\n", shared);
}
KSM_ATTR_RO(pages_shared);

static ssize_t pages_sharing_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	unsigned long shared, sharing;
	count_shared(&shared, &sharing);
	return sprintf(buf, "%lu\n", sharing);
}
KSM_ATTR_RO(pages_sharing);

static ssize_t pages_unshared_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%lu\n", READ_ONCE(ksm_pages_unshared));
}
KSM_ATTR_RO(pages_unshared);

/* Tracked pages that are neither merged nor candidates: their contents keep changing. */
static ssize_t pages_volatile_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	unsigned long shared, sharing;
	count_shared(&shared, &sharing);
	long v = (long)READ_ONCE(ksm_rmap_items) - (long)shared - (long)sharing -
		 (long)READ_ONCE(ksm_pages_unshared);
	/* The counters are read at different moments: a brief negative sum shows as 0. */
	return sprintf(buf, "%ld\n", v < 0 ? 0L : v);
}
KSM_ATTR_RO(pages_volatile);

static ssize_t full_scans_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%lu\n", READ_ONCE(ksm_full_scans));
}
KSM_ATTR_RO(full_scans);

static ssize_t merge_across_nodes_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%u\n", ksm_merge_across_nodes);
}
static ssize_t merge_across_nodes_store(struct kobject *, struct kobj_attribute *, const char *buf,
					size_t count)
{
	unsigned long knob;
	int err = kstrtoul(buf, 10, &knob);
	if (err)
		return err;
	if (knob > 1)
		return -EINVAL;
	ssize_t ret = (ssize_t)count;
	mutex_lock(&ksm_thread_mutex);
	if (ksm_merge_across_nodes != knob) {
		/* Per-node trees are not kept: merging stays across nodes. */
		if (root_stable_tree.rb_node)
			ret = -EBUSY;
		else if (knob == 0)
			ret = -EINVAL;
	}
	mutex_unlock(&ksm_thread_mutex);
	return ret;
}
KSM_ATTR(merge_across_nodes);

static ssize_t max_page_sharing_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%u\n", (unsigned int)ksm_max_page_sharing);
}
static ssize_t max_page_sharing_store(struct kobject *, struct kobj_attribute *, const char *buf,
				      size_t count)
{
	int knob;
	int err = kstrtoint(buf, 10, &knob);
	if (err)
		return err;
	if (knob < 2)
		return -EINVAL;
	if (READ_ONCE(ksm_max_page_sharing) == knob)
		return (ssize_t)count;
	ssize_t ret = (ssize_t)count;
	mutex_lock(&ksm_thread_mutex);
	/* Merged pages nobody maps any more go first; mapped ones keep the value. */
	prune_stable_tree();
	if (root_stable_tree.rb_node)
		ret = -EBUSY;
	else
		ksm_max_page_sharing = knob;
	mutex_unlock(&ksm_thread_mutex);
	return ret;
}
KSM_ATTR(max_page_sharing);

static ssize_t stable_node_chains_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%lu\n", READ_ONCE(ksm_stable_node_chains));
}
KSM_ATTR_RO(stable_node_chains);

static ssize_t stable_node_dups_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%lu\n", READ_ONCE(ksm_stable_node_dups));
}
KSM_ATTR_RO(stable_node_dups);

static ssize_t stable_node_chains_prune_millisecs_show(struct kobject *, struct kobj_attribute *,
						       char *buf)
{
	return sprintf(buf, "%u\n", ksm_stable_node_chains_prune_millisecs);
}
static ssize_t stable_node_chains_prune_millisecs_store(struct kobject *, struct kobj_attribute *,
							const char *buf, size_t count)
{
	return store_uint(buf, count, &ksm_stable_node_chains_prune_millisecs);
}
KSM_ATTR(stable_node_chains_prune_millisecs);

static ssize_t use_zero_pages_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%u\n", ksm_use_zero_pages);
}
static ssize_t use_zero_pages_store(struct kobject *, struct kobj_attribute *, const char *buf,
				    size_t count)
{
	bool value;
	if (kstrtobool(buf, &value))
		return -EINVAL;
	ksm_use_zero_pages = value;
	return (ssize_t)count;
}
KSM_ATTR(use_zero_pages);

static struct attribute *ksm_attrs[] = {
	&sleep_millisecs_attr.attr,
	&pages_to_scan_attr.attr,
	&run_attr.attr,
	&pages_shared_attr.attr,
	&pages_sharing_attr.attr,
	&pages_unshared_attr.attr,
	&pages_volatile_attr.attr,
	&full_scans_attr.attr,
	&merge_across_nodes_attr.attr,
	&max_page_sharing_attr.attr,
	&stable_node_chains_attr.attr,
	&stable_node_dups_attr.attr,
	&stable_node_chains_prune_millisecs_attr.attr,
	&use_zero_pages_attr.attr,
	nullptr,
};

static const struct attribute_group ksm_attr_group = {
	.name = "ksm",
	.attrs = ksm_attrs,
};

static int __init ksm_init(void)
{
	struct task_struct *ksm_thread = kthread_run(ksm_scan_thread, nullptr, "ksmd");
	if (IS_ERR(ksm_thread)) {
		pr_err("ksm: creating kthread failed\n");
		return (int)PTR_ERR(ksm_thread);
	}
	int err = mm_kobj ? sysfs_create_group(mm_kobj, &ksm_attr_group) : -ENOMEM;
	if (err) {
		pr_err("ksm: register sysfs failed\n");
		kthread_stop(ksm_thread);
		return err;
	}
	return 0;
}
subsys_initcall(ksm_init);
