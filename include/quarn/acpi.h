/* The kernel's ACPI table layer: root pointer, table list, table and subtable walks, boot state. */
#pragma once
#include <quarn/types.h>
#include <quarn/compiler.h>
#include <acpi/actbl.h>

typedef u32 acpi_status;
#define AE_OK            0u
#define AE_ERROR         1u
#define AE_NO_MEMORY     4u
#define AE_NOT_FOUND     5u
#define AE_NOT_EXIST     6u
#define AE_BAD_PARAMETER 0x1001u
#define AE_BAD_SIGNATURE 0x2001u
#define AE_BAD_HEADER    0x2002u
#define AE_BAD_CHECKSUM  0x2003u
#define AE_INVALID_TABLE_LENGTH 0x2006u
#define AE_AML_OPERAND_TYPE 0x3003u
#define ACPI_FAILURE(s) ((s) != AE_OK)
#define ACPI_SUCCESS(s) ((s) == AE_OK)

typedef u64 acpi_physical_address;
typedef u64 acpi_size;
typedef u64 acpi_io_address;
#define AE_BAD_ADDRESS 0x1009u

/* Longest table the layer maps whole; larger ones are only listed and reserved. */
#define ACPI_MAX_MAPPED_TABLE_LENGTH 0x40000u
/* Longest table accepted into the list at all. */
#define ACPI_MAX_TABLE_LENGTH        0x1000000u
#define ACPI_MAX_INITIAL_TABLES      128

/* Where a listed table lives. */
#define ACPI_TABLE_ORIGIN_PHYSICAL 0x01 /* mapped on demand from `address` */
#define ACPI_TABLE_ORIGIN_VIRTUAL  0x02 /* `pointer` is a kernel buffer that stays */

struct acpi_table_desc {
	acpi_physical_address address;
	struct acpi_table_header *pointer;
	u32 length;
	char signature[ACPI_NAMESEG_SIZE];
	u16 owner_id;
	u8 flags;
	u16 validation_count;
};

/* The table list: the boot array until something larger replaces it. */
struct acpi_table_list {
	struct acpi_table_desc *tables;
	u32 current_table_count;
	u32 max_table_count;
};
extern struct acpi_table_list acpi_gbl_root_table_list;

/* Zero-filled copy of the FADT, as long as its newest revision, whatever the firmware's length. */
extern struct acpi_table_fadt acpi_gbl_FADT;
extern bool acpi_gbl_reduced_hardware;
extern bool acpi_gbl_enable_table_validation;
extern bool acpi_gbl_do_not_use_xsdt;
extern bool acpi_gbl_use32_bit_fadt_addresses;

/* Boot state shared with the architecture glue. */
extern int acpi_disabled;
extern int acpi_noirq;
extern int acpi_pci_disabled;
extern int acpi_apic_instance;
extern bool acpi_verify_table_checksum;
extern bool acpi_permanent_mmap;
extern u64 acpi_rsdp;

static inline void disable_acpi(void)
{
	acpi_disabled = 1;
	acpi_pci_disabled = 1;
	acpi_noirq = 1;
}

/* Mapping physical memory (early mappings before acpi_early_init, the direct map after). */
void *acpi_os_map_memory(acpi_physical_address phys, acpi_size size);
void acpi_os_unmap_memory(void *virt, acpi_size size);
void *acpi_os_map_iomem(acpi_physical_address phys, acpi_size size);
void acpi_os_unmap_iomem(void *virt, acpi_size size);
acpi_physical_address acpi_os_get_root_pointer(void);
acpi_status acpi_os_read_port(acpi_io_address port, u32 *value, u32 width);
acpi_status acpi_os_write_port(acpi_io_address port, u32 value, u32 width);
int acpi_os_read_iomem(void *virt, u64 *value, u32 width);
acpi_status acpi_os_read_memory(acpi_physical_address phys, u64 *value, u32 width);
acpi_status acpi_os_write_memory(acpi_physical_address phys, u64 value, u32 width);
bool acpi_resources_are_enforced(void);
extern char acpi_os_name[100];
extern bool acpi_rev_override;
extern unsigned int acpi_enforce_resources;
acpi_status acpi_find_root_pointer(acpi_physical_address *rsdp_address);

/* Root pointer and table checks; the structural ones always apply. */
u8 acpi_checksum(const void *buf, u32 length);
[[nodiscard]] int acpi_tb_validate_rsdp(const struct acpi_table_rsdp *rsdp);
/* Root table to use: the XSDT only from revision 2 with a non-zero address. */
void acpi_tb_select_root(const struct acpi_table_rsdp *rsdp, acpi_physical_address *addr,
			 u32 *entry_size);
/* 0 when a table of `avail` readable bytes holds the length its header claims. */
[[nodiscard]] int acpi_tb_check_length(const struct acpi_table_header *hdr, u64 avail);
[[nodiscard]] int acpi_tb_verify_checksum(const struct acpi_table_header *hdr, u32 length);
void acpi_tb_print_table_header(acpi_physical_address address, const struct acpi_table_header *hdr);

/* ACPICA-shaped table access. */
acpi_status acpi_initialize_tables(struct acpi_table_desc *initial_table_array, u32 initial_table_count,
				   u8 allow_resize);
acpi_status acpi_get_table(const char *signature, u32 instance, struct acpi_table_header **out_table);
void acpi_put_table(struct acpi_table_header *table);
acpi_status acpi_install_table(acpi_physical_address address, u8 physical);
/* Adds a table that already sits in kernel memory; `avail` bounds what may be read. */
acpi_status acpi_tb_install_virtual_table(struct acpi_table_header *table, u64 avail);
/* Copies the FADT into acpi_gbl_FADT (zero-filled past its length). */
void acpi_tb_create_local_fadt(const struct acpi_table_header *table, u32 length);

/* Boot-time table parsing. */
enum acpi_subtable_type {
	ACPI_SUBTABLE_COMMON = 0,
	ACPI_SUBTABLE_HMAT = 1,
};

union acpi_subtable_headers {
	struct acpi_subtable_header common;
	struct acpi_hmat_structure hmat;
};

typedef int (*acpi_tbl_table_handler)(struct acpi_table_header *table);
typedef int (*acpi_tbl_entry_handler)(union acpi_subtable_headers *header, const unsigned long end);

struct acpi_subtable_proc {
	int id;
	acpi_tbl_entry_handler handler;
	int count;
};

struct acpi_subtable_entry {
	union acpi_subtable_headers *hdr;
	enum acpi_subtable_type type;
};

int acpi_locate_initial_tables(void);
void acpi_reserve_initial_tables(void);
void acpi_table_init_complete(void);
int acpi_table_init(void);
int acpi_table_parse(const char *id, acpi_tbl_table_handler handler);
int acpi_table_parse_entries_array(const char *id, unsigned long table_size,
				   struct acpi_subtable_proc *proc, int proc_num,
				   unsigned int max_entries);
int acpi_table_parse_entries(const char *id, unsigned long table_size, int entry_id,
			     acpi_tbl_entry_handler handler, unsigned int max_entries);
int acpi_table_parse_madt(enum acpi_madt_type id, acpi_tbl_entry_handler handler,
			  unsigned int max_entries);
void acpi_table_print_madt_entry(struct acpi_subtable_header *header);

/* True when the MADT entry lies whole inside the table and is at least `min` bytes long. */
static inline bool acpi_entry_ok(const void *entry, unsigned long min, unsigned long end)
{
	const struct acpi_subtable_header *h = (const struct acpi_subtable_header *)entry;
	return h && (unsigned long)h + min <= end && h->length >= min &&
	       (unsigned long)h + h->length <= end;
}

/* ---- x86 boot glue ---- */

enum acpi_irq_model_id {
	ACPI_IRQ_MODEL_PIC = 0,
	ACPI_IRQ_MODEL_IOAPIC = 1,
};

extern int acpi_force;
extern int acpi_strict;
extern int acpi_lapic;
extern int acpi_ioapic;
extern enum acpi_irq_model_id acpi_irq_model;
extern u64 acpi_lapic_addr;
extern u8 acpi_sci_flags;
extern u32 acpi_sci_override_gsi;
extern int acpi_skip_timer_override;
extern int acpi_use_timer_override;
extern int acpi_fix_pin2_polarity;
extern int acpi_disable_cmcff;
extern int sbf_port;

/* Owned by the timer and HPET code; written here from the FADT and the HPET table. */
extern u32 pmtmr_ioport;
extern u64 hpet_address;
extern u8 hpet_blockid;

/* What the MADT described, as a plain record for the interrupt-controller code and the tests. */
#define ACPI_MADT_MAX_LAPICS    256
#define ACPI_MADT_MAX_IOAPICS   16
#define ACPI_MADT_MAX_OVERRIDES 32
struct acpi_madt_summary {
	u64 lapic_addr;
	unsigned int nr_lapics;
	struct {
		u32 apic_id;
		u32 acpi_id;
		bool enabled;
	} lapic[ACPI_MADT_MAX_LAPICS];
	unsigned int nr_ioapics;
	struct {
		u8 id;
		u32 address;
		u32 gsi_base;
	} ioapic[ACPI_MADT_MAX_IOAPICS];
	unsigned int nr_overrides;
	struct {
		u8 bus;
		u8 source_irq;
		u32 gsi;
		u16 flags;
	} override[ACPI_MADT_MAX_OVERRIDES];
	unsigned int nr_lapic_nmis;
	unsigned int nr_nmi_sources;
};
extern struct acpi_madt_summary acpi_madt_summary;

int acpi_parse_madt(struct acpi_table_header *table);
int acpi_parse_fadt(struct acpi_table_header *table);
int acpi_parse_hpet(struct acpi_table_header *table);
/* Walks the processor, NMI and I/O APIC entries of the MADT into acpi_madt_summary. */
int acpi_parse_madt_entries(void);

/* Registration with the interrupt-controller code (stand-ins where it is not built). */
struct ioapic_domain_cfg;
void register_lapic_address(unsigned long address);
int acpi_register_lapic(int id, u32 acpiid, u8 enabled);
int mp_register_ioapic(int id, u32 address, u32 gsi_base, struct ioapic_domain_cfg *cfg);
void mp_override_legacy_irq(u8 bus_irq, u8 polarity, u8 trigger, u32 gsi);
void acpi_sci_ioapic_setup(u8 bus_irq, u16 polarity, u16 trigger, u32 gsi);

/* GSI of each ISA interrupt; 0xFFFFFFFF when an override gave its GSI to another one. */
extern u32 isa_irq_to_gsi[16];

/* Interrupt services: trigger and polarity in ACPI's encoding. */
#define ACPI_LEVEL_SENSITIVE 0
#define ACPI_EDGE_SENSITIVE  1
#define ACPI_ACTIVE_HIGH     0
#define ACPI_ACTIVE_LOW      1
struct device;
extern int (*__acpi_register_gsi)(struct device *dev, u32 gsi, int trigger, int polarity);
extern void (*__acpi_unregister_gsi)(u32 gsi);
void acpi_set_irq_model_ioapic(void);
int acpi_register_gsi(struct device *dev, u32 gsi, int trigger, int polarity);
void acpi_unregister_gsi(u32 gsi);
int acpi_gsi_to_irq(u32 gsi, unsigned int *irqp);
int acpi_isa_irq_to_gsi(unsigned int isa_irq, u32 *gsi);
void acpi_pic_sci_set_trigger(unsigned int irq, u16 trigger);
/* The ELCR value acpi_pic_sci_set_trigger writes for the SCI, from the value read. */
u16 acpi_sci_elcr_value(u16 old, unsigned int irq, u16 trigger, bool noirq);
int acpi_unmap_cpu(int cpu);
/* I/O APIC hot-plug once the id is known (the namespace lookup of the id is not there yet). */
int acpi_register_ioapic_id(int id, u64 phys_addr, u32 gsi_base);
int acpi_unregister_ioapic_gsi(u32 gsi_base);
int __acpi_acquire_global_lock(unsigned int *lock);
int __acpi_release_global_lock(unsigned int *lock);
void *__acpi_map_table(unsigned long phys, unsigned long size);
void __acpi_unmap_table(void *map, unsigned long size);
void arch_reserve_mem_area(acpi_physical_address addr, size_t size);

void acpi_reboot(void);

/* Sleep states S0 to S5. */
#define ACPI_STATE_S0 0
#define ACPI_STATE_S1 1
#define ACPI_STATE_S2 2
#define ACPI_STATE_S3 3
#define ACPI_STATE_S4 4
#define ACPI_STATE_S5 5
#define ACPI_S_STATES_MAX ACPI_STATE_S5

/*
 * Sleep-state data and entry (drivers/acpi/hwsleep.cpp): the \_Sx_ package read from the byte
 * code of the DSDT and SSDTs, and the PM1 control-register writes that enter a state.
 */
acpi_status acpi_get_sleep_type_data(u8 sleep_state, u8 *sleep_type_a, u8 *sleep_type_b);
acpi_status acpi_enter_sleep_state_prep(u8 sleep_state);
acpi_status acpi_enter_sleep_state(u8 sleep_state);
/* The search itself, on a table body of len bytes. */
acpi_status acpi_aml_find_sleep_type(const u8 *aml, u32 len, u8 sleep_state, u8 *type_a,
				     u8 *type_b);

/* Bus start-up and the system sleep states (drivers/acpi/bus.cpp, sleep.cpp). */
int acpi_sleep_init(void);
bool acpi_sleep_state_supported(u8 sleep_state);
u32 acpi_target_system_state(void);
void acpi_power_off_prepare(void);
void acpi_power_off(void);
extern bool acpi_no_s5;
