/*
 * Page initialisation and poisoning: which pages come back cleared under each combination of
 * "init_on_alloc", "init_on_free" and "page_poison", what kernel_poison_pages writes, and the
 * "page_alloc.shuffle" parameter whose "off" is final. Boots with several command lines run
 * the same cases; each case reads the switches and states what must follow from them.
 */
#include <quarn/ktest.h>
#include <quarn/mm.h>
#include <quarn/gfp.h>
#include <quarn/string.h>
#include <asm/irqflags.h>
#include "../../mm/internal.h"

static bool page_filled_with(const struct page *page, u8 byte)
{
	const u8 *p = (const u8 *)page_address(const_cast<struct page *>(page));
	for (size_t i = 0; i < PAGE_SIZE; i++)
		if (p[i] != byte)
			return false;
	return true;
}

/*
 * A page freed and allocated again at once (interrupts off: it stays first on this CPU's
 * list) is cleared exactly when the switches say: freed pages are zeroed by poisoning or by
 * init_on_free, and otherwise init_on_alloc or __GFP_ZERO clears it on the way out.
 */
static void reused_page_is_cleared_as_the_switches_say(struct ktest *t)
{
	const bool prezeroed = page_poisoning_enabled() || init_on_free;
	static const struct {
		gfp_t gfp;
		const char *name;
	} cases[] = {
		{ GFP_ATOMIC, "plain" },
		{ GFP_ATOMIC | __GFP_ZERO, "__GFP_ZERO" },
	};
	for (const auto &c : cases) {
		const bool cleared = prezeroed || init_on_alloc || (c.gfp & __GFP_ZERO);
		unsigned long flags;
		local_irq_save(flags);
		struct page *first = alloc_pages(GFP_ATOMIC, 0);
		struct page *again = nullptr;
		bool zero = false, kept = false;
		if (first) {
			memset(page_address(first), 0x5a, PAGE_SIZE);
			__free_pages(first, 0);
			again = alloc_pages(c.gfp, 0);
			if (again) {
				zero = page_filled_with(again, 0);
				kept = page_filled_with(again, 0x5a);
				__free_pages(again, 0);
			}
		}
		local_irq_restore(flags);
		KASSERT_TRUE(t, first && again);
		KASSERT_EQ(t, again, first);
		if (cleared ? !zero : !kept)
			ktest_fail(t, __FILE__, __LINE__,
				   "%s (poison %d, init_on_free %d, init_on_alloc %d): page %s", c.name,
				   page_poisoning_enabled(), init_on_free, init_on_alloc,
				   zero ? "cleared" : kept ? "left as it was" : "changed otherwise");
	}
}

/* Freeing writes the poison (zero) when poisoning is on; allocating never writes. */
static void poison_is_written_on_free_only(struct ktest *t)
{
	struct page *page = alloc_pages(GFP_KERNEL, 1);
	KASSERT_TRUE(t, page != nullptr);
	memset(page_address(page), 0x77, 2 * PAGE_SIZE);

	kernel_poison_pages(page, 2, 1);
	KEXPECT_TRUE(t, page_filled_with(page, 0x77));
	KEXPECT_TRUE(t, page_filled_with(page + 1, 0x77));

	kernel_poison_pages(page, 1, 0);
	const u8 expect = page_poisoning_enabled() ? 0x00 : 0x77;
	KEXPECT_TRUE(t, page_filled_with(page, expect));
	KEXPECT_TRUE(t, page_filled_with(page + 1, 0x77)); /* only numpages pages */
	__free_pages(page, 1);
}

/* "page_alloc.shuffle": on, off, then on again stays off for good, and reads "N". */
static void shuffle_off_is_final(struct ktest *t)
{
	char buf[8];
	const bool was = shuffle_enabled();

	KEXPECT_EQ(t, shuffle_store("maybe", nullptr), -EINVAL);
	KEXPECT_EQ(t, shuffle_enabled(), was);
	KEXPECT_EQ(t, shuffle_show(buf, nullptr), 2);
	KEXPECT_STREQ(t, buf, was ? "Y\n" : "N\n");

	/* Turned on at boot by "page_alloc.shuffle=1" (see the registration) or here. */
	KEXPECT_EQ(t, shuffle_store("1", nullptr), 0);
	KEXPECT_TRUE(t, shuffle_enabled());
	KEXPECT_EQ(t, shuffle_show(buf, nullptr), 2);
	KEXPECT_STREQ(t, buf, "Y\n");

	KEXPECT_EQ(t, shuffle_store("0", nullptr), 0);
	KEXPECT_FALSE(t, shuffle_enabled());
	KEXPECT_EQ(t, shuffle_store("y", nullptr), 0);
	KEXPECT_FALSE(t, shuffle_enabled());
	KEXPECT_EQ(t, shuffle_show(buf, nullptr), 2);
	KEXPECT_STREQ(t, buf, "N\n");
}

/* Sum and count of the order-10 free blocks of a zone, under its lock. */
static void top_order_blocks(struct zone *z, unsigned long *count, unsigned long *pfn_sum)
{
	*count = *pfn_sum = 0;
	zone_lock_irqsave_guard g(z);
	struct free_area *area = &z->free_area[MAX_ORDER - 1];
	for (int mt = 0; mt < MIGRATE_TYPES; mt++) {
		struct list_head *pos;
		list_for_each(pos, &area->free_list[mt]) {
			(*count)++;
			*pfn_sum += page_to_pfn(list_entry(pos, struct page, lru));
		}
	}
}

/* Shuffling a zone moves blocks within their lists and loses or adds none. */
static void shuffle_zone_keeps_every_block(struct ktest *t)
{
	int checked = 0;
	for (int i = 0; i < MAX_NR_ZONES; i++) {
		struct zone *z = &NODE_DATA(0)->node_zones[i];
		if (!populated_zone(z))
			continue;
		unsigned long n0, s0, n1, s1;
		top_order_blocks(z, &n0, &s0);
		__shuffle_zone(z);
		top_order_blocks(z, &n1, &s1);
		KEXPECT_EQ(t, n1, n0);
		KEXPECT_EQ(t, s1, s0);
		checked += n0 >= 2;
	}
	KEXPECT_GT(t, checked, 0);
}

KTEST_SUITE(page_init, KTEST_CASE(reused_page_is_cleared_as_the_switches_say),
	    KTEST_CASE(poison_is_written_on_free_only), KTEST_CASE(shuffle_off_is_final),
	    KTEST_CASE(shuffle_zone_keeps_every_block));

/* Booted with "page_alloc.shuffle=1 page_alloc.shuffle=0 page_alloc.shuffle=1". */
static void shuffle_off_on_the_command_line_is_final(struct ktest *t)
{
	char buf[8];
	KEXPECT_FALSE(t, shuffle_enabled());
	KEXPECT_EQ(t, shuffle_show(buf, nullptr), 2);
	KEXPECT_STREQ(t, buf, "N\n");
	KEXPECT_EQ(t, shuffle_store("1", nullptr), 0);
	KEXPECT_FALSE(t, shuffle_enabled());
}

KTEST_SUITE(page_init_shuffle_off, KTEST_CASE(shuffle_off_on_the_command_line_is_final));
