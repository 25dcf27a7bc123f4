/* ID allocators: IDR (pointer per ID, lowest free or cyclic) over an allocating XArray, and the IDA's chunk bit maps. */
#include <quarn/kernel.h>
#include <quarn/idr.h>
#include <quarn/slab.h>
#include <quarn/percpu.h>
#include <quarn/bitops.h>
#include <quarn/bitmap.h>
#include <quarn/bug.h>
#include <quarn/printk.h>
#include <quarn/string.h>
#include <quarn/spinlock.h>

/* Two complete paths of a 31-bit ID tree (six levels each, less the shared top). */
#define IDR_PRELOAD_SIZE 11

/*
 * Spare tree nodes for allocations made under a caller's spin lock come from the radix tree's
 * per-CPU preload store. Kernel code is not preempted, so the store stays with this CPU until
 * idr_preload_end.
 */
void idr_preload(gfp_t gfp_mask)
{
	/* Failures are ignored: the allocation then uses what is there or fails with -ENOMEM. */
	(void)__radix_tree_preload(gfp_mask | __GFP_NOWARN, IDR_PRELOAD_SIZE);
}

void idr_preload_end(void)
{
}

unsigned int idr_preload_count(void)
{
	return radix_tree_preload_count();
}

/* Caller holds xa_lock. After a node shortage, fetch one (caller's gfp, then the preload store). */
static bool idr_nomem(struct xa_state *xas, gfp_t gfp)
{
	lockdep_assert_held(&xas->xa->xa_lock);
	struct xa_node *node;

	if (__xas_nomem(xas, gfp))
		return true;
	if (xas_error(xas) != -ENOMEM || gfpflags_allow_blocking(gfp))
		return false;
	node = radix_tree_preload_pop();
	if (!node)
		return false;
	xas->xa_alloc = node;
	xas->xa_node = XAS_RESTART;
	return true;
}

/* Lowest free index in [min, max] of the tree; stores entry there. Returns 0, -ENOSPC or -ENOMEM. */
static int idr_get_free_store(struct idr *idr, unsigned long *index, void *entry, unsigned long min,
			      unsigned long max, gfp_t gfp)
{
	XA_STATE(xas, &idr->idr_rt, 0);
	spin_guard g(&idr->idr_rt.xa_lock);

	do {
		xas.xa_index = min;
		xas.xa_node = XAS_RESTART;
		xas_find_marked(&xas, max, IDR_FREE);
		if (xas.xa_node == XAS_RESTART)
			xas_set_err(&xas, -ENOSPC);
		else
			*index = xas.xa_index;
		xas_store(&xas, entry);
		xas_clear_mark(&xas, IDR_FREE);
	} while (idr_nomem(&xas, gfp));
	return xas_error(&xas);
}

int idr_alloc_u32(struct idr *idr, void *ptr, u32 *nextid, unsigned long max, gfp_t gfp)
{
	unsigned int base = idr->idr_base;
	unsigned long id = *nextid, index = 0;
	int ret;

	if (WARN_ON_ONCE(!(idr->idr_rt.xa_flags & ROOT_IS_IDR)))
		idr->idr_rt.xa_flags |= IDR_RT_MARKER;
	if (WARN_ON_ONCE(xa_is_internal(ptr)))
		return -EINVAL;
	if (id < base)
		id = base;
	if (max > UINT_MAX)
		max = UINT_MAX;
	if (id > max)
		return -ENOSPC;
	ret = idr_get_free_store(idr, &index, ptr ? ptr : XA_ZERO_ENTRY, id - base, max - base, gfp);
	if (ret)
		return ret;
	*nextid = (u32)(index + base);
	return 0;
}

int idr_alloc(struct idr *idr, void *ptr, int start, int end, gfp_t gfp)
{
	u32 id = (u32)start;
	int ret;

	if (WARN_ON_ONCE(start < 0))
		return -EINVAL;
	ret = idr_alloc_u32(idr, ptr, &id, end > 0 ? (unsigned long)end - 1 : (unsigned long)INT_MAX, gfp);
	if (ret)
		return ret;
	return (int)id;
}

int idr_alloc_cyclic(struct idr *idr, void *ptr, int start, int end, gfp_t gfp)
{
	u32 id = idr->idr_next;
	unsigned long max = end > 0 ? (unsigned long)end - 1 : (unsigned long)INT_MAX;
	int ret;

	if (WARN_ON_ONCE(start < 0))
		return -EINVAL;
	/* Signed: a cursor that ran past INT_MAX starts again from start. */
	if ((int)id < start)
		id = (u32)start;
	ret = idr_alloc_u32(idr, ptr, &id, max, gfp);
	if (ret == -ENOSPC && id > (u32)start) {
		id = (u32)start;
		ret = idr_alloc_u32(idr, ptr, &id, max, gfp);
	}
	if (ret)
		return ret;
	idr->idr_next = id + 1U;
	return (int)id;
}

void *idr_remove(struct idr *idr, unsigned long id)
{
	if (id < idr->idr_base)
		return nullptr;
	return xa_erase(&idr->idr_rt, id - idr->idr_base);
}

void *idr_find(const struct idr *idr, unsigned long id)
{
	if (id < idr->idr_base)
		return nullptr;
	return xa_load(const_cast<struct xarray *>(&idr->idr_rt), id - idr->idr_base);
}

int idr_for_each(const struct idr *idr, int (*fn)(int id, void *p, void *data), void *data)
{
	struct xarray *xa = const_cast<struct xarray *>(&idr->idr_rt);
	unsigned long index = 0;
	void *entry;

	/* Each step walks again from the last index, so fn may remove what it was given. */
	for (entry = xa_find(xa, &index, ~0UL, XA_PRESENT); entry;
	     entry = xa_find_after(xa, &index, ~0UL, XA_PRESENT)) {
		unsigned long id = index + idr->idr_base;
		int ret;

		if (WARN_ON_ONCE(id > INT_MAX))
			break;
		ret = fn((int)id, entry, data);
		if (ret)
			return ret;
	}
	return 0;
}

void *idr_get_next_ul(struct idr *idr, unsigned long *nextid)
{
	unsigned long base = idr->idr_base, id = *nextid, index;
	void *entry;

	if (id < base)
		id = base;
	index = id - base;
	entry = xa_find(&idr->idr_rt, &index, ~0UL - base, XA_PRESENT);
	if (!entry)
		return nullptr;
	*nextid = index + base;
	return entry;
}

void *idr_get_next(struct idr *idr, int *nextid)
{
	unsigned long id = (unsigned long)*nextid;
	void *entry = idr_get_next_ul(idr, &id);

	if (!entry || WARN_ON_ONCE(id > INT_MAX))
		return nullptr;
	*nextid = (int)id;
	return entry;
}

void *idr_replace(struct idr *idr, void *ptr, unsigned long id)
{
	void *entry;

	if (WARN_ON_ONCE(xa_is_internal(ptr)))
		return ERR_PTR(-EINVAL);
	if (id < idr->idr_base)
		return ERR_PTR(-ENOENT);
	XA_STATE(xas, &idr->idr_rt, id - idr->idr_base);
	spin_guard g(&idr->idr_rt.xa_lock);

	entry = xas_load(&xas);
	/* A free ID has no entry; a taken one holds its pointer or the zero entry. */
	if (!entry || (xa_is_internal(entry) && !xa_is_zero(entry)) || xas_get_mark(&xas, IDR_FREE))
		return ERR_PTR(-ENOENT);
	xas_store(&xas, ptr ? ptr : XA_ZERO_ENTRY);
	return xa_is_zero(entry) ? nullptr : entry;
}

void idr_destroy(struct idr *idr)
{
	/* Nodes go back after a grace period: RCU readers may still be walking them. */
	xa_destroy(&idr->idr_rt);
	idr->idr_rt.xa_flags |= IDR_RT_MARKER;
}

/* --- IDA -------------------------------------------------------------------------------------- */

int ida_alloc_range(struct ida *ida, unsigned int min, unsigned int max, gfp_t gfp)
{
	XA_STATE(xas, &ida->xa, min / IDA_BITMAP_BITS);
	unsigned long bit = min % IDA_BITMAP_BITS;
	unsigned long flags;
	struct ida_bitmap *bitmap, *alloc = nullptr;
	void *entry;

	if ((int)min < 0)
		return -ENOSPC;
	if ((int)max < 0)
		max = INT_MAX;
	if (min > max)
		return -ENOSPC;

retry:
	spin_lock_irqsave(&ida->xa.xa_lock, flags);
next:
	entry = xas_find_marked(&xas, max / IDA_BITMAP_BITS, XA_FREE_MARK);
	if (xas.xa_index > min / IDA_BITMAP_BITS)
		bit = 0;
	if (xas.xa_index * IDA_BITMAP_BITS + bit > max)
		goto nospc;

	if (xa_is_value(entry)) {
		unsigned long tmp = xa_to_value(entry);

		if (bit < BITS_PER_XA_VALUE) {
			bit = find_next_zero_bit(&tmp, BITS_PER_XA_VALUE, bit);
			if (xas.xa_index * IDA_BITMAP_BITS + bit > max)
				goto nospc;
			if (bit < BITS_PER_XA_VALUE) {
				tmp |= 1UL << bit;
				xas_store(&xas, xa_mk_value(tmp));
				goto out;
			}
		}
		/* The chunk outgrows its value entry: move the bits into a full bit map. */
		bitmap = alloc;
		if (!bitmap)
			bitmap = (struct ida_bitmap *)kzalloc(sizeof(*bitmap), GFP_NOWAIT | __GFP_NOWARN);
		if (!bitmap)
			goto alloc;
		alloc = nullptr;
		bitmap->bitmap[0] = tmp;
		xas_store(&xas, bitmap);
		if (xas_error(&xas)) {
			/* Keep it as the spare for the retry rather than losing it. */
			bitmap->bitmap[0] = 0;
			alloc = bitmap;
			goto out;
		}
		entry = bitmap;
	}

	if (entry) {
		bitmap = (struct ida_bitmap *)entry;
		bit = find_next_zero_bit(bitmap->bitmap, IDA_BITMAP_BITS, bit);
		if (xas.xa_index * IDA_BITMAP_BITS + bit > max)
			goto nospc;
		if (bit == IDA_BITMAP_BITS)
			goto next;
		__set_bit(bit, bitmap->bitmap);
		if (bitmap_full(bitmap->bitmap, IDA_BITMAP_BITS))
			xas_clear_mark(&xas, XA_FREE_MARK);
	} else if (bit < BITS_PER_XA_VALUE) {
		xas_store(&xas, xa_mk_value(1UL << bit));
	} else {
		bitmap = alloc;
		if (!bitmap)
			bitmap = (struct ida_bitmap *)kzalloc(sizeof(*bitmap), GFP_NOWAIT | __GFP_NOWARN);
		if (!bitmap)
			goto alloc;
		alloc = nullptr;
		__set_bit(bit, bitmap->bitmap);
		xas_store(&xas, bitmap);
		if (xas_error(&xas)) {
			__clear_bit(bit, bitmap->bitmap);
			alloc = bitmap;
		}
	}
out:
	spin_unlock_irqrestore(&ida->xa.xa_lock, flags);
	if (xas_nomem(&xas, gfp)) {
		xas.xa_index = min / IDA_BITMAP_BITS;
		bit = min % IDA_BITMAP_BITS;
		goto retry;
	}
	kfree(alloc);
	if (xas_error(&xas))
		return xas_error(&xas);
	return (int)(xas.xa_index * IDA_BITMAP_BITS + bit);
alloc:
	spin_unlock_irqrestore(&ida->xa.xa_lock, flags);
	alloc = (struct ida_bitmap *)kzalloc(sizeof(*alloc), gfp);
	if (!alloc)
		return -ENOMEM;
	xas_set(&xas, min / IDA_BITMAP_BITS);
	bit = min % IDA_BITMAP_BITS;
	goto retry;
nospc:
	spin_unlock_irqrestore(&ida->xa.xa_lock, flags);
	xas_destroy(&xas);
	kfree(alloc);
	return -ENOSPC;
}

void ida_free(struct ida *ida, unsigned int id)
{
	XA_STATE(xas, &ida->xa, id / IDA_BITMAP_BITS);
	unsigned int bit = id % IDA_BITMAP_BITS;
	struct ida_bitmap *bitmap = nullptr;
	unsigned long flags;
	bool stray = false;
	void *entry;

	BUG_ON((int)id < 0);

	spin_lock_irqsave(&ida->xa.xa_lock, flags);
	entry = xas_load(&xas);
	if (xa_is_value(entry)) {
		unsigned long v = xa_to_value(entry);

		if (bit >= BITS_PER_XA_VALUE || !(v & (1UL << bit))) {
			stray = true;
		} else {
			v &= ~(1UL << bit);
			xas_store(&xas, v ? xa_mk_value(v) : nullptr);
		}
	} else if (entry) {
		bitmap = (struct ida_bitmap *)entry;
		if (!test_bit(bit, bitmap->bitmap)) {
			stray = true;
			bitmap = nullptr;
		} else {
			__clear_bit(bit, bitmap->bitmap);
			xas_set_mark(&xas, XA_FREE_MARK);
			if (bitmap_empty(bitmap->bitmap, IDA_BITMAP_BITS))
				xas_store(&xas, nullptr);
			else
				bitmap = nullptr;
		}
	} else {
		stray = true;
	}
	spin_unlock_irqrestore(&ida->xa.xa_lock, flags);

	kfree(bitmap);
	if (stray)
		WARN(1, "ida_free called for id=%d which is not allocated.\n", id);
}

void ida_destroy(struct ida *ida)
{
	XA_STATE(xas, &ida->xa, 0);
	unsigned long flags;
	void *entry;

	spin_lock_irqsave(&ida->xa.xa_lock, flags);
	for (entry = xas_find(&xas, ~0UL); entry; entry = xas_find(&xas, ~0UL)) {
		if (!xa_is_value(entry))
			kfree(entry);
		xas_store(&xas, nullptr);
	}
	spin_unlock_irqrestore(&ida->xa.xa_lock, flags);
}
