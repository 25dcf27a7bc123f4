/* 32-bit system calls whose records differ from the native ones: futex with a 32-bit time. */
#include <quarn/kernel.h>
#include <quarn/errno.h>
#include <quarn/syscalls.h>
#include <quarn/futex.h>
#include <quarn/time.h>
#include <quarn/ktime.h>
#include <quarn/timekeeping.h>
#include <quarn/time64.h>
#include <quarn/hrtimer.h>
#include <uapi/quarn/futex.h>

static long ia32_futex_time32(user_ptr<u32> uaddr, int op, u32 val, user_ptr<const void> utime,
			      user_ptr<u32> uaddr2, u32 val3)
{
	int cmd = op & FUTEX_CMD_MASK;
	ktime_t t, *tp = nullptr;
	u32 val2 = 0;
	if (utime && (cmd == FUTEX_WAIT || cmd == FUTEX_WAIT_BITSET || cmd == FUTEX_LOCK_PI)) {
		struct timespec64 ts;
		if (get_old_timespec32(&ts, utime))
			return -EFAULT;
		if (!timespec64_valid(&ts))
			return -EINVAL;
		t = timespec64_to_ktime(ts);
		/* FUTEX_WAIT takes a relative time; the bitset form an absolute one. */
		if (cmd == FUTEX_WAIT)
			t = ktime_add_safe(ktime_get(), t);
		tp = &t;
	}
	/* The requeue and wake-op forms pass a count in the timeout slot. */
	if (cmd == FUTEX_REQUEUE || cmd == FUTEX_CMP_REQUEUE || cmd == FUTEX_CMP_REQUEUE_PI || cmd == FUTEX_WAKE_OP)
		val2 = (u32)utime.addr();
	return do_futex(uaddr, op, val, tp, uaddr2, val2, val3);
}
SYSCALL_ENTRY32(__ia32_sys_futex_time32, ia32_futex_time32)
