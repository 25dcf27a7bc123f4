/*
 * Register maps: creation from a configuration and a bus, value and register formatting,
 * locking, the access predicates, and the single, bulk and raw access paths.
 * Every access runs under the map's lock (a mutex, a spin lock for fast I/O, the caller's
 * pair, or none); the work buffer and the cache are guarded by it.
 */
#include <quarn/kernel.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/err.h>
#include <quarn/printk.h>
#include <quarn/log2.h>
#include <quarn/delay.h>
#include <quarn/bits.h>
#include "internal.h"

/* --- formatters ------------------------------------------------------------------------------- */

static void regmap_format_8(void *buf, unsigned int val, unsigned int shift)
{
	*(u8 *)buf = (u8)(val << shift);
}

static void regmap_format_16_be(void *buf, unsigned int val, unsigned int shift)
{
	u8 *b = (u8 *)buf;
	val <<= shift;
	b[0] = (u8)(val >> 8);
	b[1] = (u8)val;
}

static void regmap_format_16_le(void *buf, unsigned int val, unsigned int shift)
{
	u8 *b = (u8 *)buf;
	val <<= shift;
	b[0] = (u8)val;
	b[1] = (u8)(val >> 8);
}

static void regmap_format_16_native(void *buf, unsigned int val, unsigned int shift)
{
	u16 v = (u16)(val << shift);
	memcpy(buf, &v, sizeof(v));
}

static void regmap_format_32_be(void *buf, unsigned int val, unsigned int shift)
{
	u8 *b = (u8 *)buf;
	val <<= shift;
	b[0] = (u8)(val >> 24);
	b[1] = (u8)(val >> 16);
	b[2] = (u8)(val >> 8);
	b[3] = (u8)val;
}

static void regmap_format_32_le(void *buf, unsigned int val, unsigned int shift)
{
	u8 *b = (u8 *)buf;
	val <<= shift;
	b[0] = (u8)val;
	b[1] = (u8)(val >> 8);
	b[2] = (u8)(val >> 16);
	b[3] = (u8)(val >> 24);
}

static void regmap_format_32_native(void *buf, unsigned int val, unsigned int shift)
{
	u32 v = val << shift;
	memcpy(buf, &v, sizeof(v));
}

static unsigned int regmap_parse_8(const void *buf)
{
	return *(const u8 *)buf;
}

static unsigned int regmap_parse_16_be(const void *buf)
{
	const u8 *b = (const u8 *)buf;
	return (b[0] << 8) | b[1];
}

static unsigned int regmap_parse_16_le(const void *buf)
{
	const u8 *b = (const u8 *)buf;
	return (b[1] << 8) | b[0];
}

static unsigned int regmap_parse_16_native(const void *buf)
{
	u16 v;
	memcpy(&v, buf, sizeof(v));
	return v;
}

static unsigned int regmap_parse_32_be(const void *buf)
{
	const u8 *b = (const u8 *)buf;
	return ((unsigned int)b[0] << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
}

static unsigned int regmap_parse_32_le(const void *buf)
{
	const u8 *b = (const u8 *)buf;
	return ((unsigned int)b[3] << 24) | (b[2] << 16) | (b[1] << 8) | b[0];
}

static unsigned int regmap_parse_32_native(const void *buf)
{
	u32 v;
	memcpy(&v, buf, sizeof(v));
	return v;
}

static enum regmap_endian regmap_get_reg_endian(const struct regmap_bus *bus, const struct regmap_config *config)
{
	enum regmap_endian endian = config->reg_format_endian;
	if (endian == REGMAP_ENDIAN_DEFAULT && bus)
		endian = bus->reg_format_endian_default;
	if (endian == REGMAP_ENDIAN_DEFAULT)
		endian = REGMAP_ENDIAN_BIG;
	return endian;
}

static enum regmap_endian regmap_get_val_endian(const struct regmap_bus *bus, const struct regmap_config *config)
{
	enum regmap_endian endian = config->val_format_endian;
	if (endian == REGMAP_ENDIAN_DEFAULT && bus)
		endian = bus->val_format_endian_default;
	if (endian == REGMAP_ENDIAN_DEFAULT)
		endian = REGMAP_ENDIAN_BIG;
	return endian;
}

static bool regmap_pick_format(int bits, enum regmap_endian endian, void (**format)(void *, unsigned int, unsigned int),
			       unsigned int (**parse)(const void *))
{
	switch (bits) {
	case 8:
		*format = regmap_format_8;
		*parse = regmap_parse_8;
		return true;
	case 16:
		*format = endian == REGMAP_ENDIAN_LITTLE ? regmap_format_16_le :
			  endian == REGMAP_ENDIAN_NATIVE ? regmap_format_16_native : regmap_format_16_be;
		*parse = endian == REGMAP_ENDIAN_LITTLE ? regmap_parse_16_le :
			 endian == REGMAP_ENDIAN_NATIVE ? regmap_parse_16_native : regmap_parse_16_be;
		return true;
	case 32:
		*format = endian == REGMAP_ENDIAN_LITTLE ? regmap_format_32_le :
			  endian == REGMAP_ENDIAN_NATIVE ? regmap_format_32_native : regmap_format_32_be;
		*parse = endian == REGMAP_ENDIAN_LITTLE ? regmap_parse_32_le :
			 endian == REGMAP_ENDIAN_NATIVE ? regmap_parse_32_native : regmap_parse_32_be;
		return true;
	default:
		return false;
	}
}

/* --- locking ------------------------------------------------------------------------------------- */

static void regmap_lock_mutex(void *__map)
{
	mutex_lock(&((struct regmap *)__map)->mutex);
}

static void regmap_unlock_mutex(void *__map)
{
	mutex_unlock(&((struct regmap *)__map)->mutex);
}

static void regmap_lock_spinlock(void *__map)
{
	struct regmap *map = (struct regmap *)__map;
	unsigned long flags;
	spin_lock_irqsave(&map->spinlock, flags);
	map->spinlock_flags = flags;
}

static void regmap_unlock_spinlock(void *__map)
{
	struct regmap *map = (struct regmap *)__map;
	spin_unlock_irqrestore(&map->spinlock, map->spinlock_flags);
}

static void regmap_lock_unlock_none(void *__map)
{
}

/* --- access predicates ----------------------------------------------------------------------------- */

bool regmap_reg_in_ranges(unsigned int reg, const struct regmap_range *ranges, unsigned int nranges)
{
	for (unsigned int i = 0; i < nranges; i++)
		if (reg >= ranges[i].range_min && reg <= ranges[i].range_max)
			return true;
	return false;
}

bool regmap_check_range_table(struct regmap *map, unsigned int reg, const struct regmap_access_table *table)
{
	if (regmap_reg_in_ranges(reg, table->no_ranges, table->n_no_ranges))
		return false;
	if (!table->n_yes_ranges)
		return true;
	return regmap_reg_in_ranges(reg, table->yes_ranges, table->n_yes_ranges);
}

bool regmap_writeable(struct regmap *map, unsigned int reg)
{
	if (map->max_register && reg > map->max_register)
		return false;
	if (map->writeable_reg)
		return map->writeable_reg(map->dev, reg);
	if (map->wr_table)
		return regmap_check_range_table(map, reg, map->wr_table);
	return true;
}

bool regmap_readable(struct regmap *map, unsigned int reg)
{
	if (!map->reg_read)
		return false;
	if (map->max_register && reg > map->max_register)
		return false;
	if (map->readable_reg)
		return map->readable_reg(map->dev, reg);
	if (map->rd_table)
		return regmap_check_range_table(map, reg, map->rd_table);
	return true;
}

bool regmap_volatile(struct regmap *map, unsigned int reg)
{
	if (!regmap_readable(map, reg))
		return false;
	if (map->volatile_reg)
		return map->volatile_reg(map->dev, reg);
	if (map->volatile_table)
		return regmap_check_range_table(map, reg, map->volatile_table);
	return !map->cache_ops;
}

bool regmap_precious(struct regmap *map, unsigned int reg)
{
	if (!regmap_readable(map, reg))
		return false;
	if (map->precious_reg)
		return map->precious_reg(map->dev, reg);
	if (map->precious_table)
		return regmap_check_range_table(map, reg, map->precious_table);
	return false;
}

static bool regmap_volatile_range(struct regmap *map, unsigned int reg, size_t num)
{
	for (size_t i = 0; i < num; i++)
		if (!regmap_volatile(map, reg + regmap_get_offset(map, (unsigned int)i)))
			return false;
	return true;
}

/* --- bus accessors ------------------------------------------------------------------------------- */

static void regmap_set_work_buf_flag_mask(struct regmap *map, int max_bytes, unsigned long mask)
{
	u8 *buf = (u8 *)map->work_buf;
	if (!mask || !map->work_buf)
		return;
	for (int i = 0; i < max_bytes; i++)
		buf[i] |= (mask >> (8 * i)) & 0xff;
}

/* --- paged ranges -------------------------------------------------------------------------------- */

static struct regmap_range_node *_regmap_range_lookup(struct regmap *map, unsigned int reg)
{
	for (unsigned int i = 0; i < map->nranges; i++) {
		struct regmap_range_node *r = &map->ranges[i];
		if (reg < r->range_min)
			break;
		if (reg <= r->range_max)
			return r;
	}
	return nullptr;
}

static int _regmap_update_bits(struct regmap *map, unsigned int reg, unsigned int mask, unsigned int val,
			       bool *change, bool force_write);

/*
 * Selects the page of *reg (for val_num registers, which must stay in one page) and turns *reg
 * into its window address. The caller holds the map lock.
 */
static int _regmap_select_page(struct regmap *map, unsigned int *reg, struct regmap_range_node *range,
			       unsigned int val_num)
{
	unsigned int win_offset = (*reg - range->range_min) % range->window_len;
	unsigned int win_page = (*reg - range->range_min) / range->window_len;

	if (val_num > 1) {
		/* A multi-register access never crosses a page. */
		if (*reg + val_num - 1 > range->range_max)
			return -EINVAL;
		if (val_num > range->window_len - win_offset)
			return -EINVAL;
	}
	/* The selector inside its own window is reached without selecting. */
	if (val_num > 1 || range->window_start + win_offset != range->selector_reg) {
		void *orig_work_buf = map->work_buf;
		map->work_buf = map->selector_work_buf;
		int ret = _regmap_update_bits(map, range->selector_reg, range->selector_mask,
					      win_page << range->selector_shift, nullptr, false);
		map->work_buf = orig_work_buf;
		if (ret != 0)
			return ret;
	}
	*reg = range->window_start + win_offset;
	return 0;
}

/* Checks and adds the configured ranges; 0 or -EINVAL/-ENOMEM, with the reason logged. */
static int regmap_init_ranges(struct regmap *map, const struct regmap_config *config)
{
	if (!config->num_ranges)
		return 0;
	map->ranges = (struct regmap_range_node *)kcalloc(config->num_ranges, sizeof(*map->ranges), GFP_KERNEL);
	if (!map->ranges)
		return -ENOMEM;
	for (unsigned int i = 0; i < config->num_ranges; i++) {
		const struct regmap_range_cfg *range_cfg = &config->ranges[i];
		if (range_cfg->range_max < range_cfg->range_min) {
			dev_err(map->dev, "Invalid range %d: %d < %d\n", i, range_cfg->range_max, range_cfg->range_min);
			return -EINVAL;
		}
		if (range_cfg->range_max > map->max_register) {
			dev_err(map->dev, "Invalid range %d: %d > %d\n", i, range_cfg->range_max, map->max_register);
			return -EINVAL;
		}
		if (range_cfg->selector_reg > map->max_register) {
			dev_err(map->dev, "Invalid range %d: selector out of map\n", i);
			return -EINVAL;
		}
		if (range_cfg->window_len == 0) {
			dev_err(map->dev, "Invalid range %d: window_len 0\n", i);
			return -EINVAL;
		}
		/* A data window may lie inside its own range, never inside another's. */
		for (unsigned int j = 0; j < config->num_ranges; j++) {
			unsigned int sel_reg = config->ranges[j].selector_reg;
			unsigned int win_min = config->ranges[j].window_start;
			unsigned int win_max = win_min + config->ranges[j].window_len - 1;
			if (j == i)
				continue;
			if (range_cfg->range_min <= sel_reg && sel_reg <= range_cfg->range_max) {
				dev_err(map->dev, "Range %d: selector for %d in window\n", i, j);
				return -EINVAL;
			}
			if (!(win_max < range_cfg->range_min || win_min > range_cfg->range_max)) {
				dev_err(map->dev, "Range %d: window for %d in window\n", i, j);
				return -EINVAL;
			}
		}
		/* Insert in range_min order; overlapping spans are refused. */
		unsigned int pos = 0;
		while (pos < map->nranges && map->ranges[pos].range_min < range_cfg->range_min)
			pos++;
		bool overlaps = (pos > 0 && map->ranges[pos - 1].range_max >= range_cfg->range_min) ||
				(pos < map->nranges && map->ranges[pos].range_min <= range_cfg->range_max);
		if (overlaps) {
			dev_err(map->dev, "Failed to add range %d\n", i);
			return -EINVAL;
		}
		memmove(&map->ranges[pos + 1], &map->ranges[pos], (map->nranges - pos) * sizeof(*map->ranges));
		struct regmap_range_node *new_range = &map->ranges[pos];
		new_range->map = map;
		new_range->name = range_cfg->name;
		new_range->range_min = range_cfg->range_min;
		new_range->range_max = range_cfg->range_max;
		new_range->selector_reg = range_cfg->selector_reg;
		new_range->selector_mask = range_cfg->selector_mask;
		new_range->selector_shift = range_cfg->selector_shift;
		new_range->window_start = range_cfg->window_start;
		new_range->window_len = range_cfg->window_len;
		map->nranges++;
		if (!map->selector_work_buf) {
			map->selector_work_buf = kzalloc(map->format.buf_size, GFP_KERNEL);
			if (!map->selector_work_buf)
				return -ENOMEM;
		}
	}
	return 0;
}

static void regmap_range_exit(struct regmap *map)
{
	kfree(map->ranges);
	map->ranges = nullptr;
	map->nranges = 0;
	kfree(map->selector_work_buf);
	map->selector_work_buf = nullptr;
}

static int _regmap_bus_reg_read(void *context, unsigned int reg, unsigned int *val)
{
	struct regmap *map = (struct regmap *)context;
	return map->bus->reg_read(map->bus_context, reg, val);
}

static int _regmap_bus_reg_write(void *context, unsigned int reg, unsigned int val)
{
	struct regmap *map = (struct regmap *)context;
	return map->bus->reg_write(map->bus_context, reg, val);
}

/* Caller holds the map lock: the work buffer is the map's. */
static int _regmap_raw_read(struct regmap *map, unsigned int reg, void *val, size_t val_len)
{
	if (!map->bus || !map->bus->read)
		return -EINVAL;
	struct regmap_range_node *range = _regmap_range_lookup(map, reg);
	if (range) {
		int ret = _regmap_select_page(map, &reg, range, (unsigned int)(val_len / map->format.val_bytes));
		if (ret != 0)
			return ret;
	}
	map->format.format_reg(map->work_buf, reg, map->reg_shift);
	regmap_set_work_buf_flag_mask(map, (int)map->format.reg_bytes, map->read_flag_mask);
	return map->bus->read(map->bus_context, map->work_buf, map->format.reg_bytes + map->format.pad_bytes, val,
			      val_len);
}

static int _regmap_bus_read(void *context, unsigned int reg, unsigned int *val)
{
	struct regmap *map = (struct regmap *)context;
	void *work_val = (u8 *)map->work_buf + map->format.reg_bytes + map->format.pad_bytes;
	int ret = _regmap_raw_read(map, reg, work_val, map->format.val_bytes);
	if (ret == 0)
		*val = map->format.parse_val(work_val);
	return ret;
}

/* Raw write of already formatted values; caller holds the map lock. */
static int _regmap_raw_write(struct regmap *map, unsigned int reg, const void *val, size_t val_len)
{
	size_t val_count = val_len / map->format.val_bytes;
	if (!map->bus || !map->bus->write)
		return -ENOTSUPP;
	for (size_t i = 0; i < val_count; i++)
		if (!regmap_writeable(map, reg + regmap_get_offset(map, (unsigned int)i)))
			return -EINVAL;
	/* The cache sees the values first, unless it is bypassed. */
	if (!map->cache_bypass && map->format.parse_val) {
		for (size_t i = 0; i < val_count; i++) {
			unsigned int ival = map->format.parse_val((const u8 *)val + i * map->format.val_bytes);
			int ret = regcache_write(map, reg + regmap_get_offset(map, (unsigned int)i), ival);
			if (ret) {
				dev_err(map->dev, "Error in caching of register: %x ret: %d\n", reg, ret);
				return ret;
			}
		}
		if (map->cache_only) {
			map->cache_dirty = true;
			return 0;
		}
	}
	struct regmap_range_node *range = _regmap_range_lookup(map, reg);
	if (range) {
		/* Runs longer than what is left of the window go out page by page. */
		size_t win_offset = (reg - range->range_min) % range->window_len;
		size_t win_residue = range->window_len - win_offset;
		while (val_count > win_residue) {
			dev_dbg(map->dev, "Writing window %d/%zu\n", (int)win_residue, val_len / map->format.val_bytes);
			int ret = _regmap_raw_write(map, reg, val, win_residue * map->format.val_bytes);
			if (ret != 0)
				return ret;
			reg += (unsigned int)win_residue;
			val_count -= win_residue;
			val = (const u8 *)val + win_residue * map->format.val_bytes;
			val_len -= win_residue * map->format.val_bytes;
			win_offset = (reg - range->range_min) % range->window_len;
			win_residue = range->window_len - win_offset;
		}
		int ret = _regmap_select_page(map, &reg, range, (unsigned int)val_count);
		if (ret != 0)
			return ret;
	}
	size_t len = map->format.reg_bytes + map->format.pad_bytes + val_len;
	u8 *buf = (u8 *)kzalloc(len, map->alloc_flags);
	if (!buf)
		return -ENOMEM;
	map->format.format_reg(buf, reg, map->reg_shift);
	if (map->write_flag_mask)
		for (size_t i = 0; i < map->format.reg_bytes; i++)
			buf[i] |= (map->write_flag_mask >> (8 * i)) & 0xff;
	memcpy(buf + map->format.reg_bytes + map->format.pad_bytes, val, val_len);
	int ret = map->bus->write(map->bus_context, buf, len);
	kfree(buf);
	return ret;
}

static int _regmap_bus_formatted_write(void *context, unsigned int reg, unsigned int val)
{
	struct regmap *map = (struct regmap *)context;
	struct regmap_range_node *range = _regmap_range_lookup(map, reg);
	if (range) {
		int ret = _regmap_select_page(map, &reg, range, 1);
		if (ret != 0)
			return ret;
	}
	u8 *buf = (u8 *)map->work_buf;
	map->format.format_reg(buf, reg, map->reg_shift);
	if (map->write_flag_mask)
		for (size_t i = 0; i < map->format.reg_bytes; i++)
			buf[i] |= (map->write_flag_mask >> (8 * i)) & 0xff;
	map->format.format_val(buf + map->format.reg_bytes + map->format.pad_bytes, val, 0);
	return map->bus->write(map->bus_context, buf, map->format.buf_size);
}

/* --- creation -------------------------------------------------------------------------------------- */

struct regmap *__regmap_init(struct device *dev, const struct regmap_bus *bus, void *bus_context,
			     const struct regmap_config *config, void *lock_key, const char *lock_name)
{
	struct regmap *map;
	int ret = -EINVAL;
	if (!config)
		goto err;
	map = (struct regmap *)kzalloc(sizeof(*map), GFP_KERNEL);
	if (!map) {
		ret = -ENOMEM;
		goto err;
	}
	if (config->name) {
		map->name = kstrdup_const(config->name, GFP_KERNEL);
		if (!map->name) {
			ret = -ENOMEM;
			goto err_map;
		}
	}
	if (config->disable_locking) {
		map->lock = map->unlock = regmap_lock_unlock_none;
	} else if (config->lock && config->unlock) {
		map->lock = config->lock;
		map->unlock = config->unlock;
		map->lock_arg = config->lock_arg;
	} else if (config->fast_io || (bus && bus->fast_io)) {
		spin_lock_init(&map->spinlock);
		map->lock = regmap_lock_spinlock;
		map->unlock = regmap_unlock_spinlock;
	} else {
		mutex_init(&map->mutex);
		map->lock = regmap_lock_mutex;
		map->unlock = regmap_unlock_mutex;
	}
	if (!map->lock_arg)
		map->lock_arg = map;
	map->alloc_flags = (config->fast_io || (bus && bus->fast_io)) ? GFP_ATOMIC : GFP_KERNEL;

	map->format.reg_bytes = DIV_ROUND_UP(config->reg_bits, 8);
	map->format.pad_bytes = config->pad_bits / 8;
	map->format.val_bytes = DIV_ROUND_UP(config->val_bits, 8);
	map->format.buf_size = DIV_ROUND_UP(config->reg_bits + config->val_bits + config->pad_bits, 8);
	map->reg_shift = config->pad_bits % 8;
	map->reg_stride = config->reg_stride ? config->reg_stride : 1;
	map->reg_stride_order = is_power_of_2(map->reg_stride) ? ilog2(map->reg_stride) : -1;
	map->use_single_read = config->use_single_read || !bus || !bus->read;
	map->use_single_write = config->use_single_write || !bus || !bus->write;
	map->can_multi_write = config->can_multi_write && bus && bus->write;
	if (bus) {
		map->max_raw_read = bus->max_raw_read;
		map->max_raw_write = bus->max_raw_write;
	}
	map->dev = dev;
	map->bus = bus;
	map->bus_context = bus_context;
	map->max_register = config->max_register;
	map->wr_table = config->wr_table;
	map->rd_table = config->rd_table;
	map->volatile_table = config->volatile_table;
	map->precious_table = config->precious_table;
	map->wr_noinc_table = config->wr_noinc_table;
	map->rd_noinc_table = config->rd_noinc_table;
	map->writeable_reg = config->writeable_reg;
	map->readable_reg = config->readable_reg;
	map->volatile_reg = config->volatile_reg;
	map->precious_reg = config->precious_reg;
	map->writeable_noinc_reg = config->writeable_noinc_reg;
	map->readable_noinc_reg = config->readable_noinc_reg;
	map->cache_type = config->cache_type;
	if (config->read_flag_mask || config->write_flag_mask || config->zero_flag_mask) {
		map->read_flag_mask = config->read_flag_mask;
		map->write_flag_mask = config->write_flag_mask;
	} else if (bus) {
		map->read_flag_mask = bus->read_flag_mask;
	}

	if (!bus) {
		map->reg_read = config->reg_read;
		map->reg_write = config->reg_write;
		goto skip_format_initialization;
	} else if (!bus->read || !bus->write) {
		map->reg_read = _regmap_bus_reg_read;
		map->reg_write = _regmap_bus_reg_write;
		goto skip_format_initialization;
	} else {
		map->reg_read = _regmap_bus_read;
	}
	{
		unsigned int (*dummy_parse)(const void *);
		if (config->reg_bits + map->reg_shift != 8 && config->reg_bits + map->reg_shift != 16 &&
		    config->reg_bits + map->reg_shift != 32)
			goto err_name;
		if (!regmap_pick_format(config->reg_bits + map->reg_shift, regmap_get_reg_endian(bus, config),
					&map->format.format_reg, &dummy_parse))
			goto err_name;
		if (!regmap_pick_format(config->val_bits, regmap_get_val_endian(bus, config), &map->format.format_val,
					&map->format.parse_val))
			goto err_name;
	}
	map->work_buf = kzalloc(map->format.buf_size, GFP_KERNEL);
	if (!map->work_buf) {
		ret = -ENOMEM;
		goto err_name;
	}
	map->reg_write = _regmap_bus_formatted_write;

skip_format_initialization:
	ret = regmap_init_ranges(map, config);
	if (ret)
		goto err_range;
	ret = regcache_init(map, config);
	if (ret)
		goto err_range;
	if (dev) {
		ret = regmap_attach_dev(dev, map, config);
		if (ret)
			goto err_cache;
	}
	return map;

err_cache:
	regcache_exit(map);
err_range:
	regmap_range_exit(map);
	kfree(map->work_buf);
err_name:
	kfree_const(map->name);
err_map:
	kfree(map);
err:
	return (struct regmap *)ERR_PTR(ret);
}

static void devm_regmap_release(struct device *dev, void *res)
{
	regmap_exit(*(struct regmap **)res);
}

struct regmap *__devm_regmap_init(struct device *dev, const struct regmap_bus *bus, void *bus_context,
				  const struct regmap_config *config, void *lock_key, const char *lock_name)
{
	struct regmap **ptr = (struct regmap **)devres_alloc(devm_regmap_release, sizeof(*ptr), GFP_KERNEL);
	if (!ptr)
		return (struct regmap *)ERR_PTR(-ENOMEM);
	struct regmap *regmap = __regmap_init(dev, bus, bus_context, config, lock_key, lock_name);
	if (!IS_ERR(regmap)) {
		*ptr = regmap;
		devres_add(dev, ptr);
	} else {
		devres_free(ptr);
	}
	return regmap;
}

static void dev_get_regmap_release(struct device *dev, void *res)
{
	/* The map is freed by regmap_exit; this resource only lets dev_get_regmap find it. */
}

static int dev_get_regmap_match(struct device *dev, void *res, void *data)
{
	struct regmap **r = (struct regmap **)res;
	if (!r || !*r) {
		WARN_ON(!r || !*r);
		return 0;
	}
	if (data)
		return (*r)->name && !strcmp((*r)->name, (const char *)data);
	return 1;
}

static int dev_get_regmap_is_map(struct device *dev, void *res, void *data)
{
	return *(struct regmap **)res == data;
}

int regmap_attach_dev(struct device *dev, struct regmap *map, const struct regmap_config *config)
{
	map->dev = dev;
	struct regmap **m = (struct regmap **)devres_alloc(dev_get_regmap_release, sizeof(*m), GFP_KERNEL);
	if (!m)
		return -ENOMEM;
	*m = map;
	devres_add(dev, m);
	return 0;
}

struct regmap *dev_get_regmap(struct device *dev, const char *name)
{
	if (!dev)
		return nullptr;
	struct regmap **r = (struct regmap **)devres_find(dev, dev_get_regmap_release, dev_get_regmap_match,
							  (void *)name);
	return r ? *r : nullptr;
}

struct device *regmap_get_device(struct regmap *map)
{
	return map->dev;
}

void regmap_exit(struct regmap *map)
{
	regcache_exit(map);
	/* The lookup record of this map goes with it. */
	if (map->dev)
		(void)devres_destroy(map->dev, dev_get_regmap_release, dev_get_regmap_is_map, map);
	regmap_range_exit(map);
	if (map->bus && map->bus->free_context)
		map->bus->free_context(map->bus_context);
	kfree(map->work_buf);
	kfree_const(map->name);
	kfree(map->patch);
	kfree(map);
}

int regmap_reinit_cache(struct regmap *map, const struct regmap_config *config)
{
	regcache_exit(map);
	map->max_register = config->max_register;
	map->writeable_reg = config->writeable_reg;
	map->readable_reg = config->readable_reg;
	map->volatile_reg = config->volatile_reg;
	map->precious_reg = config->precious_reg;
	map->writeable_noinc_reg = config->writeable_noinc_reg;
	map->readable_noinc_reg = config->readable_noinc_reg;
	map->cache_type = config->cache_type;
	map->cache_bypass = false;
	map->cache_only = false;
	return regcache_init(map, config);
}

/* --- queries ----------------------------------------------------------------------------------- */

bool regmap_can_raw_write(struct regmap *map)
{
	return map->bus && map->bus->write && map->format.format_val && map->format.format_reg;
}

int regmap_get_val_bytes(struct regmap *map)
{
	return (int)map->format.val_bytes;
}

int regmap_get_max_register(struct regmap *map)
{
	return map->max_register ? (int)map->max_register : -EINVAL;
}

int regmap_get_reg_stride(struct regmap *map)
{
	return map->reg_stride;
}

int regmap_async_complete(struct regmap *map)
{
	/* Every write here completes before it returns: nothing is ever in flight. */
	return 0;
}

/* --- single registers ------------------------------------------------------------------------------ */

int _regmap_write(struct regmap *map, unsigned int reg, unsigned int val)
{
	if (!regmap_writeable(map, reg))
		return -EIO;
	if (!map->cache_bypass) {
		int ret = regcache_write(map, reg, val);
		if (ret != 0)
			return ret;
		if (map->cache_only) {
			map->cache_dirty = true;
			return 0;
		}
	}
	return map->reg_write(map->bus ? (void *)map : map->bus_context, reg, val);
}

int _regmap_read(struct regmap *map, unsigned int reg, unsigned int *val)
{
	if (!map->cache_bypass) {
		if (regcache_read(map, reg, val) == 0)
			return 0;
	}
	if (map->cache_only)
		return -EBUSY;
	if (!regmap_readable(map, reg))
		return -EIO;
	int ret = map->reg_read(map->bus ? (void *)map : map->bus_context, reg, val);
	if (ret == 0 && !map->cache_bypass)
		(void)regcache_write(map, reg, *val);
	return ret;
}

static bool regmap_reg_aligned(struct regmap *map, unsigned int reg)
{
	return reg % map->reg_stride == 0;
}

int regmap_write(struct regmap *map, unsigned int reg, unsigned int val)
{
	if (!regmap_reg_aligned(map, reg))
		return -EINVAL;
	map->lock(map->lock_arg);
	int ret = _regmap_write(map, reg, val);
	map->unlock(map->lock_arg);
	return ret;
}

int regmap_write_async(struct regmap *map, unsigned int reg, unsigned int val)
{
	return regmap_write(map, reg, val);
}

int regmap_read(struct regmap *map, unsigned int reg, unsigned int *val)
{
	if (!regmap_reg_aligned(map, reg))
		return -EINVAL;
	map->lock(map->lock_arg);
	int ret = _regmap_read(map, reg, val);
	map->unlock(map->lock_arg);
	return ret;
}

static int _regmap_update_bits(struct regmap *map, unsigned int reg, unsigned int mask, unsigned int val,
			       bool *change, bool force_write)
{
	unsigned int orig, tmp;
	int ret;
	if (change)
		*change = false;
	if (regmap_volatile(map, reg) && map->reg_update_bits) {
		ret = map->reg_update_bits(map->bus_context, reg, mask, val);
		if (ret == 0 && change)
			*change = true;
		return ret;
	}
	ret = _regmap_read(map, reg, &orig);
	if (ret != 0)
		return ret;
	tmp = orig & ~mask;
	tmp |= val & mask;
	if (force_write || tmp != orig) {
		ret = _regmap_write(map, reg, tmp);
		if (ret == 0 && change)
			*change = true;
	}
	return ret;
}

int regmap_update_bits_base(struct regmap *map, unsigned int reg, unsigned int mask, unsigned int val,
			    bool *change, bool async, bool force)
{
	map->lock(map->lock_arg);
	int ret = _regmap_update_bits(map, reg, mask, val, change, force);
	map->unlock(map->lock_arg);
	return ret;
}

/* --- raw and bulk access ------------------------------------------------------------------------------ */

int regmap_raw_write(struct regmap *map, unsigned int reg, const void *val, size_t val_len)
{
	if (!regmap_can_raw_write(map))
		return -EINVAL;
	if (val_len % map->format.val_bytes)
		return -EINVAL;
	if (map->max_raw_write && map->max_raw_write < val_len)
		return -E2BIG;
	map->lock(map->lock_arg);
	int ret = _regmap_raw_write(map, reg, val, val_len);
	map->unlock(map->lock_arg);
	return ret;
}

int regmap_raw_read(struct regmap *map, unsigned int reg, void *val, size_t val_len)
{
	size_t val_bytes = map->format.val_bytes;
	size_t val_count = val_len / val_bytes;
	int ret = 0;
	if (!map->bus)
		return -EINVAL;
	if (val_len % map->format.val_bytes)
		return -EINVAL;
	if (!regmap_reg_aligned(map, reg))
		return -EINVAL;
	if (val_count == 0)
		return -EINVAL;
	map->lock(map->lock_arg);
	if (regmap_volatile_range(map, reg, val_count) || map->cache_bypass || map->cache_type == REGCACHE_NONE) {
		if (!map->bus->read) {
			ret = -ENOTSUPP;
		} else if (map->max_raw_read && map->max_raw_read < val_len) {
			ret = -E2BIG;
		} else {
			for (size_t i = 0; i < val_count; i++) {
				if (!regmap_readable(map, reg + regmap_get_offset(map, (unsigned int)i))) {
					ret = -EIO;
					break;
				}
			}
			if (!ret)
				ret = _regmap_raw_read(map, reg, val, val_len);
		}
	} else {
		/* Cached registers are read one by one and given back in the device's format. */
		for (size_t i = 0; i < val_count; i++) {
			unsigned int v;
			ret = _regmap_read(map, reg + regmap_get_offset(map, (unsigned int)i), &v);
			if (ret != 0)
				break;
			map->format.format_val((u8 *)val + i * val_bytes, v, 0);
		}
	}
	map->unlock(map->lock_arg);
	return ret;
}

static void regmap_store_host(void *val, size_t i, size_t val_bytes, unsigned int ival)
{
	switch (val_bytes) {
	case 1:
		((u8 *)val)[i] = (u8)ival;
		break;
	case 2:
		((u16 *)val)[i] = (u16)ival;
		break;
	default:
		((u32 *)val)[i] = ival;
		break;
	}
}

static unsigned int regmap_load_host(const void *val, size_t i, size_t val_bytes)
{
	switch (val_bytes) {
	case 1:
		return ((const u8 *)val)[i];
	case 2:
		return ((const u16 *)val)[i];
	default:
		return ((const u32 *)val)[i];
	}
}

int regmap_bulk_read(struct regmap *map, unsigned int reg, void *val, size_t val_count)
{
	size_t val_bytes = map->format.val_bytes;
	if (!regmap_reg_aligned(map, reg) || val_count == 0)
		return -EINVAL;
	if (val_bytes != 1 && val_bytes != 2 && val_bytes != 4)
		return -EINVAL;
	int ret = 0;
	map->lock(map->lock_arg);
	for (size_t i = 0; i < val_count; i++) {
		unsigned int ival;
		ret = _regmap_read(map, reg + regmap_get_offset(map, (unsigned int)i), &ival);
		if (ret != 0)
			break;
		regmap_store_host(val, i, val_bytes, ival);
	}
	map->unlock(map->lock_arg);
	return ret;
}

int regmap_bulk_write(struct regmap *map, unsigned int reg, const void *val, size_t val_count)
{
	size_t val_bytes = map->format.val_bytes;
	if (!regmap_reg_aligned(map, reg))
		return -EINVAL;
	if (val_bytes != 1 && val_bytes != 2 && val_bytes != 4)
		return -EINVAL;
	int ret = 0;
	map->lock(map->lock_arg);
	for (size_t i = 0; i < val_count; i++) {
		ret = _regmap_write(map, reg + regmap_get_offset(map, (unsigned int)i),
				    regmap_load_host(val, i, val_bytes));
		if (ret != 0)
			break;
	}
	map->unlock(map->lock_arg);
	return ret;
}

int regmap_noinc_read(struct regmap *map, unsigned int reg, void *val, size_t val_len)
{
	if (!map->bus)
		return -EINVAL;
	if (!map->bus->read)
		return -ENOTSUPP;
	if (val_len % map->format.val_bytes || !regmap_reg_aligned(map, reg) || val_len == 0)
		return -EINVAL;
	map->lock(map->lock_arg);
	int ret;
	bool ok = map->readable_noinc_reg ? map->readable_noinc_reg(map->dev, reg) :
		  map->rd_noinc_table ? regmap_check_range_table(map, reg, map->rd_noinc_table) : true;
	if (!regmap_volatile(map, reg) || !ok)
		ret = -EINVAL;
	else
		ret = _regmap_raw_read(map, reg, val, val_len);
	map->unlock(map->lock_arg);
	return ret;
}

int regmap_noinc_write(struct regmap *map, unsigned int reg, const void *val, size_t val_len)
{
	if (!map->bus)
		return -EINVAL;
	if (!map->bus->write)
		return -ENOTSUPP;
	if (val_len % map->format.val_bytes || !regmap_reg_aligned(map, reg) || val_len == 0)
		return -EINVAL;
	map->lock(map->lock_arg);
	int ret;
	bool ok = map->writeable_noinc_reg ? map->writeable_noinc_reg(map->dev, reg) :
		  map->wr_noinc_table ? regmap_check_range_table(map, reg, map->wr_noinc_table) : true;
	if (!regmap_volatile(map, reg) || !ok) {
		ret = -EINVAL;
	} else {
		size_t len = map->format.reg_bytes + map->format.pad_bytes + val_len;
		u8 *buf = (u8 *)kzalloc(len, map->alloc_flags);
		if (!buf) {
			ret = -ENOMEM;
		} else {
			map->format.format_reg(buf, reg, map->reg_shift);
			memcpy(buf + map->format.reg_bytes + map->format.pad_bytes, val, val_len);
			ret = map->bus->write(map->bus_context, buf, len);
			kfree(buf);
		}
	}
	map->unlock(map->lock_arg);
	return ret;
}

/* --- sequences and patches ------------------------------------------------------------------------- */

static int _regmap_multi_reg_write(struct regmap *map, const struct reg_sequence *regs, int num_regs)
{
	for (int i = 0; i < num_regs; i++) {
		int ret = _regmap_write(map, regs[i].reg, regs[i].def);
		if (ret != 0)
			return ret;
		if (regs[i].delay_us)
			udelay(regs[i].delay_us);
	}
	return 0;
}

int regmap_multi_reg_write(struct regmap *map, const struct reg_sequence *regs, int num_regs)
{
	map->lock(map->lock_arg);
	int ret = _regmap_multi_reg_write(map, regs, num_regs);
	map->unlock(map->lock_arg);
	return ret;
}

int regmap_multi_reg_write_bypassed(struct regmap *map, const struct reg_sequence *regs, int num_regs)
{
	map->lock(map->lock_arg);
	bool bypass = map->cache_bypass;
	map->cache_bypass = true;
	int ret = _regmap_multi_reg_write(map, regs, num_regs);
	map->cache_bypass = bypass;
	map->unlock(map->lock_arg);
	return ret;
}

int regmap_register_patch(struct regmap *map, const struct reg_sequence *regs, int num_regs)
{
	if (WARN_ONCE(num_regs <= 0, "invalid registers number (%d)\n", num_regs))
		return 0;
	struct reg_sequence *p = (struct reg_sequence *)krealloc(map->patch,
		sizeof(struct reg_sequence) * (map->patch_regs + num_regs), GFP_KERNEL);
	if (!p)
		return -ENOMEM;
	memcpy(p + map->patch_regs, regs, num_regs * sizeof(struct reg_sequence));
	map->patch = p;
	map->patch_regs += num_regs;
	map->lock(map->lock_arg);
	bool bypass = map->cache_bypass;
	map->cache_bypass = true;
	int ret = _regmap_multi_reg_write(map, regs, num_regs);
	map->cache_bypass = bypass;
	map->unlock(map->lock_arg);
	return ret;
}

/* --- fields -------------------------------------------------------------------------------------------- */

struct regmap_field {
	struct regmap *regmap;
	unsigned int mask;
	unsigned int shift;
	unsigned int reg;
	unsigned int id_size;
	unsigned int id_offset;
};

static void regmap_field_init(struct regmap_field *rm_field, struct regmap *regmap, struct reg_field reg_field)
{
	rm_field->regmap = regmap;
	rm_field->reg = reg_field.reg;
	rm_field->shift = reg_field.lsb;
	rm_field->mask = GENMASK(reg_field.msb, reg_field.lsb);
	rm_field->id_size = reg_field.id_size;
	rm_field->id_offset = reg_field.id_offset;
}

struct regmap_field *regmap_field_alloc(struct regmap *regmap, struct reg_field reg_field)
{
	struct regmap_field *rm_field = (struct regmap_field *)kzalloc(sizeof(*rm_field), GFP_KERNEL);
	if (!rm_field)
		return (struct regmap_field *)ERR_PTR(-ENOMEM);
	regmap_field_init(rm_field, regmap, reg_field);
	return rm_field;
}

void regmap_field_free(struct regmap_field *field)
{
	kfree(field);
}

struct regmap_field *devm_regmap_field_alloc(struct device *dev, struct regmap *regmap, struct reg_field reg_field)
{
	struct regmap_field *rm_field =
		(struct regmap_field *)devm_kzalloc(dev, sizeof(*rm_field), GFP_KERNEL);
	if (!rm_field)
		return (struct regmap_field *)ERR_PTR(-ENOMEM);
	regmap_field_init(rm_field, regmap, reg_field);
	return rm_field;
}

int regmap_field_read(struct regmap_field *field, unsigned int *val)
{
	unsigned int reg_val;
	int ret = regmap_read(field->regmap, field->reg, &reg_val);
	if (ret != 0)
		return ret;
	*val = (reg_val & field->mask) >> field->shift;
	return 0;
}

int regmap_field_update_bits_base(struct regmap_field *field, unsigned int mask, unsigned int val, bool *change,
				  bool async, bool force)
{
	mask = (mask << field->shift) & field->mask;
	return regmap_update_bits_base(field->regmap, field->reg, mask, val << field->shift, change, async, force);
}

int regmap_fields_read(struct regmap_field *field, unsigned int id, unsigned int *val)
{
	if (id >= field->id_size)
		return -EINVAL;
	unsigned int reg_val;
	int ret = regmap_read(field->regmap, field->reg + (field->id_offset * id), &reg_val);
	if (ret != 0)
		return ret;
	*val = (reg_val & field->mask) >> field->shift;
	return 0;
}

int regmap_fields_update_bits_base(struct regmap_field *field, unsigned int id, unsigned int mask,
				   unsigned int val, bool *change, bool async, bool force)
{
	if (id >= field->id_size)
		return -EINVAL;
	mask = (mask << field->shift) & field->mask;
	return regmap_update_bits_base(field->regmap, field->reg + (field->id_offset * id), mask, val << field->shift,
				       change, async, force);
}
