/* Leading and trailing zero counts the compiler may call; a zero value has 32 or 64 leading zeros. */
#include <quarn/bitops.h>

extern "C" {

int __clzsi2(unsigned int val)
{
	return 32 - fls(val);
}

int __clzdi2(unsigned long val)
{
	return 64 - fls64(val);
}

/* Callers never pass zero. */
int __ctzsi2(unsigned int val)
{
	return __builtin_ctz(val);
}

int __ctzdi2(unsigned long val)
{
	return __builtin_ctzl(val);
}

}
