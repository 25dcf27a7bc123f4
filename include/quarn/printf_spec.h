/*
 * The printf engine's internals, shared by the format driver (lib/vsprintf.cpp), the %p
 * printers (lib/vsprintf_pointer.cpp) and the binary printf pair. Every printer writes into the
 * window [buf, end): it stores a byte only while the position is below end, always advances
 * the position as if it had stored it, and returns the new position.
 */
#pragma once
#include <quarn/types.h>

enum format_type : u8 {
	FORMAT_TYPE_NONE,         /* literal run, or nothing decoded yet */
	FORMAT_TYPE_WIDTH,        /* "*": the width is the next argument */
	FORMAT_TYPE_PRECISION,    /* ".*": the precision is the next argument */
	FORMAT_TYPE_CHAR,
	FORMAT_TYPE_STR,
	FORMAT_TYPE_PTR,
	FORMAT_TYPE_PERCENT_CHAR,
	FORMAT_TYPE_INVALID,
	FORMAT_TYPE_LONG_LONG,
	FORMAT_TYPE_ULONG,
	FORMAT_TYPE_LONG,
	FORMAT_TYPE_UBYTE,
	FORMAT_TYPE_BYTE,
	FORMAT_TYPE_USHORT,
	FORMAT_TYPE_SHORT,
	FORMAT_TYPE_UINT,
	FORMAT_TYPE_INT,
	FORMAT_TYPE_SIZE_T,
	FORMAT_TYPE_PTRDIFF,
};

/* Flag bits of printf_spec::flags. SIGN is 1 so that unsigned type + SIGN is the signed type. */
enum : u8 {
	SIGN = 0x01,
	LEFT = 0x02,
	PLUS = 0x04,
	SPACE = 0x08,
	ZEROPAD = 0x10,
	SMALL = 0x20,   /* lower-case hexadecimal letters and "x" */
	SPECIAL = 0x40, /* "0x" or "0" prefix */
};

/* One conversion specification, passed by value: five fields in one 64-bit word. */
struct printf_spec {
	unsigned int type : 8;      /* format_type */
	signed int field_width : 24; /* -1: none given */
	unsigned int flags : 8;
	unsigned int base : 8;
	signed int precision : 16;  /* -1: none given */
} __packed;
static_assert(sizeof(struct printf_spec) == 8, "printf_spec packs into 64 bits");

#define FIELD_WIDTH_MAX ((1 << 23) - 1)
#define PRECISION_MAX   ((1 << 15) - 1)

constexpr printf_spec make_printf_spec(int width, u8 flags, u8 base, int precision)
{
	printf_spec s{};
	s.type = FORMAT_TYPE_NONE;
	s.field_width = width;
	s.flags = flags;
	s.base = base;
	s.precision = precision;
	return s;
}

/*
 * Digit tables of the printers (kept private here so the printers depend on nothing else;
 * the same digits as the library's hex_asc and hex_asc_upper).
 */
inline constexpr char printf_hex_lower[] = "0123456789abcdef";
inline constexpr char printf_hex_upper[] = "0123456789ABCDEF";

/* Two hexadecimal digits of a byte into buf; returns buf + 2. */
static inline char *printf_hex_pack(char *buf, u8 byte, bool upper = false)
{
	const char *digits = upper ? printf_hex_upper : printf_hex_lower;
	*buf++ = digits[byte >> 4];
	*buf++ = digits[byte & 0x0f];
	return buf;
}

/* Decodes the next literal run or conversion of fmt into spec; returns the bytes consumed. */
int format_decode(const char *fmt, struct printf_spec *spec);
void set_field_width(struct printf_spec *spec, int width);
void set_precision(struct printf_spec *spec, int prec);

char *number(char *buf, char *end, unsigned long long num, struct printf_spec spec);
char *special_hex_number(char *buf, char *end, unsigned long long num, int size);
char *string(char *buf, char *end, const char *s, struct printf_spec spec);
char *string_nocheck(char *buf, char *end, const char *s, struct printf_spec spec);
char *widen_string(char *buf, int n, char *end, struct printf_spec spec);
/* A fixed message under the caller's spec, cut at 16 characters when no precision was given. */
char *error_string(char *buf, char *end, const char *s, struct printf_spec spec);
/* The message for a pointer that must not be dereferenced ("(null)", "(efault)"), or null. */
const char *check_pointer_msg(const void *ptr);
/* Prints that message and returns -EFAULT for a bad pointer; 0 when ptr may be used. */
int check_pointer(char **buf, char *end, const void *ptr, struct printf_spec spec);

/* %p dispatch: fmt points at the first letter after 'p'. */
char *pointer(const char *fmt, char *buf, char *end, void *ptr, struct printf_spec spec);

/* Decimal digits of num, least significant first; returns the position after the last. */
char *put_dec(char *buf, unsigned long long num);
