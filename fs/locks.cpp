/*
 * File locks: POSIX record locks owned by a descriptor table, open-file-description locks
 * and flock locks owned by an open file, and leases. Each inode that ever had a lock has a
 * file_lock_context with three lists; requests that must wait sleep on the lock that blocks
 * them, and POSIX waiters are hashed by owner so that wait cycles can be found.
 *
 * Lock order: the context's flc_lock, then blocked_lock_lock; the global list lock inside
 * flc_lock only.
 */
#include <quarn/kernel.h>
#include <quarn/fs.h>
#include <quarn/file.h>
#include <quarn/fdtable.h>
#include <quarn/filelock.h>
#include <quarn/slab.h>
#include <quarn/sched.h>
#include <quarn/sched/signal.h>
#include <quarn/pid.h>
#include <quarn/security.h>
#include <quarn/syscalls.h>
#include <quarn/uaccess.h>
#include <quarn/printk.h>
#include <quarn/init.h>
#include <quarn/jiffies.h>
#include <quarn/timer.h>
#include <quarn/capability.h>
#include <quarn/cred.h>
#include <quarn/poll.h>
#include <quarn/fcntl.h>
#include <quarn/proc_fs.h>
#include <quarn/seq_file.h>
#include <quarn/sysctl.h>
#include <asm/uaccess.h>

/* Mandatory locking of a super block (the mount option). */
#define SB_FLAG_MANDLOCK 64

int leases_enable = 1;
int lease_break_time = 45;

static struct kmem_cache *filelock_cache;
static struct kmem_cache *flctx_cache;

/* Every applied lock, for the lock listing. */
static struct hlist_head file_lock_list = HLIST_HEAD_INIT;
static DEFINE_SPINLOCK(file_lock_list_lock);

/* Blocked POSIX requests, for deadlock detection; and every wait list and fl_blocker. */
#define BLOCKED_HASH_BITS 7
static struct hlist_head blocked_hash[1 << BLOCKED_HASH_BITS];
static DEFINE_SPINLOCK(blocked_lock_lock);

#define MAX_DEADLK_ITERATIONS 10

static inline bool IS_LEASE_TYPE(const struct file_lock *fl) { return fl->fl_flags & FL_LEASE_LIKE; }

/* --- records and contexts ----------------------------------------------------------------------- */

static void locks_init_lock_heads(struct file_lock *fl)
{
	INIT_HLIST_NODE(&fl->fl_link);
	INIT_LIST_HEAD(&fl->fl_list);
	INIT_LIST_HEAD(&fl->fl_blocked_requests);
	INIT_LIST_HEAD(&fl->fl_blocked_member);
	init_waitqueue_head(&fl->fl_wait);
}

struct file_lock *locks_alloc_lock(void)
{
	struct file_lock *fl = (struct file_lock *)kmem_cache_zalloc(filelock_cache, GFP_KERNEL);
	if (fl)
		locks_init_lock_heads(fl);
	return fl;
}

void locks_init_lock(struct file_lock *fl)
{
	memset(fl, 0, sizeof(struct file_lock));
	locks_init_lock_heads(fl);
}

void locks_release_private(struct file_lock *fl)
{
	BUG_ON(waitqueue_active(&fl->fl_wait));
	BUG_ON(!list_empty(&fl->fl_list));
	BUG_ON(!list_empty(&fl->fl_blocked_requests));
	BUG_ON(!list_empty(&fl->fl_blocked_member));
	BUG_ON(!hlist_unhashed(&fl->fl_link));
	if (fl->fl_ops) {
		if (fl->fl_ops->fl_release_private)
			fl->fl_ops->fl_release_private(fl);
		fl->fl_ops = nullptr;
	}
	if (fl->fl_lmops) {
		if (fl->fl_lmops->lm_put_owner) {
			fl->fl_lmops->lm_put_owner(fl->fl_owner);
			fl->fl_owner = nullptr;
		}
		fl->fl_lmops = nullptr;
	}
}

void locks_free_lock(struct file_lock *fl)
{
	locks_release_private(fl);
	kmem_cache_free(filelock_cache, fl);
}

static void locks_dispose_list(struct list_head *dispose)
{
	while (!list_empty(dispose)) {
		struct file_lock *fl = list_first_entry(dispose, struct file_lock, fl_list);
		list_del_init(&fl->fl_list);
		locks_free_lock(fl);
	}
}

void locks_copy_conflock(struct file_lock *n, struct file_lock *fl)
{
	n->fl_owner = fl->fl_owner;
	n->fl_pid = fl->fl_pid;
	n->fl_file = nullptr;
	n->fl_flags = fl->fl_flags;
	n->fl_type = fl->fl_type;
	n->fl_start = fl->fl_start;
	n->fl_end = fl->fl_end;
	n->fl_lmops = fl->fl_lmops;
	n->fl_ops = nullptr;
	if (fl->fl_lmops && fl->fl_lmops->lm_get_owner)
		fl->fl_lmops->lm_get_owner(fl->fl_owner);
}

void locks_copy_lock(struct file_lock *n, struct file_lock *fl)
{
	WARN_ON_ONCE(n->fl_ops);
	locks_copy_conflock(n, fl);
	n->fl_file = fl->fl_file;
	n->fl_ops = fl->fl_ops;
	if (fl->fl_ops && fl->fl_ops->fl_copy_lock)
		fl->fl_ops->fl_copy_lock(n, fl);
}

struct file_lock_context *locks_get_lock_context(struct inode *inode, int type)
{
	struct file_lock_context *ctx = smp_load_acquire(&inode->i_flctx);
	if (likely(ctx) || type == F_UNLCK)
		return ctx;
	struct file_lock_context *n =
		(struct file_lock_context *)kmem_cache_alloc(flctx_cache, GFP_KERNEL);
	if (!n)
		return nullptr;
	spin_lock_init(&n->flc_lock);
	INIT_LIST_HEAD(&n->flc_flock);
	INIT_LIST_HEAD(&n->flc_posix);
	INIT_LIST_HEAD(&n->flc_lease);
	/* Installed once; a loser of the race uses the winner's. */
	ctx = cmpxchg(&inode->i_flctx, (struct file_lock_context *)nullptr, n);
	if (ctx) {
		kmem_cache_free(flctx_cache, n);
		return ctx;
	}
	return n;
}

static void locks_dump_ctx_list(struct list_head *list, const char *list_type)
{
	struct file_lock *fl;
	list_for_each_entry(fl, list, fl_list)
		pr_warn("%s: fl_owner=%p fl_flags=0x%x fl_type=0x%x fl_pid=%u\n", list_type,
			fl->fl_owner, fl->fl_flags, fl->fl_type, fl->fl_pid);
}

static void locks_check_ctx_lists(struct inode *inode)
{
	struct file_lock_context *ctx = inode->i_flctx;
	if (unlikely(!list_empty(&ctx->flc_flock) || !list_empty(&ctx->flc_posix) ||
		     !list_empty(&ctx->flc_lease))) {
		pr_warn("Leaked locks on dev=0x%x:0x%x ino=0x%lx:\n", MAJOR(inode->i_sb->s_dev),
			MINOR(inode->i_sb->s_dev), inode->i_ino);
		locks_dump_ctx_list(&ctx->flc_flock, "FLOCK");
		locks_dump_ctx_list(&ctx->flc_posix, "POSIX");
		locks_dump_ctx_list(&ctx->flc_lease, "LEASE");
	}
}

void locks_free_lock_context(struct inode *inode)
{
	struct file_lock_context *ctx = inode->i_flctx;
	if (unlikely(ctx)) {
		locks_check_ctx_lists(inode);
		kmem_cache_free(flctx_cache, ctx);
	}
}

/* --- the global list and the wait lists ----------------------------------------------------------- */

static void locks_insert_global_locks(struct file_lock *fl)
{
	spin_lock(&file_lock_list_lock);
	fl->fl_link_cpu = 0;
	hlist_add_head(&fl->fl_link, &file_lock_list);
	spin_unlock(&file_lock_list_lock);
}

static void locks_delete_global_locks(struct file_lock *fl)
{
	if (hlist_unhashed(&fl->fl_link))
		return;
	spin_lock(&file_lock_list_lock);
	hlist_del_init(&fl->fl_link);
	spin_unlock(&file_lock_list_lock);
}

static unsigned long posix_owner_key(struct file_lock *fl) { return (unsigned long)fl->fl_owner; }

static struct hlist_head *blocked_bucket(unsigned long key)
{
	return &blocked_hash[(key * 0x61c8864680b583ebull) >> (64 - BLOCKED_HASH_BITS)];
}

static void locks_insert_global_blocked(struct file_lock *waiter)
{
	hlist_add_head(&waiter->fl_link, blocked_bucket(posix_owner_key(waiter)));
}

static void locks_delete_global_blocked(struct file_lock *waiter) { hlist_del_init(&waiter->fl_link); }

static void __locks_delete_block(struct file_lock *waiter)
{
	locks_delete_global_blocked(waiter);
	list_del_init(&waiter->fl_blocked_member);
}

static void __locks_wake_up_blocks(struct file_lock *blocker)
{
	while (!list_empty(&blocker->fl_blocked_requests)) {
		struct file_lock *waiter =
			list_first_entry(&blocker->fl_blocked_requests, struct file_lock, fl_blocked_member);
		__locks_delete_block(waiter);
		if (waiter->fl_lmops && waiter->fl_lmops->lm_notify)
			waiter->fl_lmops->lm_notify(waiter);
		else
			wake_up(&waiter->fl_wait);
		/* The last thing done: the waiter may free itself once it sees this. */
		smp_store_release(&waiter->fl_blocker, nullptr);
	}
}

int locks_delete_block(struct file_lock *waiter)
{
	int status = -ENOENT;
	if (!smp_load_acquire(&waiter->fl_blocker) && list_empty(&waiter->fl_blocked_requests))
		return status;
	spin_lock(&blocked_lock_lock);
	if (waiter->fl_blocker)
		status = 0;
	__locks_wake_up_blocks(waiter);
	__locks_delete_block(waiter);
	smp_store_release(&waiter->fl_blocker, nullptr);
	spin_unlock(&blocked_lock_lock);
	return status;
}

static void __locks_insert_block(struct file_lock *blocker, struct file_lock *waiter,
				 bool conflict(struct file_lock *, struct file_lock *))
{
	struct file_lock *fl;
	BUG_ON(!list_empty(&waiter->fl_blocked_member));
new_blocker:
	list_for_each_entry(fl, &blocker->fl_blocked_requests, fl_blocked_member)
		if (conflict(fl, waiter)) {
			blocker = fl;
			goto new_blocker;
		}
	waiter->fl_blocker = blocker;
	list_add_tail(&waiter->fl_blocked_member, &blocker->fl_blocked_requests);
	if (IS_POSIX(blocker) && !IS_OFDLCK(blocker))
		locks_insert_global_blocked(waiter);
	/* Requests waiting on the waiter may conflict with nothing now. */
	__locks_wake_up_blocks(waiter);
}

static void locks_wake_up_blocks(struct file_lock *blocker)
{
	if (list_empty(&blocker->fl_blocked_requests))
		return;
	spin_lock(&blocked_lock_lock);
	__locks_wake_up_blocks(blocker);
	spin_unlock(&blocked_lock_lock);
}

static void locks_move_blocks(struct file_lock *n, struct file_lock *fl)
{
	if (list_empty(&fl->fl_blocked_requests))
		return;
	spin_lock(&blocked_lock_lock);
	list_splice_init(&fl->fl_blocked_requests, &n->fl_blocked_requests);
	struct file_lock *f;
	list_for_each_entry(f, &n->fl_blocked_requests, fl_blocked_member)
		f->fl_blocker = n;
	spin_unlock(&blocked_lock_lock);
}

static void locks_insert_lock_ctx(struct file_lock *fl, struct list_head *before)
{
	list_add_tail(&fl->fl_list, before);
	locks_insert_global_locks(fl);
}

static void locks_unlink_lock_ctx(struct file_lock *fl)
{
	locks_delete_global_locks(fl);
	list_del_init(&fl->fl_list);
	locks_wake_up_blocks(fl);
}

static void locks_delete_lock_ctx(struct file_lock *fl, struct list_head *dispose)
{
	locks_unlink_lock_ctx(fl);
	if (dispose)
		list_add(&fl->fl_list, dispose);
	else
		locks_free_lock(fl);
}

/* --- conflicts and deadlocks ---------------------------------------------------------------------- */

static bool locks_conflict(struct file_lock *caller_fl, struct file_lock *sys_fl)
{
	if (sys_fl->fl_type == F_WRLCK)
		return true;
	if (caller_fl->fl_type == F_WRLCK)
		return true;
	return false;
}

static bool posix_same_owner(struct file_lock *fl1, struct file_lock *fl2)
{
	return fl1->fl_owner == fl2->fl_owner;
}

static bool locks_overlap(struct file_lock *fl1, struct file_lock *fl2)
{
	return fl1->fl_end >= fl2->fl_start && fl2->fl_end >= fl1->fl_start;
}

static bool posix_locks_conflict(struct file_lock *caller_fl, struct file_lock *sys_fl)
{
	if (posix_same_owner(caller_fl, sys_fl))
		return false;
	if (!locks_overlap(caller_fl, sys_fl))
		return false;
	return locks_conflict(caller_fl, sys_fl);
}

static bool flock_locks_conflict(struct file_lock *caller_fl, struct file_lock *sys_fl)
{
	if (caller_fl->fl_file == sys_fl->fl_file)
		return false;
	if ((caller_fl->fl_type & LOCK_SHAREMODE) || (sys_fl->fl_type & LOCK_SHAREMODE))
		return false;
	return locks_conflict(caller_fl, sys_fl);
}

/* The lock a blocked request of this owner ultimately waits for, or null. */
static struct file_lock *what_owner_is_waiting_for(struct file_lock *block_fl)
{
	struct file_lock *fl;
	hlist_for_each_entry(fl, blocked_bucket(posix_owner_key(block_fl)), fl_link) {
		if (posix_same_owner(fl, block_fl)) {
			while (fl->fl_blocker)
				fl = fl->fl_blocker;
			return fl;
		}
	}
	return nullptr;
}

static bool posix_locks_deadlock(struct file_lock *caller_fl, struct file_lock *block_fl)
{
	int i = 0;
	/* Open-file-description locks have no owner process that could be part of a cycle. */
	if (IS_OFDLCK(caller_fl))
		return false;
	while ((block_fl = what_owner_is_waiting_for(block_fl))) {
		if (i++ > MAX_DEADLK_ITERATIONS)
			return false;
		if (posix_same_owner(caller_fl, block_fl))
			return true;
	}
	return false;
}

/* --- the POSIX engine ------------------------------------------------------------------------------ */

void posix_test_lock(struct file *filp, struct file_lock *fl)
{
	struct inode *inode = file_inode(filp);
	struct file_lock_context *ctx = smp_load_acquire(&inode->i_flctx);
	struct file_lock *cfl;
	if (!ctx || list_empty(&ctx->flc_posix)) {
		fl->fl_type = F_UNLCK;
		return;
	}
	spin_lock(&ctx->flc_lock);
	list_for_each_entry(cfl, &ctx->flc_posix, fl_list) {
		if (posix_locks_conflict(fl, cfl)) {
			locks_copy_conflock(fl, cfl);
			goto out;
		}
	}
	fl->fl_type = F_UNLCK;
out:
	spin_unlock(&ctx->flc_lock);
}

static int posix_lock_inode(struct inode *inode, struct file_lock *request, struct file_lock *conflock)
{
	struct file_lock *fl, *tmp;
	struct file_lock *new_fl = nullptr, *new_fl2 = nullptr;
	struct file_lock *left = nullptr, *right = nullptr;
	struct file_lock_context *ctx;
	int error;
	bool added = false;
	LIST_HEAD(dispose);

	ctx = locks_get_lock_context(inode, request->fl_type);
	if (!ctx)
		return (request->fl_type == F_UNLCK) ? 0 : -ENOMEM;

	/* Spares first: nothing is allocated under the lock. */
	if (!(request->fl_flags & FL_ACCESS) &&
	    (request->fl_type != F_UNLCK || request->fl_start != 0 || request->fl_end != FILE_OFFSET_MAX)) {
		new_fl = locks_alloc_lock();
		new_fl2 = locks_alloc_lock();
	}

	spin_lock(&ctx->flc_lock);
	if (request->fl_type != F_UNLCK) {
		list_for_each_entry(fl, &ctx->flc_posix, fl_list) {
			if (!posix_locks_conflict(request, fl))
				continue;
			if (conflock)
				locks_copy_conflock(conflock, fl);
			error = -EAGAIN;
			if (!(request->fl_flags & FL_SLEEP))
				goto out;
			error = -EDEADLK;
			spin_lock(&blocked_lock_lock);
			/* Requests blocked on this one are released before the cycle search. */
			__locks_wake_up_blocks(request);
			if (likely(!posix_locks_deadlock(request, fl))) {
				error = LOCK_DEFERRED;
				__locks_insert_block(fl, request, posix_locks_conflict);
			}
			spin_unlock(&blocked_lock_lock);
			goto out;
		}
	}

	error = 0;
	if (request->fl_flags & FL_ACCESS)
		goto out;

	/* Find the first old lock with the same owner as the new lock. */
	list_for_each_entry(fl, &ctx->flc_posix, fl_list) {
		if (posix_same_owner(request, fl))
			break;
	}

	/* Process locks with this owner. */
	for (tmp = list_next_entry(fl, fl_list); &fl->fl_list != &ctx->flc_posix;
	     fl = tmp, tmp = list_next_entry(tmp, fl_list)) {
		if (!posix_same_owner(request, fl))
			break;

		if (request->fl_type == fl->fl_type) {
			/* Starts minus 1, never ends plus 1: FILE_OFFSET_MAX must not overflow. */
			if (fl->fl_end < request->fl_start - 1)
				continue;
			if (fl->fl_start - 1 > request->fl_end)
				break;
			/* Overlapping or adjacent: merge. */
			if (fl->fl_start > request->fl_start)
				fl->fl_start = request->fl_start;
			else
				request->fl_start = fl->fl_start;
			if (fl->fl_end < request->fl_end)
				fl->fl_end = request->fl_end;
			else
				request->fl_end = fl->fl_end;
			if (added) {
				locks_delete_lock_ctx(fl, &dispose);
				continue;
			}
			request = fl;
			added = true;
		} else {
			if (fl->fl_end < request->fl_start)
				continue;
			if (fl->fl_start > request->fl_end)
				break;
			if (request->fl_type == F_UNLCK)
				added = true;
			if (fl->fl_start < request->fl_start)
				left = fl;
			if (fl->fl_end > request->fl_end) {
				right = fl;
				break;
			}
			if (fl->fl_start >= request->fl_start) {
				/* The new lock covers the old one completely. */
				if (added) {
					locks_delete_lock_ctx(fl, &dispose);
					continue;
				}
				error = -ENOLCK;
				if (!new_fl)
					goto out;
				locks_copy_lock(new_fl, request);
				locks_move_blocks(new_fl, request);
				request = new_fl;
				new_fl = nullptr;
				locks_insert_lock_ctx(request, &fl->fl_list);
				locks_delete_lock_ctx(fl, &dispose);
				added = true;
			}
		}
	}

	error = -ENOLCK;
	if (right && left == right && !new_fl2)
		goto out;

	error = 0;
	if (!added) {
		if (request->fl_type == F_UNLCK) {
			if (request->fl_flags & FL_EXISTS)
				error = -ENOENT;
			goto out;
		}
		if (!new_fl) {
			error = -ENOLCK;
			goto out;
		}
		locks_copy_lock(new_fl, request);
		locks_move_blocks(new_fl, request);
		locks_insert_lock_ctx(new_fl, &fl->fl_list);
		fl = new_fl;
		new_fl = nullptr;
	}
	if (right) {
		if (left == right) {
			/* The new lock splits the old one in two. */
			left = new_fl2;
			new_fl2 = nullptr;
			locks_copy_lock(left, right);
			locks_insert_lock_ctx(left, &fl->fl_list);
		}
		right->fl_start = request->fl_end + 1;
		locks_wake_up_blocks(right);
	}
	if (left) {
		left->fl_end = request->fl_start - 1;
		locks_wake_up_blocks(left);
	}
out:
	spin_unlock(&ctx->flc_lock);
	if (new_fl)
		locks_free_lock(new_fl);
	if (new_fl2)
		locks_free_lock(new_fl2);
	locks_dispose_list(&dispose);
	return error;
}

int posix_lock_file(struct file *filp, struct file_lock *fl, struct file_lock *conflock)
{
	return posix_lock_inode(file_inode(filp), fl, conflock);
}

int vfs_test_lock(struct file *filp, struct file_lock *fl)
{
	if (filp->f_op->lock)
		return filp->f_op->lock(filp, F_GETLK, fl);
	posix_test_lock(filp, fl);
	return 0;
}

int vfs_lock_file(struct file *filp, unsigned int cmd, struct file_lock *fl, struct file_lock *conf)
{
	if (filp->f_op->lock)
		return filp->f_op->lock(filp, cmd, fl);
	return posix_lock_file(filp, fl, conf);
}

int vfs_cancel_lock(struct file *filp, struct file_lock *fl)
{
	if (filp->f_op->lock)
		return filp->f_op->lock(filp, F_CANCEL_LOCK, fl);
	return 0;
}

/*
 * Sleeps until the request is released from its blocker; -ERESTARTSYS on a signal.
 *
 * Only the unlinking is waited for: the waker clears fl_blocker after its wake-up, so a
 * waiter that also waited for that store could look between the two, sleep again and never
 * be woken. Until the store is done the waker still holds blocked_lock_lock, and
 * locks_delete_block() takes it whenever fl_blocker is still set, so the request is not
 * freed under the waker.
 */
static int wait_until_released(struct file_lock *fl)
{
	return wait_event_interruptible(fl->fl_wait, list_empty(&fl->fl_blocked_member));
}

static int posix_lock_inode_wait(struct inode *inode, struct file_lock *fl)
{
	int error;
	for (;;) {
		error = posix_lock_inode(inode, fl, nullptr);
		if (error != LOCK_DEFERRED)
			break;
		error = wait_until_released(fl);
		if (error)
			break;
	}
	locks_delete_block(fl);
	return error;
}

/* --- flock ---------------------------------------------------------------------------------------- */

static int flock_lock_inode(struct inode *inode, struct file_lock *request)
{
	struct file_lock *new_fl = nullptr;
	struct file_lock *fl;
	struct file_lock_context *ctx;
	int error = 0;
	bool found = false;
	LIST_HEAD(dispose);

	ctx = locks_get_lock_context(inode, request->fl_type);
	if (!ctx) {
		if (request->fl_type != F_UNLCK)
			return -ENOMEM;
		return (request->fl_flags & FL_EXISTS) ? -ENOENT : 0;
	}
	if (!(request->fl_flags & FL_ACCESS) && (request->fl_type != F_UNLCK)) {
		new_fl = locks_alloc_lock();
		if (!new_fl)
			return -ENOMEM;
	}

	spin_lock(&ctx->flc_lock);
	if (request->fl_flags & FL_ACCESS)
		goto find_conflict;

	list_for_each_entry(fl, &ctx->flc_flock, fl_list) {
		if (request->fl_file != fl->fl_file)
			continue;
		if (request->fl_type == fl->fl_type)
			goto out;
		found = true;
		locks_delete_lock_ctx(fl, &dispose);
		break;
	}

	if (request->fl_type == F_UNLCK) {
		if ((request->fl_flags & FL_EXISTS) && !found)
			error = -ENOENT;
		goto out;
	}

find_conflict:
	list_for_each_entry(fl, &ctx->flc_flock, fl_list) {
		if (!flock_locks_conflict(request, fl))
			continue;
		error = -EAGAIN;
		if (!(request->fl_flags & FL_SLEEP))
			goto out;
		error = LOCK_DEFERRED;
		spin_lock(&blocked_lock_lock);
		__locks_insert_block(fl, request, flock_locks_conflict);
		spin_unlock(&blocked_lock_lock);
		goto out;
	}
	if (request->fl_flags & FL_ACCESS)
		goto out;
	locks_copy_lock(new_fl, request);
	locks_move_blocks(new_fl, request);
	locks_insert_lock_ctx(new_fl, &ctx->flc_flock);
	new_fl = nullptr;
	error = 0;
out:
	spin_unlock(&ctx->flc_lock);
	if (new_fl)
		locks_free_lock(new_fl);
	locks_dispose_list(&dispose);
	return error;
}

static int flock_lock_inode_wait(struct inode *inode, struct file_lock *fl)
{
	int error;
	for (;;) {
		error = flock_lock_inode(inode, fl);
		if (error != LOCK_DEFERRED)
			break;
		error = wait_until_released(fl);
		if (error)
			break;
	}
	locks_delete_block(fl);
	return error;
}

int locks_lock_inode_wait(struct inode *inode, struct file_lock *fl)
{
	switch (fl->fl_flags & (FL_POSIX | FL_FLOCK)) {
	case FL_POSIX:
		return posix_lock_inode_wait(inode, fl);
	case FL_FLOCK:
		return flock_lock_inode_wait(inode, fl);
	default:
		BUG();
	}
	return -EINVAL;
}

static int flock_make_lock(struct file *filp, struct file_lock *fl, unsigned int cmd)
{
	int type;
	if (cmd & LOCK_SHAREMODE) {
		type = cmd & (LOCK_SHAREMODE | LOCK_SHAREMODE_READ | LOCK_SHAREMODE_WRITE);
	} else {
		switch (cmd) {
		case LOCK_SH:
			type = F_RDLCK;
			break;
		case LOCK_EX:
			type = F_WRLCK;
			break;
		case LOCK_UN:
			type = F_UNLCK;
			break;
		default:
			return -EINVAL;
		}
	}
	locks_init_lock(fl);
	fl->fl_file = filp;
	fl->fl_owner = filp;
	fl->fl_pid = task_tgid_nr(current);
	fl->fl_flags = FL_FLOCK;
	fl->fl_type = (unsigned char)type;
	fl->fl_end = FILE_OFFSET_MAX;
	return 0;
}

static long sys_flock(unsigned int fd, unsigned int cmd)
{
	struct fd f = fdget(fd);
	struct file_lock lock;
	int can_sleep, unlock, error = -EBADF;
	if (!f.file)
		goto out;
	can_sleep = !(cmd & LOCK_NB);
	cmd &= ~LOCK_NB;
	unlock = (cmd == LOCK_UN);
	if (!unlock && !(cmd & LOCK_SHAREMODE) && !(f.file->f_mode & (FM_READ | FM_WRITE)))
		goto out_putf;
	error = flock_make_lock(f.file, &lock, cmd);
	if (error)
		goto out_putf;
	if (can_sleep)
		lock.fl_flags |= FL_SLEEP;
	error = security_file_lock(f.file, lock.fl_type);
	if (error)
		goto out_putf;
	if (f.file->f_op->flock)
		error = f.file->f_op->flock(f.file, can_sleep ? F_SETLKW : F_SETLK, &lock);
	else
		error = locks_lock_inode_wait(file_inode(f.file), &lock);
	locks_release_private(&lock);
out_putf:
	fdput(f);
out:
	return error;
}
SYSCALL_ENTRY64(__x64_sys_flock, sys_flock)
SYSCALL_ENTRY32(__ia32_sys_flock, sys_flock)

/* --- the fcntl record-lock commands ---------------------------------------------------------------- */

static int flock64_to_posix_lock(struct file *filp, struct file_lock *fl, struct flock *l)
{
	loff_t start;
	switch (l->l_whence) {
	case SEEK_SET:
		start = 0;
		break;
	case SEEK_CUR:
		start = filp->f_pos;
		break;
	case SEEK_END:
		start = i_size_read(file_inode(filp));
		break;
	default:
		return -EINVAL;
	}
	/* POSIX allows negative lengths; every sum is checked against the largest offset. */
	if (l->l_start > FILE_OFFSET_MAX - start)
		return -EOVERFLOW;
	fl->fl_start = start + l->l_start;
	if (fl->fl_start < 0)
		return -EINVAL;
	if (l->l_len > 0) {
		if (l->l_len - 1 > FILE_OFFSET_MAX - fl->fl_start)
			return -EOVERFLOW;
		fl->fl_end = fl->fl_start + l->l_len - 1;
	} else if (l->l_len < 0) {
		if (fl->fl_start + l->l_len < 0)
			return -EINVAL;
		fl->fl_end = fl->fl_start - 1;
		fl->fl_start += l->l_len;
	} else {
		fl->fl_end = FILE_OFFSET_MAX;
	}
	fl->fl_owner = current->files;
	fl->fl_pid = task_tgid_nr(current);
	fl->fl_file = filp;
	fl->fl_flags = FL_POSIX;
	fl->fl_ops = nullptr;
	fl->fl_lmops = nullptr;
	switch (l->l_type) {
	case F_RDLCK:
	case F_WRLCK:
	case F_UNLCK:
		fl->fl_type = (unsigned char)l->l_type;
		break;
	default:
		return -EINVAL;
	}
	return 0;
}

static void posix_lock_to_flock(struct flock *flock, struct file_lock *fl)
{
	flock->l_pid = IS_OFDLCK(fl) ? -1 : (pid_t)fl->fl_pid;
	flock->l_start = fl->fl_start;
	flock->l_len = fl->fl_end == FILE_OFFSET_MAX ? 0 : fl->fl_end - fl->fl_start + 1;
	flock->l_whence = 0;
	flock->l_type = fl->fl_type;
}

int fcntl_getlk(struct file *filp, unsigned int cmd, struct flock *flock)
{
	struct file_lock *fl = locks_alloc_lock();
	int error;
	if (fl == nullptr)
		return -ENOLCK;
	error = -EINVAL;
	if (flock->l_type != F_RDLCK && flock->l_type != F_WRLCK)
		goto out;
	error = flock64_to_posix_lock(filp, fl, flock);
	if (error)
		goto out;
	if (cmd == F_OFD_GETLK) {
		error = -EINVAL;
		if (flock->l_pid != 0)
			goto out;
		fl->fl_flags |= FL_OFDLCK;
		fl->fl_owner = filp;
	}
	error = vfs_test_lock(filp, fl);
	if (error)
		goto out;
	flock->l_type = fl->fl_type;
	if (fl->fl_type != F_UNLCK)
		posix_lock_to_flock(flock, fl);
out:
	locks_free_lock(fl);
	return error;
}

static int do_lock_file_wait(struct file *filp, unsigned int cmd, struct file_lock *fl)
{
	int error = security_file_lock(filp, fl->fl_type);
	if (error)
		return error;
	for (;;) {
		error = vfs_lock_file(filp, cmd, fl, nullptr);
		if (error != LOCK_DEFERRED)
			break;
		error = wait_until_released(fl);
		if (error)
			break;
	}
	locks_delete_block(fl);
	return error;
}

int fcntl_setlk(unsigned int fd, struct file *filp, unsigned int cmd, struct flock *flock)
{
	struct file_lock *file_lock = locks_alloc_lock();
	struct inode *inode = file_inode(filp);
	int error;
	if (file_lock == nullptr)
		return -ENOLCK;

	error = flock64_to_posix_lock(filp, file_lock, flock);
	if (error)
		goto out;
	error = -EBADF;
	switch (flock->l_type) {
	case F_RDLCK:
		if (!(filp->f_mode & FM_READ))
			goto out;
		break;
	case F_WRLCK:
		if (!(filp->f_mode & FM_WRITE))
			goto out;
		break;
	}
	switch (cmd) {
	case F_OFD_SETLK:
	case F_OFD_SETLKW:
		error = -EINVAL;
		if (flock->l_pid != 0)
			goto out;
		file_lock->fl_flags |= FL_OFDLCK;
		file_lock->fl_owner = filp;
		cmd = (cmd == F_OFD_SETLK) ? F_SETLK : F_SETLKW;
		break;
	}
	if (cmd == F_SETLKW)
		file_lock->fl_flags |= FL_SLEEP;

	error = do_lock_file_wait(filp, cmd, file_lock);

	/*
	 * A close of this descriptor may have run its lock removal before the lock was in
	 * place: look again, and take the lock back if the descriptor is gone.
	 */
	if (!error && file_lock->fl_type != F_UNLCK && !(file_lock->fl_flags & FL_OFDLCK)) {
		struct files_struct *files = current->files;
		spin_lock(&files->file_lock);
		struct file *f = fcheck(fd);
		spin_unlock(&files->file_lock);
		if (f != filp) {
			file_lock->fl_type = F_UNLCK;
			error = do_lock_file_wait(filp, cmd, file_lock);
			WARN_ON_ONCE(error);
			error = -EBADF;
		}
	}
out:
	(void)inode;
	locks_free_lock(file_lock);
	return error;
}

void locks_remove_posix(struct file *filp, fl_owner_t owner)
{
	struct inode *inode = file_inode(filp);
	struct file_lock lock;
	struct file_lock_context *ctx = smp_load_acquire(&inode->i_flctx);
	if (!ctx || list_empty(&ctx->flc_posix))
		return;
	locks_init_lock(&lock);
	lock.fl_type = F_UNLCK;
	lock.fl_flags = FL_POSIX | FL_CLOSE;
	lock.fl_start = 0;
	lock.fl_end = FILE_OFFSET_MAX;
	lock.fl_owner = owner;
	lock.fl_pid = task_tgid_nr(current);
	lock.fl_file = filp;
	vfs_lock_file(filp, F_SETLK, &lock, nullptr);
	if (lock.fl_ops && lock.fl_ops->fl_release_private)
		lock.fl_ops->fl_release_private(&lock);
}

static void locks_remove_flock(struct file *filp, struct file_lock_context *flctx)
{
	struct file_lock fl;
	if (list_empty(&flctx->flc_flock))
		return;
	flock_make_lock(filp, &fl, LOCK_UN);
	fl.fl_flags |= FL_CLOSE;
	if (filp->f_op->flock)
		filp->f_op->flock(filp, F_SETLKW, &fl);
	else
		flock_lock_inode(file_inode(filp), &fl);
	if (fl.fl_ops && fl.fl_ops->fl_release_private)
		fl.fl_ops->fl_release_private(&fl);
}

static void locks_remove_lease(struct file *filp, struct file_lock_context *ctx);

static void locks_check_file_list(struct file *filp, struct list_head *list, const char *list_type)
{
	struct file_lock *fl;
	struct inode *inode = file_inode(filp);
	list_for_each_entry(fl, list, fl_list)
		if (fl->fl_file == filp)
			pr_warn("Leaked %s lock on dev=0x%x:0x%x ino=0x%lx  fl_owner=%p fl_flags=0x%x "
				"fl_type=0x%x fl_pid=%u\n",
				list_type, MAJOR(inode->i_sb->s_dev), MINOR(inode->i_sb->s_dev),
				inode->i_ino, fl->fl_owner, fl->fl_flags, fl->fl_type, fl->fl_pid);
}

void locks_remove_file(struct file *filp)
{
	struct file_lock_context *ctx = smp_load_acquire(&file_inode(filp)->i_flctx);
	if (!ctx)
		return;
	/* Open-file-description locks are owned by the file itself. */
	locks_remove_posix(filp, filp);
	locks_remove_flock(filp, ctx);
	locks_remove_lease(filp, ctx);
	spin_lock(&ctx->flc_lock);
	locks_check_file_list(filp, &ctx->flc_posix, "POSIX");
	locks_check_file_list(filp, &ctx->flc_flock, "FLOCK");
	locks_check_file_list(filp, &ctx->flc_lease, "LEASE");
	spin_unlock(&ctx->flc_lock);
}

static inline bool mandatory_lock(struct inode *inode)
{
	return (inode->i_sb->s_flags & SB_FLAG_MANDLOCK) &&
	       (inode->i_mode & (S_ISGID | S_IXGRP)) == S_ISGID;
}

int locks_mandatory_locked(struct file *file)
{
	struct inode *inode = file_inode(file);
	struct file_lock_context *ctx = smp_load_acquire(&inode->i_flctx);
	struct file_lock *fl;
	int ret = 0;
	if (!ctx || list_empty(&ctx->flc_posix))
		return 0;
	spin_lock(&ctx->flc_lock);
	list_for_each_entry(fl, &ctx->flc_posix, fl_list) {
		if (fl->fl_owner != current->files && fl->fl_owner != file) {
			ret = -EAGAIN;
			break;
		}
	}
	spin_unlock(&ctx->flc_lock);
	return ret;
}

int locks_mandatory_area(struct inode *inode, struct file *filp, loff_t start, loff_t end,
			 unsigned char type)
{
	struct file_lock fl;
	int error;
	bool sleep = false;
	if (!mandatory_lock(inode))
		return 0;
	locks_init_lock(&fl);
	fl.fl_pid = task_tgid_nr(current);
	fl.fl_file = filp;
	fl.fl_flags = FL_POSIX | FL_ACCESS;
	if (filp && !(filp->f_flags & O_NONBLOCK))
		sleep = true;
	fl.fl_type = type;
	fl.fl_start = start;
	fl.fl_end = end;
	for (;;) {
		if (filp) {
			fl.fl_owner = filp;
			fl.fl_flags &= ~FL_SLEEP;
			error = posix_lock_inode(inode, &fl, nullptr);
			if (!error)
				break;
		}
		if (sleep)
			fl.fl_flags |= FL_SLEEP;
		fl.fl_owner = current->files;
		error = posix_lock_inode(inode, &fl, nullptr);
		if (error != LOCK_DEFERRED)
			break;
		error = wait_until_released(&fl);
		if (!error) {
			/* The lock may have gone away from the file meanwhile. */
			if (mandatory_lock(inode))
				continue;
		}
		break;
	}
	locks_delete_block(&fl);
	return error;
}

/* --- leases ---------------------------------------------------------------------------------------- */

static void lease_clear_pending(struct file_lock *fl, int arg)
{
	switch (arg) {
	case F_UNLCK:
		fl->fl_flags &= ~FL_UNLOCK_PENDING;
		[[fallthrough]];
	case F_RDLCK:
		fl->fl_flags &= ~FL_DOWNGRADE_PENDING;
	}
}

int lease_modify(struct file_lock *fl, int arg, struct list_head *dispose)
{
	if (arg != F_UNLCK && arg != F_RDLCK && arg != F_WRLCK)
		return -EINVAL;
	lease_clear_pending(fl, arg);
	locks_wake_up_blocks(fl);
	fl->fl_type = (unsigned char)arg;
	if (arg == F_UNLCK) {
		struct file *filp = fl->fl_file;
		f_delown(filp);
		filp->f_owner.signum = 0;
		fasync_helper(0, fl->fl_file, 0, &fl->fl_fasync);
		if (fl->fl_fasync != nullptr) {
			pr_err("locks_delete_lock: fasync == %p\n", fl->fl_fasync);
			fl->fl_fasync = nullptr;
		}
		locks_delete_lock_ctx(fl, dispose);
	}
	return 0;
}

static bool past_time(unsigned long then)
{
	if (!then)
		/* 0 is a special value meaning "this never expires": */
		return false;
	return time_after(jiffies, then);
}

static void time_out_leases(struct inode *inode, struct list_head *dispose)
{
	struct file_lock_context *ctx = inode->i_flctx;
	struct file_lock *fl, *tmp;
	list_for_each_entry_safe(fl, tmp, &ctx->flc_lease, fl_list) {
		if (past_time(fl->fl_downgrade_time))
			lease_modify(fl, F_RDLCK, dispose);
		if (past_time(fl->fl_break_time))
			lease_modify(fl, F_UNLCK, dispose);
	}
}

static bool leases_conflict(struct file_lock *lease, struct file_lock *breaker)
{
	if ((breaker->fl_flags & FL_LAYOUT_LEASE) != (lease->fl_flags & FL_LAYOUT_LEASE))
		return false;
	if ((breaker->fl_flags & FL_DELEG) && (lease->fl_flags & FL_LEASE))
		return false;
	return locks_conflict(breaker, lease);
}

static bool any_leases_conflict(struct inode *inode, struct file_lock *breaker)
{
	struct file_lock_context *ctx = inode->i_flctx;
	struct file_lock *fl;
	list_for_each_entry(fl, &ctx->flc_lease, fl_list) {
		if (leases_conflict(fl, breaker))
			return true;
	}
	return false;
}

static bool lease_break_callback(struct file_lock *fl)
{
	kill_fasync(&fl->fl_fasync, SIGIO, POLL_MSG);
	return false;
}

static void lease_setup(struct file_lock *fl, void **priv)
{
	struct file *filp = fl->fl_file;
	struct fasync_struct *fa = (struct fasync_struct *)*priv;
	/* fasync_insert_entry() returns the old entry if any; then the new one is not consumed. */
	if (!fasync_insert_entry(fa->fa_fd, filp, &fl->fl_fasync, fa))
		*priv = nullptr;
	__f_setown(filp, task_pid(current), PIDTYPE_TGID, 0);
}

static const struct lock_manager_operations lease_manager_ops = {
	nullptr, nullptr, nullptr, nullptr, lease_break_callback, lease_modify, lease_setup,
};

static int lease_init(struct file *filp, long type, struct file_lock *fl)
{
	if (type != F_RDLCK && type != F_WRLCK && type != F_UNLCK)
		return -EINVAL;
	fl->fl_owner = filp;
	fl->fl_pid = task_tgid_nr(current);
	fl->fl_file = filp;
	fl->fl_flags = FL_LEASE;
	fl->fl_type = (unsigned char)type;
	fl->fl_start = 0;
	fl->fl_end = FILE_OFFSET_MAX;
	fl->fl_ops = nullptr;
	fl->fl_lmops = &lease_manager_ops;
	return 0;
}

static struct file_lock *lease_alloc(struct file *filp, long type)
{
	struct file_lock *fl = locks_alloc_lock();
	if (fl == nullptr)
		return (struct file_lock *)ERR_PTR(-ENOMEM);
	int error = lease_init(filp, type, fl);
	if (error) {
		locks_free_lock(fl);
		return (struct file_lock *)ERR_PTR(error);
	}
	return fl;
}

int __break_lease(struct inode *inode, unsigned int mode, unsigned int type)
{
	int error = 0;
	struct file_lock_context *ctx;
	struct file_lock *new_fl, *fl, *tmp;
	unsigned long break_time;
	int want_write = (mode & O_ACCMODE) != O_RDONLY;
	LIST_HEAD(dispose);

	new_fl = lease_alloc(nullptr, want_write ? F_WRLCK : F_RDLCK);
	if (IS_ERR(new_fl))
		return PTR_ERR(new_fl);
	new_fl->fl_flags = type;

	ctx = smp_load_acquire(&inode->i_flctx);
	if (!ctx) {
		locks_free_lock(new_fl);
		return 0;
	}
	spin_lock(&ctx->flc_lock);
	time_out_leases(inode, &dispose);
	if (!any_leases_conflict(inode, new_fl))
		goto out;

	break_time = 0;
	if (lease_break_time > 0) {
		break_time = jiffies + (unsigned long)lease_break_time * HZ;
		if (break_time == 0)
			break_time++; /* so that 0 means no break time */
	}

	list_for_each_entry_safe(fl, tmp, &ctx->flc_lease, fl_list) {
		if (!leases_conflict(fl, new_fl))
			continue;
		if (want_write) {
			if (fl->fl_flags & FL_UNLOCK_PENDING)
				continue;
			fl->fl_flags |= FL_UNLOCK_PENDING;
			fl->fl_break_time = break_time;
		} else {
			if (fl->fl_flags & (FL_UNLOCK_PENDING | FL_DOWNGRADE_PENDING))
				continue;
			fl->fl_flags |= FL_DOWNGRADE_PENDING;
			fl->fl_downgrade_time = break_time;
		}
		if (fl->fl_lmops->lm_break(fl))
			locks_delete_lock_ctx(fl, &dispose);
	}

	if (list_empty(&ctx->flc_lease))
		goto out;

	if (mode & O_NONBLOCK) {
		error = -EWOULDBLOCK;
		goto out;
	}

restart:
	fl = list_first_entry(&ctx->flc_lease, struct file_lock, fl_list);
	break_time = fl->fl_break_time;
	if (break_time != 0)
		break_time -= jiffies;
	if (break_time == 0)
		break_time++;
	spin_lock(&blocked_lock_lock);
	__locks_insert_block(fl, new_fl, leases_conflict);
	spin_unlock(&blocked_lock_lock);
	spin_unlock(&ctx->flc_lock);
	locks_dispose_list(&dispose);
	/* As in wait_until_released(): fl_blocker is cleared only after the wake-up. */
	error = wait_event_interruptible_timeout(new_fl->fl_wait, list_empty(&new_fl->fl_blocked_member),
						 (long)break_time);
	spin_lock(&ctx->flc_lock);
	locks_delete_block(new_fl);
	if (error >= 0) {
		/* Timed out or woken: expire what is overdue and look again. */
		if (error == 0)
			time_out_leases(inode, &dispose);
		if (any_leases_conflict(inode, new_fl))
			goto restart;
		error = 0;
	}
out:
	spin_unlock(&ctx->flc_lock);
	locks_dispose_list(&dispose);
	locks_free_lock(new_fl);
	return error;
}

void lease_get_mtime(struct inode *inode, struct timespec64 *time)
{
	bool has_lease = false;
	struct file_lock_context *ctx = smp_load_acquire(&inode->i_flctx);
	struct file_lock *fl;
	if (ctx && !list_empty(&ctx->flc_lease)) {
		spin_lock(&ctx->flc_lock);
		fl = list_first_entry_or_null(&ctx->flc_lease, struct file_lock, fl_list);
		if (fl && (fl->fl_type == F_WRLCK))
			has_lease = true;
		spin_unlock(&ctx->flc_lock);
	}
	if (has_lease)
		*time = current_time(inode);
}

static int target_leasetype(struct file_lock *fl)
{
	if (fl->fl_flags & FL_UNLOCK_PENDING)
		return F_UNLCK;
	if (fl->fl_flags & FL_DOWNGRADE_PENDING)
		return F_RDLCK;
	return fl->fl_type;
}

int fcntl_getlease(struct file *filp)
{
	struct file_lock *fl;
	struct inode *inode = file_inode(filp);
	struct file_lock_context *ctx = smp_load_acquire(&inode->i_flctx);
	int type = F_UNLCK;
	LIST_HEAD(dispose);
	if (ctx && !list_empty(&ctx->flc_lease)) {
		spin_lock(&ctx->flc_lock);
		time_out_leases(inode, &dispose);
		list_for_each_entry(fl, &ctx->flc_lease, fl_list) {
			if (fl->fl_file != filp)
				continue;
			type = target_leasetype(fl);
			break;
		}
		spin_unlock(&ctx->flc_lock);
		locks_dispose_list(&dispose);
	}
	return type;
}

/* Other openers of the file than the lease taker (write leases need none). */
static int check_conflicting_open(struct file *filp, const long arg, int flags)
{
	struct inode *inode = file_inode(filp);
	int self_wcount = 0, self_rcount = 0;
	if (flags & FL_LAYOUT_LEASE)
		return 0;
	if (arg == F_RDLCK)
		return atomic_read(&inode->i_writecount) > 0 ? -EAGAIN : 0;
	else if (arg != F_WRLCK)
		return 0;
	/* The lease taker's own open counts as one reader or writer. */
	if (filp->f_mode & FM_WRITE)
		self_wcount = 1;
	else if (filp->f_mode & FM_READ)
		self_rcount = 1;
	if (atomic_read(&inode->i_writecount) != self_wcount ||
	    atomic_read(&inode->i_readcount) != self_rcount)
		return -EAGAIN;
	return 0;
}

static int generic_add_lease(struct file *filp, long arg, struct file_lock **flp, void **priv)
{
	struct file_lock *fl, *my_fl = nullptr, *lease;
	struct inode *inode = file_inode(filp);
	struct file_lock_context *ctx;
	bool is_deleg = (*flp)->fl_flags & FL_DELEG;
	int error;
	LIST_HEAD(dispose);

	lease = *flp;
	/* Write delegations are not supported. */
	if (is_deleg && arg == F_WRLCK)
		return -EAGAIN;
	ctx = locks_get_lock_context(inode, (int)arg);
	if (!ctx)
		return -ENOMEM;

	spin_lock(&ctx->flc_lock);
	time_out_leases(inode, &dispose);
	error = check_conflicting_open(filp, arg, lease->fl_flags);
	if (error)
		goto out;

	/*
	 * At this point, we know that if there is an exclusive lease on this file, then we hold
	 * it on this filp (otherwise our open of this file would have blocked).
	 */
	error = -EAGAIN;
	list_for_each_entry(fl, &ctx->flc_lease, fl_list) {
		if (fl->fl_file == filp && fl->fl_owner == lease->fl_owner) {
			my_fl = fl;
			continue;
		}
		/* No exclusive leases if someone else has a lease on this file. */
		if (arg == F_WRLCK)
			goto out;
		/* Modifying our existing lease is OK, but no getting a new lease if a break is
		 * already pending. */
		if (fl->fl_flags & FL_UNLOCK_PENDING)
			goto out;
	}

	if (my_fl != nullptr) {
		lease = my_fl;
		error = lease->fl_lmops->lm_change(lease, (int)arg, &dispose);
		if (error)
			goto out;
		goto out_setup;
	}

	error = -EINVAL;
	if (!leases_enable)
		goto out;

	locks_insert_lock_ctx(lease, &ctx->flc_lease);
	/* Someone opened the file meanwhile: take the lease back. */
	error = check_conflicting_open(filp, arg, lease->fl_flags);
	if (error) {
		locks_unlink_lock_ctx(lease);
		goto out;
	}

out_setup:
	if (lease->fl_lmops->lm_setup)
		lease->fl_lmops->lm_setup(lease, priv);
out:
	spin_unlock(&ctx->flc_lock);
	locks_dispose_list(&dispose);
	if (!error && !my_fl)
		*flp = nullptr;
	return error;
}

static int generic_delete_lease(struct file *filp, void *owner)
{
	int error = -EAGAIN;
	struct file_lock *fl, *victim = nullptr;
	struct inode *inode = file_inode(filp);
	struct file_lock_context *ctx = smp_load_acquire(&inode->i_flctx);
	LIST_HEAD(dispose);
	if (!ctx)
		return error;
	spin_lock(&ctx->flc_lock);
	list_for_each_entry(fl, &ctx->flc_lease, fl_list) {
		if (fl->fl_file == filp && fl->fl_owner == owner) {
			victim = fl;
			break;
		}
	}
	if (victim)
		error = fl->fl_lmops->lm_change(victim, F_UNLCK, &dispose);
	spin_unlock(&ctx->flc_lock);
	locks_dispose_list(&dispose);
	return error;
}

int generic_setlease(struct file *filp, long arg, struct file_lock **flp, void **priv)
{
	struct inode *inode = file_inode(filp);
	if (!uid_eq(current_fsuid(), inode->i_uid) && !capable(CAP_LEASE))
		return -EACCES;
	if (!S_ISREG(inode->i_mode))
		return -EINVAL;
	int error = security_file_lock(filp, (unsigned int)arg);
	if (error)
		return error;
	switch (arg) {
	case F_UNLCK:
		return generic_delete_lease(filp, *priv);
	case F_RDLCK:
	case F_WRLCK:
		if (!(*flp)->fl_lmops->lm_break) {
			WARN_ON_ONCE(1);
			return -ENOLCK;
		}
		return generic_add_lease(filp, arg, flp, priv);
	default:
		return -EINVAL;
	}
}

int vfs_setlease(struct file *filp, long arg, struct file_lock **lease, void **priv)
{
	if (filp->f_op->setlease)
		return filp->f_op->setlease(filp, arg, lease, priv);
	return generic_setlease(filp, arg, lease, priv);
}

static int do_fcntl_add_lease(unsigned int fd, struct file *filp, long arg)
{
	struct file_lock *fl = lease_alloc(filp, arg);
	if (IS_ERR(fl))
		return PTR_ERR(fl);
	struct fasync_struct *new_entry = fasync_alloc();
	if (!new_entry) {
		locks_free_lock(fl);
		return -ENOMEM;
	}
	new_entry->fa_fd = (int)fd;
	int error = vfs_setlease(filp, arg, &fl, (void **)&new_entry);
	if (fl)
		locks_free_lock(fl);
	if (new_entry)
		fasync_free(new_entry);
	return error;
}

int fcntl_setlease(unsigned int fd, struct file *filp, long arg)
{
	if (arg == F_UNLCK)
		return vfs_setlease(filp, F_UNLCK, nullptr, (void **)&filp);
	return do_fcntl_add_lease(fd, filp, arg);
}

static void locks_remove_lease(struct file *filp, struct file_lock_context *ctx)
{
	struct file_lock *fl, *tmp;
	LIST_HEAD(dispose);
	if (list_empty(&ctx->flc_lease))
		return;
	spin_lock(&ctx->flc_lock);
	list_for_each_entry_safe(fl, tmp, &ctx->flc_lease, fl_list)
		if (filp == fl->fl_file)
			lease_modify(fl, F_UNLCK, &dispose);
	spin_unlock(&ctx->flc_lock);
	locks_dispose_list(&dispose);
}

/* --- reporting ------------------------------------------------------------------------------------ */

struct locks_iterator {
	int li_cpu;
	loff_t li_pos;
};

static void lock_get_status(struct seq_file *f, struct file_lock *fl, loff_t id, const char *pfx)
{
	struct inode *inode = fl->fl_file ? file_inode(fl->fl_file) : nullptr;
	pid_t fl_pid = IS_OFDLCK(fl) ? -1 : (pid_t)fl->fl_pid;

	seq_printf(f, "%lld:%s ", (long long)id, pfx);
	if (IS_POSIX(fl)) {
		if (fl->fl_flags & FL_ACCESS)
			seq_puts(f, "ACCESS");
		else if (IS_OFDLCK(fl))
			seq_puts(f, "OFDLCK");
		else
			seq_puts(f, "POSIX ");
		seq_printf(f, " %s ", (inode == nullptr) ? "*NOINODE*"
				      : mandatory_lock(inode) ? "MANDATORY" : "ADVISORY ");
	} else if (IS_FLOCK(fl)) {
		if (fl->fl_type & LOCK_SHAREMODE)
			seq_puts(f, "FLOCK  MSNFS     ");
		else
			seq_puts(f, "FLOCK  ADVISORY  ");
	} else if (IS_LEASE_TYPE(fl)) {
		if (fl->fl_flags & FL_DELEG)
			seq_puts(f, "DELEG  ");
		else
			seq_puts(f, "LEASE  ");
		if (fl->fl_flags & (FL_UNLOCK_PENDING | FL_DOWNGRADE_PENDING))
			seq_puts(f, "BREAKING  ");
		else if (fl->fl_file)
			seq_puts(f, "ACTIVE    ");
		else
			seq_puts(f, "BREAKER   ");
	} else {
		seq_puts(f, "UNKNOWN UNKNOWN  ");
	}
	if (fl->fl_type & LOCK_SHAREMODE) {
		seq_printf(f, "%s ",
			   (fl->fl_type & LOCK_SHAREMODE_READ)
				   ? (fl->fl_type & LOCK_SHAREMODE_WRITE) ? "RW   " : "READ "
				   : (fl->fl_type & LOCK_SHAREMODE_WRITE) ? "WRITE" : "NONE ");
	} else {
		int type = IS_LEASE_TYPE(fl) ? target_leasetype(fl) : fl->fl_type;
		seq_printf(f, "%s ", (type == F_WRLCK) ? "WRITE" : (type == F_RDLCK) ? "READ" : "UNLCK");
	}
	if (inode) {
		seq_printf(f, "%d %02x:%02x:%lu ", fl_pid, MAJOR(inode->i_sb->s_dev),
			   MINOR(inode->i_sb->s_dev), inode->i_ino);
	} else {
		seq_printf(f, "%d <none>:0 ", fl_pid);
	}
	if (IS_POSIX(fl)) {
		if (fl->fl_end == FILE_OFFSET_MAX)
			seq_printf(f, "%lld EOF\n", (long long)fl->fl_start);
		else
			seq_printf(f, "%lld %lld\n", (long long)fl->fl_start, (long long)fl->fl_end);
	} else {
		seq_puts(f, "0 EOF\n");
	}
}

static void __show_fd_locks(struct seq_file *f, struct list_head *head, int *id, struct file *filp,
			    struct files_struct *files)
{
	struct file_lock *fl;
	list_for_each_entry(fl, head, fl_list) {
		if (filp != fl->fl_file)
			continue;
		if (fl->fl_owner != files && fl->fl_owner != filp)
			continue;
		(*id)++;
		seq_puts(f, "lock:\t");
		lock_get_status(f, fl, *id, "");
	}
}

void show_fd_locks(struct seq_file *f, struct file *filp, struct files_struct *files)
{
	struct file_lock_context *ctx = smp_load_acquire(&file_inode(filp)->i_flctx);
	int id = 0;
	if (!ctx)
		return;
	spin_lock(&ctx->flc_lock);
	__show_fd_locks(f, &ctx->flc_flock, &id, filp, files);
	__show_fd_locks(f, &ctx->flc_posix, &id, filp, files);
	__show_fd_locks(f, &ctx->flc_lease, &id, filp, files);
	spin_unlock(&ctx->flc_lock);
}

static int locks_show(struct seq_file *f, void *v)
{
	struct locks_iterator *iter = (struct locks_iterator *)f->private_;
	struct file_lock *fl = hlist_entry((struct hlist_node *)v, struct file_lock, fl_link);
	if (!IS_OFDLCK(fl) && fl->fl_pid == 0)
		return 0;
	lock_get_status(f, fl, iter->li_pos, "");
	struct file_lock *bfl;
	list_for_each_entry(bfl, &fl->fl_blocked_requests, fl_blocked_member)
		lock_get_status(f, bfl, iter->li_pos, " ->");
	return 0;
}

static void *locks_start(struct seq_file *f, loff_t *pos)
{
	struct locks_iterator *iter = (struct locks_iterator *)f->private_;
	iter->li_pos = *pos + 1;
	spin_lock(&file_lock_list_lock);
	spin_lock(&blocked_lock_lock);
	return seq_hlist_start(&file_lock_list, *pos);
}

static void *locks_next(struct seq_file *f, void *v, loff_t *pos)
{
	struct locks_iterator *iter = (struct locks_iterator *)f->private_;
	++iter->li_pos;
	return seq_hlist_next(v, &file_lock_list, pos);
}

static void locks_stop(struct seq_file *f, void *v)
{
	spin_unlock(&blocked_lock_lock);
	spin_unlock(&file_lock_list_lock);
}

static const struct seq_operations locks_seq_operations = {
	.start = locks_start,
	.stop = locks_stop,
	.next = locks_next,
	.show = locks_show,
};

static struct ctl_table locks_sysctls[] = {
	{ "leases-enable", &leases_enable, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr,
	  nullptr },
	{ "lease-break-time", &lease_break_time, sizeof(int), 0644, nullptr, proc_dointvec, nullptr,
	  nullptr, nullptr },
	{},
};

static int __init proc_locks_init(void)
{
	proc_create_seq_private("locks", 0, nullptr, &locks_seq_operations,
				sizeof(struct locks_iterator), nullptr);
	register_sysctl_init("fs", locks_sysctls);
	return 0;
}
fs_initcall(proc_locks_init);

static int __init filelock_init(void)
{
	flctx_cache = kmem_cache_create("file_lock_ctx", sizeof(struct file_lock_context), 0,
					SLAB_PANIC, nullptr);
	filelock_cache = kmem_cache_create("file_lock_cache", sizeof(struct file_lock), 0,
					   SLAB_PANIC, nullptr);
	for (auto &h : blocked_hash)
		INIT_HLIST_HEAD(&h);
	return 0;
}
core_initcall(filelock_init);
