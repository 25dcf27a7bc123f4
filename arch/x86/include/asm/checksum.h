/*
 * x86-64 Internet checksum primitives: the 16-bit fold, the IPv4 header sum, the TCP/UDP
 * pseudo-header sum and the buffer sums and checksumming copies (one's-complement, RFC 1071).
 */
#pragma once
#include <quarn/types.h>
#include <quarn/user_ptr.h>
#include <quarn/compiler.h>

/* Adds two partial sums with the carry out of bit 31 added back in. */
static inline __wsum csum_add(__wsum a, __wsum b)
{
	u32 r = a + b;
	return r + (r < b);
}

static inline __wsum csum_sub(__wsum a, __wsum b) { return csum_add(a, ~b); }

/* Folds a 32-bit partial sum to 16 bits and complements it. */
static inline __sum16 csum_fold(__wsum sum)
{
	u32 s = (sum & 0xffff) + (sum >> 16);
	s = (s & 0xffff) + (s >> 16);
	return (__sum16)~s;
}

/* Sums an IPv4 header of ihl 32-bit words (at least 5) and returns the final checksum. */
static inline __sum16 ip_fast_csum(const void *iph, unsigned int ihl)
{
	const u32 *w = (const u32 *)iph;
	u64 s = 0;
	for (unsigned int k = 0; k < ihl; k++) {
		u32 v;
		__builtin_memcpy(&v, w + k, 4);
		s += v;
	}
	s = (s & 0xffffffffu) + (s >> 32);
	s = (s & 0xffffffffu) + (s >> 32);
	return csum_fold((__wsum)s);
}

/* Pseudo-header sum for TCP/UDP over IPv4 (addresses as stored, in network order). */
static inline __wsum csum_tcpudp_nofold(__be32 saddr, __be32 daddr, u32 len, u8 proto, __wsum sum)
{
	u64 s = (u64)sum + saddr + daddr + (u64)__builtin_bswap32(len + proto);
	s = (s & 0xffffffffu) + (s >> 32);
	s = (s & 0xffffffffu) + (s >> 32);
	return (__wsum)s;
}

static inline __sum16 csum_tcpudp_magic(__be32 saddr, __be32 daddr, u32 len, u8 proto, __wsum sum)
{
	return csum_fold(csum_tcpudp_nofold(saddr, daddr, len, proto, sum));
}

struct in6_addr;

__wsum csum_partial(const void *buff, int len, __wsum sum);
__sum16 ip_compute_csum(const void *buff, int len);
__sum16 csum_ipv6_magic(const struct in6_addr *saddr, const struct in6_addr *daddr, u32 len,
			u8 proto, __wsum sum);

extern "C" __wsum csum_partial_copy_generic(const void *src, void *dst, int len, __wsum sum,
					    int *src_err_ptr, int *dst_err_ptr);
__wsum csum_partial_copy_nocheck(const void *src, void *dst, int len, __wsum sum);
__wsum csum_partial_copy_from_user(user_ptr<const void> src, void *dst, int len, __wsum isum,
				   int *errp);
__wsum csum_partial_copy_to_user(const void *src, user_ptr<void> dst, int len, __wsum isum,
				 int *errp);

#define HAVE_CSUM_COPY_USER
