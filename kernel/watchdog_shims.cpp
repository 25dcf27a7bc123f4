/*
 * Weak stand-ins for what the lockup and hung-task detectors call in subsystems that are not
 * there yet. Each owner's definition replaces its stand-in at link time.
 */
#include <quarn/kernel.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <asm/stacktrace.h>
#include <quarn/nmi.h>

/* No performance-event layer: there is no counter to drive the hard-lockup detector. */
__weak struct perf_event *watchdog_hw_event_create(unsigned int cpu, u64 sample_period, watchdog_overflow_fn overflow)
{
	return ERR_PTR<struct perf_event>(-ENODEV);
}
__weak void perf_event_enable(struct perf_event *event)
{
}
__weak void perf_event_disable(struct perf_event *event)
{
}
__weak int perf_event_release_kernel(struct perf_event *event)
{
	return 0;
}

/* No NMI back-trace sender yet. */
__weak bool trigger_allbutself_cpu_backtrace(void)
{
	return false;
}

/* One letter per reported state: running, sleeping, disk sleep, stopped, traced, dead, zombie, parked, idle. */
static char task_state_char(const struct task_struct *p)
{
	static const char letters[] = "RSDTtXZPI";
	long state = READ_ONCE(p->state);
	if (state == TASK_IDLE)
		return 'I';
	unsigned long bits = (unsigned long)(state | p->exit_state) & 0x7f;
	if (!bits)
		return 'R';
	int idx = __builtin_ctzl(bits) + 1;
	return idx < (int)sizeof(letters) - 1 ? letters[idx] : '?';
}

/* The scheduler's task report: name and state, identifiers and flags, then the stack. */
__weak void sched_show_task(struct task_struct *p)
{
	if (!try_get_task_stack(p))
		return;
	pr_info("%-15.15s %c", p->comm, task_state_char(p));
	if (READ_ONCE(p->state) == TASK_RUNNING)
		pr_cont("  running task    ");
	pr_cont("%5lu %5d %6d 0x%08lx\n", 0UL, task_pid_nr(p), p->real_parent ? task_pid_nr(p->real_parent) : 0,
		(unsigned long)p->thread_info.flags);
	show_stack(p, nullptr);
	put_task_stack(p);
}

/* No power-management core yet: nobody sends sleep transition events. */
struct notifier_block;
__weak int register_pm_notifier(struct notifier_block *nb)
{
	return 0;
}

__weak bool trigger_all_cpu_backtrace(void)
{
	return false;
}
