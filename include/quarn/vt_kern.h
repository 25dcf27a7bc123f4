/* Virtual terminals: what the panic path asks of the console screen. */
#pragma once
#include <quarn/types.h>

void unblank_screen(void);
