/* The firmware loader against files of the root file system, and the search path parameter. */
#include <quarn/ktest.h>
#include <quarn/firmware.h>
#include <quarn/fs.h>
#include <quarn/err.h>
#include <quarn/string.h>
#include <quarn/completion.h>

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

KTEST_SUITE(firmware, KTEST_CASE(firmware_from_files));
