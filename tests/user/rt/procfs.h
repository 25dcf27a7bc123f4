/* Helpers of the proc, sysctl and kernel-log cases: mounting /proc, whole-file reads, fields. */
#pragma once
#include "rt.h"
#include <quarn/stat.h>

/*
 * procfs_mount: mounts proc on /proc unless it is there already; 0 on success.
 * procfs_read: a whole file (up to size - 1 bytes, NUL-terminated); bytes read or an error.
 * procfs_write: text written with one write call; the call's result (or the open's error).
 * procfs_field: the text after "key" at the start of a line, or null.
 * procfs_num: a decimal number at s (leading blanks skipped); *end gets the byte after it.
 */

static inline long procfs_mount()
{
	struct stat st;
	if (rt_syscall(__NR_stat, (long)"/proc/self", (long)&st) == 0)
		return 0;
	long r = rt_syscall(__NR_mkdir, (long)"/proc", 0555);
	if (r && r != -EEXIST)
		return r;
	return rt_syscall(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
}

static inline long procfs_read(const char *path, char *buf, size_t size)
{
	long fd = rt_open(path, O_RDONLY);
	if (fd < 0)
		return fd;
	size_t got = 0;
	while (got + 1 < size) {
		long n = rt_read((int)fd, buf + got, size - 1 - got);
		if (n < 0) {
			rt_close((int)fd);
			return n;
		}
		if (n == 0)
			break;
		got += (size_t)n;
	}
	buf[got] = 0;
	rt_close((int)fd);
	return (long)got;
}

static inline long procfs_write(const char *path, const char *text)
{
	long fd = rt_open(path, O_WRONLY);
	if (fd < 0)
		return fd;
	long r = rt_write((int)fd, text, strlen(text));
	rt_close((int)fd);
	return r;
}

static inline const char *procfs_field(const char *text, const char *key)
{
	size_t kl = strlen(key);
	for (const char *p = text; *p;) {
		if (!strncmp(p, key, kl))
			return p + kl;
		while (*p && *p != '\n')
			p++;
		if (*p)
			p++;
	}
	return nullptr;
}

static inline long procfs_num(const char *s, const char **end = nullptr)
{
	while (*s == ' ' || *s == '\t')
		s++;
	bool neg = *s == '-';
	if (neg)
		s++;
	long v = 0;
	while (*s >= '0' && *s <= '9')
		v = v * 10 + (*s++ - '0');
	if (end)
		*end = s;
	return neg ? -v : v;
}

static inline bool procfs_contains(const char *hay, const char *needle)
{
	size_t n = strlen(needle);
	for (const char *p = hay; *p; p++)
		if (!strncmp(p, needle, n))
			return true;
	return false;
}

/* A field (kB) of the mapping holding addr in /proc/self/smaps ("AnonHugePages:"...); -1 if none. */
static inline long procfs_smaps_kb(const void *addr, const char *key)
{
	static char buf[65536];
	if (procfs_read("/proc/self/smaps", buf, sizeof(buf)) < 0)
		return -1;
	size_t kl = strlen(key);
	bool in = false;
	auto hex = [](const char **pp) {
		unsigned long v = 0;
		const char *q = *pp;
		for (;; q++) {
			int d = (*q >= '0' && *q <= '9') ? *q - '0' : (*q >= 'a' && *q <= 'f') ? *q - 'a' + 10 : -1;
			if (d < 0)
				break;
			v = v * 16 + (unsigned long)d;
		}
		*pp = q;
		return v;
	};
	for (const char *p = buf; *p;) {
		const char *q = p;
		unsigned long start = hex(&q);
		if (q != p && *q == '-') {
			q++;
			unsigned long end = hex(&q);
			in = (unsigned long)addr >= start && (unsigned long)addr < end;
		} else if (in && !strncmp(p, key, kl)) {
			return procfs_num(p + kl);
		}
		while (*p && *p != '\n')
			p++;
		if (*p)
			p++;
	}
	return -1;
}
