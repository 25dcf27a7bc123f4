/*
 * The few conversions the freestanding 32-bit and x32 runtimes print with: %s, %d, %u, %x
 * (32-bit values on both), %D and %X (64-bit values). Anything else is copied as it is.
 */
#pragma once
#include <stdarg.h>

static inline char *small_format_num(char *p, char *end, unsigned long long v, unsigned base,
				     bool neg)
{
	char tmp[24];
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

/* Formats into buf (size bytes, always terminated). */
static inline void small_vformat(char *buf, unsigned size, const char *fmt, va_list ap)
{
	char *p = buf, *end = buf + size - 1;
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
			long long v = va_arg(ap, int);
			p = small_format_num(p, end, v < 0 ? -(unsigned long long)v : (unsigned long long)v,
					     10, v < 0);
			break;
		}
		case 'D': {
			long long v = va_arg(ap, long long);
			p = small_format_num(p, end, v < 0 ? -(unsigned long long)v : (unsigned long long)v,
					     10, v < 0);
			break;
		}
		case 'u':
			p = small_format_num(p, end, va_arg(ap, unsigned int), 10, false);
			break;
		case 'x':
			p = small_format_num(p, end, va_arg(ap, unsigned int), 16, false);
			break;
		case 'X':
			p = small_format_num(p, end, va_arg(ap, unsigned long long), 16, false);
			break;
		default:
			*p++ = *fmt;
		}
	}
	*p = 0;
}
