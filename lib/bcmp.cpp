/* Equality-only memory comparison: same result rule as memcmp. */
#include <quarn/string.h>

extern "C" int bcmp(const void *a, const void *b, size_t n)
{
	return memcmp(a, b, n);
}
