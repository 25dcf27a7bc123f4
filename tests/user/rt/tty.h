/* Terminal helpers for the user-space cases: ioctls, sessions, pseudo-terminal pairs and nodes. */
#pragma once
#include "rt.h"
#include <quarn/termios.h>
#include <quarn/signal.h>
#include <quarn/wait.h>

static inline long rt_ioctl(int fd, unsigned long cmd, long arg = 0)
{
	return rt_syscall(__NR_ioctl, fd, (long)cmd, arg);
}
static inline long rt_setsid() { return rt_syscall(__NR_setsid); }
static inline long rt_getpgrp() { return rt_syscall(__NR_getpgid, 0); }
static inline long rt_getsid(long pid) { return rt_syscall(__NR_getsid, pid); }
static inline long rt_mkdir(const char *path, int mode) { return rt_syscall(__NR_mkdir, (long)path, mode); }
static inline long rt_mknod(const char *path, int mode, unsigned int dev)
{
	return rt_syscall(__NR_mknod, (long)path, mode, dev);
}
static inline long rt_mount(const char *src, const char *dst, const char *type, unsigned long flags,
			    const char *data)
{
	return rt_syscall(__NR_mount, (long)src, (long)dst, (long)type, (long)flags, (long)data);
}
static inline long rt_lseek(int fd, long off, int whence) { return rt_syscall(__NR_lseek, fd, off, whence); }
static inline long rt_setuid(int uid) { return rt_syscall(__NR_setuid, uid); }
static inline long rt_dup2(int a, int b) { return rt_syscall(__NR_dup2, a, b); }

static inline long rt_tcgets(int fd, struct termios *t) { return rt_ioctl(fd, TCGETS, (long)t); }
static inline long rt_tcsets(int fd, const struct termios *t) { return rt_ioctl(fd, TCSETS, (long)t); }

/* Sleeps for ms milliseconds. */
void tty_sleep_ms(long ms);
/* Sets a signal's disposition to SIG_DFL (0) or SIG_IGN (1). */
long tty_signal(int sig, unsigned long handler);
/* Makes sure /dev/pts is a devpts mount and /dev/ptmx its multiplexer; 0 or an error. */
long tty_devpts_ready();
/* Opens a new pair: master and slave descriptors (slave unlocked and opened with flags). */
long tty_openpty(int *master, int *slave, int slave_flags = O_RDWR | O_NOCTTY);
/* Reads until n bytes arrived or a read returns <= 0; the count read. */
long tty_read_all(int fd, void *buf, long n);
/* Turns off canonical mode, echo and signals (cfmakeraw without the output change). */
long tty_raw(int fd);
