/* Integer arithmetic helpers: square root, power, and division by repeated subtraction. */
#pragma once
#include <quarn/types.h>

/* Floor of the square root. */
unsigned long int_sqrt(unsigned long x);
/* base to the power exp, wrapping at 64 bits; 1 for exp 0. */
u64 int_pow(u64 base, unsigned int exp);

/*
 * dividend / divisor by repeated subtraction, remainder in *remainder: cheaper than a division
 * when the quotient is known to be small.
 */
u32 iter_div_u64_rem(u64 dividend, u32 divisor, u64 *remainder);
