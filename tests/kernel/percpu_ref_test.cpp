/* Tests of per-CPU reference counts: kill, confirmation and release order, mode switches. */
#include <quarn/ktest.h>
#include <quarn/percpu-refcount.h>
#include <quarn/rcupdate.h>

namespace {

/* Events in the order they happened. */
struct ref_log {
	char ev[8];
	int n;
	long count_at_confirm;
};
ref_log rlog;

void note(char c)
{
	if (rlog.n < (int)sizeof(rlog.ev) - 1)
		rlog.ev[rlog.n++] = c;
	rlog.ev[rlog.n] = '\0';
}

void on_release(struct percpu_ref *ref) { note('R'); }
void on_confirm(struct percpu_ref *ref)
{
	note('C');
	rlog.count_at_confirm = (long)atomic_long_read(&ref->count);
}

void reset_log() { rlog = {}; }

/* Gets and puts in per-CPU mode, then a kill: the atomic count is exact, release comes last. */
void pref_kill_confirm_release(struct ktest *t)
{
	struct percpu_ref ref;
	reset_log();
	KASSERT_EQ(t, percpu_ref_init(&ref, on_release, 0, GFP_KERNEL), 0);
	KEXPECT_FALSE(t, ref.percpu_count_ptr & __PERCPU_REF_ATOMIC_DEAD);
	for (int i = 0; i < 5; i++)
		percpu_ref_get(&ref);
	percpu_ref_put_many(&ref, 2);		/* three extra references held */
	KEXPECT_TRUE(t, percpu_ref_tryget_live(&ref));	/* four */

	percpu_ref_kill_and_confirm(&ref, on_confirm);
	KEXPECT_TRUE(t, percpu_ref_is_dying(&ref));
	KEXPECT_FALSE(t, percpu_ref_tryget_live(&ref));
	rcu_barrier();				/* the grace period of the switch */
	KEXPECT_STREQ(t, rlog.ev, "C");
	/* At confirmation: the four held plus the switch's own reference (the initial one is gone). */
	KEXPECT_EQ(t, rlog.count_at_confirm, 5L);
	KEXPECT_EQ(t, (long)atomic_long_read(&ref.count), 4L);
	/* Without ALLOW_REINIT the per-CPU counters are gone after the switch. */
	KEXPECT_EQ(t, ref.percpu_count_ptr, (unsigned long)__PERCPU_REF_ATOMIC_DEAD);

	KEXPECT_TRUE(t, percpu_ref_tryget(&ref));	/* not zero yet: tryget still works */
	percpu_ref_put_many(&ref, 4);
	KEXPECT_STREQ(t, rlog.ev, "C");
	percpu_ref_put(&ref);
	KEXPECT_STREQ(t, rlog.ev, "CR");	/* exactly once, after the confirmation */
	KEXPECT_TRUE(t, percpu_ref_is_zero(&ref));
	percpu_ref_exit(&ref);
	percpu_ref_exit(&ref);			/* nothing left to free */
}

/* A kill with nothing else held releases once the switch completes. */
void pref_kill_last_reference(struct ktest *t)
{
	struct percpu_ref ref;
	reset_log();
	KASSERT_EQ(t, percpu_ref_init(&ref, on_release, 0, GFP_KERNEL), 0);
	percpu_ref_get(&ref);
	percpu_ref_put(&ref);
	percpu_ref_kill_and_confirm(&ref, on_confirm);
	rcu_barrier();
	KEXPECT_STREQ(t, rlog.ev, "CR");
	percpu_ref_exit(&ref);
}

/*
 * A second kill warns and must not drop the initial reference again: that would release the
 * object while a holder still has it.
 */
void pref_double_kill_keeps_holders(struct ktest *t)
{
	ktest_expect_warnings(t, "lib/percpu-refcount.cpp", 1);
	struct percpu_ref ref;
	reset_log();
	KASSERT_EQ(t, percpu_ref_init(&ref, on_release, 0, GFP_KERNEL), 0);
	percpu_ref_get(&ref);			/* a holder */
	percpu_ref_kill(&ref);
	rcu_barrier();
	percpu_ref_kill(&ref);			/* warns once */
	rcu_barrier();
	KEXPECT_STREQ(t, rlog.ev, "");
	KEXPECT_EQ(t, (long)atomic_long_read(&ref.count), 1L);
	percpu_ref_put(&ref);
	KEXPECT_STREQ(t, rlog.ev, "R");
	percpu_ref_exit(&ref);
}

/* Forced atomic mode and back; a dead ref with ALLOW_REINIT comes back with reinit. */
void pref_switch_and_reinit(struct ktest *t)
{
	struct percpu_ref ref;
	reset_log();
	KASSERT_EQ(t, percpu_ref_init(&ref, on_release, PERCPU_REF_ALLOW_REINIT, GFP_KERNEL), 0);
	percpu_ref_get(&ref);
	percpu_ref_switch_to_atomic(&ref, on_confirm);
	rcu_barrier();
	KEXPECT_STREQ(t, rlog.ev, "C");
	KEXPECT_EQ(t, (long)atomic_long_read(&ref.count), 2L);
	/* Already atomic: the confirmation runs at once. */
	percpu_ref_switch_to_atomic(&ref, on_confirm);
	KEXPECT_STREQ(t, rlog.ev, "CC");
	percpu_ref_switch_to_percpu(&ref);
	KEXPECT_EQ(t, ref.percpu_count_ptr & __PERCPU_REF_ATOMIC_DEAD, 0ul);
	percpu_ref_put(&ref);			/* back on the per-CPU counter */

	percpu_ref_kill(&ref);
	rcu_barrier();
	KEXPECT_STREQ(t, rlog.ev, "CCR");
	KEXPECT_TRUE(t, percpu_ref_is_zero(&ref));
	percpu_ref_reinit(&ref);		/* per-CPU again with one reference */
	KEXPECT_FALSE(t, percpu_ref_is_dying(&ref));
	KEXPECT_EQ(t, ref.percpu_count_ptr & __PERCPU_REF_ATOMIC_DEAD, 0ul);
	percpu_ref_kill(&ref);
	rcu_barrier();
	KEXPECT_STREQ(t, rlog.ev, "CCRR");
	percpu_ref_exit(&ref);
}

void on_confirm_b(struct percpu_ref *ref) { note('B'); }

/*
 * A second switch while the first still waits for its grace period blocks until the first is
 * confirmed; the synchronous form returns only once its switch took effect.
 */
void pref_second_switch_waits(struct ktest *t)
{
	struct percpu_ref ref;
	reset_log();
	KASSERT_EQ(t, percpu_ref_init(&ref, on_release, PERCPU_REF_ALLOW_REINIT, GFP_KERNEL), 0);
	percpu_ref_switch_to_atomic(&ref, on_confirm);
	KEXPECT_TRUE(t, ref.confirm_switch != nullptr);	/* in progress */
	percpu_ref_switch_to_atomic(&ref, on_confirm_b);
	KEXPECT_STREQ(t, rlog.ev, "CB");
	KEXPECT_TRUE(t, ref.confirm_switch == nullptr);

	percpu_ref_switch_to_percpu(&ref);
	percpu_ref_switch_to_atomic_sync(&ref);
	KEXPECT_TRUE(t, ref.confirm_switch == nullptr);
	KEXPECT_EQ(t, (long)atomic_long_read(&ref.count), 1L);
	percpu_ref_kill(&ref);
	rcu_barrier();
	KEXPECT_STREQ(t, rlog.ev, "CBR");
	percpu_ref_exit(&ref);
}

/* The three start modes: per-CPU with bias, atomic, dead at zero. */
void pref_init_modes(struct ktest *t)
{
	struct percpu_ref a, b, c;
	KASSERT_EQ(t, percpu_ref_init(&a, on_release, 0, GFP_KERNEL), 0);
	KASSERT_EQ(t, percpu_ref_init(&b, on_release, PERCPU_REF_INIT_ATOMIC, GFP_KERNEL), 0);
	KASSERT_EQ(t, percpu_ref_init(&c, on_release, PERCPU_REF_INIT_DEAD, GFP_KERNEL), 0);
	KEXPECT_EQ(t, (unsigned long)atomic_long_read(&a.count), PERCPU_COUNT_BIAS + 1);
	KEXPECT_EQ(t, a.percpu_count_ptr & __PERCPU_REF_ATOMIC_DEAD, 0ul);
	KEXPECT_EQ(t, (long)atomic_long_read(&b.count), 1L);
	KEXPECT_EQ(t, b.percpu_count_ptr & __PERCPU_REF_ATOMIC_DEAD, (unsigned long)__PERCPU_REF_ATOMIC);
	KEXPECT_TRUE(t, b.force_atomic && b.allow_reinit);
	KEXPECT_EQ(t, (long)atomic_long_read(&c.count), 0L);
	KEXPECT_EQ(t, c.percpu_count_ptr & __PERCPU_REF_ATOMIC_DEAD, (unsigned long)__PERCPU_REF_ATOMIC_DEAD);
	KEXPECT_TRUE(t, c.allow_reinit);
	/* Started atomic, it may still go per-CPU when asked (atomic start implies reinit). */
	percpu_ref_switch_to_percpu(&b);
	KEXPECT_EQ(t, b.percpu_count_ptr & __PERCPU_REF_ATOMIC, 0ul);
	percpu_ref_exit(&a);
	percpu_ref_exit(&b);
	percpu_ref_exit(&c);
}

} // namespace

KTEST_SUITE(percpu_ref, KTEST_CASE(pref_kill_confirm_release), KTEST_CASE(pref_kill_last_reference),
	    KTEST_CASE(pref_double_kill_keeps_holders), KTEST_CASE(pref_switch_and_reinit),
	    KTEST_CASE(pref_second_switch_waits),
	    KTEST_CASE(pref_init_modes));
