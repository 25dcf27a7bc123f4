/* The register map object and its cache back ends, shared by the parts of the library. */
#pragma once
#include <quarn/regmap.h>
#include <quarn/mutex.h>
#include <quarn/spinlock.h>

struct regcache_ops;
struct regmap;

/* One indirectly addressed (paged) register range, seen through its window. */
struct regmap_range_node {
	struct regmap *map;
	const char *name;
	unsigned int range_min;
	unsigned int range_max;
	unsigned int selector_reg;
	unsigned int selector_mask;
	int selector_shift;
	unsigned int window_start;
	unsigned int window_len;
};

struct regmap_format {
	size_t buf_size;
	size_t reg_bytes;
	size_t pad_bytes;
	size_t val_bytes;
	void (*format_reg)(void *buf, unsigned int reg, unsigned int shift);
	void (*format_val)(void *buf, unsigned int val, unsigned int shift);
	unsigned int (*parse_val)(const void *buf);
};

struct regmap {
	struct mutex mutex;
	spinlock_t spinlock;
	unsigned long spinlock_flags;
	regmap_lock lock;
	regmap_unlock unlock;
	void *lock_arg;
	gfp_t alloc_flags;

	struct device *dev;
	void *work_buf; /* guarded by the map lock */
	struct regmap_format format;
	const struct regmap_bus *bus;
	void *bus_context;
	const char *name;

	unsigned int max_register;
	bool (*writeable_reg)(struct device *dev, unsigned int reg);
	bool (*readable_reg)(struct device *dev, unsigned int reg);
	bool (*volatile_reg)(struct device *dev, unsigned int reg);
	bool (*precious_reg)(struct device *dev, unsigned int reg);
	bool (*writeable_noinc_reg)(struct device *dev, unsigned int reg);
	bool (*readable_noinc_reg)(struct device *dev, unsigned int reg);
	const struct regmap_access_table *wr_table;
	const struct regmap_access_table *rd_table;
	const struct regmap_access_table *volatile_table;
	const struct regmap_access_table *precious_table;
	const struct regmap_access_table *wr_noinc_table;
	const struct regmap_access_table *rd_noinc_table;

	int (*reg_read)(void *context, unsigned int reg, unsigned int *val);
	int (*reg_write)(void *context, unsigned int reg, unsigned int val);
	int (*reg_update_bits)(void *context, unsigned int reg, unsigned int mask, unsigned int val);

	unsigned long read_flag_mask;
	unsigned long write_flag_mask;
	int reg_shift;
	int reg_stride;
	int reg_stride_order;

	/* The cache: guarded by the map lock. */
	const struct regcache_ops *cache_ops;
	enum regcache_type cache_type;
	unsigned int num_reg_defaults;
	struct reg_default *reg_defaults;
	const void *reg_defaults_raw;
	unsigned int num_reg_defaults_raw;
	bool cache_only;
	bool cache_bypass;
	bool cache_free;
	void *cache;
	bool cache_dirty;
	bool no_sync_defaults;

	struct reg_sequence *patch;
	int patch_regs;

	bool use_single_read;
	bool use_single_write;
	bool can_multi_write;
	size_t max_raw_read;
	size_t max_raw_write;

	/* Paged ranges, ordered by range_min and never overlapping. */
	struct regmap_range_node *ranges;
	unsigned int nranges;
	void *selector_work_buf; /* stands in for work_buf while a page is selected */
};

struct regcache_ops {
	const char *name;
	enum regcache_type type;
	int (*init)(struct regmap *map);
	int (*exit)(struct regmap *map);
	int (*read)(struct regmap *map, unsigned int reg, unsigned int *value);
	int (*write)(struct regmap *map, unsigned int reg, unsigned int value);
	int (*sync)(struct regmap *map, unsigned int min, unsigned int max);
	int (*drop)(struct regmap *map, unsigned int min, unsigned int max);
};

extern const struct regcache_ops regcache_rbtree_ops;
extern const struct regcache_ops regcache_flat_ops;

static inline unsigned int regmap_get_offset(const struct regmap *map, unsigned int index)
{
	if (map->reg_stride_order >= 0)
		return index << map->reg_stride_order;
	return index * map->reg_stride;
}

int _regmap_read(struct regmap *map, unsigned int reg, unsigned int *val);
int _regmap_write(struct regmap *map, unsigned int reg, unsigned int val);
int regcache_init(struct regmap *map, const struct regmap_config *config);
void regcache_exit(struct regmap *map);
int regcache_read(struct regmap *map, unsigned int reg, unsigned int *value);
int regcache_write(struct regmap *map, unsigned int reg, unsigned int value);
int regcache_lookup_reg(struct regmap *map, unsigned int reg);
int regcache_sync_block_single(struct regmap *map, unsigned int reg, unsigned int val);
bool regcache_reg_needs_sync(struct regmap *map, unsigned int reg, unsigned int val);
