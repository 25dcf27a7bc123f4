/* /sys/kernel/slab: directories and links of new caches, the counts and the tuning files. */
#include <quarn/ktest.h>
#include <quarn/slab.h>
#include <quarn/fs.h>
#include <quarn/namei.h>
#include <quarn/mount.h>
#include <quarn/string.h>
#include <quarn/kernel.h>
#include <quarn/err.h>
#include <uapi/quarn/fcntl.h>
#include "ktest_uaccess.h"

#define SLAB_SYS "/ktest-slabsys"

static char attr_buf[4096];

/* The attribute's text, or the error of opening or reading it. */
static ssize_t read_attr(const char *cache, const char *attr)
{
	char path[128];
	snprintf(path, sizeof(path), SLAB_SYS "/kernel/slab/%s/%s", cache, attr);
	struct file *f = filp_open(path, O_RDONLY, 0);
	if (IS_ERR(f))
		return PTR_ERR(f);
	memset(attr_buf, 0, sizeof(attr_buf));
	loff_t pos = 0;
	ssize_t n;
	{
		ktest_kernel_ds ds;
		n = vfs_read(f, ktest_uptr(attr_buf), sizeof(attr_buf) - 1, &pos);
	}
	fput(f);
	return n;
}

static ssize_t write_attr(const char *cache, const char *attr, const char *text)
{
	char path[128];
	snprintf(path, sizeof(path), SLAB_SYS "/kernel/slab/%s/%s", cache, attr);
	struct file *f = filp_open(path, O_WRONLY, 0);
	if (IS_ERR(f))
		return PTR_ERR(f);
	loff_t pos = 0;
	ssize_t n;
	{
		ktest_kernel_ds ds;
		n = vfs_write(f, ktest_uptr(text), strlen(text), &pos);
	}
	fput(f);
	return n;
}

static long attr_value(const char *cache, const char *attr)
{
	if (read_attr(cache, attr) <= 0)
		return -1;
	return simple_strtol(attr_buf, nullptr, 10);
}

static void mount_sysfs(struct ktest *t)
{
	(void)ksys_mkdir(SLAB_SYS, 0755);
	KASSERT_EQ(t, ksys_mount("sysfs", SLAB_SYS, "sysfs", 0, nullptr), 0L);
}

static void umount_sysfs(struct ktest *t) { KEXPECT_EQ(t, ksys_umount(SLAB_SYS, MNT_DETACH), 0L); }

static void ktest_slab_ctor(void *p) { memset(p, 0, 8); }

/* Boot caches got directories once sysfs came up; their fixed values read back. */
static void slab_sysfs_boot_caches(struct ktest *t)
{
	mount_sysfs(t);
	KEXPECT_EQ(t, attr_value("kmalloc-64", "object_size"), 64L);
	KEXPECT_EQ(t, attr_value("kmalloc-64", "aliases"), 0L);
	KEXPECT_EQ(t, attr_value("kmalloc-64", "usersize"), 64L);
	KEXPECT_EQ(t, attr_value("kmem_cache", "aliases"), 0L); /* never a merge target */
	KEXPECT_EQ(t, attr_value("kmem_cache_node", "hwcache_align"), 1L);
	KEXPECT_EQ(t, attr_value("dma-kmalloc-64", "cache_dma"), 1L);
	KEXPECT_EQ(t, read_attr("kmalloc-64", "ctor"), (ssize_t)0);
	KEXPECT_EQ(t, read_attr("kmalloc-64", "alloc_calls"), (ssize_t)-ENOSYS);
	/* Counts: a total, then the per-node shares. */
	KEXPECT_GT(t, read_attr("kmalloc-64", "slabs"), (ssize_t)0);
	KEXPECT_TRUE(t, strstr(attr_buf, " N0=") != nullptr);
	KEXPECT_EQ(t, read_attr("kmalloc-64", "no_such_file"), (ssize_t)-ENOENT);
	umount_sysfs(t);
}

/*
 * A cache with a constructor lives under its own name; two mergeable ones share a directory
 * named by flags and size, and both names link to it. Destroying a cache removes its directory.
 */
static void slab_sysfs_names_and_aliases(struct ktest *t)
{
	mount_sysfs(t);
	struct kmem_cache *own = kmem_cache_create("ktest_slab_own", 100, 0, 0, ktest_slab_ctor);
	KASSERT_TRUE(t, own != nullptr);
	KEXPECT_EQ(t, attr_value("ktest_slab_own", "object_size"), 100L);
	/* The constructor's symbol (or its address where the image has no symbol table). */
	KEXPECT_GT(t, read_attr("ktest_slab_own", "ctor"), (ssize_t)1);
	KEXPECT_EQ(t, attr_value("ktest_slab_own", "aliases"), 0L);

	/* An odd size and the reclaim flag keep other caches out of this merge. */
	struct kmem_cache *a = kmem_cache_create("ktest_slab_m1", 1960, 0, SLAB_RECLAIM_ACCOUNT, nullptr);
	KASSERT_TRUE(t, a != nullptr);
	long base = attr_value("ktest_slab_m1", "aliases");
	KEXPECT_GE(t, base, 0L);
	struct kmem_cache *b = kmem_cache_create("ktest_slab_m2", 1960, 0, SLAB_RECLAIM_ACCOUNT, nullptr);
	KASSERT_TRUE(t, b == a);
	KEXPECT_EQ(t, attr_value("ktest_slab_m2", "aliases"), base + 1);

	char l1[64] = {}, l2[64] = {};
	KEXPECT_GT(t, ksys_readlinkat(AT_FDCWD, SLAB_SYS "/kernel/slab/ktest_slab_m1", l1, sizeof(l1) - 1), 0L);
	KEXPECT_GT(t, ksys_readlinkat(AT_FDCWD, SLAB_SYS "/kernel/slab/ktest_slab_m2", l2, sizeof(l2) - 1), 0L);
	KEXPECT_STREQ(t, l1, l2);
	char want[32];
	snprintf(want, sizeof(want), ":a-%07u", a->size);
	KEXPECT_TRUE(t, strstr(l1, want) != nullptr);

	kmem_cache_destroy(b);
	KEXPECT_EQ(t, attr_value("ktest_slab_m1", "aliases"), base);
	kmem_cache_destroy(a);
	kmem_cache_destroy(own);
	KEXPECT_EQ(t, read_attr("ktest_slab_own", "object_size"), (ssize_t)-ENOENT);
	umount_sysfs(t);
}

/* The writable files: their ranges, refusals and effects. */
static void slab_sysfs_tuning(struct ktest *t)
{
	mount_sysfs(t);
	const char *c = "ktest_slab_tune";
	struct kmem_cache *s = kmem_cache_create(c, 200, 0, 0, ktest_slab_ctor);
	KASSERT_TRUE(t, s != nullptr);

	static const struct {
		const char *attr, *text;
		ssize_t ret;
		long after; /* -1: not read back */
	} cases[] = {
		{"min_partial", "20", 2, 10},
		{"min_partial", "0", 1, 5},
		{"min_partial", "7x", -EINVAL, 5},
		{"remote_node_defrag_ratio", "150", -ERANGE, 100},
		{"remote_node_defrag_ratio", "50", 2, 50},
		{"remote_node_defrag_ratio", "-1", -EINVAL, 50},
		{"order", "99", -EINVAL, -1},
		{"order", "x", -EINVAL, -1},
		{"sanity_checks", "1", 1, 1},
		{"sanity_checks", "2", 1, 0},
		{"reclaim_account", "1", 1, 1},
		{"reclaim_account", "0", 1, 0},
		{"trace", "0", 1, 0},
		{"cpu_partial", "3", 1, 3},
		{"shrink", "1", 1, -1},
		{"shrink", "0", -EINVAL, -1},
		{"validate", "1", 1, -1},
		{"validate", "0", -EINVAL, -1},
	};
	for (const auto &tc : cases) {
		KEXPECT_EQ(t, write_attr(c, tc.attr, tc.text), tc.ret);
		if (tc.after >= 0)
			KEXPECT_EQ(t, attr_value(c, tc.attr), tc.after);
	}
	KEXPECT_EQ(t, s->remote_node_defrag_ratio, 500U);

	/* Objects in use: layout switches are refused, the counts follow. */
	void *objs[20];
	for (auto &o : objs) {
		o = kmem_cache_alloc(s, GFP_KERNEL);
		KASSERT_TRUE(t, o != nullptr);
	}
	KEXPECT_EQ(t, write_attr(c, "red_zone", "1"), (ssize_t)-EBUSY);
	KEXPECT_EQ(t, attr_value(c, "red_zone"), 0L);
	KEXPECT_EQ(t, write_attr(c, "validate", "1"), (ssize_t)1); /* flushes the CPU slabs too */
	KEXPECT_EQ(t, attr_value(c, "objects"), 20L);
	long slabs = attr_value(c, "slabs");
	KEXPECT_GE(t, slabs, 1L);
	KEXPECT_EQ(t, attr_value(c, "total_objects"), slabs * attr_value(c, "objs_per_slab"));
	KEXPECT_EQ(t, attr_value(c, "cpu_slabs"), 0L);
	KEXPECT_GE(t, attr_value(c, "partial"), 0L);
	KEXPECT_GT(t, read_attr(c, "slabs_cpu_partial"), (ssize_t)0);
	for (auto &o : objs)
		kmem_cache_free(s, o);
	kmem_cache_destroy(s);
	umount_sysfs(t);
}

/*
 * An empty cache takes new debug metadata; one with user tracking lists its call sites and
 * keeps per-CPU partial lists off.
 */
static void slab_sysfs_debug_switches(struct ktest *t)
{
	mount_sysfs(t);
	const char *c = "ktest_slab_dbg";
	struct kmem_cache *s = kmem_cache_create(c, 64, 0, 0, ktest_slab_ctor);
	KASSERT_TRUE(t, s != nullptr);
	long plain = attr_value(c, "slab_size");
	KEXPECT_EQ(t, write_attr(c, "red_zone", "1"), (ssize_t)1);
	KEXPECT_EQ(t, write_attr(c, "store_user", "1"), (ssize_t)1);
	KEXPECT_EQ(t, write_attr(c, "poison", "1"), (ssize_t)1);
	KEXPECT_GT(t, attr_value(c, "slab_size"), plain + 2 * 152);
	KEXPECT_EQ(t, write_attr(c, "cpu_partial", "5"), (ssize_t)-EINVAL);
	KEXPECT_EQ(t, write_attr(c, "cpu_partial", "0"), (ssize_t)1);

	void *objs[3];
	for (auto &o : objs) {
		o = kmem_cache_alloc(s, GFP_KERNEL);
		KASSERT_TRUE(t, o != nullptr);
	}
	KEXPECT_GT(t, read_attr(c, "alloc_calls"), (ssize_t)0);
	KEXPECT_TRUE(t, !strncmp(attr_buf, "      3 ", 8) && strchr(attr_buf, '\n') == attr_buf + strlen(attr_buf) - 1);
	KEXPECT_TRUE(t, strstr(attr_buf, " age=") != nullptr && strstr(attr_buf, " pid=") != nullptr);
	KEXPECT_EQ(t, write_attr(c, "validate", "1"), (ssize_t)1);
	KEXPECT_EQ(t, write_attr(c, "poison", "0"), (ssize_t)-EBUSY);
	kmem_cache_free(s, objs[0]);
	/* The objects still in use were never freed: their free tracks are empty. */
	KEXPECT_GT(t, read_attr(c, "free_calls"), (ssize_t)0);
	KEXPECT_TRUE(t, strstr(attr_buf, "      2 <not-available>") != nullptr);
	kmem_cache_free(s, objs[1]);
	kmem_cache_free(s, objs[2]);
	KEXPECT_EQ(t, write_attr(c, "validate", "1"), (ssize_t)1);
	KEXPECT_EQ(t, read_attr(c, "alloc_calls"), (ssize_t)8);
	KEXPECT_STREQ(t, attr_buf, "No data\n");
	kmem_cache_destroy(s);
	umount_sysfs(t);
}

/*
 * A new order applies to slabs made afterwards, whose objects must all be distinct; an order
 * too small for one object is refused and the layout kept.
 */
static void slab_sysfs_order(struct ktest *t)
{
	mount_sysfs(t);
	const char *c = "ktest_slab_order";
	struct kmem_cache *s = kmem_cache_create(c, 3000, 0, 0, ktest_slab_ctor);
	KASSERT_TRUE(t, s != nullptr);
	long order = attr_value(c, "order");
	long per = attr_value(c, "objs_per_slab");
	KEXPECT_EQ(t, write_attr(c, "order", "0"), (ssize_t)1);
	KEXPECT_EQ(t, attr_value(c, "objs_per_slab"), 1L);
	KEXPECT_EQ(t, write_attr(c, "order", "3"), (ssize_t)1);
	KEXPECT_EQ(t, attr_value(c, "order"), 3L);
	KEXPECT_EQ(t, attr_value(c, "objs_per_slab"), (long)((4096 << 3) / s->size));

	struct kmem_cache *big = kmem_cache_create("ktest_slab_big", 5000, 0, 0, ktest_slab_ctor);
	KASSERT_TRUE(t, big != nullptr);
	long big_order = attr_value("ktest_slab_big", "order");
	KEXPECT_EQ(t, write_attr("ktest_slab_big", "order", "0"), (ssize_t)-EINVAL);
	KEXPECT_EQ(t, attr_value("ktest_slab_big", "order"), big_order);
	kmem_cache_destroy(big);

	const int n = 40;
	void *objs[n];
	for (int i = 0; i < n; i++) {
		objs[i] = kmem_cache_alloc(s, GFP_KERNEL);
		KASSERT_TRUE(t, objs[i] != nullptr);
		for (int j = 0; j < i; j++)
			KASSERT_TRUE(t, objs[i] != objs[j]);
		memset(objs[i], 0x11 * (i & 7), 3000);
	}
	KEXPECT_EQ(t, write_attr(c, "validate", "1"), (ssize_t)1);
	KEXPECT_EQ(t, attr_value(c, "objects"), (long)n);
	for (int i = 0; i < n; i++)
		kmem_cache_free(s, objs[i]);
	char text[8];
	snprintf(text, sizeof(text), "%ld", order);
	KEXPECT_EQ(t, write_attr(c, "order", text), (ssize_t)strlen(text));
	KEXPECT_EQ(t, attr_value(c, "objs_per_slab"), per);
	kmem_cache_destroy(s);
	umount_sysfs(t);
}

KTEST_SUITE(slab_sysfs, KTEST_CASE(slab_sysfs_boot_caches), KTEST_CASE(slab_sysfs_names_and_aliases),
	    KTEST_CASE(slab_sysfs_tuning), KTEST_CASE(slab_sysfs_debug_switches), KTEST_CASE(slab_sysfs_order));
