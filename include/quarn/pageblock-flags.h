/* The four flag bits of each 512-page pageblock: migrate type and compaction skip hint. */
#pragma once
#include <quarn/types.h>

struct page;

enum pageblock_bits {
	PB_migrate = 0,
	PB_migrate_end = PB_migrate + 3 - 1, /* 3 bits of migrate type */
	PB_migrate_skip,                     /* compaction skip hint */
	NR_PAGEBLOCK_BITS
};

constexpr unsigned int pageblock_order = 9;
constexpr unsigned long pageblock_nr_pages = 1UL << pageblock_order;
constexpr unsigned long MIGRATETYPE_MASK = (1UL << (PB_migrate_end + 1)) - 1;

unsigned long get_pfnblock_flags_mask(struct page *page, unsigned long pfn,
				      unsigned long end_bitidx, unsigned long mask);
void set_pfnblock_flags_mask(struct page *page, unsigned long flags, unsigned long pfn,
			     unsigned long end_bitidx, unsigned long mask);

static inline bool get_pageblock_skip(struct page *page, unsigned long pfn)
{
	return get_pfnblock_flags_mask(page, pfn, PB_migrate_skip, 1);
}
static inline void set_pageblock_skip(struct page *page, unsigned long pfn)
{
	set_pfnblock_flags_mask(page, 1, pfn, PB_migrate_skip, 1);
}
static inline void clear_pageblock_skip(struct page *page, unsigned long pfn)
{
	set_pfnblock_flags_mask(page, 0, pfn, PB_migrate_skip, 1);
}
