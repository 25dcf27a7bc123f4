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
#include <stdarg.h>

int __lookup_constant(const struct constant_table *tbl, size_t tbl_size, const char *name,
		      int not_found)
{
	for (size_t i = 0; i < tbl_size; i++)
		if (strcmp(name, tbl[i].name) == 0)
			return tbl[i].value;
	return not_found;
}

struct fs_context *fs_context_for_reconfigure(struct dentry *dentry, unsigned int sb_flags,
					      unsigned int sb_flags_mask)
{
	struct super_block *sb = dentry->d_sb;
	struct fs_context *fc = (struct fs_context *)kzalloc(sizeof(*fc), GFP_KERNEL);
	if (!fc)
		return (struct fs_context *)ERR_PTR(-ENOMEM);
	mutex_init(&fc->uapi_mutex);
	fc->purpose = FS_CONTEXT_FOR_RECONFIGURE;
	fc->sb_flags = sb_flags;
	fc->sb_flags_mask = sb_flags_mask;
	fc->fs_type = sb->s_type;
	fc->cred = get_cred(current_cred());
	atomic_inc(&sb->s_active);
	fc->root = dget(dentry);
	int ret = fc->fs_type->init_fs_context ? fc->fs_type->init_fs_context(fc) : 0;
	if (ret < 0) {
		put_fs_context(fc);
		return (struct fs_context *)ERR_PTR(ret);
	}
	fc->need_free = true;
	return fc;
}

/* Super block flags that any file system takes by name. */
static const struct {
	const char *name;
	unsigned int flag;
	bool set;
} common_sb_flags[] = {
	{ "ro", SB_RDONLY, true },	    { "rw", SB_RDONLY, false },
	{ "sync", SB_SYNCHRONOUS, true }, { "async", SB_SYNCHRONOUS, false },
	{ "dirsync", SB_DIRSYNC, true },  { "lazytime", SB_LAZYTIME, true },
	{ "nolazytime", SB_LAZYTIME, false }, { "silent", SB_SILENT, true },
};

/*
 * A file system that only takes the option string of the mount call gets each parameter as a
 * one-option string ("key" or "key=value"); values that are not text cannot be passed so.
 */
static int parse_as_option_string(struct fs_context *fc, struct fs_parameter *param)
{
	if (param->type != fs_value_is_flag && param->type != fs_value_is_string)
		return -EOPNOTSUPP;
	if (!fc->ops || !fc->ops->parse_monolithic)
		return 0;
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
 * Takes one parameter: the file system's parser first, then the flags every super block has,
 * then "source"; a file system without a parameter parser gets it as an option string.
 */
int vfs_parse_fs_param(struct fs_context *fc, struct fs_parameter *param)
{
	if (!param->key)
		return -EINVAL;
	if (fc->ops && fc->ops->parse_param) {
		int ret = fc->ops->parse_param(fc, param);
		if (ret != -ENOPARAM)
			return ret;
	}
	if (param->type == fs_value_is_flag) {
		for (const auto &f : common_sb_flags) {
			if (strcmp(param->key, f.name))
				continue;
			if (f.set)
				fc->sb_flags |= f.flag;
			else
				fc->sb_flags &= ~f.flag;
			fc->sb_flags_mask |= f.flag;
			return 0;
		}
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
	if (!fc->ops || !fc->ops->parse_param)
		return parse_as_option_string(fc, param);
	return invalf(fc, "%s: Unknown parameter '%s'", fc->fs_type->name, param->key);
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
	int error = fc->fs_type->init_fs_context ? fc->fs_type->init_fs_context(fc) : 0;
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
		/* No reader: the message goes to the kernel log as informational. */
		pr_info("%s\n", buf + 2);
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
	log->buffer[index] = msg ? msg : (char *)"e Out of memory";
	if (msg)
		log->need_free |= 1 << index;
	else
		log->need_free &= ~(1 << index);
	log->head++;
}

/*
 * Applies a reconfiguration context to its super block: the flags of sb_flags_mask and the file
 * system's own settings. Going read-only fails with -EBUSY while any mount of the super block
 * has a write in progress or a file open for writing. Caller holds s_umount for writing.
 */
int reconfigure_super(struct fs_context *fc)
{
	struct super_block *sb = fc->root->d_sb;
	if (fc->sb_flags_mask & ~MS_RMT_MASK)
		return -EINVAL;
	if (sb->s_writers.frozen != SB_UNFROZEN)
		return -EBUSY;
	bool remount_ro = (fc->sb_flags_mask & SB_RDONLY) && (fc->sb_flags & SB_RDONLY) &&
			  !(sb->s_flags & SB_RDONLY);
	if (remount_ro) {
		bool busy = false;
		struct mount *mnt;
		write_seqlock(&mount_lock);
		list_for_each_entry(mnt, &sb->s_mounts, mnt_instance)
			mnt->mnt.mnt_flags |= MNT_WRITE_HOLD;
		smp_mb();
		list_for_each_entry(mnt, &sb->s_mounts, mnt_instance)
			if (atomic_read(&mnt->mnt_writers) > 0)
				busy = true;
		if (!busy)
			sb->s_flags |= SB_RDONLY;
		smp_wmb();
		list_for_each_entry(mnt, &sb->s_mounts, mnt_instance)
			mnt->mnt.mnt_flags &= ~MNT_WRITE_HOLD;
		write_sequnlock(&mount_lock);
		if (busy)
			return -EBUSY;
	}
	if (fc->ops && fc->ops->reconfigure) {
		int ret = fc->ops->reconfigure(fc);
		if (ret) {
			if (remount_ro)
				sb->s_flags &= ~SB_RDONLY;
			return ret;
		}
	}
	WRITE_ONCE(sb->s_flags, (sb->s_flags & ~(unsigned long)fc->sb_flags_mask) |
				(fc->sb_flags & fc->sb_flags_mask));
	return 0;
}
