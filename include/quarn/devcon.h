/* Device connections: finding the device at the other end of a link that no bus describes. */
#pragma once
#include <quarn/types.h>
#include <quarn/list.h>

struct device;
struct fwnode_handle;

struct device_connection {
	struct fwnode_handle *fwnode;
	const char *endpoint[2];
	const char *id;
	struct list_head list;
};

typedef void *(*devcon_match_fn_t)(struct device_connection *con, int ep, void *data);

void *fwnode_connection_find_match(struct fwnode_handle *fwnode, const char *con_id, void *data,
				   devcon_match_fn_t match);
void *device_connection_find_match(struct device *dev, const char *con_id, void *data, devcon_match_fn_t match);
struct device *device_connection_find(struct device *dev, const char *con_id);
void device_connection_add(struct device_connection *con);
void device_connection_remove(struct device_connection *con);
