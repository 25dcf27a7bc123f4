/*
 * Boot-time memory allocator. Until the real region allocator lands (fed by the e820 map),
 * this hands out zeroed memory from a fixed area inside the image; what start-up allocates
 * before then is small (command-line copies and the like).
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/memblock.h>
#include <quarn/string.h>

static u8 memblock_early_area[256 * 1024] __aligned(4096);
static size_t memblock_early_used;

void *memblock_alloc(phys_addr_t size, phys_addr_t align)
{
	if (!align)
		align = SMP_CACHE_BYTES;
	size_t start = ALIGN(memblock_early_used, (size_t)align);
	if (size > sizeof(memblock_early_area) || start > sizeof(memblock_early_area) - size)
		return nullptr;
	memblock_early_used = start + size;
	void *p = memblock_early_area + start;
	memset(p, 0, size);
	return p;
}

void memblock_free(void *ptr, size_t size)
{
	/* The fixed area is not reused. */
}
unsigned long min_low_pfn;
