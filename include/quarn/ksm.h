/* Kernel same-page merging: the advice that registers areas for ksmd. */
#pragma once
#include <quarn/mm_types.h>

int ksm_madvise(struct vm_area_struct *vma, unsigned long start, unsigned long end, int advice,
		unsigned long *vm_flags);
int __ksm_enter(struct mm_struct *mm);
/* At address-space teardown: the space leaves the scan list. */
void ksm_exit(struct mm_struct *mm);
