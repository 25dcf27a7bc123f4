/*
 * Kernel same-page merging. Address spaces that advise MADV_MERGEABLE are scanned by ksmd;
 * identical anonymous pages are merged into one write-protected page, a KSM page, which a
 * write then copies again (its stable node keeps an extra reference, so a write fault never
 * reuses it).
 *
 * Trees ordered by page contents: the stable trees hold the KSM pages, the unstable trees this
 * pass's candidates (emptied when the scan wraps). With merge_across_nodes 1 there is one tree
 * of each kind; with 0 each memory node has its own, so that pages are only merged with pages
 * of their own node. A candidate that matches a stable page is mapped to it; one that matches
 * another candidate makes the pair a new KSM page.
 *
 * A KSM page's mapping word points at its stable node (low bits 3). The node lists the
 * rmap_items that map it, each with its address space, address and anon_vma, which is how the
 * reverse-map walk (rmap_walk_ksm) finds every mapping: migration moves KSM pages like other
 * anonymous pages, and ksm_migrate_page points the node at the new page. A page that moved to
 * another node while trees are per node waits on migrate_nodes until the scan places it in the
 * tree of its new node.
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
#include <quarn/huge_mm.h>
#include <quarn/swap.h>
#include <quarn/string.h>
#include <quarn/kobject.h>
#include <quarn/sysfs.h>
#include <quarn/kstrtox.h>
#include <quarn/jiffies.h>
#include <quarn/pagemap.h>
#include <quarn/ksm.h>
#include <quarn/mmu_notifier.h>
#include <quarn/xxhash.h>
#include <quarn/memory.h>
#include <quarn/notifier.h>
#include <quarn/nodemask.h>

#define KSM_RUN_STOP    0
#define KSM_RUN_MERGE   1
#define KSM_RUN_UNMERGE 2
#define KSM_RUN_OFFLINE 4

/* rmap_hlist_len of a chain. */
#define KSM_CHAIN_MARK (-1024)

struct stable_node;

/*
 * What the scanner keeps of one page address of a registered space: the checksum of the
 * contents at the previous visit (a page becomes a candidate only once its checksum held for
 * a whole pass), its place in an unstable tree during one pass, or the stable node of the KSM
 * page it maps.
 */
struct rmap_item {
	struct rmap_item *rmap_list; /* ascending addresses */
	struct mm_struct *mm;
	unsigned long address;
	u32 oldchecksum;
	/* In an unstable tree (this pass only): the page compared against, with a reference. */
	bool unstable;
	int nid;
	struct rb_node node;
	struct page *upage;
	/* In a stable node (under ksm_rmap_lock): the mapping of its KSM page at address. */
	struct stable_node *head;
	struct hlist_node hlist;
	struct anon_vma *anon_vma; /* with a reference */
};

/* One registered address space. */
struct mm_slot {
	struct hlist_node link; /* in mm_slots_hash */
	struct list_head mm_list;
	struct mm_struct *mm; /* held by mmgrab */
	struct rmap_item *rmap_list;
};

enum stable_place { STABLE_IN_TREE, STABLE_DUP, STABLE_MIGRATING };

/*
 * A KSM page, or a chain of KSM pages with the same contents. A KSM page takes at most
 * max_page_sharing mappings; further identical pages form another KSM page, a duplicate, and
 * the tree node becomes a chain holding the duplicates.
 */
struct stable_node {
	struct rb_node node;       /* in a stable tree (a plain node or a chain) */
	struct list_head list;     /* in migrate_nodes */
	struct list_head dups;     /* a chain's duplicates */
	struct list_head dup_link; /* a duplicate's link in its chain */
	struct stable_node *chain; /* a duplicate's chain */
	struct hlist_head hlist;   /* the rmap_items that map the page */
	struct page *page;         /* one reference; null for a chain */
	unsigned long kpfn;
	unsigned long chain_prune_time;
	int rmap_hlist_len;        /* KSM_CHAIN_MARK for a chain */
	int nid;                   /* the tree holding it */
	enum stable_place place;
};

static inline bool is_stable_node_chain(struct stable_node *s)
{
	return s->rmap_hlist_len == KSM_CHAIN_MARK;
}

/*
 * Lock order: ksm_thread_mutex (a whole scan batch, the control files), then an address
 * space's mmap_sem, then the page lock of a KSM page, then ksm_rmap_lock (the nodes' mapping
 * lists; the reverse-map walk takes the anon_vma and table locks inside it), then
 * ksm_tree_lock (the stable trees, chains, migrate_nodes and each node's page; memcmp only,
 * nothing sleeps). ksm_mmlist_lock guards the slot hash, the slot list and the cursor slot.
 */
static DEFINE_MUTEX(ksm_thread_mutex);
static DEFINE_MUTEX(ksm_rmap_lock);
static DEFINE_SPINLOCK(ksm_tree_lock);
static DECLARE_WAIT_QUEUE_HEAD(ksm_thread_wait);
static DECLARE_WAIT_QUEUE_HEAD(ksm_offline_wait);
static LIST_HEAD(ksm_mm_head);
static DEFINE_SPINLOCK(ksm_mmlist_lock);

#define MM_SLOTS_HASH_BITS 10
static struct hlist_head mm_slots_hash[1 << MM_SLOTS_HASH_BITS];

/* One tree of each kind until the first switch to per-node trees allocates arrays. */
static struct rb_root one_stable_tree[1] = { RB_ROOT };
static struct rb_root one_unstable_tree[1] = { RB_ROOT };
static struct rb_root *root_stable_tree = one_stable_tree;
static struct rb_root *root_unstable_tree = one_unstable_tree;
static LIST_HEAD(migrate_nodes);

static unsigned long ksm_run = KSM_RUN_STOP;
static unsigned int ksm_thread_pages_to_scan = 100;
static unsigned int ksm_thread_sleep_millisecs = 20;
static unsigned int ksm_merge_across_nodes = 1;
static int ksm_nr_node_ids = 1;
static int ksm_max_page_sharing = 256;
static unsigned int ksm_stable_node_chains_prune_millisecs = 2000;
static bool ksm_use_zero_pages;
static unsigned int zero_checksum;

static unsigned long ksm_pages_unshared;
static unsigned long ksm_full_scans;
static unsigned long ksm_rmap_items;
static unsigned long ksm_stable_node_chains;
static unsigned long ksm_stable_node_dups;

/*
 * The scan cursor: the slot being scanned (changed under ksm_mmlist_lock), the next address
 * in it and where its next item goes (ksmd's own).
 */
static struct mm_slot *scan_slot;
static unsigned long scan_address;
static struct rmap_item **scan_link;

/* The tree index of a frame: its memory node when trees are per node. */
static int get_kpfn_nid(unsigned long kpfn)
{
	return ksm_merge_across_nodes ? 0 : page_to_nid(pfn_to_page(kpfn));
}

static struct stable_node *page_stable_node(struct page *page)
{
	if (!PageKsm(page))
		return nullptr;
	return (struct stable_node *)((unsigned long)READ_ONCE(page->mapping) & ~PAGE_MAPPING_FLAGS);
}

static void set_page_stable_node(struct page *page, struct stable_node *s)
{
	WRITE_ONCE(page->mapping,
		   (struct address_space *)((unsigned long)s | PAGE_MAPPING_ANON | PAGE_MAPPING_MOVABLE));
}

/* --- slots ---------------------------------------------------------------------------------- */

static struct hlist_head *mm_slot_bucket(struct mm_struct *mm)
{
	unsigned long h = ((unsigned long)mm * 0x61C8864680B583EBUL) >> (64 - MM_SLOTS_HASH_BITS);
	return &mm_slots_hash[h];
}

/* Under ksm_mmlist_lock. */
static struct mm_slot *get_mm_slot(struct mm_struct *mm)
{
	struct mm_slot *slot;
	hlist_for_each_entry(slot, mm_slot_bucket(mm), link)
		if (slot->mm == mm)
			return slot;
	return nullptr;
}

/* The slot after slot in the scan list (the first one for null), or null. Under ksm_mmlist_lock. */
static struct mm_slot *__next_slot(struct mm_slot *slot)
{
	if (!slot)
		return list_empty(&ksm_mm_head) ? nullptr : list_first_entry(&ksm_mm_head, struct mm_slot, mm_list);
	if (list_is_last(&slot->mm_list, &ksm_mm_head))
		return nullptr;
	return list_next_entry(slot, mm_list);
}

static struct mm_slot *next_slot(struct mm_slot *slot)
{
	spin_lock(&ksm_mmlist_lock);
	struct mm_slot *n = __next_slot(slot);
	spin_unlock(&ksm_mmlist_lock);
	return n;
}

/* --- pages of the trees ------------------------------------------------------------------------ */

static int memcmp_pages(struct page *a, struct page *b)
{
	return memcmp(page_address(a), page_address(b), PAGE_SIZE);
}

static u32 calc_checksum(struct page *page)
{
	return (u32)xxh64(page_address(page), PAGE_SIZE, 0);
}

/*
 * The KSM page of a node, referenced, or null when the node is stale (its page no longer
 * points back at it). GET_KSM_PAGE_LOCK sleeps for the page lock, GET_KSM_PAGE_TRYLOCK
 * answers -EBUSY when it is taken.
 */
static struct page *get_ksm_page(struct stable_node *s, enum get_ksm_page_flags flags)
{
	for (;;) {
		spin_lock(&ksm_tree_lock);
		struct page *page = s->page;
		if (!page || page_stable_node(page) != s) {
			spin_unlock(&ksm_tree_lock);
			return nullptr;
		}
		get_page(page);
		spin_unlock(&ksm_tree_lock);
		if (flags == GET_KSM_PAGE_NOLOCK)
			return page;
		if (flags == GET_KSM_PAGE_TRYLOCK) {
			if (!trylock_page(page)) {
				put_page(page);
				return (struct page *)ERR_PTR(-EBUSY);
			}
		} else {
			lock_page(page);
		}
		/* Migrated meanwhile: the node now names another page. */
		if (READ_ONCE(s->page) == page && page_stable_node(page) == s)
			return page;
		unlock_page(page);
		put_page(page);
	}
}

/* The page a tree node is compared by: its own, or a chain's first duplicate's. */
static struct page *stable_node_page(struct stable_node *s)
{
	if (!is_stable_node_chain(s))
		return s->page;
	return list_first_entry(&s->dups, struct stable_node, dup_link)->page;
}

static bool stable_node_has_room(struct stable_node *s)
{
	return page_mapcount(s->page) < ksm_max_page_sharing;
}

/* The tree node with page's contents in tree nid, or null. Under ksm_tree_lock. */
static struct stable_node *stable_tree_lookup(struct page *page, int nid)
{
	struct rb_node *n = root_stable_tree[nid].rb_node;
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
 * The KSM page with page's contents that can take another mapping, or null: with every
 * duplicate full, the page waits for a partner to start a new duplicate. Under ksm_tree_lock.
 */
static struct stable_node *stable_tree_search(struct page *page)
{
	struct stable_node *s = stable_tree_lookup(page, get_kpfn_nid(page_to_pfn(page)));
	if (!s)
		return nullptr;
	if (!is_stable_node_chain(s))
		return stable_node_has_room(s) ? s : nullptr;
	/* The fullest duplicate with room, so that nearly empty ones can die out. */
	struct stable_node *dup, *best = nullptr;
	list_for_each_entry(dup, &s->dups, dup_link)
		if (stable_node_has_room(dup) && (!best || page_mapcount(dup->page) > page_mapcount(best->page)))
			best = dup;
	return best;
}

/* Calls fn for every KSM page (plain nodes, duplicates, migrating); stops when it answers true. */
template <typename F> static struct stable_node *for_each_stable_node(F fn)
{
	for (int nid = 0; nid < ksm_nr_node_ids; nid++) {
		for (struct rb_node *n = rb_first(&root_stable_tree[nid]); n; n = rb_next(n)) {
			struct stable_node *s = rb_entry(n, struct stable_node, node);
			if (!is_stable_node_chain(s)) {
				if (fn(s))
					return s;
				continue;
			}
			struct stable_node *dup;
			list_for_each_entry(dup, &s->dups, dup_link)
				if (fn(dup))
					return dup;
		}
	}
	struct stable_node *s;
	list_for_each_entry(s, &migrate_nodes, list)
		if (fn(s))
			return s;
	return nullptr;
}

static struct stable_node *alloc_stable_node(void)
{
	struct stable_node *s = (struct stable_node *)kzalloc(sizeof(*s), GFP_KERNEL | __GFP_HIGH);
	if (s) {
		INIT_LIST_HEAD(&s->list);
		INIT_LIST_HEAD(&s->dups);
		INIT_LIST_HEAD(&s->dup_link);
		INIT_HLIST_HEAD(&s->hlist);
	}
	return s;
}

/* A plain node becomes a chain with itself as the first duplicate. Under ksm_tree_lock. */
static struct stable_node *alloc_stable_node_chain(struct stable_node *dup, struct stable_node *chain,
						   struct rb_root *root)
{
	chain->rmap_hlist_len = KSM_CHAIN_MARK;
	chain->page = nullptr;
	chain->nid = dup->nid;
	chain->chain_prune_time = jiffies;
	chain->place = STABLE_IN_TREE;
	rb_replace_node(&dup->node, &chain->node, root);
	dup->place = STABLE_DUP;
	dup->chain = chain;
	list_add(&dup->dup_link, &chain->dups);
	ksm_stable_node_chains++;
	ksm_stable_node_dups++;
	return chain;
}

/*
 * Links s (whose page is set) into the stable tree of its page's node: a plain node at its
 * place, or a duplicate of the chain of its contents. chain is a spare node for turning a
 * plain node into a chain; answers whether the spare was used. Under ksm_tree_lock.
 */
static bool stable_tree_link(struct stable_node *s, struct stable_node *chain)
{
	int nid = get_kpfn_nid(s->kpfn);
	struct rb_root *root = &root_stable_tree[nid];
	struct rb_node **p = &root->rb_node, *parent = nullptr;
	s->nid = nid;
	while (*p) {
		parent = *p;
		struct stable_node *t = rb_entry(parent, struct stable_node, node);
		int ret = memcmp_pages(s->page, stable_node_page(t));
		if (ret < 0) {
			p = &parent->rb_left;
		} else if (ret > 0) {
			p = &parent->rb_right;
		} else {
			/* The same contents as full KSM pages: a new duplicate. */
			bool used = false;
			if (!is_stable_node_chain(t)) {
				t = alloc_stable_node_chain(t, chain, root);
				used = true;
			}
			s->place = STABLE_DUP;
			s->chain = t;
			list_add(&s->dup_link, &t->dups);
			ksm_stable_node_dups++;
			return used;
		}
	}
	s->place = STABLE_IN_TREE;
	rb_link_node(&s->node, parent, p);
	rb_insert_color(&s->node, root);
	return false;
}

/* Takes s out of its tree, chain or migrate_nodes. Under ksm_tree_lock. */
static void stable_node_unlink(struct stable_node *s)
{
	switch (s->place) {
	case STABLE_MIGRATING:
		list_del_init(&s->list);
		break;
	case STABLE_IN_TREE:
		rb_erase(&s->node, &root_stable_tree[s->nid]);
		break;
	case STABLE_DUP: {
		struct stable_node *chain = s->chain;
		list_del_init(&s->dup_link);
		ksm_stable_node_dups--;
		if (list_empty(&chain->dups)) {
			rb_erase(&chain->node, &root_stable_tree[chain->nid]);
			ksm_stable_node_chains--;
			kfree(chain);
		}
		break;
	}
	}
}

/*
 * Makes kpage (locked) a KSM page with a new stable node in the tree of its node; null when
 * no node can be had.
 */
static struct stable_node *stable_tree_insert(struct page *kpage)
{
	struct stable_node *s = alloc_stable_node();
	struct stable_node *chain = alloc_stable_node();
	if (!s || !chain) {
		kfree(s);
		kfree(chain);
		return nullptr;
	}
	get_page(kpage);
	s->page = kpage;
	s->kpfn = page_to_pfn(kpage);
	spin_lock(&ksm_tree_lock);
	if (stable_tree_link(s, chain))
		chain = nullptr;
	set_page_stable_node(kpage, s);
	spin_unlock(&ksm_tree_lock);
	kfree(chain);
	return s;
}

/*
 * A KSM page that moved to another node while trees are per node: its node leaves
 * migrate_nodes for the tree of the page's new node.
 */
static void stable_node_replace(struct stable_node *s)
{
	struct stable_node *chain = alloc_stable_node();
	if (!chain)
		return; /* tried again at the next visit */
	spin_lock(&ksm_tree_lock);
	if (s->place == STABLE_MIGRATING) {
		list_del_init(&s->list);
		if (stable_tree_link(s, chain))
			chain = nullptr;
	}
	spin_unlock(&ksm_tree_lock);
	kfree(chain);
}

/* --- mappings of KSM pages ---------------------------------------------------------------------- */

static void stable_tree_append(struct rmap_item *item, struct stable_node *s, struct anon_vma *anon_vma)
{
	mutex_lock(&ksm_rmap_lock);
	atomic_inc(&anon_vma->refcount);
	item->anon_vma = anon_vma;
	item->head = s;
	hlist_add_head(&item->hlist, &s->hlist);
	s->rmap_hlist_len++;
	mutex_unlock(&ksm_rmap_lock);
}

/* Under ksm_rmap_lock. */
static void __stable_tree_drop(struct rmap_item *item)
{
	hlist_del_init(&item->hlist);
	item->head->rmap_hlist_len--;
	item->head = nullptr;
	put_anon_vma(item->anon_vma);
	item->anon_vma = nullptr;
}

/* The item leaves whichever tree holds it. */
static void remove_rmap_item_from_tree(struct rmap_item *item)
{
	if (item->head) {
		mutex_lock(&ksm_rmap_lock);
		if (item->head)
			__stable_tree_drop(item);
		mutex_unlock(&ksm_rmap_lock);
	}
	if (item->unstable) {
		rb_erase(&item->node, &root_unstable_tree[item->nid]);
		put_page(item->upage);
		item->upage = nullptr;
		item->unstable = false;
		ksm_pages_unshared--;
	}
}

static void free_rmap_item(struct rmap_item *item)
{
	remove_rmap_item_from_tree(item);
	kfree(item);
	ksm_rmap_items--;
}

/* Frees every item from *rmap_list on. */
static void remove_trailing_rmap_items(struct rmap_item **rmap_list)
{
	struct rmap_item *item = *rmap_list;
	*rmap_list = nullptr;
	while (item) {
		struct rmap_item *next = item->rmap_list;
		free_rmap_item(item);
		item = next;
	}
}

/*
 * Reverse-map walk of a KSM page: every area of every mapping's anon_vma that covers the
 * mapping's address (forked copies of the mapping share the anon_vma tree).
 */
void rmap_walk_ksm(struct page *page, struct rmap_walk_control *rwc)
{
	mutex_lock(&ksm_rmap_lock);
	struct stable_node *s = page_stable_node(page);
	if (!s) {
		mutex_unlock(&ksm_rmap_lock);
		return;
	}
	struct rmap_item *item;
	hlist_for_each_entry(item, &s->hlist, hlist) {
		struct anon_vma *anon_vma = item->anon_vma;
		bool stop = false;
		anon_vma_lock_read(anon_vma);
		struct anon_vma_chain *avc;
		list_for_each_entry(avc, &anon_vma->rb_root, same_anon_vma) {
			struct vm_area_struct *vma = avc->vma;
			if (item->address < vma->vm_start || item->address >= vma->vm_end)
				continue;
			if (rwc->invalid_vma && rwc->invalid_vma(vma, rwc->arg))
				continue;
			if (!rwc->rmap_one(page, vma, item->address, rwc->arg) || (rwc->done && rwc->done(page))) {
				stop = true;
				break;
			}
		}
		anon_vma_unlock_read(anon_vma);
		if (stop)
			break;
	}
	mutex_unlock(&ksm_rmap_lock);
}

/*
 * Migration moved a KSM page (both pages locked, the new one carrying the old mapping word):
 * its node follows it. With per-node trees a page now on another node waits on
 * migrate_nodes for the scan to place it in its new node's tree.
 */
void ksm_migrate_page(struct page *newpage, struct page *oldpage)
{
	struct stable_node *s = page_stable_node(newpage);
	if (!s)
		return;
	spin_lock(&ksm_tree_lock);
	if (s->page == oldpage) {
		get_page(newpage);
		s->page = newpage;
		smp_wmb();
		WRITE_ONCE(s->kpfn, page_to_pfn(newpage));
		put_page(oldpage); /* the migration still holds the old page */
		if (s->place != STABLE_MIGRATING && get_kpfn_nid(s->kpfn) != s->nid) {
			stable_node_unlink(s);
			s->place = STABLE_MIGRATING;
			list_add(&s->list, &migrate_nodes);
		}
	}
	spin_unlock(&ksm_tree_lock);
}

/* The number of references a KSM page holds beyond its mappings and its callers'. */
int ksm_page_extra_refs(struct page *page)
{
	return page_stable_node(page) ? 1 : 0;
}

/*
 * Lets go of s if its page is no longer mapped: the items leave it, the page becomes a KSM
 * page without node and loses the node's reference. A chain is pruned only every
 * stable_node_chains_prune_millisecs unless force. Answers whether s was freed.
 */
static bool remove_stable_node(struct stable_node *s)
{
	/* A page under migration is locked: its mappings are only hidden in migration entries. */
	struct page *page = get_ksm_page(s, GET_KSM_PAGE_TRYLOCK);
	if (IS_ERR_OR_NULL(page))
		return false;
	mutex_lock(&ksm_rmap_lock);
	spin_lock(&ksm_tree_lock);
	bool gone = !page_mapped(page) && s->page == page;
	if (gone) {
		stable_node_unlink(s);
		WRITE_ONCE(page->mapping, (struct address_space *)(PAGE_MAPPING_ANON | PAGE_MAPPING_MOVABLE));
	}
	spin_unlock(&ksm_tree_lock);
	if (gone)
		while (!hlist_empty(&s->hlist))
			__stable_tree_drop(hlist_entry(s->hlist.first, struct rmap_item, hlist));
	mutex_unlock(&ksm_rmap_lock);
	unlock_page(page);
	put_page(page);
	if (gone) {
		put_page(page); /* the node's reference */
		kfree(s);
	}
	return gone;
}

static bool chain_prune_due(struct stable_node *chain, bool force)
{
	if (force)
		return true;
	unsigned long due = chain->chain_prune_time + msecs_to_jiffies(ksm_stable_node_chains_prune_millisecs);
	return time_after_eq(jiffies, due);
}

/* The first unmapped KSM page that may go now, or null. Under ksm_tree_lock. */
static struct stable_node *find_unmapped(bool force)
{
	return for_each_stable_node([force](struct stable_node *s) {
		if (page_mapped(s->page))
			return false;
		return s->place != STABLE_DUP || chain_prune_due(s->chain, force);
	});
}

/*
 * KSM pages nobody maps any more are let go; a chain left with one duplicate becomes a plain
 * node again. Under ksm_thread_mutex.
 */
static void prune_stable_tree(bool force)
{
	for (;;) {
		spin_lock(&ksm_tree_lock);
		struct stable_node *gone = find_unmapped(force);
		spin_unlock(&ksm_tree_lock);
		if (!gone || !remove_stable_node(gone))
			break;
	}
	/* Chains with a single duplicate collapse; pruned chains note the time. */
	spin_lock(&ksm_tree_lock);
	for (int nid = 0; nid < ksm_nr_node_ids; nid++) {
		struct rb_node *n = rb_first(&root_stable_tree[nid]);
		while (n) {
			struct stable_node *s = rb_entry(n, struct stable_node, node);
			n = rb_next(n);
			if (!is_stable_node_chain(s) || !chain_prune_due(s, force))
				continue;
			s->chain_prune_time = jiffies;
			if (!list_is_singular(&s->dups))
				continue;
			struct stable_node *last = list_first_entry(&s->dups, struct stable_node, dup_link);
			list_del_init(&last->dup_link);
			rb_replace_node(&s->node, &last->node, &root_stable_tree[nid]);
			last->place = STABLE_IN_TREE;
			last->chain = nullptr;
			ksm_stable_node_chains--;
			ksm_stable_node_dups--;
			kfree(s);
		}
	}
	spin_unlock(&ksm_tree_lock);
}

static bool stable_trees_empty(void)
{
	for (int nid = 0; nid < ksm_nr_node_ids; nid++)
		if (root_stable_tree[nid].rb_node)
			return false;
	return list_empty(&migrate_nodes);
}

/*
 * The candidate with item's page contents in the unstable tree of the page's node, or null
 * after inserting item there (or not, when the match is a page that moved to another node or
 * the page itself).
 */
static struct rmap_item *unstable_tree_search_insert(struct rmap_item *item, struct page *page)
{
	int nid = get_kpfn_nid(page_to_pfn(page));
	struct rb_root *root = &root_unstable_tree[nid];
	struct rb_node **p = &root->rb_node, *parent = nullptr;
	while (*p) {
		parent = *p;
		struct rmap_item *t = rb_entry(parent, struct rmap_item, node);
		if (t->upage == page)
			return nullptr; /* the same page seen twice (shared after fork) */
		int ret = memcmp_pages(page, t->upage);
		if (ret < 0) {
			p = &parent->rb_left;
		} else if (ret > 0) {
			p = &parent->rb_right;
		} else {
			/* Per-node trees: a candidate that moved away meanwhile is not merged. */
			if (!ksm_merge_across_nodes && page_to_nid(t->upage) != nid)
				return nullptr;
			return t;
		}
	}
	get_page(page);
	item->upage = page;
	item->nid = nid;
	item->unstable = true;
	rb_link_node(&item->node, parent, p);
	rb_insert_color(&item->node, root);
	ksm_pages_unshared++;
	return nullptr;
}

/* Empties the unstable trees (at the end of a pass and when the trees change). */
static void reset_unstable_tree(void)
{
	for (int nid = 0; nid < ksm_nr_node_ids; nid++) {
		struct rb_node *n;
		while ((n = rb_first(&root_unstable_tree[nid]))) {
			struct rmap_item *item = rb_entry(n, struct rmap_item, node);
			remove_rmap_item_from_tree(item);
		}
	}
}

/* --- merging one page ---------------------------------------------------------------------- */

/*
 * Makes page's entry at address read-only and clean, provided nobody but its mappings and the
 * caller's extra references holds it (a pinned page could still be written through the pin).
 * The entry as left is stored in *orig.
 */
static bool write_protect_page(struct vm_area_struct *vma, unsigned long address,
			       struct page *page, int extra, pte_t *orig)
{
	struct mm_struct *mm = vma->vm_mm;
	struct page_vma_mapped_walk pvmw = {};
	pvmw.page = page;
	pvmw.vma = vma;
	pvmw.address = address;
	bool ok = false;
	struct mmu_notifier_range range;
	mmu_notifier_range_init(&range, MMU_NOTIFY_CLEAR, 0, vma, mm, address, address + PAGE_SIZE);
	mmu_notifier_invalidate_range_start(&range);
	if (!page_vma_mapped_walk(&pvmw))
		goto out_mn;
	if (WARN_ONCE(!pvmw.pte, "Unexpected PMD mapping?"))
		goto out_unlock;
	{
		pte_t pte = *pvmw.pte;
		if (!pte_present(pte))
			goto out_unlock;
		if (pte_write(pte) || pte_dirty(pte)) {
			pte_t entry = ptep_clear_flush(vma, address, pvmw.pte);
			mmu_notifier_invalidate_range(mm, address, address + PAGE_SIZE);
			if (page_mapcount(page) + extra != page_count(page)) {
				set_pte_at(mm, address, pvmw.pte, entry);
				goto out_unlock;
			}
			if (pte_dirty(entry))
				set_page_dirty(page);
			entry = pte_mkclean(pte_wrprotect(entry));
			set_pte_at(mm, address, pvmw.pte, entry);
			pte = entry;
		} else if (page_mapcount(page) + extra != page_count(page)) {
			goto out_unlock;
		}
		*orig = pte;
		ok = true;
	}
out_unlock:
	page_vma_mapped_walk_done(&pvmw);
out_mn:
	mmu_notifier_invalidate_range_end(&range);
	return ok;
}

/*
 * Points the entry at address (still orig) to kpage, read-only, or to the zero page when
 * kpage is null, and lets page go.
 */
static bool replace_page(struct vm_area_struct *vma, unsigned long address, struct page *page,
			 struct page *kpage, pte_t orig)
{
	struct mm_struct *mm = vma->vm_mm;
	pmd_t *pmd = mm_find_pmd(mm, address);
	if (!pmd)
		return false;
	/* The small entry lives in a table: a huge or empty second-level entry has none. */
	pmd_t pmde = __pmd(READ_ONCE(pmd->pmd));
	if (!pmd_present(pmde) || pmd_large(pmde))
		return false;
	struct mmu_notifier_range range;
	mmu_notifier_range_init(&range, MMU_NOTIFY_CLEAR, 0, vma, mm, address, address + PAGE_SIZE);
	mmu_notifier_invalidate_range_start(&range);
	spinlock_t *ptl;
	pte_t *ptep = pte_offset_map_lock(mm, pmd, address, &ptl);
	/* Checked again under the lock: the table may have been replaced by a huge entry. */
	if (pmd_large(*pmd) || !pte_same(*ptep, orig)) {
		pte_unmap_unlock(ptep, ptl);
		mmu_notifier_invalidate_range_end(&range);
		return false;
	}
	pte_t newpte;
	if (kpage) {
		get_page(kpage);
		page_dup_rmap(kpage, false);
		newpte = pte_wrprotect(mk_pte(kpage, vma->vm_page_prot));
	} else {
		newpte = pte_mkspecial(pfn_pte(my_zero_pfn(address), vma->vm_page_prot));
		add_mm_counter(mm, MM_ANONPAGES, -1);
	}
	ptep_clear_flush(vma, address, ptep);
	mmu_notifier_invalidate_range(mm, address, address + PAGE_SIZE);
	set_pte_at(mm, address, ptep, newpte);
	page_remove_rmap(page, false);
	put_page(page);
	pte_unmap_unlock(ptep, ptl);
	mmu_notifier_invalidate_range_end(&range);
	return true;
}

/*
 * Merges page (mapped at address of vma, one reference held by the caller) into kpage, or
 * into the zero page when kpage is null.
 */
static bool try_to_merge_one_page(struct vm_area_struct *vma, unsigned long address,
				  struct page *page, struct page *kpage)
{
	if (page == kpage || PageCompound(page) || !PageAnon(page))
		return false;
	if (!trylock_page(page))
		return false;
	bool merged = false;
	pte_t orig;
	if (write_protect_page(vma, address, page, 1, &orig)) {
		if (kpage ? !memcmp_pages(page, kpage) : !memchr_inv(page_address(page), 0, PAGE_SIZE))
			merged = replace_page(vma, address, page, kpage, orig);
	}
	unlock_page(page);
	return merged;
}

/* Whether an address space is being torn down (no users left). */
bool ksm_test_exit(struct mm_struct *mm)
{
	return atomic_read(&mm->mm_users) == 0;
}

static struct vm_area_struct *find_mergeable_vma(struct mm_struct *mm, unsigned long addr)
{
	if (ksm_test_exit(mm))
		return nullptr;
	struct vm_area_struct *vma = find_vma(mm, addr);
	if (!vma || vma->vm_start > addr || !(vma->vm_flags & VM_MERGEABLE) || !vma->anon_vma)
		return nullptr;
	return vma;
}

/*
 * Two candidates with the same contents: the tree item's page becomes the KSM page and the
 * current page is merged into it; both mappings join the new stable node. Runs with the
 * current page's address space locked; the tree item's is tried without waiting (ksmd never
 * waits for a second address space while holding one).
 */
static bool try_to_merge_two_pages(struct vm_area_struct *vma, struct rmap_item *item,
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
	struct page *kpage = tree_item->upage;
	if (tvma && !PageCompound(kpage) && trylock_page(kpage)) {
		pte_t orig;
		/* The tree's reference and the caller's lookup reference of the current page. */
		if (!PageKsm(kpage) && write_protect_page(tvma, tree_item->address, kpage, 1, &orig) &&
		    try_to_merge_one_page(vma, item->address, page, kpage)) {
			struct stable_node *s = stable_tree_insert(kpage);
			if (s) {
				remove_rmap_item_from_tree(tree_item);
				remove_rmap_item_from_tree(item);
				stable_tree_append(tree_item, s, tvma->anon_vma);
				stable_tree_append(item, s, vma->anon_vma);
				merged = true;
			}
		}
		unlock_page(kpage);
	}
	if (locked) {
		up_read(&other->mmap_sem);
		mmput(other);
	}
	return merged;
}

/* Merges page into the KSM page of s (its mapping joins the node). */
static void try_to_merge_with_ksm_page(struct vm_area_struct *vma, struct rmap_item *item,
				       struct page *page, struct stable_node *s)
{
	struct page *kpage = get_ksm_page(s, GET_KSM_PAGE_TRYLOCK);
	if (IS_ERR_OR_NULL(kpage))
		return; /* busy (migrating) or gone: tried again at the next pass */
	if (try_to_merge_one_page(vma, item->address, page, kpage)) {
		remove_rmap_item_from_tree(item);
		stable_tree_append(item, s, vma->anon_vma);
	}
	unlock_page(kpage);
	put_page(kpage);
}

static void cmp_and_merge_page(struct vm_area_struct *vma, struct page *page, struct rmap_item *item)
{
	struct stable_node *own = page_stable_node(page);
	if (own) {
		/* A KSM page seen from one of its mappings. */
		if (own->place == STABLE_MIGRATING)
			stable_node_replace(own);
		if (item->head != own) {
			/* A mapping not on the node yet (a forked copy): it joins. */
			remove_rmap_item_from_tree(item);
			struct page *kpage = get_ksm_page(own, GET_KSM_PAGE_TRYLOCK);
			if (!IS_ERR_OR_NULL(kpage)) {
				if (kpage == page)
					stable_tree_append(item, own, vma->anon_vma);
				unlock_page(kpage);
				put_page(kpage);
			}
		}
		return;
	}
	if (PageKsm(page))
		return; /* a KSM page whose node went away: its mappings end by themselves */
	/* The address no longer maps the KSM page it did (a write copied it). */
	if (item->head)
		remove_rmap_item_from_tree(item);

	spin_lock(&ksm_tree_lock);
	struct stable_node *s = stable_tree_search(page);
	spin_unlock(&ksm_tree_lock);
	if (s) {
		remove_rmap_item_from_tree(item);
		try_to_merge_with_ksm_page(vma, item, page, s);
		return;
	}

	/* Only contents that held since the last visit are worth comparing. */
	u32 checksum = calc_checksum(page);
	if (item->oldchecksum != checksum) {
		item->oldchecksum = checksum;
		return;
	}

	/* Empty pages may go to the zero page instead of a KSM page. */
	if (ksm_use_zero_pages && checksum == zero_checksum &&
	    try_to_merge_one_page(vma, item->address, page, nullptr))
		return;

	if (item->unstable)
		return; /* already a candidate of this pass */
	struct rmap_item *tree_item = unstable_tree_search_insert(item, page);
	if (!tree_item || tree_item == item)
		return;
	try_to_merge_two_pages(vma, item, page, tree_item);
}

/* --- the scanner --------------------------------------------------------------------------- */

/*
 * The item of addr in the current slot, from the insertion point on: items of addresses
 * passed over (their page went away) are freed, a missing item is created.
 */
static struct rmap_item *get_next_rmap_item(struct mm_slot *slot, unsigned long addr)
{
	while (*scan_link) {
		struct rmap_item *item = *scan_link;
		if (item->address == addr)
			return item;
		if (item->address > addr)
			break;
		*scan_link = item->rmap_list;
		free_rmap_item(item);
	}
	struct rmap_item *item =
		(struct rmap_item *)kzalloc(sizeof(*item), GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN);
	if (!item)
		return nullptr;
	item->mm = slot->mm;
	item->address = addr;
	INIT_HLIST_NODE(&item->hlist);
	item->rmap_list = *scan_link;
	*scan_link = item;
	ksm_rmap_items++;
	return item;
}

static void free_mm_slot(struct mm_slot *slot)
{
	clear_bit(MMF_VM_MERGEABLE, &slot->mm->flags);
	mmdrop(slot->mm);
	kfree(slot);
}

/* Scans up to budget pages from the cursor; wraps to a new pass at the end of the list. */
static void ksm_do_scan(unsigned int budget)
{
	while (budget && !freezing(current)) {
		if (!scan_slot) {
			/* A new pass: migrated KSM pages were placed as their mappings were seen. */
			lru_add_drain_all();
			spin_lock(&ksm_mmlist_lock);
			scan_slot = __next_slot(nullptr);
			spin_unlock(&ksm_mmlist_lock);
			scan_address = 0;
			if (!scan_slot)
				return;
		}
		struct mm_slot *slot = scan_slot;
		if (!scan_address)
			scan_link = &slot->rmap_list;
		struct mm_struct *mm = slot->mm;
		bool done_with_mm = true;
		if (mmget_not_zero(mm)) {
			down_read(&mm->mmap_sem);
			for (struct vm_area_struct *vma = find_vma(mm, scan_address); vma && budget;
			     vma = vma->vm_next) {
				if (!(vma->vm_flags & VM_MERGEABLE) || !vma->anon_vma)
					continue;
				unsigned long addr = max(scan_address, vma->vm_start);
				for (; addr < vma->vm_end && budget && !ksm_test_exit(mm); addr += PAGE_SIZE) {
					struct page *page = follow_page(vma, addr, FOLL_GET);
					scan_address = addr + PAGE_SIZE;
					if (IS_ERR_OR_NULL(page))
						continue;
					budget--;
					if (PageAnon(page) && !PageCompound(page)) {
						struct rmap_item *item = get_next_rmap_item(slot, addr);
						if (item) {
							scan_link = &item->rmap_list;
							cmp_and_merge_page(vma, page, item);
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
		remove_trailing_rmap_items(scan_link);
		scan_link = nullptr;
		scan_address = 0;
		spin_lock(&ksm_mmlist_lock);
		scan_slot = __next_slot(slot);
		bool exited = ksm_test_exit(mm);
		if (exited) {
			hlist_del_init(&slot->link);
			list_del(&slot->mm_list);
		}
		spin_unlock(&ksm_mmlist_lock);
		if (exited) {
			remove_trailing_rmap_items(&slot->rmap_list);
			free_mm_slot(slot);
		}
		if (!scan_slot) {
			reset_unstable_tree();
			prune_stable_tree(false);
			ksm_full_scans++;
			return;
		}
	}
}

static bool ksmd_should_run(void)
{
	return (ksm_run & KSM_RUN_MERGE) && !list_empty(&ksm_mm_head);
}

/* Memory hot-remove keeps ksmd and the control files out. Under ksm_thread_mutex. */
static void wait_while_offlining(void)
{
	while (ksm_run & KSM_RUN_OFFLINE) {
		mutex_unlock(&ksm_thread_mutex);
		wait_event(ksm_offline_wait, !(READ_ONCE(ksm_run) & KSM_RUN_OFFLINE));
		mutex_lock(&ksm_thread_mutex);
	}
}

static int ksm_scan_thread(void *)
{
	set_freezable();
	set_user_nice(current, 5);
	while (!kthread_should_stop()) {
		mutex_lock(&ksm_thread_mutex);
		wait_while_offlining();
		if (ksmd_should_run())
			ksm_do_scan(ksm_thread_pages_to_scan);
		mutex_unlock(&ksm_thread_mutex);
		try_to_freeze();
		/* A freeze request ends either wait; the loop then parks at try_to_freeze. */
		if (ksmd_should_run()) {
			unsigned int sleep_ms = READ_ONCE(ksm_thread_sleep_millisecs);
			unsigned long t = msecs_to_jiffies(sleep_ms);
			if (sleep_ms >= 1000)
				t = round_jiffies_relative(t);
			if (t)
				wait_event_interruptible_timeout(ksm_thread_wait,
								 kthread_should_stop() || !ksmd_should_run() ||
									 freezing(current) ||
									 READ_ONCE(ksm_thread_sleep_millisecs) != sleep_ms,
								 (long)t);
		} else {
			wait_event_interruptible(ksm_thread_wait, ksmd_should_run() ||
								  kthread_should_stop() ||
								  freezing(current));
		}
	}
	return 0;
}

/* --- registration ---------------------------------------------------------------------------- */

int __ksm_enter(struct mm_struct *mm)
{
	struct mm_slot *slot = (struct mm_slot *)kzalloc(sizeof(*slot), GFP_KERNEL);
	if (!slot)
		return -ENOMEM;
	slot->mm = mm;
	spin_lock(&ksm_mmlist_lock);
	bool needs_wakeup = list_empty(&ksm_mm_head);
	hlist_add_head(&slot->link, mm_slot_bucket(mm));
	/*
	 * While unmerging, new spaces go to the end where the unmerge pass meets them; otherwise
	 * just before the cursor, so a whole pass goes by before its pages are compared.
	 */
	if ((ksm_run & KSM_RUN_UNMERGE) || !scan_slot)
		list_add_tail(&slot->mm_list, &ksm_mm_head);
	else
		list_add_tail(&slot->mm_list, &scan_slot->mm_list);
	spin_unlock(&ksm_mmlist_lock);
	set_bit(MMF_VM_MERGEABLE, &mm->flags);
	mmgrab(mm);
	if (needs_wakeup)
		wake_up_interruptible(&ksm_thread_wait);
	return 0;
}

/*
 * An address space going away leaves the scan. A slot ksmd is not using and that has no items
 * goes at once; otherwise it is moved just after the cursor and ksmd frees it when it gets
 * there. The write lock waits for a scan step that still holds the space.
 */
void __ksm_exit(struct mm_struct *mm)
{
	bool easy_to_free = false;
	spin_lock(&ksm_mmlist_lock);
	struct mm_slot *slot = get_mm_slot(mm);
	if (slot && slot != scan_slot) {
		if (!slot->rmap_list) {
			hlist_del_init(&slot->link);
			list_del(&slot->mm_list);
			easy_to_free = true;
		} else if (scan_slot) {
			list_move(&slot->mm_list, &scan_slot->mm_list);
		}
	}
	spin_unlock(&ksm_mmlist_lock);
	if (easy_to_free) {
		free_mm_slot(slot);
	} else if (slot) {
		down_write(&mm->mmap_sem);
		up_write(&mm->mmap_sem);
	}
}

/* --- advice and unmerging ------------------------------------------------------------------ */

/*
 * Gives the mapping at addr its own copy if it maps a KSM page, faulting it for writing until
 * it does not. 0, or -ENOMEM when the copy could not be had.
 */
static int break_ksm(struct vm_area_struct *vma, unsigned long addr)
{
	vm_fault_t ret = 0;
	do {
		cond_resched();
		struct page *page = follow_page(vma, addr, FOLL_GET | FOLL_MIGRATION | FOLL_REMOTE);
		if (IS_ERR_OR_NULL(page))
			break;
		if (PageKsm(page))
			ret = handle_mm_fault(vma, addr, FAULT_FL_WRITE | FAULT_FL_REMOTE);
		else
			ret = VM_FAULT_WRITE;
		put_page(page);
	} while (!(ret & (VM_FAULT_WRITE | VM_FAULT_ERROR)));
	return (ret & VM_FAULT_OOM) ? -ENOMEM : 0;
}

/* Gives every KSM page mapped in [start, end) of vma a private copy again. */
static int unmerge_ksm_pages(struct vm_area_struct *vma, unsigned long start, unsigned long end)
{
	for (unsigned long addr = start; addr < end; addr += PAGE_SIZE) {
		if (ksm_test_exit(vma->vm_mm))
			break;
		if (signal_pending(current))
			return -ERESTARTSYS;
		int err = break_ksm(vma, addr);
		if (err)
			return err;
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

/*
 * run=2: every KSM page of every registered address space gets private copies again, and
 * the scanner forgets what it knew. Under ksm_thread_mutex.
 */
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
			break;
		slot = next_slot(slot);
	}
	/* The cursor starts over; every item is let go. */
	spin_lock(&ksm_mmlist_lock);
	scan_slot = nullptr;
	spin_unlock(&ksm_mmlist_lock);
	scan_address = 0;
	scan_link = nullptr;
	for (struct mm_slot *slot = next_slot(nullptr); slot;) {
		struct mm_slot *next = next_slot(slot);
		remove_trailing_rmap_items(&slot->rmap_list);
		if (ksm_test_exit(slot->mm)) {
			spin_lock(&ksm_mmlist_lock);
			hlist_del_init(&slot->link);
			list_del(&slot->mm_list);
			spin_unlock(&ksm_mmlist_lock);
			free_mm_slot(slot);
		}
		slot = next;
	}
	reset_unstable_tree();
	prune_stable_tree(true);
	return err;
}

/* --- memory hot-remove ------------------------------------------------------------------------ */

/*
 * While a memory range goes offline ksmd and the control files stay out (the range's pages,
 * KSM pages among them, are being migrated away); once it is offline, nodes of unmapped KSM
 * pages left in the range are let go.
 */
static int ksm_memory_callback(struct notifier_block *, unsigned long action, void *arg)
{
	struct memory_notify *mn = (struct memory_notify *)arg;
	switch (action) {
	case MEM_GOING_OFFLINE:
		mutex_lock(&ksm_thread_mutex);
		ksm_run |= KSM_RUN_OFFLINE;
		mutex_unlock(&ksm_thread_mutex);
		break;
	case MEM_OFFLINE: {
		/* Nodes still naming a frame of the range can only be unmapped leftovers. */
		unsigned long start = mn->start_pfn, end = mn->start_pfn + mn->nr_pages;
		for (;;) {
			spin_lock(&ksm_tree_lock);
			struct stable_node *s = for_each_stable_node([start, end](struct stable_node *n) {
				return n->kpfn >= start && n->kpfn < end && !page_mapped(n->page);
			});
			spin_unlock(&ksm_tree_lock);
			if (!s || !remove_stable_node(s))
				break;
		}
	}
		[[fallthrough]];
	case MEM_CANCEL_OFFLINE:
		mutex_lock(&ksm_thread_mutex);
		ksm_run &= ~(unsigned long)KSM_RUN_OFFLINE;
		mutex_unlock(&ksm_thread_mutex);
		wake_up_all(&ksm_offline_wait);
		break;
	}
	return NOTIFY_OK;
}

static struct notifier_block ksm_memory_nb = {
	.notifier_call = ksm_memory_callback,
	.next = nullptr,
	.priority = 100,
};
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
	wait_while_offlining();
	if (ksm_run != flags) {
		ksm_run = flags;
		if (flags & KSM_RUN_UNMERGE) {
			int err = unmerge_and_remove_all();
			if (err) {
				ksm_run = KSM_RUN_STOP;
				ret = err;
			}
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
	for_each_stable_node([shared, sharing](struct stable_node *s) {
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
	wait_while_offlining();
	if (ksm_merge_across_nodes != knob) {
		/* The trees can only change while no page is shared. */
		prune_stable_tree(true);
		if (!stable_trees_empty()) {
			ret = -EBUSY;
		} else if (root_stable_tree == one_stable_tree) {
			/* The first switch: per-node roots, stable ones first; never freed. */
			struct rb_root *buf = (struct rb_root *)kcalloc(2 * nr_node_ids, sizeof(*buf), GFP_KERNEL);
			if (!buf) {
				ret = -ENOMEM;
			} else {
				reset_unstable_tree();
				root_stable_tree = buf;
				root_unstable_tree = buf + nr_node_ids;
				root_unstable_tree[0] = one_unstable_tree[0];
			}
		}
		if (ret > 0) {
			reset_unstable_tree();
			ksm_merge_across_nodes = (unsigned int)knob;
			ksm_nr_node_ids = knob ? 1 : (int)nr_node_ids;
		}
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
	wait_while_offlining();
	/* KSM pages nobody maps any more go first; mapped ones keep the value. */
	prune_stable_tree(true);
	if (!stable_trees_empty())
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
	zero_checksum = calc_checksum(pfn_to_page(my_zero_pfn(0)));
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
	register_memory_notifier(&ksm_memory_nb);
	return 0;
}
subsys_initcall(ksm_init);
