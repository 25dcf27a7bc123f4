/* tracefs: the file system of the tracing controls, mounted on /sys/kernel/tracing. */
#pragma once
#include <quarn/types.h>
#include <quarn/fs.h>

struct dentry;
struct dentry *tracefs_create_file(const char *name, umode_t mode, struct dentry *parent,
				   void *data, const struct file_operations *fops);
struct dentry *tracefs_create_dir(const char *name, struct dentry *parent);
void tracefs_remove(struct dentry *dentry);
bool tracefs_initialized(void);
