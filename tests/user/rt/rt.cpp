/* The test runtime's start-up, exit, strings and formatted output. */
#include "rt.h"

long *rt_start_sp;
char **rt_environ;
unsigned long *rt_auxv;

extern "C" [[noreturn]] void rt_start(long *sp)
{
	rt_start_sp = sp;
	int argc = (int)sp[0];
	char **argv = (char **)(sp + 1);
	char **envp = argv + argc + 1;
	char **p = envp;

	while (*p)
		p++;
	rt_environ = envp;
	rt_auxv = (unsigned long *)(p + 1);
	if (const char *probe = rt_getenv("utest_probe"))
		rt_exit(rt_run_probe(probe, argc, argv, envp));
	rt_exit(main(argc, argv, envp));
}

void rt_exit(int code)
{
	for (;;)
		rt_syscall(__NR_exit_group, code);
}

long rt_write_file(const char *path, const void *data, size_t len, int mode)
{
	(void)rt_unlink(path);
	long fd = rt_open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
	if (fd < 0)
		return fd;
	const char *p = (const char *)data;
	while (len) {
		long w = rt_write((int)fd, p, len);
		if (w <= 0) {
			rt_close((int)fd);
			return w < 0 ? w : -EIO;
		}
		p += w;
		len -= (size_t)w;
	}
	return rt_close((int)fd);
}

int rt_run_child(int (*fn)(void *), void *arg)
{
	long pid = rt_fork();
	if (pid == 0)
		rt_exit(fn(arg));
	if (pid < 0)
		return -1;
	int status = 0;
	if (rt_wait4(pid, &status, 0, nullptr) != pid)
		return -1;
	return status;
}

int rt_run_probe(const char *name, int argc, char **argv, char **envp)
{
	for (const struct uprobe *p = __start_uprobes; p < __stop_uprobes; p++)
		if (!strcmp(p->name, name))
			return p->fn(argc, argv, envp);
	rt_printf("  no probe \"%s\"\n", name);
	return 127;
}

long rt_reboot(unsigned int cmd)
{
	return rt_syscall(__NR_reboot, (long)REBOOT_MAGIC1, (long)REBOOT_MAGIC2, cmd, 0);
}

const char *rt_getenv(const char *name)
{
	size_t n = strlen(name);
	for (char **e = rt_environ; e && *e; e++)
		if (!strncmp(*e, name, n) && (*e)[n] == '=')
			return *e + n + 1;
	return nullptr;
}

unsigned long rt_getauxval(unsigned long type)
{
	for (unsigned long *a = rt_auxv; a && a[0]; a += 2)
		if (a[0] == type)
			return a[1];
	return 0;
}

extern "C" {
void *memcpy(void *dst, const void *src, size_t n)
{
	auto *d = (unsigned char *)dst;
	auto *s = (const unsigned char *)src;
	while (n--)
		*d++ = *s++;
	return dst;
}

void *memset(void *dst, int c, size_t n)
{
	auto *d = (unsigned char *)dst;
	while (n--)
		*d++ = (unsigned char)c;
	return dst;
}

void *memmove(void *dst, const void *src, size_t n)
{
	auto *d = (unsigned char *)dst;
	auto *s = (const unsigned char *)src;
	if (d < s)
		return memcpy(dst, src, n);
	while (n--)
		d[n] = s[n];
	return dst;
}

int memcmp(const void *a, const void *b, size_t n)
{
	auto *x = (const unsigned char *)a, *y = (const unsigned char *)b;
	for (; n; n--, x++, y++)
		if (*x != *y)
			return *x - *y;
	return 0;
}

size_t strlen(const char *s)
{
	size_t n = 0;
	while (s[n])
		n++;
	return n;
}

int strcmp(const char *a, const char *b)
{
	while (*a && *a == *b)
		a++, b++;
	return (unsigned char)*a - (unsigned char)*b;
}

int strncmp(const char *a, const char *b, size_t n)
{
	for (; n; n--, a++, b++) {
		if (*a != *b)
			return (unsigned char)*a - (unsigned char)*b;
		if (!*a)
			return 0;
	}
	return 0;
}
}

namespace {

struct out {
	char *buf;
	size_t size, len;
	void put(char c)
	{
		if (len + 1 < size)
			buf[len] = c;
		len++;
	}
};

void put_unsigned(out &o, unsigned long v, unsigned base, int width, char pad, bool upper)
{
	char tmp[24];
	int n = 0;
	const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
	do {
		tmp[n++] = digits[v % base];
		v /= base;
	} while (v);
	for (; width > n; width--)
		o.put(pad);
	while (n)
		o.put(tmp[--n]);
}

} // namespace

/* %d %i %u %x %X %p %s %c %% with l/ll/z lengths, a field width and the 0 flag. */
int rt_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap)
{
	out o{buf, size, 0};

	for (; *fmt; fmt++) {
		if (*fmt != '%') {
			o.put(*fmt);
			continue;
		}
		fmt++;
		char pad = ' ';
		if (*fmt == '0') {
			pad = '0';
			fmt++;
		}
		int width = 0;
		while (*fmt >= '0' && *fmt <= '9')
			width = width * 10 + (*fmt++ - '0');
		int lng = 0;
		while (*fmt == 'l' || *fmt == 'z') {
			lng = 1;
			fmt++;
		}
		switch (*fmt) {
		case 'd':
		case 'i': {
			long v = lng ? va_arg(ap, long) : va_arg(ap, int);
			unsigned long mag = v < 0 ? 0UL - (unsigned long)v : (unsigned long)v;
			if (v < 0) {
				/* Spaces go before the sign, zeros after it. */
				int digits = 1;
				for (unsigned long m = mag; m >= 10; m /= 10)
					digits++;
				if (pad == ' ')
					for (; width > digits + 1; width--)
						o.put(' ');
				o.put('-');
				if (width)
					width--;
			}
			put_unsigned(o, mag, 10, width, pad, false);
			break;
		}
		case 'u':
			put_unsigned(o, lng ? va_arg(ap, unsigned long) : va_arg(ap, unsigned int), 10, width, pad, false);
			break;
		case 'x':
		case 'X':
			put_unsigned(o, lng ? va_arg(ap, unsigned long) : va_arg(ap, unsigned int), 16, width, pad,
				     *fmt == 'X');
			break;
		case 'p':
			o.put('0');
			o.put('x');
			put_unsigned(o, (unsigned long)va_arg(ap, void *), 16, 0, ' ', false);
			break;
		case 's': {
			const char *s = va_arg(ap, const char *);
			if (!s)
				s = "(null)";
			size_t n = strlen(s);
			for (int w = width; w > (int)n; w--)
				o.put(' ');
			while (*s)
				o.put(*s++);
			break;
		}
		case 'c':
			o.put((char)va_arg(ap, int));
			break;
		case '%':
			o.put('%');
			break;
		case '\0':
			fmt--;
			break;
		default:
			o.put('%');
			o.put(*fmt);
		}
	}
	if (size)
		buf[o.len < size ? o.len : size - 1] = '\0';
	return (int)o.len;
}

int rt_snprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = rt_vsnprintf(buf, size, fmt, ap);
	va_end(ap);
	return n;
}

int rt_printf(const char *fmt, ...)
{
	char buf[1024];
	va_list ap;
	va_start(ap, fmt);
	int n = rt_vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	size_t len = (size_t)n < sizeof(buf) ? (size_t)n : sizeof(buf) - 1;
	for (size_t done = 0; done < len;) {
		long w = rt_write(1, buf + done, len - done);
		if (w <= 0)
			break;
		done += (size_t)w;
	}
	return n;
}

void rt_check_failed(const char *file, int line, const char *what)
{
	rt_printf("  check failed at %s:%d: %s\n", file, line, what);
	rt_exit(1);
}

void rt_check_eq_failed(const char *file, int line, const char *a, const char *b, long va, long vb)
{
	rt_printf("  check failed at %s:%d: %s == %s (%ld vs %ld)\n", file, line, a, b, va, vb);
	rt_exit(1);
}
