/*
 * Mounts from user space: statistics, bind and recursive bind, read-only binds and remounts,
 * moves, unmounting (busy and detached), propagation between namespaces, pivot_root and the
 * file-descriptor mount calls.
 */
#include "../rt/mnt.h"
#include "../rt/procfs.h"

/* A directory of this case's own with the named subdirectories. */
static void mnt_dirs(char *base, unsigned long len, const char *tag, const char *const *subs)
{
	rt_snprintf(base, len, "/mnt_%s_%ld", tag, rt_getpid());
	UCHECK_EQ(mnt_mkdir(base), 0);
	for (; subs && *subs; subs++) {
		char p[128];
		rt_snprintf(p, sizeof(p), "%s/%s", base, *subs);
		UCHECK_EQ(mnt_mkdir(p), 0);
	}
}

static void path_of(char *buf, unsigned long len, const char *base, const char *rest)
{
	rt_snprintf(buf, len, "%s/%s", base, rest);
}

/* Creates `path` holding `text`: its length, or a negative error. */
static long put_file(const char *path, const char *text)
{
	long ret = rt_write_file(path, text, strlen(text), 0644);
	return ret < 0 ? ret : (long)strlen(text);
}

UCASE(mnt_statfs, flags_and_errors)
{
	static const char *const subs[] = { "m", nullptr };
	char base[64], m[96];
	mnt_dirs(base, sizeof(base), "sfs", subs);
	path_of(m, sizeof(m), base, "m");
	UCHECK_EQ(mnt_mount("none", m, "ramfs", MS_NOSUID | MS_RDONLY), 0);
	struct statfs st;
	UCHECK_EQ(mnt_statfs(m, &st), 0);
	/* Valid, read-only and nosuid, relatime by default. */
	UCHECK_EQ(st.f_flags & (ST_VALID | ST_RDONLY | ST_NOSUID | ST_NODEV), ST_VALID | ST_RDONLY | ST_NOSUID);
	UCHECK(st.f_flags & ST_RELATIME);
	UCHECK_EQ(st.f_frsize, st.f_bsize);
	UCHECK_EQ(st.f_namelen, 255);
	UCHECK_EQ(st.f_spare[0] | st.f_spare[1] | st.f_spare[2] | st.f_spare[3], 0);
	struct statfs fst;
	long fd = rt_open(m, O_RDONLY | O_DIRECTORY);
	UCHECK(fd >= 0);
	UCHECK_EQ(rt_syscall(__NR_fstatfs, fd, (long)&fst), 0);
	UCHECK_EQ(fst.f_type, st.f_type);
	UCHECK_EQ(fst.f_flags, st.f_flags);
	/* Path-only descriptors are accepted. */
	long pfd = rt_open(m, O_PATH);
	UCHECK(pfd >= 0);
	UCHECK_EQ(rt_syscall(__NR_fstatfs, pfd, (long)&fst), 0);
	rt_close(pfd);
	rt_close(fd);
	UCHECK_EQ(rt_syscall(__NR_fstatfs, 999, (long)&fst), -EBADF);
	UCHECK_EQ(mnt_statfs(m, (struct statfs *)8), -EFAULT);
	UCHECK_EQ(mnt_statfs("/no/such/dir", &st), -ENOENT);
	/* ustat finds the super block by device number; an unknown device is -EINVAL. */
	struct stat sb;
	UCHECK_EQ(mnt_stat(m, &sb), 0);
	struct ustat us;
	UCHECK_EQ(rt_syscall(__NR_ustat, (long)(unsigned int)sb.st_dev, (long)&us), 0);
	UCHECK_EQ(rt_syscall(__NR_ustat, 0xfff0fffL, (long)&us), -EINVAL);
	UCHECK_EQ(mnt_umount(m), 0);
	UCHECK_EQ(mnt_rmdir(m), 0);
	UCHECK_EQ(mnt_rmdir(base), 0);
}

UCASE(mnt_bind, bind_and_recursive_bind)
{
	static const char *const subs[] = { "a", "b", "c", nullptr };
	char base[64], a[96], b[96], c[96], p[128];
	mnt_dirs(base, sizeof(base), "bind", subs);
	path_of(a, sizeof(a), base, "a");
	path_of(b, sizeof(b), base, "b");
	path_of(c, sizeof(c), base, "c");
	UCHECK_EQ(mnt_mount("none", a, "ramfs", 0), 0);
	path_of(p, sizeof(p), a, "f");
	UCHECK_EQ(put_file(p, "top"), 3);
	path_of(p, sizeof(p), a, "sub");
	UCHECK_EQ(mnt_mkdir(p), 0);
	UCHECK_EQ(mnt_mount("none", p, "ramfs", 0), 0);
	path_of(p, sizeof(p), a, "sub/g");
	UCHECK_EQ(put_file(p, "below"), 5);

	/* A plain bind copies one mount: the submount is not there. */
	UCHECK_EQ(mnt_mount(a, b, nullptr, MS_BIND), 0);
	path_of(p, sizeof(p), b, "f");
	UCHECK(mnt_exists(p));
	path_of(p, sizeof(p), b, "sub/g");
	UCHECK(!mnt_exists(p));
	/* A recursive bind copies the tree. */
	UCHECK_EQ(mnt_mount(a, c, nullptr, MS_BIND | MS_REC), 0);
	path_of(p, sizeof(p), c, "sub/g");
	UCHECK(mnt_exists(p));
	/* The copies share the file system: a file made through one shows through the other. */
	path_of(p, sizeof(p), b, "new");
	UCHECK_EQ(put_file(p, "x"), 1);
	path_of(p, sizeof(p), a, "new");
	UCHECK(mnt_exists(p));
	/* Missing or empty sources. */
	UCHECK_EQ(mnt_mount("", b, nullptr, MS_BIND), -EINVAL);
	UCHECK_EQ(mnt_mount("/no/such", b, nullptr, MS_BIND), -ENOENT);

	/* The parent with its submount is busy; the copies and the submount go first. */
	UCHECK_EQ(mnt_umount(a), -EBUSY);
	path_of(p, sizeof(p), c, "sub");
	UCHECK_EQ(mnt_umount(p), 0);
	UCHECK_EQ(mnt_umount(c), 0);
	UCHECK_EQ(mnt_umount(b), 0);
	path_of(p, sizeof(p), a, "sub");
	UCHECK_EQ(mnt_umount(p), 0);
	UCHECK_EQ(mnt_umount(a), 0);
	UCHECK_EQ(mnt_umount(a), -EINVAL); /* no longer a mount */
	UCHECK_EQ(mnt_rmdir(a), 0);
	UCHECK_EQ(mnt_rmdir(b), 0);
	UCHECK_EQ(mnt_rmdir(c), 0);
	UCHECK_EQ(mnt_rmdir(base), 0);
}

UCASE(mnt_bind, readonly_bind_and_remount)
{
	static const char *const subs[] = { "a", "b", nullptr };
	char base[64], a[96], b[96], p[128], q[128];
	mnt_dirs(base, sizeof(base), "robind", subs);
	path_of(a, sizeof(a), base, "a");
	path_of(b, sizeof(b), base, "b");
	UCHECK_EQ(mnt_mount("none", a, "ramfs", 0), 0);
	UCHECK_EQ(mnt_mount(a, b, nullptr, MS_BIND), 0);
	UCHECK_EQ(mnt_mount(nullptr, b, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY), 0);
	path_of(p, sizeof(p), b, "f");
	path_of(q, sizeof(q), a, "f");
	/* Only the read-only copy refuses writes. */
	UCHECK_EQ(rt_open(p, O_CREAT | O_WRONLY, 0644), -EROFS);
	UCHECK_EQ(put_file(q, "data"), 4);
	UCHECK_EQ(rt_open(p, O_WRONLY), -EROFS);
	long fd = rt_open(p, O_RDONLY);
	UCHECK(fd >= 0);
	rt_close(fd);
	path_of(p, sizeof(p), b, "dir");
	UCHECK_EQ(mnt_mkdir(p), -EROFS);

	/* A file open for writing keeps both forms of read-only remount away. */
	fd = rt_open(q, O_RDWR);
	UCHECK(fd >= 0);
	UCHECK_EQ(mnt_mount(nullptr, a, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY), -EBUSY);
	UCHECK_EQ(mnt_mount(nullptr, a, nullptr, MS_REMOUNT | MS_RDONLY), -EBUSY);
	UCHECK_EQ(rt_write(fd, "more", 4), 4);
	rt_close(fd);
	UCHECK_EQ(mnt_mount(nullptr, a, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY), 0);
	UCHECK_EQ(rt_open(q, O_WRONLY), -EROFS);
	UCHECK_EQ(mnt_mount(nullptr, a, nullptr, MS_REMOUNT | MS_BIND), 0);
	/* The super block read-only: every mount of it refuses, until it is made writable again. */
	UCHECK_EQ(mnt_mount(nullptr, a, nullptr, MS_REMOUNT | MS_RDONLY), 0);
	UCHECK_EQ(rt_open(q, O_WRONLY), -EROFS);
	struct statfs st;
	UCHECK_EQ(mnt_statfs(a, &st), 0);
	UCHECK(st.f_flags & ST_RDONLY);
	UCHECK_EQ(mnt_mount(nullptr, a, nullptr, MS_REMOUNT), 0);
	fd = rt_open(q, O_WRONLY);
	UCHECK(fd >= 0);
	rt_close(fd);
	/*
	 * An unlinked file still open only for reading keeps a read-only remount away too: its
	 * release will write (free its blocks) to the file system.
	 */
	fd = rt_open(q, O_RDONLY);
	UCHECK(fd >= 0);
	UCHECK_EQ(rt_unlink(q), 0);
	UCHECK_EQ(mnt_mount(nullptr, a, nullptr, MS_REMOUNT | MS_RDONLY), -EBUSY);
	rt_close(fd);
	UCHECK_EQ(mnt_mount(nullptr, a, nullptr, MS_REMOUNT | MS_RDONLY), 0);
	UCHECK_EQ(mnt_mount(nullptr, a, nullptr, MS_REMOUNT), 0);
	/* Remounting a path that is not a mount root. */
	UCHECK_EQ(mnt_mount(nullptr, base, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY), -EINVAL);
	UCHECK_EQ(mnt_umount(b), 0);
	UCHECK_EQ(mnt_umount(a), 0);
	UCHECK_EQ(mnt_rmdir(a), 0);
	UCHECK_EQ(mnt_rmdir(b), 0);
	UCHECK_EQ(mnt_rmdir(base), 0);
}

UCASE(mnt_umount, busy_and_detached)
{
	static const char *const subs[] = { "a", nullptr };
	char base[64], a[96], p[128];
	mnt_dirs(base, sizeof(base), "umnt", subs);
	path_of(a, sizeof(a), base, "a");
	UCHECK_EQ(mnt_mount("none", a, "ramfs", 0), 0);
	path_of(p, sizeof(p), a, "f");
	UCHECK_EQ(put_file(p, "kept"), 4);
	long fd = rt_open(p, O_RDONLY);
	UCHECK(fd >= 0);
	UCHECK_EQ(mnt_umount(a), -EBUSY);
	UCHECK_EQ(mnt_umount(a, 0x100), -EINVAL); /* unknown flag */
	UCHECK_EQ(mnt_umount(a, MNT_EXPIRE | MNT_DETACH), -EINVAL);
	UCHECK_EQ(mnt_umount(base), -EINVAL); /* not a mount root */
	struct stat st;
	UCHECK_EQ(mnt_stat(p, &st), 0);
	struct ustat us;
	/* Detaching succeeds at once; the open file still reads its data. */
	UCHECK_EQ(mnt_umount(a, MNT_DETACH), 0);
	UCHECK(!mnt_exists(p));
	char b[8] = {};
	UCHECK_EQ(rt_read(fd, b, sizeof(b)), 4);
	UCHECK(!memcmp(b, "kept", 4));
	/* The file system lives while the file is open, and goes with its last user. */
	UCHECK_EQ(rt_syscall(__NR_ustat, (long)(unsigned int)st.st_dev, (long)&us), 0);
	rt_close(fd);
	UCHECK_EQ(rt_syscall(__NR_ustat, (long)(unsigned int)st.st_dev, (long)&us), -EINVAL);
	/* Expiry takes two calls with the mount unused in between. */
	UCHECK_EQ(mnt_mount("none", a, "ramfs", 0), 0);
	UCHECK_EQ(mnt_umount(a, MNT_EXPIRE), -EAGAIN);
	UCHECK_EQ(mnt_umount(a, MNT_EXPIRE), 0);
	UCHECK_EQ(mnt_rmdir(a), 0);
	UCHECK_EQ(mnt_rmdir(base), 0);
}

UCASE(mnt_move, move_and_loops)
{
	static const char *const subs[] = { "a", "b", "file", nullptr };
	char base[64], a[96], b[96], p[128];
	mnt_dirs(base, sizeof(base), "move", subs);
	path_of(a, sizeof(a), base, "a");
	path_of(b, sizeof(b), base, "b");
	UCHECK_EQ(mnt_mount("none", a, "ramfs", 0), 0);
	path_of(p, sizeof(p), a, "f");
	UCHECK_EQ(put_file(p, "m"), 1);
	path_of(p, sizeof(p), a, "inner");
	UCHECK_EQ(mnt_mkdir(p), 0);
	/* Beneath itself, or onto itself: a loop. */
	UCHECK_EQ(mnt_mount(a, p, nullptr, MS_MOVE), -ELOOP);
	UCHECK_EQ(mnt_mount(a, a, nullptr, MS_MOVE), -ELOOP);
	/* The source must be a mount root. */
	UCHECK_EQ(mnt_mount(p, b, nullptr, MS_MOVE), -EINVAL);
	UCHECK_EQ(mnt_mount(a, b, nullptr, MS_MOVE), 0);
	path_of(p, sizeof(p), b, "f");
	UCHECK(mnt_exists(p));
	path_of(p, sizeof(p), a, "f");
	UCHECK(!mnt_exists(p));
	UCHECK_EQ(mnt_umount(a), -EINVAL);
	UCHECK_EQ(mnt_umount(b), 0);
	UCHECK_EQ(mnt_rmdir(a), 0);
	UCHECK_EQ(mnt_rmdir(b), 0);
	path_of(p, sizeof(p), base, "file");
	UCHECK_EQ(mnt_rmdir(p), 0);
	UCHECK_EQ(mnt_rmdir(base), 0);
}

/*
 * Propagation between two namespaces: the parent's "s" is shared and its "p" private; a child
 * in a new namespace mounts below its copies of both, and only the mount under "s" shows in
 * the parent. Then the child turns its copy of "s" into a slave: the parent's next mount
 * reaches the child, the child's does not reach the parent.
 */
static int propagation_child(const char *base, int to_parent, int from_parent)
{
	char p[128];
	path_of(p, sizeof(p), base, "s/x");
	if (mnt_mount("none", p, "ramfs", 0))
		return 10;
	path_of(p, sizeof(p), base, "s/x/mark");
	if (put_file(p, "c") != 1)
		return 11;
	path_of(p, sizeof(p), base, "p/x");
	if (mnt_mount("none", p, "ramfs", 0))
		return 12;
	path_of(p, sizeof(p), base, "s");
	if (mnt_mount(nullptr, p, nullptr, MS_SLAVE))
		return 13;
	if (rt_write(to_parent, "1", 1) != 1)
		return 14;
	char c;
	if (rt_read(from_parent, &c, 1) != 1)
		return 15;
	/* The parent mounted on s/y: it propagated to this slave. */
	path_of(p, sizeof(p), base, "s/y/pmark");
	if (!mnt_exists(p))
		return 16;
	/* This slave's mount stays here. */
	path_of(p, sizeof(p), base, "s/z");
	if (mnt_mount("none", p, "ramfs", 0))
		return 17;
	path_of(p, sizeof(p), base, "s/z/cmark");
	if (put_file(p, "c") != 1)
		return 18;
	if (rt_write(to_parent, "2", 1) != 1)
		return 19;
	if (rt_read(from_parent, &c, 1) != 1)
		return 20;
	return 0;
}

UCASE(mnt_propagation, shared_private_slave)
{
	static const char *const subs[] = { "s", "p", nullptr };
	char base[64], s[96], pr[96], p[128];
	mnt_dirs(base, sizeof(base), "prop", subs);
	path_of(s, sizeof(s), base, "s");
	path_of(pr, sizeof(pr), base, "p");
	UCHECK_EQ(mnt_mount("none", s, "ramfs", 0), 0);
	UCHECK_EQ(mnt_mount("none", pr, "ramfs", 0), 0);
	static const char *const inner[] = { "s/x", "s/y", "s/z", "p/x", nullptr };
	for (const char *const *i = inner; *i; i++) {
		path_of(p, sizeof(p), base, *i);
		UCHECK_EQ(mnt_mkdir(p), 0);
	}
	UCHECK_EQ(mnt_mount(nullptr, s, nullptr, MS_SHARED), 0);
	UCHECK_EQ(mnt_mount(nullptr, pr, nullptr, MS_PRIVATE), 0);
	/* Only one propagation type at a time, and only on a mount root. */
	UCHECK_EQ(mnt_mount(nullptr, s, nullptr, MS_SHARED | MS_PRIVATE), -EINVAL);
	path_of(p, sizeof(p), base, "s/x");
	UCHECK_EQ(mnt_mount(nullptr, p, nullptr, MS_PRIVATE), -EINVAL);

	int up[2], down[2];
	UCHECK_EQ(rt_syscall(__NR_pipe2, (long)up, 0), 0);
	UCHECK_EQ(rt_syscall(__NR_pipe2, (long)down, 0), 0);
	long pid = mnt_fork_newns();
	UCHECK(pid >= 0);
	if (pid == 0) {
		rt_close(up[0]);
		rt_close(down[1]);
		rt_exit(propagation_child(base, up[1], down[0]));
	}
	/* Only the child writes up and reads down: its exit ends a wait for it. */
	rt_close(up[1]);
	rt_close(down[0]);
	char c;
	UCHECK_EQ(rt_read(up[0], &c, 1), 1);
	path_of(p, sizeof(p), base, "s/x/mark");
	UCHECK(mnt_exists(p));
	path_of(p, sizeof(p), base, "p/x");
	struct stat px, pp;
	UCHECK_EQ(mnt_stat(p, &px), 0);
	UCHECK_EQ(mnt_stat(pr, &pp), 0);
	UCHECK_EQ(px.st_dev, pp.st_dev); /* nothing mounted on p/x here */
	path_of(p, sizeof(p), base, "s/y");
	UCHECK_EQ(mnt_mount("none", p, "ramfs", 0), 0);
	path_of(p, sizeof(p), base, "s/y/pmark");
	UCHECK_EQ(put_file(p, "p"), 1);
	UCHECK_EQ(rt_write(down[1], "1", 1), 1);
	UCHECK_EQ(rt_read(up[0], &c, 1), 1);
	path_of(p, sizeof(p), base, "s/z/cmark");
	UCHECK(!mnt_exists(p));
	UCHECK_EQ(rt_write(down[1], "2", 1), 1);
	UCHECK_EQ(mnt_wait(pid), 0);

	/* The child's namespace is gone; the mounts that propagated here stay until unmounted. */
	path_of(p, sizeof(p), base, "s/x");
	UCHECK_EQ(mnt_umount(p), 0);
	path_of(p, sizeof(p), base, "s/y");
	UCHECK_EQ(mnt_umount(p), 0);
	UCHECK_EQ(mnt_umount(s), 0);
	UCHECK_EQ(mnt_umount(pr), 0);
	UCHECK_EQ(mnt_rmdir(s), 0);
	UCHECK_EQ(mnt_rmdir(pr), 0);
	UCHECK_EQ(mnt_rmdir(base), 0);
	rt_close(up[0]);
	rt_close(down[1]);
}

/* In a new namespace: chroot into a mount, then make a mount below it the root. */
static int pivot_child(const char *base)
{
	char a[128], p[128];
	path_of(a, sizeof(a), base, "a");
	if (mnt_mount("none", a, "ramfs", 0))
		return 10;
	path_of(p, sizeof(p), a, "new");
	if (mnt_mkdir(p) || mnt_mount("none", p, "ramfs", 0))
		return 11;
	path_of(p, sizeof(p), a, "new/old");
	if (mnt_mkdir(p))
		return 12;
	path_of(p, sizeof(p), a, "new/here");
	if (put_file(p, "n") != 1)
		return 13;
	if (rt_syscall(__NR_chroot, (long)a) || rt_syscall(__NR_chdir, (long)"/"))
		return 14;
	/* Not a mount, or the root itself. */
	if (rt_syscall(__NR_pivot_root, (long)"/", (long)"/new/old") != -EBUSY)
		return 15;
	if (rt_syscall(__NR_pivot_root, (long)"/new/old", (long)"/new/old") != -EINVAL)
		return 16;
	if (rt_syscall(__NR_pivot_root, (long)"/new", (long)"/new/old"))
		return 17;
	if (!mnt_exists("/here") || !mnt_exists("/old/new"))
		return 18;
	return 0;
}

UCASE(mnt_pivot_root, from_initial_root_and_new_namespace)
{
	static const char *const subs[] = { "a", "a/old", nullptr };
	char base[64], a[96], p[128];
	mnt_dirs(base, sizeof(base), "pivot", subs);
	path_of(a, sizeof(a), base, "a");
	/* The initial root mount has no parent. */
	UCHECK_EQ(mnt_mount("none", a, "ramfs", 0), 0);
	path_of(p, sizeof(p), a, "old");
	UCHECK_EQ(mnt_mkdir(p), 0);
	UCHECK_EQ(rt_syscall(__NR_pivot_root, (long)a, (long)p), -EINVAL);
	UCHECK_EQ(mnt_umount(a), 0);
	long pid = mnt_fork_newns();
	UCHECK(pid >= 0);
	if (pid == 0)
		rt_exit(pivot_child(base));
	UCHECK_EQ(mnt_wait(pid), 0);
	/* Nothing of the child's namespace shows here. */
	path_of(p, sizeof(p), a, "new");
	UCHECK(!mnt_exists(p));
	path_of(p, sizeof(p), a, "old");
	UCHECK_EQ(mnt_rmdir(p), 0);
	UCHECK_EQ(mnt_rmdir(a), 0);
	UCHECK_EQ(mnt_rmdir(base), 0);
}

UCASE(mnt_api, fsopen_fsmount_move_mount)
{
	static const char *const subs[] = { "a", "b", nullptr };
	char base[64], a[96], b[96], p[128];
	mnt_dirs(base, sizeof(base), "api", subs);
	path_of(a, sizeof(a), base, "a");
	path_of(b, sizeof(b), base, "b");
	long fsfd = rt_syscall(__NR_fsopen, (long)"ramfs", FSOPEN_CLOEXEC);
	UCHECK(fsfd >= 0);
	/* Argument rules: the descriptor first, then the command's. */
	UCHECK_EQ(rt_syscall(__NR_fsconfig, -1, 8, 0, 0, 0), -EINVAL);
	UCHECK_EQ(rt_syscall(__NR_fsconfig, fsfd, 8, 0, 0, 0), -EOPNOTSUPP);
	UCHECK_EQ(rt_syscall(__NR_fsconfig, fsfd, FSCONFIG_SET_BINARY, (long)"k", (long)"v", 0), -EINVAL);
	UCHECK_EQ(rt_syscall(__NR_fsconfig, fsfd, FSCONFIG_SET_BINARY, (long)"k", (long)"v", 1048577), -EINVAL);
	UCHECK_EQ(rt_syscall(__NR_fsconfig, fsfd, FSCONFIG_SET_PATH, (long)"k", (long)"/", -2), -EINVAL);
	UCHECK_EQ(rt_syscall(__NR_fsconfig, fsfd, FSCONFIG_SET_FLAG, (long)"k", (long)"v", 0), -EINVAL);
	UCHECK_EQ(rt_syscall(__NR_fsconfig, fsfd, FSCONFIG_CMD_CREATE, (long)"k", 0, 0), -EINVAL);
	UCHECK_EQ(rt_syscall(__NR_fsconfig, 0, FSCONFIG_CMD_CREATE, 0, 0, 0), -EINVAL); /* not a context */
	UCHECK_EQ(rt_syscall(__NR_fsconfig, 900, FSCONFIG_CMD_CREATE, 0, 0, 0), -EBADF);
	char longkey[300];
	memset(longkey, 'k', sizeof(longkey));
	longkey[256] = 0;
	UCHECK(rt_syscall(__NR_fsconfig, fsfd, FSCONFIG_SET_STRING, (long)longkey, (long)"v", 0) < 0);
	UCHECK_EQ(rt_syscall(__NR_fsconfig, fsfd, FSCONFIG_SET_STRING, (long)"source", (long)"api", 0), 0);
	/* Not created yet: nothing to mount. */
	UCHECK_EQ(rt_syscall(__NR_fsmount, fsfd, 0, 0), -EINVAL);
	UCHECK_EQ(rt_syscall(__NR_fsconfig, fsfd, FSCONFIG_CMD_CREATE, 0, 0, 0), 0);
	UCHECK_EQ(rt_syscall(__NR_fsconfig, fsfd, FSCONFIG_CMD_CREATE, 0, 0, 0), -EBUSY);
	UCHECK_EQ(rt_syscall(__NR_fsmount, fsfd, 0, 0x30), -EINVAL); /* no such atime mode */
	UCHECK_EQ(rt_syscall(__NR_fsmount, fsfd, 2, 0), -EINVAL);
	long mfd = rt_syscall(__NR_fsmount, fsfd, FSMOUNT_CLOEXEC, MOUNT_ATTR_NODEV);
	UCHECK(mfd >= 0);
	/* The detached mount works through its descriptor before it is attached. */
	UCHECK_EQ(rt_syscall(__NR_mkdirat, mfd, (long)"d", 0755), 0);
	UCHECK_EQ(rt_syscall(__NR_move_mount, mfd, (long)"", AT_FDCWD, (long)a,
			     MOVE_MOUNT_F_EMPTY_PATH), 0);
	rt_close(mfd);
	path_of(p, sizeof(p), a, "d");
	UCHECK(mnt_exists(p));
	struct statfs st;
	UCHECK_EQ(mnt_statfs(a, &st), 0);
	UCHECK(st.f_flags & ST_NODEV);
	/* fspick reconfigures the mounted super block through a new context. */
	long pfd = rt_syscall(__NR_fspick, AT_FDCWD, (long)a, FSPICK_CLOEXEC);
	UCHECK(pfd >= 0);
	UCHECK_EQ(rt_syscall(__NR_fsconfig, pfd, FSCONFIG_SET_FLAG, (long)"ro", 0, 0), 0);
	UCHECK_EQ(rt_syscall(__NR_fsconfig, pfd, FSCONFIG_CMD_RECONFIGURE, 0, 0, 0), 0);
	UCHECK_EQ(mnt_statfs(a, &st), 0);
	UCHECK(st.f_flags & ST_RDONLY);
	UCHECK_EQ(mnt_mkdir(p), -EEXIST);
	path_of(p, sizeof(p), a, "e");
	UCHECK_EQ(mnt_mkdir(p), -EROFS);
	/* The same descriptor reconfigures again. */
	UCHECK_EQ(rt_syscall(__NR_fsconfig, pfd, FSCONFIG_SET_FLAG, (long)"rw", 0, 0), 0);
	UCHECK_EQ(rt_syscall(__NR_fsconfig, pfd, FSCONFIG_CMD_RECONFIGURE, 0, 0, 0), 0);
	UCHECK_EQ(mnt_mkdir(p), 0);
	rt_close(pfd);
	path_of(p, sizeof(p), a, "d");
	UCHECK_EQ(rt_syscall(__NR_fspick, AT_FDCWD, (long)p, 0), -EINVAL); /* not a mount root */
	UCHECK_EQ(rt_syscall(__NR_fspick, AT_FDCWD, (long)a, 0x10), -EINVAL);

	/* open_tree: a detached copy dies with its descriptor unless attached. */
	UCHECK_EQ(rt_syscall(__NR_open_tree, AT_FDCWD, (long)a, AT_RECURSIVE), -EINVAL);
	long tfd = rt_syscall(__NR_open_tree, AT_FDCWD, (long)a, OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC);
	UCHECK(tfd >= 0);
	rt_close(tfd);
	tfd = rt_syscall(__NR_open_tree, AT_FDCWD, (long)a, OPEN_TREE_CLONE);
	UCHECK(tfd >= 0);
	UCHECK_EQ(rt_syscall(__NR_move_mount, tfd, (long)"", AT_FDCWD, (long)b,
			     MOVE_MOUNT_F_EMPTY_PATH), 0);
	rt_close(tfd);
	path_of(p, sizeof(p), b, "d");
	UCHECK(mnt_exists(p));
	UCHECK_EQ(rt_syscall(__NR_move_mount, AT_FDCWD, (long)a, AT_FDCWD, (long)b, 0x100), -EINVAL);
	/* A context that failed or a descriptor that is not a context cannot be mounted. */
	UCHECK_EQ(rt_syscall(__NR_fsmount, 0, 0, 0), -EINVAL);
	UCHECK_EQ(rt_syscall(__NR_fsopen, (long)"nosuchfs", 0), -ENODEV);
	UCHECK_EQ(rt_syscall(__NR_fsopen, (long)"ramfs", 2), -EINVAL);
	rt_close(fsfd);
	UCHECK_EQ(mnt_umount(b), 0);
	UCHECK_EQ(mnt_umount(a), 0);
	UCHECK_EQ(mnt_rmdir(a), 0);
	UCHECK_EQ(mnt_rmdir(b), 0);
	UCHECK_EQ(mnt_rmdir(base), 0);
}

/* --- data movement ------------------------------------------------------------------------- */

struct data_dir {
	char base[64];
	char src[96];
	char dst[96];
};

/* A ramfs of the case's own with a source file holding `len` bytes of a known pattern. */
static void data_setup(struct data_dir *d, const char *tag, unsigned long len)
{
	mnt_dirs(d->base, sizeof(d->base), tag, nullptr);
	UCHECK_EQ(mnt_mount("none", d->base, "ramfs", 0), 0);
	path_of(d->src, sizeof(d->src), d->base, "src");
	path_of(d->dst, sizeof(d->dst), d->base, "dst");
	long fd = rt_open(d->src, O_CREAT | O_WRONLY, 0644);
	UCHECK(fd >= 0);
	char chunk[256];
	for (unsigned long off = 0; off < len; off += sizeof(chunk)) {
		for (unsigned i = 0; i < sizeof(chunk); i++)
			chunk[i] = (char)((off + i) * 7 + 3);
		unsigned long n = len - off < sizeof(chunk) ? len - off : sizeof(chunk);
		UCHECK_EQ(rt_write(fd, chunk, n), (long)n);
	}
	rt_close(fd);
}

static void data_teardown(struct data_dir *d)
{
	UCHECK_EQ(mnt_umount(d->base), 0);
	UCHECK_EQ(mnt_rmdir(d->base), 0);
}

/* Whether `fd` holds the pattern from `at` for `len` bytes, read from position `from`. */
static bool holds_pattern(int fd, long from, unsigned long at, unsigned long len)
{
	static char buf[8192];
	while (len) {
		unsigned long n = len < sizeof(buf) ? len : sizeof(buf);
		if (rt_syscall(__NR_pread64, fd, (long)buf, (long)n, from) != (long)n)
			return false;
		for (unsigned long i = 0; i < n; i++)
			if (buf[i] != (char)((at + i) * 7 + 3))
				return false;
		from += n;
		at += n;
		len -= n;
	}
	return true;
}

UCASE(splice_copy, sendfile_and_copy_file_range)
{
	struct data_dir d;
	data_setup(&d, "sendfile", 70000);
	long in = rt_open(d.src, O_RDONLY);
	long out = rt_open(d.dst, O_CREAT | O_RDWR, 0644);
	UCHECK(in >= 0 && out >= 0);
	/* With an offset: the pointer advances, the input's position stays. */
	long off = 100;
	UCHECK_EQ(rt_syscall(__NR_sendfile, out, in, (long)&off, 65536), 65536);
	UCHECK_EQ(off, 65636);
	UCHECK_EQ(rt_syscall(__NR_lseek, in, 0, SEEK_CUR), 0);
	UCHECK(holds_pattern(out, 0, 100, 65536));
	/* Without one: the input's position advances; the end of the file ends the copy. */
	UCHECK_EQ(rt_syscall(__NR_lseek, in, 69990, SEEK_SET), 69990);
	UCHECK_EQ(rt_syscall(__NR_sendfile, out, in, 0, 100), 10);
	UCHECK_EQ(rt_syscall(__NR_lseek, in, 0, SEEK_CUR), 70000);
	UCHECK_EQ(rt_syscall(__NR_sendfile, out, in, 0, 100), 0);
	/* Into a pipe works. */
	int p[2];
	UCHECK_EQ(rt_syscall(__NR_pipe2, (long)p, 0), 0);
	off = 0;
	UCHECK_EQ(rt_syscall(__NR_sendfile, p[1], in, (long)&off, 1000), 1000);
	char b[1000];
	UCHECK_EQ(rt_read(p[0], b, sizeof(b)), 1000);
	UCHECK_EQ(b[999], (char)(999 * 7 + 3));
	/* Bad descriptors and offsets. */
	UCHECK_EQ(rt_syscall(__NR_sendfile, out, 999, 0, 10), -EBADF);
	UCHECK_EQ(rt_syscall(__NR_sendfile, in, in, 0, 10), -EBADF); /* output not writable */
	off = -1;
	UCHECK_EQ(rt_syscall(__NR_sendfile, out, in, (long)&off, 10), -EINVAL);
	UCHECK_EQ(rt_syscall(__NR_sendfile, out, p[0], (long)&off, 10), -ESPIPE);

	/* copy_file_range between files; into a pipe it is refused. */
	long ci = 0, co = 0;
	UCHECK_EQ(rt_syscall(__NR_ftruncate, out, 0), 0);
	UCHECK_EQ(rt_syscall(__NR_copy_file_range, in, (long)&ci, out, (long)&co, 70000, 0), 70000);
	UCHECK_EQ(ci, 70000);
	UCHECK_EQ(co, 70000);
	UCHECK(holds_pattern(out, 0, 0, 70000));
	ci = 0;
	UCHECK_EQ(rt_syscall(__NR_copy_file_range, in, (long)&ci, p[1], 0, 10, 0), -EINVAL);
	UCHECK_EQ(rt_syscall(__NR_copy_file_range, in, (long)&ci, out, 0, 10, 1), -EINVAL);
	/* Past the end of the input: nothing; lengths that wrap: -EOVERFLOW. */
	ci = 80000;
	UCHECK_EQ(rt_syscall(__NR_copy_file_range, in, (long)&ci, out, 0, 10, 0), 0);
	ci = 10;
	UCHECK_EQ(rt_syscall(__NR_copy_file_range, in, (long)&ci, out, 0, -1L, 0), -EOVERFLOW);
	/* A negative position: the range wraps (-EOVERFLOW) or starts before the file (-EINVAL). */
	ci = -5;
	UCHECK_EQ(rt_syscall(__NR_copy_file_range, in, (long)&ci, out, 0, 10, 0), -EOVERFLOW);
	ci = -100;
	UCHECK_EQ(rt_syscall(__NR_copy_file_range, in, (long)&ci, out, 0, 10, 0), -EINVAL);
	/* One file: overlapping ranges are refused, apart ones copy. */
	ci = 0;
	co = 100;
	UCHECK_EQ(rt_syscall(__NR_copy_file_range, out, (long)&ci, out, (long)&co, 200, 0), -EINVAL);
	co = 70000;
	UCHECK_EQ(rt_syscall(__NR_copy_file_range, out, (long)&ci, out, (long)&co, 200, 0), 200);
	UCHECK(holds_pattern(out, 70000, 0, 200));
	/* A read-only output descriptor, or an append-mode one. */
	UCHECK_EQ(rt_syscall(__NR_copy_file_range, in, 0, in, 0, 10, 0), -EBADF);
	long app = rt_open(d.dst, O_WRONLY | O_APPEND);
	UCHECK(app >= 0);
	UCHECK_EQ(rt_syscall(__NR_copy_file_range, in, 0, app, 0, 10, 0), -EBADF);
	rt_close(app);
	rt_close(p[0]);
	rt_close(p[1]);
	rt_close(in);
	rt_close(out);
	data_teardown(&d);
}

UCASE(splice_pipe, splice_tee_vmsplice)
{
	struct data_dir d;
	data_setup(&d, "splice", 20000);
	long in = rt_open(d.src, O_RDONLY);
	long out = rt_open(d.dst, O_CREAT | O_RDWR, 0644);
	UCHECK(in >= 0 && out >= 0);
	int p[2], q[2];
	UCHECK_EQ(rt_syscall(__NR_pipe2, (long)p, 0), 0);
	UCHECK_EQ(rt_syscall(__NR_pipe2, (long)q, 0), 0);
	/* file -> pipe -> file keeps the data, in pieces that end at the file's end. */
	long total = 0;
	for (;;) {
		long n = rt_syscall(__NR_splice, in, 0, p[1], 0, 6000, 0);
		UCHECK(n >= 0);
		if (!n)
			break;
		long m = rt_syscall(__NR_splice, p[0], 0, out, 0, n, 0);
		UCHECK_EQ(m, n);
		total += n;
	}
	UCHECK_EQ(total, 20000);
	UCHECK(holds_pattern(out, 0, 0, 20000));
	/* With offsets the file positions stay. */
	long off = 5000;
	UCHECK_EQ(rt_syscall(__NR_splice, in, (long)&off, p[1], 0, 300, 0), 300);
	UCHECK_EQ(off, 5300);
	/* tee duplicates without consuming; then both pipes hold the bytes. */
	UCHECK_EQ(rt_syscall(__NR_tee, p[0], q[1], 1000, 0), 300);
	char a[300], b[300];
	UCHECK_EQ(rt_read(q[0], b, sizeof(b)), 300);
	UCHECK_EQ(rt_read(p[0], a, sizeof(a)), 300);
	UCHECK(!memcmp(a, b, 300));
	UCHECK_EQ(a[0], (char)(5000 * 7 + 3));
	/* Nothing there: a non-blocking tee or splice says so. */
	UCHECK_EQ(rt_syscall(__NR_tee, p[0], q[1], 10, SPLICE_F_NONBLOCK), -EAGAIN);
	UCHECK_EQ(rt_syscall(__NR_splice, p[0], 0, q[1], 0, 10, SPLICE_F_NONBLOCK), -EAGAIN);
	/* pipe -> pipe moves. */
	UCHECK_EQ(rt_write(p[1], "moved", 5), 5);
	UCHECK_EQ(rt_syscall(__NR_splice, p[0], 0, q[1], 0, 100, 0), 5);
	UCHECK_EQ(rt_read(q[0], a, 5), 5);
	UCHECK(!memcmp(a, "moved", 5));

	/* vmsplice: user pages into the pipe, and out of another. */
	char page[5000];
	for (unsigned i = 0; i < sizeof(page); i++)
		page[i] = (char)i;
	struct mnt_iovec iov[2] = { { page, 3000 }, { page + 3000, 2000 } };
	UCHECK_EQ(rt_syscall(__NR_vmsplice, p[1], (long)iov, 2, 0), 5000);
	char back[5000];
	struct mnt_iovec riov = { back, sizeof(back) };
	UCHECK_EQ(rt_syscall(__NR_vmsplice, p[0], (long)&riov, 1, 0), 5000);
	UCHECK(!memcmp(back, page, sizeof(page)));
	struct mnt_iovec bad = { (void *)8, 10 };
	UCHECK_EQ(rt_syscall(__NR_vmsplice, p[1], (long)&bad, 1, 0), -EFAULT);

	/* Hostile arguments. */
	UCHECK_EQ(rt_syscall(__NR_splice, in, 0, out, 0, 10, 0), -EINVAL); /* no pipe */
	UCHECK_EQ(rt_syscall(__NR_splice, p[0], 0, p[1], 0, 10, 0), -EINVAL); /* same pipe */
	UCHECK_EQ(rt_syscall(__NR_splice, p[0], (long)&off, q[1], 0, 10, 0), -ESPIPE);
	UCHECK_EQ(rt_syscall(__NR_splice, in, 0, p[1], 0, 10, 0x100), -EINVAL);
	off = -1;
	UCHECK_EQ(rt_syscall(__NR_splice, in, (long)&off, p[1], 0, 10, 0), -EINVAL);
	UCHECK_EQ(rt_syscall(__NR_splice, in, (long)8, p[1], 0, 10, 0), -EFAULT);
	UCHECK_EQ(rt_syscall(__NR_splice, p[1], 0, out, 0, 10, 0), -EBADF); /* write end */
	UCHECK_EQ(rt_syscall(__NR_tee, in, q[1], 10, 0), -EINVAL);
	UCHECK_EQ(rt_syscall(__NR_vmsplice, in, (long)iov, 1, 0), -EBADF);
	UCHECK_EQ(rt_syscall(__NR_splice, in, 0, p[1], 0, 0, 0), 0);
	/* No readers left: the writer gets -EPIPE (SIGPIPE is ignored here). */
	struct {
		unsigned long handler, flags, restorer, mask;
	} ign = { 1 /* SIG_IGN */, 0, 0, 0 };
	UCHECK_EQ(rt_syscall(__NR_rt_sigaction, SIGPIPE, (long)&ign, 0, 8), 0);
	rt_close(q[0]);
	UCHECK_EQ(rt_write(p[1], "x", 1), 1);
	UCHECK_EQ(rt_syscall(__NR_splice, p[0], 0, q[1], 0, 1, 0), -EPIPE);
	rt_close(q[1]);
	rt_close(p[0]);
	rt_close(p[1]);
	rt_close(in);
	rt_close(out);
	data_teardown(&d);
}

/*
 * A file read into a pipe lends its page-cache pages to the pipe instead of copying them: a
 * write to the file before the pipe is read shows in what the reader gets, on ramfs and tmpfs
 * alike; a splice from the middle of a page keeps its offset; the pipe's pages pass to another
 * file through that file's own write.
 */
UCASE(splice_pipe, page_cache_pages_are_shared)
{
	static const char *const types[] = { "ramfs", "tmpfs" };
	for (const char *type : types) {
		char base[64], f[96], g[96];
		mnt_dirs(base, sizeof(base), type[0] == 'r' ? "spl_ram" : "spl_tmp", nullptr);
		UCHECK_EQ(mnt_mount("none", base, type, 0), 0);
		path_of(f, sizeof(f), base, "f");
		path_of(g, sizeof(g), base, "g");
		long fd = rt_open(f, O_CREAT | O_RDWR, 0644);
		long gd = rt_open(g, O_CREAT | O_RDWR, 0644);
		UCHECK(fd >= 0 && gd >= 0);
		static char buf[8192];
		memset(buf, 'a', sizeof(buf));
		UCHECK_EQ(rt_write(fd, buf, sizeof(buf)), 8192);
		int p[2];
		UCHECK_EQ(rt_syscall(__NR_pipe2, (long)p, 0), 0);
		long off = 100;
		UCHECK_EQ(rt_syscall(__NR_splice, fd, (long)&off, p[1], 0, 6000, 0), 6000);
		/* Written after the splice, before the read: the reader sees the new bytes. */
		UCHECK_EQ(rt_syscall(__NR_pwrite64, fd, (long)"BBBB", 4, 200), 4);
		UCHECK_EQ(rt_syscall(__NR_pwrite64, fd, (long)"CC", 2, 4194), 2);
		UCHECK_EQ(rt_read(p[0], buf, 100), 100);
		UCHECK_EQ(buf[99], 'a');
		UCHECK_EQ(rt_read(p[0], buf, 4), 4);
		UCHECK(!memcmp(buf, "BBBB", 4));
		/* Across the page boundary and on into the second page. */
		UCHECK_EQ(rt_read(p[0], buf, 3992), 3992);
		UCHECK(!memcmp(buf + 3992 - 2, "CC", 2));
		UCHECK_EQ(buf[3000], 'a');
		/* The rest goes on to another file through a second splice, unchanged. */
		UCHECK_EQ(rt_syscall(__NR_splice, p[0], 0, gd, 0, 10000, SPLICE_F_NONBLOCK), 1904);
		UCHECK_EQ(rt_syscall(__NR_pread64, gd, (long)buf, 2000, 0), 1904);
		for (int i = 0; i < 1904; i++)
			if (buf[i] != 'a')
				UCHECK_EQ(i, -1);
		rt_close(p[0]);
		rt_close(p[1]);
		rt_close(fd);
		rt_close(gd);
		UCHECK_EQ(mnt_umount(base), 0);
		UCHECK_EQ(mnt_rmdir(base), 0);
	}
}

/* --- extended attributes, ACLs, file handles --------------------------------------------- */

static long x_set(const char *p, const char *name, const void *v, unsigned long n, int flags)
{
	return rt_syscall(__NR_setxattr, (long)p, (long)name, (long)v, (long)n, flags);
}
static long x_get(const char *p, const char *name, void *v, unsigned long n)
{
	return rt_syscall(__NR_getxattr, (long)p, (long)name, (long)v, (long)n);
}

/* A tmpfs of the case's own with one file. */
static void tmpfs_setup(char *base, unsigned long blen, char *file, unsigned long flen,
			const char *tag)
{
	mnt_dirs(base, blen, tag, nullptr);
	UCHECK_EQ(mnt_mount("none", base, "tmpfs", 0), 0);
	path_of(file, flen, base, "f");
	UCHECK_EQ(put_file(file, "data"), 4);
}

static void tmpfs_teardown(const char *base)
{
	UCHECK_EQ(mnt_umount(base), 0);
	UCHECK_EQ(mnt_rmdir(base), 0);
}

UCASE(xattr_tmpfs, set_get_list_remove)
{
	char base[64], f[96];
	tmpfs_setup(base, sizeof(base), f, sizeof(f), "xattr");
	UCHECK_EQ(x_set(f, "trusted.a", "one", 3, 0), 0);
	UCHECK_EQ(x_set(f, "security.b", "two!", 4, XATTR_CREATE), 0);
	UCHECK_EQ(x_set(f, "security.b", "x", 1, XATTR_CREATE), -EEXIST);
	UCHECK_EQ(x_set(f, "trusted.none", "x", 1, XATTR_REPLACE), -ENODATA);
	UCHECK_EQ(x_set(f, "trusted.a", "uno", 3, XATTR_REPLACE), 0);
	char v[16] = {};
	UCHECK_EQ(x_get(f, "trusted.a", nullptr, 0), 3); /* size only */
	UCHECK_EQ(x_get(f, "trusted.a", v, sizeof(v)), 3);
	UCHECK(!memcmp(v, "uno", 3));
	UCHECK_EQ(x_get(f, "security.b", v, 2), -ERANGE);
	UCHECK_EQ(x_get(f, "security.b", v, sizeof(v)), 4);
	UCHECK(!memcmp(v, "two!", 4)); /* create-only did not change it */
	/* An empty value is stored as such. */
	UCHECK_EQ(x_set(f, "trusted.empty", "", 0, 0), 0);
	UCHECK_EQ(x_get(f, "trusted.empty", v, sizeof(v)), 0);
	char list[128];
	long n = rt_syscall(__NR_listxattr, (long)f, (long)list, sizeof(list));
	UCHECK_EQ(n, (long)(sizeof("trusted.a") + sizeof("security.b") + sizeof("trusted.empty")));
	UCHECK_EQ(rt_syscall(__NR_listxattr, (long)f, 0, 0), n);
	UCHECK_EQ(rt_syscall(__NR_listxattr, (long)f, (long)list, 5), -ERANGE);
	UCHECK_EQ(rt_syscall(__NR_removexattr, (long)f, (long)"trusted.a"), 0);
	UCHECK_EQ(rt_syscall(__NR_removexattr, (long)f, (long)"trusted.a"), -ENODATA);
	UCHECK_EQ(x_get(f, "trusted.a", v, sizeof(v)), -ENODATA);
	/* Descriptor forms. */
	long fd = rt_open(f, O_RDONLY);
	UCHECK(fd >= 0);
	UCHECK_EQ(rt_syscall(__NR_fsetxattr, fd, (long)"trusted.fd", (long)"z", 1, 0), 0);
	UCHECK_EQ(rt_syscall(__NR_fgetxattr, fd, (long)"trusted.fd", (long)v, sizeof(v)), 1);
	UCHECK(rt_syscall(__NR_flistxattr, fd, (long)list, sizeof(list)) > 0);
	UCHECK_EQ(rt_syscall(__NR_fremovexattr, fd, (long)"trusted.fd"), 0);
	UCHECK_EQ(rt_syscall(__NR_fgetxattr, 999, (long)"trusted.fd", (long)v, sizeof(v)), -EBADF);
	rt_close(fd);
	tmpfs_teardown(base);
}

UCASE(xattr_tmpfs, hostile_names_and_sizes)
{
	char base[64], f[96];
	tmpfs_setup(base, sizeof(base), f, sizeof(f), "xbad");
	static char big[65537];
	memset(big, 'v', sizeof(big));
	/* The largest value fits; one byte more is too big. */
	UCHECK_EQ(x_set(f, "trusted.big", big, 65536, 0), 0);
	UCHECK_EQ(x_set(f, "trusted.big2", big, 65537, 0), -E2BIG);
	UCHECK_EQ(x_get(f, "trusted.big", big, 65536), 65536);
	char name[300];
	memset(name, 'n', sizeof(name));
	memcpy(name, "trusted.", 8);
	name[255] = 0; /* 255 bytes: accepted */
	UCHECK_EQ(x_set(f, name, "v", 1, 0), 0);
	name[255] = 'n';
	name[256] = 0; /* 256 bytes: refused */
	UCHECK_EQ(x_set(f, name, "v", 1, 0), -ERANGE);
	UCHECK_EQ(x_set(f, "", "v", 1, 0), -ERANGE);
	UCHECK_EQ(x_set(f, "trusted.", "v", 1, 0), -EINVAL); /* a name space alone */
	UCHECK_EQ(x_set(f, "trusted.x", "v", 1, 4), -EINVAL); /* unknown flag */
	UCHECK_EQ(x_set(f, "user.x", "v", 1, 0), -EOPNOTSUPP); /* not kept by tmpfs */
	UCHECK_EQ(x_get(f, "user.x", name, 10), -EOPNOTSUPP);
	UCHECK_EQ(x_set(f, "bogus.x", "v", 1, 0), -EOPNOTSUPP);
	UCHECK_EQ(x_set(f, "trusted.x", (void *)8, 4, 0), -EFAULT);
	UCHECK_EQ(x_set(f, (const char *)8, "v", 1, 0), -EFAULT);
	UCHECK_EQ(x_set("/no/such", "trusted.x", "v", 1, 0), -ENOENT);
	tmpfs_teardown(base);
}

/* Runs `fn` as user 1000 (group 1000) in a child; its exit code. */
static int as_user(int (*fn)(const char *), const char *arg)
{
	long pid = rt_fork();
	if (pid == 0) {
		if (rt_syscall(__NR_setgroups, 0, 0) || rt_syscall(__NR_setresgid, 1000, 1000, 1000) ||
		    rt_syscall(__NR_setresuid, 1000, 1000, 1000))
			rt_exit(90);
		rt_exit(fn(arg));
	}
	return mnt_wait(pid);
}

static int unprivileged_xattr(const char *f)
{
	char v[8];
	if (x_set(f, "trusted.y", "v", 1, 0) != -EPERM)
		return 1;
	if (x_get(f, "trusted.a", v, sizeof(v)) != -ENODATA)
		return 2;
	return 0;
}

static int try_read(const char *f)
{
	long fd = rt_open(f, O_RDONLY);
	if (fd < 0)
		return -fd == EACCES ? 1 : 3;
	rt_close(fd);
	return 0;
}

static int try_write(const char *f)
{
	long fd = rt_open(f, O_WRONLY);
	if (fd < 0)
		return -fd == EACCES ? 1 : 3;
	rt_close(fd);
	return 0;
}

/* An ACL of owner rw, named user 1000 with `user_perm`, group r, mask `mask`, other nothing. */
static unsigned long acl_value(unsigned char *buf, unsigned short user_perm, unsigned short mask)
{
	struct posix_acl_xattr_header h = { POSIX_ACL_XATTR_VERSION };
	const struct posix_acl_xattr_entry e[] = {
		{ ACL_USER_OBJ, 6, 0xffffffff }, { ACL_USER, user_perm, 1000 },
		{ ACL_GROUP_OBJ, 4, 0xffffffff }, { ACL_MASK, mask, 0xffffffff },
		{ ACL_OTHER, 0, 0xffffffff },
	};
	memcpy(buf, &h, sizeof(h));
	memcpy(buf + sizeof(h), e, sizeof(e));
	return sizeof(h) + sizeof(e);
}

UCASE(xattr_acl, grant_and_deny_by_mask)
{
	char base[64], f[96];
	tmpfs_setup(base, sizeof(base), f, sizeof(f), "acl");
	UCHECK_EQ(x_set(f, "trusted.a", "v", 1, 0), 0);
	UCHECK_EQ(as_user(unprivileged_xattr, f), 0);
	UCHECK_EQ(rt_syscall(__NR_chmod, (long)f, 0600), 0);
	UCHECK_EQ(as_user(try_read, f), 1); /* no ACL: other has nothing */
	unsigned char acl[64];
	/* Named user rw, mask r: reading is granted, writing is not. */
	unsigned long n = acl_value(acl, 6, 4);
	UCHECK_EQ(x_set(f, XATTR_NAME_POSIX_ACL_ACCESS, acl, n, 0), 0);
	UCHECK_EQ(as_user(try_read, f), 0);
	UCHECK_EQ(as_user(try_write, f), 1);
	struct stat st;
	UCHECK_EQ(mnt_stat(f, &st), 0);
	UCHECK_EQ(st.st_mode & 0777, 0640); /* the group bits show the mask */
	/* Mask rw: now writing is granted too. */
	n = acl_value(acl, 6, 6);
	UCHECK_EQ(x_set(f, XATTR_NAME_POSIX_ACL_ACCESS, acl, n, 0), 0);
	UCHECK_EQ(as_user(try_write, f), 0);
	/* chmod rewrites the mask. */
	UCHECK_EQ(rt_syscall(__NR_chmod, (long)f, 0600), 0);
	UCHECK_EQ(as_user(try_read, f), 1);
	unsigned char back[64];
	UCHECK_EQ(x_get(f, XATTR_NAME_POSIX_ACL_ACCESS, back, sizeof(back)), (long)n);
	/* Malformed lists: bad version, odd length, a lone entry, an unknown tag. */
	unsigned char bad[64];
	memcpy(bad, acl, n);
	bad[0] = 1;
	UCHECK_EQ(x_set(f, XATTR_NAME_POSIX_ACL_ACCESS, bad, n, 0), -EOPNOTSUPP);
	UCHECK_EQ(x_set(f, XATTR_NAME_POSIX_ACL_ACCESS, acl, 13, 0), -EINVAL);
	UCHECK_EQ(x_set(f, XATTR_NAME_POSIX_ACL_ACCESS, acl, 12, 0), -EINVAL);
	memcpy(bad, acl, n);
	bad[4] = 0x40;
	UCHECK_EQ(x_set(f, XATTR_NAME_POSIX_ACL_ACCESS, bad, n, 0), -EINVAL);
	/* A default ACL only on directories; removing the access ACL leaves the mode. */
	UCHECK_EQ(x_set(f, XATTR_NAME_POSIX_ACL_DEFAULT, acl, n, 0), -EACCES);
	UCHECK_EQ(rt_syscall(__NR_removexattr, (long)f, (long)XATTR_NAME_POSIX_ACL_ACCESS), 0);
	UCHECK_EQ(x_get(f, XATTR_NAME_POSIX_ACL_ACCESS, back, sizeof(back)), -ENODATA);
	/* A new file under a directory with a default ACL inherits it. */
	n = acl_value(acl, 6, 6);
	UCHECK_EQ(x_set(base, XATTR_NAME_POSIX_ACL_DEFAULT, acl, n, 0), 0);
	char g[128];
	path_of(g, sizeof(g), base, "g");
	long fd = rt_open(g, O_CREAT | O_WRONLY, 0600);
	UCHECK(fd >= 0);
	rt_close(fd);
	UCHECK_EQ(x_get(g, XATTR_NAME_POSIX_ACL_ACCESS, back, sizeof(back)), (long)n);
	UCHECK_EQ(as_user(try_read, g), 1); /* the mode's group bits (none) cut the mask */
	UCHECK_EQ(rt_syscall(__NR_unlink, (long)g), 0);
	tmpfs_teardown(base);
}

/*
 * Handles of a directory three levels down and of a file in it still open after the caches
 * were dropped, and what they open sits at its full path (a handle never opens something cut
 * off from its tree).
 */
UCASE(xattr_handle, after_drop_caches)
{
	char base[64], f[96];
	tmpfs_setup(base, sizeof(base), f, sizeof(f), "fhdc");
	char d1[96], d2[128], d3[160], file[192];
	path_of(d1, sizeof(d1), base, "one");
	path_of(d2, sizeof(d2), d1, "two");
	path_of(d3, sizeof(d3), d2, "three");
	path_of(file, sizeof(file), d3, "leaf");
	UCHECK_EQ(mnt_mkdir(d1), 0);
	UCHECK_EQ(mnt_mkdir(d2), 0);
	UCHECK_EQ(mnt_mkdir(d3), 0);
	UCHECK_EQ(put_file(file, "deep"), 4);
	struct handle_buf {
		unsigned int handle_bytes;
		int handle_type;
		unsigned char body[MAX_HANDLE_SZ];
	} fh[2];
	const char *const names[2] = { d3, file };
	int mnt_id;
	for (int i = 0; i < 2; i++) {
		fh[i].handle_bytes = MAX_HANDLE_SZ;
		UCHECK_EQ(rt_syscall(__NR_name_to_handle_at, AT_FDCWD, (long)names[i], (long)&fh[i],
				     (long)&mnt_id, 0), 0);
	}
	UCHECK_EQ(procfs_write("/proc/sys/vm/drop_caches", "3"), 1);
	long mfd = rt_open(base, O_RDONLY | O_DIRECTORY);
	UCHECK(mfd >= 0);
	for (int i = 0; i < 2; i++) {
		long fd = rt_syscall(__NR_open_by_handle_at, mfd, (long)&fh[i], O_RDONLY);
		UCHECK(fd >= 0);
		char link[64], where[256] = {};
		rt_snprintf(link, sizeof(link), "/proc/self/fd/%ld", fd);
		long n = rt_syscall(__NR_readlink, (long)link, (long)where, sizeof(where) - 1);
		UCHECK_EQ(n, (long)strlen(names[i]));
		UCHECK(!strcmp(where, names[i]));
		rt_close(fd);
	}
	rt_close(mfd);
	UCHECK_EQ(rt_unlink(file), 0);
	UCHECK_EQ(mnt_rmdir(d3), 0);
	UCHECK_EQ(mnt_rmdir(d2), 0);
	UCHECK_EQ(mnt_rmdir(d1), 0);
	tmpfs_teardown(base);
}

UCASE(xattr_handle, round_trip)
{
	char base[64], f[96];
	tmpfs_setup(base, sizeof(base), f, sizeof(f), "fh");
	/* A handle record: the header, then up to MAX_HANDLE_SZ opaque bytes. */
	struct handle_buf {
		unsigned int handle_bytes;
		int handle_type;
		unsigned char body[MAX_HANDLE_SZ];
	} fh;
	static_assert(sizeof(struct file_handle) == 8, "header layout");
	fh.handle_bytes = 0;
	int mnt_id = -1;
	/* Too small: the size needed comes back. */
	UCHECK_EQ(rt_syscall(__NR_name_to_handle_at, AT_FDCWD, (long)f, (long)&fh, (long)&mnt_id, 0),
		  -EOVERFLOW);
	UCHECK(fh.handle_bytes > 0 && fh.handle_bytes <= MAX_HANDLE_SZ);
	UCHECK_EQ(rt_syscall(__NR_name_to_handle_at, AT_FDCWD, (long)f, (long)&fh, (long)&mnt_id, 0), 0);
	UCHECK(mnt_id >= 0);
	long mfd = rt_open(base, O_RDONLY | O_DIRECTORY);
	UCHECK(mfd >= 0);
	long fd = rt_syscall(__NR_open_by_handle_at, mfd, (long)&fh, O_RDONLY);
	UCHECK(fd >= 0);
	char b[8] = {};
	UCHECK_EQ(rt_read(fd, b, sizeof(b)), 4);
	UCHECK(!memcmp(b, "data", 4));
	rt_close(fd);
	/* Hostile handles. */
	UCHECK_EQ(rt_syscall(__NR_name_to_handle_at, AT_FDCWD, (long)f, (long)&fh, (long)&mnt_id, 0x2),
		  -EINVAL);
	unsigned int saved = fh.handle_bytes;
	fh.handle_bytes = 129;
	UCHECK_EQ(rt_syscall(__NR_open_by_handle_at, mfd, (long)&fh, O_RDONLY), -EINVAL);
	fh.handle_bytes = 0;
	UCHECK_EQ(rt_syscall(__NR_open_by_handle_at, mfd, (long)&fh, O_RDONLY), -EINVAL);
	fh.handle_bytes = saved;
	fh.body[0] ^= 0xff; /* another generation */
	UCHECK_EQ(rt_syscall(__NR_open_by_handle_at, mfd, (long)&fh, O_RDONLY), -ESTALE);
	fh.body[0] ^= 0xff;
	UCHECK_EQ(rt_syscall(__NR_open_by_handle_at, 999, (long)&fh, O_RDONLY), -EBADF);
	/* A deleted file's handle no longer opens. */
	UCHECK_EQ(rt_unlink(f), 0);
	UCHECK_EQ(rt_syscall(__NR_open_by_handle_at, mfd, (long)&fh, O_RDONLY), -ESTALE);
	rt_close(mfd);
	/* ramfs has no export operations. */
	UCHECK_EQ(mnt_mount("none", base, "ramfs", 0), 0);
	UCHECK_EQ(rt_syscall(__NR_name_to_handle_at, AT_FDCWD, (long)base, (long)&fh, (long)&mnt_id, 0),
		  -EOPNOTSUPP);
	UCHECK_EQ(mnt_umount(base), 0);
	tmpfs_teardown(base);
}

/* --- the mounts listing and the mount-max limit ----------------------------------------------- */

static int count_lines(const char *text, const char *needle)
{
	int n = 0;
	for (const char *p = text; *p;) {
		const char *eol = p;
		while (*eol && *eol != '\n')
			eol++;
		if (!needle) {
			n++;
		} else {
			size_t nl = strlen(needle);
			for (const char *q = p; q + nl <= eol; q++)
				if (!strncmp(q, needle, nl)) {
					n++;
					break;
				}
		}
		p = *eol ? eol + 1 : eol;
	}
	return n;
}

static char mounts_text[16384];

static int mounts_now(void)
{
	if (procfs_read("/proc/self/mounts", mounts_text, sizeof(mounts_text)) <= 0)
		return -1;
	return count_lines(mounts_text, nullptr);
}

/*
 * In a new namespace: a shared mount and its peer double every mount made below the first,
 * until the namespace is at the limit; the mount that would pass it fails whole.
 */
static int storm_child(const char *base, int limit_over_start)
{
	int start = mounts_now();
	if (start <= 0)
		return 10;
	char s[128], t[128], x[128];
	path_of(s, sizeof(s), base, "s");
	path_of(t, sizeof(t), base, "t");
	if (mnt_mount("none", s, "ramfs", 0) || mnt_mount(nullptr, s, nullptr, MS_SHARED))
		return 11;
	path_of(x, sizeof(x), s, "x");
	if (mnt_mkdir(x) || mnt_mount(s, t, nullptr, MS_BIND))
		return 12;
	/* The peers show in mountinfo with one peer group. */
	if (procfs_read("/proc/self/mountinfo", mounts_text, sizeof(mounts_text)) <= 0)
		return 13;
	if (count_lines(mounts_text, " shared:") < 2)
		return 14;
	int made = 2;
	long err = 0;
	for (int i = 0; i < 100; i++) {
		err = mnt_mount("none", x, "ramfs", 0);
		if (err)
			break;
		made += 2;
	}
	if (err != -ENOSPC)
		return 15;
	if (made != limit_over_start)
		return 16;
	if (mounts_now() != start + made)
		return 17;
	return 0;
}

UCASE(mnt_listing, mount_max_storm)
{
	UCHECK_EQ(procfs_mount(), 0);
	static const char *const subs[] = { "s", "t", nullptr };
	char base[64];
	mnt_dirs(base, sizeof(base), "storm", subs);
	char old[32] = {};
	UCHECK(procfs_read("/proc/sys/fs/mount-max", old, sizeof(old)) > 0);
	UCHECK_EQ(strcmp(old, "100000\n"), 0);
	UCHECK(procfs_write("/proc/sys/fs/mount-max", "0") < 0); /* at least one */
	int start = mounts_now();
	UCHECK(start > 0);
	/* Room for 8 more: the first, its peer, then three doubled mounts. */
	char limit[32];
	rt_snprintf(limit, sizeof(limit), "%d", start + 8);
	UCHECK(procfs_write("/proc/sys/fs/mount-max", limit) > 0);
	long pid = mnt_fork_newns();
	UCHECK(pid >= 0);
	if (pid == 0)
		rt_exit(storm_child(base, 8));
	int status = mnt_wait(pid);
	UCHECK(procfs_write("/proc/sys/fs/mount-max", "100000") > 0);
	UCHECK_EQ(status, 0);
	/* The child's namespace went with it: nothing of it is left here. */
	UCHECK_EQ(mounts_now(), start);
	char p[128];
	path_of(p, sizeof(p), base, "s");
	UCHECK_EQ(mnt_rmdir(p), 0);
	path_of(p, sizeof(p), base, "t");
	UCHECK_EQ(mnt_rmdir(p), 0);
	UCHECK_EQ(mnt_rmdir(base), 0);
}

UCASE(mnt_listing, mounts_and_mountinfo_lines)
{
	UCHECK_EQ(procfs_mount(), 0);
	static const char *const subs[] = { "a", nullptr };
	char base[64], a[96];
	mnt_dirs(base, sizeof(base), "list", subs);
	path_of(a, sizeof(a), base, "a");
	UCHECK_EQ(mnt_mount("src one", a, "ramfs", MS_RDONLY | MS_NOEXEC), 0);
	UCHECK(mounts_now() > 0);
	/* The device name's blank is escaped; flags follow the type. */
	char line[160];
	rt_snprintf(line, sizeof(line), "src\\040one %s ramfs ro,noexec,relatime", a);
	UCHECK_EQ(count_lines(mounts_text, line), 1);
	UCHECK(procfs_read("/proc/self/mountinfo", mounts_text, sizeof(mounts_text)) > 0);
	rt_snprintf(line, sizeof(line), " / %s ro,noexec,relatime - ramfs src\\040one ro", a);
	UCHECK_EQ(count_lines(mounts_text, line), 1);
	UCHECK(procfs_read("/proc/self/mountstats", mounts_text, sizeof(mounts_text)) > 0);
	rt_snprintf(line, sizeof(line), "device src\\040one mounted on %s with fstype ramfs", a);
	UCHECK_EQ(count_lines(mounts_text, line), 1);
	/* Small reads give the same text as one large read. */
	static char pieces[16384];
	long fd = rt_open("/proc/self/mounts", O_RDONLY);
	UCHECK(fd >= 0);
	size_t got = 0;
	for (;;) {
		long n = rt_read(fd, pieces + got, 7);
		UCHECK(n >= 0);
		if (!n)
			break;
		got += n;
		UCHECK(got < sizeof(pieces) - 8);
	}
	rt_close(fd);
	pieces[got] = 0;
	UCHECK_EQ(mounts_now(), count_lines(pieces, nullptr));
	UCHECK_EQ(strcmp(pieces, mounts_text), 0);
	UCHECK_EQ(mnt_umount(a), 0);
	UCHECK_EQ(mnt_rmdir(a), 0);
	UCHECK_EQ(mnt_rmdir(base), 0);
}

/* What a context refuses, and the message it keeps for the reader of the context file. */
UCASE(mnt_api, context_messages)
{
	static const struct {
		const char *fs, *key, *value;
		long err;
		const char *msg; /* null: no message is kept */
	} rows[] = {
		{ "proc", "hidepid", "3", -EINVAL, "e proc: hidepid value must be between 0 and 2.\n" },
		{ "proc", "gid", "x", -EINVAL, "e proc: Bad value for 'gid'" },
		{ "proc", "bogus", "1", -EINVAL, "e proc: Unknown parameter 'bogus'" },
		{ "ramfs", "mode", "9", -EINVAL, "e ramfs: Bad value for 'mode'" },
		{ "ramfs", "bogus", "1", 0, nullptr },   /* ramfs ignores what it does not know */
		{ "ramfs", "nosuid", nullptr, -EINVAL, nullptr }, /* a mount flag, not a parameter */
		{ "ramfs", "dirsync", nullptr, 0, nullptr },
	};
	for (const auto &row : rows) {
		long fsfd = rt_syscall(__NR_fsopen, (long)row.fs, FSOPEN_CLOEXEC);
		UCHECK(fsfd >= 0);
		long cmd = row.value ? FSCONFIG_SET_STRING : FSCONFIG_SET_FLAG;
		long r = rt_syscall(__NR_fsconfig, fsfd, cmd, (long)row.key, (long)row.value, 0);
		if (r != row.err)
			rt_printf("  %s %s: %ld\n", row.fs, row.key, r);
		UCHECK_EQ(r, row.err);
		char msg[128];
		long n = rt_read((int)fsfd, msg, sizeof(msg) - 1);
		if (row.msg) {
			UCHECK_EQ(n, (long)strlen(row.msg));
			if (n > 0) {
				msg[n] = 0;
				UCHECK_EQ(strcmp(msg, row.msg), 0);
			}
			/* Read once: the message is gone. */
			UCHECK_EQ(rt_read((int)fsfd, msg, sizeof(msg)), -ENODATA);
		} else {
			UCHECK_EQ(n, -ENODATA);
		}
		rt_close(fsfd);
	}
	/* A message longer than the buffer is refused, and consumed. */
	long fsfd = rt_syscall(__NR_fsopen, (long)"proc", 0);
	UCHECK(fsfd >= 0);
	UCHECK_EQ(rt_syscall(__NR_fsconfig, fsfd, FSCONFIG_SET_STRING, (long)"gid", (long)"x", 0), -EINVAL);
	char small[4];
	UCHECK_EQ(rt_read((int)fsfd, small, sizeof(small)), -EMSGSIZE);
	UCHECK_EQ(rt_read((int)fsfd, small, sizeof(small)), -ENODATA);
	rt_close(fsfd);
}

/*
 * devpts takes its options as one string: fsconfig's parameters are put together for it, and
 * a remount's options reach it too.
 */
UCASE(mnt_api, string_options_of_devpts)
{
	static const char *const subs[] = { "a", nullptr };
	char base[64], a[96], p[128];
	mnt_dirs(base, sizeof(base), "dpts", subs);
	path_of(a, sizeof(a), base, "a");
	path_of(p, sizeof(p), a, "ptmx");

	long fsfd = rt_syscall(__NR_fsopen, (long)"devpts", 0);
	UCHECK(fsfd >= 0);
	UCHECK_EQ(rt_syscall(__NR_fsconfig, fsfd, FSCONFIG_SET_STRING, (long)"ptmxmode", (long)"0640", 0), 0);
	UCHECK_EQ(rt_syscall(__NR_fsconfig, fsfd, FSCONFIG_SET_STRING, (long)"mode", (long)"0600", 0), 0);
	UCHECK_EQ(rt_syscall(__NR_fsconfig, fsfd, FSCONFIG_SET_STRING, (long)"gid", (long)"5,6", 0), -EINVAL);
	char msg[96];
	long n = rt_read((int)fsfd, msg, sizeof(msg) - 1);
	UCHECK(n > 0);
	if (n > 0) {
		msg[n] = 0;
		UCHECK_EQ(strcmp(msg, "e VFS: Legacy: Option 'gid' contained comma"), 0);
	}
	UCHECK_EQ(rt_syscall(__NR_fsconfig, fsfd, FSCONFIG_CMD_CREATE, 0, 0, 0), 0);
	long mfd = rt_syscall(__NR_fsmount, fsfd, 0, 0);
	UCHECK(mfd >= 0);
	UCHECK_EQ(rt_syscall(__NR_move_mount, mfd, (long)"", AT_FDCWD, (long)a, MOVE_MOUNT_F_EMPTY_PATH), 0);
	rt_close(mfd);
	rt_close(fsfd);
	struct stat st;
	UCHECK_EQ(mnt_stat(p, &st), 0);
	UCHECK_EQ(st.st_mode & 07777, 0640u); /* both parameters arrived, not only the last */

	/* A remount's options are applied. */
	UCHECK_EQ(mnt_mount(nullptr, a, nullptr, MS_REMOUNT, "ptmxmode=0606"), 0);
	UCHECK_EQ(mnt_stat(p, &st), 0);
	UCHECK_EQ(st.st_mode & 07777, 0606u);
	UCHECK_EQ(mnt_umount(a), 0);
	UCHECK_EQ(mnt_rmdir(a), 0);
	UCHECK_EQ(mnt_rmdir(base), 0);
}

UCASE(mnt_api, tmpfs_options)
{
	static const char *const subs[] = { "a", nullptr };
	char base[64], a[96], p[128];
	mnt_dirs(base, sizeof(base), "topt", subs);
	path_of(a, sizeof(a), base, "a");
	/* Hostile option strings of the mount call. */
	static const char *const bad[] = {
		"bogus=1", "size=12q", "size=", "nr_inodes=99999999999999999999999",
		"size=18446744073709551616", "mode=9", "nr_inodes=1", "uid=abc", "size=-5",
	};
	for (const char *opt : bad) {
		long r = mnt_mount("none", a, "tmpfs", 0, opt);
		if (r != -EINVAL) {
			rt_printf("  option \"%s\": %ld\n", opt, r);
			UCHECK_EQ(r, -EINVAL);
		}
	}
	/* A repeated key: the last one counts. */
	UCHECK_EQ(mnt_mount("none", a, "tmpfs", 0, "size=4m,size=1m"), 0);
	struct statfs st;
	UCHECK_EQ(mnt_statfs(a, &st), 0);
	UCHECK_EQ(st.f_blocks * st.f_bsize, 1024 * 1024);
	UCHECK_EQ(mnt_umount(a), 0);

	/* The new mount API builds a tmpfs with its options, then attaches it. */
	long fsfd = rt_syscall(__NR_fsopen, (long)"tmpfs", 0);
	UCHECK(fsfd >= 0);
	UCHECK_EQ(rt_syscall(__NR_fsconfig, fsfd, FSCONFIG_SET_STRING, (long)"size", (long)"2m", 0), 0);
	UCHECK_EQ(rt_syscall(__NR_fsconfig, fsfd, FSCONFIG_SET_STRING, (long)"nr_inodes", (long)"3", 0), 0);
	UCHECK_EQ(rt_syscall(__NR_fsconfig, fsfd, FSCONFIG_SET_STRING, (long)"nosuch", (long)"1", 0), -EINVAL);
	UCHECK_EQ(rt_syscall(__NR_fsconfig, fsfd, FSCONFIG_SET_STRING, (long)"size", (long)"2x", 0), -EINVAL);
	/* A size is text: a blob or a descriptor is a bad value. */
	UCHECK_EQ(rt_syscall(__NR_fsconfig, fsfd, FSCONFIG_SET_BINARY, (long)"size", (long)"2m", 2), -EINVAL);
	UCHECK_EQ(rt_syscall(__NR_fsconfig, fsfd, FSCONFIG_SET_FD, (long)"size", 0, 0), -EINVAL);
	UCHECK_EQ(rt_syscall(__NR_fsconfig, fsfd, FSCONFIG_CMD_CREATE, 0, 0, 0), 0);
	long mfd = rt_syscall(__NR_fsmount, fsfd, 0, 0);
	UCHECK(mfd >= 0);
	UCHECK_EQ(rt_syscall(__NR_move_mount, mfd, (long)"", AT_FDCWD, (long)a, MOVE_MOUNT_F_EMPTY_PATH), 0);
	rt_close(mfd);
	rt_close(fsfd);
	UCHECK_EQ(mnt_statfs(a, &st), 0);
	UCHECK_EQ(st.f_blocks * st.f_bsize, 2 * 1024 * 1024);
	UCHECK_EQ(st.f_files, 3);
	/* The root and two more inodes; the third is refused. */
	path_of(p, sizeof(p), a, "1");
	UCHECK_EQ(put_file(p, "x"), 1);
	path_of(p, sizeof(p), a, "2");
	UCHECK_EQ(put_file(p, "x"), 1);
	path_of(p, sizeof(p), a, "3");
	UCHECK_EQ(put_file(p, "x"), -ENOSPC);
	UCHECK_EQ(mnt_umount(a), 0);
	UCHECK_EQ(mnt_rmdir(a), 0);
	UCHECK_EQ(mnt_rmdir(base), 0);
}
