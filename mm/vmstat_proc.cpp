/* The memory statistics files: /proc/vmstat, /proc/buddyinfo and /proc/zoneinfo. */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/mm.h>
#include <quarn/mmzone.h>
#include <quarn/vmstat.h>
#include <quarn/proc_fs.h>
#include <quarn/seq_file.h>
#include <quarn/slab.h>
#include <quarn/err.h>


constexpr int NR_VMSTAT_ITEMS = (int)NR_VM_ZONE_STAT_ITEMS + (int)NR_VM_NUMA_STAT_ITEMS +
				 (int)NR_VM_NODE_STAT_ITEMS + 2 + (int)NR_VM_EVENT_ITEMS;

/* One value per line, all taken at start: a snapshot, not a consistent one. */
static void *vmstat_start(struct seq_file *m, loff_t *pos)
{
	if (*pos >= NR_VMSTAT_ITEMS)
		return nullptr;
	unsigned long *v = (unsigned long *)kmalloc_array(NR_VMSTAT_ITEMS, sizeof(unsigned long),
							  GFP_KERNEL);
	m->private_ = v;
	if (!v)
		return ERR_PTR(-ENOMEM);
	unsigned long *p = v;
	for (int i = 0; i < (int)NR_VM_ZONE_STAT_ITEMS; i++)
		*p++ = global_zone_page_state((enum zone_stat_item)i);
	for (int i = 0; i < (int)NR_VM_NUMA_STAT_ITEMS; i++)
		*p++ = global_numa_state((enum numa_stat_item)i);
	for (int i = 0; i < (int)NR_VM_NODE_STAT_ITEMS; i++)
		*p++ = global_node_page_state((enum node_stat_item)i);
	*p++ = 0; /* nr_dirty_threshold: the writeback code's */
	*p++ = 0; /* nr_dirty_background_threshold */
	all_vm_events(p);
	return (unsigned long *)m->private_ + *pos;
}

static void *vmstat_next(struct seq_file *m, void *arg, loff_t *pos)
{
	(*pos)++;
	if (*pos >= NR_VMSTAT_ITEMS)
		return nullptr;
	return (unsigned long *)m->private_ + *pos;
}

static int vmstat_show(struct seq_file *m, void *arg)
{
	unsigned long *l = (unsigned long *)arg;
	unsigned long off = (unsigned long)(l - (unsigned long *)m->private_);
	seq_puts(m, vmstat_text[off]);
	seq_put_decimal_ull(m, " ", *l);
	seq_putc(m, '\n');
	return 0;
}

static void vmstat_stop(struct seq_file *m, void *arg)
{
	kfree(m->private_);
	m->private_ = nullptr;
}

static const struct seq_operations vmstat_op = {
	.start = vmstat_start,
	.stop = vmstat_stop,
	.next = vmstat_next,
	.show = vmstat_show,
};

static int buddyinfo_show(struct seq_file *m, void *v)
{
	struct zone *zone;
	for_each_populated_zone(zone) {
		seq_printf(m, "Node %d, zone %8s ", zone_to_nid(zone), zone->name);
		unsigned long flags;
		spin_lock_irqsave(&zone->lock, flags);
		for (unsigned int order = 0; order < MAX_ORDER; ++order)
			seq_printf(m, "%6lu ", zone->free_area[order].nr_free);
		spin_unlock_irqrestore(&zone->lock, flags);
		seq_putc(m, '\n');
	}
	return 0;
}

static int zoneinfo_show(struct seq_file *m, void *v)
{
	struct zone *zone;
	for_each_zone(zone) {
		seq_printf(m, "Node %d, zone %8s", zone_to_nid(zone), zone->name);
		seq_printf(m,
			   "\n  pages free     %lu"
			   "\n        min      %lu"
			   "\n        low      %lu"
			   "\n        high     %lu"
			   "\n        spanned  %lu"
			   "\n        present  %lu"
			   "\n        managed  %lu",
			   zone_page_state(zone, NR_FREE_PAGES), zone->_watermark[WMARK_MIN],
			   zone->_watermark[WMARK_LOW], zone->_watermark[WMARK_HIGH],
			   zone->spanned_pages, zone->present_pages,
			   (unsigned long)atomic_long_read(&zone->managed_pages));
		for (int i = 0; i < (int)NR_VM_ZONE_STAT_ITEMS; i++)
			seq_printf(m, "\n      %-12s %lu", vmstat_text[i],
				   zone_page_state(zone, (enum zone_stat_item)i));
		seq_printf(m, "\n  start_pfn:           %lu\n", zone->zone_start_pfn);
	}
	return 0;
}

static int __init setup_vmstat_proc(void)
{
	proc_create_seq("vmstat", 0444, nullptr, &vmstat_op);
	proc_create_single("buddyinfo", 0444, nullptr, buddyinfo_show);
	proc_create_single("zoneinfo", 0444, nullptr, zoneinfo_show);
	return 0;
}
fs_initcall(setup_vmstat_proc);
