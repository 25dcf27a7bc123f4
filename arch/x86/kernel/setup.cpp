/*
 * setup_arch: the boot parameters become the kernel's picture of the machine. Its own pieces
 * are here: decoding the parameter page, the setup-data walk, RAM-disk placement, the low and
 * graphics-page reservations, the early break area, the standard I/O resources and the
 * kernel-offset report; every other step is called in its place from its owner.
 */
#include <quarn/kernel.h>
#include <quarn/crash_core.h>
#include <quarn/init.h>
#include <quarn/cma.h>
#include <quarn/ioport.h>
#include <quarn/memblock.h>
#include <quarn/panic_notifier.h>
#include <quarn/string.h>
#include <quarn/bootsteps.h>
#include <asm/bootparam.h>
#include <asm/e820.h>
#include <asm/hypervisor.h>
#include <asm/page_types.h>
#include <asm/processor.h>
#include <asm/sections.h>
#include <asm/setup.h>
#include <asm/x86_init.h>

/* Root device and mount flags belong to root mounting; the boot loader gives their defaults. */
extern u32 ROOT_DEV;
extern int root_mountflags;
static constexpr int MS_RDONLY = 1;

static char command_line[COMMAND_LINE_SIZE] __initdata;

int bootloader_type;
int bootloader_version;
u64 relocated_ramdisk;

/* Bytes at the bottom of memory kept away from the allocator. */
unsigned int reserve_low = 64 * 1024;

/* The early break area inside the image, open until setup_arch reserves its used part. */
char *_brk_start = __brk_base;
char *_brk_end = __brk_base;

/* The image's sections as memory resources; bounds are filled in at boot. */
struct resource code_resource = { .name = "Kernel code", .flags = RES_BUSY | RES_SYSTEM_RAM };
struct resource data_resource = { .name = "Kernel data", .flags = RES_BUSY | RES_SYSTEM_RAM };
struct resource bss_resource = { .name = "Kernel bss", .flags = RES_BUSY | RES_SYSTEM_RAM };

/* The image reservation ends where the break area begins. */
static char *end_of_kernel_reserve(void)
{
	return __brk_base;
}

/* --- the early break area --------------------------------------------------------------- */

void *__extend_brk(char *start, char **end, char *limit, size_t size, size_t align)
{
	if (!start || !align || (align & (align - 1)))
		return nullptr;
	unsigned long mask = align - 1;
	char *ret = (char *)(((unsigned long)*end + mask) & ~mask);
	if (ret < *end || ret > limit || size > (size_t)(limit - ret))
		return nullptr;
	*end = ret + size;
	memset(ret, 0, size);
	return ret;
}

void *__init extend_brk(size_t size, size_t align)
{
	void *ret = __extend_brk(_brk_start, &_brk_end, __brk_limit, size, align);
	/* Early page tables depend on this memory: running out or a closed area is fatal. */
	BUG_ON(!ret);
	return ret;
}

static void __init reserve_brk(void)
{
	if (_brk_end > _brk_start)
		(void)memblock_reserve(__pa_symbol(_brk_start), (phys_addr_t)(_brk_end - _brk_start));
	/* Mark the area closed: later extend_brk calls are fatal. */
	_brk_start = nullptr;
}

/* --- RAM disk --------------------------------------------------------------------------- */

static u64 __init get_ramdisk_image(void)
{
	return boot_params.hdr.ramdisk_image | ((u64)boot_params.ext_ramdisk_image << 32);
}

static u64 __init get_ramdisk_size(void)
{
	return boot_params.hdr.ramdisk_size | ((u64)boot_params.ext_ramdisk_size << 32);
}

/* The loader's RAM disk, or false when there is none or its range is unusable. */
static bool __init ramdisk_range(u64 *image, u64 *size, u64 *end)
{
	*image = get_ramdisk_image();
	*size = get_ramdisk_size();
	if (!boot_params.hdr.type_of_loader || !*image || !*size)
		return false;
	*end = ALIGN(*image + *size, (u64)PAGE_SIZE);
	/* A range that wraps past 2^64 describes no memory at all. */
	return *end > *image;
}

static void __init early_reserve_initrd(void)
{
	u64 image, size, end;
	if (!ramdisk_range(&image, &size, &end))
		return;
	(void)memblock_reserve(image, end - image);
}

static void __init relocate_initrd(void)
{
	u64 ramdisk_image = get_ramdisk_image();
	u64 ramdisk_size = get_ramdisk_size();
	u64 area_size = ALIGN(ramdisk_size, (u64)PAGE_SIZE);

	relocated_ramdisk = memblock_phys_alloc_range(area_size, PAGE_SIZE, 0, PFN_PHYS(max_pfn_mapped));
	if (!relocated_ramdisk)
		panic("Cannot find place for new RAMDISK of size %lld\n", (long long)ramdisk_size);

	initrd_start = (unsigned long)__va(relocated_ramdisk);
	initrd_end = initrd_start + ramdisk_size;
	pr_info("Allocated new RAMDISK: [mem %#010llx-%#010llx]\n", (unsigned long long)relocated_ramdisk,
		(unsigned long long)(relocated_ramdisk + ramdisk_size - 1));
	copy_from_early_mem((void *)initrd_start, ramdisk_image, ramdisk_size);
	pr_info("Move RAMDISK from [mem %#010llx-%#010llx] to [mem %#010llx-%#010llx]\n",
		(unsigned long long)ramdisk_image, (unsigned long long)(ramdisk_image + ramdisk_size - 1),
		(unsigned long long)relocated_ramdisk,
		(unsigned long long)(relocated_ramdisk + ramdisk_size - 1));
}

/* Reserves what the last "crashkernel=" words ask for: below 4 GiB when it can. */
static void __init reserve_crashkernel_low(void)
{
	unsigned long long base, low_base = 0, low_size = 0;
	unsigned long total_low_mem = memblock_mem_size(1UL << (32 - PAGE_SHIFT));
	int ret = parse_crashkernel_low(boot_command_line, total_low_mem, &low_size, &base);
	if (ret) {
		/* Enough for the bounce buffers (64 MiB by default) and 8 MiB of DMA below 4 GiB. */
		low_size = max((64ULL << 20) + (8ULL << 20), 256ULL << 20);
	} else if (!low_size) {
		return;
	}
	low_base = memblock_find_in_range(0, 1ULL << 32, low_size, 16UL << 20);
	if (!low_base) {
		pr_err("Cannot reserve %ldMB crashkernel low memory, please try smaller size.\n",
		       (unsigned long)(low_size >> 20));
		goto fail;
	}
	if (memblock_reserve(low_base, low_size)) {
		pr_err("%s: Error reserving crashkernel low memblock.\n", "reserve_crashkernel_low");
		goto fail;
	}
	pr_info("Reserving %ldMB of low memory at %ldMB for crashkernel (System low RAM: %ldMB)\n",
		(unsigned long)(low_size >> 20), (unsigned long)(low_base >> 20),
		(unsigned long)(total_low_mem >> 20));
	crashk_low_res.start = low_base;
	crashk_low_res.end = low_base + low_size - 1;
	(void)insert_resource(&iomem_resource, &crashk_low_res);
	return;
fail:
	(void)memblock_free(crashk_res.start, crashk_res.end - crashk_res.start + 1);
	crashk_res.start = crashk_res.end = 0;
}

static void __init reserve_crashkernel(void)
{
	unsigned long long crash_size, crash_base, total_mem;
	bool high = false;

	total_mem = memblock_phys_mem_size();
	int ret = parse_crashkernel(boot_command_line, total_mem, &crash_size, &crash_base);
	if (ret != 0 || crash_size == 0) {
		ret = parse_crashkernel_high(boot_command_line, total_mem, &crash_size, &crash_base);
		if (ret != 0 || crash_size == 0)
			return;
		high = true;
	}
	if (hypervisor_is_type(X86_HYPER_XEN_PV)) {
		pr_info("Ignoring crashkernel for a Xen PV domain\n");
		return;
	}
	if (!crash_base) {
		const unsigned long long align = 16ULL << 20;
		if (!high)
			crash_base = memblock_find_in_range(align, 1ULL << 32, crash_size, align);
		if (!crash_base)
			crash_base = memblock_find_in_range(align, 1ULL << 46, crash_size, align);
		if (!crash_base) {
			pr_info("crashkernel reservation failed - No suitable area found.\n");
			return;
		}
	} else {
		unsigned long long start = memblock_find_in_range(crash_base, crash_base + crash_size,
								  crash_size, 1 << 20);
		if (start != crash_base) {
			pr_info("crashkernel reservation failed - memory is in use.\n");
			return;
		}
	}
	if (memblock_reserve(crash_base, crash_size)) {
		pr_err("%s: Error reserving crashkernel memblock.\n", "reserve_crashkernel");
		return;
	}
	crashk_res.start = crash_base;
	crashk_res.end = crash_base + crash_size - 1;
	if (crash_base >= (1ULL << 32)) {
		reserve_crashkernel_low();
		if (!crashk_res.end)
			return;
	}
	pr_info("Reserving %ldMB of memory at %ldMB for crashkernel (System RAM: %ldMB)\n",
		(unsigned long)(crash_size >> 20), (unsigned long)(crash_base >> 20),
		(unsigned long)(total_mem >> 20));
	(void)insert_resource(&iomem_resource, &crashk_res);
}

static void __init reserve_initrd(void)
{
	u64 ramdisk_image, ramdisk_size, ramdisk_end;
	if (!ramdisk_range(&ramdisk_image, &ramdisk_size, &ramdisk_end)) {
		if (get_ramdisk_image() && get_ramdisk_size() && boot_params.hdr.type_of_loader)
			pr_err("RAMDISK: range at %#llx of %#llx bytes wraps; ignoring it\n",
			       (unsigned long long)get_ramdisk_image(),
			       (unsigned long long)get_ramdisk_size());
		return;
	}

	initrd_start = 0;
	u64 mapped_size = memblock_mem_size(max_pfn_mapped);
	/*
	 * A RAM disk of at least half the mapped memory cannot be used. Start-up goes on without
	 * it rather than stopping: the system may still mount a root file system.
	 */
	if (ramdisk_size >= (mapped_size >> 1)) {
		pr_err("initrd too large to handle, disabling initrd (%lld needed, %lld available)\n",
		       (long long)ramdisk_size, (long long)(mapped_size >> 1));
		(void)memblock_free(ramdisk_image, ramdisk_end - ramdisk_image);
		return;
	}

	pr_info("RAMDISK: [mem %#010llx-%#010llx]\n", (unsigned long long)ramdisk_image,
		(unsigned long long)(ramdisk_end - 1));

	if (pfn_range_is_mapped(PFN_DOWN(ramdisk_image), PFN_DOWN(ramdisk_end))) {
		initrd_start = (unsigned long)__va(ramdisk_image);
		initrd_end = initrd_start + ramdisk_size;
		return;
	}

	relocate_initrd();
	(void)memblock_free(ramdisk_image, ramdisk_end - ramdisk_image);
}

/* --- setup data ------------------------------------------------------------------------- */

static void __init parse_setup_data(void)
{
	u64 pa_data = boot_params.hdr.setup_data;
	while (pa_data) {
		const struct setup_data *data =
			(const struct setup_data *)early_memremap(pa_data, sizeof(*data));
		if (!data)
			break;
		u32 data_len = data->len + (u32)sizeof(struct setup_data);
		u32 data_type = data->type;
		u64 pa_next = data->next;
		early_memunmap((void *)data, sizeof(*data));

		switch (data_type) {
		case SETUP_E820_EXT:
			e820__memory_setup_extended(pa_data, data_len);
			break;
		case SETUP_EFI:
			parse_efi_setup(pa_data, data_len);
			break;
		default:
			break;
		}
		pa_data = pa_next;
	}
}

static void __init memblock_x86_reserve_range_setup_data(void)
{
	u64 pa_data = boot_params.hdr.setup_data;
	while (pa_data) {
		const struct setup_data *data =
			(const struct setup_data *)early_memremap(pa_data, sizeof(*data));
		if (!data)
			break;
		(void)memblock_reserve(pa_data, sizeof(*data) + (u64)data->len);
		u64 pa_next = data->next;
		early_memunmap((void *)data, sizeof(*data));
		pa_data = pa_next;
	}
}

/* --- boot parameters -------------------------------------------------------------------- */

/* The old-style root device: high byte major, low byte minor. */
static u32 old_decode_dev(u16 val)
{
	return ((u32)(val >> 8) << 20) | (val & 0xff);
}

/* Loader type: a high nibble of 0xe means the type continues in ext_loader_type. */
void __init decode_bootloader(const struct setup_header *hdr)
{
	bootloader_type = hdr->type_of_loader;
	if ((bootloader_type >> 4) == 0xe) {
		bootloader_type &= 0xf;
		bootloader_type |= (hdr->ext_loader_type + 0x10) << 4;
	}
	bootloader_version = bootloader_type & 0xf;
	bootloader_version |= hdr->ext_loader_ver << 4;
}

static bool kaslr_enabled(void)
{
	return boot_params.hdr.loadflags & KASLR_FLAG;
}

/* --- the firmware map and the image --------------------------------------------------- */

/* The whole image must be RAM in the firmware map, whatever the firmware said. */
static void __init e820_add_kernel_range(void)
{
	u64 start = __pa_symbol(_text);
	u64 size = __pa_symbol(_end) - start;

	if (e820__mapped_all(start, start + size, E820_TYPE_RAM))
		return;
	pr_warn(".text .data .bss are not marked as E820_TYPE_RAM!\n");
	e820__range_remove(start, size, E820_TYPE_RAM, false);
	e820__range_add(start, size, E820_TYPE_RAM);
}

static void __init trim_bios_range(void)
{
	/* Page 0 holds BIOS data: keep it out of RAM. */
	e820__range_update(0, PAGE_SIZE, E820_TYPE_RAM, E820_TYPE_RESERVED);
	/* The legacy VGA and BIOS area is never RAM. */
	e820__range_remove(BIOS_BEGIN, BIOS_END - BIOS_BEGIN, E820_TYPE_RAM, true);
	e820__update_table(e820_table);
}

/* --- reservations ----------------------------------------------------------------------- */

int __init parse_reservelow(char *p)
{
	if (!p)
		return -EINVAL;
	unsigned long long size = memparse(p, &p);
	if (size < 4096)
		size = 4096;
	if (size > 640 * 1024)
		size = 640 * 1024;
	reserve_low = (unsigned int)size;
	return 0;
}
early_param("reservelow", parse_reservelow);

static void __init trim_low_memory_range(void)
{
	(void)memblock_reserve(0, ALIGN((u64)reserve_low, (u64)PAGE_SIZE));
}

/* Some Sandy Bridge graphics devices cannot access these pages. */
static const u16 snb_ids[] __initconst = { 0x0102, 0x0112, 0x0122, 0x0106, 0x0116, 0x0126, 0x010a };
static const unsigned long snb_bad_pages[] __initconst = {
	0x20050000, 0x20110000, 0x20130000, 0x20138000, 0x40004000,
};

static bool __init snb_gfx_workaround_needed(void)
{
	if (!early_pci_allowed())
		return false;
	u16 vendor = read_pci_config_16(0, 0, 0, 0x00);
	if (vendor != 0x8086)
		return false;
	u16 devid = read_pci_config_16(0, 0, 0, 0x02);
	for (u16 id : snb_ids)
		if (devid == id)
			return true;
	return false;
}

static void __init trim_snb_memory(void)
{
	if (!snb_gfx_workaround_needed())
		return;
	pr_debug("reserving inaccessible SNB gfx pages\n");
	/* Reserve the first 1 MiB so that nothing below it is handed out in place of a bad page. */
	(void)memblock_reserve(0, 1 << 20);
	for (unsigned long page : snb_bad_pages)
		if (memblock_reserve(page, PAGE_SIZE))
			pr_warn("failed to reserve 0x%08lx\n", page);
}

/* --- standard I/O ports ----------------------------------------------------------------- */

#define STD_IO(n, s, e) { .start = (s), .end = (e), .name = (n), .flags = RES_BUSY | RES_TYPE_IO }
static struct resource standard_io_resources[] = {
	STD_IO("dma1", 0x00, 0x1f),
	STD_IO("pic1", 0x20, 0x21),
	STD_IO("timer0", 0x40, 0x43),
	STD_IO("timer1", 0x50, 0x53),
	STD_IO("keyboard", 0x60, 0x60),
	STD_IO("keyboard", 0x64, 0x64),
	STD_IO("dma page reg", 0x80, 0x8f),
	STD_IO("pic2", 0xa0, 0xa1),
	STD_IO("dma2", 0xc0, 0xdf),
	STD_IO("fpu", 0xf0, 0xff),
};
#undef STD_IO

void __init reserve_standard_io_resources(void)
{
	for (auto &res : standard_io_resources)
		(void)request_resource(&ioport_resource, &res);
}

/* --- kernel offset ---------------------------------------------------------------------- */

int dump_kernel_offset(struct notifier_block *self, unsigned long v, void *p)
{
	if (kaslr_enabled())
		pr_emerg("Kernel Offset: 0x%lx from 0x%lx (relocation range: 0x%lx-0x%lx)\n",
			 (unsigned long)_text - __START_KERNEL, (unsigned long)__START_KERNEL,
			 (unsigned long)__START_KERNEL_map, 0xffffffffbfffffffUL);
	else
		pr_emerg("Kernel Offset: disabled\n");
	return 0;
}

static struct notifier_block kernel_offset_notifier = {
	.notifier_call = dump_kernel_offset,
};

static int __init register_kernel_offset_dumper(void)
{
	atomic_notifier_chain_register(&panic_notifier_list, &kernel_offset_notifier);
	return 0;
}
device_initcall(register_kernel_offset_dumper);

/* --- setup_arch ------------------------------------------------------------------------- */

void __init setup_arch(char **cmdline_p)
{
	/* 1-2. The image, page 0 and the RAM disk must survive the boot allocator. */
	(void)memblock_reserve(__pa_symbol(_text),
			       (phys_addr_t)(end_of_kernel_reserve() - _text));
	(void)memblock_reserve(0, PAGE_SIZE);
	early_reserve_initrd();

	/* 3. */
	pr_info("Command line: %s\n", boot_command_line);
	boot_cpu_data.x86_phys_bits = MAX_PHYSMEM_BITS;

	/* 4. */
	idt_setup_early_traps();
	early_cpu_init();
	arch_init_ideal_nops();
	jump_label_init();
	early_ioremap_init();

	/* 5. The parameter page. */
	ROOT_DEV = old_decode_dev(boot_params.hdr.root_dev);
	decode_bootloader(&boot_params.hdr);

	/* 6. */
	x86_init.oem.arch_setup();
	iomem_resource.end = (1ULL << boot_cpu_data.x86_phys_bits) - 1;

	/* 7-8. */
	e820__memory_setup();
	parse_setup_data();
	copy_edd();

	/* 9. */
	if (!boot_params.hdr.root_flags)
		root_mountflags &= ~MS_RDONLY;

	/* 10. */
	code_resource.start = __pa_symbol(_text);
	code_resource.end = __pa_symbol(_etext) - 1;
	data_resource.start = __pa_symbol(_etext);
	data_resource.end = __pa_symbol(_edata) - 1;
	bss_resource.start = __pa_symbol(__bss_start);
	bss_resource.end = __pa_symbol(__bss_stop) - 1;

	/* 11. */
	strlcpy(command_line, boot_command_line, COMMAND_LINE_SIZE);
	*cmdline_p = command_line;

	/* 12-13. */
	x86_configure_nx();
	parse_early_param();
	efi_memblock_x86_reserve_range();
	x86_report_nx();

	/* 14. */
	memblock_x86_reserve_range_setup_data();

	/* 15. */
	if (acpi_mps_check())
		setup_clear_cpu_cap(X86_FEATURE_APIC);

	/* 16. */
	e820__reserve_setup_data();
	e820__finish_early_params();
	efi_init();
	efi_set_secure_boot(boot_params.secure_boot);

	/* 17. */
	dmi_setup();
	init_hypervisor_platform();
	tsc_early_init();
	x86_init.resources.probe_roms();

	/* 18. */
	(void)insert_resource(&iomem_resource, &code_resource);
	(void)insert_resource(&iomem_resource, &data_resource);
	(void)insert_resource(&iomem_resource, &bss_resource);

	/* 19. */
	e820_add_kernel_range();
	trim_bios_range();

	/* 20. */
	early_gart_iommu_check();
	max_pfn = e820__end_of_ram_pfn();
	mtrr_bp_init();
	if (mtrr_trim_uncached_memory(max_pfn))
		max_pfn = e820__end_of_ram_pfn();
	max_possible_pfn = max_pfn;
	init_cache_modes();
	kernel_randomize_memory();
	check_x2apic();

	/* 21. */
	if (max_pfn > (1UL << (32 - PAGE_SHIFT)))
		max_low_pfn = e820__end_of_low_ram_pfn();
	else
		max_low_pfn = max_pfn;
	high_memory = (char *)__va(max_pfn * PAGE_SIZE - 1) + 1;

	/* 22. */
	x86_init.mpparse.find_smp_config();
	find_ibft_region();
	early_alloc_pgt_buf();

	/* 23. */
	reserve_brk();

	/* 24. */
	cleanup_highmap();
	memblock_set_current_limit(1ULL << 20);
	e820__memblock_setup();
	reserve_bios_regions();

	/* 25. */
	if (efi_booted()) {
		efi_find_mirror();
		efi_esrt_init();
		efi_mokvar_table_init();
		efi_reserve_boot_services();
	}

	/* 26-28. */
	early_reserve_e820_mpc_new();
	setup_bios_corruption_check();
	reserve_real_mode();
	trim_snb_memory();
	trim_low_memory_range();

	/* 29. */
	init_mem_mapping();
	idt_setup_early_pf();
	memblock_set_current_limit(PFN_PHYS(max_pfn_mapped));

	/* 30-31. */
	setup_log_buf(1);
	efi_set_secure_boot(boot_params.secure_boot);
	reserve_initrd();

	/* 32. */
	acpi_table_upgrade();
	acpi_boot_table_init();
	early_acpi_boot_init();
	vsmp_init();
	io_delay_init();
	initmem_init();

	/* 33. */
	memblock_find_dma_reserve();
	reserve_crashkernel();
	dma_contiguous_reserve(max_pfn_mapped << PAGE_SHIFT);

	/* 34. */
	if (!early_xdbc_setup_hardware())
		early_xdbc_register_console();

	/* 35. */
	x86_init.paging.pagetable_init();
	tboot_probe();
	map_vsyscall();
	early_quirks();

	/* 36. */
	acpi_boot_init();
	sfi_init();
	x86_init.mpparse.get_smp_config(0);
	init_apic_mappings();
	prefill_possible_map();
	init_cpu_to_node();
	io_apic_init_mappings();
	x86_init.hyper.guest_late_init();

	/* 37. */
	e820__reserve_resources();
	e820__register_nosave_regions(max_pfn);
	x86_init.resources.reserve_resources();
	e820__setup_pci_gap();

	/* 38 (the console switch) comes with the virtual terminals. 39. */
	x86_init.oem.banner();
	x86_init.timers.wallclock_init();
	mcheck_init();
	register_refined_jiffies(0x1234de);
	if (efi_booted())
		efi_apply_memmap_quirks();
}
