/* The firmware memory map (e820): entry types, the kernel's three tables and their operations. */
#pragma once
#include <quarn/types.h>

struct boot_params;

enum e820_type : u32 {
	E820_TYPE_RAM = 1,
	E820_TYPE_RESERVED = 2,
	E820_TYPE_ACPI = 3,
	E820_TYPE_NVS = 4,
	E820_TYPE_UNUSABLE = 5,
	E820_TYPE_PMEM = 7,
	E820_TYPE_PRAM = 12,
	/* RAM the kernel itself must keep (boot-loader setup data); treated as RAM by its users. */
	E820_TYPE_RESERVED_KERN = 128,
};

/* 128 entries from the parameter page plus room for options, quirks and extended records. */
#define E820_MAX_ENTRIES 3200

/* Highest physical address the kernel supports: 2^46 bytes, in page frames. */
#define MAX_PHYSMEM_BITS 46
#define MAX_ARCH_PFN     (1UL << (MAX_PHYSMEM_BITS - 12))

struct e820_entry {
	u64 addr;
	u64 size;
	enum e820_type type;
} __packed;
static_assert(sizeof(e820_entry) == 20, "e820 entry is 20 bytes");

/* Packed: an exact-size copy of a table is 4 + 20 x nr_entries bytes. */
struct e820_table {
	u32 nr_entries;
	struct e820_entry entries[E820_MAX_ENTRIES];
} __packed;

extern struct e820_table *e820_table;
extern struct e820_table *e820_table_kexec;
extern struct e820_table *e820_table_firmware;

extern unsigned long pci_mem_start;
extern u64 max_mem_size;
extern unsigned long saved_max_pfn;

/* Queries (valid for the whole life of the kernel). */
bool e820__mapped_any(u64 start, u64 end, enum e820_type type);
bool e820__mapped_raw_any(u64 start, u64 end, enum e820_type type);
bool e820__mapped_all(u64 start, u64 end, enum e820_type type);
int e820__get_entry_type(u64 start, u64 end);
unsigned long e820__end_of_ram_pfn(void);
unsigned long e820__end_of_low_ram_pfn(void);

/* Changing the tables (start-up only, boot CPU, no locking). */
void __e820__range_add(struct e820_table *table, u64 start, u64 size, enum e820_type type);
void e820__range_add(u64 start, u64 size, enum e820_type type);
u64 __e820__range_update(struct e820_table *table, u64 start, u64 size, enum e820_type old_type,
			 enum e820_type new_type);
u64 e820__range_update(u64 start, u64 size, enum e820_type old_type, enum e820_type new_type);
u64 __e820__range_remove(struct e820_table *table, u64 start, u64 size, enum e820_type old_type,
			 bool check_type);
u64 e820__range_remove(u64 start, u64 size, enum e820_type old_type, bool check_type);
int e820__update_table(struct e820_table *table);
void e820__update_table_print(void);

/* Filling and printing. */
void e820__memory_setup(void);
const char *e820__memory_setup_default(void);
const char *e820__fill_from_boot_params(struct e820_table *table, const struct boot_params *bp);
void e820__memory_setup_extended(u64 phys_addr, u32 data_len);
void e820__reserve_setup_data(void);
void e820__print_table(const char *who);
void __e820__print_table(const struct e820_table *table, const char *who);

/* Users of the map. */
void e820__finish_early_params(void);
void e820__memblock_setup(void);
u64 e820__memblock_alloc_reserved(u64 size, u64 align);
void e820__reserve_resources(void);
void e820__reserve_resources_late(void);
void e820__setup_pci_gap(void);
void e820__register_nosave_regions(unsigned long limit_pfn);
int e820__register_nvs_regions(void);
void e820__reallocate_tables(void);

/* The option handlers, exposed so that they can be exercised on a scratch table. */
int parse_memopt(char *p);
int parse_memmap_opt(char *str);
bool e820__user_defined(void);
