/*
 * Futexes: tasks wait on a user word, found through a key (address space and address for a
 * private futex; for a shared one, the inode and page index, or the anonymous page) hashed into a
 * bucket. Wait, wake, wake-op and requeue; robust lists at exit and exec.
 *
 * Locks: a bucket's lock guards its chain and every waiter's lock_ptr; two buckets are taken
 * lower address first. A user word read under a bucket lock is read with page faults
 * disabled; a fault drops the lock, touches the page and retries.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/errno.h>
#include <quarn/slab.h>
#include <quarn/spinlock.h>
#include <quarn/plist.h>
#include <quarn/jhash.h>
#include <quarn/hrtimer.h>
#include <quarn/time.h>
#include <quarn/timekeeping.h>
#include <quarn/sched.h>
#include <quarn/sched/task.h>
#include <quarn/sched/signal.h>
#include <quarn/futex.h>
#include <quarn/pid.h>
#include <quarn/syscalls.h>
#include <quarn/cred.h>
#include <quarn/time64.h>
#include <quarn/ktime.h>
#include <quarn/mm.h>
#include <quarn/fs.h>
#include <quarn/page-flags.h>
#include <quarn/refcount.h>
#include <asm/futex.h>
#include "locking/rtmutex_common.h"
#include <asm/fpu/internal.h> /* pagefault_disable */
#include <asm/uaccess.h>
#include <quarn/compat_futex.h>

struct futex_pi_state;

struct futex_q {
	struct plist_node list;
	struct task_struct *task;
	spinlock_t *lock_ptr; /* the bucket's lock while queued; null once woken */
	union futex_key key;
	struct futex_pi_state *pi_state; /* priority-inheritance waiters only */
	struct rt_mutex_waiter *rt_waiter;
	union futex_key *requeue_pi_key; /* the PI futex a wait-requeue-PI waiter expects */
	u32 bitset;
};

/* The kernel side of a contended PI futex: an rt-mutex owned by proxy for the word's owner. */
struct futex_pi_state {
	struct list_head list; /* on the owner's pi_state_list */
	struct rt_mutex pi_mutex;
	struct task_struct *owner;
	refcount_t refcount;
	union futex_key key;
};

struct alignas(64) futex_hash_bucket {
	atomic_t waiters;
	spinlock_t lock;
	struct plist_head chain;
};

#define FUTEX_HASHSIZE 256
static struct futex_hash_bucket futex_queues[FUTEX_HASHSIZE];

#define FLAGS_SHARED 0x01
#define FLAGS_CLOCKRT 0x02

static void pagefault_disable_local(void) { pagefault_disable(); }
static void pagefault_enable_local(void) { pagefault_enable(); }

/* --- keys ------------------------------------------------------------------------------------- */

unsigned int futex_hash_index(const union futex_key *key)
{
	u32 words[4];
	words[0] = (u32)key->both.word;
	words[1] = (u32)(key->both.word >> 32);
	words[2] = (u32)key->both.ptr;
	words[3] = (u32)(key->both.ptr >> 32);
	return jhash2(words, 4, key->both.offset) & (FUTEX_HASHSIZE - 1);
}

bool futex_key_match(const union futex_key *a, const union futex_key *b)
{
	return a && b && a->both.word == b->both.word && a->both.ptr == b->both.ptr &&
	       a->both.offset == b->both.offset;
}

/* The inode's never-reused identity for shared keys; given on first use. */
static u64 get_inode_sequence_number(struct inode *inode)
{
	static u64 i_seq;
	u64 old;

	old = __atomic_load_n(&inode->i_sequence, __ATOMIC_ACQUIRE);
	if (likely(old))
		return old;
	for (;;) {
		u64 n = __atomic_add_fetch(&i_seq, 1, __ATOMIC_SEQ_CST);
		if (WARN_ON_ONCE(!n))
			continue;
		old = 0;
		if (__atomic_compare_exchange_n(&inode->i_sequence, &old, n, false, __ATOMIC_SEQ_CST,
						__ATOMIC_SEQ_CST))
			return n;
		return old;
	}
}

/*
 * The key of the word at uaddr: aligned to 4 bytes and inside user space. A private key is the
 * address space and the page-aligned address with the offset in the page. A shared key names
 * what backs the page: a file or shared-memory page by its inode's sequence number and its
 * index in the file (FUT_OFF_INODE), so that processes mapping it anywhere meet; an anonymous
 * page by address space and address (FUT_OFF_MMSHARED).
 */
int get_futex_key(user_ptr<u32> uaddr, bool fshared, union futex_key *key, enum futex_access rw)
{
	unsigned long address = uaddr.addr();
	struct page *page;
	int err;

	key->both.ptr = 0;
	key->both.word = 0;
	key->both.offset = 0;
	if (address % sizeof(u32))
		return -EINVAL;
	if (!access_ok(uaddr, sizeof(u32)))
		return -EFAULT;
	key->private_.offset = (unsigned int)(address % PAGE_SIZE);
	address &= ~(PAGE_SIZE - 1);
	if (!fshared) {
		key->private_.mm = current->mm;
		key->private_.address = address;
		return 0;
	}

	bool ro = false;
	err = get_user_pages_fast(address, 1, FOLL_WRITE, &page);
	if (err == -EFAULT && rw == FUTEX_READ) {
		err = get_user_pages_fast(address, 1, 0, &page);
		ro = true;
	}
	if (err < 0)
		return err;
	if (err == 0)
		return -EFAULT;

	struct page *head = compound_head(page);
	struct address_space *mapping = READ_ONCE(head->mapping);
	if (!mapping || PageAnon(head)) {
		/* Anonymous memory: only a writable page may carry a shared wait. */
		put_page(page);
		if (ro || !mapping)
			return -EFAULT;
		key->both.offset |= FUT_OFF_MMSHARED;
		key->private_.mm = current->mm;
		key->private_.address = address;
		return 0;
	}
	struct inode *inode = READ_ONCE(mapping->host);
	if (!inode) {
		put_page(page);
		return -EFAULT;
	}
	key->both.offset |= FUT_OFF_INODE;
	key->shared.i_seq = get_inode_sequence_number(inode);
	key->shared.pgoff = head->index + (unsigned long)(page - head);
	put_page(page);
	return 0;
}

static struct futex_hash_bucket *hash_futex(const union futex_key *key)
{
	return &futex_queues[futex_hash_index(key)];
}

/* Reads the word under a bucket lock: faults are not taken, -EFAULT means "retry unlocked". */
static int get_futex_value_locked(u32 *dest, user_ptr<u32> from)
{
	pagefault_disable_local();
	int ret = get_user(*dest, from);
	pagefault_enable_local();
	return ret ? -EFAULT : 0;
}

/* --- queueing --------------------------------------------------------------------------------- */

static void queue_me_locked(struct futex_q *q, struct futex_hash_bucket *hb)
{
	plist_node_init(&q->list, current->normal_prio < MAX_RT_PRIO ? current->normal_prio : MAX_RT_PRIO);
	plist_add(&q->list, &hb->chain);
	q->task = current;
}

/* Unqueues a waiter that was not woken; 1 when it was still queued, 0 when a waker took it. */
static int unqueue_me(struct futex_q *q)
{
	spinlock_t *lock_ptr;
	int ret = 0;
retry:
	lock_ptr = READ_ONCE(q->lock_ptr);
	if (lock_ptr) {
		spin_lock(lock_ptr);
		if (unlikely(lock_ptr != READ_ONCE(q->lock_ptr))) {
			spin_unlock(lock_ptr);
			goto retry;
		}
		struct futex_hash_bucket *hb = container_of(lock_ptr, struct futex_hash_bucket, lock);
		plist_del(&q->list, &hb->chain);
		atomic_dec(&hb->waiters);
		spin_unlock(lock_ptr);
		ret = 1;
	}
	return ret;
}

/* Takes q off its chain and queues its task for waking; caller holds the bucket lock. */
static void mark_wake_futex(struct wake_q_head *wake_q, struct futex_q *q)
{
	struct task_struct *p = q->task;
	get_task_struct(p);
	struct futex_hash_bucket *hb = container_of(q->lock_ptr, struct futex_hash_bucket, lock);
	plist_del(&q->list, &hb->chain);
	atomic_dec(&hb->waiters);
	/* The waiter may free q as soon as lock_ptr is null. */
	__atomic_store_n(&q->lock_ptr, (spinlock_t *)nullptr, __ATOMIC_RELEASE);
	wake_q_add_safe(wake_q, p);
}

static void double_lock_hb(struct futex_hash_bucket *hb1, struct futex_hash_bucket *hb2)
{
	if (hb1 > hb2) {
		struct futex_hash_bucket *t = hb1;
		hb1 = hb2;
		hb2 = t;
	}
	spin_lock(&hb1->lock);
	if (hb1 != hb2)
		spin_lock(&hb2->lock);
}

static void double_unlock_hb(struct futex_hash_bucket *hb1, struct futex_hash_bucket *hb2)
{
	spin_unlock(&hb1->lock);
	if (hb1 != hb2)
		spin_unlock(&hb2->lock);
}

/* --- wait and wake ---------------------------------------------------------------------------- */

static int futex_wait(user_ptr<u32> uaddr, unsigned int flags, u32 val, ktime_t *abs_time, u32 bitset)
{
	struct futex_q q = {};
	struct futex_hash_bucket *hb;
	u32 uval;
	int ret;

	if (!bitset)
		return -EINVAL;
	q.bitset = bitset;
retry:
	ret = get_futex_key(uaddr, flags & FLAGS_SHARED, &q.key, FUTEX_READ);
	if (ret)
		return ret;
	hb = hash_futex(&q.key);
	atomic_inc(&hb->waiters);
	q.lock_ptr = &hb->lock;
	spin_lock(&hb->lock);
	ret = get_futex_value_locked(&uval, uaddr);
	if (ret) {
		spin_unlock(&hb->lock);
		atomic_dec(&hb->waiters);
		if (get_user(uval, uaddr))
			return -EFAULT;
		goto retry;
	}
	if (uval != val) {
		spin_unlock(&hb->lock);
		atomic_dec(&hb->waiters);
		return -EWOULDBLOCK;
	}
	/* Queued and asleep-ready under the bucket lock: a waker that changes the word finds us. */
	set_current_state(TASK_INTERRUPTIBLE);
	queue_me_locked(&q, hb);
	spin_unlock(&hb->lock);

	int timed_out = 0;
	if (likely(!plist_node_empty(&q.list)) && READ_ONCE(q.lock_ptr)) {
		if (!abs_time) {
			schedule();
		} else {
			ktime_t expires = *abs_time;
			if (schedule_hrtimeout_range_clock(&expires, current->timer_slack_ns, HRTIMER_MODE_ABS,
							   (flags & FLAGS_CLOCKRT) ? CLOCK_REALTIME : CLOCK_MONOTONIC) == 0)
				timed_out = 1;
		}
	}
	__set_current_state(TASK_RUNNING);

	/* Woken by a waker (lock_ptr cleared): success. */
	if (!unqueue_me(&q))
		return 0;
	if (timed_out)
		return -ETIMEDOUT;
	if (!signal_pending(current))
		return 0; /* a spurious wake-up: the caller checks its word again */
	return -ERESTARTSYS;
}

static int futex_wake(user_ptr<u32> uaddr, unsigned int flags, int nr_wake, u32 bitset)
{
	union futex_key key;
	DEFINE_WAKE_Q(wake_q);
	if (!bitset)
		return -EINVAL;
	int ret = get_futex_key(uaddr, flags & FLAGS_SHARED, &key, FUTEX_READ);
	if (ret)
		return ret;
	struct futex_hash_bucket *hb = hash_futex(&key);
	if (!atomic_read(&hb->waiters))
		return 0;
	spin_lock(&hb->lock);
	struct futex_q *q, *next;
	plist_for_each_entry_safe(q, next, &hb->chain, list) {
		if (futex_key_match(&q->key, &key)) {
			/* A PI waiter is woken by the unlock of its PI futex, never by a plain wake. */
			if (q->pi_state || q->rt_waiter) {
				ret = -EINVAL;
				break;
			}
			if (!(q->bitset & bitset))
				continue;
			mark_wake_futex(&wake_q, q);
			if (++ret >= nr_wake)
				break;
		}
	}
	spin_unlock(&hb->lock);
	wake_up_q(&wake_q);
	return ret;
}

/* Decodes and applies a wake-op to the word at uaddr; the comparison's result or a negative errno. */
static int futex_atomic_op_inuser(unsigned int encoded_op, user_ptr<u32> uaddr)
{
	unsigned int op = (encoded_op & 0x70000000) >> 28;
	unsigned int cmp = (encoded_op & 0x0f000000) >> 24;
	int oparg = (int)((encoded_op << 8) & 0xfff00000) >> 20; /* sign-extended 12 bits */
	int cmparg = (int)(encoded_op << 20) >> 20;
	int oldval, ret;
	if (encoded_op & (FUTEX_OP_OPARG_SHIFT << 28)) {
		if (oparg < 0 || oparg > 31)
			oparg &= 31; /* an out-of-range shift is masked, not undefined */
		oparg = (int)(1U << oparg);
	}
	pagefault_disable_local();
	ret = arch_futex_atomic_op_inuser((int)op, (u32)oparg, &oldval, uaddr);
	pagefault_enable_local();
	if (ret)
		return ret;
	switch (cmp) {
	case FUTEX_OP_CMP_EQ: return oldval == cmparg;
	case FUTEX_OP_CMP_NE: return oldval != cmparg;
	case FUTEX_OP_CMP_LT: return oldval < cmparg;
	case FUTEX_OP_CMP_GE: return oldval >= cmparg;
	case FUTEX_OP_CMP_LE: return oldval <= cmparg;
	case FUTEX_OP_CMP_GT: return oldval > cmparg;
	default: return -ENOSYS;
	}
}

static int futex_wake_op(user_ptr<u32> uaddr1, unsigned int flags, user_ptr<u32> uaddr2, int nr_wake, int nr_wake2,
			 int op)
{
	union futex_key key1, key2;
	DEFINE_WAKE_Q(wake_q);
	int ret, op_ret;
retry:
	ret = get_futex_key(uaddr1, flags & FLAGS_SHARED, &key1, FUTEX_READ);
	if (ret)
		return ret;
	ret = get_futex_key(uaddr2, flags & FLAGS_SHARED, &key2, FUTEX_WRITE);
	if (ret)
		return ret;
	struct futex_hash_bucket *hb1 = hash_futex(&key1), *hb2 = hash_futex(&key2);
	double_lock_hb(hb1, hb2);
	op_ret = futex_atomic_op_inuser((unsigned int)op, uaddr2);
	if (unlikely(op_ret < 0)) {
		double_unlock_hb(hb1, hb2);
		if (op_ret != -EFAULT)
			return op_ret;
		u32 dummy;
		if (get_user(dummy, uaddr2) || put_user(dummy, uaddr2))
			return -EFAULT;
		goto retry;
	}
	struct futex_q *q, *next;
	plist_for_each_entry_safe(q, next, &hb1->chain, list) {
		if (futex_key_match(&q->key, &key1)) {
			/* PI waiters are handed their lock, never woken by a plain wake. */
			if (q->pi_state || q->rt_waiter) {
				ret = -EINVAL;
				goto out_unlock;
			}
			mark_wake_futex(&wake_q, q);
			if (++ret >= nr_wake)
				break;
		}
	}
	if (op_ret > 0) {
		int op_ret2 = 0;
		plist_for_each_entry_safe(q, next, &hb2->chain, list) {
			if (futex_key_match(&q->key, &key2)) {
				if (q->pi_state || q->rt_waiter) {
					ret = -EINVAL;
					goto out_unlock;
				}
				mark_wake_futex(&wake_q, q);
				if (++op_ret2 >= nr_wake2)
					break;
			}
		}
		ret += op_ret2;
	}
out_unlock:
	double_unlock_hb(hb1, hb2);
	wake_up_q(&wake_q);
	return ret;
}

/* --- priority-inheritance futexes ------------------------------------------------------------ */

static int cmpxchg_futex_value_locked(u32 *curval, user_ptr<u32> uaddr, u32 uval, u32 newval)
{
	pagefault_disable_local();
	int ret = futex_atomic_cmpxchg_inatomic(curval, uaddr, uval, newval);
	pagefault_enable_local();
	return ret;
}

/* Makes the word's page present and writable without changing the word; 0 or -EFAULT. */
static int fault_in_user_writeable(user_ptr<u32> uaddr)
{
	u32 cur;
	return futex_atomic_cmpxchg_inatomic(&cur, uaddr, 0, 0);
}

static int refill_pi_state_cache(void)
{
	if (likely(current->pi_state_cache))
		return 0;
	struct futex_pi_state *ps = (struct futex_pi_state *)kzalloc(sizeof(*ps), GFP_KERNEL);
	if (!ps)
		return -ENOMEM;
	INIT_LIST_HEAD(&ps->list);
	ps->owner = nullptr;
	refcount_set(&ps->refcount, 1);
	current->pi_state_cache = ps;
	return 0;
}

static struct futex_pi_state *alloc_pi_state(void)
{
	struct futex_pi_state *ps = current->pi_state_cache;
	WARN_ON(!ps);
	current->pi_state_cache = nullptr;
	return ps;
}

/* Moves the state between owners' lists; the mutex's wait lock is held. */
static void pi_state_update_owner(struct futex_pi_state *ps, struct task_struct *new_owner)
{
	struct task_struct *old_owner = ps->owner;

	if (old_owner) {
		raw_spin_lock(&old_owner->pi_lock);
		WARN_ON(list_empty(&ps->list));
		list_del_init(&ps->list);
		raw_spin_unlock(&old_owner->pi_lock);
	}
	if (new_owner) {
		raw_spin_lock(&new_owner->pi_lock);
		WARN_ON(!list_empty(&ps->list));
		list_add(&ps->list, &new_owner->pi_state_list);
		ps->owner = new_owner;
		raw_spin_unlock(&new_owner->pi_lock);
	}
}

static void get_pi_state(struct futex_pi_state *ps)
{
	WARN_ON_ONCE(!refcount_inc_not_zero(&ps->refcount));
}

static void put_pi_state(struct futex_pi_state *ps)
{
	if (!ps)
		return;
	if (!refcount_dec_and_test(&ps->refcount))
		return;
	if (ps->owner) {
		unsigned long flags;
		raw_spin_lock_irqsave(&ps->pi_mutex.wait_lock, flags);
		pi_state_update_owner(ps, nullptr);
		rt_mutex_proxy_unlock(&ps->pi_mutex, ps->owner);
		raw_spin_unlock_irqrestore(&ps->pi_mutex.wait_lock, flags);
	}
	if (current->pi_state_cache) {
		kfree(ps);
	} else {
		ps->owner = nullptr;
		refcount_set(&ps->refcount, 1);
		current->pi_state_cache = ps;
	}
}

static struct futex_q *futex_top_waiter(struct futex_hash_bucket *hb, union futex_key *key)
{
	struct futex_q *q;
	plist_for_each_entry(q, &hb->chain, list) {
		if (futex_key_match(&q->key, key))
			return q;
	}
	return nullptr;
}

/* The word agrees with the waiters' state: take a reference on it. */
static int attach_to_pi_state(user_ptr<u32> uaddr, u32 uval, struct futex_pi_state *pi_state,
			      struct futex_pi_state **ps)
{
	pid_t pid = (pid_t)(uval & FUTEX_TID_MASK);
	u32 uval2;
	int ret;

	if (unlikely(!pi_state))
		return -EINVAL;
	WARN_ON(!refcount_read(&pi_state->refcount));

	raw_spin_lock_irq(&pi_state->pi_mutex.wait_lock);
	if (get_futex_value_locked(&uval2, uaddr)) {
		ret = -EFAULT;
		goto out;
	}
	if (uval != uval2) {
		ret = -EAGAIN;
		goto out;
	}
	if (uval & FUTEX_OWNER_DIED) {
		if (!pi_state->owner) {
			/* The owner died and nobody took over yet: only a free word fits. */
			if (pid) {
				ret = -EINVAL;
				goto out;
			}
			goto accept;
		}
		if (!pid)
			goto accept;
	} else if (!pi_state->owner) {
		ret = -EINVAL;
		goto out;
	}
	if (pid != task_pid_vnr(pi_state->owner)) {
		ret = -EINVAL;
		goto out;
	}
accept:
	get_pi_state(pi_state);
	raw_spin_unlock_irq(&pi_state->pi_mutex.wait_lock);
	*ps = pi_state;
	return 0;
out:
	raw_spin_unlock_irq(&pi_state->pi_mutex.wait_lock);
	return ret;
}

/* The owner named in the word is gone or going: wait (-EBUSY), retry (-EAGAIN) or -ESRCH. */
static int handle_exit_race(user_ptr<u32> uaddr, u32 uval, struct task_struct *tsk)
{
	u32 uval2;

	if (tsk && tsk->futex_state != FUTEX_STATE_DEAD)
		return -EBUSY;
	if (get_futex_value_locked(&uval2, uaddr))
		return -EFAULT;
	if (uval2 != uval)
		return -EAGAIN;
	return -ESRCH;
}

static int attach_to_pi_owner(user_ptr<u32> uaddr, u32 uval, union futex_key *key,
			      struct futex_pi_state **ps, struct task_struct **exiting)
{
	pid_t pid = (pid_t)(uval & FUTEX_TID_MASK);
	struct task_struct *p;

	if (!pid)
		return -EAGAIN;
	p = find_get_task_by_vpid(pid);
	if (!p)
		return handle_exit_race(uaddr, uval, nullptr);
	if (unlikely(p->flags & PF_KTHREAD)) {
		put_task_struct(p);
		return -EPERM;
	}

	raw_spin_lock_irq(&p->pi_lock);
	if (unlikely(p->futex_state != FUTEX_STATE_OK)) {
		int ret = handle_exit_race(uaddr, uval, p);
		raw_spin_unlock_irq(&p->pi_lock);
		if (ret == -EBUSY)
			*exiting = p;
		else
			put_task_struct(p);
		return ret;
	}

	struct futex_pi_state *pi_state = alloc_pi_state();
	rt_mutex_init_proxy_locked(&pi_state->pi_mutex, p);
	pi_state->key = *key;
	WARN_ON(!list_empty(&pi_state->list));
	list_add(&pi_state->list, &p->pi_state_list);
	pi_state->owner = p;
	raw_spin_unlock_irq(&p->pi_lock);
	put_task_struct(p);
	*ps = pi_state;
	return 0;
}

static int lock_pi_update_atomic(user_ptr<u32> uaddr, u32 uval, u32 newval)
{
	u32 curval;
	int err = cmpxchg_futex_value_locked(&curval, uaddr, uval, newval);
	if (unlikely(err))
		return err;
	return curval != uval ? -EAGAIN : 0;
}

/*
 * Takes the futex for task if it is free (1), or attaches to its PI state (0); the bucket
 * lock is held.
 */
static int futex_lock_pi_atomic(user_ptr<u32> uaddr, struct futex_hash_bucket *hb, union futex_key *key,
				struct futex_pi_state **ps, struct task_struct *task,
				struct task_struct **exiting, bool set_waiters)
{
	u32 uval, newval, vpid = (u32)task_pid_vnr(task);
	struct futex_q *top_waiter;
	int ret;

	if (get_futex_value_locked(&uval, uaddr))
		return -EFAULT;
	if ((uval & FUTEX_TID_MASK) == vpid)
		return -EDEADLK;

	top_waiter = futex_top_waiter(hb, key);
	if (top_waiter)
		return attach_to_pi_state(uaddr, uval, top_waiter->pi_state, ps);

	if (!(uval & FUTEX_TID_MASK)) {
		/* Free (perhaps after an owner died): take it and keep the died bit. */
		newval = (uval & FUTEX_OWNER_DIED) | vpid;
		if (set_waiters)
			newval |= FUTEX_WAITERS;
		ret = lock_pi_update_atomic(uaddr, uval, newval);
		return ret < 0 ? ret : 1;
	}
	newval = uval | FUTEX_WAITERS;
	ret = lock_pi_update_atomic(uaddr, uval, newval);
	if (ret)
		return ret;
	return attach_to_pi_owner(uaddr, newval, key, ps, exiting);
}

static void wait_for_owner_exiting(int ret, struct task_struct *exiting)
{
	if (ret != -EBUSY) {
		WARN_ON_ONCE(exiting);
		return;
	}
	if (WARN_ON_ONCE(ret == -EBUSY && !exiting))
		return;
	/* The owner's futex clean-up holds this mutex until it is done. */
	mutex_lock(&exiting->futex_exit_mutex);
	mutex_unlock(&exiting->futex_exit_mutex);
	put_task_struct(exiting);
}

/* Makes the word name the state's new owner; mutex wait lock and bucket lock held. */
static int __fixup_pi_state_owner(user_ptr<u32> uaddr, struct futex_q *q, struct task_struct *argowner)
{
	struct futex_pi_state *pi_state = q->pi_state;
	struct task_struct *oldowner, *newowner;
	u32 uval, curval, newval, newtid;
	int err = 0;

	oldowner = pi_state->owner;
retry:
	if (!argowner) {
		if (oldowner != current)
			return 0;
		if (__rt_mutex_futex_trylock(&pi_state->pi_mutex))
			return 1;
		newowner = rt_mutex_owner(&pi_state->pi_mutex);
		if (unlikely(!newowner)) {
			err = -EAGAIN;
			goto handle_err;
		}
	} else {
		WARN_ON_ONCE(argowner != current);
		if (oldowner == current)
			return 1;
		newowner = argowner;
	}

	newtid = (u32)task_pid_vnr(newowner) | FUTEX_WAITERS;
	if (!pi_state->owner)
		newtid |= FUTEX_OWNER_DIED;
	err = get_futex_value_locked(&uval, uaddr);
	if (err)
		goto handle_err;
	for (;;) {
		newval = (uval & FUTEX_OWNER_DIED) | newtid;
		err = cmpxchg_futex_value_locked(&curval, uaddr, uval, newval);
		if (err)
			goto handle_err;
		if (curval == uval)
			break;
		uval = curval;
	}
	pi_state_update_owner(pi_state, newowner);
	return argowner == current;

handle_err:
	raw_spin_unlock_irq(&pi_state->pi_mutex.wait_lock);
	spin_unlock(q->lock_ptr);
	switch (err) {
	case -EFAULT:
		err = fault_in_user_writeable(uaddr);
		break;
	case -EAGAIN:
		cond_resched();
		err = 0;
		break;
	default:
		WARN_ON_ONCE(1);
		break;
	}
	spin_lock(q->lock_ptr);
	raw_spin_lock_irq(&pi_state->pi_mutex.wait_lock);
	if (pi_state->owner != oldowner)
		return argowner == current;
	if (!err)
		goto retry;
	/* The word cannot be written: keep the kernel state consistent with the mutex. */
	pi_state_update_owner(pi_state, rt_mutex_owner(&pi_state->pi_mutex));
	return err;
}

static int fixup_pi_state_owner(user_ptr<u32> uaddr, struct futex_q *q, struct task_struct *argowner)
{
	struct futex_pi_state *pi_state = q->pi_state;
	raw_spin_lock_irq(&pi_state->pi_mutex.wait_lock);
	int ret = __fixup_pi_state_owner(uaddr, q, argowner);
	raw_spin_unlock_irq(&pi_state->pi_mutex.wait_lock);
	return ret;
}

static int fixup_owner(user_ptr<u32> uaddr, struct futex_q *q, bool locked)
{
	if (locked) {
		if (q->pi_state->owner != current)
			return fixup_pi_state_owner(uaddr, q, current);
		return 1;
	}
	if (q->pi_state->owner == current)
		return fixup_pi_state_owner(uaddr, q, nullptr);
	if (WARN_ON_ONCE(rt_mutex_owner(&q->pi_state->pi_mutex) == current))
		return fixup_pi_state_owner(uaddr, q, current);
	return 0;
}

static void unqueue_me_pi(struct futex_q *q)
{
	struct futex_hash_bucket *hb = container_of(q->lock_ptr, struct futex_hash_bucket, lock);
	plist_del(&q->list, &hb->chain);
	atomic_dec(&hb->waiters);
	BUG_ON(!q->pi_state);
	put_pi_state(q->pi_state);
	q->pi_state = nullptr;
}

static int futex_lock_pi(user_ptr<u32> uaddr, unsigned int flags, ktime_t *time, bool trylock)
{
	struct hrtimer_sleeper timeout, *to = nullptr;
	struct task_struct *exiting = nullptr;
	struct rt_mutex_waiter rt_waiter;
	struct futex_hash_bucket *hb;
	struct futex_q q = {};
	int res, ret;

	if (refill_pi_state_cache())
		return -ENOMEM;
	if (time) {
		/* Deadlines of PI locks are absolute real-time-clock times, without slack. */
		to = &timeout;
		hrtimer_init_sleeper(to, CLOCK_REALTIME, HRTIMER_MODE_ABS);
		hrtimer_set_expires_range_ns(&to->timer, *time, 0);
	}
retry:
	ret = get_futex_key(uaddr, flags & FLAGS_SHARED, &q.key, FUTEX_WRITE);
	if (unlikely(ret != 0))
		goto out;
retry_private:
	hb = hash_futex(&q.key);
	atomic_inc(&hb->waiters);
	q.lock_ptr = &hb->lock;
	spin_lock(&hb->lock);

	ret = futex_lock_pi_atomic(uaddr, hb, &q.key, &q.pi_state, current, &exiting, false);
	if (unlikely(ret)) {
		switch (ret) {
		case 1:
			ret = 0;
			goto out_unlock;
		case -EFAULT:
			goto uaddr_faulted;
		case -EBUSY:
		case -EAGAIN:
			spin_unlock(&hb->lock);
			atomic_dec(&hb->waiters);
			wait_for_owner_exiting(ret, exiting);
			exiting = nullptr;
			cond_resched();
			goto retry;
		default:
			goto out_unlock;
		}
	}
	WARN_ON(!q.pi_state);

	/* Queued in priority order, still under the bucket lock. */
	queue_me_locked(&q, hb);

	if (trylock) {
		ret = rt_mutex_futex_trylock(&q.pi_state->pi_mutex);
		ret = ret ? 0 : -EWOULDBLOCK;
		goto no_block;
	}

	rt_mutex_init_waiter(&rt_waiter);
	q.rt_waiter = &rt_waiter;
	/* Taken before the bucket lock goes: an unlocker sees us on both or neither. */
	raw_spin_lock_irq(&q.pi_state->pi_mutex.wait_lock);
	spin_unlock(q.lock_ptr);
	ret = __rt_mutex_start_proxy_lock(&q.pi_state->pi_mutex, &rt_waiter, current);
	raw_spin_unlock_irq(&q.pi_state->pi_mutex.wait_lock);
	if (ret) {
		if (ret == 1)
			ret = 0;
		goto cleanup;
	}
	if (unlikely(to))
		hrtimer_sleeper_start_expires(to, HRTIMER_MODE_ABS);
	ret = rt_mutex_wait_proxy_lock(&q.pi_state->pi_mutex, to, &rt_waiter);

cleanup:
	spin_lock(q.lock_ptr);
	/* A failed wait may still have been handed the lock in the meantime. */
	if (ret && !rt_mutex_cleanup_proxy_lock(&q.pi_state->pi_mutex, &rt_waiter))
		ret = 0;

no_block:
	res = fixup_owner(uaddr, &q, !ret);
	if (res)
		ret = (res < 0) ? res : 0;
	unqueue_me_pi(&q);
	spin_unlock(q.lock_ptr);
	goto out;

out_unlock:
	spin_unlock(&hb->lock);
	atomic_dec(&hb->waiters);
out:
	if (to)
		hrtimer_cancel(&to->timer);
	return ret != -EINTR ? ret : -ERESTARTNOINTR;

uaddr_faulted:
	spin_unlock(&hb->lock);
	atomic_dec(&hb->waiters);
	ret = fault_in_user_writeable(uaddr);
	if (ret)
		goto out;
	if (!(flags & FLAGS_SHARED))
		goto retry_private;
	goto retry;
}

/* Hands the futex to the mutex's next waiter; entered with the wait lock held, drops it. */
static int wake_futex_pi(user_ptr<u32> uaddr, u32 uval, struct futex_pi_state *pi_state)
{
	struct task_struct *new_owner;
	bool postunlock = false;
	DEFINE_WAKE_Q(wake_q);
	u32 curval, newval;
	int ret = 0;

	new_owner = rt_mutex_next_owner(&pi_state->pi_mutex);
	if (WARN_ON_ONCE(!new_owner)) {
		ret = -EAGAIN;
		goto out_unlock;
	}
	newval = FUTEX_WAITERS | (u32)task_pid_vnr(new_owner);
	if (cmpxchg_futex_value_locked(&curval, uaddr, uval, newval)) {
		ret = -EFAULT;
	} else if (curval != uval) {
		/* Only the waiters bit added meanwhile: retry; anything else is inconsistent. */
		ret = ((FUTEX_TID_MASK & curval) == uval) ? -EAGAIN : -EINVAL;
	}
	if (!ret) {
		pi_state_update_owner(pi_state, new_owner);
		postunlock = __rt_mutex_futex_unlock(&pi_state->pi_mutex, &wake_q);
	}
out_unlock:
	raw_spin_unlock_irq(&pi_state->pi_mutex.wait_lock);
	if (postunlock)
		rt_mutex_postunlock(&wake_q);
	return ret;
}

static int futex_unlock_pi(user_ptr<u32> uaddr, unsigned int flags)
{
	u32 curval, uval, vpid = (u32)task_pid_vnr(current);
	union futex_key key;
	struct futex_hash_bucket *hb;
	struct futex_q *top_waiter;
	int ret;

retry:
	if (get_user(uval, uaddr))
		return -EFAULT;
	if ((uval & FUTEX_TID_MASK) != vpid)
		return -EPERM;
	ret = get_futex_key(uaddr, flags & FLAGS_SHARED, &key, FUTEX_WRITE);
	if (ret)
		return ret;
	hb = hash_futex(&key);
	spin_lock(&hb->lock);

	top_waiter = futex_top_waiter(hb, &key);
	if (top_waiter) {
		struct futex_pi_state *pi_state = top_waiter->pi_state;

		ret = -EINVAL;
		if (!pi_state || pi_state->owner != current)
			goto out_unlock;
		get_pi_state(pi_state);
		raw_spin_lock_irq(&pi_state->pi_mutex.wait_lock);
		spin_unlock(&hb->lock);
		ret = wake_futex_pi(uaddr, uval, pi_state);
		put_pi_state(pi_state);
		if (!ret)
			return 0;
		if (ret == -EFAULT)
			goto pi_faulted;
		if (ret == -EAGAIN)
			goto pi_retry;
		return ret;
	}

	/* No waiter in the kernel: release the word. */
	ret = cmpxchg_futex_value_locked(&curval, uaddr, uval, 0);
	if (unlikely(ret)) {
		spin_unlock(&hb->lock);
		if (ret == -EFAULT)
			goto pi_faulted;
		WARN_ON_ONCE(1);
		return ret;
	}
	ret = (curval == uval) ? 0 : -EAGAIN;
out_unlock:
	spin_unlock(&hb->lock);
	return ret;

pi_retry:
	cond_resched();
	goto retry;
pi_faulted:
	ret = fault_in_user_writeable(uaddr);
	if (!ret)
		goto retry;
	return ret;
}

/* --- requeue ---------------------------------------------------------------------------------- */

/* Moves a waiter to another bucket; caller holds both bucket locks. */
static void requeue_futex(struct futex_q *q, struct futex_hash_bucket *hb1, struct futex_hash_bucket *hb2,
			  union futex_key *key2)
{
	if (hb1 != hb2) {
		plist_del(&q->list, &hb1->chain);
		atomic_dec(&hb1->waiters);
		atomic_inc(&hb2->waiters);
		plist_add(&q->list, &hb2->chain);
		q->lock_ptr = &hb2->lock;
	}
	q->key = *key2;
}

/*
 * A wait-requeue-PI waiter was handed the PI futex: dequeue it, point it at the bucket of the
 * PI futex (where it finds its lock) and wake it. Both bucket locks held.
 */
static void requeue_pi_wake_futex(struct futex_q *q, union futex_key *key, struct futex_hash_bucket *hb)
{
	q->key = *key;
	struct futex_hash_bucket *old = container_of(q->lock_ptr, struct futex_hash_bucket, lock);
	plist_del(&q->list, &old->chain);
	atomic_dec(&old->waiters);
	WARN_ON(!q->rt_waiter);
	q->rt_waiter = nullptr;
	q->lock_ptr = &hb->lock;
	wake_up_state(q->task, TASK_NORMAL);
}

/* Attach to the PI state of the futex at uaddr (bucket lock held): its waiters' or a new one. */
static int lookup_pi_state(user_ptr<u32> uaddr, u32 uval, struct futex_hash_bucket *hb, union futex_key *key,
			   struct futex_pi_state **ps, struct task_struct **exiting)
{
	struct futex_q *top_waiter = futex_top_waiter(hb, key);
	if (top_waiter)
		return attach_to_pi_state(uaddr, uval, top_waiter->pi_state, ps);
	return attach_to_pi_owner(uaddr, uval, key, ps, exiting);
}

/*
 * Try to take the PI futex for the top waiter of key1: its thread ID when it got the lock
 * (and was woken), 0 when it must wait (with a PI-state reference in *ps), or an error.
 */
static int futex_proxy_trylock_atomic(user_ptr<u32> pifutex, struct futex_hash_bucket *hb1,
				      struct futex_hash_bucket *hb2, union futex_key *key1, union futex_key *key2,
				      struct futex_pi_state **ps, struct task_struct **exiting, bool set_waiters)
{
	u32 curval;

	if (get_futex_value_locked(&curval, pifutex))
		return -EFAULT;
	struct futex_q *top_waiter = futex_top_waiter(hb1, key1);
	if (!top_waiter)
		return 0;
	/* Only a waiter of wait-requeue-PI that expects this very PI futex may be moved. */
	if (!top_waiter->rt_waiter || top_waiter->pi_state || !top_waiter->requeue_pi_key ||
	    !futex_key_match(top_waiter->requeue_pi_key, key2))
		return -EINVAL;
	int vpid = task_pid_vnr(top_waiter->task);
	int ret = futex_lock_pi_atomic(pifutex, hb2, key2, ps, top_waiter->task, exiting, set_waiters);
	if (ret == 1) {
		requeue_pi_wake_futex(top_waiter, key2, hb2);
		return vpid;
	}
	return ret;
}

static int futex_requeue(user_ptr<u32> uaddr1, unsigned int flags, user_ptr<u32> uaddr2, int nr_wake,
			 int nr_requeue, u32 *cmpval, bool requeue_pi)
{
	union futex_key key1, key2;
	struct futex_pi_state *pi_state = nullptr;
	DEFINE_WAKE_Q(wake_q);
	int ret, task_count = 0;
	if (nr_wake < 0 || nr_requeue < 0)
		return -EINVAL;
	if (requeue_pi) {
		if (uaddr1.addr() == uaddr2.addr())
			return -EINVAL;
		if (refill_pi_state_cache())
			return -ENOMEM;
		/* Only the top waiter can take the lock: more than one woken makes no sense. */
		if (nr_wake != 1)
			return -EINVAL;
	}
retry:
	ret = get_futex_key(uaddr1, flags & FLAGS_SHARED, &key1, FUTEX_READ);
	if (ret)
		return ret;
	ret = get_futex_key(uaddr2, flags & FLAGS_SHARED, &key2, requeue_pi ? FUTEX_WRITE : FUTEX_READ);
	if (ret)
		return ret;
	/* Requeueing a futex onto itself would wake and queue the same waiters. */
	if (futex_key_match(&key1, &key2))
		return -EINVAL;
	struct futex_hash_bucket *hb1 = hash_futex(&key1), *hb2 = hash_futex(&key2);
	atomic_inc(&hb2->waiters);
	double_lock_hb(hb1, hb2);
	if (cmpval) {
		u32 curval;
		ret = get_futex_value_locked(&curval, uaddr1);
		if (unlikely(ret)) {
			double_unlock_hb(hb1, hb2);
			atomic_dec(&hb2->waiters);
			if (get_user(curval, uaddr1))
				return -EFAULT;
			goto retry;
		}
		if (curval != *cmpval) {
			ret = -EAGAIN;
			goto out_unlock;
		}
	}
	if (requeue_pi && task_count - nr_wake < nr_requeue) {
		struct task_struct *exiting = nullptr;
		ret = futex_proxy_trylock_atomic(uaddr2, hb1, hb2, &key1, &key2, &pi_state, &exiting, nr_requeue != 0);
		if (ret > 0) {
			/* The top waiter owns the PI futex now: the rest queue on its PI state. */
			WARN_ON(pi_state);
			task_count++;
			ret = lookup_pi_state(uaddr2, (u32)ret, hb2, &key2, &pi_state, &exiting);
		}
		switch (ret) {
		case 0:
			break;
		case -EFAULT:
			double_unlock_hb(hb1, hb2);
			atomic_dec(&hb2->waiters);
			wake_up_q(&wake_q);
			ret = fault_in_user_writeable(uaddr2);
			if (!ret)
				goto retry;
			return ret;
		case -EBUSY:
		case -EAGAIN:
			double_unlock_hb(hb1, hb2);
			atomic_dec(&hb2->waiters);
			wake_up_q(&wake_q);
			wait_for_owner_exiting(ret, exiting);
			cond_resched();
			goto retry;
		default:
			goto out_unlock;
		}
	}
	{
		struct futex_q *q, *next;
		plist_for_each_entry_safe(q, next, &hb1->chain, list) {
			if (task_count - nr_wake >= nr_requeue)
				break;
			if (!futex_key_match(&q->key, &key1))
				continue;
			/* Plain and PI waiters are not mixed: each needs its own kind of requeue. */
			if ((requeue_pi && !q->rt_waiter) || (!requeue_pi && q->rt_waiter) || q->pi_state) {
				ret = -EINVAL;
				break;
			}
			if (++task_count <= nr_wake && !requeue_pi) {
				mark_wake_futex(&wake_q, q);
				continue;
			}
			if (requeue_pi) {
				if (!q->requeue_pi_key || !futex_key_match(q->requeue_pi_key, &key2) || !pi_state) {
					ret = -EINVAL;
					break;
				}
				get_pi_state(pi_state);
				q->pi_state = pi_state;
				ret = rt_mutex_start_proxy_lock(&pi_state->pi_mutex, q->rt_waiter, q->task);
				if (ret == 1) {
					/* Taken for it on the way: it leaves holding the lock. */
					ret = 0;
					requeue_pi_wake_futex(q, &key2, hb2);
					continue;
				} else if (ret) {
					/* A deadlock: the waiter stays where it was. */
					q->pi_state = nullptr;
					put_pi_state(pi_state);
					break;
				}
			}
			requeue_futex(q, hb1, hb2, &key2);
		}
	}
	if (!ret)
		ret = task_count;
out_unlock:
	put_pi_state(pi_state);
	double_unlock_hb(hb1, hb2);
	wake_up_q(&wake_q);
	atomic_dec(&hb2->waiters);
	return ret;
}

/*
 * Wait on a plain futex (the condition variable) until moved onto the PI futex at uaddr2 (the
 * mutex) by FUTEX_CMP_REQUEUE_PI; returns holding the PI futex. After the move the call cannot
 * be restarted: an interruption while blocked on the PI futex is -EAGAIN.
 */
static int futex_wait_requeue_pi(user_ptr<u32> uaddr, unsigned int flags, u32 val, ktime_t *abs_time, u32 bitset,
				 user_ptr<u32> uaddr2)
{
	struct hrtimer_sleeper timeout, *to = nullptr;
	struct rt_mutex_waiter rt_waiter;
	struct futex_hash_bucket *hb;
	union futex_key key2;
	struct futex_q q = {};
	u32 uval;
	int res, ret;

	if (uaddr.addr() == uaddr2.addr())
		return -EINVAL;
	if (!bitset)
		return -EINVAL;
	if (abs_time) {
		to = &timeout;
		hrtimer_init_sleeper(to, (flags & FLAGS_CLOCKRT) ? CLOCK_REALTIME : CLOCK_MONOTONIC,
				     HRTIMER_MODE_ABS);
		hrtimer_set_expires_range_ns(&to->timer, *abs_time, current->timer_slack_ns);
	}
	rt_mutex_init_waiter(&rt_waiter);

	ret = get_futex_key(uaddr2, flags & FLAGS_SHARED, &key2, FUTEX_WRITE);
	if (ret)
		goto out;
	q.bitset = bitset;
	q.rt_waiter = &rt_waiter;
	q.requeue_pi_key = &key2;

retry:
	ret = get_futex_key(uaddr, flags & FLAGS_SHARED, &q.key, FUTEX_READ);
	if (ret)
		goto out;
	hb = hash_futex(&q.key);
	atomic_inc(&hb->waiters);
	q.lock_ptr = &hb->lock;
	spin_lock(&hb->lock);
	ret = get_futex_value_locked(&uval, uaddr);
	if (ret) {
		spin_unlock(&hb->lock);
		atomic_dec(&hb->waiters);
		if (get_user(uval, uaddr)) {
			ret = -EFAULT;
			goto out;
		}
		goto retry;
	}
	if (uval != val) {
		spin_unlock(&hb->lock);
		atomic_dec(&hb->waiters);
		ret = -EWOULDBLOCK;
		goto out;
	}
	/* The two words must be different futexes. */
	if (futex_key_match(&q.key, &key2)) {
		spin_unlock(&hb->lock);
		atomic_dec(&hb->waiters);
		ret = -EINVAL;
		goto out;
	}
	set_current_state(TASK_INTERRUPTIBLE);
	queue_me_locked(&q, hb);
	spin_unlock(&hb->lock);

	if (to)
		hrtimer_sleeper_start_expires(to, HRTIMER_MODE_ABS);
	/* A requeue that handed us the lock may already have taken us off the chain. */
	if (likely(!plist_node_empty(&q.list)) && (!to || to->task))
		schedule();
	__set_current_state(TASK_RUNNING);

	/* The original bucket's lock orders this against a requeue in progress. */
	spin_lock(&hb->lock);
	if (!futex_key_match(&q.key, &key2)) {
		/* Not moved: a timeout, a signal or a spurious wake-up. */
		WARN_ON(q.lock_ptr && q.lock_ptr != &hb->lock);
		plist_del(&q.list, &hb->chain);
		atomic_dec(&hb->waiters);
		spin_unlock(&hb->lock);
		if (to && !to->task)
			ret = -ETIMEDOUT;
		else if (signal_pending(current))
			ret = -ERESTARTNOINTR;
		else
			ret = -EWOULDBLOCK;
		goto out;
	}
	spin_unlock(&hb->lock);

	if (!q.rt_waiter) {
		/* The requeue took the lock for us: make the PI state name us. */
		if (q.pi_state && q.pi_state->owner != current) {
			spin_lock(q.lock_ptr);
			ret = fixup_pi_state_owner(uaddr2, &q, current);
			put_pi_state(q.pi_state);
			q.pi_state = nullptr;
			spin_unlock(q.lock_ptr);
			ret = ret < 0 ? ret : 0;
		} else if (q.pi_state) {
			spin_lock(q.lock_ptr);
			put_pi_state(q.pi_state);
			q.pi_state = nullptr;
			spin_unlock(q.lock_ptr);
		}
	} else {
		/* Queued on the PI futex: block there like a lock waiter. */
		WARN_ON(!q.pi_state);
		struct rt_mutex *pi_mutex = &q.pi_state->pi_mutex;
		ret = rt_mutex_wait_proxy_lock(pi_mutex, to, &rt_waiter);
		spin_lock(q.lock_ptr);
		if (ret && !rt_mutex_cleanup_proxy_lock(pi_mutex, &rt_waiter))
			ret = 0;
		res = fixup_owner(uaddr2, &q, !ret);
		if (res)
			ret = (res < 0) ? res : 0;
		unqueue_me_pi(&q);
		spin_unlock(q.lock_ptr);
	}
	if (ret == -EINTR)
		ret = -EAGAIN;
out:
	if (to)
		hrtimer_cancel(&to->timer);
	return ret;
}

long do_futex(user_ptr<u32> uaddr, int op, u32 val, ktime_t *timeout, user_ptr<u32> uaddr2, u32 val2, u32 val3)
{
	int cmd = op & FUTEX_CMD_MASK;
	unsigned int flags = 0;
	if (!(op & FUTEX_PRIVATE_FLAG))
		flags |= FLAGS_SHARED;
	if (op & FUTEX_CLOCK_REALTIME) {
		flags |= FLAGS_CLOCKRT;
		if (cmd != FUTEX_WAIT_BITSET && cmd != FUTEX_WAIT_REQUEUE_PI)
			return -ENOSYS;
	}
	switch (cmd) {
	case FUTEX_WAIT:
		val3 = FUTEX_BITSET_MATCH_ANY;
		[[fallthrough]];
	case FUTEX_WAIT_BITSET:
		return futex_wait(uaddr, flags, val, timeout, val3);
	case FUTEX_WAKE:
		val3 = FUTEX_BITSET_MATCH_ANY;
		[[fallthrough]];
	case FUTEX_WAKE_BITSET:
		return futex_wake(uaddr, flags, (int)val, val3);
	case FUTEX_REQUEUE:
		return futex_requeue(uaddr, flags, uaddr2, (int)val, (int)val2, nullptr, false);
	case FUTEX_CMP_REQUEUE:
		return futex_requeue(uaddr, flags, uaddr2, (int)val, (int)val2, &val3, false);
	case FUTEX_WAIT_REQUEUE_PI:
		val3 = FUTEX_BITSET_MATCH_ANY;
		return futex_wait_requeue_pi(uaddr, flags, val, timeout, val3, uaddr2);
	case FUTEX_CMP_REQUEUE_PI:
		return futex_requeue(uaddr, flags, uaddr2, (int)val, (int)val2, &val3, true);
	case FUTEX_WAKE_OP:
		return futex_wake_op(uaddr, flags, uaddr2, (int)val, (int)val2, (int)val3);
	case FUTEX_LOCK_PI:
		return futex_lock_pi(uaddr, flags, timeout, false);
	case FUTEX_UNLOCK_PI:
		return futex_unlock_pi(uaddr, flags);
	case FUTEX_TRYLOCK_PI:
		return futex_lock_pi(uaddr, flags, nullptr, true);
	}
	return -ENOSYS;
}

static long sys_futex(user_ptr<u32> uaddr, int op, u32 val, user_ptr<const struct __kernel_timespec> utime,
		      user_ptr<u32> uaddr2, u32 val3)
{
	int cmd = op & FUTEX_CMD_MASK;
	ktime_t t, *tp = nullptr;
	u32 val2 = 0;
	if (utime && (cmd == FUTEX_WAIT || cmd == FUTEX_WAIT_BITSET || cmd == FUTEX_LOCK_PI ||
		      cmd == FUTEX_WAIT_REQUEUE_PI)) {
		struct timespec64 ts;
		if (get_timespec64(&ts, utime))
			return -EFAULT;
		if (!timespec64_valid(&ts))
			return -EINVAL;
		t = timespec64_to_ktime(ts);
		/* FUTEX_WAIT takes a relative time; the bitset form an absolute one. */
		if (cmd == FUTEX_WAIT)
			t = ktime_add_safe(ktime_get(), t);
		tp = &t;
	}
	/* The requeue and wake-op forms pass a count in the timeout slot. */
	if (cmd == FUTEX_REQUEUE || cmd == FUTEX_CMP_REQUEUE || cmd == FUTEX_CMP_REQUEUE_PI || cmd == FUTEX_WAKE_OP)
		val2 = (u32)utime.addr();
	return do_futex(uaddr, op, val, tp, uaddr2, val2, val3);
}
SYSCALL_ENTRY64(__x64_sys_futex, sys_futex)
SYSCALL_ENTRY32(__ia32_sys_futex, sys_futex)

/* --- robust lists ------------------------------------------------------------------------------ */

static long do_set_robust_list(user_ptr<struct robust_list_head> head, size_t len)
{
	if (unlikely(len != sizeof(struct robust_list_head)))
		return -EINVAL;
	current->robust_list = head;
	return 0;
}

static long do_get_robust_list(int pid, user_ptr<user_ptr<struct robust_list_head>> head_ptr,
			       user_ptr<size_t> len_ptr)
{
	unsigned long head;
	rcu_read_lock();
	struct task_struct *p = pid ? find_task_by_vpid(pid) : current;
	if (!p) {
		rcu_read_unlock();
		return -ESRCH;
	}
	/* Another task's list: only with the rights to trace it (its owner, or CAP_SYS_PTRACE). */
	if (p != current) {
		const struct cred *cred = current_cred(), *pcred = __task_cred(p);
		if (!(uid_eq(cred->euid, pcred->euid) && uid_eq(cred->euid, pcred->uid) &&
		      uid_eq(cred->euid, pcred->suid)) &&
		    !ns_capable(pcred->user_ns, CAP_SYS_PTRACE)) {
			rcu_read_unlock();
			return -EPERM;
		}
	}
	head = p->robust_list.addr();
	rcu_read_unlock();
	if (put_user(sizeof(struct robust_list_head), len_ptr))
		return -EFAULT;
	return put_user(head, user_ptr<unsigned long>(head_ptr.addr())) ? -EFAULT : 0;
}
SYSCALL_ENTRY64(__x64_sys_set_robust_list, do_set_robust_list)
SYSCALL_ENTRY64(__x64_sys_get_robust_list, do_get_robust_list)

/*
 * A lock word whose owner (tid) is dying: OWNER_DIED is set and one waiter woken. A pending
 * operation on a word the task does not own yet (pending_op with tid 0) only wakes a waiter.
 */
int handle_futex_death(user_ptr<u32> uaddr, struct task_struct *curr, bool pi, bool pending_op)
{
	u32 uval, nval, mval;
	if (uaddr.addr() % sizeof(u32))
		return -1;
retry:
	if (get_user(uval, uaddr))
		return -1;
	if (pending_op && !pi && !uval) {
		futex_wake(uaddr, FLAGS_SHARED, 1, FUTEX_BITSET_MATCH_ANY);
		return 0;
	}
	if ((uval & FUTEX_TID_MASK) != (u32)task_pid_vnr(curr))
		return 0;
	mval = (uval & FUTEX_WAITERS) | FUTEX_OWNER_DIED;
	pagefault_disable_local();
	int err = futex_atomic_cmpxchg_inatomic(&nval, uaddr, uval, mval);
	pagefault_enable_local();
	if (err) {
		if (err == -EFAULT) {
			u32 dummy;
			if (get_user(dummy, uaddr) || put_user(dummy, uaddr))
				return -1;
			goto retry;
		}
		return -1;
	}
	if (nval != uval)
		goto retry;
	if (!pi && (uval & FUTEX_WAITERS))
		futex_wake(uaddr, FLAGS_SHARED, 1, FUTEX_BITSET_MATCH_ANY);
	return 0;
}

/* Reads one entry pointer with its PI bit (bit 0). */
static int fetch_robust_entry(unsigned long *entry, user_ptr<unsigned long> head, unsigned int *pi)
{
	unsigned long uentry;
	if (get_user(uentry, head))
		return -EFAULT;
	*entry = uentry & ~1UL;
	*pi = uentry & 1;
	return 0;
}

/* Walks the user's robust list at exit: at most ROBUST_LIST_LIMIT entries, so a loop ends. */
void exit_robust_list(struct task_struct *curr)
{
	unsigned long head = curr->robust_list.addr();
	unsigned long entry, next_entry, pending;
	unsigned int limit = ROBUST_LIST_LIMIT, pi, pip, next_pi;
	long futex_offset;

	if (fetch_robust_entry(&entry, user_ptr<unsigned long>(head), &pi))
		return;
	if (get_user(futex_offset, user_ptr<long>(head + sizeof(unsigned long))))
		return;
	if (fetch_robust_entry(&pending, user_ptr<unsigned long>(head + 2 * sizeof(unsigned long)), &pip))
		return;
	next_entry = 0;
	while (entry != head) {
		int rc = fetch_robust_entry(&next_entry, user_ptr<unsigned long>(entry), &next_pi);
		if (entry != pending) {
			if (handle_futex_death(user_ptr<u32>(entry + (unsigned long)futex_offset), curr, pi, false))
				return;
		}
		if (rc)
			return;
		entry = next_entry;
		pi = next_pi;
		if (!--limit)
			break;
		cond_resched();
	}
	if (pending)
		handle_futex_death(user_ptr<u32>(pending + (unsigned long)futex_offset), curr, pip, true);
}

/*
 * An exiting owner gives up every PI state it holds: each loses its owner and its mutex is
 * released, so the top waiter takes it and fixes the word (which the robust list marked).
 */
void exit_pi_state_list(struct task_struct *curr)
{
	struct list_head *next, *head = &curr->pi_state_list;
	struct futex_pi_state *pi_state;
	struct futex_hash_bucket *hb;
	union futex_key key;

	raw_spin_lock_irq(&curr->pi_lock);
	while (!list_empty(head)) {
		next = head->next;
		pi_state = list_entry(next, struct futex_pi_state, list);
		key = pi_state->key;
		hb = hash_futex(&key);
		/* Racing with the last put: let it finish. */
		if (!refcount_inc_not_zero(&pi_state->refcount)) {
			raw_spin_unlock_irq(&curr->pi_lock);
			cpu_relax();
			raw_spin_lock_irq(&curr->pi_lock);
			continue;
		}
		raw_spin_unlock_irq(&curr->pi_lock);

		spin_lock(&hb->lock);
		raw_spin_lock_irq(&pi_state->pi_mutex.wait_lock);
		raw_spin_lock(&curr->pi_lock);
		if (head->next != next) {
			/* Someone took it from us meanwhile. */
			raw_spin_unlock(&curr->pi_lock);
			raw_spin_unlock_irq(&pi_state->pi_mutex.wait_lock);
			spin_unlock(&hb->lock);
			put_pi_state(pi_state);
			raw_spin_lock_irq(&curr->pi_lock);
			continue;
		}
		WARN_ON(pi_state->owner != curr);
		WARN_ON(list_empty(&pi_state->list));
		list_del_init(&pi_state->list);
		pi_state->owner = nullptr;
		raw_spin_unlock(&curr->pi_lock);
		raw_spin_unlock_irq(&pi_state->pi_mutex.wait_lock);
		spin_unlock(&hb->lock);

		rt_mutex_futex_unlock(&pi_state->pi_mutex);
		put_pi_state(pi_state);

		raw_spin_lock_irq(&curr->pi_lock);
	}
	raw_spin_unlock_irq(&curr->pi_lock);
}

void futex_init_task(struct task_struct *tsk)
{
	tsk->robust_list = nullptr;
	tsk->compat_robust_list = nullptr;
	INIT_LIST_HEAD(&tsk->pi_state_list);
	tsk->pi_state_cache = nullptr;
	tsk->futex_state = FUTEX_STATE_OK;
	mutex_init(&tsk->futex_exit_mutex);
}

static void futex_cleanup(struct task_struct *tsk)
{
	if (unlikely(tsk->robust_list)) {
		exit_robust_list(tsk);
		tsk->robust_list = nullptr;
	}
	if (unlikely(tsk->compat_robust_list)) {
		compat_exit_robust_list(tsk);
		tsk->compat_robust_list = nullptr;
	}
	if (unlikely(!list_empty(&tsk->pi_state_list)))
		exit_pi_state_list(tsk);
}

void futex_exit_recursive(struct task_struct *tsk)
{
	if (tsk->futex_state == FUTEX_STATE_EXITING)
		mutex_unlock(&tsk->futex_exit_mutex);
	tsk->futex_state = FUTEX_STATE_DEAD;
}

static void futex_cleanup_begin(struct task_struct *tsk)
{
	mutex_lock(&tsk->futex_exit_mutex);
	raw_spin_lock_irq(&tsk->pi_lock);
	tsk->futex_state = FUTEX_STATE_EXITING;
	raw_spin_unlock_irq(&tsk->pi_lock);
}

static void futex_cleanup_end(struct task_struct *tsk, unsigned int state)
{
	tsk->futex_state = state;
	mutex_unlock(&tsk->futex_exit_mutex);
}

void futex_exec_release(struct task_struct *tsk)
{
	futex_cleanup_begin(tsk);
	futex_cleanup(tsk);
	/* After exec the task may use futexes again. */
	futex_cleanup_end(tsk, FUTEX_STATE_OK);
}

void futex_exit_release(struct task_struct *tsk)
{
	futex_cleanup_begin(tsk);
	futex_cleanup(tsk);
	futex_cleanup_end(tsk, FUTEX_STATE_DEAD);
}

static int __init futex_init(void)
{
	for (unsigned int i = 0; i < FUTEX_HASHSIZE; i++) {
		atomic_set(&futex_queues[i].waiters, 0);
		plist_head_init(&futex_queues[i].chain);
		spin_lock_init(&futex_queues[i].lock);
	}
	return 0;
}
core_initcall(futex_init);
