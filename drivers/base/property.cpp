/*
 * Device properties: the dispatch layer over firmware nodes. Reads ask the device's node first
 * and its secondary node only when the first has no such property.
 */
#include <quarn/kernel.h>
#include <quarn/device.h>
#include <quarn/property.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/err.h>
#include <quarn/ctype.h>

struct fwnode_handle *dev_fwnode(struct device *dev)
{
	return dev->fwnode;
}

static bool fwnode_has_secondary(const struct fwnode_handle *fwnode)
{
	return !IS_ERR_OR_NULL(fwnode) && !IS_ERR_OR_NULL(fwnode->secondary);
}

bool fwnode_property_present(const struct fwnode_handle *fwnode, const char *propname)
{
	bool ret = fwnode_call_bool_op(fwnode, property_present, propname);
	if (!ret && fwnode_has_secondary(fwnode))
		ret = fwnode_call_bool_op(fwnode->secondary, property_present, propname);
	return ret;
}

bool device_property_present(struct device *dev, const char *propname)
{
	return fwnode_property_present(dev_fwnode(dev), propname);
}

int fwnode_property_read_int_array(const struct fwnode_handle *fwnode, const char *propname,
				   unsigned int elem_size, void *val, size_t nval)
{
	int ret = fwnode_call_int_op(fwnode, property_read_int_array, propname, elem_size, val, nval);
	if (ret == -EINVAL && fwnode_has_secondary(fwnode))
		ret = fwnode_call_int_op(fwnode->secondary, property_read_int_array, propname, elem_size, val,
					 nval);
	return ret;
}

int fwnode_property_read_u8_array(const struct fwnode_handle *fwnode, const char *propname, u8 *val, size_t nval)
{
	return fwnode_property_read_int_array(fwnode, propname, sizeof(u8), val, nval);
}

int fwnode_property_read_u16_array(const struct fwnode_handle *fwnode, const char *propname, u16 *val, size_t nval)
{
	return fwnode_property_read_int_array(fwnode, propname, sizeof(u16), val, nval);
}

int fwnode_property_read_u32_array(const struct fwnode_handle *fwnode, const char *propname, u32 *val, size_t nval)
{
	return fwnode_property_read_int_array(fwnode, propname, sizeof(u32), val, nval);
}

int fwnode_property_read_u64_array(const struct fwnode_handle *fwnode, const char *propname, u64 *val, size_t nval)
{
	return fwnode_property_read_int_array(fwnode, propname, sizeof(u64), val, nval);
}

int device_property_read_u8_array(struct device *dev, const char *propname, u8 *val, size_t nval)
{
	return fwnode_property_read_u8_array(dev_fwnode(dev), propname, val, nval);
}

int device_property_read_u16_array(struct device *dev, const char *propname, u16 *val, size_t nval)
{
	return fwnode_property_read_u16_array(dev_fwnode(dev), propname, val, nval);
}

int device_property_read_u32_array(struct device *dev, const char *propname, u32 *val, size_t nval)
{
	return fwnode_property_read_u32_array(dev_fwnode(dev), propname, val, nval);
}

int device_property_read_u64_array(struct device *dev, const char *propname, u64 *val, size_t nval)
{
	return fwnode_property_read_u64_array(dev_fwnode(dev), propname, val, nval);
}

int fwnode_property_read_string_array(const struct fwnode_handle *fwnode, const char *propname,
				      const char **val, size_t nval)
{
	int ret = fwnode_call_int_op(fwnode, property_read_string_array, propname, val, nval);
	if (ret == -EINVAL && fwnode_has_secondary(fwnode))
		ret = fwnode_call_int_op(fwnode->secondary, property_read_string_array, propname, val, nval);
	return ret;
}

int device_property_read_string_array(struct device *dev, const char *propname, const char **val, size_t nval)
{
	return fwnode_property_read_string_array(dev_fwnode(dev), propname, val, nval);
}

int fwnode_property_read_string(const struct fwnode_handle *fwnode, const char *propname, const char **val)
{
	int ret = fwnode_property_read_string_array(fwnode, propname, val, 1);
	return ret < 0 ? ret : 0;
}

int device_property_read_string(struct device *dev, const char *propname, const char **val)
{
	return fwnode_property_read_string(dev_fwnode(dev), propname, val);
}

int fwnode_property_match_string(const struct fwnode_handle *fwnode, const char *propname, const char *string)
{
	int nval = fwnode_property_read_string_array(fwnode, propname, nullptr, 0);
	if (nval < 0)
		return nval;
	if (nval == 0)
		return -ENODATA;
	const char **values = (const char **)kcalloc((size_t)nval, sizeof(*values), GFP_KERNEL);
	if (!values)
		return -ENOMEM;
	int ret = fwnode_property_read_string_array(fwnode, propname, values, (size_t)nval);
	if (ret >= 0) {
		ret = -ENODATA;
		for (int i = 0; i < nval; i++) {
			if (values[i] && string && !strcmp(values[i], string)) {
				ret = i;
				break;
			}
		}
	}
	kfree(values);
	return ret;
}

int device_property_match_string(struct device *dev, const char *propname, const char *string)
{
	return fwnode_property_match_string(dev_fwnode(dev), propname, string);
}

int fwnode_property_get_reference_args(const struct fwnode_handle *fwnode, const char *prop,
				       const char *nargs_prop, unsigned int nargs, unsigned int index,
				       struct fwnode_reference_args *args)
{
	return fwnode_call_int_op(fwnode, get_reference_args, prop, nargs_prop, nargs, index, args);
}

struct fwnode_handle *fwnode_find_reference(const struct fwnode_handle *fwnode, const char *name,
					    unsigned int index)
{
	struct fwnode_reference_args args;
	int ret = fwnode_property_get_reference_args(fwnode, name, nullptr, 0, index, &args);
	return ret ? (struct fwnode_handle *)ERR_PTR(ret) : args.fwnode;
}

const void *device_get_match_data(struct device *dev)
{
	struct fwnode_handle *fwnode = dev_fwnode(dev);
	return fwnode_call_ptr_op(fwnode, device_get_match_data, dev);
}

/* --- nodes and children ------------------------------------------------------------------------- */

struct fwnode_handle *fwnode_handle_get(struct fwnode_handle *fwnode)
{
	if (!fwnode_has_op(fwnode, get))
		return fwnode;
	return fwnode->ops->get(fwnode);
}

void fwnode_handle_put(struct fwnode_handle *fwnode)
{
	fwnode_call_void_op(fwnode, put);
}

bool fwnode_device_is_available(const struct fwnode_handle *fwnode)
{
	return fwnode_call_bool_op(fwnode, device_is_available);
}

struct fwnode_handle *fwnode_get_parent(const struct fwnode_handle *fwnode)
{
	return fwnode_call_ptr_op(fwnode, get_parent);
}

struct fwnode_handle *fwnode_get_next_parent(struct fwnode_handle *fwnode)
{
	struct fwnode_handle *parent = fwnode_get_parent(fwnode);
	fwnode_handle_put(fwnode);
	return parent;
}

struct fwnode_handle *fwnode_get_next_child_node(const struct fwnode_handle *fwnode, struct fwnode_handle *child)
{
	return fwnode_call_ptr_op(fwnode, get_next_child_node, child);
}

struct fwnode_handle *fwnode_get_next_available_child_node(const struct fwnode_handle *fwnode,
							   struct fwnode_handle *child)
{
	if (!fwnode)
		return nullptr;
	struct fwnode_handle *next_child = child;
	do {
		next_child = fwnode_get_next_child_node(fwnode, next_child);
		if (!next_child)
			return nullptr;
	} while (!fwnode_device_is_available(next_child));
	return next_child;
}

struct fwnode_handle *fwnode_get_named_child_node(const struct fwnode_handle *fwnode, const char *childname)
{
	return fwnode_call_ptr_op(fwnode, get_named_child_node, childname);
}

struct fwnode_handle *device_get_named_child_node(struct device *dev, const char *childname)
{
	return fwnode_get_named_child_node(dev_fwnode(dev), childname);
}

/*
 * Children come from the device's open-firmware node or its ACPI companion; devices here have
 * neither (no device tree, and ACPI devices are not enumerated), so there are none. Software
 * nodes are not consulted.
 */
struct fwnode_handle *device_get_next_child_node(struct device *dev, struct fwnode_handle *child)
{
	return nullptr;
}

unsigned int device_get_child_node_count(struct device *dev)
{
	unsigned int count = 0;
	for (struct fwnode_handle *child = device_get_next_child_node(dev, nullptr); child;
	     child = device_get_next_child_node(dev, child))
		count++;
	return count;
}

/* --- graphs --------------------------------------------------------------------------------------- */

struct fwnode_handle *fwnode_graph_get_next_endpoint(const struct fwnode_handle *fwnode,
						     struct fwnode_handle *prev)
{
	return fwnode_call_ptr_op(fwnode, graph_get_next_endpoint, prev);
}

struct fwnode_handle *fwnode_graph_get_remote_endpoint(const struct fwnode_handle *fwnode)
{
	return fwnode_call_ptr_op(fwnode, graph_get_remote_endpoint);
}

struct fwnode_handle *fwnode_graph_get_port_parent(const struct fwnode_handle *endpoint)
{
	struct fwnode_handle *port = fwnode_get_parent(endpoint);
	struct fwnode_handle *parent = fwnode_call_ptr_op(port, graph_get_port_parent);
	fwnode_handle_put(port);
	return parent;
}

struct fwnode_handle *fwnode_graph_get_remote_port_parent(const struct fwnode_handle *fwnode)
{
	struct fwnode_handle *endpoint = fwnode_graph_get_remote_endpoint(fwnode);
	struct fwnode_handle *parent = fwnode_graph_get_port_parent(endpoint);
	fwnode_handle_put(endpoint);
	return parent;
}

struct fwnode_handle *fwnode_graph_get_remote_port(const struct fwnode_handle *fwnode)
{
	return fwnode_get_next_parent(fwnode_graph_get_remote_endpoint(fwnode));
}

int fwnode_graph_parse_endpoint(const struct fwnode_handle *fwnode, struct fwnode_endpoint *endpoint)
{
	memset(endpoint, 0, sizeof(*endpoint));
	return fwnode_call_int_op(fwnode, graph_parse_endpoint, endpoint);
}

struct fwnode_handle *fwnode_graph_get_remote_node(const struct fwnode_handle *fwnode, u32 port_id,
						   u32 endpoint_id)
{
	struct fwnode_handle *endpoint = nullptr;
	while ((endpoint = fwnode_graph_get_next_endpoint(fwnode, endpoint))) {
		struct fwnode_endpoint fwnode_ep;
		if (fwnode_graph_parse_endpoint(endpoint, &fwnode_ep) < 0)
			continue;
		if (fwnode_ep.port != port_id || fwnode_ep.id != endpoint_id)
			continue;
		struct fwnode_handle *remote = fwnode_graph_get_remote_port_parent(endpoint);
		fwnode_handle_put(endpoint);
		if (!remote)
			return nullptr;
		if (fwnode_device_is_available(remote))
			return remote;
		fwnode_handle_put(remote);
		return nullptr;
	}
	return nullptr;
}

static bool fwnode_graph_remote_available(struct fwnode_handle *ep)
{
	struct fwnode_handle *dev_node = fwnode_graph_get_remote_port_parent(ep);
	bool available = fwnode_device_is_available(dev_node);
	fwnode_handle_put(dev_node);
	return available;
}

struct fwnode_handle *fwnode_graph_get_endpoint_by_id(const struct fwnode_handle *fwnode, u32 port, u32 endpoint,
						      unsigned long flags)
{
	struct fwnode_handle *ep = nullptr, *best_ep = nullptr;
	unsigned int best_ep_id = 0;
	bool endpoint_next = flags & FWNODE_GRAPH_ENDPOINT_NEXT;
	bool enabled_only = !(flags & FWNODE_GRAPH_DEVICE_DISABLED);

	while ((ep = fwnode_graph_get_next_endpoint(fwnode, ep))) {
		struct fwnode_endpoint fwnode_ep = {};
		if (enabled_only && !fwnode_graph_remote_available(ep))
			continue;
		if (fwnode_graph_parse_endpoint(ep, &fwnode_ep) < 0)
			continue;
		if (fwnode_ep.port != port)
			continue;
		if (fwnode_ep.id == endpoint) {
			fwnode_handle_put(best_ep);
			return ep;
		}
		if (!endpoint_next)
			continue;
		if (fwnode_ep.id < endpoint || (best_ep && best_ep_id < fwnode_ep.id))
			continue;
		fwnode_handle_put(best_ep);
		best_ep = fwnode_handle_get(ep);
		best_ep_id = fwnode_ep.id;
	}
	return best_ep;
}

/* --- other functions ------------------------------------------------------------------------------ */

static bool mac_address_valid(const u8 *addr)
{
	if (addr[0] & 0x01)
		return false;
	for (int i = 0; i < 6; i++)
		if (addr[i])
			return true;
	return false;
}

static void *fwnode_get_mac_addr(struct fwnode_handle *fwnode, const char *name, char *addr, int alen)
{
	int ret = fwnode_property_read_u8_array(fwnode, name, (u8 *)addr, (size_t)alen);
	if (ret < 0)
		return nullptr;
	if (alen == 6 && mac_address_valid((const u8 *)addr))
		return addr;
	return nullptr;
}

void *fwnode_get_mac_address(struct fwnode_handle *fwnode, char *addr, int alen)
{
	static const char *const names[] = { "mac-address", "local-mac-address", "address" };
	for (const char *name : names) {
		void *res = fwnode_get_mac_addr(fwnode, name, addr, alen);
		if (res)
			return res;
	}
	return nullptr;
}

void *device_get_mac_address(struct device *dev, char *addr, int alen)
{
	return fwnode_get_mac_address(dev_fwnode(dev), addr, alen);
}

static const char *const phy_modes[] = {
	"",	      "internal", "mii",       "gmii",	     "sgmii",	     "tbi",	   "rev-mii",  "rmii",
	"rgmii",      "rgmii-id", "rgmii-rxid", "rgmii-txid", "rtbi",	     "smii",	   "xgmii",    "moca",
	"qsgmii",     "trgmii",	  "1000base-x", "2500base-x", "rxaui",	     "xaui",	   "10gbase-kr", "usxgmii",
};

int fwnode_get_phy_mode(struct fwnode_handle *fwnode)
{
	const char *pm;
	int err = fwnode_property_read_string(fwnode, "phy-mode", &pm);
	if (err < 0)
		err = fwnode_property_read_string(fwnode, "phy-connection-type", &pm);
	if (err < 0)
		return err;
	for (int i = 0; i < (int)ARRAY_SIZE(phy_modes); i++)
		if (!strcasecmp(pm, phy_modes[i]))
			return i;
	return -ENODEV;
}

int device_get_phy_mode(struct device *dev)
{
	return fwnode_get_phy_mode(dev_fwnode(dev));
}

int fwnode_irq_get(const struct fwnode_handle *fwnode, unsigned int index)
{
	/* No firmware interface here yields interrupts through firmware nodes. */
	return -EINVAL;
}

/* DMA is described by a device's ACPI companion; devices here have none. */
bool device_dma_supported(struct device *dev)
{
	return false;
}

enum dev_dma_attr device_get_dma_attr(struct device *dev)
{
	return DEV_DMA_NOT_SUPPORTED;
}

static void set_secondary_fwnode(struct device *dev, struct fwnode_handle *fwnode)
{
	if (fwnode)
		fwnode->secondary = (struct fwnode_handle *)ERR_PTR(-ENODEV);
	if (dev->fwnode && !IS_ERR(dev->fwnode) && dev->fwnode != fwnode) {
		dev->fwnode->secondary = fwnode;
		return;
	}
	dev->fwnode = fwnode;
}

int device_add_properties(struct device *dev, const struct property_entry *properties)
{
	struct fwnode_handle *fwnode = fwnode_create_software_node(properties, nullptr);
	if (IS_ERR(fwnode))
		return (int)PTR_ERR(fwnode);
	set_secondary_fwnode(dev, fwnode);
	return 0;
}

void device_remove_properties(struct device *dev)
{
	struct fwnode_handle *fwnode = dev_fwnode(dev);
	if (!fwnode)
		return;
	if (is_software_node(fwnode) && fwnode->secondary == ERR_PTR(-ENODEV)) {
		/*
		 * A device without a primary node got its property node as its only node
		 * (device_add_properties marks those): remove it, or it would never be freed.
		 */
		fwnode_remove_software_node(fwnode);
		dev->fwnode = nullptr;
		return;
	}
	if (is_software_node(fwnode->secondary)) {
		fwnode_remove_software_node(fwnode->secondary);
		fwnode->secondary = nullptr;
	}
}
