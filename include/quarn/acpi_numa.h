/*
 * Firmware NUMA affinity: the static resource affinity table (processors and memory ranges
 * to proximity domains) and the locality distances between domains, read once at boot, and
 * the proximity-domain to node maps that answer afterwards.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/acpi.h>

#define MAX_PXM_DOMAINS 1024

/* Negative: the affinity table is not used. */
extern int acpi_numa;
extern u8 acpi_srat_revision;

/* Entries of the affinity table, as laid out by the firmware. */
struct acpi_srat_cpu_affinity {
	struct acpi_subtable_header header;
	u8 proximity_domain_lo;
	u8 apic_id;
	u32 flags;
	u8 local_sapic_eid;
	u8 proximity_domain_hi[3];
	u32 clock_domain;
} __packed;
static_assert(sizeof(struct acpi_srat_cpu_affinity) == 16);

struct acpi_srat_mem_affinity {
	struct acpi_subtable_header header;
	u32 proximity_domain;
	u16 reserved;
	u64 base_address;
	u64 length;
	u32 reserved1;
	u32 flags;
	u64 reserved2;
} __packed;
static_assert(sizeof(struct acpi_srat_mem_affinity) == 40);

struct acpi_srat_x2apic_cpu_affinity {
	struct acpi_subtable_header header;
	u16 reserved;
	u32 proximity_domain;
	u32 apic_id;
	u32 flags;
	u32 clock_domain;
	u32 reserved2;
} __packed;
static_assert(sizeof(struct acpi_srat_x2apic_cpu_affinity) == 24);

struct acpi_srat_gicc_affinity {
	struct acpi_subtable_header header;
	u32 proximity_domain;
	u32 acpi_processor_uid;
	u32 flags;
	u32 clock_domain;
} __packed;

struct acpi_table_slit {
	struct acpi_table_header header;
	u64 locality_count;
	u8 entry[];
} __packed;
static_assert(sizeof(struct acpi_table_slit) == 44);

enum acpi_srat_type {
	ACPI_SRAT_TYPE_CPU_AFFINITY = 0,
	ACPI_SRAT_TYPE_MEMORY_AFFINITY = 1,
	ACPI_SRAT_TYPE_X2APIC_CPU_AFFINITY = 2,
	ACPI_SRAT_TYPE_GICC_AFFINITY = 3,
};

#define ACPI_SRAT_CPU_ENABLED       (1u << 0)
#define ACPI_SRAT_MEM_ENABLED       (1u << 0)
#define ACPI_SRAT_MEM_HOT_PLUGGABLE (1u << 1)
#define ACPI_SRAT_MEM_NON_VOLATILE  (1u << 2)
#define ACPI_SRAT_GICC_ENABLED      (1u << 0)
/* The affinity table's header plus its 12 reserved bytes. */
#define ACPI_SRAT_TABLE_SIZE 48
#define ACPI_SIG_SLIT "SLIT"

int acpi_numa_init(void);
void bad_srat(void);
bool srat_disabled(void);
void disable_srat(void);
void acpi_numa_slit_init(struct acpi_table_slit *slit);
int acpi_numa_memory_affinity_init(struct acpi_srat_mem_affinity *ma);
int pxm_to_node(int pxm);
int node_to_pxm(int node);
int acpi_map_pxm_to_node(int pxm);
int acpi_map_pxm_to_online_node(int pxm);

/* The architecture's side: processor entries bind APIC IDs to nodes. */
void acpi_numa_processor_affinity_init(struct acpi_srat_cpu_affinity *pa);
void acpi_numa_x2apic_affinity_init(struct acpi_srat_x2apic_cpu_affinity *pa);
