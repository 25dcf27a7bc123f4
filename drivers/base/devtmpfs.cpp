/*
 * devtmpfs: a /dev kept by the kernel. Every device with a number gets a node in one shared
 * in-memory tree; the kernel thread "kdevtmpfs" makes every change to it, one request at a time,
 * and every mount of type "devtmpfs" shows that same tree. Nodes and directories the thread
 * makes carry the thread's address in their inode's private pointer, so that nodes user space
 * replaced are never removed.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/fs.h>
#include <quarn/fs_context.h>
#include <quarn/mount.h>
#include <quarn/shmem_fs.h>
#include <quarn/namei.h>
#include <quarn/dcache.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/err.h>
#include <quarn/printk.h>
#include <quarn/kthread.h>
#include <quarn/completion.h>
#include <quarn/sched.h>
#include <quarn/kstrtox.h>
#include "base.h"

static struct task_struct *thread;
static struct vfsmount *mnt;
static int mount_dev = 1;
static DEFINE_SPINLOCK(req_lock);

static struct req {
	struct req *next;
	struct completion done;
	int err;
	const char *name;
	umode_t mode; /* 0: removal */
	kuid_t uid;
	kgid_t gid;
	struct device *dev;
} *requests; /* guarded by req_lock */

static int __init mount_param(char *str)
{
	unsigned long val;
	if (!kstrtoul(str, 0, &val))
		mount_dev = val != 0;
	return 1;
}
__setup("devtmpfs.mount=", mount_param);

extern struct file_system_type devtmpfs_dev_fs_type;

/* The shared tree: a tmpfs instance that is never registered. */
static struct file_system_type internal_fs_type = {
	.name = "devtmpfs",
	.init_fs_context = shmem_init_fs_context,
	.kill_sb = kill_litter_super,
};

static int public_dev_get_tree(struct fs_context *fc)
{
	struct super_block *s = mnt->mnt_sb;
	atomic_inc(&s->s_active);
	down_write(&s->s_umount);
	fc->root = dget(s->s_root);
	return 0;
}

static const struct fs_context_operations public_dev_context_ops = {
	.get_tree = public_dev_get_tree,
};

static int public_dev_init_fs_context(struct fs_context *fc)
{
	if (!mnt)
		return -ENODEV;
	fc->ops = &public_dev_context_ops;
	return 0;
}

struct file_system_type devtmpfs_dev_fs_type = {
	.name = "devtmpfs",
	.init_fs_context = public_dev_init_fs_context,
};

static int devtmpfs_submit_req(struct req *req, const char *tmp)
{
	init_completion(&req->done);
	spin_lock(&req_lock);
	req->next = requests;
	requests = req;
	spin_unlock(&req_lock);
	wake_up_process(thread);
	wait_for_completion(&req->done);
	kfree(tmp);
	return req->err;
}

int devtmpfs_create_node(struct device *dev)
{
	const char *tmp = nullptr;
	struct req req;
	if (!thread)
		return 0;
	req.mode = 0;
	req.uid = GLOBAL_ROOT_UID;
	req.gid = GLOBAL_ROOT_GID;
	req.name = device_get_devnode(dev, &req.mode, &req.uid, &req.gid, &tmp);
	if (!req.name)
		return -ENOMEM;
	if (req.mode == 0)
		req.mode = 0600;
	req.mode |= S_IFCHR;
	req.dev = dev;
	return devtmpfs_submit_req(&req, tmp);
}

int devtmpfs_delete_node(struct device *dev)
{
	const char *tmp = nullptr;
	struct req req;
	if (!thread)
		return 0;
	umode_t mode = 0;
	kuid_t uid;
	kgid_t gid;
	req.name = device_get_devnode(dev, &mode, &uid, &gid, &tmp);
	if (!req.name)
		return -ENOMEM;
	req.mode = 0;
	req.dev = dev;
	return devtmpfs_submit_req(&req, tmp);
}

/* The parent directory of name and the final component; parent is locked and referenced on success. */
static struct dentry *devtmpfs_lookup_parent(const char *name, const char **last)
{
	struct dentry *dir = dget(mnt->mnt_root);
	const char *p = name;
	for (;;) {
		const char *slash = strchr(p, '/');
		if (!slash)
			break;
		inode_lock(dir->d_inode);
		struct dentry *child = lookup_one_len(p, dir, (int)(slash - p));
		inode_unlock(dir->d_inode);
		dput(dir);
		if (IS_ERR(child))
			return child;
		if (d_really_is_negative(child) || !S_ISDIR(child->d_inode->i_mode)) {
			dput(child);
			return (struct dentry *)ERR_PTR(-ENOENT);
		}
		dir = child;
		p = slash + 1;
	}
	*last = p;
	return dir;
}

static int dev_mkdir(const char *name, umode_t mode)
{
	const char *last;
	struct dentry *dir = devtmpfs_lookup_parent(name, &last);
	if (IS_ERR(dir))
		return (int)PTR_ERR(dir);
	inode_lock(dir->d_inode);
	struct dentry *dentry = lookup_one_len(last, dir, (int)strlen(last));
	int err;
	if (IS_ERR(dentry)) {
		err = (int)PTR_ERR(dentry);
	} else {
		if (d_really_is_positive(dentry)) {
			err = -EEXIST;
		} else {
			err = vfs_mkdir(dir->d_inode, dentry, mode);
			if (!err)
				dentry->d_inode->i_private = &thread;
		}
		dput(dentry);
	}
	inode_unlock(dir->d_inode);
	dput(dir);
	return err;
}

static int create_path(const char *nodepath)
{
	char *path = kstrdup(nodepath, GFP_KERNEL);
	if (!path)
		return -ENOMEM;
	int err = 0;
	char *s = path;
	for (;;) {
		s = strchr(s, '/');
		if (!s)
			break;
		s[0] = '\0';
		err = dev_mkdir(path, 0755);
		if (err && err != -EEXIST)
			break;
		s[0] = '/';
		s++;
	}
	kfree(path);
	return err == -EEXIST ? 0 : err;
}

static int handle_create(const char *nodename, umode_t mode, kuid_t uid, kgid_t gid, struct device *dev)
{
	const char *last;
	struct dentry *dir = devtmpfs_lookup_parent(nodename, &last);
	if (PTR_ERR(dir) == -ENOENT) {
		create_path(nodename);
		dir = devtmpfs_lookup_parent(nodename, &last);
	}
	if (IS_ERR(dir))
		return (int)PTR_ERR(dir);
	inode_lock(dir->d_inode);
	struct dentry *dentry = lookup_one_len(last, dir, (int)strlen(last));
	int err;
	if (IS_ERR(dentry)) {
		err = (int)PTR_ERR(dentry);
	} else {
		if (d_really_is_positive(dentry)) {
			err = -EEXIST;
		} else {
			err = vfs_mknod(dir->d_inode, dentry, mode, dev->devt);
			if (!err) {
				struct iattr newattrs = {};
				newattrs.ia_mode = mode;
				newattrs.ia_uid = uid;
				newattrs.ia_gid = gid;
				newattrs.ia_valid = SETATTR_MODE | SETATTR_UID | SETATTR_GID;
				inode_lock(dentry->d_inode);
				(void)notify_change(dentry, &newattrs, nullptr);
				inode_unlock(dentry->d_inode);
				dentry->d_inode->i_private = &thread;
			}
		}
		dput(dentry);
	}
	inode_unlock(dir->d_inode);
	dput(dir);
	return err;
}

static int dev_rmdir(const char *name)
{
	const char *last;
	struct dentry *dir = devtmpfs_lookup_parent(name, &last);
	if (IS_ERR(dir))
		return (int)PTR_ERR(dir);
	inode_lock(dir->d_inode);
	struct dentry *dentry = lookup_one_len(last, dir, (int)strlen(last));
	int err;
	if (IS_ERR(dentry)) {
		err = (int)PTR_ERR(dentry);
	} else {
		if (d_really_is_negative(dentry))
			err = -ENOENT;
		else if (dentry->d_inode->i_private != &thread)
			err = -EPERM;
		else
			err = vfs_rmdir(dir->d_inode, dentry);
		dput(dentry);
	}
	inode_unlock(dir->d_inode);
	dput(dir);
	return err;
}

static int delete_path(const char *nodepath)
{
	char *path = kstrdup(nodepath, GFP_KERNEL);
	if (!path)
		return -ENOMEM;
	int err = 0;
	for (;;) {
		char *base = strrchr(path, '/');
		if (!base)
			break;
		base[0] = '\0';
		err = dev_rmdir(path);
		if (err)
			break;
	}
	kfree(path);
	return err;
}

static bool dev_mynode(struct device *dev, struct inode *inode)
{
	if (inode->i_private != &thread)
		return false;
	if (!S_ISCHR(inode->i_mode))
		return false;
	return inode->i_rdev == dev->devt;
}

static int handle_remove(const char *nodename, struct device *dev)
{
	const char *last;
	struct dentry *dir = devtmpfs_lookup_parent(nodename, &last);
	if (IS_ERR(dir))
		return (int)PTR_ERR(dir);
	inode_lock(dir->d_inode);
	struct dentry *dentry = lookup_one_len(last, dir, (int)strlen(last));
	int err = 0;
	bool deleted = false;
	if (IS_ERR(dentry)) {
		err = (int)PTR_ERR(dentry);
	} else {
		if (d_really_is_negative(dentry)) {
			err = -ENOENT;
		} else if (dev_mynode(dev, dentry->d_inode)) {
			struct iattr newattrs = {};
			newattrs.ia_uid = GLOBAL_ROOT_UID;
			newattrs.ia_gid = GLOBAL_ROOT_GID;
			newattrs.ia_mode = dentry->d_inode->i_mode & ~0777;
			newattrs.ia_valid = SETATTR_UID | SETATTR_GID | SETATTR_MODE;
			inode_lock(dentry->d_inode);
			(void)notify_change(dentry, &newattrs, nullptr);
			inode_unlock(dentry->d_inode);
			err = vfs_unlink(dir->d_inode, dentry, nullptr);
			if (!err || err == -ENOENT)
				deleted = true;
		}
		dput(dentry);
	}
	inode_unlock(dir->d_inode);
	dput(dir);
	if (deleted && strchr(nodename, '/'))
		delete_path(nodename);
	return err;
}

static int devtmpfs_work_loop(void)
{
	for (;;) {
		spin_lock(&req_lock);
		while (requests) {
			struct req *req = requests;
			requests = nullptr;
			spin_unlock(&req_lock);
			while (req) {
				struct req *next = req->next;
				if (req->mode)
					req->err = handle_create(req->name, req->mode, req->uid, req->gid, req->dev);
				else
					req->err = handle_remove(req->name, req->dev);
				complete(&req->done);
				req = next;
			}
			spin_lock(&req_lock);
		}
		__set_current_state(TASK_INTERRUPTIBLE);
		spin_unlock(&req_lock);
		schedule();
	}
	return 0;
}

static struct completion setup_done;

static int devtmpfsd(void *p)
{
	*(int *)p = 0;
	complete(&setup_done);
	return devtmpfs_work_loop();
}

int devtmpfs_mount(void)
{
	if (!mount_dev || !thread)
		return 0;
	int err = (int)ksys_mount("devtmpfs", "dev", "devtmpfs", SB_SILENT, nullptr);
	if (err)
		pr_info("devtmpfs: error mounting %i\n", err);
	else
		pr_info("devtmpfs: mounted\n");
	return err;
}

int __init devtmpfs_init(void)
{
	char opts[] = "mode=0755";
	int err;
	mnt = vfs_kern_mount(&internal_fs_type, 0, "devtmpfs", opts);
	if (IS_ERR(mnt)) {
		pr_err("devtmpfs: unable to create devtmpfs %ld\n", PTR_ERR(mnt));
		err = (int)PTR_ERR(mnt);
		mnt = nullptr;
		return err;
	}
	err = register_filesystem(&devtmpfs_dev_fs_type);
	if (err) {
		pr_err("devtmpfs: unable to register devtmpfs type %i\n", err);
		return err;
	}
	init_completion(&setup_done);
	struct task_struct *t = kthread_run(devtmpfsd, &err, "kdevtmpfs");
	if (!IS_ERR(t)) {
		wait_for_completion(&setup_done);
		thread = t;
	} else {
		err = (int)PTR_ERR(t);
	}
	if (err) {
		pr_err("devtmpfs: unable to create devtmpfs %i\n", err);
		thread = nullptr;
		(void)unregister_filesystem(&devtmpfs_dev_fs_type);
		return err;
	}
	pr_info("devtmpfs: initialized\n");
	return 0;
}
