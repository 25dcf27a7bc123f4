/* The architecture's debugfs directory ("x86"), where its debugging files live. */
#pragma once

struct dentry;
extern struct dentry *arch_debugfs_dir;
/* arch_debugfs_dir, created on first use while the set-up makes none. */
struct dentry *x86_debugfs_dir(void);
