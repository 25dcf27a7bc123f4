/*
 * Per-CPU memory allocator: the first chunk laid over boot memory (static per-CPU data, the
 * reserved region and the dynamic region of every CPU's unit), and area allocation inside
 * chunks with an allocation bitmap, a boundary bitmap and per-page hint blocks.
 *
 * Chunks beyond the first are carved from the vmalloc space with the first chunk's unit
 * placement, populated page by page for every CPU at once, and destroyed by the balance work
 * once wholly free.
 */
#define pr_fmt(fmt) "percpu: " fmt
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/string.h>
#include <quarn/bitmap.h>
#include <quarn/bitops.h>
#include <quarn/bug.h>
#include <quarn/err.h>
#include <quarn/gfp.h>
#include <quarn/log2.h>
#include <quarn/cpumask.h>
#include <quarn/memblock.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/vmalloc.h>
#include <quarn/mm.h>
#include <quarn/topology.h>
#include <quarn/mutex.h>
#include <quarn/workqueue.h>
#include <asm/sections.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include "percpu-internal.h"
#include "internal.h"

/* --- global state ----------------------------------------------------------------------- */

DEFINE_SPINLOCK(pcpu_lock);
/*
 * Serialises chunk creation, population, depopulation and destruction: sleeping requests and
 * the balance work hold it across page allocation and mapping, which pcpu_lock cannot cover.
 * Lock order: pcpu_alloc_mutex, then pcpu_lock.
 */
DEFINE_MUTEX(pcpu_alloc_mutex);

void *pcpu_base_addr;
int pcpu_unit_pages;
int pcpu_unit_size;
int pcpu_nr_units;
static int pcpu_atom_size;
static int pcpu_nr_groups;
static const unsigned long *pcpu_group_offsets;
static const size_t *pcpu_group_sizes;
static const int *pcpu_unit_map;
const unsigned long *pcpu_unit_offsets;
static unsigned int pcpu_low_unit_cpu;
static unsigned int pcpu_high_unit_cpu;
static size_t pcpu_chunk_struct_size;

int pcpu_nr_slots;
struct list_head *pcpu_slot;            /* guarded by pcpu_lock */
struct pcpu_chunk *pcpu_first_chunk;
struct pcpu_chunk *pcpu_reserved_chunk;
int pcpu_nr_empty_pop_pages;            /* guarded by pcpu_lock; all chunks but the reserved one */
int pcpu_nr_populated;
bool pcpu_atomic_alloc_failed;
/* Set once the system work queues run; no balance work is queued before. */
bool pcpu_async_enabled;

const char *const pcpu_fc_names[PCPU_FC_NR] = { "auto", "embed", "page" };
enum pcpu_fc pcpu_chosen_fc = PCPU_FC_AUTO;

/* Vmalloc space and the share of it a first chunk may spread over. */
static constexpr unsigned long PCPU_VMALLOC_TOTAL = 0x1fffffffffffUL;
static constexpr unsigned long PCPU_MAX_DISTANCE = 0x17ffffffffffUL;
#define LOCAL_DISTANCE 10

/* A per-CPU pointer is the address in the first chunk's view, moved to the template's place. */
static void *__addr_to_pcpu_ptr(void *addr)
{
	return (void *)((unsigned long)addr - (unsigned long)pcpu_base_addr +
			(unsigned long)__per_cpu_start);
}

static void *__pcpu_ptr_to_addr(void *ptr)
{
	return (void *)((unsigned long)ptr + (unsigned long)pcpu_base_addr -
			(unsigned long)__per_cpu_start);
}

static unsigned long pcpu_chunk_addr(const struct pcpu_chunk *chunk, unsigned int cpu, int page_idx)
{
	return (unsigned long)chunk->base_addr + pcpu_unit_offsets[cpu] +
	       ((unsigned long)page_idx << PAGE_SHIFT);
}

/* --- slots -------------------------------------------------------------------------------- */

static int __pcpu_size_to_slot(int size)
{
	int highbit = fls((unsigned int)size);
	return max(highbit - 3, 1);
}

int pcpu_size_to_slot(int size)
{
	if (size == pcpu_unit_size)
		return pcpu_nr_slots - 1;
	return __pcpu_size_to_slot(size);
}

int pcpu_chunk_slot(const struct pcpu_chunk *chunk)
{
	const struct pcpu_block_md *md = &chunk->chunk_md;

	if (chunk->free_bytes < PCPU_MIN_ALLOC_SIZE || md->contig_hint == 0)
		return 0;
	return pcpu_size_to_slot(md->contig_hint * PCPU_MIN_ALLOC_SIZE);
}

/* Caller holds pcpu_lock. The reserved chunk stays off the slot lists. */
static void __pcpu_chunk_move(struct pcpu_chunk *chunk, int slot, bool move_front)
{
	lockdep_assert_held(&pcpu_lock);
	if (chunk == pcpu_reserved_chunk)
		return;
	if (move_front)
		list_move(&chunk->list, &pcpu_slot[slot]);
	else
		list_move_tail(&chunk->list, &pcpu_slot[slot]);
}

static void pcpu_chunk_move(struct pcpu_chunk *chunk, int slot)
{
	__pcpu_chunk_move(chunk, slot, true);
}

/* Caller holds pcpu_lock; oslot is -1 for a chunk not yet on a list. */
static void pcpu_chunk_relocate(struct pcpu_chunk *chunk, int oslot)
{
	lockdep_assert_held(&pcpu_lock);
	int nslot = pcpu_chunk_slot(chunk);

	if (oslot != nslot)
		__pcpu_chunk_move(chunk, nslot, oslot < nslot);
}

static void pcpu_update_empty_pages(struct pcpu_chunk *chunk, int nr)
{
	chunk->nr_empty_pop_pages += nr;
	if (chunk != pcpu_reserved_chunk)
		pcpu_nr_empty_pop_pages += nr;
}

/* --- bitmap helpers ----------------------------------------------------------------------- */

static unsigned long *pcpu_index_alloc_map(struct pcpu_chunk *chunk, int index)
{
	return chunk->alloc_map + index * (PCPU_BITMAP_BLOCK_BITS / BITS_PER_LONG);
}

static int pcpu_off_to_block_index(int off) { return off / PCPU_BITMAP_BLOCK_BITS; }
static int pcpu_off_to_block_off(int off) { return off & (PCPU_BITMAP_BLOCK_BITS - 1); }
static int pcpu_block_off_to_off(int index, int off) { return index * PCPU_BITMAP_BLOCK_BITS + off; }

static bool pcpu_region_overlap(int a, int b, int x, int y)
{
	return a < y && x < b;
}

static int align_up(int v, int align)
{
	return (v + align - 1) & ~(align - 1);
}

/* Where a search for alloc_bits may start: past the scan hint when that is too small. */
static int pcpu_next_hint(const struct pcpu_block_md *block, int alloc_bits)
{
	if (block->scan_hint && block->contig_hint_start > block->scan_hint_start &&
	    alloc_bits > block->scan_hint)
		return block->scan_hint_start + block->scan_hint;
	return block->first_free;
}

static bool pcpu_check_block_hint(const struct pcpu_block_md *block, int bits, int align)
{
	int start = block->contig_hint_start;
	return block->contig_hint >= align_up(start, align) - start + bits;
}

/*
 * The next free region at or after *bit_off as the blocks' hints know it: a block's contig
 * hint, or a run carried across block ends. *bit_off is the map size when there is none.
 */
static void pcpu_next_md_free_region(struct pcpu_chunk *chunk, int *bit_off, int *bits)
{
	int i = pcpu_off_to_block_index(*bit_off);
	int block_off = pcpu_off_to_block_off(*bit_off);
	int nr_blocks = pcpu_chunk_nr_blocks(chunk);

	*bits = 0;
	for (struct pcpu_block_md *block = chunk->md_blocks + i; i < nr_blocks; block++, i++) {
		if (*bits) {
			*bits += block->left_free;
			if (block->left_free == PCPU_BITMAP_BLOCK_BITS)
				continue;
			return;
		}
		*bits = block->contig_hint;
		if (*bits && block->contig_hint_start >= block_off &&
		    *bits + block->contig_hint_start < PCPU_BITMAP_BLOCK_BITS) {
			*bit_off = pcpu_block_off_to_off(i, block->contig_hint_start);
			return;
		}
		block_off = 0;
		*bits = block->right_free;
		*bit_off = (i + 1) * PCPU_BITMAP_BLOCK_BITS - block->right_free;
	}
	if (!*bits)
		*bit_off = pcpu_chunk_map_bits(chunk);
}

/*
 * The next region at or after *bit_off that can hold alloc_bits at the alignment, judged by
 * the hints; *bit_off is the map size when there is none.
 */
static void pcpu_next_fit_region(struct pcpu_chunk *chunk, int alloc_bits, int align, int *bit_off,
				 int *bits)
{
	int i = pcpu_off_to_block_index(*bit_off);
	int block_off = pcpu_off_to_block_off(*bit_off);
	int nr_blocks = pcpu_chunk_nr_blocks(chunk);

	/*
	 * A free end of a block is carried into the next block even when aligning its start
	 * leaves nothing of it: the run then begins, aligned, at the next block's start.
	 */
	bool carrying = false;
	*bits = 0;
	for (struct pcpu_block_md *block = chunk->md_blocks + i; i < nr_blocks; block++, i++) {
		if (carrying) {
			*bits += block->left_free;
			if (*bits >= alloc_bits)
				return;
			if (block->left_free == PCPU_BITMAP_BLOCK_BITS)
				continue;
			carrying = false;
		}

		*bits = align_up(block->contig_hint_start, align) - block->contig_hint_start;
		if (block->contig_hint && block->contig_hint_start >= block_off &&
		    block->contig_hint >= *bits + alloc_bits) {
			int start = pcpu_next_hint(block, alloc_bits);

			*bits += alloc_bits + block->contig_hint_start - start;
			*bit_off = pcpu_block_off_to_off(i, start);
			return;
		}
		block_off = 0;

		*bit_off = align_up(PCPU_BITMAP_BLOCK_BITS - block->right_free, align);
		*bits = PCPU_BITMAP_BLOCK_BITS - *bit_off;
		*bit_off = pcpu_block_off_to_off(i, *bit_off);
		if (*bits >= alloc_bits)
			return;
		carrying = block->right_free > 0;
	}
	*bit_off = pcpu_chunk_map_bits(chunk);
}

/* --- hints -------------------------------------------------------------------------------- */

static void pcpu_init_md_block(struct pcpu_block_md *block, int nr_bits)
{
	block->scan_hint = 0;
	block->scan_hint_start = 0;
	block->contig_hint = nr_bits;
	block->contig_hint_start = 0;
	block->left_free = nr_bits;
	block->right_free = nr_bits;
	block->first_free = 0;
	block->nr_bits = nr_bits;
}

/* Feed a newly known free region [start, end) into a block's (or the chunk's) hints. */
static void pcpu_block_update(struct pcpu_block_md *block, int start, int end)
{
	int contig = end - start;

	block->first_free = min(block->first_free, start);
	if (start == 0)
		block->left_free = contig;
	if (end == block->nr_bits)
		block->right_free = contig;

	if (contig > block->contig_hint) {
		if (start > block->contig_hint_start) {
			if (block->contig_hint > block->scan_hint) {
				block->scan_hint_start = block->contig_hint_start;
				block->scan_hint = block->contig_hint;
			} else if (start < block->scan_hint_start) {
				block->scan_hint = 0;
			}
		} else {
			block->scan_hint = 0;
		}
		block->contig_hint_start = start;
		block->contig_hint = contig;
	} else if (contig == block->contig_hint) {
		if (block->contig_hint_start &&
		    (!start || __ffs((unsigned long)start) > __ffs((unsigned long)block->contig_hint_start))) {
			/* The better-aligned of two equal regions is kept. */
			block->contig_hint_start = start;
			if (start < block->scan_hint_start && block->contig_hint > block->scan_hint)
				block->scan_hint = 0;
		} else if (start > block->scan_hint_start || block->contig_hint > block->scan_hint) {
			block->scan_hint_start = start;
			block->scan_hint = contig;
		}
	} else {
		if (start < block->contig_hint_start &&
		    (contig > block->scan_hint ||
		     (contig == block->scan_hint && start > block->scan_hint_start))) {
			block->scan_hint_start = start;
			block->scan_hint = contig;
		}
	}
}

/* A region the area search skipped, extended back to the previous allocated bit. */
static void pcpu_block_update_scan(struct pcpu_chunk *chunk, int bit_off, int bits)
{
	int s_off = pcpu_off_to_block_off(bit_off);
	int e_off = s_off + bits;

	if (e_off > PCPU_BITMAP_BLOCK_BITS)
		return;
	int s_index = pcpu_off_to_block_index(bit_off);
	struct pcpu_block_md *block = chunk->md_blocks + s_index;
	int l_bit = (int)find_last_bit(pcpu_index_alloc_map(chunk, s_index), (unsigned long)s_off);
	s_off = (s_off == l_bit) ? 0 : l_bit + 1;
	pcpu_block_update(block, s_off, e_off);
}

/* Walk the chunk's hint blocks and rebuild the chunk-wide hints. */
static void pcpu_chunk_refresh_hint(struct pcpu_chunk *chunk, bool full_scan)
{
	struct pcpu_block_md *md = &chunk->chunk_md;
	int bit_off, bits;
	int map_bits = pcpu_chunk_map_bits(chunk);

	if (!full_scan && md->scan_hint) {
		bit_off = md->scan_hint_start + md->scan_hint;
		md->contig_hint_start = md->scan_hint_start;
		md->contig_hint = md->scan_hint;
		md->scan_hint = 0;
	} else {
		bit_off = md->first_free;
		md->contig_hint = 0;
		md->contig_hint_start = 0;
		md->scan_hint = 0;
		md->scan_hint_start = 0;
	}

	for (pcpu_next_md_free_region(chunk, &bit_off, &bits); bit_off < map_bits;
	     bit_off += bits + 1, pcpu_next_md_free_region(chunk, &bit_off, &bits))
		pcpu_block_update(md, bit_off, bit_off + bits);
}

/*
 * Rebuild one block's hints from its allocation bits. The whole block is scanned: promoting
 * the scan hint and scanning only past it would trust the scan hint to be the largest region
 * before it, which stops holding once an allocation has dropped a larger scan hint and a
 * smaller region has taken its place; the contig hint would then hide free space.
 */
static void pcpu_block_refresh_hint(struct pcpu_chunk *chunk, int index)
{
	struct pcpu_block_md *block = chunk->md_blocks + index;
	unsigned long *alloc_map = pcpu_index_alloc_map(chunk, index);
	unsigned long rs = (unsigned long)block->first_free;

	block->scan_hint = 0;
	block->scan_hint_start = 0;
	block->contig_hint = 0;
	block->contig_hint_start = 0;
	block->right_free = 0;

	while (true) {
		rs = find_next_zero_bit(alloc_map, PCPU_BITMAP_BLOCK_BITS, rs);
		if (rs >= PCPU_BITMAP_BLOCK_BITS)
			break;
		unsigned long re = find_next_bit(alloc_map, PCPU_BITMAP_BLOCK_BITS, rs + 1);
		pcpu_block_update(block, (int)rs, (int)re);
		rs = re + 1;
	}
}

static void pcpu_block_update_hint_alloc(struct pcpu_chunk *chunk, int bit_off, int bits)
{
	struct pcpu_block_md *md = &chunk->chunk_md;
	int nr_empty_pages = 0;
	int s_index = pcpu_off_to_block_index(bit_off);
	int e_index = pcpu_off_to_block_index(bit_off + bits - 1);
	int s_off = pcpu_off_to_block_off(bit_off);
	int e_off = pcpu_off_to_block_off(bit_off + bits - 1) + 1;
	struct pcpu_block_md *s_block = chunk->md_blocks + s_index;
	struct pcpu_block_md *e_block = chunk->md_blocks + e_index;

	if (s_block->contig_hint == PCPU_BITMAP_BLOCK_BITS)
		nr_empty_pages++;

	if (s_off == s_block->first_free)
		s_block->first_free = (int)find_next_zero_bit(pcpu_index_alloc_map(chunk, s_index),
							      PCPU_BITMAP_BLOCK_BITS,
							      (unsigned long)(s_off + bits));

	if (pcpu_region_overlap(s_block->scan_hint_start, s_block->scan_hint_start + s_block->scan_hint,
				s_off, s_off + bits))
		s_block->scan_hint = 0;

	if (pcpu_region_overlap(s_block->contig_hint_start,
				s_block->contig_hint_start + s_block->contig_hint, s_off, s_off + bits)) {
		if (!s_off)
			s_block->left_free = 0;
		pcpu_block_refresh_hint(chunk, s_index);
	} else {
		s_block->left_free = min(s_block->left_free, s_off);
		if (s_index == e_index)
			s_block->right_free = min(s_block->right_free, PCPU_BITMAP_BLOCK_BITS - e_off);
		else
			s_block->right_free = 0;
	}

	if (s_index != e_index) {
		if (e_block->contig_hint == PCPU_BITMAP_BLOCK_BITS)
			nr_empty_pages++;

		e_block->first_free = (int)find_next_zero_bit(pcpu_index_alloc_map(chunk, e_index),
							      PCPU_BITMAP_BLOCK_BITS, (unsigned long)e_off);

		if (e_off == PCPU_BITMAP_BLOCK_BITS) {
			/* Wholly covered: cleared with the blocks in between below. */
			e_block++;
		} else {
			if (e_off > e_block->scan_hint_start)
				e_block->scan_hint = 0;
			e_block->left_free = 0;
			if (e_off > e_block->contig_hint_start)
				pcpu_block_refresh_hint(chunk, e_index);
			else
				e_block->right_free = min(e_block->right_free, PCPU_BITMAP_BLOCK_BITS - e_off);
		}

		nr_empty_pages += (e_index - s_index - 1);
		for (struct pcpu_block_md *block = s_block + 1; block < e_block; block++) {
			block->first_free = PCPU_BITMAP_BLOCK_BITS;
			block->scan_hint = 0;
			block->contig_hint = 0;
			block->left_free = 0;
			block->right_free = 0;
		}
	}

	if (nr_empty_pages)
		pcpu_update_empty_pages(chunk, -nr_empty_pages);

	if (pcpu_region_overlap(md->scan_hint_start, md->scan_hint_start + md->scan_hint, bit_off,
				bit_off + bits))
		md->scan_hint = 0;
	/* A full walk of the block hints, for the reason given at pcpu_block_refresh_hint. */
	if (pcpu_region_overlap(md->contig_hint_start, md->contig_hint_start + md->contig_hint, bit_off,
				bit_off + bits))
		pcpu_chunk_refresh_hint(chunk, true);
}

static void pcpu_block_update_hint_free(struct pcpu_chunk *chunk, int bit_off, int bits)
{
	int nr_empty_pages = 0;
	int s_index = pcpu_off_to_block_index(bit_off);
	int e_index = pcpu_off_to_block_index(bit_off + bits - 1);
	int s_off = pcpu_off_to_block_off(bit_off);
	int e_off = pcpu_off_to_block_off(bit_off + bits - 1) + 1;
	struct pcpu_block_md *s_block = chunk->md_blocks + s_index;
	struct pcpu_block_md *e_block = chunk->md_blocks + e_index;

	/* The whole free run the area joins, within its first and last block. */
	int start = s_off;
	if (s_off == s_block->contig_hint + s_block->contig_hint_start) {
		start = s_block->contig_hint_start;
	} else {
		int l_bit = (int)find_last_bit(pcpu_index_alloc_map(chunk, s_index), (unsigned long)start);
		start = (start == l_bit) ? 0 : l_bit + 1;
	}

	int end = e_off;
	if (e_off == e_block->contig_hint_start)
		end = e_block->contig_hint_start + e_block->contig_hint;
	else
		end = (int)find_next_bit(pcpu_index_alloc_map(chunk, e_index), PCPU_BITMAP_BLOCK_BITS,
					 (unsigned long)end);

	e_off = (s_index == e_index) ? end : PCPU_BITMAP_BLOCK_BITS;
	if (!start && e_off == PCPU_BITMAP_BLOCK_BITS)
		nr_empty_pages++;
	pcpu_block_update(s_block, start, e_off);

	if (s_index != e_index) {
		if (end == PCPU_BITMAP_BLOCK_BITS)
			nr_empty_pages++;
		pcpu_block_update(e_block, 0, end);

		nr_empty_pages += (e_index - s_index - 1);
		for (struct pcpu_block_md *block = s_block + 1; block < e_block; block++)
			pcpu_init_md_block(block, PCPU_BITMAP_BLOCK_BITS);
	}

	if (nr_empty_pages)
		pcpu_update_empty_pages(chunk, nr_empty_pages);

	/*
	 * A run that reaches a block edge next to free space of the neighbouring block is longer
	 * than its block-local extent: the chunk-wide hint must see the whole run, or a request
	 * that fits across the edge would be turned away.
	 */
	int nr_blocks = pcpu_chunk_nr_blocks(chunk);
	bool joins_prev = start == 0 && s_index > 0 && chunk->md_blocks[s_index - 1].right_free;
	bool joins_next = end == PCPU_BITMAP_BLOCK_BITS && e_index + 1 < nr_blocks &&
			  chunk->md_blocks[e_index + 1].left_free;
	if ((end - start) >= PCPU_BITMAP_BLOCK_BITS || s_index != e_index || joins_prev || joins_next)
		pcpu_chunk_refresh_hint(chunk, true);
	else
		pcpu_block_update(&chunk->chunk_md, pcpu_block_off_to_off(s_index, start),
				  pcpu_block_off_to_off(s_index, end));
}

/* --- finding and allocating areas --------------------------------------------------------- */

static bool pcpu_is_populated(struct pcpu_chunk *chunk, int bit_off, int bits, int *next_off)
{
	unsigned long page_start = (unsigned long)bit_off * PCPU_MIN_ALLOC_SIZE / PAGE_SIZE;
	unsigned long page_end =
		((unsigned long)(bit_off + bits) * PCPU_MIN_ALLOC_SIZE + PAGE_SIZE - 1) / PAGE_SIZE;
	unsigned long rs = find_next_zero_bit(chunk->populated, page_end, page_start);

	if (rs >= page_end)
		return true;
	unsigned long re = find_next_bit(chunk->populated, page_end, rs);
	*next_off = pcpu_nr_pages_to_map_bits((int)re);
	return false;
}

/* The bit where an area of alloc_bits may be allocated, or -1. Caller holds pcpu_lock. */
static int pcpu_find_block_fit(struct pcpu_chunk *chunk, int alloc_bits, int align, bool pop_only)
{
	lockdep_assert_held(&pcpu_lock);
	struct pcpu_block_md *md = &chunk->chunk_md;
	int map_bits = pcpu_chunk_map_bits(chunk);

	if (!pcpu_check_block_hint(md, alloc_bits, align))
		return -1;

	int bit_off = pcpu_next_hint(md, alloc_bits);
	int bits;
	for (pcpu_next_fit_region(chunk, alloc_bits, align, &bit_off, &bits); bit_off < map_bits;
	     bit_off += bits, pcpu_next_fit_region(chunk, alloc_bits, align, &bit_off, &bits)) {
		if (!pop_only || pcpu_is_populated(chunk, bit_off, bits, &bit_off))
			break;
		bits = 0;
	}
	if (bit_off >= map_bits)
		return -1;
	return bit_off;
}

/*
 * First aligned run of nr clear bits in [start, size), noting the largest run skipped on the
 * way (better-aligned on ties). Returns a value >= size when there is none.
 */
static unsigned long pcpu_find_zero_area(unsigned long *map, unsigned long size, unsigned long start,
					 unsigned long nr, unsigned long align_mask,
					 unsigned long *largest_off, unsigned long *largest_bits)
{
	while (true) {
		unsigned long index = find_next_zero_bit(map, size, start);
		index = (index + align_mask) & ~align_mask;
		unsigned long end = index + nr;
		if (end > size)
			return end;
		unsigned long i = find_next_bit(map, end, index);
		if (i >= end)
			return index;
		unsigned long area_bits = i - index;
		if (area_bits > *largest_bits ||
		    (area_bits == *largest_bits && *largest_off &&
		     (!index || __ffs(index) > __ffs(*largest_off)))) {
			*largest_off = index;
			*largest_bits = area_bits;
		}
		start = i + 1;
	}
}

/* Allocate alloc_bits at or after start; the byte offset, or -1. Caller holds pcpu_lock. */
static int pcpu_alloc_area(struct pcpu_chunk *chunk, int alloc_bits, int align, int start)
{
	lockdep_assert_held(&pcpu_lock);
	struct pcpu_block_md *md = &chunk->chunk_md;
	int map_bits = pcpu_chunk_map_bits(chunk);
	int oslot = pcpu_chunk_slot(chunk);
	unsigned long area_off = 0, area_bits = 0;

	int end = min(start + alloc_bits + PCPU_BITMAP_BLOCK_BITS, map_bits);
	unsigned long found = pcpu_find_zero_area(chunk->alloc_map, (unsigned long)end,
						  (unsigned long)start, (unsigned long)alloc_bits,
						  (unsigned long)align - 1, &area_off, &area_bits);
	if (found >= (unsigned long)end)
		return -1;
	int bit_off = (int)found;

	if (area_bits)
		pcpu_block_update_scan(chunk, (int)area_off, (int)area_bits);

	bitmap_set(chunk->alloc_map, (unsigned int)bit_off, (unsigned int)alloc_bits);
	__set_bit(bit_off, chunk->bound_map);
	if (alloc_bits > 1)
		bitmap_clear(chunk->bound_map, (unsigned int)bit_off + 1, (unsigned int)alloc_bits - 1);
	__set_bit(bit_off + alloc_bits, chunk->bound_map);

	chunk->free_bytes -= alloc_bits * PCPU_MIN_ALLOC_SIZE;
	if (bit_off == md->first_free)
		md->first_free = (int)find_next_zero_bit(chunk->alloc_map, (unsigned long)map_bits,
							 (unsigned long)(bit_off + alloc_bits));

	pcpu_block_update_hint_alloc(chunk, bit_off, alloc_bits);
	pcpu_chunk_relocate(chunk, oslot);
	return bit_off * PCPU_MIN_ALLOC_SIZE;
}

/* Free the area that starts at byte off; its length comes from the boundary map. Caller holds pcpu_lock. */
static int pcpu_free_area(struct pcpu_chunk *chunk, int off)
{
	lockdep_assert_held(&pcpu_lock);
	struct pcpu_block_md *md = &chunk->chunk_md;
	int oslot = pcpu_chunk_slot(chunk);
	int bit_off = off / PCPU_MIN_ALLOC_SIZE;
	int end = (int)find_next_bit(chunk->bound_map, (unsigned long)pcpu_chunk_map_bits(chunk),
				     (unsigned long)bit_off + 1);
	int bits = end - bit_off;

	bitmap_clear(chunk->alloc_map, (unsigned int)bit_off, (unsigned int)bits);
	int freed = bits * PCPU_MIN_ALLOC_SIZE;
	chunk->free_bytes += freed;
	md->first_free = min(md->first_free, bit_off);

	pcpu_block_update_hint_free(chunk, bit_off, bits);
	pcpu_chunk_relocate(chunk, oslot);
	return freed;
}

/* --- chunks in the vmalloc space ---------------------------------------------------------- */

/*
 * Zeroed metadata memory: the object allocator for up to a page, the vmalloc space beyond.
 * Freed with kvfree.
 */
static void *pcpu_mem_zalloc(size_t size, gfp_t gfp)
{
	if (WARN_ON_ONCE(!slab_is_available()))
		return NULL;
	if (size <= PAGE_SIZE)
		return kzalloc(size, gfp);
	return __vmalloc(size, gfp | __GFP_ZERO, PAGE_KERNEL);
}

static void pcpu_free_chunk(struct pcpu_chunk *chunk)
{
	if (!chunk)
		return;
	kvfree(chunk->md_blocks);
	kvfree(chunk->bound_map);
	kvfree(chunk->alloc_map);
	kvfree(chunk);
}

static struct pcpu_chunk *pcpu_alloc_chunk(gfp_t gfp)
{
	struct pcpu_chunk *chunk = (struct pcpu_chunk *)pcpu_mem_zalloc(pcpu_chunk_struct_size, gfp);
	if (!chunk)
		return NULL;
	INIT_LIST_HEAD(&chunk->list);
	chunk->nr_pages = pcpu_unit_pages;
	int region_bits = pcpu_chunk_map_bits(chunk);

	chunk->alloc_map = (unsigned long *)pcpu_mem_zalloc(
		BITS_TO_LONGS(region_bits) * sizeof(unsigned long), gfp);
	chunk->bound_map = (unsigned long *)pcpu_mem_zalloc(
		BITS_TO_LONGS(region_bits + 1) * sizeof(unsigned long), gfp);
	chunk->md_blocks = (struct pcpu_block_md *)pcpu_mem_zalloc(
		(size_t)pcpu_chunk_nr_blocks(chunk) * sizeof(struct pcpu_block_md), gfp);
	if (!chunk->alloc_map || !chunk->bound_map || !chunk->md_blocks) {
		pcpu_free_chunk(chunk);
		return NULL;
	}
	for (int i = 0; i < pcpu_chunk_nr_blocks(chunk); i++)
		pcpu_init_md_block(&chunk->md_blocks[i], PCPU_BITMAP_BLOCK_BITS);
	pcpu_init_md_block(&chunk->chunk_md, region_bits);
	chunk->free_bytes = chunk->nr_pages * (int)PAGE_SIZE;
	return chunk;
}

/* A new, empty and unpopulated chunk whose units keep the first chunk's placement; or NULL. */
static struct pcpu_chunk *pcpu_create_chunk(gfp_t gfp)
{
	struct pcpu_chunk *chunk = pcpu_alloc_chunk(gfp);
	if (!chunk)
		return NULL;
	struct vm_struct **vms = pcpu_get_vm_areas(pcpu_group_offsets, pcpu_group_sizes, pcpu_nr_groups,
						   (size_t)pcpu_atom_size);
	if (!vms) {
		pcpu_free_chunk(chunk);
		return NULL;
	}
	chunk->data = vms;
	chunk->base_addr = (char *)vms[0]->addr - pcpu_group_offsets[0];
	pr_debug("create_chunk base_addr=%p\n", chunk->base_addr);
	return chunk;
}

static void pcpu_destroy_chunk(struct pcpu_chunk *chunk)
{
	if (!chunk)
		return;
	pr_debug("destroy_chunk base_addr=%p\n", chunk->base_addr);
	if (chunk->data)
		pcpu_free_vm_areas((struct vm_struct **)chunk->data, pcpu_nr_groups);
	pcpu_free_chunk(chunk);
}

/* The shared array of page pointers of population: one entry per unit and page. Caller holds pcpu_alloc_mutex. */
static struct page **pcpu_get_pages(void)
{
	lockdep_assert_held(&pcpu_alloc_mutex);
	static struct page **pages;
	WARN_ON_ONCE(!mutex_is_locked(&pcpu_alloc_mutex));
	if (!pages)
		pages = (struct page **)pcpu_mem_zalloc(
			(size_t)pcpu_nr_units * (size_t)pcpu_unit_pages * sizeof(pages[0]), GFP_KERNEL);
	return pages;
}

static struct page **pcpu_page_slot(struct page **pages, unsigned int cpu, int page_idx)
{
	return &pages[pcpu_unit_map[cpu] * pcpu_unit_pages + page_idx];
}

static void pcpu_free_pages(struct pcpu_chunk *chunk, struct page **pages, int page_start, int page_end)
{
	unsigned int cpu;
	(void)chunk;
	for_each_possible_cpu(cpu)
		for (int i = page_start; i < page_end; i++) {
			struct page **slot = pcpu_page_slot(pages, cpu, i);
			if (*slot) {
				__free_page(*slot);
				*slot = NULL;
			}
		}
}

static int pcpu_alloc_pages(struct page **pages, int page_start, int page_end, gfp_t gfp)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		for (int i = page_start; i < page_end; i++) {
			struct page **slot = pcpu_page_slot(pages, cpu, i);
			*slot = alloc_pages_node(cpu_to_node(cpu), gfp | __GFP_HIGHMEM, 0);
			if (!*slot)
				return -ENOMEM;
		}
	return 0;
}

static void pcpu_unmap_pages(struct pcpu_chunk *chunk, struct page **pages, int page_start, int page_end)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		for (int i = page_start; i < page_end; i++) {
			struct page *page = vmalloc_to_page((void *)pcpu_chunk_addr(chunk, cpu, i));
			WARN_ON(!page);
			*pcpu_page_slot(pages, cpu, i) = page;
		}
		unmap_kernel_range_noflush(pcpu_chunk_addr(chunk, cpu, page_start),
					   (unsigned long)(page_end - page_start) << PAGE_SHIFT);
	}
}

/* The span of every unit's copy of [page_start, page_end), for one flush. */
static void pcpu_flush_range(struct pcpu_chunk *chunk, int page_start, int page_end)
{
	flush_tlb_kernel_range(pcpu_chunk_addr(chunk, pcpu_low_unit_cpu, page_start),
			       pcpu_chunk_addr(chunk, pcpu_high_unit_cpu, page_end));
}

/* Back [page_start, page_end) of every unit with fresh pages. 0 or -ENOMEM, nothing left behind. */
static int pcpu_populate_chunk(struct pcpu_chunk *chunk, int page_start, int page_end, gfp_t gfp)
{
	struct page **pages = pcpu_get_pages();
	unsigned int cpu, tcpu;

	if (!pages)
		return -ENOMEM;
	if (pcpu_alloc_pages(pages, page_start, page_end, gfp)) {
		pcpu_free_pages(chunk, pages, page_start, page_end);
		return -ENOMEM;
	}
	unsigned long size = (unsigned long)(page_end - page_start) << PAGE_SHIFT;
	for_each_possible_cpu(cpu) {
		int err = map_kernel_range_noflush(pcpu_chunk_addr(chunk, cpu, page_start), size,
						   PAGE_KERNEL, pcpu_page_slot(pages, cpu, page_start));
		if (err < 0) {
			for_each_possible_cpu(tcpu) {
				if (tcpu == cpu)
					break;
				unmap_kernel_range_noflush(pcpu_chunk_addr(chunk, tcpu, page_start), size);
			}
			/* A partly mapped run of this CPU: its entries go too. */
			unmap_kernel_range_noflush(pcpu_chunk_addr(chunk, cpu, page_start), size);
			pcpu_flush_range(chunk, page_start, page_end);
			pcpu_free_pages(chunk, pages, page_start, page_end);
			return -ENOMEM;
		}
	}
	/* Each page remembers its chunk, so that a free finds the chunk from any unit's address. */
	for_each_possible_cpu(cpu)
		for (int i = page_start; i < page_end; i++) {
			struct page **slot = pcpu_page_slot(pages, cpu, i);
			(*slot)->index = (unsigned long)chunk;
			*slot = NULL;
		}
	return 0;
}

/* Caller holds pcpu_lock. */
static void pcpu_chunk_populated(struct pcpu_chunk *chunk, int page_start, int page_end)
{
	lockdep_assert_held(&pcpu_lock);
	int nr = page_end - page_start;
	bitmap_set(chunk->populated, (unsigned int)page_start, (unsigned int)nr);
	chunk->nr_populated += nr;
	pcpu_nr_populated += nr;
	pcpu_update_empty_pages(chunk, nr);
}

/* Caller holds pcpu_lock. */
static void pcpu_chunk_depopulated(struct pcpu_chunk *chunk, int page_start, int page_end)
{
	lockdep_assert_held(&pcpu_lock);
	int nr = page_end - page_start;
	bitmap_clear(chunk->populated, (unsigned int)page_start, (unsigned int)nr);
	chunk->nr_populated -= nr;
	pcpu_nr_populated -= nr;
	pcpu_update_empty_pages(chunk, -nr);
}

static void pcpu_depopulate_chunk(struct pcpu_chunk *chunk, int page_start, int page_end)
{
	struct page **pages = pcpu_get_pages();
	BUG_ON(!pages);
	pcpu_unmap_pages(chunk, pages, page_start, page_end);
	pcpu_free_pages(chunk, pages, page_start, page_end);
	spin_irqsave_guard g(&pcpu_lock);
	pcpu_chunk_depopulated(chunk, page_start, page_end);
}

/* Next unpopulated run [*rs, *re) at or after *rs below end; *rs == end when there is none. */
static void pcpu_next_unpop(const unsigned long *bitmap, int *rs, int *re, int end)
{
	*rs = (int)find_next_zero_bit(bitmap, (unsigned long)end, (unsigned long)*rs);
	*re = (int)find_next_bit(bitmap, (unsigned long)end, (unsigned long)(*rs + 1));
	if (*re > end)
		*re = end;
}

static void pcpu_next_pop(const unsigned long *bitmap, int *rs, int *re, int end)
{
	*rs = (int)find_next_bit(bitmap, (unsigned long)end, (unsigned long)*rs);
	*re = (int)find_next_zero_bit(bitmap, (unsigned long)end, (unsigned long)(*rs + 1));
	if (*re > end)
		*re = end;
}

void pcpu_balance_workfn(struct work_struct *work)
{
	LIST_HEAD(to_free);
	struct pcpu_chunk *chunk, *next;
	struct list_head *free_head = &pcpu_slot[pcpu_nr_slots - 1];
	(void)work;

	mutex_guard mg(&pcpu_alloc_mutex);

	/* Wholly free chunks but the first of the last slot go. */
	{
		spin_irqsave_guard g(&pcpu_lock);
		list_for_each_entry_safe(chunk, next, free_head, list) {
			WARN_ON(chunk->immutable);
			if (chunk == list_first_entry(free_head, struct pcpu_chunk, list))
				continue;
			list_move(&chunk->list, &to_free);
		}
	}
	list_for_each_entry_safe(chunk, next, &to_free, list) {
		int rs = 0, re;
		for (pcpu_next_pop(chunk->populated, &rs, &re, chunk->nr_pages); rs < re;
		     rs = re, pcpu_next_pop(chunk->populated, &rs, &re, chunk->nr_pages))
			pcpu_depopulate_chunk(chunk, rs, re);
		list_del(&chunk->list);
		pcpu_destroy_chunk(chunk);
	}

	/* Keep a few populated free pages for atomic requests. */
	const gfp_t gfp = GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN;
	while (true) {
		int nr_to_pop;
		{
			spin_irqsave_guard g(&pcpu_lock);
			if (pcpu_atomic_alloc_failed) {
				nr_to_pop = PCPU_EMPTY_POP_PAGES_HIGH;
				pcpu_atomic_alloc_failed = false;
			} else {
				nr_to_pop = clamp(PCPU_EMPTY_POP_PAGES_HIGH - pcpu_nr_empty_pop_pages, 0,
						  PCPU_EMPTY_POP_PAGES_HIGH);
			}
		}
		for (int slot = pcpu_size_to_slot(PAGE_SIZE); slot < pcpu_nr_slots && nr_to_pop; slot++) {
			int nr_unpop = 0, rs, re;
			{
				spin_irqsave_guard g(&pcpu_lock);
				list_for_each_entry(chunk, &pcpu_slot[slot], list) {
					nr_unpop = chunk->nr_pages - chunk->nr_populated;
					if (nr_unpop)
						break;
				}
			}
			if (!nr_unpop)
				continue;
			rs = 0;
			for (pcpu_next_unpop(chunk->populated, &rs, &re, chunk->nr_pages);
			     rs < re && nr_to_pop;
			     rs = re, pcpu_next_unpop(chunk->populated, &rs, &re, chunk->nr_pages)) {
				int nr = min(re - rs, nr_to_pop);
				if (pcpu_populate_chunk(chunk, rs, rs + nr, gfp)) {
					nr_to_pop = 0;
					break;
				}
				nr_to_pop -= nr;
				spin_irqsave_guard g(&pcpu_lock);
				pcpu_chunk_populated(chunk, rs, rs + nr);
			}
		}
		if (!nr_to_pop)
			break;
		chunk = pcpu_create_chunk(gfp);
		if (!chunk)
			break;
		spin_irqsave_guard g(&pcpu_lock);
		pcpu_chunk_relocate(chunk, -1);
	}
}

DECLARE_WORK(pcpu_balance_work, pcpu_balance_workfn);

/* Queue the balance work (unbound); before async is enabled the next run after it catches up. */
static void pcpu_schedule_balance_work(void)
{
	if (READ_ONCE(pcpu_async_enabled))
		queue_work(system_unbound_wq, &pcpu_balance_work);
}

/* --- allocation entry points -------------------------------------------------------------- */

static int pcpu_warn_limit = 10;

/* Search the slots from the request's size class up; the byte offset, or -1. Caller holds pcpu_lock. */
static int pcpu_search_slots(struct pcpu_chunk **found, int size, int bits, int bit_align, bool is_atomic)
{
	lockdep_assert_held(&pcpu_lock);
	struct pcpu_chunk *chunk, *next;

	for (int slot = pcpu_size_to_slot(size); slot < pcpu_nr_slots; slot++) {
		list_for_each_entry_safe(chunk, next, &pcpu_slot[slot], list) {
			int off = pcpu_find_block_fit(chunk, bits, bit_align, is_atomic);
			if (off < 0) {
				if (slot < PCPU_SLOT_FAIL_THRESHOLD)
					pcpu_chunk_move(chunk, 0);
				continue;
			}
			off = pcpu_alloc_area(chunk, bits, bit_align, off);
			if (off >= 0) {
				*found = chunk;
				return off;
			}
		}
	}
	return -1;
}

static void *pcpu_alloc(size_t size, size_t align, bool reserved, gfp_t gfp)
{
	gfp_t pcpu_gfp = gfp & (GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN);
	bool is_atomic = (gfp & GFP_KERNEL) != GFP_KERNEL;
	bool do_warn = !(gfp & __GFP_NOWARN);
	const char *err;
	struct pcpu_chunk *chunk = NULL;
	int off;

	if (align < PCPU_MIN_ALLOC_SIZE)
		align = PCPU_MIN_ALLOC_SIZE;
	size = (size + PCPU_MIN_ALLOC_SIZE - 1) & ~(size_t)(PCPU_MIN_ALLOC_SIZE - 1);
	int bits = (int)(size >> PCPU_MIN_ALLOC_SHIFT);
	int bit_align = (int)(align >> PCPU_MIN_ALLOC_SHIFT);

	if (unlikely(!size || size > PCPU_MIN_UNIT_SIZE || align > PAGE_SIZE || !is_power_of_2(align))) {
		WARN(do_warn, "illegal size (%zu) or align (%zu) for percpu allocation\n", size, align);
		return NULL;
	}
	if (unlikely(!pcpu_first_chunk)) {
		WARN(do_warn, "allocation before the first chunk exists\n");
		return NULL;
	}

	/*
	 * Sleeping requests may create and populate chunks, which allocates and maps pages:
	 * pcpu_alloc_mutex serialises that. Atomic requests take pcpu_lock alone and use only
	 * populated pages of existing chunks.
	 */
	if (!is_atomic) {
		if (mutex_lock_killable(&pcpu_alloc_mutex))
			return NULL;
	}

	spin_irqsave_guard guard(&pcpu_lock);

	if (reserved && pcpu_reserved_chunk) {
		chunk = pcpu_reserved_chunk;
		off = pcpu_find_block_fit(chunk, bits, bit_align, is_atomic);
		if (off >= 0)
			off = pcpu_alloc_area(chunk, bits, bit_align, off);
		if (off >= 0)
			goto area_found;
		err = "alloc from reserved chunk failed";
		guard.unlock();
		goto fail;
	}

	guard.unlock();

	while (true) {
		{
			spin_irqsave_guard g(&pcpu_lock);
			off = pcpu_search_slots(&chunk, (int)size, bits, bit_align, is_atomic);
		}
		if (off >= 0)
			goto found;
		if (is_atomic) {
			/* Never a new chunk here: the balance work makes room for the next try. */
			err = "atomic alloc failed, no space left";
			goto fail;
		}
		/* A wholly free chunk fits every legal request; make one when there is none. */
		if (!list_empty(&pcpu_slot[pcpu_nr_slots - 1])) {
			err = "failed to allocate new chunk";
			goto fail;
		}
		chunk = pcpu_create_chunk(pcpu_gfp);
		if (!chunk) {
			err = "failed to allocate new chunk";
			goto fail;
		}
		spin_irqsave_guard g(&pcpu_lock);
		pcpu_chunk_relocate(chunk, -1);
	}

area_found:
	guard.unlock();
found:
	/* Sleeping requests back the pages of their area; atomic ones found populated pages. */
	if (!is_atomic) {
		int page_start = off / (int)PAGE_SIZE;
		int page_end = (off + (int)size + (int)PAGE_SIZE - 1) / (int)PAGE_SIZE;
		int rs = page_start, re;
		for (pcpu_next_unpop(chunk->populated, &rs, &re, page_end); rs < re;
		     rs = re, pcpu_next_unpop(chunk->populated, &rs, &re, page_end)) {
			WARN_ON(chunk->immutable);
			int ret = pcpu_populate_chunk(chunk, rs, re, pcpu_gfp);
			spin_irqsave_guard g(&pcpu_lock);
			if (ret) {
				pcpu_free_area(chunk, off);
				err = "failed to populate";
				g.unlock();
				goto fail;
			}
			pcpu_chunk_populated(chunk, rs, re);
		}
	}

	if (!is_atomic)
		mutex_unlock(&pcpu_alloc_mutex);
	if (READ_ONCE(pcpu_nr_empty_pop_pages) < PCPU_EMPTY_POP_PAGES_LOW)
		pcpu_schedule_balance_work();

	{
		unsigned int cpu;
		for_each_possible_cpu(cpu)
			memset((void *)(pcpu_chunk_addr(chunk, cpu, 0) + (unsigned long)off), 0, size);
	}
	return __addr_to_pcpu_ptr((char *)chunk->base_addr + off);

fail:
	if (!is_atomic)
		mutex_unlock(&pcpu_alloc_mutex);
	if (!is_atomic && do_warn && pcpu_warn_limit) {
		pr_warn("allocation failed, size=%zu align=%zu atomic=%d, %s\n", size, align, is_atomic,
			err);
		dump_stack();
		if (!--pcpu_warn_limit)
			pr_info("limit reached, disable warning\n");
	}
	if (is_atomic) {
		pcpu_atomic_alloc_failed = true;
		pcpu_schedule_balance_work();
	}
	return NULL;
}

void *__alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp)
{
	return pcpu_alloc(size, align, false, gfp);
}

void *__alloc_percpu(size_t size, size_t align)
{
	return pcpu_alloc(size, align, false, GFP_KERNEL);
}

void *__alloc_reserved_percpu(size_t size, size_t align)
{
	return pcpu_alloc(size, align, true, GFP_KERNEL);
}

static bool pcpu_addr_in_chunk(const struct pcpu_chunk *chunk, void *addr)
{
	unsigned long a = (unsigned long)addr;
	unsigned long start = (unsigned long)chunk->base_addr + (unsigned long)chunk->start_offset;
	unsigned long end = (unsigned long)chunk->base_addr + (unsigned long)chunk->nr_pages * PAGE_SIZE -
			    (unsigned long)chunk->end_offset;
	return a >= start && a < end;
}

struct pcpu_chunk *pcpu_chunk_addr_search(void *addr)
{
	if (pcpu_first_chunk && pcpu_addr_in_chunk(pcpu_first_chunk, addr))
		return pcpu_first_chunk;
	if (pcpu_reserved_chunk && pcpu_addr_in_chunk(pcpu_reserved_chunk, addr))
		return pcpu_reserved_chunk;
	/* A chunk in the vmalloc space is recorded in its pages; unit 0 may be unmapped. */
	unsigned long a = (unsigned long)addr + pcpu_unit_offsets[raw_smp_processor_id()];
	if (!is_vmalloc_addr((void *)a))
		return NULL;
	struct page *page = vmalloc_to_page((void *)a);
	return page ? (struct pcpu_chunk *)page->index : NULL;
}

void free_percpu(void *ptr)
{
	if (!ptr)
		return;

	void *addr = __pcpu_ptr_to_addr(ptr);
	bool need_balance = false;
	{
		spin_irqsave_guard guard(&pcpu_lock);
		struct pcpu_chunk *chunk = pcpu_chunk_addr_search(addr);
		if (WARN(!chunk, "free_percpu of %p outside every chunk\n", ptr))
			return;
		int off = (int)((char *)addr - (char *)chunk->base_addr);
		pcpu_free_area(chunk, off);

		if (chunk->free_bytes == pcpu_unit_size) {
			struct pcpu_chunk *pos;
			list_for_each_entry(pos, &pcpu_slot[pcpu_nr_slots - 1], list)
				if (pos != chunk) {
					need_balance = true;
					break;
				}
		}
	}
	if (need_balance && pcpu_async_enabled)
		pcpu_schedule_balance_work();
}

bool __is_kernel_percpu_address(unsigned long addr, unsigned long *can_addr)
{
	unsigned long static_size = (unsigned long)(__per_cpu_end - __per_cpu_start);
	unsigned int cpu;

	for_each_possible_cpu(cpu) {
		unsigned long start = per_cpu_offset(cpu) + (unsigned long)__per_cpu_start;
		if (addr >= start && addr < start + static_size) {
			if (can_addr)
				*can_addr = addr - start + per_cpu_offset(0) + (unsigned long)__per_cpu_start;
			return true;
		}
	}
	return false;
}

bool is_kernel_percpu_address(unsigned long addr)
{
	return __is_kernel_percpu_address(addr, NULL);
}

phys_addr_t per_cpu_ptr_to_phys(void *addr)
{
	void *first_low = (char *)pcpu_base_addr + pcpu_unit_offsets[pcpu_low_unit_cpu];
	void *first_high = (char *)pcpu_base_addr + pcpu_unit_offsets[pcpu_high_unit_cpu];
	bool in_first_chunk = false;

	if (addr >= first_low && addr < (void *)((char *)first_high + pcpu_unit_size)) {
		unsigned int cpu;
		for_each_possible_cpu(cpu) {
			void *start = (char *)pcpu_base_addr + pcpu_unit_offsets[cpu];
			if (addr >= start && addr < (void *)((char *)start + pcpu_unit_size)) {
				in_first_chunk = true;
				break;
			}
		}
	}
	if (in_first_chunk && !is_vmalloc_addr(addr))
		return __pa(addr);
	return page_to_phys(vmalloc_to_page(addr)) + offset_in_page(addr);
}

unsigned long pcpu_nr_pages(void)
{
	return (unsigned long)pcpu_nr_populated * (unsigned long)pcpu_nr_units;
}

/* From here on the balance work may be queued: the system work queues run. */
int __init percpu_enable_async(void)
{
	WRITE_ONCE(pcpu_async_enabled, true);
	return 0;
}
subsys_initcall(percpu_enable_async);

/* --- first chunk -------------------------------------------------------------------------- */

static int __init percpu_alloc_setup(char *str)
{
	if (!str)
		return -EINVAL;
	if (!strcmp(str, "embed"))
		pcpu_chosen_fc = PCPU_FC_EMBED;
	else if (!strcmp(str, "page"))
		pcpu_chosen_fc = PCPU_FC_PAGE;
	else
		pr_warn("unknown allocator %s specified\n", str);
	return 0;
}
early_param("percpu_alloc", percpu_alloc_setup);

static void *pcpu_boot_alloc(size_t size, const char *who)
{
	void *ptr = memblock_alloc(size, SMP_CACHE_BYTES);
	if (!ptr)
		panic("%s: Failed to allocate %zu bytes\n", who, size);
	return ptr;
}

struct pcpu_alloc_info *__init pcpu_alloc_alloc_info(int nr_groups, int nr_units)
{
	size_t base_size = sizeof(struct pcpu_alloc_info) + (size_t)nr_groups * sizeof(struct pcpu_group_info);
	base_size = (base_size + alignof(unsigned int) - 1) & ~(alignof(unsigned int) - 1);
	size_t ai_size = base_size + (size_t)nr_units * sizeof(unsigned int);
	size_t alloc = (ai_size + PAGE_SIZE - 1) & PAGE_MASK;

	char *ptr = (char *)memblock_alloc(alloc, PAGE_SIZE);
	if (!ptr)
		return NULL;
	struct pcpu_alloc_info *ai = (struct pcpu_alloc_info *)ptr;
	ai->groups[0].cpu_map = (unsigned int *)(ptr + base_size);
	for (int unit = 0; unit < nr_units; unit++)
		ai->groups[0].cpu_map[unit] = NR_CPUS;
	ai->nr_groups = nr_groups;
	ai->__ai_size = alloc;
	return ai;
}

void __init pcpu_free_alloc_info(struct pcpu_alloc_info *ai)
{
	memblock_free((void *)ai, ai->__ai_size);
}

static int num_digits(int v)
{
	int n = 1;
	while (v /= 10)
		n++;
	return n;
}

static void pcpu_dump_alloc_info(const char *lvl, const struct pcpu_alloc_info *ai)
{
	char empty_str[] = "--------";
	int group_width = num_digits(ai->nr_groups);
	int cpu_width = num_digits((int)num_possible_cpus());
	empty_str[min(cpu_width, (int)sizeof(empty_str) - 1)] = '\0';

	int upa = (int)(ai->alloc_size / ai->unit_size);
	int width = upa * (cpu_width + 1) + group_width + 3;
	int apl = max(60 / width, 1);
	apl = 1 << (fls((unsigned int)apl) - 1);

	printk("%spcpu-alloc: s%zu r%zu d%zu u%zu alloc=%zu*%zu", lvl, ai->static_size,
	       ai->reserved_size, ai->dyn_size, ai->unit_size, ai->alloc_size / ai->atom_size,
	       ai->atom_size);

	int alloc = 0, alloc_end = 0;
	for (int group = 0; group < ai->nr_groups; group++) {
		const struct pcpu_group_info *gi = &ai->groups[group];
		int unit = 0, unit_end = 0;

		BUG_ON(gi->nr_units % upa);
		for (alloc_end += gi->nr_units / upa; alloc < alloc_end; alloc++) {
			if (!(alloc % apl)) {
				pr_cont("\n");
				printk("%spcpu-alloc: ", lvl);
			}
			pr_cont("[%0*d] ", group_width, group);
			for (unit_end += upa; unit < unit_end; unit++) {
				if (gi->cpu_map[unit] != NR_CPUS)
					pr_cont("%0*d ", cpu_width, (int)gi->cpu_map[unit]);
				else
					pr_cont("%s ", empty_str);
			}
		}
	}
	pr_cont("\n");
}

/* Hides [0, start_offset) and the tail past the usable region as allocated. */
static struct pcpu_chunk *__init pcpu_alloc_first_chunk(unsigned long tmp_addr, int map_size)
{
	unsigned long aligned_addr = tmp_addr & PAGE_MASK;
	int start_offset = (int)(tmp_addr - aligned_addr);
	int region_size = (int)(((unsigned long)(start_offset + map_size) + PAGE_SIZE - 1) & PAGE_MASK);

	struct pcpu_chunk *chunk =
		(struct pcpu_chunk *)pcpu_boot_alloc(pcpu_chunk_struct_size, "pcpu_alloc_first_chunk");
	INIT_LIST_HEAD(&chunk->list);
	chunk->base_addr = (void *)aligned_addr;
	chunk->start_offset = start_offset;
	chunk->end_offset = region_size - chunk->start_offset - map_size;
	chunk->nr_pages = region_size >> PAGE_SHIFT;
	int region_bits = pcpu_chunk_map_bits(chunk);

	chunk->alloc_map = (unsigned long *)pcpu_boot_alloc(
		BITS_TO_LONGS(region_bits) * sizeof(unsigned long), "pcpu_alloc_first_chunk");
	chunk->bound_map = (unsigned long *)pcpu_boot_alloc(
		BITS_TO_LONGS(region_bits + 1) * sizeof(unsigned long), "pcpu_alloc_first_chunk");
	chunk->md_blocks = (struct pcpu_block_md *)pcpu_boot_alloc(
		(size_t)pcpu_chunk_nr_blocks(chunk) * sizeof(struct pcpu_block_md),
		"pcpu_alloc_first_chunk");

	for (int i = 0; i < pcpu_chunk_nr_blocks(chunk); i++)
		pcpu_init_md_block(&chunk->md_blocks[i], PCPU_BITMAP_BLOCK_BITS);
	pcpu_init_md_block(&chunk->chunk_md, region_bits);

	chunk->immutable = true;
	bitmap_fill(chunk->populated, (unsigned int)chunk->nr_pages);
	chunk->nr_populated = chunk->nr_pages;
	chunk->nr_empty_pop_pages = chunk->nr_pages;
	chunk->free_bytes = map_size;

	if (chunk->start_offset) {
		int offset_bits = chunk->start_offset / PCPU_MIN_ALLOC_SIZE;
		bitmap_set(chunk->alloc_map, 0, (unsigned int)offset_bits);
		__set_bit(0, chunk->bound_map);
		__set_bit(offset_bits, chunk->bound_map);
		chunk->chunk_md.first_free = offset_bits;
		pcpu_block_update_hint_alloc(chunk, 0, offset_bits);
	}
	if (chunk->end_offset) {
		int offset_bits = chunk->end_offset / PCPU_MIN_ALLOC_SIZE;
		bitmap_set(chunk->alloc_map, (unsigned int)(region_bits - offset_bits),
			   (unsigned int)offset_bits);
		__set_bit((start_offset + map_size) / PCPU_MIN_ALLOC_SIZE, chunk->bound_map);
		__set_bit(region_bits, chunk->bound_map);
		pcpu_block_update_hint_alloc(chunk, region_bits - offset_bits, offset_bits);
	}
	return chunk;
}

#define PCPU_SETUP_BUG_ON(cond) PCPU_SETUP_BUG_ON_TEXT(cond, #cond)
#define PCPU_SETUP_BUG_ON_TEXT(cond, text)                                                         \
	do {                                                                                       \
		if (unlikely(cond)) {                                                              \
			pr_emerg("failed to initialize, %s\n", text);                              \
			pr_emerg("cpu_possible_mask=%*pb\n", (int)nr_cpu_ids,                      \
				 cpumask_bits(cpu_possible_mask));                                 \
			pcpu_dump_alloc_info(KERN_EMERG, ai);                                      \
			BUG();                                                                     \
		}                                                                                  \
	} while (0)

void __init pcpu_setup_first_chunk(const struct pcpu_alloc_info *ai, void *base_addr)
{
	size_t size_sum = ai->static_size + ai->reserved_size + ai->dyn_size;
	unsigned int cpu;

	PCPU_SETUP_BUG_ON(ai->nr_groups <= 0);
	PCPU_SETUP_BUG_ON(!ai->static_size);
	PCPU_SETUP_BUG_ON(offset_in_page(__per_cpu_start));
	PCPU_SETUP_BUG_ON(!base_addr);
	PCPU_SETUP_BUG_ON(offset_in_page(base_addr));
	PCPU_SETUP_BUG_ON(ai->unit_size < size_sum);
	PCPU_SETUP_BUG_ON(offset_in_page(ai->unit_size));
	PCPU_SETUP_BUG_ON(ai->unit_size < PCPU_MIN_UNIT_SIZE);
	PCPU_SETUP_BUG_ON(ai->dyn_size < PERCPU_DYNAMIC_EARLY_SIZE);
	PCPU_SETUP_BUG_ON_TEXT(ai->reserved_size % PCPU_MIN_ALLOC_SIZE,
			       "!IS_ALIGNED(ai->reserved_size, PCPU_MIN_ALLOC_SIZE)");

	unsigned long *group_offsets = (unsigned long *)pcpu_boot_alloc(
		(size_t)ai->nr_groups * sizeof(unsigned long), __func__);
	size_t *group_sizes = (size_t *)pcpu_boot_alloc((size_t)ai->nr_groups * sizeof(size_t), __func__);
	int *unit_map = (int *)pcpu_boot_alloc(nr_cpu_ids * sizeof(int), __func__);
	unsigned long *unit_off = (unsigned long *)pcpu_boot_alloc(nr_cpu_ids * sizeof(unsigned long), __func__);

	for (cpu = 0; cpu < nr_cpu_ids; cpu++)
		unit_map[cpu] = (int)UINT_MAX;
	pcpu_low_unit_cpu = NR_CPUS;
	pcpu_high_unit_cpu = NR_CPUS;

	int unit = 0;
	for (int group = 0, i; group < ai->nr_groups; group++, unit += i) {
		const struct pcpu_group_info *gi = &ai->groups[group];

		group_offsets[group] = gi->base_offset;
		group_sizes[group] = (size_t)gi->nr_units * ai->unit_size;
		for (i = 0; i < gi->nr_units; i++) {
			cpu = gi->cpu_map[i];
			if (cpu == NR_CPUS)
				continue;
			PCPU_SETUP_BUG_ON(cpu >= nr_cpu_ids);
			PCPU_SETUP_BUG_ON(!cpu_possible(cpu));
			PCPU_SETUP_BUG_ON(unit_map[cpu] != (int)UINT_MAX);

			unit_map[cpu] = unit + i;
			unit_off[cpu] = gi->base_offset + (unsigned long)i * ai->unit_size;
			if (pcpu_low_unit_cpu == NR_CPUS || unit_off[cpu] < unit_off[pcpu_low_unit_cpu])
				pcpu_low_unit_cpu = cpu;
			if (pcpu_high_unit_cpu == NR_CPUS || unit_off[cpu] > unit_off[pcpu_high_unit_cpu])
				pcpu_high_unit_cpu = cpu;
		}
	}
	pcpu_nr_units = unit;

	for_each_possible_cpu(cpu)
		PCPU_SETUP_BUG_ON(unit_map[cpu] == (int)UINT_MAX);

	pcpu_dump_alloc_info(KERN_DEBUG, ai);

	pcpu_nr_groups = ai->nr_groups;
	pcpu_group_offsets = group_offsets;
	pcpu_group_sizes = group_sizes;
	pcpu_unit_map = unit_map;
	pcpu_unit_offsets = unit_off;
	pcpu_unit_pages = (int)(ai->unit_size >> PAGE_SHIFT);
	pcpu_unit_size = pcpu_unit_pages << PAGE_SHIFT;
	pcpu_atom_size = (int)ai->atom_size;
	pcpu_chunk_struct_size = sizeof(struct pcpu_chunk) +
				 BITS_TO_LONGS(pcpu_unit_pages) * sizeof(unsigned long);

	pcpu_nr_slots = __pcpu_size_to_slot(pcpu_unit_size) + 2;
	pcpu_slot = (struct list_head *)pcpu_boot_alloc((size_t)pcpu_nr_slots * sizeof(pcpu_slot[0]),
							 __func__);
	for (int i = 0; i < pcpu_nr_slots; i++)
		INIT_LIST_HEAD(&pcpu_slot[i]);

	/* Dynamic areas start on an allocation granule: the static part is rounded up to one. */
	size_t static_size = (ai->static_size + PCPU_MIN_ALLOC_SIZE - 1) & ~(size_t)(PCPU_MIN_ALLOC_SIZE - 1);
	size_t dyn_size = ai->dyn_size - (static_size - ai->static_size);

	unsigned long tmp_addr = (unsigned long)base_addr + static_size;
	size_t map_size = ai->reserved_size ? ai->reserved_size : dyn_size;
	struct pcpu_chunk *chunk = pcpu_alloc_first_chunk(tmp_addr, (int)map_size);
	if (ai->reserved_size) {
		pcpu_reserved_chunk = chunk;
		tmp_addr = (unsigned long)base_addr + static_size + ai->reserved_size;
		chunk = pcpu_alloc_first_chunk(tmp_addr, (int)dyn_size);
	}

	pcpu_first_chunk = chunk;
	pcpu_nr_empty_pop_pages = pcpu_first_chunk->nr_empty_pop_pages;
	{
		/* Nobody else runs yet, but the slot lists keep their rule. */
		spin_guard g(&pcpu_lock);
		pcpu_chunk_relocate(pcpu_first_chunk, -1);
	}
	pcpu_nr_populated += (int)(size_sum >> PAGE_SHIFT);
	pcpu_base_addr = base_addr;
	(void)pcpu_atom_size;
	(void)pcpu_nr_groups;
	(void)pcpu_group_offsets;
	(void)pcpu_group_sizes;
	(void)pcpu_unit_map;
}

/* CPU to group and CPUs per group while the layout is computed (may run more than once). */
static int group_map[NR_CPUS] __initdata;
static int group_cnt[NR_CPUS] __initdata;

static struct pcpu_alloc_info *__init pcpu_build_alloc_info(size_t reserved_size, size_t dyn_size,
							    size_t atom_size,
							    pcpu_fc_cpu_distance_fn_t *cpu_distance_fn)
{
	const size_t static_size = (size_t)(__per_cpu_end - __per_cpu_start);
	int nr_groups = 1, nr_units = 0;
	unsigned int cpu, tcpu;
	int upa, max_upa, best_upa = 1;

	memset(group_map, 0, sizeof(group_map));
	memset(group_cnt, 0, sizeof(group_cnt));

	size_t size_sum = static_size + reserved_size + max(dyn_size, (size_t)PERCPU_DYNAMIC_EARLY_SIZE);
	size_sum = (size_sum + PAGE_SIZE - 1) & PAGE_MASK;
	dyn_size = size_sum - static_size - reserved_size;
	size_t min_unit_size = max(size_sum, (size_t)PCPU_MIN_UNIT_SIZE);

	size_t alloc_size = (min_unit_size + atom_size - 1) / atom_size * atom_size;
	upa = (int)(alloc_size / min_unit_size);
	while (alloc_size % (size_t)upa || offset_in_page(alloc_size / (size_t)upa))
		upa--;
	max_upa = upa;

	for_each_possible_cpu(cpu) {
		int group = 0;
	next_group:
		for_each_possible_cpu(tcpu) {
			if (cpu == tcpu)
				break;
			if (group_map[tcpu] == group && cpu_distance_fn &&
			    (cpu_distance_fn(cpu, tcpu) > LOCAL_DISTANCE ||
			     cpu_distance_fn(tcpu, cpu) > LOCAL_DISTANCE)) {
				group++;
				nr_groups = max(nr_groups, group + 1);
				goto next_group;
			}
		}
		group_map[cpu] = group;
		group_cnt[group]++;
	}

	int last_allocs = INT_MAX;
	for (upa = max_upa; upa; upa--) {
		int allocs = 0, wasted = 0;

		if (alloc_size % (size_t)upa || offset_in_page(alloc_size / (size_t)upa))
			continue;
		for (int group = 0; group < nr_groups; group++) {
			int this_allocs = (group_cnt[group] + upa - 1) / upa;
			allocs += this_allocs;
			wasted += this_allocs * upa - group_cnt[group];
		}
		if (wasted > (int)num_possible_cpus() / 3)
			continue;
		if (allocs > last_allocs)
			break;
		last_allocs = allocs;
		best_upa = upa;
	}
	upa = best_upa;

	for (int group = 0; group < nr_groups; group++)
		nr_units += (group_cnt[group] + upa - 1) / upa * upa;

	struct pcpu_alloc_info *ai = pcpu_alloc_alloc_info(nr_groups, nr_units);
	if (!ai)
		return (struct pcpu_alloc_info *)ERR_PTR(-ENOMEM);
	unsigned int *cpu_map = ai->groups[0].cpu_map;
	for (int group = 0; group < nr_groups; group++) {
		ai->groups[group].cpu_map = cpu_map;
		cpu_map += (group_cnt[group] + upa - 1) / upa * upa;
	}

	ai->static_size = static_size;
	ai->reserved_size = reserved_size;
	ai->dyn_size = dyn_size;
	ai->unit_size = alloc_size / (size_t)upa;
	ai->atom_size = atom_size;
	ai->alloc_size = alloc_size;

	int unit = 0;
	for (int group = 0; group < nr_groups; group++) {
		struct pcpu_group_info *gi = &ai->groups[group];

		gi->base_offset = (unsigned long)unit * ai->unit_size;
		for_each_possible_cpu(cpu)
			if (group_map[cpu] == group)
				gi->cpu_map[gi->nr_units++] = cpu;
		gi->nr_units = (gi->nr_units + upa - 1) / upa * upa;
		unit += gi->nr_units;
	}
	BUG_ON(unit != nr_units);
	return ai;
}

int __init pcpu_embed_first_chunk(size_t reserved_size, size_t dyn_size, size_t atom_size,
				  pcpu_fc_cpu_distance_fn_t *cpu_distance_fn,
				  pcpu_fc_alloc_fn_t *alloc_fn, pcpu_fc_free_fn_t *free_fn)
{
	struct pcpu_alloc_info *ai = pcpu_build_alloc_info(reserved_size, dyn_size, atom_size, cpu_distance_fn);
	if (IS_ERR(ai))
		return (int)PTR_ERR(ai);

	size_t size_sum = ai->static_size + ai->reserved_size + ai->dyn_size;
	size_t areas_size = ((size_t)ai->nr_groups * sizeof(void *) + PAGE_SIZE - 1) & PAGE_MASK;
	void *base = (void *)ULONG_MAX;
	int highest_group = 0, rc = 0;
	unsigned long max_distance;

	void **areas = (void **)memblock_alloc(areas_size, SMP_CACHE_BYTES);
	if (!areas) {
		rc = -ENOMEM;
		goto out_free;
	}

	for (int group = 0; group < ai->nr_groups; group++) {
		struct pcpu_group_info *gi = &ai->groups[group];
		unsigned int cpu = NR_CPUS;

		for (int i = 0; i < gi->nr_units && cpu == NR_CPUS; i++)
			cpu = gi->cpu_map[i];
		BUG_ON(cpu == NR_CPUS);

		void *ptr = alloc_fn(cpu, (size_t)gi->nr_units * ai->unit_size, atom_size);
		if (!ptr) {
			rc = -ENOMEM;
			goto out_free_areas;
		}
		areas[group] = ptr;
		if (ptr < base)
			base = ptr;
		if (ptr > areas[highest_group])
			highest_group = group;
	}

	max_distance = (unsigned long)((char *)areas[highest_group] - (char *)base);
	max_distance += ai->unit_size * (size_t)ai->groups[highest_group].nr_units;
	if (max_distance > PCPU_MAX_DISTANCE) {
		pr_warn("max_distance=0x%lx too large for vmalloc space 0x%lx\n", max_distance,
			PCPU_VMALLOC_TOTAL);
		rc = -EINVAL;
		goto out_free_areas;
	}

	for (int group = 0; group < ai->nr_groups; group++) {
		struct pcpu_group_info *gi = &ai->groups[group];
		char *ptr = (char *)areas[group];

		for (int i = 0; i < gi->nr_units; i++, ptr += ai->unit_size) {
			if (gi->cpu_map[i] == NR_CPUS) {
				free_fn(ptr, ai->unit_size);
				continue;
			}
			memcpy(ptr, __per_cpu_load, ai->static_size);
			free_fn(ptr + size_sum, ai->unit_size - size_sum);
		}
	}

	for (int group = 0; group < ai->nr_groups; group++)
		ai->groups[group].base_offset = (unsigned long)((char *)areas[group] - (char *)base);

	pr_info("Embedded %zu pages/cpu s%zu r%zu d%zu u%zu\n", size_sum >> PAGE_SHIFT,
		ai->static_size, ai->reserved_size, ai->dyn_size, ai->unit_size);

	pcpu_setup_first_chunk(ai, base);
	goto out_free;

out_free_areas:
	for (int group = 0; group < ai->nr_groups; group++)
		if (areas[group])
			free_fn(areas[group], (size_t)ai->groups[group].nr_units * ai->unit_size);
out_free:
	if (areas)
		memblock_free((void *)areas, areas_size);
	pcpu_free_alloc_info(ai);
	return rc;
}

/*
 * The page-by-page first chunk maps single pages into an early vmalloc area; without the
 * vmalloc space it cannot be built.
 */
int __init pcpu_page_first_chunk(size_t reserved_size, pcpu_fc_alloc_fn_t *alloc_fn,
				 pcpu_fc_free_fn_t *free_fn, pcpu_fc_populate_pte_fn_t *populate_pte_fn)
{
	pr_warn("page first chunk needs the vmalloc space\n");
	return -ENOSYS;
}
