/*
 * Checksumming copies to and from user memory: range check, 16-bit steps until the user side
 * is 8-byte aligned, then the bulk copy. A failed read leaves the uncopied destination zeroed.
 */
#include <quarn/checksum.h>
#include <quarn/string.h>
#include <asm/uaccess.h>

__wsum csum_partial_copy_from_user(user_ptr<const void> src, void *dst, int len, __wsum isum,
				   int *errp)
{
	user_ptr<const u8> s(src);
	unsigned char *d = (unsigned char *)dst;

	*errp = 0;
	if (!access_ok(s, len))
		goto out_err;
	while ((s.addr() & 6) && len >= 2) {
		u16 val16;
		if (get_user(val16, user_ptr<const u16>(s)))
			goto out_err;
		__builtin_memcpy(d, &val16, 2);
		isum = csum_add(isum, val16);
		s += 2;
		d += 2;
		len -= 2;
	}
	{
		/* The bulk copy counts exactly what arrived; only that part is summed. */
		unsigned long left = copy_user_generic(d, (const void *)s.addr(), (unsigned int)len);
		unsigned long done = (unsigned long)len - left;
		isum = csum_partial(d, (int)done, isum);
		if (likely(!left))
			return isum;
		*errp = -EFAULT;
		memset(d + done, 0, left);
		return isum;
	}
out_err:
	*errp = -EFAULT;
	memset(d, 0, (size_t)len);
	return isum;
}

__wsum csum_partial_copy_to_user(const void *src, user_ptr<void> dst, int len, __wsum isum,
				 int *errp)
{
	const unsigned char *s = (const unsigned char *)src;
	user_ptr<u8> d(dst);

	if (unlikely(!access_ok(d, len))) {
		*errp = -EFAULT;
		return 0;
	}
	while ((d.addr() & 6) && len >= 2) {
		u16 val16;
		__builtin_memcpy(&val16, s, 2);
		isum = csum_add(isum, val16);
		if (put_user(val16, user_ptr<u16>(d))) {
			*errp = -EFAULT;
			return isum;
		}
		s += 2;
		d += 2;
		len -= 2;
	}
	*errp = 0;
	return csum_partial_copy_generic(s, (void *)d.addr(), len, isum, nullptr, errp);
}
