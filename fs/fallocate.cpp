/* Space allocation: fallocate and its checks before the file system's operation. */
#include <quarn/kernel.h>
#include <quarn/fs.h>
#include <quarn/file.h>
#include <quarn/security.h>
#include <quarn/syscalls.h>
#include <uapi/quarn/falloc.h>

int vfs_fallocate(struct file *file, int mode, loff_t offset, loff_t len)
{
	struct inode *inode = file_inode(file);

	if (offset < 0 || len <= 0)
		return -EINVAL;
	if (mode & ~FALLOC_SUPPORTED_MASK)
		return -EOPNOTSUPP;
	if ((mode & (FALLOC_PUNCH_HOLE | FALLOC_ZERO_RANGE)) == (FALLOC_PUNCH_HOLE | FALLOC_ZERO_RANGE))
		return -EOPNOTSUPP;
	if ((mode & FALLOC_PUNCH_HOLE) && !(mode & FALLOC_KEEP_SIZE))
		return -EOPNOTSUPP;
	if ((mode & FALLOC_COLLAPSE_RANGE) && (mode & ~FALLOC_COLLAPSE_RANGE))
		return -EINVAL;
	if ((mode & FALLOC_INSERT_RANGE) && (mode & ~FALLOC_INSERT_RANGE))
		return -EINVAL;
	if ((mode & FALLOC_UNSHARE_RANGE) && (mode & ~(FALLOC_UNSHARE_RANGE | FALLOC_KEEP_SIZE)))
		return -EINVAL;
	if (!(file->f_mode & FM_WRITE))
		return -EBADF;
	if ((mode & ~FALLOC_KEEP_SIZE) && IS_APPEND(inode))
		return -EPERM;
	if (IS_IMMUTABLE(inode))
		return -EPERM;
	if (IS_SWAPFILE(inode))
		return -ETXTBSY;
	int ret = security_file_permission(file, MAY_WRITE);
	if (ret)
		return ret;
	if (S_ISFIFO(inode->i_mode))
		return -ESPIPE;
	if (S_ISDIR(inode->i_mode))
		return -EISDIR;
	if (!S_ISREG(inode->i_mode) && !S_ISBLK(inode->i_mode))
		return -ENODEV;
	loff_t end;
	if (__builtin_add_overflow(offset, len, &end) || end > inode->i_sb->s_maxbytes)
		return -EFBIG;
	if (!file->f_op->fallocate)
		return -EOPNOTSUPP;
	return (int)file->f_op->fallocate(file, mode, offset, len);
}

long ksys_fallocate(int fd, int mode, loff_t offset, loff_t len)
{
	struct fd f = fdget(fd);
	if (!f.file)
		return -EBADF;
	long error = vfs_fallocate(f.file, mode, offset, len);
	fdput(f);
	return error;
}

static long sys_fallocate(int fd, int mode, loff_t offset, loff_t len)
{
	return ksys_fallocate(fd, mode, offset, len);
}

/* The 32-bit call passes offset and length in two registers each. */
static long ia32_fallocate(int fd, int mode, u32 offlo, u32 offhi, u32 lenlo, u32 lenhi)
{
	return ksys_fallocate(fd, mode, ((loff_t)offhi << 32) | offlo, ((loff_t)lenhi << 32) | lenlo);
}

SYSCALL_ENTRY64(__x64_sys_fallocate, sys_fallocate)
SYSCALL_ENTRY32(__ia32_compat_sys_x86_fallocate, ia32_fallocate)
