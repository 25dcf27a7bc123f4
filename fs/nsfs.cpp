/*
 * Namespace file system: the internal mount that namespace files will live on. Namespaces
 * themselves belong to the processes area; this holds the mount they need.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bootsteps.h>
#include <quarn/fs.h>
#include <quarn/fs_context.h>
#include <quarn/dcache.h>
#include <quarn/mount.h>
#include <quarn/err.h>
#include "internal.h"

#define NSFS_MAGIC 0x6e736673

struct vfsmount *nsfs_mnt;

static char *ns_dname(struct dentry *dentry, char *buffer, int buflen)
{
	return dynamic_dname(dentry, buffer, buflen, "%s:[%lu]", dentry->d_name.name,
			     d_inode(dentry)->i_ino);
}

static const struct dentry_operations ns_dentry_operations = {
	.d_delete = always_delete_dentry,
	.d_dname = ns_dname,
};

static const struct super_operations nsfs_ops = {
	.drop_inode = generic_delete_inode,
	.statfs = simple_statfs,
};

static int nsfs_init_fs_context(struct fs_context *fc)
{
	struct pseudo_fs_context *ctx = init_pseudo(fc, NSFS_MAGIC);
	if (!ctx)
		return -ENOMEM;
	ctx->ops = &nsfs_ops;
	ctx->dops = &ns_dentry_operations;
	return 0;
}

static struct file_system_type nsfs = {
	.name = "nsfs",
	.init_fs_context = nsfs_init_fs_context,
	.kill_sb = kill_anon_super,
};

void __init nsfs_init(void)
{
	nsfs_mnt = kern_mount(&nsfs);
	if (IS_ERR(nsfs_mnt))
		panic("can't set nsfs up\n");
	nsfs_mnt->mnt_sb->s_flags &= ~SB_NOUSER;
}
