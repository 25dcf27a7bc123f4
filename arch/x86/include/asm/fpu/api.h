/*
 * What the rest of the kernel uses of the FPU code: borrowing the SIMD registers in kernel code,
 * the FPU-register lock, and the boot and per-CPU set-up.
 */
#pragma once
#include <quarn/types.h>

struct cpuinfo_x86;
struct pt_regs;

/* Resets done on entry to a kernel FPU section. */
#define FPU_BEGIN_X87   0x1
#define FPU_BEGIN_MXCSR 0x2

/*
 * Kernel code may use the x87/SSE/AVX registers only between these two calls, must not sleep
 * in between, and must not nest them. From interrupts, only when irq_fpu_usable() says so.
 */
void kernel_fpu_begin_mask(unsigned int kfpu_mask);
void kernel_fpu_end(void);
static inline void kernel_fpu_begin(void)
{
	kernel_fpu_begin_mask(FPU_BEGIN_X87 | FPU_BEGIN_MXCSR);
}
bool irq_fpu_usable(void);
/* irq_fpu_usable's decision from its inputs: preemption count, interrupt frame, section flag. */
bool __irq_fpu_usable(int preempt_cnt, const struct pt_regs *irq_regs, bool in_kernel_section);

/*
 * The FPU-register lock: soft interrupts off on this CPU. It keeps kernel FPU users in
 * interrupts and task switches away while the registers or the load flag change.
 */
void local_bh_disable(void);
void local_bh_enable(void);
static inline void fpregs_lock(void) { local_bh_disable(); }
static inline void fpregs_unlock(void) { local_bh_enable(); }
void fpregs_assert_state_consistent(void);
void fpregs_mark_activate(void);
void switch_fpu_return(void);

/* Boot and CPU bring-up. */
void fpu__init_system(struct cpuinfo_x86 *c);
void fpu__init_cpu(void);
void fpu__init_check_bugs(void);
/* The FDIV erratum computation of fpu__init_check_bugs: 0 on a sound divider. */
int fpu_fdiv_check_remainder(void);
u64 fpu__get_supported_xfeatures_mask(void);

/* Signal code of an x87 (trap 16) or SIMD (trap 19) exception; 0 when nothing is pending. */
struct fpu;
int fpu__exception_code(struct fpu *fpu, int trap_nr);
