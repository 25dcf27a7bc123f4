/* fcntl: descriptor flags, status flags, duplication and the pipe-size commands. */
#include <quarn/kernel.h>
#include <quarn/fs.h>
#include <quarn/file.h>
#include <quarn/fdtable.h>
#include <quarn/pipe_fs_i.h>
#include <quarn/sched.h>
#include <quarn/syscalls.h>
#include <quarn/err.h>
#include <quarn/pid.h>
#include <quarn/cred.h>
#include <quarn/security.h>
#include <quarn/slab.h>
#include <quarn/rcupdate.h>
#include <quarn/init.h>
#include <quarn/printk.h>
#include <quarn/sched/signal.h>
#include <quarn/sched/task.h>
#include <quarn/filelock.h>
#include <quarn/poll.h>
#include <quarn/dnotify.h>
#include "internal.h"

#define SETFL_MASK (O_APPEND | O_NONBLOCK | O_NDELAY | O_DIRECT_IO | O_KEEP_ATIME | O_ASYNC_NOTIFY)

static int setfl(int fd, struct file *filp, unsigned long arg)
{
	struct inode *inode = file_inode(filp);
	/* Append-only files cannot drop O_APPEND. */
	if (((arg ^ filp->f_flags) & O_APPEND) && IS_APPEND(inode))
		return -EPERM;
	if ((arg & O_KEEP_ATIME) && !(filp->f_flags & O_KEEP_ATIME))
		if (!inode_owner_or_capable(inode))
			return -EPERM;
	if (arg & O_DIRECT_IO) {
		if (!filp->f_mapping || !filp->f_mapping->a_ops || !filp->f_mapping->a_ops->direct_IO)
			return -EINVAL;
	}
	if (filp->f_op->check_flags) {
		int error = filp->f_op->check_flags(arg);
		if (error)
			return error;
	}
	if (((arg ^ filp->f_flags) & O_ASYNC_NOTIFY) && filp->f_op->fasync) {
		int error = filp->f_op->fasync(fd, filp, (arg & O_ASYNC_NOTIFY) != 0);
		if (error < 0)
			return error;
	}
	spin_lock(&filp->f_lock);
	filp->f_flags = (arg & SETFL_MASK) | (filp->f_flags & ~SETFL_MASK);
	spin_unlock(&filp->f_lock);
	return 0;
}

/* --- the SIGIO owner of a file ----------------------------------------------------------------- */

static void f_modown(struct file *filp, struct pid *pid, enum pid_type type, int force)
{
	write_lock_irq(&filp->f_owner.lock);
	if (force || !filp->f_owner.pid) {
		put_pid(filp->f_owner.pid);
		filp->f_owner.pid = get_pid(pid);
		filp->f_owner.pid_type = type;
		if (pid) {
			const struct cred *cred = current_cred();
			filp->f_owner.uid = cred->uid;
			filp->f_owner.euid = cred->euid;
		}
	}
	write_unlock_irq(&filp->f_owner.lock);
}

void __f_setown(struct file *filp, struct pid *pid, int type, int force)
{
	security_file_set_fowner(filp);
	f_modown(filp, pid, (enum pid_type)type, force);
}

int f_setown(struct file *filp, unsigned long arg, int force)
{
	int who = (int)arg;
	enum pid_type type = PIDTYPE_TGID;
	if (who < 0) {
		/* The smallest int has no positive counterpart. */
		if (who == -2147483647 - 1)
			return -EINVAL;
		type = PIDTYPE_PGID;
		who = -who;
	}
	int ret = 0;
	struct pid *pid = nullptr;
	rcu_read_lock();
	if (who) {
		pid = find_vpid(who);
		if (!pid)
			ret = -ESRCH;
	}
	if (!ret)
		__f_setown(filp, pid, type, force);
	rcu_read_unlock();
	return ret;
}

void f_delown(struct file *filp) { f_modown(filp, nullptr, PIDTYPE_TGID, 1); }

pid_t f_getown(struct file *filp)
{
	pid_t pid = 0;
	read_lock_irq(&filp->f_owner.lock);
	rcu_read_lock();
	if (filp->f_owner.pid) {
		pid = pid_vnr(filp->f_owner.pid);
		if (filp->f_owner.pid_type == PIDTYPE_PGID)
			pid = -pid;
	}
	rcu_read_unlock();
	read_unlock_irq(&filp->f_owner.lock);
	return pid;
}

static int f_setown_ex(struct file *filp, unsigned long arg)
{
	struct f_owner_ex owner;
	if (copy_from_user(&owner, user_ptr<struct f_owner_ex>(arg), sizeof(owner)))
		return -EFAULT;
	enum pid_type type;
	switch (owner.type) {
	case F_OWNER_TID:
		type = PIDTYPE_PID;
		break;
	case F_OWNER_PID:
		type = PIDTYPE_TGID;
		break;
	case F_OWNER_PGRP:
		type = PIDTYPE_PGID;
		break;
	default:
		return -EINVAL;
	}
	int ret = 0;
	rcu_read_lock();
	struct pid *pid = find_vpid(owner.pid);
	if (owner.pid && !pid)
		ret = -ESRCH;
	else
		__f_setown(filp, pid, type, 1);
	rcu_read_unlock();
	return ret;
}

static int f_getown_ex(struct file *filp, unsigned long arg)
{
	struct f_owner_ex owner = {};
	read_lock_irq(&filp->f_owner.lock);
	rcu_read_lock();
	if (filp->f_owner.pid)
		owner.pid = pid_vnr(filp->f_owner.pid);
	rcu_read_unlock();
	switch (filp->f_owner.pid_type) {
	case PIDTYPE_PID:
		owner.type = F_OWNER_TID;
		break;
	case PIDTYPE_TGID:
		owner.type = F_OWNER_PID;
		break;
	case PIDTYPE_PGID:
		owner.type = F_OWNER_PGRP;
		break;
	default:
		owner.type = F_OWNER_PID;
		break;
	}
	read_unlock_irq(&filp->f_owner.lock);
	if (copy_to_user(user_ptr<struct f_owner_ex>(arg), &owner, sizeof(owner)))
		return -EFAULT;
	return 0;
}

/* si_band per reason POLL_IN .. POLL_HUP. */
static const long band_table[6] = {
	POLLIN | POLLRDNORM,
	POLLOUT | POLLWRNORM | POLLWRBAND,
	POLLIN | POLLRDNORM | POLLMSG,
	POLLERR,
	POLLPRI | POLLRDBAND,
	POLLHUP | POLLERR,
};

static bool sigio_perm(struct task_struct *p, struct fown_struct *fown, int sig)
{
	rcu_read_lock();
	const struct cred *cred = __task_cred(p);
	bool ok = (uid_eq(fown->euid, GLOBAL_ROOT_UID) || uid_eq(fown->euid, cred->suid) ||
		   uid_eq(fown->euid, cred->uid) || uid_eq(fown->uid, cred->suid) ||
		   uid_eq(fown->uid, cred->uid)) &&
		  !security_file_send_sigiotask(p, fown, sig);
	rcu_read_unlock();
	return ok;
}

/* Signals whose codes are their own (the code field cannot carry an I/O reason). */
#define SIG_SPECIFIC_SICODES_MASK 0x500104d8UL

static void send_sigio_to_task(struct task_struct *p, struct fown_struct *fown, int fd, int reason,
			       enum pid_type type)
{
	int signum = READ_ONCE(fown->signum);
	if (!sigio_perm(p, fown, signum))
		return;
	if (signum) {
		struct kernel_siginfo si;
		memset(&si, 0, sizeof(si));
		si.si_signo = signum;
		si.si_errno = 0;
		si.si_code = reason;
		if (signum != SIGPOLL && signum <= 32 && (SIG_SPECIFIC_SICODES_MASK >> (signum - 1)) & 1)
			si.si_code = SI_SIGIO;
		if (reason < POLL_IN || reason > POLL_HUP)
			return;
		si.si_band = band_table[reason - POLL_IN];
		si.si_fd = fd;
		if (!do_send_sig_info(signum, &si, p, type))
			return;
	}
	do_send_sig_info(SIGIO, SEND_SIG_PRIV, p, type);
}

void send_sigio(struct fown_struct *fown, int fd, int band)
{
	unsigned long flags;
	read_lock_irqsave(&fown->lock, flags);
	enum pid_type type = (enum pid_type)fown->pid_type;
	struct pid *pid = fown->pid;
	if (pid) {
		if (type <= PIDTYPE_TGID) {
			rcu_read_lock();
			struct task_struct *p = pid_task(pid, PIDTYPE_PID);
			if (p)
				send_sigio_to_task(p, fown, fd, band, type);
			rcu_read_unlock();
		} else {
			read_lock(&tasklist_lock);
			struct task_struct *p;
			do_each_pid_task(pid, type, p) {
				send_sigio_to_task(p, fown, fd, band, type);
			} while_each_pid_task(pid, type, p);
			read_unlock(&tasklist_lock);
		}
	}
	read_unlock_irqrestore(&fown->lock, flags);
}

static void send_sigurg_to_task(struct task_struct *p, struct fown_struct *fown, enum pid_type type)
{
	if (sigio_perm(p, fown, SIGURG))
		do_send_sig_info(SIGURG, SEND_SIG_PRIV, p, type);
}

int send_sigurg(struct fown_struct *fown)
{
	unsigned long flags;
	int ret = 0;
	read_lock_irqsave(&fown->lock, flags);
	enum pid_type type = (enum pid_type)fown->pid_type;
	struct pid *pid = fown->pid;
	if (pid) {
		ret = 1;
		if (type <= PIDTYPE_TGID) {
			rcu_read_lock();
			struct task_struct *p = pid_task(pid, PIDTYPE_PID);
			if (p)
				send_sigurg_to_task(p, fown, type);
			rcu_read_unlock();
		} else {
			read_lock(&tasklist_lock);
			struct task_struct *p;
			do_each_pid_task(pid, type, p) {
				send_sigurg_to_task(p, fown, type);
			} while_each_pid_task(pid, type, p);
			read_unlock(&tasklist_lock);
		}
	}
	read_unlock_irqrestore(&fown->lock, flags);
	return ret;
}

/* --- lists of files that asked for SIGIO -------------------------------------------------------- */

static DEFINE_SPINLOCK(fasync_lock);
static struct kmem_cache *fasync_cache;

struct fasync_struct *fasync_alloc(void)
{
	return (struct fasync_struct *)kmem_cache_zalloc(fasync_cache, GFP_KERNEL);
}

void fasync_free(struct fasync_struct *entry) { kmem_cache_free(fasync_cache, entry); }

static void fasync_free_rcu(struct rcu_head *head)
{
	kmem_cache_free(fasync_cache, container_of(head, struct fasync_struct, fa_rcu));
}

int fasync_remove_entry(struct file *filp, struct fasync_struct **fapp)
{
	int result = 0;
	spin_lock(&filp->f_lock);
	spin_lock(&fasync_lock);
	for (struct fasync_struct **fp = fapp, *fa; (fa = *fp) != nullptr; fp = &fa->fa_next) {
		if (fa->fa_file != filp)
			continue;
		write_lock_irq(&fa->fa_lock);
		fa->fa_file = nullptr;
		write_unlock_irq(&fa->fa_lock);
		*fp = fa->fa_next;
		call_rcu(&fa->fa_rcu, fasync_free_rcu);
		filp->f_flags &= ~O_ASYNC_NOTIFY;
		result = 1;
		break;
	}
	spin_unlock(&fasync_lock);
	spin_unlock(&filp->f_lock);
	return result;
}

struct fasync_struct *fasync_insert_entry(int fd, struct file *filp, struct fasync_struct **fapp,
					  struct fasync_struct *new_entry)
{
	struct fasync_struct *fa;
	spin_lock(&filp->f_lock);
	spin_lock(&fasync_lock);
	for (fa = *fapp; fa; fa = fa->fa_next) {
		if (fa->fa_file != filp)
			continue;
		write_lock_irq(&fa->fa_lock);
		fa->fa_fd = fd;
		write_unlock_irq(&fa->fa_lock);
		goto out;
	}
	rwlock_init(&new_entry->fa_lock);
	new_entry->magic = FASYNC_MAGIC;
	new_entry->fa_file = filp;
	new_entry->fa_fd = fd;
	new_entry->fa_next = *fapp;
	rcu_assign_pointer(*fapp, new_entry);
	filp->f_flags |= O_ASYNC_NOTIFY;
out:
	spin_unlock(&fasync_lock);
	spin_unlock(&filp->f_lock);
	return fa;
}

static int fasync_add_entry(int fd, struct file *filp, struct fasync_struct **fapp)
{
	struct fasync_struct *new_entry = fasync_alloc();
	if (!new_entry)
		return -ENOMEM;
	if (fasync_insert_entry(fd, filp, fapp, new_entry)) {
		fasync_free(new_entry);
		return 0;
	}
	return 1;
}

int fasync_helper(int fd, struct file *filp, int on, struct fasync_struct **fapp)
{
	if (!on)
		return fasync_remove_entry(filp, fapp);
	return fasync_add_entry(fd, filp, fapp);
}

static void kill_fasync_rcu(struct fasync_struct *fa, int sig, int band)
{
	while (fa) {
		if (fa->magic != FASYNC_MAGIC) {
			pr_err("kill_fasync: bad magic number in fasync_struct!\n");
			return;
		}
		unsigned long flags;
		read_lock_irqsave(&fa->fa_lock, flags);
		if (fa->fa_file) {
			struct fown_struct *fown = &fa->fa_file->f_owner;
			/* SIGURG goes only to owners that chose a signal of their own. */
			if (!(sig == SIGURG && fown->signum == 0))
				send_sigio(fown, fa->fa_fd, band);
		}
		read_unlock_irqrestore(&fa->fa_lock, flags);
		fa = rcu_dereference(fa->fa_next);
	}
}

void kill_fasync(struct fasync_struct **fp, int sig, int band)
{
	if (*fp) {
		rcu_read_lock();
		kill_fasync_rcu(rcu_dereference(*fp), sig, band);
		rcu_read_unlock();
	}
}

static int __init fcntl_init(void)
{
	fasync_cache = kmem_cache_create("fasync_cache", sizeof(struct fasync_struct), 0,
					 SLAB_PANIC, nullptr);
	return 0;
}
core_initcall(fcntl_init);

/* --- the fcntl commands ------------------------------------------------------------------------- */

static long do_fcntl(int fd, unsigned int cmd, unsigned long arg, struct file *filp)
{
	long err = -EINVAL;
	switch (cmd) {
	case F_DUPFD:
		err = f_dupfd(arg, filp, 0);
		break;
	case F_DUPFD_CLOEXEC:
		err = f_dupfd(arg, filp, O_CLOEXEC);
		break;
	case F_GETFD:
		err = get_close_on_exec(fd) ? FD_CLOEXEC : 0;
		break;
	case F_SETFD:
		err = 0;
		set_close_on_exec(fd, arg & FD_CLOEXEC);
		break;
	case F_GETFL:
		err = filp->f_flags;
		break;
	case F_SETFL:
		err = setfl(fd, filp, arg);
		break;
	case F_OFD_GETLK:
	case F_GETLK: {
		struct flock flock;
		err = -EFAULT;
		if (copy_from_user(&flock, user_ptr<struct flock>(arg), sizeof(flock)))
			break;
		err = fcntl_getlk(filp, cmd, &flock);
		if (!err && copy_to_user(user_ptr<struct flock>(arg), &flock, sizeof(flock)))
			err = -EFAULT;
		break;
	}
	case F_OFD_SETLK:
	case F_OFD_SETLKW:
	case F_SETLK:
	case F_SETLKW: {
		struct flock flock;
		err = -EFAULT;
		if (copy_from_user(&flock, user_ptr<struct flock>(arg), sizeof(flock)))
			break;
		err = fcntl_setlk(fd, filp, cmd, &flock);
		break;
	}
	case F_GETOWN:
		/* A negative owner (a process group) must not look like an error. */
		err = f_getown(filp);
		break;
	case F_SETOWN:
		err = f_setown(filp, arg, 1);
		break;
	case F_GETOWN_EX:
		err = f_getown_ex(filp, arg);
		break;
	case F_SETOWN_EX:
		err = f_setown_ex(filp, arg);
		break;
	case F_GETSIG:
		err = filp->f_owner.signum;
		break;
	case F_SETSIG:
		/* 0 means plain SIGIO. */
		if (!valid_signal(arg))
			break;
		err = 0;
		filp->f_owner.signum = (int)arg;
		break;
	case F_GETLEASE:
		err = fcntl_getlease(filp);
		break;
	case F_SETLEASE:
		err = fcntl_setlease(fd, filp, (long)arg);
		break;
	case F_DIR_NOTIFY:
		err = fcntl_dirnotify(fd, filp, arg);
		break;
	case F_SETPIPE_SZ:
	case F_GETPIPE_SZ:
		err = pipe_fcntl(filp, cmd, arg);
		break;
	default:
		break;
	}
	return err;
}

static bool check_fcntl_cmd(unsigned int cmd)
{
	switch (cmd) {
	case F_DUPFD:
	case F_DUPFD_CLOEXEC:
	case F_GETFD:
	case F_SETFD:
	case F_GETFL:
		return true;
	}
	return false;
}

long ksys_fcntl(unsigned int fd, unsigned int cmd, unsigned long arg)
{
	struct fd f = fdget_raw(fd);
	long err = -EBADF;
	if (!f.file)
		goto out;
	if (unlikely(f.file->f_mode & FM_PATH)) {
		if (!check_fcntl_cmd(cmd))
			goto out1;
	}
	err = do_fcntl(fd, cmd, arg, f.file);
out1:
	fdput(f);
out:
	return err;
}

static long sys_fcntl(unsigned int fd, unsigned int cmd, unsigned long arg)
{
	return ksys_fcntl(fd, cmd, arg);
}

SYSCALL_ENTRY64(__x64_sys_fcntl, sys_fcntl)
SYSCALL_ENTRY32(__ia32_compat_sys_fcntl64, sys_fcntl)
