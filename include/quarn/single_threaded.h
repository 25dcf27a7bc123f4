/* Whether the calling task is the only user of its thread group and its address space. */
#pragma once

/*
 * True when no other thread and no other process shares the caller's address space, so that
 * state all sharers would see may be changed. Needs the process and memory descriptors.
 */
bool current_is_single_threaded(void);
