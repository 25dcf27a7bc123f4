/*
 * The SHA-1 block transform (FIPS 180): callers keep the five-word digest and a 16-word
 * workspace and feed 64-byte blocks, doing the padding themselves.
 */
#pragma once
#include <quarn/types.h>

constexpr int SHA_DIGEST_WORDS = 5;
constexpr int SHA_MESSAGE_BYTES = 64;
constexpr int SHA_WORKSPACE_WORDS = 16;

void sha_init(u32 *digest);
/* Mix one 64-byte block into digest; the workspace is clobbered (wipe it when done). */
void sha_transform(u32 *digest, const u8 *data, u32 *workspace);
