/*
 * The contiguous memory allocator: areas reserved from boot memory are handed to the page
 * allocator as CMA page blocks, which only movable allocations may use; a contiguous
 * allocation migrates those movable pages away and takes the range.
 */
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/cma.h>
#include <quarn/gfp.h>
#include <quarn/memblock.h>
#include <quarn/bitmap.h>
#include <quarn/mutex.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/init.h>
#include <quarn/log2.h>
#include <quarn/pageblock-flags.h>
#include "internal.h"

struct cma {
	unsigned long base_pfn;
	unsigned long count;
	unsigned long *bitmap;
	unsigned int order_per_bit; /* pages per bit: 1 << order_per_bit */
	struct mutex lock;
	char name[16];
};

static struct cma cma_areas[MAX_CMA_AREAS];
static unsigned cma_area_count;
static DEFINE_MUTEX(cma_mutex);

phys_addr_t cma_get_base(const struct cma *cma)
{
	return PFN_PHYS(cma->base_pfn);
}

unsigned long cma_get_size(const struct cma *cma)
{
	return cma->count << PAGE_SHIFT;
}

const char *cma_get_name(const struct cma *cma)
{
	return cma->name;
}

static unsigned long cma_bitmap_maxno(struct cma *cma)
{
	return cma->count >> cma->order_per_bit;
}

int __init cma_init_reserved_mem(phys_addr_t base, phys_addr_t size, unsigned int order_per_bit,
				 const char *name, struct cma **res_cma)
{
	if (cma_area_count == MAX_CMA_AREAS) {
		pr_err("Not enough slots for CMA reserved regions!\n");
		return -ENOSPC;
	}
	if (!size || !memblock_is_region_reserved(base, size))
		return -EINVAL;
	phys_addr_t alignment = PAGE_SIZE << max(MAX_ORDER - 1, pageblock_order);
	if ((base & (alignment - 1)) || (size & (alignment - 1)))
		return -EINVAL;
	struct cma *cma = &cma_areas[cma_area_count];
	if (name)
		strscpy(cma->name, name, sizeof(cma->name));
	else
		snprintf(cma->name, sizeof(cma->name), "cma%d", cma_area_count);
	cma->base_pfn = PFN_DOWN(base);
	cma->count = size >> PAGE_SHIFT;
	cma->order_per_bit = order_per_bit;
	*res_cma = cma;
	cma_area_count++;
	totalcma_pages += size >> PAGE_SHIFT;
	return 0;
}

int __init cma_declare_contiguous(phys_addr_t base, phys_addr_t size, phys_addr_t limit,
				  phys_addr_t alignment, unsigned int order_per_bit, bool fixed,
				  const char *name, struct cma **res_cma)
{
	if (cma_area_count == MAX_CMA_AREAS) {
		pr_err("Not enough slots for CMA reserved regions!\n");
		return -ENOSPC;
	}
	if (!size)
		return -EINVAL;
	if (alignment && !is_power_of_2(alignment))
		return -EINVAL;
	/* Whole page blocks at least, so that the type of each block is CMA alone. */
	alignment = max(alignment, (phys_addr_t)PAGE_SIZE << max(MAX_ORDER - 1, pageblock_order));
	if (fixed && (base & (alignment - 1)))
		return -EINVAL;
	base = ALIGN(base, alignment);
	size = ALIGN(size, alignment);
	limit &= ~(alignment - 1);
	if (!base)
		fixed = false;
	if (fixed && base < limit && base + size > limit)
		return -EINVAL;
	if (fixed) {
		if (memblock_is_region_reserved(base, size) || memblock_reserve(base, size) < 0)
			return -EBUSY;
	} else {
		phys_addr_t addr = memblock_phys_alloc_range(size, alignment, base,
							     limit ? limit : MEMBLOCK_ALLOC_ACCESSIBLE);
		if (!addr)
			return -ENOMEM;
		base = addr;
	}
	int ret = cma_init_reserved_mem(base, size, order_per_bit, name, res_cma);
	if (ret) {
		memblock_free(base, size);
		return ret;
	}
	pr_info("Reserved %ld MiB at %pa\n", (unsigned long)size / (1024 * 1024), &base);
	return 0;
}

static int __init cma_activate_area(struct cma *cma)
{
	unsigned long bitmap_size = BITS_TO_LONGS(cma_bitmap_maxno(cma)) * sizeof(long);
	cma->bitmap = (unsigned long *)kzalloc(bitmap_size, GFP_KERNEL);
	if (!cma->bitmap)
		return -ENOMEM;
	mutex_init(&cma->lock);
	unsigned long base_pfn = cma->base_pfn, pfn = base_pfn;
	struct zone *zone = page_zone(pfn_to_page(pfn));
	for (unsigned long i = cma->count >> pageblock_order; i; i--) {
		base_pfn = pfn;
		for (unsigned long j = pageblock_nr_pages; j; --j, pfn++) {
			/* An area must not straddle zones: its blocks become one zone's CMA blocks. */
			if (page_zone(pfn_to_page(pfn)) != zone) {
				pr_err("CMA area %s could not be activated\n", cma->name);
				kfree(cma->bitmap);
				cma->bitmap = nullptr;
				return -EINVAL;
			}
		}
		init_cma_reserved_pageblock(pfn_to_page(base_pfn));
	}
	return 0;
}

static int __init cma_init_reserved_areas(void)
{
	for (unsigned i = 0; i < cma_area_count; i++)
		cma_activate_area(&cma_areas[i]);
	return 0;
}
core_initcall(cma_init_reserved_areas);

struct page *cma_alloc(struct cma *cma, size_t count, unsigned int align, bool no_warn)
{
	if (!cma || !cma->count || !cma->bitmap || !count)
		return nullptr;
	unsigned long mask = (align > cma->order_per_bit ? (1UL << (align - cma->order_per_bit)) : 1) - 1;
	unsigned long maxno = cma_bitmap_maxno(cma);
	unsigned long nr_bits = ALIGN(count, 1UL << cma->order_per_bit) >> cma->order_per_bit;
	if (nr_bits > maxno)
		return nullptr;

	unsigned long start = 0;
	struct page *page = nullptr;
	int ret = -ENOMEM;
	for (;;) {
		mutex_lock(&cma->lock);
		unsigned long bitmap_no = bitmap_find_next_zero_area_off(cma->bitmap, maxno, start,
									 (unsigned)nr_bits, mask, 0);
		if (bitmap_no >= maxno) {
			mutex_unlock(&cma->lock);
			break;
		}
		__bitmap_set(cma->bitmap, (unsigned)bitmap_no, (int)nr_bits);
		mutex_unlock(&cma->lock);

		unsigned long pfn = cma->base_pfn + (bitmap_no << cma->order_per_bit);
		mutex_lock(&cma_mutex);
		ret = alloc_contig_range(pfn, pfn + count, MIGRATE_CMA, GFP_KERNEL);
		mutex_unlock(&cma_mutex);
		if (ret == 0) {
			page = pfn_to_page(pfn);
			break;
		}
		mutex_lock(&cma->lock);
		__bitmap_clear(cma->bitmap, (unsigned)bitmap_no, (int)nr_bits);
		mutex_unlock(&cma->lock);
		if (ret != -EBUSY)
			break;
		/* Someone pinned a page there: try the next range. */
		start = bitmap_no + mask + 1;
	}
	if (ret && !no_warn)
		pr_err("%s: alloc failed, req-size: %zu pages, ret: %d\n", __func__, count, ret);
	return page;
}

bool cma_release(struct cma *cma, const struct page *pages, unsigned int count)
{
	if (!cma || !pages)
		return false;
	unsigned long pfn = page_to_pfn(pages);
	if (pfn < cma->base_pfn || pfn >= cma->base_pfn + cma->count)
		return false;
	VM_BUG_ON(pfn + count > cma->base_pfn + cma->count);
	free_contig_range(pfn, count);
	unsigned long bitmap_no = (pfn - cma->base_pfn) >> cma->order_per_bit;
	unsigned long nr_bits = ALIGN(count, 1UL << cma->order_per_bit) >> cma->order_per_bit;
	mutex_lock(&cma->lock);
	__bitmap_clear(cma->bitmap, (unsigned)bitmap_no, (int)nr_bits);
	mutex_unlock(&cma->lock);
	return true;
}

int cma_for_each_area(int (*it)(struct cma *cma, void *data), void *data)
{
	for (unsigned i = 0; i < cma_area_count; i++) {
		int ret = it(&cma_areas[i], data);
		if (ret)
			return ret;
	}
	return 0;
}
