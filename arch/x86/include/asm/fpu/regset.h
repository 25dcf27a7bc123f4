/*
 * The FPU register sets of ptrace and core dumps: the legacy 32-bit record, the FXSAVE image and
 * the standard-format XSAVE image. Each get/set takes a position and a count inside the set and
 * either a kernel or a user buffer (the other one null); results are 0 or a negative errno.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/user_ptr.h>
#include <quarn/uaccess.h>

struct task_struct;
struct user_regset;
struct user_i387_ia32_struct;

/* Activity of the FPU sets: every task has FPU state, so each set is whole (its count). */
int regset_fpregs_active(struct task_struct *target, const struct user_regset *regset);
int regset_xregset_fpregs_active(struct task_struct *target, const struct user_regset *regset);

[[nodiscard]] int fpregs_get(struct task_struct *target, const struct user_regset *regset,
			     unsigned int pos, unsigned int count, void *kbuf, user_ptr<void> ubuf);
[[nodiscard]] int fpregs_set(struct task_struct *target, const struct user_regset *regset,
			     unsigned int pos, unsigned int count, const void *kbuf,
			     user_ptr<const void> ubuf);
[[nodiscard]] int xfpregs_get(struct task_struct *target, const struct user_regset *regset,
			      unsigned int pos, unsigned int count, void *kbuf, user_ptr<void> ubuf);
[[nodiscard]] int xfpregs_set(struct task_struct *target, const struct user_regset *regset,
			      unsigned int pos, unsigned int count, const void *kbuf,
			      user_ptr<const void> ubuf);
[[nodiscard]] int xstateregs_get(struct task_struct *target, const struct user_regset *regset,
				 unsigned int pos, unsigned int count, void *kbuf, user_ptr<void> ubuf);
[[nodiscard]] int xstateregs_set(struct task_struct *target, const struct user_regset *regset,
				 unsigned int pos, unsigned int count, const void *kbuf,
				 user_ptr<const void> ubuf);

struct pt_regs;
/* Core dumps: the legacy record of the current task; 1 on success, 0 on failure. */
int dump_fpu(struct pt_regs *regs, struct user_i387_ia32_struct *ufpu);
