/*
 * The early console back end for 8250/16550 UARTs: raw register access by access type, a
 * polled character output, and the set-up the "earlycon" option calls.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/io.h>
#include <quarn/serial_core.h>
#include <quarn/serial_reg.h>
#include <quarn/serial_earlycon.h>

unsigned int serial8250_early_in(struct uart_port *port, int offset)
{
	int reg_offset = offset;
	offset <<= port->regshift;

	switch (port->iotype) {
	case UPIO_MEM:
		return readb(port->membase + offset);
	case UPIO_MEM16:
		return readw(port->membase + offset);
	case UPIO_MEM32:
		return readl(port->membase + offset);
	case UPIO_MEM32BE:
		return __builtin_bswap32(readl(port->membase + offset));
	case UPIO_PORT:
		return inb((u16)(port->iobase + (unsigned long)offset));
	case UPIO_AU:
		return port->serial_in ? port->serial_in(port, reg_offset) : 0;
	default:
		return 0;
	}
}

void serial8250_early_out(struct uart_port *port, int offset, int value)
{
	int reg_offset = offset;
	offset <<= port->regshift;

	switch (port->iotype) {
	case UPIO_MEM:
		writeb((u8)value, port->membase + offset);
		break;
	case UPIO_MEM16:
		writew((u16)value, port->membase + offset);
		break;
	case UPIO_MEM32:
		writel((u32)value, port->membase + offset);
		break;
	case UPIO_MEM32BE:
		writel(__builtin_bswap32((u32)value), port->membase + offset);
		break;
	case UPIO_PORT:
		outb((u8)value, (u16)(port->iobase + (unsigned long)offset));
		break;
	case UPIO_AU:
		if (port->serial_out)
			port->serial_out(port, reg_offset, value);
		break;
	default:
		break;
	}
}

#define BOTH_EMPTY (UART_LSR_TEMT | UART_LSR_THRE)

static void serial_putc(struct uart_port *port, int c)
{
	serial8250_early_out(port, UART_TX, c);
	for (;;) {
		unsigned int status = serial8250_early_in(port, UART_LSR);
		if ((status & BOTH_EMPTY) == BOTH_EMPTY)
			break;
		cpu_relax();
	}
}

void early_serial8250_write(struct console *console, const char *s, unsigned int count)
{
	struct earlycon_device *device = (struct earlycon_device *)console->data;
	struct uart_port *port = &device->port;
	uart_console_write(port, s, count, serial_putc);
}

static void init_port(struct earlycon_device *device)
{
	struct uart_port *port = &device->port;
	unsigned int ier;

	serial8250_early_out(port, UART_LCR, 0x3); /* 8n1 */
	ier = serial8250_early_in(port, UART_IER);
	serial8250_early_out(port, UART_IER, (int)(ier & UART_IER_UUE)); /* no interrupt */
	serial8250_early_out(port, UART_FCR, 0);  /* no fifo */
	serial8250_early_out(port, UART_MCR, 0x3); /* DTR + RTS */

	if (port->uartclk) {
		unsigned int divisor = DIV_ROUND_CLOSEST(port->uartclk, 16 * device->baud);
		unsigned int c = serial8250_early_in(port, UART_LCR);
		serial8250_early_out(port, UART_LCR, (int)(c | UART_LCR_DLAB));
		serial8250_early_out(port, UART_DLL, (int)(divisor & 0xff));
		serial8250_early_out(port, UART_DLM, (int)((divisor >> 8) & 0xff));
		serial8250_early_out(port, UART_LCR, (int)(c & ~UART_LCR_DLAB));
	}
}

int __init early_serial8250_setup(struct earlycon_device *device, const char *options)
{
	if (!(device->port.membase || device->port.iobase))
		return -ENODEV;

	if (!device->baud) {
		struct uart_port *port = &device->port;
		unsigned int ier;
		/* assume the device was initialized, only mask interrupts */
		ier = serial8250_early_in(port, UART_IER);
		serial8250_early_out(port, UART_IER, (int)(ier & UART_IER_UUE));
	} else {
		init_port(device);
	}
	device->con->write = early_serial8250_write;
	return 0;
}

int __init early_au_setup(struct earlycon_device *dev, const char *opt)
{
	dev->port.iotype = UPIO_AU;
	dev->con->write = early_serial8250_write;
	return 0;
}
