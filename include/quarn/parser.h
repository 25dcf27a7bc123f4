/*
 * Option-string matching: token tables with printf-like patterns and typed captures (mount
 * options and the like), the converters for captured text, and "*"/"?" wildcard matching.
 */
#pragma once
#include <quarn/types.h>

/* One row of a pattern table; a table ends with a row whose pattern is null. */
struct match_token {
	int token;
	const char *pattern;
};
typedef struct match_token match_table_t[];

/* At most this many conversions per pattern. */
#define MAX_OPT_ARGS 3

/* Captured text [from, to); not terminated. */
typedef struct {
	char *from;
	char *to;
} substring_t;

/*
 * The token of the first row whose pattern matches all of s (the end row's token when none
 * does); args receives the captures of that row.
 */
int match_token(char *s, const struct match_token table[], substring_t args[]);

/* 0, -EINVAL (no digit), -ERANGE (out of range or absurdly long text); trailing text ignored. */
[[nodiscard]] int match_int(substring_t *s, int *result);
[[nodiscard]] int match_octal(substring_t *s, int *result);
[[nodiscard]] int match_hex(substring_t *s, int *result);
/* Strict: the whole captured text must be a number (one trailing newline allowed). */
[[nodiscard]] int match_u64(substring_t *s, u64 *result);
/* Copies the capture cut to size - 1 bytes and terminated; returns the full capture length. */
size_t match_strlcpy(char *dest, const substring_t *src, size_t size);
/* A newly allocated terminated copy, or null (needs the general allocator). */
char *match_strdup(const substring_t *s);

/* Whole-string match with "*" (any run, possibly empty) and "?" (any one character). */
bool match_wildcard(const char *pattern, const char *str);
