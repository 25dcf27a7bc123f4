/*
 * The mount tables of /proc/<pid>: "mounts", "mountinfo" and "mountstats", each a walk over
 * the reader's mount namespace under namespace_sem, resumed in O(1) between reads while the
 * namespace's event count says the tree did not change.
 */
#include <quarn/kernel.h>
#include <quarn/fs.h>
#include <quarn/dcache.h>
#include <quarn/mount.h>
#include <quarn/mnt_namespace.h>
#include <quarn/nsproxy.h>
#include <quarn/fs_struct.h>
#include <quarn/seq_file.h>
#include <quarn/proc_fs.h>
#include <quarn/sched.h>
#include <quarn/sched/task.h>
#include <quarn/kdev_t.h>
#include <quarn/err.h>
#include "internal.h"
#include "pnode.h"
#include "proc/internal.h"

static void *m_start(struct seq_file *m, loff_t *pos)
{
	struct proc_mounts *p = (struct proc_mounts *)m->private_;
	down_read(&namespace_sem);
	if (p->cached_event == p->ns->event) {
		void *v = p->cached_mount;
		if (*pos == p->cached_index)
			return v;
		if (*pos == p->cached_index + 1) {
			v = seq_list_next(v, &p->ns->list, &p->cached_index);
			return p->cached_mount = v;
		}
	}
	p->cached_event = p->ns->event;
	p->cached_mount = seq_list_start(&p->ns->list, *pos);
	p->cached_index = *pos;
	return p->cached_mount;
}

static void *m_next(struct seq_file *m, void *v, loff_t *pos)
{
	struct proc_mounts *p = (struct proc_mounts *)m->private_;
	p->cached_mount = seq_list_next(v, &p->ns->list, pos);
	p->cached_index = *pos;
	return p->cached_mount;
}

static void m_stop(struct seq_file *, void *)
{
	up_read(&namespace_sem);
}

static int m_show(struct seq_file *m, void *v)
{
	struct proc_mounts *p = (struct proc_mounts *)m->private_;
	struct mount *r = list_entry((struct list_head *)v, struct mount, mnt_list);
	return p->show(m, &r->mnt);
}

const struct seq_operations mounts_op = {
	.start = m_start,
	.stop = m_stop,
	.next = m_next,
	.show = m_show,
};

static const char MNT_ESC[] = " \t\n\\";

static void show_sb_opts(struct seq_file *m, struct super_block *sb)
{
	if (sb->s_flags & SB_SYNCHRONOUS)
		seq_puts(m, ",sync");
	if (sb->s_flags & SB_DIRSYNC)
		seq_puts(m, ",dirsync");
	if (sb->s_flags & MS_MANDLOCK)
		seq_puts(m, ",mand");
	if (sb->s_flags & SB_LAZYTIME)
		seq_puts(m, ",lazytime");
}

static void show_mnt_opts(struct seq_file *m, struct vfsmount *mnt)
{
	static const struct {
		int flag;
		const char *str;
	} mnt_opts[] = {
		{ MNT_NOSUID, ",nosuid" },	   { MNT_NODEV, ",nodev" },
		{ MNT_NOEXEC, ",noexec" },	   { MNT_NOATIME, ",noatime" },
		{ MNT_NODIRATIME, ",nodiratime" }, { MNT_RELATIME, ",relatime" },
	};
	for (const auto &o : mnt_opts)
		if (mnt->mnt_flags & o.flag)
			seq_puts(m, o.str);
}

static void show_type(struct seq_file *m, struct super_block *sb)
{
	seq_escape(m, sb->s_type->name, MNT_ESC);
}

/* The proc_mounts of the file being read. */
static struct proc_mounts *mounts_of(struct seq_file *m)
{
	return (struct proc_mounts *)m->private_;
}

int show_vfsmnt(struct seq_file *m, struct vfsmount *mnt)
{
	struct proc_mounts *p = mounts_of(m);
	struct mount *r = real_mount(mnt);
	struct path mnt_path = { mnt, mnt->mnt_root };
	struct super_block *sb = mnt_path.dentry->d_sb;
	seq_escape(m, r->mnt_devname ? r->mnt_devname : "none", MNT_ESC);
	seq_putc(m, ' ');
	int err = seq_path_root(m, &mnt_path, &p->root, MNT_ESC);
	if (err)
		return err;
	seq_putc(m, ' ');
	show_type(m, sb);
	seq_puts(m, __mnt_is_readonly(mnt) ? " ro" : " rw");
	show_sb_opts(m, sb);
	show_mnt_opts(m, mnt);
	if (sb->s_op->show_options)
		err = sb->s_op->show_options(m, mnt_path.dentry);
	seq_puts(m, " 0 0\n");
	return err;
}

int show_mountinfo(struct seq_file *m, struct vfsmount *mnt)
{
	struct proc_mounts *p = mounts_of(m);
	struct mount *r = real_mount(mnt);
	struct super_block *sb = mnt->mnt_sb;
	struct path mnt_path = { mnt, mnt->mnt_root };
	seq_printf(m, "%i %i %u:%u ", r->mnt_id, r->mnt_parent->mnt_id, MAJOR(sb->s_dev),
		   MINOR(sb->s_dev));
	int err = seq_dentry(m, mnt->mnt_root, MNT_ESC);
	if (err < 0)
		return err;
	seq_putc(m, ' ');
	err = seq_path_root(m, &mnt_path, &p->root, MNT_ESC);
	if (err)
		return err;
	seq_puts(m, mnt->mnt_flags & MNT_READONLY ? " ro" : " rw");
	show_mnt_opts(m, mnt);
	/* Propagation: the peer group, the master's group (and the nearest visible one). */
	if (IS_MNT_SHARED(r))
		seq_printf(m, " shared:%i", r->mnt_group_id);
	if (IS_MNT_SLAVE(r)) {
		int master = r->mnt_master->mnt_group_id;
		int dom = get_dominating_id(r, &p->root);
		seq_printf(m, " master:%i", master);
		if (dom && dom != master)
			seq_printf(m, " propagate_from:%i", dom);
	}
	if (IS_MNT_UNBINDABLE(r))
		seq_puts(m, " unbindable");
	seq_puts(m, " - ");
	show_type(m, sb);
	seq_putc(m, ' ');
	seq_escape(m, r->mnt_devname ? r->mnt_devname : "none", MNT_ESC);
	seq_puts(m, (sb->s_flags & SB_RDONLY) ? " ro" : " rw");
	show_sb_opts(m, sb);
	if (sb->s_op->show_options)
		err = sb->s_op->show_options(m, mnt->mnt_root);
	seq_putc(m, '\n');
	return err;
}

int show_vfsstat(struct seq_file *m, struct vfsmount *mnt)
{
	struct proc_mounts *p = mounts_of(m);
	struct mount *r = real_mount(mnt);
	struct path mnt_path = { mnt, mnt->mnt_root };
	seq_puts(m, "device ");
	seq_escape(m, r->mnt_devname ? r->mnt_devname : "no device", MNT_ESC);
	seq_puts(m, " mounted on ");
	int err = seq_path_root(m, &mnt_path, &p->root, MNT_ESC);
	if (err)
		return err;
	seq_puts(m, " with fstype ");
	show_type(m, mnt_path.dentry->d_sb);
	seq_putc(m, '\n');
	return 0;
}

int mounts_open_common(struct inode *inode, struct file *file, struct mnt_namespace *ns,
		       const struct path *root, int (*show)(struct seq_file *, struct vfsmount *))
{
	int ret = seq_open_private(file, &mounts_op, sizeof(struct proc_mounts));
	if (ret)
		return ret;
	struct proc_mounts *p =
		(struct proc_mounts *)((struct seq_file *)file->private_data)->private_;
	get_mnt_ns(ns);
	p->ns = ns;
	p->root = *root;
	path_get(&p->root);
	p->show = show;
	p->cached_event = ~0ULL;
	return 0;
}

int mounts_release(struct inode *inode, struct file *file)
{
	struct proc_mounts *p =
		(struct proc_mounts *)((struct seq_file *)file->private_data)->private_;
	path_put(&p->root);
	put_mnt_ns(p->ns);
	return seq_release_private(inode, file);
}

/* Opens the table of the task of a /proc/<pid> inode. */
static int task_mounts_open(struct inode *inode, struct file *file,
			    int (*show)(struct seq_file *, struct vfsmount *))
{
	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return -ESRCH;
	task_lock(task);
	struct nsproxy *nsp = task->nsproxy;
	if (!nsp || !nsp->mnt_ns || !task->fs) {
		task_unlock(task);
		put_task_struct(task);
		return -EINVAL;
	}
	struct mnt_namespace *ns = nsp->mnt_ns;
	get_mnt_ns(ns);
	struct path root;
	get_fs_root(task->fs, &root);
	task_unlock(task);
	put_task_struct(task);
	int ret = mounts_open_common(inode, file, ns, &root, show);
	path_put(&root);
	put_mnt_ns(ns);
	return ret;
}

static int mounts_open(struct inode *inode, struct file *file)
{
	return task_mounts_open(inode, file, show_vfsmnt);
}

static int mountinfo_open(struct inode *inode, struct file *file)
{
	return task_mounts_open(inode, file, show_mountinfo);
}

static int mountstats_open(struct inode *inode, struct file *file)
{
	return task_mounts_open(inode, file, show_vfsstat);
}

const struct file_operations proc_mounts_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = mounts_open,
	.release = mounts_release,
};

const struct file_operations proc_mountinfo_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = mountinfo_open,
	.release = mounts_release,
};

const struct file_operations proc_mountstats_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = mountstats_open,
	.release = mounts_release,
};
