/*
 * RDMSR/WRMSR with a full general-register image: int rdmsr_safe_regs(u32 regs[8]) and
 * wrmsr_safe_regs. The image order is EAX, ECX, EDX, EBX, (unused), EBP, ESI, EDI; every
 * slot but the fifth is loaded before the instruction and stored back after it, also when
 * the instruction faults (the result is then -EIO).
 */
#include <asm/asm.h>

.macro op_safe_regs op
	.globl \op\()_safe_regs
	.type \op\()_safe_regs, @function
	.p2align 4
\op\()_safe_regs:
	pushq	%rbx
	pushq	%r12
	pushq	%rbp
	movq	%rdi, %r10		/* the image */
	movl	(%rdi), %eax
	movl	4(%rdi), %ecx
	movl	8(%rdi), %edx
	movl	12(%rdi), %ebx
	movl	20(%rdi), %r12d		/* EBP travels through a spare register */
	movl	24(%rdi), %esi
	movl	28(%rdi), %edi
	movl	%r12d, %ebp
	xorl	%r11d, %r11d		/* result */
1:	\op
2:	movl	%eax, (%r10)
	movl	%ecx, 4(%r10)
	movl	%edx, 8(%r10)
	movl	%ebx, 12(%r10)
	movl	%ebp, 20(%r10)
	movl	%esi, 24(%r10)
	movl	%edi, 28(%r10)
	movl	%r11d, %eax
	popq	%rbp
	popq	%r12
	popq	%rbx
	ret

	.pushsection .fixup, "ax"
3:	movl	$-5, %r11d		/* -EIO */
	jmp	2b
	.popsection
	_ASM_EXTABLE(1b, 3b)
	.size \op\()_safe_regs, . - \op\()_safe_regs
.endm

	.text
	op_safe_regs rdmsr
	op_safe_regs wrmsr

	.section .note.GNU-stack, "", @progbits
