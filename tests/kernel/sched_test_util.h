/*
 * Helpers of the scheduler tests: run a body in a fresh kernel thread and wait for it, and let
 * other threads run for a while.
 */
#pragma once
#include <quarn/ktest.h>
#include <quarn/sched.h>
#include <quarn/sched_clock.h>
#include <quarn/completion.h>
#include <quarn/wait.h>
#include <quarn/sched/task.h>
#include <asm/processor.h>

static inline void sched_test_wait(struct completion *c)
{
	wait_for_completion(c);
}

/* Sleeps for `jiffies` ticks. */
static inline void sched_test_sleep(long jiffies)
{
	set_current_state(TASK_UNINTERRUPTIBLE);
	schedule_timeout(jiffies);
}

/* Gives the CPU away for about a tick. */
static inline void sched_test_relax(void)
{
	sched_test_sleep(1);
}

/*
 * Waits for `cond`, however long the host keeps the CPUs that bring it about; the test's own
 * time-out ends a wait for something that never comes.
 */
#define sched_test_wait_until(cond)                                                      \
	do {                                                                             \
		while (!(cond))                                                          \
			sched_test_relax();                                              \
	} while (0)

/* Polls `cond` for up to `ms` milliseconds of scheduler-clock time; true if it held. */
#define sched_test_wait_for(cond, ms)                                                    \
	({                                                                               \
		u64 __end = local_clock() + (u64)(ms) * 1000000ULL;                      \
		bool __ok;                                                               \
		while (!(__ok = (cond)) && (s64)(local_clock() - __end) < 0)             \
			sched_test_relax();                                              \
		__ok;                                                                    \
	})

struct sched_test_run {
	void (*body)(struct ktest *t, void *arg);
	struct ktest *t;
	void *arg;
	struct completion done;
};

static inline int sched_test_body_thread(void *p)
{
	struct sched_test_run *r = (struct sched_test_run *)p;
	r->body(r->t, r->arg);
	complete(&r->done);
	return 0;
}

/* Runs body(t, arg) in a new kernel thread and returns when it has finished. */
static inline void sched_test_in_thread(struct ktest *t, void (*body)(struct ktest *, void *), void *arg)
{
	struct sched_test_run r;
	r.body = body;
	r.t = t;
	r.arg = arg;
	init_completion(&r.done);
	pid_t pid = kernel_thread(sched_test_body_thread, &r, 0);
	if (!KEXPECT_GT(t, pid, 0))
		return;
	sched_test_wait(&r.done);
}
