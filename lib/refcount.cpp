/* Saturating reference counts: compare-and-exchange loops that refuse to wrap. */
#include <quarn/kernel.h>
#include <quarn/refcount.h>

namespace {
inline bool refcount_try_cmpxchg(refcount_t *r, unsigned int *val, unsigned int new_)
{
	int old = (int)*val;
	bool ok = atomic_try_cmpxchg(&r->refs, &old, (int)new_);
	*val = (unsigned int)old;
	return ok;
}
}

bool refcount_add_not_zero_checked(unsigned int i, refcount_t *r)
{
	unsigned int new_, val = refcount_read(r);

	do {
		if (!val)
			return false;
		if (unlikely(val == REFCOUNT_SATURATED))
			return true;
		new_ = val + i;
		if (new_ < val)
			new_ = REFCOUNT_SATURATED;
	} while (!refcount_try_cmpxchg(r, &val, new_));

	WARN_ONCE(new_ == REFCOUNT_SATURATED, "refcount_t: saturated; leaking memory.\n");
	return true;
}

void refcount_add_checked(unsigned int i, refcount_t *r)
{
	WARN_ONCE(!refcount_add_not_zero_checked(i, r), "refcount_t: addition on 0; use-after-free.\n");
}

bool refcount_inc_not_zero_checked(refcount_t *r)
{
	unsigned int new_, val = refcount_read(r);

	do {
		new_ = val + 1;
		if (!val)
			return false;
		if (unlikely(!new_))
			return true; /* saturated */
	} while (!refcount_try_cmpxchg(r, &val, new_));

	WARN_ONCE(new_ == REFCOUNT_SATURATED, "refcount_t: saturated; leaking memory.\n");
	return true;
}

void refcount_inc_checked(refcount_t *r)
{
	WARN_ONCE(!refcount_inc_not_zero_checked(r), "refcount_t: increment on 0; use-after-free.\n");
}

bool refcount_sub_and_test_checked(unsigned int i, refcount_t *r)
{
	unsigned int new_, val = refcount_read(r);

	do {
		if (unlikely(val == REFCOUNT_SATURATED))
			return false;
		new_ = val - i;
		if (new_ > val) {
			WARN_ONCE(true, "refcount_t: underflow; use-after-free.\n");
			return false;
		}
		/* The exchange is a full barrier: earlier accesses are ordered before the drop. */
	} while (!refcount_try_cmpxchg(r, &val, new_));

	return !new_;
}

bool refcount_dec_and_test_checked(refcount_t *r)
{
	return refcount_sub_and_test_checked(1, r);
}

void refcount_dec_checked(refcount_t *r)
{
	WARN_ONCE(refcount_dec_and_test_checked(r), "refcount_t: decrement hit 0; leaking memory.\n");
}

bool refcount_dec_if_one(refcount_t *r)
{
	int val = 1;
	return atomic_try_cmpxchg(&r->refs, &val, 0);
}

bool refcount_dec_not_one(refcount_t *r)
{
	unsigned int new_, val = refcount_read(r);

	do {
		if (unlikely(val == REFCOUNT_SATURATED))
			return true;
		if (val == 1)
			return false;
		new_ = val - 1;
		if (new_ > val) {
			WARN_ONCE(true, "refcount_t: underflow; use-after-free.\n");
			return true;
		}
	} while (!refcount_try_cmpxchg(r, &val, new_));

	return true;
}

bool refcount_dec_and_lock(refcount_t *r, spinlock_t *lock)
{
	if (refcount_dec_not_one(r))
		return false;

	spin_lock(lock);
	if (!refcount_dec_and_test(r)) {
		spin_unlock(lock);
		return false;
	}
	return true;
}

bool refcount_dec_and_lock_irqsave(refcount_t *r, spinlock_t *lock, unsigned long *flags)
{
	if (refcount_dec_not_one(r))
		return false;

	spin_lock_irqsave(lock, *flags);
	if (!refcount_dec_and_test(r)) {
		spin_unlock_irqrestore(lock, *flags);
		return false;
	}
	return true;
}
