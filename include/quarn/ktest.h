/*
 * In-kernel unit tests. Suites live in a link-time table (.ktest_suites) that only the test
 * image carries; the boot option "ktest=" selects suites by name ("all" for every one). Each
 * case prints one PASS/FAIL line; the run closes with "ktest: N passed, N failed".
 */
#pragma once
#include <quarn/kernel.h>
#include <quarn/string.h>

struct ktest {
	const char *suite;
	const char *name;
	int failures;
};

typedef void (*ktest_fn)(struct ktest *t);

struct ktest_case {
	const char *name;
	ktest_fn fn;
};

struct ktest_suite {
	const char *name;
	const struct ktest_case *cases;
	unsigned int n_cases;
};

#define KTEST_CASE(fn) { #fn, fn }

#define KTEST_SUITE(sname, ...)                                                               \
	static const struct ktest_case __ktest_cases_##sname[] = { __VA_ARGS__ };            \
	static const struct ktest_suite __ktest_suite_##sname __used                          \
		__section(".ktest_suites") __aligned(8) = { #sname, __ktest_cases_##sname,     \
							     ARRAY_SIZE(__ktest_cases_##sname) }

__printf(4, 5) void ktest_fail(struct ktest *t, const char *file, int line, const char *fmt, ...);

/*
 * A case that provokes kernel reports on purpose declares each one: exactly n reports of kind
 * ("WARNING", "BUG", "Bad page state", "Call Trace", ... as tools/qemu-test.py names them) whose
 * first line contains text, while this case runs. The judge fails the run on any report no case
 * declared, and on a declaration it did not see fulfilled. t must be the running case.
 */
void ktest_expect_reports(struct ktest *t, const char *kind, const char *text, int n);
/* n warnings from WARN sites in the source file path (as reports print it, "lib/idr.cpp"). */
void ktest_expect_warnings(struct ktest *t, const char *path, int n);

template <typename T> struct ktest_is_pointer { static constexpr bool value = false; };
template <typename T> struct ktest_is_pointer<T *> { static constexpr bool value = true; };
template <> struct ktest_is_pointer<decltype(nullptr)> { static constexpr bool value = true; };

/* Values are shown as signed, unsigned or pointer according to their type. */
template <typename T> static inline void ktest_fmt_value(char *buf, size_t n, const T &v)
{
	if constexpr (ktest_is_pointer<T>::value)
		snprintf(buf, n, "%px", (const void *)v);
	else if constexpr (__is_enum(T))
		snprintf(buf, n, "%lld", (long long)v);
	else if constexpr (T(-1) < T(0))
		snprintf(buf, n, "%lld", (long long)v);
	else
		snprintf(buf, n, "%llu (0x%llx)", (unsigned long long)v, (unsigned long long)v);
}

template <typename A, typename B>
static inline bool ktest_cmp_report(struct ktest *t, bool ok, const char *file, int line,
				    const char *expr, const A &a, const B &b)
{
	if (ok)
		return true;
	char x[48], y[48];
	ktest_fmt_value(x, sizeof(x), a);
	ktest_fmt_value(y, sizeof(y), b);
	ktest_fail(t, file, line, "%s: left %s, right %s", expr, x, y);
	return false;
}

#define KTEST_CMP(t, a, op, b)                                                                \
	({                                                                                    \
		auto __a = (a);                                                               \
		auto __b = (b);                                                               \
		ktest_cmp_report(t, __a op __b, __FILE__, __LINE__, #a " " #op " " #b, __a, __b); \
	})

#define KEXPECT_TRUE(t, c)                                                                    \
	({                                                                                    \
		bool __ok = !!(c);                                                            \
		if (!__ok)                                                                    \
			ktest_fail(t, __FILE__, __LINE__, "expected true: %s", #c);         \
		__ok;                                                                         \
	})
#define KEXPECT_FALSE(t, c) KEXPECT_TRUE(t, !(c))
#define KEXPECT_EQ(t, a, b) KTEST_CMP(t, a, ==, b)
#define KEXPECT_NE(t, a, b) KTEST_CMP(t, a, !=, b)
#define KEXPECT_LT(t, a, b) KTEST_CMP(t, a, <, b)
#define KEXPECT_LE(t, a, b) KTEST_CMP(t, a, <=, b)
#define KEXPECT_GT(t, a, b) KTEST_CMP(t, a, >, b)
#define KEXPECT_GE(t, a, b) KTEST_CMP(t, a, >=, b)
#define KEXPECT_STREQ(t, a, b)                                                                \
	({                                                                                    \
		const char *__a = (a), *__b = (b);                                            \
		bool __ok = __a && __b && !strcmp(__a, __b);                                  \
		if (!__ok)                                                                    \
			ktest_fail(t, __FILE__, __LINE__, "%s == %s: \"%s\" vs \"%s\"", #a, #b, \
				   __a ? __a : "(null)", __b ? __b : "(null)");               \
		__ok;                                                                         \
	})
#define KEXPECT_MEMEQ(t, a, b, n)                                                             \
	({                                                                                    \
		bool __ok = !memcmp((a), (b), (n));                                           \
		if (!__ok)                                                                    \
			ktest_fail(t, __FILE__, __LINE__, "memory %s == %s (%zu bytes) differs", \
				   #a, #b, (size_t)(n));                                      \
		__ok;                                                                         \
	})

/* ASSERT variants end the case at the first failure. */
#define KASSERT_TRUE(t, c)     do { if (!KEXPECT_TRUE(t, c)) return; } while (0)
#define KASSERT_FALSE(t, c)    do { if (!KEXPECT_FALSE(t, c)) return; } while (0)
#define KASSERT_EQ(t, a, b)    do { if (!KEXPECT_EQ(t, a, b)) return; } while (0)
#define KASSERT_NE(t, a, b)    do { if (!KEXPECT_NE(t, a, b)) return; } while (0)
#define KASSERT_LT(t, a, b)    do { if (!KEXPECT_LT(t, a, b)) return; } while (0)
#define KASSERT_LE(t, a, b)    do { if (!KEXPECT_LE(t, a, b)) return; } while (0)
#define KASSERT_GT(t, a, b)    do { if (!KEXPECT_GT(t, a, b)) return; } while (0)
#define KASSERT_GE(t, a, b)    do { if (!KEXPECT_GE(t, a, b)) return; } while (0)
#define KASSERT_STREQ(t, a, b) do { if (!KEXPECT_STREQ(t, a, b)) return; } while (0)
