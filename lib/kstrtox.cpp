/* String to number conversion. */
#include <quarn/kernel.h>

extern "C" int kstrtobool(const char *s, bool *res)
{
	if (!s)
		return -EINVAL;
	switch (s[0]) {
	case 'y': case 'Y': case '1':
		*res = true;
		return 0;
	case 'n': case 'N': case '0':
		*res = false;
		return 0;
	default:
		return -EINVAL;
	}
}

extern "C" int sprintf(char *buf, const char *fmt, ...)
{
	va_list a;
	va_start(a, fmt);
	int r = vsnprintf(buf, INT_MAX, fmt, a);
	va_end(a);
	return r;
}
