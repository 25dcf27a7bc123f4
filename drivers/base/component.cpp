/*
 * Components and aggregate devices. Everything here, the masters' and components' bind and
 * unbind callbacks included, runs under component_mutex. Each bind runs inside managed-resource
 * groups so that taking the aggregate down frees exactly what the bind acquired.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/device.h>
#include <quarn/component.h>
#include <quarn/debugfs.h>
#include <quarn/seq_file.h>
#include <quarn/fs.h>
#include <quarn/slab.h>
#include <quarn/list.h>
#include <quarn/mutex.h>
#include <quarn/bug.h>
#include <quarn/err.h>

struct component;

struct component_match_array {
	void *data;
	int (*compare)(struct device *dev, void *data);
	int (*compare_typed)(struct device *dev, int subcomponent, void *data);
	void (*release)(struct device *master, void *data);
	struct component *component;
	bool duplicate;
};

struct component_match {
	size_t alloc;
	size_t num;
	struct component_match_array *compare;
};

struct master {
	struct list_head node;
	bool bound;
	const struct component_master_ops *ops;
	struct device *dev;
	struct component_match *match;
	struct dentry *dentry;
};

struct component {
	struct list_head node;
	struct master *master;
	bool bound;
	const struct component_ops *ops;
	int subcomponent;
	struct device *dev;
};

static DEFINE_MUTEX(component_mutex);
static LIST_HEAD(component_list);
static LIST_HEAD(masters);

static struct dentry *component_debugfs_dir;

static int component_devices_show(struct seq_file *s, void *data)
{
	struct master *m = (struct master *)s->private_;
	struct component_match *match = m->match;
	mutex_lock(&component_mutex);
	seq_printf(s, "%-40s %20s\n", "master name", "status");
	seq_puts(s, "-------------------------------------------------------------\n");
	seq_printf(s, "%-40s %20s\n\n", dev_name(m->dev), m->bound ? "bound" : "not bound");
	seq_printf(s, "%-40s %20s\n", "device name", "status");
	seq_puts(s, "-------------------------------------------------------------\n");
	for (size_t i = 0; i < match->num; i++) {
		struct component *component = match->compare[i].component;
		seq_printf(s, "%-40s %20s\n", component ? dev_name(component->dev) : "(unknown)",
			   component ? (component->bound ? "bound" : "not bound") : "not registered");
	}
	mutex_unlock(&component_mutex);
	return 0;
}
DEFINE_SHOW_ATTRIBUTE(component_devices);

static int __init component_debug_init(void)
{
	component_debugfs_dir = debugfs_create_dir("device_component", nullptr);
	return 0;
}
core_initcall(component_debug_init);

static void component_master_debugfs_add(struct master *m)
{
	m->dentry = debugfs_create_file(dev_name(m->dev), 0444, component_debugfs_dir, m, &component_devices_fops);
}

static void component_master_debugfs_del(struct master *m)
{
	if (!IS_ERR_OR_NULL(m->dentry))
		debugfs_remove(m->dentry);
	m->dentry = nullptr;
}

static struct master *__master_find(struct device *dev, const struct component_master_ops *ops)
{
	struct master *m;
	list_for_each_entry(m, &masters, node)
		if (m->dev == dev && (!ops || m->ops == ops))
			return m;
	return nullptr;
}

static struct component *find_component(struct master *master, struct component_match_array *mc)
{
	struct component *c;
	list_for_each_entry(c, &component_list, node) {
		if (c->master && c->master != master)
			continue;
		if (mc->compare && mc->compare(c->dev, mc->data))
			return c;
		if (mc->compare_typed && mc->compare_typed(c->dev, c->subcomponent, mc->data))
			return c;
	}
	return nullptr;
}

static int find_components(struct master *master)
{
	struct component_match *match = master->match;
	for (size_t i = 0; i < match->num; i++) {
		struct component_match_array *mc = &match->compare[i];
		dev_dbg(master->dev, "Looking for component %zu\n", i);
		if (match->compare[i].component)
			continue;
		struct component *c = find_component(master, mc);
		if (!c)
			return -ENXIO;
		dev_dbg(master->dev, "found component %s, duplicate %u\n", dev_name(c->dev), !!c->master);
		match->compare[i].duplicate = !!c->master;
		match->compare[i].component = c;
		c->master = master;
	}
	return 0;
}

/* Detaches a component from every match entry of its master. */
static void remove_component(struct master *master, struct component *c)
{
	for (size_t i = 0; i < master->match->num; i++)
		if (master->match->compare[i].component == c)
			master->match->compare[i].component = nullptr;
}

static void devm_component_match_release(struct device *dev, void *res)
{
	struct component_match *match = (struct component_match *)res;
	for (size_t i = 0; i < match->num; i++) {
		struct component_match_array *mc = &match->compare[i];
		if (mc->release)
			mc->release(dev, mc->data);
	}
	kfree(match->compare);
}

static int component_match_realloc(struct component_match *match, size_t num)
{
	if (match->alloc == num)
		return 0;
	struct component_match_array *n =
		(struct component_match_array *)kmalloc_array(num, sizeof(*n), GFP_KERNEL);
	if (!n)
		return -ENOMEM;
	if (match->compare) {
		memcpy(n, match->compare, sizeof(*n) * min(match->num, num));
		kfree(match->compare);
	}
	match->compare = n;
	match->alloc = num;
	return 0;
}

static void __component_match_add(struct device *master, struct component_match **matchptr,
				  void (*release)(struct device *, void *),
				  int (*compare)(struct device *, void *),
				  int (*compare_typed)(struct device *, int, void *), void *compare_data)
{
	struct component_match *match = *matchptr;
	if (IS_ERR(match))
		return;
	if (!match) {
		match = (struct component_match *)devres_alloc(devm_component_match_release, sizeof(*match),
							       GFP_KERNEL);
		if (!match) {
			*matchptr = (struct component_match *)ERR_PTR(-ENOMEM);
			return;
		}
		devres_add(master, match);
		*matchptr = match;
	}
	if (match->num == match->alloc) {
		size_t new_size = match->alloc + 16;
		int ret = component_match_realloc(match, new_size);
		if (ret) {
			*matchptr = (struct component_match *)ERR_PTR(ret);
			return;
		}
	}
	match->compare[match->num].compare = compare;
	match->compare[match->num].compare_typed = compare_typed;
	match->compare[match->num].release = release;
	match->compare[match->num].data = compare_data;
	match->compare[match->num].component = nullptr;
	match->compare[match->num].duplicate = false;
	match->num++;
}

void component_match_add_release(struct device *master, struct component_match **matchptr,
				 void (*release)(struct device *master, void *data),
				 int (*compare)(struct device *dev, void *data), void *compare_data)
{
	__component_match_add(master, matchptr, release, compare, nullptr, compare_data);
}

void component_match_add_typed(struct device *master, struct component_match **matchptr,
			       int (*compare_typed)(struct device *dev, int subcomponent, void *data),
			       void *compare_data)
{
	__component_match_add(master, matchptr, nullptr, nullptr, compare_typed, compare_data);
}

/* 1: bound; 0: not ready (or not for this component); negative: the bind failed. */
static int try_to_bring_up_master(struct master *master, struct component *component)
{
	dev_dbg(master->dev, "trying to bring up master\n");
	if (find_components(master)) {
		dev_dbg(master->dev, "master has incomplete components\n");
		return 0;
	}
	if (component && component->master != master) {
		dev_dbg(master->dev, "master is not for this component (%s)\n", dev_name(component->dev));
		return 0;
	}
	if (!devres_open_group(master->dev, nullptr, GFP_KERNEL))
		return -ENOMEM;
	int ret = master->ops->bind(master->dev);
	if (ret < 0) {
		devres_release_group(master->dev, nullptr);
		if (ret != -EPROBE_DEFER)
			dev_info(master->dev, "master bind failed: %d\n", ret);
		return ret;
	}
	master->bound = true;
	return 1;
}

static int try_to_bring_up_masters(struct component *component)
{
	struct master *m;
	int ret = 0;
	list_for_each_entry(m, &masters, node) {
		if (!m->bound) {
			ret = try_to_bring_up_master(m, component);
			if (ret != 0)
				break;
		}
	}
	return ret;
}

static void take_down_master(struct master *master)
{
	if (master->bound) {
		master->ops->unbind(master->dev);
		devres_release_group(master->dev, nullptr);
		master->bound = false;
	}
}

static void free_master(struct master *master)
{
	struct component_match *match = master->match;
	component_master_debugfs_del(master);
	list_del(&master->node);
	if (match) {
		for (size_t i = 0; i < match->num; i++) {
			struct component *c = match->compare[i].component;
			if (c)
				c->master = nullptr;
		}
	}
	kfree(master);
}

int component_master_add_with_match(struct device *dev, const struct component_master_ops *ops,
				    struct component_match *match)
{
	if (IS_ERR_OR_NULL(match))
		return match ? (int)PTR_ERR(match) : -EINVAL;
	int ret = component_match_realloc(match, match->num);
	if (ret)
		return ret;
	struct master *master = (struct master *)kzalloc(sizeof(*master), GFP_KERNEL);
	if (!master)
		return -ENOMEM;
	master->dev = dev;
	master->ops = ops;
	master->match = match;
	component_master_debugfs_add(master);
	mutex_lock(&component_mutex);
	list_add(&master->node, &masters);
	ret = try_to_bring_up_master(master, nullptr);
	if (ret < 0)
		free_master(master);
	mutex_unlock(&component_mutex);
	return ret < 0 ? ret : 0;
}

void component_master_del(struct device *dev, const struct component_master_ops *ops)
{
	mutex_lock(&component_mutex);
	struct master *master = __master_find(dev, ops);
	if (master) {
		take_down_master(master);
		free_master(master);
	}
	mutex_unlock(&component_mutex);
}

static void component_unbind(struct component *component, struct master *master, void *data)
{
	WARN_ON(!component->bound);
	if (component->ops && component->ops->unbind)
		component->ops->unbind(component->dev, master->dev, data);
	component->bound = false;
	devres_release_group(component->dev, component);
}

void component_unbind_all(struct device *master_dev, void *data)
{
	WARN_ON(!mutex_is_locked(&component_mutex));
	struct master *master = __master_find(master_dev, nullptr);
	if (!master)
		return;
	for (size_t i = master->match->num; i--;) {
		if (!master->match->compare[i].duplicate) {
			struct component *c = master->match->compare[i].component;
			component_unbind(c, master, data);
		}
	}
}

static int component_bind(struct component *component, struct master *master, void *data)
{
	/* What the bind acquires on the master device stays the master's; on its own device, its own. */
	if (!devres_open_group(master->dev, nullptr, GFP_KERNEL))
		return -ENOMEM;
	if (!devres_open_group(component->dev, component, GFP_KERNEL)) {
		devres_release_group(master->dev, nullptr);
		return -ENOMEM;
	}
	dev_dbg(master->dev, "binding %s (ops %ps)\n", dev_name(component->dev), component->ops);
	int ret = component->ops->bind(component->dev, master->dev, data);
	if (!ret) {
		component->bound = true;
		devres_close_group(component->dev, nullptr);
		devres_remove_group(master->dev, nullptr);
		dev_info(master->dev, "bound %s (ops %ps)\n", dev_name(component->dev), component->ops);
	} else {
		devres_release_group(component->dev, nullptr);
		devres_release_group(master->dev, nullptr);
		if (ret != -EPROBE_DEFER)
			dev_err(master->dev, "failed to bind %s (ops %ps): %d\n", dev_name(component->dev),
				component->ops, ret);
	}
	return ret;
}

int component_bind_all(struct device *master_dev, void *data)
{
	WARN_ON(!mutex_is_locked(&component_mutex));
	struct master *master = __master_find(master_dev, nullptr);
	if (!master)
		return -EINVAL;
	int ret = 0;
	size_t i;
	for (i = 0; i < master->match->num; i++) {
		if (!master->match->compare[i].duplicate) {
			ret = component_bind(master->match->compare[i].component, master, data);
			if (ret)
				break;
		}
	}
	if (ret != 0) {
		while (i--)
			if (!master->match->compare[i].duplicate)
				component_unbind(master->match->compare[i].component, master, data);
	}
	return ret;
}

static int __component_add(struct device *dev, const struct component_ops *ops, int subcomponent)
{
	struct component *component = (struct component *)kzalloc(sizeof(*component), GFP_KERNEL);
	if (!component)
		return -ENOMEM;
	component->ops = ops;
	component->dev = dev;
	component->subcomponent = subcomponent;
	dev_dbg(dev, "adding component (ops %ps)\n", ops);
	mutex_lock(&component_mutex);
	list_add_tail(&component->node, &component_list);
	int ret = try_to_bring_up_masters(component);
	if (ret < 0) {
		if (component->master)
			remove_component(component->master, component);
		list_del(&component->node);
		kfree(component);
	}
	mutex_unlock(&component_mutex);
	return ret < 0 ? ret : 0;
}

int component_add_typed(struct device *dev, const struct component_ops *ops, int subcomponent)
{
	if (WARN_ON(subcomponent == 0))
		return -EINVAL;
	return __component_add(dev, ops, subcomponent);
}

int component_add(struct device *dev, const struct component_ops *ops)
{
	return __component_add(dev, ops, 0);
}

void component_del(struct device *dev, const struct component_ops *ops)
{
	struct component *c, *component = nullptr;
	mutex_lock(&component_mutex);
	list_for_each_entry(c, &component_list, node) {
		if (c->dev == dev && c->ops == ops) {
			list_del(&c->node);
			component = c;
			break;
		}
	}
	if (component && component->master) {
		take_down_master(component->master);
		remove_component(component->master, component);
	}
	mutex_unlock(&component_mutex);
	WARN_ON(!component);
	kfree(component);
}
