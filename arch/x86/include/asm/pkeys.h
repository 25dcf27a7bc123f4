/*
 * Memory protection keys: the 16 keys of an address space, the key of an area (flag bits 32
 * to 35, entry bits 59 to 62) and the execute-only key that makes PROT_EXEC-only areas
 * unreadable. Key calls take mmap_sem written.
 */
#pragma once
#include <quarn/types.h>

struct mm_struct;
struct vm_area_struct;

/* Whether the kernel turned protection keys on (the processor has them and "nopku" is absent). */
bool arch_pkeys_enabled(void);
/* 16 with protection keys, else 1 (only key 0). */
int arch_max_pkey(void);
static inline int vma_pkey_of_flags(unsigned long vm_flags) { return (int)((vm_flags >> 32) & 0xf); }
int vma_pkey(struct vm_area_struct *vma);

bool mm_pkey_is_allocated(struct mm_struct *mm, int pkey);
/* The lowest free key, or -1. */
int mm_pkey_alloc(struct mm_struct *mm);
int mm_pkey_free(struct mm_struct *mm, int pkey);

/* The execute-only key (allocated and made unreadable on first use), or -1. */
int __execute_only_pkey(struct mm_struct *mm);
/* The same, -1 without protection keys. */
int execute_only_pkey(struct mm_struct *mm);
/* The key an area gets from mprotect(prot) with pkey (-1: none given). */
int __arch_override_mprotect_pkey(struct vm_area_struct *vma, int prot, int pkey);
int arch_override_mprotect_pkey(struct vm_area_struct *vma, int prot, int pkey);

/* Whether the current task's rights let it reach the area (for a write when write is set). */
bool arch_vma_access_permitted(struct vm_area_struct *vma, bool write, bool execute, bool foreign);
