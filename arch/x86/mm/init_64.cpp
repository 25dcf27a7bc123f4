/*
 * The x86-64 kernel page tables: filling the direct map level by level, single kernel pages
 * (fixed mappings), extra 2 MiB mappings, trimming the image mapping, finishing boot memory
 * set-up, and making the kernel image read-only and non-executable where it should be.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/list.h>
#include <quarn/memblock.h>
#include <quarn/mm.h>
#include <quarn/nodemask.h>
#include <quarn/string.h>
#include <quarn/bootsteps.h>
#include <quarn/memory_hotplug.h>
#include <asm/e820.h>
#include <asm/pgtable.h>
#include <asm/sections.h>
#include <asm/set_memory.h>
#include <asm/setup.h>
#include <asm/tlbflush.h>
#include <asm/x86_init.h>
#include "mm_internal.h"

DEFINE_SPINLOCK(init_mm_page_table_lock);
int kernel_set_to_readonly;

/* Personality bits forced on 32-bit processes: READ_IMPLIES_EXEC unless "noexec32=on". */
static constexpr int READ_IMPLIES_EXEC = 0x0400000;
int force_personality32;

static int __init nonx32_setup(char *str)
{
	if (!strcmp(str, "on"))
		force_personality32 &= ~READ_IMPLIES_EXEC;
	else if (!strcmp(str, "off"))
		force_personality32 |= READ_IMPLIES_EXEC;
	return 1;
}
__setup("noexec32=", nonx32_setup);

/* --- writes with the boot-time check --------------------------------------------------------- */

/*
 * At boot an entry is either empty or already what we are about to write; anything else means
 * two users claimed the same address. The check warns once and the new value wins.
 */
static void check_init_write(u64 old, u64 v, bool init)
{
	if (init)
		WARN_ON_ONCE((old & _PAGE_PRESENT) && old != v);
}

static void set_pte_init(pte_t *p, pte_t v, bool init)
{
	check_init_write(pte_val(*p), pte_val(v), init);
	set_pte(p, v);
}
static void set_pmd_init(pmd_t *p, pmd_t v, bool init)
{
	check_init_write(pmd_val(*p), pmd_val(v), init);
	set_pmd(p, v);
}
static void set_pud_init(pud_t *p, pud_t v, bool init)
{
	check_init_write(pud_val(*p), pud_val(v), init);
	set_pud(p, v);
}
static void pgd_populate_init(pgd_t *pgd, pud_t *pud, bool init)
{
	pgdval_t v = _PAGE_TABLE | __pa(pud);
	check_init_write(pgd_val(*pgd), v, init);
	set_pgd(pgd, __pgd(v));
}

/* No RAM the kernel may map in [start, end): such slots are cleared while boot memory rules. */
static bool no_ram_in(unsigned long start, unsigned long end)
{
	return !e820__mapped_any(start, end, E820_TYPE_RAM) &&
	       !e820__mapped_any(start, end, E820_TYPE_RESERVED_KERN);
}

/* --- the direct map, level by level ------------------------------------------------------- */

/*
 * Every leaf is counted in direct_pages_count when it is written. The boot walk reaches some
 * large pages more than once (a 1 GiB page under several 512 MiB steps); an entry that is
 * already there was counted when it was made and is not counted again.
 */

static unsigned long phys_pte_init(pte_t *pte_page, unsigned long paddr, unsigned long paddr_end,
				   pgprot_t prot, bool init)
{
	unsigned long pages = 0, paddr_next, paddr_last = paddr_end;
	for (unsigned i = pte_index(paddr); i < PTRS_PER_PTE; i++, paddr = paddr_next) {
		pte_t *pte = pte_page + i;
		paddr_next = (paddr & PAGE_MASK) + PAGE_SIZE;
		if (paddr >= paddr_end) {
			if (!after_bootmem && no_ram_in(paddr & PAGE_MASK, paddr_next))
				set_pte_init(pte, __pte(0), init);
			continue;
		}
		/* Already mapped (an earlier range shared this table): keep it; it was counted then. */
		if (!pte_none(*pte))
			continue;
		set_pte_init(pte, pfn_pte(paddr >> PAGE_SHIFT, prot), init);
		pages++;
		paddr_last = paddr_next;
	}
	update_page_count(PG_LEVEL_4K, pages);
	return paddr_last;
}

/* prot: large-page format (PAT at bit 12), without PSE. */
static unsigned long phys_pmd_init(pmd_t *pmd_page, unsigned long paddr, unsigned long paddr_end,
				   unsigned long size_mask, pgprot_t prot, bool init)
{
	unsigned long pages = 0, paddr_next, paddr_last = paddr_end;
	for (unsigned i = pmd_index(paddr); i < PTRS_PER_PMD; i++, paddr = paddr_next) {
		pmd_t *pmd = pmd_page + i;
		pgprot_t new_prot = pgprot_large_2_4k(prot);
		paddr_next = (paddr & PMD_MASK) + PMD_SIZE;

		if (paddr >= paddr_end) {
			if (!after_bootmem && no_ram_in(paddr & PMD_MASK, paddr_next))
				set_pmd_init(pmd, __pmd(0), init);
			continue;
		}

		if (!pmd_none(*pmd)) {
			if (!pmd_large(*pmd)) {
				spin_guard g(&init_mm_page_table_lock);
				pte_t *pte = (pte_t *)pmd_page_vaddr(*pmd);
				paddr_last = phys_pte_init(pte, paddr, paddr_end, new_prot, init);
				continue;
			}
			if (size_mask & (1UL << PG_LEVEL_2M)) {
				paddr_last = paddr_next;
				continue;
			}
			/* 2 MiB pages are not allowed here: split, keeping the old attributes. */
			new_prot = __pgprot(protval_large_2_4k(pmd_flags(*pmd)));
		}

		if (size_mask & (1UL << PG_LEVEL_2M)) {
			pages++;
			spin_guard g(&init_mm_page_table_lock);
			set_pmd_init(pmd, pfn_pmd((paddr & PMD_MASK) >> PAGE_SHIFT,
						  __pgprot(pgprot_val(prot) | _PAGE_PSE)), init);
			paddr_last = paddr_next;
			continue;
		}

		bool replaces_leaf = pmd_large(*pmd);
		pte_t *pte = (pte_t *)alloc_low_page();
		paddr_last = phys_pte_init(pte, paddr, paddr_end, new_prot, init);
		spin_guard g(&init_mm_page_table_lock);
		pmd_populate_kernel(pmd, pte);
		if (replaces_leaf)
			update_page_count(PG_LEVEL_2M, -1);
	}
	update_page_count(PG_LEVEL_2M, pages);
	return paddr_last;
}

static unsigned long phys_pud_init(pud_t *pud_page, unsigned long paddr, unsigned long paddr_end,
				   unsigned long size_mask, bool init)
{
	unsigned long pages = 0, paddr_next, paddr_last = paddr_end;
	for (unsigned i = pud_index((unsigned long)__va(paddr)); i < PTRS_PER_PUD; i++, paddr = paddr_next) {
		pud_t *pud = pud_page + i;
		pgprot_t prot = PAGE_KERNEL;
		paddr_next = (paddr & PUD_MASK) + PUD_SIZE;

		if (paddr >= paddr_end) {
			if (!after_bootmem && no_ram_in(paddr & PUD_MASK, paddr_next))
				set_pud_init(pud, __pud(0), init);
			continue;
		}

		if (!pud_none(*pud)) {
			if (!pud_large(*pud)) {
				pmd_t *pmd = (pmd_t *)pud_page_vaddr(*pud);
				paddr_last = phys_pmd_init(pmd, paddr, paddr_end, size_mask, prot, init);
				continue;
			}
			if (size_mask & (1UL << PG_LEVEL_1G)) {
				paddr_last = paddr_next;
				continue;
			}
			/* 1 GiB pages are not allowed here: split, keeping the old attributes. */
			prot = __pgprot(pud_flags(*pud) & ~_PAGE_PSE);
		}

		if (size_mask & (1UL << PG_LEVEL_1G)) {
			pages++;
			spin_guard g(&init_mm_page_table_lock);
			set_pud_init(pud, pfn_pud((paddr & PUD_MASK) >> PAGE_SHIFT, PAGE_KERNEL_LARGE), init);
			paddr_last = paddr_next;
			continue;
		}

		bool replaces_leaf = pud_large(*pud);
		pmd_t *pmd = (pmd_t *)alloc_low_page();
		paddr_last = phys_pmd_init(pmd, paddr, paddr_end, size_mask, prot, init);
		spin_guard g(&init_mm_page_table_lock);
		pud_populate_kernel(pud, pmd);
		if (replaces_leaf)
			update_page_count(PG_LEVEL_1G, -1);
	}
	update_page_count(PG_LEVEL_1G, pages);
	return paddr_last;
}

static unsigned long __kernel_physical_mapping_init(unsigned long paddr_start, unsigned long paddr_end,
						    unsigned long size_mask, bool init)
{
	unsigned long vaddr = (unsigned long)__va(paddr_start);
	unsigned long vaddr_end = (unsigned long)__va(paddr_end);
	unsigned long vaddr_start = vaddr;
	unsigned long paddr_last = paddr_end;
	bool pgd_changed = false;

	for (unsigned long vaddr_next; vaddr < vaddr_end; vaddr = vaddr_next) {
		pgd_t *pgd = pgd_offset_k(vaddr);
		vaddr_next = (vaddr & PGDIR_MASK) + PGDIR_SIZE;

		if (pgd_val(*pgd)) {
			pud_t *pud = (pud_t *)pgd_page_vaddr(*pgd);
			paddr_last = phys_pud_init(pud, __pa(vaddr), __pa(vaddr_end), size_mask, init);
			continue;
		}

		pud_t *pud = (pud_t *)alloc_low_page();
		paddr_last = phys_pud_init(pud, __pa(vaddr), __pa(vaddr_end), size_mask, init);
		spin_guard g(&init_mm_page_table_lock);
		pgd_populate_init(pgd, pud, init);
		pgd_changed = true;
	}

	if (pgd_changed)
		sync_global_pgds(vaddr_start, vaddr_end - 1);
	return paddr_last;
}

unsigned long kernel_physical_mapping_init(unsigned long paddr_start, unsigned long paddr_end,
					   unsigned long page_size_mask)
{
	return __kernel_physical_mapping_init(paddr_start, paddr_end, page_size_mask, true);
}

unsigned long kernel_physical_mapping_change(unsigned long paddr_start, unsigned long paddr_end,
					     unsigned long page_size_mask)
{
	return __kernel_physical_mapping_init(paddr_start, paddr_end, page_size_mask, false);
}

/* --- keeping process tables in step with the kernel half ---------------------------------- */

LIST_HEAD(pgd_list);
DEFINE_SPINLOCK(pgd_lock);

/*
 * Copies new kernel top-level entries into every process top-level table. Each table on
 * pgd_list is the page that pgd_alloc linked there; two different tables for one slot would
 * mean the kernel half is corrupt.
 */
static void sync_global_pgds_l4(unsigned long start, unsigned long end)
{
	for (unsigned long addr = start, next; addr <= end; addr = next) {
		next = ALIGN(addr + 1, PGDIR_SIZE);
		const pgd_t *pgd_ref = pgd_offset_k(addr);
		if (pgd_none(*pgd_ref))
			continue;

		spin_guard g(&pgd_lock);
		struct page *page;
		list_for_each_entry(page, &pgd_list, lru) {
			pgd_t *pgd = (pgd_t *)page_address(page) + pgd_index(addr);
			if (!pgd_none(*pgd) && !pgd_none(*pgd_ref))
				BUG_ON(pgd_page_vaddr(*pgd) != pgd_page_vaddr(*pgd_ref));
			if (pgd_none(*pgd))
				set_pgd(pgd, *pgd_ref);
		}
		if (next <= addr) /* wrapped past the top of the address space */
			break;
	}
}

void sync_global_pgds(unsigned long start, unsigned long end)
{
	sync_global_pgds_l4(start, end);
}

/* --- single kernel pages --------------------------------------------------------------------- */

static void *spp_getpage(void)
{
	void *ptr;
	if (after_bootmem)
		ptr = (void *)get_zeroed_page(GFP_ATOMIC);
	else
		ptr = memblock_alloc(PAGE_SIZE, PAGE_SIZE);
	if (!ptr || ((unsigned long)ptr & ~PAGE_MASK))
		panic("set_pte_phys: cannot allocate page data %s\n", after_bootmem ? "after bootmem" : "");
	pr_debug("spp_getpage %p\n", ptr);
	return ptr;
}

static pud_t *fill_pud(p4d_t *p4d, unsigned long vaddr)
{
	if (p4d_none(*p4d)) {
		pud_t *pud = (pud_t *)spp_getpage();
		p4d_populate_kernel(p4d, pud);
		if (pud != pud_offset(p4d, 0))
			printk(KERN_ERR "PAGETABLE BUG #01! %p <-> %p\n", pud, pud_offset(p4d, 0));
	}
	return pud_offset(p4d, vaddr);
}

static pmd_t *fill_pmd(pud_t *pud, unsigned long vaddr)
{
	if (pud_none(*pud)) {
		pmd_t *pmd = (pmd_t *)spp_getpage();
		pud_populate_kernel(pud, pmd);
		if (pmd != pmd_offset(pud, 0))
			printk(KERN_ERR "PAGETABLE BUG #02! %p <-> %p\n", pmd, pmd_offset(pud, 0));
	}
	return pmd_offset(pud, vaddr);
}

static pte_t *fill_pte(pmd_t *pmd, unsigned long vaddr)
{
	if (pmd_none(*pmd)) {
		pte_t *pte = (pte_t *)spp_getpage();
		pmd_populate_kernel(pmd, pte);
		if (pte != pte_offset_kernel(pmd, 0))
			printk(KERN_ERR "PAGETABLE BUG #03!\n");
	}
	return pte_offset_kernel(pmd, vaddr);
}

static void __set_pte_vaddr(pud_t *pud, unsigned long vaddr, pte_t new_pte)
{
	pmd_t *pmd = fill_pmd(pud, vaddr);
	pte_t *pte = fill_pte(pmd, vaddr);
	set_pte(pte, new_pte);
	/* This CPU only: callers that need every CPU flushed do it themselves. */
	__flush_tlb_one_kernel(vaddr);
}

void set_pte_vaddr_p4d(p4d_t *p4d_page, unsigned long vaddr, pte_t new_pte)
{
	pud_t *pud = fill_pud(p4d_page, vaddr);
	__set_pte_vaddr(pud, vaddr, new_pte);
}

void set_pte_vaddr_pud(pud_t *pud_page, unsigned long vaddr, pte_t new_pte)
{
	__set_pte_vaddr(pud_page + pud_index(vaddr), vaddr, new_pte);
}

void set_pte_vaddr(unsigned long vaddr, pte_t pteval)
{
	pr_debug("set_pte_vaddr %lx to %lx\n", vaddr, (unsigned long)pte_val(pteval));
	pgd_t *pgd = pgd_offset_k(vaddr);
	set_pte_vaddr_p4d(p4d_offset(pgd, vaddr), vaddr, pteval);
}

pmd_t *__init populate_extra_pmd(unsigned long vaddr)
{
	pgd_t *pgd = pgd_offset_k(vaddr);
	pud_t *pud = fill_pud(p4d_offset(pgd, vaddr), vaddr);
	return fill_pmd(pud, vaddr);
}

pte_t *__init populate_extra_pte(unsigned long vaddr)
{
	return fill_pte(populate_extra_pmd(vaddr), vaddr);
}

/* 2 MiB mappings of [phys, phys + size) at its direct-map address with a cache mode. */
static void __init __init_extra_mapping(unsigned long phys, unsigned long size, enum page_cache_mode cache)
{
	pgprot_t prot = __pgprot(pgprot_val(PAGE_KERNEL_LARGE) | protval_4k_2_large(cachemode2protval(cache)));
	BUG_ON((phys & ~PMD_MASK) || (size & ~PMD_MASK));
	for (; size; phys += PMD_SIZE, size -= PMD_SIZE) {
		unsigned long vaddr = (unsigned long)__va(phys);
		pgd_t *pgd = pgd_offset_k(vaddr);
		if (pgd_none(*pgd))
			pgd_populate_kernel(pgd, (pud_t *)spp_getpage());
		pud_t *pud = pud_offset(p4d_offset(pgd, vaddr), vaddr);
		if (pud_none(*pud))
			pud_populate_kernel(pud, (pmd_t *)spp_getpage());
		pmd_t *pmd = pmd_offset(pud, vaddr);
		/* Callers map each range once. */
		BUG_ON(!pmd_none(*pmd));
		set_pmd(pmd, pfn_pmd(phys >> PAGE_SHIFT, prot));
	}
}

void __init init_extra_mapping_wb(unsigned long phys, unsigned long size)
{
	__init_extra_mapping(phys, size, _PAGE_CACHE_MODE_WB);
}

void __init init_extra_mapping_uc(unsigned long phys, unsigned long size)
{
	__init_extra_mapping(phys, size, _PAGE_CACHE_MODE_UC);
}

/* --- the kernel image mapping ------------------------------------------------------------- */

/*
 * The image mapping starts as 1 GiB of 2 MiB pages; only the image itself (up to the end of
 * the break area, rounded up to 2 MiB) stays mapped.
 */
void __init cleanup_highmap(void)
{
	unsigned long vaddr = __START_KERNEL_map;
	unsigned long vaddr_end = __START_KERNEL_map + KERNEL_IMAGE_SIZE;
	unsigned long end = ALIGN((unsigned long)_brk_end, PMD_SIZE) - 1;
	pmd_t *pmd = (pmd_t *)level2_kernel_pgt;

	if (max_pfn_mapped)
		vaddr_end = __START_KERNEL_map + (max_pfn_mapped << PAGE_SHIFT);

	for (; vaddr + PMD_SIZE - 1 < vaddr_end; pmd++, vaddr += PMD_SIZE) {
		if (pmd_none(*pmd))
			continue;
		if (vaddr < (unsigned long)_text || vaddr > end)
			set_pmd(pmd, __pmd(0));
	}
}

/* --- finishing boot memory set-up ---------------------------------------------------------- */

void __init paging_init(void)
{
	sparse_memory_present_with_active_regions(MAX_NUMNODES);
	sparse_init();

	/* The zone set-up sets them again for the nodes that turn out to have such memory. */
	node_clear_state(0, N_MEMORY);
	node_clear_state(0, N_NORMAL_MEMORY);

	zone_sizes_init();
}

void __init mem_init(void)
{
	pci_iommu_alloc();

	/* Every free boot page goes to the page allocator; page tables come from it from now on. */
	memblock_free_all();
	after_bootmem = 1;
	x86_init.hyper.init_after_bootmem();

	/* Boot pages of each node's memory map, freed again if its memory is removed. */
	int nid;
	for_each_online_node(nid)
		register_page_bootmem_info_node(NODE_DATA(nid));

	mem_init_print_info(nullptr);
}

int kern_addr_valid(unsigned long addr)
{
	long above = ((long)addr) >> 47;
	if (above != 0 && above != -1)
		return 0;

	pgd_t *pgd = pgd_offset_k(addr);
	if (pgd_none(*pgd))
		return 0;
	p4d_t *p4d = p4d_offset(pgd, addr);
	if (!p4d_present(*p4d))
		return 0;
	pud_t *pud = pud_offset(p4d, addr);
	if (!pud_present(*pud))
		return 0;
	if (pud_large(*pud))
		return pfn_valid(pud_pfn(*pud));
	pmd_t *pmd = pmd_offset(pud, addr);
	if (!pmd_present(*pmd))
		return 0;
	if (pmd_large(*pmd))
		return pfn_valid(pmd_pfn(*pmd));
	pte_t *pte = pte_offset_kernel(pmd, addr);
	if (pte_none(*pte))
		return 0;
	return pfn_valid(pte_pfn(*pte));
}

/* --- protecting the image -------------------------------------------------------------------- */

/*
 * End of the read-only part of the image: the end of read-only data rounded to 2 MiB, so that
 * text and read-only data keep their large pages, but never past the start of writable data
 * when the layout puts data closer than that.
 */
unsigned long kernel_rodata_end(void)
{
	unsigned long end = ALIGN((unsigned long)__end_rodata, PMD_SIZE);
	return min(end, (unsigned long)_sdata);
}

/* End of kernel text: the exception table is part of read-only data in our layout. */
static unsigned long kernel_text_end(void)
{
	return ALIGN((unsigned long)_etext, PAGE_SIZE);
}

void set_kernel_text_rw(void)
{
	unsigned long start = (unsigned long)_text & PAGE_MASK;
	unsigned long end = kernel_text_end();
	if (!kernel_set_to_readonly)
		return;
	pr_debug("Set kernel text: %lx - %lx for read write\n", start, end);
	(void)set_memory_rw(start, (int)((end - start) >> PAGE_SHIFT));
}

void set_kernel_text_ro(void)
{
	unsigned long start = (unsigned long)_text & PAGE_MASK;
	unsigned long end = kernel_text_end();
	if (!kernel_set_to_readonly)
		return;
	pr_debug("Set kernel text: %lx - %lx for read only\n", start, end);
	(void)set_memory_ro(start, (int)((end - start) >> PAGE_SHIFT));
}

void mark_rodata_ro(void)
{
	unsigned long start = (unsigned long)_text & PAGE_MASK;
	unsigned long rodata_start = ALIGN((unsigned long)__start_rodata, PAGE_SIZE);
	unsigned long end = kernel_rodata_end();
	unsigned long text_end = kernel_text_end();
	unsigned long rodata_end = ALIGN((unsigned long)__end_rodata, PAGE_SIZE);

	printk(KERN_INFO "Write protecting the kernel read-only data: %luk\n", (end - start) >> 10);
	(void)set_memory_ro(start, (int)((end - start) >> PAGE_SHIFT));

	kernel_set_to_readonly = 1;

	/* Nothing after the text is code: data, init, bss and the break area lose execute. */
	unsigned long all_end = ALIGN((unsigned long)_brk_end, PMD_SIZE);
	(void)set_memory_nx(text_end, (int)((all_end - text_end) >> PAGE_SHIFT));

	/* Padding between text and read-only data, and between read-only data and data. */
	free_kernel_image_pages((void *)text_end, (void *)rodata_start);
	free_kernel_image_pages((void *)rodata_end, (void *)_sdata);

	ptdump_walk_pgd_level_checkwx();
}

void free_initmem(void)
{
	e820__reallocate_tables();
	mem_encrypt_free_decrypted_mem();
	free_kernel_image_pages(__init_begin, __init_end);
}

