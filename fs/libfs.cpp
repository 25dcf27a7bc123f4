/*
 * The simple file-system library: directories that live only in the name cache, files that
 * live only in the page cache, and the helpers that small in-memory file systems share.
 */
#include <quarn/kernel.h>
#include <quarn/fs.h>
#include <quarn/xattr.h>
#include <quarn/fs_context.h>
#include <quarn/dcache.h>
#include <quarn/mount.h>
#include <quarn/namei.h>
#include <quarn/pagemap.h>
#include <quarn/stat.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/sched.h>
#include <quarn/uaccess.h>
#include <quarn/err.h>
#include "internal.h"

int simple_getattr(const struct path *path, struct kstat *stat, u32, unsigned int)
{
	struct inode *inode = d_inode(path->dentry);
	generic_fillattr(inode, stat);
	stat->blocks = inode->i_mapping->nrpages << (PAGE_SHIFT - 9);
	return 0;
}

int simple_statfs(struct dentry *dentry, struct kstatfs *buf)
{
	buf->f_type = dentry->d_sb->s_magic;
	buf->f_bsize = PAGE_SIZE;
	buf->f_namelen = NAME_MAX;
	return 0;
}

int always_delete_dentry(const struct dentry *)
{
	return 1;
}

const struct dentry_operations simple_dentry_operations = {
	.d_delete = always_delete_dentry,
};

/* A name that is not cached does not exist: cache it as negative, but never pin it. */
struct dentry *simple_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
	if (dentry->d_name.len > NAME_MAX)
		return (struct dentry *)ERR_PTR(-ENAMETOOLONG);
	if (!dentry->d_sb->s_d_op)
		d_set_d_op(dentry, &simple_dentry_operations);
	d_add(dentry, nullptr);
	(void)dir;
	return nullptr;
}

/* --- directories ------------------------------------------------------------------------------ */

int dcache_dir_open(struct inode *, struct file *file)
{
	file->private_data = dcache_alloc_cursor(file->f_path.dentry);
	return file->private_data ? 0 : -ENOMEM;
}

int dcache_dir_close(struct inode *, struct file *file)
{
	dcache_free_cursor((struct dentry *)file->private_data);
	return 0;
}

bool dir_emit_dots(struct file *file, struct dir_context *ctx)
{
	if (ctx->pos == 0) {
		if (!dir_emit(ctx, ".", 1, file_inode(file)->i_ino, DT_DIR))
			return false;
		ctx->pos = 1;
	}
	if (ctx->pos == 1) {
		struct dentry *parent = dget_parent(file->f_path.dentry);
		u64 ino = parent->d_inode->i_ino;
		dput(parent);
		if (!dir_emit(ctx, "..", 2, ino, DT_DIR))
			return false;
		ctx->pos = 2;
	}
	return true;
}

static unsigned char dt_type(struct inode *inode)
{
	return (inode->i_mode >> 12) & 15;
}

/* Puts the cursor after the first n live entries. */
static void scan_to(struct dentry *dentry, struct dentry *cursor, loff_t n)
{
	dcache_cursor_after(cursor, nullptr);
	while (n-- > 0) {
		struct dentry *d = dcache_next_child(dentry, cursor);
		if (!d)
			break;
		dcache_cursor_after(cursor, d);
		dput(d);
	}
}

loff_t dcache_dir_lseek(struct file *file, loff_t offset, int whence)
{
	struct dentry *dentry = file->f_path.dentry;
	switch (whence) {
	case SEEK_CUR:
		offset += file->f_pos;
		[[fallthrough]];
	case SEEK_SET:
		if (offset >= 0)
			break;
		[[fallthrough]];
	default:
		return -EINVAL;
	}
	if (offset != file->f_pos) {
		struct dentry *cursor = (struct dentry *)file->private_data;
		inode_lock_shared(dentry->d_inode);
		file->f_pos = offset;
		scan_to(dentry, cursor, offset > 2 ? offset - 2 : 0);
		inode_unlock_shared(dentry->d_inode);
	}
	return offset;
}

/*
 * Reads after "." and ".." from where the cursor stands; the cursor moves past each entry
 * emitted, so entries added or removed meanwhile never make another one appear twice or be
 * skipped.
 */
int dcache_readdir(struct file *file, struct dir_context *ctx)
{
	struct dentry *dentry = file->f_path.dentry;
	struct dentry *cursor = (struct dentry *)file->private_data;
	if (!dir_emit_dots(file, ctx))
		return 0;
	if (ctx->pos == 2)
		dcache_cursor_after(cursor, nullptr);
	struct dentry *next;
	while ((next = dcache_next_child(dentry, cursor))) {
		bool ok = dir_emit(ctx, (const char *)next->d_name.name, next->d_name.len,
				   next->d_inode->i_ino, dt_type(next->d_inode));
		if (ok) {
			ctx->pos++;
			dcache_cursor_after(cursor, next);
		}
		dput(next);
		if (!ok)
			break;
	}
	return 0;
}

ssize_t generic_read_dir(struct file *, user_ptr<char>, size_t, loff_t *)
{
	return -EISDIR;
}

const struct file_operations simple_dir_operations = {
	.llseek = dcache_dir_lseek,
	.read = generic_read_dir,
	.iterate_shared = dcache_readdir,
	.open = dcache_dir_open,
	.release = dcache_dir_close,
	.fsync = noop_fsync,
};

const struct inode_operations simple_dir_inode_operations = {
	.lookup = simple_lookup,
};

int simple_empty(struct dentry *dentry)
{
	return dcache_dir_empty(dentry);
}

int simple_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry)
{
	struct inode *inode = d_inode(old_dentry);
	inode->i_ctime = dir->i_ctime = dir->i_mtime = current_time(inode);
	inc_nlink(inode);
	ihold(inode);
	dget(dentry); /* the pin of the new name */
	d_instantiate(dentry, inode);
	return 0;
}

int simple_unlink(struct inode *dir, struct dentry *dentry)
{
	struct inode *inode = d_inode(dentry);
	inode->i_ctime = dir->i_ctime = dir->i_mtime = current_time(inode);
	drop_nlink(inode);
	dput(dentry); /* the pin */
	return 0;
}

int simple_rmdir(struct inode *dir, struct dentry *dentry)
{
	if (!simple_empty(dentry))
		return -ENOTEMPTY;
	drop_nlink(d_inode(dentry));
	simple_unlink(dir, dentry);
	drop_nlink(dir);
	return 0;
}

int simple_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
		  struct dentry *new_dentry, unsigned int flags)
{
	struct inode *inode = d_inode(old_dentry);
	bool they_are_dirs = d_is_dir(old_dentry);

	if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE))
		return -EINVAL;
	if (flags & RENAME_EXCHANGE) {
		bool old_is_dir = d_is_dir(old_dentry);
		bool new_is_dir = d_is_dir(new_dentry);
		if (old_dir != new_dir && old_is_dir != new_is_dir) {
			if (old_is_dir) {
				drop_nlink(old_dir);
				inc_nlink(new_dir);
			} else {
				drop_nlink(new_dir);
				inc_nlink(old_dir);
			}
		}
		old_dir->i_ctime = old_dir->i_mtime = new_dir->i_ctime = new_dir->i_mtime =
			d_inode(old_dentry)->i_ctime = d_inode(new_dentry)->i_ctime = current_time(old_dir);
		return 0;
	}
	if (!simple_empty(new_dentry))
		return -ENOTEMPTY;
	if (d_really_is_positive(new_dentry)) {
		simple_unlink(new_dir, new_dentry);
		if (they_are_dirs) {
			drop_nlink(d_inode(new_dentry));
			drop_nlink(old_dir);
		}
	} else if (they_are_dirs) {
		drop_nlink(old_dir);
		inc_nlink(new_dir);
	}
	old_dir->i_ctime = old_dir->i_mtime = new_dir->i_ctime = new_dir->i_mtime =
		inode->i_ctime = current_time(old_dir);
	return 0;
}

/* --- files -------------------------------------------------------------------------------------- */

int simple_open(struct inode *inode, struct file *file)
{
	if (inode->i_private)
		file->private_data = inode->i_private;
	return 0;
}

int noop_fsync(struct file *, loff_t, loff_t, int)
{
	return 0;
}

int simple_readpage(struct file *, struct page *page)
{
	clear_highpage(page);
	SetPageUptodate(page);
	unlock_page(page);
	return 0;
}

int simple_write_begin(struct file *, struct address_space *mapping, loff_t pos, unsigned int len,
		       unsigned int flags, struct page **pagep, void **)
{
	pgoff_t index = pos >> PAGE_SHIFT;
	struct page *page = grab_cache_page_write_begin(mapping, index, flags);
	if (!page)
		return -ENOMEM;
	*pagep = page;
	if (!PageUptodate(page) && (len != PAGE_SIZE)) {
		unsigned int from = pos & (PAGE_SIZE - 1);
		page_zero_range(page, 0, from);
		page_zero_range(page, from + len, PAGE_SIZE);
	}
	return 0;
}

int simple_write_end(struct file *, struct address_space *, loff_t pos, unsigned int len,
		     unsigned int copied, struct page *page, void *)
{
	struct inode *inode = page->mapping->host;
	loff_t last_pos = pos + copied;

	/* A short copy into a page that was not up to date: its tail is still zero, keep it. */
	if (!PageUptodate(page)) {
		if (copied < len) {
			unsigned int from = pos & (PAGE_SIZE - 1);
			page_zero_range(page, from + copied, from + len);
		}
		SetPageUptodate(page);
	}
	/* No need for i_size_read(): the caller holds the inode lock. */
	if (last_pos > inode->i_size)
		i_size_write(inode, last_pos);
	set_page_dirty(page);
	unlock_page(page);
	put_page(page);
	return copied;
}

ssize_t simple_read_from_buffer(user_ptr<void> to, size_t count, loff_t *ppos, const void *from,
				size_t available)
{
	loff_t pos = *ppos;
	if (pos < 0)
		return -EINVAL;
	if ((size_t)pos >= available || !count)
		return 0;
	if (count > available - pos)
		count = available - pos;
	size_t ret = copy_to_user(to, (const char *)from + pos, count);
	if (ret == count)
		return -EFAULT;
	count -= ret;
	*ppos = pos + count;
	return count;
}

ssize_t simple_write_to_buffer(void *to, size_t available, loff_t *ppos, user_ptr<const void> from,
			       size_t count)
{
	loff_t pos = *ppos;
	if (pos < 0)
		return -EINVAL;
	if ((size_t)pos >= available || !count)
		return 0;
	if (count > available - pos)
		count = available - pos;
	size_t res = copy_from_user((char *)to + pos, from, count);
	if (res == count)
		return -EFAULT;
	count -= res;
	*ppos = pos + count;
	return count;
}

const char *simple_get_link(struct dentry *, struct inode *inode, struct delayed_call *)
{
	return inode->i_link;
}

const struct inode_operations simple_symlink_inode_operations = {
	.get_link = simple_get_link,
};

int simple_nosetlease(struct file *, long, struct file_lock **, void **)
{
	return -EINVAL;
}

const struct super_operations simple_super_operations = {
	.drop_inode = generic_delete_inode,
	.statfs = simple_statfs,
};

/* --- pinned internal mounts and anonymous inodes ----------------------------------------------- */

static DEFINE_SPINLOCK(pin_fs_lock);

int simple_pin_fs(struct file_system_type *type, struct vfsmount **mount, int *count)
{
	struct vfsmount *mnt = nullptr;
	spin_lock(&pin_fs_lock);
	if (unlikely(!*mount)) {
		spin_unlock(&pin_fs_lock);
		mnt = vfs_kern_mount(type, SB_KERNMOUNT, type->name, nullptr);
		if (IS_ERR(mnt))
			return PTR_ERR(mnt);
		spin_lock(&pin_fs_lock);
		if (!*mount)
			*mount = mnt;
	}
	mntget(*mount);
	++*count;
	spin_unlock(&pin_fs_lock);
	mntput(mnt);
	return 0;
}

void simple_release_fs(struct vfsmount **mount, int *count)
{
	struct vfsmount *mnt;
	spin_lock(&pin_fs_lock);
	mnt = *mount;
	if (!--*count)
		*mount = nullptr;
	spin_unlock(&pin_fs_lock);
	mntput(mnt);
}

static int anon_set_page_dirty(struct page *)
{
	return 0;
}

static const struct address_space_operations anon_aops = {
	.set_page_dirty = anon_set_page_dirty,
};

struct inode *alloc_anon_inode(struct super_block *s)
{
	struct inode *inode = new_inode_pseudo(s);
	if (!inode)
		return (struct inode *)ERR_PTR(-ENOMEM);
	inode->i_ino = get_next_ino();
	inode->i_mapping->a_ops = &anon_aops;
	/* A pipe or anonymous file looks like a FIFO owned by the creator, readable and writable. */
	inode->i_state = I_DIRTY;
	inode->i_mode = S_IRUSR | S_IWUSR;
	inode->i_uid = current_fsuid();
	inode->i_gid = current_fsgid();
	inode->i_flags |= S_PRIVATE;
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
	return inode;
}

static int pseudo_fs_fill_super(struct super_block *s, struct fs_context *fc)
{
	struct pseudo_fs_context *ctx = (struct pseudo_fs_context *)fc->fs_private;
	s->s_maxbytes = MAX_LFS_FILESIZE;
	s->s_blocksize = PAGE_SIZE;
	s->s_blocksize_bits = PAGE_SHIFT;
	s->s_magic = ctx->magic;
	s->s_op = ctx->ops ? ctx->ops : &simple_super_operations;
	s->s_time_gran = 1;
	struct inode *root = new_inode(s);
	if (!root)
		return -ENOMEM;
	/* The root's number is 1: no other inode of a pseudo file system is numbered so. */
	root->i_ino = 1;
	root->i_mode = S_IFDIR | S_IRUSR | S_IWUSR;
	root->i_atime = root->i_mtime = root->i_ctime = current_time(root);
	s->s_root = d_make_root(root);
	if (!s->s_root)
		return -ENOMEM;
	s->s_d_op = ctx->dops;
	return 0;
}

static int pseudo_fs_get_tree(struct fs_context *fc)
{
	return get_tree_nodev(fc, pseudo_fs_fill_super);
}

static void pseudo_fs_free(struct fs_context *fc)
{
	kfree(fc->fs_private);
}

static const struct fs_context_operations pseudo_fs_context_ops = {
	.free = pseudo_fs_free,
	.get_tree = pseudo_fs_get_tree,
};

struct pseudo_fs_context *init_pseudo(struct fs_context *fc, unsigned long magic)
{
	struct pseudo_fs_context *ctx =
		(struct pseudo_fs_context *)kzalloc(sizeof(struct pseudo_fs_context), GFP_KERNEL);
	if (likely(ctx)) {
		ctx->magic = magic;
		fc->fs_private = ctx;
		fc->ops = &pseudo_fs_context_ops;
		fc->sb_flags |= SB_NOUSER;
		fc->global = true;
	}
	return ctx;
}

/* --- permanently empty directories ------------------------------------------------------------ */

static struct dentry *empty_dir_lookup(struct inode *, struct dentry *, unsigned int)
{
	return (struct dentry *)ERR_PTR(-ENOENT);
}

static int empty_dir_setattr(struct dentry *, struct iattr *)
{
	return -EPERM;
}

static ssize_t empty_dir_listxattr(struct dentry *, char *, size_t)
{
	return -EOPNOTSUPP;
}

static const struct inode_operations empty_dir_inode_operations = {
	.lookup = empty_dir_lookup,
	.setattr = empty_dir_setattr,
	.getattr = simple_getattr,
	.listxattr = empty_dir_listxattr,
};

static loff_t empty_dir_llseek(struct file *file, loff_t offset, int whence)
{
	/* Only "." and ".." exist: the end is 2. */
	return generic_file_llseek_size(file, offset, whence, 2, 2);
}

static int empty_dir_readdir(struct file *file, struct dir_context *ctx)
{
	dir_emit_dots(file, ctx);
	return 0;
}

static const struct file_operations empty_dir_operations = {
	.llseek = empty_dir_llseek,
	.read = generic_read_dir,
	.iterate_shared = empty_dir_readdir,
};

void make_empty_dir_inode(struct inode *inode)
{
	set_nlink(inode, 2);
	inode->i_mode = S_IFDIR | 0555;
	inode->i_uid = GLOBAL_ROOT_UID;
	inode->i_gid = GLOBAL_ROOT_GID;
	inode->i_rdev = 0;
	inode->i_size = 0;
	inode->i_blkbits = PAGE_SHIFT;
	inode->i_blocks = 0;
	inode->i_op = &empty_dir_inode_operations;
	inode->i_opflags &= ~IOP_XATTR;
	inode->i_fop = &empty_dir_operations;
}

bool is_empty_dir_inode(struct inode *inode)
{
	return inode->i_fop == &empty_dir_operations && inode->i_op == &empty_dir_inode_operations;
}
