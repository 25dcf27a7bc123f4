/*
 * padata: results come back in submission order whatever order the parallel parts finish in,
 * callback-CPU substitution, the in-flight limit, and an instance made invalid by its masks.
 */
#include <quarn/kernel.h>
#include <quarn/ktest.h>
#include <quarn/errno.h>
#include <quarn/sched.h>
#include <quarn/jiffies.h>
#include <quarn/cpumask.h>
#include <quarn/gfp.h>
#include <quarn/padata.h>

#define WAIT_FOR(cond)                                                                             \
	({                                                                                         \
		for (int __i = 0; __i < 1000 && !(cond); __i++)                                    \
			schedule_timeout_uninterruptible(1);                                       \
		(cond);                                                                            \
	})

#define NJOBS 1000

struct pjob {
	struct padata_priv padata;
	int idx;
};

static struct pjob jobs[NJOBS + 1];
static int parallel_ran;
static int serial_log[NJOBS];
static int serial_len;
static int serial_cpu_wrong;

static void pjob_parallel(struct padata_priv *padata)
{
	__atomic_fetch_add(&parallel_ran, 1, __ATOMIC_SEQ_CST);
}

static void pjob_serial(struct padata_priv *padata)
{
	struct pjob *j = container_of(padata, struct pjob, padata);

	if (smp_processor_id() != padata->cb_cpu)
		serial_cpu_wrong++;
	serial_log[serial_len++] = j->idx;
}

static void reset_jobs(void)
{
	memset(jobs, 0, sizeof(jobs));
	for (int i = 0; i <= NJOBS; i++) {
		jobs[i].idx = i;
		jobs[i].padata.parallel = pjob_parallel;
		jobs[i].padata.serial = pjob_serial;
	}
	parallel_ran = 0;
	serial_len = 0;
	serial_cpu_wrong = 0;
}

static void padata_serialises_in_submission_order(struct ktest *t)
{
	struct padata_instance *pinst = padata_alloc_possible("ptest");
	KASSERT_NE(t, pinst, nullptr);
	struct padata_shell *ps = padata_alloc_shell(pinst);
	KASSERT_NE(t, ps, nullptr);

	reset_jobs();
	int cb = 0;
	/* Not running yet: refused. */
	KEXPECT_EQ(t, padata_do_parallel(ps, &jobs[0].padata, &cb), -EINVAL);
	KEXPECT_EQ(t, padata_start(pinst), 0);

	const int n = 32;
	for (int i = 0; i < n; i++) {
		cb = 0;
		KEXPECT_EQ(t, padata_do_parallel(ps, &jobs[i].padata, &cb), 0);
	}
	KEXPECT_TRUE(t, WAIT_FOR(READ_ONCE(parallel_ran) == n));
	/* Finish the parallel parts backwards: nothing may come out before job 0 is done. */
	for (int i = n - 1; i >= 0; i--) {
		padata_do_serial(&jobs[i].padata);
		if (i > 0)
			KEXPECT_EQ(t, serial_len, 0);
	}
	KEXPECT_TRUE(t, WAIT_FOR(serial_len == n));
	for (int i = 0; i < serial_len; i++)
		KEXPECT_EQ(t, serial_log[i], i);
	KEXPECT_EQ(t, serial_cpu_wrong, 0);

	/* A callback CPU outside the mask is replaced by the one of index cb mod count. */
	reset_jobs();
	cb = (int)nr_cpu_ids + 3;
	KEXPECT_EQ(t, padata_do_parallel(ps, &jobs[0].padata, &cb), 0);
	int count = (int)cpumask_weight(cpu_online_mask);
	int want = (int)cpumask_first(cpu_online_mask);
	for (int k = 0; k < ((int)nr_cpu_ids + 3) % count; k++)
		want = (int)cpumask_next(want, cpu_online_mask);
	KEXPECT_EQ(t, cb, want);
	KEXPECT_TRUE(t, WAIT_FOR(READ_ONCE(parallel_ran) == 1));
	padata_do_serial(&jobs[0].padata);
	KEXPECT_TRUE(t, WAIT_FOR(serial_len == 1));

	padata_stop(pinst);
	padata_free_shell(ps);
	padata_free(pinst);
}

static void padata_in_flight_limit_and_invalid_masks(struct ktest *t)
{
	struct padata_instance *pinst = padata_alloc_possible("plimit");
	KASSERT_NE(t, pinst, nullptr);
	struct padata_shell *ps = padata_alloc_shell(pinst);
	KASSERT_NE(t, ps, nullptr);
	KEXPECT_EQ(t, padata_start(pinst), 0);

	/* 999 jobs in flight plus the shell's own reference make 1000: the next is refused. */
	reset_jobs();
	int cb = 0, queued = 0;
	for (int i = 0; i < NJOBS - 1; i++)
		if (padata_do_parallel(ps, &jobs[i].padata, &cb) == 0)
			queued++;
	KEXPECT_EQ(t, queued, NJOBS - 1);
	KEXPECT_EQ(t, padata_do_parallel(ps, &jobs[NJOBS - 1].padata, &cb), -EBUSY);
	KEXPECT_TRUE(t, WAIT_FOR(READ_ONCE(parallel_ran) == queued));
	for (int i = 0; i < queued; i++)
		padata_do_serial(&jobs[i].padata);
	KEXPECT_TRUE(t, WAIT_FOR(serial_len == queued));
	bool ordered = true;
	for (int i = 0; i < serial_len; i++)
		ordered &= serial_log[i] == i;
	KEXPECT_TRUE(t, ordered);

	/* A parallel mask without online CPUs stops the instance until a valid one is written. */
	cpumask_var_t mask;
	KASSERT_TRUE(t, zalloc_cpumask_var(&mask, GFP_KERNEL));
	KEXPECT_EQ(t, padata_set_cpumask(pinst, PADATA_CPU_PARALLEL, mask), 0);
	KEXPECT_TRUE(t, pinst->flags & PADATA_INVALID);
	reset_jobs();
	KEXPECT_EQ(t, padata_do_parallel(ps, &jobs[0].padata, &cb), -EINVAL);
	KEXPECT_EQ(t, padata_set_cpumask(pinst, 7, mask), -EINVAL);
	cpumask_copy(mask, cpu_online_mask);
	KEXPECT_EQ(t, padata_set_cpumask(pinst, PADATA_CPU_PARALLEL, mask), 0);
	KEXPECT_FALSE(t, pinst->flags & PADATA_INVALID);
	KEXPECT_EQ(t, padata_do_parallel(ps, &jobs[0].padata, &cb), 0);
	KEXPECT_TRUE(t, WAIT_FOR(READ_ONCE(parallel_ran) == 1));
	padata_do_serial(&jobs[0].padata);
	KEXPECT_TRUE(t, WAIT_FOR(serial_len == 1));
	KEXPECT_EQ(t, padata_remove_cpu(pinst, 0, 0), -EINVAL);
	free_cpumask_var(mask);

	padata_stop(pinst);
	padata_free_shell(ps);
	padata_free(pinst);
}

KTEST_SUITE(padata, KTEST_CASE(padata_serialises_in_submission_order),
	    KTEST_CASE(padata_in_flight_limit_and_invalid_masks));
