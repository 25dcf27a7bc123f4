/*
 * CPU-time clocks and timers: clock ids naming a thread's or a process's consumed CPU time,
 * POSIX timers and interval timers on those clocks, their expiry from the tick, and the
 * per-task timer state that holds them.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/errno.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/sched.h>
#include <quarn/pid.h>
#include <quarn/jiffies.h>
#include <quarn/posix-timers.h>
#include <quarn/time32.h>
#include "posix-timers_internal.h"

/* --- per-task timer state ------------------------------------------------------------------------ */

/*
 * Each task that uses timers gets one record: its thread CPU timers and, for a thread-group
 * leader, the process's timer state. A record holds a reference on its task and lives until
 * the task is released (release_task_timers); the tick walks the hash without a lock, so a
 * record leaves the hash first and is freed after a grace period.
 */
struct task_timers {
	struct task_timers *next;
	struct task_struct *task;
	struct posix_cputimers thread_timers;
	struct signal_timers sig;
	struct rcu_head rcu;
};

static struct task_timers *task_timers_hash[64];
static DEFINE_SPINLOCK(task_timers_lock);
static atomic_t nr_task_timers;

static unsigned int task_timers_bucket(const struct task_struct *p)
{
	return (unsigned int)(((unsigned long)p >> 6) * 0x61C88647u) >> 26;
}

static struct task_timers *task_timers_find(struct task_struct *p)
{
	for (struct task_timers *tt = READ_ONCE(task_timers_hash[task_timers_bucket(p)]); tt; tt = READ_ONCE(tt->next))
		if (tt->task == p)
			return tt;
	return nullptr;
}

void posix_cputimers_init(struct posix_cputimers *pct)
{
	memset(pct, 0, sizeof(*pct));
	for (int i = 0; i < CPUCLOCK_MAX; i++) {
		pct->bases[i].nextevt = U64_MAX;
		timerqueue_init_head(&pct->bases[i].tqhead);
	}
}

void posix_cputimers_group_init(struct posix_cputimers *pct, u64 cpu_limit)
{
	posix_cputimers_init(pct);
	if (cpu_limit != U64_MAX) {
		pct->bases[CPUCLOCK_PROF].nextevt = cpu_limit * NSEC_PER_SEC;
		pct->timers_active = 1;
	}
}

void signal_timers_init(struct signal_timers *sig, struct task_struct *leader)
{
	memset(sig, 0, sizeof(*sig));
	spin_lock_init(&sig->siglock);
	INIT_LIST_HEAD(&sig->posix_timers);
	hrtimer_init(&sig->real_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	sig->real_timer.function = it_real_fn;
	posix_cputimers_group_init(&sig->posix_cputimers, U64_MAX);
	sig->leader = leader;
}

static struct task_timers *task_timers_get(struct task_struct *p)
{
	struct task_timers *tt = task_timers_find(p), *n;
	unsigned long flags;

	if (tt)
		return tt;
	n = (struct task_timers *)kzalloc(sizeof(*n), GFP_ATOMIC);
	if (!n)
		return nullptr;
	n->task = get_task_struct(p);
	posix_cputimers_init(&n->thread_timers);
	signal_timers_init(&n->sig, p);

	spin_lock_irqsave(&task_timers_lock, flags);
	tt = task_timers_find(p);
	/* A released task gets no new record: nothing would free it. */
	if (!tt && READ_ONCE(p->thread_pid)) {
		unsigned int b = task_timers_bucket(p);
		n->next = task_timers_hash[b];
		smp_store_release(&task_timers_hash[b], n);
		atomic_inc(&nr_task_timers);
		tt = n;
		n = nullptr;
	}
	spin_unlock_irqrestore(&task_timers_lock, flags);
	if (n) {
		put_task_struct(n->task);
		kfree(n);
	}
	return tt;
}

/* Takes every timer off the queues of `pct`: each keeps its expiry but no longer points at them. */
static void cleanup_timers(struct posix_cputimers *pct)
{
	for (int i = 0; i < CPUCLOCK_MAX; i++) {
		struct timerqueue_head *head = &pct->bases[i].tqhead;
		struct timerqueue_node *node;

		while ((node = timerqueue_getnext(head))) {
			timerqueue_del(head, node);
			container_of(node, struct cpu_timer, node)->head = nullptr;
		}
		pct->bases[i].nextevt = U64_MAX;
	}
}

/* The lock guarding the queues of tsk's record: its process record's, or its own. */
static struct signal_timers *queue_lock_owner(struct task_struct *tsk, struct task_timers *tt)
{
	struct task_timers *gt = task_timers_find(tsk->group_leader);

	return gt ? &gt->sig : &tt->sig;
}

void posix_cpu_timers_exit(struct task_struct *tsk)
{
	struct task_timers *tt = task_timers_find(tsk);
	unsigned long flags;

	if (!tt)
		return;
	struct signal_timers *sig = queue_lock_owner(tsk, tt);
	spin_lock_irqsave(&sig->siglock, flags);
	cleanup_timers(&tt->thread_timers);
	spin_unlock_irqrestore(&sig->siglock, flags);
}

void posix_cpu_timers_exit_group(struct task_struct *tsk)
{
	struct task_timers *tt = task_timers_find(tsk);
	unsigned long flags;

	if (!tt)
		return;
	spin_lock_irqsave(&tt->sig.siglock, flags);
	cleanup_timers(&tt->sig.posix_cputimers);
	tt->sig.it[0].expires = tt->sig.it[1].expires = 0;
	spin_unlock_irqrestore(&tt->sig.siglock, flags);
}

static void task_timers_free_rcu(struct rcu_head *rcu)
{
	struct task_timers *tt = container_of(rcu, struct task_timers, rcu);

	put_task_struct(tt->task);
	kfree(tt);
}

void release_task_timers(struct task_struct *p)
{
	struct task_timers *tt = task_timers_find(p), **link;
	unsigned long flags;

	if (!tt)
		return;
	/*
	 * The process state in the record stops with it: the real-time interval timer, the
	 * POSIX timers and whatever CPU timers are still queued here.
	 */
	hrtimer_cancel(&tt->sig.real_timer);
	exit_itimers(&tt->sig);
	posix_cpu_timers_exit(p);
	posix_cpu_timers_exit_group(p);

	spin_lock_irqsave(&task_timers_lock, flags);
	for (link = &task_timers_hash[task_timers_bucket(p)]; *link != tt; link = &(*link)->next)
		;
	WRITE_ONCE(*link, tt->next);
	atomic_dec(&nr_task_timers);
	spin_unlock_irqrestore(&task_timers_lock, flags);
	call_rcu(&tt->rcu, task_timers_free_rcu);
}

/* The timer state of the current task's process (its thread-group leader's record). */
struct signal_timers *current_signal_timers(void)
{
	struct task_timers *tt = task_timers_get(current->group_leader);

	BUG_ON(!tt);
	return &tt->sig;
}

struct signal_timers *task_signal_timers(struct task_struct *p)
{
	struct task_timers *tt = task_timers_get(p->group_leader);

	return tt ? &tt->sig : nullptr;
}

static struct posix_cputimers *task_posix_cputimers(struct task_struct *p)
{
	struct task_timers *tt = task_timers_get(p);

	return tt ? &tt->thread_timers : nullptr;
}

/* --- samples ---------------------------------------------------------------------------------- */

static inline bool cpu_timer_valid_which(clockid_t clock)
{
	return CPUCLOCK_WHICH(clock) < CPUCLOCK_MAX;
}

static u64 cpu_clock_sample_which(unsigned int which, u64 utime, u64 stime, u64 rtime)
{
	switch (which) {
	case CPUCLOCK_PROF:
		return utime + stime;
	case CPUCLOCK_VIRT:
		return utime;
	case CPUCLOCK_SCHED:
		return rtime;
	default:
		WARN_ON_ONCE(1);
		return 0;
	}
}

u64 cpu_clock_sample(const clockid_t clkid, struct task_struct *p)
{
	unsigned int which = (unsigned int)CPUCLOCK_WHICH(clkid);

	if (which == CPUCLOCK_SCHED)
		return task_sched_runtime(p);
	return cpu_clock_sample_which(which, p->utime, p->stime, 0);
}

/* Sum over the thread group, for reads and for arming process timers. */
static void thread_group_cputime(struct task_struct *leader, u64 *utime, u64 *stime, u64 *rtime)
{
	struct task_struct *t = leader;

	*utime = *stime = *rtime = 0;
	rcu_read_lock();
	do {
		*utime += t->utime;
		*stime += t->stime;
		*rtime += task_sched_runtime(t);
		t = list_entry(READ_ONCE(t->thread_group.next), struct task_struct, thread_group);
	} while (t != leader);
	rcu_read_unlock();
}

static u64 cpu_clock_sample_group(const clockid_t clkid, struct task_struct *p)
{
	u64 utime, stime, rtime;

	thread_group_cputime(p->group_leader, &utime, &stime, &rtime);
	return cpu_clock_sample_which((unsigned int)CPUCLOCK_WHICH(clkid), utime, stime, rtime);
}

static void thread_group_samples(struct task_struct *p, u64 *samples)
{
	u64 utime, stime, rtime;

	thread_group_cputime(p->group_leader, &utime, &stime, &rtime);
	samples[CPUCLOCK_PROF] = utime + stime;
	samples[CPUCLOCK_VIRT] = utime;
	samples[CPUCLOCK_SCHED] = rtime;
}

/* --- task lookup ------------------------------------------------------------------------------ */

static struct task_struct *lookup_task(const pid_t pid, bool thread, bool gettime)
{
	struct task_struct *p;

	if (!pid)
		return thread ? current : current->group_leader;
	p = find_task_by_pid_ns(pid, &init_pid_ns);
	if (!p)
		return nullptr;
	if (thread)
		return p->group_leader == current->group_leader ? p : nullptr;
	/* Reading may name the caller or a group leader; timers need the leader itself. */
	if (gettime && p == current)
		return p;
	if (gettime)
		return p->exit_signal >= 0 || p == p->group_leader ? p : nullptr;
	return p->pid == p->tgid ? p : nullptr;
}

static struct task_struct *__get_task_for_clock(const clockid_t clock, bool getref, bool gettime)
{
	const bool thread = !!CPUCLOCK_PERTHREAD(clock);
	const pid_t pid = CPUCLOCK_PID(clock);
	struct task_struct *p;

	if (CPUCLOCK_WHICH(clock) >= CPUCLOCK_MAX)
		return nullptr;
	rcu_read_lock();
	p = lookup_task(pid, thread, gettime);
	if (p && getref)
		get_task_struct(p);
	rcu_read_unlock();
	return p;
}

static inline int validate_clock_permissions(const clockid_t clock)
{
	return __get_task_for_clock(clock, false, true) ? 0 : -EINVAL;
}

/* --- clock operations ---------------------------------------------------------------------------- */

static int posix_cpu_clock_getres(const clockid_t which_clock, struct timespec64 *tp)
{
	int error = validate_clock_permissions(which_clock);

	if (!error) {
		tp->tv_sec = 0;
		tp->tv_nsec = (long)((NSEC_PER_SEC + HZ - 1) / HZ);
		/* The scheduler clock counts nanoseconds. */
		if (CPUCLOCK_WHICH(which_clock) == CPUCLOCK_SCHED)
			tp->tv_nsec = 1;
	}
	return error;
}

static int posix_cpu_clock_set(const clockid_t clock, const struct timespec64 *tp)
{
	int error = validate_clock_permissions(clock);

	/* CPU clocks cannot be set. */
	return error ? error : -EPERM;
}

static int posix_cpu_clock_get(const clockid_t clock, struct timespec64 *tp)
{
	const clockid_t clkid = CPUCLOCK_WHICH(clock);
	struct task_struct *tsk;
	u64 t;

	tsk = __get_task_for_clock(clock, true, true);
	if (!tsk)
		return -EINVAL;
	if (CPUCLOCK_PERTHREAD(clock))
		t = cpu_clock_sample(clkid, tsk);
	else
		t = cpu_clock_sample_group(clkid, tsk);
	put_task_struct(tsk);
	*tp = ns_to_timespec64((s64)t);
	return 0;
}

/* --- timers --------------------------------------------------------------------------------- */

static struct posix_cputimer_base *timer_base(struct k_itimer *timer, struct task_struct *tsk)
{
	int clkidx = CPUCLOCK_WHICH(timer->it_clock);

	if (CPUCLOCK_PERTHREAD(timer->it_clock)) {
		struct posix_cputimers *pct = task_posix_cputimers(tsk);
		return pct ? &pct->bases[clkidx] : nullptr;
	}
	struct signal_timers *sig = task_signal_timers(tsk);
	return sig ? &sig->posix_cputimers.bases[clkidx] : nullptr;
}

static void trigger_base_recalc_expires(struct k_itimer *timer, struct task_struct *tsk)
{
	struct posix_cputimer_base *base = timer_base(timer, tsk);

	if (base)
		base->nextevt = 0;
}

static void disarm_timer(struct k_itimer *timer, struct task_struct *p)
{
	struct cpu_timer *ctmr = &timer->it.cpu;

	if (!ctmr->head)
		return;
	timerqueue_del(ctmr->head, &ctmr->node);
	ctmr->head = nullptr;
	trigger_base_recalc_expires(timer, p);
}

u64 bump_cpu_timer(struct k_itimer *timer, u64 now)
{
	u64 delta, incr, expires = timer->it.cpu.node.expires;
	int i;

	if (!timer->it_interval)
		return expires;
	if (now < expires)
		return expires;

	incr = (u64)timer->it_interval;
	delta = now + incr - expires;

	/* Don't use (incr*2 < delta), incr*2 might overflow. */
	for (i = 0; incr < delta - incr; i++)
		incr = incr << 1;

	for (; i >= 0; incr >>= 1, i--) {
		if (delta < incr)
			continue;
		timer->it.cpu.node.expires = expires = expires + incr;
		timer->it_overrun += 1LL << i;
		delta -= incr;
	}
	return expires;
}

static void arm_timer(struct k_itimer *timer, struct task_struct *p)
{
	struct posix_cputimer_base *base = timer_base(timer, p);
	struct cpu_timer *ctmr = &timer->it.cpu;
	u64 newexp = ctmr->node.expires;

	if (!base)
		return;
	ctmr->head = &base->tqhead;
	if (!timerqueue_add(&base->tqhead, &ctmr->node))
		return;
	/* The new leftmost: lower the cached expiry. */
	if (newexp < base->nextevt)
		base->nextevt = newexp;
}

static void cpu_timer_fire(struct k_itimer *timer)
{
	struct cpu_timer *ctmr = &timer->it.cpu;

	if ((timer->it_sigev_notify & ~SIGEV_THREAD_ID) == SIGEV_NONE) {
		ctmr->node.expires = 0;
	} else if (unlikely(timer->sigq == nullptr)) {
		/* The temporary timer of a nanosleep: wake the sleeper. */
		wake_up_process(timer->it_process);
		ctmr->node.expires = 0;
	} else if (!timer->it_interval) {
		posix_timer_event(timer, 0);
		ctmr->node.expires = 0;
	} else if (posix_timer_event(timer, ++timer->it_requeue_pending)) {
		/* Ignored: re-arm at once. */
		timer->kclock->timer_rearm(timer);
		++timer->it_requeue_pending;
	}
}

static int posix_cpu_timer_create(struct k_itimer *new_timer)
{
	struct task_struct *p = __get_task_for_clock(new_timer->it_clock, true, false);

	if (!p)
		return -EINVAL;
	new_timer->kclock = &clock_posix_cpu;
	timerqueue_init(&new_timer->it.cpu.node);
	new_timer->it.cpu.head = nullptr;
	new_timer->it.cpu.task = p;
	INIT_LIST_HEAD(&new_timer->it.cpu.elist);
	return 0;
}

static int posix_cpu_timer_del(struct k_itimer *timer)
{
	struct cpu_timer *ctmr = &timer->it.cpu;
	struct task_struct *p = ctmr->task;
	struct signal_timers *sig;
	unsigned long flags;
	int ret = 0;

	if (WARN_ON_ONCE(!p))
		return -EINVAL;
	sig = task_signal_timers(p);
	if (!sig) {
		/* The target was released: its exit took the timer off every queue. */
		put_task_struct(p);
		ctmr->task = nullptr;
		return 0;
	}
	spin_lock_irqsave(&sig->siglock, flags);
	if (timer->it.cpu.firing) {
		ret = TIMER_RETRY;
	} else {
		disarm_timer(timer, p);
	}
	spin_unlock_irqrestore(&sig->siglock, flags);
	if (!ret) {
		put_task_struct(p);
		ctmr->task = nullptr;
	}
	return ret;
}

static u64 cpu_timer_sample(struct k_itimer *timer, struct task_struct *p)
{
	if (CPUCLOCK_PERTHREAD(timer->it_clock))
		return cpu_clock_sample(CPUCLOCK_WHICH(timer->it_clock), p);
	return cpu_clock_sample_group(CPUCLOCK_WHICH(timer->it_clock), p);
}

static int posix_cpu_timer_set(struct k_itimer *timer, int timer_flags, struct itimerspec64 *new_setting,
			       struct itimerspec64 *old)
{
	struct cpu_timer *ctmr = &timer->it.cpu;
	struct task_struct *p = ctmr->task;
	struct signal_timers *sig;
	u64 old_expires, new_expires, old_incr, val;
	unsigned long flags;
	int ret = 0;

	if (WARN_ON_ONCE(!p))
		return -EINVAL;

	new_expires = (u64)ktime_set(new_setting->it_value.tv_sec, (unsigned long)new_setting->it_value.tv_nsec);
	sig = task_signal_timers(p);
	if (!sig)
		return -ESRCH;
	spin_lock_irqsave(&sig->siglock, flags);

	old_incr = (u64)timer->it_interval;
	old_expires = ctmr->node.expires;

	if (unlikely(timer->it.cpu.firing)) {
		timer->it.cpu.firing = -1;
		ret = TIMER_RETRY;
	} else {
		disarm_timer(timer, p);
	}

	val = cpu_timer_sample(timer, p);

	if (old) {
		if (old_expires == 0) {
			old->it_value.tv_sec = 0;
			old->it_value.tv_nsec = 0;
		} else {
			u64 exp = bump_cpu_timer(timer, val);
			if (val < exp)
				old->it_value = ns_to_timespec64((s64)(exp - val));
			else {
				old->it_value.tv_nsec = 1;
				old->it_value.tv_sec = 0;
			}
		}
	}

	if (unlikely(ret)) {
		spin_unlock_irqrestore(&sig->siglock, flags);
		goto out;
	}

	if (new_expires != 0 && !(timer_flags & TIMER_ABSTIME))
		new_expires += val;

	ctmr->node.expires = new_expires;
	if (new_expires != 0 && val < new_expires)
		arm_timer(timer, p);
	spin_unlock_irqrestore(&sig->siglock, flags);

	timer->it_interval = timespec64_to_ktime(new_setting->it_interval);
	/* Pending reloads of the old setting give up. */
	timer->it_requeue_pending = (timer->it_requeue_pending + 2) & ~1;
	timer->it_overrun_last = 0;
	timer->it_overrun = -1;

	/* Already due: fire now. */
	if (new_expires != 0 && !(val < new_expires))
		cpu_timer_fire(timer);
	ret = 0;
out:
	if (old)
		old->it_interval = ns_to_timespec64((s64)old_incr);
	return ret;
}

static void posix_cpu_timer_get(struct k_itimer *timer, struct itimerspec64 *itp)
{
	struct cpu_timer *ctmr = &timer->it.cpu;
	u64 now, expires = ctmr->node.expires;
	struct task_struct *p = ctmr->task;

	if (WARN_ON_ONCE(!p))
		return;
	itp->it_interval = ns_to_timespec64(timer->it_interval);
	if (!expires)
		return;
	now = cpu_timer_sample(timer, p);
	if (now < expires) {
		itp->it_value = ns_to_timespec64((s64)(expires - now));
	} else {
		/* Due but not fired yet. */
		itp->it_value.tv_nsec = 1;
		itp->it_value.tv_sec = 0;
	}
}

static void posix_cpu_timer_rearm(struct k_itimer *timer)
{
	struct task_struct *p = timer->it.cpu.task;
	struct signal_timers *sig;
	unsigned long flags;

	if (WARN_ON_ONCE(!p))
		return;
	sig = task_signal_timers(p);
	if (!sig)
		return;
	spin_lock_irqsave(&sig->siglock, flags);
	u64 now = cpu_timer_sample(timer, p);
	bump_cpu_timer(timer, now);
	arm_timer(timer, p);
	spin_unlock_irqrestore(&sig->siglock, flags);
}

/* --- expiry ------------------------------------------------------------------------------ */

#define MAX_COLLECTED 20

static u64 collect_timerqueue(struct timerqueue_head *head, struct list_head *firing, u64 now)
{
	struct timerqueue_node *next;
	int i = 0;

	while ((next = timerqueue_getnext(head))) {
		struct cpu_timer *ctmr = container_of(next, struct cpu_timer, node);
		u64 expires = next->expires;

		/* The 20th is left for the next tick: a tick's work stays bounded. */
		if (++i == MAX_COLLECTED || now < expires)
			return expires;
		ctmr->firing = 1;
		timerqueue_del(head, next);
		ctmr->head = nullptr;
		list_add_tail(&ctmr->elist, firing);
	}
	return U64_MAX;
}

void collect_posix_cputimers(struct posix_cputimers *pct, u64 *samples, struct list_head *firing)
{
	for (int i = 0; i < CPUCLOCK_MAX; i++)
		pct->bases[i].nextevt = collect_timerqueue(&pct->bases[i].tqhead, firing, samples[i]);
}

static void check_cpu_itimer(struct task_struct *tsk, struct cpu_itimer *it, u64 *expires, u64 cur_time, int signo)
{
	if (!it->expires)
		return;
	if (cur_time >= it->expires) {
		if (it->incr)
			it->expires += it->incr;
		else
			it->expires = 0;
		send_timer_signal(signo, tsk, PIDTYPE_TGID);
	}
	if (it->expires && it->expires < *expires)
		*expires = it->expires;
}

static bool expiry_due(const struct posix_cputimers *pct, const u64 *samples)
{
	for (int i = 0; i < CPUCLOCK_MAX; i++)
		if (samples[i] >= pct->bases[i].nextevt)
			return true;
	return false;
}

static bool pct_has_timers(const struct posix_cputimers *pct)
{
	for (int i = 0; i < CPUCLOCK_MAX; i++)
		if (pct->bases[i].nextevt != U64_MAX)
			return true;
	return false;
}

void run_posix_cpu_timers(void)
{
	struct task_struct *tsk = current;
	struct task_timers *tt, *gt;
	u64 samples[CPUCLOCK_MAX];
	LIST_HEAD(firing);
	unsigned long flags;

	if (!atomic_read(&nr_task_timers) || is_idle_task(tsk))
		return;
	tt = task_timers_find(tsk);
	gt = task_timers_find(tsk->group_leader);
	/* Timers of any kind are armed under the process record, which then exists. */
	if (!gt)
		return;

	bool thread_due = false, group_due = false;
	if (tt && pct_has_timers(&tt->thread_timers)) {
		samples[CPUCLOCK_PROF] = tsk->utime + tsk->stime;
		samples[CPUCLOCK_VIRT] = tsk->utime;
		samples[CPUCLOCK_SCHED] = task_sched_runtime(tsk);
		thread_due = expiry_due(&tt->thread_timers, samples);
	}
	u64 gsamples[CPUCLOCK_MAX];
	if (gt && (pct_has_timers(&gt->sig.posix_cputimers) || gt->sig.it[0].expires || gt->sig.it[1].expires)) {
		thread_group_samples(tsk, gsamples);
		group_due = expiry_due(&gt->sig.posix_cputimers, gsamples);
	}
	if (!thread_due && !group_due)
		return;

	struct signal_timers *sig = &gt->sig;
	spin_lock_irqsave(&sig->siglock, flags);
	if (thread_due)
		collect_posix_cputimers(&tt->thread_timers, samples, &firing);
	if (group_due && !sig->posix_cputimers.expiry_active) {
		struct posix_cputimers *pct = &sig->posix_cputimers;

		pct->expiry_active = 1;
		collect_posix_cputimers(pct, gsamples, &firing);
		check_cpu_itimer(tsk, &sig->it[CPUCLOCK_PROF], &pct->bases[CPUCLOCK_PROF].nextevt,
				 gsamples[CPUCLOCK_PROF], SIGPROF);
		check_cpu_itimer(tsk, &sig->it[CPUCLOCK_VIRT], &pct->bases[CPUCLOCK_VIRT].nextevt,
				 gsamples[CPUCLOCK_VIRT], SIGVTALRM);
		pct->expiry_active = 0;
	}
	spin_unlock_irqrestore(&sig->siglock, flags);

	/* Fire outside the signal-hand lock, each under its own lock. */
	struct cpu_timer *ctmr, *next;
	list_for_each_entry_safe(ctmr, next, &firing, elist) {
		struct k_itimer *timer = container_of(ctmr, struct k_itimer, it.cpu);
		int cpu_firing;

		spin_lock(&timer->it_lock);
		list_del_init(&ctmr->elist);
		cpu_firing = ctmr->firing;
		ctmr->firing = 0;
		/* -1: a concurrent set already reported this expiry as an overrun. */
		if (likely(cpu_firing >= 0))
			cpu_timer_fire(timer);
		spin_unlock(&timer->it_lock);
	}
}

/* --- interval timers on CPU clocks -------------------------------------------------------------------- */

void set_process_cpu_timer(struct task_struct *tsk, unsigned int clkid, u64 *newval, u64 *oldval)
{
	struct signal_timers *sig = task_signal_timers(tsk);
	u64 now, *nextevt;

	if (WARN_ON_ONCE(clkid >= CPUCLOCK_SCHED) || !sig)
		return;
	nextevt = &sig->posix_cputimers.bases[clkid].nextevt;
	now = cpu_clock_sample_group((clockid_t)clkid, tsk);

	if (oldval) {
		/* The old expiry becomes the time left: one tick when already reached. */
		if (*oldval) {
			if (*oldval <= now)
				*oldval = TICK_NSEC;
			else
				*oldval -= now;
		}
		if (*newval)
			*newval += now;
	}
	if (*newval < *nextevt)
		*nextevt = *newval;
}

/* Caller holds the signal-hand lock. */
void get_cpu_itimer(struct task_struct *tsk, unsigned int clock_id, struct __kernel_old_itimerval *const value)
{
	lockdep_assert_held(&task_signal_timers(tsk)->siglock);
	struct signal_timers *sig = task_signal_timers(tsk);
	struct cpu_itimer *it = &sig->it[clock_id];
	u64 val, interval;

	val = it->expires;
	interval = it->incr;
	if (val) {
		u64 t = cpu_clock_sample_group((clockid_t)clock_id, tsk);
		/* About to fire. */
		if (val < t)
			val = TICK_NSEC;
		else
			val -= t;
	}
	value->it_value = ns_to_kernel_old_timeval((s64)val);
	value->it_interval = ns_to_kernel_old_timeval((s64)interval);
}

static u64 timeval_to_ns_clamped(const struct __kernel_old_timeval *tv)
{
	return (u64)ktime_set(tv->tv_sec, (unsigned long)(tv->tv_usec * NSEC_PER_USEC));
}

void set_cpu_itimer(struct task_struct *tsk, unsigned int clock_id, const struct __kernel_old_itimerval *const value,
		    struct __kernel_old_itimerval *const ovalue)
{
	struct signal_timers *sig = task_signal_timers(tsk);
	struct cpu_itimer *it = &sig->it[clock_id];
	u64 oval, nval, ointerval, ninterval;

	nval = timeval_to_ns_clamped(&value->it_value);
	ninterval = timeval_to_ns_clamped(&value->it_interval);

	spin_lock_irq(&sig->siglock);
	oval = it->expires;
	ointerval = it->incr;
	if (oval || nval) {
		/* One tick is added: the timer fires at the first tick after the value is used up. */
		if (nval > 0)
			nval += TICK_NSEC;
		set_process_cpu_timer(tsk, clock_id, &nval, &oval);
	}
	it->expires = nval;
	it->incr = ninterval;
	spin_unlock_irq(&sig->siglock);

	if (ovalue) {
		ovalue->it_value = ns_to_kernel_old_timeval((s64)oval);
		ovalue->it_interval = ns_to_kernel_old_timeval((s64)ointerval);
	}
}

/* --- sleeping on a CPU clock ----------------------------------------------------------------- */

static int do_cpu_nanosleep(const clockid_t which_clock, int flags, const struct timespec64 *rqtp)
{
	struct itimerspec64 it;
	struct k_itimer timer;
	int error;

	memset(&timer, 0, sizeof(timer));
	spin_lock_init(&timer.it_lock);
	timer.it_clock = which_clock;
	timer.it_overrun = -1;
	error = posix_cpu_timer_create(&timer);
	timer.it_process = current;
	if (error)
		return error;

	memset(&it, 0, sizeof(it));
	it.it_value = *rqtp;

	spin_lock_irq(&timer.it_lock);
	error = posix_cpu_timer_set(&timer, flags, &it, nullptr);
	if (error) {
		spin_unlock_irq(&timer.it_lock);
		posix_cpu_timer_del(&timer);
		return error;
	}
	while (!signal_pending(current)) {
		if (timer.it.cpu.node.expires == 0) {
			/* Fired. */
			posix_cpu_timer_del(&timer);
			spin_unlock_irq(&timer.it_lock);
			return 0;
		}
		__set_current_state(TASK_INTERRUPTIBLE);
		spin_unlock_irq(&timer.it_lock);
		schedule();
		spin_lock_irq(&timer.it_lock);
	}

	/* Interrupted: remember the expiry, disarm, reading what is left. */
	u64 expires = timer.it.cpu.node.expires;
	memset(&it, 0, sizeof(it));
	struct itimerspec64 left;
	memset(&left, 0, sizeof(left));
	error = posix_cpu_timer_set(&timer, 0, &it, &left);
	spin_unlock_irq(&timer.it_lock);
	while (posix_cpu_timer_del(&timer) == TIMER_RETRY)
		cpu_relax();
	if (left.it_value.tv_sec == 0 && left.it_value.tv_nsec == 0)
		return 0;
	if (flags & TIMER_ABSTIME)
		return -ERESTARTNOHAND;

	struct restart_block *restart = &current->restart_block;
	restart->nanosleep.expires = expires;
	if (restart->nanosleep.type != TT_NONE)
		return nanosleep_copyout(restart, &left.it_value);
	return -ERESTART_RESTARTBLOCK;
}

/* Resumes an interrupted relative sleep at the absolute CPU time it was due. */
static long posix_cpu_nsleep_restart(struct restart_block *restart)
{
	clockid_t which_clock = restart->nanosleep.clockid;
	struct timespec64 t = ns_to_timespec64((s64)restart->nanosleep.expires);

	return do_cpu_nanosleep(which_clock, TIMER_ABSTIME, &t);
}

static int posix_cpu_nsleep(const clockid_t which_clock, int flags, const struct timespec64 *rqtp)
{
	/* Sleeping on one's own thread clock would never end. */
	if (CPUCLOCK_PERTHREAD(which_clock) &&
	    (CPUCLOCK_PID(which_clock) == 0 || CPUCLOCK_PID(which_clock) == task_pid_nr(current)))
		return -EINVAL;
	int error = do_cpu_nanosleep(which_clock, flags, rqtp);
	if (error == -ERESTART_RESTARTBLOCK) {
		struct restart_block *restart = &current->restart_block;

		restart->arch_data = in_ia32_syscall();
		restart->fn = posix_cpu_nsleep_restart;
		restart->nanosleep.clockid = which_clock;
	}
	return error;
}

#define PROCESS_CLOCK MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_SCHED)
#define THREAD_CLOCK  MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_SCHED)

static int process_cpu_clock_getres(const clockid_t which_clock, struct timespec64 *tp)
{
	return posix_cpu_clock_getres(PROCESS_CLOCK, tp);
}
static int process_cpu_clock_get(const clockid_t which_clock, struct timespec64 *tp)
{
	return posix_cpu_clock_get(PROCESS_CLOCK, tp);
}
static int process_cpu_timer_create(struct k_itimer *timer)
{
	timer->it_clock = PROCESS_CLOCK;
	return posix_cpu_timer_create(timer);
}
static int process_cpu_nsleep(const clockid_t which_clock, int flags, const struct timespec64 *rqtp)
{
	return posix_cpu_nsleep(PROCESS_CLOCK, flags, rqtp);
}
static int thread_cpu_clock_getres(const clockid_t which_clock, struct timespec64 *tp)
{
	return posix_cpu_clock_getres(THREAD_CLOCK, tp);
}
static int thread_cpu_clock_get(const clockid_t which_clock, struct timespec64 *tp)
{
	return posix_cpu_clock_get(THREAD_CLOCK, tp);
}
static int thread_cpu_timer_create(struct k_itimer *timer)
{
	timer->it_clock = THREAD_CLOCK;
	return posix_cpu_timer_create(timer);
}

const struct k_clock clock_posix_cpu = {
	.clock_getres = posix_cpu_clock_getres,
	.clock_set = posix_cpu_clock_set,
	.clock_get = posix_cpu_clock_get,
	.timer_create = posix_cpu_timer_create,
	.nsleep = posix_cpu_nsleep,
	.timer_set = posix_cpu_timer_set,
	.timer_del = posix_cpu_timer_del,
	.timer_get = posix_cpu_timer_get,
	.timer_rearm = posix_cpu_timer_rearm,
};

const struct k_clock clock_process = {
	.clock_getres = process_cpu_clock_getres,
	.clock_get = process_cpu_clock_get,
	.timer_create = process_cpu_timer_create,
	.nsleep = process_cpu_nsleep,
};

const struct k_clock clock_thread = {
	.clock_getres = thread_cpu_clock_getres,
	.clock_get = thread_cpu_clock_get,
	.timer_create = thread_cpu_timer_create,
};
