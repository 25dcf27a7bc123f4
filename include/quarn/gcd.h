/* Greatest common divisor. */
#pragma once

/* a | b when either is 0 (so gcd(0, 0) is 0). */
unsigned long gcd(unsigned long a, unsigned long b) __attribute__((const));
