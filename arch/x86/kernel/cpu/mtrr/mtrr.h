/* Shared between the MTRR files: the change sequence and the boot-time helpers. */
#pragma once
#include <asm/mtrr.h>

void prepare_set(void);
void post_set(void);
void mtrr_wrmsr(unsigned int msr, unsigned int a, unsigned int b);
void mtrr_bp_pat_init(void);
void mtrr_state_warn(void);
void mtrr_save_fixed_ranges(void *info);
int mtrr_save(void);
void mtrr_restore(void);
