/* The real-mode trampoline area below 1 MiB: CPU start-up, S3 resume and firmware restart. */
#pragma once
#include <quarn/types.h>

/* Header at the start of the area; the first eight fields are physical addresses once relocated. */
struct real_mode_header {
	u32 text_start;
	u32 ro_end;
	u32 trampoline_start;
	u32 trampoline_header;
	u32 trampoline_pgd;
	u32 wakeup_start;
	u32 wakeup_header;
	u32 machine_real_restart_asm;
	u32 machine_real_restart_seg;
};

/* Data the start-up path of another CPU reads. */
struct trampoline_header {
	u64 start;
	u64 efer;
	u32 cr4;
	u32 flags;
};

/* Kernel address of the reserved area; null until reserve_real_mode succeeds. */
extern struct real_mode_header *real_mode_header;
/* CR4 features written through during memory set-up, for CPUs started later. */
extern u32 *trampoline_cr4_features;

void reserve_real_mode(void);
/* Size of the area: the trampoline blob rounded up to whole pages. */
unsigned long real_mode_size_needed(void);
