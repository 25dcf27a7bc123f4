/*
 * Priority-inheriting mutexes: mutual exclusion under contention, priority order of waiters and
 * donors, trylock against a handed-over lock, time-outs and signals, chain-walk limits and
 * deadlock detection, and the endless sleep of a plain locker that deadlocks on itself.
 */
#include <quarn/ktest.h>
#include <quarn/kthread.h>
#include <quarn/rtmutex.h>
#include <quarn/hrtimer.h>
#include <quarn/timekeeping.h>
#include <quarn/cpumask.h>
#include <quarn/sched.h>
#include <quarn/sched/task.h>
#include "../../kernel/locking/rtmutex_common.h"
#include "sched_test_util.h"
#include "text_log.h"

static struct task_struct *rtm_thread(int (*fn)(void *), void *arg, const char *name, int nice)
{
	struct task_struct *p = kthread_create(fn, arg, "%s", name);
	if (IS_ERR(p))
		return nullptr;
	get_task_struct(p);
	set_user_nice(p, nice);
	return p;
}

/* Wait until `p` sleeps blocked on an rt-mutex. */
static bool rtm_wait_blocked(struct task_struct *p)
{
	return sched_test_wait_for(READ_ONCE(p->pi_blocked_on) != nullptr && READ_ONCE(p->state) != TASK_RUNNING,
				   2000);
}

static bool rtm_wait_exited(struct task_struct *p)
{
	return sched_test_wait_for(READ_ONCE(p->exit_state) != 0, 5000);
}

/* --- mutual exclusion ---------------------------------------------------------------------- */

static DEFINE_RT_MUTEX(contended_lock);
static unsigned long contended_counter;
static atomic_t contended_left;
static int contended_inside;
static int contended_overlap;
#define CONTENDED_ITERS 3000

static int contended_fn(void *arg)
{
	for (int i = 0; i < CONTENDED_ITERS; i++) {
		rt_mutex_lock(&contended_lock);
		if (__atomic_add_fetch(&contended_inside, 1, __ATOMIC_SEQ_CST) != 1)
			contended_overlap++;
		unsigned long v = READ_ONCE(contended_counter);
		/* Sleep now and then while holding it: the others queue up behind. */
		if ((i % 64) == 0)
			schedule_timeout_uninterruptible(1);
		else if ((i % 8) == 0)
			cond_resched();
		WRITE_ONCE(contended_counter, v + 1);
		__atomic_sub_fetch(&contended_inside, 1, __ATOMIC_SEQ_CST);
		rt_mutex_unlock(&contended_lock);
		if ((i % 4) == 0)
			cond_resched();
	}
	atomic_dec(&contended_left);
	return 0;
}

static void rtmutex_contention_keeps_counter_exact(struct ktest *t)
{
	/* Two lockers per CPU, spread over every online CPU. */
	int nr = 0;
	struct task_struct *threads[16];
	int cpu;

	contended_counter = 0;
	contended_overlap = 0;
	for_each_online_cpu(cpu) {
		for (int k = 0; k < 2 && nr < 16; k++) {
			struct task_struct *p = rtm_thread(contended_fn, nullptr, "rtm-contend", 0);
			KASSERT_TRUE(t, p != nullptr);
			kthread_bind(p, (unsigned int)cpu);
			threads[nr++] = p;
		}
	}
	atomic_set(&contended_left, nr);
	for (int i = 0; i < nr; i++)
		wake_up_process(threads[i]);

	/*
	 * Every locker ends by itself; how long 8 x 3000 hand-overs take depends on how much CPU
	 * the host gives the virtual CPUs, so there is no time limit on the wait.
	 */
	while (atomic_read(&contended_left))
		sched_test_relax();
	for (int i = 0; i < nr; i++) {
		while (!READ_ONCE(threads[i]->exit_state))
			sched_test_relax();
		put_task_struct(threads[i]);
	}
	KEXPECT_EQ(t, contended_counter, (unsigned long)nr * CONTENDED_ITERS);
	KEXPECT_EQ(t, contended_overlap, 0);
	KEXPECT_FALSE(t, rt_mutex_is_locked(&contended_lock));
	KEXPECT_FALSE(t, rt_mutex_has_waiters(&contended_lock));
}

/* --- priority order ------------------------------------------------------------------------ */

struct order_ctx {
	struct rt_mutex *lock;
	int *log;
	int *pos;
	int tag;
};

static int order_fn(void *arg)
{
	struct order_ctx *c = (struct order_ctx *)arg;
	rt_mutex_lock(c->lock);
	c->log[(*c->pos)++] = c->tag;
	rt_mutex_unlock(c->lock);
	return 0;
}

static void rtmutex_waiters_by_priority_then_fifo(struct ktest *t)
{
	static DEFINE_RT_MUTEX(lock);
	static const struct {
		int nice;
		int tag;
	} arrivals[] = { { 10, 4 }, { -10, 1 }, { 0, 2 }, { 0, 3 } }; /* 2 arrives before 3 */
	struct order_ctx ctx[4];
	struct task_struct *p[4];
	int log[4] = {}, pos = 0;
	unsigned int cpu = smp_processor_id();

	rt_mutex_lock(&lock);
	KEXPECT_FALSE(t, rt_mutex_task_has_pi_waiters(current));
	for (int i = 0; i < 4; i++) {
		ctx[i] = { &lock, log, &pos, arrivals[i].tag };
		p[i] = rtm_thread(order_fn, &ctx[i], "rtm-order", arrivals[i].nice);
		KASSERT_TRUE(t, p[i] != nullptr);
		kthread_bind(p[i], cpu);
		wake_up_process(p[i]);
		KEXPECT_TRUE(t, rtm_wait_blocked(p[i]));
	}
	/* The most urgent waiter is the next owner and the holder's donor. */
	KEXPECT_TRUE(t, rt_mutex_next_owner(&lock) == p[1]);
	KEXPECT_TRUE(t, rt_mutex_task_has_pi_waiters(current));
	KEXPECT_TRUE(t, (unsigned long)READ_ONCE(lock.owner) & RT_MUTEX_HAS_WAITERS);
	rt_mutex_unlock(&lock);
	KEXPECT_FALSE(t, rt_mutex_task_has_pi_waiters(current));

	for (int i = 0; i < 4; i++) {
		KEXPECT_TRUE(t, rtm_wait_exited(p[i]));
		put_task_struct(p[i]);
	}
	KEXPECT_EQ(t, pos, 4);
	for (int i = 0; i < 4; i++)
		KEXPECT_EQ(t, log[i], i + 1);
	KEXPECT_FALSE(t, rt_mutex_is_locked(&lock));
	KEXPECT_TRUE(t, READ_ONCE(lock.owner) == nullptr);
}

/* --- trylock --------------------------------------------------------------------------------- */

static int hold_then_release_fn(void *arg)
{
	struct rt_mutex *lock = (struct rt_mutex *)arg;
	rt_mutex_lock(lock);
	rt_mutex_unlock(lock);
	return 0;
}

static void trylock_body(struct ktest *t, void *arg)
{
	static DEFINE_RT_MUTEX(lock);
	unsigned int cpu = smp_processor_id();

	/* The waiter below shares our CPU, so it cannot run before we yield. */
	KASSERT_EQ(t, set_cpus_allowed_ptr(current, cpumask_of(cpu)), 0);

	/* Free: taken at once. Owned (even by the caller): refused. */
	KEXPECT_EQ(t, rt_mutex_trylock(&lock), 1);
	KEXPECT_EQ(t, rt_mutex_trylock(&lock), 0);

	/* A waiter of the same priority queues behind us on this CPU. */
	struct task_struct *w = rtm_thread(hold_then_release_fn, &lock, "rtm-try", task_nice(current));
	KASSERT_TRUE(t, w != nullptr);
	kthread_bind(w, cpu);
	wake_up_process(w);
	KEXPECT_TRUE(t, rtm_wait_blocked(w));

	/* The unlock hands over: no owner, waiters present. The waiter can't run before we yield. */
	rt_mutex_unlock(&lock);
	KEXPECT_EQ(t, (unsigned long)READ_ONCE(lock.owner), RT_MUTEX_HAS_WAITERS);
	KEXPECT_EQ(t, rt_mutex_trylock(&lock), 0); /* equal priority can't steal */

	int nice = task_nice(current);
	set_user_nice(current, nice - 5);
	KEXPECT_EQ(t, rt_mutex_trylock(&lock), 1); /* strictly more urgent may */
	KEXPECT_TRUE(t, rt_mutex_owner(&lock) == current);
	KEXPECT_TRUE(t, (unsigned long)READ_ONCE(lock.owner) & RT_MUTEX_HAS_WAITERS);
	rt_mutex_unlock(&lock);
	set_user_nice(current, nice);

	KEXPECT_TRUE(t, rtm_wait_exited(w));
	put_task_struct(w);
	KEXPECT_TRUE(t, READ_ONCE(lock.owner) == nullptr);
}

static void rtmutex_trylock_and_handover(struct ktest *t)
{
	sched_test_in_thread(t, trylock_body, nullptr);
}

/* --- interruptible and timed waits -------------------------------------------------------------- */

struct wait_ctx {
	struct rt_mutex *lock;
	struct ktest *t;
	int timed_ret;
	int intr_ret;
};

static int timed_waiter_fn(void *arg)
{
	struct wait_ctx *c = (struct wait_ctx *)arg;
	struct hrtimer_sleeper to;

	hrtimer_init_sleeper(&to, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	hrtimer_set_expires(&to.timer, ktime_add_ms(ktime_get(), 50));
	c->timed_ret = rt_mutex_timed_lock(c->lock, &to);

	set_tsk_thread_flag(current, TIF_SIGPENDING);
	c->intr_ret = rt_mutex_lock_interruptible(c->lock);
	clear_tsk_thread_flag(current, TIF_SIGPENDING);
	return 0;
}

static void rtmutex_timeout_and_signal_leave_cleanly(struct ktest *t)
{
	static DEFINE_RT_MUTEX(lock);
	struct wait_ctx c = { &lock, t, 1, 1 };

	rt_mutex_lock(&lock);
	struct task_struct *p = rtm_thread(timed_waiter_fn, &c, "rtm-timed", 0);
	KASSERT_TRUE(t, p != nullptr);
	wake_up_process(p);
	KEXPECT_TRUE(t, rtm_wait_exited(p));
	put_task_struct(p);

	KEXPECT_EQ(t, c.timed_ret, -ETIMEDOUT);
	KEXPECT_EQ(t, c.intr_ret, -EINTR);
	/* The leavers took their waiters and the owner's donations with them. */
	KEXPECT_FALSE(t, rt_mutex_has_waiters(&lock));
	KEXPECT_FALSE(t, rt_mutex_task_has_pi_waiters(current));
	KEXPECT_TRUE(t, READ_ONCE(lock.owner) == current);
	rt_mutex_unlock(&lock);
	KEXPECT_TRUE(t, READ_ONCE(lock.owner) == nullptr);
}

/* --- chains: depth limit and deadlock detection ----------------------------------------------- */

#define CHAIN_LEN 5

struct chain_link {
	struct rt_mutex *mine, *next;
	struct completion holding;
};

static int chain_fn(void *arg)
{
	struct chain_link *l = (struct chain_link *)arg;
	rt_mutex_lock(l->mine);
	complete(&l->holding);
	rt_mutex_lock(l->next);
	rt_mutex_unlock(l->next);
	rt_mutex_unlock(l->mine);
	return 0;
}

static int holder_fn(void *arg)
{
	struct chain_link *l = (struct chain_link *)arg;
	rt_mutex_lock(l->mine);
	complete(&l->holding);
	/* Hold until told to let go (the test wakes us after setting next to null). */
	while (READ_ONCE(l->next)) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (READ_ONCE(l->next))
			schedule();
		__set_current_state(TASK_RUNNING);
	}
	rt_mutex_unlock(l->mine);
	return 0;
}

/*
 * Threads 0..CHAIN_LEN-1 each hold lock i and wait for lock i+1; the last lock is held by the
 * holder thread, or by the test itself (which closes a cycle).
 */
struct chain_fixture {
	struct rt_mutex locks[CHAIN_LEN + 1];
	struct chain_link links[CHAIN_LEN + 1];
	struct task_struct *tasks[CHAIN_LEN + 1];
};

static bool chain_build(struct ktest *t, struct chain_fixture *f, bool self_holds_last)
{
	for (int i = 0; i <= CHAIN_LEN; i++) {
		rt_mutex_init(&f->locks[i]);
		init_completion(&f->links[i].holding);
		f->links[i].mine = &f->locks[i];
		f->links[i].next = i < CHAIN_LEN ? &f->locks[i + 1] : &f->locks[0];
		f->tasks[i] = nullptr;
	}
	if (self_holds_last)
		rt_mutex_lock(&f->locks[CHAIN_LEN]);
	else {
		f->tasks[CHAIN_LEN] = rtm_thread(holder_fn, &f->links[CHAIN_LEN], "rtm-hold", 0);
		if (!KEXPECT_TRUE(t, f->tasks[CHAIN_LEN] != nullptr))
			return false;
		wake_up_process(f->tasks[CHAIN_LEN]);
		wait_for_completion(&f->links[CHAIN_LEN].holding);
	}
	/* From the end backwards, so that each thread blocks on an owned lock. */
	for (int i = CHAIN_LEN - 1; i >= 0; i--) {
		f->tasks[i] = rtm_thread(chain_fn, &f->links[i], "rtm-chain", 0);
		if (!KEXPECT_TRUE(t, f->tasks[i] != nullptr))
			return false;
		wake_up_process(f->tasks[i]);
		wait_for_completion(&f->links[i].holding);
		if (!KEXPECT_TRUE(t, rtm_wait_blocked(f->tasks[i])))
			return false;
	}
	return true;
}

static void chain_release(struct ktest *t, struct chain_fixture *f, bool self_holds_last)
{
	if (self_holds_last) {
		rt_mutex_unlock(&f->locks[CHAIN_LEN]);
	} else {
		WRITE_ONCE(f->links[CHAIN_LEN].next, nullptr);
		wake_up_process(f->tasks[CHAIN_LEN]);
	}
	for (int i = 0; i <= CHAIN_LEN; i++) {
		if (!f->tasks[i])
			continue;
		KEXPECT_TRUE(t, rtm_wait_exited(f->tasks[i]));
		put_task_struct(f->tasks[i]);
	}
	for (int i = 0; i <= CHAIN_LEN; i++)
		KEXPECT_FALSE(t, rt_mutex_is_locked(&f->locks[i]));
}

static struct chain_fixture chain;

static void rtmutex_chain_depth_limit(struct ktest *t)
{
	struct rt_mutex_waiter w;
	int saved = max_lock_depth;

	if (!chain_build(t, &chain, false))
		return;

	int before = text_log_count("Maximum lock depth 3 reached task: ");
	max_lock_depth = 3;
	for (int round = 0; round < 2; round++) {
		rt_mutex_init_waiter(&w);
		KEXPECT_EQ(t, rt_mutex_start_proxy_lock(&chain.locks[0], &w, current), -EDEADLK);
		KEXPECT_TRUE(t, current->pi_blocked_on == nullptr);
	}
	/* Printed once per limit value. */
	KEXPECT_EQ(t, text_log_count("Maximum lock depth 3 reached task: "), before + 1);

	int before4 = text_log_count("Maximum lock depth 4 reached task: ");
	max_lock_depth = 4;
	rt_mutex_init_waiter(&w);
	KEXPECT_EQ(t, rt_mutex_start_proxy_lock(&chain.locks[0], &w, current), -EDEADLK);
	KEXPECT_EQ(t, text_log_count("Maximum lock depth 4 reached task: "), before4 + 1);

	/* With room for the whole chain the proxy waiter queues (0) and can be cleaned up. */
	max_lock_depth = saved;
	rt_mutex_init_waiter(&w);
	KEXPECT_EQ(t, rt_mutex_start_proxy_lock(&chain.locks[0], &w, current), 0);
	KEXPECT_TRUE(t, rt_mutex_cleanup_proxy_lock(&chain.locks[0], &w));
	KEXPECT_TRUE(t, current->pi_blocked_on == nullptr);

	chain_release(t, &chain, false);
}

static void rtmutex_full_walk_detects_cycle(struct ktest *t)
{
	struct rt_mutex_waiter w;

	/* We hold the last lock: waiting for lock 0 would close the circle. */
	if (!chain_build(t, &chain, true))
		return;
	rt_mutex_init_waiter(&w);
	KEXPECT_EQ(t, rt_mutex_start_proxy_lock(&chain.locks[0], &w, current), -EDEADLK);
	KEXPECT_TRUE(t, current->pi_blocked_on == nullptr);
	chain_release(t, &chain, true);
}

/* --- a plain locker that deadlocks on itself --------------------------------------------------- */

static DEFINE_RT_MUTEX(self_lock);

static int self_deadlock_fn(void *arg)
{
	rt_mutex_lock(&self_lock);
	rt_mutex_lock(&self_lock); /* never returns */
	return 0;
}

static int timed_probe_fn(void *arg)
{
	struct hrtimer_sleeper to;
	hrtimer_init_sleeper(&to, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	hrtimer_set_expires(&to.timer, ktime_add_ms(ktime_get(), 30));
	*(int *)arg = rt_mutex_timed_lock(&self_lock, &to);
	return 0;
}

static void rtmutex_self_deadlock_sleeps_forever(struct ktest *t)
{
	ktest_expect_warnings(t, "kernel/locking/rtmutex.cpp", 1);
	int before = text_log_count("rtmutex deadlock detected");
	struct task_struct *p = rtm_thread(self_deadlock_fn, nullptr, "rtm-selfdl", 0);
	KASSERT_TRUE(t, p != nullptr);
	kthread_bind(p, smp_processor_id());
	wake_up_process(p);

	KEXPECT_TRUE(t, sched_test_wait_for(text_log_count("rtmutex deadlock detected") == before + 1, 3000));
	KEXPECT_TRUE(t, sched_test_wait_for(READ_ONCE(p->state) == TASK_INTERRUPTIBLE, 1000));
	KEXPECT_TRUE(t, rt_mutex_owner(&self_lock) == p);

	/*
	 * The sleeper left the lock's internals free: another locker on the same CPU queues and
	 * times out instead of spinning forever on them.
	 */
	int ret = 1;
	struct task_struct *q = rtm_thread(timed_probe_fn, &ret, "rtm-probe", 0);
	KASSERT_TRUE(t, q != nullptr);
	kthread_bind(q, smp_processor_id());
	wake_up_process(q);
	KEXPECT_TRUE(t, rtm_wait_exited(q));
	put_task_struct(q);
	KEXPECT_EQ(t, ret, -ETIMEDOUT);
	KEXPECT_EQ(t, READ_ONCE(p->exit_state), 0);
	put_task_struct(p);
}

KTEST_SUITE(rtmutex, KTEST_CASE(rtmutex_contention_keeps_counter_exact),
	    KTEST_CASE(rtmutex_waiters_by_priority_then_fifo), KTEST_CASE(rtmutex_trylock_and_handover),
	    KTEST_CASE(rtmutex_timeout_and_signal_leave_cleanly), KTEST_CASE(rtmutex_chain_depth_limit),
	    KTEST_CASE(rtmutex_full_walk_detects_cycle));

KTEST_SUITE(rtmutex_deadlock, KTEST_CASE(rtmutex_self_deadlock_sleeps_forever));

/* --- priority inheritance ---------------------------------------------------------------------- */

struct pi_owner_ctx {
	struct rt_mutex *lock;
	struct completion holding;
	bool release;
	int prio_after;
};

static int pi_owner_fn(void *arg)
{
	struct pi_owner_ctx *c = (struct pi_owner_ctx *)arg;
	rt_mutex_lock(c->lock);
	complete(&c->holding);
	while (!READ_ONCE(c->release))
		schedule_timeout_interruptible(1);
	rt_mutex_unlock(c->lock);
	c->prio_after = current->prio;
	return 0;
}

struct pi_middle_ctx {
	struct rt_mutex *mine, *wanted;
	struct completion holding;
};

static int pi_middle_fn(void *arg)
{
	struct pi_middle_ctx *c = (struct pi_middle_ctx *)arg;
	rt_mutex_lock(c->mine);
	complete(&c->holding);
	rt_mutex_lock(c->wanted);
	rt_mutex_unlock(c->wanted);
	rt_mutex_unlock(c->mine);
	return 0;
}

static void rtmutex_pi_boosts_owner_through_chain(struct ktest *t)
{
	static DEFINE_RT_MUTEX(a);
	static DEFINE_RT_MUTEX(b);
	struct pi_owner_ctx lc = { &a, {}, false, -1 };
	struct pi_middle_ctx mc = { &b, &a, {} };
	init_completion(&lc.holding);
	init_completion(&mc.holding);

	/* L (nice 5) holds A; M (nice 0) holds B and waits for A; H (FIFO) waits for B. */
	struct task_struct *l = rtm_thread(pi_owner_fn, &lc, "pi-low", 5);
	KASSERT_TRUE(t, l != nullptr);
	wake_up_process(l);
	wait_for_completion(&lc.holding);
	int l_prio = l->prio;

	struct task_struct *m = rtm_thread(pi_middle_fn, &mc, "pi-mid", 0);
	KASSERT_TRUE(t, m != nullptr);
	wake_up_process(m);
	wait_for_completion(&mc.holding);
	KEXPECT_TRUE(t, rtm_wait_blocked(m));
	/* Boosted by its direct waiter (on another CPU the walk may still be under way). */
	KEXPECT_TRUE(t, sched_test_wait_for(READ_ONCE(l->prio) == m->prio, 2000));

	struct task_struct *h = rtm_thread(hold_then_release_fn, &b, "pi-high", 0);
	KASSERT_TRUE(t, h != nullptr);
	sched_set_fifo(h);
	int h_prio = h->prio;
	KEXPECT_LT(t, h_prio, MAX_RT_PRIO);
	wake_up_process(h);
	KEXPECT_TRUE(t, rtm_wait_blocked(h));

	/* The boost travels along the chain H -> B (M) -> A (L). */
	KEXPECT_TRUE(t, sched_test_wait_for(READ_ONCE(l->prio) == h_prio, 2000));
	KEXPECT_EQ(t, m->prio, h_prio);
	KEXPECT_EQ(t, l->prio, h_prio);
	KEXPECT_TRUE(t, l->pi_top_task == m);

	WRITE_ONCE(lc.release, true);
	KEXPECT_TRUE(t, rtm_wait_exited(l));
	KEXPECT_TRUE(t, rtm_wait_exited(m));
	KEXPECT_TRUE(t, rtm_wait_exited(h));
	KEXPECT_EQ(t, lc.prio_after, l_prio); /* de-boosted as it let go */
	KEXPECT_FALSE(t, rt_mutex_is_locked(&a));
	KEXPECT_FALSE(t, rt_mutex_is_locked(&b));
	put_task_struct(l);
	put_task_struct(m);
	put_task_struct(h);
}

static void rtmutex_pi_follows_waiter_priority_change(struct ktest *t)
{
	static DEFINE_RT_MUTEX(a);
	struct pi_owner_ctx lc = { &a, {}, false, -1 };
	init_completion(&lc.holding);

	struct task_struct *l = rtm_thread(pi_owner_fn, &lc, "pi-own", 0);
	KASSERT_TRUE(t, l != nullptr);
	wake_up_process(l);
	wait_for_completion(&lc.holding);
	int l_prio = l->prio;

	struct task_struct *w = rtm_thread(hold_then_release_fn, &a, "pi-wait", 0);
	KASSERT_TRUE(t, w != nullptr);
	wake_up_process(w);
	KEXPECT_TRUE(t, rtm_wait_blocked(w));
	KEXPECT_EQ(t, l->prio, l_prio);

	/* Raising the blocked waiter re-walks its chain; lowering it takes the boost back. */
	sched_set_fifo(w);
	KEXPECT_TRUE(t, sched_test_wait_for(READ_ONCE(l->prio) == w->prio, 2000));
	sched_set_normal(w, 0);
	KEXPECT_TRUE(t, sched_test_wait_for(READ_ONCE(l->prio) == l_prio, 2000));

	WRITE_ONCE(lc.release, true);
	KEXPECT_TRUE(t, rtm_wait_exited(l));
	KEXPECT_TRUE(t, rtm_wait_exited(w));
	KEXPECT_EQ(t, lc.prio_after, l_prio);
	put_task_struct(l);
	put_task_struct(w);
}

KTEST_SUITE(rtmutex_pi, KTEST_CASE(rtmutex_pi_boosts_owner_through_chain),
	    KTEST_CASE(rtmutex_pi_follows_waiter_priority_change));

/* --- the paravirtual queued spin lock ------------------------------------------------------------ */

#include <asm/paravirt_types.h>
#include "../../kernel/locking/qspinlock_paravirt.h"
#include <asm/paravirt.h>

static atomic_t pv_waits, pv_kicks;
static int pv_last_kick = -1;

/* A "halt" that returns when the byte changes or after a while (spurious returns are allowed). */
static void pv_test_wait(u8 *ptr, u8 val)
{
	atomic_inc(&pv_waits);
	for (int i = 0; i < 200 && READ_ONCE(*ptr) == val; i++)
		cpu_relax();
}

static void pv_test_kick(int cpu)
{
	atomic_inc(&pv_kicks);
	WRITE_ONCE(pv_last_kick, cpu);
}

struct pv_test_hooks {
	void (*wait)(u8 *ptr, u8 val);
	void (*kick)(int cpu);
	pv_test_hooks()
	{
		if (!pv_lock_hash)
			__pv_init_lock_hash();
		wait = pv_ops.lock.wait;
		kick = pv_ops.lock.kick;
		pv_ops.lock.wait = pv_test_wait;
		pv_ops.lock.kick = pv_test_kick;
	}
	~pv_test_hooks()
	{
		pv_ops.lock.wait = wait;
		pv_ops.lock.kick = kick;
	}
};

static arch_spinlock_t pv_test_lock;
static unsigned long pv_counter;
static atomic_t pv_left;
#define PV_ITERS 20000

static void pv_lock(arch_spinlock_t *l)
{
	int v = 0;
	if (!__atomic_compare_exchange_n(&l->val.counter, &v, (int)_Q_LOCKED_VAL, false, __ATOMIC_ACQUIRE,
					 __ATOMIC_RELAXED))
		__pv_queued_spin_lock_slowpath(l, (u32)v);
}

static int pv_contend_fn(void *arg)
{
	for (int i = 0; i < PV_ITERS; i++) {
		pv_lock(&pv_test_lock);
		unsigned long v = READ_ONCE(pv_counter);
		cpu_relax();
		WRITE_ONCE(pv_counter, v + 1);
		__raw_callee_save___pv_queued_spin_unlock(&pv_test_lock);
		if ((i % 256) == 0)
			cond_resched();
	}
	atomic_dec(&pv_left);
	return 0;
}

static void pvqspinlock_contention_keeps_counter_exact(struct ktest *t)
{
	pv_test_hooks hooks;
	struct task_struct *threads[16];
	int nr = 0, cpu;

	KASSERT_TRUE(t, pv_lock_hash != nullptr);
	KEXPECT_GE(t, 1U << pv_lock_hash_bits, 256U);
	pv_counter = 0;
	for_each_online_cpu(cpu) {
		for (int k = 0; k < 2 && nr < 16; k++) {
			struct task_struct *p = rtm_thread(pv_contend_fn, nullptr, "pv-contend", 0);
			KASSERT_TRUE(t, p != nullptr);
			kthread_bind(p, (unsigned int)cpu);
			threads[nr++] = p;
		}
	}
	atomic_set(&pv_left, nr);
	for (int i = 0; i < nr; i++)
		wake_up_process(threads[i]);
	KEXPECT_TRUE(t, sched_test_wait_for(atomic_read(&pv_left) == 0, 60000));
	for (int i = 0; i < nr; i++) {
		KEXPECT_TRUE(t, rtm_wait_exited(threads[i]));
		put_task_struct(threads[i]);
	}
	KEXPECT_EQ(t, pv_counter, (unsigned long)nr * PV_ITERS);
	KEXPECT_EQ(t, (u32)atomic_read(&pv_test_lock.val), 0U);
	/* No hash entry outlives its lock's hand-over. */
	for (unsigned int i = 0; i < (1U << pv_lock_hash_bits); i++)
		KEXPECT_TRUE(t, pv_lock_hash[i].lock != &pv_test_lock);
}

static void pvqspinlock_release_paths(struct ktest *t)
{
	ktest_expect_warnings(t, "kernel/locking/qspinlock_paravirt.cpp", 1);
	pv_test_hooks hooks;
	arch_spinlock_t lock;
	struct pv_node node = {};

	/* Held plainly: one compare-and-exchange, nobody kicked. */
	atomic_set(&lock.val, (int)_Q_LOCKED_VAL);
	int kicks = atomic_read(&pv_kicks);
	__raw_callee_save___pv_queued_spin_unlock(&lock);
	KEXPECT_EQ(t, atomic_read(&lock.val), 0);
	KEXPECT_EQ(t, atomic_read(&pv_kicks), kicks);

	/* Held with a halted waiter hashed: released, entry freed, the waiter's CPU kicked. */
	node.cpu = 2;
	struct pv_hash_entry *he = pv_hash(&lock, &node);
	KEXPECT_TRUE(t, he->lock == &lock && he->node == &node);
	/* Probing starts at the lock's 64-byte line (the table is otherwise empty). */
	KEXPECT_EQ(t, (unsigned long)(he - pv_lock_hash) % 4, 0UL);
	atomic_set(&lock.val, 3);
	__raw_callee_save___pv_queued_spin_unlock(&lock);
	KEXPECT_EQ(t, atomic_read(&lock.val), 0);
	KEXPECT_EQ(t, atomic_read(&pv_kicks), kicks + 1);
	KEXPECT_EQ(t, READ_ONCE(pv_last_kick), 2);
	KEXPECT_TRUE(t, he->lock == nullptr);

	/* Neither 1 nor 3: reported, and the word is left alone. */
	int before = text_log_count("pvqspinlock: lock 0x");
	atomic_set(&lock.val, 0x102); /* pending and a bogus locked byte */
	__raw_callee_save___pv_queued_spin_unlock(&lock);
	KEXPECT_EQ(t, atomic_read(&lock.val), 0x102);
	KEXPECT_EQ(t, text_log_count("pvqspinlock: lock 0x"), before + 1);
	KEXPECT_EQ(t, text_log_count("has corrupted value 0x102!"), 1);
	KEXPECT_EQ(t, atomic_read(&pv_kicks), kicks + 1);
}

/* The spin lock's slow path goes through the lock operations, native by default. */
static atomic_t pv_slowpath_calls;
static void (*pv_saved_slowpath)(struct qspinlock *lock, u32 val);
static void pv_counting_slowpath(struct qspinlock *lock, u32 val)
{
	atomic_inc(&pv_slowpath_calls);
	pv_saved_slowpath(lock, val);
}

static void pvqspinlock_slowpath_dispatch(struct ktest *t)
{
	arch_spinlock_t lock;
	unsigned long flags;

	KEXPECT_TRUE(t, pv_ops.lock.queued_spin_lock_slowpath == native_queued_spin_lock_slowpath);
	atomic_set(&lock.val, 0);
	atomic_set(&pv_slowpath_calls, 0);
	local_irq_save(flags);
	pv_saved_slowpath = pv_ops.lock.queued_spin_lock_slowpath;
	pv_ops.lock.queued_spin_lock_slowpath = pv_counting_slowpath;
	queued_spin_lock_slowpath(&lock, 0); /* a free lock: taken at once */
	pv_ops.lock.queued_spin_lock_slowpath = pv_saved_slowpath;
	local_irq_restore(flags);
	KEXPECT_EQ(t, atomic_read(&pv_slowpath_calls), 1);
	KEXPECT_EQ(t, atomic_read(&lock.val), (int)_Q_LOCKED_VAL);
	arch_spin_unlock(&lock);
	KEXPECT_EQ(t, atomic_read(&lock.val), 0);
}

KTEST_SUITE(pvqspinlock, KTEST_CASE(pvqspinlock_contention_keeps_counter_exact),
	    KTEST_CASE(pvqspinlock_release_paths), KTEST_CASE(pvqspinlock_slowpath_dispatch));
