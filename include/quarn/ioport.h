/*
 * Resource trees: who owns which part of the physical address space (iomem_resource) and of
 * the x86 I/O-port space (ioport_resource). Every node is a closed interval [start, end].
 */
#pragma once
#include <quarn/types.h>

struct resource {
	resource_size_t start;
	resource_size_t end;      /* inclusive */
	const char *name;         /* not copied: the caller keeps it alive */
	unsigned long flags;
	unsigned long desc;
	struct resource *parent, *sibling, *child;  /* guarded by resource_lock */
};

#define RES_TYPE_MASK    0x00001f00UL
#define RES_TYPE_IO      0x00000100UL
#define RES_TYPE_MEM     0x00000200UL
#define RES_TYPE_REG     0x00000300UL
#define RES_TYPE_IRQ     0x00000400UL
#define RES_TYPE_DMA     0x00000800UL
#define RES_TYPE_BUS     0x00001000UL
#define RES_SIZEALIGN    0x00040000UL
#define RES_STARTALIGN   0x00080000UL
#define RES_MUXED        0x00400000UL
#define RES_SYSRAM       0x01000000UL
#define RES_SYSTEM_RAM   (RES_TYPE_MEM | RES_SYSRAM)
#define RES_EXCLUSIVE    0x08000000UL
#define RES_UNSET        0x20000000UL
#define RES_READONLY     0x00004000UL
#define RES_BUSY         0x80000000UL

/* The same flag word under the names the printing and PCI code use. */
#define IORESOURCE_IO       RES_TYPE_IO
#define IORESOURCE_MEM      RES_TYPE_MEM
#define IORESOURCE_IRQ      RES_TYPE_IRQ
#define IORESOURCE_DMA      RES_TYPE_DMA
#define IORESOURCE_BUS      RES_TYPE_BUS
#define IORESOURCE_PREFETCH 0x00002000UL
#define IORESOURCE_MEM_64   0x00100000UL
#define IORESOURCE_WINDOW   0x00200000UL
#define IORESOURCE_DISABLED 0x10000000UL
#define IORESOURCE_UNSET    RES_UNSET

enum {
	IORES_DESC_NONE = 0,
	IORES_DESC_CRASH_KERNEL = 1,
	IORES_DESC_ACPI_TABLES = 2,
	IORES_DESC_ACPI_NV_STORAGE = 3,
	IORES_DESC_PERSISTENT_MEMORY = 4,
	IORES_DESC_PERSISTENT_MEMORY_LEGACY = 5,
	IORES_DESC_DEVICE_PRIVATE_MEMORY = 6,
	IORES_DESC_RESERVED = 7,
};

/* Chooses the start inside `avail` for a node of `size` bytes; the default keeps avail->start. */
typedef resource_size_t (*resource_alignf)(void *data, const struct resource *avail,
					    resource_size_t size, resource_size_t align);

struct resource_constraint {
	resource_size_t min, max, align;
	resource_alignf alignf;
	void *alignf_data;
};

extern struct resource ioport_resource;
extern struct resource iomem_resource;

static inline resource_size_t resource_size(const struct resource *res)
{
	return res->end - res->start + 1;
}
static inline unsigned long resource_type(const struct resource *res)
{
	return res->flags & RES_TYPE_MASK;
}

/* Placing nodes: the plain forms return 0 or -EBUSY, the _conflict forms the conflicting node. */
struct resource *request_resource_conflict(struct resource *root, struct resource *new_res);
[[nodiscard]] int request_resource(struct resource *root, struct resource *new_res);
struct resource *insert_resource_conflict(struct resource *parent, struct resource *new_res);
[[nodiscard]] int insert_resource(struct resource *parent, struct resource *new_res);
void insert_resource_expand_to_fit(struct resource *root, struct resource *new_res);
[[nodiscard]] int allocate_resource(struct resource *root, struct resource *new_res,
				    resource_size_t size, resource_size_t min, resource_size_t max,
				    resource_size_t align, resource_alignf alignf, void *alignf_data);
[[nodiscard]] int adjust_resource(struct resource *res, resource_size_t start, resource_size_t size);
void reserve_region_with_split(struct resource *root, resource_size_t start, resource_size_t end,
			       const char *name);

/* Removing nodes. */
int release_resource(struct resource *old);
int remove_resource(struct resource *old);
void release_child_resources(struct resource *r);

/* Busy regions claimed by drivers. */
struct resource *__request_region(struct resource *parent, resource_size_t start,
				  resource_size_t n, const char *name, int flags);
void __release_region(struct resource *parent, resource_size_t start, resource_size_t n);

#define request_region(start, n, name)     __request_region(&ioport_resource, (start), (n), (name), 0)
#define request_muxed_region(start, n, name) \
	__request_region(&ioport_resource, (start), (n), (name), RES_MUXED)
#define request_mem_region(start, n, name) __request_region(&iomem_resource, (start), (n), (name), 0)
#define request_mem_region_exclusive(start, n, name) \
	__request_region(&iomem_resource, (start), (n), (name), RES_EXCLUSIVE)
#define release_region(start, n)     __release_region(&ioport_resource, (start), (n))
#define release_mem_region(start, n) __release_region(&iomem_resource, (start), (n))

resource_size_t resource_alignment(struct resource *res);

/*
 * Walks of the memory tree: each matching piece of the window [start, end] (inclusive),
 * clipped to it, goes to func; a non-zero result stops the walk and is returned, 0 when the
 * last call returned 0, -EINVAL when nothing matched.
 */
int walk_iomem_res_desc(unsigned long desc, unsigned long flags, u64 start, u64 end, void *arg,
			int (*func)(struct resource *, void *));
int walk_system_ram_res(u64 start, u64 end, void *arg, int (*func)(struct resource *, void *));
int walk_mem_res(u64 start, u64 end, void *arg, int (*func)(struct resource *, void *));
/* Busy system RAM in whole page frames of [start_pfn, start_pfn + nr_pages): func(pfn, nr). */
int walk_system_ram_range(unsigned long start_pfn, unsigned long nr_pages, void *arg,
			  int (*func)(unsigned long, unsigned long, void *));
int page_is_ram(unsigned long pfn);
/* -1 (with a warning) when the range reaches past a non-busy region it overlaps, else 0. */
int iomem_map_sanity_check(resource_size_t addr, unsigned long size);
struct resource *lookup_resource(struct resource *root, resource_size_t start);

/* x86: removes the firmware ROM window and the firmware map's ranges from a free-space candidate. */
void arch_remove_reservations(struct resource *avail);
