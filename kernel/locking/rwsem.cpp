/*
 * Read-write semaphores.
 *
 * Fast paths are one atomic add (readers) or compare-and-exchange (writers) on the count word.
 * Contention spins first (on a running writer, and for a bounded time on readers) through the
 * optimistic spin queue shared with mutexes, then queues in arrival order. A waker lets every
 * queued reader near the front in together (up to 256 per pass); a first-in-line writer that has
 * waited a jiffy (or is real-time) reserves the lock with the hand-off bit.
 */
#include <quarn/kernel.h>
#include <quarn/rwsem.h>
#include <quarn/sched.h>
#include <quarn/sched/clock.h>
#include <quarn/jiffies.h>
#include <quarn/rcupdate.h>
#include <quarn/errno.h>
#include <quarn/bug.h>
#include <asm/processor.h>
#include <asm/paravirt.h>

enum rwsem_waiter_type { RWSEM_WAITING_FOR_WRITE = 0, RWSEM_WAITING_FOR_READ = 1 };
enum rwsem_wake_type { RWSEM_WAKE_ANY = 0, RWSEM_WAKE_READERS = 1, RWSEM_WAKE_READ_OWNED = 2 };
enum owner_state { OWNER_NULL = 1, OWNER_WRITER = 2, OWNER_READER = 4, OWNER_NONSPINNABLE = 8 };
#define OWNER_SPINNABLE (OWNER_NULL | OWNER_WRITER | OWNER_READER)
enum writer_wait_state { WRITER_NOT_FIRST = 0, WRITER_FIRST = 1, WRITER_HANDOFF = 2 };

struct rwsem_waiter {
	struct list_head list;
	struct task_struct *task;
	enum rwsem_waiter_type type;
	unsigned long timeout;
	unsigned long last_rowner;
};

static constexpr unsigned int MAX_READERS_WAKEUP = 256;
static constexpr long RWSEM_LOCK_OR_HANDOFF = (long)(RWSEM_LOCK_MASK | RWSEM_FLAG_HANDOFF);
static constexpr long RWSEM_WRITER_OR_HANDOFF = (long)(RWSEM_WRITER_LOCKED | RWSEM_FLAG_HANDOFF);

/* Real-time tasks (priority below 100) never wait out a spinning reader or a hand-off delay. */
static inline bool task_is_realtime(const struct task_struct *p) { return p->prio < MAX_RT_PRIO; }

/* --- count and owner words ---------------------------------------------------------------- */

static inline long count_add_return(long v, struct rw_semaphore *sem)
{
	return __atomic_add_fetch(&sem->count.counter, v, __ATOMIC_SEQ_CST);
}
static inline long count_fetch_add(long v, struct rw_semaphore *sem)
{
	return __atomic_fetch_add(&sem->count.counter, v, __ATOMIC_SEQ_CST);
}
static inline long count_read(struct rw_semaphore *sem) { return atomic_long_read(&sem->count); }

static inline void rwsem_set_owner(struct rw_semaphore *sem)
{
	atomic_long_set(&sem->owner, (long)current);
}
static inline void rwsem_clear_owner(struct rw_semaphore *sem)
{
	atomic_long_set(&sem->owner, 0);
}
static inline unsigned long rwsem_owner_flags(struct rw_semaphore *sem, struct task_struct **task)
{
	unsigned long owner = (unsigned long)atomic_long_read(&sem->owner);
	*task = (struct task_struct *)(owner & ~RWSEM_OWNER_FLAGS_MASK);
	return owner & RWSEM_OWNER_FLAGS_MASK;
}
static inline bool is_rwsem_reader_owned(struct rw_semaphore *sem)
{
	return atomic_long_read(&sem->owner) & (long)RWSEM_READER_OWNED;
}

/* Owner = @owner as a reader, keeping the readers-no-spin bit the caller passes on. */
static inline void __rwsem_set_reader_owned(struct rw_semaphore *sem, struct task_struct *owner)
{
	unsigned long val = (unsigned long)owner | RWSEM_READER_OWNED |
			    ((unsigned long)atomic_long_read(&sem->owner) & RWSEM_RD_NONSPINNABLE);
	atomic_long_set(&sem->owner, (long)val);
}
static inline void rwsem_set_reader_owned(struct rw_semaphore *sem)
{
	__rwsem_set_reader_owned(sem, current);
}

/* Stop spinning on a reader-owned semaphore: set both no-spin bits if neither is set yet. */
static inline void rwsem_set_nonspinnable(struct rw_semaphore *sem)
{
	long owner = atomic_long_read(&sem->owner);
	do {
		if (!(owner & (long)RWSEM_READER_OWNED))
			break;
		if (owner & (long)RWSEM_NONSPINNABLE)
			break;
	} while (!atomic_long_try_cmpxchg(&sem->owner, &owner, owner | (long)RWSEM_NONSPINNABLE));
}

static inline void rwsem_clear_owner_flag(struct rw_semaphore *sem, unsigned long flag)
{
	atomic_long_andnot((long)flag, &sem->owner);
}

void __init_rwsem(struct rw_semaphore *sem, const char *name, struct lock_class_key *key)
{
	atomic_long_set(&sem->count, 0);
	atomic_long_set(&sem->owner, 0);
	raw_spin_lock_init(&sem->wait_lock);
	INIT_LIST_HEAD(&sem->wait_list);
	osq_lock_init(&sem->osq);
}

static inline bool rwsem_read_trylock(struct rw_semaphore *sem, long *cntp)
{
	*cntp = count_add_return((long)RWSEM_READER_BIAS, sem);
	if (*cntp < 0) {
		/* The reader count ran into bit 63: keep working, through the slow path. */
		WARN_ONCE(1, "rwsem: reader count overflow");
		rwsem_set_nonspinnable(sem);
	}
	if (!(*cntp & (long)RWSEM_READ_FAILED_MASK)) {
		rwsem_set_reader_owned(sem);
		return true;
	}
	return false;
}

static inline bool rwsem_write_trylock(struct rw_semaphore *sem)
{
	long tmp = 0;
	if (atomic_long_try_cmpxchg_acquire(&sem->count, &tmp, (long)RWSEM_WRITER_LOCKED)) {
		rwsem_set_owner(sem);
		return true;
	}
	return false;
}

/* --- waking ------------------------------------------------------------------------------- */

#define rwsem_first_waiter(sem) list_first_entry(&(sem)->wait_list, struct rwsem_waiter, list)

static void rwsem_mark_wake(struct rw_semaphore *sem, enum rwsem_wake_type wake_type,
			    struct wake_q_head *wake_q)
{
	struct rwsem_waiter *waiter = rwsem_first_waiter(sem);

	if (waiter->type == RWSEM_WAITING_FOR_WRITE) {
		/* The writer still competes for the lock when it runs. */
		if (wake_type == RWSEM_WAKE_ANY)
			wake_q_add(wake_q, waiter->task);
		return;
	}

	if (count_read(sem) < 0)
		return;

	long adjustment = 0;
	if (wake_type != RWSEM_WAKE_READ_OWNED) {
		/* Grant the first reader now so that no writer slips in while we gather the rest. */
		adjustment = (long)RWSEM_READER_BIAS;
		long oldcount = count_fetch_add(adjustment, sem);
		if (oldcount & (long)RWSEM_WRITER_MASK) {
			/* A writer took it: undo, and reserve it if the first reader waited long enough. */
			if (!(oldcount & (long)RWSEM_FLAG_HANDOFF) && time_after(jiffies, waiter->timeout)) {
				adjustment -= (long)RWSEM_FLAG_HANDOFF;
			}
			count_add_return(-adjustment, sem);
			return;
		}
		struct task_struct *owner = waiter->task;
		if (waiter->last_rowner & RWSEM_RD_NONSPINNABLE) {
			owner = (struct task_struct *)((unsigned long)owner | RWSEM_RD_NONSPINNABLE);
		}
		atomic_long_set(&sem->owner, (long)((unsigned long)owner | RWSEM_READER_OWNED));
	}

	/* Gather the readers, in order, skipping writers. */
	LIST_HEAD(wlist);
	unsigned int woken = 0;
	struct rwsem_waiter *tmp;
	list_for_each_entry_safe(waiter, tmp, &sem->wait_list, list) {
		if (waiter->type == RWSEM_WAITING_FOR_WRITE)
			continue;
		woken++;
		list_move_tail(&waiter->list, &wlist);
		if (woken >= MAX_READERS_WAKEUP)
			break;
	}

	adjustment = (long)woken * (long)RWSEM_READER_BIAS - adjustment;
	if (list_empty(&sem->wait_list))
		adjustment -= (long)RWSEM_FLAG_WAITERS;
	if (woken && (count_read(sem) & (long)RWSEM_FLAG_HANDOFF))
		adjustment -= (long)RWSEM_FLAG_HANDOFF;
	if (adjustment)
		count_add_return(adjustment, sem);

	list_for_each_entry_safe(waiter, tmp, &wlist, list) {
		struct task_struct *t = waiter->task;
		get_task_struct(t);
		/* After this store the reader may return and its waiter record is gone. */
		smp_store_release(&waiter->task, (struct task_struct *)nullptr);
		wake_q_add_safe(wake_q, t);
	}
}

/* --- optimistic spinning ------------------------------------------------------------------ */

static inline bool owner_on_cpu(struct task_struct *owner)
{
	return READ_ONCE(owner->on_cpu) && !vcpu_is_preempted(task_cpu(owner));
}

static bool rwsem_can_spin_on_owner(struct rw_semaphore *sem, unsigned long nonspinnable)
{
	if (need_resched())
		return false;

	bool ret = true;
	rcu_read_lock();
	struct task_struct *owner;
	unsigned long flags = rwsem_owner_flags(sem, &owner);
	if ((flags & nonspinnable) || (owner && !(flags & RWSEM_READER_OWNED) && !owner_on_cpu(owner)))
		ret = false;
	rcu_read_unlock();
	return ret;
}

static inline enum owner_state rwsem_owner_state(struct task_struct *owner, unsigned long flags,
						 unsigned long nonspinnable)
{
	if (flags & nonspinnable)
		return OWNER_NONSPINNABLE;
	if (flags & RWSEM_READER_OWNED)
		return OWNER_READER;
	return owner ? OWNER_WRITER : OWNER_NULL;
}

static enum owner_state rwsem_spin_on_owner(struct rw_semaphore *sem, unsigned long nonspinnable)
{
	struct task_struct *owner, *new_owner;
	unsigned long flags, new_flags;

	flags = rwsem_owner_flags(sem, &owner);
	enum owner_state state = rwsem_owner_state(owner, flags, nonspinnable);
	if (state != OWNER_WRITER)
		return state;

	rcu_read_lock();
	for (;;) {
		new_flags = rwsem_owner_flags(sem, &new_owner);
		if (new_owner != owner || new_flags != flags) {
			state = rwsem_owner_state(new_owner, new_flags, nonspinnable);
			break;
		}
		barrier();
		if (need_resched() || !owner_on_cpu(owner)) {
			state = OWNER_NONSPINNABLE;
			break;
		}
		cpu_relax();
	}
	rcu_read_unlock();
	return state;
}

static inline bool rwsem_try_write_lock_unqueued(struct rw_semaphore *sem)
{
	long count = count_read(sem);
	while (!(count & RWSEM_LOCK_OR_HANDOFF)) {
		if (atomic_long_try_cmpxchg_acquire(&sem->count, &count, count | (long)RWSEM_WRITER_LOCKED)) {
			rwsem_set_owner(sem);
			return true;
		}
	}
	return false;
}

static inline bool rwsem_try_read_lock_unqueued(struct rw_semaphore *sem)
{
	long count = count_read(sem);
	if (count & RWSEM_WRITER_OR_HANDOFF)
		return false;
	count = count_fetch_add((long)RWSEM_READER_BIAS, sem);
	if (!(count & RWSEM_WRITER_OR_HANDOFF)) {
		rwsem_set_reader_owned(sem);
		return true;
	}
	count_add_return(-(long)RWSEM_READER_BIAS, sem);
	return false;
}

/* How long a writer spins on readers: 10 to 25 microseconds by their number. */
static inline u64 rwsem_rspin_threshold(struct rw_semaphore *sem)
{
	long count = count_read(sem);
	int readers = (int)((unsigned long)count >> RWSEM_READER_SHIFT);
	if (readers > 30)
		readers = 30;
	return local_clock() + (u64)(20 + readers) * 500;
}

static bool rwsem_optimistic_spin(struct rw_semaphore *sem, bool wlock)
{
	bool taken = false;
	int prev_owner_state = OWNER_NULL;
	int loop = 0;
	u64 rspin_threshold = 0;
	unsigned long nonspinnable = wlock ? RWSEM_WR_NONSPINNABLE : RWSEM_RD_NONSPINNABLE;

	if (!osq_lock(&sem->osq))
		goto done;

	for (;;) {
		enum owner_state owner_state = rwsem_spin_on_owner(sem, nonspinnable);
		if (!(owner_state & OWNER_SPINNABLE))
			break;

		taken = wlock ? rwsem_try_write_lock_unqueued(sem) : rwsem_try_read_lock_unqueued(sem);
		if (taken)
			break;

		if (wlock && owner_state == OWNER_READER) {
			/* Spinning on readers is bounded in time; past it, nobody spins on them. */
			if (prev_owner_state != OWNER_READER) {
				struct task_struct *o;
				if (rwsem_owner_flags(sem, &o) & nonspinnable)
					break;
				rspin_threshold = rwsem_rspin_threshold(sem);
				loop = 0;
			} else if (!(++loop & 0xf) && local_clock() > rspin_threshold) {
				rwsem_set_nonspinnable(sem);
				break;
			}
		}

		if (owner_state != OWNER_WRITER) {
			if (need_resched())
				break;
			if (task_is_realtime(current) && prev_owner_state != OWNER_WRITER)
				break;
		}
		prev_owner_state = owner_state;
		cpu_relax();
	}
	osq_unlock(&sem->osq);
done:
	return taken;
}

/* --- slow paths --------------------------------------------------------------------------- */

static int rwsem_down_read_slowpath(struct rw_semaphore *sem, long count, int state)
{
	long adjustment = -(long)RWSEM_READER_BIAS;
	struct rwsem_waiter waiter;
	DEFINE_WAKE_Q(wake_q);
	bool wake = false;

	waiter.last_rowner = (unsigned long)atomic_long_read(&sem->owner);
	if (!(waiter.last_rowner & RWSEM_READER_OWNED))
		waiter.last_rowner &= RWSEM_RD_NONSPINNABLE;

	if (rwsem_can_spin_on_owner(sem, RWSEM_RD_NONSPINNABLE)) {
		count_add_return(-(long)RWSEM_READER_BIAS, sem);
		adjustment = 0;
		if (rwsem_optimistic_spin(sem, false)) {
			/* Readers queued behind may join us. */
			if (count_read(sem) & (long)RWSEM_FLAG_WAITERS) {
				raw_spin_lock_irq(&sem->wait_lock);
				if (!list_empty(&sem->wait_list))
					rwsem_mark_wake(sem, RWSEM_WAKE_READ_OWNED, &wake_q);
				raw_spin_unlock_irq(&sem->wait_lock);
				wake_up_q(&wake_q);
			}
			return 0;
		}
		struct task_struct *o;
		unsigned long flags = rwsem_owner_flags(sem, &o);
		if ((flags & RWSEM_READER_OWNED) &&
		    ((unsigned long)o != (waiter.last_rowner & ~RWSEM_OWNER_FLAGS_MASK)) &&
		    rwsem_try_read_lock_unqueued(sem))
			return 0;
	}

	waiter.task = current;
	waiter.type = RWSEM_WAITING_FOR_READ;
	waiter.timeout = jiffies + 1;

	raw_spin_lock_irq(&sem->wait_lock);
	if (list_empty(&sem->wait_list)) {
		/* Only readers hold it and nobody waits: ours already, bias and all. */
		if (adjustment && !(count_read(sem) & RWSEM_WRITER_OR_HANDOFF)) {
			raw_spin_unlock_irq(&sem->wait_lock);
			rwsem_set_reader_owned(sem);
			return 0;
		}
		adjustment += (long)RWSEM_FLAG_WAITERS;
	}
	list_add_tail(&waiter.list, &sem->wait_list);

	if (adjustment)
		count = count_add_return(adjustment, sem);
	else
		count = count_read(sem);

	if (!(count & (long)RWSEM_LOCK_MASK)) {
		rwsem_clear_owner_flag(sem, RWSEM_WR_NONSPINNABLE);
		wake = true;
	}
	if (wake || (!(count & (long)RWSEM_WRITER_MASK) && (adjustment & (long)RWSEM_FLAG_WAITERS)))
		rwsem_mark_wake(sem, RWSEM_WAKE_ANY, &wake_q);
	raw_spin_unlock_irq(&sem->wait_lock);
	wake_up_q(&wake_q);

	for (;;) {
		set_current_state(state);
		if (!smp_load_acquire(&waiter.task))
			break;
		if (signal_pending_state(state, current)) {
			raw_spin_lock_irq(&sem->wait_lock);
			if (waiter.task)
				goto out_nolock;
			raw_spin_unlock_irq(&sem->wait_lock);
			/* Granted while we looked at the signal. */
			break;
		}
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	return 0;

out_nolock:
	list_del(&waiter.list);
	if (list_empty(&sem->wait_list))
		atomic_long_andnot((long)(RWSEM_FLAG_WAITERS | RWSEM_FLAG_HANDOFF), &sem->count);
	raw_spin_unlock_irq(&sem->wait_lock);
	__set_current_state(TASK_RUNNING);
	return -EINTR;
}

/* With wait_lock held: take the write lock if the rules let this waiter have it. */
static bool rwsem_try_write_lock(struct rw_semaphore *sem, enum writer_wait_state wstate)
{
	long count = count_read(sem);
	long n;

	do {
		bool has_handoff = count & (long)RWSEM_FLAG_HANDOFF;
		if (has_handoff && wstate == WRITER_NOT_FIRST)
			return false;
		n = count;
		if (count & (long)RWSEM_LOCK_MASK) {
			if (has_handoff || wstate != WRITER_HANDOFF)
				return false;
			n |= (long)RWSEM_FLAG_HANDOFF;
		} else {
			n |= (long)RWSEM_WRITER_LOCKED;
			n &= ~(long)RWSEM_FLAG_HANDOFF;
			if (list_is_singular(&sem->wait_list))
				n &= ~(long)RWSEM_FLAG_WAITERS;
		}
	} while (!atomic_long_try_cmpxchg_acquire(&sem->count, &count, n));

	if (n & (long)RWSEM_FLAG_HANDOFF)
		return false;
	rwsem_set_owner(sem);
	return true;
}

static int rwsem_down_write_slowpath(struct rw_semaphore *sem, int state)
{
	struct rwsem_waiter waiter;
	DEFINE_WAKE_Q(wake_q);
	enum writer_wait_state wstate;
	bool disable_rspin;

	if (rwsem_can_spin_on_owner(sem, RWSEM_WR_NONSPINNABLE) && rwsem_optimistic_spin(sem, true))
		return 0;

	disable_rspin = atomic_long_read(&sem->owner) & (long)RWSEM_NONSPINNABLE;

	waiter.task = current;
	waiter.type = RWSEM_WAITING_FOR_WRITE;
	waiter.timeout = jiffies + 1;

	raw_spin_lock_irq(&sem->wait_lock);
	wstate = list_empty(&sem->wait_list) ? WRITER_FIRST : WRITER_NOT_FIRST;
	list_add_tail(&waiter.list, &sem->wait_list);

	if (wstate == WRITER_NOT_FIRST) {
		long count = count_read(sem);
		if (!(count & (long)RWSEM_WRITER_MASK)) {
			rwsem_mark_wake(sem, (count & (long)RWSEM_READER_MASK) ? RWSEM_WAKE_READERS
									    : RWSEM_WAKE_ANY,
					&wake_q);
			if (wake_q.first != WAKE_Q_TAIL) {
				raw_spin_unlock_irq(&sem->wait_lock);
				wake_up_q(&wake_q);
				wake_q_init(&wake_q);
				raw_spin_lock_irq(&sem->wait_lock);
			}
		}
	} else {
		atomic_long_or((long)RWSEM_FLAG_WAITERS, &sem->count);
	}

	set_current_state(state);
	for (;;) {
		if (rwsem_try_write_lock(sem, wstate))
			break;
		raw_spin_unlock_irq(&sem->wait_lock);

		/* With the lock reserved, spin for it rather than sleep if its owner is leaving. */
		if (wstate == WRITER_HANDOFF && rwsem_spin_on_owner(sem, RWSEM_NONSPINNABLE) == OWNER_NULL)
			goto trylock_again;

		for (;;) {
			if (signal_pending_state(state, current))
				goto out_nolock;
			schedule();
			set_current_state(state);
			if (wstate == WRITER_HANDOFF)
				break;
			if (wstate == WRITER_NOT_FIRST && rwsem_first_waiter(sem) == &waiter)
				wstate = WRITER_FIRST;
			if (!(count_read(sem) & (long)RWSEM_LOCK_MASK))
				break;
			if (wstate == WRITER_FIRST && (task_is_realtime(current) || time_after(jiffies, waiter.timeout))) {
				wstate = WRITER_HANDOFF;
				break;
			}
		}
trylock_again:
		raw_spin_lock_irq(&sem->wait_lock);
	}
	__set_current_state(TASK_RUNNING);
	list_del(&waiter.list);
	if (disable_rspin)
		atomic_long_or((long)RWSEM_RD_NONSPINNABLE, &sem->owner);
	raw_spin_unlock_irq(&sem->wait_lock);
	return 0;

out_nolock:
	__set_current_state(TASK_RUNNING);
	raw_spin_lock_irq(&sem->wait_lock);
	list_del(&waiter.list);
	if (wstate == WRITER_HANDOFF)
		count_add_return(-(long)RWSEM_FLAG_HANDOFF, sem);
	if (list_empty(&sem->wait_list))
		atomic_long_andnot((long)RWSEM_FLAG_WAITERS, &sem->count);
	else
		rwsem_mark_wake(sem, RWSEM_WAKE_ANY, &wake_q);
	raw_spin_unlock_irq(&sem->wait_lock);
	wake_up_q(&wake_q);
	return -EINTR;
}

static void rwsem_wake(struct rw_semaphore *sem)
{
	unsigned long flags;
	DEFINE_WAKE_Q(wake_q);

	raw_spin_lock_irqsave(&sem->wait_lock, flags);
	if (!list_empty(&sem->wait_list))
		rwsem_mark_wake(sem, RWSEM_WAKE_ANY, &wake_q);
	raw_spin_unlock_irqrestore(&sem->wait_lock, flags);
	wake_up_q(&wake_q);
}

static void rwsem_downgrade_wake(struct rw_semaphore *sem)
{
	unsigned long flags;
	DEFINE_WAKE_Q(wake_q);

	raw_spin_lock_irqsave(&sem->wait_lock, flags);
	if (!list_empty(&sem->wait_list))
		rwsem_mark_wake(sem, RWSEM_WAKE_READ_OWNED, &wake_q);
	raw_spin_unlock_irqrestore(&sem->wait_lock, flags);
	wake_up_q(&wake_q);
}

/* --- entry points ------------------------------------------------------------------------- */

static inline int __down_read_common(struct rw_semaphore *sem, int state)
{
	long count;
	if (!rwsem_read_trylock(sem, &count))
		return rwsem_down_read_slowpath(sem, count, state);
	return 0;
}

void __down_read(struct rw_semaphore *sem)
{
	(void)__down_read_common(sem, TASK_UNINTERRUPTIBLE);
}

void down_read(struct rw_semaphore *sem)
{
	might_sleep();
	_cond_resched();
	__down_read(sem);
}

int down_read_interruptible(struct rw_semaphore *sem)
{
	might_sleep();
	_cond_resched();
	return __down_read_common(sem, TASK_INTERRUPTIBLE);
}

int down_read_killable(struct rw_semaphore *sem)
{
	might_sleep();
	_cond_resched();
	return __down_read_common(sem, TASK_KILLABLE);
}

int down_read_trylock(struct rw_semaphore *sem)
{
	long tmp = 0;
	do {
		if (atomic_long_try_cmpxchg_acquire(&sem->count, &tmp, tmp + (long)RWSEM_READER_BIAS)) {
			rwsem_set_reader_owned(sem);
			return 1;
		}
	} while (!(tmp & (long)RWSEM_READ_FAILED_MASK));
	return 0;
}

void down_write(struct rw_semaphore *sem)
{
	might_sleep();
	_cond_resched();
	if (!rwsem_write_trylock(sem))
		(void)rwsem_down_write_slowpath(sem, TASK_UNINTERRUPTIBLE);
}

int down_write_killable(struct rw_semaphore *sem)
{
	might_sleep();
	_cond_resched();
	if (rwsem_write_trylock(sem))
		return 0;
	return rwsem_down_write_slowpath(sem, TASK_KILLABLE);
}

int down_write_trylock(struct rw_semaphore *sem)
{
	return rwsem_write_trylock(sem);
}

void __up_read(struct rw_semaphore *sem)
{
	long tmp = count_add_return(-(long)RWSEM_READER_BIAS, sem);
	if ((tmp & (long)(RWSEM_LOCK_MASK | RWSEM_FLAG_WAITERS)) == (long)RWSEM_FLAG_WAITERS) {
		rwsem_clear_owner_flag(sem, RWSEM_WR_NONSPINNABLE);
		rwsem_wake(sem);
	}
}

void up_read(struct rw_semaphore *sem)
{
	__up_read(sem);
}

void up_write(struct rw_semaphore *sem)
{
	rwsem_clear_owner(sem);
	long tmp = count_fetch_add(-(long)RWSEM_WRITER_LOCKED, sem);
	if (tmp & (long)RWSEM_FLAG_WAITERS)
		rwsem_wake(sem);
}

void downgrade_write(struct rw_semaphore *sem)
{
	/* Writer bit off, one reader on, in one add. */
	long tmp = count_fetch_add(-(long)RWSEM_WRITER_LOCKED + (long)RWSEM_READER_BIAS, sem);
	rwsem_set_reader_owned(sem);
	if (tmp & (long)RWSEM_FLAG_WAITERS)
		rwsem_downgrade_wake(sem);
}
