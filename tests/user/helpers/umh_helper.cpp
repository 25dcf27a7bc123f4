/*
 * /bin/umh-helper DIR [--hold] [ARG...]: a program the kernel starts on its own behalf (the
 * core-dump pipe). It copies its standard input to DIR/data and describes how it was started in
 * DIR/info (arguments, environment count, umask, RLIMIT_CORE, bounding set, nice value, signal
 * disposition), published by a rename so that a reader never sees half a file. With --hold it
 * then waits until DIR/release exists before it exits.
 */
#include "../rt/rt.h"
#include <quarn/resource.h>
#include <quarn/prctl.h>
#include <quarn/signal.h>

namespace {

char buf[16384];
char info[4096];
int info_len;

void add(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void add(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = rt_vsnprintf(info + info_len, sizeof(info) - (size_t)info_len, fmt, ap);
	va_end(ap);
	if (n > 0)
		info_len += n;
	if (info_len > (int)sizeof(info) - 1)
		info_len = (int)sizeof(info) - 1;
}

bool exists(const char *path)
{
	long fd = rt_open(path, O_RDONLY);
	if (fd < 0)
		return false;
	rt_close((int)fd);
	return true;
}

} // namespace

int main(int argc, char **argv, char **envp)
{
	if (argc < 2)
		return 2;
	const char *dir = argv[1];
	char path[256], tmp[256];
	rt_syscall(__NR_mkdir, (long)dir, 0755);

	long stdin_ok = rt_fcntl(0, F_GETFD) >= 0;
	long total = 0;
	rt_snprintf(path, sizeof(path), "%s/data", dir);
	long out = rt_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (out < 0)
		return 3;
	for (;;) {
		long n = rt_read(0, buf, sizeof(buf));
		if (n <= 0)
			break;
		if (rt_write((int)out, buf, (size_t)n) != n)
			return 4;
		total += n;
	}
	rt_close((int)out);

	int envc = 0;
	while (envp[envc])
		envc++;
	add("argc=%d\n", argc);
	for (int i = 0; i < argc; i++)
		add("arg%d=%s\n", i, argv[i]);
	add("envc=%d\nstdin=%ld\nbytes=%ld\n", envc, stdin_ok, total);
	/* In decimal: 022 is 18. */
	add("umask=%ld\n", rt_syscall(__NR_umask, 0));
	struct rlimit rl = {};
	rt_syscall(__NR_getrlimit, RLIMIT_CORE, (long)&rl);
	add("core=%lu/%lu\n", (unsigned long)rl.rlim_cur, (unsigned long)rl.rlim_max);
	/* The raw call returns 20 - nice. */
	add("prio=%ld\n", rt_syscall(__NR_getpriority, 0, 0));
	add("capbnd0=%ld\ncapbnd32=%ld\n", rt_syscall(__NR_prctl, PR_CAPBSET_READ, 0),
	    rt_syscall(__NR_prctl, PR_CAPBSET_READ, 32));
	struct kernel_sigaction_layout {
		unsigned long handler, flags, restorer, mask;
	} sa = {};
	rt_syscall(__NR_rt_sigaction, SIGCHLD, 0, (long)&sa, 8);
	add("sigchld=%lu\n", sa.handler);

	rt_snprintf(tmp, sizeof(tmp), "%s/info.tmp", dir);
	rt_snprintf(path, sizeof(path), "%s/info", dir);
	if (rt_write_file(tmp, info, (size_t)info_len, 0644) < 0)
		return 5;
	if (rt_syscall(__NR_rename, (long)tmp, (long)path))
		return 6;

	if (argc > 2 && !strcmp(argv[2], "--hold")) {
		rt_snprintf(path, sizeof(path), "%s/release", dir);
		struct {
			long s, ns;
		} ts = { 0, 2000000 };
		while (!exists(path))
			rt_syscall(__NR_nanosleep, (long)&ts, 0);
	}
	return 0;
}
