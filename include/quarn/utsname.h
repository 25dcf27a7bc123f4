/* UTS namespaces: the host and domain names and the system identification uname reports. */
#pragma once
#include <quarn/types.h>
#include <quarn/kref.h>
#include <quarn/ns_common.h>
#include <uapi/quarn/utsname.h>

struct user_namespace;
struct ucounts;

struct uts_namespace {
	struct kref kref;
	struct new_utsname name; /* guarded by uts_sem for writers */
	struct user_namespace *user_ns;
	struct ucounts *ucounts;
	struct ns_common ns;
};

extern struct uts_namespace init_uts_ns;
extern struct rw_semaphore uts_sem;

static inline void get_uts_ns(struct uts_namespace *ns) { kref_get(&ns->kref); }
void free_uts_ns(struct kref *kref);
static inline void put_uts_ns(struct uts_namespace *ns) { kref_put(&ns->kref, free_uts_ns); }
struct uts_namespace *copy_utsname(unsigned long flags, struct user_namespace *user_ns,
				   struct uts_namespace *old_ns);
/* The current task's names. */
struct new_utsname *utsname(void);
struct new_utsname *init_utsname(void);
