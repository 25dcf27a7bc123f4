/*
 * 32-bit system calls whose records differ from the native ones: futex with a 32-bit time and
 * the 32-bit robust futex list.
 */
#include <quarn/kernel.h>
#include <quarn/errno.h>
#include <quarn/syscalls.h>
#include <asm/syscall_x32.h>
#include <quarn/futex.h>
#include <quarn/time.h>
#include <quarn/ktime.h>
#include <quarn/timekeeping.h>
#include <quarn/time64.h>
#include <quarn/hrtimer.h>
#include <uapi/quarn/futex.h>
#include <quarn/compat_futex.h>
#include <quarn/sched.h>
#include <quarn/rcupdate.h>
#include <quarn/cred.h>
#include <quarn/capability.h>
#include <quarn/pid.h>
#include <quarn/uaccess.h>
#include <asm/uaccess.h>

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

/* --- robust lists ------------------------------------------------------------------------------ */

static long compat_set_robust_list(user_ptr<struct compat_robust_list_head> head, u32 len)
{
	if (unlikely(len != sizeof(struct compat_robust_list_head)))
		return -EINVAL;
	current->compat_robust_list = head;
	return 0;
}

static long compat_get_robust_list(int pid, user_ptr<u32> head_ptr, user_ptr<u32> len_ptr)
{
	unsigned long head;
	rcu_read_lock();
	struct task_struct *p = pid ? find_task_by_vpid(pid) : current;
	if (!p) {
		rcu_read_unlock();
		return -ESRCH;
	}
	/* Another task's list: only with the rights to trace it (its owner, or CAP_SYS_PTRACE). */
	if (p != current) {
		const struct cred *cred = current_cred(), *pcred = __task_cred(p);
		if (!(uid_eq(cred->euid, pcred->euid) && uid_eq(cred->euid, pcred->uid) &&
		      uid_eq(cred->euid, pcred->suid)) &&
		    !ns_capable(pcred->user_ns, CAP_SYS_PTRACE)) {
			rcu_read_unlock();
			return -EPERM;
		}
	}
	head = p->compat_robust_list.addr();
	rcu_read_unlock();
	if (put_user((u32)sizeof(struct compat_robust_list_head), len_ptr))
		return -EFAULT;
	return put_user((u32)head, head_ptr) ? -EFAULT : 0;
}
SYSCALL_ENTRY32(__ia32_compat_sys_set_robust_list, compat_set_robust_list)
SYSCALL_ENTRY32(__ia32_compat_sys_get_robust_list, compat_get_robust_list)
/* x32 programs keep the same 12-byte list head of 32-bit pointers. */
SYSCALL_ENTRY_X32(__x32_compat_sys_set_robust_list, compat_set_robust_list)
SYSCALL_ENTRY_X32(__x32_compat_sys_get_robust_list, compat_get_robust_list)

/* Reads one 4-byte entry pointer with its PI bit (bit 0). */
static int fetch_compat_entry(u32 *entry, unsigned long uaddr, unsigned int *pi)
{
	u32 uentry;
	if (get_user(uentry, user_ptr<u32>(uaddr)))
		return -EFAULT;
	*entry = uentry & ~1u;
	*pi = uentry & 1;
	return 0;
}

/* The lock word of an entry: 32-bit address arithmetic, as the task computes it. */
static user_ptr<u32> compat_futex_uaddr(u32 entry, s32 futex_offset)
{
	return user_ptr<u32>((unsigned long)(u32)(entry + (u32)futex_offset));
}

/* At most ROBUST_LIST_LIMIT entries, so a looping list ends. */
void compat_exit_robust_list(struct task_struct *curr)
{
	unsigned long head = curr->compat_robust_list.addr();
	u32 entry, next_entry = 0, pending;
	unsigned int limit = ROBUST_LIST_LIMIT, pi, pip, next_pi = 0;
	s32 futex_offset;

	if (fetch_compat_entry(&entry, head, &pi))
		return;
	if (get_user(futex_offset, user_ptr<s32>(head + 4)))
		return;
	if (fetch_compat_entry(&pending, head + 8, &pip))
		return;
	while (entry != (u32)head) {
		int rc = fetch_compat_entry(&next_entry, entry, &next_pi);
		if (entry != pending) {
			if (handle_futex_death(compat_futex_uaddr(entry, futex_offset), curr, pi, false))
				return;
		}
		if (rc)
			return;
		entry = next_entry;
		pi = next_pi;
		if (!--limit)
			break;
		cond_resched();
	}
	if (pending)
		handle_futex_death(compat_futex_uaddr(pending, futex_offset), curr, pip, true);
}
