/*
 * The shared parts behind the file ioctls: the 32-bit command table and its interpolated
 * search, the extent records written for an extent map, and the checks and byte comparison
 * every clone or dedupe goes through (on ramfs files, whose contents stand in for blocks).
 */
#include <quarn/ktest.h>
#include <quarn/fs.h>
#include <quarn/file.h>
#include <quarn/mount.h>
#include <quarn/dcache.h>
#include <quarn/splice.h>
#include <quarn/compat_ioctl.h>
#include <quarn/err.h>
#include <quarn/string.h>
#include <uapi/quarn/fs.h>
#include "ktest_uaccess.h"

static const u32 compat_commands[] = {
#include "../../fs/compat_ioctl_table.inc"
};

static void compat_table_lookup(struct ktest *t)
{
	/* Every command of the table is found, including those at both ends of the order. */
	u32 lo = ~0U, hi = 0;
	unsigned int lo_cmd = 0, hi_cmd = 0, missing = 0;
	for (u32 cmd : compat_commands) {
		if (!compat_ioctl_check_table(cmd))
			missing++;
		u32 x = compat_ioctl_mix(cmd);
		if (x < lo)
			lo = x, lo_cmd = cmd;
		if (x >= hi)
			hi = x, hi_cmd = cmd;
	}
	KEXPECT_EQ(t, missing, 0u);
	KEXPECT_EQ(t, ARRAY_SIZE(compat_commands), 323ul);
	KEXPECT_TRUE(t, compat_ioctl_check_table(lo_cmd));
	KEXPECT_TRUE(t, compat_ioctl_check_table(hi_cmd));
	/* Every kind of entry is found: plain, typed, expanded ranges, both ends of the order. */
	static const unsigned int present[] = {
		0x1, 0x2, 0x5421, 0x5450, 0x5451, 0x5452, 0x5460, 0x541B, 0xC0045877, 0xC0045878,
		0xC020660B, 0x80044D00, 0x80044D0C, 0x80044D18, 0xC0044D18, 0x2201, 0xAC01, 0x41545901,
		0x82187202, 0xC0216D02, 0x801C0204,
	};
	for (unsigned int cmd : present)
		KEXPECT_TRUE(t, compat_ioctl_check_table(cmd));
	/* Neighbours of entries, the translated commands and nothing at all are absent. */
	static const unsigned int absent[] = {
		0x0, 0x3, 0x80044D19, 0x80044D1E, 0x2285, 0x2204, 0x80046D03, 0x400C744D, 0xFFFFFFFF,
		0x12345678,
	};
	for (unsigned int cmd : absent)
		KEXPECT_FALSE(t, compat_ioctl_check_table(cmd));
	/* The mixing is reversible, so distinct commands never collide. */
	KEXPECT_NE(t, compat_ioctl_mix(0x5421), compat_ioctl_mix(0x5422));
}

static void fiemap_records(struct ktest *t)
{
	struct fiemap_extent ext[2];
	memset(ext, 0xaa, sizeof(ext));
	ktest_kernel_ds ds;
	struct fiemap_extent_info info = {};
	info.fi_extents_max = 2;
	info.fi_extents_start = ktest_uptr(ext);

	/* Implied flags are added; reserved fields are zero. */
	KEXPECT_EQ(t, fiemap_fill_next_extent(&info, 0, 8192, 4096, FIEMAP_EXTENT_DELALLOC), 0);
	KEXPECT_EQ(t, ext[0].fe_flags, (u32)(FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_UNKNOWN));
	KEXPECT_EQ(t, ext[0].fe_reserved64[0] | ext[0].fe_reserved64[1], 0ULL);
	KEXPECT_EQ(t, ext[0].fe_physical, 8192ULL);
	/* The array fills: the second answers 1, a third is not written. */
	KEXPECT_EQ(t, fiemap_fill_next_extent(&info, 4096, 0, 4096, FIEMAP_EXTENT_DATA_INLINE), 1);
	KEXPECT_EQ(t, ext[1].fe_flags, (u32)(FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_NOT_ALIGNED));
	KEXPECT_EQ(t, fiemap_fill_next_extent(&info, 8192, 0, 4096, 0), 1);
	KEXPECT_EQ(t, info.fi_extents_mapped, 2u);

	/* Counting only: the last flag stops. */
	struct fiemap_extent_info count = {};
	KEXPECT_EQ(t, fiemap_fill_next_extent(&count, 0, 0, 1, 0), 0);
	KEXPECT_EQ(t, fiemap_fill_next_extent(&count, 1, 0, 1, FIEMAP_EXTENT_LAST), 1);
	KEXPECT_EQ(t, count.fi_extents_mapped, 2u);

	/* Unsupported request flags are reported back. */
	struct fiemap_extent_info req = {};
	req.fi_flags = FIEMAP_FLAG_SYNC | FIEMAP_FLAG_XATTR | 0x100;
	KEXPECT_EQ(t, fiemap_check_flags(&req, FIEMAP_FLAG_SYNC), -EBADR);
	KEXPECT_EQ(t, req.fi_flags, (unsigned int)(FIEMAP_FLAG_XATTR | 0x100));
}

/* Two ramfs files with the given contents, on an instance of this case's own. */
struct remap_fixture {
	struct vfsmount *mnt;
	struct file *a, *b;
};

static struct file *remap_file(struct vfsmount *mnt, const char *name, const char *fill, size_t len)
{
	struct file *f = file_open_root(mnt->mnt_root, mnt, name, O_CREAT | O_RDWR, 0644);
	if (IS_ERR(f))
		return f;
	loff_t pos = 0;
	if (kernel_write(f, fill, len, &pos) != (ssize_t)len) {
		fput(f);
		return (struct file *)ERR_PTR(-EIO);
	}
	return f;
}

static bool remap_setup(struct ktest *t, struct remap_fixture *fx, const char *a, const char *b,
			size_t len)
{
	struct file_system_type *type = get_fs_type("ramfs");
	if (!KEXPECT_TRUE(t, type != nullptr))
		return false;
	fx->mnt = vfs_kern_mount(type, 0, "remap", nullptr);
	put_filesystem(type);
	if (!KEXPECT_FALSE(t, IS_ERR(fx->mnt)))
		return false;
	fx->a = remap_file(fx->mnt, "a", a, len);
	fx->b = remap_file(fx->mnt, "b", b, len);
	return KEXPECT_FALSE(t, IS_ERR(fx->a)) && KEXPECT_FALSE(t, IS_ERR(fx->b));
}

static void remap_teardown(struct remap_fixture *fx)
{
	if (!IS_ERR_OR_NULL(fx->a))
		fput(fx->a);
	if (!IS_ERR_OR_NULL(fx->b))
		fput(fx->b);
	kern_unmount(fx->mnt);
}

static char remap_buf_a[3 * 4096 + 100], remap_buf_b[3 * 4096 + 100];

static void remap_prep_rules(struct ktest *t)
{
	const size_t len = sizeof(remap_buf_a);
	memset(remap_buf_a, 'x', len);
	memcpy(remap_buf_b, remap_buf_a, len);
	/* The second page differs in one byte. */
	remap_buf_b[4096 + 17] = 'y';
	struct remap_fixture fx = {};
	if (remap_setup(t, &fx, remap_buf_a, remap_buf_b, len)) {
		struct {
			loff_t pos_in, pos_out, len;
			unsigned int flags;
			int ret;
			loff_t len_after;
		} rows[] = {
			/* Equal first pages dedupe; the page with the difference does not. */
			{ 0, 0, 4096, REMAP_DEDUPE, 0, 4096 },
			{ 4096, 4096, 4096, REMAP_DEDUPE, -EBADE, 4096 },
			{ 8192, 8192, 4096, REMAP_DEDUPE, 0, 4096 },
			/* Clone: unaligned offsets, a length past the input's end is cut to it. */
			{ 100, 0, 4096, 0, -EINVAL, 4096 },
			{ 8192, 8192, 1 << 20, 0, 0, (loff_t)len - 8192 },
			/* Length 0 means to the end for a clone, nothing for a dedupe. */
			{ 4096, 4096, 0, 0, 0, (loff_t)len - 4096 },
			{ 4096, 4096, 0, REMAP_DEDUPE, 0, 0 },
			/* An unaligned tail inside the output: refused, or shortened when allowed. */
			{ 0, 0, 4000, 0, -EINVAL, 4000 },
			{ 0, 0, 4000, REMAP_MAY_SHORTEN, 0, 0 },
			/* Dedupe may not reach past the input's end. */
			{ 8192, 8192, 8192, REMAP_DEDUPE, -EINVAL, 8192 },
		};
		for (auto &r : rows) {
			loff_t l = r.len;
			KEXPECT_EQ(t, generic_remap_file_range_prep(fx.a, r.pos_in, fx.b, r.pos_out, &l,
								    r.flags),
				   r.ret);
			if (r.ret == 0)
				KEXPECT_EQ(t, l, r.len_after);
		}
		/* One file: overlapping ranges are refused, disjoint ones compared. */
		loff_t l = 8192;
		KEXPECT_EQ(t, generic_remap_file_range_prep(fx.a, 0, fx.a, 4096, &l, 0), -EINVAL);
		l = 4096;
		KEXPECT_EQ(t, generic_remap_file_range_prep(fx.a, 0, fx.a, 0, &l, REMAP_DEDUPE), -EINVAL);
		l = 4096;
		KEXPECT_EQ(t, generic_remap_file_range_prep(fx.a, 0, fx.a, 8192, &l, REMAP_DEDUPE), 0);
		/* Files without a remap operation share nothing. */
		KEXPECT_EQ(t, do_clone_file_range(fx.a, 0, fx.b, 0, 4096, 0), -EOPNOTSUPP);
	}
	remap_teardown(&fx);
}

KTEST_SUITE(vfs_ioctl_core,
	KTEST_CASE(compat_table_lookup),
	KTEST_CASE(fiemap_records),
	KTEST_CASE(remap_prep_rules));
