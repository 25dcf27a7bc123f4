/*
 * Real-mode trampoline: the area below 1 MiB that other CPUs wake up in is reserved while the
 * boot allocator runs. Copying and relocating the trampoline into it comes with CPU bring-up.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/memblock.h>
#include <asm/page_types.h>
#include <asm/realmode.h>
#include <asm/setup.h>

struct real_mode_header *real_mode_header;
u32 *trampoline_cr4_features;

/* The trampoline blob, when the image carries one. */
extern "C" char real_mode_blob[] __weak;
extern "C" char real_mode_blob_end[] __weak;

/* Until the blob is built, the area is sized for the trampoline it will hold: 6 pages. */
static constexpr unsigned long REAL_MODE_AREA_DEFAULT = 6 * PAGE_SIZE;

unsigned long real_mode_size_needed(void)
{
	unsigned long start = (unsigned long)real_mode_blob;
	unsigned long end = (unsigned long)real_mode_blob_end;
	if (!start || end <= start)
		return REAL_MODE_AREA_DEFAULT;
	return ALIGN(end - start, PAGE_SIZE);
}

/* The object allocator's "running" state and the crash kernel's low reservation. */
bool slab_is_available(void);
void crash_reserve_low_1M(void);

static void __init set_real_mode_mem(phys_addr_t mem)
{
	real_mode_header = (struct real_mode_header *)__va(mem);
}

void __init reserve_real_mode(void)
{
	if (real_mode_header)
		return;

	unsigned long size = real_mode_size_needed();
	WARN_ON(slab_is_available());

	/* Other CPUs wake up in real mode: the area must lie below 1 MiB. */
	phys_addr_t mem = memblock_find_in_range(0, 1 << 20, size, PAGE_SIZE);
	if (!mem) {
		pr_info("No sub-1M memory is available for the trampoline\n");
		return;
	}

	(void)memblock_reserve(mem, size);
	set_real_mode_mem(mem);
	crash_reserve_low_1M();
}
