/*
 * Copy iterator: set-up, the segment walk shared by every copy, the copies themselves (plain,
 * zeroing, page, checksumming), navigation, page extraction and the import of user vectors.
 * User faults end a copy early; they are never an error here. The pipe kind's halves live in
 * lib/iov_iter_pipe.cpp.
 */
#include <quarn/uio.h>
#include "iov_iter_pipe.h"
#include <quarn/bug.h>
#include <quarn/checksum.h>
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/printk.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>
#include <asm/uaccess.h>
#if __has_include(<quarn/slab.h>)
#include <quarn/slab.h>
#define IOV_HAVE_KMALLOC 1
#endif

/* ---- set-up ---- */

static unsigned int iter_direction(unsigned int direction)
{
	WARN_ON(direction & ~(READ | WRITE));
	return direction & (READ | WRITE);
}

void iov_iter_init(struct iov_iter *i, unsigned int direction, const struct iovec *iov,
		   unsigned long nr_segs, size_t count)
{
	direction = iter_direction(direction);
	/* With the limit raised to all ones the caller passes kernel buffers in user vectors. */
	if (segment_eq(get_fs(), KERNEL_DS)) {
		i->type = ITER_KVEC | direction;
		i->kvec = (const struct kvec *)iov;
	} else {
		i->type = ITER_IOVEC | direction;
		i->iov = iov;
	}
	i->nr_segs = nr_segs;
	i->iov_offset = 0;
	i->count = count;
}

void iov_iter_kvec(struct iov_iter *i, unsigned int direction, const struct kvec *kvec,
		   unsigned long nr_segs, size_t count)
{
	i->type = ITER_KVEC | iter_direction(direction);
	i->kvec = kvec;
	i->nr_segs = nr_segs;
	i->iov_offset = 0;
	i->count = count;
}

void iov_iter_bvec(struct iov_iter *i, unsigned int direction, const struct bio_vec *bvec,
		   unsigned long nr_segs, size_t count)
{
	i->type = ITER_BVEC | iter_direction(direction);
	i->bvec = bvec;
	i->nr_segs = nr_segs;
	i->iov_offset = 0;
	i->count = count;
}

void iov_iter_discard(struct iov_iter *i, unsigned int direction, size_t count)
{
	BUG_ON(direction != READ);
	i->type = ITER_DISCARD | READ;
	i->pipe = nullptr;
	i->nr_segs = 0;
	i->count = count;
	i->iov_offset = 0;
}

/* ---- the segment walk ---- */

/* A segment's address at an offset: a user pointer for user vectors, a kernel one otherwise. */
static inline user_ptr<char> seg_base(const struct iovec *v, size_t skip)
{
	return user_ptr<char>(v->iov_base) + skip;
}
static inline char *seg_base(const struct kvec *v, size_t skip)
{
	return (char *)v->iov_base + skip;
}
/* A chunk's address as a number, for alignment and page arithmetic. */
static inline unsigned long seg_addr(const char *p)
{
	return (unsigned long)p;
}
static inline unsigned long seg_addr(user_ptr<char> p)
{
	return p.addr();
}

/* User and kernel vectors share one layout, so one walk serves both. */
static_assert(sizeof(struct iovec) == sizeof(struct kvec) &&
	      offsetof(struct iovec, iov_base) == offsetof(struct kvec, iov_base) &&
	      offsetof(struct iovec, iov_len) == offsetof(struct kvec, iov_len));

/*
 * Walks n bytes of a user, kernel or page-vector iterator chunk by chunk and advances it by
 * what was done. step(addr, len) returns the bytes of the chunk it could not do; a non-zero
 * remainder ends the walk. addr is a user_ptr<char> for user vectors and a char * otherwise,
 * so each step is written for both; page chunks never cross a page and are passed mapped.
 */
template <typename Step> static size_t walk_advance(struct iov_iter *i, size_t n, Step &&step)
{
	size_t done = 0;
	size_t skip = i->iov_offset;
	unsigned long segs = i->nr_segs;

	if (iov_iter_is_bvec(i)) {
		const struct bio_vec *bv = i->bvec;
		while (n) {
			if (!segs) {
				WARN_ONCE(1, "Attempted to advance past end of bvec iter\n");
				break;
			}
			size_t p = bv->bv_offset + skip;
			size_t off = p % PAGE_SIZE;
			size_t len = min(min((size_t)PAGE_SIZE - off, (size_t)bv->bv_len - skip), n);
			if (len) {
				void *kaddr = (char *)page_address(nth_page(bv->bv_page, p / PAGE_SIZE)) + off;
				step((char *)kaddr, len);
				done += len;
				n -= len;
				skip += len;
			}
			if (skip == bv->bv_len) {
				bv++;
				segs--;
				skip = 0;
			}
		}
		i->bvec = bv;
	} else {
		const bool user = iter_is_iovec(i);
		const struct kvec *v = i->kvec;
		while (n) {
			if (!segs) {
				WARN_ONCE(1, "Attempted to advance past end of iovec iter\n");
				break;
			}
			size_t len = min(n, v->iov_len - skip);
			if (len) {
				size_t left = user ? step(seg_base((const struct iovec *)v, skip), len)
						   : step(seg_base(v, skip), len);
				size_t copied = len - left;
				done += copied;
				n -= copied;
				skip += copied;
				if (left)
					break;
			}
			if (skip == v->iov_len) {
				v++;
				segs--;
				skip = 0;
			}
		}
		i->kvec = v;
	}
	i->nr_segs = segs;
	i->iov_offset = skip;
	i->count -= done;
	return done;
}

/* Runs a copy over any kind except pipes; n is cut to count. */
template <typename Step> static size_t iterate_and_advance(struct iov_iter *i, size_t n, Step &&step)
{
	n = min(n, i->count);
	if (!n)
		return 0;
	if (iov_iter_is_discard(i)) {
		i->count -= n;
		return n;
	}
	return walk_advance(i, n, step);
}

/* The same walk on a copy of the iterator: nothing moves. */
template <typename Step> static size_t iterate_peek(const struct iov_iter *i, size_t n, Step &&step)
{
	struct iov_iter tmp = *i;
	return walk_advance(&tmp, min(n, tmp.count), step);
}

static size_t copyout(user_ptr<void> to, const void *from, size_t n)
{
	if (!access_ok(to, n))
		return n;
	return copy_user_generic((void *)to.addr(), from, (unsigned int)n);
}

static size_t copyin(void *to, user_ptr<const void> from, size_t n)
{
	if (!access_ok(from, n))
		return n;
	return copy_user_generic(to, (const void *)from.addr(), (unsigned int)n);
}

/* One chunk of each copy, on either side; the bytes left undone. */
static inline size_t chunk_out(char *to, const void *from, size_t n)
{
	memcpy(to, from, n);
	return 0;
}
static inline size_t chunk_out(user_ptr<char> to, const void *from, size_t n)
{
	return copyout(to, from, n);
}
static inline size_t chunk_in(void *to, const char *from, size_t n)
{
	memcpy(to, from, n);
	return 0;
}
static inline size_t chunk_in(void *to, user_ptr<char> from, size_t n)
{
	return copyin(to, from, n);
}
static inline size_t chunk_zero(char *to, size_t n)
{
	memset(to, 0, n);
	return 0;
}
static inline size_t chunk_zero(user_ptr<char> to, size_t n)
{
	return clear_user(to, n);
}

/* ---- copies ---- */

size_t _copy_to_iter(const void *addr, size_t bytes, struct iov_iter *i)
{
	const char *from = (const char *)addr;
	if (unlikely(iov_iter_is_pipe(i)))
		return copy_pipe_to_iter(addr, bytes, i);
	return iterate_and_advance(i, bytes, [&](auto to, size_t len) -> size_t {
		size_t left = chunk_out(to, from, len);
		from += len - left;
		return left;
	});
}

size_t _copy_from_iter(void *addr, size_t bytes, struct iov_iter *i)
{
	char *to = (char *)addr;
	if (unlikely(iov_iter_is_pipe(i))) {
		WARN_ON(1);
		return 0;
	}
	return iterate_and_advance(i, bytes, [&](auto from, size_t len) -> size_t {
		size_t left = chunk_in(to, from, len);
		to += len - left;
		return left;
	});
}

/* No non-temporal user copy exists on this machine yet; the plain copy gives the same bytes. */
size_t _copy_from_iter_nocache(void *addr, size_t bytes, struct iov_iter *i)
{
	return _copy_from_iter(addr, bytes, i);
}

bool _copy_from_iter_full(void *addr, size_t bytes, struct iov_iter *i)
{
	char *to = (char *)addr;
	if (unlikely(iov_iter_is_pipe(i))) {
		WARN_ON(1);
		return false;
	}
	if (unlikely(i->count < bytes))
		return false;
	if (iov_iter_is_discard(i)) {
		i->count -= bytes;
		return true;
	}
	size_t done = iterate_peek(i, bytes, [&](auto from, size_t len) -> size_t {
		size_t left = chunk_in(to, from, len);
		to += len - left;
		return left;
	});
	if (done != bytes)
		return false;
	iov_iter_advance(i, bytes);
	return true;
}

bool _copy_from_iter_full_nocache(void *addr, size_t bytes, struct iov_iter *i)
{
	return _copy_from_iter_full(addr, bytes, i);
}

size_t iov_iter_zero(size_t bytes, struct iov_iter *i)
{
	if (unlikely(iov_iter_is_pipe(i)))
		return pipe_zero(bytes, i);
	return iterate_and_advance(i, bytes, [&](auto to, size_t len) -> size_t {
		return chunk_zero(to, len);
	});
}

/* The request must lie inside the page, or inside the compound page it belongs to. */
static bool page_copy_sane(struct page *page, size_t offset, size_t n)
{
	size_t v = n + offset;
	if (likely(v >= n && v <= PAGE_SIZE))
		return true;
	struct page *head = compound_head(page);
	v += (size_t)(page - head) << PAGE_SHIFT;
	if (likely(n <= v && v <= (PAGE_SIZE << compound_order(head))))
		return true;
	WARN_ON(1);
	return false;
}

size_t copy_page_to_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i)
{
	if (unlikely(!page_copy_sane(page, offset, bytes)))
		return 0;
	if (unlikely(iov_iter_is_pipe(i)))
		return copy_page_to_iter_pipe(page, offset, bytes, i);
	if (iov_iter_is_discard(i)) {
		bytes = min(bytes, i->count);
		i->count -= bytes;
		return bytes;
	}
	if (!iter_is_iovec(i) && WARN_ON_ONCE(bytes > INT_MAX))
		return 0;
	return _copy_to_iter((char *)page_address(page) + offset, bytes, i);
}

size_t copy_page_from_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i)
{
	if (unlikely(!page_copy_sane(page, offset, bytes)))
		return 0;
	if (unlikely(iov_iter_is_pipe(i) || iov_iter_is_discard(i))) {
		WARN_ON(1);
		return 0;
	}
	return _copy_from_iter((char *)page_address(page) + offset, bytes, i);
}

size_t iov_iter_copy_from_user_atomic(struct page *page, struct iov_iter *i, unsigned long offset,
				      size_t bytes)
{
	if (unlikely(!page_copy_sane(page, offset, bytes)))
		return 0;
	if (unlikely(iov_iter_is_pipe(i) || iov_iter_is_discard(i))) {
		WARN_ON(1);
		return 0;
	}
	char *to = (char *)page_address(page) + offset;
	struct iov_iter tmp = *i;
	return walk_advance(&tmp, bytes, [&](auto from, size_t len) -> size_t {
		size_t left = chunk_in(to, from, len);
		to += len - left;
		return left;
	});
}

/* ---- checksumming copies ---- */

/*
 * One chunk of a checksumming copy; user chunks either arrive whole or count as not done at
 * all, and only whole chunks join the running sum at their byte offset.
 */
static bool csum_copy_in(char *to, const char *from, size_t len, __wsum *next)
{
	*next = csum_partial_copy_nocheck(from, to, (int)len, 0);
	return true;
}
static bool csum_copy_in(char *to, user_ptr<char> from, size_t len, __wsum *next)
{
	int err = 0;
	*next = csum_and_copy_from_user(from, to, (int)len, 0, &err);
	return !err;
}
static bool csum_copy_out(char *to, const char *from, size_t len, __wsum *next)
{
	*next = csum_partial_copy_nocheck(from, to, (int)len, 0);
	return true;
}
static bool csum_copy_out(user_ptr<char> to, const char *from, size_t len, __wsum *next)
{
	int err = 0;
	*next = csum_and_copy_to_user(from, to, (int)len, 0, &err);
	return !err;
}

template <typename Src>
static size_t csum_chunk_from(char *to, Src from, size_t len, __wsum *sum, size_t *off)
{
	__wsum next;
	if (!csum_copy_in(to, from, len, &next))
		return len;
	*sum = csum_block_add(*sum, next, *off);
	*off += len;
	return 0;
}

size_t csum_and_copy_to_iter(const void *addr, size_t bytes, void *csstate, struct iov_iter *i)
{
	struct csum_state *csstate_ = (struct csum_state *)csstate;
	const char *from = (const char *)addr;
	__wsum sum = csstate_->csum;
	size_t off = csstate_->off;

	if (unlikely(iov_iter_is_pipe(i)))
		return csum_and_copy_to_pipe_iter(addr, bytes, csstate_, i);
	if (unlikely(iov_iter_is_discard(i))) {
		WARN_ON(1);
		return 0;
	}
	size_t done = iterate_and_advance(i, bytes, [&](auto to, size_t len) -> size_t {
		__wsum next;
		if (!csum_copy_out(to, from, len, &next))
			return len;
		sum = csum_block_add(sum, next, off);
		off += len;
		from += len;
		return 0;
	});
	csstate_->csum = sum;
	csstate_->off = off;
	return done;
}

size_t csum_and_copy_from_iter(void *addr, size_t bytes, __wsum *csum, struct iov_iter *i)
{
	char *to = (char *)addr;
	__wsum sum = *csum;
	size_t off = 0;

	if (unlikely(iov_iter_is_pipe(i) || iov_iter_is_discard(i))) {
		WARN_ON(1);
		return 0;
	}
	size_t done = iterate_and_advance(i, bytes, [&](auto from, size_t len) -> size_t {
		size_t left = csum_chunk_from(to, from, len, &sum, &off);
		if (!left)
			to += len;
		return left;
	});
	*csum = sum;
	return done;
}

bool csum_and_copy_from_iter_full(void *addr, size_t bytes, __wsum *csum, struct iov_iter *i)
{
	char *to = (char *)addr;
	__wsum sum = *csum;
	size_t off = 0;

	if (unlikely(iov_iter_is_pipe(i) || iov_iter_is_discard(i))) {
		WARN_ON(1);
		return false;
	}
	if (unlikely(i->count < bytes))
		return false;
	size_t done = iterate_peek(i, bytes, [&](auto from, size_t len) -> size_t {
		size_t left = csum_chunk_from(to, from, len, &sum, &off);
		if (!left)
			to += len;
		return left;
	});
	if (done != bytes)
		return false;
	*csum = sum;
	iov_iter_advance(i, bytes);
	return true;
}

/* ---- navigation ---- */

void iov_iter_advance(struct iov_iter *i, size_t size)
{
	if (unlikely(iov_iter_is_pipe(i))) {
		pipe_advance(i, size);
		return;
	}
	if (unlikely(iov_iter_is_discard(i))) {
		i->count -= min(size, i->count);
		return;
	}
	size = min(size, i->count);
	if (size)
		walk_advance(i, size, [](auto, size_t) -> size_t { return 0; });
}

void iov_iter_revert(struct iov_iter *i, size_t unroll)
{
	if (!unroll)
		return;
	if (WARN_ON(unroll > MAX_RW_COUNT))
		return;
	if (unlikely(iov_iter_is_pipe(i))) {
		pipe_revert(i, unroll);
		return;
	}
	i->count += unroll;
	if (unlikely(iov_iter_is_discard(i)))
		return;
	if (unroll <= i->iov_offset) {
		i->iov_offset -= unroll;
		return;
	}
	unroll -= i->iov_offset;
	if (iov_iter_is_bvec(i)) {
		const struct bio_vec *bv = i->bvec;
		while (1) {
			size_t n = (--bv)->bv_len;
			i->nr_segs++;
			if (unroll <= n) {
				i->bvec = bv;
				i->iov_offset = n - unroll;
				return;
			}
			unroll -= n;
		}
	} else {
		const struct kvec *v = i->kvec;
		while (1) {
			size_t n = (--v)->iov_len;
			i->nr_segs++;
			if (unroll <= n) {
				i->kvec = v;
				i->iov_offset = n - unroll;
				return;
			}
			unroll -= n;
		}
	}
}

size_t iov_iter_single_seg_count(const struct iov_iter *i)
{
	if (iov_iter_is_pipe(i) || iov_iter_is_discard(i) || i->nr_segs <= 1)
		return i->count;
	if (iov_iter_is_bvec(i))
		return min(i->count, (size_t)i->bvec->bv_len - i->iov_offset);
	return min(i->count, i->kvec->iov_len - i->iov_offset);
}

int iov_iter_fault_in_readable(struct iov_iter *i, size_t bytes)
{
	if (!iter_is_iovec(i))
		return 0;
	int err = 0;
	iterate_peek(i, bytes, [&](auto base, size_t len) -> size_t {
		if constexpr (is_user_ptr_v<decltype(base)>) {
			user_ptr<char> uaddr = base;
			int size = (int)len;
			user_ptr<char> end = uaddr + size - 1;
			char c __maybe_unused;
			if (size <= 0)
				return 0;
			while (uaddr <= end) {
				if (get_user(c, uaddr)) {
					err = -EFAULT;
					return len;
				}
				uaddr += PAGE_SIZE;
			}
			/* The last step may have jumped past the final byte's page. */
			if (((uaddr.addr() - PAGE_SIZE) & PAGE_MASK) != (end.addr() & PAGE_MASK) &&
			    get_user(c, end)) {
				err = -EFAULT;
				return len;
			}
		}
		return 0;
	});
	return err;
}


unsigned long iov_iter_alignment(const struct iov_iter *i)
{
	if (unlikely(iov_iter_is_pipe(i)))
		return pipe_alignment(i);
	if (iov_iter_is_discard(i) || !i->count)
		return 0;
	unsigned long res = 0;
	iterate_peek(i, i->count, [&](auto base, size_t len) -> size_t {
		unsigned long a = seg_addr(base);
		if (iov_iter_is_bvec(i))
			a &= ~PAGE_MASK;
		res |= a | len;
		return 0;
	});
	return res;
}

unsigned long iov_iter_gap_alignment(const struct iov_iter *i)
{
	if (unlikely(iov_iter_is_pipe(i) || iov_iter_is_discard(i))) {
		WARN_ON(1);
		return ~0U;
	}
	unsigned long res = 0;
	size_t size = i->count;
	iterate_peek(i, i->count, [&](auto base, size_t len) -> size_t {
		unsigned long a = seg_addr(base);
		if (iov_iter_is_bvec(i))
			a &= ~PAGE_MASK;
		if (res)
			res |= a;
		if (len < size)
			res |= size;
		size -= len;
		return 0;
	});
	return res;
}

int iov_iter_npages(const struct iov_iter *i, int maxpages)
{
	if (!i->count || iov_iter_is_discard(i))
		return 0;
	if (unlikely(iov_iter_is_pipe(i)))
		return pipe_npages(i, maxpages);
	long npages = 0;
	struct iov_iter tmp = *i;
	walk_advance(&tmp, tmp.count, [&](auto base, size_t len) -> size_t {
		if (npages >= maxpages)
			return len;
		if (iov_iter_is_bvec(i)) {
			npages++;
		} else {
			unsigned long p = seg_addr(base);
			npages += (long)(DIV_ROUND_UP(p + len, PAGE_SIZE) - p / PAGE_SIZE);
		}
		return 0;
	});
	return (int)min(npages, (long)maxpages);
}

ssize_t iov_iter_get_pages(struct iov_iter *i, struct page **pages, size_t maxsize,
			   unsigned int maxpages, size_t *start)
{
	maxsize = min(maxsize, i->count);
	if (!maxsize)
		return 0;
	if (unlikely(iov_iter_is_pipe(i)))
		return pipe_get_pages(i, pages, maxsize, maxpages, start);
	if (iov_iter_is_kvec(i) || iov_iter_is_discard(i))
		return -EFAULT;

	ssize_t res = 0;
	iterate_peek(i, maxsize, [&](auto base, size_t len) -> size_t {
		unsigned long addr = seg_addr(base);
		*start = addr & ~PAGE_MASK;
		if constexpr (!is_user_ptr_v<decltype(base)>) {
			/* A page vector's chunk (kernel vectors were refused above). */
			struct page *page = virt_to_page(base);
			get_page(page);
			pages[0] = page;
			res = (ssize_t)len;
			return len;
		}
		size_t l = min(len + *start, (size_t)maxpages * PAGE_SIZE);
		int n = (int)DIV_ROUND_UP(l, PAGE_SIZE);
		int r = get_user_pages_fast(addr & PAGE_MASK, n,
					    iov_iter_rw(i) == READ ? FOLL_WRITE : 0, pages);
		if (r <= 0)
			res = r;
		else
			res = (r == n ? (ssize_t)l : (ssize_t)r * (ssize_t)PAGE_SIZE) - (ssize_t)*start;
		return len; /* only the first chunk */
	});
	return res;
}

#ifdef IOV_HAVE_KMALLOC
ssize_t iov_iter_get_pages_alloc(struct iov_iter *i, struct page ***pages, size_t maxsize,
				 size_t *start)
{
	maxsize = min(maxsize, i->count);
	if (!maxsize)
		return 0;
	if (unlikely(iov_iter_is_pipe(i)))
		return pipe_get_pages_alloc(i, pages, maxsize, start);
	if (iov_iter_is_kvec(i) || iov_iter_is_discard(i))
		return -EFAULT;

	/* The pages of the first chunk only, as in iov_iter_get_pages. */
	size_t first = 0;
	unsigned long addr = 0;
	iterate_peek(i, maxsize, [&](auto base, size_t len) -> size_t {
		addr = seg_addr(base);
		first = len;
		return len;
	});
	unsigned int n = iov_iter_is_bvec(i)
				 ? 1
				 : (unsigned int)DIV_ROUND_UP((addr & ~PAGE_MASK) + first, PAGE_SIZE);
	struct page **p = (struct page **)kvmalloc_array(n, sizeof(struct page *), GFP_KERNEL);
	if (!p)
		return -ENOMEM;
	ssize_t res = iov_iter_get_pages(i, p, maxsize, n, start);
	if (res <= 0) {
		kvfree(p);
		return res;
	}
	*pages = p;
	return res;
}

const void *dup_iter(struct iov_iter *new_, struct iov_iter *old, gfp_t flags)
{
	*new_ = *old;
	if (unlikely(iov_iter_is_pipe(new_))) {
		WARN_ON(1);
		return nullptr;
	}
	if (unlikely(iov_iter_is_discard(new_)))
		return nullptr;
	size_t each = iov_iter_is_bvec(new_) ? sizeof(struct bio_vec) : sizeof(struct iovec);
	void *copy = kmalloc_array(new_->nr_segs, each, flags);
	if (!copy)
		return nullptr;
	memcpy(copy, new_->kvec, new_->nr_segs * each);
	new_->kvec = (const struct kvec *)copy;
	return copy;
}
#endif

int iov_iter_for_each_range(struct iov_iter *i, size_t bytes,
			    int (*f)(struct kvec *vec, void *context), void *context)
{
	if (!bytes)
		return 0;
	if (!iov_iter_is_bvec(i) && !iov_iter_is_kvec(i))
		return -EINVAL;
	int err = 0;
	iterate_peek(i, bytes, [&](auto base, size_t len) -> size_t {
		if constexpr (!is_user_ptr_v<decltype(base)>) {
			struct kvec w = { base, len };
			err = f(&w, context);
		}
		return 0;
	});
	return err;
}

/* ---- import of user vectors ---- */

/*
 * Reads and checks a user vector into the caller's fast array, or into a new array when it
 * has more segments; *ret_pointer names the array used (the caller frees a new one).
 */
static ssize_t rw_copy_check_uvector(int type, user_ptr<const struct iovec> uvector,
				     unsigned long nr_segs, unsigned long fast_segs,
				     struct iovec *fast_pointer, struct iovec **ret_pointer)
{
	*ret_pointer = fast_pointer;
	if (nr_segs == 0)
		return 0;
	if (nr_segs > UIO_MAXIOV)
		return -EINVAL;
	if (nr_segs > fast_segs) {
#ifdef IOV_HAVE_KMALLOC
		fast_pointer = (struct iovec *)kmalloc_array(nr_segs, sizeof(struct iovec), GFP_KERNEL);
#else
		fast_pointer = nullptr;
#endif
		if (!fast_pointer)
			return -ENOMEM;
		*ret_pointer = fast_pointer;
	}
	if (copy_from_user(fast_pointer, uvector, nr_segs * sizeof(struct iovec)))
		return -EFAULT;
	ssize_t ret = 0;
	for (unsigned long seg = 0; seg < nr_segs; seg++) {
		user_ptr<void> buf = fast_pointer[seg].iov_base;
		ssize_t len = (ssize_t)fast_pointer[seg].iov_len;
		if (len < 0)
			return -EINVAL;
		if (type >= 0 && unlikely(!access_ok(buf, len)))
			return -EFAULT;
		if (len > (ssize_t)MAX_RW_COUNT - ret) {
			len = (ssize_t)MAX_RW_COUNT - ret;
			fast_pointer[seg].iov_len = (size_t)len;
		}
		ret += len;
	}
	return ret;
}

ssize_t import_iovec(int type, user_ptr<const struct iovec> uvector, unsigned int nr_segs,
		     unsigned int fast_segs, struct iovec **iov, struct iov_iter *i)
{
	struct iovec *p;
	ssize_t n = rw_copy_check_uvector(type, uvector, nr_segs, fast_segs, *iov, &p);
	if (n < 0) {
#ifdef IOV_HAVE_KMALLOC
		if (p != *iov)
			kfree(p);
#endif
		*iov = nullptr;
		return n;
	}
	iov_iter_init(i, (unsigned int)type, p, nr_segs, (size_t)n);
	*iov = p == *iov ? nullptr : p;
	return n;
}

/*
 * The 32-bit caller's array: checked as a whole for lying in user memory, then read entry by
 * entry and widened; a length negative as a 32-bit number is refused.
 */
static ssize_t compat_rw_copy_check_uvector(int type, user_ptr<const struct compat_iovec> uvector,
					    unsigned long nr_segs, unsigned long fast_segs,
					    struct iovec *fast_pointer, struct iovec **ret_pointer)
{
	*ret_pointer = fast_pointer;
	if (nr_segs == 0)
		return 0;
	if (nr_segs > UIO_MAXIOV)
		return -EINVAL;
	if (nr_segs > fast_segs) {
#ifdef IOV_HAVE_KMALLOC
		fast_pointer = (struct iovec *)kmalloc_array(nr_segs, sizeof(struct iovec), GFP_KERNEL);
#else
		fast_pointer = nullptr;
#endif
		if (!fast_pointer)
			return -ENOMEM;
		*ret_pointer = fast_pointer;
	}
	if (!access_ok(uvector, nr_segs * sizeof(struct compat_iovec)))
		return -EFAULT;
	ssize_t ret = 0;
	for (unsigned long seg = 0; seg < nr_segs; seg++) {
		struct compat_iovec cv;
		if (copy_from_user(&cv, uvector + (long)seg, sizeof(cv)))
			return -EFAULT;
		s32 len = (s32)cv.iov_len;
		if (len < 0)
			return -EINVAL;
		user_ptr<void> buf((unsigned long)cv.iov_base);
		if (type >= 0 && unlikely(!access_ok(buf, (unsigned long)len)))
			return -EFAULT;
		ssize_t l = len;
		if (l > (ssize_t)MAX_RW_COUNT - ret)
			l = (ssize_t)MAX_RW_COUNT - ret;
		fast_pointer[seg].iov_base = buf;
		fast_pointer[seg].iov_len = (size_t)l;
		ret += l;
	}
	return ret;
}

ssize_t compat_import_iovec(int type, user_ptr<const struct compat_iovec> uvector,
			    unsigned int nr_segs, unsigned int fast_segs, struct iovec **iov,
			    struct iov_iter *i)
{
	struct iovec *p;
	ssize_t n = compat_rw_copy_check_uvector(type, uvector, nr_segs, fast_segs, *iov, &p);
	if (n < 0) {
#ifdef IOV_HAVE_KMALLOC
		if (p != *iov)
			kfree(p);
#endif
		*iov = nullptr;
		return n;
	}
	iov_iter_init(i, (unsigned int)type, p, nr_segs, (size_t)n);
	*iov = p == *iov ? nullptr : p;
	return n;
}

int import_single_range(int rw, user_ptr<void> buf, size_t len, struct iovec *iov, struct iov_iter *i)
{
	if (len > MAX_RW_COUNT)
		len = MAX_RW_COUNT;
	if (unlikely(!access_ok(buf, len)))
		return -EFAULT;
	iov->iov_base = buf;
	iov->iov_len = len;
	iov_iter_init(i, (unsigned int)rw, iov, 1, len);
	return 0;
}
