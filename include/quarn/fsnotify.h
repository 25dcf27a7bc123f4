/*
 * Notification hooks of the file-system operations: each tells a directory watching its
 * children first, then the object itself. Cheap when nothing is watched: the summary masks
 * of the inode and its parent are tested before anything else.
 */
#pragma once
#include <quarn/fsnotify_backend.h>
#include <quarn/dcache.h>
#include <quarn/path.h>
#include <quarn/fs.h>

/* Offers an event on an object to its parent directory, then to the object. */
static inline int fsnotify_parent(struct dentry *dentry, u32 mask, const void *data, int data_type)
{
	struct inode *inode = dentry->d_inode;
	if (S_ISDIR(inode->i_mode))
		mask |= FSN_ISDIR;
	int ret = __fsnotify_parent(data_type == EVENT_DATA_PATH ? (const struct path *)data : nullptr,
				    dentry, mask);
	if (ret)
		return ret;
	return fsnotify(inode, mask, data, data_type, nullptr, 0);
}

static inline int fsnotify_file(struct file *file, u32 mask)
{
	if (file->f_mode & FM_NONOTIFY)
		return 0;
	return fsnotify_parent(file->f_path.dentry, mask, &file->f_path, EVENT_DATA_PATH);
}

/* Permission events before an open or a read; a non-zero answer refuses the access. */
int fsnotify_perm(struct file *file, int mask);

static inline void fsnotify_access(struct file *file) { fsnotify_file(file, FSN_ACCESS); }
static inline void fsnotify_modify(struct file *file) { fsnotify_file(file, FSN_MODIFY); }
static inline void fsnotify_open(struct file *file)
{
	u32 mask = FSN_OPEN;
	if (file->f_mode & FM_EXEC)
		mask |= FSN_OPEN_EXEC;
	fsnotify_file(file, mask);
}
static inline void fsnotify_close(struct file *file)
{
	fsnotify_file(file, (file->f_mode & FM_WRITE) ? FSN_CLOSE_WRITE : FSN_CLOSE_NOWRITE);
}

/* Directory-entry events, raised on the directory with the entry's name. */
static inline void fsnotify_dirent(struct inode *dir, struct dentry *dentry, u32 mask)
{
	fsnotify(dir, mask, dentry->d_inode, EVENT_DATA_INODE, &dentry->d_name, 0);
}
static inline void fsnotify_create(struct inode *dir, struct dentry *dentry)
{
	fsnotify_dirent(dir, dentry, FSN_CREATE);
}
static inline void fsnotify_mkdir(struct inode *dir, struct dentry *dentry)
{
	fsnotify_dirent(dir, dentry, FSN_CREATE | FSN_ISDIR);
}
static inline void fsnotify_link(struct inode *dir, struct inode *inode, struct dentry *new_dentry)
{
	fsnotify(inode, FSN_ATTRIB, inode, EVENT_DATA_INODE, nullptr, 0);
	fsnotify(dir, FSN_CREATE, inode, EVENT_DATA_INODE, &new_dentry->d_name, 0);
}
/* The name is gone from the directory (called before the dentry turns negative). */
static inline void fsnotify_unlink(struct inode *dir, struct dentry *dentry)
{
	fsnotify(dir, FSN_DELETE, dentry->d_inode, EVENT_DATA_INODE, &dentry->d_name, 0);
}
static inline void fsnotify_rmdir(struct inode *dir, struct dentry *dentry)
{
	fsnotify(dir, FSN_DELETE | FSN_ISDIR, dentry->d_inode, EVENT_DATA_INODE, &dentry->d_name, 0);
}
/* The object itself is gone (its last link was removed). */
static inline void fsnotify_inoderemove(struct inode *inode)
{
	fsnotify(inode, FSN_DELETE_SELF, inode, EVENT_DATA_INODE, nullptr, 0);
	__fsnotify_inode_delete(inode);
}
static inline void fsnotify_link_count(struct inode *inode)
{
	fsnotify(inode, FSN_ATTRIB, inode, EVENT_DATA_INODE, nullptr, 0);
}
/*
 * A rename: old_name is the name the entry had in old_dir; moved is the dentry now under its
 * new name in new_dir; target is the inode it replaced, if any.
 */
void fsnotify_move(struct inode *old_dir, struct inode *new_dir, const struct qstr *old_name,
		   int isdir, struct inode *target, struct dentry *moved);

/* Attribute changes, from the set of changed SETATTR_ bits. */
void fsnotify_change(struct dentry *dentry, unsigned int ia_valid);
static inline void fsnotify_xattr(struct dentry *dentry)
{
	fsnotify_parent(dentry, FSN_ATTRIB, dentry->d_inode, EVENT_DATA_INODE);
}
