/*
 * Stand-ins for what the time core calls in subsystems that are not there yet. Each is weak:
 * the owner's definition replaces it. They do the least that keeps time running: no
 * accounting, no profiling, no cross-CPU work.
 */
#include <quarn/kernel.h>
#include <quarn/percpu.h>
#include <quarn/sched.h>
#include <quarn/timex.h>
#include <quarn/ktime.h>

struct task_struct;


/* Suspend and resume of timekeeping. */
__weak void timekeeping_suspend(void) {}
__weak void timekeeping_resume(void) {}

/* Timer file descriptors learn of clock steps. */

/* adjtimex: the audit record of the security layer. */
__weak void ntp_audit_adjtimex(const struct __kernel_timex *txc) {}

/* Periodic copy of system time into the hardware clock needs the work queue. */
__weak void sync_hw_clock_schedule(void) {}
