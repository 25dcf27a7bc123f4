/*
 * Shared check for the formatting suites: formats once into a large buffer and compares with
 * the expected text and length, then again into every smaller size, where the output must be
 * the expected prefix, terminated in the last byte, with nothing stored past the size.
 */
#pragma once
#include <quarn/ktest.h>

#define FMT_GUARD 0xa5

__printf(4, 5) static inline void fmt_check_at(struct ktest *t, int line, const char *expect,
					       const char *fmt, ...)
{
	static char out[512];
	const size_t want = strlen(expect);
	va_list ap, aq;

	va_start(ap, fmt);
	va_copy(aq, ap);
	memset(out, FMT_GUARD, sizeof(out));
	int n = vsnprintf(out, sizeof(out), fmt, aq);
	va_end(aq);
	if (n != (int)want || strcmp(out, expect)) {
		ktest_fail(t, __FILE__, line, "\"%s\": got \"%s\" (%d), want \"%s\" (%zu)", fmt, out, n,
			   expect, want);
		va_end(ap);
		return;
	}

	for (size_t size = 0; size <= want && size < sizeof(out) - 1; size++) {
		va_copy(aq, ap);
		memset(out, FMT_GUARD, sizeof(out));
		n = vsnprintf(out, size, fmt, aq);
		va_end(aq);
		bool ok = n == (int)want;
		if (size > 0)
			ok = ok && !memcmp(out, expect, size - 1) && out[size - 1] == '\0';
		for (size_t i = size; i < sizeof(out); i++)
			ok = ok && out[i] == (char)FMT_GUARD;
		if (!ok) {
			ktest_fail(t, __FILE__, line, "\"%s\" cut to size %zu: wrong text or a store past it",
				   fmt, size);
			break;
		}
	}
	va_end(ap);
}

#define FMT_CHECK(t, expect, fmt, ...) fmt_check_at(t, __LINE__, expect, fmt, ##__VA_ARGS__)
