/*
 * Device memory: a physical range that a driver owns gets page descriptors in its node's
 * ZONE_DEVICE, so the rest of the kernel can reference, map and migrate its frames without
 * the range ever reaching the page allocator.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/ioport.h>
#include <quarn/percpu-refcount.h>
#include <quarn/completion.h>

struct page;
struct device;
struct vm_fault;

/* Page descriptors kept at the start of the device range itself. */
struct vmem_altmap {
	unsigned long base_pfn; /* first frame of the range */
	unsigned long end_pfn;
	unsigned long reserve; /* frames at the start not usable for descriptors */
	unsigned long free;    /* frames available for descriptors */
	unsigned long align;   /* frames skipped for alignment */
	unsigned long alloc;   /* frames used */
};

/* Frames at the start of the range that have no usable page of their own. */
static inline unsigned long vmem_altmap_offset(struct vmem_altmap *altmap)
{
	return altmap ? altmap->reserve + altmap->free : 0;
}

static inline void vmem_altmap_free(struct vmem_altmap *altmap, unsigned long nr_pfns)
{
	altmap->alloc -= nr_pfns;
}

enum memory_type {
	MEMORY_DEVICE_PRIVATE = 1, /* not addressable by the CPU */
	MEMORY_DEVICE_FS_DAX,
	MEMORY_DEVICE_DEVDAX,
	MEMORY_DEVICE_PCI_P2PDMA,
};

struct dev_pagemap;

struct dev_pagemap_ops {
	void (*page_free)(struct page *page);       /* a page's count fell to 1: it is free */
	void (*kill)(struct dev_pagemap *pgmap);    /* stop new references to the driver's count */
	void (*cleanup)(struct dev_pagemap *pgmap); /* wait for the driver's count to drain */
	unsigned int (*migrate_to_ram)(struct vm_fault *vmf); /* CPU fault on a private page */
};

#define PGMAP_ALTMAP_VALID (1U << 0)

struct dev_pagemap {
	struct vmem_altmap altmap;
	struct resource res;     /* [start, end], end inclusive */
	struct percpu_ref *ref;  /* live pages; internal_ref when the driver has none */
	struct percpu_ref internal_ref;
	struct completion done;  /* internal_ref dropped to zero */
	enum memory_type type;
	unsigned int flags;
	const struct dev_pagemap_ops *ops;
};

void *memremap_pages(struct dev_pagemap *pgmap, int nid);
void memunmap_pages(struct dev_pagemap *pgmap);
void *devm_memremap_pages(struct device *dev, struct dev_pagemap *pgmap);
void devm_memunmap_pages(struct device *dev, struct dev_pagemap *pgmap);
/*
 * The mapping holding pfn, with a reference taken; pgmap, when it already covers pfn, is
 * returned as is, otherwise its reference is dropped first. Null when none.
 */
struct dev_pagemap *get_dev_pagemap(unsigned long pfn, struct dev_pagemap *pgmap);

static inline void put_dev_pagemap(struct dev_pagemap *pgmap)
{
	if (pgmap)
		percpu_ref_put(pgmap->ref);
}

/* Releases one reference of a device page whose driver wants to hear about free pages. */
void __put_devmap_managed_page(struct page *page);
/* The number of live mappings whose free pages go to their driver. */
extern atomic_t devmap_managed_enable;
