/* Character classes of the Latin-1 set (the kernel's own table; no C library behind it). */
#pragma once
#include <quarn/types.h>

#define _U  0x01 /* upper case */
#define _L  0x02 /* lower case */
#define _D  0x04 /* digit */
#define _C  0x08 /* control */
#define _P  0x10 /* punctuation */
#define _S  0x20 /* white space (space, tab, newline, vertical tab, form feed, return, 0xa0) */
#define _X  0x40 /* hexadecimal digit */
#define _SP 0x80 /* hard space (0x20) */

extern "C" const unsigned char _ctype[256];

static __always_inline unsigned char __ismask(int c) { return _ctype[(unsigned char)c]; }

static __always_inline bool isalnum(int c) { return __ismask(c) & (_U | _L | _D); }
static __always_inline bool isalpha(int c) { return __ismask(c) & (_U | _L); }
static __always_inline bool iscntrl(int c) { return __ismask(c) & _C; }
static __always_inline bool isdigit(int c) { return (unsigned)(c - '0') < 10; }
static __always_inline bool isgraph(int c) { return __ismask(c) & (_P | _U | _L | _D); }
static __always_inline bool islower(int c) { return __ismask(c) & _L; }
static __always_inline bool isprint(int c) { return __ismask(c) & (_P | _U | _L | _D | _SP); }
static __always_inline bool ispunct(int c) { return __ismask(c) & _P; }
static __always_inline bool isspace(int c) { return __ismask(c) & _S; }
static __always_inline bool isupper(int c) { return __ismask(c) & _U; }
static __always_inline bool isxdigit(int c) { return __ismask(c) & (_D | _X); }
static __always_inline bool isascii(int c) { return (unsigned char)c <= 0x7f; }
static __always_inline unsigned char toascii(int c) { return (unsigned char)c & 0x7f; }

static __always_inline unsigned char tolower(int c)
{
	return isupper(c) ? (unsigned char)(c - 'A' + 'a') : (unsigned char)c;
}

static __always_inline unsigned char toupper(int c)
{
	return islower(c) ? (unsigned char)(c - 'a' + 'A') : (unsigned char)c;
}

/* Fast lower-casing for letters and digits only: sets the 0x20 bit. */
static __always_inline char _tolower(const char c) { return c | 0x20; }

static __always_inline bool isodigit(const char c) { return c >= '0' && c <= '7'; }
