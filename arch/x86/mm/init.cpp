/*
 * Start-up steps of x86 virtual memory and page tables that setup_arch calls.
 * Until the subsystem lands this holds the least its callers need: the start-up steps below
 * run in their place in the boot order and do nothing yet. They are weak so that the
 * subsystem's own definitions win wherever they are written.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <asm/setup.h>
#include <asm/x86_init.h>
#include <quarn/memblock.h>
#include <quarn/string.h>
#include <asm/page_types.h>

/* Highest page frame of the direct map so far. */
__weak unsigned long max_pfn_mapped;
__weak void *high_memory;

/*
 * Until the fixed-map pool exists, early mappings go through the direct map: the early
 * page-fault handler builds its pages on demand.
 */
__weak void *early_memremap(u64 phys_addr, unsigned long size)
{
	return __va(phys_addr);
}

__weak void early_memunmap(void *addr, unsigned long size)
{
}

__weak void copy_from_early_mem(void *dest, u64 src, unsigned long size)
{
	memcpy(dest, __va(src), size);
}

__weak void early_ioremap_init(void)
{
}

__weak void early_alloc_pgt_buf(void)
{
}

/* The early page-fault handler maps all of RAM on demand: treat it as mapped. */
__weak void init_mem_mapping(void)
{
	max_pfn_mapped = max_pfn;
}

__weak bool pfn_range_is_mapped(unsigned long start_pfn, unsigned long end_pfn)
{
	return end_pfn <= max_pfn_mapped;
}

__weak void cleanup_highmap(void)
{
}

__weak void kernel_randomize_memory(void)
{
}

__weak void initmem_init(void)
{
}

__weak void init_cpu_to_node(void)
{
}

__weak void memblock_find_dma_reserve(void)
{
}

__weak void init_cache_modes(void)
{
}

__weak void x86_configure_nx(void)
{
}

__weak void x86_report_nx(void)
{
}

__weak void paging_init(void)
{
}
