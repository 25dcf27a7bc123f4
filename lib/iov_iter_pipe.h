/*
 * Copy iterator, pipe kind: the per-kind halves of the iterator operations that lib/iov_iter.cpp
 * dispatches to. The caller holds the pipe's mutex.
 */
#pragma once
#include <quarn/uio.h>

struct csum_state;

size_t copy_pipe_to_iter(const void *addr, size_t bytes, struct iov_iter *i);
size_t pipe_zero(size_t bytes, struct iov_iter *i);
size_t csum_and_copy_to_pipe_iter(const void *addr, size_t bytes, struct csum_state *csstate,
				  struct iov_iter *i);
size_t copy_page_to_iter_pipe(struct page *page, size_t offset, size_t bytes, struct iov_iter *i);
void pipe_advance(struct iov_iter *i, size_t size);
void pipe_revert(struct iov_iter *i, size_t unroll);
unsigned long pipe_alignment(const struct iov_iter *i);
int pipe_npages(const struct iov_iter *i, int maxpages);
ssize_t pipe_get_pages(struct iov_iter *i, struct page **pages, size_t maxsize,
		       unsigned int maxpages, size_t *start);
ssize_t pipe_get_pages_alloc(struct iov_iter *i, struct page ***pages, size_t maxsize,
			     size_t *start);
