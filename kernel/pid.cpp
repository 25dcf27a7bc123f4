/*
 * Process identifiers.
 * Process identifiers have no namespaces or hash: a task is found by walking the task list, and
 * only start-up looks tasks up by number.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bootsteps.h>
#include <quarn/sched.h>
#include <quarn/pid.h>

struct pid_namespace init_pid_ns;
struct pid init_struct_pid;

void pid_idr_init(void)
{
}

struct task_struct *find_task_by_pid_ns(pid_t nr, struct pid_namespace *ns)
{
	struct task_struct *p;
	if (ns != &init_pid_ns)
		return nullptr;
	for_each_process(p) {
		if (p->pid == nr)
			return p;
	}
	return nullptr;
}

struct pid *task_pid(struct task_struct *task)
{
	return task->thread_pid;
}
