/*
 * kcmp(2): do two processes share a kernel object? Objects are compared through a per-boot,
 * per-kind keyed transformation of their addresses, so the answer also orders them without
 * revealing where they are.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/errno.h>
#include <quarn/err.h>
#include <quarn/sched.h>
#include <quarn/sched/task.h>
#include <quarn/sched/signal.h>
#include <quarn/rcupdate.h>
#include <quarn/rwsem.h>
#include <quarn/pid.h>
#include <quarn/fs.h>
#include <quarn/file.h>
#include <quarn/fdtable.h>
#include <quarn/eventpoll.h>
#include <quarn/random.h>
#include <quarn/uaccess.h>
#include <quarn/pending_vm.h>
#include <quarn/pending_security.h>
#include <quarn/syscalls.h>
#include <uapi/quarn/kcmp.h>

static unsigned long cookies[KCMP_TYPES][2];

static long kptr_obfuscate(long v, int type)
{
	return (long)(((unsigned long)v ^ cookies[type][0]) * cookies[type][1]);
}

/* 0 equal, 1 the first orders before the second, 2 after. */
static int kcmp_ptr(const void *v1, const void *v2, enum kcmp_type type)
{
	long t1 = kptr_obfuscate((long)v1, type);
	long t2 = kptr_obfuscate((long)v2, type);
	return (t1 < t2) | ((t1 > t2) << 1);
}

static struct file *get_file_raw_ptr(struct task_struct *task, unsigned long idx)
{
	struct file *file = nullptr;
	task_lock(task);
	rcu_read_lock();
	if (task->files) {
		struct fdtable *fdt = files_fdtable(task->files);
		if (idx < fdt->max_fds) {
			file = READ_ONCE(fdt->fd[idx]);
		}
	}
	rcu_read_unlock();
	task_unlock(task);
	return file;
}

static void kcmp_unlock(struct rw_semaphore *l1, struct rw_semaphore *l2)
{
	if (l2 != l1)
		up_read(l2);
	up_read(l1);
}

static int kcmp_lock(struct rw_semaphore *l1, struct rw_semaphore *l2)
{
	if (l2 > l1) {
		struct rw_semaphore *t = l1;
		l1 = l2;
		l2 = t;
	}
	int err = down_read_killable(l1);
	if (!err && l1 != l2) {
		err = down_read_killable(l2);
		if (err)
			up_read(l1);
	}
	return err;
}

static int kcmp_epoll_target(struct task_struct *task1, struct task_struct *task2, unsigned long idx1,
			     user_ptr<struct kcmp_epoll_slot> uslot)
{
	struct kcmp_epoll_slot slot;
	if (copy_from_user(&slot, uslot, sizeof(slot)))
		return -EFAULT;
	struct file *filp = get_file_raw_ptr(task1, idx1);
	if (!filp)
		return -EBADF;
	struct file *filp_epoll = nullptr;
	task_lock(task2);
	if (task2->files) {
		struct files_struct *files = task2->files;
		spin_lock(&files->file_lock);
		struct fdtable *fdt = files_fdtable(files);
		if (slot.efd < fdt->max_fds) {
			filp_epoll = fdt->fd[slot.efd];
			if (filp_epoll)
				get_file(filp_epoll);
		}
		spin_unlock(&files->file_lock);
	}
	task_unlock(task2);
	if (!filp_epoll)
		return -EBADF;
	struct file *filp_tgt = get_epoll_tfile_raw_ptr(filp_epoll, (int)slot.tfd, slot.toff);
	fput(filp_epoll);
	if (IS_ERR(filp_tgt))
		return (int)PTR_ERR(filp_tgt);
	return kcmp_ptr(filp, filp_tgt, KCMP_FILE);
}

static long sys_kcmp(pid_t pid1, pid_t pid2, int type, unsigned long idx1, unsigned long idx2)
{
	struct task_struct *task1, *task2;
	int ret;

	rcu_read_lock();
	task1 = find_task_by_vpid(pid1);
	task2 = find_task_by_vpid(pid2);
	if (!task1 || !task2) {
		rcu_read_unlock();
		return -ESRCH;
	}
	get_task_struct(task1);
	get_task_struct(task2);
	rcu_read_unlock();

	ret = kcmp_lock(&task1->signal->exec_update_lock, &task2->signal->exec_update_lock);
	if (ret)
		goto err;
	if (!ptrace_may_access(task1, PTRACE_MODE_READ | PTRACE_MODE_REALCREDS) ||
	    !ptrace_may_access(task2, PTRACE_MODE_READ | PTRACE_MODE_REALCREDS)) {
		ret = -EPERM;
		goto err_unlock;
	}
	switch (type) {
	case KCMP_FILE: {
		struct file *filp1 = get_file_raw_ptr(task1, idx1);
		struct file *filp2 = get_file_raw_ptr(task2, idx2);
		if (filp1 && filp2)
			ret = kcmp_ptr(filp1, filp2, KCMP_FILE);
		else
			ret = -EBADF;
		break;
	}
	case KCMP_VM:
		ret = kcmp_ptr(task1->mm, task2->mm, KCMP_VM);
		break;
	case KCMP_FILES:
		ret = kcmp_ptr(task1->files, task2->files, KCMP_FILES);
		break;
	case KCMP_FS:
		ret = kcmp_ptr(task1->fs, task2->fs, KCMP_FS);
		break;
	case KCMP_SIGHAND:
		ret = kcmp_ptr(task1->sighand, task2->sighand, KCMP_SIGHAND);
		break;
	case KCMP_IO:
		ret = kcmp_ptr(task1->io_context, task2->io_context, KCMP_IO);
		break;
	case KCMP_SYSVSEM:
		ret = kcmp_ptr(task1->sysvsem.undo_list, task2->sysvsem.undo_list, KCMP_SYSVSEM);
		break;
	case KCMP_EPOLL_TFD:
		ret = kcmp_epoll_target(task1, task2, idx1, user_ptr<struct kcmp_epoll_slot>(idx2));
		break;
	default:
		ret = -EINVAL;
		break;
	}
err_unlock:
	kcmp_unlock(&task1->signal->exec_update_lock, &task2->signal->exec_update_lock);
err:
	put_task_struct(task1);
	put_task_struct(task2);
	return ret;
}
SYSCALL_ENTRY64(__x64_sys_kcmp, sys_kcmp)
SYSCALL_ENTRY32(__ia32_sys_kcmp, sys_kcmp)

static int __init kcmp_cookies_init(void)
{
	get_random_bytes(cookies, sizeof(cookies));
	for (int i = 0; i < KCMP_TYPES; i++)
		cookies[i][1] |= (~(~0UL >> 1) | 1);
	return 0;
}
arch_initcall(kcmp_cookies_init);
