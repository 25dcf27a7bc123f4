/*
 * Yama: the attach check under each scope (descendants, declared tracers, CAP_SYS_PTRACE), the
 * traceme check, the tracer declaration and the scope setting that cannot be lowered from 3.
 */
#include <quarn/ktest.h>
#include <quarn/errno.h>
#include <quarn/slab.h>
#include <quarn/security.h>
#include <uapi/quarn/prctl.h>
#include "security_cred_fixture.h"
#include "../../security/yama/yama.h"

/* Tasks with only the fields the checks read: identity, ancestry, credentials, liveness. */
struct fake_tasks {
	struct task_struct *child, *grandchild, *stranger, *orphan_root, *dead;
	struct cred cred;
	struct pid *alive = (struct pid *)0x1; /* never dereferenced: only tested for null */

	struct task_struct *make(pid_t pid, struct task_struct *parent)
	{
		auto *p = (struct task_struct *)kzalloc(sizeof(struct task_struct), GFP_KERNEL);
		if (!p)
			return nullptr;
		p->pid = p->tgid = pid;
		p->group_leader = p;
		p->real_parent = p->parent = parent;
		p->real_cred = p->cred = &cred;
		p->thread_pid = alive;
		return p;
	}
	bool ok() const { return child && grandchild && stranger && orphan_root && dead; }
	fake_tasks()
	{
		cred_fixture(&cred, 1000, 1000, CAP_EMPTY_SET, CAP_EMPTY_SET);
		orphan_root = make(0, nullptr);
		child = make(9001, current);
		grandchild = make(9002, child);
		stranger = make(9003, orphan_root);
		dead = make(9004, current);
		if (dead)
			dead->thread_pid = nullptr;
	}
	~fake_tasks()
	{
		struct task_struct *all[] = { child, grandchild, stranger, orphan_root, dead };
		for (struct task_struct *p : all) {
			if (p)
				yama_task_free(p);
			kfree(p);
		}
	}
};

static int set_scope(int scope)
{
	struct cred admin;
	cred_fixture(&admin, 0, 0, CAP_FULL_SET, CAP_FULL_SET);
	cred_scope s(&admin);
	return yama_ptrace_scope_write(scope);
}

static void attach_scopes_table(struct ktest *t)
{
	fake_tasks ft;
	KASSERT_TRUE(t, ft.ok());
	struct cred user, admin;
	cred_fixture(&user, 1000, 1000, CAP_EMPTY_SET, CAP_EMPTY_SET);
	cred_fixture(&admin, 0, 0, CAP_FULL_SET, CAP_FULL_SET);
	const unsigned ATTACH = PTRACE_MODE_ATTACH | PTRACE_MODE_REALCREDS | PTRACE_MODE_NOAUDIT;
	const unsigned READ = PTRACE_MODE_READ | PTRACE_MODE_REALCREDS;

	const struct {
		const char *name;
		int scope;
		struct task_struct *child;
		bool privileged;
		unsigned mode;
		int want;
	} rows[] = {
		{ "classic: anyone", 0, ft.stranger, false, ATTACH, 0 },
		{ "relational: own child", 1, ft.child, false, ATTACH, 0 },
		{ "relational: grandchild", 1, ft.grandchild, false, ATTACH, 0 },
		{ "relational: stranger", 1, ft.stranger, false, ATTACH, -EPERM },
		{ "relational: stranger, CAP_SYS_PTRACE", 1, ft.stranger, true, ATTACH, 0 },
		{ "relational: dead child", 1, ft.dead, true, ATTACH, -EPERM },
		{ "relational: read-only inspection", 1, ft.stranger, false, READ, 0 },
		{ "admin-only: own child", 2, ft.child, false, ATTACH, -EPERM },
		{ "admin-only: CAP_SYS_PTRACE", 2, ft.stranger, true, ATTACH, 0 },
		{ "admin-only: read-only inspection", 2, ft.stranger, false, READ, 0 },
	};
	for (auto &r : rows) {
		KASSERT_TRUE(t, set_scope(r.scope) == 0);
		cred_scope s(r.privileged ? &admin : &user);
		int got = yama_ptrace_access_check(r.child, r.mode);
		if (got != r.want)
			ktest_fail(t, __FILE__, __LINE__, "%s: %d, want %d", r.name, got, r.want);
	}
	KEXPECT_EQ(t, set_scope(1), 0);
}

/* A tracee's declaration lets a non-ancestor attach; a second declaration replaces the first. */
static void declared_tracers(struct ktest *t)
{
	fake_tasks ft;
	KASSERT_TRUE(t, ft.ok());
	struct cred user;
	cred_fixture(&user, 1000, 1000, CAP_EMPTY_SET, CAP_EMPTY_SET);
	const unsigned ATTACH = PTRACE_MODE_ATTACH | PTRACE_MODE_REALCREDS | PTRACE_MODE_NOAUDIT;
	KASSERT_TRUE(t, set_scope(1) == 0);
	cred_scope s(&user);

	KEXPECT_EQ(t, yama_ptracer_add(current, ft.stranger), 0);
	KEXPECT_EQ(t, yama_ptrace_access_check(ft.stranger, ATTACH), 0);
	/* Replaced by a declaration naming someone else. */
	KEXPECT_EQ(t, yama_ptracer_add(ft.child, ft.stranger), 0);
	KEXPECT_EQ(t, yama_ptrace_access_check(ft.stranger, ATTACH), -EPERM);
	/* "Any tracer". */
	KEXPECT_EQ(t, yama_ptracer_add(nullptr, ft.stranger), 0);
	KEXPECT_EQ(t, yama_ptrace_access_check(ft.stranger, ATTACH), 0);
	/* The tracee's exit ends its declarations. */
	yama_task_free(ft.stranger);
	KEXPECT_EQ(t, yama_ptrace_access_check(ft.stranger, ATTACH), -EPERM);
}

static void declaration_prctl(struct ktest *t)
{
	/* The capability module passes on the option; Yama answers it. */
	KEXPECT_EQ(t, security_task_prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0), 0);
	KEXPECT_EQ(t, security_task_prctl(PR_SET_PTRACER, 0, 0, 0, 0), 0);
	/* A process ID that names no task. */
	KEXPECT_EQ(t, security_task_prctl(PR_SET_PTRACER, 0x7ffffff0, 0, 0, 0), -EINVAL);
}

static void traceme_scopes(struct ktest *t)
{
	fake_tasks ft;
	KASSERT_TRUE(t, ft.ok());
	struct cred admin;
	cred_fixture(&admin, 0, 0, CAP_FULL_SET, CAP_FULL_SET);
	struct cred user;
	cred_fixture(&user, 1000, 1000, CAP_EMPTY_SET, CAP_EMPTY_SET);
	cred_scope s(&user);

	KASSERT_TRUE(t, set_scope(1) == 0);
	KEXPECT_EQ(t, yama_ptrace_traceme(ft.stranger), 0);
	KASSERT_TRUE(t, set_scope(2) == 0);
	KEXPECT_EQ(t, yama_ptrace_traceme(ft.stranger), -EPERM); /* the parent lacks CAP_SYS_PTRACE */
	ft.stranger->real_cred = &admin;
	KEXPECT_EQ(t, yama_ptrace_traceme(ft.stranger), 0);
	ft.stranger->real_cred = &ft.cred;
	KEXPECT_EQ(t, set_scope(1), 0);
}

/* Last in the suite: scope 3 cannot be left again. */
static void scope_setting_locks_at_3(struct ktest *t)
{
	fake_tasks ft;
	KASSERT_TRUE(t, ft.ok());
	struct cred user, admin;
	cred_fixture(&user, 1000, 1000, CAP_EMPTY_SET, CAP_EMPTY_SET);
	cred_fixture(&admin, 0, 0, CAP_FULL_SET, CAP_FULL_SET);
	{
		cred_scope s(&user);
		/* Even a write that would not change the value needs CAP_SYS_PTRACE. */
		KEXPECT_EQ(t, yama_ptrace_scope_write(yama_ptrace_scope()), -EPERM);
	}
	cred_scope s(&admin);
	KEXPECT_EQ(t, yama_ptrace_scope_write(4), -EINVAL);
	KEXPECT_EQ(t, yama_ptrace_scope_write(-1), -EINVAL);
	KEXPECT_EQ(t, yama_ptrace_scope_write(3), 0);
	for (int v = 0; v < 3; v++)
		KEXPECT_EQ(t, yama_ptrace_scope_write(v), -EINVAL);
	KEXPECT_EQ(t, yama_ptrace_scope(), 3);
	/* Nobody attaches, not even with CAP_SYS_PTRACE; reading is still free. */
	KEXPECT_EQ(t, yama_ptrace_access_check(ft.child, PTRACE_MODE_ATTACH | PTRACE_MODE_NOAUDIT), -EPERM);
	KEXPECT_EQ(t, yama_ptrace_access_check(ft.child, PTRACE_MODE_READ), 0);
	KEXPECT_EQ(t, yama_ptrace_traceme(ft.child), -EPERM);
}

KTEST_SUITE(security_yama,
	    KTEST_CASE(attach_scopes_table),
	    KTEST_CASE(declared_tracers),
	    KTEST_CASE(declaration_prctl),
	    KTEST_CASE(traceme_scopes),
	    KTEST_CASE(scope_setting_locks_at_3));
