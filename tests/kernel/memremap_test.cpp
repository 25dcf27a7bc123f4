/*
 * Device memory: a fake device range above RAM gets ZONE_DEVICE descriptors that name their
 * mapping, lookups find it while it is live and fail after unmapping, free pages go back to
 * the driver, and the refusals (RAM, overlap, missing callbacks) leave nothing behind.
 */
#include <quarn/ktest.h>
#include <quarn/mm.h>
#include <quarn/memremap.h>
#include <quarn/err.h>
#include <quarn/string.h>

/* Far above the test machine's RAM, 2 MiB aligned. */
static constexpr resource_size_t FAKE_DEV_BASE = 0x400000000ULL; /* 16 GiB */
static constexpr resource_size_t FAKE_DEV_SIZE = 4ULL << 20;

static int pages_freed;
static struct page *last_freed;

static void fake_page_free(struct page *page)
{
	pages_freed++;
	last_freed = page;
}

static unsigned int fake_migrate_to_ram(struct vm_fault *)
{
	return 0;
}

static const struct dev_pagemap_ops fake_private_ops = {
	.page_free = fake_page_free,
	.migrate_to_ram = fake_migrate_to_ram,
};

static void init_pgmap(struct dev_pagemap *pgmap, enum memory_type type, resource_size_t base,
		       resource_size_t size, const struct dev_pagemap_ops *ops)
{
	memset(pgmap, 0, sizeof(*pgmap));
	pgmap->type = type;
	pgmap->res.start = base;
	pgmap->res.end = base + size - 1;
	pgmap->res.name = "fake device memory";
	pgmap->ops = ops;
}

/* Every frame of the range: valid, in ZONE_DEVICE, naming pgmap, one reference. */
static int count_device_pages(struct dev_pagemap *pgmap)
{
	int ok = 0;
	for (unsigned long pfn = pgmap->res.start >> PAGE_SHIFT; pfn <= pgmap->res.end >> PAGE_SHIFT;
	     pfn++) {
		if (!pfn_valid(pfn))
			continue;
		struct page *page = pfn_to_page(pfn);
		if (page_zonenum(page) == ZONE_DEVICE && page->pgmap == pgmap && page_count(page) == 1 &&
		    page_to_pfn(page) == pfn)
			ok++;
	}
	return ok;
}

/* A device-private range: mapped, walked, looked up, a page freed to the driver, unmapped, again. */
static void private_range_map_walk_unmap(struct ktest *t)
{
	static struct dev_pagemap pgmap;
	const int nr = (int)(FAKE_DEV_SIZE >> PAGE_SHIFT);
	unsigned long first = FAKE_DEV_BASE >> PAGE_SHIFT;
	int managed = atomic_read(&devmap_managed_enable);

	for (int round = 0; round < 2; round++) {
		init_pgmap(&pgmap, MEMORY_DEVICE_PRIVATE, FAKE_DEV_BASE, FAKE_DEV_SIZE,
			   &fake_private_ops);
		void *addr = memremap_pages(&pgmap, 0);
		if (!KEXPECT_FALSE(t, IS_ERR(addr)))
			return;
		KEXPECT_EQ(t, count_device_pages(&pgmap), nr);
		KEXPECT_EQ(t, atomic_read(&devmap_managed_enable), managed + 1);

		/* Lookups: a fresh one, and one that reuses the caller's reference. */
		struct dev_pagemap *found = get_dev_pagemap(first + 7, nullptr);
		KEXPECT_EQ(t, found, &pgmap);
		KEXPECT_EQ(t, get_dev_pagemap(first + nr - 1, found), &pgmap);
		put_dev_pagemap(found);
		KEXPECT_EQ(t, get_dev_pagemap(first + nr, nullptr), (struct dev_pagemap *)nullptr);

		/* A page handed out and released comes back to the driver, still owned. */
		struct page *page = pfn_to_page(first + 3);
		pages_freed = 0;
		get_page(page);
		KEXPECT_EQ(t, page_count(page), 2);
		put_page(page);
		KEXPECT_EQ(t, pages_freed, 1);
		KEXPECT_EQ(t, last_freed, page);
		KEXPECT_EQ(t, page_count(page), 1);

		memunmap_pages(&pgmap);
		KEXPECT_EQ(t, pgmap.ref, (struct percpu_ref *)nullptr);
		KEXPECT_EQ(t, get_dev_pagemap(first, nullptr), (struct dev_pagemap *)nullptr);
		KEXPECT_FALSE(t, pfn_valid(first));
		KEXPECT_EQ(t, atomic_read(&devmap_managed_enable), managed);
	}
}

/* Device-DAX: the range is in the direct map, and no free-page reports are switched on. */
static void devdax_range_is_mapped(struct ktest *t)
{
	static struct dev_pagemap pgmap;
	int managed = atomic_read(&devmap_managed_enable);
	init_pgmap(&pgmap, MEMORY_DEVICE_DEVDAX, FAKE_DEV_BASE + (64ULL << 20), FAKE_DEV_SIZE, nullptr);
	void *addr = memremap_pages(&pgmap, -1);
	if (!KEXPECT_FALSE(t, IS_ERR(addr)))
		return;
	KEXPECT_EQ(t, addr, __va(pgmap.res.start));
	KEXPECT_EQ(t, count_device_pages(&pgmap), (int)(FAKE_DEV_SIZE >> PAGE_SHIFT));
	KEXPECT_EQ(t, atomic_read(&devmap_managed_enable), managed);
	memunmap_pages(&pgmap);
	KEXPECT_EQ(t, atomic_read(&devmap_managed_enable), managed);
	KEXPECT_EQ(t, get_dev_pagemap(pgmap.res.start >> PAGE_SHIFT, nullptr),
		   (struct dev_pagemap *)nullptr);
}

/* Refusals: RAM, an overlap with a live mapping, a private range without migrate_to_ram. */
static void refused_mappings(struct ktest *t)
{
	static struct dev_pagemap live, other;
	int managed = atomic_read(&devmap_managed_enable);
	ktest_expect_warnings(t, "mm/memremap.cpp", 3);

	init_pgmap(&other, MEMORY_DEVICE_DEVDAX, 16ULL << 20, FAKE_DEV_SIZE, nullptr);
	KEXPECT_EQ(t, PTR_ERR(memremap_pages(&other, 0)), (long)-ENXIO);

	init_pgmap(&other, MEMORY_DEVICE_PRIVATE, FAKE_DEV_BASE, FAKE_DEV_SIZE, nullptr);
	KEXPECT_EQ(t, PTR_ERR(memremap_pages(&other, 0)), (long)-EINVAL);

	init_pgmap(&live, MEMORY_DEVICE_PRIVATE, FAKE_DEV_BASE, FAKE_DEV_SIZE, &fake_private_ops);
	if (!KEXPECT_FALSE(t, IS_ERR(memremap_pages(&live, 0))))
		return;
	init_pgmap(&other, MEMORY_DEVICE_PRIVATE, FAKE_DEV_BASE + FAKE_DEV_SIZE - PAGE_SIZE,
		   FAKE_DEV_SIZE, &fake_private_ops);
	KEXPECT_EQ(t, PTR_ERR(memremap_pages(&other, 0)), (long)-ENOMEM);
	KEXPECT_EQ(t, other.ref, (struct percpu_ref *)nullptr);
	KEXPECT_EQ(t, atomic_read(&devmap_managed_enable), managed + 1);
	memunmap_pages(&live);
	KEXPECT_EQ(t, atomic_read(&devmap_managed_enable), managed);
}

KTEST_SUITE(mm_device_memremap, KTEST_CASE(private_range_map_walk_unmap),
	    KTEST_CASE(devdax_range_is_mapped), KTEST_CASE(refused_mappings));
