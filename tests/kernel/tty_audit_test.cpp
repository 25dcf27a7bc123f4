/*
 * Terminal input auditing: what is collected, when records are cut, and what is never
 * recorded. The test image's audit record interface keeps the records it is given.
 */
#include <quarn/ktest.h>
#include <quarn/string.h>
#include <quarn/slab.h>
#include <quarn/sched.h>
#include <quarn/sched/signal.h>
#include <quarn/audit.h>
#include <quarn/tty.h>
#include <quarn/tty_driver.h>

struct audit_buffer {
	char text[160];
	unsigned char data[4096];
	size_t len;
};

struct kept_record {
	char text[160];
	size_t len;
	unsigned char first, last;
};

static struct audit_buffer the_buffer;
static struct kept_record records[8];
static int nr_records;

int audit_enabled = 1;

struct audit_buffer *audit_log_start(struct audit_context *ctx, gfp_t gfp_mask, int type)
{
	if (type != AUDIT_TTY || !audit_enabled)
		return nullptr;
	memset(&the_buffer, 0, sizeof(the_buffer));
	return &the_buffer;
}

void audit_log_format(struct audit_buffer *ab, const char *fmt, ...)
{
	va_list args;
	size_t used = strlen(ab->text);
	va_start(args, fmt);
	vsnprintf(ab->text + used, sizeof(ab->text) - used, fmt, args);
	va_end(args);
}

void audit_log_untrustedstring(struct audit_buffer *ab, const char *string)
{
}

void audit_log_n_hex(struct audit_buffer *ab, const unsigned char *buf, size_t len)
{
	memcpy(ab->data, buf, min(len, sizeof(ab->data)));
	ab->len = len;
}

void audit_log_end(struct audit_buffer *ab)
{
	if (nr_records < (int)ARRAY_SIZE(records)) {
		struct kept_record *r = &records[nr_records++];
		memcpy(r->text, ab->text, sizeof(r->text));
		r->len = ab->len;
		r->first = ab->len ? ab->data[0] : 0;
		r->last = ab->len ? ab->data[ab->len - 1] : 0;
	}
}

void audit_log_lost(const char *message)
{
}

/* Two terminal lines and a pseudo-terminal master, without a driver behind them. */
static struct tty_driver line_drv, master_drv;
static struct tty_struct line_a, line_b, master;

static void fixture(void)
{
	memset(&line_drv, 0, sizeof(line_drv));
	line_drv.major = 4;
	line_drv.minor_start = 64;
	line_drv.type = TTY_DRIVER_TYPE_SERIAL;
	memset(&master_drv, 0, sizeof(master_drv));
	master_drv.major = 128;
	master_drv.type = TTY_DRIVER_TYPE_PTY;
	master_drv.subtype = PTY_TYPE_MASTER;
	struct tty_struct *ttys[] = { &line_a, &line_b, &master };
	for (auto *t : ttys) {
		memset(t, 0, sizeof(*t));
		t->termios.c_lflag = ECHO; /* non-canonical, echo on */
	}
	line_a.driver = &line_drv;
	line_a.index = 1;
	line_b.driver = &line_drv;
	line_b.index = 2;
	master.driver = &master_drv;
	nr_records = 0;
	audit_enabled = 1;
}

static bool has(const struct kept_record &r, const char *s)
{
	return strstr(r.text, s) != nullptr;
}

static unsigned char big[5000];

/* Records are cut at a full buffer, at a change of terminal and when pushed. */
static void collection_and_records(struct ktest *t)
{
	fixture();
	unsigned int saved = current->signal->audit_tty;

	/* Off: nothing is kept and a push is refused. */
	current->signal->audit_tty = 0;
	tty_audit_add_data(&line_a, "abc", 3);
	KEXPECT_EQ(t, tty_audit_push(), -EPERM);
	KEXPECT_EQ(t, nr_records, 0);

	current->signal->audit_tty = AUDIT_TTY_ENABLE;
	for (size_t i = 0; i < sizeof(big); i++)
		big[i] = (unsigned char)i;
	tty_audit_add_data(&line_a, big, sizeof(big));
	if (KEXPECT_EQ(t, nr_records, 1)) {
		KEXPECT_EQ(t, records[0].len, (size_t)4096);
		KEXPECT_TRUE(t, has(records[0], "tty pid="));
		KEXPECT_TRUE(t, has(records[0], " major=4 minor=65 comm="));
		KEXPECT_EQ(t, records[0].last, (unsigned char)4095);
	}
	KEXPECT_EQ(t, tty_audit_push(), 0);
	if (KEXPECT_EQ(t, nr_records, 2)) {
		KEXPECT_EQ(t, records[1].len, (size_t)904);
		KEXPECT_EQ(t, records[1].first, (unsigned char)4096);
	}

	/* Another terminal: the first one's input goes out before the second's is kept. */
	tty_audit_add_data(&line_a, "abc", 3);
	tty_audit_add_data(&line_b, "de", 2);
	if (KEXPECT_EQ(t, nr_records, 3)) {
		KEXPECT_EQ(t, records[2].len, (size_t)3);
		KEXPECT_TRUE(t, has(records[2], "minor=65"));
	}
	/* A change of canonical mode cuts too. */
	line_b.termios.c_lflag |= ICANON;
	tty_audit_add_data(&line_b, "f", 1);
	if (KEXPECT_EQ(t, nr_records, 4)) {
		KEXPECT_EQ(t, records[3].len, (size_t)2);
		KEXPECT_TRUE(t, has(records[3], "minor=66"));
	}
	/* Auditing switched off globally: what is kept is dropped. */
	audit_enabled = 0;
	KEXPECT_EQ(t, tty_audit_push(), 0);
	audit_enabled = 1;
	KEXPECT_EQ(t, tty_audit_push(), 0);
	KEXPECT_EQ(t, nr_records, 4);

	current->signal->audit_tty = saved;
}

/* Passwords, pseudo-terminal masters and injected characters. */
static void what_is_recorded(struct ktest *t)
{
	fixture();
	unsigned int saved = current->signal->audit_tty;
	current->signal->audit_tty = AUDIT_TTY_ENABLE;

	/* A password at a canonical prompt with echo off. */
	line_a.termios.c_lflag = ICANON;
	tty_audit_add_data(&line_a, "secret", 6);
	KEXPECT_EQ(t, tty_audit_push(), 0);
	KEXPECT_EQ(t, nr_records, 0);
	current->signal->audit_tty = AUDIT_TTY_ENABLE | AUDIT_TTY_LOG_PASSWD;
	tty_audit_add_data(&line_a, "secret", 6);
	KEXPECT_EQ(t, tty_audit_push(), 0);
	if (KEXPECT_EQ(t, nr_records, 1))
		KEXPECT_EQ(t, records[0].len, (size_t)6);

	/* A pseudo-terminal master is never recorded. */
	tty_audit_add_data(&master, "m", 1);
	KEXPECT_EQ(t, tty_audit_push(), 0);
	KEXPECT_EQ(t, nr_records, 1);

	/* An injected character is its own record, after what was kept before it. */
	line_b.termios.c_lflag = ECHO;
	tty_audit_add_data(&line_b, "k", 1);
	tty_audit_tiocsti(&line_a, 'z');
	if (KEXPECT_EQ(t, nr_records, 3)) {
		KEXPECT_TRUE(t, has(records[1], "tty pid="));
		KEXPECT_TRUE(t, has(records[2], "ioctl=TIOCSTI pid="));
		KEXPECT_EQ(t, records[2].first, (unsigned char)'z');
	}
	/* Not for a process that does not audit its input. */
	current->signal->audit_tty = 0;
	tty_audit_tiocsti(&line_a, 'y');
	KEXPECT_EQ(t, nr_records, 3);

	current->signal->audit_tty = saved;
}

/* The switches are inherited; the buffer is not. */
static void fork_inherits_switches(struct ktest *t)
{
	unsigned int saved = current->signal->audit_tty;
	struct signal_struct *sig = (struct signal_struct *)kzalloc(sizeof(*sig), GFP_KERNEL);
	if (!KEXPECT_TRUE(t, sig != nullptr))
		return;
	current->signal->audit_tty = AUDIT_TTY_ENABLE | AUDIT_TTY_LOG_PASSWD;
	tty_audit_fork(sig);
	KEXPECT_EQ(t, sig->audit_tty, (unsigned int)(AUDIT_TTY_ENABLE | AUDIT_TTY_LOG_PASSWD));
	KEXPECT_TRUE(t, sig->tty_audit_buf == nullptr);
	kfree(sig);
	current->signal->audit_tty = saved;
}

KTEST_SUITE(tty_audit,
	KTEST_CASE(collection_and_records),
	KTEST_CASE(what_is_recorded),
	KTEST_CASE(fork_inherits_switches));
