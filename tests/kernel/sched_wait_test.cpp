/*
 * Wait queues, completions, simple wait queues and bit waits: the wake-up walk with recording
 * wake functions, then real sleepers in kernel threads.
 */
#include <quarn/ktest.h>
#include <quarn/wait.h>
#include <quarn/wait_bit.h>
#include <quarn/swait.h>
#include <quarn/completion.h>
#include <quarn/slab.h>
#include <quarn/jiffies.h>
#include "sched_test_util.h"

/* --- the walk, with fake entries --------------------------------------------------------------- */

struct rec_entry {
	struct wait_queue_entry wq;
	int id;
	int result;     /* what the wake function reports */
	int *log;       /* call order */
	int *nlog;
	bool saw_lock;  /* the head's lock was held during the call */
	struct wait_queue_head *head;
};

static int rec_wake(struct wait_queue_entry *wq, unsigned mode, int flags, void *key)
{
	struct rec_entry *e = container_of(wq, struct rec_entry, wq);
	e->log[(*e->nlog)++] = e->id;
	e->saw_lock = spin_is_locked(&e->head->lock);
	return e->result;
}

static void rec_init(struct rec_entry *e, int id, bool exclusive, int result, int *log, int *nlog,
		     struct wait_queue_head *head)
{
	init_waitqueue_func_entry(&e->wq, rec_wake);
	e->id = id;
	e->result = result;
	e->log = log;
	e->nlog = nlog;
	e->saw_lock = false;
	e->head = head;
	if (exclusive)
		add_wait_queue_exclusive(head, &e->wq);
	else
		add_wait_queue(head, &e->wq);
}

/* Three non-exclusive and three exclusive entries (ids 1-3 and 11-13), queued interleaved. */
static void wake_nr_table(struct ktest *t)
{
	struct {
		int nr;
		int excl_result[3]; /* results of the exclusive entries */
		int expect[6];
		int nexpect;
	} cases[] = {
		{ 1, { 1, 1, 1 }, { 3, 2, 1, 11 }, 4 },
		{ 0, { 1, 1, 1 }, { 3, 2, 1, 11, 12, 13 }, 6 },
		{ 2, { 1, 1, 1 }, { 3, 2, 1, 11, 12 }, 5 },
		/* An exclusive entry that reports no wake-up is not counted. */
		{ 2, { 1, 0, 1 }, { 3, 2, 1, 11, 12, 13 }, 6 },
		/* A negative result ends the walk. */
		{ 0, { 1, -1, 1 }, { 3, 2, 1, 11, 12 }, 5 },
	};
	for (auto &c : cases) {
		DECLARE_WAIT_QUEUE_HEAD(head);
		int log[16], nlog = 0;
		struct rec_entry e[6];
		for (int i = 0; i < 3; i++) {
			rec_init(&e[i], 1 + i, false, 1, log, &nlog, &head);
			rec_init(&e[3 + i], 11 + i, true, c.excl_result[i], log, &nlog, &head);
		}
		__wake_up(&head, TASK_NORMAL, c.nr, nullptr);
		KEXPECT_EQ(t, nlog, c.nexpect);
		for (int i = 0; i < c.nexpect && i < nlog; i++)
			KEXPECT_EQ(t, log[i], c.expect[i]);
	}
}

/* A long queue is walked in lock holds of 65 calls; every entry is called exactly once. */
static void wake_long_queue_in_batches(struct ktest *t)
{
	const int n = 200;
	struct rec_entry *e = (struct rec_entry *)kmalloc(sizeof(*e) * n, GFP_KERNEL);
	int *log = (int *)kmalloc(sizeof(int) * (n + 8), GFP_KERNEL);
	KASSERT_TRUE(t, e && log);
	DECLARE_WAIT_QUEUE_HEAD(head);
	int nlog = 0;
	for (int i = 0; i < n; i++)
		rec_init(&e[i], i, false, 1, log, &nlog, &head);
	__wake_up(&head, TASK_NORMAL, 0, nullptr);
	KEXPECT_EQ(t, nlog, n);
	bool order_ok = true, all_locked = true;
	for (int i = 0; i < nlog; i++) {
		order_ok &= log[i] == n - 1 - i; /* non-exclusive entries are added at the front */
		all_locked &= e[i].saw_lock;
	}
	KEXPECT_TRUE(t, order_ok);
	KEXPECT_TRUE(t, all_locked);
	/* The bookmark never stays behind. */
	int count = 0;
	struct wait_queue_entry *w;
	list_for_each_entry(w, &head.head, entry)
		count++;
	KEXPECT_EQ(t, count, n);
	kfree(e);
	kfree(log);
}

static void prepare_exclusive_first_waiter(struct ktest *t)
{
	DECLARE_WAIT_QUEUE_HEAD(head);
	struct wait_queue_entry a, b;
	init_wait_entry(&a, 0);
	init_wait_entry(&b, 0);
	KEXPECT_TRUE(t, prepare_to_wait_exclusive(&head, &a, TASK_UNINTERRUPTIBLE));
	KEXPECT_FALSE(t, prepare_to_wait_exclusive(&head, &a, TASK_UNINTERRUPTIBLE));
	KEXPECT_FALSE(t, prepare_to_wait_exclusive(&head, &b, TASK_UNINTERRUPTIBLE));
	KEXPECT_TRUE(t, list_is_singular(&head.head) == false);
	finish_wait(&head, &a);
	finish_wait(&head, &b);
	KEXPECT_EQ(t, current->state, (long)TASK_RUNNING);
	KEXPECT_TRUE(t, list_empty(&head.head));
}

/* --- real sleepers ------------------------------------------------------------------------------ */

struct sleeper_set {
	struct wait_queue_head wq;
	struct completion comp;
	struct swait_queue_head swq;
	bool go;
	int passed;
	int order[8];
	struct task_struct *task[8];
	int mode; /* 0 completion, 1 exclusive wait event, 2 simple wait queue */
	int started;
	struct completion finished;
};

struct sleeper_arg {
	struct sleeper_set *s;
	int id;
};

static int sleeper_thread(void *p)
{
	struct sleeper_arg *a = (struct sleeper_arg *)p;
	struct sleeper_set *s = a->s;
	s->task[a->id] = current;
	s->started++;
	switch (s->mode) {
	case 0:
		wait_for_completion(&s->comp);
		break;
	case 1:
		wait_event_exclusive(s->wq, READ_ONCE(s->go));
		break;
	default:
		swait_event_exclusive(s->swq, READ_ONCE(s->go));
		break;
	}
	s->order[s->passed++] = a->id;
	if (s->passed == 3)
		complete(&s->finished);
	return 0;
}

static bool asleep(struct task_struct *p)
{
	return READ_ONCE(p->state) == TASK_UNINTERRUPTIBLE && !READ_ONCE(p->on_rq);
}

static void start_sleepers(struct ktest *t, struct sleeper_set *s, struct sleeper_arg *args)
{
	init_waitqueue_head(&s->wq);
	init_completion(&s->comp);
	init_swait_queue_head(&s->swq);
	init_completion(&s->finished);
	s->go = false;
	s->passed = 0;
	s->started = 0;
	for (int i = 0; i < 3; i++) {
		args[i].s = s;
		args[i].id = i;
		KEXPECT_GT(t, kernel_thread(sleeper_thread, &args[i], 0), 0);
		/* Queue them one by one so that arrival order is known. */
		KEXPECT_TRUE(t, sched_test_wait_for(s->started == i + 1 && asleep(s->task[i]), 2000));
	}
}

static void wake_one_and_check(struct ktest *t, struct sleeper_set *s, int expect_passed, void (*kick)(struct sleeper_set *))
{
	kick(s);
	KEXPECT_TRUE(t, sched_test_wait_for(READ_ONCE(s->passed) >= expect_passed, 2000));
	/* One more round for anyone woken by mistake. */
	sched_test_relax();
	sched_test_relax();
	KEXPECT_EQ(t, READ_ONCE(s->passed), expect_passed);
	for (int i = expect_passed; i < 3; i++)
		KEXPECT_TRUE(t, asleep(s->task[i]));
}

static void kick_complete(struct sleeper_set *s) { complete(&s->comp); }
static void kick_wake_up(struct sleeper_set *s) { WRITE_ONCE(s->go, true); wake_up(&s->wq); }
static void kick_swake_one(struct sleeper_set *s) { WRITE_ONCE(s->go, true); swake_up_one(&s->swq); }

static void completion_body(struct ktest *t, void *arg)
{
	struct sleeper_set s;
	struct sleeper_arg args[3];
	s.mode = 0;
	start_sleepers(t, &s, args);
	wake_one_and_check(t, &s, 1, kick_complete);
	wake_one_and_check(t, &s, 2, kick_complete);
	complete_all(&s.comp);
	wait_for_completion(&s.finished);
	for (int i = 0; i < 3; i++)
		KEXPECT_EQ(t, s.order[i], i); /* oldest waiter first */
	/* complete_all stays: any number of waits pass, a later complete changes nothing. */
	KEXPECT_EQ(t, s.comp.done, COMPLETION_ALL_DONE);
	complete(&s.comp);
	KEXPECT_EQ(t, s.comp.done, COMPLETION_ALL_DONE);
	for (int i = 0; i < 3; i++)
		KEXPECT_TRUE(t, try_wait_for_completion(&s.comp));
	wait_for_completion(&s.comp);
}

/* complete wakes exactly one waiter per count, in arrival order; complete_all wakes the rest. */
static void complete_vs_complete_all(struct ktest *t)
{
	sched_test_in_thread(t, completion_body, nullptr);
}

static void counts_without_waiters(struct ktest *t)
{
	struct completion c;
	init_completion(&c);
	KEXPECT_FALSE(t, try_wait_for_completion(&c));
	KEXPECT_FALSE(t, completion_done(&c));
	complete(&c);
	complete(&c);
	KEXPECT_TRUE(t, completion_done(&c));
	KEXPECT_TRUE(t, try_wait_for_completion(&c));
	KEXPECT_TRUE(t, try_wait_for_completion(&c));
	KEXPECT_FALSE(t, try_wait_for_completion(&c));
}

static void exclusive_body(struct ktest *t, void *arg)
{
	struct sleeper_set s;
	struct sleeper_arg args[3];
	s.mode = (int)(uintptr_t)arg;
	start_sleepers(t, &s, args);
	/* The condition holds for all three, yet one wake-up releases only the first. */
	void (*kick)(struct sleeper_set *) = s.mode == 1 ? kick_wake_up : kick_swake_one;
	wake_one_and_check(t, &s, 1, kick);
	wake_one_and_check(t, &s, 2, kick);
	if (s.mode == 1)
		wake_up_all(&s.wq);
	else
		swake_up_all(&s.swq);
	wait_for_completion(&s.finished);
	for (int i = 0; i < 3; i++)
		KEXPECT_EQ(t, s.order[i], i);
}

static void exclusive_wakeup_wakes_one(struct ktest *t)
{
	sched_test_in_thread(t, exclusive_body, (void *)1);
	sched_test_in_thread(t, exclusive_body, (void *)2);
}

/* --- time-outs ------------------------------------------------------------------------------------ */

struct waker_arg {
	struct wait_queue_head *wq;
	bool *cond;
	long delay;
	struct task_struct *waiter;
};

static int waker_thread(void *p)
{
	struct waker_arg *w = (struct waker_arg *)p;
	/*
	 * Count the delay from when the waiter has gone to sleep on the queue: its time-out has
	 * started by then, so the wake-up comes at least `delay` jiffies into it.
	 */
	sched_test_wait_until(waitqueue_active(w->wq) && READ_ONCE(w->waiter->on_rq) == 0);
	sched_test_sleep(w->delay);
	WRITE_ONCE(*w->cond, true);
	wake_up(w->wq);
	return 0;
}

/*
 * Time-outs count jiffies, so the waits are measured in jiffies. The clock cannot measure them:
 * jiffies advance only when a tick arrives, and a late tick (a busy host delays the virtual
 * CPU's timer) then counts every period that has passed at once. A wait that begins while a tick
 * is overdue thus ends after its full count of jiffies but after less clock time.
 */
static void timeout_body(struct ktest *t, void *arg)
{
	DECLARE_WAIT_QUEUE_HEAD(wq);
	bool cond = false;

	/* Nobody wakes: the wait lasts its whole time-out and reports 0. */
	unsigned long j0 = jiffies;
	long ret = wait_event_timeout(wq, READ_ONCE(cond), 10);
	unsigned long waited = jiffies - j0;
	KEXPECT_EQ(t, ret, 0L);
	KEXPECT_GE(t, waited, 10UL);

	/* A condition already true returns at once with the time left (at least 1). */
	cond = true;
	KEXPECT_EQ(t, wait_event_timeout(wq, READ_ONCE(cond), 10), 10L);
	KEXPECT_EQ(t, wait_event_timeout(wq, READ_ONCE(cond), 0), 1L);

	/* A wake-up 3 jiffies into a 250-jiffy wait ends it early, with the time left. */
	cond = false;
	struct waker_arg w = { &wq, &cond, 3, current };
	j0 = jiffies;
	KEXPECT_GT(t, kernel_thread(waker_thread, &w, 0), 0);
	ret = wait_event_timeout(wq, READ_ONCE(cond), 250);
	waited = jiffies - j0;
	KEXPECT_TRUE(t, READ_ONCE(cond));
	KEXPECT_GT(t, ret, 0L);
	KEXPECT_LE(t, ret, 247L);
	KEXPECT_GE(t, waited, 3UL);
	KEXPECT_GE(t, (unsigned long)ret + waited, 250UL); /* the time left is not understated */

	/* The completion form: 0 on time-out, the time left on success. */
	struct completion c;
	init_completion(&c);
	j0 = jiffies;
	KEXPECT_EQ(t, wait_for_completion_timeout(&c, 5), 0UL);
	waited = jiffies - j0;
	KEXPECT_GE(t, waited, 5UL);
	complete(&c);
	KEXPECT_EQ(t, wait_for_completion_timeout(&c, 5), 5UL);
}

static void wait_event_timeout_bounds(struct ktest *t)
{
	sched_test_in_thread(t, timeout_body, nullptr);
}

/* --- bit waits ---------------------------------------------------------------------------------- */

struct bit_arg {
	unsigned long *word;
	int bit;
	bool done;
};

static int bit_waiter(void *p)
{
	struct bit_arg *b = (struct bit_arg *)p;
	wait_on_bit(b->word, b->bit, TASK_UNINTERRUPTIBLE);
	WRITE_ONCE(b->done, true);
	return 0;
}

static void bit_body(struct ktest *t, void *arg)
{
	/* Find two words whose bit 0 hashes to the same head as ours: keys must keep them apart. */
	static unsigned long words[64];
	unsigned long *a = &words[0], *b = nullptr;
	for (int i = 1; i < 64 && !b; i++)
		if (bit_waitqueue(&words[i], 0) == bit_waitqueue(a, 0))
			b = &words[i];
	*a = 1;
	struct bit_arg wa = { a, 0, false };
	KEXPECT_GT(t, kernel_thread(bit_waiter, &wa, 0), 0);
	KEXPECT_FALSE(t, sched_test_wait_for(READ_ONCE(wa.done), 20));
	if (b) {
		*b = 1;
		clear_and_wake_up_bit(0, b);
		KEXPECT_FALSE(t, sched_test_wait_for(READ_ONCE(wa.done), 20));
	}
	/* Woken while the bit is set again: keeps waiting. */
	wake_up_bit(a, 0);
	KEXPECT_FALSE(t, sched_test_wait_for(READ_ONCE(wa.done), 20));
	clear_and_wake_up_bit(0, a);
	KEXPECT_TRUE(t, sched_test_wait_for(READ_ONCE(wa.done), 2000));
}

static void bit_wait_keys(struct ktest *t)
{
	sched_test_in_thread(t, bit_body, nullptr);
}

KTEST_SUITE(sched_wait, KTEST_CASE(wake_nr_table), KTEST_CASE(wake_long_queue_in_batches),
	    KTEST_CASE(prepare_exclusive_first_waiter), KTEST_CASE(counts_without_waiters),
	    KTEST_CASE(complete_vs_complete_all), KTEST_CASE(exclusive_wakeup_wakes_one),
	    KTEST_CASE(wait_event_timeout_bounds), KTEST_CASE(bit_wait_keys));
