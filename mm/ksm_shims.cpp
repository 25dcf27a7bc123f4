/*
 * Stand-in for what same-page merging asks of the memory area's sysfs directory: until its
 * owner creates /sys/kernel/mm, ksm_init makes it. Weak; the owner's definition replaces it.
 */
#include <quarn/kernel.h>
#include <quarn/kobject.h>

__weak struct kobject *mm_kobj;
