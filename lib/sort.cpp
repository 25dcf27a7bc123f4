/*
 * Bottom-up heapsort: each sift follows the larger child to a leaf with one comparison per
 * level, backtracks to where the element belongs and rotates it into place. Positions are byte
 * offsets throughout, so no multiplication or division by the element size is needed.
 */
#include <quarn/kernel.h>
#include <quarn/sort.h>

namespace {
enum class swap_kind { words_64, words_32, bytes, custom };

void swap_words_64(void *a, void *b, size_t n)
{
	do {
		n -= 8;
		u64 t = *(u64 *)((char *)a + n);
		*(u64 *)((char *)a + n) = *(u64 *)((char *)b + n);
		*(u64 *)((char *)b + n) = t;
	} while (n);
}

void swap_words_32(void *a, void *b, size_t n)
{
	do {
		n -= 4;
		u32 t = *(u32 *)((char *)a + n);
		*(u32 *)((char *)a + n) = *(u32 *)((char *)b + n);
		*(u32 *)((char *)b + n) = t;
	} while (n);
}

void swap_bytes(void *a, void *b, size_t n)
{
	do {
		char t = ((char *)a)[--n];
		((char *)a)[n] = ((char *)b)[n];
		((char *)b)[n] = t;
	} while (n);
}

/* Element addresses keep the base's alignment, so the element size alone decides. */
swap_kind choose_swap(size_t size, swap_func_t swap_func)
{
	if (swap_func)
		return swap_kind::custom;
	if (size % 8 == 0)
		return swap_kind::words_64;
	if (size % 4 == 0)
		return swap_kind::words_32;
	return swap_kind::bytes;
}

inline void do_swap(void *a, void *b, size_t size, swap_kind kind, swap_func_t swap_func)
{
	switch (kind) {
	case swap_kind::words_64:
		swap_words_64(a, b, size);
		break;
	case swap_kind::words_32:
		swap_words_32(a, b, size);
		break;
	case swap_kind::bytes:
		swap_bytes(a, b, size);
		break;
	case swap_kind::custom:
		swap_func(a, b, (int)size);
		break;
	}
}

/* sort() passes its two-argument compare through priv and marks it with a null cmp. */
inline int do_cmp(const void *a, const void *b, cmp_r_func_t cmp, const void *priv)
{
	if (!cmp)
		return ((cmp_func_t)priv)(a, b);
	return cmp(a, b, priv);
}

/*
 * Parent of byte offset i: ((i / size - 1) / 2) * size without a division. Subtracting size
 * once more when the lowest set bit of size is set in i - size makes the halving exact.
 */
inline size_t parent(size_t i, unsigned int lsbit, size_t size)
{
	i -= size;
	i -= size & -(i & lsbit);
	return i / 2;
}
}

extern "C" {

void sort_r(void *base, size_t num, size_t size, cmp_r_func_t cmp_func, swap_func_t swap_func,
	    const void *priv)
{
	char *const b0 = (char *)base;
	size_t n = num * size, a = (num / 2) * size;
	const unsigned int lsbit = size & -size;

	if (num < 2 || size == 0)
		return;
	const swap_kind kind = choose_swap(size, swap_func);

	/*
	 * Heap construction (a counts down to 0) and extraction (n counts down) share one loop:
	 * each pass sifts the element at a down into the heap [0, n).
	 */
	for (;;) {
		size_t b, c, d;

		if (a) {
			a -= size;
		} else if (n -= size) {
			do_swap(b0, b0 + n, size, kind, swap_func);
		} else {
			break;
		}

		/* Follow the larger child down to a leaf: one comparison per level. */
		for (b = a; c = 2 * b + size, (d = c + size) < n;)
			b = do_cmp(b0 + c, b0 + d, cmp_func, priv) >= 0 ? c : d;
		if (d == n) /* a last leaf without a sibling */
			b = c;

		/* Back up to where the element at a belongs. */
		while (b != a && do_cmp(b0 + a, b0 + b, cmp_func, priv) >= 0)
			b = parent(b, lsbit, size);
		/* Rotate it there: the elements on the path move up one level. */
		c = b;
		while (b != a) {
			b = parent(b, lsbit, size);
			do_swap(b0 + b, b0 + c, size, kind, swap_func);
		}
	}
}

void sort(void *base, size_t num, size_t size, cmp_func_t cmp_func, swap_func_t swap_func)
{
	sort_r(base, num, size, nullptr, swap_func, (const void *)cmp_func);
}

}
