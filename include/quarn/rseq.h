/* Restartable sequences: the events that may require a restart and the return-to-user hook. */
#pragma once
#include <quarn/types.h>
#include <uapi/quarn/rseq.h>

struct task_struct;
struct pt_regs;
struct ksignal;

#define RSEQ_EVENT_PREEMPT_BIT 0
#define RSEQ_EVENT_SIGNAL_BIT  1
#define RSEQ_EVENT_MIGRATE_BIT 2

/* Refreshes the CPU number and moves a thread out of an interrupted section (ksig: the signal
 * being delivered, or null on a plain return to user mode). */
void __rseq_handle_notify_resume(struct ksignal *ksig, struct pt_regs *regs);
/* Scheduler and signal events: mark the event and ask for the return-to-user hook. */
void rseq_preempt(struct task_struct *t);
void rseq_migrate(struct task_struct *t);
void rseq_signal_deliver(struct ksignal *ksig, struct pt_regs *regs);
/* Exec drops the registration. */
void rseq_execve(struct task_struct *t);
