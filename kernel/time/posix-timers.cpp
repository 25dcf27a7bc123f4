/*
 * POSIX clocks and per-process interval timers: the clock table, timer ids and their hash,
 * creation, setting, reading and deletion, the high-resolution-timer operations shared by
 * the system clocks, expiry with overrun accounting, and the clock and timer system calls.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/errno.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/sched.h>
#include <quarn/uaccess.h>
#include <quarn/syscalls.h>
#include <quarn/timekeeping.h>
#include <quarn/pid.h>
#include <quarn/jiffies.h>
#include <quarn/posix-timers.h>
#include <quarn/time32.h>
#include <asm/processor.h>
#include "posix-timers_internal.h"

static struct kmem_cache *posix_timers_cache;

/* --- the id hash --------------------------------------------------------------------------- */

static struct hlist_head posix_timers_hashtable[512];
static DEFINE_SPINLOCK(hash_lock);

static unsigned int hash_bucket(struct signal_timers *sig, unsigned int nr)
{
	u64 p = (u64)(unsigned long)sig;
	u32 h = (u32)p ^ (u32)(p >> 32);

	return ((h ^ nr) * 0x61C88647u) >> 23;
}

static struct k_itimer *__posix_timers_find(struct hlist_head *head, struct signal_timers *sig, int id)
{
	for (struct hlist_node *n = READ_ONCE(head->first); n; n = READ_ONCE(n->next)) {
		struct k_itimer *timer = container_of(n, struct k_itimer, t_hash);
		if (READ_ONCE(timer->it_signal) == sig && timer->it_id == id)
			return timer;
	}
	return nullptr;
}

static void hash_add_head(struct hlist_node *n, struct hlist_head *h)
{
	struct hlist_node *first = h->first;

	n->next = first;
	n->pprev = &h->first;
	if (first)
		first->pprev = &n->next;
	smp_store_release(&h->first, n);
}

static int posix_timer_add(struct signal_timers *sig, struct k_itimer *timer)
{
	int first_free_id = sig->posix_timer_id;
	int id, ret = -ENOENT;

	do {
		spin_lock(&hash_lock);
		id = sig->posix_timer_id;
		struct hlist_head *head = &posix_timers_hashtable[hash_bucket(sig, (unsigned int)id)];
		/* The hash match needs the owner: the creating timer is hashed with it early. */
		if (!__posix_timers_find(head, sig, id)) {
			timer->it_id = id;
			hash_add_head(&timer->t_hash, head);
			ret = id;
		}
		if (++sig->posix_timer_id < 0)
			sig->posix_timer_id = 0;
		if (ret == -ENOENT && sig->posix_timer_id == first_free_id)
			ret = -EAGAIN;
		spin_unlock(&hash_lock);
	} while (ret == -ENOENT);
	return ret;
}

static void k_itimer_rcu_free(struct rcu_head *head)
{
	struct k_itimer *tmr = container_of(head, struct k_itimer, rcu);

	kmem_cache_free(posix_timers_cache, tmr);
}

enum { IT_ID_SET = 1, IT_ID_NOT_SET = 0 };

static void release_posix_timer(struct k_itimer *tmr, int it_id_set)
{
	if (it_id_set) {
		unsigned long flags;
		spin_lock_irqsave(&hash_lock, flags);
		hlist_del_init(&tmr->t_hash);
		spin_unlock_irqrestore(&hash_lock, flags);
	}
	if (tmr->it_pid)
		put_task_struct(tmr->it_pid);
	sigqueue_free(tmr->sigq);
	call_rcu(&tmr->rcu, k_itimer_rcu_free);
}

static struct k_itimer *__lock_timer(int timer_id, unsigned long *flags)
{
	struct signal_timers *sig = current_signal_timers();
	struct k_itimer *timr;

	if ((unsigned int)timer_id > INT_MAX)
		return nullptr;
	rcu_read_lock();
	timr = __posix_timers_find(&posix_timers_hashtable[hash_bucket(sig, (unsigned int)timer_id)], sig,
				   timer_id);
	if (timr) {
		spin_lock_irqsave(&timr->it_lock, *flags);
		/* A concurrent delete clears the owner under it_lock. */
		if (timr->it_signal == sig) {
			rcu_read_unlock();
			return timr;
		}
		spin_unlock_irqrestore(&timr->it_lock, *flags);
	}
	rcu_read_unlock();
	return nullptr;
}

static inline void unlock_timer(struct k_itimer *timr, unsigned long flags)
{
	spin_unlock_irqrestore(&timr->it_lock, flags);
}

/* --- system clocks --------------------------------------------------------------------------- */

static int posix_get_hrtimer_res(clockid_t which_clock, struct timespec64 *tp)
{
	tp->tv_sec = 0;
	tp->tv_nsec = (long)hrtimer_resolution;
	return 0;
}

static int posix_get_coarse_res(const clockid_t which_clock, struct timespec64 *tp)
{
	*tp = ns_to_timespec64(TICK_NSEC);
	return 0;
}

static int posix_clock_realtime_get(clockid_t which_clock, struct timespec64 *tp)
{
	ktime_get_real_ts64(tp);
	return 0;
}

static int posix_clock_realtime_set(const clockid_t which_clock, const struct timespec64 *tp)
{
	return do_sys_settimeofday64(tp, nullptr);
}

static int posix_clock_realtime_adj(const clockid_t which_clock, struct __kernel_timex *t)
{
	return do_adjtimex(t);
}

static int posix_ktime_get_ts(clockid_t which_clock, struct timespec64 *tp)
{
	ktime_get_ts64(tp);
	return 0;
}

static int posix_get_monotonic_raw(clockid_t which_clock, struct timespec64 *tp)
{
	ktime_get_raw_ts64(tp);
	return 0;
}

static int posix_get_realtime_coarse(clockid_t which_clock, struct timespec64 *tp)
{
	ktime_get_coarse_real_ts64(tp);
	return 0;
}

static int posix_get_monotonic_coarse(clockid_t which_clock, struct timespec64 *tp)
{
	ktime_get_coarse_ts64(tp);
	return 0;
}

static int posix_get_boottime(const clockid_t which_clock, struct timespec64 *tp)
{
	*tp = ns_to_timespec64(ktime_get_with_offset(TK_OFFS_BOOT));
	return 0;
}

static int posix_get_tai(clockid_t which_clock, struct timespec64 *tp)
{
	*tp = ns_to_timespec64(ktime_get_with_offset(TK_OFFS_TAI));
	return 0;
}

/* --- expiry -------------------------------------------------------------------------------- */

int posix_timer_event(struct k_itimer *timr, int si_private)
{
	enum pid_type type;
	int ret;

	timr->sigq->info.si_sys_private = si_private;
	type = !(timr->it_sigev_notify & SIGEV_THREAD_ID) ? PIDTYPE_TGID : PIDTYPE_PID;
	ret = send_sigqueue(timr->sigq, timr->it_pid, type);
	/* A positive answer: the target ignores the signal. */
	return ret > 0;
}

static enum hrtimer_restart posix_timer_fn(struct hrtimer *timer)
{
	struct k_itimer *timr = container_of(timer, struct k_itimer, it.real.timer);
	enum hrtimer_restart ret = HRTIMER_NORESTART;
	unsigned long flags;
	int si_private = 0;

	spin_lock_irqsave(&timr->it_lock, flags);
	timr->it_active = 0;
	if (timr->it_interval != 0)
		si_private = ++timr->it_requeue_pending;

	if (posix_timer_event(timr, si_private)) {
		/* Ignored: nobody will dequeue it, so the timer keeps itself running. */
		if (timr->it_interval != 0) {
			ktime_t now = hrtimer_cb_get_time(timer);

			/* A tiny interval with an ignored signal fires at most once per jiffy. */
			if (timr->it_interval < (ktime_t)TICK_NSEC)
				now = ktime_add(now, (ktime_t)TICK_NSEC);
			timr->it_overrun += (s64)hrtimer_forward(timer, now, timr->it_interval);
			ret = HRTIMER_RESTART;
			++timr->it_requeue_pending;
			timr->it_active = 1;
		}
	}
	unlock_timer(timr, flags);
	return ret;
}

void posixtimer_rearm(struct kernel_siginfo *info)
{
	struct k_itimer *timr;
	unsigned long flags;

	timr = __lock_timer(info->si_tid, &flags);
	if (!timr)
		return;
	/* A stale signal (the timer was set again since) changes nothing. */
	if (timr->it_interval && timr->it_requeue_pending == info->si_sys_private) {
		timr->kclock->timer_rearm(timr);
		timr->it_active = 1;
		timr->it_overrun_last = timr->it_overrun;
		timr->it_overrun = -1LL;
		++timr->it_requeue_pending;
		s64 sum = timr->it_overrun_last + info->si_overrun;
		info->si_overrun = sum > INT_MAX ? INT_MAX : (int)sum;
	}
	unlock_timer(timr, flags);
}

/* --- common high-resolution operations ------------------------------------------------------- */

static int common_timer_create(struct k_itimer *new_timer)
{
	hrtimer_init(&new_timer->it.real.timer, new_timer->it_clock, HRTIMER_MODE_ABS);
	return 0;
}

static void common_hrtimer_rearm(struct k_itimer *timr)
{
	struct hrtimer *timer = &timr->it.real.timer;

	timr->it_overrun += (s64)hrtimer_forward(timer, hrtimer_cb_get_time(timer), timr->it_interval);
	hrtimer_start_expires(timer, HRTIMER_MODE_ABS);
}

static s64 common_hrtimer_forward(struct k_itimer *timr, ktime_t now)
{
	return (s64)hrtimer_forward(&timr->it.real.timer, now, timr->it_interval);
}

static ktime_t common_hrtimer_remaining(struct k_itimer *timr, ktime_t now)
{
	return ktime_sub(hrtimer_get_expires(&timr->it.real.timer), now);
}

static int common_hrtimer_try_to_cancel(struct k_itimer *timr)
{
	return hrtimer_try_to_cancel(&timr->it.real.timer);
}

static void common_timer_wait_running(struct k_itimer *timer)
{
	cpu_relax();
}

static void common_hrtimer_arm(struct k_itimer *timr, ktime_t expires, bool absolute, bool sigev_none)
{
	struct hrtimer *timer = &timr->it.real.timer;
	enum hrtimer_mode mode = absolute ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL;

	/*
	 * A relative real-time timer runs on the monotonic base (a clock step must not move
	 * it) and later reads use the same clock; the next absolute setting switches back.
	 */
	if (timr->it_clock == CLOCK_REALTIME)
		timr->kclock = absolute ? &clock_realtime : &clock_monotonic;

	hrtimer_init(timer, timr->it_clock == CLOCK_REALTIME && !absolute ? CLOCK_MONOTONIC : timr->it_clock,
		     mode);
	timer->function = posix_timer_fn;
	if (!absolute)
		expires = ktime_add_safe(expires, timer->base->get_time());
	hrtimer_set_expires(timer, expires);
	/* A SIGEV_NONE timer is never queued; reads compare its expiry. */
	if (!sigev_none)
		hrtimer_start_expires(timer, HRTIMER_MODE_ABS);
}

void common_timer_get(struct k_itimer *timr, struct itimerspec64 *cur_setting)
{
	const struct k_clock *kc = timr->kclock;
	ktime_t now, remaining, iv;
	bool sig_none = timr->it_sigev_notify == SIGEV_NONE;
	struct timespec64 ts;

	iv = timr->it_interval;
	if (iv) {
		cur_setting->it_interval = ns_to_timespec64(iv);
	} else if (!timr->it_active) {
		/* A one-shot signalling timer that fired or was never set. */
		if (!sig_none)
			return;
	}

	kc->clock_get(timr->it_clock == CLOCK_REALTIME && kc == &clock_monotonic ? CLOCK_MONOTONIC
										  : timr->it_clock,
		      &ts);
	now = timespec64_to_ktime(ts);

	/* A periodic timer whose signal is queued, or SIGEV_NONE: catch the expiry up. */
	if (iv && ((timr->it_requeue_pending & 1) || sig_none))
		timr->it_overrun += kc->timer_forward(timr, now);

	remaining = kc->timer_remaining(timr, now);
	if (remaining <= 0) {
		/* Due but undelivered still counts as armed. */
		if (!sig_none)
			cur_setting->it_value.tv_nsec = 1;
	} else {
		cur_setting->it_value = ns_to_timespec64(remaining);
	}
}

int common_timer_set(struct k_itimer *timr, int flags, struct itimerspec64 *new_setting,
		     struct itimerspec64 *old_setting)
{
	const struct k_clock *kc = timr->kclock;
	bool sigev_none;
	ktime_t expires;

	if (old_setting)
		common_timer_get(timr, old_setting);

	/* A racing expiry must not re-arm. */
	timr->it_interval = 0;
	if (kc->timer_try_to_cancel(timr) < 0)
		return TIMER_RETRY;

	timr->it_active = 0;
	timr->it_requeue_pending = (timr->it_requeue_pending + 2) & ~1;
	timr->it_overrun_last = 0;

	if (!new_setting->it_value.tv_sec && !new_setting->it_value.tv_nsec)
		return 0;

	timr->it_interval = timespec64_to_ktime(new_setting->it_interval);
	expires = timespec64_to_ktime(new_setting->it_value);
	sigev_none = timr->it_sigev_notify == SIGEV_NONE;

	kc->timer_arm(timr, expires, flags & TIMER_ABSTIME, sigev_none);
	timr->it_active = !sigev_none;
	return 0;
}

int common_timer_del(struct k_itimer *timer)
{
	const struct k_clock *kc = timer->kclock;

	timer->it_interval = 0;
	if (kc->timer_try_to_cancel(timer) < 0)
		return TIMER_RETRY;
	timer->it_active = 0;
	return 0;
}

static int common_nsleep(const clockid_t which_clock, int flags, const struct timespec64 *rqtp)
{
	return (int)hrtimer_nanosleep(timespec64_to_ktime(*rqtp),
				      flags & TIMER_ABSTIME ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL, which_clock);
}

/* --- clock tables ---------------------------------------------------------------------------- */

#define COMMON_TIMER_OPS                                         \
	.timer_create = common_timer_create, .nsleep = common_nsleep, \
	.timer_set = common_timer_set, .timer_del = common_timer_del, \
	.timer_get = common_timer_get, .timer_rearm = common_hrtimer_rearm, \
	.timer_forward = common_hrtimer_forward, .timer_remaining = common_hrtimer_remaining, \
	.timer_try_to_cancel = common_hrtimer_try_to_cancel, .timer_arm = common_hrtimer_arm, \
	.timer_wait_running = common_timer_wait_running

const struct k_clock clock_realtime = {
	.clock_getres = posix_get_hrtimer_res,
	.clock_set = posix_clock_realtime_set,
	.clock_get = posix_clock_realtime_get,
	.clock_adj = posix_clock_realtime_adj,
	COMMON_TIMER_OPS,
};

const struct k_clock clock_monotonic = {
	.clock_getres = posix_get_hrtimer_res,
	.clock_get = posix_ktime_get_ts,
	COMMON_TIMER_OPS,
};

static const struct k_clock clock_monotonic_raw = {
	.clock_getres = posix_get_hrtimer_res,
	.clock_get = posix_get_monotonic_raw,
};

static const struct k_clock clock_realtime_coarse = {
	.clock_getres = posix_get_coarse_res,
	.clock_get = posix_get_realtime_coarse,
};

static const struct k_clock clock_monotonic_coarse = {
	.clock_getres = posix_get_coarse_res,
	.clock_get = posix_get_monotonic_coarse,
};

static const struct k_clock clock_tai = {
	.clock_getres = posix_get_hrtimer_res,
	.clock_get = posix_get_tai,
	COMMON_TIMER_OPS,
};

static const struct k_clock clock_boottime = {
	.clock_getres = posix_get_hrtimer_res,
	.clock_get = posix_get_boottime,
	COMMON_TIMER_OPS,
};

static const struct k_clock *const posix_clocks[] = {
	[CLOCK_REALTIME] = &clock_realtime,
	[CLOCK_MONOTONIC] = &clock_monotonic,
	[CLOCK_PROCESS_CPUTIME_ID] = &clock_process,
	[CLOCK_THREAD_CPUTIME_ID] = &clock_thread,
	[CLOCK_MONOTONIC_RAW] = &clock_monotonic_raw,
	[CLOCK_REALTIME_COARSE] = &clock_realtime_coarse,
	[CLOCK_MONOTONIC_COARSE] = &clock_monotonic_coarse,
	[CLOCK_BOOTTIME] = &clock_boottime,
	[CLOCK_REALTIME_ALARM] = &alarm_clock,
	[CLOCK_BOOTTIME_ALARM] = &alarm_clock,
	[CLOCK_SGI_CYCLE] = nullptr,
	[CLOCK_TAI] = &clock_tai,
};

const struct k_clock *clockid_to_kclock(const clockid_t id)
{
	clockid_t idx = id;

	if (id < 0)
		return (id & CLOCKFD_MASK) == CLOCKFD ? &clock_posix_dynamic : &clock_posix_cpu;
	if (id >= (clockid_t)ARRAY_SIZE(posix_clocks))
		return nullptr;
	/* Clamp the index against speculative out-of-range use. */
	barrier();
	return posix_clocks[idx];
}

/* --- timer calls -------------------------------------------------------------------------------- */

int do_timer_create(clockid_t which_clock, struct sigevent *event, user_ptr<int> created_timer_id)
{
	const struct k_clock *kc = clockid_to_kclock(which_clock);
	struct signal_timers *sig = current_signal_timers();
	struct k_itimer *new_timer;
	int error, new_timer_id;

	if (!kc)
		return -EINVAL;
	if (!kc->timer_create)
		return -EOPNOTSUPP;

	new_timer = (struct k_itimer *)kmem_cache_zalloc(posix_timers_cache, GFP_KERNEL);
	if (!new_timer)
		return -EAGAIN;
	spin_lock_init(&new_timer->it_lock);
	new_timer->sigq = sigqueue_alloc();
	if (!new_timer->sigq) {
		kmem_cache_free(posix_timers_cache, new_timer);
		return -EAGAIN;
	}
	memset(&new_timer->sigq->info, 0, sizeof(new_timer->sigq->info));

	/* Hashed without an owner: lookups skip it until it is live. */
	new_timer_id = posix_timer_add(sig, new_timer);
	if (new_timer_id < 0) {
		release_posix_timer(new_timer, IT_ID_NOT_SET);
		return new_timer_id;
	}

	new_timer->it_id = new_timer_id;
	new_timer->it_clock = which_clock;
	new_timer->kclock = kc;
	new_timer->it_overrun = -1LL;

	if (event) {
		struct task_struct *target = nullptr;

		rcu_read_lock();
		if (event->sigev_notify == SIGEV_THREAD_ID ||
		    event->sigev_notify == (SIGEV_SIGNAL | SIGEV_THREAD_ID)) {
			struct task_struct *rtn = find_task_by_pid_ns(event->_sigev_un._tid, &init_pid_ns);
			if (rtn && rtn->group_leader == current->group_leader &&
			    event->sigev_signo > 0 && event->sigev_signo <= SIGRTMAX_TIMER)
				target = rtn;
		} else if (event->sigev_notify == SIGEV_SIGNAL || event->sigev_notify == SIGEV_THREAD) {
			if (event->sigev_signo > 0 && event->sigev_signo <= SIGRTMAX_TIMER)
				target = current->group_leader;
		} else if (event->sigev_notify == SIGEV_NONE) {
			target = current->group_leader;
		}
		if (target)
			get_task_struct(target);
		rcu_read_unlock();
		new_timer->it_pid = target;
		if (!target) {
			error = -EINVAL;
			goto out;
		}
		new_timer->it_sigev_notify = event->sigev_notify;
		new_timer->sigq->info.si_signo = event->sigev_signo;
		new_timer->sigq->info.si_value = event->sigev_value;
	} else {
		new_timer->it_sigev_notify = SIGEV_SIGNAL;
		new_timer->sigq->info.si_signo = SIGALRM;
		memset(&new_timer->sigq->info.si_value, 0, sizeof(sigval_t));
		new_timer->sigq->info.si_value.sival_int = new_timer->it_id;
		new_timer->it_pid = get_task_struct(current->group_leader);
	}

	new_timer->sigq->info.si_tid = new_timer->it_id;
	new_timer->sigq->info.si_code = SI_TIMER;

	if (copy_to_user(created_timer_id, &new_timer_id, sizeof(new_timer_id))) {
		error = -EFAULT;
		goto out;
	}
	error = kc->timer_create(new_timer);
	if (error)
		goto out;

	spin_lock_irq(&sig->siglock);
	WRITE_ONCE(new_timer->it_signal, sig);
	list_add(&new_timer->list, &sig->posix_timers);
	spin_unlock_irq(&sig->siglock);
	return 0;

out:
	release_posix_timer(new_timer, IT_ID_SET);
	return error;
}

/* Drops the lock, waits for a running expiry, and looks the timer up again. */
static struct k_itimer *timer_wait_running(struct k_itimer *timer, unsigned long *flags)
{
	const struct k_clock *kc = READ_ONCE(timer->kclock);
	int timer_id = READ_ONCE(timer->it_id);

	rcu_read_lock();
	unlock_timer(timer, *flags);
	if (!WARN_ON_ONCE(!kc->timer_wait_running))
		kc->timer_wait_running(timer);
	rcu_read_unlock();
	return __lock_timer(timer_id, flags);
}

int do_timer_settime(int timer_id, int tmr_flags, struct itimerspec64 *new_spec64,
		     struct itimerspec64 *old_spec64)
{
	const struct k_clock *kc;
	struct k_itimer *timr;
	unsigned long flags;
	int error;

	if (!timespec64_valid(&new_spec64->it_interval) || !timespec64_valid(&new_spec64->it_value))
		return -EINVAL;
	if (old_spec64)
		memset(old_spec64, 0, sizeof(*old_spec64));

	timr = __lock_timer(timer_id, &flags);
retry:
	if (!timr)
		return -EINVAL;
	kc = timr->kclock;
	if (WARN_ON_ONCE(!kc || !kc->timer_set)) {
		error = -EINVAL;
	} else {
		error = kc->timer_set(timr, tmr_flags, new_spec64, old_spec64);
	}
	if (error == TIMER_RETRY) {
		/* The old value was read already. */
		old_spec64 = nullptr;
		timr = timer_wait_running(timr, &flags);
		goto retry;
	}
	unlock_timer(timr, flags);
	return error;
}

int do_timer_gettime(int timer_id, struct itimerspec64 *setting)
{
	const struct k_clock *kc;
	struct k_itimer *timr;
	unsigned long flags;
	int ret = 0;

	timr = __lock_timer(timer_id, &flags);
	if (!timr)
		return -EINVAL;
	memset(setting, 0, sizeof(*setting));
	kc = timr->kclock;
	if (WARN_ON_ONCE(!kc || !kc->timer_get))
		ret = -EINVAL;
	else
		kc->timer_get(timr, setting);
	unlock_timer(timr, flags);
	return ret;
}

int do_timer_getoverrun(int timer_id)
{
	struct k_itimer *timr;
	unsigned long flags;
	s64 overrun;

	timr = __lock_timer(timer_id, &flags);
	if (!timr)
		return -EINVAL;
	overrun = timr->it_overrun_last;
	unlock_timer(timr, flags);
	return overrun > INT_MAX ? INT_MAX : (int)overrun;
}

static inline int timer_delete_hook(struct k_itimer *timer)
{
	const struct k_clock *kc = timer->kclock;

	if (WARN_ON_ONCE(!kc || !kc->timer_del))
		return 0;
	return kc->timer_del(timer);
}

int do_timer_delete(int timer_id)
{
	struct k_itimer *timer;
	unsigned long flags;

	timer = __lock_timer(timer_id, &flags);
retry_delete:
	if (!timer)
		return -EINVAL;
	if (unlikely(timer_delete_hook(timer) == TIMER_RETRY)) {
		timer = timer_wait_running(timer, &flags);
		goto retry_delete;
	}

	struct signal_timers *sig = timer->it_signal;
	spin_lock(&sig->siglock);
	list_del(&timer->list);
	spin_unlock(&sig->siglock);
	/* Lookups racing on it_lock now fail. */
	WRITE_ONCE(timer->it_signal, (struct signal_timers *)nullptr);
	unlock_timer(timer, flags);
	release_posix_timer(timer, IT_ID_SET);
	return 0;
}

void exit_itimers(struct signal_timers *sig)
{
	while (!list_empty(&sig->posix_timers)) {
		struct k_itimer *tmr = list_first_entry(&sig->posix_timers, struct k_itimer, list);
		unsigned long flags;

		spin_lock_irqsave(&tmr->it_lock, flags);
		while (timer_delete_hook(tmr) == TIMER_RETRY) {
			spin_unlock_irqrestore(&tmr->it_lock, flags);
			spin_lock_irqsave(&tmr->it_lock, flags);
		}
		list_del(&tmr->list);
		WRITE_ONCE(tmr->it_signal, (struct signal_timers *)nullptr);
		spin_unlock_irqrestore(&tmr->it_lock, flags);
		release_posix_timer(tmr, IT_ID_SET);
	}
}

/* --- clock calls ---------------------------------------------------------------------------------- */

int do_clock_settime(clockid_t which_clock, const struct timespec64 *tp)
{
	const struct k_clock *kc = clockid_to_kclock(which_clock);

	if (!kc || !kc->clock_set)
		return -EINVAL;
	return kc->clock_set(which_clock, tp);
}

int do_clock_gettime(clockid_t which_clock, struct timespec64 *tp)
{
	const struct k_clock *kc = clockid_to_kclock(which_clock);

	if (!kc)
		return -EINVAL;
	return kc->clock_get(which_clock, tp);
}

int do_clock_getres(clockid_t which_clock, struct timespec64 *tp)
{
	const struct k_clock *kc = clockid_to_kclock(which_clock);

	if (!kc)
		return -EINVAL;
	return kc->clock_getres(which_clock, tp);
}

int do_clock_adjtime(const clockid_t which_clock, struct __kernel_timex *ktx)
{
	const struct k_clock *kc = clockid_to_kclock(which_clock);

	if (!kc)
		return -EINVAL;
	if (!kc->clock_adj)
		return -EOPNOTSUPP;
	return kc->clock_adj(which_clock, ktx);
}

int do_clock_nanosleep(clockid_t which_clock, int flags, const struct timespec64 *t)
{
	const struct k_clock *kc = clockid_to_kclock(which_clock);

	if (!kc)
		return -EINVAL;
	if (!kc->nsleep)
		return -EOPNOTSUPP;
	if (!timespec64_valid(t))
		return -EINVAL;
	return kc->nsleep(which_clock, flags, t);
}

/* --- system-call entries ------------------------------------------------------------------- */

/*
 * Each call has one body; its entry points differ in the registers they read (64-bit or
 * 32-bit argument registers) and in the time layout (64-bit timespec or old_timespec32).
 */

static long do_sys_timer_create(clockid_t which_clock, user_ptr<const void> timer_event_spec,
				user_ptr<int> created_timer_id, bool compat_event)
{
	struct sigevent event;

	if (!timer_event_spec)
		return do_timer_create(which_clock, nullptr, created_timer_id);
	if (compat_event) {
		if (get_compat_sigevent(&event, user_ptr<const struct compat_sigevent>(timer_event_spec)))
			return -EFAULT;
	} else if (copy_from_user(&event, timer_event_spec, sizeof(event))) {
		return -EFAULT;
	}
	return do_timer_create(which_clock, &event, created_timer_id);
}

static int get_itimerspec_any(struct itimerspec64 *it, user_ptr<const void> u, bool time32)
{
	if (time32)
		return get_old_itimerspec32(it, user_ptr<const struct old_itimerspec32>(u));
	return get_itimerspec64(it, user_ptr<const struct __kernel_itimerspec>(u));
}

static int put_itimerspec_any(const struct itimerspec64 *it, user_ptr<void> u, bool time32)
{
	if (time32)
		return put_old_itimerspec32(it, user_ptr<struct old_itimerspec32>(u));
	return put_itimerspec64(it, user_ptr<struct __kernel_itimerspec>(u));
}

static int get_timespec_any(struct timespec64 *ts, user_ptr<const void> u, bool time32)
{
	if (time32)
		return get_old_timespec32(ts, u);
	return get_timespec64(ts, user_ptr<const struct __kernel_timespec>(u));
}

static int put_timespec_any(const struct timespec64 *ts, user_ptr<void> u, bool time32)
{
	if (time32)
		return put_old_timespec32(ts, u);
	return put_timespec64(ts, user_ptr<struct __kernel_timespec>(u));
}

static long do_sys_timer_settime(int timer_id, int flags, user_ptr<const void> new_setting,
				 user_ptr<void> old_setting, bool time32)
{
	struct itimerspec64 new_spec, old_spec, *rtn = old_setting ? &old_spec : nullptr;
	int error;

	if (!new_setting)
		return -EINVAL;
	if (get_itimerspec_any(&new_spec, new_setting, time32))
		return -EFAULT;
	error = do_timer_settime(timer_id, flags, &new_spec, rtn);
	if (!error && old_setting) {
		if (put_itimerspec_any(&old_spec, old_setting, time32))
			error = -EFAULT;
	}
	return error;
}

static long do_sys_timer_gettime(int timer_id, user_ptr<void> setting, bool time32)
{
	struct itimerspec64 cur_setting;
	int ret = do_timer_gettime(timer_id, &cur_setting);

	if (!ret && put_itimerspec_any(&cur_setting, setting, time32))
		ret = -EFAULT;
	return ret;
}

static long do_sys_clock_settime(clockid_t which_clock, user_ptr<const void> tp, bool time32)
{
	const struct k_clock *kc = clockid_to_kclock(which_clock);
	struct timespec64 new_tp;

	if (!kc || !kc->clock_set)
		return -EINVAL;
	if (get_timespec_any(&new_tp, tp, time32))
		return -EFAULT;
	return kc->clock_set(which_clock, &new_tp);
}

static long do_sys_clock_gettime(clockid_t which_clock, user_ptr<void> tp, bool time32)
{
	struct timespec64 kernel_tp;
	int error = do_clock_gettime(which_clock, &kernel_tp);

	if (!error && put_timespec_any(&kernel_tp, tp, time32))
		error = -EFAULT;
	return error;
}

static long do_sys_clock_getres(clockid_t which_clock, user_ptr<void> tp, bool time32)
{
	struct timespec64 rtn_tp;
	int error = do_clock_getres(which_clock, &rtn_tp);

	if (!error && tp && put_timespec_any(&rtn_tp, tp, time32))
		error = -EFAULT;
	return error;
}

static long do_sys_clock_nanosleep(clockid_t which_clock, int flags, user_ptr<const void> rqtp,
				   user_ptr<void> rmtp, bool time32)
{
	const struct k_clock *kc = clockid_to_kclock(which_clock);
	struct timespec64 t;

	if (!kc)
		return -EINVAL;
	if (!kc->nsleep)
		return -EOPNOTSUPP;
	if (get_timespec_any(&t, rqtp, time32))
		return -EFAULT;
	if (!timespec64_valid(&t))
		return -EINVAL;
	/* An absolute sleep has no remainder to report. */
	if (flags & TIMER_ABSTIME)
		rmtp = nullptr;
	struct restart_block *restart = &current->restart_block;
	restart->nanosleep.type = rmtp ? (time32 ? TT_COMPAT : TT_NATIVE) : TT_NONE;
	restart->nanosleep.rmtp = user_ptr<struct __kernel_timespec>(rmtp);
	return kc->nsleep(which_clock, flags, &t);
}

static long __do_sys_clock_adjtime(clockid_t which_clock, user_ptr<struct __kernel_timex> utx)
{
	struct __kernel_timex ktx;
	int err;

	if (copy_from_user(&ktx, utx, sizeof(ktx)))
		return -EFAULT;
	err = do_clock_adjtime(which_clock, &ktx);
	if (err >= 0 && copy_to_user(utx, &ktx, sizeof(ktx)))
		return -EFAULT;
	return err;
}

static long __do_sys_clock_adjtime32(clockid_t which_clock, user_ptr<struct old_timex32> utp)
{
	struct __kernel_timex ktx;
	int err;

	err = get_old_timex32(&ktx, utp);
	if (err)
		return err;
	err = do_clock_adjtime(which_clock, &ktx);
	if (err >= 0 && put_old_timex32(&ktx, utp))
		return -EFAULT;
	return err;
}

#define A64(i) SC_ARG64(i)
#define A32(i) SC_ARG32(i)
#define P64(i) SC_PTR64(i)
#define P32(i) SC_PTR32(i)

TIME_SYSCALL(__x64_sys_timer_create, do_sys_timer_create((clockid_t)A64(0), P64(1), P64(2), false))
TIME_SYSCALL(__ia32_sys_timer_create, do_sys_timer_create((clockid_t)A32(0), P32(1), P32(2), false))
TIME_SYSCALL(__ia32_compat_sys_timer_create,
	     do_sys_timer_create((clockid_t)A32(0), P32(1), P32(2), true))
TIME_SYSCALL(__x32_compat_sys_timer_create,
	     do_sys_timer_create((clockid_t)A64(0), P64(1), P64(2), true))

TIME_SYSCALL(__x64_sys_timer_settime, do_sys_timer_settime((int)A64(0), (int)A64(1), P64(2), P64(3), false))
TIME_SYSCALL(__ia32_sys_timer_settime, do_sys_timer_settime((int)A32(0), (int)A32(1), P32(2), P32(3), false))
TIME_SYSCALL(__x64_sys_timer_settime32, do_sys_timer_settime((int)A64(0), (int)A64(1), P64(2), P64(3), true))
TIME_SYSCALL(__ia32_sys_timer_settime32, do_sys_timer_settime((int)A32(0), (int)A32(1), P32(2), P32(3), true))

TIME_SYSCALL(__x64_sys_timer_gettime, do_sys_timer_gettime((int)A64(0), P64(1), false))
TIME_SYSCALL(__ia32_sys_timer_gettime, do_sys_timer_gettime((int)A32(0), P32(1), false))
TIME_SYSCALL(__x64_sys_timer_gettime32, do_sys_timer_gettime((int)A64(0), P64(1), true))
TIME_SYSCALL(__ia32_sys_timer_gettime32, do_sys_timer_gettime((int)A32(0), P32(1), true))

TIME_SYSCALL(__x64_sys_timer_getoverrun, do_timer_getoverrun((int)A64(0)))
TIME_SYSCALL(__ia32_sys_timer_getoverrun, do_timer_getoverrun((int)A32(0)))
TIME_SYSCALL(__x64_sys_timer_delete, do_timer_delete((int)A64(0)))
TIME_SYSCALL(__ia32_sys_timer_delete, do_timer_delete((int)A32(0)))

TIME_SYSCALL(__x64_sys_clock_settime, do_sys_clock_settime((clockid_t)A64(0), P64(1), false))
TIME_SYSCALL(__ia32_sys_clock_settime, do_sys_clock_settime((clockid_t)A32(0), P32(1), false))
TIME_SYSCALL(__x64_sys_clock_settime32, do_sys_clock_settime((clockid_t)A64(0), P64(1), true))
TIME_SYSCALL(__ia32_sys_clock_settime32, do_sys_clock_settime((clockid_t)A32(0), P32(1), true))

TIME_SYSCALL(__x64_sys_clock_gettime, do_sys_clock_gettime((clockid_t)A64(0), P64(1), false))
TIME_SYSCALL(__ia32_sys_clock_gettime, do_sys_clock_gettime((clockid_t)A32(0), P32(1), false))
TIME_SYSCALL(__x64_sys_clock_gettime32, do_sys_clock_gettime((clockid_t)A64(0), P64(1), true))
TIME_SYSCALL(__ia32_sys_clock_gettime32, do_sys_clock_gettime((clockid_t)A32(0), P32(1), true))

TIME_SYSCALL(__x64_sys_clock_getres, do_sys_clock_getres((clockid_t)A64(0), P64(1), false))
TIME_SYSCALL(__ia32_sys_clock_getres, do_sys_clock_getres((clockid_t)A32(0), P32(1), false))
TIME_SYSCALL(__x64_sys_clock_getres_time32, do_sys_clock_getres((clockid_t)A64(0), P64(1), true))
TIME_SYSCALL(__ia32_sys_clock_getres_time32, do_sys_clock_getres((clockid_t)A32(0), P32(1), true))

TIME_SYSCALL(__x64_sys_clock_nanosleep,
	     do_sys_clock_nanosleep((clockid_t)A64(0), (int)A64(1), P64(2), P64(3), false))
TIME_SYSCALL(__ia32_sys_clock_nanosleep,
	     do_sys_clock_nanosleep((clockid_t)A32(0), (int)A32(1), P32(2), P32(3), false))
TIME_SYSCALL(__x64_sys_clock_nanosleep_time32,
	     do_sys_clock_nanosleep((clockid_t)A64(0), (int)A64(1), P64(2), P64(3), true))
TIME_SYSCALL(__ia32_sys_clock_nanosleep_time32,
	     do_sys_clock_nanosleep((clockid_t)A32(0), (int)A32(1), P32(2), P32(3), true))

TIME_SYSCALL(__x64_sys_clock_adjtime,
	     __do_sys_clock_adjtime((clockid_t)A64(0), P64(1)))
TIME_SYSCALL(__ia32_sys_clock_adjtime,
	     __do_sys_clock_adjtime((clockid_t)A32(0), P32(1)))
TIME_SYSCALL(__x64_sys_clock_adjtime32,
	     __do_sys_clock_adjtime32((clockid_t)A64(0), P64(1)))
TIME_SYSCALL(__ia32_sys_clock_adjtime32,
	     __do_sys_clock_adjtime32((clockid_t)A32(0), P32(1)))

static int __init init_posix_timers(void)
{
	posix_timers_cache = kmem_cache_create("posix_timers_cache", sizeof(struct k_itimer), 0, SLAB_PANIC, nullptr);
	return 0;
}
device_initcall(init_posix_timers);
