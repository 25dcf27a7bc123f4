/* Page dumps and the flag-name tables that reports print. */
#pragma once
#include <quarn/types.h>

/* One named mask; a table ends with a zero mask and no name. */
struct trace_print_flags {
	unsigned long mask;
	const char *name;
};

extern const struct trace_print_flags pageflag_names[];
extern const struct trace_print_flags vmaflag_names[];

/*
 * The names of the set entries of `names` joined by "|" (an entry consuming its bits first),
 * with any bits left over in hex. Returns the length the whole text needs.
 */
size_t format_flag_names(char *buf, size_t size, unsigned long flags,
			 const struct trace_print_flags *names);
