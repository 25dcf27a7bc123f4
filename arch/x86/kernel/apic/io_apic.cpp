/*
 * I/O APICs: register windows, redirection entries, registration from the firmware tables,
 * GSI and MP-source to interrupt mapping, one interrupt domain per I/O APIC on top of the
 * vector domain, the pin-level chip, and the boot set-up with its timer checks.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/printk.h>
#include <quarn/string.h>
#include <quarn/errno.h>
#include <quarn/bug.h>
#include <quarn/list.h>
#include <quarn/slab.h>
#include <quarn/spinlock.h>
#include <quarn/mutex.h>
#include <quarn/delay.h>
#include <quarn/jiffies.h>
#include <quarn/memblock.h>
#include <quarn/ioport.h>
#include <quarn/irq.h>
#include <quarn/irqdesc.h>
#include <quarn/irqdomain.h>
#include <quarn/interrupt.h>
#include <quarn/clockchips.h>
#include <quarn/mc146818rtc.h>
#include <quarn/acpi.h>
#include <asm/apic.h>
#include <asm/io_apic.h>
#include <asm/i8259.h>
#include <asm/mpspec.h>
#include <asm/hw_irq.h>
#include <asm/irqdomain.h>
#include <asm/fixmap.h>
#include <asm/io.h>
#include <asm/tsc.h>
#include <asm/delay.h>
#include <asm/x86_init.h>
#include <asm/cpufeature.h>

/* ---- State ---- */

struct irq_pin_list {
	struct list_head list;
	int apic, pin;
};

struct mp_chip_data {
	struct list_head irq_2_pin;
	struct IO_APIC_route_entry entry;
	int trigger;
	int polarity;
	u32 count;
	bool isa_irq;
};

static struct ioapic {
	int nr_registers;
	struct IO_APIC_route_entry *saved_registers;
	struct mpc_ioapic mp_config;
	struct mp_ioapic_gsi gsi_config;
	struct ioapic_domain_cfg irqdomain_cfg;
	struct irq_domain *irqdomain;
	struct resource *iomem_res;
} ioapics[IOAPIC_SLOTS];

/* Serialises every index/data access of every window (the access is two-step). */
static DEFINE_RAW_SPINLOCK(ioapic_lock);
/* Serialises pin mapping and unmapping and the users count of mp_chip_data. */
static DEFINE_MUTEX(ioapic_mutex);

int nr_ioapics;
u32 gsi_top;
static unsigned int ioapic_dynirq_base;
int ioapic_initialized;
int skip_ioapic_setup;
int noioapicquirk;
int noioapicreroute;
int no_timer_check;
int disable_timer_pin_1;
unsigned long io_apic_irqs;

int mp_irq_entries;
struct mpc_intsrc mp_irqs[IRQ_SOURCE_SLOTS];
int mp_bus_id_to_type[MAX_MP_BUSSES];
DECLARE_BITMAP(mp_bus_not_pci, MAX_MP_BUSSES);

static struct {
	int pin, apic;
} ioapic_i8259 = { -1, -1 };

static constexpr u32 MP_IOAPIC_TYPE = 2;
static constexpr u32 IO_APIC_MASK_BIT = 0x10000;       /* low word of an entry */
static constexpr u32 IO_APIC_REMOTE_IRR_BIT = 0x4000;

extern struct irq_chip ioapic_chip, ioapic_ir_chip;

#define for_each_ioapic(idx) for ((idx) = 0; (idx) < nr_ioapics; (idx)++)
#define for_each_ioapic_pin(idx, pin) \
	for_each_ioapic(idx)          \
		for ((pin) = 0; (pin) < ioapics[(idx)].nr_registers; (pin)++)
#define for_each_pin(idx, pin) for ((pin) = 0; (pin) < ioapics[(idx)].nr_registers; (pin)++)
#define for_each_irq_pin(entry, head) list_for_each_entry(entry, &(head), list)

static inline bool ioapic_slot_used(int idx)
{
	return ioapics[idx].nr_registers > 0;
}

int mpc_ioapic_id(int idx)
{
	return ioapics[idx].mp_config.apicid;
}

unsigned int mpc_ioapic_addr(int idx)
{
	return ioapics[idx].mp_config.apicaddr;
}

struct mp_ioapic_gsi *mp_ioapic_gsi_routing(int idx)
{
	return &ioapics[idx].gsi_config;
}

static inline int mp_ioapic_pin_count(int idx)
{
	struct mp_ioapic_gsi *gsi_cfg = mp_ioapic_gsi_routing(idx);
	return (int)(gsi_cfg->gsi_end - gsi_cfg->gsi_base + 1);
}

static inline u32 mp_pin_to_gsi(int idx, int pin)
{
	return mp_ioapic_gsi_routing(idx)->gsi_base + (u32)pin;
}

static inline bool mp_is_legacy_irq(int irq)
{
	return irq >= 0 && irq < nr_legacy_irqs();
}

static inline struct irq_domain *mp_ioapic_irqdomain(int idx)
{
	return ioapics[idx].irqdomain;
}

int mp_irqdomain_ioapic_idx(struct irq_domain *domain)
{
	return (int)(long)domain->host_data;
}

void disable_ioapic_support(void)
{
	noioapicquirk = 1;
	noioapicreroute = -1;
	skip_ioapic_setup = 1;
}

static int __init parse_noapic(char *)
{
	disable_ioapic_support();
	return 0;
}
early_param("noapic", parse_noapic);

static int __init disable_timer_pin_setup(char *)
{
	disable_timer_pin_1 = 1;
	return 0;
}
early_param("disable_timer_pin_1", disable_timer_pin_setup);

static int __init notimercheck(char *)
{
	no_timer_check = 1;
	return 1;
}
__setup("no_timer_check", notimercheck);

/* ---- Register access ---- */

struct io_apic {
	unsigned int index;
	unsigned int unused[3];
	unsigned int data;
	unsigned int unused2[11];
	unsigned int eoi;
};

static volatile struct io_apic *io_apic_base(int idx)
{
	return (volatile struct io_apic *)(fix_to_virt((enum fixed_addresses)(FIX_IO_APIC_BASE_0 + idx)) +
					   (mpc_ioapic_addr(idx) & ~PAGE_MASK));
}

static inline void io_apic_eoi(unsigned int apic, unsigned int vector)
{
	io_apic_base((int)apic)->eoi = vector;
}

unsigned int native_io_apic_read(unsigned int apic, unsigned int reg)
{
	volatile struct io_apic *io_apic = io_apic_base((int)apic);
	io_apic->index = reg;
	return io_apic->data;
}

static inline unsigned int io_apic_read(unsigned int apic, unsigned int reg)
{
	return x86_apic_ops.io_apic_read(apic, reg);
}

static void io_apic_write(unsigned int apic, unsigned int reg, unsigned int value)
{
	volatile struct io_apic *io_apic = io_apic_base((int)apic);
	io_apic->index = reg;
	io_apic->data = value;
}

union entry_union {
	struct {
		u32 w1, w2;
	};
	struct IO_APIC_route_entry entry;
};

static struct IO_APIC_route_entry __ioapic_read_entry(int apic, int pin)
{
	union entry_union eu;
	eu.w1 = io_apic_read((unsigned int)apic, 0x10 + 2 * (unsigned int)pin);
	eu.w2 = io_apic_read((unsigned int)apic, 0x11 + 2 * (unsigned int)pin);
	return eu.entry;
}

struct IO_APIC_route_entry ioapic_read_entry(int apic, int pin)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&ioapic_lock, flags);
	struct IO_APIC_route_entry e = __ioapic_read_entry(apic, pin);
	raw_spin_unlock_irqrestore(&ioapic_lock, flags);
	return e;
}

/* The high word first: the mask bit lives in the low word, so no half-written entry goes live. */
static void __ioapic_write_entry(int apic, int pin, struct IO_APIC_route_entry e)
{
	union entry_union eu = {};
	eu.entry = e;
	io_apic_write((unsigned int)apic, 0x11 + 2 * (unsigned int)pin, eu.w2);
	io_apic_write((unsigned int)apic, 0x10 + 2 * (unsigned int)pin, eu.w1);
}

void ioapic_write_entry(int apic, int pin, struct IO_APIC_route_entry e)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&ioapic_lock, flags);
	__ioapic_write_entry(apic, pin, e);
	raw_spin_unlock_irqrestore(&ioapic_lock, flags);
}

void ioapic_mask_entry(int apic, int pin)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&ioapic_lock, flags);
	io_apic_write((unsigned int)apic, 0x10 + 2 * (unsigned int)pin, 0x10000);
	io_apic_write((unsigned int)apic, 0x11 + 2 * (unsigned int)pin, 0);
	raw_spin_unlock_irqrestore(&ioapic_lock, flags);
}

void ioapic_zap_locks(void)
{
	raw_spin_lock_init(&ioapic_lock);
}

/* ---- Pin lists ---- */

static int __add_pin_to_irq_node(struct mp_chip_data *data, int node, int apic, int pin)
{
	struct irq_pin_list *entry;

	for_each_irq_pin(entry, data->irq_2_pin)
		if (entry->apic == apic && entry->pin == pin)
			return 0;
	entry = (struct irq_pin_list *)kzalloc_node(sizeof(*entry), GFP_ATOMIC, node);
	if (!entry) {
		pr_err("can not alloc irq_pin_list (%d,%d,%d)\n", node, apic, pin);
		return -ENOMEM;
	}
	entry->apic = apic;
	entry->pin = pin;
	list_add_tail(&entry->list, &data->irq_2_pin);
	return 0;
}

static void __remove_pin_from_irq(struct mp_chip_data *data, int apic, int pin)
{
	struct irq_pin_list *tmp, *entry;
	list_for_each_entry_safe(entry, tmp, &data->irq_2_pin, list)
		if (entry->apic == apic && entry->pin == pin) {
			list_del(&entry->list);
			kfree(entry);
			return;
		}
}

static void add_pin_to_irq_node(struct mp_chip_data *data, int node, int apic, int pin)
{
	if (__add_pin_to_irq_node(data, node, apic, pin))
		panic("IO-APIC: failed to add irq-pin. Can not proceed\n");
}

static void __init replace_pin_at_irq_node(struct mp_chip_data *data, int node, int oldapic,
					   int oldpin, int newapic, int newpin)
{
	struct irq_pin_list *entry;
	for_each_irq_pin(entry, data->irq_2_pin)
		if (entry->apic == oldapic && entry->pin == oldpin) {
			entry->apic = newapic;
			entry->pin = newpin;
			return;
		}
	add_pin_to_irq_node(data, node, newapic, newpin);
}

static void io_apic_modify_irq(struct mp_chip_data *data, u32 mask_and, u32 mask_or, bool flush)
{
	union entry_union eu;
	eu.entry = data->entry;
	eu.w1 &= mask_and;
	eu.w1 |= mask_or;
	data->entry = eu.entry;

	struct irq_pin_list *entry;
	for_each_irq_pin(entry, data->irq_2_pin) {
		io_apic_write((unsigned int)entry->apic, 0x10 + 2 * (unsigned int)entry->pin, eu.w1);
		if (flush)
			/* Reading the data register flushes the posted write. */
			(void)io_apic_read((unsigned int)entry->apic, 0x10 + 2 * (unsigned int)entry->pin);
	}
}

static void mask_ioapic_irq(struct irq_data *irqd)
{
	auto *data = (struct mp_chip_data *)irqd->chip_data;
	unsigned long flags;
	raw_spin_lock_irqsave(&ioapic_lock, flags);
	io_apic_modify_irq(data, ~0u, IO_APIC_MASK_BIT, true);
	raw_spin_unlock_irqrestore(&ioapic_lock, flags);
}

static void __unmask_ioapic(struct mp_chip_data *data)
{
	io_apic_modify_irq(data, ~IO_APIC_MASK_BIT, 0, false);
}

static void unmask_ioapic_irq(struct irq_data *irqd)
{
	auto *data = (struct mp_chip_data *)irqd->chip_data;
	unsigned long flags;
	raw_spin_lock_irqsave(&ioapic_lock, flags);
	__unmask_ioapic(data);
	raw_spin_unlock_irqrestore(&ioapic_lock, flags);
}

static void __eoi_ioapic_pin(int apic, int pin, int vector)
{
	if (ioapics[apic].mp_config.apicver >= 0x20) {
		io_apic_eoi((unsigned int)apic, (unsigned int)vector);
		return;
	}
	/* Older chips: a masked edge rewrite clears remote IRR, then the entry goes back as read. */
	struct IO_APIC_route_entry entry = __ioapic_read_entry(apic, pin);
	struct IO_APIC_route_entry entry1 = entry;
	entry1.mask = IOAPIC_MASKED;
	entry1.trigger = IOAPIC_EDGE;
	__ioapic_write_entry(apic, pin, entry1);
	__ioapic_write_entry(apic, pin, entry);
}

static void eoi_ioapic_pin(int vector, struct mp_chip_data *data)
{
	unsigned long flags;
	struct irq_pin_list *entry;
	raw_spin_lock_irqsave(&ioapic_lock, flags);
	for_each_irq_pin(entry, data->irq_2_pin)
		__eoi_ioapic_pin(entry->apic, entry->pin, vector);
	raw_spin_unlock_irqrestore(&ioapic_lock, flags);
}

static bool io_apic_level_ack_pending(struct mp_chip_data *data)
{
	unsigned long flags;
	struct irq_pin_list *entry;
	raw_spin_lock_irqsave(&ioapic_lock, flags);
	for_each_irq_pin(entry, data->irq_2_pin) {
		u32 reg = io_apic_read((unsigned int)entry->apic, 0x10 + 2 * (unsigned int)entry->pin);
		if (reg & IO_APIC_REMOTE_IRR_BIT) {
			raw_spin_unlock_irqrestore(&ioapic_lock, flags);
			return true;
		}
	}
	raw_spin_unlock_irqrestore(&ioapic_lock, flags);
	return false;
}

static void ioapic_ack_level(struct irq_data *irqd)
{
	struct irq_cfg *cfg = irqd_cfg(irqd);
	bool masked = false;

	irq_complete_move(cfg);
	if (unlikely(irqd_is_setaffinity_pending(irqd))) {
		if (!irqd_irq_masked(irqd))
			mask_ioapic_irq(irqd);
		masked = true;
	}
	unsigned int i = cfg->vector;
	u32 v = apic_read(APIC_TMR + ((i & ~0x1f) >> 1));
	apic_eoi();
	/*
	 * The level interrupt arrived as edge: the local APIC sends no EOI message, so the pin's
	 * remote IRR stays set until it is cleared here.
	 */
	if (!(v & (1u << (i & 0x1f)))) {
		atomic_inc(&irq_mis_count);
		eoi_ioapic_pin((int)cfg->vector, (struct mp_chip_data *)irqd->chip_data);
	}
	if (masked) {
		if (!io_apic_level_ack_pending((struct mp_chip_data *)irqd->chip_data))
			irq_move_masked_irq(irqd);
		if (!irqd_irq_masked(irqd))
			unmask_ioapic_irq(irqd);
	}
}

static void ioapic_ir_ack_level(struct irq_data *irqd)
{
	auto *data = (struct mp_chip_data *)irqd->chip_data;
	apic_eoi();
	eoi_ioapic_pin((int)data->entry.vector, data);
}

static void ioapic_configure_entry(struct irq_data *irqd)
{
	auto *mpd = (struct mp_chip_data *)irqd->chip_data;
	struct irq_cfg *cfg = irqd_cfg(irqd);
	struct irq_pin_list *entry;

	if (irqd->chip == &ioapic_chip) {
		mpd->entry.dest = cfg->dest_apicid & 0xff;
		mpd->entry.vector = cfg->vector & 0xff;
	}
	for_each_irq_pin(entry, mpd->irq_2_pin)
		__ioapic_write_entry(entry->apic, entry->pin, mpd->entry);
}

static int ioapic_set_affinity(struct irq_data *irqd, const struct cpumask *mask, bool force)
{
	struct irq_data *parent = irqd->parent_data;
	unsigned long flags;

	int ret = parent->chip->irq_set_affinity(parent, mask, force);
	raw_spin_lock_irqsave(&ioapic_lock, flags);
	if (ret >= 0 && ret != IRQ_SET_MASK_OK_DONE)
		ioapic_configure_entry(irqd);
	raw_spin_unlock_irqrestore(&ioapic_lock, flags);
	return ret;
}

static int ioapic_irq_get_chip_state(struct irq_data *irqd, enum irqchip_irq_state which, bool *state)
{
	auto *mcd = (struct mp_chip_data *)irqd->chip_data;
	struct irq_pin_list *p;

	if (which != IRQCHIP_STATE_ACTIVE)
		return -EINVAL;
	*state = false;
	raw_spin_lock(&ioapic_lock);
	for_each_irq_pin(p, mcd->irq_2_pin) {
		struct IO_APIC_route_entry rentry = __ioapic_read_entry(p->apic, p->pin);
		/* Remote IRR means nothing for an edge pin. */
		if (rentry.irr && rentry.trigger) {
			*state = true;
			break;
		}
	}
	raw_spin_unlock(&ioapic_lock);
	return 0;
}

static unsigned int startup_ioapic_irq(struct irq_data *irqd)
{
	unsigned int was_pending = 0, irq = irqd->irq;
	unsigned long flags;

	raw_spin_lock_irqsave(&ioapic_lock, flags);
	if ((int)irq < nr_legacy_irqs()) {
		legacy_pic->mask(irq);
		if (legacy_pic->irq_pending(irq))
			was_pending = 1;
	}
	__unmask_ioapic((struct mp_chip_data *)irqd->chip_data);
	raw_spin_unlock_irqrestore(&ioapic_lock, flags);
	return was_pending;
}

struct irq_chip ioapic_chip = {
	.name = "IO-APIC",
	.irq_startup = startup_ioapic_irq,
	.irq_ack = irq_chip_ack_parent,
	.irq_mask = mask_ioapic_irq,
	.irq_unmask = unmask_ioapic_irq,
	.irq_eoi = ioapic_ack_level,
	.irq_set_affinity = ioapic_set_affinity,
	.irq_retrigger = irq_chip_retrigger_hierarchy,
	.irq_get_irqchip_state = ioapic_irq_get_chip_state,
	.flags = IRQCHIP_SKIP_SET_WAKE | IRQCHIP_AFFINITY_PRE_STARTUP,
};

struct irq_chip ioapic_ir_chip = {
	.name = "IR-IO-APIC",
	.irq_startup = startup_ioapic_irq,
	.irq_ack = irq_chip_ack_parent,
	.irq_mask = mask_ioapic_irq,
	.irq_unmask = unmask_ioapic_irq,
	.irq_eoi = ioapic_ir_ack_level,
	.irq_set_affinity = ioapic_set_affinity,
	.irq_retrigger = irq_chip_retrigger_hierarchy,
	.irq_get_irqchip_state = ioapic_irq_get_chip_state,
	.flags = IRQCHIP_SKIP_SET_WAKE | IRQCHIP_AFFINITY_PRE_STARTUP,
};

/* ---- The local-APIC chip for the virtual-wire timer ---- */

static void mask_lapic_irq(struct irq_data *)
{
	u32 v = apic_read(APIC_LVT0);
	apic_write(APIC_LVT0, v | APIC_LVT_MASKED);
}

static void unmask_lapic_irq(struct irq_data *)
{
	u32 v = apic_read(APIC_LVT0);
	apic_write(APIC_LVT0, v & ~APIC_LVT_MASKED);
}

static void ack_lapic_irq(struct irq_data *)
{
	apic_eoi();
}

static struct irq_chip lapic_chip = {
	.name = "local-APIC",
	.irq_ack = ack_lapic_irq,
	.irq_mask = mask_lapic_irq,
	.irq_unmask = unmask_lapic_irq,
};

/* ---- MP interrupt sources ---- */

static void print_mp_irq_info(struct mpc_intsrc *mp_irq)
{
	apic_printk(APIC_VERBOSE,
		    "Int: type %d, pol %d, trig %d, bus %02x, IRQ %02x, APIC ID %x, APIC INT %02x\n",
		    mp_irq->irqtype, mp_irq->irqflag & 3, (mp_irq->irqflag >> 2) & 3, mp_irq->srcbus,
		    mp_irq->srcbusirq, mp_irq->dstapic, mp_irq->dstirq);
}

void mp_save_irq(struct mpc_intsrc *m)
{
	print_mp_irq_info(m);
	for (int i = 0; i < mp_irq_entries; i++)
		if (!memcmp(&mp_irqs[i], m, sizeof(*m)))
			return;
	memcpy(&mp_irqs[mp_irq_entries], m, sizeof(*m));
	if (++mp_irq_entries == IRQ_SOURCE_SLOTS)
		panic("Max # of irq sources exceeded!!\n");
}

/* The MP source of an interrupt pin: type and pin on an I/O APIC (its id or all). */
static int find_irq_entry(int ioapic_idx, int pin, int type)
{
	for (int i = 0; i < mp_irq_entries; i++)
		if (mp_irqs[i].irqtype == type &&
		    (mp_irqs[i].dstapic == mpc_ioapic_id(ioapic_idx) || mp_irqs[i].dstapic == MP_APIC_ALL) &&
		    mp_irqs[i].dstirq == pin)
			return i;
	return -1;
}

/* The pin of an ISA interrupt with the given source type; -1 when the table has none. */
static int __init find_isa_irq_pin(int irq, int type)
{
	for (int i = 0; i < mp_irq_entries; i++) {
		int lbus = mp_irqs[i].srcbus;
		if (test_bit(lbus, mp_bus_not_pci) && mp_irqs[i].irqtype == type && mp_irqs[i].srcbusirq == irq)
			return mp_irqs[i].dstirq;
	}
	return -1;
}

static int __init find_isa_irq_apic(int irq, int type)
{
	int i;
	for (i = 0; i < mp_irq_entries; i++) {
		int lbus = mp_irqs[i].srcbus;
		if (test_bit(lbus, mp_bus_not_pci) && mp_irqs[i].irqtype == type && mp_irqs[i].srcbusirq == irq)
			break;
	}
	if (i < mp_irq_entries) {
		int ioapic_idx;
		for_each_ioapic(ioapic_idx)
			if (mpc_ioapic_id(ioapic_idx) == mp_irqs[i].dstapic)
				return ioapic_idx;
	}
	return -1;
}

static int irq_polarity(int idx)
{
	int bus = mp_irqs[idx].srcbus;
	switch (mp_irqs[idx].irqflag & MP_IRQPOL_MASK) {
	case MP_IRQPOL_DEFAULT:
		return test_bit(bus, mp_bus_not_pci) ? IOAPIC_POL_HIGH : IOAPIC_POL_LOW;
	case MP_IRQPOL_ACTIVE_HIGH:
		return IOAPIC_POL_HIGH;
	case MP_IRQPOL_RESERVED:
		pr_warn("IOAPIC: Invalid polarity: 2, defaulting to low\n");
		[[fallthrough]];
	case MP_IRQPOL_ACTIVE_LOW:
	default:
		return IOAPIC_POL_LOW;
	}
}

static int eisa_irq_is_level(int idx, int bus, int trigger)
{
	int irq = mp_irqs[idx].srcbusirq;
	if (irq >= nr_legacy_irqs()) {
		apic_printk(APIC_VERBOSE, KERN_INFO "Broken MPtable reports ISA irq %d\n", irq);
		return IOAPIC_EDGE;
	}
	unsigned int port = 0x4d0 + (unsigned int)(irq >> 3);
	return (inb((u16)port) >> (irq & 7)) & 1;
}

static int irq_trigger(int idx)
{
	int bus = mp_irqs[idx].srcbus;
	switch (mp_irqs[idx].irqflag & MP_IRQTRIG_MASK) {
	case MP_IRQTRIG_DEFAULT:
		if (test_bit(bus, mp_bus_not_pci)) {
			if (mp_bus_id_to_type[bus] == MP_BUS_EISA)
				return eisa_irq_is_level(idx, bus, IOAPIC_EDGE);
			if (mp_bus_id_to_type[bus] == MP_BUS_ISA || !mp_bus_id_to_type[bus])
				return IOAPIC_EDGE;
			pr_warn("IOAPIC: Invalid srcbus: %d defaulting to level\n", bus);
			return IOAPIC_LEVEL;
		}
		return IOAPIC_LEVEL;
	case MP_IRQTRIG_EDGE:
		return IOAPIC_EDGE;
	case MP_IRQTRIG_RESERVED:
		pr_warn("IOAPIC: Invalid trigger mode 2 defaulting to level\n");
		[[fallthrough]];
	case MP_IRQTRIG_LEVEL:
	default:
		return IOAPIC_LEVEL;
	}
}

void ioapic_set_alloc_attr(struct irq_alloc_info *info, int node, int trigger, int polarity)
{
	init_irq_alloc_info(info, nullptr);
	info->type = X86_IRQ_ALLOC_TYPE_IOAPIC;
	info->ioapic_node = node;
	info->ioapic_trigger = (u32)trigger & 1;
	info->ioapic_polarity = (u32)polarity & 1;
	info->ioapic_valid = 1;
}

int acpi_get_override_irq(u32 gsi, int *is_level, int *active_low)
{
	if (skip_ioapic_setup)
		return -1;
	int ioapic = mp_find_ioapic(gsi);
	if (ioapic < 0)
		return -1;
	int pin = mp_find_ioapic_pin(ioapic, gsi);
	if (pin < 0)
		return -1;
	int idx = find_irq_entry(ioapic, pin, mp_INT);
	if (idx < 0)
		return -1;
	*is_level = irq_trigger(idx);
	*active_low = irq_polarity(idx);
	return 0;
}

static void ioapic_copy_alloc_attr(struct irq_alloc_info *dst, struct irq_alloc_info *src, u32 gsi,
				   int ioapic_idx, int pin)
{
	copy_irq_alloc_info(dst, src);
	dst->type = X86_IRQ_ALLOC_TYPE_IOAPIC;
	dst->ioapic_id = mpc_ioapic_id(ioapic_idx);
	dst->ioapic_pin = pin;
	dst->ioapic_valid = 1;
	if (src && src->ioapic_valid) {
		dst->ioapic_node = src->ioapic_node;
		dst->ioapic_trigger = src->ioapic_trigger;
		dst->ioapic_polarity = src->ioapic_polarity;
	} else {
		int trigger, polarity;
		dst->ioapic_node = NUMA_NO_NODE;
		if (acpi_get_override_irq(gsi, &trigger, &polarity) >= 0) {
			dst->ioapic_trigger = (u32)trigger;
			dst->ioapic_polarity = (u32)polarity;
		} else {
			/* PCI interrupts are level and active low. */
			dst->ioapic_trigger = IOAPIC_LEVEL;
			dst->ioapic_polarity = IOAPIC_POL_LOW;
		}
	}
}

static int ioapic_alloc_attr_node(struct irq_alloc_info *info)
{
	return (info && info->ioapic_valid) ? info->ioapic_node : NUMA_NO_NODE;
}

static void mp_register_handler(unsigned int irq, unsigned long trigger)
{
	irq_flow_handler_t hdl;
	bool fasteoi;
	if (trigger) {
		irq_set_status_flags(irq, IRQ_LEVEL);
		fasteoi = true;
	} else {
		irq_clear_status_flags(irq, IRQ_LEVEL);
		fasteoi = false;
	}
	hdl = fasteoi ? handle_fasteoi_irq : handle_edge_irq;
	__irq_set_handler(irq, hdl, 0, fasteoi ? "fasteoi" : "edge");
}

static bool mp_check_pin_attr(int irq, struct irq_alloc_info *info)
{
	auto *data = (struct mp_chip_data *)irq_get_chip_data((unsigned int)irq);
	/* Only the boot set-up has used this legacy pin: the first real user may reprogram it. */
	if (irq < nr_legacy_irqs() && data->count == 1) {
		if (info->ioapic_trigger != (u32)data->trigger)
			mp_register_handler((unsigned int)irq, info->ioapic_trigger);
		data->entry.trigger = info->ioapic_trigger;
		data->trigger = (int)info->ioapic_trigger;
		data->entry.polarity = info->ioapic_polarity;
		data->polarity = (int)info->ioapic_polarity;
	}
	return data->trigger == (int)info->ioapic_trigger && data->polarity == (int)info->ioapic_polarity;
}

static int alloc_irq_from_domain(struct irq_domain *domain, int ioapic, u32 gsi,
				 struct irq_alloc_info *info)
{
	bool legacy = false;
	int irq = -1;
	int type = ioapics[ioapic].irqdomain_cfg.type;

	switch (type) {
	case IOAPIC_DOMAIN_LEGACY:
		if (!ioapic_initialized || gsi >= (u32)nr_legacy_irqs())
			irq = (int)gsi;
		legacy = mp_is_legacy_irq(irq);
		break;
	case IOAPIC_DOMAIN_STRICT:
		irq = (int)gsi;
		break;
	case IOAPIC_DOMAIN_DYNAMIC:
		break;
	default:
		WARN(1, "ioapic: unknown irqdomain type %d\n", type);
		return -1;
	}
	return __irq_domain_alloc_irqs(domain, irq, 1, ioapic_alloc_attr_node(info), info, legacy, nullptr);
}

/* A legacy interrupt that already has its interrupt number: add the pin or allocate exactly it. */
static int alloc_isa_irq_from_domain(struct irq_domain *domain, int irq, int ioapic, int pin,
				     struct irq_alloc_info *info)
{
	int node = ioapic_alloc_attr_node(info);
	struct irq_data *irq_data = irq_get_irq_data((unsigned int)irq);

	if (irq_data && irq_data->parent_data) {
		if (!mp_check_pin_attr(irq, info))
			return -EBUSY;
		if (__add_pin_to_irq_node((struct mp_chip_data *)irq_data->chip_data, node, ioapic, pin))
			return -ENOMEM;
	} else {
		info->flags |= X86_IRQ_ALLOC_LEGACY;
		irq = __irq_domain_alloc_irqs(domain, irq, 1, node, info, true, nullptr);
		if (irq >= 0) {
			irq_data = irq_domain_get_irq_data(domain, (unsigned int)irq);
			auto *data = (struct mp_chip_data *)irq_data->chip_data;
			data->isa_irq = true;
		}
	}
	return irq;
}

static int mp_map_pin_to_irq(u32 gsi, int idx, int ioapic, int pin, unsigned int flags,
			     struct irq_alloc_info *info)
{
	int irq;
	bool legacy = false;
	struct irq_alloc_info tmp;
	struct irq_domain *domain = mp_ioapic_irqdomain(ioapic);

	if (!domain)
		return -ENOSYS;
	if (idx >= 0 && test_bit(mp_irqs[idx].srcbus, mp_bus_not_pci)) {
		irq = mp_irqs[idx].srcbusirq;
		legacy = mp_is_legacy_irq(irq);
		/* Interrupt 2 is the 8259A cascade: never a device. */
		if (legacy && irq == PIC_CASCADE_IR)
			return -EINVAL;
	}

	mutex_lock(&ioapic_mutex);
	if (!(flags & PIN_MAP_ALLOCATE)) {
		if (!legacy) {
			irq = (int)irq_find_mapping(domain, (irq_hw_number_t)pin);
			if (irq == 0)
				irq = -ENOENT;
		}
	} else {
		ioapic_copy_alloc_attr(&tmp, info, gsi, ioapic, pin);
		if (legacy)
			irq = alloc_isa_irq_from_domain(domain, irq, ioapic, pin, &tmp);
		else if ((irq = (int)irq_find_mapping(domain, (irq_hw_number_t)pin)) == 0)
			irq = alloc_irq_from_domain(domain, ioapic, gsi, &tmp);
		else if (!mp_check_pin_attr(irq, &tmp))
			irq = -EBUSY;
		if (irq >= 0) {
			auto *data = (struct mp_chip_data *)irq_get_chip_data((unsigned int)irq);
			data->count++;
		}
	}
	mutex_unlock(&ioapic_mutex);
	return irq;
}

int pin_2_irq(int idx, int ioapic, int pin, unsigned int flags)
{
	u32 gsi = mp_pin_to_gsi(ioapic, pin);
	if (mp_irqs[idx].dstirq != pin)
		pr_err("broken BIOS or MPTABLE parser, ayiee!!\n");
	return mp_map_pin_to_irq(gsi, idx, ioapic, pin, flags, nullptr);
}

int mp_map_gsi_to_irq(u32 gsi, unsigned int flags, struct irq_alloc_info *info)
{
	int ioapic = mp_find_ioapic(gsi);
	if (ioapic < 0)
		return -ENODEV;
	int pin = mp_find_ioapic_pin(ioapic, gsi);
	int idx = find_irq_entry(ioapic, pin, mp_INT);
	if ((flags & PIN_MAP_REQUIRE_ENTRY) && idx < 0)
		return -ENODEV;
	return mp_map_pin_to_irq(gsi, idx, ioapic, pin, flags, info);
}

void mp_unmap_irq(int irq)
{
	struct irq_data *irq_data = irq_get_irq_data((unsigned int)irq);
	if (!irq_data || !irq_data->domain)
		return;
	auto *data = (struct mp_chip_data *)irq_data->chip_data;
	if (!data || data->isa_irq)
		return;
	mutex_lock(&ioapic_mutex);
	if (--data->count == 0)
		irq_domain_free_irqs((unsigned int)irq, 1);
	mutex_unlock(&ioapic_mutex);
}

int IO_APIC_get_PCI_irq_vector(int bus, int slot, int pin)
{
	int irq, i, best_ioapic = -1, best_idx = -1;

	apic_printk(APIC_DEBUG, "querying PCI -> IRQ mapping bus:%d, slot:%d, pin:%d.\n", bus, slot, pin);
	if (test_bit(bus, mp_bus_not_pci)) {
		apic_printk(APIC_VERBOSE, "PCI BIOS passed nonexistent PCI bus %d!\n", bus);
		return -1;
	}
	for (i = 0; i < mp_irq_entries; i++) {
		int lbus = mp_irqs[i].srcbus;
		int ioapic_idx, found = 0;
		if (bus != lbus || mp_irqs[i].irqtype != mp_INT || slot != ((mp_irqs[i].srcbusirq >> 2) & 0x1f))
			continue;
		for_each_ioapic(ioapic_idx)
			if (mpc_ioapic_id(ioapic_idx) == mp_irqs[i].dstapic || mp_irqs[i].dstapic == MP_APIC_ALL) {
				found = 1;
				break;
			}
		if (!found)
			continue;
		irq = pin_2_irq(i, ioapic_idx, mp_irqs[i].dstirq, 0);
		if (irq > 0 && !IO_APIC_IRQ(irq))
			continue;
		if (pin == (mp_irqs[i].srcbusirq & 3)) {
			best_idx = i;
			best_ioapic = ioapic_idx;
			goto out;
		}
		if (best_idx < 0) {
			best_idx = i;
			best_ioapic = ioapic_idx;
		}
	}
	if (best_idx < 0)
		return -1;
out:
	return pin_2_irq(best_idx, best_ioapic, mp_irqs[best_idx].dstirq, PIN_MAP_ALLOCATE);
}

/* ---- Domain ---- */

static int mp_irqdomain_alloc(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs,
			      void *arg)
{
	auto *info = (struct irq_alloc_info *)arg;

	if (!info || nr_irqs > 1)
		return -EINVAL;
	struct irq_data *irq_data = irq_domain_get_irq_data(domain, virq);
	if (!irq_data)
		return -EINVAL;
	int ioapic = mp_irqdomain_ioapic_idx(domain);
	int pin = info->ioapic_pin;
	if (irq_find_mapping(domain, (irq_hw_number_t)pin) > 0)
		return -EEXIST;

	auto *data = (struct mp_chip_data *)kzalloc(sizeof(struct mp_chip_data), GFP_KERNEL);
	if (!data)
		return -ENOMEM;
	info->ioapic_entry = &data->entry;
	int ret = irq_domain_alloc_irqs_parent(domain, virq, nr_irqs, info);
	if (ret < 0) {
		kfree(data);
		return ret;
	}

	INIT_LIST_HEAD(&data->irq_2_pin);
	irq_data->hwirq = (irq_hw_number_t)info->ioapic_pin;
	irq_data->chip = (domain->parent == x86_vector_domain) ? &ioapic_chip : &ioapic_ir_chip;
	irq_data->chip_data = data;
	data->trigger = (int)info->ioapic_trigger;
	data->polarity = (int)info->ioapic_polarity;
	add_pin_to_irq_node(data, ioapic_alloc_attr_node(info), ioapic, pin);

	unsigned long flags;
	local_irq_save(flags);
	if (info->ioapic_entry) {
		struct irq_cfg *cfg = irqd_cfg(irq_data);
		memset(&data->entry, 0, sizeof(data->entry));
		data->entry.delivery_mode = apic->irq_delivery_mode;
		data->entry.dest_mode = apic->irq_dest_mode;
		data->entry.dest = cfg->dest_apicid & 0xff;
		data->entry.vector = cfg->vector & 0xff;
		data->entry.trigger = (u32)data->trigger;
		data->entry.polarity = (u32)data->polarity;
		/* Edge interrupts are masked by the core when they fire; level ones start masked. */
		if (data->trigger)
			data->entry.mask = IOAPIC_MASKED;
	}
	mp_register_handler(virq, (unsigned long)data->trigger);
	if ((int)virq < nr_legacy_irqs())
		legacy_pic->mask(virq);
	local_irq_restore(flags);

	apic_printk(APIC_VERBOSE,
		    KERN_DEBUG "IOAPIC[%d]: Set routing entry (%d-%d -> 0x%x -> IRQ %d Mode:%i Active:%i Dest:%d)\n",
		    ioapic, mpc_ioapic_id(ioapic), pin, data->entry.vector, virq, data->trigger,
		    data->polarity, data->entry.dest);
	return 0;
}

static void mp_irqdomain_free(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs)
{
	BUG_ON(nr_irqs != 1);
	struct irq_data *irq_data = irq_domain_get_irq_data(domain, virq);
	if (irq_data && irq_data->chip_data) {
		auto *data = (struct mp_chip_data *)irq_data->chip_data;
		__remove_pin_from_irq(data, mp_irqdomain_ioapic_idx(domain), (int)irq_data->hwirq);
		WARN_ON(!list_empty(&data->irq_2_pin));
		kfree(irq_data->chip_data);
	}
	irq_domain_free_irqs_top(domain, virq, nr_irqs);
}

static int mp_irqdomain_activate(struct irq_domain *domain, struct irq_data *irq_data, bool)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&ioapic_lock, flags);
	ioapic_configure_entry(irq_data);
	raw_spin_unlock_irqrestore(&ioapic_lock, flags);
	return 0;
}

static void mp_irqdomain_deactivate(struct irq_domain *domain, struct irq_data *irq_data)
{
	ioapic_mask_entry(mp_irqdomain_ioapic_idx(domain), (int)irq_data->hwirq);
}

const struct irq_domain_ops mp_ioapic_irqdomain_ops = {
	.alloc = mp_irqdomain_alloc,
	.free = mp_irqdomain_free,
	.activate = mp_irqdomain_activate,
	.deactivate = mp_irqdomain_deactivate,
};

static int mp_irqdomain_create(int ioapic)
{
	struct ioapic *ip = &ioapics[ioapic];
	struct ioapic_domain_cfg *cfg = &ip->irqdomain_cfg;
	struct mp_ioapic_gsi *gsi_cfg = mp_ioapic_gsi_routing(ioapic);

	if (cfg->type == IOAPIC_DOMAIN_INVALID)
		return 0;
	/* No remapping unit is driven: the parent is always the vector domain. */
	struct irq_domain *parent = x86_vector_domain;
	struct fwnode_handle *fn = irq_domain_alloc_named_id_fwnode("IO-APIC", mpc_ioapic_id(ioapic));
	if (!fn)
		return -ENOMEM;
	ip->irqdomain = irq_domain_create_linear(fn, (unsigned int)mp_ioapic_pin_count(ioapic), cfg->ops,
						 (void *)(long)ioapic);
	if (!ip->irqdomain) {
		irq_domain_free_fwnode(fn);
		return -ENOMEM;
	}
	ip->irqdomain->parent = parent;
	if (cfg->type == IOAPIC_DOMAIN_LEGACY || cfg->type == IOAPIC_DOMAIN_STRICT)
		ioapic_dynirq_base = max(ioapic_dynirq_base, gsi_cfg->gsi_end + 1);
	return 0;
}

/* ---- Registration ---- */

static int bad_ioapic_register(int idx)
{
	union IO_APIC_reg_00 reg_00;
	union IO_APIC_reg_01 reg_01;
	union IO_APIC_reg_02 reg_02;

	reg_00.raw = io_apic_read((unsigned int)idx, 0);
	reg_01.raw = io_apic_read((unsigned int)idx, 1);
	reg_02.raw = io_apic_read((unsigned int)idx, 2);
	if (reg_00.raw == ~0u && reg_01.raw == ~0u && reg_02.raw == ~0u) {
		pr_warn("I/O APIC 0x%x registers return all ones, skipping!\n", mpc_ioapic_addr(idx));
		return 1;
	}
	return 0;
}

static int find_free_ioapic_entry(void)
{
	for (int idx = 0; idx < IOAPIC_SLOTS; idx++)
		if (ioapics[idx].nr_registers == 0)
			return idx;
	return IOAPIC_SLOTS;
}

static u8 io_apic_unique_id(int idx, u8 id)
{
	union IO_APIC_reg_00 reg_00;
	DECLARE_BITMAP(used, 256);
	unsigned long flags;
	int i;

	bitmap_zero(used, 256);
	for_each_ioapic(i)
		if (i != idx && ioapic_slot_used(i))
			__set_bit(mpc_ioapic_id(i), used);
	if (!test_bit(id, used))
		return id;

	raw_spin_lock_irqsave(&ioapic_lock, flags);
	reg_00.raw = io_apic_read((unsigned int)idx, 0);
	raw_spin_unlock_irqrestore(&ioapic_lock, flags);
	u8 new_id = (u8)reg_00.bits.ID;
	if (!test_bit(new_id, used)) {
		apic_printk(APIC_VERBOSE, KERN_INFO "IOAPIC[%d]: Using reg apic_id %d instead of %d\n", idx,
			    new_id, id);
		return new_id;
	}
	new_id = (u8)find_first_zero_bit(used, 256);
	reg_00.bits.ID = new_id;
	raw_spin_lock_irqsave(&ioapic_lock, flags);
	io_apic_write((unsigned int)idx, 0, reg_00.raw);
	reg_00.raw = io_apic_read((unsigned int)idx, 0);
	raw_spin_unlock_irqrestore(&ioapic_lock, flags);
	BUG_ON(reg_00.bits.ID != new_id);
	return new_id;
}

static int io_apic_get_version(int ioapic)
{
	union IO_APIC_reg_01 reg_01;
	unsigned long flags;
	raw_spin_lock_irqsave(&ioapic_lock, flags);
	reg_01.raw = io_apic_read((unsigned int)ioapic, 1);
	raw_spin_unlock_irqrestore(&ioapic_lock, flags);
	return (int)reg_01.bits.version;
}

static int io_apic_get_redir_entries(int ioapic)
{
	union IO_APIC_reg_01 reg_01;
	unsigned long flags;
	raw_spin_lock_irqsave(&ioapic_lock, flags);
	reg_01.raw = io_apic_read((unsigned int)ioapic, 1);
	raw_spin_unlock_irqrestore(&ioapic_lock, flags);
	return (int)reg_01.bits.entries + 1;
}

static void ioapic_map_window(int idx, u32 address)
{
	set_fixmap_nocache((enum fixed_addresses)(FIX_IO_APIC_BASE_0 + idx), address & PAGE_MASK);
}

static void ioapic_unmap_window(int idx)
{
	clear_fixmap((enum fixed_addresses)(FIX_IO_APIC_BASE_0 + idx));
}

int mp_register_ioapic(int id, u32 address, u32 gsi_base, struct ioapic_domain_cfg *cfg)
{
	bool hotplug = !!ioapic_initialized;
	int ioapic, idx;

	if (!address) {
		pr_warn("Bogus (zero) I/O APIC address found, skipping!\n");
		return -EINVAL;
	}
	for_each_ioapic(ioapic)
		if (ioapics[ioapic].mp_config.apicaddr == address) {
			pr_warn("address 0x%x conflicts with IOAPIC%d\n", address, ioapic);
			return -EEXIST;
		}
	idx = find_free_ioapic_entry();
	if (idx >= IOAPIC_SLOTS) {
		pr_warn("Max # of I/O APICs (%d) exceeded (found %d), skipping\n", IOAPIC_SLOTS, idx);
		return -ENOSPC;
	}

	ioapics[idx].mp_config.type = MP_IOAPIC_TYPE;
	ioapics[idx].mp_config.flags = MPC_APIC_USABLE;
	ioapics[idx].mp_config.apicaddr = address;
	ioapic_map_window(idx, address);
	if (bad_ioapic_register(idx)) {
		ioapic_unmap_window(idx);
		memset(&ioapics[idx].mp_config, 0, sizeof(ioapics[idx].mp_config));
		return -ENODEV;
	}

	ioapics[idx].mp_config.apicid = io_apic_unique_id(idx, (u8)id);
	ioapics[idx].mp_config.apicver = (u8)io_apic_get_version(idx);

	int entries = io_apic_get_redir_entries(idx);
	u32 gsi_end = gsi_base + (u32)entries - 1;
	for_each_ioapic(ioapic) {
		struct mp_ioapic_gsi *gsi_cfg = mp_ioapic_gsi_routing(ioapic);
		if (!ioapic_slot_used(ioapic))
			continue;
		if ((gsi_base <= gsi_cfg->gsi_base && gsi_end >= gsi_cfg->gsi_base) ||
		    (gsi_base <= gsi_cfg->gsi_end && gsi_end >= gsi_cfg->gsi_end) ||
		    (gsi_base >= gsi_cfg->gsi_base && gsi_end <= gsi_cfg->gsi_end)) {
			pr_warn("GSI range [%u-%u] for new IOAPIC conflicts with GSI[%u-%u]\n", gsi_base,
				gsi_end, gsi_cfg->gsi_base, gsi_cfg->gsi_end);
			ioapic_unmap_window(idx);
			memset(&ioapics[idx].mp_config, 0, sizeof(ioapics[idx].mp_config));
			return -ENOSPC;
		}
	}
	struct mp_ioapic_gsi *gsi_cfg = mp_ioapic_gsi_routing(idx);
	gsi_cfg->gsi_base = gsi_base;
	gsi_cfg->gsi_end = gsi_end;
	ioapics[idx].irqdomain = nullptr;
	if (cfg)
		ioapics[idx].irqdomain_cfg = *cfg;
	else
		ioapics[idx].irqdomain_cfg = { IOAPIC_DOMAIN_DYNAMIC, &mp_ioapic_irqdomain_ops, nullptr };

	if (hotplug) {
		if (mp_irqdomain_create(idx)) {
			ioapic_unmap_window(idx);
			memset(&ioapics[idx].mp_config, 0, sizeof(ioapics[idx].mp_config));
			return -ENOMEM;
		}
		ioapics[idx].saved_registers = (struct IO_APIC_route_entry *)kcalloc(
			(size_t)entries, sizeof(struct IO_APIC_route_entry), GFP_KERNEL);
	}

	if (gsi_cfg->gsi_end >= gsi_top)
		gsi_top = gsi_cfg->gsi_end + 1;
	if (nr_ioapics <= idx)
		nr_ioapics = idx + 1;
	ioapics[idx].nr_registers = entries;

	pr_info("IOAPIC[%d]: apic_id %d, version %d, address 0x%x, GSI %d-%d\n", idx,
		mpc_ioapic_id(idx), ioapics[idx].mp_config.apicver, mpc_ioapic_addr(idx),
		gsi_cfg->gsi_base, gsi_cfg->gsi_end);
	return 0;
}

int mp_unregister_ioapic(u32 gsi_base)
{
	int ioapic, pin;
	bool found = false;

	for_each_ioapic(ioapic)
		if (ioapics[ioapic].gsi_config.gsi_base == gsi_base && ioapic_slot_used(ioapic)) {
			found = true;
			break;
		}
	if (!found) {
		pr_warn("can't find IOAPIC for GSI %d\n", gsi_base);
		return -ENODEV;
	}
	for_each_pin(ioapic, pin) {
		u32 gsi = mp_pin_to_gsi(ioapic, pin);
		int irq = mp_map_gsi_to_irq(gsi, 0, nullptr);
		if (irq >= 0) {
			auto *data = (struct mp_chip_data *)irq_get_chip_data((unsigned int)irq);
			if (data && data->count) {
				pr_warn("pin%d on IOAPIC%d is still in use.\n", pin, ioapic);
				return -EBUSY;
			}
		}
	}
	ioapics[ioapic].nr_registers = 0;
	if (ioapics[ioapic].irqdomain) {
		struct fwnode_handle *fn = ioapics[ioapic].irqdomain->fwnode;
		irq_domain_remove(ioapics[ioapic].irqdomain);
		irq_domain_free_fwnode(fn);
		ioapics[ioapic].irqdomain = nullptr;
	}
	kfree(ioapics[ioapic].saved_registers);
	if (ioapics[ioapic].iomem_res)
		(void)release_resource(ioapics[ioapic].iomem_res);
	ioapic_unmap_window(ioapic);
	memset(&ioapics[ioapic], 0, sizeof(ioapics[ioapic]));
	return 0;
}

int mp_ioapic_registered(u32 gsi_base)
{
	int ioapic;
	for_each_ioapic(ioapic)
		if (ioapics[ioapic].gsi_config.gsi_base == gsi_base && ioapic_slot_used(ioapic))
			return 1;
	return 0;
}

int mp_find_ioapic(u32 gsi)
{
	int i;
	if (nr_ioapics == 0)
		return -1;
	for_each_ioapic(i) {
		struct mp_ioapic_gsi *gsi_cfg = mp_ioapic_gsi_routing(i);
		if (ioapic_slot_used(i) && gsi >= gsi_cfg->gsi_base && gsi <= gsi_cfg->gsi_end)
			return i;
	}
	pr_err("ERROR: Unable to locate IOAPIC for GSI %d\n", gsi);
	return -1;
}

int mp_find_ioapic_pin(int ioapic, u32 gsi)
{
	if (WARN_ON(ioapic < 0))
		return -1;
	struct mp_ioapic_gsi *gsi_cfg = mp_ioapic_gsi_routing(ioapic);
	if (WARN_ON(gsi > gsi_cfg->gsi_end))
		return -1;
	return (int)(gsi - gsi_cfg->gsi_base);
}

/* ---- Save, restore and mappings ---- */

int save_ioapic_entries(void)
{
	int apic, pin, err = 0;
	for_each_ioapic(apic) {
		if (!ioapics[apic].saved_registers) {
			err = -ENOMEM;
			continue;
		}
		for_each_pin(apic, pin)
			ioapics[apic].saved_registers[pin] = ioapic_read_entry(apic, pin);
	}
	return err;
}

void mask_ioapic_entries(void)
{
	int apic, pin;
	for_each_ioapic(apic) {
		if (!ioapics[apic].saved_registers)
			continue;
		for_each_pin(apic, pin) {
			struct IO_APIC_route_entry entry = ioapics[apic].saved_registers[pin];
			if (entry.mask == IOAPIC_UNMASKED) {
				entry.mask = IOAPIC_MASKED;
				ioapic_write_entry(apic, pin, entry);
			}
		}
	}
}

int restore_ioapic_entries(void)
{
	int apic, pin;
	for_each_ioapic(apic) {
		if (!ioapics[apic].saved_registers)
			continue;
		for_each_pin(apic, pin)
			ioapic_write_entry(apic, pin, ioapics[apic].saved_registers[pin]);
	}
	return 0;
}

int __init arch_early_ioapic_init(void)
{
	int i;
	if (!nr_legacy_irqs())
		io_apic_irqs = ~0UL;
	for_each_ioapic(i) {
		ioapics[i].saved_registers = (struct IO_APIC_route_entry *)kcalloc(
			(size_t)ioapics[i].nr_registers, sizeof(struct IO_APIC_route_entry), GFP_KERNEL);
		if (!ioapics[i].saved_registers)
			pr_err("IOAPIC %d: suspend/resume impossible!\n", i);
	}
	return 0;
}

unsigned int arch_dynirq_lower_bound(unsigned int from)
{
	if (!ioapic_initialized)
		return gsi_top;
	return ioapic_dynirq_base ? ioapic_dynirq_base : from;
}

static struct resource *ioapic_resources;
static char ioapic_res_names[IOAPIC_SLOTS][11];

void __init io_apic_init_mappings(void)
{
	int i;
	if (nr_ioapics <= 0)
		return;
	size_t sz = sizeof(struct resource) * (size_t)nr_ioapics;
	ioapic_resources = (struct resource *)memblock_alloc(sz, SMP_CACHE_BYTES);
	if (!ioapic_resources)
		panic("%s: Failed to allocate %lu bytes\n", __func__, (unsigned long)sz);
	for_each_ioapic(i) {
		unsigned long ioapic_phys = mpc_ioapic_addr(i);
		if (!smp_found_config) {
			/* No configuration: map a dummy page so that stray accesses land somewhere harmless. */
			void *p = memblock_alloc(PAGE_SIZE, PAGE_SIZE);
			if (!p)
				panic("%s: Failed to allocate %lu bytes align=0x%lx\n", __func__, PAGE_SIZE,
				      PAGE_SIZE);
			ioapic_phys = __pa(p);
			ioapic_map_window(i, (u32)ioapic_phys);
		}
		apic_printk(APIC_VERBOSE, "mapped IOAPIC to %08lx (%08lx)\n",
			    fix_to_virt((enum fixed_addresses)(FIX_IO_APIC_BASE_0 + i)), ioapic_phys);
		snprintf(ioapic_res_names[i], sizeof(ioapic_res_names[i]), "IOAPIC %u", (unsigned int)i);
		struct resource *r = &ioapic_resources[i];
		r->name = ioapic_res_names[i];
		r->flags = RES_TYPE_MEM | RES_BUSY;
		r->start = ioapic_phys;
		r->end = ioapic_phys + IO_APIC_SLOT_SIZE - 1;
		ioapics[i].iomem_res = r;
	}
}

void __init ioapic_insert_resources(void)
{
	int i;
	if (!ioapic_resources) {
		if (nr_ioapics > 0)
			pr_err("IO APIC resources couldn't be allocated.\n");
		return;
	}
	for_each_ioapic(i)
		if (ioapics[i].iomem_res)
			(void)insert_resource(&iomem_resource, ioapics[i].iomem_res);
}

/* ---- Boot set-up ---- */

void clear_IO_APIC_pin(unsigned int apic, unsigned int pin)
{
	struct IO_APIC_route_entry entry = ioapic_read_entry((int)apic, (int)pin);

	/* SMI pins belong to the firmware. */
	if (entry.delivery_mode == dest_SMI)
		return;
	if (entry.mask == IOAPIC_UNMASKED) {
		entry.mask = IOAPIC_MASKED;
		ioapic_write_entry((int)apic, (int)pin, entry);
		entry = ioapic_read_entry((int)apic, (int)pin);
	}
	if (entry.irr) {
		unsigned long flags;
		/* An explicit EOI clears remote IRR only in level mode. */
		if (entry.trigger == IOAPIC_EDGE) {
			entry.trigger = IOAPIC_LEVEL;
			ioapic_write_entry((int)apic, (int)pin, entry);
		}
		raw_spin_lock_irqsave(&ioapic_lock, flags);
		__eoi_ioapic_pin((int)apic, (int)pin, (int)entry.vector);
		raw_spin_unlock_irqrestore(&ioapic_lock, flags);
	}
	ioapic_mask_entry((int)apic, (int)pin);
	entry = ioapic_read_entry((int)apic, (int)pin);
	if (entry.irr)
		pr_err("Unable to reset IRR for apic: %d, pin :%d\n", mpc_ioapic_id((int)apic), pin);
}

void clear_IO_APIC(void)
{
	int apic, pin;
	for_each_ioapic_pin(apic, pin)
		clear_IO_APIC_pin((unsigned int)apic, (unsigned int)pin);
}

void __init enable_IO_APIC(void)
{
	int i8259_apic = -1, i8259_pin = -1;
	int apic, pin;

	if (skip_ioapic_setup)
		nr_ioapics = 0;
	if (!nr_legacy_irqs() || !nr_ioapics)
		return;

	for_each_ioapic_pin(apic, pin) {
		struct IO_APIC_route_entry entry = ioapic_read_entry(apic, pin);
		if (entry.mask == IOAPIC_UNMASKED && entry.delivery_mode == dest_ExtINT) {
			ioapic_i8259.apic = apic;
			ioapic_i8259.pin = pin;
			goto found_i8259;
		}
	}
found_i8259:
	i8259_pin = find_isa_irq_pin(0, mp_ExtINT);
	i8259_apic = find_isa_irq_apic(0, mp_ExtINT);
	if (ioapic_i8259.pin == -1 && i8259_pin >= 0) {
		pr_warn("ExtINT not setup in hardware but reported by MP table\n");
		ioapic_i8259.pin = i8259_pin;
		ioapic_i8259.apic = i8259_apic;
	}
	if ((ioapic_i8259.apic != i8259_apic || ioapic_i8259.pin != i8259_pin) && i8259_pin >= 0 &&
	    ioapic_i8259.pin >= 0)
		pr_warn("ExtINT in hardware and MP table differ\n");
	clear_IO_APIC();
}

/* Whether the tick count moves: more than 4 jiffies within the bounded wait. */
static int __init timer_irq_works(void)
{
	if (no_timer_check)
		return 1;
	unsigned long t1 = jiffies;
	unsigned long flags;
	local_save_flags(flags);
	local_irq_enable();

	if (boot_cpu_has(X86_FEATURE_TSC)) {
		u64 end = rdtsc() + (40000000000ULL / HZ);
		while (rdtsc() < end) {
			if (time_after(jiffies, t1 + 4))
				break;
			cpu_relax();
		}
	} else {
		/* 64-bit arithmetic: from band 9 on, 2^band x 10,000,000 no longer fits in 32 bits. */
		for (unsigned int band = 1; band <= 11; band++) {
			__delay(((1UL << band) * 10000000UL) / HZ);
			if (time_after(jiffies, t1 + 4))
				break;
		}
	}
	local_irq_restore(flags);
	return time_after(jiffies, t1 + 4) ? 1 : 0;
}

static inline void __init unlock_ExtINT_logic(void)
{
	int apic, pin, i;
	struct IO_APIC_route_entry entry0, entry1;
	unsigned char save_control, save_freq_select;
	unsigned long flags;

	pin = find_isa_irq_pin(8, mp_INT);
	if (pin == -1) {
		WARN_ON_ONCE(1);
		return;
	}
	apic = find_isa_irq_apic(8, mp_INT);
	if (apic == -1) {
		WARN_ON_ONCE(1);
		return;
	}
	entry0 = ioapic_read_entry(apic, pin);
	clear_IO_APIC_pin((unsigned int)apic, (unsigned int)pin);

	memset(&entry1, 0, sizeof(entry1));
	entry1.dest_mode = IOAPIC_DEST_MODE_PHYSICAL;
	entry1.mask = IOAPIC_UNMASKED;
	entry1.dest = hard_smp_processor_id() & 0xff;
	entry1.delivery_mode = dest_ExtINT;
	entry1.polarity = entry0.polarity;
	entry1.trigger = IOAPIC_EDGE;
	entry1.vector = 0;
	ioapic_write_entry(apic, pin, entry1);

	/* The RTC's registers are borrowed and put back as one step: no other user in between. */
	spin_lock_irqsave(&rtc_lock, flags);
	save_control = rtc_cmos_read(RTC_REG_B);
	save_freq_select = rtc_cmos_read(RTC_REG_A);
	rtc_cmos_write((unsigned char)((save_freq_select & 0xF0) | 0x6), RTC_REG_A); /* 1,024 Hz */
	rtc_cmos_write((unsigned char)(save_control | 0x40), RTC_REG_B); /* periodic enable */

	i = 100;
	while (i-- > 0) {
		mdelay(10);
		if (rtc_cmos_read(RTC_REG_C) & 0x40) /* periodic flag */
			i -= 10;
	}
	rtc_cmos_write(save_control, RTC_REG_B);
	rtc_cmos_write(save_freq_select, RTC_REG_A);
	spin_unlock_irqrestore(&rtc_lock, flags);
	clear_IO_APIC_pin((unsigned int)apic, (unsigned int)pin);
	ioapic_write_entry(apic, pin, entry0);
}

static int disable_timer_pin_1_done;

static void __init mp_irqdomain_map_legacy_timer(int apic1, int pin1)
{
	struct irq_alloc_info info;
	ioapic_set_alloc_attr(&info, NUMA_NO_NODE, 0, 0);
	info.ioapic_id = mpc_ioapic_id(apic1);
	info.ioapic_pin = pin1;
	mutex_lock(&ioapic_mutex);
	(void)alloc_isa_irq_from_domain(mp_ioapic_irqdomain(apic1), 0, apic1, pin1, &info);
	mutex_unlock(&ioapic_mutex);
}

static void __init check_timer(void)
{
	struct irq_data *irq_data = irq_get_irq_data(0);
	struct mp_chip_data *data = irq_data ? (struct mp_chip_data *)irq_data->chip_data : nullptr;
	struct irq_cfg *cfg = irqd_cfg(irq_data);
	int node = cpu_to_node(0);
	int apic1, pin1, apic2, pin2;
	unsigned long flags;
	int no_pin1 = 0;

	if (!global_clock_event)
		return;

	local_irq_save(flags);

	legacy_pic->mask(0);
	apic_write(APIC_LVT0, APIC_LVT_MASKED | APIC_DM_EXTINT);
	legacy_pic->init(1);

	pin1 = find_isa_irq_pin(0, mp_INT);
	apic1 = find_isa_irq_apic(0, mp_INT);
	pin2 = ioapic_i8259.pin;
	apic2 = ioapic_i8259.apic;

	apic_printk(APIC_QUIET, KERN_INFO "..TIMER: vector=0x%02X apic1=%d pin1=%d apic2=%d pin2=%d\n",
		    cfg ? cfg->vector : 0, apic1, pin1, apic2, pin2);

	if (pin1 == -1) {
		panic_if_irq_remap("BIOS bug: timer not connected to IO-APIC");
		pin1 = pin2;
		apic1 = apic2;
		no_pin1 = 1;
	} else if (pin2 == -1) {
		pin2 = pin1;
		apic2 = apic1;
	}

	if (pin1 != -1) {
		if (no_pin1) {
			if (mp_ioapic_irqdomain(apic1)) {
				mp_irqdomain_map_legacy_timer(apic1, pin1);
				irq_data = irq_get_irq_data(0);
				data = irq_data ? (struct mp_chip_data *)irq_data->chip_data : nullptr;
				cfg = irqd_cfg(irq_data);
			}
		} else {
			int idx = find_irq_entry(apic1, pin1, mp_INT);
			if (idx != -1 && irq_trigger(idx) && irq_data)
				unmask_ioapic_irq(irq_data);
		}
		if (irq_data) {
			irq_domain_deactivate_irq(irq_data);
			(void)irq_domain_activate_irq(irq_data, false);
		}
		if (timer_irq_works()) {
			if (disable_timer_pin_1 > 0) {
				clear_IO_APIC_pin(0, (unsigned int)pin1);
				disable_timer_pin_1_done = 1;
			}
			goto out;
		}
		panic_if_irq_remap("timer doesn't work through Interrupt-remapped IO-APIC");
		local_irq_disable();
		clear_IO_APIC_pin((unsigned int)apic1, (unsigned int)pin1);
		if (!no_pin1)
			apic_printk(APIC_QUIET, KERN_ERR "..MP-BIOS bug: 8254 timer not connected to IO-APIC\n");

		apic_printk(APIC_QUIET, KERN_INFO "...trying to set up timer (IRQ0) through the 8259A ...\n");
		apic_printk(APIC_QUIET, KERN_INFO "..... (found apic %d pin %d) ...\n", apic2, pin2);
		if (data && irq_data) {
			replace_pin_at_irq_node(data, node, apic1, pin1, apic2, pin2);
			irq_domain_deactivate_irq(irq_data);
			(void)irq_domain_activate_irq(irq_data, false);
		}
		legacy_pic->unmask(0);
		if (timer_irq_works()) {
			apic_printk(APIC_QUIET, KERN_INFO "....... works.\n");
			goto out;
		}
		local_irq_disable();
		legacy_pic->mask(0);
		clear_IO_APIC_pin((unsigned int)apic2, (unsigned int)pin2);
		apic_printk(APIC_QUIET, KERN_INFO "....... failed.\n");
	}

	apic_printk(APIC_QUIET, KERN_INFO "...trying to set up timer as Virtual Wire IRQ...\n");
	irq_clear_status_flags(0, IRQ_LEVEL);
	irq_set_chip_and_handler_name(0, &lapic_chip, handle_edge_irq, "edge");
	apic_write(APIC_LVT0, APIC_DM_FIXED | (cfg ? cfg->vector : ISA_IRQ_VECTOR(0)));
	legacy_pic->unmask(0);
	if (timer_irq_works()) {
		apic_printk(APIC_QUIET, KERN_INFO "..... works.\n");
		goto out;
	}
	local_irq_disable();
	legacy_pic->mask(0);
	apic_write(APIC_LVT0, APIC_LVT_MASKED | APIC_DM_FIXED | (cfg ? cfg->vector : ISA_IRQ_VECTOR(0)));
	apic_printk(APIC_QUIET, KERN_INFO "..... failed.\n");

	apic_printk(APIC_QUIET, KERN_INFO "...trying to set up timer as ExtINT IRQ...\n");
	legacy_pic->init(0);
	legacy_pic->make_irq(0);
	apic_write(APIC_LVT0, APIC_DM_EXTINT);
	legacy_pic->unmask(0);
	unlock_ExtINT_logic();
	if (timer_irq_works()) {
		apic_printk(APIC_QUIET, KERN_INFO "..... works.\n");
		goto out;
	}
	local_irq_disable();
	apic_printk(APIC_QUIET, KERN_INFO "..... failed :(.\n");
	if (x2apic_mode)
		apic_printk(APIC_QUIET, KERN_INFO
			    "Perhaps problem with the pre-enabled x2apic mode\n"
			    "Try booting with x2apic and interrupt-remapping disabled in the bios.\n");
	panic("IO-APIC + timer doesn't work!  Boot with apic=debug and send a report.  Then try booting with the 'noapic' option.\n");
out:
	local_irq_restore(flags);
}

static void __init setup_IO_APIC_irqs(void)
{
	int ioapic, pin;
	int idx;

	apic_printk(APIC_VERBOSE, KERN_DEBUG "init IO_APIC IRQs\n");
	for_each_ioapic_pin(ioapic, pin) {
		idx = find_irq_entry(ioapic, pin, mp_INT);
		if (idx < 0)
			apic_printk(APIC_VERBOSE, KERN_DEBUG " apic %d pin %d not connected\n",
				    mpc_ioapic_id((int)ioapic), pin);
		else
			(void)pin_2_irq(idx, ioapic, pin, ioapic ? 0 : PIN_MAP_ALLOCATE);
	}
}

/* Active interrupts routed through an I/O APIC that never got a vector go back or go nowhere. */
static void __init ioapic_fixup_unrouted(void)
{
	for (unsigned int irq = 0; irq < (unsigned int)nr_irqs; irq++) {
		struct irq_data *idata = irq_get_irq_data(irq);
		if (!idata || !IO_APIC_IRQ(irq))
			continue;
		struct irq_chip *chip = idata->chip;
		if (chip != &ioapic_chip && chip != &ioapic_ir_chip)
			continue;
		struct irq_cfg *cfg = irqd_cfg(idata);
		if (!cfg || cfg->vector)
			continue;
		if ((int)irq < nr_legacy_irqs())
			legacy_pic->make_irq(irq);
		else
			irq_set_chip(irq, &no_irq_chip);
	}
}

void __init setup_IO_APIC(void)
{
	int ioapic;

	if (skip_ioapic_setup || !nr_ioapics)
		return;
	io_apic_irqs = nr_legacy_irqs() ? ~(1UL << PIC_CASCADE_IR) : ~0UL;

	apic_printk(APIC_VERBOSE, "ENABLING IO-APIC IRQs\n");
	for_each_ioapic(ioapic)
		BUG_ON(mp_irqdomain_create(ioapic));

	x86_init.mpparse.setup_ioapic_ids();
	sync_Arb_IDs();
	setup_IO_APIC_irqs();
	ioapic_fixup_unrouted();
	if (nr_legacy_irqs())
		check_timer();
	ioapic_initialized = 1;
}

void native_restore_boot_irq_mode(void)
{
	if (ioapic_i8259.pin != -1) {
		struct IO_APIC_route_entry entry;
		memset(&entry, 0, sizeof(entry));
		entry.mask = IOAPIC_UNMASKED;
		entry.trigger = IOAPIC_EDGE;
		entry.polarity = IOAPIC_POL_HIGH;
		entry.dest_mode = IOAPIC_DEST_MODE_PHYSICAL;
		entry.delivery_mode = dest_ExtINT;
		entry.dest = read_apic_id() & 0xff;
		ioapic_write_entry(ioapic_i8259.apic, ioapic_i8259.pin, entry);
	}
	if (boot_cpu_has(X86_FEATURE_APIC) || (smp_found_config && !disable_apic))
		disconnect_bsp_APIC(ioapic_i8259.pin != -1);
}

void restore_boot_irq_mode(void)
{
	if (!nr_legacy_irqs())
		return;
	x86_apic_ops.restore();
}

void print_IO_APICs(void)
{
	int ioapic_idx;
	printk(KERN_DEBUG "number of MP IRQ sources: %d.\n", mp_irq_entries);
	for_each_ioapic(ioapic_idx)
		printk(KERN_DEBUG "number of IO-APIC #%d registers: %d.\n", mpc_ioapic_id(ioapic_idx),
		       ioapics[ioapic_idx].nr_registers);
	printk(KERN_INFO "testing the IO APIC.......................\n");
	for_each_ioapic(ioapic_idx) {
		union IO_APIC_reg_00 reg_00;
		union IO_APIC_reg_01 reg_01;
		unsigned long flags;
		raw_spin_lock_irqsave(&ioapic_lock, flags);
		reg_00.raw = io_apic_read((unsigned int)ioapic_idx, 0);
		reg_01.raw = io_apic_read((unsigned int)ioapic_idx, 1);
		raw_spin_unlock_irqrestore(&ioapic_lock, flags);
		printk(KERN_DEBUG "IO APIC #%d......\n", mpc_ioapic_id(ioapic_idx));
		printk(KERN_DEBUG ".... register #00: %08X\n", reg_00.raw);
		printk(KERN_DEBUG ".......    : physical APIC id: %02X\n", reg_00.bits.ID);
		printk(KERN_DEBUG ".... register #01: %08X\n", reg_01.raw);
		printk(KERN_DEBUG ".......     : max redirection entries: %02X\n", reg_01.bits.entries);
		printk(KERN_DEBUG ".......     : IO APIC version: %02X\n", reg_01.bits.version);
	}
	printk(KERN_INFO ".................................... done.\n");
}
