/* Default platform operation tables. */
#include <quarn/kernel.h>
#include <asm/bootparam.h>
#include <asm/io.h>
#include <asm/x86_init.h>

u64 x86_default_get_root_pointer(void)
{
	return boot_params.acpi_rsdp_addr;
}

void x86_default_set_root_pointer(u64 addr)
{
	boot_params.acpi_rsdp_addr = addr;
}

/* Written by the PVH entry before BSS is cleared: must live in .data. */
struct x86_init_ops x86_init __section(".data") = {
	.acpi = {
		.set_root_pointer = x86_default_set_root_pointer,
		.get_root_pointer = x86_default_get_root_pointer,
		.reduced_hw_early_init = nullptr,
	},
};

extern "C" void x86_early_init_platform_quirks(void)
{
}

extern "C" void native_io_delay(void)
{
	__asm__ __volatile__("outb %al, $0x80");
}
