/*
 * Internet checksum helpers shared by every architecture: block combination at odd offsets,
 * the checksumming user copies with the result as a return value, and the IPv6 address type.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/user_ptr.h>
#include <quarn/errno.h>
#include <asm/checksum.h>

struct in6_addr {
	u8 s6_addr[16];
};

/* Rotates a partial sum right by 8 bits when it was computed at an odd byte offset. */
static inline __wsum csum_shift(__wsum sum, size_t offset)
{
	if (offset & 1)
		return (sum >> 8) | (sum << 24);
	return sum;
}

/* Combines the sum of a block that starts `offset` bytes into the message. */
static inline __wsum csum_block_add(__wsum csum, __wsum csum2, size_t offset)
{
	return csum_add(csum, csum_shift(csum2, offset));
}

static inline __wsum csum_block_sub(__wsum csum, __wsum csum2, size_t offset)
{
	return csum_block_add(csum, ~csum2, offset);
}

/* Copies from user memory summing as it goes; *err_ptr = -EFAULT and a zeroed tail on a fault. */
static inline __wsum csum_and_copy_from_user(user_ptr<const void> src, void *dst, int len,
					     __wsum sum, int *err_ptr)
{
	return csum_partial_copy_from_user(src, dst, len, sum, err_ptr);
}

static inline __wsum csum_and_copy_to_user(const void *src, user_ptr<void> dst, int len, __wsum sum,
					   int *err_ptr)
{
	return csum_partial_copy_to_user(src, dst, len, sum, err_ptr);
}

/* Running state of a checksumming copy that spans several calls over one message. */
struct csum_state {
	__wsum csum;
	size_t off;
};
