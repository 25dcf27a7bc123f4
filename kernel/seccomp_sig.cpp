/*
 * What secure computing asks of the signal code: the lock that orders a task's seccomp state
 * (its signal-hand lock), SIGSYS for the trap action, the tracer's seccomp event and the check
 * for a pending fatal signal. Until the signal records exist, one lock orders every task's
 * seccomp state and the trap action ends the thread with SIGSYS.
 */
#include <quarn/kernel.h>
#include <quarn/string.h>
#include <quarn/spinlock.h>
#include <quarn/mutex.h>
#include <quarn/errno.h>
#include <quarn/sched.h>
#include <quarn/sched/task.h>
#include <asm/syscall.h>
#include <asm/ptrace.h>
#include <quarn/ptrace.h>
#include <asm/stacktrace.h>
#include "seccomp_internal.h"

#if __has_include(<quarn/signal_types.h>)
#include <quarn/signal_types.h>
#include <quarn/sched/signal.h>
#include <uapi/quarn/signal.h>

spinlock_t *seccomp_lock(struct task_struct *task)
{
	return &task->sighand->siglock;
}

int seccomp_exec_lock(void)
{
	return mutex_lock_killable(&current->signal->cred_guard_mutex) ? -EINTR : 0;
}

void seccomp_exec_unlock(void)
{
	mutex_unlock(&current->signal->cred_guard_mutex);
}

void seccomp_send_sigsys(int syscall, int reason)
{
	kernel_siginfo_t info;

	memset(&info, 0, sizeof(info));
	info.si_signo = SIGSYS;
	info.si_code = SYS_SECCOMP;
	info.si_errno = reason;
	info._sifields._sigsys._call_addr = task_pt_regs(current)->ip;
	info._sifields._sigsys._syscall = syscall;
	info._sifields._sigsys._arch = in_ia32_syscall() ? AUDIT_ARCH_I386 : AUDIT_ARCH_X86_64;
	force_sig_info(&info);
}
#else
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

int seccomp_exec_lock(void)
{
	return 0;
}

void seccomp_exec_unlock(void)
{
}
#endif

/* A trace result stops for the tracer when it asked for the seccomp event. */
bool seccomp_ptrace_event(unsigned long msg)
{
	if (!ptrace_event_enabled(current, PTRACE_EVENT_SECCOMP))
		return false;
	ptrace_event(PTRACE_EVENT_SECCOMP, msg);
	return true;
}

bool seccomp_fatal_signal_pending(void)
{
	return fatal_signal_pending(current);
}
