/* name_to_handle_at and open_by_handle_at: files named by handles instead of paths. */
#include <quarn/kernel.h>
#include <quarn/fs.h>
#include <quarn/file.h>
#include <quarn/dcache.h>
#include <quarn/mount.h>
#include <quarn/namei.h>
#include <quarn/slab.h>
#include <quarn/err.h>
#include <quarn/sched.h>
#include <quarn/fs_struct.h>
#include <quarn/capability.h>
#include <quarn/exportfs.h>
#include <quarn/syscalls.h>
#include <quarn/uaccess.h>
#include <asm/uaccess.h>
#include <uapi/quarn/fhandle.h>

static long do_sys_name_to_handle(const struct path *path, user_ptr<struct file_handle> ufh,
				  user_ptr<int> mnt_id)
{
	const struct export_operations *eop = path->dentry->d_sb->s_export_op;
	if (!eop || !eop->fh_to_dentry)
		return -EOPNOTSUPP;
	struct file_handle f_handle;
	if (copy_from_user(&f_handle, ufh, sizeof(struct file_handle)))
		return -EFAULT;
	if (f_handle.handle_bytes > MAX_HANDLE_SZ)
		return -EINVAL;
	struct file_handle *handle =
		(struct file_handle *)kzalloc(sizeof(struct file_handle) + f_handle.handle_bytes,
					      GFP_KERNEL);
	if (!handle)
		return -ENOMEM;
	int handle_dwords = f_handle.handle_bytes >> 2;
	int retval = exportfs_encode_fh(path->dentry, (struct fid *)handle->f_handle,
					&handle_dwords, 0);
	handle->handle_type = retval;
	handle->handle_bytes = handle_dwords * sizeof(u32);
	if (handle->handle_bytes > f_handle.handle_bytes || retval == FILEID_INVALID ||
	    retval == -ENOSPC) {
		/* Too small: only the header goes back, with the size that is needed. */
		retval = -EOVERFLOW;
		handle_dwords = 0;
	} else {
		retval = 0;
	}
	int id = real_mount(path->mnt)->mnt_id;
	if (copy_to_user(mnt_id, &id, sizeof(id)) ||
	    copy_to_user(ufh, handle, sizeof(struct file_handle) + handle_dwords * sizeof(u32)))
		retval = -EFAULT;
	kfree(handle);
	return retval;
}

static long sys_name_to_handle_at(int dfd, user_ptr<const char> name,
				  user_ptr<struct file_handle> handle, user_ptr<int> mnt_id,
				  int flag)
{
	if (flag & ~(AT_SYMLINK_FOLLOW | AT_EMPTY_PATH))
		return -EINVAL;
	unsigned int lookup_flags = (flag & AT_SYMLINK_FOLLOW) ? ND_FOLLOW : 0;
	if (flag & AT_EMPTY_PATH)
		lookup_flags |= ND_EMPTY;
	struct path path;
	long err = user_path_at(dfd, name, lookup_flags, &path);
	if (!err) {
		err = do_sys_name_to_handle(&path, handle, mnt_id);
		path_put(&path);
	}
	return err;
}
SYSCALL_ENTRY64(__x64_sys_name_to_handle_at, sys_name_to_handle_at)
SYSCALL_ENTRY32(__ia32_sys_name_to_handle_at, sys_name_to_handle_at)

static int get_path_from_fd(int fd, struct path *root)
{
	if (fd == AT_FDCWD) {
		struct fs_struct *fs = current->fs;
		spin_lock(&fs->lock);
		*root = fs->pwd;
		path_get(root);
		spin_unlock(&fs->lock);
		return 0;
	}
	struct fd f = fdget(fd);
	if (!f.file)
		return -EBADF;
	*root = f.file->f_path;
	path_get(root);
	fdput(f);
	return 0;
}

static int handle_to_path(int mountdirfd, user_ptr<struct file_handle> ufh, struct path *path)
{
	if (!capable(CAP_DAC_READ_SEARCH))
		return -EPERM;
	struct file_handle f_handle;
	if (copy_from_user(&f_handle, ufh, sizeof(struct file_handle)))
		return -EFAULT;
	if (f_handle.handle_bytes > MAX_HANDLE_SZ || f_handle.handle_bytes == 0)
		return -EINVAL;
	struct file_handle *handle =
		(struct file_handle *)kmalloc(sizeof(struct file_handle) + f_handle.handle_bytes,
					      GFP_KERNEL);
	if (!handle)
		return -ENOMEM;
	int retval = -EFAULT;
	*handle = f_handle;
	if (copy_from_user(handle->f_handle,
			   (user_ptr<const char>)ufh + sizeof(struct file_handle),
			   f_handle.handle_bytes))
		goto out;
	retval = get_path_from_fd(mountdirfd, path);
	if (retval)
		goto out;
	{
		int handle_dwords = f_handle.handle_bytes >> 2;
		struct dentry *d = exportfs_decode_fh(path->mnt, (struct fid *)handle->f_handle,
						      handle_dwords, handle->handle_type,
						      vfs_dentry_acceptable, nullptr);
		dput(path->dentry);
		if (IS_ERR(d)) {
			mntput(path->mnt);
			retval = PTR_ERR(d);
			goto out;
		}
		path->dentry = d;
	}
	retval = 0;
out:
	kfree(handle);
	return retval;
}

static long do_handle_open(int mountdirfd, user_ptr<struct file_handle> ufh, int open_flag)
{
	struct path path;
	long retval = handle_to_path(mountdirfd, ufh, &path);
	if (retval)
		return retval;
	int fd = get_unused_fd_flags(open_flag);
	if (fd < 0) {
		path_put(&path);
		return fd;
	}
	struct file *file = file_open_root(path.dentry, path.mnt, "", open_flag, 0);
	if (IS_ERR(file)) {
		put_unused_fd(fd);
		retval = PTR_ERR(file);
	} else {
		retval = fd;
		fd_install(fd, file);
	}
	path_put(&path);
	return retval;
}

static long sys_open_by_handle_at(int mountdirfd, user_ptr<struct file_handle> handle, int flags)
{
	return do_handle_open(mountdirfd, handle, flags | O_LARGEFILE);
}
SYSCALL_ENTRY64(__x64_sys_open_by_handle_at, sys_open_by_handle_at)

static long compat_sys_open_by_handle_at(int mountdirfd, user_ptr<struct file_handle> handle,
					 int flags)
{
	return do_handle_open(mountdirfd, handle, flags);
}
SYSCALL_ENTRY32(__ia32_compat_sys_open_by_handle_at, compat_sys_open_by_handle_at)
