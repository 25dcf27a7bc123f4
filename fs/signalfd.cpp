/*
 * signalfd: the reading thread takes its own pending signals as 128-byte records instead of
 * having them delivered. The context keeps the complement of the accepted set, ready to be
 * passed as the "blocked" mask of the dequeue functions.
 */
#include <quarn/kernel.h>
#include <quarn/fs.h>
#include <quarn/file.h>
#include <quarn/poll.h>
#include <quarn/slab.h>
#include <quarn/err.h>
#include <quarn/sched.h>
#include <quarn/sched/signal.h>
#include <quarn/signal.h>
#include <quarn/seq_file.h>
#include <quarn/syscalls.h>
#include <quarn/uaccess.h>
#include <quarn/string.h>
#include <asm/uaccess.h>

#define SIGFD_NONBLOCK 0x800
#define SIGFD_CLOEXEC  0x80000

struct signalfd_siginfo {
	u32 ssi_signo;
	s32 ssi_errno;
	s32 ssi_code;
	u32 ssi_pid;
	u32 ssi_uid;
	s32 ssi_fd;
	u32 ssi_tid;
	u32 ssi_band;
	u32 ssi_overrun;
	u32 ssi_trapno;
	s32 ssi_status;
	s32 ssi_int;
	u64 ssi_ptr;
	u64 ssi_utime;
	u64 ssi_stime;
	u64 ssi_addr;
	u16 ssi_addr_lsb;
	u16 __pad2;
	s32 ssi_syscall;
	u64 ssi_call_addr;
	u32 ssi_arch;
	u8 __pad[28];
};
static_assert(sizeof(struct signalfd_siginfo) == 128, "signalfd record");

struct signalfd_ctx {
	sigset_t sigmask;
};

static int signalfd_release(struct inode *inode, struct file *file)
{
	kfree(file->private_data);
	return 0;
}

static __poll_t signalfd_poll(struct file *file, poll_table *wait)
{
	struct signalfd_ctx *ctx = (struct signalfd_ctx *)file->private_data;
	__poll_t events = 0;
	poll_wait(file, &current->sighand->signalfd_wqh, wait);
	spin_lock_irq(&current->sighand->siglock);
	if (next_signal(&current->pending, &ctx->sigmask) ||
	    next_signal(&current->signal->shared_pending, &ctx->sigmask))
		events |= POLLIN;
	spin_unlock_irq(&current->sighand->siglock);
	return events;
}

static int signalfd_copyinfo(user_ptr<struct signalfd_siginfo> uinfo, const kernel_siginfo_t *kinfo)
{
	struct signalfd_siginfo n;
	memset(&n, 0, sizeof(n));
	n.ssi_signo = kinfo->si_signo;
	n.ssi_errno = kinfo->si_errno;
	n.ssi_code = kinfo->si_code;
	switch (siginfo_layout(kinfo->si_signo, kinfo->si_code)) {
	case SIL_KILL:
		n.ssi_pid = kinfo->si_pid;
		n.ssi_uid = kinfo->si_uid;
		break;
	case SIL_TIMER:
		n.ssi_tid = kinfo->si_tid;
		n.ssi_overrun = kinfo->si_overrun;
		n.ssi_ptr = (u64)(unsigned long)kinfo->si_ptr;
		n.ssi_int = kinfo->si_int;
		break;
	case SIL_POLL:
		n.ssi_band = (u32)kinfo->si_band;
		n.ssi_fd = kinfo->si_fd;
		break;
	case SIL_FAULT_BNDERR:
	case SIL_FAULT_PKUERR:
	case SIL_FAULT:
		n.ssi_addr = (u64)(unsigned long)kinfo->si_addr;
		break;
	case SIL_FAULT_MCEERR:
		n.ssi_addr = (u64)(unsigned long)kinfo->si_addr;
		n.ssi_addr_lsb = (u16)kinfo->si_addr_lsb;
		break;
	case SIL_CHLD:
		n.ssi_pid = kinfo->si_pid;
		n.ssi_uid = kinfo->si_uid;
		n.ssi_status = kinfo->si_status;
		n.ssi_utime = kinfo->si_utime;
		n.ssi_stime = kinfo->si_stime;
		break;
	case SIL_RT:
		n.ssi_pid = kinfo->si_pid;
		n.ssi_uid = kinfo->si_uid;
		n.ssi_ptr = (u64)(unsigned long)kinfo->si_ptr;
		n.ssi_int = kinfo->si_int;
		break;
	case SIL_SYS:
		n.ssi_call_addr = (u64)(unsigned long)kinfo->si_call_addr;
		n.ssi_syscall = kinfo->si_syscall;
		n.ssi_arch = kinfo->si_arch;
		break;
	}
	if (copy_to_user(uinfo, &n, sizeof(n)))
		return -EFAULT;
	return sizeof(n);
}

static ssize_t signalfd_dequeue(struct signalfd_ctx *ctx, kernel_siginfo_t *info, int nonblock)
{
	ssize_t ret;
	DECLARE_WAITQUEUE(wait, current);

	spin_lock_irq(&current->sighand->siglock);
	ret = dequeue_signal(current, &ctx->sigmask, info);
	switch (ret) {
	case 0:
		if (!nonblock)
			break;
		ret = -EAGAIN;
		/* fallthrough */
		[[fallthrough]];
	default:
		spin_unlock_irq(&current->sighand->siglock);
		return ret;
	}

	add_wait_queue(&current->sighand->signalfd_wqh, &wait);
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		ret = dequeue_signal(current, &ctx->sigmask, info);
		if (ret != 0)
			break;
		if (signal_pending(current)) {
			ret = -ERESTARTSYS;
			break;
		}
		spin_unlock_irq(&current->sighand->siglock);
		schedule();
		spin_lock_irq(&current->sighand->siglock);
	}
	spin_unlock_irq(&current->sighand->siglock);
	remove_wait_queue(&current->sighand->signalfd_wqh, &wait);
	__set_current_state(TASK_RUNNING);
	return ret;
}

static ssize_t signalfd_read(struct file *file, user_ptr<char> buf, size_t count, loff_t *ppos)
{
	struct signalfd_ctx *ctx = (struct signalfd_ctx *)file->private_data;
	user_ptr<struct signalfd_siginfo> siginfo(buf);
	int nonblock = file->f_flags & O_NONBLOCK;
	ssize_t ret, total = 0;
	kernel_siginfo_t info;

	count /= sizeof(struct signalfd_siginfo);
	if (!count)
		return -EINVAL;
	do {
		ret = signalfd_dequeue(ctx, &info, nonblock);
		if (unlikely(ret <= 0))
			break;
		ret = signalfd_copyinfo(siginfo, &info);
		if (ret < 0)
			break;
		siginfo++;
		total += ret;
		nonblock = 1;
	} while (--count);
	return total ? total : ret;
}

static void signalfd_show_fdinfo(struct seq_file *m, struct file *f)
{
	struct signalfd_ctx *ctx = (struct signalfd_ctx *)f->private_data;
	sigset_t sigmask = ctx->sigmask;
	signotset(&sigmask);
	seq_printf(m, "sigmask:\t%016lx\n", sigmask.sig[0]);
}

const struct file_operations signalfd_fops = {
	.llseek = noop_llseek,
	.read = signalfd_read,
	.poll = signalfd_poll,
	.release = signalfd_release,
	.show_fdinfo = signalfd_show_fdinfo,
};

static long do_signalfd4(int ufd, sigset_t *mask, int flags)
{
	if (flags & ~(SIGFD_CLOEXEC | SIGFD_NONBLOCK))
		return -EINVAL;
	sigdelsetmask(mask, sigmask(SIGKILL) | sigmask(SIGSTOP));
	signotset(mask);

	if (ufd == -1) {
		struct signalfd_ctx *ctx = (struct signalfd_ctx *)kmalloc(sizeof(*ctx), GFP_KERNEL);
		if (!ctx)
			return -ENOMEM;
		ctx->sigmask = *mask;
		ufd = anon_inode_getfd("[signalfd]", &signalfd_fops, ctx,
				       O_RDWR | (flags & (O_CLOEXEC | O_NONBLOCK)));
		if (ufd < 0)
			kfree(ctx);
		return ufd;
	}
	struct fd f = fdget(ufd);
	if (!f.file)
		return -EBADF;
	if (f.file->f_op != &signalfd_fops) {
		fdput(f);
		return -EINVAL;
	}
	struct signalfd_ctx *ctx = (struct signalfd_ctx *)f.file->private_data;
	spin_lock_irq(&current->sighand->siglock);
	ctx->sigmask = *mask;
	spin_unlock_irq(&current->sighand->siglock);
	wake_up(&current->sighand->signalfd_wqh);
	fdput(f);
	return ufd;
}

static long sys_signalfd4(int ufd, user_ptr<const sigset_t> user_mask, size_t sizemask, int flags)
{
	sigset_t mask;
	if (sizemask != sizeof(sigset_t))
		return -EINVAL;
	if (copy_from_user(&mask, user_mask, sizeof(mask)))
		return -EFAULT;
	return do_signalfd4(ufd, &mask, flags);
}

static long sys_signalfd(int ufd, user_ptr<const sigset_t> user_mask, size_t sizemask)
{
	return sys_signalfd4(ufd, user_mask, sizemask, 0);
}

SYSCALL_ENTRY64(__x64_sys_signalfd4, sys_signalfd4)
SYSCALL_ENTRY64(__x64_sys_signalfd, sys_signalfd)
