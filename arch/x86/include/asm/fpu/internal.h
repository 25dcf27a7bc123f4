/*
 * Inside the FPU code: where a task's FPU record lives, who owns the registers, the save and
 * load instructions, and the operations on a task's FPU state (fork, exec, ptrace, switches).
 */
#pragma once
#include <quarn/types.h>
#include <quarn/user_ptr.h>
#include <quarn/bitops.h>
#include <quarn/percpu.h>
#include <quarn/errno.h>
#include <quarn/uaccess.h>
#include <asm/asm.h>
#include <asm/processor.h>
#include <asm/smap.h>
#include <asm/uaccess.h>
#include <asm/cpufeature.h>
#include <asm/fpu/types.h>
#include <asm/fpu/api.h>
#include <asm/fpu/xstate.h>
#include <asm/fpu/trace.h>

struct task_struct;

/* --- where a task's FPU state lives ------------------------------------------------------- */

/* The task's FPU record and its thread-flag word (see fpu_shims.cpp). */
struct fpu *task_fpu(struct task_struct *tsk);
unsigned long *task_thread_flags(struct task_struct *tsk);

#ifndef TFLAG_NEED_FPU_LOAD
/* Thread flag: the registers do not hold the task's user state; load it before user mode. */
#define TFLAG_NEED_FPU_LOAD 14
#endif

/* Set and cleared atomically: other CPUs read the same flag word. */
static inline bool fpu_needs_load(struct task_struct *tsk)
{
	return test_bit(TFLAG_NEED_FPU_LOAD, task_thread_flags(tsk));
}
static inline void fpu_set_needs_load(struct task_struct *tsk)
{
	set_bit(TFLAG_NEED_FPU_LOAD, task_thread_flags(tsk));
}
static inline void fpu_clear_needs_load(struct task_struct *tsk)
{
	clear_bit(TFLAG_NEED_FPU_LOAD, task_thread_flags(tsk));
}

/* Kernel threads never own user FPU state. */
#define FPU_PFLAG_KERNEL_THREAD 0x200000u
bool fpu_task_is_kthread(struct task_struct *tsk);

/* The FPU record of the running task. */
struct fpu *current_fpu(void);

/* --- register ownership --------------------------------------------------------------------- */

/* The fpu whose state is live in this CPU's registers, or null. */
DECLARE_PER_CPU(struct fpu *, fpu_fpregs_owner_ctx);
/* True between kernel_fpu_begin_mask and kernel_fpu_end. */
DECLARE_PER_CPU(bool, in_kernel_fpu);

/* The registers hold this state when both halves agree: owner pointer and last CPU. */
static inline bool fpregs_state_valid(struct fpu *fpu, unsigned int cpu)
{
	return fpu == this_cpu_read(fpu_fpregs_owner_ctx) && cpu == fpu->last_cpu;
}
/* The next load must come from memory. */
static inline void __fpu_invalidate_fpregs_state(struct fpu *fpu)
{
	fpu->last_cpu = FPU_NO_CPU;
}
static inline void fpregs_deactivate(struct fpu *fpu)
{
	this_cpu_write(fpu_fpregs_owner_ctx, nullptr);
	trace_x86_fpu_regs_deactivated(fpu);
}
static inline void fpregs_activate(struct fpu *fpu)
{
	this_cpu_write(fpu_fpregs_owner_ctx, fpu);
	trace_x86_fpu_regs_activated(fpu);
}

static inline bool use_xsave(void) { return boot_cpu_has(X86_FEATURE_XSAVE); }
static inline bool use_fxsr(void) { return boot_cpu_has(X86_FEATURE_FXSR); }

/* --- globals ------------------------------------------------------------------------------ */

extern union fpregs_state init_fpstate;
extern unsigned int mxcsr_feature_mask;
/* Size of a task allocation: the task record up to its register image plus the image. */
extern unsigned long arch_task_struct_size;
/* Where the register image starts inside the task record. */
unsigned long task_struct_fpu_state_offset(void);

#define MXCSR_DEFAULT 0x1f80
#define FCW_DEFAULT   0x037f

#define XCR_XFEATURE_ENABLED_MASK 0

/* --- the instructions ------------------------------------------------------------------------ */

/*
 * The kernel image's save instruction, chosen once at boot: XSAVES beats XSAVEOPT beats XSAVE;
 * FXSAVE without XSAVE. It is read only through fpu_save_to_kernel() below, the one place to
 * turn into a patched instruction.
 */
enum class fpu_save_insn : u8 { unset, fxsave, xsave, xsaveopt, xsaves };
extern enum fpu_save_insn fpu_kernel_save_insn;
void fpu__select_save_insn(void);

/* One XSAVE-family instruction on a memory image with a feature mask; 0, or -1 when it faulted. */
#define FPU_XSTATE_OP(insn, image, mask, err)                                                  \
	__asm__ __volatile__("1:	" insn " %[xa]\n"                                       \
			     "2:\n"                                                          \
			     ".pushsection .fixup, \"ax\"\n"                                 \
			     "3:	movl $-1, %[e]\n"                                       \
			     "	jmp 2b\n"                                                    \
			     ".popsection\n" _ASM_EXTABLE(1b, 3b)                            \
			     : [e] "+r"(err)                                                 \
			     : [xa] "m"(*(u8 *)(image)), "a"((u32)(mask)),                   \
			       "d"((u32)((u64)(mask) >> 32))                                  \
			     : "memory")

/*
 * The same on user memory (signal frames): a fault gives -EFAULT. A refused image raises #GP
 * here like an unreadable page does; both are ordinary outcomes, so the plain fix-up is used.
 */
#define FPU_XSTATE_USER_OP(insn, image, mask, err)                                             \
	do {                                                                                   \
		stac();                                                                    \
		__asm__ __volatile__("1:	" insn " %[xa]\n"                               \
				     "2:\n"                                                  \
				     ".pushsection .fixup, \"ax\"\n"                         \
				     "3:	movl %[ef], %[e]\n"                             \
				     "	jmp 2b\n"                                            \
				     ".popsection\n" _ASM_EXTABLE(1b, 3b)                    \
				     : [e] "+r"(err)                                         \
				     : [xa] "m"(*(u8 *)(image).addr()), "a"((u32)(mask)),    \
				       "d"((u32)((u64)(mask) >> 32)), [ef] "i"(-EFAULT)      \
				     : "memory");                                            \
		clac();                                                                    \
	} while (0)

static __always_inline void copy_fxregs_to_kernel(struct fpu *fpu)
{
	__asm__ __volatile__("fxsaveq %[fx]" : [fx] "=m"(fpu->state.fxsave)::"memory");
}

/* Save with the boot-time choice of instruction, all components requested. 0 or -1. */
static __always_inline int fpu_save_to_kernel(struct xregs_state *xsave)
{
	int err = 0;
	switch (fpu_kernel_save_insn) {
	case fpu_save_insn::xsaves:
		FPU_XSTATE_OP("xsaves64", xsave, ~0ULL, err);
		break;
	case fpu_save_insn::xsaveopt:
		FPU_XSTATE_OP("xsaveopt64", xsave, ~0ULL, err);
		break;
	default:
		FPU_XSTATE_OP("xsave64", xsave, ~0ULL, err);
		break;
	}
	return err;
}

/* Load a kernel image: XRSTORS when the kernel keeps compacted images, else XRSTOR. 0 or -1. */
static __always_inline int copy_kernel_to_xregs_err(struct xregs_state *xsave, u64 mask)
{
	int err = 0;
	if (fpu_kernel_save_insn == fpu_save_insn::xsaves)
		FPU_XSTATE_OP("xrstors64", xsave, mask, err);
	else
		FPU_XSTATE_OP("xrstor64", xsave, mask, err);
	return err;
}

/* XRSTOR accepts both formats: for images that came from user space in either layout. */
static __always_inline int copy_kernel_to_xregs_plain_err(struct xregs_state *xsave, u64 mask)
{
	int err = 0;
	FPU_XSTATE_OP("xrstor64", xsave, mask, err);
	return err;
}

static __always_inline int copy_kernel_to_fxregs_err(struct fxregs_state *fx)
{
	int err = 0;
	__asm__ __volatile__("1:	fxrstorq %[fx]\n"
			     "2:\n"
			     ".pushsection .fixup, \"ax\"\n"
			     "3:	movl $-1, %[e]\n"
			     "	jmp 2b\n"
			     ".popsection\n" _ASM_EXTABLE(1b, 3b)
			     : [e] "+r"(err)
			     : [fx] "m"(*fx)
			     : "memory");
	return err;
}

/* Signal frames always use the standard layout: XSAVE/XRSTOR and FXSAVE/FXRSTOR. */
static __always_inline int copy_xregs_to_user(user_ptr<struct xregs_state> buf)
{
	int err = 0;
	FPU_XSTATE_USER_OP("xsave64", buf, ~0ULL, err);
	return err;
}
static __always_inline int copy_user_to_xregs(user_ptr<const struct xregs_state> buf, u64 mask)
{
	int err = 0;
	FPU_XSTATE_USER_OP("xrstor64", buf, mask, err);
	return err;
}
static __always_inline int copy_fxregs_to_user(user_ptr<struct fxregs_state> buf)
{
	int err = 0;
	FPU_XSTATE_USER_OP("fxsaveq", buf, 0, err);
	return err;
}
static __always_inline int copy_user_to_fxregs(user_ptr<const struct fxregs_state> buf)
{
	int err = 0;
	FPU_XSTATE_USER_OP("fxrstorq", buf, 0, err);
	return err;
}

static __always_inline void xsetbv(u32 index, u64 value)
{
	__asm__ __volatile__("xsetbv" ::"a"((u32)value), "d"((u32)(value >> 32)), "c"(index)
			     : "memory");
}
static __always_inline u64 xgetbv(u32 index)
{
	u32 eax, edx;
	__asm__ __volatile__("xgetbv" : "=a"(eax), "=d"(edx) : "c"(index));
	return eax | ((u64)edx << 32);
}

static __always_inline u32 rdpkru(void)
{
	u32 pkru, edx;
	__asm__ __volatile__("rdpkru" : "=a"(pkru), "=d"(edx) : "c"(0));
	return pkru;
}
static __always_inline void wrpkru(u32 pkru)
{
	__asm__ __volatile__("wrpkru" ::"a"(pkru), "c"(0), "d"(0) : "memory");
}

static __always_inline void fpu_fninit(void) { __asm__ __volatile__("fninit" ::: "memory"); }
static __always_inline void fpu_ldmxcsr(u32 v) { __asm__ __volatile__("ldmxcsr %0" ::"m"(v)); }

/* --- operations on FPU state (fpu/core.cpp) -------------------------------------------------- */

/* Save the live registers into fpu's image (XSAVE family or FXSAVE). */
void copy_fpregs_to_fpstate(struct fpu *fpu);
/*
 * Load an image into the registers, every component. An image the CPU refuses warns and loads
 * the initial state instead, so nothing left in the registers reaches the task.
 */
void copy_kernel_to_fpregs(union fpregs_state *fpstate);
/* The return-to-user load for the current task; caller holds the FPU-register lock. */
void fpregs_restore_userregs(void);

void fpstate_init(union fpregs_state *state);
void fpu__save(struct fpu *fpu);
void fpu__prepare_read(struct fpu *fpu);
void fpu__prepare_write(struct fpu *fpu);
[[nodiscard]] int fpu__copy(struct task_struct *dst, struct task_struct *src);
void fpu__drop(struct fpu *fpu);
void fpu__clear(struct fpu *fpu);

/* Context switch: save the outgoing task's live registers; mark the incoming one for a load. */
void switch_fpu_prepare(struct fpu *old_fpu, int cpu);
void switch_fpu_finish(struct fpu *new_fpu);

/* Services of other subsystems (weak stand-ins in fpu_shims.cpp). */
void pagefault_disable(void);
void pagefault_enable(void);
void copy_init_pkru_to_fpregs(void);
extern u32 init_pkru_value;
/* The code selector of the task's saved user registers and its saved data selector. */
unsigned long task_user_cs(struct task_struct *tsk);
unsigned long task_saved_ds(struct task_struct *tsk);
void update_regset_xstate_info(unsigned int size, u64 xstate_mask);

void set_init_pkru_fpstate(u32 pkru);
