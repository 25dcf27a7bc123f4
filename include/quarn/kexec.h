/* kexec and crash dumps: what the panic and set-up paths ask of them. */
#pragma once
#include <quarn/types.h>

struct pt_regs;

void crash_reserve_low_1M(void);
void __crash_kexec(struct pt_regs *regs);
void crash_smp_send_stop(void);
__printf(1, 2) void vmcoreinfo_append_str(const char *fmt, ...);
bool kexec_crash_loaded(void);
/* Whether a kexec image is loaded, the crash reservation's size, and shrinking it. */
bool kexec_image_loaded(void);
size_t crash_get_memory_size(void);
int crash_shrink_memory(unsigned long new_size);
phys_addr_t paddr_vmcoreinfo_note(void);
