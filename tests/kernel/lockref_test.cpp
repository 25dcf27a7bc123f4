/* Lock-and-count words on their lock-free and locked paths, and decrement-and-lock. */
#include <quarn/ktest.h>
#include <quarn/lockref.h>
#include <quarn/dec_and_lock.h>

static bool lock_word_clear(const struct lockref &l)
{
	return (u32)l.lock_count == 0;
}

struct lockref_case {
	const char *name;
	int (*op)(struct lockref *);
	int start, ret, after;
	bool holds_lock; /* returns with the lock held */
};

static void lockref_operations(struct ktest *t)
{
	static const lockref_case cases[] = {
		{ "get_not_zero", lockref_get_not_zero, 5, 1, 6, false },
		{ "get_not_zero", lockref_get_not_zero, 0, 0, 0, false },
		{ "get_not_zero", lockref_get_not_zero, -128, 0, -128, false },
		{ "get_not_dead", lockref_get_not_dead, 0, 1, 1, false },
		{ "get_not_dead", lockref_get_not_dead, -128, 0, -128, false },
		{ "get_not_dead", lockref_get_not_dead, -1, 0, -1, false },
		{ "get_or_lock", lockref_get_or_lock, 3, 1, 4, false },
		{ "get_or_lock", lockref_get_or_lock, 0, 0, 0, true },
		{ "get_or_lock", lockref_get_or_lock, -128, 0, -128, true },
		{ "put_not_zero", lockref_put_not_zero, 2, 1, 1, false },
		{ "put_not_zero", lockref_put_not_zero, 1, 0, 1, false },
		{ "put_not_zero", lockref_put_not_zero, 0, 0, 0, false },
		{ "put_or_lock", lockref_put_or_lock, 2, 1, 1, false },
		{ "put_or_lock", lockref_put_or_lock, 1, 0, 1, true },
		{ "put_or_lock", lockref_put_or_lock, 0, 0, 0, true },
		{ "put_return", lockref_put_return, 3, 2, 2, false },
		{ "put_return", lockref_put_return, 1, 0, 0, false },
		{ "put_return", lockref_put_return, 0, -1, 0, false },
		{ "put_return", lockref_put_return, -128, -1, -128, false },
	};

	for (const lockref_case &c : cases) {
		struct lockref l;

		lockref_init(&l, c.start);
		int ret = c.op(&l);
		bool held = spin_is_locked(&l.lock);
		if (ret != c.ret || l.count != c.after || held != c.holds_lock)
			ktest_fail(t, __FILE__, __LINE__, "%s on %d: ret %d count %d held %d", c.name,
				   c.start, ret, l.count, held);
		if (held)
			spin_unlock(&l.lock);
		KEXPECT_TRUE(t, lock_word_clear(l));
	}

	struct lockref l;
	lockref_init(&l, 5);
	lockref_get(&l);
	KEXPECT_EQ(t, l.count, 6);
	KEXPECT_TRUE(t, lock_word_clear(l));
}

/* With the lock busy, the lock-free-only put refuses and nothing changes. */
static void lockref_busy_lock(struct ktest *t)
{
	struct lockref l;

	lockref_init(&l, 4);
	spin_lock(&l.lock);
	KEXPECT_EQ(t, lockref_put_return(&l), -1);
	KEXPECT_EQ(t, l.count, 4);
	/* The holder may change the count with plain stores. */
	l.count = 7;
	spin_unlock(&l.lock);
	KEXPECT_EQ(t, lockref_put_return(&l), 6);

	spin_lock(&l.lock);
	lockref_mark_dead(&l);
	KEXPECT_EQ(t, l.count, -128);
	KEXPECT_TRUE(t, __lockref_is_dead(&l));
	spin_unlock(&l.lock);
	KEXPECT_EQ(t, lockref_get_not_dead(&l), 0);
	KEXPECT_EQ(t, lockref_get_not_zero(&l), 0);
}

static void lockref_atomic_dec_and_lock(struct ktest *t)
{
	static DEFINE_SPINLOCK(lock);
	atomic_t a = ATOMIC_INIT(2);

	KEXPECT_EQ(t, atomic_dec_and_lock(&a, &lock), 0);
	KEXPECT_EQ(t, atomic_read(&a), 1);
	KEXPECT_FALSE(t, spin_is_locked(&lock));

	KASSERT_EQ(t, atomic_dec_and_lock(&a, &lock), 1);
	KEXPECT_EQ(t, atomic_read(&a), 0);
	KEXPECT_TRUE(t, spin_is_locked(&lock));
	spin_unlock(&lock);

	unsigned long flags;
	atomic_set(&a, 1);
	KASSERT_EQ(t, atomic_dec_and_lock_irqsave(&a, &lock, flags), 1);
	KEXPECT_TRUE(t, irqs_disabled());
	spin_unlock_irqrestore(&lock, flags);
	KEXPECT_FALSE(t, irqs_disabled());

	atomic_set(&a, 3);
	KEXPECT_EQ(t, atomic_dec_and_lock_irqsave(&a, &lock, flags), 0);
	KEXPECT_FALSE(t, irqs_disabled());
	KEXPECT_EQ(t, atomic_read(&a), 2);
}

KTEST_SUITE(lockref,
	    KTEST_CASE(lockref_operations),
	    KTEST_CASE(lockref_busy_lock),
	    KTEST_CASE(lockref_atomic_dec_and_lock));
