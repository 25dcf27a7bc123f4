/*
 * The x86_fpu trace events. Each record carries the fpu pointer, the current task's load flag
 * and the image header's xfeatures and xcomp_bv, printed as
 * "x86/fpu: %p load: %d xfeatures: %llx xcomp_bv: %llx\n". Without a tracing core the
 * event points are inline no-ops, so the call sites already sit where the records are taken.
 */
#pragma once

struct fpu;

#define DEFINE_X86_FPU_EVENT(name) \
	static inline void trace_##name(struct fpu *fpu) { (void)fpu; }

DEFINE_X86_FPU_EVENT(x86_fpu_before_save)
DEFINE_X86_FPU_EVENT(x86_fpu_after_save)
DEFINE_X86_FPU_EVENT(x86_fpu_before_restore)
DEFINE_X86_FPU_EVENT(x86_fpu_after_restore)
DEFINE_X86_FPU_EVENT(x86_fpu_regs_activated)
DEFINE_X86_FPU_EVENT(x86_fpu_regs_deactivated)
DEFINE_X86_FPU_EVENT(x86_fpu_init_state)
DEFINE_X86_FPU_EVENT(x86_fpu_dropped)
DEFINE_X86_FPU_EVENT(x86_fpu_copy_src)
DEFINE_X86_FPU_EVENT(x86_fpu_copy_dst)
DEFINE_X86_FPU_EVENT(x86_fpu_xstate_check_failed)

#undef DEFINE_X86_FPU_EVENT
