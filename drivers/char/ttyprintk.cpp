/*
 * /dev/ttyprintk: a one-line terminal whose completed output lines become kernel log records
 * prefixed with "[U] ".
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/spinlock.h>
#include <quarn/tty.h>
#include <quarn/serial_core.h>

#define TPK_STR_SIZE 508 /* should be bigger than max expected line length */
#define TPK_MAX_ROOM 4096 /* we could assume 4K for instance */
#define TPK_PREFIX "[U] "

struct ttyprintk_port {
	struct tty_port port;
	spinlock_t spinlock; /* guards tpk_buffer and tpk_curr */
};

static struct ttyprintk_port tpk_port;
static int tpk_curr;
static char tpk_buffer[TPK_STR_SIZE + 4];

static void tpk_flush(void)
{
	if (tpk_curr > 0) {
		tpk_buffer[tpk_curr] = '\0';
		printk(KERN_INFO TPK_PREFIX "%s\n", tpk_buffer);
		tpk_curr = 0;
	}
}

static int tpk_printk(const unsigned char *buf, int count)
{
	int i;

	for (i = 0; i < count; i++) {
		if (tpk_curr >= TPK_STR_SIZE) {
			/* End of tmp buffer reached: cut string in place. */
			tpk_buffer[tpk_curr++] = '\\';
			tpk_flush();
		}
		switch (buf[i]) {
		case '\r':
			tpk_flush();
			if ((i + 1) < count && buf[i + 1] == '\n')
				i++;
			break;
		case '\n':
			tpk_flush();
			break;
		default:
			tpk_buffer[tpk_curr++] = (char)buf[i];
			break;
		}
	}
	return count;
}

static int tpk_open(struct tty_struct *tty, struct file *filp)
{
	tty->driver_data = &tpk_port;
	return tty_port_open(&tpk_port.port, tty, filp);
}

static void tpk_close(struct tty_struct *tty, struct file *filp)
{
	struct ttyprintk_port *tpkp = (struct ttyprintk_port *)tty->driver_data;
	unsigned long flags;

	spin_lock_irqsave(&tpkp->spinlock, flags);
	/* Flush a partial line. */
	tpk_flush();
	spin_unlock_irqrestore(&tpkp->spinlock, flags);
	tty_port_close(&tpkp->port, tty, filp);
}

static int tpk_write(struct tty_struct *tty, const unsigned char *buf, int count)
{
	struct ttyprintk_port *tpkp = (struct ttyprintk_port *)tty->driver_data;
	unsigned long flags;
	int ret;

	spin_lock_irqsave(&tpkp->spinlock, flags);
	ret = tpk_printk(buf, count);
	spin_unlock_irqrestore(&tpkp->spinlock, flags);
	return ret;
}

static int tpk_write_room(struct tty_struct *tty)
{
	return TPK_MAX_ROOM;
}

static int tpk_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg)
{
	struct ttyprintk_port *tpkp = (struct ttyprintk_port *)tty->driver_data;

	if (!tpkp)
		return -EINVAL;
	switch (cmd) {
	/* Stop TIOCCONS: this device may never become the console. */
	case TIOCCONS:
		return -EOPNOTSUPP;
	default:
		return -ENOIOCTLCMD;
	}
}

static void tpk_hangup(struct tty_struct *tty)
{
	struct ttyprintk_port *tpkp = (struct ttyprintk_port *)tty->driver_data;
	tty_port_hangup(&tpkp->port);
}

static const struct tty_operations ttyprintk_ops = {
	.open = tpk_open,
	.close = tpk_close,
	.write = tpk_write,
	.write_room = tpk_write_room,
	.ioctl = tpk_ioctl,
	.hangup = tpk_hangup,
};

static const struct tty_port_operations null_ops = {};

static struct tty_driver *ttyprintk_driver;

static int __init ttyprintk_init(void)
{
	int ret;

	spin_lock_init(&tpk_port.spinlock);

	ttyprintk_driver = tty_alloc_driver(1, TTY_DRIVER_RESET_TERMIOS | TTY_DRIVER_REAL_RAW |
						       TTY_DRIVER_UNNUMBERED_NODE);
	if (IS_ERR(ttyprintk_driver))
		return (int)PTR_ERR(ttyprintk_driver);

	tty_port_init(&tpk_port.port);
	tpk_port.port.ops = &null_ops;

	ttyprintk_driver->driver_name = "ttyprintk";
	ttyprintk_driver->name = "ttyprintk";
	ttyprintk_driver->major = 5;
	ttyprintk_driver->minor_start = 3;
	ttyprintk_driver->type = TTY_DRIVER_TYPE_CONSOLE;
	ttyprintk_driver->init_termios = tty_std_termios;
	ttyprintk_driver->init_termios.c_oflag = OPOST | OCRNL | ONOCR | ONLRET;
	tty_set_operations(ttyprintk_driver, &ttyprintk_ops);
	tty_port_link_device(&tpk_port.port, ttyprintk_driver, 0);

	ret = tty_register_driver(ttyprintk_driver);
	if (ret < 0) {
		pr_err("Couldn't register ttyprintk driver\n");
		tty_port_destroy(&tpk_port.port);
		put_tty_driver(ttyprintk_driver);
		return ret;
	}
	return 0;
}
device_initcall(ttyprintk_init);
