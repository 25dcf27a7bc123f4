/* The boot task: it runs start_kernel and becomes CPU 0's idle task. */
#include <quarn/sched.h>
#include <quarn/cred.h>
#include <quarn/pid.h>
#include <quarn/nsproxy.h>
#include <quarn/sched/signal.h>
#include <asm/setup.h>

/*
 * Only what cannot be set at run time is filled in here; sched_init and init_idle complete
 * the scheduling state before anything else can look at it.
 */
struct task_struct init_task __aligned(64) = {
	.thread_info = { .flags = 0, .status = 0 },
	.state = TASK_RUNNING,
	.stack = init_thread_union,
	.usage = REFCOUNT_INIT(2),
	.flags = PF_KTHREAD,
	.prio = DEFAULT_PRIO,
	.static_prio = DEFAULT_PRIO,
	.normal_prio = DEFAULT_PRIO,
	.policy = SCHED_NORMAL,
	.nr_cpus_allowed = 1,
	.cpus_ptr = &init_task.cpus_mask,
	.tasks = LIST_HEAD_INIT(init_task.tasks),
	.real_cred = &init_cred,
	.cred = &init_cred,
	.nsproxy = &init_nsproxy,
	.signal = &init_signals,
	.sighand = &init_sighand,
	.exit_signal = 0,
	.pid = 0,
	.tgid = 0,
	.stack_canary = 0,
	.real_parent = &init_task,
	.parent = &init_task,
	.children = LIST_HEAD_INIT(init_task.children),
	.sibling = LIST_HEAD_INIT(init_task.sibling),
	.group_leader = &init_task,
	.ptraced = LIST_HEAD_INIT(init_task.ptraced),
	.ptrace_entry = LIST_HEAD_INIT(init_task.ptrace_entry),
	.thread_pid = &init_struct_pid,
	.thread_group = LIST_HEAD_INIT(init_task.thread_group),
	.thread_node = LIST_HEAD_INIT(init_task.thread_node),
	.comm = "swapper",
	.loginuid = INVALID_UID, /* unset until a login sets it */
	.sessionid = (unsigned int)-1,
	.pi_state_list = LIST_HEAD_INIT(init_task.pi_state_list),
	.futex_exit_mutex = __MUTEX_INITIALIZER(init_task.futex_exit_mutex),
	.timer_slack_ns = 50000,
	.alloc_lock = __SPIN_LOCK_UNLOCKED(init_task.alloc_lock),
	.pi_lock = __RAW_SPIN_LOCK_UNLOCKED(init_task.pi_lock),
	.pi_waiters = RB_ROOT_CACHED,
	.rcu_tasks_idle_cpu = -1,
	.rcu_tasks_holdout_list = LIST_HEAD_INIT(init_task.rcu_tasks_holdout_list),
	.stack_refcount = REFCOUNT_INIT(1),
	.thread = { .fpu = { .last_cpu = 0xffffffffu } },
};

DEFINE_PER_CPU(struct task_struct *, current_task) = &init_task;
