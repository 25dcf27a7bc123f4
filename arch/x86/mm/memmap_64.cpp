/*
 * The memory map and memory hot-plug on x86-64: backing the page-descriptor array with 2 MiB
 * pages, tearing kernel page tables down again when memory goes away (the memory map's and
 * the direct mapping's), registering the boot-time pages of the memory map so that removal
 * can free them, and the size of a memory block.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/mm.h>
#include <quarn/gfp.h>
#include <quarn/string.h>
#include <quarn/memory.h>
#include <quarn/memory_hotplug.h>
#include <quarn/memremap.h>
#include <quarn/spinlock.h>
#include <quarn/memblock.h>
#include <asm/cpufeature.h>
#include <asm/pgtable.h>
#include <asm/setup.h>
#include <asm/tlbflush.h>
#include <asm/memmap.h>
#include "../../../mm/sparse.h"
#include "mm_internal.h"

/* Bytes written over memory-map pieces no longer in use; an all-filler page can go. */
static constexpr int PAGE_INUSE = 0xFD;

/* The end of the piece of [addr, end) inside addr's entry of the given size. */
static unsigned long piece_end(unsigned long addr, unsigned long end, unsigned long size)
{
	unsigned long boundary = (addr + size) & ~(size - 1);
	return boundary - 1 < end - 1 ? boundary : end;
}
static unsigned long pgd_addr_end(unsigned long addr, unsigned long end)
{
	return piece_end(addr, end, PGDIR_SIZE);
}
static unsigned long pud_addr_end(unsigned long addr, unsigned long end)
{
	return piece_end(addr, end, PUD_SIZE);
}
static unsigned long pmd_addr_end(unsigned long addr, unsigned long end)
{
	return piece_end(addr, end, PMD_SIZE);
}

/* The page an entry points to: a lower table or, for a leaf, the first mapped frame. */
static struct page *pgd_page(pgd_t e) { return virt_to_page((void *)pgd_page_vaddr(e)); }
static struct page *pud_page(pud_t e) { return pfn_to_page(pud_pfn(e)); }
static struct page *pmd_page(pmd_t e) { return pfn_to_page(pmd_pfn(e)); }
static struct page *pte_page(pte_t e) { return pfn_to_page(pte_pfn(e)); }

/* --- populating the memory map ---------------------------------------------------------------- */

/* The run of contiguous 2 MiB backing blocks last mapped, for the debug report. */
static unsigned long addr_start, addr_end;
static void *p_start, *p_end;
static int node_start;

static int vmemmap_populate_hugepages(unsigned long start, unsigned long end, int node,
				      struct vmem_altmap *altmap)
{
	for (unsigned long addr = start, next; addr < end; addr = next) {
		next = pmd_addr_end(addr, end);

		pgd_t *pgd = vmemmap_pgd_populate(addr, node);
		if (!pgd)
			return -ENOMEM;
		p4d_t *p4d = vmemmap_p4d_populate(pgd, addr, node);
		if (!p4d)
			return -ENOMEM;
		pud_t *pud = vmemmap_pud_populate(p4d, addr, node);
		if (!pud)
			return -ENOMEM;
		pmd_t *pmd = pmd_offset(pud, addr);

		if (pmd_none(*pmd)) {
			void *p = altmap ? altmap_alloc_block_buf(PMD_SIZE, altmap)
					 : vmemmap_alloc_block_buf(PMD_SIZE, node);
			if (p) {
				u64 flags = (_PAGE_PRESENT | _PAGE_RW | _PAGE_ACCESSED | _PAGE_DIRTY |
					     _PAGE_PSE | _PAGE_GLOBAL | _PAGE_NX) &
					    __supported_pte_mask;
				pmd_t entry = __pmd(((u64)__pa(p) | flags | sme_me_mask) &
						    __default_kernel_pte_mask);
				set_pmd(pmd, entry);

				/* A block that does not follow the last one starts a new run. */
				if (p_end != p || node_start != node) {
					if (p_start)
						pr_debug(" [%lx-%lx] PMD -> [%p-%p] on node %d\n",
							 addr_start, addr_end - 1, p_start,
							 (char *)p_end - 1, node_start);
					addr_start = addr;
					node_start = node;
					p_start = p;
				}
				addr_end = addr + PMD_SIZE;
				p_end = (char *)p + PMD_SIZE;
				continue;
			}
			if (altmap)
				return -ENOMEM; /* no fallback for device memory */
		} else if (pmd_large(*pmd)) {
			vmemmap_verify((u64 *)pmd, node, addr, next);
			continue;
		}
		if (vmemmap_populate_basepages(addr, next, node))
			return -ENOMEM;
	}
	return 0;
}

int vmemmap_populate(unsigned long start, unsigned long end, int node, struct vmem_altmap *altmap)
{
	int err;
	if (end - start < PAGES_PER_SECTION * sizeof(struct page))
		err = vmemmap_populate_basepages(start, end, node);
	else if (boot_cpu_has(X86_FEATURE_PSE))
		err = vmemmap_populate_hugepages(start, end, node, altmap);
	else if (altmap) {
		pr_err_once("%s: no cpu support for altmap allocations\n", __func__);
		err = -ENOMEM;
	} else
		err = vmemmap_populate_basepages(start, end, node);
	if (!err)
		sync_global_pgds(start, end - 1);
	return err;
}

void vmemmap_populate_print_last(void)
{
	if (p_start) {
		pr_debug(" [%lx-%lx] PMD -> [%p-%p] on node %d\n", addr_start, addr_end - 1, p_start,
			 (char *)p_end - 1, node_start);
		p_start = nullptr;
		p_end = nullptr;
		node_start = 0;
	}
}

/* --- removing kernel page tables -------------------------------------------------------------- */

/*
 * Page-table and memory-map pages: boot pages (reserved) go back as boot-memory pages when the
 * memory map registered them, else as reserved pages; the others are freed normally.
 */
void free_pagetable(struct page *page, int order)
{
	unsigned long nr_pages = 1UL << order;
	if (PageReserved(page)) {
		unsigned long magic = (unsigned long)page->freelist;
		if (magic == SECTION_INFO || magic == MIX_SECTION_INFO) {
			while (nr_pages--)
				put_page_bootmem(page++);
		} else {
			while (nr_pages--)
				free_reserved_page(page++);
		}
	} else {
		free_pages((unsigned long)page_address(page), (unsigned int)order);
	}
}

static void free_hugepage_table(struct page *page, struct vmem_altmap *altmap)
{
	if (altmap)
		vmem_altmap_free(altmap, PMD_SIZE / PAGE_SIZE);
	else
		free_pagetable(page, get_order(PMD_SIZE));
}

static void free_pte_table(pte_t *pte_start, pmd_t *pmd)
{
	for (unsigned int i = 0; i < PTRS_PER_PTE; i++)
		if (!pte_none(pte_start[i]))
			return;
	free_pagetable(pmd_page(*pmd), 0);
	spin_guard g(&init_mm_page_table_lock);
	pmd_clear(pmd);
}

static void free_pmd_table(pmd_t *pmd_start, pud_t *pud)
{
	for (unsigned int i = 0; i < PTRS_PER_PMD; i++)
		if (!pmd_none(pmd_start[i]))
			return;
	free_pagetable(pud_page(*pud), 0);
	spin_guard g(&init_mm_page_table_lock);
	pud_clear(pud);
}

/* Whether the whole block at addr is filler. */
static bool all_filler(const void *addr, size_t size)
{
	return !memchr_inv(addr, PAGE_INUSE, size);
}

static void remove_pte_table(pte_t *pte_start, unsigned long addr, unsigned long end, bool direct)
{
	unsigned long pages = 0;
	pte_t *pte = pte_start + pte_index(addr);
	for (unsigned long next; addr < end; addr = next, pte++) {
		next = (addr + PAGE_SIZE) & PAGE_MASK;
		if (next > end)
			next = end;
		if (!pte_present(*pte))
			continue;
		if (IS_ALIGNED(addr, PAGE_SIZE) && IS_ALIGNED(next, PAGE_SIZE)) {
			if (!direct)
				free_pagetable(pte_page(*pte), 0);
			spin_guard g(&init_mm_page_table_lock);
			pte_clear(pte);
			pages++;
		} else {
			/* Part of a memory-map page: the page goes once all of it is unused. */
			memset((void *)addr, PAGE_INUSE, next - addr);
			if (all_filler(page_address(pte_page(*pte)), PAGE_SIZE)) {
				free_pagetable(pte_page(*pte), 0);
				spin_guard g(&init_mm_page_table_lock);
				pte_clear(pte);
			}
		}
	}
	flush_tlb_all();
	if (direct)
		update_page_count(PG_LEVEL_4K, -(long)pages);
}

static void remove_pmd_table(pmd_t *pmd_start, unsigned long addr, unsigned long end, bool direct,
			     struct vmem_altmap *altmap)
{
	unsigned long pages = 0;
	pmd_t *pmd = pmd_start + pmd_index(addr);
	for (unsigned long next; addr < end; addr = next, pmd++) {
		next = pmd_addr_end(addr, end);
		if (!pmd_present(*pmd))
			continue;
		if (pmd_large(*pmd)) {
			if (IS_ALIGNED(addr, PMD_SIZE) && IS_ALIGNED(next, PMD_SIZE)) {
				if (!direct)
					free_hugepage_table(pmd_page(*pmd), altmap);
				spin_guard g(&init_mm_page_table_lock);
				pmd_clear(pmd);
				pages++;
			} else {
				/* Descriptors of one section in a block another section shares. */
				memset((void *)addr, PAGE_INUSE, next - addr);
				if (all_filler(page_address(pmd_page(*pmd)), PMD_SIZE)) {
					free_hugepage_table(pmd_page(*pmd), altmap);
					spin_guard g(&init_mm_page_table_lock);
					pmd_clear(pmd);
				}
			}
			continue;
		}
		pte_t *pte_base = (pte_t *)pmd_page_vaddr(*pmd);
		remove_pte_table(pte_base, addr, next, direct);
		free_pte_table(pte_base, pmd);
	}
	if (direct)
		update_page_count(PG_LEVEL_2M, -(long)pages);
}

static void remove_pud_table(pud_t *pud_start, unsigned long addr, unsigned long end,
			     struct vmem_altmap *altmap, bool direct)
{
	unsigned long pages = 0;
	pud_t *pud = pud_start + pud_index(addr);
	for (unsigned long next; addr < end; addr = next, pud++) {
		next = pud_addr_end(addr, end);
		if (!pud_present(*pud))
			continue;
		if (pud_large(*pud)) {
			if (IS_ALIGNED(addr, PUD_SIZE) && IS_ALIGNED(next, PUD_SIZE)) {
				if (!direct)
					free_pagetable(pud_page(*pud), get_order(PUD_SIZE));
				spin_guard g(&init_mm_page_table_lock);
				pud_clear(pud);
				pages++;
			} else {
				memset((void *)addr, PAGE_INUSE, next - addr);
				if (all_filler(page_address(pud_page(*pud)), PUD_SIZE)) {
					free_pagetable(pud_page(*pud), get_order(PUD_SIZE));
					spin_guard g(&init_mm_page_table_lock);
					pud_clear(pud);
				}
			}
			continue;
		}
		pmd_t *pmd_base = (pmd_t *)pud_page_vaddr(*pud);
		remove_pmd_table(pmd_base, addr, next, direct, altmap);
		free_pmd_table(pmd_base, pud);
	}
	if (direct)
		update_page_count(PG_LEVEL_1G, -(long)pages);
}

/*
 * Removes the kernel mappings of [start, end) and frees the page tables that empties. The
 * direct mapping ("direct") keeps its memory, which belongs to the range being removed; the
 * memory map's backing pages are freed. The top-level entries stay: every process shares them.
 */
void remove_pagetable(unsigned long start, unsigned long end, bool direct,
		      struct vmem_altmap *altmap)
{
	for (unsigned long addr = start, next; addr < end; addr = next) {
		next = pgd_addr_end(addr, end);
		pgd_t *pgd = pgd_offset_k(addr);
		if (!pgd_present(*pgd))
			continue;
		pud_t *pud_base = (pud_t *)pgd_page_vaddr(*pgd);
		remove_pud_table(pud_base, addr, next, altmap, direct);
	}
	flush_tlb_all();
}

void vmemmap_free(unsigned long start, unsigned long end, struct vmem_altmap *altmap)
{
	remove_pagetable(start, end, false, altmap);
}

static void kernel_physical_mapping_remove(unsigned long start, unsigned long end)
{
	remove_pagetable((unsigned long)__va(start), (unsigned long)__va(end), true, nullptr);
}

/* --- boot pages of the memory map ------------------------------------------------------------- */

void register_page_bootmem_memmap(unsigned long section_nr, struct page *start_page,
				  unsigned long nr_pages)
{
	(void)section_nr;
	unsigned long addr = (unsigned long)start_page;
	unsigned long end = (unsigned long)(start_page + nr_pages);
	for (unsigned long next; addr < end; addr = next) {
		pgd_t *pgd = pgd_offset_k(addr);
		if (pgd_none(*pgd)) {
			next = (addr + PAGE_SIZE) & PAGE_MASK;
			continue;
		}
		get_page_bootmem(section_nr, pgd_page(*pgd), MIX_SECTION_INFO);
		pud_t *pud = pud_offset((p4d_t *)pgd, addr);
		if (pud_none(*pud)) {
			next = (addr + PAGE_SIZE) & PAGE_MASK;
			continue;
		}
		get_page_bootmem(section_nr, pud_page(*pud), MIX_SECTION_INFO);
		pmd_t *pmd = pmd_offset(pud, addr);

		if (!boot_cpu_has(X86_FEATURE_PSE) || !pmd_large(*pmd)) {
			next = (addr + PAGE_SIZE) & PAGE_MASK;
			if (pmd_none(*pmd))
				continue;
			get_page_bootmem(section_nr, pmd_page(*pmd), MIX_SECTION_INFO);
			pte_t *pte = pte_offset_kernel(pmd, addr);
			if (pte_none(*pte))
				continue;
			get_page_bootmem(section_nr, pte_page(*pte), SECTION_INFO);
		} else {
			next = pmd_addr_end(addr, end);
			if (pmd_none(*pmd))
				continue;
			struct page *page = pmd_page(*pmd);
			for (unsigned long i = 0; i < PTRS_PER_PMD; i++, page++)
				get_page_bootmem(section_nr, page, SECTION_INFO);
		}
	}
}

/* --- the size of a memory block --------------------------------------------------------------- */

/* The largest block size probing picks; a platform may set up to 64 GiB. */
static constexpr unsigned long MAX_BLOCK_SIZE = 2UL << 30;
static constexpr unsigned long MAX_SET_BLOCK_SIZE = 64UL << 30;

static unsigned long set_memory_block_size;

int set_memory_block_size_order(unsigned int order)
{
	unsigned long size = order < BITS_PER_LONG ? 1UL << order : 0;
	if (size > MAX_SET_BLOCK_SIZE || size < MIN_MEMORY_BLOCK_SIZE)
		return -EINVAL;
	set_memory_block_size = size;
	return 0;
}

unsigned long probe_memory_block_size_for(unsigned long boot_mem_end)
{
	if (set_memory_block_size)
		return set_memory_block_size;
	/* Below 64 GiB of boot memory a block is one section. */
	if (boot_mem_end < (64UL << 30))
		return MIN_MEMORY_BLOCK_SIZE;
	for (unsigned long bz = MAX_BLOCK_SIZE; bz > MIN_MEMORY_BLOCK_SIZE; bz >>= 1)
		if (IS_ALIGNED(boot_mem_end, bz))
			return bz;
	return MIN_MEMORY_BLOCK_SIZE;
}

/* Decided on first use; printed once. */
unsigned long memory_block_size_bytes(void)
{
	static unsigned long memory_block_size_probed;
	if (!memory_block_size_probed) {
		memory_block_size_probed = probe_memory_block_size_for(max_pfn << PAGE_SHIFT);
		pr_info("x86/mm: Memory block size: %ldMB\n", (long)(memory_block_size_probed >> 20));
	}
	return memory_block_size_probed;
}

/* --- adding and removing memory ----------------------------------------------------------------- */

/*
 * The platform's part of adding memory: the direct mapping of the range, then its page
 * descriptors. The end of memory known to the rest of the kernel moves up when the range lies
 * above it.
 */
int arch_add_memory(int nid, u64 start, u64 size, bool want_memblock)
{
	(void)want_memblock;
	unsigned long start_pfn = (unsigned long)(start >> PAGE_SHIFT);
	unsigned long nr_pages = (unsigned long)(size >> PAGE_SHIFT);
	init_memory_mapping((unsigned long)start, (unsigned long)(start + size));
	int ret = __add_pages(nid, start_pfn, nr_pages, nullptr);
	if (ret)
		return ret;
	unsigned long end_pfn = start_pfn + nr_pages;
	if (end_pfn > max_pfn) {
		max_pfn = end_pfn;
		max_low_pfn = end_pfn;
		high_memory = (char *)__va((unsigned long)(start + size - 1)) + 1;
	}
	return 0;
}

/* Takes the range's page descriptors away, then its direct mapping. */
void arch_remove_memory(int nid, u64 start, u64 size, struct vmem_altmap *altmap)
{
	(void)nid;
	unsigned long start_pfn = (unsigned long)(start >> PAGE_SHIFT);
	unsigned long nr_pages = (unsigned long)(size >> PAGE_SHIFT);
	__remove_pages(start_pfn, nr_pages, altmap);
	kernel_physical_mapping_remove((unsigned long)start, (unsigned long)(start + size));
}
