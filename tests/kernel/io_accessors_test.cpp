/* Tests of the MMIO accessors on normal memory, I/O cookies on real ports, and the bulk device-memory copies. */
#include <quarn/ktest.h>
#include <quarn/io.h>

static void io_mmio_widths(struct ktest *t)
{
	static u8 buf[16] __aligned(8);
	memset(buf, 0, sizeof(buf));
	writeb(0x11, buf);
	writew(0x2233, buf + 2);
	writel(0x44556677, buf + 4);
	writeq(0x8899aabbccddeeffull, buf + 8);
	static const u8 want[16] = { 0x11, 0, 0x33, 0x22, 0x77, 0x66, 0x55, 0x44,
				     0xff, 0xee, 0xdd, 0xcc, 0xbb, 0xaa, 0x99, 0x88 };
	KEXPECT_MEMEQ(t, buf, want, 16);
	KEXPECT_EQ(t, readb(buf), 0x11);
	KEXPECT_EQ(t, readw(buf + 2), 0x2233);
	KEXPECT_EQ(t, readl(buf + 4), 0x44556677u);
	KEXPECT_EQ(t, readq(buf + 8), 0x8899aabbccddeeffull);
}

static void io_cookie_mmio(struct ktest *t)
{
	static u8 reg[8] __aligned(8);
	static const u8 be[8] = { 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0 };
	memcpy(reg, be, 8);
	KEXPECT_EQ(t, ioread16be(reg), 0x1234u);
	KEXPECT_EQ(t, ioread16(reg), 0x3412u);
	KEXPECT_EQ(t, ioread32be(reg), 0x12345678u);
	KEXPECT_EQ(t, ioread64be_lo_hi(reg), 0x123456789abcdef0ull);
	KEXPECT_EQ(t, ioread64be_hi_lo(reg), 0x123456789abcdef0ull);
	KEXPECT_EQ(t, ioread64_lo_hi(reg), 0xf0debc9a78563412ull);
	iowrite32be(0xa1b2c3d4, reg);
	KEXPECT_EQ(t, reg[0], 0xa1);
	KEXPECT_EQ(t, reg[3], 0xd4);
	iowrite64be_hi_lo(0x0102030405060708ull, reg);
	KEXPECT_EQ(t, reg[0], 0x01);
	KEXPECT_EQ(t, reg[7], 0x08);
	iowrite16be(0xbeef, reg);
	KEXPECT_EQ(t, reg[0], 0xbe);
	KEXPECT_EQ(t, reg[1], 0xef);

	/* Repeated forms hit the same register each time. */
	static u32 fifo;
	static const u32 src[3] = { 1, 2, 3 };
	iowrite32_rep(&fifo, src, 3);
	KEXPECT_EQ(t, fifo, 3u);
	u16 dst[4] = {};
	static u16 reg16 = 0x5a5a;
	ioread16_rep(&reg16, dst, 3);
	KEXPECT_EQ(t, dst[2], 0x5a5a);
	KEXPECT_EQ(t, dst[3], 0);
}

static void io_cookie_ports(struct ktest *t)
{
	KEXPECT_EQ(t, (unsigned long)ioport_map(0x60, 1), 0x10060ul);
	KEXPECT_EQ(t, ioport_map(0x10000, 1), (void *)nullptr);
	/* CMOS status register B through a cookie and through the port instructions agree. */
	void __iomem *idx = ioport_map(0x70, 1), *data = ioport_map(0x71, 1);
	iowrite8(0x0b, idx);
	unsigned int via_cookie = ioread8(data);
	outb(0x0b, 0x70);
	unsigned int via_port = inb(0x71);
	KEXPECT_EQ(t, via_cookie, via_port);
	u8 two[2] = {};
	outb(0x0b, 0x70);
	ioread8_rep(data, two, 2);
	KEXPECT_EQ(t, (unsigned int)two[0], via_port);
	KEXPECT_EQ(t, (unsigned int)two[1], via_port);
}

/* The cookie of port 0 is invalid: a warning naming the operation, and all ones. */
static void io_cookie_bad(struct ktest *t)
{
	ktest_expect_warnings(t, "lib/iomap.cpp", 5);
	void __iomem *bad = (void __iomem *)0x10000ul;
	KEXPECT_EQ(t, ioread8(bad), 0xffu);
	KEXPECT_EQ(t, ioread16(bad), 0xffffu);
	KEXPECT_EQ(t, ioread32be(bad), 0xffffffffu);
	KEXPECT_EQ(t, ioread64_hi_lo(bad), ~0ull);
	iowrite8(1, (void __iomem *)0x1234ul); /* nothing happens */
}

static void io_memcpy_io_alignments(struct ktest *t)
{
	static u8 dev[32] __aligned(8), mem[32] __aligned(8), ref[32];
	for (unsigned int off = 0; off < 4; off++) {
		for (unsigned int len = 0; len <= 11; len++) {
			for (unsigned int i = 0; i < 32; i++) {
				ref[i] = (u8)(i * 7 + 1);
				dev[i] = 0;
				mem[i] = 0;
			}
			memcpy_toio(dev + off, ref, len);
			bool ok = !memcmp(dev + off, ref, len) && (off == 0 || dev[off - 1] == 0) &&
				  dev[off + len] == 0;
			memcpy_fromio(mem + 1, dev + off, len);
			ok = ok && !memcmp(mem + 1, ref, len) && mem[0] == 0 && mem[1 + len] == 0;
			if (!ok)
				ktest_fail(t, __FILE__, __LINE__, "offset %u length %u", off, len);
		}
	}
	memset(dev, 0, sizeof(dev));
	memset_io(dev, 0xab, 5);
	KEXPECT_EQ(t, dev[4], 0xab);
	KEXPECT_EQ(t, dev[5], 0);

	static u32 words[4] = { 1, 2, 3, 4 }, out[4];
	__iowrite32_copy(out, words, 3);
	KEXPECT_EQ(t, out[2], 3u);
	KEXPECT_EQ(t, out[3], 0u);
	static u32 back[4];
	__ioread32_copy(back, out, 4);
	KEXPECT_EQ(t, back[1], 2u);
	static u64 q[2] = { 5, 6 }, qout[3];
	__iowrite64_copy(qout, q, 2);
	KEXPECT_EQ(t, qout[1], 6ull);
	KEXPECT_EQ(t, qout[2], 0ull);
}

KTEST_SUITE(io_accessors, KTEST_CASE(io_mmio_widths), KTEST_CASE(io_cookie_mmio), KTEST_CASE(io_cookie_ports),
	    KTEST_CASE(io_cookie_bad), KTEST_CASE(io_memcpy_io_alignments));
