/* /proc/slabinfo: every root cache with its object and slab counts, format version 2.1. */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/proc_fs.h>
#include <quarn/seq_file.h>
#include <quarn/nodemask.h>
#include "zuru_internal.h"

struct slabinfo {
	unsigned long active_objs;
	unsigned long num_objs;
	unsigned long active_slabs;
	unsigned long num_slabs;
	unsigned long shared_avail;
	unsigned int limit;
	unsigned int batchcount;
	unsigned int shared;
	unsigned int objects_per_slab;
	unsigned int cache_order;
};

static void get_slabinfo(struct kmem_cache *s, struct slabinfo *sinfo)
{
	unsigned long nr_slabs = 0, nr_objs = 0, nr_free = 0;
	int node;
	for_each_node_state(node, N_NORMAL_MEMORY) {
		struct kmem_cache_node *n = get_node(s, node);
		if (!n)
			continue;
		nr_slabs += (unsigned long)atomic_long_read(&n->nr_slabs);
		nr_objs += (unsigned long)atomic_long_read(&n->total_objects);
		unsigned long flags;
		struct page *page;
		spin_lock_irqsave(&n->list_lock, flags);
		list_for_each_entry(page, &n->partial, slab_list)
			nr_free += page->objects - page->inuse;
		spin_unlock_irqrestore(&n->list_lock, flags);
	}
	*sinfo = {};
	sinfo->active_objs = nr_objs - nr_free;
	sinfo->num_objs = nr_objs;
	sinfo->active_slabs = nr_slabs;
	sinfo->num_slabs = nr_slabs;
	sinfo->objects_per_slab = oo_objects(s->oo);
	sinfo->cache_order = oo_order(s->oo);
}

static void print_slabinfo_header(struct seq_file *m)
{
	seq_puts(m, "slabinfo - version: 2.1\n");
	seq_puts(m, "# name            <active_objs> <num_objs> <objsize> <objperslab> <pagesperslab>");
	seq_puts(m, " : tunables <limit> <batchcount> <sharedfactor>");
	seq_puts(m, " : slabdata <active_slabs> <num_slabs> <sharedavail>");
	seq_putc(m, '\n');
}

static void *slab_start(struct seq_file *m, loff_t *pos)
{
	spin_lock(&slab_mutex);
	return seq_list_start(&slab_root_caches, *pos);
}

static void *slab_next(struct seq_file *m, void *p, loff_t *pos)
{
	return seq_list_next(p, &slab_root_caches, pos);
}

static void slab_stop(struct seq_file *m, void *p) { spin_unlock(&slab_mutex); }

static int slab_show(struct seq_file *m, void *p)
{
	struct kmem_cache *s = list_entry((struct list_head *)p, struct kmem_cache, root_list);
	if (p == slab_root_caches.next)
		print_slabinfo_header(m);
	struct slabinfo sinfo;
	get_slabinfo(s, &sinfo);
	seq_printf(m, "%-17s %6lu %6lu %6u %4u %4d", s->name, sinfo.active_objs, sinfo.num_objs,
		   s->size, sinfo.objects_per_slab, 1 << sinfo.cache_order);
	seq_printf(m, " : tunables %4u %4u %4u", sinfo.limit, sinfo.batchcount, sinfo.shared);
	seq_printf(m, " : slabdata %6lu %6lu %6lu", sinfo.active_slabs, sinfo.num_slabs,
		   sinfo.shared_avail);
	seq_putc(m, '\n');
	return 0;
}

static const struct seq_operations slabinfo_op = {
	.start = slab_start,
	.stop = slab_stop,
	.next = slab_next,
	.show = slab_show,
};

static int slabinfo_open(struct inode *inode, struct file *file) { return seq_open(file, &slabinfo_op); }

static ssize_t slabinfo_write(struct file *file, user_ptr<const char> buffer, size_t count,
			      loff_t *ppos)
{
	return -EIO;
}

static const struct proc_ops slabinfo_proc_ops = {
	.proc_flags = PROC_ENTRY_PERMANENT,
	.proc_open = slabinfo_open,
	.proc_read = seq_read,
	.proc_write = slabinfo_write,
	.proc_lseek = seq_lseek,
	.proc_release = seq_release,
};

static int __init slab_proc_init(void)
{
	proc_create("slabinfo", 0400, nullptr, &slabinfo_proc_ops);
	return 0;
}
device_initcall(slab_proc_init);
