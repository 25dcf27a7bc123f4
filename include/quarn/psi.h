/* Pressure-stall information: time lost waiting for I/O, memory and a CPU. */
#pragma once
#include <quarn/types.h>
#include <quarn/poll.h>

struct task_struct;
struct seq_file;
struct file;
struct psi_group;
struct psi_trigger;

/* Task states reported to the accounting (bits of task_struct::psi_flags). */
constexpr unsigned int TSK_IOWAIT = 1U << 0;
constexpr unsigned int TSK_MEMSTALL = 1U << 1;
constexpr unsigned int TSK_RUNNING = 1U << 2;

enum psi_res {
	PSI_IO,
	PSI_MEM,
	PSI_CPU,
	NR_PSI_RESOURCES = 3,
};

extern bool psi_disabled;
extern struct psi_group psi_system;

void psi_init(void);
/* Called with the task's run queue locked. */
void psi_task_change(struct task_struct *task, int clear, int set);
void psi_memstall_tick(struct task_struct *task, int cpu);
void psi_memstall_enter(unsigned long *flags);
void psi_memstall_leave(unsigned long *flags);
int psi_show(struct seq_file *s, struct psi_group *group, enum psi_res res);
struct psi_trigger *psi_trigger_create(struct psi_group *group, char *buf, size_t nbytes,
				       enum psi_res res);
void psi_trigger_destroy(struct psi_trigger *t);
__poll_t psi_trigger_poll(struct psi_trigger **trigger_ptr, struct file *file, poll_table *wait);

/* The scheduler's hooks: enqueue, dequeue and a wake-up that moves the task. */
void psi_enqueue(struct task_struct *p, bool wakeup);
void psi_dequeue(struct task_struct *p, bool sleep);
void psi_ttwu_dequeue(struct task_struct *p);
