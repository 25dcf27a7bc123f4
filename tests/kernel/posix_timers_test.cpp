/*
 * Tests of the POSIX clocks and timers: timer creation, setting, reading, overruns and
 * deletion; the clock calls and their errors; CPU-time clocks and timers; interval timers and
 * alarm(); alarm timers; the time-of-day calls.
 */
#include <quarn/kernel.h>
#include <quarn/errno.h>
#include <quarn/string.h>
#include <quarn/slab.h>
#include <quarn/sched.h>
#include <quarn/kthread.h>
#include <quarn/timer.h>
#include <quarn/timekeeping.h>
#include <quarn/uaccess.h>
#include <quarn/syscalls.h>
#include <quarn/posix-timers.h>
#include <quarn/sched/signal.h>
#include <quarn/signal.h>
#include <quarn/alarmtimer.h>
#include <quarn/ktest.h>
#include <asm/uaccess.h>
#include <asm/syscall_entries.h>
#include "ktest_uaccess.h"

/* Creates a timer with kernel buffers standing for the user's. */
static int create_timer(clockid_t clock, struct sigevent *ev, int *id)
{
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	int ret = do_timer_create(clock, ev, ktest_uptr(id));
	set_fs(old_fs);
	return ret;
}

static struct k_itimer *find_timer(int id)
{
	struct signal_timers *sig = current_signal_timers();
	struct k_itimer *timr;

	list_for_each_entry(timr, &sig->posix_timers, list)
		if (timr->it_id == id)
			return timr;
	return nullptr;
}

static struct itimerspec64 its(s64 iv_ns, s64 val_ns)
{
	struct itimerspec64 it;
	it.it_interval = ns_to_timespec64(iv_ns);
	it.it_value = ns_to_timespec64(val_ns);
	return it;
}

/* Is the timer's signal entry waiting on a pending queue? */
static int sigq_queued(struct sigqueue *q)
{
	unsigned long flags;
	int queued;

	spin_lock_irqsave(&current->sighand->siglock, flags);
	queued = !list_empty(&q->list);
	spin_unlock_irqrestore(&current->sighand->siglock, flags);
	return queued;
}

/*
 * The test thread accepts every signal while a case runs (kernel threads ignore default-action
 * signals), so timer signals are queued; the case ends with nothing pending and the actions
 * restored.
 */
class timer_signal_scope {
public:
	timer_signal_scope()
	{
		spin_lock_irq(&current->sighand->siglock);
		for (int i = 0; i < _NSIG; i++) {
			saved_[i] = current->sighand->action[i].sa.sa_handler;
			if (!sig_kernel_only(i + 1))
				current->sighand->action[i].sa.sa_handler = SIG_KTHREAD;
		}
		spin_unlock_irq(&current->sighand->siglock);
	}
	~timer_signal_scope()
	{
		flush_signals(current);
		spin_lock_irq(&current->sighand->siglock);
		for (int i = 0; i < _NSIG; i++)
			current->sighand->action[i].sa.sa_handler = saved_[i];
		recalc_sigpending();
		spin_unlock_irq(&current->sighand->siglock);
	}
	timer_signal_scope(const timer_signal_scope &) = delete;
	timer_signal_scope &operator=(const timer_signal_scope &) = delete;

private:
	unsigned long saved_[_NSIG];
};

/* Takes the timer's signal as the delivery path does (re-arming a periodic timer). */
static kernel_siginfo_t dequeue_timer_signal(struct k_itimer *timr)
{
	kernel_siginfo_t info;
	unsigned long flags;
	sigset_t mask;

	clear_siginfo(&info);
	siginitsetinv(&mask, sigmask(timr->sigq->info.si_signo));
	spin_lock_irqsave(&current->sighand->siglock, flags);
	(void)dequeue_signal(current, &mask, &info);
	spin_unlock_irqrestore(&current->sighand->siglock, flags);
	return info;
}

/* --- POSIX timers ---------------------------------------------------------------------------- */

static void timer_one_shot_relative_and_absolute(struct ktest *t)
{
	timer_signal_scope signals;
	struct itimerspec64 set, cur;
	int id = -1;

	KASSERT_EQ(t, create_timer(CLOCK_MONOTONIC, nullptr, &id), 0);
	struct k_itimer *timr = find_timer(id);
	KASSERT_TRUE(t, timr != nullptr);
	/* No sigevent: SIGALRM carrying the id. */
	KEXPECT_EQ(t, timr->sigq->info.si_signo, SIGALRM);
	KEXPECT_EQ(t, timr->sigq->info.si_value.sival_int, id);
	KEXPECT_EQ(t, timr->sigq->info.si_code, SI_TIMER);

	set = its(0, 50 * NSEC_PER_MSEC);
	KEXPECT_EQ(t, do_timer_settime(id, 0, &set, nullptr), 0);
	KEXPECT_EQ(t, do_timer_gettime(id, &cur), 0);
	s64 rem = timespec64_to_ns(&cur.it_value);
	KEXPECT_GT(t, rem, 0);
	KEXPECT_LE(t, rem, 50 * NSEC_PER_MSEC);
	/* Wait for the signal itself: jiffies may run ahead of the timer's clock after lost ticks. */
	while (!sigq_queued(timr->sigq))
		msleep(2);
	KEXPECT_EQ(t, sigq_queued(timr->sigq), 1);
	KEXPECT_EQ(t, do_timer_gettime(id, &cur), 0);
	KEXPECT_EQ(t, timespec64_to_ns(&cur.it_value), 0);
	dequeue_timer_signal(timr);

	/* Absolute: 30 ms from now on the monotonic clock; the old value reads back as 0. */
	struct itimerspec64 old;
	set.it_value = ns_to_timespec64(ktime_get() + 30 * NSEC_PER_MSEC);
	KEXPECT_EQ(t, do_timer_settime(id, TIMER_ABSTIME, &set, &old), 0);
	KEXPECT_EQ(t, timespec64_to_ns(&old.it_value), 0);
	while (!sigq_queued(timr->sigq))
		msleep(2);
	KEXPECT_GE(t, ktime_get(), set.it_value.tv_sec * NSEC_PER_SEC + set.it_value.tv_nsec);
	KEXPECT_EQ(t, sigq_queued(timr->sigq), 1);
	dequeue_timer_signal(timr);

	/* A zero value disarms. */
	set = its(0, 100 * NSEC_PER_MSEC);
	KEXPECT_EQ(t, do_timer_settime(id, 0, &set, nullptr), 0);
	set = its(0, 0);
	KEXPECT_EQ(t, do_timer_settime(id, 0, &set, &old), 0);
	KEXPECT_GT(t, timespec64_to_ns(&old.it_value), 0);
	/* 120 ms on the timer's own clock: a timer left armed would have fired by then. */
	const ktime_t quiet_until = ktime_get() + 120 * NSEC_PER_MSEC;
	while (ktime_before(ktime_get(), quiet_until))
		msleep(5);
	KEXPECT_EQ(t, sigq_queued(timr->sigq), 0);
	KEXPECT_EQ(t, do_timer_delete(id), 0);
	KEXPECT_EQ(t, do_timer_gettime(id, &cur), -EINVAL);
	KEXPECT_EQ(t, do_timer_delete(id), -EINVAL);
}

static void timer_periodic_overruns(struct ktest *t)
{
	timer_signal_scope signals;
	struct itimerspec64 set, cur;
	int id = -1;

	KASSERT_EQ(t, create_timer(CLOCK_MONOTONIC, nullptr, &id), 0);
	struct k_itimer *timr = find_timer(id);
	KASSERT_TRUE(t, timr != nullptr);

	/*
	 * Every 10 ms from an absolute first expiry; the signal stays queued until the timer's
	 * own clock is 95 ms past that expiry, so at least nine periods are missed, and however
	 * many more the clock actually shows. The wait is on that clock and on the signal, not
	 * on jiffies, which may lag the clock after lost ticks and then catch up in a jump.
	 */
	const s64 iv = 10 * NSEC_PER_MSEC;
	const ktime_t first = ktime_get() + iv;
	set = its(iv, 0);
	set.it_value = ns_to_timespec64(first);
	KEXPECT_EQ(t, do_timer_settime(id, TIMER_ABSTIME, &set, nullptr), 0);
	while (ktime_before(ktime_get(), first + 9 * iv + iv / 2) || !sigq_queued(timr->sigq))
		msleep(5);
	KEXPECT_EQ(t, sigq_queued(timr->sigq), 1);
	KEXPECT_EQ(t, timr->it_requeue_pending & 1, 1);
	/* A read while the signal waits still shows the interval and a future expiry. */
	KEXPECT_EQ(t, do_timer_gettime(id, &cur), 0);
	KEXPECT_EQ(t, timespec64_to_ns(&cur.it_interval), 10 * NSEC_PER_MSEC);
	KEXPECT_GT(t, timespec64_to_ns(&cur.it_value), 0);

	/*
	 * The overruns are the periods that ended between the first expiry and the dequeue, and
	 * the timer is re-armed on the first period boundary after it. The timer runs on this
	 * CPU: with interrupts off its next expiry cannot come before the state is read.
	 */
	unsigned long flags;
	local_irq_save(flags);
	ktime_t before = ktime_get();
	kernel_siginfo_t taken = dequeue_timer_signal(timr);
	ktime_t after = ktime_get();
	int over = do_timer_getoverrun(id);
	ktime_t next = hrtimer_get_expires(&timr->it.real.timer);
	int info_over = taken.si_overrun;
	int active = timr->it_active;
	bool queued = hrtimer_is_queued(&timr->it.real.timer);
	local_irq_restore(flags);
	KEXPECT_GE(t, over, 9);
	KEXPECT_GE(t, (s64)over, (before - first) / iv);
	KEXPECT_LE(t, (s64)over, (after - first) / iv);
	KEXPECT_EQ(t, next - first, (s64)(over + 1) * iv);
	KEXPECT_GT(t, next, before);
	KEXPECT_EQ(t, info_over, over);
	KEXPECT_EQ(t, active, 1);
	KEXPECT_TRUE(t, queued);

	/* Re-arming resumed it (it was queued above, so this wait ends): the next signal comes. */
	while (!sigq_queued(timr->sigq))
		msleep(2);
	KEXPECT_EQ(t, sigq_queued(timr->sigq), 1);

	/* A new setting makes the queued signal stale: its dequeue re-arms nothing. */
	set = its(0, 0);
	KEXPECT_EQ(t, do_timer_settime(id, 0, &set, nullptr), 0);
	int gen = timr->it_requeue_pending;
	dequeue_timer_signal(timr);
	KEXPECT_EQ(t, timr->it_requeue_pending, gen);
	KEXPECT_EQ(t, timr->it_active, 0);
	KEXPECT_EQ(t, do_timer_delete(id), 0);
}

static void timer_sigev_none_reads(struct ktest *t)
{
	timer_signal_scope signals;
	struct sigevent ev = {};
	struct itimerspec64 set, cur;
	int id = -1;

	ev.sigev_notify = SIGEV_NONE;
	ev.sigev_signo = 0;
	KASSERT_EQ(t, create_timer(CLOCK_MONOTONIC, &ev, &id), 0);
	set = its(0, 20 * NSEC_PER_MSEC);
	KEXPECT_EQ(t, do_timer_settime(id, 0, &set, nullptr), 0);
	KEXPECT_EQ(t, do_timer_gettime(id, &cur), 0);
	KEXPECT_GT(t, timespec64_to_ns(&cur.it_value), 0);
	/*
	 * Wait on the timer's own clock: jiffies may lag it after lost ticks and catch up later,
	 * so a jiffies sleep alone can end before the expiry.
	 */
	ktime_t until = ktime_add_ns(ktime_get(), 40 * NSEC_PER_MSEC);
	while (ktime_before(ktime_get(), until))
		msleep(10);
	/* Past: exactly 0, and nothing was queued. */
	KEXPECT_EQ(t, do_timer_gettime(id, &cur), 0);
	KEXPECT_EQ(t, timespec64_to_ns(&cur.it_value), 0);
	KEXPECT_EQ(t, sigq_queued(find_timer(id)->sigq), 0);
	KEXPECT_EQ(t, do_timer_delete(id), 0);
}

static void timer_create_errors_and_ids(struct ktest *t)
{
	timer_signal_scope signals;
	static const struct {
		clockid_t clock;
		int ret;
	} clocks[] = {
		{ CLOCK_MONOTONIC_RAW, -EOPNOTSUPP }, { CLOCK_REALTIME_COARSE, -EOPNOTSUPP },
		{ CLOCK_MONOTONIC_COARSE, -EOPNOTSUPP }, { 10, -EINVAL }, { 12, -EINVAL },
		{ CLOCK_THREAD_CPUTIME_ID, 0 }, { CLOCK_BOOTTIME, 0 }, { CLOCK_TAI, 0 },
	};
	int id;

	for (auto &c : clocks) {
		int ret = create_timer(c.clock, nullptr, &id);
		KEXPECT_EQ(t, ret, c.ret);
		if (!ret)
			KEXPECT_EQ(t, do_timer_delete(id), 0);
	}

	static const struct {
		int notify, signo, ret;
	} evs[] = {
		{ SIGEV_SIGNAL, 0, -EINVAL }, { SIGEV_SIGNAL, 65, -EINVAL }, { SIGEV_SIGNAL, 64, 0 },
		{ SIGEV_NONE, 0, 0 },         { SIGEV_THREAD, 10, 0 },       { 3, 10, -EINVAL },
		{ SIGEV_THREAD_ID, 10, 0 },
	};
	for (auto &e : evs) {
		struct sigevent ev = {};
		ev.sigev_notify = e.notify;
		ev.sigev_signo = e.signo;
		ev._sigev_un._tid = current->pid;
		int ret = create_timer(CLOCK_MONOTONIC, &ev, &id);
		KEXPECT_EQ(t, ret, e.ret);
		if (!ret)
			KEXPECT_EQ(t, do_timer_delete(id), 0);
	}
	/* A thread of another process is refused. */
	struct sigevent ev = {};
	ev.sigev_notify = SIGEV_THREAD_ID;
	ev.sigev_signo = 10;
	ev._sigev_un._tid = 1 == current->pid ? 2 : 1;
	KEXPECT_EQ(t, create_timer(CLOCK_MONOTONIC, &ev, &id), -EINVAL);

	/* Ids rotate: a freed id is not handed out again at once. */
	int a, b;
	KASSERT_EQ(t, create_timer(CLOCK_MONOTONIC, nullptr, &a), 0);
	KEXPECT_EQ(t, do_timer_delete(a), 0);
	KASSERT_EQ(t, create_timer(CLOCK_MONOTONIC, nullptr, &b), 0);
	KEXPECT_EQ(t, b, a + 1);

	/* Bad settings and ids. */
	struct itimerspec64 bad = its(0, 0);
	bad.it_value.tv_nsec = 1000000000;
	KEXPECT_EQ(t, do_timer_settime(b, 0, &bad, nullptr), -EINVAL);
	bad = its(0, 0);
	bad.it_interval.tv_sec = -1;
	KEXPECT_EQ(t, do_timer_settime(b, 0, &bad, nullptr), -EINVAL);
	KEXPECT_EQ(t, do_timer_getoverrun(-1), -EINVAL);
	KEXPECT_EQ(t, do_timer_getoverrun(b), 0);
	/* A bad user pointer for the id releases the timer: no id leaks. */
	KEXPECT_EQ(t, do_timer_create(CLOCK_MONOTONIC, nullptr, user_ptr<int>(16)), -EFAULT);
	KEXPECT_EQ(t, do_timer_delete(b + 1), -EINVAL);
	KEXPECT_EQ(t, do_timer_delete(b), 0);
}

static void timer_exit_itimers_deletes_all(struct ktest *t)
{
	timer_signal_scope signals;
	struct signal_timers sig;
	struct itimerspec64 set = its(0, 20 * NSEC_PER_MSEC);
	int ids[3];

	/* Move this process's timers to a private record and let "exit" reap them. */
	for (int &id : ids) {
		KASSERT_EQ(t, create_timer(CLOCK_MONOTONIC, nullptr, &id), 0);
		KEXPECT_EQ(t, do_timer_settime(id, 0, &set, nullptr), 0);
	}
	struct signal_timers *cur = current_signal_timers();
	signal_timers_init(&sig, current);
	spin_lock_irq(&cur->siglock);
	list_splice_init(&cur->posix_timers, &sig.posix_timers);
	spin_unlock_irq(&cur->siglock);
	exit_itimers(&sig);
	KEXPECT_TRUE(t, list_empty(&sig.posix_timers));
	for (int id : ids)
		KEXPECT_EQ(t, do_timer_delete(id), -EINVAL);
	msleep(40);
}

/* --- clock calls ---------------------------------------------------------------------------- */

static void clock_calls_and_errors(struct ktest *t)
{
	struct timespec64 ts = {};
	struct __kernel_timex tx = {};

	KEXPECT_EQ(t, do_clock_settime(CLOCK_MONOTONIC, &ts), -EINVAL);
	KEXPECT_EQ(t, do_clock_adjtime(CLOCK_MONOTONIC, &tx), -EOPNOTSUPP);
	ts.tv_sec = 0;
	ts.tv_nsec = 1000;
	KEXPECT_EQ(t, do_clock_nanosleep(CLOCK_THREAD_CPUTIME_ID, 0, &ts), -EOPNOTSUPP);
	KEXPECT_EQ(t, do_clock_gettime(10, &ts), -EINVAL);
	KEXPECT_EQ(t, do_clock_gettime(16, &ts), -EINVAL);
	/* -5 names descriptor 0 as a clock device: none is open. */
	KEXPECT_EQ(t, do_clock_gettime(-5, &ts), -EINVAL);
	/* -3 is the calling thread's virtual CPU clock. */
	KEXPECT_EQ(t, do_clock_gettime(-3, &ts), 0);

	KEXPECT_EQ(t, do_clock_getres(CLOCK_REALTIME_COARSE, &ts), 0);
	KEXPECT_EQ(t, timespec64_to_ns(&ts), 4 * NSEC_PER_MSEC);
	KEXPECT_EQ(t, do_clock_getres(CLOCK_MONOTONIC, &ts), 0);
	KEXPECT_EQ(t, timespec64_to_ns(&ts), (s64)hrtimer_resolution);

	/* Through the system-call entries, with kernel buffers. */
	struct pt_regs regs = {};
	struct __kernel_timespec kts;
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	regs.di = CLOCK_MONOTONIC;
	regs.si = 0;
	KEXPECT_EQ(t, __x64_sys_clock_getres(&regs), 0);
	regs.si = (unsigned long)&kts;
	KEXPECT_EQ(t, __x64_sys_clock_gettime(&regs), 0);
	KEXPECT_GT(t, kts.tv_sec * NSEC_PER_SEC + kts.tv_nsec, 0);
	regs.si = 16;
	KEXPECT_EQ(t, __x64_sys_clock_gettime(&regs), -EFAULT);
	regs.di = 0;
	regs.si = 0;
	KEXPECT_EQ(t, __x64_sys_gettimeofday(&regs), 0);
	set_fs(old_fs);

	/* Sleeps on the common clocks last at least what was asked. */
	ktime_t start = ktime_get();
	ts = ns_to_timespec64(20 * NSEC_PER_MSEC);
	KEXPECT_EQ(t, do_clock_nanosleep(CLOCK_MONOTONIC, 0, &ts), 0);
	KEXPECT_GE(t, ktime_get() - start, 20 * NSEC_PER_MSEC);
	ts = ns_to_timespec64(ktime_get_boottime() + 10 * NSEC_PER_MSEC);
	start = ktime_get();
	KEXPECT_EQ(t, do_clock_nanosleep(CLOCK_BOOTTIME, TIMER_ABSTIME, &ts), 0);
	KEXPECT_GE(t, ktime_get() - start, 5 * NSEC_PER_MSEC);
	ts.tv_nsec = -1;
	KEXPECT_EQ(t, do_clock_nanosleep(CLOCK_MONOTONIC, 0, &ts), -EINVAL);
}

/* --- CPU-time clocks -------------------------------------------------------------------------- */

static void burn_ns(u64 ns)
{
	u64 start = task_sched_runtime(current);
	while (task_sched_runtime(current) - start < ns)
		cond_resched();
}

static int busy_thread(void *arg)
{
	burn_ns(60 * NSEC_PER_MSEC);
	while (!kthread_should_stop())
		msleep(5);
	return 0;
}

static void cpu_clocks_advance(struct ktest *t)
{
	struct timespec64 a, b;

	KEXPECT_EQ(t, do_clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a), 0);
	burn_ns(30 * NSEC_PER_MSEC);
	KEXPECT_EQ(t, do_clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b), 0);
	KEXPECT_GE(t, timespec64_to_ns(&b) - timespec64_to_ns(&a), 30 * NSEC_PER_MSEC);
	KEXPECT_EQ(t, do_clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &a), 0);
	KEXPECT_GE(t, timespec64_to_ns(&a), timespec64_to_ns(&b));

	/* Another kernel thread is its own process: its process clock is readable by pid. */
	struct task_struct *k = kthread_run(busy_thread, nullptr, "cpuclk_busy");
	KASSERT_FALSE(t, IS_ERR(k));
	clockid_t pclk = MAKE_PROCESS_CPUCLOCK(k->pid, CPUCLOCK_SCHED);
	KEXPECT_EQ(t, do_clock_gettime(pclk, &a), 0);
	msleep(200);
	KEXPECT_EQ(t, do_clock_gettime(pclk, &b), 0);
	KEXPECT_GE(t, timespec64_to_ns(&b), 60 * NSEC_PER_MSEC);
	KEXPECT_GT(t, timespec64_to_ns(&b), timespec64_to_ns(&a));
	/* Its thread clock is another process's thread: refused. */
	KEXPECT_EQ(t, do_clock_gettime(MAKE_THREAD_CPUCLOCK(k->pid, CPUCLOCK_SCHED), &a), -EINVAL);
	kthread_stop(k);

	KEXPECT_EQ(t, do_clock_getres(MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_SCHED), &a), 0);
	KEXPECT_EQ(t, timespec64_to_ns(&a), 1);
	KEXPECT_EQ(t, do_clock_getres(MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_PROF), &a), 0);
	KEXPECT_EQ(t, timespec64_to_ns(&a), 4 * NSEC_PER_MSEC);
	KEXPECT_EQ(t, do_clock_settime(CLOCK_PROCESS_CPUTIME_ID, &a), -EINVAL);
	KEXPECT_EQ(t, do_clock_settime(MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_SCHED), &a), -EPERM);
	KEXPECT_EQ(t, do_clock_getres(MAKE_THREAD_CPUCLOCK(0, 3), &a), -EINVAL);
	/* Sleeping on one's own thread clock would never end. */
	a = ns_to_timespec64(1000);
	KEXPECT_EQ(t, do_clock_nanosleep(MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_SCHED), 0, &a), -EINVAL);
}

static void cpu_timer_bump_arithmetic(struct ktest *t)
{
	static const struct {
		u64 interval, expires, now, new_expires;
		s64 overrun;
	} cases[] = {
		{ 0, 100, 500, 100, 0 },       /* one-shot: unchanged */
		{ 10, 100, 99, 100, 0 },       /* not reached */
		{ 10, 100, 100, 110, 1 },      /* exactly due: one period */
		{ 10, 100, 200, 210, 11 },     /* ten periods past: eleven */
		{ 10, 100, 105, 110, 1 },
		{ 7, 1000, 1000 + 7 * 1000 + 3, 1000 + 7 * 1001, 1001 },
	};
	for (auto &c : cases) {
		struct k_itimer timer;
		memset(&timer, 0, sizeof(timer));
		timer.it_interval = (ktime_t)c.interval;
		timer.it.cpu.node.expires = c.expires;
		KEXPECT_EQ(t, bump_cpu_timer(&timer, c.now), c.new_expires);
		KEXPECT_EQ(t, timer.it_overrun, c.overrun);
	}
}

static unsigned int count_nodes(struct list_head *head)
{
	unsigned int n = 0;
	for (struct list_head *p = head->next; p != head; p = p->next)
		n++;
	return n;
}

static void cpu_timer_collect_limit(struct ktest *t)
{
	struct posix_cputimers pct;
	LIST_HEAD(firing);
	u64 samples[CPUCLOCK_MAX] = { 0, 0, 1000 };
	struct cpu_timer *timers = (struct cpu_timer *)kzalloc(25 * sizeof(struct cpu_timer), GFP_KERNEL);

	KASSERT_TRUE(t, timers != nullptr);
	posix_cputimers_init(&pct);
	for (int i = 0; i < 25; i++) {
		timerqueue_init(&timers[i].node);
		timers[i].node.expires = 100 + (u64)i;
		timers[i].head = &pct.bases[CPUCLOCK_SCHED].tqhead;
		timerqueue_add(&pct.bases[CPUCLOCK_SCHED].tqhead, &timers[i].node);
	}
	/* At most 19 per pass; nextevt is then the 20th's expiry. */
	collect_posix_cputimers(&pct, samples, &firing);
	KEXPECT_EQ(t, count_nodes(&firing), 19u);
	KEXPECT_EQ(t, pct.bases[CPUCLOCK_SCHED].nextevt, 119u);
	KEXPECT_EQ(t, pct.bases[CPUCLOCK_PROF].nextevt, U64_MAX);
	KEXPECT_EQ(t, timers[0].firing, 1);
	KEXPECT_TRUE(t, timers[0].head == nullptr);
	INIT_LIST_HEAD(&firing);
	collect_posix_cputimers(&pct, samples, &firing);
	KEXPECT_EQ(t, count_nodes(&firing), 6u);
	KEXPECT_EQ(t, pct.bases[CPUCLOCK_SCHED].nextevt, U64_MAX);
	kfree(timers);
}

static void cpu_timer_fires_on_thread_time(struct ktest *t)
{
	timer_signal_scope signals;
	struct itimerspec64 set, cur;
	int id = -1;

	KASSERT_EQ(t, create_timer(CLOCK_THREAD_CPUTIME_ID, nullptr, &id), 0);
	struct k_itimer *timr = find_timer(id);
	KASSERT_TRUE(t, timr != nullptr);
	set = its(0, 20 * NSEC_PER_MSEC);
	KEXPECT_EQ(t, do_timer_settime(id, 0, &set, nullptr), 0);
	KEXPECT_EQ(t, do_timer_gettime(id, &cur), 0);
	KEXPECT_GT(t, timespec64_to_ns(&cur.it_value), 0);
	KEXPECT_LE(t, timespec64_to_ns(&cur.it_value), 20 * NSEC_PER_MSEC);
	/* Sleeping consumes no CPU time: nothing fires. */
	msleep(50);
	KEXPECT_EQ(t, sigq_queued(timr->sigq), 0);
	burn_ns(60 * NSEC_PER_MSEC);
	KEXPECT_EQ(t, sigq_queued(timr->sigq), 1);
	KEXPECT_EQ(t, do_timer_gettime(id, &cur), 0);
	KEXPECT_EQ(t, timespec64_to_ns(&cur.it_value), 0);

	/* An absolute expiry already passed fires on the set call. */
	dequeue_timer_signal(timr);
	set = its(0, 1);
	KEXPECT_EQ(t, do_timer_settime(id, TIMER_ABSTIME, &set, nullptr), 0);
	KEXPECT_EQ(t, sigq_queued(timr->sigq), 1);
	KEXPECT_EQ(t, do_timer_delete(id), 0);
}

/* --- interval timers and alarm() ------------------------------------------------------------- */

static struct __kernel_old_itimerval itv(long vs, long vus, long is, long ius)
{
	struct __kernel_old_itimerval v;
	v.it_value.tv_sec = vs;
	v.it_value.tv_usec = vus;
	v.it_interval.tv_sec = is;
	v.it_interval.tv_usec = ius;
	return v;
}

static void itimer_real_and_alarm_rounding(struct ktest *t)
{
	timer_signal_scope signals;
	struct __kernel_old_itimerval v, old;

	v = itv(1, 0, 0, 500000);
	KEXPECT_EQ(t, do_setitimer(ITIMER_REAL, &v, nullptr), 0);
	KEXPECT_EQ(t, do_getitimer(ITIMER_REAL, &old), 0);
	KEXPECT_EQ(t, old.it_interval.tv_usec, 500000);
	KEXPECT_GT(t, old.it_value.tv_sec * USEC_PER_SEC + old.it_value.tv_usec, 900000);

	/* What alarm() reports of the pending time: rounded to the nearest second, never 0. */
	static const struct {
		long vs, vus;
		unsigned int ret;
	} cases[] = { { 2, 400000, 2 }, { 2, 600000, 3 }, { 0, 100000, 1 }, { 0, 0, 0 } };
	for (auto &c : cases) {
		v = itv(c.vs, c.vus, 0, 0);
		KEXPECT_EQ(t, do_setitimer(ITIMER_REAL, &v, nullptr), 0);
		KEXPECT_EQ(t, alarm_setitimer(5), c.ret);
	}
	KEXPECT_EQ(t, alarm_setitimer(0), 5u);

	/* A zero value with an interval disarms and forgets the interval. */
	v = itv(0, 0, 1, 0);
	KEXPECT_EQ(t, do_setitimer(ITIMER_REAL, &v, nullptr), 0);
	KEXPECT_EQ(t, do_getitimer(ITIMER_REAL, &old), 0);
	KEXPECT_EQ(t, old.it_interval.tv_sec, 0);
	KEXPECT_EQ(t, old.it_value.tv_sec + old.it_value.tv_usec, 0);

	/* Bad values come before the timer number; an unknown timer is refused. */
	v = itv(0, 1000000, 0, 0);
	KEXPECT_EQ(t, do_setitimer(ITIMER_REAL, &v, nullptr), -EINVAL);
	v = itv(0, 0, 0, 1000000);
	KEXPECT_EQ(t, do_setitimer(3, &v, nullptr), -EINVAL);
	v = itv(1, 0, 0, 0);
	KEXPECT_EQ(t, do_setitimer(3, &v, nullptr), -EINVAL);
	KEXPECT_EQ(t, do_getitimer(3, &old), -EINVAL);

	/* A null new value through the system call disarms. */
	v = itv(5, 0, 0, 0);
	KEXPECT_EQ(t, do_setitimer(ITIMER_REAL, &v, nullptr), 0);
	struct pt_regs regs = {};
	regs.di = ITIMER_REAL;
	KEXPECT_EQ(t, __x64_sys_setitimer(&regs), 0);
	KEXPECT_EQ(t, do_getitimer(ITIMER_REAL, &old), 0);
	KEXPECT_EQ(t, old.it_value.tv_sec + old.it_value.tv_usec, 0);
}

static void itimer_cpu_set_and_read(struct ktest *t)
{
	struct __kernel_old_itimerval v, old;

	/* The profiling clock counts user and system time; the value gets one tick added. */
	v = itv(0, 10000, 0, 0);
	KEXPECT_EQ(t, do_setitimer(ITIMER_PROF, &v, nullptr), 0);
	KEXPECT_EQ(t, do_getitimer(ITIMER_PROF, &old), 0);
	long us = old.it_value.tv_sec * USEC_PER_SEC + old.it_value.tv_usec;
	KEXPECT_LE(t, us, 14000);
	KEXPECT_GT(t, us, 0);
	v = itv(0, 0, 0, 0);
	KEXPECT_EQ(t, do_setitimer(ITIMER_PROF, &v, &old), 0);
	KEXPECT_EQ(t, do_getitimer(ITIMER_PROF, &old), 0);
	KEXPECT_EQ(t, old.it_value.tv_usec, 0);
	KEXPECT_EQ(t, do_getitimer(ITIMER_VIRTUAL, &old), 0);
}

/* --- alarm timers ---------------------------------------------------------------------------------- */

static int alarm_fired;

static enum alarmtimer_restart count_alarm(struct alarm *a, ktime_t now)
{
	WRITE_ONCE(alarm_fired, alarm_fired + 1);
	return ALARMTIMER_NORESTART;
}

static void alarm_timers_fire_and_forward(struct ktest *t)
{
	timer_signal_scope signals;
	struct alarm a;

	alarm_fired = 0;
	alarm_init(&a, ALARM_BOOTTIME, count_alarm);
	alarm_start_relative(&a, 20 * NSEC_PER_MSEC);
	KEXPECT_GT(t, alarm_expires_remaining(&a), 0);
	/* Wait for the alarm itself, not for jiffies, which may run ahead of its clock. */
	while (!READ_ONCE(alarm_fired))
		msleep(2);
	KEXPECT_EQ(t, READ_ONCE(alarm_fired), 1);
	KEXPECT_EQ(t, a.state, ALARMTIMER_STATE_INACTIVE);

	/* Cancelled before expiry: never fires. */
	alarm_init(&a, ALARM_REALTIME, count_alarm);
	alarm_start_relative(&a, 20 * NSEC_PER_MSEC);
	KEXPECT_EQ(t, alarm_cancel(&a), 1);
	msleep(40);
	KEXPECT_EQ(t, READ_ONCE(alarm_fired), 1);
	KEXPECT_EQ(t, alarm_try_to_cancel(&a), 0);

	/* Forwarding: now at the expiry counts one and adds an interval. */
	a.node.expires = 1000;
	KEXPECT_EQ(t, alarm_forward(&a, 1000, 100), 1u);
	KEXPECT_EQ(t, a.node.expires, 1100);
	KEXPECT_EQ(t, alarm_forward(&a, 1099, 100), 0u);
	KEXPECT_EQ(t, alarm_forward(&a, 1350, 100), 3u);
	KEXPECT_EQ(t, a.node.expires, 1400);
	KEXPECT_EQ(t, alarm_forward(&a, 1600, 100), 3u);
	KEXPECT_EQ(t, a.node.expires, 1700);

	/* Without a wake-capable RTC the alarm clocks refuse. */
	if (!alarmtimer_get_rtcdev()) {
		struct timespec64 ts;
		int id;
		KEXPECT_EQ(t, do_clock_getres(CLOCK_REALTIME_ALARM, &ts), -EINVAL);
		KEXPECT_EQ(t, do_clock_gettime(CLOCK_BOOTTIME_ALARM, &ts), -EINVAL);
		KEXPECT_EQ(t, create_timer(CLOCK_REALTIME_ALARM, nullptr, &id), -EOPNOTSUPP);
		ts = ns_to_timespec64(1000);
		KEXPECT_EQ(t, do_clock_nanosleep(CLOCK_BOOTTIME_ALARM, 0, &ts), -EOPNOTSUPP);
		KEXPECT_EQ(t, alarmtimer_suspend(), 0);
	}
}

/* --- time of day ------------------------------------------------------------------------------------ */

static void settimeofday_rules(struct ktest *t)
{
	struct timezone tz = { 901, 0 };
	struct timespec64 before, after, ts;

	KEXPECT_EQ(t, do_sys_settimeofday64(nullptr, &tz), -EINVAL);
	tz.tz_minuteswest = -901;
	KEXPECT_EQ(t, do_sys_settimeofday64(nullptr, &tz), -EINVAL);
	ts.tv_sec = 8277292036LL;
	ts.tv_nsec = 0;
	KEXPECT_EQ(t, do_sys_settimeofday64(&ts, nullptr), -EINVAL);
	ts.tv_sec = 1;
	ts.tv_nsec = 1000000000;
	KEXPECT_EQ(t, do_sys_settimeofday64(&ts, nullptr), -EINVAL);

	/* The first zone given without a time moves the clock by the zone once. */
	ktime_get_real_ts64(&before);
	tz.tz_minuteswest = 60;
	KEXPECT_EQ(t, do_sys_settimeofday64(nullptr, &tz), 0);
	ktime_get_real_ts64(&after);
	KEXPECT_GE(t, after.tv_sec - before.tv_sec, 3599);
	KEXPECT_LE(t, after.tv_sec - before.tv_sec, 3601);
	KEXPECT_EQ(t, sys_tz.tz_minuteswest, 60);
	tz.tz_minuteswest = 900;
	KEXPECT_EQ(t, do_sys_settimeofday64(nullptr, &tz), 0);
	ktime_get_real_ts64(&before);
	KEXPECT_LE(t, before.tv_sec - after.tv_sec, 1);

	/* Put clock and zone back. */
	before.tv_sec -= 3600;
	tz.tz_minuteswest = 0;
	KEXPECT_EQ(t, do_sys_settimeofday64(&before, &tz), 0);
	KEXPECT_EQ(t, sys_tz.tz_minuteswest, 0);
	KEXPECT_EQ(t, do_clock_settime(CLOCK_REALTIME, &before), 0);
}

KTEST_SUITE(posix_timers, KTEST_CASE(timer_one_shot_relative_and_absolute), KTEST_CASE(timer_periodic_overruns),
	    KTEST_CASE(timer_sigev_none_reads), KTEST_CASE(timer_create_errors_and_ids),
	    KTEST_CASE(timer_exit_itimers_deletes_all), KTEST_CASE(clock_calls_and_errors));
KTEST_SUITE(posix_cpu_timers, KTEST_CASE(cpu_clocks_advance), KTEST_CASE(cpu_timer_bump_arithmetic),
	    KTEST_CASE(cpu_timer_collect_limit), KTEST_CASE(cpu_timer_fires_on_thread_time));
KTEST_SUITE(itimers, KTEST_CASE(itimer_real_and_alarm_rounding), KTEST_CASE(itimer_cpu_set_and_read));
KTEST_SUITE(alarmtimers, KTEST_CASE(alarm_timers_fire_and_forward));
KTEST_SUITE(time_of_day, KTEST_CASE(settimeofday_rules));
