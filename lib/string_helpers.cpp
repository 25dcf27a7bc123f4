/* Byte-string escaping and unescaping, and sizes in human-readable units. */
#include <quarn/kernel.h>
#include <quarn/string.h>
#include <quarn/ctype.h>
#include <quarn/string_helpers.h>
#include <quarn/hexdump.h>

namespace {
struct escape_out {
	char *p, *end;

	void put(char c)
	{
		if (p < end)
			*p = c;
		p++;
	}
	void put2(char a, char b)
	{
		put(a);
		put(b);
	}
};

bool escape_space(unsigned char c, escape_out &o)
{
	char to;
	switch (c) {
	case '\n':
		to = 'n';
		break;
	case '\r':
		to = 'r';
		break;
	case '\t':
		to = 't';
		break;
	case '\v':
		to = 'v';
		break;
	case '\f':
		to = 'f';
		break;
	default:
		return false;
	}
	o.put2('\\', to);
	return true;
}

bool escape_special(unsigned char c, escape_out &o)
{
	char to;
	switch (c) {
	case '\\':
		to = '\\';
		break;
	case '\a':
		to = 'a';
		break;
	case 0x1b:
		to = 'e';
		break;
	default:
		return false;
	}
	o.put2('\\', to);
	return true;
}

void escape_octal(unsigned char c, escape_out &o)
{
	o.put('\\');
	o.put('0' + ((c >> 6) & 07));
	o.put('0' + ((c >> 3) & 07));
	o.put('0' + (c & 07));
}

void escape_hex(unsigned char c, escape_out &o)
{
	static constexpr char hex[] = "0123456789abcdef";
	o.put2('\\', 'x');
	o.put2(hex[c >> 4], hex[c & 0xf]);
}
}

extern "C" int string_escape_mem(const char *src, size_t isz, char *dst, size_t osz,
				 unsigned int flags, const char *only)
{
	escape_out o{ dst, dst + osz };
	const bool is_dict = only && *only;

	while (isz--) {
		unsigned char c = *src++;

		if ((flags & ESCAPE_NP && isprint(c)) || (is_dict && !strchr(only, c))) {
			o.put(c);
			continue;
		}
		if (flags & ESCAPE_SPACE && escape_space(c, o))
			continue;
		if (flags & ESCAPE_SPECIAL && escape_special(c, o))
			continue;
		if (flags & ESCAPE_NULL && c == '\0') {
			o.put2('\\', '0');
			continue;
		}
		if (flags & ESCAPE_OCTAL) {
			escape_octal(c, o);
			continue;
		}
		if (flags & ESCAPE_HEX) {
			escape_hex(c, o);
			continue;
		}
		o.put(c);
	}
	return o.p - dst;
}

extern "C" int string_escape_mem_ascii(const char *src, size_t isz, char *dst, size_t osz)
{
	escape_out o{ dst, dst + osz };

	while (isz--) {
		unsigned char c = *src++;

		if (!isprint(c) || !isascii(c) || c == '"' || c == '\\')
			escape_hex(c, o);
		else
			o.put(c);
	}
	return o.p - dst;
}

namespace {
bool unescape_space(char **src, char **dst)
{
	char to;
	switch (**src) {
	case 'n':
		to = '\n';
		break;
	case 'r':
		to = '\r';
		break;
	case 't':
		to = '\t';
		break;
	case 'v':
		to = '\v';
		break;
	case 'f':
		to = '\f';
		break;
	default:
		return false;
	}
	*(*dst)++ = to;
	(*src)++;
	return true;
}

/* One to three octal digits; a further digit only while the value still fits a byte. */
bool unescape_octal(char **src, char **dst)
{
	char *q = *src;

	if (!isodigit(*q))
		return false;
	u8 num = (*q++) & 7;
	while (num < 32 && isodigit(*q) && (q - *src < 3)) {
		num <<= 3;
		num += (*q++) & 7;
	}
	*(*dst)++ = num;
	*src = q;
	return true;
}

/* "x" and one or two hexadecimal digits. */
bool unescape_hex(char **src, char **dst)
{
	char *q = *src;

	if (*q++ != 'x')
		return false;
	int digit = hex_to_bin(*q++);
	if (digit < 0)
		return false;
	u8 num = digit;
	digit = hex_to_bin(*q);
	if (digit >= 0) {
		q++;
		num = (num << 4) | digit;
	}
	*(*dst)++ = num;
	*src = q;
	return true;
}

bool unescape_special(char **src, char **dst)
{
	char to;
	switch (**src) {
	case '\"':
		to = '\"';
		break;
	case '\\':
		to = '\\';
		break;
	case 'a':
		to = '\a';
		break;
	case 'e':
		to = 0x1b;
		break;
	default:
		return false;
	}
	*(*dst)++ = to;
	(*src)++;
	return true;
}
}

/*
 * size counts the output bytes still allowed, terminator included: each copied byte takes one,
 * an escape copied as backslash and byte takes two.
 */
extern "C" int string_unescape(char *src, char *dst, size_t size, unsigned int flags)
{
	char *out = dst;

	if (!size)
		return 0;

	while (*src && --size) {
		if (src[0] == '\\' && src[1] != '\0' && size > 1) {
			src++;
			size--;

			if (flags & UNESCAPE_SPACE && unescape_space(&src, &out))
				continue;
			if (flags & UNESCAPE_OCTAL && unescape_octal(&src, &out))
				continue;
			if (flags & UNESCAPE_HEX && unescape_hex(&src, &out))
				continue;
			if (flags & UNESCAPE_SPECIAL && unescape_special(&src, &out))
				continue;

			*out++ = '\\';
		}
		*out++ = *src++;
	}
	*out = '\0';
	return out - dst;
}

extern "C" void string_get_size(u64 size, u64 blk_size, enum string_size_units units, char *buf,
				int len)
{
	static const char *const units_10[] = { "B", "kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB" };
	static const char *const units_2[] = { "B",   "KiB", "MiB", "GiB", "TiB",
					       "PiB", "EiB", "ZiB", "YiB" };
	static const char *const *const units_str[] = { units_10, units_2 };
	static const unsigned int divisor[] = { 1000, 1024 };
	static const unsigned int rounding[] = { 500, 50, 5 };
	unsigned int i = 0, j;
	u32 remainder = 0;
	char tmp[8];
	const char *unit;

	tmp[0] = '\0';
	if (blk_size == 0)
		size = 0;
	if (size == 0)
		goto out;

	/* Bring both factors below 2^32 so that their product cannot overflow. */
	while (blk_size >> 32) {
		blk_size /= divisor[units];
		i++;
	}
	while (size >> 32) {
		size /= divisor[units];
		i++;
	}
	size *= blk_size;

	while (size >= divisor[units]) {
		remainder = size % divisor[units];
		size /= divisor[units];
		i++;
	}

	/* Three significant digits: as many decimals as the integer part leaves room for. */
	{
		u64 sf_cap = size;
		for (j = 0; sf_cap * 10 < 1000; j++)
			sf_cap *= 10;
	}

	if (units == STRING_UNITS_2) {
		/* The remainder counts 1024ths: express it in thousandths. */
		remainder *= 1000;
		remainder >>= 10;
	}

	remainder += rounding[j];
	if (remainder >= 1000) {
		remainder -= 1000;
		size += 1;
	}

	if (j) {
		snprintf(tmp, sizeof(tmp), ".%03u", remainder);
		tmp[j + 1] = '\0';
	}

out:
	if (i >= ARRAY_SIZE(units_2))
		unit = "UNK";
	else
		unit = units_str[units][i];

	snprintf(buf, len, "%u%s %s", (u32)size, tmp, unit);
}
