/*
 * The kernel's doors: the 64-bit and 32-bit system-call entries, the exception and interrupt
 * stubs with their common register save and exit paths, the NMI entry with its nesting
 * protocol, and the small stack-switching helpers. Every entry builds the same pt_regs frame.
 */
#include <asm/segment.h>
#include <asm/irq_vectors.h>
#include <asm/page_types.h>
#include <asm/asm.h>
#include "calling.h"

#define X86_EFLAGS_IF_BIT	9
#define X86_EFLAGS_TF		0x100
#define X86_EFLAGS_DF		0x400
#define X86_EFLAGS_NT		0x4000
#define X86_EFLAGS_RF		0x10000
#define X86_EFLAGS_AC		0x40000
#define X86_EFLAGS_FIXED	0x2
#define MSR_GS_BASE		0xc0000101
#define EXCEPTION_STKSZ		8192
#define DB_STACK_SHIFT		0x3000
#define IST_INDEX_DB		2

#define ENTRY(name)	.globl name; .type name, @function; .p2align 4; name:
#define GLOBAL(name)	.globl name; name:
#define END(name)	.size name, . - name

/*
 * The way out of a 64-bit system call, interrupts off and the frame final. SYSRET only when
 * it restores exactly what the frame says: same ip in RCX and in the frame, a canonical 48-bit
 * ip, the flat user selectors, R11 equal to the flags and neither RF nor TF set. Anything else
 * leaves through IRET, which is always safe. Then the registers come back from their slots
 * (RCX and R11 are SYSRET's), RDI and RSP last; no page tables change on the way out, so the
 * task stack serves to the end.
 */
.macro SYSCALL_64_RETURN reload_rax
	movq	RIP(%rsp), %rcx
	cmpq	%rcx, RCX(%rsp)
	jne	swapgs_restore_regs_and_return_to_usermode
	movq	%rcx, %rsi
	shlq	$(64 - 48), %rsi
	sarq	$(64 - 48), %rsi
	cmpq	%rsi, %rcx
	jne	swapgs_restore_regs_and_return_to_usermode
	cmpq	$__USER_CS, CS(%rsp)
	jne	swapgs_restore_regs_and_return_to_usermode
	movq	EFLAGS(%rsp), %r11
	cmpq	%r11, R11(%rsp)
	jne	swapgs_restore_regs_and_return_to_usermode
	testl	$(X86_EFLAGS_RF | X86_EFLAGS_TF), %r11d
	jnz	swapgs_restore_regs_and_return_to_usermode
	cmpq	$__USER_DS, SS(%rsp)
	jne	swapgs_restore_regs_and_return_to_usermode

	movq	R15(%rsp), %r15
	movq	R14(%rsp), %r14
	movq	R13(%rsp), %r13
	movq	R12(%rsp), %r12
	movq	RBP(%rsp), %rbp
	movq	RBX(%rsp), %rbx
	movq	R10(%rsp), %r10
	movq	R9(%rsp), %r9
	movq	R8(%rsp), %r8
	.if \reload_rax
	movq	RAX(%rsp), %rax
	.endif
	movq	RDX(%rsp), %rdx
	movq	RSI(%rsp), %rsi
	movq	RDI(%rsp), %rdi
	movq	RSP(%rsp), %rsp
	swapgs
	sysretq
.endm

	.section .text.entry, "ax"
	.globl __entry_text_start
__entry_text_start:

/* ========================================================================================
 * 64-bit SYSCALL. On arrival: RCX = user RIP, R11 = user RFLAGS, interrupts off (the flag
 * mask clears IF), RSP still the user's. Nothing may touch the stack before it is switched.
 */
ENTRY(entry_SYSCALL_64)
	swapgs
	movq	%rsp, PER_CPU_VAR(cpu_tss_rw + TSS_sp2)
	movq	PER_CPU_VAR(cpu_tss_rw + TSS_sp1), %rsp

	pushq	$__USER_DS				/* pt_regs->ss */
	pushq	PER_CPU_VAR(cpu_tss_rw + TSS_sp2)	/* pt_regs->sp */
	pushq	%r11					/* pt_regs->flags */
	pushq	$__USER_CS				/* pt_regs->cs */
	pushq	%rcx					/* pt_regs->ip */
GLOBAL(entry_SYSCALL_64_after_hwframe)
	pushq	%rax					/* pt_regs->orig_ax */
	/* RBX gets the current task (a kernel value) where the other registers get zero. */
	PUSH_AND_CLEAR_REGS rax=$ENOSYS_NEG rbx_current=1

	/*
	 * The common call runs here: interrupts on, no entry work, a number inside the table
	 * (the index is masked so that a mispredicted bound reads slot 0; RSI, the user's until
	 * now, takes the mask), the handler with the frame, then, with interrupts off, one test
	 * of every exit flag. Any work goes through the C paths.
	 */
	sti
	testl	$SYSCALL_ENTRY_WORK, TI_FLAGS(%rbx)
	jnz	.Lsyscall_64_slow
	cmpq	$NR_SYSCALLS_64, %rax
	jae	.Lsyscall_64_slow
	sbbq	%rsi, %rsi
	andq	%rsi, %rax
	movq	%rsp, %rdi
	call	*sys_call_table(, %rax, 8)
	movq	%rax, RAX(%rsp)
	cli
	testl	$SYSCALL_EXIT_ANY_WORK, TI_FLAGS(%rbx)
	jnz	.Lsyscall_64_exit_slow
#ifdef CONFIG_DEBUG_KERNEL
	/* The debug image checks the FPU state on every return: the C path does. */
	jmp	.Lsyscall_64_exit_slow
#endif
	andl	$~(TSTATUS_COMPAT_BIT | TSTATUS_REGS_POKED_BIT), TI_STATUS(%rbx)
	MDS_USER_CLEAR_CPU_BUFFERS
	/* RAX still holds the result just stored. */
	SYSCALL_64_RETURN reload_rax=0

	/* Entry work or a number outside the table (x32 calls too): the C dispatcher. */
.Lsyscall_64_slow:
	movq	%rax, %rdi				/* the call number */
	xorl	%eax, %eax
	movq	%rsp, %rsi				/* the frame */
	call	do_syscall_64				/* returns with interrupts off */
	jmp	syscall_64_return

	/* Exit work, the exit loop or an FPU reload: the C return path, interrupts on. */
.Lsyscall_64_exit_slow:
	sti
	movq	%rsp, %rdi
	call	syscall_return_slowpath			/* returns with interrupts off */

syscall_64_return:
	SYSCALL_64_RETURN reload_rax=1
END(entry_SYSCALL_64)

/* ========================================================================================
 * 32-bit doors. Registers carry the 32-bit ABI: EAX number, EBX ECX EDX ESI EDI EBP args.
 */

/* SYSENTER: the vDSO passes the user stack pointer in EBP; the return point is the vDSO's. */
ENTRY(entry_SYSENTER_compat)
	swapgs
	movq	PER_CPU_VAR(cpu_tss_rw + TSS_sp1), %rsp
	movl	%eax, %eax				/* zero-extend the number */

	pushq	$__USER_DS				/* pt_regs->ss */
	pushq	%rbp					/* pt_regs->sp (the user's ESP, in EBP) */
	pushfq						/* pt_regs->flags, IF set below */
	orl	$(1 << X86_EFLAGS_IF_BIT), (%rsp)
	pushq	$__USER32_CS				/* pt_regs->cs */
	pushq	$0					/* pt_regs->ip, set by the dispatcher */
	pushq	%rax					/* pt_regs->orig_ax */
	PUSH_AND_CLEAR_COMPAT_REGS
	cld

	/*
	 * SYSENTER keeps the caller's NT, AC and TF. Start the kernel with them clear (the
	 * frame keeps them for the return); a TF single step traps inside this stub, which
	 * the debug handler recognises by __end_entry_SYSENTER_compat.
	 */
	testl	$(X86_EFLAGS_NT | X86_EFLAGS_AC | X86_EFLAGS_TF), EFLAGS(%rsp)
	jz	1f
	pushq	$X86_EFLAGS_FIXED
	popfq
1:
	movq	%rsp, %rdi
	call	do_fast_syscall_32
	testb	%al, %al
	jz	swapgs_restore_regs_and_return_to_usermode
	jmp	sysret32_from_system_call
GLOBAL(__end_entry_SYSENTER_compat)
END(entry_SYSENTER_compat)

/* 32-bit SYSCALL: ECX is overwritten by the instruction, so the second argument is in EBP. */
ENTRY(entry_SYSCALL_compat)
	swapgs
	movl	%esp, %r8d				/* the user ESP */
	movq	PER_CPU_VAR(cpu_tss_rw + TSS_sp1), %rsp
	movl	%eax, %eax

	pushq	$__USER_DS				/* pt_regs->ss */
	pushq	%r8					/* pt_regs->sp */
	pushq	%r11					/* pt_regs->flags */
	pushq	$__USER32_CS				/* pt_regs->cs */
	pushq	%rcx					/* pt_regs->ip */
GLOBAL(entry_SYSCALL_compat_after_hwframe)
	pushq	%rax					/* pt_regs->orig_ax */
	PUSH_AND_CLEAR_COMPAT_REGS cx=%rbp		/* pt_regs->cx comes from EBP */

	movq	%rsp, %rdi
	call	do_fast_syscall_32
	testb	%al, %al
	jz	swapgs_restore_regs_and_return_to_usermode

sysret32_from_system_call:
	movq	RBX(%rsp), %rbx
	movq	RBP(%rsp), %rbp
	movq	EFLAGS(%rsp), %r11
	movq	RIP(%rsp), %rcx
	addq	$RAX, %rsp
	popq	%rax
	popq	%rdx					/* the cx slot is dropped */
	popq	%rdx
	popq	%rsi
	popq	%rdi
	movq	RSP-ORIG_RAX(%rsp), %rsp
	xorl	%r8d, %r8d
	xorl	%r9d, %r9d
	xorl	%r10d, %r10d
	swapgs
	sysretl
END(entry_SYSCALL_compat)

/* int 0x80: only user mode can reach it (the gate's DPL is 3). */
ENTRY(entry_INT80_compat)
	swapgs
	movl	%eax, %eax
	/* Move the hardware frame from the entry stack to the task stack. */
	pushq	%rdi
	movq	%rsp, %rdi
	movq	PER_CPU_VAR(cpu_tss_rw + TSS_sp1), %rsp
	pushq	5*8(%rdi)				/* ss */
	pushq	4*8(%rdi)				/* sp */
	pushq	3*8(%rdi)				/* flags */
	pushq	2*8(%rdi)				/* cs */
	pushq	1*8(%rdi)				/* ip */
	pushq	%rax					/* orig_ax */
	PUSH_AND_CLEAR_COMPAT_REGS keep_high=1 di=(%rdi)
	cld

	movq	%rsp, %rdi
	call	do_int80_syscall_32
	jmp	swapgs_restore_regs_and_return_to_usermode
END(entry_INT80_compat)

/* ========================================================================================
 * Common exits.
 */

/* Exceptions saved by error_entry leave here (the frame is on top of the stack). */
ENTRY(error_exit)
	cli
	testb	$3, CS(%rsp)
	jz	retint_kernel
	jmp	retint_user
END(error_exit)

/* The interrupt return: leave the interrupt stack first. */
ENTRY(ret_from_intr)
	cli
	popq	%rsp					/* the frame, on the interrupted stack */
	decl	PER_CPU_VAR(irq_count)
	testb	$3, CS(%rsp)
	jz	retint_kernel
	/* fall through */
GLOBAL(retint_user)
	movq	%rsp, %rdi
	call	prepare_exit_to_usermode
GLOBAL(swapgs_restore_regs_and_return_to_usermode)
	POP_REGS pop_rdi=0
	/*
	 * The frame lies on the task stack: copy the IRET frame and RDI to the entry stack so
	 * that nothing of the task stack is needed once GS is the user's.
	 */
	movq	%rsp, %rdi
	movq	PER_CPU_VAR(cpu_tss_rw + TSS_sp0), %rsp
	pushq	6*8(%rdi)				/* ss */
	pushq	5*8(%rdi)				/* sp */
	pushq	4*8(%rdi)				/* flags */
	pushq	3*8(%rdi)				/* cs */
	pushq	2*8(%rdi)				/* ip */
	pushq	(%rdi)					/* di */
	popq	%rdi
	swapgs
	jmp	native_iret

retint_kernel:
GLOBAL(restore_regs_and_return_to_kernel)
	POP_REGS
	addq	$8, %rsp				/* orig_ax */
	/* fall through */
GLOBAL(native_iret)
GLOBAL(native_irq_return_iret)
	/* A fault here is recognised by error_entry and handled as one of the target context. */
	iretq
END(ret_from_intr)

/* ========================================================================================
 * Register save of the exceptions.
 */

/*
 * Called by the exception stubs with orig_ax pushed. Saves the registers; from user mode it
 * switches to the kernel GS and moves the frame to the task stack. Returns on the stack the
 * handler runs on.
 */
ENTRY(error_entry)
	cld
	PUSH_AND_CLEAR_REGS save_ret=1
	ENCODE_FRAME_POINTER 8
	testb	$3, CS+8(%rsp)
	jz	.Lerror_kernelspace

	swapgs
.Lerror_entry_from_usermode_after_swapgs:
	popq	%r12					/* the return address */
	movq	%rsp, %rdi
	call	sync_regs
	movq	%rax, %rsp
	ENCODE_FRAME_POINTER
	pushq	%r12
	ret

.Lerror_entry_done:
	ret

	/*
	 * Kernel mode, except for three places that fault with the user's GS active: the
	 * IRET to user mode (also seen with its address truncated to 32 bits) and the GS
	 * load of native_load_gs_index.
	 */
.Lerror_kernelspace:
	leaq	native_irq_return_iret(%rip), %rcx
	cmpq	%rcx, RIP+8(%rsp)
	je	.Lerror_bad_iret
	movl	%ecx, %eax				/* the address truncated to 32 bits */
	cmpq	%rax, RIP+8(%rsp)
	je	.Lbstep_iret
	leaq	.Lgs_change(%rip), %rcx
	cmpq	%rcx, RIP+8(%rsp)
	jne	.Lerror_entry_done
	/* The GS load faulted with the user's GS base active: take the kernel's back. */
	swapgs
	jmp	.Lerror_entry_done

.Lbstep_iret:
	movq	%rcx, RIP+8(%rsp)
.Lerror_bad_iret:
	/* The IRET to user mode faulted: rebuild the frame as a fault of the user context. */
	swapgs
	movq	%rsp, %rdi
	call	fixup_bad_iret
	movq	%rax, %rsp
	jmp	.Lerror_entry_from_usermode_after_swapgs
END(error_entry)

/*
 * Register save of the entries that may interrupt kernel code at any point, with either GS
 * base live (double fault, NMI, kernel debug and machine check). The GS base of this CPU's
 * kernel is its per-CPU offset; the CPU number comes from the per-CPU-number segment (no
 * GS needed). Leaves EBX = 1 when GS was already the kernel's, 0 when it was swapped.
 */
ENTRY(paranoid_entry)
	cld
	PUSH_AND_CLEAR_REGS save_ret=1
	ENCODE_FRAME_POINTER 8
	movl	$1, %ebx

	movl	$__CPUNODE_SEG, %ecx
	xorl	%eax, %eax
	lsll	%ecx, %eax				/* unchanged (CPU 0) when not yet set */
	andl	$VDSO_CPUNODE_MASK, %eax
	movq	__per_cpu_offset(, %rax, 8), %rsi
	movl	$MSR_GS_BASE, %ecx
	rdmsr
	shlq	$32, %rdx
	orq	%rdx, %rax
	cmpq	%rsi, %rax
	je	1f
	swapgs
	xorl	%ebx, %ebx
1:	xorl	%eax, %eax
	xorl	%edx, %edx
	xorl	%esi, %esi
	ret
END(paranoid_entry)

ENTRY(paranoid_exit)
	cli
	testl	%ebx, %ebx
	jnz	restore_regs_and_return_to_kernel
	swapgs
	jmp	restore_regs_and_return_to_kernel
END(paranoid_exit)

/* ========================================================================================
 * Exception stubs.
 *
 * idtentry sym handler has_error_code paranoid shift_ist create_gap read_cr2
 *   paranoid 1: paranoid save from kernel mode, error_entry from user mode
 *   paranoid 2: always paranoid (double fault)
 *   shift_ist: IST slot lowered by 12 KiB around the call so a nested trap gets fresh stack
 *   create_gap: from kernel mode, copy the hardware frame six words lower first
 */
.macro idtentry_call do_sym has_error_code read_cr2 shift_ist=-1
	movq	%rsp, %rdi				/* the frame */
	.if \has_error_code
	movq	ORIG_RAX(%rsp), %rsi			/* the error code */
	movq	$-1, ORIG_RAX(%rsp)
	.else
	xorl	%esi, %esi
	.endif
	.if \read_cr2
	movq	%cr2, %rdx				/* before anything can fault again */
	.endif
	.if \shift_ist != -1
	subq	$DB_STACK_SHIFT, PER_CPU_VAR(cpu_tss_rw + TSS_ist + (\shift_ist) * 8)
	.endif
	call	\do_sym
	.if \shift_ist != -1
	addq	$DB_STACK_SHIFT, PER_CPU_VAR(cpu_tss_rw + TSS_ist + (\shift_ist) * 8)
	.endif
.endm

.macro idtentry sym do_sym has_error_code:req paranoid=0 shift_ist=-1 create_gap=0 read_cr2=0
ENTRY(\sym)
	.if \has_error_code == 0
	pushq	$-1					/* orig_ax: no error code */
	.endif

	.if \paranoid == 1
	testb	$3, CS-ORIG_RAX(%rsp)
	jnz	.Lfrom_usermode_\@
	.endif

	.if \create_gap == 1
	testb	$3, CS-ORIG_RAX(%rsp)
	jnz	.Lfrom_usermode_no_gap_\@
	.rept 6
	pushq	5*8(%rsp)
	.endr
.Lfrom_usermode_no_gap_\@:
	.endif

	.if \paranoid
	call	paranoid_entry
	idtentry_call \do_sym, \has_error_code, \read_cr2, \shift_ist
	jmp	paranoid_exit
	.else
	call	error_entry
	idtentry_call \do_sym, \has_error_code, \read_cr2
	jmp	error_exit
	.endif

	.if \paranoid == 1
.Lfrom_usermode_\@:
	call	error_entry
	idtentry_call \do_sym, \has_error_code, \read_cr2
	jmp	error_exit
	.endif
END(\sym)
.endm

idtentry divide_error			do_divide_error			has_error_code=0
idtentry overflow			do_overflow			has_error_code=0
idtentry bounds				do_bounds			has_error_code=0
idtentry invalid_op			do_invalid_op			has_error_code=0
idtentry device_not_available		do_device_not_available		has_error_code=0
idtentry double_fault			do_double_fault			has_error_code=1 paranoid=2 read_cr2=1
idtentry coprocessor_segment_overrun	do_coprocessor_segment_overrun	has_error_code=0
idtentry invalid_TSS			do_invalid_TSS			has_error_code=1
idtentry segment_not_present		do_segment_not_present		has_error_code=1
idtentry spurious_interrupt_bug		do_spurious_interrupt_bug	has_error_code=0
idtentry coprocessor_error		do_coprocessor_error		has_error_code=0
idtentry alignment_check		do_alignment_check		has_error_code=1
idtentry simd_coprocessor_error		do_simd_coprocessor_error	has_error_code=0
idtentry debug				do_debug			has_error_code=0 paranoid=1 shift_ist=IST_INDEX_DB
idtentry int3				do_int3				has_error_code=0 create_gap=1
idtentry stack_segment			do_stack_segment		has_error_code=1
idtentry general_protection		do_general_protection		has_error_code=1
idtentry page_fault			do_page_fault			has_error_code=1 read_cr2=1
idtentry async_page_fault		do_async_page_fault		has_error_code=1 read_cr2=1
idtentry machine_check			do_mce				has_error_code=0 paranoid=1

/* ========================================================================================
 * NMI. From kernel mode it runs on its IST stack and may be interrupted by another NMI as
 * soon as it executes an IRET (any fault inside it does one). Layout of the NMI stack, from
 * its top:
 *	hardware frame (5 words), written again by a nested NMI
 *	saved RDX
 *	"NMI executing" word
 *	iret frame (5 words): what the final IRET uses; a nested NMI points it at repeat_nmi
 *	outermost frame (5 words): the interrupted context, copied once
 *	pt_regs
 */
ENTRY(nmi)
	pushq	%rdx
	testb	$3, CS-RIP+8(%rsp)
	jz	.Lnmi_from_kernel

	/* From user mode: no nesting is possible until IRET; run on the task stack. */
	swapgs
	cld
	movq	%rsp, %rdx
	movq	PER_CPU_VAR(cpu_tss_rw + TSS_sp1), %rsp
	pushq	5*8(%rdx)				/* ss */
	pushq	4*8(%rdx)				/* sp */
	pushq	3*8(%rdx)				/* flags */
	pushq	2*8(%rdx)				/* cs */
	pushq	1*8(%rdx)				/* ip */
	pushq	$-1					/* orig_ax */
	PUSH_AND_CLEAR_REGS rdx=(%rdx)
	ENCODE_FRAME_POINTER
	movq	%rsp, %rdi
	movq	$-1, %rsi
	call	do_nmi
	jmp	swapgs_restore_regs_and_return_to_usermode

.Lnmi_from_kernel:
	/* Interrupted between repeat_nmi and end_repeat_nmi: a repeat is coming anyway. */
	movq	$repeat_nmi, %rdx
	cmpq	8(%rsp), %rdx
	ja	1f
	movq	$end_repeat_nmi, %rdx
	cmpq	8(%rsp), %rdx
	ja	nested_nmi_out
1:
	/* The first NMI is still running. */
	cmpl	$1, -8(%rsp)
	je	nested_nmi

	/*
	 * The first NMI cleared its word but has not reached its IRET yet: recognised by a
	 * stack pointer inside this NMI stack and DF set (set just before the IRET).
	 */
	lea	6*8(%rsp), %rdx
	cmpq	%rdx, 4*8(%rsp)
	ja	first_nmi
	subq	$EXCEPTION_STKSZ, %rdx
	cmpq	%rdx, 4*8(%rsp)
	jb	first_nmi
	testb	$(X86_EFLAGS_DF >> 8), (3*8 + 1)(%rsp)
	jz	first_nmi

nested_nmi:
	/* Point the first NMI's iret frame at repeat_nmi, on its own stack. */
	subq	$8, %rsp
	leaq	-10*8(%rsp), %rdx
	pushq	$__KERNEL_DS
	pushq	%rdx
	pushfq
	pushq	$__KERNEL_CS
	pushq	$repeat_nmi
	addq	$(6*8), %rsp

nested_nmi_out:
	popq	%rdx
	iretq

first_nmi:
	movq	(%rsp), %rdx				/* restore RDX */
	pushq	$0					/* "NMI executing" */
	subq	$(5*8), %rsp				/* room for the iret frame */
	.rept 5
	pushq	11*8(%rsp)				/* outermost frame = hardware frame */
	.endr

repeat_nmi:
	/*
	 * RSP points at the outermost frame. A nested NMI taken from here to end_repeat_nmi
	 * returns at once, so the iret frame may be rewritten safely.
	 */
	movq	$1, 10*8(%rsp)				/* "NMI executing" */
	addq	$(10*8), %rsp
	.rept 5
	pushq	-6*8(%rsp)				/* iret frame = outermost frame */
	.endr
	subq	$(5*8), %rsp
end_repeat_nmi:
	pushq	$-1					/* orig_ax */
	call	paranoid_entry
	movq	%rsp, %rdi
	movq	$-1, %rsi
	call	do_nmi

	testl	%ebx, %ebx
	jnz	nmi_restore
	swapgs
nmi_restore:
	POP_REGS
	addq	$6*8, %rsp				/* orig_ax and the outermost frame */
	/* DF marks the window between clearing the word and the IRET (see above). */
	std
	movq	$0, 5*8(%rsp)				/* clear "NMI executing" */
	iretq
END(nmi)

/* ========================================================================================
 * Interrupts: device vectors, spurious vectors and the system vectors.
 */
	.globl __irqentry_text_start
__irqentry_text_start:

/*
 * Called by the interrupt stubs with orig_ax (~vector) pushed. Saves the registers (moving
 * user-mode entries to the task stack first), switches to the interrupt stack unless already
 * on it, and returns with RDI = the frame; the interrupted stack pointer is on the stack.
 */
ENTRY(interrupt_entry)
	cld
	testb	$3, CS-ORIG_RAX+8(%rsp)
	jz	1f
	swapgs
	pushq	%rdi
	movq	%rsp, %rdi
	movq	PER_CPU_VAR(cpu_tss_rw + TSS_sp1), %rsp
	pushq	7*8(%rdi)				/* ss */
	pushq	6*8(%rdi)				/* sp */
	pushq	5*8(%rdi)				/* flags */
	pushq	4*8(%rdi)				/* cs */
	pushq	3*8(%rdi)				/* ip */
	pushq	2*8(%rdi)				/* orig_ax */
	pushq	8(%rdi)					/* return address */
	movq	(%rdi), %rdi
1:
	PUSH_AND_CLEAR_REGS save_ret=1
	ENCODE_FRAME_POINTER 8

	leaq	8(%rsp), %rdi				/* the frame */
	incl	PER_CPU_VAR(irq_count)
	jnz	.Lirq_stack_push_old_rsp
	movq	PER_CPU_VAR(hardirq_stack_ptr), %rax
	testq	%rax, %rax				/* no interrupt stack yet: stay */
	jz	.Lirq_stack_push_old_rsp
	movq	%rdi, -8(%rax)				/* the link back, in the top word */
	movq	%rax, %rsp
.Lirq_stack_push_old_rsp:
	pushq	%rdi					/* popped by ret_from_intr */
	pushq	-8(%rdi)				/* the return address */
	xorl	%eax, %eax
	ret
END(interrupt_entry)

/* 204 device-vector stubs of 8 bytes, vector 0x20 first; the pushed value fits a byte. */
	.p2align 3
ENTRY(irq_entries_start)
	vector = FIRST_EXTERNAL_VECTOR
	.rept (FIRST_SYSTEM_VECTOR - FIRST_EXTERNAL_VECTOR)
	pushq	$(~vector + 0x80)
	jmp	common_interrupt
	.p2align 3
	vector = vector + 1
	.endr
END(irq_entries_start)

/* 20 stubs for the system vectors that have no handler. */
	.p2align 3
ENTRY(spurious_entries_start)
	vector = FIRST_SYSTEM_VECTOR
	.rept (NR_VECTORS - FIRST_SYSTEM_VECTOR)
	pushq	$(~vector + 0x80)
	jmp	common_spurious
	.p2align 3
	vector = vector + 1
	.endr
END(spurious_entries_start)

ENTRY(common_interrupt)
	addq	$-0x80, (%rsp)				/* orig_ax = ~vector */
	call	interrupt_entry
	call	do_IRQ
	jmp	ret_from_intr
END(common_interrupt)

ENTRY(common_spurious)
	addq	$-0x80, (%rsp)
	call	interrupt_entry
	call	smp_spurious_interrupt
	jmp	ret_from_intr
END(common_spurious)

.macro apicinterrupt num sym do_sym
ENTRY(\sym)
	pushq	$~(\num)
	call	interrupt_entry
	call	\do_sym
	jmp	ret_from_intr
END(\sym)
.endm

apicinterrupt RESCHEDULE_VECTOR			reschedule_interrupt		smp_reschedule_interrupt
apicinterrupt CALL_FUNCTION_VECTOR		call_function_interrupt		smp_call_function_interrupt
apicinterrupt CALL_FUNCTION_SINGLE_VECTOR	call_function_single_interrupt	smp_call_function_single_interrupt
apicinterrupt IRQ_MOVE_CLEANUP_VECTOR		irq_move_cleanup_interrupt	smp_irq_move_cleanup_interrupt
apicinterrupt REBOOT_VECTOR			reboot_interrupt		smp_reboot_interrupt
apicinterrupt THERMAL_APIC_VECTOR		thermal_interrupt		smp_thermal_interrupt
apicinterrupt THRESHOLD_APIC_VECTOR		threshold_interrupt		smp_threshold_interrupt
apicinterrupt HYPERV_STIMER0_VECTOR		hv_stimer0_callback_vector	hv_stimer0_vector_handler
apicinterrupt DEFERRED_ERROR_VECTOR		deferred_error_interrupt	smp_deferred_error_interrupt
apicinterrupt LOCAL_TIMER_VECTOR		apic_timer_interrupt		smp_apic_timer_interrupt
apicinterrupt X86_PLATFORM_IPI_VECTOR		x86_platform_ipi		smp_x86_platform_ipi
apicinterrupt POSTED_INTR_VECTOR		kvm_posted_intr_ipi		smp_kvm_posted_intr_ipi
apicinterrupt POSTED_INTR_WAKEUP_VECTOR		kvm_posted_intr_wakeup_ipi	smp_kvm_posted_intr_wakeup_ipi
apicinterrupt POSTED_INTR_NESTED_VECTOR		kvm_posted_intr_nested_ipi	smp_kvm_posted_intr_nested_ipi
apicinterrupt IRQ_WORK_VECTOR			irq_work_interrupt		smp_irq_work_interrupt
apicinterrupt UV_BAU_MESSAGE			uv_bau_message_intr1		uv_bau_message_interrupt
apicinterrupt SPURIOUS_APIC_VECTOR		spurious_interrupt		smp_spurious_interrupt
apicinterrupt ERROR_APIC_VECTOR			error_interrupt			smp_error_interrupt

	.globl __irqentry_text_end
__irqentry_text_end:

/* ========================================================================================
 * Helpers.
 */

/* Run pending soft interrupts on the interrupt stack (unless already on it). */
ENTRY(do_softirq_own_stack)
	pushq	%rbp
	movq	%rsp, %rbp
	incl	PER_CPU_VAR(irq_count)
	jnz	1f
	movq	PER_CPU_VAR(hardirq_stack_ptr), %rax
	testq	%rax, %rax
	jz	1f
	movq	%rsp, -8(%rax)
	movq	%rax, %rsp
1:	pushq	%rbp					/* keeps the stack 16-byte aligned */
	pushq	%rbp
	call	__do_softirq
	movq	%rbp, %rsp
	decl	PER_CPU_VAR(irq_count)
	popq	%rbp
	ret
END(do_softirq_own_stack)

/* Abandon the current kernel stack and end the task (the oops path). */
ENTRY(rewind_stack_do_exit)
	xorl	%ebp, %ebp
	movq	PER_CPU_VAR(cpu_tss_rw + TSS_sp1), %rax
	leaq	-SIZEOF_PTREGS(%rax), %rsp
	call	do_exit
1:	jmp	1b
END(rewind_stack_do_exit)

/*
 * Load the user GS selector with the user GS base swapped in, so the kernel's base is not
 * lost. A faulting load leaves GS null; error_entry knows .Lgs_change.
 */
ENTRY(native_load_gs_index)
	pushfq
	cli
	swapgs
.Lgs_change:
	movl	%edi, %gs
2:	swapgs
	popfq
	ret
END(native_load_gs_index)

	.pushsection .fixup, "ax"
.Lbad_gs:
	swapgs
	xorl	%eax, %eax
	movl	%eax, %gs
	jmp	2b
	.popsection
	_ASM_EXTABLE(.Lgs_change, .Lbad_gs)

	.globl __entry_text_end
__entry_text_end:
