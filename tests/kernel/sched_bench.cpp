/*
 * Context switch and wake-up cost on one CPU: two kernel threads ping-pong through wait queues.
 * One round trip is two wake-ups and two switches. A first pass times whole round trips, a
 * second one times side A's wake-up calls alone; the switch figure is what a round trip costs
 * beyond its two wake-ups, per switch.
 */
#include <quarn/kbench.h>
#include <quarn/sched.h>
#include <quarn/sched/task.h>
#include <quarn/wait.h>
#include <quarn/completion.h>
#include <quarn/cpumask.h>
#include "sched_test_util.h"

namespace {

/*
 * A pass of 500 round trips takes about 2.4 million instructions, under the 4 million of one
 * tick period at "-icount shift=0", and starts just after a tick: no tick lands in it.
 */
constexpr unsigned long ROUNDS = 500;

enum pingpong_pass { TIME_ROUND_TRIPS, TIME_WAKEUPS };

struct pingpong {
	enum pingpong_pass pass;
	struct wait_queue_head wq[2];
	unsigned long turn; /* whose turn: even A, odd B */
	struct kbench_meter meter;
	struct completion done[2];
	bool unbound;
};

void pass_turn(struct pingpong *pp, int me, bool time_it)
{
	WRITE_ONCE(pp->turn, pp->turn + 1);
	if (time_it)
		kbench_segment_start(&pp->meter);
	wake_up(&pp->wq[!me]);
	if (time_it)
		kbench_segment_stop(&pp->meter);
}

/* Both sides and the runner's counters are CPU 0's. */
void stay_on_cpu0(struct pingpong *pp)
{
	if (set_cpus_allowed_ptr(current, cpumask_of(0)) || smp_processor_id() != 0)
		pp->unbound = true;
}

int side_a(void *p)
{
	struct pingpong *pp = (struct pingpong *)p;
	stay_on_cpu0(pp);
	bool wakeups = pp->pass == TIME_WAKEUPS;
	sched_test_sleep(1);
	/* One untimed round trip first so both threads sit on their queues. */
	for (unsigned long i = 0; i <= ROUNDS; i++) {
		if (i == 1 && !wakeups)
			kbench_segment_start(&pp->meter);
		pass_turn(pp, 0, wakeups && i > 0);
		wait_event(pp->wq[0], READ_ONCE(pp->turn) == 2 * i + 2);
	}
	if (!wakeups)
		kbench_segment_stop(&pp->meter);
	complete(&pp->done[0]);
	return 0;
}

int side_b(void *p)
{
	struct pingpong *pp = (struct pingpong *)p;
	stay_on_cpu0(pp);
	for (unsigned long i = 0; i <= ROUNDS; i++) {
		wait_event(pp->wq[1], READ_ONCE(pp->turn) == 2 * i + 1);
		pass_turn(pp, 1, false);
	}
	complete(&pp->done[1]);
	return 0;
}

/* One ping-pong of ROUNDS timed round trips; false when the threads could not run. */
bool run_pingpong(struct pingpong *pp, enum pingpong_pass pass)
{
	pp->pass = pass;
	init_waitqueue_head(&pp->wq[0]);
	init_waitqueue_head(&pp->wq[1]);
	init_completion(&pp->done[0]);
	init_completion(&pp->done[1]);
	pp->turn = 0;
	pp->unbound = false;
	kbench_meter_init(&pp->meter);
	if (kernel_thread(side_b, pp, 0) < 0 || kernel_thread(side_a, pp, 0) < 0)
		return false;
	sched_test_wait(&pp->done[0]);
	sched_test_wait(&pp->done[1]);
	return !pp->unbound;
}

void sched_bench(struct kbench *b)
{
	static struct pingpong pp;
	if (!run_pingpong(&pp, TIME_WAKEUPS)) {
		kbench_fail(b, "wakeup", "no threads on CPU 0");
		kbench_fail(b, "pingpong_switch", "no threads on CPU 0");
		return;
	}
	struct kbench_meter wake = pp.meter;
	struct kbench_meter_figure wf = { .name = "wakeup", .n = ROUNDS, .switches = 0 };
	kbench_meter_report(b, &wake, &wf);

	if (!run_pingpong(&pp, TIME_ROUND_TRIPS)) {
		kbench_fail(b, "pingpong_switch", "no threads on CPU 0");
		return;
	}
	/* A round trip: A's wake-up, B's (the same call in the same state) and two switches. */
	struct kbench_meter sw = pp.meter;
	sw.insns = sw.insns > 2 * wake.insns ? sw.insns - 2 * wake.insns : 0;
	sw.flags |= wake.flags;
	struct kbench_meter_figure sf = { .name = "pingpong_switch", .n = 2 * ROUNDS,
					  .switches = 2 * ROUNDS };
	kbench_meter_report(b, &sw, &sf);
}

} // namespace

KBENCH_SUITE(sched, sched_bench);
