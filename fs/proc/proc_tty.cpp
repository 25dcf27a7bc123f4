/* /proc/tty: the directories terminal drivers and line disciplines register their files in. */
#include <quarn/kernel.h>
#include <quarn/stat.h>
#include "internal.h"

static struct proc_dir_entry *proc_tty_driver;

void proc_tty_init(void)
{
	proc_tty_root = proc_mkdir("tty", nullptr);
	if (!proc_tty_root)
		return;
	proc_mkdir("tty/ldisc", nullptr);
	/* driver/serial holds the serial line state, which only root may read. */
	proc_tty_driver = proc_mkdir_mode("tty/driver", S_IRUSR | S_IXUSR, nullptr);
}
