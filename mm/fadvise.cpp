/* Access-pattern advice for an open file: readahead size, prefetching and dropping pages. */
#include <quarn/kernel.h>
#include <quarn/fs.h>
#include <quarn/file.h>
#include <quarn/mm.h>
#include <quarn/pagemap.h>
#include <quarn/pagevec.h>
#include <quarn/swap.h>
#include <quarn/backing-dev.h>
#include <quarn/writeback.h>
#include <quarn/fadvise.h>
#include <quarn/syscalls.h>

int generic_fadvise(struct file *file, loff_t offset, loff_t len, int advice)
{
	struct inode *inode = file_inode(file);
	if (S_ISFIFO(inode->i_mode))
		return -ESPIPE;
	struct address_space *mapping = file->f_mapping;
	if (!mapping || len < 0)
		return -EINVAL;

	struct backing_dev_info *bdi = inode_to_bdi(mapping->host);
	if (bdi == &noop_backing_dev_info) {
		/* Memory-only files: nothing to read ahead or to drop. */
		if (advice < POSIX_FADV_NORMAL || advice > POSIX_FADV_DONTNEED)
			return -EINVAL;
		return 0;
	}

	loff_t endbyte;
	if (!len || __builtin_add_overflow(offset, len, &endbyte) || endbyte < 0)
		endbyte = LLONG_MAX;
	else
		endbyte--; /* inclusive */

	switch (advice) {
	case POSIX_FADV_NORMAL:
		file->f_ra.ra_pages = (unsigned int)bdi->ra_pages;
		spin_lock(&file->f_lock);
		file->f_mode &= ~FM_RANDOM;
		spin_unlock(&file->f_lock);
		break;
	case POSIX_FADV_RANDOM:
		spin_lock(&file->f_lock);
		file->f_mode |= FM_RANDOM;
		spin_unlock(&file->f_lock);
		break;
	case POSIX_FADV_SEQUENTIAL:
		file->f_ra.ra_pages = (unsigned int)(bdi->ra_pages * 2);
		spin_lock(&file->f_lock);
		file->f_mode &= ~FM_RANDOM;
		spin_unlock(&file->f_lock);
		break;
	case POSIX_FADV_WILLNEED: {
		pgoff_t start_index = (pgoff_t)(offset >> PAGE_SHIFT);
		pgoff_t end_index = (pgoff_t)(endbyte >> PAGE_SHIFT);
		unsigned long nrpages = end_index - start_index + 1;
		if (!nrpages)
			nrpages = ~0UL;
		(void)force_page_cache_readahead(mapping, file, start_index, nrpages);
		break;
	}
	case POSIX_FADV_NOREUSE:
		break;
	case POSIX_FADV_DONTNEED: {
		(void)__filemap_fdatawrite_range(mapping, offset, endbyte, WB_SYNC_NONE);
		pgoff_t start_index = (pgoff_t)((offset + (PAGE_SIZE - 1)) >> PAGE_SHIFT);
		pgoff_t end_index = (pgoff_t)(endbyte >> PAGE_SHIFT);
		/* Only whole pages, unless the range runs to the end of the file. */
		if ((endbyte & ~PAGE_MASK) != ~PAGE_MASK && endbyte != inode->i_size - 1) {
			if (end_index == 0)
				break;
			end_index--;
		}
		if (end_index >= start_index) {
			lru_add_drain();
			unsigned long count = invalidate_mapping_pages(mapping, start_index, end_index);
			if (count < end_index - start_index + 1) {
				lru_add_drain_all();
				(void)invalidate_mapping_pages(mapping, start_index, end_index);
			}
		}
		break;
	}
	default:
		return -EINVAL;
	}
	return 0;
}

int vfs_fadvise(struct file *file, loff_t offset, loff_t len, int advice)
{
	if (file->f_op->fadvise)
		return file->f_op->fadvise(file, offset, len, advice);
	return generic_fadvise(file, offset, len, advice);
}

long ksys_fadvise64_64(int fd, loff_t offset, loff_t len, int advice)
{
	struct fd f = fdget(fd);
	if (!f.file)
		return -EBADF;
	long ret = vfs_fadvise(f.file, offset, len, advice);
	fdput(f);
	return ret;
}

static long sys_fadvise64(int fd, loff_t offset, size_t len, int advice)
{
	return ksys_fadvise64_64(fd, offset, (loff_t)len, advice);
}

/* The 32-bit calls join the 64-bit offset (and length) from register pairs. */
static long ia32_fadvise64(int fd, u32 offlo, u32 offhi, u32 len, int advice)
{
	return ksys_fadvise64_64(fd, ((loff_t)offhi << 32) | offlo, len, advice);
}

static long ia32_fadvise64_64(int fd, u32 offlo, u32 offhi, u32 lenlo, u32 lenhi, int advice)
{
	return ksys_fadvise64_64(fd, ((loff_t)offhi << 32) | offlo, ((loff_t)lenhi << 32) | lenlo,
				 advice);
}

SYSCALL_ENTRY64(__x64_sys_fadvise64, sys_fadvise64)
SYSCALL_ENTRY32(__ia32_compat_sys_x86_fadvise64, ia32_fadvise64)
SYSCALL_ENTRY32(__ia32_compat_sys_x86_fadvise64_64, ia32_fadvise64_64)
