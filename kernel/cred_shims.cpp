/*
 * Stand-ins for the security framework's set-group-ID hook and the exec code's dumpability
 * policy, replaced at link time by their owners.
 */
#include <quarn/kernel.h>
#include <quarn/compiler.h>
#include <quarn/cred.h>
#include <quarn/user_namespace.h>
#include <quarn/pending_proc.h>

__weak int security_task_fix_setgid(struct cred *new_cred, const struct cred *old, int flags) { return 0; }
__weak int suid_dumpable = 0;
__weak void set_dumpable(struct mm_struct *mm, int value) {}
