/*
 * Start-up steps of the x86 firmware interfaces (EFI, DMI, EDD, iBFT, tboot, SFI) that setup_arch calls.
 * This holds the least its callers need: the start-up steps below run in their place in the
 * boot order and do nothing; the subsystem's own code replaces them. They are weak so that the
 * subsystem's own definitions win wherever they are written.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <asm/setup.h>
#include <asm/x86_init.h>

__weak void parse_efi_setup(u64 phys_addr, u32 data_len)
{
}

__weak void copy_edd(void)
{
}

__weak void efi_memblock_x86_reserve_range(void)
{
}

__weak void efi_init(void)
{
}

__weak void efi_set_secure_boot(u8 mode)
{
}

__weak void efi_find_mirror(void)
{
}

__weak void efi_esrt_init(void)
{
}

__weak void efi_mokvar_table_init(void)
{
}

__weak void efi_reserve_boot_services(void)
{
}

__weak void efi_apply_memmap_quirks(void)
{
}

/* PVH and legacy boots: never booted from EFI (there is no EFI stub). */
__weak bool efi_booted(void)
{
	return false;
}

__weak void dmi_setup(void)
{
}

__weak void find_ibft_region(void)
{
}

__weak void tboot_probe(void)
{
}

__weak void sfi_init(void)
{
}

