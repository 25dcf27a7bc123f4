/*
 * Anonymous reverse mapping: anon_vma objects, the chains linking them to areas, and the
 * mapping counts and back-pointers of pages.
 *
 * Lock order: mmap_sem, then the root anon_vma's rwsem, then page_table_lock. An anon_vma's
 * chain list is changed only under its root's rwsem (written).
 */
#include <quarn/swap.h>
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bootsteps.h>
#include <quarn/mm.h>
#include <quarn/rmap.h>
#include <quarn/slab.h>
#include <quarn/page-flags.h>
#include <quarn/fs.h>
#include "vm_internal.h"

static struct kmem_cache *anon_vma_cachep;
static struct kmem_cache *anon_vma_chain_cachep;

static struct anon_vma *anon_vma_alloc(void)
{
	struct anon_vma *anon_vma = (struct anon_vma *)kmem_cache_alloc(anon_vma_cachep, GFP_KERNEL);
	if (!anon_vma)
		return nullptr;
	init_rwsem(&anon_vma->rwsem);
	INIT_LIST_HEAD(&anon_vma->rb_root);
	atomic_set(&anon_vma->refcount, 1);
	anon_vma->degree = 1;
	anon_vma->parent = anon_vma;
	anon_vma->root = anon_vma;
	return anon_vma;
}

static void __put_anon_vma(struct anon_vma *anon_vma)
{
	struct anon_vma *root = anon_vma->root;
	kmem_cache_free(anon_vma_cachep, anon_vma);
	if (root != anon_vma && atomic_dec_and_test(&root->refcount))
		kmem_cache_free(anon_vma_cachep, root);
}

void put_anon_vma(struct anon_vma *anon_vma)
{
	if (atomic_dec_and_test(&anon_vma->refcount))
		__put_anon_vma(anon_vma);
}

static struct anon_vma_chain *anon_vma_chain_alloc(gfp_t gfp)
{
	return (struct anon_vma_chain *)kmem_cache_alloc(anon_vma_chain_cachep, gfp);
}

static void anon_vma_chain_free(struct anon_vma_chain *avc)
{
	kmem_cache_free(anon_vma_chain_cachep, avc);
}

/* Caller holds anon_vma's root lock written. */
static void anon_vma_chain_link(struct vm_area_struct *vma, struct anon_vma_chain *avc,
				struct anon_vma *anon_vma)
{
	avc->vma = vma;
	avc->anon_vma = anon_vma;
	list_add(&avc->same_vma, &vma->anon_vma_chain);
	list_add_tail(&avc->same_anon_vma, &anon_vma->rb_root);
}

int __anon_vma_prepare(struct vm_area_struct *vma)
{
	struct mm_struct *mm = vma->vm_mm;
	struct anon_vma_chain *avc = anon_vma_chain_alloc(GFP_KERNEL);
	if (!avc)
		return -ENOMEM;
	struct anon_vma *anon_vma = anon_vma_alloc();
	if (!anon_vma) {
		anon_vma_chain_free(avc);
		return -ENOMEM;
	}
	anon_vma_lock_write(anon_vma);
	spin_lock(&mm->page_table_lock);
	bool used = false;
	if (likely(!vma->anon_vma)) {
		vma->anon_vma = anon_vma;
		anon_vma_chain_link(vma, avc, anon_vma);
		/* The new root already counts this area in its initial degree. */
		used = true;
	}
	spin_unlock(&mm->page_table_lock);
	anon_vma_unlock_write(anon_vma);
	if (!used) {
		put_anon_vma(anon_vma);
		anon_vma_chain_free(avc);
	}
	return 0;
}

int anon_vma_clone(struct vm_area_struct *dst, struct vm_area_struct *src)
{
	struct anon_vma_chain *pavc;
	list_for_each_entry_reverse(pavc, &src->anon_vma_chain, same_vma) {
		struct anon_vma_chain *avc = anon_vma_chain_alloc(GFP_KERNEL);
		if (!avc) {
			dst->anon_vma = nullptr;
			unlink_anon_vmas(dst);
			return -ENOMEM;
		}
		struct anon_vma *anon_vma = pavc->anon_vma;
		anon_vma_lock_write(anon_vma);
		anon_vma_chain_link(dst, avc, anon_vma);
		anon_vma_unlock_write(anon_vma);
	}
	if (dst->anon_vma)
		dst->anon_vma->degree++;
	return 0;
}

int anon_vma_fork(struct vm_area_struct *vma, struct vm_area_struct *pvma)
{
	if (!pvma->anon_vma)
		return 0;
	vma->anon_vma = nullptr;
	int error = anon_vma_clone(vma, pvma);
	if (error)
		return error;

	struct anon_vma *anon_vma = anon_vma_alloc();
	if (!anon_vma)
		goto out_error;
	{
		struct anon_vma_chain *avc = anon_vma_chain_alloc(GFP_KERNEL);
		if (!avc) {
			put_anon_vma(anon_vma);
			goto out_error;
		}
		anon_vma->root = pvma->anon_vma->root;
		anon_vma->parent = pvma->anon_vma;
		atomic_inc(&anon_vma->root->refcount);
		vma->anon_vma = anon_vma;
		anon_vma_lock_write(anon_vma);
		anon_vma_chain_link(vma, avc, anon_vma);
		anon_vma->parent->degree++;
		anon_vma_unlock_write(anon_vma);
	}
	return 0;
out_error:
	unlink_anon_vmas(vma);
	return -ENOMEM;
}

void unlink_anon_vmas(struct vm_area_struct *vma)
{
	/* The area stops using its own anon_vma before any anon_vma can be freed below. */
	if (vma->anon_vma) {
		vma->anon_vma->degree--;
		vma->anon_vma = nullptr;
	}
	struct anon_vma_chain *avc, *next;
	list_for_each_entry_safe(avc, next, &vma->anon_vma_chain, same_vma) {
		struct anon_vma *anon_vma = avc->anon_vma;
		anon_vma_lock_write(anon_vma);
		list_del(&avc->same_anon_vma);
		bool empty = list_empty(&anon_vma->rb_root);
		anon_vma_unlock_write(anon_vma);
		list_del(&avc->same_vma);
		anon_vma_chain_free(avc);
		/* An anon_vma lives while some area is linked to it (its pages are gone by now). */
		if (empty)
			put_anon_vma(anon_vma);
	}
}

/* --- pages --------------------------------------------------------------------------------- */

unsigned long linear_page_index(struct vm_area_struct *vma, unsigned long address)
{
	return ((address - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
}

static void __page_set_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address)
{
	struct anon_vma *anon_vma = vma->anon_vma;
	WRITE_ONCE(page->mapping, (struct address_space *)((unsigned long)anon_vma + PAGE_MAPPING_ANON));
	page->index = linear_page_index(vma, address);
}

void page_add_new_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address,
			    bool compound)
{
	(void)compound;
	__SetPageSwapBacked(page);
	atomic_set(&page->_mapcount, 0);
	__page_set_anon_rmap(page, vma, address);
	__mod_node_page_state(page_pgdat(page), NR_ANON_MAPPED, 1);
}

void page_add_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address,
			bool compound)
{
	(void)compound;
	if (atomic_inc_return(&page->_mapcount) == 0) {
		__mod_node_page_state(page_pgdat(page), NR_ANON_MAPPED, 1);
		__page_set_anon_rmap(page, vma, address);
	}
}

void page_dup_rmap(struct page *page, bool compound)
{
	(void)compound;
	atomic_inc(&page->_mapcount);
}

void page_add_file_rmap(struct page *page, bool compound)
{
	(void)compound;
	if (atomic_inc_return(&page->_mapcount) == 0)
		__mod_node_page_state(page_pgdat(page), NR_FILE_MAPPED, 1);
}

void page_remove_rmap(struct page *page, bool compound)
{
	(void)compound;
	if (atomic_add_return(-1, &page->_mapcount) >= 0)
		return;
	__mod_node_page_state(page_pgdat(page), PageAnon(page) ? NR_ANON_MAPPED : NR_FILE_MAPPED, -1);
	if (unlikely(PageMlocked(page)))
		clear_page_mlock(page);
}

unsigned long page_address_in_vma(struct page *page, struct vm_area_struct *vma)
{
	if (PageAnon(page)) {
		struct anon_vma *page_anon = page_anon_vma(page);
		if (!vma->anon_vma || !page_anon || vma->anon_vma->root != page_anon->root)
			return (unsigned long)-EFAULT;
	} else if (!vma->vm_file || vma->vm_file->f_mapping != page->mapping) {
		return (unsigned long)-EFAULT;
	}
	unsigned long address = vma->vm_start + ((page->index - vma->vm_pgoff) << PAGE_SHIFT);
	if (unlikely(address < vma->vm_start || address >= vma->vm_end))
		return (unsigned long)-EFAULT;
	return address;
}

/*
 * Visits every area that may map an anonymous page, with the root lock held for reading;
 * stops when rmap_one answers false.
 */
void rmap_walk(struct page *page, struct rmap_walk_control *rwc)
{
	struct anon_vma *anon_vma = page_anon_vma(page);
	if (!anon_vma)
		return;
	anon_vma_lock_read(anon_vma);
	struct anon_vma_chain *avc;
	list_for_each_entry(avc, &anon_vma->rb_root, same_anon_vma) {
		struct vm_area_struct *vma = avc->vma;
		unsigned long address = page_address_in_vma(page, vma);
		if (IS_ERR_VALUE(address))
			continue;
		if (!rwc->rmap_one(page, vma, address, rwc->arg))
			break;
	}
	anon_vma_unlock_read(anon_vma);
}

void __init anon_vma_init(void)
{
	anon_vma_cachep = kmem_cache_create("anon_vma", sizeof(struct anon_vma), 0,
					    SLAB_PANIC | SLAB_ACCOUNT, nullptr);
	anon_vma_chain_cachep = kmem_cache_create("anon_vma_chain", sizeof(struct anon_vma_chain), 0,
						  SLAB_PANIC | SLAB_ACCOUNT, nullptr);
	vm_area_caches_init();
}
