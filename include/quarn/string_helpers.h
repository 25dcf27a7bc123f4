/* Escaping byte strings for display (%pE and the text interfaces). */
#pragma once
#include <quarn/types.h>

#define ESCAPE_SPACE   0x01 /* \t \n \v \f \r */
#define ESCAPE_SPECIAL 0x02 /* backslash, bell (\a), escape (\e) */
#define ESCAPE_NULL    0x04 /* \0 */
#define ESCAPE_OCTAL   0x08 /* \ooo */
#define ESCAPE_ANY     (ESCAPE_OCTAL | ESCAPE_SPACE | ESCAPE_SPECIAL | ESCAPE_NULL)
#define ESCAPE_NP      0x10 /* leave printable bytes alone */
#define ESCAPE_ANY_NP  (ESCAPE_ANY | ESCAPE_NP)
#define ESCAPE_HEX     0x20 /* \xhh */

extern "C" {
/*
 * Escapes isz bytes of src into dst (osz bytes, no terminator) by the classes in flags; with a
 * non-empty `only`, bytes outside it pass unchanged. Returns the length the whole output needs,
 * which may exceed osz.
 */
int string_escape_mem(const char *src, size_t isz, char *dst, size_t osz, unsigned int flags,
		      const char *only);
}
