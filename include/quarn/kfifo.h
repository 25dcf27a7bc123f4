/*
 * kfifo: a ring of fixed-size elements with free-running 32-bit indices, safe without locks
 * for one producer and one consumer; also variable-length records with a 1- or 2-byte length
 * header, user-memory copies and scatter-list preparation for DMA straight into the ring.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/user_ptr.h>
#include <quarn/compiler.h>
#include <quarn/gfp.h>

struct scatterlist;

struct __kfifo {
	unsigned int in;   /* elements ever added; written by the producer only */
	unsigned int out;  /* elements ever removed; written by the consumer only */
	unsigned int mask; /* capacity - 1; 0 when there is no buffer */
	unsigned int esize;
	void *data;
};

static inline unsigned int kfifo_used(const struct __kfifo *fifo) { return fifo->in - fifo->out; }
static inline unsigned int kfifo_unused(const struct __kfifo *fifo)
{
	return (fifo->mask + 1) - (fifo->in - fifo->out);
}
static inline unsigned int kfifo_size(const struct __kfifo *fifo) { return fifo->mask + 1; }
static inline bool kfifo_is_empty(const struct __kfifo *fifo) { return fifo->in == fifo->out; }
static inline bool kfifo_is_full(const struct __kfifo *fifo) { return kfifo_used(fifo) > fifo->mask; }
static inline void kfifo_reset(struct __kfifo *fifo) { fifo->in = fifo->out = 0; }

[[nodiscard]] int __kfifo_alloc(struct __kfifo *fifo, unsigned int size, size_t esize, gfp_t gfp_mask);
void __kfifo_free(struct __kfifo *fifo);
[[nodiscard]] int __kfifo_init(struct __kfifo *fifo, void *buffer, unsigned int size, size_t esize);

unsigned int __kfifo_in(struct __kfifo *fifo, const void *buf, unsigned int len);
unsigned int __kfifo_out(struct __kfifo *fifo, void *buf, unsigned int len);
unsigned int __kfifo_out_peek(struct __kfifo *fifo, void *buf, unsigned int len);
[[nodiscard]] int __kfifo_from_user(struct __kfifo *fifo, user_ptr<const void> from, unsigned long len,
				    unsigned int *copied);
[[nodiscard]] int __kfifo_to_user(struct __kfifo *fifo, user_ptr<void> to, unsigned long len,
				  unsigned int *copied);
unsigned int __kfifo_dma_in_prepare(struct __kfifo *fifo, struct scatterlist *sgl, int nents,
				    unsigned int len);
unsigned int __kfifo_dma_out_prepare(struct __kfifo *fifo, struct scatterlist *sgl, int nents,
				     unsigned int len);

unsigned int __kfifo_max_r(unsigned int len, size_t recsize);
unsigned int __kfifo_len_r(struct __kfifo *fifo, size_t recsize);
unsigned int __kfifo_in_r(struct __kfifo *fifo, const void *buf, unsigned int len, size_t recsize);
unsigned int __kfifo_out_r(struct __kfifo *fifo, void *buf, unsigned int len, size_t recsize);
unsigned int __kfifo_out_peek_r(struct __kfifo *fifo, void *buf, unsigned int len, size_t recsize);
void __kfifo_skip_r(struct __kfifo *fifo, size_t recsize);
[[nodiscard]] int __kfifo_from_user_r(struct __kfifo *fifo, user_ptr<const void> from,
				      unsigned long len, unsigned int *copied, size_t recsize);
[[nodiscard]] int __kfifo_to_user_r(struct __kfifo *fifo, user_ptr<void> to, unsigned long len,
				    unsigned int *copied, size_t recsize);
unsigned int __kfifo_dma_in_prepare_r(struct __kfifo *fifo, struct scatterlist *sgl, int nents,
				      unsigned int len, size_t recsize);
void __kfifo_dma_in_finish_r(struct __kfifo *fifo, unsigned int len, size_t recsize);
unsigned int __kfifo_dma_out_prepare_r(struct __kfifo *fifo, struct scatterlist *sgl, int nents,
				       unsigned int len, size_t recsize);
void __kfifo_dma_out_finish_r(struct __kfifo *fifo, size_t recsize);
