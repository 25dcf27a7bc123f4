/*
 * Text to integer: the strict kstrto* family (whole string or nothing, overflow reported), the
 * lenient simple_strto* parsers, and the shared radix detector and digit scanner behind both.
 */
#include <quarn/kernel.h>
#include <quarn/kstrtox.h>
#include <quarn/string.h>
#include <quarn/ctype.h>
#include <quarn/uaccess.h>

extern "C" {

const char *_parse_integer_fixup_radix(const char *s, unsigned int *base)
{
	if (*base == 0) {
		if (s[0] == '0') {
			if (_tolower(s[1]) == 'x' && isxdigit(s[2]))
				*base = 16;
			else
				*base = 8; /* the 0 stays in place as an octal digit */
		} else {
			*base = 10;
		}
	}
	if (*base == 16 && s[0] == '0' && _tolower(s[1]) == 'x')
		s += 2;
	return s;
}

unsigned int _parse_integer_limit(const char *s, unsigned int base, unsigned long long *p,
				  size_t max_chars)
{
	unsigned long long res = 0;
	unsigned int rv = 0;

	for (; max_chars; max_chars--, s++) {
		unsigned int c = (unsigned char)*s, lc = c | 0x20, val;
		if (c >= '0' && c <= '9')
			val = c - '0';
		else if (lc >= 'a' && lc <= 'f')
			val = lc - 'a' + 10;
		else
			break;
		if (val >= base)
			break;
		/* Only a value with one of its top four bits set can overflow in one step. */
		if (unlikely(res & (~0ULL << 60))) {
			if (res > (ULLONG_MAX - val) / base)
				rv |= KSTRTOX_OVERFLOW;
		}
		res = res * base + val;
		rv++;
	}
	*p = res;
	return rv;
}

unsigned int _parse_integer(const char *s, unsigned int base, unsigned long long *p)
{
	return _parse_integer_limit(s, base, p, INT_MAX);
}

}

namespace {
int _kstrtoull(const char *s, unsigned int base, unsigned long long *res)
{
	unsigned long long value;
	s = _parse_integer_fixup_radix(s, &base);
	unsigned int rv = _parse_integer(s, base, &value);
	if (rv & KSTRTOX_OVERFLOW)
		return -ERANGE;
	if (rv == 0)
		return -EINVAL;
	s += rv;
	if (*s == '\n')
		s++;
	if (*s)
		return -EINVAL;
	*res = value;
	return 0;
}

/* Narrowing: the value must survive the conversion unchanged (sign-extension included). */
template <typename T> int kstrto_unsigned(const char *s, unsigned int base, T *res)
{
	unsigned long long tmp;
	int rv = kstrtoull(s, base, &tmp);
	if (rv < 0)
		return rv;
	if (tmp != (unsigned long long)(T)tmp)
		return -ERANGE;
	*res = (T)tmp;
	return 0;
}

template <typename T> int kstrto_signed(const char *s, unsigned int base, T *res)
{
	long long tmp;
	int rv = kstrtoll(s, base, &tmp);
	if (rv < 0)
		return rv;
	if (tmp != (long long)(T)tmp)
		return -ERANGE;
	*res = (T)tmp;
	return 0;
}

/*
 * User text is copied into a buffer sized for the longest legal text of the type (sign, every
 * binary digit, newline, terminator). Input longer than that is refused unless a zero byte
 * within the copied part ends the string there: converting a cut-off prefix would report a
 * wrong value as success.
 */
template <size_t N> int copy_user_number(char (&buf)[N], user_ptr<const char> s, size_t count)
{
	size_t n = min(count, N - 1);
	if (copy_from_user(buf, s, n))
		return -EFAULT;
	buf[n] = '\0';
	if (count > n && strnlen(buf, n) == n)
		return -EINVAL;
	return 0;
}

template <size_t N, typename T, typename F>
int kstrto_from_user(user_ptr<const char> s, size_t count, unsigned int base, T *res, F conv)
{
	char buf[N];
	int rv = copy_user_number(buf, s, count);
	if (rv)
		return rv;
	return conv(buf, base, res);
}

/* Buffer sizes: sign + binary digits + newline + terminator. */
constexpr size_t USER_BUF_64 = 1 + 64 + 1 + 1;
constexpr size_t USER_BUF_32 = 1 + 32 + 1 + 1;
constexpr size_t USER_BUF_16 = 1 + 16 + 1 + 1;
constexpr size_t USER_BUF_8 = 1 + 8 + 1 + 1;
}

extern "C" {

int kstrtoull(const char *s, unsigned int base, unsigned long long *res)
{
	if (s[0] == '+')
		s++;
	return _kstrtoull(s, base, res);
}

int kstrtoll(const char *s, unsigned int base, long long *res)
{
	unsigned long long tmp;
	int rv;

	if (s[0] == '-') {
		rv = _kstrtoull(s + 1, base, &tmp);
		if (rv < 0)
			return rv;
		if ((long long)-tmp > 0)
			return -ERANGE;
		*res = -tmp;
	} else {
		rv = kstrtoull(s, base, &tmp);
		if (rv < 0)
			return rv;
		if ((long long)tmp < 0)
			return -ERANGE;
		*res = tmp;
	}
	return 0;
}

int _kstrtoul(const char *s, unsigned int base, unsigned long *res)
{
	return kstrto_unsigned(s, base, res);
}

int _kstrtol(const char *s, unsigned int base, long *res)
{
	return kstrto_signed(s, base, res);
}

int kstrtouint(const char *s, unsigned int base, unsigned int *res)
{
	return kstrto_unsigned(s, base, res);
}

int kstrtoint(const char *s, unsigned int base, int *res)
{
	return kstrto_signed(s, base, res);
}

int kstrtou16(const char *s, unsigned int base, u16 *res)
{
	return kstrto_unsigned(s, base, res);
}

int kstrtos16(const char *s, unsigned int base, s16 *res)
{
	return kstrto_signed(s, base, res);
}

int kstrtou8(const char *s, unsigned int base, u8 *res)
{
	return kstrto_unsigned(s, base, res);
}

int kstrtos8(const char *s, unsigned int base, s8 *res)
{
	return kstrto_signed(s, base, res);
}

int kstrtobool(const char *s, bool *res)
{
	if (!s)
		return -EINVAL;
	switch (s[0]) {
	case 'y':
	case 'Y':
	case '1':
		*res = true;
		return 0;
	case 'n':
	case 'N':
	case '0':
		*res = false;
		return 0;
	case 'o':
	case 'O':
		switch (s[1]) {
		case 'n':
		case 'N':
			*res = true;
			return 0;
		case 'f':
		case 'F':
			*res = false;
			return 0;
		default:
			break;
		}
		break;
	default:
		break;
	}
	return -EINVAL;
}

int kstrtoull_from_user(user_ptr<const char> s, size_t count, unsigned int base,
			unsigned long long *res)
{
	return kstrto_from_user<USER_BUF_64>(s, count, base, res, kstrtoull);
}

int kstrtoll_from_user(user_ptr<const char> s, size_t count, unsigned int base, long long *res)
{
	return kstrto_from_user<USER_BUF_64>(s, count, base, res, kstrtoll);
}

int kstrtoul_from_user(user_ptr<const char> s, size_t count, unsigned int base, unsigned long *res)
{
	return kstrto_from_user<USER_BUF_64>(s, count, base, res, _kstrtoul);
}

int kstrtol_from_user(user_ptr<const char> s, size_t count, unsigned int base, long *res)
{
	return kstrto_from_user<USER_BUF_64>(s, count, base, res, _kstrtol);
}

int kstrtouint_from_user(user_ptr<const char> s, size_t count, unsigned int base, unsigned int *res)
{
	return kstrto_from_user<USER_BUF_32>(s, count, base, res, kstrtouint);
}

int kstrtoint_from_user(user_ptr<const char> s, size_t count, unsigned int base, int *res)
{
	return kstrto_from_user<USER_BUF_32>(s, count, base, res, kstrtoint);
}

int kstrtou16_from_user(user_ptr<const char> s, size_t count, unsigned int base, u16 *res)
{
	return kstrto_from_user<USER_BUF_16>(s, count, base, res, kstrtou16);
}

int kstrtos16_from_user(user_ptr<const char> s, size_t count, unsigned int base, s16 *res)
{
	return kstrto_from_user<USER_BUF_16>(s, count, base, res, kstrtos16);
}

int kstrtou8_from_user(user_ptr<const char> s, size_t count, unsigned int base, u8 *res)
{
	return kstrto_from_user<USER_BUF_8>(s, count, base, res, kstrtou8);
}

int kstrtos8_from_user(user_ptr<const char> s, size_t count, unsigned int base, s8 *res)
{
	return kstrto_from_user<USER_BUF_8>(s, count, base, res, kstrtos8);
}

int kstrtobool_from_user(user_ptr<const char> s, size_t count, bool *res)
{
	/* Only the first two characters decide, so longer text is simply not looked at. */
	char buf[4];
	count = min(count, sizeof(buf) - 1);
	if (copy_from_user(buf, s, count))
		return -EFAULT;
	buf[count] = '\0';
	return kstrtobool(buf, res);
}

unsigned long long simple_strntoull(const char *startp, size_t max_chars, char **endp,
				    unsigned int base)
{
	unsigned long long result = 0;
	const char *cp = _parse_integer_fixup_radix(startp, &base);
	size_t prefix_chars = cp - startp;

	if (prefix_chars < max_chars) {
		unsigned int rv = _parse_integer_limit(cp, base, &result, max_chars - prefix_chars);
		cp += rv & ~KSTRTOX_OVERFLOW; /* the lenient parsers wrap on overflow */
	} else {
		/* The field is too short for the prefix and a digit: consume it without a value. */
		cp = startp + max_chars;
	}
	if (endp)
		*endp = (char *)cp;
	return result;
}

unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base)
{
	return simple_strntoull(cp, INT_MAX, endp, base);
}

unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base)
{
	return simple_strtoull(cp, endp, base);
}

long simple_strtol(const char *cp, char **endp, unsigned int base)
{
	if (*cp == '-')
		return -simple_strtoul(cp + 1, endp, base);
	return simple_strtoul(cp, endp, base);
}

long long simple_strtoll(const char *cp, char **endp, unsigned int base)
{
	if (*cp == '-')
		return -simple_strtoull(cp + 1, endp, base);
	return simple_strtoull(cp, endp, base);
}

}
