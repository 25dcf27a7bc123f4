/*
 * The user-space benchmark program's registry. A benchmark is a function that prepares what it
 * needs, brackets exactly b->n operations with ubench_start() and ubench_stop() (using
 * UBENCH_LOOP, whose own cost the runner measures and takes out), and cleans up:
 *
 *	UBENCH(syscall, null, 1000)
 *	{
 *		ubench_start(b);
 *		UBENCH_LOOP(b)
 *			rt_syscall(__NR_getppid);
 *		ubench_stop(b);
 *	}
 *
 * The runner calls it once to warm up and then in several batches, and reports the cheapest
 * batch per operation: under instruction counting every batch executes the same instructions
 * except where a timer interrupt landed, so the cheapest batch is the operation's own count.
 * Figures go out as "kbench: SUITE.NAME X.YY insns/op n=N [bytes=B] [cleared=C]", the format the
 * in-kernel runner uses, so that tools/bench.py reads both.
 */
#pragma once
#include "../rt/rt.h"

struct ubench {
	long n;              /* operations per batch */
	unsigned long t0, t1;
	unsigned long bytes;   /* bytes the operation copies or fills itself, per operation */
	unsigned long cleared; /* bytes the kernel clears on its behalf (fresh pages), per operation */
	const char *failed;    /* set by ubench_fail(): the reason */
};

struct ubench_def {
	const char *suite;
	const char *name;
	void (*fn)(struct ubench *b);
	long n;
};

#define UBENCH(suite, name, ops)                                                           \
	static void ubench_fn_##suite##_##name(struct ubench *b);                          \
	__attribute__((used, section("ubenches"), aligned(8))) static const struct ubench_def \
		ubench_##suite##_##name = { #suite, #name, ubench_fn_##suite##_##name, ops };  \
	static void ubench_fn_##suite##_##name(struct ubench *b)

extern "C" const struct ubench_def __start_ubenches[], __stop_ubenches[];

static inline unsigned long ubench_rdtsc()
{
	unsigned int lo, hi;
	asm volatile("rdtsc" : "=a"(lo), "=d"(hi)::"memory");
	return ((unsigned long)hi << 32) | lo;
}

static inline void ubench_start(struct ubench *b) { b->t0 = ubench_rdtsc(); }
static inline void ubench_stop(struct ubench *b) { b->t1 = ubench_rdtsc(); }
static inline void ubench_fail(struct ubench *b, const char *why)
{
	if (!b->failed)
		b->failed = why;
}

/* The timed loop: a counter the compiler cannot fold away, a few instructions per pass. */
static inline long ubench_next(long i)
{
	asm volatile("" : "+r"(i));
	return i - 1;
}
#define UBENCH_LOOP(b)                                                                     \
	for (long ubench_i_ = (b)->n; ubench_i_ > 0; ubench_i_ = ubench_next(ubench_i_))
