/*
 * Tests of the time system calls in their 32-bit and compatibility entry forms: the 32-bit
 * layouts and their copies, the x32 rule, nanosleep with its remainder and restart block, and
 * the table slots. Kernel buffers stand in for user memory; ia32 entries take their pointers
 * from 32-bit registers, which cannot reach kernel buffers, so with them only register reading
 * and faults are checked, the layouts through the 64-bit-register forms of the same bodies.
 */
#include <quarn/kernel.h>
#include <quarn/errno.h>
#include <quarn/string.h>
#include <quarn/sched.h>
#include <quarn/hrtimer.h>
#include <quarn/timekeeping.h>
#include <quarn/uaccess.h>
#include <quarn/syscalls.h>
#include <quarn/posix-timers.h>
#include <quarn/time32.h>
#include <quarn/ktest.h>
#include <asm/syscall.h>
#include <asm/stacktrace.h>
#include "ktest_uaccess.h"
#include <asm/syscall_entries.h>

extern "C" {
}

/* A 64-bit call's registers. */
static struct pt_regs regs64(unsigned long a0, unsigned long a1 = 0, unsigned long a2 = 0, unsigned long a3 = 0)
{
	struct pt_regs r = {};
	r.di = a0;
	r.si = a1;
	r.dx = a2;
	r.r10 = a3;
	return r;
}

/* A 32-bit call's registers; the upper halves carry garbage the entry must ignore. */
static struct pt_regs regs32(u32 a0, u32 a1 = 0, u32 a2 = 0, u32 a3 = 0)
{
	constexpr unsigned long junk = 0xdead000000000000UL;
	struct pt_regs r = {};
	r.bx = junk | a0;
	r.cx = junk | a1;
	r.dx = junk | a2;
	r.si = junk | a3;
	/* The 64-bit argument registers hold something else entirely. */
	r.di = r.r10 = r.r8 = 0x5a5a5a5a;
	return r;
}

static unsigned long uptr(const void *p)
{
	return (unsigned long)p;
}

/* Makes the current call look like an x32 one for as long as the scope lasts. */
class x32_call_scope {
public:
	x32_call_scope() : regs_(task_pt_regs(current)), old_(regs_->orig_ax)
	{
		regs_->orig_ax = __X32_SYSCALL_BIT | 35;
	}
	~x32_call_scope() { regs_->orig_ax = old_; }
private:
	struct pt_regs *regs_;
	unsigned long old_;
};

/* Makes the current call look like an ia32 one. */
class ia32_call_scope {
public:
	ia32_call_scope() { task_thread_words(current)->status |= TSTATUS_COMPAT; }
	~ia32_call_scope() { task_thread_words(current)->status &= ~TSTATUS_COMPAT; }
};

/* --- layouts and copies -------------------------------------------------------------------- */

static void time32_copies_sign_extend(struct ktest *t)
{
	ktest_kernel_ds ds;
	static const struct {
		s32 sec, nsec;
	} cases[] = { { 0, 0 }, { 1, 999999999 }, { -5, 7 }, { S32_MIN, -1 }, { S32_MAX, 1000000000 } };

	for (const auto &c : cases) {
		struct old_timespec32 u = { c.sec, c.nsec };
		struct timespec64 ts;
		KEXPECT_EQ(t, get_old_timespec32(&ts, ktest_uptr(&u)), 0);
		KEXPECT_EQ(t, ts.tv_sec, (time64_t)c.sec);
		KEXPECT_EQ(t, ts.tv_nsec, (long)c.nsec);

		struct old_itimerspec32 uit = { { c.nsec, c.sec }, { c.sec, c.nsec } };
		struct itimerspec64 it;
		KEXPECT_EQ(t, get_old_itimerspec32(&it, ktest_uptr(&uit)), 0);
		KEXPECT_EQ(t, it.it_interval.tv_sec, (time64_t)c.nsec);
		KEXPECT_EQ(t, it.it_interval.tv_nsec, (long)c.sec);
		KEXPECT_EQ(t, it.it_value.tv_sec, (time64_t)c.sec);
		KEXPECT_EQ(t, it.it_value.tv_nsec, (long)c.nsec);
	}

	/* Writes stay inside the 8-byte record. */
	u8 buf[12];
	memset(buf, 0xa5, sizeof(buf));
	struct timespec64 ts = { -2, 123 };
	KEXPECT_EQ(t, put_old_timespec32(&ts, ktest_uptr(buf)), 0);
	struct old_timespec32 back;
	memcpy(&back, buf, sizeof(back));
	KEXPECT_EQ(t, back.tv_sec, -2);
	KEXPECT_EQ(t, back.tv_nsec, 123);
	KEXPECT_EQ(t, buf[8], 0xa5);

	/* Faults. */
	unsigned long bad = ktest_fault_boundary();
	KASSERT_NE(t, bad, 0UL);
	KEXPECT_EQ(t, get_old_timespec32(&ts, user_ptr<void>(bad)), -EFAULT);
	KEXPECT_EQ(t, get_old_timespec32(&ts, user_ptr<void>(bad - 4)), -EFAULT);
	KEXPECT_EQ(t, put_old_timespec32(&ts, user_ptr<void>(bad)), -EFAULT);
	struct itimerspec64 it;
	KEXPECT_EQ(t, get_old_itimerspec32(&it, user_ptr<struct old_itimerspec32>(bad - 8)), -EFAULT);
}

static void x32_and_compat_rules(struct ktest *t)
{
	ktest_kernel_ds ds;
	struct __kernel_timespec k64 = { -3, (s64)0x7fffffff00000005LL };
	struct timespec64 ts;

	/* Native: all 64 bits of tv_nsec are taken (the range check rejects them later). */
	KEXPECT_FALSE(t, in_compat_syscall());
	KEXPECT_EQ(t, get_timespec64(&ts, ktest_uptr(&k64)), 0);
	KEXPECT_EQ(t, ts.tv_nsec, (long)0x7fffffff00000005LL);

	{
		/* ia32: the upper half of tv_nsec is padding. */
		ia32_call_scope ia32;
		KEXPECT_TRUE(t, in_compat_syscall());
		KEXPECT_FALSE(t, in_x32_syscall());
		KEXPECT_EQ(t, get_timespec64(&ts, ktest_uptr(&k64)), 0);
		KEXPECT_EQ(t, ts.tv_sec, -3);
		KEXPECT_EQ(t, ts.tv_nsec, 5);
	}
	{
		/* x32: the "32-bit" copies use the 64-bit layout, tv_nsec masked. */
		x32_call_scope x32;
		KEXPECT_TRUE(t, in_x32_syscall());
		KEXPECT_TRUE(t, in_compat_syscall());
		KEXPECT_EQ(t, get_old_timespec32(&ts, ktest_uptr(&k64)), 0);
		KEXPECT_EQ(t, ts.tv_sec, -3);
		KEXPECT_EQ(t, ts.tv_nsec, 5);

		struct __kernel_timespec out = { 0, 0 };
		struct timespec64 v = { 0x123456789LL, 42 };
		KEXPECT_EQ(t, put_old_timespec32(&v, ktest_uptr(&out)), 0);
		KEXPECT_EQ(t, out.tv_sec, 0x123456789LL);
		KEXPECT_EQ(t, out.tv_nsec, 42);
	}
	KEXPECT_FALSE(t, in_x32_syscall());
}

static void old_timex32_widens(struct ktest *t)
{
	ktest_kernel_ds ds;
	struct old_timex32 u;
	struct __kernel_timex k;

	memset(&u, 0, sizeof(u));
	u.modes = 0x80000001u;
	u.offset = -1;
	u.freq = -65536;
	u.maxerror = 3;
	u.status = -7;
	u.time.tv_sec = -2;
	u.time.tv_usec = 999999;
	u.tick = 10000;
	u.shift = -1;
	u.stbcnt = S32_MIN;
	u.tai = 37;
	KEXPECT_EQ(t, get_old_timex32(&k, ktest_uptr(&u)), 0);
	KEXPECT_EQ(t, k.modes, 0x80000001u);
	KEXPECT_EQ(t, k.offset, -1);
	KEXPECT_EQ(t, k.freq, -65536);
	KEXPECT_EQ(t, k.maxerror, 3);
	KEXPECT_EQ(t, k.status, -7);
	KEXPECT_EQ(t, k.time.tv_sec, -2);
	KEXPECT_EQ(t, k.time.tv_usec, 999999);
	KEXPECT_EQ(t, k.tick, 10000);
	KEXPECT_EQ(t, k.shift, -1);
	KEXPECT_EQ(t, k.stbcnt, (s64)S32_MIN);
	KEXPECT_EQ(t, k.tai, 0); /* output only */

	unsigned long bad = ktest_fault_boundary();
	KEXPECT_EQ(t, get_old_timex32(&k, user_ptr<struct old_timex32>(bad - 64)), -EFAULT);
}

/* --- nanosleep ----------------------------------------------------------------------------- */

/* Sleeps through every form: at least the time asked; the remainder untouched when not cut short. */
static void nanosleep_forms(struct ktest *t)
{
	ktest_kernel_ds ds;
	struct __kernel_timespec req64 = { 0, 10 * NSEC_PER_MSEC }, rem64;
	struct old_timespec32 req32 = { 0, 10 * NSEC_PER_MSEC }, rem32;
	static const struct {
		long (*entry)(const struct pt_regs *);
		bool time32;
	} forms[] = { { __x64_sys_nanosleep, false }, { __x64_sys_nanosleep_time32, true } };

	for (const auto &f : forms) {
		memset(&rem64, 0x77, sizeof(rem64));
		memset(&rem32, 0x77, sizeof(rem32));
		struct pt_regs r = f.time32 ? regs64(uptr(&req32), uptr(&rem32)) : regs64(uptr(&req64), uptr(&rem64));
		ktime_t start = ktime_get();
		KEXPECT_EQ(t, f.entry(&r), 0);
		KEXPECT_GE(t, ktime_get() - start, 10 * NSEC_PER_MSEC);
		KEXPECT_EQ(t, f.time32 ? *(u32 *)&rem32 : *(u32 *)&rem64, 0x77777777u);
	}

	/* Invalid requests, then faults. */
	static const struct {
		s64 sec, nsec;
	} invalid[] = { { 0, NSEC_PER_SEC }, { -1, 0 }, { 0, -1 } };
	for (const auto &c : invalid) {
		req64 = { c.sec, c.nsec };
		struct pt_regs r = regs64(uptr(&req64));
		KEXPECT_EQ(t, __x64_sys_nanosleep(&r), -EINVAL);
		req32 = { (s32)c.sec, (s32)c.nsec };
		r = regs64(uptr(&req32));
		KEXPECT_EQ(t, __x64_sys_nanosleep_time32(&r), -EINVAL);
		KEXPECT_EQ(t, __x64_sys_clock_nanosleep_time32(&(r = regs64(CLOCK_MONOTONIC, 0, uptr(&req32)))), -EINVAL);
	}
	unsigned long bad = ktest_fault_boundary();
	struct pt_regs r = regs64(bad - 4);
	KEXPECT_EQ(t, __x64_sys_nanosleep_time32(&r), -EFAULT);
	r = regs64(bad - 8);
	KEXPECT_EQ(t, __x64_sys_nanosleep(&r), -EFAULT);
	/* ia32: pointers come from the low halves of bx/cx only; a kernel address cannot get through. */
	r = regs32(0);
	KEXPECT_EQ(t, __ia32_sys_nanosleep(&r), -EFAULT);
	r = regs32((u32)uptr(&req32));
	r.bx = uptr(&req32); /* the full 64-bit address in bx must be cut to 32 bits */
	KEXPECT_EQ(t, __ia32_sys_nanosleep_time32(&r), -EFAULT);
	r = regs32(CLOCK_MONOTONIC, 0, 0x1000);
	KEXPECT_EQ(t, __ia32_sys_clock_nanosleep_time32(&r), -EFAULT);
}

struct sig_poker {
	struct hrtimer timer;
	struct task_struct *task;
};

/* Makes a signal look pending to the sleeper and wakes it, as signal delivery would. */
static enum hrtimer_restart poke_fn(struct hrtimer *timer)
{
	struct sig_poker *p = container_of(timer, struct sig_poker, timer);

	set_tsk_thread_flag(p->task, TIF_SIGPENDING);
	wake_up_process(p->task);
	return HRTIMER_NORESTART;
}

static void poke_after(struct sig_poker *p, u64 ns)
{
	hrtimer_init(&p->timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	p->timer.function = poke_fn;
	p->task = current;
	hrtimer_start(&p->timer, (ktime_t)ns, HRTIMER_MODE_REL);
}

static void unpoke(struct sig_poker *p)
{
	hrtimer_cancel(&p->timer);
	clear_tsk_thread_flag(current, TIF_SIGPENDING);
}

/* An interrupted sleep reports what is left in its layout and leaves a restart block. */
static void nanosleep_interrupted(struct ktest *t)
{
	ktest_kernel_ds ds;
	struct restart_block *restart = &current->restart_block;
	struct sig_poker poker;
	constexpr s64 asked = 2 * NSEC_PER_SEC;

	/* 64-bit remainder. */
	struct __kernel_timespec req64 = { 2, 0 }, rem64 = { -1, -1 };
	struct pt_regs r = regs64(uptr(&req64), uptr(&rem64));
	ktime_t start = ktime_get();
	poke_after(&poker, 20 * NSEC_PER_MSEC);
	long ret = __x64_sys_nanosleep(&r);
	unpoke(&poker);
	KEXPECT_EQ(t, ret, -ERESTART_RESTARTBLOCK);
	s64 left = rem64.tv_sec * NSEC_PER_SEC + rem64.tv_nsec;
	KEXPECT_GT(t, left, 0);
	KEXPECT_LE(t, left, asked - 20 * NSEC_PER_MSEC);
	KEXPECT_GE(t, rem64.tv_nsec, 0);
	KEXPECT_LT(t, rem64.tv_nsec, NSEC_PER_SEC);
	KEXPECT_TRUE(t, restart->fn == hrtimer_nanosleep_restart);
	KEXPECT_EQ(t, restart->nanosleep.clockid, CLOCK_MONOTONIC);
	KEXPECT_GE(t, (s64)restart->nanosleep.expires, start + asked);

	/* 32-bit remainder: 8 bytes, nothing beyond. */
	u8 rem32buf[12];
	memset(rem32buf, 0xa5, sizeof(rem32buf));
	struct old_timespec32 req32 = { 2, 0 };
	r = regs64(uptr(&req32), uptr(rem32buf));
	poke_after(&poker, 20 * NSEC_PER_MSEC);
	ret = __x64_sys_nanosleep_time32(&r);
	unpoke(&poker);
	KEXPECT_EQ(t, ret, -ERESTART_RESTARTBLOCK);
	struct old_timespec32 rem32;
	memcpy(&rem32, rem32buf, sizeof(rem32));
	KEXPECT_TRUE(t, rem32.tv_sec == 1 || rem32.tv_sec == 0);
	KEXPECT_GE(t, rem32.tv_nsec, 0);
	KEXPECT_EQ(t, rem32buf[8], 0xa5);

	/* No remainder pointer: the restart keeps the expiry computed at the first call. */
	r = regs64(uptr(&req64));
	start = ktime_get();
	poke_after(&poker, 20 * NSEC_PER_MSEC);
	ret = __x64_sys_nanosleep(&r);
	unpoke(&poker);
	KEXPECT_EQ(t, ret, -ERESTART_RESTARTBLOCK);
	KEXPECT_EQ(t, (int)restart->nanosleep.type, (int)TT_NONE);
	ktime_t first = (ktime_t)restart->nanosleep.expires;
	KEXPECT_GE(t, first, start + asked);
	KEXPECT_LE(t, first, ktime_get() + asked);
	/* Resume it, brought forward so the test does not wait two seconds. */
	restart->nanosleep.expires = (u64)(ktime_get() + 10 * NSEC_PER_MSEC);
	ktime_t due = (ktime_t)restart->nanosleep.expires;
	KEXPECT_EQ(t, restart->fn(restart), 0);
	KEXPECT_GE(t, ktime_get(), due);

	/* A bad remainder address reports the fault. */
	r = regs64(uptr(&req64), ktest_fault_boundary());
	poke_after(&poker, 20 * NSEC_PER_MSEC);
	ret = __x64_sys_nanosleep(&r);
	unpoke(&poker);
	KEXPECT_EQ(t, ret, -EFAULT);

	/* Absolute clock_nanosleep: -ERESTARTNOHAND and no remainder written. */
	struct timespec64 abs = ns_to_timespec64(ktime_get() + asked);
	req32 = { (s32)abs.tv_sec, (s32)abs.tv_nsec };
	memset(rem32buf, 0xa5, sizeof(rem32buf));
	r = regs64(CLOCK_MONOTONIC, TIMER_ABSTIME, uptr(&req32), uptr(rem32buf));
	poke_after(&poker, 20 * NSEC_PER_MSEC);
	ret = __x64_sys_clock_nanosleep_time32(&r);
	unpoke(&poker);
	KEXPECT_EQ(t, ret, -ERESTARTNOHAND);
	KEXPECT_EQ(t, rem32buf[0], 0xa5);

	/* Relative clock_nanosleep through its 32-bit form writes the 32-bit remainder. */
	req32 = { 2, 0 };
	r = regs64(CLOCK_MONOTONIC, 0, uptr(&req32), uptr(rem32buf));
	poke_after(&poker, 20 * NSEC_PER_MSEC);
	ret = __x64_sys_clock_nanosleep_time32(&r);
	unpoke(&poker);
	KEXPECT_EQ(t, ret, -ERESTART_RESTARTBLOCK);
	memcpy(&rem32, rem32buf, sizeof(rem32));
	KEXPECT_TRUE(t, rem32.tv_sec == 1 || rem32.tv_sec == 0);
	KEXPECT_EQ(t, rem32buf[8], 0xa5);
}

/* --- clocks, timers, time of day, interval timers ------------------------------------------ */

static void clock_time32_forms(struct ktest *t)
{
	ktest_kernel_ds ds;
	u8 buf[12];
	struct __kernel_timespec k64;

	memset(buf, 0xa5, sizeof(buf));
	struct pt_regs r = regs64(CLOCK_MONOTONIC, uptr(&k64));
	KEXPECT_EQ(t, __x64_sys_clock_gettime(&r), 0);
	r = regs64(CLOCK_MONOTONIC, uptr(buf));
	KEXPECT_EQ(t, __x64_sys_clock_gettime32(&r), 0);
	struct old_timespec32 v;
	memcpy(&v, buf, sizeof(v));
	KEXPECT_GE(t, (s64)v.tv_sec, k64.tv_sec);
	KEXPECT_LE(t, (s64)v.tv_sec, k64.tv_sec + 5);
	KEXPECT_LT(t, v.tv_nsec, (s32)NSEC_PER_SEC);
	KEXPECT_EQ(t, buf[8], 0xa5);

	r = regs64(CLOCK_MONOTONIC, 0);
	KEXPECT_EQ(t, __x64_sys_clock_getres_time32(&r), 0);
	r = regs64(CLOCK_MONOTONIC, uptr(buf));
	KEXPECT_EQ(t, __x64_sys_clock_getres_time32(&r), 0);
	memcpy(&v, buf, sizeof(v));
	KEXPECT_EQ(t, (s64)v.tv_sec * NSEC_PER_SEC + v.tv_nsec, (s64)hrtimer_resolution);

	/* The monotonic clock cannot be set; a bad pointer faults. */
	r = regs64(CLOCK_MONOTONIC, uptr(buf));
	KEXPECT_EQ(t, __x64_sys_clock_settime32(&r), -EINVAL);
	r = regs64(CLOCK_MONOTONIC, ktest_fault_boundary() - 4);
	KEXPECT_EQ(t, __x64_sys_clock_gettime32(&r), -EFAULT);

	/* ia32: the clock id from bx's low half, a null result pointer in cx. */
	r = regs32(CLOCK_MONOTONIC, 0);
	KEXPECT_EQ(t, __ia32_sys_clock_getres(&r), 0);
	r = regs32(99, 0);
	KEXPECT_EQ(t, __ia32_sys_clock_getres(&r), -EINVAL);
	r = regs32(CLOCK_MONOTONIC, 0x1000);
	KEXPECT_EQ(t, __ia32_sys_clock_gettime32(&r), -EFAULT);

	/* clock_adjtime on the monotonic clock is refused without writing back. */
	struct old_timex32 tx;
	memset(&tx, 0x11, sizeof(tx));
	tx.modes = 0;
	r = regs64(CLOCK_MONOTONIC, uptr(&tx));
	KEXPECT_EQ(t, __x64_sys_clock_adjtime32(&r), -EOPNOTSUPP);
	KEXPECT_EQ(t, tx.tick, 0x11111111);
}

static void timer_time32_forms(struct ktest *t)
{
	ktest_kernel_ds ds;
	struct compat_sigevent ev32;
	int id = -1;

	memset(&ev32, 0, sizeof(ev32));
	ev32.sigev_notify = SIGEV_NONE;
	struct pt_regs r = regs64(CLOCK_MONOTONIC, uptr(&ev32), uptr(&id));
	KASSERT_EQ(t, __x32_compat_sys_timer_create(&r), 0);
	KASSERT_GE(t, id, 0);

	struct old_itimerspec32 set = { { 0, 0 }, { 5, 0 } };
	u8 old[20];
	memset(old, 0xa5, sizeof(old));
	r = regs64((unsigned long)id, 0, uptr(&set), uptr(old));
	KEXPECT_EQ(t, __x64_sys_timer_settime32(&r), 0);
	KEXPECT_EQ(t, old[0], 0); /* was disarmed: zeros */
	KEXPECT_EQ(t, old[16], 0xa5);

	memset(old, 0xa5, sizeof(old));
	r = regs64((unsigned long)id, uptr(old));
	KEXPECT_EQ(t, __x64_sys_timer_gettime32(&r), 0);
	struct old_itimerspec32 cur;
	memcpy(&cur, old, sizeof(cur));
	s64 left = (s64)cur.it_value.tv_sec * NSEC_PER_SEC + cur.it_value.tv_nsec;
	KEXPECT_GT(t, left, 4 * NSEC_PER_SEC);
	KEXPECT_LE(t, left, 5 * NSEC_PER_SEC);
	KEXPECT_EQ(t, old[16], 0xa5);

	/* Out-of-range nanoseconds, and a bad pointer. */
	set = { { 0, 0 }, { 1, (s32)NSEC_PER_SEC } };
	r = regs64((unsigned long)id, 0, uptr(&set), 0);
	KEXPECT_EQ(t, __x64_sys_timer_settime32(&r), -EINVAL);
	r = regs64((unsigned long)id, 0, ktest_fault_boundary() - 8, 0);
	KEXPECT_EQ(t, __x64_sys_timer_settime32(&r), -EFAULT);

	/* ia32 forms read the id from bx's low half. */
	r = regs32((u32)id);
	KEXPECT_EQ(t, __ia32_sys_timer_getoverrun(&r), 0);
	KEXPECT_EQ(t, __ia32_sys_timer_delete(&r), 0);
	KEXPECT_EQ(t, __ia32_sys_timer_delete(&r), -EINVAL);
	r = regs32(CLOCK_MONOTONIC, 0x1000, 0x2000);
	KEXPECT_EQ(t, __ia32_compat_sys_timer_create(&r), -EFAULT);
}

static void time_of_day_time32_forms(struct ktest *t)
{
	ktest_kernel_ds ds;
	u8 buf[12];

	memset(buf, 0xa5, sizeof(buf));
	struct pt_regs r = regs64(uptr(buf));
	s64 now = ktime_get_real_seconds();
	long ret = __x64_sys_time32(&r);
	KEXPECT_GE(t, ret, (long)(s32)now);
	KEXPECT_LE(t, ret, (long)(s32)now + 5);
	KEXPECT_EQ(t, (long)*(s32 *)buf, ret);
	KEXPECT_EQ(t, buf[4], 0xa5);
	r = regs32(0);
	KEXPECT_GE(t, __ia32_sys_time32(&r), (long)(s32)now);

	/* gettimeofday in the 32-bit layout. */
	memset(buf, 0xa5, sizeof(buf));
	r = regs64(uptr(buf), 0);
	KEXPECT_EQ(t, __x32_compat_sys_gettimeofday(&r), 0);
	struct old_timeval32 tv;
	memcpy(&tv, buf, sizeof(tv));
	KEXPECT_GE(t, (s64)tv.tv_sec, (s64)(s32)now);
	KEXPECT_GE(t, tv.tv_usec, 0);
	KEXPECT_LT(t, tv.tv_usec, 1000000);
	KEXPECT_EQ(t, buf[8], 0xa5);

	/* settimeofday refuses bad 32-bit times before changing anything. */
	static const struct old_timeval32 invalid[] = { { 1, 1000000 }, { -1, 0 }, { 1, -1 } };
	for (const auto &c : invalid) {
		r = regs64(uptr(&c), 0);
		KEXPECT_EQ(t, __x32_compat_sys_settimeofday(&r), -EINVAL);
	}
	r = regs64(ktest_fault_boundary() - 4, 0);
	KEXPECT_EQ(t, __x32_compat_sys_settimeofday(&r), -EFAULT);
}

/* A 32-bit adjtimex copies the 128-byte record both ways and agrees with the 64-bit call. */
static void adjtimex_time32_layout(struct ktest *t)
{
	ktest_kernel_ds ds;
	struct __kernel_timex k;
	u8 buf[136];

	memset(&k, 0, sizeof(k));
	struct pt_regs r = regs64(uptr(&k));
	long state64 = __x64_sys_adjtimex(&r);
	KEXPECT_GE(t, state64, 0);

	memset(buf, 0xa5, sizeof(buf));
	struct old_timex32 *u = (struct old_timex32 *)buf;
	u->modes = 0;
	r = regs64(uptr(buf));
	KEXPECT_EQ(t, __x64_sys_adjtimex_time32(&r), state64);
	KEXPECT_EQ(t, (s64)u->tick, k.tick);
	KEXPECT_EQ(t, u->status, k.status);
	KEXPECT_EQ(t, (s64)u->precision, k.precision);
	KEXPECT_EQ(t, (s64)u->tolerance, k.tolerance);
	KEXPECT_EQ(t, u->tai, k.tai);
	KEXPECT_EQ(t, u->shift, k.shift);
	KEXPECT_EQ(t, u->pad[10], 0); /* the record is written whole */
	KEXPECT_EQ(t, buf[128], 0xa5);  /* and nothing beyond it */

	/* In: a 32-bit maximum error reaches the clock and comes back through the 64-bit call. */
	memset(buf, 0, sizeof(buf));
	u->modes = ADJ_MAXERROR;
	u->maxerror = 123456;
	r = regs64(uptr(buf));
	KEXPECT_GE(t, __x64_sys_adjtimex_time32(&r), 0);
	memset(&k, 0, sizeof(k));
	r = regs64(uptr(&k));
	KEXPECT_GE(t, __x64_sys_adjtimex(&r), 0);
	KEXPECT_GE(t, k.maxerror, 123456);
	KEXPECT_LT(t, k.maxerror, 123456 + 100000);

	r = regs64(ktest_fault_boundary() - 64);
	KEXPECT_EQ(t, __x64_sys_adjtimex_time32(&r), -EFAULT);
	r = regs32(0x1000);
	KEXPECT_EQ(t, __ia32_sys_adjtimex_time32(&r), -EFAULT);
}

static void itimer_compat_forms(struct ktest *t)
{
	ktest_kernel_ds ds;
	struct compat_itimerval set = { { 0, 0 }, { 3, 0 } };
	u8 old[20];

	memset(old, 0xa5, sizeof(old));
	struct pt_regs r = regs64(ITIMER_REAL, uptr(&set), uptr(old));
	KEXPECT_EQ(t, __x32_compat_sys_setitimer(&r), 0);
	KEXPECT_EQ(t, old[16], 0xa5);

	memset(old, 0xa5, sizeof(old));
	r = regs64(ITIMER_REAL, uptr(old));
	KEXPECT_EQ(t, __x32_compat_sys_getitimer(&r), 0);
	struct compat_itimerval cur;
	memcpy(&cur, old, sizeof(cur));
	s64 left = (s64)cur.it_value.tv_sec * USEC_PER_SEC + cur.it_value.tv_usec;
	KEXPECT_GT(t, left, 2 * (s64)USEC_PER_SEC);
	KEXPECT_LE(t, left, 3 * (s64)USEC_PER_SEC);
	KEXPECT_EQ(t, old[16], 0xa5);

	/* ia32 alarm reads its seconds from bx's low half: alarm(0) disarms, reporting ~3 s left. */
	r = regs32(0);
	long secs = __ia32_sys_alarm(&r);
	KEXPECT_GE(t, secs, 2);
	KEXPECT_LE(t, secs, 3);
	r = regs64(ITIMER_REAL, uptr(old));
	KEXPECT_EQ(t, __x32_compat_sys_getitimer(&r), 0);
	memcpy(&cur, old, sizeof(cur));
	KEXPECT_EQ(t, cur.it_value.tv_sec, 0);
	KEXPECT_EQ(t, cur.it_value.tv_usec, 0);

	/* The compat getitimer checks which before touching the pointer. */
	r = regs32(7, 0x1000);
	KEXPECT_EQ(t, __ia32_compat_sys_getitimer(&r), -EINVAL);
	r = regs32(ITIMER_REAL, 0x1000);
	KEXPECT_EQ(t, __ia32_compat_sys_getitimer(&r), -EFAULT);
	r = regs32(ITIMER_REAL, 0x1000, 0);
	KEXPECT_EQ(t, __ia32_compat_sys_setitimer(&r), -EFAULT);
}

static void table_slots(struct ktest *t)
{
	KEXPECT_EQ(t, sys_call_table[35], __x64_sys_nanosleep);
	KEXPECT_EQ(t, x32_sys_call_table[35], __x64_sys_nanosleep);
	KEXPECT_EQ(t, ia32_sys_call_table[162], __ia32_sys_nanosleep_time32);
	KEXPECT_EQ(t, ia32_sys_call_table[13], __ia32_sys_time32);
	KEXPECT_EQ(t, ia32_sys_call_table[124], __ia32_sys_adjtimex_time32);
	KEXPECT_EQ(t, ia32_sys_call_table[265], __ia32_sys_clock_gettime32);
	KEXPECT_EQ(t, ia32_sys_call_table[267], __ia32_sys_clock_nanosleep_time32);
	KEXPECT_EQ(t, ia32_sys_call_table[259], __ia32_compat_sys_timer_create);
	KEXPECT_EQ(t, ia32_sys_call_table[105], __ia32_compat_sys_getitimer);
	KEXPECT_EQ(t, x32_sys_call_table[526], __x32_compat_sys_timer_create);
}

KTEST_SUITE(time_compat, KTEST_CASE(time32_copies_sign_extend), KTEST_CASE(x32_and_compat_rules),
	    KTEST_CASE(old_timex32_widens), KTEST_CASE(nanosleep_forms), KTEST_CASE(nanosleep_interrupted),
	    KTEST_CASE(clock_time32_forms), KTEST_CASE(timer_time32_forms), KTEST_CASE(time_of_day_time32_forms),
	    KTEST_CASE(adjtimex_time32_layout), KTEST_CASE(itimer_compat_forms), KTEST_CASE(table_slots));
