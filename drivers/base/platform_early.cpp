/*
 * Early platform devices: drivers chosen and probed from a boot option before the driver core
 * exists. Devices wait on a private list, linked through their (still unused) devres_head, until
 * the platform bus starts. All of this runs single-threaded during boot.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/device.h>
#include <quarn/platform_device.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/printk.h>

static LIST_HEAD(early_platform_driver_list);
static LIST_HEAD(early_platform_device_list);

int early_platform_driver_register(struct early_platform_driver *epdrv, char *buf)
{
	char *tmp;
	int n;

	/* The first call queues the driver. */
	if (!epdrv->list.next) {
		INIT_LIST_HEAD(&epdrv->list);
		list_add_tail(&epdrv->list, &early_platform_driver_list);
	}

	/* A driver named on the command line comes first; the last one named wins. */
	n = (int)strlen(epdrv->pdrv->driver.name);
	if (buf && !strncmp(buf, epdrv->pdrv->driver.name, (size_t)n)) {
		list_move(&epdrv->list, &early_platform_driver_list);

		/* "name" or "name," is the device without number; "name.N" is device N. */
		if (buf[n] == '\0' || buf[n] == ',') {
			epdrv->requested_id = -1;
		} else {
			epdrv->requested_id = (int)simple_strtoul(&buf[n + 1], &tmp, 10);
			if (buf[n] != '.' || (tmp == &buf[n + 1])) {
				epdrv->requested_id = EARLY_PLATFORM_ID_ERROR;
				n = 0;
			} else {
				n += (int)strcspn(&buf[n + 1], ",") + 1;
			}
		}
		if (buf[n] == ',')
			n++;
		if (epdrv->bufsize) {
			memcpy(epdrv->buffer, &buf[n], min((size_t)epdrv->bufsize, strlen(&buf[n]) + 1));
			epdrv->buffer[epdrv->bufsize - 1] = '\0';
		}
	}
	return 0;
}

void early_platform_add_devices(struct platform_device **devs, int num)
{
	for (int i = 0; i < num; i++) {
		struct device *dev = &devs[i]->dev;
		if (!dev->devres_head.next) {
			/* No run-time power management here: nothing to disable before the core starts. */
			INIT_LIST_HEAD(&dev->devres_head);
			list_add_tail(&dev->devres_head, &early_platform_device_list);
		}
	}
}

void early_platform_driver_register_all(char *class_str)
{
	/* Every early driver's option handler runs at least once, named or not. */
	parse_early_options(class_str);
}

static struct platform_device *early_platform_match(struct early_platform_driver *epdrv, int id)
{
	struct platform_device *pd;
	list_for_each_entry(pd, &early_platform_device_list, dev.devres_head)
		if (platform_bus_type.match(&pd->dev, &epdrv->pdrv->driver) && pd->id == id)
			return pd;
	return nullptr;
}

static int early_platform_left(struct early_platform_driver *epdrv, int id)
{
	struct platform_device *pd;
	list_for_each_entry(pd, &early_platform_device_list, dev.devres_head)
		if (platform_bus_type.match(&pd->dev, &epdrv->pdrv->driver) && pd->id >= id)
			return 1;
	return 0;
}

static int early_platform_driver_probe_id(char *class_str, int id, int nr_probe)
{
	struct early_platform_driver *epdrv;
	struct platform_device *match;
	int match_id;
	int n = 0;
	int left = 0;

	list_for_each_entry(epdrv, &early_platform_driver_list, list) {
		if (strcmp(class_str, epdrv->class_str))
			continue;
		if (id == -2) {
			match_id = epdrv->requested_id;
			left = 1;
		} else {
			match_id = id;
			left += early_platform_left(epdrv, id);
			/* The device requested explicitly was handled in the first pass. */
			switch (epdrv->requested_id) {
			case EARLY_PLATFORM_ID_ERROR:
			case EARLY_PLATFORM_ID_UNSET:
				break;
			default:
				if (epdrv->requested_id == id)
					match_id = EARLY_PLATFORM_ID_UNSET;
			}
		}

		switch (match_id) {
		case EARLY_PLATFORM_ID_ERROR:
			pr_warn("%s: unable to parse %s parameter\n", class_str, epdrv->pdrv->driver.name);
			[[fallthrough]];
		case EARLY_PLATFORM_ID_UNSET:
			match = nullptr;
			break;
		default:
			match = early_platform_match(epdrv, match_id);
		}

		if (match) {
			/* Named only once the allocator can hold the name. */
			if (!match->dev.init_name && slab_is_available() && !kobject_name(&match->dev.kobj)) {
				int err;
				if (match->id != -1)
					err = dev_set_name(&match->dev, "%s.%d", match->name, match->id);
				else
					err = dev_set_name(&match->dev, "%s", match->name);
				if (err)
					return n;
			}
			if (epdrv->pdrv->probe(match))
				pr_warn("%s: unable to probe %s early.\n", class_str,
					kobject_name(&match->dev.kobj) ? dev_name(&match->dev) : match->name);
			else
				n++;
		}
		if (n >= nr_probe)
			break;
	}
	return left ? n : -ENODEV;
}

int early_platform_driver_probe(char *class_str, int nr_probe, int user_only)
{
	int k = 0;
	for (int i = -2; k < nr_probe; i++) {
		int n = early_platform_driver_probe_id(class_str, i, nr_probe - k);
		if (n < 0)
			break;
		k += n;
		if (user_only)
			break;
	}
	return k;
}

int early_platform_cleanup(void)
{
	struct platform_device *pd, *pd2;
	list_for_each_entry_safe(pd, pd2, &early_platform_device_list, dev.devres_head) {
		list_del(&pd->dev.devres_head);
		memset(&pd->dev.devres_head, 0, sizeof(pd->dev.devres_head));
	}
	return 0;
}
