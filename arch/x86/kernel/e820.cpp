/*
 * The firmware memory map (e820): the kernel's three tables, the operations that add, retype
 * and remove ranges, sanitising into a sorted list of non-overlapping ranges, the queries, the
 * printing, and filling the tables from the boot parameters.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/string.h>
#include <asm/bootparam.h>
#include <asm/e820.h>
#include <asm/page_types.h>
#include <asm/setup.h>
#include <asm/x86_init.h>

/*
 * The tables live in permanent memory: the queries stay valid for the life of the kernel and
 * exact-size copies need the general allocator (see e820__reallocate_tables).
 */
static struct e820_table e820_table_init;
static struct e820_table e820_table_kexec_init;
static struct e820_table e820_table_firmware_init;

struct e820_table *e820_table = &e820_table_init;
struct e820_table *e820_table_kexec = &e820_table_kexec_init;
struct e820_table *e820_table_firmware = &e820_table_firmware_init;

static constexpr u64 MAX_PHYS_ADDR = 1ULL << MAX_PHYSMEM_BITS;
static constexpr u64 LOWMEMSIZE = 0x9f000;
static constexpr u64 HIGH_MEMORY = 0x100000;

/* --- queries ---------------------------------------------------------------------------- */

static bool _e820__mapped_any(const struct e820_table *table, u64 start, u64 end,
			      enum e820_type type)
{
	for (u32 i = 0; i < table->nr_entries; i++) {
		const struct e820_entry *entry = &table->entries[i];
		if (type && entry->type != type)
			continue;
		if (entry->addr >= end || entry->addr + entry->size <= start)
			continue;
		return true;
	}
	return false;
}

bool e820__mapped_raw_any(u64 start, u64 end, enum e820_type type)
{
	return _e820__mapped_any(e820_table_firmware, start, end, type);
}

bool e820__mapped_any(u64 start, u64 end, enum e820_type type)
{
	return _e820__mapped_any(e820_table, start, end, type);
}

/* The entry at which [start, end) became fully covered, walking in table order; null if never. */
static const struct e820_entry *__e820__mapped_all(u64 start, u64 end, enum e820_type type)
{
	for (u32 i = 0; i < e820_table->nr_entries; i++) {
		const struct e820_entry *entry = &e820_table->entries[i];
		if (type && entry->type != type)
			continue;
		if (entry->addr >= end || entry->addr + entry->size <= start)
			continue;
		if (entry->addr <= start)
			start = entry->addr + entry->size;
		if (start >= end)
			return entry;
	}
	return nullptr;
}

bool e820__mapped_all(u64 start, u64 end, enum e820_type type)
{
	return __e820__mapped_all(start, end, type) != nullptr;
}

int e820__get_entry_type(u64 start, u64 end)
{
	const struct e820_entry *entry = __e820__mapped_all(start, end, (enum e820_type)0);
	return entry ? (int)entry->type : -EINVAL;
}

static unsigned long e820_end_pfn(unsigned long limit_pfn, enum e820_type type)
{
	unsigned long last_pfn = 0;
	for (u32 i = 0; i < e820_table->nr_entries; i++) {
		const struct e820_entry *entry = &e820_table->entries[i];
		if (entry->type != type)
			continue;
		unsigned long start_pfn = entry->addr >> PAGE_SHIFT;
		unsigned long end_pfn = (entry->addr + entry->size) >> PAGE_SHIFT;
		if (start_pfn >= limit_pfn)
			continue;
		if (end_pfn > limit_pfn) {
			last_pfn = limit_pfn;
			break;
		}
		if (end_pfn > last_pfn)
			last_pfn = end_pfn;
	}
	if (last_pfn > MAX_ARCH_PFN)
		last_pfn = MAX_ARCH_PFN;
	pr_info("last_pfn = %#lx max_arch_pfn = %#lx\n", last_pfn, MAX_ARCH_PFN);
	return last_pfn;
}

unsigned long e820__end_of_ram_pfn(void)
{
	return e820_end_pfn(MAX_ARCH_PFN, E820_TYPE_RAM);
}

unsigned long e820__end_of_low_ram_pfn(void)
{
	return e820_end_pfn(1UL << (32 - PAGE_SHIFT), E820_TYPE_RAM);
}

/* --- adding, retyping, removing --------------------------------------------------------- */

void __init __e820__range_add(struct e820_table *table, u64 start, u64 size, enum e820_type type)
{
	u32 x = table->nr_entries;
	if (x >= ARRAY_SIZE(table->entries)) {
		pr_err("too many entries; ignoring [mem %#010llx-%#010llx]\n",
		       (unsigned long long)start, (unsigned long long)(start + size - 1));
		return;
	}
	table->entries[x].addr = start;
	table->entries[x].size = size;
	table->entries[x].type = type;
	table->nr_entries++;
}

void __init e820__range_add(u64 start, u64 size, enum e820_type type)
{
	__e820__range_add(e820_table, start, size, type);
}

static void e820_print_type(enum e820_type type)
{
	switch (type) {
	case E820_TYPE_RAM:
	case E820_TYPE_RESERVED_KERN:
		pr_cont("usable");
		break;
	case E820_TYPE_RESERVED:
		pr_cont("reserved");
		break;
	case E820_TYPE_ACPI:
		pr_cont("ACPI data");
		break;
	case E820_TYPE_NVS:
		pr_cont("ACPI NVS");
		break;
	case E820_TYPE_UNUSABLE:
		pr_cont("unusable");
		break;
	case E820_TYPE_PMEM:
	case E820_TYPE_PRAM:
		pr_cont("persistent (type %u)", (unsigned)type);
		break;
	default:
		pr_cont("type %u", (unsigned)type);
		break;
	}
}

void __e820__print_table(const struct e820_table *table, const char *who)
{
	for (u32 i = 0; i < table->nr_entries; i++) {
		const struct e820_entry *entry = &table->entries[i];
		pr_info("%s: [mem 0x%016llx-0x%016llx] ", who, (unsigned long long)entry->addr,
			(unsigned long long)(entry->addr + entry->size - 1));
		e820_print_type(entry->type);
		pr_cont("\n");
	}
}

void e820__print_table(const char *who)
{
	__e820__print_table(e820_table, who);
}

/* Clamp so that start + size does not pass 2^64 - 1. */
static u64 e820_clamp_size(u64 start, u64 size)
{
	return size > ~0ULL - start ? ~0ULL - start : size;
}

/*
 * Room for `needed` more entries. A split on a full table would drop its tail: such a split is
 * refused with a message and the entry is left as it was, so no range is lost.
 */
static bool e820_room_for(const struct e820_table *table, u32 needed, u64 start, u64 end)
{
	if (table->nr_entries + needed <= ARRAY_SIZE(table->entries))
		return true;
	pr_err("e820: table full; not splitting an entry for [mem %#010llx-%#010llx]\n",
	       (unsigned long long)start, (unsigned long long)(end - 1));
	return false;
}

u64 __init __e820__range_update(struct e820_table *table, u64 start, u64 size,
				 enum e820_type old_type, enum e820_type new_type)
{
	/* Retyping to the same type changes nothing; reachable from memmap=, so not fatal. */
	if (old_type == new_type)
		return 0;

	size = e820_clamp_size(start, size);
	u64 end = start + size;
	u64 real_updated_size = 0;
	/* A debug-level record that the type names below continue. */
	printk(KERN_DEBUG "e820: update [mem %#010llx-%#010llx] ", (unsigned long long)start,
		 (unsigned long long)(end - 1));
	e820_print_type(old_type);
	pr_cont(" ==> ");
	e820_print_type(new_type);
	pr_cont("\n");

	/* Entries appended during the walk are visited too (nr_entries is re-read). */
	for (u32 i = 0; i < table->nr_entries; i++) {
		struct e820_entry *entry = &table->entries[i];
		if (entry->type != old_type)
			continue;
		u64 entry_end = entry->addr + entry->size;

		/* Completely covered by the new range? */
		if (entry->addr >= start && entry_end <= end) {
			entry->type = new_type;
			real_updated_size += entry->size;
			continue;
		}
		/* The new range lies strictly inside the entry: split it in three. */
		if (entry->addr < start && entry_end > end) {
			if (!e820_room_for(table, 2, start, end))
				continue;
			__e820__range_add(table, start, size, new_type);
			__e820__range_add(table, end, entry_end - end, entry->type);
			entry = &table->entries[i];
			entry->size = start - entry->addr;
			real_updated_size += size;
			continue;
		}
		/* Partial overlap at the head or the tail of the entry. */
		u64 final_start = max(start, (u64)entry->addr);
		u64 final_end = min(end, entry_end);
		if (final_start >= final_end)
			continue;
		if (!e820_room_for(table, 1, final_start, final_end))
			continue;
		__e820__range_add(table, final_start, final_end - final_start, new_type);
		entry = &table->entries[i];
		real_updated_size += final_end - final_start;
		entry->size -= final_end - final_start;
		if (entry->addr < final_start)
			continue;
		entry->addr = final_end;
	}
	return real_updated_size;
}

u64 __init e820__range_update(u64 start, u64 size, enum e820_type old_type, enum e820_type new_type)
{
	return __e820__range_update(e820_table, start, size, old_type, new_type);
}

u64 __init __e820__range_remove(struct e820_table *table, u64 start, u64 size,
				enum e820_type old_type, bool check_type)
{
	size = e820_clamp_size(start, size);
	u64 end = start + size;
	u64 real_removed_size = 0;
	/* A debug-level record that the type names below continue. */
	printk(KERN_DEBUG "e820: remove [mem %#010llx-%#010llx] ", (unsigned long long)start,
		 (unsigned long long)(end - 1));
	if (check_type)
		e820_print_type(old_type);
	pr_cont("\n");

	for (u32 i = 0; i < table->nr_entries; i++) {
		struct e820_entry *entry = &table->entries[i];
		if (check_type && entry->type != old_type)
			continue;
		u64 entry_end = entry->addr + entry->size;

		if (entry->addr >= start && entry_end <= end) {
			real_removed_size += entry->size;
			memset(entry, 0, sizeof(*entry));
			continue;
		}
		if (entry->addr < start && entry_end > end) {
			if (!e820_room_for(table, 1, start, end))
				continue;
			__e820__range_add(table, end, entry_end - end, entry->type);
			entry = &table->entries[i];
			entry->size = start - entry->addr;
			real_removed_size += size;
			continue;
		}
		u64 final_start = max(start, (u64)entry->addr);
		u64 final_end = min(end, entry_end);
		if (final_start >= final_end)
			continue;
		real_removed_size += final_end - final_start;
		entry->size -= final_end - final_start;
		if (entry->addr < final_start)
			continue;
		entry->addr = final_end;
	}
	return real_removed_size;
}

u64 __init e820__range_remove(u64 start, u64 size, enum e820_type old_type, bool check_type)
{
	return __e820__range_remove(e820_table, start, size, old_type, check_type);
}

/* --- sanitising ------------------------------------------------------------------------- */

struct change_member {
	struct e820_entry *entry;  /* the entry this point belongs to */
	u64 addr;                  /* its start or its end */
};

/* Work memory for sanitising: boot-only and sized for the largest table. */
static struct change_member change_point_list[2 * E820_MAX_ENTRIES] __initdata;
static struct change_member *change_point[2 * E820_MAX_ENTRIES] __initdata;
static struct e820_entry *overlap_list[E820_MAX_ENTRIES] __initdata;
static struct e820_entry new_entries[E820_MAX_ENTRIES] __initdata;

/* By address; at equal addresses a start point sorts before an end point. */
static bool cpcompare_less(const struct change_member *ap, const struct change_member *bp)
{
	if (ap->addr != bp->addr)
		return ap->addr < bp->addr;
	bool a_start = ap->addr == ap->entry->addr;
	bool b_start = bp->addr == bp->entry->addr;
	return a_start && !b_start;
}

/* In-place heap sort of the change-point pointers: no allocation, bounded time. */
static void sort_change_points(struct change_member **v, u32 n)
{
	auto sift_down = [v](u32 root, u32 end) {
		for (;;) {
			u32 child = 2 * root + 1;
			if (child >= end)
				return;
			if (child + 1 < end && cpcompare_less(v[child], v[child + 1]))
				child++;
			if (!cpcompare_less(v[root], v[child]))
				return;
			swap(v[root], v[child]);
			root = child;
		}
	};
	if (n < 2)
		return;
	for (u32 i = n / 2; i-- > 0;)
		sift_down(i, n);
	for (u32 end = n - 1; end > 0; end--) {
		swap(v[0], v[end]);
		sift_down(0, end);
	}
}

/* Two touching persistent-legacy ranges stay separate entries. */
static bool e820_nomerge(enum e820_type type)
{
	return type == E820_TYPE_PRAM;
}

int __init e820__update_table(struct e820_table *table)
{
	struct e820_entry *entries = table->entries;
	u32 max_nr_entries = ARRAY_SIZE(table->entries);

	if (table->nr_entries < 2)
		return -1;
	if (table->nr_entries > max_nr_entries)
		return -1;
	for (u32 i = 0; i < table->nr_entries; i++)
		if (entries[i].addr + entries[i].size < entries[i].addr)
			return -1;

	u32 chg_nr = 0;
	for (u32 i = 0; i < table->nr_entries; i++) {
		if (!entries[i].size)
			continue;
		change_point_list[chg_nr].addr = entries[i].addr;
		change_point_list[chg_nr].entry = &entries[i];
		change_point[chg_nr] = &change_point_list[chg_nr];
		chg_nr++;
		change_point_list[chg_nr].addr = entries[i].addr + entries[i].size;
		change_point_list[chg_nr].entry = &entries[i];
		change_point[chg_nr] = &change_point_list[chg_nr];
		chg_nr++;
	}
	sort_change_points(change_point, chg_nr);

	u32 overlap_entries = 0, new_nr_entries = 0;
	enum e820_type last_type = (enum e820_type)0;
	u64 last_addr = 0;
	for (u32 chg_idx = 0; chg_idx < chg_nr; chg_idx++) {
		struct change_member *cp = change_point[chg_idx];
		if (cp->addr == cp->entry->addr) {
			overlap_list[overlap_entries++] = cp->entry;
		} else {
			for (u32 i = 0; i < overlap_entries; i++) {
				if (overlap_list[i] == cp->entry) {
					overlap_list[i] = overlap_list[--overlap_entries];
					break;
				}
			}
		}
		enum e820_type current_type = (enum e820_type)0;
		for (u32 i = 0; i < overlap_entries; i++)
			if (overlap_list[i]->type > current_type)
				current_type = overlap_list[i]->type;

		if (current_type != last_type || e820_nomerge(current_type)) {
			if (last_type) {
				new_entries[new_nr_entries].size = cp->addr - last_addr;
				if (new_entries[new_nr_entries].size != 0)
					if (++new_nr_entries >= max_nr_entries)
						break;
			}
			if (current_type) {
				new_entries[new_nr_entries].addr = cp->addr;
				new_entries[new_nr_entries].type = current_type;
				last_addr = cp->addr;
			}
			last_type = current_type;
		}
	}

	memcpy(entries, new_entries, new_nr_entries * sizeof(*entries));
	table->nr_entries = new_nr_entries;
	return 0;
}

void __init e820__update_table_print(void)
{
	if (e820__update_table(e820_table))
		return;
	pr_info("modified physical RAM map:\n");
	e820__print_table("modified");
}

/* --- filling from the boot parameters -------------------------------------------------- */

/*
 * Appends firmware entries. A range that wraps past 2^64 or starts beyond the supported 46-bit
 * physical space is dropped with a message and the rest of the list is still used; a range
 * that only crosses that limit is cut at it. Returns the number of entries appended.
 */
static u32 __init append_e820_table(struct e820_table *table, const struct boot_e820_entry *entries,
				    u32 nr_entries)
{
	u32 appended = 0;
	for (u32 i = 0; i < nr_entries; i++) {
		u64 start = entries[i].addr;
		u64 size = entries[i].size;
		u32 type = entries[i].type;
		if (!size)
			continue;
		if (start + size - 1 < start) {
			pr_warn("e820: ignoring [mem %#018llx size %#llx]: range wraps\n",
				(unsigned long long)start, (unsigned long long)size);
			continue;
		}
		if (start >= MAX_PHYS_ADDR) {
			pr_warn("e820: ignoring [mem %#018llx-%#018llx]: beyond the physical address limit\n",
				(unsigned long long)start, (unsigned long long)(start + size - 1));
			continue;
		}
		if (start + size > MAX_PHYS_ADDR) {
			pr_warn("e820: truncating [mem %#018llx-%#018llx] at the physical address limit\n",
				(unsigned long long)start, (unsigned long long)(start + size - 1));
			size = MAX_PHYS_ADDR - start;
		}
		__e820__range_add(table, start, size, (enum e820_type)type);
		appended++;
	}
	return appended;
}

const char *__init e820__fill_from_boot_params(struct e820_table *table, const struct boot_params *bp)
{
	const char *who = "BIOS-e820";
	u32 nr = bp->e820_entries;

	if (nr > E820_MAX_ENTRIES_ZEROPAGE) {
		pr_warn("e820: boot parameters claim %u map entries; using the first %u\n", nr,
			E820_MAX_ENTRIES_ZEROPAGE);
		nr = E820_MAX_ENTRIES_ZEROPAGE;
	}
	table->nr_entries = 0;
	if (nr < 2 || !append_e820_table(table, bp->e820_table, nr)) {
		/* No usable e820 list: fall back to the older memory-size calls. */
		u16 ext_mem_k = (u16)(bp->screen_info[2] | (bp->screen_info[3] << 8));
		u64 mem_size;
		if (ext_mem_k > bp->alt_mem_k) {
			mem_size = ext_mem_k;
			who = "BIOS-88";
		} else {
			mem_size = bp->alt_mem_k;
			who = "BIOS-e801";
		}
		table->nr_entries = 0;
		__e820__range_add(table, 0, LOWMEMSIZE, E820_TYPE_RAM);
		__e820__range_add(table, HIGH_MEMORY, mem_size << 10, E820_TYPE_RAM);
	}
	e820__update_table(table);
	return who;
}

const char *__init e820__memory_setup_default(void)
{
	return e820__fill_from_boot_params(e820_table, &boot_params);
}

void __init e820__memory_setup(void)
{
	const char *who = x86_init.resources.memory_setup();
	memcpy(e820_table_kexec, e820_table, sizeof(*e820_table_kexec));
	memcpy(e820_table_firmware, e820_table, sizeof(*e820_table_firmware));
	pr_info("BIOS-provided physical RAM map:\n");
	e820__print_table(who);
}

void __init e820__memory_setup_extended(u64 phys_addr, u32 data_len)
{
	const struct setup_data *sdata = (const struct setup_data *)early_memremap(phys_addr, data_len);
	if (!sdata)
		return;
	u32 entries = sdata->len / sizeof(struct boot_e820_entry);
	if (entries > E820_MAX_ENTRIES) {
		pr_warn("e820: extended map claims %u entries; using the first %u\n", entries,
			E820_MAX_ENTRIES);
		entries = E820_MAX_ENTRIES;
	}
	const struct boot_e820_entry *extmap = (const struct boot_e820_entry *)sdata->data;
	append_e820_table(e820_table, extmap, entries);
	e820__update_table(e820_table);
	memcpy(e820_table_kexec, e820_table, sizeof(*e820_table_kexec));
	memcpy(e820_table_firmware, e820_table, sizeof(*e820_table_firmware));
	early_memunmap((void *)sdata, data_len);
	pr_info("extended physical RAM map:\n");
	e820__print_table("extended");
}

void __init e820__reserve_setup_data(void)
{
	u64 pa_data = boot_params.hdr.setup_data;
	if (!pa_data)
		return;
	while (pa_data) {
		const struct setup_data *data =
			(const struct setup_data *)early_memremap(pa_data, sizeof(*data));
		if (!data)
			break;
		u64 len = sizeof(*data) + (u64)data->len;
		u64 next = data->next;
		early_memunmap((void *)data, sizeof(*data));
		e820__range_update(pa_data, len, E820_TYPE_RAM, E820_TYPE_RESERVED_KERN);
		__e820__range_update(e820_table_kexec, pa_data, len, E820_TYPE_RAM,
				     E820_TYPE_RESERVED_KERN);
		pa_data = next;
	}
	e820__update_table(e820_table);
	e820__update_table(e820_table_kexec);
	pr_info("extended physical RAM map:\n");
	e820__print_table("reserve setup_data");
}

/*
 * The tables already live in permanent memory; exact-size copies wait for the general
 * allocator. Nothing may be added after this point.
 */
void e820__reallocate_tables(void)
{
}
