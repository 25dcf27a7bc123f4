/*
 * The random-number generator. Pool mixing, crediting, debiting, hashing and the transfer run
 * on private pools against values worked out from the algorithms' definitions; the generator
 * cases use private generator states next to the live one (reseed schedule, backtracking
 * protection, counter carry) and the live one for readiness, callbacks and per-CPU output.
 */
#include <quarn/ktest.h>
#include <quarn/kernel.h>
#include <quarn/errno.h>
#include <quarn/jiffies.h>
#include <quarn/completion.h>
#include <quarn/err.h>
#include <quarn/kthread.h>
#include <quarn/sched.h>
#include <quarn/mm.h>
#include <quarn/percpu.h>
#include <quarn/random.h>
#include <quarn/smp.h>
#include <quarn/string.h>
#include <quarn/workqueue.h>
#include <asm/archrandom.h>
#include <asm/irq_regs.h>
#include <asm/irqflags.h>
#include "../../drivers/char/random_internal.h"

/* Hides RDRAND and RDSEED from the generator for a scope (other CPUs just see fewer sources). */
class [[nodiscard]] hide_cpu_rng {
public:
	hide_cpu_rng()
		: rdrand_(boot_cpu_has(X86_FEATURE_RDRAND)), rdseed_(boot_cpu_has(X86_FEATURE_RDSEED))
	{
		clear_cap_bit(boot_cpu_data.x86_capability, X86_FEATURE_RDRAND);
		clear_cap_bit(boot_cpu_data.x86_capability, X86_FEATURE_RDSEED);
	}
	~hide_cpu_rng()
	{
		if (rdrand_)
			set_cap_bit(boot_cpu_data.x86_capability, X86_FEATURE_RDRAND);
		if (rdseed_)
			set_cap_bit(boot_cpu_data.x86_capability, X86_FEATURE_RDSEED);
	}
	hide_cpu_rng(const hide_cpu_rng &) = delete;
	hide_cpu_rng &operator=(const hide_cpu_rng &) = delete;
private:
	bool rdrand_, rdseed_;
};

/* A pool of the input (row 0) or blocking (row 1) geometry that nothing else touches. */
struct test_pool {
	struct entropy_store store;
	u32 words[INPUT_POOL_WORDS];

	explicit test_pool(int row, struct entropy_store *pull = nullptr)
	{
		memset(&store, 0, sizeof(store));
		memset(words, 0, sizeof(words));
		store.poolinfo = &poolinfo_table[row];
		store.pool = words;
		store.name = row ? "test-blocking" : "test-input";
		store.pull = pull;
		spin_lock_init(&store.lock);
	}
};

/* --- pools ---------------------------------------------------------------------------------- */

static void pool_tables(struct ktest *t)
{
	KEXPECT_EQ(t, poolinfo_table[0].poolwords, 128);
	KEXPECT_EQ(t, poolinfo_table[0].poolfracbits, 32768);
	KEXPECT_EQ(t, poolinfo_table[1].poolwords, 32);
	KEXPECT_EQ(t, poolinfo_table[1].poolfracbits, 8192);
	/* Reflected CRC-32 table entries of bytes 0, 32, ..., 224. */
	static const u32 twist[8] = { 0x00000000, 0x3b6e20c8, 0x76dc4190, 0x4db26158,
				      0xedb88320, 0xd6d6a3e8, 0x9b64c2b0, 0xa00ae278 };
	KEXPECT_MEMEQ(t, twist_table, twist, sizeof(twist));
}

/*
 * Expected words from a reference run of the mixing definition: a sign-extended 0xff at
 * rotation 0; 200 bytes 0..199, which wrap past word 0 (rotation step 14 there); and a
 * blocking-geometry pool fed 0x80 0x7f 0x00 0x01.
 */
static void mix_known_answers(struct ktest *t)
{
	{
		test_pool p(0);
		u8 ff = 0xff;
		_mix_pool_bytes(&p.store, &ff, 1);
		KEXPECT_EQ(t, p.store.add_ptr, 127);
		KEXPECT_EQ(t, p.store.input_rotate, 7);
		KEXPECT_EQ(t, p.words[127], 0xbff51d87u); /* (0xffffffff >> 3) ^ twist[7] */
		_mix_pool_bytes(&p.store, &ff, 0);
		KEXPECT_EQ(t, p.store.add_ptr, 127);
	}
	{
		test_pool p(0);
		u8 in[200];
		for (int i = 0; i < 200; i++)
			in[i] = (u8)i;
		_mix_pool_bytes(&p.store, in, sizeof(in));
		u32 x = 0;
		for (int i = 0; i < 128; i++)
			x ^= p.words[i];
		KEXPECT_EQ(t, p.store.add_ptr, 56);
		KEXPECT_EQ(t, p.store.input_rotate, 31);
		KEXPECT_EQ(t, p.words[0], 0x9637a9deu);
		KEXPECT_EQ(t, p.words[1], 0xd9326733u);
		KEXPECT_EQ(t, p.words[72], 0x1fc82f61u);
		KEXPECT_EQ(t, p.words[127], 0x76395e9bu);
		KEXPECT_EQ(t, x, 0xeb96f293u);
	}
	{
		test_pool p(1);
		const u8 in[] = { 0x80, 0x7f, 0x00, 0x01 };
		_mix_pool_bytes(&p.store, in, sizeof(in));
		KEXPECT_EQ(t, p.store.add_ptr, 28);
		KEXPECT_EQ(t, p.store.input_rotate, 28);
		static const u32 want[4] = { 0x2809477e, 0x9b1b3db1, 0x03fff80e, 0x1ffffff0 };
		KEXPECT_MEMEQ(t, &p.words[28], want, sizeof(want));
	}
}

static void fast_mix_known_answer(struct ktest *t)
{
	struct fast_pool f = {};
	f.pool[0] = 1, f.pool[1] = 2, f.pool[2] = 3, f.pool[3] = 4;
	f.count = 255;
	fast_mix(&f);
	static const u32 want[4] = { 0x2247cab0, 0x5a9bcea4, 0x9087cf64, 0xe3f3d691 };
	KEXPECT_MEMEQ(t, f.pool, want, sizeof(want));
	KEXPECT_EQ(t, f.count, 0); /* an 8-bit count */
}

/* Credits approach the capacity: 3/4 of the credit scaled by the free part, rounded down. */
static void credit_arithmetic(struct ktest *t)
{
	static const struct {
		int start, bits, want;
	} cases[] = {
		{ 0, 0, 0 },
		{ 0, 1, 6 },
		{ 0, 128, 768 },
		{ 0, 4096, 19968 },   /* two steps of at most half the capacity */
		{ 0, 100000, 32766 }, /* stops 2 eighths short: rounded-down steps */
		{ 32760, 1, 32760 },  /* too little room for a whole eighth */
		{ 32768, 4096, 32768 },
		{ 100, -5, 60 },
		{ 8, -1, 0 },
	};

	for (const auto &c : cases) {
		test_pool p(0);
		p.store.entropy_count = c.start;
		credit_entropy_bits(&p.store, c.bits);
		if (p.store.entropy_count != c.want)
			ktest_fail(t, __FILE__, __LINE__, "credit %d bits at %d: %d, want %d", c.bits,
				   c.start, p.store.entropy_count, c.want);
	}
}

/* A refilled pool becomes initialised past 128 whole bits (1031 eighths is not enough). */
static void credit_initialises_refilled_pool(struct ktest *t)
{
	test_pool src(0);
	test_pool p(1, &src.store);

	p.store.entropy_count = 1026;
	credit_entropy_bits(&p.store, 1); /* + (8192 - 1026) * 24 >> 15 = 5 */
	KEXPECT_EQ(t, p.store.entropy_count, 1031);
	KEXPECT_EQ(t, p.store.initialized, 0u);

	p.store.entropy_count = 1027;
	credit_entropy_bits(&p.store, 1);
	KEXPECT_EQ(t, p.store.entropy_count, 1032);
	KEXPECT_EQ(t, p.store.initialized, 1u);
}

static void account_grants(struct ktest *t)
{
	static const struct {
		int count;
		size_t nbytes;
		int min;
		size_t want;
		int left;
	} cases[] = {
		{ 5 * 64, 4, 8, 0, 5 * 64 }, /* below the minimum: nothing, count untouched */
		{ 5 * 64, 4, 0, 4, 64 },
		{ 5 * 64, 10, 0, 5, 0 },     /* only whole bytes are granted */
		{ 5 * 64 + 10, 5, 5, 5, 10 },
		{ 63, 1, 0, 0, 63 },
	};

	for (const auto &c : cases) {
		test_pool p(0);
		p.store.entropy_count = c.count;
		size_t got = account(&p.store, c.nbytes, c.min);
		if (got != c.want || p.store.entropy_count != c.left)
			ktest_fail(t, __FILE__, __LINE__, "account(%zu, min %d) at %d: %zu left %d, want %zu left %d",
				   c.nbytes, c.min, c.count, got, p.store.entropy_count, c.want, c.left);
	}
}

/*
 * Without hardware words the output is the SHA-1 chaining state over the pool (no padding),
 * folded to 10 bytes; the 20-byte state is mixed back into the pool. Values from a reference
 * run of the definition over words i * 0x01010101.
 */
static void extract_buf_known_answer(struct ktest *t)
{
	test_pool p(1);
	for (int i = 0; i < 32; i++)
		p.words[i] = (u32)i * 0x01010101u;

	u8 out[EXTRACT_SIZE];
	{
		hide_cpu_rng hidden;
		extract_buf(&p.store, out);
	}
	static const u8 want[EXTRACT_SIZE] = { 0x22, 0xf2, 0xca, 0x23, 0x20, 0x64, 0x0a, 0xe9, 0xbe, 0x84 };
	KEXPECT_MEMEQ(t, out, want, sizeof(want));
	KEXPECT_EQ(t, p.store.add_ptr, 12);
	KEXPECT_EQ(t, p.words[31], 0x9887215fu);
	KEXPECT_EQ(t, p.words[12], 0x04033c86u);

	/* The feedback makes the next output different. */
	u8 again[EXTRACT_SIZE];
	extract_buf(&p.store, again);
	KEXPECT_TRUE(t, memcmp(out, again, sizeof(out)) != 0);
}

/* A transfer asks for at least the read wake-up bits' worth and at most the refilled pool's size. */
static void transfer_sizes(struct ktest *t)
{
	static const struct {
		size_t request, moved;
	} cases[] = { { 1, 8 }, { 20, 20 }, { 500, 128 } };

	KASSERT_EQ(t, random_read_wakeup_bits, 64);
	for (const auto &c : cases) {
		test_pool src(0);
		test_pool p(1, &src.store);
		src.store.entropy_count = 32768;
		_xfer_secondary_pool(&p.store, c.request);
		int moved = (32768 - src.store.entropy_count) / 64;
		if ((size_t)moved != c.moved || p.store.entropy_count == 0)
			ktest_fail(t, __FILE__, __LINE__, "transfer of %zu: moved %d, want %zu", c.request, moved,
				   c.moved);
	}

	/* Below the minimum grant nothing moves and nothing is credited. */
	test_pool src(0);
	test_pool p(1, &src.store);
	src.store.entropy_count = 7 * 64;
	_xfer_secondary_pool(&p.store, 1);
	KEXPECT_EQ(t, src.store.entropy_count, 7 * 64);
	KEXPECT_EQ(t, p.store.entropy_count, 0);
}

/* --- sources -------------------------------------------------------------------------------- */

static void timer_credit_rules(struct ktest *t)
{
	static const struct {
		const char *what;
		u64 gaps[4];
		int want; /* credit of the last event */
	} cases[] = {
		{ "one jiffy later", { 1 }, 0 },
		{ "first to third differences of 1000", { 1000 }, 9 },
		{ "evenly spaced", { 100, 100, 100 }, 0 },
		{ "huge differences cap at 11", { 1ULL << 30 }, 11 },
		{ "irregular", { 10, 50, 200 }, 6 },
	};

	for (const auto &c : cases) {
		struct timer_rand_state s = { 1000000, 0, 0 };
		u64 now = s.last_time;
		int bits = -1;
		for (u64 gap : c.gaps) {
			if (!gap)
				break;
			now += gap;
			bits = timer_delta_bits(&s, now);
		}
		if (bits != c.want)
			ktest_fail(t, __FILE__, __LINE__, "%s: %d bits, want %d", c.what, bits, c.want);
	}
}

/* The same small input value twice in a row is ignored; values from 256 up never match. */
static void input_repeat_filter(struct ktest *t)
{
	add_input_randomness(1, 30, 7);
	input_timer_state.last_time = 12345;
	add_input_randomness(1, 30, 7);
	KEXPECT_EQ(t, input_timer_state.last_time, 12345u);

	add_input_randomness(1, 30, 300);
	input_timer_state.last_time = 12345;
	add_input_randomness(1, 30, 300);
	KEXPECT_NE(t, input_timer_state.last_time, 12345u);
}

/*
 * Once the generator is fast-loaded, a CPU spills its interrupt pool into the input pool after
 * 64 interrupts or, when quiet, on the first interrupt more than a second after the last spill.
 */
static void interrupt_spill_rules(struct ktest *t)
{
	KASSERT_EQ(t, wait_for_random_bytes(), 0);

	unsigned long flags;
	local_irq_save(flags);
	struct fast_pool *f = this_cpu_ptr(&irq_randomness);
	struct fast_pool saved = *f;

	f->count = 10;
	f->last = jiffies;
	add_interrupt_randomness(0, 0);
	bool quiet_kept = f->count == 11;

	/* The spill may find the input pool busy on another CPU; it then tries on the next one. */
	unsigned long before = jiffies;
	f->count = 10;
	f->last = before - HZ - 1;
	while (f->count)
		add_interrupt_randomness(0, 0);
	bool late_spilled = !time_before(f->last, before);

	before = jiffies;
	f->count = 63;
	f->last = before - 1;
	while (f->count)
		add_interrupt_randomness(0, 0);
	bool full_spilled = !time_before(f->last, before);

	f->count = saved.count;
	f->last = saved.last;
	local_irq_restore(flags);
	KEXPECT_TRUE(t, quiet_kept);
	KEXPECT_TRUE(t, late_spilled);
	KEXPECT_TRUE(t, full_spilled);
}

static struct completion hwrng_started;

static int hwrng_feeder(void *data)
{
	static const char sample[32] = "not random, credited for a test";

	complete(&hwrng_started);
	add_hwgenerator_randomness(sample, sizeof(sample), 8);
	while (!kthread_should_stop())
		schedule_timeout_interruptible(1);
	return 1;
}

/*
 * A hardware generator's feeder waits while the input pool is full enough; asking its thread
 * to stop ends the wait and the sample is still delivered.
 */
static void hwgenerator_feeder_stops(struct ktest *t)
{
	KASSERT_EQ(t, wait_for_random_bytes(), 0);
	init_completion(&hwrng_started);
	struct task_struct *k = kthread_run(hwrng_feeder, nullptr, "ktest-hwrng");
	KASSERT_FALSE(t, IS_ERR(k));
	wait_for_completion(&hwrng_started);
	KEXPECT_EQ(t, kthread_stop(k), 1);
}

/* --- the generator -------------------------------------------------------------------------- */

struct test_crng {
	struct crng_state c;
	test_crng()
	{
		memset(&c, 0, sizeof(c));
		spin_lock_init(&c.lock);
	}
};

static void crng_initialize_private(struct ktest *t)
{
	test_crng g;
	unsigned long before = jiffies;

	crng_initialize(&g.c);
	unsigned long after = jiffies;
	KEXPECT_EQ(t, g.c.state[0], 0x61707865u); /* "expa" */
	KEXPECT_EQ(t, g.c.state[3], 0x6b206574u); /* "te k" */
	/* Due for a reseed at first use: 300 seconds and a tick in the past. */
	KEXPECT_FALSE(t, time_before(g.c.init_time, before - CRNG_RESEED_INTERVAL - 1));
	KEXPECT_FALSE(t, time_after(g.c.init_time, after - CRNG_RESEED_INTERVAL - 1));
	u32 zero[12] = {};
	KEXPECT_TRUE(t, memcmp(&g.c.state[4], zero, sizeof(zero)) != 0);
}

/* A generator reseeds when 300 seconds have passed or the global reseed time is newer. */
static void crng_reseed_schedule(struct ktest *t)
{
	KASSERT_EQ(t, wait_for_random_bytes(), 0);
	test_crng g;
	crng_initialize(&g.c);
	u8 out[CHACHA_BLOCK_SIZE];
	u32 key[8];

	g.c.init_time = jiffies;
	memcpy(key, &g.c.state[4], sizeof(key));
	_extract_crng(&g.c, out);
	KEXPECT_MEMEQ(t, key, &g.c.state[4], sizeof(key)); /* fresh: no reseed */

	unsigned long before = jiffies;
	g.c.init_time = before - CRNG_RESEED_INTERVAL - 1;
	_extract_crng(&g.c, out);
	KEXPECT_TRUE(t, memcmp(key, &g.c.state[4], sizeof(key)) != 0);
	KEXPECT_FALSE(t, time_before(g.c.init_time, before));

	memcpy(key, &g.c.state[4], sizeof(key));
	g.c.init_time = jiffies - 2;
	WRITE_ONCE(crng_global_init_time, jiffies - 1);
	_extract_crng(&g.c, out);
	KEXPECT_TRUE(t, memcmp(key, &g.c.state[4], sizeof(key)) != 0);
}

/* The 64-bit block counter carries from word 12 into word 13. */
static void crng_counter_carry(struct ktest *t)
{
	KASSERT_EQ(t, wait_for_random_bytes(), 0);
	test_crng g;
	crng_initialize(&g.c);
	g.c.init_time = jiffies;
	g.c.state[12] = 0xffffffff;
	g.c.state[13] = 5;
	u8 out[CHACHA_BLOCK_SIZE];
	_extract_crng(&g.c, out);
	KEXPECT_EQ(t, g.c.state[12], 0u);
	KEXPECT_EQ(t, g.c.state[13], 6u);
}

/*
 * After a request the key is XORed with 32 unused bytes of the last block: those after the
 * used part (rounded up to a word) when they fit, else the start of a fresh block.
 */
static void backtrack_protection(struct ktest *t)
{
	static const struct {
		int used, offset; /* offset -1: a fresh block */
	} cases[] = { { 20, 20 }, { 17, 20 }, { 32, 32 }, { 0, 0 }, { 33, -1 }, { 36, -1 }, { 64, -1 } };

	for (const auto &c : cases) {
		test_crng g;
		for (int i = 0; i < 16; i++)
			g.c.state[i] = 0x01000193u * (u32)(i + 1);
		g.c.init_time = jiffies;
		u8 tmp[CHACHA_BLOCK_SIZE] __aligned(4), orig[CHACHA_BLOCK_SIZE];
		for (int i = 0; i < CHACHA_BLOCK_SIZE; i++)
			orig[i] = tmp[i] = (u8)(3 * i + 1);
		u32 key[8];
		memcpy(key, &g.c.state[4], sizeof(key));

		_crng_backtrack_protect(&g.c, tmp, c.used);

		bool fresh = memcmp(tmp, orig, sizeof(tmp)) != 0;
		const u32 *src = (const u32 *)&tmp[c.offset < 0 ? 0 : c.offset];
		bool ok = fresh == (c.offset < 0);
		for (int i = 0; i < 8; i++)
			ok &= g.c.state[4 + i] == (key[i] ^ src[i]);
		if (!ok)
			ktest_fail(t, __FILE__, __LINE__, "used %d: wrong rekey (fresh block %d)", c.used, fresh);
	}
}

static void outputs_differ(struct ktest *t)
{
	u8 a[100], b[100];
	get_random_bytes(a, sizeof(a));
	get_random_bytes(b, sizeof(b));
	KEXPECT_TRUE(t, memcmp(a, b, sizeof(a)) != 0);
	get_random_bytes(a, 0);
	get_random_bytes(a, -1);

	/* 40 u32 values span three batches; a repeat among them would mean a stuck batch. */
	u32 v[40];
	for (auto &x : v)
		x = get_random_u32();
	int repeats = 0;
	for (int i = 0; i < 40; i++)
		for (int j = i + 1; j < 40; j++)
			repeats += v[i] == v[j];
	KEXPECT_EQ(t, repeats, 0);
	KEXPECT_NE(t, get_random_u64(), get_random_u64());
}

struct per_cpu_draw {
	struct work_struct work;
	u64 value;
	u8 bytes[16];
};

static void draw_on_cpu(struct work_struct *w)
{
	struct per_cpu_draw *d = container_of(w, struct per_cpu_draw, work);
	d->value = get_random_u64();
	get_random_bytes(d->bytes, sizeof(d->bytes));
}

/* Every CPU's batch and generator give values of their own. */
static void outputs_differ_between_cpus(struct ktest *t)
{
	static struct per_cpu_draw draws[NR_CPUS];
	int cpu, n = 0;

	for_each_online_cpu(cpu) {
		INIT_WORK(&draws[cpu].work, draw_on_cpu);
		schedule_work_on(cpu, &draws[cpu].work);
	}
	for_each_online_cpu(cpu) {
		flush_work(&draws[cpu].work);
		n++;
	}
	for_each_online_cpu(cpu) {
		int other;
		for_each_online_cpu(other) {
			if (other <= cpu)
				continue;
			if (draws[cpu].value == draws[other].value ||
			    !memcmp(draws[cpu].bytes, draws[other].bytes, 16))
				ktest_fail(t, __FILE__, __LINE__, "CPUs %d and %d drew the same", cpu, other);
		}
	}
	KEXPECT_GE(t, n, 1);
}

static void arch_bytes(struct ktest *t)
{
	u8 buf[20];
	KEXPECT_EQ(t, get_random_bytes_arch(buf, sizeof(buf)), boot_cpu_has(X86_FEATURE_RDRAND) ? 20 : 0);
	KEXPECT_EQ(t, get_random_bytes_arch(buf, -5), 0);
	hide_cpu_rng hidden;
	KEXPECT_EQ(t, get_random_bytes_arch(buf, sizeof(buf)), 0);
}

static void randomize_page_ranges(struct ktest *t)
{
	static const struct {
		unsigned long start, range, lo, hi;
	} cases[] = {
		{ 0x1234, 0x10000, 0x2000, 0x10000 },     /* 15 pages after the 0xdcc bytes skipped */
		{ 0x1000, 0x3000, 0x1000, 0x3000 },
		{ 0x1000, 0xfff, 0x1000, 0x1000 },         /* no whole page */
		{ 0x1234, 0x100, 0x2000, 0x2000 },         /* ends before the first boundary */
		{ ~0UL - 0x3fff, ~0UL, ~0UL - 0x3fff, ~0UL - 0x1fff }, /* cut at the top */
	};

	for (const auto &c : cases) {
		for (int i = 0; i < 32; i++) {
			unsigned long a = randomize_page(c.start, c.range);
			if (a < c.lo || a > c.hi || (a & ~PAGE_MASK)) {
				ktest_fail(t, __FILE__, __LINE__, "randomize_page(%#lx, %#lx) = %#lx", c.start,
					   c.range, a);
				break;
			}
		}
	}
}

/* --- readiness ------------------------------------------------------------------------------ */

static int ready_calls[2];

static void count_ready(struct random_ready_callback *rdy);
static struct random_ready_callback ready_cb[2] = {
	{ LIST_HEAD_INIT(ready_cb[0].list), count_ready, nullptr },
	{ LIST_HEAD_INIT(ready_cb[1].list), count_ready, nullptr },
};

static void count_ready(struct random_ready_callback *rdy)
{
	ready_calls[rdy - ready_cb]++;
}

/*
 * A callback queued before readiness runs once when the generator becomes ready, and one
 * removed before then never runs; after readiness queueing is refused. Which branch runs
 * depends on the boot: without trusted CPU randomness the suite starts before readiness.
 */
static void ready_callbacks(struct ktest *t)
{
	if (!rng_is_initialized()) {
		KEXPECT_EQ(t, add_random_ready_callback(&ready_cb[0]), 0);
		KEXPECT_EQ(t, add_random_ready_callback(&ready_cb[1]), 0);
		del_random_ready_callback(&ready_cb[1]);
		KASSERT_EQ(t, wait_for_random_bytes(), 0);
		KEXPECT_EQ(t, ready_calls[0], 1);
		KEXPECT_EQ(t, ready_calls[1], 0);
		KEXPECT_TRUE(t, list_empty(&ready_cb[0].list));
		del_random_ready_callback(&ready_cb[0]);
	}
	KEXPECT_TRUE(t, rng_is_initialized());
	KEXPECT_EQ(t, wait_for_random_bytes(), 0);
	KEXPECT_EQ(t, add_random_ready_callback(&ready_cb[1]), -EALREADY);
	KEXPECT_EQ(t, ready_calls[1], 0);
	KEXPECT_TRUE(t, list_empty(&ready_cb[1].list));
}

KTEST_SUITE(random_pool, KTEST_CASE(pool_tables), KTEST_CASE(mix_known_answers),
	    KTEST_CASE(fast_mix_known_answer), KTEST_CASE(credit_arithmetic),
	    KTEST_CASE(credit_initialises_refilled_pool), KTEST_CASE(account_grants),
	    KTEST_CASE(extract_buf_known_answer), KTEST_CASE(transfer_sizes));
KTEST_SUITE(random_sources, KTEST_CASE(timer_credit_rules), KTEST_CASE(input_repeat_filter),
	    KTEST_CASE(interrupt_spill_rules), KTEST_CASE(hwgenerator_feeder_stops));
/* ready_callbacks comes first: it needs a generator that may not be ready yet. */
KTEST_SUITE(random_crng, KTEST_CASE(ready_callbacks), KTEST_CASE(crng_initialize_private),
	    KTEST_CASE(crng_reseed_schedule), KTEST_CASE(crng_counter_carry),
	    KTEST_CASE(backtrack_protection), KTEST_CASE(outputs_differ),
	    KTEST_CASE(outputs_differ_between_cpus), KTEST_CASE(arch_bytes),
	    KTEST_CASE(randomize_page_ranges));
