/*
 * Weak stand-ins for services the security code needs from areas that are not built yet; each
 * owner's definition replaces its stand-in at link time.
 */
#include <quarn/kernel.h>
#include <quarn/errno.h>
#include <quarn/sched.h>
#include <quarn/sched/task.h>
#include <quarn/security.h>
#include <quarn/fs.h>

/* File-access events: no watchers yet. */
__weak int fsnotify_perm(struct file *file, int mask)
{
	return 0;
}

/* VFS: no poll tables yet. */
__weak void poll_wait(struct file *filp, struct wait_queue_head *wait_address,
		      struct poll_table_struct *p)
{
}

/* Networking: no flows exist. */
__weak u32 *flowi_secid(struct flowi *fl)
{
	return nullptr;
}
