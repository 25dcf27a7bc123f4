/*
 * Task exit for kernel threads: give back what the thread holds, hand its children to the
 * child reaper, leave the task lists and make the last switch. Kernel threads are reaped at
 * once; nobody waits for their status.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/panic.h>
#include <quarn/sched.h>
#include <quarn/sched/task.h>
#include <quarn/completion.h>
#include <quarn/rcupdate.h>
#include <quarn/rculist.h>
#include <quarn/rwlock.h>
#include <quarn/task_work.h>
#include <quarn/preempt.h>

/* The task that inherits orphans: process 1 once it exists. */
struct task_struct *child_reaper = &init_task;

/* Unlinks a reaped task and drops its visible-life reference (the scheduler holds the other). */
void release_task(struct task_struct *p)
{
	write_lock_irq(&tasklist_lock);
	if (p->pid) {
		list_del_init(&p->sibling);
		/* Walkers under rcu_read_lock may stand on this task: keep its forward link. */
		list_del_rcu(&p->tasks);
		nr_threads--;
	}
	write_unlock_irq(&tasklist_lock);
	release_thread(p);
	put_task_struct_rcu_user(p);
}

static void forget_original_parent(struct task_struct *father)
{
	struct task_struct *reaper = child_reaper == father ? &init_task : child_reaper;
	struct task_struct *p, *n;
	list_for_each_entry_safe(p, n, &father->children, sibling) {
		p->real_parent = reaper;
		p->parent = reaper;
		list_move_tail(&p->sibling, &reaper->children);
	}
}

static void exit_notify(struct task_struct *tsk)
{
	write_lock_irq(&tasklist_lock);
	forget_original_parent(tsk);
	tsk->exit_state = EXIT_DEAD;
	write_unlock_irq(&tasklist_lock);
	release_task(tsk);
}

extern "C" [[noreturn]] void do_exit(long code)
{
	struct task_struct *tsk = current;

	if (unlikely(in_interrupt()))
		panic("Aiee, killing interrupt handler!");
	if (unlikely(!tsk->pid))
		panic("Attempted to kill the idle task!");
	if (unlikely(tsk == child_reaper))
		panic("Attempted to kill init! exitcode=0x%08x\n", (unsigned int)code);

	if (unlikely(tsk->flags & PF_EXITING)) {
		pr_alert("Fixing recursive fault but reboot is needed!\n");
		/* Leave the task dead on its CPU: nothing it holds can be trusted any more. */
		tsk->exit_state = EXIT_DEAD;
		do_task_dead();
	}
	tsk->flags |= PF_EXITING;
	/* Once off the task list a tasks-RCU grace period can only see this task through here. */
	exit_tasks_rcu_start();
	tsk->exit_code = (int)code;

	exit_task_work(tsk);
	exit_thread(tsk);
	if (tsk->vfork_done) {
		complete(tsk->vfork_done);
		tsk->vfork_done = nullptr;
	}
	exit_notify(tsk);
	exit_tasks_rcu_finish();
	do_task_dead();
}

[[noreturn]] void complete_and_exit(struct completion *comp, long code)
{
	if (comp)
		complete(comp);
	do_exit(code);
}
