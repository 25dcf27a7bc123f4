/*
 * kfifo: element and record rings over a power-of-two buffer. Every copy is split in two at
 * the end of the buffer; a write barrier orders the data before the index that publishes it.
 */
#include <quarn/kfifo.h>
#include <quarn/atomic.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/log2.h>
#include <quarn/mm.h>
#include <quarn/scatterlist.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>
#if __has_include(<quarn/slab.h>)
#include <quarn/slab.h>
#define KFIFO_HAVE_KMALLOC 1
#endif

int __kfifo_alloc(struct __kfifo *fifo, unsigned int size, size_t esize, gfp_t gfp_mask)
{
	size = size < 2 ? size : (unsigned int)roundup_pow_of_two(size);
	fifo->in = 0;
	fifo->out = 0;
	fifo->esize = (unsigned int)esize;
	fifo->data = nullptr;
	fifo->mask = 0;
	if (size < 2)
		return -EINVAL;
#ifdef KFIFO_HAVE_KMALLOC
	fifo->data = kmalloc_array(esize, size, gfp_mask);
#else
	(void)gfp_mask;
#endif
	if (!fifo->data)
		return -ENOMEM;
	fifo->mask = size - 1;
	return 0;
}

void __kfifo_free(struct __kfifo *fifo)
{
#ifdef KFIFO_HAVE_KMALLOC
	kfree(fifo->data);
#endif
	fifo->in = 0;
	fifo->out = 0;
	fifo->esize = 0;
	fifo->data = nullptr;
	fifo->mask = 0;
}

int __kfifo_init(struct __kfifo *fifo, void *buffer, unsigned int size, size_t esize)
{
	size /= (unsigned int)esize;
	if (!is_power_of_2(size))
		size = size ? (unsigned int)rounddown_pow_of_two(size) : 0;
	fifo->in = 0;
	fifo->out = 0;
	fifo->esize = (unsigned int)esize;
	fifo->data = buffer;
	if (size < 2) {
		fifo->mask = 0;
		return -EINVAL;
	}
	fifo->mask = size - 1;
	return 0;
}

static void kfifo_copy_in(struct __kfifo *fifo, const void *src, unsigned int len, unsigned int off)
{
	unsigned int size = fifo->mask + 1;
	unsigned int esize = fifo->esize;
	unsigned int l;

	off &= fifo->mask;
	if (esize != 1) {
		off *= esize;
		size *= esize;
		len *= esize;
	}
	l = min(len, size - off);
	memcpy((char *)fifo->data + off, src, l);
	memcpy(fifo->data, (const char *)src + l, len - l);
	/* The data must be visible before the index that publishes it. */
	smp_wmb();
}

unsigned int __kfifo_in(struct __kfifo *fifo, const void *buf, unsigned int len)
{
	unsigned int l = kfifo_unused(fifo);
	if (len > l)
		len = l;
	kfifo_copy_in(fifo, buf, len, fifo->in);
	fifo->in += len;
	return len;
}

static void kfifo_copy_out(struct __kfifo *fifo, void *dst, unsigned int len, unsigned int off)
{
	unsigned int size = fifo->mask + 1;
	unsigned int esize = fifo->esize;
	unsigned int l;

	off &= fifo->mask;
	if (esize != 1) {
		off *= esize;
		size *= esize;
		len *= esize;
	}
	l = min(len, size - off);
	memcpy(dst, (char *)fifo->data + off, l);
	memcpy((char *)dst + l, fifo->data, len - l);
	smp_wmb();
}

unsigned int __kfifo_out_peek(struct __kfifo *fifo, void *buf, unsigned int len)
{
	unsigned int l = fifo->in - fifo->out;
	if (len > l)
		len = l;
	kfifo_copy_out(fifo, buf, len, fifo->out);
	return len;
}

unsigned int __kfifo_out(struct __kfifo *fifo, void *buf, unsigned int len)
{
	len = __kfifo_out_peek(fifo, buf, len);
	fifo->out += len;
	return len;
}

/* Returns the elements not copied (rounded up: a partly copied element does not count). */
static unsigned long kfifo_copy_from_user(struct __kfifo *fifo, user_ptr<const void> from,
					  unsigned int len, unsigned int off, unsigned int *copied)
{
	unsigned int size = fifo->mask + 1;
	unsigned int esize = fifo->esize;
	unsigned int l;
	unsigned long ret;

	off &= fifo->mask;
	if (esize != 1) {
		off *= esize;
		size *= esize;
		len *= esize;
	}
	l = min(len, size - off);
	ret = copy_from_user((char *)fifo->data + off, from, l);
	if (unlikely(ret))
		ret = DIV_ROUND_UP(ret + len - l, esize);
	else {
		ret = copy_from_user(fifo->data, user_ptr<const char>(from) + l, len - l);
		if (unlikely(ret))
			ret = DIV_ROUND_UP(ret, esize);
	}
	smp_wmb();
	*copied = len - (unsigned int)ret * esize;
	return ret;
}

int __kfifo_from_user(struct __kfifo *fifo, user_ptr<const void> from, unsigned long len,
		      unsigned int *copied)
{
	unsigned int l;
	unsigned long ret;
	unsigned int esize = fifo->esize;
	int err;

	if (esize != 1)
		len /= esize;
	l = kfifo_unused(fifo);
	if (len > l)
		len = l;
	ret = kfifo_copy_from_user(fifo, from, (unsigned int)len, fifo->in, copied);
	if (unlikely(ret)) {
		len -= ret;
		err = -EFAULT;
	} else {
		err = 0;
	}
	fifo->in += (unsigned int)len;
	return err;
}

static unsigned long kfifo_copy_to_user(struct __kfifo *fifo, user_ptr<void> to, unsigned int len,
					unsigned int off, unsigned int *copied)
{
	unsigned int l;
	unsigned long ret;
	unsigned int size = fifo->mask + 1;
	unsigned int esize = fifo->esize;

	off &= fifo->mask;
	if (esize != 1) {
		off *= esize;
		size *= esize;
		len *= esize;
	}
	l = min(len, size - off);
	ret = copy_to_user(to, (char *)fifo->data + off, l);
	if (unlikely(ret))
		ret = DIV_ROUND_UP(ret + len - l, esize);
	else {
		ret = copy_to_user(user_ptr<char>(to) + l, fifo->data, len - l);
		if (unlikely(ret))
			ret = DIV_ROUND_UP(ret, esize);
	}
	smp_wmb();
	*copied = len - (unsigned int)ret * esize;
	return ret;
}

int __kfifo_to_user(struct __kfifo *fifo, user_ptr<void> to, unsigned long len, unsigned int *copied)
{
	unsigned int l;
	unsigned long ret;
	unsigned int esize = fifo->esize;
	int err;

	if (esize != 1)
		len /= esize;
	l = fifo->in - fifo->out;
	if (len > l)
		len = l;
	ret = kfifo_copy_to_user(fifo, to, (unsigned int)len, fifo->out, copied);
	if (unlikely(ret)) {
		len -= ret;
		err = -EFAULT;
	} else {
		err = 0;
	}
	fifo->out += (unsigned int)len;
	return err;
}

/* Describes len bytes of the ring at buf, merging physically adjacent pages into one entry. */
static int setup_sgl_buf(struct scatterlist *sgl, void *buf, int nents, unsigned int len)
{
	int n;
	unsigned int l;
	unsigned int off;
	struct page *page;

	if (!nents)
		return 0;
	if (!len)
		return 0;

	n = 0;
	page = virt_to_page(buf);
	off = (unsigned int)offset_in_page(buf);
	l = 0;

	while (len >= l + PAGE_SIZE - off) {
		struct page *npage;

		l += (unsigned int)PAGE_SIZE;
		buf = (char *)buf + PAGE_SIZE;
		npage = virt_to_page(buf);
		if (page_to_phys(page) != page_to_phys(npage) - l) {
			sg_set_page(sgl, page, l - off, off);
			sgl = sg_next(sgl);
			if (++n == nents || sgl == nullptr)
				return n;
			page = npage;
			len -= l - off;
			l = off = 0;
		}
	}
	sg_set_page(sgl, page, len, off);
	return n + 1;
}

static unsigned int setup_sgl(struct __kfifo *fifo, struct scatterlist *sgl, int nents,
			      unsigned int len, unsigned int off)
{
	unsigned int size = fifo->mask + 1;
	unsigned int esize = fifo->esize;
	unsigned int l;
	unsigned int n;

	off &= fifo->mask;
	if (esize != 1) {
		off *= esize;
		size *= esize;
		len *= esize;
	}
	l = min(len, size - off);

	n = (unsigned int)setup_sgl_buf(sgl, (char *)fifo->data + off, nents, l);
	/* The wrapped part continues after the entries of the first one. */
	if (len - l && (int)n < nents) {
		struct scatterlist *s = sgl;
		for (unsigned int k = 0; k < n && s; k++)
			s = sg_next(s);
		if (s)
			n += (unsigned int)setup_sgl_buf(s, fifo->data, nents - (int)n, len - l);
	}
	return n;
}

unsigned int __kfifo_dma_in_prepare(struct __kfifo *fifo, struct scatterlist *sgl, int nents,
				    unsigned int len)
{
	unsigned int l = kfifo_unused(fifo);
	if (len > l)
		len = l;
	return setup_sgl(fifo, sgl, nents, len, fifo->in);
}

unsigned int __kfifo_dma_out_prepare(struct __kfifo *fifo, struct scatterlist *sgl, int nents,
				     unsigned int len)
{
	unsigned int l = fifo->in - fifo->out;
	if (len > l)
		len = l;
	return setup_sgl(fifo, sgl, nents, len, fifo->out);
}

/* ---- records ---- */

unsigned int __kfifo_max_r(unsigned int len, size_t recsize)
{
	unsigned int max = (1u << (recsize << 3)) - 1;
	return len > max ? max : len;
}

#define __KFIFO_PEEK(data, out, mask) ((data)[(out) & (mask)])

static unsigned int __kfifo_peek_n(struct __kfifo *fifo, size_t recsize)
{
	unsigned int l;
	unsigned int mask = fifo->mask;
	unsigned char *data = (unsigned char *)fifo->data;

	l = __KFIFO_PEEK(data, fifo->out, mask);
	if (--recsize)
		l |= (unsigned int)__KFIFO_PEEK(data, fifo->out + 1, mask) << 8;
	return l;
}

static void __kfifo_poke_n(struct __kfifo *fifo, unsigned int n, size_t recsize)
{
	unsigned int mask = fifo->mask;
	unsigned char *data = (unsigned char *)fifo->data;

	data[fifo->in & mask] = (unsigned char)n;
	if (recsize > 1)
		data[(fifo->in + 1) & mask] = (unsigned char)(n >> 8);
}

unsigned int __kfifo_len_r(struct __kfifo *fifo, size_t recsize)
{
	return __kfifo_peek_n(fifo, recsize);
}

unsigned int __kfifo_in_r(struct __kfifo *fifo, const void *buf, unsigned int len, size_t recsize)
{
	/* The header cannot describe a longer payload: refuse it rather than store a lie. */
	if (len > __kfifo_max_r(len, recsize))
		return 0;
	if (len + recsize > kfifo_unused(fifo))
		return 0;
	__kfifo_poke_n(fifo, len, recsize);
	kfifo_copy_in(fifo, buf, len, fifo->in + (unsigned int)recsize);
	fifo->in += len + (unsigned int)recsize;
	return len;
}

static unsigned int kfifo_out_copy_r(struct __kfifo *fifo, void *buf, unsigned int len,
				     size_t recsize, unsigned int *n)
{
	*n = __kfifo_peek_n(fifo, recsize);
	if (len > *n)
		len = *n;
	kfifo_copy_out(fifo, buf, len, fifo->out + (unsigned int)recsize);
	return len;
}

unsigned int __kfifo_out_peek_r(struct __kfifo *fifo, void *buf, unsigned int len, size_t recsize)
{
	unsigned int n;
	if (fifo->in == fifo->out)
		return 0;
	return kfifo_out_copy_r(fifo, buf, len, recsize, &n);
}

unsigned int __kfifo_out_r(struct __kfifo *fifo, void *buf, unsigned int len, size_t recsize)
{
	unsigned int n;
	if (fifo->in == fifo->out)
		return 0;
	len = kfifo_out_copy_r(fifo, buf, len, recsize, &n);
	fifo->out += n + (unsigned int)recsize;
	return len;
}

void __kfifo_skip_r(struct __kfifo *fifo, size_t recsize)
{
	unsigned int n = __kfifo_peek_n(fifo, recsize);
	fifo->out += n + (unsigned int)recsize;
}

int __kfifo_from_user_r(struct __kfifo *fifo, user_ptr<const void> from, unsigned long len,
			unsigned int *copied, size_t recsize)
{
	unsigned long ret;

	len = __kfifo_max_r((unsigned int)min(len, (unsigned long)UINT_MAX), recsize);
	if (len + recsize > kfifo_unused(fifo)) {
		*copied = 0;
		return 0;
	}
	__kfifo_poke_n(fifo, (unsigned int)len, recsize);
	ret = kfifo_copy_from_user(fifo, from, (unsigned int)len, fifo->in + (unsigned int)recsize,
				   copied);
	if (unlikely(ret)) {
		*copied = 0;
		return -EFAULT;
	}
	fifo->in += (unsigned int)len + (unsigned int)recsize;
	return 0;
}

int __kfifo_to_user_r(struct __kfifo *fifo, user_ptr<void> to, unsigned long len, unsigned int *copied,
		      size_t recsize)
{
	unsigned long ret;
	unsigned int n;

	if (fifo->in == fifo->out) {
		*copied = 0;
		return 0;
	}
	n = __kfifo_peek_n(fifo, recsize);
	if (len > n)
		len = n;
	ret = kfifo_copy_to_user(fifo, to, (unsigned int)len, fifo->out + (unsigned int)recsize, copied);
	if (unlikely(ret)) {
		*copied = 0;
		return -EFAULT;
	}
	fifo->out += n + (unsigned int)recsize;
	return 0;
}

unsigned int __kfifo_dma_in_prepare_r(struct __kfifo *fifo, struct scatterlist *sgl, int nents,
				      unsigned int len, size_t recsize)
{
	BUG_ON(!nents);
	len = __kfifo_max_r(len, recsize);
	if (len + recsize > kfifo_unused(fifo))
		return 0;
	return setup_sgl(fifo, sgl, nents, len, fifo->in + (unsigned int)recsize);
}

void __kfifo_dma_in_finish_r(struct __kfifo *fifo, unsigned int len, size_t recsize)
{
	len = __kfifo_max_r(len, recsize);
	__kfifo_poke_n(fifo, len, recsize);
	fifo->in += len + (unsigned int)recsize;
}

unsigned int __kfifo_dma_out_prepare_r(struct __kfifo *fifo, struct scatterlist *sgl, int nents,
				       unsigned int len, size_t recsize)
{
	BUG_ON(!nents);
	len = __kfifo_max_r(len, recsize);
	if (len + recsize > fifo->in - fifo->out)
		return 0;
	return setup_sgl(fifo, sgl, nents, len, fifo->out + (unsigned int)recsize);
}

void __kfifo_dma_out_finish_r(struct __kfifo *fifo, size_t recsize)
{
	unsigned int len = __kfifo_peek_n(fifo, recsize);
	fifo->out += len + (unsigned int)recsize;
}
