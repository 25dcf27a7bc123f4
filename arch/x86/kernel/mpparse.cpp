/*
 * MultiProcessor configuration table: finding the floating pointer, checking the table,
 * reading its processors, buses, I/O APICs and interrupt sources into the interrupt-controller
 * code, and the standard default configurations named instead of a table.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/printk.h>
#include <quarn/string.h>
#include <quarn/errno.h>
#include <quarn/bitops.h>
#include <quarn/memblock.h>
#include <quarn/hexdump.h>
#include <quarn/acpi.h>
#include <asm/apic.h>
#include <asm/io_apic.h>
#include <asm/i8259.h>
#include <asm/mpspec.h>
#include <asm/io.h>
#include <asm/early_ioremap.h>
#include <asm/processor.h>
#include <asm/setup.h>
#include <asm/x86_init.h>

bool mpf_found;
unsigned long mpf_base;
int enable_update_mptable;

static int mpf_checksum(const unsigned char *mp, int len)
{
	int sum = 0;
	while (len--)
		sum += *mp++;
	return sum & 0xFF;
}

int default_mpc_apic_id(struct mpc_cpu *m)
{
	return m->apicid;
}

void default_smp_read_mpc_oem(struct mpc_table *)
{
}

void default_mpc_oem_bus_info(struct mpc_bus *m, char *str)
{
	memcpy(str, m->bustype, 6);
	str[6] = 0;
	apic_printk(APIC_VERBOSE, "Bus #%d is %s\n", m->busid, str);
}

static void __init MP_processor_info(struct mpc_cpu *m)
{
	const char *bootup_cpu = "";

	if (!(m->cpuflag & CPU_ENABLED)) {
		disabled_cpus++;
		return;
	}
	int apicid = x86_init.mpparse.mpc_apic_id(m);
	if (m->cpuflag & CPU_BOOTPROCESSOR) {
		bootup_cpu = " (Bootup-CPU)";
		boot_cpu_physical_apicid = m->apicid;
	}
	pr_info("Processor #%d%s\n", m->apicid, bootup_cpu);
	(void)generic_processor_info(apicid, m->apicver);
}

static void __init MP_bus_info(struct mpc_bus *m)
{
	char str[7];
	x86_init.mpparse.mpc_oem_bus_info(m, str);

	__set_bit(m->busid, mp_bus_not_pci);
	if (!strncmp(str, BUSTYPE_ISA, sizeof(BUSTYPE_ISA) - 1)) {
		mp_bus_id_to_type[m->busid] = MP_BUS_ISA;
	} else if (!strncmp(str, BUSTYPE_PCI, sizeof(BUSTYPE_PCI) - 1)) {
		if (x86_init.mpparse.mpc_oem_pci_bus)
			x86_init.mpparse.mpc_oem_pci_bus(m);
		__clear_bit(m->busid, mp_bus_not_pci);
		mp_bus_id_to_type[m->busid] = MP_BUS_PCI;
	} else if (!strncmp(str, BUSTYPE_EISA, sizeof(BUSTYPE_EISA) - 1)) {
		mp_bus_id_to_type[m->busid] = MP_BUS_EISA;
	} else {
		pr_warn("Unknown bustype %s - ignoring\n", str);
	}
}

static void __init MP_ioapic_info(struct mpc_ioapic *m)
{
	struct ioapic_domain_cfg cfg = {
		.type = IOAPIC_DOMAIN_LEGACY,
		.ops = &mp_ioapic_irqdomain_ops,
		.dev = nullptr,
	};
	if (m->flags & MPC_APIC_USABLE)
		(void)mp_register_ioapic(m->apicid, m->apicaddr, gsi_top, &cfg);
}

static void __init MP_lintsrc_info(struct mpc_lintsrc *m)
{
	apic_printk(APIC_VERBOSE,
		    "Lint: type %d, pol %d, trig %d, bus %02x, IRQ %02x, APIC ID %x, APIC LINT %02x\n",
		    m->irqtype, m->irqflag & 3, (m->irqflag >> 2) & 3, m->srcbusid, m->srcbusirq,
		    m->destapic, m->destapiclint);
}

int smp_check_mpc(struct mpc_table *mpc, char *oem, char *str)
{
	if (memcmp(mpc->signature, MPC_SIGNATURE, 4)) {
		pr_err("MPTABLE: bad signature [%c%c%c%c]!\n", mpc->signature[0], mpc->signature[1],
		       mpc->signature[2], mpc->signature[3]);
		return 0;
	}
	/* A length shorter than the header cannot be summed as a table: treat it as a bad sum. */
	if (mpc->length < sizeof(struct mpc_table) || mpf_checksum((unsigned char *)mpc, mpc->length)) {
		pr_err("MPTABLE: checksum error!\n");
		return 0;
	}
	if (mpc->spec != 0x01 && mpc->spec != 0x04) {
		pr_err("MPTABLE: bad table version (%d)!!\n", mpc->spec);
		return 0;
	}
	if (!mpc->lapic) {
		pr_err("MPTABLE: null local APIC address!\n");
		return 0;
	}
	memcpy(oem, mpc->oem, 8);
	oem[8] = 0;
	pr_info("MPTABLE: OEM ID: %s\n", oem);
	memcpy(str, mpc->productid, 12);
	str[12] = 0;
	pr_info("MPTABLE: Product ID: %s\n", str);
	pr_info("MPTABLE: APIC at: 0x%X\n", mpc->lapic);
	return 1;
}

static void __init smp_dump_mptable(struct mpc_table *mpc, unsigned char *mpt)
{
	pr_err("Your mptable is wrong, contact your HW vendor!\n");
	pr_cont("type %x\n", *mpt);
	print_hex_dump(KERN_ERR, "  ", DUMP_PREFIX_ADDRESS, 16, 1, mpc, mpc->length, 1);
}

/*
 * Walks the entries of a checked table. Entries are only read while their whole fixed size
 * lies inside the length the header claims: a short last entry ends the walk like an
 * unknown type does, instead of reading past the table.
 */
int smp_read_mpc(struct mpc_table *mpc, unsigned int early)
{
	char str[16];
	char oem[10];

	if (!smp_check_mpc(mpc, oem, str))
		return 0;
	if (!acpi_lapic)
		register_lapic_address(mpc->lapic);
	if (early)
		return 1;
	if (mpc->oemptr)
		x86_init.mpparse.smp_read_mpc_oem(mpc);

	unsigned char *mpt = (unsigned char *)mpc + sizeof(struct mpc_table);
	unsigned long count = sizeof(struct mpc_table);
	x86_init.mpparse.mpc_record(0);

	while (count < mpc->length) {
		unsigned long size;
		switch (*mpt) {
		case MP_PROCESSOR: size = sizeof(struct mpc_cpu); break;
		case MP_BUS: size = sizeof(struct mpc_bus); break;
		case MP_IOAPIC: size = sizeof(struct mpc_ioapic); break;
		case MP_INTSRC: size = sizeof(struct mpc_intsrc); break;
		case MP_LINTSRC: size = sizeof(struct mpc_lintsrc); break;
		default: size = 0; break;
		}
		if (!size || count + size > mpc->length) {
			smp_dump_mptable(mpc, mpt);
			count = mpc->length;
			break;
		}
		switch (*mpt) {
		case MP_PROCESSOR:
			if (!acpi_lapic)
				MP_processor_info((struct mpc_cpu *)mpt);
			break;
		case MP_BUS:
			MP_bus_info((struct mpc_bus *)mpt);
			break;
		case MP_IOAPIC:
			MP_ioapic_info((struct mpc_ioapic *)mpt);
			break;
		case MP_INTSRC:
			mp_save_irq((struct mpc_intsrc *)mpt);
			break;
		case MP_LINTSRC:
			MP_lintsrc_info((struct mpc_lintsrc *)mpt);
			break;
		}
		mpt += size;
		count += size;
		x86_init.mpparse.mpc_record(1);
	}

	if (!num_processors)
		pr_err("MPTABLE: no processors registered!\n");
	return num_processors;
}

static int __init ELCR_trigger(unsigned int irq)
{
	unsigned int port = 0x4d0 + (irq >> 3);
	return (inb((u16)port) >> (irq & 7)) & 1;
}

void __init construct_default_ioirq_mptable(int mpc_default_type)
{
	struct mpc_intsrc intsrc;
	int ELCR_fallback = 0;

	intsrc.type = MP_INTSRC;
	intsrc.irqflag = MP_IRQTRIG_DEFAULT | MP_IRQPOL_DEFAULT;
	intsrc.srcbus = 0;
	intsrc.dstapic = (unsigned char)mpc_ioapic_id(0);
	intsrc.irqtype = mp_INT;

	if (mpc_default_type == 5) {
		pr_info("ISA/PCI bus type with no IRQ information... falling back to ELCR\n");
		if (ELCR_trigger(0) || ELCR_trigger(1) || ELCR_trigger(2) || ELCR_trigger(13)) {
			pr_err("ELCR contains invalid data... not using ELCR\n");
		} else {
			pr_info("Using ELCR to identify PCI interrupts\n");
			ELCR_fallback = 1;
		}
	}

	for (int i = 0; i < 16; i++) {
		switch (mpc_default_type) {
		case 2:
			if (i == 0 || i == 13)
				continue; /* IRQ0 and IRQ13 are not connected */
			[[fallthrough]];
		default:
			if (i == 2)
				continue; /* IRQ2 is never connected */
		}
		if (ELCR_fallback) {
			if (ELCR_trigger((unsigned int)i))
				intsrc.irqflag = MP_IRQTRIG_LEVEL | MP_IRQPOL_ACTIVE_HIGH;
			else
				intsrc.irqflag = MP_IRQTRIG_DEFAULT | MP_IRQPOL_DEFAULT;
		}
		intsrc.srcbusirq = (unsigned char)i;
		intsrc.dstirq = i ? (unsigned char)i : 2; /* IRQ0 to INTIN2 */
		mp_save_irq(&intsrc);
	}

	intsrc.irqtype = mp_ExtINT;
	intsrc.srcbusirq = 0;
	intsrc.dstirq = 0; /* 8259A to INTIN0 */
	mp_save_irq(&intsrc);
}

static void __init construct_ioapic_table(int mpc_default_type)
{
	struct mpc_ioapic ioapic;
	struct mpc_bus bus;

	bus.type = MP_BUS;
	bus.busid = 0;
	switch (mpc_default_type) {
	default:
		pr_err("???\nUnknown standard configuration %d\n", mpc_default_type);
		[[fallthrough]];
	case 1:
	case 5:
		memcpy(bus.bustype, "ISA   ", 6);
		break;
	case 2:
	case 6:
	case 3:
		memcpy(bus.bustype, "EISA  ", 6);
		break;
	}
	MP_bus_info(&bus);
	if (mpc_default_type > 4) {
		bus.busid = 1;
		memcpy(bus.bustype, "PCI   ", 6);
		MP_bus_info(&bus);
	}

	ioapic.type = MP_IOAPIC;
	ioapic.apicid = 2;
	ioapic.apicver = mpc_default_type > 4 ? 0x10 : 0x01;
	ioapic.flags = MPC_APIC_USABLE;
	ioapic.apicaddr = IO_APIC_DEFAULT_PHYS_BASE;
	MP_ioapic_info(&ioapic);

	construct_default_ioirq_mptable(mpc_default_type);
}

static void __init construct_default_ISA_mptable(int mpc_default_type)
{
	struct mpc_cpu processor;
	struct mpc_lintsrc lintsrc;
	int linttypes[2] = { mp_ExtINT, mp_NMI };

	mp_lapic_addr = APIC_DEFAULT_PHYS_BASE;

	processor.type = MP_PROCESSOR;
	processor.apicver = mpc_default_type > 4 ? 0x10 : 0x01;
	processor.cpuflag = CPU_ENABLED;
	processor.cpufeature = (unsigned int)((boot_cpu_data.x86 << 8) | (boot_cpu_data.x86_model << 4) |
					      boot_cpu_data.x86_stepping);
	processor.featureflag = boot_cpu_data.x86_capability[0];
	processor.reserved[0] = 0;
	processor.reserved[1] = 0;
	for (int i = 0; i < 2; i++) {
		processor.apicid = (unsigned char)i;
		MP_processor_info(&processor);
	}

	construct_ioapic_table(mpc_default_type);

	lintsrc.type = MP_LINTSRC;
	lintsrc.irqflag = MP_IRQTRIG_DEFAULT | MP_IRQPOL_DEFAULT;
	lintsrc.srcbusid = 0;
	lintsrc.srcbusirq = 0;
	lintsrc.destapic = MP_APIC_ALL;
	for (int i = 0; i < 2; i++) {
		lintsrc.irqtype = (unsigned char)linttypes[i];
		lintsrc.destapiclint = (unsigned char)i;
		MP_lintsrc_info(&lintsrc);
	}
}

static unsigned long __init get_mpc_size(unsigned long physptr)
{
	auto *mpc = (struct mpc_table *)early_memremap(physptr, PAGE_SIZE);
	if (!mpc)
		return 0;
	unsigned long size = mpc->length;
	early_memunmap(mpc, PAGE_SIZE);
	apic_printk(APIC_VERBOSE, "  mpc: %lx-%lx\n", physptr, physptr + size);
	return size;
}

static int __init check_physptr(struct mpf_intel *mpf, unsigned int early)
{
	unsigned long size = get_mpc_size(mpf->physptr);
	if (size < sizeof(struct mpc_table))
		size = sizeof(struct mpc_table);
	auto *mpc = (struct mpc_table *)early_memremap(mpf->physptr, size);
	if (!mpc) {
		pr_err("MPTABLE: error mapping MP table\n");
		return -1;
	}
	if (!smp_read_mpc(mpc, early)) {
		smp_found_config = 0;
		pr_err("BIOS bug, MP table errors detected!...\n");
		pr_cont("... disabling SMP support. (tell your hw vendor)\n");
		early_memunmap(mpc, size);
		return -1;
	}
	early_memunmap(mpc, size);
	if (early)
		return -1;

	if (!mp_irq_entries) {
		struct mpc_bus bus;
		pr_err("BIOS bug, no explicit IRQ entries, using default mptable. (tell your hw vendor)\n");
		bus.type = MP_BUS;
		bus.busid = 0;
		memcpy(bus.bustype, "ISA   ", 6);
		MP_bus_info(&bus);
		construct_default_ioirq_mptable(0);
	}
	return 0;
}

void __init default_get_smp_config(unsigned int early)
{
	if (!smp_found_config || !mpf_found)
		return;
	if (acpi_lapic && early)
		return;
	if (acpi_lapic && acpi_ioapic)
		return;

	auto *mpf = (struct mpf_intel *)early_memremap(mpf_base, sizeof(struct mpf_intel));
	if (!mpf) {
		pr_err("MPTABLE: error mapping MP table\n");
		return;
	}
	pr_info("Intel MultiProcessor Specification v1.%d\n", mpf->specification);

	if (mpf->feature1) {
		if (early) {
			mp_lapic_addr = APIC_DEFAULT_PHYS_BASE;
			early_memunmap(mpf, sizeof(*mpf));
			return;
		}
		pr_info("Default MP configuration #%d\n", mpf->feature1);
		construct_default_ISA_mptable(mpf->feature1);
	} else if (mpf->physptr) {
		if (check_physptr(mpf, early)) {
			early_memunmap(mpf, sizeof(*mpf));
			return;
		}
	} else {
		/* Neither a default configuration nor a table: nothing to read. */
		pr_err("MPTABLE: no configuration table, ignored\n");
		smp_found_config = 0;
		early_memunmap(mpf, sizeof(*mpf));
		return;
	}

	if (!early)
		pr_info("Processors: %d\n", num_processors);
	early_memunmap(mpf, sizeof(*mpf));
}

/* The checks a floating pointer must pass; its checksum covers all 16 bytes. */
static bool mpf_valid(const struct mpf_intel *mpf)
{
	return !memcmp(mpf->signature, "_MP_", 4) && mpf->length == 1 &&
	       !mpf_checksum((const unsigned char *)mpf, 16) &&
	       (mpf->specification == 1 || mpf->specification == 4);
}

int __init smp_scan_config(unsigned long base, unsigned long length)
{
	apic_printk(APIC_VERBOSE, "Scan for SMP in [mem %#010lx-%#010lx]\n", base, base + length - 1);
	auto *area = (unsigned char *)early_memremap(base, length);
	if (!area)
		return 0;
	for (unsigned long off = 0; off + 16 <= length; off += 16) {
		auto *mpf = (struct mpf_intel *)(area + off);
		if (!mpf_valid(mpf))
			continue;
		unsigned long addr = base + off;
		unsigned int physptr = mpf->physptr;
		early_memunmap(area, length);
		smp_found_config = 1;
		mpf_base = addr;
		mpf_found = true;
		pr_info("found SMP MP-table at [mem %#010lx-%#010lx]\n", addr, addr + 15);
		memblock_reserve(addr, 16);
		if (physptr)
			memblock_reserve(physptr, get_mpc_size(physptr));
		return 1;
	}
	early_memunmap(area, length);
	return 0;
}

void __init default_find_smp_config(void)
{
	if (smp_scan_config(0x0, 0x400) || smp_scan_config(639 * 0x400, 0x400) ||
	    smp_scan_config(0xF0000, 0x10000))
		return;
	/* The extended BIOS data area: its segment is the word at 0x40e. */
	u16 *bda = (u16 *)early_memremap(0x40e, 2);
	unsigned long address = 0;
	if (bda) {
		address = (unsigned long)*bda << 4;
		early_memunmap(bda, 2);
	}
	if (address)
		smp_scan_config(address, 0x400);
}

void __init e820__memblock_alloc_reserved_mpc_new(void)
{
	/* Rewriting the table for a later kernel is not offered ("update_mptable" is not parsed). */
}

void __init early_reserve_e820_mpc_new(void)
{
	e820__memblock_alloc_reserved_mpc_new();
}
