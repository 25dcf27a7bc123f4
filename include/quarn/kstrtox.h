/*
 * Strict string-to-number conversion: one optional sign, one optional radix prefix, at least one
 * digit, at most one trailing newline and nothing else. Results: 0, -EINVAL for malformed text,
 * -ERANGE when the value does not fit, -EFAULT when a user copy fails; on error *res is unchanged.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/user_ptr.h>
#include <quarn/uaccess.h>

/* Scanner result: the low bits count digits, this bit marks a 64-bit overflow. */
#define KSTRTOX_OVERFLOW (1U << 31)

extern "C" {
const char *_parse_integer_fixup_radix(const char *s, unsigned int *base);
unsigned int _parse_integer_limit(const char *s, unsigned int base, unsigned long long *res,
				  size_t max_chars);
unsigned int _parse_integer(const char *s, unsigned int base, unsigned long long *res);

int __must_check kstrtoull(const char *s, unsigned int base, unsigned long long *res);
int __must_check kstrtoll(const char *s, unsigned int base, long long *res);
int __must_check _kstrtoul(const char *s, unsigned int base, unsigned long *res);
int __must_check _kstrtol(const char *s, unsigned int base, long *res);
int __must_check kstrtouint(const char *s, unsigned int base, unsigned int *res);
int __must_check kstrtoint(const char *s, unsigned int base, int *res);
int __must_check kstrtou16(const char *s, unsigned int base, u16 *res);
int __must_check kstrtos16(const char *s, unsigned int base, s16 *res);
int __must_check kstrtou8(const char *s, unsigned int base, u8 *res);
int __must_check kstrtos8(const char *s, unsigned int base, s8 *res);
int __must_check kstrtobool(const char *s, bool *res);

int __must_check kstrtoull_from_user(user_ptr<const char> s, size_t count, unsigned int base,
				     unsigned long long *res);
int __must_check kstrtoll_from_user(user_ptr<const char> s, size_t count, unsigned int base,
				    long long *res);
int __must_check kstrtoul_from_user(user_ptr<const char> s, size_t count, unsigned int base,
				    unsigned long *res);
int __must_check kstrtol_from_user(user_ptr<const char> s, size_t count, unsigned int base,
				   long *res);
int __must_check kstrtouint_from_user(user_ptr<const char> s, size_t count, unsigned int base,
				      unsigned int *res);
int __must_check kstrtoint_from_user(user_ptr<const char> s, size_t count, unsigned int base,
				     int *res);
int __must_check kstrtou16_from_user(user_ptr<const char> s, size_t count, unsigned int base,
				     u16 *res);
int __must_check kstrtos16_from_user(user_ptr<const char> s, size_t count, unsigned int base,
				     s16 *res);
int __must_check kstrtou8_from_user(user_ptr<const char> s, size_t count, unsigned int base,
				    u8 *res);
int __must_check kstrtos8_from_user(user_ptr<const char> s, size_t count, unsigned int base,
				    s8 *res);
int __must_check kstrtobool_from_user(user_ptr<const char> s, size_t count, bool *res);

/* Lenient parsers: automatic radix for base 0, stop at the first non-digit, no error report. */
unsigned long long simple_strntoull(const char *startp, size_t max_chars, char **endp,
				    unsigned int base);
}

/* long and long long have the same width here, so these go straight to the 64-bit forms. */
static inline int __must_check kstrtoul(const char *s, unsigned int base, unsigned long *res)
{
	static_assert(sizeof(unsigned long) == sizeof(unsigned long long));
	return kstrtoull(s, base, (unsigned long long *)res);
}
static inline int __must_check kstrtol(const char *s, unsigned int base, long *res)
{
	static_assert(sizeof(long) == sizeof(long long));
	return kstrtoll(s, base, (long long *)res);
}
static inline int __must_check kstrtou64(const char *s, unsigned int base, u64 *res)
{
	return kstrtoull(s, base, (unsigned long long *)res);
}
static inline int __must_check kstrtos64(const char *s, unsigned int base, s64 *res)
{
	return kstrtoll(s, base, (long long *)res);
}
static inline int __must_check kstrtou32(const char *s, unsigned int base, u32 *res)
{
	return kstrtouint(s, base, res);
}
static inline int __must_check kstrtos32(const char *s, unsigned int base, s32 *res)
{
	return kstrtoint(s, base, res);
}
static inline int __must_check kstrtou64_from_user(user_ptr<const char> s, size_t count,
						   unsigned int base, u64 *res)
{
	return kstrtoull_from_user(s, count, base, (unsigned long long *)res);
}
static inline int __must_check kstrtos64_from_user(user_ptr<const char> s, size_t count,
						   unsigned int base, s64 *res)
{
	return kstrtoll_from_user(s, count, base, (long long *)res);
}
static inline int __must_check kstrtou32_from_user(user_ptr<const char> s, size_t count,
						   unsigned int base, u32 *res)
{
	return kstrtouint_from_user(s, count, base, res);
}
static inline int __must_check kstrtos32_from_user(user_ptr<const char> s, size_t count,
						   unsigned int base, s32 *res)
{
	return kstrtoint_from_user(s, count, base, res);
}
