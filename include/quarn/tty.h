/* Terminals: the line disciplines. */
#pragma once
#include <quarn/types.h>

void n_tty_init(void);
