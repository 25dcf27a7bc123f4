/*
 * Memory hot-plug from end to end: a DIMM added, onlined, offlined and removed again gives
 * back its memory map, its page tables and its resource, and can be added once more; the
 * memory map of a section sits in one 2 MiB page. Boot pages of the memory map and the node
 * data are registered so that removal can free them. The memory block size follows the end
 * of boot memory. The resource walks answer what is RAM.
 */
#include <quarn/ktest.h>
#include <quarn/mm.h>
#include <quarn/gfp.h>
#include <quarn/ioport.h>
#include <quarn/memory.h>
#include <quarn/memory_hotplug.h>
#include <quarn/mmzone.h>
#include <quarn/vmstat.h>
#include <quarn/device.h>
#include <quarn/slab.h>
#include <asm/memmap.h>
#include <asm/pgtable.h>
#include <asm/sections.h>

/* QEMU's device memory starts at 4 GiB; the test machine has one 128 MiB DIMM there. */
static constexpr u64 DIMM_BASE = 1ULL << 32;
static constexpr u64 DIMM_SIZE = 128ULL << 20;

static unsigned long free_pages_now(void)
{
	drain_all_pages(nullptr);
	return global_zone_page_state(NR_FREE_PAGES);
}

static bool mapped(unsigned long addr, unsigned int *level)
{
	pte_t *pte = lookup_address(addr, level);
	return pte && (pte_val(*pte) & _PAGE_PRESENT);
}

static int count_block(struct memory_block *, void *arg)
{
	++*(int *)arg;
	return 0;
}

static int offline_block(struct memory_block *mem, void *)
{
	return device_offline(&mem->dev);
}

static void add_remove_add_again(struct ktest *t)
{
	unsigned long pfn = (unsigned long)(DIMM_BASE >> PAGE_SHIFT);
	unsigned long nr = (unsigned long)(DIMM_SIZE >> PAGE_SHIFT);
	unsigned long free_before = free_pages_now();
	unsigned long total = totalram_pages();

	for (int round = 0; round < 2; round++) {
		KASSERT_EQ(t, add_memory(0, DIMM_BASE, DIMM_SIZE), 0);
		KEXPECT_TRUE(t, pfn_valid(pfn) && pfn_valid(pfn + nr - 1));
		KEXPECT_EQ(t, totalram_pages(), total + nr);
		/* One section's descriptors: exactly one 2 MiB page of the memory map. */
		unsigned int level = 0;
		KEXPECT_TRUE(t, mapped((unsigned long)pfn_to_page(pfn), &level));
		KEXPECT_EQ(t, level, (unsigned int)PG_LEVEL_2M);
		KEXPECT_TRUE(t, mapped((unsigned long)__va(DIMM_BASE + DIMM_SIZE - 1), &level));

		/* Online memory cannot go. */
		KEXPECT_EQ(t, remove_memory(0, DIMM_BASE, DIMM_SIZE), -EBUSY);
		KEXPECT_TRUE(t, pfn_valid(pfn));

		KASSERT_EQ(t, walk_memory_blocks((unsigned long)DIMM_BASE, (unsigned long)DIMM_SIZE,
						 nullptr, offline_block), 0);
		KEXPECT_EQ(t, remove_memory(0, DIMM_BASE, DIMM_SIZE), 0);
		KEXPECT_FALSE(t, pfn_valid(pfn));
		KEXPECT_FALSE(t, pfn_valid(pfn + nr - 1));
		KEXPECT_FALSE(t, mapped((unsigned long)pfn_to_page(pfn), &level));
		KEXPECT_FALSE(t, mapped((unsigned long)__va(DIMM_BASE), &level));
		KEXPECT_FALSE(t, lookup_resource(&iomem_resource, DIMM_BASE));
		int blocks = 0;
		walk_memory_blocks((unsigned long)DIMM_BASE, (unsigned long)DIMM_SIZE, &blocks,
				   count_block);
		KEXPECT_EQ(t, blocks, 0);
		KEXPECT_EQ(t, totalram_pages(), total);
		/*
		 * The memory map (512 pages) and the page tables came back; a few pages may stay
		 * with the object caches.
		 */
		unsigned long free_after = free_pages_now();
		KEXPECT_GE(t, free_after + 64, free_before);
	}
}

KTEST_SUITE(hotplug_remove, KTEST_CASE(add_remove_add_again));

/* --- boot pages ------------------------------------------------------------------------------- */

/* Registered boot pages carry their type, the private flag and an extra reference. */
static void boot_pages_are_registered(struct ktest *t)
{
	struct page *pgdat_page = virt_to_page(NODE_DATA(0));
	KEXPECT_EQ(t, (unsigned long)pgdat_page->freelist, (unsigned long)NODE_INFO);
	KEXPECT_TRUE(t, PagePrivate(pgdat_page));
	KEXPECT_EQ(t, page_private(pgdat_page), 0UL);
	KEXPECT_GE(t, page_ref_count(pgdat_page), 2);

	/* The memory map of frame 0's section: a page of it, and the table above it. */
	unsigned long addr = (unsigned long)pfn_to_page(0);
	unsigned int level;
	pte_t *pte = lookup_address(addr, &level);
	if (KEXPECT_TRUE(t, pte)) {
		unsigned long pfn = level == PG_LEVEL_2M ? pmd_pfn(*(pmd_t *)pte) : pte_pfn(*pte);
		struct page *map_page = pfn_to_page(pfn);
		KEXPECT_EQ(t, (unsigned long)map_page->freelist, (unsigned long)SECTION_INFO);
		KEXPECT_TRUE(t, PageReserved(map_page));
		KEXPECT_GE(t, page_ref_count(map_page), 2);
	}
	struct mem_section *ms = __nr_to_section(0);
	if (KEXPECT_TRUE(t, ms->usage)) {
		struct page *usage_page = virt_to_page(ms->usage);
		KEXPECT_EQ(t, (unsigned long)usage_page->freelist, (unsigned long)MIX_SECTION_INFO);
	}
}

/* A page registered twice goes back to the allocator at the second put, not the first. */
static void put_page_bootmem_frees_at_last_reference(struct ktest *t)
{
	struct page *page = alloc_page(GFP_KERNEL);
	KASSERT_TRUE(t, page);
	SetPageReserved(page);
	get_page_bootmem(7, page, SECTION_INFO);
	get_page_bootmem(7, page, SECTION_INFO);
	KEXPECT_EQ(t, page_ref_count(page), 3);
	KEXPECT_EQ(t, page_private(page), 7UL);
	unsigned long managed = totalram_pages();
	put_page_bootmem(page);
	KEXPECT_EQ(t, page_ref_count(page), 2);
	KEXPECT_TRUE(t, PageReserved(page));
	put_page_bootmem(page);
	/* Freed as a reserved page: it counts as managed memory again. */
	KEXPECT_FALSE(t, PagePrivate(page));
	KEXPECT_EQ(t, totalram_pages(), managed + 1);
	/* It was ours before it became a boot page: take it off the count again. */
	adjust_managed_page_count(page, -1);
}

/* --- memory block size -------------------------------------------------------------------------- */

static void block_size_follows_end_of_boot_memory(struct ktest *t)
{
	static const struct {
		unsigned long end;
		unsigned long size;
	} cases[] = {
		{ 64UL << 30, 2UL << 30 },
		{ 63UL << 30, 128UL << 20 },
		{ 65UL << 30, 1UL << 30 },
		{ (64UL << 30) + (256UL << 20), 256UL << 20 },
		{ 66UL << 30, 2UL << 30 },
		{ (64UL << 30) + (128UL << 20), 128UL << 20 },
	};
	for (const auto &c : cases)
		KEXPECT_EQ(t, probe_memory_block_size_for(c.end), c.size);
	/* This machine has well under 64 GiB. */
	KEXPECT_EQ(t, memory_block_size_bytes(), 128UL << 20);
	KEXPECT_EQ(t, set_memory_block_size_order(26), -EINVAL);
	KEXPECT_EQ(t, set_memory_block_size_order(37), -EINVAL);
	KEXPECT_EQ(t, set_memory_block_size_order(64), -EINVAL);
	/* Once decided the size stays, whatever a platform sets later. */
	KEXPECT_EQ(t, set_memory_block_size_order(31), 0);
	KEXPECT_EQ(t, probe_memory_block_size_for(1UL << 30), 2UL << 30);
	KEXPECT_EQ(t, memory_block_size_bytes(), 128UL << 20);
	KEXPECT_EQ(t, set_memory_block_size_order(27), 0);
}

/* --- resource walks --------------------------------------------------------------------------- */

struct walk_log {
	int calls;
	unsigned long pfn, nr;
};

static int log_range(unsigned long pfn, unsigned long nr, void *arg)
{
	struct walk_log *log = (struct walk_log *)arg;
	log->calls++;
	log->pfn = pfn;
	log->nr = nr;
	return 0;
}

static int count_res(struct resource *, void *arg)
{
	++*(int *)arg;
	return 0;
}

static void walks_answer_what_is_ram(struct ktest *t)
{
	/* Kernel text sits in a node nested in busy system RAM; the VGA hole is not RAM. */
	KEXPECT_EQ(t, page_is_ram((unsigned long)(__pa_symbol(_text) >> PAGE_SHIFT)), 1);
	KEXPECT_EQ(t, page_is_ram(0xa0000 >> PAGE_SHIFT), 0);

	/* A busy RAM range with partial first and last pages, far above real memory. */
	static constexpr u64 BASE = 1ULL << 36;
	struct resource ram = {};
	ram.name = "System RAM";
	ram.start = BASE + 0x1800;
	ram.end = BASE + 0x47ff;
	ram.flags = RES_SYSTEM_RAM | RES_BUSY;
	KASSERT_EQ(t, insert_resource(&iomem_resource, &ram), 0);
	struct walk_log log = {};
	KEXPECT_EQ(t, walk_system_ram_range((unsigned long)(BASE >> PAGE_SHIFT), 16, &log, log_range), 0);
	KEXPECT_EQ(t, log.calls, 1);
	KEXPECT_EQ(t, log.pfn, (unsigned long)(BASE >> PAGE_SHIFT) + 2);
	KEXPECT_EQ(t, log.nr, 2UL);
	int n = 0;
	KEXPECT_EQ(t, walk_mem_res(BASE, BASE + 0xffff, &n, count_res), 0);
	KEXPECT_EQ(t, n, 1);
	/* Nothing matched: -EINVAL, and no call. */
	KEXPECT_EQ(t, walk_system_ram_range((unsigned long)(BASE >> PAGE_SHIFT) + 16, 16, &log, log_range),
		   -EINVAL);
	KEXPECT_EQ(t, log.calls, 1);
	KEXPECT_EQ(t, page_is_ram((unsigned long)(BASE >> PAGE_SHIFT) + 2), 1);
	/* Not busy: not RAM for these walks. */
	ram.flags = RES_SYSTEM_RAM;
	KEXPECT_EQ(t, page_is_ram((unsigned long)(BASE >> PAGE_SHIFT) + 2), 0);
	KEXPECT_EQ(t, walk_mem_res(BASE, BASE + 0xffff, &n, count_res), -EINVAL);

	/* A mapping inside the region passes; one reaching past a non-busy region is flagged. */
	KEXPECT_EQ(t, iomem_map_sanity_check(BASE + 0x2000, 0x1000), 0);
	KEXPECT_EQ(t, iomem_map_sanity_check(BASE + 0x2000, 0x4000), -1);
	ram.flags = RES_SYSTEM_RAM | RES_BUSY;
	KEXPECT_EQ(t, iomem_map_sanity_check(BASE + 0x2000, 0x4000), 0);
	KEXPECT_EQ(t, remove_resource(&ram), 0);
}

KTEST_SUITE(hotplug_boot, KTEST_CASE(boot_pages_are_registered),
	    KTEST_CASE(put_page_bootmem_frees_at_last_reference),
	    KTEST_CASE(block_size_follows_end_of_boot_memory), KTEST_CASE(walks_answer_what_is_ram));
