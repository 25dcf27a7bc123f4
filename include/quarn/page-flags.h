/* Page flag bits, page types and compound-page helpers of the page descriptor. */
#pragma once
#include <quarn/types.h>
#include <quarn/bitops.h>
#include <quarn/atomic.h>
#include <quarn/mm_types.h>

enum pageflags {
	PG_locked = 0,
	PG_referenced = 1,
	PG_uptodate = 2,
	PG_dirty = 3,
	PG_lru = 4,
	PG_active = 5,
	PG_workingset = 6,
	PG_waiters = 7,
	PG_error = 8,
	PG_slab = 9,
	PG_owner_priv_1 = 10,
	PG_arch_1 = 11,
	PG_reserved = 12,
	PG_private = 13,
	PG_private_2 = 14,
	PG_writeback = 15,
	PG_head = 16,
	PG_mappedtodisk = 17,
	PG_reclaim = 18,
	PG_swapbacked = 19,
	PG_unevictable = 20,
	PG_mlocked = 21,
	PG_uncached = 22,
	PG_hwpoison = 23,
	PG_young = 24,
	PG_idle = 25,
	__NR_PAGEFLAGS = 26,

	PG_checked = PG_owner_priv_1,
	PG_swapcache = PG_owner_priv_1,
	PG_pinned = PG_owner_priv_1,
	PG_foreign = PG_owner_priv_1,
	PG_xen_remapped = PG_owner_priv_1,
	PG_savepinned = PG_dirty,
	PG_fscache = PG_private_2,
	PG_double_map = PG_private_2,
	PG_slob_free = PG_private,
	PG_isolated = PG_reclaim,
};

/* Layout of the rest of the flag word: bits 30-50 last cpupid, 51-53 zone, 54-63 node. */
constexpr int LAST_CPUPID_PGSHIFT = 30;
constexpr int LAST_CPUPID_SHIFT = 21;
constexpr unsigned long LAST_CPUPID_MASK = (1UL << LAST_CPUPID_SHIFT) - 1;
constexpr int ZONES_PGSHIFT = 51;
constexpr int ZONES_WIDTH = 3;
constexpr unsigned long ZONES_MASK = (1UL << ZONES_WIDTH) - 1;
constexpr int NODES_PGSHIFT = 54;
constexpr int NODES_WIDTH = 10;
constexpr unsigned long NODES_MASK = (1UL << NODES_WIDTH) - 1;

/* A page being freed must carry none of these. */
constexpr unsigned long PAGE_FLAGS_CHECK_AT_FREE =
	1UL << PG_locked | 1UL << PG_lru | 1UL << PG_active | 1UL << PG_slab | 1UL << PG_reserved |
	1UL << PG_private | 1UL << PG_private_2 | 1UL << PG_writeback | 1UL << PG_unevictable |
	1UL << PG_mlocked;
/* Cleared when a page is freed (hardware poison survives), and absent from any new page. */
constexpr unsigned long PAGE_FLAGS_CHECK_AT_PREP = ((1UL << __NR_PAGEFLAGS) - 1);
constexpr unsigned long PAGE_FLAGS_PREP_CLEAR = PAGE_FLAGS_CHECK_AT_PREP & ~(1UL << PG_hwpoison);

static inline bool PageFlag(const struct page *page, enum pageflags f)
{
	return test_bit(f, &page->flags);
}

#define __PAGEFLAG_ACCESSORS(uname, lname)                                                      \
	static inline bool Page##uname(const struct page *page) { return test_bit(PG_##lname, &page->flags); } \
	static inline void SetPage##uname(struct page *page) { set_bit(PG_##lname, &page->flags); }     \
	static inline void ClearPage##uname(struct page *page) { clear_bit(PG_##lname, &page->flags); } \
	static inline void __SetPage##uname(struct page *page) { __set_bit(PG_##lname, &page->flags); } \
	static inline void __ClearPage##uname(struct page *page) { __clear_bit(PG_##lname, &page->flags); } \
	static inline bool TestSetPage##uname(struct page *page) { return test_and_set_bit(PG_##lname, &page->flags); } \
	static inline bool TestClearPage##uname(struct page *page) { return test_and_clear_bit(PG_##lname, &page->flags); }

__PAGEFLAG_ACCESSORS(Referenced, referenced)
__PAGEFLAG_ACCESSORS(LRU, lru)
__PAGEFLAG_ACCESSORS(Active, active)
__PAGEFLAG_ACCESSORS(Workingset, workingset)
__PAGEFLAG_ACCESSORS(Waiters, waiters)
__PAGEFLAG_ACCESSORS(Error, error)
__PAGEFLAG_ACCESSORS(Slab, slab)
__PAGEFLAG_ACCESSORS(Reserved, reserved)
__PAGEFLAG_ACCESSORS(Private, private)
__PAGEFLAG_ACCESSORS(Private2, private_2)
__PAGEFLAG_ACCESSORS(Writeback, writeback)
__PAGEFLAG_ACCESSORS(Head, head)
__PAGEFLAG_ACCESSORS(MappedToDisk, mappedtodisk)
__PAGEFLAG_ACCESSORS(Reclaim, reclaim)
__PAGEFLAG_ACCESSORS(Unevictable, unevictable)
__PAGEFLAG_ACCESSORS(Mlocked, mlocked)
__PAGEFLAG_ACCESSORS(HWPoison, hwpoison)
__PAGEFLAG_ACCESSORS(Idle, idle)
__PAGEFLAG_ACCESSORS(DoubleMap, double_map)
__PAGEFLAG_ACCESSORS(SwapCache, swapcache)
#undef __PAGEFLAG_ACCESSORS

/* Compound pages: tails point at their head with bit 0 set. */
static inline bool PageTail(const struct page *page)
{
	return READ_ONCE(page->compound_head) & 1;
}
static inline struct page *compound_head(struct page *page)
{
	unsigned long head = READ_ONCE(page->compound_head);
	return (head & 1) ? (struct page *)(head - 1) : page;
}
/*
 * The lock, up-to-date, dirty and swap-backed bits of a compound page live in its head: a tail given to
 * these accessors stands for the whole page (page-cache lookups hand out tails of huge pages).
 * The non-atomic __Set/__Clear forms are for pages nobody else sees yet (heads or small pages):
 * they touch the page given, whose first word may still hold a stale value from its last use.
 */
#define __PAGEFLAG_ACCESSORS_HEAD(uname, lname)                                                 \
	static inline bool Page##uname(const struct page *page)                                   \
	{ return test_bit(PG_##lname, &compound_head((struct page *)page)->flags); }              \
	static inline void SetPage##uname(struct page *page) { set_bit(PG_##lname, &compound_head(page)->flags); } \
	static inline void ClearPage##uname(struct page *page) { clear_bit(PG_##lname, &compound_head(page)->flags); } \
	static inline void __SetPage##uname(struct page *page) { __set_bit(PG_##lname, &page->flags); } \
	static inline void __ClearPage##uname(struct page *page) { __clear_bit(PG_##lname, &page->flags); } \
	static inline bool TestSetPage##uname(struct page *page) { return test_and_set_bit(PG_##lname, &compound_head(page)->flags); } \
	static inline bool TestClearPage##uname(struct page *page) { return test_and_clear_bit(PG_##lname, &compound_head(page)->flags); }
__PAGEFLAG_ACCESSORS_HEAD(Locked, locked)
__PAGEFLAG_ACCESSORS_HEAD(Uptodate, uptodate)
__PAGEFLAG_ACCESSORS_HEAD(Dirty, dirty)
__PAGEFLAG_ACCESSORS_HEAD(SwapBacked, swapbacked)
#undef __PAGEFLAG_ACCESSORS_HEAD
static inline bool PageCompound(const struct page *page)
{
	return PageHead(page) || PageTail(page);
}
static inline void set_compound_head(struct page *page, struct page *head)
{
	WRITE_ONCE(page->compound_head, (unsigned long)head + 1);
}
static inline void clear_compound_head(struct page *page)
{
	WRITE_ONCE(page->compound_head, 0UL);
}
static inline unsigned int compound_order(struct page *page)
{
	return PageHead(page) ? page[1].compound_order : 0;
}

/* Compound destructors: index into the destructor table. */
enum compound_dtor_id {
	NULL_COMPOUND_DTOR = 0,
	COMPOUND_PAGE_DTOR = 1,
	HUGETLB_PAGE_DTOR = 2,
	TRANSHUGE_PAGE_DTOR = 3,
	NR_COMPOUND_DTORS,
};
/* Stored in every tail page's mapping. */
#define TAIL_MAPPING ((struct address_space *)0xdead000000000400UL)

/*
 * Page types live in page_type while it reads 0xfxxxxxxx; a type is present when its bit is
 * clear, so an unmapped page (all ones) has none.
 */
constexpr unsigned int PAGE_TYPE_BASE = 0xf0000000;
constexpr unsigned int PG_buddy = 0x00000080;
constexpr unsigned int PG_offline = 0x00000100;
constexpr unsigned int PG_kmemcg = 0x00000200;

static inline bool page_has_type(const struct page *page)
{
	return (int)page->page_type < -0x10000; /* (int)PAGE_MAPCOUNT_RESERVE */
}
static inline bool PageType(const struct page *page, unsigned int flag)
{
	return (page->page_type & (PAGE_TYPE_BASE | flag)) == PAGE_TYPE_BASE;
}
static inline bool PageBuddy(const struct page *page) { return PageType(page, PG_buddy); }
static inline void __SetPageBuddy(struct page *page) { page->page_type &= ~PG_buddy; }
static inline void __ClearPageBuddy(struct page *page) { page->page_type |= PG_buddy; }
/* Logically offline: the page is given away (to a balloon's host), not to be touched. */
static inline bool PageOffline(const struct page *page) { return PageType(page, PG_offline); }
static inline void __SetPageOffline(struct page *page) { page->page_type &= ~PG_offline; }
static inline void __ClearPageOffline(struct page *page) { page->page_type |= PG_offline; }
static inline bool PageKmemcg(const struct page *page) { return PageType(page, PG_kmemcg); }
static inline void __SetPageKmemcg(struct page *page) { page->page_type &= ~PG_kmemcg; }
static inline void __ClearPageKmemcg(struct page *page) { page->page_type |= PG_kmemcg; }

/* mapping tag bits: 01 anonymous, 10 movable non-LRU, 11 merged anonymous. */
constexpr unsigned long PAGE_MAPPING_ANON = 0x1;
constexpr unsigned long PAGE_MAPPING_MOVABLE = 0x2;
constexpr unsigned long PAGE_MAPPING_FLAGS = 0x3;

static inline bool PageAnon(struct page *page)
{
	page = compound_head(page);
	return ((unsigned long)page->mapping & PAGE_MAPPING_ANON) != 0;
}
static inline bool __PageMovable(const struct page *page)
{
	return ((unsigned long)page->mapping & PAGE_MAPPING_FLAGS) == PAGE_MAPPING_MOVABLE;
}

/* The page was taken from the reserves without a watermark test. */
static inline bool page_is_pfmemalloc(const struct page *page)
{
	return page->index == ~0UL;
}
static inline void set_page_pfmemalloc(struct page *page) { page->index = ~0UL; }
static inline void clear_page_pfmemalloc(struct page *page) { page->index = 0; }
