/* The register frame saved at every kernel entry. */
#pragma once
#include <quarn/types.h>

struct pt_regs {
	unsigned long r15, r14, r13, r12, bp, bx;
	unsigned long r11, r10, r9, r8, ax, cx, dx, si, di;
	unsigned long orig_ax;
	unsigned long ip, cs, flags, sp, ss;
};
static_assert(sizeof(struct pt_regs) == 168, "pt_regs layout");

static inline bool user_mode(const struct pt_regs *regs) { return (regs->cs & 3) != 0; }
