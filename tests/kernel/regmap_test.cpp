/*
 * Register maps against an in-memory device: a byte array that the bus reads and writes, so
 * that formatting, caching, sync and the access checks can be seen on the "hardware".
 */
#include <quarn/ktest.h>
#include <quarn/regmap.h>
#include <quarn/err.h>
#include <quarn/string.h>

namespace {

/* Register r occupies bytes r * val_bytes onwards; the first byte of a transfer is the register. */
struct membus {
	u8 mem[512];
	unsigned int val_bytes;
	int reads, writes;
};

int membus_write(void *context, const void *data, size_t count)
{
	auto *m = (membus *)context;
	const u8 *d = (const u8 *)data;
	unsigned int reg = d[0] & 0x7f;
	if (reg * m->val_bytes + count - 1 > sizeof(m->mem))
		return -EIO;
	memcpy(&m->mem[reg * m->val_bytes], d + 1, count - 1);
	m->writes++;
	return 0;
}

int membus_read(void *context, const void *reg_buf, size_t reg_size, void *val_buf, size_t val_size)
{
	auto *m = (membus *)context;
	unsigned int reg = ((const u8 *)reg_buf)[0] & 0x7f;
	if (reg * m->val_bytes + val_size > sizeof(m->mem))
		return -EIO;
	memcpy(val_buf, &m->mem[reg * m->val_bytes], val_size);
	m->reads++;
	return 0;
}

const struct regmap_bus membus_bus = {
	.write = membus_write,
	.read = membus_read,
};

} // namespace

static void regmap_value_formats(struct ktest *t)
{
	static membus m;
	struct {
		enum regmap_endian endian;
		u8 hi, lo;
	} cases[] = { { REGMAP_ENDIAN_BIG, 0x12, 0x34 }, { REGMAP_ENDIAN_LITTLE, 0x34, 0x12 },
		      { REGMAP_ENDIAN_DEFAULT, 0x12, 0x34 } };
	for (auto &c : cases) {
		memset(&m, 0, sizeof(m));
		m.val_bytes = 2;
		struct regmap_config cfg = {};
		cfg.reg_bits = 8;
		cfg.val_bits = 16;
		cfg.val_format_endian = c.endian;
		struct regmap *map = regmap_init(nullptr, &membus_bus, &m, &cfg);
		KASSERT_FALSE(t, IS_ERR(map));
		KEXPECT_EQ(t, regmap_write(map, 3, 0x1234), 0);
		KEXPECT_EQ(t, m.mem[6], c.hi);
		KEXPECT_EQ(t, m.mem[7], c.lo);
		unsigned int v = 0;
		KEXPECT_EQ(t, regmap_read(map, 3, &v), 0);
		KEXPECT_EQ(t, v, 0x1234U);
		KEXPECT_EQ(t, regmap_get_val_bytes(map), 2);
		regmap_exit(map);
	}
}

static const struct reg_default test_defaults[] = { { 1, 0x11 }, { 2, 0x22 }, { 5, 0x55 } };

static bool test_volatile(struct device *, unsigned int reg)
{
	return reg == 7;
}

/* Cache-only writes stay in the cache; a sync writes what the device lacks, skipping defaults after a reset. */
static void regmap_cache_only_and_sync(struct ktest *t)
{
	static membus m;
	const enum regcache_type types[] = { REGCACHE_FLAT, REGCACHE_RBTREE };
	for (enum regcache_type type : types) {
		memset(&m, 0, sizeof(m));
		m.val_bytes = 1;
		struct regmap_config cfg = {};
		cfg.reg_bits = 8;
		cfg.val_bits = 8;
		cfg.max_register = 15;
		cfg.cache_type = type;
		cfg.reg_defaults = test_defaults;
		cfg.num_reg_defaults = ARRAY_SIZE(test_defaults);
		cfg.volatile_reg = test_volatile;
		struct regmap *map = regmap_init(nullptr, &membus_bus, &m, &cfg);
		KASSERT_FALSE(t, IS_ERR(map));
		unsigned int v = 0;
		/* Defaults are served from the cache without a bus read. */
		KEXPECT_EQ(t, regmap_read(map, 2, &v), 0);
		KEXPECT_EQ(t, v, 0x22U);
		KEXPECT_EQ(t, m.reads, 0);
		/* A volatile register is read from the device every time. */
		m.mem[7] = 0x77;
		KEXPECT_EQ(t, regmap_read(map, 7, &v), 0);
		KEXPECT_EQ(t, regmap_read(map, 7, &v), 0);
		KEXPECT_EQ(t, v, 0x77U);
		KEXPECT_EQ(t, m.reads, 2);

		regcache_cache_only(map, true);
		KEXPECT_EQ(t, regmap_write(map, 3, 0x33), 0);
		KEXPECT_EQ(t, regmap_write(map, 1, 0x11), 0);
		KEXPECT_EQ(t, m.writes, 0);
		KEXPECT_EQ(t, m.mem[3], 0);
		KEXPECT_EQ(t, regmap_read(map, 3, &v), 0);
		KEXPECT_EQ(t, v, 0x33U);
		/* A register that is not cached cannot be read in cache-only mode. */
		if (type == REGCACHE_RBTREE)
			KEXPECT_EQ(t, regmap_read(map, 9, &v), -EBUSY);
		regcache_cache_only(map, false);

		/* The device was reset to its defaults: the sync skips registers at their default. */
		regcache_mark_dirty(map);
		KEXPECT_EQ(t, regcache_sync(map), 0);
		KEXPECT_EQ(t, m.mem[3], 0x33);
		KEXPECT_EQ(t, m.mem[1], 0);
		KEXPECT_EQ(t, m.mem[2], 0);
		/* Without the reset mark every cached value is written. */
		regcache_cache_only(map, true);
		KEXPECT_EQ(t, regmap_write(map, 4, 0x44), 0);
		regcache_cache_only(map, false);
		KEXPECT_EQ(t, regcache_sync(map), 0);
		KEXPECT_EQ(t, m.mem[4], 0x44);
		KEXPECT_EQ(t, m.mem[2], 0x22);
		KEXPECT_EQ(t, m.mem[7], 0x77);
		/* A clean cache syncs nothing. */
		int writes = m.writes;
		KEXPECT_EQ(t, regcache_sync(map), 0);
		KEXPECT_EQ(t, m.writes, writes);
		regmap_exit(map);
	}
}

static const struct regmap_range no_write_ranges[] = { regmap_reg_range(8, 9) };
static const struct regmap_access_table wr_table = { nullptr, 0, no_write_ranges, ARRAY_SIZE(no_write_ranges) };

static void regmap_access_checks(struct ktest *t)
{
	static membus m;
	memset(&m, 0, sizeof(m));
	m.val_bytes = 1;
	struct regmap_config cfg = {};
	cfg.reg_bits = 8;
	cfg.val_bits = 8;
	cfg.reg_stride = 2;
	cfg.max_register = 20;
	cfg.wr_table = &wr_table;
	struct regmap *map = regmap_init(nullptr, &membus_bus, &m, &cfg);
	KASSERT_FALSE(t, IS_ERR(map));
	struct {
		unsigned int reg;
		int rv;
	} cases[] = { { 4, 0 }, { 3, -EINVAL }, { 8, -EIO }, { 22, -EIO }, { 20, 0 } };
	for (auto &c : cases) {
		int rv = regmap_write(map, c.reg, 0x5a);
		if (rv != c.rv)
			ktest_fail(t, __FILE__, __LINE__, "write of register %u: %d, want %d", c.reg, rv, c.rv);
	}
	unsigned int v;
	KEXPECT_EQ(t, regmap_read(map, 22, &v), -EIO);
	KEXPECT_EQ(t, regmap_read(map, 5, &v), -EINVAL);
	KEXPECT_EQ(t, regmap_get_max_register(map), 20);

	/* Read-modify-write: no bus write when nothing changes, unless forced. */
	m.mem[6] = 0xf0;
	bool change = true;
	int writes = m.writes;
	KEXPECT_EQ(t, regmap_update_bits_check(map, 6, 0x0f, 0x00, &change), 0);
	KEXPECT_FALSE(t, change);
	KEXPECT_EQ(t, m.writes, writes);
	KEXPECT_EQ(t, regmap_update_bits_check(map, 6, 0x0f, 0x05, &change), 0);
	KEXPECT_TRUE(t, change);
	KEXPECT_EQ(t, m.mem[6], 0xf5);
	KEXPECT_EQ(t, regmap_write_bits(map, 6, 0x0f, 0x05), 0);
	KEXPECT_EQ(t, m.writes, writes + 2);

	/* Bulk values in host order, raw bytes in device order; the stride spaces the registers. */
	u8 vals[3] = { 1, 2, 3 };
	KEXPECT_EQ(t, regmap_bulk_write(map, 10, vals, 3), 0);
	KEXPECT_EQ(t, m.mem[10], 1);
	KEXPECT_EQ(t, m.mem[12], 2);
	KEXPECT_EQ(t, m.mem[14], 3);
	u8 back[3] = {};
	KEXPECT_EQ(t, regmap_bulk_read(map, 10, back, 3), 0);
	KEXPECT_EQ(t, back[2], 3);
	KEXPECT_EQ(t, regmap_bulk_read(map, 10, back, 0), -EINVAL);

	/* A field is a bit range of one register. */
	struct regmap_field *f = regmap_field_alloc(map, (struct reg_field)REG_FIELD(16, 2, 4));
	KASSERT_FALSE(t, IS_ERR(f));
	m.mem[16] = 0xff;
	KEXPECT_EQ(t, regmap_field_write(f, 0x2), 0);
	KEXPECT_EQ(t, m.mem[16], 0xeb);
	KEXPECT_EQ(t, regmap_field_read(f, &v), 0);
	KEXPECT_EQ(t, v, 2U);
	regmap_field_free(f);
	regmap_exit(map);
}

namespace {
unsigned int plain_regs[8];

int plain_read(void *context, unsigned int reg, unsigned int *val)
{
	if (reg >= 8)
		return -EIO;
	*val = plain_regs[reg];
	return 0;
}

int plain_write(void *context, unsigned int reg, unsigned int val)
{
	if (reg >= 8)
		return -EIO;
	plain_regs[reg] = val;
	return 0;
}
} // namespace

/* A map without a bus uses the configuration's accessors; a device finds its map by name. */
static void regmap_without_bus(struct ktest *t)
{
	struct regmap_config cfg = {};
	cfg.name = "plain";
	cfg.reg_bits = 32;
	cfg.val_bits = 32;
	cfg.reg_read = plain_read;
	cfg.reg_write = plain_write;
	cfg.max_register = 7;
	struct device dev = {};
	device_initialize(&dev);
	dev.release = [](struct device *) {};
	struct regmap *map = devm_regmap_init(&dev, nullptr, nullptr, &cfg);
	KASSERT_FALSE(t, IS_ERR(map));
	KEXPECT_EQ(t, dev_get_regmap(&dev, "plain"), map);
	KEXPECT_EQ(t, dev_get_regmap(&dev, "other"), (struct regmap *)nullptr);
	KEXPECT_EQ(t, dev_get_regmap(&dev, nullptr), map);
	KEXPECT_EQ(t, regmap_write(map, 5, 0xdeadbeef), 0);
	KEXPECT_EQ(t, plain_regs[5], 0xdeadbeefU);
	unsigned int v;
	KEXPECT_EQ(t, regmap_read(map, 5, &v), 0);
	KEXPECT_EQ(t, v, 0xdeadbeefU);
	KEXPECT_EQ(t, regmap_write(map, 8, 1), -EIO);
	KEXPECT_EQ(t, regmap_raw_read(map, 0, &v, 4), -EINVAL);
	/* The managed map goes with the device's resources. */
	KEXPECT_EQ(t, devres_release_all(&dev), 2);
	KEXPECT_EQ(t, dev_get_regmap(&dev, nullptr), (struct regmap *)nullptr);
	put_device(&dev);
}

/* --- paged ranges -------------------------------------------------------------------------------- */

namespace {

/* A device with a page selector at 0x10 and a four-register window at 0x20 onto 4 pages. */
struct pagedbus {
	u8 page;
	u8 backing[4][4];
	u8 low[0x10]; /* the two-register selector window of the second range: 0x30 0x31 */
	int sel_reads, sel_writes, data_writes;
};

constexpr unsigned int PB_SEL = 0x10, PB_WIN = 0x20;

int pagedbus_write(void *context, const void *data, size_t count)
{
	auto *m = (pagedbus *)context;
	const u8 *d = (const u8 *)data;
	for (size_t i = 1; i < count; i++) {
		unsigned int reg = d[0] + (unsigned int)i - 1;
		if (reg == PB_SEL) {
			m->page = d[i] & 3;
			m->sel_writes++;
		} else if (reg >= PB_WIN && reg < PB_WIN + 4) {
			m->backing[m->page][reg - PB_WIN] = d[i];
		} else if (reg >= 0x30 && reg < 0x30 + sizeof(m->low)) {
			m->low[reg - 0x30] = d[i];
		} else {
			return -EIO;
		}
	}
	if (d[0] != PB_SEL)
		m->data_writes++;
	return 0;
}

int pagedbus_read(void *context, const void *reg_buf, size_t reg_size, void *val_buf, size_t val_size)
{
	auto *m = (pagedbus *)context;
	u8 *out = (u8 *)val_buf;
	for (size_t i = 0; i < val_size; i++) {
		unsigned int reg = ((const u8 *)reg_buf)[0] + (unsigned int)i;
		if (reg == PB_SEL) {
			out[i] = m->page;
			m->sel_reads++;
		} else if (reg >= PB_WIN && reg < PB_WIN + 4) {
			out[i] = m->backing[m->page][reg - PB_WIN];
		} else if (reg >= 0x30 && reg < 0x30 + sizeof(m->low)) {
			out[i] = m->low[reg - 0x30];
		} else {
			return -EIO;
		}
	}
	return 0;
}

const struct regmap_bus pagedbus_bus = {
	.write = pagedbus_write,
	.read = pagedbus_read,
};

} // namespace

static void regmap_paged_ranges(struct ktest *t)
{
	static pagedbus m;
	/* Virtual 0x40..0x4f through the window at 0x20; virtual 0x60..0x63 through 0x30, whose
	 * selector 0x30 is its own window's first register. */
	static const struct regmap_range_cfg ranges[] = {
		{ .name = "paged", .range_min = 0x40, .range_max = 0x4f, .selector_reg = PB_SEL, .selector_mask = 0x3,
		  .selector_shift = 0, .window_start = PB_WIN, .window_len = 4 },
		{ .name = "self", .range_min = 0x60, .range_max = 0x63, .selector_reg = 0x30, .selector_mask = 0x1,
		  .selector_shift = 0, .window_start = 0x30, .window_len = 2 },
	};
	struct regmap_config cfg = {};
	cfg.reg_bits = 8;
	cfg.val_bits = 8;
	cfg.max_register = 0x7f;
	cfg.ranges = ranges;
	cfg.num_ranges = 2;
	memset(&m, 0, sizeof(m));
	struct regmap *map = regmap_init(nullptr, &pagedbus_bus, &m, &cfg);
	KASSERT_FALSE(t, IS_ERR(map));

	/* A single write selects its page first; a second access on that page leaves the selector. */
	KEXPECT_EQ(t, regmap_write(map, 0x46, 0xab), 0);
	KEXPECT_EQ(t, m.page, 1);
	KEXPECT_EQ(t, m.backing[1][2], 0xab);
	KEXPECT_EQ(t, m.sel_writes, 1);
	unsigned int v = 0;
	KEXPECT_EQ(t, regmap_read(map, 0x46, &v), 0);
	KEXPECT_EQ(t, v, 0xabU);
	KEXPECT_EQ(t, m.sel_writes, 1);
	KEXPECT_EQ(t, regmap_read(map, 0x42, &v), 0);
	KEXPECT_EQ(t, m.page, 0);
	KEXPECT_EQ(t, m.sel_writes, 2);

	/* Six registers from the start of page 1: four there, two on page 2. */
	static const u8 six[] = { 1, 2, 3, 4, 5, 6 };
	m.data_writes = 0;
	KEXPECT_EQ(t, regmap_raw_write(map, 0x44, six, sizeof(six)), 0);
	KEXPECT_EQ(t, m.data_writes, 2);
	KEXPECT_EQ(t, m.backing[1][3], 4);
	KEXPECT_EQ(t, m.backing[2][0], 5);
	KEXPECT_EQ(t, m.backing[2][1], 6);
	/* A raw read never crosses a page. */
	u8 back[6];
	KEXPECT_EQ(t, regmap_raw_read(map, 0x44, back, 6), -EINVAL);
	KEXPECT_EQ(t, regmap_raw_read(map, 0x48, back, 2), 0);
	KEXPECT_EQ(t, back[1], 6);

	/* The register that is the selector itself is reached without selecting. */
	int sel_reads = m.sel_reads, sel_writes = m.sel_writes;
	KEXPECT_EQ(t, regmap_write(map, 0x60, 0x1), 0);
	KEXPECT_EQ(t, m.sel_reads, sel_reads);
	KEXPECT_EQ(t, m.sel_writes, sel_writes);
	KEXPECT_EQ(t, m.low[0], 1);
	regmap_exit(map);

	/* Invalid ranges refuse the map. */
	struct {
		struct regmap_range_cfg r[2];
		unsigned int n;
		unsigned int max_register;
	} bad[] = {
		{ { { .range_min = 0x40, .range_max = 0x3f, .selector_reg = PB_SEL, .window_start = PB_WIN, .window_len = 4 } }, 1, 0x7f },
		{ { { .range_min = 0x40, .range_max = 0x4f, .selector_reg = PB_SEL, .window_start = PB_WIN, .window_len = 4 } }, 1, 0 },
		{ { { .range_min = 0x40, .range_max = 0x4f, .selector_reg = 0x90, .window_start = PB_WIN, .window_len = 4 } }, 1, 0x7f },
		{ { { .range_min = 0x40, .range_max = 0x4f, .selector_reg = PB_SEL, .window_start = PB_WIN, .window_len = 0 } }, 1, 0x7f },
		{ { { .range_min = 0x40, .range_max = 0x4f, .selector_reg = PB_SEL, .window_start = PB_WIN, .window_len = 4 },
		    { .range_min = 0x48, .range_max = 0x50, .selector_reg = 0x11, .window_start = 0x24, .window_len = 4 } }, 2, 0x7f },
		{ { { .range_min = 0x40, .range_max = 0x4f, .selector_reg = PB_SEL, .window_start = PB_WIN, .window_len = 4 },
		    { .range_min = 0x60, .range_max = 0x6f, .selector_reg = 0x44, .window_start = 0x24, .window_len = 4 } }, 2, 0x7f },
		{ { { .range_min = 0x40, .range_max = 0x4f, .selector_reg = PB_SEL, .window_start = PB_WIN, .window_len = 4 },
		    { .range_min = 0x60, .range_max = 0x6f, .selector_reg = 0x11, .window_start = 0x4e, .window_len = 4 } }, 2, 0x7f },
	};
	for (auto &b : bad) {
		cfg.ranges = b.r;
		cfg.num_ranges = b.n;
		cfg.max_register = b.max_register;
		struct regmap *bad_map = regmap_init(nullptr, &pagedbus_bus, &m, &cfg);
		KEXPECT_EQ(t, PTR_ERR(bad_map), (long)-EINVAL);
	}
}

KTEST_SUITE(regmap, KTEST_CASE(regmap_value_formats), KTEST_CASE(regmap_cache_only_and_sync),
	    KTEST_CASE(regmap_access_checks), KTEST_CASE(regmap_without_bus), KTEST_CASE(regmap_paged_ranges));
