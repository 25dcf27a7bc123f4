/* Read-side cost of RCU and sleepable RCU: one enter/leave pair per operation. */
#include <quarn/kbench.h>
#include <quarn/rcupdate.h>
#include <quarn/srcu.h>

namespace {

DEFINE_STATIC_SRCU(bench_srcu);
int sink;

void rcu_pair(void *arg, unsigned long i)
{
	rcu_read_lock();
	WRITE_ONCE(sink, (int)i);
	rcu_read_unlock();
}

void srcu_pair(void *arg, unsigned long i)
{
	int idx = srcu_read_lock(&bench_srcu);
	WRITE_ONCE(sink, (int)i);
	srcu_read_unlock(&bench_srcu, idx);
}

void rcu_bench(struct kbench *b)
{
	struct kbench_op read_op = { .name = "read_lock_unlock", .fn = rcu_pair, .arg = nullptr, .n = 10000,
				     .bytes = 0, .setup = nullptr, .teardown = nullptr, .flags = 0 };
	kbench_run(b, &read_op);
	struct kbench_op srcu_op = { .name = "srcu_read_lock_unlock", .fn = srcu_pair, .arg = nullptr, .n = 10000,
				     .bytes = 0, .setup = nullptr, .teardown = nullptr, .flags = 0 };
	kbench_run(b, &srcu_op);
}
KBENCH_SUITE(rcu, rcu_bench);

} // namespace
