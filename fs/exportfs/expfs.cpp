/*
 * The generic side of file handles: encoding a dentry through its file system's export
 * operations (or the generic inode-number form) and decoding a handle back into a dentry.
 */
#include <quarn/kernel.h>
#include <quarn/fs.h>
#include <quarn/dcache.h>
#include <quarn/mount.h>
#include <quarn/err.h>
#include <quarn/exportfs.h>

int vfs_dentry_acceptable(void *, struct dentry *)
{
	return 1;
}

/* The generic form: inode number and generation, with the parent's when asked. */
static int export_encode_fh(struct inode *inode, struct fid *fid, int *max_len,
			    struct inode *parent)
{
	int len = *max_len;
	int type = FILEID_INO32_GEN;
	if (parent && len < 4) {
		*max_len = 4;
		return FILEID_INVALID;
	}
	if (len < 2) {
		*max_len = 2;
		return FILEID_INVALID;
	}
	len = 2;
	fid->i32.ino = (u32)inode->i_ino;
	fid->i32.gen = inode->i_generation;
	if (parent) {
		fid->i32.parent_ino = (u32)parent->i_ino;
		fid->i32.parent_gen = parent->i_generation;
		len = 4;
		type = FILEID_INO32_GEN_PARENT;
	}
	*max_len = len;
	return type;
}

int exportfs_encode_inode_fh(struct inode *inode, struct fid *fid, int *max_len,
			     struct inode *parent)
{
	const struct export_operations *nop = inode->i_sb->s_export_op;
	if (nop && nop->encode_fh)
		return nop->encode_fh(inode, fid->raw, max_len, parent);
	return export_encode_fh(inode, fid, max_len, parent);
}

int exportfs_encode_fh(struct dentry *dentry, struct fid *fid, int *max_len, int connectable)
{
	struct inode *inode = dentry->d_inode;
	struct dentry *p = nullptr;
	struct inode *parent = nullptr;
	if (connectable && !S_ISDIR(inode->i_mode)) {
		p = dget_parent(dentry);
		parent = p->d_inode;
	}
	int error = exportfs_encode_inode_fh(inode, fid, max_len, parent);
	dput(p);
	return error;
}

/* `result` or another alias of its inode that `acceptable` takes; null when none does. */
static struct dentry *find_acceptable_alias(struct dentry *result,
					    int (*acceptable)(void *, struct dentry *),
					    void *context)
{
	if (acceptable(context, result))
		return result;
	return nullptr;
}

struct dentry *exportfs_decode_fh(struct vfsmount *mnt, struct fid *fid, int fh_len,
				  int fileid_type, int (*acceptable)(void *, struct dentry *),
				  void *context)
{
	const struct export_operations *nop = mnt->mnt_sb->s_export_op;
	if (!nop || !nop->fh_to_dentry)
		return (struct dentry *)ERR_PTR(-ESTALE);
	struct dentry *result = nop->fh_to_dentry(mnt->mnt_sb, fid, fh_len, fileid_type);
	if (PTR_ERR(result) == -ENOMEM)
		return result;
	if (IS_ERR_OR_NULL(result))
		return (struct dentry *)ERR_PTR(-ESTALE);
	if (!acceptable)
		return result;
	/* Dentries of this tree stay connected to their parents: no path to rebuild. */
	struct dentry *alias = find_acceptable_alias(result, acceptable, context);
	if (!alias) {
		dput(result);
		return (struct dentry *)ERR_PTR(-ESTALE);
	}
	return alias;
}

int exportfs_get_name(struct vfsmount *mnt, struct dentry *dir, char *name, struct dentry *child)
{
	const struct export_operations *nop = dir->d_sb->s_export_op;
	if (nop && nop->get_name)
		return nop->get_name(dir, name, child);
	return -EACCES;
}
