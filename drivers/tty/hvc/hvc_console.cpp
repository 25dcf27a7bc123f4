/*
 * The hypervisor console framework. Every back end channel becomes a terminal whose output is
 * buffered per terminal and pushed by writers and by the polling thread "khvcd"; input is polled
 * by that thread, or on the back end's interrupt. The first 16 terminals can also serve as the
 * kernel console "hvc", and a back end may claim a console slot before any terminal exists.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/sched.h>
#include <quarn/kthread.h>
#include <quarn/freezer.h>
#include <quarn/jiffies.h>
#include <quarn/mutex.h>
#include <quarn/atomic.h>
#include <quarn/interrupt.h>
#include <quarn/console.h>
#include <quarn/sysrq.h>
#include <quarn/tty.h>
#include <quarn/tty_driver.h>
#include <quarn/tty_flip.h>
#include <quarn/hvc_console.h>

#define HVC_MINOR 0
#define N_OUTBUF 16
#define N_INBUF 16
#define __ALIGNED__ __attribute__((__aligned__(sizeof(long))))
#define MIN_TIMEOUT 10
#define MAX_TIMEOUT 2000
#define HVC_ATOMIC_READ_MAX 128
#define NO_POLL_CHAR 0x00ff0000U

struct tty_driver *hvc_driver;
static struct task_struct *hvc_task;

/* Picks up late kicks after list walks but before schedule(). */
static int hvc_kicked;

/* hvc_init is triggered from hvc_alloc, i.e. only when we actually have a terminal. */
static atomic_t hvc_needs_init = ATOMIC_INIT(-1);

static int hvc_init(void);

/* Adds 1 unless the value is 0; true when it added. */
static bool hvc_inc_not_zero(atomic_t *v)
{
	int c = atomic_read(v);
	do {
		if (c == 0)
			return false;
	} while (!atomic_try_cmpxchg(v, &c, c + 1));
	return true;
}

static LIST_HEAD(hvc_structs);
/* Protects the list of hvc_structs and the console slot tables. */
static DEFINE_MUTEX(hvc_structs_mutex);

/* This value is used to assign a tty->index value to a hvc_struct without a console slot. */
static int last_hvc = -1;

/* Console slots: the channel and the back end of each (channel -1: free). */
static int vtermnos[MAX_NR_HVC_CONSOLES] = { -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1 };
static const struct hv_ops *cons_ops[MAX_NR_HVC_CONSOLES];

static unsigned int timeout = MIN_TIMEOUT;
static int sysrq_pressed;

/* The terminal with this index, with a port reference, or none. */
static struct hvc_struct *hvc_get_by_index(int index)
{
	struct hvc_struct *hp;
	unsigned long flags;

	mutex_lock(&hvc_structs_mutex);
	list_for_each_entry(hp, &hvc_structs, next) {
		spin_lock_irqsave(&hp->lock, flags);
		if (hp->index == index) {
			tty_port_get(&hp->port);
			spin_unlock_irqrestore(&hp->lock, flags);
			mutex_unlock(&hvc_structs_mutex);
			return hp;
		}
		spin_unlock_irqrestore(&hp->lock, flags);
	}
	hp = nullptr;
	mutex_unlock(&hvc_structs_mutex);
	return hp;
}

static int __hvc_flush(const struct hv_ops *ops, u32 vtermno, bool wait)
{
	if (wait)
		might_sleep();
	if (ops->flush)
		return ops->flush(vtermno, wait);
	return 0;
}

static int hvc_console_flush(const struct hv_ops *ops, u32 vtermno)
{
	return __hvc_flush(ops, vtermno, false);
}

static int hvc_flush(struct hvc_struct *hp)
{
	return __hvc_flush(hp->ops, hp->vtermno, true);
}

/* Console output: LF goes out as CR LF, in chunks of N_OUTBUF bytes. */
static void hvc_console_print(struct console *co, const char *b, unsigned int count)
{
	char c[N_OUTBUF] __ALIGNED__;
	unsigned int i = 0, n = 0;
	int r, donecr = 0, index = co->index;

	/* Console messages for a slot without a channel are dropped. */
	if (index < 0 || index >= MAX_NR_HVC_CONSOLES)
		return;
	if (vtermnos[index] == -1)
		return;

	while (count > 0 || i > 0) {
		if (count > 0 && i < sizeof(c)) {
			if (b[n] == '\n' && !donecr) {
				c[i++] = '\r';
				donecr = 1;
			} else {
				c[i++] = b[n++];
				donecr = 0;
				--count;
			}
		} else {
			r = cons_ops[index]->put_chars((u32)vtermnos[index], c, (int)i);
			if (r <= 0) {
				/* throw away characters on error but spin in case of -EAGAIN */
				if (r != -EAGAIN) {
					i = 0;
				} else {
					hvc_console_flush(cons_ops[index], (u32)vtermnos[index]);
				}
			} else if (r > 0) {
				i -= (unsigned int)r;
				if (i > 0)
					memmove(c, c + r, i);
			}
		}
	}
	hvc_console_flush(cons_ops[index], (u32)vtermnos[index]);
}

static struct tty_driver *hvc_console_device(struct console *c, int *index)
{
	if (c->index < 0 || c->index >= MAX_NR_HVC_CONSOLES || vtermnos[c->index] == -1)
		return nullptr;
	*index = c->index;
	return hvc_driver;
}

static int hvc_console_setup(struct console *co, char *options)
{
	if (co->index < 0 || co->index >= MAX_NR_HVC_CONSOLES)
		return -ENODEV;
	if (vtermnos[co->index] == -1)
		return -ENODEV;
	return 0;
}

static struct console hvc_console = {
	.name = "hvc",
	.write = hvc_console_print,
	.device = hvc_console_device,
	.setup = hvc_console_setup,
	.flags = CONF_REPLAY,
	.index = -1,
};

/* Registers the console as soon as the slot the console= option chose has a channel. */
static void hvc_check_console(int index)
{
	if (hvc_console.flags & CONF_ENABLED)
		return;
	if (index == hvc_console.index)
		register_console(&hvc_console);
}

static int __init hvc_console_init(void)
{
	register_console(&hvc_console);
	return 0;
}
console_initcall(hvc_console_init);

int hvc_instantiate(u32 vtermno, int index, const struct hv_ops *ops)
{
	struct hvc_struct *hp;

	if (index < 0 || index >= MAX_NR_HVC_CONSOLES)
		return -1;
	if (vtermnos[index] != -1)
		return -1;

	/* make sure no tty has been registered in this index */
	hp = hvc_get_by_index(index);
	if (hp) {
		tty_port_put(&hp->port);
		return -1;
	}

	vtermnos[index] = (int)vtermno;
	cons_ops[index] = ops;

	/* check if we need to re-register the kernel console */
	hvc_check_console(index);
	return 0;
}

/* Wake the sleeping khvcd */
void hvc_kick(void)
{
	WRITE_ONCE(hvc_kicked, 1);
	if (hvc_task)
		wake_up_process(hvc_task);
}

static void hvc_unthrottle(struct tty_struct *tty)
{
	hvc_kick();
}

static int hvc_install(struct tty_driver *driver, struct tty_struct *tty)
{
	struct hvc_struct *hp;
	int rc;

	/* Auto increments kref reference if found. */
	hp = hvc_get_by_index(tty->index);
	if (!hp)
		return -ENODEV;
	tty->driver_data = hp;
	rc = tty_port_install(&hp->port, driver, tty);
	if (rc)
		tty_port_put(&hp->port);
	return rc;
}

/* The tty layer calls this when a terminal is opened. */
static int hvc_open(struct tty_struct *tty, struct file *filp)
{
	struct hvc_struct *hp = (struct hvc_struct *)tty->driver_data;
	unsigned long flags;
	int rc = 0;

	spin_lock_irqsave(&hp->port.lock, flags);
	/* Check and then increment for fast path open. */
	if (hp->port.count++ > 0) {
		spin_unlock_irqrestore(&hp->port.lock, flags);
		hvc_kick();
		return 0;
	}
	spin_unlock_irqrestore(&hp->port.lock, flags);

	tty_port_tty_set(&hp->port, tty);

	if (hp->ops->notifier_add)
		rc = hp->ops->notifier_add(hp, hp->data);

	/*
	 * If the notifier fails we return an error. The tty layer will call hvc_close() after a
	 * failed open but we don't want to clean up there so we'll clean up here.
	 */
	if (rc) {
		printk(KERN_ERR "hvc_open: request_irq failed with rc %d.\n", rc);
	} else {
		/* We are ready... raise DTR/RTS */
		if ((tty->termios.c_cflag & CBAUD) && hp->ops->dtr_rts)
			hp->ops->dtr_rts(hp, 1);
		tty_port_set_initialized(&hp->port, true);
	}

	/* Force wakeup of the polling thread */
	hvc_kick();
	return rc;
}

static void hvc_close(struct tty_struct *tty, struct file *filp)
{
	struct hvc_struct *hp = (struct hvc_struct *)tty->driver_data;
	unsigned long flags;

	if (filp && tty_hung_up_p(filp))
		return;
	if (!hp)
		return;

	spin_lock_irqsave(&hp->port.lock, flags);
	if (--hp->port.count == 0) {
		spin_unlock_irqrestore(&hp->port.lock, flags);
		/* We are done with the tty pointer now. */
		tty_port_tty_set(&hp->port, nullptr);

		if (!tty_port_initialized(&hp->port))
			return;

		if (C_HUPCL(tty))
			if (hp->ops->dtr_rts)
				hp->ops->dtr_rts(hp, 0);

		if (hp->ops->notifier_del)
			hp->ops->notifier_del(hp, hp->data);

		/* cancel pending tty resize work */
		cancel_work_sync(&hp->tty_resize);

		/*
		 * Chain calls chars_in_buffer() and returns immediately if there is no buffered
		 * data otherwise sleeps on a wait queue waking periodically to check
		 * chars_in_buffer().
		 */
		tty_wait_until_sent(tty, 2);
		tty_port_set_initialized(&hp->port, false);
	} else {
		if (hp->port.count < 0)
			printk(KERN_ERR "hvc_close %X: oops, count is %d\n", hp->vtermno, hp->port.count);
		spin_unlock_irqrestore(&hp->port.lock, flags);
	}
}

static void hvc_cleanup(struct tty_struct *tty)
{
	struct hvc_struct *hp = (struct hvc_struct *)tty->driver_data;
	tty_port_put(&hp->port);
}

static void hvc_hangup(struct tty_struct *tty)
{
	struct hvc_struct *hp = (struct hvc_struct *)tty->driver_data;
	unsigned long flags;

	if (!hp)
		return;

	/* cancel pending tty resize work */
	cancel_work_sync(&hp->tty_resize);

	spin_lock_irqsave(&hp->port.lock, flags);
	/*
	 * The hangup may come after the last close, when the count is already 0: then nothing
	 * is left to undo.
	 */
	if (hp->port.count <= 0) {
		spin_unlock_irqrestore(&hp->port.lock, flags);
		return;
	}
	hp->port.count = 0;
	spin_unlock_irqrestore(&hp->port.lock, flags);
	tty_port_tty_set(&hp->port, nullptr);

	spin_lock_irqsave(&hp->lock, flags);
	hp->n_outbuf = 0;
	spin_unlock_irqrestore(&hp->lock, flags);

	if (hp->ops->notifier_hangup)
		hp->ops->notifier_hangup(hp, hp->data);
}

/*
 * Push buffered characters whether they were just recently buffered or waiting on a blocked
 * hypervisor. Call this function with hp->lock held.
 */
static int hvc_push(struct hvc_struct *hp)
{
	int n;

	n = hp->ops->put_chars(hp->vtermno, hp->outbuf, hp->n_outbuf);
	if (n <= 0) {
		if (n == 0 || n == -EAGAIN) {
			hp->do_wakeup = 1;
			return 0;
		}
		/* throw away output on error; this happens when there is no session connected
		 * to the vterm. */
		hp->n_outbuf = 0;
	} else {
		hp->n_outbuf -= n;
	}
	if (hp->n_outbuf > 0)
		memmove(hp->outbuf, hp->outbuf + n, (size_t)hp->n_outbuf);
	else
		hp->do_wakeup = 1;
	return n;
}

static int hvc_write(struct tty_struct *tty, const unsigned char *buf, int count)
{
	struct hvc_struct *hp = (struct hvc_struct *)tty->driver_data;
	unsigned long flags;
	int rsize, written = 0;

	/* This write was probably executed during a tty close. */
	if (!hp)
		return -EPIPE;

	/* Writes racing with the last close find the count at 0. */
	if (hp->port.count <= 0)
		return -EIO;

	while (count > 0) {
		int ret = 0;

		spin_lock_irqsave(&hp->lock, flags);
		rsize = hp->outbuf_size - hp->n_outbuf;
		if (rsize) {
			if (rsize > count)
				rsize = count;
			memcpy(hp->outbuf + hp->n_outbuf, buf, (size_t)rsize);
			count -= rsize;
			buf += rsize;
			hp->n_outbuf += rsize;
			written += rsize;
		}
		if (hp->n_outbuf > 0)
			ret = hvc_push(hp);
		spin_unlock_irqrestore(&hp->lock, flags);

		if (!ret)
			break;

		if (count) {
			if (hp->n_outbuf > 0)
				hvc_flush(hp);
			cond_resched();
		}
	}

	/* Racy, but harmless, kick thread if there is still pending data. */
	if (hp->n_outbuf)
		hvc_kick();

	return written;
}

/* Applies a window size the back end reported. */
static void hvc_set_winsz(struct work_struct *work)
{
	struct hvc_struct *hp = container_of(work, struct hvc_struct, tty_resize);
	unsigned long hvc_flags;
	struct tty_struct *tty;
	struct winsize ws;

	tty = tty_port_tty_get(&hp->port);
	if (!tty)
		return;

	spin_lock_irqsave(&hp->lock, hvc_flags);
	ws = hp->ws;
	spin_unlock_irqrestore(&hp->lock, hvc_flags);

	tty_do_resize(tty, &ws);
	tty_kref_put(tty);
}

static int hvc_write_room(struct tty_struct *tty)
{
	struct hvc_struct *hp = (struct hvc_struct *)tty->driver_data;
	if (!hp)
		return 0;
	return hp->outbuf_size - hp->n_outbuf;
}

static int hvc_chars_in_buffer(struct tty_struct *tty)
{
	struct hvc_struct *hp = (struct hvc_struct *)tty->driver_data;
	if (!hp)
		return 0;
	return hp->n_outbuf;
}

static int __hvc_poll(struct hvc_struct *hp, bool may_sleep)
{
	struct tty_struct *tty;
	int i, n, count, poll_mask = 0;
	char buf[N_INBUF] __ALIGNED__;
	unsigned long flags;
	int read_total = 0;
	int written_total = 0;

	spin_lock_irqsave(&hp->lock, flags);

	/* Push pending writes */
	if (hp->n_outbuf > 0)
		written_total = hvc_push(hp);

	/* Reschedule us if still some write pending */
	if (hp->n_outbuf > 0) {
		poll_mask |= HVC_POLL_WRITE;
		/* If hvc_push() was not able to write, sleep a few msecs */
		timeout = (written_total) ? 0 : MIN_TIMEOUT;
	}

	if (may_sleep) {
		spin_unlock_irqrestore(&hp->lock, flags);
		cond_resched();
		spin_lock_irqsave(&hp->lock, flags);
	}

	/* No tty attached, just skip */
	tty = tty_port_tty_get(&hp->port);
	if (tty == nullptr)
		goto bail;

	/* Now check if we can get data (are we throttled ?) */
	if (tty_throttled(tty))
		goto out;

	/* If we aren't notifier driven and aren't throttled, we always request a reschedule */
	if (!hp->irq_requested)
		poll_mask |= HVC_POLL_READ;

read_again:
	/* Read data if any */
	count = tty_buffer_request_room(&hp->port, N_INBUF);

	/* If flip is full, just reschedule a later read */
	if (count == 0) {
		poll_mask |= HVC_POLL_READ;
		goto out;
	}

	n = hp->ops->get_chars(hp->vtermno, buf, count);
	if (n <= 0) {
		/* Hangup the tty when disconnected from host */
		if (n == -EPIPE) {
			spin_unlock_irqrestore(&hp->lock, flags);
			tty_hangup(tty);
			spin_lock_irqsave(&hp->lock, flags);
		} else if (n == -EAGAIN) {
			/* Some back-ends can only ensure a certain min num of bytes read, which
			 * may be > 'count'. Let the tty clear the flip buff to make room. */
			poll_mask |= HVC_POLL_READ;
		}
		goto out;
	}

	for (i = 0; i < n; ++i) {
		/* Handle the SysRq hack: Ctrl-O starts it on the console terminal. */
		if (hp->index == hvc_console.index) {
			/* Here is the SysRq hack */
			if (buf[i] == '\x0f') { /* ^O */
				/* if ^O is pressed again, reset sysrq_pressed and flip ^O char */
				sysrq_pressed = !sysrq_pressed;
				if (sysrq_pressed)
					continue;
			} else if (sysrq_pressed) {
				handle_sysrq(buf[i]);
				sysrq_pressed = 0;
				continue;
			}
		}
		tty_insert_flip_char(&hp->port, (unsigned char)buf[i], 0);
	}
	read_total += n;

	if (may_sleep) {
		/* Keep going until the flip is full */
		spin_unlock_irqrestore(&hp->lock, flags);
		cond_resched();
		spin_lock_irqsave(&hp->lock, flags);
		goto read_again;
	} else if (read_total < HVC_ATOMIC_READ_MAX) {
		/* Break and defer if it's a large read in atomic */
		goto read_again;
	}

	/* Latency break, schedule another poll immediately. */
	poll_mask |= HVC_POLL_READ;

out:
	/* Wakeup write queue if necessary */
	if (hp->do_wakeup) {
		hp->do_wakeup = 0;
		tty_wakeup(tty);
	}
bail:
	spin_unlock_irqrestore(&hp->lock, flags);

	if (read_total) {
		/* Activity is occurring, so reset the polling backoff value to a minimum for
		 * performance. */
		timeout = MIN_TIMEOUT;
		tty_flip_buffer_push(&hp->port);
	}
	tty_kref_put(tty);

	return poll_mask;
}

int hvc_poll(struct hvc_struct *hp)
{
	return __hvc_poll(hp, false);
}

void __hvc_resize(struct hvc_struct *hp, struct winsize ws)
{
	hp->ws = ws;
	schedule_work(&hp->tty_resize);
}

/*
 * This kthread is either polling or interrupt driven. This is determined by calling
 * hvc_poll() which determines whether a console will be polled or not.
 */
static int khvcd(void *unused)
{
	int poll_mask;
	struct hvc_struct *hp;

	set_freezable();
	do {
		poll_mask = 0;
		WRITE_ONCE(hvc_kicked, 0);
		try_to_freeze();
		wmb();
		mutex_lock(&hvc_structs_mutex);
		list_for_each_entry(hp, &hvc_structs, next) {
			poll_mask |= __hvc_poll(hp, true);
			cond_resched();
		}
		mutex_unlock(&hvc_structs_mutex);

		if (READ_ONCE(hvc_kicked))
			continue;

		set_current_state(TASK_INTERRUPTIBLE);
		if (!READ_ONCE(hvc_kicked) && !kthread_should_stop()) {
			if (poll_mask == 0) {
				schedule();
			} else {
				unsigned long j_timeout;

				if (timeout < MAX_TIMEOUT)
					timeout += (timeout >> 6) + 1;

				/* We don't use msleep_interruptible(): a kick wakes the thread. */
				j_timeout = msecs_to_jiffies(timeout) + 1;
				schedule_timeout_interruptible((long)j_timeout);
			}
		}
		__set_current_state(TASK_RUNNING);
	} while (!kthread_should_stop());

	return 0;
}

static int hvc_tiocmget(struct tty_struct *tty)
{
	struct hvc_struct *hp = (struct hvc_struct *)tty->driver_data;
	if (!hp || !hp->ops->tiocmget)
		return -EINVAL;
	return hp->ops->tiocmget(hp);
}

static int hvc_tiocmset(struct tty_struct *tty, unsigned int set, unsigned int clear)
{
	struct hvc_struct *hp = (struct hvc_struct *)tty->driver_data;
	if (!hp || !hp->ops->tiocmset)
		return -EINVAL;
	return hp->ops->tiocmset(hp, set, clear);
}

static int hvc_poll_init(struct tty_driver *driver, int line, char *options)
{
	return 0;
}

static int hvc_poll_get_char(struct tty_driver *driver, int line)
{
	struct tty_struct *tty = driver->ttys[0];
	struct hvc_struct *hp = tty ? (struct hvc_struct *)tty->driver_data : nullptr;
	char ch;

	if (!hp)
		return (int)NO_POLL_CHAR;
	int n = hp->ops->get_chars(hp->vtermno, &ch, 1);
	if (n <= 0)
		return (int)NO_POLL_CHAR;
	return (unsigned char)ch;
}

static void hvc_poll_put_char(struct tty_driver *driver, int line, char ch)
{
	struct tty_struct *tty = driver->ttys[0];
	struct hvc_struct *hp = tty ? (struct hvc_struct *)tty->driver_data : nullptr;
	int n;

	if (!hp)
		return;
	do {
		n = hp->ops->put_chars(hp->vtermno, &ch, 1);
	} while (n <= 0);
}

static const struct tty_operations hvc_ops = {
	.install = hvc_install,
	.open = hvc_open,
	.close = hvc_close,
	.cleanup = hvc_cleanup,
	.write = hvc_write,
	.write_room = hvc_write_room,
	.chars_in_buffer = hvc_chars_in_buffer,
	.unthrottle = hvc_unthrottle,
	.hangup = hvc_hangup,
	.tiocmget = hvc_tiocmget,
	.tiocmset = hvc_tiocmset,
	.poll_init = hvc_poll_init,
	.poll_get_char = hvc_poll_get_char,
	.poll_put_char = hvc_poll_put_char,
};

static void hvc_port_destruct(struct tty_port *port)
{
	struct hvc_struct *hp = container_of(port, struct hvc_struct, port);
	unsigned long flags;

	mutex_lock(&hvc_structs_mutex);
	spin_lock_irqsave(&hp->lock, flags);
	list_del(&hp->next);
	spin_unlock_irqrestore(&hp->lock, flags);
	mutex_unlock(&hvc_structs_mutex);
	kfree(hp);
}

static const struct tty_port_operations hvc_port_ops = {
	.destruct = hvc_port_destruct,
};

struct hvc_struct *hvc_alloc(u32 vtermno, int data, const struct hv_ops *ops, int outbuf_size)
{
	struct hvc_struct *hp;
	int i;

	/* We wait until a driver actually comes along */
	if (hvc_inc_not_zero(&hvc_needs_init)) {
		int err = hvc_init();
		if (err)
			return (struct hvc_struct *)ERR_PTR(err);
	}

	hp = (struct hvc_struct *)kzalloc(ALIGN(sizeof(*hp), sizeof(long)) + (size_t)outbuf_size, GFP_KERNEL);
	if (!hp)
		return (struct hvc_struct *)ERR_PTR(-ENOMEM);

	hp->vtermno = vtermno;
	hp->data = data;
	hp->ops = ops;
	hp->outbuf_size = outbuf_size;
	hp->outbuf = &((char *)hp)[ALIGN(sizeof(*hp), sizeof(long))];

	tty_port_init(&hp->port);
	hp->port.ops = &hvc_port_ops;

	INIT_WORK(&hp->tty_resize, hvc_set_winsz);
	spin_lock_init(&hp->lock);
	mutex_lock(&hvc_structs_mutex);

	/*
	 * find index to use: if we have a console slot for this channel and ops, it is ours,
	 * else the first free slot, else an index past the console slots.
	 */
	for (i = 0; i < MAX_NR_HVC_CONSOLES; i++)
		if (vtermnos[i] == (int)hp->vtermno && cons_ops[i] == hp->ops)
			break;

	if (i >= MAX_NR_HVC_CONSOLES) {
		/* find 'empty' slot for console */
		for (i = 0; i < MAX_NR_HVC_CONSOLES && vtermnos[i] != -1; i++) {
		}
		/* no matching slot, just use a counter */
		if (i == MAX_NR_HVC_CONSOLES)
			i = ++last_hvc + MAX_NR_HVC_CONSOLES;
	}

	hp->index = i;
	if (i < MAX_NR_HVC_CONSOLES) {
		cons_ops[i] = ops;
		vtermnos[i] = (int)vtermno;
	}

	list_add_tail(&hp->next, &hvc_structs);
	mutex_unlock(&hvc_structs_mutex);

	/* check if we need to re-register the kernel console */
	hvc_check_console(i);

	return hp;
}

int hvc_remove(struct hvc_struct *hp)
{
	unsigned long flags;
	struct tty_struct *tty;

	tty = tty_port_tty_get(&hp->port);

	console_lock();
	spin_lock_irqsave(&hp->lock, flags);
	if (hp->index < MAX_NR_HVC_CONSOLES) {
		vtermnos[hp->index] = -1;
		cons_ops[hp->index] = nullptr;
	}
	/* Don't whack hp->irq because tty_hangup() will need to free the irq. */
	spin_unlock_irqrestore(&hp->lock, flags);
	console_unlock();

	/*
	 * We 'put' the instance that was grabbed when the kref instance was initialized using
	 * kref_init(). Let the last holder of this kref cause it to be removed, which will
	 * probably be the tty_vhangup below.
	 */
	tty_port_put(&hp->port);

	/* This function call will auto chain call hvc_hangup. */
	if (tty) {
		tty_vhangup(tty);
		tty_kref_put(tty);
	}
	return 0;
}

/* Driver initialization: called as soon as someone uses hvc_alloc(). */
static int hvc_init(void)
{
	struct tty_driver *drv;
	int err;

	/* We need more than hvc_count adapters due to hotplug additions. */
	drv = tty_alloc_driver(HVC_ALLOC_TTY_ADAPTERS, TTY_DRIVER_REAL_RAW | TTY_DRIVER_RESET_TERMIOS);
	if (IS_ERR(drv)) {
		err = (int)PTR_ERR(drv);
		goto out;
	}

	drv->driver_name = "hvc";
	drv->name = "hvc";
	drv->major = HVC_MAJOR;
	drv->minor_start = HVC_MINOR;
	drv->type = TTY_DRIVER_TYPE_SYSTEM;
	drv->init_termios = tty_std_termios;
	tty_set_operations(drv, &hvc_ops);

	/* Always start the kthread because there can be hotplug vty adapters added later. */
	hvc_task = kthread_run(khvcd, nullptr, "khvcd");
	if (IS_ERR(hvc_task)) {
		printk(KERN_ERR "Couldn't create kthread for console.\n");
		err = (int)PTR_ERR(hvc_task);
		hvc_task = nullptr;
		goto put_tty;
	}

	err = tty_register_driver(drv);
	if (err) {
		printk(KERN_ERR "Couldn't register hvc console driver\n");
		goto stop_thread;
	}

	/* Make sure tty is fully registered before allowing it to be found by hvc_console_device. */
	smp_mb();
	hvc_driver = drv;
	return 0;

stop_thread:
	kthread_stop(hvc_task);
	hvc_task = nullptr;
put_tty:
	tty_driver_kref_put(drv);
out:
	return err;
}
