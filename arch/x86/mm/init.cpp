/*
 * Building the direct mapping of all RAM at boot: the page sizes the processor allows, the
 * split of a physical range into 4 KiB / 2 MiB / 1 GiB pieces, the order of mapping that lets
 * page tables come from memory already mapped, the record of mapped frames, the early
 * page-table buffer, and the boot helpers of the same topic (zone limits, the DMA reserve,
 * cache-mode tables, freeing init memory).
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/memblock.h>
#include <quarn/mm.h>
#include <quarn/string.h>
#include <asm/e820.h>
#include <asm/page_types.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include <asm/sections.h>
#include <asm/set_memory.h>
#include <asm/setup.h>
#include <asm/tlbflush.h>
#include <asm/x86_init.h>
#include "mm_internal.h"

/* --- state ------------------------------------------------------------------------------ */

unsigned long max_pfn_mapped;
unsigned long max_low_pfn_mapped;
void *high_memory;
int after_bootmem;

/* Lowest frame known to be mapped while the direct map is being built (boot only). */
static unsigned long min_pfn_mapped;

/* The early page-table buffer, in frames: [pgt_buf_start, pgt_buf_top), handed out up to end. */
static unsigned long pgt_buf_start;
static unsigned long pgt_buf_end;
static unsigned long pgt_buf_top;
static bool can_use_brk_pgt = true;
static constexpr unsigned int INIT_PGT_BUF_PAGES = 12;

/* Page sizes the direct map may use: bit PG_LEVEL_2M and bit PG_LEVEL_1G. */
static unsigned int page_size_mask;
int direct_gbpages = 1;

u64 __default_kernel_pte_mask = ~0ULL;
u64 physical_mask = (1ULL << 52) - 1;

/* CR4 bits every CPU must enable; later CPUs and the trampoline read them. */
unsigned long mmu_cr4_features;

/*
 * Cache-mode translation: entry bits per mode (4 KiB format) and mode per PAT index
 * (index bits: PAT, PCD, PWT). Without PAT only PCD and PWT select a type.
 */
u16 __cachemode2pte_tbl[_PAGE_CACHE_MODE_NUM] = {
	[_PAGE_CACHE_MODE_WB] = 0,
	[_PAGE_CACHE_MODE_WC] = (u16)_PAGE_PCD,
	[_PAGE_CACHE_MODE_UC_MINUS] = (u16)_PAGE_PCD,
	[_PAGE_CACHE_MODE_UC] = (u16)(_PAGE_PCD | _PAGE_PWT),
	[_PAGE_CACHE_MODE_WT] = (u16)_PAGE_PCD,
	[_PAGE_CACHE_MODE_WP] = (u16)_PAGE_PCD,
};
u8 __pte2cachemode_tbl[8] = {
	_PAGE_CACHE_MODE_WB, _PAGE_CACHE_MODE_UC_MINUS, _PAGE_CACHE_MODE_UC_MINUS, _PAGE_CACHE_MODE_UC,
	_PAGE_CACHE_MODE_WB, _PAGE_CACHE_MODE_UC_MINUS, _PAGE_CACHE_MODE_UC_MINUS, _PAGE_CACHE_MODE_UC,
};

/* Entry bits of PAT slot i: slot bit 2 -> PAT (bit 7), bit 1 -> PCD, bit 0 -> PWT. */
static constexpr u16 cm_idx2pte(unsigned i)
{
	return (u16)(((i & 4) << 5) | ((i & 2) << 3) | ((i & 1) << 3));
}
static_assert(cm_idx2pte(7) == 0x98 && cm_idx2pte(3) == 0x18);

void update_cache_mode_entry(unsigned entry, enum page_cache_mode cache)
{
	/* Slot 0 is what an entry without cache bits gets: it must stay write-back. */
	BUG_ON(!entry && cache != _PAGE_CACHE_MODE_WB);
	__cachemode2pte_tbl[cache] = cm_idx2pte(entry);
	__pte2cachemode_tbl[entry] = (u8)cache;
}

static int __init parse_direct_gbpages_on(char *arg)
{
	(void)arg;
	direct_gbpages = 1;
	return 0;
}
early_param("gbpages", parse_direct_gbpages_on);

static int __init parse_direct_gbpages_off(char *arg)
{
	(void)arg;
	direct_gbpages = 0;
	return 0;
}
early_param("nogbpages", parse_direct_gbpages_off);

/* --- page-table pages during boot ---------------------------------------------------------- */

void __init early_alloc_pgt_buf(void)
{
	unsigned long tables = INIT_PGT_BUF_PAGES * PAGE_SIZE;
	void *base = extend_brk(tables, PAGE_SIZE);
	pgt_buf_start = __pa(base) >> PAGE_SHIFT;
	pgt_buf_end = pgt_buf_start;
	pgt_buf_top = pgt_buf_start + (tables >> PAGE_SHIFT);
}

/*
 * num zeroed, contiguous pages for page tables, as a direct-map address. At boot they come
 * from the early buffer, or from boot memory that is already mapped; after the hand-over to
 * the page allocator, from it (NULL when it has none).
 */
void *alloc_low_pages(unsigned int num)
{
	if (after_bootmem) {
		unsigned int order = (unsigned int)get_order((unsigned long)num << PAGE_SHIFT);
		return (void *)__get_free_pages(GFP_ATOMIC | __GFP_ZERO, order);
	}

	unsigned long pfn;
	if (pgt_buf_end + num > pgt_buf_top || !can_use_brk_pgt) {
		phys_addr_t ret = memblock_find_in_range((phys_addr_t)min_pfn_mapped << PAGE_SHIFT,
							 (phys_addr_t)max_pfn_mapped << PAGE_SHIFT,
							 (phys_addr_t)PAGE_SIZE * num, PAGE_SIZE);
		if (ret) {
			(void)memblock_reserve(ret, (phys_addr_t)PAGE_SIZE * num);
			pfn = ret >> PAGE_SHIFT;
		} else if (can_use_brk_pgt && _brk_start) {
			pfn = __pa(extend_brk(PAGE_SIZE * num, PAGE_SIZE)) >> PAGE_SHIFT;
		} else {
			/* The break area closes before the direct map is built: running dry is fatal. */
			panic("alloc_low_pages: can not alloc memory");
		}
	} else {
		pfn = pgt_buf_end;
		pgt_buf_end += num;
	}

	for (unsigned int i = 0; i < num; i++)
		memset(__va((pfn + i) << PAGE_SHIFT), 0, PAGE_SIZE);
	return __va(pfn << PAGE_SHIFT);
}

/* --- page-size probing --------------------------------------------------------------------- */

static constexpr unsigned long X86_CR4_PSE = 1UL << 4;

/* Set a CR4 bit here and in the copies that later CPUs and the trampoline start from. */
static void __init cr4_set_bits_and_update_boot(unsigned long mask)
{
	mmu_cr4_features |= mask;
	if (trampoline_cr4_features)
		*trampoline_cr4_features = (u32)mmu_cr4_features;
	cr4_set_bits(mask);
}

static void __init probe_page_size_mask(void)
{
	if (boot_cpu_has(X86_FEATURE_PSE))
		page_size_mask |= 1U << PG_LEVEL_2M;
	else
		direct_gbpages = 0;

	if (boot_cpu_has(X86_FEATURE_PSE))
		cr4_set_bits_and_update_boot(X86_CR4_PSE);

	__supported_pte_mask &= ~_PAGE_GLOBAL;
	if (boot_cpu_has(X86_FEATURE_PGE)) {
		cr4_set_bits_and_update_boot(X86_CR4_PGE);
		__supported_pte_mask |= _PAGE_GLOBAL;
	}

	__default_kernel_pte_mask = __supported_pte_mask;
	/* With page-table isolation kernel mappings must not survive address-space switches. */
	if (cpu_feature_enabled(X86_FEATURE_PTI))
		__default_kernel_pte_mask &= ~_PAGE_GLOBAL;

	if (direct_gbpages && boot_cpu_has(X86_FEATURE_GBPAGES)) {
		pr_info("Using GB pages for direct mapping\n");
		page_size_mask |= 1U << PG_LEVEL_1G;
	} else {
		direct_gbpages = 0;
	}
}

static void __init setup_pcid(void)
{
	if (!boot_cpu_has(X86_FEATURE_PCID))
		return;
	if (boot_cpu_has(X86_FEATURE_PGE)) {
		/* This CPU only: the others enable it as they start. */
		cr4_set_bits(X86_CR4_PCIDE);
		if (boot_cpu_has(X86_FEATURE_INVPCID))
			setup_force_cpu_cap(X86_FEATURE_INVPCID_SINGLE);
	} else {
		/* Without global pages the kernel's own entries would be flushed on every switch. */
		setup_clear_cpu_cap(X86_FEATURE_PCID);
	}
}

/* --- splitting a request ------------------------------------------------------------------ */

static constexpr unsigned long PFN_2M = PMD_SIZE >> PAGE_SHIFT; /* 512 */
static constexpr unsigned long PFN_1G = PUD_SIZE >> PAGE_SHIFT; /* 0x40000 */

static int save_mr(struct map_range *mr, int nr_range, unsigned long start_pfn,
		   unsigned long end_pfn, unsigned int size_mask)
{
	if (start_pfn < end_pfn) {
		if (nr_range >= NR_RANGE_MR)
			panic("run out of range for init_memory_mapping\n");
		mr[nr_range].start = start_pfn << PAGE_SHIFT;
		mr[nr_range].end = end_pfn << PAGE_SHIFT;
		mr[nr_range].page_size_mask = size_mask;
		nr_range++;
	}
	return nr_range;
}

/* While boot memory is in use, a piece may use a page size whose whole block is RAM. */
static void adjust_range_page_size_mask(struct map_range *mr, int nr_range)
{
	for (int i = 0; i < nr_range; i++) {
		if ((page_size_mask & (1U << PG_LEVEL_2M)) && !(mr[i].page_size_mask & (1U << PG_LEVEL_2M))) {
			unsigned long start = round_down(mr[i].start, PMD_SIZE);
			unsigned long end = round_up(mr[i].end, PMD_SIZE);
			if (memblock_is_region_memory(start, end - start))
				mr[i].page_size_mask |= 1U << PG_LEVEL_2M;
		}
		if ((page_size_mask & (1U << PG_LEVEL_1G)) && !(mr[i].page_size_mask & (1U << PG_LEVEL_1G))) {
			unsigned long start = round_down(mr[i].start, PUD_SIZE);
			unsigned long end = round_up(mr[i].end, PUD_SIZE);
			if (memblock_is_region_memory(start, end - start))
				mr[i].page_size_mask |= 1U << PG_LEVEL_1G;
		}
	}
}

unsigned int direct_map_page_size_mask(void)
{
	return page_size_mask;
}

static const char *page_size_string(const struct map_range *mr)
{
	if (mr->page_size_mask & (1U << PG_LEVEL_1G))
		return "1G";
	if (mr->page_size_mask & (1U << PG_LEVEL_2M))
		return "2M";
	return "4k";
}

int split_mem_range(struct map_range *mr, int nr_range, unsigned long start, unsigned long end)
{
	unsigned long limit_pfn = PFN_DOWN(end);
	unsigned long pfn = PFN_DOWN(start);
	unsigned long start_pfn, end_pfn;

	/* Head up to the first 2 MiB boundary: 4 KiB pages. */
	start_pfn = pfn;
	end_pfn = min(round_up(pfn, PFN_2M), limit_pfn);
	if (start_pfn < end_pfn) {
		nr_range = save_mr(mr, nr_range, start_pfn, end_pfn, 0);
		pfn = end_pfn;
	}

	/* 2 MiB pages up to the first 1 GiB boundary. */
	start_pfn = round_up(pfn, PFN_2M);
	end_pfn = min(round_up(pfn, PFN_1G), round_down(limit_pfn, PFN_2M));
	if (start_pfn < end_pfn) {
		nr_range = save_mr(mr, nr_range, start_pfn, end_pfn, page_size_mask & (1U << PG_LEVEL_2M));
		pfn = end_pfn;
	}

	/* 1 GiB pages. */
	start_pfn = round_up(pfn, PFN_1G);
	end_pfn = round_down(limit_pfn, PFN_1G);
	if (start_pfn < end_pfn) {
		nr_range = save_mr(mr, nr_range, start_pfn, end_pfn,
				   page_size_mask & ((1U << PG_LEVEL_2M) | (1U << PG_LEVEL_1G)));
		pfn = end_pfn;
	}

	/* 2 MiB tail. */
	start_pfn = round_up(pfn, PFN_2M);
	end_pfn = round_down(limit_pfn, PFN_2M);
	if (start_pfn < end_pfn) {
		nr_range = save_mr(mr, nr_range, start_pfn, end_pfn, page_size_mask & (1U << PG_LEVEL_2M));
		pfn = end_pfn;
	}

	/* 4 KiB tail. */
	nr_range = save_mr(mr, nr_range, pfn, limit_pfn, 0);

	if (!after_bootmem)
		adjust_range_page_size_mask(mr, nr_range);

	/* Neighbours with the same page sizes become one piece. */
	for (int i = 0; nr_range > 1 && i < nr_range - 1; i++) {
		if (mr[i].end != mr[i + 1].start || mr[i].page_size_mask != mr[i + 1].page_size_mask)
			continue;
		unsigned long old_start = mr[i].start;
		memmove(&mr[i], &mr[i + 1], (size_t)(nr_range - 1 - i) * sizeof(struct map_range));
		mr[i--].start = old_start;
		nr_range--;
	}

	for (int i = 0; i < nr_range; i++)
		pr_debug(" [mem %#010lx-%#010lx] page %s\n", mr[i].start, mr[i].end - 1,
			 page_size_string(&mr[i]));
	return nr_range;
}

/* --- the record of mapped frames --------------------------------------------------------- */

/*
 * Sorted, merged frame ranges [start, end) that the direct map covers. Written at boot and by
 * memory hot-add (serialised by the hot-plug lock); read without a lock.
 */
static struct pfn_range {
	u64 start, end;
} pfn_mapped[E820_MAX_ENTRIES];
static int nr_pfn_mapped;

/* Merge [start, end) into the sorted list; overlapping and touching ranges become one. */
static void add_pfn_range_mapped(unsigned long start_pfn, unsigned long end_pfn)
{
	if (start_pfn < end_pfn) {
		int i = 0;
		while (i < nr_pfn_mapped && pfn_mapped[i].end < start_pfn)
			i++;
		/* pfn_mapped[i] is the first range that may touch the new one. */
		int j = i;
		u64 s = start_pfn, e = end_pfn;
		while (j < nr_pfn_mapped && pfn_mapped[j].start <= e) {
			s = min(s, pfn_mapped[j].start);
			e = max(e, pfn_mapped[j].end);
			j++;
		}
		int absorbed = j - i;
		if (absorbed == 0) {
			/* A new entry: the table holds one per firmware-map entry, which is plenty. */
			if (WARN_ON(nr_pfn_mapped >= (int)ARRAY_SIZE(pfn_mapped)))
				return;
			memmove(&pfn_mapped[i + 1], &pfn_mapped[i],
				(size_t)(nr_pfn_mapped - i) * sizeof(pfn_mapped[0]));
			nr_pfn_mapped++;
		} else if (absorbed > 1) {
			memmove(&pfn_mapped[i + 1], &pfn_mapped[j],
				(size_t)(nr_pfn_mapped - j) * sizeof(pfn_mapped[0]));
			nr_pfn_mapped -= absorbed - 1;
		}
		pfn_mapped[i].start = s;
		pfn_mapped[i].end = e;
	}

	max_pfn_mapped = max(max_pfn_mapped, end_pfn);
	if (start_pfn < (1UL << (32 - PAGE_SHIFT)))
		max_low_pfn_mapped = max(max_low_pfn_mapped, min(end_pfn, 1UL << (32 - PAGE_SHIFT)));
}

bool pfn_range_is_mapped(unsigned long start_pfn, unsigned long end_pfn)
{
	for (int i = 0; i < nr_pfn_mapped; i++)
		if (start_pfn >= pfn_mapped[i].start && end_pfn <= pfn_mapped[i].end)
			return true;
	return false;
}

/* --- mapping ----------------------------------------------------------------------------- */

unsigned long init_memory_mapping(unsigned long start, unsigned long end)
{
	struct map_range mr[NR_RANGE_MR];
	memset(mr, 0, sizeof(mr));

	pr_debug("init_memory_mapping: [mem %#010lx-%#010lx]\n", start, end - 1);
	int nr_range = split_mem_range(mr, 0, start, end);

	unsigned long ret = 0;
	for (int i = 0; i < nr_range; i++)
		ret = kernel_physical_mapping_init(mr[i].start, mr[i].end, mr[i].page_size_mask);

	add_pfn_range_mapped(start >> PAGE_SHIFT, ret >> PAGE_SHIFT);
	return ret >> PAGE_SHIFT;
}

/* Map the RAM inside [r_start, r_end); holes between memory ranges stay unmapped. */
static unsigned long __init init_range_memory_mapping(unsigned long r_start, unsigned long r_end)
{
	unsigned long start_pfn, end_pfn;
	unsigned long mapped_ram_size = 0;
	int i;

	for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, nullptr) {
		u64 start = clamp_val(PFN_PHYS(start_pfn), (u64)r_start, (u64)r_end);
		u64 end = clamp_val(PFN_PHYS(end_pfn), (u64)r_start, (u64)r_end);
		if (start >= end)
			continue;
		/* The buffer may serve only ranges that do not hold its own unused pages. */
		can_use_brk_pgt = max(start, (u64)pgt_buf_end << PAGE_SHIFT) >=
				  min(end, (u64)pgt_buf_top << PAGE_SHIFT);
		init_memory_mapping(start, end);
		mapped_ram_size += end - start;
		can_use_brk_pgt = true;
	}
	return mapped_ram_size;
}

static unsigned long __init get_new_step_size(unsigned long step_size)
{
	/* One page of page tables maps 256 times more than the step it was allocated in. */
	return step_size << 8;
}

static void __init memory_map_top_down(unsigned long map_start, unsigned long map_end)
{
	/* The top 2 MiB of free RAM are mapped first: their tables come from the early buffer. */
	phys_addr_t addr = memblock_find_in_range(map_start, map_end, PMD_SIZE, PMD_SIZE);
	unsigned long real_end = addr + PMD_SIZE;
	unsigned long step_size = PMD_SIZE;
	unsigned long mapped_ram_size = 0;

	max_pfn_mapped = 0; /* exact value follows from the first mapping */
	min_pfn_mapped = real_end >> PAGE_SHIFT;
	unsigned long last_start = real_end;

	while (last_start > map_start) {
		unsigned long start;
		if (last_start > step_size) {
			start = round_down(last_start - 1, step_size);
			if (start < map_start)
				start = map_start;
		} else {
			start = map_start;
		}
		mapped_ram_size += init_range_memory_mapping(start, last_start);
		last_start = start;
		min_pfn_mapped = last_start >> PAGE_SHIFT;
		if (mapped_ram_size >= step_size)
			step_size = get_new_step_size(step_size);
	}

	if (real_end < map_end)
		init_range_memory_mapping(real_end, map_end);
}

static void __init memory_map_bottom_up(unsigned long map_start, unsigned long map_end)
{
	unsigned long step_size = PMD_SIZE;
	unsigned long mapped_ram_size = 0;
	unsigned long start = map_start;

	min_pfn_mapped = start >> PAGE_SHIFT;
	while (start < map_end) {
		unsigned long next;
		if (step_size && map_end - start > step_size) {
			next = round_up(start + 1, step_size);
			if (next > map_end)
				next = map_end;
		} else {
			next = map_end;
		}
		mapped_ram_size += init_range_memory_mapping(start, next);
		start = next;
		if (mapped_ram_size >= step_size)
			step_size = get_new_step_size(step_size);
	}
}

static constexpr unsigned long ISA_END_ADDRESS = 0x100000;

void __init init_mem_mapping(void)
{
	pti_check_boottime_disable();
	probe_page_size_mask();
	setup_pcid();

	unsigned long end = max_pfn << PAGE_SHIFT;

	/* The first megabyte, whatever it holds: firmware data and the trampoline live there. */
	init_memory_mapping(0, ISA_END_ADDRESS);
	init_trampoline();

	if (memblock_bottom_up()) {
		unsigned long kernel_end = __pa_symbol(_end);
		/* Above the image first: tables for the rest come from there. */
		memory_map_bottom_up(kernel_end, end);
		memory_map_bottom_up(ISA_END_ADDRESS, kernel_end);
	} else {
		memory_map_top_down(ISA_END_ADDRESS, end);
	}

	if (max_pfn > max_low_pfn)
		max_low_pfn = max_pfn;

	/* From here on only the final tables translate: the early fault handler is done. */
	native_write_cr3(__pa_symbol(init_top_pgt) | sme_me_mask);
	__flush_tlb_all();

	x86_init.hyper.init_mem_mapping();
	early_memtest(0, (phys_addr_t)max_pfn_mapped << PAGE_SHIFT);
}

/* --- boot helpers of the memory map ---------------------------------------------------------- */

static constexpr unsigned long MAX_DMA_PFN = (16UL * 1024 * 1024) >> PAGE_SHIFT;
static constexpr unsigned long MAX_DMA32_PFN = (4UL * 1024 * 1024 * 1024) >> PAGE_SHIFT;

void __init memblock_find_dma_reserve(void)
{
	unsigned long start_pfn, end_pfn, nr_pages = 0;
	int i;

	/* Memory in the DMA zone, reserved or not. */
	for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, nullptr) {
		start_pfn = min(start_pfn, MAX_DMA_PFN);
		end_pfn = min(end_pfn, MAX_DMA_PFN);
		nr_pages += end_pfn - start_pfn;
	}

	/* Of it, what is free. */
	unsigned long free_pages = 0;
	phys_addr_t start, end;
	u64 u;
	for_each_free_mem_range(u, NUMA_NO_NODE, MEMBLOCK_NONE, &start, &end, nullptr) {
		start_pfn = min((unsigned long)PFN_UP(start), MAX_DMA_PFN);
		end_pfn = min((unsigned long)PFN_DOWN(end), MAX_DMA_PFN);
		if (start_pfn < end_pfn)
			free_pages += end_pfn - start_pfn;
	}

	set_dma_reserve(nr_pages - free_pages);
}

void __init zone_sizes_init(void)
{
	unsigned long max_zone_pfns[MAX_NR_ZONES];
	memset(max_zone_pfns, 0, sizeof(max_zone_pfns));
	max_zone_pfns[ZONE_DMA] = min(MAX_DMA_PFN, max_low_pfn);
	max_zone_pfns[ZONE_DMA32] = min(MAX_DMA32_PFN, max_low_pfn);
	max_zone_pfns[ZONE_NORMAL] = max_low_pfn;
	free_area_init_nodes(max_zone_pfns);
}

/* --- freeing init memory -------------------------------------------------------------------- */

static constexpr int POISON_FREE_INITMEM = 0xcc;

void free_init_pages(const char *what, unsigned long begin, unsigned long end)
{
	unsigned long begin_aligned = ALIGN(begin, PAGE_SIZE);
	unsigned long end_aligned = end & PAGE_MASK;
	if (WARN_ON(begin_aligned != begin || end_aligned != end)) {
		begin = begin_aligned;
		end = end_aligned;
	}
	if (begin >= end)
		return;

	/* Freed pages are data to their next owner: never executable, always writable. */
	int numpages = (int)((end - begin) >> PAGE_SHIFT);
	(void)set_memory_nx(begin, numpages);
	(void)set_memory_rw(begin, numpages);
	free_reserved_area((void *)begin, (void *)end, POISON_FREE_INITMEM, what);
}

void free_kernel_image_pages(void *begin, void *end)
{
	unsigned long b = (unsigned long)begin, e = (unsigned long)end;
	free_init_pages("unused kernel image", b, e);
	/* With isolation the image alias would stay visible to user mode: unmap it. */
	if (boot_cpu_has(X86_FEATURE_PTI) && e > b)
		(void)set_memory_np_noalias(b, (int)((e - b) >> PAGE_SHIFT));
}

void free_initrd_mem(unsigned long start, unsigned long end)
{
	free_init_pages("initrd", start, ALIGN(end, PAGE_SIZE));
}

/* --- start-up steps of other pieces that have nothing to do on this platform yet ------------ */

/* Address randomisation of the memory regions waits for the boot entropy source. */
__weak void kernel_randomize_memory(void)
{
}
