/* The x32 runtime's start-up, exit, strings and output. */
#include "rtx32.h"
#include <quarn/auxvec.h>
#include "../user/rt/small_format.h"

uint32_t *rtx_start_sp;
char **rtx_environ;
uint32_t *rtx_auxv;

extern "C" [[noreturn]] void rtx_start(uint32_t *sp);
extern "C" [[noreturn]] void rtx_start(uint32_t *sp)
{
	rtx_start_sp = sp;
	int argc = (int)sp[0];
	char **argv = (char **)(sp + 1);
	char **envp = argv + argc + 1;
	char **p = envp;

	while (*p)
		p++;
	rtx_environ = envp;
	rtx_auxv = (uint32_t *)(p + 1);
	rtx_exit(main(argc, argv, envp));
}

extern "C" void *memset(void *d, int c, size_t n)
{
	unsigned char *p = (unsigned char *)d;
	while (n--)
		*p++ = (unsigned char)c;
	return d;
}

extern "C" void *memcpy(void *d, const void *s, size_t n)
{
	unsigned char *p = (unsigned char *)d;
	const unsigned char *q = (const unsigned char *)s;
	while (n--)
		*p++ = *q++;
	return d;
}

uint32_t rtx_getauxval(uint32_t type)
{
	for (uint32_t *a = rtx_auxv; a[0] != AT_NULL; a += 2)
		if (a[0] == type)
			return a[1];
	return 0;
}

void rtx_exit(int code)
{
	for (;;)
		xsys(__NR_exit_group, code);
}

size_t rtx_strlen(const char *s)
{
	size_t n = 0;
	while (s[n])
		n++;
	return n;
}

int rtx_strcmp(const char *a, const char *b)
{
	while (*a && *a == *b)
		a++, b++;
	return (unsigned char)*a - (unsigned char)*b;
}

int rtx_memcmp(const void *a, const void *b, size_t n)
{
	const unsigned char *p = (const unsigned char *)a, *q = (const unsigned char *)b;
	for (; n; n--, p++, q++)
		if (*p != *q)
			return *p - *q;
	return 0;
}

void rtx_puts(int fd, const char *s)
{
	xsys(__NR_write, fd, P(s), (sreg_t)rtx_strlen(s));
}

void rtx_printf(const char *fmt, ...)
{
	char buf[256];
	va_list ap;
	va_start(ap, fmt);
	small_vformat(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	rtx_puts(1, buf);
}

void rtx_check_failed(int line, const char *what, long long a, long long b)
{
	rtx_printf("  x32 check failed at line %d: %s (%D vs %D)\n", line, what, a, b);
	rtx_exit(1);
}
