/* The start-up state a freshly executed program sees. */
#include "../rt/rt.h"

enum : unsigned long { AT_NULL = 0, AT_PAGESZ = 6 };

UCASE(runtime, environment_and_auxv)
{
	UCHECK(rt_environ != nullptr);
	UCHECK(rt_auxv != nullptr);
	UCHECK_EQ(rt_getauxval(AT_PAGESZ), 4096);
}

UCASE(runtime, getpid_differs_from_parent)
{
	/* Each case runs in a child of the runner, which is process 1. */
	long pid = rt_getpid();
	UCHECK(pid > 1);
}

UCASE(runtime, formatting)
{
	char buf[64];
	static const struct {
		const char *fmt;
		long v;
		const char *want;
	} rows[] = {
		{"%ld", -42, "-42"}, {"%05ld", 42, "00042"}, {"%lx", 0xbeef, "beef"},
		{"%lu", 0, "0"},     {"%3ld", -1, " -1"},
	};
	for (auto &r : rows) {
		rt_snprintf(buf, sizeof(buf), r.fmt, r.v);
		if (strcmp(buf, r.want)) {
			rt_printf("  %s of %ld gave \"%s\", want \"%s\"\n", r.fmt, r.v, buf, r.want);
			UCHECK(!"formatting row");
		}
	}
	UCHECK_EQ(rt_snprintf(buf, 4, "%s", "abcdef"), 6);
	UCHECK(!strcmp(buf, "abc"));
}
