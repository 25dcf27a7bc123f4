/*
 * Stand-ins for the memory hot-plug services behind the memory-block files, until the memory
 * pressure area provides them: the block size of the x86 memory code, and page ranges that can
 * neither come nor go (the boot blocks stay online).
 */
#include <quarn/kernel.h>
#include <quarn/errno.h>
#include <quarn/memory.h>
#include <quarn/memory_hotplug.h>

__weak unsigned long memory_block_size_bytes(void)
{
	return MIN_MEMORY_BLOCK_SIZE;
}

__weak struct zone *zone_for_pfn_range(int online_type, int nid, unsigned long start_pfn, unsigned long nr_pages)
{
	return nullptr;
}

