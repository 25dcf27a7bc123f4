/*
 * The terminal core: driver registration, terminal objects (open, sharing, release), the file
 * operations of every terminal node, /dev/tty and /dev/console, hangup and the secure attention
 * key.
 *
 * Lock order: tty_mutex -> terminal lock (legacy_mutex; a pseudo-terminal master before its
 * slave) -> ldisc_sem -> termios_rwsem; files_lock, ctrl_lock and flow_lock are leaf spin locks.
 * tty_mutex guards tty_drivers, every driver's ttys table and the final release of a terminal.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/ctype.h>
#include <quarn/timekeeping.h>
#include <quarn/sched.h>
#include <quarn/sched/signal.h>
#include <quarn/sched/task.h>
#include <quarn/fs.h>
#include <quarn/file.h>
#include <quarn/fdtable.h>
#include <quarn/cdev.h>
#include <quarn/uio.h>
#include <quarn/kdev_t.h>
#include <quarn/capability.h>
#include <quarn/console.h>
#include <quarn/uaccess.h>
#include <asm/uaccess.h>
#include <quarn/pid.h>
#include <quarn/cred.h>
#include <quarn/jiffies.h>
#include <quarn/timer.h>
#include <quarn/poll.h>
#include <quarn/sysfs.h>
#include <quarn/tty.h>
#include <quarn/syscalls.h>
#include <quarn/tty_flip.h>
#include <quarn/device.h>
#include <quarn/err.h>
#include <uapi/quarn/fcntl.h>
#include <uapi/quarn/poll.h>
#include <uapi/quarn/signal.h>
#include "tty_internal.h"

#define TTY_PARANOIA_CHECK 1
#define TTYAUX_MAJOR 5
#define TTY_MAJOR 4

LIST_HEAD(tty_drivers);
DEFINE_MUTEX(tty_mutex);

struct ktermios tty_std_termios = {
	.c_iflag = ICRNL | IXON,
	.c_oflag = OPOST | ONLCR,
	.c_cflag = B38400 | CS8 | CREAD | HUPCL,
	.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN,
	.c_line = N_TTY,
	.c_cc = { 3, 0x1c, 0x7f, 0x15, 4, 0, 1, 0, 0x11, 0x13, 0x1a, 0, 0x12, 0xf, 0x17, 0x16, 0, 0, 0 },
	.c_ispeed = 38400,
	.c_ospeed = 38400,
};

static DEFINE_SPINLOCK(redirect_lock);
static struct file *redirect; /* guarded by redirect_lock */

static ssize_t tty_read(struct file *file, user_ptr<char> buf, size_t count, loff_t *ppos);
static ssize_t tty_write(struct file *file, user_ptr<const char> buf, size_t count, loff_t *ppos);
static ssize_t redirected_tty_write(struct file *file, user_ptr<const char> buf, size_t count, loff_t *ppos);
static __poll_t tty_poll(struct file *filp, struct poll_table_struct *wait);
static int tty_open(struct inode *inode, struct file *filp);
static long tty_compat_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
static void release_one_tty(struct work_struct *work);
static int __tty_fasync(int fd, struct file *filp, int on);

/* --- names and small helpers ------------------------------------------------------------------ */

const char *tty_name(const struct tty_struct *tty)
{
	if (!tty)
		return "NULL tty";
	return tty->name;
}

const char *tty_driver_name(const struct tty_struct *tty)
{
	if (!tty || !tty->driver)
		return "";
	return tty->driver->name;
}

int tty_paranoia_check(struct tty_struct *tty, struct inode *inode, const char *routine)
{
	if (!tty) {
		pr_warn("(%d:%d): %s: NULL tty\n", (int)MAJOR(inode->i_rdev), (int)MINOR(inode->i_rdev), routine);
		return 1;
	}
	if (tty->magic != TTY_MAGIC) {
		pr_warn("(%d:%d): %s: bad magic number\n", (int)MAJOR(inode->i_rdev), (int)MINOR(inode->i_rdev), routine);
		return 1;
	}
	return 0;
}

int check_tty_count(struct tty_struct *tty, const char *routine)
{
	struct list_head *p;
	int count = 0, kopen_count = 0;

	spin_lock(&tty->files_lock);
	list_for_each(p, &tty->tty_files)
		count++;
	spin_unlock(&tty->files_lock);
	if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_SLAVE &&
	    tty->link && tty->link->count)
		count++;
	if (tty_port_kopened(tty->port))
		kopen_count++;
	if (tty->count != (count + kopen_count)) {
		tty_warn(tty, "%s: tty->count(%d) != (#fd's(%d) + #kopen's(%d))\n", routine, tty->count,
			 count, kopen_count);
		return (count + kopen_count);
	}
	return 0;
}

struct tty_struct *file_tty(struct file *file)
{
	return ((struct tty_file_private *)file->private_data)->tty;
}

int tty_alloc_file(struct file *file)
{
	struct tty_file_private *priv = (struct tty_file_private *)kmalloc(sizeof(*priv), GFP_KERNEL);
	if (!priv)
		return -ENOMEM;
	file->private_data = priv;
	return 0;
}

void tty_add_file(struct tty_struct *tty, struct file *file)
{
	struct tty_file_private *priv = (struct tty_file_private *)file->private_data;
	priv->tty = tty;
	priv->file = file;
	spin_lock(&tty->files_lock);
	list_add(&priv->list, &tty->tty_files);
	spin_unlock(&tty->files_lock);
}

void tty_free_file(struct file *file)
{
	kfree(file->private_data);
	file->private_data = nullptr;
}

static void tty_del_file(struct file *file)
{
	struct tty_file_private *priv = (struct tty_file_private *)file->private_data;
	struct tty_struct *tty = priv->tty;
	spin_lock(&tty->files_lock);
	list_del(&priv->list);
	spin_unlock(&tty->files_lock);
	tty_free_file(file);
}

dev_t tty_devnum(struct tty_struct *tty)
{
	return MKDEV(tty->driver->major, tty->driver->minor_start) + (dev_t)tty->index;
}

static void pty_line_name(struct tty_driver *driver, int index, char *p)
{
	static const char ptychar[] = "pqrstuvwxyzabcde";
	int i = index + driver->name_base;
	sprintf(p, "%s%c%x", driver->subtype == PTY_TYPE_SLAVE ? "tty" : driver->name, ptychar[(i >> 4) & 0xf],
		i & 0xf);
}

ssize_t tty_line_name(struct tty_driver *driver, int index, char *p)
{
	if (driver->flags & TTY_DRIVER_UNNUMBERED_NODE)
		return sprintf(p, "%s", driver->name);
	return sprintf(p, "%s%d", driver->name, index + driver->name_base);
}

/* --- the terminal lock ------------------------------------------------------------------------ */

void tty_lock(struct tty_struct *tty)
{
	if (WARN(tty->magic != TTY_MAGIC, "L Bad %p\n", tty))
		return;
	tty_kref_get(tty);
	mutex_lock(&tty->legacy_mutex);
}

int tty_lock_interruptible(struct tty_struct *tty)
{
	if (WARN(tty->magic != TTY_MAGIC, "L Bad %p\n", tty))
		return -EIO;
	tty_kref_get(tty);
	int ret = mutex_lock_interruptible(&tty->legacy_mutex);
	if (ret)
		tty_kref_put(tty);
	return ret;
}

void tty_unlock(struct tty_struct *tty)
{
	if (WARN(tty->magic != TTY_MAGIC, "U Bad %p\n", tty))
		return;
	mutex_unlock(&tty->legacy_mutex);
	tty_kref_put(tty);
}

void tty_lock_slave(struct tty_struct *tty)
{
	if (tty && tty != tty->link)
		tty_lock(tty);
}

void tty_unlock_slave(struct tty_struct *tty)
{
	if (tty && tty != tty->link)
		tty_unlock(tty);
}

void tty_set_lock_subclass(struct tty_struct *tty)
{
}

/* --- drivers ---------------------------------------------------------------------------------- */

struct tty_driver *__tty_alloc_driver(unsigned int lines, struct module *owner, unsigned long flags)
{
	if (!lines || ((flags & TTY_DRIVER_UNNUMBERED_NODE) && lines > 1))
		return (struct tty_driver *)ERR_PTR(-EINVAL);

	struct tty_driver *driver = (struct tty_driver *)kzalloc(sizeof(*driver), GFP_KERNEL);
	if (!driver)
		return (struct tty_driver *)ERR_PTR(-ENOMEM);
	kref_init(&driver->kref);
	driver->magic = TTY_DRIVER_MAGIC;
	driver->num = lines;
	driver->owner = owner;
	driver->flags = flags;
	INIT_LIST_HEAD(&driver->tty_drivers);

	if (!(flags & TTY_DRIVER_DEVPTS_MEM)) {
		driver->ttys = (struct tty_struct **)kcalloc(lines, sizeof(*driver->ttys), GFP_KERNEL);
		driver->termios = (struct ktermios **)kcalloc(lines, sizeof(*driver->termios), GFP_KERNEL);
		if (!driver->ttys || !driver->termios)
			goto err_free_all;
	}
	if (!(flags & TTY_DRIVER_DYNAMIC_ALLOC)) {
		driver->ports = (struct tty_port **)kcalloc(lines, sizeof(*driver->ports), GFP_KERNEL);
		if (!driver->ports)
			goto err_free_all;
		driver->cdevs = (struct cdev **)kcalloc(lines, sizeof(*driver->cdevs), GFP_KERNEL);
	} else {
		driver->cdevs = (struct cdev **)kcalloc(1, sizeof(*driver->cdevs), GFP_KERNEL);
	}
	if (!driver->cdevs)
		goto err_free_all;
	return driver;

err_free_all:
	kfree(driver->cdevs);
	kfree(driver->ports);
	kfree(driver->ttys);
	kfree(driver->termios);
	kfree(driver);
	return (struct tty_driver *)ERR_PTR(-ENOMEM);
}

void tty_set_operations(struct tty_driver *driver, const struct tty_operations *op)
{
	driver->ops = op;
}

static int tty_cdev_add(struct tty_driver *driver, dev_t dev, unsigned int index, unsigned int count)
{
	/* A line whose old character device is still held by an opener gets a new one. */
	if (driver->cdevs[index])
		cdev_put(driver->cdevs[index]);
	driver->cdevs[index] = cdev_alloc();
	if (!driver->cdevs[index])
		return -ENOMEM;
	driver->cdevs[index]->ops = &tty_fops;
	driver->cdevs[index]->owner = driver->owner;
	int err = cdev_add(driver->cdevs[index], dev, count);
	if (err) {
		cdev_put(driver->cdevs[index]);
		driver->cdevs[index] = nullptr;
	}
	return err;
}

struct device *tty_register_device(struct tty_driver *driver, unsigned int index, struct device *device)
{
	return tty_register_device_attr(driver, index, device, nullptr, nullptr);
}

/* The "tty" class: /dev/tty and /dev/ptmx are for everyone, the other nodes keep the default mode. */
static struct class_ *tty_class;

static char *tty_devnode(struct device *dev, umode_t *mode)
{
	if (mode && (dev->devt == MKDEV(TTYAUX_MAJOR, 0) || dev->devt == MKDEV(TTYAUX_MAJOR, 2)))
		*mode = 0666;
	return nullptr;
}

static int __init tty_class_init(void)
{
	tty_class = class_create(nullptr, "tty");
	if (IS_ERR(tty_class))
		return (int)PTR_ERR(tty_class);
	tty_class->devnode = tty_devnode;
	return 0;
}
postcore_initcall(tty_class_init);

/*
 * Registers line index: its device in the "tty" class (and so its node in devtmpfs) and its
 * character device (unless the driver has one for its whole range).
 */
struct device *tty_register_device_attr(struct tty_driver *driver, unsigned int index, struct device *device,
					void *drvdata, const struct attribute_group **attr_grp)
{
	dev_t devt = MKDEV(driver->major, driver->minor_start) + index;
	char name[64];

	if (index >= driver->num) {
		pr_err("%s: Attempt to register invalid tty line number (%d)\n", driver->name, index);
		return (struct device *)ERR_PTR(-EINVAL);
	}
	if (driver->type == TTY_DRIVER_TYPE_PTY)
		pty_line_name(driver, (int)index, name);
	else
		tty_line_name(driver, (int)index, name);

	struct device *dev = device_create_with_groups(tty_class, device, devt, drvdata, attr_grp, "%s", name);
	if (IS_ERR(dev))
		return dev;
	if (!(driver->flags & TTY_DRIVER_DYNAMIC_ALLOC)) {
		/* A reused minor starts from init_termios. */
		kfree(driver->termios[index]);
		driver->termios[index] = nullptr;
		int retval = tty_cdev_add(driver, devt, index, 1);
		if (retval) {
			device_destroy(tty_class, devt);
			return (struct device *)ERR_PTR(retval);
		}
	}
	return dev;
}

void tty_unregister_device(struct tty_driver *driver, unsigned int index)
{
	device_destroy(tty_class, MKDEV(driver->major, driver->minor_start) + index);
	if (!(driver->flags & TTY_DRIVER_DYNAMIC_ALLOC) && driver->cdevs[index]) {
		cdev_del(driver->cdevs[index]);
		driver->cdevs[index] = nullptr;
	}
}

static void destruct_tty_driver(struct kref *kref)
{
	struct tty_driver *driver = container_of(kref, struct tty_driver, kref);
	if (driver->flags & TTY_DRIVER_INSTALLED) {
		for (unsigned int i = 0; i < driver->num; i++) {
			if (driver->termios) {
				kfree(driver->termios[i]);
				driver->termios[i] = nullptr;
			}
			if (!(driver->flags & TTY_DRIVER_DYNAMIC_DEV))
				tty_unregister_device(driver, i);
		}
		tty_proc_unregister_driver(driver);
		if (driver->flags & TTY_DRIVER_DYNAMIC_ALLOC && driver->cdevs[0])
			cdev_del(driver->cdevs[0]);
	}
	kfree(driver->cdevs);
	kfree(driver->ports);
	kfree(driver->termios);
	kfree(driver->ttys);
	kfree(driver);
}

void tty_driver_kref_put(struct tty_driver *driver)
{
	kref_put(&driver->kref, destruct_tty_driver);
}

int tty_register_driver(struct tty_driver *driver)
{
	int error;
	unsigned int i;
	dev_t dev;

	if (!driver->major) {
		error = alloc_chrdev_region(&dev, (unsigned)driver->minor_start, driver->num, driver->name);
		if (!error) {
			driver->major = (int)MAJOR(dev);
			driver->minor_start = (int)MINOR(dev);
		}
	} else {
		dev = MKDEV(driver->major, driver->minor_start);
		error = register_chrdev_region(dev, driver->num, driver->name);
	}
	if (error < 0)
		return error;

	if (driver->flags & TTY_DRIVER_DYNAMIC_ALLOC) {
		error = tty_cdev_add(driver, dev, 0, driver->num);
		if (error)
			goto err_unreg_char;
	}

	mutex_lock(&tty_mutex);
	list_add(&driver->tty_drivers, &tty_drivers);
	mutex_unlock(&tty_mutex);

	if (!(driver->flags & TTY_DRIVER_DYNAMIC_DEV)) {
		for (i = 0; i < driver->num; i++) {
			struct device *d = tty_register_device(driver, i, nullptr);
			if (IS_ERR(d)) {
				error = (int)PTR_ERR(d);
				goto err_unreg_devs;
			}
		}
	}
	tty_proc_register_driver(driver);
	driver->flags |= TTY_DRIVER_INSTALLED;
	return 0;

err_unreg_devs:
	while (i-- > 0)
		tty_unregister_device(driver, i);
	mutex_lock(&tty_mutex);
	list_del(&driver->tty_drivers);
	mutex_unlock(&tty_mutex);
	if (driver->flags & TTY_DRIVER_DYNAMIC_ALLOC && driver->cdevs[0]) {
		cdev_del(driver->cdevs[0]);
		driver->cdevs[0] = nullptr;
	}
err_unreg_char:
	unregister_chrdev_region(dev, driver->num);
	return error;
}

int tty_unregister_driver(struct tty_driver *driver)
{
	unregister_chrdev_region(MKDEV(driver->major, driver->minor_start), driver->num);
	mutex_lock(&tty_mutex);
	list_del(&driver->tty_drivers);
	mutex_unlock(&tty_mutex);
	return 0;
}

int tty_dev_name_to_number(const char *name, dev_t *number)
{
	struct tty_driver *p;
	const char *str;
	int index, prefix_length = 0;

	for (str = name; *str && !isdigit(*str); str++)
		;
	if (!*str)
		return -EINVAL;
	int ret = kstrtoint(str, 10, &index);
	if (ret)
		return ret;
	prefix_length = (int)(str - name);
	mutex_lock(&tty_mutex);
	list_for_each_entry(p, &tty_drivers, tty_drivers) {
		if ((int)strlen(p->name) == prefix_length && strncmp(name, p->name, (size_t)prefix_length) == 0) {
			if ((unsigned int)index < p->num) {
				*number = MKDEV(p->major, p->minor_start + index);
				goto out;
			}
		}
	}
	ret = -ENODEV;
out:
	mutex_unlock(&tty_mutex);
	return ret;
}

struct tty_driver *tty_find_polling_driver(char *name, int *line)
{
	struct tty_driver *p, *res = nullptr;
	int tty_line = 0;
	int len;
	char *str, *stp;

	for (str = name; *str; str++)
		if ((*str >= '0' && *str <= '9') || *str == ',')
			break;
	if (!*str)
		return nullptr;
	len = (int)(str - name);
	tty_line = (int)simple_strtoul(str, &str, 10);

	mutex_lock(&tty_mutex);
	list_for_each_entry(p, &tty_drivers, tty_drivers) {
		if (strncmp(name, p->name, (size_t)len) != 0)
			continue;
		stp = str;
		if (*stp == ',')
			stp++;
		if (*stp == '\0')
			stp = nullptr;
		if (tty_line >= 0 && (unsigned int)tty_line < p->num && p->ops && p->ops->poll_init &&
		    !p->ops->poll_init(p, tty_line, stp)) {
			res = tty_driver_kref_get(p);
			*line = tty_line;
			break;
		}
	}
	mutex_unlock(&tty_mutex);
	return res;
}

/* --- terminal objects ------------------------------------------------------------------------- */

static void do_tty_hangup(struct work_struct *work);
static void do_SAK_work(struct work_struct *work);

struct tty_struct *alloc_tty_struct(struct tty_driver *driver, int idx)
{
	struct tty_struct *tty = (struct tty_struct *)kzalloc(sizeof(*tty), GFP_KERNEL);
	if (!tty)
		return nullptr;
	kref_init(&tty->kref);
	tty->magic = TTY_MAGIC;
	init_rwsem(&tty->ldisc_sem);
	if (tty_ldisc_init(tty)) {
		kfree(tty);
		return nullptr;
	}
	tty->session = nullptr;
	tty->pgrp = nullptr;
	mutex_init(&tty->legacy_mutex);
	mutex_init(&tty->throttle_mutex);
	init_rwsem(&tty->termios_rwsem);
	mutex_init(&tty->winsize_mutex);
	init_waitqueue_head(&tty->write_wait);
	init_waitqueue_head(&tty->read_wait);
	INIT_WORK(&tty->hangup_work, do_tty_hangup);
	mutex_init(&tty->atomic_write_lock);
	spin_lock_init(&tty->ctrl_lock);
	spin_lock_init(&tty->flow_lock);
	spin_lock_init(&tty->files_lock);
	INIT_LIST_HEAD(&tty->tty_files);
	INIT_WORK(&tty->SAK_work, do_SAK_work);

	tty->driver = driver;
	tty->ops = driver->ops;
	tty->index = idx;
	if (driver->type == TTY_DRIVER_TYPE_PTY)
		pty_line_name(driver, idx, tty->name);
	else
		tty_line_name(driver, idx, tty->name);
	tty->dev = nullptr;
	return tty;
}

void free_tty_struct(struct tty_struct *tty)
{
	tty_ldisc_deinit(tty);
	kfree(tty->write_buf);
	tty->magic = (int)0xDEADDEAD;
	kfree(tty);
}

void tty_init_termios(struct tty_struct *tty)
{
	struct ktermios *tp;
	int idx = tty->index;

	if (tty->driver->flags & TTY_DRIVER_RESET_TERMIOS) {
		tty->termios = tty->driver->init_termios;
	} else {
		tp = tty->driver->termios[idx];
		if (tp != nullptr) {
			tty->termios = *tp;
			tty->termios.c_line = tty->driver->init_termios.c_line;
		} else {
			tty->termios = tty->driver->init_termios;
		}
	}
	tty->termios.c_ispeed = tty_termios_input_baud_rate(&tty->termios);
	tty->termios.c_ospeed = tty_termios_baud_rate(&tty->termios);
}

int tty_standard_install(struct tty_driver *driver, struct tty_struct *tty)
{
	tty_init_termios(tty);
	tty_driver_kref_get(driver);
	tty->count++;
	driver->ttys[tty->index] = tty;
	return 0;
}

static int tty_driver_install_tty(struct tty_driver *driver, struct tty_struct *tty)
{
	return driver->ops->install ? driver->ops->install(driver, tty) : tty_standard_install(driver, tty);
}

static void tty_driver_remove_tty(struct tty_driver *driver, struct tty_struct *tty)
{
	if (driver->ops->remove)
		driver->ops->remove(driver, tty);
	else
		driver->ttys[tty->index] = nullptr;
}

void tty_save_termios(struct tty_struct *tty)
{
	struct ktermios *tp;
	int idx = tty->index;

	if (tty->driver->flags & TTY_DRIVER_RESET_TERMIOS)
		return;
	tp = tty->driver->termios[idx];
	if (tp == nullptr) {
		tp = (struct ktermios *)kmalloc(sizeof(*tp), GFP_KERNEL);
		if (tp == nullptr)
			return;
		tty->driver->termios[idx] = tp;
	}
	*tp = tty->termios;
}

static void queue_release_one_tty(struct kref *kref)
{
	struct tty_struct *tty = container_of(kref, struct tty_struct, kref);
	/* The destruction may sleep: it always runs from a work item. */
	INIT_WORK(&tty->hangup_work, release_one_tty);
	schedule_work(&tty->hangup_work);
}

struct tty_struct *tty_kref_get(struct tty_struct *tty)
{
	if (tty)
		kref_get(&tty->kref);
	return tty;
}

void tty_kref_put(struct tty_struct *tty)
{
	if (tty)
		kref_put(&tty->kref, queue_release_one_tty);
}

static void release_one_tty(struct work_struct *work)
{
	struct tty_struct *tty = container_of(work, struct tty_struct, hangup_work);
	struct tty_driver *driver = tty->driver;

	if (tty->ops->cleanup)
		tty->ops->cleanup(tty);
	tty->magic = 0;
	tty_driver_kref_put(driver);

	spin_lock(&tty->files_lock);
	list_del_init(&tty->tty_files);
	spin_unlock(&tty->files_lock);

	put_pid(tty->pgrp);
	put_pid(tty->session);
	free_tty_struct(tty);
}

void release_tty(struct tty_struct *tty, int idx)
{
	WARN_ON(tty->index != idx);
	WARN_ON(!mutex_is_locked(&tty_mutex));
	if (tty->ops->shutdown)
		tty->ops->shutdown(tty);
	tty_save_termios(tty);
	tty_driver_remove_tty(tty->driver, tty);
	if (tty->port)
		tty->port->itty = nullptr;
	if (tty->link)
		tty->link->port->itty = nullptr;
	if (tty->port)
		tty_buffer_cancel_work(tty->port);
	if (tty->link)
		tty_buffer_cancel_work(tty->link->port);

	tty_kref_put(tty->link);
	tty_kref_put(tty);
}

struct tty_struct *tty_init_dev(struct tty_driver *driver, int idx)
{
	struct tty_struct *tty;
	int retval;

	tty = alloc_tty_struct(driver, idx);
	if (!tty)
		return (struct tty_struct *)ERR_PTR(-ENOMEM);

	tty_lock(tty);
	retval = tty_driver_install_tty(driver, tty);
	if (retval < 0) {
		tty_unlock(tty);
		free_tty_struct(tty);
		return (struct tty_struct *)ERR_PTR(retval);
	}

	if (!tty->port)
		tty->port = driver->ports[idx];
	if (WARN_ON(!tty->port)) {
		/* Every driver of this system gives each line a port. */
		retval = -EINVAL;
		goto err_release_lock;
	}

	retval = tty_ldisc_lock(tty, 5 * HZ);
	if (retval)
		goto err_release_lock;
	tty->port->itty = tty;

	retval = tty_ldisc_setup(tty, tty->link);
	if (retval)
		goto err_release_tty;
	tty_ldisc_unlock(tty);
	return tty;

err_release_tty:
	tty_ldisc_unlock(tty);
	tty_info_ratelimited(tty, "ldisc open failed (%d), clearing slot %d\n", retval, idx);
err_release_lock:
	tty_unlock(tty);
	release_tty(tty, idx);
	return (struct tty_struct *)ERR_PTR(retval);
}

static struct tty_struct *tty_driver_lookup_tty(struct tty_driver *driver, struct file *file, int idx)
{
	struct tty_struct *tty;
	if (driver->ops->lookup) {
		if (!file)
			tty = (struct tty_struct *)ERR_PTR(-EIO);
		else
			tty = driver->ops->lookup(driver, file, idx);
	} else {
		if ((unsigned int)idx >= driver->num)
			return (struct tty_struct *)ERR_PTR(-EINVAL);
		tty = driver->ttys[idx];
	}
	if (!IS_ERR(tty))
		tty_kref_get(tty);
	return tty;
}

static struct tty_driver *get_tty_driver(dev_t device, int *index)
{
	struct tty_driver *p;
	list_for_each_entry(p, &tty_drivers, tty_drivers) {
		dev_t base = MKDEV(p->major, p->minor_start);
		if (device < base || device >= base + p->num)
			continue;
		*index = (int)(device - base);
		return tty_driver_kref_get(p);
	}
	return nullptr;
}

static struct tty_driver *tty_lookup_driver(dev_t device, struct file *filp, int *index)
{
	struct tty_driver *driver = nullptr;

	if (device == MKDEV(TTYAUX_MAJOR, 1)) {
		struct tty_driver *console_driver = console_device(index);
		if (console_driver) {
			driver = tty_driver_kref_get(console_driver);
			if (driver && filp) {
				/* /dev/console never blocks in the driver's open. */
				filp->f_flags |= O_NONBLOCK;
				return driver;
			}
		}
		if (driver)
			tty_driver_kref_put(driver);
		return (struct tty_driver *)ERR_PTR(-ENODEV);
	}
	driver = get_tty_driver(device, index);
	if (!driver)
		return (struct tty_driver *)ERR_PTR(-ENODEV);
	return driver;
}

static int tty_reopen(struct tty_struct *tty)
{
	struct tty_driver *driver = tty->driver;
	struct tty_ldisc *ld;
	int retval = 0;

	if (driver->type == TTY_DRIVER_TYPE_PTY && driver->subtype == PTY_TYPE_MASTER)
		return -EIO;
	if (!tty->count)
		return -EAGAIN;
	if (test_bit(TTY_EXCLUSIVE, &tty->flags) && !capable(CAP_SYS_ADMIN))
		return -EBUSY;

	ld = tty_ldisc_ref_wait(tty);
	if (ld) {
		tty_ldisc_deref(ld);
	} else {
		retval = tty_ldisc_lock(tty, 5 * HZ);
		if (retval)
			return retval;
		if (!tty->ldisc)
			retval = tty_ldisc_reinit(tty, tty->termios.c_line);
		tty_ldisc_unlock(tty);
	}
	if (retval == 0)
		tty->count++;
	return retval;
}

struct tty_struct *tty_kopen(dev_t device)
{
	struct tty_struct *tty;
	struct tty_driver *driver;
	int index = -1;

	mutex_lock(&tty_mutex);
	driver = tty_lookup_driver(device, nullptr, &index);
	if (IS_ERR(driver)) {
		mutex_unlock(&tty_mutex);
		return (struct tty_struct *)driver;
	}
	tty = tty_driver_lookup_tty(driver, nullptr, index);
	if (IS_ERR(tty))
		goto out;
	if (tty) {
		tty_kref_put(tty);
		tty = (struct tty_struct *)ERR_PTR(-EBUSY);
	} else {
		tty = tty_init_dev(driver, index);
		if (!IS_ERR(tty))
			tty_port_set_kopened(tty->port, true);
	}
out:
	mutex_unlock(&tty_mutex);
	tty_driver_kref_put(driver);
	return tty;
}

static void tty_flush_works(struct tty_struct *tty)
{
	flush_work(&tty->SAK_work);
	flush_work(&tty->hangup_work);
	if (tty->link) {
		flush_work(&tty->link->SAK_work);
		flush_work(&tty->link->hangup_work);
	}
}

void tty_release_struct(struct tty_struct *tty, int idx)
{
	tty_ldisc_release(tty);
	tty_flush_works(tty);
	mutex_lock(&tty_mutex);
	release_tty(tty, idx);
	mutex_unlock(&tty_mutex);
}

void tty_kclose(struct tty_struct *tty)
{
	tty_ldisc_release(tty);
	tty_flush_works(tty);
	mutex_lock(&tty_mutex);
	tty_port_set_kopened(tty->port, false);
	release_tty(tty, tty->index);
	mutex_unlock(&tty_mutex);
}

static struct tty_struct *tty_open_current_tty(dev_t device, struct file *filp)
{
	if (device != MKDEV(TTYAUX_MAJOR, 0))
		return nullptr;
	struct tty_struct *tty = get_current_tty();
	if (!tty)
		return (struct tty_struct *)ERR_PTR(-ENXIO);
	filp->f_flags |= O_NONBLOCK;
	tty_lock(tty);
	tty_kref_put(tty);
	int retval = tty_reopen(tty);
	if (retval < 0) {
		tty_unlock(tty);
		tty = (struct tty_struct *)ERR_PTR(retval);
	}
	return tty;
}

static struct tty_struct *tty_open_by_driver(dev_t device, struct file *filp)
{
	struct tty_struct *tty;
	struct tty_driver *driver = nullptr;
	int index = -1;
	int retval;

	mutex_lock(&tty_mutex);
	driver = tty_lookup_driver(device, filp, &index);
	if (IS_ERR(driver)) {
		mutex_unlock(&tty_mutex);
		return (struct tty_struct *)driver;
	}

	tty = tty_driver_lookup_tty(driver, filp, index);
	if (IS_ERR(tty)) {
		mutex_unlock(&tty_mutex);
		goto out;
	}

	if (tty) {
		if (tty_port_kopened(tty->port)) {
			tty_kref_put(tty);
			mutex_unlock(&tty_mutex);
			tty = (struct tty_struct *)ERR_PTR(-EBUSY);
			goto out;
		}
		mutex_unlock(&tty_mutex);
		retval = tty_lock_interruptible(tty);
		tty_kref_put(tty);
		if (retval) {
			if (retval == -EINTR)
				retval = -ERESTARTSYS;
			tty = (struct tty_struct *)ERR_PTR(retval);
			goto out;
		}
		retval = tty_reopen(tty);
		if (retval < 0) {
			tty_unlock(tty);
			tty = (struct tty_struct *)ERR_PTR(retval);
		}
	} else {
		tty = tty_init_dev(driver, index);
		mutex_unlock(&tty_mutex);
	}
out:
	tty_driver_kref_put(driver);
	return tty;
}

static int tty_open(struct inode *inode, struct file *filp)
{
	struct tty_struct *tty;
	int noctty, retval;
	dev_t device = inode->i_rdev;
	unsigned int saved_flags = filp->f_flags;

	nonseekable_open(inode, filp);
retry_open:
	retval = tty_alloc_file(filp);
	if (retval)
		return -ENOMEM;

	tty = tty_open_current_tty(device, filp);
	if (!tty)
		tty = tty_open_by_driver(device, filp);

	if (IS_ERR(tty)) {
		tty_free_file(filp);
		retval = (int)PTR_ERR(tty);
		if (retval != -EAGAIN || signal_pending(current))
			return retval;
		schedule();
		goto retry_open;
	}

	tty_add_file(tty, filp);
	check_tty_count(tty, __func__);
	tty_debug(tty, "opening (count=%d)\n", tty->count);

	if (tty->ops->open)
		retval = tty->ops->open(tty, filp);
	else
		retval = -ENODEV;
	filp->f_flags = saved_flags;

	if (retval) {
		tty_debug(tty, "open error %d, releasing\n", retval);
		tty_unlock(tty);
		tty_release(inode, filp);
		if (retval != -ERESTARTSYS)
			return retval;
		if (signal_pending(current))
			return retval;
		schedule();
		/* Reset the file operations if a hangup swapped them. */
		if (tty_hung_up_p(filp))
			filp->f_op = &tty_fops;
		goto retry_open;
	}
	clear_bit(TTY_HUPPED, &tty->flags);

	noctty = (filp->f_flags & O_NOCTTY) || (device == MKDEV(TTY_MAJOR, 0)) ||
		 device == MKDEV(TTYAUX_MAJOR, 1) ||
		 (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER);
	if (!noctty)
		tty_open_proc_set_tty(filp, tty);
	tty_unlock(tty);
	return 0;
}

int tty_release(struct inode *inode, struct file *filp)
{
	struct tty_struct *tty = file_tty(filp);
	struct tty_struct *o_tty = nullptr;
	int do_sleep, final;
	int idx;
	long timeout = 0;
	int once = 1;

	if (tty_paranoia_check(tty, inode, __func__))
		return 0;

	tty_lock(tty);
	check_tty_count(tty, __func__);

	__tty_fasync(-1, filp, 0);

	idx = tty->index;
	if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER)
		o_tty = tty->link;

	if (idx < 0 || (unsigned int)idx >= tty->driver->num) {
		tty_debug(tty, "bad idx %d\n", idx);
		tty_unlock(tty);
		return 0;
	}
	if (!(tty->driver->flags & TTY_DRIVER_DEVPTS_MEM)) {
		if (tty != tty->driver->ttys[idx]) {
			tty_debug(tty, "bad driver table[%d] = %p\n", idx, tty->driver->ttys[idx]);
			tty_unlock(tty);
			return 0;
		}
		if (tty->driver->other) {
			struct tty_struct *o = tty->link;
			if (o != tty->driver->other->ttys[idx]) {
				tty_debug(tty, "bad other table[%d] = %p\n", idx, tty->driver->other->ttys[idx]);
				tty_unlock(tty);
				return 0;
			}
			if (o->link != tty) {
				tty_debug(tty, "bad link = %p\n", o->link);
				tty_unlock(tty);
				return 0;
			}
		}
	}

	if (tty->ops->close)
		tty->ops->close(tty, filp);

	/* The master is locked already; its slave comes second. */
	tty_lock_slave(o_tty);

	while (1) {
		do_sleep = 0;
		if (tty->count <= 1) {
			if (waitqueue_active(&tty->read_wait)) {
				wake_up_poll(&tty->read_wait, POLLIN);
				do_sleep++;
			}
			if (waitqueue_active(&tty->write_wait)) {
				wake_up_poll(&tty->write_wait, POLLOUT);
				do_sleep++;
			}
		}
		if (o_tty && o_tty->count <= 1) {
			if (waitqueue_active(&o_tty->read_wait)) {
				wake_up_poll(&o_tty->read_wait, POLLIN);
				do_sleep++;
			}
			if (waitqueue_active(&o_tty->write_wait)) {
				wake_up_poll(&o_tty->write_wait, POLLOUT);
				do_sleep++;
			}
		}
		if (!do_sleep)
			break;
		if (once) {
			once = 0;
			tty_warn(tty, "read/write wait queue active!\n");
		}
		schedule_timeout_killable(timeout);
		if (timeout < 120 * HZ)
			timeout = 2 * timeout + 1;
		else
			timeout = MAX_SCHEDULE_TIMEOUT;
	}

	if (o_tty) {
		if (--o_tty->count < 0) {
			tty_warn(tty, "bad slave count (%d)\n", o_tty->count);
			o_tty->count = 0;
		}
	}
	if (--tty->count < 0) {
		tty_warn(tty, "bad tty->count (%d)\n", tty->count);
		tty->count = 0;
	}

	tty_del_file(filp);

	if (!tty->count) {
		read_lock(&tasklist_lock);
		session_clear_tty(tty->session);
		if (o_tty)
			session_clear_tty(o_tty->session);
		read_unlock(&tasklist_lock);
	}

	final = !tty->count && !(o_tty && o_tty->count);

	tty_unlock_slave(o_tty);
	tty_unlock(tty);

	if (!final)
		return 0;
	tty_debug(tty, "final close\n");
	tty_release_struct(tty, idx);
	return 0;
}

/* --- read, write, poll ------------------------------------------------------------------------ */

static void tty_update_time(struct timespec64 *time)
{
	time64_t sec = ktime_get_real_seconds();
	/* Moved in 8-second steps so that every read or write does not dirty the inode. */
	if ((sec ^ time->tv_sec) & ~7)
		time->tv_sec = sec;
}

static ssize_t tty_read(struct file *file, user_ptr<char> buf, size_t count, loff_t *ppos)
{
	struct inode *inode = file_inode(file);
	struct tty_struct *tty = file_tty(file);
	struct tty_ldisc *ld;
	ssize_t i;

	if (tty_paranoia_check(tty, inode, "tty_read"))
		return -EIO;
	if (!tty || tty_io_error(tty))
		return -EIO;

	ld = tty_ldisc_ref_wait(tty);
	if (!ld)
		return 0;
	if (ld->ops->read)
		i = ld->ops->read(tty, file, buf, count);
	else
		i = -EIO;
	tty_ldisc_deref(ld);
	if (i > 0)
		tty_update_time(&inode->i_atime);
	return i;
}

void tty_write_unlock(struct tty_struct *tty)
{
	mutex_unlock(&tty->atomic_write_lock);
	wake_up_interruptible_poll(&tty->write_wait, POLLOUT);
}

int tty_write_lock(struct tty_struct *tty, int ndelay)
{
	if (!mutex_trylock(&tty->atomic_write_lock)) {
		if (ndelay)
			return -EAGAIN;
		if (mutex_lock_interruptible(&tty->atomic_write_lock))
			return -ERESTARTSYS;
	}
	return 0;
}

static ssize_t do_tty_write(struct tty_ldisc *ld, struct tty_struct *tty, struct file *file,
			    struct iov_iter *from)
{
	size_t count = iov_iter_count(from);
	ssize_t ret, written = 0;
	size_t chunk;

	ret = tty_write_lock(tty, file->f_flags & O_NDELAY);
	if (ret < 0)
		return ret;

	chunk = 2048;
	if (test_bit(TTY_NO_WRITE_SPLIT, &tty->flags))
		chunk = 65536;
	if (count < chunk)
		chunk = count;

	if ((size_t)tty->write_cnt < chunk) {
		unsigned char *buf_chunk;
		if (chunk < 1024)
			chunk = 1024;
		buf_chunk = (unsigned char *)kmalloc(chunk, GFP_KERNEL);
		if (!buf_chunk) {
			ret = -ENOMEM;
			goto out;
		}
		kfree(tty->write_buf);
		tty->write_cnt = (int)chunk;
		tty->write_buf = buf_chunk;
	}

	for (;;) {
		size_t size = count;
		if (size > chunk)
			size = chunk;
		ret = -EFAULT;
		if (copy_from_iter(tty->write_buf, size, from) != size)
			break;
		ret = ld->ops->write(tty, file, tty->write_buf, size);
		if (ret <= 0)
			break;
		written += ret;
		if ((size_t)ret > size)
			break;
		/* The discipline may take less than it was given: the rest is offered again. */
		iov_iter_revert(from, size - (size_t)ret);
		count -= (size_t)ret;
		if (!count)
			break;
		ret = -ERESTARTSYS;
		if (signal_pending(current))
			break;
		cond_resched();
	}
	if (written) {
		tty_update_time(&file_inode(file)->i_mtime);
		ret = written;
	}
out:
	tty_write_unlock(tty);
	return ret;
}

static ssize_t file_tty_write(struct file *file, struct iov_iter *from)
{
	struct tty_struct *tty = file_tty(file);
	struct tty_ldisc *ld;
	ssize_t ret;

	if (tty_paranoia_check(tty, file_inode(file), "tty_write"))
		return -EIO;
	if (!tty || !tty->ops->write || tty_io_error(tty))
		return -EIO;
	/* Rate-limited: one write per call would otherwise flood the log. */
	if (tty->ops->write_room == nullptr)
		tty_err_ratelimited(tty, "missing write_room method\n");
	ld = tty_ldisc_ref_wait(tty);
	if (!ld)
		return -EIO;
	if (!ld->ops->write)
		ret = -EIO;
	else
		ret = do_tty_write(ld, tty, file, from);
	tty_ldisc_deref(ld);
	return ret;
}

static ssize_t tty_write(struct file *file, user_ptr<const char> buf, size_t count, loff_t *ppos)
{
	struct iovec iov = { user_ptr<void>(buf.addr()), count };
	struct iov_iter iter;
	iov_iter_init(&iter, WRITE, &iov, 1, count);
	return file_tty_write(file, &iter);
}

/* Kernel-internal writers (kernel_write) reach the terminal through here. */
static ssize_t tty_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
	return file_tty_write(iocb->ki_filp, from);
}

static ssize_t redirected_tty_write(struct file *file, user_ptr<const char> buf, size_t count, loff_t *ppos)
{
	struct file *p = nullptr;

	spin_lock(&redirect_lock);
	if (redirect)
		p = get_file(redirect);
	spin_unlock(&redirect_lock);

	if (p) {
		ssize_t res = vfs_write(p, buf, count, &p->f_pos);
		fput(p);
		return res;
	}
	return tty_write(file, buf, count, ppos);
}

bool tty_file_is_console_redirect(struct file *file)
{
	return file->f_op->write == redirected_tty_write;
}

bool tty_file_is_tty_read(struct file *file)
{
	return file->f_op->read == tty_read;
}

static __poll_t tty_poll(struct file *filp, struct poll_table_struct *wait)
{
	struct tty_struct *tty = file_tty(filp);
	struct tty_ldisc *ld;
	__poll_t ret = 0;

	if (tty_paranoia_check(tty, file_inode(filp), "tty_poll"))
		return 0;
	ld = tty_ldisc_ref_wait(tty);
	if (!ld)
		return POLLIN | POLLOUT | POLLERR | POLLHUP | POLLRDNORM | POLLWRNORM;
	if (ld->ops->poll)
		ret = ld->ops->poll(tty, filp, wait);
	tty_ldisc_deref(ld);
	return ret;
}

/* --- asynchronous notification ---------------------------------------------------------------- */

static int __tty_fasync(int fd, struct file *filp, int on)
{
	struct tty_struct *tty = file_tty(filp);
	unsigned long flags;
	int retval;

	if (tty_paranoia_check(tty, file_inode(filp), "tty_fasync"))
		return 0;
	retval = fasync_helper(fd, filp, on, &tty->fasync);
	if (retval <= 0)
		return retval;
	if (on) {
		enum pid_type type;
		struct pid *pid;

		spin_lock_irqsave(&tty->ctrl_lock, flags);
		if (tty->pgrp) {
			pid = tty->pgrp;
			type = PIDTYPE_PGID;
		} else {
			pid = task_pid(current);
			type = PIDTYPE_TGID;
		}
		get_pid(pid);
		spin_unlock_irqrestore(&tty->ctrl_lock, flags);
		__f_setown(filp, pid, type, 0);
		put_pid(pid);
		retval = 0;
	}
	return retval;
}

static int tty_fasync(int fd, struct file *filp, int on)
{
	struct tty_struct *tty = file_tty(filp);
	int retval = -ENOTTY;

	tty_lock(tty);
	if (!tty_hung_up_p(filp))
		retval = __tty_fasync(fd, filp, on);
	tty_unlock(tty);
	return retval;
}

/* --- helpers for disciplines and drivers ------------------------------------------------------ */

int tty_put_char(struct tty_struct *tty, unsigned char ch)
{
	if (tty->ops->put_char)
		return tty->ops->put_char(tty, ch);
	return tty->ops->write(tty, &ch, 1);
}

int tty_write_room(struct tty_struct *tty)
{
	if (tty->ops->write_room)
		return tty->ops->write_room(tty);
	return 2048;
}

int tty_chars_in_buffer(struct tty_struct *tty)
{
	if (tty->ops->chars_in_buffer)
		return tty->ops->chars_in_buffer(tty);
	return 0;
}

void tty_driver_flush_buffer(struct tty_struct *tty)
{
	if (tty->ops->flush_buffer)
		tty->ops->flush_buffer(tty);
}

void tty_wakeup(struct tty_struct *tty)
{
	struct tty_ldisc *ld;
	if (test_bit(TTY_DO_WRITE_WAKEUP, &tty->flags)) {
		ld = tty_ldisc_ref(tty);
		if (ld) {
			if (ld->ops->write_wakeup)
				ld->ops->write_wakeup(tty);
			tty_ldisc_deref(ld);
		}
	}
	wake_up_interruptible_poll(&tty->write_wait, POLLOUT);
}

void tty_write_message(struct tty_struct *tty, char *msg)
{
	if (tty) {
		mutex_lock(&tty->atomic_write_lock);
		tty_lock(tty);
		if (tty->ops->write && tty->count > 0)
			tty->ops->write(tty, (const unsigned char *)msg, (int)strlen(msg));
		tty_unlock(tty);
		tty_write_unlock(tty);
	}
}

int tty_do_resize(struct tty_struct *tty, struct winsize *ws)
{
	struct pid *pgrp;

	mutex_lock(&tty->winsize_mutex);
	if (!memcmp(ws, &tty->winsize, sizeof(*ws)))
		goto done;
	pgrp = tty_get_pgrp(tty);
	if (pgrp)
		kill_pgrp(pgrp, SIGWINCH, 1);
	put_pid(pgrp);
	tty->winsize = *ws;
done:
	mutex_unlock(&tty->winsize_mutex);
	return 0;
}

/* --- hangup ----------------------------------------------------------------------------------- */

static ssize_t hung_up_tty_read(struct file *file, user_ptr<char> buf, size_t count, loff_t *ppos)
{
	return 0;
}

static ssize_t hung_up_tty_write(struct file *file, user_ptr<const char> buf, size_t count, loff_t *ppos)
{
	return -EIO;
}

static __poll_t hung_up_tty_poll(struct file *filp, struct poll_table_struct *wait)
{
	return POLLIN | POLLOUT | POLLERR | POLLHUP | POLLRDNORM | POLLWRNORM;
}

static long hung_up_tty_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	return cmd == TIOCSPGRP ? -ENOTTY : -EIO;
}

static long hung_up_tty_compat_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	return cmd == TIOCSPGRP ? -ENOTTY : -EIO;
}

static int hung_up_tty_fasync(int fd, struct file *filp, int on)
{
	return -ENOTTY;
}

int tty_hung_up_p(struct file *filp)
{
	return (filp && filp->f_op == &hung_up_tty_fops);
}

void __tty_hangup(struct tty_struct *tty, int exit_session)
{
	struct file *cons_filp = nullptr;
	struct file *filp, *f = nullptr;
	struct tty_file_private *priv;
	int closecount = 0, n;
	int refs;

	if (!tty)
		return;

	spin_lock(&redirect_lock);
	if (redirect && file_tty(redirect) == tty) {
		f = redirect;
		redirect = nullptr;
	}
	spin_unlock(&redirect_lock);

	tty_lock(tty);
	if (test_bit(TTY_HUPPED, &tty->flags)) {
		tty_unlock(tty);
		if (f)
			fput(f);
		return;
	}
	/* N_TTY readers and writers waiting on this terminal give up when they see this. */
	set_bit(TTY_HUPPING, &tty->flags);
	check_tty_count(tty, "tty_hangup");

	spin_lock(&tty->files_lock);
	list_for_each_entry(priv, &tty->tty_files, list) {
		filp = priv->file;
		if (filp->f_op->write == redirected_tty_write)
			cons_filp = filp;
		if (filp->f_op->write != tty_write)
			continue;
		closecount++;
		__tty_fasync(-1, filp, 0); /* can't block */
		filp->f_op = &hung_up_tty_fops;
	}
	spin_unlock(&tty->files_lock);

	refs = tty_signal_session_leader(tty, exit_session);
	/* Each process that lost this terminal as its controlling one held a reference. */
	while (refs--)
		tty_kref_put(tty);

	tty_ldisc_hangup(tty, cons_filp != nullptr);

	spin_lock_irq(&tty->ctrl_lock);
	clear_bit(TTY_THROTTLED, &tty->flags);
	clear_bit(TTY_DO_WRITE_WAKEUP, &tty->flags);
	put_pid(tty->session);
	put_pid(tty->pgrp);
	tty->session = nullptr;
	tty->pgrp = nullptr;
	tty->ctrl_status = 0;
	spin_unlock_irq(&tty->ctrl_lock);

	if (cons_filp) {
		if (tty->ops->close)
			for (n = 0; n < closecount; n++)
				tty->ops->close(tty, cons_filp);
	} else if (tty->ops->hangup) {
		tty->ops->hangup(tty);
	}
	set_bit(TTY_HUPPED, &tty->flags);
	clear_bit(TTY_HUPPING, &tty->flags);
	tty_unlock(tty);
	if (f)
		fput(f);
}

static void do_tty_hangup(struct work_struct *work)
{
	struct tty_struct *tty = container_of(work, struct tty_struct, hangup_work);
	__tty_hangup(tty, 0);
}

void tty_hangup(struct tty_struct *tty)
{
	tty_debug(tty, "hangup\n");
	schedule_work(&tty->hangup_work);
}

void tty_vhangup(struct tty_struct *tty)
{
	if (!tty)
		return;
	tty_debug(tty, "vhangup\n");
	__tty_hangup(tty, 0);
}

void tty_vhangup_self(void)
{
	struct tty_struct *tty = get_current_tty();
	if (tty) {
		tty_vhangup(tty);
		tty_kref_put(tty);
	}
}

void tty_vhangup_session(struct tty_struct *tty)
{
	tty_debug(tty, "session hangup\n");
	__tty_hangup(tty, 1);
}

/* vhangup(2): the terminal configuration capability hangs up the caller's controlling terminal. */
static long sys_vhangup(void)
{
	if (!capable(CAP_SYS_TTY_CONFIG))
		return -EPERM;
	tty_vhangup_self();
	return 0;
}
SYSCALL_ENTRY64(__x64_sys_vhangup, sys_vhangup)
SYSCALL_ENTRY32(__ia32_sys_vhangup, sys_vhangup)

/* --- stop and start --------------------------------------------------------------------------- */

void __stop_tty(struct tty_struct *tty)
{
	if (tty->stopped)
		return;
	tty->stopped = 1;
	if (tty->ops->stop)
		tty->ops->stop(tty);
}

void stop_tty(struct tty_struct *tty)
{
	unsigned long flags;
	spin_lock_irqsave(&tty->flow_lock, flags);
	__stop_tty(tty);
	spin_unlock_irqrestore(&tty->flow_lock, flags);
}

void __start_tty(struct tty_struct *tty)
{
	if (!tty->stopped || tty->flow_stopped)
		return;
	tty->stopped = 0;
	if (tty->ops->start)
		tty->ops->start(tty);
	tty_wakeup(tty);
}

void start_tty(struct tty_struct *tty)
{
	unsigned long flags;
	spin_lock_irqsave(&tty->flow_lock, flags);
	__start_tty(tty);
	spin_unlock_irqrestore(&tty->flow_lock, flags);
}

int tty_send_xchar(struct tty_struct *tty, char ch)
{
	int was_stopped = tty->stopped;

	if (tty->ops->send_xchar) {
		down_read(&tty->termios_rwsem);
		tty->ops->send_xchar(tty, ch);
		up_read(&tty->termios_rwsem);
		return 0;
	}
	if (tty_write_lock(tty, 0) < 0)
		return -ERESTARTSYS;
	down_read(&tty->termios_rwsem);
	if (was_stopped)
		start_tty(tty);
	tty->ops->write(tty, (const unsigned char *)&ch, 1);
	if (was_stopped)
		stop_tty(tty);
	up_read(&tty->termios_rwsem);
	tty_write_unlock(tty);
	return 0;
}

/* --- secure attention key --------------------------------------------------------------------- */

static int this_tty(const void *t, struct file *file, unsigned fd)
{
	if (likely(file->f_op->read != tty_read))
		return 0;
	return file_tty(file) != t ? 0 : (int)fd + 1;
}

void __do_SAK(struct tty_struct *tty)
{
	struct task_struct *g, *p;
	struct pid *session;
	int i;
	unsigned long flags;

	if (!tty)
		return;

	spin_lock_irqsave(&tty->ctrl_lock, flags);
	session = get_pid(tty->session);
	spin_unlock_irqrestore(&tty->ctrl_lock, flags);

	tty_ldisc_flush(tty);
	tty_driver_flush_buffer(tty);

	read_lock(&tasklist_lock);
	do_each_pid_task(session, PIDTYPE_SID, p) {
		tty_notice(tty, "SAK: killed process %d (%s): by session\n", task_pid_nr(p), p->comm);
		group_send_sig_info(SIGKILL, SEND_SIG_PRIV, p, PIDTYPE_SID);
	} while_each_pid_task(session, PIDTYPE_SID, p);

	for_each_process(g) {
		p = g;
		if (p->signal->tty == tty) {
			tty_notice(tty, "SAK: killed process %d (%s): by controlling tty\n", task_pid_nr(p), p->comm);
			group_send_sig_info(SIGKILL, SEND_SIG_PRIV, p, PIDTYPE_SID);
			continue;
		}
		task_lock(p);
		i = p->files ? iterate_fd(p->files, 0, this_tty, tty) : 0;
		if (i != 0) {
			tty_notice(tty, "SAK: killed process %d (%s): by fd#%d\n", task_pid_nr(p), p->comm, i - 1);
			group_send_sig_info(SIGKILL, SEND_SIG_PRIV, p, PIDTYPE_SID);
		}
		task_unlock(p);
	}
	read_unlock(&tasklist_lock);
	put_pid(session);
}

static void do_SAK_work(struct work_struct *work)
{
	struct tty_struct *tty = container_of(work, struct tty_struct, SAK_work);
	__do_SAK(tty);
}

void do_SAK(struct tty_struct *tty)
{
	if (!tty)
		return;
	schedule_work(&tty->SAK_work);
}

/* --- requests --------------------------------------------------------------------------------- */

static int tiocsti(struct tty_struct *tty, user_ptr<char> p)
{
	char ch, mbz = 0;
	struct tty_ldisc *ld;

	if ((current->signal->tty != tty) && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (get_user(ch, p))
		return -EFAULT;
	tty_audit_tiocsti(tty, ch);
	ld = tty_ldisc_ref_wait(tty);
	if (!ld)
		return -EIO;
	tty_buffer_lock_exclusive(tty->port);
	if (ld->ops->receive_buf)
		ld->ops->receive_buf(tty, (const unsigned char *)&ch, &mbz, 1);
	tty_buffer_unlock_exclusive(tty->port);
	tty_ldisc_deref(ld);
	return 0;
}

static int tiocgwinsz(struct tty_struct *tty, user_ptr<struct winsize> arg)
{
	int err;
	mutex_lock(&tty->winsize_mutex);
	err = copy_to_user(arg, &tty->winsize, sizeof(struct winsize)) ? -EFAULT : 0;
	mutex_unlock(&tty->winsize_mutex);
	return err;
}

static int tiocswinsz(struct tty_struct *tty, user_ptr<struct winsize> arg)
{
	struct winsize tmp_ws;
	if (copy_from_user(&tmp_ws, arg, sizeof(struct winsize)))
		return -EFAULT;
	if (tty->ops->resize)
		return tty->ops->resize(tty, &tmp_ws);
	return tty_do_resize(tty, &tmp_ws);
}

static int tioccons(struct file *file)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (file->f_op->write == redirected_tty_write) {
		struct file *f;
		spin_lock(&redirect_lock);
		f = redirect;
		redirect = nullptr;
		spin_unlock(&redirect_lock);
		if (f)
			fput(f);
		return 0;
	}
	if (file->f_op->write != tty_write)
		return -ENOTTY;
	spin_lock(&redirect_lock);
	if (redirect) {
		spin_unlock(&redirect_lock);
		return -EBUSY;
	}
	redirect = get_file(file);
	spin_unlock(&redirect_lock);
	return 0;
}

static int tiocsetd(struct tty_struct *tty, user_ptr<int> p)
{
	int disc;
	if (get_user(disc, p))
		return -EFAULT;
	return tty_set_ldisc(tty, disc);
}

static int tiocgetd(struct tty_struct *tty, user_ptr<int> p)
{
	struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
	if (!ld)
		return -EIO;
	int ret = put_user(ld->ops->num, p);
	tty_ldisc_deref(ld);
	return ret;
}

int tty_send_break(struct tty_struct *tty, unsigned int duration)
{
	int retval;

	if (tty->ops->break_ctl == nullptr)
		return 0;
	if (tty->driver->flags & TTY_DRIVER_HARDWARE_BREAK)
		return tty->ops->break_ctl(tty, (int)duration);

	if (tty_write_lock(tty, 0) < 0)
		return -EINTR;
	retval = tty->ops->break_ctl(tty, -1);
	if (retval)
		goto out;
	if (!signal_pending(current))
		msleep_interruptible(duration);
	retval = tty->ops->break_ctl(tty, 0);
out:
	tty_write_unlock(tty);
	if (signal_pending(current))
		retval = -EINTR;
	return retval;
}

static int tty_tiocmget(struct tty_struct *tty, user_ptr<int> p)
{
	int retval = -ENOTTY;
	if (tty->ops->tiocmget) {
		retval = tty->ops->tiocmget(tty);
		if (retval >= 0)
			retval = put_user(retval, p);
	}
	return retval;
}

static int tty_tiocmset(struct tty_struct *tty, unsigned int cmd, user_ptr<unsigned int> p)
{
	int retval;
	unsigned int set, clear, val;

	if (tty->ops->tiocmset == nullptr)
		return -ENOTTY;
	retval = get_user(val, p);
	if (retval)
		return retval;
	set = clear = 0;
	switch (cmd) {
	case TIOCMBIS:
		set = val;
		break;
	case TIOCMBIC:
		clear = val;
		break;
	case TIOCMSET:
		set = val;
		clear = ~val;
		break;
	}
	set &= TIOCM_DTR | TIOCM_RTS | TIOCM_OUT1 | TIOCM_OUT2 | TIOCM_LOOP;
	clear &= TIOCM_DTR | TIOCM_RTS | TIOCM_OUT1 | TIOCM_OUT2 | TIOCM_LOOP;
	return tty->ops->tiocmset(tty, set, clear);
}

int tty_get_icount(struct tty_struct *tty, struct serial_icounter_struct *icount)
{
	memset(icount, 0, sizeof(*icount));
	if (tty->ops->get_icount)
		return tty->ops->get_icount(tty, icount);
	return -EINVAL;
}

static int tty_tiocgicount(struct tty_struct *tty, user_ptr<void> arg)
{
	struct serial_icounter_struct icount;
	int retval = tty_get_icount(tty, &icount);
	if (retval != 0)
		return retval;
	if (copy_to_user(arg, &icount, sizeof(icount)))
		return -EFAULT;
	return 0;
}

static int tty_tiocsserial(struct tty_struct *tty, user_ptr<struct serial_struct> ss)
{
	static DEFINE_RATELIMIT_STATE(depr_flags, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
	struct serial_struct v;
	int flags;

	if (copy_from_user(&v, ss, sizeof(struct serial_struct)))
		return -EFAULT;
	flags = v.flags & 0x8700; /* ASYNC_DEPRECATED */
	if (flags && __ratelimit(&depr_flags))
		pr_warn("%s: '%s' is using deprecated serial flags (with no effect): %.8x\n", __func__,
			current->comm, flags);
	if (!tty->ops->set_serial)
		return -ENOTTY;
	return tty->ops->set_serial(tty, &v);
}

static int tty_tiocgserial(struct tty_struct *tty, user_ptr<struct serial_struct> ss)
{
	struct serial_struct v;
	int err;

	memset(&v, 0, sizeof(v));
	if (!tty->ops->get_serial)
		return -ENOTTY;
	err = tty->ops->get_serial(tty, &v);
	if (!err && copy_to_user(ss, &v, sizeof(v)))
		err = -EFAULT;
	return err;
}

static struct tty_struct *tty_pair_get_tty_of(struct tty_struct *tty)
{
	if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER)
		tty = tty->link;
	return tty;
}

long tty_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct tty_struct *tty = file_tty(file);
	struct tty_struct *real_tty;
	user_ptr<void> p((unsigned long)arg);
	int retval;
	struct tty_ldisc *ld;

	if (tty_paranoia_check(tty, file_inode(file), "tty_ioctl"))
		return -EINVAL;

	real_tty = tty_pair_get_tty_of(tty);

	switch (cmd) {
	case TIOCSETD:
	case TIOCSBRK:
	case TIOCCBRK:
	case TCSBRK:
	case TCSBRKP:
		retval = tty_check_change(tty);
		if (retval)
			return retval;
		if (cmd != TIOCCBRK) {
			tty_wait_until_sent(tty, 0);
			if (signal_pending(current))
				return -EINTR;
		}
		break;
	}

	switch (cmd) {
	case TIOCSTI:
		return tiocsti(tty, user_ptr<char>(p.addr()));
	case TIOCGWINSZ:
		return tiocgwinsz(real_tty, user_ptr<struct winsize>(p.addr()));
	case TIOCSWINSZ:
		return tiocswinsz(real_tty, user_ptr<struct winsize>(p.addr()));
	case TIOCCONS:
		return real_tty != tty ? -EINVAL : tioccons(file);
	case TIOCEXCL:
		set_bit(TTY_EXCLUSIVE, &tty->flags);
		return 0;
	case TIOCNXCL:
		clear_bit(TTY_EXCLUSIVE, &tty->flags);
		return 0;
	case TIOCGEXCL: {
		int excl = test_bit(TTY_EXCLUSIVE, &tty->flags);
		return put_user(excl, user_ptr<int>(p.addr()));
	}
	case TIOCGETD:
		return tiocgetd(tty, user_ptr<int>(p.addr()));
	case TIOCSETD:
		return tiocsetd(tty, user_ptr<int>(p.addr()));
	case TIOCVHANGUP:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		tty_vhangup(tty);
		return 0;
	case TIOCGDEV: {
		dev_t d = tty_devnum(real_tty);
		unsigned int ret = (MINOR(d) & 0xff) | (MAJOR(d) << 8) | ((MINOR(d) & ~0xffu) << 12);
		return put_user(ret, user_ptr<unsigned int>(p.addr()));
	}
	case TIOCSBRK:
		if (tty->ops->break_ctl)
			return tty->ops->break_ctl(tty, -1);
		return 0;
	case TIOCCBRK:
		if (tty->ops->break_ctl)
			return tty->ops->break_ctl(tty, 0);
		return 0;
	case TCSBRK:
		if (!arg)
			return tty_send_break(tty, 250);
		return 0;
	case TCSBRKP:
		return tty_send_break(tty, arg ? (unsigned int)arg * 100 : 250);
	case TIOCMGET:
		return tty_tiocmget(tty, user_ptr<int>(p.addr()));
	case TIOCMSET:
	case TIOCMBIC:
	case TIOCMBIS:
		return tty_tiocmset(tty, cmd, user_ptr<unsigned int>(p.addr()));
	case TIOCGICOUNT:
		return tty_tiocgicount(tty, p);
	case TCFLSH:
		switch (arg) {
		case TCIFLUSH:
		case TCIOFLUSH:
			tty_buffer_flush(tty, nullptr);
			break;
		}
		break;
	case TIOCSSERIAL:
		return tty_tiocsserial(tty, user_ptr<struct serial_struct>(p.addr()));
	case TIOCGSERIAL:
		return tty_tiocgserial(tty, user_ptr<struct serial_struct>(p.addr()));
	case TIOCGPTPEER:
		return ptm_open_peer(file, tty, (int)arg);
	default:
		retval = (int)tty_jobctrl_ioctl(tty, real_tty, file, cmd, arg);
		if (retval != -ENOIOCTLCMD)
			return retval;
	}
	if (tty->ops->ioctl) {
		retval = tty->ops->ioctl(tty, cmd, arg);
		if (retval != -ENOIOCTLCMD)
			return retval;
	}
	ld = tty_ldisc_ref_wait(tty);
	if (!ld)
		return cmd == TIOCSPGRP ? -ENOTTY : -EIO;
	retval = -EINVAL;
	if (ld->ops->ioctl) {
		retval = ld->ops->ioctl(tty, file, cmd, arg);
		if (retval == -ENOIOCTLCMD)
			retval = -ENOTTY;
	}
	tty_ldisc_deref(ld);
	return retval;
}

static long tty_compat_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct tty_struct *tty = file_tty(file);
	struct tty_ldisc *ld;
	int retval = -ENOIOCTLCMD;

	switch (cmd) {
	case TCSBRK: case TCXONC: case TCFLSH: case TIOCEXCL: case TIOCNXCL: case TIOCSCTTY:
	case TIOCCONS: case TIOCNOTTY: case TCSBRKP: case TIOCSBRK: case TIOCCBRK: case TIOCVHANGUP:
	case TIOCGPTPEER: case TIOCSERCONFIG: case TIOCMIWAIT:
	case TCGETS: case TCSETS: case TCSETSW: case TCSETSF: case TCGETA: case TCSETA: case TCSETAW:
	case TCSETAF: case TIOCGPGRP: case TIOCSPGRP: case TIOCSTI: case TIOCGWINSZ: case TIOCSWINSZ:
	case TIOCMGET: case TIOCMBIS: case TIOCMBIC: case TIOCMSET: case TIOCGSOFTCAR: case TIOCSSOFTCAR:
	case TIOCSETD: case TIOCGETD: case TIOCGSID: case TIOCGRS485: case TIOCSRS485: case TCGETX:
	case TCSETX: case TCSETXW: case TCSETXF: case TIOCGLCKTRMIOS: case TIOCSLCKTRMIOS:
	case TIOCSERGETLSR: case TIOCGICOUNT: case TIOCGEXCL: case TCGETS2: case TCSETS2: case TCSETSW2:
	case TCSETSF2: case TIOCGDEV:
		/* Pointers of 32-bit callers are zero-extended already. */
		return tty_ioctl(file, cmd, (unsigned long)(u32)arg);
	}

	if (tty_paranoia_check(tty, file_inode(file), "tty_ioctl"))
		return -EINVAL;
	/* The 32-bit serial_struct differs from ours: those requests are not offered to 32-bit callers. */
	if (cmd == TIOCSSERIAL || cmd == TIOCGSERIAL)
		return -ENOTTY;
	if (tty->ops->compat_ioctl) {
		retval = (int)tty->ops->compat_ioctl(tty, cmd, arg);
		if (retval != -ENOIOCTLCMD)
			return retval;
	}
	ld = tty_ldisc_ref_wait(tty);
	if (!ld)
		return -EIO;
	if (ld->ops->compat_ioctl)
		retval = ld->ops->compat_ioctl(tty, file, cmd, arg);
	if (retval == -ENOIOCTLCMD && ld->ops->ioctl)
		retval = ld->ops->ioctl(tty, file, cmd, arg);
	tty_ldisc_deref(ld);
	return retval;
}

/* --- file operations and the global devices --------------------------------------------------- */

const struct file_operations tty_fops = {
	.llseek = no_llseek,
	.read = tty_read,
	.write = tty_write,
	.write_iter = tty_write_iter,
	.poll = tty_poll,
	.unlocked_ioctl = tty_ioctl,
	.compat_ioctl = tty_compat_ioctl,
	.open = tty_open,
	.release = tty_release,
	.fasync = tty_fasync,
};

const struct file_operations console_fops = {
	.llseek = no_llseek,
	.read = tty_read,
	.write = redirected_tty_write,
	.write_iter = tty_write_iter,
	.poll = tty_poll,
	.unlocked_ioctl = tty_ioctl,
	.compat_ioctl = tty_compat_ioctl,
	.open = tty_open,
	.release = tty_release,
	.fasync = tty_fasync,
};

const struct file_operations hung_up_tty_fops = {
	.llseek = no_llseek,
	.read = hung_up_tty_read,
	.write = hung_up_tty_write,
	.poll = hung_up_tty_poll,
	.unlocked_ioctl = hung_up_tty_ioctl,
	.compat_ioctl = hung_up_tty_compat_ioctl,
	.release = tty_release,
	.fasync = hung_up_tty_fasync,
};

void tty_default_fops(struct file_operations *fops)
{
	*fops = tty_fops;
}

static struct cdev tty_cdev, console_cdev;

static struct device *consdev;

/*
 * The consoles that print and have a terminal, the preferred one (the list head) last: a
 * virtual console's line shows as its own name, so the first one reads tty0.
 */
static ssize_t show_cons_active(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct console *cs[16];
	int i = 0;
	struct console *c;
	ssize_t count = 0;

	console_lock();
	for_each_console(c) {
		if (!c->device)
			continue;
		if (!c->write)
			continue;
		if ((c->flags & CONF_ENABLED) == 0)
			continue;
		cs[i++] = c;
		if (i >= (int)ARRAY_SIZE(cs))
			break;
	}
	while (i--) {
		int index = cs[i]->index;
		struct tty_driver *drv = cs[i]->device(cs[i], &index);

		/* don't resolve tty0 as some programs depend on it */
		if (drv && (cs[i]->index > 0 || drv->major != TTY_MAJOR))
			count += tty_line_name(drv, index, buf + count);
		else
			count += sprintf(buf + count, "%s%d", cs[i]->name, cs[i]->index);

		count += sprintf(buf + count, "%c", i ? ' ' : '\n');
	}
	console_unlock();
	return count;
}
static DEVICE_ATTR(active, S_IRUGO, show_cons_active, nullptr);

static struct attribute *cons_dev_attrs[] = {
	&dev_attr_active.attr,
	nullptr,
};
ATTRIBUTE_GROUPS(cons_dev);

int __init tty_init(void)
{
	tty_sysctl_init();
	cdev_init(&tty_cdev, &tty_fops);
	if (cdev_add(&tty_cdev, MKDEV(TTYAUX_MAJOR, 0), 1) ||
	    register_chrdev_region(MKDEV(TTYAUX_MAJOR, 0), 1, "/dev/tty") < 0)
		panic("Couldn't register /dev/tty driver\n");

	cdev_init(&console_cdev, &console_fops);
	if (cdev_add(&console_cdev, MKDEV(TTYAUX_MAJOR, 1), 1) ||
	    register_chrdev_region(MKDEV(TTYAUX_MAJOR, 1), 1, "/dev/console") < 0)
		panic("Couldn't register /dev/console driver\n");
	device_create(tty_class, nullptr, MKDEV(TTYAUX_MAJOR, 0), nullptr, "tty");
	consdev = device_create_with_groups(tty_class, nullptr, MKDEV(TTYAUX_MAJOR, 1), nullptr,
					    cons_dev_groups, "console");
	if (IS_ERR(consdev))
		consdev = nullptr;
	return 0;
}

/* /dev/ptmx's class device, made by the pseudo-terminal set-up. */
void tty_create_ptmx_device(void)
{
	device_create(tty_class, nullptr, MKDEV(TTYAUX_MAJOR, 2), nullptr, "ptmx");
}

/* The console list changed: wake pollers of the console device's "active" attribute. */
void console_sysfs_notify(void)
{
	if (consdev)
		sysfs_notify(&consdev->kobj, nullptr, "active");
}
