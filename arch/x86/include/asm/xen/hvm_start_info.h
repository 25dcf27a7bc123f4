/* The PVH start information handed over by the hypervisor or QEMU (all fields little-endian). */
#pragma once
#include <quarn/types.h>

#define XEN_HVM_START_MAGIC_VALUE 0x336ec578

struct hvm_start_info {
	u32 magic;
	u32 version;
	u32 flags;
	u32 nr_modules;
	u64 modlist_paddr;
	u64 cmdline_paddr;
	u64 rsdp_paddr;
	u64 memmap_paddr;
	u32 memmap_entries;
	u32 reserved;
};
static_assert(sizeof(hvm_start_info) == 56, "hvm_start_info layout");

struct hvm_modlist_entry {
	u64 paddr;
	u64 size;
	u64 cmdline_paddr;
	u64 reserved;
};

struct hvm_memmap_table_entry {
	u64 addr;
	u64 size;
	u32 type;
	u32 reserved;
};

struct boot_params;
extern "C" {
extern struct hvm_start_info pvh_start_info;
extern unsigned int pvh_start_info_sz;
extern struct boot_params pvh_bootparams;
extern bool xen_pvh;
void xen_prepare_pvh(void);
u64 pvh_get_root_pointer(void);
}

/*
 * Reads guest-physical memory for the conversion; at entry this is the identity map of the
 * first GiB. Returns null when [paddr, paddr + len) cannot be read.
 */
using pvh_map_fn = const void *(*)(u64 paddr, u64 len);
/* Receives the conversion's warnings (one line each, ending in a newline); may be null. */
using pvh_report_fn = void (*)(const char *msg);

enum class pvh_convert_result {
	ok,
	bad_magic,
	no_memmap,
};

/* The first 128 map entries fit in the boot-parameter page; the legacy hole needs one more slot. */
#define PVH_MAX_MEMMAP_ENTRIES 128

/*
 * Converts start information into a boot-parameter page. The page is zeroed first. Pure: reads
 * guest memory only through `map` and reports only through `report`, so it is testable on
 * fabricated inputs. `xen_guest` selects the loader type (0x90 under Xen, 0xb0 otherwise).
 */
pvh_convert_result pvh_convert_start_info(const hvm_start_info *si, struct boot_params *bp,
					   pvh_map_fn map, bool xen_guest, pvh_report_fn report);
