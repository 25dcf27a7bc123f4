/*
 * Stand-ins for the resource-tree walks of the memory-type and remapping code, replaced by the
 * resource tree's own. They read the tree without its lock: it only grows at boot.
 */
#include <quarn/kernel.h>
#include <quarn/ioport.h>
#include "mm_internal.h"

/* Busy system RAM at any depth overlapping [start, end], clipped, in address order. */
static int walk_ram_nodes(struct resource *parent, u64 start, u64 end, void *arg,
			  int (*func)(struct resource *, void *))
{
	for (struct resource *p = parent->child; p; p = p->sibling) {
		if (p->end < start || p->start > end)
			continue;
		if ((p->flags & (RES_SYSTEM_RAM | RES_BUSY)) == (RES_SYSTEM_RAM | RES_BUSY)) {
			struct resource piece = *p;
			piece.start = max(p->start, start);
			piece.end = min(p->end, end);
			int ret = func(&piece, arg);
			if (ret)
				return ret;
			continue;
		}
		int ret = walk_ram_nodes(p, start, end, arg, func);
		if (ret)
			return ret;
	}
	return 0;
}

struct ram_range_walk {
	void *arg;
	int (*func)(unsigned long, unsigned long, void *);
};

static int ram_range_piece(struct resource *res, void *data)
{
	struct ram_range_walk *w = (struct ram_range_walk *)data;
	unsigned long pfn = (unsigned long)((res->start + PAGE_SIZE - 1) >> PAGE_SHIFT);
	unsigned long end_pfn = (unsigned long)((res->end + 1) >> PAGE_SHIFT);
	if (end_pfn <= pfn)
		return 0;
	return w->func(pfn, end_pfn - pfn, w->arg);
}

__weak int walk_system_ram_range(unsigned long start_pfn, unsigned long nr_pages, void *arg,
				 int (*func)(unsigned long, unsigned long, void *))
{
	struct ram_range_walk w = { arg, func };
	if (!nr_pages)
		return -EINVAL;
	int ret = walk_ram_nodes(&iomem_resource, (u64)start_pfn << PAGE_SHIFT,
				 ((u64)(start_pfn + nr_pages) << PAGE_SHIFT) - 1, &w, ram_range_piece);
	return ret;
}

static int page_is_ram_cb(unsigned long pfn, unsigned long nr, void *arg)
{
	(void)pfn;
	(void)nr;
	(void)arg;
	return 1;
}

__weak int page_is_ram(unsigned long pfn)
{
	return walk_system_ram_range(pfn, 1, nullptr, page_is_ram_cb) == 1;
}

__weak int walk_mem_res(u64 start, u64 end, void *arg, int (*func)(struct resource *, void *))
{
	for (struct resource *p = iomem_resource.child; p; p = p->sibling) {
		if (p->end < start || p->start > end)
			continue;
		if ((p->flags & (RES_TYPE_MEM | RES_BUSY)) != (RES_TYPE_MEM | RES_BUSY))
			continue;
		struct resource piece = *p;
		piece.start = max(p->start, start);
		piece.end = min(p->end, end);
		int ret = func(&piece, arg);
		if (ret)
			return ret;
	}
	return 0;
}

__weak int iomem_map_sanity_check(resource_size_t addr, unsigned long size)
{
	(void)addr;
	(void)size;
	return 0;
}
