/*
 * Local APIC core: register access in xAPIC and x2APIC mode, the boot interrupt-mode choice,
 * per-CPU set-up and tear-down, the error and spurious handlers, the extended LVT entries,
 * processor registration and the APIC boot options. The timer lives in lapic_timer.cpp.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/printk.h>
#include <asm/mce.h>
#include <quarn/string.h>
#include <quarn/errno.h>
#include <quarn/bug.h>
#include <quarn/atomic.h>
#include <quarn/cpumask.h>
#include <quarn/delay.h>
#include <quarn/kstrtox.h>
#include <quarn/ioport.h>
#include <quarn/hardirq.h>
#include <quarn/acpi.h>
#include <asm/apic.h>
#include <asm/timer.h>
#include <asm/io_apic.h>
#include <asm/i8259.h>
#include <asm/mpspec.h>
#include <asm/hw_irq.h>
#include <asm/irq.h>
#include <asm/irq_regs.h>
#include <asm/fixmap.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include <asm/irqflags.h>
#include <asm/ptrace.h>
#include <asm/x86_init.h>
#include <quarn/perf_event.h>
#include <asm/mce.h>

int x2apic_mode;
static enum x2apic_state_id x2apic_state = X2APIC_OFF;
unsigned long apic_phys;
unsigned long mp_lapic_addr;
unsigned int boot_cpu_physical_apicid = 0xFFFFFFFFu;
u8 boot_cpu_apic_version;
int disable_apic;
int pic_mode;
int smp_found_config;
int apic_verbosity;
unsigned int apic_extnmi = APIC_EXTNMI_BSP;
unsigned int disabled_cpu_apicid = BAD_APICID;
enum apic_intr_mode_id apic_intr_mode = APIC_PIC;
unsigned int num_processors;
unsigned int disabled_cpus;
unsigned int max_physical_apicid;
physid_mask_t phys_cpu_present_map;
int nr_logical_cpuids = 1;
u16 x86_cpu_to_apicid[NR_CPUS];
u16 x86_bios_cpu_apicid[NR_CPUS];
u32 x86_cpu_to_acpiid[NR_CPUS];
unsigned int irq_spurious_count;
unsigned int icr_read_retry_count;

/* Persistent CPU number to APIC id map: a processor that returns gets its old number. */
int cpuid_to_apicid[NR_CPUS];
static bool cpuid_to_apicid_ready;

/* Every slot starts as -1 (no APIC id); filled on first use, before any registration. */
static void cpuid_to_apicid_init(void)
{
	if (cpuid_to_apicid_ready)
		return;
	for (int i = 0; i < NR_CPUS; i++)
		cpuid_to_apicid[i] = -1;
	cpuid_to_apicid_ready = true;
}

extern unsigned int setup_max_cpus;

static atomic_t eilvt_offsets[APIC_EILVT_NR_MAX];

static struct {
	int active;
	unsigned int apic_id, apic_taskpri, apic_ldr, apic_dfr, apic_spiv, apic_lvtt, apic_lvtpc;
	unsigned int apic_lvt0, apic_lvt1, apic_lvterr, apic_tmict, apic_tdcr, apic_thmr, apic_cmci;
} apic_pm_state;

static struct resource lapic_resource = {
	.name = "Local APIC",
	.flags = RES_TYPE_MEM | RES_BUSY,
};

static constexpr u32 MSR_X2APIC_ID = APIC_BASE_MSR + (APIC_ID >> 4);

/* ---- Register access methods of the memory-mapped drivers ---- */

void native_apic_icr_write(u32 low, u32 id)
{
	unsigned long flags;
	local_irq_save(flags);
	apic_write(APIC_ICR2, SET_APIC_DEST_FIELD(id));
	apic_write(APIC_ICR, low);
	local_irq_restore(flags);
}

u64 native_apic_icr_read(void)
{
	u32 icr1 = apic_read(APIC_ICR);
	u32 icr2 = apic_read(APIC_ICR2);
	return icr1 | ((u64)icr2 << 32);
}

void native_apic_wait_icr_idle(void)
{
	while (apic_read(APIC_ICR) & APIC_ICR_BUSY)
		cpu_relax();
}

u32 native_safe_apic_wait_icr_idle(void)
{
	u32 send_status;
	int timeout = 0;
	do {
		send_status = apic_read(APIC_ICR) & APIC_ICR_BUSY;
		if (!send_status)
			break;
		icr_read_retry_count++;
		udelay(100);
	} while (timeout++ < 1000);
	return send_status;
}

int lapic_get_maxlvt(void)
{
	return (int)GET_APIC_MAXLVT(apic_read(APIC_LVR));
}

u32 hard_smp_processor_id(void)
{
	return read_apic_id();
}

bool apic_id_is_primary_thread(unsigned int apicid)
{
	if (smp_num_siblings == 1)
		return true;
	unsigned int mask = (1u << (fls(smp_num_siblings) - 1)) - 1;
	return !(apicid & mask);
}

bool arch_match_cpu_phys_id(int cpu, u64 phys_id)
{
	cpuid_to_apicid_init();
	return phys_id == (u64)cpuid_to_apicid[cpu];
}

/* ---- x2APIC mode ---- */

static bool x2apic_enabled_msr(void)
{
	u64 msr;
	if (!boot_cpu_has(X86_FEATURE_X2APIC))
		return false;
	if (rdmsrl_safe(MSR_IA32_APICBASE, &msr))
		return false;
	return msr & X2APIC_ENABLE;
}

bool x2apic_enabled(void)
{
	return x2apic_enabled_msr();
}

static void __x2apic_enable(void)
{
	static bool logged;
	u64 msr = rdmsrl(MSR_IA32_APICBASE);
	if (msr & X2APIC_ENABLE)
		return;
	wrmsr(MSR_IA32_APICBASE, (u32)(msr | X2APIC_ENABLE), (u32)(msr >> 32));
	if (!logged) {
		logged = true;
		pr_info("x2apic enabled\n");
	}
}

static void __x2apic_disable(void)
{
	static bool logged;
	if (!boot_cpu_has(X86_FEATURE_APIC))
		return;
	u64 msr = rdmsrl(MSR_IA32_APICBASE);
	if (!(msr & X2APIC_ENABLE))
		return;
	/* Disable the APIC first: x2APIC cannot go straight back to xAPIC mode. */
	wrmsr(MSR_IA32_APICBASE, (u32)(msr & ~(X2APIC_ENABLE | XAPIC_ENABLE)), (u32)(msr >> 32));
	wrmsr(MSR_IA32_APICBASE, (u32)(msr & ~X2APIC_ENABLE), (u32)(msr >> 32));
	if (!logged) {
		logged = true;
		pr_info("x2apic disabled\n");
	}
}

void x2apic_setup(void)
{
	if (x2apic_state != X2APIC_ON)
		__x2apic_disable();
	else
		__x2apic_enable();
}

static int __init setup_nox2apic(char *)
{
	if (x2apic_enabled_msr()) {
		u32 apicid = (u32)rdmsrl(MSR_X2APIC_ID);
		if (apicid >= 255) {
			pr_warn("Apicid: %08x, cannot enforce nox2apic\n", apicid);
			return 0;
		}
		pr_warn("x2apic already enabled.\n");
		__x2apic_disable();
	}
	setup_clear_cpu_cap(X86_FEATURE_X2APIC);
	x2apic_state = X2APIC_DISABLED;
	x2apic_mode = 0;
	return 0;
}
early_param("nox2apic", setup_nox2apic);

void __init check_x2apic(void)
{
	if (x2apic_enabled_msr()) {
		pr_info("x2apic: enabled by BIOS, switching to x2apic ops\n");
		x2apic_mode = 1;
		x2apic_state = X2APIC_ON;
	} else if (!boot_cpu_has(X86_FEATURE_X2APIC)) {
		x2apic_state = X2APIC_DISABLED;
	}
}

static void __init x2apic_disable_boot(void)
{
	if (x2apic_state == X2APIC_DISABLED)
		return;
	x2apic_mode = 0;
	bool was_on = x2apic_state == X2APIC_ON;
	x2apic_state = X2APIC_DISABLED;
	if (!was_on)
		return;
	u32 x2apic_id = read_apic_id();
	if (x2apic_id >= 255)
		panic("Cannot disable x2apic, id: %08x\n", x2apic_id);
	__x2apic_disable();
	register_lapic_address(mp_lapic_addr);
}

static void __init x2apic_enable_boot(void)
{
	if (x2apic_state != X2APIC_OFF)
		return;
	x2apic_mode = 1;
	x2apic_state = X2APIC_ON;
	__x2apic_enable();
}

void __init enable_IR_x2apic(void)
{
	if (skip_ioapic_setup) {
		pr_info("Not enabling interrupt remapping due to skipped IO-APIC setup\n");
		return;
	}
	/* No interrupt-remapping hardware is driven: preparation always fails. */
	bool ir_prepared = irq_remapping_prepare() == 0;
	if (!ir_prepared && !boot_cpu_has(X86_FEATURE_X2APIC))
		return;

	int ret = save_ioapic_entries();
	if (ret) {
		pr_info("Saving IO-APIC state failed: %d\n", ret);
		return;
	}
	unsigned long flags;
	local_irq_save(flags);
	legacy_pic->mask_all();
	mask_ioapic_entries();

	int ir_stat = -1;
	if (ir_prepared)
		ir_stat = irq_remapping_enable();
	if (x2apic_state != X2APIC_DISABLED) {
		if (ir_stat != IRQ_REMAP_X2APIC_MODE) {
			if (!x86_init.hyper.x2apic_available()) {
				pr_info("x2apic: IRQ remapping doesn't support X2APIC mode\n");
				x2apic_disable_boot();
				goto out;
			}
			x2apic_set_max_apicid(255);
			x2apic_phys = 1;
		}
		x2apic_enable_boot();
	}
out:
	if (ir_stat < 0)
		restore_ioapic_entries();
	legacy_pic->restore_mask();
	local_irq_restore(flags);
}

/* ---- Mapping ---- */

void register_lapic_address(unsigned long address)
{
	mp_lapic_addr = address;
	if (!x2apic_mode) {
		set_fixmap_nocache(FIX_APIC_BASE, address);
		apic_printk(APIC_VERBOSE, "mapped APIC to %16lx (%16lx)\n",
			    fix_to_virt(FIX_APIC_BASE), address);
		apic_phys = address;
	}
	if (boot_cpu_physical_apicid == 0xFFFFFFFFu) {
		boot_cpu_physical_apicid = read_apic_id();
		boot_cpu_apic_version = (u8)GET_APIC_VERSION(apic_read(APIC_LVR));
	}
}

void __init init_apic_mappings(void)
{
	/* Known-bad microcode makes the TSC-deadline timer unusable: decide before it is chosen. */
	apic_check_deadline_errata();

	if (x2apic_mode) {
		boot_cpu_physical_apicid = read_apic_id();
		return;
	}
	if (!smp_found_config && !boot_cpu_has(X86_FEATURE_APIC)) {
		pr_info("No local APIC present\n");
		pr_info("APIC: disable apic facility\n");
		pr_info("APIC: switched to apic NOOP\n");
		disable_apic = 1;
		apic = &apic_noop;
		return;
	}
	if (!smp_found_config)
		mp_lapic_addr = APIC_DEFAULT_PHYS_BASE;
	unsigned long new_apicid_addr = mp_lapic_addr;
	/* Neither the MADT nor an MP table mapped the page: do it here. */
	if (!acpi_lapic && !smp_found_config)
		register_lapic_address(new_apicid_addr);
	else if (!apic_phys)
		register_lapic_address(new_apicid_addr);

	unsigned int new_apicid = read_apic_id();
	if (boot_cpu_physical_apicid != new_apicid) {
		boot_cpu_physical_apicid = new_apicid;
		boot_cpu_apic_version = (u8)GET_APIC_VERSION(apic_read(APIC_LVR));
	}
}

/* ---- Per-CPU set-up and tear-down ---- */

void clear_local_APIC(void)
{
	if (!x2apic_mode && !apic_phys)
		return;
	int maxlvt = lapic_get_maxlvt();
	u32 v;

	/* Masking an entry with vector 0 could itself raise an error: point the error LVT first. */
	if (maxlvt >= 3)
		apic_write(APIC_LVTERR, ERROR_APIC_VECTOR | APIC_LVT_MASKED);
	v = apic_read(APIC_LVTT);
	apic_write(APIC_LVTT, v | APIC_LVT_MASKED);
	v = apic_read(APIC_LVT0);
	apic_write(APIC_LVT0, v | APIC_LVT_MASKED);
	v = apic_read(APIC_LVT1);
	apic_write(APIC_LVT1, v | APIC_LVT_MASKED);
	if (maxlvt >= 4) {
		v = apic_read(APIC_LVTPC);
		apic_write(APIC_LVTPC, v | APIC_LVT_MASKED);
	}
	if (maxlvt >= 5) {
		v = apic_read(APIC_LVTTHMR);
		apic_write(APIC_LVTTHMR, v | APIC_LVT_MASKED);
	}
	if (maxlvt >= 6) {
		v = apic_read(APIC_LVTCMCI);
		if (!(v & APIC_LVT_MASKED))
			apic_write(APIC_LVTCMCI, v | APIC_LVT_MASKED);
	}
	apic_write(APIC_LVTT, APIC_LVT_MASKED);
	apic_write(APIC_LVT0, APIC_LVT_MASKED);
	apic_write(APIC_LVT1, APIC_LVT_MASKED);
	if (maxlvt >= 3)
		apic_write(APIC_LVTERR, APIC_LVT_MASKED);
	if (maxlvt >= 4)
		apic_write(APIC_LVTPC, APIC_LVT_MASKED);
	if (maxlvt > 3)
		apic_write(APIC_ESR, 0);
	apic_read(APIC_ESR);
}

void apic_soft_disable(void)
{
	clear_local_APIC();
	u32 value = apic_read(APIC_SPIV);
	value &= ~APIC_SPIV_APIC_ENABLED;
	apic_write(APIC_SPIV, value);
}

void disable_local_APIC(void)
{
	if (!x2apic_mode && !apic_phys)
		return;
	apic_soft_disable();
}

void lapic_shutdown(void)
{
	if (!boot_cpu_has(X86_FEATURE_APIC) && !(smp_found_config && !disable_apic))
		return;
	unsigned long flags;
	local_irq_save(flags);
	disable_local_APIC();
	local_irq_restore(flags);
}

void disconnect_bsp_APIC(int virt_wire_setup)
{
	u32 value = apic_read(APIC_SPIV);
	value &= ~APIC_VECTOR_MASK;
	value |= APIC_SPIV_APIC_ENABLED | 0xf;
	apic_write(APIC_SPIV, value);

	if (!virt_wire_setup) {
		value = apic_read(APIC_LVT0);
		value &= ~(APIC_MODE_MASK | APIC_SEND_PENDING | APIC_INPUT_POLARITY | APIC_LVT_REMOTE_IRR |
			   APIC_LVT_LEVEL_TRIGGER | APIC_LVT_MASKED);
		value |= APIC_LVT_REMOTE_IRR | APIC_SEND_PENDING;
		value = SET_APIC_DELIVERY_MODE(value, APIC_MODE_EXTINT);
		apic_write(APIC_LVT0, value);
	} else {
		apic_write(APIC_LVT0, APIC_LVT_MASKED);
	}
	value = apic_read(APIC_LVT1);
	value &= ~(APIC_MODE_MASK | APIC_SEND_PENDING | APIC_INPUT_POLARITY | APIC_LVT_REMOTE_IRR |
		   APIC_LVT_LEVEL_TRIGGER | APIC_LVT_MASKED);
	value |= APIC_LVT_REMOTE_IRR | APIC_SEND_PENDING;
	value = SET_APIC_DELIVERY_MODE(value, APIC_MODE_NMI);
	apic_write(APIC_LVT1, value);
}

void __init init_bsp_APIC(void)
{
	if (smp_found_config || !boot_cpu_has(X86_FEATURE_APIC))
		return;
	clear_local_APIC();
	u32 value = apic_read(APIC_SPIV);
	value &= ~APIC_VECTOR_MASK;
	value |= APIC_SPIV_APIC_ENABLED | APIC_SPIV_FOCUS_DISABLED | SPURIOUS_APIC_VECTOR;
	apic_write(APIC_SPIV, value);
	apic_write(APIC_LVT0, APIC_DM_EXTINT);
	value = APIC_DM_NMI;
	if (apic_extnmi == APIC_EXTNMI_NONE)
		value |= APIC_LVT_MASKED;
	apic_write(APIC_LVT1, value);
}

/* Acknowledge interrupts a previous kernel left in service; 0 when the registers are clean. */
static void apic_pending_intr_clear(void)
{
	unsigned long irr[BITS_TO_LONGS(NR_VECTORS)], isr[BITS_TO_LONGS(NR_VECTORS)];

	for (int pass = 0; pass < 512; pass++) {
		bool irr_pending = false, isr_pending = false;
		memset(irr, 0, sizeof(irr));
		memset(isr, 0, sizeof(isr));
		for (int i = 0; i < APIC_ISR_NR; i++) {
			u32 r = apic_read(APIC_IRR + i * 0x10);
			u32 s = apic_read(APIC_ISR + i * 0x10);
			irr[i / 2] |= (unsigned long)r << ((i & 1) * 32);
			isr[i / 2] |= (unsigned long)s << ((i & 1) * 32);
			irr_pending |= r != 0;
			isr_pending |= s != 0;
		}
		if (isr_pending) {
			/* One EOI per set in-service bit. */
			for (unsigned int n = bitmap_weight(isr, NR_VECTORS); n; n--)
				apic_eoi();
			continue;
		}
		if (!irr_pending)
			return;
		if (pass == 511)
			pr_warn("APIC: Stale IRR: %256pb ISR: %256pb\n", irr, isr);
	}
}

void setup_local_APIC(void)
{
	int cpu = smp_processor_id();

	if (disable_apic) {
		disable_ioapic_support();
		return;
	}
	/* The APIC may still be enabled by a previous kernel. */
	u32 value = apic_read(APIC_SPIV);
	value &= ~APIC_SPIV_APIC_ENABLED;
	apic_write(APIC_SPIV, value);

	/* An unregistered APIC id means the tables and the hardware disagree: go no further. */
	if (!apic->apic_id_registered()) {
		pr_err("APIC: CPU%d APIC id %u is not registered, local APIC left disabled\n", cpu,
		       read_apic_id());
		return;
	}
	if (apic->init_apic_ldr)
		apic->init_apic_ldr();

	value = apic_read(APIC_TASKPRI);
	value &= ~APIC_TPRI_MASK;
	value |= 0x10;
	apic_write(APIC_TASKPRI, value);

	apic_pending_intr_clear();

	value = apic_read(APIC_SPIV);
	value &= ~APIC_VECTOR_MASK;
	value |= APIC_SPIV_APIC_ENABLED | SPURIOUS_APIC_VECTOR;
	apic_write(APIC_SPIV, value);

	perf_events_lapic_init();

	value = apic_read(APIC_LVT0) & APIC_LVT_MASKED;
	if (!cpu && (pic_mode || !value || skip_ioapic_setup)) {
		value = APIC_DM_EXTINT;
		apic_printk(APIC_VERBOSE, "enabled ExtINT on CPU#%d\n", cpu);
	} else {
		value = APIC_DM_EXTINT | APIC_LVT_MASKED;
		apic_printk(APIC_VERBOSE, "masked ExtINT on CPU#%d\n", cpu);
	}
	apic_write(APIC_LVT0, value);

	if ((!cpu && apic_extnmi != APIC_EXTNMI_NONE) || apic_extnmi == APIC_EXTNMI_ALL)
		value = APIC_DM_NMI;
	else
		value = APIC_DM_NMI | APIC_LVT_MASKED;
	apic_write(APIC_LVT1, value);

	if (!cpu)
		cmci_recheck();
}

void lapic_setup_esr(void)
{
	if (apic->disable_esr) {
		pr_info("Leaving ESR disabled.\n");
		return;
	}
	int maxlvt = lapic_get_maxlvt();
	if (maxlvt > 3)
		apic_write(APIC_ESR, 0);
	u32 oldvalue = apic_read(APIC_ESR);
	apic_write(APIC_LVTERR, ERROR_APIC_VECTOR);
	if (maxlvt > 3)
		apic_write(APIC_ESR, 0);
	u32 value = apic_read(APIC_ESR);
	if (value != oldvalue)
		apic_printk(APIC_VERBOSE, "ESR value before enabling vector: 0x%08x  after: 0x%08x\n",
			    oldvalue, value);
}

void apic_ap_setup(void)
{
	setup_local_APIC();
	lapic_setup_esr();
	apic_pm_state.active = 1;
}

void sync_Arb_IDs(void)
{
	if (boot_cpu_data.x86_vendor == X86_VENDOR_AMD || boot_cpu_data.x86_vendor == X86_VENDOR_HYGON ||
	    APIC_XAPIC(boot_cpu_apic_version))
		return;
	apic_wait_icr_idle();
	apic_printk(APIC_DEBUG, KERN_INFO "Synchronizing Arb IDs.\n");
	apic_write(APIC_ICR, APIC_DEST_ALLINC | APIC_INT_LEVELTRIG | APIC_DM_INIT);
}

/* ---- Interrupt mode ---- */

static enum apic_intr_mode_id __init apic_intr_mode_select_one(void)
{
	if (disable_apic) {
		pr_info("APIC disabled via kernel command line\n");
		return APIC_PIC;
	}
	if (!boot_cpu_has(X86_FEATURE_APIC)) {
		disable_apic = 1;
		pr_info("APIC disabled by BIOS\n");
		return APIC_PIC;
	}
	if (!smp_found_config) {
		disable_ioapic_support();
		if (!acpi_lapic) {
			pr_info("APIC: ACPI MADT or MP tables are not detected\n");
			return APIC_VIRTUAL_WIRE_NO_CONFIG;
		}
		return APIC_VIRTUAL_WIRE;
	}
	if (!setup_max_cpus) {
		pr_info("APIC: SMP mode deactivated\n");
		return APIC_SYMMETRIC_IO_NO_ROUTING;
	}
	if (read_apic_id() != boot_cpu_physical_apicid)
		panic("Boot APIC ID in local APIC unexpected (%d vs %d)", read_apic_id(),
		      boot_cpu_physical_apicid);
	return APIC_SYMMETRIC_IO;
}

void __init apic_intr_mode_select(void)
{
	apic_intr_mode = apic_intr_mode_select_one();
}

void __init apic_intr_mode_init(void)
{
	switch (apic_intr_mode) {
	case APIC_PIC:
		pr_info("APIC: Keep in PIC mode(8259)\n");
		return;
	case APIC_VIRTUAL_WIRE:
		pr_info("APIC: Switch to virtual wire mode setup\n");
		default_setup_apic_routing();
		break;
	case APIC_VIRTUAL_WIRE_NO_CONFIG:
		pr_info("APIC: Switch to virtual wire mode setup with no configuration\n");
		default_setup_apic_routing();
		if (apic->set_apic_id)
			apic_write(APIC_ID, apic->set_apic_id(boot_cpu_physical_apicid));
		physids_clear(phys_cpu_present_map);
		physid_set(boot_cpu_physical_apicid, phys_cpu_present_map);
		break;
	case APIC_SYMMETRIC_IO:
		pr_info("APIC: Switch to symmetric I/O mode setup\n");
		default_setup_apic_routing();
		break;
	case APIC_SYMMETRIC_IO_NO_ROUTING:
		pr_info("APIC: Switch to symmetric I/O mode setup in no SMP routine\n");
		break;
	}

	setup_local_APIC();
	enable_IO_APIC();
	lapic_setup_esr();
	apic_pm_state.active = 1;
	irq_remap_enable_fault_handling();
	setup_IO_APIC();
	lapic_update_legacy_vectors();
	/* With the interrupt mode in place, the boot CPU's local timer can take over the tick. */
	x86_init.timers.setup_percpu_clockev();
}

/* ---- Error and spurious interrupts ---- */

extern "C" void smp_error_interrupt(struct pt_regs *)
{
	static const char *const error_interrupt_reason[] = {
		"Send CS error",	"Receive CS error",	    "Send accept error",
		"Receive accept error", "Redirectable IPI",	    "Send illegal vector",
		"Received illegal vector", "Illegal register address",
	};

	irq_enter();
	if (lapic_get_maxlvt() > 3)
		apic_write(APIC_ESR, 0);
	u32 v = apic_read(APIC_ESR);
	apic_eoi();
	atomic_inc(&irq_err_count);

	apic_printk(APIC_DEBUG, KERN_DEBUG "APIC error on CPU%d: %02x", smp_processor_id(), v);
	v &= 0xff;
	for (unsigned int i = 0; v; i++, v >>= 1)
		if (v & 1)
			apic_printk(APIC_DEBUG, KERN_CONT " : %s", error_interrupt_reason[i]);
	apic_printk(APIC_DEBUG, KERN_CONT "\n");
	irq_exit();
}

extern "C" void smp_spurious_interrupt(struct pt_regs *regs)
{
	u8 vector = (u8)~regs->orig_ax;

	irq_enter();
	irq_spurious_count++;
	if (vector == SPURIOUS_APIC_VECTOR) {
		pr_info("Spurious APIC interrupt (vector 0xFF) on CPU#%d, should never happen.\n",
			smp_processor_id());
	} else {
		u32 v = apic_read(APIC_ISR + ((vector & ~0x1f) >> 1));
		if (v & (1u << (vector & 0x1f))) {
			pr_info("Spurious interrupt (vector 0x%02x) on CPU#%d. Acked\n", vector,
				smp_processor_id());
			apic_eoi();
		} else {
			pr_info("Spurious interrupt (vector 0x%02x) on CPU#%d. Not pending!\n", vector,
				smp_processor_id());
		}
	}
	irq_exit();
}

/* ---- Extended LVT ---- */

static bool eilvt_entry_is_changeable(unsigned int old, unsigned int nw)
{
	return (old & APIC_EILVT_MASKED) || (nw == APIC_EILVT_MASKED) ||
	       ((nw & ~APIC_EILVT_MASKED) == old);
}

static unsigned int reserve_eilvt_offset(int offset, unsigned int nw)
{
	if (offset >= APIC_EILVT_NR_MAX)
		return ~0u;
	unsigned int rsvd = (unsigned int)atomic_read(&eilvt_offsets[offset]);
	unsigned int vector;
	do {
		vector = rsvd & ~APIC_EILVT_MASKED;
		if (vector && !eilvt_entry_is_changeable(vector, nw))
			break;
		unsigned int seen = (unsigned int)atomic_cmpxchg(&eilvt_offsets[offset], (int)rsvd, (int)nw);
		if (seen == rsvd) {
			rsvd = nw;
			break;
		}
		rsvd = seen;
	} while (rsvd != nw);

	rsvd &= ~APIC_EILVT_MASKED;
	if (rsvd && rsvd != vector)
		pr_info("LVT offset %d assigned for vector 0x%02x\n", offset, rsvd);
	return nw;
}

int setup_APIC_eilvt(u8 offset, u8 vector, u8 msg_type, u8 mask)
{
	unsigned long reg = APIC_EILVTn(offset);
	unsigned int nw = ((unsigned int)mask << 16) | ((unsigned int)msg_type << 8) | vector;
	unsigned int old = offset < APIC_EILVT_NR_MAX ? apic_read((u32)reg) : 0;

	unsigned int reserved = reserve_eilvt_offset(offset, nw);
	if (reserved != nw || offset >= APIC_EILVT_NR_MAX) {
		if (offset >= APIC_EILVT_NR_MAX)
			reserved = ~0u;
		else
			reserved = (unsigned int)atomic_read(&eilvt_offsets[offset]);
		pr_err("[Firmware Bug]: cpu %d, try to use APIC%lX (LVT offset %d) for vector 0x%x, but the register is already in use for vector 0x%x on another cpu\n",
		       smp_processor_id(), reg, offset, nw, reserved);
		return -EINVAL;
	}
	if (!eilvt_entry_is_changeable(old, nw)) {
		pr_err("[Firmware Bug]: cpu %d, try to use APIC%lX (LVT offset %d) for vector 0x%x, but the register is already in use for vector 0x%x on this cpu\n",
		       smp_processor_id(), reg, offset, nw, old);
		return -EBUSY;
	}
	apic_write((u32)reg, nw);
	return 0;
}

/* ---- Processor registration ---- */

static int allocate_logical_cpuid(int apicid)
{
	for (int i = 0; i < nr_logical_cpuids; i++)
		if (cpuid_to_apicid[i] == apicid)
			return i;
	if (nr_logical_cpuids >= (int)nr_cpu_ids) {
		static bool warned;
		if (!warned) {
			warned = true;
			pr_warn("APIC: NR_CPUS/possible_cpus limit of %u reached. Processor %d/0x%x and the rest are ignored.\n",
				nr_cpu_ids, nr_logical_cpuids, apicid);
		}
		return -EINVAL;
	}
	cpuid_to_apicid[nr_logical_cpuids] = apicid;
	return nr_logical_cpuids++;
}

int generic_processor_info(int apicid, int version)
{
	int cpu;
	cpuid_to_apicid_init();
	bool boot_cpu_detected = physid_isset(boot_cpu_physical_apicid, phys_cpu_present_map);

	if (disabled_cpu_apicid != BAD_APICID && disabled_cpu_apicid != read_apic_id() &&
	    disabled_cpu_apicid == (unsigned int)apicid) {
		int thiscpu = (int)(num_processors + disabled_cpus);
		pr_warn("APIC: Disabling requested cpu. Processor %d/0x%x ignored.\n", thiscpu, apicid);
		disabled_cpus++;
		return -ENODEV;
	}
	if (!boot_cpu_detected && num_processors >= nr_cpu_ids - 1 &&
	    (unsigned int)apicid != boot_cpu_physical_apicid) {
		int thiscpu = (int)(nr_cpu_ids + disabled_cpus - 1);
		pr_warn("APIC: NR_CPUS/possible_cpus limit of %i almost reached. Keeping one slot for boot cpu.  Processor %d/0x%x ignored.\n",
			nr_cpu_ids, thiscpu, apicid);
		disabled_cpus++;
		return -ENODEV;
	}
	if (num_processors >= nr_cpu_ids) {
		int thiscpu = (int)(nr_cpu_ids + disabled_cpus);
		pr_warn("APIC: NR_CPUS/possible_cpus limit of %i reached. Processor %d/0x%x ignored.\n",
			nr_cpu_ids, thiscpu, apicid);
		disabled_cpus++;
		return -EINVAL;
	}

	if ((unsigned int)apicid == boot_cpu_physical_apicid) {
		cpu = 0;
		cpuid_to_apicid[0] = apicid;
	} else {
		cpu = allocate_logical_cpuid(apicid);
		if (cpu < 0) {
			disabled_cpus++;
			return -EINVAL;
		}
	}

	if (version == 0x0) {
		pr_warn("BIOS bug: APIC version is 0 for CPU %d/0x%x, fixing up to 0x10\n", cpu, apicid);
		version = 0x10;
	}
	if (version != boot_cpu_apic_version)
		pr_warn("BIOS bug: APIC version mismatch, boot CPU: %x, CPU %d: version %x\n",
			boot_cpu_apic_version, cpu, version);

	if ((unsigned int)apicid > max_physical_apicid)
		max_physical_apicid = (unsigned int)apicid;
	x86_cpu_to_apicid[cpu] = (u16)apicid;
	x86_bios_cpu_apicid[cpu] = (u16)apicid;
	set_cpu_possible(cpu, true);
	physid_set(apicid, phys_cpu_present_map);
	set_cpu_present(cpu, true);
	num_processors++;
	return cpu;
}

void __init apic_set_eoi_write(void (*eoi_write)(u32 reg, u32 v))
{
	for (unsigned int i = 0; i < apic_probe_count; i++) {
		struct apic *drv = apic_probe_list[i];
		WARN_ON(drv->eoi_write == eoi_write);
		drv->native_eoi_write = drv->eoi_write;
		drv->eoi_write = eoi_write;
	}
}

/* ---- Suspend and resume ---- */

int lapic_suspend(void)
{
	if (!apic_pm_state.active)
		return 0;
	int maxlvt = lapic_get_maxlvt();

	apic_pm_state.apic_id = apic_read(APIC_ID);
	apic_pm_state.apic_taskpri = apic_read(APIC_TASKPRI);
	apic_pm_state.apic_ldr = apic_read(APIC_LDR);
	apic_pm_state.apic_dfr = apic_read(APIC_DFR);
	apic_pm_state.apic_spiv = apic_read(APIC_SPIV);
	apic_pm_state.apic_lvtt = apic_read(APIC_LVTT);
	if (maxlvt >= 4)
		apic_pm_state.apic_lvtpc = apic_read(APIC_LVTPC);
	apic_pm_state.apic_lvt0 = apic_read(APIC_LVT0);
	apic_pm_state.apic_lvt1 = apic_read(APIC_LVT1);
	apic_pm_state.apic_lvterr = apic_read(APIC_LVTERR);
	apic_pm_state.apic_tmict = apic_read(APIC_TMICT);
	apic_pm_state.apic_tdcr = apic_read(APIC_TDCR);
	if (maxlvt >= 5)
		apic_pm_state.apic_thmr = apic_read(APIC_LVTTHMR);
	if (maxlvt >= 6)
		apic_pm_state.apic_cmci = apic_read(APIC_LVTCMCI);

	unsigned long flags;
	local_irq_save(flags);
	disable_local_APIC();
	irq_remapping_disable();
	local_irq_restore(flags);
	return 0;
}

void lapic_resume(void)
{
	if (!apic_pm_state.active)
		return;
	unsigned long flags;
	local_irq_save(flags);

	mask_ioapic_entries();
	legacy_pic->mask_all();

	if (x2apic_mode) {
		__x2apic_enable();
	} else if (boot_cpu_data.x86 >= 6) {
		u64 msr = rdmsrl(MSR_IA32_APICBASE);
		msr &= 0xFFF; /* the low 12 bits stay, the address and the enable bit are rewritten */
		msr |= MSR_IA32_APICBASE_ENABLE | mp_lapic_addr;
		wrmsr(MSR_IA32_APICBASE, (u32)msr, (u32)(msr >> 32));
	}

	int maxlvt = lapic_get_maxlvt();
	apic_write(APIC_LVTERR, ERROR_APIC_VECTOR | APIC_LVT_MASKED);
	apic_write(APIC_ID, apic_pm_state.apic_id);
	apic_write(APIC_DFR, apic_pm_state.apic_dfr);
	apic_write(APIC_LDR, apic_pm_state.apic_ldr);
	apic_write(APIC_TASKPRI, apic_pm_state.apic_taskpri);
	apic_write(APIC_SPIV, apic_pm_state.apic_spiv);
	apic_write(APIC_LVT0, apic_pm_state.apic_lvt0);
	apic_write(APIC_LVT1, apic_pm_state.apic_lvt1);
	if (maxlvt >= 5)
		apic_write(APIC_LVTTHMR, apic_pm_state.apic_thmr);
	if (maxlvt >= 6)
		apic_write(APIC_LVTCMCI, apic_pm_state.apic_cmci);
	if (maxlvt >= 4)
		apic_write(APIC_LVTPC, apic_pm_state.apic_lvtpc);
	apic_write(APIC_LVTT, apic_pm_state.apic_lvtt);
	apic_write(APIC_TDCR, apic_pm_state.apic_tdcr);
	apic_write(APIC_TMICT, apic_pm_state.apic_tmict);
	apic_write(APIC_ESR, 0);
	apic_read(APIC_ESR);
	apic_write(APIC_LVTERR, apic_pm_state.apic_lvterr);
	apic_write(APIC_ESR, 0);
	apic_read(APIC_ESR);

	irq_remapping_reenable(x2apic_mode);
	local_irq_restore(flags);
}

static int __init lapic_insert_resource(void)
{
	if (!apic_phys)
		return -1;
	lapic_resource.start = apic_phys;
	lapic_resource.end = apic_phys + APIC_SIZE - 1;
	return insert_resource(&iomem_resource, &lapic_resource) ? -1 : 0;
}
late_initcall(lapic_insert_resource);

/* ---- Boot options ---- */

static int __init parse_lapic(char *arg)
{
	if (arg && !strncmp(arg, "notscdeadline", 13))
		setup_clear_cpu_cap(X86_FEATURE_TSC_DEADLINE_TIMER);
	return 0;
}
early_param("lapic", parse_lapic);

static int __init setup_disableapic(char *)
{
	disable_apic = 1;
	setup_clear_cpu_cap(X86_FEATURE_APIC);
	return 0;
}
early_param("disableapic", setup_disableapic);

static int __init setup_nolapic(char *arg)
{
	return setup_disableapic(arg);
}
early_param("nolapic", setup_nolapic);

static int __init apic_set_verbosity(char *arg)
{
	if (!arg) {
		skip_ioapic_setup = 0;
		return 0;
	}
	if (!strcmp("debug", arg)) {
		apic_verbosity = APIC_DEBUG;
	} else if (!strcmp("verbose", arg)) {
		apic_verbosity = APIC_VERBOSE;
	} else {
		pr_warn("APIC Verbosity level %s not recognised use apic=verbose or apic=debug\n", arg);
		return -EINVAL;
	}
	return 0;
}
early_param("apic", apic_set_verbosity);

static int __init apic_set_extnmi(char *arg)
{
	if (!arg)
		return -EINVAL;
	if (!strncmp("all", arg, 3)) {
		apic_extnmi = APIC_EXTNMI_ALL;
	} else if (!strncmp("none", arg, 4)) {
		apic_extnmi = APIC_EXTNMI_NONE;
	} else if (!strncmp("bsp", arg, 3)) {
		apic_extnmi = APIC_EXTNMI_BSP;
	} else {
		pr_warn("Unknown external NMI delivery mode `%s' ignored\n", arg);
		return -EINVAL;
	}
	return 0;
}
early_param("apic_extnmi", apic_set_extnmi);

static int __init apic_set_disabled_cpu_apicid(char *arg)
{
	unsigned int id;
	if (!arg || kstrtouint(arg, 0, &id))
		return -EINVAL;
	disabled_cpu_apicid = id;
	return 0;
}
early_param("disable_cpu_apicid", apic_set_disabled_cpu_apicid);
