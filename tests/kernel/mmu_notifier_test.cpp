/*
 * MMU notifiers on a test-made address space: every hook reaches every registered notifier,
 * a failed non-blocking start still calls the rest and returns the error, test_young stops at
 * the first young answer, teardown releases and unlinks them, and shared notifiers obtained
 * with mmu_notifier_get_locked are counted.
 */
#include <quarn/ktest.h>
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/sched.h>
#include <quarn/sched/mm.h>
#include <quarn/slab.h>
#include <quarn/mmu_notifier.h>

struct counting_notifier {
	struct mmu_notifier mn;
	int release, start, end, range, young, change;
	int start_ret;   /* what invalidate_range_start answers */
	int young_ret;   /* what test_young answers */
};

static struct counting_notifier *cn(struct mmu_notifier *mn)
{
	return container_of(mn, struct counting_notifier, mn);
}
static void t_release(struct mmu_notifier *mn, struct mm_struct *) { cn(mn)->release++; }
static int t_start(struct mmu_notifier *mn, const struct mmu_notifier_range *)
{
	cn(mn)->start++;
	return cn(mn)->start_ret;
}
static void t_end(struct mmu_notifier *mn, const struct mmu_notifier_range *) { cn(mn)->end++; }
static void t_range(struct mmu_notifier *mn, struct mm_struct *, unsigned long, unsigned long)
{
	cn(mn)->range++;
}
static int t_test_young(struct mmu_notifier *mn, struct mm_struct *, unsigned long)
{
	cn(mn)->young++;
	return cn(mn)->young_ret;
}
static void t_change_pte(struct mmu_notifier *mn, struct mm_struct *, unsigned long, pte_t)
{
	cn(mn)->change++;
}

static const struct mmu_notifier_ops counting_ops = {
	.release = t_release,
	.test_young = t_test_young,
	.change_pte = t_change_pte,
	.invalidate_range_start = t_start,
	.invalidate_range_end = t_end,
	.invalidate_range = t_range,
};

static void mmu_notifier_dispatch_and_release(struct ktest *t)
{
	struct mm_struct *mm = mm_alloc();
	KASSERT_TRUE(t, mm != nullptr);
	KEXPECT_FALSE(t, mm_has_notifiers(mm));
	static struct counting_notifier a, b;
	a = {};
	b = {};
	a.mn.ops = b.mn.ops = &counting_ops;
	KASSERT_EQ(t, mmu_notifier_register(&a.mn, mm), 0);
	KASSERT_EQ(t, mmu_notifier_register(&b.mn, mm), 0);
	KEXPECT_TRUE(t, mm_has_notifiers(mm));

	struct mmu_notifier_range range;
	mmu_notifier_range_init(&range, MMU_NOTIFY_UNMAP, 0, nullptr, mm, 0x1000, 0x3000);
	mmu_notifier_invalidate_range_start(&range);
	mmu_notifier_invalidate_range_end(&range);
	KEXPECT_EQ(t, a.start, 1);
	KEXPECT_EQ(t, b.end, 1);
	KEXPECT_EQ(t, a.range, 1);
	mmu_notifier_invalidate_range_only_end(&range);
	KEXPECT_EQ(t, b.range, 1); /* only the end hook */
	KEXPECT_EQ(t, b.end, 2);

	/* A refused non-blocking start: the other notifier is still called, no warning. */
	b.start_ret = -EAGAIN; /* b was added last: it is first in the list */
	KEXPECT_EQ(t, mmu_notifier_invalidate_range_start_nonblock(&range), -EAGAIN);
	KEXPECT_EQ(t, a.start, 2);
	KEXPECT_EQ(t, b.start, 2);
	b.start_ret = 0;

	/* test_young stops at the first young answer; change_pte reaches everyone. */
	b.young_ret = 1;
	KEXPECT_EQ(t, mmu_notifier_test_young(mm, 0x1000), 1);
	KEXPECT_EQ(t, b.young, 1);
	KEXPECT_EQ(t, a.young, 0);
	mmu_notifier_change_pte(mm, 0x1000, __pte(0));
	KEXPECT_EQ(t, a.change + b.change, 2);

	/* Teardown releases both; unregistering afterwards only waits and drops the pins. */
	mmput(mm);
	KEXPECT_EQ(t, a.release, 1);
	KEXPECT_EQ(t, b.release, 1);
	mmu_notifier_unregister(&a.mn, mm);
	mmu_notifier_unregister(&b.mn, mm);
	KEXPECT_EQ(t, a.release, 1);
}

static int freed;
static struct mmu_notifier *t_alloc(struct mm_struct *)
{
	struct counting_notifier *c = (struct counting_notifier *)kzalloc(sizeof(*c), GFP_KERNEL);
	return c ? &c->mn : (struct mmu_notifier *)ERR_PTR(-ENOMEM);
}
static void t_free(struct mmu_notifier *mn)
{
	freed++;
	kfree(cn(mn));
}
static const struct mmu_notifier_ops shared_ops = {
	.alloc_notifier = t_alloc,
	.free_notifier = t_free,
};

static void mmu_notifier_get_and_put(struct ktest *t)
{
	struct mm_struct *mm = mm_alloc();
	KASSERT_TRUE(t, mm != nullptr);
	freed = 0;
	down_write(&mm->mmap_sem);
	struct mmu_notifier *x = mmu_notifier_get_locked(&shared_ops, mm);
	struct mmu_notifier *y = mmu_notifier_get_locked(&shared_ops, mm);
	up_write(&mm->mmap_sem);
	KASSERT_FALSE(t, IS_ERR(x));
	KEXPECT_TRUE(t, x == y);
	KEXPECT_EQ(t, x->users, 2u);
	mmu_notifier_put(x);
	KEXPECT_EQ(t, x->users, 1u);
	mmu_notifier_put(y);
	/* The last put frees it after a grace period. */
	for (int i = 0; i < 100 && !READ_ONCE(freed); i++)
		mmu_notifier_synchronize();
	KEXPECT_EQ(t, freed, 1);
	mmput(mm);
}

KTEST_SUITE(mmu_notifier,
	    KTEST_CASE(mmu_notifier_dispatch_and_release),
	    KTEST_CASE(mmu_notifier_get_and_put));
