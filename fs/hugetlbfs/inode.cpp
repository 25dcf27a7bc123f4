/*
 * hugetlbfs: an in-memory file system whose regular files hold their data only in huge pages
 * of one pool, one page-cache entry per huge page. Files are mapped (faults fill them) or
 * read, never written with write(2). Internal instances, one per pool size, give the unnamed
 * files of MAP_HUGETLB, SHM_HUGETLB and MFD_HUGETLB.
 */
#include <quarn/hugetlb.h>
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/fs.h>
#include <quarn/fs_context.h>
#include <quarn/fs_parser.h>
#include <quarn/dcache.h>
#include <quarn/mount.h>
#include <quarn/pagemap.h>
#include <quarn/pagevec.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/err.h>
#include <quarn/stat.h>
#include <quarn/uio.h>
#include <quarn/seq_file.h>
#include <quarn/sched.h>
#include <quarn/sched/signal.h>
#include <quarn/capability.h>
#include <quarn/cred.h>
#include <quarn/i_mmap.h>
#include <quarn/falloc.h>
#include <quarn/fcntl.h>
#include <quarn/mman.h>
#include <quarn/memfd.h>
#include <quarn/namei.h>
#include <quarn/swap.h>
#include <quarn/printk.h>
#include <quarn/user_namespace.h>

#define HUGETLBFS_MAGIC 0x958458f6

enum hugetlbfs_size_type { NO_SIZE, SIZE_STD, SIZE_PERCENT };

struct hugetlbfs_fs_context {
	struct hstate *hstate;
	unsigned long long max_size_opt;
	unsigned long long min_size_opt;
	long max_hpages;
	long nr_inodes;
	long min_hpages;
	enum hugetlbfs_size_type max_val_type;
	enum hugetlbfs_size_type min_val_type;
	kuid_t uid;
	kgid_t gid;
	umode_t mode;
};

struct hugetlbfs_sb_info {
	long max_inodes;
	long free_inodes;
	spinlock_t stat_lock;
	struct hstate *hstate;
	struct hugepage_subpool *spool;
	kuid_t uid;
	kgid_t gid;
	umode_t mode;
};

struct hugetlbfs_inode_info {
	struct inode vfs_inode;
	unsigned int seals;
};

static inline struct hugetlbfs_sb_info *HUGETLBFS_SB(struct super_block *sb)
{
	return (struct hugetlbfs_sb_info *)sb->s_fs_info;
}

static inline struct hugetlbfs_inode_info *HUGETLBFS_I(struct inode *inode)
{
	return container_of(inode, struct hugetlbfs_inode_info, vfs_inode);
}

static struct kmem_cache *hugetlbfs_inode_cachep;
static struct vfsmount *hugetlbfs_vfsmount[HUGE_MAX_HSTATE];

namespace {
extern const struct super_operations hugetlbfs_ops;
extern const struct address_space_operations hugetlbfs_aops;
extern const struct inode_operations hugetlbfs_dir_inode_operations;
extern const struct inode_operations hugetlbfs_inode_operations;
} // namespace

struct hstate *hstate_inode(struct inode *i)
{
	return HUGETLBFS_SB(i->i_sb)->hstate;
}

struct hstate *hstate_file(struct file *f)
{
	return hstate_inode(file_inode(f));
}

struct hugepage_subpool *subpool_inode(struct inode *inode)
{
	return HUGETLBFS_SB(inode->i_sb)->spool;
}

struct resv_map *inode_resv_map(struct inode *inode)
{
	return (struct resv_map *)inode->i_mapping->private_data;
}

unsigned int *hugetlbfs_seals(struct inode *inode)
{
	return &HUGETLBFS_I(inode)->seals;
}

bool is_file_hugepages(struct file *file)
{
	return file->f_op == &hugetlbfs_file_operations;
}

/* --- file data ---------------------------------------------------------------------------- */

static int hugetlbfs_file_mmap(struct file *file, struct vm_area_struct *vma)
{
	struct inode *inode = file_inode(file);
	struct hstate *h = hstate_file(file);
	vma->vm_flags |= VM_HUGETLB | VM_DONTEXPAND;
	vma->vm_ops = &hugetlb_vm_ops;
	if (HUGETLBFS_I(inode)->seals & F_SEAL_FUTURE_WRITE) {
		if ((vma->vm_flags & VM_SHARED) && (vma->vm_flags & VM_WRITE))
			return -EPERM;
		if (vma->vm_flags & VM_SHARED)
			vma->vm_flags &= ~VM_MAYWRITE;
	}
	/* The byte offset must be representable and aligned to the huge page. */
	if (vma->vm_pgoff & (~0UL >> (PAGE_SHIFT + 1)) << (64 - PAGE_SHIFT - 1))
		return -EINVAL;
	if (vma->vm_pgoff & ((1UL << huge_page_order(h)) - 1))
		return -EINVAL;
	loff_t vma_len = (loff_t)(vma->vm_end - vma->vm_start);
	loff_t len = vma_len + ((loff_t)vma->vm_pgoff << PAGE_SHIFT);
	if (len < vma_len)
		return -EINVAL;
	inode_lock(inode);
	file_accessed(file);
	int ret = -ENOMEM;
	if (hugetlb_reserve_pages(inode, (long)(vma->vm_pgoff >> huge_page_order(h)),
				  (long)(len >> huge_page_shift(h)), vma, vma->vm_flags))
		goto out;
	ret = 0;
	if ((vma->vm_flags & VM_WRITE) && inode->i_size < len)
		i_size_write(inode, len);
out:
	inode_unlock(inode);
	return ret;
}

static ssize_t hugetlbfs_read_iter(struct kiocb *iocb, struct iov_iter *to)
{
	struct file *file = iocb->ki_filp;
	struct hstate *h = hstate_file(file);
	struct address_space *mapping = file->f_mapping;
	struct inode *inode = mapping->host;
	unsigned long index = (unsigned long)(iocb->ki_pos >> huge_page_shift(h));
	unsigned long offset = (unsigned long)iocb->ki_pos & ~huge_page_mask(h);
	ssize_t retval = 0;
	while (iov_iter_count(to)) {
		loff_t isize = i_size_read(inode);
		if (!isize)
			break;
		unsigned long end_index = (unsigned long)((isize - 1) >> huge_page_shift(h));
		if (index > end_index)
			break;
		unsigned long nr = huge_page_size(h);
		if (index == end_index) {
			nr = (unsigned long)((isize - 1) & ~huge_page_mask(h)) + 1;
			if (nr <= offset)
				break;
		}
		nr -= offset;
		struct page *page = find_lock_page(mapping, index);
		size_t copied;
		if (unlikely(page == nullptr)) {
			copied = iov_iter_zero(min((size_t)nr, iov_iter_count(to)), to);
		} else {
			unlock_page(page);
			copied = 0;
			unsigned long off = offset;
			size_t left = min((size_t)nr, iov_iter_count(to));
			while (left) {
				unsigned long i = off >> PAGE_SHIFT;
				size_t chunk = min(left, (size_t)(PAGE_SIZE - (off & ~PAGE_MASK)));
				size_t n = copy_page_to_iter(page + i, off & ~PAGE_MASK, chunk, to);
				copied += n;
				off += n;
				left -= n;
				if (n < chunk)
					break;
			}
			put_page(page);
		}
		offset += copied;
		retval += (ssize_t)copied;
		if (copied != nr && iov_iter_count(to)) {
			if (!retval)
				retval = -EFAULT;
			break;
		}
		index += offset >> huge_page_shift(h);
		offset &= ~huge_page_mask(h);
	}
	iocb->ki_pos = ((loff_t)index << huge_page_shift(h)) + (loff_t)offset;
	return retval;
}

/* Unmaps huge-page offsets [start, end) of the file (end 0: to the end) from every mapping. */
static void hugetlb_vmdelete_list(struct rb_root_cached *root, pgoff_t start, pgoff_t end)
{
	struct vm_area_struct *vma;
	vma_interval_tree_foreach(vma, root, start, end ? end - 1 : ULONG_MAX) {
		unsigned long v_offset, v_end;
		if (start < vma->vm_pgoff)
			v_offset = 0;
		else
			v_offset = (start - vma->vm_pgoff) << PAGE_SHIFT;
		if (!end) {
			v_end = vma->vm_end;
		} else {
			v_end = ((end - vma->vm_pgoff) << PAGE_SHIFT) + vma->vm_start;
			if (v_end > vma->vm_end)
				v_end = vma->vm_end;
		}
		unmap_hugepage_range(vma, vma->vm_start + v_offset, v_end, nullptr);
	}
}

static void remove_huge_page(struct page *page)
{
	ClearPageDirty(page);
	ClearPageUptodate(page);
	struct address_space *mapping = page->mapping;
	spin_lock_irq(&mapping->i_pages.xa_lock);
	__xa_erase(&mapping->i_pages, page->index);
	mapping->nrpages--;
	spin_unlock_irq(&mapping->i_pages.xa_lock);
	page->mapping = nullptr;
	put_page(page); /* the cache's reference */
}

static void remove_inode_hugepages(struct inode *inode, loff_t lstart, loff_t lend)
{
	struct hstate *h = hstate_inode(inode);
	struct address_space *mapping = &inode->i_data;
	const pgoff_t start = (pgoff_t)(lstart >> huge_page_shift(h));
	const pgoff_t end = (pgoff_t)(lend >> huge_page_shift(h));
	bool truncate_op = (lend == LLONG_MAX);
	long freed = 0;
	for (pgoff_t idx = start; idx < end;) {
		struct page *page = nullptr;
		spin_lock_irq(&mapping->i_pages.xa_lock);
		unsigned long found = idx;
		page = (struct page *)xa_find(&mapping->i_pages, &found, end - 1, XA_PRESENT);
		if (page)
			get_page(page);
		spin_unlock_irq(&mapping->i_pages.xa_lock);
		if (!page)
			break;
		idx = found;
		u32 hash = hugetlb_fault_mutex_hash(mapping, idx);
		mutex_lock(&hugetlb_fault_mutex_table[hash]);
		/* Only a hole punch can meet a mapped page: truncation unmapped first. */
		if (unlikely(atomic_read(&page[1].compound_mapcount) >= 0)) {
			i_mmap_lock_write(mapping);
			hugetlb_vmdelete_list(&mapping->i_mmap, idx, idx + 1);
			i_mmap_unlock_write(mapping);
		}
		lock_page(page);
		if (page->mapping == mapping) {
			remove_huge_page(page);
			freed++;
			if (!truncate_op) {
				if (unlikely(hugetlb_unreserve_pages(inode, (long)idx, (long)idx + 1, 1)))
					hugetlb_fix_reserve_counts(inode);
			}
		}
		unlock_page(page);
		put_page(page);
		mutex_unlock(&hugetlb_fault_mutex_table[hash]);
		idx++;
		cond_resched();
	}
	if (truncate_op)
		(void)hugetlb_unreserve_pages(inode, (long)start, LONG_MAX, freed);
}

static void hugetlbfs_evict_inode(struct inode *inode)
{
	remove_inode_hugepages(inode, 0, LLONG_MAX);
	struct resv_map *resv_map = (struct resv_map *)inode->i_mapping->private_data;
	if (resv_map)
		kref_put(&resv_map->refs, resv_map_release);
	inode->i_mapping->private_data = nullptr;
	clear_inode(inode);
}

static int hugetlb_vmtruncate(struct inode *inode, loff_t offset)
{
	struct address_space *mapping = inode->i_mapping;
	struct hstate *h = hstate_inode(inode);
	BUG_ON(offset & ~huge_page_mask(h));
	pgoff_t pgoff = (pgoff_t)(offset >> PAGE_SHIFT);
	i_size_write(inode, offset);
	i_mmap_lock_write(mapping);
	if (!RB_EMPTY_ROOT(&mapping->i_mmap.rb_root))
		hugetlb_vmdelete_list(&mapping->i_mmap, pgoff, 0);
	i_mmap_unlock_write(mapping);
	remove_inode_hugepages(inode, offset, LLONG_MAX);
	return 0;
}

static long hugetlbfs_punch_hole(struct inode *inode, loff_t offset, loff_t len)
{
	struct hstate *h = hstate_inode(inode);
	loff_t hpage_size = (loff_t)huge_page_size(h);
	loff_t hole_start = (offset + hpage_size - 1) & ~(hpage_size - 1);
	loff_t hole_end = (offset + len) & ~(hpage_size - 1);
	if (hole_end > hole_start) {
		struct address_space *mapping = inode->i_mapping;
		inode_lock(inode);
		unsigned int seals = HUGETLBFS_I(inode)->seals;
		if (seals & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE)) {
			inode_unlock(inode);
			return -EPERM;
		}
		i_mmap_lock_write(mapping);
		if (!RB_EMPTY_ROOT(&mapping->i_mmap.rb_root))
			hugetlb_vmdelete_list(&mapping->i_mmap, (pgoff_t)(hole_start >> PAGE_SHIFT),
					      (pgoff_t)(hole_end >> PAGE_SHIFT));
		i_mmap_unlock_write(mapping);
		remove_inode_hugepages(inode, hole_start, hole_end);
		inode_unlock(inode);
	}
	return 0;
}

static long hugetlbfs_fallocate(struct file *file, int mode, loff_t offset, loff_t len)
{
	struct inode *inode = file_inode(file);
	struct address_space *mapping = inode->i_mapping;
	struct hstate *h = hstate_inode(inode);
	if (mode & ~(FALLOC_KEEP_SIZE | FALLOC_PUNCH_HOLE))
		return -EOPNOTSUPP;
	if (mode & FALLOC_PUNCH_HOLE)
		return hugetlbfs_punch_hole(inode, offset, len);
	loff_t hpage_size = (loff_t)huge_page_size(h);
	int hpage_shift = (int)huge_page_shift(h);
	pgoff_t start = (pgoff_t)(offset >> hpage_shift);
	pgoff_t end = (pgoff_t)((offset + len + hpage_size - 1) >> hpage_shift);
	inode_lock(inode);
	long error = inode_newsize_ok(inode, offset + len);
	if (error)
		goto out;
	if ((HUGETLBFS_I(inode)->seals & F_SEAL_GROW) && offset + len > inode->i_size) {
		error = -EPERM;
		goto out;
	}
	{
		/* A pseudo mapping of the file: the allocator charges it like a shared mapping. */
		struct vm_area_struct pseudo_vma;
		memset(&pseudo_vma, 0, sizeof(pseudo_vma));
		pseudo_vma.vm_flags = VM_HUGETLB | VM_MAYSHARE | VM_SHARED;
		pseudo_vma.vm_file = file;
		for (pgoff_t index = start; index < end; index++) {
			cond_resched();
			if (signal_pending(current)) {
				error = -EINTR;
				break;
			}
			unsigned long addr = index << hpage_shift;
			u32 hash = hugetlb_fault_mutex_hash(mapping, index);
			mutex_lock(&hugetlb_fault_mutex_table[hash]);
			struct page *page = find_get_page(mapping, index);
			if (page) {
				put_page(page);
				mutex_unlock(&hugetlb_fault_mutex_table[hash]);
				continue;
			}
			page = alloc_huge_page(&pseudo_vma, addr, 0);
			if (IS_ERR(page)) {
				mutex_unlock(&hugetlb_fault_mutex_table[hash]);
				error = PTR_ERR(page);
				goto out;
			}
			for (unsigned long i = 0; i < pages_per_huge_page(h); i++)
				clear_highpage(page + i);
			__SetPageUptodate(page);
			error = huge_add_to_page_cache(page, mapping, index);
			if (unlikely(error)) {
				put_page(page);
				mutex_unlock(&hugetlb_fault_mutex_table[hash]);
				goto out;
			}
			mutex_unlock(&hugetlb_fault_mutex_table[hash]);
			set_page_huge_active(page);
			unlock_page(page);
			put_page(page);
		}
	}
	if (!(mode & FALLOC_KEEP_SIZE) && offset + len > inode->i_size)
		i_size_write(inode, offset + len);
	inode->i_ctime = current_time(inode);
out:
	inode_unlock(inode);
	return error;
}

static int hugetlbfs_setattr(struct dentry *dentry, struct iattr *attr)
{
	struct inode *inode = d_inode(dentry);
	struct hstate *h = hstate_inode(inode);
	int error = setattr_prepare(dentry, attr);
	if (error)
		return error;
	if (attr->ia_valid & SETATTR_SIZE) {
		loff_t oldsize = inode->i_size, newsize = attr->ia_size;
		if (newsize & ~huge_page_mask(h))
			return -EINVAL;
		unsigned int seals = HUGETLBFS_I(inode)->seals;
		if ((newsize < oldsize && (seals & F_SEAL_SHRINK)) ||
		    (newsize > oldsize && (seals & F_SEAL_GROW)))
			return -EPERM;
		error = hugetlb_vmtruncate(inode, newsize);
		if (error)
			return error;
	}
	setattr_copy(inode, attr);
	mark_inode_dirty(inode);
	return 0;
}

static int hugetlbfs_fsync(struct file *, loff_t, loff_t, int)
{
	return 0;
}

unsigned long hugetlb_get_unmapped_area(struct file *file, unsigned long addr, unsigned long len,
					unsigned long pgoff, unsigned long flags)
{
	struct mm_struct *mm = current->mm;
	struct hstate *h = hstate_file(file);
	if (len & ~huge_page_mask(h))
		return (unsigned long)-EINVAL;
	if (len > TASK_SIZE_MAX)
		return (unsigned long)-ENOMEM;
	if (flags & MAP_FIXED)
		return (addr & ~huge_page_mask(h)) ? (unsigned long)-EINVAL : addr;
	if (addr) {
		addr = (addr + huge_page_size(h) - 1) & huge_page_mask(h);
		struct vm_area_struct *vma = find_vma(mm, addr);
		if (TASK_SIZE_MAX - len >= addr && (!vma || addr + len <= vm_start_gap(vma)))
			return addr;
	}
	struct vm_unmapped_area_info info = {};
	info.flags = VM_UNMAPPED_AREA_TOPDOWN;
	info.length = len;
	info.low_limit = PAGE_SIZE;
	info.high_limit = mm->mmap_base;
	info.align_mask = PAGE_MASK & ~huge_page_mask(h);
	info.align_offset = 0;
	addr = vm_unmapped_area(&info);
	if (addr & ~PAGE_MASK) {
		info.flags = 0;
		info.low_limit = mm->mmap_legacy_base;
		info.high_limit = TASK_SIZE_MAX;
		addr = vm_unmapped_area(&info);
	}
	(void)pgoff;
	return addr;
}

const struct file_operations hugetlbfs_file_operations = {
	.llseek = default_llseek,
	.read_iter = hugetlbfs_read_iter,
	.mmap = hugetlbfs_file_mmap,
	.fsync = hugetlbfs_fsync,
	.get_unmapped_area = hugetlb_get_unmapped_area,
	.fallocate = hugetlbfs_fallocate,
};

static int hugetlbfs_set_page_dirty(struct page *page)
{
	SetPageDirty(compound_head(page));
	return 0;
}

namespace {
const struct address_space_operations hugetlbfs_aops = {
	.set_page_dirty = hugetlbfs_set_page_dirty,
};
} // namespace

/* --- inodes ---------------------------------------------------------------------------------- */

static struct inode *hugetlbfs_alloc_inode(struct super_block *sb)
{
	struct hugetlbfs_sb_info *sbinfo = HUGETLBFS_SB(sb);
	if (sbinfo->free_inodes >= 0) {
		spin_lock(&sbinfo->stat_lock);
		if (!sbinfo->free_inodes) {
			spin_unlock(&sbinfo->stat_lock);
			return nullptr;
		}
		sbinfo->free_inodes--;
		spin_unlock(&sbinfo->stat_lock);
	}
	struct hugetlbfs_inode_info *p =
		(struct hugetlbfs_inode_info *)kmem_cache_alloc(hugetlbfs_inode_cachep, GFP_KERNEL);
	if (unlikely(!p)) {
		if (sbinfo->free_inodes >= 0) {
			spin_lock(&sbinfo->stat_lock);
			sbinfo->free_inodes++;
			spin_unlock(&sbinfo->stat_lock);
		}
		return nullptr;
	}
	return &p->vfs_inode;
}

static void hugetlbfs_destroy_inode(struct inode *inode)
{
	struct hugetlbfs_sb_info *sbinfo = HUGETLBFS_SB(inode->i_sb);
	if (sbinfo->free_inodes >= 0) {
		spin_lock(&sbinfo->stat_lock);
		sbinfo->free_inodes++;
		spin_unlock(&sbinfo->stat_lock);
	}
}

/* The memory goes after the grace period; the super block may be gone by then. */
static void hugetlbfs_free_inode(struct inode *inode)
{
	if (S_ISLNK(inode->i_mode) && inode->i_link) {
		kfree(inode->i_link);
		inode->i_link = nullptr;
	}
	kmem_cache_free(hugetlbfs_inode_cachep, HUGETLBFS_I(inode));
}

static void init_once(void *foo)
{
	struct hugetlbfs_inode_info *ei = (struct hugetlbfs_inode_info *)foo;
	inode_init_once(&ei->vfs_inode);
}

static struct inode *hugetlbfs_get_inode(struct super_block *sb, struct inode *dir, umode_t mode,
					 dev_t dev)
{
	struct resv_map *resv_map = nullptr;
	if (S_ISREG(mode) || S_ISLNK(mode)) {
		resv_map = resv_map_alloc();
		if (!resv_map)
			return nullptr;
	}
	struct inode *inode = new_inode(sb);
	if (!inode) {
		if (resv_map)
			kref_put(&resv_map->refs, resv_map_release);
		return nullptr;
	}
	inode->i_ino = get_next_ino();
	inode_init_owner(inode, dir, mode);
	inode->i_mapping->a_ops = &hugetlbfs_aops;
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
	inode->i_mapping->private_data = resv_map;
	HUGETLBFS_I(inode)->seals = F_SEAL_SEAL;
	switch (mode & S_IFMT) {
	default:
		init_special_inode(inode, mode, dev);
		break;
	case S_IFREG:
		inode->i_op = &hugetlbfs_inode_operations;
		inode->i_fop = &hugetlbfs_file_operations;
		break;
	case S_IFDIR:
		inode->i_op = &hugetlbfs_dir_inode_operations;
		inode->i_fop = &simple_dir_operations;
		inc_nlink(inode);
		break;
	case S_IFLNK:
		inode->i_op = &page_symlink_inode_operations;
		inode_nohighmem(inode);
		break;
	}
	return inode;
}

static int hugetlbfs_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev)
{
	struct inode *inode = hugetlbfs_get_inode(dir->i_sb, dir, mode, dev);
	if (!inode)
		return -ENOSPC;
	dir->i_ctime = dir->i_mtime = current_time(dir);
	d_instantiate(dentry, inode);
	dget(dentry);
	return 0;
}

static int hugetlbfs_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode)
{
	int retval = hugetlbfs_mknod(dir, dentry, mode | S_IFDIR, 0);
	if (!retval)
		inc_nlink(dir);
	return retval;
}

static int hugetlbfs_create(struct inode *dir, struct dentry *dentry, umode_t mode, bool)
{
	return hugetlbfs_mknod(dir, dentry, mode | S_IFREG, 0);
}

static int hugetlbfs_symlink(struct inode *dir, struct dentry *dentry, const char *symname)
{
	int error = -ENOSPC;
	struct inode *inode = hugetlbfs_get_inode(dir->i_sb, dir, S_IFLNK | S_IRWXUGO, 0);
	if (inode) {
		int l = (int)strlen(symname) + 1;
		error = page_symlink(inode, symname, l);
		if (!error) {
			d_instantiate(dentry, inode);
			dget(dentry);
		} else {
			iput(inode);
		}
	}
	dir->i_ctime = dir->i_mtime = current_time(dir);
	return error;
}

namespace {
const struct inode_operations hugetlbfs_dir_inode_operations = {
	.lookup = simple_lookup,
	.create = hugetlbfs_create,
	.link = simple_link,
	.unlink = simple_unlink,
	.symlink = hugetlbfs_symlink,
	.mkdir = hugetlbfs_mkdir,
	.rmdir = simple_rmdir,
	.mknod = hugetlbfs_mknod,
	.rename = simple_rename,
	.setattr = hugetlbfs_setattr,
};
} // namespace

namespace {
const struct inode_operations hugetlbfs_inode_operations = {
	.setattr = hugetlbfs_setattr,
};
} // namespace

/* --- super block ---------------------------------------------------------------------------- */

static int hugetlbfs_statfs(struct dentry *dentry, struct kstatfs *buf)
{
	struct hugetlbfs_sb_info *sbinfo = HUGETLBFS_SB(dentry->d_sb);
	struct hstate *h = hstate_inode(d_inode(dentry));
	buf->f_type = HUGETLBFS_MAGIC;
	buf->f_bsize = (long)huge_page_size(h);
	if (sbinfo) {
		spin_lock(&sbinfo->stat_lock);
		if (sbinfo->spool) {
			spin_lock(&sbinfo->spool->lock);
			long free_pages = sbinfo->spool->max_hpages - sbinfo->spool->used_hpages;
			buf->f_blocks = (u64)sbinfo->spool->max_hpages;
			buf->f_bavail = buf->f_bfree = (u64)free_pages;
			spin_unlock(&sbinfo->spool->lock);
			buf->f_files = (u64)sbinfo->max_inodes;
			buf->f_ffree = (u64)sbinfo->free_inodes;
		}
		spin_unlock(&sbinfo->stat_lock);
	}
	buf->f_namelen = NAME_MAX;
	return 0;
}

static void hugetlbfs_put_super(struct super_block *sb)
{
	struct hugetlbfs_sb_info *sbi = HUGETLBFS_SB(sb);
	if (sbi) {
		sb->s_fs_info = nullptr;
		if (sbi->spool)
			hugepage_put_subpool(sbi->spool);
		kfree(sbi);
	}
}

static int hugetlbfs_show_options(struct seq_file *m, struct dentry *root)
{
	struct hugetlbfs_sb_info *sbinfo = HUGETLBFS_SB(root->d_sb);
	struct hugepage_subpool *spool = sbinfo->spool;
	unsigned long hpage_size = huge_page_size(sbinfo->hstate);
	unsigned int hpage_shift = huge_page_shift(sbinfo->hstate);
	if (!uid_eq(sbinfo->uid, GLOBAL_ROOT_UID))
		seq_printf(m, ",uid=%u", from_kuid_munged(&init_user_ns, sbinfo->uid));
	if (!gid_eq(sbinfo->gid, GLOBAL_ROOT_GID))
		seq_printf(m, ",gid=%u", from_kgid_munged(&init_user_ns, sbinfo->gid));
	if (sbinfo->mode != 0755)
		seq_printf(m, ",mode=%o", (unsigned int)sbinfo->mode);
	if (sbinfo->max_inodes != -1)
		seq_printf(m, ",nr_inodes=%lu", (unsigned long)sbinfo->max_inodes);
	hpage_size /= 1024;
	char mod = 'K';
	if (hpage_size >= 1024) {
		hpage_size /= 1024;
		mod = 'M';
	}
	seq_printf(m, ",pagesize=%lu%c", hpage_size, mod);
	if (spool) {
		if (spool->max_hpages != -1)
			seq_printf(m, ",size=%llu", (unsigned long long)spool->max_hpages << hpage_shift);
		if (spool->min_hpages != -1)
			seq_printf(m, ",min_size=%llu", (unsigned long long)spool->min_hpages << hpage_shift);
	}
	return 0;
}

namespace {
const struct super_operations hugetlbfs_ops = {
	.alloc_inode = hugetlbfs_alloc_inode,
	.destroy_inode = hugetlbfs_destroy_inode,
	.free_inode = hugetlbfs_free_inode,
	.drop_inode = generic_delete_inode,
	.evict_inode = hugetlbfs_evict_inode,
	.put_super = hugetlbfs_put_super,
	.statfs = hugetlbfs_statfs,
	.show_options = hugetlbfs_show_options,
};
} // namespace

/* --- mounting --------------------------------------------------------------------------------- */

static int hugetlbfs_bad_value(struct fs_context *fc, const char *value, const char *key)
{
	return invalf(fc, "hugetlbfs: Bad value '%s' for mount option '%s'\n", value ? value : "", key);
}

/* A number with an optional K/M/G/T/P/E suffix; false when it does not start with a digit. */
static bool parse_size_value(const char *value, unsigned long long *out, char **rest)
{
	if (!value || *value < '0' || *value > '9')
		return false;
	*out = memparse(value, rest);
	return true;
}

enum hugetlb_param {
	Opt_gid,
	Opt_min_size,
	Opt_mode,
	Opt_nr_inodes,
	Opt_pagesize,
	Opt_size,
	Opt_uid,
};

static const struct fs_parameter_spec hugetlb_param_specs[] = {
	fsparam_u32("gid", Opt_gid),
	fsparam_string("min_size", Opt_min_size),
	fsparam_u32oct("mode", Opt_mode),
	fsparam_string("nr_inodes", Opt_nr_inodes),
	fsparam_string("pagesize", Opt_pagesize),
	fsparam_string("size", Opt_size),
	fsparam_u32("uid", Opt_uid),
	{},
};

static const struct fs_parameter_description hugetlb_fs_parameters = {
	.name = "hugetlbfs",
	.specs = hugetlb_param_specs,
	.enums = nullptr,
};

/* One parameter; "source", the generic flags and unknown names go back to the VFS. */
static int hugetlbfs_parse_param(struct fs_context *fc, struct fs_parameter *param)
{
	struct hugetlbfs_fs_context *ctx = (struct hugetlbfs_fs_context *)fc->fs_private;
	struct fs_parse_result result;
	const char *key = param->key;
	const char *value = param->string;
	char *rest;
	unsigned long long n;

	int opt = fs_parse(fc, &hugetlb_fs_parameters, param, &result);
	if (opt < 0)
		return opt;

	switch (opt) {
	case Opt_uid:
		ctx->uid = make_kuid(current_user_ns(), result.uint_32);
		if (!uid_valid(ctx->uid))
			return hugetlbfs_bad_value(fc, value, key);
		return 0;
	case Opt_gid:
		ctx->gid = make_kgid(current_user_ns(), result.uint_32);
		if (!gid_valid(ctx->gid))
			return hugetlbfs_bad_value(fc, value, key);
		return 0;
	case Opt_mode:
		ctx->mode = (umode_t)(result.uint_32 & 01777U);
		return 0;
	case Opt_size:
	case Opt_min_size: {
		if (!parse_size_value(value, &n, &rest))
			return hugetlbfs_bad_value(fc, value, key);
		enum hugetlbfs_size_type type = SIZE_STD;
		if (*rest == '%') {
			type = SIZE_PERCENT;
			rest++;
		}
		if (*rest)
			return hugetlbfs_bad_value(fc, value, key);
		if (opt == Opt_size) {
			ctx->max_size_opt = n;
			ctx->max_val_type = type;
		} else {
			ctx->min_size_opt = n;
			ctx->min_val_type = type;
		}
		return 0;
	}
	case Opt_nr_inodes:
		if (!parse_size_value(value, &n, &rest) || *rest || n > (unsigned long long)LONG_MAX)
			return hugetlbfs_bad_value(fc, value, key);
		ctx->nr_inodes = (long)n;
		return 0;
	case Opt_pagesize:
		if (!parse_size_value(value, &n, &rest) || *rest)
			return hugetlbfs_bad_value(fc, value, key);
		ctx->hstate = size_to_hstate((unsigned long)n);
		if (!ctx->hstate) {
			pr_err("hugetlbfs: Unsupported page size %lu MB\n", (unsigned long)(n >> 20));
			return -EINVAL;
		}
		return 0;
	}
	return -EINVAL;
}

static long hugetlbfs_size_to_hpages(struct hstate *h, unsigned long long size_opt,
				     enum hugetlbfs_size_type val_type)
{
	if (val_type == NO_SIZE)
		return -1;
	if (val_type == SIZE_PERCENT) {
		size_opt <<= huge_page_shift(h);
		size_opt *= h->max_huge_pages;
		size_opt /= 100;
	}
	size_opt >>= huge_page_shift(h);
	return (long)size_opt;
}

static int hugetlbfs_fill_super(struct super_block *sb, struct fs_context *fc)
{
	struct hugetlbfs_fs_context *ctx = (struct hugetlbfs_fs_context *)fc->fs_private;
	struct hugetlbfs_sb_info *sbinfo = (struct hugetlbfs_sb_info *)kmalloc(sizeof(*sbinfo), GFP_KERNEL);
	if (!sbinfo)
		return -ENOMEM;
	sb->s_fs_info = sbinfo;
	spin_lock_init(&sbinfo->stat_lock);
	sbinfo->hstate = ctx->hstate;
	sbinfo->max_inodes = ctx->nr_inodes;
	sbinfo->free_inodes = ctx->nr_inodes;
	sbinfo->spool = nullptr;
	sbinfo->uid = ctx->uid;
	sbinfo->gid = ctx->gid;
	sbinfo->mode = ctx->mode;
	if (ctx->max_hpages != -1 || ctx->min_hpages != -1) {
		sbinfo->spool = hugepage_new_subpool(ctx->hstate, ctx->max_hpages, ctx->min_hpages);
		if (!sbinfo->spool)
			goto out_free;
	}
	sb->s_maxbytes = MAX_LFS_FILESIZE;
	sb->s_blocksize = huge_page_size(ctx->hstate);
	sb->s_blocksize_bits = (unsigned char)huge_page_shift(ctx->hstate);
	sb->s_magic = HUGETLBFS_MAGIC;
	sb->s_op = &hugetlbfs_ops;
	sb->s_time_gran = 1;
	{
		struct inode *inode = hugetlbfs_get_inode(sb, nullptr, S_IFDIR | ctx->mode, 0);
		if (inode) {
			inode->i_uid = ctx->uid;
			inode->i_gid = ctx->gid;
		}
		sb->s_root = d_make_root(inode);
		if (!sb->s_root)
			goto out_free;
	}
	return 0;
out_free:
	if (sbinfo->spool)
		hugepage_put_subpool(sbinfo->spool);
	kfree(sbinfo);
	sb->s_fs_info = nullptr;
	return -ENOMEM;
}

static int hugetlbfs_validate(struct fs_context *fc)
{
	struct hugetlbfs_fs_context *ctx = (struct hugetlbfs_fs_context *)fc->fs_private;
	ctx->max_hpages = hugetlbfs_size_to_hpages(ctx->hstate, ctx->max_size_opt, ctx->max_val_type);
	ctx->min_hpages = hugetlbfs_size_to_hpages(ctx->hstate, ctx->min_size_opt, ctx->min_val_type);
	if (ctx->max_val_type > NO_SIZE && ctx->min_hpages > ctx->max_hpages) {
		pr_err("hugetlbfs: Minimum size can not be greater than maximum size\n");
		return -EINVAL;
	}
	return 0;
}

static int hugetlbfs_get_tree(struct fs_context *fc)
{
	int err = hugetlbfs_validate(fc);
	if (err)
		return err;
	return get_tree_nodev(fc, hugetlbfs_fill_super);
}

static void hugetlbfs_fs_context_free(struct fs_context *fc)
{
	kfree(fc->fs_private);
}

static const struct fs_context_operations hugetlbfs_fs_context_ops = {
	.free = hugetlbfs_fs_context_free,
	.parse_param = hugetlbfs_parse_param,
	.get_tree = hugetlbfs_get_tree,
};

static int hugetlbfs_init_fs_context(struct fs_context *fc)
{
	struct hugetlbfs_fs_context *ctx =
		(struct hugetlbfs_fs_context *)kzalloc(sizeof(struct hugetlbfs_fs_context), GFP_KERNEL);
	if (!ctx)
		return -ENOMEM;
	ctx->max_hpages = -1;
	ctx->nr_inodes = -1;
	ctx->uid = current_fsuid();
	ctx->gid = current_fsgid();
	ctx->mode = 0755;
	ctx->hstate = &default_hstate;
	ctx->min_hpages = -1;
	ctx->max_val_type = NO_SIZE;
	ctx->min_val_type = NO_SIZE;
	fc->fs_private = ctx;
	fc->ops = &hugetlbfs_fs_context_ops;
	return 0;
}

static struct file_system_type hugetlbfs_fs_type = {
	.name = "hugetlbfs",
	.init_fs_context = hugetlbfs_init_fs_context,
	.parameters = &hugetlb_fs_parameters,
	.kill_sb = kill_litter_super,
};

/* --- unnamed files -------------------------------------------------------------------------- */

static int get_hstate_idx(int page_size_log)
{
	if (!page_size_log)
		return (int)default_hstate_idx;
	struct hstate *h = size_to_hstate(1UL << page_size_log);
	if (!h)
		return -1;
	return hstate_index(h);
}

static bool can_do_hugetlb_shm(void)
{
	kgid_t shm_group = make_kgid(&init_user_ns, (gid_t)sysctl_hugetlb_shm_group);
	return capable(CAP_IPC_LOCK) || in_group_p(shm_group);
}

struct file *hugetlb_file_setup(const char *name, size_t size, vm_flags_t acctflag,
				struct user_struct **user, int creat_flags, int page_size_log)
{
	int hstate_idx = get_hstate_idx(page_size_log);
	if (hstate_idx < 0)
		return (struct file *)ERR_PTR(-ENODEV);
	*user = nullptr;
	struct vfsmount *mnt = hugetlbfs_vfsmount[hstate_idx];
	if (!mnt)
		return (struct file *)ERR_PTR(-ENOENT);
	if (creat_flags == HUGETLB_SHMFS_INODE && !can_do_hugetlb_shm()) {
		*user = current_user();
		if (user_shm_lock(size, *user)) {
			static bool warned;
			task_lock(current);
			if (!warned) {
				warned = true;
				pr_warn("hugetlbfs: %s (%d): Using mlock ulimits for SHM_HUGETLB is deprecated\n",
					current->comm, current->pid);
			}
			task_unlock(current);
		} else {
			*user = nullptr;
			return (struct file *)ERR_PTR(-EPERM);
		}
	}
	struct file *file = (struct file *)ERR_PTR(-ENOSPC);
	struct inode *inode = hugetlbfs_get_inode(mnt->mnt_sb, nullptr, S_IFREG | S_IRWXUGO, 0);
	if (!inode)
		goto out;
	if (creat_flags == HUGETLB_SHMFS_INODE)
		inode->i_flags |= S_PRIVATE;
	inode->i_size = (loff_t)size;
	clear_nlink(inode);
	if (hugetlb_reserve_pages(inode, 0, (long)(size >> huge_page_shift(hstate_inode(inode))), nullptr,
				  acctflag))
		file = (struct file *)ERR_PTR(-ENOMEM);
	else
		file = alloc_file_pseudo(inode, mnt, name, O_RDWR, &hugetlbfs_file_operations);
	if (!IS_ERR(file))
		return file;
	iput(inode);
out:
	if (*user) {
		user_shm_unlock(size, *user);
		*user = nullptr;
	}
	return file;
}

static struct vfsmount *mount_one_hugetlbfs(struct hstate *h)
{
	struct vfsmount *mnt = (struct vfsmount *)ERR_PTR(-ENOMEM);
	struct fs_context *fc = fs_context_for_mount(&hugetlbfs_fs_type, SB_KERNMOUNT);
	if (IS_ERR(fc)) {
		mnt = (struct vfsmount *)fc;
	} else {
		((struct hugetlbfs_fs_context *)fc->fs_private)->hstate = h;
		mnt = fc_mount(fc);
		put_fs_context(fc);
	}
	if (IS_ERR(mnt))
		pr_err("hugetlbfs: Cannot mount internal hugetlbfs for page size %uK",
		       (unsigned int)(huge_page_size(h) >> 10));
	return mnt;
}

static int __init init_hugetlbfs_fs(void)
{
	if (!hugepages_supported()) {
		pr_info("hugetlbfs: disabling because there are no supported hugepage sizes\n");
		return -ENOTSUPP;
	}
	hugetlbfs_inode_cachep = kmem_cache_create("hugetlbfs_inode_cache", sizeof(struct hugetlbfs_inode_info),
						   0, SLAB_ACCOUNT, init_once);
	if (!hugetlbfs_inode_cachep)
		return -ENOMEM;
	int error = register_filesystem(&hugetlbfs_fs_type);
	if (error < 0)
		goto out_free;
	{
		struct vfsmount *mnt = mount_one_hugetlbfs(&default_hstate);
		if (IS_ERR(mnt)) {
			error = (int)PTR_ERR(mnt);
			goto out_unreg;
		}
		hugetlbfs_vfsmount[default_hstate_idx] = mnt;
	}
	for (int i = 0; i < hugetlb_max_hstate; i++) {
		if (i == (int)default_hstate_idx)
			continue;
		struct vfsmount *mnt = mount_one_hugetlbfs(&hstates[i]);
		hugetlbfs_vfsmount[i] = IS_ERR(mnt) ? nullptr : mnt;
	}
	return 0;
out_unreg:
	(void)unregister_filesystem(&hugetlbfs_fs_type);
out_free:
	kmem_cache_destroy(hugetlbfs_inode_cachep);
	return error;
}
fs_initcall(init_hugetlbfs_fs);
