/* Allocation of aligned, boundary-respecting runs in an IOMMU allocation bitmap. */
#pragma once
#include <quarn/types.h>

/* Index of the first bit of a run of nr set bits, or ~0UL when none fits below size - 1. */
unsigned long iommu_area_alloc(unsigned long *map, unsigned long size, unsigned long start,
			       unsigned int nr, unsigned long shift, unsigned long boundary_size,
			       unsigned long align_mask);

static inline unsigned long iommu_device_max_index(unsigned long size, unsigned long offset, u64 dma_mask)
{
	if (size + offset > dma_mask)
		return dma_mask - offset + 1;
	return size;
}

static inline bool iommu_is_span_boundary(unsigned int index, unsigned int nr, unsigned long shift,
					  unsigned long boundary_size)
{
	shift = (shift + index) & (boundary_size - 1);
	return shift + nr > boundary_size;
}
