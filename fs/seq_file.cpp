/*
 * Sequential files: an iterator over kernel records turned into a readable, seekable text
 * file. The library owns a private buffer per open file, runs the provider's start, next,
 * stop and show under the per-file mutex and grows the buffer by doubling when one record
 * does not fit.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bootsteps.h>
#include <quarn/seq_file.h>
#include <quarn/fs.h>
#include <quarn/dcache.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/string_helpers.h>
#include <quarn/hexdump.h>
#include <quarn/uaccess.h>
#include <quarn/err.h>
#include <quarn/bug.h>
#include <quarn/rculist.h>
#include <quarn/cpumask.h>
#include <quarn/percpu.h>
#include <quarn/fs_struct.h>
#include <quarn/sched.h>
#include "internal.h"

static struct kmem_cache *seq_file_cache;

static void seq_set_overflow(struct seq_file *m) { m->count = m->size; }

static void *seq_buf_alloc(unsigned long size)
{
	if (size > SEQ_MAX_BUF)
		return nullptr;
	return kvmalloc(size, GFP_KERNEL_ACCOUNT);
}

int seq_open(struct file *file, const struct seq_operations *op)
{
	WARN_ON(file->private_data);
	struct seq_file *p = (struct seq_file *)kmem_cache_zalloc(seq_file_cache, GFP_KERNEL);
	if (!p)
		return -ENOMEM;
	file->private_data = p;
	mutex_init(&p->lock);
	p->op = op;
	p->file = file;
	file->f_version = 0;
	/* Sequential files are read from one stream position; pwrite means nothing here. */
	file->f_mode &= ~FM_PWRITE;
	return 0;
}

/* Re-runs the iterator from the first record up to byte `offset`. */
static int traverse(struct seq_file *m, loff_t offset)
{
	loff_t pos = 0;
	int error = 0;
	m->version = 0;
	m->index = 0;
	m->count = m->from = 0;
	if (!offset)
		return 0;
	if (!m->buf) {
		m->size = PAGE_SIZE;
		m->buf = (char *)seq_buf_alloc(m->size);
		if (!m->buf)
			return -ENOMEM;
	}
	void *p = m->op->start(m, &m->index);
	while (p) {
		error = PTR_ERR_OR_ZERO(p);
		if (error)
			break;
		error = m->op->show(m, p);
		if (error < 0)
			break;
		if (unlikely(error)) {
			error = 0;
			m->count = 0;
		}
		if (seq_has_overflowed(m))
			goto grow;
		p = m->op->next(m, p, &m->index);
		if (pos + (loff_t)m->count > offset) {
			m->from = offset - pos;
			m->count -= m->from;
			break;
		}
		pos += m->count;
		m->count = 0;
		if (pos == offset)
			break;
	}
	m->op->stop(m, p);
	return error;

grow:
	m->op->stop(m, p);
	kvfree(m->buf);
	m->count = 0;
	m->size <<= 1;
	m->buf = (char *)seq_buf_alloc(m->size);
	return m->buf ? -EAGAIN : -ENOMEM;
}

ssize_t seq_read(struct file *file, user_ptr<char> buf, size_t size, loff_t *ppos)
{
	struct seq_file *m = (struct seq_file *)file->private_data;
	size_t copied = 0;
	size_t n;
	void *p;
	int err = 0;

	mutex_lock(&m->lock);
	m->version = file->f_version;

	if (*ppos == 0) {
		m->index = 0;
		m->version = 0;
		m->count = 0;
	}

	if (unlikely(*ppos != m->read_pos)) {
		while ((err = traverse(m, *ppos)) == -EAGAIN)
			;
		if (err) {
			m->read_pos = 0;
			m->version = 0;
			m->index = 0;
			m->count = 0;
			goto done;
		}
		m->read_pos = *ppos;
	}

	if (!m->buf) {
		m->size = PAGE_SIZE;
		m->buf = (char *)seq_buf_alloc(m->size);
		if (!m->buf) {
			err = -ENOMEM;
			goto done;
		}
	}

	/* What the previous call left in the buffer goes out first. */
	if (m->count) {
		n = min(m->count, size);
		if (copy_to_user(buf, m->buf + m->from, n)) {
			err = -EFAULT;
			goto done;
		}
		m->count -= n;
		m->from += n;
		size -= n;
		buf += n;
		copied += n;
		if (!size)
			goto done;
	}

	/* Get at least one record in, growing the buffer until it fits. */
	m->from = 0;
	p = m->op->start(m, &m->index);
	while (1) {
		err = PTR_ERR_OR_ZERO(p);
		if (!p || err)
			break;
		err = m->op->show(m, p);
		if (err < 0)
			break;
		if (unlikely(err))
			m->count = 0;
		if (unlikely(!m->count)) {
			p = m->op->next(m, p, &m->index);
			continue;
		}
		if (m->count < m->size)
			goto fill;
		m->op->stop(m, p);
		kvfree(m->buf);
		m->count = 0;
		m->size <<= 1;
		m->buf = (char *)seq_buf_alloc(m->size);
		if (!m->buf) {
			err = -ENOMEM;
			goto done;
		}
		m->version = 0;
		p = m->op->start(m, &m->index);
	}
	m->op->stop(m, p);
	m->count = 0;
	goto done;

fill:
	/* Then as many further records as fit in the buffer and the request. */
	while (1) {
		size_t offs = m->count;
		loff_t pos = m->index;
		p = m->op->next(m, p, &m->index);
		if (pos == m->index)
			m->index++; /* a next that did not advance must not loop forever */
		if (!p || IS_ERR(p)) {
			err = PTR_ERR_OR_ZERO(p);
			break;
		}
		if (m->count >= size)
			break;
		err = m->op->show(m, p);
		if (seq_has_overflowed(m) || err) {
			m->count = offs;
			if (likely(err <= 0))
				break;
		}
	}
	m->op->stop(m, p);
	n = min(m->count, size);
	if (copy_to_user(buf, m->buf, n)) {
		err = -EFAULT;
		goto done;
	}
	copied += n;
	m->count -= n;
	m->from = n;
done:
	if (!copied) {
		copied = (size_t)err;
	} else {
		*ppos += copied;
		m->read_pos += copied;
	}
	file->f_version = m->version;
	mutex_unlock(&m->lock);
	return (ssize_t)copied;
}

loff_t seq_lseek(struct file *file, loff_t offset, int whence)
{
	struct seq_file *m = (struct seq_file *)file->private_data;
	loff_t retval = -EINVAL;

	mutex_lock(&m->lock);
	m->version = file->f_version;
	switch (whence) {
	case SEEK_CUR:
		offset += file->f_pos;
		[[fallthrough]];
	case SEEK_SET:
		if (offset < 0)
			break;
		retval = offset;
		if (offset != m->read_pos) {
			while ((retval = traverse(m, offset)) == -EAGAIN)
				;
			if (retval) {
				file->f_pos = 0;
				m->read_pos = 0;
				m->version = 0;
				m->index = 0;
				m->count = 0;
			} else {
				m->read_pos = offset;
				retval = file->f_pos = offset;
			}
		} else {
			file->f_pos = offset;
		}
	}
	file->f_version = m->version;
	mutex_unlock(&m->lock);
	return retval;
}

int seq_release(struct inode *inode, struct file *file)
{
	struct seq_file *m = (struct seq_file *)file->private_data;
	kvfree(m->buf);
	kmem_cache_free(seq_file_cache, m);
	return 0;
}

void *__seq_open_private(struct file *f, const struct seq_operations *ops, int psize)
{
	void *priv = kzalloc(psize, GFP_KERNEL_ACCOUNT);
	if (!priv)
		return nullptr;
	if (seq_open(f, ops)) {
		kfree(priv);
		return nullptr;
	}
	((struct seq_file *)f->private_data)->private_ = priv;
	return priv;
}

int seq_open_private(struct file *filp, const struct seq_operations *ops, int psize)
{
	return __seq_open_private(filp, ops, psize) ? 0 : -ENOMEM;
}

int seq_release_private(struct inode *inode, struct file *file)
{
	struct seq_file *seq = (struct seq_file *)file->private_data;
	kfree(seq->private_);
	seq->private_ = nullptr;
	return seq_release(inode, file);
}

static void *single_start(struct seq_file *p, loff_t *pos) { return *pos ? nullptr : SEQ_START_TOKEN; }
static void *single_next(struct seq_file *p, void *v, loff_t *pos)
{
	++*pos;
	return nullptr;
}
static void single_stop(struct seq_file *p, void *v) {}

int single_open(struct file *file, int (*show)(struct seq_file *, void *), void *data)
{
	struct seq_operations *op =
		(struct seq_operations *)kmalloc(sizeof(*op), GFP_KERNEL_ACCOUNT);
	if (!op)
		return -ENOMEM;
	op->start = single_start;
	op->next = single_next;
	op->stop = single_stop;
	op->show = show;
	int res = seq_open(file, op);
	if (!res)
		((struct seq_file *)file->private_data)->private_ = data;
	else
		kfree(op);
	return res;
}

int single_open_size(struct file *file, int (*show)(struct seq_file *, void *), void *data,
		     size_t size)
{
	char *buf = (char *)seq_buf_alloc(size);
	if (!buf)
		return -ENOMEM;
	int ret = single_open(file, show, data);
	if (ret) {
		kvfree(buf);
		return ret;
	}
	struct seq_file *m = (struct seq_file *)file->private_data;
	m->buf = buf;
	m->size = size;
	return 0;
}

int single_release(struct inode *inode, struct file *file)
{
	const struct seq_operations *op = ((struct seq_file *)file->private_data)->op;
	int res = seq_release(inode, file);
	kfree((void *)op);
	return res;
}

size_t seq_get_buf(struct seq_file *m, char **bufp)
{
	BUG_ON(m->count > m->size);
	if (m->count < m->size)
		*bufp = m->buf + m->count;
	else
		*bufp = nullptr;
	return m->size - m->count;
}

void seq_commit(struct seq_file *m, int num)
{
	if (num < 0) {
		m->count = m->size;
	} else {
		BUG_ON(m->count + num > m->size);
		m->count += num;
	}
}

void seq_vprintf(struct seq_file *m, const char *f, va_list args)
{
	if (m->count < m->size) {
		int len = vsnprintf(m->buf + m->count, m->size - m->count, f, args);
		if (m->count + len < m->size) {
			m->count += len;
			return;
		}
	}
	seq_set_overflow(m);
}

void seq_printf(struct seq_file *m, const char *f, ...)
{
	va_list args;
	va_start(args, f);
	seq_vprintf(m, f, args);
	va_end(args);
}

void seq_puts(struct seq_file *m, const char *s)
{
	size_t len = strlen(s);
	if (m->count + len >= m->size) {
		seq_set_overflow(m);
		return;
	}
	memcpy(m->buf + m->count, s, len);
	m->count += len;
}

void seq_putc(struct seq_file *m, char c)
{
	if (m->count >= m->size)
		return;
	m->buf[m->count++] = c;
}

int seq_write(struct seq_file *seq, const void *data, size_t len)
{
	if (seq->count + len < seq->size) {
		memcpy(seq->buf + seq->count, data, len);
		seq->count += len;
		return 0;
	}
	seq_set_overflow(seq);
	return -1;
}

static void seq_put_delimiter(struct seq_file *m, const char *delimiter)
{
	if (delimiter && delimiter[0]) {
		if (delimiter[1] == 0)
			seq_putc(m, delimiter[0]);
		else
			seq_puts(m, delimiter);
	}
}

void seq_put_decimal_ull_width(struct seq_file *m, const char *delimiter, unsigned long long num,
			       unsigned int width)
{
	if (m->count + 2 >= m->size) /* we'll write 2 bytes at least */
		goto overflow;
	seq_put_delimiter(m, delimiter);
	if (!width)
		width = 1;
	if (m->count + width >= m->size)
		goto overflow;
	{
		int len = num_to_str(m->buf + m->count, m->size - m->count, num, width);
		if (!len)
			goto overflow;
		m->count += len;
	}
	return;
overflow:
	seq_set_overflow(m);
}

void seq_put_decimal_ull(struct seq_file *m, const char *delimiter, unsigned long long num)
{
	seq_put_decimal_ull_width(m, delimiter, num, 0);
}

void seq_put_decimal_ll(struct seq_file *m, const char *delimiter, long long num)
{
	if (m->count + 3 >= m->size) /* we'll write 2 bytes at least */
		goto overflow;
	seq_put_delimiter(m, delimiter);
	if (m->count + 2 >= m->size)
		goto overflow;
	{
		unsigned long long mag = (unsigned long long)num;
		if (num < 0) {
			m->buf[m->count++] = '-';
			mag = 0ULL - mag;
		}
		if (mag < 10) {
			m->buf[m->count++] = (char)(mag + '0');
			return;
		}
		int len = num_to_str(m->buf + m->count, m->size - m->count, mag, 0);
		if (!len)
			goto overflow;
		m->count += len;
	}
	return;
overflow:
	seq_set_overflow(m);
}

void seq_put_hex_ll(struct seq_file *m, const char *delimiter, unsigned long long v,
		    unsigned int width)
{
	static const char hex[] = "0123456789abcdef";
	seq_put_delimiter(m, delimiter);
	unsigned int len = 1;
	for (unsigned long long t = v >> 4; t; t >>= 4)
		len++;
	if (len < width)
		len = width;
	if (m->count + len > m->size) {
		seq_set_overflow(m);
		return;
	}
	for (int i = (int)len - 1; i >= 0; i--) {
		m->buf[m->count + i] = hex[v & 0xf];
		v >>= 4;
	}
	m->count += len;
}

void seq_setwidth(struct seq_file *m, size_t size) { m->pad_until = m->count + size; }

void seq_pad(struct seq_file *m, char c)
{
	int size = (int)(m->pad_until - m->count);
	if (size > 0) {
		if (size + m->count > m->size) {
			seq_set_overflow(m);
			return;
		}
		memset(m->buf + m->count, ' ', size);
		m->count += size;
	}
	if (c)
		seq_putc(m, c);
}

void seq_escape(struct seq_file *m, const char *s, const char *esc)
{
	char *buf;
	size_t size = seq_get_buf(m, &buf);
	int ret = string_escape_mem(s, strlen(s), buf, size, ESCAPE_OCTAL, esc);
	seq_commit(m, ret < (int)size ? ret : -1);
}

void seq_escape_mem_ascii(struct seq_file *m, const char *src, size_t isz)
{
	char *buf;
	size_t size = seq_get_buf(m, &buf);
	int ret = string_escape_mem_ascii(src, isz, buf, size);
	seq_commit(m, ret < (int)size ? ret : -1);
}

char *mangle_path(char *s, const char *p, const char *esc)
{
	while (s <= p) {
		char c = *p++;
		if (!c)
			return s;
		if (!strchr(esc, c)) {
			*s++ = c;
		} else if (s + 4 > p) {
			break;
		} else {
			*s++ = '\\';
			*s++ = '0' + ((c & 0300) >> 6);
			*s++ = '0' + ((c & 070) >> 3);
			*s++ = '0' + (c & 07);
		}
	}
	return nullptr;
}

/* Moves the text rendered at `p` to the start of the free space, escaping as asked. */
static int seq_mangle_commit(struct seq_file *m, char *buf, char *p, const char *esc)
{
	int res = -1;
	if (!IS_ERR(p)) {
		char *end = mangle_path(buf, p, esc);
		if (end)
			res = (int)(end - buf);
	}
	seq_commit(m, res);
	return res;
}

int seq_path(struct seq_file *m, const struct path *path, const char *esc)
{
	char *buf;
	size_t size = seq_get_buf(m, &buf);
	if (!size) {
		seq_commit(m, -1);
		return -1;
	}
	char *p = d_path(path, buf, (int)size);
	return seq_mangle_commit(m, buf, p, esc);
}

int seq_file_path(struct seq_file *m, struct file *file, const char *esc)
{
	return seq_path(m, &file->f_path, esc);
}

int seq_dentry(struct seq_file *m, struct dentry *dentry, const char *esc)
{
	char *buf;
	size_t size = seq_get_buf(m, &buf);
	if (!size) {
		seq_commit(m, -1);
		return -1;
	}
	char *p = dentry_path(dentry, buf, (int)size);
	return seq_mangle_commit(m, buf, p, esc);
}

int seq_path_root(struct seq_file *m, const struct path *path, const struct path *root,
		  const char *esc)
{
	char *buf;
	size_t size = seq_get_buf(m, &buf);
	int res = -ENAMETOOLONG;
	if (size) {
		bool unreachable = false;
		char *p = d_path_cwd(path, root, buf, (int)size, &unreachable);
		if (!IS_ERR(p) && unreachable)
			return 1;
		if (IS_ERR(p)) {
			res = (int)PTR_ERR(p);
		} else {
			char *end = mangle_path(buf, p, esc);
			res = end ? (int)(end - buf) : -ENAMETOOLONG;
		}
	}
	seq_commit(m, res);
	return res < 0 && res != -ENAMETOOLONG ? res : 0;
}

void seq_hex_dump(struct seq_file *m, const char *prefix_str, int prefix_type, int rowsize,
		  int groupsize, const void *buf, size_t len, bool ascii)
{
	const u8 *ptr = (const u8 *)buf;
	if (rowsize != 16 && rowsize != 32)
		rowsize = 16;
	for (size_t i = 0; i < len && !seq_has_overflowed(m); i += rowsize) {
		size_t linelen = min(len - i, (size_t)rowsize);
		size_t remaining = len - i;
		(void)remaining;
		switch (prefix_type) {
		case DUMP_PREFIX_ADDRESS:
			seq_printf(m, "%s%p: ", prefix_str, ptr + i);
			break;
		case DUMP_PREFIX_OFFSET:
			seq_printf(m, "%s%.8x: ", prefix_str, (unsigned int)i);
			break;
		default:
			seq_printf(m, "%s", prefix_str);
			break;
		}
		char *dst;
		size_t size = seq_get_buf(m, &dst);
		int ret = hex_dump_to_buffer(ptr + i, linelen, rowsize, groupsize, dst, size, ascii);
		seq_commit(m, ret < (int)size ? ret : -1);
		seq_putc(m, '\n');
	}
}

struct list_head *seq_list_start(struct list_head *head, loff_t pos)
{
	struct list_head *lh;
	for (lh = head->next; lh != head; lh = lh->next)
		if (pos-- == 0)
			return lh;
	return nullptr;
}

struct list_head *seq_list_start_head(struct list_head *head, loff_t pos)
{
	if (!pos)
		return head;
	return seq_list_start(head, pos - 1);
}

struct list_head *seq_list_next(void *v, struct list_head *head, loff_t *ppos)
{
	struct list_head *lh = ((struct list_head *)v)->next;
	++*ppos;
	return lh == head ? nullptr : lh;
}

struct hlist_node *seq_hlist_start(struct hlist_head *head, loff_t pos)
{
	for (struct hlist_node *node = head->first; node; node = node->next)
		if (pos-- == 0)
			return node;
	return nullptr;
}

struct hlist_node *seq_hlist_start_head(struct hlist_head *head, loff_t pos)
{
	if (!pos)
		return (struct hlist_node *)SEQ_START_TOKEN;
	return seq_hlist_start(head, pos - 1);
}

struct hlist_node *seq_hlist_next(void *v, struct hlist_head *head, loff_t *ppos)
{
	struct hlist_node *node = (struct hlist_node *)v;
	++*ppos;
	if (v == SEQ_START_TOKEN)
		return head->first;
	return node->next;
}

struct hlist_node *seq_hlist_start_rcu(struct hlist_head *head, loff_t pos)
{
	for (struct hlist_node *node = rcu_dereference(head->first); node;
	     node = rcu_dereference(node->next))
		if (pos-- == 0)
			return node;
	return nullptr;
}

struct hlist_node *seq_hlist_start_head_rcu(struct hlist_head *head, loff_t pos)
{
	if (!pos)
		return (struct hlist_node *)SEQ_START_TOKEN;
	return seq_hlist_start_rcu(head, pos - 1);
}

struct hlist_node *seq_hlist_next_rcu(void *v, struct hlist_head *head, loff_t *ppos)
{
	struct hlist_node *node = (struct hlist_node *)v;
	++*ppos;
	if (v == SEQ_START_TOKEN)
		return rcu_dereference(head->first);
	return rcu_dereference(node->next);
}

struct hlist_node *seq_hlist_start_percpu(struct hlist_head *head, int *cpu, loff_t pos)
{
	for (*cpu = cpumask_next(-1, cpu_possible_mask); *cpu < (int)nr_cpu_ids;
	     *cpu = cpumask_next(*cpu, cpu_possible_mask)) {
		for (struct hlist_node *node = per_cpu_ptr(head, *cpu)->first; node; node = node->next)
			if (pos-- == 0)
				return node;
	}
	return nullptr;
}

struct hlist_node *seq_hlist_next_percpu(void *v, struct hlist_head *head, int *cpu, loff_t *pos)
{
	struct hlist_node *node = (struct hlist_node *)v;
	++*pos;
	if (node->next)
		return node->next;
	for (*cpu = cpumask_next(*cpu, cpu_possible_mask); *cpu < (int)nr_cpu_ids;
	     *cpu = cpumask_next(*cpu, cpu_possible_mask)) {
		struct hlist_head *bucket = per_cpu_ptr(head, *cpu);
		if (bucket->first)
			return bucket->first;
	}
	return nullptr;
}

void seq_file_init(void)
{
	seq_file_cache = kmem_cache_create("seq_file", sizeof(struct seq_file), 8,
					   SLAB_ACCOUNT | SLAB_PANIC, nullptr);
}
