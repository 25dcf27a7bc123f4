/* x86 ACPI boot glue: reads the FADT, MADT, HPET and BOOT tables at start-up and records what they say. */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/printk.h>
#include <quarn/string.h>
#include <quarn/errno.h>
#include <quarn/bootsteps.h>
#include <quarn/acpi.h>
#include <asm/setup.h>
#include <asm/x86_init.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include <asm/apic.h>
#include <asm/io_apic.h>
#include <asm/i8259.h>
#include <asm/mpspec.h>
#include <quarn/mutex.h>
#include <quarn/memblock.h>
#include <quarn/ioport.h>
#include <asm/hpet.h>

int acpi_disabled;
int acpi_noirq;
int acpi_pci_disabled;
int acpi_force;
int acpi_strict;
int acpi_lapic;
int acpi_ioapic;
enum acpi_irq_model_id acpi_irq_model = ACPI_IRQ_MODEL_PIC;
u64 acpi_lapic_addr = 0xFEE00000;
u8 acpi_sci_flags;
u32 acpi_sci_override_gsi = 0xFFFFFFFF;
int acpi_skip_timer_override;
int acpi_use_timer_override;
int acpi_fix_pin2_polarity;
int acpi_disable_cmcff;
int sbf_port = -1;
struct acpi_madt_summary acpi_madt_summary;
static struct resource *hpet_res;
/* ISA interrupt to GSI; 0xFFFFFFFF when another ISA interrupt took this one's GSI. */
u32 isa_irq_to_gsi[16] = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 };
/* Serialises I/O APIC registration and GSI mapping. */
DEFINE_MUTEX(acpi_ioapic_lock);

/* Upper bound of the override and NMI-source walks: they run before nr_irqs is sized. */
static constexpr unsigned int acpi_irq_walk_max = 256;

static int __init parse_acpi(char *arg)
{
	if (!arg)
		return -EINVAL;
	if (!strcmp(arg, "off")) {
		disable_acpi();
	} else if (!strcmp(arg, "force")) {
		acpi_force = 1;
		acpi_disabled = 0;
	} else if (!strcmp(arg, "strict")) {
		acpi_strict = 1;
	} else if (!strcmp(arg, "rsdt")) {
		acpi_gbl_do_not_use_xsdt = true;
	} else if (!strcmp(arg, "noirq")) {
		acpi_noirq = 1;
	} else if (!strcmp(arg, "copy_dsdt")) {
		/* Nothing to copy: the layer does not load the DSDT. */
	} else if (!strcmp(arg, "nocmcff")) {
		acpi_disable_cmcff = 1;
	} else {
		return -EINVAL;
	}
	return 0;
}
early_param("acpi", parse_acpi);

static int __init parse_acpi_skip_timer_override(char *)
{
	acpi_skip_timer_override = 1;
	return 0;
}
early_param("acpi_skip_timer_override", parse_acpi_skip_timer_override);

static int __init parse_acpi_use_timer_override(char *)
{
	acpi_use_timer_override = 1;
	return 0;
}
early_param("acpi_use_timer_override", parse_acpi_use_timer_override);

static int __init setup_acpi_sci(char *s)
{
	if (!s)
		return -EINVAL;
	if (!strcmp(s, "edge"))
		acpi_sci_flags = (u8)((acpi_sci_flags & ~ACPI_MADT_TRIGGER_MASK) | (1u << 2));
	else if (!strcmp(s, "level"))
		acpi_sci_flags = (u8)((acpi_sci_flags & ~ACPI_MADT_TRIGGER_MASK) | (3u << 2));
	else if (!strcmp(s, "high"))
		acpi_sci_flags = (u8)((acpi_sci_flags & ~ACPI_MADT_POLARITY_MASK) | 1u);
	else if (!strcmp(s, "low"))
		acpi_sci_flags = (u8)((acpi_sci_flags & ~ACPI_MADT_POLARITY_MASK) | 3u);
	else
		return -EINVAL;
	return 0;
}
early_param("acpi_sci", setup_acpi_sci);

/* ---- Table handlers ---- */

int acpi_parse_madt(struct acpi_table_header *table)
{
	if (!boot_cpu_has(X86_FEATURE_APIC))
		return -EINVAL;
	if (!table) {
		pr_warn("ACPI: Unable to map MADT\n");
		return -ENODEV;
	}
	auto *madt = (struct acpi_table_madt *)table;
	if (table->length < sizeof(*madt))
		return -EINVAL;
	if (madt->address) {
		acpi_lapic_addr = madt->address;
		pr_debug("ACPI: Local APIC address 0x%08x\n", madt->address);
	}
	acpi_madt_summary.lapic_addr = acpi_lapic_addr;
	return 0;
}

/* The FADT fields come from acpi_gbl_FADT: fields past the firmware's revision read as 0. */
int acpi_parse_fadt(struct acpi_table_header *)
{
	const struct acpi_table_fadt *f = &acpi_gbl_FADT;

	if (!(f->boot_flags & ACPI_FADT_LEGACY_DEVICES)) {
		pr_debug("ACPI: no legacy devices present\n");
		x86_platform.legacy.devices.pnpbios = 0;
	}
	if (f->header.revision >= 3 && !(f->boot_flags & ACPI_FADT_8042) &&
	    x86_platform.legacy.i8042 != X86_LEGACY_I8042_PLATFORM_ABSENT) {
		pr_debug("ACPI: i8042 controller is absent\n");
		x86_platform.legacy.i8042 = X86_LEGACY_I8042_FIRMWARE_ABSENT;
	}
	if (f->boot_flags & ACPI_FADT_NO_CMOS_RTC) {
		pr_debug("ACPI: not registering RTC platform device\n");
		x86_platform.legacy.rtc = 0;
	}
	if (f->boot_flags & ACPI_FADT_NO_VGA) {
		pr_debug("ACPI: probing for VGA not safe\n");
		x86_platform.legacy.no_vga = 1;
	}

	if (f->header.revision >= 3) {
		if (f->xpm_timer_block.space_id != ACPI_ADR_SPACE_SYSTEM_IO)
			return 0;
		pmtmr_ioport = (u32)f->xpm_timer_block.address;
		if (!pmtmr_ioport)
			pmtmr_ioport = f->pm_timer_block;
	} else {
		pmtmr_ioport = f->pm_timer_block;
	}
	if (pmtmr_ioport)
		pr_info("ACPI: PM-Timer IO Port: %#x\n", pmtmr_ioport);
	return 0;
}

int acpi_parse_hpet(struct acpi_table_header *table)
{
	auto *hpet_tbl = (struct acpi_table_hpet *)table;

	if (table->length < __builtin_offsetof(struct acpi_table_hpet, sequence) + 1) {
		pr_warn("ACPI: HPET table too short\n");
		return -EINVAL;
	}
	if (hpet_tbl->address.space_id != ACPI_ADR_SPACE_SYSTEM_MEMORY) {
		pr_warn("ACPI: HPET timers must be located in memory.\n");
		return -1;
	}
	hpet_address = hpet_tbl->address.address;
	hpet_blockid = hpet_tbl->sequence;
	if (!hpet_address) {
		pr_warn("ACPI: HPET id: %#x base: %#lx is invalid\n", hpet_tbl->id,
			(unsigned long)hpet_address);
		return 0;
	}
	if (hpet_address == 0xFED0000000000000ULL) {
		if (!hpet_force_user) {
			pr_warn("ACPI: HPET id: %#x base: 0xfed0000000000000 is bogus\n try hpet=force on the kernel command line to fix it up to 0xfed00000.\n",
				hpet_tbl->id);
			hpet_address = 0;
			return 0;
		}
		pr_warn("ACPI: HPET id: %#x base: 0xfed0000000000000 fixed up to 0xfed00000.\n", hpet_tbl->id);
		hpet_address >>= 32;
	}
	pr_info("ACPI: HPET id: %#x base: %#lx\n", hpet_tbl->id, (unsigned long)hpet_address);

	/* The HPET's memory resource: a record followed by its name, inserted at the late level. */
	constexpr size_t name_len = 9;
	size_t sz = sizeof(struct resource) + name_len;
	auto *res = (struct resource *)memblock_alloc(sz, SMP_CACHE_BYTES);
	if (!res)
		panic("%s: Failed to allocate %zu bytes\n", __func__, sz);
	char *name = (char *)res + sizeof(struct resource);
	snprintf(name, name_len, "HPET %u", hpet_tbl->sequence);
	res->name = name;
	res->flags = RES_TYPE_MEM;
	res->start = hpet_address;
	res->end = hpet_address + 1023;
	hpet_res = res;
	return 0;
}

static int __init hpet_insert_resource(void)
{
	if (!hpet_res)
		return 1;
	return insert_resource(&iomem_resource, hpet_res);
}
late_initcall(hpet_insert_resource);

static int __init acpi_parse_sbf(struct acpi_table_header *table)
{
	if (table->length < sizeof(struct acpi_table_boot) - 3)
		return -EINVAL;
	sbf_port = ((struct acpi_table_boot *)table)->cmos_index;
	return 0;
}

/* ---- MADT entry handlers ---- */

static int acpi_parse_lapic(union acpi_subtable_headers *header, const unsigned long end)
{
	auto *p = (struct acpi_madt_local_apic *)header;
	if (!acpi_entry_ok(p, sizeof(*p), end))
		return -EINVAL;
	acpi_table_print_madt_entry(&header->common);
	if (p->id == 0xff)
		return 0;
	struct acpi_madt_summary *s = &acpi_madt_summary;
	if (s->nr_lapics < ACPI_MADT_MAX_LAPICS)
		s->lapic[s->nr_lapics++] = { p->id, p->processor_id, (p->lapic_flags & ACPI_MADT_ENABLED) != 0 };
	(void)acpi_register_lapic(p->id, p->processor_id, p->lapic_flags & ACPI_MADT_ENABLED);
	return 0;
}

static int acpi_parse_x2apic(union acpi_subtable_headers *header, const unsigned long end)
{
	auto *p = (struct acpi_madt_local_x2apic *)header;
	if (!acpi_entry_ok(p, sizeof(*p), end))
		return -EINVAL;
	acpi_table_print_madt_entry(&header->common);
	if (p->local_apic_id == 0xffffffff)
		return 0;
	struct acpi_madt_summary *s = &acpi_madt_summary;
	if (s->nr_lapics < ACPI_MADT_MAX_LAPICS)
		s->lapic[s->nr_lapics++] = { p->local_apic_id, p->uid, (p->lapic_flags & ACPI_MADT_ENABLED) != 0 };
	(void)acpi_register_lapic((int)p->local_apic_id, p->uid, p->lapic_flags & ACPI_MADT_ENABLED);
	return 0;
}

static int acpi_parse_sapic(union acpi_subtable_headers *header, const unsigned long end)
{
	auto *p = (struct acpi_madt_local_sapic *)header;
	if (!acpi_entry_ok(p, 17, end))
		return -EINVAL;
	acpi_table_print_madt_entry(&header->common);
	(void)acpi_register_lapic((p->id << 8) | p->eid, p->processor_id, p->lapic_flags & ACPI_MADT_ENABLED);
	return 0;
}

static int acpi_parse_lapic_addr_ovr(union acpi_subtable_headers *header, const unsigned long end)
{
	auto *p = (struct acpi_madt_local_apic_override *)header;
	if (!acpi_entry_ok(p, sizeof(*p), end))
		return -EINVAL;
	acpi_table_print_madt_entry(&header->common);
	acpi_lapic_addr = p->address;
	acpi_madt_summary.lapic_addr = p->address;
	return 0;
}

static int acpi_parse_lapic_nmi(union acpi_subtable_headers *header, const unsigned long end)
{
	auto *p = (struct acpi_madt_local_apic_nmi *)header;
	if (!acpi_entry_ok(p, sizeof(*p), end))
		return -EINVAL;
	acpi_table_print_madt_entry(&header->common);
	acpi_madt_summary.nr_lapic_nmis++;
	if (p->lint != 1)
		pr_warn("ACPI: NMI not connected to LINT 1!\n");
	return 0;
}

static int acpi_parse_x2apic_nmi(union acpi_subtable_headers *header, const unsigned long end)
{
	auto *p = (struct acpi_madt_local_x2apic_nmi *)header;
	if (!acpi_entry_ok(p, sizeof(*p), end))
		return -EINVAL;
	acpi_table_print_madt_entry(&header->common);
	acpi_madt_summary.nr_lapic_nmis++;
	if (p->lint != 1)
		pr_warn("ACPI: NMI not connected to LINT 1!\n");
	return 0;
}

static int acpi_parse_ioapic(union acpi_subtable_headers *header, const unsigned long end)
{
	auto *p = (struct acpi_madt_io_apic *)header;
	if (!acpi_entry_ok(p, sizeof(*p), end))
		return -EINVAL;
	acpi_table_print_madt_entry(&header->common);
	struct acpi_madt_summary *s = &acpi_madt_summary;
	if (s->nr_ioapics < ACPI_MADT_MAX_IOAPICS)
		s->ioapic[s->nr_ioapics++] = { p->id, p->address, p->global_irq_base };
	struct ioapic_domain_cfg cfg = {
		.type = IOAPIC_DOMAIN_DYNAMIC,
		.ops = &mp_ioapic_irqdomain_ops,
		.dev = nullptr,
	};
	if (p->global_irq_base < (u32)nr_legacy_irqs())
		cfg.type = IOAPIC_DOMAIN_LEGACY;
	(void)mp_register_ioapic(p->id, p->address, p->global_irq_base, &cfg);
	return 0;
}

static int acpi_parse_int_src_ovr(union acpi_subtable_headers *header, const unsigned long end)
{
	auto *p = (struct acpi_madt_interrupt_override *)header;
	if (!acpi_entry_ok(p, sizeof(*p), end))
		return -EINVAL;
	acpi_table_print_madt_entry(&header->common);
	struct acpi_madt_summary *s = &acpi_madt_summary;
	if (s->nr_overrides < ACPI_MADT_MAX_OVERRIDES)
		s->override[s->nr_overrides++] = { p->bus, p->source_irq, p->global_irq, p->inti_flags };

	u8 pol = p->inti_flags & ACPI_MADT_POLARITY_MASK;
	u8 trig = (p->inti_flags & ACPI_MADT_TRIGGER_MASK) >> 2;
	if (p->source_irq == acpi_gbl_FADT.sci_interrupt) {
		acpi_sci_ioapic_setup(p->source_irq, pol, trig, p->global_irq);
		return 0;
	}
	if (p->source_irq == 0) {
		if (acpi_skip_timer_override) {
			pr_warn("ACPI: BIOS IRQ0 override ignored.\n");
			return 0;
		}
		if (p->global_irq == 2 && acpi_fix_pin2_polarity && pol) {
			p->inti_flags &= (u16)~ACPI_MADT_POLARITY_MASK;
			pol = 0;
			pr_warn("ACPI: BIOS IRQ0 pin2 override: forcing polarity to high active.\n");
		}
	}
	mp_override_legacy_irq(p->source_irq, pol, trig, p->global_irq);
	return 0;
}

static int acpi_parse_nmi_src(union acpi_subtable_headers *header, const unsigned long end)
{
	auto *p = (struct acpi_madt_nmi_source *)header;
	if (!acpi_entry_ok(p, sizeof(*p), end))
		return -EINVAL;
	acpi_table_print_madt_entry(&header->common);
	acpi_madt_summary.nr_nmi_sources++;
	return 0;
}

/* ---- Registration with the interrupt-controller code ---- */

int acpi_register_lapic(int id, u32 acpiid, u8 enabled)
{
	if (id >= MAX_LOCAL_APIC) {
		pr_info("ACPI: skipped apicid that is too big\n");
		return -EINVAL;
	}
	if (!enabled) {
		++disabled_cpus;
		return -EINVAL;
	}
	int ver = boot_cpu_physical_apicid != 0xFFFFFFFFu ? boot_cpu_apic_version : 0;
	int cpu = generic_processor_info(id, ver);
	if (cpu >= 0)
		x86_cpu_to_acpiid[cpu] = acpiid;
	return cpu;
}

static int mp_register_ioapic_irq(u8 bus_irq, u8 polarity, u8 trigger, u32 gsi)
{
	int ioapic = mp_find_ioapic(gsi);
	if (ioapic < 0) {
		pr_warn("Failed to find ioapic for gsi : %u\n", gsi);
		return ioapic;
	}
	int pin = mp_find_ioapic_pin(ioapic, gsi);
	struct mpc_intsrc mp_irq = {
		.type = MP_INTSRC,
		.irqtype = mp_INT,
		.irqflag = (unsigned short)((trigger << 2) | polarity),
		.srcbus = MP_ISA_BUS,
		.srcbusirq = bus_irq,
		.dstapic = (unsigned char)mpc_ioapic_id(ioapic),
		.dstirq = (unsigned char)pin,
	};
	mp_save_irq(&mp_irq);
	return 0;
}

void mp_override_legacy_irq(u8 bus_irq, u8 polarity, u8 trigger, u32 gsi)
{
	if (bus_irq >= NR_IRQS_LEGACY) {
		pr_warn("Invalid bus_irq %u for legacy override\n", bus_irq);
		return;
	}
	/* The timer is always edge-triggered. */
	if (bus_irq == 0 && trigger == 3)
		trigger = 1;
	if (mp_register_ioapic_irq(bus_irq, polarity, trigger, gsi) < 0)
		return;
	/* The ISA interrupt whose GSI was taken has none of its own any more. */
	if (gsi < (u32)nr_legacy_irqs() && isa_irq_to_gsi[gsi] == gsi)
		isa_irq_to_gsi[gsi] = 0xFFFFFFFFu;
	isa_irq_to_gsi[bus_irq] = gsi;
}

__weak void acpi_penalize_sci_irq(int, int, int)
{
}

void acpi_sci_ioapic_setup(u8 bus_irq, u16 polarity, u16 trigger, u32 gsi)
{
	if (trigger == 0)
		trigger = 3;
	if (polarity == 0)
		polarity = 3;
	if (acpi_sci_flags & ACPI_MADT_TRIGGER_MASK)
		trigger = (u16)((acpi_sci_flags & ACPI_MADT_TRIGGER_MASK) >> 2);
	if (acpi_sci_flags & ACPI_MADT_POLARITY_MASK)
		polarity = acpi_sci_flags & ACPI_MADT_POLARITY_MASK;
	if (bus_irq < NR_IRQS_LEGACY)
		mp_override_legacy_irq(bus_irq, (u8)polarity, (u8)trigger, gsi);
	else
		(void)mp_register_ioapic_irq(bus_irq, (u8)polarity, (u8)trigger, gsi);
	acpi_penalize_sci_irq(bus_irq, trigger, polarity);
	acpi_sci_override_gsi = gsi;
}

/* Identity sources for the ISA interrupts no override described. */
static void __init mp_config_acpi_legacy_irqs(void)
{
	mp_bus_id_to_type[MP_ISA_BUS] = MP_BUS_ISA;
	__set_bit(MP_ISA_BUS, mp_bus_not_pci);
	pr_debug("Bus #%d is ISA (nIRQs: %d)\n", MP_ISA_BUS, nr_legacy_irqs());

	for (int i = 0; i < nr_legacy_irqs(); i++) {
		u32 gsi = isa_irq_to_gsi[i];
		if (gsi == 0xFFFFFFFFu)
			continue;
		int ioapic = mp_find_ioapic(gsi);
		if (ioapic < 0)
			continue;
		int pin = mp_find_ioapic_pin(ioapic, gsi);
		u8 dstapic = (u8)mpc_ioapic_id(ioapic);
		bool used = false;
		for (int idx = 0; idx < mp_irq_entries; idx++) {
			struct mpc_intsrc *irq = mp_irqs + idx;
			if (irq->srcbus == MP_ISA_BUS && irq->srcbusirq == i) {
				used = true;
				break;
			}
			if (irq->dstapic == dstapic && irq->dstirq == pin) {
				used = true;
				break;
			}
		}
		if (used) {
			pr_debug("ACPI: IRQ%d used by override.\n", i);
			continue;
		}
		struct mpc_intsrc mp_irq = {
			.type = MP_INTSRC,
			.irqtype = mp_INT,
			.irqflag = 0,
			.srcbus = MP_ISA_BUS,
			.srcbusirq = (unsigned char)i,
			.dstapic = dstapic,
			.dstirq = (unsigned char)pin,
		};
		mp_save_irq(&mp_irq);
	}
}

void __init acpi_generic_reduced_hw_init(void)
{
	x86_init.timers.timer_init = x86_init_noop;
	x86_init.irqs.pre_vector_init = x86_init_noop;
	legacy_pic = &null_legacy_pic;
}

/* ---- The MADT stages ---- */

static int acpi_parse_madt_lapic_entries(void)
{
	int count = acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_SAPIC, acpi_parse_sapic, 32768);
	if (!count) {
		struct acpi_subtable_proc procs[2] = {
			{ ACPI_MADT_TYPE_LOCAL_APIC, acpi_parse_lapic, 0 },
			{ ACPI_MADT_TYPE_LOCAL_X2APIC, acpi_parse_x2apic, 0 },
		};
		int ret = acpi_table_parse_entries_array(ACPI_SIG_MADT, sizeof(struct acpi_table_madt),
							 procs, 2, 32768);
		if (ret < 0) {
			pr_err("ACPI: Error parsing LAPIC/X2APIC entries\n");
			return ret;
		}
		if (!procs[0].count && !procs[1].count) {
			pr_err("ACPI: No LAPIC entries present\n");
			return -ENODEV;
		}
	} else if (count < 0) {
		pr_err("ACPI: Error parsing LAPIC entry\n");
		return count;
	}

	int x2count = acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_X2APIC_NMI, acpi_parse_x2apic_nmi, 0);
	count = acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_APIC_NMI, acpi_parse_lapic_nmi, 0);
	if (x2count < 0 || count < 0) {
		pr_err("ACPI: Error parsing LAPIC NMI entry\n");
		/* A malformed entry in either walk is the table's fault, whichever walk saw it. */
		return count < 0 ? count : x2count;
	}
	return 0;
}

static int acpi_parse_madt_ioapic_entries(void)
{
	if (acpi_disabled || acpi_noirq)
		return -ENODEV;
	if (!boot_cpu_has(X86_FEATURE_APIC))
		return -ENODEV;
	if (skip_ioapic_setup) {
		pr_info("ACPI: Skipping IOAPIC probe due to 'noapic' option.\n");
		return -ENODEV;
	}

	int count = acpi_table_parse_madt(ACPI_MADT_TYPE_IO_APIC, acpi_parse_ioapic, ACPI_MADT_MAX_IOAPICS * 8);
	if (!count) {
		pr_err("ACPI: No IOAPIC entries present\n");
		return -ENODEV;
	} else if (count < 0) {
		pr_err("ACPI: Error parsing IOAPIC entry\n");
		return count;
	}
	count = acpi_table_parse_madt(ACPI_MADT_TYPE_INTERRUPT_OVERRIDE, acpi_parse_int_src_ovr, acpi_irq_walk_max);
	if (count < 0) {
		pr_err("ACPI: Error parsing interrupt source overrides entry\n");
		return count;
	}
	if (acpi_sci_override_gsi == 0xFFFFFFFF && !acpi_gbl_reduced_hardware)
		acpi_sci_ioapic_setup((u8)acpi_gbl_FADT.sci_interrupt, 0, 0, acpi_gbl_FADT.sci_interrupt);
	mp_config_acpi_legacy_irqs();
	count = acpi_table_parse_madt(ACPI_MADT_TYPE_NMI_SOURCE, acpi_parse_nmi_src, acpi_irq_walk_max);
	if (count < 0) {
		pr_err("ACPI: Error parsing NMI SRC entry\n");
		return count;
	}
	return 0;
}

int acpi_parse_madt_entries(void)
{
	memset(&acpi_madt_summary, 0, sizeof(acpi_madt_summary));
	if (acpi_table_parse(ACPI_SIG_MADT, acpi_parse_madt)) {
		if (smp_found_config) {
			pr_warn("ACPI: No APIC-table, disabling MPS\n");
			smp_found_config = 0;
		}
		return -ENODEV;
	}
	if (!boot_cpu_has(X86_FEATURE_APIC))
		return -ENODEV;

	int error = acpi_parse_madt_lapic_entries();
	if (!error) {
		acpi_lapic = 1;
		mutex_lock(&acpi_ioapic_lock);
		error = acpi_parse_madt_ioapic_entries();
		mutex_unlock(&acpi_ioapic_lock);
		if (!error) {
			acpi_irq_model = ACPI_IRQ_MODEL_IOAPIC;
			acpi_set_irq_model_ioapic();
			acpi_ioapic = 1;
			smp_found_config = 1;
		}
	}
	if (error == -EINVAL) {
		pr_err("ACPI: Invalid BIOS MADT, disabling ACPI\n");
		disable_acpi();
	}
	return error;
}

/* ---- Start-up steps ---- */

void __init acpi_boot_table_init(void)
{
	if (acpi_disabled)
		return;
	if (acpi_locate_initial_tables())
		disable_acpi();
	else
		acpi_reserve_initial_tables();
}

int __init early_acpi_boot_init(void)
{
	if (acpi_disabled)
		return 1;

	acpi_table_init_complete();
	acpi_table_parse(ACPI_SIG_BOOT, acpi_parse_sbf);

	if (!acpi_table_parse(ACPI_SIG_MADT, acpi_parse_madt) && boot_cpu_has(X86_FEATURE_APIC)) {
		int count = acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_APIC_OVERRIDE,
						  acpi_parse_lapic_addr_ovr, 0);
		if (count < 0) {
			pr_err("ACPI: Error parsing LAPIC address override entry\n");
			if (count == -EINVAL) {
				pr_err("ACPI: Invalid BIOS MADT, disabling ACPI\n");
				disable_acpi();
				return 1;
			}
		} else {
			register_lapic_address((unsigned long)acpi_lapic_addr);
			/* The override walk's count is its result: only without one is the MADT whole here. */
			if (!count) {
				acpi_lapic = 1;
				smp_found_config = 1;
			}
		}
	}

	if (acpi_gbl_reduced_hardware && x86_init.acpi.reduced_hw_early_init)
		x86_init.acpi.reduced_hw_early_init();
	return 0;
}

int __init acpi_boot_init(void)
{
	if (acpi_disabled)
		return 1;

	acpi_table_parse(ACPI_SIG_BOOT, acpi_parse_sbf);
	acpi_table_parse(ACPI_SIG_FADT, acpi_parse_fadt);

	(void)acpi_parse_madt_entries();
	if (acpi_lapic && acpi_ioapic)
		pr_info("Using ACPI (MADT) for SMP configuration information\n");
	else if (acpi_lapic)
		pr_info("Using ACPI for processor (LAPIC) configuration information\n");

	acpi_table_parse(ACPI_SIG_HPET, acpi_parse_hpet);
	if (!acpi_noirq)
		x86_init.pci.init = pci_acpi_init;
	return 0;
}
