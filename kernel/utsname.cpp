/*
 * UTS namespaces.
 * This holds the least its callers need: the start-up steps below run in their place in the
 * boot order and do nothing; the subsystem's own code replaces them.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bootsteps.h>
#include <quarn/utsname.h>
#include <quarn/nsproxy.h>
#include <quarn/sched/task.h>

void uts_ns_init(void)
{
}
