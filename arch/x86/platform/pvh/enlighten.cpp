/*
 * PVH start-up: turn the start information into the boot-parameter page that the native
 * 64-bit entry expects. Runs on the static early page tables before BSS is cleared, so all
 * state it touches lives in .data.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/string.h>
#include <asm/bootparam.h>
#include <asm/e820.h>
#include <asm/io.h>
#include <asm/processor.h>
#include <asm/x86_init.h>
#include <asm/xen/hvm_start_info.h>

struct hvm_start_info pvh_start_info __section(".data");
unsigned int pvh_start_info_sz = sizeof(pvh_start_info);
struct boot_params pvh_bootparams __section(".data") __aligned(4096);
bool xen_pvh __section(".data");

static constexpr u8 PVH_LOADER_TYPE = 0xb0;
static constexpr u8 PVH_XEN_LOADER_TYPE = 0x90;
static constexpr u16 PVH_BOOT_PROTOCOL = 0x020c;
static constexpr u64 BIOS_HOLE_START = 0xa0000;
static constexpr u64 BIOS_HOLE_END = 0x100000;
/* Physical addresses the kernel can reach; anything beyond is not usable as a pointer. */
static constexpr u64 PVH_PHYS_LIMIT = 1ULL << MAX_PHYSMEM_BITS;
/* What the entry's identity map covers while the conversion runs. */
static constexpr u64 PVH_IDENT_LIMIT = 1ULL << 30;

static void pvh_note(pvh_report_fn report, const char *msg)
{
	if (report)
		report(msg);
}

/* [paddr, paddr + len) is non-empty, does not wrap and lies below `limit`. */
static bool pvh_range_below(u64 paddr, u64 len, u64 limit)
{
	return len && paddr < limit && len <= limit - paddr;
}

pvh_convert_result pvh_convert_start_info(const hvm_start_info *si, struct boot_params *bp,
					   pvh_map_fn map, bool xen_guest, pvh_report_fn report)
{
	memset(bp, 0, sizeof(*bp));
	if (si->magic != XEN_HVM_START_MAGIC_VALUE)
		return pvh_convert_result::bad_magic;
	/* Version 0 has no memory-map fields; the map would have to come from the hypervisor. */
	if (si->version < 1 || !si->memmap_paddr || !si->memmap_entries)
		return pvh_convert_result::no_memmap;

	u32 n = si->memmap_entries;
	if (n > PVH_MAX_MEMMAP_ENTRIES) {
		pvh_note(report, "PVH: memory map longer than 128 entries; the rest is ignored\n");
		n = PVH_MAX_MEMMAP_ENTRIES;
	}
	const auto *ep = (const hvm_memmap_table_entry *)map(si->memmap_paddr,
							     (u64)n * sizeof(hvm_memmap_table_entry));
	if (!ep)
		return pvh_convert_result::no_memmap;
	for (u32 i = 0; i < n; i++) {
		bp->e820_table[i].addr = ep[i].addr;
		bp->e820_table[i].size = ep[i].size;
		bp->e820_table[i].type = ep[i].type;
	}
	bp->e820_entries = (u8)n;

	/* The legacy VGA/BIOS hole is reserved whatever the map says, if there is room for it. */
	if (n < PVH_MAX_MEMMAP_ENTRIES - 1) {
		bp->e820_table[n].addr = BIOS_HOLE_START;
		bp->e820_table[n].size = BIOS_HOLE_END - BIOS_HOLE_START;
		bp->e820_table[n].type = E820_TYPE_RESERVED;
		bp->e820_entries = (u8)(n + 1);
	} else {
		pvh_note(report, "Warning: Can fit ISA range into e820\n");
	}

	/* The native entry copies COMMAND_LINE_SIZE bytes from here through the direct map. */
	if (si->cmdline_paddr && !pvh_range_below(si->cmdline_paddr, COMMAND_LINE_SIZE, PVH_PHYS_LIMIT)) {
		pvh_note(report, "PVH: command line beyond the physical address limit; ignored\n");
	} else {
		bp->hdr.cmd_line_ptr = (u32)si->cmdline_paddr;
		bp->ext_cmd_line_ptr = (u32)(si->cmdline_paddr >> 32);
	}

	if (si->nr_modules && si->modlist_paddr) {
		const auto *mod = (const hvm_modlist_entry *)map(si->modlist_paddr, sizeof(hvm_modlist_entry));
		if (!mod) {
			pvh_note(report, "PVH: module list unreadable; no RAM disk\n");
		} else if (mod->size && !pvh_range_below(mod->paddr, mod->size, PVH_PHYS_LIMIT)) {
			pvh_note(report, "PVH: first module lies beyond the physical address limit; no RAM disk\n");
		} else {
			bp->hdr.ramdisk_image = (u32)mod->paddr;
			bp->ext_ramdisk_image = (u32)(mod->paddr >> 32);
			bp->hdr.ramdisk_size = (u32)mod->size;
			bp->ext_ramdisk_size = (u32)(mod->size >> 32);
		}
	}

	bp->hdr.version = PVH_BOOT_PROTOCOL;
	bp->hdr.type_of_loader = xen_guest ? PVH_XEN_LOADER_TYPE : PVH_LOADER_TYPE;
	return pvh_convert_result::ok;
}

extern "C" u64 pvh_get_root_pointer(void)
{
	return pvh_start_info.rsdp_paddr;
}

/* Nothing is set up to print yet: reports go straight to COM1. */
static void pvh_report(const char *s)
{
	for (; *s; s++) {
		if (*s == '\n') {
			while (!(inb(0x3f8 + 5) & 0x20))
				;
			outb('\r', 0x3f8);
		}
		while (!(inb(0x3f8 + 5) & 0x20))
			;
		outb((u8)*s, 0x3f8);
	}
}

static void pvh_report_magic(u32 magic)
{
	char msg[] = "Error: Unexpected magic value (0x00000000)\n";
	char *digits = msg + sizeof("Error: Unexpected magic value (0x") - 1;
	for (int i = 7; i >= 0; i--, magic >>= 4)
		digits[i] = "0123456789abcdef"[magic & 0xf];
	pvh_report(msg);
}

static bool pvh_running_on_xen(void)
{
	for (u32 base = 0x40000000; base < 0x40010000; base += 0x100) {
		u32 eax, sig[3];
		cpuid(base, &eax, &sig[0], &sig[1], &sig[2]);
		if (!memcmp(sig, "XenVMMXenVMM", 12) && eax - base >= 2)
			return true;
	}
	return false;
}

/* Only the first GiB is identity-mapped while the entry runs. */
static const void *pvh_identity_map(u64 paddr, u64 len)
{
	if (!pvh_range_below(paddr, len, PVH_IDENT_LIMIT))
		return nullptr;
	return (const void *)paddr;
}

extern "C" void xen_prepare_pvh(void)
{
	/*
	 * The hypercall page and the other Xen-only set-up need a real Xen: under QEMU the
	 * hypercall-page MSR write would fault before any IDT exists.
	 */
	bool xen_guest = pvh_running_on_xen();
	xen_pvh = xen_guest;

	switch (pvh_convert_start_info(&pvh_start_info, &pvh_bootparams, pvh_identity_map, xen_guest,
				       pvh_report)) {
	case pvh_convert_result::ok:
		break;
	case pvh_convert_result::bad_magic:
		pvh_report_magic(pvh_start_info.magic);
		halt_forever();
	case pvh_convert_result::no_memmap:
		pvh_report("PVH: start information has no readable memory map; halting.\n");
		halt_forever();
	}
	x86_init.acpi.get_root_pointer = pvh_get_root_pointer;
}
