/*
 * Opening and closing files, and the calls that change a file's size, mode, owner, or a
 * task's working directory and root.
 */
#include <quarn/dnotify.h>
#include <quarn/fsnotify.h>
#include <quarn/security.h>
#include <quarn/filelock.h>
#include <quarn/kernel.h>
#include <quarn/fs.h>
#include <quarn/fadvise.h>
#include <quarn/file.h>
#include <quarn/fdtable.h>
#include <quarn/fs_struct.h>
#include <quarn/namei.h>
#include <quarn/dcache.h>
#include <quarn/mount.h>
#include <quarn/pagemap.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/sched.h>
#include <quarn/syscalls.h>
#include <quarn/uaccess.h>
#include <quarn/err.h>
#include <quarn/uid16.h>
#include "internal.h"

/* --- write access to inodes --------------------------------------------------------------------- */

int get_write_access(struct inode *inode)
{
	int c = atomic_read(&inode->i_writecount);
	do {
		if (c < 0)
			return -ETXTBSY;
	} while (!atomic_try_cmpxchg(&inode->i_writecount, &c, c + 1));
	return 0;
}

void put_write_access(struct inode *inode)
{
	atomic_dec(&inode->i_writecount);
}

int deny_write_access(struct file *file)
{
	struct inode *inode = file_inode(file);
	int c = atomic_read(&inode->i_writecount);
	do {
		if (c > 0)
			return -ETXTBSY;
	} while (!atomic_try_cmpxchg(&inode->i_writecount, &c, c - 1));
	return 0;
}

void allow_write_access(struct file *file)
{
	if (file)
		atomic_inc(&file_inode(file)->i_writecount);
}

static bool special_file(umode_t mode)
{
	return S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode);
}

/* --- binding files to inodes -------------------------------------------------------------------- */

static const struct file_operations empty_fops = {};

static int do_dentry_open(struct file *f, struct inode *inode,
			  int (*open)(struct inode *, struct file *))
{
	int error;
	path_get(&f->f_path);
	f->f_inode = inode;
	f->f_mapping = inode->i_mapping;
	f->f_wb_err = errseq_sample(&f->f_mapping->wb_err);

	if (unlikely(f->f_flags & O_PATH_ONLY)) {
		f->f_mode = FM_PATH | FM_OPENED;
		f->f_op = &empty_fops;
		return 0;
	}
	f->f_mode |= FM_LSEEK | FM_PREAD | FM_PWRITE;
	if ((f->f_mode & FM_WRITE) && !special_file(inode->i_mode)) {
		error = get_write_access(inode);
		if (unlikely(error))
			goto cleanup_file;
		error = __mnt_want_write(f->f_path.mnt);
		if (unlikely(error)) {
			put_write_access(inode);
			goto cleanup_file;
		}
		f->f_mode |= FM_WRITER;
	}
	if (S_ISREG(inode->i_mode) || S_ISDIR(inode->i_mode))
		f->f_mode |= FM_ATOMIC_POS;
	f->f_op = inode->i_fop;
	if (WARN_ON(!f->f_op)) {
		error = -ENODEV;
		goto cleanup_all;
	}
	error = security_file_open(f);
	if (error)
		goto cleanup_all;
	error = break_lease(inode, f->f_flags);
	if (error)
		goto cleanup_all;
	if (!open)
		open = f->f_op->open;
	if (open) {
		error = open(inode, f);
		if (error)
			goto cleanup_all;
	}
	f->f_mode |= FM_OPENED;
	if ((f->f_mode & (FM_READ | FM_WRITE)) == FM_READ)
		atomic_inc(&inode->i_readcount);
	if ((f->f_mode & FM_READ) && likely(f->f_op->read || f->f_op->read_iter))
		f->f_mode |= FM_CAN_READ;
	if ((f->f_mode & FM_WRITE) && likely(f->f_op->write || f->f_op->write_iter))
		f->f_mode |= FM_CAN_WRITE;
	f->f_write_hint = 0;
	f->f_flags &= ~(O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC);
	file_ra_state_init(&f->f_ra, f->f_mapping->host->i_mapping);
	return 0;

cleanup_all:
	if (f->f_mode & FM_WRITER) {
		put_write_access(inode);
		__mnt_drop_write(f->f_path.mnt);
		f->f_mode &= ~FM_WRITER;
	}
cleanup_file:
	path_put(&f->f_path);
	f->f_path.mnt = nullptr;
	f->f_path.dentry = nullptr;
	f->f_inode = nullptr;
	return error;
}

int finish_open(struct file *file, struct dentry *dentry, int (*open)(struct inode *, struct file *))
{
	BUG_ON(file->f_mode & FM_OPENED);
	file->f_path.dentry = dentry;
	return do_dentry_open(file, d_backing_inode(dentry), open);
}

int finish_no_open(struct file *file, struct dentry *dentry)
{
	file->f_path.dentry = dentry;
	return 0;
}

int vfs_open(const struct path *path, struct file *file)
{
	file->f_path = *path;
	return do_dentry_open(file, d_backing_inode(path->dentry), nullptr);
}

struct file *dentry_open(const struct path *path, int flags, const struct cred *cred)
{
	struct file *f = alloc_empty_file(flags, cred);
	if (IS_ERR(f))
		return f;
	int error = vfs_open(path, f);
	if (error) {
		fput(f);
		return (struct file *)ERR_PTR(error);
	}
	return f;
}

struct file *file_open_name(struct filename *name, int flags, umode_t mode)
{
	struct open_flags op;
	int err = build_open_flags(flags, mode, &op);
	return err ? (struct file *)ERR_PTR(err) : do_filp_open(AT_FDCWD, name, &op);
}

struct file *filp_open(const char *filename, int flags, umode_t mode)
{
	struct filename *name = getname_kernel(filename);
	if (IS_ERR(name))
		return (struct file *)name;
	struct file *file = file_open_name(name, flags, mode);
	putname(name);
	return file;
}

struct file *file_open_root(struct dentry *dentry, struct vfsmount *mnt, const char *filename,
			    int flags, umode_t mode)
{
	struct open_flags op;
	int err = build_open_flags(flags, mode, &op);
	if (err)
		return (struct file *)ERR_PTR(err);
	return do_file_open_root(dentry, mnt, filename, &op);
}

int generic_file_open(struct inode *inode, struct file *filp)
{
	if (!(filp->f_flags & O_BIG_FILE) && i_size_read(inode) > (loff_t)MAX_NON_LFS)
		return -EOVERFLOW;
	return 0;
}

int nonseekable_open(struct inode *, struct file *filp)
{
	filp->f_mode &= ~(FM_LSEEK | FM_PREAD | FM_PWRITE);
	return 0;
}

int stream_open(struct inode *, struct file *filp)
{
	filp->f_mode &= ~(FM_LSEEK | FM_PREAD | FM_PWRITE | FM_ATOMIC_POS);
	filp->f_mode |= FM_STREAM;
	return 0;
}

char *file_path(struct file *filp, char *buf, int buflen)
{
	return d_path(&filp->f_path, buf, buflen);
}

int filp_close(struct file *filp, void *id)
{
	if (!file_count(filp)) {
		pr_err("VFS: Close: file count is 0\n");
		return 0;
	}
	int retval = 0;
	if (filp->f_op->flush)
		retval = filp->f_op->flush(filp, id);
	if (likely(!(filp->f_mode & FM_PATH))) {
		dnotify_flush(filp, id);
		locks_remove_posix(filp, id);
	}
	fput(filp);
	return retval;
}

/* --- the open calls ----------------------------------------------------------------------------- */

long do_sys_open_name(int dfd, struct filename *tmp, int flags, umode_t mode)
{
	struct open_flags op;
	int fd = build_open_flags(flags, mode, &op);
	if (fd) {
		putname(tmp);
		return fd;
	}
	if (IS_ERR(tmp))
		return PTR_ERR(tmp);
	fd = get_unused_fd_flags(flags);
	if (fd >= 0) {
		struct file *f = do_filp_open(dfd, tmp, &op);
		if (IS_ERR(f)) {
			put_unused_fd(fd);
			fd = PTR_ERR(f);
		} else {
			fsnotify_open(f);
			fd_install(fd, f);
		}
	}
	putname(tmp);
	return fd;
}

long do_sys_open(int dfd, const char *filename, int flags, umode_t mode)
{
	return do_sys_open_name(dfd, getname_kernel_flags(filename, 0), flags, mode);
}

long ksys_open(const char *filename, int flags, umode_t mode)
{
	return do_sys_open(AT_FDCWD, filename, flags | O_BIG_FILE, mode);
}

static long sys_open(user_ptr<const char> filename, int flags, umode_t mode)
{
	return do_sys_open_name(AT_FDCWD, getname(filename), flags | O_BIG_FILE, mode);
}

static long sys_openat(int dfd, user_ptr<const char> filename, int flags, umode_t mode)
{
	return do_sys_open_name(dfd, getname(filename), flags | O_BIG_FILE, mode);
}

static long sys_creat(user_ptr<const char> pathname, umode_t mode)
{
	return do_sys_open_name(AT_FDCWD, getname(pathname), O_CREAT | O_WRONLY | O_TRUNC | O_BIG_FILE,
				mode);
}

/* The 32-bit calls do not imply large-file access. */
static long compat_sys_open(user_ptr<const char> filename, int flags, umode_t mode)
{
	return do_sys_open_name(AT_FDCWD, getname(filename), flags, mode);
}

static long compat_sys_openat(int dfd, user_ptr<const char> filename, int flags, umode_t mode)
{
	return do_sys_open_name(dfd, getname(filename), flags, mode);
}

static long compat_sys_creat(user_ptr<const char> pathname, umode_t mode)
{
	return do_sys_open_name(AT_FDCWD, getname(pathname), O_CREAT | O_WRONLY | O_TRUNC, mode);
}

long ksys_close(unsigned int fd)
{
	int retval = __close_fd(current->files, fd);
	/* An interrupted flush still closed the descriptor: do not ask for a restart. */
	if (unlikely(retval == -ERESTARTSYS || retval == -ERESTARTNOINTR ||
		     retval == -ERESTARTNOHAND || retval == -ERESTART_RESTARTBLOCK))
		retval = -EINTR;
	return retval;
}

static long sys_close(unsigned int fd)
{
	return ksys_close(fd);
}

SYSCALL_ENTRY64(__x64_sys_open, sys_open)
SYSCALL_ENTRY32(__ia32_compat_sys_open, compat_sys_open)
SYSCALL_ENTRY64(__x64_sys_openat, sys_openat)
SYSCALL_ENTRY32(__ia32_compat_sys_openat, compat_sys_openat)
SYSCALL_ENTRY64(__x64_sys_creat, sys_creat)
SYSCALL_ENTRY32(__ia32_sys_creat, compat_sys_creat)
SYSCALL_ENTRY64(__x64_sys_close, sys_close)
SYSCALL_ENTRY32(__ia32_sys_close, sys_close)

/* --- truncation ---------------------------------------------------------------------------------- */

int do_truncate(struct dentry *dentry, loff_t length, unsigned int time_attrs, struct file *filp)
{
	if (length < 0)
		return -EINVAL;
	struct iattr newattrs = {};
	newattrs.ia_size = length;
	newattrs.ia_valid = SETATTR_SIZE | time_attrs;
	if (filp) {
		newattrs.ia_file = filp;
		newattrs.ia_valid |= SETATTR_FILE;
	}
	int ret = should_remove_suid(dentry);
	if (ret)
		newattrs.ia_valid |= ret | SETATTR_FORCE;
	inode_lock(dentry->d_inode);
	ret = notify_change(dentry, &newattrs, nullptr);
	inode_unlock(dentry->d_inode);
	return ret;
}

int vfs_truncate(const struct path *path, loff_t length)
{
	struct inode *inode = path->dentry->d_inode;
	if (S_ISDIR(inode->i_mode))
		return -EISDIR;
	if (!S_ISREG(inode->i_mode))
		return -EINVAL;
	int error = mnt_want_write(path->mnt);
	if (error)
		return error;
	error = inode_permission(inode, MAY_WRITE);
	if (error)
		goto mnt_drop_write_and_out;
	error = -EPERM;
	if (IS_APPEND(inode))
		goto mnt_drop_write_and_out;
	error = get_write_access(inode);
	if (error)
		goto mnt_drop_write_and_out;
	error = do_truncate(path->dentry, length, 0, nullptr);
	put_write_access(inode);
mnt_drop_write_and_out:
	mnt_drop_write(path->mnt);
	return error;
}

long do_sys_truncate_name(struct filename *name, loff_t length)
{
	if (length < 0) {
		putname(name);
		return -EINVAL;
	}
	struct path path;
	int error = filename_lookup(AT_FDCWD, name, ND_FOLLOW, &path, nullptr);
	if (!error) {
		error = vfs_truncate(&path, length);
		path_put(&path);
	}
	return error;
}

long do_sys_truncate(const char *pathname, loff_t length)
{
	return do_sys_truncate_name(getname_kernel_flags(pathname, 0), length);
}

long ksys_truncate(const char *pathname, loff_t length)
{
	return do_sys_truncate(pathname, length);
}

long do_sys_ftruncate(unsigned int fd, loff_t length, int small)
{
	if (length < 0)
		return -EINVAL;
	struct fd f = fdget(fd);
	if (!f.file)
		return -EBADF;
	long error = -EINVAL;
	struct inode *inode;
	struct dentry *dentry;
	/* O_BIG_FILE is forced on 64-bit calls; the small form keeps the 2 GiB limit. */
	if (f.file->f_flags & O_BIG_FILE)
		small = 0;
	dentry = f.file->f_path.dentry;
	inode = dentry->d_inode;
	if (!S_ISREG(inode->i_mode) || !(f.file->f_mode & FM_WRITE))
		goto out_putf;
	error = -EINVAL;
	if (small && length > (loff_t)MAX_NON_LFS)
		goto out_putf;
	error = -EPERM;
	if (IS_APPEND(file_inode(f.file)))
		goto out_putf;
	error = do_truncate(dentry, length, SETATTR_MTIME | SETATTR_CTIME, f.file);
out_putf:
	fdput(f);
	return error;
}

long ksys_ftruncate(unsigned int fd, unsigned long length)
{
	return do_sys_ftruncate(fd, length, 1);
}

static long sys_truncate(user_ptr<const char> path, long length)
{
	return do_sys_truncate_name(getname(path), length);
}

static long sys_ftruncate(unsigned int fd, unsigned long length)
{
	return do_sys_ftruncate(fd, length, 1);
}

static long compat_sys_truncate(user_ptr<const char> path, s32 length)
{
	return do_sys_truncate_name(getname(path), length);
}

static long compat_sys_ftruncate(unsigned int fd, u32 length)
{
	return do_sys_ftruncate(fd, length, 1);
}

/* The 32-bit x86 forms with the 64-bit length split over two registers. */
static long compat_sys_x86_truncate64(user_ptr<const char> path, u32 offset_low, u32 offset_high)
{
	return do_sys_truncate_name(getname(path), (loff_t)(((u64)offset_high << 32) | offset_low));
}

static long compat_sys_x86_ftruncate64(unsigned int fd, u32 offset_low, u32 offset_high)
{
	return do_sys_ftruncate(fd, (loff_t)(((u64)offset_high << 32) | offset_low), 1);
}

SYSCALL_ENTRY32(__ia32_compat_sys_x86_truncate64, compat_sys_x86_truncate64)
SYSCALL_ENTRY32(__ia32_compat_sys_x86_ftruncate64, compat_sys_x86_ftruncate64)
SYSCALL_ENTRY64(__x64_sys_truncate, sys_truncate)
SYSCALL_ENTRY32(__ia32_compat_sys_truncate, compat_sys_truncate)
SYSCALL_ENTRY64(__x64_sys_ftruncate, sys_ftruncate)
SYSCALL_ENTRY32(__ia32_compat_sys_ftruncate, compat_sys_ftruncate)

/* --- access ------------------------------------------------------------------------------------ */

long do_faccessat_name(int dfd, struct filename *name, int mode)
{
	if (mode & ~S_IRWXO) {
		putname(name);
		return -EINVAL;
	}
	/* Checked with the real identities: the processes area swaps them in once credentials exist. */
	struct path path;
	int res = filename_lookup(dfd, name, ND_FOLLOW, &path, nullptr);
	if (res)
		return res;
	struct inode *inode = d_backing_inode(path.dentry);
	if ((mode & MAY_EXEC) && S_ISREG(inode->i_mode)) {
		res = -EACCES;
		if (path_noexec(&path))
			goto out_path_release;
	}
	res = inode_permission(inode, mode | MAY_ACCESS_CALL);
	if (res || !(mode & S_IWOTH) || special_file(inode->i_mode))
		goto out_path_release;
	if (__mnt_is_readonly(path.mnt))
		res = -EROFS;
out_path_release:
	path_put(&path);
	return res;
}

long do_faccessat(int dfd, const char *filename, int mode)
{
	return do_faccessat_name(dfd, getname_kernel_flags(filename, 0), mode);
}

long ksys_access(const char *filename, int mode)
{
	return do_faccessat(AT_FDCWD, filename, mode);
}

static long sys_faccessat(int dfd, user_ptr<const char> filename, int mode)
{
	return do_faccessat_name(dfd, getname(filename), mode);
}

static long sys_access(user_ptr<const char> filename, int mode)
{
	return do_faccessat_name(AT_FDCWD, getname(filename), mode);
}

SYSCALL_ENTRY64(__x64_sys_faccessat, sys_faccessat)
SYSCALL_ENTRY32(__ia32_sys_faccessat, sys_faccessat)
SYSCALL_ENTRY64(__x64_sys_access, sys_access)
SYSCALL_ENTRY32(__ia32_sys_access, sys_access)

/* --- working directory and root ------------------------------------------------------------------ */

long do_chdir_name(struct filename *name)
{
	struct path path;
	int error = filename_lookup(AT_FDCWD, name, ND_FOLLOW | ND_DIRECTORY, &path, nullptr);
	if (error)
		return error;
	error = inode_permission(path.dentry->d_inode, MAY_EXEC | MAY_CHANGE_DIR);
	if (!error)
		set_fs_pwd(current->fs, &path);
	path_put(&path);
	return error;
}

long ksys_chdir(const char *filename)
{
	return do_chdir_name(getname_kernel_flags(filename, 0));
}

long ksys_fchdir(unsigned int fd)
{
	struct fd f = fdget_raw(fd);
	if (!f.file)
		return -EBADF;
	int error = -ENOTDIR;
	if (d_can_lookup(f.file->f_path.dentry)) {
		error = inode_permission(file_inode(f.file), MAY_EXEC | MAY_CHANGE_DIR);
		if (!error)
			set_fs_pwd(current->fs, &f.file->f_path);
	}
	fdput(f);
	return error;
}

long do_chroot_name(struct filename *name)
{
	struct path path;
	int error = filename_lookup(AT_FDCWD, name, ND_FOLLOW | ND_DIRECTORY, &path, nullptr);
	if (error)
		return error;
	error = inode_permission(path.dentry->d_inode, MAY_EXEC | MAY_CHANGE_DIR);
	if (error)
		goto dput_and_out;
	error = -EPERM;
	if (!capable(CAP_SYS_CHROOT))
		goto dput_and_out;
	set_fs_root(current->fs, &path);
	error = 0;
dput_and_out:
	path_put(&path);
	return error;
}

long ksys_chroot(const char *filename)
{
	return do_chroot_name(getname_kernel_flags(filename, 0));
}

static long sys_chdir(user_ptr<const char> filename)
{
	return do_chdir_name(getname(filename));
}

static long sys_fchdir(unsigned int fd)
{
	return ksys_fchdir(fd);
}

static long sys_chroot(user_ptr<const char> filename)
{
	return do_chroot_name(getname(filename));
}

SYSCALL_ENTRY64(__x64_sys_chdir, sys_chdir)
SYSCALL_ENTRY32(__ia32_sys_chdir, sys_chdir)
SYSCALL_ENTRY64(__x64_sys_fchdir, sys_fchdir)
SYSCALL_ENTRY32(__ia32_sys_fchdir, sys_fchdir)
SYSCALL_ENTRY64(__x64_sys_chroot, sys_chroot)
SYSCALL_ENTRY32(__ia32_sys_chroot, sys_chroot)

/* --- mode and owner ------------------------------------------------------------------------------ */

int chmod_common(const struct path *path, umode_t mode)
{
	struct inode *inode = path->dentry->d_inode;
	int error = mnt_want_write(path->mnt);
	if (error)
		return error;
	inode_lock(inode);
	struct iattr newattrs = {};
	newattrs.ia_mode = (mode & S_IALLUGO) | (inode->i_mode & ~S_IALLUGO);
	newattrs.ia_valid = SETATTR_MODE | SETATTR_CTIME;
	error = notify_change(path->dentry, &newattrs, nullptr);
	inode_unlock(inode);
	mnt_drop_write(path->mnt);
	return error;
}

long ksys_fchmod(unsigned int fd, umode_t mode)
{
	struct fd f = fdget(fd);
	if (!f.file)
		return -EBADF;
	int err = chmod_common(&f.file->f_path, mode);
	fdput(f);
	return err;
}

long do_fchmodat_name(int dfd, struct filename *name, umode_t mode)
{
	struct path path;
	int error = filename_lookup(dfd, name, ND_FOLLOW, &path, nullptr);
	if (!error) {
		error = chmod_common(&path, mode);
		path_put(&path);
	}
	return error;
}

long do_fchmodat(int dfd, const char *filename, umode_t mode)
{
	return do_fchmodat_name(dfd, getname_kernel_flags(filename, 0), mode);
}

long ksys_chmod(const char *filename, umode_t mode)
{
	return do_fchmodat(AT_FDCWD, filename, mode);
}

int chown_common(const struct path *path, uid_t user, gid_t group)
{
	struct inode *inode = path->dentry->d_inode;
	struct iattr newattrs = {};
	newattrs.ia_valid = SETATTR_CTIME;
	if (user != (uid_t)-1) {
		newattrs.ia_valid |= SETATTR_UID;
		newattrs.ia_uid = KUIDT_INIT(user);
	}
	if (group != (gid_t)-1) {
		newattrs.ia_valid |= SETATTR_GID;
		newattrs.ia_gid = KGIDT_INIT(group);
	}
	if (!S_ISDIR(inode->i_mode))
		newattrs.ia_valid |= SETATTR_KILL_SUID | SETATTR_KILL_SGID | SETATTR_KILL_PRIV;
	inode_lock(inode);
	int error = notify_change(path->dentry, &newattrs, nullptr);
	inode_unlock(inode);
	return error;
}

long do_fchownat_name(int dfd, struct filename *name, uid_t user, gid_t group, int flag)
{
	if ((flag & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH)) != 0) {
		putname(name);
		return -EINVAL;
	}
	int lookup_flags = (flag & AT_SYMLINK_NOFOLLOW) ? 0 : ND_FOLLOW;
	if (flag & AT_EMPTY_PATH)
		lookup_flags |= ND_EMPTY;
	struct path path;
	int error = filename_lookup(dfd, name, lookup_flags, &path, nullptr);
	if (error)
		return error;
	error = mnt_want_write(path.mnt);
	if (!error) {
		error = chown_common(&path, user, group);
		mnt_drop_write(path.mnt);
	}
	path_put(&path);
	return error;
}

long do_fchownat(int dfd, const char *filename, uid_t user, gid_t group, int flag)
{
	return do_fchownat_name(dfd,
				getname_kernel_flags(filename, (flag & AT_EMPTY_PATH) ? ND_EMPTY : 0),
				user, group, flag);
}

long ksys_chown(const char *filename, uid_t user, gid_t group)
{
	return do_fchownat(AT_FDCWD, filename, user, group, 0);
}

long ksys_lchown(const char *filename, uid_t user, gid_t group)
{
	return do_fchownat(AT_FDCWD, filename, user, group, AT_SYMLINK_NOFOLLOW);
}

long ksys_fchown(unsigned int fd, uid_t user, gid_t group)
{
	struct fd f = fdget(fd);
	if (!f.file)
		return -EBADF;
	int error = mnt_want_write_file(f.file);
	if (!error) {
		error = chown_common(&f.file->f_path, user, group);
		mnt_drop_write_file(f.file);
	}
	fdput(f);
	return error;
}

static long sys_chmod(user_ptr<const char> filename, umode_t mode)
{
	return do_fchmodat_name(AT_FDCWD, getname(filename), mode);
}

static long sys_fchmod(unsigned int fd, umode_t mode)
{
	return ksys_fchmod(fd, mode);
}

static long sys_fchmodat(int dfd, user_ptr<const char> filename, umode_t mode)
{
	return do_fchmodat_name(dfd, getname(filename), mode);
}

static long sys_chown(user_ptr<const char> filename, uid_t user, gid_t group)
{
	return do_fchownat_name(AT_FDCWD, getname(filename), user, group, 0);
}

static long sys_lchown(user_ptr<const char> filename, uid_t user, gid_t group)
{
	return do_fchownat_name(AT_FDCWD, getname(filename), user, group, AT_SYMLINK_NOFOLLOW);
}

static long sys_fchown(unsigned int fd, uid_t user, gid_t group)
{
	return ksys_fchown(fd, user, group);
}

static long sys_fchownat(int dfd, user_ptr<const char> filename, uid_t user, gid_t group, int flag)
{
	int empty = 0;
	struct filename *name = getname_flags(filename, (flag & AT_EMPTY_PATH) ? ND_EMPTY : 0, &empty);
	return do_fchownat_name(dfd, name, user, group, flag);
}

/* The 16-bit forms of the 32-bit table. */
static long sys_chown16(user_ptr<const char> filename, old_uid_t user, old_gid_t group)
{
	return do_fchownat_name(AT_FDCWD, getname(filename), low2highuid(user), low2highgid(group), 0);
}

static long sys_lchown16(user_ptr<const char> filename, old_uid_t user, old_gid_t group)
{
	return do_fchownat_name(AT_FDCWD, getname(filename), low2highuid(user), low2highgid(group),
				AT_SYMLINK_NOFOLLOW);
}

static long sys_fchown16(unsigned int fd, old_uid_t user, old_gid_t group)
{
	return ksys_fchown(fd, low2highuid(user), low2highgid(group));
}

SYSCALL_ENTRY32(__ia32_sys_chown16, sys_chown16)
SYSCALL_ENTRY32(__ia32_sys_lchown16, sys_lchown16)
SYSCALL_ENTRY32(__ia32_sys_fchown16, sys_fchown16)
SYSCALL_ENTRY64(__x64_sys_chmod, sys_chmod)
SYSCALL_ENTRY32(__ia32_sys_chmod, sys_chmod)
SYSCALL_ENTRY64(__x64_sys_fchmod, sys_fchmod)
SYSCALL_ENTRY32(__ia32_sys_fchmod, sys_fchmod)
SYSCALL_ENTRY64(__x64_sys_fchmodat, sys_fchmodat)
SYSCALL_ENTRY32(__ia32_sys_fchmodat, sys_fchmodat)
SYSCALL_ENTRY64(__x64_sys_chown, sys_chown)
SYSCALL_ENTRY32(__ia32_sys_chown, sys_chown)
SYSCALL_ENTRY64(__x64_sys_lchown, sys_lchown)
SYSCALL_ENTRY32(__ia32_sys_lchown, sys_lchown)
SYSCALL_ENTRY64(__x64_sys_fchown, sys_fchown)
SYSCALL_ENTRY32(__ia32_sys_fchown, sys_fchown)
SYSCALL_ENTRY64(__x64_sys_fchownat, sys_fchownat)
SYSCALL_ENTRY32(__ia32_sys_fchownat, sys_fchownat)

/* --- program execution's checks ------------------------------------------------------------------ */

bool path_noexec(const struct path *path)
{
	return (path->mnt->mnt_flags & MNT_NOEXEC) || (path->mnt->mnt_sb->s_iflags & SB_I_NOEXEC);
}

struct file *do_open_execat(int fd, struct filename *name, int flags)
{
	struct open_flags open_exec_flags = {
		.open_flag = O_BIG_FILE | O_RDONLY,
		.mode = 0,
		.acc_mode = MAY_EXEC,
		.intent = ND_OPEN,
		.lookup_flags = ND_FOLLOW,
	};
	if ((flags & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH)) != 0)
		return (struct file *)ERR_PTR(-EINVAL);
	if (flags & AT_SYMLINK_NOFOLLOW)
		open_exec_flags.lookup_flags &= ~ND_FOLLOW;
	if (flags & AT_EMPTY_PATH)
		open_exec_flags.lookup_flags |= ND_EMPTY;
	struct file *file = do_filp_open(fd, name, &open_exec_flags);
	if (IS_ERR(file))
		return file;
	int err = -EACCES;
	if (!S_ISREG(file_inode(file)->i_mode))
		goto exit;
	if (path_noexec(&file->f_path))
		goto exit;
	err = deny_write_access(file);
	if (err && (current->flags & PF_KTHREAD)) {
		/*
		 * A kernel thread's closes are finished by a work item: a writer that closed the
		 * file just before (the initramfs unpacker) may still count. Finish them and retry.
		 */
		flush_delayed_fput();
		err = deny_write_access(file);
	}
	if (err)
		goto exit;
	file->f_mode |= FM_EXEC;
	return file;
exit:
	fput(file);
	return (struct file *)ERR_PTR(err);
}

struct file *open_exec(const char *name)
{
	struct filename *filename = getname_kernel(name);
	if (IS_ERR(filename))
		return (struct file *)filename;
	struct file *f = do_open_execat(AT_FDCWD, filename, 0);
	putname(filename);
	return f;
}
