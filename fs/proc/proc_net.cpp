/* /proc/net: the directory network code registers its files in. */
#include <quarn/kernel.h>
#include "internal.h"

struct proc_dir_entry *proc_net_root;

void proc_net_init(void)
{
	proc_net_root = proc_mkdir("net", nullptr);
}
