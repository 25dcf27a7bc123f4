/* System-core operations: the last callbacks before power-off and reboot. */
#pragma once
#include <quarn/types.h>

void syscore_shutdown(void);
