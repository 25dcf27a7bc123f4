/* Conversions between the 32-bit records of compatibility system calls and the native ones. */
#include <quarn/errno.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>
#include <quarn/time32.h>
#include <quarn/compat_ioctl.h>
#include <quarn/compat_resource.h>
#include <uapi/quarn/resource.h>
#include <quarn/sched.h>
#include <asm/stacktrace.h>
#include <asm/syscall.h>
#include <asm/uaccess.h>

int get_compat_itimerval(struct __kernel_old_itimerval *o, user_ptr<const struct compat_itimerval> i)
{
	struct compat_itimerval v32;

	if (copy_from_user(&v32, i, sizeof(v32)))
		return -EFAULT;
	o->it_interval.tv_sec = v32.it_interval.tv_sec;
	o->it_interval.tv_usec = v32.it_interval.tv_usec;
	o->it_value.tv_sec = v32.it_value.tv_sec;
	o->it_value.tv_usec = v32.it_value.tv_usec;
	return 0;
}

int put_compat_itimerval(user_ptr<struct compat_itimerval> o, const struct __kernel_old_itimerval *i)
{
	struct compat_itimerval v32;

	v32.it_interval.tv_sec = (s32)i->it_interval.tv_sec;
	v32.it_interval.tv_usec = (s32)i->it_interval.tv_usec;
	v32.it_value.tv_sec = (s32)i->it_value.tv_sec;
	v32.it_value.tv_usec = (s32)i->it_value.tv_usec;
	return copy_to_user(o, &v32, sizeof(v32)) ? -EFAULT : 0;
}

int get_compat_sigevent(struct sigevent *event, user_ptr<const struct compat_sigevent> u_event)
{
	struct compat_sigevent ev32;

	memset(event, 0, sizeof(*event));
	if (copy_from_user(&ev32, u_event, sizeof(ev32)))
		return -EFAULT;
	event->sigev_value.sival_int = ev32.sigev_value;
	event->sigev_signo = ev32.sigev_signo;
	event->sigev_notify = ev32.sigev_notify;
	event->_sigev_un._tid = ev32._sigev_un._tid;
	return 0;
}

user_ptr<void> compat_alloc_user_space(unsigned long len)
{
	unsigned long sp = task_pt_regs(current)->sp;
	/* An x32 caller has the 64-bit red zone below its stack pointer. */
	if (in_x32_syscall())
		sp -= 128;
	if (len > sp)
		return user_ptr<void>(0UL);
	unsigned long ptr = (sp - len) & ~15UL;
	if (!access_ok(user_ptr<void>(ptr), len))
		return user_ptr<void>(0UL);
	return user_ptr<void>(ptr);
}

int put_compat_rusage(const struct rusage *r, user_ptr<struct compat_rusage> ru)
{
	struct compat_rusage r32;

	memset(&r32, 0, sizeof(r32));
	r32.ru_utime_sec = (s32)r->ru_utime.tv_sec;
	r32.ru_utime_usec = (s32)r->ru_utime.tv_usec;
	r32.ru_stime_sec = (s32)r->ru_stime.tv_sec;
	r32.ru_stime_usec = (s32)r->ru_stime.tv_usec;
	r32.ru_maxrss = (s32)r->ru_maxrss;
	r32.ru_ixrss = (s32)r->ru_ixrss;
	r32.ru_idrss = (s32)r->ru_idrss;
	r32.ru_isrss = (s32)r->ru_isrss;
	r32.ru_minflt = (s32)r->ru_minflt;
	r32.ru_majflt = (s32)r->ru_majflt;
	r32.ru_nswap = (s32)r->ru_nswap;
	r32.ru_inblock = (s32)r->ru_inblock;
	r32.ru_oublock = (s32)r->ru_oublock;
	r32.ru_msgsnd = (s32)r->ru_msgsnd;
	r32.ru_msgrcv = (s32)r->ru_msgrcv;
	r32.ru_nsignals = (s32)r->ru_nsignals;
	r32.ru_nvcsw = (s32)r->ru_nvcsw;
	r32.ru_nivcsw = (s32)r->ru_nivcsw;
	return copy_to_user(ru, &r32, sizeof(r32)) ? -EFAULT : 0;
}
