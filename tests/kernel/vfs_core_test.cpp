/*
 * The file-system core on the in-memory root: open flags and their errors, the walk with
 * symbolic links and its limits, the rename rules, unlinking an open file, link counts,
 * directory reading while the directory changes, truncation, seeking, mounts and the working
 * directory. Each case works in a directory of its own below the root.
 */
#include <quarn/ktest.h>
#include <quarn/fs.h>
#include <quarn/file.h>
#include <quarn/stat.h>
#include <quarn/mount.h>
#include <quarn/namei.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/kernel.h>
#include "../../fs/internal.h"

/* A fresh, empty directory for one case; its name is returned in buf. */
static const char *fresh_dir(char *buf, size_t len, const char *name)
{
	static int seq;
	snprintf(buf, len, "/vt_%s_%d", name, ++seq);
	if (ksys_mkdir(buf, 0755))
		return nullptr;
	return buf;
}

static long make_file(const char *path, const char *data, size_t len)
{
	long fd = ksys_open(path, O_CREAT | O_WRONLY | O_TRUNC, 0644);
	if (fd < 0)
		return fd;
	long n = len ? ksys_write(fd, data, len) : 0;
	(void)ksys_close(fd);
	return n < 0 ? n : 0;
}

static long stat_of(const char *path, struct stat *st, int flags = 0)
{
	return ksys_newfstatat(AT_FDCWD, path, st, flags);
}

/* --- open ----------------------------------------------------------------------------------- */

struct open_case {
	const char *rel;
	int flags;
	long want; /* 0: a descriptor; else the error */
};

static void open_flags_table(struct ktest *t)
{
	char dir[64], p[128];
	KASSERT_TRUE(t, fresh_dir(dir, sizeof(dir), "open"));
	snprintf(p, sizeof(p), "%s/file", dir);
	KASSERT_EQ(t, make_file(p, "hello", 5), 0);
	snprintf(p, sizeof(p), "%s/sub", dir);
	KASSERT_EQ(t, ksys_mkdir(p, 0755), 0);
	char target[128];
	snprintf(target, sizeof(target), "%s/file", dir);
	snprintf(p, sizeof(p), "%s/link", dir);
	KASSERT_EQ(t, ksys_symlink(target, p), 0);

	static const open_case cases[] = {
		{ "missing", O_RDONLY, -ENOENT },
		{ "missing/x", O_RDONLY, -ENOENT },
		{ "file/x", O_RDONLY, -ENOTDIR },
		{ "file/", O_RDONLY, -ENOTDIR },
		{ "file", O_RDONLY | O_DIRECTORY, -ENOTDIR },
		{ "file", O_CREAT | O_EXCL | O_WRONLY, -EEXIST },
		{ "link", O_CREAT | O_EXCL | O_WRONLY, -EEXIST }, /* a link is not followed */
		{ "link", O_RDONLY | O_NOFOLLOW, -ELOOP },
		{ "link", O_RDONLY, 0 },
		{ "sub", O_WRONLY, -EISDIR },
		{ "sub", O_RDWR, -EISDIR },
		{ "sub", O_CREAT | O_RDONLY, -EISDIR },
		{ "sub", O_RDONLY | O_DIRECTORY, 0 },
		{ "sub/", O_RDONLY, 0 },
		{ "newfile/", O_CREAT | O_WRONLY, -EISDIR },
		{ "newfile", O_CREAT | O_EXCL | O_WRONLY, 0 },
		{ "sub", O_UNNAMED_TMP | O_RDONLY, -EINVAL },
		{ "sub", O_UNNAMED_TMP | O_CREAT | O_RDWR, -EINVAL },
		{ "sub", O_UNNAMED_TMP | O_RDWR, 0 },
		{ "file", O_PATH_ONLY | O_WRONLY, 0 },
		{ "", O_RDONLY, -ENOENT },
	};
	for (const open_case &c : cases) {
		if (*c.rel)
			snprintf(p, sizeof(p), "%s/%s", dir, c.rel);
		else
			p[0] = 0;
		long fd = ksys_open(p, c.flags, 0644);
		if ((c.want == 0 && fd < 0) || (c.want != 0 && fd != c.want))
			ktest_fail(t, __FILE__, __LINE__, "open(\"%s\", %#x) = %ld, want %ld", c.rel,
				   c.flags, fd, c.want);
		if (fd >= 0)
			(void)ksys_close(fd);
	}
}

static void open_path_only_and_modes(struct ktest *t)
{
	char dir[64], p[128];
	KASSERT_TRUE(t, fresh_dir(dir, sizeof(dir), "modes"));
	snprintf(p, sizeof(p), "%s/f", dir);
	KASSERT_EQ(t, make_file(p, "0123456789", 10), 0);

	char buf[16];
	/* A path-only file is no file for I/O: descriptor lookups refuse it. */
	long fd = ksys_open(p, O_PATH_ONLY | O_RDWR, 0);
	KASSERT_GE(t, fd, 0);
	KEXPECT_EQ(t, ksys_read(fd, buf, 4), -EBADF);
	KEXPECT_EQ(t, ksys_write(fd, "x", 1), -EBADF);
	struct stat st;
	KEXPECT_EQ(t, ksys_fstat(fd, &st), 0);
	KEXPECT_EQ(t, st.st_size, 10);
	(void)ksys_close(fd);

	/* Read-only refuses writes, write-only refuses reads. */
	fd = ksys_open(p, O_RDONLY, 0);
	KASSERT_GE(t, fd, 0);
	KEXPECT_EQ(t, ksys_write(fd, "x", 1), -EBADF);
	(void)ksys_close(fd);
	fd = ksys_open(p, O_WRONLY, 0);
	KASSERT_GE(t, fd, 0);
	KEXPECT_EQ(t, ksys_read(fd, buf, 1), -EBADF);
	(void)ksys_close(fd);

	/* O_APPEND writes at the end whatever the position; O_TRUNC empties. */
	fd = ksys_open(p, O_WRONLY | O_APPEND, 0);
	KASSERT_GE(t, fd, 0);
	KEXPECT_EQ(t, ksys_lseek(fd, 0, SEEK_SET), 0);
	KEXPECT_EQ(t, ksys_write(fd, "AB", 2), 2);
	(void)ksys_close(fd);
	KEXPECT_EQ(t, stat_of(p, &st), 0);
	KEXPECT_EQ(t, st.st_size, 12);
	fd = ksys_open(p, O_RDONLY, 0);
	KEXPECT_EQ(t, ksys_pread64(fd, buf, 2, 10), 2);
	KEXPECT_MEMEQ(t, buf, "AB", 2);
	(void)ksys_close(fd);
	fd = ksys_open(p, O_WRONLY | O_TRUNC, 0);
	KASSERT_GE(t, fd, 0);
	(void)ksys_close(fd);
	KEXPECT_EQ(t, stat_of(p, &st), 0);
	KEXPECT_EQ(t, st.st_size, 0);

	/* A new file gets the requested mode less the umask, and is a regular file. */
	long old = ksys_umask(022);
	snprintf(p, sizeof(p), "%s/m", dir);
	fd = ksys_open(p, O_CREAT | O_WRONLY, 0777);
	KASSERT_GE(t, fd, 0);
	(void)ksys_close(fd);
	KEXPECT_EQ(t, stat_of(p, &st), 0);
	KEXPECT_EQ(t, st.st_mode, (unsigned int)(S_IFREG | 0755));
	(void)ksys_umask(old);
}

/* --- the walk ------------------------------------------------------------------------------- */

static void walk_symlinks_and_dots(struct ktest *t)
{
	char dir[64], p[192], q[192];
	KASSERT_TRUE(t, fresh_dir(dir, sizeof(dir), "walk"));
	snprintf(p, sizeof(p), "%s/a/b", dir);
	snprintf(q, sizeof(q), "%s/a", dir);
	KASSERT_EQ(t, ksys_mkdir(q, 0755), 0);
	KASSERT_EQ(t, ksys_mkdir(p, 0755), 0);
	snprintf(p, sizeof(p), "%s/a/b/f", dir);
	KASSERT_EQ(t, make_file(p, "data", 4), 0);
	/* A relative link to a directory, an absolute one, and one to a link. */
	snprintf(p, sizeof(p), "%s/rel", dir);
	KASSERT_EQ(t, ksys_symlink("a/b", p), 0);
	snprintf(q, sizeof(q), "%s/a/b", dir);
	snprintf(p, sizeof(p), "%s/abs", dir);
	KASSERT_EQ(t, ksys_symlink(q, p), 0);
	snprintf(p, sizeof(p), "%s/a/up", dir);
	KASSERT_EQ(t, ksys_symlink("../rel/f", p), 0);
	snprintf(p, sizeof(p), "%s/dangling", dir);
	KASSERT_EQ(t, ksys_symlink("nowhere", p), 0);

	static const struct { const char *rel; long want; } cases[] = {
		{ "rel/f", 0 },
		{ "abs/f", 0 },
		{ "a/up", 0 },
		{ "rel/../b/f", 0 },          /* ".." of the link's target, not of the link */
		{ "a/./b/../b/f", 0 },
		{ "a//b///f", 0 },
		{ "rel/f/", -ENOTDIR },
		{ "dangling", -ENOENT },
		{ "rel/missing", -ENOENT },
	};
	for (auto &c : cases) {
		snprintf(p, sizeof(p), "%s/%s", dir, c.rel);
		long fd = ksys_open(p, O_RDONLY, 0);
		bool ok = c.want ? fd == c.want : fd >= 0;
		if (!ok)
			ktest_fail(t, __FILE__, __LINE__, "open(%s) = %ld, want %ld", c.rel, fd, c.want);
		if (fd >= 0) {
			char buf[8];
			if (ksys_read(fd, buf, 4) != 4 || memcmp(buf, "data", 4))
				ktest_fail(t, __FILE__, __LINE__, "%s: wrong contents", c.rel);
			(void)ksys_close(fd);
		}
	}
	/* ".." at the root stays at the root. */
	struct stat st1, st2;
	KEXPECT_EQ(t, stat_of("/../../..", &st1), 0);
	KEXPECT_EQ(t, stat_of("/", &st2), 0);
	KEXPECT_EQ(t, st1.st_ino, st2.st_ino);

	/* lstat sees the link itself; readlink gives its body, unterminated, cut to the buffer. */
	snprintf(p, sizeof(p), "%s/rel", dir);
	KEXPECT_EQ(t, stat_of(p, &st1, AT_SYMLINK_NOFOLLOW), 0);
	KEXPECT_TRUE(t, S_ISLNK(st1.st_mode));
	KEXPECT_EQ(t, st1.st_size, 3);
	char lb[8] = "zzzzzzz";
	KEXPECT_EQ(t, ksys_readlinkat(AT_FDCWD, p, lb, sizeof(lb)), 3);
	KEXPECT_MEMEQ(t, lb, "a/bzzzz", 7);
	KEXPECT_EQ(t, ksys_readlinkat(AT_FDCWD, p, lb, 2), 2);
	snprintf(p, sizeof(p), "%s/a", dir);
	KEXPECT_EQ(t, ksys_readlinkat(AT_FDCWD, p, lb, sizeof(lb)), -EINVAL);
	KEXPECT_EQ(t, ksys_readlinkat(AT_FDCWD, p, lb, 0), -EINVAL);
}

static void walk_limits(struct ktest *t)
{
	char dir[64], p[160], q[160];
	KASSERT_TRUE(t, fresh_dir(dir, sizeof(dir), "limits"));
	/* A chain l0 -> l1 -> ... -> l40 -> f: 40 links are followed, 41 are a loop. */
	snprintf(p, sizeof(p), "%s/f", dir);
	KASSERT_EQ(t, make_file(p, "x", 1), 0);
	for (int i = 40; i >= 0; i--) {
		char body[16];
		if (i == 40)
			snprintf(body, sizeof(body), "f");
		else
			snprintf(body, sizeof(body), "l%d", i + 1);
		snprintf(p, sizeof(p), "%s/l%d", dir, i);
		KASSERT_EQ(t, ksys_symlink(body, p), 0);
	}
	snprintf(p, sizeof(p), "%s/l1", dir);
	long fd = ksys_open(p, O_RDONLY, 0);
	KEXPECT_GE(t, fd, 0);
	if (fd >= 0)
		(void)ksys_close(fd);
	snprintf(p, sizeof(p), "%s/l0", dir);
	KEXPECT_EQ(t, ksys_open(p, O_RDONLY, 0), -ELOOP);
	/* A link to itself, and a pair pointing at each other through a directory component. */
	snprintf(p, sizeof(p), "%s/self", dir);
	KASSERT_EQ(t, ksys_symlink("self", p), 0);
	KEXPECT_EQ(t, ksys_open(p, O_RDONLY, 0), -ELOOP);
	snprintf(p, sizeof(p), "%s/x", dir);
	KASSERT_EQ(t, ksys_symlink("y/z", p), 0);
	snprintf(p, sizeof(p), "%s/y", dir);
	KASSERT_EQ(t, ksys_symlink("x/z", p), 0);
	snprintf(p, sizeof(p), "%s/x", dir);
	KEXPECT_EQ(t, ksys_open(p, O_RDONLY, 0), -ELOOP);

	/* A component of 256 bytes is too long; 255 is not. */
	char name[300];
	memset(name, 'n', 255);
	name[255] = 0;
	snprintf(q, sizeof(q), "%s/", dir);
	char *longp = (char *)kmalloc(PATH_MAX + 64, GFP_KERNEL);
	KASSERT_TRUE(t, longp);
	snprintf(longp, PATH_MAX, "%s%s", q, name);
	fd = ksys_open(longp, O_CREAT | O_WRONLY, 0644);
	KEXPECT_GE(t, fd, 0);
	if (fd >= 0)
		(void)ksys_close(fd);
	strcat(longp, "n");
	KEXPECT_EQ(t, ksys_open(longp, O_CREAT | O_WRONLY, 0644), -ENAMETOOLONG);
	/* A path of PATH_MAX bytes or more is refused before any walk; one byte less is walked. */
	memset(longp, '/', PATH_MAX);
	longp[PATH_MAX] = 0;
	KEXPECT_EQ(t, ksys_open(longp, O_RDONLY, 0), -ENAMETOOLONG);
	longp[PATH_MAX - 1] = 0;
	fd = ksys_open(longp, O_RDONLY, 0);
	KEXPECT_GE(t, fd, 0);
	if (fd >= 0)
		(void)ksys_close(fd);
	kfree(longp);
}

/* --- names ------------------------------------------------------------------------------------ */

struct rename_case {
	const char *what;
	const char *from, *to;
	unsigned int flags;
	long want;
};

static void rename_rules(struct ktest *t)
{
	char dir[64];
	KASSERT_TRUE(t, fresh_dir(dir, sizeof(dir), "ren"));
	char p[160], q[160];
	/* The fixture: files f1 f2, empty dirs e1 e2, a non-empty dir n with n/c, hard link h of f1. */
	static const char *files[] = { "f1", "f2" };
	static const char *dirs[] = { "e1", "e2", "n", "n/c" };
	static const rename_case cases[] = {
		{ "dir over non-empty dir", "e1", "n", 0, -ENOTEMPTY },
		{ "dir over file", "e1", "f1", 0, -ENOTDIR },
		{ "file over dir", "f1", "e1", 0, -EISDIR },
		{ "dir into its own child", "n", "n/c/x", 0, -EINVAL },
		{ "dir over its own child", "n/c", "n", 0, -ENOTEMPTY },
		{ "noreplace over existing", "f1", "f2", RENAME_NOREPLACE, -EEXIST },
		{ "missing source", "nothing", "f9", 0, -ENOENT },
		{ "dot as source", ".", "dot", 0, -EBUSY },
		{ "exchange with missing", "f1", "nothing", RENAME_EXCHANGE, -ENOENT },
		{ "exchange and noreplace", "f1", "f2", RENAME_EXCHANGE | RENAME_NOREPLACE, -EINVAL },
		{ "trailing slash on file", "f1/", "f9", 0, -ENOTDIR },
		{ "hard links of one file", "f1", "h", 0, 0 },
		{ "file over file", "f1", "f2", 0, 0 },
		{ "dir over empty dir", "e1", "e2", 0, 0 },
	};
	for (const char *f : files) {
		snprintf(p, sizeof(p), "%s/%s", dir, f);
		KASSERT_EQ(t, make_file(p, f, 2), 0);
	}
	for (const char *d : dirs) {
		snprintf(p, sizeof(p), "%s/%s", dir, d);
		KASSERT_EQ(t, ksys_mkdir(p, 0755), 0);
	}
	snprintf(p, sizeof(p), "%s/f1", dir);
	snprintf(q, sizeof(q), "%s/h", dir);
	KASSERT_EQ(t, ksys_link(p, q), 0);
	for (const rename_case &c : cases) {
		snprintf(p, sizeof(p), "%s/%s", dir, c.from);
		snprintf(q, sizeof(q), "%s/%s", dir, c.to);
		long r = do_renameat2(AT_FDCWD, p, AT_FDCWD, q, c.flags);
		if (r != c.want)
			ktest_fail(t, __FILE__, __LINE__, "%s: rename = %ld, want %ld", c.what, r, c.want);
	}
	/* After the successful ones: f1 was renamed over f2 (and the link h stayed). */
	struct stat st;
	snprintf(p, sizeof(p), "%s/f1", dir);
	KEXPECT_EQ(t, stat_of(p, &st), -ENOENT);
	snprintf(p, sizeof(p), "%s/f2", dir);
	KEXPECT_EQ(t, stat_of(p, &st), 0);
	KEXPECT_EQ(t, st.st_nlink, 2u);
	char buf[4] = {};
	long fd = ksys_open(p, O_RDONLY, 0);
	KEXPECT_EQ(t, ksys_read(fd, buf, 2), 2);
	KEXPECT_MEMEQ(t, buf, "f1", 2);
	(void)ksys_close(fd);
	snprintf(p, sizeof(p), "%s/e1", dir);
	KEXPECT_EQ(t, stat_of(p, &st), -ENOENT);
	snprintf(p, sizeof(p), "%s/e2", dir);
	KEXPECT_EQ(t, stat_of(p, &st), 0);
	KEXPECT_TRUE(t, S_ISDIR(st.st_mode));
	/* The parent lost e1's ".." link: 2 + e2 + n. */
	KEXPECT_EQ(t, stat_of(dir, &st), 0);
	KEXPECT_EQ(t, st.st_nlink, 4u);

	/* An exchange swaps the two names' files, also between a file and a directory. */
	snprintf(p, sizeof(p), "%s/h", dir);
	snprintf(q, sizeof(q), "%s/e2", dir);
	KEXPECT_EQ(t, do_renameat2(AT_FDCWD, p, AT_FDCWD, q, RENAME_EXCHANGE), 0);
	KEXPECT_EQ(t, stat_of(p, &st), 0);
	KEXPECT_TRUE(t, S_ISDIR(st.st_mode));
	KEXPECT_EQ(t, stat_of(q, &st), 0);
	KEXPECT_TRUE(t, S_ISREG(st.st_mode));

	/* A directory moved to another parent: ".." follows it. */
	snprintf(p, sizeof(p), "%s/h", dir);
	snprintf(q, sizeof(q), "%s/n/c/moved", dir);
	KEXPECT_EQ(t, do_renameat2(AT_FDCWD, p, AT_FDCWD, q, 0), 0);
	struct stat c1, c2;
	snprintf(p, sizeof(p), "%s/n/c/moved/..", dir);
	snprintf(q, sizeof(q), "%s/n/c", dir);
	KEXPECT_EQ(t, stat_of(p, &c1), 0);
	KEXPECT_EQ(t, stat_of(q, &c2), 0);
	KEXPECT_EQ(t, c1.st_ino, c2.st_ino);
}

static void link_counts_and_removal(struct ktest *t)
{
	char dir[64], p[160], q[160];
	KASSERT_TRUE(t, fresh_dir(dir, sizeof(dir), "links"));
	struct stat st;
	KASSERT_EQ(t, stat_of(dir, &st), 0);
	KEXPECT_EQ(t, st.st_nlink, 2u);
	snprintf(p, sizeof(p), "%s/d", dir);
	KASSERT_EQ(t, ksys_mkdir(p, 0755), 0);
	KEXPECT_EQ(t, stat_of(dir, &st), 0);
	KEXPECT_EQ(t, st.st_nlink, 3u);
	KEXPECT_EQ(t, ksys_mkdir(p, 0755), -EEXIST);
	KEXPECT_EQ(t, stat_of(p, &st), 0);
	KEXPECT_EQ(t, st.st_nlink, 2u);

	snprintf(p, sizeof(p), "%s/f", dir);
	KASSERT_EQ(t, make_file(p, "x", 1), 0);
	snprintf(q, sizeof(q), "%s/g", dir);
	KEXPECT_EQ(t, ksys_link(p, q), 0);
	KEXPECT_EQ(t, ksys_link(p, q), -EEXIST);
	KEXPECT_EQ(t, stat_of(q, &st), 0);
	KEXPECT_EQ(t, st.st_nlink, 2u);
	KEXPECT_EQ(t, ksys_unlink(p), 0);
	KEXPECT_EQ(t, ksys_unlink(p), -ENOENT);
	KEXPECT_EQ(t, stat_of(q, &st), 0);
	KEXPECT_EQ(t, st.st_nlink, 1u);

	/* Wrong kinds for each removal, and directories that are not empty. */
	snprintf(p, sizeof(p), "%s/d", dir);
	snprintf(q, sizeof(q), "%s/d/inner", dir);
	KEXPECT_EQ(t, ksys_link(p, q), -EPERM);
	KEXPECT_EQ(t, make_file(q, "y", 1), 0);
	KEXPECT_EQ(t, ksys_rmdir(p), -ENOTEMPTY);
	KEXPECT_EQ(t, ksys_unlink(p), -EISDIR);
	KEXPECT_EQ(t, ksys_rmdir(q), -ENOTDIR);
	snprintf(q, sizeof(q), "%s/d/.", dir);
	KEXPECT_EQ(t, ksys_rmdir(q), -EINVAL);
	snprintf(q, sizeof(q), "%s/d/..", dir);
	KEXPECT_EQ(t, ksys_rmdir(q), -ENOTEMPTY);
	snprintf(q, sizeof(q), "%s/d/inner", dir);
	KEXPECT_EQ(t, ksys_unlink(q), 0);
	KEXPECT_EQ(t, ksys_rmdir(p), 0);
	KEXPECT_EQ(t, stat_of(dir, &st), 0);
	KEXPECT_EQ(t, st.st_nlink, 2u);
	/* A removed directory cannot get new entries through a walk. */
	KEXPECT_EQ(t, make_file(q, "y", 1), -ENOENT);

	/* Device nodes and FIFOs get their type and number. */
	snprintf(p, sizeof(p), "%s/chr", dir);
	KEXPECT_EQ(t, ksys_mknod(p, S_IFCHR | 0600, new_encode_dev(MKDEV(8, 0x12345))), 0);
	KEXPECT_EQ(t, stat_of(p, &st), 0);
	KEXPECT_EQ(t, st.st_mode, (unsigned int)(S_IFCHR | 0600));
	KEXPECT_EQ(t, st.st_rdev, 0x12300845ul);
	snprintf(p, sizeof(p), "%s/dirnode", dir);
	KEXPECT_EQ(t, ksys_mknod(p, S_IFDIR | 0700, 0), -EPERM);
}

static void unlink_open_file(struct ktest *t)
{
	char dir[64], p[160];
	KASSERT_TRUE(t, fresh_dir(dir, sizeof(dir), "unl"));
	snprintf(p, sizeof(p), "%s/f", dir);
	long fd = ksys_open(p, O_CREAT | O_RDWR, 0644);
	KASSERT_GE(t, fd, 0);
	static char data[3 * 4096];
	for (size_t i = 0; i < sizeof(data); i++)
		data[i] = (char)(i * 7);
	KEXPECT_EQ(t, ksys_write(fd, data, sizeof(data)), (long)sizeof(data));
	flush_delayed_fput();
	long inodes_open = get_nr_inodes();
	KEXPECT_EQ(t, ksys_unlink(p), 0);

	/* The name is gone, the open file still reads and writes the same data. */
	struct stat st;
	KEXPECT_EQ(t, stat_of(p, &st), -ENOENT);
	KEXPECT_EQ(t, ksys_fstat(fd, &st), 0);
	KEXPECT_EQ(t, st.st_nlink, 0u);
	KEXPECT_EQ(t, st.st_size, (long)sizeof(data));
	static char back[sizeof(data)];
	KEXPECT_EQ(t, ksys_pread64(fd, back, sizeof(back), 0), (long)sizeof(back));
	KEXPECT_MEMEQ(t, back, data, sizeof(data));
	/* A new file of the same name is a different file. */
	KEXPECT_EQ(t, make_file(p, "new", 3), 0);
	KEXPECT_EQ(t, stat_of(p, &st), 0);
	KEXPECT_EQ(t, st.st_size, 3);
	KEXPECT_EQ(t, ksys_unlink(p), 0);
	flush_delayed_fput();
	KEXPECT_EQ(t, get_nr_inodes(), inodes_open);

	/* The last close frees the unlinked inode (and its pages). */
	KEXPECT_EQ(t, ksys_close(fd), 0);
	flush_delayed_fput();
	KEXPECT_EQ(t, get_nr_inodes(), inodes_open - 1);
}

/* --- directory reading ------------------------------------------------------------------------ */

#define DENTS_N 300

/* Reads what remains of the directory in small batches, marking each name. */
static int read_some(int fd, unsigned char *seen, int *dots, int max_batches, struct ktest *t)
{
	char buf[200];
	int got = 0;
	for (int b = 0; b < max_batches; b++) {
		long n = ksys_getdents64(fd, (struct quarn_dirent64 *)buf, sizeof(buf));
		if (n < 0) {
			ktest_fail(t, __FILE__, __LINE__, "getdents64: %ld", n);
			return -1;
		}
		if (n == 0)
			return got;
		for (long off = 0; off < n;) {
			struct quarn_dirent64 *d = (struct quarn_dirent64 *)(buf + off);
			if (d->d_reclen == 0 || d->d_reclen % 8) {
				ktest_fail(t, __FILE__, __LINE__, "bad record length %u", d->d_reclen);
				return -1;
			}
			if (!strcmp(d->d_name, ".") || !strcmp(d->d_name, "..")) {
				(*dots)++;
			} else {
				int i = -1;
				if (d->d_name[0] == 'e' && kstrtoint(d->d_name + 1, 10, &i) == 0 && i >= 0 &&
				    i < 2 * DENTS_N) {
					if (seen[i]++)
						ktest_fail(t, __FILE__, __LINE__, "%s seen twice", d->d_name);
					if (d->d_type != DT_REG)
						ktest_fail(t, __FILE__, __LINE__, "%s: type %u", d->d_name,
							   d->d_type);
				} else {
					ktest_fail(t, __FILE__, __LINE__, "unexpected name %s", d->d_name);
				}
				got++;
			}
			off += d->d_reclen;
		}
	}
	return got;
}

static void getdents_each_entry_once(struct ktest *t)
{
	char dir[64], p[160];
	KASSERT_TRUE(t, fresh_dir(dir, sizeof(dir), "dents"));
	for (int i = 0; i < DENTS_N; i++) {
		snprintf(p, sizeof(p), "%s/e%d", dir, i);
		KASSERT_EQ(t, make_file(p, nullptr, 0), 0);
	}
	unsigned char *seen = (unsigned char *)kzalloc(2 * DENTS_N, GFP_KERNEL);
	KASSERT_TRUE(t, seen);
	int dots = 0;
	long fd = ksys_open(dir, O_RDONLY | O_DIRECTORY, 0);
	KASSERT_GE(t, fd, 0);
	int total = read_some(fd, seen, &dots, 1 << 20, t);
	KEXPECT_EQ(t, total, DENTS_N);
	KEXPECT_EQ(t, dots, 2);
	for (int i = 0; i < DENTS_N; i++)
		if (seen[i] != 1)
			ktest_fail(t, __FILE__, __LINE__, "e%d seen %d times", i, seen[i]);

	/*
	 * Again, changing the directory half-way: removed entries that were not read yet are
	 * not returned, entries read before are not returned again, and nothing is lost.
	 */
	memset(seen, 0, 2 * DENTS_N);
	dots = 0;
	KEXPECT_EQ(t, ksys_lseek(fd, 0, SEEK_SET), 0);
	int first = read_some(fd, seen, &dots, 10, t);
	KASSERT_GT(t, first, 0);
	int removed_unseen = 0;
	for (int i = 0; i < DENTS_N; i += 3) {
		bool was_seen = seen[i];
		snprintf(p, sizeof(p), "%s/e%d", dir, i);
		KEXPECT_EQ(t, ksys_unlink(p), 0);
		if (!was_seen)
			removed_unseen++;
	}
	for (int i = DENTS_N; i < DENTS_N + 20; i++) {
		snprintf(p, sizeof(p), "%s/e%d", dir, i);
		KEXPECT_EQ(t, make_file(p, nullptr, 0), 0);
	}
	int rest = read_some(fd, seen, &dots, 1 << 20, t);
	int added_seen = 0;
	for (int i = DENTS_N; i < DENTS_N + 20; i++)
		added_seen += seen[i];
	/* Every surviving old entry exactly once; each new one at most once (seen[] checks that). */
	KEXPECT_EQ(t, first + rest - added_seen, DENTS_N - removed_unseen);
	for (int i = 0; i < DENTS_N; i++)
		if (i % 3 && seen[i] != 1)
			ktest_fail(t, __FILE__, __LINE__, "surviving e%d seen %d times", i, seen[i]);
	(void)ksys_close(fd);

	/* A too-small buffer, a file and a bad descriptor. */
	char small[8];
	fd = ksys_open(dir, O_RDONLY | O_DIRECTORY, 0);
	KEXPECT_EQ(t, ksys_getdents64(fd, (struct quarn_dirent64 *)small, sizeof(small)), -EINVAL);
	(void)ksys_close(fd);
	snprintf(p, sizeof(p), "%s/e1", dir);
	fd = ksys_open(p, O_RDONLY, 0);
	KEXPECT_EQ(t, ksys_getdents64(fd, (struct quarn_dirent64 *)small, sizeof(small)), -ENOTDIR);
	(void)ksys_close(fd);
	KEXPECT_EQ(t, ksys_getdents64(1000000, (struct quarn_dirent64 *)small, sizeof(small)), -EBADF);
	kfree(seen);
}

/* --- sizes and positions ---------------------------------------------------------------------- */

static bool all_zero(const char *p, size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (p[i])
			return false;
	return true;
}

static void truncate_and_reextend_reads_zeros(struct ktest *t)
{
	char dir[64], p[160];
	KASSERT_TRUE(t, fresh_dir(dir, sizeof(dir), "trunc"));
	snprintf(p, sizeof(p), "%s/f", dir);
	long fd = ksys_open(p, O_CREAT | O_RDWR, 0644);
	KASSERT_GE(t, fd, 0);
	static char buf[12000];
	memset(buf, 0xa5, sizeof(buf));
	KEXPECT_EQ(t, ksys_write(fd, buf, 10000), 10000);
	/* Shrink into the middle of the second page, then grow past the old end. */
	KEXPECT_EQ(t, ksys_ftruncate(fd, 5000), 0);
	KEXPECT_EQ(t, ksys_ftruncate(fd, 12000), 0);
	memset(buf, 0x11, sizeof(buf));
	KEXPECT_EQ(t, ksys_pread64(fd, buf, sizeof(buf), 0), 12000);
	bool head = true;
	for (int i = 0; i < 5000; i++)
		head &= (unsigned char)buf[i] == 0xa5;
	KEXPECT_TRUE(t, head);
	KEXPECT_TRUE(t, all_zero(buf + 5000, 7000));
	/* Reads stop at the end of the file; a read at the end gives 0. */
	KEXPECT_EQ(t, ksys_pread64(fd, buf, 100, 11950), 50);
	KEXPECT_EQ(t, ksys_pread64(fd, buf, 100, 12000), 0);
	/* Truncate by name, a hole by writing past the end. */
	KEXPECT_EQ(t, ksys_truncate(p, 1), 0);
	KEXPECT_EQ(t, ksys_pwrite64(fd, "Z", 1, 9000), 1);
	KEXPECT_EQ(t, ksys_pread64(fd, buf, sizeof(buf), 0), 9001);
	KEXPECT_EQ(t, (unsigned char)buf[0], 0xa5);
	KEXPECT_TRUE(t, all_zero(buf + 1, 8999));
	KEXPECT_EQ(t, buf[9000], 'Z');
	/* Errors: negative sizes, directories, read-only descriptors. */
	KEXPECT_EQ(t, ksys_ftruncate(fd, (unsigned long)-1), -EINVAL);
	KEXPECT_EQ(t, ksys_truncate(dir, 0), -EISDIR);
	(void)ksys_close(fd);
	fd = ksys_open(p, O_RDONLY, 0);
	KEXPECT_EQ(t, ksys_ftruncate(fd, 0), -EINVAL);
	(void)ksys_close(fd);
}

static void seek_rules(struct ktest *t)
{
	char dir[64], p[160];
	KASSERT_TRUE(t, fresh_dir(dir, sizeof(dir), "seek"));
	snprintf(p, sizeof(p), "%s/f", dir);
	KASSERT_EQ(t, make_file(p, "0123456789", 10), 0);
	long fd = ksys_open(p, O_RDWR, 0);
	KASSERT_GE(t, fd, 0);
	static const struct { loff_t off; unsigned int whence; loff_t want; } cases[] = {
		{ 3, SEEK_SET, 3 },   { 2, SEEK_CUR, 5 },    { -1, SEEK_END, 9 },
		{ -20, SEEK_CUR, -EINVAL }, { 0, SEEK_DATA, 0 }, { 10, SEEK_DATA, -ENXIO },
		{ 4, SEEK_HOLE, 10 }, { 0, 99, -EINVAL },     { 100, SEEK_SET, 100 },
	};
	for (auto &c : cases) {
		loff_t r = ksys_lseek(fd, c.off, c.whence);
		if (r != c.want)
			ktest_fail(t, __FILE__, __LINE__, "lseek(%lld, %u) = %lld, want %lld", c.off,
				   c.whence, r, c.want);
	}
	/* The position survives a failed seek; a read past the end gives 0. */
	char b[4];
	KEXPECT_EQ(t, ksys_read(fd, b, 4), 0);
	KEXPECT_EQ(t, ksys_lseek(fd, 8, SEEK_SET), 8);
	KEXPECT_EQ(t, ksys_read(fd, b, 4), 2);
	KEXPECT_EQ(t, ksys_pread64(fd, b, 1, -1), -EINVAL);
	(void)ksys_close(fd);
	KEXPECT_EQ(t, ksys_lseek(fd, 0, SEEK_SET), -EBADF);
}

/* --- mounts, working directory, devices --------------------------------------------------------- */

static void mount_and_cwd(struct ktest *t)
{
	char dir[64], p[160], cwd[256];
	KASSERT_TRUE(t, fresh_dir(dir, sizeof(dir), "mnt"));
	KEXPECT_EQ(t, ksys_mount("none", dir, "nosuchfs", 0, nullptr), -ENODEV);
	KASSERT_EQ(t, ksys_mount("none", dir, "ramfs", 0, (void *)"mode=1777,size=10m"), 0);
	struct stat st, parent;
	KEXPECT_EQ(t, stat_of(dir, &st), 0);
	KEXPECT_EQ(t, st.st_mode, (unsigned int)(S_IFDIR | 01777));
	snprintf(p, sizeof(p), "%s/inside", dir);
	KEXPECT_EQ(t, make_file(p, "m", 1), 0);
	/* ".." from the mounted root leads to the directory the mount covers, in its parent. */
	KEXPECT_EQ(t, stat_of("/", &parent), 0);
	snprintf(p, sizeof(p), "%s/..", dir);
	KEXPECT_EQ(t, stat_of(p, &st), 0);
	KEXPECT_EQ(t, st.st_ino, parent.st_ino);
	/* A file may not be linked or renamed across mounts. */
	snprintf(p, sizeof(p), "%s/inside", dir);
	KEXPECT_EQ(t, ksys_link(p, "/vt_cross"), -EXDEV);
	KEXPECT_EQ(t, ksys_rename(p, "/vt_cross"), -EXDEV);
	/* The mount point is busy. */
	KEXPECT_EQ(t, ksys_rmdir(dir), -EBUSY);

	/* getcwd follows chdir across the mount and reports a removed directory. */
	snprintf(p, sizeof(p), "%s/sub", dir);
	KASSERT_EQ(t, ksys_mkdir(p, 0755), 0);
	KASSERT_EQ(t, ksys_chdir(p), 0);
	long n = ksys_getcwd(cwd, sizeof(cwd));
	KEXPECT_EQ(t, n, (long)strlen(p) + 1);
	KEXPECT_STREQ(t, cwd, p);
	KEXPECT_EQ(t, ksys_getcwd(cwd, 3), -ERANGE);
	KEXPECT_EQ(t, make_file("rel", "r", 1), 0);
	snprintf(p, sizeof(p), "%s/sub/rel", dir);
	KEXPECT_EQ(t, stat_of(p, &st), 0);
	KEXPECT_EQ(t, ksys_unlink("rel"), 0);
	snprintf(p, sizeof(p), "%s/sub", dir);
	KEXPECT_EQ(t, ksys_rmdir(p), 0);
	KEXPECT_EQ(t, ksys_getcwd(cwd, sizeof(cwd)), -ENOENT);
	KEXPECT_EQ(t, make_file("rel", "r", 1), -ENOENT);
	KEXPECT_EQ(t, ksys_chdir("/"), 0);
	KEXPECT_EQ(t, ksys_chdir(dir + 1), 0); /* relative to "/" */
	KEXPECT_EQ(t, ksys_getcwd(cwd, sizeof(cwd)), (long)strlen(dir) + 1);
	KEXPECT_STREQ(t, cwd, dir);
	KEXPECT_EQ(t, ksys_chdir("/"), 0);
	snprintf(p, sizeof(p), "%s/inside", dir);
	KEXPECT_EQ(t, ksys_chdir(p), -ENOTDIR);
}

static void console_node(struct ktest *t)
{
	char dir[64], p[160];
	KASSERT_TRUE(t, fresh_dir(dir, sizeof(dir), "dev"));
	snprintf(p, sizeof(p), "%s/console", dir);
	KASSERT_EQ(t, ksys_mknod(p, S_IFCHR | 0600, new_encode_dev(MKDEV(5, 1))), 0);
	/* The console is a terminal now: it is written and closed, not read (nothing is typed). */
	long fd = ksys_open(p, O_RDWR | O_NONBLOCK, 0);
	KASSERT_GE(t, fd, 0);
	static const char msg[] = "vfs: console node written\n";
	KEXPECT_EQ(t, ksys_write(fd, msg, sizeof(msg) - 1), (long)sizeof(msg) - 1);
	KEXPECT_EQ(t, ksys_lseek(fd, 0, SEEK_SET), -ESPIPE);
	(void)ksys_close(fd);
	/* A number with no driver opens with -ENXIO. */
	snprintf(p, sizeof(p), "%s/none", dir);
	KASSERT_EQ(t, ksys_mknod(p, S_IFCHR | 0600, new_encode_dev(MKDEV(5, 77))), 0);
	KEXPECT_EQ(t, ksys_open(p, O_RDWR, 0), -ENXIO);
}

KTEST_SUITE(vfs_core,
	KTEST_CASE(open_flags_table),
	KTEST_CASE(open_path_only_and_modes),
	KTEST_CASE(walk_symlinks_and_dots),
	KTEST_CASE(walk_limits),
	KTEST_CASE(rename_rules),
	KTEST_CASE(link_counts_and_removal),
	KTEST_CASE(unlink_open_file),
	KTEST_CASE(getdents_each_entry_once),
	KTEST_CASE(truncate_and_reextend_reads_zeros),
	KTEST_CASE(seek_rules),
	KTEST_CASE(mount_and_cwd),
	KTEST_CASE(console_node));
