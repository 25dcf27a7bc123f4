/*
 * The address-space bounds of 32-bit tasks: a task with the 32-bit address flag (TIF_ADDR32)
 * lives below 4 GiB (below 3 GiB with the ADDR_LIMIT_3GB personality), the rest below the
 * 47-bit limit.
 */
#pragma once
#include <quarn/sched.h>

/* The 64-bit limit (TASK_SIZE_MAX, written out: its two headers cannot both be included). */
#define TASK_SIZE_64BIT		0x7ffffffff000UL
#define IA32_PAGE_OFFSET	0xFFFFE000UL
#define IA32_PAGE_OFFSET_3GB	0xC0000000UL
/* The personality bit that keeps a 32-bit task below 3 GiB. */
#define PERSONALITY_ADDR_LIMIT_3GB 0x8000000U

/* The limit of a 32-bit task with the given personality. */
static inline unsigned long task_size_32bit_of(unsigned int personality)
{
	return (personality & PERSONALITY_ADDR_LIMIT_3GB) ? IA32_PAGE_OFFSET_3GB : IA32_PAGE_OFFSET;
}

/* The first address above a task's user space. */
static inline unsigned long task_size_of(struct task_struct *t)
{
	return test_tsk_thread_flag(t, TIF_ADDR32) ? task_size_32bit_of(t->personality) : TASK_SIZE_64BIT;
}

/* Base of a position-independent 32-bit program that has an interpreter. */
static inline unsigned long compat_elf_et_dyn_base(struct task_struct *t)
{
	if (!test_tsk_thread_flag(t, TIF_ADDR32))
		return 0x2AAAABAAB000UL;
	return (t->personality & PERSONALITY_ADDR_LIMIT_3GB) ? 0x41000000UL : 0x56555000UL;
}

/* Maps the vDSO of a new 32-bit program (x32 programs get none); 0 or a negative error. */
struct quarn_binprm;
int compat_arch_setup_additional_pages(struct quarn_binprm *bprm, int uses_interp);
/* The user address of a 32-bit vDSO symbol (its offset in the image), or 0 without the image. */
unsigned long vdso32_symbol(long offset);

/* Personality bits every new 32-bit program gets ("noexec32="). */
extern int force_personality32;
