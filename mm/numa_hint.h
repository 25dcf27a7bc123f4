/* NUMA hinting faults: the PTE-level fault handler the generic fault path calls. */
#pragma once
#include <quarn/mm.h>

/* A hinting fault on vmf->orig_pte, entered with the PTE mapped and unlocked; always 0. */
vm_fault_t do_numa_page(struct vm_fault *vmf);
