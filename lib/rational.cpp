/* Rational approximation by continued-fraction convergents. */
#include <quarn/kernel.h>
#include <quarn/rational.h>

void rational_best_approximation(unsigned long given_numerator, unsigned long given_denominator,
				 unsigned long max_numerator, unsigned long max_denominator,
				 unsigned long *best_numerator, unsigned long *best_denominator)
{
	unsigned long n, d, n0, d0, n1, d1;

	if (max_numerator == 0) {
		*best_numerator = 0;
		*best_denominator = 1;
		return;
	}
	if (given_denominator == 0) {
		*best_numerator = 1;
		*best_denominator = 0;
		return;
	}

	n = given_numerator;
	d = given_denominator;
	n0 = d1 = 0;
	n1 = d0 = 1;
	for (;;) {
		unsigned long a = n / d;
		unsigned long t = d;

		d = n % d;
		n = t;

		/* Convergents never exceed the given fraction's terms, so these cannot wrap. */
		unsigned long n2 = n0 + a * n1;
		unsigned long d2 = d0 + a * d1;
		if (n2 > max_numerator || d2 > max_denominator)
			break;

		n0 = n1;
		d0 = d1;
		n1 = n2;
		d1 = d2;
		if (d == 0)
			break;
	}
	*best_numerator = n1;
	*best_denominator = d1;
}
