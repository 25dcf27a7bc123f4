/*
 * Weak stand-ins for what the trap handlers and the oops path call in other subsystems (see
 * traps_hooks.h). Each owner's definition replaces its stand-in at link time. With no user
 * process and no debugger yet, every kernel-mode trap reaches its fix-up or die().
 */
#include <quarn/kernel.h>
#include <quarn/sched.h>
#include <quarn/percpu.h>
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <quarn/printk.h>
#include "traps_hooks.h"


__weak unsigned long uprobe_get_trap_addr(struct pt_regs *regs) { return regs->ip; }
__weak bool kprobe_running(void) { return false; }
__weak int kprobe_fault_handler(struct pt_regs *regs, int trapnr) { return 0; }
__weak int kprobe_int3_handler(struct pt_regs *regs) { return 0; }
__weak int kprobe_debug_handler(struct pt_regs *regs) { return 0; }
__weak int kgdb_ll_trap(int cmd, const char *str, struct pt_regs *regs, long err, int trap, int sig)
{
	return 0;
}
__weak int modifying_ftrace_code;
__weak int ftrace_int3_handler(struct pt_regs *regs) { return 0; }

__weak void setup_cpu_entry_areas(void) {}

__weak bool kexec_should_crash(struct task_struct *p) { return false; }
__weak void crash_kexec(struct pt_regs *regs) {}

__weak void inc_irq_stat_nmi(void) {}
__weak void trace_nmi_handler(void *handler, s64 delta_ns, int handled) {}
