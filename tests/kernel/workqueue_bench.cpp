/*
 * Work-queue costs on one CPU: queueing an item to a pool whose worker sleeps idle (the wake-up
 * included), and queueing onto a busy pool that needs no wake-up.
 */
#include <quarn/kbench.h>
#include <quarn/workqueue.h>
#include <asm/irqflags.h>

namespace {

constexpr unsigned long ROUNDS = 500;

void bench_fn(struct work_struct *) {}

void workqueue_bench(struct kbench *b)
{
	static struct work_struct items[ROUNDS];
	struct workqueue_struct *wq = alloc_workqueue("wqbench", 0, 0);
	struct kbench_meter m;
	unsigned long flags;

	if (!wq) {
		kbench_fail(b, "queue_work_idle", "no workqueue");
		kbench_fail(b, "queue_work_burst", "no workqueue");
		return;
	}

	/* Each round the worker has gone back to sleep: one queueing plus one wake-up. */
	INIT_WORK(&items[0], bench_fn);
	kbench_meter_init(&m);
	for (unsigned long i = 0; i <= ROUNDS; i++) {
		local_irq_save(flags);
		if (i)
			kbench_segment_start(&m);
		queue_work_on(0, wq, &items[0]);
		if (i)
			kbench_segment_stop(&m);
		local_irq_restore(flags);
		flush_work(&items[0]);
	}
	struct kbench_meter_figure idle = { .name = "queue_work_idle", .n = ROUNDS, .switches = 0 };
	kbench_meter_report(b, &m, &idle);

	/* Back to back with interrupts off: the worker is already awake after the first item. */
	for (unsigned long i = 0; i < ROUNDS; i++)
		INIT_WORK(&items[i], bench_fn);
	kbench_meter_init(&m);
	local_irq_save(flags);
	queue_work_on(0, wq, &items[0]);
	kbench_segment_start(&m);
	for (unsigned long i = 1; i < ROUNDS; i++)
		queue_work_on(0, wq, &items[i]);
	kbench_segment_stop(&m);
	local_irq_restore(flags);
	struct kbench_meter_figure burst = { .name = "queue_work_burst", .n = ROUNDS - 1, .switches = 0 };
	kbench_meter_report(b, &m, &burst);
	flush_workqueue(wq);
	destroy_workqueue(wq);
}

} // namespace

KBENCH_SUITE(workqueue, workqueue_bench);
