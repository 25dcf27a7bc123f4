/* Formatted output: a small bootstrap formatter (integers, strings, characters, pointers). */
#include <quarn/kernel.h>
#include <quarn/string.h>

namespace {
struct out {
	char *buf, *end;
	void put(char c)
	{
		if (buf < end)
			*buf = c;
		buf++;
	}
};

void put_num(out &o, unsigned long long v, unsigned base, bool neg, int width, bool zero, bool upper)
{
	char tmp[24];
	int n = 0;
	const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
	do {
		tmp[n++] = digits[v % base];
		v /= base;
	} while (v);
	int len = n + (neg ? 1 : 0);
	if (neg && zero)
		o.put('-');
	for (; len < width; width--)
		o.put(zero ? '0' : ' ');
	if (neg && !zero)
		o.put('-');
	while (n)
		o.put(tmp[--n]);
}
}

extern "C" int vsnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
	out o{ buf, buf + size };
	for (; *fmt; fmt++) {
		if (*fmt != '%') {
			o.put(*fmt);
			continue;
		}
		fmt++;
		bool zero = false, left = false;
		while (*fmt == '0' || *fmt == '-') {
			if (*fmt == '0')
				zero = true;
			else
				left = true;
			fmt++;
		}
		int width = 0;
		while (*fmt >= '0' && *fmt <= '9')
			width = width * 10 + (*fmt++ - '0');
		int prec = -1;
		if (*fmt == '.') {
			fmt++;
			prec = 0;
			if (*fmt == '*') {
				prec = va_arg(args, int);
				fmt++;
			}
			while (*fmt >= '0' && *fmt <= '9')
				prec = prec * 10 + (*fmt++ - '0');
		}
		int lng = 0;
		while (*fmt == 'l' || *fmt == 'z' || *fmt == 'h' || *fmt == 'L') {
			if (*fmt == 'l' || *fmt == 'z' || *fmt == 'L')
				lng++;
			fmt++;
		}
		switch (*fmt) {
		case 'd':
		case 'i': {
			long long v = lng ? va_arg(args, long long) : va_arg(args, int);
			put_num(o, v < 0 ? -(unsigned long long)v : v, 10, v < 0, width, zero, false);
			break;
		}
		case 'u':
		case 'x':
		case 'X': {
			unsigned long long v = lng ? va_arg(args, unsigned long long) : va_arg(args, unsigned);
			put_num(o, v, *fmt == 'u' ? 10 : 16, false, width, zero, *fmt == 'X');
			break;
		}
		case 'p': {
			unsigned long v = (unsigned long)va_arg(args, void *);
			while (fmt[1] >= 'A' && fmt[1] <= 'z' && fmt[1] != '\n' && (fmt[1] == 'S' || fmt[1] == 's' || fmt[1] == 'a'))
				fmt++;
			put_num(o, v, 16, false, 16, true, false);
			break;
		}
		case 'c':
			o.put((char)va_arg(args, int));
			break;
		case 's': {
			const char *s = va_arg(args, const char *);
			if (!s)
				s = "(null)";
			int len = (int)strnlen(s, prec < 0 ? (size_t)-1 : (size_t)prec);
			if (!left)
				for (int i = len; i < width; i++)
					o.put(' ');
			for (int i = 0; i < len; i++)
				o.put(s[i]);
			if (left)
				for (int i = len; i < width; i++)
					o.put(' ');
			break;
		}
		case '%':
			o.put('%');
			break;
		default:
			o.put('%');
			o.put(*fmt);
		}
	}
	if (size)
		*(o.buf < o.end ? o.buf : o.end - 1) = '\0';
	return (int)(o.buf - buf);
}

extern "C" int snprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list a;
	va_start(a, fmt);
	int r = vsnprintf(buf, size, fmt, a);
	va_end(a);
	return r;
}

extern "C" int scnprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list a;
	va_start(a, fmt);
	int r = vsnprintf(buf, size, fmt, a);
	va_end(a);
	return size ? min((size_t)r, size - 1) : 0;
}
