/* Token tables with typed captures, converters for captured text, and wildcard matching. */
#include <quarn/kernel.h>
#include <quarn/string.h>
#include <quarn/ctype.h>
#include <quarn/parser.h>

namespace {
/* A lone sign is not a number: demand at least one digit after it. */
bool consumed_digits(const char *from, const char *to)
{
	if (from < to && (*from == '-'))
		from++;
	return to > from;
}

/* Matches the whole of s against one pattern, recording the captures in args. */
bool match_one(char *s, const char *p, substring_t args[])
{
	int argc = 0;

	if (!p)
		return true;

	for (;;) {
		const char *meta = strchr(p, '%');
		if (!meta)
			return strcmp(p, s) == 0;

		size_t lit = meta - p;
		if (strncmp(p, s, lit))
			return false;
		s += lit;
		p = meta + 1;

		long len = -1;
		if (isdigit(*p)) {
			len = simple_strtoul(p, (char **)&p, 10);
		} else if (*p == '%') {
			if (*s++ != '%')
				return false;
			p++;
			continue;
		}

		if (argc >= MAX_OPT_ARGS)
			return false;

		substring_t *arg = &args[argc];
		arg->from = s;
		switch (*p++) {
		case 's': {
			size_t str_len = strlen(s);
			if (str_len == 0)
				return false;
			if (len == -1 || (size_t)len > str_len)
				len = str_len;
			arg->to = s + len;
			break;
		}
		case 'd':
			simple_strtol(s, &arg->to, 0);
			if (!consumed_digits(arg->from, arg->to))
				return false;
			break;
		case 'u':
			simple_strtoul(s, &arg->to, 0);
			goto num;
		case 'o':
			simple_strtoul(s, &arg->to, 8);
			goto num;
		case 'x':
			simple_strtoul(s, &arg->to, 16);
		num:
			if (arg->to == arg->from)
				return false;
			break;
		default:
			return false;
		}
		s = arg->to;
		argc++;
	}
}

/*
 * Captures are not terminated, so the converters work on a terminated copy. Number texts are
 * short; one that does not fit this buffer (only possible with a run of leading zeros) is
 * refused rather than converted from a cut-off prefix.
 */
constexpr size_t NUMBER_BUF = 64;

bool copy_number(const substring_t *s, char (&buf)[NUMBER_BUF])
{
	size_t len = s->to - s->from;
	if (len >= NUMBER_BUF)
		return false;
	memcpy(buf, s->from, len);
	buf[len] = '\0';
	return true;
}

int match_number(substring_t *s, int *result, unsigned int base)
{
	char buf[NUMBER_BUF];
	if (!copy_number(s, buf))
		return -ERANGE;

	char *endp;
	long val = simple_strtol(buf, &endp, base);
	if (!consumed_digits(buf, endp))
		return -EINVAL;
	if (val < INT_MIN || val > INT_MAX)
		return -ERANGE;
	*result = (int)val;
	return 0;
}
}

int match_token(char *s, const struct match_token table[], substring_t args[])
{
	const struct match_token *p;

	for (p = table; !match_one(s, p->pattern, args); p++)
		;
	return p->token;
}

int match_int(substring_t *s, int *result)
{
	return match_number(s, result, 0);
}

int match_octal(substring_t *s, int *result)
{
	return match_number(s, result, 8);
}

int match_hex(substring_t *s, int *result)
{
	return match_number(s, result, 16);
}

int match_u64(substring_t *s, u64 *result)
{
	char buf[NUMBER_BUF];
	if (!copy_number(s, buf))
		return -ERANGE;

	unsigned long long val;
	int ret = kstrtoull(buf, 0, &val);
	if (!ret)
		*result = val;
	return ret;
}

size_t match_strlcpy(char *dest, const substring_t *src, size_t size)
{
	size_t ret = src->to - src->from;

	if (size) {
		size_t len = ret >= size ? size - 1 : ret;
		memcpy(dest, src->from, len);
		dest[len] = '\0';
	}
	return ret;
}

bool match_wildcard(const char *pattern, const char *str)
{
	const char *s = str, *p = pattern;
	bool star = false;

	while (*s) {
		switch (*p) {
		case '?':
			s++;
			p++;
			break;
		case '*':
			star = true;
			str = s;
			if (!*++p)
				return true;
			pattern = p;
			break;
		default:
			if (*s == *p) {
				s++;
				p++;
			} else {
				if (!star)
					return false;
				str++;
				s = str;
				p = pattern;
			}
			break;
		}
	}

	if (*p == '*')
		++p;
	return !*p;
}
