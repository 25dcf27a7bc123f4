/*
 * Device connections: first the firmware description of the device (graph endpoints, then
 * named references), then the table that platform code registers by device name.
 */
#include <quarn/kernel.h>
#include <quarn/device.h>
#include <quarn/devcon.h>
#include <quarn/property.h>
#include <quarn/mutex.h>
#include <quarn/string.h>
#include <quarn/err.h>

static DEFINE_MUTEX(devcon_lock);
static LIST_HEAD(devcon_list);

static void *fwnode_graph_devcon_match(struct fwnode_handle *fwnode, const char *con_id, void *data,
				       devcon_match_fn_t match)
{
	struct device_connection con = { .id = con_id };
	struct fwnode_handle *ep = nullptr;
	while ((ep = fwnode_graph_get_next_endpoint(fwnode, ep))) {
		con.fwnode = fwnode_graph_get_remote_port_parent(ep);
		if (!fwnode_device_is_available(con.fwnode)) {
			fwnode_handle_put(con.fwnode);
			continue;
		}
		void *ret = match(&con, -1, data);
		fwnode_handle_put(con.fwnode);
		if (ret) {
			fwnode_handle_put(ep);
			return ret;
		}
	}
	return nullptr;
}

static void *fwnode_devcon_match(struct fwnode_handle *fwnode, const char *con_id, void *data,
				 devcon_match_fn_t match)
{
	struct device_connection con = {};
	for (unsigned int i = 0;; i++) {
		con.fwnode = fwnode_find_reference(fwnode, con_id, i);
		if (IS_ERR(con.fwnode))
			break;
		void *ret = match(&con, -1, data);
		fwnode_handle_put(con.fwnode);
		if (ret)
			return ret;
	}
	return nullptr;
}

void *fwnode_connection_find_match(struct fwnode_handle *fwnode, const char *con_id, void *data,
				   devcon_match_fn_t match)
{
	if (!fwnode || !match)
		return nullptr;
	void *ret = fwnode_graph_devcon_match(fwnode, con_id, data, match);
	if (ret)
		return ret;
	return fwnode_devcon_match(fwnode, con_id, data, match);
}

void *device_connection_find_match(struct device *dev, const char *con_id, void *data, devcon_match_fn_t match)
{
	struct fwnode_handle *fwnode = dev_fwnode(dev);
	const char *devname = dev_name(dev);
	struct device_connection *con;
	void *ret = nullptr;
	if (!match)
		return nullptr;
	ret = fwnode_connection_find_match(fwnode, con_id, data, match);
	if (ret)
		return ret;
	mutex_lock(&devcon_lock);
	list_for_each_entry(con, &devcon_list, list) {
		int ep;
		if (con->endpoint[0] && !strcmp(devname, con->endpoint[0]))
			ep = 1;
		else if (con->endpoint[1] && !strcmp(devname, con->endpoint[1]))
			ep = 0;
		else
			continue;
		if (con_id && (!con->id || strcmp(con->id, con_id)))
			continue;
		ret = match(con, ep, data);
		if (ret)
			break;
	}
	mutex_unlock(&devcon_lock);
	return ret;
}

/* The buses the default match searches; PCI, I2C and SPI join when they exist. */
static struct bus_type *generic_match_buses[] = {
	&platform_bus_type,
	nullptr,
};

static int device_fwnode_match(struct device *dev, const void *fwnode)
{
	return dev_fwnode(dev) == fwnode;
}

static void *device_connection_fwnode_match(struct device_connection *con)
{
	for (struct bus_type **bus = generic_match_buses; *bus; bus++) {
		struct device *dev = bus_find_device(*bus, nullptr, con->fwnode, device_fwnode_match);
		/* Reference candidates carry no name: any device of that node will do. */
		if (dev && (!con->id || !strncmp(dev_name(dev), con->id, strlen(con->id))))
			return dev;
		put_device(dev);
	}
	return nullptr;
}

static void *generic_match(struct device_connection *con, int ep, void *data)
{
	if (con->fwnode)
		return device_connection_fwnode_match(con);
	for (struct bus_type **bus = generic_match_buses; *bus; bus++) {
		struct device *dev = bus_find_device_by_name(*bus, nullptr, con->endpoint[ep]);
		if (dev)
			return dev;
	}
	/* The connection exists: the other end may still come. */
	return ERR_PTR(-EPROBE_DEFER);
}

struct device *device_connection_find(struct device *dev, const char *con_id)
{
	return (struct device *)device_connection_find_match(dev, con_id, nullptr, generic_match);
}

void device_connection_add(struct device_connection *con)
{
	mutex_lock(&devcon_lock);
	list_add_tail(&con->list, &devcon_list);
	mutex_unlock(&devcon_lock);
}

void device_connection_remove(struct device_connection *con)
{
	mutex_lock(&devcon_lock);
	list_del(&con->list);
	mutex_unlock(&devcon_lock);
}
