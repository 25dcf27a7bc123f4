/*
 * What secure computing asks of the signal code: the lock that orders a task's seccomp state
 * (its signal-hand lock), SIGSYS for the trap action, the tracer's seccomp event and the check
 * for a pending fatal signal. Until the signal records exist, one lock orders every task's
 * seccomp state and the trap action ends the thread with SIGSYS.
 */
#include <quarn/kernel.h>
#include <quarn/spinlock.h>
#include <quarn/sched.h>
#include <quarn/sched/task.h>
#include "seccomp_internal.h"

#ifndef SIGSYS
#define SIGSYS 31
#endif

static DEFINE_SPINLOCK(seccomp_state_lock);

spinlock_t *seccomp_lock(struct task_struct *task)
{
	return &seccomp_state_lock;
}

void seccomp_send_sigsys(int syscall, int reason)
{
	do_exit(SIGSYS);
}

bool seccomp_ptrace_event(unsigned long msg)
{
	return false;
}

bool seccomp_fatal_signal_pending(void)
{
	return false;
}
