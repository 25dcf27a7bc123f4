/*
 * Benchmarks of tmpfs: creating and unlinking a file (open with O_CREAT, close, unlink) in a
 * tmpfs of the suite's own, per file.
 */
#include <quarn/kbench.h>
#include <quarn/kernel.h>
#include <quarn/fs.h>
#include <quarn/mount.h>
#include <quarn/string.h>
#include "../../fs/internal.h"

namespace {

char bench_dir[48];

void create_unlink_op(void *arg, unsigned long i)
{
	char p[80];
	snprintf(p, sizeof(p), "%s/f%lu", bench_dir, i);
	long fd = ksys_open(p, O_CREAT | O_WRONLY | O_EXCL, 0644);
	if (fd >= 0)
		(void)ksys_close((unsigned int)fd);
	(void)ksys_unlink(p);
}

void tmpfs_suite(struct kbench *b)
{
	static int seq;
	snprintf(bench_dir, sizeof(bench_dir), "/kbench_tmpfs_%d", ++seq);
	if (ksys_mkdir(bench_dir, 0755) ||
	    ksys_mount("none", bench_dir, "tmpfs", 0, (void *)"size=16m,nr_inodes=4096")) {
		kbench_fail(b, "create_unlink", "no tmpfs to measure");
		return;
	}
	struct kbench_op op = { .name = "create_unlink", .fn = create_unlink_op, .n = 1000 };
	kbench_run(b, &op);
}

} // namespace

KBENCH_SUITE(tmpfs, tmpfs_suite);
