/* The 32-bit runtime's start-up, exit, strings and output. */
#include "rt32.h"
#include <quarn/auxvec.h>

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

static char *put_num(char *p, char *end, unsigned long v, unsigned base, bool neg)
{
	char tmp[12];
	int n = 0;
	do {
		tmp[n++] = "0123456789abcdef"[v % base];
		v /= base;
	} while (v);
	if (neg && p < end)
		*p++ = '-';
	while (n && p < end)
		*p++ = tmp[--n];
	return p;
}

void rt32_printf(const char *fmt, ...)
{
	char buf[256];
	char *p = buf, *end = buf + sizeof(buf) - 1;
	va_list ap;
	va_start(ap, fmt);
	for (; *fmt && p < end; fmt++) {
		if (*fmt != '%') {
			*p++ = *fmt;
			continue;
		}
		switch (*++fmt) {
		case 's':
			for (const char *s = va_arg(ap, const char *); *s && p < end; s++)
				*p++ = *s;
			break;
		case 'd': {
			long v = va_arg(ap, long);
			p = put_num(p, end, v < 0 ? -(unsigned long)v : (unsigned long)v, 10, v < 0);
			break;
		}
		case 'u':
			p = put_num(p, end, va_arg(ap, unsigned long), 10, false);
			break;
		case 'x':
			p = put_num(p, end, va_arg(ap, unsigned long), 16, false);
			break;
		default:
			*p++ = *fmt;
		}
	}
	va_end(ap);
	*p = 0;
	rt32_puts(1, buf);
}

void rt32_check_failed(int line, const char *what, long a, long b)
{
	rt32_printf("  ia32 check failed at line %d: %s (%d vs %d)\n", line, what, a, b);
	rt32_exit(1);
}
