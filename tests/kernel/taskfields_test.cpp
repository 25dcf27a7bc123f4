/* Per-task state of the lock, RCU and detector code, and the shared list and mask helpers. */
#include <quarn/ktest.h>
#include <quarn/kthread.h>
#include <quarn/sched.h>
#include <quarn/sched/task.h>
#include <quarn/completion.h>
#include <quarn/rcupdate.h>
#include <quarn/rculist.h>
#include <quarn/cpumask.h>
#include <quarn/kernel.h>
#include <quarn/jiffies.h>
#include <quarn/errno.h>

static int idle_fn(void *arg)
{
	while (!kthread_should_stop())
		schedule_timeout_interruptible(1);
	return 0;
}

/* A new thread starts with no lock donors, no holdout state and no hung-task history. */
static void new_task_fields(struct ktest *t)
{
	struct task_struct *k = kthread_create(idle_fn, nullptr, "tf_fresh");
	KASSERT_FALSE(t, IS_ERR(k));
	KEXPECT_TRUE(t, RB_EMPTY_ROOT(&k->pi_waiters.rb_root));
	KEXPECT_TRUE(t, rb_first_cached(&k->pi_waiters) == nullptr);
	KEXPECT_EQ(t, (int)k->rcu_tasks_holdout, 0);
	KEXPECT_TRUE(t, list_empty(&k->rcu_tasks_holdout_list));
	KEXPECT_EQ(t, k->rcu_tasks_idle_cpu, -1);
	KEXPECT_EQ(t, k->last_switch_count, 0UL);
	KEXPECT_EQ(t, k->last_switch_time, 0UL);
	KEXPECT_EQ(t, kthread_stop(k), -EINTR); /* stopped before it ever ran */

	KEXPECT_TRUE(t, rb_first_cached(&init_task.pi_waiters) == nullptr);
	KEXPECT_TRUE(t, list_empty(&init_task.rcu_tasks_holdout_list));
}

struct tf_busy {
	bool stop;
	struct completion finished;
};

static int busy_fn(void *arg)
{
	struct tf_busy *b = (struct tf_busy *)arg;
	while (!READ_ONCE(b->stop))
		cond_resched();
	complete(&b->finished);
	return 0;
}

static void tf_cb(struct rcu_head *head) { WRITE_ONCE(*(bool *)(head + 1), true); }

/* A runnable task is marked a holdout in its own record, and let go once it has passed. */
static void tasks_rcu_holdout_in_task(struct ktest *t)
{
	struct {
		struct rcu_head head;
		bool done;
	} cb = {};
	struct tf_busy b;
	b.stop = false;
	init_completion(&b.finished);
	struct task_struct *k = kthread_run(busy_fn, &b, "tf_holdout");
	KASSERT_FALSE(t, IS_ERR(k));
	get_task_struct(k);
	call_rcu_tasks(&cb.head, tf_cb);

	unsigned long until = jiffies + 5 * HZ;
	while (!READ_ONCE(k->rcu_tasks_holdout) && time_before(jiffies, until))
		schedule_timeout_uninterruptible(1);
	KEXPECT_EQ(t, (int)READ_ONCE(k->rcu_tasks_holdout), 1);
	KEXPECT_FALSE(t, READ_ONCE(cb.done));

	WRITE_ONCE(b.stop, true);
	wait_for_completion(&b.finished);
	rcu_barrier_tasks();
	KEXPECT_TRUE(t, READ_ONCE(cb.done));
	KEXPECT_EQ(t, (int)READ_ONCE(k->rcu_tasks_holdout), 0);
	KEXPECT_TRUE(t, list_empty(&k->rcu_tasks_holdout_list));
	put_task_struct(k);
}

static int exit_fn(void *arg)
{
	return 0;
}

/* Exiting threads leave the exit read-side section balanced: later grace periods still end. */
static void exits_keep_tasks_rcu_going(struct ktest *t)
{
	for (int i = 0; i < 4; i++) {
		struct task_struct *k = kthread_run(exit_fn, nullptr, "tf_exit%d", i);
		KASSERT_FALSE(t, IS_ERR(k));
	}
	schedule_timeout_uninterruptible(HZ / 10);
	unsigned long start = jiffies;
	synchronize_rcu_tasks();
	synchronize_rcu_tasks();
	KEXPECT_LT(t, jiffies - start, 30UL * HZ);
}

KTEST_SUITE(taskfields, KTEST_CASE(new_task_fields), KTEST_CASE(tasks_rcu_holdout_in_task),
	    KTEST_CASE(exits_keep_tasks_rcu_going));

/* --- shared helpers -------------------------------------------------------------------------- */

struct tf_item {
	int v;
	struct hlist_node hnode;
	struct list_head node;
};

static void hlist_walks(struct ktest *t)
{
	struct hlist_head h;
	INIT_HLIST_HEAD(&h);
	struct tf_item items[3] = { { .v = 1 }, { .v = 2 }, { .v = 3 } };
	struct tf_item *pos;
	struct hlist_node *n;
	int sum = 0;

	hlist_for_each_entry(pos, &h, hnode)
		sum += 100;
	KEXPECT_EQ(t, sum, 0);
	for (auto &it : items)
		hlist_add_head(&it.hnode, &h);
	int order[3], i = 0;
	hlist_for_each_entry(pos, &h, hnode)
		order[i++] = pos->v;
	KEXPECT_EQ(t, i, 3);
	KEXPECT_EQ(t, order[0], 3);
	KEXPECT_EQ(t, order[2], 1);
	/* Removing each entry while walking still visits all of them. */
	i = 0;
	hlist_for_each_entry_safe(pos, n, &h, hnode) {
		hlist_del_init(&pos->hnode);
		i++;
	}
	KEXPECT_EQ(t, i, 3);
	KEXPECT_TRUE(t, hlist_empty(&h));
}

static void rcu_list_updates(struct ktest *t)
{
	LIST_HEAD(head);
	struct tf_item a = { .v = 1 }, b = { .v = 2 }, c = { .v = 3 };
	list_add_rcu(&b.node, &head);
	list_add_rcu(&a.node, &head);
	list_add_tail_rcu(&c.node, &head);
	int seen[4] = {}, i = 0;
	struct tf_item *pos;
	rcu_read_lock();
	list_for_each_entry_rcu(pos, &head, node) {
		if (i < 4)
			seen[i] = pos->v;
		i++;
	}
	rcu_read_unlock();
	KEXPECT_EQ(t, i, 3);
	KEXPECT_EQ(t, seen[0], 1);
	KEXPECT_EQ(t, seen[1], 2);
	KEXPECT_EQ(t, seen[2], 3);
	/* A reader standing on a removed entry still reaches the rest of the list. */
	list_del_rcu(&b.node);
	KEXPECT_TRUE(t, b.node.next == &c.node);
	KEXPECT_TRUE(t, a.node.next == &c.node && c.node.prev == &a.node);
}

static void cpumask_print_args(struct ktest *t)
{
	cpumask_t m;
	cpumask_clear(&m);
	cpumask_set_cpu(0, &m);
	char buf[32];
	snprintf(buf, sizeof(buf), "%*pbl", cpumask_pr_args(&m));
	KEXPECT_STREQ(t, buf, "0");
}

KTEST_SUITE(taskfields_helpers, KTEST_CASE(hlist_walks), KTEST_CASE(rcu_list_updates),
	    KTEST_CASE(cpumask_print_args));
