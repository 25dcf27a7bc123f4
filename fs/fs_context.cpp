/*
 * Mount contexts beyond the plain new mount: reconfiguration contexts, parameters, the message
 * log that fsopen'd contexts keep for user space, and the reconfiguration of a super block.
 */
#include <quarn/kernel.h>
#include <quarn/fs.h>
#include <quarn/fs_context.h>
#include <quarn/dcache.h>
#include <quarn/mount.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/err.h>
#include <quarn/sched.h>
#include <quarn/cred.h>
#include <quarn/printk.h>
#include <quarn/user_namespace.h>
#include <quarn/security.h>
#include <quarn/fs_parser.h>
#include <stdarg.h>

int __lookup_constant(const struct constant_table *tbl, size_t tbl_size, const char *name,
		      int not_found)
{
	for (size_t i = 0; i < tbl_size; i++)
		if (strcmp(name, tbl[i].name) == 0)
			return tbl[i].value;
	return not_found;
}

static int legacy_init_fs_context(struct fs_context *fc);

/*
 * Makes a context for a mount, a submount or a reconfiguration. A reconfiguration holds an
 * active reference on the super block and the dentry being reconfigured as its root.
 */
static struct fs_context *alloc_fs_context(struct file_system_type *fs_type,
					   struct dentry *reference, unsigned int sb_flags,
					   unsigned int sb_flags_mask,
					   enum fs_context_purpose purpose)
{
	struct fs_context *fc = (struct fs_context *)kzalloc(sizeof(*fc), GFP_KERNEL);
	if (!fc)
		return (struct fs_context *)ERR_PTR(-ENOMEM);
	mutex_init(&fc->uapi_mutex);
	fc->purpose = purpose;
	fc->sb_flags = sb_flags;
	fc->sb_flags_mask = sb_flags_mask;
	fc->fs_type = get_filesystem(fs_type);
	fc->cred = get_cred(current_cred());
	switch (purpose) {
	case FS_CONTEXT_FOR_MOUNT:
		fc->user_ns = get_user_ns(fc->cred->user_ns);
		break;
	case FS_CONTEXT_FOR_SUBMOUNT:
		/* Super blocks belong to the initial user namespace. */
		fc->user_ns = get_user_ns(&init_user_ns);
		break;
	case FS_CONTEXT_FOR_RECONFIGURE:
		atomic_inc(&reference->d_sb->s_active);
		fc->user_ns = get_user_ns(&init_user_ns);
		fc->root = dget(reference);
		break;
	}
	int (*init)(struct fs_context *) = fc->fs_type->init_fs_context;
	int ret = init ? init(fc) : legacy_init_fs_context(fc);
	if (ret < 0) {
		put_fs_context(fc);
		return (struct fs_context *)ERR_PTR(ret);
	}
	fc->need_free = true;
	return fc;
}

struct fs_context *fs_context_for_mount(struct file_system_type *fs_type, unsigned int sb_flags)
{
	return alloc_fs_context(fs_type, nullptr, sb_flags, 0, FS_CONTEXT_FOR_MOUNT);
}

struct fs_context *fs_context_for_reconfigure(struct dentry *dentry, unsigned int sb_flags,
					      unsigned int sb_flags_mask)
{
	return alloc_fs_context(dentry->d_sb->s_type, dentry, sb_flags, sb_flags_mask,
				FS_CONTEXT_FOR_RECONFIGURE);
}

struct fs_context *fs_context_for_submount(struct file_system_type *type,
					   struct dentry *reference)
{
	return alloc_fs_context(type, reference, 0, 0, FS_CONTEXT_FOR_SUBMOUNT);
}

void put_fs_context(struct fs_context *fc)
{
	if (fc->root) {
		struct super_block *sb = fc->root->d_sb;
		dput(fc->root);
		fc->root = nullptr;
		deactivate_super(sb);
	}
	if (fc->need_free && fc->ops && fc->ops->free)
		fc->ops->free(fc);
	security_free_mnt_opts(&fc->security);
	if (fc->user_ns)
		put_user_ns(fc->user_ns);
	put_fc_log(fc);
	if (fc->cred)
		put_cred(fc->cred);
	put_filesystem(fc->fs_type);
	kfree(fc->source);
	kfree(fc);
}

/* The root's super block is locked: drop both, the super block through its locked release. */
void fc_drop_locked(struct fs_context *fc)
{
	struct super_block *sb = fc->root->d_sb;
	dput(fc->root);
	fc->root = nullptr;
	deactivate_locked_super(sb);
}

struct fs_context *vfs_dup_fs_context(struct fs_context *src_fc)
{
	if (!src_fc->ops || !src_fc->ops->dup)
		return (struct fs_context *)ERR_PTR(-EOPNOTSUPP);
	struct fs_context *fc = (struct fs_context *)kmemdup(src_fc, sizeof(*fc), GFP_KERNEL);
	if (!fc)
		return (struct fs_context *)ERR_PTR(-ENOMEM);
	mutex_init(&fc->uapi_mutex);
	fc->fs_private = nullptr;
	fc->s_fs_info = nullptr;
	fc->source = nullptr;
	fc->security = nullptr;
	fc->root = nullptr;
	fc->need_free = false;
	get_filesystem(fc->fs_type);
	if (fc->user_ns)
		get_user_ns(fc->user_ns);
	get_cred(fc->cred);
	if (fc->log)
		fc->log->usage++;
	int ret = src_fc->ops->dup(fc, src_fc);
	if (ret >= 0) {
		fc->need_free = true;
		ret = security_fs_context_dup(fc, src_fc);
	}
	if (ret < 0) {
		put_fs_context(fc);
		return (struct fs_context *)ERR_PTR(ret);
	}
	return fc;
}

/* Mount flags, not super-block parameters: refused when given as a parameter. */
static const char *const forbidden_sb_flag[] = {
	"bind", "dev", "exec", "move", "noatime", "nodev", "nodiratime", "noexec",
	"norelatime", "nostrictatime", "nosuid", "private", "rec", "relatime", "remount",
	"shared", "slave", "strictatime", "suid", "unbindable",
};

/* Super-block flags any file system takes by name. */
static const struct constant_table common_set_sb_flag[] = {
	{ "dirsync", SB_DIRSYNC }, { "lazytime", SB_LAZYTIME }, { "mand", SB_MANDLOCK },
	{ "posixacl", SB_POSIXACL }, { "ro", SB_RDONLY }, { "sync", SB_SYNCHRONOUS },
};
static const struct constant_table common_clear_sb_flag[] = {
	{ "async", SB_SYNCHRONOUS }, { "nolazytime", SB_LAZYTIME }, { "nomand", SB_MANDLOCK },
	{ "rw", SB_RDONLY }, { "silent", SB_SILENT },
};

static int vfs_parse_sb_flag(struct fs_context *fc, const char *key)
{
	for (const char *f : forbidden_sb_flag)
		if (strcmp(key, f) == 0)
			return -EINVAL;
	int token = __lookup_constant(common_set_sb_flag, ARRAY_SIZE(common_set_sb_flag), key, 0);
	if (token) {
		fc->sb_flags |= token;
		fc->sb_flags_mask |= token;
		return 0;
	}
	token = __lookup_constant(common_clear_sb_flag, ARRAY_SIZE(common_clear_sb_flag), key, 0);
	if (token) {
		fc->sb_flags &= ~token;
		fc->sb_flags_mask |= token;
		return 0;
	}
	return -ENOPARAM;
}

/*
 * A file system that parses only whole option strings (its own parse_monolithic and no
 * parse_param) gets a parameter from fsconfig as a one-option string, "key" or "key=value".
 */
static int parse_as_option_string(struct fs_context *fc, struct fs_parameter *param)
{
	if (param->type != fs_value_is_flag && param->type != fs_value_is_string)
		return invalf(fc, "%s: Unknown parameter '%s'", fc->fs_type->name, param->key);
	size_t klen = strlen(param->key);
	size_t vlen = param->type == fs_value_is_string ? param->size : 0;
	char *buf = (char *)kmalloc(klen + vlen + 2, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	memcpy(buf, param->key, klen);
	size_t n = klen;
	if (param->type == fs_value_is_string) {
		buf[n++] = '=';
		memcpy(buf + n, param->string, vlen);
		n += vlen;
	}
	buf[n] = 0;
	int ret = fc->ops->parse_monolithic(fc, buf);
	kfree(buf);
	return ret;
}

/*
 * Takes one parameter: mount flags are refused and super-block flags applied first, then the
 * security module and the file system see it, then "source" is taken. -ENOPARAM never leaves.
 */
int vfs_parse_fs_param(struct fs_context *fc, struct fs_parameter *param)
{
	if (!param->key)
		return invalf(fc, "Unnamed parameter\n");

	int ret = vfs_parse_sb_flag(fc, param->key);
	if (ret != -ENOPARAM)
		return ret;

	ret = security_fs_context_parse_param(fc, param);
	if (ret != -ENOPARAM)
		return ret;

	if (fc->ops && fc->ops->parse_param) {
		ret = fc->ops->parse_param(fc, param);
		if (ret != -ENOPARAM)
			return ret;
	}

	if (strcmp(param->key, "source") == 0) {
		if (param->type != fs_value_is_string)
			return invalf(fc, "VFS: Non-string source");
		if (fc->source)
			return invalf(fc, "VFS: Multiple sources");
		fc->source = param->string;
		param->string = nullptr;
		return 0;
	}

	if (fc->ops && !fc->ops->parse_param && fc->ops->parse_monolithic)
		return parse_as_option_string(fc, param);
	return invalf(fc, "%s: Unknown parameter '%s'", fc->fs_type->name, param->key);
}

int vfs_parse_fs_string(struct fs_context *fc, const char *key, const char *value, size_t v_size)
{
	struct fs_parameter param = {};
	param.key = key;
	param.type = fs_value_is_flag;
	if (value) {
		param.string = kmemdup_nul(value, v_size, GFP_KERNEL);
		if (!param.string)
			return -ENOMEM;
		param.type = fs_value_is_string;
		param.size = v_size;
	}
	int ret = vfs_parse_fs_param(fc, &param);
	kfree(param.string);
	return ret;
}

/* Splits an option string at commas into "key" and "key=value" parameters. */
int generic_parse_monolithic(struct fs_context *fc, void *data)
{
	char *options = (char *)data;
	if (!options)
		return 0;
	int ret = security_sb_eat_lsm_opts(options, &fc->security);
	if (ret)
		return ret;
	char *key;
	while ((key = strsep(&options, ",")) != nullptr) {
		if (!*key)
			continue;
		char *value = strchr(key, '=');
		size_t v_len = 0;
		if (value) {
			if (value == key)
				continue;
			*value++ = 0;
			v_len = strlen(value);
		}
		ret = vfs_parse_fs_string(fc, key, value, v_len);
		if (ret < 0)
			return ret;
	}
	return 0;
}

/* The option string of mount(2): the file system's own splitter, or the generic one. */
int parse_monolithic_mount_data(struct fs_context *fc, void *data)
{
	if (fc->ops && fc->ops->parse_monolithic)
		return fc->ops->parse_monolithic(fc, data);
	return generic_parse_monolithic(fc, data);
}

/* --- file systems that mount through a `mount` method instead of a context ---------------- */

enum legacy_fs_param {
	LEGACY_FS_UNSET_PARAMS,
	LEGACY_FS_MONOLITHIC_PARAMS,
	LEGACY_FS_INDIVIDUAL_PARAMS,
};

struct legacy_fs_context {
	char *legacy_data;
	size_t data_size;
	enum legacy_fs_param param_type;
};

static void legacy_fs_context_free(struct fs_context *fc)
{
	struct legacy_fs_context *ctx = (struct legacy_fs_context *)fc->fs_private;
	if (ctx) {
		if (ctx->param_type == LEGACY_FS_INDIVIDUAL_PARAMS)
			kfree(ctx->legacy_data);
		kfree(ctx);
	}
}

static int legacy_fs_context_dup(struct fs_context *fc, struct fs_context *src_fc)
{
	struct legacy_fs_context *src = (struct legacy_fs_context *)src_fc->fs_private;
	struct legacy_fs_context *ctx =
		(struct legacy_fs_context *)kmemdup(src, sizeof(*src), GFP_KERNEL);
	if (!ctx)
		return -ENOMEM;
	if (ctx->param_type == LEGACY_FS_INDIVIDUAL_PARAMS) {
		/*
		 * The copy gets a whole buffer with the terminator: more parameters may be
		 * appended to it, and the file system reads it as a string.
		 */
		ctx->legacy_data = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
		if (ctx->legacy_data)
			memcpy(ctx->legacy_data, src->legacy_data, src->data_size + 1);
		if (!ctx->legacy_data) {
			kfree(ctx);
			return -ENOMEM;
		}
	}
	fc->fs_private = ctx;
	return 0;
}

/* Individual parameters are put back together into one ",key=value,..." string. */
static int legacy_parse_param(struct fs_context *fc, struct fs_parameter *param)
{
	struct legacy_fs_context *ctx = (struct legacy_fs_context *)fc->fs_private;
	unsigned int size = ctx->data_size;
	size_t len = 0;

	if (strcmp(param->key, "source") == 0) {
		if (param->type != fs_value_is_string)
			return invalf(fc, "VFS: Legacy: Non-string source");
		if (fc->source)
			return invalf(fc, "VFS: Legacy: Multiple sources");
		fc->source = param->string;
		param->string = nullptr;
		return 0;
	}
	if (ctx->param_type == LEGACY_FS_MONOLITHIC_PARAMS)
		return invalf(fc, "VFS: Legacy: Can't mix monolithic and individual options");

	switch (param->type) {
	case fs_value_is_string:
		len = 1 + param->size;
		[[fallthrough]];
	case fs_value_is_flag:
		len += strlen(param->key);
		break;
	default:
		return invalf(fc, "VFS: Legacy: Parameter type for '%s' not supported", param->key);
	}
	if (len > PAGE_SIZE - 2 - size)
		return invalf(fc, "VFS: Legacy: Cumulative options too large");
	if (strchr(param->key, ',') ||
	    (param->type == fs_value_is_string && memchr(param->string, ',', param->size)))
		return invalf(fc, "VFS: Legacy: Option '%s' contained comma", param->key);
	if (!ctx->legacy_data) {
		ctx->legacy_data = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
		if (!ctx->legacy_data)
			return -ENOMEM;
	}
	ctx->legacy_data[size++] = ',';
	len = strlen(param->key);
	memcpy(ctx->legacy_data + size, param->key, len);
	size += len;
	if (param->type == fs_value_is_string) {
		ctx->legacy_data[size++] = '=';
		memcpy(ctx->legacy_data + size, param->string, param->size);
		size += param->size;
	}
	ctx->legacy_data[size] = 0;
	ctx->data_size = size;
	ctx->param_type = LEGACY_FS_INDIVIDUAL_PARAMS;
	return 0;
}

static int legacy_parse_monolithic(struct fs_context *fc, void *data)
{
	struct legacy_fs_context *ctx = (struct legacy_fs_context *)fc->fs_private;
	if (ctx->param_type != LEGACY_FS_UNSET_PARAMS) {
		pr_warn("fs_context: VFS: Can't mix monolithic and individual options\n");
		return -EINVAL;
	}
	ctx->legacy_data = (char *)data;
	ctx->param_type = LEGACY_FS_MONOLITHIC_PARAMS;
	if (!ctx->legacy_data)
		return 0;
	if (fc->fs_type->fs_flags & FS_BINARY_MOUNTDATA)
		return 0;
	return security_sb_eat_lsm_opts(ctx->legacy_data, &fc->security);
}

static int legacy_get_tree(struct fs_context *fc)
{
	struct legacy_fs_context *ctx = (struct legacy_fs_context *)fc->fs_private;
	struct dentry *root = fc->fs_type->mount(fc->fs_type, fc->sb_flags, fc->source,
						 ctx->legacy_data);
	if (IS_ERR(root))
		return PTR_ERR(root);
	BUG_ON(!root->d_sb);
	fc->root = root;
	return 0;
}

static int legacy_reconfigure(struct fs_context *fc)
{
	struct legacy_fs_context *ctx = (struct legacy_fs_context *)fc->fs_private;
	struct super_block *sb = fc->root->d_sb;
	if (!sb->s_op->remount_fs)
		return 0;
	int flags = (int)fc->sb_flags;
	int ret = sb->s_op->remount_fs(sb, &flags, ctx ? ctx->legacy_data : nullptr);
	fc->sb_flags = (unsigned int)flags;
	return ret;
}

static const struct fs_context_operations legacy_fs_context_ops = {
	.free = legacy_fs_context_free,
	.dup = legacy_fs_context_dup,
	.parse_param = legacy_parse_param,
	.parse_monolithic = legacy_parse_monolithic,
	.get_tree = legacy_get_tree,
	.reconfigure = legacy_reconfigure,
};

static int legacy_init_fs_context(struct fs_context *fc)
{
	fc->fs_private = kzalloc(sizeof(struct legacy_fs_context), GFP_KERNEL);
	if (!fc->fs_private)
		return -ENOMEM;
	fc->ops = &legacy_fs_context_ops;
	return 0;
}

/* Drops what a context collected for the last creation or reconfiguration. */
void vfs_clean_context(struct fs_context *fc)
{
	if (fc->need_free && fc->ops && fc->ops->free)
		fc->ops->free(fc);
	fc->need_free = false;
	fc->fs_private = nullptr;
	fc->s_fs_info = nullptr;
	fc->sb_flags = 0;
	fc->sb_flags_mask = 0;
	security_free_mnt_opts(&fc->security);
	kfree(fc->source);
	fc->source = nullptr;
	fc->purpose = FS_CONTEXT_FOR_RECONFIGURE;
	fc->phase = FS_CONTEXT_AWAITING_RECONF;
}

/* Re-initialises a cleaned context for the next reconfiguration. */
int finish_clean_context(struct fs_context *fc)
{
	if (fc->phase != FS_CONTEXT_AWAITING_RECONF)
		return 0;
	int (*init)(struct fs_context *) = fc->fs_type->init_fs_context;
	int error = init ? init(fc) : legacy_init_fs_context(fc);
	if (error < 0) {
		fc->phase = FS_CONTEXT_FAILED;
		return error;
	}
	fc->need_free = true;
	fc->phase = FS_CONTEXT_RECONF_PARAMS;
	return 0;
}

void logfc(struct fc_log *log, const char *prefix, char level, const char *fmt, ...)
{
	char buf[256];
	va_list va;
	va_start(va, fmt);
	int n = 0;
	buf[n++] = level;
	buf[n++] = ' ';
	if (prefix)
		n += snprintf(buf + n, sizeof(buf) - n, "%s: ", prefix);
	if (n < (int)sizeof(buf))
		vsnprintf(buf + n, sizeof(buf) - n, fmt, va);
	va_end(va);
	if (!log) {
		/* No reader: the message goes to the kernel log at its own level. */
		switch (level) {
		case 'e':
			pr_err("%s\n", buf + 2);
			break;
		case 'w':
			pr_warn("%s\n", buf + 2);
			break;
		default:
			pr_notice("%s\n", buf + 2);
			break;
		}
		return;
	}
	char *msg = kstrdup(buf, GFP_KERNEL);
	unsigned int index = log->head & 7;
	if ((u8)(log->head - log->tail) == 8) {
		/* Full: drop the oldest. */
		unsigned int old = log->tail & 7;
		if (log->need_free & (1 << old))
			kfree(log->buffer[old]);
		log->buffer[old] = nullptr;
		log->need_free &= ~(1 << old);
		log->tail++;
	}
	log->buffer[index] = msg ? msg : (char *)"OOM: Can't store error string";
	if (msg)
		log->need_free |= 1 << index;
	else
		log->need_free &= ~(1 << index);
	log->head++;
}

/*
 * Applies a reconfiguration context to its super block: the flags of sb_flags_mask and the file
 * system's own settings. Going read-only fails with -EBUSY while any mount of the super block
 * has a writer or an unlinked file is still open, unless forced. Caller holds s_umount for
 * writing.
 */
int reconfigure_super(struct fs_context *fc)
{
	struct super_block *sb = fc->root->d_sb;
	bool force = fc->sb_flags & SB_FORCE;
	bool remount_ro = false;

	if (fc->sb_flags_mask & ~MS_RMT_MASK)
		return -EINVAL;
	if (sb->s_writers.frozen != SB_UNFROZEN)
		return -EBUSY;
	int retval = security_sb_remount(sb, fc->security);
	if (retval)
		return retval;
	if (fc->sb_flags_mask & SB_RDONLY)
		remount_ro = (fc->sb_flags & SB_RDONLY) && !sb_rdonly(sb);

	shrink_dcache_sb(sb);

	if (remount_ro) {
		if (force) {
			sb->s_readonly_remount = 1;
			smp_wmb();
		} else {
			retval = sb_prepare_remount_readonly(sb);
			if (retval)
				return retval;
		}
	}

	if (fc->ops && fc->ops->reconfigure) {
		retval = fc->ops->reconfigure(fc);
		if (retval) {
			if (!force) {
				sb->s_readonly_remount = 0;
				return retval;
			}
			WARN(1, "forced remount of a %s fs returned %i\n", sb->s_type->name, retval);
		}
	}

	WRITE_ONCE(sb->s_flags, (sb->s_flags & ~(unsigned long)fc->sb_flags_mask) |
				(fc->sb_flags & fc->sb_flags_mask));
	smp_wmb();
	sb->s_readonly_remount = 0;
	return 0;
}

int reconfigure_single(struct super_block *s, int flags, void *data)
{
	struct fs_context *fc = fs_context_for_reconfigure(s->s_root, flags, MS_RMT_MASK);
	if (IS_ERR(fc))
		return PTR_ERR(fc);
	int ret = parse_monolithic_mount_data(fc, data);
	if (ret >= 0)
		ret = reconfigure_super(fc);
	put_fs_context(fc);
	return ret;
}
