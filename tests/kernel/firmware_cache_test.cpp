/*
 * The firmware loader's sleep cache: images a device loaded are requested again before sleep
 * and held, so requests while resuming succeed without the files; 10 seconds after resume the
 * cache lets them go. The sleep notifier is called directly, as the sleep core would.
 */
#include <quarn/ktest.h>
#include <quarn/firmware.h>
#include <quarn/device.h>
#include <quarn/fs.h>
#include <quarn/err.h>
#include <quarn/string.h>
#include <quarn/delay.h>
#include <quarn/suspend.h>

static long write_file(const char *path, const void *data, size_t len)
{
	struct file *f = filp_open(path, O_CREAT | O_WRONLY | O_TRUNC, 0644);
	if (IS_ERR(f))
		return PTR_ERR(f);
	loff_t pos = 0;
	ssize_t n = kernel_write(f, data, len, &pos);
	fput(f);
	return n == (ssize_t)len ? 0 : -EIO;
}

static const char image_a[] = "cached firmware image A";
static const char image_b[] = "image B, cached on request";

/* A request by dev returns the expected bytes. */
static bool request_gives(struct ktest *t, struct device *dev, const char *name, const char *image,
			  size_t len)
{
	const struct firmware *fw = nullptr;
	int ret = request_firmware(&fw, name, dev);
	KEXPECT_EQ(t, ret, 0);
	if (ret)
		return false;
	bool same = fw->size == len && !memcmp(fw->data, image, len);
	KEXPECT_TRUE(t, same);
	release_firmware(fw);
	return same;
}

static void sleep_cache_serves_resume_requests(struct ktest *t)
{
	(void)ksys_mkdir("/lib", 0755);
	(void)ksys_mkdir("/lib/firmware", 0755);
	KASSERT_EQ(t, write_file("/lib/firmware/ktest-cache-a.bin", image_a, sizeof(image_a)), 0L);
	KASSERT_EQ(t, write_file("/lib/firmware/ktest-cache-b.bin", image_b, sizeof(image_b)), 0L);
	struct device *dev = root_device_register("ktest-fwcache");
	KASSERT_TRUE(t, !IS_ERR_OR_NULL(dev));

	/* A loads through the device; B is only named for caching, twice. */
	request_gives(t, dev, "ktest-cache-a.bin", image_a, sizeof(image_a));
	KEXPECT_EQ(t, firmware_request_cache(dev, "ktest-cache-b.bin"), 0);
	KEXPECT_EQ(t, firmware_request_cache(dev, "ktest-cache-b.bin"), 0);
	/* A name the device caches is never loaded into a private buffer. */
	const struct firmware *fw = nullptr;
	char buf[64];
	KEXPECT_EQ(t, request_firmware_into_buf(&fw, "ktest-cache-a.bin", dev, buf, sizeof(buf)),
		   -EOPNOTSUPP);
	KEXPECT_EQ(t, uncache_firmware("ktest-never-loaded.bin"), -EINVAL);

	/* Going to sleep: both images are loaded again and held. */
	KEXPECT_EQ(t, fw_pm_notify(nullptr, PM_SUSPEND_PREPARE, nullptr), 0);
	/* Resuming, the files are out of reach; the cache serves the requests. */
	(void)ksys_unlink("/lib/firmware/ktest-cache-a.bin");
	(void)ksys_unlink("/lib/firmware/ktest-cache-b.bin");
	request_gives(t, dev, "ktest-cache-a.bin", image_a, sizeof(image_a));
	request_gives(t, dev, "ktest-cache-b.bin", image_b, sizeof(image_b));
	KEXPECT_EQ(t, fw_pm_notify(nullptr, PM_POST_SUSPEND, nullptr), 0);
	request_gives(t, nullptr, "ktest-cache-b.bin", image_b, sizeof(image_b));

	/* After the uncache work (10 s after resume) the images are gone with their files. */
	int polls = 0;
	while (request_firmware_direct(&fw, "ktest-cache-a.bin", nullptr) == 0) {
		release_firmware(fw);
		msleep(250);
		polls++;
	}
	KEXPECT_GT(t, polls, 0);
	KEXPECT_EQ(t, request_firmware_direct(&fw, "ktest-cache-b.bin", nullptr), -ENOENT);
	KEXPECT_EQ(t, fw, (const struct firmware *)nullptr);
	root_device_unregister(dev);
}

KTEST_SUITE(firmware_cache, KTEST_CASE(sleep_cache_serves_resume_requests));
