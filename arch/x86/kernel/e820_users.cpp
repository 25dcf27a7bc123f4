/*
 * The "mem=" and "memmap=" options that edit the firmware memory map, the check that closes
 * the option phase, and the places where the sanitised map becomes something else: boot
 * allocator memory, resource-tree nodes, the PCI gap, no-save and ACPI NVS regions.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/ioport.h>
#include <quarn/memblock.h>
#include <quarn/string.h>
#include <asm/bootparam.h>
#include <asm/e820.h>
#include <asm/page_types.h>
#include <asm/setup.h>

unsigned long pci_mem_start = 0xaeedbabe;
u64 max_mem_size = ~0ULL;
unsigned long saved_max_pfn;

/* Set by any mem=/memmap= value that reaches the map: the map is then user-defined. */
static int userdef __initdata;
static struct resource *e820_res __initdata;

static constexpr u64 MAX_PHYS_ADDR = 1ULL << MAX_PHYSMEM_BITS;

bool e820__user_defined(void)
{
	return userdef;
}

/* --- options ---------------------------------------------------------------------------- */

int __init parse_memopt(char *p)
{
	if (!p)
		return -EINVAL;
	if (!strcmp(p, "nopentium")) {
		pr_warn("mem=nopentium ignored! (only supported on x86_32)\n");
		return -EINVAL;
	}
	userdef = 1;
	u64 mem_size = memparse(p, &p);
	if (mem_size == 0)
		return -EINVAL;
	e820__range_remove(mem_size, ~0ULL - mem_size, E820_TYPE_RAM, true);
	max_mem_size = mem_size;
	return 0;
}
early_param("mem", parse_memopt);

/* A user range that wraps past 2^64 could never be sanitised: it is refused on its own. */
static bool __init memmap_range_ok(u64 start, u64 size)
{
	if (size && start + size - 1 < start) {
		pr_err("memmap: ignoring a range of %#llx bytes at %#llx: it wraps\n",
		       (unsigned long long)size, (unsigned long long)start);
		return false;
	}
	return true;
}

static int __init parse_memmap_one(char *p)
{
	if (!p)
		return -EINVAL;
	if (!strncmp(p, "exactmap", 8)) {
		saved_max_pfn = e820__end_of_ram_pfn();
		e820_table->nr_entries = 0;
		userdef = 1;
		return 0;
	}

	char *oldp = p;
	u64 mem_size = memparse(p, &p);
	if (p == oldp)
		return -EINVAL;
	userdef = 1;

	u64 start_at;
	enum e820_type type;
	switch (*p) {
	case '@':
		type = E820_TYPE_RAM;
		goto add;
	case '#':
		type = E820_TYPE_ACPI;
		goto add;
	case '$':
		type = E820_TYPE_RESERVED;
		goto add;
	case '!':
		type = E820_TYPE_PRAM;
add:
		start_at = memparse(p + 1, &p);
		if (memmap_range_ok(start_at, mem_size))
			e820__range_add(start_at, mem_size, type);
		break;
	case '%': {
		u64 from = 0, to = 0;
		start_at = memparse(p + 1, &p);
		if (*p == '-')
			from = simple_strtoull(p + 1, &p, 0);
		if (*p == '+')
			to = simple_strtoull(p + 1, &p, 0);
		if (*p != '\0')
			return -EINVAL;
		if (from && to)
			e820__range_update(start_at, mem_size, (enum e820_type)from, (enum e820_type)to);
		else if (to) {
			if (memmap_range_ok(start_at, mem_size))
				e820__range_add(start_at, mem_size, (enum e820_type)to);
		} else if (from)
			e820__range_remove(start_at, mem_size, (enum e820_type)from, true);
		else
			e820__range_remove(start_at, mem_size, (enum e820_type)0, false);
		break;
	}
	default:
		e820__range_remove(mem_size, ~0ULL - mem_size, E820_TYPE_RAM, true);
		break;
	}
	return *p == '\0' ? 0 : -EINVAL;
}

int __init parse_memmap_opt(char *str)
{
	while (str) {
		char *k = strchr(str, ',');
		if (k)
			*k++ = '\0';
		parse_memmap_one(str);
		str = k;
	}
	return 0;
}
early_param("memmap", parse_memmap_opt);

/*
 * A single well-formed range is a valid map (memmap=exactmap,1G@0): the sanitiser declines
 * it only because there is nothing to merge, so it is used as it stands.
 */
static bool __init e820_single_entry_usable(const struct e820_table *table)
{
	if (table->nr_entries != 1)
		return false;
	const struct e820_entry *entry = &table->entries[0];
	return entry->size && entry->addr + entry->size - 1 >= entry->addr;
}

void __init e820__finish_early_params(void)
{
	if (!userdef)
		return;
	if (e820__update_table(e820_table) < 0 && !e820_single_entry_usable(e820_table)) {
		early_printk("Invalid user supplied memory map\n");
		panic("Invalid user supplied memory map");
	}
	pr_info("user-defined physical RAM map:\n");
	e820__print_table("user");
}

/* --- boot allocator --------------------------------------------------------------------- */

void __init e820__memblock_setup(void)
{
	/* From here on the region arrays may grow: the map tells where memory for them is. */
	memblock_allow_resize();

	for (u32 i = 0; i < e820_table->nr_entries; i++) {
		const struct e820_entry *entry = &e820_table->entries[i];
		if (entry->type != E820_TYPE_RAM && entry->type != E820_TYPE_RESERVED_KERN)
			continue;
		u64 start = entry->addr, size = entry->size;
		/* Memory the kernel cannot address is left out of the allocator. */
		if (start >= MAX_PHYS_ADDR || !size)
			continue;
		if (size > MAX_PHYS_ADDR - start)
			size = MAX_PHYS_ADDR - start;
		if (memblock_add(start, size))
			pr_err("e820: cannot add [mem %#018llx-%#018llx] to the boot allocator\n",
			       (unsigned long long)start, (unsigned long long)(start + size - 1));
	}

	/* Throw away partial pages. */
	memblock_trim_memory(PAGE_SIZE);
	memblock_dump_all();
}

u64 __init e820__memblock_alloc_reserved(u64 size, u64 align)
{
	u64 addr = memblock_phys_alloc(size, align);
	if (addr) {
		__e820__range_update(e820_table_kexec, addr, size, E820_TYPE_RAM, E820_TYPE_RESERVED);
		pr_info("update e820_table_kexec for e820__memblock_alloc_reserved()\n");
		e820__update_table(e820_table_kexec);
	}
	return addr;
}

/* --- resource tree ---------------------------------------------------------------------- */

static const char *e820_type_to_string(const struct e820_entry *entry)
{
	switch (entry->type) {
	case E820_TYPE_RESERVED_KERN:
	case E820_TYPE_RAM:
		return "System RAM";
	case E820_TYPE_ACPI:
		return "ACPI Tables";
	case E820_TYPE_NVS:
		return "ACPI Non-volatile Storage";
	case E820_TYPE_UNUSABLE:
		return "Unusable memory";
	case E820_TYPE_PRAM:
		return "Persistent Memory (legacy)";
	case E820_TYPE_PMEM:
		return "Persistent Memory";
	case E820_TYPE_RESERVED:
		return "Reserved";
	default:
		return "Unknown E820 type";
	}
}

static unsigned long e820_type_to_iomem_type(const struct e820_entry *entry)
{
	switch (entry->type) {
	case E820_TYPE_RESERVED_KERN:
	case E820_TYPE_RAM:
		return RES_SYSTEM_RAM;
	default:
		return RES_TYPE_MEM;
	}
}

static unsigned long e820_type_to_iores_desc(const struct e820_entry *entry)
{
	switch (entry->type) {
	case E820_TYPE_ACPI:
		return IORES_DESC_ACPI_TABLES;
	case E820_TYPE_NVS:
		return IORES_DESC_ACPI_NV_STORAGE;
	case E820_TYPE_PMEM:
		return IORES_DESC_PERSISTENT_MEMORY;
	case E820_TYPE_PRAM:
		return IORES_DESC_PERSISTENT_MEMORY_LEGACY;
	case E820_TYPE_RESERVED:
		return IORES_DESC_RESERVED;
	default:
		return IORES_DESC_NONE;
	}
}

/*
 * Reserved and persistent ranges above 1 MiB are inserted late, after PCI has claimed its
 * windows, so that a device window overlapping one still gets its place first.
 */
static bool do_mark_busy(enum e820_type type, const struct resource *res)
{
	switch (type) {
	case E820_TYPE_RESERVED:
	case E820_TYPE_PRAM:
	case E820_TYPE_PMEM:
		return res->start < (1ULL << 20);
	default:
		return true;
	}
}

void __init e820__reserve_resources(void)
{
	u32 nr = e820_table->nr_entries;
	if (nr) {
		size_t size = sizeof(struct resource) * nr;
		struct resource *res = (struct resource *)memblock_alloc(size, SMP_CACHE_BYTES);
		if (!res)
			panic("%s: Failed to allocate %zu bytes\n", __func__, size);
		e820_res = res;
		for (u32 i = 0; i < nr; i++, res++) {
			const struct e820_entry *entry = &e820_table->entries[i];
			res->start = entry->addr;
			res->end = entry->addr + entry->size - 1;
			res->name = e820_type_to_string(entry);
			res->flags = e820_type_to_iomem_type(entry);
			res->desc = e820_type_to_iores_desc(entry);
			if (do_mark_busy(entry->type, res)) {
				res->flags |= RES_BUSY;
				/* A conflict leaves the node out; the late pass tries it again. */
				(void)insert_resource(&iomem_resource, res);
			}
		}
	}

	for (u32 i = 0; i < e820_table_firmware->nr_entries; i++) {
		const struct e820_entry *entry = &e820_table_firmware->entries[i];
		firmware_map_add_early(entry->addr, entry->addr + entry->size, e820_type_to_string(entry));
	}
}

/* The slack right after RAM is claimed so that nothing else is placed there. */
static resource_size_t ram_alignment(resource_size_t pos)
{
	unsigned long mb = pos >> 20;
	if (!mb)
		return 64 * 1024;
	if (mb < 16)
		return 1024 * 1024;
	return 64 * 1024 * 1024;
}

void __init e820__reserve_resources_late(void)
{
	struct resource *res = e820_res;
	for (u32 i = 0; res && i < e820_table->nr_entries; i++, res++) {
		if (!res->parent && res->end)
			insert_resource_expand_to_fit(&iomem_resource, res);
	}

	for (u32 i = 0; i < e820_table->nr_entries; i++) {
		const struct e820_entry *entry = &e820_table->entries[i];
		if (entry->type != E820_TYPE_RAM)
			continue;
		u64 start = entry->addr + entry->size;
		u64 end = round_up(start, ram_alignment(start)) - 1;
		if (start >= end)
			continue;
		pr_debug("e820: reserve RAM buffer [mem %#010llx-%#010llx]\n",
			 (unsigned long long)start, (unsigned long long)end);
		reserve_region_with_split(&iomem_resource, start, end, "RAM buffer");
	}
}

/* --- PCI gap, no-save and NVS regions --------------------------------------------------- */

/* Finds the largest gap below 4 GiB; ties go to the lower gap. */
static bool __init e820_search_gap(unsigned long *gapstart, unsigned long *gapsize)
{
	u64 last = 1ULL << 32;
	bool found = false;
	for (int i = (int)e820_table->nr_entries - 1; i >= 0; i--) {
		u64 start = e820_table->entries[i].addr;
		u64 end = start + e820_table->entries[i].size;
		if (last > end) {
			unsigned long gap = last - end;
			if (gap >= *gapsize) {
				*gapsize = gap;
				*gapstart = end;
				found = true;
			}
		}
		if (start < last)
			last = start;
	}
	return found;
}

void __init e820__setup_pci_gap(void)
{
	unsigned long gapstart = 0, gapsize = 0x400000;
	if (!e820_search_gap(&gapstart, &gapsize)) {
		gapstart = (max_pfn << PAGE_SHIFT) + 1024 * 1024;
		pr_err("Cannot find an available gap in the 32-bit address range\n");
		pr_err("PCI devices with unassigned 32-bit BARs may not work!\n");
	}
	pci_mem_start = gapstart;
	pr_info("[mem %#010lx-%#010lx] available for PCI devices\n", gapstart, gapstart + gapsize - 1);
}

void __init e820__register_nosave_regions(unsigned long limit_pfn)
{
	unsigned long pfn = 0;
	for (u32 i = 0; i < e820_table->nr_entries; i++) {
		const struct e820_entry *entry = &e820_table->entries[i];
		if (pfn < PFN_UP(entry->addr))
			__register_nosave_region(pfn, PFN_UP(entry->addr), 0);
		pfn = PFN_DOWN(entry->addr + entry->size);
		if (entry->type != E820_TYPE_RAM && entry->type != E820_TYPE_RESERVED_KERN)
			__register_nosave_region(PFN_UP(entry->addr), pfn, 0);
		if (pfn >= limit_pfn)
			break;
	}
}

int __init e820__register_nvs_regions(void)
{
	for (u32 i = 0; i < e820_table->nr_entries; i++) {
		const struct e820_entry *entry = &e820_table->entries[i];
		if (entry->type == E820_TYPE_NVS)
			acpi_nvs_register(entry->addr, entry->size);
	}
	return 0;
}
core_initcall(e820__register_nvs_regions);
