/*
 * Mounts from user space: statistics, bind and recursive bind, read-only binds and remounts,
 * moves, unmounting (busy and detached), propagation between namespaces, pivot_root and the
 * file-descriptor mount calls.
 */
#include "../rt/mnt.h"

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
	/* Detaching succeeds at once; the open file still reads its data. */
	UCHECK_EQ(mnt_umount(a, MNT_DETACH), 0);
	UCHECK(!mnt_exists(p));
	char b[8] = {};
	UCHECK_EQ(rt_read(fd, b, sizeof(b)), 4);
	UCHECK(!memcmp(b, "kept", 4));
	rt_close(fd);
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
	UCHECK_EQ(rt_syscall(__NR_fsconfig, pfd, FSCONFIG_CMD_RECONFIGURE, 0, 0, 0), 0);
	rt_close(pfd);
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
