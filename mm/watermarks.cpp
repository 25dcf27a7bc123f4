/*
 * Zone watermarks, lowmem reserves, the reserve totals and node-reclaim thresholds, the
 * allocator's tunables, and the mask of allocation flags permitted during suspend.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/mm.h>
#include <quarn/spinlock.h>
#include "internal.h"
#include <quarn/khugepaged.h>

int min_free_kbytes = 1024;
int user_min_free_kbytes = -1;
int watermark_scale_factor = 10;
int watermark_boost_factor;
int sysctl_lowmem_reserve_ratio[MAX_NR_ZONES] = { 256, 256, 32, 0, 0 };
int sysctl_min_unmapped_ratio = 1;
int sysctl_min_slab_ratio = 5;
unsigned long totalreserve_pages;
static gfp_t saved_gfp_mask;

/* (x / 10000) * factor without overflowing the product. */
static unsigned long mult_frac_10000(unsigned long x, unsigned long factor)
{
	return (x / 10000) * factor + (x % 10000) * factor / 10000;
}

void calculate_totalreserve_pages(void)
{
	struct pglist_data *pgdat;
	unsigned long reserve_pages = 0;

	for_each_online_pgdat(pgdat) {
		pgdat->totalreserve_pages = 0;
		for (int i = 0; i < MAX_NR_ZONES; i++) {
			struct zone *zone = pgdat->node_zones + i;
			long max = 0;
			unsigned long managed_pages = zone_managed_pages(zone);

			/* The largest reserve any higher zone asks of this one. */
			for (int j = i; j < MAX_NR_ZONES; j++)
				if (zone->lowmem_reserve[j] > max)
					max = zone->lowmem_reserve[j];
			unsigned long total = (unsigned long)max + high_wmark_pages(zone);
			if (total > managed_pages)
				total = managed_pages;
			pgdat->totalreserve_pages += total;
			reserve_pages += total;
		}
	}
	totalreserve_pages = reserve_pages;
}

void setup_per_zone_lowmem_reserve(void)
{
	struct pglist_data *pgdat;

	for_each_online_pgdat(pgdat) {
		for (int j = 0; j < MAX_NR_ZONES; j++) {
			struct zone *zone = pgdat->node_zones + j;
			unsigned long managed_pages = zone_managed_pages(zone);

			zone->lowmem_reserve[j] = 0;
			for (int idx = j - 1; idx >= 0; idx--) {
				struct zone *lower_zone = pgdat->node_zones + idx;
				if (sysctl_lowmem_reserve_ratio[idx] < 1) {
					sysctl_lowmem_reserve_ratio[idx] = 0;
					lower_zone->lowmem_reserve[j] = 0;
				} else {
					lower_zone->lowmem_reserve[j] =
						(long)(managed_pages / (unsigned long)sysctl_lowmem_reserve_ratio[idx]);
				}
				managed_pages += zone_managed_pages(lower_zone);
			}
		}
	}
	calculate_totalreserve_pages();
}

static DEFINE_SPINLOCK(wmark_lock);

static void __setup_per_zone_wmarks(void)
{
	unsigned long pages_min = (unsigned long)min_free_kbytes >> (PAGE_SHIFT - 10);
	unsigned long lowmem_pages = 0;
	struct zone *zone;

	for_each_zone(zone)
		lowmem_pages += zone_managed_pages(zone);

	for_each_zone(zone) {
		zone_lock_irqsave_guard guard(zone);
		u64 tmp = (u64)pages_min * zone_managed_pages(zone);
		tmp = lowmem_pages ? tmp / lowmem_pages : 0;
		zone->_watermark[WMARK_MIN] = (unsigned long)tmp;

		/* The gap grows with the zone, but is at least a quarter of the minimum. */
		tmp = max(tmp >> 2, (u64)mult_frac_10000(zone_managed_pages(zone),
							 (unsigned long)watermark_scale_factor));
		zone->_watermark[WMARK_LOW] = zone->_watermark[WMARK_MIN] + (unsigned long)tmp;
		zone->_watermark[WMARK_HIGH] = zone->_watermark[WMARK_MIN] + (unsigned long)tmp * 2;
		zone->watermark_boost = 0;
	}
	calculate_totalreserve_pages();
}

void setup_per_zone_wmarks(void)
{
	spin_guard guard(&wmark_lock);
	__setup_per_zone_wmarks();
}

static void setup_min_unmapped_ratio(void)
{
	struct pglist_data *pgdat;
	struct zone *zone;

	for_each_online_pgdat(pgdat)
		pgdat->min_unmapped_pages = 0;
	for_each_zone(zone)
		zone->zone_pgdat->min_unmapped_pages +=
			(zone_managed_pages(zone) * (unsigned long)sysctl_min_unmapped_ratio) / 100;
}

static void setup_min_slab_ratio(void)
{
	struct pglist_data *pgdat;
	struct zone *zone;

	for_each_online_pgdat(pgdat)
		pgdat->min_slab_pages = 0;
	for_each_zone(zone)
		zone->zone_pgdat->min_slab_pages +=
			(zone_managed_pages(zone) * (unsigned long)sysctl_min_slab_ratio) / 100;
}

static unsigned long int_sqrt_ul(unsigned long x)
{
	unsigned long r = 0, bit = 1UL << 62;

	while (bit > x)
		bit >>= 2;
	while (bit) {
		if (x >= r + bit) {
			x -= r + bit;
			r = (r >> 1) + bit;
		} else {
			r >>= 1;
		}
		bit >>= 2;
	}
	return r;
}

int init_per_zone_wmark_min(void)
{
	unsigned long lowmem_kbytes = nr_free_buffer_pages() * (PAGE_SIZE >> 10);
	int new_min_free_kbytes = (int)int_sqrt_ul(lowmem_kbytes * 16);

	if (new_min_free_kbytes > user_min_free_kbytes) {
		min_free_kbytes = clamp(new_min_free_kbytes, 128, 65536);
	} else {
		pr_warn("min_free_kbytes is not updated to %d because user defined value %d is preferred\n",
			new_min_free_kbytes, user_min_free_kbytes);
	}
	setup_per_zone_wmarks();
	refresh_zone_stat_thresholds();
	setup_per_zone_lowmem_reserve();
	setup_min_unmapped_ratio();
	setup_min_slab_ratio();
	khugepaged_min_free_kbytes_update();
	return 0;
}
postcore_initcall(init_per_zone_wmark_min);

/* Writes of the tunables; each returns 0 or -EINVAL and applies the change. */
int min_free_kbytes_set(int value)
{
	if (value < 0)
		return -EINVAL;
	min_free_kbytes = value;
	user_min_free_kbytes = value;
	setup_per_zone_wmarks();
	return 0;
}

int watermark_scale_factor_set(int value)
{
	if (value < 1 || value > 1000)
		return -EINVAL;
	watermark_scale_factor = value;
	setup_per_zone_wmarks();
	return 0;
}

int watermark_boost_factor_set(int value)
{
	if (value < 0)
		return -EINVAL;
	watermark_boost_factor = value;
	return 0;
}

int min_unmapped_ratio_set(int value)
{
	if (value < 0 || value > 100)
		return -EINVAL;
	sysctl_min_unmapped_ratio = value;
	setup_min_unmapped_ratio();
	return 0;
}

int min_slab_ratio_set(int value)
{
	if (value < 0 || value > 100)
		return -EINVAL;
	sysctl_min_slab_ratio = value;
	setup_min_slab_ratio();
	return 0;
}

/* Suspend: while storage goes down, no allocation may start I/O. */
void pm_restrict_gfp_mask(void)
{
	WARN_ON(saved_gfp_mask);
	saved_gfp_mask = gfp_allowed_mask;
	gfp_allowed_mask &= ~(__GFP_IO | __GFP_FS);
}

void pm_restore_gfp_mask(void)
{
	if (saved_gfp_mask) {
		gfp_allowed_mask = saved_gfp_mask;
		saved_gfp_mask = 0;
	}
}
