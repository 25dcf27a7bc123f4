/* DMI/SMBIOS firmware tables: system identification strings. */
#pragma once
#include <quarn/types.h>

const char *dmi_get_system_info(int field);
int dmi_name_in_serial(const char *str);
