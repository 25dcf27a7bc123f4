/*
 * Device memory. memremap_pages gives a driver's physical range page descriptors in its
 * node's ZONE_DEVICE; every usable page then holds one reference on the mapping's count,
 * dropped when the page's own count reaches zero. An index from frame number to mapping
 * finds the owner of a frame under RCU. Unmapping kills the count (new lookups fail), drops
 * the pages' initial references, waits for the count to drain and takes the descriptors
 * away again.
 */
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/memremap.h>
#include <quarn/memory_hotplug.h>
#include <quarn/xarray.h>
#include <quarn/rcupdate.h>
#include <quarn/device.h>
#include <quarn/topology.h>
#include <quarn/sched.h>
#include <quarn/err.h>
#include <quarn/jump_label.h>
#include <quarn/memblock.h>
#include <asm/pgtable.h>
#include "internal.h"

static DEFINE_XARRAY(pgmap_array);

static inline unsigned long phys_pfn(resource_size_t addr)
{
	return (unsigned long)(addr >> PAGE_SHIFT);
}
DEFINE_STATIC_KEY_FALSE(devmap_managed_key);
atomic_t devmap_managed_enable = ATOMIC_INIT(0);

static unsigned long pfn_first(struct dev_pagemap *pgmap)
{
	return phys_pfn(pgmap->res.start) +
	       vmem_altmap_offset((pgmap->flags & PGMAP_ALTMAP_VALID) ? &pgmap->altmap : nullptr);
}

static unsigned long pfn_end(struct dev_pagemap *pgmap)
{
	return phys_pfn(pgmap->res.start + resource_size(&pgmap->res));
}

static struct vmem_altmap *pgmap_altmap(struct dev_pagemap *pgmap)
{
	return (pgmap->flags & PGMAP_ALTMAP_VALID) ? &pgmap->altmap : nullptr;
}

static void devmap_managed_enable_put(void)
{
	if (atomic_dec_and_test(&devmap_managed_enable))
		static_branch_disable(&devmap_managed_key);
}

static int devmap_managed_enable_get(struct dev_pagemap *pgmap)
{
	if (!pgmap->ops || !pgmap->ops->page_free) {
		WARN(1, "Missing page_free method\n");
		return -EINVAL;
	}
	if (atomic_inc_return(&devmap_managed_enable) == 1)
		static_branch_enable(&devmap_managed_key);
	return 0;
}

static void dev_pagemap_percpu_release(struct percpu_ref *ref)
{
	struct dev_pagemap *pgmap = container_of(ref, struct dev_pagemap, internal_ref);
	complete(&pgmap->done);
}

static void dev_pagemap_kill(struct dev_pagemap *pgmap)
{
	if (pgmap->ops && pgmap->ops->kill)
		pgmap->ops->kill(pgmap);
	else
		percpu_ref_kill(pgmap->ref);
}

static void dev_pagemap_cleanup(struct dev_pagemap *pgmap)
{
	if (pgmap->ops && pgmap->ops->cleanup) {
		pgmap->ops->cleanup(pgmap);
	} else {
		wait_for_completion(&pgmap->done);
		percpu_ref_exit(pgmap->ref);
	}
	/* The driver may map the same record again, with our count once more. */
	if (pgmap->ref == &pgmap->internal_ref)
		pgmap->ref = nullptr;
}

/* How much of [start, end] is system RAM: none, part of it, or all of it. */
enum { REGION_DISJOINT, REGION_MIXED, REGION_RAM };
static int ram_intersection(resource_size_t start, resource_size_t end)
{
	phys_addr_t size = (phys_addr_t)(end - start + 1);
	if (memblock_is_region_memory((phys_addr_t)start, size))
		return REGION_RAM;
	if (memblock_overlaps_region(&memblock.memory, (phys_addr_t)start, size))
		return REGION_MIXED;
	return REGION_DISJOINT;
}

static bool pgmap_needs_free_reports(struct dev_pagemap *pgmap)
{
	return pgmap->type == MEMORY_DEVICE_PRIVATE || pgmap->type == MEMORY_DEVICE_FS_DAX;
}

/* Descriptors of every frame: device zone, the mapping, one reference each. */
static void memmap_init_zone_device(struct zone *zone, unsigned long start_pfn,
				    unsigned long nr_pages, struct dev_pagemap *pgmap)
{
	int nid = zone_to_nid(zone);
	unsigned long zidx = (unsigned long)zone_idx(zone);
	for (unsigned long pfn = start_pfn; pfn < start_pfn + nr_pages; pfn++) {
		struct page *page = pfn_to_page(pfn);
		__init_single_page(page, pfn, zidx, nid);
		__SetPageReserved(page);
		page->pgmap = pgmap;
		page->zone_device_data = nullptr;
		if (!(pfn & (pageblock_nr_pages - 1)))
			set_pageblock_migratetype(page, MIGRATE_MOVABLE);
		if (!(pfn & 1023))
			cond_resched();
	}
}

/* Takes descriptors away: the frames stop being valid; their memory map stays for reuse. */
static void remove_device_pages(struct dev_pagemap *pgmap)
{
	unsigned long start = phys_pfn(pgmap->res.start), end = pfn_end(pgmap);
	struct zone *zone = page_zone(pfn_to_page(pfn_first(pgmap)));
	__remove_pages(start, end - start, pgmap_altmap(pgmap));
	/* The device zone forgets a range that was all it spanned. */
	unsigned long flags;
	struct pglist_data *pgdat = zone->zone_pgdat;
	spin_lock_irqsave(&pgdat->node_size_lock, flags);
	if (zone->zone_start_pfn == start && zone_end_pfn(zone) == end) {
		zone->zone_start_pfn = 0;
		zone->spanned_pages = 0;
	}
	spin_unlock_irqrestore(&pgdat->node_size_lock, flags);
}

void memunmap_pages(struct dev_pagemap *pgmap)
{
	resource_size_t start = pgmap->res.start, last = pgmap->res.end;

	dev_pagemap_kill(pgmap);
	for (unsigned long pfn = pfn_first(pgmap); pfn < pfn_end(pgmap); pfn++) {
		put_page(pfn_to_page(pfn));
		if (!(pfn & 1023))
			cond_resched();
	}
	dev_pagemap_cleanup(pgmap);

	mem_hotplug_begin();
	remove_device_pages(pgmap);
	mem_hotplug_done();

	xa_store_range(&pgmap_array, phys_pfn(start), phys_pfn(last), nullptr, GFP_KERNEL);
	synchronize_rcu();
	WARN_ONCE(pgmap->altmap.alloc, "failed to free all reserved pages\n");
	if (pgmap_needs_free_reports(pgmap))
		devmap_managed_enable_put();
}

void *memremap_pages(struct dev_pagemap *pgmap, int nid)
{
	struct resource *res = &pgmap->res;
	struct dev_pagemap *conflict;
	bool need_devmap_managed = true;
	int error, is_ram;

	switch (pgmap->type) {
	case MEMORY_DEVICE_PRIVATE:
		if (!pgmap->ops || !pgmap->ops->migrate_to_ram) {
			WARN(1, "Missing migrate_to_ram method\n");
			return ERR_PTR(-EINVAL);
		}
		break;
	case MEMORY_DEVICE_FS_DAX:
		break;
	case MEMORY_DEVICE_DEVDAX:
	case MEMORY_DEVICE_PCI_P2PDMA:
		need_devmap_managed = false;
		break;
	default:
		WARN(1, "Invalid pgmap type %d\n", pgmap->type);
		break;
	}

	if (!pgmap->ref) {
		if (pgmap->ops && (pgmap->ops->kill || pgmap->ops->cleanup))
			return ERR_PTR(-EINVAL);
		init_completion(&pgmap->done);
		error = percpu_ref_init(&pgmap->internal_ref, dev_pagemap_percpu_release, 0,
					GFP_KERNEL);
		if (error)
			return ERR_PTR(error);
		pgmap->ref = &pgmap->internal_ref;
	} else if (!pgmap->ops || !pgmap->ops->kill || !pgmap->ops->cleanup) {
		WARN(1, "Missing reference count teardown definition\n");
		return ERR_PTR(-EINVAL);
	}

	if (need_devmap_managed) {
		error = devmap_managed_enable_get(pgmap);
		if (error)
			goto err_ref;
	}

	conflict = get_dev_pagemap(phys_pfn(res->start), nullptr);
	if (!conflict)
		conflict = get_dev_pagemap(phys_pfn(res->end), nullptr);
	if (conflict) {
		WARN(1, "Conflicting mapping in same section\n");
		put_dev_pagemap(conflict);
		error = -ENOMEM;
		goto err_array;
	}

	is_ram = ram_intersection(res->start, res->end);
	if (is_ram != REGION_DISJOINT) {
		WARN_ONCE(1, "%s attempted on %s region %pr\n", __func__,
			  is_ram == REGION_MIXED ? "mixed" : "ram", res);
		error = -ENXIO;
		goto err_array;
	}

	if (xa_err(xa_store_range(&pgmap_array, phys_pfn(res->start), phys_pfn(res->end), pgmap,
				  GFP_KERNEL))) {
		error = -ENOMEM;
		goto err_array;
	}

	if (nid < 0)
		nid = numa_mem_id();

	mem_hotplug_begin();
	{
		unsigned long start_pfn = phys_pfn(res->start);
		unsigned long nr_pages = phys_pfn(resource_size(res));
		if (pgmap->type == MEMORY_DEVICE_PRIVATE)
			error = __add_pages(nid, start_pfn, nr_pages, pgmap_altmap(pgmap));
		else
			error = arch_add_memory(nid, res->start, resource_size(res), false);
		if (!error)
			move_pfn_range_to_zone(&NODE_DATA(nid)->node_zones[ZONE_DEVICE], start_pfn,
					       nr_pages, pgmap_altmap(pgmap));
	}
	mem_hotplug_done();
	if (error)
		goto err_add_memory;

	memmap_init_zone_device(&NODE_DATA(nid)->node_zones[ZONE_DEVICE], phys_pfn(res->start),
				phys_pfn(resource_size(res)), pgmap);
	percpu_ref_get_many(pgmap->ref, pfn_end(pgmap) - pfn_first(pgmap));
	return __va(res->start);

err_add_memory:
	xa_store_range(&pgmap_array, phys_pfn(res->start), phys_pfn(res->end), nullptr, GFP_KERNEL);
	synchronize_rcu();
err_array:
	if (need_devmap_managed)
		devmap_managed_enable_put();
err_ref:
	dev_pagemap_kill(pgmap);
	dev_pagemap_cleanup(pgmap);
	return ERR_PTR(error);
}

static void devm_memremap_pages_release(void *data)
{
	memunmap_pages((struct dev_pagemap *)data);
}

void *devm_memremap_pages(struct device *dev, struct dev_pagemap *pgmap)
{
	void *ret = memremap_pages(pgmap, dev_to_node(dev));
	if (IS_ERR(ret))
		return ret;
	int error = devm_add_action_or_reset(dev, devm_memremap_pages_release, pgmap);
	if (error)
		return ERR_PTR(error);
	return ret;
}

void devm_memunmap_pages(struct device *dev, struct dev_pagemap *pgmap)
{
	devm_release_action(dev, devm_memremap_pages_release, pgmap);
}

struct dev_pagemap *get_dev_pagemap(unsigned long pfn, struct dev_pagemap *pgmap)
{
	resource_size_t phys = ((resource_size_t)pfn << PAGE_SHIFT);

	/* A reference the caller already holds on the right mapping is reused. */
	if (pgmap) {
		if (phys >= pgmap->res.start && phys <= pgmap->res.end)
			return pgmap;
		put_dev_pagemap(pgmap);
	}
	rcu_read_lock();
	pgmap = (struct dev_pagemap *)xa_load(&pgmap_array, phys_pfn(phys));
	if (pgmap && !percpu_ref_tryget_live(pgmap->ref))
		pgmap = nullptr;
	rcu_read_unlock();
	return pgmap;
}

void __put_devmap_managed_page(struct page *page)
{
	int count = page_ref_sub_return(page, 1);
	if (count == 1) {
		/* Free for the driver again; the initial reference stays. */
		__ClearPageActive(page);
		__ClearPageWaiters(page);
		page->mem_cgroup = nullptr;
		if (page->pgmap->type == MEMORY_DEVICE_PRIVATE)
			page->mapping = nullptr;
		page->pgmap->ops->page_free(page);
	} else if (!count) {
		__put_page(page);
	}
}

bool put_devmap_managed_page(struct page *page)
{
	if (page_zonenum(page) != ZONE_DEVICE)
		return false;
	switch (page->pgmap->type) {
	case MEMORY_DEVICE_PRIVATE:
	case MEMORY_DEVICE_FS_DAX:
		__put_devmap_managed_page(page);
		return true;
	default:
		return false;
	}
}
