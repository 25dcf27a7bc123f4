/* Mutexes: the owner word through the fast paths, trylock forms and the counter helper. */
#include <quarn/ktest.h>
#include <quarn/mutex.h>
#include <quarn/sched.h>
#include <quarn/ww_mutex.h>
#include <quarn/errno.h>

static DEFINE_MUTEX(static_mutex);

static void mutex_fast_paths_touch_only_the_owner_word(struct ktest *t)
{
	struct mutex m;
	mutex_init(&m);
	KEXPECT_FALSE(t, mutex_is_locked(&m));

	mutex_lock(&m);
	KEXPECT_EQ(t, (unsigned long)atomic_long_read(&m.owner), (unsigned long)current);
	KEXPECT_TRUE(t, list_empty(&m.wait_list));
	KEXPECT_FALSE(t, mutex_trylock(&m)); /* not recursive */
	KEXPECT_EQ(t, mutex_trylock_recursive(&m), MUTEX_TRYLOCK_RECURSIVE);
	KEXPECT_EQ(t, (unsigned long)atomic_long_read(&m.owner), (unsigned long)current);
	mutex_unlock(&m);
	KEXPECT_EQ(t, atomic_long_read(&m.owner), 0L);

	KEXPECT_EQ(t, mutex_trylock_recursive(&m), MUTEX_TRYLOCK_SUCCESS);
	mutex_unlock(&m);
	KEXPECT_EQ(t, mutex_lock_interruptible(&m), 0);
	mutex_unlock(&m);
	KEXPECT_EQ(t, mutex_lock_killable(&static_mutex), 0);
	KEXPECT_TRUE(t, mutex_is_locked(&static_mutex));
	mutex_unlock(&static_mutex);
	{
		mutex_guard g(&static_mutex);
		KEXPECT_TRUE(t, mutex_is_locked(&static_mutex));
	}
	KEXPECT_FALSE(t, mutex_is_locked(&static_mutex));
}

static void mutex_pickup_bit_is_taken_only_by_its_task(struct ktest *t)
{
	struct mutex m;
	mutex_init(&m);
	/* Handed to us: our trylock takes it and clears the pick-up bit, keeping the waiters bit. */
	atomic_long_set(&m.owner, (long)current | MUTEX_FLAG_PICKUP | MUTEX_FLAG_WAITERS);
	KEXPECT_TRUE(t, mutex_trylock(&m));
	KEXPECT_EQ(t, (unsigned long)atomic_long_read(&m.owner), (unsigned long)current | MUTEX_FLAG_WAITERS);

	/* Handed to another task: we may not take it. */
	static struct task_struct other;
	atomic_long_set(&m.owner, (long)&other | MUTEX_FLAG_PICKUP);
	KEXPECT_FALSE(t, mutex_trylock(&m));
	KEXPECT_EQ(t, (unsigned long)atomic_long_read(&m.owner), (unsigned long)&other | MUTEX_FLAG_PICKUP);

	/* Free with a stale hand-off request: taking it clears the request. */
	atomic_long_set(&m.owner, MUTEX_FLAG_HANDOFF | MUTEX_FLAG_WAITERS);
	KEXPECT_TRUE(t, mutex_trylock(&m));
	KEXPECT_EQ(t, (unsigned long)atomic_long_read(&m.owner), (unsigned long)current | MUTEX_FLAG_WAITERS);
}

static void mutex_atomic_dec_and_lock(struct ktest *t)
{
	struct mutex m;
	mutex_init(&m);
	atomic_t cnt = ATOMIC_INIT(2);
	KEXPECT_EQ(t, atomic_dec_and_mutex_lock(&cnt, &m), 0);
	KEXPECT_EQ(t, atomic_read(&cnt), 1);
	KEXPECT_FALSE(t, mutex_is_locked(&m));
	KEXPECT_EQ(t, atomic_dec_and_mutex_lock(&cnt, &m), 1);
	KEXPECT_EQ(t, atomic_read(&cnt), 0);
	KEXPECT_TRUE(t, mutex_is_locked(&m));
	mutex_unlock(&m);
}

static DEFINE_WW_CLASS(test_ww_class);

static void ww_mutex_context_bookkeeping(struct ktest *t)
{
	struct ww_mutex a, b;
	ww_mutex_init(&a, &test_ww_class);
	ww_mutex_init(&b, &test_ww_class);
	struct ww_acquire_ctx ctx, later;
	ww_acquire_init(&ctx, &test_ww_class);
	ww_acquire_init(&later, &test_ww_class);
	KEXPECT_GT(t, (long)(later.stamp - ctx.stamp), 0L); /* tickets grow */

	KEXPECT_EQ(t, ww_mutex_lock(&a, &ctx), 0);
	KEXPECT_EQ(t, ww_mutex_lock(&a, &ctx), -EALREADY);
	KEXPECT_EQ(t, ww_mutex_lock(&b, &ctx), 0);
	KEXPECT_EQ(t, ctx.acquired, 2U);
	KEXPECT_TRUE(t, a.ctx == &ctx);
	ww_mutex_unlock(&a);
	KEXPECT_EQ(t, ctx.acquired, 1U);
	KEXPECT_TRUE(t, a.ctx == nullptr);
	KEXPECT_FALSE(t, ww_mutex_is_locked(&a));
	ww_mutex_unlock(&b);
	KEXPECT_EQ(t, ctx.acquired, 0U);

	/* Without a context it is a plain mutex. */
	KEXPECT_EQ(t, ww_mutex_lock(&a, nullptr), 0);
	KEXPECT_TRUE(t, a.ctx == nullptr);
	ww_mutex_unlock(&a);
	ww_acquire_fini(&ctx);
	ww_acquire_fini(&later);
}

KTEST_SUITE(mutex, KTEST_CASE(ww_mutex_context_bookkeeping), KTEST_CASE(mutex_fast_paths_touch_only_the_owner_word),
	    KTEST_CASE(mutex_pickup_bit_is_taken_only_by_its_task), KTEST_CASE(mutex_atomic_dec_and_lock));
