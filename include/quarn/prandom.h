/*
 * Fast pseudo-random numbers, not for secrets: a per-CPU generator driven by SipHash rounds and
 * reseeded from the random-number generator every 40 to 80 seconds, and the Tausworthe LFSR113
 * combination for callers that keep their own reproducible state.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/percpu.h>

/* The per-CPU generator's state (net_rand_state). */
struct siprand_state {
	unsigned long v0, v1, v2, v3;
};

/* A caller-owned LFSR113 state; seed it with prandom_seed_state or prandom_seed_full_state. */
struct rnd_state {
	u32 s1, s2, s3, s4;
};

DECLARE_PER_CPU(struct siprand_state, net_rand_state);

u32 prandom_u32(void);
void prandom_bytes(void *buf, size_t nbytes);
/* Mixes entropy into the random pool and into every CPU's generator. */
void prandom_seed(u32 entropy);

u32 prandom_u32_state(struct rnd_state *state);
void prandom_bytes_state(struct rnd_state *state, void *buf, size_t nbytes);
/* Seeds every possible CPU's copy of the per-CPU state pcpu_state from get_random_bytes. */
void prandom_seed_full_state(struct rnd_state *pcpu_state);
