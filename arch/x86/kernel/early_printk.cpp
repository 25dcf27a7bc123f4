/*
 * Early consoles (earlyprintk): boot consoles that need nothing but port I/O or a fixed memory
 * window (a legacy or PCI 16550 UART, the VGA text screen), registered before the real drivers.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/string.h>
#include <quarn/console.h>
#include <asm/io.h>
#include <asm/processor.h>
#include <asm/bootparam.h>
#include <asm/page_types.h>
#include "early_printk.h"
#include <asm/pci-direct.h>
#include <asm/early_ioremap.h>
#include <quarn/usb/early_debug.h>

extern struct boot_params boot_params;

#define DEFAULT_BAUD 9600

struct console *early_console;

/* --- UART access ------------------------------------------------------------------------------ */

unsigned int io_serial_in(unsigned long base, int reg)
{
	return inb((u16)(base + reg));
}

void io_serial_out(unsigned long base, int reg, int value)
{
	outb((u8)value, (u16)(base + reg));
}

unsigned int mem32_serial_in(unsigned long base, int reg)
{
	return ((volatile u32 *)base)[reg];
}

void mem32_serial_out(unsigned long base, int reg, int value)
{
	((volatile u32 *)base)[reg] = (u32)value;
}

static struct early_uart early_serial = { 0x3f8, io_serial_in, io_serial_out };

int early_serial_putc(struct early_uart *uart, unsigned char ch)
{
	unsigned int timeout = 0xffff;
	while ((uart->serial_in(uart->base, UART_LSR) & UART_LSR_THRE) == 0 && --timeout)
		cpu_relax();
	/* Sent whether or not the transmitter became ready. */
	uart->serial_out(uart->base, UART_TXR, ch);
	return timeout ? 0 : -1;
}

static void early_serial_write(struct console *con, const char *s, unsigned int n)
{
	while (*s && n-- > 0) {
		if (*s == '\n')
			early_serial_putc(&early_serial, '\r');
		early_serial_putc(&early_serial, (unsigned char)*s);
		s++;
	}
}

/* 8 data bits, no parity, 1 stop bit, no interrupts, no FIFO, DTR and RTS; then the divisor. */
void early_serial_hw_init(struct early_uart *uart, unsigned int divisor)
{
	uart->serial_out(uart->base, UART_LCR, 0x3);
	uart->serial_out(uart->base, UART_IER, 0);
	uart->serial_out(uart->base, UART_FCR, 0);
	uart->serial_out(uart->base, UART_MCR, 0x3);

	unsigned int c = uart->serial_in(uart->base, UART_LCR);
	uart->serial_out(uart->base, UART_LCR, c | UART_LCR_DLAB);
	uart->serial_out(uart->base, UART_DLL, divisor & 0xff);
	uart->serial_out(uart->base, UART_DLH, (divisor >> 8) & 0xff);
	uart->serial_out(uart->base, UART_LCR, c & ~UART_LCR_DLAB);
}

void early_serial_parse(const char *s, unsigned long *base, unsigned long *baud)
{
	char *e;
	*baud = DEFAULT_BAUD;

	if (*s == ',')
		++s;
	if (*s) {
		if (!strncmp(s, "0x", 2)) {
			*base = simple_strtoul(s, &e, 16);
		} else {
			static const unsigned long bases[] = { 0x3f8, 0x2f8 };
			if (!strncmp(s, "ttyS", 4))
				s += 4;
			unsigned long port = simple_strtoul(s, &e, 10);
			if (port > 1 || s == e)
				port = 0;
			*base = bases[port];
		}
		s += strcspn(s, ",");
		if (*s == ',')
			s++;
	}

	if (*s) {
		unsigned long b = simple_strtoul(s, &e, 0);
		*baud = (b == 0 || s == e) ? DEFAULT_BAUD : b;
	}
}

static void early_serial_init(const char *s)
{
	unsigned long base = early_serial.base, baud;
	early_serial_parse(s, &base, &baud);
	/* A legacy port is always reached through port I/O. */
	early_serial.base = base;
	early_serial.serial_in = io_serial_in;
	early_serial.serial_out = io_serial_out;
	early_serial_hw_init(&early_serial, (unsigned int)(115200 / baud));
}

/* --- PCI UART --------------------------------------------------------------------------------- */

#define PCI_COMMAND             0x04
#define PCI_COMMAND_IO          0x1
#define PCI_COMMAND_MEMORY      0x2
#define PCI_CLASS_REVISION      0x08
#define PCI_BASE_ADDRESS_0      0x10
#define PCI_CLASS_COMMUNICATION_SERIAL 0x0700
#define PCI_CLASS_COMMUNICATION_MODEM  0x0703
#define PCI_SERIAL_16550_PROGIF 0x02

int early_pci_serial_init(struct early_uart *uart, char *s, const struct early_pci_access *pci)
{
	char *e;
	bool force = false;

	if (*s == ',')
		++s;
	if (*s == '\0')
		return -EINVAL;
	/* Accept a UART behind a non-standard class code. */
	if (!strncmp(s, "force,", 6)) {
		force = true;
		s += 6;
	}

	u8 bus = (u8)simple_strtoul(s, &e, 16);
	s = e;
	if (*s != ':')
		return -EINVAL;
	++s;
	u8 slot = (u8)simple_strtoul(s, &e, 16);
	s = e;
	if (*s != '.')
		return -EINVAL;
	++s;
	u8 func = (u8)simple_strtoul(s, &e, 16);
	s = e;
	if (*s == ',')
		s++;

	if (!pci->read_config || !pci->write_config)
		return -ENODEV;
	u32 cmdreg = pci->read_config(bus, slot, func, PCI_COMMAND);
	u32 classcode = pci->read_config(bus, slot, func, PCI_CLASS_REVISION);
	u32 bar0 = pci->read_config(bus, slot, func, PCI_BASE_ADDRESS_0);

	if (!force && (((classcode >> 16) != PCI_CLASS_COMMUNICATION_MODEM &&
			(classcode >> 16) != PCI_CLASS_COMMUNICATION_SERIAL) ||
		       ((classcode >> 8) & 0xff) != PCI_SERIAL_16550_PROGIF))
		return -ENODEV;

	struct early_uart found;
	if (bar0 & 0x1) {
		found = { bar0 & 0xfffffffcu, io_serial_in, io_serial_out };
		pci->write_config(bus, slot, func, PCI_COMMAND, cmdreg | PCI_COMMAND_IO);
	} else {
		/* Registers are 32-bit words: map all of them, the line status at offset 20 included. */
		if (!pci->ioremap)
			return -ENODEV;
		void *regs = pci->ioremap(bar0 & 0xfffffff0u, UART_NR_REGS * 4);
		if (!regs)
			return -ENOMEM;
		found = { (unsigned long)regs, mem32_serial_in, mem32_serial_out };
		pci->write_config(bus, slot, func, PCI_COMMAND, cmdreg | PCI_COMMAND_MEMORY);
	}
	*uart = found;

	unsigned long baud = DEFAULT_BAUD;
	if (*s) {
		/* The firmware's programming stays. */
		if (!strncmp(s, "nocfg", 5) && (s[5] == '\0' || s[5] == ','))
			return 0;
		unsigned long b = simple_strtoul(s, &e, 0);
		if (b && e != s)
			baud = b;
	}
	early_serial_hw_init(uart, (unsigned int)(115200 / baud));
	return 0;
}

/* --- VGA text screen ------------------------------------------------------------------------- */

static struct early_vga early_vga_screen;

bool early_vga_setup(struct early_vga *vga, const struct boot_screen_info *si, volatile u16 *window,
		     unsigned int window_cells)
{
	unsigned int cols = si->orig_video_cols, lines = si->orig_video_lines;
	/* Every cell written must lie inside the window. */
	if (!cols || !lines || cols * lines > window_cells)
		return false;
	vga->window = window;
	vga->window_cells = window_cells;
	vga->max_xpos = (int)cols;
	vga->max_ypos = (int)lines;
	vga->current_ypos = si->orig_y;
	vga->current_xpos = 0;
	return true;
}

void early_vga_putchars(struct early_vga *vga, const char *str, unsigned int n)
{
	volatile u16 *w = vga->window;
	int xmax = vga->max_xpos, ymax = vga->max_ypos;
	char c;

	while ((c = *str++) != '\0' && n-- > 0) {
		if (vga->current_ypos >= ymax) {
			/* Scroll one line up. */
			int j = 0;
			for (int k = 1; k < ymax; k++, j++)
				for (int i = 0; i < xmax; i++)
					w[xmax * j + i] = w[xmax * k + i];
			for (int i = 0; i < xmax; i++)
				w[xmax * j + i] = 0x720;
			vga->current_ypos = ymax - 1;
		}
		if (c == '\b') {
			if (vga->current_xpos > 0)
				vga->current_xpos--;
		} else if (c == '\r') {
			vga->current_xpos = 0;
		} else if (c == '\n') {
			vga->current_xpos = 0;
			vga->current_ypos++;
		} else {
			w[xmax * vga->current_ypos + vga->current_xpos++] = (u16)((0x7 << 8) | (unsigned char)c);
			if (vga->current_xpos >= xmax) {
				vga->current_xpos = 0;
				vga->current_ypos++;
			}
		}
	}
}

static void early_vga_write(struct console *con, const char *str, unsigned int n)
{
	early_vga_putchars(&early_vga_screen, str, n);
}

/* --- the consoles and the option -------------------------------------------------------------- */

struct console early_serial_console = {
	.name = "earlyser",
	.write = early_serial_write,
	.flags = CONF_REPLAY,
	.index = -1,
};

static struct console early_vga_console = {
	.name = "earlyvga",
	.write = early_vga_write,
	.flags = CONF_REPLAY,
	.index = -1,
};

/* Consoles of other subsystems, present once their drivers are. */
extern struct console early_dbgp_console __attribute__((weak));
extern struct console xenboot_console __attribute__((weak));

void early_console_register(struct console *con, int keep)
{
	if (con->index != -1) {
		printk(KERN_CRIT "ERROR: earlyprintk= %s already used\n", con->name);
		return;
	}
	early_console = con;
	if (keep)
		early_console->flags &= ~CONF_BOOT;
	else
		early_console->flags |= CONF_BOOT;
	register_console(early_console);
}

int __init setup_early_printk(char *buf)
{
	if (!buf)
		return 0;
	if (early_console)
		return 0;

	int keep = strstr(buf, "keep") != nullptr;

	while (*buf != '\0') {
		if (!strncmp(buf, "serial", 6)) {
			buf += 6;
			early_serial_init(buf);
			early_console_register(&early_serial_console, keep);
			/* "serial,ttyS1" names one port, not two. */
			if (!strncmp(buf, ",ttyS", 5))
				buf += 5;
		}
		if (!strncmp(buf, "ttyS", 4)) {
			early_serial_init(buf + 4);
			early_console_register(&early_serial_console, keep);
		}
		if (!strncmp(buf, "pciserial", 9)) {
			static const struct early_pci_access pci = { read_pci_config, write_pci_config,
								     early_ioremap };
			(void)early_pci_serial_init(&early_serial, buf + 9, &pci);
			early_console_register(&early_serial_console, keep);
			buf += 9; /* not "serial" again */
		}
		if (!strncmp(buf, "vga", 3)) {
			const auto *si = (const struct boot_screen_info *)boot_params.screen_info;
			if (si->orig_video_isVGA == 1) {
				if (early_vga_setup(&early_vga_screen, si, (volatile u16 *)__va(VGA_TEXT_BASE),
						    VGA_TEXT_CELLS))
					early_console_register(&early_vga_console, keep);
				else
					pr_warn("earlyprintk: VGA text screen %ux%u does not fit the VGA window, not used\n",
						si->orig_video_cols, si->orig_video_lines);
			}
		}
		if (!strncmp(buf, "dbgp", 4) && early_dbgp_init && &early_dbgp_console &&
		    !early_dbgp_init(buf + 4))
			early_console_register(&early_dbgp_console, keep);
		if (!strncmp(buf, "xen", 3) && &xenboot_console)
			early_console_register(&xenboot_console, keep);
		if (!strncmp(buf, "xdbc", 4) && early_xdbc_parse_parameter)
			early_xdbc_parse_parameter(buf + 4);
		buf++;
	}
	return 0;
}
early_param("earlyprintk", setup_early_printk);

extern "C" void early_printk(const char *fmt, ...)
{
	if (!early_console)
		return;
	char buf[512];
	va_list ap;
	va_start(ap, fmt);
	int n = vscnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	early_console->write(early_console, buf, (unsigned int)n);
}
