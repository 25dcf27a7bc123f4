/*
 * Automatic groups: every session gets its own group, inherited at fork, named
 * "/autogroup-<id>", with a nice value of its own. The fair class has no task groups yet, so
 * the group is bookkeeping only: tasks are not weighted by it until group scheduling exists.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/errno.h>
#include <quarn/slab.h>
#include <quarn/kref.h>
#include <quarn/rwsem.h>
#include <quarn/atomic.h>
#include <quarn/jiffies.h>
#include <quarn/capability.h>
#include <quarn/security.h>
#include <quarn/seq_file.h>
#include <quarn/sysctl.h>
#include <quarn/sched.h>
#include <quarn/sched/signal.h>
#include <quarn/sched/autogroup.h>

struct autogroup {
	struct kref kref;
	struct rw_semaphore lock; /* serialises nice changes with its readers */
	unsigned long id;
	int nice;
};

static struct autogroup autogroup_default;
static atomic_t autogroup_seq_nr;
unsigned int sysctl_sched_autogroup_enabled = 1;

/* Processes made before this ran carry no group: they count as members of the default one. */
void __init autogroup_init(struct task_struct *init_task)
{
	kref_init(&autogroup_default.kref);
	init_rwsem(&autogroup_default.lock);
	init_task->signal->autogroup = &autogroup_default;
}

static int __init autogroup_early_init(void)
{
	autogroup_init(&init_task);
	return 0;
}
early_initcall(autogroup_early_init);

static void autogroup_destroy(struct kref *kref)
{
	struct autogroup *ag = container_of(kref, struct autogroup, kref);
	kfree(ag);
}

static void autogroup_kref_put(struct autogroup *ag)
{
	if (ag && ag != &autogroup_default)
		kref_put(&ag->kref, autogroup_destroy);
}

static struct autogroup *autogroup_kref_get(struct autogroup *ag)
{
	if (ag != &autogroup_default)
		kref_get(&ag->kref);
	return ag;
}

/* The process's group with a reference; the default one when the process is going away. */
static struct autogroup *autogroup_task_get(struct task_struct *p)
{
	unsigned long flags;
	if (!lock_task_sighand(p, &flags))
		return autogroup_kref_get(&autogroup_default);
	struct autogroup *ag = autogroup_kref_get(p->signal->autogroup ? p->signal->autogroup : &autogroup_default);
	unlock_task_sighand(p, &flags);
	return ag;
}

static struct autogroup *autogroup_create(void)
{
	struct autogroup *ag = (struct autogroup *)kzalloc(sizeof(*ag), GFP_KERNEL);
	if (!ag) {
		if (printk_ratelimit())
			pr_warn("autogroup_create: %s failure.\n", "kzalloc()");
		return autogroup_kref_get(&autogroup_default);
	}
	kref_init(&ag->kref);
	init_rwsem(&ag->lock);
	ag->id = (unsigned long)atomic_inc_return(&autogroup_seq_nr);
	return ag;
}

static void autogroup_move_group(struct task_struct *p, struct autogroup *ag)
{
	unsigned long flags;
	if (!lock_task_sighand(p, &flags))
		return;
	struct autogroup *prev = p->signal->autogroup;
	if (prev == ag) {
		unlock_task_sighand(p, &flags);
		return;
	}
	p->signal->autogroup = autogroup_kref_get(ag);
	unlock_task_sighand(p, &flags);
	autogroup_kref_put(prev);
}

void sched_autogroup_create_attach(struct task_struct *p)
{
	struct autogroup *ag = autogroup_create();
	autogroup_move_group(p, ag);
	/* The process now holds the only reference. */
	autogroup_kref_put(ag);
}

void sched_autogroup_detach(struct task_struct *p)
{
	autogroup_move_group(p, &autogroup_default);
}

void sched_autogroup_fork(struct signal_struct *sig)
{
	sig->autogroup = autogroup_task_get(current);
}

void sched_autogroup_exit(struct signal_struct *sig)
{
	autogroup_kref_put(sig->autogroup);
	sig->autogroup = nullptr;
}

/* Exiting threads leave the group at once; with no task groups there is nothing to move. */
void sched_autogroup_exit_task(struct task_struct *p)
{
}

int proc_sched_autogroup_set_nice(struct task_struct *p, int nice)
{
	static unsigned long next = INITIAL_JIFFIES;
	if (nice < MIN_NICE || nice > MAX_NICE)
		return -EINVAL;
	int err = security_task_setnice(current, nice);
	if (err)
		return err;
	if (nice < 0 && !can_nice(current, nice))
		return -EPERM;
	/* Not more than one change per tenth of a second without CAP_SYS_ADMIN. */
	if (!capable(CAP_SYS_ADMIN) && time_before(jiffies, READ_ONCE(next)))
		return -EAGAIN;
	WRITE_ONCE(next, jiffies + HZ / 10);

	struct autogroup *ag = autogroup_task_get(p);
	/* The default group is the root group, whose weight is fixed. */
	if (ag == &autogroup_default) {
		err = -EINVAL;
	} else {
		down_write(&ag->lock);
		ag->nice = nice;
		up_write(&ag->lock);
		err = 0;
	}
	autogroup_kref_put(ag);
	return err;
}

void proc_sched_autogroup_show_task(struct task_struct *p, struct seq_file *m)
{
	struct autogroup *ag = autogroup_task_get(p);
	if (ag != &autogroup_default) {
		down_read(&ag->lock);
		seq_printf(m, "/autogroup-%ld nice %d\n", (long)ag->id, ag->nice);
		up_read(&ag->lock);
	}
	autogroup_kref_put(ag);
}

static int __init setup_autogroup(char *str)
{
	sysctl_sched_autogroup_enabled = 0;
	return 1;
}
__setup("noautogroup", setup_autogroup);

static struct ctl_table autogroup_table[] = {
	{ .procname = "sched_autogroup_enabled", .data = &sysctl_sched_autogroup_enabled,
	  .maxlen = sizeof(unsigned int), .mode = 0644, .proc_handler = proc_dointvec_minmax,
	  .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_ONE },
	{},
};

static int __init autogroup_sysctl_init(void)
{
	register_sysctl("kernel", autogroup_table);
	return 0;
}
device_initcall(autogroup_sysctl_init);
