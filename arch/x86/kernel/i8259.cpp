/*
 * The cascaded 8259A PICs: masking, acknowledge with the spurious-interrupt check,
 * initialisation (with or without auto-EOI), the probe that falls back to a null PIC,
 * and suspend/resume of the edge/level control registers.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/printk.h>
#include <quarn/delay.h>
#include <quarn/spinlock.h>
#include <quarn/atomic.h>
#include <quarn/irq.h>
#include <quarn/interrupt.h>
#include <asm/io.h>
#include <asm/i8259.h>
#include <asm/apic.h>
#include <asm/io_apic.h>
#include <asm/irq.h>

DEFINE_RAW_SPINLOCK(i8259A_lock);

/* Bit i set: interrupt i masked. Low byte is the master's mask register, next byte the slave's. */
unsigned int cached_irq_mask = 0xffff;

static int i8259A_auto_eoi;
static unsigned char irq_trigger[2];

static void disable_8259A_irq(struct irq_data *data);
static void enable_8259A_irq(struct irq_data *data);
static void mask_and_ack_8259A(struct irq_data *data);

struct irq_chip i8259A_chip = {
	.name = "XT-PIC",
	.irq_disable = disable_8259A_irq,
	.irq_mask = disable_8259A_irq,
	.irq_mask_ack = mask_and_ack_8259A,
	.irq_unmask = enable_8259A_irq,
};

static void write_cached_byte(unsigned int irq)
{
	if (irq & 8)
		outb(cached_slave_mask, PIC_SLAVE_IMR);
	else
		outb(cached_master_mask, PIC_MASTER_IMR);
}

void mask_8259A_irq(unsigned int irq)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&i8259A_lock, flags);
	cached_irq_mask |= 1u << irq;
	write_cached_byte(irq);
	raw_spin_unlock_irqrestore(&i8259A_lock, flags);
}

void unmask_8259A_irq(unsigned int irq)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&i8259A_lock, flags);
	cached_irq_mask &= ~(1u << irq);
	write_cached_byte(irq);
	raw_spin_unlock_irqrestore(&i8259A_lock, flags);
}

static void disable_8259A_irq(struct irq_data *data)
{
	mask_8259A_irq(data->irq);
}

static void enable_8259A_irq(struct irq_data *data)
{
	unmask_8259A_irq(data->irq);
}

int i8259A_irq_pending(unsigned int irq)
{
	unsigned int mask = 1u << irq;
	unsigned long flags;
	int ret;

	raw_spin_lock_irqsave(&i8259A_lock, flags);
	if (irq < 8)
		ret = inb(PIC_MASTER_CMD) & mask;
	else
		ret = inb(PIC_SLAVE_CMD) & (mask >> 8);
	raw_spin_unlock_irqrestore(&i8259A_lock, flags);
	return ret;
}

void make_8259A_irq(unsigned int irq)
{
	disable_irq_nosync(irq);
	io_apic_irqs &= ~(1UL << irq);
	irq_set_chip_and_handler(irq, &i8259A_chip, handle_level_irq);
	enable_irq(irq);
	lapic_assign_legacy_vector(irq, true);
}

/* Whether the interrupt is really in service: OCW3 selects the ISR, then back to the IRR. */
static inline int i8259A_irq_real(unsigned int irq)
{
	int irqmask = 1 << irq;
	int value;

	if (irq < 8) {
		outb(0x0B, PIC_MASTER_CMD);
		value = inb(PIC_MASTER_CMD) & irqmask;
		outb(0x0A, PIC_MASTER_CMD);
		return value;
	}
	outb(0x0B, PIC_SLAVE_CMD);
	value = inb(PIC_SLAVE_CMD) & (irqmask >> 8);
	outb(0x0A, PIC_SLAVE_CMD);
	return value;
}

/*
 * Mask and acknowledge in one go. A masked interrupt that arrives anyway is checked against
 * the in-service register: the typical spurious 7 and 15 are counted and logged once each,
 * and still get their EOI sequence.
 */
static void mask_and_ack_8259A(struct irq_data *data)
{
	unsigned int irq = data->irq;
	unsigned int irqmask = 1u << irq;
	unsigned long flags;

	raw_spin_lock_irqsave(&i8259A_lock, flags);
	if (cached_irq_mask & irqmask) {
		if (!i8259A_irq_real(irq)) {
			static unsigned int spurious_irq_mask;
			if (!(spurious_irq_mask & irqmask)) {
				printk_deferred(KERN_DEBUG "spurious 8259A interrupt: IRQ%d.\n", irq);
				spurious_irq_mask |= irqmask;
			}
			atomic_inc(&irq_err_count);
		}
	} else {
		cached_irq_mask |= irqmask;
	}

	if (irq & 8) {
		inb(PIC_SLAVE_IMR);
		outb(cached_slave_mask, PIC_SLAVE_IMR);
		outb(0x60 + (irq & 7), PIC_SLAVE_CMD);
		outb(0x60 + PIC_CASCADE_IR, PIC_MASTER_CMD);
	} else {
		inb(PIC_MASTER_IMR);
		outb(cached_master_mask, PIC_MASTER_IMR);
		outb(0x60 + irq, PIC_MASTER_CMD);
	}
	raw_spin_unlock_irqrestore(&i8259A_lock, flags);
}

static void outb_delay(unsigned char v, u16 port)
{
	outb(v, port);
	udelay(2);
}

void init_8259A(int auto_eoi)
{
	unsigned long flags;

	i8259A_auto_eoi = auto_eoi;
	raw_spin_lock_irqsave(&i8259A_lock, flags);

	outb(0xff, PIC_MASTER_IMR);
	outb_delay(0x11, PIC_MASTER_CMD);                 /* ICW1: edge, cascade, ICW4 */
	outb_delay(ISA_IRQ_VECTOR(0), PIC_MASTER_IMR);    /* ICW2: vectors 0x30-0x37 */
	outb_delay(1u << PIC_CASCADE_IR, PIC_MASTER_IMR); /* ICW3: slave on input 2 */
	outb_delay(auto_eoi ? MASTER_ICW4_DEFAULT | PIC_ICW4_AEOI : MASTER_ICW4_DEFAULT, PIC_MASTER_IMR);

	outb_delay(0x11, PIC_SLAVE_CMD);
	outb_delay(ISA_IRQ_VECTOR(8), PIC_SLAVE_IMR);     /* vectors 0x38-0x3f */
	outb_delay(PIC_CASCADE_IR, PIC_SLAVE_IMR);        /* slave identity 2 */
	outb_delay(SLAVE_ICW4_DEFAULT, PIC_SLAVE_IMR);    /* the slave never uses auto-EOI */

	/* In auto-EOI mode masking is all the acknowledge needs. */
	i8259A_chip.irq_mask_ack = auto_eoi ? disable_8259A_irq : mask_and_ack_8259A;

	udelay(100);
	outb(cached_master_mask, PIC_MASTER_IMR);
	outb(cached_slave_mask, PIC_SLAVE_IMR);
	raw_spin_unlock_irqrestore(&i8259A_lock, flags);
}

void mask_8259A(void)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&i8259A_lock, flags);
	outb(0xff, PIC_MASTER_IMR);
	outb(0xff, PIC_SLAVE_IMR);
	raw_spin_unlock_irqrestore(&i8259A_lock, flags);
}

void unmask_8259A(void)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&i8259A_lock, flags);
	outb(cached_master_mask, PIC_MASTER_IMR);
	outb(cached_slave_mask, PIC_SLAVE_IMR);
	raw_spin_unlock_irqrestore(&i8259A_lock, flags);
}

/* Reads back the master mask after masking all but the cascade: anything else means no 8259A. */
static unsigned char probe_8259A_readback(void)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&i8259A_lock, flags);
	outb(0xff, PIC_SLAVE_IMR);
	outb(0xfb, PIC_MASTER_IMR);
	unsigned char v = inb(PIC_MASTER_IMR);
	raw_spin_unlock_irqrestore(&i8259A_lock, flags);
	return v;
}

/* The probe decision on a value read back; split out so that it can be checked without hardware. */
int i8259A_probe_result(unsigned char readback)
{
	if (readback != 0xfb) {
		pr_info("Using NULL legacy PIC\n");
		legacy_pic = &null_legacy_pic;
	}
	return nr_legacy_irqs();
}

int probe_8259A(void)
{
	return i8259A_probe_result(probe_8259A_readback());
}

int i8259A_suspend(void)
{
	irq_trigger[0] = inb(0x4d0) & 0xF8;
	irq_trigger[1] = inb(0x4d1) & 0xDE;
	return 0;
}

void i8259A_resume(void)
{
	init_8259A(i8259A_auto_eoi);
	outb(irq_trigger[0], 0x4d0);
	outb(irq_trigger[1], 0x4d1);
}

void i8259A_shutdown(void)
{
	/* Leave the controllers quiet for the next kernel. */
	outb(0xff, PIC_MASTER_IMR);
	outb(0xff, PIC_SLAVE_IMR);
}

static void legacy_pic_noop(void)
{
}

static void legacy_pic_uint_noop(unsigned int)
{
}

static void legacy_pic_int_noop(int)
{
}

static int legacy_pic_irq_pending_noop(unsigned int)
{
	return 0;
}

static int legacy_pic_probe(void)
{
	return 0;
}

struct legacy_pic null_legacy_pic = {
	.nr_legacy_irqs = 0,
	.chip = &dummy_irq_chip,
	.mask = legacy_pic_uint_noop,
	.unmask = legacy_pic_uint_noop,
	.mask_all = legacy_pic_noop,
	.restore_mask = legacy_pic_noop,
	.init = legacy_pic_int_noop,
	.probe = legacy_pic_probe,
	.irq_pending = legacy_pic_irq_pending_noop,
	.make_irq = legacy_pic_uint_noop,
};

struct legacy_pic default_legacy_pic = {
	.nr_legacy_irqs = NR_IRQS_LEGACY,
	.chip = &i8259A_chip,
	.mask = mask_8259A_irq,
	.unmask = unmask_8259A_irq,
	.mask_all = mask_8259A,
	.restore_mask = unmask_8259A,
	.init = init_8259A,
	.probe = probe_8259A,
	.irq_pending = i8259A_irq_pending,
	.make_irq = make_8259A_irq,
};

struct legacy_pic *legacy_pic = &default_legacy_pic;

/*
 * The suspend/resume/shutdown hooks above belong in the system-core operations registry, which
 * is not built: nothing calls them.
 */
