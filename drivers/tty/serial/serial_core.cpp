/*
 * Serial core: glues UART drivers to the terminal layer. One uart_state per line holds the
 * line's tty_port and transmit ring; the UART driver's uart_port is attached to it. The port
 * lock (uport->lock, interrupts off) guards the transmit ring, the modem-control state and every
 * uart_ops call marked "port lock"; the line's port mutex serialises start-up, shutdown and
 * settings changes.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/sched.h>
#include <quarn/sched/signal.h>
#include <quarn/jiffies.h>
#include <quarn/timer.h>
#include <quarn/delay.h>
#include <quarn/capability.h>
#include <quarn/uaccess.h>
#include <asm/uaccess.h>
#include <quarn/console.h>
#include <quarn/sysrq.h>
#include <quarn/gfp.h>
#include <quarn/mm.h>
#include <quarn/tty.h>
#include <quarn/tty_flip.h>
#include <quarn/serial_core.h>

/* Lock used to serialise port registration against removal. */
static DEFINE_MUTEX(port_mutex);

#define HIGH_BITS_OFFSET 32
#define RS485_MAX_RTS_DELAY 100

static void uart_change_pm(struct uart_state *state, enum uart_pm_state pm_state);
static void uart_wait_until_sent(struct tty_struct *tty, int timeout);
static void uart_port_shutdown(struct tty_port *port);

static int uart_dcd_enabled(struct uart_port *uport)
{
	return !!(uport->status & UPSTAT_DCD_ENABLE);
}

/* A reference keeps the port attached; removal waits for the count to drop. */
static inline struct uart_port *uart_port_ref(struct uart_state *state)
{
	int c = atomic_read(&state->refcount);
	while (c != 0) {
		if (__atomic_compare_exchange_n(&state->refcount.counter, &c, c + 1, false, __ATOMIC_SEQ_CST,
						__ATOMIC_SEQ_CST))
			return state->uart_port;
	}
	return nullptr;
}

static inline void uart_port_deref(struct uart_port *uport)
{
	if (atomic_dec_and_test(&uport->state->refcount))
		wake_up(&uport->state->remove_wait);
}

#define uart_port_lock(state, flags)                                \
	({                                                           \
		struct uart_port *__uport = uart_port_ref(state);    \
		if (__uport)                                         \
			spin_lock_irqsave(&__uport->lock, flags);    \
		__uport;                                             \
	})

#define uart_port_unlock(uport, flags)                               \
	({                                                           \
		struct uart_port *__uport = uport;                   \
		if (__uport) {                                       \
			spin_unlock_irqrestore(&__uport->lock, flags); \
			uart_port_deref(__uport);                    \
		}                                                    \
	})

static inline struct uart_port *uart_port_check(struct uart_state *state)
{
	return state->uart_port;
}

void uart_write_wakeup(struct uart_port *port)
{
	struct uart_state *state = port->state;
	BUG_ON(!state);
	tty_port_tty_wakeup(&state->port);
}

static void uart_stop(struct tty_struct *tty)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct uart_port *port;
	unsigned long flags;

	port = uart_port_lock(state, flags);
	if (port)
		port->ops->stop_tx(port);
	uart_port_unlock(port, flags);
}

static void __uart_start(struct tty_struct *tty)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct uart_port *port = state->uart_port;

	if (port && !uart_tx_stopped(port))
		port->ops->start_tx(port);
}

static void uart_start(struct tty_struct *tty)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct uart_port *port;
	unsigned long flags;

	port = uart_port_lock(state, flags);
	__uart_start(tty);
	uart_port_unlock(port, flags);
}

static void uart_update_mctrl(struct uart_port *port, unsigned int set, unsigned int clear)
{
	unsigned long flags;
	unsigned int old;

	spin_lock_irqsave(&port->lock, flags);
	old = port->mctrl;
	port->mctrl = (old & ~clear) | set;
	if (old != port->mctrl)
		port->ops->set_mctrl(port, port->mctrl);
	spin_unlock_irqrestore(&port->lock, flags);
}

#define uart_set_mctrl(port, set) uart_update_mctrl(port, set, 0)
#define uart_clear_mctrl(port, clear) uart_update_mctrl(port, 0, clear)

/*
 * DTR and RTS at open and close. With RS-485 on, RTS is the transmitter enable: it rests at the
 * level for after sending, and closing leaves it where it is unless that level is high.
 */
static void uart_port_dtr_rts(struct uart_port *uport, int raise)
{
	int rs485_on = uport->rs485_config && (uport->rs485.flags & SER_RS485_ENABLED);
	int RTS_after_send = !!(uport->rs485.flags & SER_RS485_RTS_AFTER_SEND);

	if (raise) {
		if (rs485_on && RTS_after_send) {
			uart_set_mctrl(uport, TIOCM_DTR);
			uart_clear_mctrl(uport, TIOCM_RTS);
		} else {
			uart_set_mctrl(uport, TIOCM_DTR | TIOCM_RTS);
		}
	} else {
		unsigned int clear = TIOCM_DTR;

		clear |= (!rs485_on || RTS_after_send) ? TIOCM_RTS : 0;
		uart_clear_mctrl(uport, clear);
	}
}

static void uart_change_speed(struct tty_struct *tty, struct uart_state *state, struct ktermios *old_termios)
{
	struct uart_port *uport = uart_port_check(state);
	struct ktermios *termios;
	int hw_stopped;

	if (!tty || uport->type == PORT_UNKNOWN)
		return;

	termios = &tty->termios;
	uport->ops->set_termios(uport, termios, old_termios);

	/* Set modem status enables based on termios cflag. */
	spin_lock_irq(&uport->lock);
	if (termios->c_cflag & CRTSCTS)
		uport->status |= UPSTAT_CTS_ENABLE;
	else
		uport->status &= ~UPSTAT_CTS_ENABLE;

	if (termios->c_cflag & CLOCAL)
		uport->status &= ~UPSTAT_DCD_ENABLE;
	else
		uport->status |= UPSTAT_DCD_ENABLE;

	/* Reset software-assisted CTS flow control. */
	hw_stopped = uport->hw_stopped;
	uport->hw_stopped = uart_softcts_mode(uport) && !(uport->ops->get_mctrl(uport) & TIOCM_CTS);
	if (uport->hw_stopped) {
		if (!hw_stopped)
			uport->ops->stop_tx(uport);
	} else {
		if (hw_stopped)
			__uart_start(tty);
	}
	spin_unlock_irq(&uport->lock);
}

static int uart_port_startup(struct tty_struct *tty, struct uart_state *state, int init_hw)
{
	struct uart_port *uport = uart_port_check(state);
	unsigned long page;
	unsigned long flags = 0;
	int retval = 0;

	if (uport->type == PORT_UNKNOWN)
		return 1;

	/* Make sure the device is in D0 state. */
	uart_change_pm(state, UART_PM_STATE_ON);

	/* Initialise and allocate the transmit buffer, if necessary. */
	page = get_zeroed_page(GFP_KERNEL);
	if (!page)
		return -ENOMEM;

	spin_lock_irqsave(&uport->lock, flags);
	if (!state->xmit.buf) {
		state->xmit.buf = (char *)page;
		uart_circ_clear(&state->xmit);
		spin_unlock_irqrestore(&uport->lock, flags);
	} else {
		spin_unlock_irqrestore(&uport->lock, flags);
		/* Another opener allocated the buffer first. */
		free_page(page);
	}

	retval = uport->ops->startup(uport);
	if (retval == 0) {
		if (uart_console(uport) && uport->cons->cflag) {
			/* The console's line settings are the terminal's first settings. */
			tty->termios.c_cflag = (tcflag_t)uport->cons->cflag;
			tty->termios.c_ispeed = uport->cons->ispeed;
			tty->termios.c_ospeed = uport->cons->ospeed;
			uport->cons->cflag = 0;
			uport->cons->ispeed = 0;
			uport->cons->ospeed = 0;
		}
		/* Initialise the hardware port settings. */
		uart_change_speed(tty, state, nullptr);

		/* Setup the RTS and DTR signals once the port is open and ready to respond. */
		if (init_hw && C_BAUD(tty))
			uart_port_dtr_rts(uport, 1);
	}

	/* Only an admin may work on a port that failed to start: keep it open and report success. */
	if (retval && capable(CAP_SYS_ADMIN))
		return 1;
	return retval;
}

static int uart_startup(struct tty_struct *tty, struct uart_state *state, int init_hw)
{
	struct tty_port *port = &state->port;
	int retval;

	if (tty_port_initialized(port))
		return 0;
	retval = uart_port_startup(tty, state, init_hw);
	if (retval)
		set_bit(TTY_IO_ERROR, &tty->flags);
	return retval;
}

static void uart_shutdown(struct tty_struct *tty, struct uart_state *state)
{
	struct uart_port *uport = uart_port_check(state);
	struct tty_port *port = &state->port;
	unsigned long flags = 0;
	char *xmit_buf = nullptr;

	/* Set the TTY IO error marker: no more writes. */
	if (tty)
		set_bit(TTY_IO_ERROR, &tty->flags);

	if (tty_port_initialized(port)) {
		tty_port_set_initialized(port, false);
		/* A console port keeps its line and its lines' levels. */
		if (uport && uart_console(uport) && tty)
			uport->cons->cflag = tty->termios.c_cflag;
		if (!tty || C_HUPCL(tty))
			uart_port_dtr_rts(uport, 0);
		uart_port_shutdown(port);
	}

	spin_lock_irqsave(&uport->lock, flags);
	if (!uart_console(uport)) {
		xmit_buf = state->xmit.buf;
		state->xmit.buf = nullptr;
	}
	spin_unlock_irqrestore(&uport->lock, flags);
	if (xmit_buf)
		free_page((unsigned long)xmit_buf);
}

void uart_update_timeout(struct uart_port *port, unsigned int cflag, unsigned int baud)
{
	unsigned int bits;

	switch (cflag & CSIZE) {
	case CS5:
		bits = 7;
		break;
	case CS6:
		bits = 8;
		break;
	case CS7:
		bits = 9;
		break;
	default:
		bits = 10;
		break;
	}
	if (cflag & CSTOPB)
		bits++;
	if (cflag & PARENB)
		bits++;
	/* A rate of 0 would divide by zero: a port always runs at some rate. */
	if (!baud)
		baud = 9600;
	bits = bits * port->fifosize;
	port->timeout = (HZ * bits) / baud + HZ / 50;
}

unsigned int uart_get_baud_rate(struct uart_port *port, struct ktermios *termios, struct ktermios *old,
				unsigned int min, unsigned int max)
{
	unsigned int try_;
	unsigned int baud;
	unsigned int altbaud;
	int hung_up = 0;
	upf_t flags = port->flags & UPF_SPD_MASK;

	switch (flags) {
	case UPF_SPD_HI:
		altbaud = 57600;
		break;
	case UPF_SPD_VHI:
		altbaud = 115200;
		break;
	case UPF_SPD_SHI:
		altbaud = 230400;
		break;
	case UPF_SPD_WARP:
		altbaud = 460800;
		break;
	default:
		altbaud = 38400;
		break;
	}

	for (try_ = 0; try_ < 2; try_++) {
		baud = tty_termios_baud_rate(termios);
		/* The spd_hi, spd_vhi, spd_shi and spd_warp hacks apply to 38400 only. */
		if (try_ == 0 && baud == 38400)
			baud = altbaud;
		/* Special case: B0 rate. */
		if (baud == 0) {
			hung_up = 1;
			baud = 9600;
		}
		if (baud >= min && baud <= max)
			return baud;

		/* Oops, the quotient was zero. Try again with the old baud rate if possible. */
		termios->c_cflag &= ~CBAUD;
		if (old) {
			baud = tty_termios_baud_rate(old);
			if (!hung_up)
				tty_termios_encode_baud_rate(termios, baud, baud);
			old = nullptr;
			continue;
		}
		/* As a last resort, if the range cannot be met then clip to the nearest chip supported rate. */
		if (!hung_up) {
			if (baud <= min)
				tty_termios_encode_baud_rate(termios, min + 1, min + 1);
			else
				tty_termios_encode_baud_rate(termios, max - 1, max - 1);
		}
	}
	/*
	 * Callers divide by the result: never hand them 0. 9600 is what a port runs at after a
	 * hang-up too.
	 */
	pr_warn_once("serial: %s: no usable baud rate, using 9600\n", port->name ? port->name : "?");
	return 9600;
}

unsigned int uart_get_divisor(struct uart_port *port, unsigned int baud)
{
	unsigned int quot;

	if (!baud)
		baud = 9600;
	/* Old custom speed handling. */
	if (baud == 38400 && (port->flags & UPF_SPD_MASK) == UPF_SPD_CUST)
		quot = port->custom_divisor;
	else
		quot = DIV_ROUND_CLOSEST(port->uartclk, 16 * baud);
	return quot;
}

static int uart_put_char(struct tty_struct *tty, unsigned char c)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct uart_port *port;
	struct circ_buf *circ;
	unsigned long flags;
	int ret = 0;

	circ = &state->xmit;
	port = uart_port_lock(state, flags);
	if (!circ->buf) {
		uart_port_unlock(port, flags);
		return 0;
	}
	if (port && uart_circ_chars_free(circ) != 0) {
		circ->buf[circ->head] = (char)c;
		circ->head = (circ->head + 1) & (UART_XMIT_SIZE - 1);
		ret = 1;
	}
	uart_port_unlock(port, flags);
	return ret;
}

static void uart_flush_chars(struct tty_struct *tty)
{
	uart_start(tty);
}

static int uart_write(struct tty_struct *tty, const unsigned char *buf, int count)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct uart_port *port;
	struct circ_buf *circ;
	unsigned long flags;
	int c, ret = 0;

	if (!state) {
		WARN_ON(1);
		return -EIO;
	}

	port = uart_port_lock(state, flags);
	circ = &state->xmit;
	if (!circ->buf) {
		uart_port_unlock(port, flags);
		return 0;
	}

	while (port) {
		c = CIRC_SPACE_TO_END(circ->head, circ->tail, UART_XMIT_SIZE);
		if (count < c)
			c = count;
		if (c <= 0)
			break;
		memcpy(circ->buf + circ->head, buf, (size_t)c);
		circ->head = (circ->head + c) & (UART_XMIT_SIZE - 1);
		buf += c;
		count -= c;
		ret += c;
	}

	__uart_start(tty);
	uart_port_unlock(port, flags);
	return ret;
}

static int uart_write_room(struct tty_struct *tty)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct uart_port *port;
	unsigned long flags;
	int ret;

	port = uart_port_lock(state, flags);
	ret = uart_circ_chars_free(&state->xmit);
	uart_port_unlock(port, flags);
	return ret;
}

static int uart_chars_in_buffer(struct tty_struct *tty)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct uart_port *port;
	unsigned long flags;
	int ret;

	port = uart_port_lock(state, flags);
	ret = uart_circ_chars_pending(&state->xmit);
	uart_port_unlock(port, flags);
	return ret;
}

static void uart_flush_buffer(struct tty_struct *tty)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct uart_port *port;
	unsigned long flags;

	if (!state) {
		WARN_ON(1);
		return;
	}
	port = uart_port_lock(state, flags);
	if (!port)
		return;
	uart_circ_clear(&state->xmit);
	if (port->ops->flush_buffer)
		port->ops->flush_buffer(port);
	uart_port_unlock(port, flags);
	tty_port_tty_wakeup(&state->port);
}

static void uart_send_xchar(struct tty_struct *tty, char ch)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct uart_port *port;
	unsigned long flags;

	port = uart_port_ref(state);
	if (!port)
		return;
	if (port->ops->send_xchar) {
		port->ops->send_xchar(port, ch);
	} else {
		spin_lock_irqsave(&port->lock, flags);
		port->x_char = (unsigned char)ch;
		if (ch)
			port->ops->start_tx(port);
		spin_unlock_irqrestore(&port->lock, flags);
	}
	uart_port_deref(port);
}

/* Stop or restart the far end: through the port's own flow control where it
 * handles it, else by dropping or raising RTS and sending STOP or START. */
static void uart_change_throttle(struct tty_struct *tty, bool throttle)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	upstat_t mask = UPSTAT_SYNC_FIFO;
	struct uart_port *port;

	port = uart_port_ref(state);
	if (!port)
		return;
	if (I_IXOFF(tty))
		mask |= UPSTAT_AUTOXOFF;
	if (C_CRTSCTS(tty))
		mask |= UPSTAT_AUTORTS;
	if (port->status & mask) {
		if (throttle)
			port->ops->throttle(port);
		else
			port->ops->unthrottle(port);
		mask &= ~port->status;
	}
	if (mask & UPSTAT_AUTORTS) {
		if (throttle)
			uart_clear_mctrl(port, TIOCM_RTS);
		else
			uart_set_mctrl(port, TIOCM_RTS);
	}
	if (mask & UPSTAT_AUTOXOFF)
		uart_send_xchar(tty, (char)(throttle ? STOP_CHAR(tty) : START_CHAR(tty)));
	uart_port_deref(port);
}

static void uart_throttle(struct tty_struct *tty)
{
	uart_change_throttle(tty, true);
}

static void uart_unthrottle(struct tty_struct *tty)
{
	uart_change_throttle(tty, false);
}

static int uart_get_info(struct tty_port *port, struct serial_struct *retinfo)
{
	struct uart_state *state = container_of(port, struct uart_state, port);
	struct uart_port *uport;
	int ret = -ENODEV;

	memset(retinfo, 0, sizeof(*retinfo));
	mutex_lock(&port->mutex);
	uport = uart_port_check(state);
	if (!uport)
		goto out;
	retinfo->type = (int)uport->type;
	retinfo->line = (int)uport->line;
	retinfo->port = (unsigned int)uport->iobase;
	retinfo->port_high = (unsigned int)((long)uport->iobase >> HIGH_BITS_OFFSET);
	retinfo->irq = (int)uport->irq;
	retinfo->flags = (int)uport->flags;
	retinfo->xmit_fifo_size = (int)uport->fifosize;
	retinfo->baud_base = (int)(uport->uartclk / 16);
	retinfo->close_delay = (unsigned short)(port->close_delay * 100 / HZ);
	retinfo->closing_wait = port->closing_wait == ASYNC_CLOSING_WAIT_NONE
					? ASYNC_CLOSING_WAIT_NONE
					: (unsigned short)(port->closing_wait * 100 / HZ);
	retinfo->custom_divisor = (int)uport->custom_divisor;
	retinfo->hub6 = uport->hub6;
	retinfo->io_type = (char)uport->iotype;
	retinfo->iomem_reg_shift = uport->regshift;
	retinfo->iomem_base = (unsigned char *)(uintptr_t)uport->mapbase;
	ret = 0;
out:
	mutex_unlock(&port->mutex);
	return ret;
}

static int uart_get_info_user(struct tty_struct *tty, struct serial_struct *ss)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct tty_port *port = &state->port;
	return uart_get_info(port, ss) < 0 ? -EIO : 0;
}

static int uart_set_info(struct tty_struct *tty, struct tty_port *port, struct uart_state *state,
			 struct serial_struct *new_info)
{
	struct uart_port *uport = uart_port_check(state);
	unsigned long new_port;
	unsigned int change_irq, change_port, closing_wait;
	unsigned int old_custom_divisor, close_delay;
	upf_t old_flags, new_flags;
	int retval = 0;

	if (!uport)
		return -EIO;

	new_port = new_info->port;
	new_port += (unsigned long)new_info->port_high << HIGH_BITS_OFFSET;

	new_info->irq = new_info->irq; /* no remapping of interrupt numbers here */
	close_delay = (unsigned int)new_info->close_delay * HZ / 100;
	closing_wait = new_info->closing_wait == ASYNC_CLOSING_WAIT_NONE
			       ? ASYNC_CLOSING_WAIT_NONE
			       : (unsigned int)new_info->closing_wait * HZ / 100;

	change_irq = !(uport->flags & UPF_FIXED_PORT) && new_info->irq != (int)uport->irq;
	change_port = !(uport->flags & UPF_FIXED_PORT) &&
		      (new_port != uport->iobase || (unsigned long)new_info->iomem_base != uport->mapbase ||
		       new_info->hub6 != uport->hub6 || new_info->io_type != (char)uport->iotype ||
		       new_info->iomem_reg_shift != uport->regshift || new_info->type != (int)uport->type);

	old_flags = uport->flags;
	new_flags = (old_flags & ~UPF_CHANGE_MASK) | ((upf_t)new_info->flags & UPF_CHANGE_MASK);
	old_custom_divisor = uport->custom_divisor;

	if (!capable(CAP_SYS_ADMIN)) {
		retval = -EPERM;
		if (change_irq || change_port || (new_info->baud_base != (int)(uport->uartclk / 16)) ||
		    (close_delay != port->close_delay) || (closing_wait != port->closing_wait) ||
		    (new_info->xmit_fifo_size && new_info->xmit_fifo_size != (int)uport->fifosize) ||
		    (((new_flags ^ old_flags) & ~UPF_USR_MASK) != 0))
			goto exit;
		uport->flags = ((uport->flags & ~UPF_USR_MASK) | (new_flags & UPF_USR_MASK));
		uport->custom_divisor = (unsigned int)new_info->custom_divisor;
		goto check_and_exit;
	}

	/* Changing the hardware of a port is not offered: only the soft settings change. */
	if (change_irq || change_port) {
		retval = -EINVAL;
		goto exit;
	}

	uport->flags = (uport->flags & ~UPF_CHANGE_MASK) | (new_flags & UPF_CHANGE_MASK);
	uport->custom_divisor = (unsigned int)new_info->custom_divisor;
	port->close_delay = close_delay;
	port->closing_wait = closing_wait;
	if (new_info->xmit_fifo_size)
		uport->fifosize = (unsigned int)new_info->xmit_fifo_size;

check_and_exit:
	retval = 0;
	if (uport->type == PORT_UNKNOWN)
		goto exit;
	if (tty_port_initialized(port)) {
		if (((old_flags ^ uport->flags) & UPF_SPD_MASK) || old_custom_divisor != uport->custom_divisor) {
			if (uport->flags & UPF_SPD_MASK)
				tty_printk_ratelimited(pr_notice, "%s sets custom speed on %s. This is deprecated.\n",
						       current->comm, tty_name(port->tty));
			uart_change_speed(tty, state, nullptr);
		}
	}
exit:
	return retval;
}

static int uart_set_info_user(struct tty_struct *tty, struct serial_struct *ss)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct tty_port *port = &state->port;
	int retval;

	down_write(&tty->termios_rwsem);
	mutex_lock(&port->mutex);
	retval = uart_set_info(tty, port, state, ss);
	mutex_unlock(&port->mutex);
	up_write(&tty->termios_rwsem);
	return retval;
}

static int uart_get_lsr_info(struct tty_struct *tty, struct uart_state *state, user_ptr<unsigned int> value)
{
	struct uart_port *uport = uart_port_check(state);
	unsigned int result;

	result = uport->ops->tx_empty(uport);
	/* Characters waiting in the ring count as not yet sent. */
	if (uport->x_char ||
	    ((uart_circ_chars_pending(&state->xmit) > 0) && !uart_tx_stopped(uport)))
		result &= ~TIOCSER_TEMT;
	return put_user(result, value);
}

static int uart_get_rs485_config(struct uart_port *port, user_ptr<struct serial_rs485> rs485)
{
	unsigned long flags;
	struct serial_rs485 aux;

	spin_lock_irqsave(&port->lock, flags);
	aux = port->rs485;
	spin_unlock_irqrestore(&port->lock, flags);

	if (copy_to_user(rs485, &aux, sizeof(aux)))
		return -EFAULT;
	return 0;
}

static int uart_set_rs485_config(struct uart_port *port, user_ptr<struct serial_rs485> rs485_user)
{
	struct serial_rs485 rs485;
	int ret;
	unsigned long flags;

	if (!port->rs485_config)
		return -ENOTTY;
	if (copy_from_user(&rs485, rs485_user, sizeof(rs485)))
		return -EFAULT;

	spin_lock_irqsave(&port->lock, flags);
	ret = port->rs485_config(port, &rs485);
	spin_unlock_irqrestore(&port->lock, flags);
	if (ret)
		return ret;

	if (copy_to_user(rs485_user, &port->rs485, sizeof(port->rs485)))
		return -EFAULT;
	return 0;
}

static int uart_tiocmget(struct tty_struct *tty)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct tty_port *port = &state->port;
	struct uart_port *uport;
	int result = -EIO;

	mutex_lock(&port->mutex);
	uport = uart_port_check(state);
	if (!uport)
		goto out;
	if (!tty_io_error(tty)) {
		result = (int)uport->mctrl;
		spin_lock_irq(&uport->lock);
		result |= (int)uport->ops->get_mctrl(uport);
		spin_unlock_irq(&uport->lock);
	}
out:
	mutex_unlock(&port->mutex);
	return result;
}

static int uart_tiocmset(struct tty_struct *tty, unsigned int set, unsigned int clear)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct tty_port *port = &state->port;
	struct uart_port *uport;
	int ret = -EIO;

	mutex_lock(&port->mutex);
	uport = uart_port_check(state);
	if (!uport)
		goto out;
	if (!tty_io_error(tty)) {
		uart_update_mctrl(uport, set, clear);
		ret = 0;
	}
out:
	mutex_unlock(&port->mutex);
	return ret;
}

static int uart_break_ctl(struct tty_struct *tty, int break_state)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct tty_port *port = &state->port;
	struct uart_port *uport;
	int ret = -EIO;

	mutex_lock(&port->mutex);
	uport = uart_port_check(state);
	if (!uport)
		goto out;
	if (uport->type != PORT_UNKNOWN && uport->ops->break_ctl)
		uport->ops->break_ctl(uport, break_state);
	ret = 0;
out:
	mutex_unlock(&port->mutex);
	return ret;
}

static int uart_get_icount(struct tty_struct *tty, struct serial_icounter_struct *icount)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct uart_icount cnow;
	struct uart_port *uport;

	uport = uart_port_ref(state);
	if (!uport)
		return -EIO;
	spin_lock_irq(&uport->lock);
	memcpy(&cnow, &uport->icount, sizeof(struct uart_icount));
	spin_unlock_irq(&uport->lock);
	uart_port_deref(uport);

	icount->cts = (int)cnow.cts;
	icount->dsr = (int)cnow.dsr;
	icount->rng = (int)cnow.rng;
	icount->dcd = (int)cnow.dcd;
	icount->rx = (int)cnow.rx;
	icount->tx = (int)cnow.tx;
	icount->frame = (int)cnow.frame;
	icount->overrun = (int)cnow.overrun;
	icount->parity = (int)cnow.parity;
	icount->brk = (int)cnow.brk;
	icount->buf_overrun = (int)cnow.buf_overrun;
	return 0;
}

static int uart_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct tty_port *port = &state->port;
	struct uart_port *uport;
	int ret = -ENOIOCTLCMD;

	switch (cmd) {
	case TIOCSERCONFIG:
		/* Re-running autoconfiguration of a live line is not offered. */
		return capable(CAP_SYS_ADMIN) ? -EINVAL : -EPERM;
	}

	if (tty_io_error(tty))
		return -EIO;

	mutex_lock(&port->mutex);
	uport = uart_port_check(state);
	if (!uport || tty_io_error(tty)) {
		ret = -EIO;
		goto out;
	}
	switch (cmd) {
	case TIOCSERGETLSR:
		ret = uart_get_lsr_info(tty, state, user_ptr<unsigned int>(arg));
		break;
	case TIOCGRS485:
		ret = uart_get_rs485_config(uport, user_ptr<struct serial_rs485>(arg));
		break;
	case TIOCSRS485:
		ret = uart_set_rs485_config(uport, user_ptr<struct serial_rs485>(arg));
		break;
	default:
		if (uport->ops->ioctl)
			ret = uport->ops->ioctl(uport, cmd, arg);
		break;
	}
out:
	mutex_unlock(&port->mutex);
	return ret;
}

static void uart_set_ldisc(struct tty_struct *tty)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct uart_port *uport;
	struct tty_port *port = &state->port;

	if (!tty_port_initialized(port))
		return;
	mutex_lock(&state->port.mutex);
	uport = uart_port_check(state);
	if (uport && uport->ops->set_ldisc)
		uport->ops->set_ldisc(uport, &tty->termios);
	mutex_unlock(&state->port.mutex);
}

static void uart_set_termios(struct tty_struct *tty, struct ktermios *old_termios)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct uart_port *uport;
	unsigned int cflag = tty->termios.c_cflag;
	unsigned int iflag_mask = IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK;
	bool sw_changed = false;

	mutex_lock(&state->port.mutex);
	uport = uart_port_check(state);
	if (!uport)
		goto out;

	/* Drivers doing software flow control also need to know about changes to these input settings. */
	if (uport->flags & UPF_SOFT_FLOW) {
		iflag_mask |= IXANY | IXON | IXOFF;
		sw_changed = tty->termios.c_cc[VSTART] != old_termios->c_cc[VSTART] ||
			     tty->termios.c_cc[VSTOP] != old_termios->c_cc[VSTOP];
	}

	/* Nothing the hardware needs to know about changed. */
	if ((cflag ^ old_termios->c_cflag) == 0 && tty->termios.c_ospeed == old_termios->c_ospeed &&
	    tty->termios.c_ispeed == old_termios->c_ispeed &&
	    ((tty->termios.c_iflag ^ old_termios->c_iflag) & iflag_mask) == 0 && !sw_changed)
		goto out;

	uart_change_speed(tty, state, old_termios);
	/* Reload cflag from termios; port driver may have overridden flags. */
	cflag = tty->termios.c_cflag;

	/* Handle transition to B0 status. */
	if ((old_termios->c_cflag & CBAUD) && !(cflag & CBAUD)) {
		uart_clear_mctrl(uport, TIOCM_RTS | TIOCM_DTR);
	} else if (!(old_termios->c_cflag & CBAUD) && (cflag & CBAUD)) {
		/* Handle transition away from B0 status. */
		unsigned int mask = TIOCM_DTR;
		if (!(cflag & CRTSCTS) || !tty_throttled(tty))
			mask |= TIOCM_RTS;
		uart_set_mctrl(uport, mask);
	}
out:
	mutex_unlock(&state->port.mutex);
}

static void uart_close(struct tty_struct *tty, struct file *filp)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;

	if (!state) {
		struct uart_driver *drv = (struct uart_driver *)tty->driver->driver_state;
		struct tty_port *port;

		state = drv->state + tty->index;
		port = &state->port;
		spin_lock_irq(&port->lock);
		--port->count;
		spin_unlock_irq(&port->lock);
		return;
	}
	tty_port_close(tty->port, tty, filp);
}

static void uart_tty_port_shutdown(struct tty_port *port)
{
	struct uart_state *state = container_of(port, struct uart_state, port);
	struct uart_port *uport = uart_port_check(state);

	if (WARN(!uport, "detached port still initialized!\n"))
		return;

	spin_lock_irq(&uport->lock);
	uport->ops->stop_rx(uport);
	spin_unlock_irq(&uport->lock);

	uart_port_shutdown(port);

	/* A console keeps its ring: console output drains it before printing. */
	if (!uart_console(uport)) {
		unsigned long flags;
		char *buf;
		spin_lock_irqsave(&uport->lock, flags);
		buf = state->xmit.buf;
		state->xmit.buf = nullptr;
		spin_unlock_irqrestore(&uport->lock, flags);
		if (buf)
			free_page((unsigned long)buf);
	}
	uart_change_pm(state, UART_PM_STATE_OFF);
}

static void uart_wait_until_sent(struct tty_struct *tty, int timeout)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct uart_port *port;
	unsigned long char_time, expire;

	port = uart_port_ref(state);
	if (!port)
		return;
	if (port->type == PORT_UNKNOWN || port->fifosize == 0) {
		uart_port_deref(port);
		return;
	}

	/* Sleep roughly one character time between checks. */
	char_time = (port->timeout - HZ / 50) / port->fifosize;
	char_time = char_time / 5;
	if (char_time == 0)
		char_time = 1;
	if (timeout && (unsigned long)timeout < char_time)
		char_time = (unsigned long)timeout;

	/* Wait at most twice the FIFO drain time when no limit was given. */
	if (timeout == 0 || (unsigned long)timeout > 2 * port->timeout)
		timeout = (int)(2 * port->timeout);

	expire = jiffies + (unsigned long)timeout;
	while (!port->ops->tx_empty(port)) {
		msleep_interruptible(jiffies_to_msecs(char_time));
		if (signal_pending(current))
			break;
		if (time_after(jiffies, expire))
			break;
	}
	uart_port_deref(port);
}

static void uart_hangup(struct tty_struct *tty)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct tty_port *port = &state->port;
	struct uart_port *uport;
	unsigned long flags;

	mutex_lock(&port->mutex);
	uport = uart_port_check(state);
	WARN(!uport, "hangup of detached port!\n");

	if (tty_port_active(port)) {
		uart_flush_buffer(tty);
		uart_shutdown(tty, state);
		spin_lock_irqsave(&port->lock, flags);
		port->count = 0;
		spin_unlock_irqrestore(&port->lock, flags);
		tty_port_set_active(port, false);
		tty_port_tty_set(port, nullptr);
		if (uport && !uart_console(uport))
			uart_change_pm(state, UART_PM_STATE_OFF);
		wake_up_interruptible(&port->open_wait);
		wake_up_interruptible(&port->delta_msr_wait);
	}
	mutex_unlock(&port->mutex);
}

/* Caller holds the port mutex. */
static void uart_port_shutdown(struct tty_port *port)
{
	struct uart_state *state = container_of(port, struct uart_state, port);
	struct uart_port *uport = uart_port_check(state);

	wake_up_interruptible(&port->delta_msr_wait);
	if (uport)
		uport->ops->shutdown(uport);
}

static int uart_carrier_raised(struct tty_port *port)
{
	struct uart_state *state = container_of(port, struct uart_state, port);
	struct uart_port *uport;
	int mctrl;

	uport = uart_port_ref(state);
	/* The port was removed: report carrier so that the opener does not wait forever. */
	if (WARN_ON(!uport))
		return 1;
	spin_lock_irq(&uport->lock);
	if (uport->ops->enable_ms)
		uport->ops->enable_ms(uport);
	mctrl = (int)uport->ops->get_mctrl(uport);
	spin_unlock_irq(&uport->lock);
	uart_port_deref(uport);
	return (mctrl & TIOCM_CAR) ? 1 : 0;
}

static void uart_dtr_rts(struct tty_port *port, int raise)
{
	struct uart_state *state = container_of(port, struct uart_state, port);
	struct uart_port *uport;

	uport = uart_port_ref(state);
	if (!uport)
		return;
	uart_port_dtr_rts(uport, raise);
	uart_port_deref(uport);
}

static int uart_install(struct tty_driver *driver, struct tty_struct *tty)
{
	struct uart_driver *drv = (struct uart_driver *)driver->driver_state;
	struct uart_state *state = drv->state + tty->index;

	tty->driver_data = state;
	return tty_standard_install(driver, tty);
}

static int uart_open(struct tty_struct *tty, struct file *filp)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	int retval;

	retval = tty_port_open(&state->port, tty, filp);
	if (retval > 0)
		retval = 0;
	return retval;
}

static int uart_port_activate(struct tty_port *port, struct tty_struct *tty)
{
	struct uart_state *state = container_of(port, struct uart_state, port);
	struct uart_port *uport;
	int ret;

	uport = uart_port_check(state);
	if (!uport || uport->flags & UPF_DEAD)
		return -ENXIO;

	/* Start up the serial port. */
	ret = uart_startup(tty, state, 0);
	if (ret > 0)
		tty_port_set_active(port, true);
	return ret < 0 ? ret : 0;
}

static void uart_change_pm(struct uart_state *state, enum uart_pm_state pm_state)
{
	struct uart_port *port = uart_port_check(state);

	if (state->pm_state != pm_state) {
		if (port && port->ops->pm)
			port->ops->pm(port, pm_state, state->pm_state);
		state->pm_state = pm_state;
	}
}

void uart_insert_char(struct uart_port *port, unsigned int status, unsigned int overrun, unsigned int ch,
		      unsigned int flag)
{
	struct tty_port *tport = &port->state->port;

	if ((status & port->ignore_status_mask & ~overrun) == 0)
		if (tty_insert_flip_char(tport, (unsigned char)ch, (char)flag) == 0)
			++port->icount.buf_overrun;

	/* Overrun is special: the character is lost, so the overrun is reported after it. */
	if (status & ~port->ignore_status_mask & overrun)
		if (tty_insert_flip_char(tport, 0, TTY_OVERRUN) == 0)
			++port->icount.buf_overrun;
}

void uart_handle_dcd_change(struct uart_port *uport, unsigned int status)
{
	struct tty_port *port = &uport->state->port;
	struct tty_struct *tty = port->tty;

	uport->icount.dcd++;
	if (uart_dcd_enabled(uport)) {
		if (status)
			wake_up_interruptible(&port->open_wait);
		else if (tty)
			tty_hangup(tty);
	}
}

void uart_handle_cts_change(struct uart_port *uport, unsigned int status)
{
	uport->icount.cts++;
	if (uart_softcts_mode(uport)) {
		if (uport->hw_stopped) {
			if (status) {
				uport->hw_stopped = 0;
				uport->ops->start_tx(uport);
				uart_write_wakeup(uport);
			}
		} else {
			if (!status) {
				uport->hw_stopped = 1;
				uport->ops->stop_tx(uport);
			}
		}
	}
}

/* --- SysRq on the console line ------------------------------------------------------------------ */

int uart_handle_break(struct uart_port *port)
{
	struct uart_state *state = port->state;

	if (port->handle_break)
		port->handle_break(port);

	/* A break on the console opens the SysRq window; a second break closes it. */
	if (port->cons && port->cons->index == (int)port->line) {
		if (!port->sysrq) {
			port->sysrq = jiffies + HZ * 5;
			return 1;
		}
		port->sysrq = 0;
	}
	if (port->flags & UPF_SAK)
		do_SAK(state->port.tty);
	return 0;
}

int uart_handle_sysrq_char(struct uart_port *port, unsigned int ch)
{
	if (!port->sysrq)
		return 0;
	if (ch && time_before(jiffies, port->sysrq)) {
		handle_sysrq((int)ch);
		port->sysrq = 0;
		return 1;
	}
	port->sysrq = 0;
	return 0;
}

int uart_prepare_sysrq_char(struct uart_port *port, unsigned int ch)
{
	if (!port->sysrq)
		return 0;
	if (ch && time_before(jiffies, port->sysrq)) {
		port->sysrq_ch = ch;
		port->sysrq = 0;
		return 1;
	}
	port->sysrq = 0;
	return 0;
}

void uart_unlock_and_check_sysrq(struct uart_port *port, unsigned long irqflags)
{
	unsigned int sysrq_ch = port->sysrq_ch;
	port->sysrq_ch = 0;
	spin_unlock_irqrestore(&port->lock, irqflags);
	/* The handler prints: it runs without the port lock, which the console takes. */
	if (sysrq_ch)
		handle_sysrq((int)sysrq_ch);
}

/* --- consoles --------------------------------------------------------------------------------- */

bool uart_console_enabled(struct uart_port *port)
{
	return uart_console(port) && (port->cons->flags & CONF_ENABLED);
}

void uart_console_write(struct uart_port *port, const char *s, unsigned int count,
			void (*putchar)(struct uart_port *, int))
{
	unsigned int i;
	for (i = 0; i < count; i++, s++) {
		if (*s == '\n')
			putchar(port, '\r');
		putchar(port, *s);
	}
}

struct uart_port *uart_get_console(struct uart_port *ports, int nr, struct console *co)
{
	int idx = co->index;

	if (idx < 0 || idx >= nr || (ports[idx].iobase == 0 && ports[idx].membase == nullptr))
		for (idx = 0; idx < nr; idx++)
			if (ports[idx].iobase != 0 || ports[idx].membase != nullptr)
				break;
	/* No port has an address: there is nothing to use. */
	if (idx >= nr)
		return (struct uart_port *)ERR_PTR(-ENODEV);
	co->index = (short)idx;
	return ports + idx;
}

int uart_parse_earlycon(char *p, unsigned char *iotype, resource_size_t *addr, char **options)
{
	if (strncmp(p, "mmio,", 5) == 0) {
		*iotype = UPIO_MEM;
		p += 5;
	} else if (strncmp(p, "mmio16,", 7) == 0) {
		*iotype = UPIO_MEM16;
		p += 7;
	} else if (strncmp(p, "mmio32,", 7) == 0) {
		*iotype = UPIO_MEM32;
		p += 7;
	} else if (strncmp(p, "mmio32be,", 9) == 0) {
		*iotype = UPIO_MEM32BE;
		p += 9;
	} else if (strncmp(p, "io,", 3) == 0) {
		*iotype = UPIO_PORT;
		p += 3;
	} else if (strncmp(p, "0x", 2) == 0) {
		*iotype = UPIO_MEM;
	} else {
		return -EINVAL;
	}

	/* Before the standard prefix was given the address was taken as given. */
	char *e;
	*addr = simple_strtoull(p, &e, 0);
	if (e == p)
		return -EINVAL;
	p = strchr(p, ',');
	if (p)
		p++;
	*options = p;
	return 0;
}

void uart_parse_options(const char *options, int *baud, int *parity, int *bits, int *flow)
{
	const char *s = options;
	char *e;

	*baud = (int)simple_strtoul(s, &e, 10);
	s = e;
	if (*s)
		*parity = *s++;
	if (*s)
		*bits = *s++ - '0';
	if (*s)
		*flow = *s;
}

int uart_set_options(struct uart_port *port, struct console *co, int baud, int parity, int bits, int flow)
{
	struct ktermios termios;
	static struct ktermios dummy;

	memset(&termios, 0, sizeof(struct ktermios));
	termios.c_cflag |= CREAD | HUPCL | CLOCAL;
	tty_termios_encode_baud_rate(&termios, (speed_t)baud, (speed_t)baud);

	if (bits == 7)
		termios.c_cflag |= CS7;
	else
		termios.c_cflag |= CS8;

	switch (parity) {
	case 'o':
	case 'O':
		termios.c_cflag |= PARODD;
		[[fallthrough]];
	case 'e':
	case 'E':
		termios.c_cflag |= PARENB;
		break;
	}
	if (flow == 'r')
		termios.c_cflag |= CRTSCTS;

	/* Some hardware wants the clock on before the settings. */
	port->mctrl |= TIOCM_DTR;
	port->ops->set_termios(port, &termios, &dummy);

	/* Remember the settings: the console terminal's first open takes them. */
	if (co) {
		co->cflag = (int)termios.c_cflag;
		co->ispeed = termios.c_ispeed;
		co->ospeed = termios.c_ospeed;
	}
	return 0;
}

struct tty_driver *uart_console_device(struct console *co, int *index)
{
	struct uart_driver *p = (struct uart_driver *)co->data;
	*index = co->index;
	return p->tty_driver;
}

/* --- registration ----------------------------------------------------------------------------- */

static const struct tty_operations uart_ops = {
	.install = uart_install,
	.open = uart_open,
	.close = uart_close,
	.write = uart_write,
	.put_char = uart_put_char,
	.flush_chars = uart_flush_chars,
	.write_room = uart_write_room,
	.chars_in_buffer = uart_chars_in_buffer,
	.ioctl = uart_ioctl,
	.set_termios = uart_set_termios,
	.throttle = uart_throttle,
	.unthrottle = uart_unthrottle,
	.stop = uart_stop,
	.start = uart_start,
	.hangup = uart_hangup,
	.break_ctl = uart_break_ctl,
	.flush_buffer = uart_flush_buffer,
	.set_ldisc = uart_set_ldisc,
	.wait_until_sent = uart_wait_until_sent,
	.send_xchar = uart_send_xchar,
	.tiocmget = uart_tiocmget,
	.tiocmset = uart_tiocmset,
	.get_icount = uart_get_icount,
	.get_serial = uart_get_info_user,
	.set_serial = uart_set_info_user,
};

static const struct tty_port_operations uart_port_ops = {
	.carrier_raised = uart_carrier_raised,
	.dtr_rts = uart_dtr_rts,
	.shutdown = uart_tty_port_shutdown,
	.activate = uart_port_activate,
};

int uart_register_driver(struct uart_driver *drv)
{
	struct tty_driver *normal;
	int i;
	int retval = -ENOMEM;

	BUG_ON(drv->state);

	drv->state = (struct uart_state *)kcalloc((size_t)drv->nr, sizeof(struct uart_state), GFP_KERNEL);
	if (!drv->state)
		goto out;

	normal = tty_alloc_driver((unsigned)drv->nr, TTY_DRIVER_REAL_RAW | TTY_DRIVER_DYNAMIC_DEV);
	if (IS_ERR(normal)) {
		retval = (int)PTR_ERR(normal);
		goto out_kfree;
	}
	drv->tty_driver = normal;

	normal->driver_name = drv->driver_name;
	normal->name = drv->dev_name;
	normal->major = drv->major;
	normal->minor_start = drv->minor;
	normal->type = TTY_DRIVER_TYPE_SERIAL;
	normal->subtype = SERIAL_TYPE_NORMAL;
	normal->init_termios = tty_std_termios;
	normal->init_termios.c_cflag = B9600 | CS8 | CREAD | HUPCL | CLOCAL;
	normal->init_termios.c_ispeed = normal->init_termios.c_ospeed = 9600;
	normal->driver_state = drv;
	tty_set_operations(normal, &uart_ops);

	for (i = 0; i < drv->nr; i++) {
		struct uart_state *state = drv->state + i;
		struct tty_port *port = &state->port;
		tty_port_init(port);
		port->ops = &uart_port_ops;
	}

	retval = tty_register_driver(normal);
	if (retval >= 0)
		return retval;

	for (i = 0; i < drv->nr; i++)
		tty_port_destroy(&drv->state[i].port);
	put_tty_driver(normal);
out_kfree:
	kfree(drv->state);
out:
	return retval;
}

void uart_unregister_driver(struct uart_driver *drv)
{
	struct tty_driver *p = drv->tty_driver;
	unsigned int i;

	tty_unregister_driver(p);
	put_tty_driver(p);
	for (i = 0; i < (unsigned int)drv->nr; i++)
		tty_port_destroy(&drv->state[i].port);
	kfree(drv->state);
	drv->state = nullptr;
	drv->tty_driver = nullptr;
}

static void uart_report_port(struct uart_driver *drv, struct uart_port *port)
{
	char address[64];

	switch (port->iotype) {
	case UPIO_PORT:
		snprintf(address, sizeof(address), "I/O 0x%lx", port->iobase);
		break;
	case UPIO_HUB6:
		snprintf(address, sizeof(address), "I/O 0x%lx offset 0x%x", port->iobase, port->hub6);
		break;
	case UPIO_MEM:
	case UPIO_MEM16:
	case UPIO_MEM32:
	case UPIO_MEM32BE:
	case UPIO_AU:
	case UPIO_TSI:
		snprintf(address, sizeof(address), "MMIO 0x%llx", (unsigned long long)port->mapbase);
		break;
	default:
		strscpy(address, "*unknown*", sizeof(address));
		break;
	}

	const char *devname = port->parent_name ? port->parent_name : "";
	pr_info("%s%s%s at %s (irq = %d, base_baud = %d) is a %s\n", devname, devname[0] ? ": " : "", port->name,
		address, port->irq, port->uartclk / 16, port->ops->type ? port->ops->type(port) : "unknown");
}

static void uart_configure_port(struct uart_driver *drv, struct uart_state *state, struct uart_port *port)
{
	unsigned int flags;

	/* If there isn't a port here, don't do anything further. */
	if (!port->iobase && !port->mapbase && !port->membase)
		return;

	/* Now do the auto configuration stuff. */
	flags = 0;
	if (port->flags & UPF_AUTO_IRQ)
		flags |= UART_CONFIG_IRQ;
	if (port->flags & UPF_BOOT_AUTOCONF) {
		if (!(port->flags & UPF_FIXED_TYPE)) {
			port->type = PORT_UNKNOWN;
			flags |= UART_CONFIG_TYPE;
		}
		port->ops->config_port(port, (int)flags);
	}

	if (port->type != PORT_UNKNOWN) {
		unsigned long fl;

		uart_report_port(drv, port);

		/* Power up port for set_mctrl(). */
		uart_change_pm(state, UART_PM_STATE_ON);

		/* Keep DTR (console: the lines a console had) while setting up the lines. */
		spin_lock_irqsave(&port->lock, fl);
		port->mctrl &= TIOCM_DTR;
		port->ops->set_mctrl(port, port->mctrl);
		spin_unlock_irqrestore(&port->lock, fl);

		/* A console's line is not powered down. */
		if (!uart_console(port))
			uart_change_pm(state, UART_PM_STATE_OFF);
	}
}

int uart_add_one_port(struct uart_driver *drv, struct uart_port *uport)
{
	struct uart_state *state;
	struct tty_port *port;
	int ret = 0;

	if (uport->line >= (unsigned int)drv->nr)
		return -EINVAL;

	state = drv->state + uport->line;
	port = &state->port;

	mutex_lock(&port_mutex);
	mutex_lock(&port->mutex);
	if (state->uart_port) {
		ret = -EINVAL;
		goto out;
	}

	/* Link the port to the driver state table and vice versa. */
	atomic_set(&state->refcount, 1);
	init_waitqueue_head(&state->remove_wait);
	state->uart_port = uport;
	uport->state = state;

	state->pm_state = UART_PM_STATE_UNDEFINED;
	uport->cons = drv->cons;
	uport->minor = (unsigned int)drv->tty_driver->minor_start + uport->line;
	char *name;
	struct device *tty_dev;
	name = (char *)kmalloc(32, GFP_KERNEL);
	if (!name) {
		ret = -ENOMEM;
		goto out;
	}
	snprintf(name, 32, "%s%d", drv->dev_name, drv->tty_driver->name_base + (int)uport->line);
	uport->name = name;

	/* If this port is in use as a console then the spinlock is already initialised. */
	if (!uart_console_enabled(uport))
		spin_lock_init(&uport->lock);

	tty_port_link_device(port, drv->tty_driver, uport->line);
	uart_configure_port(drv, state, uport);

	port->console = uart_console(uport);

	/* The line's terminal device. */
	tty_dev = tty_port_register_device_attr_serdev(port, drv->tty_driver, uport->line, uport->dev, port,
							 nullptr);
	if (IS_ERR(tty_dev)) {
		pr_err("Cannot register tty device on line %d\n", uport->line);
		ret = (int)PTR_ERR(tty_dev);
	}

	/* Ensure UPF_DEAD is not set. */
	uport->flags &= ~UPF_DEAD;
out:
	mutex_unlock(&port->mutex);
	mutex_unlock(&port_mutex);
	return ret;
}

int uart_remove_one_port(struct uart_driver *drv, struct uart_port *uport)
{
	struct uart_state *state = drv->state + uport->line;
	struct tty_port *port = &state->port;
	struct uart_port *uart_port;
	struct tty_struct *tty;
	int ret = 0;

	mutex_lock(&port_mutex);
	mutex_lock(&port->mutex);
	uart_port = uart_port_check(state);
	if (uart_port != uport)
		pr_alert("Removing wrong port: %p != %p\n", uart_port, uport);
	if (!uart_port) {
		mutex_unlock(&port->mutex);
		ret = -EINVAL;
		goto out;
	}
	uport->flags |= UPF_DEAD;
	mutex_unlock(&port->mutex);

	tty_port_unregister_device(port, drv->tty_driver, uport->line);

	tty = tty_port_tty_get(port);
	if (tty) {
		tty_vhangup(port->tty);
		tty_kref_put(tty);
	}

	if (uart_console(uport))
		unregister_console(uport->cons);

	if (uport->type != PORT_UNKNOWN && uport->ops->release_port)
		uport->ops->release_port(uport);
	kfree(uport->name);
	uport->name = nullptr;

	uport->type = PORT_UNKNOWN;

	mutex_lock(&port->mutex);
	WARN_ON(atomic_dec_return(&state->refcount) < 0);
	wait_event(state->remove_wait, !atomic_read(&state->refcount));
	state->uart_port = nullptr;
	mutex_unlock(&port->mutex);
out:
	mutex_unlock(&port_mutex);
	return ret;
}

bool uart_match_port(struct uart_port *port1, struct uart_port *port2)
{
	if (port1->iotype != port2->iotype)
		return false;
	switch (port1->iotype) {
	case UPIO_PORT:
		return port1->iobase == port2->iobase;
	case UPIO_HUB6:
		return port1->iobase == port2->iobase && port1->hub6 == port2->hub6;
	case UPIO_MEM:
	case UPIO_MEM16:
	case UPIO_MEM32:
	case UPIO_MEM32BE:
	case UPIO_AU:
	case UPIO_TSI:
		return port1->mapbase == port2->mapbase;
	}
	return false;
}

int uart_suspend_port(struct uart_driver *drv, struct uart_port *uport)
{
	return 0;
}

int uart_resume_port(struct uart_driver *drv, struct uart_port *uport)
{
	return 0;
}
