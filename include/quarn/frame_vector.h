/*
 * Frame vectors: the frames behind a user buffer, held as page references for ordinary memory
 * or as raw frame numbers for I/O and raw-frame mappings (which have no page to hold).
 */
#pragma once
#include <quarn/types.h>

struct page;

struct frame_vector {
	unsigned int nr_allocated; /* capacity of ptrs */
	unsigned int nr_frames;	   /* entries filled */
	bool got_ref;		   /* a page reference is held per entry */
	bool is_pfns;		   /* entries are frame numbers, not page pointers */
	void *ptrs[];
};

struct frame_vector *frame_vector_create(unsigned int nr_frames);
void frame_vector_destroy(struct frame_vector *vec);
/* Fills vec with the frames of nr_frames pages from start; the count, or a negative error. */
int get_vaddr_frames(unsigned long start, unsigned int nr_frames, unsigned int gup_flags,
		     struct frame_vector *vec);
/* Drops the references get_vaddr_frames took and empties vec. */
void put_vaddr_frames(struct frame_vector *vec);
/* Converts the entries in place; -EINVAL when a frame has no page descriptor. */
int frame_vector_to_pages(struct frame_vector *vec);
void frame_vector_to_pfns(struct frame_vector *vec);

static inline unsigned int frame_vector_count(struct frame_vector *vec) { return vec->nr_frames; }
/* The entries as pages (converted first when needed), or an error pointer. */
struct page **frame_vector_pages(struct frame_vector *vec);
/* The entries as frame numbers (converted first when needed). */
unsigned long *frame_vector_pfns(struct frame_vector *vec);
