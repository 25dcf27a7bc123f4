/* Control-group CPU sets: what CPU hot-plug and suspend ask of them. */
#pragma once
#include <quarn/types.h>

void cpuset_wait_for_hotplug(void);
