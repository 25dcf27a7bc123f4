/*
 * timerfd: one timer behind a descriptor. Expiries are counted; a read returns and clears the
 * count. A periodic timer is re-armed only when its expiries are consumed, so a short interval
 * costs one interrupt per read. An absolute real-time timer may ask to be cancelled when the
 * wall clock is set.
 */
#include <quarn/kernel.h>
#include <quarn/fs.h>
#include <quarn/file.h>
#include <quarn/poll.h>
#include <quarn/slab.h>
#include <quarn/err.h>
#include <quarn/sched.h>
#include <quarn/sched/signal.h>
#include <quarn/hrtimer.h>
#include <quarn/alarmtimer.h>
#include <quarn/timekeeping.h>
#include <quarn/time.h>
#include <quarn/capability.h>
#include <quarn/rcupdate.h>
#include <quarn/rculist.h>
#include <quarn/seq_file.h>
#include <quarn/syscalls.h>
#include <quarn/uaccess.h>
#include <asm/uaccess.h>
#include <asm/processor.h>

#define TMFD_ABSTIME       1
#define TMFD_CANCEL_ON_SET 2
#define TMFD_CLOEXEC       0x80000
#define TMFD_NONBLOCK      0x800
#define TMFD_SHARED_FCNTL_FLAGS (TMFD_CLOEXEC | TMFD_NONBLOCK)
#define TMFD_CREATE_FLAGS  TMFD_SHARED_FCNTL_FLAGS
#define TMFD_SETTIME_FLAGS (TMFD_ABSTIME | TMFD_CANCEL_ON_SET)
#define TMFD_SET_TICKS     0x40085400u
#define CLOCK_REALTIME_ALARM 8
#define CLOCK_BOOTTIME_ALARM 9
#define KTIME_MAX_NS ((s64)~((u64)1 << 63))

struct timerfd_ctx {
	union {
		struct hrtimer tmr;
		struct alarm alarm;
	} t;
	ktime_t tintv;
	ktime_t moffs;
	wait_queue_head_t wqh;
	u64 ticks;
	int clockid;
	unsigned short expired;
	unsigned short settime_flags;
	struct rcu_head rcu;
	struct list_head clist;
	spinlock_t cancel_lock;
	bool might_cancel;
};

static LIST_HEAD(cancel_list);
static DEFINE_SPINLOCK(cancel_lock);

static inline bool isalarm(struct timerfd_ctx *ctx)
{
	return ctx->clockid == CLOCK_REALTIME_ALARM || ctx->clockid == CLOCK_BOOTTIME_ALARM;
}

static void timerfd_triggered(struct timerfd_ctx *ctx)
{
	unsigned long flags;
	spin_lock_irqsave(&ctx->wqh.lock, flags);
	ctx->expired = 1;
	ctx->ticks++;
	wake_up_locked_poll(&ctx->wqh, POLLIN);
	spin_unlock_irqrestore(&ctx->wqh.lock, flags);
}

static enum hrtimer_restart timerfd_tmrproc(struct hrtimer *htmr)
{
	timerfd_triggered(container_of(htmr, struct timerfd_ctx, t.tmr));
	return HRTIMER_NORESTART;
}

static enum alarmtimer_restart timerfd_alarmproc(struct alarm *alarm, ktime_t now)
{
	timerfd_triggered(container_of(alarm, struct timerfd_ctx, t.alarm));
	return ALARMTIMER_NORESTART;
}

void timerfd_clock_was_set(void)
{
	ktime_t moffs = ktime_mono_to_real(0);
	struct timerfd_ctx *ctx;
	unsigned long flags;
	rcu_read_lock();
	list_for_each_entry_rcu(ctx, &cancel_list, clist) {
		if (!ctx->might_cancel)
			continue;
		spin_lock_irqsave(&ctx->wqh.lock, flags);
		if (ctx->moffs != moffs) {
			ctx->moffs = KTIME_MAX_NS;
			ctx->ticks++;
			wake_up_locked_poll(&ctx->wqh, POLLIN);
		}
		spin_unlock_irqrestore(&ctx->wqh.lock, flags);
	}
	rcu_read_unlock();
}

static void __timerfd_remove_cancel(struct timerfd_ctx *ctx)
{
	if (ctx->might_cancel) {
		ctx->might_cancel = false;
		spin_lock(&cancel_lock);
		list_del_rcu(&ctx->clist);
		spin_unlock(&cancel_lock);
	}
}

static void timerfd_remove_cancel(struct timerfd_ctx *ctx)
{
	spin_lock(&ctx->cancel_lock);
	__timerfd_remove_cancel(ctx);
	spin_unlock(&ctx->cancel_lock);
}

static bool timerfd_canceled(struct timerfd_ctx *ctx)
{
	if (!ctx->might_cancel || ctx->moffs != KTIME_MAX_NS)
		return false;
	ctx->moffs = ktime_mono_to_real(0);
	return true;
}

static void timerfd_setup_cancel(struct timerfd_ctx *ctx, int flags)
{
	spin_lock(&ctx->cancel_lock);
	if ((ctx->clockid == CLOCK_REALTIME || ctx->clockid == CLOCK_REALTIME_ALARM) &&
	    (flags & TMFD_ABSTIME) && (flags & TMFD_CANCEL_ON_SET)) {
		if (!ctx->might_cancel) {
			ctx->might_cancel = true;
			spin_lock(&cancel_lock);
			list_add_rcu(&ctx->clist, &cancel_list);
			spin_unlock(&cancel_lock);
		}
	} else {
		__timerfd_remove_cancel(ctx);
	}
	spin_unlock(&ctx->cancel_lock);
}

static ktime_t timerfd_get_remaining(struct timerfd_ctx *ctx)
{
	ktime_t remaining;
	if (isalarm(ctx))
		remaining = alarm_expires_remaining(&ctx->t.alarm);
	else
		remaining = hrtimer_get_remaining(&ctx->t.tmr);
	return remaining < 0 ? 0 : remaining;
}

static void timerfd_init_timer(struct timerfd_ctx *ctx, int flags)
{
	if (isalarm(ctx)) {
		alarm_init(&ctx->t.alarm,
			   ctx->clockid == CLOCK_REALTIME_ALARM ? ALARM_REALTIME : ALARM_BOOTTIME,
			   timerfd_alarmproc);
	} else {
		hrtimer_init(&ctx->t.tmr, ctx->clockid,
			     (flags & TMFD_ABSTIME) ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL);
		ctx->t.tmr.function = timerfd_tmrproc;
	}
}

static int timerfd_setup(struct timerfd_ctx *ctx, int flags, const struct itimerspec64 *ktmr)
{
	ktime_t texp = timespec64_to_ktime(ktmr->it_value);
	ctx->expired = 0;
	ctx->ticks = 0;
	ctx->tintv = timespec64_to_ktime(ktmr->it_interval);
	timerfd_init_timer(ctx, flags);
	if (texp != 0) {
		if (isalarm(ctx)) {
			if (flags & TMFD_ABSTIME)
				alarm_start(&ctx->t.alarm, texp);
			else
				alarm_start_relative(&ctx->t.alarm, texp);
		} else {
			hrtimer_start_range_ns(&ctx->t.tmr, texp, 0,
					       (flags & TMFD_ABSTIME) ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL);
		}
		if (timerfd_canceled(ctx))
			return -ECANCELED;
	}
	ctx->settime_flags = flags & TMFD_SETTIME_FLAGS;
	return 0;
}

static void timerfd_free_rcu(struct rcu_head *head)
{
	kfree(container_of(head, struct timerfd_ctx, rcu));
}

static int timerfd_release(struct inode *inode, struct file *file)
{
	struct timerfd_ctx *ctx = (struct timerfd_ctx *)file->private_data;
	timerfd_remove_cancel(ctx);
	if (isalarm(ctx))
		alarm_cancel(&ctx->t.alarm);
	else
		hrtimer_cancel(&ctx->t.tmr);
	/* The clock-set walk may still be looking at it. */
	call_rcu(&ctx->rcu, timerfd_free_rcu);
	return 0;
}

static __poll_t timerfd_poll(struct file *file, poll_table *wait)
{
	struct timerfd_ctx *ctx = (struct timerfd_ctx *)file->private_data;
	__poll_t events = 0;
	unsigned long flags;
	poll_wait(file, &ctx->wqh, wait);
	spin_lock_irqsave(&ctx->wqh.lock, flags);
	if (ctx->ticks)
		events |= POLLIN;
	spin_unlock_irqrestore(&ctx->wqh.lock, flags);
	return events;
}

/* Moves a periodic timer past now and restarts it; the result counts the skipped intervals. */
static u64 timerfd_forward_restart(struct timerfd_ctx *ctx)
{
	u64 overrun;
	if (isalarm(ctx)) {
		overrun = alarm_forward_now(&ctx->t.alarm, ctx->tintv);
		alarm_restart(&ctx->t.alarm);
	} else {
		overrun = hrtimer_forward(&ctx->t.tmr, hrtimer_cb_get_time(&ctx->t.tmr), ctx->tintv);
		hrtimer_start_range_ns(&ctx->t.tmr, hrtimer_get_expires(&ctx->t.tmr), 0, HRTIMER_MODE_ABS);
	}
	return overrun;
}

static ssize_t timerfd_read(struct file *file, user_ptr<char> buf, size_t count, loff_t *ppos)
{
	struct timerfd_ctx *ctx = (struct timerfd_ctx *)file->private_data;
	ssize_t res;
	u64 ticks = 0;

	if (count < sizeof(ticks))
		return -EINVAL;
	spin_lock_irq(&ctx->wqh.lock);
	if (file->f_flags & O_NONBLOCK)
		res = -EAGAIN;
	else
		res = wait_event_interruptible_locked_irq(ctx->wqh, ctx->ticks);

	if (timerfd_canceled(ctx)) {
		ctx->ticks = 0;
		ctx->expired = 0;
		res = -ECANCELED;
	}

	if (ctx->ticks) {
		ticks = ctx->ticks;
		if (ctx->expired && ctx->tintv) {
			/* The timer fired once and was not re-armed: count the missed periods. */
			ticks += timerfd_forward_restart(ctx) - 1;
		}
		ctx->expired = 0;
		ctx->ticks = 0;
	}
	spin_unlock_irq(&ctx->wqh.lock);
	if (ticks) {
		if (copy_to_user(buf, &ticks, sizeof(ticks))) {
			/* Give the expiries back rather than lose them. */
			spin_lock_irq(&ctx->wqh.lock);
			ctx->ticks += ticks;
			wake_up_locked_poll(&ctx->wqh, POLLIN);
			spin_unlock_irq(&ctx->wqh.lock);
			return -EFAULT;
		}
		return sizeof(ticks);
	}
	return res;
}

static long timerfd_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct timerfd_ctx *ctx = (struct timerfd_ctx *)file->private_data;
	if (cmd != TMFD_SET_TICKS)
		return -ENOTTY;
	u64 ticks;
	if (copy_from_user(&ticks, user_ptr<u64>(arg), sizeof(ticks)))
		return -EFAULT;
	if (!ticks)
		return -EINVAL;
	int ret = 0;
	spin_lock_irq(&ctx->wqh.lock);
	if (!timerfd_canceled(ctx)) {
		ctx->ticks = ticks;
		wake_up_locked_poll(&ctx->wqh, POLLIN);
	} else {
		ret = -ECANCELED;
	}
	spin_unlock_irq(&ctx->wqh.lock);
	return ret;
}

static void timerfd_show(struct seq_file *m, struct file *file)
{
	struct timerfd_ctx *ctx = (struct timerfd_ctx *)file->private_data;
	struct timespec64 value, interval;
	spin_lock_irq(&ctx->wqh.lock);
	value = ns_to_timespec64(timerfd_get_remaining(ctx));
	interval = ns_to_timespec64(ctx->tintv);
	spin_unlock_irq(&ctx->wqh.lock);
	seq_printf(m,
		   "clockid: %d\nticks: %llu\nsettime flags: 0%o\nit_value: (%llu, %llu)\n"
		   "it_interval: (%llu, %llu)\n",
		   ctx->clockid, (unsigned long long)ctx->ticks, ctx->settime_flags,
		   (unsigned long long)value.tv_sec, (unsigned long long)value.tv_nsec,
		   (unsigned long long)interval.tv_sec, (unsigned long long)interval.tv_nsec);
}

const struct file_operations timerfd_fops = {
	.llseek = noop_llseek,
	.read = timerfd_read,
	.poll = timerfd_poll,
	.unlocked_ioctl = timerfd_ioctl,
	.release = timerfd_release,
	.show_fdinfo = timerfd_show,
};

static int timerfd_fget(int fd, struct fd *p)
{
	struct fd f = fdget(fd);
	if (!f.file)
		return -EBADF;
	if (f.file->f_op != &timerfd_fops) {
		fdput(f);
		return -EINVAL;
	}
	*p = f;
	return 0;
}

static long sys_timerfd_create(int clockid, int flags)
{
	if ((flags & ~TMFD_CREATE_FLAGS) ||
	    (clockid != CLOCK_MONOTONIC && clockid != CLOCK_REALTIME && clockid != CLOCK_REALTIME_ALARM &&
	     clockid != CLOCK_BOOTTIME && clockid != CLOCK_BOOTTIME_ALARM))
		return -EINVAL;
	if ((clockid == CLOCK_REALTIME_ALARM || clockid == CLOCK_BOOTTIME_ALARM) &&
	    !capable(CAP_WAKE_ALARM))
		return -EPERM;
	struct timerfd_ctx *ctx = (struct timerfd_ctx *)kzalloc(sizeof(*ctx), GFP_KERNEL);
	if (!ctx)
		return -ENOMEM;
	init_waitqueue_head(&ctx->wqh);
	spin_lock_init(&ctx->cancel_lock);
	INIT_LIST_HEAD(&ctx->clist);
	ctx->clockid = clockid;
	timerfd_init_timer(ctx, TMFD_ABSTIME);
	ctx->moffs = ktime_mono_to_real(0);
	int ufd = anon_inode_getfd("[timerfd]", &timerfd_fops, ctx,
				   O_RDWR | (flags & TMFD_SHARED_FCNTL_FLAGS));
	if (ufd < 0)
		kfree(ctx);
	return ufd;
}

static bool itimerspec64_valid(const struct itimerspec64 *its)
{
	return timespec64_valid(&its->it_value) && timespec64_valid(&its->it_interval);
}

static int do_timerfd_settime(int ufd, int flags, const struct itimerspec64 *new_value,
			      struct itimerspec64 *old_value)
{
	struct fd f;
	int ret;

	if ((flags & ~TMFD_SETTIME_FLAGS) || !itimerspec64_valid(new_value))
		return -EINVAL;
	ret = timerfd_fget(ufd, &f);
	if (ret)
		return ret;
	struct timerfd_ctx *ctx = (struct timerfd_ctx *)f.file->private_data;
	if (isalarm(ctx) && !capable(CAP_WAKE_ALARM)) {
		fdput(f);
		return -EPERM;
	}
	timerfd_setup_cancel(ctx, flags);

	/* Stop the timer; a callback running on another CPU must finish first. */
	for (;;) {
		spin_lock_irq(&ctx->wqh.lock);
		if (isalarm(ctx)) {
			if (alarm_try_to_cancel(&ctx->t.alarm) >= 0)
				break;
		} else {
			if (hrtimer_try_to_cancel(&ctx->t.tmr) >= 0)
				break;
		}
		spin_unlock_irq(&ctx->wqh.lock);
		cpu_relax();
	}

	/* The old value reported is the next period's when the timer fired unread. */
	if (ctx->expired && ctx->tintv) {
		if (isalarm(ctx))
			alarm_forward_now(&ctx->t.alarm, ctx->tintv);
		else
			hrtimer_forward(&ctx->t.tmr, hrtimer_cb_get_time(&ctx->t.tmr), ctx->tintv);
	}
	old_value->it_value = ns_to_timespec64(timerfd_get_remaining(ctx));
	old_value->it_interval = ns_to_timespec64(ctx->tintv);

	ret = timerfd_setup(ctx, flags, new_value);
	spin_unlock_irq(&ctx->wqh.lock);
	fdput(f);
	return ret;
}

static int do_timerfd_gettime(int ufd, struct itimerspec64 *t)
{
	struct fd f;
	int ret = timerfd_fget(ufd, &f);
	if (ret)
		return ret;
	struct timerfd_ctx *ctx = (struct timerfd_ctx *)f.file->private_data;
	spin_lock_irq(&ctx->wqh.lock);
	if (ctx->expired && ctx->tintv) {
		ctx->expired = 0;
		ctx->ticks += timerfd_forward_restart(ctx) - 1;
	}
	t->it_value = ns_to_timespec64(timerfd_get_remaining(ctx));
	t->it_interval = ns_to_timespec64(ctx->tintv);
	spin_unlock_irq(&ctx->wqh.lock);
	fdput(f);
	return 0;
}

/* The 64-bit specification: interval then value, seconds and nanoseconds each. */
static int get_itimerspec64(struct itimerspec64 *it, user_ptr<const struct __kernel_itimerspec> uit)
{
	struct __kernel_itimerspec k;
	if (copy_from_user(&k, uit, sizeof(k)))
		return -EFAULT;
	it->it_interval.tv_sec = k.it_interval.tv_sec;
	it->it_interval.tv_nsec = k.it_interval.tv_nsec;
	it->it_value.tv_sec = k.it_value.tv_sec;
	it->it_value.tv_nsec = k.it_value.tv_nsec;
	return 0;
}

static long sys_timerfd_settime(int ufd, int flags, user_ptr<const struct __kernel_itimerspec> utmr,
				user_ptr<struct __kernel_itimerspec> otmr)
{
	struct itimerspec64 new_value, old_value;
	if (get_itimerspec64(&new_value, utmr))
		return -EFAULT;
	int ret = do_timerfd_settime(ufd, flags, &new_value, &old_value);
	if (ret)
		return ret;
	if (otmr && put_itimerspec64(&old_value, otmr))
		return -EFAULT;
	return ret;
}

static long sys_timerfd_gettime(int ufd, user_ptr<struct __kernel_itimerspec> otmr)
{
	struct itimerspec64 kotmr;
	int ret = do_timerfd_gettime(ufd, &kotmr);
	if (ret)
		return ret;
	return put_itimerspec64(&kotmr, otmr) ? -EFAULT : 0;
}

SYSCALL_ENTRY64(__x64_sys_timerfd_create, sys_timerfd_create)
SYSCALL_ENTRY32(__ia32_sys_timerfd_create, sys_timerfd_create)
SYSCALL_ENTRY64(__x64_sys_timerfd_settime, sys_timerfd_settime)
SYSCALL_ENTRY64(__x64_sys_timerfd_gettime, sys_timerfd_gettime)
