/* Byte-string routines: copy, compare, search, trim and the bounded copy strscpy. */
#include <quarn/kernel.h>
#include <quarn/string.h>
#include <quarn/ctype.h>
#include <asm/page_types.h>

namespace {
/* Unaligned word access; x86 allows it and the compiler emits single moves. */
typedef unsigned long __attribute__((__may_alias__, __aligned__(1))) unaligned_ulong;

constexpr unsigned long ONE_BYTES = 0x0101010101010101UL;
constexpr unsigned long HIGH_BYTES = 0x8080808080808080UL;

/* Non-zero when the word holds a zero byte; its lowest set bit marks the first one. */
inline unsigned long zero_byte_bits(unsigned long w)
{
	return (w - ONE_BYTES) & ~w & HIGH_BYTES;
}
}

extern "C" {

int memcmp(const void *a, const void *b, size_t n)
{
	const unsigned char *x = (const unsigned char *)a, *y = (const unsigned char *)b;
	for (; n; n--, x++, y++)
		if (*x != *y)
			return (int)*x - (int)*y;
	return 0;
}

void *memchr(const void *s, int c, size_t n)
{
	const unsigned char *p = (const unsigned char *)s;
	for (; n; n--, p++)
		if (*p == (unsigned char)c)
			return (void *)p;
	return nullptr;
}

void *memscan(void *addr, int c, size_t size)
{
	unsigned char *p = (unsigned char *)addr;
	for (; size; size--, p++)
		if (*p == (unsigned char)c)
			break;
	return p;
}

void *memchr_inv(const void *start, int c, size_t bytes)
{
	const unsigned char *p = (const unsigned char *)start;
	for (; bytes; bytes--, p++)
		if (*p != (unsigned char)c)
			return (void *)p;
	return nullptr;
}

size_t strlen(const char *s)
{
	const char *p = s;
	while (*p)
		p++;
	return p - s;
}

size_t strnlen(const char *s, size_t count)
{
	const char *p = s;
	while (count-- && *p)
		p++;
	return p - s;
}

char *strcpy(char *dst, const char *src)
{
	char *d = dst;
	while ((*d++ = *src++))
		;
	return dst;
}

char *stpcpy(char *__restrict dst, const char *__restrict src)
{
	while ((*dst = *src++))
		dst++;
	return dst;
}

char *strncpy(char *dst, const char *src, size_t n)
{
	char *d = dst;
	for (; n; n--, d++) {
		*d = *src;
		if (*src)
			src++; /* once src ends, the rest of dst is zero-filled */
	}
	return dst;
}

size_t strlcpy(char *dst, const char *src, size_t size)
{
	size_t len = strlen(src);
	if (size) {
		size_t n = len >= size ? size - 1 : len;
		memcpy(dst, src, n);
		dst[n] = '\0';
	}
	return len;
}

ssize_t strscpy(char *dst, const char *src, size_t count)
{
	if (count == 0 || WARN_ON_ONCE(count > INT_MAX))
		return -E2BIG;

	size_t max = count, res = 0;
	/* A word read must not run into the next page when src is not word aligned. */
	if ((unsigned long)src & (sizeof(long) - 1)) {
		size_t limit = PAGE_SIZE - ((unsigned long)src & (PAGE_SIZE - 1));
		if (limit < max)
			max = limit;
	}

	while (max >= sizeof(long)) {
		unsigned long w = *(const unaligned_ulong *)(src + res);
		unsigned long z = zero_byte_bits(w);
		if (z) {
			unsigned int idx = __builtin_ctzl(z) / 8;
			unsigned long keep = idx ? ~0UL >> (64 - 8 * idx) : 0;
			*(unaligned_ulong *)(dst + res) = w & keep;
			return res + idx;
		}
		*(unaligned_ulong *)(dst + res) = w;
		res += sizeof(long);
		count -= sizeof(long);
		max -= sizeof(long);
	}

	while (count) {
		char c = src[res];
		dst[res] = c;
		if (!c)
			return res;
		res++;
		count--;
	}

	/* No terminator within count: cut the copy short and say so. */
	if (res)
		dst[res - 1] = '\0';
	return -E2BIG;
}

ssize_t strscpy_pad(char *dst, const char *src, size_t count)
{
	ssize_t written = strscpy(dst, src, count);
	if (written < 0 || (size_t)written == count - 1)
		return written;
	memset(dst + written + 1, 0, count - written - 1);
	return written;
}

char *strcat(char *dst, const char *src)
{
	strcpy(dst + strlen(dst), src);
	return dst;
}

char *strncat(char *dst, const char *src, size_t n)
{
	char *d = dst + strlen(dst);
	for (; n && *src; n--)
		*d++ = *src++;
	*d = '\0';
	return dst;
}

size_t strlcat(char *dst, const char *src, size_t count)
{
	size_t dlen = strlen(dst), slen = strlen(src);
	/* dst must already fit in count; if it does not, leave it alone rather than overrun. */
	if (WARN_ON_ONCE(dlen >= count))
		return dlen + slen;
	size_t n = min(slen, count - dlen - 1);
	memcpy(dst + dlen, src, n);
	dst[dlen + n] = '\0';
	return dlen + slen;
}

int strcmp(const char *a, const char *b)
{
	for (;; a++, b++) {
		unsigned char x = *a, y = *b;
		if (x != y)
			return x < y ? -1 : 1;
		if (!x)
			return 0;
	}
}

int strncmp(const char *a, const char *b, size_t n)
{
	for (; n; n--, a++, b++) {
		unsigned char x = *a, y = *b;
		if (x != y)
			return x < y ? -1 : 1;
		if (!x)
			return 0;
	}
	return 0;
}

int strcasecmp(const char *a, const char *b)
{
	int x, y;
	do {
		x = tolower(*a++);
		y = tolower(*b++);
	} while (x == y && x != 0);
	return x - y;
}

int strncasecmp(const char *a, const char *b, size_t n)
{
	unsigned char x, y;
	if (!n)
		return 0;
	do {
		x = *a++;
		y = *b++;
		if (!x || !y)
			break;
		if (x == y)
			continue;
		x = tolower(x);
		y = tolower(y);
		if (x != y)
			break;
	} while (--n);
	return (int)x - (int)y;
}

char *strchr(const char *s, int c)
{
	for (; *s != (char)c; s++)
		if (!*s)
			return nullptr;
	return (char *)s;
}

char *strchrnul(const char *s, int c)
{
	while (*s && *s != (char)c)
		s++;
	return (char *)s;
}

char *strrchr(const char *s, int c)
{
	const char *last = nullptr;
	do {
		if (*s == (char)c)
			last = s;
	} while (*s++);
	return (char *)last;
}

char *strnchr(const char *s, size_t count, int c)
{
	for (; count--; s++) {
		if (*s == (char)c)
			return (char *)s;
		if (!*s)
			break;
	}
	return nullptr;
}

char *strstr(const char *s1, const char *s2)
{
	size_t l2 = strlen(s2);
	if (!l2)
		return (char *)s1;
	size_t l1 = strlen(s1);
	for (; l1 >= l2; l1--, s1++)
		if (!memcmp(s1, s2, l2))
			return (char *)s1;
	return nullptr;
}

char *strnstr(const char *s1, const char *s2, size_t len)
{
	size_t l2 = strlen(s2);
	if (!l2)
		return (char *)s1;
	for (; len >= l2; len--, s1++)
		if (!memcmp(s1, s2, l2))
			return (char *)s1;
	return nullptr;
}

size_t strspn(const char *s, const char *accept)
{
	size_t n = 0;
	for (; s[n] && strchr(accept, s[n]); n++)
		;
	return n;
}

size_t strcspn(const char *s, const char *reject)
{
	size_t n = 0;
	for (; s[n] && !strchr(reject, s[n]); n++)
		;
	return n;
}

char *strpbrk(const char *cs, const char *ct)
{
	for (; *cs; cs++)
		if (strchr(ct, *cs))
			return (char *)cs;
	return nullptr;
}

char *strsep(char **s, const char *ct)
{
	char *start = *s;
	if (!start)
		return nullptr;
	char *end = strpbrk(start, ct);
	if (end)
		*end++ = '\0';
	*s = end;
	return start;
}

char *strreplace(char *s, char old, char new_c)
{
	for (; *s; s++)
		if (*s == old)
			*s = new_c;
	return s;
}

char *skip_spaces(const char *str)
{
	while (isspace(*str))
		str++;
	return (char *)str;
}

char *strim(char *s)
{
	size_t len = strlen(s);
	while (len && isspace(s[len - 1]))
		len--;
	s[len] = '\0';
	return skip_spaces(s);
}

bool sysfs_streq(const char *s1, const char *s2)
{
	while (*s1 && *s1 == *s2) {
		s1++;
		s2++;
	}
	if (*s1 == *s2)
		return true;
	if (!*s1 && *s2 == '\n' && !s2[1])
		return true;
	if (*s1 == '\n' && !s1[1] && !*s2)
		return true;
	return false;
}

int match_string(const char *const *array, size_t n, const char *string)
{
	for (size_t i = 0; i < n; i++) {
		if (!array[i])
			break;
		if (!strcmp(array[i], string))
			return (int)i;
	}
	return -EINVAL;
}

int __sysfs_match_string(const char *const *array, size_t n, const char *s)
{
	for (size_t i = 0; i < n; i++) {
		if (!array[i])
			break;
		if (sysfs_streq(array[i], s))
			return (int)i;
	}
	return -EINVAL;
}

int strtobool(const char *s, bool *res)
{
	return kstrtobool(s, res);
}

}
