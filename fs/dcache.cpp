/*
 * The name cache: dentries, their hash, their tree, binding to inodes, moves, and the
 * path names built from them.
 *
 * Locks: dcache_lock guards the hash chains, every d_subdirs/d_child link, d_parent, d_name,
 * d_inode with the inode's alias list, and a reference count's step from one to zero (a
 * dentry is killed only under it). d_lock (inside d_lockref) guards the count and d_flags;
 * it nests inside dcache_lock. rename_lock is written around moves so that lock-free readers
 * of names can retry.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bootsteps.h>
#include <quarn/dcache.h>
#include <quarn/rcupdate.h>
#include <quarn/fs.h>
#include <quarn/fdtable.h>
#include <quarn/fs_struct.h>
#include <quarn/mount.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/sched.h>
#include <quarn/err.h>
#include <quarn/list_lru.h>
#include <quarn/shrinker.h>
#include "internal.h"

DEFINE_SEQLOCK(rename_lock);
static DEFINE_SPINLOCK(dcache_lock);
struct dentry_stat_t dentry_stat = { 0, 0, 45, 0, 0, 0 };

#define D_HASH_BITS 12
#define D_HASH_SIZE (1U << D_HASH_BITS)
static struct hlist_head dentry_hashtable[D_HASH_SIZE];
static struct kmem_cache *dentry_cache;

/* Set on every dentry whose pin was dropped by d_genocide, so it is dropped once. */
#define DCACHE_GENOCIDE 0x00000200

unsigned int full_name_hash(const void *salt, const char *name, unsigned int len)
{
	u64 x = 0, y = (unsigned long)salt, w;
	while (len >= sizeof(u64)) {
		__builtin_memcpy(&w, name, sizeof(w));
		name_hash_mix(&x, &y, w);
		name += sizeof(u64);
		len -= sizeof(u64);
	}
	/* The last 0 to 7 bytes, read one by one so that nothing past the name is touched. */
	w = 0;
	for (unsigned int i = 0; i < len; i++)
		w |= (u64)(u8)name[i] << (8 * i);
	x ^= w;
	return name_hash_fold(x, y);
}

u64 hashlen_string(const void *salt, const char *name)
{
	unsigned int len = strlen(name);
	return hashlen_create(full_name_hash(salt, name, len), len);
}

static struct hlist_head *d_hash(const struct dentry *parent, u32 hash)
{
	u64 v = (u64)hash ^ ((unsigned long)parent >> 4);
	v *= 0x9E3779B97F4A7C15ULL;
	return &dentry_hashtable[v >> (64 - D_HASH_BITS)];
}

static unsigned int d_flags_for_inode(struct inode *inode)
{
	if (!inode)
		return DCACHE_MISS_TYPE;
	if (S_ISDIR(inode->i_mode))
		return inode->i_op && inode->i_op->lookup ? DCACHE_DIRECTORY_TYPE : DCACHE_AUTODIR_TYPE;
	if (S_ISLNK(inode->i_mode))
		return DCACHE_SYMLINK_TYPE;
	if (S_ISREG(inode->i_mode))
		return DCACHE_REGULAR_TYPE;
	return DCACHE_SPECIAL_TYPE;
}

/* --- allocation --------------------------------------------------------------------------- */

static struct dentry *__d_alloc(struct super_block *sb, const struct qstr *name)
{
	struct dentry *dentry = (struct dentry *)kmem_cache_zalloc(dentry_cache, GFP_KERNEL);
	if (!dentry)
		return nullptr;
	unsigned char *dname = dentry->d_iname;
	if (name->len >= DNAME_INLINE_LEN) {
		dname = (unsigned char *)kmalloc(name->len + 1, GFP_KERNEL);
		if (!dname) {
			kmem_cache_free(dentry_cache, dentry);
			return nullptr;
		}
	}
	memcpy(dname, name->name, name->len);
	dname[name->len] = 0;
	dentry->d_name.hash_len = name->hash_len;
	dentry->d_name.name = dname;
	lockref_init(&dentry->d_lockref, 1);
	seqcount_init(&dentry->d_seq);
	dentry->d_flags = DCACHE_UNHASHED_BIT;
	dentry->d_parent = dentry;
	dentry->d_sb = sb;
	INIT_LIST_HEAD(&dentry->d_lru);
	INIT_LIST_HEAD(&dentry->d_subdirs);
	INIT_LIST_HEAD(&dentry->d_child);
	d_set_d_op(dentry, sb->s_d_op);
	if (dentry->d_op && dentry->d_op->d_init) {
		int err = dentry->d_op->d_init(dentry);
		if (err) {
			if (dname != dentry->d_iname)
				kfree(dname);
			kmem_cache_free(dentry_cache, dentry);
			return nullptr;
		}
	}
	__atomic_add_fetch(&dentry_stat.nr_dentry, 1, __ATOMIC_RELAXED);
	return dentry;
}

static void __d_free_rcu(struct rcu_head *head)
{
	struct dentry *dentry = container_of(head, struct dentry, d_rcu);
	if (dentry->d_name.name != dentry->d_iname)
		kfree(dentry->d_name.name);
	kmem_cache_free(dentry_cache, dentry);
}

/* Lock-free walkers may still be looking at the dentry and its name: free after a grace period. */
static void __d_free(struct dentry *dentry)
{
	__atomic_sub_fetch(&dentry_stat.nr_dentry, 1, __ATOMIC_RELAXED);
	call_rcu(&dentry->d_rcu, __d_free_rcu);
}

struct dentry *d_alloc(struct dentry *parent, const struct qstr *name)
{
	struct dentry *dentry = __d_alloc(parent->d_sb, name);
	if (!dentry)
		return nullptr;
	dget(parent);
	spin_guard g(&dcache_lock);
	dentry->d_parent = parent;
	list_add(&dentry->d_child, &parent->d_subdirs);
	return dentry;
}

struct dentry *d_alloc_name(struct dentry *parent, const char *name)
{
	struct qstr q;
	q.name = (const unsigned char *)name;
	q.hash_len = hashlen_string(parent, name);
	return d_alloc(parent, &q);
}

struct dentry *d_alloc_anon(struct super_block *sb)
{
	static const struct qstr anon = QSTR_INIT("/", 1);
	return __d_alloc(sb, &anon);
}

struct dentry *d_alloc_pseudo(struct super_block *sb, const struct qstr *name)
{
	struct dentry *dentry = __d_alloc(sb, name);
	if (dentry)
		dentry->d_flags |= DCACHE_NORCU;
	return dentry;
}

void d_set_d_op(struct dentry *dentry, const struct dentry_operations *op)
{
	dentry->d_op = op;
	if (!op)
		return;
	if (op->d_hash)
		dentry->d_flags |= DCACHE_OP_HASH;
	if (op->d_compare)
		dentry->d_flags |= DCACHE_OP_COMPARE;
	if (op->d_revalidate)
		dentry->d_flags |= DCACHE_OP_REVALIDATE;
	if (op->d_weak_revalidate)
		dentry->d_flags |= DCACHE_OP_WEAK_REVALIDATE;
	if (op->d_delete)
		dentry->d_flags |= DCACHE_OP_DELETE;
	if (op->d_prune)
		dentry->d_flags |= DCACHE_OP_PRUNE;
}

struct dentry *d_make_root(struct inode *root_inode)
{
	if (!root_inode)
		return nullptr;
	struct dentry *res = d_alloc_anon(root_inode->i_sb);
	if (!res) {
		iput(root_inode);
		return nullptr;
	}
	d_instantiate(res, root_inode);
	return res;
}

/* --- references and killing ---------------------------------------------------------------- */

struct dentry *dget(struct dentry *dentry)
{
	if (dentry)
		lockref_get(&dentry->d_lockref);
	return dentry;
}

struct dentry *dget_parent(struct dentry *dentry)
{
	spin_guard g(&dcache_lock);
	return dget(dentry->d_parent);
}

/*
 * The LRU of unused dentries, one list per super block. A dentry that becomes unused stays
 * cached on it (a second use only marks it referenced); one taken again stays on the list
 * until the shrinker meets it. The shrinker moves its victims to a private shrink list; both
 * lists link through d_lru, flagged by DCACHE_LRU_LIST (and DCACHE_SHRINK_LIST). Shrink lists
 * change only under dcache_lock, so a dentry killed elsewhere can leave one safely.
 */
static void d_lru_add(struct dentry *dentry)
{
	dentry->d_flags |= DCACHE_LRU_LIST;
	__atomic_add_fetch(&dentry_stat.nr_unused, 1, __ATOMIC_RELAXED);
	list_lru_add(&dentry->d_sb->s_dentry_lru, &dentry->d_lru);
}

/* Off whichever list it is on. Caller holds dcache_lock and d_lock. */
static void d_lru_del(struct dentry *dentry)
{
	if (!(dentry->d_flags & DCACHE_LRU_LIST))
		return;
	if (dentry->d_flags & DCACHE_SHRINK_LIST)
		list_del_init(&dentry->d_lru);
	else
		list_lru_del(&dentry->d_sb->s_dentry_lru, &dentry->d_lru);
	dentry->d_flags &= ~(DCACHE_LRU_LIST | DCACHE_SHRINK_LIST);
	__atomic_sub_fetch(&dentry_stat.nr_unused, 1, __ATOMIC_RELAXED);
}

/* Whether an unused dentry stays cached. Caller holds dcache_lock and d_lock. */
static bool retain_dentry(struct dentry *dentry)
{
	if (d_unhashed(dentry) || !dentry->d_inode)
		return false;
	if ((dentry->d_flags & DCACHE_OP_DELETE) && dentry->d_op->d_delete(dentry))
		return false;
	if (dentry->d_flags & DCACHE_DONTCACHE)
		return false;
	return true;
}

/*
 * Takes a dead dentry off everything. Caller holds dcache_lock and the d_lock and has
 * marked it dead; both are released. Answers the parent whose reference must be dropped.
 */
static struct dentry *dentry_unlink_locked(struct dentry *dentry)
{
	struct dentry *parent = IS_ROOT(dentry) ? nullptr : dentry->d_parent;
	struct inode *inode = dentry->d_inode;

	d_lru_del(dentry);
	/* Lock-free walkers that found it must see it change. */
	write_seqcount_begin(&dentry->d_seq);
	if (!hlist_unhashed(&dentry->d_hash))
		hlist_del_init(&dentry->d_hash);
	dentry->d_flags |= DCACHE_UNHASHED_BIT;
	write_seqcount_end(&dentry->d_seq);
	list_del_init(&dentry->d_child);
	if (inode) {
		spin_lock(&inode->i_lock);
		hlist_del_init(&dentry->d_alias);
		spin_unlock(&inode->i_lock);
		dentry->d_inode = nullptr;
		dentry->d_flags &= ~DCACHE_ENTRY_TYPE;
	}
	spin_unlock(&dentry->d_lock);
	spin_unlock(&dcache_lock);

	if (inode) {
		if (dentry->d_op && dentry->d_op->d_iput)
			dentry->d_op->d_iput(dentry, inode);
		else
			iput(inode);
	}
	if (dentry->d_op && dentry->d_op->d_release)
		dentry->d_op->d_release(dentry);
	__d_free(dentry);
	return parent;
}

void dput(struct dentry *dentry)
{
	while (dentry) {
		if (lockref_put_or_lock(&dentry->d_lockref))
			return;
		/* The count is at most one and d_lock is held: retake in lock order. */
		spin_unlock(&dentry->d_lock);
		spin_lock(&dcache_lock);
		spin_lock(&dentry->d_lock);
		if (dentry->d_lockref.count > 1) {
			dentry->d_lockref.count--;
			spin_unlock(&dentry->d_lock);
			spin_unlock(&dcache_lock);
			return;
		}
		if (retain_dentry(dentry)) {
			dentry->d_lockref.count = 0;
			if (!(dentry->d_flags & DCACHE_LRU_LIST))
				d_lru_add(dentry);
			else
				dentry->d_flags |= DCACHE_REFERENCED;
			spin_unlock(&dentry->d_lock);
			spin_unlock(&dcache_lock);
			return;
		}
		lockref_mark_dead(&dentry->d_lockref);
		dentry = dentry_unlink_locked(dentry);
	}
}

/* --- binding to inodes ---------------------------------------------------------------------- */

static void __d_instantiate_locked(struct dentry *dentry, struct inode *inode)
{
	spin_lock(&dentry->d_lock);
	if (inode) {
		spin_lock(&inode->i_lock);
		hlist_add_head(&dentry->d_alias, &inode->i_dentry);
		spin_unlock(&inode->i_lock);
	}
	write_seqcount_begin(&dentry->d_seq);
	WRITE_ONCE(dentry->d_inode, inode);
	dentry->d_flags = (dentry->d_flags & ~DCACHE_ENTRY_TYPE) | d_flags_for_inode(inode);
	write_seqcount_end(&dentry->d_seq);
	spin_unlock(&dentry->d_lock);
}

void d_instantiate(struct dentry *dentry, struct inode *inode)
{
	spin_guard g(&dcache_lock);
	__d_instantiate_locked(dentry, inode);
}

void d_instantiate_new(struct dentry *dentry, struct inode *inode)
{
	d_instantiate(dentry, inode);
	unlock_new_inode(inode);
}

/* Publishes the dentry on its chain: lock-free readers see it whole or not at all. */
static void __d_rehash_locked(struct dentry *dentry)
{
	struct hlist_head *h = d_hash(dentry->d_parent, dentry->d_name.hash);
	struct hlist_node *n = &dentry->d_hash;
	struct hlist_node *first = h->first;
	n->next = first;
	n->pprev = &h->first;
	if (first)
		first->pprev = &n->next;
	dentry->d_flags &= ~DCACHE_UNHASHED_BIT;
	__atomic_store_n(&h->first, n, __ATOMIC_RELEASE);
}

void d_rehash(struct dentry *dentry)
{
	spin_guard g(&dcache_lock);
	if (d_unhashed(dentry))
		__d_rehash_locked(dentry);
}

void d_add(struct dentry *dentry, struct inode *inode)
{
	spin_guard g(&dcache_lock);
	__d_instantiate_locked(dentry, inode);
	if (d_unhashed(dentry))
		__d_rehash_locked(dentry);
}

struct dentry *d_splice_alias(struct inode *inode, struct dentry *dentry)
{
	if (IS_ERR(inode))
		return (struct dentry *)inode;
	d_add(dentry, inode);
	return nullptr;
}

void d_tmpfile(struct dentry *dentry, struct inode *inode)
{
	inode_dec_link_count(inode);
	d_instantiate(dentry, inode);
}

struct dentry *d_find_any_alias(struct inode *inode)
{
	spin_guard g(&dcache_lock);
	if (hlist_empty(&inode->i_dentry))
		return nullptr;
	struct dentry *alias = hlist_entry(inode->i_dentry.first, struct dentry, d_alias);
	return dget(alias);
}

struct dentry *d_find_alias(struct inode *inode)
{
	spin_guard g(&dcache_lock);
	struct hlist_node *n;
	hlist_for_each(n, &inode->i_dentry) {
		struct dentry *alias = hlist_entry(n, struct dentry, d_alias);
		if (!d_unhashed(alias) || S_ISDIR(inode->i_mode))
			return dget(alias);
	}
	return nullptr;
}

/* --- lookup ----------------------------------------------------------------------------------- */

static bool d_name_matches(const struct dentry *dentry, const struct dentry *parent,
			   const struct qstr *name)
{
	if (dentry->d_parent != parent || d_unhashed(dentry))
		return false;
	if (parent->d_flags & DCACHE_OP_COMPARE)
		return parent->d_op->d_compare(dentry, dentry->d_name.len,
					       (const char *)dentry->d_name.name, name) == 0;
	return dentry->d_name.hash_len == name->hash_len &&
	       !memcmp(dentry->d_name.name, name->name, name->len);
}

/* Lookups that took dcache_lock (counted under it), for tests of the lock-free walk. */
unsigned long dcache_locked_lookups;

/*
 * The lock-free lookup, under rcu_read_lock: a hashed child of `parent` with the name, and in
 * *seqp its d_seq to validate what was read of it. A miss is not final: a concurrent rename or
 * rehash can hide an entry, so callers fall back to the locked lookup.
 */
struct dentry *__d_lookup_rcu(const struct dentry *parent, const struct qstr *name,
			      unsigned int *seqp)
{
	struct hlist_head *b = d_hash(parent, name->hash);
	for (struct hlist_node *n = __atomic_load_n(&b->first, __ATOMIC_ACQUIRE); n;
	     n = __atomic_load_n(&n->next, __ATOMIC_ACQUIRE)) {
		struct dentry *dentry = hlist_entry(n, struct dentry, d_hash);
		if (READ_ONCE(dentry->d_parent) != parent)
			continue;
		unsigned int seq = raw_read_seqcount(&dentry->d_seq) & ~1U;
		if (READ_ONCE(dentry->d_parent) != parent)
			continue;
		if (READ_ONCE(dentry->d_flags) & DCACHE_UNHASHED_BIT)
			continue;
		if (READ_ONCE(dentry->d_name.hash_len) != name->hash_len)
			continue;
		if (memcmp(READ_ONCE(dentry->d_name.name), name->name, name->len))
			continue;
		*seqp = seq;
		return dentry;
	}
	return nullptr;
}

struct dentry *__d_lookup(const struct dentry *parent, const struct qstr *name)
{
	spin_guard g(&dcache_lock);
	dcache_locked_lookups++;
	struct hlist_node *n;
	hlist_for_each(n, d_hash(parent, name->hash)) {
		struct dentry *dentry = hlist_entry(n, struct dentry, d_hash);
		if (!d_name_matches(dentry, parent, name))
			continue;
		spin_lock(&dentry->d_lock);
		dentry->d_lockref.count++;
		spin_unlock(&dentry->d_lock);
		return dentry;
	}
	return nullptr;
}

struct dentry *d_lookup(const struct dentry *parent, const struct qstr *name)
{
	unsigned int seq;
	struct dentry *dentry;
	do {
		seq = read_seqbegin(&rename_lock);
		dentry = __d_lookup(parent, name);
		if (dentry)
			break;
	} while (read_seqretry(&rename_lock, seq));
	return dentry;
}

struct dentry *d_hash_and_lookup(struct dentry *dir, struct qstr *name)
{
	name->hash = full_name_hash(dir, (const char *)name->name, name->len);
	if (dir->d_flags & DCACHE_OP_HASH) {
		int err = dir->d_op->d_hash(dir, name);
		if (err < 0)
			return (struct dentry *)ERR_PTR(err);
	}
	return d_lookup(dir, name);
}

/*
 * Finds the named child or makes an in-lookup one. Lookups of one name are serialised by the
 * parent's inode lock in this tree (taken around every call of the file system's lookup), so
 * a second looker finds the first one's result in the hash once that lock is free.
 */
struct dentry *d_alloc_parallel(struct dentry *parent, const struct qstr *name,
				wait_queue_head_t *wq)
{
	struct dentry *dentry = d_lookup(parent, name);
	if (dentry)
		return dentry;
	dentry = d_alloc(parent, name);
	if (!dentry)
		return (struct dentry *)ERR_PTR(-ENOMEM);
	dentry->d_flags |= DCACHE_PAR_LOOKUP;
	dentry->d_wait = wq;
	return dentry;
}

void d_lookup_done(struct dentry *dentry)
{
	spin_lock(&dentry->d_lock);
	dentry->d_flags &= ~DCACHE_PAR_LOOKUP;
	dentry->d_wait = nullptr;
	spin_unlock(&dentry->d_lock);
}

/* --- unhashing, deletion and moves ----------------------------------------------------------- */

void __d_drop(struct dentry *dentry)
{
	if (!d_unhashed(dentry)) {
		hlist_del_init(&dentry->d_hash);
		dentry->d_flags |= DCACHE_UNHASHED_BIT;
		write_seqcount_begin(&dentry->d_seq);
		write_seqcount_end(&dentry->d_seq);
	}
}

void d_drop(struct dentry *dentry)
{
	spin_guard g(&dcache_lock);
	__d_drop(dentry);
}

void d_invalidate(struct dentry *dentry)
{
	d_drop(dentry);
	shrink_dcache_parent(dentry);
}

/*
 * After an unlink: the caller's reference is the only one, so the entry turns negative and
 * stays cached; otherwise it is unhashed and the inode goes with the last reference.
 */
void d_delete(struct dentry *dentry)
{
	spin_lock(&dcache_lock);
	spin_lock(&dentry->d_lock);
	struct inode *inode = dentry->d_inode;
	if (dentry->d_lockref.count == 1 && inode) {
		dentry->d_flags &= ~DCACHE_CANT_MOUNT;
		spin_lock(&inode->i_lock);
		hlist_del_init(&dentry->d_alias);
		spin_unlock(&inode->i_lock);
		write_seqcount_begin(&dentry->d_seq);
		dentry->d_inode = nullptr;
		dentry->d_flags &= ~DCACHE_ENTRY_TYPE;
		write_seqcount_end(&dentry->d_seq);
		spin_unlock(&dentry->d_lock);
		spin_unlock(&dcache_lock);
		if (dentry->d_op && dentry->d_op->d_iput)
			dentry->d_op->d_iput(dentry, inode);
		else
			iput(inode);
		return;
	}
	__d_drop(dentry);
	spin_unlock(&dentry->d_lock);
	spin_unlock(&dcache_lock);
}

static void swap_names(struct dentry *a, struct dentry *b)
{
	bool a_ext = a->d_name.name != a->d_iname;
	bool b_ext = b->d_name.name != b->d_iname;
	if (a_ext && b_ext) {
		const unsigned char *t = a->d_name.name;
		a->d_name.name = b->d_name.name;
		b->d_name.name = t;
	} else if (a_ext) {
		memcpy(a->d_iname, b->d_iname, DNAME_INLINE_LEN);
		b->d_name.name = a->d_name.name;
		a->d_name.name = a->d_iname;
	} else if (b_ext) {
		memcpy(b->d_iname, a->d_iname, DNAME_INLINE_LEN);
		a->d_name.name = b->d_name.name;
		b->d_name.name = b->d_iname;
	} else {
		unsigned char tmp[DNAME_INLINE_LEN];
		memcpy(tmp, a->d_iname, DNAME_INLINE_LEN);
		memcpy(a->d_iname, b->d_iname, DNAME_INLINE_LEN);
		memcpy(b->d_iname, tmp, DNAME_INLINE_LEN);
	}
	u64 hl = a->d_name.hash_len;
	a->d_name.hash_len = b->d_name.hash_len;
	b->d_name.hash_len = hl;
}

/*
 * Moves `dentry` to the place of `target` (which is unhashed afterwards, with dentry's old
 * name and parent) or, when exchanging, swaps the two places. Each keeps the reference it
 * held on the parent it ends up under, so the parents' counts stay balanced.
 */
static void __d_move(struct dentry *dentry, struct dentry *target, bool exchange)
{
	write_seqlock(&rename_lock);
	spin_lock(&dcache_lock);
	bool target_hashed = !d_unhashed(target);
	bool dentry_hashed = !d_unhashed(dentry);
	__d_drop(dentry);
	__d_drop(target);
	write_seqcount_begin(&dentry->d_seq);
	write_seqcount_begin(&target->d_seq);
	swap_names(dentry, target);
	struct dentry *old_parent = dentry->d_parent;
	if (IS_ROOT(target)) {
		/* A disconnected target: dentry becomes a root of its own. */
		dentry->d_parent = dentry;
		list_del_init(&dentry->d_child);
		target->d_parent = old_parent;
		list_move(&target->d_child, &old_parent->d_subdirs);
	} else {
		dentry->d_parent = target->d_parent;
		target->d_parent = old_parent;
		list_move(&dentry->d_child, &dentry->d_parent->d_subdirs);
		list_move(&target->d_child, &target->d_parent->d_subdirs);
	}
	if (dentry_hashed || target_hashed)
		__d_rehash_locked(dentry);
	if (exchange && dentry_hashed)
		__d_rehash_locked(target);
	write_seqcount_end(&target->d_seq);
	write_seqcount_end(&dentry->d_seq);
	spin_unlock(&dcache_lock);
	write_sequnlock(&rename_lock);
}

void d_move(struct dentry *dentry, struct dentry *target)
{
	__d_move(dentry, target, false);
}

void d_exchange(struct dentry *dentry1, struct dentry *dentry2)
{
	__d_move(dentry1, dentry2, true);
}

bool is_subdir(struct dentry *new_dentry, struct dentry *old_dentry)
{
	if (new_dentry == old_dentry)
		return true;
	spin_guard g(&dcache_lock);
	for (struct dentry *d = new_dentry; ; d = d->d_parent) {
		if (d == old_dentry)
			return true;
		if (IS_ROOT(d))
			return false;
	}
}

int d_set_mounted(struct dentry *dentry)
{
	spin_guard g(&dcache_lock);
	if (d_unlinked(dentry))
		return -ENOENT;
	spin_lock(&dentry->d_lock);
	int ret = -EBUSY;
	if (!(dentry->d_flags & DCACHE_CANT_MOUNT)) {
		dentry->d_flags |= DCACHE_MOUNTED;
		ret = 0;
	}
	spin_unlock(&dentry->d_lock);
	return ret;
}

void dcache_clear_mounted(struct dentry *dentry)
{
	spin_lock(&dentry->d_lock);
	dentry->d_flags &= ~DCACHE_MOUNTED;
	spin_unlock(&dentry->d_lock);
}

/* --- shrinking --------------------------------------------------------------------------------- */

/*
 * Kills the unused dentries below `parent`, deepest first. Each pass takes one victim under
 * dcache_lock and releases it with the lock dropped, so a pass never walks a changing list.
 */
static struct dentry *find_unused_below(struct dentry *parent)
{
	struct dentry *this_parent = parent;
repeat:
	struct list_head *next = this_parent->d_subdirs.next;
resume:
	while (next != &this_parent->d_subdirs) {
		struct dentry *d = list_entry(next, struct dentry, d_child);
		next = next->next;
		if (!list_empty(&d->d_subdirs)) {
			this_parent = d;
			goto repeat;
		}
		if (d->d_lockref.count == 0)
			return d;
	}
	if (this_parent != parent) {
		struct dentry *child = this_parent;
		this_parent = child->d_parent;
		if (child->d_lockref.count == 0)
			return child;
		next = child->d_child.next;
		goto resume;
	}
	return nullptr;
}

void shrink_dcache_parent(struct dentry *parent)
{
	for (;;) {
		spin_lock(&dcache_lock);
		struct dentry *victim = find_unused_below(parent);
		if (!victim) {
			spin_unlock(&dcache_lock);
			return;
		}
		spin_lock(&victim->d_lock);
		lockref_mark_dead(&victim->d_lockref);
		struct dentry *p = dentry_unlink_locked(victim);
		dput(p);
	}
}

/*
 * The shrinker's pass over the LRU (under dcache_lock, so no shrink list changes meanwhile):
 * entries in use leave the list, referenced ones get another round, the rest move to the
 * caller's shrink list.
 */
static enum lru_status dentry_lru_isolate(struct list_head *item, struct list_lru_one *lru,
					  spinlock_t *, void *arg)
{
	struct list_head *freeable = (struct list_head *)arg;
	struct dentry *dentry = container_of(item, struct dentry, d_lru);

	if (!spin_trylock(&dentry->d_lock))
		return LRU_SKIP;
	if (dentry->d_lockref.count) {
		list_lru_isolate(lru, &dentry->d_lru);
		dentry->d_flags &= ~DCACHE_LRU_LIST;
		__atomic_sub_fetch(&dentry_stat.nr_unused, 1, __ATOMIC_RELAXED);
		spin_unlock(&dentry->d_lock);
		return LRU_REMOVED;
	}
	if (dentry->d_flags & DCACHE_REFERENCED) {
		dentry->d_flags &= ~DCACHE_REFERENCED;
		spin_unlock(&dentry->d_lock);
		return LRU_ROTATE;
	}
	dentry->d_flags |= DCACHE_SHRINK_LIST;
	list_lru_isolate_move(lru, &dentry->d_lru, freeable);
	spin_unlock(&dentry->d_lock);
	return LRU_REMOVED;
}

/* Kills the entries of a shrink list that are still unused. */
static void shrink_dentry_list(struct list_head *list)
{
	for (;;) {
		spin_lock(&dcache_lock);
		if (list_empty(list)) {
			spin_unlock(&dcache_lock);
			return;
		}
		struct dentry *dentry = list_last_entry(list, struct dentry, d_lru);
		spin_lock(&dentry->d_lock);
		d_lru_del(dentry);
		if (dentry->d_lockref.count) {
			/* Taken again meanwhile: its next dput puts it back on the LRU. */
			spin_unlock(&dentry->d_lock);
			spin_unlock(&dcache_lock);
			continue;
		}
		lockref_mark_dead(&dentry->d_lockref);
		struct dentry *parent = dentry_unlink_locked(dentry);
		dput(parent);
		cond_resched();
	}
}

unsigned long prune_dcache_sb(struct super_block *sb, struct shrink_control *sc)
{
	LIST_HEAD(dispose);
	spin_lock(&dcache_lock);
	unsigned long freed = list_lru_shrink_walk(&sb->s_dentry_lru, sc, dentry_lru_isolate, &dispose);
	spin_unlock(&dcache_lock);
	shrink_dentry_list(&dispose);
	return freed;
}

/* Drops the pin that in-memory file systems hold on each of their positive entries. */
void d_genocide(struct dentry *root)
{
	spin_guard g(&dcache_lock);
	struct dentry *this_parent = root;
repeat:
	struct list_head *next = this_parent->d_subdirs.next;
resume:
	while (next != &this_parent->d_subdirs) {
		struct dentry *d = list_entry(next, struct dentry, d_child);
		next = next->next;
		if (d->d_inode && !(d->d_flags & DCACHE_GENOCIDE) && !d_unhashed(d)) {
			spin_lock(&d->d_lock);
			d->d_flags |= DCACHE_GENOCIDE;
			d->d_lockref.count--;
			spin_unlock(&d->d_lock);
		}
		if (!list_empty(&d->d_subdirs)) {
			this_parent = d;
			goto repeat;
		}
	}
	if (this_parent != root) {
		struct dentry *child = this_parent;
		this_parent = child->d_parent;
		next = child->d_child.next;
		goto resume;
	}
}

void shrink_dcache_sb(struct super_block *sb)
{
	if (sb->s_root)
		shrink_dcache_parent(sb->s_root);
}

/* At unmount: everything below the root must be unused; then the root goes too. */
void shrink_dcache_for_umount(struct super_block *sb)
{
	struct dentry *root = sb->s_root;
	if (!root)
		return;
	sb->s_root = nullptr;
	shrink_dcache_parent(root);
	if (!list_empty(&root->d_subdirs))
		pr_err("BUG: Dentry %p{i=%lx,n=%s} still in use [unmount of %s %s]\n", root,
		       root->d_inode ? root->d_inode->i_ino : 0UL, root->d_name.name, sb->s_type->name,
		       sb->s_id);
	dput(root);
}

/* --- path names ------------------------------------------------------------------------------- */

static int prepend(char **buffer, int *buflen, const char *str, int namelen)
{
	*buflen -= namelen;
	if (*buflen < 0)
		return -ENAMETOOLONG;
	*buffer -= namelen;
	memcpy(*buffer, str, namelen);
	return 0;
}

/*
 * Writes the name of `path` relative to `root` at the end of the buffer. Answers 0, 1 when the
 * walk reached a global root that is not `root` (an unreachable place), or -ENAMETOOLONG.
 * Caller holds dcache_lock and mount_lock.
 */
static int prepend_path(const struct path *path, const struct path *root, char **buffer,
			int *buflen)
{
	struct dentry *dentry = path->dentry;
	struct vfsmount *vfsmnt = path->mnt;
	struct mount *mnt = real_mount(vfsmnt);
	int error = 0;
	bool slash = false;

	while (dentry != root->dentry || vfsmnt != root->mnt) {
		if (dentry == vfsmnt->mnt_root || IS_ROOT(dentry)) {
			struct mount *parent = mnt->mnt_parent;
			if (dentry != vfsmnt->mnt_root || !mnt_has_parent(mnt)) {
				error = 1; /* a root that is not ours */
				break;
			}
			dentry = mnt->mnt_mountpoint;
			mnt = parent;
			vfsmnt = &mnt->mnt;
			continue;
		}
		struct dentry *parent = dentry->d_parent;
		error = prepend(buffer, buflen, (const char *)dentry->d_name.name, dentry->d_name.len);
		if (!error)
			error = prepend(buffer, buflen, "/", 1);
		if (error)
			break;
		slash = true;
		dentry = parent;
	}
	if (error >= 0 && !slash)
		error = prepend(buffer, buflen, "/", 1) ?: error;
	return error;
}

static char *__d_path_locked(const struct path *path, const struct path *root, char *buf,
			     int buflen, bool mark_unreachable)
{
	char *res = buf + buflen;
	if (prepend(&res, &buflen, "", 1))
		return (char *)ERR_PTR(-ENAMETOOLONG);
	spin_lock(&dcache_lock);
	read_seqlock_excl(&mount_lock); /* readers only: lock-free walks keep going */
	bool deleted = d_unlinked(path->dentry);
	int error = 0;
	if (deleted)
		error = prepend(&res, &buflen, " (deleted)", 10);
	if (!error)
		error = prepend_path(path, root, &res, &buflen);
	read_sequnlock_excl(&mount_lock);
	spin_unlock(&dcache_lock);
	if (error < 0)
		return (char *)ERR_PTR(error);
	if (error > 0 && mark_unreachable && prepend(&res, &buflen, "(unreachable)", 13))
		return (char *)ERR_PTR(-ENAMETOOLONG);
	return res;
}

char *d_path(const struct path *path, char *buf, int buflen)
{
	if (path->dentry->d_op && path->dentry->d_op->d_dname &&
	    (!IS_ROOT(path->dentry) || path->dentry != path->mnt->mnt_root))
		return path->dentry->d_op->d_dname(path->dentry, buf, buflen);
	struct path root;
	get_fs_root(current->fs, &root);
	char *res = __d_path_locked(path, &root, buf, buflen, false);
	path_put(&root);
	return res;
}

/* The name of `pwd` for getcwd: -ENOENT once the directory is unlinked. */
char *d_path_cwd(const struct path *pwd, const struct path *root, char *buf, int buflen,
		 bool *unreachable)
{
	if (d_unlinked(pwd->dentry))
		return (char *)ERR_PTR(-ENOENT);
	char *res = buf + buflen;
	if (prepend(&res, &buflen, "", 1))
		return (char *)ERR_PTR(-ENAMETOOLONG);
	spin_lock(&dcache_lock);
	read_seqlock_excl(&mount_lock); /* readers only: lock-free walks keep going */
	int error = prepend_path(pwd, root, &res, &buflen);
	read_sequnlock_excl(&mount_lock);
	spin_unlock(&dcache_lock);
	if (error < 0)
		return (char *)ERR_PTR(error);
	*unreachable = error > 0;
	return res;
}

char *dentry_path_raw(struct dentry *dentry, char *buf, int buflen)
{
	char *end = buf + buflen;
	if (prepend(&end, &buflen, "", 1))
		return (char *)ERR_PTR(-ENAMETOOLONG);
	spin_guard g(&dcache_lock);
	char *retval = end;
	if (IS_ROOT(dentry)) {
		if (prepend(&retval, &buflen, "/", 1))
			return (char *)ERR_PTR(-ENAMETOOLONG);
		return retval;
	}
	while (!IS_ROOT(dentry)) {
		if (prepend(&retval, &buflen, (const char *)dentry->d_name.name, dentry->d_name.len) ||
		    prepend(&retval, &buflen, "/", 1))
			return (char *)ERR_PTR(-ENAMETOOLONG);
		dentry = dentry->d_parent;
	}
	return retval;
}

char *dentry_path(struct dentry *dentry, char *buf, int buflen)
{
	return dentry_path_raw(dentry, buf, buflen);
}

char *dynamic_dname(struct dentry *, char *buffer, int buflen, const char *fmt, ...)
{
	char temp[64];
	va_list args;
	va_start(args, fmt);
	int sz = vsnprintf(temp, sizeof(temp), fmt, args) + 1;
	va_end(args);
	if (sz > (int)sizeof(temp) || sz > buflen)
		return (char *)ERR_PTR(-ENAMETOOLONG);
	buffer += buflen - sz;
	return (char *)memcpy(buffer, temp, sz);
}

char *simple_dname(struct dentry *dentry, char *buffer, int buflen)
{
	char *end = buffer + buflen;
	if (prepend(&end, &buflen, " (deleted)", 11) ||
	    prepend(&end, &buflen, (const char *)dentry->d_name.name, dentry->d_name.len) ||
	    prepend(&end, &buflen, "/", 1))
		return (char *)ERR_PTR(-ENAMETOOLONG);
	return end;
}

/* --- directory cursors for the simple file systems ------------------------------------------- */

/*
 * The next live child after the cursor, referenced, or null at the end. The cursor (a
 * dentry flagged DCACHE_DENTRY_CURSOR in the parent's list) does not move.
 */
struct dentry *dcache_next_child(struct dentry *parent, struct dentry *cursor)
{
	spin_guard g(&dcache_lock);
	for (struct list_head *p = cursor->d_child.next; p != &parent->d_subdirs; p = p->next) {
		struct dentry *d = list_entry(p, struct dentry, d_child);
		if (d->d_flags & DCACHE_DENTRY_CURSOR)
			continue;
		if (!d_unhashed(d) && d->d_inode)
			return dget(d);
	}
	return nullptr;
}

/* Moves the cursor behind `d` (still a child of the cursor's directory) or to the start. */
void dcache_cursor_after(struct dentry *cursor, struct dentry *d)
{
	spin_guard g(&dcache_lock);
	if (!d)
		list_move(&cursor->d_child, &cursor->d_parent->d_subdirs);
	else if (d->d_parent == cursor->d_parent)
		list_move(&cursor->d_child, &d->d_child);
}

struct dentry *dcache_alloc_cursor(struct dentry *parent)
{
	struct dentry *cursor = d_alloc_anon(parent->d_sb);
	if (!cursor)
		return nullptr;
	cursor->d_flags |= DCACHE_DENTRY_CURSOR;
	cursor->d_parent = parent;
	spin_guard g(&dcache_lock);
	list_add(&cursor->d_child, &parent->d_subdirs);
	return cursor;
}

void dcache_free_cursor(struct dentry *cursor)
{
	spin_lock(&dcache_lock);
	list_del_init(&cursor->d_child);
	spin_unlock(&dcache_lock);
	__d_free(cursor);
}

bool dcache_dir_empty(struct dentry *dentry)
{
	spin_guard g(&dcache_lock);
	struct list_head *p;
	list_for_each(p, &dentry->d_subdirs) {
		struct dentry *d = list_entry(p, struct dentry, d_child);
		if (!(d->d_flags & DCACHE_DENTRY_CURSOR) && !d_unhashed(d) && d->d_inode)
			return false;
	}
	return true;
}

/* --- start-up ---------------------------------------------------------------------------------- */

void __init dcache_init(void)
{
	/* Short names live inside the dentry and are copied out by readdir and readlink. */
	dentry_cache = kmem_cache_create_usercopy("dentry", sizeof(struct dentry), __alignof__(struct dentry),
						  SLAB_RECLAIM_ACCOUNT | SLAB_PANIC,
						  offsetof(struct dentry, d_iname),
						  sizeof(((struct dentry *)nullptr)->d_iname), nullptr);
}

void __init vfs_caches_init_early(void)
{
	for (unsigned int i = 0; i < D_HASH_SIZE; i++)
		INIT_HLIST_HEAD(&dentry_hashtable[i]);
	inode_init_early();
}

void __init vfs_caches_init(void)
{
	names_cache_init();
	fs_struct_init();
	files_cache_init();
	dcache_init();
	inode_init();
	files_init();
	files_maxfiles_init();
	vfs_attach_init_task();
	mnt_init();
	chrdev_init();
}
