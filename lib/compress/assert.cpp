/* Failed assertions inside the compression libraries (built only without NDEBUG). */
#include <quarn/kernel.h>

extern "C" [[noreturn]] void compress_assert_fail(const char *expr, const char *file, int line)
{
	panic("compression library assertion failed: %s at %s:%d", expr, file, line);
}
