/* Counting log lines from the text helpers' tests (warnings, debug messages). */
#pragma once
#include <quarn/ktest.h>
#include <quarn/kmsg_dump.h>

/*
 * Lines of the whole log containing text, read through a private, never-registered dumper:
 * no other dumper runs and nothing waits for an RCU grace period, so callers may hold
 * interrupts off.
 */
static inline int text_log_count(const char *text)
{
	static char line[512];
	struct kmsg_dumper dumper = {};
	size_t len;
	int found = 0;

	dumper.active = true;
	kmsg_dump_rewind(&dumper);
	while (kmsg_dump_get_line(&dumper, false, line, sizeof(line) - 1, &len)) {
		line[len] = '\0';
		/* A case's report declarations quote the report they expect: not the report. */
		if (strstr(line, "ktest: expect "))
			continue;
		if (strstr(line, text))
			found++;
	}
	return found;
}
