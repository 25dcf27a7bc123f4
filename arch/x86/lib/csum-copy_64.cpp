/*
 * Copy and checksum in one pass. Between kernel buffers the words are summed as they are
 * moved; when one side is user memory the exact-count user copy moves the bytes and the part
 * that arrived is summed, so a fault reports -EFAULT through the side's error pointer.
 */
#include <quarn/checksum.h>
#include <quarn/compiler.h>
#include <asm/uaccess.h>

static inline u64 add64_carry(u64 a, u64 b)
{
	u64 r;
	bool c = __builtin_add_overflow(a, b, &r);
	return r + c;
}

static __wsum copy_and_sum_kernel(const unsigned char *src, unsigned char *dst, unsigned int len,
				  __wsum sum)
{
	u64 acc = sum;
	for (; len >= 64; len -= 64, src += 64, dst += 64) {
		__builtin_prefetch(src + 320);
		unsigned __int128 s = acc;
		u64 w[8];
		__builtin_memcpy(w, src, 64);
		for (int k = 0; k < 8; k++)
			s += w[k];
		__builtin_memcpy(dst, w, 64);
		acc = add64_carry((u64)s, (u64)(s >> 64));
	}
	for (; len >= 8; len -= 8, src += 8, dst += 8) {
		u64 w;
		__builtin_memcpy(&w, src, 8);
		__builtin_memcpy(dst, &w, 8);
		acc = add64_carry(acc, w);
	}
	acc = (acc & 0xffffffffu) + (acc >> 32);
	acc = (acc & 0xffffffffu) + (acc >> 32);
	for (; len >= 2; len -= 2, src += 2, dst += 2) {
		u16 w;
		__builtin_memcpy(&w, src, 2);
		__builtin_memcpy(dst, &w, 2);
		acc += w;
	}
	if (len) {
		*dst = *src;
		acc += *src;
	}
	acc = (acc & 0xffffffffu) + (acc >> 32);
	acc = (acc & 0xffffffffu) + (acc >> 32);
	return (__wsum)acc;
}

extern "C" __wsum csum_partial_copy_generic(const void *src, void *dst, int len, __wsum sum,
					    int *src_err_ptr, int *dst_err_ptr)
{
	unsigned int n = (unsigned int)len;

	if (!src_err_ptr && !dst_err_ptr)
		return copy_and_sum_kernel((const unsigned char *)src, (unsigned char *)dst, n, sum);

	unsigned long left = copy_user_generic(dst, src, n);
	if (src_err_ptr) {
		/* Only what arrived can be summed; the caller deals with the rest. */
		sum = csum_partial(dst, (int)(n - left), sum);
		if (left)
			*src_err_ptr = -EFAULT;
	} else {
		sum = csum_partial(src, (int)n, sum);
		if (left)
			*dst_err_ptr = -EFAULT;
	}
	return sum;
}

__wsum csum_partial_copy_nocheck(const void *src, void *dst, int len, __wsum sum)
{
	return csum_partial_copy_generic(src, dst, len, sum, nullptr, nullptr);
}
