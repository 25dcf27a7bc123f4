/* Firmware memory map: sanitising, retyping and removal, filling from boot parameters, options. */
#include <quarn/ktest.h>
#include <quarn/init.h>
#include <asm/bootparam.h>
#include <asm/e820.h>

namespace {

struct range {
	u64 addr, size;
	u32 type;
};

/* Scratch tables: the global pointer is swapped to one while a case needs the global form. */
struct e820_table scratch;
struct boot_params scratch_bp;

void load(struct e820_table *t, const range *r, unsigned n)
{
	t->nr_entries = 0;
	for (unsigned i = 0; i < n; i++)
		__e820__range_add(t, r[i].addr, r[i].size, (enum e820_type)r[i].type);
}

bool same(struct ktest *t, const struct e820_table *tab, const range *r, unsigned n)
{
	if (!KEXPECT_EQ(t, tab->nr_entries, n))
		return false;
	bool ok = true;
	for (unsigned i = 0; i < n; i++) {
		ok &= KEXPECT_EQ(t, tab->entries[i].addr, r[i].addr);
		ok &= KEXPECT_EQ(t, tab->entries[i].size, r[i].size);
		ok &= KEXPECT_EQ(t, (u32)tab->entries[i].type, r[i].type);
	}
	return ok;
}

/* Runs a case against the global table, restoring it afterwards. */
struct global_swap {
	struct e820_table *saved;
	explicit global_swap(struct e820_table *tab) : saved(e820_table) { e820_table = tab; }
	~global_swap() { e820_table = saved; }
};

const struct obs_kernel_param *find_option(const char *name)
{
	for (const struct obs_kernel_param *p = __setup_start; p < __setup_end; p++)
		if (!strcmp(p->str, name))
			return p;
	return nullptr;
}

int run_option(struct ktest *t, const char *name, const char *value)
{
	static char buf[256];
	const struct obs_kernel_param *p = find_option(name);
	if (!KEXPECT_TRUE(t, p != nullptr))
		return -999;
	strlcpy(buf, value, sizeof(buf));
	return p->setup_func(buf);
}

constexpr u32 RAM = E820_TYPE_RAM, RES = E820_TYPE_RESERVED, ACPI = E820_TYPE_ACPI,
	      PRAM = E820_TYPE_PRAM, KERN = E820_TYPE_RESERVED_KERN;

}  // namespace

struct sanitize_case {
	const char *what;
	range in[6];
	unsigned n_in;
	range out[6];
	unsigned n_out;
};

static const sanitize_case sanitize_cases[] = {
	{ "overlap resolves to the higher type",
	  { { 0, 0x100000, RAM }, { 0xf0000, 0x10000, RES } }, 2,
	  { { 0, 0xf0000, RAM }, { 0xf0000, 0x10000, RES } }, 2 },
	{ "adjacent RAM merges",
	  { { 0, 0x1000, RAM }, { 0x1000, 0x1000, RAM } }, 2,
	  { { 0, 0x2000, RAM } }, 1 },
	{ "touching persistent-legacy ranges stay apart",
	  { { 0, 0x1000, PRAM }, { 0x1000, 0x1000, PRAM } }, 2,
	  { { 0, 0x1000, PRAM }, { 0x1000, 0x1000, PRAM } }, 2 },
	{ "zero-length entries vanish and order is restored",
	  { { 0x200000, 0x1000, RAM }, { 0x5000, 0, RES }, { 0x100000, 0x1000, ACPI } }, 3,
	  { { 0x100000, 0x1000, ACPI }, { 0x200000, 0x1000, RAM } }, 2 },
	{ "kernel-reserved RAM splits RAM in three",
	  { { 0, 0x10000, RAM }, { 0x4000, 0x2000, KERN } }, 2,
	  { { 0, 0x4000, RAM }, { 0x4000, 0x2000, KERN }, { 0x6000, 0xa000, RAM } }, 3 },
	{ "nested overlaps of three types",
	  { { 0, 0x10000, RAM }, { 0x2000, 0x8000, RES }, { 0x4000, 0x1000, ACPI } }, 3,
	  { { 0, 0x2000, RAM }, { 0x2000, 0x2000, RES }, { 0x4000, 0x1000, ACPI },
	    { 0x5000, 0x5000, RES }, { 0xa000, 0x6000, RAM } }, 5 },
	{ "ranges past 2^46 are ordinary entries to the sanitiser",
	  { { 1ULL << 46, 1ULL << 30, RAM }, { 0, 0x1000, RAM } }, 2,
	  { { 0, 0x1000, RAM }, { 1ULL << 46, 1ULL << 30, RAM } }, 2 },
};

static void e820_sanitize_cases(struct ktest *t)
{
	for (const auto &c : sanitize_cases) {
		load(&scratch, c.in, c.n_in);
		KEXPECT_EQ(t, e820__update_table(&scratch), 0);
		if (!same(t, &scratch, c.out, c.n_out))
			printk("  case: %s\n", c.what);
	}
}

static void e820_sanitize_refuses_single_and_wrapping(struct ktest *t)
{
	const range one[] = { { 0x1000, 0, RAM } };
	load(&scratch, one, 1);
	KEXPECT_EQ(t, e820__update_table(&scratch), -1);
	same(t, &scratch, one, 1);

	const range wrap[] = { { 0x1000, 0x1000, RAM }, { ~0ULL - 0xfff, 0x2000, RES } };
	load(&scratch, wrap, 2);
	KEXPECT_EQ(t, e820__update_table(&scratch), -1);
	same(t, &scratch, wrap, 2);
}

static void e820_update_splits_and_counts(struct ktest *t)
{
	const range in[] = { { 0, 0x10000, RAM } };
	load(&scratch, in, 1);
	KEXPECT_EQ(t, __e820__range_update(&scratch, 0x2000, 0x1000, E820_TYPE_RAM, E820_TYPE_RESERVED),
		   (u64)0x1000);
	KEXPECT_EQ(t, e820__update_table(&scratch), 0);
	const range out[] = { { 0, 0x2000, RAM }, { 0x2000, 0x1000, RES }, { 0x3000, 0xd000, RAM } };
	same(t, &scratch, out, 3);

	/* Equal types change nothing and do not stop the kernel. */
	KEXPECT_EQ(t, __e820__range_update(&scratch, 0, 0x1000, E820_TYPE_RAM, E820_TYPE_RAM), (u64)0);

	/* A size that would wrap is clamped at the top of the address space. */
	load(&scratch, in, 1);
	KEXPECT_EQ(t, __e820__range_update(&scratch, 0x8000, ~0ULL, E820_TYPE_RAM, E820_TYPE_ACPI),
		   (u64)0x8000);
}

static void e820_remove_clears_and_splits(struct ktest *t)
{
	const range in[] = { { 0, 0x10000, RAM }, { 0x20000, 0x1000, RES } };
	load(&scratch, in, 2);
	KEXPECT_EQ(t, __e820__range_remove(&scratch, 0x20000, 0x1000, E820_TYPE_RAM, true), (u64)0);
	KEXPECT_EQ(t, __e820__range_remove(&scratch, 0x20000, 0x1000, E820_TYPE_RAM, false), (u64)0x1000);
	/* The removed entry is all zero until the next sanitising. */
	KEXPECT_EQ(t, scratch.entries[1].addr, (u64)0);
	KEXPECT_EQ(t, scratch.entries[1].size, (u64)0);
	KEXPECT_EQ(t, (u32)scratch.entries[1].type, 0u);

	KEXPECT_EQ(t, __e820__range_remove(&scratch, 0x4000, 0x1000, E820_TYPE_RAM, true), (u64)0x1000);
	KEXPECT_EQ(t, e820__update_table(&scratch), 0);
	const range out[] = { { 0, 0x4000, RAM }, { 0x5000, 0xb000, RAM } };
	same(t, &scratch, out, 2);
}

/* Fills the table with 3200 separate RAM pages. */
static void fill_full(void)
{
	scratch.nr_entries = 0;
	for (u64 i = 0; i < E820_MAX_ENTRIES; i++)
		__e820__range_add(&scratch, i * 0x10000, 0x8000, E820_TYPE_RAM);
}

static void e820_full_table_keeps_every_range(struct ktest *t)
{
	fill_full();
	KASSERT_EQ(t, scratch.nr_entries, (u32)E820_MAX_ENTRIES);

	/* The 3201st range is refused. */
	__e820__range_add(&scratch, 0x80000000, 0x1000, E820_TYPE_RAM);
	KEXPECT_EQ(t, scratch.nr_entries, (u32)E820_MAX_ENTRIES);

	/* A retype in the middle of an entry would need two more slots: nothing may be lost. */
	u64 got = __e820__range_update(&scratch, 0x10000 + 0x2000, 0x1000, E820_TYPE_RAM,
				       E820_TYPE_RESERVED);
	KEXPECT_EQ(t, got, (u64)0);
	KEXPECT_EQ(t, scratch.entries[1].addr, (u64)0x10000);
	KEXPECT_EQ(t, scratch.entries[1].size, (u64)0x8000);
	KEXPECT_EQ(t, (u32)scratch.entries[1].type, RAM);

	/* A head overlap needs one slot: also refused whole. */
	got = __e820__range_update(&scratch, 0x20000, 0x1000, E820_TYPE_RAM, E820_TYPE_RESERVED);
	KEXPECT_EQ(t, got, (u64)0);
	KEXPECT_EQ(t, scratch.entries[2].size, (u64)0x8000);

	/* A removal that splits needs one slot: refused, the tail stays. */
	got = __e820__range_remove(&scratch, 0x30000 + 0x2000, 0x1000, E820_TYPE_RAM, true);
	KEXPECT_EQ(t, got, (u64)0);
	KEXPECT_EQ(t, scratch.entries[3].size, (u64)0x8000);

	/* Whole-entry retypes and head trims need no slot and still work. */
	KEXPECT_EQ(t, __e820__range_update(&scratch, 0x40000, 0x8000, E820_TYPE_RAM, E820_TYPE_ACPI),
		   (u64)0x8000);
	KEXPECT_EQ(t, __e820__range_remove(&scratch, 0x50000, 0x1000, E820_TYPE_RAM, true), (u64)0x1000);
	KEXPECT_EQ(t, scratch.entries[5].addr, (u64)0x51000);
	KEXPECT_EQ(t, scratch.nr_entries, (u32)E820_MAX_ENTRIES);
}

static void set_bp_entry(unsigned i, u64 addr, u64 size, u32 type)
{
	scratch_bp.e820_table[i].addr = addr;
	scratch_bp.e820_table[i].size = size;
	scratch_bp.e820_table[i].type = type;
}

/* The count byte says 200 although the page holds 128: only 128 are read. */
static void e820_boot_params_count_clamped(struct ktest *t)
{
	memset(&scratch_bp, 0, sizeof(scratch_bp));
	for (unsigned i = 0; i < E820_MAX_ENTRIES_ZEROPAGE; i++)
		set_bp_entry(i, (u64)i * 0x20000, 0x10000, E820_TYPE_RAM);
	scratch_bp.e820_entries = 200;
	KEXPECT_STREQ(t, e820__fill_from_boot_params(&scratch, &scratch_bp), "BIOS-e820");
	KEXPECT_EQ(t, scratch.nr_entries, (u32)E820_MAX_ENTRIES_ZEROPAGE);
	KEXPECT_EQ(t, scratch.entries[127].addr, (u64)127 * 0x20000);
}

/* Wrapping, oversized and overlapping entries: the rest of the map survives, sorted and clean. */
static void e820_boot_params_hostile_entries(struct ktest *t)
{
	memset(&scratch_bp, 0, sizeof(scratch_bp));
	set_bp_entry(0, 0x100000, 0x7f00000, E820_TYPE_RAM);
	set_bp_entry(1, 0, 0x9fc00, E820_TYPE_RAM);
	set_bp_entry(2, ~0ULL - 0xfff, 0x10000, E820_TYPE_RAM);            /* wraps */
	set_bp_entry(3, 1ULL << 47, 1ULL << 30, E820_TYPE_RAM);            /* beyond 2^46 */
	set_bp_entry(4, (1ULL << 46) - 0x1000, 0x100000, E820_TYPE_RAM);   /* crosses 2^46 */
	set_bp_entry(5, 0x200000, 0x100000, E820_TYPE_RESERVED);          /* overlaps RAM */
	set_bp_entry(6, 0x300000, 0, E820_TYPE_RESERVED);                 /* empty */
	scratch_bp.e820_entries = 7;
	KEXPECT_STREQ(t, e820__fill_from_boot_params(&scratch, &scratch_bp), "BIOS-e820");
	const range out[] = {
		{ 0, 0x9fc00, RAM },
		{ 0x100000, 0x100000, RAM },
		{ 0x200000, 0x100000, RES },
		{ 0x300000, 0x7d00000, RAM },
		{ (1ULL << 46) - 0x1000, 0x1000, RAM },
	};
	same(t, &scratch, out, 5);
	for (u32 i = 1; i < scratch.nr_entries; i++)
		KEXPECT_LE(t, scratch.entries[i - 1].addr + scratch.entries[i - 1].size,
			   scratch.entries[i].addr);
}

static void e820_boot_params_fallback_maps(struct ktest *t)
{
	memset(&scratch_bp, 0, sizeof(scratch_bp));
	scratch_bp.alt_mem_k = 0x3fc00;
	scratch_bp.e820_entries = 1;
	set_bp_entry(0, 0, 0x100000, E820_TYPE_RAM);
	KEXPECT_STREQ(t, e820__fill_from_boot_params(&scratch, &scratch_bp), "BIOS-e801");
	const range e801[] = { { 0, 0x9f000, RAM }, { 0x100000, 0x3fc00ULL << 10, RAM } };
	same(t, &scratch, e801, 2);

	/* The oldest call wins only when it reports strictly more. */
	scratch_bp.screen_info[2] = 0x00;
	scratch_bp.screen_info[3] = 0x40;  /* ext_mem_k = 0x4000 */
	scratch_bp.alt_mem_k = 0x1000;
	KEXPECT_STREQ(t, e820__fill_from_boot_params(&scratch, &scratch_bp), "BIOS-88");
	KEXPECT_EQ(t, scratch.entries[1].size, (u64)0x4000 << 10);

	/* A list whose every entry is unusable falls back as well. */
	memset(&scratch_bp, 0, sizeof(scratch_bp));
	scratch_bp.alt_mem_k = 0x1000;
	set_bp_entry(0, ~0ULL - 0xfff, 0x10000, E820_TYPE_RAM);
	set_bp_entry(1, 1ULL << 50, 0x10000, E820_TYPE_RAM);
	scratch_bp.e820_entries = 2;
	KEXPECT_STREQ(t, e820__fill_from_boot_params(&scratch, &scratch_bp), "BIOS-e801");
}

static void e820_queries(struct ktest *t)
{
	const range in[] = { { 0, 0x9f000, RAM }, { 0x100000, 0x7f00000, RAM },
			     { 0x8000000, 0x100000, RES }, { 0x100000000ULL, 0x40000000, RAM } };
	load(&scratch, in, 4);
	global_swap g(&scratch);
	KEXPECT_TRUE(t, e820__mapped_all(0x100000, 0x200000, E820_TYPE_RAM));
	KEXPECT_FALSE(t, e820__mapped_all(0x9e000, 0x101000, E820_TYPE_RAM));
	KEXPECT_TRUE(t, e820__mapped_any(0x9e000, 0x101000, E820_TYPE_RAM));
	KEXPECT_FALSE(t, e820__mapped_any(0x9f000, 0x100000, (enum e820_type)0));
	KEXPECT_TRUE(t, e820__mapped_all(0x7fff000, 0x8001000, (enum e820_type)0));
	KEXPECT_EQ(t, e820__get_entry_type(0x7fff000, 0x8001000), (int)RES);
	KEXPECT_EQ(t, e820__get_entry_type(0x9f000, 0xa0000), -EINVAL);
	KEXPECT_EQ(t, e820__end_of_ram_pfn(), 0x140000UL);
	KEXPECT_EQ(t, e820__end_of_low_ram_pfn(), 0x8000UL);

	/* Kernel-reserved RAM does not count; RAM past 2^46 is capped. */
	const range high[] = { { 0, 0x100000, RAM }, { 0x100000, 0x100000, KERN },
			       { (1ULL << 46) - 0x100000, 1ULL << 40, RAM } };
	load(&scratch, high, 3);
	KEXPECT_EQ(t, e820__end_of_ram_pfn(), MAX_ARCH_PFN);
	load(&scratch, high, 2);
	KEXPECT_EQ(t, e820__end_of_ram_pfn(), 0x100UL);
}

/* --- options ------------------------------------------------------------------------------ */

static const range firmware_map[] = {
	{ 0, 0x9fc00, RAM }, { 0xf0000, 0x10000, RES }, { 0x100000, 0xbfee0000, RAM },
	{ 0xfffc0000, 0x40000, RES }, { 0x100000000ULL, 0x100000000ULL, RAM },
};

struct option_globals {
	u64 mem;
	unsigned long saved_pfn;
	option_globals() : mem(max_mem_size), saved_pfn(saved_max_pfn) {}
	~option_globals()
	{
		max_mem_size = mem;
		saved_max_pfn = saved_pfn;
	}
};

static void e820_option_mem(struct ktest *t)
{
	option_globals keep;
	global_swap g(&scratch);

	load(&scratch, firmware_map, 5);
	KEXPECT_EQ(t, run_option(t, "mem", "4G"), 0);
	KEXPECT_EQ(t, max_mem_size, 1ULL << 32);
	KEXPECT_FALSE(t, e820__mapped_any(1ULL << 32, ~0ULL, E820_TYPE_RAM));
	KEXPECT_TRUE(t, e820__mapped_any(0x100000, 0x200000, E820_TYPE_RAM));
	KEXPECT_TRUE(t, e820__user_defined());

	load(&scratch, firmware_map, 5);
	KEXPECT_EQ(t, run_option(t, "mem", "0"), -EINVAL);
	KEXPECT_EQ(t, run_option(t, "mem", "nopentium"), -EINVAL);
	KEXPECT_TRUE(t, e820__mapped_any(1ULL << 32, ~0ULL, E820_TYPE_RAM));
	KEXPECT_EQ(t, parse_memopt(nullptr), -EINVAL);
}

static void e820_option_memmap(struct ktest *t)
{
	option_globals keep;
	global_swap g(&scratch);

	load(&scratch, firmware_map, 5);
	KEXPECT_EQ(t, run_option(t, "memmap", "exactmap,640K@0,1G@1M"), 0);
	KEXPECT_EQ(t, e820__update_table(&scratch), 0);
	const range exact[] = { { 0, 0xa0000, RAM }, { 0x100000, 0x40000000, RAM } };
	same(t, &scratch, exact, 2);
	KEXPECT_EQ(t, saved_max_pfn, 0x200000UL);

	load(&scratch, firmware_map, 5);
	KEXPECT_EQ(t, run_option(t, "memmap", "16M$0x40000000"), 0);
	KEXPECT_EQ(t, e820__update_table(&scratch), 0);
	KEXPECT_EQ(t, e820__get_entry_type(0x40000000, 0x41000000), (int)RES);
	KEXPECT_EQ(t, e820__get_entry_type(0x41000000, 0x41001000), (int)RAM);
	KEXPECT_EQ(t, e820__get_entry_type(0x3ffff000, 0x40000000), (int)RAM);

	load(&scratch, firmware_map, 5);
	KEXPECT_EQ(t, run_option(t, "memmap", "1G%4G-1+12"), 0);
	KEXPECT_EQ(t, e820__update_table(&scratch), 0);
	KEXPECT_EQ(t, e820__get_entry_type(1ULL << 32, 5ULL << 30), (int)PRAM);
	KEXPECT_EQ(t, e820__get_entry_type(5ULL << 30, 6ULL << 30), (int)RAM);

	/* Text after the types: the item does nothing. An item without a number does nothing. */
	load(&scratch, firmware_map, 5);
	KEXPECT_EQ(t, run_option(t, "memmap", "1G%4G+12x,bogus"), 0);
	same(t, &scratch, firmware_map, 5);

	/* A bare size removes RAM above it; '#' adds ACPI data; a wrapping range is refused. */
	load(&scratch, firmware_map, 5);
	KEXPECT_EQ(t, run_option(t, "memmap", "2G,64K#0x9fc00,1M@0xfffffffffff00001"), 0);
	KEXPECT_EQ(t, e820__update_table(&scratch), 0);
	KEXPECT_FALSE(t, e820__mapped_any(2ULL << 30, ~0ULL, E820_TYPE_RAM));
	KEXPECT_EQ(t, e820__get_entry_type(0x9fc00, 0xa0000), (int)ACPI);
	KEXPECT_FALSE(t, e820__mapped_any(0xfffffffffff00001ULL, ~0ULL, (enum e820_type)0));
}

/* One well-formed range is a usable map: closing the options keeps it instead of stopping. */
static void e820_exactmap_single_range_boots(struct ktest *t)
{
	option_globals keep;
	global_swap g(&scratch);
	load(&scratch, firmware_map, 5);
	KEXPECT_EQ(t, run_option(t, "memmap", "exactmap,1G@0"), 0);
	e820__finish_early_params();
	const range one[] = { { 0, 0x40000000, RAM } };
	same(t, &scratch, one, 1);
}

static void e820_pci_gap(struct ktest *t)
{
	unsigned long saved = pci_mem_start;
	global_swap g(&scratch);
	const range in[] = { { 0x100000, 0xbff00000, RAM }, { 0xfec00000, 0x1400000, RES } };
	load(&scratch, in, 2);
	e820__setup_pci_gap();
	KEXPECT_EQ(t, pci_mem_start, 0xc0000000UL);
	pci_mem_start = saved;
}

/* The boot's own map: the image is RAM, page 0 and the legacy hole are not. */
static void e820_boot_map_repaired(struct ktest *t)
{
	KEXPECT_GE(t, e820_table->nr_entries, 2u);
	KEXPECT_FALSE(t, e820__mapped_any(0, 0x1000, E820_TYPE_RAM));
	KEXPECT_FALSE(t, e820__mapped_any(0xa0000, 0x100000, E820_TYPE_RAM));
	KEXPECT_TRUE(t, e820__mapped_all(0x1000000, 0x1100000, E820_TYPE_RAM));
	for (u32 i = 1; i < e820_table->nr_entries; i++)
		KEXPECT_LE(t, e820_table->entries[i - 1].addr + e820_table->entries[i - 1].size,
			   e820_table->entries[i].addr);
}

KTEST_SUITE(e820,
	    KTEST_CASE(e820_sanitize_cases),
	    KTEST_CASE(e820_sanitize_refuses_single_and_wrapping),
	    KTEST_CASE(e820_update_splits_and_counts),
	    KTEST_CASE(e820_remove_clears_and_splits),
	    KTEST_CASE(e820_full_table_keeps_every_range),
	    KTEST_CASE(e820_boot_params_count_clamped),
	    KTEST_CASE(e820_boot_params_hostile_entries),
	    KTEST_CASE(e820_boot_params_fallback_maps),
	    KTEST_CASE(e820_queries),
	    KTEST_CASE(e820_option_mem),
	    KTEST_CASE(e820_option_memmap),
	    KTEST_CASE(e820_exactmap_single_range_boots),
	    KTEST_CASE(e820_pci_gap),
	    KTEST_CASE(e820_boot_map_repaired));
