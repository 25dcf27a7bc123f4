/* /proc/pagetypeinfo: free-list lengths per migrate type and page blocks per type. */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/mm.h>
#include <quarn/mmzone.h>
#include <quarn/pageblock-flags.h>
#include <quarn/proc_fs.h>
#include <quarn/seq_file.h>
#include <quarn/sched.h>

/* Longer free lists are shown as ">100000": counting them all would hold the zone lock too long. */
constexpr unsigned long FREE_LIST_COUNT_CAP = 100000;

static void pagetypeinfo_showfree(struct seq_file *m)
{
	seq_printf(m, "%-43s ", "Free pages count per migrate type at order");
	for (unsigned int order = 0; order < MAX_ORDER; ++order)
		seq_printf(m, "%6u ", order);
	seq_putc(m, '\n');
	struct zone *zone;
	for_each_populated_zone(zone) {
		for (int mtype = 0; mtype < MIGRATE_TYPES; mtype++) {
			seq_printf(m, "Node %4d, zone %8s, type %12s ", zone_to_nid(zone), zone->name,
				   migratetype_names[mtype]);
			for (unsigned int order = 0; order < MAX_ORDER; ++order) {
				unsigned long freecount = 0, flags;
				bool overflow = false;
				struct list_head *curr;
				spin_lock_irqsave(&zone->lock, flags);
				list_for_each(curr, &zone->free_area[order].free_list[mtype]) {
					if (++freecount >= FREE_LIST_COUNT_CAP) {
						overflow = true;
						break;
					}
				}
				spin_unlock_irqrestore(&zone->lock, flags);
				seq_printf(m, "%s%6lu ", overflow ? ">" : "", freecount);
				cond_resched();
			}
			seq_putc(m, '\n');
		}
	}
}

static void pagetypeinfo_showblockcount(struct seq_file *m)
{
	seq_printf(m, "\n%-23s", "Number of blocks type ");
	for (int mtype = 0; mtype < MIGRATE_TYPES; mtype++)
		seq_printf(m, "%12s ", migratetype_names[mtype]);
	seq_putc(m, '\n');
	struct zone *zone;
	for_each_populated_zone(zone) {
		unsigned long count[MIGRATE_TYPES] = {};
		unsigned long end_pfn = zone_end_pfn(zone), flags;
		spin_lock_irqsave(&zone->lock, flags);
		for (unsigned long pfn = zone->zone_start_pfn; pfn < end_pfn; pfn += pageblock_nr_pages) {
			struct page *page = pfn_to_online_page(pfn);
			if (!page || page_zone(page) != zone)
				continue;
			int mtype = get_pageblock_migratetype(page);
			if (mtype >= 0 && mtype < MIGRATE_TYPES)
				count[mtype]++;
		}
		spin_unlock_irqrestore(&zone->lock, flags);
		seq_printf(m, "Node %d, zone %8s ", zone_to_nid(zone), zone->name);
		for (int mtype = 0; mtype < MIGRATE_TYPES; mtype++)
			seq_printf(m, "%12lu ", count[mtype]);
		seq_putc(m, '\n');
	}
}

static int pagetypeinfo_show(struct seq_file *m, void *arg)
{
	seq_printf(m, "Page block order: %d\n", (int)pageblock_order);
	seq_printf(m, "Pages per block:  %lu\n", pageblock_nr_pages);
	seq_putc(m, '\n');
	pagetypeinfo_showfree(m);
	pagetypeinfo_showblockcount(m);
	return 0;
}

static int __init pagetypeinfo_proc_init(void)
{
	proc_create_single("pagetypeinfo", 0400, nullptr, pagetypeinfo_show);
	return 0;
}
fs_initcall(pagetypeinfo_proc_init);
