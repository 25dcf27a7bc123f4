/*
 * /sys/kernel: capabilities, hot-plug event state, profiling, kexec and crash-kernel state,
 * the vmcoreinfo location, RCU modes and the image's note section; and the mount points of the
 * debug, tracing, security and configuration file systems.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/kobject.h>
#include <quarn/capability.h>
#include <quarn/kexec.h>
#include <quarn/profile.h>
#include <quarn/rcupdate.h>
#include <quarn/kstrtox.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/err.h>

#define KERNEL_ATTR_RO(_name) static struct kobj_attribute _name##_attr = __ATTR_RO(_name)
#define KERNEL_ATTR_RW(_name) static struct kobj_attribute _name##_attr = __ATTR_RW(_name)

extern "C" {
extern const char __start_notes[], __stop_notes[];
}

#define VMCOREINFO_NOTE_SIZE 4132

struct kobject *kernel_kobj;

static ssize_t uevent_seqnum_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%llu\n", (unsigned long long)uevent_seqnum);
}
KERNEL_ATTR_RO(uevent_seqnum);

static ssize_t uevent_helper_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	char helper[UEVENT_HELPER_PATH_LEN];
	uevent_helper_get(helper, sizeof(helper));
	return sysfs_emit(buf, "%s\n", helper);
}

static ssize_t uevent_helper_store(struct kobject *kobj, struct kobj_attribute *attr, const char *buf,
				   size_t count)
{
	if (count + 1 > UEVENT_HELPER_PATH_LEN)
		return -ENOENT;
	int ret = uevent_helper_set(buf, count);
	return ret ? ret : (ssize_t)count;
}
KERNEL_ATTR_RW(uevent_helper);

static ssize_t profiling_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%d\n", prof_on);
}

static ssize_t profiling_store(struct kobject *kobj, struct kobj_attribute *attr, const char *buf, size_t count)
{
	static DEFINE_MUTEX(profiling_lock);
	ssize_t ret = (ssize_t)count;
	/* Two writers must not both start the profiler. */
	mutex_lock(&profiling_lock);
	if (prof_on) {
		ret = -EEXIST;
	} else {
		char *copy = kstrndup(buf, count, GFP_KERNEL);
		if (!copy) {
			ret = -ENOMEM;
		} else {
			profile_setup(copy);
			kfree(copy);
			int err = create_proc_profile();
			if (err)
				ret = err;
		}
	}
	mutex_unlock(&profiling_lock);
	return ret;
}
KERNEL_ATTR_RW(profiling);

static ssize_t kexec_loaded_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%d\n", !!kexec_image_loaded());
}
KERNEL_ATTR_RO(kexec_loaded);

static ssize_t kexec_crash_loaded_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%d\n", kexec_crash_loaded());
}
KERNEL_ATTR_RO(kexec_crash_loaded);

static ssize_t kexec_crash_size_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%zu\n", crash_get_memory_size());
}

static ssize_t kexec_crash_size_store(struct kobject *kobj, struct kobj_attribute *attr, const char *buf,
				      size_t count)
{
	unsigned long cnt;
	if (kstrtoul(buf, 0, &cnt))
		return -EINVAL;
	int ret = crash_shrink_memory(cnt);
	return ret < 0 ? ret : (ssize_t)count;
}
KERNEL_ATTR_RW(kexec_crash_size);

static ssize_t vmcoreinfo_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	phys_addr_t vmcore_base = paddr_vmcoreinfo_note();
	return sysfs_emit(buf, "%pa %x\n", &vmcore_base, (unsigned int)VMCOREINFO_NOTE_SIZE);
}
KERNEL_ATTR_RO(vmcoreinfo);

static ssize_t fscaps_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%d\n", file_caps_enabled);
}
KERNEL_ATTR_RO(fscaps);

static ssize_t rcu_expedited_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%d\n", READ_ONCE(rcu_expedited));
}

static ssize_t rcu_expedited_store(struct kobject *kobj, struct kobj_attribute *attr, const char *buf,
				   size_t count)
{
	int val;
	if (kstrtoint(buf, 0, &val))
		return -EINVAL;
	WRITE_ONCE(rcu_expedited, val);
	return count;
}
KERNEL_ATTR_RW(rcu_expedited);

static ssize_t rcu_normal_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%d\n", READ_ONCE(rcu_normal));
}

static ssize_t rcu_normal_store(struct kobject *kobj, struct kobj_attribute *attr, const char *buf, size_t count)
{
	int val;
	if (kstrtoint(buf, 0, &val))
		return -EINVAL;
	WRITE_ONCE(rcu_normal, val);
	return count;
}
KERNEL_ATTR_RW(rcu_normal);

static ssize_t notes_read(struct file *filp, struct kobject *kobj, struct bin_attribute *bin_attr, char *buf,
			  loff_t off, size_t count)
{
	memcpy(buf, &__start_notes[off], count);
	return (ssize_t)count;
}

static struct bin_attribute notes_attr = {
	.attr = { .name = "notes", .mode = 0444 },
	.read = &notes_read,
};

static struct attribute *kernel_attrs[] = {
	&fscaps_attr.attr,
	&uevent_seqnum_attr.attr,
	&uevent_helper_attr.attr,
	&profiling_attr.attr,
	&kexec_loaded_attr.attr,
	&kexec_crash_loaded_attr.attr,
	&kexec_crash_size_attr.attr,
	&vmcoreinfo_attr.attr,
	&rcu_expedited_attr.attr,
	&rcu_normal_attr.attr,
	nullptr,
};

static const struct attribute_group kernel_attr_group = {
	.attrs = kernel_attrs,
};

static int __init ksysfs_init(void)
{
	int error;
	kernel_kobj = kobject_create_and_add("kernel", nullptr);
	if (!kernel_kobj) {
		error = -ENOMEM;
		goto exit;
	}
	error = sysfs_create_group(kernel_kobj, &kernel_attr_group);
	if (error)
		goto kset_exit;
	if (__stop_notes - __start_notes) {
		notes_attr.size = __stop_notes - __start_notes;
		error = sysfs_create_bin_file(kernel_kobj, &notes_attr);
		if (error)
			goto group_exit;
	}
	/* Where debugfs, tracefs, securityfs and configfs are mounted. */
	(void)sysfs_create_mount_point(kernel_kobj, "debug");
	(void)sysfs_create_mount_point(kernel_kobj, "tracing");
	(void)sysfs_create_mount_point(kernel_kobj, "security");
	(void)sysfs_create_mount_point(kernel_kobj, "config");
	return 0;

group_exit:
	sysfs_remove_group(kernel_kobj, &kernel_attr_group);
kset_exit:
	kobject_put(kernel_kobj);
exit:
	return error;
}
core_initcall(ksysfs_init);
