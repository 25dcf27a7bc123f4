/*
 * The console character device (5:1): what is written to it goes to the kernel's consoles; it
 * has nothing to read. The terminal layer takes the number over once it exists.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/fs.h>
#include <quarn/cdev.h>
#include <quarn/uio.h>
#include <quarn/console.h>
#include <quarn/err.h>
#include <quarn/device.h>
#include "internal.h"

#define TTYAUX_MAJOR 5

static struct cdev console_cdev;

static void console_emit(const char *buf, size_t len)
{
	struct console *con;
	console_lock();
	for_each_console(con) {
		if (con->write)
			con->write(con, buf, len);
	}
	console_unlock();
}

static ssize_t console_dev_write_iter(struct kiocb *, struct iov_iter *from)
{
	char buf[256];
	ssize_t done = 0;
	while (iov_iter_count(from)) {
		size_t chunk = min(iov_iter_count(from), sizeof(buf));
		size_t got = copy_from_iter(buf, chunk, from);
		if (!got)
			return done ? done : -EFAULT;
		console_emit(buf, got);
		done += got;
		if (got < chunk)
			break;
	}
	return done;
}

static ssize_t console_dev_read_iter(struct kiocb *, struct iov_iter *)
{
	return 0;
}

static long console_dev_ioctl(struct file *, unsigned int, unsigned long)
{
	return -ENOIOCTLCMD;
}

static const struct file_operations console_dev_fops = {
	.llseek = no_llseek,
	.read_iter = console_dev_read_iter,
	.write_iter = console_dev_write_iter,
	.unlocked_ioctl = console_dev_ioctl,
	.compat_ioctl = console_dev_ioctl,
	.open = nonseekable_open,
};

void __init console_chrdev_init(void)
{
	cdev_init(&console_cdev, &console_dev_fops);
	if (cdev_add(&console_cdev, MKDEV(TTYAUX_MAJOR, 1), 1) ||
	    register_chrdev_region(MKDEV(TTYAUX_MAJOR, 1), 1, "/dev/console") < 0)
		panic("Couldn't register /dev/console driver\n");
}

/*
 * The device of 5:1 in the "tty" class, so that devtmpfs has a /dev/console node. The terminal
 * layer's class and device take this over together with the number.
 */
static int __init console_device_init(void)
{
	struct class_ *tty_class = class_create(nullptr, "tty");
	if (IS_ERR(tty_class))
		return (int)PTR_ERR(tty_class);
	struct device *dev = device_create(tty_class, nullptr, MKDEV(TTYAUX_MAJOR, 1), nullptr, "console");
	return IS_ERR(dev) ? (int)PTR_ERR(dev) : 0;
}
device_initcall(console_device_init);
