/*
 * Platform operation tables: hooks that platforms (PVH, Xen, Hyper-V, special boards) override
 * at boot instead of the start-up code calling platform-specific steps directly.
 */
#pragma once
#include <quarn/types.h>

struct mpc_bus;
struct mpc_cpu;
struct mpc_table;
struct cpuinfo_x86;
struct pci_dev;
struct timespec64;

struct x86_init_mpparse {
	void (*mpc_record)(unsigned int mode);
	void (*setup_ioapic_ids)(void);
	int (*mpc_apic_id)(struct mpc_cpu *m);
	void (*smp_read_mpc_oem)(struct mpc_table *mpc);
	void (*mpc_oem_pci_bus)(struct mpc_bus *m);
	void (*mpc_oem_bus_info)(struct mpc_bus *m, char *name);
	void (*find_smp_config)(void);
	void (*get_smp_config)(unsigned int early);
};

struct x86_init_resources {
	void (*probe_roms)(void);
	void (*reserve_resources)(void);
	/* Fills e820_table and returns the label under which the map is printed. */
	const char *(*memory_setup)(void);
};

struct x86_init_irqs {
	void (*pre_vector_init)(void);
	void (*intr_init)(void);
	void (*trap_init)(void);
	void (*intr_mode_select)(void);
	void (*intr_mode_init)(void);
};

struct x86_init_oem {
	void (*arch_setup)(void);
	void (*banner)(void);
};

struct x86_init_paging {
	void (*pagetable_init)(void);
};

struct x86_init_timers {
	void (*setup_percpu_clockev)(void);
	void (*timer_init)(void);
	void (*wallclock_init)(void);
};

struct x86_init_iommu {
	int (*iommu_init)(void);
};

struct x86_init_pci {
	int (*arch_init)(void);
	int (*init)(void);
	void (*init_irq)(void);
	void (*fixup_irqs)(void);
};

struct x86_hyper_init {
	void (*init_platform)(void);
	void (*guest_late_init)(void);
	bool (*x2apic_available)(void);
	void (*init_mem_mapping)(void);
	void (*init_after_bootmem)(void);
};

struct x86_init_acpi {
	void (*set_root_pointer)(u64 addr);
	u64 (*get_root_pointer)(void);
	void (*reduced_hw_early_init)(void);
};

/* Start-up operations; the table lives in .data because the PVH entry writes it before BSS is cleared. */
struct x86_init_ops {
	struct x86_init_resources resources;
	struct x86_init_mpparse mpparse;
	struct x86_init_irqs irqs;
	struct x86_init_oem oem;
	struct x86_init_paging paging;
	struct x86_init_timers timers;
	struct x86_init_iommu iommu;
	struct x86_init_pci pci;
	struct x86_hyper_init hyper;
	struct x86_init_acpi acpi;
};

struct x86_cpuinit_ops {
	void (*setup_percpu_clockev)(void);
	void (*early_percpu_clock_init)(void);
	void (*fixup_cpu_id)(struct cpuinfo_x86 *c, int node);
};

enum x86_legacy_i8042_state {
	X86_LEGACY_I8042_PLATFORM_ABSENT = 0,
	X86_LEGACY_I8042_FIRMWARE_ABSENT = 1,
	X86_LEGACY_I8042_EXPECTED_PRESENT = 2,
};

struct x86_legacy_devices {
	int pnpbios;
};

/* Which PC devices exist. */
struct x86_legacy_features {
	enum x86_legacy_i8042_state i8042;
	int rtc;
	int warm_reset;
	int no_vga;
	int reserve_bios_regions;
	struct x86_legacy_devices devices;
};

struct x86_hyper_runtime {
	void (*pin_vcpu)(int cpu);
};

/* Run-time platform operations (read-only after start-up). */
struct x86_platform_ops {
	unsigned long (*calibrate_cpu)(void);
	unsigned long (*calibrate_tsc)(void);
	void (*get_wallclock)(struct timespec64 *ts);
	int (*set_wallclock)(const struct timespec64 *ts);
	void (*iommu_shutdown)(void);
	bool (*is_untracked_pat_range)(u64 start, u64 end);
	void (*nmi_init)(void);
	unsigned char (*get_nmi_reason)(void);
	void (*save_sched_clock_state)(void);
	void (*restore_sched_clock_state)(void);
	void (*apic_post_init)(void);
	struct x86_legacy_features legacy;
	void (*set_legacy_features)(void);
	struct x86_hyper_runtime hyper;
};

struct x86_msi_ops {
	int (*setup_msi_irqs)(struct pci_dev *dev, int nvec, int type);
	void (*teardown_msi_irq)(unsigned int irq);
	void (*teardown_msi_irqs)(struct pci_dev *dev);
	void (*restore_msi_irqs)(struct pci_dev *dev);
};

struct x86_apic_ops {
	unsigned int (*io_apic_read)(unsigned int apic, unsigned int reg);
	void (*restore)(void);
};

extern "C" struct x86_init_ops x86_init;
extern struct x86_cpuinit_ops x86_cpuinit;
extern struct x86_platform_ops x86_platform;
extern struct x86_msi_ops x86_msi;
extern struct x86_apic_ops x86_apic_ops;

void x86_init_noop(void);
void x86_init_uint_noop(unsigned int unused);
int iommu_init_noop(void);
bool bool_x86_init_noop(void);
void x86_op_int_noop(int cpu);
void iommu_shutdown_noop(void);
void default_nmi_init(void);
unsigned char default_get_nmi_reason(void);

u64 x86_default_get_root_pointer(void);
void x86_default_set_root_pointer(u64 addr);

/* Defaults that belong to other subsystems (placeholders their owners replace). */
void probe_roms(void);
const char *e820__memory_setup_default(void);
void reserve_standard_io_resources(void);
int default_mpc_apic_id(struct mpc_cpu *m);
void default_smp_read_mpc_oem(struct mpc_table *mpc);
void default_mpc_oem_bus_info(struct mpc_bus *m, char *name);
void default_find_smp_config(void);
void default_get_smp_config(unsigned int early);
void init_ISA_irqs(void);
void native_init_IRQ(void);
void apic_intr_mode_select(void);
void apic_intr_mode_init(void);
void default_banner(void);
void paging_init(void);
void setup_boot_APIC_clock(void);
void setup_secondary_APIC_clock(void);
void hpet_time_init(void);
int pci_acpi_init(void);
void pcibios_irq_init(void);
void pcibios_fixup_irqs(void);
void acpi_generic_reduced_hw_init(void);
unsigned long native_calibrate_cpu_early(void);
unsigned long native_calibrate_tsc(void);
void mach_get_cmos_time(struct timespec64 *ts);
int mach_set_rtc_mmss(const struct timespec64 *ts);
void tsc_save_sched_clock_state(void);
void tsc_restore_sched_clock_state(void);
int native_setup_msi_irqs(struct pci_dev *dev, int nvec, int type);
void native_teardown_msi_irq(unsigned int irq);
void default_teardown_msi_irqs(struct pci_dev *dev);
void default_restore_msi_irqs(struct pci_dev *dev);
unsigned int native_io_apic_read(unsigned int apic, unsigned int reg);
void native_restore_boot_irq_mode(void);
bool is_ISA_range(u64 start, u64 end);

extern "C" void x86_early_init_platform_quirks(void);
bool x86_pnpbios_disabled(void);
