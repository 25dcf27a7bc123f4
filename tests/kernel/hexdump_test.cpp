/* Hexadecimal conversion, hex dump lines, the log dump, and sequence buffers. */
#include <quarn/ktest.h>
#include <quarn/hexdump.h>
#include <quarn/seq_buf.h>
#include "text_log.h"
#include "ktest_uaccess.h"
#if __has_include(<asm/uaccess.h>)
#include <asm/uaccess.h>
#define TEXT_HAVE_ADDR_LIMIT 1
#endif

static void hexdump_hex_conversions(struct ktest *t)
{
	static const struct {
		char ch;
		int val;
	} digits[] = { { '0', 0 }, { '9', 9 }, { 'a', 10 }, { 'F', 15 }, { 'f', 15 },
		       { 'g', -1 }, { 'G', -1 }, { '/', -1 }, { ':', -1 }, { '\0', -1 } };
	for (const auto &d : digits)
		if (hex_to_bin(d.ch) != d.val)
			ktest_fail(t, __FILE__, __LINE__, "hex_to_bin('%c') = %d", d.ch,
				   hex_to_bin(d.ch));

	u8 out[4] = { 0xee, 0xee, 0xee, 0xee };
	KEXPECT_EQ(t, hex2bin(out, "1a2B", 2), 0);
	KEXPECT_EQ(t, out[0], 0x1a);
	KEXPECT_EQ(t, out[1], 0x2b);
	KEXPECT_EQ(t, out[2], 0xee);

	/* The bad pair stops the conversion; earlier bytes stay written. */
	memset(out, 0xee, sizeof(out));
	KEXPECT_EQ(t, hex2bin(out, "ff1x", 2), -EINVAL);
	KEXPECT_EQ(t, out[0], 0xff);
	KEXPECT_EQ(t, out[1], 0xee);
	KEXPECT_EQ(t, hex2bin(out, "x1", 1), -EINVAL);

	char text[9] = "########";
	const u8 bytes[] = { 0x00, 0xab, 0x7f, 0x10 };
	KEXPECT_EQ(t, bin2hex(text, bytes, 3), text + 6);
	KEXPECT_MEMEQ(t, text, "00ab7f##", 8);
}

struct dump_case {
	int len, rowsize, groupsize;
	bool ascii;
	int ret;
	const char *text;
};

static void hexdump_lines(struct ktest *t)
{
	static const u8 data[32] = { 0x00, 0x41, 0x7f, 0xff, 0x20, 0x7e, 0x80, 0x0a,
				     0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37,
				     0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68,
				     0x69, 0x6a, 0x6b, 0x6c, 0x6d, 0x6e, 0x6f, 0x70 };
	static const dump_case cases[] = {
		{ 4, 16, 1, true, 53,
		  "00 41 7f ff                                      .A.." },
		{ 4, 16, 1, false, 11, "00 41 7f ff" },
		{ 4, 16, 4, false, 8, "ff7f4100" },
		{ 4, 16, 2, false, 9, "4100 ff7f" },
		{ 8, 16, 8, false, 16, "0a807e20ff7f4100" },
		{ 4, 16, 3, false, 11, "00 41 7f ff" }, /* not a power of two: single bytes */
		{ 6, 16, 4, false, 17, "00 41 7f ff 20 7e" }, /* 4 does not divide 6 */
		{ 4, 20, 1, false, 11, "00 41 7f ff" },  /* rowsize 20 becomes 16 */
		{ 8, 16, 4, true, 45,
		  "ff7f4100 0a807e20                    .A.. ~.." },
		{ 0, 16, 1, true, 0, "" },
		{ 32, 16, 1, false, 47,
		  "00 41 7f ff 20 7e 80 0a 30 31 32 33 34 35 36 37" }, /* cut to one row */
		{ 32, 32, 8, false, 67,
		  "0a807e20ff7f4100 3736353433323130 6867666564636261 706f6e6d6c6b6a69" },
	};
	char line[160];

	for (const dump_case &c : cases) {
		memset(line, '#', sizeof(line));
		int ret = hex_dump_to_buffer(data, c.len, c.rowsize, c.groupsize, line, sizeof(line),
					     c.ascii);
		if (ret != c.ret || strcmp(line, c.text))
			ktest_fail(t, __FILE__, __LINE__, "len %d row %d group %d ascii %d: %d \"%s\"",
				   c.len, c.rowsize, c.groupsize, c.ascii, ret, line);
	}
}

/* Too small a buffer: the needed length comes back, the text stops terminated and in bounds. */
static void hexdump_line_overflow(struct ktest *t)
{
	u8 data[16];
	char line[64];

	for (int i = 0; i < 16; i++)
		data[i] = i;

	memset(line, '#', sizeof(line));
	KEXPECT_EQ(t, hex_dump_to_buffer(data, 16, 16, 1, line, 10, false), 47);
	KEXPECT_STREQ(t, line, "00 01 02 ");
	KEXPECT_EQ(t, line[10], '#');

	memset(line, '#', sizeof(line));
	KEXPECT_EQ(t, hex_dump_to_buffer(data, 16, 16, 4, line, 12, false), 35);
	KEXPECT_EQ(t, strnlen(line, 12) < 12, true);
	KEXPECT_EQ(t, line[12], '#');

	/* With ascii the need is the ASCII column plus one character per byte. */
	memset(line, '#', sizeof(line));
	KEXPECT_EQ(t, hex_dump_to_buffer(data, 16, 16, 1, line, 50, true), 49 + 16);
	KEXPECT_EQ(t, strnlen(line, 50) < 50, true);
	KEXPECT_EQ(t, line[50], '#');

	memset(line, '#', sizeof(line));
	KEXPECT_EQ(t, hex_dump_to_buffer(data, 16, 16, 1, line, 0, true), 65);
	KEXPECT_EQ(t, line[0], '#');

	/* Exactly enough room: 47 characters and the terminator. */
	KEXPECT_EQ(t, hex_dump_to_buffer(data, 16, 16, 1, line, 48, false), 47);
	KEXPECT_EQ(t, strlen(line), 47u);
}

static void hexdump_print(struct ktest *t)
{
	u8 data[40];

	for (int i = 0; i < 40; i++)
		data[i] = 0xc0 + i;
	int before = text_log_count("hxd-probe: ");
	KASSERT_TRUE(t, before >= 0);
	print_hex_dump(KERN_INFO, "hxd-probe: ", DUMP_PREFIX_OFFSET, 20, 1, data, sizeof(data),
		       false);
	KEXPECT_EQ(t, text_log_count("hxd-probe: ") - before, 3);
	KEXPECT_EQ(t, text_log_count("hxd-probe: 00000000: c0 c1"), 1);
	KEXPECT_EQ(t, text_log_count("hxd-probe: 00000010: d0 d1"), 1);
	KEXPECT_EQ(t, text_log_count("hxd-probe: 00000020: e0 e1 e2 e3 e4 e5 e6 e7"), 1);

	print_hex_dump(KERN_INFO, "hxd-none: ", DUMP_PREFIX_NONE, 16, 4, data, 0, true);
	KEXPECT_EQ(t, text_log_count("hxd-none: "), 0);
	print_hex_dump(KERN_INFO, "hxd-none: ", DUMP_PREFIX_NONE, 16, 4, data, 4, true);
	KEXPECT_EQ(t, text_log_count("hxd-none: c3c2c1c0"), 1);
}

static void seq_buf_write_rules(struct ktest *t)
{
	char buf[10];
	struct seq_buf s;

	seq_buf_init(&s, buf, sizeof(buf));
	KEXPECT_EQ(t, seq_buf_puts(&s, "123456789"), 0); /* 9 + terminator fit */
	KEXPECT_EQ(t, s.len, 9u);
	KEXPECT_STREQ(t, buf, "123456789");

	seq_buf_init(&s, buf, sizeof(buf));
	KEXPECT_EQ(t, seq_buf_puts(&s, "1234567890"), -1);
	KEXPECT_EQ(t, s.len, 11u);
	KEXPECT_TRUE(t, seq_buf_has_overflowed(&s));
	KEXPECT_EQ(t, seq_buf_putc(&s, 'x'), -1);
	KEXPECT_EQ(t, s.len, 11u);
	KEXPECT_EQ(t, seq_buf_used(&s), 10u);

	/* putc and putmem may fill the buffer to the last byte; printf keeps room for the NUL. */
	seq_buf_init(&s, buf, sizeof(buf));
	KEXPECT_EQ(t, seq_buf_putmem(&s, "abcdefghi", 9), 0);
	KEXPECT_EQ(t, seq_buf_putc(&s, 'j'), 0);
	KEXPECT_EQ(t, s.len, 10u);
	KEXPECT_EQ(t, seq_buf_putc(&s, 'k'), -1);

	seq_buf_init(&s, buf, sizeof(buf));
	KEXPECT_EQ(t, seq_buf_printf(&s, "%d-%s", 12, "ab"), 0);
	KEXPECT_EQ(t, s.len, 5u);
	KEXPECT_STREQ(t, buf, "12-ab");
	KEXPECT_EQ(t, seq_buf_printf(&s, "%s", "wxyz"), 0); /* 9 used, NUL in the 10th */
	KEXPECT_EQ(t, s.len, 9u);
	KEXPECT_EQ(t, seq_buf_printf(&s, "%s", "z"), -1);
	KEXPECT_TRUE(t, seq_buf_has_overflowed(&s));

	seq_buf_init(&s, buf, sizeof(buf));
	KEXPECT_EQ(t, seq_buf_putmem_hex(&s, "\x01\x02\x03", 3), 0);
	KEXPECT_EQ(t, s.len, 7u);
	KEXPECT_MEMEQ(t, buf, "030201 ", 7);
	KEXPECT_EQ(t, seq_buf_putmem_hex(&s, "\x04", 1), 0); /* "04 " fills it exactly */
	KEXPECT_EQ(t, s.len, 10u);
	KEXPECT_EQ(t, seq_buf_putmem_hex(&s, "\x05", 1), -1);
}

static void seq_buf_putmem_hex_chunks(struct ktest *t)
{
	char buf[64];
	struct seq_buf s;
	const u8 mem[10] = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9 };

	seq_buf_init(&s, buf, sizeof(buf));
	KEXPECT_EQ(t, seq_buf_putmem_hex(&s, mem, sizeof(mem)), 0);
	KEXPECT_EQ(t, s.len, 17u + 5u);
	KEXPECT_MEMEQ(t, buf, "0706050403020100 0908 ", 22);
}

static void seq_buf_to_user_rules(struct ktest *t)
{
	char buf[16], out[16];
	struct seq_buf s;

#ifdef TEXT_HAVE_ADDR_LIMIT
	/* A kernel buffer is no user address: nothing can be copied. */
	seq_buf_init(&s, buf, sizeof(buf));
	KEXPECT_EQ(t, seq_buf_puts(&s, "abc"), 0);
	KEXPECT_EQ(t, seq_buf_to_user(&s, ktest_uptr(out), 3), -EFAULT);
	KEXPECT_EQ(t, s.readpos, 0);

	/* The rest copies to kernel buffers as if they were user memory. */
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
#endif

	seq_buf_init(&s, buf, sizeof(buf));
	KEXPECT_EQ(t, seq_buf_puts(&s, "hello"), 0);
	KEXPECT_EQ(t, seq_buf_to_user(&s, ktest_uptr(out), 0), 0);
	KEXPECT_EQ(t, seq_buf_to_user(&s, ktest_uptr(out), 3), 3);
	KEXPECT_MEMEQ(t, out, "hel", 3);
	KEXPECT_EQ(t, seq_buf_to_user(&s, ktest_uptr(out), 5), 2);
	KEXPECT_MEMEQ(t, out, "lo", 2);
	KEXPECT_EQ(t, seq_buf_to_user(&s, ktest_uptr(out), 5), -EBUSY);

	seq_buf_init(&s, buf, sizeof(buf));
	KEXPECT_EQ(t, seq_buf_puts(&s, "abcd"), 0);
	KEXPECT_EQ(t, seq_buf_to_user(&s, ktest_uptr(out), 4), 4);
	KEXPECT_EQ(t, seq_buf_to_user(&s, ktest_uptr(out), 4), -EBUSY);

	/* An overflowed buffer hands out at most its size. */
	seq_buf_init(&s, buf, 4);
	KEXPECT_EQ(t, seq_buf_putmem(&s, "abcd", 4), 0);
	KEXPECT_EQ(t, seq_buf_putc(&s, 'e'), -1);
	KEXPECT_EQ(t, seq_buf_to_user(&s, ktest_uptr(out), 16), 4);
#ifdef TEXT_HAVE_ADDR_LIMIT
	set_fs(old_fs);
#endif
}

KTEST_SUITE(hexdump,
	    KTEST_CASE(hexdump_hex_conversions),
	    KTEST_CASE(hexdump_lines),
	    KTEST_CASE(hexdump_line_overflow),
	    KTEST_CASE(hexdump_print));

KTEST_SUITE(seq_buf,
	    KTEST_CASE(seq_buf_write_rules),
	    KTEST_CASE(seq_buf_putmem_hex_chunks),
	    KTEST_CASE(seq_buf_to_user_rules));
