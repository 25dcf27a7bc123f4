/* Cost of the sleeping locks taken uncontended: the mutex pair and the read/write semaphore pairs. */
#include <quarn/kbench.h>
#include <quarn/mutex.h>
#include <quarn/rwsem.h>

namespace {

DEFINE_MUTEX(bench_mutex);
DECLARE_RWSEM(bench_rwsem);
int sink;

void mutex_pair(void *arg, unsigned long i)
{
	mutex_lock(&bench_mutex);
	WRITE_ONCE(sink, (int)i);
	mutex_unlock(&bench_mutex);
}

void rwsem_read_pair(void *arg, unsigned long i)
{
	down_read(&bench_rwsem);
	WRITE_ONCE(sink, (int)i);
	up_read(&bench_rwsem);
}

void rwsem_write_pair(void *arg, unsigned long i)
{
	down_write(&bench_rwsem);
	WRITE_ONCE(sink, (int)i);
	up_write(&bench_rwsem);
}

void mutex_bench(struct kbench *b)
{
	struct kbench_op ops[] = {
		{ .name = "mutex_lock_unlock", .fn = mutex_pair, .arg = nullptr, .n = 10000, .bytes = 0,
		  .setup = nullptr, .teardown = nullptr, .flags = 0 },
		{ .name = "down_up_read", .fn = rwsem_read_pair, .arg = nullptr, .n = 10000, .bytes = 0,
		  .setup = nullptr, .teardown = nullptr, .flags = 0 },
		{ .name = "down_up_write", .fn = rwsem_write_pair, .arg = nullptr, .n = 10000, .bytes = 0,
		  .setup = nullptr, .teardown = nullptr, .flags = 0 },
	};
	for (auto &op : ops)
		kbench_run(b, &op);
}
KBENCH_SUITE(mutex, mutex_bench);

} // namespace
