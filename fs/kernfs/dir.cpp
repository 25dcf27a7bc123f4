/*
 * kernfs nodes and directories: creation, the ordering of siblings, active references that let
 * removal wait for callbacks in flight, removal of subtrees, rename, lookup and directory reading.
 *
 * Lock order: kernfs_mutex, then kernfs_rename_lock or kernfs_idr_lock (never both).
 * kernfs_mutex guards every tree's structure, `subdirs`, `hash` and the activation flags;
 * `parent`, `name` and `ns` change under both kernfs_mutex and kernfs_rename_lock.
 */
#include <quarn/kernel.h>
#include <quarn/kernfs.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/err.h>
#include <quarn/printk.h>
#include <quarn/dcache.h>
#include <quarn/timekeeping.h>
#include <quarn/security.h>
#include <quarn/init.h>
#include "kernfs-internal.h"

DEFINE_MUTEX(kernfs_mutex);
DEFINE_SPINLOCK(kernfs_rename_lock);
static DEFINE_SPINLOCK(kernfs_idr_lock);
static char kernfs_pr_cont_buf[4096]; /* guarded by kernfs_rename_lock */
static struct kmem_cache *kernfs_node_cache;
struct kmem_cache *kernfs_iattrs_cache;

/* Lookup flag of a walk under RCU alone, where nothing may sleep. */
#define KERNFS_LOOKUP_RCU 0x0040

#define rb_to_kn(X) rb_entry((X), struct kernfs_node, rb)

static bool kernfs_get_unless_zero(struct kernfs_node *kn)
{
	int v = atomic_read(&kn->count);
	do {
		if (!v)
			return false;
	} while (!atomic_try_cmpxchg(&kn->count, &v, v + 1));
	return true;
}

static unsigned int kernfs_name_hash(const char *name, const void *ns)
{
	u64 h = (u64)(unsigned long)ns;
	u32 len = (u32)strlen(name);
	while (len--) {
		u64 c = (u64)(s64)(signed char)*name++;
		h = (h + (c << 4) + (c >> 4)) * 11;
	}
	h = (h * 0x61c8864680b583ebULL) >> 32;
	unsigned int hash = (unsigned int)h & 0x7fffffffU;
	if (hash < 2)
		hash += 2;
	if (hash >= 2147483647U)
		hash = 2147483646U;
	return hash;
}

static int kernfs_name_compare(unsigned int hash, const char *name, const void *ns, const struct kernfs_node *kn)
{
	if (hash < kn->hash)
		return -1;
	if (hash > kn->hash)
		return 1;
	if ((unsigned long)ns < (unsigned long)kn->ns)
		return -1;
	if ((unsigned long)ns > (unsigned long)kn->ns)
		return 1;
	return strcmp(name, kn->name);
}

static int kernfs_sd_compare(const struct kernfs_node *left, const struct kernfs_node *right)
{
	return kernfs_name_compare(left->hash, left->name, left->ns, right);
}

/* Caller holds kernfs_mutex. */
static int kernfs_link_sibling(struct kernfs_node *kn)
{
	struct rb_node **node = &kn->parent->dir.children.rb_node;
	struct rb_node *parent = nullptr;
	while (*node) {
		struct kernfs_node *pos = rb_to_kn(*node);
		parent = *node;
		int result = kernfs_sd_compare(kn, pos);
		if (result < 0)
			node = &pos->rb.rb_left;
		else if (result > 0)
			node = &pos->rb.rb_right;
		else
			return -EEXIST;
	}
	rb_link_node(&kn->rb, parent, node);
	rb_insert_color(&kn->rb, &kn->parent->dir.children);
	if (kernfs_type(kn) == KERNFS_DIR)
		kn->parent->dir.subdirs++;
	return 0;
}

/* Caller holds kernfs_mutex. True exactly once per linked node. */
static bool kernfs_unlink_sibling(struct kernfs_node *kn)
{
	if (RB_EMPTY_NODE(&kn->rb))
		return false;
	if (kernfs_type(kn) == KERNFS_DIR)
		kn->parent->dir.subdirs--;
	rb_erase(&kn->rb, &kn->parent->dir.children);
	RB_CLEAR_NODE(&kn->rb);
	return true;
}

struct kernfs_node *kernfs_get_active(struct kernfs_node *kn)
{
	if (unlikely(!kn))
		return nullptr;
	int v = atomic_read(&kn->active);
	for (;;) {
		if (v < 0)
			return nullptr;
		if (atomic_try_cmpxchg(&kn->active, &v, v + 1))
			return kn;
	}
}

void kernfs_put_active(struct kernfs_node *kn)
{
	if (unlikely(!kn))
		return;
	int v = atomic_dec_return(&kn->active);
	if (likely(v != KN_DEACTIVATED_BIAS))
		return;
	wake_up_all(&kernfs_root(kn)->deactivate_waitq);
}

void kernfs_break_active_protection(struct kernfs_node *kn)
{
	kernfs_put_active(kn);
}

void kernfs_unbreak_active_protection(struct kernfs_node *kn)
{
	atomic_inc(&kn->active);
}

static void kernfs_parent_touch(struct kernfs_node *parent)
{
	if (parent && parent->iattr) {
		struct timespec64 now;
		ktime_get_real_ts64(&now);
		parent->iattr->ia_ctime = now;
		parent->iattr->ia_mtime = now;
	}
}

/* Post-order walk of the subtree at root: children before parents. */
static struct kernfs_node *kernfs_leftmost_descendant(struct kernfs_node *pos)
{
	for (;;) {
		if (kernfs_type(pos) != KERNFS_DIR)
			break;
		struct rb_node *rbn = rb_first(&pos->dir.children);
		if (!rbn)
			break;
		pos = rb_to_kn(rbn);
	}
	return pos;
}

static struct kernfs_node *kernfs_next_descendant_post(struct kernfs_node *pos, struct kernfs_node *root)
{
	lockdep_assert_held(&kernfs_mutex);
	if (!pos)
		return kernfs_leftmost_descendant(root);
	if (pos == root)
		return nullptr;
	struct rb_node *rbn = rb_next(&pos->rb);
	if (rbn)
		return kernfs_leftmost_descendant(rb_to_kn(rbn));
	return pos->parent;
}

static void kernfs_drain(struct kernfs_node *kn)
{
	struct kernfs_root *root = kernfs_root(kn);
	mutex_unlock(&kernfs_mutex);
	wait_event(root->deactivate_waitq, atomic_read(&kn->active) == KN_DEACTIVATED_BIAS);
	kernfs_drain_open_files(kn);
	mutex_lock(&kernfs_mutex);
}

static void __kernfs_remove(struct kernfs_node *kn)
{
	lockdep_assert_held(&kernfs_mutex);
	if (!kn || (kn->parent && RB_EMPTY_NODE(&kn->rb)))
		return;
	pr_debug("kernfs %s: removing\n", kn->name);

	struct kernfs_node *pos = nullptr;
	while ((pos = kernfs_next_descendant_post(pos, kn)))
		if (kernfs_active(pos))
			atomic_add(KN_DEACTIVATED_BIAS, &pos->active);

	do {
		pos = kernfs_leftmost_descendant(kn);
		kernfs_get(pos);
		if (kn->flags & KERNFS_ACTIVATED)
			kernfs_drain(pos);
		else
			WARN_ON_ONCE(atomic_read(&pos->active) != KN_DEACTIVATED_BIAS);
		if (!pos->parent || kernfs_unlink_sibling(pos)) {
			kernfs_parent_touch(pos->parent);
			kernfs_put(pos);
		}
		kernfs_put(pos);
	} while (pos != kn);
}

void kernfs_remove(struct kernfs_node *kn)
{
	mutex_lock(&kernfs_mutex);
	__kernfs_remove(kn);
	mutex_unlock(&kernfs_mutex);
}

bool kernfs_remove_self(struct kernfs_node *kn)
{
	bool ret;
	mutex_lock(&kernfs_mutex);
	kernfs_break_active_protection(kn);
	if (!(kn->flags & KERNFS_SUICIDAL)) {
		kn->flags |= KERNFS_SUICIDAL;
		__kernfs_remove(kn);
		kn->flags |= KERNFS_SUICIDED;
		ret = true;
	} else {
		wait_queue_head_t *waitq = &kernfs_root(kn)->deactivate_waitq;
		DEFINE_WAIT(wait);
		for (;;) {
			prepare_to_wait(waitq, &wait, TASK_UNINTERRUPTIBLE);
			if ((kn->flags & KERNFS_SUICIDED) && atomic_read(&kn->active) == KN_DEACTIVATED_BIAS)
				break;
			mutex_unlock(&kernfs_mutex);
			schedule();
			mutex_lock(&kernfs_mutex);
		}
		finish_wait(waitq, &wait);
		WARN_ON_ONCE(!RB_EMPTY_NODE(&kn->rb));
		ret = false;
	}
	kernfs_unbreak_active_protection(kn);
	mutex_unlock(&kernfs_mutex);
	return ret;
}

int kernfs_remove_by_name_ns(struct kernfs_node *parent, const char *name, const void *ns)
{
	if (!parent) {
		pr_warn("kernfs: can not remove '%s', no directory\n", name);
		return -ENOENT;
	}
	mutex_lock(&kernfs_mutex);
	struct kernfs_node *kn = nullptr;
	{
		/* find without the namespace warning path duplicated */
		struct rb_node *node = parent->dir.children.rb_node;
		unsigned int hash = kernfs_name_hash(name, ns);
		while (node) {
			struct kernfs_node *pos = rb_to_kn(node);
			int result = kernfs_name_compare(hash, name, ns, pos);
			if (result < 0)
				node = node->rb_left;
			else if (result > 0)
				node = node->rb_right;
			else {
				kn = pos;
				break;
			}
		}
	}
	if (kn) {
		kernfs_get(kn);
		__kernfs_remove(kn);
		kernfs_put(kn);
	}
	mutex_unlock(&kernfs_mutex);
	return kn ? 0 : -ENOENT;
}

void kernfs_get(struct kernfs_node *kn)
{
	if (kn) {
		WARN_ON(!atomic_read(&kn->count));
		atomic_inc(&kn->count);
	}
}

void kernfs_put(struct kernfs_node *kn)
{
	if (!kn || !atomic_dec_and_test(&kn->count))
		return;
	struct kernfs_root *root = kernfs_root(kn);
	for (;;) {
		struct kernfs_node *parent = kn->parent;
		WARN_ONCE(atomic_read(&kn->active) != KN_DEACTIVATED_BIAS,
			  "kernfs_put: %s/%s: released with incorrect active_ref %d\n",
			  parent ? parent->name : "", kn->name, atomic_read(&kn->active));
		if (kernfs_type(kn) == KERNFS_LINK)
			kernfs_put(kn->symlink.target_kn);
		kfree_const(kn->name);
		kernfs_iattrs_free(kn);
		spin_lock(&kernfs_idr_lock);
		idr_remove(&root->ino_idr, kn->id.ino);
		spin_unlock(&kernfs_idr_lock);
		kmem_cache_free(kernfs_node_cache, kn);
		kn = parent;
		if (!kn)
			break;
		if (!atomic_dec_and_test(&kn->count))
			return;
	}
	idr_destroy(&root->ino_idr);
	kfree(root);
}

static struct kernfs_node *__kernfs_new_node(struct kernfs_root *root, struct kernfs_node *parent,
					     const char *name, umode_t mode, kuid_t uid, kgid_t gid,
					     unsigned int flags)
{
	name = kstrdup_const(name, GFP_KERNEL);
	if (!name)
		return nullptr;
	struct kernfs_node *kn = (struct kernfs_node *)kmem_cache_zalloc(kernfs_node_cache, GFP_KERNEL);
	if (!kn)
		goto err_out1;

	idr_preload(GFP_KERNEL);
	int ret;
	spin_lock(&kernfs_idr_lock);
	ret = idr_alloc_cyclic(&root->ino_idr, kn, 1, 0, GFP_ATOMIC);
	if (ret >= 0 && (u32)ret < root->last_ino)
		root->next_generation++;
	if (ret >= 0) {
		root->last_ino = (u32)ret;
		kn->id.ino = (u32)ret;
		kn->id.generation = root->next_generation;
	}
	spin_unlock(&kernfs_idr_lock);
	idr_preload_end();
	if (ret < 0)
		goto err_out2;

	/* The number is visible before the count: a lookup by number that sees a count sees it. */
	smp_store_release(&kn->count.counter, 1);
	atomic_set(&kn->active, KN_DEACTIVATED_BIAS);
	RB_CLEAR_NODE(&kn->rb);
	kn->name = name;
	kn->mode = mode;
	kn->flags = (unsigned short)flags;

	if (!uid_eq(uid, GLOBAL_ROOT_UID) || !gid_eq(gid, GLOBAL_ROOT_GID)) {
		struct kernfs_iattrs *attrs = kernfs_iattrs_get(kn);
		if (!attrs)
			goto err_out3;
		attrs->ia_uid = uid;
		attrs->ia_gid = gid;
	}
	return kn;

err_out3:
	spin_lock(&kernfs_idr_lock);
	idr_remove(&root->ino_idr, kn->id.ino);
	spin_unlock(&kernfs_idr_lock);
err_out2:
	kmem_cache_free(kernfs_node_cache, kn);
err_out1:
	kfree_const(name);
	return nullptr;
}

struct kernfs_node *kernfs_new_node(struct kernfs_node *parent, const char *name, umode_t mode, kuid_t uid,
				    kgid_t gid, unsigned int flags)
{
	struct kernfs_node *kn = __kernfs_new_node(kernfs_root(parent), parent, name, mode, uid, gid, flags);
	if (kn) {
		kernfs_get(parent);
		kn->parent = parent;
	}
	return kn;
}

int kernfs_add_one(struct kernfs_node *kn)
{
	struct kernfs_node *parent = kn->parent;
	int ret;
	mutex_lock(&kernfs_mutex);
	ret = -EINVAL;
	bool has_ns = kernfs_ns_enabled(parent);
	if (has_ns != (bool)kn->ns) {
		pr_warn("kernfs: ns %s in '%s' for '%s'\n", has_ns ? "required" : "invalid", parent->name,
			kn->name);
		goto out_unlock;
	}
	if (kernfs_type(parent) != KERNFS_DIR)
		goto out_unlock;
	ret = -ENOENT;
	if (parent->flags & KERNFS_EMPTY_DIR)
		goto out_unlock;
	if ((parent->flags & KERNFS_ACTIVATED) && !kernfs_active(parent))
		goto out_unlock;
	kn->hash = kernfs_name_hash(kn->name, kn->ns);
	ret = kernfs_link_sibling(kn);
	if (ret)
		goto out_unlock;
	kernfs_parent_touch(parent);
	mutex_unlock(&kernfs_mutex);
	if (!(kernfs_root(kn)->flags & KERNFS_ROOT_CREATE_DEACTIVATED))
		kernfs_activate(kn);
	return 0;
out_unlock:
	mutex_unlock(&kernfs_mutex);
	return ret;
}

static struct kernfs_node *kernfs_find_ns(struct kernfs_node *parent, const unsigned char *uname,
					  const void *ns)
{
	const char *name = (const char *)uname;
	lockdep_assert_held(&kernfs_mutex);
	bool has_ns = kernfs_ns_enabled(parent);
	if (has_ns != (bool)ns) {
		pr_warn("kernfs: ns %s in '%s' for '%s'\n", has_ns ? "required" : "invalid", parent->name, name);
		return nullptr;
	}
	if (kernfs_type(parent) != KERNFS_DIR)
		return nullptr;
	unsigned int hash = kernfs_name_hash(name, ns);
	struct rb_node *node = parent->dir.children.rb_node;
	while (node) {
		struct kernfs_node *kn = rb_to_kn(node);
		int result = kernfs_name_compare(hash, name, ns, kn);
		if (result < 0)
			node = node->rb_left;
		else if (result > 0)
			node = node->rb_right;
		else
			return kn;
	}
	return nullptr;
}

struct kernfs_node *kernfs_find_and_get_ns(struct kernfs_node *parent, const char *name, const void *ns)
{
	mutex_lock(&kernfs_mutex);
	struct kernfs_node *kn = kernfs_find_ns(parent, (const unsigned char *)name, ns);
	kernfs_get(kn);
	mutex_unlock(&kernfs_mutex);
	return kn;
}

struct kernfs_node *kernfs_walk_and_get_ns(struct kernfs_node *parent, const char *path, const void *ns)
{
	mutex_lock(&kernfs_mutex);
	unsigned long flags;
	spin_lock_irqsave(&kernfs_rename_lock, flags);
	size_t len = strlcpy(kernfs_pr_cont_buf, path, sizeof(kernfs_pr_cont_buf));
	struct kernfs_node *kn = nullptr;
	if (len < sizeof(kernfs_pr_cont_buf)) {
		char *p = kernfs_pr_cont_buf;
		char *name;
		kn = parent;
		while ((name = strsep(&p, "/")) && kn) {
			if (!*name)
				continue;
			kn = kernfs_find_ns(kn, (const unsigned char *)name, ns);
		}
	}
	spin_unlock_irqrestore(&kernfs_rename_lock, flags);
	kernfs_get(kn);
	mutex_unlock(&kernfs_mutex);
	return kn;
}

struct kernfs_node *kernfs_find_and_get_node_by_ino(struct kernfs_root *root, u64 ino)
{
	rcu_read_lock();
	struct kernfs_node *kn = (struct kernfs_node *)idr_find(&root->ino_idr, (u32)ino);
	if (kn && !kernfs_get_unless_zero(kn))
		kn = nullptr;
	else if (kn && kn->id.ino != (u32)ino) {
		rcu_read_unlock();
		kernfs_put(kn);
		return nullptr;
	}
	rcu_read_unlock();
	return kn;
}

struct kernfs_node *kernfs_get_parent(struct kernfs_node *kn)
{
	unsigned long flags;
	spin_lock_irqsave(&kernfs_rename_lock, flags);
	struct kernfs_node *parent = kn->parent;
	kernfs_get(parent);
	spin_unlock_irqrestore(&kernfs_rename_lock, flags);
	return parent;
}

struct kernfs_root *kernfs_create_root(struct kernfs_syscall_ops *scops, unsigned int flags, void *priv)
{
	struct kernfs_root *root = (struct kernfs_root *)kzalloc(sizeof(*root), GFP_KERNEL);
	if (!root)
		return (struct kernfs_root *)ERR_PTR(-ENOMEM);
	idr_init(&root->ino_idr);
	INIT_LIST_HEAD(&root->supers);
	root->next_generation = 1;
	struct kernfs_node *kn = __kernfs_new_node(root, nullptr, "", S_IFDIR | 0555, GLOBAL_ROOT_UID,
						   GLOBAL_ROOT_GID, KERNFS_DIR);
	if (!kn) {
		idr_destroy(&root->ino_idr);
		kfree(root);
		return (struct kernfs_root *)ERR_PTR(-ENOMEM);
	}
	kn->priv = priv;
	kn->dir.root = root;
	root->syscall_ops = scops;
	root->flags = flags;
	root->kn = kn;
	init_waitqueue_head(&root->deactivate_waitq);
	if (!(root->flags & KERNFS_ROOT_CREATE_DEACTIVATED))
		kernfs_activate(kn);
	return root;
}

void kernfs_destroy_root(struct kernfs_root *root)
{
	kernfs_remove(root->kn);
}

struct kernfs_node *kernfs_root_to_node(struct kernfs_root *root)
{
	return root->kn;
}

struct kernfs_node *kernfs_create_dir_ns(struct kernfs_node *parent, const char *name, umode_t mode,
					 kuid_t uid, kgid_t gid, void *priv, const void *ns)
{
	struct kernfs_node *kn = kernfs_new_node(parent, name, mode | S_IFDIR, uid, gid, KERNFS_DIR);
	if (!kn)
		return (struct kernfs_node *)ERR_PTR(-ENOMEM);
	kn->dir.root = parent->dir.root;
	kn->ns = ns;
	kn->priv = priv;
	int rc = kernfs_add_one(kn);
	if (!rc)
		return kn;
	kernfs_put(kn);
	return (struct kernfs_node *)ERR_PTR(rc);
}

struct kernfs_node *kernfs_create_empty_dir(struct kernfs_node *parent, const char *name)
{
	struct kernfs_node *kn = kernfs_new_node(parent, name, S_IRUGO | S_IXUGO | S_IFDIR, GLOBAL_ROOT_UID,
						 GLOBAL_ROOT_GID, KERNFS_DIR);
	if (!kn)
		return (struct kernfs_node *)ERR_PTR(-ENOMEM);
	kn->flags |= KERNFS_EMPTY_DIR;
	kn->dir.root = parent->dir.root;
	int rc = kernfs_add_one(kn);
	if (!rc)
		return kn;
	kernfs_put(kn);
	return (struct kernfs_node *)ERR_PTR(rc);
}

void kernfs_enable_ns(struct kernfs_node *kn)
{
	WARN_ON_ONCE(kernfs_type(kn) != KERNFS_DIR);
	WARN_ON_ONCE(!RB_EMPTY_ROOT(&kn->dir.children));
	kn->flags |= KERNFS_NS;
}

void kernfs_activate(struct kernfs_node *kn)
{
	mutex_lock(&kernfs_mutex);
	struct kernfs_node *pos = nullptr;
	while ((pos = kernfs_next_descendant_post(pos, kn))) {
		if (pos->flags & KERNFS_ACTIVATED)
			continue;
		WARN_ON_ONCE(pos->parent && RB_EMPTY_NODE(&pos->rb));
		WARN_ON_ONCE(atomic_read(&pos->active) != KN_DEACTIVATED_BIAS);
		atomic_sub(KN_DEACTIVATED_BIAS, &pos->active);
		pos->flags |= KERNFS_ACTIVATED;
	}
	mutex_unlock(&kernfs_mutex);
}

int kernfs_rename_ns(struct kernfs_node *kn, struct kernfs_node *new_parent, const char *new_name,
		     const void *new_ns)
{
	if (!kn->parent)
		return -EINVAL;
	mutex_lock(&kernfs_mutex);
	int error = -ENOENT;
	struct kernfs_node *old_parent;
	const char *old_name = nullptr;
	unsigned long flags;
	if (!kernfs_active(kn) || !kernfs_active(new_parent) || (new_parent->flags & KERNFS_EMPTY_DIR))
		goto out;
	error = 0;
	if (kn->parent == new_parent && kn->ns == new_ns && !strcmp(kn->name, new_name))
		goto out;
	error = -EEXIST;
	if (kernfs_find_ns(new_parent, (const unsigned char *)new_name, new_ns))
		goto out;
	if (strcmp(kn->name, new_name) != 0) {
		error = -ENOMEM;
		new_name = kstrdup_const(new_name, GFP_KERNEL);
		if (!new_name)
			goto out;
	} else {
		new_name = nullptr;
	}
	kernfs_unlink_sibling(kn);
	kernfs_get(new_parent);
	spin_lock_irqsave(&kernfs_rename_lock, flags);
	old_parent = kn->parent;
	kn->parent = new_parent;
	kn->ns = new_ns;
	if (new_name) {
		old_name = kn->name;
		kn->name = new_name;
	}
	spin_unlock_irqrestore(&kernfs_rename_lock, flags);
	kn->hash = kernfs_name_hash(kn->name, kn->ns);
	kernfs_link_sibling(kn);
	kernfs_put(old_parent);
	kfree_const(old_name);
	error = 0;
out:
	mutex_unlock(&kernfs_mutex);
	return error;
}

/* --- names and paths ----------------------------------------------------------------------- */

static int kernfs_name_locked(struct kernfs_node *kn, char *buf, size_t buflen)
{
	if (!kn)
		return (int)strlcpy(buf, "(null)", buflen);
	return (int)strlcpy(buf, kn->parent ? kn->name : "/", buflen);
}

static size_t kernfs_depth(struct kernfs_node *from, struct kernfs_node *to)
{
	size_t depth = 0;
	while (to->parent && to != from) {
		depth++;
		to = to->parent;
	}
	return depth;
}

static struct kernfs_node *kernfs_common_ancestor(struct kernfs_node *a, struct kernfs_node *b)
{
	if (a == b)
		return a;
	if (kernfs_root(a) != kernfs_root(b))
		return nullptr;
	size_t da = kernfs_depth(kernfs_root(a)->kn, a);
	size_t db = kernfs_depth(kernfs_root(b)->kn, b);
	while (da > db) {
		a = a->parent;
		da--;
	}
	while (db > da) {
		b = b->parent;
		db--;
	}
	while (b != a) {
		b = b->parent;
		a = a->parent;
	}
	return a;
}

static int kernfs_path_from_node_locked(struct kernfs_node *kn_to, struct kernfs_node *kn_from, char *buf,
					size_t buflen)
{
	if (!kn_to)
		return (int)strlcpy(buf, "(null)", buflen);
	if (!kn_from)
		kn_from = kernfs_root(kn_to)->kn;
	if (kn_from == kn_to)
		return (int)strlcpy(buf, "/", buflen);
	if (!buf)
		return -EINVAL;
	struct kernfs_node *common = kernfs_common_ancestor(kn_from, kn_to);
	if (WARN_ON(!common))
		return -EINVAL;
	size_t len = 0;
	if (buflen)
		buf[0] = 0;
	size_t depth_from = kernfs_depth(common, kn_from);
	for (size_t i = 0; i < depth_from; i++)
		len += strlcpy(buf + min(len, buflen), "/..", buflen > len ? buflen - len : 0);
	size_t depth_to = kernfs_depth(common, kn_to);
	for (size_t i = depth_to; i > 0; i--) {
		struct kernfs_node *kn = kn_to;
		for (size_t j = 1; j < i; j++)
			kn = kn->parent;
		len += strlcpy(buf + min(len, buflen), "/", buflen > len ? buflen - len : 0);
		len += strlcpy(buf + min(len, buflen), kn->name, buflen > len ? buflen - len : 0);
	}
	return (int)len;
}

int kernfs_name(struct kernfs_node *kn, char *buf, size_t buflen)
{
	unsigned long flags;
	spin_lock_irqsave(&kernfs_rename_lock, flags);
	int ret = kernfs_name_locked(kn, buf, buflen);
	spin_unlock_irqrestore(&kernfs_rename_lock, flags);
	return ret;
}

int kernfs_path_from_node(struct kernfs_node *to, struct kernfs_node *from, char *buf, size_t buflen)
{
	unsigned long flags;
	spin_lock_irqsave(&kernfs_rename_lock, flags);
	int ret = kernfs_path_from_node_locked(to, from, buf, buflen);
	spin_unlock_irqrestore(&kernfs_rename_lock, flags);
	return ret;
}

void pr_cont_kernfs_name(struct kernfs_node *kn)
{
	unsigned long flags;
	spin_lock_irqsave(&kernfs_rename_lock, flags);
	kernfs_name_locked(kn, kernfs_pr_cont_buf, sizeof(kernfs_pr_cont_buf));
	pr_cont("%s", kernfs_pr_cont_buf);
	spin_unlock_irqrestore(&kernfs_rename_lock, flags);
}

void pr_cont_kernfs_path(struct kernfs_node *kn)
{
	unsigned long flags;
	spin_lock_irqsave(&kernfs_rename_lock, flags);
	int sz = kernfs_path_from_node_locked(kn, nullptr, kernfs_pr_cont_buf, sizeof(kernfs_pr_cont_buf));
	if (sz < 0)
		pr_cont("(error)");
	else if ((size_t)sz >= sizeof(kernfs_pr_cont_buf))
		pr_cont("(name too long)");
	else
		pr_cont("%s", kernfs_pr_cont_buf);
	spin_unlock_irqrestore(&kernfs_rename_lock, flags);
}

/* --- the VFS face of directories -------------------------------------------------------------- */

static int kernfs_dop_revalidate(struct dentry *dentry, unsigned int flags)
{
	if (flags & KERNFS_LOOKUP_RCU)
		return -ECHILD;
	if (d_really_is_negative(dentry))
		return 0;
	struct kernfs_node *kn = kernfs_dentry_node(dentry);
	mutex_lock(&kernfs_mutex);
	int valid = 0;
	if (kernfs_active(kn) && kernfs_dentry_node(dentry->d_parent) == kn->parent &&
	    strcmp((const char *)dentry->d_name.name, kn->name) == 0 &&
	    (!kn->parent || !kernfs_ns_enabled(kn->parent) || kernfs_info(dentry->d_sb)->ns == kn->ns))
		valid = 1;
	mutex_unlock(&kernfs_mutex);
	return valid;
}

const struct dentry_operations kernfs_dops = {
	.d_revalidate = kernfs_dop_revalidate,
};

struct kernfs_node *kernfs_node_from_dentry(struct dentry *dentry)
{
	if (dentry->d_sb->s_op == &kernfs_sops && !d_really_is_negative(dentry))
		return kernfs_dentry_node(dentry);
	return nullptr;
}

static struct dentry *kernfs_iop_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	struct kernfs_node *parent = (struct kernfs_node *)dir->i_private;
	const void *ns = nullptr;
	struct inode *inode = nullptr;
	mutex_lock(&kernfs_mutex);
	if (kernfs_ns_enabled(parent))
		ns = kernfs_info(dir->i_sb)->ns;
	struct kernfs_node *kn = kernfs_find_ns(parent, (const unsigned char *)(const char *)dentry->d_name.name, ns);
	if (kn && kernfs_active(kn)) {
		inode = kernfs_get_inode(dir->i_sb, kn);
		if (!inode)
			inode = (struct inode *)ERR_PTR(-ENOMEM);
	}
	mutex_unlock(&kernfs_mutex);
	return d_splice_alias(inode, dentry);
}

static int kernfs_iop_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode)
{
	struct kernfs_node *parent = (struct kernfs_node *)dir->i_private;
	struct kernfs_syscall_ops *scops = kernfs_root(parent)->syscall_ops;
	if (!scops || !scops->mkdir)
		return -EPERM;
	if (!kernfs_get_active(parent))
		return -ENODEV;
	int ret = scops->mkdir(parent, (const char *)dentry->d_name.name, mode);
	kernfs_put_active(parent);
	return ret;
}

static int kernfs_iop_rmdir(struct inode *dir, struct dentry *dentry)
{
	struct kernfs_node *kn = kernfs_dentry_node(dentry);
	struct kernfs_syscall_ops *scops = kernfs_root(kn)->syscall_ops;
	if (!scops || !scops->rmdir)
		return -EPERM;
	if (!kernfs_get_active(kn))
		return -ENODEV;
	int ret = scops->rmdir(kn);
	kernfs_put_active(kn);
	return ret;
}

static int kernfs_iop_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
			     struct dentry *new_dentry, unsigned int flags)
{
	struct kernfs_node *kn = kernfs_dentry_node(old_dentry);
	struct kernfs_node *new_parent = (struct kernfs_node *)new_dir->i_private;
	if (flags)
		return -EINVAL;
	struct kernfs_syscall_ops *scops = kernfs_root(kn)->syscall_ops;
	if (!scops || !scops->rename)
		return -EPERM;
	if (!kernfs_get_active(kn))
		return -ENODEV;
	if (!kernfs_get_active(new_parent)) {
		kernfs_put_active(kn);
		return -ENODEV;
	}
	int ret = scops->rename(kn, new_parent, (const char *)new_dentry->d_name.name);
	kernfs_put_active(new_parent);
	kernfs_put_active(kn);
	return ret;
}

const struct inode_operations kernfs_dir_iops = {
	.lookup = kernfs_iop_lookup,
	.permission = kernfs_iop_permission,
	.mkdir = kernfs_iop_mkdir,
	.rmdir = kernfs_iop_rmdir,
	.rename = kernfs_iop_rename,
	.setattr = kernfs_iop_setattr,
	.getattr = kernfs_iop_getattr,
};

/* The start of a listing at pos; caller holds kernfs_mutex. Drops the saved reference. */
static struct kernfs_node *kernfs_dir_pos(const void *ns, struct kernfs_node *parent, loff_t hash,
					  struct kernfs_node *pos)
{
	if (pos) {
		bool valid = kernfs_active(pos) && pos->parent == parent && hash == pos->hash;
		kernfs_put(pos);
		if (!valid)
			pos = nullptr;
	}
	if (!pos && hash > 1 && hash < INT_MAX) {
		struct rb_node *node = parent->dir.children.rb_node;
		while (node) {
			pos = rb_to_kn(node);
			if (hash < pos->hash)
				node = node->rb_left;
			else if (hash > pos->hash)
				node = node->rb_right;
			else
				break;
		}
	}
	while (pos && (!kernfs_active(pos) || pos->ns != ns)) {
		struct rb_node *node = rb_next(&pos->rb);
		pos = node ? rb_to_kn(node) : nullptr;
	}
	return pos;
}

static struct kernfs_node *kernfs_dir_next_pos(const void *ns, struct kernfs_node *parent, loff_t ino,
					       struct kernfs_node *pos)
{
	pos = kernfs_dir_pos(ns, parent, ino, pos);
	if (pos) {
		do {
			struct rb_node *node = rb_next(&pos->rb);
			pos = node ? rb_to_kn(node) : nullptr;
		} while (pos && (!kernfs_active(pos) || pos->ns != ns));
	}
	return pos;
}

static int kernfs_fop_readdir(struct file *file, struct dir_context *ctx)
{
	struct dentry *dentry = file->f_path.dentry;
	struct kernfs_node *parent = kernfs_dentry_node(dentry);
	struct kernfs_node *pos = (struct kernfs_node *)file->private_data;
	const void *ns = nullptr;

	if (!dir_emit_dots(file, ctx))
		return 0;
	mutex_lock(&kernfs_mutex);
	if (kernfs_ns_enabled(parent))
		ns = kernfs_info(dentry->d_sb)->ns;
	for (pos = kernfs_dir_pos(ns, parent, ctx->pos, pos); pos;
	     pos = kernfs_dir_next_pos(ns, parent, ctx->pos, pos)) {
		const char *name = pos->name;
		unsigned int type = (pos->mode >> 12) & 15;
		int len = (int)strlen(name);
		u64 ino = kernfs_ino(pos);
		ctx->pos = pos->hash;
		file->private_data = pos;
		kernfs_get(pos);
		mutex_unlock(&kernfs_mutex);
		if (!dir_emit(ctx, name, len, ino, type))
			return 0;
		mutex_lock(&kernfs_mutex);
	}
	mutex_unlock(&kernfs_mutex);
	file->private_data = nullptr;
	ctx->pos = INT_MAX;
	return 0;
}

static int kernfs_dir_fop_release(struct inode *inode, struct file *filp)
{
	kernfs_put((struct kernfs_node *)filp->private_data);
	return 0;
}

const struct file_operations kernfs_dir_fops = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = kernfs_fop_readdir,
	.release = kernfs_dir_fop_release,
};

void __init kernfs_init(void)
{
	kernfs_node_cache = kmem_cache_create("kernfs_node_cache", sizeof(struct kernfs_node), 0,
					      SLAB_PANIC | SLAB_TYPESAFE_BY_RCU, nullptr);
	kernfs_iattrs_cache = kmem_cache_create("kernfs_iattrs_cache", sizeof(struct kernfs_iattrs), 0,
						SLAB_PANIC, nullptr);
}
