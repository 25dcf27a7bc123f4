/* Intel TXT trusted boot: the measured-launch shutdown hook. */
#pragma once
#include <quarn/types.h>

void tboot_shutdown(u32 shutdown_type);
