/* Saturating reference counts (warnings and saturation rules) and kref. */
#include <quarn/ktest.h>
#include <quarn/refcount.h>
#include <quarn/kref.h>
#include "text_log.h"

static const char SATURATED[] = "refcount_t: saturated; leaking memory.";
static const char UNDERFLOW[] = "refcount_t: underflow; use-after-free.";

static void refcount_saturation(struct ktest *t)
{
	ktest_expect_warnings(t, "lib/refcount.cpp", 2);
	refcount_t r = REFCOUNT_INIT(0);
	int before = text_log_count(SATURATED);

	refcount_set(&r, 0xFFFFFFFE);
	KEXPECT_TRUE(t, refcount_inc_not_zero_checked(&r));
	KEXPECT_EQ(t, refcount_read(&r), REFCOUNT_SATURATED);
	KEXPECT_EQ(t, text_log_count(SATURATED) - before, 1);

	/* Stuck: increments, additions and decrements leave it, and do not warn again. */
	KEXPECT_TRUE(t, refcount_inc_not_zero_checked(&r));
	refcount_inc(&r);
	refcount_add(5, &r);
	KEXPECT_FALSE(t, refcount_dec_and_test(&r));
	KEXPECT_FALSE(t, refcount_sub_and_test(100, &r));
	KEXPECT_TRUE(t, refcount_dec_not_one(&r));
	refcount_dec(&r);
	KEXPECT_EQ(t, refcount_read(&r), REFCOUNT_SATURATED);
	KEXPECT_EQ(t, text_log_count(SATURATED) - before, 1);

	/* An addition that would wrap saturates instead (warned once by the add path). */
	refcount_set(&r, 0xFFFFFFF8);
	KEXPECT_TRUE(t, refcount_add_not_zero_checked(10, &r));
	KEXPECT_EQ(t, refcount_read(&r), REFCOUNT_SATURATED);
	KEXPECT_EQ(t, text_log_count(SATURATED) - before, 2);

	refcount_set(&r, 0xFFFFFFF8);
	KEXPECT_TRUE(t, refcount_add_not_zero_checked(7, &r)); /* lands exactly on saturation */
	KEXPECT_EQ(t, refcount_read(&r), REFCOUNT_SATURATED);
}

static void refcount_zero_and_underflow(struct ktest *t)
{
	ktest_expect_warnings(t, "lib/refcount.cpp", 5);
	refcount_t r = REFCOUNT_INIT(0);
	int inc0 = text_log_count("refcount_t: increment on 0; use-after-free.");
	int add0 = text_log_count("refcount_t: addition on 0; use-after-free.");
	int under = text_log_count(UNDERFLOW);
	int hit0 = text_log_count("refcount_t: decrement hit 0; leaking memory.");

	KEXPECT_FALSE(t, refcount_inc_not_zero(&r));
	KEXPECT_FALSE(t, refcount_add_not_zero(3, &r));
	refcount_inc(&r);
	KEXPECT_EQ(t, refcount_read(&r), 0u);
	KEXPECT_EQ(t, text_log_count("refcount_t: increment on 0; use-after-free.") - inc0, 1);
	refcount_add(2, &r);
	KEXPECT_EQ(t, refcount_read(&r), 0u);
	KEXPECT_EQ(t, text_log_count("refcount_t: addition on 0; use-after-free.") - add0, 1);

	/* Taking more than there is: a warning and no change. */
	refcount_set(&r, 2);
	KEXPECT_FALSE(t, refcount_sub_and_test(3, &r));
	KEXPECT_EQ(t, refcount_read(&r), 2u);
	KEXPECT_EQ(t, text_log_count(UNDERFLOW) - under, 1);
	KEXPECT_TRUE(t, refcount_sub_and_test(2, &r));
	KEXPECT_EQ(t, refcount_read(&r), 0u);

	/* A decrement that must not drop the last reference warns when it does. */
	refcount_set(&r, 1);
	refcount_dec(&r);
	KEXPECT_EQ(t, refcount_read(&r), 0u);
	KEXPECT_EQ(t, text_log_count("refcount_t: decrement hit 0; leaking memory.") - hit0, 1);

	/* dec_not_one on 0: an underflow warning of its own, reported as done. */
	KEXPECT_TRUE(t, refcount_dec_not_one(&r));
	KEXPECT_EQ(t, refcount_read(&r), 0u);
	KEXPECT_EQ(t, text_log_count(UNDERFLOW) - under, 2);
}

static void refcount_conditional_drops(struct ktest *t)
{
	refcount_t r = REFCOUNT_INIT(1);

	KEXPECT_TRUE(t, refcount_dec_if_one(&r));
	KEXPECT_EQ(t, refcount_read(&r), 0u);
	refcount_set(&r, 2);
	KEXPECT_FALSE(t, refcount_dec_if_one(&r));
	KEXPECT_EQ(t, refcount_read(&r), 2u);

	refcount_set(&r, 5);
	KEXPECT_TRUE(t, refcount_dec_not_one(&r));
	KEXPECT_EQ(t, refcount_read(&r), 4u);
	refcount_set(&r, 1);
	KEXPECT_FALSE(t, refcount_dec_not_one(&r));
	KEXPECT_EQ(t, refcount_read(&r), 1u);

	refcount_set(&r, 3);
	refcount_inc(&r);
	refcount_add(2, &r);
	KEXPECT_EQ(t, refcount_read(&r), 6u);
	KEXPECT_FALSE(t, refcount_dec_and_test(&r));
	KEXPECT_EQ(t, refcount_read(&r), 5u);
}

static void refcount_dec_and_lock_paths(struct ktest *t)
{
	static DEFINE_SPINLOCK(lock);
	refcount_t r = REFCOUNT_INIT(2);

	KEXPECT_FALSE(t, refcount_dec_and_lock(&r, &lock));
	KEXPECT_FALSE(t, spin_is_locked(&lock));
	KEXPECT_EQ(t, refcount_read(&r), 1u);

	KASSERT_TRUE(t, refcount_dec_and_lock(&r, &lock));
	KEXPECT_TRUE(t, spin_is_locked(&lock));
	KEXPECT_EQ(t, refcount_read(&r), 0u);
	spin_unlock(&lock);

	unsigned long flags;
	refcount_set(&r, 1);
	KASSERT_TRUE(t, refcount_dec_and_lock_irqsave(&r, &lock, &flags));
	KEXPECT_TRUE(t, irqs_disabled());
	KEXPECT_TRUE(t, spin_is_locked(&lock));
	spin_unlock_irqrestore(&lock, flags);
	KEXPECT_FALSE(t, irqs_disabled());

	refcount_set(&r, 3);
	KEXPECT_FALSE(t, refcount_dec_and_lock_irqsave(&r, &lock, &flags));
	KEXPECT_FALSE(t, irqs_disabled());
	KEXPECT_FALSE(t, spin_is_locked(&lock));
	KEXPECT_EQ(t, refcount_read(&r), 2u);
}

struct kref_obj {
	struct kref ref;
	int released;
};

static void kref_obj_release(struct kref *kref)
{
	container_of(kref, struct kref_obj, ref)->released++;
}

static DEFINE_SPINLOCK(kref_lock);

static void kref_obj_release_locked(struct kref *kref)
{
	container_of(kref, struct kref_obj, ref)->released++;
	spin_unlock(&kref_lock);
}

static void kref_lifetime(struct ktest *t)
{
	struct kref_obj o = {};

	kref_init(&o.ref);
	KEXPECT_EQ(t, kref_read(&o.ref), 1u);
	kref_get(&o.ref);
	KEXPECT_EQ(t, kref_put(&o.ref, kref_obj_release), 0);
	KEXPECT_EQ(t, o.released, 0);
	KEXPECT_EQ(t, kref_put(&o.ref, kref_obj_release), 1);
	KEXPECT_EQ(t, o.released, 1);
	KEXPECT_FALSE(t, kref_get_unless_zero(&o.ref));

	kref_init(&o.ref);
	KEXPECT_TRUE(t, kref_get_unless_zero(&o.ref));
	KEXPECT_EQ(t, kref_put_lock(&o.ref, kref_obj_release_locked, &kref_lock), 0);
	KEXPECT_FALSE(t, spin_is_locked(&kref_lock));
	KEXPECT_EQ(t, kref_put_lock(&o.ref, kref_obj_release_locked, &kref_lock), 1);
	KEXPECT_EQ(t, o.released, 2);
	KEXPECT_FALSE(t, spin_is_locked(&kref_lock));
}

KTEST_SUITE(refcount,
	    KTEST_CASE(refcount_saturation),
	    KTEST_CASE(refcount_zero_and_underflow),
	    KTEST_CASE(refcount_conditional_drops),
	    KTEST_CASE(refcount_dec_and_lock_paths),
	    KTEST_CASE(kref_lifetime));
