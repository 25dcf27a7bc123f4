/* What the parts of sysfs share. */
#pragma once
#include <quarn/sysfs.h>
#include <quarn/kobject.h>

extern struct kernfs_node *sysfs_root_kn;
extern spinlock_t sysfs_symlink_target_lock;

[[nodiscard]] int sysfs_create_link_sd(struct kernfs_node *kn, struct kobject *target, const char *name);
