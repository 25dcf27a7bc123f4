/* The report of a reference count whose inline overflow check trapped. */
#include <quarn/kernel.h>
#include <quarn/bug.h>
#include <quarn/ratelimit.h>
#include <quarn/sched.h>
#include <quarn/cred.h>
#include <quarn/uidgid.h>
#include <quarn/user_namespace.h>
#include <asm/extable.h>
#include <asm/ptrace.h>

void refcount_error_report(struct pt_regs *regs, const char *err)
{
	static DEFINE_RATELIMIT_STATE(rs, 1250, 10);
	if (!___ratelimit(&rs, "refcount_error_report"))
		return;
	WARN(1, "refcount_t %s at %pB in %s[%d], uid/euid: %u/%u\n", err, (void *)regs->ip,
	     current->comm, task_pid_nr(current), from_kuid_munged(&init_user_ns, current_uid()),
	     from_kuid_munged(&init_user_ns, current_euid()));
}
