/* printk's front end (levels, continuation lines, suppression) and the safe buffers. */
#include <quarn/ktest.h>
#include <quarn/sched.h>
#include <asm/irqflags.h>
#include "../../kernel/printk/internal.h"

static struct log_state st;
static char st_mem[4096] __aligned(4);

static void st_reset(void)
{
	st.ring.reset(st_mem, sizeof(st_mem));
	st.cont.len = 0;
}

static __printf(5, 6) int st_store(u32 caller, int level, const char *dict, size_t dictlen,
				   const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int r = vprintk_store_in(&st, caller, 0, level, dict, dictlen, fmt, args);
	va_end(args);
	return r;
}

static u64 st_count(void)
{
	return st.ring.log_next_seq - st.ring.log_first_seq;
}

static struct printk_log *st_record(u64 n)
{
	u32 idx = st.ring.log_first_idx;
	while (n--)
		idx = st.ring.log_next(idx);
	return st.ring.log_from_idx(idx);
}

static bool text_is(const struct printk_log *msg, const char *text)
{
	return msg->text_len == strlen(text) && !memcmp(log_text(msg), text, msg->text_len);
}

#define CALLER_A 100u
#define CALLER_B 0x80000001u

static void front_levels_from_prefix(struct ktest *t)
{
	static const struct {
		const char *fmt;
		int level_in;
		const char *text;
		int level;
		u8 flags;
	} cases[] = {
		{ KERN_WARNING KERN_INFO "hello\n", LOGLEVEL_DEFAULT, "hello", 4, LOG_NEWLINE },
		{ KERN_INFO "hello\n", LOGLEVEL_DEFAULT, "hello", 6, LOG_NEWLINE },
		{ "plain\n", LOGLEVEL_DEFAULT, "plain", MESSAGE_LOGLEVEL_DEFAULT, LOG_NEWLINE },
		{ KERN_INFO "given\n", 2, "given", 2, LOG_NEWLINE },
		{ "\n", LOGLEVEL_DEFAULT, "", MESSAGE_LOGLEVEL_DEFAULT, LOG_NEWLINE },
		{ KERN_SOH "x" "odd\n", LOGLEVEL_DEFAULT, KERN_SOH "xodd", MESSAGE_LOGLEVEL_DEFAULT, LOG_NEWLINE },
		{ KERN_ERR KERN_CONT "both\n", LOGLEVEL_DEFAULT, "both", 3, LOG_NEWLINE | LOG_CONT },
	};
	for (const auto &c : cases) {
		st_reset();
		st_store(CALLER_A, c.level_in, nullptr, 0, "%s", c.fmt);
		if (!KEXPECT_EQ(t, st_count(), 1ull))
			continue;
		struct printk_log *msg = st_record(0);
		if (!KEXPECT_TRUE(t, text_is(msg, c.text)))
			ktest_fail(t, __FILE__, __LINE__, "case \"%s\"", c.text);
		KEXPECT_EQ(t, (int)msg->level, c.level);
		KEXPECT_EQ(t, (int)msg->flags, (int)c.flags);
		KEXPECT_EQ(t, (int)msg->facility, 0);
	}

	/* The continuation prefix alone stores nothing. */
	st_reset();
	KEXPECT_EQ(t, st_store(CALLER_A, LOGLEVEL_DEFAULT, nullptr, 0, KERN_CONT), 0);
	KEXPECT_EQ(t, st_count(), 0ull);
	KEXPECT_EQ(t, st.cont.len, 0u);
}

static void front_cont_same_caller_joins(struct ktest *t)
{
	st_reset();
	st_store(CALLER_A, LOGLEVEL_DEFAULT, nullptr, 0, KERN_ERR "abc");
	st_store(CALLER_A, LOGLEVEL_DEFAULT, nullptr, 0, KERN_CONT "def");
	KEXPECT_EQ(t, st_count(), 0ull);
	KEXPECT_EQ(t, st_store(CALLER_A, LOGLEVEL_DEFAULT, nullptr, 0, KERN_CONT KERN_INFO "!\n"), 1);
	KASSERT_EQ(t, st_count(), 1ull);
	struct printk_log *msg = st_record(0);
	KEXPECT_TRUE(t, text_is(msg, "abcdef!"));
	/* The line keeps the first fragment's level. */
	KEXPECT_EQ(t, (int)msg->level, 3);
	KEXPECT_TRUE(t, msg->flags & LOG_NEWLINE);
}

static void front_cont_other_caller_flushes(struct ktest *t)
{
	st_reset();
	st_store(CALLER_A, LOGLEVEL_DEFAULT, nullptr, 0, "abc");
	st_store(CALLER_B, LOGLEVEL_DEFAULT, nullptr, 0, KERN_CONT "x\n");
	KASSERT_EQ(t, st_count(), 2ull);
	KEXPECT_TRUE(t, text_is(st_record(0), "abc"));
	KEXPECT_EQ(t, (int)st_record(0)->flags, 0);
	KEXPECT_TRUE(t, text_is(st_record(1), "x"));
	KEXPECT_EQ(t, (int)st_record(1)->flags, LOG_NEWLINE | LOG_CONT);

	/* Another caller's unterminated fragment is buffered for that caller. */
	st_reset();
	st_store(CALLER_A, LOGLEVEL_DEFAULT, nullptr, 0, "abc");
	st_store(CALLER_B, LOGLEVEL_DEFAULT, nullptr, 0, "def");
	st_store(CALLER_B, LOGLEVEL_DEFAULT, nullptr, 0, KERN_CONT "ghi\n");
	KASSERT_EQ(t, st_count(), 2ull);
	KEXPECT_TRUE(t, text_is(st_record(1), "defghi"));

	/* Without the continuation prefix even the same caller starts a new record. */
	st_reset();
	st_store(CALLER_A, LOGLEVEL_DEFAULT, nullptr, 0, "abc");
	st_store(CALLER_A, LOGLEVEL_DEFAULT, nullptr, 0, "def\n");
	KASSERT_EQ(t, st_count(), 2ull);
	KEXPECT_TRUE(t, text_is(st_record(0), "abc"));
	KEXPECT_TRUE(t, text_is(st_record(1), "def"));
}

static void front_dict_completes_a_line(struct ktest *t)
{
	static const char dict[] = "SUBSYSTEM=pci";

	st_reset();
	st_store(CALLER_A, LOGLEVEL_DEFAULT, nullptr, 0, "abc");
	st_store(CALLER_A, LOGLEVEL_DEFAULT, dict, sizeof(dict) - 1, KERN_CONT "def");
	KASSERT_EQ(t, st_count(), 1ull);
	KEXPECT_TRUE(t, text_is(st_record(0), "abcdef"));
	KEXPECT_EQ(t, (int)st_record(0)->dict_len, 0);
	KEXPECT_TRUE(t, st_record(0)->flags & LOG_NEWLINE);

	st_reset();
	st_store(CALLER_A, LOGLEVEL_DEFAULT, dict, sizeof(dict) - 1, "x");
	KASSERT_EQ(t, st_count(), 1ull);
	KEXPECT_EQ(t, (int)st_record(0)->dict_len, (int)sizeof(dict) - 1);
	KEXPECT_TRUE(t, st_record(0)->flags & LOG_NEWLINE);
	KEXPECT_EQ(t, st.cont.len, 0u);
}

static void front_long_lines(struct ktest *t)
{
	static char a[601], b[601], x[1201];
	memset(a, 'a', 600);
	memset(b, 'b', 600);
	memset(x, 'x', 1200);

	/* Fragments that outgrow the buffer are stored in pieces. */
	st_reset();
	st_store(CALLER_A, LOGLEVEL_DEFAULT, nullptr, 0, "%s", a);
	st_store(CALLER_A, LOGLEVEL_DEFAULT, nullptr, 0, KERN_CONT "%s", b);
	KASSERT_EQ(t, st_count(), 1ull);
	KEXPECT_EQ(t, (int)st_record(0)->text_len, 600);
	KEXPECT_EQ(t, (int)st_record(0)->flags, 0);
	KEXPECT_EQ(t, st.cont.len, 600u);
	st_store(CALLER_A, LOGLEVEL_DEFAULT, nullptr, 0, KERN_CONT "\n");
	KASSERT_EQ(t, st_count(), 2ull);
	KEXPECT_EQ(t, (int)st_record(1)->text_len, 600);

	/* A message is cut to 991 bytes (its newline included). */
	st_reset();
	KEXPECT_EQ(t, st_store(CALLER_A, LOGLEVEL_DEFAULT, nullptr, 0, "%s\n", x), LOG_LINE_MAX - 1);
	KEXPECT_EQ(t, st.cont.len, (size_t)(LOG_LINE_MAX - 1));
}

static void front_suppress_discards(struct ktest *t)
{
	u64 before = main_log.ring.log_next_seq;
	suppress_printk = 1;
	int r = printk(KERN_INFO "ktest: this message must not be stored\n");
	u64 after = main_log.ring.log_next_seq;
	suppress_printk = 0;
	KEXPECT_EQ(t, r, 0);
	KEXPECT_EQ(t, after, before);
	KEXPECT_EQ(t, printk_caller_id(), (u32)task_pid_nr(current));
}

extern volatile unsigned long jiffies;

static void front_timed_ratelimit(struct ktest *t)
{
	/* The tick must not move jiffies between the reads below. */
	unsigned long flags;
	local_irq_save(flags);
	unsigned long now = jiffies;
	/* 10 ms are 3 ticks at 250 per second. */
	unsigned long stamp = now - 3;
	KEXPECT_FALSE(t, printk_timed_ratelimit(&stamp, 10));
	KEXPECT_EQ(t, stamp, now - 3);
	stamp = now - 4;
	KEXPECT_TRUE(t, printk_timed_ratelimit(&stamp, 10));
	KEXPECT_EQ(t, stamp, now);
	stamp = 0;
	KEXPECT_TRUE(t, printk_timed_ratelimit(&stamp, 1000000));
	local_irq_restore(flags);
}

KTEST_SUITE(printk_front,
	    KTEST_CASE(front_levels_from_prefix),
	    KTEST_CASE(front_cont_same_caller_joins),
	    KTEST_CASE(front_cont_other_caller_flushes),
	    KTEST_CASE(front_dict_completes_a_line),
	    KTEST_CASE(front_long_lines),
	    KTEST_CASE(front_suppress_discards),
	    KTEST_CASE(front_timed_ratelimit));

/* --- safe buffers (on the main log) ------------------------------------------------------------ */

/* The first record at or after seq whose text contains needle, or null. */
static struct printk_log *find_record(u64 seq, const char *needle, u64 *found_seq = nullptr)
{
	logbuf_guard guard;
	struct log_ring *r = &main_log.ring;
	u64 s = r->log_first_seq;
	u32 idx = r->log_first_idx;
	size_t n = strlen(needle);
	for (; s < r->log_next_seq; s++, idx = r->log_next(idx)) {
		struct printk_log *msg = r->log_from_idx(idx);
		if (s < seq || msg->text_len < n)
			continue;
		for (size_t i = 0; i + n <= msg->text_len; i++) {
			if (!memcmp(log_text(msg) + i, needle, n)) {
				if (found_seq)
					*found_seq = s;
				return msg;
			}
		}
	}
	return nullptr;
}

static void safe_message_waits_for_the_lock(struct ktest *t)
{
	u64 before = main_log.ring.log_next_seq;
	unsigned long flags;
	logbuf_lock_irqsave(flags);
	/* Taking logbuf_lock again here would deadlock: the message goes to the safe buffer. */
	printk(KERN_ERR "ktsafe: logged under the lock\n");
	u64 during = main_log.ring.log_next_seq;
	bool pending = printk_safe_pending();
	logbuf_unlock_irqrestore(flags);

	KEXPECT_EQ(t, during, before);
	KEXPECT_TRUE(t, pending);
	/* This CPU's interrupt work, or at the latest its next printk, moves it into the log. */
	printk(KERN_DEBUG "ktsafe: next message\n");
	KEXPECT_FALSE(t, printk_safe_pending());
	u64 s1 = 0, s2 = 0;
	struct printk_log *msg = find_record(before, "ktsafe: logged under the lock", &s1);
	KASSERT_TRUE(t, msg != nullptr);
	KEXPECT_EQ(t, (int)msg->level, 3);
	KASSERT_TRUE(t, find_record(before, "ktsafe: next message", &s2) != nullptr);
	KEXPECT_LT(t, s1, s2);
}

static void safe_flush_splits_lines(struct ktest *t)
{
	u64 before = main_log.ring.log_next_seq;
	static const char text[] = KERN_WARNING "ktsafe-one" KERN_INFO "ktsafe-two";
	printk_safe_flush_text(text, sizeof(text) - 1);
	/* A following message is a record of its own, not part of the completed line. */
	printk_deferred(KERN_INFO "ktsafe-three\n");

	u64 s1 = 0, s2 = 0, s3 = 0;
	struct printk_log *one = find_record(before, "ktsafe-one", &s1);
	struct printk_log *two = find_record(before, "ktsafe-two", &s2);
	struct printk_log *three = find_record(before, "ktsafe-three", &s3);
	KASSERT_TRUE(t, one && two && three);
	KEXPECT_TRUE(t, text_is(one, "ktsafe-one"));
	KEXPECT_EQ(t, (int)one->level, 4);
	KEXPECT_TRUE(t, text_is(two, "ktsafe-two"));
	KEXPECT_EQ(t, (int)two->level, 6);
	KEXPECT_TRUE(t, two->flags & LOG_NEWLINE);
	KEXPECT_TRUE(t, s1 < s2 && s2 < s3);
}

static void safe_full_buffer_counts_lost(struct ktest *t)
{
	static char line[901];
	memset(line, 'l', 900);
	u64 before = main_log.ring.log_next_seq;

	unsigned long flags;
	printk_safe_enter_irqsave(flags);
	/* 903 bytes each: nine fit, the tenth is cut to the rest, two more are lost. */
	for (int i = 0; i < 12; i++)
		printk(KERN_DEBUG "%s\n", line);
	printk_safe_exit_irqrestore(flags);

	printk(KERN_DEBUG "ktsafe: after the full buffer\n");
	KEXPECT_TRUE(t, find_record(before, "Lost 2 message(s)!") != nullptr);
	KEXPECT_FALSE(t, printk_safe_pending());
}

KTEST_SUITE(printk_safe,
	    KTEST_CASE(safe_message_waits_for_the_lock),
	    KTEST_CASE(safe_flush_splits_lines),
	    KTEST_CASE(safe_full_buffer_counts_lost));
