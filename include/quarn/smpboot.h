/*
 * Per-CPU hot-plug threads: one kernel thread per CPU that is created when the CPU is prepared,
 * parked before it goes down and unparked when it comes back, running a generic loop around the
 * owner's hooks. Also the idle tasks of all CPUs and the CPU-death hand-shake.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/list.h>
#include <quarn/percpu.h>

struct task_struct;

struct smp_hotplug_thread {
	struct task_struct **store;        /* per-CPU slot holding each CPU's thread */
	struct list_head list;
	int (*thread_should_run)(unsigned int cpu); /* called with the task marked sleeping */
	void (*thread_fn)(unsigned int cpu);
	void (*create)(unsigned int cpu);            /* optional, after creation, thread parked */
	void (*setup)(unsigned int cpu);             /* optional, in the thread, before the first body */
	void (*cleanup)(unsigned int cpu, bool online); /* optional, when stopped after setup */
	void (*park)(unsigned int cpu);              /* optional, before parking */
	void (*unpark)(unsigned int cpu);            /* optional, after unparking */
	bool selfparking;                            /* parked and unparked by the owner */
	const char *thread_comm;                     /* name format, given the CPU number */
};

[[nodiscard]] int smpboot_register_percpu_thread(struct smp_hotplug_thread *plug_thread);
void smpboot_unregister_percpu_thread(struct smp_hotplug_thread *plug_thread);

/* Hot-plug steps. */
int smpboot_create_threads(unsigned int cpu);
int smpboot_unpark_threads(unsigned int cpu);
int smpboot_park_threads(unsigned int cpu);

/* Idle tasks. */
struct task_struct *idle_thread_get(unsigned int cpu);
void idle_thread_set_boot_cpu(void);
void idle_threads_init(void);

/* CPU-death hand-shake values. */
enum {
	CPU_ONLINE_STATE = 2,
	CPU_UP_PREPARE_STATE = 3,
	CPU_DEAD_STATE = 7,
	CPU_DEAD_FROZEN_STATE = 8, /* reported after the waiter gave up */
	CPU_POST_DEAD_STATE = 9,
	CPU_BROKEN_STATE = 11,
};
int cpu_report_state(int cpu);
int cpu_check_up_prepare(int cpu);
void cpu_set_state_online(int cpu);
bool cpu_wait_death(unsigned int cpu, int seconds);
bool cpu_report_death(void);
