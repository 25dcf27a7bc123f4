/* Sequential files: the text interface of /proc, debugfs and the other state files. */
#pragma once
#include <quarn/types.h>
#include <quarn/mutex.h>
#include <quarn/list.h>
#include <quarn/user_ptr.h>
#include <quarn/compiler.h>
#include <stdarg.h>

struct file;
struct inode;
struct path;
struct dentry;
struct seq_operations;

/* One open sequential file; lives in file->private_data from open to release. */
struct seq_file {
	char *buf;          /* output buffer; null until first needed */
	size_t size;        /* capacity of buf */
	size_t from;        /* offset in buf of the first byte not yet copied out */
	size_t count;       /* bytes in buf not yet copied (during show: written so far) */
	size_t pad_until;   /* seq_pad fills up to here */
	loff_t index;       /* iterator position */
	loff_t read_pos;    /* stream position matching the buffer state */
	u64 version;
	struct mutex lock;  /* serialises read and lseek; everything above is guarded by it */
	const struct seq_operations *op;
	int poll_event;
	struct file *file;
	void *private_;
};

struct seq_operations {
	void *(*start)(struct seq_file *m, loff_t *pos);
	void (*stop)(struct seq_file *m, void *v);
	void *(*next)(struct seq_file *m, void *v, loff_t *pos);
	int (*show)(struct seq_file *m, void *v);
};

/* The record start returns at position 0 for iterators that print a header line. */
#define SEQ_START_TOKEN ((void *)1)
/* Sizes above this are never allocated: the largest read count. */
#define SEQ_MAX_BUF 0x7ffff000UL

static inline bool seq_has_overflowed(struct seq_file *m) { return m->count == m->size; }

/* Free space of the buffer (null when full) and how much of it was used (negative: overflow). */
size_t seq_get_buf(struct seq_file *m, char **bufp);
void seq_commit(struct seq_file *m, int num);

[[nodiscard]] int seq_open(struct file *file, const struct seq_operations *op);
ssize_t seq_read(struct file *file, user_ptr<char> buf, size_t size, loff_t *ppos);
loff_t seq_lseek(struct file *file, loff_t offset, int whence);
int seq_release(struct inode *inode, struct file *file);
void *__seq_open_private(struct file *file, const struct seq_operations *op, int psize);
[[nodiscard]] int seq_open_private(struct file *file, const struct seq_operations *op, int psize);
int seq_release_private(struct inode *inode, struct file *file);
[[nodiscard]] int single_open(struct file *file, int (*show)(struct seq_file *, void *), void *data);
[[nodiscard]] int single_open_size(struct file *file, int (*show)(struct seq_file *, void *),
				   void *data, size_t size);
int single_release(struct inode *inode, struct file *file);

__printf(2, 0) void seq_vprintf(struct seq_file *m, const char *fmt, va_list args);
__printf(2, 3) void seq_printf(struct seq_file *m, const char *fmt, ...);
void seq_puts(struct seq_file *m, const char *s);
void seq_putc(struct seq_file *m, char c);
int seq_write(struct seq_file *m, const void *data, size_t len);
void seq_put_decimal_ull_width(struct seq_file *m, const char *delimiter, unsigned long long num,
			       unsigned int width);
void seq_put_decimal_ull(struct seq_file *m, const char *delimiter, unsigned long long num);
void seq_put_decimal_ll(struct seq_file *m, const char *delimiter, long long num);
void seq_put_hex_ll(struct seq_file *m, const char *delimiter, unsigned long long v,
		    unsigned int width);
void seq_setwidth(struct seq_file *m, size_t size);
void seq_pad(struct seq_file *m, char c);
void seq_escape(struct seq_file *m, const char *s, const char *esc);
void seq_escape_mem_ascii(struct seq_file *m, const char *src, size_t isz);
char *mangle_path(char *s, const char *p, const char *esc);
int seq_path(struct seq_file *m, const struct path *path, const char *esc);
int seq_file_path(struct seq_file *m, struct file *file, const char *esc);
int seq_dentry(struct seq_file *m, struct dentry *dentry, const char *esc);
int seq_path_root(struct seq_file *m, const struct path *path, const struct path *root,
		  const char *esc);
void seq_hex_dump(struct seq_file *m, const char *prefix_str, int prefix_type, int rowsize,
		  int groupsize, const void *buf, size_t len, bool ascii);

/* Ready-made iterators over lists and hash chains. */
struct list_head *seq_list_start(struct list_head *head, loff_t pos);
struct list_head *seq_list_start_head(struct list_head *head, loff_t pos);
struct list_head *seq_list_next(void *v, struct list_head *head, loff_t *ppos);
struct hlist_node *seq_hlist_start(struct hlist_head *head, loff_t pos);
struct hlist_node *seq_hlist_start_head(struct hlist_head *head, loff_t pos);
struct hlist_node *seq_hlist_next(void *v, struct hlist_head *head, loff_t *ppos);
struct hlist_node *seq_hlist_start_rcu(struct hlist_head *head, loff_t pos);
struct hlist_node *seq_hlist_start_head_rcu(struct hlist_head *head, loff_t pos);
struct hlist_node *seq_hlist_next_rcu(void *v, struct hlist_head *head, loff_t *ppos);
struct hlist_node *seq_hlist_start_percpu(struct hlist_head *head, int *cpu, loff_t pos);
struct hlist_node *seq_hlist_next_percpu(void *v, struct hlist_head *head, int *cpu,
					 loff_t *pos);

/* Declares NAME_fops around NAME_show for a one-record file. */
#define DEFINE_SHOW_ATTRIBUTE(__name)                                                      \
	static int __name##_open(struct inode *inode, struct file *file)                   \
	{                                                                                  \
		return single_open(file, __name##_show, inode->i_private);                 \
	}                                                                                  \
	static const struct file_operations __name##_fops = {                              \
		.llseek = seq_lseek,                                                       \
		.read = seq_read,                                                          \
		.open = __name##_open,                                                     \
		.release = single_release,                                                 \
	}

