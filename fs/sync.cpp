/*
 * Writing dirty data and metadata back on request: the whole system (sync), one file system
 * (syncfs, sync_filesystem), one file (fsync, fdatasync) and a byte range (sync_file_range).
 */
#include <quarn/kernel.h>
#include <quarn/fs.h>
#include <quarn/file.h>
#include <quarn/pagemap.h>
#include <quarn/dcache.h>
#include <quarn/writeback.h>
#include <quarn/backing-dev.h>
#include <quarn/slab.h>
#include <quarn/workqueue.h>
#include <quarn/syscalls.h>
#include "internal.h"

#define SFR_ALL (SFR_WAIT_BEFORE | SFR_WRITE | SFR_WAIT_AFTER)

static int __sync_filesystem(struct super_block *sb, int wait)
{
	if (wait)
		sync_inodes_sb(sb);
	else
		writeback_inodes_sb(sb, WB_REASON_SYNC);
	if (sb->s_op->sync_fs)
		return sb->s_op->sync_fs(sb, wait);
	return 0;
}

int sync_filesystem(struct super_block *sb)
{
	WARN_ON(!rwsem_is_locked(&sb->s_umount));
	if ((sb->s_flags & SB_RDONLY))
		return 0;
	int ret = __sync_filesystem(sb, 0);
	if (ret < 0)
		return ret;
	return __sync_filesystem(sb, 1);
}

/*
 * Calls f on every live super block with s_umount held for reading. An active reference keeps
 * the super block on the list while sb_lock is dropped.
 */
void iterate_supers(void (*f)(struct super_block *, void *), void *arg)
{
	struct super_block *sb, *prev = nullptr;
	spin_lock(&sb_lock);
	list_for_each_entry(sb, &super_blocks, s_list) {
		int active = atomic_read(&sb->s_active);
		do {
			if (!active)
				break;
		} while (!atomic_try_cmpxchg(&sb->s_active, &active, active + 1));
		if (!active)
			continue;
		spin_unlock(&sb_lock);
		if (prev)
			deactivate_super(prev);
		down_read(&sb->s_umount);
		if (sb->s_root && (sb->s_flags & SB_ACTIVE))
			f(sb, arg);
		up_read(&sb->s_umount);
		prev = sb;
		spin_lock(&sb_lock);
	}
	spin_unlock(&sb_lock);
	if (prev)
		deactivate_super(prev);
}

static void sync_inodes_one_sb(struct super_block *sb, void *arg)
{
	(void)arg;
	if (!(sb->s_flags & SB_RDONLY))
		sync_inodes_sb(sb);
}

static void sync_fs_one_sb(struct super_block *sb, void *arg)
{
	if (!(sb->s_flags & SB_RDONLY) && sb->s_op->sync_fs)
		(void)sb->s_op->sync_fs(sb, *(int *)arg);
}

void ksys_sync(void)
{
	int nowait = 0, wait = 1;
	wakeup_flusher_threads(WB_REASON_SYNC);
	iterate_supers(sync_inodes_one_sb, nullptr);
	iterate_supers(sync_fs_one_sb, &nowait);
	iterate_supers(sync_fs_one_sb, &wait);
	if (unlikely(laptop_mode))
		laptop_sync_completion();
}

void sync_filesystem_all(void)
{
	ksys_sync();
}

static void do_sync_work(struct work_struct *work)
{
	int nowait = 0;
	for (int i = 0; i < 2; i++) {
		iterate_supers(sync_inodes_one_sb, &nowait);
		iterate_supers(sync_fs_one_sb, &nowait);
	}
	pr_info("Emergency Sync complete\n");
	kfree(work);
}

void emergency_sync(void)
{
	struct work_struct *work = (struct work_struct *)kmalloc(sizeof(*work), GFP_ATOMIC);
	if (work) {
		INIT_WORK(work, do_sync_work);
		schedule_work(work);
	}
}

int vfs_fsync_range(struct file *file, loff_t start, loff_t end, int datasync)
{
	struct inode *inode = file->f_mapping->host;
	if (!file->f_op->fsync)
		return -EINVAL;
	if (!datasync && (inode->i_state & I_DIRTY_TIME))
		mark_inode_dirty_sync(inode);
	return file->f_op->fsync(file, start, end, datasync);
}

int vfs_fsync(struct file *file, int datasync)
{
	return vfs_fsync_range(file, 0, LLONG_MAX, datasync);
}

static long do_fsync(unsigned int fd, int datasync)
{
	struct fd f = fdget(fd);
	if (!f.file)
		return -EBADF;
	long ret = vfs_fsync(f.file, datasync);
	fdput(f);
	return ret;
}

int sync_file_range(struct file *file, loff_t offset, loff_t nbytes, unsigned int flags)
{
	if (flags & ~SFR_ALL)
		return -EINVAL;
	loff_t endbyte;
	if (offset < 0 || __builtin_add_overflow(offset, nbytes, &endbyte) || endbyte < 0 ||
	    endbyte < offset)
		return -EINVAL;
	if (nbytes == 0)
		endbyte = LLONG_MAX;
	else
		endbyte--; /* inclusive */

	umode_t i_mode = file_inode(file)->i_mode;
	if (!S_ISREG(i_mode) && !S_ISBLK(i_mode) && !S_ISDIR(i_mode) && !S_ISLNK(i_mode))
		return -ESPIPE;

	struct address_space *mapping = file->f_mapping;
	int ret = 0;
	if (flags & SFR_WAIT_BEFORE) {
		ret = filemap_fdatawait_range(mapping, offset, endbyte);
		if (ret < 0)
			return ret;
	}
	if (flags & SFR_WRITE) {
		int mode = (flags & SFR_ALL) == SFR_ALL ? WB_SYNC_ALL : WB_SYNC_NONE;
		ret = __filemap_fdatawrite_range(mapping, offset, endbyte, mode);
		if (ret < 0)
			return ret;
	}
	if (flags & SFR_WAIT_AFTER)
		ret = filemap_fdatawait_range(mapping, offset, endbyte);
	return ret;
}

long ksys_sync_file_range(int fd, loff_t offset, loff_t nbytes, unsigned int flags)
{
	struct fd f = fdget(fd);
	if (!f.file)
		return -EBADF;
	long ret = sync_file_range(f.file, offset, nbytes, flags);
	fdput(f);
	return ret;
}

static long sys_sync(void)
{
	ksys_sync();
	return 0;
}

static long sys_syncfs(int fd)
{
	struct fd f = fdget(fd);
	if (!f.file)
		return -EBADF;
	struct super_block *sb = f.file->f_path.dentry->d_sb;
	down_read(&sb->s_umount);
	long ret = sync_filesystem(sb);
	up_read(&sb->s_umount);
	fdput(f);
	return ret;
}

static long sys_fsync(unsigned int fd) { return do_fsync(fd, 0); }
static long sys_fdatasync(unsigned int fd) { return do_fsync(fd, 1); }

static long sys_sync_file_range(int fd, loff_t offset, loff_t nbytes, unsigned int flags)
{
	return ksys_sync_file_range(fd, offset, nbytes, flags);
}

/* The 32-bit form passes both 64-bit values in two registers each. */
static long ia32_sync_file_range(int fd, u32 offlo, u32 offhi, u32 nblo, u32 nbhi, int flags)
{
	return ksys_sync_file_range(fd, ((loff_t)offhi << 32) | offlo, ((loff_t)nbhi << 32) | nblo,
				    (unsigned int)flags);
}

SYSCALL_ENTRY64(__x64_sys_sync, sys_sync)
SYSCALL_ENTRY32(__ia32_sys_sync, sys_sync)
SYSCALL_ENTRY64(__x64_sys_syncfs, sys_syncfs)
SYSCALL_ENTRY32(__ia32_sys_syncfs, sys_syncfs)
SYSCALL_ENTRY64(__x64_sys_fsync, sys_fsync)
SYSCALL_ENTRY32(__ia32_sys_fsync, sys_fsync)
SYSCALL_ENTRY64(__x64_sys_fdatasync, sys_fdatasync)
SYSCALL_ENTRY32(__ia32_sys_fdatasync, sys_fdatasync)
SYSCALL_ENTRY64(__x64_sys_sync_file_range, sys_sync_file_range)
SYSCALL_ENTRY32(__ia32_compat_sys_x86_sync_file_range, ia32_sync_file_range)
