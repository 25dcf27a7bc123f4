/*
 * The device model in the kernel: kernfs trees, kobject naming and events, managed resources,
 * and binding on the platform bus with probe deferral and failing probes.
 */
#include <quarn/ktest.h>
#include <quarn/kernfs.h>
#include <quarn/kobject.h>
#include <quarn/device.h>
#include <quarn/platform_device.h>
#include <quarn/slab.h>
#include <quarn/err.h>
#include <quarn/string.h>
#include <quarn/kthread.h>
#include <quarn/sched.h>
#include <quarn/devcoredump.h>
#include "../../drivers/base/base.h"

/* --- kernfs ------------------------------------------------------------------------------------ */

static const struct kernfs_ops test_kfops = {};

static void kernfs_tree_ops(struct ktest *t)
{
	struct kernfs_root *root = kernfs_create_root(nullptr, 0, nullptr);
	KASSERT_FALSE(t, IS_ERR(root));
	struct kernfs_node *top = root->kn;
	struct kernfs_node *a = kernfs_create_dir(top, "a", 0755, nullptr);
	struct kernfs_node *b = kernfs_create_dir(a, "b", 0755, nullptr);
	struct kernfs_node *c = kernfs_create_dir(a, "c", 0755, nullptr);
	KASSERT_FALSE(t, IS_ERR(a) || IS_ERR(b) || IS_ERR(c));
	struct kernfs_node *d = __kernfs_create_file(c, "d", 0444, GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, 0,
						     &test_kfops, nullptr, nullptr, nullptr);
	KASSERT_FALSE(t, IS_ERR(d));

	/* Duplicate names are refused and change nothing. */
	struct kernfs_node *dup = kernfs_create_dir(a, "b", 0755, nullptr);
	KEXPECT_EQ(t, PTR_ERR(dup), (long)-EEXIST);

	/* Relative paths go up to the common ancestor, then down. */
	char buf[64];
	KEXPECT_EQ(t, kernfs_path_from_node(d, b, buf, sizeof(buf)), 7);
	KEXPECT_STREQ(t, buf, "/../c/d");
	KEXPECT_EQ(t, kernfs_path_from_node(c, nullptr, buf, sizeof(buf)), 4);
	KEXPECT_STREQ(t, buf, "/a/c");
	/* A short buffer gets a terminated prefix, the result the full length. */
	char small[4];
	KEXPECT_EQ(t, kernfs_path_from_node(d, nullptr, small, sizeof(small)), 6);
	KEXPECT_STREQ(t, small, "/a/");

	/* Lookups by walk and by name. */
	struct kernfs_node *w = kernfs_walk_and_get_ns(top, "/a//c/d", nullptr);
	KEXPECT_EQ(t, w, d);
	kernfs_put(w);
	KEXPECT_EQ(t, kernfs_walk_and_get_ns(top, "a/x", nullptr), (struct kernfs_node *)nullptr);

	/* Rename onto itself is a no-op; onto an existing name -EEXIST with both in place. */
	KEXPECT_EQ(t, kernfs_rename(b, a, "b"), 0);
	KEXPECT_EQ(t, kernfs_rename(b, a, "c"), -EEXIST);
	struct kernfs_node *f = kernfs_find_and_get(a, "b");
	KEXPECT_EQ(t, f, b);
	kernfs_put(f);
	/* A move under another parent keeps the name. */
	KEXPECT_EQ(t, kernfs_rename(b, c, "b2"), 0);
	KEXPECT_EQ(t, kernfs_path_from_node(b, nullptr, buf, sizeof(buf)), 7);
	KEXPECT_STREQ(t, buf, "/a/c/b2");

	/* Nothing can be made in a permanently empty directory. */
	struct kernfs_node *empty = kernfs_create_empty_dir(top, "empty");
	KASSERT_FALSE(t, IS_ERR(empty));
	KEXPECT_EQ(t, PTR_ERR(kernfs_create_dir(empty, "x", 0755, nullptr)), (long)-ENOENT);

	/* Removal takes the subtree; an active reference can no longer be had. */
	kernfs_get(d);
	kernfs_remove(a);
	KEXPECT_EQ(t, kernfs_get_active(d), (struct kernfs_node *)nullptr);
	KEXPECT_EQ(t, kernfs_find_and_get(top, "a"), (struct kernfs_node *)nullptr);
	KEXPECT_EQ(t, kernfs_remove_by_name(top, "a"), -ENOENT);
	kernfs_put(d);
	kernfs_destroy_root(root);
}

/* Every name hashes into 2 .. INT_MAX-1; the order of a listing is by hash, names break ties. */
static void kernfs_many_children(struct ktest *t)
{
	struct kernfs_root *root = kernfs_create_root(nullptr, 0, nullptr);
	KASSERT_FALSE(t, IS_ERR(root));
	char name[16];
	for (int i = 0; i < 200; i++) {
		snprintf(name, sizeof(name), "n%d", i);
		KASSERT_FALSE(t, IS_ERR(kernfs_create_dir(root->kn, name, 0755, nullptr)));
	}
	KEXPECT_EQ(t, root->kn->dir.subdirs, 200UL);
	unsigned int last = 0;
	int seen = 0;
	for (struct rb_node *n = rb_first(&root->kn->dir.children); n; n = rb_next(n)) {
		struct kernfs_node *kn = rb_entry(n, struct kernfs_node, rb);
		KEXPECT_GE(t, kn->hash, last);
		KEXPECT_GE(t, kn->hash, 2U);
		KEXPECT_LT(t, kn->hash, 2147483647U);
		last = kn->hash;
		seen++;
	}
	KEXPECT_EQ(t, seen, 200);
	for (int i = 0; i < 200; i += 37) {
		snprintf(name, sizeof(name), "n%d", i);
		struct kernfs_node *kn = kernfs_find_and_get(root->kn, name);
		KEXPECT_TRUE(t, kn && !strcmp(kn->name, name));
		kernfs_put(kn);
	}
	kernfs_destroy_root(root);
}

KTEST_SUITE(kernfs, KTEST_CASE(kernfs_tree_ops), KTEST_CASE(kernfs_many_children));

/* --- kobjects and uevents ---------------------------------------------------------------------- */

static struct {
	int calls;
	char keys[16][96];
	int nkeys;
} uevent_seen;

static int test_kset_uevent(struct kset *kset, struct kobject *kobj, struct kobj_uevent_env *env)
{
	uevent_seen.calls++;
	uevent_seen.nkeys = min(env->envp_idx, 16);
	for (int i = 0; i < uevent_seen.nkeys; i++)
		strscpy(uevent_seen.keys[i], env->envp[i], sizeof(uevent_seen.keys[i]));
	return 0;
}

static const struct kset_uevent_ops test_kset_uevent_ops = {
	.uevent = test_kset_uevent,
};

/* A name of 4 KiB is a directory like any other, its path long but whole; a '/' becomes '!'. */
static void kobject_long_and_slashed_names(struct ktest *t)
{
	char *name = (char *)kmalloc(4097, GFP_KERNEL);
	KASSERT_TRUE(t, name);
	memset(name, 'k', 4096);
	name[4096] = '\0';
	struct kobject *kobj = kobject_create_and_add(name, nullptr);
	KASSERT_TRUE(t, kobj);
	char *path = kobject_get_path(kobj, GFP_KERNEL);
	KEXPECT_TRUE(t, path && strlen(path) == 4097 && path[0] == '/');
	kfree(path);
	kobject_put(kobj);
	/* The directory went with the object: the name is free again. */
	kobj = kobject_create_and_add(name, nullptr);
	KEXPECT_TRUE(t, kobj);
	kobject_put(kobj);
	kfree(name);

	kobj = kobject_create_and_add("x/y", nullptr);
	KASSERT_TRUE(t, kobj);
	KEXPECT_STREQ(t, kobject_name(kobj), "x!y");
	kobject_put(kobj);
}

static void kobject_uevent_keys(struct ktest *t)
{
	struct kset *kset = kset_create_and_add("ktest_uevents", &test_kset_uevent_ops, nullptr);
	KASSERT_TRUE(t, kset);
	struct kobject *kobj = kobject_create();
	KASSERT_TRUE(t, kobj);
	kobj->kset = kset;
	KASSERT_EQ(t, kobject_add(kobj, nullptr, "obj"), 0);

	struct {
		const char *text;
		int rv;
		const char *action;
		const char *extra[3];
	} cases[] = {
		{ "add\n", 0, "add", { "SYNTH_UUID=0" } },
		{ "ad", -EINVAL, nullptr, {} },
		{ "addx", -EINVAL, nullptr, {} },
		{ "change 0123abcd-0123-4567-89ab-0123456789ab A=1 b2=xyz", 0, "change",
		  { "SYNTH_UUID=0123abcd-0123-4567-89ab-0123456789ab", "SYNTH_ARG_A=1", "SYNTH_ARG_b2=xyz" } },
		{ "change 0123abcd-0123-4567-89ab-0123456789ab a_b=1", -EINVAL, nullptr, {} },
		{ "change 0123abcd-0123-4567-89ab-0123456789ab A=", -EINVAL, nullptr, {} },
		{ "change 0123abcd-0123-4567-89ab-0123456789ab  A=1", -EINVAL, nullptr, {} },
		{ "change 0123abcd-0123-4567-89ab-0123456789ab A=1 ", -EINVAL, nullptr, {} },
		{ "change ", -EINVAL, nullptr, {} },
		{ "change not-a-uuid", -EINVAL, nullptr, {} },
	};
	for (auto &c : cases) {
		memset(&uevent_seen, 0, sizeof(uevent_seen));
		int rv = kobject_synth_uevent(kobj, c.text, strlen(c.text));
		if (rv != c.rv) {
			ktest_fail(t, __FILE__, __LINE__, "\"%s\": %d, want %d", c.text, rv, c.rv);
			continue;
		}
		if (rv) {
			KEXPECT_EQ(t, uevent_seen.calls, 0);
			continue;
		}
		/* ACTION, DEVPATH, SUBSYSTEM, then the synthetic keys in order. */
		char want[32];
		snprintf(want, sizeof(want), "ACTION=%s", c.action);
		KEXPECT_STREQ(t, uevent_seen.keys[0], want);
		KEXPECT_STREQ(t, uevent_seen.keys[1], "DEVPATH=/ktest_uevents/obj");
		KEXPECT_STREQ(t, uevent_seen.keys[2], "SUBSYSTEM=ktest_uevents");
		for (int i = 0; i < 3 && c.extra[i]; i++)
			KEXPECT_STREQ(t, uevent_seen.keys[3 + i], c.extra[i]);
	}

	/* Without a kset anywhere up the chain there is no event; "remove" is marked sent anyway. */
	struct kobject *lone = kobject_create_and_add("ktest_lone", nullptr);
	KASSERT_TRUE(t, lone);
	KEXPECT_EQ(t, kobject_uevent(lone, KOBJ_REMOVE), -EINVAL);
	KEXPECT_TRUE(t, lone->state_remove_uevent_sent);
	kobject_put(lone);

	kobject_put(kobj);
	kset_unregister(kset);
}

/* 32 keys fit; the 33rd fails; a key that exactly fills the buffer fits, one byte more does not. */
static void kobject_uevent_env_limits(struct ktest *t)
{
	struct kobj_uevent_env *env = (struct kobj_uevent_env *)kzalloc(sizeof(*env), GFP_KERNEL);
	KASSERT_TRUE(t, env);
	for (int i = 0; i < 32; i++)
		KEXPECT_EQ(t, add_uevent_var(env, "K%d=v", i), 0);
	ktest_expect_warnings(t, "lib/kobject_uevent.cpp", 2);
	KEXPECT_EQ(t, add_uevent_var(env, "K32=v"), -ENOMEM);

	memset(env, 0, sizeof(*env));
	char *big = (char *)kmalloc(UEVENT_BUFFER_SIZE, GFP_KERNEL);
	KASSERT_TRUE(t, big);
	memset(big, 'x', UEVENT_BUFFER_SIZE - 1);
	big[UEVENT_BUFFER_SIZE - 1] = '\0';
	KEXPECT_EQ(t, add_uevent_var(env, "%s", big), 0);
	memset(env, 0, sizeof(*env));
	KEXPECT_EQ(t, add_uevent_var(env, "%sy", big), -ENOMEM);
	kfree(big);
	kfree(env);
}

/* The helper path takes a trailing newline off, refuses 256 bytes, and reads back whole. */
static void uevent_helper_path(struct ktest *t)
{
	char saved[UEVENT_HELPER_PATH_LEN], got[UEVENT_HELPER_PATH_LEN];
	uevent_helper_get(saved, sizeof(saved));
	KEXPECT_EQ(t, uevent_helper_set("/sbin/hotplug\n", 14), 0);
	uevent_helper_get(got, sizeof(got));
	KEXPECT_STREQ(t, got, "/sbin/hotplug");
	char longp[UEVENT_HELPER_PATH_LEN + 1];
	memset(longp, 'p', sizeof(longp));
	KEXPECT_EQ(t, uevent_helper_set(longp, 256), -ENOENT);
	KEXPECT_EQ(t, uevent_helper_set(longp, 255), 0);
	uevent_helper_get(got, sizeof(got));
	KEXPECT_EQ(t, strlen(got), (size_t)255);
	KEXPECT_EQ(t, uevent_helper_set(saved, strlen(saved)), 0);
}

static char helper_a[201], helper_b[201];

static int helper_writer(void *)
{
	for (unsigned long i = 0; !kthread_should_stop(); i++) {
		const char *p = (i & 1) ? helper_a : helper_b;
		(void)uevent_helper_set(p, 200);
		if ((i & 63) == 0)
			cond_resched();
	}
	return 0;
}

/*
 * The helper path is copied in and out under a lock, so an event never starts a program whose
 * path mixes two writes: a reader racing a writer on another CPU sees whole paths. (Under the
 * emulator a copy of this size rarely interleaves, so this guards the behaviour more than it
 * provokes the race.)
 */
static void uevent_helper_path_is_never_torn(struct ktest *t)
{
	char saved[UEVENT_HELPER_PATH_LEN], got[UEVENT_HELPER_PATH_LEN];
	uevent_helper_get(saved, sizeof(saved));
	memset(helper_a, 'a', 200);
	memset(helper_b, 'b', 200);
	struct task_struct *writer = kthread_run(helper_writer, nullptr, "ktest-helper");
	KASSERT_FALSE(t, IS_ERR(writer));
	int torn = 0;
	for (int i = 0; i < 20000; i++) {
		uevent_helper_get(got, sizeof(got));
		size_t len = strlen(got);
		if (len == 0)
			continue;
		for (size_t j = 1; j < len; j++)
			if (got[j] != got[0]) {
				torn++;
				break;
			}
		if ((i & 255) == 0)
			cond_resched();
	}
	kthread_stop(writer);
	KEXPECT_EQ(t, torn, 0);
	KEXPECT_EQ(t, uevent_helper_set(saved, strlen(saved)), 0);
}

KTEST_SUITE(kobject, KTEST_CASE(kobject_long_and_slashed_names), KTEST_CASE(kobject_uevent_keys),
	    KTEST_CASE(kobject_uevent_env_limits), KTEST_CASE(uevent_helper_path),
	    KTEST_CASE(uevent_helper_path_is_never_torn));

/* --- managed resources ------------------------------------------------------------------------- */

static int release_log[16];
static int release_n;

static void log_release(void *data)
{
	if (release_n < 16)
		release_log[release_n++] = (int)(long)data;
}

static void devres_dev_release(struct device *dev)
{
}

static void devres_order_and_groups(struct ktest *t)
{
	struct device dev = {};
	device_initialize(&dev);
	dev.release = devres_dev_release;
	release_n = 0;
	KEXPECT_EQ(t, devm_add_action(&dev, log_release, (void *)1), 0);
	void *g1 = devres_open_group(&dev, nullptr, GFP_KERNEL);
	KASSERT_TRUE(t, g1);
	KEXPECT_EQ(t, devm_add_action(&dev, log_release, (void *)2), 0);
	devres_close_group(&dev, nullptr);
	KEXPECT_EQ(t, devm_add_action(&dev, log_release, (void *)3), 0);
	/* A closed group releases only what it encloses. */
	KEXPECT_EQ(t, devres_release_group(&dev, g1), 1);
	KEXPECT_EQ(t, release_n, 1);
	KEXPECT_EQ(t, release_log[0], 2);

	void *g2 = devres_open_group(&dev, nullptr, GFP_KERNEL);
	KASSERT_TRUE(t, g2);
	KEXPECT_EQ(t, devm_add_action(&dev, log_release, (void *)4), 0);
	void *g3 = devres_open_group(&dev, nullptr, GFP_KERNEL);
	KASSERT_TRUE(t, g3);
	KEXPECT_EQ(t, devm_add_action(&dev, log_release, (void *)5), 0);
	/* An open group takes everything added after it, nested groups included, newest first. */
	KEXPECT_EQ(t, devres_release_group(&dev, g2), 2);
	KEXPECT_EQ(t, release_n, 3);
	KEXPECT_EQ(t, release_log[1], 5);
	KEXPECT_EQ(t, release_log[2], 4);

	/* Memory: devm_kfree of an unmanaged constant is ignored; the rest goes with the device. */
	char *s = devm_kstrdup(&dev, "abc", GFP_KERNEL);
	KEXPECT_STREQ(t, s, "abc");
	const char *cs = devm_kstrdup_const(&dev, "constant", GFP_KERNEL);
	KEXPECT_STREQ(t, cs, "constant");
	devm_kfree(&dev, cs);
	devm_remove_action(&dev, log_release, (void *)3);
	KEXPECT_EQ(t, devm_add_action(&dev, log_release, (void *)6), 0);
	KEXPECT_EQ(t, devm_add_action(&dev, log_release, (void *)7), 0);
	int n = devres_release_all(&dev);
	KEXPECT_EQ(t, n, 4); /* s, two actions, action 1 */
	KEXPECT_EQ(t, release_n, 6);
	KEXPECT_EQ(t, release_log[3], 7);
	KEXPECT_EQ(t, release_log[4], 6);
	KEXPECT_EQ(t, release_log[5], 1);
	put_device(&dev);
}

KTEST_SUITE(devres, KTEST_CASE(devres_order_and_groups));

/* --- the platform bus ---------------------------------------------------------------------------- */

static struct platform_device *supplier_pdev;
static int consumer_probes;
static int consumer_bound;

static int supplier_probe(struct platform_device *pdev)
{
	return 0;
}

static struct platform_driver supplier_driver = {
	.probe = supplier_probe,
	.driver = { .name = "ktest-supplier" },
};

/* Defers until the supplier device is bound to its driver. */
static int consumer_probe(struct platform_device *pdev)
{
	consumer_probes++;
	if (!supplier_pdev || !device_is_bound(&supplier_pdev->dev))
		return -EPROBE_DEFER;
	consumer_bound++;
	return 0;
}

static struct platform_driver consumer_driver = {
	.probe = consumer_probe,
	.driver = { .name = "ktest-consumer" },
};

static bool has_entry(struct kernfs_node *dir, const char *name)
{
	struct kernfs_node *kn = kernfs_find_and_get(dir, name);
	kernfs_put(kn);
	return kn != nullptr;
}

static void platform_deferred_probe(struct ktest *t)
{
	consumer_probes = consumer_bound = 0;
	supplier_pdev = nullptr;
	KASSERT_EQ(t, platform_driver_register(&consumer_driver), 0);
	struct platform_device *consumer = platform_device_register_simple("ktest-consumer", -1, nullptr, 0);
	KASSERT_FALSE(t, IS_ERR(consumer));
	KEXPECT_EQ(t, consumer_probes, 1);
	KEXPECT_FALSE(t, device_is_bound(&consumer->dev));
	KEXPECT_FALSE(t, has_entry(consumer->dev.kobj.sd, "driver"));

	/*
	 * The supplier appears and binds: the pending consumer is retried and binds too. The retry
	 * runs in the deferred-probe work, possibly before the add below returns, so the consumer
	 * must see the supplier before it is added.
	 */
	KASSERT_EQ(t, platform_driver_register(&supplier_driver), 0);
	struct platform_device *sup = platform_device_alloc("ktest-supplier", -1);
	KASSERT_TRUE(t, sup);
	supplier_pdev = sup;
	int err = platform_device_add(sup);
	if (err) {
		supplier_pdev = nullptr;
		platform_device_put(sup);
	}
	KASSERT_EQ(t, err, 0);
	wait_for_device_probe();
	KEXPECT_TRUE(t, device_is_bound(&supplier_pdev->dev));
	KEXPECT_EQ(t, consumer_bound, 1);
	KEXPECT_TRUE(t, device_is_bound(&consumer->dev));
	KEXPECT_TRUE(t, has_entry(consumer->dev.kobj.sd, "driver"));
	KEXPECT_TRUE(t, has_entry(consumer_driver.driver.p->kobj.sd, "ktest-consumer"));

	/* Unbinding removes the links again. */
	device_release_driver(&consumer->dev);
	KEXPECT_FALSE(t, device_is_bound(&consumer->dev));
	KEXPECT_FALSE(t, has_entry(consumer->dev.kobj.sd, "driver"));
	KEXPECT_FALSE(t, has_entry(consumer_driver.driver.p->kobj.sd, "ktest-consumer"));

	platform_device_unregister(consumer);
	platform_device_unregister(supplier_pdev);
	supplier_pdev = nullptr;
	platform_driver_unregister(&consumer_driver);
	platform_driver_unregister(&supplier_driver);
}

static int racing_probes;

/* Defers once, while some other driver binds (and triggers the retry) during the probe. */
static int racing_probe(struct platform_device *pdev)
{
	if (racing_probes++ == 0) {
		driver_deferred_probe_trigger();
		return -EPROBE_DEFER;
	}
	return 0;
}

static struct platform_driver racing_driver = {
	.probe = racing_probe,
	.driver = { .name = "ktest-racing" },
};

/* A bind that happens while a probe is deferring must not leave the device pending for good. */
static void platform_deferral_races_bind(struct ktest *t)
{
	racing_probes = 0;
	KASSERT_EQ(t, platform_driver_register(&racing_driver), 0);
	struct platform_device *pdev = platform_device_register_simple("ktest-racing", -1, nullptr, 0);
	KASSERT_FALSE(t, IS_ERR(pdev));
	wait_for_device_probe();
	KEXPECT_EQ(t, racing_probes, 2);
	KEXPECT_TRUE(t, device_is_bound(&pdev->dev));
	platform_device_unregister(pdev);
	platform_driver_unregister(&racing_driver);
}

static int failing_actions;

static void count_action(void *data)
{
	failing_actions++;
}

static const struct device_attribute failing_attr = {
	.attr = { .name = "during_probe", .mode = 0444 },
};

static const struct attribute *failing_attrs[] = { &failing_attr.attr, nullptr };
static const struct attribute_group failing_group = { .name = "probe_group", .attrs = (struct attribute **)failing_attrs };

/* Takes managed memory, actions and a managed attribute group, then fails. */
static int failing_probe(struct platform_device *pdev)
{
	for (int i = 0; i < 3; i++)
		if (!devm_kzalloc(&pdev->dev, 64, GFP_KERNEL) || devm_add_action(&pdev->dev, count_action, nullptr))
			return -ENOMEM;
	if (devm_device_add_group(&pdev->dev, &failing_group))
		return -ENOMEM;
	return -EIO;
}

static struct platform_driver failing_driver = {
	.probe = failing_probe,
	.driver = { .name = "ktest-failing" },
};

static void platform_failed_probe_leaves_nothing(struct ktest *t)
{
	failing_actions = 0;
	KASSERT_EQ(t, platform_driver_register(&failing_driver), 0);
	struct platform_device *pdev = platform_device_register_simple("ktest-failing", PLATFORM_DEVID_AUTO, nullptr, 0);
	KASSERT_FALSE(t, IS_ERR(pdev));
	KEXPECT_STREQ(t, dev_name(&pdev->dev), "ktest-failing.0.auto");
	KEXPECT_EQ(t, failing_actions, 3);
	KEXPECT_TRUE(t, list_empty(&pdev->dev.devres_head));
	KEXPECT_FALSE(t, device_is_bound(&pdev->dev));
	KEXPECT_EQ(t, pdev->dev.driver, (struct device_driver *)nullptr);
	KEXPECT_FALSE(t, has_entry(pdev->dev.kobj.sd, "driver"));
	KEXPECT_FALSE(t, has_entry(pdev->dev.kobj.sd, "probe_group"));
	KEXPECT_FALSE(t, has_entry(failing_driver.driver.p->kobj.sd, "ktest-failing.0.auto"));
	/* The standard files are all still there. */
	KEXPECT_TRUE(t, has_entry(pdev->dev.kobj.sd, "uevent"));
	KEXPECT_TRUE(t, has_entry(pdev->dev.kobj.sd, "modalias"));

	/* Automatic numbers are reused after deletion. */
	struct platform_device *second = platform_device_register_simple("ktest-failing", PLATFORM_DEVID_AUTO, nullptr, 0);
	KASSERT_FALSE(t, IS_ERR(second));
	KEXPECT_STREQ(t, dev_name(&second->dev), "ktest-failing.1.auto");
	platform_device_unregister(pdev);
	struct platform_device *third = platform_device_register_simple("ktest-failing", PLATFORM_DEVID_AUTO, nullptr, 0);
	KASSERT_FALSE(t, IS_ERR(third));
	KEXPECT_STREQ(t, dev_name(&third->dev), "ktest-failing.0.auto");
	platform_device_unregister(third);
	platform_device_unregister(second);
	platform_driver_unregister(&failing_driver);
}

static const struct platform_device_id table_ids[] = { { "ktest-other", 0 }, { "" } };

static struct platform_driver table_driver = {
	.probe = supplier_probe,
	.driver = { .name = "ktest-table" },
	.id_table = table_ids,
};

/* A driver with a table never matches by its own name; driver_override decides alone. */
static void platform_match_rules(struct ktest *t)
{
	KASSERT_EQ(t, platform_driver_register(&table_driver), 0);
	struct platform_device *named = platform_device_register_simple("ktest-table", 3, nullptr, 0);
	KASSERT_FALSE(t, IS_ERR(named));
	KEXPECT_STREQ(t, dev_name(&named->dev), "ktest-table.3");
	KEXPECT_FALSE(t, device_is_bound(&named->dev));
	struct platform_device *other = platform_device_register_simple("ktest-other", -1, nullptr, 0);
	KASSERT_FALSE(t, IS_ERR(other));
	KEXPECT_TRUE(t, device_is_bound(&other->dev));
	KEXPECT_EQ(t, other->id_entry, &table_ids[0]);

	named->driver_override = kstrdup("ktest-table", GFP_KERNEL);
	KEXPECT_EQ(t, device_attach(&named->dev), 1);
	KEXPECT_TRUE(t, device_is_bound(&named->dev));
	platform_device_unregister(named);
	platform_device_unregister(other);
	platform_driver_unregister(&table_driver);
}

KTEST_SUITE(platform_bind, KTEST_CASE(platform_deferred_probe), KTEST_CASE(platform_deferral_races_bind),
	    KTEST_CASE(platform_failed_probe_leaves_nothing), KTEST_CASE(platform_match_rules));

/* --- device links ------------------------------------------------------------------------------ */

static int link_probes;

static int link_probe(struct platform_device *pdev)
{
	link_probes++;
	return 0;
}

static struct platform_driver link_supplier_driver = {
	.probe = link_probe,
	.driver = { .name = "ktest-link-sup" },
};

static struct platform_driver link_consumer_driver = {
	.probe = link_probe,
	.driver = { .name = "ktest-link-con" },
};

/* A managed link holds the consumer back until the supplier binds, and unbinds it first. */
static void device_links_gate_binding(struct ktest *t)
{
	struct platform_device *sup = platform_device_register_simple("ktest-link-sup", -1, nullptr, 0);
	struct platform_device *con = platform_device_register_simple("ktest-link-con", -1, nullptr, 0);
	KASSERT_FALSE(t, IS_ERR(sup) || IS_ERR(con));
	struct device_link *link = device_link_add(&con->dev, &sup->dev, DL_FLAG_AUTOPROBE_CONSUMER);
	KASSERT_TRUE(t, link);
	KEXPECT_EQ(t, link->status, DL_STATE_DORMANT);
	/* A link the other way round would be a cycle. */
	KEXPECT_EQ(t, device_link_add(&sup->dev, &con->dev, 0), (struct device_link *)nullptr);
	/* Adding it again gives the same link. */
	KEXPECT_EQ(t, device_link_add(&con->dev, &sup->dev, DL_FLAG_AUTOPROBE_CONSUMER), link);

	link_probes = 0;
	KASSERT_EQ(t, platform_driver_register(&link_consumer_driver), 0);
	KEXPECT_EQ(t, link_probes, 0);
	KEXPECT_FALSE(t, device_is_bound(&con->dev));
	KASSERT_EQ(t, platform_driver_register(&link_supplier_driver), 0);
	wait_for_device_probe();
	KEXPECT_TRUE(t, device_is_bound(&sup->dev));
	KEXPECT_TRUE(t, device_is_bound(&con->dev));
	KEXPECT_EQ(t, link->status, DL_STATE_ACTIVE);

	/* Unbinding the supplier unbinds the consumer first. */
	device_release_driver(&sup->dev);
	KEXPECT_FALSE(t, device_is_bound(&con->dev));
	KEXPECT_FALSE(t, device_is_bound(&sup->dev));
	KEXPECT_EQ(t, link->status, DL_STATE_DORMANT);

	/* Deleting a device deletes its links. */
	platform_device_unregister(con);
	KEXPECT_TRUE(t, list_empty(&sup->dev.links.consumers));
	platform_device_unregister(sup);
	platform_driver_unregister(&link_consumer_driver);
	platform_driver_unregister(&link_supplier_driver);
}

static int devices_list_pos(struct device *dev)
{
	int pos = 0, found = -1;
	struct kobject *k;
	spin_lock(&devices_kset->list_lock);
	list_for_each_entry(k, &devices_kset->list, entry) {
		if (k == &dev->kobj)
			found = pos;
		pos++;
	}
	spin_unlock(&devices_kset->list_lock);
	return found;
}

/* A consumer registered before its supplier moves behind it, with its children and consumers. */
static void device_links_reorder_device_list(struct ktest *t)
{
	struct platform_device *con = platform_device_register_simple("ktest-order-con", -1, nullptr, 0);
	struct platform_device *sup = platform_device_register_simple("ktest-order-sup", -1, nullptr, 0);
	KASSERT_FALSE(t, IS_ERR(sup) || IS_ERR(con));
	struct platform_device_info info = {};
	info.parent = &con->dev;
	info.name = "ktest-order-child";
	info.id = -1;
	struct platform_device *child = platform_device_register_full(&info);
	KASSERT_FALSE(t, IS_ERR(child));
	KEXPECT_LT(t, devices_list_pos(&con->dev), devices_list_pos(&sup->dev));
	struct device_link *link = device_link_add(&con->dev, &sup->dev, DL_FLAG_STATELESS);
	KASSERT_TRUE(t, link);
	KEXPECT_GT(t, devices_list_pos(&con->dev), devices_list_pos(&sup->dev));
	KEXPECT_GT(t, devices_list_pos(&child->dev), devices_list_pos(&con->dev));
	device_link_del(link);
	platform_device_unregister(child);
	platform_device_unregister(con);
	platform_device_unregister(sup);
}

KTEST_SUITE(device_links, KTEST_CASE(device_links_gate_binding), KTEST_CASE(device_links_reorder_device_list));

/* --- device core dumps ----------------------------------------------------------------------- */

static int dump_frees;

static void count_dump_free(void *data)
{
	dump_frees++;
	kfree(data);
}

static ssize_t read_dump(char *buffer, loff_t offset, size_t count, void *data, size_t datalen)
{
	return 0;
}

/* One dump per failing device: a second one is dropped and its data freed; the device links to its dump. */
static void devcoredump_one_per_device(struct ktest *t)
{
	struct platform_device *pdev = platform_device_register_simple("ktest-dumper", -1, nullptr, 0);
	KASSERT_FALSE(t, IS_ERR(pdev));
	dump_frees = 0;
	dev_coredumpm(&pdev->dev, nullptr, kzalloc(10, GFP_KERNEL), 10, GFP_KERNEL, read_dump, count_dump_free);
	KEXPECT_EQ(t, dump_frees, 0);
	KEXPECT_TRUE(t, has_entry(pdev->dev.kobj.sd, "devcoredump"));
	dev_coredumpm(&pdev->dev, nullptr, kzalloc(10, GFP_KERNEL), 10, GFP_KERNEL, read_dump, count_dump_free);
	KEXPECT_EQ(t, dump_frees, 1);
	struct kernfs_node *link = kernfs_find_and_get(pdev->dev.kobj.sd, "devcoredump");
	KASSERT_TRUE(t, link);
	struct device *devcd = kobj_to_dev((struct kobject *)link->symlink.target_kn->priv);
	kernfs_put(link);
	/* The last reference takes the data and the failing device's link with it. */
	get_device(devcd);
	device_unregister(devcd);
	KEXPECT_EQ(t, dump_frees, 1);
	put_device(devcd);
	KEXPECT_EQ(t, dump_frees, 2);
	KEXPECT_FALSE(t, has_entry(pdev->dev.kobj.sd, "devcoredump"));
	platform_device_unregister(pdev);
}

KTEST_SUITE(devcoredump, KTEST_CASE(devcoredump_one_per_device));
