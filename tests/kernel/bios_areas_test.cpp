/*
 * Legacy BIOS areas: the option-ROM probe over fabricated images of the upper memory area,
 * the real probe's nodes, the EBDA reservation rule, the low-memory corruption check finding a
 * scribble, and the Simple Boot Flag rewriting a CMOS byte.
 */
#include <quarn/kernel.h>
#include <quarn/ktest.h>
#include <quarn/string.h>
#include <quarn/vmalloc.h>
#include <quarn/ioport.h>
#include <quarn/acpi.h>
#include <quarn/spinlock.h>
#include <quarn/mc146818rtc.h>
#include <asm/page_types.h>
#include "../../arch/x86/kernel/bios_areas.h"

static constexpr unsigned long WINDOW_SIZE = ROM_AREA_END - ROM_AREA_START;

/* One image placed in the fabricated window. */
struct rom_image {
	unsigned long phys;
	u8 length;         /* in 512-byte units */
	unsigned long sum_len; /* bytes that are filled and summed (0: length x 512) */
	bool good;         /* checksum right */
};

struct rom_node_want {
	const char *name;
	unsigned long start, end;
};

struct rom_scenario {
	const char *what;
	struct rom_image images[8];
	struct rom_node_want want[9];
};

static void place_rom(u8 *window, const struct rom_image &img)
{
	unsigned long len = img.sum_len ? img.sum_len : (unsigned long)img.length * 512;
	u8 *rom = window + (img.phys - ROM_AREA_START);
	u8 sum = 0;
	rom[0] = 0x55;
	rom[1] = 0xaa;
	rom[2] = img.length;
	for (unsigned long i = 3; i < len - 1; i++)
		rom[i] = (u8)(i * 7 + img.phys / 2048);
	for (unsigned long i = 0; i < len - 1; i++)
		sum = (u8)(sum + rom[i]);
	rom[len - 1] = (u8)(0 - sum + (img.good ? 0 : 1));
}

static const struct rom_scenario rom_scenarios[] = {
	{ "video ROM of 32 KiB",
	  { { 0xc0000, 0x40, 0, true } },
	  { { "Video ROM", 0xc0000, 0xc7fff }, { "System ROM", 0xf0000, 0xfffff } } },
	{ "video ROM with a bad checksum keeps the default end",
	  { { 0xc0000, 0x10, 0, false } },
	  { { "Video ROM", 0xc0000, 0xc7fff }, { "System ROM", 0xf0000, 0xfffff } } },
	{ "video ROM of 8 KiB at 0xc0800; adapters still from 0xc8000",
	  { { 0xc0800, 0x10, 0, true }, { 0xc8000, 0x04, 0, true } },
	  { { "Video ROM", 0xc0800, 0xc27ff }, { "Adapter ROM", 0xc8000, 0xc87ff },
	    { "System ROM", 0xf0000, 0xfffff } } },
	{ "no video ROM; adapters at 0xc8000 and right after it",
	  { { 0xc8000, 0x10, 0, true }, { 0xca000, 0x05, 0, true } },
	  { { "Adapter ROM", 0xc8000, 0xc9fff }, { "Adapter ROM", 0xca000, 0xca9ff },
	    { "System ROM", 0xf0000, 0xfffff } } },
	{ "adapters with a bad checksum or length 0 are skipped",
	  { { 0xc8000, 0x10, 0, false }, { 0xcc000, 0x00, 512, true }, { 0xd0000, 0x08, 0, true } },
	  { { "Adapter ROM", 0xd0000, 0xd0fff }, { "System ROM", 0xf0000, 0xfffff } } },
	{ "an adapter running past a present extension ROM is skipped",
	  { { 0xdf000, 0x10, 0, true }, { 0xe0000, 0x01, 0x10000, true } },
	  { { "Extension ROM", 0xe0000, 0xeffff }, { "System ROM", 0xf0000, 0xfffff } } },
	{ "without the extension ROM the same adapter fits below the system ROM",
	  { { 0xdf000, 0x10, 0, true } },
	  { { "Adapter ROM", 0xdf000, 0xe0fff }, { "System ROM", 0xf0000, 0xfffff } } },
	{ "an extension ROM whose 64 KiB do not checksum is ignored",
	  { { 0xe0000, 0x01, 0x10000, false } },
	  { { "System ROM", 0xf0000, 0xfffff } } },
	{ "at most six adapters",
	  { { 0xc8000, 0x04, 0, true }, { 0xc9000, 0x04, 0, true }, { 0xca000, 0x04, 0, true },
	    { 0xcb000, 0x04, 0, true }, { 0xcc000, 0x04, 0, true }, { 0xcd000, 0x04, 0, true },
	    { 0xce000, 0x04, 0, true } },
	  { { "Adapter ROM", 0xc8000, 0xc87ff }, { "Adapter ROM", 0xc9000, 0xc97ff },
	    { "Adapter ROM", 0xca000, 0xca7ff }, { "Adapter ROM", 0xcb000, 0xcb7ff },
	    { "Adapter ROM", 0xcc000, 0xcc7ff }, { "Adapter ROM", 0xcd000, 0xcd7ff },
	    { "System ROM", 0xf0000, 0xfffff } } },
};

static void rom_probe_scenarios(struct ktest *t)
{
	u8 *window = (u8 *)vmalloc(WINDOW_SIZE);
	KASSERT_TRUE(t, window != nullptr);
	for (const auto &sc : rom_scenarios) {
		memset(window, 0xff, WINDOW_SIZE); /* what an empty ROM socket reads as */
		for (const auto &img : sc.images)
			if (img.phys)
				place_rom(window, img);
		struct resource root = {};
		root.name = "test";
		root.start = 0;
		root.end = ROM_AREA_END - 1;
		root.flags = RES_TYPE_MEM;
		struct rom_resources r;
		rom_resources_init(&r);
		probe_roms_window(&r, &root, window);

		/* The children of root, in address order, are exactly the wanted nodes. */
		const struct resource *child = root.child;
		bool mismatch = false;
		for (const auto &w : sc.want) {
			if (!w.name)
				break;
			if (!child || strcmp(child->name, w.name) || child->start != w.start ||
			    child->end != w.end) {
				ktest_fail(t, __FILE__, __LINE__, "%s: want %s %lx-%lx, got %s %lx-%lx", sc.what,
					   w.name, w.start, w.end, child ? child->name : "nothing",
					   child ? (unsigned long)child->start : 0UL,
					   child ? (unsigned long)child->end : 0UL);
				mismatch = true;
				break;
			}
			if (child->flags != (RES_BUSY | RES_READONLY | RES_TYPE_MEM))
				ktest_fail(t, __FILE__, __LINE__, "%s: %s flags %lx", sc.what, w.name,
					   child->flags);
			child = child->sibling;
		}
		if (child && !mismatch)
			ktest_fail(t, __FILE__, __LINE__, "%s: extra node %s %lx-%lx", sc.what, child->name,
				   (unsigned long)child->start, (unsigned long)child->end);
	}
	vfree(window);
}

/* Every ROM node the boot's probe entered starts with the signature; the system ROM is there. */
static void check_rom_nodes(struct ktest *t, const struct resource *r, bool *system)
{
	for (; r; r = r->sibling) {
		if (r->name && !strcmp(r->name, "System ROM")) {
			*system = r->start == 0xf0000 && r->end == 0xfffff;
		} else if (r->name && strstr(r->name, " ROM")) {
			const u8 *p = (const u8 *)__va(r->start);
			if (p[0] != 0x55 || p[1] != 0xaa)
				ktest_fail(t, __FILE__, __LINE__, "%s at %lx has no signature", r->name,
					   (unsigned long)r->start);
		}
		check_rom_nodes(t, r->child, system);
	}
}

static void rom_probe_at_boot(struct ktest *t)
{
	bool system = false;
	check_rom_nodes(t, iomem_resource.child, &system);
	KEXPECT_TRUE(t, system);
}

static void ebda_reservation_start(struct ktest *t)
{
	static const struct {
		u16 base_kib, ebda_seg;
		unsigned long want;
	} cases[] = {
		{ 0x027f, 0x9fc0, 0x9f000 }, /* 639 KiB is above 636 KiB: not trusted */
		{ 0x027c, 0x9e00, 0x9e000 }, /* 636 KiB, the EBDA lower */
		{ 0, 0, 0x9f000 },           /* no size: the conservative default */
		{ 0, 0x8000, 0x80000 },      /* ... unless the EBDA lies lower */
		{ 0x0280, 0, 0x9f000 },      /* 640 KiB is above the plausible maximum */
		{ 0x0080, 0, 0x20000 },      /* 128 KiB is the plausible minimum */
		{ 0x007f, 0, 0x9f000 },      /* below it: not trusted */
		{ 0x0270, 0x1000, 0x9c000 }, /* an EBDA below 128 KiB is ignored */
		{ 0x0200, 0x9fc0, 0x80000 }, /* an EBDA above the base memory does not raise it */
	};
	for (const auto &c : cases) {
		unsigned long got = bios_reserved_start(c.base_kib, c.ebda_seg);
		if (got != c.want)
			ktest_fail(t, __FILE__, __LINE__, "base %#x KiB, EBDA segment %#x: %lx, want %lx",
				   c.base_kib, c.ebda_seg, got, c.want);
	}
}

/*
 * The boot runs with memory_corruption_check_size=8k and no periodic scan: one area, the page
 * at 4 KiB. A scribble on it is reported (declared in the suite's registration) and cleared.
 */
static void corruption_check_finds_a_scribble(struct ktest *t)
{
	KASSERT_EQ(t, memory_corruption_check, 1);
	KASSERT_EQ(t, num_scan_areas, 1);
	KEXPECT_EQ(t, scan_areas[0].addr, 0x1000ULL);
	KEXPECT_EQ(t, scan_areas[0].size, 0x1000ULL);
	KEXPECT_EQ(t, corruption_check_size, 0x2000U);

	u64 *area = (u64 *)__va(scan_areas[0].addr);
	const unsigned long words = scan_areas[0].size / sizeof(u64);
	KEXPECT_EQ(t, check_for_bios_corruption(), 0);
	/* The scribble is reported (once per boot). */
	ktest_expect_warnings(t, "arch/x86/kernel/check.cpp", 1);
	WRITE_ONCE(area[0], 0x5aULL);
	WRITE_ONCE(area[words - 1], 0xdeadbeefULL);
	KEXPECT_EQ(t, check_for_bios_corruption(), 2);
	KEXPECT_EQ(t, READ_ONCE(area[0]), 0ULL);
	KEXPECT_EQ(t, READ_ONCE(area[words - 1]), 0ULL);
	KEXPECT_EQ(t, check_for_bios_corruption(), 0);
}

/* An unused byte of the emulated CMOS RAM stands in for the firmware's boot flag. */
static constexpr int SBF_TEST_PORT = 0x70;

static u8 cmos_get(int port)
{
	unsigned long flags;
	spin_lock_irqsave(&rtc_lock, flags);
	u8 v = rtc_cmos_read((unsigned char)port);
	spin_unlock_irqrestore(&rtc_lock, flags);
	return v;
}

static void cmos_set(int port, u8 v)
{
	unsigned long flags;
	spin_lock_irqsave(&rtc_lock, flags);
	rtc_cmos_write(v, (unsigned char)port);
	spin_unlock_irqrestore(&rtc_lock, flags);
}

static void simple_boot_flag_rewrite(struct ktest *t)
{
	static const struct {
		u8 before, after;
		bool valid;
	} cases[] = {
		{ 0x03, 0x01, false }, /* even parity */
		{ 0x01, 0x01, true },
		{ 0x00, 0x80, false },
		{ 0x80, 0x80, true },  /* plug-and-play clear, parity alone */
		{ 0x02, 0x80, true },  /* booting: cleared */
		{ 0x85, 0x01, true },  /* diagnostics: cleared */
		{ 0x84, 0x80, false }, /* diagnostics and parity: even */
		{ 0x89, 0x01, false }, /* a reserved bit */
		{ 0xff, 0x01, false },
	};
	int saved_port = sbf_port;
	u8 saved = cmos_get(SBF_TEST_PORT);

	sbf_port = -1;
	cmos_set(SBF_TEST_PORT, 0x42);
	KEXPECT_EQ(t, sbf_init(), 0);
	KEXPECT_EQ(t, cmos_get(SBF_TEST_PORT), 0x42); /* no table: untouched */

	sbf_port = SBF_TEST_PORT;
	for (const auto &c : cases) {
		cmos_set(SBF_TEST_PORT, c.before);
		if (sbf_value_valid(c.before) != c.valid)
			ktest_fail(t, __FILE__, __LINE__, "%#x: valid %d", c.before, !c.valid);
		KEXPECT_EQ(t, sbf_init(), 0);
		u8 after = cmos_get(SBF_TEST_PORT);
		if (after != c.after)
			ktest_fail(t, __FILE__, __LINE__, "%#x rewritten as %#x, want %#x", c.before, after,
				   c.after);
		if (!sbf_value_valid(after))
			ktest_fail(t, __FILE__, __LINE__, "%#x rewritten as invalid %#x", c.before, after);
	}
	sbf_port = saved_port;
	cmos_set(SBF_TEST_PORT, saved);
}

KTEST_SUITE(bios_areas,
	    KTEST_CASE(rom_probe_scenarios),
	    KTEST_CASE(rom_probe_at_boot),
	    KTEST_CASE(ebda_reservation_start),
	    KTEST_CASE(corruption_check_finds_a_scribble),
	    KTEST_CASE(simple_boot_flag_rewrite));
