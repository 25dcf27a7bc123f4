/*
 * The FPU state in user signal frames: where it goes on the stack, saving it straight from the
 * registers into the frame, and restoring (and validating) it at sigreturn, for native 64-bit
 * frames and 32-bit frames with their legacy header.
 */
#include <quarn/kernel.h>
#include <quarn/bug.h>
#include <quarn/sched.h>
#include <quarn/string.h>
#include <asm/fpu/internal.h>
#include <asm/fpu/signal.h>

/* The software-reserved bytes every native and 32-bit frame carries; all zero without XSAVE. */
struct _fpx_sw_bytes fx_sw_reserved;
struct _fpx_sw_bytes fx_sw_reserved_ia32;

static constexpr unsigned long FPU_PAGE_SIZE = 4096;
static constexpr unsigned int MIN_XSTATE_SIZE =
	sizeof(struct fxregs_state) + sizeof(struct xstate_header);

void fpu__init_prepare_fx_sw_frame(void)
{
	unsigned int size = fpu_user_xstate_size + FP_XSTATE_MAGIC2_SIZE;
	fx_sw_reserved.magic1 = FP_XSTATE_MAGIC1;
	fx_sw_reserved.extended_size = size;
	fx_sw_reserved.xfeatures = xfeatures_mask;
	fx_sw_reserved.xstate_size = fpu_user_xstate_size;

	fx_sw_reserved_ia32 = fx_sw_reserved;
	fx_sw_reserved_ia32.extended_size = size + FSAVE_HEADER_SIZE;
}

/* Size of the native FPU area: the standard image, plus the trailing magic2 with XSAVE. */
static unsigned long xstate_sigframe_size(void)
{
	return use_xsave() ? fpu_user_xstate_size + FP_XSTATE_MAGIC2_SIZE : fpu_user_xstate_size;
}

unsigned long fpu__alloc_mathframe(unsigned long sp, int ia32_frame, unsigned long *buf_fx,
				   unsigned long *size)
{
	unsigned long frame_size = xstate_sigframe_size();
	*buf_fx = sp = round_down(sp - frame_size, 64UL);
	if (ia32_frame && use_fxsr()) {
		frame_size += FSAVE_HEADER_SIZE;
		sp -= FSAVE_HEADER_SIZE;
	}
	*size = frame_size;
	return sp;
}

/* --- writing a frame ----------------------------------------------------------------------- */

static int put_user_u32(u32 val, user_ptr<void> addr)
{
	return copy_to_user(addr, &val, sizeof(val)) ? -EFAULT : 0;
}

static int put_user_u16(u16 val, user_ptr<void> addr)
{
	return copy_to_user(addr, &val, sizeof(val)) ? -EFAULT : 0;
}

/* The live registers straight into the frame; caller holds the FPU-register lock. */
static int copy_fpregs_to_sigframe(user_ptr<void> buf_fx)
{
	int err;
	if (use_xsave()) {
		auto x = user_ptr<struct xregs_state>(buf_fx);
		/* XSAVE writes only xfeatures of the header: the rest must read as zero. */
		if (clear_user(user_member(x, header), sizeof(xregs_state::header)))
			return -EFAULT;
		err = copy_xregs_to_user(x);
	} else {
		err = copy_fxregs_to_user(user_ptr<struct fxregs_state>(buf_fx));
	}
	if (unlikely(err) && clear_user(buf_fx, fpu_user_xstate_size))
		err = -EFAULT;
	return err;
}

/*
 * Make every page of the range present and writable by writing a zero byte into each (the
 * area is about to be overwritten anyway). 0, or -EFAULT for a page that cannot be written or a
 * range that wraps.
 */
static int fault_in_pages_writeable(user_ptr<void> uaddr, unsigned long size)
{
	if (size == 0)
		return 0;
	unsigned long a = uaddr.addr();
	unsigned long end = a + size - 1;
	if (end < a)
		return -EFAULT;
	static const u8 zero = 0;
	for (;;) {
		if (copy_to_user(user_ptr<void>(a), &zero, 1))
			return -EFAULT;
		if (end - a < FPU_PAGE_SIZE)
			break;
		a += FPU_PAGE_SIZE;
	}
	/* The last byte may sit on the page after the last one touched. */
	if ((a & ~(FPU_PAGE_SIZE - 1)) != (end & ~(FPU_PAGE_SIZE - 1)))
		return copy_to_user(user_ptr<void>(end), &zero, 1) ? -EFAULT : 0;
	return 0;
}

/* The software-reserved bytes, magic2, and FP/SSE always marked present for legacy restores. */
static int save_xstate_epilog(user_ptr<void> buf, bool ia32_frame)
{
	auto x = user_ptr<struct xregs_state>(buf);
	const struct _fpx_sw_bytes *sw_bytes = ia32_frame ? &fx_sw_reserved_ia32 : &fx_sw_reserved;
	if (copy_to_user(user_member(x, i387.sw_reserved), sw_bytes, sizeof(*sw_bytes)))
		return -1;
	if (!use_xsave())
		return 0;
	if (put_user_u32(FP_XSTATE_MAGIC2, buf.byte_offset(fpu_user_xstate_size)))
		return -1;
	u32 xfeatures;
	if (copy_from_user(&xfeatures, user_member(x, header.xfeatures), sizeof(xfeatures)))
		return -1;
	xfeatures |= XFEATURE_MASK_FPSSE;
	if (put_user_u32(xfeatures, user_member(x, header.xfeatures)))
		return -1;
	return 0;
}

int save_fsave_header(struct task_struct *tsk, user_ptr<void> buf)
{
	if (!use_fxsr())
		return 0;
	struct fpu *fpu = task_fpu(tsk);
	fpregs_lock();
	if (!fpu_needs_load(tsk))
		copy_fxregs_to_kernel(fpu);
	fpregs_unlock();

	struct user_i387_ia32_struct env;
	convert_from_fxsr(&env, tsk);
	auto hdr = user_ptr<struct _fpstate_32_header>(buf);
	if (copy_to_user(buf, &env, sizeof(env)) ||
	    put_user_u16(fpu->state.fxsave.swd, user_member(hdr, status)) ||
	    put_user_u16(X86_FXSR_MAGIC, user_member(hdr, magic)))
		return -1;
	return 0;
}

int copy_fpstate_to_sigframe(user_ptr<void> buf, user_ptr<void> buf_fx, int size)
{
	struct task_struct *tsk = current;
	bool ia32_fxstate = buf != buf_fx;

	if (size < 0 || !access_ok(buf, size))
		return -EACCES;
	/* The save instructions need an aligned area; a misaligned one would fault forever. */
	if (WARN_ON_ONCE(!IS_ALIGNED(buf_fx.addr(), use_xsave() ? 64UL : 16UL)))
		return -EFAULT;

	for (;;) {
		fpregs_lock();
		if (fpu_needs_load(tsk))
			fpregs_restore_userregs();
		pagefault_disable();
		int ret = copy_fpregs_to_sigframe(buf_fx);
		pagefault_enable();
		fpregs_unlock();
		if (!ret)
			break;
		if (fault_in_pages_writeable(buf_fx, fpu_user_xstate_size))
			return -EFAULT;
	}

	if (ia32_fxstate && save_fsave_header(tsk, buf))
		return -1;
	if (save_xstate_epilog(buf_fx, ia32_fxstate))
		return -1;
	return 0;
}

/* --- restoring a frame --------------------------------------------------------------------- */

/* The frame's own description of its XSAVE area; -1 when it is missing or inconsistent. */
static int check_for_xstate(user_ptr<void> buf_fx, struct _fpx_sw_bytes *fx_sw)
{
	auto fx = user_ptr<struct fxregs_state>(buf_fx);
	if (copy_from_user(fx_sw, user_member(fx, sw_reserved), sizeof(*fx_sw)))
		return -1;
	if (fx_sw->magic1 != FP_XSTATE_MAGIC1 || fx_sw->xstate_size < MIN_XSTATE_SIZE ||
	    fx_sw->xstate_size > fpu_user_xstate_size || fx_sw->xstate_size > fx_sw->extended_size)
		return -1;
	u32 magic2;
	if (copy_from_user(&magic2, buf_fx.byte_offset(fx_sw->xstate_size), sizeof(magic2)) ||
	    magic2 != FP_XSTATE_MAGIC2)
		return -1;
	return 0;
}

/*
 * Straight from user memory into the registers; components the frame does not carry are put
 * into their initial state. Caller holds the FPU-register lock.
 */
static int copy_user_to_fpregs_zeroing(user_ptr<void> buf, u64 user_xfeatures, bool fx_only)
{
	if (use_xsave()) {
		if (fx_only) {
			u64 init_bv = xfeatures_mask & ~XFEATURE_MASK_FPSSE;
			WARN_ON_ONCE(copy_kernel_to_xregs_err(&init_fpstate.xsave, init_bv));
			return copy_user_to_fxregs(user_ptr<struct fxregs_state>(buf));
		}
		u64 init_bv = xfeatures_mask & ~user_xfeatures;
		if (unlikely(init_bv))
			WARN_ON_ONCE(copy_kernel_to_xregs_err(&init_fpstate.xsave, init_bv));
		return copy_user_to_xregs(user_ptr<struct xregs_state>(buf), user_xfeatures);
	}
	return copy_user_to_fxregs(user_ptr<struct fxregs_state>(buf));
}

/* What may not come from user space is put right in the copied image. */
static void sanitize_restored_xstate(union fpregs_state *state,
				     const struct user_i387_ia32_struct *ia32_env,
				     u64 user_xfeatures, bool fx_only)
{
	if (use_xsave()) {
		struct xstate_header *header = &state->xsave.header;
		if (fx_only)
			header->xfeatures = XFEATURE_MASK_FPSSE;
		else
			header->xfeatures &= user_xfeatures;
	}
	/* Reserved MXCSR bits would make the load fault. */
	state->fxsave.mxcsr &= mxcsr_feature_mask;
	if (ia32_env)
		convert_to_fxsr(&state->fxsave, ia32_env);
}

int __fpu__restore_sig(user_ptr<void> buf, user_ptr<void> buf_fx, int size)
{
	struct task_struct *tsk = current;
	struct fpu *fpu = task_fpu(tsk);
	bool ia32_fxstate = buf != buf_fx;
	unsigned int state_size = fpu_kernel_xstate_size;
	u64 user_xfeatures = 0;
	bool fx_only = false;
	struct user_i387_ia32_struct env;
	const struct user_i387_ia32_struct *envp = nullptr;
	int ret = 0;

	if (!buf) {
		fpu__clear(fpu);
		return 0;
	}
	if (size < 0 || !access_ok(buf, size)) {
		ret = -EACCES;
		goto out;
	}

	if (use_xsave()) {
		struct _fpx_sw_bytes fx_sw_user;
		if (unlikely(check_for_xstate(buf_fx, &fx_sw_user))) {
			/* No usable extended-state description: legacy state only, the rest initial. */
			state_size = sizeof(struct fxregs_state);
			fx_only = true;
			trace_x86_fpu_xstate_check_failed(fpu);
		} else {
			state_size = fx_sw_user.xstate_size;
			user_xfeatures = fx_sw_user.xfeatures;
		}
	}

	/* Whatever the registers hold no longer counts: the next load comes from memory. */
	fpu_set_needs_load(tsk);
	__fpu_invalidate_fpregs_state(fpu);

	if (buf_fx.addr() % 64)
		fx_only = true;

	if (!ia32_fxstate) {
		fpregs_lock();
		pagefault_disable();
		ret = copy_user_to_fpregs_zeroing(buf_fx, user_xfeatures, fx_only);
		pagefault_enable();
		if (!ret) {
			fpregs_mark_activate();
			fpregs_unlock();
			return 0;
		}
		fpregs_deactivate(fpu);
		fpregs_unlock();
	}

	if (ia32_fxstate) {
		ret = (int)copy_from_user(&env, buf, sizeof(env));
		if (ret)
			goto out;
		envp = &env;
	}

	if (use_xsave() && !fx_only) {
		u64 init_bv = xfeatures_mask & ~user_xfeatures;
		if (using_compacted_format()) {
			ret = copy_user_to_xstate(&fpu->state.xsave, buf_fx);
		} else {
			ret = copy_from_user(&fpu->state.xsave, buf_fx, state_size) ? -EFAULT : 0;
			if (!ret && state_size > offsetof(struct xregs_state, header))
				ret = validate_xstate_header(&fpu->state.xsave.header);
		}
		if (ret)
			goto out;
		sanitize_restored_xstate(&fpu->state, envp, user_xfeatures, fx_only);

		fpregs_lock();
		if (unlikely(init_bv))
			WARN_ON_ONCE(copy_kernel_to_xregs_err(&init_fpstate.xsave, init_bv));
		ret = copy_kernel_to_xregs_plain_err(&fpu->state.xsave, user_xfeatures);
	} else {
		if (copy_from_user(&fpu->state.fxsave, buf_fx, state_size)) {
			ret = -EFAULT;
			goto out;
		}
		sanitize_restored_xstate(&fpu->state, envp, user_xfeatures, fx_only);

		fpregs_lock();
		if (use_xsave()) {
			u64 init_bv = xfeatures_mask & ~XFEATURE_MASK_FPSSE;
			WARN_ON_ONCE(copy_kernel_to_xregs_err(&init_fpstate.xsave, init_bv));
		}
		ret = copy_kernel_to_fxregs_err(&fpu->state.fxsave);
	}
	if (!ret)
		fpregs_mark_activate();
	else
		fpregs_deactivate(fpu);
	fpregs_unlock();

out:
	if (ret)
		fpu__clear(fpu);
	return ret;
}

int fpu__restore_sig(user_ptr<void> buf, int ia32_frame)
{
	user_ptr<void> buf_fx = buf;
	unsigned long size = xstate_sigframe_size();
	if (ia32_frame && use_fxsr()) {
		buf_fx = buf.byte_offset(FSAVE_HEADER_SIZE);
		size += FSAVE_HEADER_SIZE;
	}
	return __fpu__restore_sig(buf, buf_fx, (int)size);
}
