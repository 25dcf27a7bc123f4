/* The 32-bit runtime's start-up, exit, strings and output. */
#include "rt32.h"
#include <quarn/auxvec.h>
#include "../user/rt/small_format.h"

uint32_t *rt32_start_sp;
char **rt32_environ;
uint32_t *rt32_auxv;

extern "C" [[noreturn]] void rt32_start(uint32_t *sp);
extern "C" [[noreturn]] void rt32_start(uint32_t *sp)
{
	rt32_start_sp = sp;
	int argc = (int)sp[0];
	char **argv = (char **)(sp + 1);
	char **envp = argv + argc + 1;
	char **p = envp;

	while (*p)
		p++;
	rt32_environ = envp;
	rt32_auxv = (uint32_t *)(p + 1);
	rt32_exit(main(argc, argv, envp));
}

uint32_t rt32_getauxval(uint32_t type)
{
	for (uint32_t *a = rt32_auxv; a[0] != AT_NULL; a += 2)
		if (a[0] == type)
			return a[1];
	return 0;
}

void rt32_exit(int code)
{
	for (;;)
		sys32(__NR_ia32_exit_group, code);
}

size_t rt32_strlen(const char *s)
{
	size_t n = 0;
	while (s[n])
		n++;
	return n;
}

int rt32_strcmp(const char *a, const char *b)
{
	while (*a && *a == *b)
		a++, b++;
	return (unsigned char)*a - (unsigned char)*b;
}

void rt32_puts(int fd, const char *s)
{
	sys32(__NR_ia32_write, fd, (long)s, (long)rt32_strlen(s));
}

void rt32_printf(const char *fmt, ...)
{
	char buf[256];
	va_list ap;
	va_start(ap, fmt);
	small_vformat(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	rt32_puts(1, buf);
}

void rt32_check_failed(int line, const char *what, long a, long b)
{
	rt32_printf("  ia32 check failed at line %d: %s (%d vs %d)\n", line, what, a, b);
	rt32_exit(1);
}
