/* Instruction markers and limits shared by the LZO1X compressor and decompressor. */
#pragma once
#include <quarn/types.h>

namespace lzo {

constexpr unsigned int M1_MAX_OFFSET = 0x0400;
constexpr unsigned int M2_MAX_OFFSET = 0x0800;
constexpr unsigned int M3_MAX_OFFSET = 0x4000;
constexpr unsigned int M4_MAX_OFFSET_V0 = 0xbfff;
/* Version 1 gives up 0xbfff so that no long-distance match looks like a zero run. */
constexpr unsigned int M4_MAX_OFFSET_V1 = 0xbffe;

constexpr unsigned int M1_MIN_LEN = 2;
constexpr unsigned int M2_MAX_LEN = 8;
constexpr unsigned int M3_MAX_LEN = 33;
constexpr unsigned int M4_MAX_LEN = 9;

constexpr unsigned char M1_MARKER = 0;
constexpr unsigned char M2_MARKER = 64;
constexpr unsigned char M3_MARKER = 32;
constexpr unsigned char M4_MARKER = 16;

constexpr unsigned int MIN_ZERO_RUN_LENGTH = 4;
constexpr unsigned int MAX_ZERO_RUN_LENGTH = 2047 + MIN_ZERO_RUN_LENGTH;

constexpr unsigned int D_BITS = 13;
constexpr unsigned int D_SIZE = 1u << D_BITS;
constexpr unsigned int D_MASK = D_SIZE - 1;

/* A stream version header: this byte, then the version. */
constexpr unsigned char LZO_HEADER_MARKER = 17;

static inline u32 load_le32(const unsigned char *p)
{
	u32 v;
	__builtin_memcpy(&v, p, sizeof(v));
	return v;
}

static inline u64 load_le64(const unsigned char *p)
{
	u64 v;
	__builtin_memcpy(&v, p, sizeof(v));
	return v;
}

static inline unsigned int load_le16(const unsigned char *p)
{
	return p[0] | ((unsigned int)p[1] << 8);
}

} // namespace lzo
