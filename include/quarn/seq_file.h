/* Sequential files: the text interface of /proc and debug files. */
#pragma once
#include <quarn/types.h>

struct seq_file;

__printf(2, 3) void seq_printf(struct seq_file *m, const char *fmt, ...);
