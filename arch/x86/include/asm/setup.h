/* Entry points and state of the x86 start-up path. */
#pragma once
#include <quarn/types.h>
#include <asm/bootparam.h>
#include <asm/ptrace.h>

extern "C" {
unsigned long __startup_64(unsigned long physaddr, struct boot_params *bp);
unsigned long __startup_secondary_64(void);
int early_make_pgtable(unsigned long address);
int __early_make_pgtable(unsigned long address, u64 pmd);
void reset_early_page_tables(void);
[[noreturn]] void x86_64_start_kernel(char *real_mode_data);
[[noreturn]] void x86_64_start_reservations(char *real_mode_data);
void early_fixup_exception(struct pt_regs *regs, int trapnr);
void idt_setup_early_handler(void);
void x86_early_init_platform_quirks(void);
extern const char early_idt_handler_array[32][9];
extern unsigned int early_recursion_flag;
extern unsigned long initial_code, initial_gs, initial_stack;
extern char init_thread_union[];
}
void sanitize_boot_params(struct boot_params *bp);
void copy_bootdata(char *real_mode_data);

/* --- setup_arch and its own pieces ------------------------------------------------------- */

/* Boot-protocol load flags and loader types. */
#define KASLR_FLAG           (1 << 1)
#define BIOS_BEGIN           0x000a0000UL
#define BIOS_END             0x00100000UL

extern int bootloader_type;
extern int bootloader_version;
extern u64 relocated_ramdisk;
extern unsigned int reserve_low;
extern char *_brk_start;  /* null once the break area is closed */
extern char *_brk_end;

struct resource;
extern struct resource code_resource, data_resource, bss_resource;

/* Hands out zeroed bytes from the image's early break area; misuse is fatal. */
void *extend_brk(size_t size, size_t align);
/* The rules of extend_brk on any area: null when closed, misaligned request or no room. */
void *__extend_brk(char *start, char **end, char *limit, size_t size, size_t align);

void reserve_standard_io_resources(void);
void decode_bootloader(const struct setup_header *hdr);
int parse_reservelow(char *p);
struct notifier_block;
int dump_kernel_offset(struct notifier_block *self, unsigned long v, void *p);

/* Platform pieces run from setup_arch. */
void io_delay_init(void);
int io_delay_param(char *s);
void vsmp_init(void);
bool is_ISA_range(u64 start, u64 end);
bool x86_pnpbios_disabled(void);
extern int io_delay_type;
extern int io_delay_override;
#define IO_DELAY_TYPE_0X80   0
#define IO_DELAY_TYPE_0XED   1
#define IO_DELAY_TYPE_UDELAY 2
#define IO_DELAY_TYPE_NONE   3

/*
 * Start-up steps of other subsystems that setup_arch calls in their place. A subsystem that is
 * not built has an empty placeholder in its file.
 */
/* CPU support */
void early_cpu_init(void);
void arch_init_ideal_nops(void);
void init_hypervisor_platform(void);
void mtrr_bp_init(void);
int mtrr_trim_uncached_memory(unsigned long end_pfn);
void mcheck_init(void);
void map_vsyscall(void);
/* Interrupt controllers and clocks */
void idt_setup_early_traps(void);
void idt_setup_early_pf(void);
void tsc_early_init(void);
void check_x2apic(void);
void acpi_boot_table_init(void);
int early_acpi_boot_init(void);
int acpi_boot_init(void);
int acpi_mps_check(void);
void init_apic_mappings(void);
void io_apic_init_mappings(void);
void prefill_possible_map(void);
/* Virtual memory and page tables */
void early_ioremap_init(void);
void *early_memremap(u64 phys_addr, unsigned long size);
void early_memunmap(void *addr, unsigned long size);
void copy_from_early_mem(void *dest, u64 src, unsigned long size);
void early_alloc_pgt_buf(void);
void init_mem_mapping(void);
void cleanup_highmap(void);
void kernel_randomize_memory(void);
void initmem_init(void);
void init_cpu_to_node(void);
void memblock_find_dma_reserve(void);
bool pfn_range_is_mapped(unsigned long start_pfn, unsigned long end_pfn);
void init_cache_modes(void);
void x86_configure_nx(void);
void x86_report_nx(void);
void paging_init(void);
extern unsigned long max_pfn_mapped;
extern void *high_memory;
/* Platform and firmware interfaces */
void parse_efi_setup(u64 phys_addr, u32 data_len);
void copy_edd(void);
void efi_memblock_x86_reserve_range(void);
void efi_init(void);
void efi_set_secure_boot(u8 mode);
void efi_find_mirror(void);
void efi_esrt_init(void);
void efi_mokvar_table_init(void);
void efi_reserve_boot_services(void);
void efi_apply_memmap_quirks(void);
bool efi_booted(void);
void dmi_setup(void);
void find_ibft_region(void);
void tboot_probe(void);
void sfi_init(void);
void early_gart_iommu_check(void);
bool early_pci_allowed(void);
u16 read_pci_config_16(u8 bus, u8 slot, u8 func, u8 offset);
/* MP table, legacy BIOS areas, early quirks, real mode, crash kernel */
void early_reserve_e820_mpc_new(void);
void reserve_bios_regions(void);
void setup_bios_corruption_check(void);
void early_quirks(void);
void reserve_real_mode(void);
void acpi_table_upgrade(void);
/* Early USB debug console */
int early_xdbc_setup_hardware(void);
void early_xdbc_register_console(void);
/* Time core */
int register_refined_jiffies(long clock_tick_rate);
/* Services the firmware map feeds */
int firmware_map_add_early(u64 start, u64 end, const char *type);
void __register_nosave_region(unsigned long start_pfn, unsigned long end_pfn, int use_kmalloc);
int acpi_nvs_register(u64 start, u64 size);
