/* The legacy vsyscall page: calls into it are emulated from the page-fault handler. */
#pragma once
#include <quarn/types.h>

struct pt_regs;

/* Page-fault error-code bits the emulation looks at. */
#define X86_PF_WRITE_BIT 0x2UL
#define X86_PF_USER_BIT  0x4UL
#define X86_PF_INSTR_BIT 0x10UL

/* True when the fault at address was a vsyscall call that was emulated (or signalled). */
bool emulate_vsyscall(unsigned long error_code, struct pt_regs *regs, unsigned long address);
