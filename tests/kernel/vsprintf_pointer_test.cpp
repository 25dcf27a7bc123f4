/* The %p extensions: expected text for each printer, pointer checks and pointer hashing. */
#include <quarn/ktest.h>
#include <quarn/ioport.h>
#include "fmt_check.h"

/* Several extension letters are unknown to the compiler's format check. */
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
#pragma GCC diagnostic ignored "-Wformat-overflow"

extern int debug_boot_weak_hash;

static const u8 bytes16[16] = { 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
				0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f };

static void ptr_bad_pointers(struct ktest *t)
{
	void *err = ERR_PTR(-22);
	/* Every dereferencing printer refuses null, low and error pointers. */
	FMT_CHECK(t, "(null)|(efault)|(efault)", "%pM|%pM|%pM", nullptr, (void *)8, err);
	FMT_CHECK(t, "    (null)", "%10pM", nullptr);
	FMT_CHECK(t, "(null)    |", "%-10pI4|", nullptr);
	FMT_CHECK(t, "(null)|(efault)|(null)|(null)|(null)", "%pa|%pI6|%pUb|%pNF|%pV", nullptr,
		  (void *)4095, nullptr, nullptr, nullptr);
	FMT_CHECK(t, "(null)|(efault)|(null)", "%pR|%ptR|%*pE", nullptr, (void *)1, 3, nullptr);
	/* Width 0 means "no bytes": not even the pointer is looked at. */
	FMT_CHECK(t, "|||", "|%*ph|%*pE|", 0, nullptr, 0, nullptr);
	/* Error messages are cut at 16 characters unless a precision says otherwise. */
	FMT_CHECK(t, "(nu", "%.3pM", nullptr);
}

static void ptr_hex_buffers(struct ktest *t)
{
	static u8 big[100];
	static char expect[200];
	const u8 b[3] = { 0x01, 0xab, 0xff };

	FMT_CHECK(t, "01 ab ff|01:ab:ff|01-ab-ff|01abff", "%*ph|%*phC|%*phD|%*phN", 3, b, 3, b, 3, b,
		  3, b);
	/* Without a width a single byte is printed. */
	FMT_CHECK(t, "01|01", "%ph|%phN", b, b);

	/* At most 64 bytes, whatever the width. */
	memset(big, 0x5c, sizeof(big));
	char *p = expect;
	for (int i = 0; i < 64; i++)
		p += sprintf(p, "%s", i ? " 5c" : "5c");
	FMT_CHECK(t, expect, "%*ph", 100, big);
}

static void ptr_escaped(struct ktest *t)
{
	const char in[] = "\tab\n\x01\\";

	/* No modifier: space, special, NUL and octal classes, printable bytes left alone. */
	FMT_CHECK(t, "\\tab\\n\\001\\", "%*pE", 6, in);
	FMT_CHECK(t, "\\x09\\x61\\x62\\x0a\\x01\\x5c", "%*pEh", 6, in);
	FMT_CHECK(t, "\\x09ab\\x0a\\x01\\", "%*pEhp", 6, in);
	FMT_CHECK(t, "\\tab\\n\x01\\", "%*pEs", 6, in);
	FMT_CHECK(t, "\\0", "%*pEn", 1, "");
	/* Without a width one byte is escaped. */
	FMT_CHECK(t, "\\t", "%pE", in);
}

static void ptr_mac_addresses(struct ktest *t)
{
	const u8 mac[6] = { 0x00, 0x1b, 0x21, 0x3a, 0x4f, 0xa0 };

	FMT_CHECK(t, "00:1b:21:3a:4f:a0", "%pM", mac);
	FMT_CHECK(t, "00-1b-21-3a-4f-a0", "%pMF", mac);
	FMT_CHECK(t, "a0:4f:3a:21:1b:00", "%pMR", mac);
	FMT_CHECK(t, "001b213a4fa0|a04f3a211b00", "%pm|%pmR", mac, mac);
	FMT_CHECK(t, "   001b213a4fa0|001b2", "%15pm|%.5pm", mac, mac);
}

static void ptr_ipv4(struct ktest *t)
{
	const u8 ip[4] = { 192, 168, 1, 2 };

	FMT_CHECK(t, "192.168.1.2|192.168.001.002", "%pI4|%pi4", ip, ip);
	FMT_CHECK(t, "2.1.168.192|2.1.168.192|192.168.1.2|192.168.1.2", "%pI4h|%pI4l|%pI4n|%pI4b", ip,
		  ip, ip, ip);
	FMT_CHECK(t, "   192.168.1.2|192.1", "%14pI4|%.5pI4", ip, ip);
	FMT_CHECK(t, "(%pI?)|(%pi?)", "%pI5|%pix", ip, ip);
}

struct ip6_case {
	u8 addr[16];
	const char *compressed;
};

static void ptr_ipv6(struct ktest *t)
{
	static const ip6_case cases[] = {
		{ {}, "::" },
		{ { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 }, "::1" },
		{ { 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 }, "fe80::1" },
		{ { 0, 1 }, "1::" },
		{ { 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1 }, "1:0:0:1::1" },
		{ { 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 1 }, "1::1:0:0:1:1" },
		{ { 0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3 }, "1:0:2::3" },
		{ { 0, 1, 0, 0, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7 }, "1:0:2:3:4:5:6:7" },
		{ { 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 }, "2001:db8::1" },
		{ { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4 }, "::ffff:1.2.3.4" },
		/* ISATAP, with and without the 0x02 bit of byte 8. */
		{ { 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0x5e, 0xfe, 192, 168, 1, 2 },
		  "fe80::5efe:192.168.1.2" },
		{ { 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 2, 0, 0x5e, 0xfe, 192, 168, 1, 2 },
		  "fe80::200:5efe:192.168.1.2" },
		{ { 0xab, 0xcd, 0x0a, 0xbc, 0x00, 0x0a, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34 },
		  "abcd:abc:a::1234" },
	};
	for (const ip6_case &c : cases)
		FMT_CHECK(t, c.compressed, "%pI6c", c.addr);

	FMT_CHECK(t, "2001:0db8:0000:0000:0000:0000:0000:0001", "%pI6", cases[8].addr);
	FMT_CHECK(t, "20010db8000000000000000000000001", "%pi6", cases[8].addr);
	/* Compression exists only with the upper-case letter. */
	FMT_CHECK(t, "20010db8000000000000000000000001", "%pi6c", cases[8].addr);
}

/* Socket addresses built byte by byte in their fixed layout. */
static void ptr_socket_addresses(struct ktest *t)
{
	u8 sin[16] = { 2, 0, 0, 80, 1, 2, 3, 4 };
	u8 sin6[28] = { 10, 0, 0x1f, 0x90, 0x12, 0x34, 0x56, 0x78,
			0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,
			3, 0, 0, 0 };
	u8 bad[16] = { 7, 0 };

	FMT_CHECK(t, "1.2.3.4|1.2.3.4:80|001.002.003.004:80", "%pIS|%pISp|%piSp", sin, sin, sin);
	FMT_CHECK(t, "4.3.2.1:80", "%pISph", sin);
	FMT_CHECK(t, "2001:0db8:0000:0000:0000:0000:0000:0001", "%pIS", sin6);
	FMT_CHECK(t, "2001:db8::1|[2001:db8::1]:8080", "%pISc|%pISpc", sin6, sin6);
	/* Flow information is the low 28 bits of the field; scope follows after '%'. */
	FMT_CHECK(t, "[2001:db8::1]:8080/36984440%3", "%pISpfsc", sin6);
	FMT_CHECK(t, "[20010db8000000000000000000000001]%3", "%piSs", sin6);
	/* The caller's width applies to the finished text only. */
	FMT_CHECK(t, "     1.2.3.4:80", "%15pISp", sin);
	FMT_CHECK(t, "(einval)", "%pIS", bad);
}

static void ptr_addresses_and_features(struct ktest *t)
{
	const u64 phys = 0x1000, feat = 0x8000000000001234ULL;

	FMT_CHECK(t, "0x0000000000001000|0x0000000000001000", "%pa|%pad", &phys, &phys);
	/* The caller's width does not change the fixed form. */
	FMT_CHECK(t, "0x0000000000001000", "%25pa", &phys);
	FMT_CHECK(t, "0x8000000000001234|(%pN?)", "%pNF|%pNx", &feat, &feat);
	/* There is no device tree: no node is printed and the pointer is not looked at. */
	FMT_CHECK(t, "(%pOF?)|(%pO?)", "%pOF|%pOx", nullptr, nullptr);
}

static void ptr_uuid(struct ktest *t)
{
	FMT_CHECK(t, "00010203-0405-0607-0809-0a0b0c0d0e0f", "%pUb", bytes16);
	FMT_CHECK(t, "00010203-0405-0607-0809-0A0B0C0D0E0F", "%pUB", bytes16);
	FMT_CHECK(t, "03020100-0504-0706-0809-0a0b0c0d0e0f", "%pUl", bytes16);
	FMT_CHECK(t, "03020100-0504-0706-0809-0A0B0C0D0E0F", "%pUL", bytes16);
	FMT_CHECK(t, "00010203-0405-0607-0809-0a0b0c0d0e0f", "%pU", bytes16);
}

static void ptr_resources(struct ktest *t)
{
	struct resource mem = {};
	mem.start = 0x1000;
	mem.end = 0x1fff;
	mem.flags = 0x200; /* memory */
	FMT_CHECK(t, "[mem 0x00001000-0x00001fff]", "%pR", &mem);
	FMT_CHECK(t, "[mem 0x00001000-0x00001fff flags 0x200]", "%pr", &mem);
	mem.flags = 0x200 | 0x100000 | 0x2000 | 0x200000 | 0x10000000;
	FMT_CHECK(t, "[mem 0x00001000-0x00001fff 64bit pref window disabled]", "%pR", &mem);
	mem.flags = 0x200 | 0x20000000; /* not yet placed: the size is shown */
	FMT_CHECK(t, "[mem size 0x00001000]", "%pR", &mem);

	struct resource io = {};
	io.start = 0x3f8;
	io.end = 0x3ff;
	io.flags = 0x100;
	FMT_CHECK(t, "[io  0x03f8-0x03ff]", "%pR", &io);
	struct resource irq = {};
	irq.start = irq.end = 4;
	irq.flags = 0x400;
	FMT_CHECK(t, "[irq 4]", "%pR", &irq);
	struct resource bus = {};
	bus.start = 0;
	bus.end = 0xff;
	bus.flags = 0x1000;
	FMT_CHECK(t, "[bus 00-ff]", "%pR", &bus);
	struct resource odd = {};
	odd.start = 0x10;
	odd.end = 0x1f;
	FMT_CHECK(t, "[??? 0x00000010-0x0000001f flags 0x0]", "%pR", &odd);
}

static void ptr_rtc_time(struct ktest *t)
{
	/* struct rtc_time's leading fields: sec, min, hour, mday, mon, year, wday, yday, isdst. */
	const int tm[9] = { 1, 2, 3, 4, 4, 119, 6, 123, 0 };

	FMT_CHECK(t, "2019-05-04T03:02:01", "%ptR", tm);
	FMT_CHECK(t, "2019-05-04|03:02:01", "%ptRd|%ptRt", tm, tm);
	FMT_CHECK(t, "0119-04-04T03:02:01|0119-04-04", "%ptRr|%ptRdr", tm, tm);
	FMT_CHECK(t, "(%ptR?)", "%ptX", tm);
}

static void ptr_nested_format_at(struct ktest *t, const char *expect, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	struct va_format vaf = { fmt, &ap };
	FMT_CHECK(t, expect, "[%pV]", &vaf);
	va_end(ap);
}

static void ptr_nested_format(struct ktest *t)
{
	ptr_nested_format_at(t, "[7-x]", "%d-%s", 7, "x");
	ptr_nested_format_at(t, "[a long nested line 12345]", "a long nested line %d", 12345);
}

static void ptr_raw_and_symbol(struct ktest *t)
{
	FMT_CHECK(t, "ffffffff81000000|00000000deadbeef|      beef", "%px|%px|%10px",
		  (void *)0xffffffff81000000UL, (void *)0xdeadbeefUL, (void *)0xbeefUL);
	/* Without a symbol table (its stand-in in fmt_shims.cpp) a code address prints as itself. */
	FMT_CHECK(t, "0xffffffff81000000|0xffffffff81000000|0xffffffff81000000", "%pS|%ps|%pB",
		  (void *)0xffffffff81000000UL, (void *)0xffffffff81000000UL,
		  (void *)0xffffffff81000000UL);
}

static void ptr_hashing(struct ktest *t)
{
	static int object;
	char a[32], b[32];

	/* Null and error pointers reveal nothing and print as they are. */
	FMT_CHECK(t, "0000000000000000|ffffffffffffffea", "%p|%p", nullptr, ERR_PTR(-22));

	snprintf(a, sizeof(a), "%p", &object);
	snprintf(b, sizeof(b), "%p", &object);
	KEXPECT_STREQ(t, a, b);
	if (!strcmp(a, "(____ptrval____)")) {
		/* The key is not filled yet: the placeholder, under the caller's precision. */
		FMT_CHECK(t, "(____ptrval____)|          (____p", "%p|%.6p", &object, &object);
	} else {
		/* A keyed hash: 32 significant bits in 16 digits, never the address itself. */
		KEXPECT_EQ(t, strlen(a), 16u);
		KEXPECT_TRUE(t, !strncmp(a, "00000000", 8));
		snprintf(b, sizeof(b), "%px", &object);
		KEXPECT_TRUE(t, strcmp(a, b) != 0);
	}

	/* Unknown extension letters hash too. */
	snprintf(b, sizeof(b), "%pj", &object);
	KEXPECT_STREQ(t, a, b);

	/* The boot-time weak hash: the high half of a multiplication by a fixed odd constant. */
	const int saved = debug_boot_weak_hash;
	debug_boot_weak_hash = 1;
	snprintf(a, sizeof(a), "%p", &object);
	debug_boot_weak_hash = saved;
	snprintf(b, sizeof(b), "%016lx", ((unsigned long)&object * 0x61c8864680b583ebUL) >> 32);
	KEXPECT_STREQ(t, a, b);
}

static void ptr_restricted(struct ktest *t)
{
	static int object;
	char a[32], b[32];
	const int saved = kptr_restrict;

	kptr_restrict = 0;
	snprintf(a, sizeof(a), "%pK", &object);
	snprintf(b, sizeof(b), "%p", &object);
	KEXPECT_STREQ(t, a, b);
	kptr_restrict = 2;
	snprintf(a, sizeof(a), "%pK", &object);
	kptr_restrict = saved;
	KEXPECT_STREQ(t, a, "0000000000000000");
}

/* Bit maps: hex chunks from the top, and range lists; the width is the bit count. */
static void ptr_bitmaps(struct ktest *t)
{
	static const unsigned long all[2] = { ~0UL, ~0UL };
	static const unsigned long sparse[1] = { 0x17 };          /* bits 0, 1, 2, 4 */
	static const unsigned long wide[2] = { 0x8000000000000001UL, 0x5UL }; /* 0, 63, 64, 66 */
	static const unsigned long none[1] = { 0 };

	FMT_CHECK(t, "", "%*pb", 0, all);
	FMT_CHECK(t, "1,ffffffff", "%*pb", 33, all);
	FMT_CHECK(t, "ff,ffffffff", "%*pb", 40, all);
	FMT_CHECK(t, "00000017", "%*pb", 32, sparse);
	FMT_CHECK(t, "05,80000000,00000001", "%*pb", 72, wide);
	FMT_CHECK(t, "0-2,4", "%*pbl", 64, sparse);
	FMT_CHECK(t, "0,63-64,66", "%*pbl", 128, wide);
	FMT_CHECK(t, "0-2", "%*pbl", 3, sparse);
	FMT_CHECK(t, "", "%*pbl", 64, none);
}

KTEST_SUITE(printf_ptr,
	    KTEST_CASE(ptr_bad_pointers),
	    KTEST_CASE(ptr_bitmaps),
	    KTEST_CASE(ptr_hex_buffers),
	    KTEST_CASE(ptr_escaped),
	    KTEST_CASE(ptr_mac_addresses),
	    KTEST_CASE(ptr_ipv4),
	    KTEST_CASE(ptr_ipv6),
	    KTEST_CASE(ptr_socket_addresses),
	    KTEST_CASE(ptr_addresses_and_features),
	    KTEST_CASE(ptr_uuid),
	    KTEST_CASE(ptr_resources),
	    KTEST_CASE(ptr_rtc_time),
	    KTEST_CASE(ptr_nested_format),
	    KTEST_CASE(ptr_raw_and_symbol),
	    KTEST_CASE(ptr_hashing),
	    KTEST_CASE(ptr_restricted));
