/*
 * Declarations the process code needs from other areas before their owners publish them.
 * Each goes away when the owner's header has it.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/capability.h> /* kernel_cap_t and the checks: the security code's */
#include <quarn/security.h>   /* the credential and task hooks */

struct cred;
struct mm_struct;

/* The set-group-ID counterpart of security_task_fix_setuid (no module needs it yet). */
int security_task_fix_setgid(struct cred *new_cred, const struct cred *old, int flags);

/* Core-dump policy of an address space (the exec code's). */
extern int suid_dumpable;
void set_dumpable(struct mm_struct *mm, int value);
