/*
 * Credentials.
 * This holds the least its callers need: the start-up steps below run in their place in the
 * boot order and do nothing; the subsystem's own code replaces them.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bootsteps.h>
#include <quarn/cred.h>
#include <quarn/sched/user.h>
#include <quarn/user_namespace.h>
#include <quarn/resource.h>
#include <quarn/futex.h>

void cred_init(void)
{
}
