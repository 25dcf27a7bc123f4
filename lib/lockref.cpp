/*
 * Lock-and-count words: a lock-free attempt by compare-and-exchange of the whole word while the
 * lock half is free, and the same operation under the lock otherwise.
 */
#include <quarn/kernel.h>
#include <quarn/lockref.h>

namespace {
/* What the lock-free attempt does after testing a count. */
enum class step {
	apply,     /* exchange in the new word */
	done,      /* the test failed: the result is known without the lock */
	go_locked, /* the test failed: take the lock */
};

constexpr int LOCKREF_RETRIES = 100;

inline bool lock_half_free(const struct lockref &l)
{
	return (u32)l.lock.rlock.raw_lock.val.counter == 0;
}

/*
 * The lock-free attempt: op(new_word, result) tests the count of a copy and changes it. Returns
 * true when the operation is finished (result set), false when it must run under the lock.
 */
template <typename Op> bool lockref_cmpxchg(struct lockref *lockref, int *result, Op op)
{
	struct lockref old;
	int retry = LOCKREF_RETRIES;

	old.lock_count = READ_ONCE(lockref->lock_count);
	while (lock_half_free(old)) {
		struct lockref next = old;

		switch (op(next, result)) {
		case step::done:
			return true;
		case step::go_locked:
			return false;
		case step::apply:
			break;
		}
		if (__atomic_compare_exchange_n(&lockref->lock_count, &old.lock_count,
						next.lock_count, false, __ATOMIC_SEQ_CST,
						__ATOMIC_SEQ_CST))
			return true;
		if (!--retry)
			break;
		cpu_relax();
	}
	return false;
}
}

void lockref_get(struct lockref *lockref)
{
	int unused;

	if (lockref_cmpxchg(lockref, &unused, [](struct lockref &n, int *) {
		    n.count++;
		    return step::apply;
	    }))
		return;

	spin_guard guard(&lockref->lock);
	lockref->count++;
}

int lockref_get_not_zero(struct lockref *lockref)
{
	int ret = 0;

	if (lockref_cmpxchg(lockref, &ret, [](struct lockref &n, int *r) {
		    if (n.count <= 0) {
			    *r = 0;
			    return step::done;
		    }
		    n.count++;
		    *r = 1;
		    return step::apply;
	    }))
		return ret;

	spin_guard guard(&lockref->lock);
	if (lockref->count > 0) {
		lockref->count++;
		return 1;
	}
	return 0;
}

int lockref_get_not_dead(struct lockref *lockref)
{
	int ret = 0;

	if (lockref_cmpxchg(lockref, &ret, [](struct lockref &n, int *r) {
		    if (n.count < 0) {
			    *r = 0;
			    return step::done;
		    }
		    n.count++;
		    *r = 1;
		    return step::apply;
	    }))
		return ret;

	spin_guard guard(&lockref->lock);
	if (lockref->count >= 0) {
		lockref->count++;
		return 1;
	}
	return 0;
}

int lockref_get_or_lock(struct lockref *lockref)
{
	int ret = 0;

	if (lockref_cmpxchg(lockref, &ret, [](struct lockref &n, int *r) {
		    if (n.count <= 0)
			    return step::go_locked;
		    n.count++;
		    *r = 1;
		    return step::apply;
	    }))
		return ret;

	spin_lock(&lockref->lock);
	if (lockref->count <= 0)
		return 0; /* lock held */
	lockref->count++;
	spin_unlock(&lockref->lock);
	return 1;
}

int lockref_put_not_zero(struct lockref *lockref)
{
	int ret = 0;

	if (lockref_cmpxchg(lockref, &ret, [](struct lockref &n, int *r) {
		    if (n.count <= 1) {
			    *r = 0;
			    return step::done;
		    }
		    n.count--;
		    *r = 1;
		    return step::apply;
	    }))
		return ret;

	spin_guard guard(&lockref->lock);
	if (lockref->count > 1) {
		lockref->count--;
		return 1;
	}
	return 0;
}

int lockref_put_or_lock(struct lockref *lockref)
{
	int ret = 0;

	if (lockref_cmpxchg(lockref, &ret, [](struct lockref &n, int *r) {
		    if (n.count <= 1)
			    return step::go_locked;
		    n.count--;
		    *r = 1;
		    return step::apply;
	    }))
		return ret;

	spin_lock(&lockref->lock);
	if (lockref->count <= 1)
		return 0; /* lock held */
	lockref->count--;
	spin_unlock(&lockref->lock);
	return 1;
}

int lockref_put_return(struct lockref *lockref)
{
	int ret = -1;

	if (lockref_cmpxchg(lockref, &ret, [](struct lockref &n, int *r) {
		    if (n.count <= 0) {
			    *r = -1;
			    return step::done;
		    }
		    n.count--;
		    *r = n.count;
		    return step::apply;
	    }))
		return ret;
	return -1;
}

void lockref_mark_dead(struct lockref *lockref)
{
	BUG_ON(!spin_is_locked(&lockref->lock));
	lockref->count = -128;
}
