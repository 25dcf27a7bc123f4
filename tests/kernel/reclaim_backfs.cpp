/*
 * backfs: regular files whose data lives in a backing store of kernel pages, one per file
 * page, indexed like the page cache. readpage copies from the store (or zeroes a hole),
 * writepage copies into it. The store page of a file page is allocated when the page is
 * first written, so writeback under memory pressure never has to allocate. Named files are
 * cached, not pinned: their unused dentries and inodes wait on the super block's LRUs.
 */
#include <quarn/kernel.h>
#include <quarn/fs.h>
#include <quarn/fs_context.h>
#include <quarn/dcache.h>
#include <quarn/mount.h>
#include <quarn/pagemap.h>
#include <quarn/writeback.h>
#include <quarn/xarray.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/err.h>
#include "reclaim_backfs.h"

#define BACKFS_MAGIC 0x62616b66

atomic_long_t backfs_nr_reads, backfs_nr_writes;

struct backfs_store {
	struct xarray pages; /* file page index -> PAGE_SIZE buffer */
};

static struct backfs_store *store_of(struct inode *inode)
{
	return (struct backfs_store *)inode->i_private;
}

/* The store page for `index`, allocated (zeroed) when `gfp` is non-zero and it is missing. */
static void *store_page(struct inode *inode, pgoff_t index, gfp_t gfp)
{
	struct backfs_store *st = store_of(inode);
	void *buf = xa_load(&st->pages, index);
	if (buf || !gfp)
		return buf;
	buf = kzalloc(PAGE_SIZE, gfp);
	if (!buf)
		return nullptr;
	void *old = xa_cmpxchg(&st->pages, index, nullptr, buf, gfp);
	if (old) {
		kfree(buf);
		return xa_is_err(old) ? nullptr : old;
	}
	return buf;
}

static int backfs_readpage(struct file *, struct page *page)
{
	struct inode *inode = page->mapping->host;
	void *buf = store_page(inode, page->index, 0);
	if (buf)
		memcpy(page_address(page), buf, PAGE_SIZE);
	else
		clear_highpage(page);
	atomic_long_inc(&backfs_nr_reads);
	SetPageUptodate(page);
	unlock_page(page);
	return 0;
}

static int backfs_writepage(struct page *page, struct writeback_control *wbc)
{
	struct inode *inode = page->mapping->host;
	void *buf = store_page(inode, page->index, GFP_NOWAIT | __GFP_NOWARN);
	if (!buf) {
		/* Only pages dirtied through a mapping get here without a store page. */
		redirty_page_for_writepage(wbc, page);
		return AOP_WRITEPAGE_ACTIVATE;
	}
	test_set_page_writeback(page);
	memcpy(buf, page_address(page), PAGE_SIZE);
	atomic_long_inc(&backfs_nr_writes);
	end_page_writeback(page);
	unlock_page(page);
	return 0;
}

static int backfs_write_begin(struct file *, struct address_space *mapping, loff_t pos,
			      unsigned int len, unsigned int flags, struct page **pagep, void **)
{
	pgoff_t index = pos >> PAGE_SHIFT;
	if (!store_page(mapping->host, index, GFP_KERNEL))
		return -ENOMEM;
	struct page *page = grab_cache_page_write_begin(mapping, index, flags);
	if (!page)
		return -ENOMEM;
	if (!PageUptodate(page)) {
		/* A page evicted earlier: the part not overwritten comes from the store. */
		memcpy(page_address(page), store_page(mapping->host, index, 0), PAGE_SIZE);
		SetPageUptodate(page);
	}
	*pagep = page;
	return 0;
}

static const struct address_space_operations backfs_aops = {
	.writepage = backfs_writepage,
	.readpage = backfs_readpage,
	.set_page_dirty = __set_page_dirty_nobuffers,
	.write_begin = backfs_write_begin,
	.write_end = simple_write_end,
};

static const struct file_operations backfs_file_operations = {
	.llseek = generic_file_llseek,
	.read_iter = generic_file_read_iter,
	.write_iter = generic_file_write_iter,
	.mmap = generic_file_mmap,
	.fsync = noop_fsync,
};

/* Drops the store beyond the new size and zeroes the tail of its last page. */
static void backfs_truncate_store(struct inode *inode, loff_t size)
{
	struct backfs_store *st = store_of(inode);
	pgoff_t first = (pgoff_t)((size + PAGE_SIZE - 1) >> PAGE_SHIFT);
	unsigned long index = first;
	void *buf;
	xa_for_each_start(&st->pages, index, buf, first) {
		xa_erase(&st->pages, index);
		kfree(buf);
	}
	if (size & (PAGE_SIZE - 1)) {
		buf = store_page(inode, (pgoff_t)(size >> PAGE_SHIFT), 0);
		if (buf)
			memset((char *)buf + (size & (PAGE_SIZE - 1)), 0, PAGE_SIZE - (size & (PAGE_SIZE - 1)));
	}
}

static int backfs_setattr(struct dentry *dentry, struct iattr *attr)
{
	int error = simple_setattr(dentry, attr);
	if (!error && (attr->ia_valid & SETATTR_SIZE))
		backfs_truncate_store(d_inode(dentry), attr->ia_size);
	return error;
}

static const struct inode_operations backfs_file_inode_operations = {
	.setattr = backfs_setattr,
	.getattr = simple_getattr,
};

static void backfs_evict_inode(struct inode *inode)
{
	truncate_inode_pages_final(&inode->i_data);
	struct backfs_store *st = store_of(inode);
	if (st) {
		unsigned long index;
		void *buf;
		xa_for_each(&st->pages, index, buf)
			kfree(buf);
		xa_destroy(&st->pages);
		kfree(st);
		inode->i_private = nullptr;
	}
	clear_inode(inode);
}

/* Inodes with a name stay cached when unused (the default drop rule); nameless ones go. */
static const struct super_operations backfs_ops = {
	.evict_inode = backfs_evict_inode,
	.statfs = simple_statfs,
};

static struct inode *backfs_get_inode(struct super_block *sb, umode_t mode)
{
	struct inode *inode = new_inode(sb);
	if (!inode)
		return nullptr;
	inode->i_ino = get_next_ino();
	inode_init_owner(inode, nullptr, mode);
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
	if (S_ISDIR(mode)) {
		inode->i_op = &simple_dir_inode_operations;
		inode->i_fop = &simple_dir_operations;
		inc_nlink(inode);
		return inode;
	}
	struct backfs_store *st = (struct backfs_store *)kzalloc(sizeof(*st), GFP_KERNEL);
	if (!st) {
		iput(inode);
		return nullptr;
	}
	xa_init(&st->pages);
	inode->i_private = st;
	inode->i_op = &backfs_file_inode_operations;
	inode->i_fop = &backfs_file_operations;
	inode->i_mapping->a_ops = &backfs_aops;
	mapping_set_gfp_mask(inode->i_mapping, GFP_HIGHUSER_MOVABLE);
	return inode;
}

struct inode *backfs_new_file(struct super_block *sb)
{
	return backfs_get_inode(sb, S_IFREG | 0600);
}

int backfs_write(struct inode *inode, loff_t pos, const void *data, size_t len)
{
	struct address_space *mapping = inode->i_mapping;
	const char *src = (const char *)data;
	while (len) {
		unsigned int off = pos & (PAGE_SIZE - 1);
		unsigned int n = (unsigned int)min(len, (size_t)(PAGE_SIZE - off));
		struct page *page;
		void *fsdata = nullptr;
		int err = pagecache_write_begin(nullptr, mapping, pos, n, 0, &page, &fsdata);
		if (err)
			return err;
		memcpy((char *)page_address(page) + off, src, n);
		err = pagecache_write_end(nullptr, mapping, pos, n, n, page, fsdata);
		if (err < 0)
			return err;
		pos += n;
		src += n;
		len -= n;
	}
	return 0;
}

int backfs_create_cached(struct super_block *sb, const char *name)
{
	struct dentry *dentry = d_alloc_name(sb->s_root, name);
	if (!dentry)
		return -ENOMEM;
	struct inode *inode = backfs_new_file(sb);
	if (!inode) {
		dput(dentry);
		return -ENOMEM;
	}
	insert_inode_hash(inode);
	d_add(dentry, inode);
	dput(dentry);
	return 0;
}

unsigned long backfs_stored_pages(struct inode *inode)
{
	unsigned long n = 0, index;
	void *buf;
	xa_for_each(&store_of(inode)->pages, index, buf)
		n++;
	return n;
}

static int backfs_fill_super(struct super_block *sb, struct fs_context *)
{
	sb->s_maxbytes = MAX_LFS_FILESIZE;
	sb->s_blocksize = PAGE_SIZE;
	sb->s_blocksize_bits = PAGE_SHIFT;
	sb->s_magic = BACKFS_MAGIC;
	sb->s_op = &backfs_ops;
	sb->s_time_gran = 1;
	sb->s_root = d_make_root(backfs_get_inode(sb, S_IFDIR | 0755));
	return sb->s_root ? 0 : -ENOMEM;
}

static int backfs_get_tree(struct fs_context *fc)
{
	return get_tree_nodev(fc, backfs_fill_super);
}

static const struct fs_context_operations backfs_context_ops = {
	.get_tree = backfs_get_tree,
};

static int backfs_init_fs_context(struct fs_context *fc)
{
	fc->ops = &backfs_context_ops;
	return 0;
}

struct file_system_type backfs_fs_type = {
	.name = "backfs",
	.init_fs_context = backfs_init_fs_context,
	.kill_sb = kill_anon_super, /* names are cached, not pinned: unmount kills the unused */
};
