/* ID allocators: the IDR (a pointer per small integer ID) and the IDA (bare IDs in chunk bit maps). */
#pragma once

#include <quarn/types.h>
#include <quarn/compiler.h>
#include <quarn/errno.h>
#include <quarn/err.h>
#include <quarn/gfp.h>
#include <quarn/xarray.h>
#include <quarn/radix-tree.h>

/*
 * The IDR keeps its entries in an allocating XArray: the root flags word carries the IDR marker
 * (ROOT_IS_IDR, the free-tracking flag) and the root "free" tag (mark 0, bit 23). An ID allocated
 * with a null pointer holds the array's zero entry, so it stays taken until idr_remove.
 * Writers are serialised by the caller; the array's own lock is taken briefly inside.
 */
#define IDR_FREE      XA_FREE_MARK
#define IDR_RT_MARKER (ROOT_IS_IDR | (gfp_t)(1U << ROOT_TAG_SHIFT))

struct idr {
	struct xarray idr_rt;
	unsigned int idr_base;
	unsigned int idr_next;
};

#define IDR_INIT_BASE(name, base) { XARRAY_INIT(name.idr_rt, IDR_RT_MARKER), (base), 0 }
#define IDR_INIT(name) IDR_INIT_BASE(name, 0)
#define DEFINE_IDR(name) struct idr name = IDR_INIT(name)

static inline void idr_init_base(struct idr *idr, int base)
{
	xa_init_flags(&idr->idr_rt, IDR_RT_MARKER);
	idr->idr_base = (unsigned int)base;
	idr->idr_next = 0;
}
static inline void idr_init(struct idr *idr) { idr_init_base(idr, 0); }
static inline bool idr_is_empty(const struct idr *idr) { return xa_empty(&idr->idr_rt); }
static inline unsigned int idr_get_cursor(const struct idr *idr) { return READ_ONCE(idr->idr_next); }
static inline void idr_set_cursor(struct idr *idr, unsigned int val) { WRITE_ONCE(idr->idr_next, val); }

void idr_preload(gfp_t gfp_mask);
void idr_preload_end(void);
/* Spare nodes this CPU holds for allocations under a spin lock. */
unsigned int idr_preload_count(void);

__must_check int idr_alloc(struct idr *idr, void *ptr, int start, int end, gfp_t gfp);
__must_check int idr_alloc_u32(struct idr *idr, void *ptr, u32 *nextid, unsigned long max, gfp_t gfp);
__must_check int idr_alloc_cyclic(struct idr *idr, void *ptr, int start, int end, gfp_t gfp);
void *idr_remove(struct idr *idr, unsigned long id);
void *idr_find(const struct idr *idr, unsigned long id);
int idr_for_each(const struct idr *idr, int (*fn)(int id, void *p, void *data), void *data);
void *idr_get_next(struct idr *idr, int *nextid);
void *idr_get_next_ul(struct idr *idr, unsigned long *nextid);
void *idr_replace(struct idr *idr, void *ptr, unsigned long id);
void idr_destroy(struct idr *idr);

#define idr_for_each_entry(idr, entry, id) \
	for (id = 0; ((entry) = idr_get_next(idr, &(id))) != nullptr; id += 1U)
#define idr_for_each_entry_continue(idr, entry, id) \
	for ((entry) = idr_get_next((idr), &(id)); entry; ++id, (entry) = idr_get_next((idr), &(id)))

/* IDA: chunk i of the array covers IDs 1024*i .. 1024*i + 1023. */
#define IDA_CHUNK_SIZE    128
#define IDA_BITMAP_LONGS  (IDA_CHUNK_SIZE / sizeof(long))
#define IDA_BITMAP_BITS   (IDA_BITMAP_LONGS * sizeof(long) * 8)
/* Payload bits of a value entry: the chunk's first 63 IDs. */
#define BITS_PER_XA_VALUE (BITS_PER_LONG - 1)

struct ida_bitmap {
	unsigned long bitmap[IDA_BITMAP_LONGS];
};

struct ida {
	struct xarray xa;
};

#define IDA_INIT_FLAGS (XA_FLAGS_LOCK_IRQ | XA_FLAGS_ALLOC)
#define IDA_INIT(name) { XARRAY_INIT(name.xa, IDA_INIT_FLAGS) }
#define DEFINE_IDA(name) struct ida name = IDA_INIT(name)

static inline void ida_init(struct ida *ida) { xa_init_flags(&ida->xa, IDA_INIT_FLAGS); }
static inline bool ida_is_empty(const struct ida *ida) { return xa_empty(&ida->xa); }

__must_check int ida_alloc_range(struct ida *ida, unsigned int min, unsigned int max, gfp_t gfp);
void ida_free(struct ida *ida, unsigned int id);
void ida_destroy(struct ida *ida);

static inline __must_check int ida_alloc(struct ida *ida, gfp_t gfp) { return ida_alloc_range(ida, 0, ~0U, gfp); }
static inline __must_check int ida_alloc_min(struct ida *ida, unsigned int min, gfp_t gfp)
{
	return ida_alloc_range(ida, min, ~0U, gfp);
}
static inline __must_check int ida_alloc_max(struct ida *ida, unsigned int max, gfp_t gfp)
{
	return ida_alloc_range(ida, 0, max, gfp);
}
