/*
 * Weak stand-ins for what the scheduler and task code call in subsystems that are not there
 * yet. Each owner's definition replaces its stand-in at link time.
 */
#include <quarn/kernel.h>
#include <quarn/sched.h>
#include <quarn/percpu.h>
#include <asm/preempt.h>
#include <asm/processor.h>
#include <asm/msr.h>
#include <quarn/timekeeping.h>
#include "sched.h"

__weak void kprobe_flush_task(struct task_struct *tk) {}

