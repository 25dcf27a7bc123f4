/*
 * Low-memory corruption check: spare RAM below corruption_check_size (64 KiB by default) is
 * withheld from the boot allocator and zeroed, and a periodic work item checks that it stays
 * zero, catching firmware that scribbles on memory it does not own (around suspend, on SMIs).
 */
#define pr_fmt(fmt) "check: " fmt

#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/printk.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/kstrtox.h>
#include <quarn/memblock.h>
#include <quarn/jiffies.h>
#include <quarn/workqueue.h>
#include <asm/page_types.h>
#include <asm/setup.h>
#include "bios_areas.h"

/* -1 until set-up decides; this build checks by default. */
int memory_corruption_check = -1;
unsigned int corruption_check_period = 60; /* seconds; 0: no periodic scan */
unsigned int corruption_check_size = 64 * 1024;
/* Written once during boot; the work item only reads the list. */
int num_scan_areas;
struct scan_area scan_areas[MAX_SCAN_AREAS];

static int __init set_corruption_check(char *arg)
{
	unsigned long val;

	if (!arg) {
		pr_err("memory_corruption_check config string not provided\n");
		return -EINVAL;
	}
	int ret = kstrtoul(arg, 10, &val);
	if (ret)
		return ret;
	memory_corruption_check = val != 0;
	return 0;
}
early_param("memory_corruption_check", set_corruption_check);

static int __init set_corruption_check_period(char *arg)
{
	unsigned long val;

	if (!arg) {
		pr_err("memory_corruption_check_period config string not provided\n");
		return -EINVAL;
	}
	int ret = kstrtoul(arg, 10, &val);
	if (ret)
		return ret;
	corruption_check_period = (unsigned int)val;
	return 0;
}
early_param("memory_corruption_check_period", set_corruption_check_period);

static int __init set_corruption_check_size(char *arg)
{
	char *end;

	if (!arg) {
		pr_err("memory_corruption_check_size config string not provided\n");
		return -EINVAL;
	}
	unsigned long long size = memparse(arg, &end);
	if (*end == '\0')
		corruption_check_size = (unsigned int)size;
	return size == corruption_check_size ? 0 : -EINVAL;
}
early_param("memory_corruption_check_size", set_corruption_check_size);

void __init setup_bios_corruption_check(void)
{
	phys_addr_t start, end;
	u64 i;
	int n = 0;

	if (memory_corruption_check == -1)
		memory_corruption_check = 1;
	if (corruption_check_size == 0)
		memory_corruption_check = 0;
	if (!memory_corruption_check)
		return;

	corruption_check_size = round_up(corruption_check_size, (unsigned int)PAGE_SIZE);

	/* Collect first: reserving changes the free ranges the walk is going through. */
	for_each_free_mem_range(i, NUMA_NO_NODE, MEMBLOCK_NONE, &start, &end, nullptr) {
		start = clamp_t(phys_addr_t, round_up(start, (phys_addr_t)PAGE_SIZE), PAGE_SIZE,
				corruption_check_size);
		end = clamp_t(phys_addr_t, round_down(end, (phys_addr_t)PAGE_SIZE), PAGE_SIZE,
			      corruption_check_size);
		if (start >= end)
			continue;
		scan_areas[n].addr = start;
		scan_areas[n].size = end - start;
		if (++n >= MAX_SCAN_AREAS)
			break;
	}
	for (int k = 0; k < n; k++) {
		(void)memblock_reserve(scan_areas[k].addr, scan_areas[k].size);
		memset(__va(scan_areas[k].addr), 0, scan_areas[k].size);
	}
	num_scan_areas = n;

	if (num_scan_areas)
		pr_info("Scanning %d areas for low memory corruption\n", num_scan_areas);
}

int check_for_bios_corruption(void)
{
	int corrupted = 0;

	if (!memory_corruption_check)
		return 0;
	for (int i = 0; i < num_scan_areas; i++) {
		unsigned long *addr = (unsigned long *)__va(scan_areas[i].addr);
		unsigned long words = scan_areas[i].size / sizeof(*addr);
		for (; words; words--, addr++) {
			unsigned long val = READ_ONCE(*addr);
			if (!val)
				continue;
			pr_err("Corrupted low memory at %p (%lx phys) = %08lx\n", addr,
			       (unsigned long)__pa(addr), val);
			WRITE_ONCE(*addr, 0);
			corrupted++;
		}
	}
	WARN_ONCE(corrupted, "Memory corruption detected in low memory\n");
	return corrupted;
}

static struct delayed_work bios_check_work;

/* The scan re-queues itself whether or not the check is on. */
static void check_corruption(struct work_struct *work)
{
	check_for_bios_corruption();
	schedule_delayed_work(&bios_check_work,
			      round_jiffies_relative((unsigned long)corruption_check_period * HZ));
}

static int __init start_periodic_check_for_corruption(void)
{
	if (!num_scan_areas || !memory_corruption_check || corruption_check_period == 0)
		return 0;
	pr_info("Scanning for low memory corruption every %d seconds\n", corruption_check_period);
	INIT_DELAYED_WORK(&bios_check_work, check_corruption);
	schedule_delayed_work(&bios_check_work, 0);
	return 0;
}
device_initcall(start_periodic_check_for_corruption);
