/* Weak stand-ins for the DMI table services VMware detection asks; no DMI table is decoded yet. */
#include <quarn/kernel.h>

__weak int dmi_available;
__weak int dmi_name_in_serial(const char *str)
{
	(void)str;
	return 0;
}
