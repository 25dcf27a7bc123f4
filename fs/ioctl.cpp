/*
 * ioctl: the commands every file understands (descriptor flags, freezing, extent maps, block
 * maps, clone and dedupe, preallocation), then the file's own; and the 32-bit door, which lets
 * commands with identical layouts through, translates a few legacy driver commands whose records
 * differ for 32-bit callers, and otherwise asks the file's compat_ioctl.
 */
#include <quarn/kernel.h>
#include <quarn/fs.h>
#include <quarn/file.h>
#include <quarn/sched.h>
#include <quarn/syscalls.h>
#include <quarn/uaccess.h>
#include <quarn/security.h>
#include <quarn/capability.h>
#include <quarn/splice.h>
#include <quarn/pagemap.h>
#include <quarn/slab.h>
#include <quarn/sort.h>
#include <quarn/init.h>
#include <quarn/compat_ioctl.h>
#include <asm/uaccess.h>
#include <quarn/err.h>
#include <uapi/quarn/fs.h>
#include <uapi/quarn/ioctls.h>
#include <uapi/quarn/falloc.h>
#include "internal.h"


long vfs_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	if (!filp->f_op->unlocked_ioctl)
		return -ENOTTY;
	long error = filp->f_op->unlocked_ioctl(filp, cmd, arg);
	if (error == -ENOIOCTLCMD)
		error = -ENOTTY;
	return error;
}

/* --- block maps and extent maps ----------------------------------------------------------- */

sector_t bmap(struct inode *inode, sector_t block)
{
	const struct address_space_operations *a_ops = inode->i_mapping->a_ops;
	if (!a_ops || !a_ops->bmap)
		return 0;
	return a_ops->bmap(inode->i_mapping, block);
}

static int ioctl_fibmap(struct file *filp, user_ptr<int> p)
{
	struct address_space *mapping = filp->f_mapping;
	if (!mapping->a_ops || !mapping->a_ops->bmap)
		return -EINVAL;
	if (!capable(CAP_SYS_RAWIO))
		return -EPERM;
	int block;
	if (get_user(block, p))
		return -EFAULT;
	int res = (int)mapping->a_ops->bmap(mapping, (sector_t)(unsigned int)block);
	return put_user(res, p);
}

int fiemap_fill_next_extent(struct fiemap_extent_info *fieinfo, u64 logical, u64 phys, u64 len,
			    u32 flags)
{
	if (fieinfo->fi_extents_max == 0) {
		fieinfo->fi_extents_mapped++;
		return (flags & FIEMAP_EXTENT_LAST) ? 1 : 0;
	}
	if (fieinfo->fi_extents_mapped >= fieinfo->fi_extents_max)
		return 1;
	if (flags & FIEMAP_EXTENT_DELALLOC)
		flags |= FIEMAP_EXTENT_UNKNOWN;
	if (flags & FIEMAP_EXTENT_DATA_ENCRYPTED)
		flags |= FIEMAP_EXTENT_ENCODED;
	if (flags & (FIEMAP_EXTENT_DATA_TAIL | FIEMAP_EXTENT_DATA_INLINE))
		flags |= FIEMAP_EXTENT_NOT_ALIGNED;

	struct fiemap_extent extent = {};
	extent.fe_logical = logical;
	extent.fe_physical = phys;
	extent.fe_length = len;
	extent.fe_flags = flags;
	if (copy_to_user(fieinfo->fi_extents_start + fieinfo->fi_extents_mapped, &extent,
			 sizeof(extent)))
		return -EFAULT;
	fieinfo->fi_extents_mapped++;
	if (fieinfo->fi_extents_mapped == fieinfo->fi_extents_max)
		return 1;
	return (flags & FIEMAP_EXTENT_LAST) ? 1 : 0;
}

int fiemap_check_flags(struct fiemap_extent_info *fieinfo, u32 fs_flags)
{
	u32 incompat = fieinfo->fi_flags & ~(FIEMAP_FLAGS_COMPAT & fs_flags);
	if (incompat) {
		fieinfo->fi_flags = incompat;
		return -EBADR;
	}
	return 0;
}

/* The largest extent count whose 56-byte records still fit in 32 bits of size. */
#define FIEMAP_MAX_EXTENTS (UINT32_MAX / sizeof(struct fiemap_extent))

/* Bounds the asked range by the largest file size of the super block. */
static int fiemap_check_ranges(struct super_block *sb, u64 start, u64 len, u64 *new_len)
{
	u64 maxbytes = (u64)sb->s_maxbytes;
	*new_len = len;
	if (len == 0)
		return -EINVAL;
	if (start > maxbytes)
		return -EFBIG;
	if (len > maxbytes || (maxbytes - len) < start)
		*new_len = maxbytes - start;
	return 0;
}

static int ioctl_fiemap(struct file *filp, user_ptr<struct fiemap> ufiemap)
{
	struct inode *inode = file_inode(filp);
	if (!inode->i_op->fiemap)
		return -EOPNOTSUPP;
	struct fiemap fiemap;
	if (copy_from_user(&fiemap, ufiemap, sizeof(fiemap)))
		return -EFAULT;
	if (fiemap.fm_extent_count > FIEMAP_MAX_EXTENTS)
		return -EINVAL;
	u64 len;
	int error = fiemap_check_ranges(inode->i_sb, fiemap.fm_start, fiemap.fm_length, &len);
	if (error)
		return error;

	struct fiemap_extent_info fieinfo = {};
	fieinfo.fi_flags = fiemap.fm_flags;
	fieinfo.fi_extents_max = fiemap.fm_extent_count;
	fieinfo.fi_extents_start = user_ptr<struct fiemap_extent>(ufiemap.addr() + sizeof(struct fiemap));
	if (fiemap.fm_extent_count != 0 &&
	    !access_ok(fieinfo.fi_extents_start,
		       (unsigned long)fieinfo.fi_extents_max * sizeof(struct fiemap_extent)))
		return -EFAULT;
	if (fieinfo.fi_flags & FIEMAP_FLAG_SYNC) {
		error = filemap_write_and_wait(inode->i_mapping);
		if (error)
			return error;
	}
	error = inode->i_op->fiemap(inode, &fieinfo, fiemap.fm_start, len);
	fiemap.fm_flags = fieinfo.fi_flags;
	fiemap.fm_mapped_extents = fieinfo.fi_extents_mapped;
	if (copy_to_user(ufiemap, &fiemap, sizeof(fiemap)))
		error = -EFAULT;
	return error;
}

/* --- clone, dedupe, preallocation -------------------------------------------------------- */

static long ioctl_file_clone(struct file *dst_file, unsigned long srcfd, u64 off, u64 olen,
			     u64 destoff)
{
	struct fd src_file = fdget((unsigned int)srcfd);
	if (!src_file.file)
		return -EBADF;
	long ret = -EXDEV;
	if (src_file.file->f_path.mnt != dst_file->f_path.mnt)
		goto fdput;
	{
		loff_t cloned = vfs_clone_file_range(src_file.file, (loff_t)off, dst_file,
						     (loff_t)destoff, (loff_t)olen, 0);
		if (cloned < 0)
			ret = cloned;
		else if (olen && (u64)cloned != olen)
			ret = -EINVAL;
		else
			ret = 0;
	}
fdput:
	fdput(src_file);
	return ret;
}

static long ioctl_file_clone_range(struct file *file, user_ptr<struct file_clone_range> argp)
{
	struct file_clone_range args;
	if (copy_from_user(&args, argp, sizeof(args)))
		return -EFAULT;
	return ioctl_file_clone(file, (unsigned long)args.src_fd, args.src_offset, args.src_length,
				args.dest_offset);
}

static long ioctl_file_dedupe_range(struct file *file, user_ptr<struct file_dedupe_range> argp)
{
	u16 count;
	if (get_user(count, user_ptr<u16>(argp.addr() + offsetof(struct file_dedupe_range, dest_count))))
		return -EFAULT;
	size_t size = offsetof(struct file_dedupe_range, info) +
		      (size_t)count * sizeof(struct file_dedupe_range_info);
	if (size > PAGE_SIZE)
		return -ENOMEM;
	auto *same = (struct file_dedupe_range *)kmalloc(size, GFP_KERNEL);
	if (!same)
		return -ENOMEM;
	long ret = -EFAULT;
	if (copy_from_user(same, argp, size))
		goto out;
	/* The count read first is the one the buffer was sized for. */
	same->dest_count = count;
	ret = vfs_dedupe_file_range(file, same);
	if (ret)
		goto out;
	if (copy_to_user(argp, same, size))
		ret = -EFAULT;
out:
	kfree(same);
	return ret;
}

int ioctl_preallocate(struct file *filp, user_ptr<struct space_resv> argp)
{
	struct inode *inode = file_inode(filp);
	struct space_resv sr;
	if (copy_from_user(&sr, argp, sizeof(sr)))
		return -EFAULT;
	switch (sr.l_whence) {
	case 0: /* SEEK_SET */
		break;
	case 1: /* SEEK_CUR */
		sr.l_start += filp->f_pos;
		break;
	case 2: /* SEEK_END */
		sr.l_start += i_size_read(inode);
		break;
	default:
		return -EINVAL;
	}
	return vfs_fallocate(filp, FALLOC_KEEP_SIZE, sr.l_start, sr.l_len);
}

/* --- freezing ------------------------------------------------------------------------------ */

static int ioctl_fsfreeze(struct file *filp)
{
	struct super_block *sb = file_inode(filp)->i_sb;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (!sb->s_op->freeze_fs && !sb->s_op->freeze_super)
		return -EOPNOTSUPP;
	if (sb->s_op->freeze_super)
		return sb->s_op->freeze_super(sb);
	return freeze_super(sb);
}

static int ioctl_fsthaw(struct file *filp)
{
	struct super_block *sb = file_inode(filp)->i_sb;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (sb->s_op->thaw_super)
		return sb->s_op->thaw_super(sb);
	return thaw_super(sb);
}

static int ioctl_fionbio(struct file *filp, user_ptr<int> argp)
{
	int on;
	if (get_user(on, argp))
		return -EFAULT;
	spin_lock(&filp->f_lock);
	if (on)
		filp->f_flags |= O_NONBLOCK;
	else
		filp->f_flags &= ~O_NONBLOCK;
	spin_unlock(&filp->f_lock);
	return 0;
}

static int ioctl_fioasync(unsigned int fd, struct file *filp, user_ptr<int> argp)
{
	int on;
	if (get_user(on, argp))
		return -EFAULT;
	unsigned int flag = on ? O_ASYNC_NOTIFY : 0;
	if ((flag ^ filp->f_flags) & O_ASYNC_NOTIFY) {
		if (!filp->f_op->fasync)
			return -ENOTTY;
		int error = filp->f_op->fasync(fd, filp, on);
		spin_lock(&filp->f_lock);
		if (error >= 0)
			filp->f_flags = (filp->f_flags & ~O_ASYNC_NOTIFY) | flag;
		spin_unlock(&filp->f_lock);
		return error < 0 ? error : 0;
	}
	return 0;
}

static long do_vfs_ioctl(struct file *filp, unsigned int fd, unsigned int cmd, unsigned long arg)
{
	user_ptr<int> argp(arg);
	struct inode *inode = file_inode(filp);
	switch (cmd) {
	case FIOCLEX:
		set_close_on_exec(fd, 1);
		return 0;
	case FIONCLEX:
		set_close_on_exec(fd, 0);
		return 0;
	case FIONBIO:
		return ioctl_fionbio(filp, argp);
	case FIOASYNC:
		return ioctl_fioasync(fd, filp, argp);
	case FIOQSIZE:
		if (S_ISDIR(inode->i_mode) || S_ISREG(inode->i_mode) || S_ISLNK(inode->i_mode)) {
			loff_t res = inode_get_bytes(inode);
			return copy_to_user(user_ptr<loff_t>(arg), &res, sizeof(res)) ? -EFAULT : 0;
		}
		return -ENOTTY;
	case FIFREEZE:
		return ioctl_fsfreeze(filp);
	case FITHAW:
		return ioctl_fsthaw(filp);
	case FS_IOC_FIEMAP:
		return ioctl_fiemap(filp, user_ptr<struct fiemap>(arg));
	case FIGETBSZ: {
		struct super_block *sb = inode->i_sb;
		if (!sb->s_blocksize)
			return -EINVAL;
		return put_user((int)sb->s_blocksize, argp);
	}
	case FICLONE:
		return ioctl_file_clone(filp, arg, 0, 0, 0);
	case FICLONERANGE:
		return ioctl_file_clone_range(filp, user_ptr<struct file_clone_range>(arg));
	case FIDEDUPERANGE:
		return ioctl_file_dedupe_range(filp, user_ptr<struct file_dedupe_range>(arg));
	default:
		if (S_ISREG(inode->i_mode)) {
			switch (cmd) {
			case FIBMAP:
				return ioctl_fibmap(filp, argp);
			case FIONREAD:
				return put_user((int)(i_size_read(inode) - filp->f_pos), argp);
			case FS_IOC_RESVSP:
			case FS_IOC_RESVSP64:
				return ioctl_preallocate(filp, user_ptr<struct space_resv>(arg));
			}
		}
		break;
	}
	return vfs_ioctl(filp, cmd, arg);
}

long ksys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg)
{
	struct fd f = fdget(fd);
	if (!f.file)
		return -EBADF;
	long error = security_file_ioctl(f.file, cmd, arg);
	if (!error)
		error = do_vfs_ioctl(f.file, fd, cmd, arg);
	fdput(f);
	return error;
}

static long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg)
{
	return ksys_ioctl(fd, cmd, arg);
}

/* --- the 32-bit door -------------------------------------------------------------------------- */

/* For drivers whose commands have the same layout for both callers: the argument is a pointer. */
long compat_ptr_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	if (!file->f_op->unlocked_ioctl)
		return -ENOIOCTLCMD;
	return file->f_op->unlocked_ioctl(file, cmd, (unsigned long)(u32)arg);
}

/*
 * Commands whose records are the same for 32-bit callers, kept as mixed values (a reversible
 * mixing that spreads them evenly over 32 bits) and sorted at start-up, so that the start of the
 * search can be interpolated from the value.
 */
static u32 ioctl_pointer[] = {
#include "compat_ioctl_table.inc"
};

u32 compat_ioctl_mix(u32 cmd)
{
	return cmd ^ (cmd << 27) ^ (cmd << 17);
}

static int init_sys32_ioctl_cmp(const void *a, const void *b)
{
	u32 x = *(const u32 *)a, y = *(const u32 *)b;
	return x < y ? -1 : x > y;
}

static int init_sys32_ioctl(void)
{
	for (u32 &v : ioctl_pointer)
		v = compat_ioctl_mix(v);
	sort(ioctl_pointer, ARRAY_SIZE(ioctl_pointer), sizeof(ioctl_pointer[0]), init_sys32_ioctl_cmp, nullptr);
	return 0;
}
device_initcall(init_sys32_ioctl);

bool compat_ioctl_check_table(unsigned int xcmd)
{
	const int n = (int)ARRAY_SIZE(ioctl_pointer);
	u32 x = compat_ioctl_mix(xcmd);
	int i = (int)((((x >> 16) * (u32)(n - 1)) >> 16));
	if (i >= n)
		i = n - 1;
	if (ioctl_pointer[i] < x) {
		while (i < n - 1 && ioctl_pointer[i] < x)
			i++;
	} else {
		while (i > 0 && ioctl_pointer[i] > x)
			i--;
	}
	return ioctl_pointer[i] == x;
}

/* The native command of a translated one, through the security check and the file's handler. */
static long do_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	long err = security_file_ioctl(file, cmd, arg);
	if (err)
		return err;
	return vfs_ioctl(file, cmd, arg);
}

/*
 * Legacy driver commands whose records differ for 32-bit callers: the native record is built
 * in the caller's scratch space below its stack, the native command runs, and the results come
 * back in the 32-bit layout.
 */
#define PPPIOCSCOMPRESS32 0x400C744D
#define PPPIOCSCOMPRESS   0x4010744D
#define PPPIOCGIDLE32     0x8008743F
#define PPPIOCGIDLE       0x8010743F
#define PPPIOCSPASS32     0x40087446
#define PPPIOCSPASS       0x40107446
#define PPPIOCSACTIVE32   0x40087447
#define PPPIOCSACTIVE     0x40107447
#define MTIOCPOS32        0x80046D03
#define MTIOCPOS          0x80086D03
#define MTIOCGET32        0x801C6D02
#define MTIOCGET          0x80306D02
#define SG_IO             0x2285
#define SG_GET_REQUEST_TABLE 0x2286
#define RTC_IRQP_READ32   0x8004700B
#define RTC_IRQP_READ     0x8008700B
#define RTC_IRQP_SET32    0x4004700C
#define RTC_IRQP_SET      0x4008700C
#define RTC_EPOCH_READ32  0x8004700D
#define RTC_EPOCH_READ    0x8008700D
#define RTC_EPOCH_SET32   0x4004700E
#define RTC_EPOCH_SET     0x4008700E
#define RAID_VERSION      0x922
#define GET_ARRAY_INFO    0x928 /* the numbers of the array commands that pass unchanged */
#define GET_DISK_INFO     0x929
#define SET_BITMAP_FILE   0x4004092B

/* Copies `len` bytes of a native record into fresh scratch space; null on a fault. */
static user_ptr<void> native_record(const void *rec, unsigned long len)
{
	user_ptr<void> p = compat_alloc_user_space(len);
	if (!p || copy_to_user(p, rec, len))
		return user_ptr<void>(0UL);
	return p;
}

/* Runs a native command whose record is one 64-bit value, and stores it out as 32 bits. */
static long trans_get_u64_as_u32(struct file *file, unsigned int ncmd, unsigned long arg)
{
	user_ptr<void> p = compat_alloc_user_space(sizeof(u64));
	if (!p)
		return -EFAULT;
	long err = do_ioctl(file, ncmd, p.addr());
	if (err)
		return err;
	u64 v;
	if (copy_from_user(&v, user_ptr<u64>(p), sizeof(v)))
		return -EFAULT;
	return put_user((u32)v, user_ptr<u32>(arg)) ? -EFAULT : 0;
}

static long ppp_scompress(struct file *file, unsigned long arg)
{
	struct { u32 ptr, length, transmit; } __attribute__((packed)) in;
	struct { u64 ptr; s32 length, transmit; } out;
	if (copy_from_user(&in, user_ptr<void>(arg), sizeof(in)))
		return -EFAULT;
	out.ptr = in.ptr;
	out.length = (s32)in.length;
	out.transmit = (s32)in.transmit;
	user_ptr<void> p = native_record(&out, sizeof(out));
	if (!p)
		return -EFAULT;
	return do_ioctl(file, PPPIOCSCOMPRESS, p.addr());
}

static long ppp_gidle(struct file *file, unsigned long arg)
{
	user_ptr<void> p = compat_alloc_user_space(16);
	if (!p)
		return -EFAULT;
	long err = do_ioctl(file, PPPIOCGIDLE, p.addr());
	if (err)
		return err;
	u64 idle[2];
	if (copy_from_user(idle, p, sizeof(idle)))
		return -EFAULT;
	u32 out[2] = { (u32)idle[0], (u32)idle[1] };
	return copy_to_user(user_ptr<void>(arg), out, sizeof(out)) ? -EFAULT : 0;
}

static long ppp_sock_fprog(struct file *file, unsigned int ncmd, unsigned long arg)
{
	struct { u16 len; u16 pad; u32 filter; } in;
	struct { u16 len; u16 pad[3]; u64 filter; } out = {};
	if (copy_from_user(&in, user_ptr<void>(arg), sizeof(in)))
		return -EFAULT;
	out.len = in.len;
	out.filter = in.filter;
	user_ptr<void> p = native_record(&out, sizeof(out));
	if (!p)
		return -EFAULT;
	return do_ioctl(file, ncmd, p.addr());
}

static long mt_get(struct file *file, unsigned long arg)
{
	user_ptr<void> p = compat_alloc_user_space(0x30);
	if (!p)
		return -EFAULT;
	long err = do_ioctl(file, MTIOCGET, p.addr());
	if (err)
		return err;
	struct { s64 type, resid, dsreg, gstat, erreg; s32 fileno, blkno; } get;
	static_assert(sizeof(get) == 0x30);
	if (copy_from_user(&get, p, sizeof(get)))
		return -EFAULT;
	s32 out[7] = { (s32)get.type, (s32)get.resid, (s32)get.dsreg, (s32)get.gstat,
		       (s32)get.erreg, get.fileno, get.blkno };
	return copy_to_user(user_ptr<void>(arg), out, sizeof(out)) ? -EFAULT : 0;
}

/* The SCSI generic command header, both layouts (64 and 88 bytes). */
struct sg_io_hdr32 {
	s32 interface_id;
	s32 dxfer_direction;
	u8 cmd_len;
	u8 mx_sb_len;
	u16 iovec_count;
	u32 dxfer_len;
	u32 dxferp;
	u32 cmdp;
	u32 sbp;
	u32 timeout;
	u32 flags;
	s32 pack_id;
	u32 usr_ptr;
	u8 status_fields[20]; /* status .. info, the same in both layouts */
};
static_assert(sizeof(struct sg_io_hdr32) == 64);

struct sg_io_hdr64 {
	s32 interface_id;
	s32 dxfer_direction;
	u8 cmd_len;
	u8 mx_sb_len;
	u16 iovec_count;
	u32 dxfer_len;
	u64 dxferp;
	u64 cmdp;
	u64 sbp;
	u32 timeout;
	u32 flags;
	s32 pack_id;
	u32 pad;
	u64 usr_ptr;
	u8 status_fields[20];
	u32 pad2;
};
static_assert(sizeof(struct sg_io_hdr64) == 88 && offsetof(struct sg_io_hdr64, status_fields) == 64);

static long sg_ioctl_trans(struct file *file, unsigned long arg)
{
	struct sg_io_hdr32 h32;
	if (copy_from_user(&h32.interface_id, user_ptr<s32>(arg), sizeof(s32)))
		return -EFAULT;
	if (h32.interface_id != 'S')
		return do_ioctl(file, SG_IO, arg);
	if (copy_from_user(&h32, user_ptr<void>(arg), sizeof(h32)))
		return -EFAULT;

	struct sg_io_hdr64 h64 = {};
	h64.interface_id = h32.interface_id;
	h64.dxfer_direction = h32.dxfer_direction;
	h64.cmd_len = h32.cmd_len;
	h64.mx_sb_len = h32.mx_sb_len;
	h64.iovec_count = h32.iovec_count;
	h64.dxfer_len = h32.dxfer_len;
	h64.cmdp = h32.cmdp;
	h64.sbp = h32.sbp;
	h64.timeout = h32.timeout;
	h64.flags = h32.flags;
	h64.pack_id = h32.pack_id;
	h64.usr_ptr = h32.usr_ptr;
	memcpy(h64.status_fields, h32.status_fields, sizeof(h64.status_fields));

	unsigned long total = sizeof(h64) + (unsigned long)h32.iovec_count * 16;
	user_ptr<void> p = compat_alloc_user_space(total);
	if (!p)
		return -EINVAL;
	if (h32.iovec_count) {
		/* The data pointer names an array of (base, length) vectors: widen each. */
		user_ptr<u32> v32(h32.dxferp);
		user_ptr<u64> v64(p.addr() + sizeof(h64));
		for (unsigned int i = 0; i < h32.iovec_count; i++) {
			u32 base, len;
			if (get_user(base, v32 + 2 * i) || get_user(len, v32 + 2 * i + 1))
				return -EFAULT;
			if (put_user((u64)base, v64 + 2 * i) || put_user((u64)len, v64 + 2 * i + 1))
				return -EFAULT;
		}
		h64.dxferp = p.addr() + sizeof(h64);
	} else {
		h64.dxferp = h32.dxferp;
	}
	if (copy_to_user(p, &h64, sizeof(h64)))
		return -EFAULT;
	long err = do_ioctl(file, SG_IO, p.addr());
	if (err < 0)
		return err;
	if (copy_from_user(&h64, p, sizeof(h64)))
		return -EFAULT;
	h32.pack_id = h64.pack_id;
	h32.usr_ptr = (u32)h64.usr_ptr;
	memcpy(h32.status_fields, h64.status_fields, sizeof(h32.status_fields));
	if (copy_to_user(user_ptr<u8>(arg + offsetof(struct sg_io_hdr32, pack_id)),
			 &h32.pack_id, sizeof(h32) - offsetof(struct sg_io_hdr32, pack_id)))
		return -EFAULT;
	return err;
}

static long sg_grt_trans(struct file *file, unsigned long arg)
{
	const unsigned int n = 16;
	struct sg_req_info64 { u8 state[4]; s32 pack_id; u64 usr_ptr; u32 duration; s32 unused; };
	static_assert(sizeof(struct sg_req_info64) == 24);
	user_ptr<void> p = compat_alloc_user_space(n * sizeof(struct sg_req_info64));
	if (!p)
		return -EFAULT;
	long err = do_ioctl(file, SG_GET_REQUEST_TABLE, p.addr());
	if (err < 0)
		return err;
	for (unsigned int i = 0; i < n; i++) {
		struct sg_req_info64 r;
		if (copy_from_user(&r, user_ptr<struct sg_req_info64>(p) + i, sizeof(r)))
			return -EFAULT;
		/* 20 bytes each; the unused word is left as it was. */
		struct { u8 state[4]; s32 pack_id; u32 usr_ptr; u32 duration; } __attribute__((packed)) o;
		memcpy(o.state, r.state, 4);
		o.pack_id = r.pack_id;
		o.usr_ptr = (u32)r.usr_ptr;
		o.duration = r.duration;
		if (copy_to_user(user_ptr<u8>(arg) + (long)(i * 20), &o, sizeof(o)))
			return -EFAULT;
	}
	return err;
}

static long do_ioctl_trans(unsigned int cmd, unsigned long arg, struct file *file)
{
	switch (cmd) {
	case PPPIOCSCOMPRESS32:
		return ppp_scompress(file, arg);
	case PPPIOCGIDLE32:
		return ppp_gidle(file, arg);
	case PPPIOCSPASS32:
		return ppp_sock_fprog(file, PPPIOCSPASS, arg);
	case PPPIOCSACTIVE32:
		return ppp_sock_fprog(file, PPPIOCSACTIVE, arg);
	case MTIOCPOS32:
		return trans_get_u64_as_u32(file, MTIOCPOS, arg);
	case MTIOCGET32:
		return mt_get(file, arg);
	case SG_IO:
		return sg_ioctl_trans(file, arg);
	case SG_GET_REQUEST_TABLE:
		return sg_grt_trans(file, arg);
	case RTC_IRQP_READ32:
		return trans_get_u64_as_u32(file, RTC_IRQP_READ, arg);
	case RTC_EPOCH_READ32:
		return trans_get_u64_as_u32(file, RTC_EPOCH_READ, arg);
	case RTC_IRQP_SET32:
		return do_ioctl(file, RTC_IRQP_SET, arg);
	case RTC_EPOCH_SET32:
		return do_ioctl(file, RTC_EPOCH_SET, arg);
	case RAID_VERSION:
	case GET_ARRAY_INFO:
	case GET_DISK_INFO:
	case SET_BITMAP_FILE:
		return vfs_ioctl(file, cmd, arg);
	}
	return -ENOIOCTLCMD;
}

/* The 32-bit reservation record packs its 64-bit fields at 4-byte alignment (44 bytes). */
struct space_resv_32 {
	s16 l_type;
	s16 l_whence;
	s64 l_start;
	s64 l_len;
	s32 l_sysid;
	u32 l_pid;
	s32 l_pad[4];
} __attribute__((packed));
static_assert(sizeof(struct space_resv_32) == 44);

static int compat_ioctl_preallocate(struct file *file, unsigned long arg)
{
	struct space_resv_32 p32;
	if (copy_from_user(&p32, user_ptr<void>(arg), sizeof(p32)))
		return -EFAULT;
	struct space_resv sr = {};
	sr.l_type = p32.l_type;
	sr.l_whence = p32.l_whence;
	sr.l_start = p32.l_start;
	sr.l_len = p32.l_len;
	sr.l_sysid = p32.l_sysid;
	sr.l_pid = p32.l_pid;
	memcpy(sr.l_pad, p32.l_pad, sizeof(sr.l_pad));
	user_ptr<void> p = native_record(&sr, sizeof(sr));
	if (!p)
		return -EFAULT;
	return ioctl_preallocate(file, user_ptr<struct space_resv>(p));
}

static long compat_sys_ioctl(unsigned int fd, unsigned int cmd, u32 arg32)
{
	unsigned long arg = arg32;
	struct fd f = fdget(fd);
	if (!f.file)
		return -EBADF;
	struct file *file = f.file;
	long error = security_file_ioctl(file, cmd, arg);
	if (error)
		goto out;

	switch (cmd) {
	case FICLONE:
	case FICLONERANGE:
	case FIDEDUPERANGE:
	case FS_IOC_FIEMAP:
		goto do_ioctl;
	case FS_IOC_RESVSP_32:
	case FS_IOC_RESVSP64_32:
		error = compat_ioctl_preallocate(file, arg);
		goto out;
	case FIONBIO:
	case FIONCLEX:
	case FIOCLEX:
	case FIOASYNC:
	case FIOQSIZE:
		goto found_handler;
	case FIBMAP:
	case FIGETBSZ:
	case FIONREAD:
		if (S_ISREG(file_inode(file)->i_mode))
			goto found_handler;
		break;
	default:
		break;
	}
	if (file->f_op->compat_ioctl) {
		error = file->f_op->compat_ioctl(file, cmd, arg);
		if (error != -ENOIOCTLCMD)
			goto out;
	}
	if (!file->f_op->unlocked_ioctl)
		goto do_ioctl;

found_handler:
	if (compat_ioctl_check_table(cmd))
		goto do_ioctl;
	error = do_ioctl_trans(cmd, arg, file);
	if (error == -ENOIOCTLCMD)
		error = -ENOTTY;
	goto out;

do_ioctl:
	error = do_vfs_ioctl(file, fd, cmd, arg);
out:
	fdput(f);
	return error;
}

SYSCALL_ENTRY64(__x64_sys_ioctl, sys_ioctl)
SYSCALL_ENTRY32(__ia32_compat_sys_ioctl, compat_sys_ioctl)
SYSCALL_ENTRY64(__x32_compat_sys_ioctl, compat_sys_ioctl)
