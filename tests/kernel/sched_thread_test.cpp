/*
 * Kernel threads under the scheduler: creation, first run, exit with the release of the
 * stack, and CPU shares of competing threads by nice level.
 */
#include <quarn/ktest.h>
#include <quarn/sched.h>
#include <quarn/sched/task.h>
#include <quarn/completion.h>
#include <quarn/pid.h>
#include <quarn/rcupdate.h>
#include "sched_test_util.h"
#include "../../kernel/sched/sched.h"

struct life {
	struct task_struct *task;
	struct task_struct *parent;
	void *stack;
	unsigned long stack_top_word;
	unsigned long sp_offset; /* how far below the top the thread's frame runs */
	bool kthread;
	bool irqs_on;
	struct completion ran;
};

static int life_thread(void *p)
{
	struct life *l = (struct life *)p;
	l->task = get_task_struct(current);
	l->parent = current->real_parent;
	l->stack = current->stack;
	l->kthread = current->flags & PF_KTHREAD;
	l->irqs_on = !irqs_disabled();
	unsigned long sp = (unsigned long)__builtin_frame_address(0);
	l->sp_offset = (unsigned long)current->stack + THREAD_SIZE - sp;
	l->stack_top_word = *end_of_stack(current);
	complete(&l->ran);
	return 7; /* returning ends the thread */
}

static void spawn_life(struct ktest *t, struct life *l, pid_t *pid)
{
	init_completion(&l->ran);
	l->task = nullptr;
	*pid = kernel_thread(life_thread, l, 0);
	KEXPECT_GT(t, *pid, 0);
	if (*pid > 0)
		sched_test_wait(&l->ran);
}

/* The thread's end: dead, reaped, and its stack given back (the record lives on our reference). */
static bool released(struct task_struct *p)
{
	return READ_ONCE(p->state) == TASK_DEAD && !READ_ONCE(p->stack) &&
	       refcount_read(&p->stack_refcount) == 0;
}

static void thread_life_cycle(struct ktest *t)
{
	struct life a;
	pid_t pid;
	spawn_life(t, &a, &pid);
	KASSERT_TRUE(t, a.task != nullptr);
	KEXPECT_EQ(t, a.task->pid, pid);
	KEXPECT_EQ(t, a.parent, current);
	KEXPECT_TRUE(t, a.kthread);
	KEXPECT_TRUE(t, a.irqs_on);
	KEXPECT_EQ(t, a.stack_top_word, STACK_END_MAGIC);
	/* 16 KiB stack, 16 KiB aligned, in the vmalloc area; the frame runs near its top. */
	KEXPECT_EQ(t, (unsigned long)a.stack & (THREAD_SIZE - 1), 0UL);
	KEXPECT_LT(t, a.sp_offset, 4096UL);

	KEXPECT_TRUE(t, sched_test_wait_for(released(a.task), 2000));
	KEXPECT_EQ(t, a.task->exit_code, 7);
	KEXPECT_EQ(t, a.task->exit_state, EXIT_DEAD);
	KEXPECT_TRUE(t, list_empty(&a.task->sibling));
	/* Reaped: its number finds nothing (a thread count would race with background workers). */
	rcu_read_lock();
	bool found = find_task_by_pid_ns(pid, &init_pid_ns) != nullptr;
	rcu_read_unlock();
	KEXPECT_FALSE(t, found);

	/* The next thread takes the freed stack back from the per-CPU cache, cleared. */
	struct life b;
	spawn_life(t, &b, &pid);
	KEXPECT_EQ(t, b.stack, a.stack);
	KEXPECT_EQ(t, b.stack_top_word, STACK_END_MAGIC);
	if (b.task)
		KEXPECT_TRUE(t, sched_test_wait_for(released(b.task), 2000));
	put_task_struct(a.task);
	if (b.task)
		put_task_struct(b.task);
}

/*
 * Many threads in a row: no stack and no record is lost (the run would fail to allocate), and
 * each thread gives its stack back. Which stack the next one gets is not checked here: other
 * threads created or ended meanwhile (more of them on a loaded host) take and return cached
 * stacks too; thread_life_cycle checks the cache on one hand-over.
 */
static void many_threads_recycle(struct ktest *t)
{
	struct life l;
	pid_t pid;
	int spawned = 0;
	for (int i = 0; i < 200; i++) {
		spawn_life(t, &l, &pid);
		if (!l.task)
			break;
		spawned++;
		while (!released(l.task))
			sched_test_relax();
		put_task_struct(l.task);
	}
	KEXPECT_EQ(t, spawned, 200);
}

/* --- CPU shares --------------------------------------------------------------------------------- */

struct hog {
	volatile bool *stop;
	struct task_struct *task;
	long nice;
	struct completion done;
};

static int hog_thread(void *p)
{
	struct hog *h = (struct hog *)p;
	WRITE_ONCE(h->task, current);
	set_user_nice(current, h->nice);
	while (!*h->stop)
		cond_resched();
	complete(&h->done);
	return 0;
}

static void fairness_body(struct ktest *t, void *arg)
{
	/* Without a periodic tick nothing ends a slice: there is nothing to measure yet. */
	u64 ticks = this_rq()->nr_load_updates;
	u64 until = local_clock() + 50000000ULL;
	while (local_clock() < until)
		cpu_relax();
	if (this_rq()->nr_load_updates == ticks) {
		pr_info("ktest: sched_threads: no scheduler tick yet, CPU shares not measured\n");
		return;
	}

	volatile bool stop = false;
	struct hog h[2];
	for (int i = 0; i < 2; i++) {
		h[i].stop = &stop;
		h[i].nice = i ? 5 : 0;
		h[i].task = nullptr;
		init_completion(&h[i].done);
		KEXPECT_GT(t, kernel_thread(hog_thread, &h[i], 0), 0);
	}
	sched_test_wait_until(READ_ONCE(h[0].task) && READ_ONCE(h[1].task));

	/*
	 * The window is a fixed amount of the hogs' own accounted runtime, not of guest time: on
	 * a loaded host the guest clock runs on while QEMU is descheduled, and other threads
	 * (this one among them) are charged part of that, so a guest-time window gives the hogs
	 * an unknown total. The shares are taken between a reading past 0.5 s (both hogs running
	 * at their nice levels by then) and one past 4.5 s; we sleep between readings.
	 *
	 * A descheduling of QEMU is charged whole to the hog that was running (a few hundred ms
	 * on a busy host), and the scheduler pays the other one back only afterwards. So a
	 * reading is taken only while neither hog is owed more than a slice or two: while their
	 * virtual runtimes are within 40 ms. That only picks the moment; the shares themselves
	 * come from the plain runtimes and are compared with the expected weights, so a wrong
	 * weight still shows however the virtual runtimes are computed.
	 */
	u64 r[2][2] = {};
	const u64 marks[2] = { 500000000ULL, 4500000000ULL };
	for (int m = 0; m < 2; m++) {
		for (;;) {
			u64 a = task_sched_runtime(h[0].task), b = task_sched_runtime(h[1].task);
			s64 lag = (s64)(READ_ONCE(h[0].task->se.vruntime) - READ_ONCE(h[1].task->se.vruntime));
			if (a + b >= marks[m] && lag < 40000000LL && lag > -40000000LL) {
				r[m][0] = a;
				r[m][1] = b;
				break;
			}
			sched_test_sleep(5);
		}
	}
	stop = true;
	for (int i = 0; i < 2; i++)
		wait_for_completion(&h[i].done);
	u64 r0 = r[1][0] - r[0][0], r1 = r[1][1] - r[0][1];
	pr_info("ktest: sched_threads: nice 0 ran %llu ns, nice 5 ran %llu ns\n", (unsigned long long)r0,
		(unsigned long long)r1);
	KASSERT_TRUE(t, r1 > 0);
	/* Expected 1024 / 335 = 3.06; nice 4 (423) gives 2.42 and nice 6 (272) 3.76. */
	KEXPECT_GE(t, r0 * 10, r1 * 26);
	KEXPECT_LE(t, r0 * 10, r1 * 36);
}

static void nice_shares(struct ktest *t)
{
	sched_test_in_thread(t, fairness_body, nullptr);
}

KTEST_SUITE(sched_threads, KTEST_CASE(thread_life_cycle), KTEST_CASE(many_threads_recycle),
	    KTEST_CASE(nice_shares));
