/*
 * The ChaCha block function over a caller-held state of sixteen words in the standard layout:
 * words 0-3 the constants, 4-11 the key, 12 the block counter, 13-15 the nonce.
 */
#pragma once
#include <quarn/types.h>

static constexpr int CHACHA_KEY_SIZE = 32;
static constexpr int CHACHA_BLOCK_SIZE = 64;

/* "expand 32-byte k" as four little-endian words. */
static constexpr u32 CHACHA_CONSTANT_EXPA = 0x61707865;
static constexpr u32 CHACHA_CONSTANT_ND_3 = 0x3320646e;
static constexpr u32 CHACHA_CONSTANT_2_BY = 0x79622d32;
static constexpr u32 CHACHA_CONSTANT_TE_K = 0x6b206574;

static inline void chacha_init_consts(u32 *state)
{
	state[0] = CHACHA_CONSTANT_EXPA;
	state[1] = CHACHA_CONSTANT_ND_3;
	state[2] = CHACHA_CONSTANT_2_BY;
	state[3] = CHACHA_CONSTANT_TE_K;
}

/* 64 bytes of key stream into stream; state[12] advances by one (wrapping, word 13 untouched). */
void chacha_block(u32 *state, u8 *stream, int nrounds);

static inline void chacha20_block(u32 *state, u8 *stream)
{
	chacha_block(state, stream, 20);
}
