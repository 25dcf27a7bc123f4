/*
 * Weak stand-ins for the services the entry code calls in other subsystems (see
 * entry_hooks.h). Each owner's definition replaces its stand-in at link time.
 */
#include <quarn/kernel.h>
#include <quarn/errno.h>
#include <quarn/percpu.h>
#include <quarn/sched.h>
#include <quarn/syscalls.h>
#include <asm/syscall.h>
#include <asm/ptrace.h>
#include <quarn/task_work.h>
#include "entry_hooks.h"

__weak long sys_ni_syscall(void)
{
	return -ENOSYS;
}

__weak void trace_sys_enter(struct pt_regs *regs, long id) {}
__weak void trace_sys_exit(struct pt_regs *regs, long ret) {}
__weak bool audit_dummy_context(void) { return true; }
__weak void __audit_syscall_entry(int major, unsigned long a0, unsigned long a1, unsigned long a2,
				  unsigned long a3)
{
}
__weak void __audit_syscall_exit(int success, long return_code) {}

__weak void uprobe_notify_resume(struct pt_regs *regs) {}
__weak void klp_update_patch_state(struct task_struct *task) {}
__weak void fire_user_return_notifiers(void) {}



/* Interrupt entry: the vector table's handlers and the interrupt stack of CPU 0. */
#define IRQ_STACK_SIZE (16 * 1024)
struct irq_stack {
	char stack[IRQ_STACK_SIZE];
} __aligned(IRQ_STACK_SIZE);
__weak DEFINE_PER_CPU_PAGE_ALIGNED(struct irq_stack, irq_stack_backing_store);
__weak DEFINE_PER_CPU(char *, hardirq_stack_ptr) =
	irq_stack_backing_store.stack + IRQ_STACK_SIZE;

__weak int irq_init_percpu_irqstack(unsigned int cpu)
{
	if (per_cpu(hardirq_stack_ptr, cpu))
		return 0;
	per_cpu(hardirq_stack_ptr, cpu) = per_cpu(irq_stack_backing_store, cpu).stack + IRQ_STACK_SIZE;
	return 0;
}

extern "C" {
__weak void smp_deferred_error_interrupt(struct pt_regs *regs) {}
__weak void uv_bau_message_interrupt(struct pt_regs *regs) {}
}
