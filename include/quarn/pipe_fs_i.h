/*
 * Pipes: a bounded ring of page-sized buffers shared by readers and writers, the buffers
 * themselves and the operations that confirm, release, steal and share a buffer's page.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/mutex.h>
#include <quarn/wait.h>

struct page;
struct fasync_struct;
struct user_struct;
struct pipe_inode_info;
struct pipe_buffer;

#define PIPE_DEFAULT_SLOTS 16
#define PIPE_MIN_DEF_BUFFERS 2
#define PIPEFS_SUPER_MAGIC 0x50495045
/* Bytes a write moves at once without interleaving with other writers. */
#define PIPE_BUF 4096

/* Buffer flags. */
#define PBUF_STOLEN 0x01 /* the page was taken out of its mapping by steal */
#define PBUF_GIFT   0x04 /* the page was given away by its owner and may be stolen */
#define PBUF_PACKET 0x08 /* the buffer is one packet: a read takes it whole or not at all */

struct pipe_buf_operations {
	/* Makes sure the data is valid; 0 or an error. */
	int (*confirm)(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
	/* Drops the buffer's page. */
	void (*release)(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
	/* Takes sole ownership of the page: 0 with the page locked, non-zero when it cannot. */
	int (*steal)(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
	/* Takes another reference on the page; false when that fails. */
	bool (*get)(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
};

/* One slot of the ring; ops is null for an empty slot. */
struct pipe_buffer {
	struct page *page;
	unsigned int offset;
	unsigned int len;
	const struct pipe_buf_operations *ops;
	unsigned int flags;
	unsigned long private_; /* the owner's word, copied along when the buffer moves */
};

/*
 * One pipe. Everything is guarded by `mutex` except `files`, which the inode's i_lock guards.
 * Slot k of the data is bufs[(curbuf + k) & (buffers - 1)] for k below nrbufs.
 */
struct pipe_inode_info {
	struct mutex mutex;
	wait_queue_head_t wait;
	unsigned int nrbufs;  /* occupied slots */
	unsigned int curbuf;  /* first occupied slot: the read end */
	unsigned int buffers; /* slots in the ring, a power of two */
	unsigned int readers;
	unsigned int writers;
	unsigned int files;
	unsigned int waiting_writers;
	unsigned int r_counter;
	unsigned int w_counter;
	struct page *tmp_page;
	struct fasync_struct *fasync_readers;
	struct fasync_struct *fasync_writers;
	struct pipe_buffer *bufs;
	struct user_struct *user;
};

/* The slot after idx, wrapping at the end of the ring. */
static inline unsigned int pipe_next_slot(const struct pipe_inode_info *pipe, unsigned int idx)
{
	return (idx + 1) & (pipe->buffers - 1);
}

/* The first free slot (the write end); equals curbuf when the ring is full or empty. */
static inline unsigned int pipe_free_slot(const struct pipe_inode_info *pipe)
{
	return (pipe->curbuf + pipe->nrbufs) & (pipe->buffers - 1);
}

[[nodiscard]] static inline bool pipe_buf_get(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	return buf->ops->get(pipe, buf);
}

/* Empties the slot: its ops are cleared before the page is dropped. */
static inline void pipe_buf_release(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	const struct pipe_buf_operations *ops = buf->ops;
	buf->ops = nullptr;
	ops->release(pipe, buf);
}

[[nodiscard]] static inline int pipe_buf_confirm(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	return buf->ops->confirm(pipe, buf);
}

[[nodiscard]] static inline int pipe_buf_steal(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	return buf->ops->steal(pipe, buf);
}

/* Generic buffer operations for buffers that hold one plain page reference. */
int generic_pipe_buf_confirm(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
void generic_pipe_buf_release(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
int generic_pipe_buf_steal(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
[[nodiscard]] bool generic_pipe_buf_get(struct pipe_inode_info *pipe, struct pipe_buffer *buf);

/* Pages the copy iterator allocates for a pipe, and page-cache pages it puts into one. */
extern const struct pipe_buf_operations default_pipe_buf_ops;
extern const struct pipe_buf_operations page_cache_pipe_buf_ops;

/* Anonymous pipe buffers: mergeable, not mergeable, and packet-mode. */
extern const struct pipe_buf_operations anon_pipe_buf_ops;
extern const struct pipe_buf_operations anon_pipe_buf_nomerge_ops;
extern const struct pipe_buf_operations packet_pipe_buf_ops;

static inline bool pipe_buf_can_merge(struct pipe_buffer *buf)
{
	return buf->ops == &anon_pipe_buf_ops;
}
void pipe_buf_mark_unmergeable(struct pipe_buffer *buf);

struct file;
struct inode;
struct pipe_inode_info *alloc_pipe_info(void);
void free_pipe_info(struct pipe_inode_info *pipe);
void pipe_lock(struct pipe_inode_info *pipe);
void pipe_unlock(struct pipe_inode_info *pipe);
void pipe_double_lock(struct pipe_inode_info *pipe1, struct pipe_inode_info *pipe2);
void pipe_wait(struct pipe_inode_info *pipe);
[[nodiscard]] int create_pipe_files(struct file **res, int flags);
[[nodiscard]] int do_pipe_flags(int *fd, int flags);
unsigned int round_pipe_size(unsigned long size);
long pipe_fcntl(struct file *file, unsigned int cmd, unsigned long arg);
struct pipe_inode_info *get_pipe_info(struct file *file);
extern const struct file_operations pipefifo_fops;
extern unsigned int pipe_max_size;
extern unsigned long pipe_user_pages_hard;
extern unsigned long pipe_user_pages_soft;
