/*
 * Stand-in for the architecture set-up's debugfs directory; the set-up's own definition
 * replaces it at link time. Until then the first user creates the directory.
 */
#include <quarn/kernel.h>
#include <asm/kdebugfs.h>

__weak struct dentry *arch_debugfs_dir;
