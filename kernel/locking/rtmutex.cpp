/*
 * Priority-inheriting mutexes: the priority-ordered waiter trees, taking and handing over the
 * lock, blocking with a priority boost of the owner, the chain walk that carries a boost along
 * chains of blocked owners and detects deadlocks, and the proxy operations of the futex code.
 *
 * Lock order: a lock's wait_lock, then a task's pi_lock. The chain walk
 * holds a task's pi_lock first and therefore only trylocks wait_lock.
 */
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/preempt.h>
#include <quarn/hrtimer.h>
#include <asm/processor.h>
#include "rtmutex_common.h"

int max_lock_depth = 1024;

/* --- the owner word ------------------------------------------------------------------------- */

static inline bool rt_mutex_cmpxchg(struct rt_mutex *lock, struct task_struct *old, struct task_struct *n)
{
	return __atomic_compare_exchange_n(&lock->owner, &old, n, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED);
}

/* Caller holds wait_lock. Bit 0 stays set while the tree has waiters. */
static void rt_mutex_set_owner(struct rt_mutex *lock, struct task_struct *owner)
{
	unsigned long val = (unsigned long)owner;
	if (rt_mutex_has_waiters(lock))
		val |= RT_MUTEX_HAS_WAITERS;
	WRITE_ONCE(lock->owner, (struct task_struct *)val);
}

static inline void clear_rt_mutex_waiters(struct rt_mutex *lock)
{
	WRITE_ONCE(lock->owner, (struct task_struct *)((unsigned long)lock->owner & ~RT_MUTEX_HAS_WAITERS));
}

static void fixup_rt_mutex_waiters(struct rt_mutex *lock)
{
	if (!rt_mutex_has_waiters(lock))
		clear_rt_mutex_waiters(lock);
}

/* Forces every fast-path locker and unlocker into the slow path. */
static void mark_rt_mutex_waiters(struct rt_mutex *lock)
{
	struct task_struct *old = READ_ONCE(lock->owner);
	while (!__atomic_compare_exchange_n(&lock->owner, &old,
					    (struct task_struct *)((unsigned long)old | RT_MUTEX_HAS_WAITERS), false,
					    __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
		;
}

/* --- ordering ------------------------------------------------------------------------------- */

/* Deadline tasks have negative priorities. */
static inline bool rt_mutex_dl_prio(int prio)
{
	return prio < 0;
}

static inline bool prio_less(int aprio, u64 adl, int bprio, u64 bdl)
{
	if (aprio < bprio)
		return true;
	/* Deadline tasks all share one priority: the earlier deadline goes first. */
	if (aprio == bprio && rt_mutex_dl_prio(aprio))
		return (s64)(adl - bdl) < 0;
	return false;
}

static inline bool rt_mutex_waiter_less(const struct rt_mutex_waiter *a, const struct rt_mutex_waiter *b)
{
	return prio_less(a->prio, a->deadline, b->prio, b->deadline);
}

static inline bool rt_mutex_waiter_equal(const struct rt_mutex_waiter *a, const struct rt_mutex_waiter *b)
{
	if (a->prio != b->prio)
		return false;
	return !rt_mutex_dl_prio(a->prio) || a->deadline == b->deadline;
}

/* A stand-in waiter carrying a task's own priority, for comparisons. */
static inline struct rt_mutex_waiter task_to_waiter(struct task_struct *p)
{
	struct rt_mutex_waiter w{};
	w.prio = p->prio;
	w.deadline = p->dl.deadline;
	return w;
}

/* --- the lock's waiter tree (caller holds wait_lock) ---------------------------------------- */

static void rt_mutex_enqueue(struct rt_mutex *lock, struct rt_mutex_waiter *waiter)
{
	lockdep_assert_held(&lock->wait_lock);
	struct rb_node **link = &lock->waiters.rb_root.rb_node, *parent = nullptr;
	bool leftmost = true;

	while (*link) {
		parent = *link;
		struct rt_mutex_waiter *entry = rb_entry(parent, struct rt_mutex_waiter, tree_entry);
		if (rt_mutex_waiter_less(waiter, entry)) {
			link = &parent->rb_left;
		} else {
			link = &parent->rb_right; /* after equals: FIFO among the same priority */
			leftmost = false;
		}
	}
	rb_link_node(&waiter->tree_entry, parent, link);
	rb_insert_color_cached(&waiter->tree_entry, &lock->waiters, leftmost);
}

static void rt_mutex_dequeue(struct rt_mutex *lock, struct rt_mutex_waiter *waiter)
{
	if (RB_EMPTY_NODE(&waiter->tree_entry))
		return;
	rb_erase_cached(&waiter->tree_entry, &lock->waiters);
	RB_CLEAR_NODE(&waiter->tree_entry);
}

/*
 * --- a task's priority waiters --------------------------------------------------------------
 * The top waiters of all locks a task owns, most urgent first, in the task's own `pi_waiters`
 * (under its pi_lock); the cached leftmost entry is the task's most urgent donor. Entries keep
 * their own copy of the key: a waiter's priority may be refreshed while it is still queued here.
 */
static bool pi_entry_less(const struct rt_mutex_waiter *a, const struct rt_mutex_waiter *b)
{
	return prio_less(a->pi_prio, a->pi_deadline, b->pi_prio, b->pi_deadline);
}

/* Caller holds task->pi_lock. */
static void rt_mutex_enqueue_pi(struct task_struct *task, struct rt_mutex_waiter *waiter)
{
	lockdep_assert_held(&task->pi_lock);
	if (!waiter)
		return;
	WARN_ON_ONCE(waiter->pi_owner);
	waiter->pi_owner = task;
	waiter->pi_prio = waiter->prio;
	waiter->pi_deadline = waiter->deadline;

	struct rb_node **link = &task->pi_waiters.rb_root.rb_node, *parent = nullptr;
	bool leftmost = true;
	while (*link) {
		parent = *link;
		struct rt_mutex_waiter *entry = rb_entry(parent, struct rt_mutex_waiter, pi_tree_entry);
		if (pi_entry_less(waiter, entry)) {
			link = &parent->rb_left;
		} else {
			link = &parent->rb_right;
			leftmost = false;
		}
	}
	rb_link_node(&waiter->pi_tree_entry, parent, link);
	rb_insert_color_cached(&waiter->pi_tree_entry, &task->pi_waiters, leftmost);
}

/* Caller holds task->pi_lock. Removing a waiter that is not queued does nothing. */
static void rt_mutex_dequeue_pi(struct task_struct *task, struct rt_mutex_waiter *waiter)
{
	lockdep_assert_held(&task->pi_lock);
	if (!waiter || !waiter->pi_owner)
		return;
	if (WARN_ON_ONCE(waiter->pi_owner != task))
		task = waiter->pi_owner; /* erase from the tree it is really in */
	rb_erase_cached(&waiter->pi_tree_entry, &task->pi_waiters);
	RB_CLEAR_NODE(&waiter->pi_tree_entry);
	waiter->pi_owner = nullptr;
}

/* The most urgent priority waiter of `task`, or null. Caller holds task->pi_lock. */
static struct rt_mutex_waiter *task_top_pi_waiter(struct task_struct *task)
{
	lockdep_assert_held(&task->pi_lock);
	struct rb_node *leftmost = rb_first_cached(&task->pi_waiters);
	return leftmost ? rb_entry(leftmost, struct rt_mutex_waiter, pi_tree_entry) : nullptr;
}

static inline bool task_has_pi_waiters(struct task_struct *task)
{
	return task_top_pi_waiter(task) != nullptr;
}

bool rt_mutex_task_has_pi_waiters(struct task_struct *task)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&task->pi_lock, flags);
	bool ret = task_has_pi_waiters(task);
	raw_spin_unlock_irqrestore(&task->pi_lock, flags);
	return ret;
}

/* Re-evaluate `p`'s priority from its top donor. Caller holds p->pi_lock. */
static void rt_mutex_adjust_prio(struct task_struct *p)
{
	lockdep_assert_held(&p->pi_lock);
	struct rt_mutex_waiter *top = task_top_pi_waiter(p);
	rt_mutex_setprio(p, top ? top->task : nullptr);
}

static inline struct rt_mutex *task_blocked_on_lock(struct task_struct *p)
{
	return p->pi_blocked_on ? p->pi_blocked_on->lock : nullptr;
}

/* --- the chain walk ------------------------------------------------------------------------- */

/*
 * Carry a priority change along the chain of blocked owners starting at `task` (a reference on
 * it is held by the caller and dropped here). With a full walk, detect deadlocks on the way.
 */
static int rt_mutex_adjust_prio_chain(struct task_struct *task, enum rtmutex_chainwalk chwalk,
				      struct rt_mutex *orig_lock, struct rt_mutex *next_lock,
				      struct rt_mutex_waiter *orig_waiter, struct task_struct *top_task)
{
	struct rt_mutex_waiter *waiter, *top_waiter = orig_waiter, *prerequeue_top_waiter;
	bool detect_deadlock = chwalk == RT_MUTEX_FULL_CHAINWALK;
	bool requeue = true;
	struct rt_mutex *lock;
	unsigned long flags;
	int ret = 0, depth = 0;

again:
	if (++depth > max_lock_depth) {
		static int prev_max;
		if (prev_max != max_lock_depth) {
			prev_max = max_lock_depth;
			printk(KERN_WARNING "Maximum lock depth %d reached task: %s (%d)\n", max_lock_depth,
			       top_task->comm, task_pid_nr(top_task));
		}
		put_task_struct(task);
		return -EDEADLK;
	}

retry:
	raw_spin_lock_irqsave(&task->pi_lock, flags);
	waiter = task->pi_blocked_on;
	/* Everything may have changed while no lock was held: recheck the chain. */
	if (!waiter)
		goto out_unlock_pi;
	if (orig_waiter && !rt_mutex_owner(orig_lock))
		goto out_unlock_pi;
	if (next_lock != waiter->lock)
		goto out_unlock_pi;
	if (top_waiter) {
		struct rt_mutex_waiter *task_top = task_top_pi_waiter(task);
		if (!task_top)
			goto out_unlock_pi;
		if (top_waiter != task_top) {
			if (!detect_deadlock)
				goto out_unlock_pi;
			requeue = false;
		}
	}
	{
		struct rt_mutex_waiter self = task_to_waiter(task);
		if (rt_mutex_waiter_equal(waiter, &self)) {
			if (!detect_deadlock)
				goto out_unlock_pi;
			requeue = false;
		}
	}

	lock = waiter->lock;
	if (!raw_spin_trylock(&lock->wait_lock)) {
		raw_spin_unlock_irqrestore(&task->pi_lock, flags);
		cpu_relax();
		goto retry;
	}

	if (lock == orig_lock || rt_mutex_owner(lock) == top_task) {
		raw_spin_unlock(&lock->wait_lock);
		ret = -EDEADLK;
		goto out_unlock_pi;
	}

	if (!requeue) {
		/* Only looking for a deadlock: follow the chain without changing anything. */
		raw_spin_unlock(&task->pi_lock);
		put_task_struct(task);
		if (!rt_mutex_owner(lock)) {
			raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
			return 0;
		}
		task = get_task_struct(rt_mutex_owner(lock));
		raw_spin_lock(&task->pi_lock);
		next_lock = task_blocked_on_lock(task);
		top_waiter = rt_mutex_top_waiter(lock);
		raw_spin_unlock(&task->pi_lock);
		raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
		if (!next_lock)
			goto out_put_task;
		goto again;
	}

	/* Requeue the waiter with the task's current priority. */
	prerequeue_top_waiter = rt_mutex_top_waiter(lock);
	rt_mutex_dequeue(lock, waiter);
	waiter->prio = task->prio;
	waiter->deadline = task->dl.deadline;
	rt_mutex_enqueue(lock, waiter);
	raw_spin_unlock(&task->pi_lock);
	put_task_struct(task);

	if (!rt_mutex_owner(lock)) {
		/* Handed over and not yet taken: let the new top waiter try. */
		if (prerequeue_top_waiter != rt_mutex_top_waiter(lock))
			wake_up_process(rt_mutex_top_waiter(lock)->task);
		raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
		return 0;
	}

	task = get_task_struct(rt_mutex_owner(lock));
	raw_spin_lock(&task->pi_lock);
	if (waiter == rt_mutex_top_waiter(lock)) {
		/* The waiter became (or stays) the top waiter: it replaces the previous donor. */
		rt_mutex_dequeue_pi(task, prerequeue_top_waiter);
		rt_mutex_enqueue_pi(task, waiter);
		rt_mutex_adjust_prio(task);
	} else if (prerequeue_top_waiter == waiter) {
		/* The waiter was the top waiter and no longer is: the new top one donates. */
		rt_mutex_dequeue_pi(task, waiter);
		waiter = rt_mutex_top_waiter(lock);
		rt_mutex_enqueue_pi(task, waiter);
		rt_mutex_adjust_prio(task);
	}
	next_lock = task_blocked_on_lock(task);
	top_waiter = rt_mutex_top_waiter(lock);
	raw_spin_unlock(&task->pi_lock);
	raw_spin_unlock_irqrestore(&lock->wait_lock, flags);

	if (!next_lock)
		goto out_put_task;
	if (!detect_deadlock && waiter != top_waiter)
		goto out_put_task;
	goto again;

out_unlock_pi:
	raw_spin_unlock_irqrestore(&task->pi_lock, flags);
out_put_task:
	put_task_struct(task);
	return ret;
}

/* --- taking, blocking, removing ------------------------------------------------------------- */

/* Try to make `task` the owner; `waiter` is its queued waiter or null (trylock). wait_lock held. */
static int try_to_take_rt_mutex(struct rt_mutex *lock, struct task_struct *task, struct rt_mutex_waiter *waiter)
{
	mark_rt_mutex_waiters(lock);
	if (rt_mutex_owner(lock))
		return 0;

	if (waiter) {
		if (waiter != rt_mutex_top_waiter(lock))
			return 0;
		rt_mutex_dequeue(lock, waiter);
	} else if (rt_mutex_has_waiters(lock)) {
		struct rt_mutex_waiter self = task_to_waiter(task);
		if (!rt_mutex_waiter_less(&self, rt_mutex_top_waiter(lock)))
			return 0;
	} else {
		goto takeit;
	}

	raw_spin_lock(&task->pi_lock);
	task->pi_blocked_on = nullptr;
	if (rt_mutex_has_waiters(lock))
		rt_mutex_enqueue_pi(task, rt_mutex_top_waiter(lock));
	raw_spin_unlock(&task->pi_lock);

takeit:
	rt_mutex_set_owner(lock, task);
	return 1;
}

/* Queue `waiter` for `task` and boost the owner. wait_lock held (it may be dropped for a walk). */
static int task_blocks_on_rt_mutex(struct rt_mutex *lock, struct rt_mutex_waiter *waiter,
				   struct task_struct *task, enum rtmutex_chainwalk chwalk)
{
	struct task_struct *owner = rt_mutex_owner(lock);
	struct rt_mutex_waiter *top_waiter = waiter;
	struct rt_mutex *next_lock;
	bool chain_walk = false;

	if (owner == task)
		return -EDEADLK;

	raw_spin_lock(&task->pi_lock);
	waiter->task = task;
	waiter->lock = lock;
	waiter->prio = task->prio;
	waiter->deadline = task->dl.deadline;
	if (rt_mutex_has_waiters(lock))
		top_waiter = rt_mutex_top_waiter(lock);
	rt_mutex_enqueue(lock, waiter);
	task->pi_blocked_on = waiter;
	raw_spin_unlock(&task->pi_lock);

	if (!owner)
		return 0;

	raw_spin_lock(&owner->pi_lock);
	if (waiter == rt_mutex_top_waiter(lock)) {
		if (top_waiter != waiter)
			rt_mutex_dequeue_pi(owner, top_waiter);
		rt_mutex_enqueue_pi(owner, waiter);
		rt_mutex_adjust_prio(owner);
		if (owner->pi_blocked_on)
			chain_walk = true;
	} else if (chwalk == RT_MUTEX_FULL_CHAINWALK) {
		chain_walk = true;
	}
	next_lock = task_blocked_on_lock(owner);
	raw_spin_unlock(&owner->pi_lock);

	if (!chain_walk || !next_lock)
		return 0;

	get_task_struct(owner);
	raw_spin_unlock_irq(&lock->wait_lock);
	int res = rt_mutex_adjust_prio_chain(owner, chwalk, lock, next_lock, waiter, task);
	raw_spin_lock_irq(&lock->wait_lock);
	return res;
}

/*
 * Take `waiter` out of the lock and de-boost the owner. The waiter belongs to the current task,
 * or to the task a proxy lock queued it for; a waiter that was never queued is left alone.
 * wait_lock held (it may be dropped for a chain walk).
 */
static void remove_waiter(struct rt_mutex *lock, struct rt_mutex_waiter *waiter)
{
	struct task_struct *task = waiter->task;
	if (!task)
		return;

	bool is_top_waiter = waiter == rt_mutex_top_waiter(lock);
	struct task_struct *owner = rt_mutex_owner(lock);
	struct rt_mutex *next_lock;

	raw_spin_lock(&task->pi_lock);
	rt_mutex_dequeue(lock, waiter);
	if (task->pi_blocked_on == waiter)
		task->pi_blocked_on = nullptr;
	raw_spin_unlock(&task->pi_lock);

	if (!owner || !is_top_waiter)
		return;

	raw_spin_lock(&owner->pi_lock);
	rt_mutex_dequeue_pi(owner, waiter);
	if (rt_mutex_has_waiters(lock))
		rt_mutex_enqueue_pi(owner, rt_mutex_top_waiter(lock));
	rt_mutex_adjust_prio(owner);
	next_lock = task_blocked_on_lock(owner);
	raw_spin_unlock(&owner->pi_lock);

	if (!next_lock)
		return;

	get_task_struct(owner);
	raw_spin_unlock_irq(&lock->wait_lock);
	(void)rt_mutex_adjust_prio_chain(owner, RT_MUTEX_MIN_CHAINWALK, lock, next_lock, nullptr, task);
	raw_spin_lock_irq(&lock->wait_lock);
}

/* Sleep until the lock is ours, a signal arrives or the time-out fires. wait_lock held. */
static int __sched __rt_mutex_slowlock(struct rt_mutex *lock, int state, struct hrtimer_sleeper *timeout,
				       struct rt_mutex_waiter *waiter)
{
	int ret = 0;

	for (;;) {
		if (try_to_take_rt_mutex(lock, current, waiter))
			break;
		if (state == TASK_INTERRUPTIBLE) {
			/* The time-out wins when both hold. */
			if (timeout && !READ_ONCE(timeout->task)) {
				ret = -ETIMEDOUT;
				break;
			}
			if (signal_pending(current)) {
				ret = -EINTR;
				break;
			}
		}
		raw_spin_unlock_irq(&lock->wait_lock);
		schedule();
		raw_spin_lock_irq(&lock->wait_lock);
		set_current_state(state);
	}
	__set_current_state(TASK_RUNNING);
	return ret;
}

static int __sched rt_mutex_slowlock(struct rt_mutex *lock, int state, struct hrtimer_sleeper *timeout,
				     enum rtmutex_chainwalk chwalk)
{
	struct rt_mutex_waiter waiter;
	unsigned long flags;
	int ret = 0;

	rt_mutex_init_waiter(&waiter);

	raw_spin_lock_irqsave(&lock->wait_lock, flags);
	if (try_to_take_rt_mutex(lock, current, nullptr)) {
		raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
		return 0;
	}

	set_current_state(state);
	if (timeout)
		hrtimer_sleeper_start_expires(timeout, HRTIMER_MODE_ABS);

	ret = task_blocks_on_rt_mutex(lock, &waiter, current, chwalk);
	if (likely(!ret))
		ret = __rt_mutex_slowlock(lock, state, timeout, &waiter);

	if (unlikely(ret)) {
		__set_current_state(TASK_RUNNING);
		remove_waiter(lock, &waiter);
	}
	fixup_rt_mutex_waiters(lock);
	raw_spin_unlock_irqrestore(&lock->wait_lock, flags);

	if (timeout)
		hrtimer_cancel(&timeout->timer);

	if (unlikely(ret == -EDEADLK && chwalk != RT_MUTEX_FULL_CHAINWALK)) {
		/*
		 * A plain locker deadlocked: it can never get the lock, so it sleeps for good. It
		 * does so only after releasing wait_lock with interrupts back on, so that other
		 * lockers of this lock and the rest of the CPU keep working.
		 */
		WARN(1, "rtmutex deadlock detected\n");
		for (;;) {
			set_current_state(TASK_INTERRUPTIBLE);
			schedule();
		}
	}
	return ret;
}

static int rt_mutex_slowtrylock(struct rt_mutex *lock)
{
	unsigned long flags;
	int ret;

	/* Owned (with or without waiters): no need to take wait_lock. */
	if (rt_mutex_owner(lock))
		return 0;

	raw_spin_lock_irqsave(&lock->wait_lock, flags);
	ret = try_to_take_rt_mutex(lock, current, nullptr);
	fixup_rt_mutex_waiters(lock);
	raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
	return ret;
}

/* Give the lock to the top waiter: de-boost, mark "no owner, waiters", queue its wake-up. */
static void mark_wakeup_next_waiter(struct wake_q_head *wake_q, struct rt_mutex *lock)
{
	raw_spin_lock(&current->pi_lock);
	struct rt_mutex_waiter *waiter = rt_mutex_top_waiter(lock);
	rt_mutex_dequeue_pi(current, waiter);
	rt_mutex_adjust_prio(current);
	/* Owner 1: nobody less urgent than the waiter can steal the lock meanwhile. */
	WRITE_ONCE(lock->owner, (struct task_struct *)RT_MUTEX_HAS_WAITERS);
	wake_q_add(wake_q, waiter->task);
	raw_spin_unlock(&current->pi_lock);
}

/* True if a wake-up was queued. */
static bool __sched rt_mutex_slowunlock(struct rt_mutex *lock, struct wake_q_head *wake_q)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&lock->wait_lock, flags);
	while (!rt_mutex_has_waiters(lock)) {
		struct task_struct *owner = rt_mutex_owner(lock);
		clear_rt_mutex_waiters(lock);
		raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
		/* A waiter that arrived meanwhile set bit 0 again and makes this fail. */
		if (rt_mutex_cmpxchg(lock, owner, nullptr))
			return false;
		raw_spin_lock_irqsave(&lock->wait_lock, flags);
	}
	mark_wakeup_next_waiter(wake_q, lock);
	raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
	return true;
}

/* --- public API ----------------------------------------------------------------------------- */

void __rt_mutex_init(struct rt_mutex *lock, const char *name, struct lock_class_key *key)
{
	(void)name;
	(void)key;
	lock->owner = nullptr;
	raw_spin_lock_init(&lock->wait_lock);
	lock->waiters = RB_ROOT_CACHED;
}

void rt_mutex_destroy(struct rt_mutex *lock)
{
	WARN_ON(rt_mutex_is_locked(lock));
}

void rt_mutex_init_waiter(struct rt_mutex_waiter *waiter)
{
	RB_CLEAR_NODE(&waiter->tree_entry);
	RB_CLEAR_NODE(&waiter->pi_tree_entry);
	waiter->task = nullptr;
	waiter->lock = nullptr;
	waiter->prio = MAX_PRIO;
	waiter->deadline = 0;
	waiter->pi_owner = nullptr;
	waiter->pi_prio = MAX_PRIO;
	waiter->pi_deadline = 0;
}

static inline int rt_mutex_lock_state(struct rt_mutex *lock, int state)
{
	_cond_resched();
	if (likely(rt_mutex_cmpxchg(lock, nullptr, current)))
		return 0;
	return rt_mutex_slowlock(lock, state, nullptr, RT_MUTEX_MIN_CHAINWALK);
}

void __sched rt_mutex_lock(struct rt_mutex *lock)
{
	(void)rt_mutex_lock_state(lock, TASK_UNINTERRUPTIBLE);
}

int __sched rt_mutex_lock_interruptible(struct rt_mutex *lock)
{
	return rt_mutex_lock_state(lock, TASK_INTERRUPTIBLE);
}

int __sched rt_mutex_timed_lock(struct rt_mutex *lock, struct hrtimer_sleeper *timeout)
{
	_cond_resched();
	if (likely(rt_mutex_cmpxchg(lock, nullptr, current)))
		return 0;
	return rt_mutex_slowlock(lock, TASK_INTERRUPTIBLE, timeout, RT_MUTEX_MIN_CHAINWALK);
}

int __sched rt_mutex_trylock(struct rt_mutex *lock)
{
	if (WARN_ON_ONCE(in_irq() || in_nmi() || in_serving_softirq()))
		return 0;
	if (likely(rt_mutex_cmpxchg(lock, nullptr, current)))
		return 1;
	return rt_mutex_slowtrylock(lock);
}

void __sched rt_mutex_unlock(struct rt_mutex *lock)
{
	DEFINE_WAKE_Q(wake_q);

	if (likely(rt_mutex_cmpxchg(lock, current, nullptr)))
		return;
	if (rt_mutex_slowunlock(lock, &wake_q))
		rt_mutex_postunlock(&wake_q);
}

void rt_mutex_postunlock(struct wake_q_head *wake_q)
{
	wake_up_q(wake_q);
}

struct task_struct *rt_mutex_next_owner(struct rt_mutex *lock)
{
	struct rt_mutex_waiter *top = rt_mutex_top_waiter(lock);
	return top ? top->task : nullptr;
}

void rt_mutex_adjust_pi(struct task_struct *task)
{
	struct rt_mutex *next_lock;
	unsigned long flags;

	raw_spin_lock_irqsave(&task->pi_lock, flags);
	struct rt_mutex_waiter *waiter = task->pi_blocked_on;
	struct rt_mutex_waiter self = task_to_waiter(task);
	if (!waiter || rt_mutex_waiter_equal(waiter, &self)) {
		raw_spin_unlock_irqrestore(&task->pi_lock, flags);
		return;
	}
	next_lock = waiter->lock;
	raw_spin_unlock_irqrestore(&task->pi_lock, flags);

	get_task_struct(task);
	(void)rt_mutex_adjust_prio_chain(task, RT_MUTEX_MIN_CHAINWALK, nullptr, next_lock, nullptr, task);
}

/* --- futex and proxy operations ------------------------------------------------------------- */

int __rt_mutex_futex_trylock(struct rt_mutex *lock)
{
	int ret = try_to_take_rt_mutex(lock, current, nullptr);
	fixup_rt_mutex_waiters(lock);
	return ret;
}

int rt_mutex_futex_trylock(struct rt_mutex *lock)
{
	return rt_mutex_slowtrylock(lock);
}

bool __rt_mutex_futex_unlock(struct rt_mutex *lock, struct wake_q_head *wake_q)
{
	if (!rt_mutex_has_waiters(lock)) {
		WRITE_ONCE(lock->owner, nullptr);
		return false;
	}
	mark_wakeup_next_waiter(wake_q, lock);
	return true;
}

void rt_mutex_futex_unlock(struct rt_mutex *lock)
{
	DEFINE_WAKE_Q(wake_q);
	unsigned long flags;

	raw_spin_lock_irqsave(&lock->wait_lock, flags);
	bool postunlock = __rt_mutex_futex_unlock(lock, &wake_q);
	raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
	if (postunlock)
		rt_mutex_postunlock(&wake_q);
}

void rt_mutex_init_proxy_locked(struct rt_mutex *lock, struct task_struct *proxy_owner)
{
	__rt_mutex_init(lock, nullptr, nullptr);
	rt_mutex_set_owner(lock, proxy_owner);
}

void rt_mutex_proxy_unlock(struct rt_mutex *lock, struct task_struct *proxy_owner)
{
	(void)proxy_owner;
	rt_mutex_set_owner(lock, nullptr);
}

int __rt_mutex_start_proxy_lock(struct rt_mutex *lock, struct rt_mutex_waiter *waiter, struct task_struct *task)
{
	if (try_to_take_rt_mutex(lock, task, nullptr))
		return 1;

	int ret = task_blocks_on_rt_mutex(lock, waiter, task, RT_MUTEX_FULL_CHAINWALK);
	/* The owner released the lock during the walk: nothing to wait for, no deadlock either. */
	if (ret && !rt_mutex_owner(lock))
		ret = 0;
	return ret;
}

int rt_mutex_start_proxy_lock(struct rt_mutex *lock, struct rt_mutex_waiter *waiter, struct task_struct *task)
{
	raw_spin_lock_irq(&lock->wait_lock);
	int ret = __rt_mutex_start_proxy_lock(lock, waiter, task);
	if (unlikely(ret))
		remove_waiter(lock, waiter);
	fixup_rt_mutex_waiters(lock);
	raw_spin_unlock_irq(&lock->wait_lock);
	return ret;
}

int __sched rt_mutex_wait_proxy_lock(struct rt_mutex *lock, struct hrtimer_sleeper *to,
				     struct rt_mutex_waiter *waiter)
{
	raw_spin_lock_irq(&lock->wait_lock);
	set_current_state(TASK_INTERRUPTIBLE);
	int ret = __rt_mutex_slowlock(lock, TASK_INTERRUPTIBLE, to, waiter);
	fixup_rt_mutex_waiters(lock);
	raw_spin_unlock_irq(&lock->wait_lock);
	return ret;
}

bool rt_mutex_cleanup_proxy_lock(struct rt_mutex *lock, struct rt_mutex_waiter *waiter)
{
	bool cleanup = false;

	raw_spin_lock_irq(&lock->wait_lock);
	try_to_take_rt_mutex(lock, current, waiter);
	if (rt_mutex_owner(lock) != current) {
		remove_waiter(lock, waiter);
		cleanup = true;
	}
	fixup_rt_mutex_waiters(lock);
	raw_spin_unlock_irq(&lock->wait_lock);
	return cleanup;
}
