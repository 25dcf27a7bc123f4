/*
 * The selection of the in-kernel test and benchmark runners: a boot option "<name>=" whose
 * value is a comma-separated list of suite names, or "all".
 */
#pragma once
#include <quarn/types.h>

/*
 * Copies the value of `option` (with its '=', e.g. "ktest=") from the saved command line into
 * buf, cut to size - 1 bytes; an empty string when the option is absent.
 */
void test_selection_read(const char *option, char *buf, size_t size);

/* Whether the selection names `name` (or is "all"). */
bool test_selection_has(const char *selection, const char *name);

/*
 * Checks every name of the selection ("all" names none): each one `exists` rejects is handed
 * to `missing`. Returns the number of such names.
 */
int test_selection_check(const char *selection, bool (*exists)(const char *name),
			 void (*missing)(const char *name));
