/* sysfs: kobjects as directories, attributes as files, links between them. */
#pragma once
#include <quarn/types.h>
#include <quarn/kernfs.h>
#include <quarn/compiler.h>

struct kobject;
struct module;
struct file;
struct vm_area_struct;

struct attribute {
	const char *name;
	umode_t mode;
};

struct bin_attribute;

struct attribute_group {
	const char *name;
	umode_t (*is_visible)(struct kobject *kobj, struct attribute *attr, int n);
	umode_t (*is_bin_visible)(struct kobject *kobj, struct bin_attribute *attr, int n);
	struct attribute **attrs;
	struct bin_attribute **bin_attrs;
};

struct bin_attribute {
	struct attribute attr;
	size_t size;
	void *priv;
	ssize_t (*read)(struct file *file, struct kobject *kobj, struct bin_attribute *attr, char *buf,
			loff_t off, size_t count);
	ssize_t (*write)(struct file *file, struct kobject *kobj, struct bin_attribute *attr, char *buf,
			 loff_t off, size_t count);
	int (*mmap)(struct file *file, struct kobject *kobj, struct bin_attribute *attr,
		    struct vm_area_struct *vma);
};

struct sysfs_ops {
	ssize_t (*show)(struct kobject *kobj, struct attribute *attr, char *buf);
	ssize_t (*store)(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count);
};

/* Returned by an is_visible callback to hide a whole named group. */
#define SYSFS_GROUP_INVISIBLE 020000
#define SYSFS_PREALLOC 010000

#define __ATTR(_name, _mode, _show, _store) \
	{ .attr = { .name = #_name, .mode = (umode_t)(_mode) }, .show = _show, .store = _store }
#define __ATTR_RO(_name) __ATTR(_name, 0444, _name##_show, nullptr)
#define __ATTR_RO_MODE(_name, _mode) __ATTR(_name, _mode, _name##_show, nullptr)
#define __ATTR_WO(_name) __ATTR(_name, 0200, nullptr, _name##_store)
#define __ATTR_RW(_name) __ATTR(_name, 0644, _name##_show, _name##_store)
#define __ATTR_RW_MODE(_name, _mode) __ATTR(_name, _mode, _name##_show, _name##_store)
#define __ATTR_NULL { .attr = { .name = nullptr } }

#define __BIN_ATTR(_name, _mode, _read, _write, _size) \
	{ .attr = { .name = #_name, .mode = (umode_t)(_mode) }, .size = _size, .read = _read, .write = _write }
#define BIN_ATTR(_name, _mode, _read, _write, _size) \
	struct bin_attribute bin_attr_##_name = __BIN_ATTR(_name, _mode, _read, _write, _size)
#define BIN_ATTR_RO(_name, _size) \
	struct bin_attribute bin_attr_##_name = __BIN_ATTR(_name, 0444, _name##_read, nullptr, _size)

#define ATTRIBUTE_GROUPS(_name)                                       \
	static const struct attribute_group _name##_group = {         \
		.name = nullptr, .is_visible = nullptr, .is_bin_visible = nullptr, \
		.attrs = _name##_attrs, .bin_attrs = nullptr,         \
	};                                                            \
	static const struct attribute_group *_name##_groups[] = { &_name##_group, nullptr }

extern struct kernfs_node *sysfs_root_kn;

[[nodiscard]] int sysfs_create_dir_ns(struct kobject *kobj, const void *ns);
void sysfs_remove_dir(struct kobject *kobj);
[[nodiscard]] int sysfs_rename_dir_ns(struct kobject *kobj, const char *new_name, const void *new_ns);
[[nodiscard]] int sysfs_move_dir_ns(struct kobject *kobj, struct kobject *new_parent_kobj, const void *new_ns);
[[nodiscard]] int sysfs_create_mount_point(struct kobject *parent_kobj, const char *name);
void sysfs_remove_mount_point(struct kobject *parent_kobj, const char *name);
void sysfs_enable_ns(struct kernfs_node *kn);

[[nodiscard]] int sysfs_add_file_mode_ns(struct kernfs_node *parent, const struct attribute *attr, bool is_bin,
					 umode_t amode, kuid_t uid, kgid_t gid, const void *ns);
[[nodiscard]] int sysfs_create_file_ns(struct kobject *kobj, const struct attribute *attr, const void *ns);
[[nodiscard]] int sysfs_create_files(struct kobject *kobj, const struct attribute *const *attr);
[[nodiscard]] int sysfs_chmod_file(struct kobject *kobj, const struct attribute *attr, umode_t mode);
void sysfs_remove_file_ns(struct kobject *kobj, const struct attribute *attr, const void *ns);
bool sysfs_remove_file_self(struct kobject *kobj, const struct attribute *attr);
void sysfs_remove_files(struct kobject *kobj, const struct attribute *const *attr);
[[nodiscard]] int sysfs_add_file_to_group(struct kobject *kobj, const struct attribute *attr, const char *group);
void sysfs_remove_file_from_group(struct kobject *kobj, const struct attribute *attr, const char *group);
[[nodiscard]] int sysfs_create_bin_file(struct kobject *kobj, const struct bin_attribute *attr);
void sysfs_remove_bin_file(struct kobject *kobj, const struct bin_attribute *attr);

[[nodiscard]] int sysfs_create_link(struct kobject *kobj, struct kobject *target, const char *name);
[[nodiscard]] int sysfs_create_link_nowarn(struct kobject *kobj, struct kobject *target, const char *name);
void sysfs_remove_link(struct kobject *kobj, const char *name);
[[nodiscard]] int sysfs_rename_link_ns(struct kobject *kobj, struct kobject *target, const char *old_name,
				       const char *new_name, const void *new_ns);
void sysfs_delete_link(struct kobject *dir, struct kobject *targ, const char *name);

[[nodiscard]] int sysfs_create_group(struct kobject *kobj, const struct attribute_group *grp);
[[nodiscard]] int sysfs_create_groups(struct kobject *kobj, const struct attribute_group **groups);
[[nodiscard]] int sysfs_update_groups(struct kobject *kobj, const struct attribute_group **groups);
[[nodiscard]] int sysfs_update_group(struct kobject *kobj, const struct attribute_group *grp);
void sysfs_remove_group(struct kobject *kobj, const struct attribute_group *grp);
void sysfs_remove_groups(struct kobject *kobj, const struct attribute_group **groups);
[[nodiscard]] int sysfs_merge_group(struct kobject *kobj, const struct attribute_group *grp);
void sysfs_unmerge_group(struct kobject *kobj, const struct attribute_group *grp);
[[nodiscard]] int sysfs_add_link_to_group(struct kobject *kobj, const char *group_name, struct kobject *target,
					  const char *link_name);
void sysfs_remove_link_from_group(struct kobject *kobj, const char *group_name, const char *link_name);

void sysfs_notify(struct kobject *kobj, const char *dir, const char *attr);
[[nodiscard]] int sysfs_change_owner(struct kobject *kobj, kuid_t kuid, kgid_t kgid);
[[nodiscard]] int sysfs_file_change_owner(struct kobject *kobj, const char *name, kuid_t kuid, kgid_t kgid);
void sysfs_warn_dup(struct kernfs_node *parent, const char *name);
__printf(2, 3) int sysfs_emit(char *buf, const char *fmt, ...);
__printf(3, 4) int sysfs_emit_at(char *buf, int at, const char *fmt, ...);
int sysfs_init(void);

static inline int sysfs_create_file(struct kobject *kobj, const struct attribute *attr)
{
	return sysfs_create_file_ns(kobj, attr, nullptr);
}

static inline void sysfs_remove_file(struct kobject *kobj, const struct attribute *attr)
{
	sysfs_remove_file_ns(kobj, attr, nullptr);
}

static inline int sysfs_rename_link(struct kobject *kobj, struct kobject *target, const char *old_name,
				    const char *new_name)
{
	return sysfs_rename_link_ns(kobj, target, old_name, new_name, nullptr);
}

static inline void sysfs_notify_dirent(struct kernfs_node *kn)
{
	kernfs_notify(kn);
}

static inline struct kernfs_node *sysfs_get_dirent(struct kernfs_node *parent, const char *name)
{
	return kernfs_find_and_get(parent, name);
}

static inline struct kernfs_node *sysfs_get(struct kernfs_node *kn)
{
	kernfs_get(kn);
	return kn;
}

static inline void sysfs_put(struct kernfs_node *kn)
{
	kernfs_put(kn);
}
