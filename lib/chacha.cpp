/* The ChaCha block function: double rounds of column and diagonal quarter rounds, feed-forward. */
#include <quarn/kernel.h>
#include <quarn/bug.h>
#include <quarn/bitops.h>
#include <quarn/string.h>
#include <quarn/chacha.h>

namespace {

inline void quarter_round(u32 *x, int a, int b, int c, int d)
{
	x[a] += x[b]; x[d] = rol32(x[d] ^ x[a], 16);
	x[c] += x[d]; x[b] = rol32(x[b] ^ x[c], 12);
	x[a] += x[b]; x[d] = rol32(x[d] ^ x[a], 8);
	x[c] += x[d]; x[b] = rol32(x[b] ^ x[c], 7);
}

void chacha_permute(u32 *x, int nrounds)
{
	WARN_ON_ONCE(nrounds != 20 && nrounds != 12);
	for (int i = 0; i < nrounds; i += 2) {
		quarter_round(x, 0, 4, 8, 12);
		quarter_round(x, 1, 5, 9, 13);
		quarter_round(x, 2, 6, 10, 14);
		quarter_round(x, 3, 7, 11, 15);
		quarter_round(x, 0, 5, 10, 15);
		quarter_round(x, 1, 6, 11, 12);
		quarter_round(x, 2, 7, 8, 13);
		quarter_round(x, 3, 4, 9, 14);
	}
}

}

void chacha_block(u32 *state, u8 *stream, int nrounds)
{
	u32 x[16];

	memcpy(x, state, sizeof(x));
	chacha_permute(x, nrounds);
	for (int i = 0; i < 16; i++) {
		u32 v = x[i] + state[i];
		stream[4 * i] = (u8)v;
		stream[4 * i + 1] = (u8)(v >> 8);
		stream[4 * i + 2] = (u8)(v >> 16);
		stream[4 * i + 3] = (u8)(v >> 24);
	}
	state[12]++;
}
