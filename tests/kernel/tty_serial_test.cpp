/*
 * Serial core helpers and speed encoding: rates that cannot be met never reach a divisor as 0,
 * a console without any usable port is refused, the 8250 line count cannot grow past its table,
 * and the termios speed encoding.
 */
#include <quarn/ktest.h>
#include <quarn/string.h>
#include <quarn/serial_core.h>
#include <quarn/serial_reg.h>
#include <quarn/sched.h>
#include "../../drivers/tty/serial/8250/8250.h"

static const struct uart_ops no_ops = {};

static void fake_port(struct uart_port *p)
{
	memset(p, 0, sizeof(*p));
	p->uartclk = 1843200;
	p->fifosize = 16;
	p->ops = &no_ops;
	p->name = "ktest-uart";
}

/* Both tries fail when the range cannot hold any rate: the old code returned 0, a divide by zero. */
static void baud_rate_never_zero(struct ktest *t)
{
	struct {
		tcflag_t cflag;
		unsigned int min, max;
		unsigned int want;
	} cases[] = {
		{ B9600, 5, 5, 9600 },           /* nothing fits: the 9600 fallback */
		{ B115200, 0, 4000000, 115200 }, /* plain */
		{ B0, 0, 115200, 9600 },         /* hang-up reads as 9600 */
		{ B38400, 0, 115200, 38400 },
		{ B4000000, 50, 115200, 115200 }, /* clipped: max - 1 encodes as 115200 on the second try */
	};
	for (auto &c : cases) {
		struct uart_port p;
		struct ktermios k;
		fake_port(&p);
		memset(&k, 0, sizeof(k));
		k.c_cflag = c.cflag | CS8;
		unsigned int b = uart_get_baud_rate(&p, &k, nullptr, c.min, c.max);
		KEXPECT_EQ(t, b, c.want);
		KEXPECT_NE(t, uart_get_divisor(&p, b), 0u);
	}
	/* Divisor and timeout survive a rate of 0 from a caller. */
	struct uart_port p;
	fake_port(&p);
	KEXPECT_EQ(t, uart_get_divisor(&p, 0), 12u);
	uart_update_timeout(&p, CS8, 0);
	KEXPECT_EQ(t, p.timeout, (unsigned int)((250 * 10 * 16) / 9600 + 5));
	uart_update_timeout(&p, CS8, 9600);
	KEXPECT_EQ(t, p.timeout, 9u);
	p.uartclk = 1843200;
	KEXPECT_EQ(t, uart_get_divisor(&p, 115200), 1u);
}

static void console_without_ports_is_refused(struct ktest *t)
{
	static struct uart_port ports[3];
	struct console co;
	memset(ports, 0, sizeof(ports));
	memset(&co, 0, sizeof(co));
	co.index = 5;
	/* No port has an address: no port past the table is handed out. */
	KEXPECT_EQ(t, PTR_ERR(uart_get_console(ports, 3, &co)), (long)-ENODEV);
	ports[2].iobase = 0x2f8;
	KEXPECT_TRUE(t, uart_get_console(ports, 3, &co) == &ports[2]);
	KEXPECT_EQ(t, (int)co.index, 2);
}

static void nr_uarts_bounded(struct ktest *t)
{
	unsigned int nr = 4;
	/* At start-up a large value is cut to the table. */
	KEXPECT_EQ(t, serial8250_set_nr_uarts("100", &nr, false), 0);
	KEXPECT_EQ(t, nr, (unsigned int)UART_NR);
	/* Once the lines are set up, asking for more than were initialised is refused. */
	nr = 4;
	KEXPECT_EQ(t, serial8250_set_nr_uarts("32", &nr, true), -EINVAL);
	KEXPECT_EQ(t, nr, 4u);
	KEXPECT_EQ(t, serial8250_set_nr_uarts("2", &nr, true), 0);
	KEXPECT_EQ(t, nr, 2u);
	KEXPECT_EQ(t, serial8250_set_nr_uarts("x", &nr, true), -EINVAL);
}

static void speed_encoding(struct ktest *t)
{
	struct {
		speed_t ibaud, obaud;
		tcflag_t cflag_in;
		tcflag_t out_code, in_code;
	} cases[] = {
		{ 115200, 115200, 0, B115200, 0 },
		{ 115000, 115000, 0, B115200, 0 },   /* within 2 % */
		{ 100000, 100000, 0, BOTHER, 0 },
		{ 9600, 19200, 0, B19200, B9600 },
		{ 9600, 0, 0, B0, 0 },               /* obaud 0 drops both */
	};
	for (auto &c : cases) {
		struct ktermios k;
		memset(&k, 0, sizeof(k));
		k.c_cflag = c.cflag_in;
		tty_termios_encode_baud_rate(&k, c.ibaud, c.obaud);
		KEXPECT_EQ(t, k.c_cflag & CBAUD, c.out_code);
		KEXPECT_EQ(t, (k.c_cflag >> IBSHIFT) & CBAUD, c.in_code);
	}
	struct ktermios k;
	memset(&k, 0, sizeof(k));
	k.c_cflag = BOTHER;
	k.c_ospeed = 12345;
	KEXPECT_EQ(t, tty_termios_baud_rate(&k), 12345u);
	KEXPECT_EQ(t, tty_termios_input_baud_rate(&k), 12345u);
	k.c_cflag = B115200;
	KEXPECT_EQ(t, tty_termios_baud_rate(&k), 115200u);
}

/* A 16550 in memory: the registers the RS-485 path touches, and LSR as the test sets it. */
static unsigned char em_regs[8];
static unsigned char em_lsr;
static int em_fcr_writes;

static unsigned int em_in(struct uart_port *p, int offset)
{
	return offset == UART_LSR ? em_lsr : em_regs[offset & 7];
}

static void em_out(struct uart_port *p, int offset, int value)
{
	if (offset == UART_FCR)
		em_fcr_writes++;
	em_regs[offset & 7] = (unsigned char)value;
}

/*
 * Software RS-485: RTS rises to its sending level before the transmitter starts (after the
 * delay, when there is one), reception pauses while sending, and RTS falls back only once the
 * shift register is empty.
 */
static void rs485_direction_control(struct ktest *t)
{
	static struct uart_8250_port up;
	memset(&up, 0, sizeof(up));
	serial8250_init_port(&up);
	up.port.serial_in = em_in;
	up.port.serial_out = em_out;
	up.port.rs485.flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
	up.ier = UART_IER_RLSI | UART_IER_RDI;
	memset(em_regs, 0, sizeof(em_regs));
	em_regs[UART_MCR] = UART_MCR_RTS | UART_MCR_DTR;
	em_lsr = UART_LSR_THRE | UART_LSR_TEMT;

	if (!KEXPECT_EQ(t, serial8250_em485_init(&up), 0))
		return;
	KEXPECT_EQ(t, serial8250_em485_init(&up), 0); /* already on */
	KEXPECT_EQ(t, em_regs[UART_MCR] & UART_MCR_RTS, 0); /* the after-sending level */
	KEXPECT_EQ(t, em_regs[UART_MCR] & UART_MCR_DTR, UART_MCR_DTR);

	unsigned long flags;
	spin_lock_irqsave(&up.port.lock, flags);
	up.port.ops->start_tx(&up.port);
	spin_unlock_irqrestore(&up.port.lock, flags);
	KEXPECT_EQ(t, em_regs[UART_MCR] & UART_MCR_RTS, UART_MCR_RTS);
	KEXPECT_EQ(t, em_regs[UART_IER], UART_IER_THRI); /* receive interrupts off while sending */

	/* The last character is still shifting out: nothing changes yet. */
	em_lsr = UART_LSR_THRE;
	spin_lock_irqsave(&up.port.lock, flags);
	up.port.ops->stop_tx(&up.port);
	spin_unlock_irqrestore(&up.port.lock, flags);
	KEXPECT_EQ(t, em_regs[UART_MCR] & UART_MCR_RTS, UART_MCR_RTS);
	KEXPECT_EQ(t, em_regs[UART_IER], UART_IER_THRI);

	em_lsr = UART_LSR_THRE | UART_LSR_TEMT;
	em_fcr_writes = 0;
	spin_lock_irqsave(&up.port.lock, flags);
	up.port.ops->stop_tx(&up.port);
	spin_unlock_irqrestore(&up.port.lock, flags);
	KEXPECT_EQ(t, em_regs[UART_MCR] & UART_MCR_RTS, 0);
	KEXPECT_EQ(t, em_regs[UART_IER], UART_IER_RLSI | UART_IER_RDI);
	KEXPECT_GT(t, em_fcr_writes, 0); /* what came in while sending is dropped */

	/* With a delay before sending, the transmitter starts from the timer. */
	up.port.rs485.delay_rts_before_send = 1;
	up.capabilities = UART_CAP_FIFO;
	spin_lock_irqsave(&up.port.lock, flags);
	up.port.ops->start_tx(&up.port);
	bool started_at_once = up.ier & UART_IER_THRI;
	spin_unlock_irqrestore(&up.port.lock, flags);
	KEXPECT_FALSE(t, started_at_once);
	KEXPECT_EQ(t, em_regs[UART_MCR] & UART_MCR_RTS, UART_MCR_RTS);
	while (!(READ_ONCE(up.ier) & UART_IER_THRI))
		schedule_timeout_uninterruptible(1);
	KEXPECT_TRUE(t, up.em485->active_timer == nullptr);

	serial8250_em485_destroy(&up);
	KEXPECT_TRUE(t, up.em485 == nullptr);
}

static unsigned int mctrl_seen;

static void record_mctrl(struct uart_port *port, unsigned int mctrl)
{
	mctrl_seen = mctrl;
}

static int accept_rs485(struct uart_port *port, struct serial_rs485 *rs485)
{
	port->rs485 = *rs485;
	return 0;
}

/* DTR and RTS at open and close, without RS-485 and with either resting level of RTS. */
static void rs485_dtr_rts_levels(struct ktest *t)
{
	struct uart_8250_port *line0 = serial8250_get_port(0);
	if (!KEXPECT_TRUE(t, line0 && line0->port.state))
		return;
	/* The serial core's port operations, on a state of our own. */
	const struct tty_port_operations *core_ops = line0->port.state->port.ops;
	static const struct uart_ops mctrl_ops = { .set_mctrl = record_mctrl };
	static struct uart_state state;
	static struct uart_port port;
	memset(&state, 0, sizeof(state));
	memset(&port, 0, sizeof(port));
	spin_lock_init(&port.lock);
	port.ops = &mctrl_ops;
	port.state = &state;
	state.uart_port = &port;
	atomic_set(&state.refcount, 1);
	init_waitqueue_head(&state.remove_wait);

	struct {
		bool rs485_support;
		u32 flags;
		unsigned int after_raise, after_lower;
	} cases[] = {
		{ false, 0, TIOCM_DTR | TIOCM_RTS, 0 },
		{ true, 0, TIOCM_DTR | TIOCM_RTS, 0 }, /* support, but off */
		{ true, SER_RS485_ENABLED | SER_RS485_RTS_AFTER_SEND, TIOCM_DTR, 0 },
		{ true, SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND, TIOCM_DTR | TIOCM_RTS, TIOCM_RTS },
	};
	for (auto &c : cases) {
		port.rs485_config = c.rs485_support ? accept_rs485 : nullptr;
		port.rs485.flags = c.flags;
		port.mctrl = TIOCM_RTS; /* whatever was there */
		mctrl_seen = port.mctrl;
		core_ops->dtr_rts(&state.port, 1);
		KEXPECT_EQ(t, mctrl_seen & (TIOCM_DTR | TIOCM_RTS), c.after_raise);
		core_ops->dtr_rts(&state.port, 0);
		KEXPECT_EQ(t, mctrl_seen & (TIOCM_DTR | TIOCM_RTS), c.after_lower);
	}
}

/*
 * Fintek Super-I/O: QEMU's COM ports belong to no Fintek chip; the RS-485 request is checked
 * before the chip is touched; the clock for a rate is the first candidate it divides.
 */
static void fintek_ports(struct ktest *t)
{
	struct uart_8250_port *line0 = serial8250_get_port(0);
	void *before = line0->port.private_data;
	KEXPECT_EQ(t, fintek_8250_probe(line0), -ENODEV);
	KEXPECT_TRUE(t, line0->port.private_data == before);
	KEXPECT_TRUE(t, line0->port.rs485_config == nullptr);

	struct uart_port p;
	struct serial_rs485 rs;
	memset(&p, 0, sizeof(p));
	memset(&rs, 0, sizeof(rs));
	rs.flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
	KEXPECT_EQ(t, fintek_8250_rs485_config(&p, &rs), -EINVAL); /* not a Fintek port */
	static u64 chip_record; /* a port record of chip 0 on index port 0, never reached */
	p.private_data = &chip_record;
	rs.flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND | SER_RS485_RTS_AFTER_SEND;
	KEXPECT_EQ(t, fintek_8250_rs485_config(&p, &rs), -EINVAL);
	rs.flags = SER_RS485_ENABLED;
	KEXPECT_EQ(t, fintek_8250_rs485_config(&p, &rs), -EINVAL);

	struct {
		unsigned int baud;
		bool fits;
		unsigned int clock;
		u8 code;
	} cases[] = {
		{ 115200, true, 115200 * 16, 0 },
		{ 500000, true, 1500000 * 16, 2 },
		{ 230400, true, 921600 * 16, 3 },
		{ 576000, true, 1152000 * 16, 1 },
		{ 1000000, false, 0, 0 },
	};
	for (auto &c : cases) {
		unsigned int clock = 0;
		u8 code = 0xff;
		KEXPECT_EQ(t, fintek_8250_pick_clock(c.baud, &clock, &code), c.fits);
		if (c.fits) {
			KEXPECT_EQ(t, clock, c.clock);
			KEXPECT_EQ(t, code, c.code);
		}
	}
}

/*
 * DesignWare feature discovery from the component registers (here plain memory, so the
 * fraction register keeps every bit written), and the fractional divisor.
 */
static void designware_helpers(struct ktest *t)
{
	static u32 regs[64] __attribute__((aligned(8)));
	static struct uart_8250_port up;
	static struct dw8250_port_data data;
	memset(regs, 0, sizeof(regs));
	memset(&up, 0, sizeof(up));
	memset(&data, 0, sizeof(data));
	up.port.membase = (unsigned char *)regs;
	up.port.iotype = UPIO_MEM32;
	up.port.private_data = &data;

	/* No component version: nothing is discovered. */
	dw8250_setup_port(&up.port);
	KEXPECT_TRUE(t, up.port.get_divisor == nullptr);
	KEXPECT_EQ(t, up.port.type, 0u);

	regs[0xf8 / 4] = 0x3430312a;                  /* "4.01*" */
	regs[0xf4 / 4] = (4u << 16) | (1 << 4) | (1 << 6); /* 64-byte FIFO, AFC, SIR */
	dw8250_setup_port(&up.port);
	KEXPECT_EQ(t, data.dlf_size, 32);
	KEXPECT_EQ(t, regs[0xc0 / 4], 0u); /* cleared again after the probe */
	KEXPECT_TRUE(t, up.port.get_divisor != nullptr && up.port.set_divisor != nullptr);
	KEXPECT_EQ(t, up.port.type, (unsigned int)PORT_16550A);
	KEXPECT_TRUE(t, up.port.flags & UPF_FIXED_TYPE);
	KEXPECT_EQ(t, up.port.fifosize, 64u);
	KEXPECT_EQ(t, up.capabilities, (u32)(UART_CAP_FIFO | UART_CAP_AFE | UART_CAP_IRDA));

	/* 25 MHz at 115200: 13 and 1038400 / 1843200 of a step, 9/16 with a 4-bit fraction. */
	data.dlf_size = 4;
	up.port.uartclk = 25000000;
	unsigned int frac = 0;
	KEXPECT_EQ(t, up.port.get_divisor(&up.port, 115200, &frac), 13u);
	KEXPECT_EQ(t, frac, 9u);
}

KTEST_SUITE(tty_serial,
	KTEST_CASE(baud_rate_never_zero),
	KTEST_CASE(console_without_ports_is_refused),
	KTEST_CASE(nr_uarts_bounded),
	KTEST_CASE(speed_encoding),
	KTEST_CASE(rs485_direction_control),
	KTEST_CASE(rs485_dtr_rts_levels),
	KTEST_CASE(fintek_ports),
	KTEST_CASE(designware_helpers));
