/*
 * The kernel's printf engine: format decoding, the number and string emitters, vsnprintf and its
 * wrappers, and the binary pair vbin_printf / bstr_printf that stores arguments now and formats
 * them later; the scanner vsscanf / sscanf. The %p printers live in vsprintf_pointer.cpp.
 */
#include <quarn/kernel.h>
#include <quarn/string.h>
#include <quarn/ctype.h>
#include <quarn/printf_spec.h>
#include <quarn/kstrtox.h>

namespace {
typedef u16 __attribute__((__may_alias__, __aligned__(1))) unaligned_u16;
typedef u32 __attribute__((__may_alias__, __aligned__(1))) unaligned_u32;

/*
 * decpair[n] holds the two digits of n (0..99) ones digit first, so that one 16-bit store
 * emits them in the least-significant-first order the converters produce.
 */
struct decpair_table {
	u16 v[100];
};

constexpr decpair_table make_decpair()
{
	decpair_table t{};
	for (unsigned n = 0; n < 100; n++)
		t.v[n] = (u16)(('0' + n % 10) | (('0' + n / 10) << 8));
	return t;
}

constexpr decpair_table decpair = make_decpair();
static_assert(decpair.v[1] == ('1' | '0' << 8) && decpair.v[10] == ('0' | '1' << 8));

inline void put_pair(char *buf, unsigned n)
{
	*(unaligned_u16 *)buf = decpair.v[n];
}

/* 0 <= r < 10^8: one to eight digits, no leading zeros; r / 100 by reciprocal multiplication. */
char *put_dec_trunc8(char *buf, unsigned r)
{
	unsigned q;

	if (r < 100)
		goto out_r;
	q = (unsigned)((r * (u64)0x28f5c29) >> 32);
	put_pair(buf, r - 100 * q);
	buf += 2;
	if (q < 100)
		goto out_q;
	r = (unsigned)((q * (u64)0x28f5c29) >> 32);
	put_pair(buf, q - 100 * r);
	buf += 2;
	if (r < 100)
		goto out_r;
	q = (r * 0x147b) >> 19;
	put_pair(buf, r - 100 * q);
	buf += 2;
out_q:
	r = q;
out_r:
	put_pair(buf, r);
	return buf + (r < 10 ? 1 : 2);
}

/* 0 <= r < 10^8: exactly eight digits. */
char *put_dec_full8(char *buf, unsigned r)
{
	unsigned q;

	q = (unsigned)((r * (u64)0x28f5c29) >> 32);
	put_pair(buf, r - 100 * q);
	r = (unsigned)((q * (u64)0x28f5c29) >> 32);
	put_pair(buf + 2, q - 100 * r);
	q = (r * 0x147b) >> 19;
	put_pair(buf + 4, r - 100 * q);
	put_pair(buf + 6, q);
	return buf + 8;
}

inline char *emit(char *buf, char *end, char c)
{
	if (buf < end)
		*buf = c;
	return buf + 1;
}

inline char *emit_n(char *buf, char *end, char c, int n)
{
	for (; n > 0; n--)
		buf = emit(buf, end, c);
	return buf;
}

/* Shift text already written at buf (len bytes) right by spaces, as far as the window allows. */
void move_right(char *buf, char *end, unsigned len, unsigned spaces)
{
	if (buf >= end)
		return;
	size_t size = end - buf;
	if (size <= spaces) {
		memset(buf, ' ', size);
		return;
	}
	if (len) {
		if (len > size - spaces)
			len = size - spaces;
		memmove(buf + spaces, buf, len);
	}
	memset(buf, ' ', spaces);
}

constexpr printf_spec default_dec_spec = make_printf_spec(0, 0, 10, -1);

/* The window end for size bytes at buf; a window running past the address space is cut. */
inline char *window_end(char *buf, size_t *size)
{
	unsigned long e = (unsigned long)buf + *size;
	if (e < (unsigned long)buf) {
		e = ~0UL;
		*size = e - (unsigned long)buf;
	}
	return (char *)e;
}

/* Terminate the output: after the text, or in the last byte when it was cut. */
inline void terminate(char *str, char *end, size_t size)
{
	if (size > 0) {
		if (str < end)
			*str = '\0';
		else
			end[-1] = '\0';
	}
}

inline int skip_atoi(const char **s)
{
	int i = 0;
	do {
		i = i * 10 + *((*s)++) - '0';
	} while (isdigit(**s));
	return i;
}

/* Pointer letters printed from the pointer value itself; all others dereference it. */
inline bool ptr_prints_value(char c)
{
	switch (c) {
	case 'F':
	case 'f':
	case 'K':
	case 'S':
	case 's':
	case 'x':
		return true;
	default:
		return !isalnum(c);
	}
}
}

char *put_dec(char *buf, unsigned long long n)
{
	if (n >= 100000000ULL) {
		buf = put_dec_full8(buf, (unsigned)(n % 100000000ULL));
		n /= 100000000ULL;
		if (n >= 100000000ULL) {
			buf = put_dec_full8(buf, (unsigned)(n % 100000000ULL));
			n /= 100000000ULL;
		}
	}
	return put_dec_trunc8(buf, (unsigned)n);
}

char *number(char *buf, char *end, unsigned long long num, struct printf_spec spec)
{
	char tmp[3 * sizeof(num)];
	char sign = 0;
	const char locase = spec.flags & SMALL;
	const bool is_zero = num == 0;
	const bool need_pfx = (spec.flags & SPECIAL) && spec.base != 10;
	int field_width = spec.field_width;
	int precision = spec.precision;
	int i;

	if (spec.flags & LEFT)
		spec.flags &= ~ZEROPAD;
	if (spec.flags & SIGN) {
		if ((long long)num < 0) {
			sign = '-';
			num = 0 - num; /* unsigned: the most negative value has no signed negation */
			field_width--;
		} else if (spec.flags & PLUS) {
			sign = '+';
			field_width--;
		} else if (spec.flags & SPACE) {
			sign = ' ';
			field_width--;
		}
	}
	if (need_pfx) {
		if (spec.base == 16)
			field_width -= 2;
		else if (!is_zero)
			field_width--;
	}

	/* The digits, least significant first. */
	i = 0;
	if (num < spec.base) {
		tmp[i++] = printf_hex_upper[num] | locase;
	} else if (spec.base != 10) {
		const unsigned mask = spec.base - 1, shift = spec.base == 16 ? 4 : 3;
		do {
			tmp[i++] = printf_hex_upper[(unsigned char)num & mask] | locase;
			num >>= shift;
		} while (num);
	} else {
		i = put_dec(tmp, num) - tmp;
	}

	/* The precision is a minimum digit count: 100 under %2d is still "100". */
	if (i > precision)
		precision = i;
	field_width -= precision;
	if (!(spec.flags & (ZEROPAD | LEFT))) {
		buf = emit_n(buf, end, ' ', field_width);
		field_width = 0;
	}
	if (sign)
		buf = emit(buf, end, sign);
	if (need_pfx) {
		if (spec.base == 16 || !is_zero)
			buf = emit(buf, end, '0');
		if (spec.base == 16)
			buf = emit(buf, end, 'X' | locase);
	}
	if (!(spec.flags & LEFT)) {
		buf = emit_n(buf, end, (spec.flags & ZEROPAD) ? '0' : ' ', field_width);
		field_width = 0;
	}
	buf = emit_n(buf, end, '0', precision - i);
	while (--i >= 0)
		buf = emit(buf, end, tmp[i]);
	return emit_n(buf, end, ' ', field_width);
}

char *special_hex_number(char *buf, char *end, unsigned long long num, int size)
{
	return number(buf, end, num, make_printf_spec(2 + 2 * size, SPECIAL | SMALL | ZEROPAD, 16, -1));
}

char *widen_string(char *buf, int n, char *end, struct printf_spec spec)
{
	if (likely(n >= spec.field_width))
		return buf;
	unsigned spaces = spec.field_width - n;
	if (!(spec.flags & LEFT)) {
		move_right(buf - n, end, n, spaces);
		return buf + spaces;
	}
	return emit_n(buf, end, ' ', spaces);
}

char *string_nocheck(char *buf, char *end, const char *s, struct printf_spec spec)
{
	int len = 0;
	int lim = spec.precision;

	/* A precision of -1 never reaches 0 before the terminator does. */
	while (lim--) {
		char c = *s++;
		if (!c)
			break;
		buf = emit(buf, end, c);
		++len;
	}
	return widen_string(buf, len, end, spec);
}

char *error_string(char *buf, char *end, const char *s, struct printf_spec spec)
{
	if (spec.precision == -1)
		spec.precision = 2 * sizeof(void *);
	return string_nocheck(buf, end, s, spec);
}

const char *check_pointer_msg(const void *ptr)
{
	if (!ptr)
		return "(null)";
	if ((unsigned long)ptr < 4096 || IS_ERR_VALUE(ptr))
		return "(efault)";
	return nullptr;
}

int check_pointer(char **buf, char *end, const void *ptr, struct printf_spec spec)
{
	const char *msg = check_pointer_msg(ptr);
	if (msg) {
		*buf = error_string(*buf, end, msg, spec);
		return -EFAULT;
	}
	return 0;
}

char *string(char *buf, char *end, const char *s, struct printf_spec spec)
{
	if (check_pointer(&buf, end, s, spec))
		return buf;
	return string_nocheck(buf, end, s, spec);
}

void set_field_width(struct printf_spec *spec, int width)
{
	spec->field_width = width;
	if (WARN_ONCE(spec->field_width != width, "field width %d too large", width))
		spec->field_width = clamp(width, -FIELD_WIDTH_MAX, FIELD_WIDTH_MAX);
}

void set_precision(struct printf_spec *spec, int prec)
{
	spec->precision = prec;
	if (WARN_ONCE(spec->precision != prec, "precision %d too large", prec))
		spec->precision = clamp(prec, 0, PRECISION_MAX);
}

int format_decode(const char *fmt, struct printf_spec *spec)
{
	const char *start = fmt;
	char qualifier;

	/* The caller has just fetched a "*" width into field_width. */
	if (spec->type == FORMAT_TYPE_WIDTH) {
		if (spec->field_width < 0) {
			spec->field_width = -spec->field_width;
			spec->flags |= LEFT;
		}
		spec->type = FORMAT_TYPE_NONE;
		goto precision;
	}

	/* The caller has just fetched a ".*" precision. */
	if (spec->type == FORMAT_TYPE_PRECISION) {
		if (spec->precision < 0)
			spec->precision = 0;
		spec->type = FORMAT_TYPE_NONE;
		goto qualifier;
	}

	spec->type = FORMAT_TYPE_NONE;
	while (*fmt && *fmt != '%')
		fmt++;
	/* A literal run is returned whole; an empty format returns 0. */
	if (fmt != start || !*fmt)
		return fmt - start;

	spec->flags = 0;
	for (;;) {
		/* The first step also skips the '%'. */
		++fmt;
		if (*fmt == '-')
			spec->flags |= LEFT;
		else if (*fmt == '+')
			spec->flags |= PLUS;
		else if (*fmt == ' ')
			spec->flags |= SPACE;
		else if (*fmt == '#')
			spec->flags |= SPECIAL;
		else if (*fmt == '0')
			spec->flags |= ZEROPAD;
		else
			break;
	}

	spec->field_width = -1;
	if (isdigit(*fmt)) {
		spec->field_width = skip_atoi(&fmt);
	} else if (*fmt == '*') {
		spec->type = FORMAT_TYPE_WIDTH;
		return ++fmt - start;
	}

precision:
	spec->precision = -1;
	if (*fmt == '.') {
		++fmt;
		if (isdigit(*fmt)) {
			spec->precision = skip_atoi(&fmt);
			if (spec->precision < 0)
				spec->precision = 0;
		} else if (*fmt == '*') {
			spec->type = FORMAT_TYPE_PRECISION;
			return ++fmt - start;
		}
	}

qualifier:
	qualifier = 0;
	if (*fmt == 'h' || _tolower(*fmt) == 'l' || *fmt == 'z' || *fmt == 't') {
		qualifier = *fmt++;
		if (unlikely(qualifier == *fmt)) {
			if (qualifier == 'l') {
				qualifier = 'L';
				++fmt;
			} else if (qualifier == 'h') {
				qualifier = 'H';
				++fmt;
			}
		}
	}

	spec->base = 10;
	switch (*fmt) {
	case 'c':
		spec->type = FORMAT_TYPE_CHAR;
		return ++fmt - start;
	case 's':
		spec->type = FORMAT_TYPE_STR;
		return ++fmt - start;
	case 'p':
		spec->type = FORMAT_TYPE_PTR;
		return ++fmt - start;
	case '%':
		spec->type = FORMAT_TYPE_PERCENT_CHAR;
		return ++fmt - start;
	case 'o':
		spec->base = 8;
		break;
	case 'x':
		spec->flags |= SMALL;
		spec->base = 16;
		break;
	case 'X':
		spec->base = 16;
		break;
	case 'd':
	case 'i':
		spec->flags |= SIGN;
		break;
	case 'u':
		break;
	default:
		/* %n writes through an argument: refused like every other unsupported letter. */
		WARN_ONCE(1, "Please remove unsupported %%%c in format string\n", *fmt);
		spec->type = FORMAT_TYPE_INVALID;
		return fmt - start;
	}

	static_assert((int)FORMAT_TYPE_ULONG + (int)SIGN == (int)FORMAT_TYPE_LONG);
	static_assert((int)FORMAT_TYPE_UBYTE + (int)SIGN == (int)FORMAT_TYPE_BYTE);
	static_assert((int)FORMAT_TYPE_USHORT + (int)SIGN == (int)FORMAT_TYPE_SHORT);
	static_assert((int)FORMAT_TYPE_UINT + (int)SIGN == (int)FORMAT_TYPE_INT);
	const unsigned sign = spec->flags & SIGN;
	if (qualifier == 'L')
		spec->type = FORMAT_TYPE_LONG_LONG;
	else if (qualifier == 'l')
		spec->type = FORMAT_TYPE_ULONG + sign;
	else if (qualifier == 'z')
		spec->type = FORMAT_TYPE_SIZE_T;
	else if (qualifier == 't')
		spec->type = FORMAT_TYPE_PTRDIFF;
	else if (qualifier == 'H')
		spec->type = FORMAT_TYPE_UBYTE + sign;
	else if (qualifier == 'h')
		spec->type = FORMAT_TYPE_USHORT + sign;
	else
		spec->type = FORMAT_TYPE_UINT + sign;
	return ++fmt - start;
}

extern "C" {

int vsnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
	struct printf_spec spec = {};
	unsigned long long num;

	/* Sizes beyond INT_MAX come from arithmetic gone wrong, not from real buffers. */
	if (WARN_ON_ONCE(size > INT_MAX))
		return 0;

	char *str = buf;
	char *end = window_end(buf, &size);

	while (*fmt) {
		const char *old_fmt = fmt;
		int read = format_decode(fmt, &spec);

		fmt += read;
		switch (spec.type) {
		case FORMAT_TYPE_NONE:
			if (str < end) {
				size_t copy = min((size_t)read, (size_t)(end - str));
				memcpy(str, old_fmt, copy);
			}
			str += read;
			break;
		case FORMAT_TYPE_WIDTH:
			set_field_width(&spec, va_arg(args, int));
			break;
		case FORMAT_TYPE_PRECISION:
			set_precision(&spec, va_arg(args, int));
			break;
		case FORMAT_TYPE_CHAR: {
			int pad = spec.field_width - 1;
			if (!(spec.flags & LEFT)) {
				str = emit_n(str, end, ' ', pad);
				pad = 0;
			}
			str = emit(str, end, (unsigned char)va_arg(args, int));
			str = emit_n(str, end, ' ', pad);
			break;
		}
		case FORMAT_TYPE_STR:
			str = string(str, end, va_arg(args, const char *), spec);
			break;
		case FORMAT_TYPE_PTR:
			str = pointer(fmt, str, end, va_arg(args, void *), spec);
			while (isalnum(*fmt))
				fmt++;
			break;
		case FORMAT_TYPE_PERCENT_CHAR:
			str = emit(str, end, '%');
			break;
		case FORMAT_TYPE_INVALID:
			/* The arguments no longer line up with the format: stop here. */
			goto out;
		default:
			switch (spec.type) {
			case FORMAT_TYPE_LONG_LONG:
				num = va_arg(args, long long);
				break;
			case FORMAT_TYPE_ULONG:
				num = va_arg(args, unsigned long);
				break;
			case FORMAT_TYPE_LONG:
				num = va_arg(args, long);
				break;
			case FORMAT_TYPE_SIZE_T:
				if (spec.flags & SIGN)
					num = va_arg(args, ssize_t);
				else
					num = va_arg(args, size_t);
				break;
			case FORMAT_TYPE_PTRDIFF:
				num = va_arg(args, ptrdiff_t);
				break;
			case FORMAT_TYPE_UBYTE:
				num = (unsigned char)va_arg(args, int);
				break;
			case FORMAT_TYPE_BYTE:
				num = (signed char)va_arg(args, int);
				break;
			case FORMAT_TYPE_USHORT:
				num = (unsigned short)va_arg(args, int);
				break;
			case FORMAT_TYPE_SHORT:
				num = (short)va_arg(args, int);
				break;
			case FORMAT_TYPE_INT:
				num = (int)va_arg(args, int);
				break;
			default:
				num = va_arg(args, unsigned int);
				break;
			}
			str = number(str, end, num, spec);
			break;
		}
	}
out:
	terminate(str, end, size);
	return str - buf;
}

int snprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int i = vsnprintf(buf, size, fmt, args);
	va_end(args);
	return i;
}

int vscnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
	int i = vsnprintf(buf, size, fmt, args);
	if (likely((size_t)i < size))
		return i;
	if (size != 0)
		return size - 1;
	return 0;
}

int scnprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int i = vscnprintf(buf, size, fmt, args);
	va_end(args);
	return i;
}

int vsprintf(char *buf, const char *fmt, va_list args)
{
	return vsnprintf(buf, INT_MAX, fmt, args);
}

int sprintf(char *buf, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int i = vsnprintf(buf, INT_MAX, fmt, args);
	va_end(args);
	return i;
}

int num_to_str(char *buf, int size, unsigned long long num, unsigned int width)
{
	char tmp[sizeof(num) * 3];
	int len;

	if (num <= 9) {
		tmp[0] = '0' + num;
		len = 1;
	} else {
		len = put_dec(tmp, num) - tmp;
	}
	if (len > size || width > (unsigned)size)
		return 0;
	int pad = width > (unsigned)len ? width - len : 0;
	for (int i = 0; i < pad; i++)
		buf[i] = ' ';
	for (int i = 0; i < len; i++)
		buf[pad + i] = tmp[len - i - 1];
	return len + pad;
}

/*
 * Binary printf, storing half: the arguments of fmt go into bin_buf (size 32-bit words) in the
 * layout bstr_printf reads. Values are stored only when they fit whole; the result is the
 * number of words the complete set needs.
 */
int vbin_printf(u32 *bin_buf, size_t size, const char *fmt, va_list args)
{
	struct printf_spec spec = {};
	char *str = (char *)bin_buf;
	char *end = (char *)(bin_buf + size);

	/* Each value at the next multiple of its alignment (8-byte values only 4-aligned). */
	auto save = [&](unsigned long long value, unsigned bytes) {
		str = PTR_ALIGN(str, bytes == 8 ? 4 : bytes);
		if (str + bytes <= end) {
			switch (bytes) {
			case 1:
				*(u8 *)str = (u8)value;
				break;
			case 2:
				*(u16 *)str = (u16)value;
				break;
			case 4:
				*(u32 *)str = (u32)value;
				break;
			default:
				*(u32 *)str = (u32)value;
				*(u32 *)(str + 4) = (u32)(value >> 32);
				break;
			}
		}
		str += bytes;
	};

	while (*fmt) {
		int read = format_decode(fmt, &spec);
		fmt += read;

		switch (spec.type) {
		case FORMAT_TYPE_NONE:
		case FORMAT_TYPE_PERCENT_CHAR:
			break;
		case FORMAT_TYPE_INVALID:
			goto out;
		case FORMAT_TYPE_WIDTH:
		case FORMAT_TYPE_PRECISION: {
			int value = va_arg(args, int);
			save((unsigned)value, 4);
			/* A pointer rendered now needs its width and precision now. */
			if (spec.type == FORMAT_TYPE_WIDTH)
				set_field_width(&spec, value);
			else
				set_precision(&spec, value);
			break;
		}
		case FORMAT_TYPE_CHAR:
			save((unsigned char)va_arg(args, int), 1);
			break;
		case FORMAT_TYPE_STR: {
			const char *s = va_arg(args, const char *);
			const char *msg = check_pointer_msg(s);
			if (msg)
				s = msg;
			size_t len = strlen(s) + 1;
			if (str + len < end)
				memcpy(str, s, len);
			str += len;
			break;
		}
		case FORMAT_TYPE_PTR: {
			void *ptr = va_arg(args, void *);
			if (ptr_prints_value(*fmt)) {
				save((unsigned long)ptr, 8);
			} else {
				/* The object may be gone by the time the text is made: render it now. */
				str = pointer(fmt, str, end, ptr, spec);
				if (str < end)
					*str = '\0';
				else if (end > (char *)bin_buf)
					end[-1] = '\0';
				str++;
			}
			while (isalnum(*fmt))
				fmt++;
			break;
		}
		default:
			switch (spec.type) {
			case FORMAT_TYPE_LONG_LONG:
				save(va_arg(args, long long), 8);
				break;
			case FORMAT_TYPE_ULONG:
			case FORMAT_TYPE_LONG:
				save(va_arg(args, unsigned long), 8);
				break;
			case FORMAT_TYPE_SIZE_T:
				save(va_arg(args, size_t), 8);
				break;
			case FORMAT_TYPE_PTRDIFF:
				save(va_arg(args, ptrdiff_t), 8);
				break;
			case FORMAT_TYPE_UBYTE:
			case FORMAT_TYPE_BYTE:
				save((unsigned char)va_arg(args, int), 1);
				break;
			case FORMAT_TYPE_USHORT:
			case FORMAT_TYPE_SHORT:
				save((unsigned short)va_arg(args, int), 2);
				break;
			default:
				save(va_arg(args, unsigned int), 4);
				break;
			}
			break;
		}
	}
out:
	return (u32 *)PTR_ALIGN(str, sizeof(u32)) - bin_buf;
}

int bprintf(u32 *bin_buf, size_t size, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int ret = vbin_printf(bin_buf, size, fmt, args);
	va_end(args);
	return ret;
}

/* Binary printf, formatting half: renders fmt with the arguments vbin_printf stored. */
int bstr_printf(char *buf, size_t size, const char *fmt, const u32 *bin_buf)
{
	struct printf_spec spec = {};
	const char *args = (const char *)bin_buf;

	if (WARN_ON_ONCE(size > INT_MAX))
		return 0;

	char *str = buf;
	char *end = window_end(buf, &size);

	auto get = [&](unsigned bytes) -> unsigned long long {
		unsigned long long value;
		args = PTR_ALIGN(args, bytes == 8 ? 4 : bytes);
		switch (bytes) {
		case 1:
			value = *(const u8 *)args;
			break;
		case 2:
			value = *(const u16 *)args;
			break;
		case 4:
			value = *(const u32 *)args;
			break;
		default:
			value = *(const u32 *)args | ((u64)*(const u32 *)(args + 4) << 32);
			break;
		}
		args += bytes;
		return value;
	};

	while (*fmt) {
		const char *old_fmt = fmt;
		int read = format_decode(fmt, &spec);
		unsigned long long num;

		fmt += read;
		switch (spec.type) {
		case FORMAT_TYPE_NONE:
			if (str < end) {
				size_t copy = min((size_t)read, (size_t)(end - str));
				memcpy(str, old_fmt, copy);
			}
			str += read;
			break;
		case FORMAT_TYPE_WIDTH:
			set_field_width(&spec, (int)get(4));
			break;
		case FORMAT_TYPE_PRECISION:
			set_precision(&spec, (int)get(4));
			break;
		case FORMAT_TYPE_CHAR: {
			int pad = spec.field_width - 1;
			if (!(spec.flags & LEFT)) {
				str = emit_n(str, end, ' ', pad);
				pad = 0;
			}
			str = emit(str, end, (char)get(1));
			str = emit_n(str, end, ' ', pad);
			break;
		}
		case FORMAT_TYPE_STR: {
			const char *s = args;
			args += strlen(s) + 1;
			str = string(str, end, s, spec);
			break;
		}
		case FORMAT_TYPE_PTR:
			if (ptr_prints_value(*fmt)) {
				str = pointer(fmt, str, end, (void *)(unsigned long)get(8), spec);
			} else {
				/* Rendered when stored: copy what fits, count it all, step past it. */
				size_t len = strlen(args);
				if (str < end)
					memcpy(str, args, min(len, (size_t)(end - str)));
				str += len;
				args += len + 1;
			}
			while (isalnum(*fmt))
				fmt++;
			break;
		case FORMAT_TYPE_PERCENT_CHAR:
			str = emit(str, end, '%');
			break;
		case FORMAT_TYPE_INVALID:
			goto out;
		default:
			switch (spec.type) {
			case FORMAT_TYPE_LONG_LONG:
			case FORMAT_TYPE_ULONG:
			case FORMAT_TYPE_LONG:
			case FORMAT_TYPE_SIZE_T:
			case FORMAT_TYPE_PTRDIFF:
				num = get(8);
				break;
			case FORMAT_TYPE_UBYTE:
				num = (unsigned char)get(1);
				break;
			case FORMAT_TYPE_BYTE:
				num = (signed char)get(1);
				break;
			case FORMAT_TYPE_USHORT:
				num = (unsigned short)get(2);
				break;
			case FORMAT_TYPE_SHORT:
				num = (short)get(2);
				break;
			case FORMAT_TYPE_INT:
				num = (int)get(4);
				break;
			default:
				num = (unsigned int)get(4);
				break;
			}
			str = number(str, end, num, spec);
			break;
		}
	}
out:
	terminate(str, end, size);
	return str - buf;
}


/*
 * The scanner. Stores one value per conversion and returns how many were stored; the first
 * mismatch, an unknown conversion or the end of the input ends the scan. Integers are read by
 * the lenient parser: digits beyond the 64-bit range wrap, and the value is then cut to the size
 * the qualifier names, as the C conversions do.
 */
int vsscanf(const char *buf, const char *fmt, va_list args)
{
	const char *str = buf;
	int num = 0;

	while (*fmt) {
		/* White space in the format matches any amount of white space, none included. */
		if (isspace(*fmt)) {
			fmt = skip_spaces(++fmt);
			str = skip_spaces(str);
		}
		if (*fmt != '%' && *fmt) {
			if (*fmt++ != *str++)
				break;
			continue;
		}
		if (!*fmt)
			break;
		++fmt;

		/* Suppressed conversion: skip its letters and one input word. */
		if (*fmt == '*') {
			if (!*str)
				break;
			while (!isspace(*fmt) && *fmt != '%' && *fmt) {
				if (*fmt++ == '[')
					return num;
			}
			while (!isspace(*str) && *str)
				str++;
			continue;
		}

		int field_width = -1;
		if (isdigit(*fmt)) {
			long w = 0;
			while (isdigit(*fmt) && w <= INT_MAX)
				w = w * 10 + (*fmt++ - '0');
			if (w == 0 || w > INT_MAX)
				break;
			field_width = (int)w;
		}

		int qualifier = -1;
		if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L' || *fmt == 'z') {
			qualifier = *fmt++;
			if (qualifier == *fmt) {
				if (qualifier == 'h') {
					qualifier = 'H';
					fmt++;
				} else if (qualifier == 'l') {
					qualifier = 'L';
					fmt++;
				}
			}
		}
		if (!*fmt)
			break;

		if (*fmt == 'n') {
			*va_arg(args, int *) = (int)(str - buf);
			++fmt;
			continue;
		}
		if (!*str)
			break;

		unsigned int base = 10;
		bool is_sign = false;
		switch (*fmt++) {
		case 'c': {
			char *s = va_arg(args, char *);
			if (field_width == -1)
				field_width = 1;
			do {
				*s++ = *str++;
			} while (--field_width > 0 && *str);
			num++;
			continue;
		}
		case 's': {
			char *s = va_arg(args, char *);
			if (field_width == -1)
				field_width = 32767;
			str = skip_spaces(str);
			while (*str && !isspace(*str) && field_width--)
				*s++ = *str++;
			*s = '\0';
			num++;
			continue;
		}
		case '[': {
			char *s = va_arg(args, char *);
			u64 set[4] = {};
			unsigned int len = 0;
			/* Without a width the destination could be overrun: refuse. */
			if (field_width == -1)
				return num;
			bool negate = *fmt == '^';
			if (negate)
				++fmt;
			for (; *fmt && *fmt != ']'; ++fmt, ++len) {
				unsigned char c = (unsigned char)*fmt;
				set[c / 64] |= 1ULL << (c % 64);
			}
			if (!*fmt || !len)
				return num;
			++fmt;
			if (negate) {
				for (auto &w : set)
					w = ~w;
				set[0] &= ~1ULL; /* the terminator is never part of the field */
			}
			auto in_set = [&set](char ch) {
				unsigned char c = (unsigned char)ch;
				return (set[c / 64] >> (c % 64)) & 1;
			};
			if (!in_set(*str))
				return num;
			while (in_set(*str) && field_width--)
				*s++ = *str++;
			*s = '\0';
			num++;
			continue;
		}
		case 'o':
			base = 8;
			break;
		case 'x':
		case 'X':
			base = 16;
			break;
		case 'i':
			base = 0;
			is_sign = true;
			break;
		case 'd':
			is_sign = true;
			break;
		case 'u':
			break;
		case '%':
			if (*str++ != '%')
				return num;
			continue;
		default:
			return num;
		}

		str = skip_spaces(str);
		char digit = *str;
		bool negative = is_sign && digit == '-';
		if (negative) {
			/* A field holding only the sign has no digits. */
			if (field_width == 1)
				break;
			digit = str[1];
		}
		if (!digit || (base == 16 && !isxdigit(digit)) || (base != 16 && !isdigit(digit)) ||
		    (base == 8 && digit > '7'))
			break;

		size_t limit = field_width >= 0 ? (size_t)field_width : INT_MAX;
		char *next;
		unsigned long long v;
		if (negative)
			v = -simple_strntoull(str + 1, limit - 1, &next, base);
		else
			v = simple_strntoull(str, limit, &next, base);

		switch (qualifier) {
		case 'H':
			if (is_sign)
				*va_arg(args, signed char *) = (signed char)v;
			else
				*va_arg(args, unsigned char *) = (unsigned char)v;
			break;
		case 'h':
			if (is_sign)
				*va_arg(args, short *) = (short)v;
			else
				*va_arg(args, unsigned short *) = (unsigned short)v;
			break;
		case 'l':
			if (is_sign)
				*va_arg(args, long *) = (long)v;
			else
				*va_arg(args, unsigned long *) = (unsigned long)v;
			break;
		case 'L':
			if (is_sign)
				*va_arg(args, long long *) = (long long)v;
			else
				*va_arg(args, unsigned long long *) = v;
			break;
		case 'z':
			*va_arg(args, size_t *) = (size_t)v;
			break;
		default:
			if (is_sign)
				*va_arg(args, int *) = (int)v;
			else
				*va_arg(args, unsigned int *) = (unsigned int)v;
			break;
		}
		num++;
		str = next;
	}
	return num;
}

int sscanf(const char *buf, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int i = vsscanf(buf, fmt, args);
	va_end(args);
	return i;
}

}
