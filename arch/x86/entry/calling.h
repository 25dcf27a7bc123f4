/*
 * Register-frame helpers of the entry code: the pt_regs offsets, saving and clearing the
 * general registers in frame order, restoring them, and the frame-pointer marker that tells
 * the unwinder a register frame was saved. Assembly only.
 */
#pragma once

/* pt_regs offsets (the C layout is checked against these in entry/common.cpp). */
#define R15       0*8
#define R14       1*8
#define R13       2*8
#define R12       3*8
#define RBP       4*8
#define RBX       5*8
#define R11       6*8
#define R10       7*8
#define R9        8*8
#define R8        9*8
#define RAX       10*8
#define RCX       11*8
#define RDX       12*8
#define RSI       13*8
#define RDI       14*8
#define ORIG_RAX  15*8
#define RIP       16*8
#define CS        17*8
#define EFLAGS    18*8
#define RSP       19*8
#define SS        20*8
#define SIZEOF_PTREGS 21*8

/* x86_hw_tss offsets within cpu_tss_rw. */
#define TSS_sp0   4
#define TSS_sp1   12
#define TSS_sp2   20
#define TSS_ist   36

#define PER_CPU_VAR(var) %gs:var

#define ENOSYS_NEG -38

/*
 * The 64-bit system call's common path (entry_64.S): the thread words at the start of the
 * task, the masks it tests (checked against the C definitions in common.cpp) and the table
 * size.
 */
#define TI_FLAGS		0
#define TI_STATUS		8
#define TSTATUS_COMPAT_BIT	0x2
#define TSTATUS_REGS_POKED_BIT	0x4
#define SYSCALL_ENTRY_WORK	0x100801c1
/* Exit work, the exit loop, the FPU reload and the address-limit check. */
#define SYSCALL_EXIT_ANY_WORK	0x9000789f
#define NR_SYSCALLS_64		436

/*
 * The CPU-buffer flush on the way to user mode: a jump-label site that jumps over VERW
 * until the mds_user_clear key is enabled, as the C form in entry_hooks.h does.
 */
.macro MDS_USER_CLEAR_CPU_BUFFERS
.Lmds_site_\@:
	.byte	0xe9
	.long	.Lmds_done_\@ - .Lmds_jmp_end_\@
.Lmds_jmp_end_\@:
	verw	.Lmds_ds_\@(%rip)
.Lmds_done_\@:
	.pushsection __jump_table, "aw"
	.balign	8
	.long	.Lmds_site_\@ - ., .Lmds_done_\@ - .
	.quad	mds_user_clear + 1 - .
	.popsection
	.pushsection .rodata
.Lmds_ds_\@:
	.word	0x18					/* the kernel data selector */
	.popsection
.endm

/*
 * Save the general registers below an orig_ax slot that is already pushed, then zero them so
 * no value from the interrupted context reaches C code. With save_ret, the caller's return
 * address sits on top of orig_ax and is kept on top of the frame.
 */
.macro PUSH_AND_CLEAR_REGS rdx=%rdx rax=%rax save_ret=0 rbx_current=0
	.if \save_ret
	pushq	%rsi			/* pt_regs->si */
	movq	8(%rsp), %rsi		/* the return address */
	movq	%rdi, 8(%rsp)		/* pt_regs->di, over the return address */
	.else
	pushq	%rdi			/* pt_regs->di */
	pushq	%rsi			/* pt_regs->si */
	.endif
	pushq	\rdx			/* pt_regs->dx */
	pushq	%rcx			/* pt_regs->cx */
	pushq	\rax			/* pt_regs->ax */
	pushq	%r8
	pushq	%r9
	pushq	%r10
	pushq	%r11
	pushq	%rbx
	pushq	%rbp
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	xorl	%edx, %edx
	xorl	%ecx, %ecx
	xorl	%r8d, %r8d
	xorl	%r9d, %r9d
	xorl	%r10d, %r10d
	xorl	%r11d, %r11d
	.if \rbx_current
	movq	PER_CPU_VAR(current_task), %rbx
	.else
	xorl	%ebx, %ebx
	.endif
	xorl	%ebp, %ebp
	xorl	%r12d, %r12d
	xorl	%r13d, %r13d
	xorl	%r14d, %r14d
	xorl	%r15d, %r15d
	.if \save_ret
	pushq	%rsi			/* the return address on top again */
	.endif
.endm

/*
 * The compat entries' frame below orig_ax: ax holds -ENOSYS until the dispatcher runs. The
 * SYSENTER and SYSCALL doors save r8-r15 as zero (32-bit code cannot see them, so nothing in
 * them belongs to the caller); INT 0x80 saves them as they are. Either way the registers are
 * zeroed afterwards so no value of the interrupted context reaches C code.
 */
.macro PUSH_AND_CLEAR_COMPAT_REGS di=%rdi cx=%rcx keep_high=0
	pushq	\di			/* pt_regs->di */
	pushq	%rsi			/* pt_regs->si */
	pushq	%rdx			/* pt_regs->dx */
	pushq	\cx			/* pt_regs->cx */
	pushq	$ENOSYS_NEG		/* pt_regs->ax */
	.if \keep_high
	pushq	%r8
	pushq	%r9
	pushq	%r10
	pushq	%r11
	.else
	pushq	$0			/* r8 */
	pushq	$0			/* r9 */
	pushq	$0			/* r10 */
	pushq	$0			/* r11 */
	.endif
	pushq	%rbx
	pushq	%rbp
	.if \keep_high
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	.else
	pushq	$0			/* r12 */
	pushq	$0			/* r13 */
	pushq	$0			/* r14 */
	pushq	$0			/* r15 */
	.endif
	xorl	%r8d, %r8d
	xorl	%r9d, %r9d
	xorl	%r10d, %r10d
	xorl	%r11d, %r11d
	xorl	%r12d, %r12d
	xorl	%r13d, %r13d
	xorl	%r14d, %r14d
	xorl	%r15d, %r15d
.endm

.macro POP_REGS pop_rdi=1 skip_r11rcx=0
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbp
	popq	%rbx
	.if \skip_r11rcx
	popq	%rsi
	.else
	popq	%r11
	.endif
	popq	%r10
	popq	%r9
	popq	%r8
	popq	%rax
	.if \skip_r11rcx
	popq	%rsi
	.else
	popq	%rcx
	.endif
	popq	%rdx
	popq	%rsi
	.if \pop_rdi
	popq	%rdi
	.endif
.endm

/* RBP = the frame's address + 1: the unwinder's mark of a saved register frame. */
.macro ENCODE_FRAME_POINTER ptregs_offset=0
	leaq	1+\ptregs_offset(%rsp), %rbp
.endm
