/* Performance events: the kernel-side counter interface. */
#pragma once
#include <quarn/types.h>

struct perf_event;

void perf_events_lapic_init(void);
void perf_check_microcode(void);
void perf_event_enable(struct perf_event *event);
void perf_event_disable(struct perf_event *event);
int perf_event_release_kernel(struct perf_event *event);
int perf_event_init_cpu(unsigned int cpu);
int perf_event_exit_cpu(unsigned int cpu);
