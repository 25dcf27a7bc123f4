/* The out-of-memory killer: its switch around suspend. */
#pragma once
#include <quarn/types.h>

bool oom_killer_disable(signed long timeout);
void oom_killer_enable(void);
