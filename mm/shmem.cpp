/*
 * shmem pages: the one lookup through which every page of a shmem object is found or allocated,
 * the block accounting that limits a mount, reads and the write hooks, faults, truncation, hole
 * punching, pre-allocation, SEEK_DATA/SEEK_HOLE and eviction.
 *
 * There is no swap yet: a page never leaves the page cache for a swap slot, so a slot holds a
 * page or nothing. shmem_writepage keeps every page in memory (redirtied), as it does when no
 * swap area exists.
 *
 * Lock order: i_rwsem, then the page lock, then info->lock (interrupts off), then i_pages' lock.
 */
#include <quarn/kernel.h>
#include <quarn/splice.h>
#include <quarn/fs.h>
#include <quarn/mm.h>
#include <quarn/pagemap.h>
#include <quarn/shmem_fs.h>
#include <quarn/posix_acl.h>
#include <quarn/memfd.h>
#include <quarn/swap.h>
#include <quarn/uio.h>
#include <quarn/sched.h>
#include <quarn/sched/signal.h>
#include <quarn/security.h>
#include <quarn/writeback.h>
#include <quarn/err.h>
#include <quarn/string.h>
#include <quarn/dcache.h>
#include <quarn/rmap.h>
#include <quarn/userfaultfd_k.h>
#include <quarn/mempolicy.h>
#include <uapi/quarn/falloc.h>
#include <quarn/sched/mm.h>
#include <quarn/vmstat.h>
#include <quarn/shrinker.h>
#include <quarn/huge_mm.h>

#define SECTORS_PER_PAGE (PAGE_SIZE / 512)
#define SHMEM_MAX_INDEX ((pgoff_t)(MAX_LFS_FILESIZE >> PAGE_SHIFT))

/* --- block accounting ------------------------------------------------------------------------- */

/* Commit charge of an object created without noreserve: whole size at creation. */
static inline int shmem_acct_size(unsigned long flags, loff_t size)
{
	if (flags & SHMEM_FLAG_NORESERVE)
		return 0;
	return security_vm_enough_memory_mm(current->mm, (long)(PAGE_ALIGN(size) >> PAGE_SHIFT));
}

static inline void shmem_unacct_size(unsigned long flags, loff_t size)
{
	if (!(flags & SHMEM_FLAG_NORESERVE))
		vm_unacct_memory((long)(PAGE_ALIGN(size) >> PAGE_SHIFT));
}

int shmem_acct_object(unsigned long flags, loff_t size)
{
	return shmem_acct_size(flags, size);
}

void shmem_unacct_object(unsigned long flags, loff_t size)
{
	shmem_unacct_size(flags, size);
}

/* Re-charges an object whose size changes; noreserve objects are charged page by page. */
static int shmem_reacct_size(unsigned long flags, loff_t oldsize, loff_t newsize)
{
	if (flags & SHMEM_FLAG_NORESERVE)
		return 0;
	long oldp = (long)(PAGE_ALIGN(oldsize) >> PAGE_SHIFT);
	long newp = (long)(PAGE_ALIGN(newsize) >> PAGE_SHIFT);
	if (newp > oldp)
		return security_vm_enough_memory_mm(current->mm, newp - oldp);
	if (newp < oldp)
		vm_unacct_memory(oldp - newp);
	return 0;
}

/* Layers 1 and 2: the commit charge of noreserve objects, then the mount's block limit. */
bool shmem_inode_acct_block(struct inode *inode, long pages)
{
	struct shmem_inode_info *info = SHMEM_I(inode);
	struct shmem_sb_info *sbinfo = SHMEM_SB(inode->i_sb);

	if (info->flags & SHMEM_FLAG_NORESERVE) {
		if (security_vm_enough_memory_mm(current->mm, pages))
			return false;
	}
	if (sbinfo->max_blocks) {
		if (percpu_counter_compare(&sbinfo->used_blocks,
					   (s64)sbinfo->max_blocks - pages) > 0) {
			if (info->flags & SHMEM_FLAG_NORESERVE)
				vm_unacct_memory(pages);
			return false;
		}
		percpu_counter_add(&sbinfo->used_blocks, pages);
	}
	return true;
}

void shmem_inode_unacct_blocks(struct inode *inode, long pages)
{
	struct shmem_inode_info *info = SHMEM_I(inode);
	struct shmem_sb_info *sbinfo = SHMEM_SB(inode->i_sb);

	if (sbinfo->max_blocks)
		percpu_counter_add(&sbinfo->used_blocks, -pages);
	if (info->flags & SHMEM_FLAG_NORESERVE)
		vm_unacct_memory(pages);
}

/* Caller holds info->lock: gives back the pages that left the page cache. */
static void shmem_recalc_inode_locked(struct inode *inode)
{
	struct shmem_inode_info *info = SHMEM_I(inode);
	long freed = (long)info->alloced - (long)info->swapped - (long)READ_ONCE(inode->i_mapping->nrpages);
	if (freed > 0) {
		info->alloced -= freed;
		inode->i_blocks -= (u64)freed * SECTORS_PER_PAGE;
		shmem_inode_unacct_blocks(inode, freed);
	}
}

void shmem_recalc_inode(struct inode *inode)
{
	struct shmem_inode_info *info = SHMEM_I(inode);
	spin_lock_irq(&info->lock);
	shmem_recalc_inode_locked(inode);
	spin_unlock_irq(&info->lock);
}

bool shmem_charge(struct inode *inode, long pages)
{
	struct shmem_inode_info *info = SHMEM_I(inode);
	if (!shmem_inode_acct_block(inode, pages))
		return false;
	inode->i_mapping->nrpages += pages;
	unsigned long flags;
	spin_lock_irqsave(&info->lock, flags);
	info->alloced += pages;
	inode->i_blocks += (u64)pages * SECTORS_PER_PAGE;
	shmem_recalc_inode_locked(inode);
	spin_unlock_irqrestore(&info->lock, flags);
	return true;
}

void shmem_uncharge(struct inode *inode, long pages)
{
	struct shmem_inode_info *info = SHMEM_I(inode);
	unsigned long flags;
	spin_lock_irqsave(&info->lock, flags);
	info->alloced -= pages;
	inode->i_blocks -= (u64)pages * SECTORS_PER_PAGE;
	shmem_recalc_inode_locked(inode);
	spin_unlock_irqrestore(&info->lock, flags);
	shmem_inode_unacct_blocks(inode, pages);
}

/* --- page lookup and allocation ---------------------------------------------------------------- */

/* A huge page for the 2 MiB unit holding index, or null when any slot of the unit is taken. */
static struct page *shmem_alloc_hugepage(gfp_t gfp, struct shmem_inode_info *info, pgoff_t index)
{
	struct address_space *mapping = info->vfs_inode.i_mapping;
	pgoff_t hindex = round_down(index, (pgoff_t)HPAGE_PMD_NR);
	unsigned long first = hindex;
	spin_lock_irq(&mapping->i_pages.xa_lock);
	void *entry = xa_find(&mapping->i_pages, &first, hindex + HPAGE_PMD_NR - 1, XA_PRESENT);
	spin_unlock_irq(&mapping->i_pages.xa_lock);
	if (entry)
		return nullptr;
	/* A range with its own memory policy is placed page by page. */
	struct mempolicy *pol = mpol_shared_policy_lookup(&info->policy, hindex);
	if (pol) {
		mpol_cond_put(pol);
		return nullptr;
	}
	struct page *page = alloc_pages(gfp | __GFP_COMP | __GFP_NORETRY | __GFP_NOWARN, HPAGE_PMD_ORDER);
	if (page)
		prep_transhuge_page(page);
	return page;
}

static struct page *shmem_alloc_and_acct_page(gfp_t gfp, struct inode *inode, pgoff_t index, bool huge)
{
	long nr = huge ? HPAGE_PMD_NR : 1;
	if (!shmem_inode_acct_block(inode, nr))
		return (struct page *)ERR_PTR(-ENOSPC);
	struct page *page = huge ? shmem_alloc_hugepage(gfp, SHMEM_I(inode), index)
				 : alloc_page_shared_policy(gfp, &SHMEM_I(inode)->policy, index);
	if (!page) {
		shmem_inode_unacct_blocks(inode, nr);
		return (struct page *)ERR_PTR(-ENOMEM);
	}
	__SetPageLocked(page);
	__SetPageSwapBacked(page);
	return page;
}

/* Whether a page allocated at index should be huge, by the global switch, the mount and the mode. */
static bool shmem_huge_wanted(struct inode *inode, pgoff_t index, enum sgp_type sgp)
{
	if (inode->i_mapping->a_ops != &shmem_aops)
		return false;
	if (shmem_huge == SHMEM_HUGE_DENY || sgp == SGP_NOHUGE)
		return false;
	if (index + HPAGE_PMD_NR > SHMEM_MAX_INDEX)
		return false;
	if (shmem_huge == SHMEM_HUGE_FORCE)
		return true;
	switch (SHMEM_SB(inode->i_sb)->huge) {
	case SHMEM_HUGE_ALWAYS:
		return true;
	case SHMEM_HUGE_WITHIN_SIZE: {
		pgoff_t pages = (pgoff_t)(round_up(i_size_read(inode), (loff_t)PAGE_SIZE) >> PAGE_SHIFT);
		if (pages >= HPAGE_PMD_NR && pages >= round_up(index, (pgoff_t)HPAGE_PMD_NR))
			return true;
		return sgp == SGP_HUGE;
	}
	case SHMEM_HUGE_ADVISE:
		return sgp == SGP_HUGE;
	default:
		return false;
	}
}

/* Puts the inode at the tail of its mount's list of files with a huge page past their end. */
static void shmem_add_to_shrinklist(struct inode *inode)
{
	struct shmem_sb_info *sbinfo = SHMEM_SB(inode->i_sb);
	struct shmem_inode_info *info = SHMEM_I(inode);
	spin_lock(&sbinfo->shrinklist_lock);
	if (list_empty(&info->shrinklist)) {
		list_add_tail(&info->shrinklist, &sbinfo->shrinklist);
		sbinfo->shrinklist_len++;
	}
	spin_unlock(&sbinfo->shrinklist_lock);
}

int shmem_getpage_gfp(struct inode *inode, pgoff_t index, struct page **pagep, enum sgp_type sgp,
		      gfp_t gfp, struct vm_area_struct *vma, struct vm_fault *vmf,
		      vm_fault_t *fault_type)
{
	struct address_space *mapping = inode->i_mapping;
	struct shmem_inode_info *info = SHMEM_I(inode);
	struct shmem_sb_info *sbinfo = SHMEM_SB(inode->i_sb);
	struct page *page;
	bool alloced;
	bool recalced_once = false;
	int shrink_tries;
	int error;
	(void)vma;
	(void)vmf;
	(void)fault_type;

	if (index > SHMEM_MAX_INDEX)
		return -EFBIG;
	enum sgp_type sgp_huge = sgp;
	if (sgp == SGP_NOHUGE || sgp == SGP_HUGE)
		sgp = SGP_CACHE;
repeat:
	alloced = false;
	shrink_tries = 0;
	if (sgp <= SGP_CACHE && ((loff_t)index << PAGE_SHIFT) >= i_size_read(inode))
		return -EINVAL;

	page = find_lock_entry(mapping, index);
	if (xa_is_value(page)) {
		/* Only swap puts value entries here, and there is no swap. */
		*pagep = nullptr;
		return -EIO;
	}
	if (page && sgp == SGP_WRITE)
		mark_page_accessed(page);
	if (page && !PageUptodate(page)) {
		if (sgp == SGP_READ) {
			unlock_page(page);
			put_page(page);
			page = nullptr;
		} else {
			goto clear;
		}
	}
	if (page || sgp == SGP_READ) {
		*pagep = page;
		return 0;
	}

	{
		bool huge = shmem_huge_wanted(inode, index, sgp_huge);
alloc:
		page = huge ? shmem_alloc_and_acct_page(gfp, inode, index, true) : nullptr;
		if (IS_ERR_OR_NULL(page))
			page = shmem_alloc_and_acct_page(gfp, inode, index, false);
		if (IS_ERR(page)) {
			error = (int)PTR_ERR(page);
			if (error == -ENOSPC && !recalced_once) {
				/* Freed but unreconciled pages may make room. */
				recalced_once = true;
				shmem_recalc_inode(inode);
				goto repeat;
			}
			/* Splitting a huge page that reaches past its file's end gives blocks back. */
			while (error == -ENOSPC && shrink_tries++ < 5) {
				unsigned long ret = shmem_unused_huge_shrink(sbinfo, nullptr, 1);
				if (ret == SHRINK_STOP)
					break;
				if (ret) {
					huge = false;
					goto alloc;
				}
			}
			*pagep = nullptr;
			return error;
		}
		bool is_huge = PageTransHuge(page);
		long nr = is_huge ? HPAGE_PMD_NR : 1;
		pgoff_t hindex = is_huge ? round_down(index, (pgoff_t)HPAGE_PMD_NR) : index;
		if (sgp == SGP_WRITE)
			__SetPageReferenced(page);
		error = add_to_page_cache_locked(page, mapping, hindex,
						 gfp & (__GFP_RECLAIM | __GFP_IO | __GFP_FS | __GFP_NOWARN));
		if (error) {
			shmem_inode_unacct_blocks(inode, nr);
			__ClearPageLocked(page);
			put_page(page);
			if (is_huge) {
				/* The unit filled meanwhile, or no room for its slots: a small page then. */
				huge = false;
				goto alloc;
			}
			if (error == -EEXIST)
				goto repeat;
			*pagep = nullptr;
			return error;
		}
		lru_cache_add_anon(page);
		spin_lock_irq(&info->lock);
		info->alloced += nr;
		inode->i_blocks += (u64)nr * SECTORS_PER_PAGE;
		shmem_recalc_inode_locked(inode);
		spin_unlock_irq(&info->lock);
		alloced = true;
		if (is_huge) {
			count_vm_event(THP_FILE_ALLOC);
			pgoff_t pages = (pgoff_t)(round_up(i_size_read(inode), (loff_t)PAGE_SIZE) >> PAGE_SHIFT);
			if (pages < hindex + HPAGE_PMD_NR - 1)
				shmem_add_to_shrinklist(inode);
		}
	}

	/* A pre-allocated page stays not up to date until written: it reads as a hole. */
	if (sgp == SGP_FALLOC) {
		*pagep = find_subpage(page, index);
		return 0;
	}
clear:
	if (sgp != SGP_WRITE && !PageUptodate(page)) {
		struct page *head = compound_head(page);
		unsigned long n = PageTransHuge(head) ? HPAGE_PMD_NR : 1;
		for (unsigned long i = 0; i < n; i++) {
			clear_highpage(head + i);
			if (n > 1)
				cond_resched();
		}
		SetPageUptodate(head);
	}
	if (sgp <= SGP_CACHE && ((loff_t)index << PAGE_SHIFT) >= i_size_read(inode)) {
		if (alloced) {
			ClearPageDirty(page);
			delete_from_page_cache(compound_head(page));
			shmem_recalc_inode(inode);
		}
		unlock_page(page);
		put_page(page);
		return -EINVAL;
	}
	*pagep = find_subpage(page, index);
	return 0;
}

int shmem_getpage(struct inode *inode, pgoff_t index, struct page **pagep, enum sgp_type sgp)
{
	return shmem_getpage_gfp(inode, index, pagep, sgp, mapping_gfp_mask(inode->i_mapping),
				 nullptr, nullptr, nullptr);
}

struct page *shmem_read_mapping_page_gfp(struct address_space *mapping, pgoff_t index, gfp_t gfp)
{
	struct inode *inode = mapping->host;
	struct page *page;
	int error = shmem_getpage_gfp(inode, index, &page, SGP_CACHE, gfp, nullptr, nullptr, nullptr);
	if (error)
		return (struct page *)ERR_PTR(error);
	unlock_page(page);
	return page;
}

/* No swap: every page stays in memory, dirty. */
static int shmem_writepage(struct page *page, struct writeback_control *wbc)
{
	set_page_dirty(page);
	if (wbc && wbc->for_reclaim)
		return AOP_WRITEPAGE_ACTIVATE;
	unlock_page(page);
	return 0;
}

/* --- reads, writes and faults ------------------------------------------------------------------ */

static int shmem_write_begin(struct file *file, struct address_space *mapping, loff_t pos,
			     unsigned int len, unsigned int flags, struct page **pagep, void **fsdata)
{
	struct inode *inode = mapping->host;
	struct shmem_inode_info *info = SHMEM_I(inode);
	(void)file;
	(void)flags;
	(void)fsdata;
	if (unlikely(info->seals & (F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_FUTURE_WRITE))) {
		if (info->seals & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE))
			return -EPERM;
		if ((info->seals & F_SEAL_GROW) && pos + len > inode->i_size)
			return -EPERM;
	}
	return shmem_getpage(inode, (pgoff_t)(pos >> PAGE_SHIFT), pagep, SGP_WRITE);
}

static int shmem_write_end(struct file *file, struct address_space *mapping, loff_t pos,
			   unsigned int len, unsigned int copied, struct page *page, void *fsdata)
{
	struct inode *inode = mapping->host;
	(void)file;
	(void)len;
	(void)fsdata;
	if (pos + copied > inode->i_size)
		i_size_write(inode, pos + copied);
	if (!PageUptodate(page)) {
		struct page *head = compound_head(page);
		if (head != page || PageTransHuge(head)) {
			/* The first write into a huge page: every other small page of it reads zero. */
			for (unsigned long i = 0; i < HPAGE_PMD_NR; i++)
				if (head + i != page)
					clear_highpage(head + i);
		}
		if (copied < PAGE_SIZE) {
			unsigned int from = pos & (PAGE_SIZE - 1);
			page_zero_range(page, 0, from);
			page_zero_range(page, from + copied, PAGE_SIZE);
		}
		SetPageUptodate(head);
	}
	set_page_dirty(page);
	unlock_page(page);
	put_page(page);
	return (int)copied;
}

static ssize_t shmem_file_read_iter(struct kiocb *iocb, struct iov_iter *to)
{
	struct file *file = iocb->ki_filp;
	struct inode *inode = file_inode(file);
	struct address_space *mapping = inode->i_mapping;
	loff_t pos = iocb->ki_pos;
	pgoff_t index = (pgoff_t)(pos >> PAGE_SHIFT);
	unsigned long offset = pos & (PAGE_SIZE - 1);
	ssize_t retval = 0;
	int error = 0;
	/* Readers other than user buffers (a stacking file system) get holes filled. */
	enum sgp_type sgp = iter_is_iovec(to) ? SGP_READ : SGP_CACHE;

	if (pos < 0)
		return -EINVAL;
	for (;;) {
		loff_t isize = i_size_read(inode);
		pgoff_t end_index = (pgoff_t)(isize >> PAGE_SHIFT);
		if (index > end_index)
			break;
		if (index == end_index && offset >= (isize & (PAGE_SIZE - 1)))
			break;

		struct page *page = nullptr;
		error = shmem_getpage(inode, index, &page, sgp);
		if (error) {
			if (error == -EINVAL)
				error = 0;
			break;
		}
		if (page) {
			if (sgp == SGP_CACHE)
				set_page_dirty(page);
			unlock_page(page);
		}

		/* Reads run without the inode lock: size again. */
		isize = i_size_read(inode);
		end_index = (pgoff_t)(isize >> PAGE_SHIFT);
		unsigned long nr = PAGE_SIZE;
		if (index >= end_index) {
			if (index > end_index) {
				if (page)
					put_page(page);
				break;
			}
			nr = isize & (PAGE_SIZE - 1);
			if (nr <= offset) {
				if (page)
					put_page(page);
				break;
			}
		}
		nr -= offset;

		size_t ret;
		if (page) {
			if (!offset)
				mark_page_accessed(page);
			ret = copy_page_to_iter(page, offset, nr, to);
			put_page(page);
		} else {
			ret = iov_iter_zero(nr, to);
		}
		retval += ret;
		offset += ret;
		index += offset >> PAGE_SHIFT;
		offset &= PAGE_SIZE - 1;
		if (!iov_iter_count(to))
			break;
		if (ret < nr) {
			error = -EFAULT;
			break;
		}
		cond_resched();
	}
	iocb->ki_pos = ((loff_t)index << PAGE_SHIFT) + offset;
	file_accessed(file);
	(void)mapping;
	return retval ? retval : error;
}

static vm_fault_t shmem_fault(struct vm_fault *vmf)
{
	struct vm_area_struct *vma = vmf->vma;
	struct inode *inode = file_inode(vma->vm_file);
	gfp_t gfp = mapping_gfp_mask(inode->i_mapping);
	vm_fault_t ret = VM_FAULT_LOCKED;
	if (unlikely(userfaultfd_missing(vma))) {
		/* A missing page of a registered range is the monitor's to fill. */
		struct page *page = find_get_page(inode->i_mapping, vmf->pgoff);
		if (!page)
			return handle_userfault(vmf, VM_UFFD_MISSING);
		put_page(page);
	}
	enum sgp_type sgp = SGP_CACHE;
	if ((vma->vm_flags & VM_NOHUGEPAGE) || test_bit(MMF_DISABLE_THP, &vma->vm_mm->flags))
		sgp = SGP_NOHUGE;
	else if (vma->vm_flags & VM_HUGEPAGE)
		sgp = SGP_HUGE;
	int error = shmem_getpage_gfp(inode, vmf->pgoff, &vmf->page, sgp, gfp, vma, vmf, &ret);
	if (error)
		return error == -ENOMEM ? VM_FAULT_OOM : VM_FAULT_SIGBUS;
	return ret;
}

/*
 * Writable shared mappings are counted in i_mmap_writable for as long as they may write, so
 * that F_SEAL_WRITE can refuse while one exists, and new ones can be refused after it.
 */
static bool shmem_vma_counts_writable(struct vm_area_struct *vma)
{
	return (vma->vm_flags & (VM_SHARED | VM_MAYWRITE)) == (VM_SHARED | VM_MAYWRITE);
}

static void shmem_vm_open(struct vm_area_struct *vma)
{
	if (vma->vm_file && shmem_vma_counts_writable(vma))
		atomic_inc(&vma->vm_file->f_mapping->i_mmap_writable);
}

static void shmem_vm_close(struct vm_area_struct *vma)
{
	if (vma->vm_file && shmem_vma_counts_writable(vma))
		atomic_dec(&vma->vm_file->f_mapping->i_mmap_writable);
}

static int shmem_set_policy(struct vm_area_struct *vma, struct mempolicy *mpol)
{
	struct inode *inode = file_inode(vma->vm_file);
	return mpol_set_shared_policy(&SHMEM_I(inode)->policy, vma, mpol);
}

static struct mempolicy *shmem_get_policy(struct vm_area_struct *vma, unsigned long addr)
{
	struct inode *inode = file_inode(vma->vm_file);
	pgoff_t index = ((addr - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
	return mpol_shared_policy_lookup(&SHMEM_I(inode)->policy, index);
}

const struct vm_operations_struct shmem_vm_ops = {
	.open = shmem_vm_open,
	.close = shmem_vm_close,
	.fault = shmem_fault,
	.map_pages = filemap_map_pages,
	.set_policy = shmem_set_policy,
	.get_policy = shmem_get_policy,
};

int shmem_mfill_atomic_pte(struct mm_struct *dst_mm, pmd_t *dst_pmd,
			   struct vm_area_struct *dst_vma, unsigned long dst_addr, const void *src)
{
	struct inode *inode = file_inode(dst_vma->vm_file);
	struct shmem_inode_info *info = SHMEM_I(inode);
	struct address_space *mapping = inode->i_mapping;
	gfp_t gfp = mapping_gfp_mask(mapping);
	pgoff_t pgoff = ((dst_addr - dst_vma->vm_start) >> PAGE_SHIFT) + dst_vma->vm_pgoff;
	int ret;

	struct page *page = shmem_alloc_and_acct_page(gfp, inode, pgoff, false);
	if (IS_ERR(page))
		return (int)PTR_ERR(page);
	if (src)
		memcpy(page_address(page), src, PAGE_SIZE);
	else
		clear_highpage(page);
	SetPageUptodate(page);

	pgoff_t max_off = (pgoff_t)DIV_ROUND_UP(i_size_read(inode), PAGE_SIZE);
	ret = -EFAULT;
	if (pgoff >= max_off)
		goto out_release;
	ret = add_to_page_cache_locked(page, mapping, pgoff,
				       gfp & (__GFP_RECLAIM | __GFP_IO | __GFP_FS | __GFP_NOWARN));
	if (ret)
		goto out_release;
	{
		pte_t entry = mk_pte(page, dst_vma->vm_page_prot);
		if (dst_vma->vm_flags & VM_WRITE)
			entry = pte_mkwrite(pte_mkdirty(entry));
		else
			set_page_dirty(page);
		spinlock_t *ptl;
		pte_t *dst_pte = pte_offset_map_lock(dst_mm, dst_pmd, dst_addr, &ptl);
		max_off = (pgoff_t)DIV_ROUND_UP(i_size_read(inode), PAGE_SIZE);
		ret = -EFAULT;
		if (pgoff >= max_off)
			goto out_release_uncharge_unlock;
		ret = -EEXIST;
		if (!pte_none(*dst_pte))
			goto out_release_uncharge_unlock;
		lru_cache_add_anon(page);
		spin_lock_irq(&info->lock);
		info->alloced++;
		inode->i_blocks += SECTORS_PER_PAGE;
		shmem_recalc_inode_locked(inode);
		spin_unlock_irq(&info->lock);
		add_mm_counter(dst_mm, MM_SHMEMPAGES, 1);
		page_add_file_rmap(page, false);
		set_pte_at(dst_mm, dst_addr, dst_pte, entry);
		pte_unmap_unlock(dst_pte, ptl);
		unlock_page(page);
		return 0;
out_release_uncharge_unlock:
		pte_unmap_unlock(dst_pte, ptl);
		ClearPageDirty(page);
		delete_from_page_cache(page);
	}
out_release:
	unlock_page(page);
	put_page(page);
	shmem_inode_unacct_blocks(inode, 1);
	return ret;
}

/* Takes a writable-mapping count unless writable mappings are denied (F_SEAL_WRITE). */
static int shmem_map_writable(struct address_space *mapping)
{
	int c = atomic_read(&mapping->i_mmap_writable);
	do {
		if (c < 0)
			return -EPERM;
	} while (!atomic_try_cmpxchg(&mapping->i_mmap_writable, &c, c + 1));
	return 0;
}

static int shmem_mmap(struct file *file, struct vm_area_struct *vma)
{
	struct shmem_inode_info *info = SHMEM_I(file_inode(file));

	if (info->seals & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE)) {
		if ((vma->vm_flags & VM_SHARED) && (vma->vm_flags & VM_WRITE))
			return -EPERM;
		/* A read-only shared mapping may not become writable later. */
		if (vma->vm_flags & VM_SHARED)
			vma->vm_flags &= ~VM_MAYWRITE;
	}
	if (shmem_vma_counts_writable(vma)) {
		int error = shmem_map_writable(file->f_mapping);
		if (error)
			return error;
	}
	file_accessed(file);
	vma->vm_ops = &shmem_vm_ops;
	/* khugepaged may gather the file's small pages into huge ones. */
	khugepaged_enter(vma, vma->vm_flags);
	return 0;
}

/*
 * SHM_LOCK and SHM_UNLOCK. Charging the user's locked-memory limit belongs with System V
 * shared memory, which is not built: locking only keeps the object off swap (there is none).
 * The caller serialises.
 */
int shmem_lock(struct file *file, int lock, struct user_struct *user)
{
	struct inode *inode = file_inode(file);
	struct shmem_inode_info *info = SHMEM_I(inode);
	if (lock && !(info->flags & SHMEM_FLAG_LOCKED)) {
		info->flags |= SHMEM_FLAG_LOCKED;
		mapping_set_unevictable(file->f_mapping);
	} else if (!lock && (info->flags & SHMEM_FLAG_LOCKED) && user) {
		info->flags &= ~SHMEM_FLAG_LOCKED;
		clear_bit(AS_UNEVICTABLE, &file->f_mapping->flags);
	}
	return 0;
}

/* Pages go back to the evictable lists once reclaim keeps such lists for shmem. */
void shmem_unlock_mapping(struct address_space *mapping)
{
	(void)mapping;
}

/* Nothing of a shmem object is ever in swap: there is no swap. */
unsigned long shmem_swap_usage(struct vm_area_struct *vma)
{
	(void)vma;
	return 0;
}

unsigned long shmem_partial_swap_usage(struct address_space *mapping, pgoff_t start, pgoff_t end)
{
	(void)mapping;
	(void)start;
	(void)end;
	return 0;
}

/* swapoff: no shmem page can be in a swap area. */
int shmem_unuse(unsigned int type, bool frontswap, unsigned long *fs_pages_to_unuse)
{
	(void)type;
	(void)frontswap;
	(void)fs_pages_to_unuse;
	return 0;
}

bool vma_is_shmem(struct vm_area_struct *vma)
{
	return vma->vm_ops == &shmem_vm_ops;
}

/* --- truncation and hole punching -------------------------------------------------------------- */

/* Drops the pages of a failed pre-allocation: only those not yet up to date. */
static void shmem_unfalloc_range(struct inode *inode, pgoff_t start, pgoff_t end)
{
	struct address_space *mapping = inode->i_mapping;
	struct page *pages[15];
	pgoff_t index = start;
	while (index < end) {
		unsigned int n = find_get_pages_range(mapping, &index, end - 1, 15, pages);
		if (!n)
			break;
		for (unsigned int i = 0; i < n; i++) {
			struct page *page = pages[i];
			lock_page(page);
			if (page->mapping == mapping && !PageUptodate(page))
				truncate_inode_page(mapping, page);
			unlock_page(page);
			put_page(page);
		}
		cond_resched();
		if (index == 0 || index == (pgoff_t)-1)
			break;
	}
}

/*
 * Huge pages meeting [lstart, lend] (lend -1: to the end) go before the small pages: one lying
 * wholly inside the range leaves the cache whole; one the range starts or ends inside is split,
 * and when it cannot be (pinned) the small pages the range covers are zeroed in place instead.
 */
static void shmem_undo_huge_range(struct inode *inode, loff_t lstart, loff_t lend)
{
	struct address_space *mapping = inode->i_mapping;
	pgoff_t last = lend == (loff_t)-1 ? SHMEM_MAX_INDEX : (pgoff_t)(lend >> PAGE_SHIFT);
	unsigned long idx = round_down((pgoff_t)(lstart >> PAGE_SHIFT), (pgoff_t)HPAGE_PMD_NR);
	if (!READ_ONCE(mapping->nrpages))
		return;
	while (idx <= last) {
		spin_lock_irq(&mapping->i_pages.xa_lock);
		struct page *page = (struct page *)xa_find(&mapping->i_pages, &idx, last, XA_PRESENT);
		if (page && !xa_is_value(page) && PageTransHuge(page))
			get_page(page);
		else if (page)
			page = (struct page *)1; /* a small page: step past it */
		spin_unlock_irq(&mapping->i_pages.xa_lock);
		if (!page)
			break;
		if (page == (struct page *)1) {
			idx++;
			continue;
		}
		lock_page(page);
		if (page->mapping != mapping || !PageTransHuge(page)) {
			/* Split or truncated meanwhile: look at the same index again. */
			unlock_page(page);
			put_page(page);
			continue;
		}
		pgoff_t hindex = page->index;
		loff_t hstart = (loff_t)hindex << PAGE_SHIFT;
		loff_t hend = hstart + HPAGE_PMD_SIZE - 1;
		if (lstart <= hstart && (lend == (loff_t)-1 || lend >= hend)) {
			if (page_mapped(page))
				unmap_mapping_range(mapping, hstart, HPAGE_PMD_SIZE, 0);
			cancel_dirty_page(page);
			delete_from_page_cache(page);
			unlock_page(page);
			put_page(page);
		} else if (split_huge_page(page) == 0) {
			unlock_page(page);
			put_page(page);
			/* Only small pages now: the ordinary truncation takes them. */
		} else {
			pgoff_t first = (pgoff_t)((lstart + PAGE_SIZE - 1) >> PAGE_SHIFT);
			pgoff_t stop = lend == (loff_t)-1 ? hindex + HPAGE_PMD_NR : (pgoff_t)((lend + 1) >> PAGE_SHIFT);
			for (pgoff_t i = max(first, hindex); i < min(stop, hindex + HPAGE_PMD_NR); i++)
				clear_highpage(page + (i - hindex));
			unlock_page(page);
			put_page(page);
			shmem_add_to_shrinklist(inode);
		}
		idx = hindex + HPAGE_PMD_NR;
		cond_resched();
	}
}

static void shmem_undo_range(struct inode *inode, loff_t lstart, loff_t lend, bool unfalloc)
{
	if (!unfalloc)
		shmem_undo_huge_range(inode, lstart, lend);
	if (unfalloc) {
		pgoff_t start = (pgoff_t)((lstart + PAGE_SIZE - 1) >> PAGE_SHIFT);
		pgoff_t end = (pgoff_t)((lend + 1) >> PAGE_SHIFT);
		shmem_unfalloc_range(inode, start, end);
	} else {
		truncate_inode_pages_range(inode->i_mapping, lstart, lend);
	}
	shmem_recalc_inode(inode);
}

void shmem_truncate_range(struct inode *inode, loff_t lstart, loff_t lend)
{
	shmem_undo_range(inode, lstart, lend, false);
	inode->i_ctime = inode->i_mtime = current_time(inode);
}

int shmem_setattr(struct dentry *dentry, struct iattr *attr)
{
	struct inode *inode = d_inode(dentry);
	struct shmem_inode_info *info = SHMEM_I(inode);
	int error = setattr_prepare(dentry, attr);
	if (error)
		return error;

	if (S_ISREG(inode->i_mode) && (attr->ia_valid & SETATTR_SIZE)) {
		loff_t oldsize = inode->i_size;
		loff_t newsize = attr->ia_size;
		if ((newsize < oldsize && (info->seals & F_SEAL_SHRINK)) ||
		    (newsize > oldsize && (info->seals & F_SEAL_GROW)))
			return -EPERM;
		if (newsize != oldsize) {
			error = shmem_reacct_size(info->flags, oldsize, newsize);
			if (error)
				return error;
			i_size_write(inode, newsize);
			inode->i_ctime = inode->i_mtime = current_time(inode);
		}
		if (newsize <= oldsize) {
			loff_t holebegin = round_up(newsize, PAGE_SIZE);
			if (oldsize > holebegin)
				unmap_mapping_range(inode->i_mapping, holebegin, 0, 1);
			if (info->alloced)
				shmem_truncate_range(inode, newsize, (loff_t)-1);
			if (oldsize > holebegin)
				unmap_mapping_range(inode->i_mapping, holebegin, 0, 1);
		}
	}
	setattr_copy(inode, attr);
	if (attr->ia_valid & SETATTR_MODE)
		return posix_acl_chmod(inode, inode->i_mode);
	return 0;
}

/* --- fallocate and seeking --------------------------------------------------------------------- */

/* The record of a running pre-allocation or hole punch, published through i_private. */
struct shmem_falloc {
	wait_queue_head_t *waitq;
	pgoff_t start;
	pgoff_t next;
	pgoff_t nr_falloced;
	pgoff_t nr_unswapped;
};

static long shmem_fallocate(struct file *file, int mode, loff_t offset, loff_t len)
{
	struct inode *inode = file_inode(file);
	struct shmem_sb_info *sbinfo = SHMEM_SB(inode->i_sb);
	struct shmem_inode_info *info = SHMEM_I(inode);
	struct shmem_falloc shmem_falloc;
	long error;

	if (mode & ~(FALLOC_KEEP_SIZE | FALLOC_PUNCH_HOLE))
		return -EOPNOTSUPP;
	inode_lock(inode);

	if (mode & FALLOC_PUNCH_HOLE) {
		loff_t unmap_start = round_up(offset, PAGE_SIZE);
		loff_t unmap_end = round_down(offset + len, PAGE_SIZE) - 1;
		DECLARE_WAIT_QUEUE_HEAD_ONSTACK(shmem_falloc_waitq);

		if (info->seals & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE)) {
			error = -EPERM;
			goto out;
		}
		shmem_falloc.waitq = &shmem_falloc_waitq;
		shmem_falloc.start = (pgoff_t)(unmap_start >> PAGE_SHIFT);
		shmem_falloc.next = (pgoff_t)((unmap_end + 1) >> PAGE_SHIFT);
		spin_lock(&inode->i_lock);
		inode->i_private = &shmem_falloc;
		spin_unlock(&inode->i_lock);

		if (unmap_end > unmap_start)
			unmap_mapping_range(file->f_mapping, unmap_start, 1 + unmap_end - unmap_start, 0);
		shmem_truncate_range(inode, offset, offset + len - 1);

		spin_lock(&inode->i_lock);
		inode->i_private = nullptr;
		wake_up_all(&shmem_falloc_waitq);
		spin_unlock(&inode->i_lock);
		error = 0;
		goto out;
	}

	error = inode_newsize_ok(inode, offset + len);
	if (error)
		goto out;
	if ((info->seals & F_SEAL_GROW) && offset + len > inode->i_size) {
		error = -EPERM;
		goto out;
	}
	{
		pgoff_t start = (pgoff_t)(offset >> PAGE_SHIFT);
		pgoff_t end = (pgoff_t)((offset + len + PAGE_SIZE - 1) >> PAGE_SHIFT);
		/* Larger than the whole mount: refuse before allocating anything. */
		if (sbinfo->max_blocks && end - start > sbinfo->max_blocks) {
			error = -ENOSPC;
			goto out;
		}
		shmem_falloc.waitq = nullptr;
		shmem_falloc.start = start;
		shmem_falloc.next = start;
		shmem_falloc.nr_falloced = 0;
		shmem_falloc.nr_unswapped = 0;
		spin_lock(&inode->i_lock);
		inode->i_private = &shmem_falloc;
		spin_unlock(&inode->i_lock);

		for (pgoff_t index = start; index < end; index++) {
			struct page *page;
			if (signal_pending(current))
				error = -EINTR;
			else if (shmem_falloc.nr_unswapped > shmem_falloc.nr_falloced)
				error = -ENOMEM;
			else
				error = shmem_getpage(inode, index, &page, SGP_FALLOC);
			if (error) {
				/* Remove this call's new pages; earlier data and fresh writes stay. */
				if (index > start)
					shmem_undo_range(inode, (loff_t)start << PAGE_SHIFT,
							 ((loff_t)index << PAGE_SHIFT) - 1, true);
				goto undone;
			}
			shmem_falloc.next++;
			if (!PageUptodate(page))
				shmem_falloc.nr_falloced++;
			set_page_dirty(page);
			unlock_page(page);
			put_page(page);
			cond_resched();
		}
		if (!(mode & FALLOC_KEEP_SIZE) && offset + len > inode->i_size)
			i_size_write(inode, offset + len);
		inode->i_ctime = current_time(inode);
	}
undone:
	spin_lock(&inode->i_lock);
	inode->i_private = nullptr;
	spin_unlock(&inode->i_lock);
out:
	inode_unlock(inode);
	return error;
}

/* Data is an up-to-date page; a hole is an empty slot or a page not yet written. */
static pgoff_t shmem_seek_hole_data(struct address_space *mapping, pgoff_t index, pgoff_t end,
				    int whence)
{
	while (index < end) {
		spin_lock_irq(&mapping->i_pages.xa_lock);
		struct page *page = (struct page *)xa_load(&mapping->i_pages, index);
		bool data = page && (xa_is_value(page) || PageUptodate(page));
		if (!page) {
			/* Skip to the next present entry in one step. */
			unsigned long next = index;
			void *e = xa_find(&mapping->i_pages, &next, end - 1, XA_PRESENT);
			spin_unlock_irq(&mapping->i_pages.xa_lock);
			if (whence == SEEK_HOLE)
				return index;
			if (!e)
				return end;
			index = next;
			continue;
		}
		spin_unlock_irq(&mapping->i_pages.xa_lock);
		if (data == (whence == SEEK_DATA))
			return index;
		index++;
		if ((index & 63) == 0)
			cond_resched();
	}
	return end;
}

static loff_t shmem_file_llseek(struct file *file, loff_t offset, int whence)
{
	struct address_space *mapping = file->f_mapping;
	struct inode *inode = mapping->host;

	if (whence != SEEK_DATA && whence != SEEK_HOLE)
		return generic_file_llseek_size(file, offset, whence, MAX_LFS_FILESIZE,
						i_size_read(inode));
	inode_lock(inode);
	if (offset < 0 || offset >= inode->i_size) {
		offset = -ENXIO;
	} else {
		pgoff_t start = (pgoff_t)(offset >> PAGE_SHIFT);
		pgoff_t end = (pgoff_t)((inode->i_size + PAGE_SIZE - 1) >> PAGE_SHIFT);
		loff_t newoff = (loff_t)shmem_seek_hole_data(mapping, start, end, whence) << PAGE_SHIFT;
		if (newoff > offset) {
			if (newoff < inode->i_size)
				offset = newoff;
			else if (whence == SEEK_DATA)
				offset = -ENXIO;
			else
				offset = inode->i_size;
		}
	}
	if (offset >= 0)
		offset = vfs_setpos(file, offset, MAX_LFS_FILESIZE);
	inode_unlock(inode);
	return offset;
}

/* --- eviction ----------------------------------------------------------------------------------- */

void shmem_evict_inode(struct inode *inode)
{
	struct shmem_inode_info *info = SHMEM_I(inode);

	if (inode->i_mapping->a_ops == &shmem_aops) {
		shmem_unacct_size(info->flags, inode->i_size);
		inode->i_size = 0;
		shmem_truncate_range(inode, 0, (loff_t)-1);
		struct shmem_sb_info *sbinfo = SHMEM_SB(inode->i_sb);
		if (!list_empty(&info->shrinklist)) {
			spin_lock(&sbinfo->shrinklist_lock);
			if (!list_empty(&info->shrinklist)) {
				list_del_init(&info->shrinklist);
				sbinfo->shrinklist_len--;
			}
			spin_unlock(&sbinfo->shrinklist_lock);
		}
	}
	shmem_evict_xattrs(inode);
	mpol_free_shared_policy(&info->policy);
	WARN_ON(inode->i_blocks);
	shmem_free_inode(inode->i_sb);
	clear_inode(inode);
}

/* --- operations tables ------------------------------------------------------------------------- */

bool shmem_mapping(struct address_space *mapping)
{
	return mapping->a_ops == &shmem_aops;
}

const struct address_space_operations shmem_aops = {
	.writepage = shmem_writepage,
	.set_page_dirty = __set_page_dirty_no_writeback,
	.write_begin = shmem_write_begin,
	.write_end = shmem_write_end,
};

const struct file_operations shmem_file_operations = {
	.llseek = shmem_file_llseek,
	.read_iter = shmem_file_read_iter,
	.write_iter = generic_file_write_iter,
	.mmap = shmem_mmap,
	.fsync = noop_fsync,
	.get_unmapped_area = shmem_get_unmapped_area,
	.splice_write = iter_file_splice_write,
	.splice_read = generic_file_splice_read,
	.fallocate = shmem_fallocate,
};
