/*
 * Task exit: giving back what a task holds in the fixed order, reparenting its children to a
 * live thread, a subreaper or the namespace's init, zombies, and the final release.
 * Kernel threads reap themselves; user processes stay zombies until their parent waits.
 *
 * Locks: tasklist_lock (written with interrupts off) guards parent/child links and the task
 * and pid lists; a task's siglock nests inside it.
 */
#include <quarn/mempolicy.h>
#include <quarn/oom.h>
#include <quarn/kernel.h>
#include <quarn/coredump.h>
#include <quarn/tty.h>
#include <quarn/init.h>
#include <quarn/errno.h>
#include <quarn/panic.h>
#include <quarn/sched.h>
#include <quarn/posix-timers.h>
#include <quarn/proc_fs.h>
#include <quarn/sched/task.h>
#include <quarn/sched/signal.h>
#include <quarn/sched/mm.h>
#include <quarn/sched/user.h>
#include <quarn/completion.h>
#include <quarn/rcupdate.h>
#include <quarn/rculist.h>
#include <quarn/rwlock.h>
#include <quarn/task_work.h>
#include <quarn/preempt.h>
#include <quarn/cred.h>
#include <quarn/pid.h>
#include <quarn/nsproxy.h>
#include <quarn/pid_namespace.h>
#include <quarn/acct.h>
#include <quarn/futex.h>
#include <quarn/ptrace.h>
#include <quarn/fdtable.h>
#include <quarn/fs_struct.h>
#include <quarn/syscalls.h>
#include <quarn/slab.h>
#include <quarn/signal.h>
#include <asm/mmu_context.h>

/* The task that inherits orphans: process 1 once it exists. */
struct task_struct *child_reaper = &init_task;



/* Caller holds tasklist_lock for writing. */
static void unhash_task_locked(struct task_struct *p, bool group_dead)
{
	nr_threads--;
	detach_pid(p, PIDTYPE_PID);
	if (group_dead) {
		detach_pid(p, PIDTYPE_TGID);
		detach_pid(p, PIDTYPE_PGID);
		detach_pid(p, PIDTYPE_SID);
		list_del_rcu(&p->tasks);
		list_del_init(&p->sibling);
	}
	list_del_rcu(&p->thread_group);
	list_del_rcu(&p->thread_node);
}

void release_task(struct task_struct *p)
{
	struct task_struct *leader;
	bool repeat;
again:
	repeat = false;
	atomic_dec(&p->real_cred->user->processes);
	proc_flush_task(p);

	struct tty_struct *tty = nullptr;
	write_lock_irq(&tasklist_lock);
	if (unlikely(p->ptrace))
		__ptrace_unlink(p);
	BUG_ON(!list_empty(&p->ptraced));
	if (p->thread_pid) {
		bool group_dead = thread_group_leader(p);
		/* The group's reference to its controlling terminal goes with the group. */
		if (group_dead) {
			tty = p->signal->tty;
			p->signal->tty = nullptr;
		}
		/* The group's counters and the handler table: the signal code's bookkeeping. */
		__exit_signal(p);
		unhash_task_locked(p, group_dead);
		if (group_dead)
			this_cpu_dec(process_counts);
	}
	/* The last thread of a group whose leader is already a zombie reports the leader now. */
	leader = p->group_leader;
	if (leader != p && thread_group_empty(leader) && leader->exit_state == EXIT_ZOMBIE) {
		if (do_notify_parent(leader, leader->exit_signal)) {
			leader->exit_state = EXIT_DEAD;
			repeat = true;
		}
	}
	write_unlock_irq(&tasklist_lock);
	tty_kref_put(tty);
	/* Unhashed now: no new timer record can appear for it. */
	release_task_timers(p);
	release_thread(p);
	put_task_struct_rcu_user(p);
	p = leader;
	if (repeat)
		goto again;
}

/* --- orphaned process groups ------------------------------------------------------------------ */

static bool will_become_orphaned_pgrp(struct pid *pgrp, struct task_struct *ignored_task)
{
	struct task_struct *p;
	do_each_pid_task(pgrp, PIDTYPE_PGID, p) {
		if (p == ignored_task || (p->exit_state && thread_group_empty(p)) ||
		    p->real_parent->tgid == 1)
			continue;
		if (task_pgrp(p->real_parent) != pgrp && task_session(p->real_parent) == task_session(p))
			return false;
	} while_each_pid_task(pgrp, PIDTYPE_PGID, p);
	return true;
}

bool is_current_pgrp_orphaned(void)
{
	read_lock(&tasklist_lock);
	bool retval = will_become_orphaned_pgrp(task_pgrp(current), nullptr);
	read_unlock(&tasklist_lock);
	return retval;
}

static bool has_stopped_jobs(struct pid *pgrp)
{
	struct task_struct *p;
	do_each_pid_task(pgrp, PIDTYPE_PGID, p) {
		if (p->signal->flags & SIGNAL_STOP_STOPPED)
			return true;
	} while_each_pid_task(pgrp, PIDTYPE_PGID, p);
	return false;
}

/*
 * A group that loses its last link outside and has stopped members gets SIGHUP then SIGCONT.
 * Both callers hold tasklist_lock for writing, so the group is signalled through the unlocked
 * sender: kill_pgrp() would take the lock for reading again and spin forever on this CPU.
 */
static void kill_orphaned_pgrp(struct task_struct *tsk, struct task_struct *parent)
{
	struct pid *pgrp = task_pgrp(tsk);
	struct task_struct *ignored_task = tsk;
	if (!parent)
		parent = tsk->real_parent;
	else
		ignored_task = nullptr;
	if (task_pgrp(parent) != pgrp && task_session(parent) == task_session(tsk) &&
	    will_become_orphaned_pgrp(pgrp, ignored_task) && has_stopped_jobs(pgrp)) {
		__kill_pgrp_info(SIGHUP, SEND_SIG_PRIV, pgrp);
		__kill_pgrp_info(SIGCONT, SEND_SIG_PRIV, pgrp);
	}
}

/* --- reparenting ------------------------------------------------------------------------------ */

static struct task_struct *find_alive_thread(struct task_struct *p)
{
	struct task_struct *t;
	list_for_each_entry(t, &p->signal->thread_head, thread_node) {
		if (!(t->flags & PF_EXITING))
			return t;
	}
	return nullptr;
}

static struct task_struct *find_child_reaper(struct task_struct *father, struct list_head *dead)
{
	struct pid_namespace *pid_ns = task_active_pid_ns(father);
	struct task_struct *reaper = pid_ns->child_reaper;
	if (pid_ns == &init_pid_ns && child_reaper != father)
		reaper = child_reaper;
	if (likely(reaper != father))
		return reaper;
	reaper = find_alive_thread(father);
	if (reaper) {
		pid_ns->child_reaper = reaper;
		if (pid_ns == &init_pid_ns)
			child_reaper = reaper;
		return reaper;
	}
	/* The namespace's init is gone: every other task of the namespace is killed and reaped. */
	write_unlock_irq(&tasklist_lock);
	struct task_struct *p, *n;
	list_for_each_entry_safe(p, n, dead, ptrace_entry) {
		list_del_init(&p->ptrace_entry);
		release_task(p);
	}
	zap_pid_ns_processes(pid_ns);
	write_lock_irq(&tasklist_lock);
	return father;
}

static struct task_struct *find_new_reaper(struct task_struct *father, struct task_struct *child_reaper_task)
{
	struct task_struct *thread = find_alive_thread(father);
	if (thread)
		return thread;
	if (father->signal->has_child_subreaper) {
		unsigned int ns_level = task_pid(father)->level;
		for (struct task_struct *reaper = father->real_parent;
		     reaper != &init_task && task_pid(reaper) && task_pid(reaper)->level == ns_level;
		     reaper = reaper->real_parent) {
			if (reaper == child_reaper_task)
				break;
			if (!reaper->signal->is_child_subreaper)
				continue;
			thread = find_alive_thread(reaper);
			if (thread)
				return thread;
		}
	}
	return child_reaper_task;
}

static void reparent_leader(struct task_struct *father, struct task_struct *p, struct list_head *dead)
{
	if (unlikely(p->exit_state == EXIT_DEAD))
		return;
	/* A new parent must not get a signal other than SIGCHLD from a stranger's child. */
	p->exit_signal = SIGCHLD;
	if (!p->ptrace && p->exit_state == EXIT_ZOMBIE && thread_group_empty(p)) {
		if (do_notify_parent(p, p->exit_signal)) {
			p->exit_state = EXIT_DEAD;
			list_add(&p->ptrace_entry, dead);
		}
	}
	kill_orphaned_pgrp(p, father);
}

static void forget_original_parent(struct task_struct *father, struct list_head *dead)
{
	struct task_struct *p, *t, *reaper;
	if (unlikely(!list_empty(&father->ptraced)))
		exit_ptrace(father, dead);
	reaper = find_child_reaper(father, dead);
	if (list_empty(&father->children))
		return;
	reaper = find_new_reaper(father, reaper);
	list_for_each_entry(p, &father->children, sibling) {
		t = p;
		do {
			t->real_parent = reaper;
			if (likely(!t->ptrace))
				t->parent = t->real_parent;
			if (t->pdeath_signal)
				group_send_sig_info(t->pdeath_signal, SEND_SIG_NOINFO, t, PIDTYPE_TGID);
			t = list_entry(t->thread_group.next, struct task_struct, thread_group);
		} while (t != p);
		if (!(reaper->tgid == father->tgid))
			reparent_leader(father, p, dead);
	}
	list_splice_tail_init(&father->children, &reaper->children);
}

static void exit_notify(struct task_struct *tsk, bool group_dead)
{
	bool autoreap;
	struct task_struct *p, *n;
	LIST_HEAD(dead);

	write_lock_irq(&tasklist_lock);
	forget_original_parent(tsk, &dead);
	if (group_dead && tsk->thread_pid)
		kill_orphaned_pgrp(tsk->group_leader, nullptr);

	tsk->exit_state = EXIT_ZOMBIE;
	if (!tsk->thread_pid || (tsk->flags & PF_KTHREAD)) {
		/* Kernel threads are reaped at once; nobody waits for their status. */
		autoreap = true;
	} else if (unlikely(tsk->ptrace)) {
		/* The tracer hears of every traced thread; its real parent only of the leader. */
		int sig = thread_group_leader(tsk) && thread_group_empty(tsk) && !ptrace_reparented(tsk)
				  ? tsk->exit_signal
				  : SIGCHLD;
		autoreap = do_notify_parent(tsk, sig);
	} else if (thread_group_leader(tsk)) {
		autoreap = thread_group_empty(tsk) && do_notify_parent(tsk, tsk->exit_signal);
	} else {
		autoreap = true;
	}
	if (autoreap) {
		tsk->exit_state = EXIT_DEAD;
		list_add(&tsk->ptrace_entry, &dead);
	}
	if (unlikely(tsk->signal->notify_count < 0) && tsk->signal->group_exit_task)
		wake_up_process(tsk->signal->group_exit_task);
	write_unlock_irq(&tasklist_lock);

	list_for_each_entry_safe(p, n, &dead, ptrace_entry) {
		list_del_init(&p->ptrace_entry);
		release_task(p);
	}
}

/* --- exit ------------------------------------------------------------------------------------- */

static void exit_mm(void)
{
	struct task_struct *tsk = current;
	struct mm_struct *mm = tsk->mm;
	exit_mm_release(tsk, mm);
	if (!mm)
		return;
	/* A dump of the group may be under way: wait for it with the registers in place. */
	down_read(&mm->mmap_sem);
	coredump_park_thread(mm);
	mmgrab(mm);
	BUG_ON(mm != tsk->active_mm);
	task_lock(tsk);
	tsk->mm = nullptr;
	enter_lazy_tlb(mm, tsk);
	task_unlock(tsk);
	up_read(&mm->mmap_sem);
	mmput(mm);
	if (test_tsk_thread_flag(tsk, TIF_MEMDIE))
		exit_oom_victim();
}

extern "C" [[noreturn]] void do_exit(long code)
{
	struct task_struct *tsk = current;

	if (unlikely(in_interrupt()))
		panic("Aiee, killing interrupt handler!");
	if (unlikely(!tsk->pid))
		panic("Attempted to kill the idle task!");

	if (unlikely(tsk->flags & PF_EXITING)) {
		pr_alert("Fixing recursive fault but reboot is needed!\n");
		futex_exit_recursive(tsk);
		/* Leave the task dead on its CPU: nothing it holds can be trusted any more. */
		tsk->exit_state = EXIT_DEAD;
		do_task_dead();
	}

	ptrace_event(PTRACE_EVENT_EXIT, (unsigned long)code);

	exit_signals(tsk); /* sets PF_EXITING */
	tsk->flags |= PF_EXITING;

	bool group_dead = atomic_dec_and_test(&tsk->signal->live);
	if (group_dead) {
		/* Process 1 of the initial namespace ending brings the system down. */
		if (unlikely(tsk->thread_pid && pid_nr(task_tgid(tsk)) == 1) ||
		    (!(tsk->flags & PF_KTHREAD) && tsk == child_reaper && tsk->pid == 1))
			panic("Attempted to kill init! exitcode=0x%08x\n",
			      (unsigned int)(tsk->signal->group_exit_code ? tsk->signal->group_exit_code : (int)code));
	}
	acct_collect(code, group_dead);
	tsk->exit_code = (int)code;
	if (group_dead)
		tty_audit_exit();

	exit_mm();
	if (group_dead)
		acct_process();
	mpol_put_task_policy(tsk);
	exit_sem(tsk);
	exit_shm(tsk);
	exit_files(tsk);
	exit_fs(tsk);
	/* A session leader's exit hangs up its controlling terminal. */
	if (group_dead)
		disassociate_ctty(1);
	exit_task_namespaces(tsk);
	exit_task_work(tsk);
	exit_thread(tsk);

	/* Once off the task list a tasks-RCU grace period can only see this task through here. */
	exit_tasks_rcu_start();
	exit_notify(tsk, group_dead);
	if (tsk->pi_state_cache) {
		kfree(tsk->pi_state_cache);
		tsk->pi_state_cache = nullptr;
	}
	exit_tasks_rcu_finish();
	do_task_dead();
}

[[noreturn]] void complete_and_exit(struct completion *comp, long code)
{
	if (comp)
		complete(comp);
	do_exit(code);
}

[[noreturn]] void do_group_exit(int exit_code)
{
	struct signal_struct *sig = current->signal;
	BUG_ON(exit_code & 0x80); /* core dumps are only for fatal signals */
	if (signal_group_exit(sig)) {
		exit_code = sig->group_exit_code;
	} else if (!thread_group_empty(current)) {
		struct sighand_struct *const sighand = current->sighand;
		spin_lock_irq(&sighand->siglock);
		if (signal_group_exit(sig)) {
			exit_code = sig->group_exit_code;
		} else {
			sig->group_exit_code = exit_code;
			sig->flags = SIGNAL_GROUP_EXIT;
			zap_other_threads(current);
		}
		spin_unlock_irq(&sighand->siglock);
	}
	do_exit(exit_code);
}

static long sys_exit_fn(int error_code) { do_exit((error_code & 0xff) << 8); }
static long sys_exit_group_fn(int error_code) { do_group_exit((error_code & 0xff) << 8); }
SYSCALL_ENTRY64(__x64_sys_exit, sys_exit_fn)
SYSCALL_ENTRY32(__ia32_sys_exit, sys_exit_fn)
SYSCALL_ENTRY64(__x64_sys_exit_group, sys_exit_group_fn)
SYSCALL_ENTRY32(__ia32_sys_exit_group, sys_exit_group_fn)

void __wake_up_parent(struct task_struct *p, struct task_struct *parent)
{
	__wake_up_sync_key(&parent->signal->wait_chldexit, TASK_INTERRUPTIBLE, 1, p);
}

bool thread_group_exited(struct pid *pid)
{
	rcu_read_lock();
	struct task_struct *task = pid_task(pid, PIDTYPE_PID);
	bool exited = !task || (READ_ONCE(task->exit_state) && thread_group_empty(task));
	rcu_read_unlock();
	return exited;
}
