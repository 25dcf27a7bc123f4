/*
 * padata: independent jobs run in parallel on a set of CPUs, and their results come back on a
 * chosen callback CPU in exactly the order the jobs were submitted.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/list.h>
#include <quarn/spinlock.h>
#include <quarn/mutex.h>
#include <quarn/cpumask.h>
#include <quarn/notifier.h>
#include <quarn/workqueue.h>

/* Mask selectors for functions and notifications. */
#define PADATA_CPU_SERIAL 0x01
#define PADATA_CPU_PARALLEL 0x02

/* Instance flags. */
#define PADATA_INIT 1    /* running */
#define PADATA_RESET 2   /* a mask change is being applied */
#define PADATA_INVALID 4 /* a mask has no online CPU */

/* At most this many jobs in flight per parallel_data. */
#define MAX_OBJ_NUM 1000

struct parallel_data;

/* Embedded by the user in each job. */
struct padata_priv {
	struct list_head list;
	struct parallel_data *pd;
	int cb_cpu;
	int cpu;
	unsigned int seq_nr;
	int info;
	void (*parallel)(struct padata_priv *padata);
	void (*serial)(struct padata_priv *padata);
};

struct padata_list {
	struct list_head list;
	spinlock_t lock;
};

struct padata_serial_queue {
	struct padata_list serial;
	struct work_struct work;
	struct parallel_data *pd;
};

struct padata_parallel_queue {
	struct padata_list parallel;
	struct padata_list reorder;
	struct work_struct work;
	atomic_t num_obj;
};

struct padata_cpumask {
	cpumask_var_t pcpu;
	cpumask_var_t cbcpu;
};

struct padata_shell;

/* One generation of a shell's queues. */
struct parallel_data {
	struct padata_shell *ps;
	struct padata_parallel_queue *pqueue; /* one per CPU id */
	struct padata_serial_queue *squeue;   /* one per CPU id */
	atomic_t reorder_objects;
	atomic_t refcnt; /* the shell's reference plus one per job in flight */
	atomic_t seq_nr;
	unsigned int processed; /* next sequence number to serialise */
	int cpu;                /* parallel CPU whose reorder list holds that job */
	struct padata_cpumask cpumask;
	struct work_struct reorder_work;
	spinlock_t lock;
};

struct padata_instance;

struct padata_shell {
	struct padata_instance *pinst;
	struct parallel_data *pd;  /* current; read under RCU */
	struct parallel_data *opd; /* previous one during a replacement */
	struct list_head list;
};

struct padata_instance {
	struct hlist_node cpu_online_node;
	struct hlist_node cpu_dead_node;
	struct workqueue_struct *parallel_wq;
	struct workqueue_struct *serial_wq;
	struct list_head pslist;
	struct padata_cpumask cpumask;  /* what the user asked for */
	struct padata_cpumask rcpumask; /* the same restricted to online CPUs */
	cpumask_var_t omask;
	struct blocking_notifier_head cpumask_change_notifier;
	struct mutex lock;
	u8 flags;
};

struct padata_instance *padata_alloc_possible(const char *name);
void padata_free(struct padata_instance *pinst);
struct padata_shell *padata_alloc_shell(struct padata_instance *pinst);
void padata_free_shell(struct padata_shell *ps);
int padata_start(struct padata_instance *pinst);
void padata_stop(struct padata_instance *pinst);
int padata_do_parallel(struct padata_shell *ps, struct padata_priv *padata, int *cb_cpu);
void padata_do_serial(struct padata_priv *padata);
int padata_set_cpumask(struct padata_instance *pinst, int cpumask_type, cpumask_var_t cpumask);
int padata_remove_cpu(struct padata_instance *pinst, int cpu, int mask);
int padata_register_cpumask_notifier(struct padata_instance *pinst, struct notifier_block *nblock);
int padata_unregister_cpumask_notifier(struct padata_instance *pinst, struct notifier_block *nblock);
