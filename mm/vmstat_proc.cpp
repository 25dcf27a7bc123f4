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
#include <quarn/writeback.h>
#include <quarn/cpumask.h>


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
	global_dirty_limits(p + 1, p); /* the dirty threshold, then the background one */
	p += 2;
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

/* One zone's block of /proc/zoneinfo; the zone lock is held by the caller. */
static void zoneinfo_show_print(struct seq_file *m, struct pglist_data *pgdat, struct zone *zone,
				bool node_stats)
{
	seq_printf(m, "Node %d, zone %8s", pgdat->node_id, zone->name);
	if (node_stats) {
		seq_puts(m, "\n  per-node stats");
		for (int i = 0; i < (int)NR_VM_NODE_STAT_ITEMS; i++)
			seq_printf(m, "\n      %-12s %lu",
				   vmstat_text[(int)NR_VM_ZONE_STAT_ITEMS + (int)NR_VM_NUMA_STAT_ITEMS + i],
				   node_page_state(pgdat, (enum node_stat_item)i));
	}
	seq_printf(m,
		   "\n  pages free     %lu"
		   "\n        min      %lu"
		   "\n        low      %lu"
		   "\n        high     %lu"
		   "\n        spanned  %lu"
		   "\n        present  %lu"
		   "\n        managed  %lu",
		   zone_page_state(zone, NR_FREE_PAGES), min_wmark_pages(zone), low_wmark_pages(zone),
		   high_wmark_pages(zone), zone->spanned_pages, zone->present_pages,
		   (unsigned long)atomic_long_read(&zone->managed_pages));
	seq_printf(m, "\n        protection: (%ld", zone->lowmem_reserve[0]);
	for (int i = 1; i < MAX_NR_ZONES; i++)
		seq_printf(m, ", %ld", zone->lowmem_reserve[i]);
	seq_putc(m, ')');
	if (!populated_zone(zone)) {
		seq_putc(m, '\n');
		return;
	}
	for (int i = 0; i < (int)NR_VM_ZONE_STAT_ITEMS; i++)
		seq_printf(m, "\n      %-12s %lu", vmstat_text[i],
			   zone_page_state(zone, (enum zone_stat_item)i));
	unsigned int cpu;
	for (int i = 0; i < (int)NR_VM_NUMA_STAT_ITEMS; i++) {
		unsigned long x = (unsigned long)atomic_long_read(&zone->vm_numa_stat[i]);
		for_each_online_cpu(cpu)
			x += per_cpu_ptr(zone->pageset, cpu)->vm_numa_stat_diff[i];
		seq_printf(m, "\n      %-12s %lu", vmstat_text[(int)NR_VM_ZONE_STAT_ITEMS + i], x);
	}
	seq_puts(m, "\n  pagesets");
	for_each_online_cpu(cpu) {
		struct per_cpu_pageset *pset = per_cpu_ptr(zone->pageset, cpu);
		seq_printf(m,
			   "\n    cpu: %i"
			   "\n              count: %i"
			   "\n              high:  %i"
			   "\n              batch: %i",
			   (int)cpu, pset->pcp.count, pset->pcp.high, pset->pcp.batch);
		seq_printf(m, "\n  vm stats threshold: %d", pset->stat_threshold);
	}
	seq_printf(m, "\n  node_unreclaimable:  %u\n  start_pfn:           %lu\n",
		   pgdat->raroze_failures >= 16, zone->zone_start_pfn);
}

static int zoneinfo_show(struct seq_file *m, void *v)
{
	struct pglist_data *pgdat;
	for_each_online_pgdat(pgdat) {
		bool node_stats_done = false;
		for (int z = 0; z < MAX_NR_ZONES; z++) {
			struct zone *zone = &pgdat->node_zones[z];
			/* The node's totals come once, before its first zone with pages. */
			bool node_stats = !node_stats_done && populated_zone(zone);
			node_stats_done |= node_stats;
			unsigned long flags;
			spin_lock_irqsave(&zone->lock, flags);
			zoneinfo_show_print(m, pgdat, zone, node_stats);
			spin_unlock_irqrestore(&zone->lock, flags);
		}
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
