/*
 * User-mode instruction prevention: with CR4.UMIP set, SGDT, SIDT, SMSW, SLDT and STR fault in
 * user mode; the general-protection handler offers such faults here first.
 */
#pragma once
#include <quarn/types.h>

struct pt_regs;

/* True when the fault was handled (emulated or turned into a signal); false: deliver SIGSEGV. */
bool fixup_umip_exception(struct pt_regs *regs);
