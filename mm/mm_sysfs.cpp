/* /sys/kernel/mm: the directory that the memory areas' control files live under. */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/kobject.h>

struct kobject *mm_kobj;

static int __init mm_sysfs_init(void)
{
	mm_kobj = kobject_create_and_add("mm", kernel_kobj);
	return mm_kobj ? 0 : -ENOMEM;
}
postcore_initcall(mm_sysfs_init);
