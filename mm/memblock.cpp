/*
 * Boot memory allocator. Two sorted lists of physical ranges, the RAM that exists and the parts
 * of it in use, kept from the firmware memory map until the page allocator takes over; boot
 * allocations are carved from RAM that no reservation covers. Memory hot-plug keeps using the
 * lists after boot. One CPU uses it during boot; later changes come under the hot-plug lock.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/memblock.h>
#include <quarn/string.h>
#include <asm/page_types.h>
#include <quarn/mm.h>

/* Owned by memory hot-plug ("movable_node"): hot-pluggable RAM is then left to the movable zone. */
extern bool movable_node_enabled;

static struct memblock_region memblock_memory_init_regions[INIT_MEMBLOCK_REGIONS];
static struct memblock_region memblock_reserved_init_regions[INIT_MEMBLOCK_RESERVED_REGIONS];

struct memblock memblock = {
	.bottom_up = false,
	.current_limit = MEMBLOCK_ALLOC_ANYWHERE,
	.memory = { 1, INIT_MEMBLOCK_REGIONS, 0, memblock_memory_init_regions, "memory" },
	.reserved = { 1, INIT_MEMBLOCK_RESERVED_REGIONS, 0, memblock_reserved_init_regions,
		      "reserved" },
};

int memblock_debug;
/* The arrays may grow only once the platform knows which memory is safe to allocate from. */
int memblock_can_resize;
bool system_has_some_mirror;

unsigned long min_low_pfn;
unsigned long max_low_pfn;
unsigned long max_pfn;
unsigned long long max_possible_pfn;

#define memblock_dbg(fmt, ...)                                 \
	do {                                                   \
		if (memblock_debug)                            \
			pr_info(fmt, ##__VA_ARGS__);           \
	} while (0)

/* Caps *size so that base + *size cannot wrap; returns the capped size. */
static inline phys_addr_t memblock_cap_size(phys_addr_t base, phys_addr_t *size)
{
	return *size = min(*size, PHYS_ADDR_MAX - base);
}

static inline bool memblock_addrs_overlap(phys_addr_t base1, phys_addr_t size1, phys_addr_t base2,
					  phys_addr_t size2)
{
	return base1 < base2 + size2 && base2 < base1 + size1;
}

bool memblock_overlaps_region(struct memblock_type *type, phys_addr_t base, phys_addr_t size)
{
	memblock_cap_size(base, &size);
	for (unsigned long i = 0; i < type->cnt; i++)
		if (memblock_addrs_overlap(base, size, type->regions[i].base, type->regions[i].size))
			return true;
	return false;
}

static enum memblock_flags choose_memblock_flags(void)
{
	return system_has_some_mirror ? MEMBLOCK_MIRROR : MEMBLOCK_NONE;
}

/* --- the region arrays ------------------------------------------------------------------- */

/* Caller has made room: cnt < max. */
static void memblock_insert_region(struct memblock_type *type, int idx, phys_addr_t base,
				   phys_addr_t size, int nid, enum memblock_flags flags)
{
	struct memblock_region *rgn = &type->regions[idx];

	BUG_ON(type->cnt >= type->max);
	memmove(rgn + 1, rgn, (type->cnt - idx) * sizeof(*rgn));
	rgn->base = base;
	rgn->size = size;
	rgn->flags = flags;
	memblock_set_region_node(rgn, nid);
	type->cnt++;
	type->total_size += size;
}

static void memblock_remove_region(struct memblock_type *type, unsigned long r)
{
	type->total_size -= type->regions[r].size;
	memmove(&type->regions[r], &type->regions[r + 1],
		(type->cnt - (r + 1)) * sizeof(type->regions[r]));
	type->cnt--;

	/* An empty list keeps one empty region. */
	if (type->cnt == 0) {
		WARN_ON(type->total_size != 0);
		type->cnt = 1;
		type->regions[0].base = 0;
		type->regions[0].size = 0;
		type->regions[0].flags = MEMBLOCK_NONE;
		memblock_set_region_node(&type->regions[0], MAX_NUMNODES);
	}
}

/* Joins neighbours that touch and share node and flags. */
static void memblock_merge_regions(struct memblock_type *type)
{
	unsigned long i = 0;

	while (i + 1 < type->cnt) {
		struct memblock_region *cur = &type->regions[i];
		struct memblock_region *next = &type->regions[i + 1];

		if (cur->base + cur->size != next->base ||
		    memblock_get_region_node(cur) != memblock_get_region_node(next) ||
		    cur->flags != next->flags) {
			BUG_ON(cur->base + cur->size > next->base);
			i++;
			continue;
		}
		cur->size += next->size;
		memmove(next, next + 1, (type->cnt - (i + 2)) * sizeof(*next));
		type->cnt--;
	}
}

static void memblock_double_failed(struct memblock_type *type)
{
	pr_err("memblock: Failed to double %s array from %ld to %ld entries !\n", type->name,
	       (long)type->max, (long)type->max * 2);
}

/*
 * Doubles @type's array, taking the new one from memblock itself. [new_area_start,
 * +new_area_size) is the range the caller is about to change; the new array is kept out of it.
 * Returns 0 or -ENOMEM with the lists unchanged.
 */
static int memblock_double_array(struct memblock_type *type, phys_addr_t new_area_start,
				 phys_addr_t new_area_size)
{
	if (!memblock_can_resize) {
		memblock_double_failed(type);
		return -ENOMEM;
	}

	phys_addr_t old_size = type->max * sizeof(struct memblock_region);
	phys_addr_t new_size = old_size << 1;
	phys_addr_t old_alloc_size = ALIGN(old_size, PAGE_SIZE);
	phys_addr_t new_alloc_size = ALIGN(new_size, PAGE_SIZE);

	/*
	 * The range being changed is avoided for both lists: a reservation is about to cover it,
	 * or it is RAM about to be removed or taken out of the direct map, where the array of the
	 * memory list must not live either.
	 */
	phys_addr_t addr = memblock_find_in_range(new_area_start + new_area_size,
						  memblock.current_limit, new_alloc_size, PAGE_SIZE);
	if (!addr && new_area_size)
		addr = memblock_find_in_range(0, min(new_area_start, memblock.current_limit),
					      new_alloc_size, PAGE_SIZE);
	if (!addr) {
		memblock_double_failed(type);
		return -ENOMEM;
	}

	/*
	 * The memory list's new array is recorded in the reserved list before it is installed:
	 * should that fail (reserved list full and unable to grow), nothing has changed and the
	 * array is not left in memory that later allocations could hand out.
	 */
	if (type != &memblock.reserved && memblock_reserve(addr, new_alloc_size)) {
		memblock_double_failed(type);
		return -ENOMEM;
	}

	phys_addr_t new_end = addr + new_size - 1;
	memblock_dbg("memblock: %s is doubled to %ld at [%pa-%pa]", type->name,
		     (long)type->max * 2, &addr, &new_end);

	struct memblock_region *new_array = (struct memblock_region *)__va(addr);
	struct memblock_region *old_array = type->regions;
	memcpy(new_array, old_array, old_size);
	memset(new_array + type->max, 0, old_size);
	type->regions = new_array;
	type->max <<= 1;

	if (old_array != memblock_memory_init_regions && old_array != memblock_reserved_init_regions)
		memblock_free(__pa(old_array), old_alloc_size);

	/* Reserved after the switch, so the reservation has the grown array's room. */
	if (type == &memblock.reserved)
		WARN_ON(memblock_reserve(addr, new_alloc_size));
	return 0;
}

/*
 * Adds [base, base+size) to @type: only the parts not yet covered become new regions (with
 * @nid and @flags); existing regions keep their node and flags. All or nothing.
 */
int memblock_add_range(struct memblock_type *type, phys_addr_t base, phys_addr_t size, int nid,
		       enum memblock_flags flags)
{
	phys_addr_t end = base + memblock_cap_size(base, &size);

	if (!size)
		return 0;

	if (type->regions[0].size == 0) {
		WARN_ON(type->cnt != 1 || type->total_size);
		type->regions[0].base = base;
		type->regions[0].size = size;
		type->regions[0].flags = flags;
		memblock_set_region_node(&type->regions[0], nid);
		type->total_size = size;
		return 0;
	}

	/* Count the uncovered pieces; grow until they fit (recounting after each growth). */
	int nr_new;
	for (bool warned = false;; warned = true) {
		phys_addr_t cursor = base;
		nr_new = 0;
		for (unsigned long idx = 0; idx < type->cnt; idx++) {
			struct memblock_region *rgn = &type->regions[idx];
			phys_addr_t rbase = rgn->base, rend = rbase + rgn->size;

			if (rbase >= end)
				break;
			if (rend <= cursor)
				continue;
			if (rbase > cursor) {
				if (!warned) {
					WARN_ON(nid != memblock_get_region_node(rgn));
					WARN_ON(flags != rgn->flags);
				}
				nr_new++;
			}
			cursor = min(rend, end);
		}
		if (cursor < end)
			nr_new++;
		if (!nr_new)
			return 0;
		if (type->cnt + nr_new <= type->max)
			break;
		if (memblock_double_array(type, base, size) < 0)
			return -ENOMEM;
	}

	/* Fill the gaps. */
	phys_addr_t cursor = base;
	unsigned long idx;
	for (idx = 0; idx < type->cnt; idx++) {
		struct memblock_region *rgn = &type->regions[idx];
		phys_addr_t rbase = rgn->base, rend = rbase + rgn->size;

		if (rbase >= end)
			break;
		if (rend <= cursor)
			continue;
		if (rbase > cursor)
			memblock_insert_region(type, idx++, cursor, rbase - cursor, nid, flags);
		cursor = min(rend, end);
	}
	if (cursor < end)
		memblock_insert_region(type, idx, cursor, end - cursor, nid, flags);

	memblock_merge_regions(type);
	return 0;
}

/*
 * Splits regions of @type at base and base+size so that the range is covered by whole
 * regions [*start_rgn, *end_rgn) (empty when nothing of @type lies inside).
 */
static int memblock_isolate_range(struct memblock_type *type, phys_addr_t base, phys_addr_t size,
				  int *start_rgn, int *end_rgn)
{
	phys_addr_t end = base + memblock_cap_size(base, &size);

	*start_rgn = *end_rgn = 0;
	if (!size)
		return 0;

	/* At most two more regions. */
	while (type->cnt + 2 > type->max)
		if (memblock_double_array(type, base, size) < 0)
			return -ENOMEM;

	for (int idx = 0; idx < (int)type->cnt; idx++) {
		struct memblock_region *rgn = &type->regions[idx];
		phys_addr_t rbase = rgn->base, rend = rbase + rgn->size;

		if (rbase >= end)
			break;
		if (rend <= base)
			continue;

		if (rbase < base) {
			/* Overlaps from below: split, go on with the upper half. */
			rgn->base = base;
			rgn->size -= base - rbase;
			type->total_size -= base - rbase;
			memblock_insert_region(type, idx, rbase, base - rbase,
					       memblock_get_region_node(rgn), rgn->flags);
		} else if (rend > end) {
			/* Overlaps from above: split, look at the lower half again. */
			rgn->base = end;
			rgn->size -= end - rbase;
			type->total_size -= end - rbase;
			memblock_insert_region(type, idx--, rbase, end - rbase,
					       memblock_get_region_node(rgn), rgn->flags);
		} else {
			if (!*end_rgn)
				*start_rgn = idx;
			*end_rgn = idx + 1;
		}
	}
	return 0;
}

int memblock_remove_range(struct memblock_type *type, phys_addr_t base, phys_addr_t size)
{
	int start_rgn, end_rgn;
	int ret = memblock_isolate_range(type, base, size, &start_rgn, &end_rgn);
	if (ret)
		return ret;
	for (int i = end_rgn - 1; i >= start_rgn; i--)
		memblock_remove_region(type, i);
	return 0;
}

/* --- the range operations ---------------------------------------------------------------- */

int memblock_add_node(phys_addr_t base, phys_addr_t size, int nid)
{
	return memblock_add_range(&memblock.memory, base, size, nid, MEMBLOCK_NONE);
}

int memblock_add(phys_addr_t base, phys_addr_t size)
{
	phys_addr_t end = base + size - 1;
	memblock_dbg("memblock_add: [%pa-%pa] %pS\n", &base, &end, (void *)_RET_IP_);
	return memblock_add_range(&memblock.memory, base, size, MAX_NUMNODES, MEMBLOCK_NONE);
}

int memblock_remove(phys_addr_t base, phys_addr_t size)
{
	phys_addr_t end = base + size - 1;
	memblock_dbg("memblock_remove: [%pa-%pa] %pS\n", &base, &end, (void *)_RET_IP_);
	return memblock_remove_range(&memblock.memory, base, size);
}

int memblock_reserve(phys_addr_t base, phys_addr_t size)
{
	phys_addr_t end = base + size - 1;
	memblock_dbg("memblock_reserve: [%pa-%pa] %pS\n", &base, &end, (void *)_RET_IP_);
	return memblock_add_range(&memblock.reserved, base, size, MAX_NUMNODES, MEMBLOCK_NONE);
}

int memblock_free(phys_addr_t base, phys_addr_t size)
{
	phys_addr_t end = base + size - 1;
	memblock_dbg("   memblock_free: [%pa-%pa] %pS\n", &base, &end, (void *)_RET_IP_);
	return memblock_remove_range(&memblock.reserved, base, size);
}

void memblock_free(void *ptr, size_t size)
{
	if (ptr)
		(void)memblock_free(__pa(ptr), (phys_addr_t)size);
}

/* Sets or clears @flag on the memory regions of the range. */
static int memblock_setclr_flag(phys_addr_t base, phys_addr_t size, int set, enum memblock_flags flag)
{
	struct memblock_type *type = &memblock.memory;
	int start_rgn, end_rgn;
	int ret = memblock_isolate_range(type, base, size, &start_rgn, &end_rgn);
	if (ret)
		return ret;
	for (int i = start_rgn; i < end_rgn; i++) {
		struct memblock_region *r = &type->regions[i];
		r->flags = set ? (r->flags | flag) : (r->flags & ~flag);
	}
	memblock_merge_regions(type);
	return 0;
}

int memblock_mark_hotplug(phys_addr_t base, phys_addr_t size)
{
	return memblock_setclr_flag(base, size, 1, MEMBLOCK_HOTPLUG);
}

int memblock_clear_hotplug(phys_addr_t base, phys_addr_t size)
{
	return memblock_setclr_flag(base, size, 0, MEMBLOCK_HOTPLUG);
}

int memblock_mark_mirror(phys_addr_t base, phys_addr_t size)
{
	system_has_some_mirror = true;
	return memblock_setclr_flag(base, size, 1, MEMBLOCK_MIRROR);
}

int memblock_mark_nomap(phys_addr_t base, phys_addr_t size)
{
	return memblock_setclr_flag(base, size, 1, MEMBLOCK_NOMAP);
}

int memblock_clear_nomap(phys_addr_t base, phys_addr_t size)
{
	return memblock_setclr_flag(base, size, 0, MEMBLOCK_NOMAP);
}

int memblock_set_node(phys_addr_t base, phys_addr_t size, struct memblock_type *type, int nid)
{
	int start_rgn, end_rgn;
	int ret = memblock_isolate_range(type, base, size, &start_rgn, &end_rgn);
	if (ret)
		return ret;
	for (int i = start_rgn; i < end_rgn; i++)
		memblock_set_region_node(&type->regions[i], nid);
	memblock_merge_regions(type);
	return 0;
}

/* --- iterators ---------------------------------------------------------------------------- */

static bool should_skip_region(const struct memblock_region *m, int nid, enum memblock_flags flags)
{
	if (nid != NUMA_NO_NODE && nid != memblock_get_region_node(m))
		return true;
	if (movable_node_enabled && memblock_is_hotpluggable(m))
		return true;
	if ((flags & MEMBLOCK_MIRROR) && !memblock_is_mirror(m))
		return true;
	if (!(flags & MEMBLOCK_NOMAP) && memblock_is_nomap(m))
		return true;
	return false;
}

static inline u64 memblock_cursor(int idx_a, int idx_b)
{
	return (u32)idx_a | (u64)idx_b << 32;
}

/*
 * Next range of @type_a not covered by @type_b (with no @type_b: the next region of @type_a),
 * filtered by node and flags. The low half of *idx indexes @type_a, the high half the gaps of
 * @type_b: gap j runs from the end of region j-1 (0 for j = 0) to the base of region j (all
 * ones for j = cnt). The empty placeholder region of an empty list yields nothing.
 */
void __next_mem_range(u64 *idx, int nid, enum memblock_flags flags, struct memblock_type *type_a,
		      struct memblock_type *type_b, phys_addr_t *out_start, phys_addr_t *out_end,
		      int *out_nid)
{
	int idx_a = *idx & 0xffffffff;
	int idx_b = *idx >> 32;

	if (WARN_ONCE(nid == MAX_NUMNODES, "Usage of MAX_NUMNODES is deprecated. Use NUMA_NO_NODE instead\n"))
		nid = NUMA_NO_NODE;

	for (; idx_a < (int)type_a->cnt; idx_a++) {
		struct memblock_region *m = &type_a->regions[idx_a];
		phys_addr_t m_start = m->base;
		phys_addr_t m_end = m->base + m->size;
		int m_nid = memblock_get_region_node(m);

		if (!m->size || should_skip_region(m, nid, flags))
			continue;

		if (!type_b) {
			if (out_start)
				*out_start = m_start;
			if (out_end)
				*out_end = m_end;
			if (out_nid)
				*out_nid = m_nid;
			*idx = memblock_cursor(idx_a + 1, idx_b);
			return;
		}

		for (; idx_b < (int)type_b->cnt + 1; idx_b++) {
			struct memblock_region *r = &type_b->regions[idx_b];
			phys_addr_t r_start = idx_b ? r[-1].base + r[-1].size : 0;
			phys_addr_t r_end = idx_b < (int)type_b->cnt ? r->base : PHYS_ADDR_MAX;

			/* The gaps have moved past this region: on to the next one. */
			if (r_start >= m_end)
				break;
			if (m_start < r_end) {
				if (out_start)
					*out_start = max(m_start, r_start);
				if (out_end)
					*out_end = min(m_end, r_end);
				if (out_nid)
					*out_nid = m_nid;
				/* Whichever ends first moves on. */
				if (m_end <= r_end)
					idx_a++;
				else
					idx_b++;
				*idx = memblock_cursor(idx_a, idx_b);
				return;
			}
		}
	}
	*idx = ULLONG_MAX;
}

void __next_mem_range_rev(u64 *idx, int nid, enum memblock_flags flags,
			  struct memblock_type *type_a, struct memblock_type *type_b,
			  phys_addr_t *out_start, phys_addr_t *out_end, int *out_nid)
{
	int idx_a = *idx & 0xffffffff;
	int idx_b = *idx >> 32;

	if (WARN_ONCE(nid == MAX_NUMNODES, "Usage of MAX_NUMNODES is deprecated. Use NUMA_NO_NODE instead\n"))
		nid = NUMA_NO_NODE;

	if (*idx == (u64)ULLONG_MAX) {
		idx_a = (int)type_a->cnt - 1;
		idx_b = type_b ? (int)type_b->cnt : 0;
	}

	for (; idx_a >= 0; idx_a--) {
		struct memblock_region *m = &type_a->regions[idx_a];
		phys_addr_t m_start = m->base;
		phys_addr_t m_end = m->base + m->size;
		int m_nid = memblock_get_region_node(m);

		if (!m->size || should_skip_region(m, nid, flags))
			continue;

		if (!type_b) {
			if (out_start)
				*out_start = m_start;
			if (out_end)
				*out_end = m_end;
			if (out_nid)
				*out_nid = m_nid;
			*idx = memblock_cursor(idx_a - 1, idx_b);
			return;
		}

		for (; idx_b >= 0; idx_b--) {
			struct memblock_region *r = &type_b->regions[idx_b];
			phys_addr_t r_start = idx_b ? r[-1].base + r[-1].size : 0;
			phys_addr_t r_end = idx_b < (int)type_b->cnt ? r->base : PHYS_ADDR_MAX;

			if (r_end <= m_start)
				break;
			if (m_end > r_start) {
				if (out_start)
					*out_start = max(m_start, r_start);
				if (out_end)
					*out_end = min(m_end, r_end);
				if (out_nid)
					*out_nid = m_nid;
				if (m_start >= r_start)
					idx_a--;
				else
					idx_b--;
				*idx = memblock_cursor(idx_a, idx_b);
				return;
			}
		}
	}
	*idx = ULLONG_MAX;
}

/*
 * Next reserved region, end inclusive. The empty placeholder of an empty list is not a
 * region: reporting it would give [0, all ones], i.e. every address reserved.
 */
void __next_reserved_mem_region(u64 *idx, phys_addr_t *out_start, phys_addr_t *out_end)
{
	struct memblock_type *type = &memblock.reserved;

	while (*idx < type->cnt) {
		struct memblock_region *r = &type->regions[*idx];
		*idx += 1;
		if (!r->size)
			continue;
		if (out_start)
			*out_start = r->base;
		if (out_end)
			*out_end = r->base + r->size - 1;
		return;
	}
	*idx = ULLONG_MAX;
}

void __next_mem_pfn_range(int *idx, int nid, unsigned long *out_start_pfn,
			  unsigned long *out_end_pfn, int *out_nid)
{
	struct memblock_type *type = &memblock.memory;
	struct memblock_region *r = nullptr;

	while (++*idx < (int)type->cnt) {
		r = &type->regions[*idx];
		if (PFN_UP(r->base) >= PFN_DOWN(r->base + r->size))
			continue;
		if (nid == MAX_NUMNODES || nid == r->nid)
			break;
	}
	if (*idx >= (int)type->cnt) {
		*idx = -1;
		return;
	}
	if (out_start_pfn)
		*out_start_pfn = PFN_UP(r->base);
	if (out_end_pfn)
		*out_end_pfn = PFN_DOWN(r->base + r->size);
	if (out_nid)
		*out_nid = r->nid;
}

/* --- finding and allocating ---------------------------------------------------------------- */

static phys_addr_t __memblock_find_range_bottom_up(phys_addr_t start, phys_addr_t end,
						   phys_addr_t size, phys_addr_t align, int nid,
						   enum memblock_flags flags)
{
	phys_addr_t this_start, this_end;
	u64 i;

	for_each_free_mem_range(i, nid, flags, &this_start, &this_end, nullptr) {
		this_start = clamp(this_start, start, end);
		this_end = clamp(this_end, start, end);
		phys_addr_t cand = round_up(this_start, align);
		if (cand >= this_start && cand < this_end && this_end - cand >= size)
			return cand;
	}
	return 0;
}

static phys_addr_t __memblock_find_range_top_down(phys_addr_t start, phys_addr_t end,
						  phys_addr_t size, phys_addr_t align, int nid,
						  enum memblock_flags flags)
{
	phys_addr_t this_start, this_end;
	u64 i;

	for_each_free_mem_range_reverse(i, nid, flags, &this_start, &this_end, nullptr) {
		this_start = clamp(this_start, start, end);
		this_end = clamp(this_end, start, end);
		if (this_end < size)
			continue;
		phys_addr_t cand = round_down(this_end - size, align);
		if (cand >= this_start)
			return cand;
	}
	return 0;
}

/* A free (unreserved) range of @size in [start, end) on @nid with @flags; 0 when none. */
phys_addr_t memblock_find_in_range_node(phys_addr_t size, phys_addr_t align, phys_addr_t start,
					phys_addr_t end, int nid, enum memblock_flags flags)
{
	if (end == MEMBLOCK_ALLOC_ACCESSIBLE || end == MEMBLOCK_ALLOC_KASAN)
		end = memblock.current_limit;
	/* The first page is never handed out. */
	start = max(start, (phys_addr_t)PAGE_SIZE);
	end = max(start, end);

	if (memblock_bottom_up())
		return __memblock_find_range_bottom_up(start, end, size, align, nid, flags);
	return __memblock_find_range_top_down(start, end, size, align, nid, flags);
}

phys_addr_t memblock_find_in_range(phys_addr_t start, phys_addr_t end, phys_addr_t size,
				   phys_addr_t align)
{
	enum memblock_flags flags = choose_memblock_flags();

	for (;;) {
		phys_addr_t ret = memblock_find_in_range_node(size, align, start, end, NUMA_NO_NODE,
							      flags);
		if (ret || !(flags & MEMBLOCK_MIRROR))
			return ret;
		pr_warn("Could not allocate %pap bytes of mirrored memory\n", &size);
		flags = flags & ~MEMBLOCK_MIRROR;
	}
}

/* Finds and reserves; the asked node first, then any node; mirrored memory first if any. */
phys_addr_t __init memblock_alloc_range_nid(phys_addr_t size, phys_addr_t align, phys_addr_t start,
					    phys_addr_t end, int nid)
{
	enum memblock_flags flags = choose_memblock_flags();

	if (WARN_ONCE(nid == MAX_NUMNODES, "Usage of MAX_NUMNODES is deprecated. Use NUMA_NO_NODE instead\n"))
		nid = NUMA_NO_NODE;

	if (!align) {
		dump_stack();
		align = SMP_CACHE_BYTES;
	}

	for (;;) {
		phys_addr_t found = memblock_find_in_range_node(size, align, start, end, nid, flags);
		if (found && !memblock_reserve(found, size))
			return found;

		if (nid != NUMA_NO_NODE) {
			found = memblock_find_in_range_node(size, align, start, end, NUMA_NO_NODE,
							    flags);
			if (found && !memblock_reserve(found, size))
				return found;
		}

		if (!(flags & MEMBLOCK_MIRROR))
			return 0;
		flags = flags & ~MEMBLOCK_MIRROR;
		pr_warn("Could not allocate %pap bytes of mirrored memory\n", &size);
	}
}

phys_addr_t __init memblock_phys_alloc_range(phys_addr_t size, phys_addr_t align, phys_addr_t start,
					     phys_addr_t end)
{
	return memblock_alloc_range_nid(size, align, start, end, NUMA_NO_NODE);
}

phys_addr_t __init memblock_phys_alloc_try_nid(phys_addr_t size, phys_addr_t align, int nid)
{
	return memblock_alloc_range_nid(size, align, 0, MEMBLOCK_ALLOC_ACCESSIBLE, nid);
}

/*
 * Below max_addr (never above the current limit), preferring [min_addr, ...) and falling back
 * to [0, ...). Returns the direct-map address or NULL.
 */
static void *__init memblock_alloc_internal(phys_addr_t size, phys_addr_t align,
					    phys_addr_t min_addr, phys_addr_t max_addr, int nid)
{
	if (max_addr > memblock.current_limit)
		max_addr = memblock.current_limit;

	phys_addr_t alloc = memblock_alloc_range_nid(size, align, min_addr, max_addr, nid);
	if (!alloc && min_addr)
		alloc = memblock_alloc_range_nid(size, align, 0, max_addr, nid);
	return alloc ? __va(alloc) : nullptr;
}

static void *__init memblock_alloc_common(const char *func, phys_addr_t size, phys_addr_t align,
					  phys_addr_t min_addr, phys_addr_t max_addr, int nid,
					  bool zero, unsigned long caller)
{
	memblock_dbg("%s: %llu bytes align=0x%llx nid=%d from=%pa max_addr=%pa %pS\n", func,
		     (unsigned long long)size, (unsigned long long)align, nid, &min_addr, &max_addr,
		     (void *)caller);
	void *ptr = memblock_alloc_internal(size, align, min_addr, max_addr, nid);
	if (ptr && zero)
		memset(ptr, 0, size);
	return ptr;
}

void *__init memblock_alloc_try_nid_raw(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
					phys_addr_t max_addr, int nid)
{
	return memblock_alloc_common(__func__, size, align, min_addr, max_addr, nid, false,
				     _RET_IP_);
}

void *__init memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
				    phys_addr_t max_addr, int nid)
{
	return memblock_alloc_common(__func__, size, align, min_addr, max_addr, nid, true, _RET_IP_);
}

/* memblock_alloc_try_nid without limits; logged under that name with the caller's address. */
void *__init memblock_alloc(phys_addr_t size, phys_addr_t align)
{
	return memblock_alloc_common("memblock_alloc_try_nid", size, align, MEMBLOCK_LOW_LIMIT,
				     MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE, true, _RET_IP_);
}

/* --- queries ---------------------------------------------------------------------------------- */

phys_addr_t memblock_phys_mem_size(void)
{
	return memblock.memory.total_size;
}

phys_addr_t memblock_reserved_size(void)
{
	return memblock.reserved.total_size;
}

/* Bytes of memory below page frame @limit_pfn (whole pages only). */
phys_addr_t memblock_mem_size(unsigned long limit_pfn)
{
	unsigned long pages = 0, start_pfn, end_pfn;
	int i;

	for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, nullptr) {
		start_pfn = min(start_pfn, limit_pfn);
		end_pfn = min(end_pfn, limit_pfn);
		pages += end_pfn - start_pfn;
	}
	return PFN_PHYS(pages);
}

phys_addr_t memblock_start_of_DRAM(void)
{
	return memblock.memory.regions[0].base;
}

phys_addr_t memblock_end_of_DRAM(void)
{
	unsigned long idx = memblock.memory.cnt - 1;
	return memblock.memory.regions[idx].base + memblock.memory.regions[idx].size;
}

/* Index of the region of @type holding @addr, or -1. */
static int memblock_search(struct memblock_type *type, phys_addr_t addr)
{
	unsigned long left = 0, right = type->cnt;

	do {
		unsigned long mid = (right + left) / 2;
		if (addr < type->regions[mid].base)
			right = mid;
		else if (addr >= type->regions[mid].base + type->regions[mid].size)
			left = mid + 1;
		else
			return (int)mid;
	} while (left < right);
	return -1;
}

bool memblock_is_reserved(phys_addr_t addr)
{
	return memblock_search(&memblock.reserved, addr) != -1;
}

bool memblock_is_memory(phys_addr_t addr)
{
	return memblock_search(&memblock.memory, addr) != -1;
}

bool memblock_is_map_memory(phys_addr_t addr)
{
	int i = memblock_search(&memblock.memory, addr);
	return i != -1 && !memblock_is_nomap(&memblock.memory.regions[i]);
}

int memblock_search_pfn_nid(unsigned long pfn, unsigned long *start_pfn, unsigned long *end_pfn)
{
	struct memblock_type *type = &memblock.memory;
	int mid = memblock_search(type, PFN_PHYS(pfn));

	if (mid == -1)
		return -1;
	*start_pfn = PFN_DOWN(type->regions[mid].base);
	*end_pfn = PFN_DOWN(type->regions[mid].base + type->regions[mid].size);
	return memblock_get_region_node(&type->regions[mid]);
}

/* True when the whole range lies in one memory region. */
bool memblock_is_region_memory(phys_addr_t base, phys_addr_t size)
{
	int idx = memblock_search(&memblock.memory, base);
	phys_addr_t end = base + memblock_cap_size(base, &size);

	if (idx == -1)
		return false;
	return memblock.memory.regions[idx].base + memblock.memory.regions[idx].size >= end;
}

/* True when any part of the range is reserved. */
bool memblock_is_region_reserved(phys_addr_t base, phys_addr_t size)
{
	return memblock_overlaps_region(&memblock.reserved, base, size);
}

void memblock_set_current_limit(phys_addr_t limit)
{
	memblock.current_limit = limit;
}

phys_addr_t memblock_get_current_limit(void)
{
	return memblock.current_limit;
}

void memblock_allow_resize(void)
{
	memblock_can_resize = 1;
}

/* --- limits ----------------------------------------------------------------------------------- */

/* The address below which @limit bytes of memory lie; all ones when there is less RAM. */
static phys_addr_t __find_max_addr(phys_addr_t limit)
{
	struct memblock_region *r;

	for_each_memblock(memory, r) {
		if (limit <= r->size)
			return r->base + limit;
		limit -= r->size;
	}
	return PHYS_ADDR_MAX;
}

void __init memblock_enforce_memory_limit(phys_addr_t limit)
{
	if (!limit)
		return;
	phys_addr_t max_addr = __find_max_addr(limit);
	if (max_addr == PHYS_ADDR_MAX)
		return;
	WARN_ON(memblock_remove_range(&memblock.memory, max_addr, PHYS_ADDR_MAX));
	WARN_ON(memblock_remove_range(&memblock.reserved, max_addr, PHYS_ADDR_MAX));
}

/* Keeps only the memory in [base, base+size) (and NOMAP regions anywhere). */
void __init memblock_cap_memory_range(phys_addr_t base, phys_addr_t size)
{
	struct memblock_type *type = &memblock.memory;
	int start_rgn, end_rgn;

	memblock_cap_size(base, &size);
	if (!size)
		return;
	if (memblock_isolate_range(type, base, size, &start_rgn, &end_rgn))
		return;

	for (int i = (int)type->cnt - 1; i >= end_rgn; i--)
		if (!memblock_is_nomap(&type->regions[i]))
			memblock_remove_region(type, i);
	for (int i = start_rgn - 1; i >= 0; i--)
		if (!memblock_is_nomap(&type->regions[i]))
			memblock_remove_region(type, i);

	WARN_ON(memblock_remove_range(&memblock.reserved, 0, base));
	WARN_ON(memblock_remove_range(&memblock.reserved, base + size, PHYS_ADDR_MAX));
}

void __init memblock_mem_limit_remove_map(phys_addr_t limit)
{
	if (!limit)
		return;
	phys_addr_t max_addr = __find_max_addr(limit);
	if (max_addr == PHYS_ADDR_MAX)
		return;
	memblock_cap_memory_range(0, max_addr);
}

/* Shrinks every memory region to whole @align units; regions left empty go. */
void __init memblock_trim_memory(phys_addr_t align)
{
	struct memblock_type *type = &memblock.memory;

	for (unsigned long i = 0; i < type->cnt; i++) {
		struct memblock_region *r = &type->regions[i];
		phys_addr_t orig_start = r->base;
		phys_addr_t orig_end = r->base + r->size;
		phys_addr_t end = round_down(orig_end, align);
		/* A start too close to the top to round up leaves nothing. */
		phys_addr_t start = orig_start > round_down(PHYS_ADDR_MAX, align)
					    ? end
					    : round_up(orig_start, align);

		if (!r->size || (start == orig_start && end == orig_end))
			continue;
		if (start < end) {
			type->total_size -= r->size - (end - start);
			r->base = start;
			r->size = end - start;
		} else {
			memblock_remove_region(type, i);
			i--;
		}
	}
}

/* --- dump and boot option ----------------------------------------------------------------- */

static void memblock_dump(struct memblock_type *type)
{
	struct memblock_region *rgn;
	unsigned long idx;

	pr_info(" %s.cnt  = 0x%lx\n", type->name, type->cnt);
	for_each_memblock_type(idx, type, rgn) {
		char nid_buf[32] = "";
		phys_addr_t base = rgn->base;
		phys_addr_t size = rgn->size;
		phys_addr_t end = base + size - 1;

		if (memblock_get_region_node(rgn) != MAX_NUMNODES)
			snprintf(nid_buf, sizeof(nid_buf), " on node %d", memblock_get_region_node(rgn));
		pr_info(" %s[%#x]\t[%pa-%pa], %pa bytes%s flags: %#x\n", type->name, (unsigned)idx,
			&base, &end, &size, nid_buf, (unsigned)rgn->flags);
	}
}

void __init __memblock_dump_all(void)
{
	pr_info("MEMBLOCK configuration:\n");
	pr_info(" memory size = %pa reserved size = %pa\n", &memblock.memory.total_size,
		&memblock.reserved.total_size);
	memblock_dump(&memblock.memory);
	memblock_dump(&memblock.reserved);
}

static int __init early_memblock(char *p)
{
	if (p && strstr(p, "debug"))
		memblock_debug = 1;
	return 0;
}
early_param("memblock", early_memblock);

/* --- hand-over to the page allocator ------------------------------------------------------ */

/* Set once free memory went to the page allocator: later requests go there. */
bool memblock_handed_over;

void reset_node_managed_pages(struct pglist_data *pgdat)
{
	for (int z = 0; z < MAX_NR_ZONES; z++)
		atomic_long_set(&pgdat->node_zones[z].managed_pages, 0);
}

void __init reset_all_zones_managed_pages(void)
{
	static bool reset_managed_pages_done;

	if (reset_managed_pages_done)
		return;
	struct pglist_data *pgdat;
	for_each_online_pgdat(pgdat)
		reset_node_managed_pages(pgdat);
	reset_managed_pages_done = true;
}

/* Releases [start, end) in the largest aligned blocks that fit, up to order 10. */
static void __init __free_pages_memory(unsigned long start, unsigned long end)
{
	while (start < end) {
		unsigned int order = start ? min(10UL, __ffs(start)) : 10;
		while (start + (1UL << order) > end)
			order--;
		memblock_free_pages(pfn_to_page(start), start, order);
		start += 1UL << order;
	}
}

static unsigned long __init __free_memory_core(phys_addr_t start, phys_addr_t end)
{
	unsigned long start_pfn = PFN_UP(start);
	unsigned long end_pfn = min((unsigned long)PFN_DOWN(end), max_low_pfn);

	if (start_pfn >= end_pfn)
		return 0;
	__free_pages_memory(start_pfn, end_pfn);
	return end_pfn - start_pfn;
}

unsigned long __init memblock_free_all(void)
{
	phys_addr_t start, end;
	unsigned long count = 0;
	u64 i;

	reset_all_zones_managed_pages();
	(void)memblock_clear_hotplug(0, -1);
	for_each_reserved_mem_region(i, &start, &end)
		reserve_bootmem_region(start, end);
	/* Ranges kept out of the direct map are not released. */
	for_each_free_mem_range(i, NUMA_NO_NODE, MEMBLOCK_NONE, &start, &end, nullptr)
		count += __free_memory_core(start, end);
	totalram_pages_add((long)count);
	memblock_handed_over = true;
	return count;
}

void __memblock_free_late(phys_addr_t base, phys_addr_t size)
{
	phys_addr_t end = base + size - 1;

	memblock_dbg("%s: [%pa-%pa] %pS\n", "__memblock_free_late", &base, &end, (void *)_RET_IP_);
	unsigned long cursor = PFN_UP(base);
	unsigned long end_pfn = PFN_DOWN(base + size);
	for (; cursor < end_pfn; cursor++) {
		memblock_free_pages(pfn_to_page(cursor), cursor, 0);
		totalram_pages_add(1);
	}
}

void __init memblock_discard(void)
{
	if (memblock.reserved.regions != memblock_reserved_init_regions) {
		phys_addr_t addr = __pa(memblock.reserved.regions);
		phys_addr_t size = PAGE_ALIGN(sizeof(struct memblock_region) * memblock.reserved.max);
		__memblock_free_late(addr, size);
	}
	if (memblock.memory.regions != memblock_memory_init_regions) {
		phys_addr_t addr = __pa(memblock.memory.regions);
		phys_addr_t size = PAGE_ALIGN(sizeof(struct memblock_region) * memblock.memory.max);
		__memblock_free_late(addr, size);
	}
}
