/*
 * Internet checksum: known answers, every length and alignment against a byte-pair reference,
 * the pseudo-header sums, and the checksumming copies with their fault reporting.
 */
#include <quarn/ktest.h>
#include <quarn/checksum.h>
#include <quarn/string.h>
#include "ktest_uaccess.h"

/* Plain RFC 1071 sum over the bytes as stored (little-endian 16-bit words), folded. */
static u16 ref_sum16(const u8 *p, unsigned int len)
{
	u64 s = 0;
	for (unsigned int i = 0; i + 1 < len; i += 2)
		s += (u32)p[i] | ((u32)p[i + 1] << 8);
	if (len & 1)
		s += p[len - 1];
	while (s >> 16)
		s = (s & 0xffff) + (s >> 16);
	return (u16)s;
}

/* One's-complement values compare modulo 0xffff (0 and 0xffff are the same number). */
static u16 norm16(u32 v)
{
	while (v >> 16)
		v = (v & 0xffff) + (v >> 16);
	return v == 0xffff ? 0 : (u16)v;
}

static u16 sum16(__wsum s) { return norm16((u16)~csum_fold(s)); }

static u8 data[1024] __aligned(64);
static u8 dst[1024] __aligned(64);

static void fill(u8 *p, unsigned int n, u32 seed)
{
	for (unsigned int i = 0; i < n; i++) {
		seed = seed * 1103515245u + 12345u;
		p[i] = (u8)(seed >> 16);
	}
}

static void csum_known_answers(struct ktest *t)
{
	/* RFC 1071's example: the big-endian sum is 0xddf2, so 0xf2dd as stored. */
	static const u8 rfc[8] __aligned(8) = { 0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7 };
	KEXPECT_EQ(t, sum16(csum_partial(rfc, 8, 0)), (u16)0xf2dd);

	data[0] = 0x01;
	data[1] = 0x02;
	KEXPECT_EQ(t, csum_partial(data, 2, 0), (__wsum)0x0201);
	data[1] = 0x01;
	data[2] = 0x02;
	KEXPECT_EQ(t, sum16(csum_partial(data + 1, 2, 0)), (u16)0x0201);
	KEXPECT_EQ(t, csum_partial(data, 1, 0), (__wsum)0x01);
	KEXPECT_EQ(t, csum_partial(data, 0, 0x1234), (__wsum)0x1234);
	/* The end-around carry of the initial sum. */
	KEXPECT_EQ(t, csum_partial(rfc, 2, 0xffffffffu), (__wsum)0x100);
}

static void csum_every_length_and_alignment(struct ktest *t)
{
	fill(data, sizeof(data), 7);
	unsigned int bad = 0;
	for (unsigned int align = 0; align < 8; align++)
		for (unsigned int len = 0; len <= 700; len++) {
			u16 want = norm16(ref_sum16(data + align, len));
			if (sum16(csum_partial(data + align, (int)len, 0)) != want)
				bad++;
			memset(dst, 0, len + 16);
			__wsum c = csum_partial_copy_nocheck(data + align, dst + (7 - align), (int)len, 0);
			if (sum16(c) != want || memcmp(dst + (7 - align), data + align, len))
				bad++;
		}
	KEXPECT_EQ(t, bad, 0u);
	/* All ones everywhere: the carry chains are exercised hardest. */
	memset(data, 0xff, sizeof(data));
	KEXPECT_EQ(t, sum16(csum_partial(data + 3, 777, 0)), norm16(ref_sum16(data + 3, 777)));
}

static void csum_ip_headers(struct ktest *t)
{
	u8 iph[20] __aligned(4) = { 0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
				    0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7 };
	__sum16 c = ip_fast_csum(iph, 5);
	/* The textbook header: checksum 0xb861 in network order. */
	KEXPECT_EQ(t, c, (__sum16)0x61b8);
	memcpy(iph + 10, &c, 2);
	KEXPECT_EQ(t, ip_compute_csum(iph, 20), (__sum16)0);
	KEXPECT_EQ(t, ip_fast_csum(iph, 5), (__sum16)0);

	/* Pseudo headers against the sum of the same bytes laid out in memory. */
	u8 ph4[12] = { 10, 0, 0, 1, 10, 0, 0, 2, 0, 6, 0x05, 0xdc };
	__be32 s, d;
	memcpy(&s, ph4, 4);
	memcpy(&d, ph4 + 4, 4);
	KEXPECT_EQ(t, norm16((u16)~csum_tcpudp_magic(s, d, 1500, 6, 0)),
		   norm16(ref_sum16(ph4, 12)));

	struct in6_addr a = {}, b = {};
	KEXPECT_EQ(t, csum_ipv6_magic(&a, &b, 0, 0, 0), (__sum16)0xffff);
	u8 ph6[40] = {};
	for (int i = 0; i < 16; i++) {
		a.s6_addr[i] = ph6[i] = (u8)(0x20 + 7 * i);
		b.s6_addr[i] = ph6[16 + i] = (u8)(0xf0 - 3 * i);
	}
	/* length 0x1234 in network order */
	ph6[34] = 0x12;
	ph6[35] = 0x34;
	ph6[39] = 17;
	KEXPECT_EQ(t, norm16((u16)~csum_ipv6_magic(&a, &b, 0x1234, 17, 0)), norm16(ref_sum16(ph6, 40)));
}

static void csum_copy_user_faults(struct ktest *t)
{
	unsigned long b = ktest_fault_boundary();
	KASSERT_TRUE(t, b != 0);
	int err = 1;

	/* A range failure: -EFAULT, a zeroed destination. */
	memset(dst, 0xaa, 300);
	csum_and_copy_from_user(ktest_uptr((const void *)data), dst, 300, 0, &err);
	KEXPECT_EQ(t, err, -EFAULT);
	KEXPECT_TRUE(t, !memchr_inv(dst, 0, 300));
	err = 1;
	KEXPECT_EQ(t, csum_and_copy_to_user(data, ktest_uptr((void *)data), 10, 5, &err), (__wsum)0);
	KEXPECT_EQ(t, err, -EFAULT);

	ktest_kernel_ds ds;
	/* The source faults after 100 of 300 bytes; the rest of the destination is zero. */
	static const unsigned int leads[] = { 100, 101, 7 };
	for (unsigned int lead : leads) {
		const u8 *src = (const u8 *)(b - lead);
		memset(dst, 0xaa, 300);
		err = 0;
		csum_and_copy_from_user(ktest_uptr(src), dst, 300, 0, &err);
		KEXPECT_EQ(t, err, -EFAULT);
		KEXPECT_TRUE(t, !memcmp(dst, src, lead));
		KEXPECT_TRUE(t, !memchr_inv(dst + lead, 0, 300 - lead));
	}
	/* Whole copies from and to "user" memory sum like csum_partial. */
	fill(data, 512, 99);
	static const unsigned int offs[] = { 0, 1, 2, 6 };
	for (unsigned int off : offs) {
		err = 1;
		__wsum c = csum_and_copy_from_user(ktest_uptr(data + off), dst + 1, 301, 0, &err);
		KEXPECT_EQ(t, err, 0);
		KEXPECT_EQ(t, sum16(c), sum16(csum_partial(data + off, 301, 0)));
		KEXPECT_TRUE(t, !memcmp(dst + 1, data + off, 301));
		err = 1;
		memset(dst, 0, 512);
		c = csum_and_copy_to_user(data, ktest_uptr(dst + off), 301, 0, &err);
		KEXPECT_EQ(t, err, 0);
		KEXPECT_EQ(t, sum16(c), sum16(csum_partial(data, 301, 0)));
		KEXPECT_TRUE(t, !memcmp(dst + off, data, 301));
	}
}

KTEST_SUITE(csum, KTEST_CASE(csum_known_answers), KTEST_CASE(csum_every_length_and_alignment),
	    KTEST_CASE(csum_ip_headers), KTEST_CASE(csum_copy_user_faults));
