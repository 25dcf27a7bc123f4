/* The memory report of SysRq-m, the OOM killer and allocation failures. */
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/mmzone.h>
#include <quarn/memory-failure.h>
#include <quarn/printk.h>

void show_mem(unsigned int filter, void *nodemask)
{
	pg_data_t *pgdat;
	unsigned long total = 0, reserved = 0, highmem = 0;

	printk("Mem-Info:\n");
	show_free_areas(filter, (nodemask_t *)nodemask);

	for_each_online_pgdat(pgdat) {
		for (int zoneid = 0; zoneid < MAX_NR_ZONES; zoneid++) {
			struct zone *zone = &pgdat->node_zones[zoneid];
			if (!populated_zone(zone))
				continue;
			total += zone->present_pages;
			reserved += zone->present_pages - zone_managed_pages(zone);
			if (zoneid == ZONE_MOVABLE)
				highmem += zone->present_pages;
		}
	}
	printk("%lu pages RAM\n", total);
	printk("%lu pages HighMem/MovableOnly\n", highmem);
	printk("%lu pages reserved\n", reserved);
	printk("%lu pages cma reserved\n", totalcma_pages);
	printk("%lu pages hwpoisoned\n", (unsigned long)atomic_long_read(&num_poisoned_pages));
}
