/* /sys/firmware/memmap: boot entries from the firmware map and hot-plugged ranges. */
#include <quarn/ktest.h>
#include <quarn/firmware-map.h>
#include <quarn/kobject.h>
#include <quarn/kernfs.h>
#include <quarn/string.h>

static int memmap_dirs(void)
{
	struct kernfs_node *dir = kernfs_find_and_get(firmware_kobj->sd, "memmap");
	if (!dir)
		return 0;
	int n = 0;
	char name[16];
	for (int i = 0; i < 256; i++) {
		snprintf(name, sizeof(name), "%d", i);
		struct kernfs_node *kn = kernfs_find_and_get(dir, name);
		if (kn) {
			n++;
			kernfs_put(kn);
		}
	}
	kernfs_put(dir);
	return n;
}

static void firmware_memmap_entries(struct ktest *t)
{
	/* The firmware's map gave at least the usable RAM. */
	int boot = memmap_dirs();
	KEXPECT_GT(t, boot, 0);

	const u64 start = 0x7000000000ULL, end = 0x7000100000ULL;
	KEXPECT_EQ(t, firmware_map_add_hotplug(start, end, "System RAM"), 0);
	KEXPECT_EQ(t, firmware_map_add_hotplug(start, end, "System RAM"), 0);
	KEXPECT_EQ(t, memmap_dirs(), boot + 1);
	KEXPECT_EQ(t, firmware_map_remove(start, end, "Reserved"), -EINVAL);
	KEXPECT_EQ(t, firmware_map_remove(start + 0x1000, end, "System RAM"), -EINVAL);
	KEXPECT_EQ(t, firmware_map_remove(start, end, "System RAM"), 0);
	KEXPECT_EQ(t, memmap_dirs(), boot);
	KEXPECT_EQ(t, firmware_map_remove(start, end, "System RAM"), -EINVAL);
}

KTEST_SUITE(firmware_memmap, KTEST_CASE(firmware_memmap_entries));
