/* Searches for set and clear bits in bit maps, reading whole words and never past size. */
#include <quarn/kernel.h>
#include <quarn/bitmap.h>

/*
 * The common walk: the first word is masked below start (after inverting it for a search of
 * clear bits), empty words are skipped, and a hit past size is reported as size. addr2, when
 * given, is ANDed in word by word.
 */
static __always_inline unsigned long find_next_common(const unsigned long *addr1,
						      const unsigned long *addr2,
						      unsigned long nbits, unsigned long start,
						      unsigned long invert)
{
	unsigned long tmp;

	if (unlikely(start >= nbits))
		return nbits;
	tmp = addr1[start / BITS_PER_LONG];
	if (addr2)
		tmp &= addr2[start / BITS_PER_LONG];
	tmp ^= invert;
	tmp &= BITMAP_FIRST_WORD_MASK(start);
	start = round_down(start, BITS_PER_LONG);
	while (!tmp) {
		start += BITS_PER_LONG;
		if (start >= nbits)
			return nbits;
		tmp = addr1[start / BITS_PER_LONG];
		if (addr2)
			tmp &= addr2[start / BITS_PER_LONG];
		tmp ^= invert;
	}
	return min(start + __ffs(tmp), nbits);
}

unsigned long find_next_bit(const unsigned long *addr, unsigned long size, unsigned long offset)
{
	return find_next_common(addr, nullptr, size, offset, 0UL);
}

unsigned long find_next_zero_bit(const unsigned long *addr, unsigned long size, unsigned long offset)
{
	return find_next_common(addr, nullptr, size, offset, ~0UL);
}

unsigned long find_next_and_bit(const unsigned long *addr1, const unsigned long *addr2,
				unsigned long size, unsigned long offset)
{
	return find_next_common(addr1, addr2, size, offset, 0UL);
}

unsigned long find_first_bit(const unsigned long *addr, unsigned long size)
{
	return find_next_common(addr, nullptr, size, 0, 0UL);
}

unsigned long find_first_zero_bit(const unsigned long *addr, unsigned long size)
{
	return find_next_common(addr, nullptr, size, 0, ~0UL);
}

unsigned long find_last_bit(const unsigned long *addr, unsigned long size)
{
	if (size) {
		unsigned long val = BITMAP_LAST_WORD_MASK(size);
		unsigned long idx = (size - 1) / BITS_PER_LONG;

		do {
			val &= addr[idx];
			if (val)
				return idx * BITS_PER_LONG + __fls(val);
			val = ~0UL;
		} while (idx--);
	}
	return size;
}
