/* The firmware loader against files of the root file system, and the search path parameter. */
#include <quarn/ktest.h>
#include <quarn/firmware.h>
#include <quarn/fs.h>
#include <quarn/err.h>
#include <quarn/string.h>
#include <quarn/completion.h>
#include <quarn/kthread.h>
#include <quarn/delay.h>
#include <quarn/mount.h>
#include <quarn/cred.h>
#include <quarn/capability.h>
#include <quarn/slab.h>
#include "ktest_uaccess.h"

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

static struct {
	struct completion done;
	const struct firmware *fw;
} async_result;

static void async_cont(const struct firmware *fw, void *context)
{
	async_result.fw = fw;
	complete(&async_result.done);
}

static void firmware_from_files(struct ktest *t)
{
	(void)ksys_mkdir("/lib", 0755);
	(void)ksys_mkdir("/lib/firmware", 0755);
	static const char image[] = "ktest firmware image";
	KASSERT_EQ(t, write_file("/lib/firmware/ktest-fw.bin", image, sizeof(image)), 0L);

	const struct firmware *fw = nullptr, *fw2 = nullptr;
	KASSERT_EQ(t, request_firmware(&fw, "ktest-fw.bin", nullptr), 0);
	KEXPECT_EQ(t, fw->size, sizeof(image));
	KEXPECT_MEMEQ(t, fw->data, image, sizeof(image));
	/* A second request while the first is held shares the same load. */
	KASSERT_EQ(t, request_firmware(&fw2, "ktest-fw.bin", nullptr), 0);
	KEXPECT_EQ(t, fw2->data, fw->data);
	release_firmware(fw2);
	release_firmware(fw);

	/* Missing images: an error and a null result, without a warning for the direct form. */
	fw = (const struct firmware *)0x1;
	KEXPECT_EQ(t, request_firmware_direct(&fw, "ktest-missing.bin", nullptr), -ENOENT);
	KEXPECT_EQ(t, fw, (const struct firmware *)nullptr);
	KEXPECT_EQ(t, request_firmware(&fw, "", nullptr), -EINVAL);

	/* Into a caller's buffer: never shared; too small a buffer fails. */
	char buf[64];
	KASSERT_EQ(t, request_firmware_into_buf(&fw, "ktest-fw.bin", nullptr, buf, sizeof(buf)), 0);
	KEXPECT_EQ(t, (const void *)fw->data, (const void *)buf);
	KEXPECT_MEMEQ(t, buf, image, sizeof(image));
	release_firmware(fw);
	KEXPECT_LT(t, request_firmware_into_buf(&fw, "ktest-fw.bin", nullptr, buf, 4), 0);

	/* Asynchronous requests call back with the image. */
	init_completion(&async_result.done);
	KASSERT_EQ(t, request_firmware_nowait(nullptr, true, "ktest-fw.bin", nullptr, GFP_KERNEL, nullptr, async_cont), 0);
	wait_for_completion(&async_result.done);
	KASSERT_TRUE(t, async_result.fw != nullptr);
	KEXPECT_EQ(t, async_result.fw->size, sizeof(image));
	release_firmware(async_result.fw);
	(void)ksys_unlink("/lib/firmware/ktest-fw.bin");
}

/* --- the sysfs fallback, driven through its files as a user-space agent would ------------------ */

static long write_at(const char *path, const void *data, size_t len, loff_t pos)
{
	struct file *f = filp_open(path, O_WRONLY, 0);
	if (IS_ERR(f))
		return PTR_ERR(f);
	ssize_t n;
	{
		ktest_kernel_ds ds;
		n = vfs_write(f, ktest_uptr((const char *)data), len, &pos);
	}
	fput(f);
	return n;
}

/* Pseudo-file reads go through the user-copy path, as a program's would. */
static ssize_t file_read(struct file *f, void *buf, size_t len, loff_t *pos)
{
	ktest_kernel_ds ds;
	return vfs_read(f, ktest_uptr((char *)buf), len, pos);
}

static long write_str(const char *path, const char *text)
{
	return write_at(path, text, strlen(text), 0);
}

static long read_str(const char *path, char *buf, size_t size)
{
	struct file *f = filp_open(path, O_RDONLY, 0);
	if (IS_ERR(f))
		return PTR_ERR(f);
	loff_t pos = 0;
	ssize_t n = file_read(f, buf, size - 1, &pos);
	fput(f);
	buf[n > 0 ? n : 0] = '\0';
	return n;
}

struct fb_request {
	const char *name;
	struct completion done;
	int ret;
	size_t size;
	u8 head[128];
};

static int fb_requester(void *data)
{
	struct fb_request *r = (struct fb_request *)data;
	const struct firmware *fw = nullptr;
	r->ret = request_firmware(&fw, r->name, nullptr);
	if (!r->ret) {
		r->size = fw->size;
		memcpy(r->head, fw->data, min(fw->size, sizeof(r->head)));
		release_firmware(fw);
	}
	complete(&r->done);
	return 0;
}

/* Starts a request in its own thread and waits until its fallback device shows its files. */
static void fb_start(struct fb_request *r, const char *name, const char *loading_path)
{
	memset(r, 0, sizeof(*r));
	r->name = name;
	init_completion(&r->done);
	(void)kthread_run(fb_requester, r, "ktest-fwreq");
	while (loading_path) {
		struct file *f = filp_open(loading_path, O_RDONLY, 0);
		if (!IS_ERR(f)) {
			fput(f);
			return;
		}
		msleep(1);
	}
}

#define FB_SYS "/ktest-fwsys"
#define FB_DIR FB_SYS "/class/firmware/ktest!fb.bin"
#define FB_FORCE "/ktest-fwproc/sys/kernel/firmware_config/force_sysfs_fallback"

static void firmware_sysfs_fallback(struct ktest *t)
{
	(void)ksys_mkdir(FB_SYS, 0755);
	(void)ksys_mkdir("/ktest-fwproc", 0755);
	KASSERT_EQ(t, ksys_mount("sysfs", FB_SYS, "sysfs", 0, nullptr), 0L);
	KASSERT_EQ(t, ksys_mount("proc", "/ktest-fwproc", "proc", 0, nullptr), 0L);
	char buf[256];

	/* The timeout file: a negative value is stored as 0. */
	KEXPECT_EQ(t, read_str(FB_SYS "/class/firmware/timeout", buf, sizeof(buf)), 3L);
	KEXPECT_STREQ(t, buf, "60\n");
	KEXPECT_EQ(t, write_str(FB_SYS "/class/firmware/timeout", "-5"), 2L);
	KEXPECT_EQ(t, read_str(FB_SYS "/class/firmware/timeout", buf, sizeof(buf)), 2L);
	KEXPECT_STREQ(t, buf, "0\n");
	KEXPECT_EQ(t, write_str(FB_SYS "/class/firmware/timeout", "60"), 2L);
	KEXPECT_EQ(t, write_str(FB_FORCE, "2"), (long)-EINVAL);

	/* Off by default: the file search's error stands and no device appears. */
	const struct firmware *fw = nullptr;
	KEXPECT_EQ(t, request_firmware(&fw, "ktest/fb.bin", nullptr), -ENOENT);

	KASSERT_EQ(t, write_str(FB_FORCE, "1"), 1L);
	static struct fb_request r;

	/* Writing 1 again discards what was written: the image is the last 100 bytes. */
	fb_start(&r, "ktest/fb.bin", FB_DIR "/loading");
	KEXPECT_EQ(t, read_str(FB_DIR "/loading", buf, sizeof(buf)), 2L);
	KEXPECT_STREQ(t, buf, "0\n");
	KEXPECT_GT(t, read_str(FB_DIR "/uevent", buf, sizeof(buf)), 0L);
	KEXPECT_TRUE(t, strstr(buf, "FIRMWARE=ktest/fb.bin\n") != nullptr);
	KEXPECT_TRUE(t, strstr(buf, "TIMEOUT=60\n") != nullptr);
	KEXPECT_TRUE(t, strstr(buf, "ASYNC=0\n") != nullptr);
	u8 *big = (u8 *)kmalloc(2000, GFP_KERNEL);
	KASSERT_TRUE(t, big != nullptr);
	memset(big, 0xaa, 2000);
	KEXPECT_EQ(t, write_str(FB_DIR "/loading", "1"), 1L);
	KEXPECT_EQ(t, write_at(FB_DIR "/data", big, 2000, 0), 2000L);
	KEXPECT_EQ(t, read_str(FB_DIR "/loading", buf, sizeof(buf)), 2L);
	KEXPECT_STREQ(t, buf, "1\n");
	KEXPECT_EQ(t, write_str(FB_DIR "/loading", "1"), 1L);
	u8 img[100];
	for (int i = 0; i < 100; i++)
		img[i] = (u8)i;
	/* A write past a gap: the gap reads as zeros. */
	KEXPECT_EQ(t, write_at(FB_DIR "/data", img + 50, 50, 50), 50L);
	{
		struct file *f = filp_open(FB_DIR "/data", O_RDONLY, 0);
		KASSERT_FALSE(t, IS_ERR(f));
		loff_t pos = 0;
		KEXPECT_EQ(t, file_read(f, big, 2000, &pos), (ssize_t)100);
		KEXPECT_EQ(t, big[0], 0);
		KEXPECT_EQ(t, big[99], 99);
		pos = 5000;
		KEXPECT_EQ(t, file_read(f, big, 10, &pos), (ssize_t)0);
		fput(f);
	}
	KEXPECT_EQ(t, write_at(FB_DIR "/data", img, 50, 0), 50L);
	KEXPECT_EQ(t, write_str(FB_DIR "/loading", "0"), 1L);
	wait_for_completion(&r.done);
	KEXPECT_EQ(t, r.ret, 0);
	KEXPECT_EQ(t, r.size, (size_t)100);
	KEXPECT_MEMEQ(t, r.head, img, 100);
	kfree(big);

	/* 0 before any 1 is unexpected and aborts the request; so does -1. */
	static const char *const aborts[] = { "0", "-1", "7" };
	for (const char *v : aborts) {
		fb_start(&r, "ktest/fb.bin", FB_DIR "/loading");
		KEXPECT_EQ(t, write_str(FB_DIR "/loading", v), (long)strlen(v));
		wait_for_completion(&r.done);
		KEXPECT_EQ(t, r.ret, -ENOENT);
	}

	/* Data writes need the raw-I/O capability. */
	fb_start(&r, "ktest/fb.bin", FB_DIR "/loading");
	KEXPECT_EQ(t, write_str(FB_DIR "/loading", "1"), 1L);
	{
		struct cred *c = prepare_creds();
		KASSERT_TRUE(t, c != nullptr);
		cap_lower(c->cap_effective, CAP_SYS_RAWIO);
		const struct cred *old = override_creds(c);
		KEXPECT_EQ(t, write_at(FB_DIR "/data", img, 10, 0), (long)-EPERM);
		revert_creds(old);
		put_cred(c);
	}
	KEXPECT_EQ(t, write_str(FB_DIR "/loading", "-1"), 2L);
	wait_for_completion(&r.done);
	KEXPECT_EQ(t, r.ret, -ENOENT);

	/* Nobody answers an announced request: it times out. */
	KEXPECT_EQ(t, write_str(FB_SYS "/class/firmware/timeout", "1"), 1L);
	fb_start(&r, "ktest/fb.bin", nullptr);
	wait_for_completion(&r.done);
	KEXPECT_EQ(t, r.ret, -ETIMEDOUT);
	KEXPECT_EQ(t, write_str(FB_SYS "/class/firmware/timeout", "60"), 2L);

	KEXPECT_EQ(t, write_str(FB_FORCE, "0"), 1L);
	KEXPECT_EQ(t, ksys_umount("/ktest-fwproc", MNT_DETACH), 0L);
	KEXPECT_EQ(t, ksys_umount(FB_SYS, MNT_DETACH), 0L);
}

KTEST_SUITE(firmware, KTEST_CASE(firmware_from_files), KTEST_CASE(firmware_sysfs_fallback));
