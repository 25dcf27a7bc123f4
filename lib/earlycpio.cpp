/*
 * Early cpio search: walks the "newc" headers (magic 070701, or 070702 with a checksum) of an
 * archive in memory and returns the first regular file below a path prefix, without copying or
 * allocating. Every field is checked against the buffer before it is used.
 */
#include <quarn/earlycpio.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/string.h>

namespace {

enum cpio_field {
	C_MAGIC,
	C_INO,
	C_MODE,
	C_UID,
	C_GID,
	C_NLINK,
	C_MTIME,
	C_FILESIZE,
	C_MAJ,
	C_MIN,
	C_RMAJ,
	C_RMIN,
	C_NAMESIZE,
	C_CHKSUM,
	C_NFIELDS
};

constexpr size_t CPIO_HEADER_SIZE = 110;
constexpr unsigned int S_IFMT_BITS = 0170000;
constexpr unsigned int S_IFREG_BITS = 0100000;

int hex_digit(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	c = (char)(c | 0x20);
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	return -1;
}

/* The header's fields at @p (110 bytes available); false on a character that is not hex. */
bool parse_header(const char *p, unsigned int ch[C_NFIELDS])
{
	for (int i = 0; i < C_NFIELDS; i++) {
		int digits = i == C_MAGIC ? 6 : 8;
		unsigned int v = 0;
		while (digits--) {
			int d = hex_digit(*p++);
			if (d < 0)
				return false;
			v = (v << 4) | (unsigned int)d;
		}
		ch[i] = v;
	}
	return true;
}

} // namespace

struct cpio_data find_cpio_data(const char *path, void *data, size_t len, long *nextoff)
{
	struct cpio_data cd = { nullptr, 0, "" };
	const char *const start = static_cast<const char *>(data);
	const size_t mypathsize = strlen(path);
	unsigned int ch[C_NFIELDS];
	size_t off = 0;  /* of the current header from start; len - off bytes remain */

	while (len - off > CPIO_HEADER_SIZE) {
		const char *p = start + off;

		/* Headers are 4-byte aligned; NUL padding between archives is skipped. */
		if (!*p) {
			off += 4;
			continue;
		}

		if (!parse_header(p, ch))
			break;
		if (ch[C_MAGIC] != 0x070701 && ch[C_MAGIC] != 0x070702)
			break;

		/* Offsets are computed in 64 bits from the start: they cannot wrap. */
		u64 name_off = off + CPIO_HEADER_SIZE;
		u64 data_off = ALIGN(name_off + ch[C_NAMESIZE], 4);
		u64 next_off = ALIGN(data_off + ch[C_FILESIZE], 4);
		if (next_off > len)
			break;

		const char *name = start + name_off;
		if ((ch[C_MODE] & S_IFMT_BITS) == S_IFREG_BITS && ch[C_NAMESIZE] >= mypathsize &&
		    !memcmp(name, path, mypathsize)) {
			size_t rest = ch[C_NAMESIZE] - mypathsize;

			if (nextoff)
				*nextoff = (long)next_off;
			if (rest >= MAX_CPIO_FILE_NAME)
				pr_warn("File %.*s exceeding MAX_CPIO_FILE_NAME [%d]\n",
					(int)strnlen(name, ch[C_NAMESIZE]), name, MAX_CPIO_FILE_NAME);
			/* The rest of the name, within its field and cut at its end. */
			size_t n = strnlen(name + mypathsize, rest);
			if (n > MAX_CPIO_FILE_NAME - 1)
				n = MAX_CPIO_FILE_NAME - 1;
			memcpy(cd.name, name + mypathsize, n);
			cd.name[n] = '\0';
			cd.data = const_cast<char *>(start + data_off);
			cd.size = ch[C_FILESIZE];
			return cd;
		}
		off = (size_t)next_off;
	}
	return cd;
}
