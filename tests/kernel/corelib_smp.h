/*
 * Shared by the core-library SMP tests: runs one function on a thread bound to each of the first
 * four online CPUs at once, a barrier among those threads, and cheap per-thread randomness.
 */
#pragma once
#include <quarn/ktest.h>
#include <quarn/kthread.h>
#include <quarn/completion.h>
#include <quarn/sched.h>
#include <quarn/smp.h>
#include <quarn/cpumask.h>
#include <quarn/atomic.h>
#include <quarn/err.h>
#include <asm/processor.h>

namespace corelib_smp {

/* ---- the harness: one thread bound to each of the first MAX_WORKERS online CPUs ---------- */

constexpr unsigned int MAX_WORKERS = 4;

struct smp_job;
using role_fn = void (*)(smp_job *job, unsigned int idx);

struct worker_slot {
	smp_job *job;
	unsigned int idx;
};

struct smp_job {
	role_fn fn;
	void *arg;
	unsigned int nr;
	atomic_t ready;
	atomic_t finished;
	struct completion done;
	worker_slot slot[MAX_WORKERS];
	int cpu_of[MAX_WORKERS];
	int ran_on[MAX_WORKERS];
};

/* Busy waits give the CPU's other threads (and RCU) a chance now and then: nothing preempts. */
inline void pause_spin(unsigned int *spins)
{
	cpu_relax();
	if ((++*spins & 255) == 0)
		cond_resched();
}

/*
 * Waiting for the other workers: spin at first, but once that has taken long (the host has
 * stopped a virtual CPU) sleep a tick at a time, so the spinning CPUs stop taking host time
 * from the one everybody waits for. spins counts this wait only.
 */
inline void wait_spin(unsigned int *spins)
{
	if (++*spins < 4096) {
		pause_spin(spins);
		return;
	}
	if ((*spins & 255) == 0)
		schedule_timeout_uninterruptible(1);
	else
		cpu_relax();
}

/* Long loops of operations yield the same way. */
inline void op_point(unsigned int i)
{
	if ((i & 63) == 63)
		cond_resched();
}

/* xorshift: each worker gets its own cheap stream of operation choices. */
struct rng {
	u32 s;
	u32 next()
	{
		s ^= s << 13;
		s ^= s >> 17;
		s ^= s << 5;
		return s;
	}
	u32 below(u32 n) { return next() % n; }
};
inline rng worker_rng(unsigned int idx, u32 salt) { return rng{ 0x9e3779b9u * (idx + 1) ^ salt ^ 0x5bd1e995u }; }

inline int smp_worker(void *data)
{
	worker_slot *slot = (worker_slot *)data;
	smp_job *job = slot->job;
	unsigned int spins = 0;

	job->ran_on[slot->idx] = (int)smp_processor_id();
	/* Start together, so the roles really overlap. */
	atomic_inc(&job->ready);
	while (atomic_read(&job->ready) < (int)job->nr)
		wait_spin(&spins);
	job->fn(job, slot->idx);
	if (atomic_inc_return(&job->finished) == (int)job->nr)
		complete(&job->done);
	return 0;
}

/* Runs fn(job, idx) on every worker CPU at once and waits until all returned. */
inline bool run_on_cpus(struct ktest *t, smp_job *job, role_fn fn, void *arg)
{
	struct task_struct *tsk[MAX_WORKERS];
	unsigned int n = 0;
	int cpu;

	for_each_online_cpu(cpu) {
		if (n == MAX_WORKERS)
			break;
		job->cpu_of[n++] = cpu;
	}
	job->fn = fn;
	job->arg = arg;
	job->nr = n;
	atomic_set(&job->ready, 0);
	atomic_set(&job->finished, 0);
	init_completion(&job->done);

	for (unsigned int i = 0; i < n; i++) {
		job->slot[i] = { job, i };
		job->ran_on[i] = -1;
		tsk[i] = kthread_create_on_cpu(smp_worker, &job->slot[i], (unsigned int)job->cpu_of[i],
					       "clsmp/%u");
		if (IS_ERR(tsk[i])) {
			ktest_fail(t, __FILE__, __LINE__, "no worker thread for CPU %d", job->cpu_of[i]);
			/* Threads never woken stop without running their function. */
			while (i--) {
				kthread_stop(tsk[i]);
				put_task_struct(tsk[i]);
			}
			return false;
		}
		get_task_struct(tsk[i]);
	}
	for (unsigned int i = 0; i < n; i++)
		wake_up_process(tsk[i]);
	wait_for_completion(&job->done);
	/* Reap them, so that nothing of this job is touched after the caller's frame is gone. */
	for (unsigned int i = 0; i < n; i++) {
		kthread_stop(tsk[i]);
		put_task_struct(tsk[i]);
	}
	bool ok = true;
	for (unsigned int i = 0; i < n; i++)
		ok &= KEXPECT_EQ(t, job->ran_on[i], job->cpu_of[i]);
	return ok;
}

/* A reusable barrier among the job's workers (generation counted). */
struct spin_barrier {
	atomic_t count;
	atomic_t gen;
};

inline void barrier_wait(spin_barrier *b, unsigned int n)
{
	int gen = atomic_read(&b->gen);
	unsigned int spins = 0;

	if (atomic_inc_return(&b->count) == (int)n) {
		atomic_set(&b->count, 0);
		atomic_inc(&b->gen);
		return;
	}
	while (atomic_read(&b->gen) == gen)
		wait_spin(&spins);
}

inline void barrier_init(spin_barrier *b)
{
	atomic_set(&b->count, 0);
	atomic_set(&b->gen, 0);
}

} // namespace corelib_smp
