/* Least common multiple. */
#pragma once

/* 0 when either is 0; wraps on overflow. */
unsigned long lcm(unsigned long a, unsigned long b) __attribute__((const));
/* The lcm, or b if that is 0, or a if b is 0 too. */
unsigned long lcm_not_zero(unsigned long a, unsigned long b) __attribute__((const));
