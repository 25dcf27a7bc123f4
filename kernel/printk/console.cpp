/*
 * Consoles: the registered list, the console lock and its hand-over between printers, printing
 * every stored record in order, replay to new consoles, and the boot-console hand-over.
 *
 * Lock order: console_sem before logbuf_lock; console_owner_lock is taken without logbuf_lock.
 */
#define pr_fmt(fmt) "printk: " fmt
#define MODULE_PARAM_PREFIX "printk."

#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/string.h>
#include <quarn/sched.h>
#include <quarn/moduleparam.h>
#include <quarn/cpumask.h>
#include <quarn/semaphore.h>
#include <asm/sections.h>
#include <asm/processor.h>
#include "internal.h"
#include <quarn/console.h>
#include <quarn/tty.h>

/* Guarded by console_sem: the list, the flags changed here, exclusive_console, the buffers. */
struct console *console_drivers;
static int nr_ext_console_drivers;
static struct console *exclusive_console;
static u64 exclusive_console_stop_seq;   /* guarded by logbuf_lock */
static bool has_preferred;

/* Guarded by logbuf_lock. */
u64 console_seq;
u32 console_idx;

bool console_suspend_enabled = true;
module_param_named(console_suspend, console_suspend_enabled, bool, 0644);
int ignore_console_lock_warning;

static int console_locked, console_suspended;
static int console_may_schedule;

/* Hand-over of the console lock from a printing context to one waiting printk caller. */
static DEFINE_RAW_SPINLOCK(console_owner_lock);
static struct task_struct *console_owner;
static bool console_waiter;

/* --- the console semaphore --------------------------------------------------------------------- */

/* A counting semaphore of one: the holder may print and change the console list. */
static DEFINE_SEMAPHORE(console_sem);

/* A printk from inside the semaphore operation goes to the safe buffer. */
static bool down_trylock_console_sem(void)
{
	unsigned long flags;
	printk_safe_enter_irqsave(flags);
	bool ok = !down_trylock(&console_sem);
	printk_safe_exit_irqrestore(flags);
	return ok;
}

/* Sleeps: a holder that slept on this CPU must get it back to release the lock. */
static void down_console_sem(void)
{
	down(&console_sem);
}

static void up_console_sem(void)
{
	unsigned long flags;
	printk_safe_enter_irqsave(flags);
	up(&console_sem);
	printk_safe_exit_irqrestore(flags);
}

void console_lock(void)
{
	down_console_sem();
	if (console_suspended)
		return;
	console_locked = 1;
	console_may_schedule = 1;
}

int console_trylock(void)
{
	if (!down_trylock_console_sem())
		return 0;
	if (console_suspended) {
		up_console_sem();
		return 0;
	}
	console_locked = 1;
	console_may_schedule = 0;
	return 1;
}

int is_console_locked(void)
{
	return console_locked;
}

void console_conditional_schedule(void)
{
	if (console_may_schedule)
		cond_resched();
}

/* --- hand-over ------------------------------------------------------------------------------- */

static void console_lock_spinning_enable(void)
{
	raw_spin_lock(&console_owner_lock);
	console_owner = current;
	raw_spin_unlock(&console_owner_lock);
}

/* True when a waiter took over the semaphore: the caller must stop printing at once. */
static bool console_lock_spinning_disable_and_check(void)
{
	raw_spin_lock(&console_owner_lock);
	bool waiter = READ_ONCE(console_waiter);
	console_owner = nullptr;
	raw_spin_unlock(&console_owner_lock);
	if (!waiter)
		return false;
	WRITE_ONCE(console_waiter, false);
	return true;
}

int console_trylock_spinning(void)
{
	if (console_trylock())
		return 1;

	unsigned long flags;
	printk_safe_enter_irqsave(flags);
	raw_spin_lock(&console_owner_lock);
	struct task_struct *owner = READ_ONCE(console_owner);
	bool waiter = READ_ONCE(console_waiter);
	/* One spinner at most, and never the printing task itself (a printk from a driver). */
	bool spin = !waiter && owner && owner != current;
	if (spin)
		WRITE_ONCE(console_waiter, true);
	raw_spin_unlock(&console_owner_lock);

	if (!spin) {
		printk_safe_exit_irqrestore(flags);
		return 0;
	}
	while (READ_ONCE(console_waiter))
		cpu_relax();
	printk_safe_exit_irqrestore(flags);
	/* The owner handed the semaphore over without releasing it. */
	return 1;
}

/* --- printing ---------------------------------------------------------------------------------- */

/* Until start-up marks the boot CPU on line the masks are empty: that CPU counts as on line. */
static bool printk_cpu_online(void)
{
	return !num_online_cpus() || cpu_online(raw_smp_processor_id());
}

static bool have_callable_console(void)
{
	struct console *con;
	for_each_console(con)
		if ((con->flags & CONF_ENABLED) && (con->flags & CONF_ANYCPU))
			return true;
	return false;
}

static bool can_use_console(void)
{
	return printk_cpu_online() || have_callable_console();
}

static bool suppress_message_printing(int level)
{
	return level >= console_loglevel && !ignore_loglevel;
}

/* Caller holds console_sem, interrupts are off and the context is printk-safe. */
static void call_console_drivers(const char *ext_text, size_t ext_len, const char *text, size_t len)
{
	struct console *con;
	for_each_console(con) {
		if (exclusive_console && con != exclusive_console)
			continue;
		if (!(con->flags & CONF_ENABLED) || !con->write)
			continue;
		if (!printk_cpu_online() && !(con->flags & CONF_ANYCPU))
			continue;
		if (con->flags & CONF_EXTENDED)
			con->write(con, ext_text, (unsigned int)ext_len);
		else
			con->write(con, text, (unsigned int)len);
	}
}

void console_unlock(void)
{
	static char ext_text[CONSOLE_EXT_LOG_MAX];
	static char text[LOG_LINE_MAX + PREFIX_MAX];
	struct log_ring *r = &main_log.ring;
	unsigned long flags;

	if (console_suspended) {
		up_console_sem();
		return;
	}

	bool do_cond_resched = console_may_schedule;
again:
	console_may_schedule = 0;

	if (!can_use_console()) {
		console_locked = 0;
		up_console_sem();
		return;
	}

	for (;;) {
		size_t ext_len = 0, len = 0;

		printk_safe_enter_irqsave(flags);
		raw_spin_lock(&logbuf_lock);
		if (console_seq < r->log_first_seq) {
			len = scnprintf(text, sizeof(text), "** %llu printk messages dropped **\n",
					(unsigned long long)(r->log_first_seq - console_seq));
			console_seq = r->log_first_seq;
			console_idx = r->log_first_idx;
		}

		struct printk_log *msg = nullptr;
		while (console_seq != r->log_next_seq) {
			msg = r->log_from_idx(console_idx);
			if (!suppress_message_printing(msg->level))
				break;
			/* Below the console level: skip without rendering. */
			console_idx = r->log_next(console_idx);
			console_seq++;
			msg = nullptr;
		}
		if (!msg)
			break;  /* logbuf_lock still held */

		/* A replay is over once it reaches what the other consoles had printed. */
		if (exclusive_console && console_seq >= exclusive_console_stop_seq)
			exclusive_console = nullptr;

		len += msg_print_text(msg, console_msg_format & MSG_FORMAT_SYSLOG, printk_time,
				      text + len, sizeof(text) - len);
		if (nr_ext_console_drivers) {
			ext_len = msg_print_ext_header(ext_text, sizeof(ext_text), msg, console_seq);
			ext_len += msg_print_ext_body(ext_text + ext_len, sizeof(ext_text) - ext_len,
						      log_dict(msg), msg->dict_len, log_text(msg),
						      msg->text_len);
		}
		console_idx = r->log_next(console_idx);
		console_seq++;
		raw_spin_unlock(&logbuf_lock);

		console_lock_spinning_enable();
		call_console_drivers(ext_text, ext_len, text, len);
		if (console_lock_spinning_disable_and_check()) {
			printk_safe_exit_irqrestore(flags);
			return;
		}
		printk_safe_exit_irqrestore(flags);
		if (do_cond_resched)
			cond_resched();
	}

	console_locked = 0;
	raw_spin_unlock(&logbuf_lock);
	up_console_sem();

	/* A record stored after the loop ended but before the release must not wait for the next. */
	raw_spin_lock(&logbuf_lock);
	bool retry = console_seq != r->log_next_seq;
	raw_spin_unlock(&logbuf_lock);
	printk_safe_exit_irqrestore(flags);

	if (retry && console_trylock())
		goto again;
}

void console_unblank(void)
{
	if (oops_in_progress) {
		if (!down_trylock_console_sem())
			return;
	} else {
		console_lock();
	}
	console_locked = 1;
	console_may_schedule = 0;
	struct console *c;
	for_each_console(c)
		if ((c->flags & CONF_ENABLED) && c->unblank)
			c->unblank();
	console_unlock();
}

/* On panic the other CPUs are stopped: print even when someone else holds the lock. */
void console_flush_on_panic(enum con_flush_mode mode)
{
	(void)console_trylock();
	console_may_schedule = 0;
	if (mode == CONSOLE_REPLAY_ALL) {
		logbuf_guard guard;
		console_seq = main_log.ring.log_first_seq;
		console_idx = main_log.ring.log_first_idx;
	}
	console_unlock();
}

struct tty_driver *console_device(int *index)
{
	struct tty_driver *driver = nullptr;
	struct console *c;
	console_lock();
	for_each_console(c) {
		if (!c->device)
			continue;
		driver = c->device(c, index);
		if (driver)
			break;
	}
	console_unlock();
	return driver;
}

void console_stop(struct console *console)
{
	console_lock();
	console->flags &= ~CONF_ENABLED;
	console_unlock();
}

void console_start(struct console *console)
{
	console_lock();
	console->flags |= CONF_ENABLED;
	console_unlock();
}

void suspend_console(void)
{
	if (!console_suspend_enabled)
		return;
	pr_info("Suspending console(s) (use no_console_suspend to debug)\n");
	console_lock();
	console_suspended = 1;
	up_console_sem();
}

void resume_console(void)
{
	if (!console_suspend_enabled)
		return;
	down_console_sem();
	console_suspended = 0;
	console_unlock();
}

/* --- registration ------------------------------------------------------------------------------ */

/* Enable newcon if a console= entry names it; the entry chosen last also makes it preferred. */
static void try_enable_from_cmdline(struct console *newcon)
{
	for (int i = 0; i < MAX_CMDLINECONSOLES && console_cmdline[i].name[0]; i++) {
		struct console_cmdline *c = &console_cmdline[i];
		if (!newcon->match || newcon->match(newcon, c->name, c->index, c->options) != 0) {
			if (strcmp(c->name, newcon->name) != 0)
				continue;
			if (newcon->index >= 0 && newcon->index != c->index)
				continue;
			if (newcon->index < 0)
				newcon->index = (short)c->index;
			if (newcon->setup && newcon->setup(newcon, c->options) != 0)
				return;
		}
		newcon->flags |= CONF_ENABLED;
		if (i == preferred_console) {
			newcon->flags |= CONF_TTYDEV;
			has_preferred = true;
		}
		return;
	}
}

void register_console(struct console *newcon)
{
	struct console *bcon = nullptr, *con;

	for_each_console(con) {
		if (WARN(con == newcon, "console '%s%d' already registered\n", con->name, con->index))
			return;
	}

	if (console_drivers && (newcon->flags & CONF_BOOT)) {
		for_each_console(bcon) {
			if (!(bcon->flags & CONF_BOOT)) {
				pr_info("Too late to register bootconsole %s%d\n", newcon->name, newcon->index);
				return;
			}
		}
	}

	if (console_drivers && (console_drivers->flags & CONF_BOOT))
		bcon = console_drivers;

	if (!has_preferred || bcon || !console_drivers)
		has_preferred = preferred_console >= 0;

	/* Without any console= choice the first console with a tty device becomes preferred. */
	if (!has_preferred) {
		if (newcon->index < 0)
			newcon->index = 0;
		if (!newcon->setup || newcon->setup(newcon, nullptr) == 0) {
			newcon->flags |= CONF_ENABLED;
			if (newcon->device) {
				newcon->flags |= CONF_TTYDEV;
				has_preferred = true;
			}
		}
	}

	try_enable_from_cmdline(newcon);

	if (!(newcon->flags & CONF_ENABLED))
		return;

	/* A real console replacing a boot console does not print the log a second time. */
	if (bcon && (newcon->flags & (CONF_TTYDEV | CONF_BOOT)) == CONF_TTYDEV)
		newcon->flags &= ~CONF_REPLAY;

	console_lock();
	if ((newcon->flags & CONF_TTYDEV) || !console_drivers) {
		newcon->next = console_drivers;
		console_drivers = newcon;
		if (newcon->next)
			newcon->next->flags &= ~CONF_TTYDEV;
	} else {
		newcon->next = console_drivers->next;
		console_drivers->next = newcon;
	}
	if (newcon->flags & CONF_EXTENDED)
		nr_ext_console_drivers++;

	if (newcon->flags & CONF_REPLAY) {
		/* The new console alone prints from the syslog position until it has caught up. */
		logbuf_guard guard;
		exclusive_console = newcon;
		exclusive_console_stop_seq = console_seq;
		console_seq = syslog_seq;
		console_idx = syslog_idx;
	}
	console_unlock();
	console_sysfs_notify();

	pr_info("%sconsole [%s%d] enabled\n", (newcon->flags & CONF_BOOT) ? "boot" : "", newcon->name,
		newcon->index);

	if (bcon && (newcon->flags & (CONF_TTYDEV | CONF_BOOT)) == CONF_TTYDEV && !keep_bootcon) {
		for_each_console(bcon)
			if (bcon->flags & CONF_BOOT)
				unregister_console(bcon);
	}
}

int unregister_console(struct console *console)
{
	pr_info("%sconsole [%s%d] disabled\n", (console->flags & CONF_BOOT) ? "boot" : "", console->name,
		console->index);

	int res = 1;
	console_lock();
	if (console_drivers == console) {
		console_drivers = console->next;
		res = 0;
	} else if (console_drivers) {
		for (struct console *b = console_drivers, *a = b->next; a; b = a, a = b->next) {
			if (a == console) {
				b->next = a->next;
				res = 0;
				break;
			}
		}
	}
	if (!res && (console->flags & CONF_EXTENDED))
		nr_ext_console_drivers--;
	/* The preferred console's flag moves to the new head. */
	if (console_drivers && (console->flags & CONF_TTYDEV))
		console_drivers->flags |= CONF_TTYDEV;
	console->flags &= ~CONF_ENABLED;
	if (exclusive_console == console)
		exclusive_console = nullptr;
	console_unlock();
	console_sysfs_notify();
	return res;
}

/* --- start-up ---------------------------------------------------------------------------------- */

void __init console_init(void)
{
	n_tty_init();
	for (initcall_entry_t *ce = __con_initcall_start; ce < __con_initcall_end; ce++) {
		initcall_t call = initcall_from_entry(ce);
		call();
	}
}

static bool in_init_memory(const void *p)
{
	return (const char *)p >= __init_begin && (const char *)p < __init_end;
}

/* Boot consoles that live in memory freed after boot must go before it is freed. */
static int __init printk_late_init(void)
{
	struct console *con;
	for_each_console(con) {
		if (!(con->flags & CONF_BOOT))
			continue;
		if (in_init_memory(con) || in_init_memory((const void *)con->write) ||
		    in_init_memory((const void *)con->read) || in_init_memory((const void *)con->device) ||
		    in_init_memory((const void *)con->unblank) || in_init_memory(con->data)) {
			pr_warn("bootconsole [%s%d] uses init memory and must be disabled even before the real one is ready\n",
				con->name, con->index);
			unregister_console(con);
		}
	}
	/* Printing kept back while a CPU was off line is resumed by the hot-plug states, with them. */
	return 0;
}
late_initcall(printk_late_init);
