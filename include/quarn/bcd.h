/* Binary-coded decimal bytes (real-time clock registers and the like). */
#pragma once
#include <quarn/types.h>

unsigned int _bcd2bin(unsigned char val) __attribute__((const));
/* For 0..99. */
unsigned char _bin2bcd(unsigned int val) __attribute__((const));

/* Constant arguments fold at compile time. */
#define bcd2bin(x) (__builtin_constant_p((u8)(x)) ? const_bcd2bin(x) : _bcd2bin(x))
#define bin2bcd(x) (__builtin_constant_p((u8)(x)) ? const_bin2bcd(x) : _bin2bcd(x))
#define const_bcd2bin(x) (((x) & 0x0f) + ((x) >> 4) * 10)
#define const_bin2bcd(x) ((((x) / 10) << 4) + (x) % 10)
