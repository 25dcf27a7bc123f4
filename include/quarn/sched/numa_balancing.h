/*
 * Automatic NUMA balancing: tasks are moved toward the memory they use and memory toward the
 * tasks that use it. A per-task work item marks windows of the address space inaccessible; the
 * hinting faults that follow are reported here with the page's node, and from their counts the
 * scheduler picks each task's preferred node, groups tasks that share memory and adapts the
 * scan rate. Everything is skipped while the sched_numa_balancing switch is off.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/jump_label.h>
#include <quarn/refcount.h>
#include <quarn/spinlock.h>

struct task_struct;
struct page;
struct rq;
struct seq_file;
struct ctl_table;

/* Flags of a hinting fault, as the memory side reports it. */
#define TNF_MIGRATED     0x01 /* the page was migrated by this fault */
#define TNF_NO_GROUP     0x02 /* do not try to join groups (the entry was not writable) */
#define TNF_SHARED       0x04 /* the page is shared (mapped more than once in a shared area) */
#define TNF_FAULT_LOCAL  0x08 /* page and CPU on the same node */
#define TNF_MIGRATE_FAIL 0x10

/* The tasks that share memory, with their summed fault counts. */
struct numa_group {
	refcount_t refcount;
	spinlock_t lock;
	int nr_tasks;
	pid_t gid;
	int active_nodes;
	struct callback_head rcu;
	unsigned long total_faults;
	unsigned long max_faults_cpu;
	unsigned long *faults_cpu;
	unsigned long faults[];
};

DECLARE_STATIC_KEY_FALSE(sched_numa_balancing);

/* The tunables of the kernel sysctl table. */
extern unsigned int sysctl_numa_balancing_scan_delay;
extern unsigned int sysctl_numa_balancing_scan_period_min;
extern unsigned int sysctl_numa_balancing_scan_period_max;
extern unsigned int sysctl_numa_balancing_scan_size;

void set_numabalancing_state(bool enabled);
int sysctl_numa_balancing(struct ctl_table *table, int write, void *buffer, size_t *lenp,
			  loff_t *ppos);

void task_numa_fault(int last_cpupid, int mem_node, int pages, int flags);
bool should_numa_migrate_memory(struct task_struct *p, struct page *page, int src_nid, int dst_cpu);
void task_numa_work(struct callback_head *work);
void task_tick_numa(struct rq *rq, struct task_struct *curr);
void init_numa_balancing(unsigned long clone_flags, struct task_struct *p);
void task_numa_free(struct task_struct *p, bool final);
pid_t task_numa_group_id(struct task_struct *p);
void show_numa_stats(struct task_struct *p, struct seq_file *m);
/* One node's line of the per-task NUMA statistics (the scheduler debug printer). */
void print_numa_stats(struct seq_file *m, int node, unsigned long task_shared,
		      unsigned long task_private, unsigned long group_shared, unsigned long group_private);
int task_numa_migrate(struct task_struct *p);
void sched_setnuma(struct task_struct *p, int nid);

unsigned int task_scan_min(struct task_struct *p);
unsigned long task_scan_start(struct task_struct *p);
unsigned long task_scan_max(struct task_struct *p);
unsigned int task_nr_scan_windows(struct task_struct *p);
int preferred_group_nid(struct task_struct *p, int nid);
void task_numa_placement(struct task_struct *p);

/* The last access of a page: cpu above the low 8 bits of the pid; all ones = never. */
#define LAST__PID_SHIFT 8
#define LAST__PID_MASK  ((1 << LAST__PID_SHIFT) - 1)
#define LAST__CPU_SHIFT 13
#define LAST__CPU_MASK  ((1 << LAST__CPU_SHIFT) - 1)
#define LAST_CPUPID_NONE ((1 << (LAST__PID_SHIFT + LAST__CPU_SHIFT)) - 1)

static inline int cpu_pid_to_cpupid(int cpu, int pid)
{
	return ((cpu & LAST__CPU_MASK) << LAST__PID_SHIFT) | (pid & LAST__PID_MASK);
}
static inline int cpupid_to_pid(int cpupid) { return cpupid & LAST__PID_MASK; }
static inline int cpupid_to_cpu(int cpupid) { return (cpupid >> LAST__PID_SHIFT) & LAST__CPU_MASK; }
static inline bool cpupid_pid_unset(int cpupid) { return cpupid_to_pid(cpupid) == (-1 & LAST__PID_MASK); }
