/* The platform operation tables with their default entries. */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <asm/bootparam.h>
#include <asm/io.h>
#include <asm/setup.h>
#include <asm/x86_init.h>

void x86_init_noop(void)
{
}

void x86_init_uint_noop(unsigned int unused)
{
}

int iommu_init_noop(void)
{
	return 0;
}

void iommu_shutdown_noop(void)
{
}

bool bool_x86_init_noop(void)
{
	return false;
}

void x86_op_int_noop(int cpu)
{
}

void default_nmi_init(void)
{
}

/* The NMI reason comes from system control port B. */
unsigned char default_get_nmi_reason(void)
{
	return inb(0x61);
}

u64 x86_default_get_root_pointer(void)
{
	return boot_params.acpi_rsdp_addr;
}

void x86_default_set_root_pointer(u64 addr)
{
	boot_params.acpi_rsdp_addr = addr;
}

/* The legacy hole is left untracked by the memory-type code. */
bool is_ISA_range(u64 start, u64 end)
{
	return start >= 0xa0000 && end <= 0x100000;
}

/* Written by the PVH entry before BSS is cleared: must live in .data. */
struct x86_init_ops x86_init __section(".data") = {
	.resources = {
		.probe_roms = probe_roms,
		.reserve_resources = reserve_standard_io_resources,
		.memory_setup = e820__memory_setup_default,
	},
	.mpparse = {
		.mpc_record = x86_init_uint_noop,
		.setup_ioapic_ids = x86_init_noop,
		.mpc_apic_id = default_mpc_apic_id,
		.smp_read_mpc_oem = default_smp_read_mpc_oem,
		.mpc_oem_pci_bus = nullptr,
		.mpc_oem_bus_info = default_mpc_oem_bus_info,
		.find_smp_config = default_find_smp_config,
		.get_smp_config = default_get_smp_config,
	},
	.irqs = {
		.pre_vector_init = init_ISA_irqs,
		.intr_init = native_init_IRQ,
		.trap_init = x86_init_noop,
		.intr_mode_select = apic_intr_mode_select,
		.intr_mode_init = apic_intr_mode_init,
	},
	.oem = {
		.arch_setup = x86_init_noop,
		.banner = default_banner,
	},
	.paging = {
		.pagetable_init = paging_init,
	},
	.timers = {
		.setup_percpu_clockev = setup_boot_APIC_clock,
		.timer_init = hpet_time_init,
		.wallclock_init = x86_init_noop,
	},
	.iommu = {
		.iommu_init = iommu_init_noop,
	},
	.pci = {
		.arch_init = nullptr,
		.init = pci_acpi_init,
		.init_irq = pcibios_irq_init,
		.fixup_irqs = pcibios_fixup_irqs,
	},
	.hyper = {
		.init_platform = x86_init_noop,
		.guest_late_init = x86_init_noop,
		.x2apic_available = bool_x86_init_noop,
		.init_mem_mapping = x86_init_noop,
		.init_after_bootmem = x86_init_noop,
	},
	.acpi = {
		.set_root_pointer = x86_default_set_root_pointer,
		.get_root_pointer = x86_default_get_root_pointer,
		.reduced_hw_early_init = acpi_generic_reduced_hw_init,
	},
};

struct x86_cpuinit_ops x86_cpuinit = {
	.setup_percpu_clockev = setup_secondary_APIC_clock,
	.early_percpu_clock_init = x86_init_noop,
	.fixup_cpu_id = nullptr,
};

struct x86_platform_ops x86_platform = {
	.calibrate_cpu = native_calibrate_cpu_early,
	.calibrate_tsc = native_calibrate_tsc,
	.get_wallclock = mach_get_cmos_time,
	.set_wallclock = mach_set_rtc_mmss,
	.iommu_shutdown = iommu_shutdown_noop,
	.is_untracked_pat_range = is_ISA_range,
	.nmi_init = default_nmi_init,
	.get_nmi_reason = default_get_nmi_reason,
	.save_sched_clock_state = tsc_save_sched_clock_state,
	.restore_sched_clock_state = tsc_restore_sched_clock_state,
	.apic_post_init = nullptr,
	.legacy = {},
	.set_legacy_features = nullptr,
	.hyper = {
		.pin_vcpu = x86_op_int_noop,
	},
};

struct x86_msi_ops x86_msi = {
	.setup_msi_irqs = native_setup_msi_irqs,
	.teardown_msi_irq = native_teardown_msi_irq,
	.teardown_msi_irqs = default_teardown_msi_irqs,
	.restore_msi_irqs = default_restore_msi_irqs,
};

struct x86_apic_ops x86_apic_ops = {
	.io_apic_read = native_io_apic_read,
	.restore = native_restore_boot_irq_mode,
};

/* The PCI MSI code's architecture hooks go through the table. */
int arch_setup_msi_irqs(struct pci_dev *dev, int nvec, int type)
{
	return x86_msi.setup_msi_irqs(dev, nvec, type);
}

void arch_teardown_msi_irq(unsigned int irq)
{
	x86_msi.teardown_msi_irq(irq);
}

void arch_teardown_msi_irqs(struct pci_dev *dev)
{
	x86_msi.teardown_msi_irqs(dev);
}

void arch_restore_msi_irqs(struct pci_dev *dev)
{
	x86_msi.restore_msi_irqs(dev);
}
