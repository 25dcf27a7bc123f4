/* The x86-64 memory map's page tables and the memory block size. */
#pragma once
#include <quarn/types.h>

struct page;
struct vmem_altmap;

/* Frees a page-table or memory-map page of 2^order pages, boot-time or not. */
void free_pagetable(struct page *page, int order);
/* Removes the kernel mappings of [start, end); "direct": the direct mapping (memory kept). */
void remove_pagetable(unsigned long start, unsigned long end, bool direct,
		      struct vmem_altmap *altmap);
/* Registers the page tables and backing pages of one section's memory map as boot pages. */
void register_page_bootmem_memmap(unsigned long section_nr, struct page *start_page,
				  unsigned long nr_pages);
/* 2^order bytes per memory block, before the size is first asked: 0 or -EINVAL. */
int set_memory_block_size_order(unsigned int order);
/* The block size probing gives for boot memory ending at boot_mem_end. */
unsigned long probe_memory_block_size_for(unsigned long boot_mem_end);
