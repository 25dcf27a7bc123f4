/*
 * Random numbers without an entropy pool. The start-up steps run in their place in the boot
 * order and do nothing; the process subsystem's generator replaces this file.
 *
 * get_random_bytes mixes what the processor offers (RDSEED, else RDRAND, where present) with
 * the time-stamp counter and a counter bumped for every 8 bytes handed out, through a 64-bit
 * finaliser that is a bijection: even when the processor has neither instruction and the
 * counter is read twice in one TSC tick, two words differ in their counter and so in their
 * output. The bytes are fit for seeds, canaries and identifiers, not for keys.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/string.h>
#include <quarn/bootsteps.h>
#include <asm/processor.h>

void rand_initialize(void)
{
}

void add_device_randomness(const void *buf, unsigned int size)
{
}

namespace {

constexpr u64 GOLDEN_GAMMA = 0x9e3779b97f4a7c15ULL;
constexpr int HW_RETRY_LOOPS = 10;

/* Bit 0: RDRAND (CPUID 1 ECX bit 30); bit 1: RDSEED (CPUID 7.0 EBX bit 18); bit 7: probed. */
u8 hw_random_caps;
u64 random_counter;

u8 probe_hw_random(void)
{
	u8 caps = __atomic_load_n(&hw_random_caps, __ATOMIC_RELAXED);
	if (caps)
		return caps;

	u32 eax = 0, ebx, ecx = 0, edx;
	__asm__ __volatile__("cpuid" : "+a"(eax), "=b"(ebx), "+c"(ecx), "=d"(edx));
	u32 max_leaf = eax;

	caps = 0x80;
	eax = 1;
	ecx = 0;
	__asm__ __volatile__("cpuid" : "+a"(eax), "=b"(ebx), "+c"(ecx), "=d"(edx));
	if (ecx & (1U << 30))
		caps |= 1;
	if (max_leaf >= 7) {
		eax = 7;
		ecx = 0;
		__asm__ __volatile__("cpuid" : "+a"(eax), "=b"(ebx), "+c"(ecx), "=d"(edx));
		if (ebx & (1U << 18))
			caps |= 2;
	}
	__atomic_store_n(&hw_random_caps, caps, __ATOMIC_RELAXED);
	return caps;
}

/* One word from RDSEED, else RDRAND; 0 when neither is present or both keep failing. */
u64 hw_random_word(u8 caps)
{
	unsigned long v;
	bool ok;

	if (caps & 2) {
		for (int i = 0; i < HW_RETRY_LOOPS; i++) {
			__asm__ __volatile__("rdseed %0" : "=r"(v), "=@ccc"(ok));
			if (ok)
				return v;
		}
	}
	if (caps & 1) {
		for (int i = 0; i < HW_RETRY_LOOPS; i++) {
			__asm__ __volatile__("rdrand %0" : "=r"(v), "=@ccc"(ok));
			if (ok)
				return v;
		}
	}
	return 0;
}

/* The 64-bit finaliser of SplitMix64: a bijection with full avalanche. */
u64 mix64(u64 z)
{
	z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
	z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
	return z ^ (z >> 31);
}

} // namespace

void get_random_bytes(void *buf, int nbytes)
{
	u8 caps = probe_hw_random();
	u8 *p = (u8 *)buf;

	while (nbytes > 0) {
		u64 n = __atomic_fetch_add(&random_counter, 1, __ATOMIC_RELAXED);
		/* The time and hardware words are mixed first, so the counter keeps its bijection. */
		u64 noise = mix64(rdtsc() ^ hw_random_word(caps));
		u64 v = mix64(noise + n * GOLDEN_GAMMA);
		int chunk = min(nbytes, (int)sizeof(v));

		memcpy(p, &v, chunk);
		p += chunk;
		nbytes -= chunk;
	}
}
