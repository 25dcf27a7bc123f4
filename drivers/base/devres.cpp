/*
 * Managed device resources: each acquisition is recorded on the device, so that the driver core
 * undoes all of them, newest first, when a probe fails, the driver unbinds or the device goes.
 * Every list operation holds the device's devres_lock with interrupts off; release functions
 * run after it is dropped.
 */
#include <quarn/kernel.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/err.h>
#include <quarn/printk.h>
#include <quarn/bug.h>
#include <quarn/gfp.h>
#include <asm/sections.h>
#include "base.h"

struct devres_node {
	struct list_head entry;
	dr_release_t release;
	const char *name;
	size_t size;
};

struct devres {
	struct devres_node node;
	u8 __aligned(8) data[];
};

struct devres_group {
	struct devres_node node[2];
	void *id;
	int color;
};

static void set_node_dbginfo(struct devres_node *node, const char *name, size_t size)
{
	node->name = name;
	node->size = size;
}

static void group_open_release(struct device *dev, void *res)
{
}

static void group_close_release(struct device *dev, void *res)
{
}

static struct devres_group *node_to_group(struct devres_node *node)
{
	if (node->release == &group_open_release)
		return container_of(node, struct devres_group, node[0]);
	if (node->release == &group_close_release)
		return container_of(node, struct devres_group, node[1]);
	return nullptr;
}

static bool check_dr_size(size_t size, size_t *tot_size)
{
	if (size > SIZE_MAX - sizeof(struct devres))
		return false;
	*tot_size = sizeof(struct devres) + size;
	return true;
}

static struct devres *alloc_dr(dr_release_t release, size_t size, gfp_t gfp, int nid)
{
	size_t tot_size;
	if (!check_dr_size(size, &tot_size))
		return nullptr;
	struct devres *dr = (struct devres *)kmalloc(tot_size, gfp);
	if (unlikely(!dr))
		return nullptr;
	memset(dr, 0, offsetof(struct devres, data));
	INIT_LIST_HEAD(&dr->node.entry);
	dr->node.release = release;
	return dr;
}

static void add_dr(struct device *dev, struct devres_node *node)
{
	BUG_ON(!list_empty(&node->entry));
	list_add_tail(&node->entry, &dev->devres_head);
}

void *__devres_alloc_node(dr_release_t release, size_t size, gfp_t gfp, int nid, const char *name)
{
	struct devres *dr = alloc_dr(release, size, gfp | __GFP_ZERO, nid);
	if (unlikely(!dr))
		return nullptr;
	set_node_dbginfo(&dr->node, name, size);
	return dr->data;
}

void devres_free(void *res)
{
	if (res) {
		struct devres *dr = container_of(res, struct devres, data);
		BUG_ON(!list_empty(&dr->node.entry));
		kfree(dr);
	}
}

void devres_add(struct device *dev, void *res)
{
	struct devres *dr = container_of(res, struct devres, data);
	unsigned long flags;
	spin_lock_irqsave(&dev->devres_lock, flags);
	add_dr(dev, &dr->node);
	spin_unlock_irqrestore(&dev->devres_lock, flags);
}

static struct devres *find_dr(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	struct devres_node *node;
	list_for_each_entry_reverse(node, &dev->devres_head, entry) {
		struct devres *dr = container_of(node, struct devres, node);
		if (node->release != release)
			continue;
		if (match && !match(dev, dr->data, match_data))
			continue;
		return dr;
	}
	return nullptr;
}

void *devres_find(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	unsigned long flags;
	spin_lock_irqsave(&dev->devres_lock, flags);
	struct devres *dr = find_dr(dev, release, match, match_data);
	spin_unlock_irqrestore(&dev->devres_lock, flags);
	return dr ? dr->data : nullptr;
}

void *devres_get(struct device *dev, void *new_res, dr_match_t match, void *match_data)
{
	struct devres *new_dr = container_of(new_res, struct devres, data);
	unsigned long flags;
	spin_lock_irqsave(&dev->devres_lock, flags);
	struct devres *dr = find_dr(dev, new_dr->node.release, match, match_data);
	if (!dr) {
		add_dr(dev, &new_dr->node);
		dr = new_dr;
		new_res = nullptr;
	}
	spin_unlock_irqrestore(&dev->devres_lock, flags);
	devres_free(new_res);
	return dr->data;
}

void *devres_remove(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	unsigned long flags;
	spin_lock_irqsave(&dev->devres_lock, flags);
	struct devres *dr = find_dr(dev, release, match, match_data);
	if (dr)
		list_del_init(&dr->node.entry);
	spin_unlock_irqrestore(&dev->devres_lock, flags);
	return dr ? dr->data : nullptr;
}

int devres_destroy(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	void *res = devres_remove(dev, release, match, match_data);
	if (unlikely(!res))
		return -ENOENT;
	devres_free(res);
	return 0;
}

int devres_release(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	void *res = devres_remove(dev, release, match, match_data);
	if (unlikely(!res))
		return -ENOENT;
	(*release)(dev, res);
	devres_free(res);
	return 0;
}

/* Moves the stretch [first, end) to todo; caller holds devres_lock. */
static int remove_nodes(struct device *dev, struct list_head *first, struct list_head *end, struct list_head *todo)
{
	int cnt = 0, nr_groups = 0;
	struct list_head *cur = first;
	while (cur != end) {
		struct devres_node *node = list_entry(cur, struct devres_node, entry);
		cur = cur->next;
		struct devres_group *grp = node_to_group(node);
		if (grp) {
			grp->color = 0;
			nr_groups++;
		} else {
			if (&node->entry == first)
				first = first->next;
			list_move_tail(&node->entry, todo);
			cnt++;
		}
	}
	if (!nr_groups)
		return cnt;
	cur = first;
	while (cur != end) {
		struct devres_node *node = list_entry(cur, struct devres_node, entry);
		cur = cur->next;
		struct devres_group *grp = node_to_group(node);
		BUG_ON(!grp || list_empty(&grp->node[0].entry));
		grp->color++;
		if (list_empty(&grp->node[1].entry))
			grp->color++;
		BUG_ON(grp->color <= 0 || grp->color > 2);
		if (grp->color == 2) {
			list_move_tail(&grp->node[0].entry, todo);
			list_del_init(&grp->node[1].entry);
		}
	}
	return cnt;
}

static void release_nodes(struct device *dev, struct list_head *todo)
{
	while (!list_empty(todo)) {
		struct devres *dr = list_last_entry(todo, struct devres, node.entry);
		list_del(&dr->node.entry);
		dr->node.release(dev, dr->data);
		kfree(dr);
	}
}

int devres_release_all(struct device *dev)
{
	unsigned long flags;
	LIST_HEAD(todo);
	if (WARN_ON(dev->devres_head.next == nullptr))
		return -ENODEV;
	if (list_empty(&dev->devres_head))
		return 0;
	spin_lock_irqsave(&dev->devres_lock, flags);
	int cnt = remove_nodes(dev, dev->devres_head.next, &dev->devres_head, &todo);
	spin_unlock_irqrestore(&dev->devres_lock, flags);
	release_nodes(dev, &todo);
	return cnt;
}

void *devres_open_group(struct device *dev, void *id, gfp_t gfp)
{
	struct devres_group *grp = (struct devres_group *)kmalloc(sizeof(*grp), gfp);
	if (unlikely(!grp))
		return nullptr;
	grp->node[0].release = &group_open_release;
	grp->node[1].release = &group_close_release;
	INIT_LIST_HEAD(&grp->node[0].entry);
	INIT_LIST_HEAD(&grp->node[1].entry);
	set_node_dbginfo(&grp->node[0], "grp<", 0);
	set_node_dbginfo(&grp->node[1], "grp>", 0);
	grp->id = grp;
	if (id)
		grp->id = id;
	grp->color = 0;
	unsigned long flags;
	spin_lock_irqsave(&dev->devres_lock, flags);
	add_dr(dev, &grp->node[0]);
	spin_unlock_irqrestore(&dev->devres_lock, flags);
	return grp->id;
}

/* Caller holds devres_lock. */
static struct devres_group *find_group(struct device *dev, void *id)
{
	struct devres_node *node;
	list_for_each_entry_reverse(node, &dev->devres_head, entry) {
		if (node->release != &group_open_release)
			continue;
		struct devres_group *grp = container_of(node, struct devres_group, node[0]);
		if (id) {
			if (grp->id == id)
				return grp;
		} else if (list_empty(&grp->node[1].entry)) {
			return grp;
		}
	}
	return nullptr;
}

void devres_close_group(struct device *dev, void *id)
{
	unsigned long flags;
	spin_lock_irqsave(&dev->devres_lock, flags);
	struct devres_group *grp = find_group(dev, id);
	if (grp)
		add_dr(dev, &grp->node[1]);
	else
		WARN_ON(1);
	spin_unlock_irqrestore(&dev->devres_lock, flags);
}

void devres_remove_group(struct device *dev, void *id)
{
	unsigned long flags;
	spin_lock_irqsave(&dev->devres_lock, flags);
	struct devres_group *grp = find_group(dev, id);
	if (grp) {
		list_del_init(&grp->node[0].entry);
		list_del_init(&grp->node[1].entry);
	} else {
		WARN_ON(1);
	}
	spin_unlock_irqrestore(&dev->devres_lock, flags);
	kfree(grp);
}

int devres_release_group(struct device *dev, void *id)
{
	unsigned long flags;
	LIST_HEAD(todo);
	int cnt = 0;
	spin_lock_irqsave(&dev->devres_lock, flags);
	struct devres_group *grp = find_group(dev, id);
	if (grp) {
		struct list_head *first = &grp->node[0].entry;
		struct list_head *end = &dev->devres_head;
		if (!list_empty(&grp->node[1].entry))
			end = grp->node[1].entry.next;
		cnt = remove_nodes(dev, first, end, &todo);
		spin_unlock_irqrestore(&dev->devres_lock, flags);
		release_nodes(dev, &todo);
	} else {
		WARN_ON(1);
		spin_unlock_irqrestore(&dev->devres_lock, flags);
	}
	return cnt;
}

/* --- managed memory ------------------------------------------------------------------------------ */

static void devm_kmalloc_release(struct device *dev, void *res)
{
}

static int devm_kmalloc_match(struct device *dev, void *res, void *data)
{
	return res == data;
}

void *devm_kmalloc(struct device *dev, size_t size, gfp_t gfp)
{
	if (unlikely(!size))
		return ZERO_SIZE_PTR;
	struct devres *dr = alloc_dr(devm_kmalloc_release, size, gfp, dev_to_node(dev));
	if (unlikely(!dr))
		return nullptr;
	set_node_dbginfo(&dr->node, "devm_kzalloc_release", size);
	devres_add(dev, dr->data);
	return dr->data;
}

void *devm_krealloc(struct device *dev, void *ptr, size_t new_size, gfp_t gfp)
{
	if (!ptr)
		return devm_kmalloc(dev, new_size, gfp);
	if (!new_size) {
		devm_kfree(dev, ptr);
		return ZERO_SIZE_PTR;
	}
	struct devres *old_dr = container_of(ptr, struct devres, data);
	size_t old_size = old_dr->node.size;
	if (new_size <= old_size)
		return ptr;
	void *new_ptr = devm_kmalloc(dev, new_size, gfp);
	if (!new_ptr)
		return nullptr;
	memcpy(new_ptr, ptr, old_size);
	devm_kfree(dev, ptr);
	return new_ptr;
}

static bool devm_is_rodata(const void *p)
{
	return (const char *)p >= __start_rodata && (const char *)p < __end_rodata;
}

void devm_kfree(struct device *dev, const void *p)
{
	if (unlikely(devm_is_rodata(p) || ZERO_OR_NULL_PTR(p)))
		return;
	int rc = devres_destroy(dev, devm_kmalloc_release, devm_kmalloc_match, (void *)p);
	WARN_ON(rc);
}

char *devm_kstrdup(struct device *dev, const char *s, gfp_t gfp)
{
	if (!s)
		return nullptr;
	size_t size = strlen(s) + 1;
	char *buf = (char *)devm_kmalloc(dev, size, gfp);
	if (buf)
		memcpy(buf, s, size);
	return buf;
}

const char *devm_kstrdup_const(struct device *dev, const char *s, gfp_t gfp)
{
	if (devm_is_rodata(s))
		return s;
	return devm_kstrdup(dev, s, gfp);
}

static char *devm_kvasprintf(struct device *dev, gfp_t gfp, const char *fmt, va_list ap)
{
	va_list aq;
	va_copy(aq, ap);
	unsigned int len = vsnprintf(nullptr, 0, fmt, aq);
	va_end(aq);
	char *p = (char *)devm_kmalloc(dev, len + 1, gfp);
	if (!p)
		return nullptr;
	vsnprintf(p, len + 1, fmt, ap);
	return p;
}

char *devm_kasprintf(struct device *dev, gfp_t gfp, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	char *p = devm_kvasprintf(dev, gfp, fmt, ap);
	va_end(ap);
	return p;
}

void *devm_kmemdup(struct device *dev, const void *src, size_t len, gfp_t gfp)
{
	void *p = devm_kmalloc(dev, len, gfp);
	if (p)
		memcpy(p, src, len);
	return p;
}

struct pages_devres {
	unsigned long addr;
	unsigned int order;
};

static int devm_pages_match(struct device *dev, void *res, void *p)
{
	return ((struct pages_devres *)res)->addr == ((struct pages_devres *)p)->addr;
}

static void devm_pages_release(struct device *dev, void *res)
{
	struct pages_devres *devres = (struct pages_devres *)res;
	free_pages(devres->addr, devres->order);
}

unsigned long devm_get_free_pages(struct device *dev, gfp_t gfp_mask, unsigned int order)
{
	unsigned long addr = __get_free_pages(gfp_mask, order);
	if (unlikely(!addr))
		return 0;
	struct pages_devres *devres =
		(struct pages_devres *)devres_alloc(devm_pages_release, sizeof(struct pages_devres), GFP_KERNEL);
	if (unlikely(!devres)) {
		free_pages(addr, order);
		return 0;
	}
	devres->addr = addr;
	devres->order = order;
	devres_add(dev, devres);
	return addr;
}

void devm_free_pages(struct device *dev, unsigned long addr)
{
	struct pages_devres devres = { .addr = addr, .order = 0 };
	WARN_ON(devres_release(dev, devm_pages_release, devm_pages_match, &devres));
}

struct action_devres {
	void *data;
	void (*action)(void *);
};

static int devm_action_match(struct device *dev, void *res, void *p)
{
	struct action_devres *devres = (struct action_devres *)res;
	struct action_devres *target = (struct action_devres *)p;
	return devres->action == target->action && devres->data == target->data;
}

static void devm_action_release(struct device *dev, void *res)
{
	struct action_devres *devres = (struct action_devres *)res;
	devres->action(devres->data);
}

int devm_add_action(struct device *dev, void (*action)(void *), void *data)
{
	struct action_devres *devres =
		(struct action_devres *)devres_alloc(devm_action_release, sizeof(struct action_devres), GFP_KERNEL);
	if (!devres)
		return -ENOMEM;
	devres->data = data;
	devres->action = action;
	devres_add(dev, devres);
	return 0;
}

int devm_add_action_or_reset(struct device *dev, void (*action)(void *), void *data)
{
	int ret = devm_add_action(dev, action, data);
	if (ret)
		action(data);
	return ret;
}

void devm_remove_action(struct device *dev, void (*action)(void *), void *data)
{
	struct action_devres devres = { .data = data, .action = action };
	WARN_ON(devres_destroy(dev, devm_action_release, devm_action_match, &devres));
}

void devm_release_action(struct device *dev, void (*action)(void *), void *data)
{
	struct action_devres devres = { .data = data, .action = action };
	WARN_ON(devres_release(dev, devm_action_release, devm_action_match, &devres));
}

static void devm_attr_group_remove(struct device *dev, void *res)
{
	const struct attribute_group *group = *(const struct attribute_group **)res;
	sysfs_remove_group(&dev->kobj, group);
}

static void devm_attr_groups_remove(struct device *dev, void *res)
{
	const struct attribute_group **groups = *(const struct attribute_group ***)res;
	sysfs_remove_groups(&dev->kobj, groups);
}

int devm_device_add_group(struct device *dev, const struct attribute_group *grp)
{
	const struct attribute_group **devres =
		(const struct attribute_group **)devres_alloc(devm_attr_group_remove, sizeof(*devres), GFP_KERNEL);
	if (!devres)
		return -ENOMEM;
	int error = sysfs_create_group(&dev->kobj, grp);
	if (error) {
		devres_free(devres);
		return error;
	}
	*devres = grp;
	devres_add(dev, devres);
	return 0;
}

int devm_device_add_groups(struct device *dev, const struct attribute_group **groups)
{
	const struct attribute_group ***devres =
		(const struct attribute_group ***)devres_alloc(devm_attr_groups_remove, sizeof(*devres), GFP_KERNEL);
	if (!devres)
		return -ENOMEM;
	int error = sysfs_create_groups(&dev->kobj, groups);
	if (error) {
		devres_free(devres);
		return error;
	}
	*devres = groups;
	devres_add(dev, devres);
	return 0;
}
