/*
 * ACPI interrupt services for x86: GSI registration in the PIC and I/O APIC models, GSI and
 * ISA IRQ translation, the SCI's ELCR trigger, processor removal, I/O APIC hot-plug, the ACPI
 * global lock and the early table mappings.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/printk.h>
#include <quarn/errno.h>
#include <quarn/atomic.h>
#include <quarn/cpumask.h>
#include <quarn/mutex.h>
#include <quarn/acpi.h>
#include <quarn/numa.h>
#include <asm/apic.h>
#include <asm/io_apic.h>
#include <asm/i8259.h>
#include <asm/mpspec.h>
#include <asm/hw_irq.h>
#include <asm/io.h>
#include <asm/e820.h>
#include <asm/early_ioremap.h>

struct device;

/* Serialises GSI (un)registration with I/O APIC hot-plug; shared with the boot-time MADT stage. */
extern struct mutex acpi_ioapic_lock;

/* Level-triggered in the 8259 edge/level control registers (one bit per IRQ, 0x4d0/0x4d1). */
static void elcr_set_level_irq(unsigned int irq)
{
	if (irq >= NR_IRQS_LEGACY)
		return;
	u16 port = (u16)(0x4d0 + (irq >> 3));
	u8 val = inb(port);
	if (!(val & (1u << (irq & 7))))
		outb((u8)(val | (1u << (irq & 7))), port);
}

static int acpi_register_gsi_pic(struct device *, u32 gsi, int trigger, int)
{
	if (trigger == ACPI_LEVEL_SENSITIVE)
		elcr_set_level_irq(gsi);
	return (int)gsi;
}

static int acpi_register_gsi_ioapic(struct device *, u32 gsi, int trigger, int polarity)
{
	struct irq_alloc_info info;
	ioapic_set_alloc_attr(&info, NUMA_NO_NODE, trigger == ACPI_EDGE_SENSITIVE ? 0 : 1,
			      polarity == ACPI_ACTIVE_HIGH ? 0 : 1);
	mutex_lock(&acpi_ioapic_lock);
	int irq = mp_map_gsi_to_irq(gsi, PIN_MAP_ALLOCATE, &info);
	mutex_unlock(&acpi_ioapic_lock);
	return irq;
}

static void acpi_unregister_gsi_ioapic(u32 gsi)
{
	mutex_lock(&acpi_ioapic_lock);
	int irq = mp_map_gsi_to_irq(gsi, 0, nullptr);
	if (irq > 0)
		mp_unmap_irq(irq);
	mutex_unlock(&acpi_ioapic_lock);
}

int (*__acpi_register_gsi)(struct device *dev, u32 gsi, int trigger, int polarity) = acpi_register_gsi_pic;
void (*__acpi_unregister_gsi)(u32 gsi);

/* Switches GSI registration to the I/O APIC once the MADT's I/O APIC stage succeeded. */
void acpi_set_irq_model_ioapic(void)
{
	__acpi_register_gsi = acpi_register_gsi_ioapic;
	__acpi_unregister_gsi = acpi_unregister_gsi_ioapic;
}

int acpi_register_gsi(struct device *dev, u32 gsi, int trigger, int polarity)
{
	return __acpi_register_gsi(dev, gsi, trigger, polarity);
}

void acpi_unregister_gsi(u32 gsi)
{
	if (__acpi_unregister_gsi)
		__acpi_unregister_gsi(gsi);
}

int acpi_gsi_to_irq(u32 gsi, unsigned int *irqp)
{
	int trigger, polarity;

	if (acpi_irq_model == ACPI_IRQ_MODEL_PIC) {
		*irqp = gsi;
		return 0;
	}
	int rc = acpi_get_override_irq(gsi, &trigger, &polarity);
	if (rc)
		return rc;
	trigger = trigger ? ACPI_LEVEL_SENSITIVE : ACPI_EDGE_SENSITIVE;
	polarity = polarity ? ACPI_ACTIVE_LOW : ACPI_ACTIVE_HIGH;
	int irq = __acpi_register_gsi(nullptr, gsi, trigger, polarity);
	if (irq < 0)
		return irq;
	*irqp = (unsigned int)irq;
	return 0;
}

int acpi_isa_irq_to_gsi(unsigned int isa_irq, u32 *gsi)
{
	if (isa_irq < (unsigned int)nr_legacy_irqs() && isa_irq_to_gsi[isa_irq] != 0xFFFFFFFFu) {
		*gsi = isa_irq_to_gsi[isa_irq];
		return 0;
	}
	return -1;
}

u16 acpi_sci_elcr_value(u16 old, unsigned int irq, u16 trigger, bool noirq)
{
	u16 mask = (u16)(1u << irq);
	/* ACPI's PCI routing sets the level bits again as it enables each interrupt. */
	u16 nw = noirq ? old : 0;
	if (trigger == 1)
		nw &= (u16)~mask;
	else if (trigger == 3)
		nw |= mask;
	return nw;
}

void __init acpi_pic_sci_set_trigger(unsigned int irq, u16 trigger)
{
	u16 old = (u16)(inb(0x4d0) | (inb(0x4d1) << 8));
	u16 nw = acpi_sci_elcr_value(old, irq, trigger, acpi_noirq);
	if (old == nw)
		return;
	pr_warn("ACPI: setting ELCR to %04x (from %04x)\n", nw, old);
	outb((u8)nw, 0x4d0);
	outb((u8)(nw >> 8), 0x4d1);
}

int acpi_unmap_cpu(int cpu)
{
	x86_cpu_to_apicid[cpu] = BAD_APICID;
	set_cpu_present((unsigned int)cpu, false);
	num_processors--;
	return 0;
}

int acpi_register_ioapic_id(int id, u64 phys_addr, u32 gsi_base)
{
	struct ioapic_domain_cfg cfg = {
		.type = IOAPIC_DOMAIN_DYNAMIC,
		.ops = &mp_ioapic_irqdomain_ops,
		.dev = nullptr,
	};
	if (id < 0)
		return -EINVAL;
	mutex_lock(&acpi_ioapic_lock);
	int ret = mp_register_ioapic(id, (u32)phys_addr, gsi_base, &cfg);
	mutex_unlock(&acpi_ioapic_lock);
	return ret;
}

int acpi_unregister_ioapic_gsi(u32 gsi_base)
{
	mutex_lock(&acpi_ioapic_lock);
	int ret = mp_unregister_ioapic(gsi_base);
	mutex_unlock(&acpi_ioapic_lock);
	return ret;
}

int __acpi_acquire_global_lock(unsigned int *lock)
{
	unsigned int old, nw;
	do {
		old = __atomic_load_n(lock, __ATOMIC_RELAXED);
		nw = ((old & ~3u) + 2) + ((old >> 1) & 1);
	} while (!__atomic_compare_exchange_n(lock, &old, nw, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED));
	return (nw & 3) != 3 ? -1 : 0;
}

int __acpi_release_global_lock(unsigned int *lock)
{
	unsigned int old, nw;
	do {
		old = __atomic_load_n(lock, __ATOMIC_RELAXED);
		nw = old & ~3u;
	} while (!__atomic_compare_exchange_n(lock, &old, nw, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED));
	return (int)(old & 1);
}

void *__init __acpi_map_table(unsigned long phys, unsigned long size)
{
	if (!phys || !size)
		return nullptr;
	return early_memremap(phys, size);
}

void __init __acpi_unmap_table(void *map, unsigned long size)
{
	if (!map || !size)
		return;
	early_memunmap(map, size);
}

void __init arch_reserve_mem_area(acpi_physical_address addr, size_t size)
{
	e820__range_add(addr, size, E820_TYPE_ACPI);
	e820__update_table_print();
}
