/* Greatest common divisor by the binary algorithm on trailing-zero counts. */
#include <quarn/kernel.h>
#include <quarn/bitops.h>
#include <quarn/gcd.h>

unsigned long gcd(unsigned long a, unsigned long b)
{
	unsigned long r = a | b;

	if (!a || !b)
		return r;

	/* The common power of two is the lowest set bit of a | b. */
	b >>= __ffs(b);
	if (b == 1)
		return r & -r;

	for (;;) {
		a >>= __ffs(a);
		if (a == 1)
			return r & -r;
		if (a == b)
			return a << __ffs(r);
		if (a < b)
			swap(a, b);
		a -= b;
	}
}
