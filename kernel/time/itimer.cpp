/* Interval timers of a process (getitimer, setitimer) and alarm(). */
#include <quarn/kernel.h>
#include <quarn/errno.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/uaccess.h>
#include <quarn/syscalls.h>
#include <quarn/posix-timers.h>
#include <quarn/time32.h>
#include <asm/processor.h>

/* 0 when the timer is not queued; at least 1 µs while it is. */
static struct __kernel_old_timeval itimer_get_remtime(struct hrtimer *timer)
{
	ktime_t rem = __hrtimer_get_remaining(timer, true);

	if (hrtimer_active(timer)) {
		if (rem <= 0)
			rem = NSEC_PER_USEC;
	} else {
		rem = 0;
	}
	return ns_to_kernel_old_timeval(rem);
}

int do_getitimer(int which, struct __kernel_old_itimerval *value)
{
	struct signal_timers *sig = current_signal_timers();

	switch (which) {
	case ITIMER_REAL:
		spin_lock_irq(&sig->siglock);
		value->it_value = itimer_get_remtime(&sig->real_timer);
		value->it_interval = ns_to_kernel_old_timeval(sig->it_real_incr);
		spin_unlock_irq(&sig->siglock);
		break;
	case ITIMER_VIRTUAL:
		spin_lock_irq(&sig->siglock);
		get_cpu_itimer(current, CPUCLOCK_VIRT, value);
		spin_unlock_irq(&sig->siglock);
		break;
	case ITIMER_PROF:
		spin_lock_irq(&sig->siglock);
		get_cpu_itimer(current, CPUCLOCK_PROF, value);
		spin_unlock_irq(&sig->siglock);
		break;
	default:
		return -EINVAL;
	}
	return 0;
}

/* ITIMER_REAL's expiry: SIGALRM to the process; the reload comes with the signal's dequeue. */
enum hrtimer_restart it_real_fn(struct hrtimer *timer)
{
	struct signal_timers *sig = container_of(timer, struct signal_timers, real_timer);

	send_timer_signal(SIGALRM, sig->leader, PIDTYPE_TGID);
	return HRTIMER_NORESTART;
}

static bool itimer_valid(const struct __kernel_old_timeval *tv)
{
	return tv->tv_sec >= 0 && tv->tv_usec >= 0 && tv->tv_usec < USEC_PER_SEC;
}

int do_setitimer(int which, struct __kernel_old_itimerval *value, struct __kernel_old_itimerval *ovalue)
{
	struct signal_timers *sig = current_signal_timers();
	struct hrtimer *timer;
	ktime_t expires;

	/* Validate the timevals before the timer number. */
	if (!itimer_valid(&value->it_value) || !itimer_valid(&value->it_interval))
		return -EINVAL;

	switch (which) {
	case ITIMER_REAL:
again:
		spin_lock_irq(&sig->siglock);
		timer = &sig->real_timer;
		if (ovalue) {
			ovalue->it_value = itimer_get_remtime(timer);
			ovalue->it_interval = ns_to_kernel_old_timeval(sig->it_real_incr);
		}
		/* The callback takes the same lock: let it finish. */
		if (hrtimer_try_to_cancel(timer) < 0) {
			spin_unlock_irq(&sig->siglock);
			cpu_relax();
			goto again;
		}
		expires = ktime_set(value->it_value.tv_sec, (unsigned long)(value->it_value.tv_usec * NSEC_PER_USEC));
		if (expires != 0) {
			sig->it_real_incr = ktime_set(value->it_interval.tv_sec,
						      (unsigned long)(value->it_interval.tv_usec * NSEC_PER_USEC));
			hrtimer_start(timer, expires, HRTIMER_MODE_REL);
		} else {
			sig->it_real_incr = 0;
		}
		spin_unlock_irq(&sig->siglock);
		break;
	case ITIMER_VIRTUAL:
		set_cpu_itimer(current, CPUCLOCK_VIRT, value, ovalue);
		break;
	case ITIMER_PROF:
		set_cpu_itimer(current, CPUCLOCK_PROF, value, ovalue);
		break;
	default:
		return -EINVAL;
	}
	return 0;
}

unsigned int alarm_setitimer(unsigned int seconds)
{
	struct __kernel_old_itimerval it_new, it_old;

	it_new.it_value.tv_sec = seconds;
	it_new.it_value.tv_usec = 0;
	it_new.it_interval.tv_sec = it_new.it_interval.tv_usec = 0;
	do_setitimer(ITIMER_REAL, &it_new, &it_old);

	/* A pending alarm never reads as 0; half seconds round up. */
	if ((!it_old.it_value.tv_sec && it_old.it_value.tv_usec) || it_old.it_value.tv_usec >= 500000)
		it_old.it_value.tv_sec++;
	return (unsigned int)it_old.it_value.tv_sec;
}

static long do_sys_getitimer(int which, user_ptr<struct __kernel_old_itimerval> value)
{
	struct __kernel_old_itimerval get_buffer;
	int error;

	if (!value)
		return -EFAULT;
	error = do_getitimer(which, &get_buffer);
	if (!error && copy_to_user(value, &get_buffer, sizeof(get_buffer)))
		error = -EFAULT;
	return error;
}

static long do_compat_getitimer(int which, user_ptr<struct compat_itimerval> value)
{
	struct __kernel_old_itimerval kit;
	int error = do_getitimer(which, &kit);

	if (!error && put_compat_itimerval(value, &kit))
		error = -EFAULT;
	return error;
}

static long do_sys_setitimer(int which, user_ptr<struct __kernel_old_itimerval> value,
			     user_ptr<struct __kernel_old_itimerval> ovalue)
{
	struct __kernel_old_itimerval set_buffer, get_buffer;
	int error;

	if (value) {
		if (copy_from_user(&set_buffer, value, sizeof(set_buffer)))
			return -EFAULT;
	} else {
		memset(&set_buffer, 0, sizeof(set_buffer));
		pr_warn_once("%s calls setitimer() with new_value NULL pointer. Misfeature support will be removed\n",
			     current->comm);
	}
	error = do_setitimer(which, &set_buffer, ovalue ? &get_buffer : nullptr);
	if (error || !ovalue)
		return error;
	if (copy_to_user(ovalue, &get_buffer, sizeof(get_buffer)))
		return -EFAULT;
	return 0;
}

static long do_compat_setitimer(int which, user_ptr<struct compat_itimerval> value,
				user_ptr<struct compat_itimerval> ovalue)
{
	struct __kernel_old_itimerval kin, kout;
	int error;

	if (value) {
		if (get_compat_itimerval(&kin, value))
			return -EFAULT;
	} else {
		memset(&kin, 0, sizeof(kin));
	}
	error = do_setitimer(which, &kin, ovalue ? &kout : nullptr);
	if (error || !ovalue)
		return error;
	if (put_compat_itimerval(ovalue, &kout))
		return -EFAULT;
	return 0;
}

TIME_SYSCALL(__x64_sys_alarm, (long)alarm_setitimer((unsigned int)SC_ARG64(0)))
TIME_SYSCALL(__ia32_sys_alarm, (long)alarm_setitimer(SC_ARG32(0)))

TIME_SYSCALL(__x64_sys_getitimer, do_sys_getitimer((int)SC_ARG64(0), SC_PTR64(1)))
TIME_SYSCALL(__ia32_sys_getitimer, do_sys_getitimer((int)SC_ARG32(0), SC_PTR32(1)))
TIME_SYSCALL(__ia32_compat_sys_getitimer, do_compat_getitimer((int)SC_ARG32(0), SC_PTR32(1)))
TIME_SYSCALL(__x32_compat_sys_getitimer, do_compat_getitimer((int)SC_ARG64(0), SC_PTR64(1)))

TIME_SYSCALL(__x64_sys_setitimer,
	     do_sys_setitimer((int)SC_ARG64(0), SC_PTR64(1), SC_PTR64(2)))
TIME_SYSCALL(__ia32_sys_setitimer,
	     do_sys_setitimer((int)SC_ARG32(0), SC_PTR32(1), SC_PTR32(2)))
TIME_SYSCALL(__ia32_compat_sys_setitimer,
	     do_compat_setitimer((int)SC_ARG32(0), SC_PTR32(1), SC_PTR32(2)))
TIME_SYSCALL(__x32_compat_sys_setitimer,
	     do_compat_setitimer((int)SC_ARG64(0), SC_PTR64(1), SC_PTR64(2)))
