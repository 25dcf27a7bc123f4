/*
 * The FPU part of user signal frames (native and 32-bit) and the legacy 32-bit register-set
 * record shared with ptrace and core dumps.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/user_ptr.h>
#include <quarn/uaccess.h>
#include <asm/fpu/types.h>

struct task_struct;

#define FP_XSTATE_MAGIC1 0x46505853u
#define FP_XSTATE_MAGIC2 0x46505845u
#define FP_XSTATE_MAGIC2_SIZE sizeof(u32)
/* The 32-bit frame's legacy header in front of the native area. */
#define FSAVE_HEADER_SIZE sizeof(struct fregs_state)
/* magic of the 32-bit header: an FXSAVE-format area follows. */
#define X86_FXSR_MAGIC 0x0000

/* The software-reserved bytes at offset 464 of the frame's legacy area. */
struct _fpx_sw_bytes {
	u32 magic1;        /* FP_XSTATE_MAGIC1 */
	u32 extended_size; /* whole FPU area including the trailing magic2 */
	u64 xfeatures;     /* enabled feature mask */
	u32 xstate_size;   /* standard-format image size, without magic2 */
	u32 padding[7];
};
static_assert(sizeof(struct _fpx_sw_bytes) == 48);

/* One legacy x87 register as the 32-bit frame stores it. */
struct _fpreg {
	u16 significand[4];
	u16 exponent;
};

/* The 32-bit frame's legacy header (112 bytes in front of buf_fx). */
struct _fpstate_32_header {
	u32 cw, sw, tag, ipoff, cssel, dataoff, datasel;
	struct _fpreg _st[8];
	u16 status;
	u16 magic;
};
static_assert(sizeof(struct _fpstate_32_header) == FSAVE_HEADER_SIZE);

/* Legacy register-set record of ptrace and core dumps (108 bytes). */
struct user_i387_ia32_struct {
	u32 cwd;
	u32 swd;
	u32 twd; /* full tag word, 2 bits per register */
	u32 fip;
	u32 fcs;
	u32 foo;
	u32 fos;
	u32 st_space[20];
};
static_assert(sizeof(struct user_i387_ia32_struct) == 108);

extern struct _fpx_sw_bytes fx_sw_reserved;
extern struct _fpx_sw_bytes fx_sw_reserved_ia32;

void fpu__init_prepare_fx_sw_frame(void);
unsigned long fpu__alloc_mathframe(unsigned long sp, int ia32_frame, unsigned long *buf_fx,
				   unsigned long *size);
[[nodiscard]] int copy_fpstate_to_sigframe(user_ptr<void> buf, user_ptr<void> buf_fx, int size);
[[nodiscard]] int fpu__restore_sig(user_ptr<void> buf, int ia32_frame);
[[nodiscard]] int __fpu__restore_sig(user_ptr<void> buf, user_ptr<void> buf_fx, int size);

void convert_from_fxsr(struct user_i387_ia32_struct *env, struct task_struct *tsk);
void convert_to_fxsr(struct fxregs_state *fxsave, const struct user_i387_ia32_struct *env);
[[nodiscard]] int save_fsave_header(struct task_struct *tsk, user_ptr<void> buf);
