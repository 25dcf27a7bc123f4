/*
 * The serial device bus: controllers (one per UART that firmware names a child for), the one
 * client device each controller can carry, the client drivers, and the calls a client uses to
 * talk to its UART. Clients are found in the ACPI namespace one level below the controller's
 * parent.
 */
#include <quarn/kernel.h>
#include <quarn/slab.h>
#include <quarn/idr.h>
#include <quarn/init.h>
#include <quarn/jiffies.h>
#include <quarn/sched.h>
#include <quarn/string.h>
#include <quarn/device.h>
#include <quarn/acpi_bus.h>
#include <quarn/serdev.h>

static bool is_registered;
static DEFINE_IDA(ctrl_ida);

bool serdev_bus_registered(void)
{
	return is_registered;
}

static ssize_t modalias_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	int len = acpi_device_modalias(dev, buf, PAGE_SIZE - 1);
	if (len < 0)
		return len;
	return len;
}
static DEVICE_ATTR_RO(modalias);

static struct attribute *serdev_device_attrs[] = {
	&dev_attr_modalias.attr,
	nullptr,
};
static const struct attribute_group serdev_device_group = {
	.attrs = serdev_device_attrs,
};
static const struct attribute_group *serdev_device_groups[] = {
	&serdev_device_group,
	nullptr,
};

static int serdev_device_uevent(struct device *dev, struct kobj_uevent_env *env)
{
	return acpi_device_uevent_modalias(dev, env);
}

static void serdev_device_release(struct device *dev)
{
	kfree(to_serdev_device(dev));
}

const struct device_type serdev_device_type = {
	.name = "serdev_device",
	.groups = serdev_device_groups,
	.uevent = serdev_device_uevent,
	.release = serdev_device_release,
};

static bool is_serdev_device(const struct device *dev)
{
	return dev->type == &serdev_device_type;
}

static void serdev_ctrl_release(struct device *dev)
{
	struct serdev_controller *ctrl = to_serdev_controller(dev);
	ida_free(&ctrl_ida, ctrl->nr);
	kfree(ctrl);
}

const struct device_type serdev_ctrl_type = {
	.name = "serdev_controller",
	.release = serdev_ctrl_release,
};

static int serdev_device_match(struct device *dev, struct device_driver *drv)
{
	if (!is_serdev_device(dev))
		return 0;
	/* Firmware trees other than ACPI do not exist here. */
	return acpi_driver_match_device(dev, drv);
}

static int serdev_drv_probe(struct device *dev)
{
	const struct serdev_device_driver *sdrv = to_serdev_device_driver(dev->driver);
	/* No power domains exist here: attaching one is a no-op. */
	return sdrv->probe ? sdrv->probe(to_serdev_device(dev)) : 0;
}

static int serdev_drv_remove(struct device *dev)
{
	const struct serdev_device_driver *sdrv = to_serdev_device_driver(dev->driver);
	if (sdrv->remove)
		sdrv->remove(to_serdev_device(dev));
	return 0;
}

struct bus_type serdev_bus_type = {
	.name = "serial",
	.match = serdev_device_match,
	.probe = serdev_drv_probe,
	.remove = serdev_drv_remove,
};

/* Devices. */

int serdev_device_add(struct serdev_device *serdev)
{
	struct serdev_controller *ctrl = serdev->ctrl;
	struct device *parent = serdev->dev.parent;
	int err;

	dev_set_name(&serdev->dev, "%s-%d", dev_name(parent), serdev->nr);

	/* Only a single slave device is currently supported. */
	if (ctrl->serdev) {
		dev_err(&serdev->dev, "controller busy\n");
		return -EBUSY;
	}
	ctrl->serdev = serdev;

	err = device_add(&serdev->dev);
	if (err < 0) {
		dev_err(&serdev->dev, "Can't add %s, status %d\n", dev_name(&serdev->dev), err);
		ctrl->serdev = nullptr;
		return err;
	}
	dev_dbg(&serdev->dev, "device %s registered\n", dev_name(&serdev->dev));
	return 0;
}

void serdev_device_remove(struct serdev_device *serdev)
{
	struct serdev_controller *ctrl = serdev->ctrl;
	device_unregister(&serdev->dev);
	ctrl->serdev = nullptr;
}

struct serdev_device *serdev_device_alloc(struct serdev_controller *ctrl)
{
	struct serdev_device *serdev = (struct serdev_device *)kzalloc(sizeof(*serdev), GFP_KERNEL);
	if (!serdev)
		return nullptr;
	serdev->ctrl = ctrl;
	device_initialize(&serdev->dev);
	serdev->dev.parent = &ctrl->dev;
	serdev->dev.bus = &serdev_bus_type;
	serdev->dev.type = &serdev_device_type;
	init_completion(&serdev->write_comp);
	mutex_init(&serdev->write_lock);
	return serdev;
}

/* Client interface. */

int serdev_device_open(struct serdev_device *serdev)
{
	struct serdev_controller *ctrl = serdev->ctrl;
	if (!ctrl || !ctrl->ops->open)
		return -EINVAL;
	/* The controller stays resumed while it is open: no runtime power management here. */
	return ctrl->ops->open(ctrl);
}

void serdev_device_close(struct serdev_device *serdev)
{
	struct serdev_controller *ctrl = serdev->ctrl;
	if (!ctrl || !ctrl->ops->close)
		return;
	ctrl->ops->close(ctrl);
}

static void devm_serdev_device_release(struct device *dev, void *res)
{
	serdev_device_close(*(struct serdev_device **)res);
}

int devm_serdev_device_open(struct device *dev, struct serdev_device *serdev)
{
	struct serdev_device **dr =
		(struct serdev_device **)devres_alloc(devm_serdev_device_release, sizeof(*dr), GFP_KERNEL);
	if (!dr)
		return -ENOMEM;
	int ret = serdev_device_open(serdev);
	if (ret) {
		devres_free(dr);
		return ret;
	}
	*dr = serdev;
	devres_add(dev, dr);
	return 0;
}

void serdev_device_write_wakeup(struct serdev_device *serdev)
{
	complete(&serdev->write_comp);
}

int serdev_device_write_buf(struct serdev_device *serdev, const unsigned char *buf, size_t count)
{
	struct serdev_controller *ctrl = serdev->ctrl;
	if (!ctrl || !ctrl->ops->write_buf)
		return -EINVAL;
	return ctrl->ops->write_buf(ctrl, buf, count);
}

/*
 * Write all of buf, sleeping on the write completion while the controller is full. A timeout
 * of 0 waits without limit. Returns the bytes written, or -ETIMEDOUT / -ERESTARTSYS when time
 * ran out or a signal came before anything was written.
 */
int serdev_device_write(struct serdev_device *serdev, const unsigned char *buf, size_t count,
			long timeout)
{
	struct serdev_controller *ctrl = serdev->ctrl;
	int written = 0;
	int ret;

	if (!ctrl || !ctrl->ops->write_buf || !serdev->ops || !serdev->ops->write_wakeup)
		return -EINVAL;
	if (timeout == 0)
		timeout = MAX_SCHEDULE_TIMEOUT;

	mutex_lock(&serdev->write_lock);
	do {
		reinit_completion(&serdev->write_comp);
		ret = ctrl->ops->write_buf(ctrl, buf, count);
		if (ret < 0)
			break;
		written += ret;
		buf += ret;
		count -= (size_t)ret;
		if (count == 0)
			break;
		timeout = wait_for_completion_interruptible_timeout(&serdev->write_comp, (unsigned long)timeout);
	} while (timeout > 0);
	mutex_unlock(&serdev->write_lock);

	if (ret < 0)
		return ret;
	if (timeout <= 0 && written == 0) {
		if (timeout == -ERESTARTSYS)
			return -ERESTARTSYS;
		return -ETIMEDOUT;
	}
	return written;
}

void serdev_device_write_flush(struct serdev_device *serdev)
{
	struct serdev_controller *ctrl = serdev->ctrl;
	if (ctrl && ctrl->ops->write_flush)
		ctrl->ops->write_flush(ctrl);
}

int serdev_device_write_room(struct serdev_device *serdev)
{
	struct serdev_controller *ctrl = serdev->ctrl;
	if (!ctrl || !ctrl->ops->write_room)
		return 0;
	return ctrl->ops->write_room(ctrl);
}

unsigned int serdev_device_set_baudrate(struct serdev_device *serdev, unsigned int speed)
{
	struct serdev_controller *ctrl = serdev->ctrl;
	if (!ctrl || !ctrl->ops->set_baudrate)
		return 0;
	return ctrl->ops->set_baudrate(ctrl, speed);
}

void serdev_device_set_flow_control(struct serdev_device *serdev, bool enable)
{
	struct serdev_controller *ctrl = serdev->ctrl;
	if (ctrl && ctrl->ops->set_flow_control)
		ctrl->ops->set_flow_control(ctrl, enable);
}

int serdev_device_set_parity(struct serdev_device *serdev, enum serdev_parity parity)
{
	struct serdev_controller *ctrl = serdev->ctrl;
	if (!ctrl || !ctrl->ops->set_parity)
		return -ENOTSUPP;
	return ctrl->ops->set_parity(ctrl, parity);
}

void serdev_device_wait_until_sent(struct serdev_device *serdev, long timeout)
{
	struct serdev_controller *ctrl = serdev->ctrl;
	if (ctrl && ctrl->ops->wait_until_sent)
		ctrl->ops->wait_until_sent(ctrl, timeout);
}

int serdev_device_get_tiocm(struct serdev_device *serdev)
{
	struct serdev_controller *ctrl = serdev->ctrl;
	if (!ctrl || !ctrl->ops->get_tiocm)
		return -ENOTSUPP;
	return ctrl->ops->get_tiocm(ctrl);
}

int serdev_device_set_tiocm(struct serdev_device *serdev, int set, int clear)
{
	struct serdev_controller *ctrl = serdev->ctrl;
	if (!ctrl || !ctrl->ops->set_tiocm)
		return -ENOTSUPP;
	return ctrl->ops->set_tiocm(ctrl, (unsigned int)set, (unsigned int)clear);
}

/* Controllers. */

struct serdev_controller *serdev_controller_alloc(struct device *parent, size_t size)
{
	if (WARN_ON(!parent))
		return nullptr;
	struct serdev_controller *ctrl =
		(struct serdev_controller *)kzalloc(sizeof(*ctrl) + size, GFP_KERNEL);
	if (!ctrl)
		return nullptr;
	int id = ida_alloc(&ctrl_ida, GFP_KERNEL);
	if (id < 0) {
		dev_err(parent, "unable to allocate serdev controller identifier.\n");
		kfree(ctrl);
		return nullptr;
	}
	ctrl->nr = (unsigned int)id;
	device_initialize(&ctrl->dev);
	ctrl->dev.type = &serdev_ctrl_type;
	ctrl->dev.bus = &serdev_bus_type;
	ctrl->dev.parent = parent;
	ctrl->dev.fwnode = parent->fwnode;
	dev_set_name(&ctrl->dev, "serial%d", id);
	dev_dbg(&ctrl->dev, "allocated controller 0x%p id %d\n", ctrl, id);
	return ctrl;
}

/* ACPI ids that name UART children which are never serdev clients. */
static const struct acpi_device_id serdev_acpi_devices_blacklist[] = {
	{ "INT3511", 0, 0, 0 },
	{ "INT3512", 0, 0, 0 },
	{ "", 0, 0, 0 },
};

static acpi_status acpi_serdev_add_device(struct serdev_controller *ctrl, struct acpi_device *adev)
{
	struct serdev_device *serdev;
	int err;

	serdev = serdev_device_alloc(ctrl);
	if (!serdev) {
		dev_err(&ctrl->dev, "failed to allocate serdev device for %s\n", adev->name);
		return AE_NO_MEMORY;
	}
	serdev->dev.fwnode = adev->fwnode;
	adev->flags.visited = 1;
	err = serdev_device_add(serdev);
	if (err) {
		dev_err(&serdev->dev, "failure adding ACPI serdev device. status %d\n", err);
		serdev_device_put(serdev);
	}
	return AE_OK;
}

static acpi_status acpi_serdev_register_device(acpi_handle handle, u32 level, void *data, void **return_value)
{
	struct serdev_controller *ctrl = (struct serdev_controller *)data;
	struct acpi_device *adev;

	if (acpi_bus_get_device(handle, &adev))
		return AE_OK;
	if (acpi_match_device_ids(adev, serdev_acpi_devices_blacklist) == 0)
		return AE_OK;
	if (acpi_bus_get_status(adev) || !adev->status.present)
		return AE_OK;
	if (adev->flags.initialized && adev->flags.visited)
		return AE_OK;
	return acpi_serdev_add_device(ctrl, adev);
}

static int acpi_serdev_register_devices(struct serdev_controller *ctrl)
{
	acpi_handle handle = ACPI_HANDLE(ctrl->dev.parent);
	if (!handle)
		return -ENODEV;
	acpi_status status = acpi_walk_namespace(ACPI_TYPE_DEVICE, handle, 1, acpi_serdev_register_device,
						 nullptr, ctrl, nullptr);
	if (ACPI_FAILURE(status))
		dev_dbg(&ctrl->dev, "failed to enumerate serdev slaves\n");
	if (!ctrl->serdev)
		return -ENODEV;
	return 0;
}

int serdev_controller_add(struct serdev_controller *ctrl)
{
	int ret_acpi;
	int ret;

	if (WARN_ON(!is_registered))
		return -EAGAIN;
	ret = device_add(&ctrl->dev);
	if (ret)
		return ret;
	ret_acpi = acpi_serdev_register_devices(ctrl);
	if (ret_acpi) {
		dev_dbg(&ctrl->dev, "no devices registered: of:%d acpi:%d\n", -ENODEV, ret_acpi);
		device_del(&ctrl->dev);
		return -ENODEV;
	}
	dev_dbg(&ctrl->dev, "serdev%d registered: dev:%p\n", ctrl->nr, &ctrl->dev);
	return 0;
}

static int serdev_remove_device(struct device *dev, void *data)
{
	if (is_serdev_device(dev))
		serdev_device_remove(to_serdev_device(dev));
	return 0;
}

void serdev_controller_remove(struct serdev_controller *ctrl)
{
	if (!ctrl)
		return;
	device_for_each_child(&ctrl->dev, nullptr, serdev_remove_device);
	device_del(&ctrl->dev);
}

/* Drivers. */

int __serdev_device_driver_register(struct serdev_device_driver *sdrv, struct module *owner)
{
	sdrv->driver.bus = &serdev_bus_type;
	sdrv->driver.owner = owner;
	/* A client may talk to its chip in probe. */
	if (sdrv->driver.probe_type == PROBE_DEFAULT_STRATEGY)
		sdrv->driver.probe_type = PROBE_PREFER_ASYNCHRONOUS;
	return driver_register(&sdrv->driver);
}

void serdev_device_driver_unregister(struct serdev_device_driver *sdrv)
{
	driver_unregister(&sdrv->driver);
}

static int __init serdev_init(void)
{
	int ret = bus_register(&serdev_bus_type);
	if (ret)
		return ret;
	is_registered = true;
	return 0;
}
postcore_initcall(serdev_init);
