/*
 * Namespaces from user space: unshare and setns for every kind that exists, namespace files
 * (/proc/<pid>/ns links, their ioctls, a bind mount that keeps a namespace alive), PID
 * namespace tear-down and reboot inside one, user namespaces with identity maps written through
 * /proc/<pid>/uid_map, kcmp, BSD process accounting and autogroups.
 */
#include "../rt/procfs.h"
#include <quarn/sched.h>
#include <quarn/stat.h>
#include <quarn/mount.h>
#include <quarn/utsname.h>
#include <quarn/nsfs.h>
#include <quarn/kcmp.h>
#include <quarn/acct.h>
#include <quarn/ipc.h>
#include <quarn/msg.h>
#include <quarn/eventpoll.h>
#include <quarn/prctl.h>

static long sys(long nr, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0)
{
	return rt_syscall(nr, a, b, c, d, e);
}

static int wait_status(long pid)
{
	int status = -1;
	if (rt_wait4(pid, &status, 0, nullptr) != pid)
		return -1000;
	return status;
}

static int wait_code(long pid)
{
	int status = wait_status(pid);
	if (status == -1000 || !rt_wifexited(status))
		return -1000 - (status & 0x7f);
	return rt_wexitstatus(status);
}

/* Runs fn in a child; its exit code (UCHECK failures in the child make it non-zero). */
static int in_child(int (*fn)(void *), void *arg = nullptr)
{
	long pid = rt_fork();
	if (pid == 0)
		rt_exit(fn(arg));
	return wait_code(pid);
}

/* Becomes uid and gid 1000 without capabilities; stays dumpable so its /proc files stay its own. */
static int drop_to_user(void)
{
	if (sys(__NR_setgroups, 0, 0) || sys(__NR_setresgid, 1000, 1000, 1000) || sys(__NR_setresuid, 1000, 1000, 1000))
		return -1;
	return sys(__NR_prctl, PR_SET_DUMPABLE, 1) ? -1 : 0;
}

static long nodename(char *out, size_t size)
{
	struct new_utsname u;
	long r = sys(__NR_uname, (long)&u);
	if (r)
		return r;
	rt_snprintf(out, size, "%s", u.nodename);
	return 0;
}

static long set_hostname(const char *name)
{
	return sys(__NR_sethostname, (long)name, (long)strlen(name));
}

static long ns_link(const char *path, char *buf, size_t size)
{
	long n = sys(__NR_readlink, (long)path, (long)buf, (long)size - 1);
	if (n >= 0)
		buf[n] = 0;
	return n;
}

/* A child that runs fn, then holds its namespaces until the returned pipe is closed. */
struct holder {
	long pid;
	int release_fd;
};

/* In the holder (and what it forks in fn): the end that reads EOF when the holder is released. */
static int holder_release_fd = -1;

static holder hold_after(int (*fn)(void *), void *arg)
{
	int ready[2], release[2];
	UCHECK_EQ(sys(__NR_pipe2, (long)ready, 0), 0);
	UCHECK_EQ(sys(__NR_pipe2, (long)release, 0), 0);
	long pid = rt_fork();
	if (pid == 0) {
		rt_close(ready[0]);
		rt_close(release[1]);
		holder_release_fd = release[0];
		char c = fn(arg) ? 'F' : 'K';
		rt_write(ready[1], &c, 1);
		rt_read(release[0], &c, 1);
		rt_exit(0);
	}
	rt_close(ready[1]);
	rt_close(release[0]);
	char c = 0;
	UCHECK_EQ(rt_read(ready[0], &c, 1), 1);
	rt_close(ready[0]);
	UCHECK_EQ(c, 'K');
	return holder{ pid, release[1] };
}

static void release(holder h)
{
	rt_close(h.release_fd);
	UCHECK_EQ(wait_code(h.pid), 0);
}

/* --- unshare ------------------------------------------------------------------------------- */

static int uts_child(void *)
{
	char before[80], after[80], parent_name[80];
	UCHECK_EQ(ns_link("/proc/self/ns/uts", before, sizeof(before)), (long)strlen(before));
	UCHECK_EQ(nodename(parent_name, sizeof(parent_name)), 0);
	UCHECK_EQ(sys(__NR_unshare, CLONE_NEWUTS), 0);
	UCHECK(ns_link("/proc/self/ns/uts", after, sizeof(after)) > 0);
	UCHECK(strcmp(before, after) != 0);
	UCHECK_EQ(strncmp(after, "uts:[", 5), 0);
	/* The copy starts with the parent's names. */
	char name[80];
	UCHECK_EQ(nodename(name, sizeof(name)), 0);
	UCHECK_EQ(strcmp(name, parent_name), 0);
	UCHECK_EQ(set_hostname("ns-inner"), 0);
	UCHECK_EQ(nodename(name, sizeof(name)), 0);
	UCHECK_EQ(strcmp(name, "ns-inner"), 0);
	return 0;
}

UCASE(ns_unshare, uts_private_hostname)
{
	UCHECK_EQ(procfs_mount(), 0);
	char before[80], after[80];
	UCHECK_EQ(nodename(before, sizeof(before)), 0);
	UCHECK_EQ(in_child(uts_child), 0);
	UCHECK_EQ(nodename(after, sizeof(after)), 0);
	UCHECK_EQ(strcmp(before, after), 0);
}

static int unshare_rows(void *)
{
	static const struct {
		const char *what;
		unsigned long flags;
		long want;
	} rows[] = {
		{ "nothing", 0, 0 },
		{ "exit signal bits", 0x11, -EINVAL },
		{ "CLONE_SETTLS", 0x00080000, -EINVAL },
		{ "net (not built)", CLONE_NEWNET, -EINVAL },
		{ "cgroup (not built)", CLONE_NEWCGROUP, -EINVAL },
		{ "single-threaded VM", CLONE_VM, 0 },
		{ "single-threaded THREAD", CLONE_THREAD, 0 },
		{ "FS", CLONE_FS, 0 },
		{ "FILES", CLONE_FILES, 0 },
		{ "SYSVSEM", CLONE_SYSVSEM, 0 },
		{ "first PID namespace", CLONE_NEWPID, 0 },
		{ "second PID namespace before a child", CLONE_NEWPID, -EINVAL },
		{ "IPC", CLONE_NEWIPC, 0 },
		{ "mount", CLONE_NEWNS, 0 },
	};
	for (auto &r : rows) {
		long got = sys(__NR_unshare, (long)r.flags);
		if (got != r.want)
			rt_printf("  unshare %s: %ld, want %ld\n", r.what, got, r.want);
		UCHECK_EQ(got, r.want);
	}
	return 0;
}

static int unshare_unprivileged(void *)
{
	UCHECK_EQ(drop_to_user(), 0);
	static const unsigned long kinds[] = { CLONE_NEWUTS, CLONE_NEWIPC, CLONE_NEWNS, CLONE_NEWPID };
	for (unsigned long k : kinds)
		UCHECK_EQ(sys(__NR_unshare, (long)k), -EPERM);
	return 0;
}

UCASE(ns_unshare, flags_and_permissions)
{
	UCHECK_EQ(in_child(unshare_rows), 0);
	UCHECK_EQ(in_child(unshare_unprivileged), 0);
}

/* --- setns and namespace files ------------------------------------------------------------- */

static int set_hostname_a(void *)
{
	if (sys(__NR_unshare, CLONE_NEWUTS) || set_hostname("ns-a"))
		return 1;
	return 0;
}

struct setns_args {
	int fd;
	int nstype;
};

static int join_uts(void *p)
{
	setns_args *a = (setns_args *)p;
	UCHECK_EQ(sys(__NR_setns, a->fd, a->nstype), 0);
	char name[80];
	UCHECK_EQ(nodename(name, sizeof(name)), 0);
	UCHECK_EQ(strcmp(name, "ns-a"), 0);
	return 0;
}

static int join_uts_unprivileged(void *p)
{
	setns_args *a = (setns_args *)p;
	UCHECK_EQ(drop_to_user(), 0);
	UCHECK_EQ(sys(__NR_setns, a->fd, CLONE_NEWUTS), -EPERM);
	return 0;
}

UCASE(ns_setns, join_through_proc_link)
{
	UCHECK_EQ(procfs_mount(), 0);
	holder h = hold_after(set_hostname_a, nullptr);
	char path[64];
	rt_snprintf(path, sizeof(path), "/proc/%ld/ns/uts", h.pid);
	long fd = rt_open(path, O_RDONLY);
	UCHECK(fd >= 0);
	/* The holder may go: the open file keeps the namespace. */
	release(h);
	setns_args a = { (int)fd, CLONE_NEWUTS };
	UCHECK_EQ(in_child(join_uts, &a), 0);
	a.nstype = 0; /* any kind */
	UCHECK_EQ(in_child(join_uts, &a), 0);
	UCHECK_EQ(in_child(join_uts_unprivileged, &a), 0);

	/* Hostile table: wrong kinds, descriptors that are not namespaces, bad descriptors. */
	long plain = rt_open("/proc/self/stat", O_RDONLY);
	UCHECK(plain >= 0);
	static const long kinds[] = { CLONE_NEWIPC, CLONE_NEWNS, CLONE_NEWPID, CLONE_NEWUSER, CLONE_NEWNET, 1 };
	for (long k : kinds)
		UCHECK_EQ(sys(__NR_setns, fd, k), -EINVAL);
	UCHECK_EQ(sys(__NR_setns, plain, 0), -EINVAL);
	UCHECK_EQ(sys(__NR_setns, -1, 0), -EBADF);
	UCHECK_EQ(sys(__NR_setns, 4000, 0), -EBADF);
	rt_close((int)plain);
	rt_close((int)fd);
	/* Nothing changed here. */
	char name[80];
	UCHECK_EQ(nodename(name, sizeof(name)), 0);
	UCHECK(strcmp(name, "ns-a") != 0);
}

static unsigned long link_inum(const char *text, const char *kind)
{
	size_t n = strlen(kind);
	if (strncmp(text, kind, n) || text[n] != ':' || text[n + 1] != '[')
		return 0;
	const char *end = nullptr;
	long v = procfs_num(text + n + 2, &end);
	if (!end || end[0] != ']' || end[1])
		return 0;
	return (unsigned long)v;
}

UCASE(ns_nsfs, links_inodes_and_ioctls)
{
	UCHECK_EQ(procfs_mount(), 0);
	static const struct {
		const char *name, *kind;
		long type;
	} kinds[] = {
		{ "uts", "uts", CLONE_NEWUTS },   { "ipc", "ipc", CLONE_NEWIPC },
		{ "pid", "pid", CLONE_NEWPID },   { "pid_for_children", "pid", CLONE_NEWPID },
		{ "user", "user", CLONE_NEWUSER }, { "mnt", "mnt", CLONE_NEWNS },
	};
	unsigned long pid_inum = 0;
	for (auto &k : kinds) {
		char path[64], text[64];
		rt_snprintf(path, sizeof(path), "/proc/self/ns/%s", k.name);
		UCHECK(ns_link(path, text, sizeof(text)) > 0);
		unsigned long inum = link_inum(text, k.kind);
		if (!inum)
			rt_printf("  %s reads \"%s\"\n", path, text);
		UCHECK(inum != 0);
		if (!strcmp(k.name, "pid"))
			pid_inum = inum;
		if (!strcmp(k.name, "pid_for_children"))
			UCHECK_EQ(inum, pid_inum);
		/* Opening the link opens the namespace's own file, numbered as the link says. */
		long fd = rt_open(path, O_RDONLY);
		UCHECK(fd >= 0);
		struct stat st;
		UCHECK_EQ(sys(__NR_fstat, fd, (long)&st), 0);
		UCHECK_EQ((unsigned long)st.st_ino, inum);
		UCHECK_EQ(st.st_mode & 0170777, 0100444);
		UCHECK_EQ(sys(__NR_ioctl, fd, NS_GET_NSTYPE), k.type);
		UCHECK_EQ(sys(__NR_ioctl, fd, 0xb7ff), -ENOTTY);
		if (k.type != CLONE_NEWUSER)
			UCHECK_EQ(sys(__NR_ioctl, fd, NS_GET_OWNER_UID, (long)&st), -EINVAL);
		if (k.type != CLONE_NEWUSER && k.type != CLONE_NEWPID)
			UCHECK_EQ(sys(__NR_ioctl, fd, NS_GET_PARENT), -EINVAL);
		/* The initial namespaces have no parent to show. */
		if (k.type == CLONE_NEWUSER || k.type == CLONE_NEWPID)
			UCHECK_EQ(sys(__NR_ioctl, fd, NS_GET_PARENT), -EPERM);
		/* Every namespace here is owned by the initial user namespace. */
		long owner = sys(__NR_ioctl, fd, NS_GET_USERNS);
		if (k.type == CLONE_NEWUSER) {
			UCHECK_EQ(owner, -EPERM);
		} else {
			UCHECK(owner >= 0);
			UCHECK_EQ(sys(__NR_ioctl, owner, NS_GET_NSTYPE), CLONE_NEWUSER);
			unsigned int uid = 77;
			UCHECK_EQ(sys(__NR_ioctl, owner, NS_GET_OWNER_UID, (long)&uid), 0);
			UCHECK_EQ(uid, 0u);
			UCHECK_EQ(sys(__NR_ioctl, owner, NS_GET_OWNER_UID, 0), -EFAULT);
			rt_close((int)owner);
		}
		rt_close((int)fd);
	}
	/* The directory lists exactly these kinds, each a symbolic link. */
	long dfd = rt_open("/proc/self/ns", O_RDONLY | O_DIRECTORY);
	UCHECK(dfd >= 0);
	static char dbuf[1024];
	long n = sys(__NR_getdents64, dfd, (long)dbuf, sizeof(dbuf));
	UCHECK(n > 0);
	int links = 0, dots = 0;
	for (long off = 0; off < n;) {
		auto *d = (struct quarn_dirent64 *)(dbuf + off);
		if (!strcmp(d->d_name, ".") || !strcmp(d->d_name, ".."))
			dots++;
		else if (d->d_type == 10 /* DT_LNK */)
			links++;
		off += d->d_reclen;
	}
	rt_close((int)dfd);
	UCHECK_EQ(dots, 2);
	UCHECK_EQ(links, 6);
	struct stat dst;
	UCHECK_EQ(sys(__NR_stat, (long)"/proc/self/ns", (long)&dst), 0);
	UCHECK_EQ(dst.st_mode & 07777, 0511);
	/* Kinds this system does not have are not listed. */
	char text[64];
	UCHECK_EQ(ns_link("/proc/self/ns/net", text, sizeof(text)), -ENOENT);
	UCHECK_EQ(ns_link("/proc/self/ns/cgroup", text, sizeof(text)), -ENOENT);
	UCHECK_EQ(ns_link("/proc/self/ns/utsx", text, sizeof(text)), -ENOENT);
}

static int set_hostname_kept(void *)
{
	if (sys(__NR_unshare, CLONE_NEWUTS) || set_hostname("ns-kept"))
		return 1;
	return 0;
}

static int unshare_mnt(void *)
{
	return sys(__NR_unshare, CLONE_NEWNS) ? 1 : 0;
}

static int join_kept(void *)
{
	long fd = rt_open("/ns-test-uts", O_RDONLY);
	UCHECK(fd >= 0);
	UCHECK_EQ(sys(__NR_setns, fd, CLONE_NEWUTS), 0);
	char name[80];
	UCHECK_EQ(nodename(name, sizeof(name)), 0);
	UCHECK_EQ(strcmp(name, "ns-kept"), 0);
	return 0;
}

UCASE(ns_nsfs, bind_mount_keeps_namespace)
{
	UCHECK_EQ(procfs_mount(), 0);
	long f = rt_open("/ns-test-uts", O_CREAT | O_WRONLY, 0600);
	UCHECK(f >= 0);
	rt_close((int)f);
	holder h = hold_after(set_hostname_kept, nullptr);
	char path[64];
	rt_snprintf(path, sizeof(path), "/proc/%ld/ns/uts", h.pid);
	UCHECK_EQ(sys(__NR_mount, (long)path, (long)"/ns-test-uts", 0, MS_BIND, 0), 0);
	release(h);
	/* No task is left in the namespace; the mount holds it. */
	UCHECK_EQ(in_child(join_kept), 0);
	char text[64];
	UCHECK(ns_link("/proc/self/ns/uts", text, sizeof(text)) > 0);
	UCHECK_EQ(sys(__NR_umount2, (long)"/ns-test-uts", 0), 0);

	/* Our own mount namespace bound into itself would hold itself forever: refused. */
	UCHECK_EQ(sys(__NR_mount, (long)"/proc/self/ns/mnt", (long)"/ns-test-uts", 0, MS_BIND, 0), -EINVAL);
	UCHECK_EQ(rt_unlink("/ns-test-uts"), 0);
	/*
	 * A younger one is fine, on a private mount: a mount-namespace file is never propagated
	 * into other namespaces (that could close the same loop there).
	 */
	long r = sys(__NR_mkdir, (long)"/ns-test-priv", 0755);
	UCHECK(r == 0 || r == -EEXIST);
	UCHECK_EQ(sys(__NR_mount, (long)"none", (long)"/ns-test-priv", (long)"tmpfs", 0, 0), 0);
	UCHECK_EQ(sys(__NR_mount, 0, (long)"/ns-test-priv", 0, MS_PRIVATE, 0), 0);
	UCHECK_EQ(rt_write_file("/ns-test-priv/mnt", "", 0, 0600), 0);
	h = hold_after(unshare_mnt, nullptr);
	rt_snprintf(path, sizeof(path), "/proc/%ld/ns/mnt", h.pid);
	UCHECK_EQ(sys(__NR_mount, (long)path, (long)"/ns-test-priv/mnt", 0, MS_BIND, 0), 0);
	release(h);
	UCHECK_EQ(sys(__NR_umount2, (long)"/ns-test-priv/mnt", 0), 0);
	UCHECK_EQ(sys(__NR_umount2, (long)"/ns-test-priv", 0), 0);
	sys(__NR_rmdir, (long)"/ns-test-priv");
}

/* --- mount and IPC namespaces -------------------------------------------------------------- */

static int mnt_child(void *)
{
	long orig = rt_open("/proc/self/ns/mnt", O_RDONLY);
	UCHECK(orig >= 0);
	UCHECK_EQ(sys(__NR_unshare, CLONE_NEWNS), 0);
	UCHECK_EQ(sys(__NR_mount, (long)"none", (long)"/ns-test-mnt", (long)"tmpfs", 0, 0), 0);
	UCHECK_EQ(rt_write_file("/ns-test-mnt/inside", "x", 1, 0600), 0);
	struct stat st;
	UCHECK_EQ(sys(__NR_stat, (long)"/ns-test-mnt/inside", (long)&st), 0);
	/* Back in the first namespace the mount is not there; the root and cwd move with us. */
	UCHECK_EQ(sys(__NR_setns, orig, CLONE_NEWNS), 0);
	UCHECK_EQ(sys(__NR_stat, (long)"/ns-test-mnt/inside", (long)&st), -ENOENT);
	return 0;
}

UCASE(ns_setns, mount_namespace_round_trip)
{
	UCHECK_EQ(procfs_mount(), 0);
	long r = sys(__NR_mkdir, (long)"/ns-test-mnt", 0755);
	UCHECK(r == 0 || r == -EEXIST);
	UCHECK_EQ(in_child(mnt_child), 0);
	struct stat st;
	UCHECK_EQ(sys(__NR_stat, (long)"/ns-test-mnt/inside", (long)&st), -ENOENT);
	sys(__NR_rmdir, (long)"/ns-test-mnt");
}

static int ipc_key() { return (int)((rt_getpid() << 8) | 0x5a) & 0x7fffffff; }

static int make_queue(void *p)
{
	if (sys(__NR_unshare, CLONE_NEWIPC))
		return 1;
	return sys(__NR_msgget, *(int *)p, IPC_CREAT | 0600) < 0;
}

static int find_queue(void *p)
{
	setns_args *a = (setns_args *)p;
	int key = a->nstype;
	UCHECK_EQ(sys(__NR_msgget, key, 0), -ENOENT);
	UCHECK_EQ(sys(__NR_setns, a->fd, CLONE_NEWIPC), 0);
	UCHECK(sys(__NR_msgget, key, 0) >= 0);
	return 0;
}

UCASE(ns_setns, ipc_namespace_objects)
{
	UCHECK_EQ(procfs_mount(), 0);
	int key = ipc_key();
	holder h = hold_after(make_queue, &key);
	char path[64];
	rt_snprintf(path, sizeof(path), "/proc/%ld/ns/ipc", h.pid);
	long fd = rt_open(path, O_RDONLY);
	UCHECK(fd >= 0);
	setns_args a = { (int)fd, key };
	UCHECK_EQ(in_child(find_queue, &a), 0);
	rt_close((int)fd);
	release(h);
	UCHECK_EQ(sys(__NR_msgget, key, 0), -ENOENT);
}

/* --- PID namespaces ------------------------------------------------------------------------ */

static int init_with_member(void *p)
{
	int *pipefd = (int *)p;
	if (rt_getpid() != 1)
		return 10;
	long member = rt_fork();
	if (member == 0) {
		/* Holds the write end until it is killed. */
		for (;;)
			sys(__NR_pause);
	}
	if (member != 2)
		return 11;
	rt_close(pipefd[1]);
	return 5;
}

static int pid_ns_teardown(void *)
{
	int pipefd[2];
	UCHECK_EQ(sys(__NR_pipe2, (long)pipefd, 0), 0);
	UCHECK_EQ(sys(__NR_unshare, CLONE_NEWPID), 0);
	/* Our own PID is unchanged; pid_for_children has no init yet, so it cannot be opened. */
	UCHECK(rt_getpid() != 1);
	UCHECK_EQ(rt_open("/proc/self/ns/pid_for_children", O_RDONLY), -ENOENT);
	long init = rt_fork();
	if (init == 0)
		rt_exit(init_with_member(pipefd));
	rt_close(pipefd[1]);
	char text1[64], text2[64];
	UCHECK(ns_link("/proc/self/ns/pid", text1, sizeof(text1)) > 0);
	/* Now that the namespace has its init, the link opens and differs from our own. */
	long fd = rt_open("/proc/self/ns/pid_for_children", O_RDONLY);
	UCHECK(fd >= 0 || fd == -ENOENT); /* the init may already be gone */
	if (fd >= 0) {
		UCHECK(ns_link("/proc/self/ns/pid_for_children", text2, sizeof(text2)) > 0);
		UCHECK(strcmp(text1, text2) != 0);
		rt_close((int)fd);
	}
	UCHECK_EQ(wait_code(init), 5);
	/* The init's exit completed only after its member was killed: the pipe has no writer. */
	char c;
	UCHECK_EQ(rt_read(pipefd[0], &c, 1), 0);
	return 0;
}

UCASE(ns_pid, init_death_kills_members)
{
	UCHECK_EQ(procfs_mount(), 0);
	UCHECK_EQ(in_child(pid_ns_teardown), 0);
}

static int reboot_as_init(void *p)
{
	unsigned int cmd = *(unsigned int *)p;
	if (rt_getpid() != 1)
		return 10;
	long r = rt_reboot(cmd);
	/* Only an unknown command comes back. */
	return r == -EINVAL ? 3 : 4;
}

static int reboot_rows(void *)
{
	static const struct {
		unsigned int cmd;
		int want_signal, want_code;
	} rows[] = {
		{ REBOOT_CMD_HALT, 2 /* SIGINT */, -1 },
		{ REBOOT_CMD_POWER_OFF, 2, -1 },
		{ REBOOT_CMD_RESTART, 1 /* SIGHUP */, -1 },
		{ REBOOT_CMD_CAD_ON, 0, 3 },
		{ 0x12345678, 0, 3 },
	};
	for (auto &r : rows) {
		/* Each row needs a namespace of its own: a fresh child unshares it. */
		long pid = rt_fork();
		if (pid == 0) {
			if (sys(__NR_unshare, CLONE_NEWPID))
				rt_exit(20);
			unsigned int cmd = r.cmd;
			long init = rt_fork();
			if (init == 0)
				rt_exit(reboot_as_init(&cmd));
			int st = wait_status(init);
			if (r.want_signal)
				rt_exit(rt_wifsignaled(st) && rt_wtermsig(st) == r.want_signal ? 0 : 21);
			rt_exit(rt_wifexited(st) && rt_wexitstatus(st) == r.want_code ? 0 : 22);
		}
		int code = wait_code(pid);
		if (code)
			rt_printf("  reboot %#x in a PID namespace: %d\n", r.cmd, code);
		UCHECK_EQ(code, 0);
	}
	return 0;
}

UCASE(ns_pid, reboot_inside_namespace)
{
	UCHECK_EQ(in_child(reboot_rows), 0);
}

static int pid_ns_holder(void *)
{
	/* The holder unshares; its first child is the namespace's init and waits. */
	if (sys(__NR_unshare, CLONE_NEWPID))
		return 1;
	long init = rt_fork();
	if (init == 0) {
		char c;
		rt_read(holder_release_fd, &c, 1);
		rt_exit(0);
	}
	return init > 0 ? 0 : 1;
}

static int join_pid_ns(void *p)
{
	setns_args *a = (setns_args *)p;
	long own = rt_open("/proc/self/ns/pid", O_RDONLY);
	UCHECK(own >= 0);
	UCHECK_EQ(sys(__NR_setns, a->fd, CLONE_NEWPID), 0);
	/* Only future children enter: our own number is unchanged. */
	long me = rt_getpid();
	long kid = rt_fork();
	if (kid == 0)
		rt_exit(rt_getpid() == 2 ? 0 : 1); /* the init has 1 */
	UCHECK_EQ(wait_code(kid), 0);
	UCHECK_EQ(rt_getpid(), me);
	/* Going back up to our own namespace is fine; above it there is nothing. */
	UCHECK_EQ(sys(__NR_setns, own, CLONE_NEWPID), 0);
	return 0;
}

static int join_parent_pid_ns(void *p)
{
	setns_args *a = (setns_args *)p;
	/* From inside the child namespace, the initial one is an ancestor: refused. */
	UCHECK_EQ(sys(__NR_setns, a->nstype, CLONE_NEWPID), -EINVAL);
	return 0;
}

UCASE(ns_setns, pid_namespace_for_children)
{
	UCHECK_EQ(procfs_mount(), 0);
	holder h = hold_after(pid_ns_holder, nullptr);
	char path[64];
	rt_snprintf(path, sizeof(path), "/proc/%ld/ns/pid_for_children", h.pid);
	long fd = rt_open(path, O_RDONLY);
	UCHECK(fd >= 0);
	long init_fd = rt_open("/proc/self/ns/pid", O_RDONLY);
	UCHECK(init_fd >= 0);
	setns_args a = { (int)fd, (int)init_fd };
	UCHECK_EQ(in_child(join_pid_ns, &a), 0);
	/* A process inside the child namespace may not move its children above it. */
	long pid = rt_fork();
	if (pid == 0) {
		if (sys(__NR_setns, fd, CLONE_NEWPID))
			rt_exit(1);
		long inner = rt_fork();
		if (inner == 0)
			rt_exit(join_parent_pid_ns(&a));
		rt_exit(wait_code(inner));
	}
	UCHECK_EQ(wait_code(pid), 0);
	/* The PID namespace file of the child namespace names its parent. */
	long parent = sys(__NR_ioctl, fd, NS_GET_PARENT);
	UCHECK(parent >= 0);
	struct stat s1, s2;
	UCHECK_EQ(sys(__NR_fstat, parent, (long)&s1), 0);
	UCHECK_EQ(sys(__NR_fstat, init_fd, (long)&s2), 0);
	UCHECK_EQ(s1.st_ino, s2.st_ino);
	rt_close((int)parent);
	rt_close((int)fd);
	rt_close((int)init_fd);
	/* The holder and the namespace's init both end when released. */
	release(h);
}

static int last_pid_init(void *)
{
	if (rt_getpid() != 1)
		return 10;
	UCHECK_EQ(procfs_write("/proc/sys/kernel/ns_last_pid", "100"), 3);
	char buf[32];
	UCHECK(procfs_read("/proc/sys/kernel/ns_last_pid", buf, sizeof(buf)) > 0);
	UCHECK_EQ(strcmp(buf, "100\n"), 0);
	long kid = rt_fork();
	if (kid == 0)
		rt_exit(0);
	UCHECK_EQ(kid, 101);
	UCHECK_EQ(wait_code(kid), 0);
	/* Range-checked against pid_max. */
	UCHECK_EQ(procfs_write("/proc/sys/kernel/ns_last_pid", "99999999"), -EINVAL);
	UCHECK_EQ(procfs_write("/proc/sys/kernel/ns_last_pid", "-1"), -EINVAL);
	return 0;
}

static int last_pid_outer(void *)
{
	if (sys(__NR_unshare, CLONE_NEWPID))
		return 1;
	long init = rt_fork();
	if (init == 0)
		rt_exit(last_pid_init(nullptr));
	return wait_code(init);
}

UCASE(ns_pid, ns_last_pid_moves_the_cursor)
{
	UCHECK_EQ(procfs_mount(), 0);
	UCHECK_EQ(in_child(last_pid_outer), 0);
}

/* Nests PID namespaces one level per process: level 32 exists, 33 is refused with ENOSPC. */
static int nest_pid(int level)
{
	long r = sys(__NR_unshare, CLONE_NEWPID);
	if (level == 33)
		return r == -ENOSPC ? 0 : 40;
	if (r)
		return 41;
	long kid = rt_fork();
	if (kid == 0)
		rt_exit(rt_getpid() == 1 ? nest_pid(level + 1) : 42);
	return wait_code(kid);
}

static int nest_pid_start(void *) { return nest_pid(1); }

/* User namespaces nest to level 33 in one process, mapping root to root at each level. */
static int nest_user(void *)
{
	for (int level = 1; level <= 34; level++) {
		long r = sys(__NR_unshare, CLONE_NEWUSER);
		if (level == 34)
			return r == -ENOSPC ? 0 : 50;
		if (r)
			return 51;
		if (procfs_write("/proc/self/setgroups", "deny") != 4 ||
		    procfs_write("/proc/self/uid_map", "0 0 1") != 5 ||
		    procfs_write("/proc/self/gid_map", "0 0 1") != 5)
			return 52;
	}
	return 53;
}

UCASE(ns_pid, nesting_limits)
{
	UCHECK_EQ(procfs_mount(), 0);
	UCHECK_EQ(in_child(nest_pid_start), 0);
	UCHECK_EQ(in_child(nest_user), 0);
}

/* --- user namespaces ----------------------------------------------------------------------- */

static long write_text(const char *path, const char *text)
{
	return procfs_write(path, text);
}

static int identity_maps_child(void *)
{
	UCHECK_EQ(drop_to_user(), 0);
	UCHECK_EQ(sys(__NR_unshare, CLONE_NEWUSER), 0);
	/* Nothing is mapped yet: the IDs read as the overflow IDs. */
	UCHECK_EQ(sys(__NR_getuid), 65534);
	UCHECK_EQ(sys(__NR_getgid), 65534);
	UCHECK_EQ(write_text("/proc/self/uid_map", "0 1000 1\n"), 9);
	/* A group map needs setgroups denied first when written by an unprivileged owner. */
	UCHECK_EQ(write_text("/proc/self/gid_map", "0 1000 1\n"), -EPERM);
	char buf[64];
	UCHECK(procfs_read("/proc/self/setgroups", buf, sizeof(buf)) > 0);
	UCHECK_EQ(strcmp(buf, "allow\n"), 0);
	UCHECK_EQ(write_text("/proc/self/setgroups", "deny"), 4);
	UCHECK_EQ(write_text("/proc/self/gid_map", "0 1000 1"), 8);
	UCHECK(procfs_read("/proc/self/setgroups", buf, sizeof(buf)) > 0);
	UCHECK_EQ(strcmp(buf, "deny\n"), 0);
	UCHECK_EQ(write_text("/proc/self/setgroups", "allow"), -EPERM);
	UCHECK_EQ(sys(__NR_getuid), 0);
	UCHECK_EQ(sys(__NR_getgid), 0);
	/* From inside, the lower IDs read in the parent's numbering. */
	UCHECK(procfs_read("/proc/self/uid_map", buf, sizeof(buf)) > 0);
	UCHECK_EQ(strcmp(buf, "         0       1000          1\n"), 0);
	/* Maps are written once. */
	UCHECK_EQ(write_text("/proc/self/uid_map", "0 1000 1\n"), -EPERM);
	/* setgroups stays refused once denied. */
	unsigned int g = 0;
	UCHECK_EQ(sys(__NR_setgroups, 1, (long)&g), -EPERM);
	/* Full capabilities in the new namespace: a UTS namespace of our own. */
	UCHECK_EQ(sys(__NR_unshare, CLONE_NEWUTS), 0);
	UCHECK_EQ(set_hostname("userns"), 0);
	/* Its files are still files of this process: our own namespace cannot be joined again. */
	long fd = rt_open("/proc/self/ns/user", O_RDONLY);
	UCHECK(fd >= 0);
	UCHECK_EQ(sys(__NR_setns, fd, CLONE_NEWUSER), -EINVAL);
	/* The owner's UID as seen from inside. */
	unsigned int uid = 77;
	UCHECK_EQ(sys(__NR_ioctl, fd, NS_GET_OWNER_UID, (long)&uid), 0);
	UCHECK_EQ(uid, 0u);
	rt_close((int)fd);
	return 0;
}

UCASE(ns_user, identity_maps_through_proc)
{
	UCHECK_EQ(procfs_mount(), 0);
	UCHECK_EQ(in_child(identity_maps_child), 0);
}

static int enter_userns(void *)
{
	return sys(__NR_unshare, CLONE_NEWUSER) ? 1 : 0;
}

/*
 * Writes a map of a fresh user namespace from the parent namespace; the write's result. With
 * `again`, a second write on the same descriptor (now at a non-zero offset) goes to *again.
 */
static long write_fresh_map(const char *file, const char *text, long *again = nullptr)
{
	holder h = hold_after(enter_userns, nullptr);
	char path[64];
	rt_snprintf(path, sizeof(path), "/proc/%ld/%s", h.pid, file);
	long fd = rt_open(path, O_WRONLY);
	long r = fd;
	if (fd >= 0) {
		r = rt_write((int)fd, text, strlen(text));
		if (again)
			*again = rt_write((int)fd, text, strlen(text));
		rt_close((int)fd);
		/* A new descriptor at offset 0: the map is written once only. */
		if (again && r > 0) {
			fd = rt_open(path, O_WRONLY);
			UCHECK(fd >= 0);
			UCHECK_EQ(rt_write((int)fd, text, strlen(text)), -EPERM);
			rt_close((int)fd);
		}
	}
	release(h);
	return r;
}

UCASE(ns_user, map_write_rules)
{
	UCHECK_EQ(procfs_mount(), 0);
	static const struct {
		const char *what, *text;
		long want; /* 0: the whole length */
	} rows[] = {
		{ "one line", "0 0 1\n", 0 },
		{ "no final newline", "0 0 1", 0 },
		{ "blanks and tabs", "  0\t0  4294967294 \n", 0 },
		{ "empty", "", -EINVAL },
		{ "empty line between", "0 0 1\n\n5 5 1\n", -EINVAL },
		{ "trailing empty line", "0 0 1\n\n", -EINVAL },
		{ "count 0", "0 0 0\n", -EINVAL },
		{ "first is the invalid ID", "4294967295 0 1\n", -EINVAL },
		{ "range past 32 bits", "4294967290 0 10\n", -EINVAL },
		{ "own ranges overlap", "0 0 10\n5 100 10\n", -EINVAL },
		{ "lower ranges overlap", "0 0 10\n20 5 10\n", -EINVAL },
		{ "two numbers", "0 0\n", -EINVAL },
		{ "junk after", "0 0 1 x\n", -EINVAL },
		{ "no separator", "0 01\n", -EINVAL },
		{ "sign", "-1 0 1\n", -EINVAL },
		/* Numbers past 32 bits are refused, not cut to their low bits (2^32 is not 0). */
		{ "first is 2^32", "4294967296 0 1\n", -EINVAL },
		{ "twenty digits", "99999999999999999999 0 1\n", -EINVAL },
	};
	for (auto &r : rows) {
		long got = write_fresh_map("uid_map", r.text);
		long want = r.want ? r.want : (long)strlen(r.text);
		if (got != want)
			rt_printf("  uid_map %s: %ld, want %ld\n", r.what, got, want);
		UCHECK_EQ(got, want);
	}
	long again = 0;
	UCHECK_EQ(write_fresh_map("gid_map", "0 0 1\n", &again), 6);
	UCHECK_EQ(again, -EINVAL);
	UCHECK_EQ(write_fresh_map("projid_map", "0 0 1\n"), 6);
	/* 340 extents fit, 341 do not. */
	static char big[341 * 24];
	size_t len = 0;
	for (int i = 0; i < 340; i++)
		len += (size_t)rt_snprintf(big + len, sizeof(big) - len, "%d %d 1\n", i * 2, i * 2);
	UCHECK_EQ(write_fresh_map("uid_map", big), (long)len);
	len += (size_t)rt_snprintf(big + len, sizeof(big) - len, "%d %d 1\n", 680, 680);
	UCHECK(len < 4096);
	UCHECK_EQ(write_fresh_map("uid_map", big), -EINVAL);
	/* 4096 bytes or more: refused before parsing. */
	static char huge[4100];
	memset(huge, ' ', sizeof(huge) - 1);
	UCHECK_EQ(write_fresh_map("uid_map", huge), -EINVAL);
}

static int sorted_map_child(void *p)
{
	int *ready = (int *)p;
	if (sys(__NR_unshare, CLONE_NEWUSER))
		rt_exit(1);
	char c = 'K';
	rt_write(ready[1], &c, 1);
	rt_read(ready[2], &c, 1);
	return 0;
}

UCASE(ns_user, many_extents_read_back_sorted)
{
	UCHECK_EQ(procfs_mount(), 0);
	int a[2], b[2];
	UCHECK_EQ(sys(__NR_pipe2, (long)a, 0), 0);
	UCHECK_EQ(sys(__NR_pipe2, (long)b, 0), 0);
	long pid = rt_fork();
	if (pid == 0) {
		int fds[3] = { 0, a[1], b[0] };
		rt_exit(sorted_map_child(fds));
	}
	char c;
	UCHECK_EQ(rt_read(a[0], &c, 1), 1);
	char path[64];
	rt_snprintf(path, sizeof(path), "/proc/%ld/uid_map", pid);
	const char *text = "50 500 5\n10 100 5\n40 400 5\n0 1000 5\n30 300 5\n20 200 5\n";
	UCHECK_EQ(write_text(path, text), (long)strlen(text));
	char buf[512];
	UCHECK(procfs_read(path, buf, sizeof(buf)) > 0);
	const char *want = "         0       1000          5\n"
			   "        10        100          5\n"
			   "        20        200          5\n"
			   "        30        300          5\n"
			   "        40        400          5\n"
			   "        50        500          5\n";
	if (strcmp(buf, want))
		rt_printf("  read back:\n%s", buf);
	UCHECK_EQ(strcmp(buf, want), 0);
	rt_write(b[1], &c, 1);
	UCHECK_EQ(wait_code(pid), 0);
}

static int userns_limits_child(void *)
{
	char buf[32];
	UCHECK_EQ(drop_to_user(), 0);
	/* Outside, the initial namespace's limit; a user without CAP_SYS_RESOURCE cannot change it. */
	UCHECK(procfs_read("/proc/sys/user/max_pid_namespaces", buf, sizeof(buf)) > 0);
	long outer = procfs_num(buf);
	UCHECK(outer > 0 && outer < 2147483647);
	UCHECK_EQ(procfs_write("/proc/sys/user/max_user_namespaces", "5"), -EPERM);
	UCHECK_EQ(sys(__NR_unshare, CLONE_NEWUSER), 0);
	/* A new namespace starts unlimited; only the ancestors' limits bind. */
	UCHECK(procfs_read("/proc/sys/user/max_pid_namespaces", buf, sizeof(buf)) > 0);
	UCHECK_EQ(strcmp(buf, "2147483647\n"), 0);
	/* Its owner may lower its own limits: no user namespace below it any more. */
	UCHECK_EQ(procfs_write("/proc/sys/user/max_user_namespaces", "0"), 1);
	UCHECK_EQ(procfs_write("/proc/sys/user/max_user_namespaces", "-1"), -EINVAL);
	UCHECK_EQ(procfs_write("/proc/sys/user/max_user_namespaces", "2147483648"), -EINVAL);
	UCHECK_EQ(write_text("/proc/self/uid_map", "0 1000 1"), 8);
	UCHECK_EQ(sys(__NR_unshare, CLONE_NEWUSER), -ENOSPC);
	return 0;
}

UCASE(ns_user, per_namespace_limits)
{
	UCHECK_EQ(procfs_mount(), 0);
	UCHECK_EQ(in_child(userns_limits_child), 0);
}

static int userns_holder(void *)
{
	return sys(__NR_unshare, CLONE_NEWUSER) ? 1 : 0;
}

static int join_userns(void *p)
{
	setns_args *a = (setns_args *)p;
	UCHECK_EQ(sys(__NR_setns, a->fd, CLONE_NEWUTS), -EINVAL); /* a user namespace file */
	UCHECK_EQ(sys(__NR_setns, a->fd, CLONE_NEWUSER), 0);
	/* Nothing is mapped there: our IDs read as the overflow IDs, yet we hold its capabilities. */
	UCHECK_EQ(sys(__NR_getuid), 65534);
	UCHECK_EQ(sys(__NR_unshare, CLONE_NEWUTS), 0);
	/* Joining it again is joining our own: refused. */
	UCHECK_EQ(sys(__NR_setns, a->fd, 0), -EINVAL);
	return 0;
}

static int join_userns_shared_fs(void *p)
{
	setns_args *a = (setns_args *)p;
	/* A child sharing our file-system context keeps it shared: refused while it lives. */
	static char stack[16384];
	long kid = sys(__NR_clone, CLONE_FS | 17, (long)(stack + sizeof(stack)), 0, 0, 0);
	if (kid == 0) {
		char c;
		rt_read(a->nstype, &c, 1);
		rt_syscall(__NR_exit, 0);
	}
	UCHECK(kid > 0);
	long r = sys(__NR_setns, a->fd, CLONE_NEWUSER);
	return r == -EINVAL ? 0 : 1;
}

UCASE(ns_user, setns_into_user_namespace)
{
	UCHECK_EQ(procfs_mount(), 0);
	holder h = hold_after(userns_holder, nullptr);
	char path[64];
	rt_snprintf(path, sizeof(path), "/proc/%ld/ns/user", h.pid);
	long fd = rt_open(path, O_RDONLY);
	UCHECK(fd >= 0);
	release(h);
	setns_args a = { (int)fd, 0 };
	UCHECK_EQ(in_child(join_userns, &a), 0);
	int gate[2];
	UCHECK_EQ(sys(__NR_pipe2, (long)gate, 0), 0);
	a.nstype = gate[0];
	long pid = rt_fork();
	if (pid == 0)
		rt_exit(join_userns_shared_fs(&a));
	int code = wait_code(pid);
	rt_close(gate[1]); /* lets the CLONE_FS child end */
	rt_close(gate[0]);
	UCHECK_EQ(code, 0);
	/* Without CAP_SYS_ADMIN in it: refused. */
	long upid = rt_fork();
	if (upid == 0) {
		if (drop_to_user())
			rt_exit(2);
		rt_exit(sys(__NR_setns, fd, CLONE_NEWUSER) == -EPERM ? 0 : 1);
	}
	UCHECK_EQ(wait_code(upid), 0);
	rt_close((int)fd);
}

/* --- kcmp ---------------------------------------------------------------------------------- */

UCASE(ns_kcmp, objects_and_order)
{
	long self = rt_getpid();
	UCHECK_EQ(sys(__NR_kcmp, self, self, KCMP_VM), 0);
	UCHECK_EQ(sys(__NR_kcmp, self, self, KCMP_FILES), 0);
	UCHECK_EQ(sys(__NR_kcmp, self, self, KCMP_IO), 0);
	int pipefd[2];
	UCHECK_EQ(sys(__NR_pipe2, (long)pipefd, 0), 0);
	long child = rt_fork();
	if (child == 0) {
		char c;
		rt_read(pipefd[0], &c, 1);
		rt_exit(0);
	}
	long a = sys(__NR_kcmp, self, child, KCMP_VM);
	long b = sys(__NR_kcmp, child, self, KCMP_VM);
	UCHECK((a == 1 && b == 2) || (a == 2 && b == 1));
	/* The same answer every time within one boot. */
	UCHECK_EQ(sys(__NR_kcmp, self, child, KCMP_VM), a);
	UCHECK(sys(__NR_kcmp, self, child, KCMP_FILES) > 0);
	UCHECK(sys(__NR_kcmp, self, child, KCMP_SIGHAND) > 0);
	/* The child inherited the pipe: the same open file at the same number. */
	UCHECK_EQ(sys(__NR_kcmp, self, child, KCMP_FILE, pipefd[0], pipefd[0]), 0);
	long dup = sys(__NR_dup, pipefd[0]);
	UCHECK(dup >= 0);
	UCHECK_EQ(sys(__NR_kcmp, self, self, KCMP_FILE, pipefd[0], dup), 0);
	UCHECK(sys(__NR_kcmp, self, self, KCMP_FILE, pipefd[0], pipefd[1]) > 0);
	rt_close((int)dup);

	/* An epoll instance's registration compares with the file itself. */
	long ep = sys(__NR_epoll_create1, 0);
	UCHECK(ep >= 0);
	struct epoll_event ev = {};
	ev.events = EPOLLIN;
	UCHECK_EQ(sys(__NR_epoll_ctl, ep, EPOLL_CTL_ADD, pipefd[0], (long)&ev), 0);
	struct kcmp_epoll_slot slot = { (uint32_t)ep, (uint32_t)pipefd[0], 0 };
	UCHECK_EQ(sys(__NR_kcmp, self, self, KCMP_EPOLL_TFD, pipefd[0], (long)&slot), 0);
	UCHECK(sys(__NR_kcmp, self, self, KCMP_EPOLL_TFD, pipefd[1], (long)&slot) > 0);

	/* Hostile table. */
	struct kcmp_epoll_slot no_reg = { (uint32_t)ep, (uint32_t)pipefd[0], 1 };
	struct kcmp_epoll_slot not_epoll = { (uint32_t)pipefd[1], (uint32_t)pipefd[0], 0 };
	struct kcmp_epoll_slot closed = { 999, (uint32_t)pipefd[0], 0 };
	static const long kernel_addr = (long)0xffffffff81000000UL;
	const struct {
		const char *what;
		long pid1, pid2, type, idx1, idx2, want;
	} rows[] = {
		{ "type KCMP_TYPES", self, self, KCMP_TYPES, 0, 0, -EINVAL },
		{ "negative type", self, self, -1, 0, 0, -EINVAL },
		{ "no such pid", self, 0x3fffffff, KCMP_VM, 0, 0, -ESRCH },
		{ "pid 0", 0, self, KCMP_VM, 0, 0, -ESRCH },
		{ "closed descriptor", self, self, KCMP_FILE, 999, pipefd[0], -EBADF },
		{ "huge descriptor", self, self, KCMP_FILE, pipefd[0], 1L << 40, -EBADF },
		{ "epoll slot NULL", self, self, KCMP_EPOLL_TFD, pipefd[0], 0, -EFAULT },
		{ "epoll slot kernel", self, self, KCMP_EPOLL_TFD, pipefd[0], kernel_addr, -EFAULT },
		{ "epoll target missing", self, self, KCMP_EPOLL_TFD, pipefd[0], (long)&no_reg, -ENOENT },
		{ "epoll fd not epoll", self, self, KCMP_EPOLL_TFD, pipefd[0], (long)&not_epoll, -EINVAL },
		{ "epoll fd closed", self, self, KCMP_EPOLL_TFD, pipefd[0], (long)&closed, -EBADF },
		{ "epoll first fd closed", self, self, KCMP_EPOLL_TFD, 999, (long)&slot, -EBADF },
	};
	for (auto &r : rows) {
		long got = sys(__NR_kcmp, r.pid1, r.pid2, r.type, r.idx1, r.idx2);
		if (got != r.want)
			rt_printf("  kcmp %s: %ld, want %ld\n", r.what, got, r.want);
		UCHECK_EQ(got, r.want);
	}
	rt_close((int)ep);
	rt_write(pipefd[1], "x", 1);
	UCHECK_EQ(wait_code(child), 0);
	rt_close(pipefd[0]);
	rt_close(pipefd[1]);
}

static int kcmp_unprivileged(void *p)
{
	long other = *(long *)p;
	UCHECK_EQ(drop_to_user(), 0);
	UCHECK_EQ(sys(__NR_kcmp, rt_getpid(), other, KCMP_VM), -EPERM);
	return 0;
}

UCASE(ns_kcmp, other_users_process_refused)
{
	long self = rt_getpid();
	UCHECK_EQ(in_child(kcmp_unprivileged, &self), 0);
}

/* --- BSD process accounting ---------------------------------------------------------------- */

static int acct_unprivileged(void *)
{
	UCHECK_EQ(drop_to_user(), 0);
	UCHECK_EQ(sys(__NR_acct, (long)"/ns-test-acct"), -EPERM);
	UCHECK_EQ(sys(__NR_acct, 0), -EPERM);
	return 0;
}

UCASE(ns_acct, record_of_an_exited_process)
{
	UCHECK_EQ(rt_write_file("/ns-test-acct", "", 0, 0600), 0);
	/* Hostile table first: nothing may switch accounting on. */
	UCHECK_EQ(sys(__NR_acct, (long)"/"), -EISDIR);            /* refused by the open */
	UCHECK_EQ(sys(__NR_acct, (long)"/dev/console"), -EACCES); /* not a regular file */
	UCHECK_EQ(sys(__NR_acct, (long)"/ns-test-missing"), -ENOENT);
	UCHECK_EQ(sys(__NR_acct, 1), -EFAULT);
	UCHECK_EQ(sys(__NR_acct, (long)0xffffffff81000000UL), -EFAULT);
	UCHECK_EQ(in_child(acct_unprivileged), 0);

	UCHECK_EQ(sys(__NR_acct, (long)"/ns-test-acct"), 0);
	long child = rt_fork();
	if (child == 0)
		rt_exit(7);
	UCHECK_EQ(wait_code(child), 7);
	UCHECK_EQ(sys(__NR_acct, 0), 0);
	/* Off twice is fine. */
	UCHECK_EQ(sys(__NR_acct, 0), 0);

	static struct acct_v3 recs[64];
	long fd = rt_open("/ns-test-acct", O_RDONLY);
	UCHECK(fd >= 0);
	long n = rt_read((int)fd, recs, sizeof(recs));
	rt_close((int)fd);
	UCHECK(n >= (long)(2 * sizeof(struct acct_v3)));
	UCHECK_EQ(n % (long)sizeof(struct acct_v3), 0);
	bool found_child = false, found_self = false;
	for (long i = 0; i < n / (long)sizeof(struct acct_v3); i++) {
		const struct acct_v3 &r = recs[i];
		UCHECK_EQ(r.ac_version, ACCT_VERSION);
		if (r.ac_pid == (uint32_t)child) {
			found_child = true;
			UCHECK_EQ(r.ac_exitcode, 7u << 8);
			UCHECK_EQ(r.ac_ppid, (uint32_t)rt_getpid());
			UCHECK(r.ac_flag & AFORK); /* forked and never executed a program */
			UCHECK_EQ(r.ac_uid, 0u);
			UCHECK(r.ac_comm[sizeof(r.ac_comm) - 1] == 0 || strlen(r.ac_comm) < sizeof(r.ac_comm));
		}
		/* Switching off writes one last record for the caller. */
		if (r.ac_pid == (uint32_t)rt_getpid())
			found_self = true;
	}
	UCHECK(found_child);
	UCHECK(found_self);
	UCHECK_EQ(rt_unlink("/ns-test-acct"), 0);
}

UCASE(ns_acct, file_on_its_own_mount)
{
	long r = sys(__NR_mkdir, (long)"/ns-acct-mnt", 0755);
	UCHECK(r == 0 || r == -EEXIST);
	UCHECK_EQ(sys(__NR_mount, (long)"none", (long)"/ns-acct-mnt", (long)"tmpfs", 0, 0), 0);
	UCHECK_EQ(rt_write_file("/ns-acct-mnt/log", "", 0, 0600), 0);
	/* Accounting does not keep the user's mount busy: it writes through a clone of its own. */
	UCHECK_EQ(sys(__NR_acct, (long)"/ns-acct-mnt/log"), 0);
	UCHECK_EQ(sys(__NR_umount2, (long)"/ns-acct-mnt", 0), 0);
	long kid = rt_fork();
	if (kid == 0)
		rt_exit(0);
	UCHECK_EQ(wait_code(kid), 0);
	UCHECK_EQ(sys(__NR_acct, 0), 0);
	/* A read-only mount refuses the file. */
	UCHECK_EQ(sys(__NR_mount, (long)"none", (long)"/ns-acct-mnt", (long)"tmpfs", 0, 0), 0);
	UCHECK_EQ(rt_write_file("/ns-acct-mnt/log", "", 0, 0600), 0);
	UCHECK_EQ(sys(__NR_mount, 0, (long)"/ns-acct-mnt", 0, MS_REMOUNT | MS_RDONLY, 0), 0);
	UCHECK_EQ(sys(__NR_acct, (long)"/ns-acct-mnt/log"), -EROFS);
	UCHECK_EQ(sys(__NR_umount2, (long)"/ns-acct-mnt", 0), 0);
	sys(__NR_rmdir, (long)"/ns-acct-mnt");
}

/* --- autogroups ---------------------------------------------------------------------------- */

static int autogroup_child(void *)
{
	UCHECK(sys(__NR_setsid) > 0);
	char buf[64];
	UCHECK(procfs_read("/proc/self/autogroup", buf, sizeof(buf)) > 0);
	UCHECK_EQ(strncmp(buf, "/autogroup-", 11), 0);
	const char *end = nullptr;
	long id = procfs_num(buf + 11, &end);
	UCHECK(id > 0);
	UCHECK_EQ(strcmp(end, " nice 0\n"), 0);
	UCHECK_EQ(procfs_write("/proc/self/autogroup", "5"), 1);
	char want[64];
	rt_snprintf(want, sizeof(want), "/autogroup-%ld nice 5\n", id);
	UCHECK(procfs_read("/proc/self/autogroup", buf, sizeof(buf)) > 0);
	UCHECK_EQ(strcmp(buf, want), 0);
	static const char *const bad[] = { "20", "-21", "x", "5x" };
	for (const char *b : bad)
		UCHECK_EQ(procfs_write("/proc/self/autogroup", b), -EINVAL);
	/* A child shares the session's group. */
	long kid = rt_fork();
	if (kid == 0) {
		char kbuf[64];
		rt_exit(procfs_read("/proc/self/autogroup", kbuf, sizeof(kbuf)) > 0 && !strcmp(kbuf, want) ? 0 : 1);
	}
	UCHECK_EQ(wait_code(kid), 0);
	/* A new session gets a new group. */
	kid = rt_fork();
	if (kid == 0) {
		char kbuf[64];
		if (sys(__NR_setsid) <= 0 || procfs_read("/proc/self/autogroup", kbuf, sizeof(kbuf)) <= 0)
			rt_exit(2);
		rt_exit(strcmp(kbuf, want) != 0 && !strncmp(kbuf, "/autogroup-", 11) ? 0 : 1);
	}
	UCHECK_EQ(wait_code(kid), 0);
	return 0;
}

UCASE(ns_autogroup, session_groups_and_nice)
{
	UCHECK_EQ(procfs_mount(), 0);
	char buf[16];
	UCHECK(procfs_read("/proc/sys/kernel/sched_autogroup_enabled", buf, sizeof(buf)) > 0);
	UCHECK_EQ(strcmp(buf, "1\n"), 0);
	UCHECK_EQ(in_child(autogroup_child), 0);
}

/* --- leaks ---------------------------------------------------------------------------------- */

/* The slab total of /proc/meminfo in KiB, once the objects freed after a grace period are gone. */
/*
 * The slab total in KiB, less what comes and goes in batches by design: cached dentries and
 * inodes are dropped first, and the records of lazily freed kernel-stack areas (purged a few
 * thousand at a time) are left out.
 */
static long ns_slab_kib()
{
	static char text[65536];
	for (int i = 0; i < 3; i++)
		(void)rt_syscall(__NR_membarrier, 1, 0);
	(void)procfs_write("/proc/sys/vm/drop_caches", "2");
	if (procfs_read("/proc/meminfo", text, sizeof(text)) <= 0)
		return -1;
	const char *f = procfs_field(text, "Slab:");
	if (!f)
		return -1;
	long kib = procfs_num(f);
	long n = procfs_read("/proc/slabinfo", text, sizeof(text) - 1);
	if (n <= 0)
		return -1;
	text[n] = 0;
	for (const char *p = text; *p;) {
		if (!strncmp(p, "vmap_area ", 10)) {
			/* name, active objects, objects, object size */
			const char *q = p + 10;
			long v[3];
			for (long &x : v)
				x = procfs_num(q, &q);
			kib -= v[1] * v[2] / 1024;
		}
		while (*p && *p != '\n')
			p++;
		if (*p)
			p++;
	}
	return kib;
}

/* Where a cycle reports the number of the UTS namespace it made. */
static int ns_cycle_report_fd = -1;

/* One round of every namespace path: new namespaces, their files, setns back, a PID namespace. */
static int ns_cycle(void *)
{
	static const char *const kinds[] = { "uts", "ipc", "mnt", "pid", "pid_for_children", "user" };
	long u = rt_fork();
	if (u == 0)
		rt_exit(sys(__NR_unshare, CLONE_NEWUSER) || write_text("/proc/self/uid_map", "0 0 1") != 5);
	if (wait_code(u))
		return 5;
	long orig = rt_open("/proc/self/ns/uts", O_RDONLY);
	/* After this, our children go to the new PID namespace, and only its first one can. */
	if (orig < 0 || sys(__NR_unshare, CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWNS | CLONE_NEWPID))
		return 1;
	long init = rt_fork();
	if (init == 0) {
		/* The init of the new namespace with a member that its exit kills. */
		long member = rt_fork();
		if (member == 0) {
			for (;;)
				sys(__NR_pause);
		}
		rt_exit(member > 0 ? 0 : 1);
	}
	if (wait_code(init) != 0)
		return 2;
	for (const char *k : kinds) {
		char path[64];
		rt_snprintf(path, sizeof(path), "/proc/self/ns/%s", k);
		long fd = rt_open(path, O_RDONLY);
		if (fd < 0)
			return 3;
		long owner = sys(__NR_ioctl, fd, NS_GET_USERNS);
		if (owner >= 0)
			rt_close((int)owner);
		rt_close((int)fd);
	}
	/* The new UTS namespace's number, taken last from the one pool every kind draws from. */
	char text[64];
	if (ns_link("/proc/self/ns/uts", text, sizeof(text)) < 0)
		return 7;
	unsigned long inum = link_inum(text, "uts");
	rt_write(ns_cycle_report_fd, &inum, sizeof(inum));
	if (sys(__NR_setns, orig, CLONE_NEWUTS))
		return 4;
	rt_close((int)orig);
	/* The namespace's init is gone: nothing more can be forked into it. */
	return rt_fork() == -ENOMEM ? 0 : 6;
}

/*
 * Namespaces, their files and the tear-down of PID namespaces give back every object. Every
 * kind takes its file's number from one pool that hands out the smallest free number: while
 * nothing leaks, each cycle's new UTS namespace gets the same number again, and a single
 * namespace of any kind kept alive per cycle makes it climb. The slab total catches the rest.
 */
UCASE_SOLO(ns_leak, namespace_cycles_give_back_everything, 600)
{
	UCHECK_EQ(procfs_mount(), 0);
	int report[2];
	UCHECK_EQ(sys(__NR_pipe2, (long)report, 0), 0);
	ns_cycle_report_fd = report[1];
	unsigned long inum = 0, first = 0, highest = 0;
	for (int i = 0; i < 100; i++) {
		UCHECK_EQ(in_child(ns_cycle), 0);
		UCHECK_EQ(rt_read(report[0], &first, sizeof(first)), (long)sizeof(first));
	}
	long before = ns_slab_kib();
	UCHECK(before > 0);
	const int cycles = 300;
	for (int i = 0; i < cycles; i++) {
		UCHECK_EQ(in_child(ns_cycle), 0);
		UCHECK_EQ(rt_read(report[0], &inum, sizeof(inum)), (long)sizeof(inum));
		if (inum > highest)
			highest = inum;
	}
	long after = ns_slab_kib();
	rt_printf("  namespace number %lu -> at most %lu; slab %ld KiB -> %ld KiB over %d cycles\n", first,
		  highest, before, after, cycles);
	/*
	 * Released namespaces give their numbers back at once, user namespaces from a worker that
	 * can lag behind on a busy machine by a few cycles; one namespace kept per cycle would
	 * climb by the number of cycles.
	 */
	UCHECK(highest <= first + 64);
	UCHECK(after - before < 2 * cycles);
	rt_close(report[0]);
	rt_close(report[1]);
}
