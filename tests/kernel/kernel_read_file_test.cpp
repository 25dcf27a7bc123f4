/* Whole files read for the kernel: sizes, limits, writers held off, the caller's own buffer. */
#include <quarn/ktest.h>
#include <quarn/fs.h>
#include <quarn/file.h>
#include <quarn/binfmts.h>
#include <quarn/security.h>
#include <quarn/vmalloc.h>
#include <quarn/string.h>
#include <quarn/err.h>

static const char krf_text[] = "seventeen bytes!";

static void krf_make(struct ktest *t, const char *path, const char *text, size_t len)
{
	struct file *f = filp_open(path, O_CREAT | O_WRONLY | O_TRUNC, 0644);
	KASSERT_FALSE(t, IS_ERR(f));
	loff_t pos = 0;
	if (len)
		KEXPECT_EQ(t, kernel_write(f, text, len, &pos), (ssize_t)len);
	fput(f);
	flush_delayed_fput();
}

static void reads_whole_files(struct ktest *t)
{
	krf_make(t, "/krf_full", krf_text, sizeof(krf_text) - 1);
	void *buf = nullptr;
	loff_t size = 0;
	KASSERT_EQ(t, kernel_read_file_from_path("/krf_full", &buf, &size, 0, READING_FIRMWARE), 0);
	KEXPECT_EQ(t, size, (loff_t)(sizeof(krf_text) - 1));
	KEXPECT_MEMEQ(t, buf, krf_text, sizeof(krf_text) - 1);
	vfree(buf);

	/* A limit below the size, an empty file, no path at all. */
	buf = nullptr;
	KEXPECT_EQ(t, kernel_read_file_from_path("/krf_full", &buf, &size, 8, READING_FIRMWARE), -EFBIG);
	KEXPECT_TRUE(t, buf == nullptr);
	krf_make(t, "/krf_empty", "", 0);
	KEXPECT_EQ(t, kernel_read_file_from_path("/krf_empty", &buf, &size, 0, READING_UNKNOWN), -EINVAL);
	KEXPECT_EQ(t, kernel_read_file_from_path("", &buf, &size, 0, READING_UNKNOWN), -EINVAL);
	KEXPECT_EQ(t, kernel_read_file_from_path(nullptr, &buf, &size, 0, READING_UNKNOWN), -EINVAL);
	KEXPECT_EQ(t, kernel_read_file_from_path("/krf_missing", &buf, &size, 0, READING_UNKNOWN), -ENOENT);
	KEXPECT_EQ(t, kernel_read_file_from_path("/", &buf, &size, 0, READING_UNKNOWN), -EINVAL);

	/* The caller's buffer: filled in place, its size the limit. */
	char mine[32] = {};
	void *p = mine;
	KEXPECT_EQ(t, kernel_read_file_from_path("/krf_full", &p, &size, sizeof(mine),
						 READING_FIRMWARE_PREALLOC_BUFFER), 0);
	KEXPECT_TRUE(t, p == mine);
	KEXPECT_MEMEQ(t, mine, krf_text, sizeof(krf_text) - 1);
	KEXPECT_EQ(t, kernel_read_file_from_path("/krf_full", &p, &size, 4,
						 READING_FIRMWARE_PREALLOC_BUFFER), -EFBIG);
	KEXPECT_TRUE(t, p == mine);

	/* A file open for writing is refused; once closed it reads again. */
	struct file *w = filp_open("/krf_full", O_WRONLY, 0);
	KASSERT_FALSE(t, IS_ERR(w));
	buf = nullptr;
	KEXPECT_EQ(t, kernel_read_file_from_path("/krf_full", &buf, &size, 0, READING_FIRMWARE), -ETXTBSY);
	fput(w);
	flush_delayed_fput(); /* a kernel thread's last close runs from deferred work */
	KEXPECT_EQ(t, kernel_read_file_from_path("/krf_full", &buf, &size, 0, READING_FIRMWARE), 0);
	vfree(buf);
	KEXPECT_EQ(t, kernel_read_file_from_fd(9999, &buf, &size, 0, READING_UNKNOWN), -EBADF);
}

KTEST_SUITE(kernel_read_file, KTEST_CASE(reads_whole_files));
