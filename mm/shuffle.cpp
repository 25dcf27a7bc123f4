/*
 * Free-list shuffling: order-10 blocks are added at a random end of their list and, at the end
 * of boot, swapped around within each zone, so that physical addresses handed out are less
 * predictable.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/kstrtox.h>
#include <quarn/bootsteps.h>
#include <quarn/mm.h>
#include <quarn/moduleparam.h>
#include <quarn/sched.h>
#include "internal.h"
#include <quarn/random.h>

#ifdef MODULE_PARAM_PREFIX
#undef MODULE_PARAM_PREFIX
#endif
#define MODULE_PARAM_PREFIX "page_alloc."

enum : unsigned long {
	SHUFFLE_ENABLE = 0,        /* bit 0: enabled */
	SHUFFLE_FORCE_DISABLE = 1, /* bit 1: disabled for good */
};
static unsigned long shuffle_state;
static bool page_alloc_shuffle_key;

bool shuffle_enabled(void)
{
	return READ_ONCE(page_alloc_shuffle_key);
}

/* ctl 0 enables, 1 disables for good. */
void page_alloc_shuffle(int ctl)
{
	if (ctl == SHUFFLE_FORCE_DISABLE)
		set_bit(SHUFFLE_FORCE_DISABLE, &shuffle_state);
	if (test_bit(SHUFFLE_FORCE_DISABLE, &shuffle_state)) {
		if (test_and_clear_bit(SHUFFLE_ENABLE, &shuffle_state))
			WRITE_ONCE(page_alloc_shuffle_key, false);
	} else if (ctl == SHUFFLE_ENABLE && !test_and_set_bit(SHUFFLE_ENABLE, &shuffle_state)) {
		WRITE_ONCE(page_alloc_shuffle_key, true);
	}
}

/* The module parameter "page_alloc.shuffle" (a boolean, read-only once booted). */
int shuffle_store(const char *val, const struct kernel_param *kp)
{
	bool enable;
	int ret = kstrtobool(val, &enable);

	if (ret)
		return ret;
	page_alloc_shuffle(enable ? SHUFFLE_ENABLE : SHUFFLE_FORCE_DISABLE);
	return 0;
}

int shuffle_show(char *buffer, const struct kernel_param *kp)
{
	return sprintf(buffer, "%c\n", test_bit(SHUFFLE_ENABLE, &shuffle_state) ? 'Y' : 'N');
}

static const struct kernel_param_ops shuffle_param_ops = {
	.flags = 0, .set = shuffle_store, .get = shuffle_show, .free = nullptr,
};
module_param_cb(shuffle, &shuffle_param_ops, nullptr, 0400);

static u64 shuffle_random_u64(void)
{
	u64 v;
	get_random_bytes(&v, sizeof(v));
	return v;
}

void add_to_free_area_random(struct page *page, struct free_area *area, int migratetype)
{
	static u64 rand;
	static u8 rand_bits;

	/* One random bit per block; the store is refilled 64 bits at a time. */
	if (rand_bits == 0) {
		rand_bits = 64;
		rand = shuffle_random_u64();
	}
	if (rand & 1)
		add_to_free_area(page, area, migratetype);
	else
		add_to_free_area_tail(page, area, migratetype);
	rand_bits--;
	rand >>= 1;
}

/* A free order-10 block of this zone heading at pfn, or null. */
static struct page *shuffle_valid_page(unsigned long pfn, unsigned int order)
{
	struct page *page = pfn_to_online_page(pfn);

	if (!page)
		return nullptr;
	if (!PageBuddy(page))
		return nullptr;
	if (buddy_order(page) != order)
		return nullptr;
	return page;
}

void __shuffle_zone(struct zone *z)
{
	const unsigned int order = MAX_ORDER - 1;
	const unsigned long order_pages = 1UL << order;
	unsigned long start_pfn = z->zone_start_pfn;
	unsigned long end_pfn = zone_end_pfn(z);
	unsigned long flags;

	if (!z->spanned_pages)
		return;
	local_irq_save(flags);
	zone_lock(z);
	start_pfn = ALIGN(start_pfn, order_pages);
	for (unsigned long i = start_pfn; i < end_pfn; i += order_pages) {
		struct page *page_i = shuffle_valid_page(i, order);
		struct page *page_j = nullptr;
		unsigned long j = 0;
		if (!page_i || page_zone(page_i) != z)
			continue;

		for (int retry = 0; retry < 10; retry++) {
			j = z->zone_start_pfn +
			    ALIGN_DOWN(shuffle_random_u64() % z->spanned_pages, order_pages);
			page_j = shuffle_valid_page(j, order);
			if (page_j && page_j != page_i && page_zone(page_j) == z)
				break;
			page_j = nullptr;
		}
		if (!page_j) {
			pr_debug("%s: failed to swap %#lx\n", "__shuffle_zone", i);
			continue;
		}
		int migratetype = get_pageblock_migratetype(page_i);
		if (get_pageblock_migratetype(page_j) != migratetype) {
			pr_debug("%s: migratetype mismatch %#lx\n", "__shuffle_zone", i);
			continue;
		}
		/* Swap the two blocks' places in their list. */
		struct list_head *entry1 = &page_i->lru, *entry2 = &page_j->lru;
		struct list_head *pos = entry2->prev;
		list_del(entry2);
		list_replace(entry1, entry2);
		if (pos == entry1)
			pos = entry2;
		list_add(entry1, pos);
		pr_debug("%s: swap: %#lx -> %#lx\n", "__shuffle_zone", i, j);

		/* Every hundred blocks, let others have the zone and the CPU. */
		if (!(i % (100 * order_pages))) {
			zone_unlock(z);
			local_irq_restore(flags);
			cond_resched();
			local_irq_save(flags);
			zone_lock(z);
		}
	}
	zone_unlock(z);
	local_irq_restore(flags);
}

void __shuffle_free_memory(pg_data_t *pgdat)
{
	for (int z = 0; z < MAX_NR_ZONES; z++)
		__shuffle_zone(&pgdat->node_zones[z]);
}
