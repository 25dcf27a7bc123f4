/*
 * The proc file system root.
 * This holds the least its callers need: the start-up steps below run in their place in the
 * boot order and do nothing; the subsystem's own code replaces them.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bootsteps.h>
#include <quarn/proc_fs.h>
#include <quarn/sysctl.h>

void proc_root_init(void)
{
}
