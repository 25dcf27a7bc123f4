/*
 * The firmware loader's sysfs fallback: when the file search fails, a device of the class
 * "firmware" named after the image lets a user-space agent write the image through its
 * "loading" and "data" files while the request sleeps. All status changes, the pending list and
 * the file handlers serialise on fw_lock; the requester sleeps without it.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/firmware.h>
#include <quarn/device.h>
#include <quarn/sysfs.h>
#include <quarn/slab.h>
#include <quarn/vmalloc.h>
#include <quarn/string.h>
#include <quarn/err.h>
#include <quarn/printk.h>
#include <quarn/completion.h>
#include <quarn/capability.h>
#include <quarn/security.h>
#include <quarn/sysctl.h>
#include <quarn/jiffies.h>
#include <quarn/sched.h>
#include <quarn/umh.h>
#include <quarn/reboot.h>
#include <quarn/notifier.h>
#include <quarn/mm.h>
#include "firmware.h"

struct firmware_fallback_config {
	unsigned int force_sysfs_fallback;
	unsigned int ignore_sysfs_fallback;
	int old_timeout;
	int loading_timeout;
};

static struct firmware_fallback_config fw_fallback_config = {
	.force_sysfs_fallback = 0,
	.ignore_sysfs_fallback = 0,
	.old_timeout = 60,
	.loading_timeout = 60,
};

struct fw_sysfs {
	bool nowait;
	struct device dev;
	struct fw_priv *fw_priv; /* guarded by fw_lock */
	struct firmware *fw;
};

static LIST_HEAD(pending_fw_head);

static inline struct fw_sysfs *to_fw_sysfs(struct device *dev)
{
	return container_of(dev, struct fw_sysfs, dev);
}

static inline int __firmware_loading_timeout(void)
{
	return fw_fallback_config.loading_timeout;
}

/* The wait of an announced request in jiffies; no limit when the timeout is 0 or less. */
static inline long firmware_loading_timeout(void)
{
	int t = __firmware_loading_timeout();
	return t > 0 ? (long)t * HZ : MAX_SCHEDULE_TIMEOUT;
}

void fw_fallback_set_cache_timeout(void)
{
	fw_fallback_config.old_timeout = __firmware_loading_timeout();
	fw_fallback_config.loading_timeout = 10;
}

void fw_fallback_set_default_timeout(void)
{
	fw_fallback_config.loading_timeout = fw_fallback_config.old_timeout;
}

static void __fw_load_abort(struct fw_priv *fw_priv)
{
	__fw_state_set_final(fw_priv, FW_STATUS_ABORTED);
}

static void fw_load_abort(struct fw_sysfs *fw_sysfs)
{
	struct fw_priv *fw_priv = fw_sysfs->fw_priv;
	if (fw_priv)
		__fw_load_abort(fw_priv);
}

void kill_pending_fw_fallback_reqs(bool only_kill_custom)
{
	struct fw_priv *fw_priv, *next;
	mutex_lock(&fw_lock);
	list_for_each_entry_safe(fw_priv, next, &pending_fw_head, pending_list) {
		if (!fw_priv->need_uevent || !only_kill_custom)
			__fw_load_abort(fw_priv);
	}
	mutex_unlock(&fw_lock);
}

/* --- the class and its files ------------------------------------------------------------------- */

static ssize_t timeout_show(struct class_ *cls, struct class_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%d\n", __firmware_loading_timeout());
}

static ssize_t timeout_store(struct class_ *cls, struct class_attribute *attr, const char *buf, size_t count)
{
	int tmp_loading_timeout = (int)simple_strtol(buf, nullptr, 10);
	if (tmp_loading_timeout < 0)
		tmp_loading_timeout = 0;
	fw_fallback_config.loading_timeout = tmp_loading_timeout;
	return (ssize_t)count;
}
static CLASS_ATTR_RW(timeout);

static struct attribute *firmware_class_attrs[] = { &class_attr_timeout.attr, nullptr };
ATTRIBUTE_GROUPS(firmware_class);

static void fw_dev_release(struct device *dev)
{
	kfree(to_fw_sysfs(dev));
}

static int do_firmware_uevent(struct fw_sysfs *fw_sysfs, struct kobj_uevent_env *env)
{
	if (add_uevent_var(env, "FIRMWARE=%s", fw_sysfs->fw_priv->fw_name))
		return -ENOMEM;
	if (add_uevent_var(env, "TIMEOUT=%i", __firmware_loading_timeout()))
		return -ENOMEM;
	if (add_uevent_var(env, "ASYNC=%d", fw_sysfs->nowait))
		return -ENOMEM;
	return 0;
}

static int firmware_uevent(struct device *dev, struct kobj_uevent_env *env)
{
	struct fw_sysfs *fw_sysfs = to_fw_sysfs(dev);
	int err = 0;
	mutex_lock(&fw_lock);
	if (fw_sysfs->fw_priv)
		err = do_firmware_uevent(fw_sysfs, env);
	mutex_unlock(&fw_lock);
	return err;
}

static struct class_ firmware_class = {
	.name = "firmware",
	.class_groups = firmware_class_groups,
	.dev_uevent = firmware_uevent,
	.dev_release = fw_dev_release,
};

static ssize_t firmware_loading_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct fw_sysfs *fw_sysfs = to_fw_sysfs(dev);
	int loading = 0;
	mutex_lock(&fw_lock);
	if (fw_sysfs->fw_priv)
		loading = fw_state_is_loading(fw_sysfs->fw_priv);
	mutex_unlock(&fw_lock);
	return sysfs_emit(buf, "%d\n", loading);
}

/*
 * "1" starts (or restarts) a load, discarding what was written; "0" ends it, checking the
 * assembled image; "-1" and anything unexpected abort it.
 */
static ssize_t firmware_loading_store(struct device *dev, struct device_attribute *attr, const char *buf,
				      size_t count)
{
	struct fw_sysfs *fw_sysfs = to_fw_sysfs(dev);
	struct fw_priv *fw_priv;
	ssize_t written = (ssize_t)count;
	int loading = (int)simple_strtol(buf, nullptr, 10);

	mutex_lock(&fw_lock);
	fw_priv = fw_sysfs->fw_priv;
	if (!fw_priv || fw_state_is_aborted(fw_priv))
		goto out;

	switch (loading) {
	case 1:
		if (!fw_state_is_done(fw_priv)) {
			fw_free_paged_buf(fw_priv);
			fw_priv->size = 0;
			fw_priv->fw_st.status = FW_STATUS_LOADING;
		}
		break;
	case 0:
		if (fw_state_is_loading(fw_priv)) {
			int rc = fw_map_paged_buf(fw_priv);
			if (rc)
				dev_err(dev, "%s: map pages failed\n", __func__);
			else
				rc = security_kernel_post_read_file(nullptr, (char *)fw_priv->data,
								    (loff_t)fw_priv->size, READING_FIRMWARE);
			if (rc) {
				__fw_load_abort(fw_priv);
				written = rc;
			} else {
				__fw_state_set_final(fw_priv, FW_STATUS_DONE);
			}
			break;
		}
		[[fallthrough]];
	default:
		dev_err(dev, "%s: unexpected value (%d)\n", __func__, loading);
		[[fallthrough]];
	case -1:
		fw_load_abort(fw_sysfs);
		break;
	}
out:
	mutex_unlock(&fw_lock);
	return written;
}

static DEVICE_ATTR(loading, 0644, firmware_loading_show, firmware_loading_store);

static void firmware_rw_data(struct fw_priv *fw_priv, char *buffer, loff_t offset, size_t count, bool read)
{
	if (read)
		memcpy(buffer, (char *)fw_priv->data + offset, count);
	else
		memcpy((char *)fw_priv->data + offset, buffer, count);
}

static void firmware_rw(struct fw_priv *fw_priv, char *buffer, loff_t offset, size_t count, bool read)
{
	while (count) {
		size_t page_nr = (size_t)offset >> PAGE_SHIFT;
		size_t page_ofs = (size_t)offset & (PAGE_SIZE - 1);
		size_t page_cnt = min((size_t)PAGE_SIZE - page_ofs, count);
		char *page_data = (char *)page_address(fw_priv->pages[page_nr]);
		if (read)
			memcpy(buffer, page_data + page_ofs, page_cnt);
		else
			memcpy(page_data + page_ofs, buffer, page_cnt);
		buffer += page_cnt;
		offset += (loff_t)page_cnt;
		count -= page_cnt;
	}
}

static ssize_t firmware_data_read(struct file *filp, struct kobject *kobj, struct bin_attribute *bin_attr,
				  char *buffer, loff_t offset, size_t count)
{
	struct fw_sysfs *fw_sysfs = to_fw_sysfs(kobj_to_dev(kobj));
	struct fw_priv *fw_priv;
	ssize_t ret_count;

	mutex_lock(&fw_lock);
	fw_priv = fw_sysfs->fw_priv;
	if (!fw_priv || fw_state_is_done(fw_priv)) {
		ret_count = -ENODEV;
		goto out;
	}
	if (offset < 0 || (size_t)offset > fw_priv->size) {
		ret_count = 0;
		goto out;
	}
	count = min(count, fw_priv->size - (size_t)offset);
	ret_count = (ssize_t)count;
	if (fw_priv->data && !fw_priv->is_paged_buf)
		firmware_rw_data(fw_priv, buffer, offset, count, true);
	else if (count)
		firmware_rw(fw_priv, buffer, offset, count, true);
out:
	mutex_unlock(&fw_lock);
	return ret_count;
}

/* Pages for offset+count bytes, zero-filled so gaps between writes read as zeros. */
static int fw_realloc_pages(struct fw_sysfs *fw_sysfs, loff_t min_size)
{
	int err = fw_grow_paged_buf(fw_sysfs->fw_priv, (int)(PAGE_ALIGN((unsigned long)min_size) >> PAGE_SHIFT));
	if (err)
		fw_load_abort(fw_sysfs);
	return err;
}

static ssize_t firmware_data_write(struct file *filp, struct kobject *kobj, struct bin_attribute *bin_attr,
				   char *buffer, loff_t offset, size_t count)
{
	struct fw_sysfs *fw_sysfs = to_fw_sysfs(kobj_to_dev(kobj));
	struct fw_priv *fw_priv;
	ssize_t retval;

	if (!capable(CAP_SYS_RAWIO))
		return -EPERM;
	if (offset < 0)
		return -EINVAL;

	mutex_lock(&fw_lock);
	fw_priv = fw_sysfs->fw_priv;
	if (!fw_priv || fw_state_is_done(fw_priv)) {
		retval = -ENODEV;
		goto out;
	}
	if (fw_priv->data && !fw_priv->is_paged_buf) {
		if ((size_t)offset + count > fw_priv->allocated_size) {
			retval = -ENOMEM;
			goto out;
		}
		firmware_rw_data(fw_priv, buffer, offset, count, false);
		retval = (ssize_t)count;
	} else {
		/* A paged image is limited to what a signed int of pages can describe. */
		if ((u64)offset + count > (u64)INT_MAX) {
			fw_load_abort(fw_sysfs);
			retval = -ENOMEM;
			goto out;
		}
		retval = fw_realloc_pages(fw_sysfs, offset + (loff_t)count);
		if (retval)
			goto out;
		retval = (ssize_t)count;
		firmware_rw(fw_priv, buffer, offset, count, false);
	}
	fw_priv->size = max(fw_priv->size, (size_t)offset + count);
out:
	mutex_unlock(&fw_lock);
	return retval;
}

static struct bin_attribute firmware_attr_data = {
	.attr = { .name = "data", .mode = 0644 },
	.size = 0,
	.read = firmware_data_read,
	.write = firmware_data_write,
};

static struct attribute *fw_dev_attrs[] = { &dev_attr_loading.attr, nullptr };
static struct bin_attribute *fw_dev_bin_attrs[] = { &firmware_attr_data, nullptr };
static const struct attribute_group fw_dev_attr_group = {
	.attrs = fw_dev_attrs,
	.bin_attrs = fw_dev_bin_attrs,
};
static const struct attribute_group *fw_dev_attr_groups[] = { &fw_dev_attr_group, nullptr };

/* --- requests -------------------------------------------------------------------------------- */

static struct fw_sysfs *fw_create_instance(struct firmware *firmware, const char *fw_name,
					   struct device *device, u32 opt_flags)
{
	struct fw_sysfs *fw_sysfs = (struct fw_sysfs *)kzalloc(sizeof(*fw_sysfs), GFP_KERNEL);
	if (!fw_sysfs)
		return (struct fw_sysfs *)ERR_PTR(-ENOMEM);
	fw_sysfs->nowait = !!(opt_flags & FW_OPT_NOWAIT);
	fw_sysfs->fw = firmware;
	struct device *f_dev = &fw_sysfs->dev;
	device_initialize(f_dev);
	if (dev_set_name(f_dev, "%s", fw_name)) {
		put_device(f_dev);
		return (struct fw_sysfs *)ERR_PTR(-ENOMEM);
	}
	f_dev->parent = device;
	f_dev->class_ = &firmware_class;
	f_dev->groups = fw_dev_attr_groups;
	fw_sysfs->fw_priv = (struct fw_priv *)firmware->priv;
	return fw_sysfs;
}

static int fw_sysfs_wait_timeout(struct fw_priv *fw_priv, long timeout)
{
	long ret = wait_for_completion_killable_timeout(&fw_priv->fw_st.completion, (unsigned long)timeout);
	if (ret != 0 && fw_state_is_aborted(fw_priv))
		return -ENOENT;
	if (!ret)
		return -ETIMEDOUT;
	return ret < 0 ? (int)ret : 0;
}

static int fw_load_sysfs_fallback(struct fw_sysfs *fw_sysfs, long timeout)
{
	int retval = 0;
	struct device *f_dev = &fw_sysfs->dev;
	struct fw_priv *fw_priv = fw_sysfs->fw_priv;

	/* Without a caller's buffer the image arrives in pages. */
	if (!fw_priv->data)
		fw_priv->is_paged_buf = true;

	dev_set_uevent_suppress(f_dev, true);
	retval = device_add(f_dev);
	if (retval) {
		dev_err(f_dev, "%s: device_register failed\n", __func__);
		goto err_put_dev;
	}

	mutex_lock(&fw_lock);
	if (fw_state_is_aborted(fw_priv)) {
		mutex_unlock(&fw_lock);
		retval = -EINTR;
		goto out;
	}
	list_add(&fw_priv->pending_list, &pending_fw_head);
	mutex_unlock(&fw_lock);

	if (fw_priv->need_uevent) {
		dev_set_uevent_suppress(f_dev, false);
		pr_debug("firmware: requesting %s\n", fw_priv->fw_name);
		kobject_uevent(&fw_sysfs->dev.kobj, KOBJ_ADD);
	} else {
		timeout = MAX_SCHEDULE_TIMEOUT;
	}

	retval = fw_sysfs_wait_timeout(fw_priv, timeout);
	if (retval < 0 && retval != -ENOENT) {
		mutex_lock(&fw_lock);
		fw_load_abort(fw_sysfs);
		mutex_unlock(&fw_lock);
	}

	mutex_lock(&fw_lock);
	if (fw_state_is_aborted(fw_priv)) {
		if (retval == -ERESTARTSYS)
			retval = -EINTR;
	} else if (fw_priv->is_paged_buf && !fw_priv->data) {
		retval = -ENOMEM;
	}
	mutex_unlock(&fw_lock);

out:
	/* The files refuse every access from here on. */
	mutex_lock(&fw_lock);
	fw_sysfs->fw_priv = nullptr;
	mutex_unlock(&fw_lock);
	device_del(f_dev);
err_put_dev:
	put_device(f_dev);
	return retval;
}

static int fw_load_from_user_helper(struct firmware *firmware, const char *name, struct device *device,
				    u32 opt_flags)
{
	long timeout = firmware_loading_timeout();
	int ret;

	if (opt_flags & FW_OPT_NOWAIT) {
		timeout = usermodehelper_read_lock_wait(timeout);
		if (!timeout) {
			pr_debug("firmware: %s loading timed out\n", name);
			return -EBUSY;
		}
	} else {
		ret = usermodehelper_read_trylock();
		if (ret) {
			dev_err(device, "firmware: %s will not be loaded\n", name);
			return ret;
		}
	}

	struct fw_sysfs *fw_sysfs = fw_create_instance(firmware, name, device, opt_flags);
	if (IS_ERR(fw_sysfs)) {
		ret = (int)PTR_ERR(fw_sysfs);
		goto out_unlock;
	}
	if (opt_flags & FW_OPT_UEVENT)
		((struct fw_priv *)firmware->priv)->need_uevent = true;
	ret = fw_load_sysfs_fallback(fw_sysfs, timeout);
	if (!ret)
		ret = assign_fw(firmware, device, opt_flags);
out_unlock:
	usermodehelper_read_unlock();
	return ret;
}

static bool fw_force_sysfs_fallback(u32 opt_flags)
{
	if (fw_fallback_config.force_sysfs_fallback)
		return true;
	return !!(opt_flags & FW_OPT_USERHELPER);
}

static bool fw_run_sysfs_fallback(u32 opt_flags)
{
	if (fw_fallback_config.ignore_sysfs_fallback) {
		pr_info_once("Ignoring firmware sysfs fallback due to sysctl knob\n");
		return false;
	}
	if (opt_flags & FW_OPT_NOFALLBACK)
		return false;
	/* A load without a file must be allowed by the security modules. */
	if (security_kernel_load_data(LOADING_FIRMWARE) < 0)
		return false;
	return fw_force_sysfs_fallback(opt_flags);
}

int firmware_fallback_sysfs(struct firmware *fw, const char *name, struct device *device, u32 opt_flags,
			    int ret)
{
	if (!fw_run_sysfs_fallback(opt_flags))
		return ret;
	if (!(opt_flags & FW_OPT_NO_WARN))
		dev_warn(device, "Falling back to sysfs fallback for: %s\n", name);
	else
		dev_dbg(device, "Falling back to sysfs fallback for: %s\n", name);
	return fw_load_from_user_helper(fw, name, device, opt_flags);
}

/* --- registration ------------------------------------------------------------------------------ */

static struct ctl_table firmware_config_table[] = {
	{
		.procname = "force_sysfs_fallback",
		.data = &fw_fallback_config.force_sysfs_fallback,
		.maxlen = sizeof(unsigned int),
		.mode = 0644,
		.proc_handler = proc_douintvec_minmax,
		.extra1 = SYSCTL_ZERO,
		.extra2 = SYSCTL_ONE,
	},
	{
		.procname = "ignore_sysfs_fallback",
		.data = &fw_fallback_config.ignore_sysfs_fallback,
		.maxlen = sizeof(unsigned int),
		.mode = 0644,
		.proc_handler = proc_douintvec_minmax,
		.extra1 = SYSCTL_ZERO,
		.extra2 = SYSCTL_ONE,
	},
	{}
};

static int fw_shutdown_notify(struct notifier_block *unused1, unsigned long unused2, void *unused3)
{
	/* Requests still waiting for user space would hold up the reboot. */
	kill_pending_fw_fallback_reqs(false);
	return NOTIFY_DONE;
}

static struct notifier_block fw_shutdown_nb = { .notifier_call = fw_shutdown_notify };

int register_sysfs_loader(void)
{
	int ret = class_register(&firmware_class);
	if (ret)
		return ret;
	(void)register_sysctl("kernel/firmware_config", firmware_config_table);
	return 0;
}

void unregister_sysfs_loader(void)
{
	class_unregister(&firmware_class);
}

static int __init firmware_class_init(void)
{
	fw_cache_init();
	int ret = fw_cache_register();
	if (ret)
		return ret;
	register_reboot_notifier(&fw_shutdown_nb);
	return register_sysfs_loader();
}
fs_initcall(firmware_class_init);
