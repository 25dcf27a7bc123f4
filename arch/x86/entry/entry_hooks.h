/*
 * What the system-call entry and exit call in other subsystems: tracing and ptrace stops,
 * seccomp, audit, signals, rescheduling, resume notifications, FPU reload and the CPU-buffer
 * flush. Where an owner is not built, weak stand-ins (entry_shims.cpp) do nothing: none of the
 * thread flags that lead here can be set while no process exists.
 */
#pragma once
#include <quarn/user-return-notifier.h>
#include <asm/traps.h>
#include <quarn/types.h>
#include <quarn/seccomp.h>
#include <quarn/jump_label.h>
#include <asm/nospec-branch.h>

struct pt_regs;
struct task_struct;


/* Ptrace system-call stops and the step report (tracehook_*, user_single_step_report). */
#include <quarn/ptrace.h>
/* The sys_enter / sys_exit trace events. */
void trace_sys_enter(struct pt_regs *regs, long id);
void trace_sys_exit(struct pt_regs *regs, long ret);
/* Audit: true when the task has no audit context. */
bool audit_dummy_context(void);
void __audit_syscall_entry(int major, unsigned long a0, unsigned long a1, unsigned long a2,
			   unsigned long a3);
void __audit_syscall_exit(int success, long return_code);

/* The exit loop's work. */
void schedule(void);
void uprobe_notify_resume(struct pt_regs *regs);
void klp_update_patch_state(struct task_struct *task);
void do_signal(struct pt_regs *regs);
void tracehook_notify_resume(struct pt_regs *regs);
void force_sig(int sig);
unsigned long current_addr_limit(void);

void fpregs_assert_state_consistent(void);
void switch_fpu_return(void);
/* The CPU-buffer flush on the way to user mode, when the MDS mitigation is on: inline, so
 * that the common return pays one patched branch. */
static __always_inline void mds_user_clear_cpu_buffers(void)
{
	if (static_branch_likely(&mds_user_clear)) {
		static const u16 ds = 0x18; /* the kernel data selector */
		__asm__ __volatile__("verw %[ds]" : : [ds] "m"(ds) : "cc");
	}
}

/* The user address of the 32-bit vDSO's return point for the fast 32-bit doors. */
unsigned long vdso32_int80_landing_pad(void);
