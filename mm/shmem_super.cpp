/*
 * tmpfs: the mountable face of shmem. The file-system type with its options and limits, the
 * super block, inode creation and the directory operations (the dentry tree is the directory
 * content: each positive dentry is pinned until unlinked), statfs, getattr, the kernel's internal
 * mount `shm_mnt` and the unlinked files made on it (shared anonymous memory, memfd).
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/fs.h>
#include <quarn/fs_context.h>
#include <quarn/fs_parser.h>
#include <quarn/dcache.h>
#include <quarn/mount.h>
#include <quarn/pagemap.h>
#include <quarn/shmem_fs.h>
#include <quarn/posix_acl.h>
#include <quarn/memfd.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/err.h>
#include <quarn/cred.h>
#include <quarn/capability.h>
#include <quarn/security.h>
#include <quarn/random.h>
#include <quarn/seq_file.h>
#include <quarn/stat.h>
#include <quarn/mm.h>
#include <quarn/sched.h>
#include <quarn/root_dev.h>
#include <quarn/swap.h>
#include <quarn/namei.h>
#include <quarn/ctype.h>
#include <quarn/user_namespace.h>
#include <uapi/quarn/fcntl.h>

#define BOGO_DIRENT_SIZE 20
#define SHORT_SYMLINK_LEN 128
#define SHMEM_INO_MAX 0x7ffffffe

static struct kmem_cache *shmem_inode_cachep;
struct vfsmount *shm_mnt;
int shmem_huge = SHMEM_HUGE_NEVER;

/* The mount context's record, filled by option parsing. */
struct shmem_options {
	unsigned long long blocks;
	unsigned long long inodes;
	kuid_t uid;
	kgid_t gid;
	umode_t mode;
	int huge;
	int seen;
	struct mempolicy *mpol; /* "mpol=": the policy new files start with */
};
#define SHMEM_SEEN_BLOCKS 1
#define SHMEM_SEEN_INODES 2
#define SHMEM_SEEN_HUGE   4

static unsigned long shmem_default_max_blocks(void)
{
	return totalram_pages() / 2;
}

static unsigned long shmem_default_max_inodes(void)
{
	unsigned long nr_pages = totalram_pages();
	return nr_pages / 2;
}

/* --- inode limits and numbers ------------------------------------------------------------------- */

int shmem_reserve_inode(struct super_block *sb)
{
	struct shmem_sb_info *sbinfo = SHMEM_SB(sb);
	if (sbinfo->max_inodes) {
		spin_guard g(&sbinfo->stat_lock);
		if (!sbinfo->free_inodes)
			return -ENOSPC;
		sbinfo->free_inodes--;
	}
	return 0;
}

void shmem_free_inode(struct super_block *sb)
{
	struct shmem_sb_info *sbinfo = SHMEM_SB(sb);
	if (sbinfo->max_inodes) {
		spin_guard g(&sbinfo->stat_lock);
		sbinfo->free_inodes++;
	}
}

/* --- inodes ------------------------------------------------------------------------------------ */

static struct inode *shmem_alloc_inode(struct super_block *sb)
{
	(void)sb;
	struct shmem_inode_info *info =
		(struct shmem_inode_info *)kmem_cache_alloc(shmem_inode_cachep, GFP_KERNEL);
	if (!info)
		return nullptr;
	return &info->vfs_inode;
}

/* After the grace period: lock-free walkers may look at the inode until then. */
static void shmem_free_inode(struct inode *inode)
{
	if (S_ISLNK(inode->i_mode) && inode->i_link) {
		kfree(inode->i_link);
		inode->i_link = nullptr;
	}
	kmem_cache_free(shmem_inode_cachep, SHMEM_I(inode));
}

static void shmem_init_inode(void *foo)
{
	struct shmem_inode_info *info = (struct shmem_inode_info *)foo;
	inode_init_once(&info->vfs_inode);
}

namespace {
extern const struct inode_operations shmem_dir_inode_operations;
extern const struct inode_operations shmem_special_inode_operations;
extern const struct inode_operations shmem_short_symlink_operations;
extern const struct inode_operations shmem_symlink_inode_operations;
extern const struct super_operations shmem_ops;
} // namespace

/* The mount's policy for new files, with a reference (null: none). */
static struct mempolicy *shmem_get_sbmpol(struct shmem_sb_info *sbinfo)
{
	spin_lock(&sbinfo->stat_lock);
	struct mempolicy *mpol = (struct mempolicy *)sbinfo->mpol;
	mpol_get(mpol);
	spin_unlock(&sbinfo->stat_lock);
	return mpol;
}

struct inode *shmem_get_inode(struct super_block *sb, const struct inode *dir, umode_t mode,
			      dev_t dev, unsigned long flags)
{
	struct shmem_sb_info *sbinfo = SHMEM_SB(sb);

	if (shmem_reserve_inode(sb))
		return nullptr;
	struct inode *inode = new_inode(sb);
	if (!inode) {
		shmem_free_inode(sb);
		return nullptr;
	}
	inode_init_owner(inode, dir, mode);
	inode->i_blocks = 0;
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
	inode->i_generation = get_random_u32();

	struct shmem_inode_info *info = SHMEM_I(inode);
	spin_lock_init(&info->lock);
	mpol_shared_policy_init(&info->policy, S_ISREG(mode) ? shmem_get_sbmpol(sbinfo) : nullptr);
	info->seals = F_SEAL_SEAL;
	info->flags = flags & SHMEM_FLAG_NORESERVE;
	info->alloced = 0;
	info->swapped = 0;
	INIT_LIST_HEAD(&info->shrinklist);
	INIT_LIST_HEAD(&info->swaplist);
	info->xattrs = nullptr;
	atomic_set(&info->stop_eviction, 0);

	switch (mode & S_IFMT) {
	default:
		inode->i_op = &shmem_special_inode_operations;
		init_special_inode(inode, mode, dev);
		break;
	case S_IFREG:
		inode->i_mapping->a_ops = &shmem_aops;
		inode->i_op = &shmem_inode_operations;
		inode->i_fop = &shmem_file_operations;
		break;
	case S_IFDIR:
		inc_nlink(inode);
		inode->i_size = 2 * BOGO_DIRENT_SIZE;
		inode->i_op = &shmem_dir_inode_operations;
		inode->i_fop = &simple_dir_operations;
		break;
	case S_IFLNK:
		break;
	}

	/* Numbers: per mount on user mounts (hashed, for file handles), global on the internal one. */
	if (sbinfo->idr_nouse) {
		inode->i_ino = get_next_ino();
	} else {
		mutex_lock(&sbinfo->idr_lock);
		int ino = ida_alloc_range(&sbinfo->idr, 2, SHMEM_INO_MAX, GFP_KERNEL);
		mutex_unlock(&sbinfo->idr_lock);
		if (ino < 0) {
			/* The eviction path gives the reservation back. */
			inode->i_ino = 0;
			iput(inode);
			return nullptr;
		}
		inode->i_ino = (unsigned long)ino;
		insert_inode_hash(inode);
	}
	return inode;
}

/* Releases the per-mount inode number at eviction. */
static void shmem_evict_and_release_ino(struct inode *inode)
{
	struct shmem_sb_info *sbinfo = SHMEM_SB(inode->i_sb);
	unsigned long ino = inode->i_ino;
	shmem_evict_inode(inode);
	if (!sbinfo->idr_nouse && ino >= 2 && ino <= SHMEM_INO_MAX) {
		mutex_lock(&sbinfo->idr_lock);
		ida_free(&sbinfo->idr, (unsigned int)ino);
		mutex_unlock(&sbinfo->idr_lock);
	}
}

/* --- directory operations ------------------------------------------------------------------------ */

static void shmem_dir_touch(struct inode *dir)
{
	dir->i_ctime = dir->i_mtime = current_time(dir);
}

static int shmem_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev)
{
	struct inode *inode = shmem_get_inode(dir->i_sb, dir, mode, dev, SHMEM_FLAG_NORESERVE);
	if (!inode)
		return -ENOSPC;
	int error = simple_acl_create(dir, inode);
	if (error) {
		iput(inode);
		return error;
	}
	dir->i_size += BOGO_DIRENT_SIZE;
	shmem_dir_touch(dir);
	d_instantiate(dentry, inode);
	dget(dentry); /* pinned until unlinked */
	return 0;
}

static int shmem_create(struct inode *dir, struct dentry *dentry, umode_t mode, bool)
{
	return shmem_mknod(dir, dentry, mode | S_IFREG, 0);
}

static int shmem_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode)
{
	int error = shmem_mknod(dir, dentry, mode | S_IFDIR, 0);
	if (error)
		return error;
	inc_nlink(dir);
	return 0;
}

static int shmem_tmpfile(struct inode *dir, struct dentry *dentry, umode_t mode)
{
	struct inode *inode = shmem_get_inode(dir->i_sb, dir, mode, 0, SHMEM_FLAG_NORESERVE);
	if (!inode)
		return -ENOSPC;
	int error = simple_acl_create(dir, inode);
	if (error) {
		iput(inode);
		return error;
	}
	d_tmpfile(dentry, inode);
	return 0;
}

static int shmem_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry)
{
	struct inode *inode = d_inode(old_dentry);
	/* Every extra name costs an inode; the first name of an unnamed file does not. */
	if (inode->i_nlink) {
		int ret = shmem_reserve_inode(inode->i_sb);
		if (ret)
			return ret;
	}
	dir->i_size += BOGO_DIRENT_SIZE;
	inode->i_ctime = dir->i_ctime = dir->i_mtime = current_time(inode);
	inc_nlink(inode);
	ihold(inode);
	dget(dentry);
	d_instantiate(dentry, inode);
	return 0;
}

static int shmem_unlink(struct inode *dir, struct dentry *dentry)
{
	struct inode *inode = d_inode(dentry);
	if (inode->i_nlink > 1 && !S_ISDIR(inode->i_mode))
		shmem_free_inode(inode->i_sb);
	dir->i_size -= BOGO_DIRENT_SIZE;
	inode->i_ctime = dir->i_ctime = dir->i_mtime = current_time(inode);
	drop_nlink(inode);
	dput(dentry); /* the pin */
	return 0;
}

static int shmem_rmdir(struct inode *dir, struct dentry *dentry)
{
	if (!simple_empty(dentry))
		return -ENOTEMPTY;
	drop_nlink(d_inode(dentry));
	drop_nlink(dir);
	return shmem_unlink(dir, dentry);
}

static int shmem_exchange(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
			  struct dentry *new_dentry)
{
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

/* A 0:0 character device left at the old name, hashed while the source is still there. */
static int shmem_whiteout(struct inode *old_dir, struct dentry *old_dentry)
{
	struct dentry *whiteout = d_alloc(old_dentry->d_parent, &old_dentry->d_name);
	if (!whiteout)
		return -ENOMEM;
	int error = shmem_mknod(old_dir, whiteout, S_IFCHR | 0, 0);
	dput(whiteout);
	if (error)
		return error;
	d_rehash(whiteout);
	return 0;
}

static int shmem_rename2(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
			 struct dentry *new_dentry, unsigned int flags)
{
	struct inode *inode = d_inode(old_dentry);
	bool they_are_dirs = S_ISDIR(inode->i_mode);

	if (flags & ~(RENAME_NO_OVERWRITE | RENAME_SWAP | RENAME_LEAVE_WHITEOUT))
		return -EINVAL;
	if (flags & RENAME_SWAP)
		return shmem_exchange(old_dir, old_dentry, new_dir, new_dentry);
	if (!simple_empty(new_dentry))
		return -ENOTEMPTY;
	if (flags & RENAME_LEAVE_WHITEOUT) {
		int error = shmem_whiteout(old_dir, old_dentry);
		if (error)
			return error;
	}
	if (d_really_is_positive(new_dentry)) {
		(void)shmem_unlink(new_dir, new_dentry);
		if (they_are_dirs) {
			drop_nlink(d_inode(new_dentry));
			drop_nlink(old_dir);
		}
	} else if (they_are_dirs) {
		drop_nlink(old_dir);
		inc_nlink(new_dir);
	}
	old_dir->i_size -= BOGO_DIRENT_SIZE;
	new_dir->i_size += BOGO_DIRENT_SIZE;
	old_dir->i_ctime = old_dir->i_mtime = new_dir->i_ctime = new_dir->i_mtime =
		inode->i_ctime = current_time(old_dir);
	return 0;
}

static int shmem_symlink(struct inode *dir, struct dentry *dentry, const char *symname)
{
	size_t len = strlen(symname) + 1;
	if (len > PAGE_SIZE)
		return -ENAMETOOLONG;
	struct inode *inode = shmem_get_inode(dir->i_sb, dir, S_IFLNK | 0777, 0, SHMEM_FLAG_NORESERVE);
	if (!inode)
		return -ENOSPC;
	inode->i_size = (loff_t)len - 1;
	if (len <= SHORT_SYMLINK_LEN) {
		inode->i_link = (char *)kmemdup(symname, len, GFP_KERNEL);
		if (!inode->i_link) {
			iput(inode);
			return -ENOMEM;
		}
		inode->i_op = &shmem_short_symlink_operations;
	} else {
		inode_nohighmem(inode);
		inode->i_mapping->a_ops = &shmem_aops;
		struct page *page;
		int error = shmem_getpage(inode, 0, &page, SGP_WRITE);
		if (error) {
			iput(inode);
			return error;
		}
		inode->i_op = &shmem_symlink_inode_operations;
		memcpy(page_address(page), symname, len);
		SetPageUptodate(page);
		set_page_dirty(page);
		unlock_page(page);
		put_page(page);
	}
	dir->i_size += BOGO_DIRENT_SIZE;
	shmem_dir_touch(dir);
	d_instantiate(dentry, inode);
	dget(dentry);
	return 0;
}

static void shmem_put_link(void *arg)
{
	struct page *page = (struct page *)arg;
	mark_page_accessed(page);
	put_page(page);
}

static const char *shmem_get_link(struct dentry *dentry, struct inode *inode,
				  struct delayed_call *done)
{
	struct page *page = nullptr;
	if (!dentry) {
		page = find_get_page(inode->i_mapping, 0);
		if (!page)
			return (const char *)ERR_PTR(-ECHILD);
		if (!PageUptodate(page)) {
			put_page(page);
			return (const char *)ERR_PTR(-ECHILD);
		}
	} else {
		int error = shmem_getpage(inode, 0, &page, SGP_READ);
		if (error)
			return (const char *)ERR_PTR(error);
		if (!page)
			return (const char *)ERR_PTR(-ECHILD);
		unlock_page(page);
	}
	done->fn = shmem_put_link;
	done->arg = page;
	return (const char *)page_address(page);
}

/* --- attributes and statistics ----------------------------------------------------------------- */

int shmem_getattr(const struct path *path, struct kstat *stat, u32 request_mask,
		  unsigned int query_flags)
{
	struct inode *inode = d_inode(path->dentry);
	struct shmem_inode_info *info = SHMEM_I(inode);
	(void)request_mask;
	(void)query_flags;
	if (info->alloced - info->swapped != inode->i_mapping->nrpages)
		shmem_recalc_inode(inode);
	generic_fillattr(inode, stat);
	return 0;
}

static int shmem_statfs(struct dentry *dentry, struct kstatfs *buf)
{
	struct shmem_sb_info *sbinfo = SHMEM_SB(dentry->d_sb);
	buf->f_type = TMPFS_MAGIC;
	buf->f_bsize = PAGE_SIZE;
	buf->f_namelen = NAME_MAX;
	if (sbinfo->max_blocks) {
		s64 used = percpu_counter_sum(&sbinfo->used_blocks);
		buf->f_blocks = sbinfo->max_blocks;
		buf->f_bavail = buf->f_bfree = used < (s64)sbinfo->max_blocks ?
						       sbinfo->max_blocks - (u64)used : 0;
	}
	if (sbinfo->max_inodes) {
		buf->f_files = (u64)sbinfo->max_inodes;
		buf->f_ffree = (u64)sbinfo->free_inodes;
	}
	return 0;
}

static int shmem_show_options(struct seq_file *seq, struct dentry *root)
{
	struct shmem_sb_info *sbinfo = SHMEM_SB(root->d_sb);
	if (sbinfo->max_blocks != shmem_default_max_blocks())
		seq_printf(seq, ",size=%luk", sbinfo->max_blocks << (PAGE_SHIFT - 10));
	if ((unsigned long)sbinfo->max_inodes != shmem_default_max_inodes())
		seq_printf(seq, ",nr_inodes=%d", sbinfo->max_inodes);
	if (sbinfo->mode != (0777 | S_ISVTX))
		seq_printf(seq, ",mode=%03ho", (unsigned short)sbinfo->mode);
	if (!uid_eq(sbinfo->uid, GLOBAL_ROOT_UID))
		seq_printf(seq, ",uid=%u", from_kuid_munged(&init_user_ns, sbinfo->uid));
	if (!gid_eq(sbinfo->gid, GLOBAL_ROOT_GID))
		seq_printf(seq, ",gid=%u", from_kgid_munged(&init_user_ns, sbinfo->gid));
	if (sbinfo->huge)
		seq_printf(seq, ",huge=%s", shmem_format_huge(sbinfo->huge));
	struct mempolicy *mpol = shmem_get_sbmpol(sbinfo);
	if (mpol) {
		char buf[64];
		mpol_to_str(buf, sizeof(buf), mpol);
		seq_printf(seq, ",mpol=%s", buf);
		mpol_put(mpol);
	}
	return 0;
}

/* --- mount options ------------------------------------------------------------------------------- */

/* Decimal with an optional K/M/G/T/P/E suffix; overflow is a bad value, as is trailing garbage. */
static int shmem_parse_size(const char *s, unsigned long long *res, const char **rest)
{
	unsigned long long v = 0;
	const char *p = s;
	if (*p < '0' || *p > '9')
		return -EINVAL;
	/* memparse takes 0x and 0 prefixes as well. */
	unsigned int base = 10;
	if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && isxdigit(p[2])) {
		base = 16;
		p += 2;
	} else if (p[0] == '0' && p[1] >= '0' && p[1] <= '7') {
		base = 8;
		p++;
	}
	for (;; p++) {
		unsigned int d;
		if (*p >= '0' && *p <= '9')
			d = (unsigned int)(*p - '0');
		else if (base == 16 && *p >= 'a' && *p <= 'f')
			d = (unsigned int)(*p - 'a' + 10);
		else if (base == 16 && *p >= 'A' && *p <= 'F')
			d = (unsigned int)(*p - 'A' + 10);
		else
			break;
		if (d >= base)
			return -EINVAL;
		if (__builtin_mul_overflow(v, base, &v) || __builtin_add_overflow(v, d, &v))
			return -EINVAL;
	}
	unsigned int shift = 0;
	switch (*p) {
	case 'E': case 'e': shift = 60; break;
	case 'P': case 'p': shift = 50; break;
	case 'T': case 't': shift = 40; break;
	case 'G': case 'g': shift = 30; break;
	case 'M': case 'm': shift = 20; break;
	case 'K': case 'k': shift = 10; break;
	}
	if (shift) {
		if (v && (v >> (64 - shift)))
			return -EINVAL;
		v <<= shift;
		p++;
	}
	*res = v;
	*rest = p;
	return 0;
}

enum shmem_param {
	Opt_gid,
	Opt_huge,
	Opt_mode,
	Opt_mpol,
	Opt_nr_blocks,
	Opt_nr_inodes,
	Opt_size,
	Opt_uid,
};

static const struct fs_parameter_spec shmem_param_specs[] = {
	fsparam_u32("gid", Opt_gid),
	fsparam_enum("huge", Opt_huge),
	fsparam_u32oct("mode", Opt_mode),
	fsparam_string("mpol", Opt_mpol),
	fsparam_string("nr_blocks", Opt_nr_blocks),
	fsparam_string("nr_inodes", Opt_nr_inodes),
	fsparam_string("size", Opt_size),
	fsparam_u32("uid", Opt_uid),
	{},
};

static const struct fs_parameter_enum shmem_param_enums[] = {
	{ Opt_huge, "never", SHMEM_HUGE_NEVER },
	{ Opt_huge, "always", SHMEM_HUGE_ALWAYS },
	{ Opt_huge, "within_size", SHMEM_HUGE_WITHIN_SIZE },
	{ Opt_huge, "advise", SHMEM_HUGE_ADVISE },
	{},
};

static const struct fs_parameter_description shmem_fs_parameters = {
	.name = "tmpfs",
	.specs = shmem_param_specs,
	.enums = shmem_param_enums,
};

/* One parameter; what the table does not know goes back to the VFS ("source", flags). */
static int shmem_parse_one(struct fs_context *fc, struct fs_parameter *param)
{
	struct shmem_options *ctx = (struct shmem_options *)fc->fs_private;
	struct fs_parse_result result;
	unsigned long long size;
	const char *rest;

	int opt = fs_parse(fc, &shmem_fs_parameters, param, &result);
	if (opt < 0)
		return opt;

	switch (opt) {
	case Opt_size:
		if (shmem_parse_size(param->string, &size, &rest))
			goto bad_value;
		if (*rest == '%') {
			/* A percentage of RAM, in pages; a product that overflows is a bad value. */
			unsigned long long pages;
			if (__builtin_mul_overflow(size, (unsigned long long)totalram_pages(), &pages))
				goto bad_value;
			pages = DIV_ROUND_UP(pages, 100ULL);
			rest++;
			if (*rest)
				goto bad_value;
			ctx->blocks = pages;
		} else {
			if (*rest)
				goto bad_value;
			ctx->blocks = (size >> PAGE_SHIFT) + ((size & (PAGE_SIZE - 1)) != 0);
		}
		ctx->seen |= SHMEM_SEEN_BLOCKS;
		break;
	case Opt_nr_blocks:
		if (shmem_parse_size(param->string, &size, &rest) || *rest)
			goto bad_value;
		ctx->blocks = size;
		ctx->seen |= SHMEM_SEEN_BLOCKS;
		break;
	case Opt_nr_inodes:
		/* The limit is an int: a count beyond it would wrap into nonsense. */
		if (shmem_parse_size(param->string, &size, &rest) || *rest || size < 2 ||
		    size > 0x7fffffffULL)
			goto bad_value;
		ctx->inodes = size;
		ctx->seen |= SHMEM_SEEN_INODES;
		break;
	case Opt_mode:
		ctx->mode = (umode_t)(result.uint_32 & 07777);
		break;
	case Opt_uid: {
		kuid_t uid = make_kuid(current_user_ns(), result.uint_32);
		if (!uid_valid(uid))
			goto bad_value;
		ctx->uid = uid;
		break;
	}
	case Opt_gid: {
		kgid_t gid = make_kgid(current_user_ns(), result.uint_32);
		if (!gid_valid(gid))
			goto bad_value;
		ctx->gid = gid;
		break;
	}
	case Opt_huge:
		if (result.uint_32 != SHMEM_HUGE_NEVER && !boot_cpu_has(X86_FEATURE_PSE))
			goto unsupported_parameter;
		ctx->huge = (int)result.uint_32;
		ctx->seen |= SHMEM_SEEN_HUGE;
		break;
	case Opt_mpol: {
		char buf[128];
		if (strscpy(buf, param->string, sizeof(buf)) < 0)
			goto bad_value;
		struct mempolicy *mpol = nullptr;
		if (mpol_parse_str(buf, &mpol))
			goto bad_value;
		mpol_put(ctx->mpol);
		ctx->mpol = mpol;
		break;
	}
	}
	return 0;

unsupported_parameter:
	return invalf(fc, "tmpfs: Unsupported parameter '%s'", param->key);
bad_value:
	return invalf(fc, "tmpfs: Bad value for '%s'", param->key);
}

/* The legacy comma-separated string; a comma before a digit belongs to the value (node lists). */
static int shmem_parse_options(struct fs_context *fc, void *data)
{
	char *options = (char *)data;
	if (!options)
		return 0;
	int err = security_sb_eat_lsm_opts(options, &fc->security);
	if (err)
		return err;
	while (options != nullptr) {
		char *this_char = options;
		for (;;) {
			options = strchr(options, ',');
			if (options == nullptr)
				break;
			options++;
			if (!isdigit(*options)) {
				options[-1] = '\0';
				break;
			}
		}
		if (*this_char) {
			char *value = strchr(this_char, '=');
			size_t len = 0;
			if (value) {
				*value++ = '\0';
				len = strlen(value);
			}
			err = vfs_parse_fs_string(fc, this_char, value, len);
			if (err < 0)
				return err;
		}
	}
	return 0;
}

/* --- super block ------------------------------------------------------------------------------- */

static void shmem_put_super(struct super_block *sb)
{
	struct shmem_sb_info *sbinfo = SHMEM_SB(sb);
	if (!sbinfo)
		return;
	if (!sbinfo->idr_nouse)
		ida_destroy(&sbinfo->idr);
	percpu_counter_destroy(&sbinfo->used_blocks);
	mpol_put((struct mempolicy *)sbinfo->mpol);
	kfree(sbinfo);
	sb->s_fs_info = nullptr;
}

static int shmem_fill_super(struct super_block *sb, struct fs_context *fc)
{
	struct shmem_options *ctx = (struct shmem_options *)fc->fs_private;
	struct shmem_sb_info *sbinfo =
		(struct shmem_sb_info *)kzalloc(sizeof(struct shmem_sb_info), GFP_KERNEL);
	if (!sbinfo)
		return -ENOMEM;
	sb->s_fs_info = sbinfo;

	if (!(sb->s_flags & SB_KERNMOUNT)) {
		if (!(ctx->seen & SHMEM_SEEN_BLOCKS))
			ctx->blocks = shmem_default_max_blocks();
		if (!(ctx->seen & SHMEM_SEEN_INODES))
			ctx->inodes = min(shmem_default_max_inodes(), 0x7fffffffUL);
	} else {
		sb->s_flags |= SB_NOUSER;
	}
	sbinfo->max_blocks = (unsigned long)ctx->blocks;
	sbinfo->free_inodes = sbinfo->max_inodes = (int)ctx->inodes;
	sbinfo->uid = ctx->uid;
	sbinfo->gid = ctx->gid;
	sbinfo->mode = ctx->mode;
	sbinfo->huge = (unsigned char)ctx->huge;
	sbinfo->mpol = ctx->mpol;
	ctx->mpol = nullptr;
	mutex_init(&sbinfo->idr_lock);
	ida_init(&sbinfo->idr);
	spin_lock_init(&sbinfo->stat_lock);
	spin_lock_init(&sbinfo->shrinklist_lock);
	INIT_LIST_HEAD(&sbinfo->shrinklist);
	if (percpu_counter_init(&sbinfo->used_blocks, 0, GFP_KERNEL)) {
		kfree(sbinfo);
		sb->s_fs_info = nullptr;
		return -ENOMEM;
	}

	sb->s_maxbytes = MAX_LFS_FILESIZE;
	sb->s_blocksize = PAGE_SIZE;
	sb->s_blocksize_bits = PAGE_SHIFT;
	sb->s_magic = TMPFS_MAGIC;
	sb->s_op = &shmem_ops;
	sb->s_time_gran = 1;
	/* The VFS leaves the umask to simple_acl_create, which applies it without default ACLs. */
	sb->s_flags |= SB_POSIXACL;
	sb->s_xattr = shmem_xattr_handlers;
	sb->s_export_op = &shmem_export_ops;

	struct inode *inode = shmem_get_inode(sb, nullptr, S_IFDIR | sbinfo->mode, 0,
					      SHMEM_FLAG_NORESERVE);
	if (!inode)
		goto failed;
	inode->i_uid = sbinfo->uid;
	inode->i_gid = sbinfo->gid;
	sb->s_root = d_make_root(inode);
	if (!sb->s_root)
		goto failed;
	return 0;
failed:
	/* Without a root the super block's teardown does not reach put_super. */
	shmem_put_super(sb);
	return -ENOMEM;
}

static int shmem_get_tree(struct fs_context *fc)
{
	return get_tree_nodev(fc, shmem_fill_super);
}

static int shmem_reconfigure(struct fs_context *fc)
{
	struct shmem_options *ctx = (struct shmem_options *)fc->fs_private;
	struct shmem_sb_info *sbinfo = SHMEM_SB(fc->root->d_sb);
	struct mempolicy *old_mpol = nullptr;
	const char *err;

	spin_lock(&sbinfo->stat_lock);
	unsigned long inodes = (unsigned long)(sbinfo->max_inodes - sbinfo->free_inodes);
	if ((ctx->seen & SHMEM_SEEN_BLOCKS) && ctx->blocks) {
		if (!sbinfo->max_blocks) {
			err = "Cannot retroactively limit size";
			goto out;
		}
		if (percpu_counter_compare(&sbinfo->used_blocks, (s64)ctx->blocks) > 0) {
			err = "Too small a size for current use";
			goto out;
		}
	}
	if ((ctx->seen & SHMEM_SEEN_INODES) && ctx->inodes) {
		if (!sbinfo->max_inodes) {
			err = "Cannot retroactively limit inodes";
			goto out;
		}
		if (ctx->inodes < inodes) {
			err = "Too few inodes for current use";
			goto out;
		}
	}
	if (ctx->seen & SHMEM_SEEN_HUGE)
		sbinfo->huge = (unsigned char)ctx->huge;
	if (ctx->seen & SHMEM_SEEN_BLOCKS)
		sbinfo->max_blocks = (unsigned long)ctx->blocks;
	if (ctx->seen & SHMEM_SEEN_INODES) {
		sbinfo->max_inodes = (int)ctx->inodes;
		sbinfo->free_inodes = (int)(ctx->inodes - inodes);
	}
	if (ctx->mpol) {
		old_mpol = (struct mempolicy *)sbinfo->mpol;
		sbinfo->mpol = ctx->mpol;
		ctx->mpol = nullptr;
	}
	spin_unlock(&sbinfo->stat_lock);
	mpol_put(old_mpol);
	return 0;
out:
	spin_unlock(&sbinfo->stat_lock);
	pr_err("tmpfs: %s\n", err);
	return -EINVAL;
}

static void shmem_free_fc(struct fs_context *fc)
{
	struct shmem_options *ctx = (struct shmem_options *)fc->fs_private;
	if (ctx)
		mpol_put(ctx->mpol);
	kfree(fc->fs_private);
	fc->fs_private = nullptr;
}

static const struct fs_context_operations shmem_fs_context_ops = {
	.free = shmem_free_fc,
	.parse_param = shmem_parse_one,
	.parse_monolithic = shmem_parse_options,
	.get_tree = shmem_get_tree,
	.reconfigure = shmem_reconfigure,
};

int shmem_init_fs_context(struct fs_context *fc)
{
	struct shmem_options *ctx = (struct shmem_options *)kzalloc(sizeof(*ctx), GFP_KERNEL);
	if (!ctx)
		return -ENOMEM;
	ctx->mode = 0777 | S_ISVTX;
	ctx->uid = current_fsuid();
	ctx->gid = current_fsgid();
	fc->fs_private = ctx;
	fc->ops = &shmem_fs_context_ops;
	return 0;
}

/* --- operations tables ------------------------------------------------------------------------- */

const struct inode_operations shmem_inode_operations = {
	.setattr = shmem_setattr,
	.getattr = shmem_getattr,
	.listxattr = shmem_listxattr,
	.set_acl = simple_set_acl,
};

namespace {
const struct inode_operations shmem_dir_inode_operations = {
	.lookup = simple_lookup,
	.create = shmem_create,
	.link = shmem_link,
	.unlink = shmem_unlink,
	.symlink = shmem_symlink,
	.mkdir = shmem_mkdir,
	.rmdir = shmem_rmdir,
	.mknod = shmem_mknod,
	.rename = shmem_rename2,
	.setattr = shmem_setattr,
	.tmpfile = shmem_tmpfile,
	.listxattr = shmem_listxattr,
	.set_acl = simple_set_acl,
};
} // namespace

namespace {
const struct inode_operations shmem_special_inode_operations = {
	.setattr = shmem_setattr,
	.listxattr = shmem_listxattr,
	.set_acl = simple_set_acl,
};
} // namespace

namespace {
const struct inode_operations shmem_short_symlink_operations = {
	.get_link = simple_get_link,
	.listxattr = shmem_listxattr,
};
} // namespace

namespace {
const struct inode_operations shmem_symlink_inode_operations = {
	.get_link = shmem_get_link,
	.listxattr = shmem_listxattr,
};
} // namespace

namespace {
const struct super_operations shmem_ops = {
	.alloc_inode = shmem_alloc_inode,
	.free_inode = shmem_free_inode,
	.drop_inode = generic_delete_inode,
	.evict_inode = shmem_evict_and_release_ino,
	.put_super = shmem_put_super,
	.statfs = shmem_statfs,
	.show_options = shmem_show_options,
};
} // namespace

struct file_system_type shmem_fs_type = {
	.name = "tmpfs",
	.fs_flags = FS_USERNS_MOUNT,
	.init_fs_context = shmem_init_fs_context,
	.parameters = &shmem_fs_parameters,
	.kill_sb = kill_litter_super,
};

/* --- unlinked files on the internal mount ------------------------------------------------------ */

static struct file *__shmem_file_setup(struct vfsmount *mnt, const char *name, loff_t size,
				       unsigned long flags, unsigned int i_flags)
{
	if (IS_ERR(mnt))
		return (struct file *)ERR_PTR(PTR_ERR(mnt));
	if (size < 0 || size > MAX_LFS_FILESIZE)
		return (struct file *)ERR_PTR(-EINVAL);
	if (shmem_acct_object(flags, size))
		return (struct file *)ERR_PTR(-ENOMEM);

	struct inode *inode = shmem_get_inode(mnt->mnt_sb, nullptr, S_IFREG | 0777, 0, flags);
	if (unlikely(!inode)) {
		shmem_unacct_object(flags, size);
		return (struct file *)ERR_PTR(-ENOSPC);
	}
	inode->i_flags |= i_flags;
	inode->i_size = size;
	clear_nlink(inode); /* unlinked from birth */
	struct file *res = alloc_file_pseudo(inode, mnt, name, O_RDWR, &shmem_file_operations);
	if (IS_ERR(res))
		iput(inode); /* eviction returns the charge */
	return res;
}

struct file *shmem_file_setup(const char *name, loff_t size, unsigned long flags)
{
	return __shmem_file_setup(shm_mnt, name, size, flags, 0);
}

struct file *shmem_kernel_file_setup(const char *name, loff_t size, unsigned long flags)
{
	return __shmem_file_setup(shm_mnt, name, size, flags, S_PRIVATE);
}

struct file *shmem_file_setup_with_mnt(struct vfsmount *mnt, const char *name, loff_t size,
				       unsigned long flags)
{
	return __shmem_file_setup(mnt, name, size, flags, 0);
}

int shmem_zero_setup(struct vm_area_struct *vma)
{
	loff_t size = (loff_t)(vma->vm_end - vma->vm_start);
	struct file *file = shmem_kernel_file_setup("dev/zero", size,
						    (vma->vm_flags & VM_NORESERVE) ?
						    SHMEM_FLAG_NORESERVE : 0);
	if (IS_ERR(file))
		return (int)PTR_ERR(file);
	if (vma->vm_file)
		fput(vma->vm_file);
	vma->vm_file = file;
	vma->vm_ops = &shmem_vm_ops;
	/* Counted like a file mapping's writable shared mapping. */
	if ((vma->vm_flags & (VM_SHARED | VM_MAYWRITE)) == (VM_SHARED | VM_MAYWRITE))
		atomic_inc(&file->f_mapping->i_mmap_writable);
	return 0;
}

/* --- start-up ----------------------------------------------------------------------------------- */

void __init shmem_init(void)
{
	shmem_inode_cachep = kmem_cache_create("shmem_inode_cache", sizeof(struct shmem_inode_info),
					       __alignof__(struct shmem_inode_info),
					       SLAB_PANIC | SLAB_ACCOUNT, shmem_init_inode);
	int error = register_filesystem(&shmem_fs_type);
	if (error) {
		pr_err("Could not register tmpfs\n");
		goto out;
	}
	shm_mnt = kern_mount(&shmem_fs_type);
	if (IS_ERR(shm_mnt)) {
		error = (int)PTR_ERR(shm_mnt);
		pr_err("Could not kern_mount tmpfs\n");
		(void)unregister_filesystem(&shmem_fs_type);
		goto out;
	}
	{
		struct shmem_sb_info *sbinfo = SHMEM_SB(shm_mnt->mnt_sb);
		sbinfo->idr_nouse = true;
		ida_destroy(&sbinfo->idr);
	}
	return;
out:
	kmem_cache_destroy(shmem_inode_cachep);
	shmem_inode_cachep = nullptr;
	shm_mnt = (struct vfsmount *)ERR_PTR(error);
}
