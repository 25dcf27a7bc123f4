/*
 * Notifier chains: call order by priority, stop and veto results, limits, removal, and writers
 * that wait for a sleeping walker on their own CPU.
 */
#include <quarn/ktest.h>
#include <quarn/notifier.h>
#include <quarn/bug.h>
#include <quarn/completion.h>
#include <quarn/kthread.h>
#include <quarn/sched.h>
#include <quarn/smp.h>
#include <quarn/err.h>

/* Each test block records its id into a shared log and answers with a preset value. */
struct test_nb {
	struct notifier_block nb;
	int id;
	int ret;
};

static int call_log[16];
static int call_count;
static unsigned long last_event;
static void *last_data;

static int record_call(struct notifier_block *nb, unsigned long event, void *data)
{
	struct test_nb *t = container_of(nb, struct test_nb, nb);
	if (call_count < (int)ARRAY_SIZE(call_log))
		call_log[call_count] = t->id;
	call_count++;
	last_event = event;
	last_data = data;
	return t->ret;
}

static void reset_log(void)
{
	call_count = 0;
	memset(call_log, 0, sizeof(call_log));
}

static struct test_nb make_nb(int id, int priority, int ret)
{
	struct test_nb t = {};
	t.nb.notifier_call = record_call;
	t.nb.priority = priority;
	t.id = id;
	t.ret = ret;
	return t;
}

static void notifier_priority_order(struct ktest *t)
{
	RAW_NOTIFIER_HEAD(chain);
	struct test_nb a = make_nb(1, 0, NOTIFY_OK), b = make_nb(2, 10, NOTIFY_OK),
		       c = make_nb(3, 0, NOTIFY_OK), d = make_nb(4, -5, NOTIFY_DONE);
	raw_notifier_chain_register(&chain, &a.nb);
	raw_notifier_chain_register(&chain, &b.nb);
	raw_notifier_chain_register(&chain, &c.nb);
	raw_notifier_chain_register(&chain, &d.nb);

	reset_log();
	int x = 7;
	int ret = raw_notifier_call_chain(&chain, 42, &x);
	KASSERT_EQ(t, call_count, 4);
	/* Highest priority first; equal priorities in registration order. */
	KEXPECT_EQ(t, call_log[0], 2);
	KEXPECT_EQ(t, call_log[1], 1);
	KEXPECT_EQ(t, call_log[2], 3);
	KEXPECT_EQ(t, call_log[3], 4);
	KEXPECT_EQ(t, ret, NOTIFY_DONE); /* the last callback's value */
	KEXPECT_EQ(t, last_event, 42UL);
	KEXPECT_EQ(t, last_data, (void *)&x);
}

static void notifier_stop_and_veto(struct ktest *t)
{
	static const struct {
		int middle_ret;
		int expect_calls;
		int expect_ret;
	} cases[] = {
		{ NOTIFY_OK, 3, NOTIFY_DONE },   /* handled, go on */
		{ NOTIFY_STOP, 2, NOTIFY_STOP }, /* handled, stop */
		{ NOTIFY_BAD, 2, NOTIFY_BAD },   /* veto */
		{ notifier_from_errno(-EBUSY), 2, notifier_from_errno(-EBUSY) },
	};
	for (const auto &c : cases) {
		ATOMIC_NOTIFIER_HEAD(chain);
		struct test_nb a = make_nb(1, 3, NOTIFY_OK), b = make_nb(2, 2, c.middle_ret),
			       z = make_nb(3, 1, NOTIFY_DONE);
		atomic_notifier_chain_register(&chain, &a.nb);
		atomic_notifier_chain_register(&chain, &b.nb);
		atomic_notifier_chain_register(&chain, &z.nb);
		reset_log();
		int ret = atomic_notifier_call_chain(&chain, 0, nullptr);
		KEXPECT_EQ(t, call_count, c.expect_calls);
		KEXPECT_EQ(t, ret, c.expect_ret);
	}
	/* Error numbers survive the trip through a chain result. */
	KEXPECT_EQ(t, notifier_from_errno(0), NOTIFY_OK);
	KEXPECT_EQ(t, notifier_to_errno(notifier_from_errno(-EINVAL)), -EINVAL);
	KEXPECT_EQ(t, notifier_to_errno(NOTIFY_OK), 0);
	KEXPECT_EQ(t, notifier_to_errno(NOTIFY_STOP), 0);
	KEXPECT_EQ(t, notifier_to_errno(NOTIFY_BAD), -1);
}

static void notifier_call_limit(struct ktest *t)
{
	BLOCKING_NOTIFIER_HEAD(chain);
	struct test_nb a = make_nb(1, 0, NOTIFY_OK), b = make_nb(2, 0, NOTIFY_OK),
		       c = make_nb(3, 0, NOTIFY_OK);
	blocking_notifier_chain_register(&chain, &a.nb);
	blocking_notifier_chain_register(&chain, &b.nb);
	blocking_notifier_chain_register(&chain, &c.nb);

	reset_log();
	int nr_calls = 0;
	__blocking_notifier_call_chain(&chain, 0, nullptr, 2, &nr_calls);
	KEXPECT_EQ(t, call_count, 2);
	KEXPECT_EQ(t, nr_calls, 2);

	reset_log();
	nr_calls = 0;
	int ret = __blocking_notifier_call_chain(&chain, 0, nullptr, 0, &nr_calls);
	KEXPECT_EQ(t, call_count, 0);
	KEXPECT_EQ(t, nr_calls, 0);
	KEXPECT_EQ(t, ret, NOTIFY_DONE);

	/* An empty blocking chain answers without touching its lock: hold it to prove it. */
	BLOCKING_NOTIFIER_HEAD(empty);
	down_write(&empty.rwsem);
	KEXPECT_EQ(t, blocking_notifier_call_chain(&empty, 0, nullptr), NOTIFY_DONE);
	up_write(&empty.rwsem);
}

static struct raw_notifier_head self_chain;

static int unregister_self(struct notifier_block *nb, unsigned long event, void *data)
{
	record_call(nb, event, data);
	raw_notifier_chain_unregister(&self_chain, nb);
	return NOTIFY_OK;
}

static void notifier_unregister(struct ktest *t)
{
	RAW_INIT_NOTIFIER_HEAD(&self_chain);
	struct test_nb a = make_nb(1, 2, NOTIFY_OK), b = make_nb(2, 1, NOTIFY_OK),
		       c = make_nb(3, 0, NOTIFY_OK), stranger = make_nb(9, 0, NOTIFY_OK);
	b.nb.notifier_call = unregister_self;
	raw_notifier_chain_register(&self_chain, &a.nb);
	raw_notifier_chain_register(&self_chain, &b.nb);
	raw_notifier_chain_register(&self_chain, &c.nb);

	/* A callback that removes its own block does not cut the walk short. */
	reset_log();
	raw_notifier_call_chain(&self_chain, 0, nullptr);
	KEXPECT_EQ(t, call_count, 3);
	reset_log();
	raw_notifier_call_chain(&self_chain, 0, nullptr);
	KEXPECT_EQ(t, call_count, 2);
	KEXPECT_EQ(t, call_log[0], 1);
	KEXPECT_EQ(t, call_log[1], 3);

	KEXPECT_EQ(t, raw_notifier_chain_unregister(&self_chain, &stranger.nb), -ENOENT);
	KEXPECT_EQ(t, raw_notifier_chain_unregister(&self_chain, &a.nb), 0);
	KEXPECT_EQ(t, raw_notifier_chain_unregister(&self_chain, &a.nb), -ENOENT);

	ATOMIC_NOTIFIER_HEAD(achain);
	atomic_notifier_chain_register(&achain, &c.nb);
	KEXPECT_EQ(t, atomic_notifier_chain_unregister(&achain, &stranger.nb), -ENOENT);
	KEXPECT_EQ(t, atomic_notifier_chain_unregister(&achain, &c.nb), 0);
	KEXPECT_EQ(t, achain.head, (struct notifier_block *)nullptr);

	static struct srcu_notifier_head schain; /* too large for the stack */
	srcu_init_notifier_head(&schain);
	srcu_notifier_chain_register(&schain, &c.nb);
	reset_log();
	srcu_notifier_call_chain(&schain, 0, nullptr);
	KEXPECT_EQ(t, call_count, 1);
	KEXPECT_EQ(t, srcu_notifier_chain_unregister(&schain, &c.nb), 0);
	KEXPECT_EQ(t, srcu_notifier_chain_unregister(&schain, &c.nb), -ENOENT);
	cleanup_srcu_struct(&schain.srcu);
}

static void notifier_double_register(struct ktest *t)
{
	ktest_expect_warnings(t, "kernel/notifier.cpp", 1);
	RAW_NOTIFIER_HEAD(chain);
	struct test_nb a = make_nb(1, 0, NOTIFY_OK);
	KEXPECT_EQ(t, raw_notifier_chain_register(&chain, &a.nb), 0);
	/* The second registration warns and leaves a single copy (no self-loop). */
	KEXPECT_EQ(t, raw_notifier_chain_register(&chain, &a.nb), 0);
	KEXPECT_TRUE(t, test_taint(TAINT_WARN));
	reset_log();
	raw_notifier_call_chain(&chain, 0, nullptr);
	KEXPECT_EQ(t, call_count, 1);

	/* The conditional form skips a block that is already there, silently. */
	BLOCKING_NOTIFIER_HEAD(bchain);
	blocking_notifier_chain_cond_register(&bchain, &a.nb);
	blocking_notifier_chain_cond_register(&bchain, &a.nb);
	reset_log();
	blocking_notifier_call_chain(&bchain, 0, nullptr);
	KEXPECT_EQ(t, call_count, 1);
}

static int die_seen_trap;

static int die_callback(struct notifier_block *nb, unsigned long event, void *data)
{
	struct die_args *args = (struct die_args *)data;
	if (event == DIE_TRAP)
		die_seen_trap = args->trapnr;
	return NOTIFY_STOP;
}

static void notifier_die_chain(struct ktest *t)
{
	struct notifier_block nb = {};
	nb.notifier_call = die_callback;
	KASSERT_EQ(t, register_die_notifier(&nb), 0);
	die_seen_trap = -1;
	KEXPECT_EQ(t, notify_die(DIE_TRAP, "test", nullptr, 0, 6, 11), NOTIFY_STOP);
	KEXPECT_EQ(t, die_seen_trap, 6);
	KEXPECT_EQ(t, unregister_die_notifier(&nb), 0);
	KEXPECT_EQ(t, notify_die(DIE_TRAP, "test", nullptr, 0, 6, 11), NOTIFY_DONE);
}

/*
 * A walker whose callback sleeps, on the writer's own CPU. Without kernel preemption a writer
 * that spun for the walker to leave would hold the CPU the walker needs to finish: the writer
 * must sleep (blocking chains: the read-write semaphore; SRCU chains: the grace period that
 * removal waits for), and it returns only after the walker's callback has returned.
 */
namespace {
struct sleeping_walk {
	struct notifier_block nb;
	struct blocking_notifier_head *bchain;
	struct srcu_notifier_head *schain;
	struct completion entered, release, finished;
	bool callback_left;
};

int sleeping_callback(struct notifier_block *nb, unsigned long event, void *data)
{
	struct sleeping_walk *w = container_of(nb, struct sleeping_walk, nb);
	complete(&w->entered);
	wait_for_completion(&w->release);
	WRITE_ONCE(w->callback_left, true);
	return NOTIFY_OK;
}

int sleeping_walker(void *arg)
{
	struct sleeping_walk *w = (struct sleeping_walk *)arg;
	if (w->bchain)
		blocking_notifier_call_chain(w->bchain, 0, nullptr);
	else
		srcu_notifier_call_chain(w->schain, 0, nullptr);
	complete(&w->finished);
	return 0;
}
} // namespace

static void notifier_writer_waits_for_sleeping_walker(struct ktest *t)
{
	static struct sleeping_walk w;
	struct test_nb other = make_nb(7, 0, NOTIFY_OK);

	for (int kind = 0; kind < 2; kind++) {
		BLOCKING_NOTIFIER_HEAD(bchain);
		static struct srcu_notifier_head schain; /* too large for the stack */
		const char *name = kind == 0 ? "blocking" : "srcu";

		memset(&w, 0, sizeof(w));
		w.nb.notifier_call = sleeping_callback;
		init_completion(&w.entered);
		init_completion(&w.release);
		init_completion(&w.finished);
		if (kind == 0) {
			w.bchain = &bchain;
			KEXPECT_EQ(t, blocking_notifier_chain_register(&bchain, &w.nb), 0);
		} else {
			srcu_init_notifier_head(&schain);
			w.schain = &schain;
			KEXPECT_EQ(t, srcu_notifier_chain_register(&schain, &w.nb), 0);
		}

		struct task_struct *k =
			kthread_create_on_cpu(sleeping_walker, &w, smp_processor_id(), "nwalk/%u");
		KASSERT_FALSE(t, IS_ERR(k));
		wake_up_process(k);
		wait_for_completion(&w.entered);

		/* The walker can run again, but only once this CPU is given up. */
		complete(&w.release);
		if (kind == 0)
			KEXPECT_EQ(t, blocking_notifier_chain_cond_register(&bchain, &other.nb), 0);
		else
			KEXPECT_EQ(t, srcu_notifier_chain_unregister(&schain, &w.nb), 0);
		if (!READ_ONCE(w.callback_left))
			ktest_fail(t, __FILE__, __LINE__, "%s: the writer went ahead inside the walk", name);

		wait_for_completion(&w.finished);
		if (kind == 1)
			cleanup_srcu_struct(&schain.srcu);
	}
}

KTEST_SUITE(notifier, KTEST_CASE(notifier_priority_order), KTEST_CASE(notifier_stop_and_veto),
	    KTEST_CASE(notifier_call_limit), KTEST_CASE(notifier_unregister),
	    KTEST_CASE(notifier_double_register), KTEST_CASE(notifier_die_chain),
	    KTEST_CASE(notifier_writer_waits_for_sleeping_walker));
