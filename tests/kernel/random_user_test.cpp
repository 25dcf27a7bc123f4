/*
 * getrandom(2) through its entry points with kernel buffers standing in for user memory (its
 * errors, the blocking-pool form, the table slots), pool writes, the kernel/random sysctl
 * values, and the pseudo-random generators against values worked out from their definitions.
 */
#include <quarn/ktest.h>
#include <quarn/kernel.h>
#include <quarn/errno.h>
#include <quarn/percpu.h>
#include <quarn/prandom.h>
#include <quarn/random.h>
#include <quarn/string.h>
#include <quarn/syscalls.h>
#include <asm/irqflags.h>
#include <asm/syscall.h>
#include <asm/syscall_entries.h>
#include "ktest_uaccess.h"
#include "../../drivers/char/random_internal.h"

static long getrandom64(void *buf, unsigned long count, unsigned long flags)
{
	struct pt_regs r = {};
	r.di = (unsigned long)buf;
	r.si = count;
	r.dx = flags;
	return __x64_sys_getrandom(&r);
}

static void getrandom_errors(struct ktest *t)
{
	ktest_kernel_ds kds;
	u8 buf[16];
	unsigned long fault = ktest_fault_boundary();

	static const struct {
		unsigned long count, flags;
		bool bad_buffer;
		long want;
	} cases[] = {
		{ 16, 4, false, -EINVAL },
		{ 16, 0x80000000, false, -EINVAL },
		{ 16, GRND_NONBLOCK | 8, false, -EINVAL },
		{ 0, 0, false, 0 },
		{ 0, GRND_RANDOM, false, 0 },
		{ 0, GRND_RANDOM | GRND_NONBLOCK, false, 0 },
		{ 16, 0, true, -EFAULT },
		{ 16, GRND_NONBLOCK, true, -EFAULT },
		/* The upper half of the flags register is not part of the call. */
		{ 16, 0x100000000UL, false, 16 },
	};

	KASSERT_EQ(t, wait_for_random_bytes(), 0);
	KASSERT_NE(t, fault, 0ul);
	for (const auto &c : cases) {
		void *p = c.bad_buffer ? (void *)fault : buf;
		long got = getrandom64(p, c.count, c.flags);
		if (got != c.want)
			ktest_fail(t, __FILE__, __LINE__, "getrandom(%s, %lu, %#lx) = %ld, want %ld",
				   c.bad_buffer ? "fault" : "buf", c.count, c.flags, got, c.want);
	}

	/* The 32-bit entry reads its three arguments from bx, cx and dx. */
	struct pt_regs r = {};
	r.bx = 0x1000;
	r.cx = 16;
	r.dx = 4;
	KEXPECT_EQ(t, __ia32_sys_getrandom(&r), -EINVAL);
	r.dx = 0;
	r.cx = 0;
	KEXPECT_EQ(t, __ia32_sys_getrandom(&r), 0);
}

static void getrandom_fills(struct ktest *t)
{
	ktest_kernel_ds kds;
	u8 a[200], b[200];

	KASSERT_EQ(t, wait_for_random_bytes(), 0);
	memset(a, 0, sizeof(a));
	memset(b, 0, sizeof(b));
	KEXPECT_EQ(t, getrandom64(a, sizeof(a), 0), (long)sizeof(a));
	KEXPECT_EQ(t, getrandom64(b, sizeof(b), GRND_NONBLOCK), (long)sizeof(b));
	KEXPECT_TRUE(t, memcmp(a, b, sizeof(a)) != 0);
	KEXPECT_TRUE(t, memchr_inv(a + 150, 0, 50) != nullptr);

	/* A fault after the first chunk still reports the fault. */
	unsigned long fault = ktest_fault_boundary();
	KEXPECT_EQ(t, getrandom64((void *)(fault - 64), 128, 0), -EFAULT);
}

/* The blocking pool gives at most 512 bytes per call, or -EAGAIN without blocking when empty. */
static void getrandom_blocking_pool(struct ktest *t)
{
	ktest_kernel_ds kds;
	static u8 buf[1000];

	long got = getrandom64(buf, sizeof(buf), GRND_RANDOM | GRND_NONBLOCK);
	if (got != -EAGAIN && (got < 1 || got > 512))
		ktest_fail(t, __FILE__, __LINE__, "GRND_RANDOM read of 1000: %ld", got);
}

static void getrandom_table_slots(struct ktest *t)
{
	KEXPECT_EQ(t, sys_call_table[318], __x64_sys_getrandom);
	KEXPECT_EQ(t, x32_sys_call_table[318], __x64_sys_getrandom);
	KEXPECT_EQ(t, ia32_sys_call_table[355], __ia32_sys_getrandom);
}

/* Written data is mixed into the input pool; a bad buffer is refused. */
static void pool_writes(struct ktest *t)
{
	ktest_kernel_ds kds;
	u8 data[150];

	memset(data, 0x5a, sizeof(data));
	KEXPECT_EQ(t, write_pool(user_ptr<const char>((unsigned long)data), sizeof(data)), 0);
	KEXPECT_EQ(t, write_pool(user_ptr<const char>(ktest_fault_boundary()), 8), -EFAULT);
}

/* --- sysctl values -------------------------------------------------------------------------- */

static const struct random_sysctl *row(const char *name)
{
	for (const struct random_sysctl *r = random_table; r->procname; r++)
		if (!strcmp(r->procname, name))
			return r;
	return nullptr;
}

static bool uuid_text_ok(const char *s)
{
	if (strlen(s) != 36 || s[14] != '4')
		return false;
	for (int i = 0; i < 36; i++) {
		bool dash = i == 8 || i == 13 || i == 18 || i == 23;
		if (dash != (s[i] == '-'))
			return false;
		if (!dash && !((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f')))
			return false;
	}
	return true;
}

static void sysctl_rows(struct ktest *t)
{
	static const struct {
		const char *name;
		u16 mode;
	} files[] = { { "poolsize", 0444 }, { "entropy_avail", 0444 }, { "read_wakeup_threshold", 0644 },
		      { "write_wakeup_threshold", 0644 }, { "urandom_min_reseed_secs", 0644 },
		      { "boot_id", 0444 }, { "uuid", 0444 } };
	int n = 0;

	for (const struct random_sysctl *r = random_table; r->procname; r++)
		n++;
	KEXPECT_EQ(t, n, 7);
	for (const auto &f : files) {
		const struct random_sysctl *r = row(f.name);
		if (!r || r->mode != f.mode)
			ktest_fail(t, __FILE__, __LINE__, "%s: missing or mode %o", f.name, r ? r->mode : 0);
	}
	KASSERT_TRUE(t, row("poolsize") && row("urandom_min_reseed_secs"));
	KEXPECT_EQ(t, *row("poolsize")->data, 4096);
	KEXPECT_EQ(t, *row("urandom_min_reseed_secs")->data, 60);
	int e = random_sysctl_entropy_avail();
	KEXPECT_TRUE(t, e >= 0 && e <= 4096);
}

static void sysctl_threshold_writes(struct ktest *t)
{
	static const struct {
		const char *name;
		int value, want;
	} cases[] = {
		{ "read_wakeup_threshold", 2000, -EINVAL }, { "read_wakeup_threshold", 7, -EINVAL },
		{ "read_wakeup_threshold", 8, 0 },          { "read_wakeup_threshold", 1024, 0 },
		{ "write_wakeup_threshold", 4097, -EINVAL }, { "write_wakeup_threshold", -1, -EINVAL },
		{ "write_wakeup_threshold", 0, 0 },         { "urandom_min_reseed_secs", 5, 0 },
		{ "poolsize", 8192, -EPERM },               { "uuid", 1, -EPERM },
	};
	int saved_read = random_read_wakeup_bits, saved_write = random_write_wakeup_bits;
	int saved_secs = *row("urandom_min_reseed_secs")->data;

	for (const auto &c : cases) {
		const struct random_sysctl *r = row(c.name);
		int old = r->data ? *r->data : 0;
		int got = random_sysctl_write_int(r, c.value);
		int now = r->data ? *r->data : 0;
		if (got != c.want || now != (got ? old : c.value))
			ktest_fail(t, __FILE__, __LINE__, "%s = %d: %d (value %d), want %d", c.name, c.value,
				   got, now, c.want);
	}
	random_read_wakeup_bits = saved_read;
	random_write_wakeup_bits = saved_write;
	*row("urandom_min_reseed_secs")->data = saved_secs;
	KEXPECT_EQ(t, *row("poolsize")->data, 4096);
}

static void sysctl_uuids(struct ktest *t)
{
	char a[64], b[64];

	random_sysctl_uuid_text(row("boot_id"), a);
	random_sysctl_uuid_text(row("boot_id"), b);
	KEXPECT_TRUE(t, uuid_text_ok(a));
	KEXPECT_STREQ(t, a, b);
	random_sysctl_uuid_text(row("uuid"), a);
	random_sysctl_uuid_text(row("uuid"), b);
	KEXPECT_TRUE(t, uuid_text_ok(a) && uuid_text_ok(b));
	KEXPECT_TRUE(t, strcmp(a, b) != 0);
}

/* --- pseudo-random numbers ------------------------------------------------------------------ */

/* Values from a reference run of the LFSR113 definition from this seed. */
static void lfsr113_known_answers(struct ktest *t)
{
	struct rnd_state s = { 0x12345678, 0x9abcdef0, 0x0fedcba9, 0x87654321 };
	KEXPECT_EQ(t, prandom_u32_state(&s), 0x6d999391u);
	KEXPECT_EQ(t, prandom_u32_state(&s), 0x45808091u);
	KEXPECT_EQ(t, prandom_u32_state(&s), 0x176619dau);

	/* Bytes: whole words little-endian, then the low byte of one more word; 0 bytes: nothing. */
	struct rnd_state b = { 0x12345678, 0x9abcdef0, 0x0fedcba9, 0x87654321 };
	u8 out[6] = {};
	prandom_bytes_state(&b, out, 0);
	KEXPECT_EQ(t, b.s1, 0x12345678u);
	prandom_bytes_state(&b, out, 5);
	static const u8 want[6] = { 0x91, 0x93, 0x99, 0x6d, 0x91, 0x00 };
	KEXPECT_MEMEQ(t, out, want, sizeof(want));
	KEXPECT_EQ(t, prandom_u32_state(&b), 0x176619dau);
}

static DEFINE_PER_CPU(struct rnd_state, test_rnd_state);

static void lfsr113_full_seed(struct ktest *t)
{
	int cpu;

	prandom_seed_full_state(&test_rnd_state);
	for_each_possible_cpu(cpu) {
		struct rnd_state *s = per_cpu_ptr(&test_rnd_state, cpu);
		if (s->s1 < 2 || s->s2 < 8 || s->s3 < 16 || s->s4 < 128)
			ktest_fail(t, __FILE__, __LINE__, "CPU %d: state below its minimums", cpu);
	}
}

/* The per-CPU generator from state (1, 2, 3, 4): two SipRounds per word, v1 + v3. */
static void siprand_known_answers(struct ktest *t)
{
	unsigned long flags;
	u32 w0, w1;
	u8 bytes[5], none[1] = { 0xee };

	local_irq_save(flags);
	struct siprand_state *s = this_cpu_ptr(&net_rand_state);
	struct siprand_state saved = *s;
	*s = { 1, 2, 3, 4 };
	w0 = prandom_u32();
	w1 = prandom_u32();
	*s = { 1, 2, 3, 4 };
	prandom_bytes(none, 0);
	prandom_bytes(bytes, sizeof(bytes));
	*s = saved;
	local_irq_restore(flags);

	KEXPECT_EQ(t, w0, 0x48d0107au);
	KEXPECT_EQ(t, w1, 0x0a0c8806u);
	static const u8 want[5] = { 0x7a, 0x10, 0xd0, 0x48, 0x06 };
	KEXPECT_MEMEQ(t, bytes, want, sizeof(want));
	KEXPECT_EQ(t, none[0], 0xee);
}

/* Seeding changes every CPU's state and leaves no word zero. */
static void siprand_seed(struct ktest *t)
{
	struct siprand_state before = *this_cpu_ptr(&net_rand_state);
	prandom_seed(0x12345678);
	struct siprand_state after = *this_cpu_ptr(&net_rand_state);
	KEXPECT_TRUE(t, memcmp(&before, &after, sizeof(before)) != 0);
	KEXPECT_TRUE(t, after.v0 && after.v1 && after.v2 && after.v3);
	KEXPECT_NE(t, prandom_u32(), prandom_u32());
}

KTEST_SUITE(getrandom, KTEST_CASE(getrandom_errors), KTEST_CASE(getrandom_fills),
	    KTEST_CASE(getrandom_blocking_pool), KTEST_CASE(getrandom_table_slots), KTEST_CASE(pool_writes));
KTEST_SUITE(random_sysctl, KTEST_CASE(sysctl_rows), KTEST_CASE(sysctl_threshold_writes),
	    KTEST_CASE(sysctl_uuids));
KTEST_SUITE(prandom, KTEST_CASE(lfsr113_known_answers), KTEST_CASE(lfsr113_full_seed),
	    KTEST_CASE(siprand_known_answers), KTEST_CASE(siprand_seed));
