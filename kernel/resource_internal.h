/* Shared by the resource-tree files: the lock of both trees (see kernel/resource.cpp). */
#pragma once
#include <quarn/spinlock.h>

extern spinlock_t resource_lock;
