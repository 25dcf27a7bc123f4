/*
 * x86 SMP: the platform's SMP operations, the bring-up hand-shake masks, the per-CPU topology
 * masks and the IPI send helpers.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/cpumask.h>
#include <quarn/percpu.h>

struct task_struct;

/* The platform SMP operations; hypervisor set-ups may replace members. */
struct smp_ops {
	void (*smp_prepare_boot_cpu)(void);
	void (*smp_prepare_cpus)(unsigned int max_cpus);
	void (*smp_cpus_done)(unsigned int max_cpus);
	void (*stop_other_cpus)(int wait);
	void (*crash_stop_other_cpus)(void);
	void (*smp_send_reschedule)(int cpu);
	int (*cpu_up)(unsigned int cpu, struct task_struct *tidle);
	int (*cpu_disable)(void);
	void (*cpu_die)(unsigned int cpu);
	void (*play_dead)(void);
	void (*send_call_func_ipi)(const struct cpumask *mask);
	void (*send_call_func_single_ipi)(int cpu);
};
extern struct smp_ops smp_ops;

/* Bring-up hand-shake: reached cpu_init, released by the boot CPU, finished its call-in. */
extern struct cpumask cpu_initialized_mask_bits;
extern struct cpumask cpu_callout_mask_bits;
extern struct cpumask cpu_callin_mask_bits;
extern struct cpumask cpu_sibling_setup_mask_bits;
#define cpu_initialized_mask (&cpu_initialized_mask_bits)
#define cpu_callout_mask (&cpu_callout_mask_bits)
#define cpu_callin_mask (&cpu_callin_mask_bits)
#define cpu_sibling_setup_mask (&cpu_sibling_setup_mask_bits)

/* Topology: threads of one core, CPUs sharing the last-level cache, one package, one die. */
DECLARE_PER_CPU(cpumask_var_t, cpu_sibling_map);
DECLARE_PER_CPU(cpumask_var_t, cpu_core_map);
DECLARE_PER_CPU(cpumask_var_t, cpu_die_map);
DECLARE_PER_CPU(cpumask_var_t, cpu_llc_shared_map);
DECLARE_PER_CPU(u16, cpu_llc_id);

static inline struct cpumask *cpu_llc_shared_mask(int cpu)
{
	return per_cpu(cpu_llc_shared_map, cpu);
}

extern int __max_smt_threads;
extern unsigned int __max_logical_packages;
extern unsigned int init_udelay;

/* smp_ops methods. */
void native_smp_prepare_boot_cpu(void);
void native_smp_prepare_cpus(unsigned int max_cpus);
void native_smp_cpus_done(unsigned int max_cpus);
int native_cpu_up(unsigned int cpu, struct task_struct *tidle);
int native_cpu_disable(void);
void native_cpu_die(unsigned int cpu);
void native_play_dead(void);
int common_cpu_up(unsigned int cpu, struct task_struct *idle);
int common_cpu_die(unsigned int cpu);
void cpu_disable_common(void);
void play_dead_common(void);
[[noreturn]] void hlt_play_dead(void);

void native_smp_send_reschedule(int cpu);
void native_send_call_func_ipi(const struct cpumask *mask);
void native_send_call_func_single_ipi(int cpu);
void native_stop_other_cpus(int wait);

/* Topology. */
void set_cpu_sibling_map(int cpu);
void smp_store_cpu_info(int cpu);
void smp_store_boot_cpu_info(void);
int topology_update_package_map(unsigned int pkg, unsigned int cpu);
int topology_update_die_map(unsigned int die, unsigned int cpu);
int topology_phys_to_logical_pkg(unsigned int phys_pkg);
int topology_phys_to_logical_die(unsigned int die_id, unsigned int cur_cpu);

/* Wait until the CPU shows up in the mask, warning at each interval; returns the warnings given. */
unsigned int smpboot_wait_for_cpu(unsigned int cpu, const struct cpumask *mask, const char *what,
				  unsigned long warn_interval, bool yield);

/* Waking another CPU. */
int wakeup_secondary_cpu_via_init(int apicid, unsigned long start_eip);
int wakeup_secondary_cpu_via_nmi(int apicid, unsigned long start_eip);

/* IPIs. */
void apic_send_IPI_allbutself(unsigned int vector);
void apic_smt_update(void);
extern bool apic_use_ipi_shorthand;

/* The possible-CPU map from the firmware's processor list. */
void prefill_possible_map(void);

extern "C" [[noreturn]] void start_secondary(void *unused);
void stop_other_cpus(void);
