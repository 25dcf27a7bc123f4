/*
 * Legacy BIOS areas below 1 MiB and the CMOS boot flag: the pieces of the option-ROM probe,
 * the EBDA reservation, the low-memory corruption check and the Simple Boot Flag that their
 * tests reach directly. The start-up steps themselves are declared in <asm/setup.h> and
 * <asm/x86_init.h>.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/ioport.h>

/* --- option ROMs --------------------------------------------------------------------------- */

#define ROM_AREA_START    0xc0000UL /* first byte the probe looks at */
#define ROM_AREA_END      0x100000UL
#define ROM_SIGNATURE     0xaa55
#define NR_ADAPTER_ROMS   6

/* The memory-tree nodes of the upper memory area. */
struct rom_resources {
	struct resource video;
	struct resource adapter[NR_ADAPTER_ROMS];
	struct resource system;
	struct resource extension;
};

/* Every node at its initial place, unlinked. */
void rom_resources_init(struct rom_resources *r);
/*
 * The probe over a view of [0xc0000, 1 MiB): `window` is where physical 0xc0000 is seen; the
 * nodes found are requested under `root`.
 */
void probe_roms_window(struct rom_resources *r, struct resource *root, const u8 *window);
/* Whether `length` bytes at rom are readable and sum to 0 modulo 256. */
bool romchecksum(const u8 *rom, unsigned long length);

/* --- EBDA ---------------------------------------------------------------------------------- */

/* Start of the range below 1 MiB withheld from the boot allocator, from the BIOS data area's
 * base-memory size (KiB, at 0x413) and EBDA segment (at 0x40e). */
unsigned long bios_reserved_start(u16 base_mem_kib, u16 ebda_segment);

/* --- low-memory corruption check ----------------------------------------------------------- */

#define MAX_SCAN_AREAS 8

struct scan_area {
	u64 addr;
	u64 size;
};

extern int memory_corruption_check;
extern unsigned int corruption_check_period;
extern unsigned int corruption_check_size;
extern int num_scan_areas;
extern struct scan_area scan_areas[MAX_SCAN_AREAS];

/* One scan of every area: reports and clears each non-zero word; returns how many there were. */
int check_for_bios_corruption(void);

/* --- Simple Boot Flag ---------------------------------------------------------------------- */

#define SBF_PNPOS    0x01 /* plug-and-play operating system */
#define SBF_BOOTING  0x02
#define SBF_DIAG     0x04
#define SBF_RESERVED 0x78 /* must be 0 */
#define SBF_PARITY   0x80 /* odd parity over the byte */

/* Reserved bits clear and odd parity. */
bool sbf_value_valid(u8 v);
int sbf_init(void);
