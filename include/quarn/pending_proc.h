/*
 * Declarations the process code needs from other areas before their owners publish them.
 * Each goes away when the owner's header has it.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/capability.h> /* kernel_cap_t: published by the security code */
