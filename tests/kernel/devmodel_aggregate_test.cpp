/*
 * Aggregate devices (components), attribute containers and transport classes, device
 * connections, the ISA bus and early platform devices.
 */
#include <quarn/ktest.h>
#include <quarn/device.h>
#include <quarn/platform_device.h>
#include <quarn/component.h>
#include <quarn/attribute_container.h>
#include <quarn/transport_class.h>
#include <quarn/devcon.h>
#include <quarn/isa.h>
#include <quarn/property.h>
#include <quarn/kernfs.h>
#include <quarn/string.h>
#include <quarn/err.h>
#include <quarn/slab.h>

/* --- components ----------------------------------------------------------------------------- */

static char comp_log[128];
static int comp_fail_index = -1;
static int comp_released;

static void comp_log_add(const char *what, int i)
{
	size_t n = strlen(comp_log);
	snprintf(comp_log + n, sizeof(comp_log) - n, "%s%d ", what, i);
}

static void comp_resource_release(void *data)
{
	comp_released++;
}

static int comp_index(struct device *dev);

static int comp_bind(struct device *comp, struct device *master, void *data)
{
	int i = comp_index(comp);
	if (i == comp_fail_index)
		return -EIO;
	comp_log_add("b", i);
	/* Acquired by the bind on the component's device: freed exactly at its unbind. */
	return devm_add_action(comp, comp_resource_release, nullptr);
}

static void comp_unbind(struct device *comp, struct device *master, void *data)
{
	comp_log_add("u", comp_index(comp));
}

static const struct component_ops comp_ops = { .bind = comp_bind, .unbind = comp_unbind };

static int master_bind(struct device *master)
{
	return component_bind_all(master, nullptr);
}

static void master_unbind(struct device *master)
{
	component_unbind_all(master, nullptr);
}

static const struct component_master_ops master_ops = { .bind = master_bind, .unbind = master_unbind };

static struct device comp_devs[3], master_devs[2];

static int comp_index(struct device *dev)
{
	return (int)(dev - comp_devs);
}

static void static_dev_release(struct device *dev)
{
}

static void init_static_dev(struct device *dev, const char *name)
{
	memset(dev, 0, sizeof(*dev));
	device_initialize(dev);
	dev->release = static_dev_release;
	(void)dev_set_name(dev, "%s", name);
}

static int compare_dev(struct device *dev, void *data)
{
	return dev == data;
}

static struct component_match *match_of(struct device *master, const int *idx, int n)
{
	struct component_match *match = nullptr;
	for (int i = 0; i < n; i++)
		component_match_add(master, &match, compare_dev, &comp_devs[idx[i]]);
	return match;
}

static void components_bind_in_match_order(struct ktest *t)
{
	static const char *const names[] = { "ktcomp0", "ktcomp1", "ktcomp2" };
	for (int i = 0; i < 3; i++)
		init_static_dev(&comp_devs[i], names[i]);
	init_static_dev(&master_devs[0], "ktmaster0");
	init_static_dev(&master_devs[1], "ktmaster1");
	comp_log[0] = '\0';
	comp_released = 0;

	/* Registered first, the master waits; components come in any order. */
	static const int all[] = { 0, 1, 2 };
	KASSERT_EQ(t, component_master_add_with_match(&master_devs[0], &master_ops, match_of(&master_devs[0], all, 3)),
		   0);
	KASSERT_EQ(t, component_add(&comp_devs[2], &comp_ops), 0);
	KASSERT_EQ(t, component_add(&comp_devs[0], &comp_ops), 0);
	KEXPECT_STREQ(t, comp_log, "");
	KASSERT_EQ(t, component_add(&comp_devs[1], &comp_ops), 0);
	KEXPECT_STREQ(t, comp_log, "b0 b1 b2 ");

	/* A second master wanting component 0 never gets it while the first holds it. */
	static const int zero[] = { 0 };
	KASSERT_EQ(t, component_master_add_with_match(&master_devs[1], &master_ops, match_of(&master_devs[1], zero, 1)),
		   0);
	KEXPECT_STREQ(t, comp_log, "b0 b1 b2 ");

	/* Removing one component takes the aggregate down in reverse order; adding it back binds again. */
	comp_log[0] = '\0';
	component_del(&comp_devs[1], &comp_ops);
	KEXPECT_STREQ(t, comp_log, "u2 u1 u0 ");
	KEXPECT_EQ(t, comp_released, 3);
	comp_log[0] = '\0';
	KASSERT_EQ(t, component_add(&comp_devs[1], &comp_ops), 0);
	KEXPECT_STREQ(t, comp_log, "b0 b1 b2 ");

	/* A failing bind rolls back the ones before it; the master stays registered and unbound. */
	comp_log[0] = '\0';
	component_master_del(&master_devs[0], &master_ops);
	KEXPECT_STREQ(t, comp_log, "u2 u1 u0 ");
	/* Freed by the first master, component 0 goes to the waiting second one. */
	comp_log[0] = '\0';
	component_del(&comp_devs[0], &comp_ops);
	comp_fail_index = 0;
	KASSERT_EQ(t, component_add(&comp_devs[0], &comp_ops), -EIO);
	comp_fail_index = -1;
	KASSERT_EQ(t, component_add(&comp_devs[0], &comp_ops), 0);
	KEXPECT_STREQ(t, comp_log, "b0 ");
	component_master_del(&master_devs[1], &master_ops);

	/* Components present before the master: it binds at once; an entry named twice binds once. */
	comp_log[0] = '\0';
	static const int dup[] = { 2, 0, 2 };
	KASSERT_EQ(t, component_master_add_with_match(&master_devs[0], &master_ops, match_of(&master_devs[0], dup, 3)),
		   0);
	KEXPECT_STREQ(t, comp_log, "b2 b0 ");
	component_master_del(&master_devs[0], &master_ops);
	for (auto &d : comp_devs)
		component_del(&d, &comp_ops);
	for (auto &d : master_devs)
		put_device(&d);
	for (auto &d : comp_devs)
		put_device(&d);
}

KTEST_SUITE(component, KTEST_CASE(components_bind_in_match_order));

/* --- attribute containers and transport classes -------------------------------------------------- */

static ssize_t tc_attr_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%s\n", dev_name(dev));
}
static struct device_attribute dev_attr_tc_attr = __ATTR(tc_attr, 0444, tc_attr_show, nullptr);
static struct device_attribute *tc_attrs[] = { &dev_attr_tc_attr, nullptr };

static int tc_match(struct attribute_container *cont, struct device *dev)
{
	return !strncmp(dev_name(dev), "kttc", 4);
}

static int tc_setup_calls, tc_configure_calls, tc_configure_null;

static int tc_setup(struct transport_container *tc, struct device *dev, struct device *cdev)
{
	tc_setup_calls++;
	return 0;
}

static int tc_configure(struct transport_container *tc, struct device *dev, struct device *cdev)
{
	tc_configure_calls++;
	if (!cdev)
		tc_configure_null++;
	return 0;
}

static struct transport_class tc_class = {
	.class_ = { .name = "ktest_transport" },
	.setup = tc_setup,
	.configure = tc_configure,
};
static struct transport_container tc_cont;

static struct anon_transport_class tc_anon = {
	.tclass = { .class_ = { .name = "ktest_anon_transport" }, .configure = tc_configure },
};

static void transport_class_life_cycle(struct ktest *t)
{
	KASSERT_EQ(t, transport_class_register(&tc_class), 0);
	tc_cont.ac.class_ = &tc_class.class_;
	tc_cont.ac.attrs = tc_attrs;
	tc_cont.ac.match = tc_match;
	KASSERT_EQ(t, transport_container_register(&tc_cont), 0);
	tc_anon.container.match = tc_match;
	KASSERT_EQ(t, anon_transport_class_register(&tc_anon), 0);

	struct device *dev = root_device_register("kttc0");
	struct device *other = root_device_register("ktother0");
	KASSERT_FALSE(t, IS_ERR_OR_NULL(dev));
	KASSERT_FALSE(t, IS_ERR_OR_NULL(other));

	transport_register_device(dev);
	transport_register_device(other);
	KEXPECT_EQ(t, tc_setup_calls, 1);
	struct device *cdev = attribute_container_find_class_device(&tc_cont.ac, dev);
	KASSERT_TRUE(t, cdev != nullptr);
	KEXPECT_EQ(t, cdev->parent, dev);
	KEXPECT_STREQ(t, dev_name(cdev), "kttc0");
	KEXPECT_EQ(t, attribute_container_classdev_to_container(cdev), &tc_cont.ac);
	KEXPECT_EQ(t, attribute_container_find_class_device(&tc_cont.ac, other), (struct device *)nullptr);
	struct kernfs_node *kn = kernfs_find_and_get(cdev->kobj.sd, "tc_attr");
	KEXPECT_TRUE(t, kn != nullptr);
	kernfs_put(kn);

	/* The anonymous class runs its callback with no class device and makes nothing. */
	transport_configure_device(dev);
	KEXPECT_EQ(t, tc_configure_calls, 2);
	KEXPECT_EQ(t, tc_configure_null, 1);

	KEXPECT_EQ(t, attribute_container_unregister(&tc_cont.ac), -EBUSY);
	transport_unregister_device(dev);
	transport_unregister_device(other);
	KEXPECT_EQ(t, attribute_container_find_class_device(&tc_cont.ac, dev), (struct device *)nullptr);
	KEXPECT_EQ(t, attribute_container_unregister(&tc_cont.ac), 0);
	anon_transport_class_unregister(&tc_anon);
	root_device_unregister(dev);
	root_device_unregister(other);
	transport_class_unregister(&tc_class);
}

KTEST_SUITE(attr_container, KTEST_CASE(transport_class_life_cycle));

/* --- device connections ------------------------------------------------------------------------ */

static const struct software_node dc_target_node = { .name = "ktest-dc-target" };
static const struct software_node_ref_args dc_ref = { .node = &dc_target_node };
static const struct software_node_reference dc_refs[] = { { .name = "mux", .nrefs = 1, .refs = &dc_ref }, {} };
static const struct software_node dc_port_node = { .name = "ktest-dc-port", .references = dc_refs };

static void device_connections(struct ktest *t)
{
	struct platform_device *a = platform_device_register_simple("ktdc-a", PLATFORM_DEVID_NONE, nullptr, 0);
	KASSERT_FALSE(t, IS_ERR(a));
	KEXPECT_EQ(t, device_connection_find(&a->dev, "role"), (struct device *)nullptr);

	struct device_connection con = { .endpoint = { "ktdc-a", "ktdc-b" }, .id = "role" };
	device_connection_add(&con);
	/* The other end is not there yet: come back later. */
	KEXPECT_EQ(t, PTR_ERR(device_connection_find(&a->dev, "role")), (long)-EPROBE_DEFER);
	KEXPECT_EQ(t, device_connection_find(&a->dev, "other"), (struct device *)nullptr);
	struct platform_device *b = platform_device_register_simple("ktdc-b", PLATFORM_DEVID_NONE, nullptr, 0);
	KASSERT_FALSE(t, IS_ERR(b));
	static const char *const ids[] = { "role", nullptr };
	for (const char *id : ids) {
		struct device *found = device_connection_find(&a->dev, id);
		KEXPECT_EQ(t, found, &b->dev);
		if (!IS_ERR_OR_NULL(found))
			put_device(found);
	}
	/* Seen from the other end too. */
	struct device *back = device_connection_find(&b->dev, "role");
	KEXPECT_EQ(t, back, &a->dev);
	if (!IS_ERR_OR_NULL(back))
		put_device(back);
	device_connection_remove(&con);
	KEXPECT_EQ(t, device_connection_find(&a->dev, "role"), (struct device *)nullptr);

	/* A named reference of the firmware node leads to the device of the referenced node. */
	KASSERT_EQ(t, software_node_register(&dc_target_node), 0);
	KASSERT_EQ(t, software_node_register(&dc_port_node), 0);
	struct platform_device *c = platform_device_alloc("ktdc-c", PLATFORM_DEVID_NONE);
	KASSERT_TRUE(t, c != nullptr);
	c->dev.fwnode = software_node_fwnode(&dc_target_node);
	KASSERT_EQ(t, platform_device_add(c), 0);
	struct fwnode_handle *saved = a->dev.fwnode;
	a->dev.fwnode = software_node_fwnode(&dc_port_node);
	struct device *found = device_connection_find(&a->dev, "mux");
	KEXPECT_EQ(t, found, &c->dev);
	if (!IS_ERR_OR_NULL(found))
		put_device(found);
	a->dev.fwnode = saved;

	platform_device_unregister(c);
	platform_device_unregister(b);
	platform_device_unregister(a);
	fwnode_remove_software_node(software_node_fwnode(&dc_port_node));
	fwnode_remove_software_node(software_node_fwnode(&dc_target_node));
}

KTEST_SUITE(devcon, KTEST_CASE(device_connections));

/* --- the ISA bus --------------------------------------------------------------------------------- */

static int isa_probed;

static int isa_match_one(struct device *dev, unsigned int id)
{
	return id == 1;
}

static int isa_match_none(struct device *dev, unsigned int id)
{
	return 0;
}

static int isa_probe(struct device *dev, unsigned int id)
{
	isa_probed++;
	return 0;
}

static bool isa_present(const char *name)
{
	struct device *dev = bus_find_device_by_name(&isa_bus_type, nullptr, name);
	put_device(dev);
	return dev != nullptr;
}

static void isa_instances(struct ktest *t)
{
	static struct isa_driver one = { .match = isa_match_one, .probe = isa_probe, .driver = { .name = "ktisa" } };
	static struct isa_driver none = { .match = isa_match_none, .driver = { .name = "ktisanone" } };
	static struct isa_driver all = { .probe = isa_probe, .driver = { .name = "ktisaall" } };

	KASSERT_EQ(t, isa_register_driver(&one, 3), 0);
	KEXPECT_EQ(t, isa_probed, 1);
	KEXPECT_TRUE(t, isa_present("ktisa.1"));
	KEXPECT_FALSE(t, isa_present("ktisa.0"));
	KEXPECT_FALSE(t, isa_present("ktisa.2"));
	isa_unregister_driver(&one);
	KEXPECT_FALSE(t, isa_present("ktisa.1"));

	KEXPECT_EQ(t, isa_register_driver(&none, 2), -ENODEV);
	KEXPECT_EQ(t, driver_find("ktisanone", &isa_bus_type), (struct device_driver *)nullptr);

	isa_probed = 0;
	KASSERT_EQ(t, isa_register_driver(&all, 3), 0);
	KEXPECT_EQ(t, isa_probed, 3);
	KEXPECT_TRUE(t, isa_present("ktisaall.2"));
	struct device *dev = bus_find_device_by_name(&isa_bus_type, nullptr, "ktisaall.0");
	KASSERT_TRUE(t, dev != nullptr);
	KEXPECT_EQ(t, *dev->dma_mask, 0xffffffULL);
	KEXPECT_STREQ(t, dev_name(dev->parent), "isa");
	put_device(dev);
	isa_unregister_driver(&all);
}

KTEST_SUITE(isa_bus, KTEST_CASE(isa_instances));

/* --- early platform devices ------------------------------------------------------------------------ */

static int early_probed_mask;

static int early_probe(struct platform_device *pdev)
{
	early_probed_mask |= 1 << pdev->id;
	return 0;
}

static struct platform_driver early_pdrv = { .probe = early_probe, .driver = { .name = "ktearly" } };

static void early_platform_options_and_probe(struct ktest *t)
{
	static char buffer[16];
	static struct early_platform_driver epdrv = {
		.class_str = "ktearlyclass",
		.pdrv = &early_pdrv,
		.requested_id = EARLY_PLATFORM_ID_UNSET,
		.buffer = buffer,
		.bufsize = sizeof(buffer),
	};
	struct {
		const char *option;
		int id;
		const char *rest;
	} const cases[] = {
		{ "ktearly", -1, "" },
		{ "ktearly.2,extra", 2, "extra" },
		{ "ktearly.x", EARLY_PLATFORM_ID_ERROR, "ktearly.x" },
	};
	for (const auto &c : cases) {
		char opt[32];
		strscpy(opt, c.option, sizeof(opt));
		KEXPECT_EQ(t, early_platform_driver_register(&epdrv, opt), 0);
		KEXPECT_EQ(t, epdrv.requested_id, c.id);
		KEXPECT_STREQ(t, buffer, c.rest);
	}

	static struct platform_device devs[3] = {
		{ .name = "ktearly", .id = 0 },
		{ .name = "ktearly", .id = 1 },
		{ .name = "ktearly", .id = 2 },
	};
	struct platform_device *list[3] = { &devs[0], &devs[1], &devs[2] };
	early_platform_add_devices(list, 3);

	/* Nothing requested: two wanted, devices 0 and 1 probed. */
	epdrv.requested_id = EARLY_PLATFORM_ID_UNSET;
	KEXPECT_EQ(t, early_platform_driver_probe((char *)"ktearlyclass", 2, 0), 2);
	KEXPECT_EQ(t, early_probed_mask, 0x3);
	KEXPECT_STREQ(t, dev_name(&devs[1].dev), "ktearly.1");

	/* Device 2 requested: it comes first, then device 0. */
	early_probed_mask = 0;
	epdrv.requested_id = 2;
	KEXPECT_EQ(t, early_platform_driver_probe((char *)"ktearlyclass", 2, 0), 2);
	KEXPECT_EQ(t, early_probed_mask, 0x5);
	/* Only the requested device when only user requests count. */
	early_probed_mask = 0;
	KEXPECT_EQ(t, early_platform_driver_probe((char *)"ktearlyclass", 3, 1), 1);
	KEXPECT_EQ(t, early_probed_mask, 0x4);
	KEXPECT_EQ(t, early_platform_driver_probe((char *)"ktnoclass", 1, 0), 0);

	KEXPECT_EQ(t, early_platform_cleanup(), 0);
	KEXPECT_TRUE(t, devs[0].dev.devres_head.next == nullptr);
	for (auto &d : devs)
		kfree_const(d.dev.kobj.name);
}

KTEST_SUITE(early_platform, KTEST_CASE(early_platform_options_and_probe));
