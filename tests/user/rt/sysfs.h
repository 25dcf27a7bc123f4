/* Helpers of the sysfs and device cases: mounting /sys, reading and writing small files. */
#pragma once
#include "rt.h"
#include <quarn/stat.h>

/* Mounts sysfs on /sys unless it is there already; 0 or -errno. */
static inline long sysfs_mount()
{
	struct stat st;
	if (rt_syscall(__NR_newfstatat, AT_FDCWD, (long)"/sys/kernel", (long)&st, 0) == 0)
		return 0;
	rt_syscall(__NR_mkdirat, AT_FDCWD, (long)"/sys", 0755);
	return rt_syscall(__NR_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0);
}

/* Reads up to len-1 bytes of path into buf, terminated; the count or -errno. */
static inline long sysfs_read(const char *path, char *buf, size_t len)
{
	long fd = rt_open(path, O_RDONLY);
	if (fd < 0)
		return fd;
	long n = rt_read((int)fd, buf, len - 1);
	rt_close((int)fd);
	buf[n > 0 ? n : 0] = '\0';
	return n;
}

/* Writes s to path in one call; the write's result or the open's error. */
static inline long sysfs_write(const char *path, const char *s, size_t len)
{
	long fd = rt_open(path, O_WRONLY);
	if (fd < 0)
		return fd;
	long n = rt_write((int)fd, s, len);
	rt_close((int)fd);
	return n;
}

static inline long sysfs_write_str(const char *path, const char *s)
{
	return sysfs_write(path, s, strlen(s));
}

static inline long sysfs_lstat(const char *path, struct stat *st)
{
	return rt_syscall(__NR_newfstatat, AT_FDCWD, (long)path, (long)st, AT_SYMLINK_NOFOLLOW);
}

static inline bool sysfs_exists(const char *path)
{
	struct stat st;
	return sysfs_lstat(path, &st) == 0;
}

/* True when text contains line as a whole line. */
static inline bool sysfs_has_line(const char *text, const char *line)
{
	size_t n = strlen(line);
	for (const char *p = text; *p;) {
		const char *e = p;
		while (*e && *e != '\n')
			e++;
		if ((size_t)(e - p) == n && !strncmp(p, line, n))
			return true;
		p = *e ? e + 1 : e;
	}
	return false;
}
