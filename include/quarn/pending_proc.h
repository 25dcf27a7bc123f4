/*
 * Declarations the process code needs from other areas before their owners publish them.
 * Each goes away when the owner's header has it.
 */
#pragma once
#include <quarn/types.h>

/* Capability sets: two 32-bit words, capability n at bit n % 32 of word n / 32. */
#define _KERNEL_CAPABILITY_U32S 2
typedef struct kernel_cap_struct {
	u32 cap[_KERNEL_CAPABILITY_U32S];
} kernel_cap_t;
