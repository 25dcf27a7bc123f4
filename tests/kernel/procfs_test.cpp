/*
 * The sequential-file helpers, sysctl registration and value handlers on kernel buffers,
 * proc entry creation and removal, and debugfs creation, lookup and removal.
 */
#include <quarn/ktest.h>
#include <quarn/seq_file.h>
#include <quarn/sysctl.h>
#include <quarn/proc_fs.h>
#include <quarn/debugfs.h>
#include <quarn/string.h>
#include <quarn/slab.h>
#include <quarn/stat.h>
#include <quarn/err.h>
#include <quarn/dcache.h>

namespace {

struct seq_fixture {
	char buf[64];
	struct seq_file m;
	explicit seq_fixture(size_t size)
	{
		memset(buf, '#', sizeof(buf));
		memset(&m, 0, sizeof(m));
		m.buf = buf;
		m.size = size;
	}
	bool is(const char *s) const { return m.count == strlen(s) && !memcmp(buf, s, m.count); }
};

void seq_numbers(struct ktest *t)
{
	seq_fixture f(64);
	seq_put_decimal_ll(&f.m, "", (long long)(-9223372036854775807LL - 1));
	KEXPECT_TRUE(t, f.is("-9223372036854775808"));
	seq_fixture g(64);
	seq_put_hex_ll(&g.m, nullptr, 0, 0);
	seq_put_hex_ll(&g.m, " ", 0x1f, 4);
	seq_put_decimal_ull(&g.m, ",", 42);
	seq_put_decimal_ll(&g.m, " ", -7);
	KEXPECT_TRUE(t, g.is("0 001f,42 -7"));
	seq_fixture h(64);
	seq_setwidth(&h.m, 6);
	seq_puts(&h.m, "ab");
	seq_pad(&h.m, '|');
	KEXPECT_TRUE(t, h.is("ab    |"));
}

void seq_overflow(struct ktest *t)
{
	/* A write that leaves one byte free fits; one more byte marks overflow. */
	seq_fixture f(8);
	seq_puts(&f.m, "1234567");
	KEXPECT_EQ(t, f.m.count, 7u);
	KEXPECT_FALSE(t, seq_has_overflowed(&f.m));
	seq_fixture g(8);
	seq_puts(&g.m, "12345678");
	KEXPECT_TRUE(t, seq_has_overflowed(&g.m));
	seq_fixture h(8);
	seq_printf(&h.m, "%s", "123456789");
	KEXPECT_TRUE(t, seq_has_overflowed(&h.m));
	KEXPECT_EQ(t, seq_write(&h.m, "x", 1), -1);
	/* Escaping: the listed bytes become octal escapes. */
	seq_fixture e(64);
	seq_escape(&e.m, "a b\\c", " \\");
	KEXPECT_TRUE(t, e.is("a\\040b\\134c"));
	char path[16] = "x\ny";
	char *end = mangle_path(path, path, "\n");
	KEXPECT_TRUE(t, end == nullptr); /* an escape needs room the source does not have */
}

/* Calls a handler on a kernel buffer as the /proc/sys layer does. */
long call(struct ctl_table *row, int write, const char *text, char *out = nullptr, size_t outlen = 0,
	  loff_t pos = 0)
{
	char buf[128];
	size_t len;
	if (write) {
		len = strlen(text);
		memcpy(buf, text, len + 1);
	} else {
		len = outlen;
	}
	int err = row->proc_handler(row, write, write ? buf : out, &len, &pos);
	return err ? err : (long)len;
}

int vec[2];
unsigned long ulvec[2];
unsigned int uval;
char str[8];
int lo = 1, hi = 10;

void sysctl_handlers(struct ktest *t)
{
	struct ctl_table ints = { "v", vec, sizeof(vec), 0644, nullptr, proc_dointvec };
	KEXPECT_EQ(t, call(&ints, 1, "1 2 3\n"), 4); /* the 3 is not consumed */
	KEXPECT_EQ(t, vec[0], 1);
	KEXPECT_EQ(t, vec[1], 2);
	char out[32] = {};
	KEXPECT_EQ(t, call(&ints, 0, nullptr, out, sizeof(out)), 4);
	KEXPECT_MEMEQ(t, out, "1\t2\n", 4);
	KEXPECT_EQ(t, call(&ints, 0, nullptr, out, sizeof(out), 1), 0);

	struct ctl_table mm = { "m", vec, sizeof(int), 0644, nullptr, proc_dointvec_minmax,
				nullptr, &lo, &hi };
	KEXPECT_EQ(t, call(&mm, 1, "11"), -EINVAL);
	KEXPECT_EQ(t, call(&mm, 1, "0"), -EINVAL);
	KEXPECT_EQ(t, call(&mm, 1, "10"), 2);
	KEXPECT_EQ(t, vec[0], 10);

	struct ctl_table u = { "u", &uval, sizeof(uval), 0644, nullptr, proc_douintvec };
	KEXPECT_EQ(t, call(&u, 1, "-1"), -EINVAL);
	KEXPECT_EQ(t, call(&u, 1, "4294967296"), -EINVAL);
	KEXPECT_EQ(t, call(&u, 1, "5 6"), 3);
	KEXPECT_EQ(t, uval, 5u);
	struct ctl_table u2 = { "u", vec, sizeof(vec), 0644, nullptr, proc_douintvec };
	KEXPECT_EQ(t, call(&u2, 1, "1"), -EINVAL);

	struct ctl_table ul = { "l", ulvec, sizeof(ulvec), 0644, nullptr, proc_doulongvec_minmax };
	ulvec[0] = 3;
	KEXPECT_EQ(t, call(&ul, 1, "-5 7"), 4);
	KEXPECT_EQ(t, ulvec[0], 3ul);
	KEXPECT_EQ(t, ulvec[1], 7ul);

	struct ctl_table s = { "s", str, sizeof(str), 0644, nullptr, proc_dostring };
	KEXPECT_EQ(t, call(&s, 1, "abcdefghij"), 10);
	KEXPECT_TRUE(t, !strcmp(str, "abcdefg"));
	KEXPECT_EQ(t, call(&s, 1, "ab\ncd"), 5);
	KEXPECT_TRUE(t, !strcmp(str, "ab"));
}

struct ctl_table dup_rows[] = {
	{ "procfs_ktest_row", &uval, sizeof(uval), 0644, nullptr, proc_douintvec },
	{},
};
struct ctl_table bad_rows[] = {
	{ "good", &uval, sizeof(uval), 0644, nullptr, proc_douintvec },
	{ "nodata", nullptr, sizeof(int), 0644, nullptr, proc_dointvec },
	{ "mode", &uval, sizeof(uval), 0755, nullptr, proc_douintvec },
	{ "array", vec, sizeof(vec), 0644, nullptr, proc_douintvec },
	{},
};

void sysctl_registration(struct ktest *t)
{
	struct ctl_table_header *h = register_sysctl("procfs_ktest//dir/", dup_rows);
	KEXPECT_TRUE(t, h != nullptr);
	/* A second row of that name is refused; the first stays. */
	ktest_expect_reports(t, "Call Trace", "", 3);
	KEXPECT_TRUE(t, register_sysctl("procfs_ktest/dir", dup_rows) == nullptr);
	/* Every bad row is reported, and nothing of the table is registered. */
	KEXPECT_TRUE(t, register_sysctl("procfs_ktest", bad_rows) == nullptr);
	/* A path component that names a file. */
	KEXPECT_TRUE(t, register_sysctl("procfs_ktest/dir/procfs_ktest_row", bad_rows + 4) == nullptr);
	unregister_sysctl_table(h);
	/* After the last table below them, the path's directories are gone: registering again works. */
	h = register_sysctl("procfs_ktest/dir", dup_rows);
	KEXPECT_TRUE(t, h != nullptr);
	unregister_sysctl_table(h);
	unregister_sysctl_table(nullptr);
}

int single_show(struct seq_file *m, void *v) { return 0; }

void proc_entries(struct ktest *t)
{
	struct proc_dir_entry *dir = proc_mkdir("procfs_ktest", nullptr);
	KEXPECT_TRUE(t, dir != nullptr);
	unsigned int nlink = dir->nlink;
	struct proc_dir_entry *f = proc_create_single("f", 0, dir, single_show);
	KEXPECT_TRUE(t, f != nullptr);
	KEXPECT_EQ(t, f->mode, (umode_t)(S_IFREG | 0444));
	KEXPECT_EQ(t, dir->nlink, nlink + 1);
	/* Duplicates, "." and a number directly under /proc are refused with a warning each. */
	ktest_expect_warnings(t, "fs/proc/generic.cpp", 3);
	KEXPECT_TRUE(t, proc_create_single("f", 0, dir, single_show) == nullptr);
	KEXPECT_TRUE(t, proc_mkdir(".", dir) == nullptr);
	KEXPECT_TRUE(t, proc_mkdir("123", nullptr) == nullptr);
	/* "0123" and "12a" are not numbers and are allowed. */
	struct proc_dir_entry *n = proc_mkdir("0123", dir);
	KEXPECT_TRUE(t, n != nullptr);
	KEXPECT_EQ(t, remove_proc_subtree("procfs_ktest", nullptr), 0);
	KEXPECT_EQ(t, remove_proc_subtree("procfs_ktest", nullptr), -ENOENT);
}

u32 dval = 7;

void debugfs_tree(struct ktest *t)
{
	KEXPECT_TRUE(t, debugfs_initialized());
	struct dentry *dir = debugfs_create_dir("procfs_ktest", nullptr);
	KEXPECT_FALSE(t, IS_ERR_OR_NULL(dir));
	debugfs_create_u32("value", 0644, dir, &dval);
	struct dentry *found = debugfs_lookup("value", dir);
	KEXPECT_TRUE(t, found != nullptr);
	dput(found);
	KEXPECT_TRUE(t, debugfs_create_dir("procfs_ktest", nullptr) == ERR_PTR(-EEXIST));
	debugfs_remove(dir);
	KEXPECT_TRUE(t, debugfs_lookup("procfs_ktest", nullptr) == nullptr);
}

} // namespace

KTEST_SUITE(procfs_seq, KTEST_CASE(seq_numbers), KTEST_CASE(seq_overflow));
KTEST_SUITE(procfs_sysctl, KTEST_CASE(sysctl_handlers), KTEST_CASE(sysctl_registration));
KTEST_SUITE(procfs_entries, KTEST_CASE(proc_entries), KTEST_CASE(debugfs_tree));
