/*
 * User-space access: the range rule, the fixed-size loads and stores, and the bulk copies'
 * exact count of bytes not copied at a faulting boundary (found by probing for the first
 * unmapped page above the kernel image; reached with the limit raised to all ones).
 */
#include <quarn/ktest.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>
#include <asm/extable.h>
#include <asm/irqflags.h>
#include <asm/sections.h>
#include <asm/uaccess.h>
#include "ktest_uaccess.h"

static void access_ok_limits(struct ktest *t)
{
	const unsigned long lim = USER_ADDR_MAX;
	static const struct {
		unsigned long addr, size;
		bool ok;
	} cases[] = {
		{ 0, 0, true },           { lim - 1, 1, true }, { lim, 1, false },
		{ lim - 8, 8, true },     { lim - 7, 8, false }, { lim, 0, true },
		{ ~0UL, 2, false },       { ~0UL - 3, 8, false }, { 0x1000, lim - 0x1000, true },
		{ 0x1000, lim - 0xfff, false },
	};
	KEXPECT_EQ(t, user_addr_max(), lim);
	for (const auto &c : cases)
		KEXPECT_EQ(t, access_ok(user_ptr<void>(c.addr), c.size), c.ok);
}

static u8 ubuf[64] __aligned(8);

static void get_put_user_sizes(struct ktest *t)
{
	ktest_expect_warnings(t, "arch/x86/mm/extable.cpp", 1);
	for (unsigned int i = 0; i < sizeof(ubuf); i++)
		ubuf[i] = (u8)(0x10 + i);
	u8 b = 0xff;
	u16 w = 0xffff;
	u32 l = ~0u;
	u64 q = ~0ULL;

	/* Kernel addresses fail the range check of a user access: value 0, -EFAULT. */
	KEXPECT_EQ(t, get_user(b, ktest_uptr((u8 *)ubuf)), -EFAULT);
	KEXPECT_EQ(t, b, (u8)0);
	KEXPECT_EQ(t, put_user((u8)1, ktest_uptr((u8 *)ubuf)), -EFAULT);
	KEXPECT_EQ(t, ubuf[0], (u8)0x10);
	/* Just past the limit, and a wrapping address. */
	KEXPECT_EQ(t, get_user(q, user_ptr<u64>(USER_ADDR_MAX - 7)), -EFAULT);
	KEXPECT_EQ(t, get_user(q, user_ptr<u64>(~0UL - 3)), -EFAULT);

	ktest_kernel_ds ds;
	KEXPECT_EQ(t, get_user(b, ktest_uptr((u8 *)(ubuf + 1))), 0);
	KEXPECT_EQ(t, b, (u8)0x11);
	KEXPECT_EQ(t, get_user(w, ktest_uptr((u16 *)(ubuf + 3))), 0);
	KEXPECT_EQ(t, w, (u16)0x1413);
	KEXPECT_EQ(t, get_user(l, ktest_uptr((u32 *)(ubuf + 5))), 0);
	KEXPECT_EQ(t, l, 0x18171615u);
	KEXPECT_EQ(t, get_user(q, ktest_uptr((u64 *)(ubuf + 8))), 0);
	KEXPECT_EQ(t, q, 0x1f1e1d1c1b1a1918ULL);

	KEXPECT_EQ(t, put_user((u8)0xa1, ktest_uptr((u8 *)(ubuf + 40))), 0);
	KEXPECT_EQ(t, put_user((u16)0xa3a2, ktest_uptr((u16 *)(ubuf + 41))), 0);
	KEXPECT_EQ(t, put_user((u32)0xa7a6a5a4, ktest_uptr((u32 *)(ubuf + 43))), 0);
	KEXPECT_EQ(t, put_user((u64)0xafaeadacabaaa9a8ULL, ktest_uptr((u64 *)(ubuf + 47))), 0);
	for (unsigned int i = 0; i < 15; i++)
		KEXPECT_EQ(t, ubuf[40 + i], (u8)(0xa1 + i));
	KEXPECT_EQ(t, ubuf[55], (u8)(0x10 + 55));

	/* A fault after the range check: -EFAULT and a zero value. */
	q = 5;
	KEXPECT_EQ(t, get_user(q, user_ptr<u64>(0x8000000000000000UL)), -EFAULT);
	KEXPECT_EQ(t, q, 0ULL);
}

static u8 cdst[512], csrc[512];

typedef unsigned long (*ucopy_fn)(void *, const void *, unsigned int);

/* Every variant copies everything below the first unreadable byte and reports the rest. */
static void copy_user_exact_at_fault(struct ktest *t)
{
	unsigned long b = ktest_fault_boundary();
	KASSERT_TRUE(t, b != 0);
	static const struct {
		const char *name;
		ucopy_fn fn;
	} variants[] = { { "unrolled", copy_user_generic_unrolled },
			 { "string", copy_user_generic_string },
			 { "erms", copy_user_enhanced_fast_string } };
	static const unsigned int valid[] = { 0, 1, 7, 8, 9, 37, 63, 64, 65, 130, 200 };
	static const unsigned int extras[] = { 1, 50, 100 };

	ktest_kernel_ds ds;
	for (const auto &v : variants)
		for (unsigned int n : valid)
			for (unsigned int extra : extras) {
				memset(cdst, 0xaa, sizeof(cdst));
				const u8 *src = (const u8 *)(b - n);
				unsigned long left = v.fn(cdst + 3, src, n + extra);
				if (left != extra || memcmp(cdst + 3, src, n) || cdst[3 + n] != 0xaa) {
					KEXPECT_TRUE(t, !"wrong count or bytes");
					pr_err("%s: %u valid + %u: left %lu\n", v.name, n, extra, left);
				}
			}
}

static void copy_from_user_zero_fills(struct ktest *t)
{
	unsigned long b = ktest_fault_boundary();
	KASSERT_TRUE(t, b != 0);

	/* The range check fails: the whole destination is zeroed. */
	memset(cdst, 0xaa, sizeof(cdst));
	KEXPECT_EQ(t, copy_from_user(cdst, ktest_uptr((const void *)csrc), 100), 100UL);
	for (unsigned int i = 0; i < 100; i++)
		KEXPECT_EQ(t, cdst[i], (u8)0);
	KEXPECT_EQ(t, cdst[100], (u8)0xaa);
	KEXPECT_EQ(t, copy_to_user(ktest_uptr((void *)csrc), cdst, 100), 100UL);
	KEXPECT_EQ(t, copy_from_user(cdst, ktest_uptr((const void *)csrc), 0), 0UL);

	ktest_kernel_ds ds;
	memset(cdst, 0xaa, sizeof(cdst));
	const u8 *src = (const u8 *)(b - 37);
	KEXPECT_EQ(t, copy_from_user(cdst, ktest_uptr(src), 100), 63UL);
	KEXPECT_MEMEQ(t, cdst, src, 37);
	for (unsigned int i = 37; i < 100; i++)
		KEXPECT_EQ(t, cdst[i], (u8)0);
	KEXPECT_EQ(t, cdst[100], (u8)0xaa);

	/* Writing: the bytes below the boundary are rewritten with their own values. */
	memcpy(csrc, src, 37);
	unsigned long flags;
	local_irq_save(flags);
	unsigned long left = copy_to_user(user_ptr<void>(b - 37), csrc, 100);
	local_irq_restore(flags);
	KEXPECT_EQ(t, left, 63UL);
	KEXPECT_MEMEQ(t, (const void *)(b - 37), csrc, 37);
}

static void clear_user_and_strings(struct ktest *t)
{
	unsigned long b = ktest_fault_boundary();
	KASSERT_TRUE(t, b != 0);

	KEXPECT_EQ(t, clear_user(ktest_uptr((void *)cdst), 10), 10UL);

	ktest_kernel_ds ds;
	memset(cdst, 0xaa, sizeof(cdst));
	KEXPECT_EQ(t, clear_user(ktest_uptr((void *)(cdst + 1)), 29), 0UL);
	KEXPECT_EQ(t, cdst[0], (u8)0xaa);
	KEXPECT_EQ(t, cdst[30], (u8)0xaa);
	for (unsigned int i = 1; i < 30; i++)
		KEXPECT_EQ(t, cdst[i], (u8)0);
	/* Entirely unmapped: nothing cleared. */
	KEXPECT_EQ(t, clear_user(user_ptr<void>(b), 100), 100UL);
	KEXPECT_EQ(t, __clear_user(user_ptr<void>(b + 3), 13), 13UL);

	/* Strings ending right at the boundary (the bytes are saved and put back). */
	u8 *tail = (u8 *)(b - 8);
	u8 saved[8];
	unsigned long flags;
	local_irq_save(flags);
	memcpy(saved, tail, 8);
	memcpy(tail, "abcdefgh", 8);
	long r1 = strncpy_from_user((char *)cdst, ktest_uptr((const char *)tail), 100);
	long r2 = strnlen_user(ktest_uptr((const char *)tail), 100);
	long r3 = strncpy_from_user((char *)cdst, ktest_uptr((const char *)tail), 4);
	long r4 = strnlen_user(ktest_uptr((const char *)tail), 4);
	tail[5] = 0;
	long r5 = strncpy_from_user((char *)cdst, ktest_uptr((const char *)tail), 100);
	long r6 = strnlen_user(ktest_uptr((const char *)tail), 100);
	memcpy(tail, saved, 8);
	local_irq_restore(flags);

	KEXPECT_EQ(t, r1, (long)-EFAULT);
	KEXPECT_EQ(t, r2, 0L);
	KEXPECT_EQ(t, r3, 4L);
	KEXPECT_EQ(t, r4, 5L);
	KEXPECT_EQ(t, r5, 5L);
	KEXPECT_STREQ(t, (const char *)cdst, "abcde");
	KEXPECT_EQ(t, r6, 6L);
}

static u8 zbuf[32] __aligned(8);

static void check_zeroed_user_edges(struct ktest *t)
{
	KEXPECT_EQ(t, check_zeroed_user(ktest_uptr((const void *)(zbuf)), 0), 1);
	KEXPECT_EQ(t, check_zeroed_user(ktest_uptr((const void *)(zbuf)), 4), -EFAULT);

	ktest_kernel_ds ds;
	memset(zbuf, 0xff, sizeof(zbuf));
	/* Three bytes at alignment 6: bytes 6, 7 and 8; the ones around them do not count. */
	zbuf[6] = zbuf[7] = zbuf[8] = 0;
	KEXPECT_EQ(t, check_zeroed_user(ktest_uptr((const void *)(zbuf + 6)), 3), 1);
	zbuf[8] = 1;
	KEXPECT_EQ(t, check_zeroed_user(ktest_uptr((const void *)(zbuf + 6)), 3), 0);
	memset(zbuf, 0, sizeof(zbuf));
	KEXPECT_EQ(t, check_zeroed_user(ktest_uptr((const void *)(zbuf + 1)), 30), 1);
	zbuf[30] = 2;
	KEXPECT_EQ(t, check_zeroed_user(ktest_uptr((const void *)(zbuf + 1)), 30), 0);
	KEXPECT_EQ(t, check_zeroed_user(ktest_uptr((const void *)(zbuf + 1)), 29), 1);
	KEXPECT_EQ(t, check_zeroed_user(user_ptr<const void>(0x8000000000000000UL), 8), -EFAULT);
}

KTEST_SUITE(uaccess, KTEST_CASE(access_ok_limits), KTEST_CASE(get_put_user_sizes),
	    KTEST_CASE(copy_user_exact_at_fault), KTEST_CASE(copy_from_user_zero_fills),
	    KTEST_CASE(clear_user_and_strings), KTEST_CASE(check_zeroed_user_edges));
