/* x86 CPU topology queries: package, die, core and thread siblings of a CPU. */
#pragma once
#include <quarn/types.h>
#include <quarn/cpumask.h>
#include <asm/smp.h>
#include <asm/processor.h>

#define topology_physical_package_id(cpu) (cpu_data(cpu).phys_proc_id)
#define topology_logical_package_id(cpu) (cpu_data(cpu).logical_proc_id)
#define topology_die_id(cpu) (cpu_data(cpu).cpu_die_id)
#define topology_logical_die_id(cpu) (cpu_data(cpu).logical_die_id)
#define topology_core_id(cpu) (cpu_data(cpu).cpu_core_id)
/* Out of line: a CPU whose masks are not set up yet reports itself alone. */
const struct cpumask *topology_core_cpumask(unsigned int cpu);
const struct cpumask *topology_die_cpumask(unsigned int cpu);
const struct cpumask *topology_sibling_cpumask(unsigned int cpu);
const struct cpumask *cpu_smt_mask(int cpu);
const struct cpumask *cpu_coregroup_mask(int cpu);

extern unsigned int __max_logical_packages;
#define topology_max_packages() (__max_logical_packages)

bool topology_is_primary_thread(unsigned int cpu);
bool topology_smt_supported(void);
int arch_update_cpu_topology(void);
extern bool x86_topology_update;
extern bool x86_has_numa_in_package;

/*
 * The scheduler's level tables for x86: hardware threads ("SMT"), last-level-cache sharers
 * ("MC") and the node ("DIE"); the second, without "DIE", for packages that span several nodes.
 * SMP preparation installs the first, the end of bring-up the second when a package spans nodes.
 */
struct sched_domain_topology_level;
extern const struct sched_domain_topology_level x86_topology[];
extern const struct sched_domain_topology_level x86_numa_in_package_topology[];
/* Topology flags of the "SMT" and "MC" levels; asymmetric packing is added while ITMT is on. */
int x86_smt_flags(void);
int x86_core_flags(void);
/* ITMT core-priority packing switch (0 or 1). */
extern int sysctl_sched_itmt_enabled;
/* The platform declares (or withdraws) cores of different top speeds, and ranks them. */
int sched_set_itmt_support(void);
void sched_clear_itmt_support(void);
void sched_set_itmt_core_prio(int prio, int core_cpu);
int arch_asym_cpu_priority(int cpu);
