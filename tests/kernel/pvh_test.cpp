/* PVH start information converted into a boot-parameter page, on fabricated inputs. */
#include <quarn/ktest.h>
#include <asm/bootparam.h>
#include <asm/e820.h>
#include <asm/xen/hvm_start_info.h>

namespace {

/* Fabricated guest memory: two areas at fixed "physical" addresses. */
constexpr u64 MEMMAP_PA = 0x7000000;
constexpr u64 MODLIST_PA = 0x7100000;
hvm_memmap_table_entry fake_memmap[256];
hvm_modlist_entry fake_modlist[2];
struct boot_params out;
struct e820_table table;
char notes[512];

const void *fake_map(u64 paddr, u64 len)
{
	if (paddr == MEMMAP_PA && len <= sizeof(fake_memmap))
		return fake_memmap;
	if (paddr == MODLIST_PA && len <= sizeof(fake_modlist))
		return fake_modlist;
	return nullptr;
}

void collect(const char *msg)
{
	strlcat(notes, msg, sizeof(notes));
}

hvm_start_info start_info(u32 entries)
{
	hvm_start_info si = {};
	si.magic = XEN_HVM_START_MAGIC_VALUE;
	si.version = 1;
	si.memmap_paddr = MEMMAP_PA;
	si.memmap_entries = entries;
	return si;
}

void fill_memmap(u32 n)
{
	for (u32 i = 0; i < n; i++) {
		fake_memmap[i].addr = 0x100000 + (u64)i * 0x200000;
		fake_memmap[i].size = 0x100000;
		fake_memmap[i].type = E820_TYPE_RAM;
	}
}

pvh_convert_result convert(const hvm_start_info &si, bool xen = false)
{
	notes[0] = '\0';
	memset(&out, 0xa5, sizeof(out));
	return pvh_convert_start_info(&si, &out, fake_map, xen, collect);
}

}  // namespace

static void pvh_short_map_gets_legacy_hole(struct ktest *t)
{
	fill_memmap(3);
	hvm_start_info si = start_info(3);
	KASSERT_EQ(t, convert(si), pvh_convert_result::ok);
	KEXPECT_EQ(t, out.e820_entries, (u8)4);
	KEXPECT_EQ(t, out.e820_table[1].addr, (u64)0x300000);
	KEXPECT_EQ(t, out.e820_table[3].addr, (u64)0xa0000);
	KEXPECT_EQ(t, out.e820_table[3].size, (u64)0x60000);
	KEXPECT_EQ(t, out.e820_table[3].type, (u32)E820_TYPE_RESERVED);
	KEXPECT_EQ(t, out.hdr.version, (u16)0x020c);
	KEXPECT_EQ(t, out.hdr.type_of_loader, (u8)0xb0);
	/* The page was zeroed: nothing of the 0xa5 filler survives outside the written fields. */
	KEXPECT_EQ(t, out.sentinel, (u8)0);
	KEXPECT_EQ(t, out.hdr.ramdisk_image, 0u);
	KEXPECT_STREQ(t, notes, "");

	KASSERT_EQ(t, convert(si, true), pvh_convert_result::ok);
	KEXPECT_EQ(t, out.hdr.type_of_loader, (u8)0x90);
}

/* 200 entries: only what fits the page is copied, and the hole no longer fits. */
static void pvh_long_map_is_bounded(struct ktest *t)
{
	fill_memmap(200);
	hvm_start_info si = start_info(200);
	KASSERT_EQ(t, convert(si), pvh_convert_result::ok);
	KEXPECT_EQ(t, out.e820_entries, (u8)E820_MAX_ENTRIES_ZEROPAGE);
	KEXPECT_EQ(t, out.e820_table[127].addr, (u64)0x100000 + 127 * 0x200000ULL);
	KEXPECT_TRUE(t, strstr(notes, "Warning: Can fit ISA range into e820\n") != nullptr);
	KEXPECT_TRUE(t, strstr(notes, "128 entries") != nullptr);
	/* The bytes after the table are untouched (zero). */
	KEXPECT_EQ(t, out.eddbuf[0], (u8)0);

	/* 126 entries leave room for the hole; 127 do not. */
	si.memmap_entries = 126;
	KASSERT_EQ(t, convert(si), pvh_convert_result::ok);
	KEXPECT_EQ(t, out.e820_entries, (u8)127);
	KEXPECT_EQ(t, out.e820_table[126].addr, (u64)0xa0000);
	si.memmap_entries = 127;
	KASSERT_EQ(t, convert(si), pvh_convert_result::ok);
	KEXPECT_EQ(t, out.e820_entries, (u8)127);
	KEXPECT_NE(t, out.e820_table[126].addr, (u64)0xa0000);
}

static void pvh_module_and_command_line_above_4g(struct ktest *t)
{
	fill_memmap(2);
	hvm_start_info si = start_info(2);
	si.nr_modules = 1;
	si.modlist_paddr = MODLIST_PA;
	fake_modlist[0].paddr = 0x123456000ULL;
	fake_modlist[0].size = 0x100001000ULL;
	/* A 2,048-byte command line without a terminator, above 4 GiB: passed on as an address. */
	si.cmdline_paddr = 0x200001000ULL;
	KASSERT_EQ(t, convert(si), pvh_convert_result::ok);
	KEXPECT_EQ(t, out.hdr.ramdisk_image, 0x23456000u);
	KEXPECT_EQ(t, out.ext_ramdisk_image, 1u);
	KEXPECT_EQ(t, out.hdr.ramdisk_size, 0x1000u);
	KEXPECT_EQ(t, out.ext_ramdisk_size, 1u);
	KEXPECT_EQ(t, out.hdr.cmd_line_ptr, 0x1000u);
	KEXPECT_EQ(t, out.ext_cmd_line_ptr, 2u);
	KEXPECT_STREQ(t, notes, "");
}

static void pvh_bad_start_information(struct ktest *t)
{
	fill_memmap(2);
	hvm_start_info si = start_info(2);
	si.magic = 0x12345678;
	KEXPECT_EQ(t, convert(si), pvh_convert_result::bad_magic);
	KEXPECT_EQ(t, out.e820_entries, (u8)0);
	KEXPECT_EQ(t, out.hdr.version, (u16)0);

	si = start_info(2);
	si.version = 0;
	KEXPECT_EQ(t, convert(si), pvh_convert_result::no_memmap);
	si = start_info(0);
	KEXPECT_EQ(t, convert(si), pvh_convert_result::no_memmap);
	si = start_info(2);
	si.memmap_paddr = 0x40000000;  /* not readable */
	KEXPECT_EQ(t, convert(si), pvh_convert_result::no_memmap);

	/* Unreachable module and command line are dropped with a note; the boot goes on. */
	si = start_info(2);
	si.nr_modules = 1;
	si.modlist_paddr = MODLIST_PA;
	fake_modlist[0].paddr = 1ULL << 47;
	fake_modlist[0].size = 0x1000;
	si.cmdline_paddr = ~0ULL - 0x100;
	KASSERT_EQ(t, convert(si), pvh_convert_result::ok);
	KEXPECT_EQ(t, out.hdr.ramdisk_image, 0u);
	KEXPECT_EQ(t, out.ext_ramdisk_image, 0u);
	KEXPECT_EQ(t, out.hdr.cmd_line_ptr, 0u);
	KEXPECT_EQ(t, out.ext_cmd_line_ptr, 0u);
	KEXPECT_TRUE(t, strstr(notes, "module") != nullptr);
	KEXPECT_TRUE(t, strstr(notes, "command line") != nullptr);

	si.modlist_paddr = 0x40000000;  /* unreadable list */
	KASSERT_EQ(t, convert(si), pvh_convert_result::ok);
	KEXPECT_EQ(t, out.hdr.ramdisk_size, 0u);
}

/* A hostile map goes all the way through to a clean kernel table. */
static void pvh_hostile_map_sanitised(struct ktest *t)
{
	fill_memmap(200);
	for (u32 i = 0; i < 200; i += 7)
		fake_memmap[i].size = 0;                                /* empty */
	for (u32 i = 3; i < 200; i += 11)
		fake_memmap[i].addr = ~0ULL - 0x1000;                   /* wraps */
	for (u32 i = 5; i < 200; i += 13)
		fake_memmap[i].size = 0x10000000;                       /* overlaps neighbours */
	for (u32 i = 9; i < 200; i += 17)
		fake_memmap[i].addr = 1ULL << 50;                       /* beyond 2^46 */
	fake_memmap[1].type = 99;                                       /* unknown type */
	hvm_start_info si = start_info(200);
	KASSERT_EQ(t, convert(si), pvh_convert_result::ok);
	e820__fill_from_boot_params(&table, &out);
	KEXPECT_GT(t, table.nr_entries, 2u);
	for (u32 i = 0; i < table.nr_entries; i++) {
		const struct e820_entry *e = &table.entries[i];
		KEXPECT_NE(t, e->size, (u64)0);
		KEXPECT_LE(t, e->addr + e->size, 1ULL << 46);
		if (i)
			KEXPECT_LE(t, table.entries[i - 1].addr + table.entries[i - 1].size, e->addr);
	}
}

KTEST_SUITE(pvh,
	    KTEST_CASE(pvh_short_map_gets_legacy_hole),
	    KTEST_CASE(pvh_long_map_is_bounded),
	    KTEST_CASE(pvh_module_and_command_line_above_4g),
	    KTEST_CASE(pvh_bad_start_information),
	    KTEST_CASE(pvh_hostile_map_sanitised));
