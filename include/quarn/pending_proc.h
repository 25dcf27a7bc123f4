/*
 * Declarations the process code needs from other areas before their owners publish them.
 * Each goes away when the owner's header has it.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/capability.h> /* kernel_cap_t: published by the security code */
#include <quarn/security.h>

struct mm_struct;

/* Core-dump policy of an address space (the exec code's). */
extern int suid_dumpable;
void set_dumpable(struct mm_struct *mm, int value);
