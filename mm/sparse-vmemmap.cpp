/*
 * Backing the virtual memory map: page tables and data pages for the page descriptors of a
 * range of frames, taken from the boot allocator at boot and the page allocator afterwards.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/string.h>
#include <quarn/memblock.h>
#include <quarn/mm.h>
#include <quarn/topology.h>
#include <asm/pgtable_types.h>
#include <asm/processor.h>
#include <asm/pgtable.h>
#include <quarn/memremap.h>
#include "internal.h"
#include "sparse.h"

void *vmemmap_alloc_block(unsigned long size, int node)
{
	if (memblock_handed_over) {
		static bool warned;
		unsigned int order = (unsigned int)get_order(size);
		gfp_t gfp_mask = GFP_KERNEL | __GFP_RETRY_MAYFAIL | __GFP_NOWARN;
		struct page *page = alloc_pages_node(node, gfp_mask, order);
		if (page)
			return page_address(page);
		if (!warned) {
			warn_alloc(gfp_mask & ~__GFP_NOWARN, nullptr, "vmemmap alloc failure: order:%u",
				   order);
			warned = true;
		}
		return nullptr;
	}
	return memblock_alloc_try_nid_raw(size, size, MAX_DMA_ADDRESS_PHYS, MEMBLOCK_ALLOC_ACCESSIBLE,
					  node);
}

static void *vmemmap_alloc_block_zero(unsigned long size, int node)
{
	void *p = vmemmap_alloc_block(size, node);
	if (p)
		memset(p, 0, size);
	return p;
}

void *vmemmap_alloc_block_buf(unsigned long size, int node)
{
	void *ptr = sparse_buffer_alloc(size);
	if (!ptr)
		ptr = vmemmap_alloc_block(size, node);
	return ptr;
}

void vmemmap_verify(u64 *pte, int node, unsigned long start, unsigned long end)
{
	unsigned long pfn = (unsigned long)((*pte & PTE_PFN_MASK) >> PAGE_SHIFT);
	int actual_node = early_pfn_to_nid(pfn);

	if (node_distance(actual_node, node) > LOCAL_DISTANCE)
		pr_warn("[%lx-%lx] potential offnode page_structs\n", start, end - 1);
}

/* The kernel's own top-level table; process tables copy its entries (sync_global_pgds). */
static u64 *kernel_top_table(void)
{
	return (u64 *)kernel_pgd();
}

static u64 *table_of(u64 entry)
{
	return (u64 *)__va(entry & PTE_PFN_MASK & ~sme_me_mask);
}

/* Installs a zeroed table below an empty entry; null when no memory is left. */
static u64 *populate_table(u64 *entry, int node)
{
	if (!*entry) {
		void *p = vmemmap_alloc_block_zero(PAGE_SIZE, node);
		if (!p)
			return nullptr;
		*entry = __pa(p) | _KERNPG_TABLE_NOENC | sme_me_mask;
	}
	return table_of(*entry);
}

pgd_t *vmemmap_pgd_populate(unsigned long addr, int node)
{
	(void)node;
	return (pgd_t *)&kernel_top_table()[pgd_index(addr)];
}

/* The fourth level is folded into the top level. */
p4d_t *vmemmap_p4d_populate(pgd_t *pgd, unsigned long addr, int node)
{
	(void)addr;
	(void)node;
	return (p4d_t *)pgd;
}

/* The upper table of addr (made when missing) with the middle table below it made too. */
pud_t *vmemmap_pud_populate(p4d_t *p4d, unsigned long addr, int node)
{
	u64 *pud = populate_table((u64 *)p4d, node);
	if (!pud)
		return nullptr;
	if (!populate_table(&pud[pud_index(addr)], node))
		return nullptr;
	return (pud_t *)&pud[pud_index(addr)];
}

/*
 * Descriptors placed in the device memory they describe: the next free frames of the map,
 * aligned to the largest power of two that divides the request.
 */
void *altmap_alloc_block_buf(unsigned long size, struct vmem_altmap *altmap)
{
	if (size & ~PAGE_MASK) {
		pr_warn_once("%s: allocations must be multiple of PAGE_SIZE (%ld)\n", __func__,
			     (long)size);
		return nullptr;
	}
	unsigned long nr_pfns = size >> PAGE_SHIFT;
	unsigned long pfn = altmap->base_pfn + altmap->reserve + altmap->alloc + altmap->align;
	unsigned long align = 1UL << __builtin_ctzl(nr_pfns);
	unsigned long skip = ALIGN(pfn, align) - pfn;
	long avail = (long)altmap->free - (long)(altmap->alloc + altmap->align);
	unsigned long free_pfns = avail > 0 ? (unsigned long)avail : 0;
	if (nr_pfns + skip > free_pfns)
		return nullptr;
	altmap->alloc += nr_pfns;
	altmap->align += skip;
	pfn += skip;
	pr_debug("%s: pfn: %#lx alloc: %ld align: %ld nr: %#lx\n", __func__, pfn,
		 (long)altmap->alloc, (long)altmap->align, nr_pfns);
	return __va(pfn << PAGE_SHIFT);
}

static u64 vmemmap_pte_flags(void)
{
	/* Non-executable only when the CPU runs with no-execute enabled. */
	u64 nx = early_pmd_flags & _PAGE_NX;
	return (_PAGE_PRESENT | _PAGE_RW | _PAGE_ACCESSED | _PAGE_DIRTY | _PAGE_GLOBAL | nx) &
	       __supported_pte_mask;
}

int vmemmap_populate_basepages(unsigned long start, unsigned long end, int node)
{
	u64 *pgd = kernel_top_table();

	for (unsigned long addr = start; addr < end; addr += PAGE_SIZE) {
		u64 *pud = populate_table(&pgd[pgd_index(addr)], node);
		if (!pud)
			return -ENOMEM;
		u64 *pmd = populate_table(&pud[pud_index(addr)], node);
		if (!pmd)
			return -ENOMEM;
		/* Mapped by a large page already: nothing to add here. */
		if (pmd[pmd_index(addr)] & _PAGE_PSE) {
			addr = (addr & PMD_MASK) + PMD_SIZE - PAGE_SIZE;
			continue;
		}
		u64 *pte_table = populate_table(&pmd[pmd_index(addr)], node);
		if (!pte_table)
			return -ENOMEM;
		u64 *pte = &pte_table[pte_index(addr)];
		if (!*pte) {
			void *p = vmemmap_alloc_block_buf(PAGE_SIZE, node);
			if (!p)
				return -ENOMEM;
			*pte = (__pa(p) | vmemmap_pte_flags()) + sme_me_mask;
		}
		vmemmap_verify(pte, node, addr, addr + PAGE_SIZE);
	}
	return 0;
}

struct page *__populate_section_memmap(unsigned long pfn, unsigned long nr_pages, int nid,
				       struct vmem_altmap *altmap)
{
	unsigned long start_pfn = ALIGN_DOWN(pfn, PAGES_PER_SUBSECTION);
	unsigned long end_pfn = ALIGN(pfn + nr_pages, PAGES_PER_SUBSECTION);
	unsigned long start = (unsigned long)pfn_to_page(start_pfn);
	unsigned long end = (unsigned long)pfn_to_page(end_pfn);

	if (vmemmap_populate(start, end, nid, altmap))
		return nullptr;
	return pfn_to_page(start_pfn);
}
