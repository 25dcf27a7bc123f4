/* kexec and crash dumps: what the panic and set-up paths ask of them. */
#pragma once
#include <quarn/types.h>

struct pt_regs;

void crash_reserve_low_1M(void);
void __crash_kexec(struct pt_regs *regs);
void crash_smp_send_stop(void);
__printf(1, 2) void vmcoreinfo_append_str(const char *fmt, ...);
bool kexec_crash_loaded(void);
