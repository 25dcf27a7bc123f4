/* Process tracing: the ptrace state bits of a task, the events a tracer may ask for, and the
 * tracer and tracee services. */
#pragma once
#include <quarn/types.h>
#include <quarn/user_ptr.h>
#include <uapi/quarn/ptrace.h>

#define PT_PTRACED 0x00000001
#define PT_SEIZED  0x10000
/* Event options: bit (PT_OPT_FLAG_SHIFT + event) of task_struct::ptrace. */
#define PT_OPT_FLAG_SHIFT 3
#define PT_TRACESYSGOOD   (PTRACE_O_TRACESYSGOOD << PT_OPT_FLAG_SHIFT)
#define PT_EXITKILL       (PTRACE_O_EXITKILL << PT_OPT_FLAG_SHIFT)
#ifndef PT_SUSPEND_SECCOMP
#define PT_SUSPEND_SECCOMP (PTRACE_O_SUSPEND_SECCOMP << PT_OPT_FLAG_SHIFT)
#endif
#define PT_TRACE_MASK 0x018007f8U

#ifndef PTRACE_MODE_READ
#define PTRACE_MODE_READ      0x01U
#define PTRACE_MODE_ATTACH    0x02U
#define PTRACE_MODE_NOAUDIT   0x04U
#define PTRACE_MODE_FSCREDS   0x08U
#define PTRACE_MODE_REALCREDS 0x10U
#endif
#define PTRACE_MODE_READ_FSCREDS     (PTRACE_MODE_READ | PTRACE_MODE_FSCREDS)
#define PTRACE_MODE_READ_REALCREDS   (PTRACE_MODE_READ | PTRACE_MODE_REALCREDS)
#define PTRACE_MODE_ATTACH_FSCREDS   (PTRACE_MODE_ATTACH | PTRACE_MODE_FSCREDS)
#define PTRACE_MODE_ATTACH_REALCREDS (PTRACE_MODE_ATTACH | PTRACE_MODE_REALCREDS)

struct task_struct;
struct cred;
struct list_head;
struct pt_regs;
struct pid;
struct kernel_siginfo;

/* Access checks shared with /proc, kcmp and the memory calls. */
int __ptrace_may_access(struct task_struct *task, unsigned int mode);
bool ptrace_may_access(struct task_struct *task, unsigned int mode);

/* The tracer-tracee link; tasklist_lock held for writing. */
void __ptrace_link(struct task_struct *child, struct task_struct *new_parent,
		   const struct cred *ptracer_cred);
void __ptrace_unlink(struct task_struct *child);
/* Drops every tracee of an exiting tracer; the ones to release go on dead. */
void exit_ptrace(struct task_struct *tracer, struct list_head *dead);
/* Whether the tracee is traced by someone other than its real parent. */
bool ptrace_reparented(struct task_struct *child);

/* Fork: the new child inherits its creator's tracer when the event (or CLONE_PTRACE) asks. */
void ptrace_init_task(struct task_struct *child, bool ptrace);
/* The tracee stops for its tracer with (event << 8) | SIGTRAP; exit_code is the full code. */
void ptrace_notify(int exit_code);
/* An event stop with message when the tracer asked for the event. */
void ptrace_event(int event, unsigned long message);
void ptrace_event_pid(int event, struct pid *pid);
/* Whether the current task's tracer asked for the event. */
bool ptrace_event_enabled(struct task_struct *task, int event);

/* The tracee side of signal delivery (siglock held): the tracer's say on a dequeued signal,
 * and the job-control trap of a tracee. */
int ptrace_signal(int signr, struct kernel_siginfo *info);
void do_jobctl_trap(void);

/* Syscall stops: entry returns non-zero when the call must be skipped. */
int tracehook_report_syscall_entry(struct pt_regs *regs);
void tracehook_report_syscall_exit(struct pt_regs *regs, int step);

/* Architecture requests and register access (arch/x86/kernel/ptrace.cpp). */
long arch_ptrace(struct task_struct *child, long request, unsigned long addr, unsigned long data);
long ptrace_request(struct task_struct *child, long request, unsigned long addr, unsigned long data);
void ptrace_disable(struct task_struct *child);
unsigned long getreg(struct task_struct *task, unsigned long offset);
int putreg(struct task_struct *child, unsigned long offset, unsigned long value);
unsigned long ptrace_get_debugreg(struct task_struct *tsk, int n);
int ptrace_set_debugreg(struct task_struct *tsk, int n, unsigned long val);
int ptrace_regset(struct task_struct *task, int req, unsigned int type, user_ptr<void> base,
		  unsigned long *len);
int ptrace_copy_regs(struct task_struct *child, unsigned int type, bool set, unsigned int size,
		     user_ptr<void> buf);

/* Single stepping (arch/x86/kernel/step.cpp). */
void user_enable_single_step(struct task_struct *child);
/* Step up to the next taken branch (the branch-trap bit while the tracee runs). */
void user_enable_block_step(struct task_struct *child);
void user_disable_single_step(struct task_struct *child);
/* Set or clear the branch-trap bit of task (loaded at its switch-in when not current). */
void set_task_blockstep(struct task_struct *task, bool on);
/* Context switch: load the branch-trap bit of next when it differs from prev's. */
void switch_blockstep(struct task_struct *prev, struct task_struct *next);
unsigned long convert_ip_to_linear(struct task_struct *child, struct pt_regs *regs);
void user_single_step_report(struct pt_regs *regs);
