/*
 * Fast pseudo-random numbers, not for secrets. Each CPU runs a SipHash-round generator
 * (net_rand_state) seeded at start-up from RDRAND or the clocks and reseeded from the random
 * generator every 40 to 80 seconds once that is ready; callers that need a reproducible stream
 * keep their own LFSR113 state. No locks: a torn state only changes which numbers come out.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bitops.h>
#include <quarn/cpumask.h>
#include <quarn/errno.h>
#include <quarn/jiffies.h>
#include <quarn/percpu.h>
#include <quarn/random.h>
#include <quarn/string.h>
#include <quarn/timer.h>
#include <asm/archrandom.h>
#include <asm/tsc.h>

/* --- the caller-owned LFSR113 generator ----------------------------------------------------- */

static constexpr u32 tausworthe(u32 s, int a, int b, u32 c, int d)
{
	return ((s & c) << d) ^ (((s << a) ^ s) >> b);
}

u32 prandom_u32_state(struct rnd_state *state)
{
	state->s1 = tausworthe(state->s1, 6, 13, 0xfffffffeU, 18);
	state->s2 = tausworthe(state->s2, 2, 27, 0xfffffff8U, 2);
	state->s3 = tausworthe(state->s3, 13, 21, 0xfffffff0U, 7);
	state->s4 = tausworthe(state->s4, 3, 12, 0xffffff80U, 13);
	return state->s1 ^ state->s2 ^ state->s3 ^ state->s4;
}

/* Whole words stored little-endian, then the low bytes of one more word for a 1-3 byte tail. */
template <typename Next> static void fill_bytes(u8 *p, size_t n, Next next)
{
	for (; n >= sizeof(u32); n -= sizeof(u32), p += sizeof(u32)) {
		u32 w = next();
		memcpy(p, &w, sizeof(w));
	}
	if (n) {
		u32 w = next();
		for (; n; n--, w >>= 8)
			*p++ = (u8)w;
	}
}

void prandom_bytes_state(struct rnd_state *state, void *buf, size_t nbytes)
{
	fill_bytes((u8 *)buf, nbytes, [state] { return prandom_u32_state(state); });
}

/* Below these minimums a component of the generator can lock up. */
static u32 seed_minimum(u32 x, u32 m)
{
	return x < m ? x + m : x;
}

void prandom_seed_full_state(struct rnd_state *pcpu_state)
{
	int cpu;

	for_each_possible_cpu(cpu) {
		struct rnd_state *state = per_cpu_ptr(pcpu_state, cpu);
		u32 seeds[4];

		get_random_bytes(seeds, sizeof(seeds));
		state->s1 = seed_minimum(seeds[0], 2);
		state->s2 = seed_minimum(seeds[1], 8);
		state->s3 = seed_minimum(seeds[2], 16);
		state->s4 = seed_minimum(seeds[3], 128);
		for (int i = 0; i < 10; i++)
			prandom_u32_state(state);
	}
}

/* --- the per-CPU SipHash-round generator ---------------------------------------------------- */

DEFINE_PER_CPU(struct siprand_state, net_rand_state);

/* The SipHash initialisation vector folded pairwise: "somepseu" ^ "lygenera", "dorandom" ^ "tedbytes". */
static constexpr unsigned long PRND_K0 = 0x736f6d6570736575UL ^ 0x6c7967656e657261UL;
static constexpr unsigned long PRND_K1 = 0x646f72616e646f6dUL ^ 0x7465646279746573UL;
static_assert(PRND_K0 == 0x1f160a001e161714UL && PRND_K1 == 0x100a160317100a1eUL);

static inline void sipround(unsigned long &v0, unsigned long &v1, unsigned long &v2, unsigned long &v3)
{
	v0 += v1; v1 = rol64(v1, 13); v1 ^= v0; v0 = rol64(v0, 32);
	v2 += v3; v3 = rol64(v3, 16); v3 ^= v2;
	v0 += v3; v3 = rol64(v3, 21); v3 ^= v0;
	v2 += v1; v1 = rol64(v1, 17); v1 ^= v2; v2 = rol64(v2, 32);
}

static u32 siprand_u32(struct siprand_state *s)
{
	unsigned long v0 = s->v0, v1 = s->v1, v2 = s->v2, v3 = s->v3;

	sipround(v0, v1, v2, v3);
	sipround(v0, v1, v2, v3);
	s->v0 = v0;
	s->v1 = v1;
	s->v2 = v2;
	s->v3 = v3;
	return (u32)(v1 + v3);
}

u32 prandom_u32(void)
{
	return siprand_u32(this_cpu_ptr(&net_rand_state));
}

void prandom_bytes(void *buf, size_t nbytes)
{
	struct siprand_state *state = this_cpu_ptr(&net_rand_state);

	fill_bytes((u8 *)buf, nbytes, [state] { return siprand_u32(state); });
}

void prandom_seed(u32 entropy)
{
	int cpu;

	add_device_randomness(&entropy, sizeof(entropy));
	for_each_possible_cpu(cpu) {
		struct siprand_state *state = per_cpu_ptr(&net_rand_state, cpu);
		unsigned long v0 = state->v0, v1 = state->v1, v2 = state->v2, v3 = state->v3;

		do {
			v3 ^= entropy;
			sipround(v0, v1, v2, v3);
			sipround(v0, v1, v2, v3);
			v0 ^= entropy;
		} while (!v0 || !v1 || !v2 || !v3);
		WRITE_ONCE(state->v0, v0);
		WRITE_ONCE(state->v1, v1);
		WRITE_ONCE(state->v2, v2);
		WRITE_ONCE(state->v3, v3);
	}
}

static int __init prandom_init_early(void)
{
	unsigned long v0, v1, v2, v3;
	int cpu;

	if (!arch_get_random_long(&v0))
		v0 = jiffies;
	if (!arch_get_random_long(&v1))
		v1 = get_cycles();
	v2 = v0 ^ PRND_K0;
	v3 = v1 ^ PRND_K1;

	/* Each CPU's state continues from the previous CPU's. */
	for_each_possible_cpu(cpu) {
		struct siprand_state *state = per_cpu_ptr(&net_rand_state, cpu);

		v3 ^= (unsigned long)cpu;
		sipround(v0, v1, v2, v3);
		sipround(v0, v1, v2, v3);
		v0 ^= (unsigned long)cpu;
		state->v0 = v0;
		state->v1 = v1;
		state->v2 = v2;
		state->v3 = v3;
	}
	return 0;
}
core_initcall(prandom_init_early);

static void prandom_reseed(struct timer_list *unused);
static DEFINE_TIMER(seed_timer, prandom_reseed);

static void prandom_reseed(struct timer_list *unused)
{
	int cpu;

	for_each_possible_cpu(cpu) {
		struct siprand_state *state = per_cpu_ptr(&net_rand_state, cpu);
		unsigned long v0 = get_random_u64(), v1 = get_random_u64();
		unsigned long v2 = v0 ^ PRND_K0, v3 = v1 ^ PRND_K1;

		/* An all-zero word would weaken the rounds. */
		WRITE_ONCE(state->v0, v0 ? v0 : ~0UL);
		WRITE_ONCE(state->v1, v1 ? v1 : ~0UL);
		WRITE_ONCE(state->v2, v2 ? v2 : ~0UL);
		WRITE_ONCE(state->v3, v3 ? v3 : ~0UL);
	}

	/* Next time 40 to 80 seconds away, on a whole second. */
	unsigned long expires = round_jiffies(
		jiffies + 10000 + (unsigned long)(((u64)prandom_u32() * 10000) >> 32));
	mod_timer(&seed_timer, expires);
}

static void prandom_timer_start(struct random_ready_callback *unused)
{
	mod_timer(&seed_timer, jiffies);
}

static struct random_ready_callback prandom_random_ready = {
	.list = LIST_HEAD_INIT(prandom_random_ready.list),
	.func = prandom_timer_start,
	.owner = nullptr,
};

static int __init prandom_init_late(void)
{
	int ret = add_random_ready_callback(&prandom_random_ready);

	if (ret == -EALREADY) {
		prandom_timer_start(&prandom_random_ready);
		ret = 0;
	}
	return ret;
}
late_initcall(prandom_init_late);
