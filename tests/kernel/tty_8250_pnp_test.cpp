/*
 * The 8250 PNP driver with devices the test makes up: the test image's PNP core keeps the
 * registered driver and answers resource questions from each device's table. The lines used sit
 * at legacy addresses where QEMU has no UART (0x3e8, 0x2e8), so the real console is untouched.
 */
#include <quarn/ktest.h>
#include <quarn/string.h>
#include <quarn/slab.h>
#include <quarn/pnp.h>
#include <quarn/serial_core.h>
#include "../../drivers/tty/serial/8250/8250.h"

static struct pnp_driver *registered;

int pnp_register_driver(struct pnp_driver *drv)
{
	registered = drv;
	return 0;
}

void pnp_unregister_driver(struct pnp_driver *drv)
{
	if (registered == drv)
		registered = nullptr;
}

struct fake_pnp {
	struct pnp_dev dev;
	struct resource io[3], mem, irq;
	int nr_io;
	bool has_mem, has_irq;
	resource_size_t possible; /* the one legacy base the device can be placed at, or 0 */
};

struct resource *pnp_get_resource(struct pnp_dev *dev, unsigned long type, unsigned int num)
{
	struct fake_pnp *f = container_of(dev, struct fake_pnp, dev);
	if (type == IORESOURCE_IO && (int)num < f->nr_io)
		return &f->io[num];
	if (type == IORESOURCE_MEM && num == 0 && f->has_mem)
		return &f->mem;
	if (type == IORESOURCE_IRQ && num == 0 && f->has_irq)
		return &f->irq;
	return nullptr;
}

int pnp_possible_config(struct pnp_dev *dev, int type, resource_size_t start, resource_size_t size)
{
	struct fake_pnp *f = container_of(dev, struct fake_pnp, dev);
	return type == (int)IORESOURCE_IO && size == 8 && f->possible && start == f->possible;
}

static const struct pnp_device_id *find_id(const char *id)
{
	for (const struct pnp_device_id *p = registered->id_table; p->id[0]; p++)
		if (!strcmp(p->id, id))
			return p;
	return nullptr;
}

static void fake_release(struct device *dev)
{
	kfree(container_of(dev, struct fake_pnp, dev.dev));
}

/* A device in the device model, so that a line's terminal device can hang below it. */
static struct fake_pnp *fake_new(const char *name)
{
	static int nr;
	struct fake_pnp *f = (struct fake_pnp *)kzalloc(sizeof(*f), GFP_KERNEL);
	if (!f)
		return nullptr;
	strscpy(f->dev.name, name, sizeof(f->dev.name));
	device_initialize(&f->dev.dev);
	f->dev.dev.release = fake_release;
	dev_set_name(&f->dev.dev, "pnp-test.%d", nr++);
	if (device_add(&f->dev.dev)) {
		put_device(&f->dev.dev);
		return nullptr;
	}
	return f;
}

static void fake_done(struct fake_pnp *f)
{
	device_del(&f->dev.dev);
	put_device(&f->dev.dev);
}

static void add_io(struct fake_pnp *f, resource_size_t start)
{
	f->io[f->nr_io].start = start;
	f->io[f->nr_io].end = start + 7;
	f->io[f->nr_io].flags = IORESOURCE_IO;
	f->nr_io++;
}

static void id_table(struct ktest *t)
{
	if (!KEXPECT_TRUE(t, registered != nullptr))
		return;
	KEXPECT_STREQ(t, registered->name, "serial");
	int n = 0;
	for (const struct pnp_device_id *p = registered->id_table; p->id[0]; p++)
		n++;
	KEXPECT_EQ(t, n, 155);
	struct {
		const char *id;
		unsigned long flags;
	} cases[] = {
		{ "PNP0501", 0 }, { "AAC000F", 0 }, { "PNPC10F", 0 }, { "WCI0003", 0 },
		{ "PNPCXXX", 0x3000 }, { "PNPDXXX", 0x3000 }, { "WEC1022", 0x800 }, { "SMCF010", 0x800 },
	};
	for (auto &c : cases) {
		const struct pnp_device_id *p = find_id(c.id);
		if (KEXPECT_TRUE(t, p != nullptr))
			KEXPECT_EQ(t, p->driver_data, c.flags);
	}
}

/* A PNP0501 with one I/O range and a shareable IRQ gets a line; removing it gives it back. */
static void known_port_registers_a_line(struct ktest *t)
{
	if (!KEXPECT_TRUE(t, registered != nullptr))
		return;
	struct fake_pnp *f = fake_new("Communications Port");
	if (!KEXPECT_TRUE(t, f != nullptr))
		return;
	add_io(f, 0x3e8);
	f->has_irq = true;
	f->irq.start = f->irq.end = 5;
	f->irq.flags = IORESOURCE_IRQ | IORESOURCE_IRQ_SHAREABLE;
	if (KEXPECT_EQ(t, registered->probe(&f->dev, find_id("PNP0501")), 0)) {
		long line = (long)pnp_get_drvdata(&f->dev) - 1;
		struct uart_8250_port *up = serial8250_get_port((int)line);
		KEXPECT_GE(t, line, 0L);
		KEXPECT_EQ(t, up->port.iobase, 0x3e8ul);
		KEXPECT_EQ(t, up->port.irq, 5u);
		KEXPECT_EQ(t, up->port.uartclk, 1843200u);
		KEXPECT_TRUE(t, up->port.flags & UPF_SHARE_IRQ);
		KEXPECT_TRUE(t, up->port.flags & UPF_SKIP_TEST);
		KEXPECT_TRUE(t, up->port.dev == &f->dev.dev);
		KEXPECT_EQ(t, f->dev.capabilities & PNP_CONSOLE, 0u);
		registered->remove(&f->dev);
		KEXPECT_FALSE(t, up->port.flags & UPF_BOOT_AUTOCONF);
		KEXPECT_EQ(t, up->port.type, (unsigned int)PORT_UNKNOWN);
	}
	fake_done(f);
}

/* An unknown device is taken only as a modem that can sit at a COM address. */
static void unknown_devices(struct ktest *t)
{
	if (!KEXPECT_TRUE(t, registered != nullptr))
		return;
	const struct pnp_device_id *unknown = find_id("PNPCXXX");

	struct fake_pnp *f = fake_new("Generic 56K Modem");
	if (!KEXPECT_TRUE(t, f != nullptr))
		return;
	add_io(f, 0x2e8);
	f->possible = 0x3f8;
	if (KEXPECT_EQ(t, registered->probe(&f->dev, unknown), 0)) {
		long line = (long)pnp_get_drvdata(&f->dev) - 1;
		KEXPECT_EQ(t, serial8250_get_port((int)line)->port.iobase, 0x2e8ul);
		registered->remove(&f->dev);
	}
	fake_done(f);

	/* A modem by its card's name. */
	static struct pnp_card card;
	f = fake_new("Unknown device");
	if (!KEXPECT_TRUE(t, f != nullptr))
		return;
	strscpy(card.name, "V.90 data/FAX card", sizeof(card.name));
	f->dev.card = &card;
	add_io(f, 0x2e8);
	f->possible = 0x2f8;
	if (KEXPECT_EQ(t, registered->probe(&f->dev, unknown), 0))
		registered->remove(&f->dev);
	fake_done(f);

	struct {
		const char *name;
		resource_size_t possible;
	} refused[] = {
		{ "Generic sound device", 0x3f8 }, /* no modem word */
		{ "Generic Modem", 0x100 },        /* no COM address possible */
		{ "Generic Modem", 0 },
	};
	for (auto &c : refused) {
		f = fake_new(c.name);
		if (!KEXPECT_TRUE(t, f != nullptr))
			return;
		add_io(f, 0x2e8);
		f->possible = c.possible;
		KEXPECT_EQ(t, registered->probe(&f->dev, unknown), -ENODEV);
		KEXPECT_TRUE(t, pnp_get_drvdata(&f->dev) == nullptr);
		fake_done(f);
	}

	/* No address at all; power operations without a line. */
	f = fake_new("Communications Port");
	if (!KEXPECT_TRUE(t, f != nullptr))
		return;
	KEXPECT_EQ(t, registered->probe(&f->dev, find_id("PNP0501")), -ENODEV);
	KEXPECT_EQ(t, registered->suspend(&f->dev, pm_message_t{ 2 }), -ENODEV);
	KEXPECT_EQ(t, registered->resume(&f->dev), -ENODEV);
	fake_done(f);
}

KTEST_SUITE(tty_8250_pnp,
	KTEST_CASE(id_table),
	KTEST_CASE(known_port_registers_a_line),
	KTEST_CASE(unknown_devices));
