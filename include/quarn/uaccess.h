/*
 * Copies between kernel and user memory. Each returns the number of bytes NOT copied (0 on
 * success); a user address is never dereferenced directly. A non-zero count becomes -EFAULT
 * at the caller.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/user_ptr.h>
#include <quarn/usercopy.h>

/* get_user/put_user, access_ok, clear_user and the string helpers: <asm/uaccess.h>. */

unsigned long _copy_from_user(void *to, user_ptr<const void> from, unsigned long n);
unsigned long _copy_to_user(user_ptr<void> to, const void *from, unsigned long n);

/* The uncopied tail of the destination is zero-filled. A refused kernel buffer never returns. */
[[nodiscard]] static __always_inline unsigned long copy_from_user(void *to, user_ptr<const void> from,
								   unsigned long n)
{
	check_object_size(to, n, false);
	return _copy_from_user(to, from, n);
}

[[nodiscard]] static __always_inline unsigned long copy_to_user(user_ptr<void> to, const void *from,
								 unsigned long n)
{
	check_object_size(from, n, true);
	return _copy_to_user(to, from, n);
}
