/* Internals shared by the sparse section code and the virtual memory map's population. */
#pragma once
#include <quarn/types.h>
#include <quarn/mmzone.h>
#include <asm/pgtable_types.h>

/* The lowest address the memory maps are placed at: leave the 16 MiB DMA zone alone. */
constexpr phys_addr_t MAX_DMA_ADDRESS_PHYS = 16UL << 20;

/* Set once the boot allocator's memory went to the page allocator. */
extern bool memblock_handed_over;

struct vmem_altmap;
void *sparse_buffer_alloc(unsigned long size);
struct page *__populate_section_memmap(unsigned long pfn, unsigned long nr_pages, int nid,
				       struct vmem_altmap *altmap);
int vmemmap_populate_basepages(unsigned long start, unsigned long end, int node);
void *vmemmap_alloc_block(unsigned long size, int node);
void *vmemmap_alloc_block_buf(unsigned long size, int node);
void vmemmap_verify(u64 *pte, int node, unsigned long start, unsigned long end);
void *altmap_alloc_block_buf(unsigned long size, struct vmem_altmap *altmap);
/* The tables above a memory-map address, made when missing; null when memory ran out. */
pgd_t *vmemmap_pgd_populate(unsigned long addr, int node);
p4d_t *vmemmap_p4d_populate(pgd_t *pgd, unsigned long addr, int node);
pud_t *vmemmap_pud_populate(p4d_t *p4d, unsigned long addr, int node);

/* The platform's side of the memory map (large pages where it can). */
int vmemmap_populate(unsigned long start, unsigned long end, int node, struct vmem_altmap *altmap);
void vmemmap_free(unsigned long start, unsigned long end, struct vmem_altmap *altmap);
void vmemmap_populate_print_last(void);
