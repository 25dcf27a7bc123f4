/*
 * The proc file system: the "proc" type with its options, one super block per PID
 * namespace, the root directory that merges the entry tree with the process directories,
 * the "self" and "thread-self" links, and /proc's start-up.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bootsteps.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/err.h>
#include <quarn/kstrtox.h>
#include <quarn/fs_context.h>
#include <quarn/fs_parser.h>
#include <quarn/user_namespace.h>
#include <quarn/stat.h>
#include <quarn/printk.h>
#include <quarn/sched/task.h>
#include <quarn/mutex.h>
#include "internal.h"

struct proc_fs_context {
	struct pid_namespace *pid_ns;
	unsigned int mask;
	int hidepid;
	int gid;
};
#define PROC_OPT_GID     (1U << 0)
#define PROC_OPT_HIDEPID (1U << 1)

unsigned int self_inum, thread_self_inum;

static void proc_kfree(void *p) { kfree(p); }

static void proc_apply_options(struct proc_fs_info *fs_info, struct proc_fs_context *ctx)
{
	if (ctx->mask & PROC_OPT_GID)
		fs_info->pid_gid = KGIDT_INIT(ctx->gid);
	if (ctx->mask & PROC_OPT_HIDEPID)
		fs_info->hide_pid = ctx->hidepid;
}

enum proc_param {
	Opt_gid,
	Opt_hidepid,
};

static const struct fs_parameter_spec proc_param_specs[] = {
	fsparam_u32("gid", Opt_gid),
	fsparam_u32("hidepid", Opt_hidepid),
	{},
};

static const struct fs_parameter_description proc_fs_parameters = {
	.name = "proc",
	.specs = proc_param_specs,
	.enums = nullptr,
};

/* "gid=N" and "hidepid=N"; what the parser does not know goes back to the VFS. */
static int proc_parse_param(struct fs_context *fc, struct fs_parameter *param)
{
	struct proc_fs_context *ctx = (struct proc_fs_context *)fc->fs_private;
	struct fs_parse_result result;
	int opt = fs_parse(fc, &proc_fs_parameters, param, &result);
	if (opt < 0)
		return opt;
	switch (opt) {
	case Opt_gid:
		ctx->gid = (int)result.uint_32;
		break;
	case Opt_hidepid:
		if (result.uint_32 > HIDEPID_INVISIBLE)
			return invalf(fc, "proc: hidepid value must be between 0 and 2.\n");
		ctx->hidepid = (int)result.uint_32;
		break;
	default:
		return -EINVAL;
	}
	ctx->mask |= 1 << opt;
	return 0;
}

static struct dentry *proc_make_link(struct super_block *sb, const char *name, unsigned int inum,
				     const struct inode_operations *iops)
{
	struct inode *root_inode = d_inode(sb->s_root);
	inode_lock(root_inode);
	struct dentry *d = d_alloc_name(sb->s_root, name);
	if (d) {
		struct inode *inode = new_inode(sb);
		if (inode) {
			inode->i_ino = inum;
			inode->i_mtime = inode->i_atime = inode->i_ctime = current_time(inode);
			inode->i_mode = S_IFLNK | S_IRWXUGO;
			inode->i_uid = GLOBAL_ROOT_UID;
			inode->i_gid = GLOBAL_ROOT_GID;
			inode->i_op = iops;
			d_add(d, inode);
		} else {
			dput(d);
			d = nullptr;
		}
	}
	inode_unlock(root_inode);
	return d;
}

static const char *proc_self_get_link(struct dentry *dentry, struct inode *inode,
				      struct delayed_call *done)
{
	struct pid_namespace *ns = proc_sb_info(inode->i_sb)->pid_ns;
	if (current->flags & PF_KTHREAD)
		return (const char *)ERR_PTR(-EOPNOTSUPP);
	pid_t tgid = task_tgid_nr_ns(current, ns);
	if (!tgid)
		return (const char *)ERR_PTR(-ENOENT);
	char *name = (char *)kmalloc(11, dentry ? GFP_KERNEL : GFP_ATOMIC);
	if (unlikely(!name))
		return (const char *)ERR_PTR(dentry ? -ENOMEM : -ECHILD);
	snprintf(name, 11, "%u", (unsigned int)tgid);
	set_delayed_call(done, proc_kfree, name);
	return name;
}

static const char *proc_thread_self_get_link(struct dentry *dentry, struct inode *inode,
					     struct delayed_call *done)
{
	struct pid_namespace *ns = proc_sb_info(inode->i_sb)->pid_ns;
	if (current->flags & PF_KTHREAD)
		return (const char *)ERR_PTR(-EOPNOTSUPP);
	pid_t tgid = task_tgid_nr_ns(current, ns);
	pid_t pid = task_pid_nr_ns(current, ns);
	if (!pid)
		return (const char *)ERR_PTR(-ENOENT);
	char *name = (char *)kmalloc(10 + 6 + 10 + 1, dentry ? GFP_KERNEL : GFP_ATOMIC);
	if (unlikely(!name))
		return (const char *)ERR_PTR(dentry ? -ENOMEM : -ECHILD);
	snprintf(name, 27, "%u/task/%u", (unsigned int)tgid, (unsigned int)pid);
	set_delayed_call(done, proc_kfree, name);
	return name;
}

static const struct inode_operations proc_self_inode_operations = {
	.get_link = proc_self_get_link,
};

static const struct inode_operations proc_thread_self_inode_operations = {
	.get_link = proc_thread_self_get_link,
};

int proc_setup_self(struct super_block *sb)
{
	struct dentry *d = proc_make_link(sb, "self", self_inum, &proc_self_inode_operations);
	if (!d) {
		pr_err("proc_fill_super: can't allocate /proc/self\n");
		return -ENOMEM;
	}
	proc_sb_info(sb)->proc_self = d;
	return 0;
}

int proc_setup_thread_self(struct super_block *sb)
{
	struct dentry *d = proc_make_link(sb, "thread-self", thread_self_inum,
					  &proc_thread_self_inode_operations);
	if (!d) {
		pr_err("proc_fill_super: can't allocate /proc/thread-self\n");
		return -ENOMEM;
	}
	proc_sb_info(sb)->proc_thread_self = d;
	return 0;
}

/* The mounted instances: a released task's cached entries are dropped from each. */
static LIST_HEAD(proc_instances);
static DEFINE_MUTEX(proc_instances_lock);

void proc_for_each_instance(void (*fn)(struct proc_fs_info *fs_info, void *arg), void *arg)
{
	mutex_lock(&proc_instances_lock);
	struct proc_fs_info *fs_info;
	list_for_each_entry(fs_info, &proc_instances, instances)
		fn(fs_info, arg);
	mutex_unlock(&proc_instances_lock);
}

static int proc_fill_super(struct super_block *s, struct fs_context *fc)
{
	struct proc_fs_context *ctx = (struct proc_fs_context *)fc->fs_private;
	struct proc_fs_info *fs_info = (struct proc_fs_info *)kzalloc(sizeof(*fs_info), GFP_KERNEL);
	if (!fs_info)
		return -ENOMEM;
	fs_info->pid_ns = get_pid_ns(ctx->pid_ns);
	fs_info->pid_gid = GLOBAL_ROOT_GID;
	fs_info->sb = s;
	INIT_LIST_HEAD(&fs_info->instances);
	s->s_fs_info = fs_info;
	proc_apply_options(fs_info, ctx);

	s->s_iflags |= SB_I_USERNS_VISIBLE | SB_I_NOEXEC | SB_I_NODEV;
	s->s_flags |= SB_NOSUID | SB_NOEXEC | SB_NODIRATIME;
	s->s_blocksize = 1024;
	s->s_blocksize_bits = 10;
	s->s_magic = PROC_SUPER_MAGIC;
	s->s_op = &proc_sops;
	s->s_time_gran = 1;

	pde_get(&proc_root);
	struct inode *root_inode = proc_get_inode(s, &proc_root);
	if (!root_inode) {
		pr_err("proc_fill_super: get root inode failed\n");
		return -ENOMEM;
	}
	s->s_root = d_make_root(root_inode);
	if (!s->s_root) {
		pr_err("proc_fill_super: allocate dentry failed\n");
		return -ENOMEM;
	}
	int ret = proc_setup_self(s);
	if (!ret)
		ret = proc_setup_thread_self(s);
	if (ret)
		return ret;
	mutex_lock(&proc_instances_lock);
	list_add_tail(&fs_info->instances, &proc_instances);
	mutex_unlock(&proc_instances_lock);
	return 0;
}

static int proc_test_super(struct super_block *sb, struct fs_context *fc)
{
	struct proc_fs_context *ctx = (struct proc_fs_context *)fc->fs_private;
	return sb->s_fs_info && proc_sb_info(sb)->pid_ns == ctx->pid_ns;
}

static int proc_get_tree(struct fs_context *fc)
{
	struct super_block *sb = sget_fc(fc, proc_test_super, set_anon_super_fc);
	if (IS_ERR(sb))
		return (int)PTR_ERR(sb);
	if (!sb->s_root) {
		int err = proc_fill_super(sb, fc);
		if (err) {
			deactivate_locked_super(sb);
			return err;
		}
		sb->s_flags |= SB_ACTIVE;
	}
	fc->root = dget(sb->s_root);
	return 0;
}

static int proc_reconfigure(struct fs_context *fc)
{
	struct super_block *sb = fc->root->d_sb;
	proc_apply_options(proc_sb_info(sb), (struct proc_fs_context *)fc->fs_private);
	return 0;
}

static void proc_fs_context_free(struct fs_context *fc)
{
	struct proc_fs_context *ctx = (struct proc_fs_context *)fc->fs_private;
	if (ctx) {
		put_pid_ns(ctx->pid_ns);
		kfree(ctx);
	}
}

static const struct fs_context_operations proc_fs_context_ops = {
	.free = proc_fs_context_free,
	.parse_param = proc_parse_param,
	.get_tree = proc_get_tree,
	.reconfigure = proc_reconfigure,
};

static int proc_init_fs_context(struct fs_context *fc)
{
	struct proc_fs_context *ctx = (struct proc_fs_context *)kzalloc(sizeof(*ctx), GFP_KERNEL);
	if (!ctx)
		return -ENOMEM;
	ctx->pid_ns = get_pid_ns(task_active_pid_ns(current));
	/* The super block belongs to the user namespace that owns the PID namespace. */
	put_user_ns(fc->user_ns);
	fc->user_ns = get_user_ns(ctx->pid_ns->user_ns);
	fc->fs_private = ctx;
	fc->ops = &proc_fs_context_ops;
	return 0;
}

static void proc_kill_sb(struct super_block *sb)
{
	struct proc_fs_info *fs_info = proc_sb_info(sb);
	if (fs_info) {
		mutex_lock(&proc_instances_lock);
		list_del_init(&fs_info->instances);
		mutex_unlock(&proc_instances_lock);
		dput(fs_info->proc_self);
		dput(fs_info->proc_thread_self);
		fs_info->proc_self = fs_info->proc_thread_self = nullptr;
	}
	kill_anon_super(sb);
	if (fs_info) {
		put_pid_ns(fs_info->pid_ns);
		kfree(fs_info);
	}
}

static struct file_system_type proc_fs_type = {
	.name = "proc",
	.fs_flags = FS_USERNS_MOUNT,
	.init_fs_context = proc_init_fs_context,
	.parameters = &proc_fs_parameters,
	.kill_sb = proc_kill_sb,
};

static struct dentry *proc_root_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	struct dentry *res = proc_pid_lookup(dentry, flags);
	if (!res)
		return res;
	if (!IS_ERR(res))
		dput(res);
	return proc_lookup(dir, dentry, flags);
}

static int proc_root_readdir(struct file *file, struct dir_context *ctx)
{
	if (ctx->pos < 256) {
		int error = proc_readdir(file, ctx);
		if (unlikely(error <= 0))
			return error;
		ctx->pos = 256;
	}
	return proc_pid_readdir(file, ctx);
}

static int proc_root_getattr(const struct path *path, struct kstat *stat, u32 request_mask,
			     unsigned int query_flags)
{
	generic_fillattr(d_inode(path->dentry), stat);
	stat->nlink = proc_root.nlink + nr_processes();
	return 0;
}

static const struct file_operations proc_root_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_root_readdir,
};

static const struct inode_operations proc_root_inode_operations = {
	.lookup = proc_root_lookup,
	.getattr = proc_root_getattr,
};

struct proc_dir_entry *proc_tty_root;

void proc_root_init(void)
{
	proc_root.proc_iops = &proc_root_inode_operations;
	proc_root.proc_fops = &proc_root_operations;
	proc_init_kmemcache();
	set_proc_pid_nlink();
	if (proc_alloc_inum(&self_inum) || proc_alloc_inum(&thread_self_inum))
		pr_err("proc: no inode numbers for self and thread-self\n");
	proc_symlink("mounts", nullptr, "self/mounts");
	proc_net_init();
	proc_mkdir("fs", nullptr);
	proc_mkdir("driver", nullptr);
	proc_create_mount_point("fs/nfsd");
	proc_tty_init();
	proc_mkdir("bus", nullptr);
	proc_sys_init();
	if (register_filesystem(&proc_fs_type))
		pr_err("proc: cannot register the file system\n");
}
