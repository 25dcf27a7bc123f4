/*
 * Terminal settings: the speed encoding, installing settings with locked bits, the termios
 * requests, flow and flush requests, waiting for output to drain and input throttling.
 * termios and termios_locked are read under termios_rwsem's read side and changed under its
 * write side.
 */
#include <quarn/kernel.h>
#include <quarn/sched.h>
#include <quarn/sched/signal.h>
#include <quarn/capability.h>
#include <quarn/uaccess.h>
#include <asm/uaccess.h>
#include <quarn/string.h>
#include <quarn/fs.h>
#include <quarn/wait.h>
#include <quarn/tty.h>
#include <uapi/quarn/poll.h>
#include "tty_internal.h"

#define TERMIOS_FLUSH  1
#define TERMIOS_WAIT   2
#define TERMIOS_TERMIO 4
#define TERMIOS_OLD    8

static const speed_t baud_table[] = {
	0, 50, 75, 110, 134, 150, 200, 300, 600, 1200, 1800, 2400, 4800, 9600, 19200, 38400,
	57600, 115200, 230400, 460800, 500000, 576000, 921600, 1000000, 1152000, 1500000, 2000000,
	2500000, 3000000, 3500000, 4000000,
};

static const tcflag_t baud_bits[] = {
	B0, B50, B75, B110, B134, B150, B200, B300, B600, B1200, B1800, B2400, B4800, B9600, B19200,
	B38400, B57600, B115200, B230400, B460800, B500000, B576000, B921600, B1000000, B1152000,
	B1500000, B2000000, B2500000, B3000000, B3500000, B4000000,
};

static const int n_baud_table = ARRAY_SIZE(baud_table);

speed_t tty_termios_baud_rate(struct ktermios *termios)
{
	unsigned int cbaud = termios->c_cflag & CBAUD;
	if (cbaud == BOTHER)
		return termios->c_ospeed;
	if (cbaud & CBAUDEX) {
		cbaud &= ~CBAUDEX;
		if (cbaud < 1 || cbaud + 15 > (unsigned int)n_baud_table)
			termios->c_cflag &= ~CBAUDEX;
		else
			cbaud += 15;
	}
	return cbaud >= (unsigned int)n_baud_table ? 0 : baud_table[cbaud];
}

speed_t tty_termios_input_baud_rate(struct ktermios *termios)
{
	unsigned int cbaud = (termios->c_cflag >> IBSHIFT) & CBAUD;
	if (cbaud == B0)
		return tty_termios_baud_rate(termios);
	if (cbaud == BOTHER)
		return termios->c_ispeed;
	if (cbaud & CBAUDEX) {
		cbaud &= ~CBAUDEX;
		if (cbaud < 1 || cbaud + 15 > (unsigned int)n_baud_table)
			termios->c_cflag &= ~(CBAUDEX << IBSHIFT);
		else
			cbaud += 15;
	}
	return cbaud >= (unsigned int)n_baud_table ? 0 : baud_table[cbaud];
}

void tty_termios_encode_baud_rate(struct ktermios *termios, speed_t ibaud, speed_t obaud)
{
	int i = 0;
	int ifound = -1, ofound = -1;
	int iclose = (int)(ibaud / 50), oclose = (int)(obaud / 50);
	int ibinput = 0;

	if (obaud == 0)
		ibaud = 0;
	termios->c_ispeed = ibaud;
	termios->c_ospeed = obaud;

	if (((termios->c_cflag >> IBSHIFT) & CBAUD) != B0)
		ibinput = 1;
	if ((termios->c_cflag & CBAUD) == BOTHER) {
		oclose = 0;
		if (!ibinput)
			iclose = 0;
	}
	if (((termios->c_cflag >> IBSHIFT) & CBAUD) == BOTHER)
		iclose = 0;

	termios->c_cflag &= ~CBAUD;
	termios->c_cflag &= ~(CBAUD << IBSHIFT);

	do {
		if ((long)obaud - oclose <= (long)baud_table[i] && (long)obaud + oclose >= (long)baud_table[i]) {
			termios->c_cflag |= baud_bits[i];
			ofound = i;
		}
		if ((long)ibaud - iclose <= (long)baud_table[i] && (long)ibaud + iclose >= (long)baud_table[i]) {
			/* For the case input == output don't set IBAUD bits if the user didn't do so. */
			if (ofound == i && !ibinput) {
				ifound = i;
			} else {
				ifound = i;
				termios->c_cflag |= (baud_bits[i] << IBSHIFT);
			}
		}
	} while (++i < n_baud_table);

	if (ofound == -1)
		termios->c_cflag |= BOTHER;
	if (ifound == -1 && (ibaud != obaud || ibinput))
		termios->c_cflag |= (BOTHER << IBSHIFT);
}

void tty_encode_baud_rate(struct tty_struct *tty, speed_t ibaud, speed_t obaud)
{
	tty_termios_encode_baud_rate(&tty->termios, ibaud, obaud);
}

void tty_termios_copy_hw(struct ktermios *newt, struct ktermios *old)
{
	newt->c_cflag &= HUPCL | CREAD | CLOCAL;
	newt->c_cflag |= old->c_cflag & ~(HUPCL | CREAD | CLOCAL);
	newt->c_ispeed = old->c_ispeed;
	newt->c_ospeed = old->c_ospeed;
}

int tty_termios_hw_change(const struct ktermios *a, const struct ktermios *b)
{
	if (a->c_ispeed != b->c_ispeed || a->c_ospeed != b->c_ospeed)
		return 1;
	if ((a->c_cflag ^ b->c_cflag) & ~(HUPCL | CREAD | CLOCAL))
		return 1;
	return 0;
}

static void unset_locked_termios(struct tty_struct *tty, const struct ktermios *old)
{
	struct ktermios *termios = &tty->termios;
	struct ktermios *locked = &tty->termios_locked;

#define NOSET_MASK(x, y, z) (x = ((x) & ~(z)) | ((y) & (z)))
	NOSET_MASK(termios->c_iflag, old->c_iflag, locked->c_iflag);
	NOSET_MASK(termios->c_oflag, old->c_oflag, locked->c_oflag);
	NOSET_MASK(termios->c_cflag, old->c_cflag, locked->c_cflag);
	NOSET_MASK(termios->c_lflag, old->c_lflag, locked->c_lflag);
	termios->c_line = locked->c_line ? old->c_line : termios->c_line;
	for (int i = 0; i < NCCS; i++)
		termios->c_cc[i] = locked->c_cc[i] ? old->c_cc[i] : termios->c_cc[i];
#undef NOSET_MASK
}

int tty_set_termios(struct tty_struct *tty, struct ktermios *new_termios)
{
	struct ktermios old_termios;
	struct tty_ldisc *ld;

	WARN_ON(tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER);

	down_write(&tty->termios_rwsem);
	old_termios = tty->termios;
	tty->termios = *new_termios;
	unset_locked_termios(tty, &old_termios);

	if (tty->ops->set_termios)
		tty->ops->set_termios(tty, &old_termios);
	else
		tty_termios_copy_hw(&tty->termios, &old_termios);

	ld = tty_ldisc_ref(tty);
	if (ld != nullptr) {
		if (ld->ops->set_termios)
			ld->ops->set_termios(tty, &old_termios);
		tty_ldisc_deref(ld);
	}
	up_write(&tty->termios_rwsem);
	return 0;
}

static void copy_termios(struct tty_struct *tty, struct ktermios *kterm)
{
	down_read(&tty->termios_rwsem);
	*kterm = tty->termios;
	up_read(&tty->termios_rwsem);
}

static void copy_termios_locked(struct tty_struct *tty, struct ktermios *kterm)
{
	down_read(&tty->termios_rwsem);
	*kterm = tty->termios_locked;
	up_read(&tty->termios_rwsem);
}

static int user_termio_to_kernel_termios(struct ktermios *termios, user_ptr<const struct termio> termio)
{
	struct termio v;
	if (copy_from_user(&v, termio, sizeof(struct termio)))
		return -EFAULT;
	termios->c_iflag = (termios->c_iflag & 0xffff0000u) | v.c_iflag;
	termios->c_oflag = (termios->c_oflag & 0xffff0000u) | v.c_oflag;
	termios->c_cflag = (termios->c_cflag & 0xffff0000u) | v.c_cflag;
	termios->c_lflag = (termios->c_lflag & 0xffff0000u) | v.c_lflag;
	termios->c_line = v.c_line;
	memcpy(termios->c_cc, v.c_cc, NCC);
	return 0;
}

static int kernel_termios_to_user_termio(user_ptr<struct termio> termio, struct ktermios *termios)
{
	struct termio v;
	memset(&v, 0, sizeof(struct termio));
	v.c_iflag = (unsigned short)termios->c_iflag;
	v.c_oflag = (unsigned short)termios->c_oflag;
	v.c_cflag = (unsigned short)termios->c_cflag;
	v.c_lflag = (unsigned short)termios->c_lflag;
	v.c_line = termios->c_line;
	memcpy(v.c_cc, termios->c_cc, NCC);
	return copy_to_user(termio, &v, sizeof(struct termio)) ? -EFAULT : 0;
}

static int set_termios(struct tty_struct *tty, unsigned long arg, int opt)
{
	struct ktermios tmp_termios;
	struct tty_ldisc *ld;
	int retval = tty_check_change(tty);

	if (retval)
		return retval;

	down_read(&tty->termios_rwsem);
	tmp_termios = tty->termios;
	up_read(&tty->termios_rwsem);

	if (opt & TERMIOS_TERMIO) {
		if (user_termio_to_kernel_termios(&tmp_termios, user_ptr<const struct termio>(arg)))
			return -EFAULT;
	} else if (opt & TERMIOS_OLD) {
		if (copy_from_user(&tmp_termios, user_ptr<const void>(arg), sizeof(struct termios)))
			return -EFAULT;
	} else {
		if (copy_from_user(&tmp_termios, user_ptr<const void>(arg), sizeof(struct termios2)))
			return -EFAULT;
	}

	/* B-codes always yield real speeds. */
	tmp_termios.c_ispeed = tty_termios_input_baud_rate(&tmp_termios);
	tmp_termios.c_ospeed = tty_termios_baud_rate(&tmp_termios);

	ld = tty_ldisc_ref(tty);
	if (ld != nullptr) {
		if ((opt & TERMIOS_FLUSH) && ld->ops->flush_buffer)
			ld->ops->flush_buffer(tty);
		tty_ldisc_deref(ld);
	}

	if (opt & TERMIOS_WAIT) {
		tty_wait_until_sent(tty, 0);
		if (signal_pending(current))
			return -ERESTARTSYS;
	}

	tty_set_termios(tty, &tmp_termios);
	return 0;
}

static int tty_change_softcar(struct tty_struct *tty, int arg)
{
	int ret = 0;
	tcflag_t bit = arg ? CLOCAL : 0;
	struct ktermios old;

	down_write(&tty->termios_rwsem);
	old = tty->termios;
	tty->termios.c_cflag &= ~CLOCAL;
	tty->termios.c_cflag |= bit;
	if (tty->ops->set_termios)
		tty->ops->set_termios(tty, &old);
	if (C_CLOCAL(tty) != bit)
		ret = -EINVAL;
	up_write(&tty->termios_rwsem);
	return ret;
}

int tty_mode_ioctl(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg)
{
	struct tty_struct *real_tty;
	user_ptr<void> p(arg);
	int ret = 0;
	struct ktermios kterm;

	if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER)
		real_tty = tty->link;
	else
		real_tty = tty;

	switch (cmd) {
	case TCGETS:
		copy_termios(real_tty, &kterm);
		if (copy_to_user(p, &kterm, sizeof(struct termios)))
			ret = -EFAULT;
		return ret;
	case TCGETS2:
		copy_termios(real_tty, &kterm);
		if (copy_to_user(p, &kterm, sizeof(struct termios2)))
			ret = -EFAULT;
		return ret;
	case TCSETSF:
		return set_termios(real_tty, arg, TERMIOS_FLUSH | TERMIOS_WAIT | TERMIOS_OLD);
	case TCSETSW:
		return set_termios(real_tty, arg, TERMIOS_WAIT | TERMIOS_OLD);
	case TCSETS:
		return set_termios(real_tty, arg, TERMIOS_OLD);
	case TCSETSF2:
		return set_termios(real_tty, arg, TERMIOS_FLUSH | TERMIOS_WAIT);
	case TCSETSW2:
		return set_termios(real_tty, arg, TERMIOS_WAIT);
	case TCSETS2:
		return set_termios(real_tty, arg, 0);
	case TCGETA:
		copy_termios(real_tty, &kterm);
		return kernel_termios_to_user_termio(user_ptr<struct termio>(arg), &kterm);
	case TCSETAF:
		return set_termios(real_tty, arg, TERMIOS_FLUSH | TERMIOS_WAIT | TERMIOS_TERMIO);
	case TCSETAW:
		return set_termios(real_tty, arg, TERMIOS_WAIT | TERMIOS_TERMIO);
	case TCSETA:
		return set_termios(real_tty, arg, TERMIOS_TERMIO);
	case TIOCGLCKTRMIOS:
		copy_termios_locked(real_tty, &kterm);
		if (copy_to_user(p, &kterm, sizeof(struct termios)))
			ret = -EFAULT;
		return ret;
	case TIOCSLCKTRMIOS:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		copy_termios_locked(real_tty, &kterm);
		if (copy_from_user(&kterm, p, sizeof(struct termios)))
			return -EFAULT;
		down_write(&real_tty->termios_rwsem);
		real_tty->termios_locked = kterm;
		up_write(&real_tty->termios_rwsem);
		return 0;
	case TCGETX:
	case TCSETX:
	case TCSETXW:
	case TCSETXF:
		/* No driver of this system keeps a termiox record. */
		return -EINVAL;
	case TIOCGSOFTCAR:
		copy_termios(real_tty, &kterm);
		ret = put_user((kterm.c_cflag & CLOCAL) ? 1 : 0, user_ptr<int>(arg));
		return ret;
	case TIOCSSOFTCAR: {
		int v;
		if (get_user(v, user_ptr<int>(arg)))
			return -EFAULT;
		return tty_change_softcar(real_tty, v);
	}
	default:
		return -ENOIOCTLCMD;
	}
}

static int __tty_perform_flush(struct tty_struct *tty, unsigned long arg)
{
	struct tty_ldisc *ld = tty->ldisc;

	switch (arg) {
	case TCIFLUSH:
		if (ld && ld->ops->flush_buffer) {
			ld->ops->flush_buffer(tty);
			tty_unthrottle(tty);
		}
		break;
	case TCIOFLUSH:
		if (ld && ld->ops->flush_buffer) {
			ld->ops->flush_buffer(tty);
			tty_unthrottle(tty);
		}
		tty_driver_flush_buffer(tty);
		break;
	case TCOFLUSH:
		tty_driver_flush_buffer(tty);
		break;
	default:
		return -EINVAL;
	}
	return 0;
}

int tty_perform_flush(struct tty_struct *tty, unsigned long arg)
{
	int retval = tty_check_change(tty);
	if (retval)
		return retval;
	struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
	retval = __tty_perform_flush(tty, arg);
	if (ld)
		tty_ldisc_deref(ld);
	return retval;
}

int n_tty_ioctl_helper(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg)
{
	int retval;

	switch (cmd) {
	case TCXONC:
		retval = tty_check_change(tty);
		if (retval)
			return retval;
		switch (arg) {
		case TCOOFF:
			spin_lock_irq(&tty->flow_lock);
			if (!tty->flow_stopped) {
				tty->flow_stopped = 1;
				__stop_tty(tty);
			}
			spin_unlock_irq(&tty->flow_lock);
			break;
		case TCOON:
			spin_lock_irq(&tty->flow_lock);
			if (tty->flow_stopped) {
				tty->flow_stopped = 0;
				__start_tty(tty);
			}
			spin_unlock_irq(&tty->flow_lock);
			break;
		case TCIOFF:
			if (STOP_CHAR(tty) != 0)
				return tty_send_xchar(tty, (char)STOP_CHAR(tty));
			break;
		case TCION:
			if (START_CHAR(tty) != 0)
				return tty_send_xchar(tty, (char)START_CHAR(tty));
			break;
		default:
			return -EINVAL;
		}
		return 0;
	case TCFLSH:
		retval = tty_check_change(tty);
		if (retval)
			return retval;
		return __tty_perform_flush(tty, arg);
	default:
		return tty_mode_ioctl(tty, file, cmd, arg);
	}
}

void tty_wait_until_sent(struct tty_struct *tty, long timeout)
{
	if (!timeout)
		timeout = MAX_SCHEDULE_TIMEOUT;
	timeout = wait_event_interruptible_timeout(tty->write_wait, !tty_chars_in_buffer(tty), timeout);
	if (timeout <= 0)
		return;
	if (timeout == MAX_SCHEDULE_TIMEOUT)
		timeout = 0;
	if (tty->ops->wait_until_sent)
		tty->ops->wait_until_sent(tty, (int)timeout);
}

void tty_throttle(struct tty_struct *tty)
{
	down_write(&tty->termios_rwsem);
	if (!test_and_set_bit(TTY_THROTTLED, &tty->flags) && tty->ops->throttle)
		tty->ops->throttle(tty);
	tty->flow_change = 0;
	up_write(&tty->termios_rwsem);
}

void tty_unthrottle(struct tty_struct *tty)
{
	down_write(&tty->termios_rwsem);
	if (test_and_clear_bit(TTY_THROTTLED, &tty->flags) && tty->ops->unthrottle)
		tty->ops->unthrottle(tty);
	tty->flow_change = 0;
	up_write(&tty->termios_rwsem);
}

int tty_throttle_safe(struct tty_struct *tty)
{
	int ret = 0;
	mutex_lock(&tty->throttle_mutex);
	if (!tty_throttled(tty)) {
		if (tty->flow_change != TTY_THROTTLE_SAFE)
			ret = 1;
		else {
			set_bit(TTY_THROTTLED, &tty->flags);
			if (tty->ops->throttle)
				tty->ops->throttle(tty);
		}
	}
	mutex_unlock(&tty->throttle_mutex);
	return ret;
}

int tty_unthrottle_safe(struct tty_struct *tty)
{
	int ret = 0;
	mutex_lock(&tty->throttle_mutex);
	if (tty_throttled(tty)) {
		if (tty->flow_change != TTY_UNTHROTTLE_SAFE)
			ret = 1;
		else {
			clear_bit(TTY_THROTTLED, &tty->flags);
			if (tty->ops->unthrottle)
				tty->ops->unthrottle(tty);
		}
	}
	mutex_unlock(&tty->throttle_mutex);
	return ret;
}
