/* Decrement a counter, taking a lock only for the final transition to zero. */
#include <quarn/kernel.h>
#include <quarn/atomic.h>
#include <quarn/dec_and_lock.h>

namespace {
/* Decrements unless the value is 1; true when it did. */
bool atomic_dec_unless_one(atomic_t *v)
{
	int c = atomic_read(v);

	do {
		if (c == 1)
			return false;
	} while (!atomic_try_cmpxchg(v, &c, c - 1));
	return true;
}
}

int _atomic_dec_and_lock(atomic_t *atomic, spinlock_t *lock)
{
	if (atomic_dec_unless_one(atomic))
		return 0;

	spin_lock(lock);
	if (atomic_dec_and_test(atomic))
		return 1;
	spin_unlock(lock);
	return 0;
}

int _atomic_dec_and_lock_irqsave(atomic_t *atomic, spinlock_t *lock, unsigned long *flags)
{
	if (atomic_dec_unless_one(atomic))
		return 0;

	spin_lock_irqsave(lock, *flags);
	if (atomic_dec_and_test(atomic))
		return 1;
	spin_unlock_irqrestore(lock, *flags);
	return 0;
}
