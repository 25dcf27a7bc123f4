/*
 * Special-memory pool allocator: chunks of caller-owned memory with one bit per allocation unit.
 * Allocation and release take no lock: bits are claimed and dropped a word at a time with
 * compare-and-swap, so both may run in interrupt context. Chunks are only ever added while the
 * pool lives, published with a release store so a lock-free walker sees a complete chunk.
 */
#include <quarn/genalloc.h>
#include <quarn/bitmap.h>
#include <quarn/bitops.h>
#include <quarn/bug.h>
#include <quarn/kernel.h>
#include <quarn/log2.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/vmalloc.h>

static inline size_t chunk_size(const struct gen_pool_chunk *chunk)
{
	return chunk->end_addr - chunk->start_addr + 1;
}

/* Sets the bits of mask_to_set in *addr unless one is already set; returns the bits that blocked. */
static int set_bits_ll(unsigned long *addr, unsigned long mask_to_set)
{
	unsigned long val = READ_ONCE(*addr);
	do {
		if (val & mask_to_set)
			return -EBUSY;
		cpu_relax();
	} while (!__atomic_compare_exchange_n(addr, &val, val | mask_to_set, false, __ATOMIC_SEQ_CST,
					      __ATOMIC_SEQ_CST));
	return 0;
}

/* Clears the bits of mask_to_clear in *addr, each of which must be set. */
static int clear_bits_ll(unsigned long *addr, unsigned long mask_to_clear)
{
	unsigned long val = READ_ONCE(*addr);
	do {
		if ((val & mask_to_clear) != mask_to_clear)
			return -EBUSY;
		cpu_relax();
	} while (!__atomic_compare_exchange_n(addr, &val, val & ~mask_to_clear, false, __ATOMIC_SEQ_CST,
					      __ATOMIC_SEQ_CST));
	return 0;
}

/* Sets len bits from start; on a conflict returns how many bits were left unset (0 = all set). */
static unsigned long bitmap_set_ll(unsigned long *map, unsigned long start, unsigned long nr)
{
	unsigned long *p = map + BIT_WORD(start);
	const unsigned long size = start + nr;
	int bits_to_set = BITS_PER_LONG - (start % BITS_PER_LONG);
	unsigned long mask_to_set = BITMAP_FIRST_WORD_MASK(start);

	while (nr >= (unsigned long)bits_to_set) {
		if (set_bits_ll(p, mask_to_set))
			return nr;
		nr -= bits_to_set;
		bits_to_set = BITS_PER_LONG;
		mask_to_set = ~0UL;
		p++;
	}
	if (nr) {
		mask_to_set &= BITMAP_LAST_WORD_MASK(size);
		if (set_bits_ll(p, mask_to_set))
			return nr;
	}
	return 0;
}

/* Clears nr bits from start; returns how many bits were left untouched (0 = all cleared). */
static unsigned long bitmap_clear_ll(unsigned long *map, unsigned long start, unsigned long nr)
{
	unsigned long *p = map + BIT_WORD(start);
	const unsigned long size = start + nr;
	int bits_to_clear = BITS_PER_LONG - (start % BITS_PER_LONG);
	unsigned long mask_to_clear = BITMAP_FIRST_WORD_MASK(start);

	while (nr >= (unsigned long)bits_to_clear) {
		if (clear_bits_ll(p, mask_to_clear))
			return nr;
		nr -= bits_to_clear;
		bits_to_clear = BITS_PER_LONG;
		mask_to_clear = ~0UL;
		p++;
	}
	if (nr) {
		mask_to_clear &= BITMAP_LAST_WORD_MASK(size);
		if (clear_bits_ll(p, mask_to_clear))
			return nr;
	}
	return 0;
}

struct gen_pool *gen_pool_create(int min_alloc_order, int nid)
{
	if (min_alloc_order < 0 || min_alloc_order >= BITS_PER_LONG)
		return nullptr;
	auto *pool = static_cast<struct gen_pool *>(kmalloc_node(sizeof(struct gen_pool), GFP_KERNEL, nid));
	if (!pool)
		return nullptr;
	spin_lock_init(&pool->lock);
	INIT_LIST_HEAD(&pool->chunks);
	pool->min_alloc_order = min_alloc_order;
	pool->algo = gen_pool_first_fit;
	pool->data = nullptr;
	pool->name = nullptr;
	return pool;
}

int gen_pool_add_owner(struct gen_pool *pool, unsigned long virt, phys_addr_t phys, size_t size, int nid,
		       void *owner)
{
	if (!size || virt + size - 1 < virt)
		return -EINVAL;
	const unsigned long nbits = size >> pool->min_alloc_order;
	const size_t nbytes = sizeof(struct gen_pool_chunk) + BITS_TO_LONGS(nbits) * sizeof(long);
	auto *chunk = static_cast<struct gen_pool_chunk *>(vzalloc_node(nbytes, nid));
	if (!chunk)
		return -ENOMEM;

	chunk->phys_addr = phys;
	chunk->start_addr = virt;
	chunk->end_addr = virt + size - 1;
	chunk->owner = owner;
	atomic_long_set(&chunk->avail, (s64)size);

	spin_lock(&pool->lock);
	/* Walkers read the list without the lock: the chunk must be complete before it is linked. */
	smp_wmb();
	list_add(&chunk->next_chunk, &pool->chunks);
	spin_unlock(&pool->lock);
	return 0;
}

phys_addr_t gen_pool_virt_to_phys(struct gen_pool *pool, unsigned long addr)
{
	struct gen_pool_chunk *chunk;
	list_for_each_entry(chunk, &pool->chunks, next_chunk) {
		if (addr >= chunk->start_addr && addr <= chunk->end_addr)
			return chunk->phys_addr + (addr - chunk->start_addr);
	}
	return (phys_addr_t)-1;
}

void gen_pool_destroy(struct gen_pool *pool)
{
	struct gen_pool_chunk *chunk, *tmp;
	const int order = pool->min_alloc_order;

	list_for_each_entry_safe(chunk, tmp, &pool->chunks, next_chunk) {
		list_del(&chunk->next_chunk);
		const unsigned long end_bit = chunk_size(chunk) >> order;
		const unsigned long bit = find_next_bit(chunk->bits, end_bit, 0);
		BUG_ON(bit < end_bit);
		vfree(chunk);
	}
	kfree_const(pool->name);
	kfree(pool);
}

unsigned long gen_pool_alloc_algo_owner(struct gen_pool *pool, size_t size, genpool_algo_t algo, void *data,
					void **owner)
{
	struct gen_pool_chunk *chunk;
	const int order = pool->min_alloc_order;

	if (owner)
		*owner = nullptr;
	if (size == 0)
		return 0;

	const unsigned long nbits = (size + (1UL << order) - 1) >> order;
	if (nbits > UINT_MAX)
		return 0;
	list_for_each_entry(chunk, &pool->chunks, next_chunk) {
		if (size > (size_t)atomic_long_read(&chunk->avail))
			continue;
		const unsigned long end_bit = chunk_size(chunk) >> order;
		unsigned long start_bit = 0;
		for (;;) {
			start_bit = algo(chunk->bits, end_bit, start_bit, (unsigned int)nbits, data, pool,
					 chunk->start_addr);
			if (start_bit >= end_bit)
				break;
			const unsigned long remain = bitmap_set_ll(chunk->bits, start_bit, nbits);
			if (!remain)
				break;
			/* Lost a race for part of the run: give back what this call set and search again. */
			BUG_ON(bitmap_clear_ll(chunk->bits, start_bit, nbits - remain));
		}
		if (start_bit >= end_bit)
			continue;
		const unsigned long addr = chunk->start_addr + ((unsigned long)start_bit << order);
		atomic64_add(-(s64)(nbits << order), &chunk->avail);
		if (owner)
			*owner = chunk->owner;
		return addr;
	}
	return 0;
}

void *gen_pool_dma_alloc_algo(struct gen_pool *pool, size_t size, dma_addr_t *dma, genpool_algo_t algo,
			      void *data)
{
	if (!pool)
		return nullptr;
	const unsigned long vaddr = gen_pool_alloc_algo(pool, size, algo, data);
	if (!vaddr)
		return nullptr;
	if (dma)
		*dma = gen_pool_virt_to_phys(pool, vaddr);
	return (void *)vaddr;
}

void *gen_pool_dma_alloc(struct gen_pool *pool, size_t size, dma_addr_t *dma)
{
	if (!pool)
		return nullptr;
	return gen_pool_dma_alloc_algo(pool, size, dma, pool->algo, pool->data);
}

void *gen_pool_dma_alloc_align(struct gen_pool *pool, size_t size, dma_addr_t *dma, int align)
{
	struct genpool_data_align data = {.align = align};
	return gen_pool_dma_alloc_algo(pool, size, dma, gen_pool_first_fit_align, &data);
}

void *gen_pool_dma_zalloc_algo(struct gen_pool *pool, size_t size, dma_addr_t *dma, genpool_algo_t algo,
			       void *data)
{
	void *vaddr = gen_pool_dma_alloc_algo(pool, size, dma, algo, data);
	if (vaddr)
		memset(vaddr, 0, size);
	return vaddr;
}

void *gen_pool_dma_zalloc(struct gen_pool *pool, size_t size, dma_addr_t *dma)
{
	if (!pool)
		return nullptr;
	return gen_pool_dma_zalloc_algo(pool, size, dma, pool->algo, pool->data);
}

void *gen_pool_dma_zalloc_align(struct gen_pool *pool, size_t size, dma_addr_t *dma, int align)
{
	struct genpool_data_align data = {.align = align};
	return gen_pool_dma_zalloc_algo(pool, size, dma, gen_pool_first_fit_align, &data);
}

void gen_pool_free_owner(struct gen_pool *pool, unsigned long addr, size_t size, void **owner)
{
	struct gen_pool_chunk *chunk;
	const int order = pool->min_alloc_order;

	if (owner)
		*owner = nullptr;
	const unsigned long nbits = (size + (1UL << order) - 1) >> order;
	list_for_each_entry(chunk, &pool->chunks, next_chunk) {
		if (addr >= chunk->start_addr && addr <= chunk->end_addr) {
			BUG_ON(size && addr + size - 1 > chunk->end_addr);
			const unsigned long start_bit = (addr - chunk->start_addr) >> order;
			BUG_ON(bitmap_clear_ll(chunk->bits, start_bit, nbits));
			atomic64_add((s64)(nbits << order), &chunk->avail);
			if (owner)
				*owner = chunk->owner;
			return;
		}
	}
	BUG();
}

void gen_pool_for_each_chunk(struct gen_pool *pool,
			     void (*func)(struct gen_pool *pool, struct gen_pool_chunk *chunk, void *data),
			     void *data)
{
	struct gen_pool_chunk *chunk;
	list_for_each_entry(chunk, &pool->chunks, next_chunk)
		func(pool, chunk, data);
}

bool addr_in_gen_pool(struct gen_pool *pool, unsigned long start, size_t size)
{
	struct gen_pool_chunk *chunk;
	if (!size)
		return false;
	const unsigned long end = start + size - 1;
	if (end < start)
		return false;
	list_for_each_entry(chunk, &pool->chunks, next_chunk) {
		if (start >= chunk->start_addr && start <= chunk->end_addr)
			return end <= chunk->end_addr;
	}
	return false;
}

size_t gen_pool_avail(struct gen_pool *pool)
{
	struct gen_pool_chunk *chunk;
	size_t avail = 0;
	list_for_each_entry(chunk, &pool->chunks, next_chunk)
		avail += (size_t)atomic_long_read(&chunk->avail);
	return avail;
}

size_t gen_pool_size(struct gen_pool *pool)
{
	struct gen_pool_chunk *chunk;
	size_t size = 0;
	list_for_each_entry(chunk, &pool->chunks, next_chunk)
		size += chunk_size(chunk);
	return size;
}

void gen_pool_set_algo(struct gen_pool *pool, genpool_algo_t algo, void *data)
{
	pool->algo = algo ? algo : gen_pool_first_fit;
	pool->data = data;
}

unsigned long gen_pool_first_fit(unsigned long *map, unsigned long size, unsigned long start, unsigned int nr,
				 void *, struct gen_pool *, unsigned long)
{
	return bitmap_find_next_zero_area(map, size, start, nr, 0);
}

unsigned long gen_pool_first_fit_align(unsigned long *map, unsigned long size, unsigned long start,
				       unsigned int nr, void *data, struct gen_pool *pool, unsigned long start_addr)
{
	auto *alignment = static_cast<struct genpool_data_align *>(data);
	const int order = pool->min_alloc_order;
	const unsigned long align = (unsigned long)alignment->align;
	const unsigned long align_mask = ((align + (1UL << order) - 1) >> order) - 1;
	const unsigned long align_off = (start_addr & (align - 1)) >> order;
	return bitmap_find_next_zero_area_off(map, size, start, nr, align_mask, align_off);
}

unsigned long gen_pool_fixed_alloc(unsigned long *map, unsigned long size, unsigned long start, unsigned int nr,
				   void *data, struct gen_pool *pool, unsigned long)
{
	auto *fixed = static_cast<struct genpool_data_fixed *>(data);
	const int order = pool->min_alloc_order;
	const unsigned long offset_bit = fixed->offset >> order;
	if (WARN_ON(fixed->offset & ((1UL << order) - 1)))
		return size;
	const unsigned long start_bit = bitmap_find_next_zero_area(map, size, start + offset_bit, nr, 0);
	if (start_bit != offset_bit)
		return size;
	return start_bit;
}

unsigned long gen_pool_first_fit_order_align(unsigned long *map, unsigned long size, unsigned long start,
					     unsigned int nr, void *, struct gen_pool *, unsigned long)
{
	const unsigned long align_mask = roundup_pow_of_two(nr) - 1;
	return bitmap_find_next_zero_area(map, size, start, nr, align_mask);
}

unsigned long gen_pool_best_fit(unsigned long *map, unsigned long size, unsigned long start, unsigned int nr,
				void *, struct gen_pool *, unsigned long)
{
	unsigned long start_bit = size;
	unsigned long len = size + 1;

	unsigned long index = bitmap_find_next_zero_area(map, size, start, nr, 0);
	while (index < size) {
		const unsigned long next_bit = find_next_bit(map, size, index + nr);
		if ((next_bit - index) < len) {
			len = next_bit - index;
			start_bit = index;
			if (len == nr)
				return start_bit;
		}
		index = bitmap_find_next_zero_area(map, size, next_bit + 1, nr, 0);
	}
	return start_bit;
}
