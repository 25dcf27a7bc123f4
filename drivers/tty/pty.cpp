/*
 * Pseudo-terminals: master/slave pairs whose output is the other side's input. Unix98 pairs are
 * created by opening /dev/ptmx, their slaves live in devpts; legacy BSD pairs (pty/ttyp) exist
 * when pty.legacy_count is positive.
 */
#define MODULE_PARAM_PREFIX "pty."
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/slab.h>
#include <quarn/fs.h>
#include <quarn/file.h>
#include <quarn/cdev.h>
#include <quarn/mount.h>
#include <quarn/path.h>
#include <quarn/cred.h>
#include <quarn/mutex.h>
#include <quarn/uaccess.h>
#include <asm/uaccess.h>
#include <quarn/moduleparam.h>
#include <quarn/sched/signal.h>
#include <quarn/seq_file.h>
#include <quarn/devpts_fs.h>
#include <quarn/tty.h>
#include <quarn/tty_flip.h>
#include <uapi/quarn/fcntl.h>
#include <uapi/quarn/signal.h>
#include <uapi/quarn/poll.h>
#include "tty_internal.h"

#define PTY_BUFFER_LIMIT 8192
#define PTY_MASTER_MAJOR 2
#define PTY_SLAVE_MAJOR 3
#define UNIX98_PTY_MASTER_MAJOR 128
#define UNIX98_PTY_SLAVE_MAJOR 136
#define NR_UNIX98_PTY_MAX (1 << 20)
#define TTYAUX_MAJOR 5

/*
 * Legacy pairs are named pty[p-e][0-f]: 256 names, and that many minors of majors 2 and 3. A
 * larger count would fail the registration and stop the boot, so it is cut to this bound.
 */
#define LEGACY_PTY_MAX 256

static int legacy_count;
module_param_named(legacy_count, legacy_count, int, 0);

static DEFINE_MUTEX(devpts_mutex); /* index allocation, slave lookup and node removal */

static struct tty_driver *ptm_driver;
static struct tty_driver *pts_driver;
static struct tty_driver *pty_driver, *pty_slave_driver;

bool tty_is_pty_master(struct tty_struct *tty)
{
	return tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER;
}

struct tty_struct *tty_pair_get_tty(struct tty_struct *tty)
{
	return tty_is_pty_master(tty) ? tty->link : tty;
}

struct tty_struct *tty_pair_get_pty(struct tty_struct *tty)
{
	return tty_is_pty_master(tty) ? tty : tty->link;
}

static void pty_close(struct tty_struct *tty, struct file *filp)
{
	if (tty->driver->subtype == PTY_TYPE_MASTER) {
		WARN_ON(tty->count > 1);
	} else {
		if (tty_io_error(tty))
			return;
		if (tty->count > 2)
			return;
	}
	set_bit(TTY_IO_ERROR, &tty->flags);
	wake_up_interruptible(&tty->read_wait);
	wake_up_interruptible(&tty->write_wait);
	spin_lock_irq(&tty->ctrl_lock);
	tty->packet = 0;
	spin_unlock_irq(&tty->ctrl_lock);
	/* The other side sees end of file (slave) or EIO (master). */
	if (!tty->link)
		return;
	set_bit(TTY_OTHER_CLOSED, &tty->link->flags);
	wake_up_interruptible(&tty->link->read_wait);
	wake_up_interruptible(&tty->link->write_wait);
	if (tty->driver->subtype == PTY_TYPE_MASTER) {
		set_bit(TTY_OTHER_CLOSED, &tty->flags);
		if (tty->driver == ptm_driver) {
			mutex_lock(&devpts_mutex);
			if (tty->link->driver_data)
				devpts_pty_kill((struct dentry *)tty->link->driver_data);
			mutex_unlock(&devpts_mutex);
		}
		tty_vhangup(tty->link);
	}
}

static void pty_unthrottle(struct tty_struct *tty)
{
	tty_wakeup(tty->link);
	set_bit(TTY_THROTTLED, &tty->flags);
}

static int pty_write(struct tty_struct *tty, const unsigned char *buf, int c)
{
	struct tty_struct *to = tty->link;
	unsigned long flags;

	if (tty->stopped || !c)
		return 0;
	spin_lock_irqsave(&to->port->lock, flags);
	c = tty_insert_flip_string(to->port, buf, (size_t)c);
	spin_unlock_irqrestore(&to->port->lock, flags);
	if (c)
		tty_flip_buffer_push(to->port);
	return c;
}

static int pty_write_room(struct tty_struct *tty)
{
	if (tty->stopped)
		return 0;
	return tty_buffer_space_avail(tty->link->port);
}

static int pty_chars_in_buffer(struct tty_struct *tty)
{
	return 0;
}

static int pty_set_lock(struct tty_struct *tty, user_ptr<int> arg)
{
	int val;
	if (get_user(val, arg))
		return -EFAULT;
	if (val)
		set_bit(TTY_PTY_LOCK, &tty->flags);
	else
		clear_bit(TTY_PTY_LOCK, &tty->flags);
	return 0;
}

static int pty_get_lock(struct tty_struct *tty, user_ptr<int> arg)
{
	int locked = test_bit(TTY_PTY_LOCK, &tty->flags);
	return put_user(locked, arg);
}

static int pty_set_pktmode(struct tty_struct *tty, user_ptr<int> arg)
{
	int pktmode;
	if (get_user(pktmode, arg))
		return -EFAULT;
	spin_lock_irq(&tty->ctrl_lock);
	if (pktmode) {
		if (!tty->packet) {
			tty->link->ctrl_status = 0;
			smp_mb();
			tty->packet = 1;
		}
	} else {
		tty->packet = 0;
	}
	spin_unlock_irq(&tty->ctrl_lock);
	return 0;
}

static int pty_get_pktmode(struct tty_struct *tty, user_ptr<int> arg)
{
	int pktmode = tty->packet;
	return put_user(pktmode, arg);
}

static int pty_signal(struct tty_struct *tty, int sig)
{
	struct pid *pgrp;

	if (sig != SIGINT && sig != SIGQUIT && sig != SIGTSTP)
		return -EINVAL;
	if (tty->link) {
		pgrp = tty_get_pgrp(tty->link);
		if (pgrp)
			kill_pgrp(pgrp, sig, 1);
		put_pid(pgrp);
	}
	return 0;
}

static void pty_flush_buffer(struct tty_struct *tty)
{
	struct tty_struct *to = tty->link;
	if (!to)
		return;
	tty_buffer_flush(to, nullptr);
	if (to->packet) {
		spin_lock_irq(&tty->ctrl_lock);
		tty->ctrl_status |= TIOCPKT_FLUSHWRITE;
		wake_up_interruptible(&to->read_wait);
		spin_unlock_irq(&tty->ctrl_lock);
	}
}

static int pty_open(struct tty_struct *tty, struct file *filp)
{
	if (!tty || !tty->link)
		return -ENODEV;
	if (test_bit(TTY_OTHER_CLOSED, &tty->flags))
		goto out;
	if (test_bit(TTY_PTY_LOCK, &tty->link->flags))
		goto out;
	if (tty->driver->subtype == PTY_TYPE_SLAVE && tty->link->count != 1)
		goto out;

	clear_bit(TTY_IO_ERROR, &tty->flags);
	clear_bit(TTY_OTHER_CLOSED, &tty->link->flags);
	set_bit(TTY_THROTTLED, &tty->flags);
	return 0;
out:
	set_bit(TTY_IO_ERROR, &tty->flags);
	return -EIO;
}

static void pty_set_termios(struct tty_struct *tty, struct ktermios *old_termios)
{
	/* See if packet mode change of state. */
	if (tty->link && tty->link->packet) {
		int extproc = (old_termios->c_lflag & EXTPROC) | L_EXTPROC(tty);
		int old_flow = ((old_termios->c_iflag & IXON) && (old_termios->c_cc[VSTOP] == '\023') &&
				(old_termios->c_cc[VSTART] == '\021'));
		int new_flow = (I_IXON(tty) && STOP_CHAR(tty) == '\023' && START_CHAR(tty) == '\021');
		if ((old_flow != new_flow) || extproc) {
			spin_lock_irq(&tty->ctrl_lock);
			if (old_flow != new_flow) {
				tty->ctrl_status &= ~(TIOCPKT_DOSTOP | TIOCPKT_NOSTOP);
				if (new_flow)
					tty->ctrl_status |= TIOCPKT_DOSTOP;
				else
					tty->ctrl_status |= TIOCPKT_NOSTOP;
			}
			if (extproc)
				tty->ctrl_status |= TIOCPKT_IOCTL;
			spin_unlock_irq(&tty->ctrl_lock);
			wake_up_interruptible(&tty->link->read_wait);
		}
	}
	tty->termios.c_cflag &= ~(CSIZE | PARENB);
	tty->termios.c_cflag |= (CS8 | CREAD);
}

static int pty_resize(struct tty_struct *tty, struct winsize *ws)
{
	struct pid *pgrp, *rpgrp;
	struct tty_struct *pty = tty->link;

	mutex_lock(&tty->winsize_mutex);
	if (!memcmp(ws, &tty->winsize, sizeof(*ws)))
		goto done;

	pgrp = tty_get_pgrp(tty);
	rpgrp = tty_get_pgrp(pty);
	if (pgrp)
		kill_pgrp(pgrp, SIGWINCH, 1);
	if (rpgrp != pgrp && rpgrp)
		kill_pgrp(rpgrp, SIGWINCH, 1);
	put_pid(pgrp);
	put_pid(rpgrp);

	tty->winsize = *ws;
	pty->winsize = *ws;
done:
	mutex_unlock(&tty->winsize_mutex);
	return 0;
}

static void pty_start(struct tty_struct *tty)
{
	unsigned long flags;
	if (tty->link && tty->link->packet) {
		spin_lock_irqsave(&tty->ctrl_lock, flags);
		tty->ctrl_status &= ~TIOCPKT_STOP;
		tty->ctrl_status |= TIOCPKT_START;
		spin_unlock_irqrestore(&tty->ctrl_lock, flags);
		wake_up_interruptible_poll(&tty->link->read_wait, POLLIN);
	}
}

static void pty_stop(struct tty_struct *tty)
{
	unsigned long flags;
	if (tty->link && tty->link->packet) {
		spin_lock_irqsave(&tty->ctrl_lock, flags);
		tty->ctrl_status &= ~TIOCPKT_START;
		tty->ctrl_status |= TIOCPKT_STOP;
		spin_unlock_irqrestore(&tty->ctrl_lock, flags);
		wake_up_interruptible_poll(&tty->link->read_wait, POLLIN);
	}
}

static int pty_common_install(struct tty_driver *driver, struct tty_struct *tty, bool legacy)
{
	struct tty_struct *o_tty;
	struct tty_port *ports[2];
	int idx = tty->index;
	int retval = -ENOMEM;

	/* Opening a slave before its master does not create a pair. */
	if (driver->subtype != PTY_TYPE_MASTER)
		return -EIO;

	ports[0] = (struct tty_port *)kmalloc(sizeof(**ports), GFP_KERNEL);
	ports[1] = (struct tty_port *)kmalloc(sizeof(**ports), GFP_KERNEL);
	if (!ports[0] || !ports[1])
		goto err;
	o_tty = alloc_tty_struct(driver->other, idx);
	if (!o_tty)
		goto err;

	if (legacy) {
		tty_init_termios(tty);
		tty_init_termios(o_tty);
		driver->other->ttys[idx] = o_tty;
		driver->ttys[idx] = tty;
	} else {
		memset(&tty->termios_locked, 0, sizeof(tty->termios_locked));
		tty->termios = driver->init_termios;
		memset(&o_tty->termios_locked, 0, sizeof(tty->termios_locked));
		o_tty->termios = driver->other->init_termios;
	}

	tty_driver_kref_get(driver->other);
	tty->link = o_tty;
	o_tty->link = tty;
	tty_port_init(ports[0]);
	tty_port_init(ports[1]);
	(void)tty_buffer_set_limit(ports[0], PTY_BUFFER_LIMIT);
	(void)tty_buffer_set_limit(ports[1], PTY_BUFFER_LIMIT);
	o_tty->port = ports[0];
	tty->port = ports[1];
	o_tty->port->itty = o_tty;

	tty_driver_kref_get(driver);
	tty->count++;
	o_tty->count++;
	return 0;

err:
	kfree(ports[0]);
	kfree(ports[1]);
	return retval;
}

static void pty_cleanup(struct tty_struct *tty)
{
	tty_port_put(tty->port);
}

static int pty_install(struct tty_driver *driver, struct tty_struct *tty)
{
	return pty_common_install(driver, tty, true);
}

static void pty_remove(struct tty_driver *driver, struct tty_struct *tty)
{
	struct tty_struct *pair = tty->link;
	driver->ttys[tty->index] = nullptr;
	if (pair)
		pair->driver->ttys[pair->index] = nullptr;
}

static int pty_bsd_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg)
{
	switch (cmd) {
	case TIOCSPTLCK:
		return pty_set_lock(tty, user_ptr<int>(arg));
	case TIOCGPTLCK:
		return pty_get_lock(tty, user_ptr<int>(arg));
	case TIOCPKT:
		return pty_set_pktmode(tty, user_ptr<int>(arg));
	case TIOCGPKT:
		return pty_get_pktmode(tty, user_ptr<int>(arg));
	case TIOCSIG:
		return pty_signal(tty, (int)arg);
	case TIOCGPTN:
		return -EINVAL;
	}
	return -ENOIOCTLCMD;
}

static long pty_bsd_compat_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg)
{
	return pty_bsd_ioctl(tty, cmd, arg);
}

static const struct tty_operations master_pty_ops_bsd = {
	.install = pty_install,
	.remove = pty_remove,
	.open = pty_open,
	.close = pty_close,
	.cleanup = pty_cleanup,
	.write = pty_write,
	.write_room = pty_write_room,
	.chars_in_buffer = pty_chars_in_buffer,
	.ioctl = pty_bsd_ioctl,
	.compat_ioctl = pty_bsd_compat_ioctl,
	.unthrottle = pty_unthrottle,
	.flush_buffer = pty_flush_buffer,
	.resize = pty_resize,
};

static const struct tty_operations slave_pty_ops_bsd = {
	.install = pty_install,
	.remove = pty_remove,
	.open = pty_open,
	.close = pty_close,
	.cleanup = pty_cleanup,
	.write = pty_write,
	.write_room = pty_write_room,
	.chars_in_buffer = pty_chars_in_buffer,
	.set_termios = pty_set_termios,
	.unthrottle = pty_unthrottle,
	.stop = pty_stop,
	.start = pty_start,
	.flush_buffer = pty_flush_buffer,
	.resize = pty_resize,
};

/* Names, numbers, raw line settings and operations of a master/slave driver pair. */
static void __init pty_pair_setup(struct tty_driver *master, const char *master_name, int master_major,
				  const struct tty_operations *master_ops, struct tty_driver *slave,
				  const char *slave_name, int slave_major, const struct tty_operations *slave_ops)
{
	master->driver_name = "pty_master";
	master->name = master_name;
	master->major = master_major;
	master->minor_start = 0;
	master->type = TTY_DRIVER_TYPE_PTY;
	master->subtype = PTY_TYPE_MASTER;
	master->init_termios = tty_std_termios;
	master->init_termios.c_iflag = 0;
	master->init_termios.c_oflag = 0;
	master->init_termios.c_cflag = B38400 | CS8 | CREAD;
	master->init_termios.c_lflag = 0;
	master->init_termios.c_ispeed = 38400;
	master->init_termios.c_ospeed = 38400;
	master->other = slave;
	tty_set_operations(master, master_ops);

	slave->driver_name = "pty_slave";
	slave->name = slave_name;
	slave->major = slave_major;
	slave->minor_start = 0;
	slave->type = TTY_DRIVER_TYPE_PTY;
	slave->subtype = PTY_TYPE_SLAVE;
	slave->init_termios = tty_std_termios;
	slave->init_termios.c_cflag = B38400 | CS8 | CREAD;
	slave->init_termios.c_ispeed = 38400;
	slave->init_termios.c_ospeed = 38400;
	slave->other = master;
	tty_set_operations(slave, slave_ops);
}

static void __init legacy_pty_init(void)
{
	struct tty_driver *pty_driver_l, *pty_slave_driver_l;

	if (legacy_count <= 0)
		return;
	if (legacy_count > LEGACY_PTY_MAX) {
		pr_info("pty: legacy_count %d cut to %d\n", legacy_count, LEGACY_PTY_MAX);
		legacy_count = LEGACY_PTY_MAX;
	}

	pty_driver_l = tty_alloc_driver((unsigned)legacy_count,
					TTY_DRIVER_RESET_TERMIOS | TTY_DRIVER_REAL_RAW | TTY_DRIVER_DYNAMIC_ALLOC);
	if (IS_ERR(pty_driver_l))
		panic("Couldn't allocate pty driver");
	pty_slave_driver_l = tty_alloc_driver((unsigned)legacy_count,
					      TTY_DRIVER_RESET_TERMIOS | TTY_DRIVER_REAL_RAW | TTY_DRIVER_DYNAMIC_ALLOC);
	if (IS_ERR(pty_slave_driver_l))
		panic("Couldn't allocate pty slave driver");

	pty_pair_setup(pty_driver_l, "pty", PTY_MASTER_MAJOR, &master_pty_ops_bsd,
		       pty_slave_driver_l, "ttyp", PTY_SLAVE_MAJOR, &slave_pty_ops_bsd);

	if (tty_register_driver(pty_driver_l))
		panic("Couldn't register pty driver");
	if (tty_register_driver(pty_slave_driver_l))
		panic("Couldn't register pty slave driver");
	pty_driver = pty_driver_l;
	pty_slave_driver = pty_slave_driver_l;
}

/* --- Unix98 pairs ----------------------------------------------------------------------------- */

static struct cdev ptmx_cdev;

static int pty_unix98_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg)
{
	switch (cmd) {
	case TIOCSPTLCK:
		return pty_set_lock(tty, user_ptr<int>(arg));
	case TIOCGPTLCK:
		return pty_get_lock(tty, user_ptr<int>(arg));
	case TIOCPKT:
		return pty_set_pktmode(tty, user_ptr<int>(arg));
	case TIOCGPKT:
		return pty_get_pktmode(tty, user_ptr<int>(arg));
	case TIOCGPTN:
		return put_user((unsigned int)tty->index, user_ptr<unsigned int>(arg));
	case TIOCSIG:
		return pty_signal(tty, (int)arg);
	}
	return -ENOIOCTLCMD;
}

static long pty_unix98_compat_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg)
{
	return pty_unix98_ioctl(tty, cmd, cmd == TIOCSIG ? arg : (unsigned long)(u32)arg);
}

static struct tty_struct *ptm_unix98_lookup(struct tty_driver *driver, struct file *file, int idx)
{
	/* Masters are created only through /dev/ptmx. */
	return (struct tty_struct *)ERR_PTR(-EIO);
}

static struct tty_struct *pts_unix98_lookup(struct tty_driver *driver, struct file *file, int idx)
{
	struct tty_struct *tty;
	mutex_lock(&devpts_mutex);
	tty = (struct tty_struct *)devpts_get_priv(file->f_path.dentry);
	mutex_unlock(&devpts_mutex);
	if (!tty)
		tty = (struct tty_struct *)ERR_PTR(-EIO);
	return tty;
}

static int pty_unix98_install(struct tty_driver *driver, struct tty_struct *tty)
{
	return pty_common_install(driver, tty, false);
}

static void pty_unix98_remove(struct tty_driver *driver, struct tty_struct *tty)
{
	struct pts_fs_info *fsi;
	if (tty->driver->subtype == PTY_TYPE_MASTER)
		fsi = (struct pts_fs_info *)tty->driver_data;
	else
		fsi = tty->link ? (struct pts_fs_info *)tty->link->driver_data : nullptr;
	if (fsi) {
		devpts_kill_index(fsi, tty->index);
		devpts_release(fsi);
	}
}

static void pty_show_fdinfo(struct tty_struct *tty, struct seq_file *m)
{
	seq_printf(m, "tty-index:\t%d\n", tty->index);
}

static const struct tty_operations ptm_unix98_ops = {
	.lookup = ptm_unix98_lookup,
	.install = pty_unix98_install,
	.remove = pty_unix98_remove,
	.open = pty_open,
	.close = pty_close,
	.cleanup = pty_cleanup,
	.write = pty_write,
	.write_room = pty_write_room,
	.chars_in_buffer = pty_chars_in_buffer,
	.ioctl = pty_unix98_ioctl,
	.compat_ioctl = pty_unix98_compat_ioctl,
	.unthrottle = pty_unthrottle,
	.flush_buffer = pty_flush_buffer,
	.resize = pty_resize,
	.show_fdinfo = pty_show_fdinfo,
};

static const struct tty_operations pty_unix98_ops = {
	.lookup = pts_unix98_lookup,
	.install = pty_unix98_install,
	.remove = pty_unix98_remove,
	.open = pty_open,
	.close = pty_close,
	.cleanup = pty_cleanup,
	.write = pty_write,
	.write_room = pty_write_room,
	.chars_in_buffer = pty_chars_in_buffer,
	.set_termios = pty_set_termios,
	.unthrottle = pty_unthrottle,
	.stop = pty_stop,
	.start = pty_start,
	.flush_buffer = pty_flush_buffer,
};

int ptm_open_peer(struct file *master, struct tty_struct *tty, int flags)
{
	int fd;
	struct file *filp;
	int retval = -EINVAL;
	struct path path;

	if (tty->driver != ptm_driver)
		return -EIO;
	fd = get_unused_fd_flags((unsigned int)flags);
	if (fd < 0)
		return fd;

	path.mnt = devpts_mntget(master, (struct pts_fs_info *)tty->driver_data);
	if (IS_ERR(path.mnt)) {
		retval = (int)PTR_ERR(path.mnt);
		goto err_put;
	}
	path.dentry = (struct dentry *)tty->link->driver_data;

	filp = dentry_open(&path, flags, current_cred());
	mntput(path.mnt);
	if (IS_ERR(filp)) {
		retval = (int)PTR_ERR(filp);
		goto err_put;
	}
	fd_install((unsigned int)fd, filp);
	return fd;

err_put:
	put_unused_fd((unsigned int)fd);
	return retval;
}

static int ptmx_open(struct inode *inode, struct file *filp)
{
	struct pts_fs_info *fsi;
	struct tty_struct *tty;
	struct dentry *dentry;
	int retval;
	int index;

	nonseekable_open(inode, filp);
	retval = tty_alloc_file(filp);
	if (retval)
		return retval;

	fsi = devpts_acquire(filp);
	if (IS_ERR(fsi)) {
		retval = (int)PTR_ERR(fsi);
		goto out_free_file;
	}

	mutex_lock(&devpts_mutex);
	index = devpts_new_index(fsi);
	mutex_unlock(&devpts_mutex);
	retval = index;
	if (index < 0)
		goto out_put_fsi;

	mutex_lock(&tty_mutex);
	tty = tty_init_dev(ptm_driver, index);
	/* The pair is bound: its index and instance now go with the pair. */
	if (!IS_ERR(tty))
		tty->driver_data = fsi;
	mutex_unlock(&tty_mutex);

	retval = (int)PTR_ERR(tty);
	if (IS_ERR(tty))
		goto out;

	set_bit(TTY_PTY_LOCK, &tty->flags);
	tty_add_file(tty, filp);

	dentry = devpts_pty_new(fsi, index, tty->link);
	if (IS_ERR(dentry)) {
		retval = (int)PTR_ERR(dentry);
		goto err_release;
	}
	tty->link->driver_data = dentry;

	retval = ptm_driver->ops->open(tty, filp);
	if (retval)
		goto err_release;

	tty_unlock(tty);
	return 0;
err_release:
	tty_unlock(tty);
	tty_release(inode, filp);
	return retval;
out:
	devpts_kill_index(fsi, index);
out_put_fsi:
	devpts_release(fsi);
out_free_file:
	tty_free_file(filp);
	return retval;
}

static struct file_operations ptmx_fops;

static void __init unix98_pty_init(void)
{
	ptm_driver = tty_alloc_driver(NR_UNIX98_PTY_MAX, TTY_DRIVER_RESET_TERMIOS | TTY_DRIVER_REAL_RAW |
								 TTY_DRIVER_DYNAMIC_DEV | TTY_DRIVER_DEVPTS_MEM |
								 TTY_DRIVER_DYNAMIC_ALLOC);
	if (IS_ERR(ptm_driver))
		panic("Couldn't allocate Unix98 ptm driver");
	pts_driver = tty_alloc_driver(NR_UNIX98_PTY_MAX, TTY_DRIVER_RESET_TERMIOS | TTY_DRIVER_REAL_RAW |
								 TTY_DRIVER_DYNAMIC_DEV | TTY_DRIVER_DEVPTS_MEM |
								 TTY_DRIVER_DYNAMIC_ALLOC);
	if (IS_ERR(pts_driver))
		panic("Couldn't allocate Unix98 pts driver");

	pty_pair_setup(ptm_driver, "ptm", UNIX98_PTY_MASTER_MAJOR, &ptm_unix98_ops,
		       pts_driver, "pts", UNIX98_PTY_SLAVE_MAJOR, &pty_unix98_ops);

	if (tty_register_driver(ptm_driver))
		panic("Couldn't register Unix98 ptm driver");
	if (tty_register_driver(pts_driver))
		panic("Couldn't register Unix98 pts driver");

	/* Now create the /dev/ptmx special device. */
	tty_default_fops(&ptmx_fops);
	ptmx_fops.open = ptmx_open;

	cdev_init(&ptmx_cdev, &ptmx_fops);
	if (cdev_add(&ptmx_cdev, MKDEV(TTYAUX_MAJOR, 2), 1) ||
	    register_chrdev_region(MKDEV(TTYAUX_MAJOR, 2), 1, "/dev/ptmx") < 0)
		panic("Couldn't register /dev/ptmx driver");
	tty_create_ptmx_device();
}

static int __init pty_init(void)
{
	legacy_pty_init();
	unix98_pty_init();
	return 0;
}
device_initcall(pty_init);
