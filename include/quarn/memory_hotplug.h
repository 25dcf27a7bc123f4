/* Memory hot-plug: adding, onlining, offlining and removing memory blocks and nodes. */
#pragma once
#include <quarn/types.h>
#include <quarn/memory-failure.h>

struct zone;
struct resource;

enum {
	MMOP_OFFLINE = -1,
	MMOP_ONLINE_KEEP,
	MMOP_ONLINE_KERNEL,
	MMOP_ONLINE_MOVABLE,
};

/* Gives a node its data and brings it online: 0, or -ENOMEM. */
int try_online_node(int nid);
/* 0 if online; else creates or resets its data: 1, or 0 once set online with set_node_online. */
int __try_online_node(int nid, u64 start, bool set_node_online);
/* Takes a node offline when no memory, memory block or present CPU is left on it. */
void try_offline_node(int nid);

struct page;
typedef void (*online_page_callback_t)(struct page *page, unsigned int order);
/* Hands onlined blocks to the allocator and counts them in the RAM total. */
void generic_online_page(struct page *page, unsigned int order);
/* Installs a callback for onlined pages while the default is installed; 0 or -EINVAL. */
int set_online_page_callback(online_page_callback_t callback);
int restore_online_page_callback(online_page_callback_t callback);
void __online_page_set_limits(struct page *page);
void __online_page_increment_counters(struct page *page);
void __online_page_free(struct page *page);
int online_pages(unsigned long pfn, unsigned long nr_pages, int online_type);
int offline_pages(unsigned long start_pfn, unsigned long nr_pages);
int add_memory(int nid, u64 start, u64 size);
int __add_memory(int nid, u64 start, u64 size);
int remove_memory(int nid, u64 start, u64 size);
void __remove_memory(int nid, u64 start, u64 size);
struct vmem_altmap;
int arch_add_memory(int nid, u64 start, u64 size, bool want_memblock);
void arch_remove_memory(int nid, u64 start, u64 size, struct vmem_altmap *altmap);
/* Page descriptors for a range being added (2 MiB multiples). */
int __add_pages(int nid, unsigned long pfn, unsigned long nr_pages, struct vmem_altmap *altmap);
void __remove_pages(unsigned long pfn, unsigned long nr_pages, struct vmem_altmap *altmap);
/* Grows the zone and its node over the range and initialises its descriptors, reserved. */
void move_pfn_range_to_zone(struct zone *zone, unsigned long start_pfn, unsigned long nr_pages,
			    struct vmem_altmap *altmap);
bool is_mem_section_removable(unsigned long pfn, unsigned long nr_pages);
bool zone_can_shift(unsigned long pfn, unsigned long nr_pages, int target, int *zone_shift);

/*
 * Boot-memory pages (node data, memory maps, usage records) carry their type in freelist,
 * the private flag, their node or section in private, and a reference per registration.
 */
enum {
	SECTION_INFO = 12,
	MIX_SECTION_INFO = 13,
	NODE_INFO = 14,
};
void get_page_bootmem(unsigned long info, struct page *page, unsigned long type);
/* Drops a registration; the last one frees the page to the allocator. */
void put_page_bootmem(struct page *page);
struct pglist_data;
void register_page_bootmem_info_node(struct pglist_data *pgdat);

/* The hot-plug lock: readers keep the memory layout stable. */
void get_online_mems(void);
void put_online_mems(void);
void mem_hotplug_begin(void);
void mem_hotplug_done(void);

/* The zone that onlining [start_pfn, start_pfn + nr_pages) with online_type would use. */
struct zone *zone_for_pfn_range(int online_type, int nid, unsigned long start_pfn, unsigned long nr_pages);

extern bool memhp_auto_online;
extern bool movable_node_enabled;
