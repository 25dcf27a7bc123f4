/*
 * The 32-bit time layouts of the compatibility system calls (ia32 and x32), the copies between
 * them and the kernel's 64-bit forms.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/user_ptr.h>
#include <quarn/compiler.h>
#include <quarn/time.h>
#include <quarn/timex.h>
#include <quarn/posix-timers.h>
#include <quarn/restart_block.h>
#include <asm/syscall.h>


struct compat_itimerval {
	struct old_timeval32 it_interval;
	struct old_timeval32 it_value;
};
static_assert(sizeof(struct compat_itimerval) == 16);

struct compat_sigevent {
	s32 sigev_value; /* int or 32-bit pointer */
	s32 sigev_signo;
	s32 sigev_notify;
	union {
		s32 _pad[13];
		s32 _tid;
	} _sigev_un;
};
static_assert(sizeof(struct compat_sigevent) == 64);
static_assert(sizeof(struct old_timex32) == 128);
static_assert(sizeof(struct old_timespec32) == 8);
static_assert(sizeof(struct old_itimerspec32) == 16);

/* Copies in: 0 or -EFAULT. 32-bit fields are sign-extended. */
int get_old_timex32(struct __kernel_timex *txc, user_ptr<const struct old_timex32> utp);
int get_compat_itimerval(struct __kernel_old_itimerval *o, user_ptr<const struct compat_itimerval> i);
int put_compat_itimerval(user_ptr<struct compat_itimerval> o, const struct __kernel_old_itimerval *i);
int get_compat_sigevent(struct sigevent *event, user_ptr<const struct compat_sigevent> u_event);

/* Writes an interrupted sleep's remaining time where its restart block says. */
int nanosleep_copyout(struct restart_block *restart, struct timespec64 *ts);

/*
 * One system-call entry point: `body` reads the caller's arguments through the macros below,
 * from the 64-bit argument registers (SC_ARG64/SC_PTR64) or the 32-bit ones (SC_ARG32/SC_PTR32,
 * pointers zero-extended). A SC_PTR value becomes the user_ptr type of the parameter it is passed to.
 */
#define TIME_SYSCALL(entry, body)                                 \
	extern "C" long entry(const struct pt_regs *regs);        \
	extern "C" long entry(const struct pt_regs *regs) { return (body); }
#define SC_ARG64(i) syscall_arg64(regs, i)
#define SC_ARG32(i) syscall_arg32(regs, i)
#define SC_PTR64(i) syscall_uptr64(regs, i)
#define SC_PTR32(i) syscall_uptr32(regs, i)
