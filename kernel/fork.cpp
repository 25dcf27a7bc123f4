/*
 * Task creation: task records and their 16 KiB virtually mapped kernel stacks, the reference
 * counts that release them, and copy_process as far as kernel threads and idle tasks need it
 * (no user address spaces, descriptor tables or signal state exist yet).
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bootsteps.h>
#include <quarn/errno.h>
#include <quarn/err.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/vmalloc.h>
#include <quarn/mm.h>
#include <quarn/gfp.h>
#include <quarn/rwlock.h>
#include <quarn/rcupdate.h>
#include <quarn/rculist.h>
#include <quarn/completion.h>
#include <quarn/timekeeping.h>
#include <quarn/numa.h>
#include <asm/pgtable.h>
#include <asm/fpu/internal.h>
#include <quarn/sched/task.h>
#include <quarn/sched/signal.h>
#include <quarn/kthread.h>
#include <quarn/random.h>
#include <quarn/pid.h>

unsigned long total_forks;
int nr_threads;
int max_threads;
DEFINE_RWLOCK(tasklist_lock);

static struct kmem_cache *task_struct_cachep;

/* --- kernel stacks --------------------------------------------------------------------------- */

/* Freed stacks kept per CPU for the next fork: taken and filled with single atomic exchanges. */
#define NR_CACHED_STACKS 2
static DEFINE_PER_CPU(struct vm_struct *, cached_stacks[NR_CACHED_STACKS]);

static struct vm_struct *xchg_slot(struct vm_struct **slot, struct vm_struct *v)
{
	return __atomic_exchange_n(slot, v, __ATOMIC_SEQ_CST);
}

static bool fill_slot(struct vm_struct **slot, struct vm_struct *v)
{
	struct vm_struct *expected = nullptr;
	return __atomic_compare_exchange_n(slot, &expected, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

static void *alloc_thread_stack_node(struct task_struct *tsk, int node)
{
	for (int i = 0; i < NR_CACHED_STACKS; i++) {
		struct vm_struct *s = xchg_slot(this_cpu_ptr(&cached_stacks[i]), nullptr);
		if (!s)
			continue;
		/* Cached stacks are cleared when taken, not when freed. */
		memset(s->addr, 0, THREAD_SIZE);
		tsk->stack_vm_area = s;
		return s->addr;
	}
	void *stack = __vmalloc_node_range(THREAD_SIZE, THREAD_SIZE, VMALLOC_START, VMALLOC_END,
					   GFP_KERNEL | __GFP_ZERO, PAGE_KERNEL, 0, node,
					   __builtin_return_address(0));
	if (stack)
		tsk->stack_vm_area = find_vm_area(stack);
	return stack;
}

static void free_thread_stack(struct task_struct *tsk)
{
	struct vm_struct *vm = tsk->stack_vm_area;
	if (vm) {
		for (int i = 0; i < NR_CACHED_STACKS; i++)
			if (fill_slot(this_cpu_ptr(&cached_stacks[i]), vm))
				return;
	}
	/* vfree takes only spin locks here, so it is safe from the switch path. */
	vfree(tsk->stack);
}

int free_vm_stack_cache(unsigned int cpu)
{
	for (int i = 0; i < NR_CACHED_STACKS; i++) {
		struct vm_struct *vm = xchg_slot(&per_cpu(cached_stacks[i], cpu), nullptr);
		if (vm)
			vfree(vm->addr);
	}
	return 0;
}

void set_task_stack_end_magic(struct task_struct *tsk)
{
	*end_of_stack(tsk) = STACK_END_MAGIC;
}

static void release_task_stack(struct task_struct *tsk)
{
	/* Never free the stack of a task that may still run on it. */
	if (WARN_ON(tsk->state != TASK_DEAD))
		return;
	free_thread_stack(tsk);
	tsk->stack = nullptr;
	tsk->stack_vm_area = nullptr;
}

void put_task_stack(struct task_struct *tsk)
{
	if (refcount_dec_and_test(&tsk->stack_refcount))
		release_task_stack(tsk);
}

void *try_get_task_stack(struct task_struct *tsk)
{
	return refcount_inc_not_zero(&tsk->stack_refcount) ? tsk->stack : nullptr;
}

/* --- task records ------------------------------------------------------------------------------ */

void free_task(struct task_struct *tsk)
{
	WARN_ON_ONCE(refcount_read(&tsk->stack_refcount) != 0);
	arch_release_task_struct(tsk);
	if (tsk->flags & PF_KTHREAD)
		free_kthread_struct(tsk);
	kmem_cache_free(task_struct_cachep, tsk);
}

void __put_task_struct(struct task_struct *tsk)
{
	WARN_ON(!tsk->exit_state);
	WARN_ON(refcount_read(&tsk->usage));
	WARN_ON(tsk == current);
	free_task(tsk);
}

static void delayed_put_task_struct(struct rcu_head *rhp)
{
	struct task_struct *tsk = container_of(rhp, struct task_struct, rcu);
	put_task_struct(tsk);
}

void put_task_struct_rcu_user(struct task_struct *task)
{
	if (refcount_dec_and_test(&task->rcu_users))
		call_rcu(&task->rcu, delayed_put_task_struct);
}

static void __delayed_free_task(struct rcu_head *rhp)
{
	struct task_struct *tsk = container_of(rhp, struct task_struct, rcu);
	free_task(tsk);
}

static u64 new_stack_canary(void)
{
	u64 canary;
	get_random_bytes(&canary, sizeof(canary));
	return canary & ~0xffULL;
}

static struct task_struct *dup_task_struct(struct task_struct *orig, int node)
{
	struct task_struct *tsk = (struct task_struct *)kmem_cache_alloc_node(task_struct_cachep, GFP_KERNEL, node);
	if (!tsk)
		return nullptr;
	void *stack = alloc_thread_stack_node(tsk, node);
	if (!stack) {
		kmem_cache_free(task_struct_cachep, tsk);
		return nullptr;
	}
	struct vm_struct *stack_vm_area = tsk->stack_vm_area;

	int err = arch_dup_task_struct(tsk, orig);
	/* The copy overwrote them. */
	tsk->stack = stack;
	tsk->stack_vm_area = stack_vm_area;
	refcount_set(&tsk->stack_refcount, 1);
	if (err) {
		tsk->state = TASK_DEAD; /* never ran: its stack may go */
		put_task_stack(tsk);
		kmem_cache_free(task_struct_cachep, tsk);
		return nullptr;
	}

	clear_tsk_thread_flag(tsk, 11 /* user-return notifier */);
	clear_tsk_need_resched(tsk);
	set_task_stack_end_magic(tsk);
	tsk->stack_canary = new_stack_canary();
	if (orig->cpus_ptr == &orig->cpus_mask)
		tsk->cpus_ptr = &tsk->cpus_mask;
	refcount_set(&tsk->rcu_users, 2);
	tsk->btrace_seq = 0;
	refcount_set(&tsk->usage, 1);
	tsk->wake_q.next = nullptr;
	return tsk;
}

/* --- process identifiers (a counter; the identifier allocator replaces it) ------------------- */

#define PID_MAX_DEFAULT 0x8000
static int last_pid;

static pid_t alloc_pid_nr(void)
{
	/* The numbers are never reused yet; running out is reported, not wrapped into live ones. */
	int nr = __atomic_add_fetch(&last_pid, 1, __ATOMIC_SEQ_CST);
	if (nr >= PID_MAX_DEFAULT)
		return -EAGAIN;
	return nr;
}

/* --- copy_process ----------------------------------------------------------------------------- */

struct task_struct *copy_process(struct pid *pid, int trace, int node, struct kernel_clone_args *args)
{
	bool idle = pid == &init_struct_pid;
	(void)trace;
	unsigned long clone_flags = args->flags;
	int retval;

	if ((clone_flags & CLONE_THREAD) && !(clone_flags & CLONE_SIGHAND))
		return (struct task_struct *)ERR_PTR(-EINVAL);
	if ((clone_flags & CLONE_SIGHAND) && !(clone_flags & CLONE_VM))
		return (struct task_struct *)ERR_PTR(-EINVAL);
	/* Only tasks that share the kernel's address space can be made: there are no user processes. */
	if (current->mm || !(clone_flags & CLONE_VM))
		return (struct task_struct *)ERR_PTR(-EINVAL);

	if (node == NUMA_NO_NODE)
		node = NUMA_NO_NODE;
	struct task_struct *p = dup_task_struct(current, node);
	if (!p)
		return (struct task_struct *)ERR_PTR(-ENOMEM);

	p->set_child_tid = nullptr;
	p->clear_child_tid = nullptr;
	/* Kernel threads share the boot task's handler table and signal record. */
	if (copy_sighand(CLONE_SIGHAND, p))
		BUG();
	raw_spin_lock_init(&p->pi_lock);
	p->pi_waiters = RB_ROOT_CACHED; /* the parent's lock donors are not the child's */
	p->pi_blocked_on = nullptr;
	p->pi_top_task = nullptr; /* a child of a boosted parent is not boosted by its donor */
	/* Not a holdout of a grace period that started before it existed. */
	p->rcu_tasks_holdout = 0;
	p->rcu_tasks_nvcsw = 0;
	p->rcu_tasks_idx = 0;
	p->rcu_tasks_idle_cpu = -1;
	INIT_LIST_HEAD(&p->rcu_tasks_holdout_list);

	retval = -EAGAIN;
	if (READ_ONCE(nr_threads) >= max_threads)
		goto bad_fork_free;

	p->flags &= ~(PF_SUPERPRIV | PF_WQ_WORKER | PF_IDLE);
	/* A task without an address space can only make kernel threads: there are no user processes. */
	p->flags |= PF_FORKNOEXEC | PF_KTHREAD;
	INIT_LIST_HEAD(&p->children);
	INIT_LIST_HEAD(&p->sibling);
	INIT_LIST_HEAD(&p->thread_group);
	INIT_LIST_HEAD(&p->tasks);
	p->vfork_done = nullptr;
	spin_lock_init(&p->alloc_lock);
	p->utime = p->stime = p->gtime = 0;
	p->psi_flags = 0;
	p->pagefault_disabled = 0;
	p->task_works = nullptr;
	p->plug = nullptr;
	p->kthread_data = nullptr;
	p->exit_state = 0;
	p->exit_code = 0;
	p->pdeath_signal = 0;
	p->nvcsw = p->nivcsw = 0;
	p->last_switch_count = 0;
	p->last_switch_time = 0;
	p->mm = nullptr;
	p->active_mm = nullptr;

	retval = sched_fork(clone_flags, p);
	if (retval)
		goto bad_fork_free;

	retval = copy_thread_tls(clone_flags, args->stack, args->stack_size, p, args->tls);
	if (retval)
		goto bad_fork_free;

	if (!idle) {
		pid_t nr = alloc_pid_nr();
		if (nr < 0) {
			retval = nr;
			goto bad_fork_cleanup_thread;
		}
		p->pid = nr;
		if (nr == 1)
			child_reaper = p; /* process 1 inherits orphans */
	} else {
		p->pid = 0;
	}
	p->tgid = p->pid;
	p->group_leader = p;
	p->start_time = ktime_get_ns();
	p->real_start_time = ktime_get_boottime_ns();

	write_lock_irq(&tasklist_lock);
	if (clone_flags & (CLONE_PARENT | CLONE_THREAD)) {
		p->real_parent = current->real_parent;
		p->exit_signal = (clone_flags & CLONE_THREAD) ? -1 : current->group_leader->exit_signal;
	} else {
		p->real_parent = current;
		p->exit_signal = args->exit_signal;
	}
	p->parent = p->real_parent;
	if (p->pid) {
		list_add_tail(&p->sibling, &p->real_parent->children);
		list_add_tail_rcu(&p->tasks, &init_task.tasks);
		nr_threads++;
	}
	total_forks++;
	write_unlock_irq(&tasklist_lock);
	return p;

bad_fork_cleanup_thread:
	exit_thread(p);
bad_fork_free:
	/* The child never ran and nobody else knows it: its stack and record go at once. */
	p->state = TASK_DEAD;
	p->exit_state = EXIT_DEAD;
	put_task_stack(p);
	call_rcu(&p->rcu, __delayed_free_task);
	return (struct task_struct *)ERR_PTR(retval);
}

pid_t _do_fork(struct kernel_clone_args *args)
{
	struct task_struct *p = copy_process(nullptr, 0, NUMA_NO_NODE, args);
	if (IS_ERR(p))
		return (pid_t)PTR_ERR(p);

	pid_t nr = p->pid;
	struct completion vfork;
	if (args->flags & CLONE_VFORK) {
		p->vfork_done = &vfork;
		init_completion(&vfork);
		get_task_struct(p);
	}
	wake_up_new_task(p);
	if (args->flags & CLONE_VFORK) {
		wait_for_completion(&vfork);
		put_task_struct(p);
	}
	return nr;
}

pid_t kernel_thread(int (*fn)(void *), void *arg, unsigned long flags)
{
	struct kernel_clone_args args = {};
	args.flags = (((u32)flags | CLONE_VM | CLONE_UNTRACED) & ~(u64)CSIGNAL);
	args.exit_signal = (int)((u32)flags & CSIGNAL);
	args.stack = (unsigned long)fn;
	args.stack_size = (unsigned long)arg;
	return _do_fork(&args);
}

struct task_struct *fork_idle(int cpu)
{
	struct kernel_clone_args args = {};
	args.flags = CLONE_VM;
	struct task_struct *task = copy_process(&init_struct_pid, 0, NUMA_NO_NODE, &args);
	if (!IS_ERR(task))
		init_idle(task, cpu);
	return task;
}

/* --- start-up ------------------------------------------------------------------------------------- */

static void set_max_threads(void)
{
	u64 pages = totalram_pages();
	u64 threads;
	/* RAM bytes over eight 16 KiB stacks, without overflowing the multiplication. */
	if (fls64(pages) + PAGE_SHIFT > 64)
		threads = 0x3FFFFFFF;
	else
		threads = (pages << PAGE_SHIFT) / (8 * THREAD_SIZE);
	if (threads > 0x3FFFFFFF)
		threads = 0x3FFFFFFF;
	if (threads < 20)
		threads = 20;
	max_threads = (int)threads;
}

void __init fork_init(void)
{
	task_struct_cachep = kmem_cache_create("task_struct", (unsigned int)task_struct_size(), 64,
					       SLAB_PANIC | SLAB_ACCOUNT, nullptr);
	set_max_threads();
}

void __init proc_caches_init(void)
{
}
