/*
 * The firmware memory map as the firmware handed it over, shown under /sys/firmware/memmap.
 * Ends are exclusive here and shown inclusive.
 */
#pragma once
#include <quarn/types.h>

[[nodiscard]] int firmware_map_add_hotplug(u64 start, u64 end, const char *type);
[[nodiscard]] int firmware_map_remove(u64 start, u64 end, const char *type);
