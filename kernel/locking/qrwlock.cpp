/*
 * The queued read-write lock's slow paths. Waiters line up in the lock's wait_lock, so
 * task-context readers and writers are served in arrival order; a writer first announces
 * itself (so new readers queue behind it) and then waits for the readers to drain.
 */
#include <quarn/kernel.h>
#include <quarn/rwlock.h>
#include <quarn/preempt.h>
#include <asm/processor.h>
#include <asm/preempt.h>

static __always_inline int cnts_acquire(arch_rwlock_t *lock)
{
	return __atomic_load_n(&lock->cnts.counter, __ATOMIC_ACQUIRE);
}

void queued_read_lock_slowpath(arch_rwlock_t *lock)
{
	/*
	 * In interrupt context the reader keeps its count and only waits for a holding writer:
	 * the interrupted code may be a reader of this lock that a waiting writer waits for.
	 */
	if (unlikely(in_interrupt())) {
		while (cnts_acquire(lock) & _QW_LOCKED)
			cpu_relax();
		return;
	}
	__atomic_sub_fetch(&lock->cnts.counter, _QR_BIAS, __ATOMIC_RELAXED);

	arch_spin_lock(&lock->wait_lock);
	__atomic_add_fetch(&lock->cnts.counter, _QR_BIAS, __ATOMIC_RELAXED);
	while (cnts_acquire(lock) & _QW_LOCKED)
		cpu_relax();
	arch_spin_unlock(&lock->wait_lock);
}

void queued_write_lock_slowpath(arch_rwlock_t *lock)
{
	arch_spin_lock(&lock->wait_lock);

	int cnts = 0;
	if (!atomic_read(&lock->cnts) &&
	    __atomic_compare_exchange_n(&lock->cnts.counter, &cnts, _QW_LOCKED, false, __ATOMIC_ACQUIRE,
					__ATOMIC_RELAXED))
		goto unlock;

	/* Announce the writer, then wait until no reader and no holder is left. */
	__atomic_add_fetch(&lock->cnts.counter, _QW_WAITING, __ATOMIC_RELAXED);
	for (;;) {
		cnts = _QW_WAITING;
		if (atomic_read(&lock->cnts) == _QW_WAITING &&
		    __atomic_compare_exchange_n(&lock->cnts.counter, &cnts, _QW_LOCKED, false, __ATOMIC_ACQUIRE,
						__ATOMIC_RELAXED))
			break;
		cpu_relax();
	}
unlock:
	arch_spin_unlock(&lock->wait_lock);
}
