/* ACPI table discovery and boot-time table parsing: the table list, its checks and the subtable walk. */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/printk.h>
#include <quarn/string.h>
#include <quarn/kstrtox.h>
#include <quarn/errno.h>
#include <quarn/memblock.h>
#include <quarn/acpi.h>
#include <asm/page_types.h>

/* Not init data: the list keeps pointing here after boot. */
static struct acpi_table_desc initial_tables[ACPI_MAX_INITIAL_TABLES];

struct acpi_table_list acpi_gbl_root_table_list;
struct acpi_table_fadt acpi_gbl_FADT;
bool acpi_gbl_reduced_hardware;
bool acpi_gbl_enable_table_validation;
bool acpi_gbl_do_not_use_xsdt;
bool acpi_gbl_use32_bit_fadt_addresses;

int acpi_apic_instance;
bool acpi_verify_table_checksum;

static int __init acpi_parse_apic_instance(char *str)
{
	if (!str || !*str)
		return -EINVAL;
	if (kstrtoint(str, 0, &acpi_apic_instance))
		return -EINVAL;
	pr_notice("ACPI: Shall use APIC/MADT table %d\n", acpi_apic_instance);
	return 0;
}
early_param("acpi_apic_instance", acpi_parse_apic_instance);

static int __init acpi_force_table_verification_setup(char *)
{
	acpi_verify_table_checksum = true;
	return 0;
}
early_param("acpi_force_table_verification", acpi_force_table_verification_setup);

static int __init acpi_force_32bit_fadt_addr(char *)
{
	pr_info("ACPI: Forcing 32 Bit FADT addresses\n");
	acpi_gbl_use32_bit_fadt_addresses = true;
	return 0;
}
early_param("acpi_force_32bit_fadt_addr", acpi_force_32bit_fadt_addr);

/* ---- Table checks ---- */

int acpi_tb_check_length(const struct acpi_table_header *hdr, u64 avail)
{
	if (hdr->length < sizeof(struct acpi_table_header) || hdr->length > ACPI_MAX_TABLE_LENGTH)
		return -EINVAL;
	if (hdr->length > avail)
		return -EINVAL;
	return 0;
}

int acpi_tb_verify_checksum(const struct acpi_table_header *hdr, u32 length)
{
	return acpi_checksum(hdr, length) ? -EINVAL : 0;
}

void acpi_tb_select_root(const struct acpi_table_rsdp *rsdp, acpi_physical_address *addr,
			 u32 *entry_size)
{
	if (rsdp->revision >= 2 && rsdp->xsdt_physical_address && !acpi_gbl_do_not_use_xsdt) {
		*addr = rsdp->xsdt_physical_address;
		*entry_size = 8;
	} else {
		*addr = rsdp->rsdt_physical_address;
		*entry_size = 4;
	}
}

void acpi_tb_print_table_header(acpi_physical_address address, const struct acpi_table_header *hdr)
{
	if (!memcmp(hdr->signature, ACPI_SIG_FACS, 4)) {
		pr_info("ACPI: %-4.4s 0x%016llX %06X\n", hdr->signature, (unsigned long long)address,
			hdr->length);
		return;
	}
	pr_info("ACPI: %-4.4s 0x%016llX %06X (v%.2d %-6.6s %-8.8s %08X %-4.4s %08X)\n", hdr->signature,
		(unsigned long long)address, hdr->length, hdr->revision, hdr->oem_id, hdr->oem_table_id,
		hdr->oem_revision, hdr->asl_compiler_id, hdr->asl_compiler_revision);
}

/* ---- The table list ---- */

static acpi_status acpi_tb_add_desc(acpi_physical_address address, struct acpi_table_header *pointer,
				    const struct acpi_table_header *hdr, u8 flags)
{
	struct acpi_table_list *list = &acpi_gbl_root_table_list;

	if (!list->tables || list->current_table_count >= list->max_table_count) {
		pr_warn("ACPI: table list full, %4.4s at 0x%llx ignored\n", hdr->signature,
			(unsigned long long)address);
		return AE_NO_MEMORY;
	}
	struct acpi_table_desc *d = &list->tables[list->current_table_count++];
	*d = {};
	d->address = address;
	d->pointer = pointer;
	d->length = hdr->length;
	memcpy(d->signature, hdr->signature, 4);
	d->flags = flags;
	return AE_OK;
}

/*
 * Copies the FADT into a zero-filled record as long as the newest layout: fields beyond the
 * firmware's revision read as 0 instead of as whatever follows the table in memory.
 */
void acpi_tb_create_local_fadt(const struct acpi_table_header *table, u32 length)
{
	memset(&acpi_gbl_FADT, 0, sizeof(acpi_gbl_FADT));
	memcpy(&acpi_gbl_FADT, table, min_t(u32, length, sizeof(acpi_gbl_FADT)));
	acpi_gbl_reduced_hardware = acpi_gbl_FADT.header.revision >= 5 &&
				    (acpi_gbl_FADT.flags & ACPI_FADT_HW_REDUCED);
}

/* Checks a mapped table whose whole `length` is readable; 0 when it may be listed. */
static int acpi_tb_check_mapped(const struct acpi_table_header *hdr, acpi_physical_address address)
{
	if (acpi_gbl_enable_table_validation && memcmp(hdr->signature, ACPI_SIG_FACS, 4) &&
	    acpi_tb_verify_checksum(hdr, hdr->length)) {
		pr_warn("ACPI: [%4.4s] table at 0x%llx has a bad checksum (0x%02X), ignored\n",
			hdr->signature, (unsigned long long)address, hdr->checksum);
		return -EINVAL;
	}
	return 0;
}

static acpi_status acpi_tb_install_fadt_tables(void);

static acpi_status acpi_tb_install_physical(acpi_physical_address address, const char *expect)
{
	auto *hdr = (struct acpi_table_header *)acpi_os_map_memory(address, sizeof(struct acpi_table_header));
	if (!hdr) {
		pr_warn("ACPI: could not map table at 0x%llx\n", (unsigned long long)address);
		return AE_NO_MEMORY;
	}
	struct acpi_table_header copy = *hdr;
	acpi_os_unmap_memory(hdr, sizeof(*hdr));

	bool facs = !memcmp(copy.signature, ACPI_SIG_FACS, 4);
	if (expect && memcmp(copy.signature, expect, 4)) {
		pr_warn("ACPI: table at 0x%llx has signature %4.4s, expected %4.4s; ignored\n",
			(unsigned long long)address, copy.signature, expect);
		return AE_BAD_SIGNATURE;
	}
	u32 min_len = facs ? 24 : sizeof(struct acpi_table_header);
	if (copy.length < min_len || copy.length > ACPI_MAX_TABLE_LENGTH ||
	    address + copy.length < address) {
		pr_warn("ACPI: [%4.4s] table at 0x%llx has an invalid length 0x%x, ignored\n",
			copy.signature, (unsigned long long)address, copy.length);
		return AE_INVALID_TABLE_LENGTH;
	}

	bool need_body = !facs && (acpi_gbl_enable_table_validation || !memcmp(copy.signature, ACPI_SIG_FADT, 4));
	if (need_body) {
		if (copy.length + (address & ~PAGE_MASK) > ACPI_MAX_MAPPED_TABLE_LENGTH) {
			pr_warn("ACPI: [%4.4s] table at 0x%llx is too long to map (0x%x), ignored\n",
				copy.signature, (unsigned long long)address, copy.length);
			return AE_INVALID_TABLE_LENGTH;
		}
		auto *t = (struct acpi_table_header *)acpi_os_map_memory(address, copy.length);
		if (!t)
			return AE_NO_MEMORY;
		int bad = acpi_tb_check_mapped(t, address);
		if (!bad && !memcmp(copy.signature, ACPI_SIG_FADT, 4))
			acpi_tb_create_local_fadt(t, copy.length);
		acpi_os_unmap_memory(t, copy.length);
		if (bad)
			return AE_BAD_CHECKSUM;
	}

	acpi_tb_print_table_header(address, &copy);
	acpi_status st = acpi_tb_add_desc(address, nullptr, &copy, ACPI_TABLE_ORIGIN_PHYSICAL);
	if (ACPI_SUCCESS(st) && !memcmp(copy.signature, ACPI_SIG_FADT, 4))
		acpi_tb_install_fadt_tables();
	return st;
}

/* The DSDT and FACS are named by the FADT, not by the root table. */
static acpi_status acpi_tb_install_fadt_tables(void)
{
	const struct acpi_table_fadt *f = &acpi_gbl_FADT;
	u64 dsdt = (f->Xdsdt && !acpi_gbl_use32_bit_fadt_addresses) ? f->Xdsdt : f->dsdt;
	u64 facs = (f->Xfacs && !acpi_gbl_use32_bit_fadt_addresses) ? f->Xfacs : f->facs;

	if (!dsdt && f->Xdsdt)
		dsdt = f->Xdsdt;
	if (!facs && f->Xfacs)
		facs = f->Xfacs;
	if (dsdt)
		(void)acpi_tb_install_physical(dsdt, ACPI_SIG_DSDT);
	if (facs && !acpi_gbl_reduced_hardware)
		(void)acpi_tb_install_physical(facs, ACPI_SIG_FACS);
	return AE_OK;
}

acpi_status acpi_install_table(acpi_physical_address address, u8 physical)
{
	if (!physical)
		return AE_BAD_PARAMETER;
	return acpi_tb_install_physical(address, nullptr);
}

acpi_status acpi_tb_install_virtual_table(struct acpi_table_header *table, u64 avail)
{
	if (!table || avail < sizeof(*table))
		return AE_BAD_PARAMETER;
	if (acpi_tb_check_length(table, avail)) {
		pr_warn("ACPI: [%4.4s] table has an invalid length 0x%x, ignored\n", table->signature,
			table->length);
		return AE_INVALID_TABLE_LENGTH;
	}
	if (acpi_tb_check_mapped(table, 0))
		return AE_BAD_CHECKSUM;
	return acpi_tb_add_desc(0, table, table, ACPI_TABLE_ORIGIN_VIRTUAL);
}

static acpi_status acpi_tb_parse_root_table(acpi_physical_address rsdp_address)
{
	auto *rsdp = (struct acpi_table_rsdp *)acpi_os_map_memory(rsdp_address, sizeof(struct acpi_table_rsdp));
	if (!rsdp)
		return AE_NO_MEMORY;
	pr_info("ACPI: RSDP 0x%016llX %06X (v%.2d %-6.6s)\n", (unsigned long long)rsdp_address,
		rsdp->revision >= 2 ? rsdp->length : ACPI_RSDP_CHECKSUM_LENGTH, rsdp->revision,
		rsdp->oem_id);
	acpi_physical_address root;
	u32 entry_size;
	acpi_tb_select_root(rsdp, &root, &entry_size);
	acpi_os_unmap_memory(rsdp, sizeof(*rsdp));

	const char *sig = entry_size == 8 ? ACPI_SIG_XSDT : ACPI_SIG_RSDT;
	if (!root) {
		pr_err("ACPI: RSDP names no %s\n", sig);
		return AE_NOT_FOUND;
	}
	auto *hdr = (struct acpi_table_header *)acpi_os_map_memory(root, sizeof(struct acpi_table_header));
	if (!hdr)
		return AE_NO_MEMORY;
	struct acpi_table_header copy = *hdr;
	acpi_os_unmap_memory(hdr, sizeof(*hdr));
	if (memcmp(copy.signature, sig, 4)) {
		pr_err("ACPI: root table at 0x%llx is not an %s\n", (unsigned long long)root, sig);
		return AE_BAD_SIGNATURE;
	}
	if (copy.length < sizeof(copy) ||
	    copy.length + (root & ~PAGE_MASK) > ACPI_MAX_MAPPED_TABLE_LENGTH) {
		pr_err("ACPI: %s has an invalid length 0x%x\n", sig, copy.length);
		return AE_INVALID_TABLE_LENGTH;
	}
	auto *table = (const u8 *)acpi_os_map_memory(root, copy.length);
	if (!table)
		return AE_NO_MEMORY;
	if (acpi_tb_check_mapped((const struct acpi_table_header *)table, root)) {
		acpi_os_unmap_memory((void *)table, copy.length);
		return AE_BAD_CHECKSUM;
	}
	acpi_tb_print_table_header(root, &copy);

	/* The entries are read into a local array so that no mapping is held while installing. */
	static u64 entries[ACPI_MAX_INITIAL_TABLES];
	u32 count = (copy.length - (u32)sizeof(copy)) / entry_size;
	if (count > ACPI_MAX_INITIAL_TABLES)
		count = ACPI_MAX_INITIAL_TABLES;
	for (u32 i = 0; i < count; i++) {
		const u8 *p = table + sizeof(copy) + (size_t)i * entry_size;
		if (entry_size == 8) {
			memcpy(&entries[i], p, 8);
		} else {
			u32 v;
			memcpy(&v, p, 4);
			entries[i] = v;
		}
	}
	acpi_os_unmap_memory((void *)table, copy.length);

	for (u32 i = 0; i < count; i++)
		if (entries[i])
			(void)acpi_tb_install_physical(entries[i], nullptr);
	return AE_OK;
}

acpi_status acpi_initialize_tables(struct acpi_table_desc *initial_table_array, u32 initial_table_count,
				   u8)
{
	if (!initial_table_array || !initial_table_count)
		return AE_BAD_PARAMETER;
	memset(initial_table_array, 0, sizeof(*initial_table_array) * initial_table_count);
	acpi_gbl_root_table_list = { initial_table_array, 0, initial_table_count };

	acpi_physical_address rsdp = acpi_os_get_root_pointer();
	if (!rsdp) {
		pr_err("ACPI: A valid RSDP was not found\n");
		return AE_NOT_FOUND;
	}
	return acpi_tb_parse_root_table(rsdp);
}

static bool acpi_tb_mappable(const struct acpi_table_desc *d)
{
	return d->length >= sizeof(struct acpi_table_header) &&
	       d->length + (d->address & ~PAGE_MASK) <= ACPI_MAX_MAPPED_TABLE_LENGTH;
}

acpi_status acpi_get_table(const char *signature, u32 instance, struct acpi_table_header **out_table)
{
	struct acpi_table_list *list = &acpi_gbl_root_table_list;
	u32 seen = 0;

	if (!signature || !out_table)
		return AE_BAD_PARAMETER;
	*out_table = nullptr;
	if (!instance)
		instance = 1;
	for (u32 i = 0; i < list->current_table_count; i++) {
		struct acpi_table_desc *d = &list->tables[i];
		if (memcmp(d->signature, signature, 4) || ++seen != instance)
			continue;
		if (!d->pointer) {
			if (!acpi_tb_mappable(d)) {
				pr_warn("ACPI: [%4.4s] table of 0x%x bytes cannot be mapped whole\n",
					d->signature, d->length);
				return AE_NO_MEMORY;
			}
			d->pointer = (struct acpi_table_header *)acpi_os_map_memory(d->address, d->length);
			if (!d->pointer)
				return AE_NO_MEMORY;
			/* The mapping must still describe the table that was listed. */
			if (memcmp(d->pointer->signature, d->signature, 4) || d->pointer->length != d->length) {
				pr_warn("ACPI: [%4.4s] table at 0x%llx changed under us, ignored\n",
					d->signature, (unsigned long long)d->address);
				acpi_os_unmap_memory(d->pointer, d->length);
				d->pointer = nullptr;
				return AE_BAD_HEADER;
			}
		}
		d->validation_count++;
		*out_table = d->pointer;
		return AE_OK;
	}
	return AE_NOT_FOUND;
}

void acpi_put_table(struct acpi_table_header *table)
{
	struct acpi_table_list *list = &acpi_gbl_root_table_list;

	if (!table)
		return;
	for (u32 i = 0; i < list->current_table_count; i++) {
		struct acpi_table_desc *d = &list->tables[i];
		if (d->pointer != table || !d->validation_count)
			continue;
		if (--d->validation_count == 0 && (d->flags & ACPI_TABLE_ORIGIN_PHYSICAL)) {
			acpi_os_unmap_memory(d->pointer, d->length);
			d->pointer = nullptr;
		}
		return;
	}
}

/* ---- Boot-time start-up of the table list ---- */

int __init acpi_locate_initial_tables(void)
{
	if (acpi_verify_table_checksum) {
		pr_info("ACPI: Early table checksum verification enabled\n");
		acpi_gbl_enable_table_validation = true;
	} else {
		pr_info("ACPI: Early table checksum verification disabled\n");
		acpi_gbl_enable_table_validation = false;
	}
	acpi_status st = acpi_initialize_tables(initial_tables, ACPI_MAX_INITIAL_TABLES, 0);
	return ACPI_FAILURE(st) ? -EINVAL : 0;
}

void __init acpi_reserve_initial_tables(void)
{
	for (u32 i = 0; i < ACPI_MAX_INITIAL_TABLES; i++) {
		const struct acpi_table_desc *d = &initial_tables[i];
		if (!d->address || !d->length)
			break;
		pr_info("ACPI: Reserving %4.4s table memory at [mem 0x%llx-0x%llx]\n", d->signature,
			(unsigned long long)d->address, (unsigned long long)(d->address + d->length - 1));
		memblock_reserve(d->address, d->length);
	}
}

void __init acpi_table_init_complete(void)
{
	struct acpi_table_header *table;

	if (ACPI_SUCCESS(acpi_get_table(ACPI_SIG_MADT, 2, &table))) {
		pr_warn("ACPI: BIOS bug: multiple APIC/MADT found, using %d\n", acpi_apic_instance);
		pr_warn("ACPI: If \"acpi_apic_instance=%d\" works better, notify acpi@lists.quarn.org\n",
			acpi_apic_instance ? 0 : 2);
		acpi_put_table(table);
	} else {
		acpi_apic_instance = 0;
	}
}

int __init acpi_table_init(void)
{
	int ret = acpi_locate_initial_tables();
	if (ret)
		return ret;
	acpi_table_init_complete();
	return 0;
}

/* ---- Parsing ---- */

static u32 acpi_table_instance(const char *id)
{
	return !strncmp(id, ACPI_SIG_MADT, 4) ? (u32)acpi_apic_instance : 0;
}

int acpi_table_parse(const char *id, acpi_tbl_table_handler handler)
{
	struct acpi_table_header *table = nullptr;

	if (acpi_disabled)
		return -ENODEV;
	if (!id || !handler)
		return -EINVAL;
	if (ACPI_FAILURE(acpi_get_table(id, acpi_table_instance(id), &table)) || !table)
		return -ENODEV;
	handler(table);
	acpi_put_table(table);
	return 0;
}

static unsigned long acpi_get_entry_type(const struct acpi_subtable_entry *e)
{
	return e->type == ACPI_SUBTABLE_HMAT ? e->hdr->hmat.type : e->hdr->common.type;
}

static unsigned long acpi_get_entry_length(const struct acpi_subtable_entry *e)
{
	return e->type == ACPI_SUBTABLE_HMAT ? e->hdr->hmat.length : e->hdr->common.length;
}

static unsigned long acpi_get_subtable_header_length(const struct acpi_subtable_entry *e)
{
	return e->type == ACPI_SUBTABLE_HMAT ? sizeof(e->hdr->hmat) : sizeof(e->hdr->common);
}

/*
 * Calls, for each entry after the fixed part, the first proc whose id matches its type. An
 * entry's length is checked before any handler sees it: zero, shorter than its own header or
 * running past the table ends the walk with -EINVAL.
 */
int acpi_table_parse_entries_array(const char *id, unsigned long table_size,
				   struct acpi_subtable_proc *proc, int proc_num,
				   unsigned int max_entries)
{
	struct acpi_table_header *table = nullptr;
	unsigned int count = 0;
	int errs = 0;

	if (acpi_disabled)
		return -ENODEV;
	if (!id)
		return -EINVAL;
	if (!table_size)
		return -EINVAL;
	if (ACPI_FAILURE(acpi_get_table(id, acpi_table_instance(id), &table)) || !table) {
		pr_warn("ACPI: %4.4s not present\n", id);
		return -ENODEV;
	}

	struct acpi_subtable_entry entry;
	entry.type = !strncmp(id, ACPI_SIG_HMAT, 4) ? ACPI_SUBTABLE_HMAT : ACPI_SUBTABLE_COMMON;
	const unsigned long table_end = (unsigned long)table + table->length;
	unsigned long pos = (unsigned long)table + table_size;
	const int first_id = proc_num > 0 ? proc[0].id : 0;

	entry.hdr = (union acpi_subtable_headers *)pos;
	while (pos + acpi_get_subtable_header_length(&entry) < table_end) {
		if (max_entries && count >= max_entries)
			break;
		unsigned long len = acpi_get_entry_length(&entry);
		if (!len) {
			pr_err("ACPI: [%4.4s:0x%02x] Invalid zero length\n", id, first_id);
			acpi_put_table(table);
			return -EINVAL;
		}
		if (len < acpi_get_subtable_header_length(&entry) || len > table_end - pos) {
			pr_err("ACPI: [%4.4s:0x%02lx] Invalid length %lu at offset 0x%lx\n", id,
			       acpi_get_entry_type(&entry), len, pos - (unsigned long)table);
			acpi_put_table(table);
			return -EINVAL;
		}
		unsigned long type = acpi_get_entry_type(&entry);
		for (int i = 0; i < proc_num; i++) {
			if (type != (unsigned long)proc[i].id)
				continue;
			if (!proc[i].handler || (!errs && proc[i].handler(entry.hdr, table_end))) {
				errs++;
				continue;
			}
			proc[i].count++;
			count++;
			break;
		}
		pos += len;
		entry.hdr = (union acpi_subtable_headers *)pos;
	}

	if (max_entries && count >= max_entries)
		pr_warn("ACPI: [%4.4s:0x%02x] found the maximum %i entries\n", id, first_id, count);

	acpi_put_table(table);
	return errs ? -EINVAL : (int)count;
}

int acpi_table_parse_entries(const char *id, unsigned long table_size, int entry_id,
			     acpi_tbl_entry_handler handler, unsigned int max_entries)
{
	struct acpi_subtable_proc proc = { entry_id, handler, 0 };
	return acpi_table_parse_entries_array(id, table_size, &proc, 1, max_entries);
}

int acpi_table_parse_madt(enum acpi_madt_type id, acpi_tbl_entry_handler handler,
			  unsigned int max_entries)
{
	return acpi_table_parse_entries(ACPI_SIG_MADT, sizeof(struct acpi_table_madt), id, handler,
					max_entries);
}

static const char *const mps_inti_flags_polarity[] = { "dfl", "high", "res", "low" };
static const char *const mps_inti_flags_trigger[] = { "dfl", "edge", "res", "level" };

#define POL(f) mps_inti_flags_polarity[(f) & 3]
#define TRIG(f) mps_inti_flags_trigger[((f) >> 2) & 3]

/* The caller has checked that the entry's length covers its type's fields. */
void acpi_table_print_madt_entry(struct acpi_subtable_header *header)
{
	if (!header)
		return;

	switch (header->type) {
	case ACPI_MADT_TYPE_LOCAL_APIC: {
		auto *p = (struct acpi_madt_local_apic *)header;
		pr_debug("ACPI: LAPIC (acpi_id[0x%02x] lapic_id[0x%02x] %s)\n", p->processor_id, p->id,
			 (p->lapic_flags & ACPI_MADT_ENABLED) ? "enabled" : "disabled");
		break;
	}
	case ACPI_MADT_TYPE_IO_APIC: {
		auto *p = (struct acpi_madt_io_apic *)header;
		pr_debug("ACPI: IOAPIC (id[0x%02x] address[0x%08x] gsi_base[%d])\n", p->id, p->address,
			 p->global_irq_base);
		break;
	}
	case ACPI_MADT_TYPE_INTERRUPT_OVERRIDE: {
		auto *p = (struct acpi_madt_interrupt_override *)header;
		pr_info("ACPI: INT_SRC_OVR (bus %d bus_irq %d global_irq %d %s %s)\n", p->bus,
			p->source_irq, p->global_irq, POL(p->inti_flags), TRIG(p->inti_flags));
		if (p->inti_flags & ~0xfu)
			pr_info("ACPI: INT_SRC_OVR unexpected reserved flags: 0x%x\n", p->inti_flags & ~0xfu);
		break;
	}
	case ACPI_MADT_TYPE_NMI_SOURCE: {
		auto *p = (struct acpi_madt_nmi_source *)header;
		pr_info("ACPI: NMI_SRC (%s %s global_irq %d)\n", POL(p->inti_flags), TRIG(p->inti_flags),
			p->global_irq);
		break;
	}
	case ACPI_MADT_TYPE_LOCAL_APIC_NMI: {
		auto *p = (struct acpi_madt_local_apic_nmi *)header;
		pr_info("ACPI: LAPIC_NMI (acpi_id[0x%02x] %s %s lint[0x%x])\n", p->processor_id,
			POL(p->inti_flags), TRIG(p->inti_flags), p->lint);
		break;
	}
	case ACPI_MADT_TYPE_LOCAL_APIC_OVERRIDE: {
		auto *p = (struct acpi_madt_local_apic_override *)header;
		pr_info("ACPI: LAPIC_ADDR_OVR (address[%p])\n", (void *)(unsigned long)p->address);
		break;
	}
	case ACPI_MADT_TYPE_IO_SAPIC: {
		auto *p = (struct acpi_madt_io_sapic *)header;
		pr_debug("ACPI: IOSAPIC (id[0x%x] address[%p] gsi_base[%d])\n", p->id,
			 (void *)(unsigned long)p->address, p->global_irq_base);
		break;
	}
	case ACPI_MADT_TYPE_LOCAL_SAPIC: {
		auto *p = (struct acpi_madt_local_sapic *)header;
		pr_debug("ACPI: LSAPIC (acpi_id[0x%02x] lsapic_id[0x%02x] lsapic_eid[0x%02x] %s)\n",
			 p->processor_id, p->id, p->eid,
			 (p->lapic_flags & ACPI_MADT_ENABLED) ? "enabled" : "disabled");
		break;
	}
	case ACPI_MADT_TYPE_INTERRUPT_SOURCE: {
		auto *p = (struct acpi_madt_interrupt_source *)header;
		pr_info("ACPI: PLAT_INT_SRC (%s %s type[0x%x] id[0x%04x] eid[0x%x] iosapic_vector[0x%x] global_irq[0x%x]\n",
			POL(p->inti_flags), TRIG(p->inti_flags), p->type, p->id, p->eid, p->io_sapic_vector,
			p->global_irq);
		break;
	}
	case ACPI_MADT_TYPE_LOCAL_X2APIC: {
		auto *p = (struct acpi_madt_local_x2apic *)header;
		pr_debug("ACPI: X2APIC (apic_id[0x%02x] uid[0x%02x] %s)\n", p->local_apic_id, p->uid,
			 (p->lapic_flags & ACPI_MADT_ENABLED) ? "enabled" : "disabled");
		break;
	}
	case ACPI_MADT_TYPE_LOCAL_X2APIC_NMI: {
		auto *p = (struct acpi_madt_local_x2apic_nmi *)header;
		pr_info("ACPI: X2APIC_NMI (uid[0x%02x] %s %s lint[0x%x])\n", p->uid, POL(p->inti_flags),
			TRIG(p->inti_flags), p->lint);
		break;
	}
	case ACPI_MADT_TYPE_GENERIC_INTERRUPT: {
		auto *p = (struct acpi_madt_generic_interrupt *)header;
		pr_debug("ACPI: GICC (acpi_id[0x%04x] address[%llx] MPIDR[0x%llx] %s)\n", p->uid,
			 (unsigned long long)p->base_address, (unsigned long long)p->arm_mpidr,
			 (p->flags & ACPI_MADT_ENABLED) ? "enabled" : "disabled");
		break;
	}
	case ACPI_MADT_TYPE_GENERIC_DISTRIBUTOR: {
		auto *p = (struct acpi_madt_generic_distributor *)header;
		pr_debug("ACPI: GIC Distributor (gic_id[0x%04x] address[%llx] gsi_base[%d])\n", p->gic_id,
			 (unsigned long long)p->base_address, p->global_irq_base);
		break;
	}
	default:
		pr_warn("ACPI: Found unsupported MADT entry (type = 0x%x)\n", header->type);
		break;
	}
}
