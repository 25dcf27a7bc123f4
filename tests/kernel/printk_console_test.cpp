/* Consoles (selection, level filtering, replay, dropped records, panic flush) and log dumpers. */
#include <quarn/ktest.h>
#include <quarn/kmsg_dump.h>
#include <quarn/completion.h>
#include <quarn/kthread.h>
#include <quarn/sched.h>
#include <quarn/smp.h>
#include <quarn/err.h>
#include <quarn/timer.h>
#include <quarn/jiffies.h>
#include <asm/irqflags.h>
#include "../../kernel/printk/internal.h"

/* A console that keeps the first 4 KiB it is given and at least the last 8 KiB. */
struct capture {
	struct console con;
	char head[4096];
	size_t head_len;
	char buf[16384];
	size_t len;
};

static void capture_write(struct console *con, const char *text, unsigned int len)
{
	struct capture *c = container_of(con, struct capture, con);
	size_t h = min((size_t)len, sizeof(c->head) - 1 - c->head_len);
	memcpy(c->head + c->head_len, text, h);
	c->head_len += h;
	c->head[c->head_len] = '\0';

	if (len > sizeof(c->buf) / 2) {
		text += len - sizeof(c->buf) / 2;
		len = sizeof(c->buf) / 2;
	}
	if (c->len + len > sizeof(c->buf) - 1) {
		size_t keep = sizeof(c->buf) / 2 - len;
		memmove(c->buf, c->buf + c->len - keep, keep);
		c->len = keep;
	}
	memcpy(c->buf + c->len, text, len);
	c->len += len;
	c->buf[c->len] = '\0';
}

static void capture_init(struct capture *c, const char *name, short flags)
{
	memset(c, 0, sizeof(*c));
	strlcpy(c->con.name, name, sizeof(c->con.name));
	c->con.write = capture_write;
	c->con.flags = flags;
	c->con.index = -1;
}

static void capture_clear(struct capture *c)
{
	c->len = 0;
	c->buf[0] = '\0';
	c->head_len = 0;
	c->head[0] = '\0';
}

static bool is_registered(struct console *con)
{
	struct console *c;
	for_each_console(c)
		if (c == con)
			return true;
	return false;
}

/* Name a console on the command line without taking the preferred place from ttyS0. */
static void name_on_cmdline(const char *name)
{
	add_preferred_console(name, 0, nullptr);
	add_preferred_console("ttyS", 0, nullptr);
}

static struct capture cap, rep, ext, none;

static void console_unnamed_stays_off(struct ktest *t)
{
	add_preferred_console("ttyS", 0, nullptr);
	capture_init(&none, "ktnone", 0);
	register_console(&none.con);
	KEXPECT_FALSE(t, is_registered(&none.con));
	KEXPECT_FALSE(t, none.con.flags & CONF_ENABLED);
	printk(KERN_INFO "ktcon: unseen\n");
	KEXPECT_EQ(t, none.len, 0u);
}

static void console_level_filtering(struct ktest *t)
{
	capture_init(&cap, "ktcap", 0);
	name_on_cmdline("ktcap");
	bool boot_console_was_registered = early_console && is_registered(early_console);
	register_console(&cap.con);
	KASSERT_TRUE(t, is_registered(&cap.con));
	KEXPECT_TRUE(t, cap.con.flags & CONF_ENABLED);
	KEXPECT_FALSE(t, cap.con.flags & CONF_TTYDEV);
	KEXPECT_EQ(t, (int)cap.con.index, 0);
	/* A boot console still in place stays: no preferred console replaced it. */
	if (boot_console_was_registered)
		KEXPECT_TRUE(t, is_registered(early_console));

	capture_clear(&cap);
	printk(KERN_INFO "ktcon-info\n");
	printk(KERN_DEBUG "ktcon-debug\n");
	KEXPECT_TRUE(t, strstr(cap.buf, "] ktcon-info\n") != nullptr);
	KEXPECT_TRUE(t, strstr(cap.buf, "ktcon-debug") == nullptr);

	int saved = console_loglevel;
	console_loglevel = CONSOLE_LOGLEVEL_DEBUG;
	printk(KERN_DEBUG "ktcon-debug-shown\n");
	console_loglevel = saved;
	KEXPECT_TRUE(t, strstr(cap.buf, "ktcon-debug-shown") != nullptr);

	ignore_loglevel = true;
	printk(KERN_DEBUG "ktcon-debug-ignored\n");
	ignore_loglevel = false;
	KEXPECT_TRUE(t, strstr(cap.buf, "ktcon-debug-ignored") != nullptr);
}

static void console_replay_is_exclusive(struct ktest *t)
{
	capture_init(&rep, "ktrep", CONF_REPLAY);
	name_on_cmdline("ktrep");
	capture_clear(&cap);
	register_console(&rep.con);
	KASSERT_TRUE(t, is_registered(&rep.con));

	/* The new console printed the log from the start (or the loss notice), then its "enabled" line. */
	u64 first;
	{
		logbuf_guard guard;
		first = main_log.ring.log_first_seq;
	}
	if (first == 0) {
		KEXPECT_TRUE(t, strstr(rep.head, "Quarn version") != nullptr);
	} else {
		char want[64];
		snprintf(want, sizeof(want), "** %llu printk messages dropped **\n", (unsigned long long)first);
		KEXPECT_TRUE(t, !strncmp(rep.head, want, strlen(want)));
	}
	static const char enabled[] = "printk: console [ktrep0] enabled\n";
	KEXPECT_GT(t, rep.len, sizeof(enabled));
	KEXPECT_STREQ(t, rep.buf + rep.len - (sizeof(enabled) - 1), enabled);
	KEXPECT_TRUE(t, strstr(rep.buf, "ktcon-info") != nullptr);
	/* The other consoles had printed all that before: they see only the new line. */
	KEXPECT_TRUE(t, strstr(cap.head, "Quarn version") == nullptr);
	KEXPECT_TRUE(t, strstr(cap.buf, "ktcon-info") == nullptr);
	KEXPECT_TRUE(t, strstr(cap.buf, enabled) != nullptr);

	capture_clear(&cap);
	capture_clear(&rep);
	printk(KERN_INFO "ktcon-both\n");
	KEXPECT_TRUE(t, strstr(cap.buf, "ktcon-both") != nullptr);
	KEXPECT_TRUE(t, strstr(rep.buf, "ktcon-both") != nullptr);
	KEXPECT_EQ(t, unregister_console(&rep.con), 0);
}

/*
 * A deferred record is never printed from the caller's context, but this CPU's interrupt work
 * prints it by the next tick, with no later printk needed to carry it out. The work is queued
 * with interrupts off, so the ticks counted after it have run it.
 */
static void console_deferred_output(struct ktest *t)
{
	unsigned long flags;

	capture_clear(&cap);
	local_irq_save(flags);
	printk_deferred(KERN_INFO "ktcon-deferred\n");
	bool printed_at_once = strstr(cap.buf, "ktcon-deferred") != nullptr;
	unsigned long queued_at = jiffies;
	local_irq_restore(flags);
	while (time_before(jiffies, queued_at + 3))
		msleep(1);
	KEXPECT_FALSE(t, printed_at_once);
	KEXPECT_TRUE(t, strstr(cap.buf, "ktcon-deferred") != nullptr);
	printk(KERN_INFO "ktcon-after-deferred\n");
	const char *d = strstr(cap.buf, "ktcon-deferred");
	const char *a = strstr(cap.buf, "ktcon-after-deferred");
	KEXPECT_TRUE(t, d != nullptr && a != nullptr && d < a);
}

static void console_extended_and_unregister(struct ktest *t)
{
	capture_init(&ext, "ktext", CONF_EXTENDED);
	name_on_cmdline("ktext");
	register_console(&ext.con);
	KASSERT_TRUE(t, is_registered(&ext.con));

	capture_clear(&ext);
	capture_clear(&cap);
	printk(KERN_INFO "ktcon-ext\\x\n");
	KEXPECT_TRUE(t, !strncmp(ext.buf, "6,", 2));
	KEXPECT_TRUE(t, strstr(ext.buf, ",-;ktcon-ext\\x5cx\n") != nullptr);
	/* Plain consoles still get the plain rendering. */
	KEXPECT_TRUE(t, strstr(cap.buf, "] ktcon-ext\\x\n") != nullptr);

	KEXPECT_EQ(t, unregister_console(&ext.con), 0);
	KEXPECT_EQ(t, unregister_console(&ext.con), 1);
	KEXPECT_FALSE(t, ext.con.flags & CONF_ENABLED);
	capture_clear(&ext);
	printk(KERN_INFO "ktcon-after-unregister\n");
	KEXPECT_EQ(t, ext.len, 0u);
}

/* Enough debug-level records to overwrite the whole ring at least once. */
static void flood_ring(void)
{
	static char line[901];
	memset(line, 'f', 900);
	for (int i = 0; i < 400; i++)
		printk(KERN_DEBUG "%s\n", line);
}

static void console_dropped_notice(struct ktest *t)
{
	capture_clear(&cap);
	console_lock();
	u64 printed = console_seq;
	flood_ring();
	printk(KERN_INFO "ktcon-after-drop\n");
	u64 lost = main_log.ring.log_first_seq - printed;
	console_unlock();

	char want[64];
	snprintf(want, sizeof(want), "** %llu printk messages dropped **\n", (unsigned long long)lost);
	KEXPECT_GT(t, lost, 0ull);
	KEXPECT_TRUE(t, !strncmp(cap.buf, want, strlen(want)));
	KEXPECT_TRUE(t, strstr(cap.buf, "ktcon-after-drop") != nullptr);

	/* When nothing printable is left the notice is not printed either. */
	capture_clear(&cap);
	console_lock();
	flood_ring();
	console_unlock();
	KEXPECT_EQ(t, cap.len, 0u);
	printk(KERN_INFO "ktcon-no-notice\n");
	KEXPECT_TRUE(t, strstr(cap.buf, "dropped") == nullptr);
	KEXPECT_TRUE(t, strstr(cap.buf, "ktcon-no-notice") != nullptr);
}

static void console_flush_on_panic_replays(struct ktest *t)
{
	printk(KERN_INFO "ktcon-replay-marker\n");
	/* Keep the serial log readable: only the capture console takes part (the boot console or
	 * the serial port's own console would print the whole log again). */
	struct console *others[4];
	int nothers = 0;
	struct console *c;
	console_lock();
	for_each_console(c)
		if (c != &cap.con && (c->flags & CONF_ENABLED) && nothers < 4)
			others[nothers++] = c;
	console_unlock();
	for (int i = 0; i < nothers; i++)
		console_stop(others[i]);

	capture_clear(&cap);
	console_flush_on_panic(CONSOLE_FLUSH_PENDING);
	size_t pending_len = cap.len;
	console_flush_on_panic(CONSOLE_REPLAY_ALL);
	bool marker = strstr(cap.buf, "ktcon-replay-marker") != nullptr;
	bool older = strstr(cap.buf, "ktcon-no-notice") != nullptr;

	for (int i = 0; i < nothers; i++)
		console_start(others[i]);
	KEXPECT_EQ(t, pending_len, 0u);
	KEXPECT_TRUE(t, marker);
	KEXPECT_TRUE(t, older);
	KEXPECT_EQ(t, unregister_console(&cap.con), 0);
}

static void console_cmdline_entries(struct ktest *t)
{
	struct console_cmdline table[MAX_CMDLINECONSOLES] = {};
	int preferred = -1;
	static char args[][24] = {
		"ttyS0,115200", "tty0", "ttyS0", "1", "", "null", "hvc0", "ttyUSB1", "lp0", "xvc3",
		"ttyAMA9",
	};
	auto parse = [&](int i) { console_cmdline_parse(table, &preferred, args[i]); };

	parse(0);
	KEXPECT_STREQ(t, table[0].name, "ttyS");
	KEXPECT_EQ(t, table[0].index, 0);
	KEXPECT_STREQ(t, table[0].options, "115200");
	parse(1);
	KEXPECT_STREQ(t, table[1].name, "tty");
	KEXPECT_EQ(t, preferred, 1);
	/* A repeated entry becomes preferred again without a new slot. */
	parse(2);
	KEXPECT_EQ(t, preferred, 0);
	KEXPECT_EQ(t, table[2].name[0], '\0');
	parse(3);
	KEXPECT_STREQ(t, table[2].name, "ttyS");
	KEXPECT_EQ(t, table[2].index, 1);
	parse(4);
	KEXPECT_STREQ(t, table[3].name, "ttynull");
	parse(5);
	KEXPECT_EQ(t, preferred, 3);
	for (int i = 6; i <= 9; i++)
		parse(i);
	KEXPECT_STREQ(t, table[7].name, "xvc");
	KEXPECT_EQ(t, table[7].index, 3);
	KEXPECT_EQ(t, preferred, 7);
	/* A ninth distinct entry has no slot. */
	parse(10);
	KEXPECT_EQ(t, preferred, 7);
	for (int i = 0; i < MAX_CMDLINECONSOLES; i++)
		KEXPECT_TRUE(t, strcmp(table[i].name, "ttyAMA") != 0);
	KEXPECT_EQ(t, __add_preferred_console(table, &preferred, "ttyAMA", 9, nullptr), -E2BIG);
}

/*
 * console_lock sleeps while another task holds the lock: a holder that slept on this CPU
 * needs the CPU back to release it, and without kernel preemption a waiter that spun here
 * would never give it up.
 */
namespace {
struct console_holder {
	struct completion locked, release, done;
	bool unlocked;
};

int hold_console_lock(void *arg)
{
	struct console_holder *h = (struct console_holder *)arg;
	console_lock();
	complete(&h->locked);
	wait_for_completion(&h->release);
	WRITE_ONCE(h->unlocked, true);
	console_unlock();
	complete(&h->done);
	return 0;
}
} // namespace

static void console_lock_waits_for_sleeping_holder(struct ktest *t)
{
	static struct console_holder h;

	memset(&h, 0, sizeof(h));
	init_completion(&h.locked);
	init_completion(&h.release);
	init_completion(&h.done);
	struct task_struct *k = kthread_create_on_cpu(hold_console_lock, &h, smp_processor_id(), "conhold/%u");
	KASSERT_FALSE(t, IS_ERR(k));
	wake_up_process(k);
	wait_for_completion(&h.locked);

	KEXPECT_FALSE(t, console_trylock());
	/* The holder may run again, but only once this CPU is given up. */
	complete(&h.release);
	console_lock();
	bool after_holder = READ_ONCE(h.unlocked);
	console_unlock();
	wait_for_completion(&h.done);
	KEXPECT_TRUE(t, after_holder);
}

KTEST_SUITE(printk_console,
	    KTEST_CASE(console_lock_waits_for_sleeping_holder),
	    KTEST_CASE(console_unnamed_stays_off),
	    KTEST_CASE(console_level_filtering),
	    KTEST_CASE(console_replay_is_exclusive),
	    KTEST_CASE(console_deferred_output),
	    KTEST_CASE(console_extended_and_unregister),
	    KTEST_CASE(console_dropped_notice),
	    KTEST_CASE(console_flush_on_panic_replays),
	    KTEST_CASE(console_cmdline_entries));

/* --- log dumpers -------------------------------------------------------------------------------- */

struct test_dumper {
	struct kmsg_dumper d;
	int calls;
	enum kmsg_dump_reason last;
	u64 first_seq;  /* window start to read from, set by the test */
	u32 first_idx;
	char chunks[4][128];
	size_t chunk_len[4];
	int nchunks;
	char line[128];
	size_t line_len;
};

static void dumper_record(struct kmsg_dumper *d, enum kmsg_dump_reason reason)
{
	struct test_dumper *td = container_of(d, struct test_dumper, d);
	td->calls++;
	td->last = reason;
}

/* Reads the test's three records newest first in 100-byte chunks, then the first line. */
static void dumper_read(struct kmsg_dumper *d, enum kmsg_dump_reason reason)
{
	struct test_dumper *td = container_of(d, struct test_dumper, d);
	td->calls++;
	d->cur_seq = td->first_seq;
	d->cur_idx = td->first_idx;
	td->nchunks = 0;
	for (int i = 0; i < 4; i++) {
		if (!kmsg_dump_get_buffer(d, true, td->chunks[i], 100, &td->chunk_len[i]))
			break;
		td->chunks[i][td->chunk_len[i]] = '\0';
		td->nchunks++;
	}
	kmsg_dump_rewind(d);
	d->cur_seq = td->first_seq;
	d->cur_idx = td->first_idx;
	if (!kmsg_dump_get_line(d, false, td->line, sizeof(td->line) - 1, &td->line_len))
		td->line_len = 0;
	td->line[td->line_len] = '\0';
}

static struct test_dumper oops_only, every, reader;

static void dump_reasons_and_registration(struct ktest *t)
{
	memset(&oops_only, 0, sizeof(oops_only));
	memset(&every, 0, sizeof(every));
	oops_only.d.dump = dumper_record;
	oops_only.d.max_reason = KMSG_DUMP_OOPS;
	every.d.dump = dumper_record;

	KASSERT_EQ(t, kmsg_dump_register(&oops_only.d), 0);
	KASSERT_EQ(t, kmsg_dump_register(&every.d), 0);
	KEXPECT_EQ(t, kmsg_dump_register(&every.d), -EBUSY);
	struct kmsg_dumper nodump = {};
	KEXPECT_EQ(t, kmsg_dump_register(&nodump), -EINVAL);

	kmsg_dump(KMSG_DUMP_PANIC);
	kmsg_dump(KMSG_DUMP_OOPS);
	KEXPECT_EQ(t, oops_only.calls, 2);
	KEXPECT_EQ(t, every.calls, 2);
	KEXPECT_EQ(t, every.last, KMSG_DUMP_OOPS);

	/* Restart and the like only with always_kmsg_dump, and only for dumpers that allow them. */
	kmsg_dump(KMSG_DUMP_RESTART);
	KEXPECT_EQ(t, every.calls, 2);
	always_kmsg_dump = true;
	kmsg_dump(KMSG_DUMP_RESTART);
	kmsg_dump(KMSG_DUMP_EMERG);
	always_kmsg_dump = false;
	KEXPECT_EQ(t, every.calls, 4);
	KEXPECT_EQ(t, every.last, KMSG_DUMP_EMERG);
	KEXPECT_EQ(t, oops_only.calls, 2);

	KEXPECT_EQ(t, kmsg_dump_unregister(&oops_only.d), 0);
	KEXPECT_EQ(t, kmsg_dump_unregister(&oops_only.d), -EINVAL);
	KEXPECT_EQ(t, kmsg_dump_unregister(&every.d), 0);
	kmsg_dump(KMSG_DUMP_PANIC);
	KEXPECT_EQ(t, every.calls, 4);

	/* Outside the callback the iterators give nothing. */
	char buf[64];
	size_t len = 123;
	KEXPECT_FALSE(t, kmsg_dump_get_line(&every.d, false, buf, sizeof(buf), &len));
	KEXPECT_EQ(t, len, 0u);
	len = 123;
	KEXPECT_FALSE(t, kmsg_dump_get_buffer(&every.d, false, buf, sizeof(buf), &len));
	KEXPECT_EQ(t, len, 0u);
}

static void dump_buffer_chunks_newest_first(struct ktest *t)
{
	memset(&reader, 0, sizeof(reader));
	reader.d.dump = dumper_read;
	KASSERT_EQ(t, kmsg_dump_register(&reader.d), 0);

	/* "<6>[    0.000000] " + 41 text bytes + newline: 60 bytes each with syslog prefixes. */
	{
		logbuf_guard guard;
		reader.first_seq = main_log.ring.log_next_seq;
		reader.first_idx = main_log.ring.log_next_idx;
	}
	printk(KERN_DEBUG "kdump-A-xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\n");
	printk(KERN_DEBUG "kdump-B-xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\n");
	printk(KERN_DEBUG "kdump-C-xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\n");
	kmsg_dump(KMSG_DUMP_OOPS);
	KEXPECT_EQ(t, kmsg_dump_unregister(&reader.d), 0);

	KEXPECT_EQ(t, reader.calls, 1);
	KASSERT_EQ(t, reader.nchunks, 3);
	static const char *const names[] = { "] kdump-C-", "] kdump-B-", "] kdump-A-" };
	for (int i = 0; i < 3; i++) {
		/* One whole record per chunk: two would need 120 bytes. */
		KEXPECT_EQ(t, reader.chunk_len[i], 60u);
		KEXPECT_TRUE(t, !strncmp(reader.chunks[i], "<7>[", 4));
		KEXPECT_TRUE(t, strstr(reader.chunks[i], names[i]) != nullptr);
	}
	/* Line by line from the oldest, without syslog prefixes this time. */
	KEXPECT_EQ(t, reader.line[0], '[');
	KEXPECT_TRUE(t, strstr(reader.line, "] kdump-A-xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\n") != nullptr);
	KEXPECT_EQ(t, reader.line_len, 57u);
}

KTEST_SUITE(printk_dump,
	    KTEST_CASE(dump_reasons_and_registration),
	    KTEST_CASE(dump_buffer_chunks_newest_first));
