/* Hexadecimal digits, text <-> byte conversion, and hex dump lines for the log. */
#pragma once
#include <quarn/types.h>

extern "C" {
extern const char hex_asc[];
extern const char hex_asc_upper[];
}

#define hex_asc_lo(x)       hex_asc[((x) & 0x0f)]
#define hex_asc_hi(x)       hex_asc[((x) & 0xf0) >> 4]
#define hex_asc_upper_lo(x) hex_asc_upper[((x) & 0x0f)]
#define hex_asc_upper_hi(x) hex_asc_upper[((x) & 0xf0) >> 4]

/* Two lower-case digits of byte into buf; returns buf + 2. */
static inline char *hex_byte_pack(char *buf, u8 byte)
{
	*buf++ = hex_asc_hi(byte);
	*buf++ = hex_asc_lo(byte);
	return buf;
}

static inline char *hex_byte_pack_upper(char *buf, u8 byte)
{
	*buf++ = hex_asc_upper_hi(byte);
	*buf++ = hex_asc_upper_lo(byte);
	return buf;
}

/* 0..15 for a hexadecimal digit of either case, -1 for anything else. */
int hex_to_bin(char ch);
/* count bytes from 2 x count digits; -EINVAL at the first bad pair (earlier bytes stay written). */
[[nodiscard]] int hex2bin(u8 *dst, const char *src, size_t count);
/* 2 x count lower-case digits, no terminator; returns dst + 2 x count. */
char *bin2hex(char *dst, const void *src, size_t count);

/*
 * Formats up to one row (16 or 32 bytes) of buf as groups of 1, 2, 4 or 8 bytes, optionally
 * followed by an ASCII column. Returns the length written, or on overflow the length needed
 * (the text is then terminated where it stopped).
 */
int hex_dump_to_buffer(const void *buf, size_t len, int rowsize, int groupsize, char *linebuf,
		       size_t linebuflen, bool ascii);

enum {
	DUMP_PREFIX_NONE,
	DUMP_PREFIX_ADDRESS,
	DUMP_PREFIX_OFFSET,
};

/* Logs buf as hex dump lines, one record per row, at `level` (a KERN_* string). */
void print_hex_dump(const char *level, const char *prefix_str, int prefix_type, int rowsize,
		    int groupsize, const void *buf, size_t len, bool ascii);
