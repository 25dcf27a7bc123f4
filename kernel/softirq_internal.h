/* Services the soft-interrupt, interrupt-work and kernel-thread code takes from other subsystems. */
#pragma once
#include <quarn/types.h>

struct task_struct;
struct softirq_action;

/* RCU: interrupt and NMI entry/exit, and the quiescent state ksoftirqd reports. */
void rcu_irq_enter(void);
void rcu_irq_exit(void);
void rcu_nmi_enter(void);
void rcu_nmi_exit(void);
void rcu_softirq_qs(void);

/* Dead-CPU teardown of the tasklet queues; for the CPU hot-plug state machine. */
int takeover_tasklets(unsigned int cpu);
/* Registers the ksoftirqd threads if that has not happened yet (once kthreadd runs). */
int softirq_spawn_threads(void);
/* The handler installed for a vector (tests swap handlers on an unused vector). */
void (*softirq_handler(unsigned int nr))(struct softirq_action *);

/* The cross-CPU single-function-call interrupt; irq work queued for another CPU rides on it. */
void arch_send_call_function_single_ipi(int cpu);

/* Scheduler: set a task's allowed CPUs directly (its pi_lock held). */
struct cpumask;
void do_set_cpus_allowed(struct task_struct *p, const struct cpumask *new_mask);
