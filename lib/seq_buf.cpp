/* Sequence buffers: bounded text accumulation with a sticky overflow mark. */
#include <quarn/kernel.h>
#include <quarn/string.h>
#include <quarn/hexdump.h>
#include <quarn/seq_buf.h>
#include <quarn/uaccess.h>

namespace {
/* A write of len bytes fits when it does not pass the end of the buffer. */
bool seq_buf_can_fit(const struct seq_buf *s, size_t len)
{
	return s->len + len <= s->size;
}

/* A buffer of size 0 is a caller error, reported on every write. */
bool seq_buf_check_size(const struct seq_buf *s)
{
	return !WARN_ON(s->size == 0);
}
}

int seq_buf_vprintf(struct seq_buf *s, const char *fmt, va_list args)
{
	seq_buf_check_size(s);
	if (s->len < s->size) {
		int len = vsnprintf(s->buffer + s->len, s->size - s->len, fmt, args);
		if (s->len + len < s->size) {
			s->len += len;
			return 0;
		}
	}
	seq_buf_set_overflow(s);
	return -1;
}

int seq_buf_printf(struct seq_buf *s, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int ret = seq_buf_vprintf(s, fmt, ap);
	va_end(ap);
	return ret;
}

int seq_buf_bprintf(struct seq_buf *s, const char *fmt, const u32 *binary)
{
	seq_buf_check_size(s);
	if (s->len < s->size) {
		int ret = bstr_printf(s->buffer + s->len, s->size - s->len, fmt, binary);
		if (s->len + ret < s->size) {
			s->len += ret;
			return 0;
		}
	}
	seq_buf_set_overflow(s);
	return -1;
}

int seq_buf_puts(struct seq_buf *s, const char *str)
{
	size_t len = strlen(str);

	seq_buf_check_size(s);
	/* Room for the terminator too; it is stored but not counted. */
	if (seq_buf_can_fit(s, len + 1)) {
		memcpy(s->buffer + s->len, str, len + 1);
		s->len += len;
		return 0;
	}
	seq_buf_set_overflow(s);
	return -1;
}

int seq_buf_putc(struct seq_buf *s, unsigned char c)
{
	seq_buf_check_size(s);
	if (seq_buf_can_fit(s, 1)) {
		s->buffer[s->len++] = c;
		return 0;
	}
	seq_buf_set_overflow(s);
	return -1;
}

int seq_buf_putmem(struct seq_buf *s, const void *mem, unsigned int len)
{
	seq_buf_check_size(s);
	if (seq_buf_can_fit(s, len)) {
		memcpy(s->buffer + s->len, mem, len);
		s->len += len;
		return 0;
	}
	seq_buf_set_overflow(s);
	return -1;
}

#define MAX_MEMHEX_BYTES 8U
#define HEX_CHARS        (MAX_MEMHEX_BYTES * 2 + 1)

int seq_buf_putmem_hex(struct seq_buf *s, const void *mem, unsigned int len)
{
	char hex[HEX_CHARS];
	const u8 *data = (const u8 *)mem;

	seq_buf_check_size(s);
	while (len) {
		unsigned int start_len = min(len, MAX_MEMHEX_BYTES);
		unsigned int j = 0;

		for (int i = start_len - 1; i >= 0; i--) {
			hex[j++] = hex_asc_hi(data[i]);
			hex[j++] = hex_asc_lo(data[i]);
		}
		hex[j++] = ' ';

		seq_buf_putmem(s, hex, j);
		if (seq_buf_has_overflowed(s))
			return -1;

		len -= start_len;
		data += start_len;
	}
	return 0;
}

int seq_buf_to_user(struct seq_buf *s, user_ptr<char> ubuf, int cnt)
{
	if (!cnt)
		return 0;

	size_t len = seq_buf_used(s);
	if (len <= (size_t)s->readpos)
		return -EBUSY;

	len -= s->readpos;
	if ((size_t)cnt > len)
		cnt = len;
	unsigned long not_copied = copy_to_user(ubuf, s->buffer + s->readpos, cnt);
	if (not_copied == (unsigned long)cnt)
		return -EFAULT;

	cnt -= not_copied;
	s->readpos += cnt;
	return cnt;
}
