/* Best rational approximation of a fraction under bounds (fractional clock dividers). */
#pragma once

/*
 * The last continued-fraction convergent of given_numerator / given_denominator whose
 * numerator and denominator stay within the bounds; 0/1 when max_numerator is 0 and 1/0 for a
 * zero denominator.
 */
void rational_best_approximation(unsigned long given_numerator, unsigned long given_denominator,
				 unsigned long max_numerator, unsigned long max_denominator,
				 unsigned long *best_numerator, unsigned long *best_denominator);
