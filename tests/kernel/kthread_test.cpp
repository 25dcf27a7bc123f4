/*
 * Kernel threads: creation through kthreadd, stop results, parking, names, ksoftirqd taking
 * over soft interrupts, and kernel-thread workers (order, flush, cancel, delayed items).
 */
#include <quarn/kernel.h>
#include <quarn/ktest.h>
#include <quarn/errno.h>
#include <quarn/err.h>
#include <quarn/jiffies.h>
#include <quarn/string.h>
#include <quarn/sched.h>
#include <quarn/sched/task.h>
#include <quarn/softirq.h>
#include <quarn/kthread.h>
#include <quarn/smpboot.h>
#include <quarn/completion.h>
#include <asm/processor.h>
#include "../../kernel/softirq_internal.h"

#define TEST_VEC IRQ_POLL_SOFTIRQ

/* Sleep a tick at a time until cond holds or about two seconds passed. */
#define WAIT_FOR(cond)                                                                             \
	({                                                                                         \
		for (int __i = 0; __i < 500 && !(cond); __i++)                                     \
			schedule_timeout_uninterruptible(1);                                       \
		(cond);                                                                            \
	})

static bool ensure_threads(struct ktest *t)
{
	WAIT_FOR(READ_ONCE(kthreadd_task) != nullptr);
	KEXPECT_NE(t, kthreadd_task, nullptr);
	if (kthreadd_task)
		KEXPECT_EQ(t, softirq_spawn_threads(), 0);
	return kthreadd_task != nullptr;
}

/* The suites run in process 1, which may sleep: a case body is the case itself. */
#define THREADED_CASE(name)                                                                        \
	static void name(struct ktest *t) { name##_body(t); }

/* --- creation and stop ----------------------------------------------------------------------- */

static int thread_ran;

static int stop_waiter(void *data)
{
	thread_ran++;
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (kthread_should_stop())
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	return 40 + (int)(long)data;
}

static void kthread_stop_returns_result_body(struct ktest *t)
{
	if (!ensure_threads(t))
		return;

	thread_ran = 0;
	struct task_struct *k = kthread_create(stop_waiter, (void *)2L, "kt-%s-%d", "stop", 1);
	KASSERT_FALSE(t, IS_ERR_OR_NULL(k));
	KEXPECT_STREQ(t, k->comm, "kt-stop-1");
	KEXPECT_TRUE(t, (k->flags & PF_KTHREAD) != 0);
	KEXPECT_EQ(t, thread_ran, 0);
	wake_up_process(k);
	KEXPECT_TRUE(t, WAIT_FOR(thread_ran == 1));
	KEXPECT_EQ(t, kthread_stop(k), 42);

	/* Stopped before it ever ran: its function never runs. */
	thread_ran = 0;
	k = kthread_create(stop_waiter, nullptr, "kt-never");
	KASSERT_FALSE(t, IS_ERR_OR_NULL(k));
	KEXPECT_EQ(t, kthread_stop(k), -EINTR);
	KEXPECT_EQ(t, thread_ran, 0);

	/* kthread_run wakes it at once; names are cut to 15 characters. */
	k = kthread_run(stop_waiter, (void *)0L, "abcdefghijklmnopqrstuvwxyz%d", 5);
	KASSERT_FALSE(t, IS_ERR_OR_NULL(k));
	KEXPECT_STREQ(t, k->comm, "abcdefghijklmno");
	KEXPECT_TRUE(t, WAIT_FOR(thread_ran == 1));
	KEXPECT_EQ(t, kthread_stop(k), 40);
}

/* --- parking --------------------------------------------------------------------------------- */

static int parks, unparks, park_loop_started;

static int park_loop(void *data)
{
	park_loop_started = 1;
	for (;;) {
		if (kthread_should_park()) {
			parks++;
			kthread_parkme();
			unparks++;
		}
		set_current_state(TASK_INTERRUPTIBLE);
		if (kthread_should_stop())
			break;
		if (!kthread_should_park())
			schedule();
		__set_current_state(TASK_RUNNING);
	}
	__set_current_state(TASK_RUNNING);
	return 7;
}

static void kthread_park_unpark_body(struct ktest *t)
{
	ktest_expect_warnings(t, "kernel/kthread.cpp", 1);
	if (!ensure_threads(t))
		return;

	parks = unparks = park_loop_started = 0;
	struct task_struct *k = kthread_run(park_loop, nullptr, "kt-park");
	KASSERT_FALSE(t, IS_ERR_OR_NULL(k));
	/* A park requested before the function starts is honoured before it runs. */
	KEXPECT_TRUE(t, WAIT_FOR(park_loop_started == 1));

	KEXPECT_EQ(t, kthread_park(k), 0);
	KEXPECT_EQ(t, parks, 1);
	KEXPECT_EQ(t, READ_ONCE(k->state), (long)TASK_PARKED);
	/* An ordinary wake-up does not end the parked state. */
	wake_up_process(k);
	KEXPECT_EQ(t, unparks, 0);
	/* Asked twice without unparking: refused (with a warning). */
	KEXPECT_EQ(t, kthread_park(k), -EBUSY);

	kthread_unpark(k);
	KEXPECT_TRUE(t, WAIT_FOR(unparks == 1));
	/* Parked again, then stopped while parked: stop unparks it first. */
	KEXPECT_EQ(t, kthread_park(k), 0);
	KEXPECT_EQ(t, parks, 2);
	KEXPECT_EQ(t, kthread_stop(k), 7);
}

/* --- names and ksoftirqd --------------------------------------------------------------------- */

static struct task_struct *vec_ran_in;
static int vec_runs;
static void record_vec(struct softirq_action *)
{
	vec_runs++;
	vec_ran_in = current;
}

static void thread_names_and_ksoftirqd_body(struct ktest *t)
{
	if (!ensure_threads(t))
		return;

	KEXPECT_STREQ(t, kthreadd_task->comm, "kthreadd");
	struct task_struct *ks = per_cpu(ksoftirqd, 0);
	KASSERT_NE(t, ks, nullptr);
	KEXPECT_STREQ(t, ks->comm, "ksoftirqd/0");
	KEXPECT_TRUE(t, kthread_is_per_cpu(ks));

	/* Raised from task context with bottom halves enabled: the thread runs it. */
	void (*saved)(struct softirq_action *) = softirq_handler(TEST_VEC);
	open_softirq(TEST_VEC, record_vec);
	vec_runs = 0;
	vec_ran_in = nullptr;
	raise_softirq(TEST_VEC);
	KEXPECT_TRUE(t, WAIT_FOR(vec_runs == 1));
	KEXPECT_EQ(t, vec_ran_in, ks);
	open_softirq(TEST_VEC, saved);
}

/* --- kernel-thread workers ------------------------------------------------------------------- */

static char wlog[32];
static int wlen;
static struct kthread_worker *requeue_worker;
static int slow_requeue_result = -1;

static void log_char(char c)
{
	if (wlen < (int)sizeof(wlog) - 1)
		wlog[wlen++] = c;
	wlog[wlen] = 0;
}

static void work_a(struct kthread_work *) { log_char('a'); }
static void work_b(struct kthread_work *) { log_char('b'); }
static void work_c(struct kthread_work *) { log_char('c'); }

static void work_slow(struct kthread_work *w)
{
	log_char('s');
	schedule_timeout_uninterruptible(5);
	/* A cancel waits for this run; queueing meanwhile fails. */
	slow_requeue_result = kthread_queue_work(requeue_worker, w);
	log_char('S');
}

static void kthread_worker_order_and_flush_body(struct ktest *t)
{
	if (!ensure_threads(t))
		return;

	struct kthread_worker *w = kthread_create_worker(0, "kt-worker/%d", 3);
	KASSERT_FALSE(t, IS_ERR_OR_NULL(w));
	KEXPECT_STREQ(t, w->task->comm, "kt-worker/3");

	struct kthread_work a, b, c;
	kthread_init_work(&a, work_a);
	kthread_init_work(&b, work_b);
	kthread_init_work(&c, work_c);

	wlen = 0;
	wlog[0] = 0;
	KEXPECT_TRUE(t, kthread_queue_work(w, &a));
	KEXPECT_TRUE(t, kthread_queue_work(w, &b));
	KEXPECT_TRUE(t, kthread_queue_work(w, &c));
	KEXPECT_FALSE(t, kthread_queue_work(w, &b)); /* still queued */
	kthread_flush_worker(w);
	KEXPECT_STREQ(t, wlog, "abc");

	/* Flushing one item waits for it; an idle item returns at once. */
	KEXPECT_TRUE(t, kthread_queue_work(w, &b));
	kthread_flush_work(&b);
	KEXPECT_STREQ(t, wlog, "abcb");
	kthread_flush_work(&b);

	/* Cancelling a running item waits for it, and its attempt to queue itself fails. */
	struct kthread_work s;
	kthread_init_work(&s, work_slow);
	requeue_worker = w;
	slow_requeue_result = -1;
	KEXPECT_TRUE(t, kthread_queue_work(w, &s));
	KEXPECT_TRUE(t, WAIT_FOR(wlen == 5));
	KEXPECT_FALSE(t, kthread_cancel_work_sync(&s));
	KEXPECT_STREQ(t, wlog, "abcbsS");
	KEXPECT_EQ(t, slow_requeue_result, 0);

	/* Items still queued at destruction run during its flush. */
	KEXPECT_TRUE(t, kthread_queue_work(w, &a));
	KEXPECT_TRUE(t, kthread_queue_work(w, &c));
	kthread_destroy_worker(w);
	KEXPECT_STREQ(t, wlog, "abcbsSac");
}

static void kthread_delayed_work_items_body(struct ktest *t)
{
	if (!ensure_threads(t))
		return;

	struct kthread_worker *w = kthread_create_worker(0, "kt-dworker");
	KASSERT_FALSE(t, IS_ERR_OR_NULL(w));
	struct kthread_delayed_work d;
	kthread_init_delayed_work(&d, work_a);

	wlen = 0;
	wlog[0] = 0;
	unsigned long start = jiffies;
	KEXPECT_TRUE(t, kthread_queue_delayed_work(w, &d, 3));
	KEXPECT_FALSE(t, kthread_queue_delayed_work(w, &d, 3));
	/* An armed item counts as not queued yet: flushing it must not hang. */
	kthread_flush_work(&d.work);
	KEXPECT_TRUE(t, WAIT_FOR(wlen == 1));
	KEXPECT_GE(t, jiffies - start, 3UL);

	/* Re-armed with no delay: the timer is cancelled and the item runs at once. */
	KEXPECT_TRUE(t, kthread_queue_delayed_work(w, &d, 1000));
	KEXPECT_TRUE(t, kthread_mod_delayed_work(w, &d, 0));
	kthread_flush_worker(w);
	KEXPECT_STREQ(t, wlog, "aa");

	/* Cancelled while armed: it never runs. */
	KEXPECT_TRUE(t, kthread_queue_delayed_work(w, &d, 1000));
	KEXPECT_TRUE(t, kthread_cancel_delayed_work_sync(&d));
	KEXPECT_FALSE(t, kthread_cancel_delayed_work_sync(&d));
	kthread_flush_worker(w);
	KEXPECT_STREQ(t, wlog, "aa");
	kthread_destroy_worker(w);
}

/* --- per-CPU hot-plug threads ------------------------------------------------------------------ */

static DEFINE_PER_CPU(struct task_struct *, hp_test_thread);
static int hp_setup, hp_cleanup, hp_park, hp_unpark, hp_fn, hp_work;
static bool hp_cleanup_online;

static int hp_should_run(unsigned int) { return READ_ONCE(hp_work); }
static void hp_thread_fn(unsigned int) { hp_work = 0; hp_fn++; }
static void hp_do_setup(unsigned int) { hp_setup++; }
static void hp_do_cleanup(unsigned int, bool online) { hp_cleanup++; hp_cleanup_online = online; }
static void hp_do_park(unsigned int) { hp_park++; }
static void hp_do_unpark(unsigned int) { hp_unpark++; }

static struct smp_hotplug_thread hp_test = {
	.store = &hp_test_thread,
	.list = LIST_HEAD_INIT(hp_test.list),
	.thread_should_run = hp_should_run,
	.thread_fn = hp_thread_fn,
	.create = nullptr,
	.setup = hp_do_setup,
	.cleanup = hp_do_cleanup,
	.park = hp_do_park,
	.unpark = hp_do_unpark,
	.selfparking = false,
	.thread_comm = "kt-hp/%u",
};

static void percpu_hotplug_thread_body(struct ktest *t)
{
	if (!ensure_threads(t))
		return;

	hp_setup = hp_cleanup = hp_park = hp_unpark = hp_fn = hp_work = 0;
	KASSERT_EQ(t, smpboot_register_percpu_thread(&hp_test), 0);
	struct task_struct *k = per_cpu(hp_test_thread, 0);
	KASSERT_NE(t, k, nullptr);
	KEXPECT_STREQ(t, k->comm, "kt-hp/0");
	KEXPECT_TRUE(t, kthread_is_per_cpu(k));
	KEXPECT_TRUE(t, WAIT_FOR(hp_setup == 1));
	KEXPECT_EQ(t, hp_fn, 0);

	hp_work = 1;
	wake_up_process(k);
	KEXPECT_TRUE(t, WAIT_FOR(hp_fn == 1));

	/* Going down parks it (park hook); coming back unparks it before the next body call. */
	KEXPECT_EQ(t, smpboot_park_threads(0), 0);
	KEXPECT_EQ(t, hp_park, 1);
	KEXPECT_EQ(t, READ_ONCE(k->state), (long)TASK_PARKED);
	hp_work = 1;
	KEXPECT_EQ(t, smpboot_unpark_threads(0), 0);
	KEXPECT_TRUE(t, WAIT_FOR(hp_fn == 2));
	KEXPECT_EQ(t, hp_unpark, 1);
	KEXPECT_EQ(t, hp_setup, 1);

	smpboot_unregister_percpu_thread(&hp_test);
	KEXPECT_EQ(t, hp_cleanup, 1);
	KEXPECT_TRUE(t, hp_cleanup_online);
	KEXPECT_EQ(t, per_cpu(hp_test_thread, 0), nullptr);
}

/* --- CPU-death hand-shake (on the boot CPU's record, restored afterwards) -------------------- */

static void cpu_death_handshake_body(struct ktest *t)
{
	KASSERT_EQ(t, cpu_report_state(0), (int)CPU_POST_DEAD_STATE);

	/* In time: prepare, online, death reported, acknowledged. */
	KEXPECT_EQ(t, cpu_check_up_prepare(0), 0);
	KEXPECT_EQ(t, cpu_report_state(0), (int)CPU_UP_PREPARE_STATE);
	cpu_set_state_online(0);
	KEXPECT_EQ(t, cpu_report_state(0), (int)CPU_ONLINE_STATE);
	KEXPECT_EQ(t, cpu_check_up_prepare(0), -EIO);
	KEXPECT_TRUE(t, cpu_report_death());
	KEXPECT_TRUE(t, cpu_wait_death(0, 1));
	KEXPECT_EQ(t, cpu_report_state(0), (int)CPU_POST_DEAD_STATE);

	/* Too late: the waiter gives up (broken), the late report leaves dead-late. */
	KEXPECT_EQ(t, cpu_check_up_prepare(0), 0);
	cpu_set_state_online(0);
	unsigned long j0 = jiffies;
	KEXPECT_FALSE(t, cpu_wait_death(0, 0));
	KEXPECT_GE(t, jiffies - j0, 1UL);
	KEXPECT_EQ(t, cpu_report_state(0), (int)CPU_BROKEN_STATE);
	KEXPECT_EQ(t, cpu_check_up_prepare(0), -EAGAIN);
	KEXPECT_FALSE(t, cpu_report_death());
	KEXPECT_EQ(t, cpu_report_state(0), (int)CPU_DEAD_FROZEN_STATE);
	KEXPECT_EQ(t, cpu_check_up_prepare(0), -EBUSY);

	/* Back to the boot value through a normal death report. */
	KEXPECT_TRUE(t, cpu_report_death());
	KEXPECT_TRUE(t, cpu_wait_death(0, 1));
	KEXPECT_EQ(t, cpu_report_state(0), (int)CPU_POST_DEAD_STATE);
}

THREADED_CASE(kthread_stop_returns_result)
THREADED_CASE(kthread_park_unpark)
THREADED_CASE(thread_names_and_ksoftirqd)
THREADED_CASE(kthread_worker_order_and_flush)
THREADED_CASE(kthread_delayed_work_items)
THREADED_CASE(cpu_death_handshake)
THREADED_CASE(percpu_hotplug_thread)

KTEST_SUITE(kthread,
	    KTEST_CASE(kthread_stop_returns_result),
	    KTEST_CASE(kthread_park_unpark),
	    KTEST_CASE(thread_names_and_ksoftirqd),
	    KTEST_CASE(kthread_worker_order_and_flush),
	    KTEST_CASE(percpu_hotplug_thread));

KTEST_SUITE(kthread_timed, KTEST_CASE(kthread_delayed_work_items), KTEST_CASE(cpu_death_handshake));
