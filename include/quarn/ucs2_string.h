/* UCS-2 strings (firmware variable names): lengths, comparison and conversion to UTF-8. */
#pragma once
#include <quarn/types.h>

typedef u16 ucs2_char_t;

/* Characters before the terminator, at most maxlength. */
unsigned long ucs2_strnlen(const ucs2_char_t *s, size_t maxlength);
unsigned long ucs2_strlen(const ucs2_char_t *s);
/* Bytes of at most maxlength / 2 characters (terminator excluded). */
unsigned long ucs2_strsize(const ucs2_char_t *data, unsigned long maxlength);
/* -1, 0 or 1, comparing at most len characters as unsigned 16-bit values. */
int ucs2_strncmp(const ucs2_char_t *a, const ucs2_char_t *b, size_t len);
/* Bytes ucs2_as_utf8 needs for all of src, terminator excluded. */
unsigned long ucs2_utf8size(const ucs2_char_t *src);
/*
 * Converts whole characters of src into dest within maxlength bytes and terminates when room
 * is left; returns the bytes written, terminator excluded.
 */
unsigned long ucs2_as_utf8(u8 *dest, const ucs2_char_t *src, unsigned long maxlength);
