/*
 * First interrupt set-up of the boot CPU: the 8259A interrupts get their vectors on CPU 0,
 * the early virtual-wire mode and the legacy PIC are set up, the device and system gates
 * are installed, and interrupt 2 is held as the cascade when no I/O APIC routes interrupts.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bug.h>
#include <quarn/bootsteps.h>
#include <quarn/irq.h>
#include <quarn/irqnr.h>
#include <quarn/interrupt.h>
#include <quarn/acpi.h>
#include <asm/apic.h>
#include <asm/i8259.h>
#include <asm/hw_irq.h>
#include <asm/irq.h>
#include <asm/x86_init.h>
#include <asm/desc.h>

static struct irqaction irq2 = {
	.handler = no_action,
	.flags = IRQF_NO_THREAD,
	.name = "cascade",
};

void __init init_ISA_irqs(void)
{
	struct irq_chip *chip = legacy_pic->chip;

	init_bsp_APIC();
	legacy_pic->init(0);
	for (int i = 0; i < nr_legacy_irqs(); i++)
		irq_set_chip_and_handler(i, chip, handle_level_irq);
}

void __init native_init_IRQ(void)
{
	x86_init.irqs.pre_vector_init();
	idt_setup_apic_and_irq_gates();
	lapic_assign_system_vectors();
	/* Interrupt 2 is the 8259A cascade and must never be given to a device. */
	if (!acpi_ioapic && nr_legacy_irqs())
		(void)setup_irq(2, &irq2);
}

void __init init_IRQ(void)
{
	/* The 8259A interrupts work before any domain allocation. */
	for (int i = 0; i < nr_legacy_irqs(); i++)
		per_cpu(vector_irq, 0)[ISA_IRQ_VECTOR(i)] = irq_to_desc(i);
	BUG_ON(irq_init_percpu_irqstack(smp_processor_id()));
	x86_init.irqs.intr_init();
}
