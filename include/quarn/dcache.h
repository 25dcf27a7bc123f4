/*
 * Directory entries: the cached names of the tree, each binding a name in a parent to an inode
 * (positive) or to nothing (negative), and the hash through which the walk finds them.
 *
 * d_lock guards d_flags, d_inode changes, d_subdirs of the entry and the entry's own d_child
 * link in its parent (taken parent first). rename_lock is written around every move, so
 * readers that built a name without locks can tell that it may have changed.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/list.h>
#include <quarn/spinlock.h>
#include <quarn/seqlock.h>
#include <quarn/lockref.h>
#include <quarn/path.h>
#include <quarn/wait.h>

struct inode;
struct super_block;
struct vfsmount;

#define DNAME_INLINE_LEN 32

struct qstr {
	union {
		struct {
			u32 hash;
			u32 len;
		};
		u64 hash_len;
	};
	const unsigned char *name;
};
#define QSTR_INIT(n, l) { { { 0, (u32)(l) } }, (const unsigned char *)(n) }

struct dentry_operations {
	int (*d_revalidate)(struct dentry *dentry, unsigned int flags);
	int (*d_weak_revalidate)(struct dentry *dentry, unsigned int flags);
	int (*d_hash)(const struct dentry *dentry, struct qstr *name);
	int (*d_compare)(const struct dentry *dentry, unsigned int len, const char *str,
			 const struct qstr *name);
	int (*d_delete)(const struct dentry *dentry);
	int (*d_init)(struct dentry *dentry);
	void (*d_release)(struct dentry *dentry);
	void (*d_prune)(struct dentry *dentry);
	void (*d_iput)(struct dentry *dentry, struct inode *inode);
	char *(*d_dname)(struct dentry *dentry, char *buffer, int buflen);
	struct vfsmount *(*d_automount)(struct path *path);
	int (*d_manage)(const struct path *path, bool rcu);
	struct dentry *(*d_real)(struct dentry *dentry, const struct inode *inode);
};

/* d_flags */
#define DCACHE_OP_HASH          0x00000001
#define DCACHE_OP_COMPARE       0x00000002
#define DCACHE_OP_REVALIDATE    0x00000004
#define DCACHE_OP_DELETE        0x00000008
#define DCACHE_OP_PRUNE         0x00000010
#define DCACHE_DISCONNECTED     0x00000020
#define DCACHE_REFERENCED       0x00000040
#define DCACHE_DONTCACHE        0x00000080
#define DCACHE_CANT_MOUNT       0x00000100
#define DCACHE_SHRINK_LIST      0x00000400
#define DCACHE_OP_WEAK_REVALIDATE 0x00000800
#define DCACHE_NFSFS_RENAMED    0x00001000
#define DCACHE_MOUNTED          0x00010000
#define DCACHE_NEED_AUTOMOUNT   0x00020000
#define DCACHE_MANAGE_TRANSIT   0x00040000
#define DCACHE_LRU_LIST         0x00080000
#define DCACHE_ENTRY_TYPE       0x00700000
#define DCACHE_MISS_TYPE        0x00000000
#define DCACHE_WHITEOUT_TYPE    0x00100000
#define DCACHE_DIRECTORY_TYPE   0x00200000
#define DCACHE_AUTODIR_TYPE     0x00300000
#define DCACHE_REGULAR_TYPE     0x00400000
#define DCACHE_SPECIAL_TYPE     0x00500000
#define DCACHE_SYMLINK_TYPE     0x00600000
#define DCACHE_MAY_FREE         0x00800000
#define DCACHE_FALLTHRU         0x01000000
#define DCACHE_OP_REAL          0x04000000
#define DCACHE_PAR_LOOKUP       0x10000000
#define DCACHE_DENTRY_CURSOR    0x20000000
#define DCACHE_NORCU            0x40000000
#define DCACHE_UNHASHED_BIT     0x80000000 /* not in the name hash */

struct dentry {
	unsigned int d_flags;         /* guarded by d_lock */
	seqcount_t d_seq;
	struct hlist_node d_hash;     /* guarded by the hash lock */
	struct dentry *d_parent;      /* the root is its own parent; changed under rename_lock */
	struct qstr d_name;
	struct inode *d_inode;        /* null when negative */
	unsigned char d_iname[DNAME_INLINE_LEN];
	struct lockref d_lockref;     /* d_lock and the reference count */
	const struct dentry_operations *d_op;
	struct super_block *d_sb;
	unsigned long d_time;
	void *d_fsdata;
	struct list_head d_lru;
	struct list_head d_child;     /* in the parent's d_subdirs; guarded by the parent's d_lock */
	struct list_head d_subdirs;
	struct hlist_node d_alias;    /* in the inode's i_dentry; guarded by the inode's i_lock */
	struct callback_head d_rcu;
	wait_queue_head_t *d_wait;    /* during an in-lookup state */
};
#define d_lock d_lockref.lock
#define d_count(d) ((d)->d_lockref.count)

extern seqlock_t rename_lock;

static inline bool d_unhashed(const struct dentry *dentry) { return dentry->d_flags & DCACHE_UNHASHED_BIT; }
static inline bool d_unlinked(const struct dentry *dentry) { return d_unhashed(dentry) && dentry->d_parent != dentry; }
static inline bool IS_ROOT(const struct dentry *dentry) { return dentry == dentry->d_parent; }
static inline struct inode *d_inode(const struct dentry *dentry) { return dentry->d_inode; }
static inline struct inode *d_backing_inode(const struct dentry *dentry) { return dentry->d_inode; }
static inline struct inode *d_inode_rcu(const struct dentry *dentry) { return READ_ONCE(dentry->d_inode); }
static inline bool d_really_is_negative(const struct dentry *d) { return d->d_inode == nullptr; }
static inline bool d_really_is_positive(const struct dentry *d) { return d->d_inode != nullptr; }
static inline unsigned int __d_entry_type(const struct dentry *d) { return d->d_flags & DCACHE_ENTRY_TYPE; }
static inline bool d_is_miss(const struct dentry *d) { return __d_entry_type(d) == DCACHE_MISS_TYPE; }
static inline bool d_is_negative(const struct dentry *d) { return d_is_miss(d); }
static inline bool d_is_positive(const struct dentry *d) { return !d_is_negative(d); }
static inline bool d_can_lookup(const struct dentry *d) { return __d_entry_type(d) == DCACHE_DIRECTORY_TYPE; }
static inline bool d_is_autodir(const struct dentry *d) { return __d_entry_type(d) == DCACHE_AUTODIR_TYPE; }
static inline bool d_is_dir(const struct dentry *d) { return d_can_lookup(d) || d_is_autodir(d); }
static inline bool d_is_symlink(const struct dentry *d) { return __d_entry_type(d) == DCACHE_SYMLINK_TYPE; }
static inline bool d_is_reg(const struct dentry *d) { return __d_entry_type(d) == DCACHE_REGULAR_TYPE; }
static inline bool d_is_special(const struct dentry *d) { return __d_entry_type(d) == DCACHE_SPECIAL_TYPE; }
static inline bool d_is_file(const struct dentry *d) { return d_is_reg(d) || d_is_special(d); }
static inline bool d_mountpoint(const struct dentry *d) { return d->d_flags & DCACHE_MOUNTED; }
static inline bool d_in_lookup(const struct dentry *d) { return d->d_flags & DCACHE_PAR_LOOKUP; }

struct dentry *dget(struct dentry *dentry);
struct dentry *dget_parent(struct dentry *dentry);
void dput(struct dentry *dentry);
struct dentry *d_alloc(struct dentry *parent, const struct qstr *name);
struct dentry *d_alloc_name(struct dentry *parent, const char *name);
struct dentry *d_alloc_anon(struct super_block *sb);
struct dentry *d_alloc_pseudo(struct super_block *sb, const struct qstr *name);
struct dentry *d_alloc_parallel(struct dentry *parent, const struct qstr *name,
				wait_queue_head_t *wq);
void d_lookup_done(struct dentry *dentry);
struct dentry *d_make_root(struct inode *root_inode);
void d_instantiate(struct dentry *dentry, struct inode *inode);
void d_instantiate_new(struct dentry *dentry, struct inode *inode);
void d_add(struct dentry *dentry, struct inode *inode);
struct dentry *d_splice_alias(struct inode *inode, struct dentry *dentry);
struct dentry *d_lookup(const struct dentry *parent, const struct qstr *name);
struct dentry *__d_lookup(const struct dentry *parent, const struct qstr *name);
struct dentry *__d_lookup_rcu(const struct dentry *parent, const struct qstr *name,
			      unsigned int *seqp);
extern unsigned long dcache_locked_lookups;
struct dentry *d_hash_and_lookup(struct dentry *dir, struct qstr *name);
void d_rehash(struct dentry *dentry);
void __d_drop(struct dentry *dentry);
void d_drop(struct dentry *dentry);
void d_delete(struct dentry *dentry);
void d_move(struct dentry *dentry, struct dentry *target);
void d_exchange(struct dentry *dentry1, struct dentry *dentry2);
void d_invalidate(struct dentry *dentry);
struct dentry *d_find_alias(struct inode *inode);
struct dentry *d_find_any_alias(struct inode *inode);
void d_set_d_op(struct dentry *dentry, const struct dentry_operations *op);
bool is_subdir(struct dentry *new_dentry, struct dentry *old_dentry);
void shrink_dcache_sb(struct super_block *sb);
void shrink_dcache_parent(struct dentry *parent);
void shrink_dcache_for_umount(struct super_block *sb);
int d_set_mounted(struct dentry *dentry);
void d_tmpfile(struct dentry *dentry, struct inode *inode);
void d_genocide(struct dentry *root);
char *d_path(const struct path *path, char *buf, int buflen);
char *dentry_path_raw(struct dentry *dentry, char *buf, int buflen);
char *dentry_path(struct dentry *dentry, char *buf, int buflen);
char *dynamic_dname(struct dentry *dentry, char *buffer, int buflen, const char *fmt, ...);
char *simple_dname(struct dentry *dentry, char *buffer, int buflen);
/*
 * The name hash, eight bytes at a time: every full word is mixed into two accumulators (x
 * starting at 0, y at the salt), the last partial word's bytes are masked and folded in. The
 * path walk's hash_name (fs/namei.cpp) and full_name_hash share these two steps.
 */
static inline u64 name_hash_rol(u64 v, unsigned int n) { return (v << n) | (v >> (64 - n)); }
static inline void name_hash_mix(u64 *x, u64 *y, u64 w)
{
	*x ^= w;
	*y ^= *x;
	*x = name_hash_rol(*x, 12);
	*x += *y;
	*y = name_hash_rol(*y, 45);
	*y *= 9;
}
static inline u32 name_hash_fold(u64 x, u64 y)
{
	const u64 m = 0x61c8864680b583ebULL;
	return (u32)((((x * m) ^ y) * m) >> 32);
}
unsigned int full_name_hash(const void *salt, const char *name, unsigned int len);
u64 hashlen_string(const void *salt, const char *name);
#define hashlen_hash(hashlen) ((u32)(hashlen))
#define hashlen_len(hashlen) ((u32)((hashlen) >> 32))
#define hashlen_create(hash, len) ((u64)(len) << 32 | (u32)(hash))
struct dentry_stat_t {
	long nr_dentry;
	long nr_unused;
	long age_limit;
	long want_pages;
	long nr_negative;
	long dummy;
};
extern struct dentry_stat_t dentry_stat;
