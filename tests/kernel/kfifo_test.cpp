/*
 * kfifo: set-up sizes, element queues across the 32-bit index wrap, record queues with both
 * header sizes, user copies that stop at a fault, and DMA descriptions of a wrapped ring.
 */
#include <quarn/ktest.h>
#include <quarn/kfifo.h>
#include <quarn/scatterlist.h>
#include <quarn/string.h>
#include "ktest_uaccess.h"

static u8 ring[512] __aligned(512);

static void kfifo_setup_and_wrap(struct ktest *t)
{
	struct __kfifo f;
	KEXPECT_EQ(t, __kfifo_init(&f, ring, 100, 4), 0);
	KEXPECT_EQ(t, f.mask, 15u);
	KEXPECT_EQ(t, __kfifo_init(&f, ring, 7, 4), -EINVAL);
	KEXPECT_EQ(t, f.mask, 0u);
	KEXPECT_EQ(t, __kfifo_alloc(&f, 1, 1, GFP_KERNEL), -EINVAL);

	KASSERT_EQ(t, __kfifo_init(&f, ring, 8 * sizeof(u32), sizeof(u32)), 0);
	u32 in[10], out[10];
	for (u32 i = 0; i < 10; i++)
		in[i] = 0x1000 + i;
	KEXPECT_EQ(t, __kfifo_in(&f, in, 10), 8u);
	KEXPECT_EQ(t, __kfifo_in(&f, in, 1), 0u);
	KEXPECT_EQ(t, __kfifo_out(&f, out, 3), 3u);
	KEXPECT_MEMEQ(t, out, in, 3 * sizeof(u32));

	/* Indices just below 2^32: used counts and data stay right across the wrap. */
	f.in = f.out = 0xfffffffdu;
	unsigned int total = 0, bad = 0;
	for (unsigned int round = 0; round < 20; round++) {
		unsigned int n = __kfifo_in(&f, in, 1 + round % 7);
		if (kfifo_used(&f) != n)
			bad++;
		unsigned int p = __kfifo_out_peek(&f, out, 10);
		unsigned int m = __kfifo_out(&f, out, 10);
		if (p != n || m != n || memcmp(out, in, n * sizeof(u32)))
			bad++;
		total += n;
	}
	KEXPECT_EQ(t, bad, 0u);
	KEXPECT_EQ(t, f.in, 0xfffffffdu + total);
	KEXPECT_TRUE(t, kfifo_is_empty(&f));
}

static void kfifo_records(struct ktest *t)
{
	struct __kfifo f;
	static u8 payload[300], out[300];
	for (unsigned int i = 0; i < sizeof(payload); i++)
		payload[i] = (u8)(i + 1);

	KASSERT_EQ(t, __kfifo_init(&f, ring, 16, 1), 0);
	KEXPECT_EQ(t, __kfifo_in_r(&f, payload, 16, 1), 0u);
	KEXPECT_EQ(t, __kfifo_in_r(&f, payload, 15, 1), 15u);
	KEXPECT_EQ(t, kfifo_used(&f), 16u);
	KEXPECT_EQ(t, __kfifo_len_r(&f, 1), 15u);
	KEXPECT_EQ(t, __kfifo_out_r(&f, out, 100, 1), 15u);
	KEXPECT_MEMEQ(t, out, payload, 15);
	KEXPECT_TRUE(t, kfifo_is_empty(&f));

	/* A short read drops the rest of its record; headers wrap like data. */
	f.in = f.out = 13;
	KEXPECT_EQ(t, __kfifo_in_r(&f, payload, 10, 2), 10u);
	KEXPECT_EQ(t, __kfifo_in_r(&f, payload + 50, 2, 2), 2u);
	KEXPECT_EQ(t, __kfifo_out_peek_r(&f, out, 3, 2), 3u);
	KEXPECT_EQ(t, __kfifo_out_r(&f, out, 3, 2), 3u);
	KEXPECT_MEMEQ(t, out, payload, 3);
	KEXPECT_EQ(t, __kfifo_out_r(&f, out, 3, 2), 2u);
	KEXPECT_MEMEQ(t, out, payload + 50, 2);
	KEXPECT_EQ(t, __kfifo_out_r(&f, out, 3, 2), 0u);
	/* A payload longer than a 1-byte header can describe is refused, not mislabelled. */
	KASSERT_EQ(t, __kfifo_init(&f, ring, 512, 1), 0);
	KEXPECT_EQ(t, __kfifo_in_r(&f, payload, 256, 1), 0u);
	KEXPECT_EQ(t, kfifo_used(&f), 0u);

	/* From "user" memory: 300 bytes with a 1-byte header store a 255-byte record. */
	ktest_kernel_ds ds;
	unsigned int copied = 0;
	KEXPECT_EQ(t, __kfifo_from_user_r(&f, ktest_uptr((const void *)payload), 300, &copied, 1), 0);
	KEXPECT_EQ(t, copied, 255u);
	KEXPECT_EQ(t, kfifo_used(&f), 256u);
	memset(out, 0, sizeof(out));
	KEXPECT_EQ(t, __kfifo_to_user_r(&f, ktest_uptr((void *)out), 300, &copied, 1), 0);
	KEXPECT_EQ(t, copied, 255u);
	KEXPECT_MEMEQ(t, out, payload, 255);
	KEXPECT_TRUE(t, kfifo_is_empty(&f));
}

static void kfifo_user_fault(struct ktest *t)
{
	unsigned long b = ktest_fault_boundary();
	KASSERT_TRUE(t, b != 0);
	struct __kfifo f;
	unsigned int copied = 99;
	ktest_kernel_ds ds;

	/* Bytes: only what arrived is added. */
	KASSERT_EQ(t, __kfifo_init(&f, ring, 64, 1), 0);
	f.in = f.out = 60; /* the copy wraps */
	KEXPECT_EQ(t, __kfifo_from_user(&f, user_ptr<const void>(b - 5), 10, &copied), -EFAULT);
	KEXPECT_EQ(t, copied, 5u);
	KEXPECT_EQ(t, kfifo_used(&f), 5u);

	/* 4-byte elements: a partly copied element does not count. */
	KASSERT_EQ(t, __kfifo_init(&f, ring, 64, 4), 0);
	KEXPECT_EQ(t, __kfifo_from_user(&f, user_ptr<const void>(b - 10), 16, &copied), -EFAULT);
	KEXPECT_EQ(t, copied, 8u);
	KEXPECT_EQ(t, kfifo_used(&f), 2u);

	/* A faulting record is not added at all. */
	KASSERT_EQ(t, __kfifo_init(&f, ring, 64, 1), 0);
	KEXPECT_EQ(t, __kfifo_from_user_r(&f, user_ptr<const void>(b - 5), 10, &copied, 1), -EFAULT);
	KEXPECT_EQ(t, copied, 0u);
	KEXPECT_TRUE(t, kfifo_is_empty(&f));
}

static void kfifo_dma_wrapped(struct ktest *t)
{
	struct __kfifo f;
	struct scatterlist sg[4];
	KASSERT_EQ(t, __kfifo_init(&f, ring, 16, 1), 0);
	f.in = f.out = 12;
	sg_init_table(sg, 4);
	KEXPECT_EQ(t, __kfifo_dma_in_prepare(&f, sg, 4, 8), 2u);
	KEXPECT_EQ(t, sg[0].offset, (unsigned int)offset_in_page(ring + 12));
	KEXPECT_EQ(t, sg[0].length, 4u);
	KEXPECT_EQ(t, sg[1].offset, (unsigned int)offset_in_page(ring));
	KEXPECT_EQ(t, sg[1].length, 4u);
	sg_init_table(sg, 4);
	KEXPECT_EQ(t, __kfifo_dma_in_prepare(&f, sg, 1, 8), 1u);
	KEXPECT_EQ(t, __kfifo_dma_in_prepare(&f, sg, 4, 0), 0u);
	KEXPECT_EQ(t, __kfifo_dma_out_prepare(&f, sg, 4, 8), 0u);
}

KTEST_SUITE(kfifo, KTEST_CASE(kfifo_setup_and_wrap), KTEST_CASE(kfifo_records),
	    KTEST_CASE(kfifo_user_fault), KTEST_CASE(kfifo_dma_wrapped));
