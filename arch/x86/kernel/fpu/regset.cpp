/*
 * The FPU register sets of ptrace and core dumps (legacy 32-bit record, FXSAVE image, standard
 * XSAVE image) and the conversions between the FXSAVE image and the legacy record.
 */
#include <quarn/kernel.h>
#include <quarn/bug.h>
#include <quarn/sched.h>
#include <quarn/string.h>
#include <asm/fpu/internal.h>
#include <asm/fpu/signal.h>
#include <asm/fpu/regset.h>
#include <quarn/regset.h>

/* --- copying a window of a set ------------------------------------------------------------- */

/* Bytes [pos, pos + count) of data (size bytes) out to the kernel or the user buffer. */
static int regset_copyout(unsigned int pos, unsigned int count, void *kbuf, user_ptr<void> ubuf,
			  const void *data, unsigned int size)
{
	if (pos >= size || !count)
		return 0;
	unsigned int n = min(count, size - pos);
	if (kbuf) {
		memcpy(kbuf, (const u8 *)data + pos, n);
		return 0;
	}
	return copy_to_user(ubuf, (const u8 *)data + pos, n) ? -EFAULT : 0;
}

/* The reverse: new bytes for [pos, pos + count) of data. */
static int regset_copyin(unsigned int pos, unsigned int count, const void *kbuf,
			 user_ptr<const void> ubuf, void *data, unsigned int size)
{
	if (pos >= size || !count)
		return 0;
	unsigned int n = min(count, size - pos);
	if (kbuf) {
		memcpy((u8 *)data + pos, kbuf, n);
		return 0;
	}
	return copy_from_user((u8 *)data + pos, ubuf, n) ? -EFAULT : 0;
}

/* --- legacy record ------------------------------------------------------------------------- */

#define FP_EXP_TAG_VALID   0
#define FP_EXP_TAG_ZERO    1
#define FP_EXP_TAG_SPECIAL 2
#define FP_EXP_TAG_EMPTY   3

/* One x87 register in its 16-byte FXSAVE slot. */
struct fxsr_st_slot {
	u16 significand[4];
	u16 exponent;
	u16 padding[3];
};
static_assert(sizeof(struct fxsr_st_slot) == 16);

static const struct fxsr_st_slot *fxsr_slot(const struct fxregs_state *fxsave, unsigned int n)
{
	return (const struct fxsr_st_slot *)((const u8 *)fxsave->st_space + 16 * n);
}

/* The full 2-bit-per-register tag word, rebuilt from the abridged one and the registers. */
static u32 twd_fxsr_to_i387(const struct fxregs_state *fxsave)
{
	unsigned int tos = (fxsave->swd >> 11) & 7;
	unsigned int twd = fxsave->twd;
	u32 ret = 0xffff0000u;
	for (unsigned int i = 0; i < 8; i++, twd >>= 1) {
		unsigned int tag;
		if (twd & 1) {
			const struct fxsr_st_slot *st = fxsr_slot(fxsave, (i - tos) & 7);
			switch (st->exponent & 0x7fff) {
			case 0x7fff:
				tag = FP_EXP_TAG_SPECIAL;
				break;
			case 0x0000:
				tag = (!st->significand[0] && !st->significand[1] && !st->significand[2] &&
				       !st->significand[3])
					      ? FP_EXP_TAG_ZERO
					      : FP_EXP_TAG_SPECIAL;
				break;
			default:
				tag = (st->significand[3] & 0x8000) ? FP_EXP_TAG_VALID : FP_EXP_TAG_SPECIAL;
				break;
			}
		} else {
			tag = FP_EXP_TAG_EMPTY;
		}
		ret |= tag << (2 * i);
	}
	return ret;
}

/* The abridged tag word: one bit per register that is not empty. */
static u16 twd_i387_to_fxsr(u32 twd)
{
	u16 ret = 0;
	for (unsigned int i = 0; i < 8; i++) {
		if (((twd >> (2 * i)) & 3) != FP_EXP_TAG_EMPTY)
			ret |= 1u << i;
	}
	return ret;
}

static u32 read_ds_selector(void)
{
	u32 ds;
	__asm__ __volatile__("movl %%ds, %0" : "=r"(ds));
	return ds & 0xffff;
}

void convert_from_fxsr(struct user_i387_ia32_struct *env, struct task_struct *tsk)
{
	const struct fxregs_state *fxsave = &task_fpu(tsk)->state.fxsave;
	env->cwd = fxsave->cwd | 0xffff0000u;
	env->swd = fxsave->swd | 0xffff0000u;
	env->twd = twd_fxsr_to_i387(fxsave);
	env->fip = (u32)fxsave->rip;
	env->foo = (u32)fxsave->rdp;
	env->fcs = (u32)task_user_cs(tsk);
	env->fos = (tsk == current ? read_ds_selector() : (u32)task_saved_ds(tsk)) | 0xffff0000u;
	u8 *to = (u8 *)env->st_space;
	for (unsigned int i = 0; i < 8; i++)
		memcpy(to + 10 * i, fxsr_slot(fxsave, i), 10);
}

void convert_to_fxsr(struct fxregs_state *fxsave, const struct user_i387_ia32_struct *env)
{
	fxsave->cwd = (u16)env->cwd;
	fxsave->swd = (u16)env->swd;
	fxsave->twd = twd_i387_to_fxsr(env->twd);
	fxsave->fop = (u16)(env->fcs >> 16);
	fxsave->rip = env->fip;
	fxsave->rdp = env->foo;
	const u8 *from = (const u8 *)env->st_space;
	u8 *to = (u8 *)fxsave->st_space;
	for (unsigned int i = 0; i < 8; i++)
		memcpy(to + 16 * i, from + 10 * i, 10);
}

int regset_fpregs_active(struct task_struct *target, const struct user_regset *regset)
{
	(void)target;
	return (int)regset->n;
}

int regset_xregset_fpregs_active(struct task_struct *target, const struct user_regset *regset)
{
	(void)target;
	return use_fxsr() ? (int)regset->n : -ENODEV;
}

int fpregs_get(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
	       unsigned int count, void *kbuf, user_ptr<void> ubuf)
{
	struct fpu *fpu = task_fpu(target);
	fpu__prepare_read(fpu);
	fpstate_sanitize_xstate(fpu);

	struct user_i387_ia32_struct env;
	if (kbuf && pos == 0 && count == sizeof(env)) {
		convert_from_fxsr((struct user_i387_ia32_struct *)kbuf, target);
		return 0;
	}
	convert_from_fxsr(&env, target);
	return regset_copyout(pos, count, kbuf, ubuf, &env, sizeof(env));
}

int fpregs_set(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
	       unsigned int count, const void *kbuf, user_ptr<const void> ubuf)
{
	struct fpu *fpu = task_fpu(target);
	fpu__prepare_write(fpu);
	fpstate_sanitize_xstate(fpu);

	struct user_i387_ia32_struct env = {};
	if (pos > 0 || count < sizeof(env))
		convert_from_fxsr(&env, target);
	int ret = regset_copyin(pos, count, kbuf, ubuf, &env, sizeof(env));
	if (!ret)
		convert_to_fxsr(&fpu->state.fxsave, &env);
	/* The image now holds x87 state in any case. */
	if (use_xsave())
		fpu->state.xsave.header.xfeatures |= XFEATURE_MASK_FP;
	return ret;
}

int dump_fpu(struct pt_regs *regs, struct user_i387_ia32_struct *ufpu)
{
	return !fpregs_get(current, nullptr, 0, sizeof(*ufpu), ufpu, nullptr);
}

/* --- FXSAVE and XSAVE images ---------------------------------------------------------------- */

int xfpregs_get(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
		unsigned int count, void *kbuf, user_ptr<void> ubuf)
{
	if (!use_fxsr())
		return -ENODEV;
	struct fpu *fpu = task_fpu(target);
	fpu__prepare_read(fpu);
	fpstate_sanitize_xstate(fpu);
	return regset_copyout(pos, count, kbuf, ubuf, &fpu->state.fxsave,
			      sizeof(struct fxregs_state));
}

int xfpregs_set(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
		unsigned int count, const void *kbuf, user_ptr<const void> ubuf)
{
	if (!use_fxsr())
		return -ENODEV;
	struct fpu *fpu = task_fpu(target);
	fpu__prepare_write(fpu);
	fpstate_sanitize_xstate(fpu);
	int ret = regset_copyin(pos, count, kbuf, ubuf, &fpu->state.fxsave,
				sizeof(struct fxregs_state));
	/* A debugger cannot set MXCSR bits that would make the next load fault. */
	fpu->state.fxsave.mxcsr &= mxcsr_feature_mask;
	if (use_xsave())
		fpu->state.xsave.header.xfeatures |= XFEATURE_MASK_FPSSE;
	return ret;
}

int xstateregs_get(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
		   unsigned int count, void *kbuf, user_ptr<void> ubuf)
{
	if (!use_xsave())
		return -ENODEV;
	struct fpu *fpu = task_fpu(target);
	struct xregs_state *xsave = &fpu->state.xsave;
	fpu__prepare_read(fpu);

	if (using_compacted_format()) {
		if (kbuf)
			return copy_xstate_to_kernel(kbuf, xsave, pos, count);
		return copy_xstate_to_user(ubuf, xsave, pos, count);
	}
	fpstate_sanitize_xstate(fpu);
	memcpy(xsave->i387.sw_reserved, xstate_fx_sw_bytes, sizeof(xstate_fx_sw_bytes));
	return regset_copyout(pos, count, kbuf, ubuf, xsave, fpu_user_xstate_size);
}

/*
 * Only a whole standard-format image is accepted. On any error the task's state is reset to
 * the initial values, so no half-written image survives.
 */
int xstateregs_set(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
		   unsigned int count, const void *kbuf, user_ptr<const void> ubuf)
{
	if (!use_xsave())
		return -ENODEV;
	if (pos != 0 || count != fpu_user_xstate_size)
		return -EFAULT;

	struct fpu *fpu = task_fpu(target);
	struct xregs_state *xsave = &fpu->state.xsave;
	fpu__prepare_write(fpu);

	int ret;
	if (using_compacted_format()) {
		ret = kbuf ? copy_kernel_to_xstate(xsave, kbuf) : copy_user_to_xstate(xsave, ubuf);
	} else {
		ret = regset_copyin(pos, count, kbuf, ubuf, xsave, fpu_user_xstate_size);
		if (!ret)
			ret = validate_xstate_header(&xsave->header);
	}
	xsave->i387.mxcsr &= mxcsr_feature_mask;
	if (ret)
		fpstate_init(&fpu->state);
	return ret;
}
