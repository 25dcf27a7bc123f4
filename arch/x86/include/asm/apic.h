/*
 * The local APIC: the driver record every caller goes through, register access in xAPIC and
 * x2APIC mode, the boot state of the APIC code and the processor registration.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/compiler.h>
#include <quarn/bitmap.h>
#include <quarn/percpu.h>
#include <asm/apicdef.h>
#include <asm/fixmap.h>
#include <asm/cpu.h>
#include <asm/irq_vectors.h>

struct cpumask;
struct pt_regs;

/* One bit per possible APIC id. */
struct physid_mask {
	DECLARE_BITMAP(mask, MAX_LOCAL_APIC);
};
typedef struct physid_mask physid_mask_t;

#define physid_isset(id, map)   test_bit((id), (map).mask)
#define physid_set(id, map)     __set_bit((id), (map).mask)
#define physid_clear(id, map)   __clear_bit((id), (map).mask)
#define physids_clear(map)      bitmap_zero((map).mask, MAX_LOCAL_APIC)
#define physids_empty(map)      bitmap_empty((map).mask, MAX_LOCAL_APIC)

/* The driver record: exactly one is current (`apic`); see the probe order in probe_64.cpp. */
struct apic {
	void (*eoi_write)(u32 reg, u32 v);
	void (*native_eoi_write)(u32 reg, u32 v);
	void (*write)(u32 reg, u32 v);
	u32 (*read)(u32 reg);
	void (*wait_icr_idle)(void);
	u32 (*safe_wait_icr_idle)(void);

	void (*send_IPI)(int cpu, int vector);
	void (*send_IPI_mask)(const struct cpumask *mask, int vector);
	void (*send_IPI_mask_allbutself)(const struct cpumask *mask, int vector);
	void (*send_IPI_allbutself)(int vector);
	void (*send_IPI_all)(int vector);
	void (*send_IPI_self)(int vector);

	u32 dest_logical;
	u32 disable_esr;
	u32 irq_delivery_mode;
	u32 irq_dest_mode;

	u32 (*calc_dest_apicid)(unsigned int cpu);
	u64 (*icr_read)(void);
	void (*icr_write)(u32 low, u32 high);

	int (*probe)(void);
	int (*acpi_madt_oem_check)(char *oem_id, char *oem_table_id);
	int (*apic_id_valid)(u32 apicid);
	int (*apic_id_registered)(void);

	bool (*check_apicid_used)(physid_mask_t *map, int apicid);
	void (*init_apic_ldr)(void);
	void (*ioapic_phys_id_map)(physid_mask_t *phys_map, physid_mask_t *retmap);
	void (*setup_apic_routing)(void);
	int (*cpu_present_to_apicid)(int mps_cpu);
	void (*apicid_to_cpu_present)(int phys_apicid, physid_mask_t *retmap);
	int (*check_phys_apicid_present)(int phys_apicid);
	int (*phys_pkg_id)(int cpuid_apic, int index_msb);

	u32 (*get_apic_id)(unsigned long x);
	u32 (*set_apic_id)(unsigned int id);

	int (*wakeup_secondary_cpu)(int apicid, unsigned long start_eip);
	void (*inquire_remote_apic)(int apicid);

	const char *name;
};

extern struct apic *apic;
extern struct apic apic_flat, apic_physflat, apic_x2apic_phys, apic_x2apic_cluster, apic_noop;
/* The probe list, tried in order by default_setup_apic_routing and the MADT check. */
extern struct apic *const apic_probe_list[];
extern const unsigned int apic_probe_count;

enum x2apic_state_id { X2APIC_OFF = 0, X2APIC_ON = 1, X2APIC_DISABLED = 2 };

enum apic_intr_mode_id {
	APIC_PIC = 0,
	APIC_VIRTUAL_WIRE = 1,
	APIC_VIRTUAL_WIRE_NO_CONFIG = 2,
	APIC_SYMMETRIC_IO = 3,
	APIC_SYMMETRIC_IO_NO_ROUTING = 4,
};

#define APIC_QUIET   0
#define APIC_VERBOSE 1
#define APIC_DEBUG   2

#define APIC_EXTNMI_BSP  0
#define APIC_EXTNMI_ALL  1
#define APIC_EXTNMI_NONE 2

extern int x2apic_mode;
extern int x2apic_phys;
extern u32 x2apic_max_apicid;
extern unsigned long apic_phys;
extern unsigned long mp_lapic_addr;
extern unsigned int boot_cpu_physical_apicid;
extern u8 boot_cpu_apic_version;
extern int disable_apic;
extern int pic_mode;
extern int smp_found_config;
extern int apic_verbosity;
extern unsigned int apic_extnmi;
extern unsigned int disabled_cpu_apicid;
extern enum apic_intr_mode_id apic_intr_mode;
extern unsigned int num_processors;
extern unsigned int disabled_cpus;
extern unsigned int max_physical_apicid;
extern physid_mask_t phys_cpu_present_map;
extern int nr_logical_cpuids;
extern int cpuid_to_apicid[NR_CPUS];
/* APIC id of each CPU number; meaningful only for present CPUs. */
extern u16 x86_cpu_to_apicid[NR_CPUS];
extern u16 x86_bios_cpu_apicid[NR_CPUS];
extern u32 x86_cpu_to_acpiid[NR_CPUS];

/* Messages that appear only at the chosen APIC verbosity. */
#define apic_printk(v, s, ...)                          \
	do {                                            \
		if ((v) <= apic_verbosity)              \
			printk(s, ##__VA_ARGS__);       \
	} while (0)

/* ---- Register access ---- */

static inline volatile u32 *native_apic_reg(u32 reg)
{
	return (volatile u32 *)(fix_to_virt(FIX_APIC_BASE) + reg);
}

static inline void native_apic_mem_write(u32 reg, u32 v)
{
	*native_apic_reg(reg) = v;
}

static inline u32 native_apic_mem_read(u32 reg)
{
	return *native_apic_reg(reg);
}

static inline u32 native_apic_msr_read(u32 reg)
{
	if (reg == APIC_DFR)
		return 0xFFFFFFFFu;
	return (u32)rdmsrl(APIC_BASE_MSR + (reg >> 4));
}

static inline void native_apic_msr_write(u32 reg, u32 v)
{
	/* Read-only or absent in x2APIC mode. */
	if (reg == APIC_DFR || reg == APIC_ID || reg == APIC_LDR || reg == APIC_LVR)
		return;
	wrmsr(APIC_BASE_MSR + (reg >> 4), v, 0);
}

static inline void native_apic_msr_eoi_write(u32, u32)
{
	wrmsr(APIC_BASE_MSR + (APIC_EOI >> 4), APIC_EOI_ACK, 0);
}

static inline void native_x2apic_icr_write(u32 low, u32 id)
{
	wrmsr(APIC_BASE_MSR + (APIC_ICR >> 4), low, id);
}

static inline u64 native_x2apic_icr_read(void)
{
	return rdmsrl(APIC_BASE_MSR + (APIC_ICR >> 4));
}

static inline void native_x2apic_wait_icr_idle(void)
{
}

static inline u32 native_safe_x2apic_wait_icr_idle(void)
{
	return 0;
}

void native_apic_icr_write(u32 low, u32 id);
u64 native_apic_icr_read(void);
void native_apic_wait_icr_idle(void);
u32 native_safe_apic_wait_icr_idle(void);

static inline void apic_write(u32 reg, u32 val)
{
	apic->write(reg, val);
}

static inline u32 apic_read(u32 reg)
{
	return apic->read(reg);
}

static inline void apic_eoi(void)
{
	apic->eoi_write(APIC_EOI, APIC_EOI_ACK);
}

/* Acknowledge the highest in-service interrupt of this CPU's local APIC. */
static inline void ack_APIC_irq(void)
{
	apic_eoi();
}

static inline u64 apic_icr_read(void)
{
	return apic->icr_read();
}

static inline void apic_icr_write(u32 low, u32 high)
{
	apic->icr_write(low, high);
}

static inline void apic_wait_icr_idle(void)
{
	apic->wait_icr_idle();
}

static inline u32 safe_apic_wait_icr_idle(void)
{
	return apic->safe_wait_icr_idle();
}

static inline u32 read_apic_id(void)
{
	return apic->get_apic_id(apic_read(APIC_ID));
}

/* True when this CPU's APIC was switched to x2APIC mode by firmware. */
bool x2apic_enabled(void);

/* ---- Local APIC core ---- */

int lapic_get_maxlvt(void);
u32 hard_smp_processor_id(void);
bool apic_id_is_primary_thread(unsigned int apicid);
bool arch_match_cpu_phys_id(int cpu, u64 phys_id);
void register_lapic_address(unsigned long address);
void init_apic_mappings(void);
void check_x2apic(void);
void enable_IR_x2apic(void);
void x2apic_setup(void);
void apic_intr_mode_select(void);
void apic_intr_mode_init(void);
void init_bsp_APIC(void);
void setup_local_APIC(void);
void apic_ap_setup(void);
void lapic_setup_esr(void);
void clear_local_APIC(void);
void apic_soft_disable(void);
void disable_local_APIC(void);
void lapic_shutdown(void);
void disconnect_bsp_APIC(int virt_wire_setup);
void sync_Arb_IDs(void);
int setup_APIC_eilvt(u8 offset, u8 vector, u8 msg_type, u8 mask);
int generic_processor_info(int apicid, int version);
void apic_set_eoi_write(void (*eoi_write)(u32 reg, u32 v));
int lapic_suspend(void);
void lapic_resume(void);
extern "C" void smp_error_interrupt(struct pt_regs *regs);
extern "C" void smp_spurious_interrupt(struct pt_regs *regs);

/* Per-CPU spurious-interrupt and ICR-retry counters. */
extern unsigned int irq_spurious_count;
extern unsigned int icr_read_retry_count;

/* ---- Drivers ---- */

int default_acpi_madt_oem_check(char *oem_id, char *oem_table_id);
void default_setup_apic_routing(void);
void x2apic_set_max_apicid(u32 apicid);
int default_cpu_present_to_apicid(int mps_cpu);
int default_check_phys_apicid_present(int phys_apicid);
int default_apic_id_valid(u32 apicid);
u32 apic_default_calc_apicid(unsigned int cpu);
u32 apic_flat_calc_apicid(unsigned int cpu);
bool default_check_apicid_used(physid_mask_t *map, int apicid);
void default_ioapic_phys_id_map(physid_mask_t *phys_map, physid_mask_t *retmap);
void physid_set_mask_of_physid(int physid, physid_mask_t *map);
int x2apic_apic_id_valid(u32 apicid);
/* True when the FADT asks for physical destination mode. */
bool acpi_fadt_apic_physical(void);
/* Number of possible CPUs, as the drivers see it when choosing flat or physical mode. */
unsigned int apic_possible_cpus(void);

/* ---- Vector domain ---- */

void lapic_assign_system_vectors(void);
void lapic_assign_legacy_vector(unsigned int isairq, bool replace);
void lapic_update_legacy_vectors(void);
void lapic_online(void);
void lapic_offline(void);
int lapic_can_unplug_cpu(void);
void lock_vector_lock(void);
void unlock_vector_lock(void);
struct irq_cfg;
struct irq_data;
struct irq_desc;
struct irq_domain;
void send_cleanup_vector(struct irq_cfg *cfg);
void irq_complete_move(struct irq_cfg *cfg);
void irq_force_complete_move(struct irq_desc *desc);
void apic_ack_irq(struct irq_data *irqd);
void apic_ack_edge(struct irq_data *irqd);
extern "C" void smp_irq_move_cleanup_interrupt(struct pt_regs *regs);
/* The MSI parent domain on top of the vector domain (created at early interrupt set-up). */
void arch_init_msi_domain(struct irq_domain *parent);
struct msi_msg;
void __irq_msi_compose_msg(struct irq_cfg *cfg, struct msi_msg *msg);
void irq_msi_compose_msg(struct irq_data *data, struct msi_msg *msg);
