/*
 * The page allocator's side of the boot hand-over: releasing boot memory block by block,
 * reserved and freed-later areas, managed-page accounting, the last boot steps of the
 * allocator, zone contiguity and the large system hash tables.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/string.h>
#include <quarn/memblock.h>
#include <quarn/mm.h>
#include <quarn/log2.h>
#include "internal.h"
#include <quarn/vmalloc.h>

atomic_long_t _totalram_pages;
unsigned long totalcma_pages;
int hashdist = 1;

static int __init set_hashdist(char *str)
{
	if (!str)
		return 0;
	hashdist = (int)simple_strtoul(str, &str, 0);
	return 1;
}
__setup("hashdist=", set_hashdist);

void __free_pages_core(struct page *page, unsigned int order)
{
	unsigned long nr_pages = 1UL << order;
	struct page *p = page;

	for (unsigned long loop = 0; loop < nr_pages; loop++, p++) {
		__builtin_prefetch(p + 1, 1);
		__ClearPageReserved(p);
		set_page_count(p, 0);
	}
	atomic64_add((long)nr_pages, &page_zone(page)->managed_pages);
	set_page_count(page, 1);
	__free_pages(page, order);
}

void memblock_free_pages(struct page *page, unsigned long pfn, unsigned int order)
{
	(void)pfn;
	__free_pages_core(page, order);
}

void reserve_bootmem_region(phys_addr_t start, phys_addr_t end)
{
	unsigned long start_pfn = PFN_DOWN(start);
	unsigned long end_pfn = PFN_UP(end);

	for (; start_pfn < end_pfn; start_pfn++) {
		if (!pfn_valid(start_pfn))
			continue;
		struct page *page = pfn_to_page(start_pfn);
		/* Empty links, so the page can never look like a compound tail. */
		INIT_LIST_HEAD(&page->lru);
		__SetPageReserved(page);
	}
}

void adjust_managed_page_count(struct page *page, long count)
{
	atomic64_add(count, &page_zone(page)->managed_pages);
	totalram_pages_add(count);
}

void free_reserved_page(struct page *page)
{
	ClearPageReserved(page);
	init_page_count(page);
	__free_page(page);
	adjust_managed_page_count(page, 1);
}

unsigned long free_reserved_area(void *start, void *end, int poison, const char *s)
{
	unsigned long pages = 0;
	char *pos = (char *)PAGE_ALIGN((unsigned long)start);
	char *stop = (char *)((unsigned long)end & PAGE_MASK);

	for (; pos < stop; pos += PAGE_SIZE, pages++) {
		struct page *page = virt_to_page(pos);
		void *direct_map_addr = page_address(page);
		if ((unsigned int)poison <= 0xFF)
			memset(direct_map_addr, poison, PAGE_SIZE);
		free_reserved_page(page);
	}
	if (pages && s)
		pr_info("Freeing %s memory: %ldK\n", s, (long)(pages << (PAGE_SHIFT - 10)));
	return pages;
}

void init_cma_reserved_pageblock(struct page *page)
{
	unsigned long i = pageblock_nr_pages;
	struct page *p = page;

	do {
		__ClearPageReserved(p);
		set_page_count(p, 0);
	} while (++p, --i);
	set_pageblock_migratetype(page, MIGRATE_CMA);
	set_page_count(page, 1);
	__free_pages(page, pageblock_order);
	adjust_managed_page_count(page, (long)pageblock_nr_pages);
}

void __init page_alloc_init(void)
{
	if (num_node_state(N_MEMORY) == 1)
		hashdist = 0;
	/*
	 * The "mm/page_alloc:dead" CPU hot-plug state (page_alloc_cpu_dead) is registered
	 * once CPU hot-plug states exist; with one CPU no CPU can go away.
	 */
}

/* --- zone contiguity ---------------------------------------------------------------------- */

struct page *__pageblock_pfn_to_page(unsigned long start_pfn, unsigned long end_pfn,
				     struct zone *zone)
{
	end_pfn--;
	if (!pfn_valid(start_pfn) || !pfn_valid(end_pfn))
		return nullptr;
	struct page *start_page = pfn_to_online_page(start_pfn);
	if (!start_page)
		return nullptr;
	if (page_zone(start_page) != zone)
		return nullptr;
	struct page *end_page = pfn_to_page(end_pfn);
	if (page_zonenum(start_page) != page_zonenum(end_page) ||
	    page_to_nid(start_page) != page_to_nid(end_page))
		return nullptr;
	return start_page;
}

void set_zone_contiguous(struct zone *zone)
{
	unsigned long block_start_pfn = zone->zone_start_pfn;
	unsigned long block_end_pfn = ALIGN(block_start_pfn + 1, pageblock_nr_pages);

	for (; block_start_pfn < zone_end_pfn(zone);
	     block_start_pfn = block_end_pfn, block_end_pfn += pageblock_nr_pages) {
		block_end_pfn = min(block_end_pfn, zone_end_pfn(zone));
		if (!__pageblock_pfn_to_page(block_start_pfn, block_end_pfn, zone))
			return;
	}
	zone->contiguous = true;
}

void clear_zone_contiguous(struct zone *zone)
{
	zone->contiguous = false;
}

void __init page_alloc_init_late(void)
{
	struct zone *zone;
	int nid;

	memblock_discard();
	if (shuffle_enabled())
		for_each_node_state(nid, N_MEMORY)
			__shuffle_free_memory(NODE_DATA(nid));
	for_each_populated_zone(zone)
		set_zone_contiguous(zone);
}

/* --- large system hash tables ---------------------------------------------------------------- */

void *alloc_large_system_hash(const char *tablename, unsigned long bucketsize,
			      unsigned long numentries, int scale, int flags,
			      unsigned int *_hash_shift, unsigned int *_hash_mask,
			      unsigned long low_limit, unsigned long high_limit)
{
	unsigned long long max = high_limit;
	unsigned long log2qty, size;
	void *table = nullptr;
	bool virt = false;

	if (!numentries) {
		/* One bucket per 2^scale bytes of kernel memory, rounded to whole MiB. */
		numentries = nr_kernel_pages;
		numentries = round_up(numentries, (1UL << 20) / PAGE_SIZE);
		if (!high_limit) {
			unsigned long adapt;
			for (adapt = 16UL << 20; adapt < numentries; adapt <<= 2)
				scale++;
		}
		if (scale > PAGE_SHIFT)
			numentries >>= (scale - PAGE_SHIFT);
		else
			numentries <<= (PAGE_SHIFT - scale);

		if (unlikely(flags & HASH_SMALL)) {
			WARN_ON(!(flags & HASH_EARLY));
			if (!(numentries >> *_hash_shift))
				numentries = 1UL << *_hash_shift;
		} else if (unlikely((numentries * bucketsize) < PAGE_SIZE)) {
			numentries = PAGE_SIZE / bucketsize;
		}
	}
	numentries = roundup_pow_of_two(numentries);

	if (max == 0) {
		max = ((unsigned long long)nr_all_pages << PAGE_SHIFT) >> 4;
		max /= bucketsize;
	}
	max = min(max, 0x80000000ULL);
	if (numentries < low_limit)
		numentries = low_limit;
	if (numentries > max)
		numentries = (unsigned long)max;
	log2qty = (unsigned long)ilog2(numentries);

	gfp_t gfp_flags = (flags & HASH_ZERO) ? GFP_ATOMIC | __GFP_ZERO : GFP_ATOMIC;
	do {
		virt = false;
		size = bucketsize << log2qty;
		if (flags & HASH_EARLY) {
			if (flags & HASH_ZERO)
				table = memblock_alloc(size, SMP_CACHE_BYTES);
			else
				table = memblock_alloc_raw(size, SMP_CACHE_BYTES);
		} else if (get_order(size) >= (int)MAX_ORDER || hashdist) {
			table = __vmalloc(size, gfp_flags);
			virt = true;
		} else {
			table = alloc_pages_exact(size, gfp_flags);
		}
	} while (!table && size > PAGE_SIZE && --log2qty);

	if (!table)
		panic("Failed to allocate %s hash table\n", tablename);

	pr_info("%s hash table entries: %ld (order: %d, %lu bytes, %s)\n", tablename,
		1L << log2qty, (int)ilog2(size) - PAGE_SHIFT, size, virt ? "vmalloc" : "linear");
	if (_hash_shift)
		*_hash_shift = (unsigned int)log2qty;
	if (_hash_mask)
		*_hash_mask = (unsigned int)((1UL << log2qty) - 1);
	return table;
}
