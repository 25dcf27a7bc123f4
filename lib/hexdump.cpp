/* Hexadecimal conversion, the hex dump line formatter and the multi-line log dump. */
#include <quarn/kernel.h>
#include <quarn/string.h>
#include <quarn/ctype.h>
#include <quarn/hexdump.h>

extern "C" {
const char hex_asc[] = "0123456789abcdef";
const char hex_asc_upper[] = "0123456789ABCDEF";
}

int hex_to_bin(char ch)
{
	if (ch >= '0' && ch <= '9')
		return ch - '0';
	ch = tolower(ch);
	if (ch >= 'a' && ch <= 'f')
		return ch - 'a' + 10;
	return -1;
}

int hex2bin(u8 *dst, const char *src, size_t count)
{
	while (count--) {
		int hi = hex_to_bin(*src++);
		if (hi < 0)
			return -EINVAL;
		int lo = hex_to_bin(*src++);
		if (lo < 0)
			return -EINVAL;
		*dst++ = (u8)((hi << 4) | lo);
	}
	return 0;
}

char *bin2hex(char *dst, const void *src, size_t count)
{
	const u8 *p = (const u8 *)src;

	while (count--)
		dst = hex_byte_pack(dst, *p++);
	return dst;
}

namespace {
template <typename T> T get_unaligned_host(const u8 *p)
{
	T v;
	memcpy(&v, p, sizeof(v));
	return v;
}
}

int hex_dump_to_buffer(const void *buf, size_t len, int rowsize, int groupsize, char *linebuf,
		       size_t linebuflen, bool ascii)
{
	const u8 *ptr = (const u8 *)buf;
	int ngroups, ascii_column, j;
	size_t lx = 0;

	if (rowsize != 16 && rowsize != 32)
		rowsize = 16;
	if (len > (size_t)rowsize)
		len = rowsize;
	if (groupsize <= 0 || groupsize > 8 || (groupsize & (groupsize - 1)) || (len % groupsize) != 0)
		groupsize = 1;

	ngroups = len / groupsize;
	ascii_column = rowsize * 2 + rowsize / groupsize + 1;

	if (!linebuflen)
		goto overflow1;
	if (!len)
		goto nil;

	if (groupsize == 8 || groupsize == 4 || groupsize == 2) {
		for (j = 0; j < ngroups; j++) {
			const u8 *g = ptr + j * groupsize;
			const char *sep = j ? " " : "";
			int ret;

			if (groupsize == 8)
				ret = snprintf(linebuf + lx, linebuflen - lx, "%s%16.16llx", sep,
					       (unsigned long long)get_unaligned_host<u64>(g));
			else if (groupsize == 4)
				ret = snprintf(linebuf + lx, linebuflen - lx, "%s%8.8x", sep,
					       get_unaligned_host<u32>(g));
			else
				ret = snprintf(linebuf + lx, linebuflen - lx, "%s%4.4x", sep,
					       get_unaligned_host<u16>(g));
			if ((size_t)ret >= linebuflen - lx)
				goto overflow1;
			lx += ret;
		}
	} else {
		for (j = 0; j < (int)len; j++) {
			if (linebuflen < lx + 2)
				goto overflow2;
			u8 ch = ptr[j];
			linebuf[lx++] = hex_asc_hi(ch);
			if (linebuflen < lx + 2)
				goto overflow2;
			linebuf[lx++] = hex_asc_lo(ch);
			if (linebuflen < lx + 2)
				goto overflow2;
			linebuf[lx++] = ' ';
		}
		if (j)
			lx--;
	}
	if (!ascii)
		goto nil;

	while (lx < (size_t)ascii_column) {
		if (linebuflen < lx + 2)
			goto overflow2;
		linebuf[lx++] = ' ';
	}
	for (j = 0; j < (int)len; j++) {
		if (linebuflen < lx + 2)
			goto overflow2;
		u8 ch = ptr[j];
		linebuf[lx++] = (isascii(ch) && isprint(ch)) ? ch : '.';
	}
nil:
	linebuf[lx] = '\0';
	return lx;
overflow2:
	linebuf[lx++] = '\0';
overflow1:
	return ascii ? ascii_column + (int)len : (groupsize * 2 + 1) * ngroups - 1;
}

void print_hex_dump(const char *level, const char *prefix_str, int prefix_type, int rowsize,
		    int groupsize, const void *buf, size_t len, bool ascii)
{
	const u8 *ptr = (const u8 *)buf;
	/* The longest line: 32 bytes as single-byte groups (96 characters) plus the ASCII column. */
	char linebuf[32 * 3 + 2 + 32 + 1];

	if (rowsize != 16 && rowsize != 32)
		rowsize = 16;

	for (size_t i = 0; i < len; i += rowsize) {
		size_t linelen = min(len - i, (size_t)rowsize);

		hex_dump_to_buffer(ptr + i, linelen, rowsize, groupsize, linebuf, sizeof(linebuf),
				   ascii);

		switch (prefix_type) {
		case DUMP_PREFIX_ADDRESS:
			printk("%s%s%p: %s\n", level, prefix_str, ptr + i, linebuf);
			break;
		case DUMP_PREFIX_OFFSET:
			printk("%s%s%.8zx: %s\n", level, prefix_str, i, linebuf);
			break;
		default:
			printk("%s%s%s\n", level, prefix_str, linebuf);
			break;
		}
	}
}
