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
