/* Per-CPU allocator internals: chunk and hint records, the layout tables and the helpers the tests use. */
#pragma once
#include <quarn/types.h>
#include <quarn/list.h>
#include <quarn/spinlock.h>
#include <quarn/percpu.h>
#include <asm/page_types.h>


/* One allocation-bitmap bit covers this many bytes of a unit. */
#define PCPU_MIN_ALLOC_SHIFT 2
#define PCPU_MIN_ALLOC_SIZE (1 << PCPU_MIN_ALLOC_SHIFT)
/* A metadata block describes one page of a unit. */
#define PCPU_BITMAP_BLOCK_SIZE 4096
#define PCPU_BITMAP_BLOCK_BITS (PCPU_BITMAP_BLOCK_SIZE >> PCPU_MIN_ALLOC_SHIFT)
/* Chunks in slots below this that cannot serve a request are demoted to slot 0. */
#define PCPU_SLOT_FAIL_THRESHOLD 3
#define PCPU_EMPTY_POP_PAGES_LOW 2
#define PCPU_EMPTY_POP_PAGES_HIGH 4

/* Hints for one block or for a whole chunk, in allocation bits. */
struct pcpu_block_md {
	int scan_hint;         /* a free region before the contig hint (0: none) */
	int scan_hint_start;
	int contig_hint;       /* largest known free region */
	int contig_hint_start;
	int left_free;         /* free bits touching the start */
	int right_free;        /* free bits touching the end */
	int first_free;        /* lowest free bit */
	int nr_bits;           /* bits described */
};

/* All fields but `list` and the maps' contents are guarded by pcpu_lock. */
struct pcpu_chunk {
	struct list_head list;   /* in its slot of pcpu_slot */
	int free_bytes;
	struct pcpu_block_md chunk_md;
	void *base_addr;
	unsigned long *alloc_map;  /* set = allocated, one bit per 4 bytes */
	unsigned long *bound_map;  /* start of each allocation and the bit after its end */
	struct pcpu_block_md *md_blocks;
	void *data;
	bool immutable;
	int start_offset;
	int end_offset;
	int nr_pages;
	int nr_populated;
	int nr_empty_pop_pages;
	unsigned long populated[];
};

struct mutex;
extern spinlock_t pcpu_lock;
/* Serialises chunk creation, population and destruction; taken before pcpu_lock. */
extern struct mutex pcpu_alloc_mutex;
extern struct list_head *pcpu_slot;
extern int pcpu_nr_slots;
extern int pcpu_nr_empty_pop_pages;
extern int pcpu_nr_populated;
extern struct pcpu_chunk *pcpu_first_chunk;
extern struct pcpu_chunk *pcpu_reserved_chunk;
extern bool pcpu_atomic_alloc_failed;
extern int pcpu_unit_pages;
extern int pcpu_unit_size;
extern int pcpu_nr_units;
extern const unsigned long *pcpu_unit_offsets;

static inline int pcpu_chunk_nr_blocks(const struct pcpu_chunk *chunk)
{
	return chunk->nr_pages * PAGE_SIZE / PCPU_BITMAP_BLOCK_SIZE;
}

static inline int pcpu_nr_pages_to_map_bits(int pages)
{
	return pages * PAGE_SIZE / PCPU_MIN_ALLOC_SIZE;
}

static inline int pcpu_chunk_map_bits(const struct pcpu_chunk *chunk)
{
	return pcpu_nr_pages_to_map_bits(chunk->nr_pages);
}

/* The slot list a chunk belongs in for its current state. */
int pcpu_chunk_slot(const struct pcpu_chunk *chunk);
int pcpu_size_to_slot(int size);
/* The chunk that holds a per-CPU area's address, or NULL. Caller holds pcpu_lock. */
struct pcpu_chunk *pcpu_chunk_addr_search(void *addr);

struct work_struct;
/*
 * One run of the balance work: destroys wholly free chunks but the first of the last slot,
 * and populates pages until a few populated free pages are ready for atomic requests.
 */
void pcpu_balance_workfn(struct work_struct *work);
/* Whether allocations and frees may queue the balance work, and that work item. */
extern bool pcpu_async_enabled;
extern struct work_struct pcpu_balance_work;
