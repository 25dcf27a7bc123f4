/*
 * The vmalloc address space: busy and free vmap_area trees, the lazy purge, area descriptors,
 * page-backed allocation, mapping of caller pages, small per-block mappings (vm_map_ram) and
 * the /proc/vmallocinfo text.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bootsteps.h>
#include <quarn/vmalloc.h>
#include <quarn/slab.h>
#include <quarn/mm.h>
#include <quarn/gfp.h>
#include <quarn/atomic.h>
#include <quarn/bug.h>
#include <quarn/log2.h>
#include <quarn/bitops.h>
#include <quarn/cpumask.h>
#include <quarn/printk.h>
#include <quarn/string.h>
#include <quarn/spinlock.h>
#include <quarn/rbtree_augmented.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include "internal.h"

/* Flags that describe how an allocation may reclaim; the address allocator's records use them. */
static constexpr gfp_t GFP_VMAP_RECLAIM_MASK =
	__GFP_HIGH | __GFP_IO | __GFP_FS | __GFP_ATOMIC | __GFP_RECLAIM | __GFP_NOWARN |
	__GFP_RETRY_MAYFAIL | __GFP_NOFAIL | __GFP_NORETRY | __GFP_MEMALLOC | __GFP_NOMEMALLOC;

static DEFINE_SPINLOCK(vmap_area_lock);
/* Serialises purges; a spin lock, as purges never sleep here. */
static DEFINE_SPINLOCK(vmap_purge_lock);
static LIST_HEAD(vmap_area_list);
static struct rb_root vmap_area_root = RB_ROOT;
static LIST_HEAD(free_vmap_area_list);
static struct rb_root free_vmap_area_root = RB_ROOT;
static struct llist_head vmap_purge_list;
static atomic_long_t vmap_lazy_nr;
static atomic_long_t nr_vmalloc_pages;
static struct kmem_cache *vmap_area_cachep;
/* Spare record for splitting a hole in the middle; one for all CPUs, taken under vmap_area_lock. */
static struct vmap_area *ne_fit_preload_node;
static bool vmap_initialized;
static struct vm_struct *vmlist;

#define PAGE_ALIGNED(p) IS_ALIGNED((unsigned long)(p), PAGE_SIZE)

static inline unsigned long va_size(const struct vmap_area *va)
{
	return va->va_end - va->va_start;
}

static inline unsigned long get_subtree_max_size(struct rb_node *node)
{
	return node ? rb_entry(node, struct vmap_area, rb_node)->subtree_max_size : 0;
}

RB_DECLARE_CALLBACKS_MAX(static, free_vmap_area_rb_augment_cb, struct vmap_area, rb_node,
			 unsigned long, subtree_max_size, va_size);

unsigned long lazy_max_pages(void)
{
	return (unsigned long)fls(num_online_cpus()) * (32UL * 1024 * 1024 / PAGE_SIZE);
}

unsigned long vmalloc_nr_pages(void)
{
	return (unsigned long)atomic_long_read(&nr_vmalloc_pages);
}

/* --- records ------------------------------------------------------------------------------ */

static struct vmap_area *va_alloc(gfp_t gfp, int node)
{
	return (struct vmap_area *)kmem_cache_alloc_node(vmap_area_cachep, gfp, node);
}

static void va_free(struct vmap_area *va)
{
	kmem_cache_free(vmap_area_cachep, va);
}

/* --- trees ------------------------------------------------------------------------------- */

static struct vmap_area *__find_vmap_area(unsigned long addr)
{
	struct rb_node *n = vmap_area_root.rb_node;
	while (n) {
		struct vmap_area *va = rb_entry(n, struct vmap_area, rb_node);
		if (addr < va->va_start)
			n = n->rb_left;
		else if (addr >= va->va_end)
			n = n->rb_right;
		else
			return va;
	}
	return nullptr;
}

/* Link position of va below from (or the root); overlapping an existing piece is a bug. */
static struct rb_node **find_va_links(struct vmap_area *va, struct rb_root *root,
				      struct rb_node *from, struct rb_node **parent)
{
	struct rb_node **link;
	if (!root->rb_node) {
		*parent = nullptr;
		return &root->rb_node;
	}
	link = from ? &from : &root->rb_node;
	if (from) {
		/* Start the descent at from: find which of its parent's links points at it. */
		struct rb_node *p = rb_parent(from);
		link = !p ? &root->rb_node : (p->rb_left == from ? &p->rb_left : &p->rb_right);
	}
	do {
		struct vmap_area *tmp = rb_entry(*link, struct vmap_area, rb_node);
		*parent = *link;
		if (va->va_start < tmp->va_end && va->va_end <= tmp->va_start)
			link = &(*link)->rb_left;
		else if (va->va_end > tmp->va_start && va->va_start >= tmp->va_end)
			link = &(*link)->rb_right;
		else
			BUG();
	} while (*link);
	return link;
}

static void link_va(struct vmap_area *va, struct rb_root *root, struct rb_node *parent,
		    struct rb_node **link, struct list_head *head)
{
	if (parent) {
		struct vmap_area *p = rb_entry(parent, struct vmap_area, rb_node);
		head = (link == &parent->rb_right) ? &p->list : p->list.prev;
	}
	rb_link_node(&va->rb_node, parent, link);
	if (root == &free_vmap_area_root) {
		va->subtree_max_size = 0;
		rb_insert_augmented(&va->rb_node, root, &free_vmap_area_rb_augment_cb);
	} else {
		rb_insert_color(&va->rb_node, root);
	}
	list_add(&va->list, head);
}

static void unlink_va(struct vmap_area *va, struct rb_root *root)
{
	if (WARN_ON(RB_EMPTY_NODE(&va->rb_node)))
		return;
	if (root == &free_vmap_area_root)
		rb_erase_augmented(&va->rb_node, root, &free_vmap_area_rb_augment_cb);
	else
		rb_erase(&va->rb_node, root);
	list_del(&va->list);
	RB_CLEAR_NODE(&va->rb_node);
}

/* Recompute subtree_max_size from va up, stopping where nothing changes. */
static void augment_tree_propagate_from(struct vmap_area *va)
{
	free_vmap_area_rb_augment_cb.propagate(&va->rb_node, nullptr);
}

static void insert_vmap_area(struct vmap_area *va, struct rb_root *root, struct list_head *head)
{
	struct rb_node *parent;
	struct rb_node **link = find_va_links(va, root, nullptr, &parent);
	link_va(va, root, parent, link, head);
}

static void insert_vmap_area_augment(struct vmap_area *va, struct rb_node *from,
				     struct rb_root *root, struct list_head *head)
{
	struct rb_node *parent;
	struct rb_node **link = find_va_links(va, root, from, &parent);
	link_va(va, root, parent, link, head);
	augment_tree_propagate_from(va);
}

/* Put a free piece back, merging with its neighbours in address order. */
static struct vmap_area *merge_or_add_vmap_area(struct vmap_area *va)
{
	struct rb_node *parent;
	struct rb_node **link = find_va_links(va, &free_vmap_area_root, nullptr, &parent);
	struct list_head *next, *prev;
	bool merged = false;

	/* Neighbours in the address-ordered list, as link_va would place va. */
	if (!parent) {
		next = free_vmap_area_list.next;
	} else {
		struct vmap_area *p = rb_entry(parent, struct vmap_area, rb_node);
		next = (link == &parent->rb_right) ? p->list.next : &p->list;
	}
	prev = next->prev;

	if (next != &free_vmap_area_list) {
		struct vmap_area *sibling = list_entry(next, struct vmap_area, list);
		if (sibling->va_start == va->va_end) {
			sibling->va_start = va->va_start;
			va_free(va);
			va = sibling;
			merged = true;
		}
	}
	if (prev != &free_vmap_area_list) {
		struct vmap_area *sibling = list_entry(prev, struct vmap_area, list);
		if (sibling->va_end == va->va_start) {
			if (merged)
				unlink_va(va, &free_vmap_area_root);
			sibling->va_end = va->va_end;
			va_free(va);
			va = sibling;
			merged = true;
		}
	}
	if (!merged)
		link_va(va, &free_vmap_area_root, parent, link, &free_vmap_area_list);
	augment_tree_propagate_from(va);
	return va;
}

/* --- finding a hole ---------------------------------------------------------------------- */

static bool is_within_this_va(struct vmap_area *va, unsigned long size, unsigned long align,
			      unsigned long vstart)
{
	unsigned long nva_start_addr = va->va_start > vstart ? va->va_start : vstart;
	unsigned long aligned = ALIGN(nva_start_addr, align);
	if (aligned < nva_start_addr || aligned < vstart)
		return false;
	if (aligned + size < aligned)
		return false;
	return aligned + size <= va->va_end;
}

static struct vmap_area *find_vmap_lowest_match(unsigned long size, unsigned long align,
						unsigned long vstart)
{
	unsigned long length = size + align - 1;
	struct rb_node *node = free_vmap_area_root.rb_node;

	while (node) {
		struct vmap_area *va = rb_entry(node, struct vmap_area, rb_node);
		if (get_subtree_max_size(node->rb_left) >= length && vstart < va->va_start) {
			node = node->rb_left;
		} else {
			if (is_within_this_va(va, size, align, vstart))
				return va;
			if (get_subtree_max_size(node->rb_right) >= length) {
				node = node->rb_right;
				continue;
			}
			/* Climb up: the right subtree of an ancestor may hold the fit. */
			while ((node = rb_parent(node))) {
				va = rb_entry(node, struct vmap_area, rb_node);
				if (is_within_this_va(va, size, align, vstart))
					return va;
				if (get_subtree_max_size(node->rb_right) >= length &&
				    vstart <= va->va_start) {
					node = node->rb_right;
					break;
				}
			}
		}
	}
	return nullptr;
}

enum fit_type { NOTHING_FIT, FL_FIT_TYPE, LE_FIT_TYPE, RE_FIT_TYPE, NE_FIT_TYPE };

static enum fit_type classify_va_fit_type(struct vmap_area *va, unsigned long nva_start_addr,
					  unsigned long size)
{
	if (nva_start_addr < va->va_start || nva_start_addr + size > va->va_end)
		return NOTHING_FIT;
	if (va->va_start == nva_start_addr)
		return va->va_end == nva_start_addr + size ? FL_FIT_TYPE : LE_FIT_TYPE;
	if (va->va_end == nva_start_addr + size)
		return RE_FIT_TYPE;
	return NE_FIT_TYPE;
}

static int adjust_va_to_fit_type(struct vmap_area *va, unsigned long nva_start_addr,
				 unsigned long size, enum fit_type type)
{
	struct vmap_area *lva = nullptr;

	switch (type) {
	case FL_FIT_TYPE:
		unlink_va(va, &free_vmap_area_root);
		va_free(va);
		return 0;
	case LE_FIT_TYPE:
		va->va_start += size;
		break;
	case RE_FIT_TYPE:
		va->va_end = nva_start_addr;
		break;
	case NE_FIT_TYPE:
		lva = ne_fit_preload_node;
		ne_fit_preload_node = nullptr;
		if (!lva) {
			lva = va_alloc(GFP_NOWAIT, NUMA_NO_NODE);
			if (!lva)
				return -1;
		}
		lva->va_start = va->va_start;
		lva->va_end = nva_start_addr;
		va->va_start = nva_start_addr + size;
		break;
	default:
		return -1;
	}
	augment_tree_propagate_from(va);
	if (lva)
		insert_vmap_area_augment(lva, &va->rb_node, &free_vmap_area_root,
					 &free_vmap_area_list);
	return 0;
}

/* Start of a fitting hole in [vstart, vend], carved out of the free tree; vend when none. */
static unsigned long __alloc_vmap_area(unsigned long size, unsigned long align,
				       unsigned long vstart, unsigned long vend)
{
	struct vmap_area *va = find_vmap_lowest_match(size, align, vstart);
	if (!va)
		return vend;
	unsigned long nva_start_addr = ALIGN(va->va_start > vstart ? va->va_start : vstart, align);
	if (nva_start_addr + size > vend)
		return vend;
	enum fit_type type = classify_va_fit_type(va, nva_start_addr, size);
	if (WARN_ON_ONCE(type == NOTHING_FIT))
		return vend;
	if (adjust_va_to_fit_type(va, nva_start_addr, size, type))
		return vend;
	return nva_start_addr;
}

static void purge_vmap_area_lazy(void);

struct vmap_area *alloc_vmap_area(unsigned long size, unsigned long align, unsigned long vstart,
				  unsigned long vend, int node, gfp_t gfp_mask)
{
	BUG_ON(!size);
	BUG_ON(offset_in_page(size));
	BUG_ON(!is_power_of_2(align));

	if (unlikely(!vmap_initialized))
		return (struct vmap_area *)ERR_PTR(-EBUSY);

	gfp_mask &= GFP_VMAP_RECLAIM_MASK;
	struct vmap_area *va = va_alloc(gfp_mask, node);
	if (unlikely(!va))
		return (struct vmap_area *)ERR_PTR(-ENOMEM);

	bool purged = false;
	unsigned long addr;
retry:
	if (!ne_fit_preload_node) {
		struct vmap_area *pva = va_alloc(GFP_KERNEL, node);
		spin_lock(&vmap_area_lock);
		if (ne_fit_preload_node || !pva) {
			if (pva)
				va_free(pva);
		} else {
			ne_fit_preload_node = pva;
		}
	} else {
		spin_lock(&vmap_area_lock);
	}

	addr = __alloc_vmap_area(size, align, vstart, vend);
	if (unlikely(addr == vend)) {
		spin_unlock(&vmap_area_lock);
		if (!purged) {
			purge_vmap_area_lazy();
			purged = true;
			goto retry;
		}
		if (!(gfp_mask & __GFP_NOWARN) && printk_ratelimit())
			pr_warn("vmap allocation for size %lu failed: use vmalloc=<size> to increase size\n",
				size);
		va_free(va);
		return (struct vmap_area *)ERR_PTR(-EBUSY);
	}

	va->va_start = addr;
	va->va_end = addr + size;
	va->vm = nullptr;
	insert_vmap_area(va, &vmap_area_root, &vmap_area_list);
	spin_unlock(&vmap_area_lock);

	BUG_ON(!IS_ALIGNED(va->va_start, align));
	BUG_ON(va->va_start < vstart);
	BUG_ON(va->va_end > vend);
	return va;
}

struct vmap_area *find_vmap_area(unsigned long addr)
{
	spin_guard g(&vmap_area_lock);
	return __find_vmap_area(addr);
}

/* --- lazy purge ------------------------------------------------------------------------- */

/* Caller holds vmap_purge_lock. True when something was purged. */
static bool __purge_vmap_area_lazy(unsigned long start, unsigned long end)
{
	lockdep_assert_held(&vmap_purge_lock);
	struct llist_node *valist = llist_del_all(&vmap_purge_list);
	struct vmap_area *va, *n_va;

	if (unlikely(!valist))
		return false;

	/* Every queued piece's entries are already cleared: one flush covers them all. */
	llist_for_each_entry(va, valist, purge_list) {
		if (va->va_start < start)
			start = va->va_start;
		if (va->va_end > end)
			end = va->va_end;
	}
	flush_tlb_kernel_range(start, end);

	spin_lock(&vmap_area_lock);
	llist_for_each_entry_safe(va, n_va, valist, purge_list) {
		unsigned long nr = va_size(va) >> PAGE_SHIFT;
		/* The link word is shared with subtree_max_size: read next before merging. */
		merge_or_add_vmap_area(va);
		atomic64_add(-(long)nr, &vmap_lazy_nr);
	}
	spin_unlock(&vmap_area_lock);
	return true;
}

static void purge_fragmented_blocks_allcpus(void);

static void purge_vmap_area_lazy(void)
{
	spin_guard g(&vmap_purge_lock);
	purge_fragmented_blocks_allcpus();
	__purge_vmap_area_lazy(ULONG_MAX, 0);
}

void free_vmap_area_noflush(struct vmap_area *va)
{
	spin_lock(&vmap_area_lock);
	unlink_va(va, &vmap_area_root);
	spin_unlock(&vmap_area_lock);

	unsigned long nr_lazy = (unsigned long)atomic64_add_return(
		(long)(va_size(va) >> PAGE_SHIFT), &vmap_lazy_nr);
	llist_add(&va->purge_list, &vmap_purge_list);

	if (unlikely(nr_lazy > lazy_max_pages()) && spin_trylock(&vmap_purge_lock)) {
		__purge_vmap_area_lazy(ULONG_MAX, 0);
		spin_unlock(&vmap_purge_lock);
	}
}

void set_iounmap_nonlazy(void)
{
	atomic_long_set(&vmap_lazy_nr, (long)lazy_max_pages() + 1);
}

/* --- page tables ------------------------------------------------------------------------ */

/* A zeroed page for a new page-table level; the callers link it under the kernel page-table lock. */
static void *alloc_table_page(void)
{
	return (void *)get_zeroed_page(GFP_KERNEL);
}

static pud_t *vmap_pud_alloc(pgd_t *pgd, unsigned long addr, bool *new_top)
{
	p4d_t *p4d = p4d_offset(pgd, addr);
	if (p4d_none(*p4d)) {
		void *t = alloc_table_page();
		if (!t)
			return nullptr;
		spin_lock(&init_mm_page_table_lock);
		if (p4d_none(*p4d)) {
			p4d_populate_kernel(p4d, (pud_t *)t);
			t = nullptr;
			*new_top = true;
		}
		spin_unlock(&init_mm_page_table_lock);
		if (t)
			free_page((unsigned long)t);
	}
	return pud_offset(p4d, addr);
}

static pmd_t *vmap_pmd_alloc(pud_t *pud, unsigned long addr)
{
	if (pud_none(*pud)) {
		void *t = alloc_table_page();
		if (!t)
			return nullptr;
		spin_lock(&init_mm_page_table_lock);
		if (pud_none(*pud)) {
			pud_populate_kernel(pud, (pmd_t *)t);
			t = nullptr;
		}
		spin_unlock(&init_mm_page_table_lock);
		if (t)
			free_page((unsigned long)t);
	}
	return pmd_offset(pud, addr);
}

static pte_t *vmap_pte_alloc(pmd_t *pmd, unsigned long addr)
{
	if (pmd_none(*pmd)) {
		void *t = alloc_table_page();
		if (!t)
			return nullptr;
		spin_lock(&init_mm_page_table_lock);
		if (pmd_none(*pmd)) {
			pmd_populate_kernel(pmd, (pte_t *)t);
			t = nullptr;
		}
		spin_unlock(&init_mm_page_table_lock);
		if (t)
			free_page((unsigned long)t);
	}
	return pte_offset_kernel(pmd, addr);
}

static inline unsigned long level_end(unsigned long addr, unsigned long end, unsigned long size)
{
	unsigned long boundary = (addr + size) & ~(size - 1);
	return (boundary - 1 < end - 1) ? boundary : end;
}

/*
 * Map pages[0..] over [start, end). Returns the number of pages mapped or -ENOMEM; what was
 * mapped before a failure stays mapped (the caller unmaps). No TLB flush.
 */
static int vmap_page_range_noflush(unsigned long start, unsigned long end, pgprot_t prot,
				   struct page **pages)
{
	BUG_ON(start >= end);
	int nr = 0;
	bool new_top = false;
	unsigned long addr = start;
	int ret = 0;

	while (addr < end) {
		unsigned long next_pud = level_end(addr, end, PGDIR_SIZE);
		pud_t *pud = vmap_pud_alloc(pgd_offset_k(addr), addr, &new_top);
		if (!pud) {
			ret = -ENOMEM;
			break;
		}
		while (addr < next_pud && !ret) {
			unsigned long next_pmd = level_end(addr, next_pud, PUD_SIZE);
			pmd_t *pmd = vmap_pmd_alloc(pud, addr);
			if (!pmd) {
				ret = -ENOMEM;
				break;
			}
			while (addr < next_pmd && !ret) {
				unsigned long next_pte = level_end(addr, next_pmd, PMD_SIZE);
				pte_t *pte = vmap_pte_alloc(pmd, addr);
				if (!pte) {
					ret = -ENOMEM;
					break;
				}
				for (; addr < next_pte; addr += PAGE_SIZE, pte++) {
					struct page *page = pages[nr];
					if (WARN_ON(!pte_none(*pte)) || WARN_ON(!page)) {
						ret = -ENOMEM;
						break;
					}
					set_pte(pte, pfn_pte(page_to_pfn(page), prot));
					nr++;
				}
				pmd++;
			}
			pud++;
		}
		if (ret)
			break;
	}
	if (new_top)
		sync_global_pgds(start, end - 1);
	return ret ? ret : nr;
}

/* Clear the entries of [start, end); no TLB flush. */
static void vunmap_page_range(unsigned long start, unsigned long end)
{
	BUG_ON(start >= end);
	unsigned long addr = start;
	while (addr < end) {
		unsigned long next_pud = level_end(addr, end, PGDIR_SIZE);
		p4d_t *p4d = p4d_offset(pgd_offset_k(addr), addr);
		if (p4d_none(*p4d)) {
			addr = next_pud;
			continue;
		}
		pud_t *pud = pud_offset(p4d, addr);
		for (; addr < next_pud; pud++) {
			unsigned long next_pmd = level_end(addr, next_pud, PUD_SIZE);
			if (pud_clear_huge(pud) || pud_none(*pud)) {
				addr = next_pmd;
				continue;
			}
			pmd_t *pmd = pmd_offset(pud, addr);
			for (; addr < next_pmd; pmd++) {
				unsigned long next_pte = level_end(addr, next_pmd, PMD_SIZE);
				if (pmd_clear_huge(pmd) || pmd_none(*pmd)) {
					addr = next_pte;
					continue;
				}
				pte_t *pte = pte_offset_kernel(pmd, addr);
				for (; addr < next_pte; addr += PAGE_SIZE, pte++) {
					pte_t old = __pte(xchg(&pte->pte, 0UL));
					WARN_ON(!pte_none(old) && !pte_present(old));
				}
			}
		}
	}
}

int map_kernel_range_noflush(unsigned long addr, unsigned long size, pgprot_t prot,
			     struct page **pages)
{
	return vmap_page_range_noflush(addr, addr + size, prot, pages);
}

void unmap_kernel_range_noflush(unsigned long addr, unsigned long size)
{
	vunmap_page_range(addr, addr + size);
}

void unmap_kernel_range(unsigned long addr, unsigned long size)
{
	vunmap_page_range(addr, addr + size);
	flush_tlb_kernel_range(addr, addr + size);
}

int map_vm_area(struct vm_struct *area, pgprot_t prot, struct page **pages)
{
	unsigned long addr = (unsigned long)area->addr;
	int err = vmap_page_range_noflush(addr, addr + get_vm_area_size(area), prot, pages);
	return err > 0 ? 0 : err;
}

struct page *vmalloc_to_page(const void *vmalloc_addr)
{
	unsigned long addr = (unsigned long)vmalloc_addr;
	pgd_t *pgd = pgd_offset_k(addr);
	if (pgd_none(*pgd))
		return nullptr;
	p4d_t *p4d = p4d_offset(pgd, addr);
	if (p4d_none(*p4d))
		return nullptr;
	pud_t *pud = pud_offset(p4d, addr);
	if (pud_none(*pud))
		return nullptr;
	if (WARN_ON_ONCE(pud_large(*pud) || !pud_present(*pud)))
		return nullptr;
	pmd_t *pmd = pmd_offset(pud, addr);
	if (pmd_none(*pmd))
		return nullptr;
	if (WARN_ON_ONCE(pmd_large(*pmd) || !(pmd_val(*pmd) & _PAGE_PRESENT)))
		return nullptr;
	pte_t pte = *pte_offset_kernel(pmd, addr);
	return pte_present(pte) ? pfn_to_page(pte_pfn(pte)) : nullptr;
}

unsigned long vmalloc_to_pfn(const void *addr)
{
	struct page *page = vmalloc_to_page(addr);
	return page ? page_to_pfn(page) : 0;
}

bool is_vmalloc_or_module_addr(const void *x)
{
	unsigned long addr = (unsigned long)x;
	if (addr >= MODULES_VADDR && addr < MODULES_END)
		return true;
	return is_vmalloc_addr(x);
}

/* --- vmap blocks ------------------------------------------------------------------------ */

struct vmap_block {
	spinlock_t lock;
	struct vmap_area *va;
	unsigned long free, dirty;
	unsigned long dirty_min, dirty_max;
	struct list_head free_list;
	struct list_head purge;
	struct rb_node index_node;
};

struct vmap_block_queue {
	spinlock_t lock;
	struct list_head free;
};

/* One queue shared by all CPUs under its lock (per-CPU queues would only spare contention). */
static struct vmap_block_queue vmap_block_queue = { __SPIN_LOCK_UNLOCKED(vmap_block_queue.lock),
						    LIST_HEAD_INIT(vmap_block_queue.free) };
/* Blocks by index (start >> 20) - (VMALLOC_START >> 20). */
static DEFINE_SPINLOCK(vmap_block_tree_lock);
static struct rb_root vmap_block_tree = RB_ROOT;

static unsigned long addr_to_vb_idx(unsigned long addr)
{
	return (addr >> 20) - (VMALLOC_START >> 20);
}

static unsigned long vb_idx(const struct vmap_block *vb)
{
	return addr_to_vb_idx(vb->va->va_start);
}

static struct vmap_block *vb_lookup(unsigned long idx)
{
	spin_guard g(&vmap_block_tree_lock);
	struct rb_node *n = vmap_block_tree.rb_node;
	while (n) {
		struct vmap_block *vb = rb_entry(n, struct vmap_block, index_node);
		if (idx < vb_idx(vb))
			n = n->rb_left;
		else if (idx > vb_idx(vb))
			n = n->rb_right;
		else
			return vb;
	}
	return nullptr;
}

static void vb_index_insert(struct vmap_block *vb)
{
	spin_guard g(&vmap_block_tree_lock);
	struct rb_node **link = &vmap_block_tree.rb_node, *parent = nullptr;
	unsigned long idx = vb_idx(vb);
	while (*link) {
		struct vmap_block *t = rb_entry(*link, struct vmap_block, index_node);
		parent = *link;
		BUG_ON(idx == vb_idx(t));
		link = idx < vb_idx(t) ? &(*link)->rb_left : &(*link)->rb_right;
	}
	rb_link_node(&vb->index_node, parent, link);
	rb_insert_color(&vb->index_node, &vmap_block_tree);
}

static void *new_vmap_block(unsigned int order, gfp_t gfp_mask)
{
	int node = NUMA_NO_NODE;
	struct vmap_block *vb = (struct vmap_block *)kmalloc_node(
		sizeof(*vb), gfp_mask & GFP_VMAP_RECLAIM_MASK, node);
	if (!vb)
		return ERR_PTR(-ENOMEM);
	struct vmap_area *va = alloc_vmap_area(VMAP_BLOCK_SIZE, VMAP_BLOCK_SIZE, VMALLOC_START,
					       VMALLOC_END, node, gfp_mask);
	if (IS_ERR(va)) {
		kfree(vb);
		return ERR_CAST<void>(va);
	}
	BUG_ON((1UL << order) >= VMAP_BBMAP_BITS);
	spin_lock_init(&vb->lock);
	vb->va = va;
	vb->free = VMAP_BBMAP_BITS - (1UL << order);
	vb->dirty = 0;
	vb->dirty_min = VMAP_BBMAP_BITS;
	vb->dirty_max = 0;
	INIT_LIST_HEAD(&vb->free_list);
	INIT_LIST_HEAD(&vb->purge);
	vb_index_insert(vb);
	{
		spin_guard g(&vmap_block_queue.lock);
		list_add_tail(&vb->free_list, &vmap_block_queue.free);
	}
	return (void *)va->va_start;
}

static void free_vmap_block(struct vmap_block *vb)
{
	{
		spin_guard g(&vmap_block_tree_lock);
		rb_erase(&vb->index_node, &vmap_block_tree);
	}
	free_vmap_area_noflush(vb->va);
	/* No lock-free readers of the queue exist yet, so the record can go at once. */
	kfree(vb);
}

static void purge_fragmented_blocks_allcpus(void)
{
	LIST_HEAD(purge);
	struct vmap_block *vb, *n;
	{
		spin_guard q(&vmap_block_queue.lock);
		list_for_each_entry_safe(vb, n, &vmap_block_queue.free, free_list) {
			spin_guard g(&vb->lock);
			if (vb->free + vb->dirty == VMAP_BBMAP_BITS && vb->dirty != VMAP_BBMAP_BITS) {
				vb->free = 0;
				vb->dirty = VMAP_BBMAP_BITS;
				vb->dirty_min = 0;
				vb->dirty_max = VMAP_BBMAP_BITS;
				list_del_init(&vb->free_list);
				list_add_tail(&vb->purge, &purge);
			}
		}
	}
	list_for_each_entry_safe(vb, n, &purge, purge) {
		list_del(&vb->purge);
		free_vmap_block(vb);
	}
}

static void *vb_alloc(unsigned long size, gfp_t gfp_mask)
{
	BUG_ON(offset_in_page(size));
	BUG_ON(size > PAGE_SIZE * VMAP_MAX_ALLOC);
	if (WARN_ON(size == 0))
		return nullptr;
	unsigned int order = (unsigned int)order_base_2(size >> PAGE_SHIFT);
	void *vaddr = nullptr;
	struct vmap_block *vb;

	{
		spin_guard q(&vmap_block_queue.lock);
		list_for_each_entry(vb, &vmap_block_queue.free, free_list) {
			spin_guard g(&vb->lock);
			if (vb->free < (1UL << order))
				continue;
			unsigned long pages_off = VMAP_BBMAP_BITS - vb->free;
			vaddr = (void *)(vb->va->va_start + (pages_off << PAGE_SHIFT));
			vb->free -= 1UL << order;
			BUG_ON(addr_to_vb_idx((unsigned long)vaddr) != vb_idx(vb));
			if (vb->free == 0)
				list_del_init(&vb->free_list);
			break;
		}
	}
	if (!vaddr)
		vaddr = new_vmap_block(order, gfp_mask);
	return vaddr;
}

static void vb_free(unsigned long addr, unsigned long size)
{
	BUG_ON(offset_in_page(size));
	BUG_ON(size > PAGE_SIZE * VMAP_MAX_ALLOC);
	unsigned int order = (unsigned int)order_base_2(size >> PAGE_SHIFT);
	struct vmap_block *vb = vb_lookup(addr_to_vb_idx(addr));
	BUG_ON(!vb);

	vunmap_page_range(addr, addr + size);

	unsigned long offset = (addr & (VMAP_BLOCK_SIZE - 1)) >> PAGE_SHIFT;
	spin_lock(&vb->lock);
	vb->dirty_min = min(vb->dirty_min, offset);
	vb->dirty_max = max(vb->dirty_max, offset + (1UL << order));
	vb->dirty += 1UL << order;
	if (vb->dirty == VMAP_BBMAP_BITS) {
		BUG_ON(vb->free);
		spin_unlock(&vb->lock);
		free_vmap_block(vb);
	} else {
		spin_unlock(&vb->lock);
	}
}

static void _vm_unmap_aliases(unsigned long start, unsigned long end, bool flush)
{
	if (unlikely(!vmap_initialized))
		return;
	{
		spin_guard q(&vmap_block_queue.lock);
		struct vmap_block *vb;
		list_for_each_entry(vb, &vmap_block_queue.free, free_list) {
			spin_guard g(&vb->lock);
			if (vb->dirty) {
				unsigned long va_start = vb->va->va_start;
				unsigned long s = va_start + (vb->dirty_min << PAGE_SHIFT);
				unsigned long e = va_start + (vb->dirty_max << PAGE_SHIFT);
				start = min(s, start);
				end = max(e, end);
				flush = true;
			}
		}
	}
	spin_guard g(&vmap_purge_lock);
	purge_fragmented_blocks_allcpus();
	if (!__purge_vmap_area_lazy(start, end) && flush)
		flush_tlb_kernel_range(start, end);
}

void vm_unmap_aliases(void)
{
	_vm_unmap_aliases(ULONG_MAX, 0, false);
}

void vm_unmap_ram(const void *mem, unsigned int count)
{
	unsigned long size = (unsigned long)count << PAGE_SHIFT;
	unsigned long addr = (unsigned long)mem;

	BUG_ON(!addr);
	BUG_ON(addr < VMALLOC_START);
	BUG_ON(addr > VMALLOC_END);
	BUG_ON(!PAGE_ALIGNED(addr));

	if (likely(count <= VMAP_MAX_ALLOC)) {
		vb_free(addr, size);
		return;
	}
	struct vmap_area *va = find_vmap_area(addr);
	BUG_ON(!va);
	vunmap_page_range(va->va_start, va->va_end);
	free_vmap_area_noflush(va);
}

void *vm_map_ram(struct page **pages, unsigned int count, int node, pgprot_t prot)
{
	unsigned long size = (unsigned long)count << PAGE_SHIFT;
	unsigned long addr;
	void *mem;

	if (likely(count <= VMAP_MAX_ALLOC)) {
		mem = vb_alloc(size, GFP_KERNEL);
		if (IS_ERR_OR_NULL(mem))
			return nullptr;
		addr = (unsigned long)mem;
	} else {
		struct vmap_area *va =
			alloc_vmap_area(size, PAGE_SIZE, VMALLOC_START, VMALLOC_END, node, GFP_KERNEL);
		if (IS_ERR(va))
			return nullptr;
		addr = va->va_start;
		mem = (void *)addr;
	}
	if (vmap_page_range_noflush(addr, addr + size, prot, pages) < 0) {
		vm_unmap_ram(mem, count);
		return nullptr;
	}
	return mem;
}

/* --- areas ------------------------------------------------------------------------------ */

static void setup_vmalloc_vm(struct vm_struct *vm, struct vmap_area *va, unsigned long flags,
			     const void *caller)
{
	spin_guard g(&vmap_area_lock);
	vm->flags = flags;
	vm->addr = (void *)va->va_start;
	vm->size = va->va_end - va->va_start;
	vm->caller = caller;
	va->vm = vm;
}

static struct vm_struct *__get_vm_area_node(unsigned long size, unsigned long align,
					    unsigned long flags, unsigned long start,
					    unsigned long end, int node, gfp_t gfp_mask,
					    const void *caller)
{
	size = PAGE_ALIGN(size);
	if (unlikely(!size))
		return nullptr;

	if (flags & VMAREA_IOREMAP) {
		int k = fls64(size - 1);
		k = k < PAGE_SHIFT ? PAGE_SHIFT : (k > 30 ? 30 : k);
		align = 1UL << k;
	}

	struct vm_struct *area = (struct vm_struct *)kzalloc_node(
		sizeof(*area), gfp_mask & GFP_VMAP_RECLAIM_MASK, node);
	if (unlikely(!area))
		return nullptr;

	if (!(flags & VMAREA_NO_GUARD))
		size += PAGE_SIZE;

	struct vmap_area *va = alloc_vmap_area(size, align, start, end, node, gfp_mask);
	if (IS_ERR(va)) {
		kfree(area);
		return nullptr;
	}
	setup_vmalloc_vm(area, va, flags, caller);
	return area;
}

struct vm_struct *__get_vm_area(unsigned long size, unsigned long flags, unsigned long start,
				unsigned long end)
{
	return __get_vm_area_node(size, 1, flags, start, end, NUMA_NO_NODE, GFP_KERNEL,
				  __builtin_return_address(0));
}

struct vm_struct *__get_vm_area_caller(unsigned long size, unsigned long flags, unsigned long start,
				       unsigned long end, const void *caller)
{
	return __get_vm_area_node(size, 1, flags, start, end, NUMA_NO_NODE, GFP_KERNEL, caller);
}

struct vm_struct *get_vm_area(unsigned long size, unsigned long flags)
{
	return __get_vm_area_node(size, 1, flags, VMALLOC_START, VMALLOC_END, NUMA_NO_NODE,
				  GFP_KERNEL, __builtin_return_address(0));
}

struct vm_struct *get_vm_area_caller(unsigned long size, unsigned long flags, const void *caller)
{
	return __get_vm_area_node(size, 1, flags, VMALLOC_START, VMALLOC_END, NUMA_NO_NODE,
				  GFP_KERNEL, caller);
}

struct vm_struct *find_vm_area(const void *addr)
{
	struct vmap_area *va = find_vmap_area((unsigned long)addr);
	return va ? va->vm : nullptr;
}

struct vm_struct *remove_vm_area(const void *addr)
{
	spin_lock(&vmap_area_lock);
	struct vmap_area *va = __find_vmap_area((unsigned long)addr);
	if (!va || !va->vm) {
		spin_unlock(&vmap_area_lock);
		return nullptr;
	}
	struct vm_struct *vm = va->vm;
	va->vm = nullptr;
	spin_unlock(&vmap_area_lock);

	vunmap_page_range(va->va_start, va->va_end);
	free_vmap_area_noflush(va);
	return vm;
}

void free_vm_area(struct vm_struct *area)
{
	struct vm_struct *ret = remove_vm_area(area->addr);
	BUG_ON(ret != area);
	kfree(area);
}

static void free_page_array(struct page **pages)
{
	if (is_vmalloc_addr(pages))
		vfree(pages);
	else
		kfree(pages);
}

static void __vunmap(const void *addr, bool deallocate_pages)
{
	if (!addr)
		return;
	if (WARN(!PAGE_ALIGNED(addr), "Trying to vfree() bad address (%p)\n", addr))
		return;

	struct vm_struct *area = find_vm_area(addr);
	if (unlikely(!area)) {
		WARN(1, KERN_ERR "Trying to vfree() nonexistent vm area (%p)\n", addr);
		return;
	}

	remove_vm_area(addr);
	if (area->flags & VMAREA_FLUSH_RESET_PERMS)
		vm_unmap_aliases();

	if (deallocate_pages) {
		for (unsigned int i = 0; i < area->nr_pages; i++) {
			BUG_ON(!area->pages[i]);
			__free_pages(area->pages[i], 0);
		}
		atomic64_add(-(long)area->nr_pages, &nr_vmalloc_pages);
		if (area->pages)
			free_page_array(area->pages);
	}
	kfree(area);
}

void vfree(const void *addr)
{
	__vunmap(addr, true);
}

void vunmap(const void *addr)
{
	if (addr)
		__vunmap(addr, false);
}

void *vmap(struct page **pages, unsigned int count, unsigned long flags, pgprot_t prot)
{
	if (count > totalram_pages())
		return nullptr;
	unsigned long size = (unsigned long)count << PAGE_SHIFT;
	struct vm_struct *area = get_vm_area_caller(size, flags, __builtin_return_address(0));
	if (!area)
		return nullptr;
	if (map_vm_area(area, prot, pages)) {
		vunmap(area->addr);
		return nullptr;
	}
	return area->addr;
}

/* --- page-backed allocation ------------------------------------------------------------- */

static void *__vmalloc_area_node(struct vm_struct *area, gfp_t gfp_mask, pgprot_t prot, int node)
{
	const gfp_t nested_gfp = (gfp_mask & GFP_VMAP_RECLAIM_MASK) | __GFP_ZERO;
	const gfp_t highmem_mask = (gfp_mask & (GFP_DMA | GFP_DMA32)) ? 0 : __GFP_HIGHMEM;
	unsigned int nr_pages = (unsigned int)(get_vm_area_size(area) >> PAGE_SHIFT);
	unsigned long array_size = (unsigned long)nr_pages * sizeof(struct page *);
	struct page **pages;

	gfp_mask |= __GFP_NOWARN;
	if (!(gfp_mask & (GFP_DMA | GFP_DMA32)))
		gfp_mask |= __GFP_HIGHMEM;

	if (array_size > PAGE_SIZE)
		pages = (struct page **)__vmalloc_node_range(array_size, 1, VMALLOC_START, VMALLOC_END,
							     nested_gfp | highmem_mask, PAGE_KERNEL,
							     0, node, area->caller);
	else
		pages = (struct page **)kmalloc_node(array_size, nested_gfp, node);

	if (!pages) {
		remove_vm_area(area->addr);
		kfree(area);
		return nullptr;
	}
	area->pages = pages;
	area->nr_pages = nr_pages;

	for (unsigned int i = 0; i < area->nr_pages; i++) {
		struct page *page = (node == NUMA_NO_NODE) ? alloc_page(gfp_mask)
							  : alloc_pages_node(node, gfp_mask, 0);
		if (unlikely(!page)) {
			area->nr_pages = i;
			atomic_long_add(i, &nr_vmalloc_pages);
			goto fail;
		}
		area->pages[i] = page;
	}
	atomic_long_add(area->nr_pages, &nr_vmalloc_pages);

	if (map_vm_area(area, prot, pages))
		goto fail;
	return area->addr;

fail:
	warn_alloc(gfp_mask, nullptr, "vmalloc: allocation failure, allocated %ld of %ld bytes",
		   (long)area->nr_pages * (long)PAGE_SIZE, (long)area->size);
	__vunmap(area->addr, true);
	return nullptr;
}

void *__vmalloc_node_range(unsigned long size, unsigned long align, unsigned long start,
			   unsigned long end, gfp_t gfp_mask, pgprot_t prot, unsigned long vm_flags,
			   int node, const void *caller)
{
	unsigned long real_size = size;
	size = PAGE_ALIGN(size);
	if (!size || size < real_size || (size >> PAGE_SHIFT) > totalram_pages())
		goto fail;
	{
		struct vm_struct *area =
			__get_vm_area_node(size, align, VMAREA_ALLOC | VMAREA_UNINITIALIZED | vm_flags,
					   start, end, node, gfp_mask, caller);
		if (!area)
			goto fail;
		void *addr = __vmalloc_area_node(area, gfp_mask, prot, node);
		if (!addr)
			return nullptr;
		/* The page array and the mappings are complete before readers may use them. */
		smp_wmb();
		area->flags &= ~VMAREA_UNINITIALIZED;
		return addr;
	}
fail:
	warn_alloc(gfp_mask, nullptr, "vmalloc: allocation failure: %lu bytes", real_size);
	return nullptr;
}

static void *vmalloc_whole(unsigned long size, unsigned long align, gfp_t gfp, pgprot_t prot,
			   unsigned long vm_flags, int node, const void *caller)
{
	return __vmalloc_node_range(size, align, VMALLOC_START, VMALLOC_END, gfp, prot, vm_flags,
				    node, caller);
}

void *__vmalloc(unsigned long size, gfp_t gfp_mask, pgprot_t prot)
{
	return vmalloc_whole(size, 1, gfp_mask, prot, 0, NUMA_NO_NODE, __builtin_return_address(0));
}

void *__vmalloc(unsigned long size, gfp_t gfp_mask)
{
	return vmalloc_whole(size, 1, gfp_mask, PAGE_KERNEL, 0, NUMA_NO_NODE,
			     __builtin_return_address(0));
}

void *__vmalloc_node_flags_caller(unsigned long size, int node, gfp_t flags, const void *caller)
{
	return vmalloc_whole(size, 1, flags, PAGE_KERNEL, 0, node, caller);
}

void *vmalloc(unsigned long size)
{
	return vmalloc_whole(size, 1, GFP_KERNEL, PAGE_KERNEL, 0, NUMA_NO_NODE,
			     __builtin_return_address(0));
}

void *vzalloc(unsigned long size)
{
	return vmalloc_whole(size, 1, GFP_KERNEL | __GFP_ZERO, PAGE_KERNEL, 0, NUMA_NO_NODE,
			     __builtin_return_address(0));
}

void *vmalloc_node(unsigned long size, int node)
{
	return vmalloc_whole(size, 1, GFP_KERNEL, PAGE_KERNEL, 0, node, __builtin_return_address(0));
}

void *vzalloc_node(unsigned long size, int node)
{
	return vmalloc_whole(size, 1, GFP_KERNEL | __GFP_ZERO, PAGE_KERNEL, 0, node,
			     __builtin_return_address(0));
}

void *vmalloc_user(unsigned long size)
{
	return vmalloc_whole(size, PAGE_SIZE, GFP_KERNEL | __GFP_ZERO, PAGE_KERNEL, VMAREA_USERMAP,
			     NUMA_NO_NODE, __builtin_return_address(0));
}

void *vmalloc_32(unsigned long size)
{
	return vmalloc_whole(size, 1, GFP_KERNEL | GFP_DMA32, PAGE_KERNEL, 0, NUMA_NO_NODE,
			     __builtin_return_address(0));
}

void *vmalloc_32_user(unsigned long size)
{
	return vmalloc_whole(size, PAGE_SIZE, GFP_KERNEL | GFP_DMA32 | __GFP_ZERO, PAGE_KERNEL,
			     VMAREA_USERMAP, NUMA_NO_NODE, __builtin_return_address(0));
}

void *vmalloc_exec(unsigned long size)
{
	return vmalloc_whole(size, 1, GFP_KERNEL, PAGE_KERNEL_EXEC, VMAREA_FLUSH_RESET_PERMS,
			     NUMA_NO_NODE, __builtin_return_address(0));
}

/* --- start-up --------------------------------------------------------------------------- */

void vm_area_add_early(struct vm_struct *vm)
{
	BUG_ON(vmap_initialized);
	struct vm_struct **p;
	for (p = &vmlist; *p; p = &(*p)->next) {
		struct vm_struct *tmp = *p;
		if (tmp->addr >= vm->addr) {
			BUG_ON((char *)tmp->addr < (char *)vm->addr + vm->size);
			break;
		}
		BUG_ON((char *)tmp->addr + tmp->size > (char *)vm->addr);
	}
	vm->next = *p;
	*p = vm;
}

void vm_area_register_early(struct vm_struct *vm, size_t align)
{
	static unsigned long vm_init_off __initdata;
	unsigned long addr = ALIGN(VMALLOC_START + vm_init_off, align);
	vm_init_off = PAGE_ALIGN(addr + vm->size) - VMALLOC_START;
	vm->addr = (void *)addr;
	vm_area_add_early(vm);
}

static void vmap_init_free_space(void)
{
	unsigned long vmap_start = 1;
	const unsigned long vmap_end = ULONG_MAX;
	struct vmap_area *busy, *free;

	list_for_each_entry(busy, &vmap_area_list, list) {
		if (busy->va_start - vmap_start > 0) {
			free = va_alloc(GFP_NOWAIT, NUMA_NO_NODE);
			if (!WARN_ON_ONCE(!free)) {
				free->va_start = vmap_start;
				free->va_end = busy->va_start;
				insert_vmap_area_augment(free, nullptr, &free_vmap_area_root,
							 &free_vmap_area_list);
			}
		}
		vmap_start = busy->va_end;
	}
	if (vmap_end - vmap_start > 0) {
		free = va_alloc(GFP_NOWAIT, NUMA_NO_NODE);
		if (!WARN_ON_ONCE(!free)) {
			free->va_start = vmap_start;
			free->va_end = vmap_end;
			insert_vmap_area_augment(free, nullptr, &free_vmap_area_root,
						 &free_vmap_area_list);
		}
	}
}

void __init vmalloc_init(void)
{
	vmap_area_cachep = kmem_cache_create("vmap_area", sizeof(struct vmap_area), 8, 0, nullptr);
	if (!vmap_area_cachep)
		panic("vmalloc_init: cannot create the vmap_area cache");

	for (struct vm_struct *tmp = vmlist; tmp; tmp = tmp->next) {
		struct vmap_area *va = (struct vmap_area *)kmem_cache_zalloc(vmap_area_cachep,
									      GFP_NOWAIT);
		if (WARN_ON_ONCE(!va))
			continue;
		va->va_start = (unsigned long)tmp->addr;
		va->va_end = va->va_start + tmp->size;
		va->vm = tmp;
		insert_vmap_area(va, &vmap_area_root, &vmap_area_list);
	}
	vmap_init_free_space();
	vmap_initialized = true;
}

/* --- congruent areas for per-CPU chunks ------------------------------------------------- */

/*
 * The span [0, last_end) of the request is reserved as a whole, aligned to align, so that
 * every area keeps its offset from the common base; the holes between the areas go straight
 * back to the free tree. Caller holds vmap_area_lock. The base, or 0 when no span fits.
 */
static unsigned long pcpu_carve_span_locked(const unsigned long *offsets, const size_t *sizes,
					    const int *order, int nr_vms, unsigned long last_end,
					    size_t align, struct vmap_area **vas, struct vmap_area **holes)
{
	lockdep_assert_held(&vmap_area_lock);
	const unsigned long vstart = ALIGN(VMALLOC_START, align);
	const unsigned long vend = VMALLOC_END & ~(align - 1);

	unsigned long base = __alloc_vmap_area(last_end, align, vstart, vend);
	if (base == vend)
		return 0;

	unsigned long cursor = 0;
	int nr_holes = 0;
	for (int i = 0; i < nr_vms; i++) {
		int area = order[i];
		if (offsets[area] > cursor) {
			struct vmap_area *hole = holes[nr_holes];
			holes[nr_holes++] = nullptr;
			hole->va_start = base + cursor;
			hole->va_end = base + offsets[area];
			merge_or_add_vmap_area(hole);
		}
		cursor = offsets[area] + sizes[area];
	}
	for (int area = 0; area < nr_vms; area++) {
		vas[area]->va_start = base + offsets[area];
		vas[area]->va_end = vas[area]->va_start + sizes[area];
		insert_vmap_area(vas[area], &vmap_area_root, &vmap_area_list);
	}
	return base;
}

struct vm_struct **pcpu_get_vm_areas(const unsigned long *offsets, const size_t *sizes, int nr_vms,
				     size_t align)
{
	const unsigned long vstart = ALIGN(VMALLOC_START, align);
	const unsigned long vend = VMALLOC_END & ~(align - 1);

	BUG_ON(!align || offset_in_page(align) || !is_power_of_2(align));
	BUG_ON(nr_vms <= 0);
	if (WARN_ON(!vmap_initialized))
		return nullptr;

	int last = 0;
	for (int area = 0; area < nr_vms; area++) {
		BUG_ON(offsets[area] & (align - 1));
		BUG_ON(sizes[area] & (align - 1));
		if (offsets[area] > offsets[last])
			last = area;
		for (int area2 = area + 1; area2 < nr_vms; area2++) {
			unsigned long start = offsets[area], end = start + sizes[area];
			unsigned long start2 = offsets[area2], end2 = start2 + sizes[area2];
			BUG_ON(start2 < end && start < end2);
		}
	}
	unsigned long last_end = offsets[last] + sizes[last];
	if (last_end > vend - vstart) {
		WARN_ON(true);
		return nullptr;
	}

	/* Everything is allocated before the lock is taken: carving itself cannot fail. */
	struct vm_struct **vms = (struct vm_struct **)kcalloc((size_t)nr_vms, sizeof(vms[0]), GFP_KERNEL);
	struct vmap_area **vas = (struct vmap_area **)kcalloc((size_t)nr_vms, sizeof(vas[0]), GFP_KERNEL);
	struct vmap_area **holes = (struct vmap_area **)kcalloc((size_t)nr_vms, sizeof(holes[0]), GFP_KERNEL);
	int *order = (int *)kcalloc((size_t)nr_vms, sizeof(order[0]), GFP_KERNEL);
	bool ok = vms && vas && holes && order;
	for (int area = 0; ok && area < nr_vms; area++) {
		vas[area] = (struct vmap_area *)kmem_cache_zalloc(vmap_area_cachep, GFP_KERNEL);
		holes[area] = (struct vmap_area *)kmem_cache_zalloc(vmap_area_cachep, GFP_KERNEL);
		vms[area] = (struct vm_struct *)kzalloc(sizeof(struct vm_struct), GFP_KERNEL);
		ok = vas[area] && holes[area] && vms[area];
	}

	unsigned long base = 0;
	if (ok) {
		/* Areas by increasing offset, so that the holes between them are known. */
		for (int i = 0; i < nr_vms; i++)
			order[i] = i;
		for (int i = 1; i < nr_vms; i++)
			for (int j = i; j > 0 && offsets[order[j]] < offsets[order[j - 1]]; j--) {
				int tmp = order[j];
				order[j] = order[j - 1];
				order[j - 1] = tmp;
			}

		for (int attempt = 0; attempt < 2 && !base; attempt++) {
			if (attempt)
				purge_vmap_area_lazy();
			spin_guard g(&vmap_area_lock);
			base = pcpu_carve_span_locked(offsets, sizes, order, nr_vms, last_end, align, vas,
						      holes);
		}
	}

	if (!base) {
		for (int area = 0; vms && area < nr_vms; area++) {
			if (vas && vas[area])
				va_free(vas[area]);
			if (holes && holes[area])
				va_free(holes[area]);
			kfree(vms[area]);
		}
		kfree(vms);
		vms = nullptr;
	} else {
		for (int area = 0; area < nr_vms; area++) {
			if (holes[area])
				va_free(holes[area]);
			setup_vmalloc_vm(vms[area], vas[area], VMAREA_ALLOC,
					 (const void *)pcpu_get_vm_areas);
		}
	}
	kfree(vas);
	kfree(holes);
	kfree(order);
	return vms;
}

void pcpu_free_vm_areas(struct vm_struct **vms, int nr_vms)
{
	for (int i = 0; i < nr_vms; i++)
		free_vm_area(vms[i]);
	kfree(vms);
}

/* --- /proc/vmallocinfo text ------------------------------------------------------------- */

struct vinfo_out {
	char *buf;
	size_t size, len;
};

static __printf(2, 3) void vinfo_printf(struct vinfo_out *o, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	size_t room = o->len < o->size ? o->size - o->len : 0;
	int n = vsnprintf(room ? o->buf + o->len : nullptr, room, fmt, args);
	va_end(args);
	if (n > 0)
		o->len += (size_t)n;
}

static void show_numa_info(struct vinfo_out *o, struct vm_struct *v)
{
	static unsigned int counters[MAX_NUMNODES];
	if (v->flags & VMAREA_UNINITIALIZED)
		return;
	memset(counters, 0, sizeof(counters));
	for (unsigned int nr = 0; nr < v->nr_pages; nr++)
		counters[page_to_nid(v->pages[nr])]++;
	for (int nid = 0; nid < MAX_NUMNODES; nid++)
		if (counters[nid])
			vinfo_printf(o, " N%u=%u", nid, counters[nid]);
}

size_t vmallocinfo_format(char *buf, size_t size)
{
	struct vinfo_out o = { buf, size, 0 };
	if (size)
		buf[0] = '\0';
	spin_guard g(&vmap_area_lock);
	struct vmap_area *va;
	list_for_each_entry(va, &vmap_area_list, list) {
		struct vm_struct *v = va->vm;
		if (!v) {
			vinfo_printf(&o, "0x%pK-0x%pK %7ld vm_map_ram\n", (void *)va->va_start,
				     (void *)va->va_end, (long)(va->va_end - va->va_start));
		} else {
			vinfo_printf(&o, "0x%pK-0x%pK %7ld", v->addr, (char *)v->addr + v->size,
				     (long)v->size);
			if (v->caller)
				vinfo_printf(&o, " %pS", v->caller);
			if (v->nr_pages)
				vinfo_printf(&o, " pages=%d", v->nr_pages);
			if (v->phys_addr)
				vinfo_printf(&o, " phys=%pa", &v->phys_addr);
			if (v->flags & VMAREA_IOREMAP)
				vinfo_printf(&o, " ioremap");
			if (v->flags & VMAREA_ALLOC)
				vinfo_printf(&o, " vmalloc");
			if (v->flags & VMAREA_MAP)
				vinfo_printf(&o, " vmap");
			if (v->flags & VMAREA_USERMAP)
				vinfo_printf(&o, " user");
			if (v->flags & VMAREA_DMA_COHERENT)
				vinfo_printf(&o, " dma-coherent");
			if (is_vmalloc_addr(v->pages))
				vinfo_printf(&o, " vpages");
			show_numa_info(&o, v);
			vinfo_printf(&o, "\n");
		}
	}
	struct llist_node *head = READ_ONCE(vmap_purge_list.first);
	llist_for_each_entry(va, head, purge_list)
		vinfo_printf(&o, "0x%pK-0x%pK %7ld unpurged vm_area\n", (void *)va->va_start,
			     (void *)va->va_end, (long)(va->va_end - va->va_start));
	return o.len;
}

/* --- /proc/vmallocinfo --------------------------------------------------------------------- */

#include <quarn/proc_fs.h>
#include <quarn/seq_file.h>
#include <quarn/nodemask.h>

static void *s_start(struct seq_file *m, loff_t *pos)
{
	spin_lock(&vmap_area_lock);
	return seq_list_start(&vmap_area_list, *pos);
}

static void *s_next(struct seq_file *m, void *p, loff_t *pos)
{
	return seq_list_next(p, &vmap_area_list, pos);
}

static void s_stop(struct seq_file *m, void *p) { spin_unlock(&vmap_area_lock); }

static void show_numa_info(struct seq_file *m, struct vm_struct *v)
{
	unsigned int *counters = (unsigned int *)m->private_;
	if (!counters || (v->flags & VMAREA_UNINITIALIZED) || !v->pages)
		return;
	memset(counters, 0, nr_node_ids * sizeof(unsigned int));
	for (unsigned int nr = 0; nr < v->nr_pages; nr++) {
		int nid = page_to_nid(v->pages[nr]);
		if (nid >= 0 && (unsigned int)nid < nr_node_ids)
			counters[nid]++;
	}
	int nid;
	for_each_node_state(nid, N_HIGH_MEMORY) {
		if (nid < 1024 && counters[nid])
			seq_printf(m, " N%u=%u", nid, counters[nid]);
	}
}

static void show_purge_info(struct seq_file *m)
{
	struct vmap_area *va;
	llist_for_each_entry(va, vmap_purge_list.first, purge_list) {
		seq_printf(m, "0x%pK-0x%pK %7ld unpurged vm_area\n", (void *)va->va_start,
			   (void *)va->va_end, (long)(va->va_end - va->va_start));
	}
}

static int s_show(struct seq_file *m, void *p)
{
	struct vmap_area *va = list_entry((struct list_head *)p, struct vmap_area, list);
	struct vm_struct *v = va->vm;
	if (!v) {
		seq_printf(m, "0x%pK-0x%pK %7ld vm_map_ram\n", (void *)va->va_start, (void *)va->va_end,
			   (long)(va->va_end - va->va_start));
		goto final;
	}
	seq_printf(m, "0x%pK-0x%pK %7ld", v->addr, (void *)((unsigned long)v->addr + v->size),
		   (long)v->size);
	if (v->caller)
		seq_printf(m, " %pS", v->caller);
	if (v->nr_pages)
		seq_printf(m, " pages=%d", (int)v->nr_pages);
	if (v->phys_addr)
		seq_printf(m, " phys=%pa", &v->phys_addr);
	if (v->flags & VMAREA_IOREMAP)
		seq_puts(m, " ioremap");
	if (v->flags & VMAREA_ALLOC)
		seq_puts(m, " vmalloc");
	if (v->flags & VMAREA_MAP)
		seq_puts(m, " vmap");
	if (v->flags & VMAREA_USERMAP)
		seq_puts(m, " user");
	if (v->flags & VMAREA_DMA_COHERENT)
		seq_puts(m, " dma-coherent");
	if (v->pages && is_vmalloc_addr(v->pages))
		seq_puts(m, " vpages");
	show_numa_info(m, v);
	seq_putc(m, '\n');
final:
	if (list_is_last(&va->list, &vmap_area_list))
		show_purge_info(m);
	return 0;
}

static const struct seq_operations vmalloc_op = {
	.start = s_start,
	.stop = s_stop,
	.next = s_next,
	.show = s_show,
};

static int __init proc_vmalloc_init(void)
{
	proc_create_seq_private("vmallocinfo", 0400, nullptr, &vmalloc_op,
				nr_node_ids * sizeof(unsigned int), nullptr);
	return 0;
}
device_initcall(proc_vmalloc_init);
