/* User-mode helpers: only the enable step of start-up so far. */
#include <quarn/kernel.h>

static int usermodehelper_disabled = 1;

void usermodehelper_enable(void)
{
	usermodehelper_disabled = 0;
}
