/* Cost of the queued spin lock: the uncontended pair and one trip through the slow path. */
#include <quarn/kbench.h>
#include <quarn/spinlock.h>

namespace {

DEFINE_SPINLOCK(bench_lock);
int sink;

void lock_unlock(void *arg, unsigned long i)
{
	spin_lock(&bench_lock);
	WRITE_ONCE(sink, (int)i);
	spin_unlock(&bench_lock);
}

void lock_unlock_irqsave(void *arg, unsigned long i)
{
	unsigned long flags;
	spin_lock_irqsave(&bench_lock, flags);
	WRITE_ONCE(sink, (int)i);
	spin_unlock_irqrestore(&bench_lock, flags);
}

/* The slow path entered with the lock free (as after a lost race): it takes the lock at once. */
void slowpath_free(void *arg, unsigned long i)
{
	queued_spin_lock_slowpath(&bench_lock.rlock.raw_lock, 0);
	WRITE_ONCE(sink, (int)i);
	spin_unlock(&bench_lock);
}

void spinlock_bench(struct kbench *b)
{
	struct kbench_op ops[] = {
		{ .name = "lock_unlock", .fn = lock_unlock, .arg = nullptr, .n = 10000, .bytes = 0,
		  .setup = nullptr, .teardown = nullptr, .flags = 0 },
		{ .name = "lock_unlock_irqsave", .fn = lock_unlock_irqsave, .arg = nullptr, .n = 10000, .bytes = 0,
		  .setup = nullptr, .teardown = nullptr, .flags = 0 },
		{ .name = "slowpath_free", .fn = slowpath_free, .arg = nullptr, .n = 10000, .bytes = 0,
		  .setup = nullptr, .teardown = nullptr, .flags = 0 },
	};
	for (auto &op : ops)
		kbench_run(b, &op);
}
KBENCH_SUITE(spinlock, spinlock_bench);

} // namespace
