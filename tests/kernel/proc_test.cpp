/*
 * Processes without user mode: pid numbering per namespace, the set-ID rules, the resource-limit
 * rules and futex keys, wait, wake, wake-op and requeue on kernel words posing as user memory.
 */
#include <quarn/ktest.h>
#include "ktest_uaccess.h"
#include <quarn/errno.h>
#include <quarn/err.h>
#include <quarn/sched.h>
#include <quarn/sched/task.h>
#include <quarn/sched/signal.h>
#include <quarn/sched/user.h>
#include <quarn/pid.h>
#include <quarn/pid_namespace.h>
#include <quarn/cred.h>
#include <quarn/user_namespace.h>
#include <quarn/resource.h>
#include <quarn/futex.h>
#include <quarn/kthread.h>
#include <quarn/completion.h>
#include <quarn/timer.h>
#include <quarn/ktime.h>
#include <quarn/timekeeping.h>
#include <quarn/capability.h>

/* --- pids ------------------------------------------------------------------------------------ */

/* A number is found only while its pid exists, and a freed one is not found any more. */
static void pid_alloc_find_free(struct ktest *t)
{
	struct pid *a = alloc_pid(&init_pid_ns, nullptr, 0);
	KASSERT_FALSE(t, IS_ERR(a));
	struct pid *b = alloc_pid(&init_pid_ns, nullptr, 0);
	KASSERT_FALSE(t, IS_ERR(b));
	int na = pid_nr(a), nb = pid_nr(b);
	KEXPECT_GT(t, na, 1);
	KEXPECT_NE(t, na, nb);
	rcu_read_lock();
	KEXPECT_TRUE(t, find_pid_ns(na, &init_pid_ns) == a);
	KEXPECT_TRUE(t, find_pid_ns(nb, &init_pid_ns) == b);
	/* A pid with no task yet: nothing is found through it. */
	KEXPECT_TRUE(t, pid_task(a, PIDTYPE_PID) == nullptr);
	rcu_read_unlock();
	KEXPECT_EQ(t, pid_nr_ns(a, &init_pid_ns), na);
	free_pid(a);
	rcu_read_lock();
	KEXPECT_TRUE(t, find_pid_ns(na, &init_pid_ns) == nullptr);
	rcu_read_unlock();
	free_pid(b);
	/* Non-positive numbers never name a pid. */
	KEXPECT_TRUE(t, find_pid_ns(0, &init_pid_ns) == nullptr);
	KEXPECT_TRUE(t, find_pid_ns(-5, &init_pid_ns) == nullptr);
}

/*
 * A child namespace numbers from 1 and its pids have a number in the parent too; a number is
 * invisible from a sibling namespace. A namespace whose first pid goes before any task used it
 * (its first fork failed) accepts no more tasks.
 */
static void pid_namespace_numbers(struct ktest *t)
{
	struct pid_namespace *child = copy_pid_ns(CLONE_NEWPID, &init_user_ns, &init_pid_ns);
	KASSERT_FALSE(t, IS_ERR(child));
	struct pid_namespace *sibling = copy_pid_ns(CLONE_NEWPID, &init_user_ns, &init_pid_ns);
	KASSERT_FALSE(t, IS_ERR(sibling));
	KEXPECT_EQ(t, child->level, 1U);

	struct pid *first = alloc_pid(child, nullptr, 0);
	KASSERT_FALSE(t, IS_ERR(first));
	KEXPECT_EQ(t, pid_nr_ns(first, child), 1);
	KEXPECT_GT(t, pid_nr_ns(first, &init_pid_ns), 1);
	KEXPECT_EQ(t, pid_nr_ns(first, sibling), 0);
	KEXPECT_TRUE(t, ns_of_pid(first) == child);
	KEXPECT_TRUE(t, is_child_reaper(first));
	struct pid *second = alloc_pid(child, nullptr, 0);
	KASSERT_FALSE(t, IS_ERR(second));
	KEXPECT_EQ(t, pid_nr_ns(second, child), 2);
	/* A pid of the parent namespace has no number in the child. */
	struct pid *outer = alloc_pid(&init_pid_ns, nullptr, 0);
	KASSERT_FALSE(t, IS_ERR(outer));
	KEXPECT_EQ(t, pid_nr_ns(outer, child), 0);

	/* A namespace that stopped accepting tasks refuses new pids. */
	disable_pid_allocation(sibling);
	struct pid *refused = alloc_pid(sibling, nullptr, 0);
	KEXPECT_TRUE(t, IS_ERR(refused) && PTR_ERR(refused) == -ENOMEM);

	free_pid(outer);
	free_pid(second);
	free_pid(first);

	struct pid_namespace *doomed = copy_pid_ns(CLONE_NEWPID, &init_user_ns, &init_pid_ns);
	KASSERT_FALSE(t, IS_ERR(doomed));
	struct pid *only = alloc_pid(doomed, nullptr, 0);
	KASSERT_FALSE(t, IS_ERR(only));
	free_pid(only);
	struct pid *late = alloc_pid(doomed, nullptr, 0);
	KEXPECT_TRUE(t, IS_ERR(late) && PTR_ERR(late) == -ENOMEM);
	put_pid_ns(doomed);
	put_pid_ns(sibling);
	put_pid_ns(child);
}

/* The running task is found by its own number, and its group, session and parent make sense. */
static void pid_of_current(struct ktest *t)
{
	pid_t nr = task_pid_vnr(current);
	KEXPECT_GT(t, nr, 0);
	KEXPECT_TRUE(t, find_get_task_by_vpid(nr) == current);
	put_task_struct(current);
	struct pid *p = find_get_pid(nr);
	KEXPECT_TRUE(t, p == task_pid(current));
	put_pid(p);
	KEXPECT_EQ(t, task_tgid_vnr(current), current->tgid);
}

/* --- credentials ------------------------------------------------------------------------------- */

struct id_case {
	const char *name;
	uid_t r, e, s;           /* starting real, effective and saved IDs */
	bool setuid_cap;         /* CAP_SETUID / CAP_SETGID in the effective set */
	int call;                /* 0 setuid, 1 setreuid, 2 setresuid, 3 setgid-family mirror */
	uid_t a0, a1, a2;
	long want;
	uid_t wr, we, ws, wfs;   /* IDs after the call */
};

static const uid_t KEEP = (uid_t)-1;

static const id_case id_cases[] = {
	{ "root setuid sets all", 0, 0, 0, true, 0, 1000, 0, 0, 0, 1000, 1000, 1000, 1000 },
	{ "user setuid to real", 1000, 2000, 3000, false, 0, 1000, 0, 0, 0, 1000, 1000, 3000, 1000 },
	{ "user setuid to saved", 1000, 2000, 3000, false, 0, 3000, 0, 0, 0, 1000, 3000, 3000, 3000 },
	{ "user setuid elsewhere", 1000, 2000, 3000, false, 0, 4000, 0, 0, -EPERM, 1000, 2000, 3000, 2000 },
	{ "setreuid swap", 1000, 2000, 2000, false, 1, 2000, 1000, 0, 0, 2000, 1000, 1000, 1000 },
	{ "setreuid euid to saved", 1000, 1000, 3000, false, 1, KEEP, 3000, 0, 0, 1000, 3000, 3000, 3000 },
	{ "setreuid ruid to saved refused", 1000, 1000, 3000, false, 1, 3000, KEEP, 0, -EPERM, 1000, 1000, 3000, 1000 },
	{ "setresuid permute", 1000, 2000, 3000, false, 2, 3000, 1000, 2000, 0, 3000, 1000, 2000, 1000 },
	{ "setresuid keep all", 1000, 2000, 3000, false, 2, KEEP, KEEP, KEEP, 0, 1000, 2000, 3000, 2000 },
	{ "setresuid foreign", 1000, 2000, 3000, false, 2, KEEP, 4000, KEEP, -EPERM, 1000, 2000, 3000, 2000 },
	{ "setresuid root any", 0, 0, 0, true, 2, 5, 6, 7, 0, 5, 6, 7, 6 },
	{ "setgid user to saved", 1000, 2000, 3000, false, 3, 3000, 0, 0, 0, 1000, 3000, 3000, 3000 },
	{ "setgid user elsewhere", 1000, 2000, 3000, false, 3, 4000, 0, 0, -EPERM, 1000, 2000, 3000, 2000 },
};

/* Runs fn as a task whose credentials carry the given IDs; returns the IDs it ends with. */
static long with_ids(const id_case &c, uid_t *out)
{
	struct cred *fixture = prepare_creds();
	if (!fixture)
		return -ENOMEM;
	kuid_t r = KUIDT_INIT(c.r), e = KUIDT_INIT(c.e), s = KUIDT_INIT(c.s);
	fixture->uid = r;
	fixture->euid = fixture->fsuid = e;
	fixture->suid = s;
	fixture->gid = KGIDT_INIT(c.r);
	fixture->egid = fixture->fsgid = KGIDT_INIT(c.e);
	fixture->sgid = KGIDT_INIT(c.s);
	kernel_cap_t caps = c.setuid_cap ? CAP_FULL_SET : CAP_EMPTY_SET;
	fixture->cap_effective = fixture->cap_permitted = caps;

	const struct cred *saved_cred = current->cred, *saved_real = current->real_cred;
	get_cred(fixture); /* one reference for each task pointer */
	current->cred = current->real_cred = fixture;
	long ret;
	switch (c.call) {
	case 0: ret = __sys_setuid(c.a0); break;
	case 1: ret = __sys_setreuid(c.a0, c.a1); break;
	case 2: ret = __sys_setresuid(c.a0, c.a1, c.a2); break;
	default: ret = __sys_setgid(c.a0); break;
	}
	const struct cred *now = current->cred;
	if (c.call == 3) {
		out[0] = now->gid.val, out[1] = now->egid.val, out[2] = now->sgid.val, out[3] = now->fsgid.val;
	} else {
		out[0] = now->uid.val, out[1] = now->euid.val, out[2] = now->suid.val, out[3] = now->fsuid.val;
	}
	/* Back to the test task's own records; the two task references of `now` go. */
	current->cred = saved_cred;
	current->real_cred = saved_real;
	put_cred(now);
	put_cred(now);
	return ret;
}

static void cred_setid_rules(struct ktest *t)
{
	for (const auto &c : id_cases) {
		uid_t out[4] = { 0, 0, 0, 0 };
		long ret = with_ids(c, out);
		bool ok = ret == c.want && out[0] == c.wr && out[1] == c.we && out[2] == c.ws && out[3] == c.wfs;
		if (!ok)
			ktest_fail(t, __FILE__, __LINE__, "%s: ret %ld (want %ld), ids %u %u %u %u (want %u %u %u %u)",
				   c.name, ret, c.want, out[0], out[1], out[2], out[3], c.wr, c.we, c.ws, c.wfs);
	}
}

/* Copies share nothing mutable; abort gives the references back. */
static void cred_prepare_commit(struct ktest *t)
{
	const struct cred *old = current_cred();
	int users = atomic_read(&old->user->processes);
	struct cred *n = prepare_creds();
	KASSERT_TRUE(t, n != nullptr);
	KEXPECT_TRUE(t, n != old);
	KEXPECT_EQ(t, atomic_read(&n->usage), 1);
	KEXPECT_TRUE(t, n->group_info == old->group_info && n->user == old->user);
	abort_creds(n);
	KEXPECT_EQ(t, atomic_read(&old->user->processes), users);

	/* An override is seen by the task itself only and reverts exactly. */
	struct cred *o = prepare_creds();
	KASSERT_TRUE(t, o != nullptr);
	o->fsuid = KUIDT_INIT(4242);
	const struct cred *prev = override_creds(o);
	KEXPECT_EQ(t, current_fsuid().val, 4242U);
	KEXPECT_TRUE(t, current->real_cred == old);
	revert_creds(prev);
	KEXPECT_TRUE(t, current_cred() == old);
	put_cred(o);
}

/* Identity maps: an unmapped ID has no kernel ID, and munged reads give the overflow ID. */
static void cred_id_maps(struct ktest *t)
{
	KEXPECT_EQ(t, make_kuid(&init_user_ns, 1000).val, 1000U);
	KEXPECT_EQ(t, from_kuid(&init_user_ns, KUIDT_INIT(7)), 7U);
	struct cred *c = prepare_creds();
	KASSERT_TRUE(t, c != nullptr);
	KASSERT_EQ(t, create_user_ns(c), 0);
	struct user_namespace *ns = c->user_ns;
	KEXPECT_EQ(t, ns->level, 1);
	KEXPECT_FALSE(t, uid_valid(make_kuid(ns, 0)));
	KEXPECT_EQ(t, from_kuid_munged(ns, KUIDT_INIT(0)), (uid_t)DEFAULT_OVERFLOWUID);
	static const char map[] = "0 1000 10\n";
	KEXPECT_EQ(t, userns_write_map(ns, 0, map, sizeof(map) - 1), 0);
	KEXPECT_EQ(t, make_kuid(ns, 3).val, 1003U);
	KEXPECT_EQ(t, from_kuid(ns, KUIDT_INIT(1009)), 9U);
	KEXPECT_EQ(t, from_kuid(ns, KUIDT_INIT(1010)), (uid_t)-1);
	/* A map is written once; overlapping or empty lines are refused. */
	KEXPECT_EQ(t, userns_write_map(ns, 0, map, sizeof(map) - 1), -EPERM);
	static const char overlap[] = "0 0 5\n3 100 5\n";
	KEXPECT_EQ(t, userns_write_map(ns, 1, overlap, sizeof(overlap) - 1), -EINVAL);
	static const char zero[] = "0 0 0\n";
	KEXPECT_EQ(t, userns_write_map(ns, 1, zero, sizeof(zero) - 1), -EINVAL);
	put_cred(c);
}

/* --- resource limits ---------------------------------------------------------------------------- */

static void rlimit_rules(struct ktest *t)
{
	struct rlimit saved, r;
	KASSERT_EQ(t, do_prlimit(current, RLIMIT_NOFILE, nullptr, &saved), 0);

	r = { 10, 5 };
	KEXPECT_EQ(t, do_prlimit(current, RLIMIT_NOFILE, &r, nullptr), -EINVAL); /* soft above hard */
	r = { 1, 1 };
	KEXPECT_EQ(t, do_prlimit(current, RLIM_NLIMITS, &r, nullptr), -EINVAL);
	r = { 1, (unsigned long)sysctl_nr_open + 1 };
	KEXPECT_EQ(t, do_prlimit(current, RLIMIT_NOFILE, &r, nullptr), -EPERM);

	r = { 64, 128 };
	KEXPECT_EQ(t, do_prlimit(current, RLIMIT_NOFILE, &r, nullptr), 0);
	struct rlimit got;
	KEXPECT_EQ(t, do_prlimit(current, RLIMIT_NOFILE, nullptr, &got), 0);
	KEXPECT_TRUE(t, got.rlim_cur == 64 && got.rlim_max == 128);
	KEXPECT_EQ(t, rlimit(RLIMIT_NOFILE), 64UL);

	/* Raising the hard limit needs CAP_SYS_RESOURCE: an unprivileged task is refused. */
	struct cred *c = prepare_creds();
	KASSERT_TRUE(t, c != nullptr);
	c->cap_effective = CAP_EMPTY_SET;
	const struct cred *prev = override_creds(c);
	r = { 64, 256 };
	KEXPECT_EQ(t, do_prlimit(current, RLIMIT_NOFILE, &r, nullptr), -EPERM);
	r = { 32, 100 }; /* lowering is always allowed */
	KEXPECT_EQ(t, do_prlimit(current, RLIMIT_NOFILE, &r, nullptr), 0);
	revert_creds(prev);
	put_cred(c);

	KEXPECT_EQ(t, do_prlimit(current, RLIMIT_NOFILE, &saved, nullptr), 0);
}

/* --- futexes ------------------------------------------------------------------------------------ */

static void futex_keys(struct ktest *t)
{
	static u32 words[4];
	ktest_kernel_ds ds;
	union futex_key a, b, c;
	KEXPECT_EQ(t, get_futex_key(ktest_uptr(&words[0]), false, &a, FUTEX_READ), 0);
	KEXPECT_EQ(t, get_futex_key(ktest_uptr(&words[0]), false, &b, FUTEX_READ), 0);
	KEXPECT_TRUE(t, futex_key_match(&a, &b));
	KEXPECT_EQ(t, futex_hash_index(&a), futex_hash_index(&b));
	KEXPECT_EQ(t, get_futex_key(ktest_uptr(&words[1]), false, &c, FUTEX_READ), 0);
	KEXPECT_FALSE(t, futex_key_match(&a, &c));
	/* A shared key names the page behind the word: a kernel word has none to pin. */
	KEXPECT_EQ(t, get_futex_key(ktest_uptr(&words[0]), true, &c, FUTEX_READ), -EFAULT);
	/* A word must be 4-byte aligned. */
	user_ptr<u32> odd((unsigned long)&words[0] + 1);
	KEXPECT_EQ(t, get_futex_key(odd, false, &c, FUTEX_READ), -EINVAL);
}

static void futex_ops(struct ktest *t)
{
	static u32 word, other;
	ktest_kernel_ds ds;
	auto uw = ktest_uptr(&word), uo = ktest_uptr(&other);
	word = 5;
	/* The word no longer holds the expected value: no sleep. */
	KEXPECT_EQ(t, do_futex(uw, FUTEX_WAIT_PRIVATE, 4, nullptr, nullptr, 0, 0), -EWOULDBLOCK);
	/* It does, and nobody wakes us: the (absolute) time-out ends the wait. */
	ktime_t deadline = ktime_add_safe(ktime_get(), 20 * 1000 * 1000);
	KEXPECT_EQ(t, do_futex(uw, FUTEX_WAIT_PRIVATE, 5, &deadline, nullptr, 0, 0), -ETIMEDOUT);
	KEXPECT_EQ(t, do_futex(uw, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0, 0), 0);
	/* A zero bitset matches nothing and is refused. */
	KEXPECT_EQ(t, do_futex(uw, FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, 5, nullptr, nullptr, 0, 0), -EINVAL);

	/* Wake-op: other += 3, then compare its old value with 7. */
	other = 7;
	u32 op = FUTEX_OP(FUTEX_OP_ADD, 3, FUTEX_OP_CMP_EQ, 7);
	KEXPECT_EQ(t, do_futex(uw, FUTEX_WAKE_OP | FUTEX_PRIVATE_FLAG, 1, nullptr, uo, 1, op), 0);
	KEXPECT_EQ(t, other, 10U);
	op = FUTEX_OP(FUTEX_OP_OR | FUTEX_OP_OPARG_SHIFT, 4, FUTEX_OP_CMP_NE, 0);
	KEXPECT_EQ(t, do_futex(uw, FUTEX_WAKE_OP | FUTEX_PRIVATE_FLAG, 1, nullptr, uo, 1, op), 0);
	KEXPECT_EQ(t, other, 10U | 16U);

	/* Requeue: the comparison value decides; a futex cannot be requeued onto itself. */
	KEXPECT_EQ(t, do_futex(uw, (FUTEX_CMP_REQUEUE | FUTEX_PRIVATE_FLAG), 1, nullptr, uo, 1, 6), -EAGAIN);
	KEXPECT_EQ(t, do_futex(uw, (FUTEX_CMP_REQUEUE | FUTEX_PRIVATE_FLAG), 1, nullptr, uo, 1, 5), 0);
	KEXPECT_EQ(t, do_futex(uw, (FUTEX_CMP_REQUEUE | FUTEX_PRIVATE_FLAG), 1, nullptr, uw, 1, 5), -EINVAL);
	/* Onto a priority-inheritance futex: nobody waits; only the top waiter may be woken. */
	KEXPECT_EQ(t, do_futex(uw, FUTEX_CMP_REQUEUE_PI | FUTEX_PRIVATE_FLAG, 1, nullptr, uo, 1, 5), 0);
	KEXPECT_EQ(t, do_futex(uw, FUTEX_CMP_REQUEUE_PI | FUTEX_PRIVATE_FLAG, 2, nullptr, uo, 1, 5), -EINVAL);
}

struct futex_waiter {
	u32 *word;
	long result;
	struct completion done;
};

static int futex_waiter_fn(void *arg)
{
	auto *w = static_cast<futex_waiter *>(arg);
	ktest_kernel_ds ds;
	w->result = do_futex(ktest_uptr(w->word), FUTEX_WAIT_PRIVATE, 1, nullptr, nullptr, 0, 0);
	complete(&w->done);
	while (!kthread_should_stop())
		schedule_timeout_interruptible(1);
	return 0;
}

/* A sleeping waiter is woken by exactly one wake, which reports it. */
static void futex_wait_wake(struct ktest *t)
{
	static u32 word;
	word = 1;
	futex_waiter w = { &word, -1, {} };
	init_completion(&w.done);
	struct task_struct *k = kthread_run(futex_waiter_fn, &w, "futex_waiter");
	KASSERT_FALSE(t, IS_ERR(k));
	long woken = 0;
	{
		ktest_kernel_ds ds;
		for (int i = 0; i < 2000 && !woken; i++) {
			woken = do_futex(ktest_uptr(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0, 0);
			if (!woken)
				msleep(1);
		}
	}
	KEXPECT_EQ(t, woken, 1);
	wait_for_completion(&w.done);
	KEXPECT_EQ(t, w.result, 0);
	kthread_stop(k);
}

KTEST_SUITE(proc_pid, KTEST_CASE(pid_alloc_find_free), KTEST_CASE(pid_namespace_numbers), KTEST_CASE(pid_of_current));
KTEST_SUITE(proc_cred, KTEST_CASE(cred_setid_rules), KTEST_CASE(cred_prepare_commit), KTEST_CASE(cred_id_maps),
	    KTEST_CASE(rlimit_rules));
KTEST_SUITE(proc_futex, KTEST_CASE(futex_keys), KTEST_CASE(futex_ops), KTEST_CASE(futex_wait_wake));
