/*
 * Super blocks, the file-system type registry and mount contexts.
 *
 * sb_lock guards super_blocks, each type's fs_supers and s_count; s_umount (held for writing
 * while a super block is set up or shut down) guards its life; file_systems_lock the registry.
 */
#include <quarn/fsnotify.h>
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/fs.h>
#include <quarn/backing-dev.h>
#include <quarn/writeback.h>
#include <quarn/fs_context.h>
#include <quarn/fs_parser.h>
#include <quarn/dcache.h>
#include <quarn/mount.h>
#include <quarn/pagemap.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/idr.h>
#include <quarn/err.h>
#include <quarn/sched.h>
#include <quarn/cred.h>
#include <quarn/capability.h>
#include <quarn/syscalls.h>
#include <quarn/namei.h>
#include <quarn/uaccess.h>
#include "internal.h"

LIST_HEAD(super_blocks);
DEFINE_SPINLOCK(sb_lock);

/* --- file-system types -------------------------------------------------------------------- */

static struct file_system_type *file_systems;
static DEFINE_RWLOCK(file_systems_lock);

static struct file_system_type **find_filesystem(const char *name, unsigned int len)
{
	struct file_system_type **p;
	for (p = &file_systems; *p; p = &(*p)->next)
		if (strlen((*p)->name) == len && strncmp((*p)->name, name, len) == 0)
			break;
	return p;
}

int register_filesystem(struct file_system_type *fs)
{
	if (fs->parameters && !fs_validate_description(fs->parameters))
		return -EINVAL;
	if (strchr(fs->name, '.'))
		return -EINVAL;
	if (fs->next)
		return -EBUSY;
	write_lock(&file_systems_lock);
	struct file_system_type **p = find_filesystem(fs->name, strlen(fs->name));
	int res = 0;
	if (*p)
		res = -EBUSY;
	else
		*p = fs;
	write_unlock(&file_systems_lock);
	return res;
}

int unregister_filesystem(struct file_system_type *fs)
{
	write_lock(&file_systems_lock);
	for (struct file_system_type **tmp = &file_systems; *tmp; tmp = &(*tmp)->next) {
		if (*tmp == fs) {
			*tmp = fs->next;
			fs->next = nullptr;
			write_unlock(&file_systems_lock);
			return 0;
		}
	}
	write_unlock(&file_systems_lock);
	return -EINVAL;
}

struct file_system_type *get_fs_type(const char *name)
{
	const char *dot = strchr(name, '.');
	unsigned int len = dot ? dot - name : strlen(name);
	read_lock(&file_systems_lock);
	struct file_system_type *fs = *find_filesystem(name, len);
	read_unlock(&file_systems_lock);
	if (fs && dot && !(fs->fs_flags & FS_HAS_SUBTYPE))
		fs = nullptr;
	return fs;
}

/* File systems are built in: a type's reference only stands for its owner's. */
struct file_system_type *get_filesystem(struct file_system_type *fs)
{
	return fs;
}

void put_filesystem(struct file_system_type *) {}

int get_filesystem_list(char *buf)
{
	int len = 0;
	read_lock(&file_systems_lock);
	for (struct file_system_type *tmp = file_systems; tmp && len < (int)PAGE_SIZE - 80; tmp = tmp->next)
		len += sprintf(buf + len, "%s\t%s\n",
			       (tmp->fs_flags & FS_REQUIRES_DEV) ? "" : "nodev", tmp->name);
	read_unlock(&file_systems_lock);
	return len;
}

/* --- sysfs(2): the registered types by number ----------------------------------------------- */

static int fs_index(user_ptr<const char> __name)
{
	struct filename *name = getname(__name);
	if (IS_ERR(name))
		return (int)PTR_ERR(name);
	int err = -EINVAL, index = 0;
	read_lock(&file_systems_lock);
	for (struct file_system_type *tmp = file_systems; tmp; tmp = tmp->next, index++) {
		if (strcmp(tmp->name, name->name) == 0) {
			err = index;
			break;
		}
	}
	read_unlock(&file_systems_lock);
	putname(name);
	return err;
}

static int fs_name(unsigned int index, user_ptr<char> buf)
{
	const char *found = nullptr;
	read_lock(&file_systems_lock);
	for (struct file_system_type *tmp = file_systems; tmp; tmp = tmp->next, index--) {
		if (index == 0) {
			/* Types live as long as the kernel: the name stays valid unlocked. */
			found = tmp->name;
			break;
		}
	}
	read_unlock(&file_systems_lock);
	if (!found)
		return -EINVAL;
	return copy_to_user(buf, found, strlen(found) + 1) ? -EFAULT : 0;
}

static int fs_maxindex(void)
{
	int index = 0;
	read_lock(&file_systems_lock);
	for (struct file_system_type *tmp = file_systems; tmp; tmp = tmp->next)
		index++;
	read_unlock(&file_systems_lock);
	return index;
}

static long sys_sysfs(int option, unsigned long arg1, unsigned long arg2)
{
	switch (option) {
	case 1:
		return fs_index(user_ptr<const char>(arg1));
	case 2:
		return fs_name((unsigned int)arg1, user_ptr<char>(arg2));
	case 3:
		return fs_maxindex();
	}
	return -EINVAL;
}
SYSCALL_ENTRY64(__x64_sys_sysfs, sys_sysfs)
SYSCALL_ENTRY32(__ia32_sys_sysfs, sys_sysfs)

/* --- anonymous device numbers ------------------------------------------------------------- */

static DEFINE_IDA(unnamed_dev_ida);

int get_anon_bdev(dev_t *p)
{
	/* Minor 0 of major 0 is never handed out: it means "no device". */
	int dev = ida_alloc_range(&unnamed_dev_ida, 1, (1 << MINORBITS) - 1, GFP_ATOMIC);
	if (dev == -ENOSPC)
		dev = -EMFILE;
	if (dev < 0)
		return dev;
	*p = MKDEV(0, dev);
	return 0;
}

void free_anon_bdev(dev_t dev)
{
	ida_free(&unnamed_dev_ida, MINOR(dev));
}

int set_anon_super(struct super_block *s, void *)
{
	return get_anon_bdev(&s->s_dev);
}

int set_anon_super_fc(struct super_block *s, struct fs_context *)
{
	return set_anon_super(s, nullptr);
}

/* --- super blocks ------------------------------------------------------------------------- */

static const struct super_operations default_op = {};

/*
 * The super block's shrinker: unused dentries and inodes, split in proportion to how many of
 * each are listed. Only allocations that may enter file systems get here, and only while the
 * super block is up (its s_umount is only tried).
 */
static unsigned long super_cache_scan(struct shrinker *shrink, struct shrink_control *sc)
{
	struct super_block *sb = container_of(shrink, struct super_block, s_shrink);
	if (!(sc->gfp_mask & __GFP_FS))
		return SHRINK_STOP;
	if (!down_read_trylock(&sb->s_umount))
		return SHRINK_STOP;
	if (!sb->s_root || !(sb->s_flags & SB_BORN)) {
		up_read(&sb->s_umount);
		return SHRINK_STOP;
	}
	/* No file system here keeps caches of its own beside these lists. */
	unsigned long fs_objects = 0;
	unsigned long inodes = list_lru_shrink_count(&sb->s_inode_lru, sc);
	unsigned long dentries = list_lru_shrink_count(&sb->s_dentry_lru, sc);
	unsigned long total = dentries + inodes + fs_objects + 1;
	unsigned long request = sc->nr_to_scan;
	auto share = [&](unsigned long part) {
		return (request / total) * part + ((request % total) * part) / total;
	};
	unsigned long dentry_share = share(dentries), inode_share = share(inodes);

	sc->nr_to_scan = dentry_share + 1;
	unsigned long freed = prune_dcache_sb(sb, sc);
	sc->nr_to_scan = inode_share + 1;
	freed += prune_icache_sb(sb, sc);
	up_read(&sb->s_umount);
	return freed;
}

static unsigned long super_cache_count(struct shrinker *shrink, struct shrink_control *sc)
{
	struct super_block *sb = container_of(shrink, struct super_block, s_shrink);
	/* Read without s_umount: a super block not yet (or no longer) up answers nothing. */
	if (!(READ_ONCE(sb->s_flags) & SB_BORN))
		return 0;
	unsigned long total = 0;
	total += list_lru_shrink_count(&sb->s_dentry_lru, sc);
	total += list_lru_shrink_count(&sb->s_inode_lru, sc);
	return total ? total : SHRINK_EMPTY;
}

static void free_super_lrus(struct super_block *s)
{
	list_lru_destroy(&s->s_dentry_lru);
	list_lru_destroy(&s->s_inode_lru);
	free_prealloced_shrinker(&s->s_shrink);
}

static struct super_block *alloc_super(struct file_system_type *type, int flags)
{
	struct super_block *s = (struct super_block *)kzalloc(sizeof(*s), GFP_KERNEL);
	if (!s)
		return nullptr;
	s->s_shrink.count_objects = super_cache_count;
	s->s_shrink.scan_objects = super_cache_scan;
	s->s_shrink.batch = 1024;
	s->s_shrink.seeks = DEFAULT_SEEKS;
	s->s_shrink.flags = SHRINKER_NUMA_AWARE | SHRINKER_MEMCG_AWARE;
	if (prealloc_shrinker(&s->s_shrink))
		goto fail;
	if (list_lru_init_memcg(&s->s_dentry_lru, &s->s_shrink))
		goto fail;
	if (list_lru_init_memcg(&s->s_inode_lru, &s->s_shrink))
		goto fail;
	INIT_LIST_HEAD(&s->s_list);
	INIT_HLIST_NODE(&s->s_instances);
	INIT_LIST_HEAD(&s->s_mounts);
	INIT_LIST_HEAD(&s->s_inodes);
	spin_lock_init(&s->s_inode_list_lock);
	INIT_LIST_HEAD(&s->s_inodes_wb);
	spin_lock_init(&s->s_inode_wblist_lock);
	init_rwsem(&s->s_umount);
	sb_writers_init(s);
	/* Held until the new super block is fully set up. */
	down_write(&s->s_umount);
	mutex_init(&s->s_vfs_rename_mutex);
	s->s_count = 1;
	atomic_set(&s->s_active, 1);
	s->s_flags = flags;
	s->s_type = type;
	s->s_op = &default_op;
	s->s_maxbytes = MAX_NON_LFS;
	s->s_time_gran = 1000000000;
	s->s_time_min = (time64_t)S64_MIN;
	s->s_time_max = S64_MAX;
	s->s_blocksize = PAGE_SIZE;
	s->s_blocksize_bits = PAGE_SHIFT;
	return s;
fail:
	free_super_lrus(s);
	kfree(s);
	return nullptr;
}

struct super_block *alloc_super_for(struct file_system_type *type, int flags)
{
	return alloc_super(type, flags);
}

static void destroy_unused_super(struct super_block *s)
{
	up_write(&s->s_umount);
	free_super_lrus(s);
	kfree(s);
}

static void __put_super(struct super_block *s)
{
	if (!--s->s_count) {
		list_del_init(&s->s_list);
		WARN_ON(s->s_root);
		WARN_ON(!list_empty(&s->s_mounts));
		kfree(s);
	}
}

static void put_super(struct super_block *sb)
{
	spin_lock(&sb_lock);
	__put_super(sb);
	spin_unlock(&sb_lock);
}

/*
 * Calls f on every super block still on its type's list, holding only a passive reference:
 * f takes whatever locks it needs.
 */
void __iterate_supers(void (*f)(struct super_block *))
{
	struct super_block *sb, *p = nullptr;
	spin_lock(&sb_lock);
	list_for_each_entry(sb, &super_blocks, s_list) {
		if (hlist_unhashed(&sb->s_instances))
			continue;
		sb->s_count++;
		spin_unlock(&sb_lock);
		f(sb);
		spin_lock(&sb_lock);
		if (p)
			__put_super(p);
		p = sb;
	}
	if (p)
		__put_super(p);
	spin_unlock(&sb_lock);
}

/* Drops an active reference; the last one shuts the super block down. Caller holds s_umount. */
void deactivate_locked_super(struct super_block *s)
{
	struct file_system_type *fs = s->s_type;
	if (atomic_dec_and_test(&s->s_active)) {
		unregister_shrinker(&s->s_shrink);
		fs->kill_sb(s);
		/* Everything was evicted at shutdown: the lists are empty. */
		list_lru_destroy(&s->s_dentry_lru);
		list_lru_destroy(&s->s_inode_lru);
		put_filesystem(fs);
		up_write(&s->s_umount);
		put_super(s);
	} else {
		up_write(&s->s_umount);
	}
}

void deactivate_super(struct super_block *s)
{
	int c = atomic_read(&s->s_active);
	while (c > 1)
		if (atomic_try_cmpxchg(&s->s_active, &c, c - 1))
			return;
	down_write(&s->s_umount);
	deactivate_locked_super(s);
}

void generic_shutdown_super(struct super_block *sb)
{
	const struct super_operations *sop = sb->s_op;
	if (sb->s_root) {
		shrink_dcache_for_umount(sb);
		/* Dirty data reaches its device before the inodes go. */
		(void)sync_filesystem(sb);
		sb->s_flags &= ~SB_ACTIVE;
		fsnotify_sb_delete(sb);
		evict_inodes(sb);
		if (sop->put_super)
			sop->put_super(sb);
		if (!list_empty(&sb->s_inodes))
			pr_err("VFS: Busy inodes after unmount of %s. Self-destruct in 5 seconds.  Have a nice day...\n",
			       sb->s_id);
	}
	spin_lock(&sb_lock);
	hlist_del_init(&sb->s_instances);
	spin_unlock(&sb_lock);
	/* A backing device of the super block's own goes with it. */
	if (sb->s_bdi && sb->s_bdi != &noop_backing_dev_info) {
		bdi_put(sb->s_bdi);
		sb->s_bdi = &noop_backing_dev_info;
	}
}

void kill_anon_super(struct super_block *sb)
{
	dev_t dev = sb->s_dev;
	generic_shutdown_super(sb);
	free_anon_bdev(dev);
}

void kill_litter_super(struct super_block *sb)
{
	if (sb->s_root)
		d_genocide(sb->s_root);
	kill_anon_super(sb);
}

/*
 * Finds a super block that `test` accepts (answered active and locked) or makes a new one
 * with `set`. A null `test` always makes a new one.
 */
struct super_block *sget_fc(struct fs_context *fc,
			    int (*test)(struct super_block *, struct fs_context *),
			    int (*set)(struct super_block *, struct fs_context *))
{
	struct super_block *s = nullptr;
	int err;
retry:
	spin_lock(&sb_lock);
	if (test) {
		struct hlist_node *n;
		hlist_for_each(n, &fc->fs_type->fs_supers) {
			struct super_block *old = hlist_entry(n, struct super_block, s_instances);
			if (!test(old, fc))
				continue;
			if (!atomic_read(&old->s_active))
				continue;
			old->s_count++;
			spin_unlock(&sb_lock);
			if (s)
				destroy_unused_super(s);
			down_write(&old->s_umount);
			if (!(old->s_flags & SB_BORN) || !atomic_read(&old->s_active)) {
				up_write(&old->s_umount);
				put_super(old);
				s = nullptr;
				goto retry;
			}
			atomic_inc(&old->s_active);
			put_super(old);
			return old;
		}
	}
	if (!s) {
		spin_unlock(&sb_lock);
		s = alloc_super(fc->fs_type, fc->sb_flags);
		if (!s)
			return (struct super_block *)ERR_PTR(-ENOMEM);
		goto retry;
	}
	s->s_fs_info = fc->s_fs_info;
	err = set(s, fc);
	if (err) {
		s->s_fs_info = nullptr;
		spin_unlock(&sb_lock);
		destroy_unused_super(s);
		return (struct super_block *)ERR_PTR(err);
	}
	fc->s_fs_info = nullptr;
	s->s_type = fc->fs_type;
	s->s_iflags |= fc->s_iflags;
	strscpy(s->s_id, s->s_type->name, sizeof(s->s_id));
	list_add_tail(&s->s_list, &super_blocks);
	hlist_add_head(&s->s_instances, &s->s_type->fs_supers);
	spin_unlock(&sb_lock);
	register_shrinker_prepared(&s->s_shrink);
	return s;
}

static int test_single_super(struct super_block *, struct fs_context *)
{
	return 1;
}

static int vfs_get_super(struct fs_context *fc, bool single,
			 int (*fill_super)(struct super_block *sb, struct fs_context *fc))
{
	struct super_block *sb = sget_fc(fc, single ? test_single_super : nullptr, set_anon_super_fc);
	if (IS_ERR(sb))
		return PTR_ERR(sb);
	if (!sb->s_root) {
		int err = fill_super(sb, fc);
		if (err) {
			deactivate_locked_super(sb);
			return err;
		}
		sb->s_flags |= SB_ACTIVE;
	}
	fc->root = dget(sb->s_root);
	return 0;
}

int get_tree_nodev(struct fs_context *fc,
		   int (*fill_super)(struct super_block *sb, struct fs_context *fc))
{
	return vfs_get_super(fc, false, fill_super);
}

int get_tree_single(struct fs_context *fc,
		    int (*fill_super)(struct super_block *sb, struct fs_context *fc))
{
	return vfs_get_super(fc, true, fill_super);
}

/* --- the older mount API: file systems with a `mount` method ---------------------------- */

struct sget_callbacks {
	int (*test)(struct super_block *, void *);
	int (*set)(struct super_block *, void *);
	void *data;
};

static int sget_test_adapter(struct super_block *sb, struct fs_context *fc)
{
	struct sget_callbacks *cb = (struct sget_callbacks *)fc->fs_private;
	return cb->test(sb, cb->data);
}

static int sget_set_adapter(struct super_block *sb, struct fs_context *fc)
{
	struct sget_callbacks *cb = (struct sget_callbacks *)fc->fs_private;
	return cb->set(sb, cb->data);
}

/* As sget_fc, with callbacks that take the caller's data instead of a context. */
struct super_block *sget(struct file_system_type *type,
			 int (*test)(struct super_block *, void *),
			 int (*set)(struct super_block *, void *), int flags, void *data)
{
	struct sget_callbacks cb = { test, set, data };
	struct fs_context fc = {};
	fc.fs_type = type;
	fc.sb_flags = flags;
	fc.fs_private = &cb;
	return sget_fc(&fc, test ? sget_test_adapter : nullptr, sget_set_adapter);
}

static int compare_single(struct super_block *, void *)
{
	return 1;
}

/* A new instance without a device for every mount. */
struct dentry *mount_nodev(struct file_system_type *fs_type, int flags, void *data,
			   int (*fill_super)(struct super_block *, void *, int))
{
	struct super_block *s = sget(fs_type, nullptr, set_anon_super, flags, nullptr);
	if (IS_ERR(s))
		return (struct dentry *)s;
	int error = fill_super(s, data, flags & SB_SILENT ? 1 : 0);
	if (error) {
		deactivate_locked_super(s);
		return (struct dentry *)ERR_PTR(error);
	}
	s->s_flags |= SB_ACTIVE;
	return dget(s->s_root);
}

/* One instance for all mounts; a later mount reconfigures it with its flags and options. */
struct dentry *mount_single(struct file_system_type *fs_type, int flags, void *data,
			    int (*fill_super)(struct super_block *, void *, int))
{
	struct super_block *s = sget(fs_type, compare_single, set_anon_super, flags, nullptr);
	if (IS_ERR(s))
		return (struct dentry *)s;
	int error;
	if (!s->s_root) {
		error = fill_super(s, data, flags & SB_SILENT ? 1 : 0);
		if (!error)
			s->s_flags |= SB_ACTIVE;
	} else {
		error = reconfigure_single(s, flags, data);
	}
	if (unlikely(error)) {
		deactivate_locked_super(s);
		return (struct dentry *)ERR_PTR(error);
	}
	return dget(s->s_root);
}

/* --- mount contexts ------------------------------------------------------------------------ */

bool mount_capable(struct fs_context *fc)
{
	if (!(fc->fs_type->fs_flags & FS_USERNS_MOUNT))
		return capable(CAP_SYS_ADMIN);
	return ns_capable(fc->cred->user_ns, CAP_SYS_ADMIN);
}

int vfs_get_tree(struct fs_context *fc)
{
	if (fc->root)
		return -EBUSY;
	int error = fc->ops->get_tree(fc);
	if (error < 0)
		return error;
	if (!fc->root) {
		pr_err("Filesystem %s get_tree() didn't set fc->root\n", fc->fs_type->name);
		return -EINVAL;
	}
	struct super_block *sb = fc->root->d_sb;
	sb->s_flags |= SB_BORN;
	/* The super block stays active through fc->root; s_umount is no longer needed. */
	up_write(&sb->s_umount);
	return 0;
}
