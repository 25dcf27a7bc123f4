/* Scanners of the raw command line for early code that runs before the option parser. */
#pragma once
#include <quarn/types.h>

int cmdline_find_option_bool(const char *cmdline, const char *option);
int cmdline_find_option(const char *cmdline, const char *option, char *buffer, int bufsize);
