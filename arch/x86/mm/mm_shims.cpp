/*
 * Stand-ins for what the x86 memory set-up calls in subsystems not yet in the tree (page
 * allocator, sparse memory map, memory test, IOMMU, vmalloc, MTRRs, object allocator, crash
 * kernel, sequential files). Each is weak: the owner's definition replaces it at link time.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/memblock.h>
#include <quarn/mm.h>
#include <quarn/nodemask.h>
#include <quarn/string.h>
#include "mm_internal.h"

/*
 * Until the page allocator exists boot memory is never handed over. Page-table pages needed
 * after mem_init (splits of large pages) then come from a small pool taken from boot memory at
 * the stand-in hand-over: the boot allocator itself is init code and goes away with init
 * memory. Once the real hand-over has run, this pool does not exist and nothing is served.
 */
static constexpr unsigned int STANDIN_POOL_PAGES = 32;
static void *standin_pool[STANDIN_POOL_PAGES];
static unsigned int standin_pool_left;

__weak unsigned long memblock_free_all(void)
{
	for (unsigned int i = 0; i < STANDIN_POOL_PAGES; i++) {
		void *p = memblock_alloc(PAGE_SIZE, PAGE_SIZE);
		if (!p)
			break;
		standin_pool[standin_pool_left++] = p;
	}
	return 0;
}

__weak unsigned long __get_free_pages(gfp_t gfp_mask, unsigned int order)
{
	if (order != 0 || !standin_pool_left) {
		WARN_ONCE(1, "no page allocator: order-%u page refused\n", order);
		return 0;
	}
	void *p = standin_pool[--standin_pool_left];
	if (gfp_mask & __GFP_ZERO)
		memset(p, 0, PAGE_SIZE);
	return (unsigned long)p;
}

__weak unsigned long get_zeroed_page(gfp_t gfp_mask)
{
	return __get_free_pages(gfp_mask | __GFP_ZERO, 0);
}

__weak void free_pages(unsigned long addr, unsigned int order)
{
	if (addr && order == 0 && standin_pool_left < STANDIN_POOL_PAGES)
		standin_pool[standin_pool_left++] = (void *)addr;
}

/* Freeing to the page allocator waits for it: the pages stay reserved (and unpoisoned). */
__weak unsigned long free_reserved_area(void *start, void *end, int poison, const char *s)
{
	(void)start;
	(void)end;
	(void)poison;
	(void)s;
	return 0;
}

__weak void mem_init_print_info(const char *str)
{
	(void)str;
}

__weak void early_memtest(phys_addr_t start, phys_addr_t end)
{
	(void)start;
	(void)end;
}

__weak void set_dma_reserve(unsigned long new_dma_reserve)
{
	(void)new_dma_reserve;
}

__weak void free_area_init_nodes(unsigned long *max_zone_pfn)
{
	(void)max_zone_pfn;
}

__weak void sparse_memory_present_with_active_regions(int nid)
{
	(void)nid;
}

__weak void sparse_init(void)
{
}

__weak void node_clear_state(int node, enum node_states state)
{
	(void)node;
	(void)state;
}

__weak void pci_iommu_alloc(void)
{
}

__weak void vm_unmap_aliases(void)
{
}

/* MTRRs not enabled: no type is known for any range. */
__weak u8 mtrr_type_lookup(u64 start, u64 end, u8 *uniform)
{
	(void)start;
	(void)end;
	*uniform = 1;
	return 0xff;
}

__weak bool slab_is_available(void)
{
	return false;
}

__weak void crash_reserve_low_1M(void)
{
}

struct seq_file;
__weak void seq_printf(struct seq_file *m, const char *fmt, ...)
{
	(void)m;
	(void)fmt;
}
