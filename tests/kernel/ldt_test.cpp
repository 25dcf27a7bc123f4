/*
 * Descriptors built from the user record and read back, and the TLS register set of a task:
 * its bounds, its all-or-nothing check, and the count of slots in use.
 */
#include <quarn/ktest.h>
#include <quarn/errno.h>
#include <quarn/string.h>
#include <quarn/sched.h>
#include <asm/ldt.h>
#include <asm/segment.h>

static struct user_desc rec(unsigned int entry, unsigned int base, unsigned int limit, unsigned int flags)
{
	struct user_desc d;
	memset(&d, 0, sizeof(d));
	d.entry_number = entry;
	d.base_addr = base;
	d.limit = limit;
	d.seg_32bit = flags & 1;
	d.contents = (flags >> 1) & 3;
	d.read_exec_only = (flags >> 3) & 1;
	d.limit_in_pages = (flags >> 4) & 1;
	d.seg_not_present = (flags >> 5) & 1;
	d.useable = (flags >> 6) & 1;
	return d;
}

static void descriptor_round_trip(struct ktest *t)
{
	static const struct {
		unsigned int base, limit, flags;
		u64 raw;
	} rows[] = {
		/* 32-bit writable data, byte granular: type 3, S, DPL 3, P, D. */
		{ 0x12345678, 0xabcde, 0x01, 0x124af3345678bcdeULL },
		/* read-only expand-down, page granular, available bit */
		{ 0, 0xfffff, 0x01 | (1 << 1) | (1 << 3) | (1 << 4) | (1 << 6), 0 },
		/* 16-bit code, not present */
		{ 0x1000, 0xfff, (2 << 1) | (1 << 5), 0 },
	};
	for (auto &r : rows) {
		struct user_desc in = rec(5, r.base, r.limit, r.flags), out;
		struct desc_struct d = fill_ldt(&in);
		if (r.raw)
			KEXPECT_EQ(t, d.raw, r.raw);
		KEXPECT_EQ(t, d.l(), false);
		KEXPECT_EQ(t, d.dpl(), 3u);
		fill_user_desc(&out, 5, &d);
		KEXPECT_EQ(t, memcmp(&in, &out, sizeof(in)), 0);
	}
}

static void tls_regset(struct ktest *t)
{
	struct task_struct *tsk = current;
	struct desc_struct saved[GDT_ENTRY_TLS_ENTRIES];
	memcpy(saved, tsk->thread.tls_array, sizeof(saved));

	struct user_desc set[2] = { rec(0, 0x1000, 0xfff, 1), rec(0, 0x2000, 0xfff, 1) }, got[3];
	KEXPECT_EQ(t, regset_tls_set(tsk, nullptr, 16, 32, set, nullptr), 0);
	KEXPECT_EQ(t, regset_tls_active(tsk, nullptr), 3);
	KEXPECT_EQ(t, regset_tls_get(tsk, nullptr, 0, 48, got, nullptr), 0);
	KEXPECT_EQ(t, got[1].entry_number, 13u);
	KEXPECT_EQ(t, got[1].base_addr, 0x1000u);
	KEXPECT_EQ(t, got[2].base_addr, 0x2000u);
	KEXPECT_EQ(t, got[0].seg_not_present, 1u); /* unused slot reads back empty */

	/* Bounds: whole records inside the three slots. */
	KEXPECT_EQ(t, regset_tls_get(tsk, nullptr, 48, 16, got, nullptr), -EINVAL);
	KEXPECT_EQ(t, regset_tls_get(tsk, nullptr, 8, 16, got, nullptr), -EINVAL);
	KEXPECT_EQ(t, regset_tls_set(tsk, nullptr, 0, 12, set, nullptr), -EINVAL);

	/* One refused record (code) and nothing changes. */
	struct user_desc bad[2] = { rec(0, 0x3000, 0xfff, 1), rec(0, 0x4000, 0xfff, 1 | (2 << 1)) };
	KEXPECT_EQ(t, regset_tls_set(tsk, nullptr, 16, 32, bad, nullptr), -EINVAL);
	KEXPECT_EQ(t, regset_tls_get(tsk, nullptr, 16, 16, got, nullptr), 0);
	KEXPECT_EQ(t, got[0].base_addr, 0x1000u);

	/* Clearing the last slot drops the active count to two. */
	struct user_desc zero = rec(0, 0, 0, 0);
	KEXPECT_EQ(t, regset_tls_set(tsk, nullptr, 32, 16, &zero, nullptr), 0);
	KEXPECT_EQ(t, regset_tls_active(tsk, nullptr), 2);

	struct user_desc clear[3] = { zero, zero, zero };
	KEXPECT_EQ(t, regset_tls_set(tsk, nullptr, 0, 48, clear, nullptr), 0);
	KEXPECT_EQ(t, regset_tls_active(tsk, nullptr), 0);
	memcpy(tsk->thread.tls_array, saved, sizeof(saved));
}

KTEST_SUITE(ldt_desc, KTEST_CASE(descriptor_round_trip), KTEST_CASE(tls_regset));
