/*
 * Credentials for the security suites: records built field by field, and a scope that makes one
 * of them the test task's subjective and objective credentials for the length of a check.
 */
#pragma once
#include <quarn/cred.h>
#include <quarn/sched.h>
#include <quarn/string.h>
#include <quarn/capability.h>
#include <quarn/user_namespace.h>
#include <quarn/sched/user.h>

static inline kernel_cap_t caps_of(u32 w0, u32 w1 = 0)
{
	kernel_cap_t c = {{w0, w1}};
	return c;
}

/* A record that no put ever frees (its count stays far above zero). */
static inline void cred_fixture(struct cred *c, uid_t uid, uid_t euid, kernel_cap_t permitted,
				kernel_cap_t effective, struct user_namespace *ns = &init_user_ns)
{
	memset(c, 0, sizeof(*c));
	atomic_set(&c->usage, 1000);
	c->uid = c->suid = c->fsuid = KUIDT_INIT(uid);
	c->euid = KUIDT_INIT(euid);
	c->gid = c->sgid = c->egid = c->fsgid = KGIDT_INIT(uid);
	c->cap_permitted = permitted;
	c->cap_effective = effective;
	c->cap_bset = CAP_FULL_SET;
	c->cap_inheritable = CAP_EMPTY_SET;
	c->cap_ambient = CAP_EMPTY_SET;
	c->user_ns = ns;
	c->security = nullptr;
	/* Copies of the record (prepare_creds) take references on these. */
	c->group_info = &init_groups;
	c->user = INIT_USER;
}

/* The test task acts with `c` inside the scope; the previous records come back after it. */
class [[nodiscard]] cred_scope {
public:
	explicit cred_scope(const struct cred *c)
		: cred_(current->cred), real_(current->real_cred), ptracer_(current->ptracer_cred)
	{
		current->cred = c;
		current->real_cred = c;
	}
	~cred_scope()
	{
		current->cred = cred_;
		current->real_cred = real_;
		current->ptracer_cred = ptracer_;
	}
	cred_scope(const cred_scope &) = delete;
	cred_scope &operator=(const cred_scope &) = delete;

private:
	const struct cred *cred_, *real_, *ptracer_;
};
