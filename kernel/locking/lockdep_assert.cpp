/* The predicates behind lockdep_assert_held(): is a lock held as its caller's contract says? */
#include <quarn/kernel.h>
#include <quarn/lockdep.h>
#include <quarn/spinlock.h>
#include <quarn/mutex.h>
#include <quarn/rwsem.h>
#include <quarn/panic.h>
#include <quarn/sched.h>

/* The lock byte, not the whole word: queued waiters alone do not make a lock held. */
bool lockdep_is_held(const struct raw_spinlock *lock)
{
	return !READ_ONCE(debug_locks) || READ_ONCE(lock->raw_lock.locked) != 0;
}

bool lockdep_is_held(const struct spinlock *lock)
{
	return lockdep_is_held(&lock->rlock);
}

bool lockdep_is_held(const struct mutex *lock)
{
	return !READ_ONCE(debug_locks) || __mutex_owner(const_cast<struct mutex *>(lock)) == current;
}

bool lockdep_is_held(const struct rw_semaphore *sem)
{
	return !READ_ONCE(debug_locks) || rwsem_is_locked(const_cast<struct rw_semaphore *>(sem));
}

bool lockdep_is_held_write(const struct rw_semaphore *sem)
{
	if (!READ_ONCE(debug_locks))
		return true;
	unsigned long owner = (unsigned long)atomic_long_read(&sem->owner);
	return (atomic_long_read(&sem->count) & (long)RWSEM_WRITER_LOCKED) &&
	       (struct task_struct *)(owner & ~RWSEM_OWNER_FLAGS_MASK) == current;
}
