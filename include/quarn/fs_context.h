/* The parameters of one mount being built: type, source, flags and the file system's data. */
#pragma once
#include <quarn/types.h>

struct file_system_type;
struct dentry;
struct super_block;
struct cred;
struct fs_context;
struct fs_parameter;

enum fs_context_purpose {
	FS_CONTEXT_FOR_MOUNT,
	FS_CONTEXT_FOR_SUBMOUNT,
	FS_CONTEXT_FOR_RECONFIGURE,
};

struct fs_context_operations {
	void (*free)(struct fs_context *fc);
	int (*dup)(struct fs_context *fc, struct fs_context *src_fc);
	int (*parse_param)(struct fs_context *fc, struct fs_parameter *param);
	int (*parse_monolithic)(struct fs_context *fc, void *data);
	int (*get_tree)(struct fs_context *fc);
	int (*reconfigure)(struct fs_context *fc);
};

struct fs_context {
	const struct fs_context_operations *ops;
	struct file_system_type *fs_type;
	void *fs_private;
	void *sget_key;
	struct dentry *root;
	const struct cred *cred;
	const char *source;
	void *security;
	void *s_fs_info;
	unsigned int sb_flags;
	unsigned int sb_flags_mask;
	unsigned int s_iflags;
	unsigned int lsm_flags;
	enum fs_context_purpose purpose : 8;
	bool need_free : 1;
	bool global : 1;
};

struct fs_context *fs_context_for_mount(struct file_system_type *fs_type, unsigned int sb_flags);
[[nodiscard]] int vfs_parse_fs_string(struct fs_context *fc, const char *key, const char *value,
				      size_t v_size);
[[nodiscard]] int generic_parse_monolithic(struct fs_context *fc, void *data);
[[nodiscard]] int vfs_get_tree(struct fs_context *fc);
void put_fs_context(struct fs_context *fc);

/* Context of the internal pseudo file systems (pipes, anonymous inodes, namespaces). */
struct pseudo_fs_context {
	const struct super_operations *ops;
	const struct dentry_operations *dops;
	unsigned long magic;
};
struct pseudo_fs_context *init_pseudo(struct fs_context *fc, unsigned long magic);
