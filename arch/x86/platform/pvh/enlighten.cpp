/*
 * PVH start-up: turn the start information into the boot-parameter page that the native
 * 64-bit entry expects. Runs on the static early page tables before BSS is cleared, so all
 * state it touches lives in .data.
 */
#include <quarn/kernel.h>
#include <quarn/string.h>
#include <asm/bootparam.h>
#include <asm/io.h>
#include <asm/processor.h>
#include <asm/x86_init.h>
#include <asm/xen/hvm_start_info.h>

struct hvm_start_info pvh_start_info __section(".data");
unsigned int pvh_start_info_sz = sizeof(pvh_start_info);
struct boot_params pvh_bootparams __section(".data") __aligned(4096);
bool xen_pvh __section(".data");

/* At most 127 map entries come from the start information; one slot stays for the legacy hole. */
static constexpr unsigned PVH_MAX_MEMMAP = E820_MAX_ENTRIES_ZEROPAGE - 1;
static constexpr u32 E820_TYPE_RESERVED_ = 2;
static constexpr u8 PVH_LOADER_TYPE = 0xb0;

pvh_convert_result pvh_convert_start_info(const hvm_start_info *si, struct boot_params *bp,
					   pvh_map_fn map)
{
	memset(bp, 0, sizeof(*bp));
	if (si->magic != XEN_HVM_START_MAGIC_VALUE)
		return pvh_convert_result::bad_magic;
	if (si->version < 1 || !si->memmap_paddr || !si->memmap_entries)
		return pvh_convert_result::no_memmap;

	unsigned n = min(si->memmap_entries, PVH_MAX_MEMMAP);
	const auto *ep = (const hvm_memmap_table_entry *)map(si->memmap_paddr,
							     (u64)n * sizeof(hvm_memmap_table_entry));
	for (unsigned i = 0; i < n; i++) {
		bp->e820_table[i].addr = ep[i].addr;
		bp->e820_table[i].size = ep[i].size;
		bp->e820_table[i].type = ep[i].type;
	}
	/* The legacy VGA/BIOS hole is reserved whatever the map says. */
	bp->e820_table[n].addr = 0xa0000;
	bp->e820_table[n].size = 0x100000 - 0xa0000;
	bp->e820_table[n].type = E820_TYPE_RESERVED_;
	bp->e820_entries = (u8)(n + 1);

	bp->hdr.cmd_line_ptr = (u32)si->cmdline_paddr;
	bp->ext_cmd_line_ptr = (u32)(si->cmdline_paddr >> 32);

	if (si->nr_modules && si->modlist_paddr) {
		const auto *mod = (const hvm_modlist_entry *)map(si->modlist_paddr, sizeof(hvm_modlist_entry));
		bp->hdr.ramdisk_image = (u32)mod->paddr;
		bp->ext_ramdisk_image = (u32)(mod->paddr >> 32);
		bp->hdr.ramdisk_size = (u32)mod->size;
		bp->ext_ramdisk_size = (u32)(mod->size >> 32);
	}

	bp->hdr.version = 0x020c;
	bp->hdr.type_of_loader = PVH_LOADER_TYPE;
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
		while (!(inb(0x3f8 + 5) & 0x20))
			;
		outb((u8)*s, 0x3f8);
	}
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

static const void *pvh_identity_map(u64 paddr, u64)
{
	return (const void *)paddr;
}

extern "C" void xen_prepare_pvh(void)
{
	/*
	 * The hypercall page and the other Xen-only set-up need a real Xen: under QEMU the
	 * hypercall-page MSR write would fault before any IDT exists.
	 */
	xen_pvh = pvh_running_on_xen();

	switch (pvh_convert_start_info(&pvh_start_info, &pvh_bootparams, pvh_identity_map)) {
	case pvh_convert_result::ok:
		break;
	case pvh_convert_result::bad_magic:
		pvh_report("PVH: start information has a bad magic; halting.\r\n");
		halt_forever();
	case pvh_convert_result::no_memmap:
		pvh_report("PVH: start information has no memory map; halting.\r\n");
		halt_forever();
	}
	x86_init.acpi.get_root_pointer = pvh_get_root_pointer;
}
