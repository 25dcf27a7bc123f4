/* The architecture's debugfs directory, "x86", where x86 code puts its debugging files. */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/debugfs.h>
#include <quarn/err.h>
#include <asm/kdebugfs.h>

struct dentry *arch_debugfs_dir;

static int __init arch_kdebugfs_init(void)
{
	struct dentry *d = debugfs_create_dir("x86", nullptr);
	if (!IS_ERR_OR_NULL(d))
		arch_debugfs_dir = d;
	return 0;
}
arch_initcall(arch_kdebugfs_init);
