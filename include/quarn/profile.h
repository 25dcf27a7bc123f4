/* The profiling tick. */
#pragma once
#include <quarn/types.h>

void profile_tick(int type);
