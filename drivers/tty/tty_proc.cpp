/*
 * The terminal layer's /proc/tty entries and its sysctl. They hang off the /proc and sysctl
 * services; until those are in the tree the registrations have nothing to attach to.
 */
#include <quarn/kernel.h>
#include <quarn/tty.h>
#include "tty_internal.h"

void tty_proc_register_driver(struct tty_driver *driver)
{
}

void tty_proc_unregister_driver(struct tty_driver *driver)
{
}

int tty_sysctl_init(void)
{
	return 0;
}
