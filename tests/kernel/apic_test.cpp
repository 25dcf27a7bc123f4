/*
 * x86 interrupt controllers on the running machine and on fabricated firmware data: MP table
 * header checks and the bounded entry walk, the default interrupt entries, MADT entry bounds,
 * the 8259 probe decision, I/O APIC registration refusals, vector-domain allocations and the
 * MSI message layout.
 */
#include <quarn/ktest.h>
#include <quarn/string.h>
#include <quarn/errno.h>
#include <quarn/cpumask.h>
#include <quarn/irq.h>
#include <quarn/irqdomain.h>
#include <quarn/msi.h>
#include <quarn/acpi.h>
#include <asm/apic.h>
#include <asm/io_apic.h>
#include <asm/i8259.h>
#include <asm/mpspec.h>
#include <asm/hw_irq.h>
#include <asm/x86_init.h>

namespace {

u8 sum8(const void *p, size_t n)
{
	u8 s = 0;
	for (size_t i = 0; i < n; i++)
		s = (u8)(s + ((const u8 *)p)[i]);
	return s;
}

/* A PCMP table in a static buffer: header, then entries appended by the case. */
struct mpc_builder {
	alignas(8) u8 buf[256];
	size_t len;

	void start()
	{
		memset(buf, 0, sizeof(buf));
		auto *mpc = (struct mpc_table *)buf;
		memcpy(mpc->signature, MPC_SIGNATURE, 4);
		mpc->spec = 4;
		memcpy(mpc->oem, "QUARN   ", 8);
		memcpy(mpc->productid, "TEST        ", 12);
		mpc->lapic = APIC_DEFAULT_PHYS_BASE;
		len = sizeof(struct mpc_table);
	}
	void add(const void *e, size_t n)
	{
		memcpy(buf + len, e, n);
		len += n;
	}
	struct mpc_table *finish(size_t claimed = 0)
	{
		auto *mpc = (struct mpc_table *)buf;
		mpc->length = (unsigned short)(claimed ? claimed : len);
		mpc->checksum = 0;
		mpc->checksum = (char)(u8)-sum8(buf, mpc->length);
		return mpc;
	}
};

mpc_builder mpcb;
unsigned int mpc_records;

void count_record(unsigned int mode)
{
	if (mode)
		mpc_records++;
}

} // namespace

static void mpc_header_checks(struct ktest *t)
{
	char oem[10], str[16];

	mpcb.start();
	KEXPECT_EQ(t, smp_check_mpc(mpcb.finish(), oem, str), 1);
	KEXPECT_STREQ(t, oem, "QUARN   ");
	KEXPECT_STREQ(t, str, "TEST        ");

	/* One fault each: every one must be refused. */
	struct {
		const char *what;
		void (*spoil)(struct mpc_table *);
	} cases[] = {
		{ "signature", [](struct mpc_table *m) { m->signature[0] = 'X'; } },
		{ "version", [](struct mpc_table *m) { m->spec = 2; } },
		{ "lapic", [](struct mpc_table *m) { m->lapic = 0; } },
	};
	for (auto &c : cases) {
		mpcb.start();
		c.spoil((struct mpc_table *)mpcb.buf);
		KEXPECT_EQ(t, smp_check_mpc(mpcb.finish(), oem, str), 0);
	}
	/* A bad sum, and a length shorter than the header itself. */
	mpcb.start();
	struct mpc_table *mpc = mpcb.finish();
	mpc->checksum = (char)(mpc->checksum + 1);
	KEXPECT_EQ(t, smp_check_mpc(mpc, oem, str), 0);
	mpcb.start();
	KEXPECT_EQ(t, smp_check_mpc(mpcb.finish(20), oem, str), 0);
}

/* The walk must stop at an entry whose fixed size runs past the table, not read beyond it. */
static void mpc_walk_stops_at_truncated_entry(struct ktest *t)
{
	struct mpc_lintsrc lint = { MP_LINTSRC, mp_ExtINT, 0, 0, 0, MP_APIC_ALL, 0 };
	void (*saved)(unsigned int) = x86_init.mpparse.mpc_record;
	x86_init.mpparse.mpc_record = count_record;

	mpcb.start();
	mpcb.add(&lint, sizeof(lint));
	mpcb.add(&lint, sizeof(lint));
	mpc_records = 0;
	(void)smp_read_mpc(mpcb.finish(), 0);
	KEXPECT_EQ(t, mpc_records, 2u);

	/* A processor entry (20 bytes) with only 12 of them inside the claimed length. */
	struct mpc_cpu cpu = {};
	cpu.type = MP_PROCESSOR;
	mpcb.start();
	mpcb.add(&lint, sizeof(lint));
	mpcb.add(&cpu, sizeof(cpu));
	mpc_records = 0;
	(void)smp_read_mpc(mpcb.finish(sizeof(struct mpc_table) + 8 + 12), 0);
	KEXPECT_EQ(t, mpc_records, 1u);

	/* An unknown type ends the walk too. */
	u8 junk[8] = { 9 };
	mpcb.start();
	mpcb.add(&junk, sizeof(junk));
	mpcb.add(&lint, sizeof(lint));
	mpc_records = 0;
	(void)smp_read_mpc(mpcb.finish(), 0);
	KEXPECT_EQ(t, mpc_records, 0u);

	x86_init.mpparse.mpc_record = saved;
}

static void mpc_default_interrupt_entries(struct ktest *t)
{
	static struct mpc_intsrc saved[IRQ_SOURCE_SLOTS];
	int saved_entries = mp_irq_entries;
	memcpy(saved, mp_irqs, sizeof(saved));

	/* Configuration 2: IRQ 0, 2 and 13 are not connected; then the ExtINT entry. */
	mp_irq_entries = 0;
	construct_default_ioirq_mptable(2);
	KEXPECT_EQ(t, mp_irq_entries, 14);
	int extint = 0;
	for (int i = 0; i < mp_irq_entries; i++) {
		KEXPECT_NE(t, mp_irqs[i].srcbusirq == 13 && mp_irqs[i].irqtype == mp_INT, true);
		if (mp_irqs[i].irqtype == mp_ExtINT)
			extint++;
	}
	KEXPECT_EQ(t, extint, 1);

	/* Configuration 1: 15 ISA entries, IRQ 0 on pin 2, plus ExtINT on pin 0. */
	mp_irq_entries = 0;
	construct_default_ioirq_mptable(1);
	KEXPECT_EQ(t, mp_irq_entries, 16);
	KEXPECT_EQ(t, mp_irqs[0].srcbusirq, 0);
	KEXPECT_EQ(t, mp_irqs[0].dstirq, 2);
	KEXPECT_EQ(t, mp_irqs[15].irqtype, mp_ExtINT);
	KEXPECT_EQ(t, mp_irqs[15].dstirq, 0);

	memcpy(mp_irqs, saved, sizeof(saved));
	mp_irq_entries = saved_entries;
}

static void madt_entry_bounds(struct ktest *t)
{
	alignas(8) static u8 tbl[64];
	unsigned long end = (unsigned long)tbl + sizeof(tbl);
	struct {
		unsigned long off;
		u8 len;
		unsigned long min;
		bool ok;
	} cases[] = {
		{ 0, 8, 8, true },           /* exact minimum */
		{ 0, 12, 8, true },          /* longer than needed */
		{ 0, 7, 8, false },          /* below the minimum for its type */
		{ 0, 0, 8, false },          /* zero length */
		{ 56, 8, 8, true },          /* ends exactly at the table end */
		{ 60, 8, 8, false },         /* runs past the end */
		{ 58, 6, 8, false },         /* fixed part would run past the end */
	};
	for (auto &c : cases) {
		memset(tbl, 0, sizeof(tbl));
		tbl[c.off + 1] = c.len;
		KEXPECT_EQ(t, acpi_entry_ok(tbl + c.off, c.min, end), c.ok);
	}
	KEXPECT_FALSE(t, acpi_entry_ok(nullptr, 8, end));
}

static void i8259_probe_falls_back_to_null_pic(struct ktest *t)
{
	struct legacy_pic *saved = legacy_pic;

	KEXPECT_EQ(t, i8259A_probe_result(0xfb), saved->nr_legacy_irqs);
	KEXPECT_TRUE(t, legacy_pic == saved);
	KEXPECT_EQ(t, i8259A_probe_result(0xff), 0);
	KEXPECT_TRUE(t, legacy_pic == &null_legacy_pic);
	KEXPECT_EQ(t, nr_legacy_irqs(), 0);
	legacy_pic = saved;
}

static void ioapic_registration_refusals(struct ktest *t)
{
	KASSERT_TRUE(t, nr_ioapics > 0);
	int before = nr_ioapics;
	u32 top = gsi_top;

	KEXPECT_EQ(t, mp_register_ioapic(5, 0, 100, nullptr), -EINVAL);
	KEXPECT_EQ(t, mp_register_ioapic(5, mpc_ioapic_addr(0), 100, nullptr), -EEXIST);
	KEXPECT_EQ(t, nr_ioapics, before);
	KEXPECT_EQ(t, gsi_top, top);

	/* GSI lookups on the registered range and outside it. */
	KEXPECT_EQ(t, mp_find_ioapic(0), 0);
	KEXPECT_EQ(t, mp_find_ioapic_pin(0, 9), 9);
	KEXPECT_EQ(t, mp_find_ioapic(gsi_top + 100), -1);
	KEXPECT_EQ(t, mp_ioapic_registered(0), 1);
	KEXPECT_EQ(t, mp_ioapic_registered(1000), 0);
}

static void ioapic_timer_routing_is_live(struct ktest *t)
{
	/* The boot set-up routed IRQ 0 through the I/O APIC at vector 0x30 on this CPU. */
	struct irq_cfg *cfg = irq_cfg(0);
	KASSERT_TRUE(t, cfg != nullptr);
	KEXPECT_EQ(t, cfg->vector, (unsigned int)ISA_IRQ_VECTOR(0));
	KEXPECT_TRUE(t, IO_APIC_IRQ(0));
	KEXPECT_FALSE(t, IO_APIC_IRQ(PIC_CASCADE_IR));
	/* Interrupt 0's entry lives on I/O APIC 0 pin 2 (the firmware's override) and is unmasked. */
	struct IO_APIC_route_entry e = ioapic_read_entry(0, 2);
	KEXPECT_EQ(t, e.vector, (u32)ISA_IRQ_VECTOR(0));
	KEXPECT_EQ(t, e.mask, (u32)IOAPIC_UNMASKED);
	KEXPECT_EQ(t, e.trigger, (u32)IOAPIC_EDGE);
}

static void vector_domain_allocations(struct ktest *t)
{
	KASSERT_TRUE(t, x86_vector_domain != nullptr);
	struct irq_alloc_info info;

	/* Vectors are never contiguous: two at once with that demand is refused. */
	init_irq_alloc_info(&info, nullptr);
	info.flags = X86_IRQ_ALLOC_CONTIGUOUS_VECTORS;
	KEXPECT_EQ(t, __irq_domain_alloc_irqs(x86_vector_domain, -1, 2, NUMA_NO_NODE, &info, false, nullptr),
		   -ENOSYS);

	/* With a CPU mask the vector is assigned at once, inside the device range. */
	init_irq_alloc_info(&info, cpu_online_mask);
	int virq = __irq_domain_alloc_irqs(x86_vector_domain, -1, 1, NUMA_NO_NODE, &info, false, nullptr);
	KASSERT_TRUE(t, virq > 0);
	struct irq_cfg *cfg = irq_cfg((unsigned int)virq);
	KASSERT_TRUE(t, cfg != nullptr);
	KEXPECT_GE(t, cfg->vector, (unsigned int)FIRST_EXTERNAL_VECTOR);
	KEXPECT_LT(t, cfg->vector, (unsigned int)FIRST_SYSTEM_VECTOR);
	KEXPECT_EQ(t, cfg->dest_apicid, apic->calc_dest_apicid(0));

	/* Without a mask only a reservation is made: parked on the managed-shutdown vector. */
	init_irq_alloc_info(&info, nullptr);
	int rirq = __irq_domain_alloc_irqs(x86_vector_domain, -1, 1, NUMA_NO_NODE, &info, false, nullptr);
	KASSERT_TRUE(t, rirq > 0);
	KEXPECT_EQ(t, irq_cfg((unsigned int)rirq)->vector, (unsigned int)MANAGED_IRQ_SHUTDOWN_VECTOR);

	/* Activation turns the reservation into a real vector. */
	struct irq_data *rd = irq_get_irq_data((unsigned int)rirq);
	KASSERT_TRUE(t, rd != nullptr);
	KEXPECT_EQ(t, irq_domain_activate_irq(rd, false), 0);
	unsigned int vec = irq_cfg((unsigned int)rirq)->vector;
	KEXPECT_GE(t, vec, (unsigned int)FIRST_EXTERNAL_VECTOR);
	KEXPECT_LT(t, vec, (unsigned int)FIRST_SYSTEM_VECTOR);
	KEXPECT_NE(t, vec, cfg->vector);
	/* An affinity that already holds the target CPU is a no-op: same vector, no move. */
	KEXPECT_EQ(t, rd->chip->irq_set_affinity(rd, cpu_online_mask, false), (int)IRQ_SET_MASK_OK);
	KEXPECT_EQ(t, irq_cfg((unsigned int)rirq)->vector, vec);
	/* Deactivation parks it again (it may be re-reserved). */
	irq_domain_deactivate_irq(rd);
	KEXPECT_EQ(t, irq_cfg((unsigned int)rirq)->vector, (unsigned int)MANAGED_IRQ_SHUTDOWN_VECTOR);

	irq_domain_free_irqs((unsigned int)rirq, 1);
	irq_domain_free_irqs((unsigned int)virq, 1);
}

static void msi_message_layout(struct ktest *t)
{
	struct irq_cfg cfg = { 3, 0x41 };
	struct msi_msg msg;
	__irq_msi_compose_msg(&cfg, &msg);
	u32 dest_mode = apic->irq_dest_mode ? 1u << 2 : 0;
	KEXPECT_EQ(t, msg.address_lo, 0xFEE03000u | dest_mode);
	KEXPECT_EQ(t, msg.data, 0x4041u);
	if (!x2apic_enabled())
		KEXPECT_EQ(t, msg.address_hi, 0u);
}

static void apic_driver_helpers(struct ktest *t)
{
	u32 saved = x2apic_max_apicid;
	x2apic_set_max_apicid(255);
	KEXPECT_TRUE(t, x2apic_apic_id_valid(255));
	KEXPECT_FALSE(t, x2apic_apic_id_valid(256));
	x2apic_set_max_apicid(0);
	KEXPECT_TRUE(t, x2apic_apic_id_valid(100000));
	x2apic_set_max_apicid(saved);

	KEXPECT_TRUE(t, default_apic_id_valid(254));
	KEXPECT_FALSE(t, default_apic_id_valid(255));
	KEXPECT_EQ(t, default_cpu_present_to_apicid(0), (int)x86_bios_cpu_apicid[0]);
	KEXPECT_EQ(t, default_cpu_present_to_apicid(NR_CPUS - 1), (int)BAD_APICID);
	KEXPECT_EQ(t, apic_flat_calc_apicid(3), 8u);

	/* The boot CPU's registered id is the one the hardware reports. */
	KEXPECT_EQ(t, read_apic_id(), boot_cpu_physical_apicid);
	KEXPECT_TRUE(t, physid_isset(boot_cpu_physical_apicid, phys_cpu_present_map));
}

static void acpi_sci_elcr_and_global_lock(struct ktest *t)
{
	/* Without "acpi=noirq" only the SCI's bit survives; with it the old bits stay. */
	KEXPECT_EQ(t, acpi_sci_elcr_value(0x0E20, 9, 3, false), 0x0200);
	KEXPECT_EQ(t, acpi_sci_elcr_value(0x0E20, 9, 3, true), 0x0E20);
	KEXPECT_EQ(t, acpi_sci_elcr_value(0x0E20, 9, 1, true), 0x0C20);
	KEXPECT_EQ(t, acpi_sci_elcr_value(0x0E20, 9, 0, true), 0x0E20);

	unsigned int word = 0;
	KEXPECT_EQ(t, __acpi_acquire_global_lock(&word), -1);
	KEXPECT_EQ(t, word, 2u);
	KEXPECT_EQ(t, __acpi_acquire_global_lock(&word), 0); /* owned: pending set, wait */
	KEXPECT_EQ(t, word, 3u);
	KEXPECT_EQ(t, __acpi_release_global_lock(&word), 1);
	KEXPECT_EQ(t, word, 0u);
	word = 4; /* other bits of the word are kept and do not count as ownership */
	KEXPECT_EQ(t, __acpi_acquire_global_lock(&word), -1);
	KEXPECT_EQ(t, word, 6u);
}

static void acpi_gsi_translation(struct ktest *t)
{
	unsigned int irq = 0;
	u32 gsi = 0;

	KEXPECT_EQ(t, acpi_gsi_to_irq(9, &irq), 0);
	KEXPECT_EQ(t, irq, 9u);
	if (acpi_ioapic) {
		/* QEMU's MADT moves ISA IRQ 0 to GSI 2: IRQ 2 has no GSI of its own any more. */
		KEXPECT_EQ(t, acpi_isa_irq_to_gsi(0, &gsi), 0);
		KEXPECT_EQ(t, gsi, 2u);
		KEXPECT_EQ(t, acpi_isa_irq_to_gsi(2, &gsi), -1);
	} else {
		KEXPECT_EQ(t, acpi_isa_irq_to_gsi(0, &gsi), 0);
		KEXPECT_EQ(t, gsi, 0u);
	}
	KEXPECT_EQ(t, acpi_isa_irq_to_gsi(16, &gsi), -1);
}

KTEST_SUITE(apic,
	    KTEST_CASE(acpi_sci_elcr_and_global_lock),
	    KTEST_CASE(acpi_gsi_translation),
	    KTEST_CASE(mpc_header_checks),
	    KTEST_CASE(mpc_walk_stops_at_truncated_entry),
	    KTEST_CASE(mpc_default_interrupt_entries),
	    KTEST_CASE(madt_entry_bounds),
	    KTEST_CASE(i8259_probe_falls_back_to_null_pic),
	    KTEST_CASE(ioapic_registration_refusals),
	    KTEST_CASE(ioapic_timer_routing_is_live),
	    KTEST_CASE(vector_domain_allocations),
	    KTEST_CASE(msi_message_layout),
	    KTEST_CASE(apic_driver_helpers));
