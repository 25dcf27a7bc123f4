/*
 * Inode objects: allocation, the inode cache hash, references and eviction, link counts,
 * time stamps and the byte accounting.
 *
 * Locks: inode_hash_lock guards the hash chains; sb->s_inode_list_lock each super block's
 * list; inode->i_lock the state bits, i_blocks/i_bytes and the alias list. Order: hash lock,
 * list lock, i_lock.
 */
#include <quarn/filelock.h>
#include <quarn/fsnotify.h>
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/fs.h>
#include <quarn/sysctl.h>
#include <quarn/rcupdate.h>
#include <quarn/writeback.h>
#include <quarn/dcache.h>
#include <quarn/pagemap.h>
#include <quarn/cdev.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/timekeeping.h>
#include <quarn/wait_bit.h>
#include <quarn/sched.h>
#include <quarn/err.h>
#include <quarn/pipe_fs_i.h>
#include <quarn/posix_acl.h>
#include <quarn/xattr.h>
#include "internal.h"

static DEFINE_SPINLOCK(inode_hash_lock);
#define I_HASH_BITS 10
static struct hlist_head inode_hashtable[1U << I_HASH_BITS];
static struct kmem_cache *inode_cachep;
static atomic64_t nr_inodes_count;
static atomic64_t nr_unused_inodes; /* inodes on an LRU list */
struct inodes_stat_t inodes_stat;

/* The bit of i_state that waiters of a new inode sleep on. */
#define I_NEW_BIT 3

static struct hlist_head *inode_hash(struct super_block *sb, unsigned long ino)
{
	u64 v = ((unsigned long)sb >> 4) ^ ino;
	v *= 0x9E3779B97F4A7C15ULL;
	return &inode_hashtable[v >> (64 - I_HASH_BITS)];
}

static const struct inode_operations empty_iops = {};
static const struct file_operations no_open_fops = {};
static const struct address_space_operations empty_aops = {};

int inode_init_always(struct super_block *sb, struct inode *inode)
{
	inode->i_sb = sb;
	inode->i_blkbits = sb->s_blocksize_bits;
	inode->i_flags = 0;
	inode->i_sequence = 0;
	atomic_set(&inode->i_count, 1);
	inode->i_op = &empty_iops;
	inode->i_fop = &no_open_fops;
	inode->__i_nlink = 1;
	inode->i_opflags = 0;
	if (sb->s_xattr)
		inode->i_opflags |= IOP_XATTR;
	inode->i_uid = GLOBAL_ROOT_UID;
	inode->i_gid = GLOBAL_ROOT_GID;
	atomic_set(&inode->i_writecount, 0);
	atomic_set(&inode->i_readcount, 0);
	atomic_set(&inode->i_dio_count, 0);
	inode->i_size = 0;
	inode->i_blocks = 0;
	inode->i_bytes = 0;
	inode->i_generation = 0;
	inode->i_acl = ACL_NOT_CACHED;
	inode->i_default_acl = ACL_NOT_CACHED;
	inode->i_pipe = nullptr;
	inode->i_rdev = 0;
	inode->i_private = nullptr;
	inode->i_flctx = nullptr;
	inode->i_fsnotify_mask = 0;
	inode->i_fsnotify_marks = nullptr;
	inode->i_state = 0;
	inode->i_wb = nullptr;
	inode->dirtied_when = 0;

	struct address_space *mapping = &inode->i_data;
	mapping->a_ops = &empty_aops;
	mapping->host = inode;
	mapping->flags = 0;
	mapping->wb_err = 0;
	atomic_set(&mapping->i_mmap_writable, 0);
	mapping->gfp_mask = GFP_HIGHUSER_MOVABLE;
	mapping->private_data = nullptr;
	mapping->writeback_index = 0;
	inode->i_mapping = mapping;
	atomic64_set(&inode->i_version, 0);
	return 0;
}

void inode_init_once(struct inode *inode)
{
	memset(inode, 0, sizeof(*inode));
	INIT_HLIST_NODE(&inode->i_hash);
	INIT_LIST_HEAD(&inode->i_devices);
	INIT_LIST_HEAD(&inode->i_sb_list);
	INIT_LIST_HEAD(&inode->i_lru);
	INIT_LIST_HEAD(&inode->i_io_list);
	INIT_LIST_HEAD(&inode->i_wb_list);
	INIT_HLIST_HEAD(&inode->i_dentry);
	spin_lock_init(&inode->i_lock);
	init_rwsem(&inode->i_rwsem);
	struct address_space *mapping = &inode->i_data;
	xa_init_flags(&mapping->i_pages, XA_FLAGS_LOCK_IRQ);
	init_rwsem(&mapping->i_mmap_rwsem);
	spin_lock_init(&mapping->private_lock);
	INIT_LIST_HEAD(&mapping->private_list);
	mapping->nrpages = 0;
}

static struct inode *alloc_inode(struct super_block *sb)
{
	struct inode *inode;
	if (sb->s_op->alloc_inode) {
		inode = sb->s_op->alloc_inode(sb);
		if (!inode)
			return nullptr;
		/* The file system's record embeds the inode; its constructor ran inode_init_once. */
	} else {
		inode = (struct inode *)kmem_cache_alloc(inode_cachep, GFP_KERNEL);
		if (!inode)
			return nullptr;
		inode_init_once(inode);
	}
	if (inode_init_always(sb, inode)) {
		/* Never published: released at once. */
		if (sb->s_op->destroy_inode)
			sb->s_op->destroy_inode(inode);
		if (sb->s_op->free_inode)
			sb->s_op->free_inode(inode);
		else
			kmem_cache_free(inode_cachep, inode);
		return nullptr;
	}
	atomic64_inc(&nr_inodes_count);
	return inode;
}

static void i_callback(struct rcu_head *head)
{
	struct inode *inode = container_of(head, struct inode, i_rcu);
	if (inode->i_free)
		inode->i_free(inode);
	else
		kmem_cache_free(inode_cachep, inode);
}

/*
 * The memory goes after a grace period: the lock-free path walk may still be reading the
 * inode of a dentry it found (its mode and owner, its operations table) when it dies.
 */
static void destroy_inode(struct inode *inode)
{
	atomic64_add(-1, &nr_inodes_count);
	posix_acl_release_cached(inode);
	__fsnotify_inode_delete(inode);
	locks_free_lock_context(inode);
	if (!inode->i_nlink) {
		WARN_ON(atomic_long_read(&inode->i_sb->s_remove_count) == 0);
		atomic_long_dec(&inode->i_sb->s_remove_count);
	}
	const struct super_operations *ops = inode->i_sb->s_op;
	/* destroy_inode tears down at once; the memory goes through free_inode or the cache. */
	if (ops->destroy_inode)
		ops->destroy_inode(inode);
	/* The super block may be gone when the callback runs: pick the release now. */
	inode->i_free = ops->free_inode;
	call_rcu(&inode->i_rcu, i_callback);
}

static void inode_sb_list_add(struct inode *inode)
{
	spin_guard g(&inode->i_sb->s_inode_list_lock);
	list_add(&inode->i_sb_list, &inode->i_sb->s_inodes);
}

static void inode_sb_list_del(struct inode *inode)
{
	if (list_empty(&inode->i_sb_list))
		return;
	spin_guard g(&inode->i_sb->s_inode_list_lock);
	list_del_init(&inode->i_sb_list);
}

struct inode *new_inode_pseudo(struct super_block *sb)
{
	struct inode *inode = alloc_inode(sb);
	if (inode) {
		spin_lock(&inode->i_lock);
		inode->i_state = 0;
		spin_unlock(&inode->i_lock);
		INIT_LIST_HEAD(&inode->i_sb_list);
	}
	return inode;
}

struct inode *new_inode(struct super_block *sb)
{
	struct inode *inode = new_inode_pseudo(sb);
	if (inode)
		inode_sb_list_add(inode);
	return inode;
}

unsigned int get_next_ino(void)
{
	static unsigned int last_ino;
	unsigned int res = __atomic_add_fetch(&last_ino, 1, __ATOMIC_RELAXED);
	if (unlikely(!res))
		res = __atomic_add_fetch(&last_ino, 1, __ATOMIC_RELAXED);
	return res;
}

void ihold(struct inode *inode)
{
	WARN_ON(atomic_inc_return(&inode->i_count) < 2);
}

struct inode *igrab(struct inode *inode)
{
	spin_guard g(&inode->i_lock);
	if (inode->i_state & (I_FREEING | I_WILL_FREE))
		return nullptr;
	atomic_inc(&inode->i_count);
	return inode;
}

/* --- eviction ------------------------------------------------------------------------------- */

void clear_inode(struct inode *inode)
{
	BUG_ON(inode->i_data.nrpages);
	BUG_ON(!(inode->i_state & I_FREEING));
	BUG_ON(inode->i_state & I_CLEAR);
	inode->i_state = I_FREEING | I_CLEAR;
}

/* --- the LRU of unused inodes -------------------------------------------------------------- */

/*
 * An inode whose last reference went but which its file system keeps cached waits on its
 * super block's LRU; a second time it is only marked referenced. One taken again stays listed
 * until the shrinker meets it. Caller holds i_lock.
 */
static void inode_lru_list_add(struct inode *inode)
{
	if (list_lru_add(&inode->i_sb->s_inode_lru, &inode->i_lru))
		atomic64_inc(&nr_unused_inodes);
	else
		inode->i_state |= I_REFERENCED;
}

static enum lru_status inode_lru_isolate(struct list_head *item, struct list_lru_one *lru,
					 spinlock_t *, void *arg)
{
	struct list_head *freeable = (struct list_head *)arg;
	struct inode *inode = container_of(item, struct inode, i_lru);

	if (!spin_trylock(&inode->i_lock))
		return LRU_SKIP;
	/* In use, dirty or on its way out: not the list's business any more. */
	if (atomic_read(&inode->i_count) ||
	    (inode->i_state & (I_DIRTY | I_DIRTY_TIME | I_SYNC | I_NEW | I_FREEING | I_WILL_FREE))) {
		list_lru_isolate(lru, &inode->i_lru);
		atomic64_dec(&nr_unused_inodes);
		spin_unlock(&inode->i_lock);
		return LRU_REMOVED;
	}
	if (inode->i_state & I_REFERENCED) {
		inode->i_state &= ~I_REFERENCED;
		spin_unlock(&inode->i_lock);
		return LRU_ROTATE;
	}
	/* Cached pages go through the page LRU first; the inode waits for them. */
	if (inode->i_data.nrpages || inode->i_data.nrexceptional) {
		spin_unlock(&inode->i_lock);
		return LRU_ROTATE;
	}
	inode->i_state |= I_FREEING;
	list_lru_isolate_move(lru, &inode->i_lru, freeable);
	atomic64_dec(&nr_unused_inodes);
	spin_unlock(&inode->i_lock);
	return LRU_REMOVED;
}

static void evict(struct inode *inode)
{
	const struct super_operations *op = inode->i_sb->s_op;

	if (!list_empty(&inode->i_lru) && list_lru_del(&inode->i_sb->s_inode_lru, &inode->i_lru))
		atomic64_dec(&nr_unused_inodes);

	/* Off the writeback lists, and no writer left on it. */
	if (!list_empty(&inode->i_io_list))
		inode_io_list_del(inode);
	inode_sb_list_del(inode);
	inode_wait_for_writeback(inode);
	if (op->evict_inode) {
		op->evict_inode(inode);
	} else {
		truncate_inode_pages_final(&inode->i_data);
		clear_inode(inode);
	}
	if (S_ISCHR(inode->i_mode) && inode->i_cdev)
		cd_forget(inode);
	remove_inode_hash(inode);
	spin_lock(&inode->i_lock);
	wake_up_bit(&inode->i_state, I_NEW_BIT);
	spin_unlock(&inode->i_lock);
	destroy_inode(inode);
}

unsigned long prune_icache_sb(struct super_block *sb, struct shrink_control *sc)
{
	LIST_HEAD(freeable);
	unsigned long freed = list_lru_shrink_walk(&sb->s_inode_lru, sc, inode_lru_isolate, &freeable);
	while (!list_empty(&freeable)) {
		struct inode *inode = list_first_entry(&freeable, struct inode, i_lru);
		list_del_init(&inode->i_lru);
		evict(inode);
		cond_resched();
	}
	return freed;
}

int generic_delete_inode(struct inode *)
{
	return 1;
}

static int generic_drop_inode(struct inode *inode)
{
	return !inode->i_nlink || hlist_unhashed(&inode->i_hash);
}

/* The last reference went. Caller holds i_lock, which is dropped. */
static void iput_final(struct inode *inode)
{
	const struct super_operations *op = inode->i_sb->s_op;
	int drop = op->drop_inode ? op->drop_inode(inode) : generic_drop_inode(inode);

	if (!drop && (inode->i_sb->s_flags & SB_ACTIVE)) {
		if (!(inode->i_state & (I_DIRTY | I_DIRTY_TIME | I_SYNC | I_FREEING | I_WILL_FREE)))
			inode_lru_list_add(inode);
		else
			inode->i_state |= I_REFERENCED;
		spin_unlock(&inode->i_lock);
		return;
	}
	inode->i_state |= I_FREEING;
	spin_unlock(&inode->i_lock);
	evict(inode);
}

void iput(struct inode *inode)
{
	if (!inode)
		return;
	BUG_ON(inode->i_state & I_CLEAR);
	/* Fast path: not the last reference. */
	int c = atomic_read(&inode->i_count);
	while (c > 1) {
		if (atomic_try_cmpxchg(&inode->i_count, &c, c - 1))
			return;
	}
	spin_lock(&inode->i_lock);
	if (!atomic_dec_and_test(&inode->i_count)) {
		spin_unlock(&inode->i_lock);
		return;
	}
	iput_final(inode);
}

/* Evicts every unused inode of a super block being shut down. */
void evict_inodes(struct super_block *sb)
{
again:
	spin_lock(&sb->s_inode_list_lock);
	struct list_head *p;
	list_for_each(p, &sb->s_inodes) {
		struct inode *inode = list_entry(p, struct inode, i_sb_list);
		if (atomic_read(&inode->i_count))
			continue;
		spin_lock(&inode->i_lock);
		if (inode->i_state & (I_NEW | I_FREEING | I_WILL_FREE)) {
			spin_unlock(&inode->i_lock);
			continue;
		}
		inode->i_state |= I_FREEING;
		spin_unlock(&inode->i_lock);
		spin_unlock(&sb->s_inode_list_lock);
		evict(inode);
		goto again;
	}
	spin_unlock(&sb->s_inode_list_lock);
}

/* --- the inode cache hash --------------------------------------------------------------------- */

void insert_inode_hash(struct inode *inode)
{
	spin_guard g(&inode_hash_lock);
	spin_lock(&inode->i_lock);
	hlist_add_head(&inode->i_hash, inode_hash(inode->i_sb, inode->i_ino));
	spin_unlock(&inode->i_lock);
}

void remove_inode_hash(struct inode *inode)
{
	spin_guard g(&inode_hash_lock);
	spin_lock(&inode->i_lock);
	hlist_del_init(&inode->i_hash);
	spin_unlock(&inode->i_lock);
}

static void wait_on_freeing_or_new(struct inode *inode)
{
	(void)wait_on_bit((unsigned long *)&inode->i_state, I_NEW_BIT, TASK_UNINTERRUPTIBLE);
}

/* Caller holds inode_hash_lock. Answers a referenced inode, or null; -EAGAIN to retry. */
static struct inode *find_inode_fast(struct super_block *sb, unsigned long ino, bool *retry)
{
	struct hlist_node *n;
	*retry = false;
	hlist_for_each(n, inode_hash(sb, ino)) {
		struct inode *inode = hlist_entry(n, struct inode, i_hash);
		if (inode->i_ino != ino || inode->i_sb != sb)
			continue;
		spin_lock(&inode->i_lock);
		if (inode->i_state & (I_FREEING | I_WILL_FREE)) {
			spin_unlock(&inode->i_lock);
			*retry = true;
			return nullptr;
		}
		atomic_inc(&inode->i_count);
		spin_unlock(&inode->i_lock);
		return inode;
	}
	return nullptr;
}

static struct inode *ilookup_wait(struct super_block *sb, unsigned long ino)
{
	for (;;) {
		bool retry;
		spin_lock(&inode_hash_lock);
		struct inode *inode = find_inode_fast(sb, ino, &retry);
		spin_unlock(&inode_hash_lock);
		if (retry) {
			cond_resched();
			continue;
		}
		if (!inode)
			return nullptr;
		if (inode->i_state & I_NEW) {
			wait_on_freeing_or_new(inode);
			if (hlist_unhashed(&inode->i_hash)) {
				iput(inode);
				continue;
			}
		}
		return inode;
	}
}

struct inode *ilookup(struct super_block *sb, unsigned long ino)
{
	return ilookup_wait(sb, ino);
}

struct inode *iget_locked(struct super_block *sb, unsigned long ino)
{
	struct inode *inode = ilookup_wait(sb, ino);
	if (inode)
		return inode;
	struct inode *fresh = alloc_inode(sb);
	if (!fresh)
		return nullptr;
	for (;;) {
		bool retry;
		spin_lock(&inode_hash_lock);
		inode = find_inode_fast(sb, ino, &retry);
		if (!inode && !retry) {
			fresh->i_ino = ino;
			spin_lock(&fresh->i_lock);
			fresh->i_state = I_NEW;
			hlist_add_head(&fresh->i_hash, inode_hash(sb, ino));
			spin_unlock(&fresh->i_lock);
			spin_unlock(&inode_hash_lock);
			inode_sb_list_add(fresh);
			return fresh;
		}
		spin_unlock(&inode_hash_lock);
		if (retry) {
			cond_resched();
			continue;
		}
		/* Someone else made it first. */
		destroy_inode(fresh);
		if (inode->i_state & I_NEW) {
			wait_on_freeing_or_new(inode);
			if (hlist_unhashed(&inode->i_hash)) {
				iput(inode);
				return iget_locked(sb, ino);
			}
		}
		return inode;
	}
}

void unlock_new_inode(struct inode *inode)
{
	spin_lock(&inode->i_lock);
	WARN_ON(!(inode->i_state & I_NEW));
	inode->i_state &= ~I_NEW;
	smp_mb();
	wake_up_bit(&inode->i_state, I_NEW_BIT);
	spin_unlock(&inode->i_lock);
}

void discard_new_inode(struct inode *inode)
{
	unlock_new_inode(inode);
	iput(inode);
}

void iget_failed(struct inode *inode)
{
	make_bad_inode(inode);
	remove_inode_hash(inode);
	unlock_new_inode(inode);
	iput(inode);
}

/* --- link counts ------------------------------------------------------------------------------ */

/*
 * The super block counts its inodes that have lost their last link but are still in memory
 * (open or mapped): a read-only remount must wait for them, since their release writes.
 */
void clear_nlink(struct inode *inode)
{
	if (inode->i_nlink) {
		inode->__i_nlink = 0;
		atomic_long_inc(&inode->i_sb->s_remove_count);
	}
}

void set_nlink(struct inode *inode, unsigned int nlink)
{
	if (!nlink) {
		clear_nlink(inode);
		return;
	}
	if (inode->i_nlink == 0)
		atomic_long_dec(&inode->i_sb->s_remove_count);
	inode->__i_nlink = nlink;
}

void inc_nlink(struct inode *inode)
{
	if (unlikely(inode->i_nlink == 0)) {
		WARN_ON(!(inode->i_state & I_LINKABLE));
		atomic_long_dec(&inode->i_sb->s_remove_count);
	}
	inode->__i_nlink++;
}

void drop_nlink(struct inode *inode)
{
	WARN_ON(inode->i_nlink == 0);
	if (inode->__i_nlink) {
		inode->__i_nlink--;
		if (!inode->i_nlink)
			atomic_long_inc(&inode->i_sb->s_remove_count);
	}
}

void inode_inc_link_count(struct inode *inode)
{
	inc_nlink(inode);
	mark_inode_dirty(inode);
}

void inode_dec_link_count(struct inode *inode)
{
	drop_nlink(inode);
	mark_inode_dirty(inode);
}

/* --- owners, special files and bad inodes ------------------------------------------------------ */

void inode_init_owner(struct inode *inode, const struct inode *dir, umode_t mode)
{
	inode->i_uid = current_fsuid();
	if (dir && (dir->i_mode & S_ISGID)) {
		inode->i_gid = dir->i_gid;
		if (S_ISDIR(mode))
			mode |= S_ISGID;
		else if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP) &&
			 !in_group_p(inode->i_gid) &&
			 !capable_wrt_inode_uidgid(dir, CAP_FSETID))
			mode &= ~S_ISGID;
	} else {
		inode->i_gid = current_fsgid();
	}
	inode->i_mode = mode;
}

extern const struct file_operations pipefifo_fops;

void init_special_inode(struct inode *inode, umode_t mode, dev_t rdev)
{
	inode->i_mode = mode;
	if (S_ISCHR(mode)) {
		inode->i_fop = &def_chr_fops;
		inode->i_rdev = rdev;
	} else if (S_ISBLK(mode)) {
		inode->i_rdev = rdev;
	} else if (S_ISFIFO(mode)) {
		inode->i_fop = &pipefifo_fops;
	} else if (S_ISSOCK(mode)) {
		/* no operations: opening a socket node fails */
	} else {
		pr_debug("init_special_inode: bogus i_mode (%o) for inode %s:%lu\n", mode,
			 inode->i_sb->s_id, inode->i_ino);
	}
}

static const struct inode_operations bad_inode_ops = {};
static const struct file_operations bad_file_ops = {};

void make_bad_inode(struct inode *inode)
{
	remove_inode_hash(inode);
	inode->i_mode = S_IFREG;
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
	inode->i_op = &bad_inode_ops;
	inode->i_opflags &= ~1;
	inode->i_fop = &bad_file_ops;
}

bool is_bad_inode(struct inode *inode)
{
	return inode->i_op == &bad_inode_ops;
}

void inode_nohighmem(struct inode *inode)
{
	mapping_set_gfp_mask(inode->i_mapping, GFP_USER);
}

/* --- time stamps ------------------------------------------------------------------------------ */

struct timespec64 timestamp_truncate(struct timespec64 t, struct inode *inode)
{
	struct super_block *sb = inode->i_sb;
	unsigned int gran = sb->s_time_gran;

	if (sb->s_time_max && t.tv_sec > sb->s_time_max) {
		t.tv_sec = sb->s_time_max;
		t.tv_nsec = 0;
	}
	if (sb->s_time_min && t.tv_sec < sb->s_time_min) {
		t.tv_sec = sb->s_time_min;
		t.tv_nsec = 0;
	}
	if (gran == 1000000000)
		t.tv_nsec = 0;
	else if (gran > 1)
		t.tv_nsec -= t.tv_nsec % gran;
	return t;
}

struct timespec64 current_time(struct inode *inode)
{
	struct timespec64 now;
	ktime_get_coarse_real_ts64(&now);
	return timestamp_truncate(now, inode);
}

void touch_atime(const struct path *path)
{
	struct inode *inode = d_inode(path->dentry);
	if (IS_NOATIME(inode) || (path->mnt->mnt_flags & MNT_NOATIME))
		return;
	if ((path->mnt->mnt_flags & MNT_NODIRATIME) && S_ISDIR(inode->i_mode))
		return;
	if (__mnt_want_write(path->mnt))
		return;
	struct timespec64 now = current_time(inode);
	/* Relative access times: only when older than the last change, or a day old. */
	if (!(path->mnt->mnt_flags & MNT_RELATIME) ||
	    timespec64_compare(&inode->i_mtime, &inode->i_atime) >= 0 ||
	    timespec64_compare(&inode->i_ctime, &inode->i_atime) >= 0 ||
	    now.tv_sec - inode->i_atime.tv_sec >= 24 * 60 * 60)
		inode->i_atime = now;
	__mnt_drop_write(path->mnt);
}

int file_update_time(struct file *file)
{
	struct inode *inode = file_inode(file);
	if (IS_NOCMTIME(inode))
		return 0;
	struct timespec64 now = current_time(inode);
	if (timespec64_equal(&inode->i_mtime, &now) && timespec64_equal(&inode->i_ctime, &now))
		return 0;
	if (__mnt_want_write_file(file))
		return 0;
	inode->i_mtime = now;
	inode->i_ctime = now;
	atomic64_inc(&inode->i_version);
	mark_inode_dirty_sync(inode);
	__mnt_drop_write_file(file);
	return 0;
}

/* Clears set-user-id and set-group-id on a write by someone without the right to keep them. */
int file_remove_privs(struct file *file)
{
	struct dentry *dentry = file->f_path.dentry;
	struct inode *inode = file_inode(file);
	if (IS_NOSEC(inode) || !S_ISREG(inode->i_mode))
		return 0;
	int kill = should_remove_suid(dentry);
	if (!kill)
		return 0;
	struct iattr newattrs = {};
	newattrs.ia_valid = kill | SETATTR_FORCE;
	return notify_change(dentry, &newattrs, nullptr);
}

/* A write through `file` is about to change the file: privileges go, the times move. */
int file_modified(struct file *file)
{
	int ret = file_remove_privs(file);
	if (ret)
		return ret;
	if (file->f_mode & FM_NOCMTIME)
		return 0;
	return file_update_time(file);
}

/* --- byte accounting -------------------------------------------------------------------------- */

void __inode_add_bytes(struct inode *inode, loff_t bytes)
{
	inode->i_blocks += bytes >> 9;
	bytes &= 511;
	inode->i_bytes += bytes;
	if (inode->i_bytes >= 512) {
		inode->i_blocks++;
		inode->i_bytes -= 512;
	}
}

void __inode_sub_bytes(struct inode *inode, loff_t bytes)
{
	inode->i_blocks -= bytes >> 9;
	bytes &= 511;
	if (inode->i_bytes < bytes) {
		inode->i_blocks--;
		inode->i_bytes += 512;
	}
	inode->i_bytes -= bytes;
}

void inode_add_bytes(struct inode *inode, loff_t bytes)
{
	spin_guard g(&inode->i_lock);
	__inode_add_bytes(inode, bytes);
}

void inode_sub_bytes(struct inode *inode, loff_t bytes)
{
	spin_guard g(&inode->i_lock);
	__inode_sub_bytes(inode, bytes);
}

loff_t inode_get_bytes(struct inode *inode)
{
	spin_guard g(&inode->i_lock);
	return ((loff_t)inode->i_blocks << 9) + inode->i_bytes;
}

void inode_set_bytes(struct inode *inode, loff_t bytes)
{
	inode->i_blocks = bytes >> 9;
	inode->i_bytes = bytes & 511;
}

/* --- start-up --------------------------------------------------------------------------------- */

void __init inode_init_early(void)
{
	for (unsigned int i = 0; i < (1U << I_HASH_BITS); i++)
		INIT_HLIST_HEAD(&inode_hashtable[i]);
}

void __init inode_init(void)
{
	inode_cachep = kmem_cache_create("inode_cache", sizeof(struct inode),
					 __alignof__(struct inode),
					 SLAB_RECLAIM_ACCOUNT | SLAB_PANIC | SLAB_ACCOUNT, nullptr);
}

long get_nr_inodes(void)
{
	return atomic64_read(&nr_inodes_count);
}

/* "inode-nr" and "inode-state": allocated and unused inodes. */
int proc_nr_inodes(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	long n = atomic64_read(&nr_inodes_count);
	long unused = atomic64_read(&nr_unused_inodes);
	inodes_stat.nr_inodes = n < 0 ? 0 : n;
	inodes_stat.nr_unused = unused < 0 ? 0 : unused;
	return proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
}
