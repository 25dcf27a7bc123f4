/*
 * select, pselect6, poll and ppoll: wait for any of many descriptors. Each call keeps a
 * poll_wqueues on its stack; the first pass registers it on every file's wait queues, later
 * passes only ask for readiness. Timeouts are absolute end times on the monotonic clock.
 */
#include <quarn/kernel.h>
#include <quarn/fs.h>
#include <quarn/file.h>
#include <quarn/fdtable.h>
#include <quarn/poll.h>
#include <quarn/slab.h>
#include <quarn/gfp.h>
#include <quarn/sched.h>
#include <quarn/sched/rt.h>
#include <quarn/sched/signal.h>
#include <quarn/hrtimer.h>
#include <quarn/timekeeping.h>
#include <quarn/time.h>
#include <quarn/timex.h>
#include <quarn/resource.h>
#include <quarn/syscalls.h>
#include <quarn/uaccess.h>
#include <quarn/rcupdate.h>
#include <quarn/string.h>
#include <asm/syscall.h>
#include <asm/uaccess.h>

#define MAX_SLACK (100 * NSEC_PER_MSEC)
#define STICKY_TIMEOUTS 0x4000000

static long __estimate_accuracy(struct timespec64 *tv)
{
	int divfactor = 1000;
	if (tv->tv_sec < 0)
		return 0;
	if (task_nice(current) > 0)
		divfactor = divfactor / 5;
	if (tv->tv_sec > MAX_SLACK / (NSEC_PER_SEC / divfactor))
		return MAX_SLACK;
	long slack = tv->tv_nsec / divfactor;
	slack += tv->tv_sec * (NSEC_PER_SEC / divfactor);
	if (slack > MAX_SLACK)
		return MAX_SLACK;
	return slack;
}

u64 select_estimate_accuracy(struct timespec64 *tv)
{
	if (rt_task(current))
		return 0;
	struct timespec64 now;
	ktime_get_ts64(&now);
	now = timespec64_sub(*tv, now);
	u64 ret = __estimate_accuracy(&now);
	if (ret < current->timer_slack_ns)
		return current->timer_slack_ns;
	return ret;
}

struct poll_table_page {
	struct poll_table_page *next;
	struct poll_table_entry *entry;
	struct poll_table_entry entries[];
};

#define POLL_TABLE_FULL(table) \
	((unsigned long)((table)->entry + 1) > PAGE_SIZE + (unsigned long)(table))

static void __pollwait(struct file *filp, struct wait_queue_head *wait_address, poll_table *p);

void poll_initwait(struct poll_wqueues *pwq)
{
	init_poll_funcptr(&pwq->pt, __pollwait);
	pwq->polling_task = current;
	pwq->triggered = 0;
	pwq->error = 0;
	pwq->table = nullptr;
	pwq->inline_index = 0;
}

static void free_poll_entry(struct poll_table_entry *entry)
{
	remove_wait_queue(entry->wait_address, &entry->wait);
	fput(entry->filp);
}

void poll_freewait(struct poll_wqueues *pwq)
{
	struct poll_table_page *p = pwq->table;
	for (int i = 0; i < pwq->inline_index; i++)
		free_poll_entry(pwq->inline_entries + i);
	while (p) {
		struct poll_table_entry *entry = p->entry;
		do {
			entry--;
			free_poll_entry(entry);
		} while (entry > p->entries);
		struct poll_table_page *old = p;
		p = p->next;
		free_page((unsigned long)old);
	}
}

static struct poll_table_entry *poll_get_entry(struct poll_wqueues *p)
{
	struct poll_table_page *table = p->table;
	if (p->inline_index < N_INLINE_POLL_ENTRIES)
		return p->inline_entries + p->inline_index++;
	if (!table || POLL_TABLE_FULL(table)) {
		struct poll_table_page *new_table =
			(struct poll_table_page *)__get_free_page(GFP_KERNEL);
		if (!new_table) {
			p->error = -ENOMEM;
			return nullptr;
		}
		new_table->entry = new_table->entries;
		new_table->next = table;
		p->table = new_table;
		table = new_table;
	}
	return table->entry++;
}

static int __pollwake(struct wait_queue_entry *wait, unsigned mode, int sync, void *key)
{
	struct poll_wqueues *pwq = (struct poll_wqueues *)wait->private_;
	DECLARE_WAITQUEUE(dummy_wait, pwq->polling_task);
	/* Publish the trigger before the wake-up, pairing with the barrier after each sleep. */
	smp_wmb();
	pwq->triggered = 1;
	return default_wake_function(&dummy_wait, mode, sync, key);
}

static int pollwake(struct wait_queue_entry *wait, unsigned mode, int sync, void *key)
{
	struct poll_table_entry *entry = container_of(wait, struct poll_table_entry, wait);
	if (key && !(key_to_poll(key) & entry->key))
		return 0;
	return __pollwake(wait, mode, sync, key);
}

static void __pollwait(struct file *filp, struct wait_queue_head *wait_address, poll_table *p)
{
	struct poll_wqueues *pwq = container_of(p, struct poll_wqueues, pt);
	struct poll_table_entry *entry = poll_get_entry(pwq);
	if (!entry)
		return;
	entry->filp = get_file(filp);
	entry->wait_address = wait_address;
	entry->key = p->_key;
	init_waitqueue_func_entry(&entry->wait, pollwake);
	entry->wait.private_ = pwq;
	add_wait_queue(wait_address, &entry->wait);
}

int poll_schedule_timeout(struct poll_wqueues *pwq, int state, ktime_t *expires, unsigned long slack)
{
	int rc = -EINTR;
	set_current_state(state);
	if (!pwq->triggered)
		rc = schedule_hrtimeout_range(expires, slack, HRTIMER_MODE_ABS);
	__set_current_state(TASK_RUNNING);
	/* Clear the trigger only after the sleep, so an event between pass and sleep is kept. */
	WRITE_ONCE(pwq->triggered, 0);
	smp_mb();
	return rc;
}

int poll_select_set_timeout(struct timespec64 *to, time64_t sec, long nsec)
{
	struct timespec64 ts = { sec, nsec };
	if (!timespec64_valid(&ts))
		return -EINVAL;
	if (!sec && !nsec) {
		to->tv_sec = to->tv_nsec = 0;
	} else {
		ktime_get_ts64(to);
		*to = timespec64_add_safe(*to, ts);
	}
	return 0;
}

static int poll_select_finish(struct timespec64 *end_time, user_ptr<void> p, enum poll_time_type pt_type,
			      int ret)
{
	struct timespec64 rts;
	if (ret != -ERESTARTNOHAND)
		restore_saved_sigmask();
	if (!p)
		return ret;
	if (current->personality & STICKY_TIMEOUTS)
		goto sticky;
	if (!end_time->tv_sec && !end_time->tv_nsec)
		return ret;
	ktime_get_ts64(&rts);
	rts = timespec64_sub(*end_time, rts);
	if (rts.tv_sec < 0)
		rts.tv_sec = rts.tv_nsec = 0;

	switch (pt_type) {
	case PT_TIMEVAL: {
		struct __kernel_old_timeval rtv;
		memset(&rtv, 0, sizeof(rtv));
		rtv.tv_sec = rts.tv_sec;
		rtv.tv_usec = rts.tv_nsec / NSEC_PER_USEC;
		if (!copy_to_user(user_ptr<struct __kernel_old_timeval>(p), &rtv, sizeof(rtv)))
			return ret;
		break;
	}
	case PT_OLD_TIMEVAL: {
		struct old_timeval32 rtv;
		rtv.tv_sec = (s32)rts.tv_sec;
		rtv.tv_usec = (s32)(rts.tv_nsec / NSEC_PER_USEC);
		if (!copy_to_user(user_ptr<struct old_timeval32>(p), &rtv, sizeof(rtv)))
			return ret;
		break;
	}
	case PT_TIMESPEC:
		if (!put_timespec64(&rts, user_ptr<struct __kernel_timespec>(p)))
			return ret;
		break;
	case PT_OLD_TIMESPEC:
		if (!put_old_timespec32(&rts, p))
			return ret;
		break;
	}
sticky:
	/* A restarted call could not know its remaining time: it must not restart. */
	if (ret == -ERESTARTNOHAND)
		ret = -EINTR;
	return ret;
}

/* --- select ------------------------------------------------------------------------------------- */

typedef struct {
	unsigned long *in, *out, *ex;
	unsigned long *res_in, *res_out, *res_ex;
} fd_set_bits;

#define FDS_BITPERLONG (8 * sizeof(long))
#define FDS_LONGS(nr)  (((nr) + FDS_BITPERLONG - 1) / FDS_BITPERLONG)
#define FDS_BYTES(nr)  (FDS_LONGS(nr) * sizeof(long))

/* A 32-bit caller's sets are arrays of 32-bit words: fewer bytes, the same bits. */
#define COMPAT_FDS_BYTES(nr) ((((nr) + 31) / 32) * 4)

static unsigned long user_fds_bytes(unsigned long nr, bool compat)
{
	return compat ? COMPAT_FDS_BYTES(nr) : FDS_BYTES(nr);
}

static int get_fd_set(unsigned long nr, user_ptr<void> ufdset, unsigned long *fdset, bool compat)
{
	unsigned long ubytes = user_fds_bytes(nr, compat);
	memset(fdset, 0, FDS_BYTES(nr));
	if (ufdset)
		return copy_from_user(fdset, ufdset, ubytes) ? -EFAULT : 0;
	return 0;
}

static int set_fd_set(unsigned long nr, user_ptr<void> ufdset, unsigned long *fdset, bool compat)
{
	if (ufdset)
		return copy_to_user(ufdset, fdset, user_fds_bytes(nr, compat)) ? -EFAULT : 0;
	return 0;
}

static int max_select_fd(unsigned long n, fd_set_bits *fds)
{
	struct fdtable *fdt = files_fdtable(current->files);
	long words = FDS_LONGS(n);
	int max = 0;
	for (long w = words - 1; w >= 0; w--) {
		unsigned long set = fds->in[w] | fds->out[w] | fds->ex[w];
		/* Bits at or above n in the last word are not requested. */
		if (w == words - 1 && (n % FDS_BITPERLONG))
			set &= ~(~0UL << (n % FDS_BITPERLONG));
		if (!set)
			continue;
		if (set & ~fdt->open_fds[w])
			return -EBADF;
		if (!max)
			max = (int)(w * FDS_BITPERLONG + FDS_BITPERLONG - __builtin_clzl(set));
	}
	return max;
}

static int do_select(int n, fd_set_bits *fds, struct timespec64 *end_time)
{
	ktime_t expire, *to = nullptr;
	struct poll_wqueues table;
	poll_table *wait;
	int retval, i, timed_out = 0;
	u64 slack = 0;

	rcu_read_lock();
	retval = max_select_fd(n, fds);
	rcu_read_unlock();
	if (retval < 0)
		return retval;
	n = retval;

	poll_initwait(&table);
	wait = &table.pt;
	if (end_time && !end_time->tv_sec && !end_time->tv_nsec) {
		wait->_qproc = nullptr;
		timed_out = 1;
	}
	if (end_time && !timed_out)
		slack = select_estimate_accuracy(end_time);

	retval = 0;
	for (;;) {
		unsigned long *rinp, *routp, *rexp, *inp, *outp, *exp;
		inp = fds->in;
		outp = fds->out;
		exp = fds->ex;
		rinp = fds->res_in;
		routp = fds->res_out;
		rexp = fds->res_ex;

		for (i = 0; i < n; ++rinp, ++routp, ++rexp) {
			unsigned long in, out, ex, all_bits, bit = 1, j;
			unsigned long res_in = 0, res_out = 0, res_ex = 0;
			__poll_t mask;

			in = *inp++;
			out = *outp++;
			ex = *exp++;
			all_bits = in | out | ex;
			if (all_bits == 0) {
				i += FDS_BITPERLONG;
				continue;
			}
			for (j = 0; j < FDS_BITPERLONG; ++j, ++i, bit <<= 1) {
				if (i >= n)
					break;
				if (!(bit & all_bits))
					continue;
				struct fd f = fdget(i);
				if (f.file) {
					wait->_key = POLLEX_SET;
					if (in & bit)
						wait->_key |= POLLIN_SET;
					if (out & bit)
						wait->_key |= POLLOUT_SET;
					mask = vfs_poll(f.file, wait);
					fdput(f);
				} else {
					mask = POLLNVAL;
				}
				if ((mask & POLLIN_SET) && (in & bit)) {
					res_in |= bit;
					retval++;
					wait->_qproc = nullptr;
				}
				if ((mask & POLLOUT_SET) && (out & bit)) {
					res_out |= bit;
					retval++;
					wait->_qproc = nullptr;
				}
				if ((mask & POLLEX_SET) && (ex & bit)) {
					res_ex |= bit;
					retval++;
					wait->_qproc = nullptr;
				}
			}
			if (res_in)
				*rinp = res_in;
			if (res_out)
				*routp = res_out;
			if (res_ex)
				*rexp = res_ex;
			cond_resched();
		}
		wait->_qproc = nullptr;
		if (retval || timed_out || signal_pending(current))
			break;
		if (table.error) {
			retval = table.error;
			break;
		}
		/* The end time is converted once, on the first sleep. */
		if (end_time && !to) {
			expire = timespec64_to_ktime(*end_time);
			to = &expire;
		}
		if (!poll_schedule_timeout(&table, TASK_INTERRUPTIBLE, to, slack))
			timed_out = 1;
	}
	poll_freewait(&table);
	return retval;
}

/* The six bitmaps fit on the stack up to this many descriptors. */
#define SELECT_STACK_ALLOC 256

static int core_sys_select(int n, user_ptr<void> inp, user_ptr<void> outp, user_ptr<void> exp,
			   struct timespec64 *end_time, bool compat = false)
{
	fd_set_bits fds;
	void *bits;
	int ret, max_fds;
	size_t size, alloc_size;
	long stack_fds[SELECT_STACK_ALLOC / sizeof(long)];

	ret = -EINVAL;
	if (n < 0)
		goto out_nofds;
	rcu_read_lock();
	max_fds = files_fdtable(current->files)->max_fds;
	rcu_read_unlock();
	if (n > max_fds)
		n = max_fds;

	size = FDS_BYTES(n);
	bits = stack_fds;
	if (size > sizeof(stack_fds) / 6) {
		ret = -ENOMEM;
		if (size > (SIZE_MAX / 6))
			goto out_nofds;
		alloc_size = 6 * size;
		bits = kvmalloc(alloc_size, GFP_KERNEL);
		if (!bits)
			goto out_nofds;
	}
	fds.in = (unsigned long *)bits;
	fds.out = (unsigned long *)((char *)bits + size);
	fds.ex = (unsigned long *)((char *)bits + 2 * size);
	fds.res_in = (unsigned long *)((char *)bits + 3 * size);
	fds.res_out = (unsigned long *)((char *)bits + 4 * size);
	fds.res_ex = (unsigned long *)((char *)bits + 5 * size);

	if ((ret = get_fd_set(n, inp, fds.in, compat)) || (ret = get_fd_set(n, outp, fds.out, compat)) ||
	    (ret = get_fd_set(n, exp, fds.ex, compat)))
		goto out;
	memset(fds.res_in, 0, size);
	memset(fds.res_out, 0, size);
	memset(fds.res_ex, 0, size);

	ret = do_select(n, &fds, end_time);
	if (ret < 0)
		goto out;
	if (!ret) {
		ret = -ERESTARTNOHAND;
		if (signal_pending(current))
			goto out;
		ret = 0;
	}
	if (set_fd_set(n, inp, fds.res_in, compat) || set_fd_set(n, outp, fds.res_out, compat) ||
	    set_fd_set(n, exp, fds.res_ex, compat))
		ret = -EFAULT;
out:
	if (bits != stack_fds)
		kvfree(bits);
out_nofds:
	return ret;
}

static long kern_select(int n, user_ptr<void> inp, user_ptr<void> outp, user_ptr<void> exp,
			user_ptr<struct __kernel_old_timeval> tvp)
{
	struct timespec64 end_time, *to = nullptr;
	struct __kernel_old_timeval tv;
	int ret;

	if (tvp) {
		if (copy_from_user(&tv, tvp, sizeof(tv)))
			return -EFAULT;
		to = &end_time;
		/* Whole seconds carried out of the microseconds first. */
		if (tv.tv_usec < 0 || tv.tv_sec < 0)
			return -EINVAL;
		if (poll_select_set_timeout(to, tv.tv_sec + (tv.tv_usec / USEC_PER_SEC),
					    (tv.tv_usec % USEC_PER_SEC) * NSEC_PER_USEC))
			return -EINVAL;
	}
	ret = core_sys_select(n, inp, outp, exp, to);
	return poll_select_finish(&end_time, user_ptr<void>(tvp), PT_TIMEVAL, ret);
}

static long sys_select(int n, user_ptr<void> inp, user_ptr<void> outp, user_ptr<void> exp,
		       user_ptr<struct __kernel_old_timeval> tvp)
{
	return kern_select(n, inp, outp, exp, tvp);
}
SYSCALL_ENTRY64(__x64_sys_select, sys_select)

static long do_pselect(int n, user_ptr<void> inp, user_ptr<void> outp, user_ptr<void> exp,
		       user_ptr<void> tsp, user_ptr<const sigset_t> sigmask, size_t sigsetsize,
		       enum poll_time_type type, bool compat = false)
{
	struct timespec64 ts, end_time, *to = nullptr;
	int ret;

	if (tsp) {
		switch (type) {
		case PT_TIMESPEC:
			if (get_timespec64(&ts, user_ptr<const struct __kernel_timespec>(tsp)))
				return -EFAULT;
			break;
		case PT_OLD_TIMESPEC:
			if (get_old_timespec32(&ts, tsp))
				return -EFAULT;
			break;
		default:
			return -EINVAL;
		}
		to = &end_time;
		if (poll_select_set_timeout(to, ts.tv_sec, ts.tv_nsec))
			return -EINVAL;
	}
	ret = set_user_sigmask(sigmask, sigsetsize);
	if (ret)
		return ret;
	ret = core_sys_select(n, inp, outp, exp, to, compat);
	return poll_select_finish(&end_time, tsp, type, ret);
}

struct sigset_argpack {
	u64 p;
	u64 size;
};

static long sys_pselect6(int n, user_ptr<void> inp, user_ptr<void> outp, user_ptr<void> exp,
			 user_ptr<void> tsp, user_ptr<void> sig)
{
	struct sigset_argpack x = { 0, 0 };
	if (sig && copy_from_user(&x, user_ptr<struct sigset_argpack>(sig), sizeof(x)))
		return -EFAULT;
	return do_pselect(n, inp, outp, exp, tsp, user_ptr<const sigset_t>(x.p), x.size, PT_TIMESPEC);
}
SYSCALL_ENTRY64(__x64_sys_pselect6, sys_pselect6)

/* --- the 32-bit select family ----------------------------------------------------------------- */

static long do_compat_select(int n, user_ptr<void> inp, user_ptr<void> outp, user_ptr<void> exp,
			     user_ptr<struct old_timeval32> tvp)
{
	struct timespec64 end_time, *to = nullptr;
	if (tvp) {
		struct old_timeval32 tv;
		if (copy_from_user(&tv, tvp, sizeof(tv)))
			return -EFAULT;
		to = &end_time;
		if (tv.tv_usec < 0 || tv.tv_sec < 0)
			return -EINVAL;
		if (poll_select_set_timeout(to, tv.tv_sec + (tv.tv_usec / USEC_PER_SEC),
					    (tv.tv_usec % USEC_PER_SEC) * NSEC_PER_USEC))
			return -EINVAL;
	}
	int ret = core_sys_select(n, inp, outp, exp, to, true);
	return poll_select_finish(&end_time, user_ptr<void>(tvp), PT_OLD_TIMEVAL, ret);
}

static long compat_sys_select(int n, u32 inp, u32 outp, u32 exp, u32 tvp)
{
	return do_compat_select(n, user_ptr<void>((unsigned long)inp), user_ptr<void>((unsigned long)outp),
				user_ptr<void>((unsigned long)exp),
				user_ptr<struct old_timeval32>((unsigned long)tvp));
}
SYSCALL_ENTRY32(__ia32_compat_sys_select, compat_sys_select)

/* The oldest form: the five arguments in a record of 32-bit words. */
struct compat_sel_arg_struct {
	u32 n;
	u32 inp;
	u32 outp;
	u32 exp;
	u32 tvp;
};

static long compat_sys_old_select(user_ptr<struct compat_sel_arg_struct> arg)
{
	struct compat_sel_arg_struct a;
	if (copy_from_user(&a, arg, sizeof(a)))
		return -EFAULT;
	return compat_sys_select((int)a.n, a.inp, a.outp, a.exp, a.tvp);
}
SYSCALL_ENTRY32(__ia32_compat_sys_old_select, compat_sys_old_select)

/* The signal-set argument of the 32-bit pselect6: a pointer and a size, 32 bits each. */
static long do_compat_pselect(int n, u32 inp, u32 outp, u32 exp, u32 tsp, u32 sig,
			      enum poll_time_type type)
{
	u32 x[2] = { 0, 0 };
	if (sig && copy_from_user(x, user_ptr<u32>((unsigned long)sig), sizeof(x)))
		return -EFAULT;
	return do_pselect(n, user_ptr<void>((unsigned long)inp), user_ptr<void>((unsigned long)outp),
			  user_ptr<void>((unsigned long)exp), user_ptr<void>((unsigned long)tsp),
			  user_ptr<const sigset_t>((unsigned long)x[0]), x[1], type, true);
}

static long compat_sys_pselect6_time32(int n, u32 inp, u32 outp, u32 exp, u32 tsp, u32 sig)
{
	return do_compat_pselect(n, inp, outp, exp, tsp, sig, PT_OLD_TIMESPEC);
}

static long compat_sys_pselect6_time64(int n, u32 inp, u32 outp, u32 exp, u32 tsp, u32 sig)
{
	return do_compat_pselect(n, inp, outp, exp, tsp, sig, PT_TIMESPEC);
}
SYSCALL_ENTRY32(__ia32_compat_sys_pselect6_time32, compat_sys_pselect6_time32)
SYSCALL_ENTRY32(__ia32_compat_sys_pselect6_time64, compat_sys_pselect6_time64)

/* --- poll --------------------------------------------------------------------------------------- */

struct pollfd {
	int fd;
	short events;
	short revents;
};

struct poll_list {
	struct poll_list *next;
	int len;
	struct pollfd entries[];
};

#define POLLFD_PER_PAGE ((PAGE_SIZE - sizeof(struct poll_list)) / sizeof(struct pollfd))
#define N_STACK_PPS ((sizeof(stack_pps) - sizeof(struct poll_list)) / sizeof(struct pollfd))

static inline __poll_t do_pollfd(struct pollfd *pollfd, poll_table *pwait)
{
	int fd = pollfd->fd;
	__poll_t mask = 0, filter;
	if (fd < 0)
		goto out;
	{
		mask = POLLNVAL;
		struct fd f = fdget(fd);
		if (!f.file)
			goto out;
		filter = ((__poll_t)(u16)pollfd->events & POLL_USER_BITS) | POLLERR | POLLHUP;
		pwait->_key = filter;
		mask = vfs_poll(f.file, pwait);
		mask &= filter;
		fdput(f);
	}
out:
	pollfd->revents = (short)mask;
	return mask;
}

static int do_poll(struct poll_list *list, struct poll_wqueues *wait, struct timespec64 *end_time)
{
	poll_table *pt = &wait->pt;
	ktime_t expire, *to = nullptr;
	int timed_out = 0, count = 0;
	u64 slack = 0;

	if (end_time && !end_time->tv_sec && !end_time->tv_nsec) {
		pt->_qproc = nullptr;
		timed_out = 1;
	}
	if (end_time && !timed_out)
		slack = select_estimate_accuracy(end_time);

	for (;;) {
		for (struct poll_list *walk = list; walk != nullptr; walk = walk->next) {
			struct pollfd *pfd = walk->entries, *pfd_end = pfd + walk->len;
			for (; pfd != pfd_end; pfd++) {
				if (do_pollfd(pfd, pt)) {
					count++;
					pt->_qproc = nullptr;
				}
			}
		}
		pt->_qproc = nullptr;
		if (!count) {
			count = wait->error;
			if (signal_pending(current))
				count = -ERESTARTNOHAND;
		}
		if (count || timed_out)
			break;
		if (end_time && !to) {
			expire = timespec64_to_ktime(*end_time);
			to = &expire;
		}
		if (!poll_schedule_timeout(wait, TASK_INTERRUPTIBLE, to, slack))
			timed_out = 1;
	}
	return count;
}

static int do_sys_poll(user_ptr<struct pollfd> ufds, unsigned int nfds, struct timespec64 *end_time)
{
	struct poll_wqueues table;
	int err = -EFAULT, fdcount, len;
	/* Allocate small arguments on the stack to save memory and be faster. */
	long stack_pps[256 / sizeof(long)];
	struct poll_list *const head = (struct poll_list *)stack_pps;
	struct poll_list *walk = head;
	unsigned long todo = nfds;

	if (nfds > rlimit(RLIMIT_NOFILE))
		return -EINVAL;

	len = (int)min_t(unsigned int, nfds, N_STACK_PPS);
	for (;;) {
		walk->next = nullptr;
		walk->len = len;
		if (!len)
			break;
		if (copy_from_user(walk->entries, ufds + (nfds - todo), sizeof(struct pollfd) * walk->len))
			goto out_fds;
		todo -= walk->len;
		if (!todo)
			break;
		len = (int)min(todo, (unsigned long)POLLFD_PER_PAGE);
		walk = walk->next = (struct poll_list *)kmalloc(
			sizeof(struct poll_list) + sizeof(struct pollfd) * len, GFP_KERNEL);
		if (!walk) {
			err = -ENOMEM;
			goto out_fds;
		}
	}

	poll_initwait(&table);
	fdcount = do_poll(head, &table, end_time);
	poll_freewait(&table);

	if (fdcount < 0) {
		err = fdcount;
		goto out_fds;
	}
	{
		unsigned long done = 0;
		for (walk = head; walk; walk = walk->next) {
			struct pollfd *fds = walk->entries;
			for (int j = 0; j < walk->len; j++, done++)
				if (put_user(fds[j].revents, user_member(ufds + done, revents)))
					goto out_fds;
		}
	}
	err = fdcount;
out_fds:
	walk = head->next;
	while (walk) {
		struct poll_list *pos = walk;
		walk = walk->next;
		kfree(pos);
	}
	return err;
}

static long do_restart_poll(struct restart_block *restart_block)
{
	user_ptr<struct pollfd> ufds = restart_block->poll.ufds;
	int nfds = restart_block->poll.nfds;
	struct timespec64 *to = nullptr, end_time;
	int ret;

	if (restart_block->poll.has_timeout) {
		end_time.tv_sec = (time64_t)restart_block->poll.tv_sec;
		end_time.tv_nsec = (long)restart_block->poll.tv_nsec;
		to = &end_time;
	}
	ret = do_sys_poll(ufds, nfds, to);
	if (ret == -ERESTARTNOHAND) {
		restart_block->fn = do_restart_poll;
		ret = -ERESTART_RESTARTBLOCK;
	}
	return ret;
}

static long sys_poll(user_ptr<struct pollfd> ufds, unsigned int nfds, int timeout_msecs)
{
	struct timespec64 end_time, *to = nullptr;
	int ret;

	if (timeout_msecs >= 0) {
		to = &end_time;
		poll_select_set_timeout(to, timeout_msecs / MSEC_PER_SEC,
					NSEC_PER_MSEC * (timeout_msecs % MSEC_PER_SEC));
	}
	ret = do_sys_poll(ufds, nfds, to);
	if (ret == -ERESTARTNOHAND) {
		struct restart_block *restart_block = &current->restart_block;
		restart_block->fn = do_restart_poll;
		restart_block->poll.ufds = ufds;
		restart_block->poll.nfds = nfds;
		restart_block->arch_data = in_ia32_syscall();
		if (timeout_msecs >= 0) {
			restart_block->poll.tv_sec = end_time.tv_sec;
			restart_block->poll.tv_nsec = end_time.tv_nsec;
			restart_block->poll.has_timeout = 1;
		} else {
			restart_block->poll.has_timeout = 0;
		}
		ret = -ERESTART_RESTARTBLOCK;
	}
	return ret;
}
SYSCALL_ENTRY64(__x64_sys_poll, sys_poll)
SYSCALL_ENTRY32(__ia32_sys_poll, sys_poll)

static long sys_ppoll(user_ptr<struct pollfd> ufds, unsigned int nfds,
		      user_ptr<struct __kernel_timespec> tsp, user_ptr<const sigset_t> sigmask,
		      size_t sigsetsize)
{
	struct timespec64 ts, end_time, *to = nullptr;
	int ret;

	if (tsp) {
		if (get_timespec64(&ts, tsp))
			return -EFAULT;
		to = &end_time;
		if (poll_select_set_timeout(to, ts.tv_sec, ts.tv_nsec))
			return -EINVAL;
	}
	ret = set_user_sigmask(sigmask, sigsetsize);
	if (ret)
		return ret;
	ret = do_sys_poll(ufds, nfds, to);
	return poll_select_finish(&end_time, user_ptr<void>(tsp), PT_TIMESPEC, ret);
}
SYSCALL_ENTRY64(__x64_sys_ppoll, sys_ppoll)
/* The 32-bit forms: the signal set of two 32-bit words has the native set's bytes. */
SYSCALL_ENTRY32(__ia32_compat_sys_ppoll_time64, sys_ppoll)

static long sys_ppoll_time32(user_ptr<struct pollfd> ufds, unsigned int nfds, user_ptr<void> tsp,
			     user_ptr<const sigset_t> sigmask, size_t sigsetsize)
{
	struct timespec64 ts, end_time, *to = nullptr;
	int ret;
	if (tsp) {
		if (get_old_timespec32(&ts, tsp))
			return -EFAULT;
		to = &end_time;
		if (poll_select_set_timeout(to, ts.tv_sec, ts.tv_nsec))
			return -EINVAL;
	}
	ret = set_user_sigmask(sigmask, sigsetsize);
	if (ret)
		return ret;
	ret = do_sys_poll(ufds, nfds, to);
	return poll_select_finish(&end_time, tsp, PT_OLD_TIMESPEC, ret);
}
SYSCALL_ENTRY32(__ia32_compat_sys_ppoll_time32, sys_ppoll_time32)
