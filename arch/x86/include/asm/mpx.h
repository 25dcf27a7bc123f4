/*
 * MPX bounds tables: the kernel's side of the bounds directory and tables of a process (the
 * #BR decoding, table allocation on an invalid directory entry, freeing tables at munmap) and
 * the per-address-space switch. Management is off unless enabled for an MPX processor.
 */
#pragma once
#include <quarn/types.h>

struct pt_regs;
struct mm_struct;

#define MPX_INVALID_BOUNDS_DIR (~0UL)

/* The bounds registers and the configuration/status pair of the extended state. */
struct mpx_bndreg {
	u64 lower_bound;
	u64 upper_bound; /* stored complemented */
} __attribute__((packed));
struct mpx_bndreg_state {
	struct mpx_bndreg bndreg[4];
} __attribute__((packed));
struct mpx_bndcsr {
	u64 bndcfgu;
	u64 bndstatus;
} __attribute__((packed));

/* Bit 0 of BNDCFGU: MPX enabled for user mode; bits 12 up: the directory. */
#define MPX_BNDCFG_ENABLE_FLAG 0x1UL
#define MPX_BNDCFG_ADDR_MASK   (~((1UL << 12) - 1))
#define MPX_BNDSTA_ADDR_MASK   (~((1UL << 2) - 1))
#define MPX_BNDSTA_ERROR_CODE  0x3UL

struct mpx_fault_info {
	unsigned long addr;
	unsigned long lower;
	unsigned long upper;
};

bool kernel_managing_mpx_tables(struct mm_struct *mm);
/* A new address space (exec) starts unmanaged; a forked one keeps its parent's directory. */
void mpx_mm_init(struct mm_struct *mm);
int mpx_fault_info(struct mpx_fault_info *info, struct pt_regs *regs);
int mpx_handle_bd_fault(void);
void mpx_notify_unmap(struct mm_struct *mm, unsigned long start, unsigned long end);
unsigned long mpx_unmapped_area_check(unsigned long addr, unsigned long len, unsigned long flags);
/* The MPX part of the #BR trap: true when it was handled (signalled or a table made). */
bool mpx_handle_bounds_exception(struct pt_regs *regs, long error_code);
int mpx_enable_management(void);
int mpx_disable_management(void);

/* Geometry, for 64-bit and 32-bit address spaces. */
unsigned long mpx_bd_size_bytes(struct mm_struct *mm);
unsigned long mpx_bt_size_bytes(struct mm_struct *mm);
unsigned long mpx_get_bd_entry_offset(struct mm_struct *mm, unsigned long addr);
unsigned long mpx_get_bt_entry_offset_bytes(struct mm_struct *mm, unsigned long addr);
