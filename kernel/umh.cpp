/*
 * User-mode helpers: the kernel starts a user program on its own behalf (the uevent helper, the
 * core-dump pipe, module requests, orderly power-off). A request is run from a work item on the
 * unbound work queue: a fresh kernel thread resets its signal handlers, umask, priority and
 * capability sets and executes the program, so that nothing of the caller is inherited.
 * Helpers are disabled as a whole around system sleep and reboot; the firmware loader holds
 * them enabled with a read lock while it works.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bootsteps.h>
#include <quarn/umh.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/ctype.h>
#include <quarn/workqueue.h>
#include <quarn/completion.h>
#include <quarn/rwsem.h>
#include <quarn/wait.h>
#include <quarn/mutex.h>
#include <quarn/spinlock.h>
#include <quarn/sched.h>
#include <quarn/sched/signal.h>
#include <quarn/sched/task.h>
#include <quarn/signal.h>
#include <quarn/freezer.h>
#include <quarn/fs.h>
#include <quarn/fs_struct.h>
#include <quarn/file.h>
#include <quarn/binfmts.h>
#include <quarn/pipe_fs_i.h>
#include <quarn/shmem_fs.h>
#include <quarn/cred.h>
#include <quarn/capability.h>
#include <quarn/sysctl.h>
#include <uapi/quarn/sched.h>

static enum umh_disable_depth usermodehelper_disabled = UMH_DISABLED;
static DECLARE_RWSEM(umhelper_sem);
static DECLARE_WAIT_QUEUE_HEAD(usermodehelper_disabled_waitq);
static atomic_t running_helpers = ATOMIC_INIT(0);
static DECLARE_WAIT_QUEUE_HEAD(running_helpers_waitq);

static DEFINE_SPINLOCK(umh_sysctl_lock);
static kernel_cap_t usermodehelper_bset = CAP_FULL_SET;
static kernel_cap_t usermodehelper_inheritable = CAP_FULL_SET;

static LIST_HEAD(umh_list);
static DEFINE_MUTEX(umh_list_lock);

/* How long disabling waits for running helpers to finish. */
#define UMH_DISABLE_TIMEOUT (5 * HZ)

static void call_usermodehelper_freeinfo(struct subprocess_info *info)
{
	if (info->cleanup)
		info->cleanup(info);
	kfree(info);
}

/* The helper side's end: hand the record to a waiting caller, or free it when nobody waits. */
static void umh_complete(struct subprocess_info *sub_info)
{
	struct completion *comp = xchg(&sub_info->complete, (struct completion *)nullptr);
	if (comp)
		complete(comp);
	else
		call_usermodehelper_freeinfo(sub_info);
}

/* The new thread that becomes the helper process. */
static int call_usermodehelper_exec_async(void *data)
{
	struct subprocess_info *sub_info = (struct subprocess_info *)data;
	int retval;

	spin_lock_irq(&current->sighand->siglock);
	flush_signal_handlers(current, 1);
	spin_unlock_irq(&current->sighand->siglock);

	current->fs->umask = 0022;
	set_user_nice(current, 0);

	struct cred *new_cred = prepare_kernel_cred(current);
	if (!new_cred) {
		retval = -ENOMEM;
		goto out;
	}
	spin_lock(&umh_sysctl_lock);
	for (int i = 0; i < _KERNEL_CAPABILITY_U32S; i++) {
		new_cred->cap_bset.cap[i] &= usermodehelper_bset.cap[i];
		new_cred->cap_inheritable.cap[i] &= usermodehelper_inheritable.cap[i];
	}
	spin_unlock(&umh_sysctl_lock);

	if (sub_info->init) {
		retval = sub_info->init(sub_info, new_cred);
		if (retval) {
			abort_creds(new_cred);
			goto out;
		}
	}
	commit_creds(new_cred);
	sub_info->pid = task_pid_nr(current);

	if (sub_info->file) {
		retval = do_execve_file(sub_info->file, (const char *const *)sub_info->argv,
					(const char *const *)sub_info->envp);
		if (!retval)
			current->flags |= PF_UMH;
	} else {
		retval = do_execve(sub_info->path, (const char *const *)sub_info->argv,
				   (const char *const *)sub_info->envp);
	}
out:
	sub_info->retval = retval;
	/* A waiter for the exit is told by the worker once the program has ended. */
	if (!(sub_info->wait & UMH_WAIT_PROC))
		umh_complete(sub_info);
	else if (retval)
		/*
		 * No program took over this thread: it ends as the process it was to become, not as
		 * a kernel thread (which would be reaped at once), so that the worker collects it.
		 */
		current->flags &= ~PF_KTHREAD;
	/* Into the new program on success; a failed start ends the thread with code 0. */
	return 0;
}

/* Starts the helper as a child of the worker and reaps it, for a caller that waits for the exit. */
static void call_usermodehelper_exec_sync(struct subprocess_info *sub_info)
{
	kernel_sigaction(SIGCHLD, SIG_DFL);
	pid_t pid = kernel_thread(call_usermodehelper_exec_async, sub_info, SIGCHLD);
	if (pid < 0) {
		sub_info->retval = pid;
	} else {
		int ret = -ECHILD;
		kernel_wait(pid, &ret);
		/* A zero status keeps what the helper stored (its start error, if any). */
		if (ret)
			sub_info->retval = ret;
	}
	kernel_sigaction(SIGCHLD, SIG_IGN);
	umh_complete(sub_info);
}

static void call_usermodehelper_exec_work(struct work_struct *work)
{
	struct subprocess_info *sub_info = container_of(work, struct subprocess_info, work);

	if (sub_info->wait & UMH_WAIT_PROC) {
		call_usermodehelper_exec_sync(sub_info);
		return;
	}
	/* The helper becomes a child of the thread creator, which reaps it, not of the worker. */
	pid_t pid = kernel_thread(call_usermodehelper_exec_async, sub_info, CLONE_PARENT | SIGCHLD);
	if (pid < 0) {
		sub_info->retval = pid;
		umh_complete(sub_info);
	}
}

struct subprocess_info *call_usermodehelper_setup(const char *path, char **argv, char **envp, gfp_t gfp_mask,
						  int (*init)(struct subprocess_info *info, struct cred *new_cred),
						  void (*cleanup)(struct subprocess_info *info), void *data)
{
	struct subprocess_info *sub_info = (struct subprocess_info *)kzalloc(sizeof(*sub_info), gfp_mask);
	if (!sub_info)
		return nullptr;
	INIT_WORK(&sub_info->work, call_usermodehelper_exec_work);
	sub_info->path = path;
	sub_info->argv = argv;
	sub_info->envp = envp;
	sub_info->init = init;
	sub_info->cleanup = cleanup;
	sub_info->data = data;
	return sub_info;
}

static void helper_lock(void)
{
	atomic_inc(&running_helpers);
	smp_mb();
}

static void helper_unlock(void)
{
	if (atomic_dec_and_test(&running_helpers))
		wake_up(&running_helpers_waitq);
}

int call_usermodehelper_exec(struct subprocess_info *sub_info, int wait)
{
	DECLARE_COMPLETION_ONSTACK(done);
	int retval = 0;

	if (!sub_info->path) {
		call_usermodehelper_freeinfo(sub_info);
		return -EINVAL;
	}
	helper_lock();
	if (READ_ONCE(usermodehelper_disabled) != UMH_ENABLED) {
		retval = -EBUSY;
		call_usermodehelper_freeinfo(sub_info);
		goto unlock;
	}
	/* An empty path turns the request into a no-op, so that a helper can be switched off. */
	if (!sub_info->path[0]) {
		call_usermodehelper_freeinfo(sub_info);
		goto unlock;
	}

	sub_info->wait = wait;
	sub_info->complete = (wait == UMH_NO_WAIT) ? nullptr : &done;
	queue_work(system_unbound_wq, &sub_info->work);
	if (wait == UMH_NO_WAIT)
		goto unlock;

	if (wait & UMH_KILLABLE) {
		retval = wait_for_completion_killable(&done);
		if (!retval)
			goto wait_done;
		/* Killed: if the helper has not finished, it frees the record itself. */
		if (xchg(&sub_info->complete, (struct completion *)nullptr))
			goto unlock;
		/* The helper side is completing right now: wait for it. */
	}
	wait_for_completion(&done);
wait_done:
	retval = sub_info->retval;
	call_usermodehelper_freeinfo(sub_info);
unlock:
	helper_unlock();
	return retval;
}

int call_usermodehelper(const char *path, char **argv, char **envp, int wait)
{
	gfp_t gfp_mask = (wait == UMH_NO_WAIT) ? GFP_ATOMIC : GFP_KERNEL;
	struct subprocess_info *info = call_usermodehelper_setup(path, argv, envp, gfp_mask, nullptr, nullptr, nullptr);
	if (!info)
		return -ENOMEM;
	return call_usermodehelper_exec(info, wait);
}

/* --- helpers run from an image in kernel memory ------------------------------------------------ */

/* Splits a command line at white space into a null-terminated vector of fresh strings. */
static char **umh_split_cmdline(const char *str, gfp_t gfp)
{
	int argc = 0;
	for (const char *p = str; *p;) {
		while (isspace(*p))
			p++;
		if (!*p)
			break;
		argc++;
		while (*p && !isspace(*p))
			p++;
	}
	char **argv = (char **)kcalloc((size_t)argc + 1, sizeof(char *), gfp);
	if (!argv)
		return nullptr;
	int i = 0;
	for (const char *p = str; *p;) {
		while (isspace(*p))
			p++;
		if (!*p)
			break;
		const char *start = p;
		while (*p && !isspace(*p))
			p++;
		argv[i] = kstrndup(start, (size_t)(p - start), gfp);
		if (!argv[i]) {
			while (i--)
				kfree(argv[i]);
			kfree(argv);
			return nullptr;
		}
		i++;
	}
	return argv;
}

static void umh_free_argv(char **argv)
{
	if (!argv)
		return;
	for (char **p = argv; *p; p++)
		kfree(*p);
	kfree(argv);
}

struct subprocess_info *call_usermodehelper_setup_file(struct file *file,
						       int (*init)(struct subprocess_info *info, struct cred *new_cred),
						       void (*cleanup)(struct subprocess_info *info), void *data)
{
	struct umh_info *info = (struct umh_info *)data;
	const char *cmdline = info->cmdline ? info->cmdline : "usermodehelper";
	struct subprocess_info *sub_info = (struct subprocess_info *)kzalloc(sizeof(*sub_info), GFP_KERNEL);
	if (!sub_info)
		return nullptr;
	sub_info->argv = umh_split_cmdline(cmdline, GFP_KERNEL);
	if (!sub_info->argv) {
		kfree(sub_info);
		return nullptr;
	}
	INIT_WORK(&sub_info->work, call_usermodehelper_exec_work);
	sub_info->path = "none";
	sub_info->file = file;
	sub_info->init = init;
	sub_info->cleanup = cleanup;
	sub_info->data = data;
	return sub_info;
}

/* Runs in the helper before the exec: descriptor 0 reads from us, descriptor 1 writes to us. */
static int umh_pipe_setup(struct subprocess_info *info, struct cred *new_cred)
{
	struct umh_info *umh_info = (struct umh_info *)info->data;
	struct file *from_umh[2];
	struct file *to_umh[2];
	int err;

	err = create_pipe_files(to_umh, 0);
	if (err)
		return err;
	err = replace_fd(0, to_umh[0], 0);
	fput(to_umh[0]);
	if (err < 0) {
		fput(to_umh[1]);
		return err;
	}
	err = create_pipe_files(from_umh, 0);
	if (err) {
		fput(to_umh[1]);
		replace_fd(0, nullptr, 0);
		return err;
	}
	err = replace_fd(1, from_umh[1], 0);
	fput(from_umh[1]);
	if (err < 0) {
		fput(to_umh[1]);
		replace_fd(0, nullptr, 0);
		fput(from_umh[0]);
		return err;
	}
	umh_info->pipe_to_umh = to_umh[1];
	umh_info->pipe_from_umh = from_umh[0];
	return 0;
}

static void umh_clean_and_save_pid(struct subprocess_info *info)
{
	struct umh_info *umh_info = (struct umh_info *)info->data;

	/* The pipes were made but the program did not start. */
	if (info->pid && info->retval) {
		fput(umh_info->pipe_to_umh);
		fput(umh_info->pipe_from_umh);
	}
	umh_free_argv(info->argv);
	umh_info->pid = info->pid;
}

int fork_usermode_blob(void *data, size_t len, struct umh_info *info)
{
	struct file *file = shmem_kernel_file_setup("", (loff_t)len, 0);
	if (IS_ERR(file))
		return (int)PTR_ERR(file);

	int err;
	loff_t pos = 0;
	ssize_t written = kernel_write(file, data, len, &pos);
	if (written != (ssize_t)len) {
		err = written < 0 ? (int)written : -ENOMEM;
		goto out;
	}
	{
		struct subprocess_info *sub_info =
			call_usermodehelper_setup_file(file, umh_pipe_setup, umh_clean_and_save_pid, info);
		if (!sub_info) {
			err = -ENOMEM;
			goto out;
		}
		err = call_usermodehelper_exec(sub_info, UMH_WAIT_EXEC);
	}
	if (!err) {
		mutex_lock(&umh_list_lock);
		list_add(&info->list, &umh_list);
		mutex_unlock(&umh_list_lock);
	}
out:
	fput(file);
	return err;
}

void __exit_umh(struct task_struct *tsk)
{
	pid_t pid = tsk->pid;
	struct umh_info *found = nullptr;

	mutex_lock(&umh_list_lock);
	struct umh_info *info;
	list_for_each_entry(info, &umh_list, list) {
		if (info->pid == pid) {
			list_del(&info->list);
			found = info;
			break;
		}
	}
	mutex_unlock(&umh_list_lock);
	if (found && found->cleanup)
		found->cleanup(found);
}

/* --- disabling ------------------------------------------------------------------------------ */

int usermodehelper_read_trylock(void)
{
	DEFINE_WAIT(wait);
	int ret = 0;

	down_read(&umhelper_sem);
	for (;;) {
		prepare_to_wait(&usermodehelper_disabled_waitq, &wait, TASK_INTERRUPTIBLE);
		if (usermodehelper_disabled == UMH_ENABLED)
			break;
		if (usermodehelper_disabled == UMH_DISABLED)
			ret = -EAGAIN;
		up_read(&umhelper_sem);
		if (ret)
			break;
		schedule();
		try_to_freeze();
		down_read(&umhelper_sem);
	}
	finish_wait(&usermodehelper_disabled_waitq, &wait);
	return ret;
}

long usermodehelper_read_lock_wait(long timeout)
{
	DEFINE_WAIT(wait);

	if (timeout < 0)
		return -EINVAL;
	down_read(&umhelper_sem);
	for (;;) {
		prepare_to_wait(&usermodehelper_disabled_waitq, &wait, TASK_UNINTERRUPTIBLE);
		if (usermodehelper_disabled == UMH_ENABLED)
			break;
		up_read(&umhelper_sem);
		timeout = schedule_timeout(timeout);
		if (!timeout)
			break;
		down_read(&umhelper_sem);
	}
	finish_wait(&usermodehelper_disabled_waitq, &wait);
	return timeout;
}

void usermodehelper_read_unlock(void)
{
	up_read(&umhelper_sem);
}

void __usermodehelper_set_disable_depth(enum umh_disable_depth depth)
{
	down_write(&umhelper_sem);
	WRITE_ONCE(usermodehelper_disabled, depth);
	wake_up(&usermodehelper_disabled_waitq);
	up_write(&umhelper_sem);
}

int __usermodehelper_disable(enum umh_disable_depth depth)
{
	if (!depth)
		return -EINVAL;
	down_write(&umhelper_sem);
	WRITE_ONCE(usermodehelper_disabled, depth);
	up_write(&umhelper_sem);

	/*
	 * A request that saw helpers enabled counted itself first, so once the count is zero no
	 * helper runs and none can start.
	 */
	long left = wait_event_timeout(running_helpers_waitq, atomic_read(&running_helpers) == 0,
				       UMH_DISABLE_TIMEOUT);
	if (left)
		return 0;
	__usermodehelper_set_disable_depth(UMH_ENABLED);
	return -EAGAIN;
}

void usermodehelper_disable(void)
{
	(void)__usermodehelper_disable(UMH_DISABLED);
}

void usermodehelper_enable(void)
{
	__usermodehelper_set_disable_depth(UMH_ENABLED);
}

/* --- the capability limits ---------------------------------------------------------------------- */

#define UMH_CAP_BSET 1
#define UMH_CAP_INHERITABLE 2

/* Both files read and write the two words of a set; a write can only take capabilities away. */
int proc_cap_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	unsigned long cap_array[_KERNEL_CAPABILITY_U32S];
	struct ctl_table t;
	kernel_cap_t *cap;

	if (write && (!capable(CAP_SETPCAP) || !capable(CAP_SYS_MODULE)))
		return -EPERM;
	cap = (uintptr_t)table->data == UMH_CAP_BSET ? &usermodehelper_bset : &usermodehelper_inheritable;

	spin_lock(&umh_sysctl_lock);
	for (int i = 0; i < _KERNEL_CAPABILITY_U32S; i++)
		cap_array[i] = cap->cap[i];
	spin_unlock(&umh_sysctl_lock);

	t = *table;
	t.data = &cap_array;
	int err = proc_doulongvec_minmax(&t, write, buffer, lenp, ppos);
	if (err < 0)
		return err;
	if (write) {
		spin_lock(&umh_sysctl_lock);
		for (int i = 0; i < _KERNEL_CAPABILITY_U32S; i++)
			cap->cap[i] &= (u32)cap_array[i];
		spin_unlock(&umh_sysctl_lock);
	}
	return 0;
}

static struct ctl_table usermodehelper_table[] = {
	{ .procname = "bset", .data = (void *)(uintptr_t)UMH_CAP_BSET,
	  .maxlen = _KERNEL_CAPABILITY_U32S * sizeof(unsigned long), .mode = 0600,
	  .proc_handler = proc_cap_handler },
	{ .procname = "inheritable", .data = (void *)(uintptr_t)UMH_CAP_INHERITABLE,
	  .maxlen = _KERNEL_CAPABILITY_U32S * sizeof(unsigned long), .mode = 0600,
	  .proc_handler = proc_cap_handler },
	{},
};

static int __init usermodehelper_sysctl_init(void)
{
	register_sysctl("kernel/usermodehelper", usermodehelper_table);
	return 0;
}
device_initcall(usermodehelper_sysctl_init);
