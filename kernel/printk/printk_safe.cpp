/*
 * Safe and NMI printk buffers: where taking logbuf_lock could deadlock (inside the log's own
 * locks, in NMI handlers) messages go into small per-CPU buffers without any lock and move
 * into the main log later.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/string.h>
#include <quarn/atomic.h>
#include <quarn/cpumask.h>
#include <quarn/panic.h>
#include <quarn/irq_work.h>
#include "internal.h"

#define SAFE_LOG_BUF_LEN 8160

struct printk_safe_seq_buf {
	atomic_t len;          /* bytes used; text is published before len */
	atomic_t message_lost; /* messages refused for lack of space */
	struct irq_work work;  /* flushes this buffer on its CPU; set up by printk_safe_init */
	char buffer[SAFE_LOG_BUF_LEN];
};

static DEFINE_PER_CPU(struct printk_safe_seq_buf, safe_print_seq);
static DEFINE_PER_CPU(struct printk_safe_seq_buf, nmi_print_seq);

/* Bits 0-29: nested safe sections; bit 30: NMI messages go straight to the log; bit 31: NMI. */
DEFINE_PER_CPU(int, printk_context);

/* Serialises the flushes of every CPU's buffers, so their lines never interleave. */
static DEFINE_RAW_SPINLOCK(safe_read_lock);

/* Before printk_safe_init the work items are not set up: the text waits for its first flush. */
static void queue_flush_work(struct printk_safe_seq_buf *s)
{
	if (printk_percpu_data_ready())
		irq_work_queue(&s->work);
}

/* Append without a lock; a concurrent flush that empties the buffer makes us start over. */
static __printf(2, 0) int printk_safe_log_store(struct printk_safe_seq_buf *s, const char *fmt,
						va_list args)
{
	for (;;) {
		int len = atomic_read(&s->len);
		if (len >= (int)sizeof(s->buffer) - 1) {
			atomic_inc(&s->message_lost);
			queue_flush_work(s);
			return 0;
		}
		/* Read the text after the reset that emptied the buffer. */
		if (!len)
			smp_rmb();

		va_list ap;
		va_copy(ap, args);
		int add = vscnprintf(s->buffer + len, sizeof(s->buffer) - len, fmt, ap);
		va_end(ap);
		if (!add)
			return 0;

		if (atomic_cmpxchg(&s->len, len, len + add) != len)
			continue;
		queue_flush_work(s);
		return add;
	}
}

static void printk_safe_flush_line(const char *text, int len)
{
	/* printk_deferred: the level prefix is honoured and no console driver is called from here. */
	printk_deferred("%.*s", len, text);
}

void printk_safe_flush_text(const char *start, int len)
{
	const char *c = start, *end = start + len;
	bool header = true;

	while (c < end) {
		if (*c == '\n') {
			printk_safe_flush_line(start, (int)(c - start + 1));
			start = ++c;
			header = true;
			continue;
		}
		/* A level prefix inside a line starts a new message. */
		if (c + 1 < end && printk_get_level(c)) {
			if (header) {
				c = printk_skip_level(c);
				continue;
			}
			printk_safe_flush_line(start, (int)(c - start));
			start = c++;
			header = true;
			continue;
		}
		header = false;
		c++;
	}

	/* Complete a partial line so it does not merge with the next record of the main log. */
	if (start < end && !header) {
		static const char newline[] = KERN_CONT "\n";
		printk_safe_flush_line(start, (int)(end - start));
		printk_safe_flush_line(newline, (int)strlen(newline));
	}
}

static void report_message_lost(struct printk_safe_seq_buf *s)
{
	int lost = atomic_xchg(&s->message_lost, 0);
	if (lost)
		printk_deferred("Lost %d message(s)!\n", lost);
}

static void __printk_safe_flush(struct printk_safe_seq_buf *s)
{
	raw_spin_irqsave_guard guard(&safe_read_lock);
	int i = 0;

	for (;;) {
		int len = atomic_read(&s->len);
		if ((i && i >= len) || len > (int)sizeof(s->buffer)) {
			static const char msg[] = "printk_safe_flush: internal error\n";
			printk_safe_flush_line(msg, (int)strlen(msg));
			len = 0;
		}
		if (!len)
			break;
		smp_rmb();
		printk_safe_flush_text(s->buffer + i, len - i);
		i = len;
		/* New text arrived meanwhile: pass it on before emptying the buffer. */
		if (atomic_cmpxchg(&s->len, len, 0) == len)
			break;
	}
	report_message_lost(s);
}

void printk_safe_flush(void)
{
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		__printk_safe_flush(per_cpu_ptr(&nmi_print_seq, cpu));
		__printk_safe_flush(per_cpu_ptr(&safe_print_seq, cpu));
	}
}

bool printk_safe_pending(void)
{
	const struct printk_safe_seq_buf *nmi = this_cpu_ptr(&nmi_print_seq);
	const struct printk_safe_seq_buf *safe = this_cpu_ptr(&safe_print_seq);
	return atomic_read(&nmi->len) || atomic_read(&nmi->message_lost) || atomic_read(&safe->len) ||
	       atomic_read(&safe->message_lost);
}

void printk_safe_flush_this_cpu(void)
{
	__printk_safe_flush(this_cpu_ptr(&nmi_print_seq));
	__printk_safe_flush(this_cpu_ptr(&safe_print_seq));
}

/*
 * At panic: a lock held on a CPU that may still run cannot be broken, so then nothing is
 * flushed; with only this CPU left the locks are re-initialised first.
 */
void printk_safe_flush_on_panic(void)
{
	unsigned int online = num_online_cpus();
	if (raw_spin_is_locked(&logbuf_lock)) {
		if (online > 1)
			return;
		debug_locks_off();
		raw_spin_lock_init(&logbuf_lock);
	}
	if (raw_spin_is_locked(&safe_read_lock)) {
		if (online > 1)
			return;
		debug_locks_off();
		raw_spin_lock_init(&safe_read_lock);
	}
	printk_safe_flush();
}

int vprintk_nmi(const char *fmt, va_list args)
{
	return printk_safe_log_store(this_cpu_ptr(&nmi_print_seq), fmt, args);
}

int vprintk_safe(const char *fmt, va_list args)
{
	return printk_safe_log_store(this_cpu_ptr(&safe_print_seq), fmt, args);
}

void __printk_safe_enter(void)
{
	this_cpu_inc(printk_context);
}

void __printk_safe_exit(void)
{
	this_cpu_dec(printk_context);
}

void printk_nmi_enter(void)
{
	*this_cpu_ptr(&printk_context) |= (int)PRINTK_NMI_CONTEXT_MASK;
}

void printk_nmi_exit(void)
{
	*this_cpu_ptr(&printk_context) &= ~(int)PRINTK_NMI_CONTEXT_MASK;
}

void printk_nmi_direct_enter(void)
{
	if (this_cpu_read(printk_context) & (int)PRINTK_NMI_CONTEXT_MASK)
		*this_cpu_ptr(&printk_context) |= PRINTK_NMI_DIRECT_CONTEXT_MASK;
}

void printk_nmi_direct_exit(void)
{
	*this_cpu_ptr(&printk_context) &= ~PRINTK_NMI_DIRECT_CONTEXT_MASK;
}

/* Chooses the path by this CPU's printk context. */
int vprintk_func(const char *fmt, va_list args)
{
	int ctx = this_cpu_read(printk_context);

	/* Large NMI output (trace dumps) goes straight into the log when the lock is free. */
	if ((ctx & PRINTK_NMI_DIRECT_CONTEXT_MASK) && raw_spin_trylock(&logbuf_lock)) {
		int len = vprintk_store(0, LOGLEVEL_DEFAULT, nullptr, 0, fmt, args);
		raw_spin_unlock(&logbuf_lock);
		defer_console_output();
		return len;
	}
	if (ctx & (int)PRINTK_NMI_CONTEXT_MASK)
		return vprintk_nmi(fmt, args);
	if (ctx & PRINTK_SAFE_CONTEXT_MASK)
		return vprintk_safe(fmt, args);
	return vprintk_default(fmt, args);
}

static void __printk_safe_flush_work(struct irq_work *work)
{
	__printk_safe_flush(container_of(work, struct printk_safe_seq_buf, work));
}

void __init printk_safe_init(void)
{
	unsigned int cpu;

	for_each_possible_cpu(cpu) {
		init_irq_work(&per_cpu_ptr(&safe_print_seq, cpu)->work, __printk_safe_flush_work);
		init_irq_work(&per_cpu_ptr(&nmi_print_seq, cpu)->work, __printk_safe_flush_work);
	}
	/* Whatever was stored before the per-CPU data was ready moves into the log now. */
	printk_safe_flush();
}
