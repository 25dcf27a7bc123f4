/* IOMMU allocation bitmap helper: find and claim a run that does not cross a device boundary. */
#include <quarn/kernel.h>
#include <quarn/bug.h>
#include <quarn/bitmap.h>
#include <quarn/iommu-helper.h>

unsigned long iommu_area_alloc(unsigned long *map, unsigned long size, unsigned long start,
			       unsigned int nr, unsigned long shift, unsigned long boundary_size,
			       unsigned long align_mask)
{
	BUG_ON(!boundary_size || (boundary_size & (boundary_size - 1)));
	if (!size)
		return ~0UL;
	size -= 1; /* the last bit of the map is never handed out */
	for (;;) {
		unsigned long index = bitmap_find_next_zero_area(map, size, start, nr, align_mask);
		if (index >= size)
			return ~0UL;
		if (iommu_is_span_boundary(index, nr, shift, boundary_size)) {
			start = ALIGN(shift + index, boundary_size) - shift;
			continue;
		}
		bitmap_set(map, index, nr);
		return index;
	}
}
