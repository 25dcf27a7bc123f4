/*
 * Cross-CPU function calls: asking one, some or all CPUs to run a function in hard-interrupt
 * context, waiting for it or not, and the boot-time limits on the number of CPUs.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/llist.h>
#include <quarn/cpumask.h>
#include <quarn/percpu.h>
#include <quarn/preempt.h>
#include <quarn/gfp.h>

typedef void (*smp_call_func_t)(void *info);
typedef bool (*smp_cond_func_t)(int cpu, void *info);

enum {
	CSD_FLAG_LOCK = 0x01,        /* in use: queued and not yet released by the target */
	CSD_FLAG_SYNCHRONOUS = 0x02, /* the sender waits: released only after the call */
};

/* One request: a node of the target's lock-free queue. */
struct __call_single_data {
	struct llist_node llist;
	smp_call_func_t func;
	void *info;
	unsigned int flags;
};

/* Aligned to its own size so that one record never straddles two cache lines. */
typedef struct __call_single_data call_single_data_t __aligned(32);

[[nodiscard]] int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int wait);
[[nodiscard]] int smp_call_function_single_async(int cpu, call_single_data_t *csd);
[[nodiscard]] int smp_call_function_any(const struct cpumask *mask, smp_call_func_t func, void *info, int wait);
void smp_call_function_many(const struct cpumask *mask, smp_call_func_t func, void *info, bool wait);
void smp_call_function(smp_call_func_t func, void *info, int wait);
void on_each_cpu(smp_call_func_t func, void *info, int wait);
void on_each_cpu_mask(const struct cpumask *mask, smp_call_func_t func, void *info, bool wait);
void on_each_cpu_cond_mask(smp_cond_func_t cond_func, smp_call_func_t func, void *info, bool wait,
			   gfp_t gfp_flags, const struct cpumask *mask);
void on_each_cpu_cond(smp_cond_func_t cond_func, smp_call_func_t func, void *info, bool wait, gfp_t gfp_flags);
void kick_all_cpus_sync(void);

/*
 * Runs func(par) in task context on cpu (in a work item bound to it) and waits for it; may
 * sleep. With phys, the virtual CPU is also pinned to the physical one while func runs.
 * Returns func's result, or -ENXIO when cpu is out of range or offline.
 */
int smp_call_on_cpu(unsigned int cpu, int (*func)(void *), void *par, bool phys);
void wake_up_all_idle_cpus(void);

/* Run the calls queued for this CPU (the call-function interrupts). */
void generic_smp_call_function_single_interrupt(void);
void flush_smp_call_function_queue(bool warn_cpu_offline);

/* Hot-plug steps. */
int smpcfd_prepare_cpu(unsigned int cpu);
int smpcfd_dead_cpu(unsigned int cpu);
int smpcfd_dying_cpu(unsigned int cpu);

/* Sending, provided by the architecture. */
void smp_send_reschedule(int cpu);
void arch_send_call_function_single_ipi(int cpu);
void arch_send_call_function_ipi_mask(const struct cpumask *mask);
void smp_send_stop(void);

/* Limits from "maxcpus=", "nosmp" and "nr_cpus=". */
extern unsigned int setup_max_cpus;
void arch_disable_smp_support(void);

/* Start-up steps. */
void setup_nr_cpu_ids(void);
void call_function_init(void);
void smp_init(void);
