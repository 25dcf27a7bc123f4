/*
 * Stand-ins for services the text helpers need before their owners exist: the fast
 * pseudo-random generator. It is weak, so the
 * owner's strong definition replaces it at link time.
 */
#include <quarn/kernel.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>

/* Not for secrets: a xorshift generator seeded from the time-stamp counter. */
__weak void prandom_bytes(void *buf, size_t nbytes)
{
	static u64 state;
	u8 *p = (u8 *)buf;

	if (!state) {
		u32 lo, hi;
		__asm__ __volatile__("rdtsc" : "=a"(lo), "=d"(hi));
		state = ((u64)hi << 32 | lo) | 1;
	}
	while (nbytes) {
		state ^= state << 13;
		state ^= state >> 7;
		state ^= state << 17;
		size_t chunk = min(nbytes, sizeof(state));
		memcpy(p, &state, chunk);
		p += chunk;
		nbytes -= chunk;
	}
}
