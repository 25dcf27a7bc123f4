/*
 * The serdev controller back end that sits on a terminal port: the controller opens the port's
 * terminal in the kernel, sets it raw with hardware flow control, and the port's client
 * operations hand received bytes straight to the client device instead of a line discipline.
 */
#include <quarn/kernel.h>
#include <quarn/slab.h>
#include <quarn/bitops.h>
#include <quarn/sched.h>
#include <quarn/tty.h>
#include <quarn/tty_driver.h>
#include <quarn/tty_ldisc.h>
#include <quarn/serdev.h>

#define SERPORT_ACTIVE 1

struct serport {
	struct tty_port *port;
	struct tty_struct *tty;
	struct tty_driver *tty_drv;
	int tty_idx;
	unsigned long flags;
};

static int ttyport_receive_buf(struct tty_port *port, const unsigned char *cp, const unsigned char *fp,
			       size_t count)
{
	struct serdev_controller *ctrl = (struct serdev_controller *)port->client_data;
	struct serport *serport = (struct serport *)serdev_controller_get_drvdata(ctrl);
	struct serdev_device *serdev = ctrl->serdev;
	int ret;

	if (!test_bit(SERPORT_ACTIVE, &serport->flags))
		return 0;
	if (!serdev || !serdev->ops || !serdev->ops->receive_buf)
		return 0;
	ret = serdev->ops->receive_buf(serdev, cp, count);
	if (ret < 0 || (size_t)ret > count) {
		static bool warned;
		if (!warned) {
			warned = true;
			pr_warn("%s %s: receive_buf returns %d (count = %zu)\n",
				serport->tty_drv->driver_name ? serport->tty_drv->driver_name : serport->tty_drv->name,
				dev_name(&ctrl->dev), ret, count);
		}
		ret = ret < 0 ? 0 : (int)count;
	}
	return ret;
}

static void ttyport_write_wakeup(struct tty_port *port)
{
	struct serdev_controller *ctrl = (struct serdev_controller *)port->client_data;
	struct serport *serport = (struct serport *)serdev_controller_get_drvdata(ctrl);
	struct tty_struct *tty = tty_port_tty_get(port);
	if (!tty)
		return;
	if (test_and_clear_bit(TTY_DO_WRITE_WAKEUP, &tty->flags) &&
	    test_bit(SERPORT_ACTIVE, &serport->flags)) {
		struct serdev_device *serdev = ctrl->serdev;
		if (serdev && serdev->ops && serdev->ops->write_wakeup)
			serdev->ops->write_wakeup(serdev);
	}
	/* Wake up any tty_wait_until_sent(). */
	wake_up_interruptible(&tty->write_wait);
	tty_kref_put(tty);
}

static const struct tty_port_client_operations client_ops = {
	.receive_buf = ttyport_receive_buf,
	.write_wakeup = ttyport_write_wakeup,
};

static int ttyport_write_buf(struct serdev_controller *ctrl, const unsigned char *data, size_t len)
{
	struct serport *serport = (struct serport *)serdev_controller_get_drvdata(ctrl);
	struct tty_struct *tty = serport->tty;
	if (!test_bit(SERPORT_ACTIVE, &serport->flags))
		return 0;
	set_bit(TTY_DO_WRITE_WAKEUP, &tty->flags);
	return tty->ops->write(tty, data, (int)min_t(size_t, len, INT_MAX));
}

static void ttyport_write_flush(struct serdev_controller *ctrl)
{
	struct serport *serport = (struct serport *)serdev_controller_get_drvdata(ctrl);
	tty_driver_flush_buffer(serport->tty);
}

static int ttyport_write_room(struct serdev_controller *ctrl)
{
	struct serport *serport = (struct serport *)serdev_controller_get_drvdata(ctrl);
	return tty_write_room(serport->tty);
}

static int ttyport_open(struct serdev_controller *ctrl)
{
	struct serport *serport = (struct serport *)serdev_controller_get_drvdata(ctrl);
	struct tty_struct *tty;
	struct ktermios ktermios;
	int ret;

	tty = tty_init_dev(serport->tty_drv, serport->tty_idx);
	if (IS_ERR(tty))
		return (int)PTR_ERR(tty);
	serport->tty = tty;

	if (!tty->ops->open || !tty->ops->close) {
		ret = -ENODEV;
		goto err_unlock;
	}
	ret = tty->ops->open(serport->tty, nullptr);
	if (ret)
		goto err_close;
	tty_unlock(serport->tty);

	/* Bring the UART into a known 8 bits no parity hw fc state. */
	ktermios = tty->termios;
	ktermios.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
	ktermios.c_oflag &= ~OPOST;
	ktermios.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
	ktermios.c_cflag &= ~(CSIZE | PARENB);
	ktermios.c_cflag |= CS8;
	ktermios.c_cflag |= CRTSCTS;
	/* Hangups are not supported so make sure to ignore carrier detect. */
	ktermios.c_cflag |= CLOCAL;
	tty_set_termios(tty, &ktermios);

	set_bit(SERPORT_ACTIVE, &serport->flags);
	return 0;

err_close:
	tty->ops->close(tty, nullptr);
err_unlock:
	tty_unlock(tty);
	tty_release_struct(tty, serport->tty_idx);
	serport->tty = nullptr;
	return ret;
}

static void ttyport_close(struct serdev_controller *ctrl)
{
	struct serport *serport = (struct serport *)serdev_controller_get_drvdata(ctrl);
	struct tty_struct *tty = serport->tty;

	clear_bit(SERPORT_ACTIVE, &serport->flags);
	tty_lock(tty);
	if (tty->ops->close)
		tty->ops->close(tty, nullptr);
	tty_unlock(tty);
	tty_release_struct(tty, serport->tty_idx);
	serport->tty = nullptr;
}

static unsigned int ttyport_set_baudrate(struct serdev_controller *ctrl, unsigned int speed)
{
	struct serport *serport = (struct serport *)serdev_controller_get_drvdata(ctrl);
	struct tty_struct *tty = serport->tty;
	struct ktermios ktermios = tty->termios;

	ktermios.c_cflag &= ~CBAUD;
	tty_termios_encode_baud_rate(&ktermios, speed, speed);
	/* tty_set_termios() returns nothing useful about the speed it set. */
	tty_set_termios(tty, &ktermios);
	return ktermios.c_ospeed;
}

static void ttyport_set_flow_control(struct serdev_controller *ctrl, bool enable)
{
	struct serport *serport = (struct serport *)serdev_controller_get_drvdata(ctrl);
	struct tty_struct *tty = serport->tty;
	struct ktermios ktermios = tty->termios;

	if (enable)
		ktermios.c_cflag |= CRTSCTS;
	else
		ktermios.c_cflag &= ~CRTSCTS;
	tty_set_termios(tty, &ktermios);
}

static int ttyport_set_parity(struct serdev_controller *ctrl, enum serdev_parity parity)
{
	struct serport *serport = (struct serport *)serdev_controller_get_drvdata(ctrl);
	struct tty_struct *tty = serport->tty;
	struct ktermios ktermios = tty->termios;

	ktermios.c_cflag &= ~(PARENB | PARODD | CMSPAR);
	if (parity != SERDEV_PARITY_NONE) {
		ktermios.c_cflag |= PARENB;
		if (parity == SERDEV_PARITY_ODD)
			ktermios.c_cflag |= PARODD;
	}
	tty_set_termios(tty, &ktermios);
	if ((tty->termios.c_cflag & (PARENB | PARODD | CMSPAR)) !=
	    (ktermios.c_cflag & (PARENB | PARODD | CMSPAR)))
		return -EINVAL;
	return 0;
}

static void ttyport_wait_until_sent(struct serdev_controller *ctrl, long timeout)
{
	struct serport *serport = (struct serport *)serdev_controller_get_drvdata(ctrl);
	tty_wait_until_sent(serport->tty, timeout);
}

static int ttyport_get_tiocm(struct serdev_controller *ctrl)
{
	struct serport *serport = (struct serport *)serdev_controller_get_drvdata(ctrl);
	struct tty_struct *tty = serport->tty;
	if (!tty->ops->tiocmget)
		return -ENOTSUPP;
	return tty->ops->tiocmget(tty);
}

static int ttyport_set_tiocm(struct serdev_controller *ctrl, unsigned int set, unsigned int clear)
{
	struct serport *serport = (struct serport *)serdev_controller_get_drvdata(ctrl);
	struct tty_struct *tty = serport->tty;
	if (!tty->ops->tiocmset)
		return -ENOTSUPP;
	return tty->ops->tiocmset(tty, set, clear);
}

static const struct serdev_controller_ops ctrl_ops = {
	.write_buf = ttyport_write_buf,
	.write_flush = ttyport_write_flush,
	.write_room = ttyport_write_room,
	.open = ttyport_open,
	.close = ttyport_close,
	.set_flow_control = ttyport_set_flow_control,
	.set_parity = ttyport_set_parity,
	.set_baudrate = ttyport_set_baudrate,
	.wait_until_sent = ttyport_wait_until_sent,
	.get_tiocm = ttyport_get_tiocm,
	.set_tiocm = ttyport_set_tiocm,
};

struct device *serdev_tty_port_register(struct tty_port *port, struct device *parent,
					struct tty_driver *drv, int idx)
{
	struct serdev_controller *ctrl;
	struct serport *serport;
	int ret;

	if (!port || !drv || !parent)
		return (struct device *)ERR_PTR(-ENODEV);

	ctrl = serdev_controller_alloc(parent, sizeof(struct serport));
	if (!ctrl)
		return (struct device *)ERR_PTR(-ENOMEM);
	serport = (struct serport *)serdev_controller_get_drvdata(ctrl);

	serport->port = port;
	serport->tty_idx = idx;
	serport->tty_drv = drv;
	ctrl->ops = &ctrl_ops;

	port->client_ops = &client_ops;
	port->client_data = ctrl;

	ret = serdev_controller_add(ctrl);
	if (ret)
		goto err_reset_data;

	dev_info(&ctrl->dev, "tty port %s%d registered\n", drv->name, idx);
	return &ctrl->dev;

err_reset_data:
	port->client_data = nullptr;
	port->client_ops = &tty_port_default_client_ops;
	serdev_controller_put(ctrl);
	return (struct device *)ERR_PTR(ret);
}

int serdev_tty_port_unregister(struct tty_port *port)
{
	struct serdev_controller *ctrl = (struct serdev_controller *)port->client_data;
	if (!ctrl || port->client_ops != &client_ops)
		return -ENODEV;
	serdev_controller_remove(ctrl);
	port->client_data = nullptr;
	port->client_ops = &tty_port_default_client_ops;
	serdev_controller_put(ctrl);
	return 0;
}
