/*
 * Buffer sums for the Internet checksum: 64-bit additions with end-around carry over 64-byte
 * blocks, then the remaining words and bytes.
 */
#include <quarn/checksum.h>
#include <quarn/compiler.h>

static inline u64 add64_carry(u64 a, u64 b)
{
	u64 r;
	bool c = __builtin_add_overflow(a, b, &r);
	return r + c;
}

static inline u32 from64to32(u64 x)
{
	x = (x & 0xffffffffu) + (x >> 32);
	x = (x & 0xffffffffu) + (x >> 32);
	return (u32)x;
}

static inline u16 from32to16(u32 x)
{
	x = (x & 0xffff) + (x >> 16);
	x = (x & 0xffff) + (x >> 16);
	return (u16)x;
}

template <typename T> static inline T load(const unsigned char *p)
{
	T v;
	__builtin_memcpy(&v, p, sizeof(T));
	return v;
}

/*
 * Adds the eight words of a 64-byte block to acc in one add-with-carry chain; the final carry
 * goes back in at its end. The compiler does not form such a chain from C (a 128-bit sum costs
 * about seven instructions per word), hence the assembly: ten instructions per block.
 */
static inline u64 csum_block64(u64 acc, const unsigned char *p)
{
	__asm__("addq 0*8(%[p]), %[acc]\n\t"
		"adcq 1*8(%[p]), %[acc]\n\t"
		"adcq 2*8(%[p]), %[acc]\n\t"
		"adcq 3*8(%[p]), %[acc]\n\t"
		"adcq 4*8(%[p]), %[acc]\n\t"
		"adcq 5*8(%[p]), %[acc]\n\t"
		"adcq 6*8(%[p]), %[acc]\n\t"
		"adcq 7*8(%[p]), %[acc]\n\t"
		"adcq $0, %[acc]"
		: [acc] "+r"(acc)
		: [p] "r"(p), "m"(*(const unsigned char(*)[64])p)
		: "cc");
	return acc;
}

/*
 * The sum of the buffer's 16-bit little-endian words (a lone last byte is the low half of its
 * word), folded to 32 bits. The words are counted from the buffer's first byte whatever its
 * address: x86 loads need no alignment, so the buffer is summed as 64-byte blocks, 8-byte
 * words and one last word made of the 1 to 7 remaining bytes.
 */
static __always_inline u32 do_csum(const unsigned char *buff, unsigned int len)
{
	u64 acc = 0;

	for (unsigned int blocks = len / 64; blocks; blocks--, buff += 64)
		acc = csum_block64(acc, buff);
	for (unsigned int w = (len & 63) / 8; w; w--, buff += 8)
		acc = add64_carry(acc, load<u64>(buff));
	if (len & 7) {
		u64 last = 0;
		unsigned int shift = 0;
		if (len & 4) {
			last = load<u32>(buff);
			buff += 4;
			shift = 32;
		}
		if (len & 2) {
			last |= (u64)load<u16>(buff) << shift;
			buff += 2;
			shift += 16;
		}
		if (len & 1)
			last |= (u64)*buff << shift;
		acc = add64_carry(acc, last);
	}
	return from64to32(acc);
}

__wsum csum_partial(const void *buff, int len, __wsum sum)
{
	return csum_add(do_csum((const unsigned char *)buff, (unsigned int)len), sum);
}

__sum16 ip_compute_csum(const void *buff, int len)
{
	return (__sum16)~from32to16(do_csum((const unsigned char *)buff, (unsigned int)len));
}

__sum16 csum_ipv6_magic(const struct in6_addr *saddr, const struct in6_addr *daddr, u32 len,
			u8 proto, __wsum sum)
{
	unsigned __int128 s = (u64)__builtin_bswap32(len) + (u64)__builtin_bswap16((u16)proto) +
			      (u64)sum;
	for (int k = 0; k < 2; k++) {
		s += load<u64>(saddr->s6_addr + 8 * k);
		s += load<u64>(daddr->s6_addr + 8 * k);
	}
	u64 r = add64_carry((u64)s, (u64)(s >> 64));
	return csum_fold(from64to32(r));
}
