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
	u64 e = kbench_tsc_overhead();
	u64 total = 0;
	unsigned long flags;

	if (!wq) {
		kbench_fail(b, "queue_work_idle", "no workqueue");
		return;
	}

	/* Each round the worker has gone back to sleep: one queueing plus one wake-up. */
	INIT_WORK(&items[0], bench_fn);
	for (unsigned long i = 0; i <= ROUNDS; i++) {
		local_irq_save(flags);
		u64 t0 = kbench_read_tsc();
		queue_work_on(0, wq, &items[0]);
		u64 t1 = kbench_read_tsc();
		local_irq_restore(flags);
		if (i)
			total += t1 - t0 - e;
		flush_work(&items[0]);
	}
	kbench_report(b, "queue_work_idle", total, ROUNDS, 0);

	/* Back to back with interrupts off: the worker is already awake after the first item. */
	for (unsigned long i = 0; i < ROUNDS; i++)
		INIT_WORK(&items[i], bench_fn);
	local_irq_save(flags);
	queue_work_on(0, wq, &items[0]);
	u64 t0 = kbench_read_tsc();
	for (unsigned long i = 1; i < ROUNDS; i++)
		queue_work_on(0, wq, &items[i]);
	u64 t1 = kbench_read_tsc();
	local_irq_restore(flags);
	kbench_report(b, "queue_work_burst", t1 - t0 - e, ROUNDS - 1, 0);
	flush_workqueue(wq);
	destroy_workqueue(wq);
}

} // namespace

KBENCH_SUITE(workqueue, workqueue_bench);
