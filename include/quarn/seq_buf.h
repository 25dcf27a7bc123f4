/*
 * A text accumulator over a caller's buffer. Once a write does not fit, the buffer is marked
 * overflowed (len = size + 1) and every later write is refused. One writer at a time.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/user_ptr.h>
#include <quarn/uaccess.h>

struct seq_buf {
	char *buffer;
	size_t size;
	size_t len;      /* bytes used; size + 1 once overflowed */
	loff_t readpos;  /* bytes already handed to user space */
};

static inline void seq_buf_clear(struct seq_buf *s)
{
	s->len = 0;
	s->readpos = 0;
}

static inline void seq_buf_init(struct seq_buf *s, char *buf, size_t size)
{
	s->buffer = buf;
	s->size = size;
	seq_buf_clear(s);
}

static inline bool seq_buf_has_overflowed(const struct seq_buf *s)
{
	return s->len > s->size;
}

static inline void seq_buf_set_overflow(struct seq_buf *s)
{
	s->len = s->size + 1;
}

/* Bytes still free (0 once overflowed). */
static inline size_t seq_buf_buffer_left(const struct seq_buf *s)
{
	if (seq_buf_has_overflowed(s))
		return 0;
	return s->size - s->len;
}

/* The used length: never more than size. */
static inline size_t seq_buf_used(const struct seq_buf *s)
{
	return s->len < s->size ? s->len : s->size;
}

/* Results: 0, or -1 after marking the buffer overflowed. */
__printf(2, 3) int seq_buf_printf(struct seq_buf *s, const char *fmt, ...);
__printf(2, 0) int seq_buf_vprintf(struct seq_buf *s, const char *fmt, va_list args);
int seq_buf_bprintf(struct seq_buf *s, const char *fmt, const u32 *binary);
int seq_buf_puts(struct seq_buf *s, const char *str);
int seq_buf_putc(struct seq_buf *s, unsigned char c);
int seq_buf_putmem(struct seq_buf *s, const void *mem, unsigned int len);
/* Chunks of up to 8 bytes, each printed last byte first, followed by a space. */
int seq_buf_putmem_hex(struct seq_buf *s, const void *mem, unsigned int len);
/* Bytes copied, 0 for cnt 0, -EBUSY when nothing is left after readpos, -EFAULT on a fault. */
int seq_buf_to_user(struct seq_buf *s, user_ptr<char> ubuf, int cnt);

/* These two wait for path names and sequence files. */
struct path;
struct seq_file;
int seq_buf_path(struct seq_buf *s, const struct path *path, const char *esc);
int seq_buf_print_seq(struct seq_file *m, struct seq_buf *s);
