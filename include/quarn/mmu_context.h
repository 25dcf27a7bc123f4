/* A kernel thread working on a user address space for a while. */
#pragma once

struct mm_struct;

/* Makes mm the calling kernel thread's address space (the caller holds a user reference). */
void use_mm(struct mm_struct *mm);
/* Leaves mm again and returns to the kernel's own space. */
void unuse_mm(struct mm_struct *mm);
