/*
 * 8250/16550 ports: register access, the port-type table, autoconfiguration, the interrupt
 * driven transmit and receive paths, line settings, and the polled console output.
 *
 * The port lock (port.lock, interrupts off) guards the IER/LCR/MCR shadows and every register
 * access that has to be atomic with them.
 */
#include <quarn/kernel.h>
#include <quarn/delay.h>
#include <quarn/nmi.h>
#include <quarn/console.h>
#include <quarn/printk.h>
#include <asm/io.h>
#include <quarn/tty.h>
#include <quarn/tty_flip.h>
#include <quarn/slab.h>
#include "8250.h"

struct serial8250_config {
	const char *name;
	unsigned short fifo_size;
	unsigned short tx_loadsz;
	unsigned char fcr;
	unsigned int flags;
};

static const struct serial8250_config uart_config[] = {
	[PORT_UNKNOWN] = { "unknown", 1, 1, 0, 0 },
	[PORT_8250] = { "8250", 1, 1, 0, 0 },
	[PORT_16450] = { "16450", 1, 1, 0, 0 },
	[PORT_16550] = { "16550", 1, 1, 0, 0 },
	[PORT_16550A] = { "16550A", 16, 16, UART_FCR_ENABLE_FIFO | UART_FCR_R_TRIG_10, UART_CAP_FIFO },
	[PORT_CIRRUS] = { "Cirrus", 1, 1, 0, 0 },
	[PORT_16650] = { "ST16650", 1, 1, 0, UART_CAP_FIFO | UART_CAP_EFR | UART_CAP_SLEEP },
	[PORT_16650V2] = { "ST16650V2", 32, 16, UART_FCR_ENABLE_FIFO | UART_FCR_R_TRIG_01 | 0x20,
			   UART_CAP_FIFO | UART_CAP_EFR | UART_CAP_SLEEP },
	[PORT_16750] = { "TI16750", 64, 64, UART_FCR_ENABLE_FIFO | UART_FCR_R_TRIG_10 | 0x20,
			 UART_CAP_FIFO | UART_CAP_SLEEP | UART_CAP_AFE },
	[PORT_STARTECH] = { "Startech", 1, 1, 0, 0 },
	[PORT_16C950] = { "16C950/954", 128, 128, UART_FCR_ENABLE_FIFO | UART_FCR_R_TRIG_01,
			  UART_CAP_FIFO | UART_CAP_SLEEP },
	[PORT_16654] = { "ST16654", 64, 32, UART_FCR_ENABLE_FIFO | UART_FCR_R_TRIG_10 | 0x20,
			 UART_CAP_FIFO | UART_CAP_EFR | UART_CAP_SLEEP },
	[PORT_16850] = { "XR16850", 128, 128, UART_FCR_ENABLE_FIFO | UART_FCR_R_TRIG_10,
			 UART_CAP_FIFO | UART_CAP_EFR | UART_CAP_SLEEP },
	[PORT_RSA] = { "RSA", 2048, 2048, UART_FCR_ENABLE_FIFO | UART_FCR_R_TRIG_11, UART_CAP_FIFO },
};

/* --- register access -------------------------------------------------------------------------- */

static unsigned int io_serial_in(struct uart_port *p, int offset)
{
	offset = offset << p->regshift;
	return inb((u16)(p->iobase + (unsigned long)offset));
}

static void io_serial_out(struct uart_port *p, int offset, int value)
{
	offset = offset << p->regshift;
	outb((u8)value, (u16)(p->iobase + (unsigned long)offset));
}

static unsigned int mem_serial_in(struct uart_port *p, int offset)
{
	offset = offset << p->regshift;
	return readb(p->membase + offset);
}

static void mem_serial_out(struct uart_port *p, int offset, int value)
{
	offset = offset << p->regshift;
	writeb((u8)value, p->membase + offset);
}

static unsigned int mem32_serial_in(struct uart_port *p, int offset)
{
	offset = offset << p->regshift;
	return readl(p->membase + offset);
}

static void mem32_serial_out(struct uart_port *p, int offset, int value)
{
	offset = offset << p->regshift;
	writel((u32)value, p->membase + offset);
}

static void set_io_from_upio(struct uart_port *p)
{
	struct uart_8250_port *up = up_to_u8250p(p);

	switch (p->iotype) {
	case UPIO_MEM:
		p->serial_in = mem_serial_in;
		p->serial_out = mem_serial_out;
		break;
	case UPIO_MEM32:
		p->serial_in = mem32_serial_in;
		p->serial_out = mem32_serial_out;
		break;
	default:
		p->serial_in = io_serial_in;
		p->serial_out = io_serial_out;
		break;
	}
	up->cur_iotype = p->iotype;
}

static void serial8250_clear_fifos(struct uart_8250_port *p)
{
	if (p->capabilities & UART_CAP_FIFO) {
		serial_out(p, UART_FCR, UART_FCR_ENABLE_FIFO);
		serial_out(p, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR_CLEAR_RCVR | UART_FCR_CLEAR_XMIT);
		serial_out(p, UART_FCR, 0);
	}
}

static void serial_dl_write(struct uart_8250_port *up, unsigned int value)
{
	serial_out(up, UART_DLL, (int)(value & 0xff));
	serial_out(up, UART_DLM, (int)(value >> 8 & 0xff));
}


/* --- autoconfiguration ------------------------------------------------------------------------ */

static void autoconfig_16550a(struct uart_8250_port *up)
{
	up->port.type = PORT_16550A;
	up->capabilities |= UART_CAP_FIFO;

	/* A 16750 keeps FCR bit 5 (64-byte FIFO) only with DLAB set. */
	serial_out(up, UART_LCR, 0);
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | 0x20);
	int status1 = serial_in(up, UART_IIR) >> 5;
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
	serial_out(up, UART_LCR, UART_LCR_DLAB);
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | 0x20);
	int status2 = serial_in(up, UART_IIR) >> 5;
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
	serial_out(up, UART_LCR, 0);
	if (status1 == 6 && status2 == 7) {
		up->port.type = PORT_16750;
		up->capabilities |= UART_CAP_AFE | UART_CAP_SLEEP;
	}
}

static void autoconfig(struct uart_8250_port *up)
{
	unsigned char status1, scratch, scratch2, scratch3;
	unsigned char save_lcr, save_mcr;
	struct uart_port *port = &up->port;
	unsigned long flags;

	if (!port->iobase && !port->mapbase && !port->membase)
		return;

	spin_lock_irqsave(&port->lock, flags);
	up->capabilities = 0;
	up->bugs = 0;

	if (!(port->flags & UPF_BUGGY_UART)) {
		/*
		 * Do a simple existence test first: if we fail this, there's no point trying
		 * anything else. IER bits 7-4 are zero on every 8250.
		 */
		scratch = (unsigned char)serial_in(up, UART_IER);
		serial_out(up, UART_IER, 0);
		scratch2 = (unsigned char)(serial_in(up, UART_IER) & 0x0f);
		serial_out(up, UART_IER, 0x0F);
		scratch3 = (unsigned char)(serial_in(up, UART_IER) & 0x0f);
		serial_out(up, UART_IER, scratch);
		if (scratch2 != 0 || scratch3 != 0x0F)
			goto out;
	}

	save_mcr = (unsigned char)serial_in(up, UART_MCR);
	save_lcr = (unsigned char)serial_in(up, UART_LCR);

	/* Check to see if a UART is really there: loop back, RTS and OUT2 give CTS and DCD. */
	if (!(port->flags & UPF_SKIP_TEST)) {
		serial_out(up, UART_MCR, UART_MCR_LOOP | 0x0A);
		status1 = (unsigned char)(serial_in(up, UART_MSR) & 0xF0);
		serial_out(up, UART_MCR, save_mcr);
		if (status1 != 0x90)
			goto out;
	}

	serial_out(up, UART_LCR, 0);
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
	scratch = (unsigned char)(serial_in(up, UART_IIR) >> 6);

	switch (scratch) {
	case 0:
		/* No FIFO: a 16450 has a scratch register, an 8250 not. */
		serial_out(up, UART_SCR, 0xa5);
		status1 = (unsigned char)serial_in(up, UART_SCR);
		serial_out(up, UART_SCR, 0x5a);
		scratch2 = (unsigned char)serial_in(up, UART_SCR);
		port->type = (status1 == 0xa5 && scratch2 == 0x5a) ? PORT_16450 : PORT_8250;
		break;
	case 1:
		port->type = PORT_UNKNOWN;
		break;
	case 2:
		port->type = PORT_16550;
		break;
	case 3:
		autoconfig_16550a(up);
		break;
	}

	serial_out(up, UART_LCR, save_lcr);
	port->fifosize = uart_config[up->port.type].fifo_size;
	up->capabilities = uart_config[port->type].flags;
	up->tx_loadsz = uart_config[port->type].tx_loadsz;

	if (port->type == PORT_UNKNOWN)
		goto out_restore;

	/* Reset the UART. */
	serial_out(up, UART_MCR, save_mcr);
	serial8250_clear_fifos(up);
	serial_in(up, UART_RX);
	serial_out(up, UART_IER, 0);

out_restore:
	;
out:
	spin_unlock_irqrestore(&port->lock, flags);

	/* A legacy 16550A may be a Fintek Super-I/O port with RS-485 and faster clocks. */
	if (port->type == PORT_16550A && port->iotype == UPIO_PORT)
		fintek_8250_probe(up);
}

static void serial8250_config_port(struct uart_port *port, int flags)
{
	struct uart_8250_port *up = up_to_u8250p(port);

	if (flags & UART_CONFIG_TYPE)
		autoconfig(up);
	if (port->type == PORT_UNKNOWN)
		return;
	up->fcr = uart_config[port->type].fcr;
}

static int serial8250_verify_port(struct uart_port *port, struct serial_struct *ser)
{
	if (ser->irq >= 256 || ser->irq < 0 || ser->baud_base < 9600 || ser->type < PORT_UNKNOWN ||
	    ser->type >= (int)ARRAY_SIZE(uart_config) || ser->type == PORT_CIRRUS || ser->type == PORT_STARTECH)
		return -EINVAL;
	return 0;
}

static const char *serial8250_type(struct uart_port *port)
{
	int type = (int)port->type;
	if (type >= (int)ARRAY_SIZE(uart_config))
		type = 0;
	return uart_config[type].name;
}

static int serial8250_request_port(struct uart_port *port)
{
	return 0;
}

static void serial8250_release_port(struct uart_port *port)
{
}

/* --- transmit and receive --------------------------------------------------------------------- */

/* --- software RS-485 --------------------------------------------------------------------------- */

static void serial8250_clear_and_reinit_fifos(struct uart_8250_port *p)
{
	serial8250_clear_fifos(p);
	serial_out(p, UART_FCR, p->fcr);
}

static void serial8250_em485_rts_after_send(struct uart_8250_port *p)
{
	unsigned char mcr = (unsigned char)serial_in(p, UART_MCR);
	if (p->port.rs485.flags & SER_RS485_RTS_AFTER_SEND)
		mcr |= UART_MCR_RTS;
	else
		mcr &= ~UART_MCR_RTS;
	serial_out(p, UART_MCR, mcr);
}

static void start_hrtimer_ms(struct hrtimer *hrt, unsigned long msec)
{
	long sec = (long)(msec / 1000);
	long nsec = (long)(msec % 1000) * 1000000;
	ktime_t t = ktime_set(sec, (unsigned long)nsec);
	hrtimer_start(hrt, t, HRTIMER_MODE_REL);
}

static enum hrtimer_restart serial8250_em485_handle_start_tx(struct hrtimer *t);
static enum hrtimer_restart serial8250_em485_handle_stop_tx(struct hrtimer *t);

/* Turns software RS-485 on; does not sleep, so the port lock may be held. */
int serial8250_em485_init(struct uart_8250_port *p)
{
	if (p->em485)
		return 0;
	p->em485 = (struct uart_8250_em485 *)kmalloc(sizeof(struct uart_8250_em485), GFP_ATOMIC);
	if (!p->em485)
		return -ENOMEM;
	hrtimer_init(&p->em485->stop_tx_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	hrtimer_init(&p->em485->start_tx_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	p->em485->stop_tx_timer.function = &serial8250_em485_handle_stop_tx;
	p->em485->start_tx_timer.function = &serial8250_em485_handle_start_tx;
	p->em485->port = p;
	p->em485->active_timer = nullptr;
	serial8250_em485_rts_after_send(p);
	return 0;
}

void serial8250_em485_destroy(struct uart_8250_port *p)
{
	if (!p->em485)
		return;
	hrtimer_cancel(&p->em485->start_tx_timer);
	hrtimer_cancel(&p->em485->stop_tx_timer);
	kfree(p->em485);
	p->em485 = nullptr;
}

static void __do_stop_tx_rs485(struct uart_8250_port *p)
{
	serial8250_em485_rts_after_send(p);
	/*
	 * Empty the RX FIFO, we are not interested in anything received during the half-duplex
	 * transmission. Enable previously disabled RX interrupts.
	 */
	if (!(p->port.rs485.flags & SER_RS485_RX_DURING_TX)) {
		serial8250_clear_and_reinit_fifos(p);
		p->ier |= UART_IER_RLSI | UART_IER_RDI;
		serial_out(p, UART_IER, p->ier);
	}
}

static enum hrtimer_restart serial8250_em485_handle_stop_tx(struct hrtimer *t)
{
	struct uart_8250_em485 *em485 = container_of(t, struct uart_8250_em485, stop_tx_timer);
	struct uart_8250_port *p = em485->port;
	unsigned long flags;

	spin_lock_irqsave(&p->port.lock, flags);
	if (em485->active_timer == &em485->stop_tx_timer) {
		__do_stop_tx_rs485(p);
		em485->active_timer = nullptr;
	}
	spin_unlock_irqrestore(&p->port.lock, flags);
	return HRTIMER_NORESTART;
}

static void __stop_tx_rs485(struct uart_8250_port *p)
{
	struct uart_8250_em485 *em485 = p->em485;

	/* __do_stop_tx_rs485 is going to set RTS according to config AND flush RX FIFO if
	 * required. */
	if (p->port.rs485.delay_rts_after_send > 0) {
		em485->active_timer = &em485->stop_tx_timer;
		start_hrtimer_ms(&em485->stop_tx_timer, p->port.rs485.delay_rts_after_send);
	} else {
		__do_stop_tx_rs485(p);
	}
}

static inline void __do_stop_tx(struct uart_8250_port *p)
{
	if (p->ier & UART_IER_THRI) {
		p->ier &= ~UART_IER_THRI;
		serial_out(p, UART_IER, p->ier);
	}
}

static inline void __stop_tx(struct uart_8250_port *p)
{
	struct uart_8250_em485 *em485 = p->em485;

	if (em485) {
		unsigned char lsr = (unsigned char)serial_in(p, UART_LSR);
		p->lsr_saved_flags |= lsr & UART_LSR_BRK_ERROR_BITS;
		/*
		 * To provide required timeing and allow FIFO transfer, __stop_tx_rs485() must be
		 * called only when both FIFO and shift register are empty. It is for device driver
		 * to enable interrupt on TEMT.
		 */
		if ((lsr & (UART_LSR_TEMT | UART_LSR_THRE)) != (UART_LSR_TEMT | UART_LSR_THRE))
			return;
		em485->active_timer = nullptr;
		__stop_tx_rs485(p);
	}
	__do_stop_tx(p);
}

static void serial8250_stop_tx(struct uart_port *port)
{
	__stop_tx(up_to_u8250p(port));
}

static void serial8250_stop_rx(struct uart_port *port);
static inline void __start_tx(struct uart_port *port);

static inline void start_tx_rs485(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	struct uart_8250_em485 *em485 = up->em485;
	unsigned char mcr;

	if (em485->active_timer == &em485->start_tx_timer)
		return;

	if (!(up->port.rs485.flags & SER_RS485_RX_DURING_TX))
		serial8250_stop_rx(&up->port);

	em485->active_timer = nullptr;

	mcr = (unsigned char)serial_in(up, UART_MCR);
	if (!!(up->port.rs485.flags & SER_RS485_RTS_ON_SEND) != !!(mcr & UART_MCR_RTS)) {
		if (up->port.rs485.flags & SER_RS485_RTS_ON_SEND)
			mcr |= UART_MCR_RTS;
		else
			mcr &= ~UART_MCR_RTS;
		serial_out(up, UART_MCR, mcr);

		if (up->port.rs485.delay_rts_before_send > 0) {
			em485->active_timer = &em485->start_tx_timer;
			start_hrtimer_ms(&em485->start_tx_timer, up->port.rs485.delay_rts_before_send);
			return;
		}
	}
	__start_tx(port);
}

static enum hrtimer_restart serial8250_em485_handle_start_tx(struct hrtimer *t)
{
	struct uart_8250_em485 *em485 = container_of(t, struct uart_8250_em485, start_tx_timer);
	struct uart_8250_port *p = em485->port;
	unsigned long flags;

	spin_lock_irqsave(&p->port.lock, flags);
	if (em485->active_timer == &em485->start_tx_timer) {
		__start_tx(&p->port);
		em485->active_timer = nullptr;
	}
	spin_unlock_irqrestore(&p->port.lock, flags);
	return HRTIMER_NORESTART;
}

static void serial8250_start_tx(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	if (up->em485)
		start_tx_rs485(port);
	else
		__start_tx(port);
}

static inline void __start_tx(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);

	if (!(up->ier & UART_IER_THRI)) {
		up->ier |= UART_IER_THRI;
		serial_out(up, UART_IER, up->ier);
		/* A UART that does not raise THRE for an already empty holding register. */
		if (up->bugs & UART_BUG_TXEN) {
			unsigned char lsr = (unsigned char)serial_in(up, UART_LSR);
			up->lsr_saved_flags |= lsr & UART_LSR_BRK_ERROR_BITS;
			if (lsr & UART_LSR_THRE)
				serial8250_tx_chars(up);
		}
	}
}

static void serial8250_stop_rx(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	up->ier &= ~(UART_IER_RLSI | UART_IER_RDI);
	up->port.read_status_mask &= ~UART_LSR_DR;
	serial_out(up, UART_IER, up->ier);
}

static void serial8250_enable_ms(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	if (up->bugs & UART_BUG_NOMSR)
		return;
	up->ier |= UART_IER_MSI;
	serial_out(up, UART_IER, up->ier);
}

unsigned char serial8250_rx_chars(struct uart_8250_port *up, unsigned char lsr)
{
	struct uart_port *port = &up->port;
	int max_count = 256;

	do {
		unsigned char ch = 0;
		char flag = TTY_NORMAL;

		if (likely(lsr & UART_LSR_DR))
			ch = (unsigned char)serial_in(up, UART_RX);
		port->icount.rx++;

		lsr |= (unsigned char)up->lsr_saved_flags;
		up->lsr_saved_flags = 0;

		if (unlikely(lsr & UART_LSR_BRK_ERROR_BITS)) {
			if (lsr & UART_LSR_BI) {
				lsr &= ~(UART_LSR_FE | UART_LSR_PE);
				port->icount.brk++;
				/* A break on the console arms SysRq and is not passed on. */
				if (uart_handle_break(port))
					goto ignore_char;
			} else if (lsr & UART_LSR_PE) {
				port->icount.parity++;
			} else if (lsr & UART_LSR_FE) {
				port->icount.frame++;
			}
			if (lsr & UART_LSR_OE)
				port->icount.overrun++;

			lsr &= (unsigned char)port->read_status_mask;
			if (lsr & UART_LSR_BI)
				flag = TTY_BREAK;
			else if (lsr & UART_LSR_PE)
				flag = TTY_PARITY;
			else if (lsr & UART_LSR_FE)
				flag = TTY_FRAME;
		}
		if (uart_prepare_sysrq_char(port, ch))
			goto ignore_char;

		uart_insert_char(port, lsr, UART_LSR_OE, ch, (unsigned int)flag);
ignore_char:
		lsr = (unsigned char)serial_in(up, UART_LSR);
	} while ((lsr & (UART_LSR_DR | UART_LSR_BI)) && (--max_count > 0));

	tty_flip_buffer_push(&port->state->port);
	return lsr;
}

void serial8250_tx_chars(struct uart_8250_port *up)
{
	struct uart_port *port = &up->port;
	struct circ_buf *xmit = &port->state->xmit;
	int count;

	if (port->x_char) {
		serial_out(up, UART_TX, port->x_char);
		port->icount.tx++;
		port->x_char = 0;
		return;
	}
	if (uart_tx_stopped(port) || !xmit->buf || uart_circ_empty(xmit)) {
		__stop_tx(up);
		return;
	}

	count = (int)up->tx_loadsz;
	do {
		serial_out(up, UART_TX, (unsigned char)xmit->buf[xmit->tail]);
		xmit->tail = (xmit->tail + 1) & (UART_XMIT_SIZE - 1);
		port->icount.tx++;
		if (uart_circ_empty(xmit))
			break;
	} while (--count > 0);

	if (uart_circ_chars_pending(xmit) < WAKEUP_CHARS)
		uart_write_wakeup(port);

	if (uart_circ_empty(xmit))
		__stop_tx(up);
}

unsigned int serial8250_modem_status(struct uart_8250_port *up)
{
	struct uart_port *port = &up->port;
	unsigned int status = (unsigned int)serial_in(up, UART_MSR);

	status |= up->msr_saved_flags;
	up->msr_saved_flags = 0;
	if (status & UART_MSR_ANY_DELTA && up->ier & UART_IER_MSI && port->state != nullptr) {
		if (status & UART_MSR_TERI)
			port->icount.rng++;
		if (status & UART_MSR_DDSR)
			port->icount.dsr++;
		if (status & UART_MSR_DDCD)
			uart_handle_dcd_change(port, status & UART_MSR_DCD);
		if (status & UART_MSR_DCTS)
			uart_handle_cts_change(port, status & UART_MSR_CTS);
		wake_up_interruptible(&port->state->port.delta_msr_wait);
	}
	return status;
}

int serial8250_handle_irq(struct uart_port *port, unsigned int iir)
{
	unsigned char status;
	unsigned long flags;
	struct uart_8250_port *up = up_to_u8250p(port);

	if (iir & UART_IIR_NO_INT)
		return 0;

	spin_lock_irqsave(&port->lock, flags);
	status = (unsigned char)serial_in(up, UART_LSR);
	if (status & (UART_LSR_DR | UART_LSR_BI))
		status = serial8250_rx_chars(up, status);
	serial8250_modem_status(up);
	if ((status & UART_LSR_THRE) && (up->ier & UART_IER_THRI))
		serial8250_tx_chars(up);
	uart_unlock_and_check_sysrq(port, flags);
	return 1;
}

int serial8250_default_handle_irq(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned int iir = (unsigned int)serial_in(up, UART_IIR);
	return serial8250_handle_irq(port, iir);
}

static unsigned int serial8250_tx_empty(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned long flags;
	unsigned int lsr;

	spin_lock_irqsave(&port->lock, flags);
	lsr = (unsigned int)serial_in(up, UART_LSR);
	up->lsr_saved_flags |= lsr & UART_LSR_BRK_ERROR_BITS;
	spin_unlock_irqrestore(&port->lock, flags);
	return (lsr & (UART_LSR_TEMT | UART_LSR_THRE)) == (UART_LSR_TEMT | UART_LSR_THRE) ? TIOCSER_TEMT : 0;
}

static unsigned int serial8250_get_mctrl(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned int status = serial8250_modem_status(up);
	unsigned int ret = 0;

	if (status & UART_MSR_DCD)
		ret |= TIOCM_CAR;
	if (status & UART_MSR_RI)
		ret |= TIOCM_RNG;
	if (status & UART_MSR_DSR)
		ret |= TIOCM_DSR;
	if (status & UART_MSR_CTS)
		ret |= TIOCM_CTS;
	return ret;
}

static void serial8250_set_mctrl(struct uart_port *port, unsigned int mctrl)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned char mcr = 0;

	if (mctrl & TIOCM_RTS)
		mcr |= UART_MCR_RTS;
	if (mctrl & TIOCM_DTR)
		mcr |= UART_MCR_DTR;
	if (mctrl & TIOCM_OUT1)
		mcr |= UART_MCR_OUT1;
	if (mctrl & TIOCM_OUT2)
		mcr |= UART_MCR_OUT2;
	if (mctrl & TIOCM_LOOP)
		mcr |= UART_MCR_LOOP;
	mcr = (unsigned char)((mcr & up->mcr_mask) | up->mcr_force | up->mcr);
	serial_out(up, UART_MCR, mcr);
}

static void serial8250_break_ctl(struct uart_port *port, int break_state)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned long flags;

	spin_lock_irqsave(&port->lock, flags);
	if (break_state == -1)
		up->lcr |= UART_LCR_SBC;
	else
		up->lcr &= ~UART_LCR_SBC;
	serial_out(up, UART_LCR, up->lcr);
	spin_unlock_irqrestore(&port->lock, flags);
}

static int serial8250_startup(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned long flags;
	int retval;

	if (!port->fifosize)
		port->fifosize = uart_config[port->type].fifo_size;
	if (!up->tx_loadsz)
		up->tx_loadsz = uart_config[port->type].tx_loadsz;
	if (!up->capabilities)
		up->capabilities = uart_config[port->type].flags;
	up->mcr = 0;

	/* Clear the FIFO buffers and disable them (they will be re-enabled in set_termios()). */
	serial8250_clear_fifos(up);

	/* Clear the interrupt registers. */
	serial_in(up, UART_LSR);
	serial_in(up, UART_RX);
	serial_in(up, UART_IIR);
	serial_in(up, UART_MSR);

	/* At this point there's no way the LSR could still be 0xff; if it is, there's no UART. */
	if (!(port->flags & UPF_BUGGY_UART) && (serial_in(up, UART_LSR) == 0xff)) {
		tty_printk_ratelimited(pr_info, "%s: LSR safety check engaged!\n", port->name);
		return -ENODEV;
	}

	retval = up->ops->setup_irq(up);
	if (retval)
		return retval;

	/* Now, initialize the UART. */
	serial_out(up, UART_LCR, UART_LCR_WLEN8);

	spin_lock_irqsave(&port->lock, flags);
	/* OUT2 gates the interrupt line to the PC's interrupt controller. */
	if (port->irq)
		up->port.mctrl |= TIOCM_OUT2;
	serial8250_set_mctrl(port, port->mctrl);

	/* Test for a UART that does not raise THRE when its interrupt is enabled while empty. */
	serial_out(up, UART_IER, UART_IER_THRI);
	unsigned char lsr = (unsigned char)serial_in(up, UART_LSR);
	unsigned char iir = (unsigned char)serial_in(up, UART_IIR);
	serial_out(up, UART_IER, 0);
	if (lsr & UART_LSR_TEMT && iir & UART_IIR_NO_INT) {
		if (!(up->bugs & UART_BUG_TXEN))
			up->bugs |= UART_BUG_TXEN;
	} else {
		up->bugs &= ~UART_BUG_TXEN;
	}
	spin_unlock_irqrestore(&port->lock, flags);

	/* Clear the interrupt registers again for luck, and clear the saved flags. */
	serial_in(up, UART_LSR);
	serial_in(up, UART_RX);
	serial_in(up, UART_IIR);
	serial_in(up, UART_MSR);
	up->lsr_saved_flags = 0;
	up->msr_saved_flags = 0;

	/* Enable receive interrupts; transmit interrupts come with data to send. */
	spin_lock_irqsave(&port->lock, flags);
	up->ier = UART_IER_RLSI | UART_IER_RDI;
	serial_out(up, UART_IER, up->ier);
	spin_unlock_irqrestore(&port->lock, flags);
	return 0;
}

static void serial8250_shutdown(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned long flags;

	/* Disable interrupts from this port. */
	spin_lock_irqsave(&port->lock, flags);
	up->ier = 0;
	serial_out(up, UART_IER, 0);
	spin_unlock_irqrestore(&port->lock, flags);

	up->ops->release_irq(up);

	spin_lock_irqsave(&port->lock, flags);
	/* The console keeps OUT2 so that its interrupt-driven user keeps working. */
	if (!uart_console(port))
		port->mctrl &= ~TIOCM_OUT2;
	serial8250_set_mctrl(port, port->mctrl);
	spin_unlock_irqrestore(&port->lock, flags);

	/* Disable break condition and FIFOs. */
	serial_out(up, UART_LCR, serial_in(up, UART_LCR) & ~UART_LCR_SBC);
	serial8250_clear_fifos(up);

	/* Read data port to reset things, and then unlink from the IRQ chain. */
	serial_in(up, UART_RX);
}

static unsigned char serial8250_compute_lcr(struct uart_8250_port *up, tcflag_t c_cflag)
{
	unsigned char cval;

	switch (c_cflag & CSIZE) {
	case CS5:
		cval = UART_LCR_WLEN5;
		break;
	case CS6:
		cval = UART_LCR_WLEN6;
		break;
	case CS7:
		cval = UART_LCR_WLEN7;
		break;
	default:
		cval = UART_LCR_WLEN8;
		break;
	}
	if (c_cflag & CSTOPB)
		cval |= UART_LCR_STOP;
	if (c_cflag & PARENB)
		cval |= UART_LCR_PARITY;
	if (!(c_cflag & PARODD))
		cval |= UART_LCR_EPAR;
	if (c_cflag & CMSPAR)
		cval |= UART_LCR_SPAR;
	return cval;
}

/* Loads the divisor latch; the caller writes LCR back without DLAB. */
void serial8250_do_set_divisor(struct uart_port *port, unsigned int baud, unsigned int quot,
			       unsigned int quot_frac)
{
	struct uart_8250_port *up = up_to_u8250p(port);

	serial_out(up, UART_LCR, up->lcr | UART_LCR_DLAB);
	serial_dl_write(up, quot);
}

void serial8250_do_set_termios(struct uart_port *port, struct ktermios *termios, struct ktermios *old)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned char cval;
	unsigned long flags;
	unsigned int baud, quot, frac = 0;

	cval = serial8250_compute_lcr(up, termios->c_cflag);

	/* The divisor latch holds 16 bits: the slowest rate divides by 0xffff. */
	baud = uart_get_baud_rate(port, termios, old, port->uartclk / 16 / 0xffff, port->uartclk / 16);
	quot = port->get_divisor ? port->get_divisor(port, baud, &frac) : uart_get_divisor(port, baud);
	if (!quot)
		quot = 1;

	spin_lock_irqsave(&port->lock, flags);

	up->lcr = cval;
	if (up->capabilities & UART_CAP_FIFO && port->fifosize > 1)
		up->fcr = uart_config[port->type].fcr;

	/* Update the per-port timeout. */
	uart_update_timeout(port, termios->c_cflag, baud);

	port->read_status_mask = UART_LSR_OE | UART_LSR_THRE | UART_LSR_DR;
	if (termios->c_iflag & INPCK)
		port->read_status_mask |= UART_LSR_FE | UART_LSR_PE;
	if (termios->c_iflag & (IGNBRK | BRKINT | PARMRK))
		port->read_status_mask |= UART_LSR_BI;

	/* Characters to ignore. */
	port->ignore_status_mask = 0;
	if (termios->c_iflag & IGNPAR)
		port->ignore_status_mask |= UART_LSR_PE | UART_LSR_FE;
	if (termios->c_iflag & IGNBRK) {
		port->ignore_status_mask |= UART_LSR_BI;
		/* If we're ignoring parity and break indicators, ignore overruns too. */
		if (termios->c_iflag & IGNPAR)
			port->ignore_status_mask |= UART_LSR_OE;
	}
	/* Ignore all characters if CREAD is not set. */
	if ((termios->c_cflag & CREAD) == 0)
		port->ignore_status_mask |= UART_LSR_DR;

	/* CTS flow control flag and modem status interrupts. */
	up->ier &= ~UART_IER_MSI;
	if (!(up->bugs & UART_BUG_NOMSR) && ((port->status & UPSTAT_DCD_ENABLE) || (termios->c_cflag & CRTSCTS) ||
					     !(termios->c_cflag & CLOCAL)))
		up->ier |= UART_IER_MSI;
	serial_out(up, UART_IER, up->ier);

	if (port->set_divisor)
		port->set_divisor(port, baud, quot, frac);
	else
		serial8250_do_set_divisor(port, baud, quot, frac);
	serial_out(up, UART_LCR, up->lcr);
	if (up->fcr & UART_FCR_ENABLE_FIFO)
		serial_out(up, UART_FCR, up->fcr);
	serial8250_set_mctrl(port, port->mctrl);
	spin_unlock_irqrestore(&port->lock, flags);

	/* Don't rewrite B0 */
	if (tty_termios_baud_rate(termios))
		tty_termios_encode_baud_rate(termios, baud, baud);
}

/* A board hook for the line settings replaces the standard ones. */
static void serial8250_set_termios(struct uart_port *port, struct ktermios *termios, struct ktermios *old)
{
	if (port->set_termios)
		port->set_termios(port, termios, old);
	else
		serial8250_do_set_termios(port, termios, old);
}

/* --- polled I/O and the console --------------------------------------------------------------- */

#define BOTH_EMPTY (UART_LSR_TEMT | UART_LSR_THRE)

static void wait_for_xmitr(struct uart_8250_port *up, int bits)
{
	unsigned int status, tmout = 10000;

	/* Wait up to 10ms for the character(s) to be sent. */
	for (;;) {
		status = (unsigned int)serial_in(up, UART_LSR);
		up->lsr_saved_flags |= status & UART_LSR_BRK_ERROR_BITS;
		if ((status & (unsigned int)bits) == (unsigned int)bits)
			break;
		if (--tmout == 0)
			break;
		udelay(1);
		arch_touch_nmi_watchdog();
	}

	/* Wait up to 1s for flow control if necessary. */
	if (up->port.flags & UPF_CONS_FLOW) {
		for (tmout = 1000000; tmout; tmout--) {
			unsigned int msr = (unsigned int)serial_in(up, UART_MSR);
			up->msr_saved_flags |= msr & UART_MSR_ANY_DELTA;
			if (msr & UART_MSR_CTS)
				break;
			udelay(1);
			arch_touch_nmi_watchdog();
		}
	}
}

static void serial8250_console_putchar(struct uart_port *port, int ch)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	wait_for_xmitr(up, UART_LSR_THRE);
	serial_out(up, UART_TX, ch);
}

/*
 * Send what user space queued on the console's terminal before the kernel text, polled: a
 * message printed after a program's output must not overtake it on the wire. Port lock held.
 */
void serial8250_drain_tx_locked(struct uart_8250_port *up)
{
	struct uart_port *port = &up->port;
	struct circ_buf *xmit;

	if (!port->state)
		return;
	xmit = &port->state->xmit;
	if (!xmit->buf)
		return;
	if (port->x_char) {
		wait_for_xmitr(up, UART_LSR_THRE);
		serial_out(up, UART_TX, port->x_char);
		port->icount.tx++;
		port->x_char = 0;
	}
	while (!uart_circ_empty(xmit) && !uart_tx_stopped(port)) {
		wait_for_xmitr(up, UART_LSR_THRE);
		serial_out(up, UART_TX, (unsigned char)xmit->buf[xmit->tail]);
		xmit->tail = (xmit->tail + 1) & (UART_XMIT_SIZE - 1);
		port->icount.tx++;
	}
}

void serial8250_console_write(struct uart_8250_port *up, const char *s, unsigned int count)
{
	struct uart_port *port = &up->port;
	unsigned long flags;
	unsigned int ier;
	int locked = 1;

	/*
	 * Only the hard-lockup detector is told: a soft-lockup report printed here must not reset
	 * the soft-lockup detector, or the same culprit would be reported again and again.
	 */
	arch_touch_nmi_watchdog();

	if (oops_in_progress) {
		local_irq_save(flags);
		locked = spin_trylock(&port->lock);
	} else
		spin_lock_irqsave(&port->lock, flags);

	/* First save the IER then disable the interrupts. */
	ier = (unsigned int)serial_in(up, UART_IER);
	serial_out(up, UART_IER, (up->capabilities & UART_CAP_UUE) ? UART_IER_UUE : 0);

	if (locked)
		serial8250_drain_tx_locked(up);
	uart_console_write(port, s, count, serial8250_console_putchar);

	/* Finally, wait for transmitter to become empty and restore the IER. */
	wait_for_xmitr(up, BOTH_EMPTY);
	serial_out(up, UART_IER, (int)ier);

	/* Modem status changes seen while polling are handled now. */
	if (up->msr_saved_flags)
		serial8250_modem_status(up);

	if (locked)
		spin_unlock_irqrestore(&port->lock, flags);
	else
		local_irq_restore(flags);
}

static unsigned int probe_baud(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned char lcr, dll, dlm;
	unsigned int quot;

	lcr = (unsigned char)serial_in(up, UART_LCR);
	serial_out(up, UART_LCR, lcr | UART_LCR_DLAB);
	dll = (unsigned char)serial_in(up, UART_DLL);
	dlm = (unsigned char)serial_in(up, UART_DLM);
	serial_out(up, UART_LCR, lcr);

	quot = (unsigned int)(dlm << 8) | dll;
	return quot ? (port->uartclk / 16) / quot : 9600;
}

int serial8250_console_setup(struct uart_port *port, char *options, bool probe)
{
	int baud = 9600;
	int bits = 8;
	int parity = 'n';
	int flow = 'n';

	if (!port->iobase && !port->membase)
		return -ENODEV;

	if (options)
		uart_parse_options(options, &baud, &parity, &bits, &flow);
	else if (probe)
		baud = (int)probe_baud(port);

	return uart_set_options(port, port->cons, baud, parity, bits, flow);
}

static int serial8250_get_poll_char(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned char lsr = (unsigned char)serial_in(up, UART_LSR);
	if (!(lsr & UART_LSR_DR))
		return 0xFF0000; /* NO_POLL_CHAR */
	return serial_in(up, UART_RX);
}

static void serial8250_put_poll_char(struct uart_port *port, unsigned char c)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned int ier = (unsigned int)serial_in(up, UART_IER);

	serial_out(up, UART_IER, (up->capabilities & UART_CAP_UUE) ? UART_IER_UUE : 0);
	wait_for_xmitr(up, BOTH_EMPTY);
	serial_out(up, UART_TX, c);
	wait_for_xmitr(up, BOTH_EMPTY);
	serial_out(up, UART_IER, (int)ier);
}

const struct uart_ops serial8250_pops = {
	.tx_empty = serial8250_tx_empty,
	.set_mctrl = serial8250_set_mctrl,
	.get_mctrl = serial8250_get_mctrl,
	.stop_tx = serial8250_stop_tx,
	.start_tx = serial8250_start_tx,
	.stop_rx = serial8250_stop_rx,
	.enable_ms = serial8250_enable_ms,
	.break_ctl = serial8250_break_ctl,
	.startup = serial8250_startup,
	.shutdown = serial8250_shutdown,
	.set_termios = serial8250_set_termios,
	.type = serial8250_type,
	.release_port = serial8250_release_port,
	.request_port = serial8250_request_port,
	.config_port = serial8250_config_port,
	.verify_port = serial8250_verify_port,
	.poll_put_char = serial8250_put_poll_char,
	.poll_get_char = serial8250_get_poll_char,
};

void serial8250_init_port(struct uart_8250_port *up)
{
	struct uart_port *port = &up->port;
	spin_lock_init(&port->lock);
	port->ops = &serial8250_pops;
	port->handle_irq = serial8250_default_handle_irq;
	up->cur_iotype = 0xFF;
}

void serial8250_set_defaults(struct uart_8250_port *up)
{
	struct uart_port *port = &up->port;
	set_io_from_upio(port);
	/* Default to interrupt-driven, unknown type until configured. */
	if (port->type != PORT_UNKNOWN && port->type < ARRAY_SIZE(uart_config)) {
		port->fifosize = uart_config[port->type].fifo_size;
		up->tx_loadsz = uart_config[port->type].tx_loadsz;
		up->capabilities = uart_config[port->type].flags;
	}
	if (!port->handle_irq)
		port->handle_irq = serial8250_default_handle_irq;
}
