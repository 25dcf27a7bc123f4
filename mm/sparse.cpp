/*
 * Sparse memory sections: which 128 MiB sections hold memory, their usage records, and the
 * boot-time construction of the page descriptors in the virtual memory map.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/string.h>
#include <quarn/memblock.h>
#include <quarn/mm.h>
#include <quarn/topology.h>
#include <quarn/slab.h>
#include <quarn/bitmap.h>
#include <quarn/memory-failure.h>
#include "internal.h"
#include "sparse.h"

struct mem_section **mem_section;
unsigned long __highest_present_section_nr;

static unsigned long sparse_encode_early_nid(int nid)
{
	return (unsigned long)nid << SECTION_NID_SHIFT;
}
static int sparse_early_nid(struct mem_section *section)
{
	return (int)(section->section_mem_map >> SECTION_NID_SHIFT);
}

size_t mem_section_usage_size(void)
{
	return sizeof(struct mem_section_usage);
}

/* A root page of 256 section entries; boot memory until the page allocator runs. */
static struct mem_section *sparse_index_alloc(int nid)
{
	constexpr unsigned long size = SECTIONS_PER_ROOT * sizeof(struct mem_section);

	if (memblock_handed_over) {
		void *p = (void *)get_zeroed_page(GFP_KERNEL);
		return (struct mem_section *)p;
	}
	void *p = memblock_alloc_node(size, SMP_CACHE_BYTES, nid);
	if (!p)
		panic("%s: Failed to allocate %lu bytes nid=%d\n", "sparse_index_alloc", size, nid);
	return (struct mem_section *)p;
}

static int sparse_index_init(unsigned long section_nr, int nid)
{
	unsigned long root = SECTION_NR_TO_ROOT(section_nr);

	if (mem_section[root])
		return 0;
	struct mem_section *section = sparse_index_alloc(nid);
	if (!section)
		return -ENOMEM;
	mem_section[root] = section;
	return 0;
}

unsigned long __section_nr(struct mem_section *ms)
{
	for (unsigned long root = 0; root < NR_SECTION_ROOTS; root++) {
		struct mem_section *base = mem_section[root];
		if (base && ms >= base && ms < base + SECTIONS_PER_ROOT)
			return root * SECTIONS_PER_ROOT + (unsigned long)(ms - base);
	}
	VM_BUG_ON(1);
	return NR_MEM_SECTIONS;
}

static void section_mark_present(struct mem_section *ms)
{
	unsigned long section_nr = __section_nr(ms);

	if (section_nr > __highest_present_section_nr)
		__highest_present_section_nr = section_nr;
	ms->section_mem_map |= SECTION_MARKED_PRESENT;
}

static unsigned long next_present_section_nr(unsigned long section_nr)
{
	while (++section_nr <= __highest_present_section_nr)
		if (present_section_nr(section_nr))
			return section_nr;
	return ~0UL;
}
#define for_each_present_section_nr(start, section_nr)                                       \
	for (section_nr = next_present_section_nr((start) - 1);                                \
	     section_nr != ~0UL && section_nr <= __highest_present_section_nr;                 \
	     section_nr = next_present_section_nr(section_nr))

static unsigned long first_present_section_nr(void)
{
	return next_present_section_nr(~0UL);
}

/* Frame numbers above what the section table can describe are cut off with a warning. */
static void mminit_validate_memmodel_limits(unsigned long *start_pfn, unsigned long *end_pfn)
{
	constexpr unsigned long max_sparsemem_pfn = 1UL << (MAX_PHYSMEM_BITS - PAGE_SHIFT);

	if (*start_pfn > max_sparsemem_pfn) {
		pr_warn("memory_present: start pfn 0x%lx beyond the last describable frame 0x%lx\n",
			*start_pfn, max_sparsemem_pfn);
		*start_pfn = max_sparsemem_pfn;
		*end_pfn = max_sparsemem_pfn;
	} else if (*end_pfn > max_sparsemem_pfn) {
		pr_warn("memory_present: end pfn 0x%lx beyond the last describable frame 0x%lx\n",
			*end_pfn, max_sparsemem_pfn);
		*end_pfn = max_sparsemem_pfn;
	}
}

void __init memory_present(int nid, unsigned long start, unsigned long end)
{
	if (unlikely(!mem_section)) {
		constexpr unsigned long size = sizeof(struct mem_section *) * NR_SECTION_ROOTS;
		constexpr unsigned long align = 1 << 6;
		mem_section = (struct mem_section **)memblock_alloc(size, align);
		if (!mem_section)
			panic("%s: Failed to allocate %lu bytes align=0x%lx\n", "memory_present", size,
			      align);
	}

	start &= PAGE_SECTION_MASK;
	mminit_validate_memmodel_limits(&start, &end);
	for (unsigned long pfn = start; pfn < end; pfn += PAGES_PER_SECTION) {
		unsigned long section = pfn_to_section_nr(pfn);
		(void)sparse_index_init(section, nid); /* panics at boot when it cannot allocate */
		struct mem_section *ms = __nr_to_section(section);
		if (!ms->section_mem_map) {
			ms->section_mem_map = sparse_encode_early_nid(nid) | SECTION_IS_ONLINE;
			section_mark_present(ms);
		}
	}
}

void __init memblocks_present(void)
{
	struct memblock_region *reg;

	for_each_memblock(memory, reg)
		memory_present(memblock_get_region_node(reg), memblock_region_memory_base_pfn(reg),
			       memblock_region_memory_end_pfn(reg));
}

/* The encoded map: the first frame's descriptor minus 64 bytes per frame before it. */
static unsigned long sparse_encode_mem_map(struct page *mem_map, unsigned long pnum)
{
	unsigned long coded = (unsigned long)(mem_map - section_nr_to_pfn(pnum));
	BUG_ON(coded & ~SECTION_MAP_MASK);
	return coded;
}

struct page *sparse_decode_mem_map(unsigned long coded_mem_map, unsigned long pnum)
{
	coded_mem_map &= SECTION_MAP_MASK;
	return ((struct page *)coded_mem_map) + section_nr_to_pfn(pnum);
}

static void __init sparse_init_one_section(struct mem_section *ms, unsigned long pnum,
					   struct page *mem_map, struct mem_section_usage *usage,
					   unsigned long flags)
{
	ms->section_mem_map &= ~SECTION_MAP_MASK;
	ms->section_mem_map |= sparse_encode_mem_map(mem_map, pnum) | SECTION_HAS_MEM_MAP | flags;
	ms->usage = usage;
}

static unsigned long section_map_size(void)
{
	return ALIGN(sizeof(struct page) * PAGES_PER_SECTION, PMD_SIZE);
}

/* Usage records, preferably in the section that holds the node's own data. */
static struct mem_section_usage *__init
sparse_early_usemaps_alloc_pgdat_section(pg_data_t *pgdat, unsigned long size)
{
	phys_addr_t goal = (phys_addr_t)pfn_to_section_nr(__pa(pgdat) >> PAGE_SHIFT)
			   << SECTION_SIZE_BITS;
	phys_addr_t limit = goal + (1UL << SECTION_SIZE_BITS);
	int nid = pgdat->node_id;

	void *p = memblock_alloc_try_nid(size, SMP_CACHE_BYTES, goal, limit, nid);
	if (!p)
		p = memblock_alloc_try_nid(size, SMP_CACHE_BYTES, goal, MEMBLOCK_ALLOC_ACCESSIBLE,
					   nid);
	return (struct mem_section_usage *)p;
}

/* Reports (once per distinct pair of sections) usage records that pin another section. */
static void __init check_usemap_section_nr(int nid, struct mem_section_usage *usage)
{
	static unsigned long old_usemap_snr = ~0UL, old_pgdat_snr = ~0UL;

	unsigned long usemap_snr = pfn_to_section_nr(__pa(usage) >> PAGE_SHIFT);
	unsigned long pgdat_snr = pfn_to_section_nr(__pa(NODE_DATA(nid)) >> PAGE_SHIFT);
	if (usemap_snr == pgdat_snr)
		return;
	if (old_usemap_snr == usemap_snr && old_pgdat_snr == pgdat_snr)
		return;
	old_usemap_snr = usemap_snr;
	old_pgdat_snr = pgdat_snr;

	int usemap_nid = early_pfn_to_nid(section_nr_to_pfn(usemap_snr));
	if (usemap_nid != nid) {
		pr_info("node %d must be removed before remove section %ld\n", nid,
			(long)usemap_snr);
		return;
	}
	pr_info("Section %ld and %ld (node %d) have a circular dependency on usemap and pgdat allocations\n",
		(long)usemap_snr, (long)pgdat_snr, nid);
}

/* The boot buffer that the memory maps of one node's run of sections are carved from. */
static void *sparsemap_buf;
static void *sparsemap_buf_end;

static void sparse_buffer_free(unsigned long size)
{
	WARN_ON(!sparsemap_buf || size == 0);
	(void)memblock_free(__pa(sparsemap_buf), size);
}

static void __init sparse_buffer_init(unsigned long size, int nid)
{
	WARN_ON(sparsemap_buf); /* the previous run did not close its buffer */
	sparsemap_buf = memblock_alloc_try_nid_raw(size, PAGE_SIZE, MAX_DMA_ADDRESS_PHYS,
						   MEMBLOCK_ALLOC_ACCESSIBLE, nid);
	sparsemap_buf_end = sparsemap_buf ? (char *)sparsemap_buf + size : nullptr;
}

static void __init sparse_buffer_fini(void)
{
	unsigned long size = (unsigned long)((char *)sparsemap_buf_end - (char *)sparsemap_buf);

	if (sparsemap_buf && size > 0)
		sparse_buffer_free(size);
	sparsemap_buf = nullptr;
	sparsemap_buf_end = nullptr;
}

void *sparse_buffer_alloc(unsigned long size)
{
	if (!sparsemap_buf)
		return nullptr;
	char *ptr = (char *)PTR_ALIGN(sparsemap_buf, size);
	if (ptr + size > (char *)sparsemap_buf_end)
		return nullptr;
	/* Bytes skipped for alignment go back to the boot allocator. */
	if ((unsigned long)(ptr - (char *)sparsemap_buf) > 0)
		sparse_buffer_free((unsigned long)(ptr - (char *)sparsemap_buf));
	sparsemap_buf = ptr + size;
	return ptr;
}

static void __init sparse_init_nid(int nid, unsigned long pnum_begin, unsigned long pnum_end,
				   unsigned long map_count)
{
	unsigned long pnum;
	struct mem_section_usage *usage =
		sparse_early_usemaps_alloc_pgdat_section(NODE_DATA(nid), mem_section_usage_size() * map_count);
	if (!usage) {
		pr_err("%s: node[%d] usemap allocation failed", "sparse_init_nid", nid);
		goto failed;
	}
	sparse_buffer_init(map_count * section_map_size(), nid);
	for_each_present_section_nr(pnum_begin, pnum) {
		if (pnum >= pnum_end)
			break;
		struct page *map = __populate_section_memmap(section_nr_to_pfn(pnum), PAGES_PER_SECTION,
							     nid, nullptr);
		if (!map) {
			pr_err("%s: node[%d] memory map backing failed. Some memory will not be available.",
			       "sparse_init_nid", nid);
			pnum_begin = pnum;
			sparse_buffer_fini();
			goto failed;
		}
		check_usemap_section_nr(nid, usage);
		sparse_init_one_section(__nr_to_section(pnum), pnum, map, usage, SECTION_IS_EARLY);
		usage = (struct mem_section_usage *)((char *)usage + mem_section_usage_size());
	}
	sparse_buffer_fini();
	return;
failed:
	/* The node's remaining sections are marked absent: their memory is never used. */
	for_each_present_section_nr(pnum_begin, pnum) {
		if (pnum >= pnum_end)
			break;
		__nr_to_section(pnum)->section_mem_map = 0;
	}
}

void __init sparse_init(void)
{
	unsigned long pnum_begin = first_present_section_nr();
	if (pnum_begin == ~0UL)
		return;
	int nid_begin = sparse_early_nid(__nr_to_section(pnum_begin));
	unsigned long pnum_end, map_count = 1;

	for_each_present_section_nr(pnum_begin + 1, pnum_end) {
		int nid = sparse_early_nid(__nr_to_section(pnum_end));
		if (nid == nid_begin) {
			map_count++;
			continue;
		}
		sparse_init_nid(nid_begin, pnum_begin, pnum_end, map_count);
		nid_begin = nid;
		pnum_begin = pnum_end;
		map_count = 1;
	}
	sparse_init_nid(nid_begin, pnum_begin, NR_MEM_SECTIONS, map_count);
	vmemmap_populate_print_last();
}

void __init subsection_map_init(unsigned long pfn, unsigned long nr_pages)
{
	unsigned long end_sec = pfn_to_section_nr(pfn + nr_pages - 1);

	if (!nr_pages)
		return;
	for (unsigned long nr = pfn_to_section_nr(pfn); nr <= end_sec; nr++) {
		unsigned long pfns = min(nr_pages, PAGES_PER_SECTION - (pfn & ~PAGE_SECTION_MASK));
		struct mem_section *ms = __nr_to_section(nr);
		if (ms && ms->usage) {
			int idx = subsection_map_index(pfn);
			int end = subsection_map_index(pfn + pfns - 1);
			bitmap_set(ms->usage->subsection_map, (unsigned int)idx,
				   (unsigned int)(end - idx + 1));
			pr_debug("%s: sec: %lu pfns: %lu set(%d, %d)\n", "subsection_map_init", nr, pfns,
				 idx, end);
		}
		pfn += pfns;
		nr_pages -= pfns;
	}
}

static void set_section_online(unsigned long start_pfn, unsigned long end_pfn, bool online)
{
	for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn += PAGES_PER_SECTION) {
		unsigned long section_nr = pfn_to_section_nr(pfn);
		if (WARN_ON(!valid_section_nr(section_nr)))
			continue;
		struct mem_section *ms = __nr_to_section(section_nr);
		if (online)
			ms->section_mem_map |= SECTION_IS_ONLINE;
		else
			ms->section_mem_map &= ~SECTION_IS_ONLINE;
	}
}

void online_mem_sections(unsigned long start_pfn, unsigned long end_pfn)
{
	set_section_online(start_pfn, end_pfn, true);
}

void offline_mem_sections(unsigned long start_pfn, unsigned long end_pfn)
{
	set_section_online(start_pfn, end_pfn, false);
}

/* --- sections added at run time -------------------------------------------------------------- */

/*
 * Gives [start_pfn, start_pfn + nr_pages), inside one section, its page descriptors and marks
 * the section present. Subsections already populated answer -EEXIST. The descriptors are
 * initialised when the range goes online.
 */
int sparse_add_section(int nid, unsigned long start_pfn, unsigned long nr_pages,
		       struct vmem_altmap *altmap)
{
	unsigned long section_nr = pfn_to_section_nr(start_pfn);
	if (!nr_pages || pfn_to_section_nr(start_pfn + nr_pages - 1) != section_nr)
		return -EINVAL;
	int ret = sparse_index_init(section_nr, nid);
	if (ret < 0)
		return ret;
	struct mem_section *ms = __nr_to_section(section_nr);
	bool new_usage = false;
	if (!ms->usage) {
		ms->usage = (struct mem_section_usage *)kzalloc(mem_section_usage_size(), GFP_KERNEL);
		if (!ms->usage)
			return -ENOMEM;
		new_usage = true;
	}
	int first = subsection_map_index(start_pfn);
	int last = subsection_map_index(start_pfn + nr_pages - 1);
	for (int i = first; i <= last; i++) {
		if (test_bit(i, ms->usage->subsection_map))
			return -EEXIST;
	}
	/* Part of a boot section: its descriptors cover the whole section already. */
	struct page *memmap = pfn_to_page(start_pfn);
	if (nr_pages >= PAGES_PER_SECTION || !early_section(ms))
		memmap = __populate_section_memmap(start_pfn, nr_pages, nid, altmap);
	if (!memmap) {
		if (new_usage) {
			kfree(ms->usage);
			ms->usage = nullptr;
		}
		return -ENOMEM;
	}
	bitmap_set(ms->usage->subsection_map, (unsigned int)first, (unsigned int)(last - first + 1));
	section_mark_present(ms);
	if (!(ms->section_mem_map & SECTION_HAS_MEM_MAP)) {
		struct page *map = pfn_to_page(section_nr_to_pfn(section_nr));
		ms->section_mem_map &= ~SECTION_MAP_MASK;
		ms->section_mem_map |= sparse_encode_mem_map(map, section_nr) | SECTION_HAS_MEM_MAP;
	}
	return 0;
}

/* --- sections removed at run time ----------------------------------------------------------- */

static void depopulate_section_memmap(unsigned long pfn, unsigned long nr_pages,
				      struct vmem_altmap *altmap)
{
	unsigned long start = (unsigned long)pfn_to_page(pfn);
	unsigned long end = start + nr_pages * sizeof(struct page);
	vmemmap_free(start, end, altmap);
}

/*
 * Undoes sparse_add_section for [pfn, pfn + nr_pages) inside one section: its sub-sections
 * stop being valid and their descriptors are freed. A section left with none is cleared; the
 * usage record of a boot section stays (it is boot memory) for a later add.
 */
static void section_deactivate(unsigned long pfn, unsigned long nr_pages, struct vmem_altmap *altmap)
{
	struct mem_section *ms = __pfn_to_section(pfn);
	int first = subsection_map_index(pfn);
	int last = subsection_map_index(pfn + nr_pages - 1);
	bool all_set = ms->usage != nullptr;
	for (int i = first; all_set && i <= last; i++)
		all_set = test_bit(i, ms->usage->subsection_map);
	if (!all_set) {
		WARN(1, "section already deactivated (%#lx + %ld)\n", pfn, (long)nr_pages);
		return;
	}
	bitmap_clear(ms->usage->subsection_map, (unsigned int)first, (unsigned int)(last - first + 1));
	bool section_is_early = early_section(ms);
	bool empty = bitmap_empty(ms->usage->subsection_map, SUBSECTIONS_PER_SECTION);
	if (empty) {
		if (!PageReserved(virt_to_page(ms->usage))) {
			kfree(ms->usage);
			ms->usage = nullptr;
		}
		ms->section_mem_map &= ~SECTION_HAS_MEM_MAP;
	}
	/* A boot section's descriptors go all at once, with its last sub-section. */
	if (section_is_early && empty)
		depopulate_section_memmap(section_nr_to_pfn(__section_nr(ms)), PAGES_PER_SECTION,
					  nullptr);
	else if (!section_is_early)
		depopulate_section_memmap(pfn, nr_pages, altmap);
	if (empty)
		ms->section_mem_map = 0;
}

void sparse_remove_section(struct mem_section *ms, unsigned long pfn, unsigned long nr_pages,
			   unsigned long map_offset, struct vmem_altmap *altmap)
{
	(void)ms;
	/* Poisoned frames of the range forget their mark: the frames themselves go away. */
	if (atomic_long_read(&num_poisoned_pages)) {
		for (unsigned long i = map_offset; i < nr_pages; i++) {
			struct page *page = pfn_to_page(pfn + i);
			if (PageHWPoison(page)) {
				ClearPageHWPoison(page);
				atomic_long_add(-1, &num_poisoned_pages);
			}
		}
	}
	section_deactivate(pfn, nr_pages, altmap);
}
