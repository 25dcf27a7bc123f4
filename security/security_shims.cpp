/*
 * Weak stand-ins for services the security code needs from areas that are not built yet; each
 * owner's definition replaces its stand-in at link time.
 */
#include <quarn/kernel.h>
#include <quarn/errno.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/sched.h>
#include <quarn/security.h>
#include <quarn/pid.h>
#include <quarn/err.h>
#include <quarn/fs.h>
#include <quarn/file.h>
#include <quarn/sched/task.h>

/* Processes: the initial namespace with its identity map, and the root credentials. */
__weak struct user_namespace init_user_ns = {
	.uid_map = {}, .gid_map = {}, .projid_map = {}, .count = {3}, .parent = nullptr,
	.level = 0, .owner = GLOBAL_ROOT_UID, .group = GLOBAL_ROOT_GID, .ns = {}, .flags = 1,
	.ucounts = nullptr, .ucount_max = {},
};

__weak struct cred init_cred = {
	.usage = {4}, .uid = GLOBAL_ROOT_UID, .gid = GLOBAL_ROOT_GID, .suid = GLOBAL_ROOT_UID,
	.sgid = GLOBAL_ROOT_GID, .euid = GLOBAL_ROOT_UID, .egid = GLOBAL_ROOT_GID,
	.fsuid = GLOBAL_ROOT_UID, .fsgid = GLOBAL_ROOT_GID, .securebits = 0,
	.cap_inheritable = CAP_EMPTY_SET, .cap_permitted = CAP_FULL_SET,
	.cap_effective = CAP_FULL_SET, .cap_bset = CAP_FULL_SET, .cap_ambient = CAP_EMPTY_SET,
	.jit_keyring = 0, .session_keyring = nullptr, .process_keyring = nullptr,
	.thread_keyring = nullptr, .request_key_auth = nullptr, .security = nullptr,
	.user = nullptr, .user_ns = &init_user_ns, .group_info = nullptr, .non_rcu = 0,
};

__weak kuid_t make_kuid(struct user_namespace *from, uid_t uid) { return KUIDT_INIT(uid); }
__weak kgid_t make_kgid(struct user_namespace *from, gid_t gid) { return KGIDT_INIT(gid); }
__weak uid_t from_kuid(struct user_namespace *to, kuid_t uid) { return uid.val; }
__weak gid_t from_kgid(struct user_namespace *to, kgid_t gid) { return gid.val; }

__weak struct cred *prepare_creds(void)
{
	const struct cred *old = current->cred ? current->cred : &init_cred;
	struct cred *new_cred = (struct cred *)kmalloc(sizeof(*new_cred), GFP_KERNEL);
	if (!new_cred)
		return nullptr;
	*new_cred = *old;
	atomic_set(&new_cred->usage, 1);
	new_cred->security = nullptr;
	if (security_prepare_creds(new_cred, old, GFP_KERNEL) < 0) {
		kfree(new_cred);
		return nullptr;
	}
	return new_cred;
}

__weak int commit_creds(struct cred *new_cred)
{
	struct task_struct *task = current;
	atomic_inc(&new_cred->usage);
	task->real_cred = new_cred;
	task->cred = new_cred;
	return 0;
}

__weak void abort_creds(struct cred *new_cred)
{
	security_cred_free(new_cred);
	kfree(new_cred);
}

__weak struct task_struct *find_task_by_vpid(pid_t vnr)
{
	return nullptr;
}

__weak pid_t task_pid_vnr(struct task_struct *tsk)
{
	return tsk->pid;
}

/* Memory: no commit accounting yet, every commitment fits. */
__weak int __vm_enough_memory(struct mm_struct *mm, long pages, int cap_sys_admin)
{
	return 0;
}

/* VFS: no permission events and no extended attributes yet. */
__weak int fsnotify_perm(struct file *file, int mask)
{
	return 0;
}

__weak int __vfs_getxattr(struct dentry *dentry, struct inode *inode, const char *name, void *value,
			  size_t size)
{
	return -EOPNOTSUPP;
}

/* Networking: no flows exist. */
__weak u32 *flowi_secid(struct flowi *fl)
{
	return nullptr;
}

/* VFS: no poll tables yet. */
__weak void poll_wait(struct file *filp, struct wait_queue_head *wait_address,
		      struct poll_table_struct *p)
{
}

/* VFS: no descriptor tables or anonymous files yet, so no listener file can be made. */
__weak int get_unused_fd_flags(unsigned int flags)
{
	return -EMFILE;
}
__weak void put_unused_fd(unsigned int fd) {}
__weak void fd_install(unsigned int fd, struct file *file) {}
__weak void fput(struct file *file) {}
__weak struct file *anon_inode_getfile(const char *name, const struct file_operations *fops,
				       void *priv, int flags)
{
	return ERR_PTR<struct file>(-ENODEV);
}

/* Processes: without thread groups, a group exit is the thread's exit. */
__weak void do_group_exit(int exit_code)
{
	do_exit(exit_code);
}

/* VFS: no mount forbids execution yet. */
__weak bool path_noexec(const struct path *path)
{
	return false;
}
