/*
 * What the RAM disks of tests/initramfs.tests.cmake left in rootfs, checked through the file
 * system after start-up unpacked them: every kind of entry with its mode, owner, device, time
 * and contents, the hard links, the paths that tried to leave the root, and a truncated body
 * cut back to what arrived. Each suite belongs to one RAM disk.
 */
#include <quarn/ktest.h>
#include <quarn/fs.h>
#include <quarn/stat.h>
#include <quarn/err.h>
#include <quarn/crc32.h>
#include <quarn/slab.h>
#include <quarn/bootsteps.h>

namespace {

struct want {
	const char *path;
	umode_t mode;
	unsigned int uid, gid;
	long long mtime; /* -1: not checked */
	long long size;	 /* -1: not checked */
	dev_t rdev;
};

bool lstat(const char *path, struct kstat *st)
{
	return !vfs_statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, st, STATX_BASIC_STATS);
}

void check_entries(struct ktest *t, const want *w, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		struct kstat st;
		if (!lstat(w[i].path, &st)) {
			ktest_fail(t, __FILE__, __LINE__, "%s: missing", w[i].path);
			continue;
		}
		if (st.mode != w[i].mode || __kuid_val(st.uid) != w[i].uid ||
		    __kgid_val(st.gid) != w[i].gid)
			ktest_fail(t, __FILE__, __LINE__, "%s: mode %o owner %u:%u, want %o %u:%u",
				   w[i].path, st.mode, __kuid_val(st.uid), __kgid_val(st.gid),
				   w[i].mode, w[i].uid, w[i].gid);
		if (w[i].mtime >= 0 && st.mtime.tv_sec != w[i].mtime)
			ktest_fail(t, __FILE__, __LINE__, "%s: mtime %lld, want %lld", w[i].path,
				   (long long)st.mtime.tv_sec, w[i].mtime);
		if (w[i].size >= 0 && st.size != w[i].size)
			ktest_fail(t, __FILE__, __LINE__, "%s: size %lld, want %lld", w[i].path,
				   (long long)st.size, w[i].size);
		if ((S_ISCHR(w[i].mode) || S_ISBLK(w[i].mode)) && st.rdev != w[i].rdev)
			ktest_fail(t, __FILE__, __LINE__, "%s: device %u:%u, want %u:%u", w[i].path,
				   MAJOR(st.rdev), MINOR(st.rdev), MAJOR(w[i].rdev), MINOR(w[i].rdev));
	}
}

void check_absent(struct ktest *t, const char *const *paths, size_t n)
{
	struct kstat st;
	for (size_t i = 0; i < n; i++)
		if (lstat(paths[i], &st))
			ktest_fail(t, __FILE__, __LINE__, "%s exists", paths[i]);
}

/* The file's contents: its size and CRC-32 (raw, seed 0), read through a descriptor. */
bool read_crc(struct ktest *t, const char *path, long long *size, u32 *crc)
{
	long fd = ksys_open(path, O_RDONLY, 0);
	if (fd < 0) {
		ktest_fail(t, __FILE__, __LINE__, "%s: open %ld", path, fd);
		return false;
	}
	char *buf = (char *)kmalloc(4096, GFP_KERNEL);
	*size = 0;
	*crc = 0;
	ssize_t n = 0;
	while (buf && (n = ksys_read(fd, buf, 4096)) > 0) {
		*crc = crc32_le(*crc, (const unsigned char *)buf, n);
		*size += n;
	}
	kfree(buf);
	(void)ksys_close(fd);
	if (!buf || n < 0) {
		ktest_fail(t, __FILE__, __LINE__, "%s: read %zd", path, n);
		return false;
	}
	return true;
}

void check_text(struct ktest *t, const char *path, const char *text)
{
	long long size;
	u32 crc;
	if (!read_crc(t, path, &size, &crc))
		return;
	if (size != (long long)strlen(text) || crc != crc32_le(0, (const unsigned char *)text, size))
		ktest_fail(t, __FILE__, __LINE__, "%s: %lld bytes, not \"%s\"", path, size, text);
}

void check_link(struct ktest *t, const char *path, const char *target)
{
	char buf[64];
	long n = ksys_readlinkat(AT_FDCWD, path, buf, sizeof(buf) - 1);
	if (n < 0 || (buf[n] = '\0', strcmp(buf, target)))
		ktest_fail(t, __FILE__, __LINE__, "%s: link %ld \"%s\", want \"%s\"", path, n,
			   n < 0 ? "" : buf, target);
}

/* Every descriptor the unpacker opened is closed: the next open gets descriptor 0. */
void check_no_open_files(struct ktest *t)
{
	long fd = ksys_open("/", O_RDONLY, 0);
	KEXPECT_EQ(t, fd, 0L);
	if (fd >= 0)
		(void)ksys_close(fd);
}

} // namespace

/* The built-in archive: /dev, the console node and /root. */
static void initramfs_builtin_entries(struct ktest *t)
{
	static const want w[] = {
		{ "/dev", S_IFDIR | 0755, 0, 0, -1, -1, 0 },
		{ "/dev/console", S_IFCHR | 0600, 0, 0, -1, -1, MKDEV(5, 1) },
		{ "/root", S_IFDIR | 0700, 0, 0, -1, -1, 0 },
	};
	check_entries(t, w, ARRAY_SIZE(w));
	/* Stamped with the build time, one time for all three. */
	struct kstat a, b;
	if (lstat("/dev", &a) && lstat("/root", &b)) {
		KEXPECT_GT(t, a.mtime.tv_sec, 1600000000LL);
		KEXPECT_EQ(t, a.mtime.tv_sec, b.mtime.tv_sec);
	}
}

/* The plain archive's entries, and one directory from each compressed member. */
static void initramfs_formats_tree(struct ktest *t)
{
	static const want w[] = {
		{ "/tree", S_IFDIR | 0750, 12, 34, 1111111, -1, 0 },
		{ "/tree/file", S_IFREG | 0640, 5, 6, 2222222, 17, 0 },
		{ "/tree/link", S_IFLNK | 0777, 7, 8, 3333333, 4, 0 },
		{ "/tree/chr", S_IFCHR | 0620, 1, 5, 4444444, -1, MKDEV(4, 64) },
		{ "/tree/blk", S_IFBLK | 0660, 0, 0, 5555555, -1, MKDEV(8, 1) },
		{ "/tree/fifo", S_IFIFO | 0644, 0, 0, 1500000000, -1, 0 },
		{ "/tree/sock", S_IFSOCK | 0755, 0, 0, 1500000000, -1, 0 },
		{ "/tree/hard1", S_IFREG | 0600, 0, 0, 6666666, 11, 0 },
		{ "/tree/hard2", S_IFREG | 0600, 0, 0, 6666666, 11, 0 },
		{ "/tree/big", S_IFREG | 0644, 0, 0, 7777777, 40000, 0 },
		{ "/tree/many", S_IFDIR | 0755, 0, 0, 8888888, -1, 0 },
		{ "/tree/many/f000", S_IFREG | 0644, 0, 0, 10000, 1, 0 },
		{ "/tree/many/f149", S_IFREG | 0644, 0, 0, 10149, 7, 0 },
		{ "/tree/many/l140", S_IFLNK | 0777, 0, 0, 1500000000, 4, 0 },
		{ "/tree/prog", S_IFREG | 0755, 0, 0, 1500000000, 14, 0 },
		{ "/fmt-gzip", S_IFDIR | 0711, 0, 0, 31, -1, 0 },
		{ "/fmt-bzip2", S_IFDIR | 0711, 0, 0, 31, -1, 0 },
		{ "/fmt-lzma", S_IFDIR | 0711, 0, 0, 31, -1, 0 },
		{ "/fmt-xz", S_IFDIR | 0711, 0, 0, 31, -1, 0 },
		{ "/fmt-lzo", S_IFDIR | 0711, 0, 0, 31, -1, 0 },
		{ "/fmt-lz4", S_IFDIR | 0711, 0, 0, 31, -1, 0 },
	};
	check_entries(t, w, ARRAY_SIZE(w));
	static const char *const absent[] = { "/tree/many/skipped000", "/tree/many/skipped149" };
	check_absent(t, absent, ARRAY_SIZE(absent));

	check_text(t, "/tree/file", "hello, initramfs\n");
	check_text(t, "/tree/hard2", "shared body");
	check_link(t, "/tree/link", "file");
	check_link(t, "/tree/many/l140", "f140");
	static const char *const fmts[][2] = { { "/fmt-gzip/ok", "gzip" }, { "/fmt-bzip2/ok", "bzip2" },
					       { "/fmt-lzma/ok", "lzma" }, { "/fmt-xz/ok", "xz" },
					       { "/fmt-lzo/ok", "lzo" },   { "/fmt-lz4/ok", "lz4" } };
	for (const auto &f : fmts)
		check_text(t, f[0], f[1]);
	long long size;
	u32 crc;
	if (read_crc(t, "/tree/big", &size, &crc))
		KEXPECT_EQ(t, crc, 0xa43db220u); /* the generator's pseudo-random body */

	struct kstat a, b;
	if (lstat("/tree/hard1", &a) && lstat("/tree/hard2", &b)) {
		KEXPECT_EQ(t, a.ino, b.ino);
		KEXPECT_EQ(t, a.nlink, 2u);
	}
	check_no_open_files(t);
}

/*
 * Start-up releases the files the unpacker wrote before anything runs: a program it wrote can
 * be opened for execution at once (a writer still counted would make that ETXTBSY).
 */
static void initramfs_written_files_released(struct ktest *t)
{
	struct file *f = open_exec("/tree/prog");
	if (IS_ERR(f)) {
		ktest_fail(t, __FILE__, __LINE__, "open_exec: %ld", PTR_ERR(f));
		return;
	}
	allow_write_access(f);
	fput(f);
}

KTEST_SUITE(initramfs_tree, KTEST_CASE(initramfs_builtin_entries),
	    KTEST_CASE(initramfs_formats_tree), KTEST_CASE(initramfs_written_files_released));

/* The hostile RAM disk: what arrived where, and nothing outside the root. */
static void initramfs_hostile_tree(struct ktest *t)
{
	static const want w[] = {
		{ "/after-nonul", S_IFREG | 0644, 0, 0, 99, 1, 0 },
		{ "/after-zero", S_IFREG | 0644, 0, 0, 99, 1, 0 },
		{ "/after-huge-name", S_IFREG | 0644, 0, 0, 99, 1, 0 },
		{ "/after-targets", S_IFREG | 0644, 0, 0, 99, 1, 0 },
		/* major 0xfff, minor 0xfffff: what the 32-bit encoding keeps of all ones */
		{ "/dev-max", S_IFCHR | 0600, 0, 0, 99, -1, MKDEV(0xfff, 0xfffff) },
		{ "/dev-wide", S_IFBLK | 0600, 0, 0, 99, -1, MKDEV(0xabc, 0x12345) },
		{ "/g1", S_IFREG | 0644, 0, 0, 99, 5, 0 },
		{ "/g3", S_IFREG | 0644, 0, 0, 99, 5, 0 },
		{ "/g-fifo", S_IFIFO | 0644, 0, 0, 99, -1, 0 },
		/* ".." at the root stays there; an absolute name is relative to the root. */
		{ "/escape", S_IFREG | 0644, 0, 0, 99, 1, 0 },
		{ "/absolute", S_IFREG | 0644, 0, 0, 99, 1, 0 },
		{ "/dup/slashes", S_IFREG | 0644, 0, 0, 99, 1, 0 },
		{ "/was-dir", S_IFREG | 0644, 0, 0, 99, 1, 0 },
		{ "/same", S_IFREG | 0644, 0, 0, 99, 1, 0 },
		{ "/many/d000/f000", S_IFREG | 0644, 0, 0, 123, 0, 0 },
		{ "/many/d099/f999", S_IFREG | 0644, 0, 0, 123, 0, 0 },
		{ "/many/d050", S_IFDIR | 0755, 0, 0, 123, -1, 0 },
	};
	check_entries(t, w, ARRAY_SIZE(w));
	static const char *const absent[] = { "/nonul", "/nonulX", "/target4097" };
	check_absent(t, absent, ARRAY_SIZE(absent));
	check_text(t, "/escape", "5");
	check_text(t, "/was-dir", "8");
	check_text(t, "/same", "9");
	struct kstat a, b;
	if (lstat("/g1", &a) && lstat("/g3", &b)) {
		KEXPECT_EQ(t, a.ino, b.ino);
		KEXPECT_EQ(t, a.nlink, 3u);
	}
	check_no_open_files(t);
}

KTEST_SUITE(initramfs_hostile, KTEST_CASE(initramfs_hostile_tree));

/* A RAM disk cut inside a body: what came before stays, the cut file keeps what it got. */
static void initramfs_truncated_tree(struct ktest *t)
{
	static const want w[] = {
		{ "/before-cut", S_IFREG | 0644, 0, 0, 42, 4, 0 },
		{ "/cut", S_IFREG | 0644, 0, 0, -1, 34, 0 },
	};
	check_entries(t, w, ARRAY_SIZE(w));
	check_text(t, "/before-cut", "kept");
	check_no_open_files(t);
}

KTEST_SUITE(initramfs_truncated, KTEST_CASE(initramfs_truncated_tree));

/* Once unpacked, the RAM disk is forgotten, whether its memory was freed or kept. */
static void initramfs_initrd_forgotten(struct ktest *t)
{
	KEXPECT_EQ(t, initrd_start, 0UL);
	KEXPECT_EQ(t, initrd_end, 0UL);
}

KTEST_SUITE(initramfs_done, KTEST_CASE(initramfs_initrd_forgotten));
