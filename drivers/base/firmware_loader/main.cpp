/*
 * The firmware loader: images by name from the table linked into the kernel (empty), then from
 * the firmware directories of the root file system. Concurrent requests for one name share one
 * load. Images that devices loaded are cached before system sleep (the cache holds a reference
 * on each record, so requests while resuming share it without touching a file system) and
 * dropped 10 seconds after resume. Lock order: fw_lock before the cache's name lock; the
 * cache's lock is a spin lock that nothing sleeps under.
 */
#define MODULE_PARAM_PREFIX "firmware_class."
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/firmware.h>
#include <quarn/device.h>
#include <quarn/fs.h>
#include <quarn/slab.h>
#include <quarn/vmalloc.h>
#include <quarn/string.h>
#include <quarn/err.h>
#include <quarn/printk.h>
#include <quarn/kref.h>
#include <quarn/completion.h>
#include <quarn/workqueue.h>
#include <quarn/utsname.h>
#include <quarn/moduleparam.h>
#include <quarn/mutex.h>
#include <quarn/gfp.h>
#include <quarn/async.h>
#include <quarn/notifier.h>
#include <quarn/suspend.h>
#include <quarn/syscore_ops.h>
#include <quarn/kobject.h>
#include <quarn/jiffies.h>

#include "firmware.h"

enum { FW_LOADER_NO_CACHE = 0, FW_LOADER_START_CACHE = 1 };

static struct firmware_cache {
	spinlock_t lock;         /* guards head and the last reference drop */
	struct list_head head;   /* fw_priv records, newest first */
	int state;               /* FW_LOADER_START_CACHE while caching for sleep; fw_lock */
	spinlock_t name_lock;    /* guards fw_names */
	struct list_head fw_names; /* fw_cache_entry: names cached for sleep, each once */
	struct delayed_work work;  /* drops the cache after resume */
	struct notifier_block pm_notify;
} fw_cache = {
	.lock = __SPIN_LOCK_UNLOCKED(fw_cache.lock),
	.head = LIST_HEAD_INIT(fw_cache.head),
	.state = FW_LOADER_NO_CACHE,
	.name_lock = __SPIN_LOCK_UNLOCKED(fw_cache.name_lock),
	.fw_names = LIST_HEAD_INIT(fw_cache.fw_names),
};

struct fw_cache_entry {
	struct list_head list;
	const char *name;
};

/* Attached to a device for each image it loaded with caching allowed. */
struct fw_name_devm {
	unsigned long magic;
	const char *name;
};

static ASYNC_DOMAIN_EXCLUSIVE(fw_cache_domain);

DEFINE_MUTEX(fw_lock);

/* The table of images linked into the kernel: none. */
static const struct builtin_fw builtin_fw_table[] = { { nullptr, nullptr, 0 } };

static char fw_path_para[256];
module_param_string(path, fw_path_para, sizeof(fw_path_para), 0644);

void __fw_state_set_final(struct fw_priv *fw_priv, enum fw_status status)
{
	if (fw_state_is_done(fw_priv) || fw_state_is_aborted(fw_priv))
		return;
	fw_priv->fw_st.status = status;
	list_del_init(&fw_priv->pending_list);
	complete_all(&fw_priv->fw_st.completion);
}

static void fw_state_done(struct fw_priv *fw_priv, enum fw_status status)
{
	mutex_lock(&fw_lock);
	__fw_state_set_final(fw_priv, status);
	mutex_unlock(&fw_lock);
}

void fw_free_paged_buf(struct fw_priv *fw_priv)
{
	if (!fw_priv->pages)
		return;
	vunmap(fw_priv->data);
	fw_priv->data = nullptr;
	for (int i = 0; i < fw_priv->nr_pages; i++)
		__free_page(fw_priv->pages[i]);
	kvfree(fw_priv->pages);
	fw_priv->pages = nullptr;
	fw_priv->nr_pages = 0;
	fw_priv->page_array_size = 0;
}

/* Grows the page list to at least pages_needed zeroed pages; 0 or -ENOMEM. */
int fw_grow_paged_buf(struct fw_priv *fw_priv, int pages_needed)
{
	if (fw_priv->page_array_size < pages_needed) {
		int new_array_size = max(pages_needed, fw_priv->page_array_size * 2);
		struct page **new_pages = (struct page **)kvmalloc_array((size_t)new_array_size, sizeof(void *),
									 GFP_KERNEL);
		if (!new_pages)
			return -ENOMEM;
		if (fw_priv->pages)
			memcpy(new_pages, fw_priv->pages, (size_t)fw_priv->page_array_size * sizeof(void *));
		memset(&new_pages[fw_priv->page_array_size], 0,
		       sizeof(void *) * (size_t)(new_array_size - fw_priv->page_array_size));
		kvfree(fw_priv->pages);
		fw_priv->pages = new_pages;
		fw_priv->page_array_size = new_array_size;
	}
	while (fw_priv->nr_pages < pages_needed) {
		struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);
		if (!page)
			return -ENOMEM;
		fw_priv->pages[fw_priv->nr_pages++] = page;
	}
	return 0;
}

/* Maps the pages of a paged load into one contiguous view in fw_priv->data. */
int fw_map_paged_buf(struct fw_priv *fw_priv)
{
	if (!fw_priv->pages)
		return 0;
	vunmap(fw_priv->data);
	fw_priv->data = vmap(fw_priv->pages, (unsigned int)fw_priv->nr_pages, 0, PAGE_KERNEL);
	return fw_priv->data ? 0 : -ENOMEM;
}

static bool fw_get_builtin_firmware(struct firmware *fw, const char *name, void *buf, size_t size)
{
	for (const struct builtin_fw *b = builtin_fw_table; b->name; b++) {
		if (strcmp(name, b->name) == 0) {
			if (buf && b->size > size)
				continue;
			fw->size = b->size;
			fw->data = (const u8 *)b->data;
			if (buf)
				memcpy(buf, b->data, b->size);
			return true;
		}
	}
	return false;
}

static void free_fw_priv_locked_release(struct kref *ref)
{
	struct fw_priv *fw_priv = container_of(ref, struct fw_priv, ref);
	list_del(&fw_priv->list);
	spin_unlock(&fw_cache.lock);
	if (fw_priv->is_paged_buf)
		fw_free_paged_buf(fw_priv);
	else if (!fw_priv->allocated_size)
		vfree(fw_priv->data);
	kfree_const(fw_priv->fw_name);
	kfree(fw_priv);
}

static void free_fw_priv(struct fw_priv *fw_priv)
{
	spin_lock(&fw_cache.lock);
	if (!kref_put(&fw_priv->ref, free_fw_priv_locked_release))
		spin_unlock(&fw_cache.lock);
}

/* A new record, or an existing one of the same name (1: the caller waits for its load). */
static int alloc_lookup_fw_priv(const char *fw_name, void *dbuf, size_t size, u32 opt_flags,
				struct fw_priv **fw_priv)
{
	struct fw_priv *tmp;
	spin_lock(&fw_cache.lock);
	if (!(opt_flags & FW_OPT_NOCACHE)) {
		list_for_each_entry(tmp, &fw_cache.head, list) {
			if (!strcmp(tmp->fw_name, fw_name)) {
				kref_get(&tmp->ref);
				spin_unlock(&fw_cache.lock);
				*fw_priv = tmp;
				pr_debug("firmware_class: batched request - sharing the same struct fw_priv and lookup for multiple requests\n");
				return 1;
			}
		}
	}
	tmp = (struct fw_priv *)kzalloc(sizeof(*tmp), GFP_ATOMIC);
	if (tmp) {
		tmp->fw_name = kstrdup_const(fw_name, GFP_ATOMIC);
		if (!tmp->fw_name) {
			kfree(tmp);
			tmp = nullptr;
		}
	}
	if (tmp) {
		kref_init(&tmp->ref);
		init_completion(&tmp->fw_st.completion);
		tmp->fw_st.status = FW_STATUS_UNKNOWN;
		tmp->data = dbuf;
		tmp->allocated_size = size;
		INIT_LIST_HEAD(&tmp->list);
		INIT_LIST_HEAD(&tmp->pending_list);
		if (!(opt_flags & FW_OPT_NOCACHE))
			list_add(&tmp->list, &fw_cache.head);
	}
	spin_unlock(&fw_cache.lock);
	*fw_priv = tmp;
	return tmp ? 0 : -ENOMEM;
}

/* Reads the whole file into a new buffer (or the caller's); 0, or -errno. */
static int fw_read_file(const char *path, struct fw_priv *fw_priv)
{
	struct file *file = filp_open(path, O_RDONLY, 0);
	if (IS_ERR(file))
		return (int)PTR_ERR(file);
	int ret = 0;
	loff_t size = i_size_read(file_inode(file));
	void *buf = nullptr;
	if (!S_ISREG(file_inode(file)->i_mode)) {
		ret = -EINVAL;
		goto out;
	}
	if (size <= 0) {
		ret = -EINVAL;
		goto out;
	}
	if (fw_priv->allocated_size) {
		if ((size_t)size > fw_priv->allocated_size) {
			ret = -EFBIG;
			goto out;
		}
		buf = fw_priv->data;
	} else {
		if (size > 2147483647) {
			ret = -EFBIG;
			goto out;
		}
		buf = vmalloc((unsigned long)size);
		if (!buf) {
			ret = -ENOMEM;
			goto out;
		}
	}
	{
		loff_t pos = 0;
		while (pos < size) {
			ssize_t n = kernel_read(file, (u8 *)buf + pos, (size_t)(size - pos), &pos);
			if (n < 0) {
				ret = (int)n;
				break;
			}
			if (n == 0) {
				ret = -EIO;
				break;
			}
		}
	}
	if (ret) {
		if (!fw_priv->allocated_size)
			vfree(buf);
		goto out;
	}
	fw_priv->data = buf;
	fw_priv->size = (size_t)size;
out:
	fput(file);
	return ret;
}

static int fw_get_filesystem_firmware(struct device *device, struct fw_priv *fw_priv)
{
	const char *release = init_utsname()->release;
	char versioned[2][96];
	snprintf(versioned[0], sizeof(versioned[0]), "/lib/firmware/updates/%s", release);
	snprintf(versioned[1], sizeof(versioned[1]), "/lib/firmware/%s", release);
	const char *const fw_path[] = { fw_path_para, versioned[0], "/lib/firmware/updates", versioned[1],
					"/lib/firmware" };
	char *path = (char *)kmalloc(4096, GFP_KERNEL);
	if (!path)
		return -ENOMEM;
	int rc = -ENOENT;
	for (const char *dir : fw_path) {
		if (!dir[0])
			continue;
		int len = snprintf(path, 4096, "%s/%s", dir, fw_priv->fw_name);
		if (len >= 4096) {
			rc = -ENAMETOOLONG;
			break;
		}
		rc = fw_read_file(path, fw_priv);
		if (rc) {
			if (rc != -ENOENT)
				dev_warn(device, "loading %s failed with error %d\n", path, rc);
			else
				pr_debug("loading %s failed for no such file or directory.\n", path);
			continue;
		}
		pr_debug("direct-loading %s\n", fw_priv->fw_name);
		fw_state_done(fw_priv, FW_STATUS_DONE);
		break;
	}
	kfree(path);
	return rc;
}

static void fw_set_page_data(struct fw_priv *fw_priv, struct firmware *fw)
{
	fw->priv = fw_priv;
	fw->pages = fw_priv->pages;
	fw->size = fw_priv->size;
	fw->data = (const u8 *)fw_priv->data;
}

/* --- the names a device loaded, kept for the sleep cache ------------------------------------ */

static void fw_name_devm_release(struct device *dev, void *res)
{
	struct fw_name_devm *fwn = (struct fw_name_devm *)res;
	if (fwn->magic == (unsigned long)&fw_cache)
		pr_debug("firmware_class: %s: fw_name-%s devm-%p released\n", dev_name(dev), fwn->name,
			 res);
	kfree_const(fwn->name);
}

static int fw_devm_match(struct device *dev, void *res, void *match_data)
{
	struct fw_name_devm *fwn = (struct fw_name_devm *)res;
	return fwn->magic == (unsigned long)&fw_cache && !strcmp(fwn->name, (const char *)match_data);
}

static bool fw_find_devm_name(struct device *dev, const char *name)
{
	return devres_find(dev, fw_name_devm_release, fw_devm_match, (void *)name) != nullptr;
}

static bool fw_cache_is_setup(struct device *dev, const char *name)
{
	return fw_find_devm_name(dev, name);
}

/* 1 when the device already has the name, 0 when added, -ENOMEM. */
static int fw_add_devm_name(struct device *dev, const char *name)
{
	if (fw_find_devm_name(dev, name))
		return 1;
	struct fw_name_devm *fwn = (struct fw_name_devm *)devres_alloc(fw_name_devm_release,
								      sizeof(*fwn), GFP_KERNEL);
	if (!fwn)
		return -ENOMEM;
	fwn->name = kstrdup_const(name, GFP_KERNEL);
	if (!fwn->name) {
		devres_free(fwn);
		return -ENOMEM;
	}
	fwn->magic = (unsigned long)&fw_cache;
	devres_add(dev, fwn);
	return 0;
}

static struct fw_cache_entry *alloc_fw_cache_entry(const char *name)
{
	struct fw_cache_entry *fce = (struct fw_cache_entry *)kzalloc(sizeof(*fce), GFP_ATOMIC);
	if (!fce)
		return nullptr;
	fce->name = kstrdup_const(name, GFP_ATOMIC);
	if (!fce->name) {
		kfree(fce);
		return nullptr;
	}
	return fce;
}

static void free_fw_cache_entry(struct fw_cache_entry *fce)
{
	kfree_const(fce->name);
	kfree(fce);
}

/* name_lock held. */
static bool __fw_entry_found(const char *name)
{
	struct fw_cache_entry *fce;
	list_for_each_entry(fce, &fw_cache.fw_names, list)
		if (!strcmp(fce->name, name))
			return true;
	return false;
}

/* Adds the name to the cached names unless there; true when added. */
static bool fw_cache_piggyback_on_request(const char *name)
{
	bool added = false;
	spin_lock(&fw_cache.name_lock);
	if (!__fw_entry_found(name)) {
		struct fw_cache_entry *fce = alloc_fw_cache_entry(name);
		if (fce) {
			list_add(&fce->list, &fw_cache.fw_names);
			added = true;
			pr_debug("firmware_class: %s: fw: %s\n", __func__, name);
		}
	}
	spin_unlock(&fw_cache.name_lock);
	return added;
}

int assign_fw(struct firmware *fw, struct device *device, u32 opt_flags)
{
	struct fw_priv *fw_priv = (struct fw_priv *)fw->priv;
	mutex_lock(&fw_lock);
	if (!fw_priv->size || fw_priv->fw_st.status == FW_STATUS_ABORTED) {
		mutex_unlock(&fw_lock);
		return -ENOENT;
	}
	if (device && (opt_flags & FW_OPT_UEVENT) && !(opt_flags & FW_OPT_NOCACHE)) {
		if (fw_add_devm_name(device, fw_priv->fw_name) < 0) {
			mutex_unlock(&fw_lock);
			return -ENOMEM;
		}
	}
	/* A load finishing while the sleep cache fills joins it. */
	if (!(opt_flags & FW_OPT_NOCACHE) && fw_cache.state == FW_LOADER_START_CACHE) {
		if (fw_cache_piggyback_on_request(fw_priv->fw_name))
			kref_get(&fw_priv->ref);
	}
	fw_set_page_data(fw_priv, fw);
	mutex_unlock(&fw_lock);
	return 0;
}

static void fw_abort_batch_reqs(struct firmware *fw)
{
	if (!fw || !fw->priv)
		return;
	fw_state_done((struct fw_priv *)fw->priv, FW_STATUS_ABORTED);
}

static int _request_firmware(const struct firmware **firmware_p, const char *name, struct device *device,
			     void *buf, size_t size, u32 opt_flags)
{
	struct firmware *fw = nullptr;
	int ret;
	if (!firmware_p)
		return -EINVAL;
	if (!name || name[0] == '\0') {
		ret = -EINVAL;
		goto out;
	}
	fw = (struct firmware *)kzalloc(sizeof(*fw), GFP_KERNEL);
	if (!fw) {
		dev_err(device, "%s: kmalloc(struct firmware) failed\n", "_request_firmware_prepare");
		ret = -ENOMEM;
		goto out;
	}
	if (fw_get_builtin_firmware(fw, name, buf, size)) {
		pr_debug("using built-in %s\n", name);
		ret = 0;
		goto out;
	}
	{
		struct fw_priv *fw_priv;
		ret = alloc_lookup_fw_priv(name, buf, size, opt_flags, &fw_priv);
		if (ret < 0)
			goto out;
		fw->priv = fw_priv;
		if (ret > 0) {
			/* Another request loads this name: wait for its result. */
			ret = wait_for_completion_killable(&fw_priv->fw_st.completion);
			if (!ret && fw_priv->fw_st.status == FW_STATUS_ABORTED)
				ret = -ENOENT;
			if (!ret)
				fw_set_page_data(fw_priv, fw);
			goto out;
		}
	}
	ret = fw_get_filesystem_firmware(device, (struct fw_priv *)fw->priv);
	if (ret) {
		if (!(opt_flags & FW_OPT_NO_WARN))
			dev_warn(device, "Direct firmware load for %s failed with error %d\n", name, ret);
		ret = firmware_fallback_sysfs(fw, name, device, opt_flags, ret);
	} else {
		ret = assign_fw(fw, device, opt_flags);
	}
out:
	if (ret < 0) {
		fw_abort_batch_reqs(fw);
		release_firmware(fw);
		fw = nullptr;
	}
	*firmware_p = fw;
	return ret;
}

int request_firmware(const struct firmware **firmware_p, const char *name, struct device *device)
{
	return _request_firmware(firmware_p, name, device, nullptr, 0, FW_OPT_UEVENT);
}

int firmware_request_nowarn(const struct firmware **firmware, const char *name, struct device *device)
{
	return _request_firmware(firmware, name, device, nullptr, 0, FW_OPT_UEVENT | FW_OPT_NO_WARN);
}

int request_firmware_direct(const struct firmware **firmware_p, const char *name, struct device *device)
{
	return _request_firmware(firmware_p, name, device, nullptr, 0,
				 FW_OPT_UEVENT | FW_OPT_NO_WARN | FW_OPT_NOFALLBACK);
}

int request_firmware_into_buf(const struct firmware **firmware_p, const char *name, struct device *device,
			      void *buf, size_t size)
{
	/* An image the device caches for sleep is shared, never loaded into a private buffer. */
	if (device && fw_cache_is_setup(device, name))
		return -EOPNOTSUPP;
	return _request_firmware(firmware_p, name, device, buf, size, FW_OPT_UEVENT | FW_OPT_NOCACHE);
}

void release_firmware(const struct firmware *fw)
{
	if (!fw)
		return;
	if (fw->priv)
		free_fw_priv((struct fw_priv *)fw->priv);
	kfree(fw);
}

int firmware_request_cache(struct device *device, const char *name)
{
	mutex_lock(&fw_lock);
	int ret = fw_add_devm_name(device, name);
	mutex_unlock(&fw_lock);
	return ret < 0 ? ret : 0;
}

/* --- caching across system sleep ------------------------------------------------------------ */

static struct fw_priv *lookup_fw_priv(const char *name)
{
	struct fw_priv *tmp;
	spin_lock(&fw_cache.lock);
	list_for_each_entry(tmp, &fw_cache.head, list) {
		if (!strcmp(tmp->fw_name, name)) {
			spin_unlock(&fw_cache.lock);
			return tmp;
		}
	}
	spin_unlock(&fw_cache.lock);
	return nullptr;
}

int cache_firmware(const char *fw_name)
{
	const struct firmware *fw;
	int ret = request_firmware(&fw, fw_name, nullptr);
	/* The record's reference stays with the cache; only the result goes. */
	if (!ret)
		kfree(fw);
	return ret;
}

int uncache_firmware(const char *fw_name)
{
	struct firmware fw = {};
	if (fw_get_builtin_firmware(&fw, fw_name, nullptr, 0))
		return 0;
	struct fw_priv *fw_priv = lookup_fw_priv(fw_name);
	if (!fw_priv)
		return -EINVAL;
	free_fw_priv(fw_priv);
	return 0;
}

static void __async_dev_cache_fw_image(void *data, async_cookie_t)
{
	struct fw_cache_entry *fce = (struct fw_cache_entry *)data;
	if (cache_firmware(fce->name)) {
		spin_lock(&fw_cache.name_lock);
		list_del(&fce->list);
		spin_unlock(&fw_cache.name_lock);
		free_fw_cache_entry(fce);
	}
}

static int dev_collect_fw_name(struct device *dev, void *res, void *data)
{
	struct fw_name_devm *fwn = (struct fw_name_devm *)res;
	if (fwn->magic == (unsigned long)&fw_cache) {
		struct fw_cache_entry *fce = alloc_fw_cache_entry(fwn->name);
		if (fce)
			list_add(&fce->list, (struct list_head *)data);
	}
	return 0; /* visit every record */
}

/* fw_lock held: starts caching every image the device loaded. */
static void dev_cache_fw_image(struct device *dev)
{
	LIST_HEAD(todo);
	struct fw_cache_entry *fce, *fce_next;
	(void)devres_find(dev, fw_name_devm_release, dev_collect_fw_name, &todo);
	list_for_each_entry_safe(fce, fce_next, &todo, list) {
		list_del(&fce->list);
		spin_lock(&fw_cache.name_lock);
		if (!__fw_entry_found(fce->name)) {
			list_add(&fce->list, &fw_cache.fw_names);
		} else {
			free_fw_cache_entry(fce);
			fce = nullptr;
		}
		spin_unlock(&fw_cache.name_lock);
		if (fce)
			async_schedule_domain(__async_dev_cache_fw_image, fce, &fw_cache_domain);
	}
}

static void device_cache_fw_images(void)
{
	pr_debug("%s\n", __func__);
	cancel_delayed_work_sync(&fw_cache.work);
	fw_fallback_set_cache_timeout();

	mutex_lock(&fw_lock);
	fw_cache.state = FW_LOADER_START_CACHE;
	spin_lock(&devices_kset->list_lock);
	struct kobject *k;
	list_for_each_entry(k, &devices_kset->list, entry)
		dev_cache_fw_image(container_of(k, struct device, kobj));
	spin_unlock(&devices_kset->list_lock);
	mutex_unlock(&fw_lock);

	async_synchronize_full_domain(&fw_cache_domain);
	fw_fallback_set_default_timeout();
}

static void device_uncache_fw_images(void)
{
	pr_debug("%s\n", __func__);
	spin_lock(&fw_cache.name_lock);
	while (!list_empty(&fw_cache.fw_names)) {
		struct fw_cache_entry *fce =
			list_first_entry(&fw_cache.fw_names, struct fw_cache_entry, list);
		list_del(&fce->list);
		spin_unlock(&fw_cache.name_lock);
		(void)uncache_firmware(fce->name);
		free_fw_cache_entry(fce);
		spin_lock(&fw_cache.name_lock);
	}
	spin_unlock(&fw_cache.name_lock);
}

static void device_uncache_fw_images_work(struct work_struct *)
{
	device_uncache_fw_images();
}

int fw_pm_notify(struct notifier_block *nb, unsigned long mode, void *unused)
{
	switch (mode) {
	case PM_HIBERNATION_PREPARE:
	case PM_SUSPEND_PREPARE:
	case PM_RESTORE_PREPARE:
		/* Nobody answers a request that user space was not told about while asleep. */
		kill_pending_fw_fallback_reqs(true);
		device_cache_fw_images();
		break;
	case PM_POST_SUSPEND:
	case PM_POST_HIBERNATION:
	case PM_POST_RESTORE:
		mutex_lock(&fw_lock);
		fw_cache.state = FW_LOADER_NO_CACHE;
		mutex_unlock(&fw_lock);
		queue_delayed_work(system_power_efficient_wq, &fw_cache.work,
				   msecs_to_jiffies(10 * 1000));
		break;
	}
	return 0;
}

static int fw_suspend(void)
{
	fw_cache.state = FW_LOADER_NO_CACHE;
	return 0;
}

static struct syscore_ops fw_syscore_ops = {
	.suspend = fw_suspend,
};

void fw_cache_init(void)
{
	INIT_DELAYED_WORK(&fw_cache.work, device_uncache_fw_images_work);
	fw_cache.pm_notify.notifier_call = fw_pm_notify;
}

int fw_cache_register(void)
{
	int ret = register_pm_notifier(&fw_cache.pm_notify);
	if (ret)
		return ret;
	register_syscore_ops(&fw_syscore_ops);
	return 0;
}

struct firmware_work {
	struct work_struct work;
	const char *name;
	struct device *device;
	void *context;
	void (*cont)(const struct firmware *fw, void *context);
	u32 opt_flags;
};

static void request_firmware_work_func(struct work_struct *work)
{
	struct firmware_work *fw_work = container_of(work, struct firmware_work, work);
	const struct firmware *fw;
	(void)_request_firmware(&fw, fw_work->name, fw_work->device, nullptr, 0, fw_work->opt_flags);
	fw_work->cont(fw, fw_work->context);
	put_device(fw_work->device);
	kfree_const(fw_work->name);
	kfree(fw_work);
}

int request_firmware_nowait(struct module *module, bool uevent, const char *name, struct device *device,
			    gfp_t gfp, void *context, void (*cont)(const struct firmware *fw, void *context))
{
	struct firmware_work *fw_work = (struct firmware_work *)kzalloc(sizeof(*fw_work), gfp);
	if (!fw_work)
		return -ENOMEM;
	fw_work->name = kstrdup_const(name, gfp);
	if (!fw_work->name) {
		kfree(fw_work);
		return -ENOMEM;
	}
	fw_work->device = device;
	fw_work->context = context;
	fw_work->cont = cont;
	if (!uevent && device && fw_cache_is_setup(device, name)) {
		kfree_const(fw_work->name);
		kfree(fw_work);
		return -EOPNOTSUPP;
	}
	fw_work->opt_flags = FW_OPT_NOWAIT | (uevent ? FW_OPT_UEVENT : FW_OPT_USERHELPER);
	get_device(fw_work->device);
	INIT_WORK(&fw_work->work, request_firmware_work_func);
	schedule_work(&fw_work->work);
	return 0;
}
