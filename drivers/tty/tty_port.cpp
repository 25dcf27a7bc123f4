/*
 * Terminal ports: the per-line state a driver keeps across opens. A port carries the flip
 * buffers, counts the opens of its line, raises and lowers the modem lines and implements the
 * blocking open that waits for carrier. port->mutex serialises open, close and shutdown; the
 * spin lock port->lock guards port->tty and port->count.
 */
#include <quarn/kernel.h>
#include <quarn/slab.h>
#include <quarn/sched.h>
#include <quarn/sched/signal.h>
#include <quarn/jiffies.h>
#include <quarn/fs.h>
#include <uapi/quarn/fcntl.h>
#include <quarn/tty.h>
#include <quarn/tty_flip.h>
#include <quarn/serdev.h>

static int tty_port_default_receive_buf(struct tty_port *port, const unsigned char *p,
					const unsigned char *f, size_t count)
{
	struct tty_struct *tty = READ_ONCE(port->itty);
	if (!tty)
		return 0;
	struct tty_ldisc *disc = tty_ldisc_ref(tty);
	if (!disc)
		return 0;
	int ret = tty_ldisc_receive_buf(disc, p, (const char *)f, (int)count);
	tty_ldisc_deref(disc);
	return ret;
}

static void tty_port_default_wakeup(struct tty_port *port)
{
	struct tty_struct *tty = tty_port_tty_get(port);
	if (tty) {
		tty_wakeup(tty);
		tty_kref_put(tty);
	}
}

const struct tty_port_client_operations tty_port_default_client_ops = {
	.receive_buf = tty_port_default_receive_buf,
	.write_wakeup = tty_port_default_wakeup,
};

void tty_port_init(struct tty_port *port)
{
	memset(port, 0, sizeof(*port));
	tty_buffer_init(port);
	init_waitqueue_head(&port->open_wait);
	init_waitqueue_head(&port->delta_msr_wait);
	mutex_init(&port->mutex);
	mutex_init(&port->buf_mutex);
	spin_lock_init(&port->lock);
	port->close_delay = (50 * HZ) / 100;
	port->closing_wait = (3000 * HZ) / 100;
	port->client_ops = &tty_port_default_client_ops;
	kref_init(&port->kref);
}

void tty_port_link_device(struct tty_port *port, struct tty_driver *driver, unsigned index)
{
	if (WARN_ON(index >= driver->num))
		return;
	driver->ports[index] = port;
}

struct device *tty_port_register_device(struct tty_port *port, struct tty_driver *driver, unsigned index,
					struct device *device)
{
	return tty_port_register_device_attr(port, driver, index, device, nullptr, nullptr);
}

struct device *tty_port_register_device_attr(struct tty_port *port, struct tty_driver *driver,
					     unsigned index, struct device *device, void *drvdata,
					     const struct attribute_group **attr_grp)
{
	tty_port_link_device(port, driver, index);
	return tty_register_device_attr(driver, index, device, drvdata, attr_grp);
}

/*
 * A port whose firmware node names a serial-bus child becomes that bus's controller and gets no
 * terminal device; every other port gets the ordinary one.
 */
struct device *tty_port_register_device_attr_serdev(struct tty_port *port, struct tty_driver *driver,
						    unsigned index, struct device *device, void *drvdata,
						    const struct attribute_group **attr_grp)
{
	tty_port_link_device(port, driver, index);
	struct device *dev = serdev_tty_port_register(port, device, driver, (int)index);
	if (PTR_ERR(dev) != -ENODEV) {
		/* Skip creating the cdev if a serdev device was registered. */
		return dev;
	}
	return tty_register_device_attr(driver, index, device, drvdata, attr_grp);
}

struct device *tty_port_register_device_serdev(struct tty_port *port, struct tty_driver *driver,
					       unsigned index, struct device *device)
{
	return tty_port_register_device_attr_serdev(port, driver, index, device, nullptr, nullptr);
}

void tty_port_unregister_device(struct tty_port *port, struct tty_driver *driver, unsigned index)
{
	if (serdev_tty_port_unregister(port) == 0)
		return;
	tty_unregister_device(driver, index);
}

int tty_port_alloc_xmit_buf(struct tty_port *port)
{
	mutex_lock(&port->buf_mutex);
	if (port->xmit_buf == nullptr)
		port->xmit_buf = (unsigned char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	mutex_unlock(&port->buf_mutex);
	return port->xmit_buf ? 0 : -ENOMEM;
}

void tty_port_free_xmit_buf(struct tty_port *port)
{
	mutex_lock(&port->buf_mutex);
	kfree(port->xmit_buf);
	port->xmit_buf = nullptr;
	mutex_unlock(&port->buf_mutex);
}

void tty_port_destroy(struct tty_port *port)
{
	tty_buffer_cancel_work(port);
	tty_buffer_free_all(port);
}

static void tty_port_destructor(struct kref *kref)
{
	struct tty_port *port = container_of(kref, struct tty_port, kref);
	/* The terminal is gone, so the flip-buffer worker has nobody to feed. */
	if (WARN_ON(port->itty))
		return;
	kfree(port->xmit_buf);
	port->xmit_buf = nullptr;
	tty_port_destroy(port);
	if (port->ops && port->ops->destruct)
		port->ops->destruct(port);
	else
		kfree(port);
}

void tty_port_put(struct tty_port *port)
{
	if (port)
		kref_put(&port->kref, tty_port_destructor);
}

struct tty_struct *tty_port_tty_get(struct tty_port *port)
{
	unsigned long flags;
	spin_lock_irqsave(&port->lock, flags);
	struct tty_struct *tty = tty_kref_get(port->tty);
	spin_unlock_irqrestore(&port->lock, flags);
	return tty;
}

void tty_port_tty_set(struct tty_port *port, struct tty_struct *tty)
{
	unsigned long flags;
	spin_lock_irqsave(&port->lock, flags);
	tty_kref_put(port->tty);
	port->tty = tty_kref_get(tty);
	spin_unlock_irqrestore(&port->lock, flags);
}

static void tty_port_shutdown(struct tty_port *port, struct tty_struct *tty)
{
	mutex_lock(&port->mutex);
	if (port->console)
		goto out;
	if (tty_port_initialized(port)) {
		tty_port_set_initialized(port, false);
		/* Drop DTR and RTS on the last close when HUPCL asks for it. */
		if (tty && C_HUPCL(tty))
			tty_port_lower_dtr_rts(port);
		if (port->ops && port->ops->shutdown)
			port->ops->shutdown(port);
	}
out:
	mutex_unlock(&port->mutex);
}

void tty_port_hangup(struct tty_port *port)
{
	unsigned long flags;
	spin_lock_irqsave(&port->lock, flags);
	port->count = 0;
	struct tty_struct *tty = port->tty;
	if (tty)
		set_bit(TTY_IO_ERROR, &tty->flags);
	port->tty = nullptr;
	spin_unlock_irqrestore(&port->lock, flags);
	tty_port_set_active(port, false);
	tty_port_shutdown(port, tty);
	tty_kref_put(tty);
	wake_up_interruptible(&port->open_wait);
	wake_up_interruptible(&port->delta_msr_wait);
}

void tty_port_tty_hangup(struct tty_port *port, bool check_clocal)
{
	struct tty_struct *tty = tty_port_tty_get(port);
	if (tty && (!check_clocal || !C_CLOCAL(tty)))
		tty_hangup(tty);
	tty_kref_put(tty);
}

void tty_port_tty_wakeup(struct tty_port *port)
{
	port->client_ops->write_wakeup(port);
}

int tty_port_carrier_raised(struct tty_port *port)
{
	if (!port->ops || !port->ops->carrier_raised)
		return 1;
	return port->ops->carrier_raised(port);
}

void tty_port_raise_dtr_rts(struct tty_port *port)
{
	if (port->ops && port->ops->dtr_rts)
		port->ops->dtr_rts(port, 1);
}

void tty_port_lower_dtr_rts(struct tty_port *port)
{
	if (port->ops && port->ops->dtr_rts)
		port->ops->dtr_rts(port, 0);
}

int tty_port_block_til_ready(struct tty_port *port, struct tty_struct *tty, struct file *filp)
{
	int do_clocal = 0, retval;
	unsigned long flags;
	DEFINE_WAIT(wait);

	if (tty_io_error(tty)) {
		tty_port_set_active(port, true);
		return 0;
	}
	if (filp == nullptr || (filp->f_flags & O_NONBLOCK)) {
		if (C_BAUD(tty))
			tty_port_raise_dtr_rts(port);
		tty_port_set_active(port, true);
		return 0;
	}
	if (C_CLOCAL(tty))
		do_clocal = 1;

	retval = 0;
	spin_lock_irqsave(&port->lock, flags);
	port->count--;
	port->blocked_open++;
	spin_unlock_irqrestore(&port->lock, flags);

	while (1) {
		if (C_BAUD(tty) && tty_port_initialized(port))
			tty_port_raise_dtr_rts(port);
		prepare_to_wait(&port->open_wait, &wait, TASK_INTERRUPTIBLE);
		if (tty_hung_up_p(filp) || !tty_port_initialized(port)) {
			retval = (port->flags & (1U << 0)) ? -EAGAIN : -ERESTARTSYS;
			break;
		}
		if (do_clocal || tty_port_carrier_raised(port))
			break;
		if (signal_pending(current)) {
			retval = -ERESTARTSYS;
			break;
		}
		tty_unlock(tty);
		schedule();
		tty_lock(tty);
	}
	finish_wait(&port->open_wait, &wait);

	spin_lock_irqsave(&port->lock, flags);
	if (!tty_hung_up_p(filp))
		port->count++;
	port->blocked_open--;
	spin_unlock_irqrestore(&port->lock, flags);
	if (retval == 0)
		tty_port_set_active(port, true);
	return retval;
}

static void tty_port_drain_delay(struct tty_port *port, struct tty_struct *tty)
{
	unsigned int bps = tty_get_baud_rate(tty);
	long timeout;
	if (bps > 1200) {
		timeout = max_t(long, (HZ * 10 * port->drain_delay) / bps, HZ / 10);
	} else {
		timeout = 2 * HZ;
	}
	schedule_timeout_interruptible(timeout);
}

int tty_port_close_start(struct tty_port *port, struct tty_struct *tty, struct file *filp)
{
	unsigned long flags;
	if (tty_hung_up_p(filp))
		return 0;

	spin_lock_irqsave(&port->lock, flags);
	if (tty->count == 1 && port->count != 1) {
		tty_warn(tty, "%s: tty->count = 1 port count = %d\n", __func__, port->count);
		port->count = 1;
	}
	if (--port->count < 0) {
		tty_warn(tty, "%s: bad port count (%d)\n", __func__, port->count);
		port->count = 0;
	}
	if (port->count) {
		spin_unlock_irqrestore(&port->lock, flags);
		return 0;
	}
	spin_unlock_irqrestore(&port->lock, flags);

	tty->closing = 1;

	if (tty_port_initialized(port)) {
		/* Don't block on a stalled port: just close it. */
		if (tty->flow_stopped)
			tty_driver_flush_buffer(tty);
		if (port->closing_wait != ASYNC_CLOSING_WAIT_NONE)
			tty_wait_until_sent(tty, port->closing_wait);
		if (port->drain_delay)
			tty_port_drain_delay(port, tty);
	}
	/* Flush the discipline's input now that output is drained. */
	tty_ldisc_flush(tty);

	/* The caller must still call tty_port_close_end. */
	return 1;
}

void tty_port_close_end(struct tty_port *port, struct tty_struct *tty)
{
	unsigned long flags;
	tty_ldisc_flush(tty);
	tty->closing = 0;

	spin_lock_irqsave(&port->lock, flags);
	if (port->blocked_open) {
		spin_unlock_irqrestore(&port->lock, flags);
		if (port->close_delay)
			schedule_timeout_interruptible(port->close_delay);
		spin_lock_irqsave(&port->lock, flags);
		wake_up_interruptible(&port->open_wait);
	}
	spin_unlock_irqrestore(&port->lock, flags);
	tty_port_set_active(port, false);
}

void tty_port_close(struct tty_port *port, struct tty_struct *tty, struct file *filp)
{
	if (tty_port_close_start(port, tty, filp) == 0)
		return;
	tty_port_shutdown(port, tty);
	if (!port->console)
		set_bit(TTY_IO_ERROR, &tty->flags);
	tty_port_close_end(port, tty);
	tty_port_tty_set(port, nullptr);
}

int tty_port_install(struct tty_port *port, struct tty_driver *driver, struct tty_struct *tty)
{
	tty->port = port;
	return tty_standard_install(driver, tty);
}

int tty_port_open(struct tty_port *port, struct tty_struct *tty, struct file *filp)
{
	spin_lock_irq(&port->lock);
	++port->count;
	spin_unlock_irq(&port->lock);
	tty_port_tty_set(port, tty);

	mutex_lock(&port->mutex);
	if (!tty_port_initialized(port)) {
		clear_bit(TTY_IO_ERROR, &tty->flags);
		if (port->ops && port->ops->activate) {
			int retval = port->ops->activate(port, tty);
			if (retval) {
				mutex_unlock(&port->mutex);
				return retval;
			}
		}
		tty_port_set_initialized(port, true);
	}
	mutex_unlock(&port->mutex);
	return tty_port_block_til_ready(port, tty, filp);
}
