/*
 * The processor's random-number instructions: RDRAND (a conditioned random word, retried a few
 * times because it may come back empty-handed under load) and RDSEED (a seed-grade word, tried
 * once). Callers see them only when the boot CPU reports them; "nordrand" removes both.
 */
#pragma once
#include <quarn/types.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>

static constexpr int RDRAND_RETRY_LOOPS = 10;

/* One RDRAND of the operand's width, retried while the instruction comes back empty. */
template <typename T>
static inline bool rdrand_word(T *v)
{
	for (int i = 0; i < RDRAND_RETRY_LOOPS; i++) {
		bool ok;
		__asm__ __volatile__("rdrand %0" : "=r"(*v), "=@ccc"(ok));
		if (ok)
			return true;
	}
	return false;
}

static inline bool rdrand_long(unsigned long *v) { return rdrand_word(v); }
static inline bool rdrand_int(unsigned int *v) { return rdrand_word(v); }

static inline bool rdseed_long(unsigned long *v)
{
	bool ok;
	__asm__ __volatile__("rdseed %0" : "=r"(*v), "=@ccc"(ok));
	return ok;
}

/* False at once without RDRAND; else up to ten tries, the last value read in *v. */
static inline bool arch_get_random_long(unsigned long *v)
{
	return boot_cpu_has(X86_FEATURE_RDRAND) && rdrand_long(v);
}

/* The 32-bit form of arch_get_random_long. */
static inline bool arch_get_random_int(unsigned int *v)
{
	return boot_cpu_has(X86_FEATURE_RDRAND) && rdrand_int(v);
}

/* False at once without RDSEED; else one try. */
static inline bool arch_get_random_seed_long(unsigned long *v)
{
	return boot_cpu_has(X86_FEATURE_RDSEED) && rdseed_long(v);
}
