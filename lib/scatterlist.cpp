/*
 * Scatter lists: walking and counting chained lists, the chunked table builder and its
 * release, tables from page arrays with merging of contiguous frames, page-backed lists, the
 * page and mapping iterators, and copies between a list and a linear buffer.
 */
#include <quarn/scatterlist.h>
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/string.h>
#if __has_include(<quarn/slab.h>)
#include <quarn/slab.h>
#define SG_HAVE_KMALLOC 1
#endif

struct scatterlist *sg_next(struct scatterlist *sg)
{
	if (sg_is_last(sg))
		return nullptr;
	sg++;
	if (unlikely(sg_is_chain(sg)))
		sg = sg_chain_ptr(sg);
	return sg;
}

int sg_nents(struct scatterlist *sg)
{
	int nents;
	for (nents = 0; sg; sg = sg_next(sg))
		nents++;
	return nents;
}

int sg_nents_for_len(struct scatterlist *sg, u64 len)
{
	int nents;
	u64 total;
	if (!len)
		return 0;
	for (nents = 0, total = 0; sg; sg = sg_next(sg)) {
		nents++;
		total += sg->length;
		if (total >= len)
			return nents;
	}
	return -EINVAL;
}

struct scatterlist *sg_last(struct scatterlist *sgl, unsigned int nents)
{
	struct scatterlist *sg, *ret = nullptr;
	unsigned int i;
	for_each_sg(sgl, sg, nents, i)
		ret = sg;
	BUG_ON(!ret || !sg_is_last(ret));
	return ret;
}

void sg_init_table(struct scatterlist *sgl, unsigned int nents)
{
	memset(sgl, 0, sizeof(*sgl) * nents);
	sg_mark_end(&sgl[nents - 1]);
}

void sg_init_one(struct scatterlist *sg, const void *buf, unsigned int buflen)
{
	sg_init_table(sg, 1);
	sg_set_buf(sg, buf, buflen);
}

/* ---- chunked tables ---- */

/*
 * A full chunk takes exactly one page; smaller ones come from the general allocator when it
 * exists, else also from a page (the entries never outgrow it).
 */
static struct scatterlist *sg_kmalloc(unsigned int nents, gfp_t gfp_mask)
{
#ifdef SG_HAVE_KMALLOC
	if (nents != SG_MAX_SINGLE_ALLOC)
		return (struct scatterlist *)kmalloc_array(nents, sizeof(struct scatterlist), gfp_mask);
#endif
	if (nents > SG_MAX_SINGLE_ALLOC)
		return nullptr;
	return (struct scatterlist *)__get_free_page(gfp_mask);
}

static void sg_kfree(struct scatterlist *sg, unsigned int nents)
{
#ifdef SG_HAVE_KMALLOC
	if (nents != SG_MAX_SINGLE_ALLOC) {
		kfree(sg);
		return;
	}
#endif
	(void)nents;
	free_page((unsigned long)sg);
}

void __sg_free_table(struct sg_table *table, unsigned int max_ents, unsigned int nents_first_chunk,
		     sg_free_fn *free_fn)
{
	struct scatterlist *sgl, *next;
	unsigned int curr_max_ents = nents_first_chunk ? nents_first_chunk : max_ents;

	if (unlikely(!table->sgl))
		return;
	sgl = table->sgl;
	while (table->orig_nents) {
		unsigned int alloc_size = table->orig_nents;
		unsigned int sg_size;

		/* A chunk that is followed by another gives its last slot to the link. */
		if (alloc_size > curr_max_ents) {
			next = sg_chain_ptr(&sgl[curr_max_ents - 1]);
			alloc_size = curr_max_ents;
			sg_size = alloc_size - 1;
		} else {
			sg_size = alloc_size;
			next = nullptr;
		}
		table->orig_nents -= sg_size;
		if (nents_first_chunk)
			nents_first_chunk = 0;
		else
			free_fn(sgl, alloc_size);
		sgl = next;
		curr_max_ents = max_ents;
	}
	table->sgl = nullptr;
}

void sg_free_table(struct sg_table *table)
{
	__sg_free_table(table, SG_MAX_SINGLE_ALLOC, 0, sg_kfree);
}

int __sg_alloc_table(struct sg_table *table, unsigned int nents, unsigned int max_ents,
		     struct scatterlist *first_chunk, unsigned int nents_first_chunk,
		     gfp_t gfp_mask, sg_alloc_fn *alloc_fn)
{
	struct scatterlist *sg, *prv;
	unsigned int left;
	unsigned int curr_max_ents = nents_first_chunk ? nents_first_chunk : max_ents;
	unsigned int prv_max_ents = 0;

	memset(table, 0, sizeof(*table));
	if (nents == 0)
		return -EINVAL;

	left = nents;
	prv = nullptr;
	do {
		unsigned int sg_size, alloc_size = left;

		if (alloc_size > curr_max_ents) {
			alloc_size = curr_max_ents;
			sg_size = alloc_size - 1;
		} else {
			sg_size = alloc_size;
		}
		left -= sg_size;

		if (first_chunk) {
			sg = first_chunk;
			first_chunk = nullptr;
		} else {
			sg = alloc_fn(alloc_size, gfp_mask);
		}
		if (unlikely(!sg)) {
			/*
			 * The previous chunk's link slot counts as a data entry so that
			 * freeing hands each chunk back with the size it was allocated with.
			 */
			if (prv) {
				table->nents = ++table->orig_nents;
				sg_mark_end(&prv[prv_max_ents - 1]);
			}
			return -ENOMEM;
		}

		sg_init_table(sg, alloc_size);
		table->nents = table->orig_nents += sg_size;

		if (prv)
			sg_chain(prv, prv_max_ents, sg);
		else
			table->sgl = sg;

		if (!left)
			sg_mark_end(&sg[sg_size - 1]);

		prv = sg;
		prv_max_ents = curr_max_ents;
		curr_max_ents = max_ents;
	} while (left);

	return 0;
}

int sg_alloc_table(struct sg_table *table, unsigned int nents, gfp_t gfp_mask)
{
	int ret = __sg_alloc_table(table, nents, SG_MAX_SINGLE_ALLOC, nullptr, 0, gfp_mask, sg_kmalloc);
	if (unlikely(ret))
		__sg_free_table(table, SG_MAX_SINGLE_ALLOC, 0, sg_kfree);
	return ret;
}

int __sg_alloc_table_from_pages(struct sg_table *sgt, struct page **pages, unsigned int n_pages,
				unsigned int offset, unsigned long size, unsigned int max_segment,
				gfp_t gfp_mask)
{
	unsigned int chunks, cur_page, seg_len, i;
	struct scatterlist *s;
	int ret;

	if (WARN_ON(!max_segment || offset_in_page(max_segment)))
		return -EINVAL;

	chunks = 1;
	seg_len = 0;
	for (i = 1; i < n_pages; i++) {
		seg_len += PAGE_SIZE;
		if (seg_len >= max_segment ||
		    page_to_pfn(pages[i]) != page_to_pfn(pages[i - 1]) + 1) {
			chunks++;
			seg_len = 0;
		}
	}

	ret = sg_alloc_table(sgt, chunks, gfp_mask);
	if (unlikely(ret))
		return ret;

	cur_page = 0;
	for_each_sg(sgt->sgl, s, sgt->orig_nents, i) {
		unsigned long chunk_size;
		unsigned int j;

		seg_len = 0;
		for (j = cur_page + 1; j < n_pages; j++) {
			seg_len += PAGE_SIZE;
			if (seg_len >= max_segment ||
			    page_to_pfn(pages[j]) != page_to_pfn(pages[j - 1]) + 1)
				break;
		}
		chunk_size = ((unsigned long)(j - cur_page) << PAGE_SHIFT) - offset;
		sg_set_page(s, pages[cur_page], (unsigned int)min(size, chunk_size), offset);
		size -= chunk_size;
		offset = 0;
		cur_page = j;
	}
	return 0;
}

int sg_alloc_table_from_pages(struct sg_table *sgt, struct page **pages, unsigned int n_pages,
			      unsigned int offset, unsigned long size, gfp_t gfp_mask)
{
	return __sg_alloc_table_from_pages(sgt, pages, n_pages, offset, size,
					   SCATTERLIST_MAX_SEGMENT, gfp_mask);
}

/* ---- page-backed lists ---- */

/* The entry array of a page-backed list; without the general allocator it must fit a page. */
static struct scatterlist *sgl_array_alloc(unsigned int n, gfp_t gfp)
{
#ifdef SG_HAVE_KMALLOC
	return (struct scatterlist *)kmalloc_array(n, sizeof(struct scatterlist), gfp);
#else
	if (n > SG_MAX_SINGLE_ALLOC)
		return nullptr;
	return (struct scatterlist *)__get_free_page(gfp);
#endif
}

static void sgl_array_free(struct scatterlist *sgl)
{
#ifdef SG_HAVE_KMALLOC
	kfree(sgl);
#else
	free_page((unsigned long)sgl);
#endif
}

struct scatterlist *sgl_alloc_order(unsigned long long length, unsigned int order, bool chainable,
				    gfp_t gfp, unsigned int *nent_p)
{
	struct scatterlist *sgl, *sg;
	unsigned long long elem_len = PAGE_SIZE << order;
	unsigned int nent, nalloc;

	nent = (unsigned int)((length + elem_len - 1) / elem_len);
	/* A length that the 32-bit element arithmetic does not cover is refused. */
	if ((unsigned long long)(u32)(nent * elem_len) < length)
		return nullptr;
	nalloc = nent;
	if (chainable) {
		if (nalloc + 1 < nalloc)
			return nullptr;
		nalloc++;
	}
	if (!nalloc)
		return nullptr;
	sgl = sgl_array_alloc(nalloc, (gfp & ~__GFP_DMA) | __GFP_ZERO);
	if (!sgl)
		return nullptr;
	sg_init_table(sgl, nalloc);
	sg = sgl;
	while (length) {
		struct page *page = alloc_pages(gfp, order);
		if (!page) {
			sgl_free_order(sgl, (int)order);
			return nullptr;
		}
		unsigned int elem = (unsigned int)min(length, elem_len);
		sg_set_page(sg, page, elem, 0);
		length -= elem;
		sg = sg_next(sg);
	}
	WARN_ONCE(length, "length = %lld\n", length);
	if (nent_p)
		*nent_p = nent;
	return sgl;
}

struct scatterlist *sgl_alloc(unsigned long long length, gfp_t gfp, unsigned int *nent_p)
{
	return sgl_alloc_order(length, 0, false, gfp, nent_p);
}

void sgl_free_n_order(struct scatterlist *sgl, int nents, int order)
{
	struct scatterlist *sg;
	int i;
	for_each_sg(sgl, sg, nents, i) {
		if (!sg)
			break;
		struct page *page = sg_page(sg);
		if (page)
			__free_pages(page, (unsigned int)order);
	}
	sgl_array_free(sgl);
}

void sgl_free_order(struct scatterlist *sgl, int order)
{
	sgl_free_n_order(sgl, INT_MAX, order);
}

void sgl_free(struct scatterlist *sgl)
{
	sgl_free_order(sgl, 0);
}

/* ---- page iterators ---- */

static int sg_page_count(struct scatterlist *sg)
{
	return (int)(PAGE_ALIGN(sg->offset + sg->length) >> PAGE_SHIFT);
}

static int sg_dma_page_count(struct scatterlist *sg)
{
	return (int)(PAGE_ALIGN(sg->offset + sg_dma_len(sg)) >> PAGE_SHIFT);
}

void __sg_page_iter_start(struct sg_page_iter *piter, struct scatterlist *sglist,
			  unsigned int nents, unsigned long pgoffset)
{
	piter->__pg_advance = 0;
	piter->__nents = nents;
	piter->sg = sglist;
	piter->sg_pgoffset = (unsigned int)pgoffset;
}

template <int (*Count)(struct scatterlist *)> static bool page_iter_next(struct sg_page_iter *piter)
{
	if (!piter->__nents || !piter->sg)
		return false;
	piter->sg_pgoffset += piter->__pg_advance;
	piter->__pg_advance = 1;
	while (piter->sg_pgoffset >= (unsigned int)Count(piter->sg)) {
		piter->sg_pgoffset -= Count(piter->sg);
		piter->sg = sg_next(piter->sg);
		if (!--piter->__nents || !piter->sg)
			return false;
	}
	return true;
}

bool __sg_page_iter_next(struct sg_page_iter *piter)
{
	return page_iter_next<sg_page_count>(piter);
}

bool __sg_page_iter_dma_next(struct sg_dma_page_iter *dma_iter)
{
	return page_iter_next<sg_dma_page_count>(&dma_iter->base);
}

/* ---- mapping iterator ---- */

void sg_miter_start(struct sg_mapping_iter *miter, struct scatterlist *sgl, unsigned int nents,
		    unsigned int flags)
{
	memset(miter, 0, sizeof(*miter));
	__sg_page_iter_start(&miter->piter, sgl, nents, 0);
	WARN_ON(!(flags & (SG_MITER_TO_SG | SG_MITER_FROM_SG)));
	miter->__flags = flags;
}

static bool sg_miter_get_next_page(struct sg_mapping_iter *miter)
{
	if (!miter->__remaining) {
		struct scatterlist *sg;
		if (!__sg_page_iter_next(&miter->piter))
			return false;
		sg = miter->piter.sg;
		miter->__offset = miter->piter.sg_pgoffset ? 0 : sg->offset;
		miter->piter.sg_pgoffset += miter->__offset >> PAGE_SHIFT;
		miter->__offset &= PAGE_SIZE - 1;
		miter->__remaining = sg->offset + sg->length -
				     (miter->piter.sg_pgoffset << PAGE_SHIFT) - miter->__offset;
		miter->__remaining = (unsigned int)min((unsigned long)miter->__remaining,
						       PAGE_SIZE - miter->__offset);
	}
	return true;
}

bool sg_miter_skip(struct sg_mapping_iter *miter, off_t offset)
{
	sg_miter_stop(miter);
	while (offset) {
		off_t consumed;
		if (!sg_miter_get_next_page(miter))
			return false;
		consumed = min((off_t)miter->__remaining, offset);
		miter->__offset += (unsigned int)consumed;
		miter->__remaining -= (unsigned int)consumed;
		offset -= consumed;
	}
	return true;
}

/* The direct map covers every page, so mapping a piece is taking its address. */
bool sg_miter_next(struct sg_mapping_iter *miter)
{
	sg_miter_stop(miter);
	if (!sg_miter_get_next_page(miter))
		return false;
	miter->page = sg_page_iter_page(&miter->piter);
	miter->consumed = miter->length = miter->__remaining;
	miter->addr = (char *)page_address(miter->page) + miter->__offset;
	return true;
}

void sg_miter_stop(struct sg_mapping_iter *miter)
{
	WARN_ON(miter->consumed > miter->length);
	if (miter->addr) {
		miter->__offset += (unsigned int)miter->consumed;
		miter->__remaining -= (unsigned int)miter->consumed;
		miter->page = nullptr;
		miter->addr = nullptr;
		miter->length = 0;
		miter->consumed = 0;
	}
}

/* ---- copies between a list and a buffer ---- */

size_t sg_copy_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen,
		      off_t skip, bool to_buffer)
{
	unsigned int offset = 0;
	struct sg_mapping_iter miter;
	unsigned int sg_flags = SG_MITER_ATOMIC | (to_buffer ? SG_MITER_FROM_SG : SG_MITER_TO_SG);

	sg_miter_start(&miter, sgl, nents, sg_flags);
	if (!sg_miter_skip(&miter, skip))
		return 0;
	while ((offset < buflen) && sg_miter_next(&miter)) {
		unsigned int len = (unsigned int)min(miter.length, buflen - offset);
		if (to_buffer)
			memcpy((char *)buf + offset, miter.addr, len);
		else
			memcpy(miter.addr, (char *)buf + offset, len);
		offset += len;
	}
	sg_miter_stop(&miter);
	return offset;
}

size_t sg_copy_from_buffer(struct scatterlist *sgl, unsigned int nents, const void *buf,
			   size_t buflen)
{
	return sg_copy_buffer(sgl, nents, (void *)buf, buflen, 0, false);
}

size_t sg_copy_to_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen)
{
	return sg_copy_buffer(sgl, nents, buf, buflen, 0, true);
}

size_t sg_pcopy_from_buffer(struct scatterlist *sgl, unsigned int nents, const void *buf,
			    size_t buflen, off_t skip)
{
	return sg_copy_buffer(sgl, nents, (void *)buf, buflen, skip, false);
}

size_t sg_pcopy_to_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen,
			  off_t skip)
{
	return sg_copy_buffer(sgl, nents, buf, buflen, skip, true);
}

size_t sg_zero_buffer(struct scatterlist *sgl, unsigned int nents, size_t buflen, off_t skip)
{
	unsigned int offset = 0;
	struct sg_mapping_iter miter;

	sg_miter_start(&miter, sgl, nents, SG_MITER_ATOMIC | SG_MITER_TO_SG);
	if (!sg_miter_skip(&miter, skip))
		return 0;
	while (offset < buflen && sg_miter_next(&miter)) {
		unsigned int len = (unsigned int)min(miter.length, buflen - offset);
		memset(miter.addr, 0, len);
		offset += len;
	}
	sg_miter_stop(&miter);
	return offset;
}
