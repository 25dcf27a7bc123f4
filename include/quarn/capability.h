/* Capabilities: the permission checks of privileged operations. */
#pragma once
#include <quarn/types.h>

bool capable(int cap);
