/* Memory-block devices: /sys/devices/system/memory and the memory notifier chains. */
#pragma once
#include <quarn/types.h>
#include <quarn/device.h>
#include <quarn/memory_hotplug.h>

#define MIN_MEMORY_BLOCK_SIZE (1UL << 27)

#define MEM_ONLINE (1 << 0)
#define MEM_GOING_OFFLINE (1 << 1)
#define MEM_OFFLINE (1 << 2)
#define MEM_GOING_ONLINE (1 << 3)
#define MEM_CANCEL_ONLINE (1 << 4)
#define MEM_CANCEL_OFFLINE (1 << 5)

/* The online types (MMOP_*) are the hot-plug core's. */

struct memory_block {
	unsigned long start_section_nr;
	unsigned long state;
	int section_count;
	int online_type;
	int phys_device;
	void *hw;
	int (*phys_callback)(struct memory_block *);
	struct device dev;
	int nid;
};

struct memory_notify {
	unsigned long start_pfn;
	unsigned long nr_pages;
	int status_change_nid_normal;
	int status_change_nid_high;
	int status_change_nid;
};

struct notifier_block;

unsigned long memory_block_size_bytes(void);
void memory_dev_init(void);
int register_memory_notifier(struct notifier_block *nb);
void unregister_memory_notifier(struct notifier_block *nb);
int memory_notify(unsigned long val, void *v);
/* Block devices (offline) for a range that was just added. */
int create_memory_block_devices(unsigned long start, unsigned long size);
void remove_memory_block_devices(unsigned long start, unsigned long size);
/* Calls func on each block device of [start, start + size) until one answers non-zero. */
int walk_memory_blocks(unsigned long start, unsigned long size, void *arg,
		       int (*func)(struct memory_block *, void *));
