/* Byte-string escaping by character class, counting past the end of the output. */
#include <quarn/kernel.h>
#include <quarn/string.h>
#include <quarn/ctype.h>
#include <quarn/string_helpers.h>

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
