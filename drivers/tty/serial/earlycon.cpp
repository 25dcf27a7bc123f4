/*
 * The "earlycon" boot option: a built-in early-console driver, named with where its UART is
 * (an I/O port or a physical address, a register width, serial options), prints the kernel's
 * messages until the first real console registers.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/string.h>
#include <quarn/kstrtox.h>
#include <quarn/ctype.h>
#include <quarn/printk.h>
#include <quarn/console.h>
#include <quarn/serial_core.h>
#include <quarn/serial_earlycon.h>
#include <asm/fixmap.h>

#undef pr_fmt
#define pr_fmt(fmt) "earlycon: " fmt

static struct console early_con = {
	.name = "uart", /* fixed up at earlycon registration */
	.flags = CONF_REPLAY | CONF_BOOT,
	.index = 0,
};

static struct earlycon_device early_console_dev = {
	.con = &early_con,
};

bool earlycon_acpi_spcr_enable;

struct earlycon_device *earlycon_device_get(void)
{
	return &early_console_dev;
}

/* The built-in early consoles, first match by name wins. */
static const struct earlycon_id earlycon_table[] = {
	{ "palmchip", "ralink,rt2880-uart", early_au_setup },
	{ "uart", "nvidia,tegra20-uart", early_serial8250_setup },
	{ "uart", "snps,dw-apb-uart", early_serial8250_setup },
	{ "ns16550a", "ns16550a", early_serial8250_setup },
	{ "ns16550", "ns16550", early_serial8250_setup },
	{ "uart", "", early_serial8250_setup },
	{ "uart8250", "", early_serial8250_setup },
};

static void __iomem *earlycon_map(resource_size_t paddr)
{
	set_fixmap_nocache(FIX_EARLYCON_MEM_BASE, paddr & PAGE_MASK);
	return (void __iomem *)(fix_to_virt(FIX_EARLYCON_MEM_BASE) + (paddr & ~PAGE_MASK));
}

static void earlycon_init(struct earlycon_device *device, const char *name)
{
	struct console *earlycon = device->con;
	struct uart_port *port = &device->port;
	const char *s;
	size_t len;

	/* scan backwards from end of string for first non-numeral */
	for (s = name + strlen(name); s > name && s[-1] >= '0' && s[-1] <= '9'; s--)
		;
	if (*s) {
		unsigned long idx;
		if (!kstrtoul(s, 10, &idx))
			earlycon->index = (short)idx;
	}
	len = (size_t)(s - name);
	if (len > sizeof(earlycon->name) - 1)
		len = sizeof(earlycon->name) - 1;
	memcpy(earlycon->name, name, len);
	earlycon->name[len] = '\0';
	earlycon->data = device;

	if (port->iotype == UPIO_MEM || port->iotype == UPIO_MEM16 || port->iotype == UPIO_MEM32 ||
	    port->iotype == UPIO_MEM32BE)
		pr_info("%s%d at MMIO%s %pa (options '%s')\n", earlycon->name, earlycon->index,
			(port->iotype == UPIO_MEM) ? "" :
			(port->iotype == UPIO_MEM16) ? "16" :
			(port->iotype == UPIO_MEM32) ? "32" : "32be",
			&port->mapbase, device->options);
	else
		pr_info("%s%d at I/O port 0x%lx (options '%s')\n", earlycon->name, earlycon->index,
			port->iobase, device->options);
}

static int parse_options(struct earlycon_device *device, char *options)
{
	struct uart_port *port = &device->port;
	resource_size_t addr;
	int length;

	if (uart_parse_earlycon(options, &port->iotype, &addr, &options))
		return -EINVAL;

	switch (port->iotype) {
	case UPIO_MEM:
		port->mapbase = addr;
		break;
	case UPIO_MEM16:
		port->regshift = 1;
		port->mapbase = addr;
		break;
	case UPIO_MEM32:
	case UPIO_MEM32BE:
		port->regshift = 2;
		port->mapbase = addr;
		break;
	case UPIO_PORT:
		port->iobase = (unsigned long)addr;
		break;
	default:
		return -EINVAL;
	}

	if (options) {
		char *end;
		device->baud = (unsigned int)simple_strtoul(options, &end, 0);
		length = (int)min_t(size_t, strcspn(options, " ") + 1, sizeof(device->options));
		strscpy(device->options, options, (size_t)length);
	}
	return 0;
}

static int register_earlycon(char *buf, const struct earlycon_id *match)
{
	int err;
	struct uart_port *port = &early_console_dev.port;

	/* On parsing error, pass the options buf to the setup function */
	if (buf && !parse_options(&early_console_dev, buf))
		buf = nullptr;

	spin_lock_init(&port->lock);
	port->uartclk = 115200 * 16;
	if (port->mapbase)
		port->membase = (unsigned char *)earlycon_map(port->mapbase);

	earlycon_init(&early_console_dev, match->name);
	err = match->setup(&early_console_dev, buf);
	if (err < 0)
		return err;
	if (!early_console_dev.con->write)
		return -ENODEV;

	register_console(early_console_dev.con);
	return 0;
}

/*
 * setup_earlycon - match and register earlycon console
 * @buf: earlycon param string, e.g. "uart8250,io,0x3f8,115200n8"
 */
int __init setup_earlycon(char *buf)
{
	if (!buf || !buf[0])
		return -EINVAL;
	if (early_con.flags & CONF_ENABLED)
		return -EALREADY;

	for (const struct earlycon_id &m : earlycon_table) {
		size_t len = strlen(m.name);
		if (strncmp(buf, m.name, len))
			continue;
		if (buf[len]) {
			if (buf[len] != ',')
				continue;
			buf += len + 1;
		} else {
			buf = nullptr;
		}
		return register_earlycon(buf, &m);
	}
	return -ENOENT;
}

static int __init param_setup_earlycon(char *buf)
{
	int err;

	/* Just 'earlycon' is a valid param for devicetree and ACPI SPCR. */
	if (!buf || !buf[0]) {
		earlycon_acpi_spcr_enable = true;
		return 0;
	}
	err = setup_earlycon(buf);
	if (err == -ENOENT || err == -EALREADY)
		return 0;
	return err;
}
early_param("earlycon", param_setup_earlycon);
