/*
 * Software nodes: firmware nodes that code builds from property tables, shown under
 * /sys/kernel/software_nodes. A registered node is a kobject; its last reference frees it.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/device.h>
#include <quarn/property.h>
#include <quarn/kobject.h>
#include <quarn/sysfs.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/err.h>
#include <quarn/idr.h>

struct swnode {
	int id;
	struct kobject kobj;
	struct fwnode_handle fwnode;
	const struct software_node *node;
	struct ida child_ids;
	struct list_head entry;
	struct list_head children;
	struct swnode *parent;
	unsigned int allocated : 1;
};

static DEFINE_IDA(swnode_root_ids);
static struct kset *swnode_kset;

#define kobj_to_swnode(_kobj_) container_of(_kobj_, struct swnode, kobj)

extern const struct fwnode_operations software_node_ops;

bool is_software_node(const struct fwnode_handle *fwnode)
{
	return !IS_ERR_OR_NULL(fwnode) && fwnode->ops == &software_node_ops;
}

static struct swnode *to_swnode(const struct fwnode_handle *fwnode)
{
	return is_software_node(fwnode) ? container_of(fwnode, struct swnode, fwnode) : nullptr;
}

static struct swnode *software_node_to_swnode(const struct software_node *node)
{
	struct swnode *swnode = nullptr;
	struct kobject *k;
	if (!node || !swnode_kset)
		return nullptr;
	spin_lock(&swnode_kset->list_lock);
	list_for_each_entry(k, &swnode_kset->list, entry) {
		struct swnode *s = kobj_to_swnode(k);
		if (s->node == node) {
			swnode = s;
			break;
		}
	}
	spin_unlock(&swnode_kset->list_lock);
	return swnode;
}

const struct software_node *to_software_node(const struct fwnode_handle *fwnode)
{
	const struct swnode *swnode = to_swnode(fwnode);
	return swnode ? swnode->node : nullptr;
}

struct fwnode_handle *software_node_fwnode(const struct software_node *node)
{
	struct swnode *swnode = software_node_to_swnode(node);
	return swnode ? &swnode->fwnode : nullptr;
}

/* --- property tables ------------------------------------------------------------------------ */

static const struct property_entry *property_entry_get(const struct property_entry *prop, const char *name)
{
	if (!prop || !name)
		return nullptr;
	for (; prop->name; prop++)
		if (!strcmp(name, prop->name))
			return prop;
	return nullptr;
}

static const void *property_get_pointer(const struct property_entry *prop)
{
	if (!prop->length)
		return nullptr;
	return prop->is_array ? prop->pointer : &prop->value;
}

static const void *property_entry_find(const struct property_entry *props, const char *propname, size_t length)
{
	const struct property_entry *prop = property_entry_get(props, propname);
	if (!prop)
		return ERR_PTR(-EINVAL);
	if (prop->type >= DEV_PROP_MAX)
		return ERR_PTR(-ENODATA);
	const void *pointer = property_get_pointer(prop);
	if (!pointer)
		return ERR_PTR(-ENODATA);
	if (length > prop->length)
		return ERR_PTR(-EOVERFLOW);
	return pointer;
}

static int property_entry_read_int_array(const struct property_entry *props, const char *name,
					 unsigned int elem_size, void *val, size_t nval)
{
	if (!val) {
		const struct property_entry *prop = property_entry_get(props, name);
		if (!prop)
			return -EINVAL;
		return (int)(prop->length / elem_size);
	}
	if (elem_size != 1 && elem_size != 2 && elem_size != 4 && elem_size != 8)
		return -ENXIO;
	size_t length = nval * elem_size;
	const void *pointer = property_entry_find(props, name, length);
	if (IS_ERR(pointer))
		return (int)PTR_ERR(pointer);
	memcpy(val, pointer, length);
	return 0;
}

static int property_entry_read_string_array(const struct property_entry *props, const char *propname,
					    const char **strings, size_t nval)
{
	const struct property_entry *prop = property_entry_get(props, propname);
	if (!prop)
		return -EINVAL;
	size_t array_len = prop->is_array ? prop->length / sizeof(const char *) : 1;
	if (!strings)
		return (int)array_len;
	array_len = min(nval, array_len);
	size_t length = array_len * sizeof(*strings);
	const void *pointer = property_entry_find(props, propname, length);
	if (IS_ERR(pointer))
		return (int)PTR_ERR(pointer);
	memcpy(strings, pointer, length);
	return (int)array_len;
}

static void property_entry_free_data(const struct property_entry *p)
{
	if (p->is_array) {
		if (p->type == DEV_PROP_STRING && p->pointer) {
			const char *const *src_str = (const char *const *)p->pointer;
			size_t nval = p->length / sizeof(const char *);
			for (size_t i = 0; i < nval; i++)
				kfree(src_str[i]);
		}
		kfree(p->pointer);
	} else if (p->type == DEV_PROP_STRING) {
		kfree(p->value.str);
	}
	kfree(p->name);
}

static const char **property_copy_string_array(const char *const *src, size_t nval)
{
	const char **d = (const char **)kcalloc(nval, sizeof(*d), GFP_KERNEL);
	if (!d)
		return nullptr;
	for (size_t i = 0; i < nval; i++) {
		d[i] = kstrdup(src[i], GFP_KERNEL);
		if (!d[i] && src[i]) {
			while (i--)
				kfree(d[i]);
			kfree(d);
			return nullptr;
		}
	}
	return d;
}

static int property_entry_copy_data(struct property_entry *dst, const struct property_entry *src)
{
	const void *pointer = property_get_pointer(src);
	const void *new_ptr;

	if (src->is_array) {
		if (!src->length)
			return -ENODATA;
		if (src->type == DEV_PROP_STRING) {
			new_ptr = property_copy_string_array((const char *const *)pointer,
							     src->length / sizeof(const char *));
			if (!new_ptr)
				return -ENOMEM;
		} else {
			new_ptr = kmemdup(pointer, src->length, GFP_KERNEL);
			if (!new_ptr)
				return -ENOMEM;
		}
		dst->is_array = true;
		dst->pointer = new_ptr;
	} else if (src->type == DEV_PROP_STRING) {
		new_ptr = kstrdup(src->value.str, GFP_KERNEL);
		if (!new_ptr && src->value.str)
			return -ENOMEM;
		dst->value.str = (const char *)new_ptr;
	} else {
		dst->value = src->value;
	}
	dst->length = src->length;
	dst->type = src->type;
	dst->name = kstrdup(src->name, GFP_KERNEL);
	if (!dst->name) {
		property_entry_free_data(dst);
		return -ENOMEM;
	}
	return 0;
}

struct property_entry *property_entries_dup(const struct property_entry *properties)
{
	if (!properties)
		return nullptr;
	size_t n = 0;
	while (properties[n].name)
		n++;
	struct property_entry *p = (struct property_entry *)kcalloc(n + 1, sizeof(*p), GFP_KERNEL);
	if (!p)
		return (struct property_entry *)ERR_PTR(-ENOMEM);
	for (size_t i = 0; i < n; i++) {
		int ret = property_entry_copy_data(&p[i], &properties[i]);
		if (ret) {
			while (i--)
				property_entry_free_data(&p[i]);
			kfree(p);
			return (struct property_entry *)ERR_PTR(ret);
		}
	}
	return p;
}

void property_entries_free(const struct property_entry *properties)
{
	if (!properties)
		return;
	for (const struct property_entry *p = properties; p->name; p++)
		property_entry_free_data(p);
	kfree(properties);
}

/* --- node operations ------------------------------------------------------------------------- */

static struct fwnode_handle *software_node_get(struct fwnode_handle *fwnode)
{
	struct swnode *swnode = to_swnode(fwnode);
	kobject_get(&swnode->kobj);
	return &swnode->fwnode;
}

static void software_node_put(struct fwnode_handle *fwnode)
{
	kobject_put(&to_swnode(fwnode)->kobj);
}

static bool software_node_property_present(const struct fwnode_handle *fwnode, const char *propname)
{
	return property_entry_get(to_swnode(fwnode)->node->properties, propname) != nullptr;
}

static int software_node_read_int_array(const struct fwnode_handle *fwnode, const char *propname,
					unsigned int elem_size, void *val, size_t nval)
{
	return property_entry_read_int_array(to_swnode(fwnode)->node->properties, propname, elem_size, val,
					     nval);
}

static int software_node_read_string_array(const struct fwnode_handle *fwnode, const char *propname,
					   const char **val, size_t nval)
{
	return property_entry_read_string_array(to_swnode(fwnode)->node->properties, propname, val, nval);
}

static struct fwnode_handle *software_node_get_parent(const struct fwnode_handle *fwnode)
{
	struct swnode *swnode = to_swnode(fwnode);
	if (!swnode || !swnode->parent)
		return nullptr;
	return fwnode_handle_get(&swnode->parent->fwnode);
}

static struct fwnode_handle *software_node_get_next_child(const struct fwnode_handle *fwnode,
							  struct fwnode_handle *child)
{
	struct swnode *p = to_swnode(fwnode);
	struct swnode *c = to_swnode(child);
	if (!p || list_empty(&p->children) || (c && list_is_last(&c->entry, &p->children))) {
		fwnode_handle_put(child);
		return nullptr;
	}
	if (c)
		c = list_next_entry(c, entry);
	else
		c = list_first_entry(&p->children, struct swnode, entry);
	fwnode_handle_put(child);
	return fwnode_handle_get(&c->fwnode);
}

static struct fwnode_handle *software_node_get_named_child_node(const struct fwnode_handle *fwnode,
								const char *childname)
{
	struct swnode *swnode = to_swnode(fwnode);
	struct swnode *child;
	if (!swnode || list_empty(&swnode->children))
		return nullptr;
	list_for_each_entry(child, &swnode->children, entry) {
		if (!strcmp(childname, kobject_name(&child->kobj))) {
			kobject_get(&child->kobj);
			return &child->fwnode;
		}
	}
	return nullptr;
}

static int software_node_get_reference_args(const struct fwnode_handle *fwnode, const char *propname,
					    const char *nargs_prop, unsigned int nargs, unsigned int index,
					    struct fwnode_reference_args *args)
{
	struct swnode *swnode = to_swnode(fwnode);
	const struct software_node_reference *ref;
	if (!swnode->node->references)
		return -ENOENT;
	for (ref = swnode->node->references; ref->name; ref++)
		if (!strcmp(ref->name, propname))
			break;
	if (!ref->name || index >= ref->nrefs)
		return -ENOENT;
	const struct software_node_ref_args *ref_args = &ref->refs[index];
	struct fwnode_handle *refnode = software_node_fwnode(ref_args->node);
	if (!refnode)
		return -ENOENT;
	if (nargs_prop) {
		u32 nargs_prop_val;
		int error = property_entry_read_int_array(swnode->node->properties, nargs_prop, sizeof(u32),
							  &nargs_prop_val, 1);
		if (error)
			return error;
		nargs = nargs_prop_val;
	}
	if (nargs > NR_FWNODE_REFERENCE_ARGS)
		return -EINVAL;
	args->fwnode = software_node_get(refnode);
	args->nargs = nargs;
	for (unsigned int i = 0; i < nargs; i++)
		args->args[i] = ref_args->args[i];
	return 0;
}

const struct fwnode_operations software_node_ops = {
	.get = software_node_get,
	.put = software_node_put,
	.property_present = software_node_property_present,
	.property_read_int_array = software_node_read_int_array,
	.property_read_string_array = software_node_read_string_array,
	.get_parent = software_node_get_parent,
	.get_next_child_node = software_node_get_next_child,
	.get_named_child_node = software_node_get_named_child_node,
	.get_reference_args = software_node_get_reference_args,
};

/* --- registration -------------------------------------------------------------------------- */

const struct software_node *software_node_find_by_name(const struct software_node *parent, const char *name)
{
	struct swnode *swnode = nullptr;
	struct kobject *k;
	if (!name || !swnode_kset)
		return nullptr;
	spin_lock(&swnode_kset->list_lock);
	list_for_each_entry(k, &swnode_kset->list, entry) {
		struct swnode *s = kobj_to_swnode(k);
		if (parent == s->node->parent && s->node->name && !strcmp(name, s->node->name)) {
			kobject_get(&s->kobj);
			swnode = s;
			break;
		}
	}
	spin_unlock(&swnode_kset->list_lock);
	return swnode ? swnode->node : nullptr;
}

static void software_node_release(struct kobject *kobj)
{
	struct swnode *swnode = kobj_to_swnode(kobj);
	if (swnode->parent) {
		ida_free(&swnode->parent->child_ids, (unsigned int)swnode->id);
		list_del(&swnode->entry);
	} else {
		ida_free(&swnode_root_ids, (unsigned int)swnode->id);
	}
	if (swnode->allocated) {
		property_entries_free(swnode->node->properties);
		kfree(swnode->node);
	}
	ida_destroy(&swnode->child_ids);
	kfree(swnode);
}

static const struct kobj_type software_node_type = {
	.release = software_node_release,
	.sysfs_ops = &kobj_sysfs_ops,
};

static struct fwnode_handle *swnode_register(const struct software_node *node, struct swnode *parent,
					     unsigned int allocated)
{
	int ret;
	struct swnode *swnode = (struct swnode *)kzalloc(sizeof(*swnode), GFP_KERNEL);
	if (!swnode) {
		ret = -ENOMEM;
		goto out_err;
	}
	ret = ida_alloc(parent ? &parent->child_ids : &swnode_root_ids, GFP_KERNEL);
	if (ret < 0) {
		kfree(swnode);
		goto out_err;
	}
	swnode->id = ret;
	swnode->node = node;
	swnode->parent = parent;
	swnode->allocated = allocated;
	swnode->kobj.kset = swnode_kset;
	swnode->fwnode.ops = &software_node_ops;
	ida_init(&swnode->child_ids);
	INIT_LIST_HEAD(&swnode->entry);
	INIT_LIST_HEAD(&swnode->children);

	if (node->name)
		ret = kobject_init_and_add(&swnode->kobj, &software_node_type, parent ? &parent->kobj : nullptr,
					   "%s", node->name);
	else
		ret = kobject_init_and_add(&swnode->kobj, &software_node_type, parent ? &parent->kobj : nullptr,
					   "node%d", swnode->id);
	if (ret) {
		kobject_put(&swnode->kobj);
		return (struct fwnode_handle *)ERR_PTR(ret);
	}
	if (parent)
		list_add_tail(&swnode->entry, &parent->children);
	kobject_uevent(&swnode->kobj, KOBJ_ADD);
	return &swnode->fwnode;

out_err:
	if (allocated) {
		property_entries_free(node->properties);
		kfree(node);
	}
	return (struct fwnode_handle *)ERR_PTR(ret);
}

int software_node_register(const struct software_node *node)
{
	struct swnode *parent = software_node_to_swnode(node->parent);
	if (software_node_to_swnode(node))
		return -EEXIST;
	if (node->parent && !parent)
		return -EINVAL;
	return (int)PTR_ERR_OR_ZERO(swnode_register(node, parent, 0));
}

static void software_node_unregister(const struct software_node *node)
{
	struct swnode *swnode = software_node_to_swnode(node);
	if (swnode)
		fwnode_remove_software_node(&swnode->fwnode);
}

int software_node_register_nodes(const struct software_node *nodes)
{
	for (int i = 0; nodes[i].name; i++) {
		int ret = software_node_register(&nodes[i]);
		if (ret) {
			software_node_unregister_nodes(nodes);
			return ret;
		}
	}
	return 0;
}

void software_node_unregister_nodes(const struct software_node *nodes)
{
	for (int i = 0; nodes[i].name; i++)
		software_node_unregister(&nodes[i]);
}

struct fwnode_handle *fwnode_create_software_node(const struct property_entry *properties,
						  const struct fwnode_handle *parent)
{
	struct swnode *p = nullptr;
	if (parent) {
		if (IS_ERR(parent))
			return (struct fwnode_handle *)parent;
		if (!is_software_node(parent))
			return (struct fwnode_handle *)ERR_PTR(-EINVAL);
		p = to_swnode(parent);
	}
	struct software_node *node = (struct software_node *)kzalloc(sizeof(*node), GFP_KERNEL);
	if (!node)
		return (struct fwnode_handle *)ERR_PTR(-ENOMEM);
	struct property_entry *props = property_entries_dup(properties);
	if (IS_ERR(props)) {
		kfree(node);
		return (struct fwnode_handle *)ERR_PTR(PTR_ERR(props));
	}
	node->properties = props;
	if (p)
		node->parent = p->node;
	return swnode_register(node, p, 1);
}

void fwnode_remove_software_node(struct fwnode_handle *fwnode)
{
	struct swnode *swnode = to_swnode(fwnode);
	if (!swnode)
		return;
	kobject_put(&swnode->kobj);
}

static struct swnode *dev_to_swnode(struct device *dev)
{
	struct fwnode_handle *fwnode = dev->fwnode;
	if (is_software_node(fwnode))
		return to_swnode(fwnode);
	if (!IS_ERR_OR_NULL(fwnode) && is_software_node(fwnode->secondary))
		return to_swnode(fwnode->secondary);
	return nullptr;
}

int software_node_notify(struct device *dev, unsigned long action)
{
	struct swnode *swnode = dev_to_swnode(dev);
	if (!swnode)
		return 0;
	switch (action) {
	case KOBJ_ADD: {
		int ret = sysfs_create_link(&dev->kobj, &swnode->kobj, "software_node");
		if (ret)
			break;
		ret = sysfs_create_link(&swnode->kobj, &dev->kobj, dev_name(dev));
		if (ret) {
			sysfs_remove_link(&dev->kobj, "software_node");
			break;
		}
		kobject_get(&swnode->kobj);
		break;
	}
	case KOBJ_REMOVE:
		sysfs_remove_link(&swnode->kobj, dev_name(dev));
		sysfs_remove_link(&dev->kobj, "software_node");
		kobject_put(&swnode->kobj);
		break;
	default:
		break;
	}
	return 0;
}

static int __init software_node_init(void)
{
	swnode_kset = kset_create_and_add("software_nodes", nullptr, kernel_kobj);
	if (!swnode_kset)
		return -ENOMEM;
	return 0;
}
postcore_initcall(software_node_init);
