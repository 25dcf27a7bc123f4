/* sysfs attribute reads through a sequential file: one show call per read stream. */
#include <quarn/ktest.h>
#include <quarn/kobject.h>
#include <quarn/sysfs.h>
#include <quarn/fs.h>
#include <quarn/mount.h>
#include <quarn/string.h>
#include <quarn/err.h>
#include "ktest_uaccess.h"

static int seq_show_calls;

static ssize_t counted_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	seq_show_calls++;
	return sysfs_emit(buf, "abcdef\n");
}

static ssize_t big_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	/* Writes past the page's last byte that the read may return. */
	memset(buf, 'x', 4096);
	return 5000;
}

static ssize_t failing_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	return -EIO;
}

static struct kobj_attribute counted_attr = __ATTR(counted, 0444, counted_show, nullptr);
static struct kobj_attribute big_attr = __ATTR(big, 0444, big_show, nullptr);
static struct kobj_attribute failing_attr = __ATTR(failing, 0444, failing_show, nullptr);

static ssize_t read_at(struct file *f, char *buf, size_t len, loff_t *pos)
{
	ktest_kernel_ds ds;
	return vfs_read(f, ktest_uptr(buf), len, pos);
}

#define SEQ_SYS "/ktest-seqsys"

static void sysfs_show_through_seq_file(struct ktest *t)
{
	struct kobject *kobj = kobject_create_and_add("ktest_seq", kernel_kobj);
	KASSERT_TRUE(t, kobj != nullptr);
	KASSERT_EQ(t, sysfs_create_file(kobj, &counted_attr.attr), 0);
	KASSERT_EQ(t, sysfs_create_file(kobj, &big_attr.attr), 0);
	KASSERT_EQ(t, sysfs_create_file(kobj, &failing_attr.attr), 0);
	(void)ksys_mkdir(SEQ_SYS, 0755);
	KASSERT_EQ(t, ksys_mount("sysfs", SEQ_SYS, "sysfs", 0, nullptr), 0L);

	struct file *f = filp_open(SEQ_SYS "/kernel/ktest_seq/counted", O_RDONLY, 0);
	KASSERT_FALSE(t, IS_ERR(f));
	/* Small reads are served from one show call. */
	char out[16] = {};
	loff_t pos = 0;
	seq_show_calls = 0;
	for (int i = 0; i < 4; i++)
		KEXPECT_EQ(t, read_at(f, out + 2 * i, 2, &pos), (ssize_t)(i < 3 ? 2 : 1));
	KEXPECT_STREQ(t, out, "abcdef\n");
	KEXPECT_EQ(t, read_at(f, out, 2, &pos), (ssize_t)0);
	KEXPECT_EQ(t, seq_show_calls, 1);
	/* A read elsewhere than where the last one ended shows again. */
	loff_t other = 2;
	memset(out, 0, sizeof(out));
	KEXPECT_EQ(t, read_at(f, out, sizeof(out) - 1, &other), (ssize_t)5);
	KEXPECT_STREQ(t, out, "cdef\n");
	KEXPECT_EQ(t, seq_show_calls, 2);
	fput(f);

	/* An oversized show reads as 4095 bytes; a failing one gives its error. */
	f = filp_open(SEQ_SYS "/kernel/ktest_seq/big", O_RDONLY, 0);
	KASSERT_FALSE(t, IS_ERR(f));
	static char page[8192];
	pos = 0;
	KEXPECT_EQ(t, read_at(f, page, sizeof(page), &pos), (ssize_t)4095);
	fput(f);
	f = filp_open(SEQ_SYS "/kernel/ktest_seq/failing", O_RDONLY, 0);
	KASSERT_FALSE(t, IS_ERR(f));
	pos = 0;
	KEXPECT_EQ(t, read_at(f, page, 16, &pos), (ssize_t)-EIO);
	fput(f);

	KEXPECT_EQ(t, ksys_umount(SEQ_SYS, MNT_DETACH), 0L);
	kobject_put(kobj);
}

KTEST_SUITE(sysfs_seq, KTEST_CASE(sysfs_show_through_seq_file));
