/* configfs: user-created kernel objects; mounted on /sys/kernel/config. */
#pragma once
#include <quarn/types.h>

/* Whether the file system is registered (core initcall level). */
bool configfs_is_registered(void);
