/* The firmware loader: drivers ask for an image by name and get a read-only view of its bytes. */
#pragma once
#include <quarn/types.h>
#include <quarn/gfp.h>

struct device;
struct module;
struct page;

struct firmware {
	size_t size;
	const u8 *data;
	struct page **pages;
	void *priv;
};

struct builtin_fw {
	const char *name;
	void *data;
	unsigned long size;
};

[[nodiscard]] int request_firmware(const struct firmware **fw, const char *name, struct device *device);
[[nodiscard]] int firmware_request_nowarn(const struct firmware **fw, const char *name, struct device *device);
[[nodiscard]] int request_firmware_direct(const struct firmware **fw, const char *name, struct device *device);
[[nodiscard]] int request_firmware_into_buf(const struct firmware **firmware_p, const char *name,
					    struct device *device, void *buf, size_t size);
[[nodiscard]] int request_firmware_nowait(struct module *module, bool uevent, const char *name,
					  struct device *device, gfp_t gfp, void *context,
					  void (*cont)(const struct firmware *fw, void *context));
void release_firmware(const struct firmware *fw);
int firmware_request_cache(struct device *device, const char *name);

struct notifier_block;
/* Keep an image loaded (a reference held by the cache) until uncache_firmware; 0 or -errno. */
int cache_firmware(const char *name);
int uncache_firmware(const char *name);
/* The loader's system-sleep notifier: caches devices' images before sleep, drops them after. */
int fw_pm_notify(struct notifier_block *nb, unsigned long mode, void *unused);
