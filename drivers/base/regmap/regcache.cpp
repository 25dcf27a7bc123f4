/*
 * Register caches: the defaults table, cache-only and bypass modes, dirty tracking and the
 * write-back of cached values; the flat cache (one word per register up to max_register) and
 * the red-black-tree cache (one node per cached register). Caller holds the map lock.
 */
#include <quarn/kernel.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/err.h>
#include <quarn/printk.h>
#include <quarn/bsearch.h>
#include <quarn/rbtree.h>
#include "internal.h"

/* --- flat ---------------------------------------------------------------------------------------- */

static unsigned int regcache_flat_get_index(const struct regmap *map, unsigned int reg)
{
	return reg / map->reg_stride;
}

static int regcache_flat_init(struct regmap *map)
{
	if (!map || map->reg_stride_order < 0 || !map->max_register)
		return -EINVAL;
	unsigned int *cache = (unsigned int *)kcalloc(regcache_flat_get_index(map, map->max_register) + 1,
						       sizeof(unsigned int), GFP_KERNEL);
	if (!cache)
		return -ENOMEM;
	for (unsigned int i = 0; i < map->num_reg_defaults; i++) {
		unsigned int reg = map->reg_defaults[i].reg;
		if (reg <= map->max_register)
			cache[regcache_flat_get_index(map, reg)] = map->reg_defaults[i].def;
	}
	map->cache = cache;
	return 0;
}

static int regcache_flat_exit(struct regmap *map)
{
	kfree(map->cache);
	map->cache = nullptr;
	return 0;
}

static int regcache_flat_read(struct regmap *map, unsigned int reg, unsigned int *value)
{
	if (reg > map->max_register)
		return -ENOENT;
	*value = ((unsigned int *)map->cache)[regcache_flat_get_index(map, reg)];
	return 0;
}

static int regcache_flat_write(struct regmap *map, unsigned int reg, unsigned int value)
{
	if (reg > map->max_register)
		return -EINVAL;
	((unsigned int *)map->cache)[regcache_flat_get_index(map, reg)] = value;
	return 0;
}

const struct regcache_ops regcache_flat_ops = {
	.name = "flat",
	.type = REGCACHE_FLAT,
	.init = regcache_flat_init,
	.exit = regcache_flat_exit,
	.read = regcache_flat_read,
	.write = regcache_flat_write,
};

/* --- red-black tree ------------------------------------------------------------------------------------ */

struct regcache_rbtree_node {
	struct rb_node node;
	unsigned int reg;
	unsigned int val;
};

static struct regcache_rbtree_node *regcache_rbtree_lookup(struct regmap *map, unsigned int reg)
{
	struct rb_node *node = ((struct rb_root *)map->cache)->rb_node;
	while (node) {
		struct regcache_rbtree_node *n = rb_entry(node, struct regcache_rbtree_node, node);
		if (reg < n->reg)
			node = node->rb_left;
		else if (reg > n->reg)
			node = node->rb_right;
		else
			return n;
	}
	return nullptr;
}

static int regcache_rbtree_write(struct regmap *map, unsigned int reg, unsigned int value)
{
	struct rb_root *root = (struct rb_root *)map->cache;
	struct rb_node **link = &root->rb_node, *parent = nullptr;
	while (*link) {
		struct regcache_rbtree_node *n = rb_entry(*link, struct regcache_rbtree_node, node);
		parent = *link;
		if (reg < n->reg) {
			link = &(*link)->rb_left;
		} else if (reg > n->reg) {
			link = &(*link)->rb_right;
		} else {
			n->val = value;
			return 0;
		}
	}
	struct regcache_rbtree_node *n = (struct regcache_rbtree_node *)kzalloc(sizeof(*n), map->alloc_flags);
	if (!n)
		return -ENOMEM;
	n->reg = reg;
	n->val = value;
	rb_link_node(&n->node, parent, link);
	rb_insert_color(&n->node, root);
	return 0;
}

static int regcache_rbtree_read(struct regmap *map, unsigned int reg, unsigned int *value)
{
	struct regcache_rbtree_node *n = regcache_rbtree_lookup(map, reg);
	if (!n)
		return -ENOENT;
	*value = n->val;
	return 0;
}

static int regcache_rbtree_init(struct regmap *map)
{
	struct rb_root *root = (struct rb_root *)kzalloc(sizeof(*root), GFP_KERNEL);
	if (!root)
		return -ENOMEM;
	*root = RB_ROOT;
	map->cache = root;
	for (unsigned int i = 0; i < map->num_reg_defaults; i++) {
		int ret = regcache_rbtree_write(map, map->reg_defaults[i].reg, map->reg_defaults[i].def);
		if (ret)
			return ret;
	}
	return 0;
}

static int regcache_rbtree_exit(struct regmap *map)
{
	struct rb_root *root = (struct rb_root *)map->cache;
	if (!root)
		return 0;
	struct rb_node *next;
	while ((next = rb_first(root))) {
		struct regcache_rbtree_node *n = rb_entry(next, struct regcache_rbtree_node, node);
		rb_erase(next, root);
		kfree(n);
	}
	kfree(root);
	map->cache = nullptr;
	return 0;
}

static int regcache_rbtree_sync(struct regmap *map, unsigned int min, unsigned int max)
{
	struct rb_root *root = (struct rb_root *)map->cache;
	for (struct rb_node *node = rb_first(root); node; node = rb_next(node)) {
		struct regcache_rbtree_node *n = rb_entry(node, struct regcache_rbtree_node, node);
		if (n->reg < min)
			continue;
		if (n->reg > max)
			break;
		if (!regmap_writeable(map, n->reg) || regmap_volatile(map, n->reg))
			continue;
		if (!regcache_reg_needs_sync(map, n->reg, n->val))
			continue;
		int ret = regcache_sync_block_single(map, n->reg, n->val);
		if (ret)
			return ret;
	}
	return 0;
}

static int regcache_rbtree_drop(struct regmap *map, unsigned int min, unsigned int max)
{
	struct rb_root *root = (struct rb_root *)map->cache;
	struct rb_node *node = rb_first(root);
	while (node) {
		struct regcache_rbtree_node *n = rb_entry(node, struct regcache_rbtree_node, node);
		node = rb_next(node);
		if (n->reg >= min && n->reg <= max) {
			rb_erase(&n->node, root);
			kfree(n);
		}
	}
	return 0;
}

const struct regcache_ops regcache_rbtree_ops = {
	.name = "rbtree",
	.type = REGCACHE_RBTREE,
	.init = regcache_rbtree_init,
	.exit = regcache_rbtree_exit,
	.read = regcache_rbtree_read,
	.write = regcache_rbtree_write,
	.sync = regcache_rbtree_sync,
	.drop = regcache_rbtree_drop,
};

/* --- the framework ------------------------------------------------------------------------------------- */

static const struct regcache_ops *cache_types[] = {
	&regcache_rbtree_ops,
	&regcache_flat_ops,
};

static int regcache_hw_init(struct regmap *map)
{
	unsigned int count = 0;
	for (unsigned int i = 0; i < map->num_reg_defaults_raw; i++)
		if (regmap_readable(map, i * map->reg_stride) && !regmap_volatile(map, i * map->reg_stride))
			count++;
	if (!count) {
		map->cache_bypass = true;
		return 0;
	}
	map->num_reg_defaults = count;
	map->reg_defaults = (struct reg_default *)kmalloc_array(count, sizeof(struct reg_default), GFP_KERNEL);
	if (!map->reg_defaults)
		return -ENOMEM;
	unsigned int j = 0;
	for (unsigned int i = 0; i < map->num_reg_defaults_raw; i++) {
		unsigned int reg = i * map->reg_stride;
		if (!regmap_readable(map, reg) || regmap_volatile(map, reg))
			continue;
		unsigned int val;
		if (map->reg_defaults_raw && map->format.parse_val) {
			val = map->format.parse_val((const u8 *)map->reg_defaults_raw + i * map->format.val_bytes);
		} else {
			bool cache_bypass = map->cache_bypass;
			map->cache_bypass = true;
			int ret = _regmap_read(map, reg, &val);
			map->cache_bypass = cache_bypass;
			if (ret != 0) {
				dev_err(map->dev, "Failed to read %d: %d\n", reg, ret);
				kfree(map->reg_defaults);
				map->reg_defaults = nullptr;
				return ret;
			}
		}
		map->reg_defaults[j].reg = reg;
		map->reg_defaults[j].def = val;
		j++;
	}
	return 0;
}

int regcache_init(struct regmap *map, const struct regmap_config *config)
{
	int ret;
	if (map->cache_type == REGCACHE_NONE) {
		if (config->reg_defaults || config->num_reg_defaults_raw)
			dev_warn(map->dev, "No cache used with register defaults set!\n");
		map->cache_bypass = true;
		return 0;
	}
	if (config->reg_defaults && !config->num_reg_defaults) {
		dev_err(map->dev, "Register defaults are set without the number!\n");
		return -EINVAL;
	}
	for (unsigned int i = 0; i < config->num_reg_defaults; i++)
		if (config->reg_defaults[i].reg % map->reg_stride)
			return -EINVAL;
	unsigned int i;
	for (i = 0; i < ARRAY_SIZE(cache_types); i++)
		if (cache_types[i]->type == map->cache_type)
			break;
	if (i == ARRAY_SIZE(cache_types)) {
		dev_err(map->dev, "Could not match compress type: %d\n", map->cache_type);
		return -EINVAL;
	}
	map->num_reg_defaults = config->num_reg_defaults;
	map->num_reg_defaults_raw = config->num_reg_defaults_raw;
	map->reg_defaults_raw = config->reg_defaults_raw;
	map->cache = nullptr;
	map->cache_ops = cache_types[i];
	if (config->reg_defaults) {
		map->reg_defaults = (struct reg_default *)kmemdup(
			config->reg_defaults, map->num_reg_defaults * sizeof(struct reg_default), GFP_KERNEL);
		if (!map->reg_defaults)
			return -ENOMEM;
	} else if (map->num_reg_defaults_raw) {
		ret = regcache_hw_init(map);
		if (ret < 0)
			return ret;
		if (map->cache_bypass)
			return 0;
	}
	if (!map->max_register)
		map->max_register = map->num_reg_defaults_raw;
	if (map->cache_ops->init) {
		ret = map->cache_ops->init(map);
		if (ret) {
			if (map->cache_ops->exit)
				map->cache_ops->exit(map);
			kfree(map->reg_defaults);
			map->reg_defaults = nullptr;
			return ret;
		}
	}
	return 0;
}

void regcache_exit(struct regmap *map)
{
	if (map->cache_type == REGCACHE_NONE)
		return;
	kfree(map->reg_defaults);
	map->reg_defaults = nullptr;
	if (map->cache_ops && map->cache_ops->exit)
		map->cache_ops->exit(map);
}

int regcache_read(struct regmap *map, unsigned int reg, unsigned int *value)
{
	if (map->cache_type == REGCACHE_NONE || !map->cache_ops)
		return -ENOSYS;
	if (regmap_volatile(map, reg))
		return -EINVAL;
	return map->cache_ops->read(map, reg, value);
}

int regcache_write(struct regmap *map, unsigned int reg, unsigned int value)
{
	if (map->cache_type == REGCACHE_NONE || !map->cache_ops)
		return 0;
	if (regmap_volatile(map, reg))
		return 0;
	return map->cache_ops->write(map, reg, value);
}

static int regcache_default_cmp(const void *a, const void *b)
{
	const struct reg_default *_a = (const struct reg_default *)a;
	const struct reg_default *_b = (const struct reg_default *)b;
	return (int)_a->reg - (int)_b->reg;
}

int regcache_lookup_reg(struct regmap *map, unsigned int reg)
{
	struct reg_default key = { reg, 0 };
	if (!map->reg_defaults)
		return -ENOENT;
	struct reg_default *r = (struct reg_default *)bsearch(&key, map->reg_defaults, map->num_reg_defaults,
								   sizeof(struct reg_default), regcache_default_cmp);
	return r ? (int)(r - map->reg_defaults) : -ENOENT;
}

bool regcache_reg_needs_sync(struct regmap *map, unsigned int reg, unsigned int val)
{
	if (!map->no_sync_defaults)
		return true;
	int ret = regcache_lookup_reg(map, reg);
	return !(ret >= 0 && val == map->reg_defaults[ret].def);
}

int regcache_sync_block_single(struct regmap *map, unsigned int reg, unsigned int val)
{
	map->cache_bypass = true;
	int ret = _regmap_write(map, reg, val);
	map->cache_bypass = false;
	if (ret != 0) {
		dev_err(map->dev, "Unable to sync register %#x. %d\n", reg, ret);
		return ret;
	}
	return 0;
}

static int regcache_default_sync(struct regmap *map, unsigned int min, unsigned int max)
{
	for (unsigned int reg = min; reg <= max; reg += map->reg_stride) {
		unsigned int val;
		if (regmap_volatile(map, reg) || !regmap_writeable(map, reg))
			continue;
		int ret = regcache_read(map, reg, &val);
		if (ret)
			return ret;
		if (!regcache_reg_needs_sync(map, reg, val))
			continue;
		ret = regcache_sync_block_single(map, reg, val);
		if (ret)
			return ret;
		if (reg + map->reg_stride < reg)
			break;
	}
	return 0;
}

int regcache_sync(struct regmap *map)
{
	int ret = 0;
	if (WARN_ON(map->cache_type == REGCACHE_NONE))
		return -EINVAL;
	map->lock(map->lock_arg);
	bool bypass = map->cache_bypass;
	if (map->cache_dirty) {
		/* The patch is applied before the cache, with the cache out of the way. */
		map->cache_bypass = true;
		for (int i = 0; i < map->patch_regs; i++) {
			ret = _regmap_write(map, map->patch[i].reg, map->patch[i].def);
			if (ret != 0) {
				dev_err(map->dev, "Failed to write %x = %x: %d\n", map->patch[i].reg, map->patch[i].def,
					ret);
				goto out;
			}
		}
		map->cache_bypass = false;
		if (map->cache_ops->sync)
			ret = map->cache_ops->sync(map, 0, map->max_register);
		else
			ret = regcache_default_sync(map, 0, map->max_register);
		if (ret == 0)
			map->cache_dirty = false;
	}
out:
	map->cache_bypass = bypass;
	map->no_sync_defaults = false;
	map->unlock(map->lock_arg);
	return ret;
}

int regcache_sync_region(struct regmap *map, unsigned int min, unsigned int max)
{
	int ret = 0;
	if (WARN_ON(map->cache_type == REGCACHE_NONE))
		return -EINVAL;
	map->lock(map->lock_arg);
	bool bypass = map->cache_bypass;
	if (map->cache_dirty) {
		map->cache_bypass = false;
		if (map->cache_ops->sync)
			ret = map->cache_ops->sync(map, min, max);
		else
			ret = regcache_default_sync(map, min, max);
	}
	map->cache_bypass = bypass;
	map->no_sync_defaults = false;
	map->unlock(map->lock_arg);
	return ret;
}

int regcache_drop_region(struct regmap *map, unsigned int min, unsigned int max)
{
	if (!map->cache_ops || !map->cache_ops->drop)
		return -EINVAL;
	map->lock(map->lock_arg);
	int ret = map->cache_ops->drop(map, min, max);
	map->unlock(map->lock_arg);
	return ret;
}

void regcache_cache_only(struct regmap *map, bool enable)
{
	map->lock(map->lock_arg);
	WARN_ON(map->cache_bypass && enable);
	map->cache_only = enable;
	map->unlock(map->lock_arg);
}

void regcache_cache_bypass(struct regmap *map, bool enable)
{
	map->lock(map->lock_arg);
	WARN_ON(map->cache_only && enable);
	map->cache_bypass = enable;
	map->unlock(map->lock_arg);
}

void regcache_mark_dirty(struct regmap *map)
{
	map->lock(map->lock_arg);
	map->cache_dirty = true;
	map->no_sync_defaults = true;
	map->unlock(map->lock_arg);
}
