/* I/O APICs: register layout, redirection entries, registration and boot set-up. */
#pragma once
#include <quarn/types.h>
#include <quarn/compiler.h>
#include <asm/mpspec.h>
#include <asm/irq_remapping.h>
#include <asm/i8259.h>

struct irq_domain;
struct irq_domain_ops;
struct irq_alloc_info;
struct irq_data;
struct device_node;

#define IO_APIC_SLOT_SIZE 1024
#define IOAPIC_SLOTS 128
#define MAX_IO_APICS_SLOTS IOAPIC_SLOTS

/* Register 0: id. */
union IO_APIC_reg_00 {
	u32 raw;
	struct {
		u32 __reserved_2 : 14, LTS : 1, delivery_type : 1, __reserved_1 : 8, ID : 8;
	} __packed bits;
};

/* Register 1: version and pin count. */
union IO_APIC_reg_01 {
	u32 raw;
	struct {
		u32 version : 8, __reserved_2 : 7, PRQ : 1, entries : 8, __reserved_1 : 8;
	} __packed bits;
};

union IO_APIC_reg_02 {
	u32 raw;
	struct {
		u32 __reserved_2 : 24, arbitration : 4, __reserved_1 : 4;
	} __packed bits;
};

union IO_APIC_reg_03 {
	u32 raw;
	struct {
		u32 boot_DT : 1, __reserved_1 : 31;
	} __packed bits;
};

enum ioapic_irq_destination_types {
	dest_Fixed = 0,
	dest_LowestPrio = 1,
	dest_SMI = 2,
	dest__reserved_1 = 3,
	dest_NMI = 4,
	dest_INIT = 5,
	dest__reserved_2 = 6,
	dest_ExtINT = 7,
};

/* One redirection-table entry, in the hardware's bit layout. */
struct IO_APIC_route_entry {
	u32 vector : 8, delivery_mode : 3, dest_mode : 1, delivery_status : 1, polarity : 1, irr : 1,
		trigger : 1, mask : 1, __reserved_2 : 15;
	u32 __reserved_3 : 24, dest : 8;
} __packed;
static_assert(sizeof(struct IO_APIC_route_entry) == 8);

/* The same 64 bits as read with interrupt remapping. */
struct IR_IO_APIC_route_entry {
	u64 vector : 8, zero : 3, index2 : 1, delivery_status : 1, polarity : 1, irr : 1, trigger : 1,
		mask : 1, reserved : 31, format : 1, index : 15;
} __packed;
static_assert(sizeof(struct IR_IO_APIC_route_entry) == 8);

#define IOAPIC_AUTO     -1
#define IOAPIC_EDGE     0
#define IOAPIC_LEVEL    1
#define IOAPIC_MASKED   1
#define IOAPIC_UNMASKED 0
#define IOAPIC_POL_HIGH 0
#define IOAPIC_POL_LOW  1
#define IOAPIC_DEST_MODE_PHYSICAL 0
#define IOAPIC_DEST_MODE_LOGICAL  1

enum ioapic_domain_type {
	IOAPIC_DOMAIN_INVALID = 0,
	IOAPIC_DOMAIN_LEGACY = 1,
	IOAPIC_DOMAIN_STRICT = 2,
	IOAPIC_DOMAIN_DYNAMIC = 3,
};

struct ioapic_domain_cfg {
	enum ioapic_domain_type type;
	const struct irq_domain_ops *ops;
	struct device_node *dev;
};

struct mp_ioapic_gsi {
	u32 gsi_base;
	u32 gsi_end;
};

/* Map flags of mp_map_gsi_to_irq. */
#define PIN_MAP_ALLOCATE      0x1
#define PIN_MAP_REQUIRE_ENTRY 0x2

extern int nr_ioapics;
extern u32 gsi_top;
extern int skip_ioapic_setup;
extern int noioapicquirk;
extern int noioapicreroute;
extern int ioapic_initialized;
extern int no_timer_check;
extern int disable_timer_pin_1;
/* Legacy interrupts routed through an I/O APIC, one bit each (all bits without legacy ones). */
extern unsigned long io_apic_irqs;
extern const struct irq_domain_ops mp_ioapic_irqdomain_ops;

#define IO_APIC_IRQ(x) (((x) >= NR_IRQS_LEGACY) || ((1UL << (x)) & io_apic_irqs))

int mp_register_ioapic(int id, u32 address, u32 gsi_base, struct ioapic_domain_cfg *cfg);
int mp_unregister_ioapic(u32 gsi_base);
int mp_ioapic_registered(u32 gsi_base);
int mp_find_ioapic(u32 gsi);
int mp_find_ioapic_pin(int ioapic, u32 gsi);
int mp_map_gsi_to_irq(u32 gsi, unsigned int flags, struct irq_alloc_info *info);
void mp_unmap_irq(int irq);
int pin_2_irq(int idx, int ioapic, int pin, unsigned int flags);
int IO_APIC_get_PCI_irq_vector(int bus, int devfn, int pin);
int acpi_get_override_irq(u32 gsi, int *trigger, int *polarity);
void ioapic_set_alloc_attr(struct irq_alloc_info *info, int node, int trigger, int polarity);
int mpc_ioapic_id(int ioapic_idx);
unsigned int mpc_ioapic_addr(int ioapic_idx);
struct mp_ioapic_gsi *mp_ioapic_gsi_routing(int ioapic_idx);
int mp_irqdomain_ioapic_idx(struct irq_domain *domain);

struct IO_APIC_route_entry ioapic_read_entry(int apic, int pin);
void ioapic_write_entry(int apic, int pin, struct IO_APIC_route_entry e);
void ioapic_mask_entry(int apic, int pin);
unsigned int native_io_apic_read(unsigned int apic, unsigned int reg);
int save_ioapic_entries(void);
void mask_ioapic_entries(void);
int restore_ioapic_entries(void);
void ioapic_zap_locks(void);
void io_apic_init_mappings(void);
void ioapic_insert_resources(void);

void enable_IO_APIC(void);
void setup_IO_APIC(void);
void clear_IO_APIC(void);
void clear_IO_APIC_pin(unsigned int apic, unsigned int pin);
void restore_boot_irq_mode(void);
void native_restore_boot_irq_mode(void);
void print_IO_APICs(void);
void disable_ioapic_support(void);
