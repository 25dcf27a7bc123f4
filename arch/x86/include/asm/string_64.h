/*
 * The x86-64 memory primitives and their CPU-feature variants. memcpy, memset, memmove and
 * copy_page enter through patch sites that start-up code rewrites once the string-move
 * features are known; until then the generic bodies run. The variants are callable directly.
 */
#pragma once
#include <quarn/types.h>

extern "C" {
void *memcpy_orig(void *dst, const void *src, size_t len);
void *memcpy_erms(void *dst, const void *src, size_t len);
void *memset_orig(void *dst, int c, size_t len);
void *memset_erms(void *dst, int c, size_t len);

void copy_page(void *to, void *from);
void copy_page_regs(void *to, void *from);
void clear_page_orig(void *page);
void clear_page_rep(void *page);
void clear_page_erms(void *page);
}

/* Zero one 4096-byte page; the variant call becomes a patched choice with the CPU features. */
static inline void clear_page(void *page)
{
	clear_page_orig(page);
}
