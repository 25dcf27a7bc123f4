/*
 * devpts: the file system of pseudo-terminal slave nodes. Every mount is its own instance with
 * its own index space and "ptmx" node; /dev/ptmx finds the instance mounted on the "pts"
 * directory beside it. Node creation and removal are serialised by the pty driver.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/fs.h>
#include <quarn/fs_context.h>
#include <quarn/dcache.h>
#include <quarn/namei.h>
#include <quarn/mount.h>
#include <quarn/path.h>
#include <quarn/idr.h>
#include <quarn/cred.h>
#include <quarn/uidgid.h>
#include <quarn/nsproxy.h>
#include <quarn/sched.h>
#include <quarn/kstrtox.h>
#include <quarn/kdev_t.h>
#include <quarn/atomic.h>
#include <quarn/seq_file.h>
#include <quarn/devpts_fs.h>

#define DEVPTS_SUPER_MAGIC 0x1cd1
#define DEVPTS_DEFAULT_MODE 0600
#define DEVPTS_DEFAULT_PTMX_MODE 0000
#define PTMX_MINOR 2
#define NR_UNIX98_PTY_MAX (1 << 20)
#define UNIX98_PTY_SLAVE_MAJOR 136
#define TTYAUX_MAJOR 5

static int pty_limit = 4096;
static int pty_reserve = 1024;
static atomic_t pty_count = ATOMIC_INIT(0);

struct pts_mount_opts {
	int setuid;
	int setgid;
	kuid_t uid;
	kgid_t gid;
	umode_t mode;
	umode_t ptmxmode;
	int reserve;
	int max;
};

struct pts_fs_info {
	struct ida allocated_ptys;
	struct pts_mount_opts mount_opts;
	struct super_block *sb;
	struct dentry *ptmx_dentry;
};

extern struct file_system_type devpts_fs_type;

static inline struct pts_fs_info *DEVPTS_SB(struct super_block *sb)
{
	return (struct pts_fs_info *)sb->s_fs_info;
}

static bool is_devpts_sb(struct super_block *sb)
{
	return sb && sb->s_magic == DEVPTS_SUPER_MAGIC && sb->s_type == &devpts_fs_type;
}

bool devpts_path_is_devpts(const struct path *path)
{
	return is_devpts_sb(path->mnt->mnt_sb);
}

/* The devpts mount on the "pts" directory beside a /dev/ptmx node. */
static int devpts_ptmx_path(struct path *path)
{
	struct dentry *parent = path->dentry->d_parent;
	struct dentry *pts;

	inode_lock(parent->d_inode);
	pts = lookup_one_len("pts", parent, 3);
	inode_unlock(parent->d_inode);
	if (IS_ERR(pts))
		return (int)PTR_ERR(pts);
	if (!d_mountpoint(pts)) {
		dput(pts);
		return -ENODEV;
	}
	struct path p = { .mnt = mntget(path->mnt), .dentry = pts };
	int ret = follow_down_one(&p) ? 0 : -ENODEV;
	if (!ret && (!is_devpts_sb(p.mnt->mnt_sb) || p.dentry != p.mnt->mnt_sb->s_root))
		ret = -ENODEV;
	path_put(path);
	*path = p;
	return ret;
}

struct vfsmount *devpts_mntget(struct file *filp, struct pts_fs_info *fsi)
{
	struct path path = filp->f_path;
	int err = 0;

	path_get(&path);
	/* A bind mount of the single node: climb to where it is mounted. */
	while (path.mnt->mnt_root == path.dentry)
		if (!follow_up(&path))
			break;
	if (DEVPTS_SB(path.mnt->mnt_sb) != fsi || !is_devpts_sb(path.mnt->mnt_sb))
		err = devpts_ptmx_path(&path);
	dput(path.dentry);
	if (!err) {
		if (DEVPTS_SB(path.mnt->mnt_sb) == fsi)
			return path.mnt;
		err = -ENODEV;
	}
	mntput(path.mnt);
	return (struct vfsmount *)ERR_PTR(err);
}

struct pts_fs_info *devpts_acquire(struct file *filp)
{
	struct pts_fs_info *result;
	struct path path = filp->f_path;
	struct super_block *sb;

	path_get(&path);
	if (!is_devpts_sb(path.mnt->mnt_sb)) {
		int err = devpts_ptmx_path(&path);
		if (err) {
			result = (struct pts_fs_info *)ERR_PTR(err);
			goto out;
		}
	}
	/* The instance must outlive the last close of its terminals' files. */
	sb = path.mnt->mnt_sb;
	atomic_inc(&sb->s_active);
	result = DEVPTS_SB(sb);
out:
	path_put(&path);
	return result;
}

void devpts_release(struct pts_fs_info *fsi)
{
	deactivate_super(fsi->sb);
}

int devpts_new_index(struct pts_fs_info *fsi)
{
	int index = -ENOSPC;

	if (atomic_inc_return(&pty_count) >= (pty_limit - (fsi->mount_opts.reserve ? 0 : pty_reserve)))
		goto out;
	index = ida_alloc_max(&fsi->allocated_ptys, (unsigned int)fsi->mount_opts.max - 1, GFP_KERNEL);
out:
	if (index < 0)
		atomic_dec(&pty_count);
	return index;
}

void devpts_kill_index(struct pts_fs_info *fsi, int idx)
{
	ida_free(&fsi->allocated_ptys, (unsigned int)idx);
	atomic_dec(&pty_count);
}

struct dentry *devpts_pty_new(struct pts_fs_info *fsi, int index, void *priv)
{
	struct dentry *dentry;
	struct inode *inode;
	struct dentry *root = fsi->sb->s_root;
	struct pts_mount_opts *opts = &fsi->mount_opts;
	char s[12];

	inode = new_inode(fsi->sb);
	if (!inode)
		return (struct dentry *)ERR_PTR(-ENOMEM);

	inode->i_ino = (unsigned long)index + 3;
	inode->i_uid = opts->setuid ? opts->uid : current_fsuid();
	inode->i_gid = opts->setgid ? opts->gid : current_fsgid();
	inode->i_mtime = inode->i_atime = inode->i_ctime = current_time(inode);
	init_special_inode(inode, S_IFCHR | opts->mode, MKDEV(UNIX98_PTY_SLAVE_MAJOR, index));

	sprintf(s, "%d", index);
	inode_lock(root->d_inode);
	dentry = d_alloc_name(root, s);
	if (dentry) {
		dentry->d_fsdata = priv;
		d_add(dentry, inode);
	} else {
		iput(inode);
		dentry = (struct dentry *)ERR_PTR(-ENOMEM);
	}
	inode_unlock(root->d_inode);
	return dentry;
}

void *devpts_get_priv(struct dentry *dentry)
{
	if (!is_devpts_sb(dentry->d_sb))
		return nullptr;
	return dentry->d_fsdata;
}

void devpts_pty_kill(struct dentry *dentry)
{
	WARN_ON_ONCE(!is_devpts_sb(dentry->d_sb));
	struct inode *root = dentry->d_sb->s_root->d_inode;
	inode_lock(root);
	dentry->d_fsdata = nullptr;
	drop_nlink(dentry->d_inode);
	d_drop(dentry);
	inode_unlock(root);
	dput(dentry); /* the reference creation made */
}

/* --- mount options ---------------------------------------------------------------------------- */

static int parse_mount_options(char *data, int op_remount, struct pts_mount_opts *opts)
{
	char *p, *next;

	opts->setuid = 0;
	opts->setgid = 0;
	opts->uid = GLOBAL_ROOT_UID;
	opts->gid = GLOBAL_ROOT_GID;
	opts->mode = DEVPTS_DEFAULT_MODE;
	opts->ptmxmode = DEVPTS_DEFAULT_PTMX_MODE;
	opts->max = NR_UNIX98_PTY_MAX;
	/* Only the initial mount namespace may use the reserve. */
	if (!op_remount)
		opts->reserve = current->nsproxy->mnt_ns == init_task.nsproxy->mnt_ns;

	for (p = data; p && *p; p = next) {
		next = strchr(p, ',');
		if (next)
			*next++ = '\0';
		if (!*p)
			continue;
		unsigned int v;
		int iv;
		if (!strncmp(p, "uid=", 4)) {
			if (kstrtouint(p + 4, 10, &v))
				return -EINVAL;
			kuid_t uid = make_kuid(current_user_ns(), v);
			if (!uid_valid(uid))
				return -EINVAL;
			opts->uid = uid;
			opts->setuid = 1;
		} else if (!strncmp(p, "gid=", 4)) {
			if (kstrtouint(p + 4, 10, &v))
				return -EINVAL;
			kgid_t gid = make_kgid(current_user_ns(), v);
			if (!gid_valid(gid))
				return -EINVAL;
			opts->gid = gid;
			opts->setgid = 1;
		} else if (!strncmp(p, "mode=", 5)) {
			if (kstrtouint(p + 5, 8, &v))
				return -EINVAL;
			opts->mode = (umode_t)(v & S_IALLUGO);
		} else if (!strncmp(p, "ptmxmode=", 9)) {
			if (kstrtouint(p + 9, 8, &v))
				return -EINVAL;
			opts->ptmxmode = (umode_t)(v & S_IALLUGO);
		} else if (!strcmp(p, "newinstance")) {
			/* Every mount is a new instance. */
		} else if (!strncmp(p, "max=", 4)) {
			if (kstrtoint(p + 4, 10, &iv) || iv < 0 || iv > NR_UNIX98_PTY_MAX)
				return -EINVAL;
			opts->max = iv;
		} else {
			pr_err("devpts: called with bogus options\n");
			return -EINVAL;
		}
	}
	return 0;
}

static int mknod_ptmx(struct super_block *sb)
{
	int mode;
	int rc = -ENOMEM;
	struct dentry *dentry;
	struct inode *inode;
	struct dentry *root = sb->s_root;
	struct pts_fs_info *fsi = DEVPTS_SB(sb);
	struct pts_mount_opts *opts = &fsi->mount_opts;

	inode_lock(root->d_inode);
	if (fsi->ptmx_dentry) {
		rc = 0;
		goto out;
	}
	dentry = d_alloc_name(root, "ptmx");
	if (!dentry) {
		pr_err("devpts: Unable to alloc dentry for ptmx node\n");
		goto out;
	}
	inode = new_inode(sb);
	if (!inode) {
		pr_err("devpts: Unable to alloc inode for ptmx node\n");
		dput(dentry);
		goto out;
	}
	inode->i_ino = 2;
	inode->i_mtime = inode->i_atime = inode->i_ctime = current_time(inode);
	mode = S_IFCHR | opts->ptmxmode;
	init_special_inode(inode, (umode_t)mode, MKDEV(TTYAUX_MAJOR, PTMX_MINOR));
	inode->i_uid = current_fsuid();
	inode->i_gid = current_fsgid();
	d_add(dentry, inode);
	fsi->ptmx_dentry = dentry;
	rc = 0;
out:
	inode_unlock(root->d_inode);
	return rc;
}

static void update_ptmx_mode(struct pts_fs_info *fsi)
{
	if (fsi->ptmx_dentry) {
		struct inode *inode = fsi->ptmx_dentry->d_inode;
		inode->i_mode = (umode_t)(S_IFCHR | fsi->mount_opts.ptmxmode);
	}
}

static int devpts_show_options(struct seq_file *seq, struct dentry *root)
{
	struct pts_fs_info *fsi = DEVPTS_SB(root->d_sb);
	struct pts_mount_opts *opts = &fsi->mount_opts;

	if (opts->setuid)
		seq_printf(seq, ",uid=%u", from_kuid_munged(&init_user_ns, opts->uid));
	if (opts->setgid)
		seq_printf(seq, ",gid=%u", from_kgid_munged(&init_user_ns, opts->gid));
	seq_printf(seq, ",mode=%03o", opts->mode);
	seq_printf(seq, ",ptmxmode=%03o", opts->ptmxmode);
	if (opts->max < NR_UNIX98_PTY_MAX)
		seq_printf(seq, ",max=%d", opts->max);
	return 0;
}

static int devpts_remount(struct super_block *sb, int *flags, char *data)
{
	struct pts_fs_info *fsi = DEVPTS_SB(sb);
	int err = parse_mount_options(data, 1, &fsi->mount_opts);
	/* Even a bad option resets the others and the ptmx node follows. */
	update_ptmx_mode(fsi);
	return err;
}

static const struct super_operations devpts_sops = {
	.statfs = simple_statfs,
	.remount_fs = devpts_remount,
	.show_options = devpts_show_options,
};

static struct pts_fs_info *new_pts_fs_info(struct super_block *sb)
{
	struct pts_fs_info *fsi = (struct pts_fs_info *)kzalloc(sizeof(*fsi), GFP_KERNEL);
	if (!fsi)
		return nullptr;
	ida_init(&fsi->allocated_ptys);
	fsi->mount_opts.mode = DEVPTS_DEFAULT_MODE;
	fsi->mount_opts.ptmxmode = DEVPTS_DEFAULT_PTMX_MODE;
	fsi->sb = sb;
	return fsi;
}

static int devpts_fill_super(struct super_block *s, void *data, int silent)
{
	struct inode *inode;
	int error;

	s->s_blocksize = 1024;
	s->s_blocksize_bits = 10;
	s->s_magic = DEVPTS_SUPER_MAGIC;
	s->s_op = &devpts_sops;
	s->s_d_op = &simple_dentry_operations;
	s->s_time_gran = 1;

	error = -ENOMEM;
	s->s_fs_info = new_pts_fs_info(s);
	if (!s->s_fs_info)
		return error;

	error = parse_mount_options((char *)data, 0, &DEVPTS_SB(s)->mount_opts);
	if (error)
		return error;

	error = -ENOMEM;
	inode = new_inode(s);
	if (!inode)
		return error;
	inode->i_ino = 1;
	inode->i_mtime = inode->i_atime = inode->i_ctime = current_time(inode);
	inode->i_mode = S_IFDIR | S_IRUGO | S_IXUGO | S_IWUSR;
	inode->i_op = &simple_dir_inode_operations;
	inode->i_fop = &simple_dir_operations;
	set_nlink(inode, 2);

	s->s_root = d_make_root(inode);
	if (!s->s_root) {
		pr_err("devpts: get root dentry failed\n");
		return error;
	}
	error = mknod_ptmx(s);
	if (error) {
		dput(s->s_root);
		s->s_root = nullptr;
	}
	return error;
}

/* A new instance for every mount; the options come as one string. */
static struct dentry *devpts_mount(struct file_system_type *fs_type, int flags,
				   const char *dev_name, void *data)
{
	return mount_nodev(fs_type, flags, data, devpts_fill_super);
}

static void devpts_kill_sb(struct super_block *sb)
{
	struct pts_fs_info *fsi = DEVPTS_SB(sb);
	if (fsi)
		ida_destroy(&fsi->allocated_ptys);
	kfree(fsi);
	sb->s_fs_info = nullptr;
	kill_litter_super(sb);
}

struct file_system_type devpts_fs_type = {
	.name = "devpts",
	.fs_flags = FS_USERNS_MOUNT,
	.mount = devpts_mount,
	.kill_sb = devpts_kill_sb,
};

static int __init init_devpts_fs(void)
{
	return register_filesystem(&devpts_fs_type);
}
device_initcall(init_devpts_fs);
