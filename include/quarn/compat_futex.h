/* Robust futex lists of 32-bit tasks: 4-byte pointers and a 32-bit offset. */
#pragma once
#include <quarn/types.h>

struct compat_robust_list_head {
	u32 next;          /* the first entry, or the head itself when empty; bit 0: a PI lock */
	s32 futex_offset;  /* from an entry to its lock word */
	u32 list_op_pending;
};
static_assert(sizeof(struct compat_robust_list_head) == 12, "compat robust-list head");

struct task_struct;
/* Walks a dying task's 32-bit robust list, marking each lock it holds as abandoned. */
void compat_exit_robust_list(struct task_struct *curr);
