/*
 * /proc/PID/fd and /proc/PID/fdinfo: one link per open descriptor, jumping to the open file,
 * and one information file per descriptor; both listed from the live descriptor table.
 */
#include <quarn/filelock.h>
#include <quarn/kernel.h>
#include <quarn/string.h>
#include <quarn/err.h>
#include <quarn/fdtable.h>
#include <quarn/file.h>
#include <quarn/mount.h>
#include <quarn/stat.h>
#include <quarn/sched/signal.h>
#include <quarn/pending_vm.h>
#include <quarn/pending_security.h>
#include <quarn/bitops.h>
#include "internal.h"

/* Takes a reference on the task's descriptor table; null when it has none. */
static struct files_struct *proc_get_files(struct task_struct *task)
{
	task_lock(task);
	struct files_struct *files = task->files;
	if (files)
		atomic_inc(&files->count);
	task_unlock(task);
	return files;
}

static bool tid_fd_mode(struct task_struct *task, unsigned int fd, fmode_t *mode)
{
	struct files_struct *files = proc_get_files(task);
	if (!files)
		return false;
	rcu_read_lock();
	struct file *file = fcheck_files(files, fd);
	if (file)
		*mode = file->f_mode;
	rcu_read_unlock();
	put_files_struct(files);
	return !!file;
}

static void tid_fd_update_inode(struct task_struct *task, struct inode *inode, fmode_t f_mode)
{
	task_dump_owner(task, 0, &inode->i_uid, &inode->i_gid);
	if (S_ISLNK(inode->i_mode)) {
		inode->i_mode &= S_IFMT;
		if (f_mode & FM_READ)
			inode->i_mode |= S_IRUSR | S_IXUSR;
		if (f_mode & FM_WRITE)
			inode->i_mode |= S_IWUSR | S_IXUSR;
	}
}

static int tid_fd_revalidate(struct dentry *dentry, unsigned int flags)
{
	struct inode *inode = d_inode(dentry);
	if (!inode)
		return 0;
	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return 0;
	fmode_t f_mode;
	int ret = 0;
	if (tid_fd_mode(task, PROC_I(inode)->fd, &f_mode)) {
		tid_fd_update_inode(task, inode, f_mode);
		ret = 1;
	}
	put_task_struct(task);
	return ret;
}

static const struct dentry_operations tid_fd_dentry_operations = {
	.d_revalidate = tid_fd_revalidate,
	.d_delete = pid_delete_dentry,
};

static int proc_fd_link(struct dentry *dentry, struct path *path)
{
	struct task_struct *task = get_proc_task(d_inode(dentry));
	int ret = -ENOENT;
	if (task) {
		struct files_struct *files = proc_get_files(task);
		put_task_struct(task);
		if (files) {
			unsigned int fd = PROC_I(d_inode(dentry))->fd;
			spin_lock(&files->file_lock);
			struct file *fd_file = fcheck_files(files, fd);
			if (fd_file) {
				*path = fd_file->f_path;
				path_get(&fd_file->f_path);
				ret = 0;
			}
			spin_unlock(&files->file_lock);
			put_files_struct(files);
		}
	}
	return ret;
}

struct fd_data {
	fmode_t mode;
	unsigned int fd;
};

static struct dentry *proc_fd_instantiate(struct dentry *dentry, struct task_struct *task,
					  const void *ptr)
{
	const struct fd_data *data = (const struct fd_data *)ptr;
	struct inode *inode = proc_pid_make_inode(dentry->d_sb, task, S_IFLNK);
	if (!inode)
		return (struct dentry *)ERR_PTR(-ENOENT);
	struct proc_inode *ei = PROC_I(inode);
	ei->fd = data->fd;
	inode->i_op = &proc_pid_link_inode_operations;
	inode->i_size = 64;
	ei->op.proc_get_link = proc_fd_link;
	tid_fd_update_inode(task, inode, data->mode);
	d_set_d_op(dentry, &tid_fd_dentry_operations);
	return d_splice_alias(inode, dentry);
}

static struct dentry *proc_lookupfd_common(struct inode *dir, struct dentry *dentry,
					   instantiate_t instantiate)
{
	struct task_struct *task = get_proc_task(dir);
	struct fd_data data = {};
	struct dentry *result = (struct dentry *)ERR_PTR(-ENOENT);
	if (!task)
		return result;
	data.fd = name_to_int(&dentry->d_name);
	if (data.fd != ~0U && tid_fd_mode(task, data.fd, &data.mode))
		result = instantiate(dentry, task, &data);
	put_task_struct(task);
	return result;
}

static int proc_readfd_common(struct file *file, struct dir_context *ctx,
			      instantiate_t instantiate)
{
	struct task_struct *p = get_proc_task(file_inode(file));
	if (!p)
		return -ENOENT;
	if (!dir_emit_dots(file, ctx))
		goto out;
	{
		struct files_struct *files = proc_get_files(p);
		if (!files)
			goto out;
		for (unsigned int fd = (unsigned int)(ctx->pos - 2);; fd++, ctx->pos++) {
			struct fd_data data;
			char name[16];
			rcu_read_lock();
			struct fdtable *fdt = files_fdtable(files);
			if (fd >= fdt->max_fds) {
				rcu_read_unlock();
				break;
			}
			struct file *f = fcheck_files(files, fd);
			if (!f) {
				rcu_read_unlock();
				continue;
			}
			data.mode = f->f_mode;
			rcu_read_unlock();
			data.fd = fd;
			unsigned int len = (unsigned int)snprintf(name, sizeof(name), "%u", fd);
			if (!proc_fill_cache(file, ctx, name, len, instantiate, p, &data))
				break;
			cond_resched();
		}
		put_files_struct(files);
	}
out:
	put_task_struct(p);
	return 0;
}

static int proc_readfd(struct file *file, struct dir_context *ctx)
{
	return proc_readfd_common(file, ctx, proc_fd_instantiate);
}

const struct file_operations proc_fd_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_readfd,
};

static struct dentry *proc_lookupfd(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	return proc_lookupfd_common(dir, dentry, proc_fd_instantiate);
}

/* The mode check, or the process's own threads regardless of it. */
int proc_fd_permission(struct inode *inode, int mask)
{
	int rv = generic_permission(inode, mask);
	if (rv == 0)
		return 0;
	rcu_read_lock();
	struct task_struct *p = pid_task(proc_pid(inode), PIDTYPE_PID);
	if (p && same_thread_group(p, current))
		rv = 0;
	rcu_read_unlock();
	return rv;
}

const struct inode_operations proc_fd_inode_operations = {
	.lookup = proc_lookupfd,
	.permission = proc_fd_permission,
	.setattr = proc_setattr,
};

static int seq_show(struct seq_file *m, void *v)
{
	struct inode *inode = (struct inode *)m->private_;
	struct task_struct *task = get_proc_task(inode);
	struct files_struct *files = nullptr;
	struct file *file = nullptr;
	unsigned int f_flags = 0;
	if (task) {
		files = proc_get_files(task);
		put_task_struct(task);
	}
	if (!files)
		return -ENOENT;
	unsigned int fd = PROC_I(inode)->fd;
	spin_lock(&files->file_lock);
	file = fcheck_files(files, fd);
	if (file) {
		struct fdtable *fdt = files_fdtable(files);
		f_flags = file->f_flags;
		if (test_bit(fd, fdt->close_on_exec))
			f_flags |= O_CLOEXEC;
		get_file(file);
	}
	spin_unlock(&files->file_lock);
	if (!file) {
		put_files_struct(files);
		return -ENOENT;
	}
	seq_printf(m, "pos:\t%lli\nflags:\t0%o\nmnt_id:\t%i\n", (long long)file->f_pos, f_flags,
		   real_mount(file->f_path.mnt)->mnt_id);
	show_fd_locks(m, file, files);
	put_files_struct(files);
	if (!seq_has_overflowed(m) && file->f_op->show_fdinfo)
		file->f_op->show_fdinfo(m, file);
	fput(file);
	return 0;
}

static int seq_fdinfo_open(struct inode *inode, struct file *file)
{
	return single_open(file, seq_show, inode);
}

static const struct file_operations proc_fdinfo_file_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = seq_fdinfo_open,
	.release = single_release,
};

static struct dentry *proc_fdinfo_instantiate(struct dentry *dentry, struct task_struct *task,
					      const void *ptr)
{
	const struct fd_data *data = (const struct fd_data *)ptr;
	struct inode *inode = proc_pid_make_inode(dentry->d_sb, task, S_IFREG | S_IRUSR);
	if (!inode)
		return (struct dentry *)ERR_PTR(-ENOENT);
	PROC_I(inode)->fd = data->fd;
	inode->i_fop = &proc_fdinfo_file_operations;
	tid_fd_update_inode(task, inode, 0);
	d_set_d_op(dentry, &tid_fd_dentry_operations);
	return d_splice_alias(inode, dentry);
}

static struct dentry *proc_lookupfdinfo(struct inode *dir, struct dentry *dentry,
					unsigned int flags)
{
	return proc_lookupfd_common(dir, dentry, proc_fdinfo_instantiate);
}

static int proc_readfdinfo(struct file *file, struct dir_context *ctx)
{
	return proc_readfd_common(file, ctx, proc_fdinfo_instantiate);
}

const struct inode_operations proc_fdinfo_inode_operations = {
	.lookup = proc_lookupfdinfo,
	.setattr = proc_setattr,
};

const struct file_operations proc_fdinfo_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_readfdinfo,
};
