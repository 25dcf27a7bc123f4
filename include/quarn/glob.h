/* Shell-style pattern matching: "*", "?", character classes and backslash escapes. */
#pragma once
#include <quarn/types.h>

/* True when the whole of str matches pattern. */
bool __pure glob_match(const char *pat, const char *str);
