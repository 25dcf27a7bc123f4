/* The selection parser shared by the test runner and the benchmark runner. */
#include "test_selection.h"
#include <quarn/kernel.h>
#include <quarn/string.h>
#include <quarn/init.h>

void test_selection_read(const char *option, char *buf, size_t size)
{
	size_t olen = strlen(option);
	buf[0] = '\0';
	for (const char *p = saved_command_line; p && *p; p++) {
		if ((p == saved_command_line || p[-1] == ' ') && !strncmp(p, option, olen)) {
			p += olen;
			size_t n = 0;
			while (p[n] && p[n] != ' ' && n < size - 1)
				n++;
			memcpy(buf, p, n);
			buf[n] = '\0';
			return;
		}
	}
}

/* The next name of a list: its start in *p, its length returned, *p moved past its comma. */
static size_t test_selection_next(const char **p, const char **name)
{
	const char *end = strchr(*p, ',');
	size_t n = end ? (size_t)(end - *p) : strlen(*p);
	*name = *p;
	*p += n + (end ? 1 : 0);
	return n;
}

bool test_selection_has(const char *selection, const char *name)
{
	if (!strcmp(selection, "all"))
		return true;
	size_t len = strlen(name);
	for (const char *p = selection; *p;) {
		const char *item;
		size_t n = test_selection_next(&p, &item);
		if (n == len && !strncmp(item, name, n))
			return true;
	}
	return false;
}

int test_selection_check(const char *selection, bool (*exists)(const char *name),
			 void (*missing)(const char *name))
{
	if (!strcmp(selection, "all"))
		return 0;
	int bad = 0;
	char name[64];
	for (const char *p = selection; *p;) {
		const char *item;
		size_t n = test_selection_next(&p, &item);
		strlcpy(name, item, min(n + 1, sizeof(name)));
		if (!exists(name)) {
			missing(name);
			bad++;
		}
	}
	return bad;
}
