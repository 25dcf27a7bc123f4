/*
 * Yama ("yama"): narrows who may attach to a process with ptrace. Under the relational scope a
 * process may attach only to its descendants, unless the tracee declared the tracer (or any
 * tracer) with PR_SET_PTRACER, or the tracer holds CAP_SYS_PTRACE in the tracee's namespace.
 *
 * Locking: ptracer_relations is changed under ptracer_relations_lock and walked under RCU;
 * marking a relation invalid is a plain store, and unlinking is left to yama_relation_work.
 */
#define pr_fmt(fmt) "Yama: " fmt
#include <quarn/kernel.h>
#include <quarn/errno.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/spinlock.h>
#include <quarn/rculist.h>
#include <quarn/rcupdate.h>
#include <quarn/ratelimit.h>
#include <quarn/workqueue.h>
#include <quarn/sched.h>
#include <quarn/cred.h>
#include <quarn/pid.h>
#include <quarn/security.h>
#include <quarn/lsm_hooks.h>
#include <uapi/quarn/prctl.h>
#include <asm/param.h>
#include "yama.h"

static int ptrace_scope = YAMA_SCOPE_RELATIONAL;

struct ptrace_relation {
	struct task_struct *tracer; /* null: any tracer */
	struct task_struct *tracee; /* a thread-group leader */
	bool invalid;
	struct list_head node;
	struct rcu_head rcu;
};

static LIST_HEAD(ptracer_relations);
static DEFINE_SPINLOCK(ptracer_relations_lock);

static void yama_relation_cleanup(struct work_struct *work);
static DECLARE_WORK(yama_relation_work, yama_relation_cleanup);

/* Replaces old by new_node in place, so that a walker under RCU sees one or the other. */
static void relation_replace_rcu(struct list_head *old, struct list_head *new_node)
{
	new_node->next = old->next;
	new_node->prev = old->prev;
	smp_store_release(&new_node->prev->next, new_node);
	new_node->next->prev = new_node;
	old->prev = (struct list_head *)LIST_POISON2;
}

static DEFINE_RATELIMIT_STATE(report_rs, 5 * HZ, 10);

static void report_access(const char *access, struct task_struct *target,
			  struct task_struct *agent)
{
	if (!__ratelimit(&report_rs))
		return;
	pr_notice("ptrace %s of \"%s\"[%d] was attempted by \"%s\"[%d]\n", access, target->comm,
		  target->pid, agent->comm, agent->pid);
}

static void yama_relation_cleanup(struct work_struct *work)
{
	struct ptrace_relation *relation, *next;

	spin_lock(&ptracer_relations_lock);
	list_for_each_entry_safe(relation, next, &ptracer_relations, node) {
		if (relation->invalid) {
			list_del_rcu(&relation->node);
			kfree_rcu(relation, rcu);
		}
	}
	spin_unlock(&ptracer_relations_lock);
}

/* Declares tracer (null: any) for tracee, replacing an earlier declaration. */
int yama_ptracer_add(struct task_struct *tracer, struct task_struct *tracee)
{
	struct ptrace_relation *relation, *added;

	added = (struct ptrace_relation *)kmalloc(sizeof(*added), GFP_KERNEL);
	if (!added)
		return -ENOMEM;
	added->tracee = tracee;
	added->tracer = tracer;
	added->invalid = false;

	spin_lock(&ptracer_relations_lock);
	list_for_each_entry(relation, &ptracer_relations, node) {
		if (relation->invalid)
			continue;
		if (relation->tracee == tracee) {
			relation_replace_rcu(&relation->node, &added->node);
			kfree_rcu(relation, rcu);
			goto out;
		}
	}
	list_add_rcu(&added->node, &ptracer_relations);
out:
	spin_unlock(&ptracer_relations_lock);
	return 0;
}

/* Marks the relations of tracee, and those of tracer when given, for removal. */
static void yama_ptracer_del(struct task_struct *tracer, struct task_struct *tracee)
{
	struct ptrace_relation *relation;
	bool marked = false;

	rcu_read_lock();
	list_for_each_entry_rcu(relation, &ptracer_relations, node) {
		if (relation->invalid)
			continue;
		if (relation->tracee == tracee || (tracer && relation->tracer == tracer)) {
			relation->invalid = true;
			marked = true;
		}
	}
	rcu_read_unlock();
	if (marked)
		queue_work(system_unbound_wq, &yama_relation_work);
}

void yama_task_free(struct task_struct *task)
{
	yama_ptracer_del(task, task);
}

int yama_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
		    unsigned long arg5)
{
	if (option != PR_SET_PTRACER)
		return -ENOSYS;

	/* The declaration covers the whole thread group. */
	struct task_struct *myself = current->group_leader;
	if (arg2 == 0) {
		yama_ptracer_del(nullptr, myself);
		return 0;
	}
	if (arg2 == PR_SET_PTRACER_ANY || (int)arg2 == -1)
		return yama_ptracer_add(nullptr, myself);

	rcu_read_lock();
	struct task_struct *tracer = find_task_by_vpid((pid_t)arg2);
	if (tracer)
		get_task_struct(tracer);
	rcu_read_unlock();
	if (!tracer)
		return -EINVAL;
	int rc = yama_ptracer_add(tracer, myself);
	put_task_struct(tracer);
	return rc;
}

/* Whether child is parent's thread group or below it, walking real parents. */
bool yama_task_is_descendant(struct task_struct *parent, struct task_struct *child)
{
	bool rc = false;

	if (!parent || !child)
		return false;
	rcu_read_lock();
	parent = parent->group_leader;
	for (struct task_struct *walker = child; walker->pid > 0;) {
		walker = walker->group_leader;
		if (walker == parent) {
			rc = true;
			break;
		}
		walker = rcu_dereference(walker->real_parent);
		if (!walker)
			break;
	}
	rcu_read_unlock();
	return rc;
}

/* The tracer of a traced task (its ptrace parent), or null. */
static struct task_struct *yama_ptrace_parent(struct task_struct *task)
{
	return task->ptrace ? rcu_dereference(task->parent) : nullptr;
}

static bool ptracer_exception_found(struct task_struct *tracer, struct task_struct *tracee)
{
	struct ptrace_relation *relation;
	struct task_struct *parent = nullptr;
	bool found = false;

	rcu_read_lock();
	/* A tracee already traced by the tracer's own thread group. */
	struct task_struct *tparent = yama_ptrace_parent(tracee);
	if (tparent && tparent->group_leader == tracer->group_leader) {
		rcu_read_unlock();
		return true;
	}
	tracee = tracee->group_leader;
	list_for_each_entry_rcu(relation, &ptracer_relations, node) {
		if (relation->invalid)
			continue;
		if (relation->tracee == tracee) {
			parent = relation->tracer;
			found = true;
			break;
		}
	}
	if (found && (parent == nullptr || yama_task_is_descendant(parent, tracer)))
		found = true;
	else
		found = false;
	rcu_read_unlock();
	return found;
}

int yama_ptrace_access_check(struct task_struct *child, unsigned int mode)
{
	int rc = 0;

	/* Read-only inspection is never restricted here. */
	if (!(mode & PTRACE_MODE_ATTACH))
		return 0;

	switch (READ_ONCE(ptrace_scope)) {
	case YAMA_SCOPE_DISABLED:
		break;
	case YAMA_SCOPE_RELATIONAL:
		rcu_read_lock();
		if (!child->thread_pid)
			rc = -EPERM; /* no longer alive */
		if (!rc && !yama_task_is_descendant(current, child) &&
		    !ptracer_exception_found(current, child) &&
		    !ns_capable(__task_cred(child)->user_ns, CAP_SYS_PTRACE))
			rc = -EPERM;
		rcu_read_unlock();
		break;
	case YAMA_SCOPE_CAPABILITY:
		rcu_read_lock();
		if (!ns_capable(__task_cred(child)->user_ns, CAP_SYS_PTRACE))
			rc = -EPERM;
		rcu_read_unlock();
		break;
	case YAMA_SCOPE_NO_ATTACH:
	default:
		rc = -EPERM;
		break;
	}

	if (rc && (mode & PTRACE_MODE_NOAUDIT) == 0)
		report_access("attach", child, current);
	return rc;
}

int yama_ptrace_traceme(struct task_struct *parent)
{
	int rc = 0;

	switch (READ_ONCE(ptrace_scope)) {
	case YAMA_SCOPE_CAPABILITY:
		if (!has_ns_capability(parent, current_user_ns(), CAP_SYS_PTRACE))
			rc = -EPERM;
		break;
	case YAMA_SCOPE_NO_ATTACH:
		rc = -EPERM;
		break;
	}
	if (rc) {
		task_lock(current);
		report_access("traceme", current, parent);
		task_unlock(current);
	}
	return rc;
}

int yama_ptrace_scope(void)
{
	return READ_ONCE(ptrace_scope);
}

/* A write of kernel.yama.ptrace_scope: once at 3, the scope never goes down again. */
int yama_ptrace_scope_write(int value)
{
	if (!capable(CAP_SYS_PTRACE))
		return -EPERM;
	int min = READ_ONCE(ptrace_scope) == YAMA_SCOPE_NO_ATTACH ? YAMA_SCOPE_NO_ATTACH
								    : YAMA_SCOPE_DISABLED;
	if (value < min || value > YAMA_SCOPE_NO_ATTACH)
		return -EINVAL;
	WRITE_ONCE(ptrace_scope, value);
	return 0;
}

static struct security_hook_list yama_hooks[] = {
	LSM_HOOK_INIT(ptrace_access_check, yama_ptrace_access_check),
	LSM_HOOK_INIT(ptrace_traceme, yama_ptrace_traceme),
	LSM_HOOK_INIT(task_prctl, yama_task_prctl),
	LSM_HOOK_INIT(task_free, yama_task_free),
};

int yama_init(void)
{
	pr_info("becoming mindful.\n");
	security_add_hooks(yama_hooks, ARRAY_SIZE(yama_hooks), "yama");
	return 0;
}
