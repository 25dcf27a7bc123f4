/* Tests of the ACPI table layer on fabricated tables: root pointer, table bounds, subtable walk, FADT copy. */
#include <quarn/kernel.h>
#include <quarn/string.h>
#include <quarn/errno.h>
#include <quarn/ktest.h>
#include <quarn/acpi.h>
#include <asm/x86_init.h>
#include <asm/page_types.h>

namespace {

/* ---- fixtures ---- */

void fill_header(void *buf, const char *sig, u32 length, u8 revision)
{
	auto *h = (struct acpi_table_header *)buf;
	memcpy(h->signature, sig, 4);
	h->length = length;
	h->revision = revision;
	memcpy(h->oem_id, "QUARN ", 6);
	memcpy(h->oem_table_id, "TESTTBL ", 8);
	h->checksum = 0;
	h->checksum = (u8)(0 - acpi_checksum(h, length));
}

void make_rsdp(struct acpi_table_rsdp *r, u8 revision, u64 xsdt)
{
	memset(r, 0, sizeof(*r));
	memcpy(r->signature, ACPI_RSDP_NAME, 8);
	memcpy(r->oem_id, "QUARN ", 6);
	r->revision = revision;
	r->rsdt_physical_address = 0x7fe1000;
	r->length = sizeof(*r);
	r->xsdt_physical_address = xsdt;
	r->checksum = (u8)(0 - acpi_checksum(r, ACPI_RSDP_CHECKSUM_LENGTH));
	if (revision >= 2)
		r->extended_checksum = (u8)(0 - acpi_checksum(r, sizeof(*r)));
}

/* Swaps in a private table list for one case and puts the boot list back afterwards. */
struct table_list_scope {
	struct acpi_table_desc descs[8];
	struct acpi_table_list saved;
	int saved_disabled;
	int saved_instance;
	bool saved_validation;

	table_list_scope()
	{
		memset(descs, 0, sizeof(descs));
		saved = acpi_gbl_root_table_list;
		saved_disabled = acpi_disabled;
		saved_instance = acpi_apic_instance;
		saved_validation = acpi_gbl_enable_table_validation;
		acpi_gbl_root_table_list = { descs, 0, 8 };
		acpi_disabled = 0;
		acpi_apic_instance = 0;
		acpi_gbl_enable_table_validation = false;
	}
	~table_list_scope()
	{
		acpi_gbl_root_table_list = saved;
		acpi_disabled = saved_disabled;
		acpi_apic_instance = saved_instance;
		acpi_gbl_enable_table_validation = saved_validation;
	}
};

/* An MADT builder over a static buffer with room after the table for "the next table". */
struct madt_builder {
	alignas(8) u8 buf[512];
	u32 len;

	void reset()
	{
		len = sizeof(struct acpi_table_madt);
		memset(buf, 0xee, sizeof(buf));
		memset(buf, 0, len);
	}
	void add(const void *entry, u32 n) { memcpy(buf + len, entry, n); len += n; }
	void lapic(u8 uid, u8 id, u32 flags)
	{
		struct acpi_madt_local_apic e = { { ACPI_MADT_TYPE_LOCAL_APIC, 8 }, uid, id, flags };
		add(&e, sizeof(e));
	}
	void ioapic(u8 id, u32 addr, u32 base)
	{
		struct acpi_madt_io_apic e = { { ACPI_MADT_TYPE_IO_APIC, 12 }, id, 0, addr, base };
		add(&e, sizeof(e));
	}
	struct acpi_table_header *finish(u32 table_len = 0)
	{
		auto *m = (struct acpi_table_madt *)buf;
		m->address = 0xfee00000;
		m->flags = 1;
		fill_header(buf, ACPI_SIG_MADT, table_len ? table_len : len, 3);
		return (struct acpi_table_header *)buf;
	}
};

int handler_calls;
u8 handler_ids[16];

int count_handler(union acpi_subtable_headers *h, const unsigned long)
{
	if (handler_calls < 16)
		handler_ids[handler_calls] = ((struct acpi_madt_local_apic *)h)->id;
	handler_calls++;
	return 0;
}

int failing_handler(union acpi_subtable_headers *, const unsigned long)
{
	handler_calls++;
	return -EINVAL;
}

/* ---- root pointer ---- */

void acpi_rsdp_validation(struct ktest *t)
{
	struct acpi_table_rsdp r;

	make_rsdp(&r, 0, 0);
	KEXPECT_EQ(t, acpi_tb_validate_rsdp(&r), 0);

	make_rsdp(&r, 0, 0);
	r.signature[0] = 'r';
	KEXPECT_EQ(t, acpi_tb_validate_rsdp(&r), -ENODEV);

	make_rsdp(&r, 0, 0);
	r.rsdt_physical_address ^= 0x10; /* within the 20 checksummed bytes */
	KEXPECT_EQ(t, acpi_tb_validate_rsdp(&r), -EINVAL);

	/* Revision 0 ignores what lies past byte 20 (the next bytes of memory). */
	make_rsdp(&r, 0, 0);
	r.length = 0xdeadbeef;
	r.extended_checksum = 0x55;
	KEXPECT_EQ(t, acpi_tb_validate_rsdp(&r), 0);

	make_rsdp(&r, 2, 0x7fe2000);
	KEXPECT_EQ(t, acpi_tb_validate_rsdp(&r), 0);

	make_rsdp(&r, 2, 0x7fe2000);
	r.xsdt_physical_address ^= 0x1000; /* only the extended checksum covers it */
	KEXPECT_EQ(t, acpi_tb_validate_rsdp(&r), -EINVAL);

	/* An extended length shorter than the structure is refused even with good sums. */
	make_rsdp(&r, 2, 0x7fe2000);
	r.length = 20;
	r.checksum = 0;
	r.checksum = (u8)(0 - acpi_checksum(&r, ACPI_RSDP_CHECKSUM_LENGTH));
	KEXPECT_EQ(t, acpi_tb_validate_rsdp(&r), -EINVAL);
}

void acpi_rsdp_root_selection(struct ktest *t)
{
	struct acpi_table_rsdp r;
	acpi_physical_address addr;
	u32 esz;

	struct {
		u8 rev;
		u64 xsdt;
		u64 want;
		u32 want_esz;
	} cases[] = {
		{ 0, 0x7fe2000, 0x7fe1000, 4 }, /* revision 0: xsdt field is not part of it */
		{ 2, 0, 0x7fe1000, 4 },         /* revision 2 without an XSDT */
		{ 2, 0x7fe2000, 0x7fe2000, 8 },
	};
	for (auto &c : cases) {
		make_rsdp(&r, c.rev, c.xsdt);
		acpi_tb_select_root(&r, &addr, &esz);
		KEXPECT_EQ(t, addr, c.want);
		KEXPECT_EQ(t, esz, c.want_esz);
	}
}

/* ---- table bounds and checksums ---- */

void acpi_table_length_bounds(struct ktest *t)
{
	table_list_scope scope;
	alignas(8) static u8 buf[128];

	struct {
		u32 length;
		u64 avail;
		int want;
	} cases[] = {
		{ 0, 128, -EINVAL },
		{ 35, 128, -EINVAL },
		{ 36, 36, 0 },
		{ 100, 128, 0 },
		{ 100, 64, -EINVAL },       /* header claims more than is mapped */
		{ 0xffffffffu, 128, -EINVAL },
	};
	for (auto &c : cases) {
		memset(buf, 0, sizeof(buf));
		fill_header(buf, "TEST", c.length <= sizeof(buf) ? c.length : 36, 1);
		((struct acpi_table_header *)buf)->length = c.length;
		KEXPECT_EQ(t, acpi_tb_check_length((struct acpi_table_header *)buf, c.avail), c.want);
		u32 before = acpi_gbl_root_table_list.current_table_count;
		acpi_status st = acpi_tb_install_virtual_table((struct acpi_table_header *)buf, c.avail);
		KEXPECT_EQ(t, st == AE_OK, c.want == 0);
		KEXPECT_EQ(t, acpi_gbl_root_table_list.current_table_count, before + (c.want == 0 ? 1 : 0));
	}
}

void acpi_checksum_only_with_option(struct ktest *t)
{
	table_list_scope scope;
	alignas(8) static u8 buf[64];
	struct acpi_table_header *out;

	fill_header(buf, "TEST", 64, 1);
	buf[50] ^= 0x5a; /* the sum is now wrong */

	acpi_gbl_enable_table_validation = false;
	KEXPECT_EQ(t, acpi_tb_install_virtual_table((struct acpi_table_header *)buf, 64), AE_OK);
	acpi_gbl_enable_table_validation = true;
	KEXPECT_EQ(t, acpi_tb_install_virtual_table((struct acpi_table_header *)buf, 64), AE_BAD_CHECKSUM);
	KEXPECT_EQ(t, acpi_gbl_root_table_list.current_table_count, 1u);

	buf[50] ^= 0x5a;
	KEXPECT_EQ(t, acpi_tb_install_virtual_table((struct acpi_table_header *)buf, 64), AE_OK);
	KEXPECT_EQ(t, acpi_get_table("TEST", 2, &out), AE_OK);
	KEXPECT_EQ(t, (void *)out, (void *)buf);
	acpi_put_table(out);
	KEXPECT_EQ(t, acpi_get_table("TEST", 3, &out), AE_NOT_FOUND);
}

/* ---- subtable walk ---- */

void acpi_madt_walk_good(struct ktest *t)
{
	table_list_scope scope;
	static madt_builder b;
	b.reset();
	b.lapic(0, 0, 1);
	b.ioapic(1, 0xfec00000, 0);
	b.lapic(1, 1, 1); /* ends exactly at the table's end */
	KASSERT_EQ(t, acpi_tb_install_virtual_table(b.finish(), sizeof(b.buf)), AE_OK);

	handler_calls = 0;
	KEXPECT_EQ(t, acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_APIC, count_handler, 0), 2);
	KEXPECT_EQ(t, handler_calls, 2);
	KEXPECT_EQ(t, handler_ids[1], 1);

	/* A maximum stops the walk early. */
	handler_calls = 0;
	KEXPECT_EQ(t, acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_APIC, count_handler, 1), 1);
	KEXPECT_EQ(t, handler_calls, 1);

	/* A failing handler: later entries are counted without a call, and the walk fails. */
	handler_calls = 0;
	KEXPECT_EQ(t, acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_APIC, failing_handler, 0), -EINVAL);
	KEXPECT_EQ(t, handler_calls, 1);

	KEXPECT_EQ(t, acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_APIC, count_handler, 0) , 2);
	KEXPECT_EQ(t, acpi_table_parse_entries("NONE", 44, 0, count_handler, 0), -ENODEV);
	KEXPECT_EQ(t, acpi_table_parse_entries(ACPI_SIG_MADT, 0, 0, count_handler, 0), -EINVAL);
}

void acpi_madt_walk_hostile(struct ktest *t)
{
	static madt_builder b;

	/* A zero-length entry ends the walk instead of looping on it. */
	{
		table_list_scope scope;
		b.reset();
		b.lapic(0, 0, 1);
		u8 zero[8] = { ACPI_MADT_TYPE_LOCAL_APIC, 0 };
		b.add(zero, sizeof(zero));
		b.lapic(2, 2, 1);
		KASSERT_EQ(t, acpi_tb_install_virtual_table(b.finish(), sizeof(b.buf)), AE_OK);
		handler_calls = 0;
		KEXPECT_EQ(t, acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_APIC, count_handler, 0), -EINVAL);
		KEXPECT_EQ(t, handler_calls, 1);
	}
	/* An entry whose length runs past the table never reaches a handler. */
	{
		table_list_scope scope;
		b.reset();
		b.lapic(0, 0, 1);
		b.lapic(1, 1, 1);
		struct acpi_table_header *h = b.finish(b.len - 4); /* table ends inside the second entry */
		KASSERT_EQ(t, acpi_tb_install_virtual_table(h, sizeof(b.buf)), AE_OK);
		handler_calls = 0;
		KEXPECT_EQ(t, acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_APIC, count_handler, 0), -EINVAL);
		KEXPECT_EQ(t, handler_calls, 1);
	}
	/* An entry length shorter than its own header. */
	{
		table_list_scope scope;
		b.reset();
		u8 tiny[4] = { ACPI_MADT_TYPE_IO_APIC, 1, 0, 0 };
		b.add(tiny, sizeof(tiny));
		KASSERT_EQ(t, acpi_tb_install_virtual_table(b.finish(), sizeof(b.buf)), AE_OK);
		KEXPECT_EQ(t, acpi_table_parse_madt(ACPI_MADT_TYPE_IO_APIC, count_handler, 0), -EINVAL);
	}
}

/* The glue's MADT pass fills the summary, and a malformed entry turns ACPI off instead of crashing. */
void acpi_madt_summary_and_malformed(struct ktest *t)
{
	static madt_builder b;
	static struct acpi_madt_summary saved_summary;
	saved_summary = acpi_madt_summary;
	int saved_lapic = acpi_lapic, saved_ioapic = acpi_ioapic, saved_noirq = acpi_noirq;
	int saved_pci = acpi_pci_disabled;
	enum acpi_irq_model_id saved_model = acpi_irq_model;
	u64 saved_addr = acpi_lapic_addr;
	u32 saved_sci = acpi_sci_override_gsi;

	{
		table_list_scope scope;
		acpi_noirq = 0;
		b.reset();
		b.lapic(0, 0, 1);
		b.lapic(1, 3, 0);
		b.ioapic(2, 0xfec00000, 0);
		struct acpi_madt_interrupt_override o = { { 2, 10 }, 0, 0, 2, 0 };
		b.add(&o, sizeof(o));
		KASSERT_EQ(t, acpi_tb_install_virtual_table(b.finish(), sizeof(b.buf)), AE_OK);
		KEXPECT_EQ(t, acpi_parse_madt_entries(), 0);
		KEXPECT_EQ(t, acpi_madt_summary.nr_lapics, 2u);
		KEXPECT_EQ(t, acpi_madt_summary.lapic[1].apic_id, 3u);
		KEXPECT_FALSE(t, acpi_madt_summary.lapic[1].enabled);
		KEXPECT_EQ(t, acpi_madt_summary.nr_ioapics, 1u);
		KEXPECT_EQ(t, acpi_madt_summary.ioapic[0].address, 0xfec00000u);
		KEXPECT_EQ(t, acpi_madt_summary.nr_overrides, 1u);
		KEXPECT_EQ(t, acpi_madt_summary.override[0].gsi, 2u);
		KEXPECT_EQ(t, acpi_ioapic, 1);
	}
	{
		table_list_scope scope;
		b.reset();
		b.lapic(0, 0, 1);
		u8 short_lapic[6] = { ACPI_MADT_TYPE_LOCAL_APIC, 6, 1, 1, 1, 0 };
		b.add(short_lapic, sizeof(short_lapic));
		KASSERT_EQ(t, acpi_tb_install_virtual_table(b.finish(), sizeof(b.buf)), AE_OK);
		KEXPECT_EQ(t, acpi_parse_madt_entries(), -EINVAL);
		KEXPECT_EQ(t, acpi_disabled, 1);
		KEXPECT_EQ(t, acpi_noirq, 1);
	}

	acpi_madt_summary = saved_summary;
	acpi_lapic = saved_lapic;
	acpi_ioapic = saved_ioapic;
	acpi_noirq = saved_noirq;
	acpi_pci_disabled = saved_pci;
	acpi_irq_model = saved_model;
	acpi_lapic_addr = saved_addr;
	acpi_sci_override_gsi = saved_sci;
}

/* ---- FADT ---- */

void acpi_fadt_revision1_copy(struct ktest *t)
{
	static struct acpi_table_fadt saved;
	saved = acpi_gbl_FADT;
	u32 saved_pm = pmtmr_ioport;
	struct x86_legacy_features saved_legacy = x86_platform.legacy;

	/* A 116-byte revision-1 FADT with the next table right behind it. */
	alignas(8) static u8 mem[512];
	memset(mem, 0xa5, sizeof(mem));
	auto *f = (struct acpi_table_fadt *)mem;
	memset(mem, 0, ACPI_FADT_V1_SIZE);
	f->pm_timer_block = 0x608;
	f->sci_interrupt = 9;
	f->boot_flags = ACPI_FADT_LEGACY_DEVICES;
	f->flags = 0x80a5;
	fill_header(mem, ACPI_SIG_FADT, ACPI_FADT_V1_SIZE, 1);

	acpi_tb_create_local_fadt((struct acpi_table_header *)mem, ACPI_FADT_V1_SIZE);
	KEXPECT_EQ(t, acpi_gbl_FADT.pm_timer_block, 0x608u);
	KEXPECT_EQ(t, acpi_gbl_FADT.flags, 0x80a5u);
	KEXPECT_EQ(t, acpi_gbl_FADT.Xdsdt, 0u);
	KEXPECT_EQ(t, acpi_gbl_FADT.Xfacs, 0u);
	KEXPECT_EQ(t, acpi_gbl_FADT.reset_register.address, 0u);
	KEXPECT_EQ(t, acpi_gbl_FADT.xpm_timer_block.address, 0u);
	KEXPECT_EQ(t, acpi_gbl_FADT.hypervisor_id, 0u);
	KEXPECT_FALSE(t, acpi_gbl_reduced_hardware);

	pmtmr_ioport = 0;
	KEXPECT_EQ(t, acpi_parse_fadt(nullptr), 0);
	KEXPECT_EQ(t, pmtmr_ioport, 0x608u);

	/* Revision 3 with the extended timer in memory space: the port is left alone. */
	f->header.revision = 3;
	f->xpm_timer_block.space_id = ACPI_ADR_SPACE_SYSTEM_MEMORY;
	f->xpm_timer_block.address = 0xfed00000;
	f->boot_flags = ACPI_FADT_LEGACY_DEVICES | ACPI_FADT_8042;
	fill_header(mem, ACPI_SIG_FADT, sizeof(struct acpi_table_fadt), 3);
	acpi_tb_create_local_fadt((struct acpi_table_header *)mem, sizeof(struct acpi_table_fadt));
	pmtmr_ioport = 0;
	KEXPECT_EQ(t, acpi_parse_fadt(nullptr), 0);
	KEXPECT_EQ(t, pmtmr_ioport, 0u);

	/* A revision-3 header with a short length still reads zeros past it. */
	acpi_tb_create_local_fadt((struct acpi_table_header *)mem, ACPI_FADT_V1_SIZE);
	KEXPECT_EQ(t, acpi_gbl_FADT.xpm_timer_block.address, 0u);

	acpi_gbl_FADT = saved;
	acpi_gbl_reduced_hardware = saved.header.revision >= 5 && (saved.flags & ACPI_FADT_HW_REDUCED);
	pmtmr_ioport = saved_pm;
	x86_platform.legacy = saved_legacy;
}

/*
 * The whole discovery path over fabricated firmware in RAM: a revision-2 root pointer with an
 * XSDT, a 116-byte FADT followed by bytes that would read as an extended DSDT address, a
 * table too short to have a header, and a null entry.
 */
void acpi_root_table_discovery(struct ktest *t)
{
	alignas(4096) static u8 fw[1024];
	static struct acpi_table_desc descs[8];
	static struct acpi_table_fadt saved_fadt;
	const u64 base = __pa_symbol(fw);

	memset(fw, 0, sizeof(fw));
	/* FADT at 256, garbage behind it up to 512. */
	memset(fw + 256, 0xa5, 256);
	auto *f = (struct acpi_table_fadt *)(fw + 256);
	memset(f, 0, ACPI_FADT_V1_SIZE);
	f->dsdt = (u32)(base + 512);
	f->pm_timer_block = 0x608;
	fill_header(f, ACPI_SIG_FADT, ACPI_FADT_V1_SIZE, 1);
	fill_header(fw + 512, ACPI_SIG_DSDT, 36, 1);
	fill_header(fw + 640, ACPI_SIG_MADT, 44, 3);
	fill_header(fw + 768, "BAD!", 36, 1);
	((struct acpi_table_header *)(fw + 768))->length = 20;
	/* XSDT at 64: FADT, null, BAD!, APIC. */
	u64 x[4] = { base + 256, 0, base + 768, base + 640 };
	memcpy(fw + 64 + 36, x, sizeof(x));
	fill_header(fw + 64, ACPI_SIG_XSDT, 36 + sizeof(x), 1);
	/* An RSDT at 160 that must not be used. */
	u32 r[1] = { (u32)(base + 768) };
	memcpy(fw + 160 + 36, r, sizeof(r));
	fill_header(fw + 160, ACPI_SIG_RSDT, 36 + sizeof(r), 1);

	auto *rsdp = (struct acpi_table_rsdp *)fw;
	make_rsdp(rsdp, 2, base + 64);
	rsdp->rsdt_physical_address = (u32)(base + 160);
	rsdp->checksum = 0;
	rsdp->checksum = (u8)(0 - acpi_checksum(rsdp, ACPI_RSDP_CHECKSUM_LENGTH));
	rsdp->extended_checksum = 0;
	rsdp->extended_checksum = (u8)(0 - acpi_checksum(rsdp, sizeof(*rsdp)));

	struct acpi_table_list saved_list = acpi_gbl_root_table_list;
	u64 saved_rsdp = acpi_rsdp;
	auto saved_set = x86_init.acpi.set_root_pointer;
	saved_fadt = acpi_gbl_FADT;
	bool saved_reduced = acpi_gbl_reduced_hardware;

	x86_init.acpi.set_root_pointer = nullptr;
	acpi_rsdp = base;
	KEXPECT_EQ(t, acpi_initialize_tables(descs, 8, 0), AE_OK);
	struct acpi_table_list got = acpi_gbl_root_table_list;
	bool dsdt_from_32bit = acpi_gbl_FADT.Xdsdt == 0;

	acpi_gbl_root_table_list = saved_list;
	acpi_rsdp = saved_rsdp;
	x86_init.acpi.set_root_pointer = saved_set;
	acpi_gbl_FADT = saved_fadt;
	acpi_gbl_reduced_hardware = saved_reduced;

	KASSERT_EQ(t, got.current_table_count, 3u);
	KEXPECT_MEMEQ(t, descs[0].signature, ACPI_SIG_FADT, 4);
	KEXPECT_MEMEQ(t, descs[1].signature, ACPI_SIG_DSDT, 4);
	KEXPECT_EQ(t, descs[1].address, base + 512);
	KEXPECT_MEMEQ(t, descs[2].signature, ACPI_SIG_MADT, 4);
	KEXPECT_TRUE(t, dsdt_from_32bit);
}

/* Memory access reads exactly the asked width and leaves the rest of the value alone. */
void acpi_memory_access_width(struct ktest *t)
{
	static volatile u64 probe = 0x1122334455667788ull;
	u64 v = ~0ull;

	KEXPECT_EQ(t, acpi_os_read_memory(__pa_symbol(&probe), &v, 32), AE_OK);
	KEXPECT_EQ(t, v, 0xffffffff55667788ull);
	KEXPECT_EQ(t, acpi_os_read_memory(__pa_symbol(&probe), nullptr, 8), AE_OK);
	KEXPECT_EQ(t, acpi_os_write_memory(__pa_symbol(&probe), 0xaabb, 16), AE_OK);
	KEXPECT_EQ(t, probe, 0x112233445566aabbull);
	KEXPECT_EQ(t, acpi_os_read_iomem((void *)&probe, &v, 12), -EINVAL);
}

/* The real firmware tables found at boot (QEMU -machine pc). */
void acpi_boot_tables_present(struct ktest *t)
{
	struct acpi_table_header *h;

	if (acpi_disabled) {
		KEXPECT_EQ(t, acpi_table_parse(ACPI_SIG_MADT, acpi_parse_madt), -ENODEV);
		return;
	}
	const char *sigs[] = { ACPI_SIG_FADT, ACPI_SIG_DSDT, ACPI_SIG_MADT, ACPI_SIG_HPET };
	for (const char *s : sigs) {
		bool listed = false;
		for (u32 i = 0; i < acpi_gbl_root_table_list.current_table_count; i++)
			listed |= !memcmp(acpi_gbl_root_table_list.tables[i].signature, s, 4);
		KEXPECT_TRUE(t, listed);
		/* Reaching a table after boot needs the direct map or the remapper; failing is clean. */
		acpi_status st = acpi_get_table(s, 0, &h);
		KEXPECT_TRUE(t, st == AE_OK || st == AE_NO_MEMORY);
		if (st == AE_OK) {
			KEXPECT_MEMEQ(t, h->signature, s, 4);
			acpi_put_table(h);
		}
	}
	KEXPECT_EQ(t, acpi_gbl_FADT.header.revision, 1);
	KEXPECT_GE(t, acpi_madt_summary.nr_lapics, 1u);
	KEXPECT_GE(t, acpi_madt_summary.nr_ioapics, 1u);
	KEXPECT_NE(t, pmtmr_ioport, 0u);
}

} // namespace

KTEST_SUITE(acpi_tables, KTEST_CASE(acpi_rsdp_validation), KTEST_CASE(acpi_rsdp_root_selection),
	    KTEST_CASE(acpi_table_length_bounds), KTEST_CASE(acpi_checksum_only_with_option),
	    KTEST_CASE(acpi_madt_walk_good), KTEST_CASE(acpi_madt_walk_hostile),
	    KTEST_CASE(acpi_madt_summary_and_malformed), KTEST_CASE(acpi_fadt_revision1_copy), KTEST_CASE(acpi_memory_access_width),
	    KTEST_CASE(acpi_root_table_discovery),
	    KTEST_CASE(acpi_boot_tables_present));
