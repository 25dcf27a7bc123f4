/*
 * Stand-ins for services the log uses that other subsystems own. Each is weak: the owner's
 * definition replaces it at link time.
 */
#include <quarn/kernel.h>
#include <quarn/string.h>

/* TTY layer: the console attribute readers and the default line discipline. */
__weak void console_sysfs_notify(void)
{
}

__weak void n_tty_init(void)
{
}

/* Crash dumps: no vmcoreinfo note to fill yet. */
__weak void vmcoreinfo_append_str(const char *fmt, ...)
{
}
