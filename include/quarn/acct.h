/*
 * BSD process accounting: one record per ended process, appended to the file that acct(2)
 * named, per PID namespace.
 */
#pragma once
#include <quarn/types.h>

struct pid_namespace;

/* At exit of each thread: gather what the record needs while the task still has its memory. */
void acct_collect(long exitcode, int group_dead);
/* At exit of the last thread of a process: write its record. */
void acct_process(void);
/* The namespace is going away: close its accounting file. */
void acct_exit_ns(struct pid_namespace *ns);
/* The record's encodings: 13-bit mantissa with a base-8 exponent; hundredths as a float. */
u16 acct_encode_comp_t(u64 value);
u32 acct_encode_float(u64 hundredths);
