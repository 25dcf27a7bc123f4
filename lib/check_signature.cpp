/* Comparing I/O memory with a byte signature, one byte access at a time. */
#include <quarn/check_signature.h>

bool check_signature(const volatile void __iomem *io_addr, const unsigned char *signature,
		     int length)
{
	const volatile u8 __iomem *p = (const volatile u8 __iomem *)io_addr;

	/* Single-byte reads: device memory may not tolerate wider or repeated accesses. */
	for (int i = 0; i < length; i++)
		if (p[i] != signature[i])
			return false;
	return true;
}
