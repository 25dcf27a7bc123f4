/*
 * Stand-ins for the user-mode helper lock: until it exists, helpers are never held off, so the
 * sysfs fallback may always run.
 */
#include <quarn/kernel.h>
#include <quarn/umh.h>

__weak int usermodehelper_read_trylock(void)
{
	return 0;
}

__weak long usermodehelper_read_lock_wait(long timeout)
{
	return timeout;
}

__weak void usermodehelper_read_unlock(void)
{
}
