/*
 * The out-of-memory killer: choosing a victim, killing it, reaping its address space, and the
 * switch around suspend.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/nodemask.h>

struct zonelist;
struct mem_cgroup;
struct task_struct;
struct mm_struct;
struct notifier_block;

enum oom_constraint {
	CONSTRAINT_NONE,
	CONSTRAINT_CPUSET,
	CONSTRAINT_MEMORY_POLICY,
	CONSTRAINT_MEMCG,
};

/* One OOM decision's request and result. */
struct oom_control {
	struct zonelist *zonelist;
	nodemask_t *nodemask;
	struct mem_cgroup *memcg;
	gfp_t gfp_mask;
	int order; /* -1: triggered by hand (SysRq) */
	unsigned long totalpages;
	struct task_struct *chosen;
	long chosen_points;
	enum oom_constraint constraint;
};

#define OOM_SCORE_ADJ_MIN (-1000)
#define OOM_SCORE_ADJ_MAX 1000
#define OOM_SCORE_NEVER ((long)(-0x7fffffffffffffffL - 1))
#define OOM_SCORE_FIRST ((long)0x7fffffffffffffffL)

/* Address-space flag bits used by the killer and the reaper. */
#define MM_OOM_HIDDEN 21
#define MM_CONTENT_UNSTABLE 22
#define MM_OOM_MARKED 25
#define MM_REAP_QUEUED 26

extern int sysctl_panic_on_oom;
extern int sysctl_oom_kill_allocating_task;
extern int sysctl_oom_dump_tasks;

bool out_of_memory(struct oom_control *oc);
long oom_badness(struct task_struct *p, unsigned long totalpages);
void pagefault_out_of_memory(void);
int register_oom_notifier(struct notifier_block *nb);
int unregister_oom_notifier(struct notifier_block *nb);
struct task_struct *find_lock_task_mm(struct task_struct *p);
bool process_shares_mm(struct task_struct *p, struct mm_struct *mm);

void mark_oom_victim(struct task_struct *tsk);
void exit_oom_victim(void);
bool task_will_free_mem(struct task_struct *task);
void wake_oom_reaper(struct task_struct *tsk);
bool __oom_reap_task_mm(struct mm_struct *mm);
bool tsk_is_oom_victim(struct task_struct *tsk);
bool task_is_oom_victim(struct task_struct *tsk);

/* Serialises OOM decisions (system and cgroup). */
void oom_lock_lock(void);
bool oom_lock_trylock(void);
void oom_lock_unlock(void);

/* Checks a new oom_score_adj value: 0, or -EINVAL when it lies outside -1000..1000. */
int oom_score_adj_valid(long value);

bool oom_killer_disable(signed long timeout);
void oom_killer_enable(void);
