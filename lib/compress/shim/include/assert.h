/* assert.h for the compression libraries: a failed assertion is a kernel bug, not bad input. */
#undef assert
#ifdef NDEBUG
#define assert(expr) ((void)0)
#else
#ifdef __cplusplus
extern "C"
#endif
__attribute__((noreturn)) void compress_assert_fail(const char *expr, const char *file, int line);
#define assert(expr) ((expr) ? (void)0 : compress_assert_fail(#expr, __FILE__, __LINE__))
#endif

#if !defined(__cplusplus) && !defined(static_assert)
#define static_assert _Static_assert
#endif
