/* The architecture's debugfs directory ("x86"), where its debugging files live. */
#pragma once

struct dentry;
extern struct dentry *arch_debugfs_dir;
