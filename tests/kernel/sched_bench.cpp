/*
 * Context switch and wake-up cost on one CPU: two kernel threads ping-pong through wait queues.
 * One round trip is two wake-ups and two switches; the wake-up calls are timed on their own.
 */
#include <quarn/kbench.h>
#include <quarn/sched.h>
#include <quarn/sched/task.h>
#include <quarn/wait.h>
#include <quarn/completion.h>
#include "sched_test_util.h"

namespace {

constexpr unsigned long ROUNDS = 2000;

struct pingpong {
	struct wait_queue_head wq[2];
	unsigned long turn; /* whose turn: even A, odd B */
	u64 wake_insns;     /* instructions inside the wake-up calls (side A only) */
	u64 total;
	struct completion done[2];
};

void pass_turn(struct pingpong *pp, int me, bool time_it)
{
	WRITE_ONCE(pp->turn, pp->turn + 1);
	u64 t0 = kbench_read_tsc();
	wake_up(&pp->wq[!me]);
	if (time_it)
		pp->wake_insns += kbench_read_tsc() - t0;
}

int side_a(void *p)
{
	struct pingpong *pp = (struct pingpong *)p;
	/* One untimed round trip first so both threads sit on their queues. */
	for (unsigned long i = 0; i <= ROUNDS; i++) {
		if (i == 1) {
			pp->wake_insns = 0;
			pp->total = kbench_read_tsc();
		}
		pass_turn(pp, 0, i > 0);
		wait_event(pp->wq[0], READ_ONCE(pp->turn) == 2 * i + 2);
	}
	pp->total = kbench_read_tsc() - pp->total;
	complete(&pp->done[0]);
	return 0;
}

int side_b(void *p)
{
	struct pingpong *pp = (struct pingpong *)p;
	for (unsigned long i = 0; i <= ROUNDS; i++) {
		wait_event(pp->wq[1], READ_ONCE(pp->turn) == 2 * i + 1);
		pass_turn(pp, 1, false);
	}
	complete(&pp->done[1]);
	return 0;
}

void sched_bench(struct kbench *b)
{
	static struct pingpong pp;
	init_waitqueue_head(&pp.wq[0]);
	init_waitqueue_head(&pp.wq[1]);
	init_completion(&pp.done[0]);
	init_completion(&pp.done[1]);
	pp.turn = 0;
	if (kernel_thread(side_b, &pp, 0) < 0 || kernel_thread(side_a, &pp, 0) < 0) {
		kbench_fail(b, "pingpong_switch", "no threads");
		return;
	}
	sched_test_wait(&pp.done[0]);
	sched_test_wait(&pp.done[1]);
	u64 e = kbench_tsc_overhead();
	/* Per round trip: A's wake-up (timed) + B's wake-up (counted the same) + two switches. */
	u64 wakes = pp.wake_insns > ROUNDS * e ? pp.wake_insns - ROUNDS * e : 0;
	kbench_report(b, "wakeup", wakes, ROUNDS, 0);
	u64 switches = pp.total > 2 * wakes ? pp.total - 2 * wakes : 0;
	kbench_report(b, "pingpong_switch", switches, 2 * ROUNDS, 0);
}

} // namespace

KBENCH_SUITE(sched, sched_bench);
