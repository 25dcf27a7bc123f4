/*
 * Stand-ins for the sysctl services reclaim registers its vm.* files with; the owner's
 * definitions replace them. Without them the files simply do not exist.
 */
#include <quarn/kernel.h>
#include <quarn/sysctl.h>

__weak struct ctl_table_header *register_sysctl(const char *path, struct ctl_table *table)
{
	return nullptr;
}

__weak int proc_dointvec(struct ctl_table *table, int write, void *buffer, size_t *lenp,
			 loff_t *ppos)
{
	return -EINVAL;
}

__weak int proc_dointvec_minmax(struct ctl_table *table, int write, void *buffer, size_t *lenp,
				loff_t *ppos)
{
	return -EINVAL;
}
