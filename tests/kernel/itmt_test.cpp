/*
 * ITMT core priorities: the switch file exists only while the platform declares the feature,
 * accepts 0 and 1, rebuilds the domains with priority packing, and the per-thread priorities.
 * QEMU never declares the feature, so the platform side is played by the test.
 */
#include <quarn/ktest.h>
#include <quarn/fs.h>
#include <quarn/mount.h>
#include <quarn/err.h>
#include <quarn/string.h>
#include <quarn/cpumask.h>
#include <quarn/rcupdate.h>
#include <quarn/sched/topology.h>
#include <asm/topology.h>
#include <quarn/sysctl.h>
#include "../../kernel/sched/sched.h"
#include "../../fs/proc/internal.h"

namespace {

struct vfsmount *itmt_proc_mount(void)
{
	struct file_system_type *type = get_fs_type("proc");
	return type ? vfs_kern_mount(type, 0, "proc", nullptr) : (struct vfsmount *)ERR_PTR(-ENODEV);
}

/*
 * Reads or writes the switch through its /proc/sys file's row and handler (the file has no
 * kernel-buffer read path); the open's error when the file is absent.
 */
long itmt_file(struct vfsmount *mnt, const char *write_text, char *out, size_t size)
{
	struct file *f = file_open_root(mnt->mnt_root, mnt, "sys/kernel/sched_itmt_enabled",
					write_text ? O_WRONLY : O_RDONLY, 0);
	if (IS_ERR(f))
		return PTR_ERR(f);
	struct ctl_table *table = PROC_I(file_inode(f))->sysctl_entry;
	char kbuf[16];
	size_t len = write_text ? strlen(write_text) : sizeof(kbuf) - 1;
	loff_t pos = 0;
	if (write_text)
		memcpy(kbuf, write_text, len + 1);
	long r = table->proc_handler(table, write_text != nullptr, kbuf, &len, &pos);
	if (!r)
		r = (long)len;
	if (!write_text && r >= 0) {
		memcpy(out, kbuf, len < size ? len : size - 1);
		out[len < size ? len : size - 1] = 0;
	}
	(void)filp_close(f, nullptr);
	return r;
}

bool packing_on_cpu0(void)
{
	rcu_read_lock();
	struct sched_domain *sd = READ_ONCE(cpu_rq(0)->sd);
	bool on = sd && (sd->flags & SD_PRIORITY_PACKING);
	rcu_read_unlock();
	return on;
}

} // namespace

static void itmt_switch_file(struct ktest *t)
{
	struct vfsmount *mnt = itmt_proc_mount();
	KASSERT_TRUE(t, !IS_ERR(mnt));
	char buf[16];
	/* Not capable: no file, and packing stays off. */
	KEXPECT_EQ(t, itmt_file(mnt, nullptr, buf, sizeof(buf)), -ENOENT);
	KEXPECT_EQ(t, sysctl_sched_itmt_enabled, 0);

	KEXPECT_EQ(t, sched_set_itmt_support(), 0);
	KEXPECT_EQ(t, sched_set_itmt_support(), 0);
	KEXPECT_EQ(t, itmt_file(mnt, nullptr, buf, sizeof(buf)), 2);
	KEXPECT_STREQ(t, buf, "1\n");
	if (num_active_cpus() > 1)
		KEXPECT_TRUE(t, packing_on_cpu0());
	/* Out of range: refused, the value stays. */
	KEXPECT_EQ(t, itmt_file(mnt, "2\n", nullptr, 0), -EINVAL);
	KEXPECT_EQ(t, sysctl_sched_itmt_enabled, 1);
	KEXPECT_EQ(t, itmt_file(mnt, "0\n", nullptr, 0), 2);
	KEXPECT_EQ(t, sysctl_sched_itmt_enabled, 0);
	KEXPECT_FALSE(t, packing_on_cpu0());
	KEXPECT_EQ(t, itmt_file(mnt, "1\n", nullptr, 0), 2);

	/* Withdrawn: the file goes, packing goes. */
	sched_clear_itmt_support();
	KEXPECT_EQ(t, sysctl_sched_itmt_enabled, 0);
	KEXPECT_EQ(t, itmt_file(mnt, nullptr, buf, sizeof(buf)), -ENOENT);
	KEXPECT_FALSE(t, packing_on_cpu0());
	sched_clear_itmt_support();
	kern_unmount(mnt);
}

static void itmt_core_priorities(struct ktest *t)
{
	unsigned int threads = cpumask_weight(topology_sibling_cpumask(0));
	sched_set_itmt_core_prio(100, 0);
	unsigned int cpu, i = 1;
	for_each_cpu(cpu, topology_sibling_cpumask(0)) {
		/* A two-thread core: 200 and 100; a one-thread core: 100. */
		KEXPECT_EQ(t, arch_asym_cpu_priority((int)cpu), (int)(100 * threads / i));
		i++;
	}
	sched_set_itmt_core_prio(0, 0);
}

KTEST_SUITE(itmt, KTEST_CASE(itmt_switch_file), KTEST_CASE(itmt_core_priorities));
