/*
 * Condition variables on priority-inheritance mutexes: waiters sleep on a plain futex with
 * FUTEX_WAIT_REQUEUE_PI and are moved onto the PI futex by FUTEX_CMP_REQUEUE_PI, then take it
 * in turn; while they wait there the owner runs at the best waiter's priority. Processes share
 * the words through an anonymous shared mapping.
 */
#include "../rt/rt.h"
#include "../rt/procfs.h"
#include <quarn/futex.h>
#include <quarn/mman.h>
#include <quarn/wait.h>

namespace {

struct rq_area {
	uint32_t cond;
	uint32_t mutex;
	int ready;
	int next;
	int order[8];
};

rq_area *shared_rq()
{
	void *m = (void *)rt_syscall(__NR_mmap, 0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	UCHECK((long)m > 0 || (long)m < -4096);
	memset(m, 0, 4096);
	return (rq_area *)m;
}

long futex6(volatile uint32_t *uaddr, int op, long val, long val2, volatile uint32_t *uaddr2, long val3)
{
	return rt_syscall(__NR_futex, (long)uaddr, op, val, val2, (long)uaddr2, val3);
}

long wait_requeue_pi(volatile uint32_t *cond, uint32_t val, volatile uint32_t *mutex, const void *abs_time = nullptr)
{
	return futex6(cond, FUTEX_WAIT_REQUEUE_PI, val, (long)abs_time, mutex, 0);
}

long cmp_requeue_pi(volatile uint32_t *cond, long nr_wake, long nr_requeue, volatile uint32_t *mutex, uint32_t cmp)
{
	return futex6(cond, FUTEX_CMP_REQUEUE_PI, nr_wake, nr_requeue, mutex, cmp);
}

uint32_t gettid() { return (uint32_t)rt_syscall(__NR_gettid); }

void nap()
{
	struct {
		long s, ns;
	} ts = { 0, 1000000 };
	rt_syscall(__NR_nanosleep, (long)&ts, 0);
}

/* Field 18 of /proc/self/stat: the scheduling priority in force (boosts included). */
long my_priority()
{
	char buf[512];
	UCHECK_EQ(procfs_mount(), 0);
	UCHECK(procfs_read("/proc/self/stat", buf, sizeof(buf)) > 0);
	char *p = buf;
	while (*p && *p != ')')
		p++;
	/* After the name come fields 3, 4, ...: skip to the sixteenth of them. */
	int field = 2;
	while (*p && field < 18) {
		if (*p == ' ')
			field++;
		p++;
	}
	long sign = 1, v = 0;
	if (*p == '-') {
		sign = -1;
		p++;
	}
	while (*p >= '0' && *p <= '9')
		v = v * 10 + (*p++ - '0');
	return sign * v;
}

/* A waiter: sleeps on cond, wakes up owning mutex, notes its turn and unlocks. */
[[noreturn]] void condvar_waiter(rq_area *a, int idx, int rt_prio)
{
	if (rt_prio) {
		int param = rt_prio;
		if (rt_syscall(__NR_sched_setscheduler, 0, 1 /* SCHED_FIFO */, (long)&param) != 0)
			rt_exit(9);
	}
	__atomic_add_fetch(&a->ready, 1, __ATOMIC_SEQ_CST);
	long r;
	do
		r = wait_requeue_pi(&a->cond, 0, &a->mutex);
	while (r == -EAGAIN);
	if (r != 0)
		rt_exit(10);
	if ((a->mutex & FUTEX_TID_MASK) != gettid())
		rt_exit(11);
	a->order[a->next++] = idx;
	if (futex6(&a->mutex, FUTEX_UNLOCK_PI, 0, 0, nullptr, 0) != 0)
		rt_exit(12);
	rt_exit(0);
}

void reap_all(const long *pids, int n)
{
	for (int i = 0; i < n; i++) {
		int status = 0;
		UCHECK_EQ(rt_wait4(pids[i], &status, 0, nullptr), pids[i]);
		UCHECK(rt_wifexited(status));
		UCHECK_EQ(rt_wexitstatus(status), 0);
	}
}

} // namespace

/*
 * The owner holds the mutex: every waiter is requeued onto it, the owner is boosted to the
 * real-time waiter's priority, and its unlock hands the mutex on, best priority first.
 */
UCASE(futex_requeue_pi, condvar_waiters_take_mutex_in_turn)
{
	rq_area *a = shared_rq();
	UCHECK_EQ(futex6(&a->mutex, FUTEX_LOCK_PI, 0, 0, nullptr, 0), 0);
	long base_prio = my_priority();
	long pids[3];
	for (int i = 0; i < 3; i++) {
		pids[i] = rt_fork();
		if (pids[i] == 0)
			condvar_waiter(a, i, i == 2 ? 10 : 0);
		UCHECK(pids[i] > 0);
	}
	while (__atomic_load_n(&a->ready, __ATOMIC_SEQ_CST) < 3)
		nap();

	/* Requeue what has arrived until all three are on the mutex. */
	long moved = 0;
	while (moved < 3) {
		long r = cmp_requeue_pi(&a->cond, 1, 0x7fffffff, &a->mutex, 0);
		UCHECK(r >= 0);
		moved += r;
		if (moved < 3)
			nap();
	}
	UCHECK_EQ(moved, 3);
	UCHECK_EQ(a->mutex, FUTEX_WAITERS | gettid());
	/* The SCHED_FIFO 10 waiter lends its priority: 99 - 10 below the real-time base. */
	UCHECK_EQ(my_priority(), -11);
	/* Nobody is left on the condition. */
	UCHECK_EQ(cmp_requeue_pi(&a->cond, 1, 0x7fffffff, &a->mutex, 0), 0);

	UCHECK_EQ(futex6(&a->mutex, FUTEX_UNLOCK_PI, 0, 0, nullptr, 0), 0);
	UCHECK_EQ(my_priority(), base_prio);
	reap_all(pids, 3);
	UCHECK_EQ(a->next, 3);
	UCHECK_EQ(a->order[0], 2);
	UCHECK_EQ(a->mutex, 0u);
}

/*
 * A free mutex goes straight to the top waiter, which leaves the call owning it; plain wakes
 * and plain requeues refuse to touch such a waiter.
 */
UCASE(futex_requeue_pi, free_mutex_and_refusals)
{
	rq_area *a = shared_rq();
	long pid = rt_fork();
	if (pid == 0)
		condvar_waiter(a, 0, 0);
	UCHECK(pid > 0);
	/* Until it sleeps nothing is found; once it does, the plain calls refuse it. */
	long r;
	while ((r = futex6(&a->cond, FUTEX_WAKE, 1, 0, nullptr, 0)) == 0)
		nap();
	UCHECK_EQ(r, -EINVAL);
	/* Wake-op: set the second word, wake both: -EINVAL, not a broken PI waiter. */
	static uint32_t other;
	UCHECK_EQ(futex6(&a->cond, FUTEX_WAKE_OP, 1, 1, &other, 0), -EINVAL);
	UCHECK_EQ(futex6(&a->cond, FUTEX_CMP_REQUEUE, 0, 1, &other, 0), -EINVAL);
	/* Expecting another mutex: refused too. */
	UCHECK_EQ(cmp_requeue_pi(&a->cond, 1, 1, &other, 0), -EINVAL);

	UCHECK_EQ(cmp_requeue_pi(&a->cond, 1, 1, &a->mutex, 0), 1);
	reap_all(&pid, 1);
	UCHECK_EQ(a->next, 1);
	UCHECK_EQ(a->mutex, 0u);
}

namespace {
int plain_waiter(void *arg)
{
	rq_area *a = (rq_area *)arg;
	return futex6(&a->cond, FUTEX_WAIT, 0, 0, nullptr, 0) == 0 ? 0 : 1;
}
} // namespace

UCASE(futex_requeue_pi, errors)
{
	rq_area *a = shared_rq();
	struct {
		long s, ns;
	} past = { 0, 1 };
	/* The same word twice, a changed value, a deadline already gone. */
	UCHECK_EQ(wait_requeue_pi(&a->cond, 0, &a->cond), -EINVAL);
	UCHECK_EQ(wait_requeue_pi(&a->cond, 1, &a->mutex), -EAGAIN);
	UCHECK_EQ(wait_requeue_pi(&a->cond, 0, &a->mutex, &past), -ETIMEDOUT);
	UCHECK_EQ(wait_requeue_pi(&a->cond, 0, (uint32_t *)0x1000), -EFAULT);
	UCHECK_EQ(wait_requeue_pi((uint32_t *)0x1000, 0, &a->mutex), -EFAULT);
	/* The requeue side. */
	struct {
		long nr_wake, nr_requeue;
		volatile uint32_t *target;
		uint32_t cmp;
		long err;
	} rows[] = {
		{ 2, 1, &a->mutex, 0, -EINVAL },
		{ 0, 1, &a->mutex, 0, -EINVAL },
		{ 1, -1, &a->mutex, 0, -EINVAL },
		{ 1, 1, &a->cond, 0, -EINVAL },
		{ 1, 1, &a->mutex, 7, -EAGAIN },
		{ 1, 1, (uint32_t *)0x1000, 0, -EFAULT },
		{ 1, 1, &a->mutex, 0, 0 }, /* nobody waits */
	};
	for (auto &r : rows)
		UCHECK_EQ(cmp_requeue_pi(&a->cond, r.nr_wake, r.nr_requeue, r.target, r.cmp), r.err);

	/* A plain waiter on the condition is not moved onto a PI futex. */
	long pid = rt_fork();
	if (pid == 0)
		rt_exit(plain_waiter(a));
	UCHECK(pid > 0);
	long r;
	while ((r = cmp_requeue_pi(&a->cond, 1, 1, &a->mutex, 0)) == 0)
		nap();
	UCHECK_EQ(r, -EINVAL);
	while (futex6(&a->cond, FUTEX_WAKE, 1, 0, nullptr, 0) != 1)
		nap();
	reap_all(&pid, 1);
	UCHECK_EQ(a->mutex, 0u);
}
