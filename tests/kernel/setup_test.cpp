/* setup_arch's own pieces: the break area rules, boot-parameter decoding, options, per-CPU values. */
#include <quarn/ktest.h>
#include <quarn/init.h>
#include <quarn/ioport.h>
#include <quarn/percpu.h>
#include <asm/bootparam.h>
#include <asm/io.h>
#include <asm/processor.h>
#include <asm/sections.h>
#include <asm/setup.h>
#include <asm/x86_init.h>

static void setup_extend_brk_rules(struct ktest *t)
{
	static char area[256] __aligned(64);
	memset(area, 0x5a, sizeof(area));
	char *end = area;
	char *limit = area + sizeof(area);

	char *a = (char *)__extend_brk(area, &end, limit, 10, 1);
	KEXPECT_EQ(t, a, area);
	KEXPECT_EQ(t, end, area + 10);
	KEXPECT_EQ(t, a[0], (char)0);
	KEXPECT_EQ(t, a[9], (char)0);
	KEXPECT_EQ(t, area[10], (char)0x5a);

	char *b = (char *)__extend_brk(area, &end, limit, 16, 64);
	KEXPECT_EQ(t, b, area + 64);
	KEXPECT_EQ(t, end, area + 80);

	/* Exactly up to the limit is fine; one byte more is refused and nothing moves. */
	char *c = (char *)__extend_brk(area, &end, limit, 176, 1);
	KEXPECT_EQ(t, c, area + 80);
	KEXPECT_EQ(t, end, limit);
	KEXPECT_EQ(t, __extend_brk(area, &end, limit, 1, 1), nullptr);
	KEXPECT_EQ(t, end, limit);

	/* A huge request cannot wrap round the limit check. */
	end = area;
	KEXPECT_EQ(t, __extend_brk(area, &end, limit, ~(size_t)0, 1), nullptr);
	/* Alignments must be powers of two; a closed area hands out nothing. */
	KEXPECT_EQ(t, __extend_brk(area, &end, limit, 1, 3), nullptr);
	KEXPECT_EQ(t, __extend_brk(area, &end, limit, 1, 0), nullptr);
	KEXPECT_EQ(t, __extend_brk(nullptr, &end, limit, 1, 1), nullptr);
	KEXPECT_EQ(t, end, area);

	/* The kernel's own area was closed by setup_arch. */
	KEXPECT_EQ(t, _brk_start, (char *)nullptr);
	KEXPECT_GE(t, _brk_end, __brk_base);
	KEXPECT_LE(t, _brk_end, __brk_limit);
}

static void setup_bootloader_decoding(struct ktest *t)
{
	int saved_type = bootloader_type, saved_version = bootloader_version;
	struct setup_header hdr = {};
	hdr.type_of_loader = 0xe2;
	hdr.ext_loader_type = 3;
	hdr.ext_loader_ver = 5;
	decode_bootloader(&hdr);
	KEXPECT_EQ(t, bootloader_type, 0x132);
	KEXPECT_EQ(t, bootloader_version, 0x52);

	hdr.type_of_loader = 0x72;
	decode_bootloader(&hdr);
	KEXPECT_EQ(t, bootloader_type, 0x72);
	KEXPECT_EQ(t, bootloader_version, 0x52);
	bootloader_type = saved_type;
	bootloader_version = saved_version;

	/* The PVH path leaves its loader type and protocol version in the page. */
	KEXPECT_EQ(t, boot_params.hdr.version, (u16)0x020c);
	KEXPECT_TRUE(t, bootloader_type == 0xb0 || bootloader_type == 0x90);
}

static void setup_reservelow_option(struct ktest *t)
{
	unsigned int saved = reserve_low;
	static char k1[] = "1k", m1[] = "1M", k128[] = "128K";
	KEXPECT_EQ(t, parse_reservelow(k1), 0);
	KEXPECT_EQ(t, reserve_low, 4096u);
	KEXPECT_EQ(t, parse_reservelow(m1), 0);
	KEXPECT_EQ(t, reserve_low, 640u * 1024);
	KEXPECT_EQ(t, parse_reservelow(k128), 0);
	KEXPECT_EQ(t, reserve_low, 128u * 1024);
	KEXPECT_EQ(t, parse_reservelow(nullptr), -EINVAL);
	reserve_low = saved;
}

static void setup_io_delay_option(struct ktest *t)
{
	int saved_type = io_delay_type, saved_override = io_delay_override;
	static char udelay_s[] = "udelay", bad[] = "0x81", none[] = "none", p80[] = "0x80";
	io_delay_type = IO_DELAY_TYPE_0XED;
	io_delay_override = 0;
	KEXPECT_EQ(t, io_delay_param(bad), -EINVAL);
	KEXPECT_EQ(t, io_delay_type, IO_DELAY_TYPE_0XED);
	KEXPECT_EQ(t, io_delay_override, 0);
	KEXPECT_EQ(t, io_delay_param(nullptr), -EINVAL);
	KEXPECT_EQ(t, io_delay_param(udelay_s), 0);
	KEXPECT_EQ(t, io_delay_type, IO_DELAY_TYPE_UDELAY);
	KEXPECT_EQ(t, io_delay_override, 1);
	native_io_delay();
	KEXPECT_EQ(t, io_delay_param(none), 0);
	KEXPECT_EQ(t, io_delay_type, IO_DELAY_TYPE_NONE);
	KEXPECT_EQ(t, io_delay_param(p80), 0);
	KEXPECT_EQ(t, io_delay_type, IO_DELAY_TYPE_0X80);
	native_io_delay();
	io_delay_type = saved_type;
	io_delay_override = saved_override;
}

static void setup_platform_tables(struct ktest *t)
{
	KEXPECT_TRUE(t, is_ISA_range(0xa0000, 0x100000));
	KEXPECT_FALSE(t, is_ISA_range(0x9ffff, 0xa0000));
	KEXPECT_TRUE(t, x86_platform.is_untracked_pat_range == is_ISA_range);
	KEXPECT_TRUE(t, x86_init.resources.memory_setup == e820__memory_setup_default);
	KEXPECT_TRUE(t, x86_init.resources.reserve_resources == reserve_standard_io_resources);

	/* Sub-architecture 1 keeps the defaults; PC (0) reserves the BIOS regions. */
	u32 saved = boot_params.hdr.hardware_subarch;
	struct x86_legacy_features legacy = x86_platform.legacy;
	boot_params.hdr.hardware_subarch = 1;
	x86_early_init_platform_quirks();
	KEXPECT_EQ(t, x86_platform.legacy.reserve_bios_regions, 0);
	KEXPECT_EQ(t, x86_platform.legacy.rtc, 1);
	KEXPECT_FALSE(t, x86_pnpbios_disabled());
	boot_params.hdr.hardware_subarch = 3;
	x86_early_init_platform_quirks();
	KEXPECT_EQ(t, (int)x86_platform.legacy.i8042, (int)X86_LEGACY_I8042_PLATFORM_ABSENT);
	KEXPECT_TRUE(t, x86_pnpbios_disabled());
	boot_params.hdr.hardware_subarch = 0;
	x86_early_init_platform_quirks();
	KEXPECT_EQ(t, x86_platform.legacy.reserve_bios_regions, 1);
	boot_params.hdr.hardware_subarch = saved;
	x86_platform.legacy = legacy;
}

static void setup_kernel_resources(struct ktest *t)
{
	KEXPECT_TRUE(t, code_resource.parent != nullptr);
	KEXPECT_TRUE(t, data_resource.parent != nullptr);
	KEXPECT_TRUE(t, bss_resource.parent != nullptr);
	KEXPECT_EQ(t, code_resource.end + 1, data_resource.start);
	KEXPECT_LT(t, code_resource.start, bss_resource.start);
	KEXPECT_EQ(t, iomem_resource.end, (1ULL << boot_cpu_data.x86_phys_bits) - 1);
}

static void setup_percpu_values(struct ktest *t)
{
	KEXPECT_EQ(t, this_cpu_read(cpu_number), 0);
	KEXPECT_EQ(t, smp_processor_id(), 0);
	KEXPECT_EQ(t, this_cpu_read(this_cpu_off), __per_cpu_offset[0]);
	KEXPECT_EQ(t, per_cpu(cpu_number, 0), 0);
}

KTEST_SUITE(setup,
	    KTEST_CASE(setup_extend_brk_rules),
	    KTEST_CASE(setup_bootloader_decoding),
	    KTEST_CASE(setup_reservelow_option),
	    KTEST_CASE(setup_io_delay_option),
	    KTEST_CASE(setup_platform_tables),
	    KTEST_CASE(setup_kernel_resources),
	    KTEST_CASE(setup_percpu_values));
