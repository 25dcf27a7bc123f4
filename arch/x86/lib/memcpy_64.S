/*
 * memcpy and its variants. memcpy starts with an alternative site that jumps to the generic
 * body; once CPU features are known at start-up it is patched to fall into the REP MOVSQ body
 * below it (fast string moves) or to jump to memcpy_erms (enhanced REP MOVSB).
 */
#include <asm/cpufeatures.h>
#include <asm/alternative-asm.h>

	.text

	.globl memcpy
	.globl __memcpy
	.type memcpy, @function
	.type __memcpy, @function
	.p2align 4
memcpy:
__memcpy:
	/* Chosen once at start-up: the generic body, fast strings below, or REP MOVSB. */
	ALTERNATIVE_2 "jmp memcpy_orig", "", X86_FEATURE_REP_GOOD, \
		      "jmp memcpy_erms", X86_FEATURE_ERMS
	/* Fast-string variant: len / 8 words, then len % 8 bytes. */
	movq	%rdi, %rax
	movq	%rdx, %rcx
	shrq	$3, %rcx
	andl	$7, %edx
	rep movsq
	movl	%edx, %ecx
	rep movsb
	ret
	.size memcpy, . - memcpy
	.size __memcpy, . - __memcpy

/* Enhanced REP MOVSB: one instruction moves everything. */
	.globl memcpy_erms
	.type memcpy_erms, @function
	.p2align 4
memcpy_erms:
	movq	%rdi, %rax
	movq	%rdx, %rcx
	rep movsb
	ret
	.size memcpy_erms, . - memcpy_erms

/*
 * Generic copy: 32-byte blocks, then an overlapping tail. The direction is chosen from the low
 * address bytes (a smaller source byte copies backwards) to keep loads away from recent stores
 * that alias in the low address bits; for non-overlapping buffers both directions are correct.
 */
	.globl memcpy_orig
	.type memcpy_orig, @function
	.p2align 4
memcpy_orig:
	movq	%rdi, %rax
	cmpq	$32, %rdx
	jb	.Ltail
	cmpb	%dil, %sil
	jl	.Lbackward

	subq	$32, %rdx
.Lforward_loop:
	subq	$32, %rdx
	movq	0*8(%rsi), %r8
	movq	1*8(%rsi), %r9
	movq	2*8(%rsi), %r10
	movq	3*8(%rsi), %r11
	leaq	4*8(%rsi), %rsi
	movq	%r8, 0*8(%rdi)
	movq	%r9, 1*8(%rdi)
	movq	%r10, 2*8(%rdi)
	movq	%r11, 3*8(%rdi)
	leaq	4*8(%rdi), %rdi
	jae	.Lforward_loop
	addl	$32, %edx
	jmp	.Ltail

.Lbackward:
	addq	%rdx, %rsi
	addq	%rdx, %rdi
	subq	$32, %rdx
.Lbackward_loop:
	subq	$32, %rdx
	movq	-1*8(%rsi), %r8
	movq	-2*8(%rsi), %r9
	movq	-3*8(%rsi), %r10
	movq	-4*8(%rsi), %r11
	leaq	-4*8(%rsi), %rsi
	movq	%r8, -1*8(%rdi)
	movq	%r9, -2*8(%rdi)
	movq	%r10, -3*8(%rdi)
	movq	%r11, -4*8(%rdi)
	leaq	-4*8(%rdi), %rdi
	jae	.Lbackward_loop
	/* The remainder is at the head. */
	addl	$32, %edx
	subq	%rdx, %rsi
	subq	%rdx, %rdi

	/* 0..31 bytes left: overlapping head and tail moves, all loads before the stores. */
.Ltail:
	cmpl	$16, %edx
	jb	.Lless_16
	movq	0*8(%rsi), %r8
	movq	1*8(%rsi), %r9
	movq	-2*8(%rsi, %rdx), %r10
	movq	-1*8(%rsi, %rdx), %r11
	movq	%r8, 0*8(%rdi)
	movq	%r9, 1*8(%rdi)
	movq	%r10, -2*8(%rdi, %rdx)
	movq	%r11, -1*8(%rdi, %rdx)
	ret
.Lless_16:
	cmpl	$8, %edx
	jb	.Lless_8
	movq	(%rsi), %r8
	movq	-8(%rsi, %rdx), %r9
	movq	%r8, (%rdi)
	movq	%r9, -8(%rdi, %rdx)
	ret
.Lless_8:
	cmpl	$4, %edx
	jb	.Lless_4
	movl	(%rsi), %ecx
	movl	-4(%rsi, %rdx), %r8d
	movl	%ecx, (%rdi)
	movl	%r8d, -4(%rdi, %rdx)
	ret
.Lless_4:
	subl	$1, %edx
	jb	.Lend
	movzbl	(%rsi), %ecx
	jz	.Lstore_1
	movzbl	1(%rsi), %r8d
	movzbl	(%rsi, %rdx), %r9d
	movb	%r8b, 1(%rdi)
	movb	%r9b, (%rdi, %rdx)
.Lstore_1:
	movb	%cl, (%rdi)
.Lend:
	ret
	.size memcpy_orig, . - memcpy_orig

	.section .note.GNU-stack, "", @progbits
