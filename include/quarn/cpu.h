/*
 * Moving CPUs on and off line: the bring-up and tear-down engine's entry points, the locks
 * and the disable count that serialise it, and the hooks the CPU itself calls on the way.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/cpumask.h>
#include <quarn/cpuhotplug.h>

/* Bring a CPU to CPUHP_ONLINE / take it to CPUHP_OFFLINE. */
[[nodiscard]] int cpu_up(unsigned int cpu);
[[nodiscard]] int cpu_down(unsigned int cpu);
[[nodiscard]] int add_cpu(unsigned int cpu);
[[nodiscard]] int remove_cpu(unsigned int cpu);
/* Guarded moves to any named state. */
[[nodiscard]] int do_cpu_up(unsigned int cpu, enum cpuhp_state target);
[[nodiscard]] int do_cpu_down(unsigned int cpu, enum cpuhp_state target);
/* Boot: bring up every present CPU up to a count. */
void bringup_nonboot_cpus(unsigned int setup_max_cpus);

void cpu_maps_update_begin(void);
void cpu_maps_update_done(void);
void cpu_hotplug_disable(void);
void cpu_hotplug_enable(void);
void __cpu_hotplug_enable(void);
static inline void lockdep_assert_cpus_held(void) {}

/* True while the current operation is part of suspend or resume. */
extern bool cpuhp_tasks_frozen;
extern struct cpumask cpus_booted_once_mask;
extern int __boot_cpu_id;

/* Called on the CPU that is coming up or going down. */
void notify_cpu_starting(unsigned int cpu);
void cpuhp_online_idle(enum cpuhp_state state);
void cpuhp_report_idle_dead(void);
void cpuhp_threads_init(void);

/* Architecture hooks. */
int __cpu_up(unsigned int cpu, struct task_struct *tidle);
int __cpu_disable(void);
void __cpu_die(unsigned int cpu);
void arch_cpu_idle_dead(void);
/* Functions that put the CPU to sleep live in the idle text, so that a sampled PC tells an idle CPU. */
#define __cpuidle __attribute__((__section__(".cpuidle.text"), __noinline__))
extern "C" char __cpuidle_text_start[], __cpuidle_text_end[];
void cpu_idle_poll_ctrl(bool enable);
void arch_cpu_idle(void);
void arch_cpu_idle_prepare(void);
void arch_cpu_idle_enter(void);
void arch_cpu_idle_exit(void);
void arch_enable_nonboot_cpus_begin(void);
void arch_enable_nonboot_cpus_end(void);

int bringup_cpu(unsigned int cpu);
int finish_cpu(unsigned int cpu);
int takedown_cpu(unsigned int cpu);
int cpuhp_invoke_ap_callback(int cpu, enum cpuhp_state state, bool bringup, struct hlist_node *node);

/* The device of each processor: /sys/devices/system/cpu/cpuN. */
#include <quarn/device.h>

struct cpu {
	int node_id;
	int hotpluggable;
	struct device dev;
};

extern struct bus_type cpu_subsys;

[[nodiscard]] int register_cpu(struct cpu *cpu, int num);
void unregister_cpu(struct cpu *cpu);
struct device *get_cpu_device(unsigned int cpu);
bool cpu_is_hotpluggable(unsigned int cpu);
__printf(4, 5) struct device *cpu_device_create(struct device *parent, void *drvdata,
						const struct attribute_group **groups, const char *fmt, ...);
int arch_register_cpu(int num);
void arch_unregister_cpu(int num);
