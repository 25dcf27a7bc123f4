/*
 * The copy iterator: one description of where the bytes of an I/O go to or come from (user
 * vectors, kernel vectors, page vectors, pipes or a discarding sink) with copy and navigation
 * operations that work on every kind. Copies advance the iterator and return the bytes done.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/user_ptr.h>
#include <quarn/compiler.h>
#include <quarn/checksum.h>
#include <quarn/gfp.h>

struct page;
struct pipe_inode_info;

#define READ  0
#define WRITE 1

/* The most segments an imported user vector may have, and the most bytes one I/O moves. */
#define UIO_FASTIOV 8
#define UIO_MAXIOV  1024
#define MAX_RW_COUNT 0x7ffff000UL

struct iovec {
	user_ptr<void> iov_base;
	size_t iov_len;
};

struct kvec {
	void *iov_base;
	size_t iov_len;
};

struct bio_vec {
	struct page *bv_page;
	unsigned int bv_len;
	unsigned int bv_offset;
};

enum iter_type {
	ITER_IOVEC = 4,
	ITER_KVEC = 8,
	ITER_BVEC = 16,
	ITER_PIPE = 32,
	ITER_DISCARD = 64,
};

struct iov_iter {
	/* Bit 0 is the direction (READ: data goes into the buffers); the rest is the kind. */
	unsigned int type;
	size_t iov_offset;
	size_t count;
	union {
		const struct iovec *iov;
		const struct kvec *kvec;
		const struct bio_vec *bvec;
		struct pipe_inode_info *pipe;
	};
	union {
		unsigned long nr_segs;
		struct {
			int idx;
			int start_idx;
		};
	};
};

static inline enum iter_type iov_iter_type(const struct iov_iter *i)
{
	return (enum iter_type)(i->type & ~1u);
}
static inline bool iter_is_iovec(const struct iov_iter *i) { return iov_iter_type(i) == ITER_IOVEC; }
static inline bool iov_iter_is_kvec(const struct iov_iter *i) { return iov_iter_type(i) == ITER_KVEC; }
static inline bool iov_iter_is_bvec(const struct iov_iter *i) { return iov_iter_type(i) == ITER_BVEC; }
static inline bool iov_iter_is_pipe(const struct iov_iter *i) { return iov_iter_type(i) == ITER_PIPE; }
static inline bool iov_iter_is_discard(const struct iov_iter *i)
{
	return iov_iter_type(i) == ITER_DISCARD;
}
static inline unsigned char iov_iter_rw(const struct iov_iter *i) { return i->type & 1; }
static inline size_t iov_iter_count(const struct iov_iter *i) { return i->count; }

/* Shortens the iterator to at most count bytes (the rest stays in the segments). */
static inline void iov_iter_truncate(struct iov_iter *i, u64 count)
{
	if (i->count > count)
		i->count = count;
}
static inline void iov_iter_reexpand(struct iov_iter *i, size_t count) { i->count = count; }

void iov_iter_init(struct iov_iter *i, unsigned int direction, const struct iovec *iov,
		   unsigned long nr_segs, size_t count);
void iov_iter_kvec(struct iov_iter *i, unsigned int direction, const struct kvec *kvec,
		   unsigned long nr_segs, size_t count);
void iov_iter_bvec(struct iov_iter *i, unsigned int direction, const struct bio_vec *bvec,
		   unsigned long nr_segs, size_t count);
void iov_iter_discard(struct iov_iter *i, unsigned int direction, size_t count);
/* Data goes into the free slots of the pipe from its next free slot; the caller holds its mutex. */
void iov_iter_pipe(struct iov_iter *i, unsigned int direction, struct pipe_inode_info *pipe,
		   size_t count);

size_t _copy_to_iter(const void *addr, size_t bytes, struct iov_iter *i);
size_t _copy_from_iter(void *addr, size_t bytes, struct iov_iter *i);
size_t _copy_from_iter_nocache(void *addr, size_t bytes, struct iov_iter *i);
[[nodiscard]] bool _copy_from_iter_full(void *addr, size_t bytes, struct iov_iter *i);
[[nodiscard]] bool _copy_from_iter_full_nocache(void *addr, size_t bytes, struct iov_iter *i);
size_t iov_iter_zero(size_t bytes, struct iov_iter *i);
size_t copy_page_to_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i);
size_t copy_page_from_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i);
size_t iov_iter_copy_from_user_atomic(struct page *page, struct iov_iter *i, unsigned long offset,
				      size_t bytes);
size_t csum_and_copy_to_iter(const void *addr, size_t bytes, void *csstate, struct iov_iter *i);
size_t csum_and_copy_from_iter(void *addr, size_t bytes, __wsum *csum, struct iov_iter *i);
[[nodiscard]] bool csum_and_copy_from_iter_full(void *addr, size_t bytes, __wsum *csum,
						struct iov_iter *i);

static inline size_t copy_to_iter(const void *addr, size_t bytes, struct iov_iter *i)
{
	return _copy_to_iter(addr, bytes, i);
}
static inline size_t copy_from_iter(void *addr, size_t bytes, struct iov_iter *i)
{
	return _copy_from_iter(addr, bytes, i);
}
static inline size_t copy_from_iter_nocache(void *addr, size_t bytes, struct iov_iter *i)
{
	return _copy_from_iter_nocache(addr, bytes, i);
}
[[nodiscard]] static inline bool copy_from_iter_full(void *addr, size_t bytes, struct iov_iter *i)
{
	return _copy_from_iter_full(addr, bytes, i);
}
[[nodiscard]] static inline bool copy_from_iter_full_nocache(void *addr, size_t bytes,
							     struct iov_iter *i)
{
	return _copy_from_iter_full_nocache(addr, bytes, i);
}

void iov_iter_advance(struct iov_iter *i, size_t size);
void iov_iter_revert(struct iov_iter *i, size_t unroll);
size_t iov_iter_single_seg_count(const struct iov_iter *i);
[[nodiscard]] int iov_iter_fault_in_readable(struct iov_iter *i, size_t bytes);
unsigned long iov_iter_alignment(const struct iov_iter *i);
unsigned long iov_iter_gap_alignment(const struct iov_iter *i);
int iov_iter_npages(const struct iov_iter *i, int maxpages);
ssize_t iov_iter_get_pages(struct iov_iter *i, struct page **pages, size_t maxsize,
			   unsigned int maxpages, size_t *start);
/* Allocates the page array it stores in *pages: the caller frees it with kvfree. */
ssize_t iov_iter_get_pages_alloc(struct iov_iter *i, struct page ***pages, size_t maxsize,
				 size_t *start);
const void *dup_iter(struct iov_iter *new_, struct iov_iter *old, gfp_t flags);
int iov_iter_for_each_range(struct iov_iter *i, size_t bytes,
			    int (*f)(struct kvec *vec, void *context), void *context);

ssize_t import_iovec(int type, user_ptr<const struct iovec> uvector, unsigned int nr_segs,
		     unsigned int fast_segs, struct iovec **iov, struct iov_iter *i);
/* A 32-bit caller's buffer (8 bytes). */
struct compat_iovec {
	u32 iov_base;
	u32 iov_len;
};
ssize_t compat_import_iovec(int type, user_ptr<const struct compat_iovec> uvector,
			    unsigned int nr_segs, unsigned int fast_segs, struct iovec **iov,
			    struct iov_iter *i);
[[nodiscard]] int import_single_range(int rw, user_ptr<void> buf, size_t len, struct iovec *iov,
				      struct iov_iter *i);
