/*
 * Stand-ins for the mount-table files until the mount code publishes its own: a plain walk of
 * the reader's mount namespace printing "mounts" and "mountinfo" lines. Replaced at link time
 * by the mount code's strong definitions.
 */
#include <quarn/kernel.h>
#include <quarn/string.h>
#include <quarn/err.h>
#include <quarn/slab.h>
#include <quarn/mount.h>
#include <quarn/nsproxy.h>
#include <quarn/fs_struct.h>
#include <quarn/kdev_t.h>
#include "../internal.h"
#include "internal.h"

namespace {

struct mounts_private {
	struct mnt_namespace *ns;
	struct path root;
	int (*show)(struct seq_file *, struct mount *, struct mounts_private *);
};

void *mounts_start(struct seq_file *m, loff_t *pos)
{
	struct mounts_private *p = (struct mounts_private *)m->private_;
	down_read(&namespace_sem);
	return seq_list_start(&p->ns->list, *pos);
}

void *mounts_next(struct seq_file *m, void *v, loff_t *pos)
{
	struct mounts_private *p = (struct mounts_private *)m->private_;
	return seq_list_next(v, &p->ns->list, pos);
}

void mounts_stop(struct seq_file *m, void *v) { up_read(&namespace_sem); }

void show_mnt_opts(struct seq_file *m, struct vfsmount *mnt)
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

int show_vfsmnt(struct seq_file *m, struct mount *r, struct mounts_private *p)
{
	struct path mnt_path = { &r->mnt, r->mnt.mnt_root };
	struct super_block *sb = r->mnt.mnt_sb;
	seq_escape(m, r->mnt_devname ? r->mnt_devname : "none", " \t\n\\");
	seq_putc(m, ' ');
	int err = seq_path_root(m, &mnt_path, &p->root, " \t\n\\");
	if (err)
		return err;
	seq_putc(m, ' ');
	seq_escape(m, sb->s_type->name, " \t\n\\");
	seq_puts(m, (r->mnt.mnt_flags & MNT_READONLY) || (sb->s_flags & SB_RDONLY) ? " ro" : " rw");
	show_mnt_opts(m, &r->mnt);
	if (sb->s_op->show_options)
		err = sb->s_op->show_options(m, r->mnt.mnt_root);
	seq_puts(m, " 0 0\n");
	return err;
}

int show_mountinfo(struct seq_file *m, struct mount *r, struct mounts_private *p)
{
	struct super_block *sb = r->mnt.mnt_sb;
	struct path mnt_path = { &r->mnt, r->mnt.mnt_root };
	seq_printf(m, "%i %i %u:%u ", r->mnt_id, r->mnt_parent->mnt_id, MAJOR(sb->s_dev),
		   MINOR(sb->s_dev));
	seq_dentry(m, r->mnt.mnt_root, " \t\n\\");
	seq_putc(m, ' ');
	int err = seq_path_root(m, &mnt_path, &p->root, " \t\n\\");
	if (err)
		return err;
	seq_puts(m, r->mnt.mnt_flags & MNT_READONLY ? " ro" : " rw");
	show_mnt_opts(m, &r->mnt);
	seq_puts(m, " - ");
	seq_escape(m, sb->s_type->name, " \t\n\\");
	seq_putc(m, ' ');
	seq_escape(m, r->mnt_devname ? r->mnt_devname : "none", " \t\n\\");
	seq_puts(m, sb->s_flags & SB_RDONLY ? " ro" : " rw");
	if (sb->s_op->show_options)
		err = sb->s_op->show_options(m, r->mnt.mnt_root);
	seq_putc(m, '\n');
	return err;
}

int mounts_show(struct seq_file *m, void *v)
{
	struct mounts_private *p = (struct mounts_private *)m->private_;
	struct mount *r = list_entry((struct list_head *)v, struct mount, mnt_list);
	return p->show(m, r, p);
}

const struct seq_operations mounts_op = {
	.start = mounts_start,
	.stop = mounts_stop,
	.next = mounts_next,
	.show = mounts_show,
};

int mounts_open_common(struct inode *inode, struct file *file,
		       int (*show)(struct seq_file *, struct mount *, struct mounts_private *))
{
	struct task_struct *task = get_proc_task(inode);
	struct mnt_namespace *ns = nullptr;
	struct path root;
	if (!task)
		return -EINVAL;
	task_lock(task);
	if (!task->nsproxy || !task->fs) {
		task_unlock(task);
		put_task_struct(task);
		return task->fs ? -EINVAL : -ENOENT;
	}
	get_fs_root(task->fs, &root);
	/* Until tasks carry their mount namespace, it is the one of their root. */
	ns = task->nsproxy->mnt_ns ? task->nsproxy->mnt_ns : real_mount(root.mnt)->mnt_ns;
	if (ns)
		atomic_inc(&ns->count); /* dropped with atomic_dec: namespaces are never freed yet */
	task_unlock(task);
	put_task_struct(task);
	if (!ns) {
		path_put(&root);
		return -EINVAL;
	}

	int ret = seq_open_private(file, &mounts_op, sizeof(struct mounts_private));
	if (ret) {
		path_put(&root);
		atomic_dec(&ns->count);
		return ret;
	}
	struct mounts_private *p =
		(struct mounts_private *)((struct seq_file *)file->private_data)->private_;
	p->ns = ns;
	p->root = root;
	p->show = show;
	return 0;
}

int mounts_release(struct inode *inode, struct file *file)
{
	struct mounts_private *p =
		(struct mounts_private *)((struct seq_file *)file->private_data)->private_;
	path_put(&p->root);
	atomic_dec(&p->ns->count);
	return seq_release_private(inode, file);
}

int mounts_open(struct inode *inode, struct file *file)
{
	return mounts_open_common(inode, file, show_vfsmnt);
}

int mountinfo_open(struct inode *inode, struct file *file)
{
	return mounts_open_common(inode, file, show_mountinfo);
}

} // namespace

__weak extern const struct file_operations proc_mounts_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = mounts_open,
	.release = mounts_release,
};

__weak extern const struct file_operations proc_mountinfo_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = mountinfo_open,
	.release = mounts_release,
};
