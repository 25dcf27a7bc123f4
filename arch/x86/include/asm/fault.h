/* Pieces of the x86 page-fault handler that the fault report and tests reach. */
#pragma once
#include <quarn/types.h>

struct pt_regs;
struct desc_ptr;

/* 1 when the faulting instruction is a prefetch (the fault is then ignored). */
int is_prefetch(struct pt_regs *regs, unsigned long error_code, unsigned long addr);
/* 1 when a write or fetch fault on a kernel address is already allowed by the kernel tables. */
int spurious_kernel_fault(unsigned long error_code, unsigned long address);
void show_ldttss(const struct desc_ptr *gdt, const char *name, u16 index);
void dump_pagetable(unsigned long address);
