/* Relay channels: per-CPU buffers from kernel to user space. */
#pragma once
#include <quarn/types.h>

int relay_prepare_cpu(unsigned int cpu);
