/*
 * Mount parameters: the typed parser against a description, the description and constant-table
 * validators, the order in which a context takes a parameter, the message ring, and the adapter
 * that gives file systems with only a `mount` method their option string.
 */
#include <quarn/ktest.h>
#include <quarn/fs.h>
#include <quarn/fs_context.h>
#include <quarn/fs_parser.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/err.h>
#include <quarn/printk.h>

enum { Opt_flag, Opt_noable, Opt_bool, Opt_u32, Opt_oct, Opt_hex, Opt_s32, Opt_u64, Opt_enum,
       Opt_str, Opt_opt, Opt_old, Opt_fd, Opt_blob };

static const struct fs_parameter_spec test_specs[] = {
	fsparam_flag("flag", Opt_flag),
	fsparam_flag_no("acl", Opt_noable),
	fsparam_bool("b", Opt_bool),
	fsparam_u32("n", Opt_u32),
	fsparam_u32oct("mode", Opt_oct),
	fsparam_u32hex("mask", Opt_hex),
	fsparam_s32("delta", Opt_s32),
	fsparam_u64("big", Opt_u64),
	fsparam_enum("huge", Opt_enum),
	fsparam_string("name", Opt_str),
	__fsparam(fs_param_is_u32, "maybe", Opt_opt, fs_param_v_optional),
	__fsparam(fs_param_is_flag, "old", Opt_old, fs_param_deprecated),
	fsparam_fd("fd", Opt_fd),
	fsparam_blob("key", Opt_blob),
	{},
};

static const struct fs_parameter_enum test_enums[] = {
	{ Opt_enum, "never", 0 }, { Opt_enum, "always", 1 }, { Opt_enum, "advise", 3 }, {},
};

static const struct fs_parameter_description test_desc = {
	.name = "ptest",
	.specs = test_specs,
	.enums = test_enums,
};

static int parse_one(const char *key, const char *value, struct fs_parse_result *r)
{
	struct fs_parameter param = {};
	param.key = key;
	param.type = value ? fs_value_is_string : fs_value_is_flag;
	param.string = (char *)value;
	param.size = value ? strlen(value) : 0;
	return fs_parse(nullptr, &test_desc, &param, r);
}

static void parse_table(struct ktest *t)
{
	static const struct {
		const char *key, *value;
		int opt;
		u64 v; /* compared when opt >= 0 and check is set */
		bool check;
		bool negated;
	} rows[] = {
		{ "flag", nullptr, Opt_flag, 1, true, false },
		{ "flag", "x", -EINVAL, 0, false, false },     /* a flag takes no value */
		{ "noacl", nullptr, Opt_noable, 0, true, true },
		{ "noflag", nullptr, -ENOPARAM, 0, false, false }, /* not negatable */
		{ "noacl", "1", -ENOPARAM, 0, false, false },  /* negation takes no value */
		{ "no", nullptr, -ENOPARAM, 0, false, false },
		{ "b", "yes", Opt_bool, 1, true, false },
		{ "b", "0", Opt_bool, 0, true, false },
		{ "b", "", Opt_bool, 1, true, false },
		{ "b", "maybe", -EINVAL, 0, false, false },
		{ "n", "0x10", Opt_u32, 16, true, false },
		{ "n", "4294967295", Opt_u32, 0xffffffffu, true, false },
		{ "n", "4294967296", -EINVAL, 0, false, false },
		{ "n", "-1", -EINVAL, 0, false, false },
		{ "n", nullptr, -EINVAL, 0, false, false },    /* value required */
		{ "mode", "0755", Opt_oct, 0755, true, false },
		{ "mode", "9", -EINVAL, 0, false, false },
		{ "mask", "ff", Opt_hex, 0xff, true, false },
		{ "delta", "-12", Opt_s32, (u64)(u32)-12, true, false },
		{ "delta", "2147483648", -EINVAL, 0, false, false },
		{ "big", "18446744073709551615", Opt_u64, ~0ULL, true, false },
		{ "huge", "advise", Opt_enum, 3, true, false },
		{ "huge", "sometimes", -EINVAL, 0, false, false },
		{ "name", "anything", Opt_str, 0, false, false },
		{ "maybe", nullptr, -EINVAL, 0, false, false }, /* a bare key is not a string */
		{ "old", nullptr, Opt_old, 1, true, false },
		{ "fd", "3", Opt_fd, 3, true, false },
		{ "fd", "2147483648", -EINVAL, 0, false, false },
		{ "key", "text", -EINVAL, 0, false, false },    /* a blob parameter wants a blob */
		{ "nosuch", "1", -ENOPARAM, 0, false, false },
	};
	for (const auto &row : rows) {
		struct fs_parse_result r;
		int opt = parse_one(row.key, row.value, &r);
		if (!KEXPECT_EQ(t, opt, row.opt))
			pr_info("  key %s value %s\n", row.key, row.value ? row.value : "(none)");
		if (opt < 0)
			continue;
		KEXPECT_EQ(t, r.negated, row.negated);
		if (!row.check)
			continue;
		u64 got = row.opt == Opt_u64 ? r.uint_64 :
			  (row.opt == Opt_flag || row.opt == Opt_noable || row.opt == Opt_bool ||
			   row.opt == Opt_old) ? (u64)r.boolean : (u64)r.uint_32;
		if (!KEXPECT_EQ(t, got, row.v))
			pr_info("  key %s value %s\n", row.key, row.value ? row.value : "(none)");
	}
}

static const struct fs_parameter_spec dup_specs[] = {
	fsparam_u32("a", 0), fsparam_u32("a", 1), {},
};
static const struct fs_parameter_spec badtype_specs[] = {
	__fsparam(__fs_param_wasnt_defined, "a", 0, 0), {},
};
static const struct fs_parameter_spec enum_specs[] = {
	fsparam_enum("e", 0), fsparam_u32("u", 1), {},
};
static const struct fs_parameter_enum enum_wrong_opt[] = { { 1, "x", 0 }, {} };
static const struct fs_parameter_spec plain_specs[] = { fsparam_u32("u", 1), {} };
static const struct fs_parameter_description bad_descs[] = {
	{ .name = "dup", .specs = dup_specs, .enums = nullptr },
	{ .name = "badtype", .specs = badtype_specs, .enums = nullptr },
	{ .name = "noenumtable", .specs = enum_specs, .enums = nullptr },
	{ .name = "enumopt", .specs = enum_specs, .enums = enum_wrong_opt },
	{ .name = "noenumspec", .specs = plain_specs, .enums = enum_wrong_opt },
	{ .name = "", .specs = plain_specs, .enums = nullptr },
};

static void validators(struct ktest *t)
{
	KEXPECT_TRUE(t, fs_validate_description(&test_desc));
	for (const auto &d : bad_descs)
		if (!KEXPECT_FALSE(t, fs_validate_description(&d)))
			pr_info("  description %s passed\n", d.name);

	static const struct constant_table sorted[] = { { "a", 1 }, { "b", 2 }, { "c", 3 } };
	static const struct constant_table dup[] = { { "a", 1 }, { "a", 2 } };
	static const struct constant_table missorted[] = { { "b", 1 }, { "a", 2 } };
	static const struct constant_table range[] = { { "a", 1 }, { "b", 9 }, { "c", -1 } };
	KEXPECT_TRUE(t, validate_constant_table(sorted, 3, 1, 3, -1));
	KEXPECT_TRUE(t, validate_constant_table(sorted, 0, 1, 3, -1)); /* empty: warned, passes */
	KEXPECT_FALSE(t, validate_constant_table(dup, 2, 0, 9, -1));
	KEXPECT_FALSE(t, validate_constant_table(missorted, 2, 0, 9, -1));
	KEXPECT_FALSE(t, validate_constant_table(range, 3, 0, 3, -100));
	KEXPECT_TRUE(t, validate_constant_table(range, 3, 0, 9, -1)); /* -1 is the special value */
}

static struct fs_context *ramfs_context(struct ktest *t)
{
	struct file_system_type *type = get_fs_type("ramfs");
	if (!KEXPECT_TRUE(t, type != nullptr))
		return nullptr;
	struct fs_context *fc = fs_context_for_mount(type, 0);
	put_filesystem(type);
	if (!KEXPECT_FALSE(t, IS_ERR(fc)))
		return nullptr;
	fc->log = (struct fc_log *)kzalloc(sizeof(*fc->log), GFP_KERNEL);
	if (fc->log)
		fc->log->usage = 1;
	return fc;
}

/* Takes the oldest message of the context's ring, as reading the context file does. */
static const char *take_message(struct fs_context *fc, char *buf, size_t size)
{
	struct fc_log *log = fc->log;
	if (!log || log->head == log->tail)
		return nullptr;
	unsigned int i = log->tail & 7;
	strscpy(buf, log->buffer[i], size);
	if (log->need_free & (1 << i))
		kfree(log->buffer[i]);
	log->buffer[i] = nullptr;
	log->need_free &= ~(1 << i);
	log->tail++;
	return buf;
}

static void dispatch_order(struct ktest *t)
{
	struct fs_context *fc = ramfs_context(t);
	KASSERT_TRUE(t, fc && fc->log);
	char msg[128];

	/* Mount flags are not super-block parameters. */
	KEXPECT_EQ(t, vfs_parse_fs_string(fc, "nosuid", nullptr, 0), -EINVAL);
	KEXPECT_EQ(t, vfs_parse_fs_string(fc, "bind", nullptr, 0), -EINVAL);
	/* Super-block flags are applied before the file system sees them. */
	KEXPECT_EQ(t, vfs_parse_fs_string(fc, "ro", nullptr, 0), 0);
	KEXPECT_EQ(t, vfs_parse_fs_string(fc, "dirsync", nullptr, 0), 0);
	KEXPECT_EQ(t, fc->sb_flags & (SB_RDONLY | SB_DIRSYNC), (unsigned)(SB_RDONLY | SB_DIRSYNC));
	KEXPECT_EQ(t, vfs_parse_fs_string(fc, "rw", nullptr, 0), 0);
	KEXPECT_EQ(t, fc->sb_flags & SB_RDONLY, 0u);
	KEXPECT_EQ(t, fc->sb_flags_mask & SB_RDONLY, (unsigned)SB_RDONLY);

	/* ramfs takes "mode" and ignores what it does not know; a bad mode is logged. */
	KEXPECT_EQ(t, vfs_parse_fs_string(fc, "size", "1m", 2), 0);
	KEXPECT_EQ(t, vfs_parse_fs_string(fc, "mode", "8", 1), -EINVAL);
	const char *m = take_message(fc, msg, sizeof(msg));
	if (KEXPECT_TRUE(t, m != nullptr))
		KEXPECT_STREQ(t, m, "e ramfs: Bad value for 'mode'");

	/* The whole option string goes through the same door, piece by piece. */
	char opts[] = "mode=0700,,=skipped,nodev";
	KEXPECT_EQ(t, parse_monolithic_mount_data(fc, opts), -EINVAL);
	char opts2[] = "mode=0711,sync";
	KEXPECT_EQ(t, parse_monolithic_mount_data(fc, opts2), 0);
	KEXPECT_TRUE(t, fc->sb_flags & SB_SYNCHRONOUS);
	put_fs_context(fc);
}

static void message_ring(struct ktest *t)
{
	struct fs_context *fc = ramfs_context(t);
	KASSERT_TRUE(t, fc && fc->log);
	char msg[128];
	/* Ten messages into a ring of eight: the two oldest are lost. */
	for (int i = 0; i < 10; i++)
		errorf(fc, "message %d", i);
	for (int i = 2; i < 10; i++) {
		char want[32];
		snprintf(want, sizeof(want), "e message %d", i);
		const char *m = take_message(fc, msg, sizeof(msg));
		if (!KEXPECT_TRUE(t, m != nullptr))
			break;
		KEXPECT_STREQ(t, m, want);
	}
	KEXPECT_TRUE(t, take_message(fc, msg, sizeof(msg)) == nullptr);

	/* A second source is refused with its message. */
	KEXPECT_EQ(t, vfs_parse_fs_string(fc, "source", "a", 1), 0);
	KEXPECT_EQ(t, vfs_parse_fs_string(fc, "source", "b", 1), -EINVAL);
	const char *m = take_message(fc, msg, sizeof(msg));
	if (KEXPECT_TRUE(t, m != nullptr))
		KEXPECT_STREQ(t, m, "e VFS: Multiple sources");
	put_fs_context(fc);
}

/* A file system with only a `mount` method: records what it was given and refuses. */
static struct {
	int flags;
	char dev[32];
	char data[128];
	int calls;
} legacy_seen;

static struct dentry *legacy_test_mount(struct file_system_type *, int flags, const char *dev,
					void *data)
{
	legacy_seen.calls++;
	legacy_seen.flags = flags;
	strscpy(legacy_seen.dev, dev ? dev : "(null)", sizeof(legacy_seen.dev));
	strscpy(legacy_seen.data, data ? (const char *)data : "(null)", sizeof(legacy_seen.data));
	return (struct dentry *)ERR_PTR(-ENOSPC);
}

static struct file_system_type legacy_test_type = {
	.name = "legacytest",
	.mount = legacy_test_mount,
};

static void legacy_adapter(struct ktest *t)
{
	char msg[128];
	/* Individual parameters are put together into one string that begins with a comma. */
	struct fs_context *fc = fs_context_for_mount(&legacy_test_type, SB_RDONLY);
	KASSERT_FALSE(t, IS_ERR(fc));
	fc->log = (struct fc_log *)kzalloc(sizeof(*fc->log), GFP_KERNEL);
	KASSERT_TRUE(t, fc->log);
	fc->log->usage = 1;
	KEXPECT_EQ(t, vfs_parse_fs_string(fc, "source", "dev0", 4), 0);
	KEXPECT_EQ(t, vfs_parse_fs_string(fc, "mode", "0700", 4), 0);
	KEXPECT_EQ(t, vfs_parse_fs_string(fc, "quiet", nullptr, 0), 0);
	KEXPECT_EQ(t, vfs_parse_fs_string(fc, "list", "a,b", 3), -EINVAL);
	const char *m = take_message(fc, msg, sizeof(msg));
	if (KEXPECT_TRUE(t, m != nullptr))
		KEXPECT_STREQ(t, m, "e VFS: Legacy: Option 'list' contained comma");
	/* A duplicate keeps the first context's state: parameters and source. */
	struct fs_context *dup = vfs_dup_fs_context(fc);
	KEXPECT_FALSE(t, IS_ERR(dup));
	legacy_seen = {};
	KEXPECT_EQ(t, vfs_get_tree(fc), -ENOSPC);
	KEXPECT_EQ(t, legacy_seen.calls, 1);
	KEXPECT_EQ(t, legacy_seen.flags, SB_RDONLY);
	KEXPECT_STREQ(t, legacy_seen.dev, "dev0");
	KEXPECT_STREQ(t, legacy_seen.data, ",mode=0700,quiet");
	/* Mixing a whole string in afterwards is refused. */
	char opts[] = "x=1";
	KEXPECT_EQ(t, parse_monolithic_mount_data(fc, opts), -EINVAL);
	if (!IS_ERR(dup)) {
		/* The copy can take more parameters of its own. */
		KEXPECT_EQ(t, vfs_parse_fs_string(dup, "uid", "0", 1), 0);
		legacy_seen = {};
		KEXPECT_EQ(t, vfs_get_tree(dup), -ENOSPC);
		KEXPECT_STREQ(t, legacy_seen.data, ",mode=0700,quiet,uid=0");
		KEXPECT_STREQ(t, legacy_seen.dev, "(null)"); /* the source is not copied */
		put_fs_context(dup);
	}
	put_fs_context(fc);

	/* A whole string is passed as it is, and then no single parameter may follow. */
	fc = fs_context_for_mount(&legacy_test_type, 0);
	KASSERT_FALSE(t, IS_ERR(fc));
	char whole[] = "uid=0,gid=5";
	KEXPECT_EQ(t, parse_monolithic_mount_data(fc, whole), 0);
	KEXPECT_EQ(t, vfs_parse_fs_string(fc, "mode", "1", 1), -EINVAL);
	legacy_seen = {};
	KEXPECT_EQ(t, vfs_get_tree(fc), -ENOSPC);
	KEXPECT_STREQ(t, legacy_seen.data, "uid=0,gid=5");
	put_fs_context(fc);

	/* Too much in total. */
	fc = fs_context_for_mount(&legacy_test_type, 0);
	KASSERT_FALSE(t, IS_ERR(fc));
	char *big = (char *)kmalloc(2100, GFP_KERNEL);
	KASSERT_TRUE(t, big);
	memset(big, 'v', 2099);
	big[2099] = 0;
	KEXPECT_EQ(t, vfs_parse_fs_string(fc, "a", big, 2099), 0);
	KEXPECT_EQ(t, vfs_parse_fs_string(fc, "b", big, 2099), -EINVAL);
	kfree(big);
	put_fs_context(fc);
}

KTEST_SUITE(fs_parser,
	    KTEST_CASE(parse_table),
	    KTEST_CASE(validators),
	    KTEST_CASE(dispatch_order),
	    KTEST_CASE(message_ring),
	    KTEST_CASE(legacy_adapter));
