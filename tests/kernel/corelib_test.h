/* Helpers shared by the core-library tests: a small deterministic pseudo-random generator. */
#pragma once
#include <quarn/types.h>

/* xorshift64*: reproducible sequences from a fixed seed, no global state. */
struct test_prng {
	u64 state;
	explicit test_prng(u64 seed) : state(seed ? seed : 0x9e3779b97f4a7c15ULL) {}
	u64 next()
	{
		state ^= state >> 12;
		state ^= state << 25;
		state ^= state >> 27;
		return state * 0x2545f4914f6cdd1dULL;
	}
	/* Uniform enough in [0, n) for test data. */
	u32 below(u32 n) { return (u32)((next() >> 32) % n); }
};
