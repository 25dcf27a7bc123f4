/* Stand-ins for services aio uses whose owners have not published them yet. */
#include <quarn/compiler.h>
#include <quarn/errno.h>
#include <quarn/sysctl.h>

/* Without the sysctl tree the aio limits are simply not reachable through files. */
__weak void __register_sysctl_init(const char *, struct ctl_table *, const char *)
{
}

__weak int proc_doulongvec_minmax(struct ctl_table *, int, void *, size_t *, loff_t *)
{
	return -EINVAL;
}
