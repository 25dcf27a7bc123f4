/*
 * Counting primitives under contention from every online CPU: per-CPU counters and references,
 * reference counts against their final put, decrement-and-lock, lock-and-count words, run-once
 * guards and error sequences.
 */
#include "corelib_smp.h"
#include <quarn/errno.h>
#include <quarn/spinlock.h>
#include <quarn/rcupdate.h>
#include <quarn/percpu_counter.h>
#include <quarn/percpu-refcount.h>
#include <quarn/refcount.h>
#include <quarn/kref.h>
#include <quarn/lockref.h>
#include <quarn/dec_and_lock.h>
#include <quarn/errseq.h>
#include <quarn/once.h>

namespace {

using namespace corelib_smp;

smp_job job;

/*
 * Races that start afresh each round: how many rounds, and how many lookups each CPU tries per
 * round (plenty to span the owner's final put).
 */
constexpr unsigned int RACE_ROUNDS = 150;
constexpr unsigned int LOOKUPS_PER_ROUND = 300;

/* ---- per-CPU counters ---------------------------------------------------------------------- */

constexpr unsigned int PCC_ADDS = 12000;

struct pcc_ctx {
	struct percpu_counter c;
	s64 added[MAX_WORKERS];
	atomic_t adders_done;
	unsigned int sums, not_monotone, compare_wrong, read_above_sum;
};
pcc_ctx pcc;

/* Mixed signs and batches; every worker ends on the default batch so its delta is below it. */
void pcc_mixed_role(smp_job *j, unsigned int idx)
{
	rng r = worker_rng(idx, 0x44);
	static const s32 batches[] = { 1, 8, 1000 };
	s64 sum = 0;

	for (unsigned int i = 0; i < PCC_ADDS; i++) {
		s64 v = (s64)r.below(201) - 100;
		if (r.below(2))
			percpu_counter_add(&pcc.c, v);
		else
			percpu_counter_add_batch(&pcc.c, v, batches[r.below(ARRAY_SIZE(batches))]);
		sum += v;
		op_point(i);
	}
	/*
	 * Fold whatever delta is left (a batch of 1 folds anything non-zero), then leave one of
	 * batch - 1 on every CPU: the shared count is then as far off as it can be.
	 */
	s64 last = percpu_counter_batch - 1;
	percpu_counter_add_batch(&pcc.c, 0, 1);
	percpu_counter_add(&pcc.c, last);
	pcc.added[idx] = sum + last;
}

/*
 * Adds from every CPU: the exact sum is exact afterwards, the cheap read is within the batch
 * of each CPU, and the comparison agrees with the exact value for every bound around it.
 */
void pcc_exact_sum_and_compare(struct ktest *t)
{
	KASSERT_GE(t, num_online_cpus(), 2U);
	memset(&pcc, 0, sizeof(pcc));
	KASSERT_EQ(t, percpu_counter_init(&pcc.c, 1000, GFP_KERNEL), 0);
	if (run_on_cpus(t, &job, pcc_mixed_role, nullptr)) {
		s64 want = 1000;
		for (unsigned int i = 0; i < job.nr; i++)
			want += pcc.added[i];
		s64 exact = percpu_counter_sum(&pcc.c);
		KEXPECT_EQ(t, exact, want);
		const s64 reach = (s64)percpu_counter_batch * num_online_cpus();
		s64 drift = percpu_counter_read(&pcc.c) - exact;
		KEXPECT_LT(t, drift < 0 ? -drift : drift, reach);
		/* Deltas of +-(batch - 1) remain, so the shared count is off: the rules must hold. */
		KEXPECT_NE(t, percpu_counter_read(&pcc.c), exact);
		unsigned int wrong = 0;
		for (s64 rhs = exact - 2 * reach; rhs <= exact + 2 * reach; rhs++) {
			int want_cmp = exact > rhs ? 1 : exact < rhs ? -1 : 0;
			if (percpu_counter_compare(&pcc.c, rhs) != want_cmp && !wrong++)
				ktest_fail(t, __FILE__, __LINE__, "compare with %lld: %d, exact %lld",
					   (long long)rhs, percpu_counter_compare(&pcc.c, rhs),
					   (long long)exact);
		}
		KEXPECT_EQ(t, wrong, 0U);
	}
	percpu_counter_destroy(&pcc.c);
}

/* Worker 0 reads while the others only add positive amounts. */
void pcc_monotone_role(smp_job *j, unsigned int idx)
{
	rng r = worker_rng(idx, 0x55);

	if (idx != 0) {
		s64 sum = 0;
		/* Go on until the reader has had a fair look, however the CPUs are scheduled. */
		for (unsigned int i = 0; i < PCC_ADDS || READ_ONCE(pcc.sums) < 100; i++) {
			s64 v = 1 + r.below(40);
			percpu_counter_add(&pcc.c, v);
			sum += v;
			op_point(i);
		}
		pcc.added[idx] = sum;
		atomic_inc(&pcc.adders_done);
		return;
	}
	s64 last = 0;
	unsigned int spins = 0;
	do {
		s64 cheap = percpu_counter_read(&pcc.c);
		s64 s = percpu_counter_sum(&pcc.c);
		/* Folding moves a delta into the count under the lock: no sum can see it twice or never. */
		if (s < last)
			pcc.not_monotone++;
		if (cheap > s)
			pcc.read_above_sum++;
		if (percpu_counter_compare(&pcc.c, 0) != 1)
			pcc.compare_wrong++;
		last = s;
		WRITE_ONCE(pcc.sums, pcc.sums + 1);
		pause_spin(&spins);
	} while (atomic_read(&pcc.adders_done) < (int)j->nr - 1);
}

/*
 * While three CPUs add positive amounts, exact sums taken on the fourth never go down, never
 * fall below an earlier cheap read, and the comparison with 0 always says greater.
 */
void pcc_sum_monotone_under_adds(struct ktest *t)
{
	KASSERT_GE(t, num_online_cpus(), 2U);
	memset(&pcc, 0, sizeof(pcc));
	KASSERT_EQ(t, percpu_counter_init(&pcc.c, 1, GFP_KERNEL), 0);
	if (run_on_cpus(t, &job, pcc_monotone_role, nullptr)) {
		s64 want = 1;
		for (unsigned int i = 1; i < job.nr; i++)
			want += pcc.added[i];
		KEXPECT_EQ(t, percpu_counter_sum(&pcc.c), want);
		KEXPECT_GT(t, pcc.sums, 0U);
		KEXPECT_EQ(t, pcc.not_monotone, 0U);
		KEXPECT_EQ(t, pcc.read_above_sum, 0U);
		KEXPECT_EQ(t, pcc.compare_wrong, 0U);
	}
	percpu_counter_destroy(&pcc.c);
}

/* ---- per-CPU references -------------------------------------------------------------------- */

constexpr unsigned int PREF_OPS = 6000;

struct pref_ctx {
	struct percpu_ref ref;
	atomic_t holders;		/* references the workers and the test hold right now */
	atomic_t releases;
	atomic_t premature;		/* release ran while somebody still held a reference */
	atomic_t confirm_low;		/* the count was not positive at a confirmation */
	atomic_t confirms;
	atomic_t live_after_kill;	/* tryget_live succeeded although the kill had completed */
	bool killed;
	unsigned int switches;		/* atomic/per-CPU round trips before the kill */
};
pref_ctx prc;

void pref_release(struct percpu_ref *ref)
{
	if (atomic_read(&prc.holders))
		atomic_inc(&prc.premature);
	atomic_inc(&prc.releases);
}

void pref_confirm(struct percpu_ref *ref)
{
	if (atomic_long_read(&ref->count) <= 0)
		atomic_inc(&prc.confirm_low);
	atomic_inc(&prc.confirms);
}

void pref_role(smp_job *j, unsigned int idx)
{
	rng r = worker_rng(idx, 0x66);
	const unsigned int killer = j->nr - 1;
	unsigned int after_kill = 0;

	/* Everybody keeps going until well after the kill, however the CPUs are scheduled. */
	for (unsigned int i = 0; i < PREF_OPS || after_kill < 500; i++) {
		if (READ_ONCE(prc.killed))
			after_kill++;
		if (idx == killer) {
			if (i < prc.switches * 200 && i % 200 == 100) {
				percpu_ref_switch_to_atomic_sync(&prc.ref);
				percpu_ref_switch_to_percpu(&prc.ref);
			}
			if (i == PREF_OPS / 2) {
				percpu_ref_kill_and_confirm(&prc.ref, pref_confirm);
				WRITE_ONCE(prc.killed, true);
			}
		}
		switch (r.below(3)) {
		case 0:
			percpu_ref_get(&prc.ref);
			atomic_inc(&prc.holders);
			atomic_dec(&prc.holders);
			percpu_ref_put(&prc.ref);
			break;
		case 1: {
			bool killed = READ_ONCE(prc.killed);
			if (percpu_ref_tryget_live(&prc.ref)) {
				if (killed)
					atomic_inc(&prc.live_after_kill);
				atomic_inc(&prc.holders);
				atomic_dec(&prc.holders);
				percpu_ref_put(&prc.ref);
			}
			break;
		}
		default:
			/* Several at once, dropped one by one. */
			percpu_ref_get_many(&prc.ref, 3);
			atomic_add(3, &prc.holders);
			for (int k = 0; k < 3; k++) {
				atomic_dec(&prc.holders);
				percpu_ref_put(&prc.ref);
			}
			break;
		}
		op_point(i);
	}
}

void pref_round(struct ktest *t, unsigned int flags, unsigned int switches)
{
	memset(&prc, 0, sizeof(prc));
	prc.switches = switches;
	KASSERT_EQ(t, percpu_ref_init(&prc.ref, pref_release, flags, GFP_KERNEL), 0);
	/* The test's own reference keeps the object alive until the workers are gone. */
	percpu_ref_get(&prc.ref);
	atomic_inc(&prc.holders);
	bool ran = run_on_cpus(t, &job, pref_role, nullptr);
	rcu_barrier();
	KEXPECT_EQ(t, atomic_read(&prc.releases), 0);
	KEXPECT_EQ(t, atomic_read(&prc.confirms), 1);
	KEXPECT_EQ(t, atomic_read(&prc.confirm_low), 0);
	KEXPECT_EQ(t, atomic_read(&prc.live_after_kill), 0);
	if (ran) {
		KEXPECT_TRUE(t, percpu_ref_is_dying(&prc.ref));
		KEXPECT_EQ(t, (long)atomic_long_read(&prc.ref.count), 1L);
	}
	atomic_dec(&prc.holders);
	percpu_ref_put(&prc.ref);
	rcu_barrier();
	KEXPECT_EQ(t, atomic_read(&prc.releases), 1);
	KEXPECT_EQ(t, atomic_read(&prc.premature), 0);
	KEXPECT_TRUE(t, percpu_ref_is_zero(&prc.ref));
	percpu_ref_exit(&prc.ref);
}

/*
 * Gets and puts on every CPU while one of them kills the reference: afterwards the atomic count
 * is exact, and release runs exactly once, after the last put.
 */
void pref_kill_under_load(struct ktest *t)
{
	KASSERT_GE(t, num_online_cpus(), 2U);
	for (int round = 0; round < 3; round++)
		pref_round(t, 0, 0);
}

/* The same with switches to atomic mode and back before the kill. */
void pref_switch_and_kill_under_load(struct ktest *t)
{
	KASSERT_GE(t, num_online_cpus(), 2U);
	for (int round = 0; round < 2; round++)
		pref_round(t, PERCPU_REF_ALLOW_REINIT, 6);
}

/* ---- reference counts ---------------------------------------------------------------------- */


struct kref_obj {
	struct kref kref;
	atomic_t released;
};

struct kref_ctx {
	kref_obj obj;
	spin_barrier bar;
	atomic_t got_after_release;	/* a reference taken on a released object */
	atomic_t bad_release_count;	/* rounds that released other than once */
	atomic_t release_nonzero;	/* release ran while the count was not 0 */
	atomic_t lookups;
};
kref_ctx krc;

void kref_obj_release(struct kref *k)
{
	kref_obj *o = container_of(k, kref_obj, kref);
	if (kref_read(k) != 0)
		atomic_inc(&krc.release_nonzero);
	atomic_inc(&o->released);
}

void kref_role(smp_job *j, unsigned int idx)
{
	rng r = worker_rng(idx, 0x77);

	for (unsigned int round = 0; round < RACE_ROUNDS; round++) {
		if (idx == 0) {
			kref_init(&krc.obj.kref);
			atomic_set(&krc.obj.released, 0);
		}
		barrier_wait(&krc.bar, j->nr);
		if (idx == 0) {
			/* The owner lets lookups in for a moment, then drops the last own reference. */
			for (u32 d = r.below(64); d; d--)
				cpu_relax();
			kref_put(&krc.obj.kref, kref_obj_release);
		} else {
			/* Lookups until the object is gone; every successful one sees it alive. */
			for (unsigned int k = 0; k < LOOKUPS_PER_ROUND; k++) {
				if (!kref_get_unless_zero(&krc.obj.kref))
					break;
				atomic_inc(&krc.lookups);
				if (atomic_read(&krc.obj.released))
					atomic_inc(&krc.got_after_release);
				kref_put(&krc.obj.kref, kref_obj_release);
			}
		}
		barrier_wait(&krc.bar, j->nr);
		if (idx == 0) {
			if (atomic_read(&krc.obj.released) != 1 || kref_read(&krc.obj.kref) != 0)
				atomic_inc(&krc.bad_release_count);
		}
		op_point(round);
	}
}

/*
 * Lookups by kref_get_unless_zero on three CPUs race the owner's final put: release runs
 * exactly once per object, at a count of 0, and no increment from 0 ever succeeds.
 */
void kref_get_unless_zero_vs_final_put(struct ktest *t)
{
	KASSERT_GE(t, num_online_cpus(), 2U);
	memset(&krc, 0, sizeof(krc));
	barrier_init(&krc.bar);
	if (!run_on_cpus(t, &job, kref_role, nullptr))
		return;
	KEXPECT_EQ(t, atomic_read(&krc.bad_release_count), 0);
	KEXPECT_EQ(t, atomic_read(&krc.got_after_release), 0);
	KEXPECT_EQ(t, atomic_read(&krc.release_nonzero), 0);
	KEXPECT_GT(t, atomic_read(&krc.lookups), 0);
}

struct sat_ctx {
	refcount_t r;
	atomic_t hit_zero;
};
sat_ctx satc;

void sat_role(smp_job *j, unsigned int idx)
{
	for (unsigned int i = 0; i < 3000; i++) {
		refcount_inc(&satc.r);
		refcount_add(3, &satc.r);
		if (!refcount_inc_not_zero(&satc.r))
			atomic_inc(&satc.hit_zero);
		if (refcount_sub_and_test(2, &satc.r))
			atomic_inc(&satc.hit_zero);
		if (refcount_dec_and_test(&satc.r))
			atomic_inc(&satc.hit_zero);
		if (!refcount_dec_not_one(&satc.r))
			atomic_inc(&satc.hit_zero);
		op_point(i);
	}
}

/*
 * Increments and decrements from every CPU near the top: once saturated the count stays
 * saturated, and no decrement ever reports a drop to 0.
 */
void refcount_saturation_sticks(struct ktest *t)
{
	ktest_expect_warnings(t, "lib/refcount.cpp", 1);
	KASSERT_GE(t, num_online_cpus(), 2U);
	refcount_set(&satc.r, REFCOUNT_SATURATED - 40);
	atomic_set(&satc.hit_zero, 0);
	if (!run_on_cpus(t, &job, sat_role, nullptr))
		return;
	KEXPECT_EQ(t, refcount_read(&satc.r), REFCOUNT_SATURATED);
	KEXPECT_EQ(t, atomic_read(&satc.hit_zero), 0);
}

/* ---- decrement-and-lock -------------------------------------------------------------------- */

/* An object found through a lock-protected table pointer; its last put unlinks it. */
struct dal_ctx {
	spinlock_t lock;
	bool use_refcount;
	void *table;			/* guarded by lock */
	refcount_t rc;
	atomic_t ac;
	spin_barrier bar;
	atomic_t unlinks, inc_from_zero, bad_rounds;
};
dal_ctx dal;

/* The final put: true when this caller took the count to 0 (and then holds the lock). */
bool dal_put_and_lock(void)
{
	if (dal.use_refcount)
		return refcount_dec_and_lock(&dal.rc, &dal.lock);
	return atomic_dec_and_lock(&dal.ac, &dal.lock);
}

void dal_put(void)
{
	if (dal_put_and_lock()) {
		dal.table = nullptr;
		atomic_inc(&dal.unlinks);
		spin_unlock(&dal.lock);
	}
}

void dal_role(smp_job *j, unsigned int idx)
{
	rng r = worker_rng(idx, 0x88);

	for (unsigned int round = 0; round < RACE_ROUNDS; round++) {
		if (idx == 0) {
			refcount_set(&dal.rc, 1);
			atomic_set(&dal.ac, 1);
			dal.table = &dal;
			atomic_set(&dal.unlinks, 0);
		}
		barrier_wait(&dal.bar, j->nr);
		if (idx == 0) {
			for (u32 d = r.below(64); d; d--)
				cpu_relax();
			dal_put();
		} else {
			for (unsigned int k = 0; k < LOOKUPS_PER_ROUND; k++) {
				bool got = false;
				{
					spin_guard g(&dal.lock);
					/* Found under the lock means the count cannot be 0. */
					if (dal.table && dal.use_refcount) {
						got = refcount_inc_not_zero(&dal.rc);
						if (!got)
							atomic_inc(&dal.inc_from_zero);
					} else if (dal.table) {
						got = true;
						if (atomic_inc_return(&dal.ac) == 1)
							atomic_inc(&dal.inc_from_zero);
					}
				}
				if (!got)
					break;
				dal_put();
			}
		}
		barrier_wait(&dal.bar, j->nr);
		if (idx == 0 && (atomic_read(&dal.unlinks) != 1 || dal.table))
			atomic_inc(&dal.bad_rounds);
	}
}

/*
 * Lookups under the lock race the final put of refcount_dec_and_lock and atomic_dec_and_lock:
 * the count reaches 0 only under the lock, so a lookup never revives a dying object and each
 * object is unlinked exactly once.
 */
void dec_and_lock_vs_lookup(struct ktest *t)
{
	KASSERT_GE(t, num_online_cpus(), 2U);
	static const bool variants[] = { true, false };
	for (bool use_refcount : variants) {
		memset(&dal, 0, sizeof(dal));
		spin_lock_init(&dal.lock);
		barrier_init(&dal.bar);
		dal.use_refcount = use_refcount;
		if (!run_on_cpus(t, &job, dal_role, nullptr))
			return;
		if (!KEXPECT_EQ(t, atomic_read(&dal.bad_rounds), 0) ||
		    !KEXPECT_EQ(t, atomic_read(&dal.inc_from_zero), 0))
			ktest_fail(t, __FILE__, __LINE__, "with %s",
				   use_refcount ? "refcount_dec_and_lock" : "atomic_dec_and_lock");
	}
}

/* ---- lock-and-count words ------------------------------------------------------------------ */

constexpr unsigned int LOCKREF_OPS = 8000;

struct lr_ctx {
	struct lockref lr;
	atomic_t failed;		/* an operation that must succeed did not */
	spin_barrier bar;
	atomic_t deaths, bad_death, bad_rounds, gets;
};
lr_ctx lrc;

/* Drops one reference that the caller holds while at least one other remains. */
void lr_put_held(void)
{
	switch (atomic_read(&lrc.gets) & 3) {
	case 0:
		if (!lockref_put_or_lock(&lrc.lr)) {
			atomic_inc(&lrc.failed);
			spin_unlock(&lrc.lr.lock);
		}
		break;
	case 1:
		if (!lockref_put_not_zero(&lrc.lr))
			atomic_inc(&lrc.failed);
		break;
	case 2: {
		int ret = lockref_put_return(&lrc.lr);
		if (ret == -1) {	/* the lock was busy: the locked way */
			if (!lockref_put_or_lock(&lrc.lr)) {
				atomic_inc(&lrc.failed);
				spin_unlock(&lrc.lr.lock);
			}
		} else if (ret < 1) {
			atomic_inc(&lrc.failed);
		}
		break;
	}
	default: {
		/* The holder sees a stable count and may take its time with plain stores. */
		spin_guard g(&lrc.lr.lock);
		int c = lrc.lr.count;
		if (c < 2)
			atomic_inc(&lrc.failed);
		for (int d = 0; d < 20; d++)
			cpu_relax();
		WRITE_ONCE(lrc.lr.count, c - 1);
		break;
	}
	}
}

void lr_count_role(smp_job *j, unsigned int idx)
{
	rng r = worker_rng(idx, 0x99);
	unsigned int held = 0;

	for (unsigned int i = 0; i < LOCKREF_OPS; i++) {
		if (held < 3 && (held == 0 || r.below(2))) {
			bool ok;
			switch (r.below(5)) {
			case 3: {
				spin_guard g(&lrc.lr.lock);
				int c = lrc.lr.count;
				for (int d = 0; d < 20; d++)
					cpu_relax();
				WRITE_ONCE(lrc.lr.count, c + 1);
				ok = c > 0;
				break;
			}
			case 0:
				ok = lockref_get_not_zero(&lrc.lr);
				break;
			case 1:
				ok = lockref_get_not_dead(&lrc.lr);
				break;
			case 2:
				ok = lockref_get_or_lock(&lrc.lr);
				if (!ok)
					spin_unlock(&lrc.lr.lock);
				break;
			default:
				lockref_get(&lrc.lr);
				ok = true;
				break;
			}
			if (ok)
				held++;
			else
				atomic_inc(&lrc.failed);
			atomic_inc(&lrc.gets);
		} else {
			lr_put_held();
			held--;
		}
		op_point(i);
	}
	while (held--)
		lr_put_held();
}

/*
 * Gets and puts of every kind from all CPUs, mixed with changes made under the lock, while a
 * base reference keeps the count positive: every operation succeeds and the count ends exact.
 */
void lockref_exact_count(struct ktest *t)
{
	KASSERT_GE(t, num_online_cpus(), 2U);
	memset(&lrc, 0, sizeof(lrc));
	lockref_init(&lrc.lr, 1);
	if (!run_on_cpus(t, &job, lr_count_role, nullptr))
		return;
	KEXPECT_EQ(t, atomic_read(&lrc.failed), 0);
	KEXPECT_EQ(t, lrc.lr.count, 1);
	KEXPECT_FALSE(t, spin_is_locked(&lrc.lr.lock));
}

/* A put that may be the last: the last one marks the object dead under the lock. */
void lr_put_maybe_last(void)
{
	if (lockref_put_or_lock(&lrc.lr))
		return;
	if (lrc.lr.count != 1)
		atomic_inc(&lrc.bad_death);
	lockref_mark_dead(&lrc.lr);
	atomic_inc(&lrc.deaths);
	spin_unlock(&lrc.lr.lock);
}

void lr_kill_role(smp_job *j, unsigned int idx)
{
	rng r = worker_rng(idx, 0xaa);

	for (unsigned int round = 0; round < RACE_ROUNDS; round++) {
		if (idx == 0) {
			lockref_init(&lrc.lr, 1);
			atomic_set(&lrc.deaths, 0);
		}
		barrier_wait(&lrc.bar, j->nr);
		if (idx == 0) {
			for (u32 d = r.below(64); d; d--)
				cpu_relax();
			lr_put_maybe_last();
		} else {
			for (unsigned int k = 0; k < LOOKUPS_PER_ROUND; k++) {
				if (!lockref_get_not_zero(&lrc.lr))
					break;
				if (__lockref_is_dead(&lrc.lr))
					atomic_inc(&lrc.bad_death);
				lr_put_maybe_last();
			}
		}
		barrier_wait(&lrc.bar, j->nr);
		if (idx == 0 && (atomic_read(&lrc.deaths) != 1 || lrc.lr.count != -128 ||
				 lockref_get_not_dead(&lrc.lr) || spin_is_locked(&lrc.lr.lock)))
			atomic_inc(&lrc.bad_rounds);
	}
}

/*
 * Lookups by lockref_get_not_zero race the last put by lockref_put_or_lock: exactly one caller
 * finds itself last (with the count at 1 and the lock held), and nothing revives the dead word.
 */
void lockref_last_put_vs_get_not_zero(struct ktest *t)
{
	KASSERT_GE(t, num_online_cpus(), 2U);
	memset(&lrc, 0, sizeof(lrc));
	barrier_init(&lrc.bar);
	if (!run_on_cpus(t, &job, lr_kill_role, nullptr))
		return;
	KEXPECT_EQ(t, atomic_read(&lrc.bad_rounds), 0);
	KEXPECT_EQ(t, atomic_read(&lrc.bad_death), 0);
}

/* ---- run-once guards and error sequences --------------------------------------------------- */

struct once_ctx {
	bool done;
	int value;
	atomic_t ran, bad_rounds, saw_unfinished;
	spin_barrier bar;
};
once_ctx onc;

void once_role(smp_job *j, unsigned int idx)
{
	for (unsigned int round = 0; round < RACE_ROUNDS; round++) {
		if (idx == 0) {
			onc.done = false;
			onc.value = 0;
			atomic_set(&onc.ran, 0);
		}
		barrier_wait(&onc.bar, j->nr);
		unsigned long flags;
		if (__do_once_start(&onc.done, &flags)) {
			atomic_inc(&onc.ran);
			/* Long enough that the other CPUs queue on the lock meanwhile. */
			for (int d = 0; d < 300; d++)
				cpu_relax();
			WRITE_ONCE(onc.value, (int)round + 1);
			__do_once_done(&onc.done, nullptr, &flags, nullptr);
		} else if (READ_ONCE(onc.value) != (int)round + 1) {
			/* Told "already done" before the work had finished. */
			atomic_inc(&onc.saw_unfinished);
		}
		barrier_wait(&onc.bar, j->nr);
		if (idx == 0 && atomic_read(&onc.ran) != 1)
			atomic_inc(&onc.bad_rounds);
	}
}

/* All CPUs reach one run-once site together: one runs it, the rest return after it finished. */
void once_all_cpus_together(struct ktest *t)
{
	KASSERT_GE(t, num_online_cpus(), 2U);
	memset(&onc, 0, sizeof(onc));
	barrier_init(&onc.bar);
	if (!run_on_cpus(t, &job, once_role, nullptr))
		return;
	KEXPECT_EQ(t, atomic_read(&onc.bad_rounds), 0);
	KEXPECT_EQ(t, atomic_read(&onc.saw_unfinished), 0);
}

struct errseq_ctx {
	errseq_t eseq;
	atomic_t begun, done, writers_done;
	unsigned int checks, missed, reported, wrong_err;
};
errseq_ctx esc;

void errseq_role(smp_job *j, unsigned int idx)
{
	if (idx != 0) {
		for (unsigned int i = 0; i < 3000 || READ_ONCE(esc.checks) < 100; i++) {
			atomic_inc(&esc.begun);
			errseq_set(&esc.eseq, -EIO);
			atomic_inc(&esc.done);
			op_point(i);
		}
		atomic_inc(&esc.writers_done);
		return;
	}
	errseq_t since = errseq_sample(&esc.eseq);
	int begun_after = 0;	/* sets counted here began before the last check returned */
	unsigned int spins = 0;
	for (;;) {
		bool last = atomic_read(&esc.writers_done) == (int)j->nr - 1;
		/* More sets finished than had begun by the last check: one began after it. */
		bool must_report = atomic_read(&esc.done) > begun_after;
		int err = errseq_check_and_advance(&esc.eseq, &since);
		begun_after = atomic_read(&esc.begun);
		WRITE_ONCE(esc.checks, esc.checks + 1);
		if (err) {
			esc.reported++;
			if (err != -EIO)
				esc.wrong_err++;
		} else if (must_report) {
			esc.missed++;
		}
		if (last)
			break;
		pause_spin(&spins);
	}
}

/*
 * Writers on three CPUs record the same error again and again while a fourth checks and
 * advances: an error recorded after a check is always reported by the next one.
 */
void errseq_no_lost_error(struct ktest *t)
{
	KASSERT_GE(t, num_online_cpus(), 2U);
	memset(&esc, 0, sizeof(esc));
	if (!run_on_cpus(t, &job, errseq_role, nullptr))
		return;
	KEXPECT_GT(t, esc.reported, 0U);
	KEXPECT_EQ(t, esc.missed, 0U);
	KEXPECT_EQ(t, esc.wrong_err, 0U);
}

} // namespace

KTEST_SUITE(corelib_smp_counts, KTEST_CASE(pcc_exact_sum_and_compare),
	    KTEST_CASE(pcc_sum_monotone_under_adds), KTEST_CASE(pref_kill_under_load),
	    KTEST_CASE(pref_switch_and_kill_under_load), KTEST_CASE(kref_get_unless_zero_vs_final_put),
	    KTEST_CASE(refcount_saturation_sticks), KTEST_CASE(dec_and_lock_vs_lookup),
	    KTEST_CASE(lockref_exact_count), KTEST_CASE(lockref_last_put_vs_get_not_zero),
	    KTEST_CASE(once_all_cpus_together), KTEST_CASE(errseq_no_lost_error));
