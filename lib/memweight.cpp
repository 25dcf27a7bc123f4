/* Counts the set bits of a byte range: unaligned head and tail bytes, aligned middle words. */
#include <quarn/kernel.h>
#include <quarn/bitmap.h>

extern "C" size_t memweight(const void *ptr, size_t bytes)
{
	size_t ret = 0;
	size_t longs;
	const unsigned char *bitmap = (const unsigned char *)ptr;

	for (; bytes > 0 && ((unsigned long)bitmap) % sizeof(long); bytes--, bitmap++)
		ret += hweight8(*bitmap);

	longs = bytes / sizeof(long);
	if (longs) {
		/* The word count's bit total must fit the int that __bitmap_weight works with. */
		BUG_ON(longs >= INT_MAX / BITS_PER_LONG);
		ret += __bitmap_weight((const unsigned long *)bitmap, longs * BITS_PER_LONG);
		bytes -= longs * sizeof(long);
		bitmap += longs * sizeof(long);
	}
	for (; bytes > 0; bytes--, bitmap++)
		ret += hweight8(*bitmap);
	return ret;
}
