/* The function tracer and the trace ring: what the warning and panic paths ask of it. */
#pragma once
#include <quarn/types.h>

void tracing_off(void);
void disable_trace_on_warning(void);
void ftrace_dump(int oops_dump_mode);
