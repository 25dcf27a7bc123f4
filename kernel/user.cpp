/*
 * Per-user records: a 128-chain hash of user_struct by kernel user ID, under uidhash_lock
 * (always taken with interrupts off, since the last put may come from any context).
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/slab.h>
#include <quarn/spinlock.h>
#include <quarn/sched/user.h>
#include <quarn/cred.h>

#define UIDHASH_SZ 128
static struct hlist_head uidhash_table[UIDHASH_SZ];
static DEFINE_SPINLOCK(uidhash_lock); /* guards uidhash_table and every record's uidhash_node */
static struct kmem_cache *uid_cachep;

struct user_struct root_user = {
	.__count = REFCOUNT_INIT(1),
	.processes = ATOMIC_INIT(1),
	.sigpending = ATOMIC_INIT(0),
	.uid = GLOBAL_ROOT_UID,
};

static struct hlist_head *uidhashentry(kuid_t uid)
{
	u32 u = __kuid_val(uid);
	return &uidhash_table[((u >> 7) + u) & (UIDHASH_SZ - 1)];
}

/* Caller holds uidhash_lock. */
static struct user_struct *uid_hash_find_locked(kuid_t uid, struct hlist_head *head)
{
	struct user_struct *user;
	hlist_for_each_entry(user, head, uidhash_node) {
		if (uid_eq(user->uid, uid)) {
			refcount_inc(&user->__count);
			return user;
		}
	}
	return nullptr;
}

struct user_struct *find_user(kuid_t uid)
{
	spin_irqsave_guard g(&uidhash_lock);
	return uid_hash_find_locked(uid, uidhashentry(uid));
}

void free_uid(struct user_struct *up)
{
	unsigned long flags;
	if (!up)
		return;
	if (refcount_dec_and_lock_irqsave(&up->__count, &uidhash_lock, &flags)) {
		hlist_del_init(&up->uidhash_node);
		spin_unlock_irqrestore(&uidhash_lock, flags);
		kmem_cache_free(uid_cachep, up);
	}
}

struct user_struct *alloc_uid(kuid_t uid)
{
	struct hlist_head *head = uidhashentry(uid);
	struct user_struct *up;
	{
		spin_irqsave_guard g(&uidhash_lock);
		up = uid_hash_find_locked(uid, head);
	}
	if (up)
		return up;

	struct user_struct *n = (struct user_struct *)kmem_cache_zalloc(uid_cachep, GFP_KERNEL);
	if (!n)
		return nullptr;
	n->uid = uid;
	refcount_set(&n->__count, 1);

	spin_irqsave_guard g(&uidhash_lock);
	up = uid_hash_find_locked(uid, head);
	if (up) {
		kmem_cache_free(uid_cachep, n);
		return up;
	}
	hlist_add_head(&n->uidhash_node, head);
	return n;
}

int __init uid_cache_init(void)
{
	uid_cachep = kmem_cache_create("uid_cache", sizeof(struct user_struct), 0,
				       SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	spin_irqsave_guard g(&uidhash_lock);
	hlist_add_head(&root_user.uidhash_node, uidhashentry(GLOBAL_ROOT_UID));
	return 0;
}
subsys_initcall(uid_cache_init);

struct user_struct *get_current_user(void)
{
	return get_uid(current_user());
}

atomic_long_t *user_pipe_bufs(struct user_struct *user)
{
	return &user->pipe_bufs;
}
