/*
 * x86 restart, halt and power-off: the machine operations table, the choice of reset method
 * (the "reboot=" letter, machine quirks), the emergency restart that falls from one method to
 * the next until one resets the machine, and the NMI shoot-down of the other CPUs.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/reboot.h>
#include <quarn/delay.h>
#include <quarn/string.h>
#include <quarn/percpu.h>
#include <quarn/cpumask.h>
#include <asm/reboot.h>
#include <asm/io.h>
#include <asm/irqflags.h>
#include <asm/processor.h>
#include <asm/page_types.h>
#include <asm/x86_init.h>
#include <quarn/acpi.h>
#include <quarn/efi.h>
#include <quarn/tboot.h>
#include <quarn/dmi.h>
#include <asm/io_apic.h>
#include <asm/apic.h>
#include <asm/hpet.h>
#include <asm/smp.h>
#include <asm/desc.h>

#undef pr_fmt
#define pr_fmt(fmt) "reboot: " fmt

static constexpr u32 TB_SHUTDOWN_REBOOT = 0;
static constexpr u32 TB_SHUTDOWN_HALT = 4;
static constexpr u16 KBD_STATUS_PORT = 0x64;
static constexpr u16 RESET_CONTROL_PORT = 0xcf9;
static constexpr unsigned long RESET_FLAG_PHYS = 0x472;
static constexpr int NMI_HANDLED = 1;

int reboot_emergency;
bool port_cf9_safe;

/* --- machine quirks ---------------------------------------------------------------------- */

/* Firmware identification fields, numbered as the DMI code numbers them. */
enum reboot_dmi_field {
	RB_DMI_BIOS_VERSION = 2,
	RB_DMI_SYS_VENDOR = 4,
	RB_DMI_PRODUCT_NAME = 5,
	RB_DMI_BOARD_VENDOR = 11,
	RB_DMI_BOARD_NAME = 12,
};

struct reboot_dmi_match {
	int field; /* 0: unused slot */
	const char *substr;
};

struct reboot_quirk {
	int (*action)(const struct reboot_quirk *q);
	const char *ident;
	struct reboot_dmi_match matches[4];
};

static int set_reboot_method(const struct reboot_quirk *q, enum reboot_type type,
			     const char *method, const char *plural)
{
	if (reboot_type != type) {
		reboot_type = type;
		pr_info("%s series board detected. Selecting %s-method for reboot%s.\n", q->ident,
			method, plural);
	}
	return 0;
}

static int set_bios_reboot(const struct reboot_quirk *q)
{
	return set_reboot_method(q, BOOT_BIOS, "BIOS", "s");
}

static int set_pci_reboot(const struct reboot_quirk *q)
{
	return set_reboot_method(q, BOOT_CF9_FORCE, "PCI", "s");
}

static int set_acpi_reboot(const struct reboot_quirk *q)
{
	return set_reboot_method(q, BOOT_ACPI, "ACPI", "s");
}

static int set_kbd_reboot(const struct reboot_quirk *q)
{
	return set_reboot_method(q, BOOT_KBD, "KBD", "");
}

static int set_efi_reboot(const struct reboot_quirk *q)
{
	if (reboot_type != BOOT_EFI && !efi_runtime_disabled()) {
		reboot_type = BOOT_EFI;
		pr_info("%s series board detected. Selecting EFI-method for reboot.\n", q->ident);
	}
	return 0;
}

#define SYS(vendor, product) { { RB_DMI_SYS_VENDOR, vendor }, { RB_DMI_PRODUCT_NAME, product } }
#define SYS_BOARD(vendor, product, board) \
	{ { RB_DMI_SYS_VENDOR, vendor }, { RB_DMI_PRODUCT_NAME, product }, { RB_DMI_BOARD_NAME, board } }
#define BOARD(vendor, name) { { RB_DMI_BOARD_VENDOR, vendor }, { RB_DMI_BOARD_NAME, name } }

/* Machines that need a particular reset method; every match is a substring match. */
static const struct reboot_quirk reboot_dmi_table[] __initconst = {
	{ set_kbd_reboot, "Acer Aspire One A110", SYS("Acer", "AOA110") },
	{ set_efi_reboot, "Acer TravelMate X514-51T", SYS("Acer", "TravelMate X514-51T") },
	{ set_pci_reboot, "Apple MacBook5", SYS("Apple Inc.", "MacBook5") },
	{ set_pci_reboot, "Apple MacBook6,1", SYS("Apple Inc.", "MacBook6,1") },
	{ set_pci_reboot, "Apple MacBookPro5", SYS("Apple Inc.", "MacBookPro5") },
	{ set_pci_reboot, "Apple Macmini3,1", SYS("Apple Inc.", "Macmini3,1") },
	{ set_pci_reboot, "Apple iMac9,1", SYS("Apple Inc.", "iMac9,1") },
	{ set_pci_reboot, "Apple iMac10,1", SYS("Apple Inc.", "iMac10,1") },
	{ set_pci_reboot, "ASRock Q1900DC-ITX", BOARD("ASRock", "Q1900DC-ITX") },
	{ set_bios_reboot, "ASUS P4S800", BOARD("ASUSTeK Computer INC.", "P4S800") },
	{ set_acpi_reboot, "ASUS EeeBook X205TA", SYS("ASUSTeK COMPUTER INC.", "X205TA") },
	{ set_acpi_reboot, "ASUS EeeBook X205TAW", SYS("ASUSTeK COMPUTER INC.", "X205TAW") },
	{ set_pci_reboot, "Certec BPC600", SYS("Certec", "BPC600") },
	{ set_bios_reboot, "Dell DXP061", SYS("Dell Inc.", "Dell DXP061") },
	{ set_bios_reboot, "Dell E520", SYS("Dell Inc.", "Dell DM061") },
	{ set_bios_reboot, "Dell OptiPlex 330", SYS_BOARD("Dell Inc.", "OptiPlex 330", "0KP561") },
	{ set_bios_reboot, "Dell OptiPlex 360", SYS_BOARD("Dell Inc.", "OptiPlex 360", "0T656F") },
	{ set_bios_reboot, "Dell OptiPlex 745", SYS("Dell Inc.", "OptiPlex 745") },
	{ set_bios_reboot, "Dell OptiPlex 745", SYS_BOARD("Dell Inc.", "OptiPlex 745", "0MM599") },
	{ set_bios_reboot, "Dell OptiPlex 745", SYS_BOARD("Dell Inc.", "OptiPlex 745", "0KW626") },
	{ set_bios_reboot, "Dell OptiPlex 760", SYS_BOARD("Dell Inc.", "OptiPlex 760", "0G919G") },
	{ set_bios_reboot, "Dell PowerEdge 300", SYS("Dell Computer Corporation", "PowerEdge 300/") },
	{ set_bios_reboot, "Dell PowerEdge 1300", SYS("Dell Computer Corporation", "PowerEdge 1300/") },
	{ set_bios_reboot, "Dell PowerEdge 2400", SYS("Dell Computer Corporation", "PowerEdge 2400") },
	{ set_bios_reboot, "Dell Precision T5400", SYS("Dell Inc.", "Precision WorkStation T5400") },
	{ set_bios_reboot, "Dell Precision T7400", SYS("Dell Inc.", "Precision WorkStation T7400") },
	{ set_bios_reboot, "Dell XPS710", SYS("Dell Inc.", "Dell XPS710") },
	{ set_pci_reboot, "Dell Latitude E5410", SYS("Dell Inc.", "Latitude E5410") },
	{ set_pci_reboot, "Dell Latitude E5420", SYS("Dell Inc.", "Latitude E5420") },
	{ set_pci_reboot, "Dell Latitude E6320", SYS("Dell Inc.", "Latitude E6320") },
	{ set_pci_reboot, "Dell Latitude E6420", SYS("Dell Inc.", "Latitude E6420") },
	{ set_pci_reboot, "Dell OptiPlex 990 BIOS A0x",
	  { { RB_DMI_SYS_VENDOR, "Dell Inc." }, { RB_DMI_PRODUCT_NAME, "OptiPlex 990" },
	    { RB_DMI_BIOS_VERSION, "A0" } } },
	{ set_pci_reboot, "Dell PowerEdge C6100", SYS("Dell", "C6100") },
	{ set_pci_reboot, "Dell Precision M6600", SYS("Dell Inc.", "Precision M6600") },
	{ set_acpi_reboot, "Dell OptiPlex 7450 AIO", SYS("Dell Inc.", "OptiPlex 7450 AIO") },
	{ set_bios_reboot, "HP Compaq Laptop", SYS("Hewlett-Packard", "HP Compaq") },
	{ set_bios_reboot, "Sony VGN-Z540N", SYS("Sony Corporation", "VGN-Z540N") },
	{ set_pci_reboot, "Zotac ZBOX CI327 nano", SYS("NA", "ZBOX-CI327NANO-GS-01") },
	{ set_pci_reboot, "Dell Latitude E6520", SYS("Dell Inc.", "Latitude E6520") },
	{ set_pci_reboot, "Dell OptiPlex 790", SYS("Dell Inc.", "OptiPlex 790") },
	{ set_pci_reboot, "Dell OptiPlex 990", SYS("Dell Inc.", "OptiPlex 990") },
	{ set_pci_reboot, "Dell Latitude E6220", SYS("Dell Inc.", "Latitude E6220") },
	{ set_pci_reboot, "Dell OptiPlex 390", SYS("Dell Inc.", "OptiPlex 390") },
};
static_assert(ARRAY_SIZE(reboot_dmi_table) == 43, "reboot quirk table");

static bool __init reboot_quirk_matches(const struct reboot_quirk *q)
{
	for (const auto &m : q->matches) {
		if (!m.field)
			continue;
		const char *value = dmi_get_system_info(m.field);
		if (!value || !strstr(value, m.substr))
			return false;
	}
	return true;
}

/* Every matching row acts, in table order, so a later row overrides an earlier one. */
static int __init reboot_init(void)
{
	if (!reboot_default)
		return 0;
	int matched = 0;
	for (const auto &q : reboot_dmi_table) {
		if (reboot_quirk_matches(&q)) {
			matched++;
			q.action(&q);
		}
	}
	if (!matched && efi_reboot_required() && !efi_runtime_disabled())
		reboot_type = BOOT_EFI;
	return 0;
}
core_initcall(reboot_init);

/* --- the NMI shoot-down -------------------------------------------------------------------- */

static int crashing_cpu = -1;
static nmi_shootdown_cb shootdown_callback;
static atomic_t waiting_for_crash_ipi;
static int crash_ipi_issued;

static int crash_nmi_callback(unsigned int type, struct pt_regs *regs)
{
	int cpu = smp_processor_id();
	if (cpu == crashing_cpu)
		return NMI_HANDLED;
	local_irq_disable();
	shootdown_callback(cpu, regs);
	atomic_dec(&waiting_for_crash_ipi);
	native_halt();
	for (;;)
		cpu_relax();
}

/*
 * Stop every other CPU after it ran `callback`. Sending the NMI needs the local-NMI handler
 * chain and the APIC; this shoot-down is not wired to them and acts as when its handler cannot be
 * registered: nothing is sent and the caller goes on (with one CPU there is nothing to stop).
 */
void nmi_shootdown_cpus(nmi_shootdown_cb callback)
{
	local_irq_disable();
	crashing_cpu = smp_processor_id();
	shootdown_callback = callback;
	atomic_set(&waiting_for_crash_ipi, (int)num_online_cpus() - 1);
}

void run_crash_ipi_callback(struct pt_regs *regs)
{
	if (READ_ONCE(crash_ipi_issued))
		crash_nmi_callback(0, regs);
}

void nmi_panic_self_stop(struct pt_regs *regs)
{
	for (;;) {
		while (!READ_ONCE(crash_ipi_issued))
			cpu_relax();
		crash_nmi_callback(0, regs);
	}
}

/* --- hardware virtualisation off before a reset ------------------------------------------ */

static constexpr unsigned long X86_CR4_VMXE = 1UL << 13;

static bool cpu_has_vmx(void)
{
	return cpuid_ecx(1) & (1U << 5);
}

static void __cpu_emergency_vmxoff(void)
{
	if (native_read_cr4() & X86_CR4_VMXE) {
		__asm__ __volatile__("vmxoff" ::: "cc", "memory");
		cr4_clear_bits(X86_CR4_VMXE);
	}
}

static void vmxoff_nmi(int cpu, struct pt_regs *regs)
{
	if (cpu_has_vmx())
		__cpu_emergency_vmxoff();
}

static void emergency_vmx_disable_all(void)
{
	local_irq_disable();
	if (cpu_has_vmx()) {
		__cpu_emergency_vmxoff();
		nmi_shootdown_cpus(vmxoff_nmi);
	}
}

/* --- the reset methods ------------------------------------------------------------------- */

/* Wait until the keyboard controller's input buffer is empty. */
static void kb_wait(void)
{
	for (int i = 0; i < 0x10000; i++) {
		if (!(inb(KBD_STATUS_PORT) & 0x02))
			break;
		udelay(2);
	}
}

/*
 * The restart through the firmware's reset vector needs the real-mode trampoline, which does
 * not exist yet: after telling the firmware to reset cold, a triple fault resets instead.
 */
void machine_real_restart(unsigned int type)
{
	local_irq_disable();
	/* Shutdown-status byte 0: a normal reset. Address 0x8f keeps NMIs disabled. */
	outb(0x8f, 0x70);
	outb(0x00, 0x71);
	idt_invalidate(nullptr);
	for (;;)
		__asm__ __volatile__("int3");
}

static void native_machine_emergency_restart(void)
{
	enum reboot_type orig_reboot_type = reboot_type;
	int attempt = 0;

	if (reboot_emergency)
		emergency_vmx_disable_all();

	tboot_shutdown(TB_SHUTDOWN_REBOOT);

	/* Tell the firmware whether to skip the memory test (warm) or not. */
	*(volatile u16 *)__va(RESET_FLAG_PHYS) = reboot_mode == REBOOT_WARM ? 0x1234 : 0;

	if (efi_capsule_pending(nullptr)) {
		pr_info("EFI capsule is pending, forcing EFI reboot.\n");
		reboot_type = BOOT_EFI;
	}

	for (;;) {
		switch (reboot_type) {
		case BOOT_ACPI:
			acpi_reboot();
			reboot_type = BOOT_KBD;
			break;
		case BOOT_KBD:
			for (int i = 0; i < 10; i++) {
				kb_wait();
				udelay(50);
				outb(0xfe, KBD_STATUS_PORT); /* pulse the reset line */
				udelay(50);
			}
			if (attempt == 0 && orig_reboot_type == BOOT_ACPI) {
				attempt = 1;
				reboot_type = BOOT_ACPI;
			} else {
				reboot_type = BOOT_EFI;
			}
			break;
		case BOOT_EFI:
			efi_reboot(reboot_mode, nullptr);
			reboot_type = BOOT_BIOS;
			break;
		case BOOT_BIOS:
			machine_real_restart(MRR_BIOS);
		case BOOT_CF9_FORCE:
			port_cf9_safe = true;
			[[fallthrough]];
		case BOOT_CF9_SAFE:
			if (port_cf9_safe) {
				u8 reboot_code = reboot_mode == REBOOT_WARM ? 0x06 : 0x0e;
				u8 cf9 = inb(RESET_CONTROL_PORT) & ~reboot_code;
				outb(cf9 | 2, RESET_CONTROL_PORT); /* request a hard reset */
				udelay(50);
				outb(cf9 | reboot_code, RESET_CONTROL_PORT); /* and do it */
				udelay(50);
			}
			reboot_type = BOOT_TRIPLE;
			break;
		case BOOT_TRIPLE:
			idt_invalidate(nullptr);
			__asm__ __volatile__("int3");
			reboot_type = BOOT_KBD;
			break;
		}
	}
}

void native_machine_shutdown(void)
{
	/* The I/O APIC goes first: the local APIC must still be up while it is cleared. */
	clear_IO_APIC();
	local_irq_disable();
	stop_other_cpus();
	lapic_shutdown();
	restore_boot_irq_mode();
	hpet_disable();
	x86_platform.iommu_shutdown();
}

static void native_machine_restart(char *cmd)
{
	pr_notice("machine restart\n");
	if (!reboot_force)
		machine_shutdown();
	reboot_emergency = 0;
	machine_ops.emergency_restart();
}

static void native_machine_halt(void)
{
	machine_shutdown();
	tboot_shutdown(TB_SHUTDOWN_HALT);
	stop_this_cpu(nullptr);
}

static void native_machine_power_off(void)
{
	if (pm_power_off) {
		if (!reboot_force)
			machine_shutdown();
		pm_power_off();
	}
	tboot_shutdown(TB_SHUTDOWN_HALT);
}

struct machine_ops machine_ops = {
	.restart = native_machine_restart,
	.halt = native_machine_halt,
	.power_off = native_machine_power_off,
	.shutdown = native_machine_shutdown,
	.crash_shutdown = native_machine_crash_shutdown,
	.emergency_restart = native_machine_emergency_restart,
};

void machine_restart(char *cmd)
{
	machine_ops.restart(cmd);
}

void machine_halt(void)
{
	machine_ops.halt();
}

void machine_power_off(void)
{
	machine_ops.power_off();
}

void machine_shutdown(void)
{
	machine_ops.shutdown();
}

void machine_crash_shutdown(struct pt_regs *regs)
{
	machine_ops.crash_shutdown(regs);
}

void machine_emergency_restart(void)
{
	reboot_emergency = 1;
	machine_ops.emergency_restart();
}
