/*
 * Sharing ranges between files: clone (share a range of one file's blocks with another) and
 * dedupe (share only where both ranges hold the same bytes). File systems implement the sharing
 * in their remap_file_range operation and may call generic_remap_file_range_prep for the checks
 * every remap needs; the rest of this file is the common path of the clone and dedupe ioctls.
 */
#include <quarn/kernel.h>
#include <quarn/fs.h>
#include <quarn/file.h>
#include <quarn/mount.h>
#include <quarn/pagemap.h>
#include <quarn/splice.h>
#include <quarn/security.h>
#include <quarn/fsnotify.h>
#include <quarn/sched.h>
#include <quarn/string.h>
#include <quarn/capability.h>
#include <quarn/err.h>
#include <quarn/printk.h>
#include <uapi/quarn/fs.h>

/* One dedupe request compares at most this much. */
#define DEDUPE_MAX_BYTES (1LL << 30)

int remap_verify_area(struct file *file, loff_t pos, loff_t len, bool write)
{
	if (unlikely(pos < 0 || len < 0))
		return -EINVAL;
	if (unlikely((u64)pos + (u64)len < (u64)pos || (loff_t)((u64)pos + (u64)len) < 0))
		return -EINVAL;
	return security_file_permission(file, write ? MAY_WRITE : MAY_READ);
}

/*
 * Alignment, size and overlap rules of a remap: both offsets on a block boundary of the input's
 * file system, the length a whole number of blocks unless the range ends at the input's end,
 * no range past the largest file size, no overlap inside one file.
 */
static int generic_remap_checks(struct file *file_in, loff_t pos_in, struct file *file_out,
				loff_t pos_out, loff_t *req_count, unsigned int remap_flags)
{
	struct inode *inode_in = file_inode(file_in);
	struct inode *inode_out = file_inode(file_out);
	u64 count = (u64)*req_count;
	u64 bs = inode_out->i_sb->s_blocksize ? inode_out->i_sb->s_blocksize : PAGE_SIZE;
	if (!IS_ALIGNED((u64)pos_in, bs) || !IS_ALIGNED((u64)pos_out, bs))
		return -EINVAL;
	if ((u64)pos_in + count < (u64)pos_in || (u64)pos_out + count < (u64)pos_out)
		return -EINVAL;
	loff_t size_in = i_size_read(inode_in);
	/* Dedupe needs the whole range inside the input; clone may be shortened to its end. */
	if ((loff_t)(pos_in + count) > size_in) {
		if (remap_flags & REMAP_DEDUPE)
			return -EINVAL;
		count = (u64)(size_in - pos_in);
	}
	if ((loff_t)(pos_out + count) < pos_out || pos_out + (loff_t)count > inode_out->i_sb->s_maxbytes)
		return -EFBIG;
	u64 bcount = count;
	if ((loff_t)(pos_in + count) == size_in)
		bcount = ALIGN((u64)size_in, bs) - (u64)pos_in;
	if (inode_in == inode_out && (u64)pos_out + bcount > (u64)pos_in &&
	    (u64)pos_out < (u64)pos_in + bcount)
		return -EINVAL;
	*req_count = (loff_t)count;
	return 0;
}

/* Reads one page of a file for comparison; an error pointer when it cannot be made up to date. */
static struct page *dedupe_get_page(struct inode *inode, loff_t offset)
{
	struct page *page = read_mapping_page(inode->i_mapping, (pgoff_t)(offset >> PAGE_SHIFT), nullptr);
	if (IS_ERR(page))
		return page;
	if (!PageUptodate(page)) {
		put_page(page);
		return (struct page *)ERR_PTR(-EIO);
	}
	return page;
}

/*
 * Compares two ranges page piece by page piece; *is_same is false at the first difference.
 * Both pages are locked in page-index order while they are compared, and a page that stopped
 * being up to date or left its file in the meantime counts as a difference.
 */
static int vfs_dedupe_file_range_compare(struct inode *src, loff_t srcoff, struct inode *dest,
					 loff_t destoff, loff_t len, bool *is_same)
{
	bool same = true;
	int error = 0;
	while (len) {
		loff_t src_poff = srcoff & (PAGE_SIZE - 1);
		loff_t dest_poff = destoff & (PAGE_SIZE - 1);
		loff_t cmp_len = min_t(loff_t, PAGE_SIZE - src_poff, PAGE_SIZE - dest_poff);
		cmp_len = min(cmp_len, len);
		if (cmp_len <= 0) {
			error = -EINVAL;
			break;
		}
		struct page *src_page = dedupe_get_page(src, srcoff);
		if (IS_ERR(src_page)) {
			error = (int)PTR_ERR(src_page);
			break;
		}
		struct page *dest_page = dedupe_get_page(dest, destoff);
		if (IS_ERR(dest_page)) {
			error = (int)PTR_ERR(dest_page);
			put_page(src_page);
			break;
		}
		/* Lower index first; the source first on equal indices; one lock for one page. */
		struct page *first = src_page, *second = dest_page;
		if (dest_page->index < src_page->index)
			first = dest_page, second = src_page;
		lock_page(first);
		if (second != first)
			lock_page(second);
		if (!PageUptodate(src_page) || !PageUptodate(dest_page) ||
		    src_page->mapping != src->i_mapping || dest_page->mapping != dest->i_mapping) {
			same = false;
		} else {
			const u8 *s = (const u8 *)page_address(src_page) + src_poff;
			const u8 *d = (const u8 *)page_address(dest_page) + dest_poff;
			if (memcmp(s, d, (size_t)cmp_len))
				same = false;
		}
		if (second != first)
			unlock_page(second);
		unlock_page(first);
		put_page(dest_page);
		put_page(src_page);
		if (!same)
			break;
		srcoff += cmp_len;
		destoff += cmp_len;
		len -= cmp_len;
	}
	*is_same = same;
	return error;
}

int generic_remap_file_range_prep(struct file *file_in, loff_t pos_in, struct file *file_out,
				  loff_t pos_out, loff_t *len, unsigned int remap_flags)
{
	struct inode *inode_in = file_inode(file_in);
	struct inode *inode_out = file_inode(file_out);

	/* Nothing to share with immutable or append-only files, nor between non-regular ones. */
	if (IS_IMMUTABLE(inode_out) || (IS_APPEND(inode_out) && !(remap_flags & REMAP_DEDUPE)))
		return -EPERM;
	if (S_ISDIR(inode_in->i_mode) || S_ISDIR(inode_out->i_mode))
		return -EISDIR;
	if (!S_ISREG(inode_in->i_mode) || !S_ISREG(inode_out->i_mode))
		return -EINVAL;

	loff_t isize = i_size_read(inode_in);
	if (*len == 0) {
		if ((remap_flags & REMAP_DEDUPE) || pos_in == isize)
			return 0;
		if (pos_in > isize)
			return -EINVAL;
		*len = isize - pos_in;
		if (*len == 0)
			return 0;
	}
	int ret = generic_remap_checks(file_in, pos_in, file_out, pos_out, len, remap_flags);
	if (ret)
		return ret;
	/* Dirty data of both ranges first reaches the file system. */
	ret = filemap_write_and_wait_range(inode_in->i_mapping, pos_in, pos_in + *len - 1);
	if (ret)
		return ret;
	ret = filemap_write_and_wait_range(inode_out->i_mapping, pos_out, pos_out + *len - 1);
	if (ret)
		return ret;
	if (remap_flags & REMAP_DEDUPE) {
		bool is_same = false;
		ret = vfs_dedupe_file_range_compare(inode_in, pos_in, inode_out, pos_out, *len,
						    &is_same);
		if (ret)
			return ret;
		if (!is_same)
			return -EBADE;
	}
	/* A tail that is not a whole block is shared only when it reaches the output's end. */
	u64 blkmask = (inode_in->i_sb->s_blocksize ? inode_in->i_sb->s_blocksize : PAGE_SIZE) - 1;
	if ((*len & (loff_t)blkmask) && pos_out + *len < i_size_read(inode_out)) {
		loff_t new_len = *len & ~(loff_t)blkmask;
		if (new_len != *len) {
			if (!(remap_flags & REMAP_MAY_SHORTEN))
				return (remap_flags & REMAP_DEDUPE) ? -EBADE : -EINVAL;
			*len = new_len;
		}
	}
	if (!(remap_flags & REMAP_DEDUPE))
		return file_modified(file_out);
	return 0;
}

loff_t do_clone_file_range(struct file *file_in, loff_t pos_in, struct file *file_out,
			   loff_t pos_out, loff_t len, unsigned int remap_flags)
{
	struct inode *inode_in = file_inode(file_in);
	struct inode *inode_out = file_inode(file_out);
	WARN_ON_ONCE(remap_flags & REMAP_DEDUPE);
	if (inode_in->i_sb != inode_out->i_sb)
		return -EXDEV;
	if (S_ISDIR(inode_in->i_mode) || S_ISDIR(inode_out->i_mode))
		return -EISDIR;
	if (!S_ISREG(inode_in->i_mode) || !S_ISREG(inode_out->i_mode))
		return -EINVAL;
	if (!(file_in->f_mode & FM_READ) || !(file_out->f_mode & FM_WRITE) ||
	    (file_out->f_flags & O_APPEND))
		return -EBADF;
	if (!file_in->f_op->remap_file_range)
		return -EOPNOTSUPP;
	int ret = remap_verify_area(file_in, pos_in, len, false);
	if (ret)
		return ret;
	ret = remap_verify_area(file_out, pos_out, len, true);
	if (ret)
		return ret;
	loff_t done = file_in->f_op->remap_file_range(file_in, pos_in, file_out, pos_out, len,
						       remap_flags);
	if (done < 0)
		return done;
	fsnotify_access(file_in);
	fsnotify_modify(file_out);
	return done;
}

loff_t vfs_clone_file_range(struct file *file_in, loff_t pos_in, struct file *file_out,
			    loff_t pos_out, loff_t len, unsigned int remap_flags)
{
	struct super_block *sb = file_inode(file_out)->i_sb;
	sb_start_write(sb);
	loff_t ret = do_clone_file_range(file_in, pos_in, file_out, pos_out, len, remap_flags);
	sb_end_write(sb);
	return ret;
}

/* May the caller share blocks into `file`? Writers, owners and administrators may. */
static bool allow_file_dedupe(struct file *file)
{
	if (capable(CAP_SYS_ADMIN))
		return true;
	if (file->f_mode & FM_WRITE)
		return true;
	struct inode *inode = file_inode(file);
	if (uid_eq(current_fsuid(), inode->i_uid))
		return true;
	return inode_permission(inode, MAY_WRITE) == 0;
}

loff_t vfs_dedupe_file_range_one(struct file *src_file, loff_t src_pos, struct file *dst_file,
				 loff_t dst_pos, loff_t len, unsigned int remap_flags)
{
	WARN_ON_ONCE(remap_flags & ~(REMAP_DEDUPE | REMAP_MAY_SHORTEN));
	loff_t ret = mnt_want_write_file(dst_file);
	if (ret)
		return ret;
	ret = remap_verify_area(dst_file, dst_pos, len, true);
	if (ret < 0)
		goto out_drop_write;
	ret = -EPERM;
	if (!allow_file_dedupe(dst_file))
		goto out_drop_write;
	ret = -EXDEV;
	if (src_file->f_path.mnt != dst_file->f_path.mnt)
		goto out_drop_write;
	ret = -EISDIR;
	if (S_ISDIR(file_inode(dst_file)->i_mode))
		goto out_drop_write;
	ret = -EINVAL;
	if (!dst_file->f_op->remap_file_range)
		goto out_drop_write;
	if (len == 0) {
		ret = 0;
		goto out_drop_write;
	}
	ret = dst_file->f_op->remap_file_range(src_file, src_pos, dst_file, dst_pos, len,
					       remap_flags | REMAP_DEDUPE);
out_drop_write:
	mnt_drop_write_file(dst_file);
	return ret;
}

int vfs_dedupe_file_range(struct file *file, struct file_dedupe_range *same)
{
	struct inode *src = file_inode(file);
	u16 count = same->dest_count;
	loff_t off = (loff_t)same->src_offset;
	u64 len = same->src_length;

	if (!(file->f_mode & FM_READ))
		return -EINVAL;
	if (same->reserved1 || same->reserved2)
		return -EINVAL;
	if (S_ISDIR(src->i_mode))
		return -EISDIR;
	if (!S_ISREG(src->i_mode))
		return -EINVAL;
	if (!file->f_op->remap_file_range)
		return -EOPNOTSUPP;
	int ret = remap_verify_area(file, off, (loff_t)len, false);
	if (ret < 0)
		return ret;
	if ((u64)off + len > (u64)i_size_read(src))
		return -EINVAL;
	/* Arbitrary cap on how much one request compares. */
	len = min_t(u64, len, (u64)DEDUPE_MAX_BYTES);

	for (u16 i = 0; i < count; i++) {
		same->info[i].bytes_deduped = 0ULL;
		same->info[i].status = DEDUPE_STATUS_SAME;
	}
	for (u16 i = 0; i < count; i++) {
		struct file_dedupe_range_info *info = &same->info[i];
		struct fd dst = fdget((unsigned int)info->dest_fd);
		if (!dst.file) {
			info->status = -EBADF;
			goto next_loop;
		}
		if (info->reserved) {
			info->status = -EINVAL;
			goto next_fdput;
		}
		{
			loff_t deduped = vfs_dedupe_file_range_one(file, off, dst.file,
								   (loff_t)info->dest_offset,
								   (loff_t)len, REMAP_MAY_SHORTEN);
			if (deduped == -EBADE)
				info->status = DEDUPE_STATUS_DIFFERS;
			else if (deduped < 0)
				info->status = (s32)deduped;
			else
				info->bytes_deduped = len;
		}
next_fdput:
		fdput(dst);
next_loop:
		if (fatal_signal_pending(current))
			break;
	}
	return 0;
}
