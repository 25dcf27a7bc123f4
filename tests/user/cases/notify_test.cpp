/*
 * File-system notification as a watcher sees it: inotify records for directory and file
 * events, rename cookies, merging, one-shot watches, queue overflow and the removal notice
 * when the watched object goes away.
 */
#include "../rt/poll.h"
#include "../rt/procfs.h"
#include <quarn/inotify.h>

static long in_init(int flags = INOTIFY_NONBLOCK) { return rt_syscall(__NR_inotify_init1, flags); }
static long in_add(int fd, const char *path, unsigned int mask)
{
	return rt_syscall(__NR_inotify_add_watch, fd, (long)path, mask);
}
static long u_mkdir(const char *p) { return rt_syscall(__NR_mkdir, (long)p, 0755); }
static long u_rmdir(const char *p) { return rt_syscall(__NR_rmdir, (long)p); }
static long u_rename(const char *a, const char *b) { return rt_syscall(__NR_rename, (long)a, (long)b); }

struct rec {
	int wd;
	unsigned int mask, cookie;
	char name[32];
};

/* Reads every queued record into out; returns how many. */
static int read_records(int fd, struct rec *out, int max)
{
	static char buf[4096];
	long n = rt_read(fd, buf, sizeof(buf));
	if (n < 0)
		return n == -EAGAIN ? 0 : (int)n;
	int k = 0;
	for (long off = 0; off < n && k < max; k++) {
		struct inotify_event *ev = (struct inotify_event *)(buf + off);
		out[k].wd = ev->wd;
		out[k].mask = ev->mask;
		out[k].cookie = ev->cookie;
		out[k].name[0] = 0;
		if (ev->len) {
			size_t l = strlen(ev->name);
			memcpy(out[k].name, ev->name, l < 31 ? l + 1 : 31);
			out[k].name[31] = 0;
		}
		off += sizeof(*ev) + ev->len;
	}
	return k;
}

static void dir_path(char *buf, const char *tag) { rt_snprintf(buf, 64, "/notify_%s_%ld", tag, rt_getpid()); }

UCASE(notify_basic, directory_events_and_rename_cookies)
{
	char dir[64], a[96], b[96];
	dir_path(dir, "dir");
	rt_snprintf(a, sizeof(a), "%s/a", dir);
	rt_snprintf(b, sizeof(b), "%s/b", dir);
	UCHECK_EQ(u_mkdir(dir), 0);
	int in = (int)in_init();
	UCHECK(in >= 0);
	unsigned int mask = INOTIFY_CREATE | INOTIFY_MODIFY | INOTIFY_ATTRIB | INOTIFY_DELETE |
			    INOTIFY_MOVED_FROM | INOTIFY_MOVED_TO;
	int wd = (int)in_add(in, dir, mask);
	UCHECK(wd > 0);
	struct u_pollfd p = { in, POLLIN, 0 };
	UCHECK_EQ(u_poll(&p, 1, 0), 0);

	int fd = (int)rt_open(a, O_WRONLY | O_CREAT, 0644);
	UCHECK_EQ(rt_write(fd, "x", 1), 1);
	UCHECK_EQ(rt_write(fd, "y", 1), 1); /* merged with the previous modify */
	rt_close(fd);
	UCHECK_EQ(u_poll(&p, 1, 0), 1);
	UCHECK_EQ(rt_syscall(__NR_chmod, (long)a, 0600), 0);
	UCHECK_EQ(u_rename(a, b), 0);
	UCHECK_EQ(rt_unlink(b), 0);

	struct rec r[16];
	int n = read_records(in, r, 16);
	struct {
		unsigned int mask;
		const char *name;
	} want[] = {
		{ INOTIFY_CREATE, "a" },     { INOTIFY_MODIFY, "a" },   { INOTIFY_ATTRIB, "a" },
		{ INOTIFY_MOVED_FROM, "a" }, { INOTIFY_MOVED_TO, "b" }, { INOTIFY_DELETE, "b" },
	};
	UCHECK_EQ(n, 6);
	for (int i = 0; i < 6; i++) {
		UCHECK_EQ(r[i].wd, wd);
		UCHECK_EQ(r[i].mask, want[i].mask);
		UCHECK_EQ(strcmp(r[i].name, want[i].name), 0);
	}
	/* The two halves of the rename share one non-zero cookie. */
	UCHECK(r[3].cookie != 0);
	UCHECK_EQ(r[3].cookie, r[4].cookie);
	UCHECK_EQ(r[0].cookie, 0);

	/* The directory itself goes: delete-self without the directory bit, then the removal. */
	UCHECK_EQ(in_add(in, dir, INOTIFY_DELETE_SELF), wd);
	UCHECK_EQ(u_rmdir(dir), 0);
	n = read_records(in, r, 16);
	UCHECK_EQ(n, 2);
	UCHECK_EQ(r[0].mask, INOTIFY_DELETE_SELF);
	UCHECK_EQ(r[1].mask, INOTIFY_IGNORED);
	UCHECK_EQ(r[1].wd, wd);
	UCHECK_EQ(rt_syscall(__NR_inotify_rm_watch, in, wd), -EINVAL);
	rt_close(in);
}

UCASE(notify_basic, watch_rules_and_oneshot)
{
	char file[64];
	dir_path(file, "file");
	UCHECK_EQ(rt_write_file(file, "", 0, 0644), 0);
	int in = (int)in_init();
	struct {
		unsigned int mask;
		long err;
	} bad[] = {
		{ 0, -EINVAL },
		{ 0x1000, -EINVAL },
		{ INOTIFY_MODIFY | INOTIFY_MASK_ADD | INOTIFY_MASK_CREATE, -EINVAL },
	};
	for (auto &b : bad)
		UCHECK_EQ(in_add(in, file, b.mask), b.err);
	UCHECK_EQ(in_add(1, file, INOTIFY_MODIFY), -EINVAL);
	UCHECK_EQ(in_add(in, "/no/such/file", INOTIFY_MODIFY), -ENOENT);
	UCHECK_EQ(in_add(in, file, INOTIFY_MODIFY | INOTIFY_ONLYDIR), -ENOTDIR);

	int wd = (int)in_add(in, file, INOTIFY_ATTRIB);
	UCHECK(wd > 0);
	UCHECK_EQ(in_add(in, file, INOTIFY_MODIFY | INOTIFY_ONESHOT), wd);
	UCHECK_EQ(in_add(in, file, INOTIFY_MODIFY | INOTIFY_MASK_CREATE), -EEXIST);
	/* Replaced, not added: attribute changes are no longer reported. */
	UCHECK_EQ(rt_syscall(__NR_chmod, (long)file, 0600), 0);
	int fd = (int)rt_open(file, O_WRONLY);
	UCHECK_EQ(rt_write(fd, "x", 1), 1);
	UCHECK_EQ(rt_write(fd, "x", 1), 1);
	rt_close(fd);
	struct rec r[8];
	int n = read_records(in, r, 8);
	/* One-shot: the event, then the removal notice. */
	UCHECK_EQ(n, 2);
	UCHECK_EQ(r[0].mask, INOTIFY_MODIFY);
	UCHECK_EQ(r[1].mask, INOTIFY_IGNORED);
	UCHECK_EQ(r[1].wd, wd);

	/* A record with a name does not fit a 16-byte buffer and stays queued. */
	char dir[64];
	dir_path(dir, "small");
	UCHECK_EQ(u_mkdir(dir), 0);
	int wd2 = (int)in_add(in, dir, INOTIFY_CREATE);
	char sub[96];
	rt_snprintf(sub, sizeof(sub), "%s/x", dir);
	UCHECK_EQ(rt_write_file(sub, "", 0, 0644), 0);
	char small[16];
	UCHECK_EQ(rt_read(in, small, sizeof(small)), -EINVAL);
	int queued = -1;
	UCHECK_EQ(rt_syscall(__NR_ioctl, in, FIONREAD, (long)&queued), 0);
	UCHECK_EQ(queued, 32);
	n = read_records(in, r, 8);
	UCHECK_EQ(n, 1);
	UCHECK_EQ(r[0].wd, wd2);
	UCHECK_EQ(strcmp(r[0].name, "x"), 0);
	/* A removed file: delete-self, then the removal notice. */
	int wd3 = (int)in_add(in, sub, INOTIFY_ALL_EVENTS);
	UCHECK_EQ(rt_unlink(sub), 0);
	n = read_records(in, r, 8);
	UCHECK(n >= 3);
	UCHECK_EQ(r[n - 2].mask, INOTIFY_DELETE_SELF);
	UCHECK_EQ(r[n - 2].wd, wd3);
	UCHECK_EQ(r[n - 1].mask, INOTIFY_IGNORED);
	UCHECK_EQ(rt_syscall(__NR_inotify_rm_watch, in, wd2), 0);
	n = read_records(in, r, 8);
	UCHECK_EQ(n, 1);
	UCHECK_EQ(r[0].mask, INOTIFY_IGNORED);
	u_rmdir(dir);
	rt_unlink(file);
	rt_close(in);
}

UCASE(notify_basic, queue_overflow)
{
	UCHECK_EQ(procfs_mount(), 0);
	UCHECK(procfs_write("/proc/sys/fs/inotify/max_queued_events", "3") > 0);
	int in = (int)in_init();
	UCHECK(procfs_write("/proc/sys/fs/inotify/max_queued_events", "16384") > 0);
	char dir[64], f[96];
	dir_path(dir, "ovf");
	UCHECK_EQ(u_mkdir(dir), 0);
	UCHECK(in_add(in, dir, INOTIFY_CREATE | INOTIFY_DELETE) > 0);
	for (int i = 0; i < 5; i++) {
		rt_snprintf(f, sizeof(f), "%s/f%d", dir, i);
		UCHECK_EQ(rt_write_file(f, "", 0, 0644), 0);
	}
	struct rec r[8];
	int n = read_records(in, r, 8);
	/* Three records, then one overflow record standing for the rest. */
	UCHECK_EQ(n, 4);
	UCHECK_EQ(strcmp(r[2].name, "f2"), 0);
	UCHECK_EQ(r[3].wd, -1);
	UCHECK_EQ(r[3].mask, INOTIFY_Q_OVERFLOW);
	for (int i = 0; i < 5; i++) {
		rt_snprintf(f, sizeof(f), "%s/f%d", dir, i);
		rt_unlink(f);
	}
	rt_close(in);
	u_rmdir(dir);
}

static volatile int dn_sigs;
static void dn_handler(int) { dn_sigs = dn_sigs + 1; }

UCASE(notify_basic, dnotify_signals_the_owner)
{
	char dir[64], f[96];
	dir_path(dir, "dn");
	UCHECK_EQ(u_mkdir(dir), 0);
	int d = (int)rt_open(dir, O_RDONLY | O_DIRECTORY);
	UCHECK(d >= 0);
	dn_sigs = 0;
	UCHECK_EQ(u_sigaction(SIGIO, dn_handler, 0), 0);
	UCHECK_EQ(u_sigaction(SIGUSR1, dn_handler, 0), 0);
	char file[64];
	dir_path(file, "dnfile");
	UCHECK_EQ(rt_write_file(file, "", 0, 0644), 0);
	int nd = (int)rt_open(file, O_RDONLY);
	UCHECK_EQ(rt_fcntl(nd, F_DIR_NOTIFY, DNOTIFY_CREATE), -ENOTDIR);
	rt_close(nd);
	rt_unlink(file);

	/* One shot: the first creation signals, the second does not. */
	UCHECK_EQ(rt_fcntl(d, F_DIR_NOTIFY, DNOTIFY_CREATE), 0);
	rt_snprintf(f, sizeof(f), "%s/a", dir);
	UCHECK_EQ(rt_write_file(f, "", 0, 0644), 0);
	UCHECK_EQ(dn_sigs, 1);
	rt_snprintf(f, sizeof(f), "%s/b", dir);
	UCHECK_EQ(rt_write_file(f, "", 0, 0644), 0);
	UCHECK_EQ(dn_sigs, 1);
	/* Multishot, with a chosen signal; deletions are not asked for. */
	UCHECK_EQ(rt_fcntl(d, F_SETSIG, SIGUSR1), 0);
	UCHECK_EQ(rt_fcntl(d, F_DIR_NOTIFY, DNOTIFY_CREATE | DNOTIFY_MULTISHOT), 0);
	rt_snprintf(f, sizeof(f), "%s/c", dir);
	UCHECK_EQ(rt_write_file(f, "", 0, 0644), 0);
	rt_snprintf(f, sizeof(f), "%s/d", dir);
	UCHECK_EQ(rt_write_file(f, "", 0, 0644), 0);
	UCHECK_EQ(dn_sigs, 3);
	UCHECK_EQ(rt_unlink(f), 0);
	UCHECK_EQ(dn_sigs, 3);
	/* Cleared by a request without events. */
	UCHECK_EQ(rt_fcntl(d, F_DIR_NOTIFY, 0), 0);
	rt_snprintf(f, sizeof(f), "%s/e", dir);
	UCHECK_EQ(rt_write_file(f, "", 0, 0644), 0);
	UCHECK_EQ(dn_sigs, 3);
	const char *names[] = { "a", "b", "c", "e" };
	for (const char *n : names) {
		rt_snprintf(f, sizeof(f), "%s/%s", dir, n);
		rt_unlink(f);
	}
	rt_close(d);
	UCHECK_EQ(u_rmdir(dir), 0);
}

#include <quarn/fanotify.h>

static long fan_mark(int fd, unsigned int flags, unsigned long mask, const char *path)
{
	return rt_syscall(__NR_fanotify_mark, fd, flags, (long)mask, AT_FDCWD, (long)path);
}

static const char *fan_file;
static int fan_listener = -1;
static int fan_open_child(void *)
{
	/* The listener's descriptor must not live on in the process it judges. */
	rt_close(fan_listener);
	long fd = rt_open(fan_file, O_RDONLY);
	if (fd >= 0)
		return 0;
	return fd == -EPERM ? 1 : 2;
}

/* A listener on a mount answers open-permission requests of another process. */
UCASE_T(notify_basic, fanotify_open_permission, 30)
{
	char dir[64], file[96];
	dir_path(dir, "fan");
	UCHECK_EQ(u_mkdir(dir), 0);
	UCHECK_EQ(rt_syscall(__NR_mount, (long)"none", (long)dir, (long)"ramfs", 0, 0), 0);
	rt_snprintf(file, sizeof(file), "%s/f", dir);
	UCHECK_EQ(rt_write_file(file, "abc", 3, 0644), 0);
	fan_file = file;

	UCHECK_EQ(rt_syscall(__NR_fanotify_init, 0x1000, 0), -EINVAL);
	int notif = (int)rt_syscall(__NR_fanotify_init, FANOTIFY_CLASS_NOTIF, O_RDONLY);
	UCHECK(notif >= 0);
	/* Permission events need a content class; name events need file identifiers. */
	UCHECK_EQ(fan_mark(notif, FANOTIFY_MARK_ADD | FANOTIFY_MARK_MOUNT, 0x10000u, dir), -EINVAL);
	UCHECK_EQ(fan_mark(notif, FANOTIFY_MARK_ADD | FANOTIFY_MARK_MOUNT, INOTIFY_CREATE, dir), -EINVAL);
	UCHECK_EQ(fan_mark(notif, FANOTIFY_MARK_ADD | FANOTIFY_MARK_REMOVE, INOTIFY_OPEN, dir), -EINVAL);
	UCHECK_EQ(fan_mark(notif, FANOTIFY_MARK_REMOVE, INOTIFY_OPEN, dir), -ENOENT);
	rt_close(notif);

	int fan = (int)rt_syscall(__NR_fanotify_init, FANOTIFY_CLASS_CONTENT, O_RDONLY);
	UCHECK(fan >= 0);
	fan_listener = fan;
	UCHECK_EQ(fan_mark(fan, FANOTIFY_MARK_ADD | FANOTIFY_MARK_MOUNT, 0x10000u, dir), 0);
	struct fanotify_response bogus = { 999, FANOTIFY_ALLOW };
	UCHECK_EQ(rt_write(fan, &bogus, sizeof(bogus)), -ENOENT);

	unsigned int answers[] = { FANOTIFY_ALLOW, FANOTIFY_DENY };
	for (unsigned int answer : answers) {
		long pid = rt_fork();
		if (pid == 0)
			rt_exit(fan_open_child(nullptr));
		struct fanotify_event_metadata md;
		UCHECK_EQ(rt_read(fan, &md, sizeof(md)), (long)sizeof(md));
		UCHECK_EQ(md.vers, FANOTIFY_METADATA_VERSION);
		UCHECK_EQ(md.mask, 0x10000u);
		UCHECK_EQ(md.pid, pid);
		UCHECK(md.fd >= 0);
		/* The descriptor handed out reads the file (and raised no event of its own). */
		char buf[4];
		UCHECK_EQ(rt_read(md.fd, buf, sizeof(buf)), 3);
		struct fanotify_response resp = { md.fd, answer };
		UCHECK_EQ(rt_write(fan, &resp, sizeof(resp)), (long)sizeof(resp));
		rt_close(md.fd);
		int status;
		UCHECK_EQ(rt_wait4(pid, &status, 0, nullptr), pid);
		UCHECK_EQ(rt_wexitstatus(status), answer == FANOTIFY_ALLOW ? 0 : 1);
	}
	/* Closing the listener lets a waiting open through. */
	long pid = rt_fork();
	if (pid == 0)
		rt_exit(fan_open_child(nullptr));
	struct fanotify_event_metadata md;
	UCHECK_EQ(rt_read(fan, &md, sizeof(md)), (long)sizeof(md));
	rt_close(md.fd);
	rt_close(fan);
	int status;
	UCHECK_EQ(rt_wait4(pid, &status, 0, nullptr), pid);
	UCHECK_EQ(rt_wexitstatus(status), 0);

	rt_unlink(file);
	/* Unmounting may not be offered yet; the mount is left behind then. */
	if (rt_syscall(__NR_umount2, (long)dir, 0) == 0)
		UCHECK_EQ(u_rmdir(dir), 0);
}

static bool has(const char *hay, const char *needle)
{
	size_t n = strlen(needle);
	for (; *hay; hay++)
		if (!strncmp(hay, needle, n))
			return true;
	return false;
}

/* Descriptor information of the event descriptors. */
UCASE(notify_basic, fdinfo_of_event_descriptors)
{
	UCHECK_EQ(procfs_mount(), 0);
	char path[64], buf[1024];
	int in = (int)in_init();
	int wd = (int)in_add(in, "/", INOTIFY_CREATE);
	UCHECK(wd > 0);
	rt_snprintf(path, sizeof(path), "/proc/self/fdinfo/%d", in);
	UCHECK(procfs_read(path, buf, sizeof(buf)) > 0);
	UCHECK(has(buf, "inotify wd:1 ino:"));
	/* Only the event bits: the internal child, removal and unmount bits are not shown. */
	UCHECK(has(buf, " mask:100 ignored_mask:0 \n"));

	int ep = (int)u_epoll_create1(0);
	int efd = (int)u_eventfd(5, 0);
	UCHECK_EQ(u_epoll_ctl(ep, EP_CTL_ADD, efd, POLLIN, 0x1234), 0);
	rt_snprintf(path, sizeof(path), "/proc/self/fdinfo/%d", ep);
	UCHECK(procfs_read(path, buf, sizeof(buf)) > 0);
	UCHECK(has(buf, "tfd: "));
	UCHECK(has(buf, "data:             1234"));
	rt_snprintf(path, sizeof(path), "/proc/self/fdinfo/%d", efd);
	UCHECK(procfs_read(path, buf, sizeof(buf)) > 0);
	UCHECK(has(buf, "eventfd-count:                5\n"));

	int fd = (int)rt_open("/notify_fdinfo_lock", O_RDWR | O_CREAT, 0644);
	struct flock fl;
	memset(&fl, 0, sizeof(fl));
	fl.l_type = F_WRLCK;
	fl.l_start = 3;
	fl.l_len = 4;
	UCHECK_EQ(rt_fcntl(fd, F_SETLK, (long)&fl), 0);
	rt_snprintf(path, sizeof(path), "/proc/self/fdinfo/%d", fd);
	UCHECK(procfs_read(path, buf, sizeof(buf)) > 0);
	UCHECK(has(buf, "lock:\t1: POSIX  ADVISORY  WRITE "));
	UCHECK(has(buf, " 3 6\n"));
	rt_close(fd);
	rt_unlink("/notify_fdinfo_lock");
	rt_close(efd);
	rt_close(ep);
	rt_close(in);
}

/* One user may hold one fanotify instance more than the limit of 128; the next is refused. */
UCASE(notify_basic, fanotify_instance_limit)
{
	int fds[130];
	int n = 0;
	for (; n < 129; n++) {
		fds[n] = (int)rt_syscall(__NR_fanotify_init, FANOTIFY_CLASS_NOTIF, O_RDONLY);
		UCHECK(fds[n] >= 0);
	}
	UCHECK_EQ(rt_syscall(__NR_fanotify_init, FANOTIFY_CLASS_NOTIF, O_RDONLY), -EMFILE);
	/* Closing one makes room for one. */
	rt_close(fds[--n]);
	fds[n] = (int)rt_syscall(__NR_fanotify_init, FANOTIFY_CLASS_NOTIF, O_RDONLY);
	UCHECK(fds[n] >= 0);
	for (int i = 0; i <= n; i++)
		rt_close(fds[i]);
}
