/* /proc/iomem and /proc/ioports: the resource trees, one node per line in pre-order. */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/ioport.h>
#include <quarn/proc_fs.h>
#include <quarn/seq_file.h>
#include <quarn/capability.h>
#include <quarn/user_namespace.h>
#include "resource_internal.h"

#define MAX_IORES_LEVEL 5

struct resource_file {
	struct resource *root;
	bool show_addresses; /* decided by the opener's capability */
};

static void *r_next(struct seq_file *m, void *v, loff_t *pos)
{
	struct resource *p = (struct resource *)v;
	(*pos)++;
	if (p->child)
		return p->child;
	while (!p->sibling && p->parent)
		p = p->parent;
	return p->sibling;
}

static void *r_start(struct seq_file *m, loff_t *pos)
{
	struct resource_file *rf = (struct resource_file *)m->private_;
	struct resource *p = rf->root;
	loff_t l = 0;
	spin_lock(&resource_lock);
	for (p = p->child; p && l < *pos; p = (struct resource *)r_next(m, p, &l))
		;
	return p;
}

static void r_stop(struct seq_file *m, void *v)
{
	spin_unlock(&resource_lock);
}

static int r_show(struct seq_file *m, void *v)
{
	struct resource_file *rf = (struct resource_file *)m->private_;
	struct resource *root = rf->root;
	struct resource *r = (struct resource *)v, *p;
	int width = root->end < 0x10000 ? 4 : 8;
	int depth;
	for (depth = 0, p = r; depth < MAX_IORES_LEVEL; depth++, p = p->parent)
		if (p->parent == root)
			break;
	unsigned long long start = rf->show_addresses ? r->start : 0;
	unsigned long long end = rf->show_addresses ? r->end : 0;
	seq_printf(m, "%*s%0*llx-%0*llx : %s\n", depth * 2, "", width, start, width, end,
		   r->name ? r->name : "<BAD>");
	return 0;
}

static const struct seq_operations resource_op = {
	.start = r_start,
	.stop = r_stop,
	.next = r_next,
	.show = r_show,
};

static int resource_open(struct inode *inode, struct file *file)
{
	int ret = seq_open_private(file, &resource_op, sizeof(struct resource_file));
	if (ret)
		return ret;
	struct resource_file *rf =
		(struct resource_file *)((struct seq_file *)file->private_data)->private_;
	rf->root = (struct resource *)PDE_DATA(inode);
	rf->show_addresses = capable(CAP_SYS_ADMIN);
	return 0;
}

static const struct file_operations resource_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = resource_open,
	.release = seq_release_private,
};

static int __init ioresources_init(void)
{
	proc_create_data("ioports", 0, nullptr, &resource_fops, &ioport_resource);
	proc_create_data("iomem", 0, nullptr, &resource_fops, &iomem_resource);
	return 0;
}
device_initcall(ioresources_init);
