/*
 * Line disciplines: the registry of discipline operations by number, the per-terminal instance
 * and its references, switching (TIOCSETD), hangup, set-up and release.
 *
 * A reference to a terminal's discipline is the read side of tty->ldisc_sem; changing the
 * discipline takes the write side (tty_ldisc_lock), after setting TTY_LDISC_CHANGING and waking
 * sleepers so that N_TTY readers and writers give their reference back.
 */
#include <quarn/kernel.h>
#include <quarn/slab.h>
#include <quarn/sched.h>
#include <quarn/capability.h>
#include <quarn/jiffies.h>
#include <quarn/timer.h>
#include <quarn/tty.h>
#include <uapi/quarn/poll.h>
#include <quarn/tty_flip.h>
#include "tty_internal.h"

static DEFINE_RAW_SPINLOCK(tty_ldiscs_lock); /* guards tty_ldiscs and every refcount */
static struct tty_ldisc_ops *tty_ldiscs[NR_LDISCS];

int tty_register_ldisc(int disc, struct tty_ldisc_ops *new_ldisc)
{
	unsigned long flags;
	if (disc < N_TTY || disc >= NR_LDISCS)
		return -EINVAL;
	raw_spin_lock_irqsave(&tty_ldiscs_lock, flags);
	tty_ldiscs[disc] = new_ldisc;
	new_ldisc->num = disc;
	new_ldisc->refcount = 0;
	raw_spin_unlock_irqrestore(&tty_ldiscs_lock, flags);
	return 0;
}

int tty_unregister_ldisc(int disc)
{
	unsigned long flags;
	int ret = 0;
	if (disc < N_TTY || disc >= NR_LDISCS)
		return -EINVAL;
	raw_spin_lock_irqsave(&tty_ldiscs_lock, flags);
	if (tty_ldiscs[disc] && tty_ldiscs[disc]->refcount)
		ret = -EBUSY;
	else
		tty_ldiscs[disc] = nullptr;
	raw_spin_unlock_irqrestore(&tty_ldiscs_lock, flags);
	return ret;
}

static struct tty_ldisc_ops *get_ldops(int disc)
{
	unsigned long flags;
	struct tty_ldisc_ops *ldops, *ret;
	raw_spin_lock_irqsave(&tty_ldiscs_lock, flags);
	ret = (struct tty_ldisc_ops *)ERR_PTR(-EINVAL);
	ldops = tty_ldiscs[disc];
	if (ldops) {
		ldops->refcount++;
		ret = ldops;
	}
	raw_spin_unlock_irqrestore(&tty_ldiscs_lock, flags);
	return ret;
}

static void put_ldops(struct tty_ldisc_ops *ldops)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&tty_ldiscs_lock, flags);
	ldops->refcount--;
	raw_spin_unlock_irqrestore(&tty_ldiscs_lock, flags);
}

/*
 * Disciplines are built in: an unregistered number cannot be loaded on demand, so it is
 * refused with -EINVAL.
 */
static struct tty_ldisc *tty_ldisc_get(struct tty_struct *tty, int disc)
{
	if (disc < N_TTY || disc >= NR_LDISCS)
		return (struct tty_ldisc *)ERR_PTR(-EINVAL);
	struct tty_ldisc_ops *ldops = get_ldops(disc);
	if (IS_ERR(ldops))
		return (struct tty_ldisc *)ldops;
	struct tty_ldisc *ld = (struct tty_ldisc *)kmalloc(sizeof(*ld), GFP_KERNEL);
	if (!ld) {
		put_ldops(ldops);
		return (struct tty_ldisc *)ERR_PTR(-ENOMEM);
	}
	ld->ops = ldops;
	ld->tty = tty;
	return ld;
}

static void tty_ldisc_put(struct tty_ldisc *ld)
{
	if (WARN_ON_ONCE(!ld))
		return;
	put_ldops(ld->ops);
	kfree(ld);
}

struct tty_ldisc *tty_ldisc_ref_wait(struct tty_struct *tty)
{
	down_read(&tty->ldisc_sem);
	struct tty_ldisc *ld = tty->ldisc;
	if (!ld)
		up_read(&tty->ldisc_sem);
	return ld;
}

struct tty_ldisc *tty_ldisc_ref(struct tty_struct *tty)
{
	struct tty_ldisc *ld = nullptr;
	if (down_read_trylock(&tty->ldisc_sem)) {
		ld = tty->ldisc;
		if (!ld)
			up_read(&tty->ldisc_sem);
	}
	return ld;
}

void tty_ldisc_deref(struct tty_ldisc *ld)
{
	up_read(&ld->tty->ldisc_sem);
}

/* Takes the write side within timeout jiffies, polling so that readers are never starved. */
static int ldsem_down_write_timeout(struct rw_semaphore *sem, unsigned long timeout)
{
	unsigned long end = jiffies + timeout;
	while (!down_write_trylock(sem)) {
		if (timeout != MAX_SCHEDULE_TIMEOUT && time_after(jiffies, end))
			return 0;
		schedule_timeout_uninterruptible(1);
	}
	return 1;
}

static int __tty_ldisc_lock(struct tty_struct *tty, unsigned long timeout)
{
	return ldsem_down_write_timeout(&tty->ldisc_sem, timeout);
}

int tty_ldisc_lock(struct tty_struct *tty, unsigned long timeout)
{
	/* Readers and writers that would sleep give up their reference (-EAGAIN). */
	set_bit(TTY_LDISC_CHANGING, &tty->flags);
	wake_up_interruptible_all(&tty->read_wait);
	wake_up_interruptible_all(&tty->write_wait);
	if (!__tty_ldisc_lock(tty, timeout)) {
		clear_bit(TTY_LDISC_CHANGING, &tty->flags);
		return -EBUSY;
	}
	set_bit(TTY_LDISC_HALTED, &tty->flags);
	return 0;
}

void tty_ldisc_unlock(struct tty_struct *tty)
{
	clear_bit(TTY_LDISC_HALTED, &tty->flags);
	clear_bit(TTY_LDISC_CHANGING, &tty->flags);
	up_write(&tty->ldisc_sem);
}

/* Locks both sides of a pair; the lower address first so that two lockers cannot deadlock. */
static int tty_ldisc_lock_pair_timeout(struct tty_struct *tty, struct tty_struct *tty2, unsigned long timeout)
{
	if (tty2 && tty < tty2) {
		struct tty_struct *t = tty;
		tty = tty2;
		tty2 = t;
	}
	int ret = tty_ldisc_lock(tty, timeout);
	if (ret)
		return ret;
	if (tty2) {
		ret = tty_ldisc_lock(tty2, timeout);
		if (ret) {
			tty_ldisc_unlock(tty);
			return ret;
		}
	}
	return 0;
}

static void tty_ldisc_lock_pair(struct tty_struct *tty, struct tty_struct *tty2)
{
	(void)tty_ldisc_lock_pair_timeout(tty, tty2, MAX_SCHEDULE_TIMEOUT);
}

static void tty_ldisc_unlock_pair(struct tty_struct *tty, struct tty_struct *tty2)
{
	if (tty)
		tty_ldisc_unlock(tty);
	if (tty2)
		tty_ldisc_unlock(tty2);
}

void tty_ldisc_flush(struct tty_struct *tty)
{
	struct tty_ldisc *ld = tty_ldisc_ref(tty);
	tty_buffer_flush(tty, ld);
	if (ld)
		tty_ldisc_deref(ld);
}

static void tty_set_termios_ldisc(struct tty_struct *tty, int disc)
{
	down_write(&tty->termios_rwsem);
	tty->termios.c_line = (cc_t)disc;
	up_write(&tty->termios_rwsem);
	tty->disc_data = nullptr;
	tty->receive_room = 0;
}

static int tty_ldisc_open(struct tty_struct *tty, struct tty_ldisc *ld)
{
	WARN_ON(test_and_set_bit(TTY_LDISC_OPEN, &tty->flags));
	if (ld->ops->open) {
		int ret = ld->ops->open(tty);
		if (ret)
			clear_bit(TTY_LDISC_OPEN, &tty->flags);
		return ret;
	}
	return 0;
}

static void tty_ldisc_close(struct tty_struct *tty, struct tty_ldisc *ld)
{
	WARN_ON(!test_bit(TTY_LDISC_OPEN, &tty->flags));
	clear_bit(TTY_LDISC_OPEN, &tty->flags);
	if (ld->ops->close)
		ld->ops->close(tty);
}

static int tty_ldisc_failto(struct tty_struct *tty, int ld)
{
	struct tty_ldisc *disc = tty_ldisc_get(tty, ld);
	if (IS_ERR(disc))
		return (int)PTR_ERR(disc);
	tty->ldisc = disc;
	tty_set_termios_ldisc(tty, ld);
	int r = tty_ldisc_open(tty, disc);
	if (r < 0)
		tty_ldisc_put(disc);
	return r;
}

static void tty_ldisc_restore(struct tty_struct *tty, struct tty_ldisc *old)
{
	if (tty_ldisc_failto(tty, old->ops->num) < 0) {
		const char *name = tty_name(tty);
		pr_warn("Falling back ldisc for %s.\n", name);
		if (tty_ldisc_failto(tty, N_TTY) < 0 && tty_ldisc_failto(tty, N_NULL) < 0)
			panic("Couldn't open N_NULL ldisc for %s.", name);
	}
}

int tty_set_ldisc(struct tty_struct *tty, int disc)
{
	if (disc < N_TTY || disc >= NR_LDISCS)
		return -EINVAL;
	struct tty_ldisc *new_ldisc = tty_ldisc_get(tty, disc);
	if (IS_ERR(new_ldisc))
		return (int)PTR_ERR(new_ldisc);

	tty_lock(tty);
	int retval = tty_ldisc_lock(tty, 5 * HZ);
	if (retval) {
		tty_ldisc_put(new_ldisc);
		tty_unlock(tty);
		return retval;
	}

	struct tty_ldisc *old_ldisc = tty->ldisc;
	if (!old_ldisc) {
		retval = -EIO;
		goto out;
	}
	if (old_ldisc->ops->num == disc)
		goto out;
	if (test_bit(TTY_HUPPED, &tty->flags)) {
		retval = -EIO;
		goto out;
	}

	tty_ldisc_close(tty, old_ldisc);
	tty->ldisc = new_ldisc;
	tty_set_termios_ldisc(tty, disc);
	retval = tty_ldisc_open(tty, new_ldisc);
	if (retval < 0) {
		tty_ldisc_put(new_ldisc);
		tty_ldisc_restore(tty, old_ldisc);
	}
	if (tty->ldisc->ops->num != old_ldisc->ops->num && tty->ops->set_ldisc) {
		down_read(&tty->termios_rwsem);
		tty->ops->set_ldisc(tty);
		up_read(&tty->termios_rwsem);
	}
	/* The instance not in use is dropped below. */
	new_ldisc = old_ldisc;
out:
	tty_ldisc_unlock(tty);
	tty_buffer_restart_work(tty->port);
	tty_ldisc_put(new_ldisc);
	tty_unlock(tty);
	return retval;
}

static void tty_ldisc_kill(struct tty_struct *tty)
{
	if (!tty->ldisc)
		return;
	tty_ldisc_close(tty, tty->ldisc);
	tty_ldisc_put(tty->ldisc);
	tty->ldisc = nullptr;
}

static void tty_reset_termios(struct tty_struct *tty)
{
	down_write(&tty->termios_rwsem);
	tty->termios = tty->driver->init_termios;
	tty->termios.c_ispeed = tty_termios_input_baud_rate(&tty->termios);
	tty->termios.c_ospeed = tty_termios_baud_rate(&tty->termios);
	up_write(&tty->termios_rwsem);
}

int tty_ldisc_reinit(struct tty_struct *tty, int disc)
{
	if (disc < N_TTY || disc >= NR_LDISCS)
		return -EINVAL;
	struct tty_ldisc *ld = tty_ldisc_get(tty, disc);
	if (IS_ERR(ld))
		return (int)PTR_ERR(ld);
	if (tty->ldisc) {
		tty_ldisc_close(tty, tty->ldisc);
		tty_ldisc_put(tty->ldisc);
	}
	tty->ldisc = ld;
	tty_set_termios_ldisc(tty, disc);
	int retval = tty_ldisc_open(tty, tty->ldisc);
	if (retval) {
		tty_ldisc_put(tty->ldisc);
		tty->ldisc = nullptr;
	}
	return retval;
}

void tty_ldisc_hangup(struct tty_struct *tty, bool reinit)
{
	struct tty_ldisc *ld = tty_ldisc_ref(tty);
	if (ld) {
		if (ld->ops->flush_buffer)
			ld->ops->flush_buffer(tty);
		tty_driver_flush_buffer(tty);
		if (test_bit(TTY_DO_WRITE_WAKEUP, &tty->flags) && ld->ops->write_wakeup)
			ld->ops->write_wakeup(tty);
		if (ld->ops->hangup)
			ld->ops->hangup(tty);
		tty_ldisc_deref(ld);
	}
	wake_up_interruptible_poll(&tty->write_wait, POLLOUT);
	wake_up_interruptible_poll(&tty->read_wait, POLLIN);

	(void)tty_ldisc_lock(tty, MAX_SCHEDULE_TIMEOUT);

	if (tty->driver->flags & TTY_DRIVER_RESET_TERMIOS)
		tty_reset_termios(tty);

	if (tty->ldisc) {
		if (reinit) {
			if (tty_ldisc_reinit(tty, tty->termios.c_line) < 0 && tty_ldisc_reinit(tty, N_TTY) < 0)
				WARN_ON(tty_ldisc_reinit(tty, N_NULL) < 0);
		} else {
			tty_ldisc_kill(tty);
		}
	}
	tty_ldisc_unlock(tty);
}

int tty_ldisc_setup(struct tty_struct *tty, struct tty_struct *o_tty)
{
	int retval = tty_ldisc_open(tty, tty->ldisc);
	if (retval)
		return retval;
	if (o_tty) {
		/* The other side's discipline runs under its own lock. */
		retval = tty_ldisc_open(o_tty, o_tty->ldisc);
		if (retval) {
			tty_ldisc_close(tty, tty->ldisc);
			return retval;
		}
	}
	return 0;
}

void tty_ldisc_release(struct tty_struct *tty)
{
	struct tty_struct *o_tty = tty->link;
	tty_ldisc_lock_pair(tty, o_tty);
	tty_ldisc_kill(tty);
	if (o_tty)
		tty_ldisc_kill(o_tty);
	tty_ldisc_unlock_pair(tty, o_tty);
	/* The dying terminals stay halted: no flip-buffer work may feed them. */
	set_bit(TTY_LDISC_HALTED, &tty->flags);
	if (o_tty)
		set_bit(TTY_LDISC_HALTED, &o_tty->flags);
}

int tty_ldisc_init(struct tty_struct *tty)
{
	struct tty_ldisc *ld = tty_ldisc_get(tty, N_TTY);
	if (IS_ERR(ld))
		return (int)PTR_ERR(ld);
	tty->ldisc = ld;
	return 0;
}

void tty_ldisc_deinit(struct tty_struct *tty)
{
	if (tty->ldisc)
		tty_ldisc_put(tty->ldisc);
	tty->ldisc = nullptr;
}

/* --- N_NULL: drops input, refuses reads and writes --------------------------------------------- */

static int n_null_open(struct tty_struct *)
{
	return 0;
}

static void n_null_close(struct tty_struct *)
{
}

static ssize_t n_null_read(struct tty_struct *, struct file *, user_ptr<char>, size_t)
{
	return -EOPNOTSUPP;
}

static ssize_t n_null_write(struct tty_struct *, struct file *, const unsigned char *, size_t)
{
	return -EOPNOTSUPP;
}

static void n_null_receivebuf(struct tty_struct *, const unsigned char *, const char *, int)
{
}

static struct tty_ldisc_ops null_ldisc = {
	.magic = TTY_LDISC_MAGIC,
	.name = "n_null",
	.open = n_null_open,
	.close = n_null_close,
	.read = n_null_read,
	.write = n_null_write,
	.receive_buf = n_null_receivebuf,
};

void tty_ldisc_null_init(void)
{
	BUG_ON(tty_register_ldisc(N_NULL, &null_ldisc));
}
