/*
 * Mutexes. The fast paths are one compare-and-exchange of the owner word; everything else is
 * the slow path: optimistic spinning while the owner runs on another CPU, then a FIFO wait list
 * under `wait_lock`, with a hand-off so that a woken first waiter cannot be starved by
 * newcomers. The flag transitions are atomic operations on the owner word, so the fast paths
 * never touch `wait_lock`.
 */
#include <quarn/kernel.h>
#include <quarn/mutex.h>
#include <quarn/ww_mutex.h>
#include <quarn/sched.h>
#include <quarn/rcupdate.h>
#include <quarn/errno.h>
#include <asm/processor.h>
#include <asm/paravirt.h>

void __mutex_init(struct mutex *lock, const char *name, struct lock_class_key *key)
{
	atomic_long_set(&lock->owner, 0);
	spin_lock_init(&lock->wait_lock);
	INIT_LIST_HEAD(&lock->wait_list);
	osq_lock_init(&lock->osq);
}

static inline unsigned long __owner_flags(unsigned long owner) { return owner & MUTEX_FLAGS; }
static inline struct task_struct *__owner_task(unsigned long owner)
{
	return (struct task_struct *)(owner & ~MUTEX_FLAGS);
}

/*
 * Try to take the lock. Returns null on success, otherwise the task that holds it (which may
 * be the current task when the lock is ours but was not handed to us).
 */
static inline struct task_struct *__mutex_trylock_or_owner(struct mutex *lock)
{
	unsigned long curr = (unsigned long)current;
	long owner = atomic_long_read(&lock->owner);

	for (;;) {
		unsigned long flags = __owner_flags(owner);
		unsigned long task = owner & ~MUTEX_FLAGS;

		if (task) {
			if (task != curr)
				break;
			/* Ours only when it was handed to us: take the pick-up. */
			if (!(flags & MUTEX_FLAG_PICKUP))
				break;
			flags &= ~MUTEX_FLAG_PICKUP;
		}
		/* Taking the lock clears a hand-off request; the waiters bit stays. */
		flags &= ~MUTEX_FLAG_HANDOFF;
		if (atomic_long_try_cmpxchg_acquire(&lock->owner, &owner, (long)(curr | flags)))
			return nullptr;
	}
	return __owner_task(owner);
}

static inline bool __mutex_trylock(struct mutex *lock)
{
	return !__mutex_trylock_or_owner(lock);
}

static inline bool __mutex_trylock_fast(struct mutex *lock)
{
	long zero = 0;
	return atomic_long_try_cmpxchg_acquire(&lock->owner, &zero, (long)current);
}

static inline bool __mutex_unlock_fast(struct mutex *lock)
{
	long curr = (long)current;
	return atomic_long_try_cmpxchg_release(&lock->owner, &curr, 0);
}

static inline void __mutex_set_flag(struct mutex *lock, unsigned long flag)
{
	atomic_long_or((long)flag, &lock->owner);
}

static inline void __mutex_clear_flag(struct mutex *lock, unsigned long flag)
{
	atomic_long_andnot((long)flag, &lock->owner);
}

static inline bool __mutex_waiter_is_first(struct mutex *lock, struct mutex_waiter *waiter)
{
	return list_first_entry(&lock->wait_list, struct mutex_waiter, list) == waiter;
}

static void __mutex_add_waiter(struct mutex *lock, struct mutex_waiter *waiter, struct list_head *list)
{
	list_add_tail(&waiter->list, list);
	if (__mutex_waiter_is_first(lock, waiter))
		__mutex_set_flag(lock, MUTEX_FLAG_WAITERS);
}

static void __mutex_remove_waiter(struct mutex *lock, struct mutex_waiter *waiter)
{
	list_del(&waiter->list);
	if (list_empty(&lock->wait_list))
		__mutex_clear_flag(lock, MUTEX_FLAGS);
}

/*
 * Hand the lock to @task: the owner becomes @task with the pick-up bit (and the waiters bit as
 * it stands). Called by the owner with `wait_lock` held after it saw the hand-off request.
 */
static void __mutex_handoff(struct mutex *lock, struct task_struct *task)
{
	long owner = atomic_long_read(&lock->owner);

	for (;;) {
		long n = (owner & (long)MUTEX_FLAG_WAITERS) | (long)task;
		if (task)
			n |= (long)MUTEX_FLAG_PICKUP;
		if (atomic_long_try_cmpxchg_release(&lock->owner, &owner, n))
			break;
	}
}

/* --- wound/wait additions ---------------------------------------------------------------- */

static inline struct ww_mutex *to_ww_mutex(struct mutex *lock)
{
	return container_of(lock, struct ww_mutex, base);
}

/* @a is younger than @b: its ticket was drawn later. */
static inline bool __ww_ctx_stamp_after(struct ww_acquire_ctx *a, struct ww_acquire_ctx *b)
{
	return (long)(a->stamp - b->stamp) > 0;
}

/* Spinning stops when it could only delay the deadlock checks of the sleeping path. */
static bool ww_mutex_spin_allowed(struct mutex *lock, struct ww_acquire_ctx *ww_ctx,
				  struct mutex_waiter *waiter)
{
	struct ww_mutex *ww = to_ww_mutex(lock);
	if (ww_ctx->acquired > 0 && READ_ONCE(ww->ctx))
		return false;
	if (!waiter && (atomic_long_read(&lock->owner) & (long)MUTEX_FLAG_WAITERS))
		return false;
	if (waiter && !__mutex_waiter_is_first(lock, waiter))
		return false;
	return true;
}

/* Wait-die: tell a younger waiter that holds locks to back off. */
static bool __ww_mutex_die(struct mutex *lock, struct mutex_waiter *waiter, struct ww_acquire_ctx *ww_ctx)
{
	if (!ww_ctx->is_wait_die)
		return false;
	if (waiter->ww_ctx->acquired > 0 && __ww_ctx_stamp_after(waiter->ww_ctx, ww_ctx)) {
		wake_up_process(waiter->task);
		return true;
	}
	return false;
}

/* Wound-wait: an older context that needs the lock marks a younger holder. */
static bool __ww_mutex_wound(struct mutex *lock, struct ww_acquire_ctx *ww_ctx,
			     struct ww_acquire_ctx *hold_ctx)
{
	struct task_struct *owner = __mutex_owner(lock);

	if (!hold_ctx)
		return false;
	if (!owner)
		return false;
	if (ww_ctx->acquired > 0 && __ww_ctx_stamp_after(hold_ctx, ww_ctx)) {
		hold_ctx->wounded = 1;
		/* The owner notices at its next contended lock; wake it if it sleeps on one. */
		if (owner != current)
			wake_up_process(owner);
		return true;
	}
	return false;
}

/* With wait_lock held: let waiters that must back off because of @ww_ctx know. */
static void __ww_mutex_check_waiters(struct mutex *lock, struct ww_acquire_ctx *ww_ctx)
{
	struct mutex_waiter *cur;
	list_for_each_entry(cur, &lock->wait_list, list) {
		if (!cur->ww_ctx)
			continue;
		if (__ww_mutex_die(lock, cur, ww_ctx) || __ww_mutex_wound(lock, cur->ww_ctx, ww_ctx))
			break;
		if (ww_ctx->is_wait_die)
			break;
	}
}

/* The lock was taken with @ctx: record it, and let waiters that must back off know. */
static void ww_mutex_set_context_fastpath(struct ww_mutex *lock, struct ww_acquire_ctx *ctx)
{
	ctx->acquired++;
	WRITE_ONCE(lock->ctx, ctx);
	smp_mb();
	if (likely(!(atomic_long_read(&lock->base.owner) & (long)MUTEX_FLAG_WAITERS)))
		return;
	spin_lock(&lock->base.wait_lock);
	__ww_mutex_check_waiters(&lock->base, ctx);
	spin_unlock(&lock->base.wait_lock);
}

/* Under wait_lock, on every pass of the sleeping loop: must this context back off? */
static int __ww_mutex_check_kill(struct mutex *lock, struct mutex_waiter *waiter, struct ww_acquire_ctx *ctx)
{
	struct ww_mutex *ww = to_ww_mutex(lock);

	if (ctx->acquired == 0)
		return 0;
	if (!ctx->is_wait_die) {
		if (ctx->wounded)
			return -EDEADLK;
		return 0;
	}
	struct ww_acquire_ctx *hold_ctx = READ_ONCE(ww->ctx);
	if (hold_ctx && __ww_ctx_stamp_after(ctx, hold_ctx))
		return -EDEADLK;
	/* Any waiter with a context ahead of us is older (the list is in stamp order). */
	for (struct list_head *p = waiter->list.prev; p != &lock->wait_list; p = p->prev) {
		if (list_entry(p, struct mutex_waiter, list)->ww_ctx)
			return -EDEADLK;
	}
	return 0;
}

/*
 * Queue @waiter by stamp: behind every older context, ahead of younger ones (waiters without a
 * context keep their place). In wait-die mode a context holding locks that meets an older waiter
 * backs off at once, and younger waiters it passes are told to back off.
 */
static int __ww_mutex_add_waiter(struct mutex_waiter *waiter, struct mutex *lock, struct ww_acquire_ctx *ww_ctx)
{
	struct list_head *pos = &lock->wait_list;
	bool is_wait_die = ww_ctx->is_wait_die;
	struct mutex_waiter *cur;

	list_for_each_entry_reverse(cur, &lock->wait_list, list) {
		if (!cur->ww_ctx)
			continue;
		if (__ww_ctx_stamp_after(ww_ctx, cur->ww_ctx)) {
			if (is_wait_die && ww_ctx->acquired > 0)
				return -EDEADLK;
			break;
		}
		pos = &cur->list;
		(void)__ww_mutex_die(lock, cur, ww_ctx);
	}

	list_add_tail(&waiter->list, pos);
	if (__mutex_waiter_is_first(lock, waiter))
		__mutex_set_flag(lock, MUTEX_FLAG_WAITERS);

	if (!is_wait_die) {
		smp_mb();
		(void)__ww_mutex_wound(lock, ww_ctx, to_ww_mutex(lock)->ctx);
	}
	return 0;
}

/* --- optimistic spinning ------------------------------------------------------------------ */

static inline bool owner_not_running(struct task_struct *owner)
{
	return !READ_ONCE(owner->on_cpu) || vcpu_is_preempted(task_cpu(owner));
}

/* Spin while @owner holds the lock and runs. True when the owner changed. */
static bool mutex_spin_on_owner(struct mutex *lock, struct task_struct *owner,
				struct ww_acquire_ctx *ww_ctx, struct mutex_waiter *waiter)
{
	bool ret = true;

	/* The owner's task record stays valid while we look at it. */
	rcu_read_lock();
	while (__mutex_owner(lock) == owner) {
		barrier();
		if (owner_not_running(owner) || need_resched()) {
			ret = false;
			break;
		}
		if (ww_ctx && !ww_mutex_spin_allowed(lock, ww_ctx, waiter)) {
			ret = false;
			break;
		}
		cpu_relax();
	}
	rcu_read_unlock();
	return ret;
}

/* Whether spinning is worth starting: the owner (if any) is running on a CPU. */
static inline bool mutex_can_spin_on_owner(struct mutex *lock)
{
	if (need_resched())
		return false;

	bool retval = true;
	rcu_read_lock();
	struct task_struct *owner = __mutex_owner(lock);
	if (owner)
		retval = !owner_not_running(owner);
	rcu_read_unlock();
	return retval;
}

/*
 * Spin for the lock. Without @waiter the caller is not queued yet and joins the spin queue
 * first; with @waiter (first in the list) it spins directly, the spin queue would only delay it.
 */
static bool mutex_optimistic_spin(struct mutex *lock, struct ww_acquire_ctx *ww_ctx,
				  struct mutex_waiter *waiter)
{
	if (!waiter) {
		if (!mutex_can_spin_on_owner(lock))
			goto fail;
		if (!osq_lock(&lock->osq))
			goto fail;
	}

	for (;;) {
		struct task_struct *owner = __mutex_trylock_or_owner(lock);
		if (!owner)
			break;
		if (!mutex_spin_on_owner(lock, owner, ww_ctx, waiter))
			goto fail_unlock;
		cpu_relax();
	}

	if (!waiter)
		osq_unlock(&lock->osq);
	return true;

fail_unlock:
	if (!waiter)
		osq_unlock(&lock->osq);
fail:
	/* We gave up because we must reschedule: do it now rather than sleep on the lock. */
	if (need_resched()) {
		__set_current_state(TASK_RUNNING);
		schedule_preempt_disabled();
	}
	return false;
}

/* --- slow paths --------------------------------------------------------------------------- */

static int __mutex_lock_common(struct mutex *lock, long state, struct ww_acquire_ctx *ww_ctx)
{
	struct mutex_waiter waiter;
	struct ww_mutex *ww = ww_ctx ? to_ww_mutex(lock) : nullptr;
	bool first = false;
	int ret;

	if (ww_ctx) {
		if (unlikely(ww_ctx == READ_ONCE(ww->ctx)))
			return -EALREADY;
		/* A context that holds nothing starts afresh: a wound no longer matters. */
		if (ww_ctx->acquired == 0)
			ww_ctx->wounded = 0;
	}

	if (__mutex_trylock(lock) || mutex_optimistic_spin(lock, ww_ctx, nullptr)) {
		if (ww_ctx)
			ww_mutex_set_context_fastpath(ww, ww_ctx);
		return 0;
	}

	spin_lock(&lock->wait_lock);
	if (__mutex_trylock(lock)) {
		if (ww_ctx)
			__ww_mutex_check_waiters(lock, ww_ctx);
		goto skip_wait;
	}

	waiter.task = current;
	waiter.ww_ctx = ww_ctx;
	if (!ww_ctx) {
		__mutex_add_waiter(lock, &waiter, &lock->wait_list);
	} else {
		ret = __ww_mutex_add_waiter(&waiter, lock, ww_ctx);
		if (ret) {
			spin_unlock(&lock->wait_lock);
			return ret;
		}
	}

	set_current_state(state);
	for (;;) {
		/* Checked under wait_lock so that a hand-off to us is never missed. */
		if (__mutex_trylock(lock))
			goto acquired;

		if (signal_pending_state(state, current)) {
			ret = -EINTR;
			goto err;
		}

		if (ww_ctx) {
			ret = __ww_mutex_check_kill(lock, &waiter, ww_ctx);
			if (ret)
				goto err;
		}

		spin_unlock(&lock->wait_lock);
		schedule_preempt_disabled();

		/* Woken once as the first waiter: from now on unlock hands the lock to us. */
		if (!first && __mutex_waiter_is_first(lock, &waiter)) {
			first = true;
			__mutex_set_flag(lock, MUTEX_FLAG_HANDOFF);
		}

		set_current_state(state);
		if (__mutex_trylock(lock) || (first && mutex_optimistic_spin(lock, ww_ctx, &waiter)))
			break;

		spin_lock(&lock->wait_lock);
	}
	spin_lock(&lock->wait_lock);
acquired:
	__set_current_state(TASK_RUNNING);
	if (ww_ctx && !ww_ctx->is_wait_die && !__mutex_waiter_is_first(lock, &waiter))
		__ww_mutex_check_waiters(lock, ww_ctx);
	__mutex_remove_waiter(lock, &waiter);
skip_wait:
	if (ww_ctx) {
		ww_ctx->acquired++;
		WRITE_ONCE(ww->ctx, ww_ctx);
	}
	spin_unlock(&lock->wait_lock);
	return 0;

err:
	__set_current_state(TASK_RUNNING);
	__mutex_remove_waiter(lock, &waiter);
	spin_unlock(&lock->wait_lock);
	return ret;
}

static noinline void __mutex_lock_slowpath(struct mutex *lock)
{
	(void)__mutex_lock_common(lock, TASK_UNINTERRUPTIBLE, nullptr);
}

static noinline int __mutex_lock_interruptible_slowpath(struct mutex *lock)
{
	return __mutex_lock_common(lock, TASK_INTERRUPTIBLE, nullptr);
}

static noinline int __mutex_lock_killable_slowpath(struct mutex *lock)
{
	return __mutex_lock_common(lock, TASK_KILLABLE, nullptr);
}

static noinline void __mutex_unlock_slowpath(struct mutex *lock)
{
	struct task_struct *next = nullptr;
	DEFINE_WAKE_Q(wake_q);

	long owner = atomic_long_read(&lock->owner);
	for (;;) {
		if (owner & (long)MUTEX_FLAG_HANDOFF)
			break;
		/* Release, keeping the flags for the waiters to see. */
		if (atomic_long_try_cmpxchg_release(&lock->owner, &owner, (long)__owner_flags(owner))) {
			if (owner & (long)MUTEX_FLAG_WAITERS)
				break;
			return;
		}
	}

	spin_lock(&lock->wait_lock);
	if (!list_empty(&lock->wait_list)) {
		struct mutex_waiter *waiter =
			list_first_entry(&lock->wait_list, struct mutex_waiter, list);
		next = waiter->task;
		wake_q_add(&wake_q, next);
	}
	if (owner & (long)MUTEX_FLAG_HANDOFF)
		__mutex_handoff(lock, next);
	spin_unlock(&lock->wait_lock);

	wake_up_q(&wake_q);
}

/* --- entry points ------------------------------------------------------------------------- */

void mutex_lock(struct mutex *lock)
{
	might_sleep();
	if (!__mutex_trylock_fast(lock))
		__mutex_lock_slowpath(lock);
}

int mutex_lock_interruptible(struct mutex *lock)
{
	might_sleep();
	if (__mutex_trylock_fast(lock))
		return 0;
	return __mutex_lock_interruptible_slowpath(lock);
}

int mutex_lock_killable(struct mutex *lock)
{
	might_sleep();
	if (__mutex_trylock_fast(lock))
		return 0;
	return __mutex_lock_killable_slowpath(lock);
}

void mutex_lock_io(struct mutex *lock)
{
	int token = io_schedule_prepare();
	mutex_lock(lock);
	io_schedule_finish(token);
}

int mutex_trylock(struct mutex *lock)
{
	return __mutex_trylock(lock);
}

enum mutex_trylock_recursive_enum mutex_trylock_recursive(struct mutex *lock)
{
	if (__mutex_owner(lock) == current)
		return MUTEX_TRYLOCK_RECURSIVE;
	return mutex_trylock(lock) ? MUTEX_TRYLOCK_SUCCESS : MUTEX_TRYLOCK_FAILED;
}

void mutex_unlock(struct mutex *lock)
{
	if (__mutex_unlock_fast(lock))
		return;
	__mutex_unlock_slowpath(lock);
}

int atomic_dec_and_mutex_lock(atomic_t *cnt, struct mutex *lock)
{
	/* Not the last reference: drop it without the lock. */
	int old = atomic_read(cnt);
	while (old != 1) {
		if (atomic_try_cmpxchg(cnt, &old, old - 1))
			return 0;
	}

	mutex_lock(lock);
	if (!atomic_dec_and_test(cnt)) {
		mutex_unlock(lock);
		return 0;
	}
	return 1;
}

/* --- wound/wait entry points -------------------------------------------------------------- */

static noinline int __ww_mutex_lock_slowpath(struct ww_mutex *lock, struct ww_acquire_ctx *ctx)
{
	return __mutex_lock_common(&lock->base, TASK_UNINTERRUPTIBLE, ctx);
}

static noinline int __ww_mutex_lock_interruptible_slowpath(struct ww_mutex *lock, struct ww_acquire_ctx *ctx)
{
	return __mutex_lock_common(&lock->base, TASK_INTERRUPTIBLE, ctx);
}

int ww_mutex_lock(struct ww_mutex *lock, struct ww_acquire_ctx *ctx)
{
	_cond_resched();
	if (__mutex_trylock_fast(&lock->base)) {
		if (ctx)
			ww_mutex_set_context_fastpath(lock, ctx);
		return 0;
	}
	if (!ctx) {
		__mutex_lock_slowpath(&lock->base);
		return 0;
	}
	return __ww_mutex_lock_slowpath(lock, ctx);
}

int ww_mutex_lock_interruptible(struct ww_mutex *lock, struct ww_acquire_ctx *ctx)
{
	_cond_resched();
	if (__mutex_trylock_fast(&lock->base)) {
		if (ctx)
			ww_mutex_set_context_fastpath(lock, ctx);
		return 0;
	}
	if (!ctx)
		return __mutex_lock_interruptible_slowpath(&lock->base);
	return __ww_mutex_lock_interruptible_slowpath(lock, ctx);
}

void ww_mutex_unlock(struct ww_mutex *lock)
{
	/* Forget the context before the lock can pass to anyone else. */
	if (lock->ctx) {
		if (lock->ctx->acquired > 0)
			lock->ctx->acquired--;
		lock->ctx = nullptr;
	}
	mutex_unlock(&lock->base);
}
