/* x86 PIT start-up: whether the PIT clock event is started as the boot tick device. */
#pragma once
#include <quarn/i8253.h>

bool pit_timer_init(void);
