/*
 * Splice: moving data between files and pipes without a trip through user memory, and the
 * direct file-to-file copy of sendfile and copy_file_range built on it.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/fs.h>
#include <uapi/quarn/splice.h>

/* Flags of remap_file_range. */
#define REMAP_DEDUPE      0x1
#define REMAP_MAY_SHORTEN 0x2

struct pipe_inode_info;
struct pipe_buffer;
struct splice_desc;

typedef int (splice_actor)(struct pipe_inode_info *pipe, struct pipe_buffer *buf,
			   struct splice_desc *sd);
typedef int (splice_direct_actor)(struct pipe_inode_info *pipe, struct splice_desc *sd);

struct splice_desc {
	size_t total_len;   /* remaining length */
	unsigned int len;   /* current length */
	unsigned int flags; /* splice flags */
	union {
		void *userptr;
		struct file *file;
		void *data;
	} u;
	loff_t pos;        /* file position */
	loff_t *opos;      /* sendfile: output position */
	size_t num_spliced;
	bool need_wakeup;
};

ssize_t iter_file_splice_write(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos,
			       size_t len, unsigned int flags);
[[nodiscard]] long do_splice_direct(struct file *in, loff_t *ppos, struct file *out,
				    loff_t *opos, size_t len, unsigned int flags);
ssize_t vfs_copy_file_range(struct file *file_in, loff_t pos_in, struct file *file_out,
			    loff_t pos_out, size_t len, unsigned int flags);
ssize_t generic_copy_file_range(struct file *file_in, loff_t pos_in, struct file *file_out,
				loff_t pos_out, size_t len, unsigned int flags);
struct file_dedupe_range;
[[nodiscard]] int remap_verify_area(struct file *file, loff_t pos, loff_t len, bool write);
loff_t do_clone_file_range(struct file *file_in, loff_t pos_in, struct file *file_out,
			   loff_t pos_out, loff_t len, unsigned int remap_flags);
loff_t vfs_clone_file_range(struct file *file_in, loff_t pos_in, struct file *file_out,
			    loff_t pos_out, loff_t len, unsigned int remap_flags);
[[nodiscard]] int generic_remap_file_range_prep(struct file *file_in, loff_t pos_in,
						struct file *file_out, loff_t pos_out, loff_t *len,
						unsigned int remap_flags);
loff_t vfs_dedupe_file_range_one(struct file *src_file, loff_t src_pos, struct file *dst_file,
				 loff_t dst_pos, loff_t len, unsigned int remap_flags);
int vfs_dedupe_file_range(struct file *file, struct file_dedupe_range *same);
