/* The parameters of one mount being built: type, source, flags and the file system's data. */
#pragma once
#include <quarn/types.h>
#include <quarn/mutex.h>

struct file_system_type;
struct dentry;
struct super_block;
struct cred;
struct user_namespace;
struct fs_context;
struct fs_parameter;

enum fs_context_purpose {
	FS_CONTEXT_FOR_MOUNT,
	FS_CONTEXT_FOR_SUBMOUNT,
	FS_CONTEXT_FOR_RECONFIGURE,
};

/* Where a context opened through fsopen or fspick stands. */
enum fs_context_phase {
	FS_CONTEXT_CREATE_PARAMS,
	FS_CONTEXT_CREATING,
	FS_CONTEXT_AWAITING_MOUNT,
	FS_CONTEXT_AWAITING_RECONF,
	FS_CONTEXT_RECONF_PARAMS,
	FS_CONTEXT_RECONFIGURING,
	FS_CONTEXT_FAILED,
};

/* The super block flags a remount may change. */
#define MS_RMT_MASK 0x2800051

enum fs_value_type {
	fs_value_is_undefined,
	fs_value_is_flag,
	fs_value_is_string,
	fs_value_is_blob,
	fs_value_is_filename,
	fs_value_is_filename_empty,
	fs_value_is_file,
};

/* One parameter handed to a file system's parse_param. */
struct fs_parameter {
	const char *key;
	enum fs_value_type type : 8;
	union {
		char *string;
		void *blob;
		struct filename *name;
		struct file *file;
	};
	size_t size;
	int dirfd;
};

/* Messages for user space, read from the context file; a ring of eight. */
struct fc_log {
	int usage;
	u8 head;
	u8 tail;
	u8 need_free;
	struct module *owner;
	char *buffer[8];
};

struct constant_table {
	const char *name;
	int value;
};
int __lookup_constant(const struct constant_table *tbl, size_t tbl_size, const char *name,
		      int not_found);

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
	struct mutex uapi_mutex;
	struct file_system_type *fs_type;
	void *fs_private;
	void *sget_key;
	struct dentry *root;
	struct user_namespace *user_ns;
	const struct cred *cred;
	struct fc_log *log;
	const char *source;
	void *security;
	void *s_fs_info;
	unsigned int sb_flags;
	unsigned int sb_flags_mask;
	unsigned int s_iflags;
	unsigned int lsm_flags;
	enum fs_context_purpose purpose : 8;
	enum fs_context_phase phase : 8;
	bool need_free : 1;
	bool global : 1;
};

struct fs_context *fs_context_for_mount(struct file_system_type *fs_type, unsigned int sb_flags);
[[nodiscard]] int vfs_parse_fs_string(struct fs_context *fc, const char *key, const char *value,
				      size_t v_size);
[[nodiscard]] int generic_parse_monolithic(struct fs_context *fc, void *data);
[[nodiscard]] int parse_monolithic_mount_data(struct fs_context *fc, void *data);
struct fs_context *fs_context_for_submount(struct file_system_type *fs_type,
					   struct dentry *reference);
struct fs_context *vfs_dup_fs_context(struct fs_context *fc);
void fc_drop_locked(struct fs_context *fc);
[[nodiscard]] int vfs_get_tree(struct fs_context *fc);
void put_fs_context(struct fs_context *fc);
/* May the caller mount what the context describes? */
bool mount_capable(struct fs_context *fc);
struct fs_context *fs_context_for_reconfigure(struct dentry *dentry, unsigned int sb_flags,
					      unsigned int sb_flags_mask);
[[nodiscard]] int vfs_parse_fs_param(struct fs_context *fc, struct fs_parameter *param);
[[nodiscard]] int reconfigure_super(struct fs_context *fc);
void vfs_clean_context(struct fs_context *fc);
void put_fc_log(struct fs_context *fc);
[[nodiscard]] int finish_clean_context(struct fs_context *fc);
void logfc(struct fc_log *log, const char *prefix, char level, const char *fmt, ...)
	__attribute__((format(printf, 4, 5)));
#define errorf(fc, fmt, ...) logfc((fc) ? (fc)->log : nullptr, nullptr, 'e', fmt, ##__VA_ARGS__)
#define invalf(fc, fmt, ...) (errorf(fc, fmt, ##__VA_ARGS__), -EINVAL)
extern const struct file_operations fscontext_fops;

/* Context of the internal pseudo file systems (pipes, anonymous inodes, namespaces). */
struct pseudo_fs_context {
	const struct super_operations *ops;
	const struct dentry_operations *dops;
	unsigned long magic;
};
struct pseudo_fs_context *init_pseudo(struct fs_context *fc, unsigned long magic);
