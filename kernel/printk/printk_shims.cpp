/*
 * Stand-ins for services the log uses that other subsystems own. Each is weak: the owner's
 * definition replaces it at link time.
 */
#include <quarn/kernel.h>
#include <quarn/string.h>

/* Crash dumps: no vmcoreinfo note to fill yet. */
__weak void vmcoreinfo_append_str(const char *fmt, ...)
{
}
