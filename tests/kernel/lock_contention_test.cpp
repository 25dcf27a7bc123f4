/*
 * Sleeping locks under contention: threads that reschedule while holding the lock force the
 * others onto the wait lists; the shared counter must come out exact and every lock word idle.
 */
#include <quarn/ktest.h>
#include <quarn/kthread.h>
#include <quarn/completion.h>
#include <quarn/mutex.h>
#include <quarn/rwsem.h>
#include <quarn/semaphore.h>
#include <quarn/sched.h>
#include <quarn/atomic.h>
#include <quarn/ww_mutex.h>
#include <quarn/errno.h>

static constexpr int CONTENDERS = 4;
static constexpr int ROUNDS = 50;

enum class lock_kind { mutex, rwsem_write, rwsem_mixed, semaphore };

struct contention {
	lock_kind kind;
	struct mutex mutex;
	struct rw_semaphore rwsem;
	struct semaphore sem;
	unsigned long counter;
	atomic_t readers_inside;
	atomic_t overlap; /* a writer saw a reader inside, or two writers met */
	atomic_t writers_inside;
	struct completion done;
	atomic_t remaining;
};

static struct contention ctn;

static void write_section(void)
{
	if (atomic_inc_return(&ctn.writers_inside) != 1 || atomic_read(&ctn.readers_inside))
		atomic_inc(&ctn.overlap);
	unsigned long v = ctn.counter;
	cond_resched(); /* give the others a chance to find the lock taken */
	schedule_timeout_uninterruptible(1);
	ctn.counter = v + 1;
	atomic_dec(&ctn.writers_inside);
}

static int contender(void *arg)
{
	long id = (long)arg;
	for (int i = 0; i < ROUNDS; i++) {
		switch (ctn.kind) {
		case lock_kind::mutex:
			mutex_lock(&ctn.mutex);
			write_section();
			mutex_unlock(&ctn.mutex);
			break;
		case lock_kind::rwsem_write:
			down_write(&ctn.rwsem);
			write_section();
			up_write(&ctn.rwsem);
			break;
		case lock_kind::rwsem_mixed:
			if ((id + i) % 3) {
				down_read(&ctn.rwsem);
				atomic_inc(&ctn.readers_inside);
				if (atomic_read(&ctn.writers_inside))
					atomic_inc(&ctn.overlap);
				cond_resched();
				atomic_dec(&ctn.readers_inside);
				up_read(&ctn.rwsem);
			} else {
				down_write(&ctn.rwsem);
				write_section();
				up_write(&ctn.rwsem);
			}
			break;
		case lock_kind::semaphore:
			down(&ctn.sem);
			write_section();
			up(&ctn.sem);
			break;
		}
	}
	if (atomic_dec_and_test(&ctn.remaining))
		complete(&ctn.done);
	return 0;
}

static unsigned long run_contention(struct ktest *t, lock_kind kind)
{
	ctn.kind = kind;
	mutex_init(&ctn.mutex);
	init_rwsem(&ctn.rwsem);
	sema_init(&ctn.sem, 1);
	ctn.counter = 0;
	atomic_set(&ctn.readers_inside, 0);
	atomic_set(&ctn.writers_inside, 0);
	atomic_set(&ctn.overlap, 0);
	atomic_set(&ctn.remaining, CONTENDERS);
	init_completion(&ctn.done);
	for (long i = 0; i < CONTENDERS; i++) {
		struct task_struct *p = kthread_run(contender, (void *)i, "lockctn/%ld", i);
		if (IS_ERR(p)) {
			KEXPECT_FALSE(t, IS_ERR(p));
			return 0;
		}
	}
	wait_for_completion(&ctn.done);
	KEXPECT_EQ(t, atomic_read(&ctn.overlap), 0);
	return ctn.counter;
}

static void contention_mutex(struct ktest *t)
{
	KEXPECT_EQ(t, run_contention(t, lock_kind::mutex), (unsigned long)CONTENDERS * ROUNDS);
	KEXPECT_EQ(t, atomic_long_read(&ctn.mutex.owner), 0L); /* last waiter gone: flags cleared */
	KEXPECT_TRUE(t, list_empty(&ctn.mutex.wait_list));
}

static void contention_rwsem(struct ktest *t)
{
	KEXPECT_EQ(t, run_contention(t, lock_kind::rwsem_write), (unsigned long)CONTENDERS * ROUNDS);
	KEXPECT_EQ(t, atomic_long_read(&ctn.rwsem.count), 0L);
	unsigned long writes = 0;
	for (long id = 0; id < CONTENDERS; id++)
		for (int i = 0; i < ROUNDS; i++)
			writes += !((id + i) % 3);
	KEXPECT_EQ(t, run_contention(t, lock_kind::rwsem_mixed), writes);
	KEXPECT_EQ(t, atomic_long_read(&ctn.rwsem.count), 0L);
	KEXPECT_TRUE(t, list_empty(&ctn.rwsem.wait_list));
}

static void contention_semaphore(struct ktest *t)
{
	KEXPECT_EQ(t, run_contention(t, lock_kind::semaphore), (unsigned long)CONTENDERS * ROUNDS);
	KEXPECT_EQ(t, ctn.sem.count, 1U);
	KEXPECT_TRUE(t, list_empty(&ctn.sem.wait_list));
}

/*
 * One contender per online CPU, each bound to its CPU: the lock words are fought over by CPUs
 * running at the same time, not only by threads taking turns on one.
 */
static unsigned long run_pinned(struct ktest *t, lock_kind kind, int *nr_out)
{
	struct task_struct *threads[64];
	int nr = 0, cpu;

	ctn.kind = kind;
	mutex_init(&ctn.mutex);
	init_rwsem(&ctn.rwsem);
	sema_init(&ctn.sem, 1);
	ctn.counter = 0;
	atomic_set(&ctn.readers_inside, 0);
	atomic_set(&ctn.writers_inside, 0);
	atomic_set(&ctn.overlap, 0);
	init_completion(&ctn.done);
	for_each_online_cpu(cpu) {
		if (nr == 64)
			break;
		struct task_struct *p = kthread_create(contender, (void *)(long)nr, "lockpin/%d", cpu);
		KEXPECT_FALSE(t, IS_ERR(p));
		if (IS_ERR(p))
			break;
		kthread_bind(p, (unsigned int)cpu);
		threads[nr++] = p;
	}
	atomic_set(&ctn.remaining, nr);
	for (int i = 0; i < nr; i++)
		wake_up_process(threads[i]);
	if (nr)
		wait_for_completion(&ctn.done);
	KEXPECT_EQ(t, atomic_read(&ctn.overlap), 0);
	*nr_out = nr;
	return ctn.counter;
}

static void contention_pinned_per_cpu(struct ktest *t)
{
	int nr;
	unsigned long got, writes = 0;

	got = run_pinned(t, lock_kind::mutex, &nr);
	KEXPECT_EQ(t, got, (unsigned long)nr * ROUNDS);
	KEXPECT_EQ(t, atomic_long_read(&ctn.mutex.owner), 0L);
	KEXPECT_TRUE(t, list_empty(&ctn.mutex.wait_list));

	got = run_pinned(t, lock_kind::rwsem_write, &nr);
	KEXPECT_EQ(t, got, (unsigned long)nr * ROUNDS);
	KEXPECT_EQ(t, atomic_long_read(&ctn.rwsem.count), 0L);
	got = run_pinned(t, lock_kind::rwsem_mixed, &nr);
	for (long id = 0; id < nr; id++)
		for (int i = 0; i < ROUNDS; i++)
			writes += !((id + i) % 3);
	KEXPECT_EQ(t, got, writes);
	KEXPECT_EQ(t, atomic_long_read(&ctn.rwsem.count), 0L);
	KEXPECT_TRUE(t, list_empty(&ctn.rwsem.wait_list));

	got = run_pinned(t, lock_kind::semaphore, &nr);
	KEXPECT_EQ(t, got, (unsigned long)nr * ROUNDS);
	KEXPECT_EQ(t, ctn.sem.count, 1U);
	KEXPECT_TRUE(t, list_empty(&ctn.sem.wait_list));
	KEXPECT_GE(t, nr, 1);
}

/*
 * Wound/wait: threads take two locks of one class in opposite orders, backing off on -EDEADLK.
 * Both policies must finish every round (no deadlock) with the counter exact.
 */
static DEFINE_WD_CLASS(ctn_wd_class);
static DEFINE_WW_CLASS(ctn_ww_class);

struct ww_contention {
	struct ww_class *cls;
	struct ww_mutex locks[2];
	unsigned long counter;
	atomic_t backoffs;
	atomic_t remaining;
	struct completion done;
};
static struct ww_contention wwc;

static int ww_contender(void *arg)
{
	long id = (long)arg;
	for (int i = 0; i < ROUNDS; i++) {
		struct ww_acquire_ctx ctx;
		ww_acquire_init(&ctx, wwc.cls);
		struct ww_mutex *first = &wwc.locks[id & 1], *second = &wwc.locks[!(id & 1)];
		for (;;) {
			int ret = ww_mutex_lock(first, &ctx);
			if (ret == 0) {
				cond_resched();
				ret = ww_mutex_lock(second, &ctx);
				if (ret == 0)
					break;
				ww_mutex_unlock(first);
			}
			/* Back off: hold nothing, let the older context finish, retry. */
			atomic_inc(&wwc.backoffs);
			schedule_timeout_uninterruptible(1);
		}
		unsigned long v = wwc.counter;
		cond_resched();
		wwc.counter = v + 1;
		ww_mutex_unlock(second);
		ww_mutex_unlock(first);
		ww_acquire_fini(&ctx);
	}
	if (atomic_dec_and_test(&wwc.remaining))
		complete(&wwc.done);
	return 0;
}

static void run_ww(struct ktest *t, struct ww_class *cls)
{
	wwc.cls = cls;
	ww_mutex_init(&wwc.locks[0], cls);
	ww_mutex_init(&wwc.locks[1], cls);
	wwc.counter = 0;
	atomic_set(&wwc.backoffs, 0);
	atomic_set(&wwc.remaining, CONTENDERS);
	init_completion(&wwc.done);
	for (long i = 0; i < CONTENDERS; i++) {
		struct task_struct *p = kthread_run(ww_contender, (void *)i, "wwctn/%ld", i);
		KASSERT_FALSE(t, IS_ERR(p));
	}
	wait_for_completion(&wwc.done);
	KEXPECT_EQ(t, wwc.counter, (unsigned long)CONTENDERS * ROUNDS);
	KEXPECT_FALSE(t, ww_mutex_is_locked(&wwc.locks[0]));
	KEXPECT_FALSE(t, ww_mutex_is_locked(&wwc.locks[1]));
}

static void contention_ww_mutex(struct ktest *t)
{
	run_ww(t, &ctn_wd_class);
	run_ww(t, &ctn_ww_class);
}

KTEST_SUITE(lock_contention, KTEST_CASE(contention_ww_mutex), KTEST_CASE(contention_mutex), KTEST_CASE(contention_rwsem),
	    KTEST_CASE(contention_semaphore), KTEST_CASE(contention_pinned_per_cpu));
