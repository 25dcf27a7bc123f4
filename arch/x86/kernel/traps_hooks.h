/*
 * What the trap handlers call in other subsystems: RCU's NMI-like state, signals, probes,
 * debuggers, tracing, UMIP emulation and the CPU entry area. Where an owner is not built, weak
 * stand-ins (traps_shims.cpp) do the least that keeps kernel-mode traps correct.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/module.h>
#include <quarn/nmi.h>
#include <quarn/rcupdate.h>
#include <quarn/preempt.h>

struct pt_regs;
struct task_struct;
struct fpu;

void rcu_nmi_enter(void);
void rcu_nmi_exit(void);

/* Signals (Part of the process subsystem). */
extern int show_unhandled_signals;
bool unhandled_signal(struct task_struct *tsk, int sig);
void print_vma_addr(const char *prefix, unsigned long ip);
void force_sig(int sig);
int force_sig_fault(int sig, int code, void *addr);
void send_sigtrap(struct pt_regs *regs, long error_code, int si_code);

/* Probes, debuggers and tracing. */
unsigned long uprobe_get_trap_addr(struct pt_regs *regs);
bool fixup_umip_exception(struct pt_regs *regs);
bool kprobe_running(void);
int kprobe_fault_handler(struct pt_regs *regs, int trapnr);
int kprobe_int3_handler(struct pt_regs *regs);
int kprobe_debug_handler(struct pt_regs *regs);
int kgdb_ll_trap(int cmd, const char *str, struct pt_regs *regs, long err, int trap, int sig);
extern int modifying_ftrace_code;
int ftrace_int3_handler(struct pt_regs *regs);
int poke_int3_handler(struct pt_regs *regs);

/* FPU state of the current task. */
struct fpu *current_fpu(void);
void fpu__save(struct fpu *fpu);
int fpu__exception_code(struct fpu *fpu, int trap_nr);

/* The oops path: crash kernel, task exit. */
bool kexec_should_crash(struct task_struct *p);
void crash_kexec(struct pt_regs *regs);

/* The hooks around an NMI's handling. */
void nmi_enter(void);
void nmi_exit(void);
void inc_irq_stat_nmi(void);
void trace_nmi_handler(void *handler, s64 delta_ns, int handled);
void run_crash_ipi_callback(struct pt_regs *regs);

/* The per-CPU entry areas (virtual-memory subsystem). */
void setup_cpu_entry_areas(void);
