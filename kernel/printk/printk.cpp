/*
 * printk: formats a message, takes its level and continuation marker from the prefix, joins
 * continuation fragments of one caller into one record, stores it and drives the consoles.
 */
#define pr_fmt(fmt) "printk: " fmt
#define MODULE_PARAM_PREFIX "printk."

#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/string.h>
#include <quarn/sched.h>
#include <quarn/moduleparam.h>
#include <quarn/sched/clock.h>
#include <quarn/ratelimit.h>
#include <quarn/delay.h>
#include <quarn/irq_work.h>
#include <asm/processor.h>
#include "internal.h"
#include <quarn/nmi.h>

int console_printk[4] = {
	CONSOLE_LOGLEVEL_DEFAULT,
	MESSAGE_LOGLEVEL_DEFAULT,
	CONSOLE_LOGLEVEL_MIN,
	CONSOLE_LOGLEVEL_DEFAULT,
};

bool printk_time = true;
module_param_named(time, printk_time, bool, 0644);

bool ignore_loglevel;
module_param(ignore_loglevel, bool, 0644);

/* Set by panic: from then on every message is discarded. */
int suppress_printk;
int printk_delay_msec;

/* Set once the per-CPU printk data exists; gates every queued piece of deferred work. */
bool __printk_percpu_data_ready;

bool printk_percpu_data_ready(void)
{
	return __printk_percpu_data_ready;
}

/*
 * Who writes: the task's process id, or 0x80000000 + the CPU in NMI context. Fragments of
 * different callers never join into one line.
 */
u32 printk_caller_id(void)
{
	if (this_cpu_read(printk_context) & PRINTK_NMI_CONTEXT_MASK)
		return 0x80000000u + (u32)raw_smp_processor_id();
	return (u32)task_pid_nr(current);
}

/* --- continuation lines ------------------------------------------------------------------------ */

static void cont_flush(struct log_state *s)
{
	struct printk_cont *c = &s->cont;
	if (!c->len)
		return;
	s->ring.log_store(c->facility, c->level, c->flags, c->ts_nsec, nullptr, 0, c->buf, (u16)c->len);
	c->len = 0;
}

static bool cont_add(struct log_state *s, u32 caller_id, int facility, int level, u8 flags,
		     const char *text, size_t len)
{
	struct printk_cont *c = &s->cont;
	/* A line too long for the buffer is stored in pieces. */
	if (c->len + len > sizeof(c->buf)) {
		cont_flush(s);
		return false;
	}
	if (!c->len) {
		c->facility = (u8)facility;
		c->level = (u8)level;
		c->caller_id = caller_id;
		c->ts_nsec = local_clock();
		c->flags = flags;
	}
	memcpy(c->buf + c->len, text, len);
	c->len += len;
	if (flags & LOG_NEWLINE) {
		c->flags |= LOG_NEWLINE;
		cont_flush(s);
	}
	return true;
}

static size_t log_output(struct log_state *s, u32 caller_id, int facility, int level, u8 lflags,
			 const char *dict, size_t dictlen, const char *text, size_t text_len)
{
	struct printk_cont *c = &s->cont;
	if (c->len) {
		if (c->caller_id == caller_id && (lflags & LOG_CONT)) {
			if (cont_add(s, caller_id, facility, level, lflags, text, text_len))
				return text_len;
		}
		cont_flush(s);
	}

	if (!text_len && (lflags & LOG_CONT))
		return 0;

	if (!(lflags & LOG_NEWLINE)) {
		if (cont_add(s, caller_id, facility, level, lflags, text, text_len))
			return text_len;
	}

	return s->ring.log_store(facility, level, lflags, 0, dict, (u16)min(dictlen, (size_t)U16_MAX),
				 text, (u16)text_len);
}

int vprintk_store_in(struct log_state *s, u32 caller_id, int facility, int level, const char *dict,
		     size_t dictlen, const char *fmt, va_list args)
{
	char *text = s->textbuf;
	size_t text_len = vscnprintf(text, sizeof(s->textbuf), fmt, args);
	u8 lflags = 0;

	if (text_len && text[text_len - 1] == '\n') {
		text_len--;
		lflags |= LOG_NEWLINE;
	}

	/* Only kernel messages carry level prefixes; /dev/kmsg writers give a facility. */
	if (facility == 0) {
		int kern_level;
		while (text_len >= 2 && (kern_level = printk_get_level(text)) != 0) {
			switch (kern_level) {
			case '0' ... '7':
				if (level == LOGLEVEL_DEFAULT)
					level = kern_level - '0';
				break;
			case 'c':
				lflags |= LOG_CONT;
				break;
			}
			text_len -= 2;
			text += 2;
		}
	}

	if (level == LOGLEVEL_DEFAULT)
		level = default_message_loglevel;
	if (dict)
		lflags |= LOG_NEWLINE;

	return (int)log_output(s, caller_id, facility, level, lflags, dict, dictlen, text, text_len);
}

/* Caller holds logbuf_lock. */
int vprintk_store(int facility, int level, const char *dict, size_t dictlen, const char *fmt,
		  va_list args)
{
	return vprintk_store_in(&main_log, printk_caller_id(), facility, level, dict, dictlen, fmt, args);
}

/* --- delays ------------------------------------------------------------------------------------ */

extern volatile unsigned long jiffies;

static unsigned int boot_delay; /* milliseconds per message during boot */
static u64 loops_per_msec;
extern unsigned long preset_lpj;

static int __init boot_delay_setup(char *str)
{
	unsigned long lpj = preset_lpj ? preset_lpj : 1000000;
	loops_per_msec = (u64)lpj / 1000 * 250;
	int v = 0;
	if (str)
		get_option(&str, &v);
	boot_delay = v > 10 * 1000 || v < 0 ? 0 : (unsigned int)v;
	pr_debug("boot_delay: %u, preset_lpj: %ld, lpj: %lu, HZ: %d, loops_per_msec: %llu\n",
		 boot_delay, (long)preset_lpj, lpj, 250, (unsigned long long)loops_per_msec);
	return 0;
}
early_param("boot_delay", boot_delay_setup);

static bool suppress_message_printing(int level)
{
	return level >= console_loglevel && !ignore_loglevel;
}

static void boot_delay_msec(int level)
{
	if (boot_delay == 0 || system_state >= SYSTEM_RUNNING || suppress_message_printing(level))
		return;
	/* Pause iterations at the preset delay-loop rate, or until the time has passed. */
	u64 k = loops_per_msec * boot_delay;
	unsigned long timeout = jiffies + DIV_ROUND_UP((unsigned long)boot_delay * 250, 1000);
	while (k) {
		k--;
		cpu_relax();
		if ((long)(jiffies - timeout) > 0)
			break;
		touch_nmi_watchdog();
	}
}

static void printk_delay(void)
{
	for (int i = 0; i < printk_delay_msec; i++) {
		mdelay(1);
		touch_nmi_watchdog();
	}
}

/* --- the entry points -------------------------------------------------------------------------- */

extern "C" int vprintk_emit(int facility, int level, const char *dict, size_t dictlen,
			    const char *fmt, va_list args)
{
	if (unlikely(suppress_printk))
		return 0;

	bool in_sched = false;
	if (level == LOGLEVEL_SCHED) {
		level = LOGLEVEL_DEFAULT;
		in_sched = true;
	} else {
		printk_run_deferred_work();
	}

	boot_delay_msec(level);
	printk_delay();

	int printed_len;
	bool completed;
	{
		logbuf_guard guard;
		u64 seq_before = main_log.ring.log_next_seq;
		printed_len = vprintk_store(facility, level, dict, dictlen, fmt, args);
		completed = main_log.ring.log_next_seq != seq_before;
	}

	if (completed && !in_sched) {
		if (console_trylock_spinning())
			console_unlock();
	}
	if (completed)
		wake_up_klogd();
	return printed_len;
}

int vprintk_default(const char *fmt, va_list args)
{
	return vprintk_emit(0, LOGLEVEL_DEFAULT, nullptr, 0, fmt, args);
}

extern "C" int vprintk(const char *fmt, va_list args)
{
	return vprintk_func(fmt, args);
}

extern "C" int printk(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int r = vprintk_func(fmt, args);
	va_end(args);
	return r;
}

/* --- deferred work ------------------------------------------------------------------------------ */

#define PRINTK_PENDING_WAKEUP 0x01
#define PRINTK_PENDING_OUTPUT 0x02

static DEFINE_PER_CPU(int, printk_pending);

/* Log readers (/dev/kmsg, syslog) sleep on the log's wait queue. */
static bool log_readers_waiting(void)
{
	return waitqueue_active(&log_wait);
}

static void printk_set_pending(int bits)
{
	unsigned long flags;
	local_irq_save(flags);
	this_cpu_write(printk_pending, this_cpu_read(printk_pending) | bits);
	local_irq_restore(flags);
}

static void wake_up_klogd_work_func(void)
{
	unsigned long flags;
	local_irq_save(flags);
	int pending = this_cpu_read(printk_pending);
	this_cpu_write(printk_pending, 0);
	local_irq_restore(flags);
	if (pending & PRINTK_PENDING_OUTPUT) {
		if (console_trylock())
			console_unlock();
	}
	if (pending & PRINTK_PENDING_WAKEUP)
		wake_up_interruptible(&log_wait);
}

static void wake_up_klogd_irq_work(struct irq_work *work)
{
	(void)work;
	wake_up_klogd_work_func();
}

/* Runs on the CPU that queued it, at its next interrupt or tick. */
static DEFINE_PER_CPU(struct irq_work, wake_up_klogd_work) = IRQ_WORK_INIT_LAZY(wake_up_klogd_irq_work);

void wake_up_klogd(void)
{
	if (!printk_percpu_data_ready())
		return;
	if (log_readers_waiting()) {
		printk_set_pending(PRINTK_PENDING_WAKEUP);
		irq_work_queue(this_cpu_ptr(&wake_up_klogd_work));
	}
}

void defer_console_output(void)
{
	if (!printk_percpu_data_ready())
		return;
	printk_set_pending(PRINTK_PENDING_OUTPUT);
	irq_work_queue(this_cpu_ptr(&wake_up_klogd_work));
}

/*
 * The deferred work and the safe-buffer flushes also run at the start of this CPU's next
 * printk, if their interrupt work has not run by then.
 */
void printk_run_deferred_work(void)
{
	if (!printk_percpu_data_ready())
		return;
	if (this_cpu_read(printk_context))
		return;
	if (printk_safe_pending())
		printk_safe_flush_this_cpu();
	if (this_cpu_read(printk_pending))
		wake_up_klogd_work_func();
}

extern "C" int vprintk_deferred(const char *fmt, va_list args)
{
	int r = vprintk_emit(0, LOGLEVEL_SCHED, nullptr, 0, fmt, args);
	defer_console_output();
	return r;
}

extern "C" int printk_deferred(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int r = vprintk_deferred(fmt, args);
	va_end(args);
	return r;
}

/* --- rate limits ------------------------------------------------------------------------------- */

DEFINE_RATELIMIT_STATE(printk_ratelimit_state, 5 * 250, 10);

int __printk_ratelimit(const char *func)
{
	return ___ratelimit(&printk_ratelimit_state, func);
}

bool printk_timed_ratelimit(unsigned long *caller_jiffies, unsigned int interval_msecs)
{
	unsigned long now = jiffies;
	unsigned long interval = DIV_ROUND_UP((unsigned long)interval_msecs * 250, 1000);
	unsigned long elapsed = now - *caller_jiffies;
	if (*caller_jiffies && elapsed <= interval)
		return false;
	*caller_jiffies = now;
	return true;
}

/* --- options ----------------------------------------------------------------------------------- */

static int __init ignore_loglevel_setup(char *str)
{
	ignore_loglevel = true;
	pr_info("debug: ignoring loglevel setting.\n");
	return 0;
}
early_param("ignore_loglevel", ignore_loglevel_setup);
