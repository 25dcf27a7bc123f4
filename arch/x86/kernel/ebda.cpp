/*
 * The extended BIOS data area and everything else up to 1 MiB are withheld from the boot
 * allocator: the firmware may still use them, and their size is only known from the BIOS
 * data area.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/memblock.h>
#include <asm/page_types.h>
#include <asm/setup.h>
#include <asm/x86_init.h>
#include "bios_areas.h"

static constexpr unsigned long BIOS_RAM_SIZE_KB_PTR = 0x413; /* base memory in KiB */
static constexpr unsigned long BIOS_EBDA_SEGMENT = 0x40e;
static constexpr unsigned long BIOS_START_MIN = 0x20000;     /* 128 KiB */
static constexpr unsigned long BIOS_START_MAX = 0x9f000;     /* 636 KiB */

unsigned long bios_reserved_start(u16 base_mem_kib, u16 ebda_segment)
{
	unsigned long start = (unsigned long)base_mem_kib * 1024;
	/* A base-memory size outside the plausible range is not trusted. */
	if (start < BIOS_START_MIN || start > BIOS_START_MAX)
		start = BIOS_START_MAX;
	unsigned long ebda = (unsigned long)ebda_segment << 4;
	if (ebda >= BIOS_START_MIN && ebda < start)
		start = ebda;
	return start;
}

void __init reserve_bios_regions(void)
{
	if (!x86_platform.legacy.reserve_bios_regions)
		return;
	u16 base_kib = *(const u16 *)__va(BIOS_RAM_SIZE_KB_PTR);
	u16 ebda_seg = *(const u16 *)__va(BIOS_EBDA_SEGMENT);
	unsigned long start = bios_reserved_start(base_kib, ebda_seg);
	(void)memblock_reserve(start, BIOS_END - start);
}
