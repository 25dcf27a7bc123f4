/*
 * /proc/<pid>/ns: one magic link per namespace kind of the task, and the user-namespace files
 * /proc/<pid>/{uid_map,gid_map,projid_map,setgroups}.
 */
#include <quarn/kernel.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/string.h>
#include <quarn/cred.h>
#include <quarn/capability.h>
#include <quarn/uaccess.h>
#include <quarn/namei.h>
#include <quarn/nsproxy.h>
#include <quarn/proc_ns.h>
#include <quarn/user_namespace.h>
#include <quarn/pending_vm.h>
#include <quarn/pending_security.h>
#include <quarn/kstrtox.h>
#include <quarn/sched/autogroup.h>
#include "internal.h"
#include "namespaces.h"

/* Kinds that exist in this kernel, in listing order. */
static const struct proc_ns_operations *const ns_entries[] = {
	&utsns_operations,
	&ipcns_operations,
	&pidns_operations,
	&pidns_for_children_operations,
	&userns_operations,
	&mntns_operations,
};

static const char *proc_ns_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *done)
{
	const struct proc_ns_operations *ns_ops = (const struct proc_ns_operations *)PROC_I(inode)->ns_ops;
	if (!dentry)
		return (const char *)ERR_PTR(-ECHILD);
	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return (const char *)ERR_PTR(-EACCES);
	int error = -EACCES;
	if (ptrace_may_access(task, PTRACE_MODE_READ | PTRACE_MODE_FSCREDS)) {
		struct path ns_path;
		error = (int)PTR_ERR(ns_get_path(&ns_path, task, ns_ops));
		if (!error)
			error = nd_jump_link(&ns_path);
	}
	put_task_struct(task);
	return (const char *)ERR_PTR(error);
}

static int proc_ns_readlink(struct dentry *dentry, user_ptr<char> buffer, int buflen)
{
	struct inode *inode = d_inode(dentry);
	const struct proc_ns_operations *ns_ops = (const struct proc_ns_operations *)PROC_I(inode)->ns_ops;
	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return -EACCES;
	char name[50];
	int res = -EACCES;
	if (ptrace_may_access(task, PTRACE_MODE_READ | PTRACE_MODE_FSCREDS)) {
		res = ns_get_name(name, sizeof(name), task, ns_ops);
		if (res >= 0) {
			int len = res < buflen ? res : buflen;
			res = copy_to_user(buffer, name, (size_t)len) ? -EFAULT : len;
		}
	}
	put_task_struct(task);
	return res;
}

static const struct inode_operations proc_ns_link_inode_operations = {
	.get_link = proc_ns_get_link,
	.readlink = proc_ns_readlink,
	.setattr = proc_setattr,
};

static struct dentry *proc_ns_instantiate(struct dentry *dentry, struct task_struct *task, const void *ptr)
{
	const struct proc_ns_operations *ns_ops = (const struct proc_ns_operations *)ptr;
	struct inode *inode = proc_pid_make_inode(dentry->d_sb, task, S_IFLNK | S_IRWXUGO);
	if (!inode)
		return (struct dentry *)ERR_PTR(-ENOENT);
	inode->i_op = &proc_ns_link_inode_operations;
	PROC_I(inode)->ns_ops = ns_ops;
	pid_update_inode(task, inode);
	d_set_d_op(dentry, &pid_dentry_operations);
	return d_splice_alias(inode, dentry);
}

static int proc_ns_dir_readdir(struct file *file, struct dir_context *ctx)
{
	struct task_struct *task = get_proc_task(file_inode(file));
	if (!task)
		return -ENOENT;
	if (!dir_emit_dots(file, ctx))
		goto out;
	if (ctx->pos >= (loff_t)(2 + ARRAY_SIZE(ns_entries)))
		goto out;
	for (size_t i = (size_t)ctx->pos - 2; i < ARRAY_SIZE(ns_entries); i++) {
		const struct proc_ns_operations *ops = ns_entries[i];
		if (!proc_fill_cache(file, ctx, ops->name, (unsigned int)strlen(ops->name), proc_ns_instantiate,
				     task, ops))
			break;
		ctx->pos++;
	}
out:
	put_task_struct(task);
	return 0;
}

const struct file_operations proc_ns_dir_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_ns_dir_readdir,
};

static struct dentry *proc_ns_dir_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	struct task_struct *task = get_proc_task(dir);
	if (!task)
		return (struct dentry *)ERR_PTR(-ENOENT);
	struct dentry *res = (struct dentry *)ERR_PTR(-ENOENT);
	unsigned int len = dentry->d_name.len;
	for (size_t i = 0; i < ARRAY_SIZE(ns_entries); i++) {
		const struct proc_ns_operations *ops = ns_entries[i];
		if (strlen(ops->name) != len || memcmp(dentry->d_name.name, ops->name, len))
			continue;
		res = proc_ns_instantiate(dentry, task, ops);
		break;
	}
	put_task_struct(task);
	return res;
}

const struct inode_operations proc_ns_dir_inode_operations = {
	.lookup = proc_ns_dir_lookup,
	.setattr = proc_setattr,
	.getattr = pid_getattr,
};

/* --- uid_map, gid_map, projid_map, setgroups ------------------------------------------------- */

/* The user namespace of the task behind a per-process file, counted; NULL when it is gone. */
static struct user_namespace *proc_task_user_ns(struct inode *inode)
{
	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return nullptr;
	rcu_read_lock();
	struct user_namespace *ns = get_user_ns(__task_cred(task)->user_ns);
	rcu_read_unlock();
	put_task_struct(task);
	return ns;
}

static int proc_id_map_open(struct inode *inode, struct file *file, int which)
{
	struct user_namespace *ns = proc_task_user_ns(inode);
	if (!ns)
		return -ESRCH;
	int ret = userns_map_open(file, ns, which);
	if (ret)
		put_user_ns(ns);
	return ret;
}

static int proc_uid_map_open(struct inode *inode, struct file *file)
{
	return proc_id_map_open(inode, file, USERNS_UID_MAP);
}
static int proc_gid_map_open(struct inode *inode, struct file *file)
{
	return proc_id_map_open(inode, file, USERNS_GID_MAP);
}
static int proc_projid_map_open(struct inode *inode, struct file *file)
{
	return proc_id_map_open(inode, file, USERNS_PROJID_MAP);
}

static int proc_id_map_release(struct inode *inode, struct file *file)
{
	struct seq_file *seq = (struct seq_file *)file->private_data;
	struct userns_map_iter *it = (struct userns_map_iter *)seq->private_;
	put_user_ns(it->ns);
	return seq_release_private(inode, file);
}

static ssize_t proc_id_map_write(struct file *file, user_ptr<const char> buf, size_t size, loff_t *ppos)
{
	struct seq_file *seq = (struct seq_file *)file->private_data;
	struct userns_map_iter *it = (struct userns_map_iter *)seq->private_;
	return userns_map_write(file, it->ns, it->which, buf, size, ppos);
}

#define ID_MAP_FOPS(NAME, OPEN)                 \
	const struct file_operations NAME = {   \
		.llseek = seq_lseek,            \
		.read = seq_read,               \
		.write = proc_id_map_write,     \
		.open = OPEN,                   \
		.release = proc_id_map_release, \
	}

ID_MAP_FOPS(proc_uid_map_operations, proc_uid_map_open);
ID_MAP_FOPS(proc_gid_map_operations, proc_gid_map_open);
ID_MAP_FOPS(proc_projid_map_operations, proc_projid_map_open);

static int setgroups_show(struct seq_file *seq, void *v)
{
	return proc_setgroups_show(seq, (struct user_namespace *)seq->private_);
}

static int proc_setgroups_open(struct inode *inode, struct file *file)
{
	struct user_namespace *ns = proc_task_user_ns(inode);
	if (!ns)
		return -ESRCH;
	int ret = -EPERM;
	if ((file->f_mode & FM_WRITE) && !file_ns_capable(file, ns, CAP_SYS_ADMIN))
		goto err;
	ret = single_open(file, setgroups_show, ns);
	if (ret)
		goto err;
	return 0;
err:
	put_user_ns(ns);
	return ret;
}

static int proc_setgroups_release(struct inode *inode, struct file *file)
{
	struct seq_file *seq = (struct seq_file *)file->private_data;
	struct user_namespace *ns = (struct user_namespace *)seq->private_;
	int ret = single_release(inode, file);
	put_user_ns(ns);
	return ret;
}

static ssize_t proc_setgroups_file_write(struct file *file, user_ptr<const char> buf, size_t count, loff_t *ppos)
{
	struct seq_file *seq = (struct seq_file *)file->private_data;
	return proc_setgroups_write((struct user_namespace *)seq->private_, buf, count, ppos);
}

const struct file_operations proc_setgroups_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = proc_setgroups_file_write,
	.open = proc_setgroups_open,
	.release = proc_setgroups_release,
};

/* --- autogroup ------------------------------------------------------------------------------- */

static int sched_autogroup_show(struct seq_file *m, void *v)
{
	struct inode *inode = (struct inode *)m->private_;
	struct task_struct *p = get_proc_task(inode);
	if (!p)
		return -ESRCH;
	proc_sched_autogroup_show_task(p, m);
	put_task_struct(p);
	return 0;
}

static ssize_t sched_autogroup_write(struct file *file, user_ptr<const char> buf, size_t count, loff_t *offset)
{
	struct inode *inode = file_inode(file);
	char buffer[13];
	memset(buffer, 0, sizeof(buffer));
	if (count > sizeof(buffer) - 1)
		count = sizeof(buffer) - 1;
	if (copy_from_user(buffer, buf, count))
		return -EFAULT;
	int nice;
	int err = kstrtoint(strstrip(buffer), 0, &nice);
	if (err < 0)
		return err;
	struct task_struct *p = get_proc_task(inode);
	if (!p)
		return -ESRCH;
	err = proc_sched_autogroup_set_nice(p, nice);
	if (err)
		count = (size_t)err;
	put_task_struct(p);
	return (ssize_t)count;
}

static int sched_autogroup_open(struct inode *inode, struct file *filp)
{
	return single_open(filp, sched_autogroup_show, inode);
}

const struct file_operations proc_pid_sched_autogroup_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = sched_autogroup_write,
	.open = sched_autogroup_open,
	.release = single_release,
};
