/* The log ring on private buffers: storage, wrap, eviction, truncation and the two renderings. */
#include <quarn/ktest.h>
#include "../../kernel/printk/internal.h"

static char ring_mem[1024] __aligned(4);

static struct log_ring *fresh_ring(u32 len)
{
	static struct log_ring r;
	memset(ring_mem, 0x5a, sizeof(ring_mem));
	r.reset(ring_mem, len);
	return &r;
}

static u16 store_text(struct log_ring *r, const char *text, size_t len, u64 ts = 1)
{
	return r->log_store(0, LOGLEVEL_INFO, LOG_NEWLINE, ts, nullptr, 0, text, (u16)len);
}

static u16 store_str(struct log_ring *r, const char *text)
{
	return store_text(r, text, strlen(text));
}

/* Walks the stored records and checks each holds the text made for its sequence number. */
static void check_contents(struct ktest *t, struct log_ring *r, const char *tag)
{
	u32 idx = r->log_first_idx;
	for (u64 seq = r->log_first_seq; seq < r->log_next_seq; seq++) {
		struct printk_log *msg = r->log_from_idx(idx);
		char want[32];
		int n = snprintf(want, sizeof(want), "r%llu-", (unsigned long long)seq);
		if (!KEXPECT_TRUE(t, msg->text_len >= n && !memcmp(log_text(msg), want, n))) {
			ktest_fail(t, __FILE__, __LINE__, "%s: record %llu has the wrong text", tag,
				   (unsigned long long)seq);
			return;
		}
		KEXPECT_EQ(t, (u32)((char *)msg - r->log_buf) % LOG_ALIGN, 0u);
		KEXPECT_LE(t, (u32)((char *)msg - r->log_buf) + msg->len, r->log_buf_len);
		idx = r->log_next(idx);
	}
	KEXPECT_EQ(t, idx, r->log_next_idx);
	KEXPECT_LE(t, r->log_first_seq, r->clear_seq);
	KEXPECT_LE(t, r->clear_seq, r->log_next_seq);
	/* Room for a wrap marker always remains behind the last record. */
	KEXPECT_LE(t, r->log_next_idx + (u32)sizeof(struct printk_log), r->log_buf_len);
}

static void ring_empty_takes_all_but_a_wrap_marker(struct ktest *t)
{
	struct log_ring *r = fresh_ring(256);
	static char text[256];
	memset(text, 'a', sizeof(text));

	/* 16 header + 224 text = 240 = 256 - 16: fits exactly. */
	KEXPECT_EQ(t, store_text(r, text, 224), 224);
	KEXPECT_EQ(t, r->log_next_seq, 1ull);
	KEXPECT_EQ(t, r->log_next_idx, 240u);

	/* Four more bytes do not fit even in an empty ring: kept as a quarter plus the marker. */
	r = fresh_ring(256);
	KEXPECT_EQ(t, store_text(r, text, 228), 64 + 11);
	struct printk_log *msg = r->log_from_idx(0);
	KEXPECT_MEMEQ(t, log_text(msg) + 64, "<truncated>", 11);
	KEXPECT_EQ(t, msg->dict_len, 0);
}

static void ring_wraps_with_a_marker(struct ktest *t)
{
	struct log_ring *r = fresh_ring(128);
	/* Records of 32 bytes at 0, 32, 64; the fourth does not fit behind 96 (96+32+16 > 128). */
	store_str(r, "r0-0123456789a");
	store_str(r, "r1-0123456789a");
	store_str(r, "r2-0123456789a");
	KEXPECT_EQ(t, r->log_next_idx, 96u);
	store_str(r, "r3-0123456789a");

	KEXPECT_EQ(t, r->log_next_idx, 32u);
	KEXPECT_EQ(t, r->log_first_seq, 2ull);
	KEXPECT_EQ(t, r->log_first_idx, 64u);
	/* The marker at 96 leads a reader to the record at 0. */
	const u8 zero[16] = {};
	KEXPECT_MEMEQ(t, r->log_buf + 96, zero, 16);
	KEXPECT_EQ(t, r->log_from_idx(96), (struct printk_log *)r->log_buf);
	KEXPECT_EQ(t, r->log_next(96), 32u);
	check_contents(t, r, "after wrap");
}

/* Many records of changing sizes: the stored range always reads back intact. */
static void ring_survives_many_wraps(struct ktest *t)
{
	static const u32 sizes[] = { 200, 1024, 512 };
	for (u32 len : sizes) {
		struct log_ring *r = fresh_ring(len);
		u32 rnd = 12345;
		char text[300];
		for (u64 seq = 0; seq < 400; seq++) {
			rnd = rnd * 1103515245 + 12345;
			int n = snprintf(text, sizeof(text), "r%llu-", (unsigned long long)seq);
			u32 pad = (rnd >> 16) % (len / 4 - 16 - n);
			memset(text + n, 'p', pad);
			KASSERT_EQ(t, store_text(r, text, n + pad), n + pad);
			KASSERT_EQ(t, r->log_next_seq, seq + 1);
			check_contents(t, r, "wrapping");
			if (t->failures)
				return;
		}
		KEXPECT_GT(t, r->log_first_seq, 0ull);
	}
}

static void ring_eviction_moves_only_clear(struct ktest *t)
{
	struct log_ring *r = fresh_ring(128);
	store_str(r, "r0-0123456789a");
	store_str(r, "r1-0123456789a");
	r->clear_seq = 1;
	r->clear_idx = 32;
	u64 reader_seq = 0;
	u32 reader_idx = 0;
	store_str(r, "r2-0123456789a");
	store_str(r, "r3-0123456789a");
	store_str(r, "r4-0123456789a");

	KEXPECT_EQ(t, r->clear_seq, r->log_first_seq);
	KEXPECT_EQ(t, r->clear_idx, r->log_first_idx);
	/* A reader finds out on its own how much it lost. */
	KEXPECT_EQ(t, reader_seq, 0ull);
	u64 first = r->log_first_seq;
	KEXPECT_EQ(t, r->catch_up(&reader_seq, &reader_idx), first);
	KEXPECT_EQ(t, reader_seq, first);
	KEXPECT_EQ(t, reader_idx, r->log_first_idx);
	KEXPECT_EQ(t, r->catch_up(&reader_seq, &reader_idx), 0ull);
}

static void ring_too_small_stores_nothing(struct ktest *t)
{
	/* 32 bytes: even the truncated form (16 + 8 + 11) cannot be kept. */
	struct log_ring *r = fresh_ring(32);
	KEXPECT_EQ(t, store_str(r, "0123456789abcdef0123456789"), 0);
	KEXPECT_EQ(t, r->log_next_seq, 0ull);
	KEXPECT_EQ(t, r->log_next_idx, 0u);
}

static void ring_truncation_drops_the_dictionary(struct ktest *t)
{
	struct log_ring *r = fresh_ring(256);
	static char text[300];
	memset(text, 't', sizeof(text));
	const char dict[] = "SUBSYSTEM=pci";
	u16 n = r->log_store(0, 3, LOG_NEWLINE, 7, dict, sizeof(dict) - 1, text, 230);
	KEXPECT_EQ(t, n, 64 + 11);
	struct printk_log *msg = r->log_from_idx(0);
	KEXPECT_EQ(t, msg->dict_len, 0);
	KEXPECT_EQ(t, msg->level, 3);
	KEXPECT_EQ(t, msg->ts_nsec, 7ull);
	KEXPECT_EQ(t, msg->len % LOG_ALIGN, 0);

	/* A normal record keeps its dictionary behind the text, padded to 4 bytes. */
	r = fresh_ring(256);
	n = r->log_store(1, 6, LOG_NEWLINE | LOG_CONT, 9, dict, sizeof(dict) - 1, "hi", 2);
	msg = r->log_from_idx(0);
	KEXPECT_EQ(t, n, 2);
	KEXPECT_EQ(t, msg->len, 16 + 2 + 13 + 1);
	KEXPECT_MEMEQ(t, log_dict(msg), dict, sizeof(dict) - 1);
	KEXPECT_EQ(t, msg->facility, 1);
	KEXPECT_EQ(t, msg->flags, LOG_NEWLINE | LOG_CONT);
	KEXPECT_EQ(t, *((u8 *)log_dict(msg) + 13), 0);
}

static struct printk_log *make_record(struct log_ring *r, int facility, int level, u8 flags, u64 ts,
				      const char *text, const char *dict = nullptr, size_t dict_len = 0)
{
	r->reset(ring_mem, sizeof(ring_mem));
	r->log_store(facility, level, flags, ts, dict, (u16)dict_len, text, (u16)strlen(text));
	return r->log_from_idx(0);
}

static void render_plain(struct ktest *t)
{
	static struct log_ring r;
	char buf[128];

	struct printk_log *msg = make_record(&r, 0, 6, LOG_NEWLINE, 0, "abc");
	/* A time stamp of 0 would be replaced by the clock on storing: set it afterwards. */
	msg->ts_nsec = 0;
	size_t n = msg_print_text(msg, false, true, buf, sizeof(buf));
	buf[n] = '\0';
	KEXPECT_STREQ(t, buf, "[    0.000000] abc\n");

	msg = make_record(&r, 3, 6, LOG_NEWLINE, 1234567890, "one\ntwo");
	n = msg_print_text(msg, true, true, buf, sizeof(buf));
	buf[n] = '\0';
	KEXPECT_STREQ(t, buf, "<30>[    1.234567] one\n<30>[    1.234567] two\n");
	KEXPECT_EQ(t, msg_print_text(msg, true, true, nullptr, 0), n);

	n = msg_print_text(msg, false, false, buf, sizeof(buf));
	buf[n] = '\0';
	KEXPECT_STREQ(t, buf, "one\ntwo\n");

	/* Whole lines only, and the buffer is never filled completely. */
	KEXPECT_EQ(t, msg_print_text(msg, false, false, buf, 4), 0u);
	KEXPECT_EQ(t, msg_print_text(msg, false, false, buf, 5), 4u);
	KEXPECT_EQ(t, msg_print_text(msg, false, false, buf, 8), 4u);
	KEXPECT_EQ(t, msg_print_text(msg, false, false, buf, 9), 8u);
}

static void render_extended(struct ktest *t)
{
	static struct log_ring r;
	char buf[256];

	struct printk_log *msg = make_record(&r, 0, 6, LOG_NEWLINE, 5678901000, "a\\b\nc\x7f");
	size_t n = msg_print_ext_header(buf, sizeof(buf), msg, 1234);
	n += msg_print_ext_body(buf + n, sizeof(buf) - n, log_dict(msg), msg->dict_len, log_text(msg),
				msg->text_len);
	buf[n] = '\0';
	KEXPECT_STREQ(t, buf, "6,1234,5678901,-;a\\x5cb\\x0ac\\x7f\n");

	static const char dict[] = "SUBSYSTEM=pci\0DEVICE=+pci:0000:00:01.0";
	msg = make_record(&r, 1, 4, LOG_NEWLINE | LOG_CONT, 1000, "hi", dict, sizeof(dict) - 1);
	n = msg_print_ext_header(buf, sizeof(buf), msg, 7);
	n += msg_print_ext_body(buf + n, sizeof(buf) - n, log_dict(msg), msg->dict_len, log_text(msg),
				msg->text_len);
	buf[n] = '\0';
	KEXPECT_STREQ(t, buf, "12,7,1,c;hi\n SUBSYSTEM=pci\n DEVICE=+pci:0000:00:01.0\n");

	/* Bounded output: an escape is cut short instead of overrunning. */
	memset(buf, '#', sizeof(buf));
	n = msg_print_ext_body(buf, 3, nullptr, 0, "a\n", 2);
	KEXPECT_LE(t, n, 3u);
	KEXPECT_EQ(t, buf[3], '#');
}

KTEST_SUITE(printk_ring,
	    KTEST_CASE(ring_empty_takes_all_but_a_wrap_marker),
	    KTEST_CASE(ring_wraps_with_a_marker),
	    KTEST_CASE(ring_survives_many_wraps),
	    KTEST_CASE(ring_eviction_moves_only_clear),
	    KTEST_CASE(ring_too_small_stores_nothing),
	    KTEST_CASE(ring_truncation_drops_the_dictionary),
	    KTEST_CASE(render_plain),
	    KTEST_CASE(render_extended));
