/*
 * A platform driver and device, and a class with two device nodes, for the user-space cases of
 * the device model (binding through sysfs, devtmpfs nodes). Test image only, and only with the
 * boot option "devmodel_fixture".
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/device.h>
#include <quarn/platform_device.h>
#include <quarn/err.h>
#include <quarn/string.h>
#include <quarn/slab.h>
#include <quarn/printk.h>

static bool fixture_on;
static int fixture_probes;

static int __init devmodel_fixture_setup(char *str)
{
	fixture_on = true;
	return 1;
}
__setup("devmodel_fixture", devmodel_fixture_setup);

static ssize_t probes_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%d\n", fixture_probes);
}
static DEVICE_ATTR_RO(probes);

static int utest_dev_probe(struct platform_device *pdev)
{
	fixture_probes++;
	/* Managed memory and a managed file: both go at unbind. */
	if (!devm_kzalloc(&pdev->dev, 128, GFP_KERNEL))
		return -ENOMEM;
	static struct attribute *attrs[] = { &dev_attr_probes.attr, nullptr };
	static const struct attribute_group group = { .name = "bound", .attrs = attrs };
	return devm_device_add_group(&pdev->dev, &group);
}

static struct platform_driver utest_dev_driver = {
	.probe = utest_dev_probe,
	.driver = { .name = "utest-dev" },
};

static char *utest_devnode(struct device *dev, umode_t *mode)
{
	if (mode && MINOR(dev->devt) == 1)
		*mode = 0666;
	return nullptr;
}

static int __init devmodel_fixture_init(void)
{
	if (!fixture_on)
		return 0;
	if (platform_driver_register(&utest_dev_driver))
		return -ENODEV;
	struct platform_device *pdev = platform_device_register_simple("utest-dev", -1, nullptr, 0);
	if (IS_ERR(pdev))
		return (int)PTR_ERR(pdev);
	struct class_ *cls = class_create(nullptr, "utest");
	if (IS_ERR(cls))
		return (int)PTR_ERR(cls);
	cls->devnode = utest_devnode;
	struct device *d0 = device_create(cls, &pdev->dev, MKDEV(240, 0), nullptr, "utest0");
	struct device *d1 = device_create(cls, &pdev->dev, MKDEV(240, 1), nullptr, "utest!node1");
	if (IS_ERR(d0) || IS_ERR(d1))
		return -ENODEV;
	pr_info("devmodel fixture: ready\n");
	return 0;
}
late_initcall(devmodel_fixture_init);
