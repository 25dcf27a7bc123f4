/*
 * The host suites' view of the kernel code under test. The suites are host programs and cannot
 * include kernel headers next to the host's, so kernel_bridge.cpp (built as kernel code) passes
 * the calls through with plain types. Options are matched against a fixed table:
 * "uid=%u" (1), "mode=%o" (2), "name=%s" (3), "size=%x" (4), "ro" (5), anything else 6.
 */
#pragma once

extern const int host_EINVAL, host_ERANGE;

/* The matched row's token; the first capture (terminated, cut to argsz - 1) in arg. */
int host_match_option(const char *text, char *arg, unsigned long argsz);
/* match_int, match_octal or match_hex (base 10, 8 or 16) on the whole of text. */
int host_match_number(const char *text, int base, int *out);
/* match_strlcpy of the whole of text. */
unsigned long host_match_strlcpy(const char *text, char *dest, unsigned long size);
bool host_match_wildcard(const char *pattern, const char *str);
bool host_glob_match(const char *pattern, const char *str);
int host_kstrtoull(const char *text, unsigned int base, unsigned long long *res);
int host_kstrtoint(const char *text, unsigned int base, int *res);
