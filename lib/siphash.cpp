/* SipHash-2-4 and hsiphash (SipHash-1-3 truncated to 32 bits) over buffers and fixed words. */
#include <quarn/siphash.h>

namespace {
typedef u64 __attribute__((__may_alias__, __aligned__(1))) unaligned_u64;

constexpr u64 rol64(u64 w, unsigned s)
{
	return (w << s) | (w >> (64 - s));
}

/* The four state words; c compression rounds per message word, d finalisation rounds. */
template <int C, int D> struct sipstate {
	u64 v0, v1, v2, v3;

	sipstate(u64 k0, u64 k1)
		: v0(0x736f6d6570736575ULL ^ k0), v1(0x646f72616e646f6dULL ^ k1),
		  v2(0x6c7967656e657261ULL ^ k0), v3(0x7465646279746573ULL ^ k1)
	{
	}

	__always_inline void round()
	{
		v0 += v1;
		v1 = rol64(v1, 13);
		v1 ^= v0;
		v0 = rol64(v0, 32);
		v2 += v3;
		v3 = rol64(v3, 16);
		v3 ^= v2;
		v0 += v3;
		v3 = rol64(v3, 21);
		v3 ^= v0;
		v2 += v1;
		v1 = rol64(v1, 17);
		v1 ^= v2;
		v2 = rol64(v2, 32);
	}

	__always_inline void word(u64 m)
	{
		v3 ^= m;
		for (int i = 0; i < C; i++)
			round();
		v0 ^= m;
	}

	__always_inline u64 final()
	{
		v2 ^= 0xff;
		for (int i = 0; i < D; i++)
			round();
		return (v0 ^ v1) ^ (v2 ^ v3);
	}
};

/* The last 0..7 bytes in the low bytes of the word, little-endian. */
inline u64 tail_bytes(const u8 *p, size_t left)
{
	u64 b = 0;
	for (size_t i = 0; i < left; i++)
		b |= (u64)p[i] << (8 * i);
	return b;
}

template <int C, int D> u64 sip_buffer(const void *data, size_t len, u64 k0, u64 k1)
{
	const u8 *p = (const u8 *)data;
	const u8 *end = p + (len - len % sizeof(u64));
	sipstate<C, D> s(k0, k1);
	for (; p != end; p += sizeof(u64))
		s.word(*(const unaligned_u64 *)p);
	s.word(((u64)len << 56) | tail_bytes(p, len & 7));
	return s.final();
}

using siphash24 = sipstate<2, 4>;
using hsiphash13 = sipstate<1, 3>;
}

extern "C" {

u64 __siphash_unaligned(const void *data, size_t len, const siphash_key_t *key)
{
	return sip_buffer<2, 4>(data, len, key->key[0], key->key[1]);
}

u64 siphash_1u64(const u64 first, const siphash_key_t *key)
{
	siphash24 s(key->key[0], key->key[1]);
	s.word(first);
	s.word(8ULL << 56);
	return s.final();
}

u64 siphash_2u64(const u64 first, const u64 second, const siphash_key_t *key)
{
	siphash24 s(key->key[0], key->key[1]);
	s.word(first);
	s.word(second);
	s.word(16ULL << 56);
	return s.final();
}

u64 siphash_3u64(const u64 first, const u64 second, const u64 third, const siphash_key_t *key)
{
	siphash24 s(key->key[0], key->key[1]);
	s.word(first);
	s.word(second);
	s.word(third);
	s.word(24ULL << 56);
	return s.final();
}

u64 siphash_4u64(const u64 first, const u64 second, const u64 third, const u64 forth,
		 const siphash_key_t *key)
{
	siphash24 s(key->key[0], key->key[1]);
	s.word(first);
	s.word(second);
	s.word(third);
	s.word(forth);
	s.word(32ULL << 56);
	return s.final();
}

u64 siphash_1u32(const u32 first, const siphash_key_t *key)
{
	siphash24 s(key->key[0], key->key[1]);
	s.word((4ULL << 56) | first);
	return s.final();
}

u64 siphash_3u32(const u32 first, const u32 second, const u32 third, const siphash_key_t *key)
{
	siphash24 s(key->key[0], key->key[1]);
	s.word((u64)second << 32 | first);
	s.word((12ULL << 56) | third);
	return s.final();
}

u32 __hsiphash_unaligned(const void *data, size_t len, const hsiphash_key_t *key)
{
	return (u32)sip_buffer<1, 3>(data, len, key->key[0], key->key[1]);
}

u32 hsiphash_1u32(const u32 first, const hsiphash_key_t *key)
{
	hsiphash13 s(key->key[0], key->key[1]);
	s.word((4ULL << 56) | first);
	return (u32)s.final();
}

u32 hsiphash_2u32(const u32 first, const u32 second, const hsiphash_key_t *key)
{
	hsiphash13 s(key->key[0], key->key[1]);
	s.word((u64)second << 32 | first);
	s.word(8ULL << 56);
	return (u32)s.final();
}

u32 hsiphash_3u32(const u32 first, const u32 second, const u32 third, const hsiphash_key_t *key)
{
	hsiphash13 s(key->key[0], key->key[1]);
	s.word((u64)second << 32 | first);
	s.word((12ULL << 56) | third);
	return (u32)s.final();
}

u32 hsiphash_4u32(const u32 first, const u32 second, const u32 third, const u32 forth,
		  const hsiphash_key_t *key)
{
	hsiphash13 s(key->key[0], key->key[1]);
	s.word((u64)second << 32 | first);
	s.word((u64)forth << 32 | third);
	s.word(16ULL << 56);
	return (u32)s.final();
}

}
