/* Counting log lines from the text helpers' tests (warnings, debug messages). */
#pragma once
#include <quarn/ktest.h>
#include <quarn/kmsg_dump.h>

namespace text_log {
inline char needle[128];
inline int found;

inline void count_dump(struct kmsg_dumper *dumper, enum kmsg_dump_reason reason)
{
	static char line[512];
	size_t len;

	while (kmsg_dump_get_line(dumper, false, line, sizeof(line) - 1, &len)) {
		line[len] = '\0';
		/* A case's report declarations quote the report they expect: not the report. */
		if (strstr(line, "ktest: expect "))
			continue;
		if (strstr(line, needle))
			found++;
	}
}
}

/* Lines of the whole log containing text; -1 if the log cannot be read. */
static inline int text_log_count(const char *text)
{
	static struct kmsg_dumper dumper;

	strscpy(text_log::needle, text, sizeof(text_log::needle));
	dumper = {};
	dumper.dump = text_log::count_dump;
	text_log::found = 0;
	if (kmsg_dump_register(&dumper))
		return -1;
	kmsg_dump(KMSG_DUMP_OOPS);
	kmsg_dump_unregister(&dumper);
	return text_log::found;
}
