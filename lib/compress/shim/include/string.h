/* string.h for the compression libraries: the kernel's own memory and string primitives. */
#ifndef QUARN_COMPRESS_SHIM_STRING_H
#define QUARN_COMPRESS_SHIM_STRING_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif
void *memcpy(void *dst, const void *src, size_t n);
void *memmove(void *dst, const void *src, size_t n);
void *memset(void *s, int c, size_t n);
int memcmp(const void *a, const void *b, size_t n);
size_t strlen(const char *s);
#ifdef __cplusplus
}
#endif

#endif
