/*
 * Read-only questions about the memory tree: which pieces of a window are busy system RAM (or
 * busy memory of any kind), walked piece by piece with a callback; whether a page is RAM; and
 * the sanity check that flags a mapping reaching past the device region it lies in.
 */
#include <quarn/kernel.h>
#include <quarn/ioport.h>
#include <quarn/mm.h>
#include "resource_internal.h"

/* Pre-order successor of p; along siblings only when sibling_only. */
static struct resource *next_resource(struct resource *p, bool sibling_only)
{
	if (sibling_only)
		return p->sibling;
	if (p->child)
		return p->child;
	while (!p->sibling && p->parent)
		p = p->parent;
	return p->sibling;
}

/*
 * The first node overlapping [start, end] with all of flags (and desc unless none), clipped
 * to the window into *res. Descends into children after the first overlapping node unless
 * first_lvl. 0, -EINVAL for an empty window, -ENODEV when nothing matches.
 */
static int find_next_iomem_res(resource_size_t start, resource_size_t end, unsigned long flags,
			       unsigned long desc, bool first_lvl, struct resource *res)
{
	if (!res || start >= end)
		return -EINVAL;
	bool sibling_only = true;
	spin_guard g(&resource_lock);
	for (struct resource *p = iomem_resource.child; p; p = next_resource(p, sibling_only)) {
		if (p->start > end)
			return -ENODEV;
		if (p->end < start)
			continue;
		/* Once inside the window the walk descends (unless first level only). */
		sibling_only = first_lvl;
		if ((p->flags & flags) != flags)
			continue;
		if (desc != IORES_DESC_NONE && desc != p->desc)
			continue;
		res->start = max(start, p->start);
		res->end = min(end, p->end);
		res->flags = p->flags;
		res->desc = p->desc;
		res->name = p->name;
		res->parent = res->sibling = res->child = nullptr;
		return 0;
	}
	return -ENODEV;
}

static int __walk_iomem_res_desc(resource_size_t start, resource_size_t end, unsigned long flags,
				 unsigned long desc, bool first_lvl, void *arg,
				 int (*func)(struct resource *, void *))
{
	struct resource res;
	int ret = -EINVAL;
	while (start < end && !find_next_iomem_res(start, end, flags, desc, first_lvl, &res)) {
		ret = func(&res, arg);
		if (ret)
			break;
		if (res.end == ~(resource_size_t)0)
			break;
		start = res.end + 1;
	}
	return ret;
}

int walk_iomem_res_desc(unsigned long desc, unsigned long flags, u64 start, u64 end, void *arg,
			int (*func)(struct resource *, void *))
{
	return __walk_iomem_res_desc(start, end, flags, desc, false, arg, func);
}

int walk_system_ram_res(u64 start, u64 end, void *arg, int (*func)(struct resource *, void *))
{
	return __walk_iomem_res_desc(start, end, RES_SYSTEM_RAM | RES_BUSY, IORES_DESC_NONE, true,
				     arg, func);
}

int walk_mem_res(u64 start, u64 end, void *arg, int (*func)(struct resource *, void *))
{
	return __walk_iomem_res_desc(start, end, RES_TYPE_MEM | RES_BUSY, IORES_DESC_NONE, true, arg,
				     func);
}

/* Busy system RAM at any depth, in whole page frames; partial pages are left out. */
int walk_system_ram_range(unsigned long start_pfn, unsigned long nr_pages, void *arg,
			  int (*func)(unsigned long, unsigned long, void *))
{
	resource_size_t start = (resource_size_t)start_pfn << PAGE_SHIFT;
	resource_size_t end = ((resource_size_t)(start_pfn + nr_pages) << PAGE_SHIFT) - 1;
	struct resource res;
	int ret = -EINVAL;
	if (!nr_pages)
		return ret;
	while (start < end &&
	       !find_next_iomem_res(start, end, RES_SYSTEM_RAM | RES_BUSY, IORES_DESC_NONE, false,
				    &res)) {
		unsigned long pfn = (unsigned long)((res.start + PAGE_SIZE - 1) >> PAGE_SHIFT);
		unsigned long end_pfn = (unsigned long)((res.end + 1) >> PAGE_SHIFT);
		if (end_pfn > pfn)
			ret = func(pfn, end_pfn - pfn, arg);
		if (ret)
			break;
		start = res.end + 1;
	}
	return ret;
}

static int __is_ram(unsigned long pfn, unsigned long nr_pages, void *arg)
{
	(void)pfn;
	(void)nr_pages;
	(void)arg;
	return 1;
}

int page_is_ram(unsigned long pfn)
{
	return walk_system_ram_range(pfn, 1, nullptr, __is_ram) == 1;
}

/*
 * A mapping of [addr, addr + size) that reaches past a non-busy region it overlaps: logged
 * with a warning, -1. The mapping still goes ahead; the caller only warns.
 */
int iomem_map_sanity_check(resource_size_t addr, unsigned long size)
{
	resource_size_t first = addr >> PAGE_SHIFT;
	resource_size_t last = (addr + size - 1) >> PAGE_SHIFT;
	int err = 0;
	spin_guard g(&resource_lock);
	for (struct resource *p = iomem_resource.child; p; p = next_resource(p, false)) {
		if (p->start >= addr + size)
			continue;
		if (p->end < addr)
			continue;
		if ((p->start >> PAGE_SHIFT) <= first && (p->end >> PAGE_SHIFT) >= last)
			continue;
		/* A busy region is a driver's own: it may be mapped in parts. */
		if (p->flags & RES_BUSY)
			continue;
		printk(KERN_WARNING "resource sanity check: requesting [mem %#010llx-%#010llx], "
				    "which spans more than %s %pR\n",
		       (unsigned long long)addr, (unsigned long long)(addr + size - 1), p->name, p);
		err = -1;
		break;
	}
	return err;
}
